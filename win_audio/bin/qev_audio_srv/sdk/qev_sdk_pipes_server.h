// QevSdkPipesServer: the service's end of the SDK transport.
//
// Clients connect "\\.\pipe\QevSdkServerIn" (client to service) and then
// "\\.\pipe\QevSdkServerOut" (service to client). The connection thread
// accepts both, admits only permitted peers (this user, root, or the allowed
// group), sends every In end a pairing token and pairs an Out end with the
// In end whose token it presents (plat::pipe pairing, below the SDK frames).
// An In end whose Out does not follow within 5 s (a specified wait) is
// closed; an Out end that presents no token within the same time, or one
// that matches no waiting In end (wrong or already used), is refused.
// A paired client gets the next client id (1, 2, ...; never reused), an
// output queue under that id (open until the client is removed, so a frame
// racing its departure is discarded, not kept), the hello event
// QEV_SDK_EVT_DEBUG with EventType 2 as its first frame, and a read thread
// and a write thread of its own.
//
// The read thread puts every frame the client sends into the input queue
// (tagged with the client id); one message-handler thread decodes the
// frames and runs the command handlers, taking the clients' frames in turn
// (round-robin), each client's in the order it sent them. A client's frames
// wait in the queue up to its share (kQevSdkClientInputShare, less when many
// clients are connected, so that all shares together fit the queue); a read
// thread whose client has used its share stops reading until one is taken,
// and still notices its client leaving meanwhile (kQevSdkPeerCheckMs). The
// queue therefore never overflows and drops nothing a client sent. Nor is a
// client read while frames for it wait in its output queue (its socket is
// full: it reads slower than it sends): its reading goes on once its write
// thread has written them all, so its answers never pile up beyond its share
// and the few being handled, and none is dropped while it stays. When nothing is
// queued and no handler is running, the read thread runs the frame's handler
// itself, which spares the hand-over to the message handler; handlers still
// run one at a time (whoever runs one holds dispatch_lock_, and a frame that
// finds others queued joins them). After each frame, whoever handled it
// finishes the work the handlers left waiting (SetDeferredWork): the queued
// frames next in turn that join that work are handled first, then it is
// carried out, before any other frame of any client is taken and without
// waiting for a frame to come.
// Frames for a client go into that client's output queue (SendFrame) and
// its write thread sends them; a client that does not read holds up only
// itself, and once kQevSdkClientOutputBytes of its frames (events it does
// not read, since its commands are no longer read) wait it is dropped. The memory of departed
// clients' queues is given back to the system. When the client's queue is empty and its socket has
// room, SendFrame writes the frame at once (never blocking), which spares the hand-over to the
// write thread; the order of a client's frames is kept either way. A client whose read fails (gone,
// broken, or a message longer than 2060 bytes) is dropped as a whole: both its pipe ends close, its
// queued frames go, and its reservations are released (RemoveClient).
//
// Connections: the connection thread takes Out ends (which complete a
// client) ahead of In ends (which start one), pairs presented tokens before
// it accepts anything new, and bounds what it holds: half-connections per
// peer process (kQevSdkHalfConnectionsPerPeer) and in all, clients per peer
// process (kQevSdkClientsPerPeer) and in all (kQevSdkMaxClients). A process
// is told apart from a later one given the same id (plat::process): what a
// process that has gone left behind (a connection another process holds)
// counts to no other process. The bounds in all are sized from the
// process's descriptors (the soft limit is raised to the hard one when the
// server starts) so that, with every bound reached, the rest of the
// service still has QevSdkServiceDescriptors free (a quarter of the limit,
// at least kQevSdkServiceDescriptorsMin) beside what it held as the server
// started; the clients can never take them.
// Once the half-connections in all reach their bound, a newcomer takes the
// place of one that cannot pair (an Out end whose process holds no In end),
// else of the oldest half-connection of the process holding the most, if it
// holds more than one and that one is past the client library's pairing
// time (kQevSdkPairingTimeMs); a half-connection that may still pair is
// never closed otherwise. A process one of whose half-connections ended
// unpaired for what it did (its wait ran out, it left, it presented no
// valid token, it was an Out end without an In end, or it was one more than
// its process may hold, or than one while the half-connections are held) is
// remembered for kQevSdkUnpairedMemoryMs: its half-connections past the
// pairing time give way to a newcomer of a process not so remembered, and
// its own newcomers take the place of nothing but an Out end that cannot
// pair, nor wait: with no room they are refused. A newcomer of a process
// that holds a half-connection already (the client library never holds
// two) does not wait either. Another newcomer's In end with no place to
// take waits, up to kQevSdkWaitingInsMax of them, without a token until
// there is room (they come first, in turn); beyond those, new In ends wait
// in the pipe's backlog (kQevSdkListenBacklog deep). An Out end that cannot
// pair is refused. A listener whose newcomer was refused by a bound is left
// alone for kQevSdkRefusalPauseMs, so a process that comes again at once
// costs little; what waited is then taken in one go. So a flood of
// connects, of Out ends without a token, or of processes holding
// half-connections, keeps an application's connect out of neither the
// backlog nor the room for long.
//
// CleanUp stops everything: it cancels the listener, shuts down every client
// socket, wakes every queue waiter and joins every thread it started.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/debug_trace.h"
#include "common/qev_sdk_q_service.h"
#include "common/qev_sdk_wire.h"
#include "common/sdk_frame.h"
#include "common/sdk_message.h"
#include "platform/os/pipe.h"
#include "platform/os/process.h"
#include "platform/os/sync.h"

// Specified waits (scaled for tests through plat::ScaledWaitMs).
inline constexpr uint32_t kQevSdkHalfConnectionWaitMs = 5000;
inline constexpr uint32_t kQevSdkHandlerStartWaitMs = 1000;
inline constexpr uint32_t kQevSdkRetryWaitMs = 1000;
// How soon the threads of a departed client are joined.
inline constexpr uint32_t kQevSdkReapWaitMs = 1000;
// How long a stop waits for the server's threads (a command handler that
// does not return, say) before it leaves them behind.
inline constexpr uint32_t kQevSdkStopWaitMs = 3000;

// Frames of one client that may wait in the input queue at once (at most;
// with more than 1,000 / 32 clients connected each gets 1,000 / clients). A
// client that sends faster than its commands are handled is no longer read
// until one of its frames is taken: it fills only its own share, and every
// other client's command still finds room in the queue.
inline constexpr uint32_t kQevSdkClientInputShare = 32;
// How often a read thread that waits for its share looks whether its client
// has left.
inline constexpr uint32_t kQevSdkPeerCheckMs = 200;

// Half-connections (an In end without its Out, or the reverse) one peer
// process may hold at once; a further one is closed as it comes. A client
// that connects as it should holds one for a moment.
inline constexpr size_t kQevSdkHalfConnectionsPerPeer = 4;
// Half-connections of all peers at once (fewer under a low descriptor limit).
inline constexpr size_t kQevSdkMaxHalfConnections = 1024;
// The time the client library takes at most between its two pipes (its
// pause and its Out end's connect, on a busy machine; scaled for tests): a
// half-connection younger than this is never closed to make room.
inline constexpr uint32_t kQevSdkPairingTimeMs = 1000;
// How long a listener whose newcomer a bound refused is left alone, and the
// most connections taken from each listener in one go.
inline constexpr uint32_t kQevSdkRefusalPauseMs = 100;
inline constexpr size_t kQevSdkAcceptBatch = 1024;
// Connections each pipe's backlog holds until they are taken (the system
// holds no more than its net.core.somaxconn): more than a local flood keeps
// going at once, so that an application's connect finds room beside it and
// is taken within a few of the listener's pauses.
inline constexpr int kQevSdkListenBacklog = 4096;
// How often the In ends that wait for their Out ends are looked at for a
// client that has left (at once when room is short).
inline constexpr uint32_t kQevSdkGoneScanMs = 250;
// In ends that wait for room without a token once the half-connections are
// held (beside the bound), and how long a process whose half-connection
// ended unpaired is remembered for it (at most kQevSdkUnpairedRecords
// processes at once; a pairing forgets it at once).
inline constexpr size_t kQevSdkWaitingInsMax = 16;
inline constexpr uint32_t kQevSdkUnpairedMemoryMs = 30000;
inline constexpr size_t kQevSdkUnpairedRecords = 4096;
// Connected clients of one peer process, and of all (fewer under a low
// descriptor limit); a further one is closed as its In end comes.
inline constexpr size_t kQevSdkClientsPerPeer = 32;
inline constexpr size_t kQevSdkMaxClients = 256;
// Descriptors the connection bounds leave to the rest of the service
// (phones' links, voice links, the settings store, its logs, device
// handles): a quarter of the limit, never fewer than this.
inline constexpr size_t kQevSdkServiceDescriptorsMin = 128;
size_t QevSdkServiceDescriptors(size_t limit);

// Bytes of answers and events that may wait for one client (besides what its
// socket holds). A client that reaches this reads none of them: it is
// dropped as a whole (traced), and its queued frames go with it.
inline constexpr uint64_t kQevSdkClientOutputBytes = 256 * 1024;
// Freed queue memory of departed clients beyond which the allocator is asked
// to give its free memory back to the system (at most every
// kQevSdkTrimIntervalMs).
inline constexpr uint64_t kQevSdkTrimBytes = 1024 * 1024;
inline constexpr uint32_t kQevSdkTrimIntervalMs = 200;

// The EventType of the hello event every client receives first.
inline constexpr uint32_t kQevSdkHelloEventType = QEV_SDK_DEBUG_EVT_HELLO;

struct QevSdkPipesServerConfig {
  // A group whose members may use the pipes besides this user and root.
  std::optional<gid_t> allowed_group;
  // For tests and fuzz targets: fewer clients and half-connections in all
  // than the descriptor limit allows (half-connections never fewer than one
  // process may hold).
  std::optional<size_t> most_clients;
  std::optional<size_t> most_half_connections;
};

// What the server runs for each decoded command (the command handlers'
// QevSdkDispatchCommand, installed by QevSdkInstallCommandHandlers): the
// result of handling it, with *handled false for a command it does not know.
using QevSdkCommandDispatch = uint32_t (*)(const SdkMessage* message, uint32_t client_id,
                                           bool* handled);
// What the server runs for a command it cannot carry out as sent (its tail
// does not fit a frame): answers the command with `result` in the Result of
// its response and nothing else (the command handlers'
// QevSdkRefuseCommand); the result of sending that answer.
using QevSdkCommandRefusal = uint32_t (*)(const SdkMessage* message, uint32_t client_id,
                                          uint32_t result);
// Work a command handler leaves waiting for the frames next in turn (the
// command handlers' run of sink switches, written to the settings once):
// `waiting` says whether any waits; `joins` whether a queued frame joins it
// (given the frame's bytes; called under the input queue's lock, so it takes
// none of the server's locks); `run` carries it out. After each handled
// frame the server hands every frame next in turn that joins it to its
// handler, and runs it as soon as the next frame does not join it or none is
// queued: it never waits for a frame to come, and no other frame is handled
// before it.
struct QevSdkDeferredWork {
  bool (*waiting)();
  bool (*joins)(const uint8_t* frame, uint64_t length);
  void (*run)();
};

// Raises the process's soft descriptor limit to its hard limit; the soft
// limit now.
size_t QevSdkRaiseDescriptorLimit();

// One half-connection as the connection thread's relief sees it.
struct QevSdkHalfConnection {
  pid_t pid = 0;
  int64_t since_ms = 0;  // when it was accepted
  // An In end, or an Out end whose process holds an In end (the library
  // presents on its Out end the token its In end was sent).
  bool may_pair = true;
  // When its process started: with the pid, the process (plat::process).
  uint64_t start = 0;
  // Its process is remembered for a half-connection that ended unpaired.
  bool unpaired_before = false;

  plat::process::Identity Process() const { return {pid, start}; }
};
// What may be closed once the bound is reached: only what cannot pair (for
// a newcomer of a process remembered as unpaired), that or the busiest
// process's oldest (for a newcomer of a process that holds a half-connection
// already, and for a descriptor shortage), or besides those the oldest of a
// process remembered as unpaired (for any other newcomer).
enum class QevSdkMayClose { kAll, kCannotPair, kCannotPairOrBusiest };
// The half-connection to close: the oldest that cannot pair; else (unless
// kCannotPair), of the processes holding more than one, the oldest of the
// one holding the most (of equals, the oldest) among those at least
// `pairing_ms` old; else (for kAll) the oldest of a remembered process among
// those at least `pairing_ms` old. `index` is held.size() when none may be
// closed; `retry_at_ms` is then when one may be by its age (0: only when
// one goes).
struct QevSdkRelief {
  enum class Kind { kCannotPair, kBusiest, kUnpairedBefore };
  size_t index = 0;
  int64_t retry_at_ms = 0;
  Kind kind = Kind::kCannotPair;  // of the one chosen
};
QevSdkRelief QevSdkChooseRelief(const std::vector<QevSdkHalfConnection>& held, int64_t now_ms,
                                int64_t pairing_ms,
                                QevSdkMayClose may = QevSdkMayClose::kCannotPairOrBusiest);

class QevSdkPipesServer : public QevSdkQService {
 public:
  // The dispatch of every server from now on; null (the start) leaves every
  // command unhandled.
  static void SetCommandDispatch(QevSdkCommandDispatch dispatch);
  // Likewise the answer to a command whose tail does not fit a frame; null
  // leaves it unanswered.
  static void SetCommandRefusal(QevSdkCommandRefusal refusal);
  static void SetDeferredWork(const QevSdkDeferredWork* work);
  // The singleton, created (and started) when there is none; null when the
  // start-up fails.
  static QevSdkPipesServer* GetGlobal();
  // The singleton if it exists; never creates one. The reference keeps the
  // object alive for the caller's use.
  static std::shared_ptr<QevSdkPipesServer> Acquire();
  // Cleans up and releases the singleton, if any. A server whose threads did
  // not end within the stop's bound is kept (never freed) for them.
  static void CloseDownServer();
  // Applies to servers created afterwards.
  static void Configure(const QevSdkPipesServerConfig& config);
  // ERROR_SUCCESS when the two pipes could be created with the configured
  // options (or a live server already holds them), else the pipe error:
  // ERROR_INVALID_PARAMETER for a path too long for a socket,
  // ERROR_ACCESS_DENIED for a directory or socket path that is refused.
  static uint32_t CheckPipes();

  ~QevSdkPipesServer() override;

  // Queues one copy of the frame for the client (0: every connected client).
  // False for null bytes or length 0, or when a queue refused the copy (later
  // targets then get nothing); true otherwise, also with no target. A frame
  // for an id that is not connected is not queued.
  virtual bool SendFrame(const uint8_t* frame, uint32_t length, uint32_t client_id);

  // Drops a client: releases its reservations (the device dispatcher's
  // ReleaseClientReservations), removes its record and queued frames, and
  // closes its pipe ends so its threads end.
  void RemoveClient(uint32_t client_id);

  // Sets the kill event and wakes every queue waiter.
  void KillThreads();
  // Stops and joins every thread, waiting kQevSdkStopWaitMs at most: a
  // thread still running then (stuck in a command handler) is traced and
  // left to end by itself (removing its client as it ends). True when every thread
  // ended; idempotent (a repeated call answers as the first). Safe from any
  // thread but the server's own; the object must outlive a thread left
  // running (CloseDownServer keeps it).
  bool CleanUp();

  // For tests and traces.
  bool ClientExists(uint32_t client_id) const;
  std::vector<uint32_t> ClientIds() const;
  // Waits until no client is connected (the no-more-threads event).
  bool WaitNoClients(uint32_t timeout_ms);
  // Waits until the client's record is gone.
  bool WaitClientGone(uint32_t client_id, uint32_t timeout_ms);
  // The connection bounds in all, as set from the descriptor limit.
  size_t MaxClients() const { return max_clients_; }
  size_t MaxHalfConnections() const { return max_half_connections_; }
  // The input share of each client now.
  size_t InputShare() const;
  // The half-connections held as the connection thread last went to wait
  // for connections.
  size_t HalfConnectionCount() const { return half_count_.load(); }
  // The In ends waiting for room, as it last went to wait.
  size_t WaitingInCount() const { return waiting_count_.load(); }
  // Whether the connection thread holds its descriptor reserve (it takes it
  // again, once spent, as it next goes to wait after taking a connection).
  bool DescriptorReserveHeld() const { return reserve_fd_.load() >= 0; }

 private:
  struct Client {
    uint32_t id = 0;
    plat::process::Identity process;  // the peer process
    std::unique_ptr<plat::pipe::PipeEnd> in;
    std::unique_ptr<plat::pipe::PipeEnd> out;
    std::thread read_thread;
    std::thread write_thread;
    // Held by whoever writes to `out`: the write thread while it takes a
    // frame from the queue and writes it, SendFrame while it writes a frame
    // directly.
    std::mutex write_lock;
    // The signal that one of its frames left the input queue, that its
    // output queue was written out, or that the client or the server is
    // going; waited on under admission_lock_ by its paused read thread.
    std::condition_variable share_freed;
    // Set by the write thread from before it takes a frame from the queue
    // until that frame is written: its reading waits for this too.
    std::atomic<bool> answer_in_hand{false};
    bool read_running = false;   // guarded by the client-map lock
    bool write_running = false;  // guarded by the client-map lock
    std::atomic<bool> disconnected{false};
  };
  // Half-connections of the connection thread: an In end with the pairing
  // token it was sent, an Out end that has not presented its token yet; each
  // with the time it was accepted and the end of its wait.
  struct PendingIn {
    std::unique_ptr<plat::pipe::PipeEnd> end;
    plat::pipe::PairingToken token;
    int64_t since_ms;
    int64_t deadline_ms;
  };
  struct PendingOut {
    std::unique_ptr<plat::pipe::PipeEnd> end;
    int64_t since_ms;
    int64_t deadline_ms;
  };
  // An In end waiting for room, sent no token yet.
  struct WaitingIn {
    std::unique_ptr<plat::pipe::PipeEnd> end;
    int64_t deadline_ms;
  };
  struct HalfConnections {
    std::vector<PendingIn> in;
    std::vector<PendingOut> out;
    std::deque<WaitingIn> waiting;  // in the order they came
    // What the bound counts (the waiting ones have a bound of their own).
    size_t size() const { return in.size() + out.size(); }
  };

  explicit QevSdkPipesServer(const QevSdkPipesServerConfig& config);
  bool StartUpServer();
  // ERROR_SUCCESS, or the error of the listener that could not be made.
  uint32_t CreateListeners();
  static plat::pipe::ListenOptions ListenOptionsOf(const QevSdkPipesServerConfig& config);

  void ConnectionThread();
  // Takes one connection waiting on a listener (an In end only when there is
  // room for it); false when none was taken.
  bool TakeOne(bool in_side, plat::pipe::PipeListener* listener, HalfConnections* half);
  // A newcomer: false when a bound refused it (the listener then pauses).
  bool AcceptIn(std::unique_ptr<plat::pipe::PipeEnd> end, HalfConnections* half);
  bool AcceptOut(std::unique_ptr<plat::pipe::PipeEnd> end, HalfConnections* half);
  bool PermittedPeer(const plat::pipe::PipeEnd& end, const char* pipe_name);
  // Below the half-connections one process may hold.
  bool PeerHasRoom(const plat::pipe::PipeEnd& end, const char* pipe_name,
                   const HalfConnections& half);
  // An Out end's presented token: paired with its In end (the client
  // starts), refused, or still to come.
  enum class Settled { kWaiting, kPaired, kRefused };
  Settled SettleOut(PendingOut* out, HalfConnections* half);
  void PairPresentedTokens(HalfConnections* half);
  void DropExpiredHalfConnections(HalfConnections* half);
  // Why an Out end is refused; each reason's trace has its own rate limit.
  enum class OutRefusal { kNoToken, kNoIn, kNoRoom, kFull, kCount };
  void RefuseOut(const plat::pipe::PipeEnd& end, OutRefusal why);
  // Half-connections the peer process holds now (waiting ones too).
  static size_t HalfConnectionsOf(const plat::process::Identity& who, const HalfConnections& half);
  // Clients of the peer process connected now.
  size_t ClientsOf(const plat::process::Identity& who) const;
  // The relief's choice among the half-connections held (QevSdkChooseRelief).
  QevSdkRelief ReliefFor(const HalfConnections& half, int64_t now_ms, QevSdkMayClose may);
  // What a change of the half-connections (or of the processes remembered)
  // calls: the relief is worked out again.
  void HalfConnectionsChanged() {
    for (NoRelief& none : no_relief_) none.known = false;
  }
  // Closes half-connection `index` (In ends first, then Out ends); its pid.
  pid_t CloseHalfConnection(HalfConnections* half, size_t index);
  // Room for one more half-connection: true when there is, or when one was
  // closed for it (traced).
  bool MakeRoom(HalfConnections* half, QevSdkMayClose may);
  // Whether an In end may be taken now: there is room, or a place it may
  // take, or it may wait for room.
  bool RoomForAnIn(const HalfConnections& half, int64_t now_ms);
  // Sends the waiting In ends their tokens, in turn, while there is room.
  void AdmitWaitingIns(HalfConnections* half);
  // Sends an In end its token: it waits for its Out end from now. False when
  // it could not be sent (it is closed).
  bool IssueToken(std::unique_ptr<plat::pipe::PipeEnd> end, HalfConnections* half);
  // Remembers (or forgets, as it pairs) a process whose half-connection
  // ended unpaired; whether one is remembered now.
  void NoteUnpaired(const plat::process::Identity& who);
  void ForgetUnpaired(const plat::process::Identity& who) {
    if (unpaired_.erase(who) != 0) HalfConnectionsChanged();
  }
  bool UnpairedBefore(const plat::process::Identity& who, int64_t now_ms) const;
  // Says (rate-limited) that new clients wait for room.
  void TraceNewcomersWait(const HalfConnections& half);
  // Out of descriptors: frees the reserve, closes what the relief chooses
  // (if anything), and traces it (rate-limited).
  void RelieveDescriptorShortage(HalfConnections* half);
  // Sets the bounds in all from the descriptor limit.
  void SetConnectionBounds();
  void StartClient(std::unique_ptr<plat::pipe::PipeEnd> in,
                   std::unique_ptr<plat::pipe::PipeEnd> out);
  void ConnectionEvent(const std::shared_ptr<Client>& client);
  void ReadThread(std::shared_ptr<Client> client);
  void WriteThread(std::shared_ptr<Client> client);
  void MessageHandlerThread();
  // Decodes one frame and runs its command handler; a command whose tail
  // does not fit a frame is answered with Result 6 and no tail.
  void HandleFrame(proxyMessageType* frame, uint32_t client_id);
  // The read thread queues the frame within the client's share and the
  // queue's bound, waiting while either is used up; false when the client
  // left (seen while waiting) or the server is going.
  bool AdmitFrame(Client& client, const proxyMessageType& frame, uint32_t length);
  // The read thread waits before it reads the client's next frame while
  // frames for the client wait in its output queue or in its write thread's
  // hand; false when the client left (seen while waiting) or the server is
  // going.
  bool AwaitAnswersWritten(Client& client);
  // One wait of a paused read thread (under admission_lock_, `lock`) for
  // `signal`, at most kQevSdkPeerCheckMs; false when the client has left.
  bool PausedReadingGoesOn(Client& client, std::unique_lock<std::mutex>& lock,
                           std::condition_variable& signal);
  // A frame of the client left the input queue: wakes its read thread, and
  // any waiting for room.
  void InputFrameTaken(uint32_t client_id);
  // Wakes a read thread waiting for its share (after `disconnected` is set).
  void WakeShareWaiter(Client& client);
  // Finishes the handlers' deferred work after a handled frame (under
  // dispatch_lock_): handles the frames next in turn that join it, then
  // carries it out.
  void FinishDeferredWork();
  // The last of a client's two threads to end removes the record.
  void FinishClientThread(const std::shared_ptr<Client>& client, bool read_side);
  void RemoveClientLocked(uint32_t client_id);
  void ReapFinishedThreads();
  // Writes the frame straight to the client's pipe when nothing of the
  // client's is queued or being written and the socket takes it now.
  bool TryDirectWriteLocked(Client& client, const uint8_t* frame, uint32_t length);
  // Queues the frame for the client, or drops the client when that would
  // take its queue beyond kQevSdkClientOutputBytes. False when the queue
  // refused the frame.
  bool QueueForClientLocked(Client& client, const uint8_t* frame, uint32_t length);
  // Frees the client's queued frames, counting them for TrimFreedMemory.
  void RemoveEntriesCounted(uint32_t client_id);
  // Connection thread: has the allocator give freed memory back once
  // departed clients freed kQevSdkTrimBytes; the milliseconds until it may
  // next do so when some is waiting (INFINITE when none is).
  uint32_t TrimFreedMemory();
  bool Killed() const { return kill_threads_.IsSet(); }

  const QevSdkPipesServerConfig config_;

  plat::Event kill_threads_;     // m_hKillThreadsEvent
  plat::Event handler_ready_;    // m_hMessageHandlerThreadReadEvent
  plat::Event conn_create_;      // m_hConnCreateEvent
  plat::Event no_more_threads_;  // m_hNoMoreThreadsEvent

  std::mutex connection_lock_;
  uint32_t next_client_id_ = 1;  // used by the connection thread only
  // Changed by the connection thread only: a descriptor held back for the
  // moment the process runs out (freed then so that one more can be
  // accepted; others may look whether it is held), and whether it was freed
  // with no connection accepted since.
  std::atomic<int> reserve_fd_{-1};
  bool reserve_spent_ = false;
  // The half-connections held and the In ends waiting for room, as the
  // connection thread last went to wait.
  std::atomic<size_t> half_count_{0};
  std::atomic<size_t> waiting_count_{0};
  // Every trace line a client can cause (by a frame, a connection, or a
  // connection it does not complete) goes through a rate limit of its kind.
  TraceRateLimit peer_refusal_traces_;
  TraceRateLimit half_refusals_;
  TraceRateLimit relief_traces_;
  TraceRateLimit client_refusals_;
  TraceRateLimit shortage_traces_;
  TraceRateLimit token_traces_;
  TraceRateLimit expiry_traces_;
  TraceRateLimit out_refusal_traces_[static_cast<size_t>(OutRefusal::kCount)];
  TraceRateLimit full_traces_;
  // Connection thread only: the processes remembered for a half-connection
  // that ended unpaired, with when.
  std::unordered_map<plat::process::Identity, int64_t, plat::process::IdentityHash> unpaired_;
  // Connection thread only: the relief's last answer that nothing may be
  // closed, for each QevSdkMayClose, kept until the half-connections or
  // the processes remembered change or its retry time comes: a flood of
  // newcomers is refused without the choice being worked out again for each.
  struct NoRelief {
    bool known = false;
    int64_t retry_at_ms = 0;
  };
  NoRelief no_relief_[3];
  TraceRateLimit newcomer_refusals_;
  TraceRateLimit waiting_traces_;
  // Connection thread only: until when a listener is left alone after a
  // refusal, and when the In ends were last looked at for departed clients.
  int64_t in_paused_until_ms_ = 0;
  int64_t out_paused_until_ms_ = 0;
  int64_t last_gone_scan_ms_ = 0;
  TraceRateLimit oversized_traces_;
  TraceRateLimit malformed_traces_;
  TraceRateLimit pause_traces_;
  TraceRateLimit answers_wait_traces_;
  TraceRateLimit handler_error_traces_;
  TraceRateLimit unread_traces_;
  // Queue bytes freed since the allocator last gave memory back, and when it
  // last did (connection thread).
  std::atomic<uint64_t> freed_bytes_{0};
  int64_t last_trim_ms_ = 0;
  // Set at start-up from the descriptor limit.
  size_t max_clients_ = kQevSdkMaxClients;
  size_t max_half_connections_ = kQevSdkMaxHalfConnections;

  // Held while a read thread checks its client's share and queues a frame
  // (so that the queue's bound holds across clients) and by whoever wakes a
  // read thread waiting for one; room_freed_ wakes those that wait for room
  // in the whole queue.
  std::mutex admission_lock_;
  std::condition_variable room_freed_;
  std::atomic<size_t> client_count_{0};

  std::unique_ptr<plat::pipe::PipeListener> listener_in_;
  std::unique_ptr<plat::pipe::PipeListener> listener_out_;
  std::mutex listener_lock_;  // guards the two listener pointers

  std::thread connection_thread_;
  std::thread message_handler_thread_;
  plat::Event handler_ended_;  // set as the message handler thread ends

  mutable std::mutex client_map_lock_;
  std::map<uint32_t, std::shared_ptr<Client>> clients_;
  // Guarded by client_map_lock_: ended client threads not yet joined, the
  // number of client threads still running, and the change signal.
  std::vector<std::thread> finished_threads_;
  // Every client whose threads were started and may still run.
  std::vector<std::weak_ptr<Client>> started_clients_;
  int running_client_threads_ = 0;
  std::condition_variable clients_changed_;

  std::mutex cleanup_lock_;
  // Held while a frame's command handler runs (by the message handler, or
  // by a read thread that handles a frame itself).
  std::mutex dispatch_lock_;
  bool cleaned_up_ = false;
  bool all_threads_ended_ = true;
};
