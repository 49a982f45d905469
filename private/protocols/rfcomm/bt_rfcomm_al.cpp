#include "private/protocols/rfcomm/bt_rfcomm_al.h"

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "platform/bt/bt_socket.h"

namespace {

namespace bts = plat::bt_socket;
using bts::Socket;

// Session states. kEnding is a released link whose read or write task still
// runs: look-ups skip it like a free session, but it is not handed out again
// until both tasks have ended.
enum : uint8_t {
  kStateAllocated = 0,
  kStateAcceptPending = 1,
  kStateOpenPending = 2,
  kStateConnected = 3,
  kStateAcceptCancelled = 4,
  kStateEnding = 5,
  kStateFree = 0xFF,
};

// Write states.
enum : uint8_t {
  kWriteInitial = 0,
  kWriteIdle = 1,
  kWritePending = 2,
  kWriteShutdown = 3,
};

constexpr Socket kNoSocket = 0;

struct WriteNode {
  uint8_t* data;
  uint16_t length;
  WriteNode* next;
  // What the writer's own send did before the block was queued: the bytes
  // that went out, and whether the link refused it.
  uint16_t sent;
  bool failed;
};

// A thread of the layer. The thread marks its record finished as the last
// thing it does under the module mutex; finished threads are joined by the
// next open or accept, or by the shutdown.
struct Task {
  BT_os_thread thread;
  bool finished;
  uint8_t index;
  uint32_t generation;
};

struct Session {
  RFCOMM_AL_HANDLE handle;  // the handle part
  Task* read_task;
  Task* write_task;
  uint8_t state;
  // The socket the session made or took: an open's link, or an accept's
  // listening socket (kept while its accepted link is up).
  Socket own_socket;
  Socket data_socket;
  uint8_t listen_channel;  // an accept's local channel
  // Under the write mutex.
  WriteNode* head;
  WriteNode* tail;
  uint8_t write_state;
  bool direct_send;           // a writer sends to an idle link itself
  uint32_t queue_generation;  // the link the queue belongs to
  bool open_reported;         // the OPEN/ACCEPT event of the link was delivered
  BT_os_mutex write_mutex;
  BT_os_cond write_cond;
  BT_os_cond open_cond;  // the read task waits for open_reported
  // Under the module mutex.
  uint32_t generation;
  uint8_t tasks_running;
};

struct Module {
  Session sessions[RFCOMM_AL_MAX_SESSIONS];
  // Listening sockets of channels whose accepted link is ending, by channel:
  // kept while the link's user hears of the end, so that an accept it asks
  // for then goes on listening on the same socket. Links that arrive in
  // between wait in its backlog instead of being refused.
  Socket kept_listeners[RFCOMM_AL_MAX_SERVER_CHANNEL + 1];
  BT_os_mutex mutex;
  std::vector<Task*>* tasks;
  bool stopping;
};

Module g_rf;
std::atomic<bool> g_initialised{false};

#define RF_TRACE(level, ...) BT_debug_print(level, BT_DEBUG_FLAG_RFCOMM, __VA_ARGS__)

constexpr BT_os_mutex_traces kMutexTraces{"FAILED to Lock Mutex in RFCOMM.\n",
                                          "FAILED to Unlock Mutex in RFCOMM.\n"};

// The module mutex for the caller's scope.
BT_os_mutex_guard LockModule() { return BT_os_mutex_guard(&g_rf.mutex, &kMutexTraces); }

uint64_t AddressOf(const uint8_t* bd_addr) {
  uint64_t a = 0;
  for (int i = 0; i < 6; ++i) a |= static_cast<uint64_t>(bd_addr[i]) << (8 * i);
  return a;
}

void StoreAddress(uint8_t* bd_addr, uint64_t a) {
  for (int i = 0; i < 6; ++i) bd_addr[i] = static_cast<uint8_t>(a >> (8 * i));
}

bool SameAddress(const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < 6; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool IsLive(const Session& s) { return s.state != kStateFree && s.state != kStateEnding; }

void ClearHandle(RFCOMM_AL_HANDLE& h) {
  h = RFCOMM_AL_HANDLE{nullptr, nullptr, 0, 0, {0, 0, 0, 0, 0, 0}};
}

// Closes the session's sockets that are still open, each exactly once, and
// marks them closed. Module mutex held.
void CloseSocketsLocked(Session& s, bool shutdown_first) {
  if (s.data_socket != kNoSocket) {
    if (shutdown_first) bts::Shutdown(s.data_socket, bts::kShutdownBoth);
    bts::Close(s.data_socket);
    if (s.own_socket == s.data_socket) s.own_socket = kNoSocket;
    s.data_socket = kNoSocket;
  }
  if (s.own_socket != kNoSocket) {
    if (shutdown_first) bts::Shutdown(s.own_socket, bts::kShutdownBoth);
    bts::Close(s.own_socket);
    s.own_socket = kNoSocket;
  }
}

// Closes the socket of the session's link; an accept's listening socket
// stays with the session. Module mutex held.
void CloseLinkSocketLocked(Session& s) {
  if (s.data_socket == kNoSocket) return;
  bts::Shutdown(s.data_socket, bts::kShutdownBoth);
  bts::Close(s.data_socket);
  if (s.own_socket == s.data_socket) s.own_socket = kNoSocket;
  s.data_socket = kNoSocket;
}

// Keeps the listening socket of an accepted link that ends for the channel
// (see Module::kept_listeners); returns it, or kNoSocket when there is none.
// Module mutex held.
Socket KeepListenerLocked(Session& s) {
  if (g_rf.stopping || s.own_socket == kNoSocket || s.own_socket == s.data_socket) {
    return kNoSocket;
  }
  Socket& kept = g_rf.kept_listeners[s.listen_channel];
  if (kept != kNoSocket) bts::Close(kept);
  kept = s.own_socket;
  s.own_socket = kNoSocket;
  return kept;
}

// Closes a kept listening socket that no accept has taken.
void DropKeptListener(uint8_t channel, Socket socket) {
  BT_os_mutex_guard lock = LockModule();
  if (!lock.held() || g_rf.kept_listeners[channel] != socket) return;
  bts::Close(socket);
  g_rf.kept_listeners[channel] = kNoSocket;
}

// Marks a session free. Module mutex held; no task of it runs.
void FreeLocked(Session& s) {
  CloseSocketsLocked(s, false);
  ClearHandle(s.handle);
  s.state = kStateFree;
  s.read_task = nullptr;
  s.write_task = nullptr;
  s.tasks_running = 0;
}

int AllocateLocked() {
  for (int i = 0; i < RFCOMM_AL_MAX_SESSIONS; ++i) {
    Session& s = g_rf.sessions[i];
    if (s.state == kStateFree) {
      s.state = kStateAllocated;
      ++s.generation;
      s.tasks_running = 0;
      return i;
    }
  }
  return -1;
}

int FindByHandleLocked(const RFCOMM_AL_HANDLE& h) {
  for (int i = 0; i < RFCOMM_AL_MAX_SESSIONS; ++i) {
    const Session& s = g_rf.sessions[i];
    if (IsLive(s) && s.handle.server_channel == h.server_channel &&
        SameAddress(s.handle.bd_addr, h.bd_addr)) {
      return i;
    }
  }
  return -1;
}

// A pending accept on the channel wins over other sessions that happen to
// use the same channel number (an open to a remote channel).
int FindByChannelLocked(uint8_t channel) {
  int any = -1;
  for (int i = 0; i < RFCOMM_AL_MAX_SESSIONS; ++i) {
    const Session& s = g_rf.sessions[i];
    if (!IsLive(s) || s.handle.server_channel != channel) continue;
    if (s.state == kStateAcceptPending) return i;
    if (any < 0) any = i;
  }
  return any;
}

// Joins the threads that have finished (never the caller). Module mutex held.
void ReapLocked() {
  std::vector<Task*>& tasks = *g_rf.tasks;
  for (size_t i = 0; i < tasks.size();) {
    Task* t = tasks[i];
    if (t->finished && t->thread != nullptr && !BT_os_thread_is_current(t->thread)) {
      BT_os_thread_join(&t->thread);
      delete t;
      tasks.erase(tasks.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

// Starts a thread of the layer; null when it could not be started.
Task* StartTask(BT_os_thread_routine routine, uint8_t index, uint32_t generation) {
  Task* t = new (std::nothrow) Task{nullptr, false, index, generation};
  if (t == nullptr) return nullptr;
  BT_os_mutex_guard lock = LockModule();
  if (!lock.held()) {
    delete t;
    return nullptr;
  }
  g_rf.tasks->push_back(t);
  lock.unlock();
  BT_os_thread thread = nullptr;
  const bool started = BT_os_thread_create(&thread, nullptr, routine, t) == 0;
  lock.lock();
  if (started) {
    t->thread = thread;
  } else {
    std::vector<Task*>& tasks = *g_rf.tasks;
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (tasks[i] == t) {
        tasks.erase(tasks.begin() + static_cast<long>(i));
        break;
      }
    }
  }
  lock.unlock();
  if (!started) {
    delete t;
    return nullptr;
  }
  return t;
}

void MarkFinished(Task* t) {
  BT_os_mutex_guard lock = LockModule();
  t->finished = true;
}

// The end of a link's read or write task: the last one frees the session.
void LinkTaskEnded(Task* t) {
  BT_os_mutex_guard lock = LockModule();
  Session& s = g_rf.sessions[t->index];
  if (s.generation == t->generation && s.tasks_running > 0) {
    --s.tasks_running;
    if (s.tasks_running == 0 && s.state == kStateEnding) FreeLocked(s);
  }
  t->finished = true;
}

void FreeNodes(Session& s) {
  WriteNode* n = s.head;
  while (n != nullptr) {
    WriteNode* next = n->next;
    BT_os_mem_free(n);
    n = next;
  }
  s.head = nullptr;
  s.tail = nullptr;
}

// Lets the read task deliver: the OPEN or ACCEPT event has been delivered.
void ReportOpened(Session& s) {
  BT_os_mutex_guard lock(&s.write_mutex);
  s.open_reported = true;
  BT_os_cond_signal(&s.open_cond);
}

// Whether the write task may take the head block (under the write mutex):
// blocks are pending and no writer is sending to the link itself (it puts
// its block at the head when it is done; the blocks queued meanwhile wait
// behind it).
bool HeadReady(const Session& s) { return s.write_state == kWritePending && !s.direct_send; }

// Wakes the write task of an ended link so that it ends.
void StopWriter(Session& s) {
  BT_os_mutex_guard lock(&s.write_mutex);
  s.write_state = kWriteShutdown;
  BT_os_cond_signal(&s.write_cond);
}

// Whether the session still holds the connected link the task was started
// for (under the module mutex).
bool ConnectedLinkOf(const Session& s, uint32_t generation) {
  return s.generation == generation && s.state == kStateConnected;
}

// The look a link task takes at its session before each round: the socket
// and a copy of the handle, read under the module mutex. False when the task
// ends (the lock failed or the link is no longer its connected link).
bool LinkStillConnected(const Task* t, Socket* socket, RFCOMM_AL_HANDLE* copy) {
  BT_os_mutex_guard lock = LockModule();
  if (!lock.held()) return false;
  const Session& s = g_rf.sessions[t->index];
  const bool connected = ConnectedLinkOf(s, t->generation);
  *socket = s.data_socket;
  *copy = s.handle;
  return connected;
}

// ---- Read task -----------------------------------------------------------------

void ReadTask(void* argument) {
  Task* t = static_cast<Task*>(argument);
  Session& s = g_rf.sessions[t->index];
  RF_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[RFCOMM_AL] <- RFCOMM Socket Read Task. \n");

  {
    BT_os_mutex_guard lock(&s.write_mutex);
    while (!s.open_reported) {
      if (BT_os_cond_wait(&s.open_cond, &s.write_mutex) != 0) break;
    }
  }

  uint8_t buffer[RFCOMM_AL_READ_BUFFER_SIZE];
  for (;;) {
    Socket socket = kNoSocket;
    RFCOMM_AL_HANDLE copy{};
    if (!LinkStillConnected(t, &socket, &copy)) break;

    RF_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[RFCOMM_AL] ====== RFCOMM READ Socket ======\n");
    const int received = bts::Receive(socket, buffer, RFCOMM_AL_READ_BUFFER_SIZE);
    if (received > 0) {
      if (copy.notify_cb != nullptr) {
        copy.notify_cb(RFCOMM_AL_EVENT_READ, &copy, BT_SUCCESS, buffer,
                       static_cast<uint16_t>(received));
      }
      continue;
    }
    // 0 bytes: the peer closed the link in order; a failure: closed here
    // or lost.
    const uint8_t event = received == 0 ? RFCOMM_AL_EVENT_RESET : RFCOMM_AL_EVENT_CLOSE;
    bool ended = false;
    Socket kept = kNoSocket;
    uint8_t kept_channel = 0;
    {
      BT_os_mutex_guard lock = LockModule();
      if (lock.held() && ConnectedLinkOf(s, t->generation)) {
        kept_channel = s.listen_channel;
        kept = KeepListenerLocked(s);
        CloseSocketsLocked(s, received == 0);
        s.state = kStateEnding;
        ended = true;
      }
    }
    StopWriter(s);
    if (ended && copy.notify_cb != nullptr) copy.notify_cb(event, &copy, BT_SUCCESS, nullptr, 0);
    // The user did not accept on the channel again: it stops listening.
    if (kept != kNoSocket) DropKeptListener(kept_channel, kept);
    break;
  }
  RF_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[RFCOMM_AL] -> RFCOMM Socket Read Task. \n");
  LinkTaskEnded(t);
}

// ---- Write task ----------------------------------------------------------------

void WriteTask(void* argument) {
  Task* t = static_cast<Task*>(argument);
  Session& s = g_rf.sessions[t->index];
  RF_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[RFCOMM_AL] <- RFCOMM Socket Write Task \n");
  for (;;) {
    Socket socket = kNoSocket;
    RFCOMM_AL_HANDLE copy{};
    if (!LinkStillConnected(t, &socket, &copy)) break;

    RF_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[RFCOMM_AL] ====== RFCOMM Write Task ======\n");
    BT_os_mutex_guard queue_lock(&s.write_mutex);
    const uint8_t state = s.write_state;
    if (state == kWriteShutdown) {
      queue_lock.unlock();
      RF_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[RFCOMM_AL] ==== RFCOMM Socket Write Task Shutdown ====\n");
      break;
    }
    if (!HeadReady(s)) {
      while (s.write_state != kWriteShutdown && !HeadReady(s)) {
        if (BT_os_cond_wait(&s.write_cond, &s.write_mutex) != 0) break;
      }
      continue;
    }
    WriteNode* node = s.head;
    if (node == nullptr) {
      s.write_state = kWriteIdle;
      continue;
    }
    queue_lock.unlock();

    // The rest of a block that its writer began to send.
    uint16_t result = node->failed ? BT_FAILURE : BT_SUCCESS;
    uint16_t sent = node->sent;
    while (result == BT_SUCCESS && sent < node->length) {
      const int n = bts::Send(socket, node->data + sent, node->length - sent);
      if (n <= 0) {
        result = BT_FAILURE;
        break;
      }
      sent = static_cast<uint16_t>(sent + n);
    }
    if (copy.notify_cb != nullptr) {
      copy.notify_cb(RFCOMM_AL_EVENT_WRITE, &copy, result, node->data, sent);
    }

    queue_lock.lock();
    s.head = node->next;
    if (s.head == nullptr) s.tail = nullptr;
    BT_os_mem_free(node);
    if (result != BT_SUCCESS) {
      // The link is gone: the blocks behind this one are dropped silently
      // (the read task reports the link's end).
      s.write_state = kWriteShutdown;
    } else if (s.head == nullptr && s.write_state == kWritePending) {
      s.write_state = kWriteIdle;
    }
  }

  // Blocks still queued are dropped without an event; they stay the user's.
  {
    BT_os_mutex_guard queue_lock(&s.write_mutex);
    FreeNodes(s);
  }
  RF_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[RFCOMM_AL] -> RFCOMM Socket Write Task \n");
  LinkTaskEnded(t);
}

// A writer's send to its idle link (write_state pending and direct_send set
// by the writer) on `socket`, the link's data socket when the write began
// (kNoSocket: the link was not connected): never waits for room. The block
// then goes to the head of the queue for the write task; a link that ended
// meanwhile drops it, as it drops every block still queued.
void SendToIdleLink(int index, uint32_t generation, Socket socket, WriteNode* node) {
  Session& s = g_rf.sessions[index];
  if (socket != kNoSocket) {
    const int n = bts::SendNoWait(socket, node->data, node->length);
    node->failed = n < 0;
    node->sent = static_cast<uint16_t>(n > 0 ? n : 0);
  }
  bool dropped = false;
  {
    BT_os_mutex_guard queue_lock(&s.write_mutex);
    // A new link on the session started clean; its flag is not this one's.
    const bool same_link = s.queue_generation == generation;
    if (same_link) s.direct_send = false;
    dropped = !same_link || s.write_state != kWritePending;
    if (!dropped) {
      node->next = s.head;
      s.head = node;
      if (s.tail == nullptr) s.tail = node;
    }
  }
  if (dropped) {
    BT_os_mem_free(node);
  } else {
    BT_os_cond_signal(&s.write_cond);
  }
}

// ---- Open/accept task ----------------------------------------------------------

// Accepts until a paired device connects. Returns the accepted socket or
// kNoSocket (the accept failed or was cancelled).
Socket AcceptPaired(Socket listening, bts::SockAddrBth* peer) {
  for (;;) {
    const Socket accepted = bts::Accept(listening, peer);
    if (accepted == bts::kInvalidSocket) {
      RF_TRACE(BT_DEBUG_LEVEL_ERROR, "[RFCOMM_AL] \nSocket accept, error %d\n", bts::LastError());
      return kNoSocket;
    }
    if (plat::bt::IsPaired(peer->address)) return accepted;
    RF_TRACE(BT_DEBUG_LEVEL_ERROR,
             "[RFCOMM_AL] Link from a device that is not paired refused: %04x%08x\n",
             static_cast<unsigned>((peer->address >> 32) & 0xFFFF),
             static_cast<unsigned>(peer->address & 0xFFFFFFFF));
    bts::Shutdown(accepted, bts::kShutdownBoth);
    bts::Close(accepted);
  }
}

// What an open or accept task carries from one step to the next.
struct OpenAccept {
  Task* task;
  Session& session;
  bool is_accept;
  RFCOMM_AL_HANDLE copy;  // the handle as the event reports it
  Socket socket = kNoSocket;
  bool listening = false;  // an accept that took its channel's kept listener
  Socket accepted = kNoSocket;
  bts::SockAddrBth peer{};
  uint32_t generation = 0;  // of the link, once it is up
  uint16_t result = BT_SUCCESS;
};

// Step 1: an RFCOMM stream socket.
uint16_t CreateSocket(Socket* socket) {
  *socket = bts::Open(bts::kAfBth, bts::kSockStream, bts::kBthProtoRfcomm);
  bts::ProtocolInfo info;
  if (*socket == bts::kInvalidSocket) {
    RF_TRACE(BT_DEBUG_LEVEL_ERROR, "[RFCOMM_AL] FAILED to Create RFCOMM Socket\n");
    *socket = kNoSocket;
    return BT_FAILURE;
  }
  if (bts::GetProtocolInfo(*socket, &info) != 0) {
    bts::Close(*socket);
    *socket = kNoSocket;
    return BT_FAILURE;
  }
  return BT_SUCCESS;
}

// Step 2: the socket belongs to the session from here on, so that a cancel
// or the shutdown can close it while the task waits.
uint16_t HandSocketToSession(OpenAccept& op) {
  BT_os_mutex_guard lock = LockModule();
  if (!lock.held()) {
    bts::Close(op.socket);
    return BT_FAILURE;
  }
  uint16_t result = BT_SUCCESS;
  if (g_rf.stopping || op.session.state == kStateAcceptCancelled) {
    bts::Close(op.socket);
    result = op.is_accept ? RFCOMM_AL_ERR_ACCEPT_FAILED : BT_FAILURE;
  } else {
    op.session.own_socket = op.socket;
  }
  return result;
}

// Step 3 of an open: connect to the remote channel.
uint16_t ConnectToPeer(const OpenAccept& op) {
  RF_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[RFCOMM_AL] ====== RFCOMM Socket Open ======\n");
  bts::SockAddrBth remote;
  remote.address = AddressOf(op.copy.bd_addr);
  remote.port = op.copy.server_channel;
  if (bts::Connect(op.socket, remote) != 0) {
    RF_TRACE(BT_DEBUG_LEVEL_ERROR, "[RFCOMM_AL] Socket Connection Failed. Error=[%d]\n",
             bts::LastError());
    return BT_FAILURE;
  }
  return BT_SUCCESS;
}

// An accept's own listening socket: bound to the local channel, listening.
bool BindAndListen(const OpenAccept& op) {
  bts::SockAddrBth local;
  local.address = 0;
  local.port = op.copy.server_channel;
  if (bts::Bind(op.socket, local) != 0) {
    RF_TRACE(BT_DEBUG_LEVEL_ERROR, "[RFCOMM_AL] Bind Failed: %d\n", bts::LastError());
    return false;
  }
  RF_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[RFCOMM_AL] Binding Successful....\n");
  bts::SockAddrBth bound;
  if (bts::GetSockName(op.socket, &bound) == 0) {
    RF_TRACE(BT_DEBUG_LEVEL_INFO,
             "[RFCOMM_AL] Local Bluetooth device is %04x%08x \n Server channel = %d\n",
             static_cast<unsigned>((bound.address >> 32) & 0xFFFF),
             static_cast<unsigned>(bound.address & 0xFFFFFFFF), static_cast<int>(bound.port));
  }
  if (bts::Listen(op.socket, 10) != 0) {
    RF_TRACE(BT_DEBUG_LEVEL_ERROR, "[RFCOMM_AL] listen: %d\n", bts::LastError());
  }
  return true;
}

// Step 3 of an accept: bind the local channel and listen (unless the
// session took the channel's kept listener), then wait for a paired peer.
uint16_t ListenAndAccept(OpenAccept& op) {
  RF_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[RFCOMM_AL] ====== RFCOMM Socket Accept ======\n");
  if (!op.listening && !BindAndListen(op)) return BT_FAILURE;
  RF_TRACE(BT_DEBUG_LEVEL_INFO, "[RFCOMM_AL] \nBefore accept.........");
  RF_TRACE(BT_DEBUG_LEVEL_INFO, "[RFCOMM_AL] \nAwaiting connections from CLIENT\n");
  op.accepted = AcceptPaired(op.socket, &op.peer);
  uint16_t result = op.accepted == kNoSocket ? RFCOMM_AL_ERR_ACCEPT_FAILED : BT_SUCCESS;
  RF_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[RFCOMM_AL] \nAfter Accept\n");
  return result;
}

// Step 4: the link is up, unless the session was cancelled, reused or the
// layer is stopping meanwhile. True when the session took the link.
bool TakeLink(OpenAccept& op) {
  BT_os_mutex_guard lock = LockModule();
  if (!lock.held()) return false;
  Session& s = op.session;
  bool connected = false;
  const uint8_t pending = op.is_accept ? kStateAcceptPending : kStateOpenPending;
  if (!g_rf.stopping && s.generation == op.task->generation && s.state == pending) {
    if (op.is_accept) {
      StoreAddress(s.handle.bd_addr, op.peer.address);
      s.handle.server_channel = static_cast<uint8_t>(op.peer.port);
      s.data_socket = op.accepted;
    } else {
      s.data_socket = s.own_socket;
    }
    op.accepted = kNoSocket;
    s.state = kStateConnected;
    s.tasks_running = 2;
    op.generation = s.generation;
    op.copy = s.handle;
    connected = true;
  } else {
    op.result = op.is_accept ? RFCOMM_AL_ERR_ACCEPT_FAILED : BT_FAILURE;
  }
  return connected;
}

// Step 5: an empty queue, an idle writer and the link's read and write
// tasks. A link whose tasks cannot both start is ended.
void StartLinkTasks(OpenAccept& op) {
  Session& s = op.session;
  const RFCOMM_AL_HANDLE& h = op.copy;
  RF_TRACE(BT_DEBUG_LEVEL_INFO,
           "[RFCOMM_AL] \nRemote Bluetooth Device Addrs:%02X %02X %02X %02X %02X %02X \n"
           "Server Channel: 0x%02x\n",
           h.bd_addr[5], h.bd_addr[4], h.bd_addr[3], h.bd_addr[2], h.bd_addr[1], h.bd_addr[0],
           h.server_channel);
  {
    BT_os_mutex_guard queue_lock(&s.write_mutex);
    FreeNodes(s);
    s.write_state = kWriteIdle;
    s.direct_send = false;
    s.queue_generation = op.generation;
    s.open_reported = false;
  }

  Task* reader = StartTask(ReadTask, op.task->index, op.generation);
  if (reader == nullptr) {
    RF_TRACE(BT_DEBUG_LEVEL_ERROR, "[RFCOMM_AL] Could NOT Create RFCOMM Read Task\n");
  }
  Task* writer = reader == nullptr ? nullptr : StartTask(WriteTask, op.task->index, op.generation);
  if (reader != nullptr && writer == nullptr) {
    RF_TRACE(BT_DEBUG_LEVEL_ERROR, "[RFCOMM_AL] Could NOT Create RFCOMM Write Task\n");
  }
  {
    BT_os_mutex_guard lock = LockModule();
    if (lock.held()) {
      s.read_task = reader;
      s.write_task = writer;
      if (writer == nullptr) {
        // The link cannot run: end it. A read task that started sees the
        // session ended and frees it; otherwise it is freed here.
        op.result = BT_FAILURE;
        CloseSocketsLocked(s, true);
        s.tasks_running = static_cast<uint8_t>(s.tasks_running - (reader == nullptr ? 2 : 1));
        s.state = kStateEnding;
        if (s.tasks_running == 0) FreeLocked(s);
      }
    }
  }
  if (writer == nullptr) StopWriter(s);
}

// Step 6: a failed open or accept releases the session before its event.
// Whatever failed in an accept that was cancelled meanwhile (its socket
// closed under a bind or listen), it ends as cancelled.
void ReleaseFailedSession(OpenAccept& op) {
  BT_os_mutex_guard lock = LockModule();
  if (!lock.held()) return;
  Session& s = op.session;
  if (s.generation == op.task->generation && IsLive(s)) {
    if (op.is_accept && s.state == kStateAcceptCancelled) op.result = RFCOMM_AL_ERR_ACCEPT_FAILED;
    FreeLocked(s);
  }
}

// The task of an open or accept: the steps above, then the OPEN or ACCEPT
// event with the outcome.
void OpenAcceptTask(void* argument) {
  Task* t = static_cast<Task*>(argument);
  RF_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[RFCOMM_AL] ====== RFCOMM Socket Open/Accept ======\n");
  if (t->index >= RFCOMM_AL_MAX_SESSIONS) {
    RF_TRACE(BT_DEBUG_LEVEL_ERROR,
             "[RFCOMM_AL] ====== RFCOMM session index is out of range ======\n");
    MarkFinished(t);
    return;
  }
  Session& s = g_rf.sessions[t->index];
  BT_os_mutex_guard lock = LockModule();
  if (!lock.held()) {
    MarkFinished(t);
    return;
  }
  const uint8_t initial_state = s.state;
  OpenAccept op{t, s,
                initial_state == kStateAcceptPending || initial_state == kStateAcceptCancelled,
                s.handle};
  if (op.is_accept && s.own_socket != kNoSocket) {
    op.socket = s.own_socket;
    op.listening = true;
  }
  lock.unlock();
  const uint8_t event = op.is_accept ? RFCOMM_AL_EVENT_ACCEPT : RFCOMM_AL_EVENT_OPEN;

  if (initial_state == kStateAcceptCancelled) op.result = RFCOMM_AL_ERR_ACCEPT_FAILED;
  if (op.result == BT_SUCCESS && !op.listening) op.result = CreateSocket(&op.socket);
  if (op.result == BT_SUCCESS && !op.listening) op.result = HandSocketToSession(op);
  if (op.result == BT_SUCCESS) op.result = op.is_accept ? ListenAndAccept(op) : ConnectToPeer(op);

  const bool connected = op.result == BT_SUCCESS && TakeLink(op);
  if (op.accepted != kNoSocket) bts::Close(op.accepted);
  if (connected) {
    StartLinkTasks(op);
  } else {
    ReleaseFailedSession(op);
  }

  if (op.copy.notify_cb != nullptr) op.copy.notify_cb(event, &op.copy, op.result, nullptr, 0);
  if (connected) ReportOpened(s);
  MarkFinished(t);
}

void ReleasePlatformObjects() {
  for (Session& s : g_rf.sessions) {
    if (s.write_mutex != nullptr) BT_os_mutex_destroy(&s.write_mutex);
    if (s.write_cond != nullptr) BT_os_cond_destroy(&s.write_cond);
    if (s.open_cond != nullptr) BT_os_cond_destroy(&s.open_cond);
  }
  if (g_rf.mutex != nullptr) BT_os_mutex_destroy(&g_rf.mutex);
  delete g_rf.tasks;
  g_rf.tasks = nullptr;
}

void PrintAddress(const char* format, const uint8_t* a) {
  BT_debug_print(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_RFCOMM, format, a[5], a[4], a[3], a[2], a[1],
                 a[0]);
}

bool ChannelInRange(uint8_t channel) {
  if (channel >= RFCOMM_AL_MIN_SERVER_CHANNEL && channel <= RFCOMM_AL_MAX_SERVER_CHANNEL) {
    return true;
  }
  RF_TRACE(BT_DEBUG_LEVEL_ERROR, "[RFCOMM_AL] Server Channel %d (0x%02X) Outside Range\n", channel,
           channel);
  return false;
}

void NullParameter() {
  RF_TRACE(BT_DEBUG_LEVEL_ERROR, "[RFCOMM_AL] NULL Parameter Unacceptable in RFCOMM API\n");
}

// Allocates a session for an open or accept and starts its task.
uint16_t StartLink(RFCOMM_AL_HANDLE* handle, uint8_t channel, const uint8_t* bd_addr,
                   uint8_t state) {
  if (!g_initialised.load()) return BT_FAILURE;
  BT_os_mutex_guard lock = LockModule();
  if (!lock.held()) return RFCOMM_AL_ERR_LOCK;
  ReapLocked();
  if (bd_addr != nullptr) BT_os_mem_copy(handle->bd_addr, bd_addr, 6);
  handle->server_channel = channel;
  const int index = g_rf.stopping ? -1 : AllocateLocked();
  if (index < 0) {
    lock.unlock();
    RF_TRACE(BT_DEBUG_LEVEL_ERROR, "[RFCOMM_AL] Failed to allocate a RFCOMM session\n");
    return BT_FAILURE;
  }
  Session& s = g_rf.sessions[index];
  s.handle.notify_cb = handle->notify_cb;
  s.handle.reserved = nullptr;
  s.handle.server_channel = channel;
  s.handle.reserved1 = 0;
  for (int i = 0; i < 6; ++i) s.handle.bd_addr[i] = bd_addr != nullptr ? bd_addr[i] : 0;
  s.state = state;
  s.listen_channel = channel;
  if (state == kStateAcceptPending) {
    // Taken here, while the ended link's user may still be in its callback:
    // the channel never stops listening.
    Socket& kept = g_rf.kept_listeners[channel];
    s.own_socket = kept;
    kept = kNoSocket;
  }
  const uint32_t generation = s.generation;
  if (!lock.unlock()) return RFCOMM_AL_ERR_UNLOCK;

  if (StartTask(OpenAcceptTask, static_cast<uint8_t>(index), generation) == nullptr) {
    RF_TRACE(BT_DEBUG_LEVEL_ERROR, "[RFCOMM_AL] Could Not Create Task to Create socket\n");
    if (lock.lock()) FreeLocked(s);
    return BT_FAILURE;
  }
  return BT_SUCCESS;
}

}  // namespace

uint16_t BT_rfcomm_al_init(void) {
  if (g_initialised.load()) return BT_SUCCESS;
  const int started = bts::Startup(0x0202);
  if (started != 0) {
    RF_TRACE(BT_DEBUG_LEVEL_ERROR, "[RFCOMM_AL] Could NOT Initialize WinSock.dll. Error=[%d]\n",
             started);
    return BT_FAILURE;
  }
  g_rf.tasks = new std::vector<Task*>;
  g_rf.stopping = false;
  for (Socket& kept : g_rf.kept_listeners) kept = kNoSocket;
  bool ok = BT_os_mutex_init(&g_rf.mutex) == 0;
  for (Session& s : g_rf.sessions) {
    ClearHandle(s.handle);
    s.read_task = nullptr;
    s.write_task = nullptr;
    s.state = kStateFree;
    s.own_socket = kNoSocket;
    s.data_socket = kNoSocket;
    s.listen_channel = 0;
    s.head = nullptr;
    s.tail = nullptr;
    s.write_state = kWriteInitial;
    s.direct_send = false;
    s.queue_generation = 0;
    s.open_reported = false;
    s.tasks_running = 0;
    if (ok) {
      ok = BT_os_mutex_init(&s.write_mutex) == 0 && BT_os_cond_init(&s.write_cond, nullptr) == 0 &&
           BT_os_cond_init(&s.open_cond, nullptr) == 0;
    }
  }
  if (!ok) {
    BT_debug_print(BT_DEBUG_LEVEL_ERROR, BT_DEBUG_FLAG_OS,
                   "FAILED to Initialize Mutex in RFCOMM.\n");
    ReleasePlatformObjects();
    bts::Cleanup();
    return RFCOMM_AL_ERR_MUTEX_INIT;
  }
  g_initialised.store(true);
  return BT_SUCCESS;
}

uint16_t BT_rfcomm_al_open(const uint8_t* bd_addr, uint8_t server_channel,
                           RFCOMM_AL_HANDLE* handle) {
  RF_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[RFCOMM_AL] <- RFCOMM Open. Server Channel = 0x%02X\n",
           server_channel);
  if (bd_addr != nullptr)
    PrintAddress("[RFCOMM_AL]    Remote ADDR: %02X:%02X:%02X:%02X:%02X:%02X \n", bd_addr);
  if (handle == nullptr || bd_addr == nullptr) {
    NullParameter();
    return RFCOMM_AL_ERR_NULL_PARAMETER;
  }
  if (!ChannelInRange(server_channel)) return RFCOMM_AL_ERR_CHANNEL_RANGE;
  return StartLink(handle, server_channel, bd_addr, kStateOpenPending);
}

uint16_t BT_rfcomm_al_accept(RFCOMM_AL_HANDLE* handle, uint8_t server_channel) {
  RF_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[RFCOMM_AL] <- RFCOMM Accept. Server Channel = 0x%02X\n",
           server_channel);
  if (handle == nullptr) {
    NullParameter();
    return RFCOMM_AL_ERR_NULL_PARAMETER;
  }
  if (!ChannelInRange(server_channel)) return RFCOMM_AL_ERR_CHANNEL_RANGE;
  const uint16_t result = StartLink(handle, server_channel, nullptr, kStateAcceptPending);
  if (result == BT_SUCCESS) {
    RF_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[RFCOMM_AL] -> RFCOMM Accept. Server Channel = 0x%02X\n",
             server_channel);
  }
  return result;
}

uint16_t BT_rfcomm_al_accept_cancel(uint8_t server_channel) {
  RF_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[RFCOMM_AL] <- RFCOMM Accept Cancel. Server Channel = 0x%02X\n",
           server_channel);
  if (!ChannelInRange(server_channel)) return RFCOMM_AL_ERR_CHANNEL_RANGE;
  if (!g_initialised.load()) return BT_FAILURE;
  BT_os_mutex_guard lock = LockModule();
  if (!lock.held()) return RFCOMM_AL_ERR_LOCK;
  const int index = FindByChannelLocked(server_channel);
  if (index < 0) {
    lock.unlock();
    RF_TRACE(BT_DEBUG_LEVEL_ERROR, "[RFCOMM_AL] Failed to get session index from server channel\n");
    return BT_FAILURE;
  }
  Session& s = g_rf.sessions[index];
  if (s.state == kStateAcceptPending) {
    RF_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[RFCOMM_AL] -> Closing Created sockets for RFCOMM Accept\n");
    s.state = kStateAcceptCancelled;
    CloseSocketsLocked(s, true);
  }
  if (!lock.unlock()) return RFCOMM_AL_ERR_UNLOCK;
  return BT_SUCCESS;
}

uint16_t BT_rfcomm_al_close(RFCOMM_AL_HANDLE* handle) {
  RF_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[RFCOMM_AL] <- RFCOMM Close\n");
  if (handle == nullptr) {
    NullParameter();
    return RFCOMM_AL_ERR_NULL_PARAMETER;
  }
  if (!g_initialised.load()) return BT_FAILURE;
  BT_os_mutex_guard lock = LockModule();
  if (!lock.held()) return RFCOMM_AL_ERR_LOCK;
  const int index = FindByHandleLocked(*handle);
  if (index < 0) {
    lock.unlock();
    RF_TRACE(BT_DEBUG_LEVEL_ERROR, "[RFCOMM_AL] Failed to get session index from RFCOMM Handle\n");
    return BT_FAILURE;
  }
  Session& s = g_rf.sessions[index];
  if (s.state == kStateConnected) {
    RF_TRACE(BT_DEBUG_LEVEL_VERBOSE,
             "[RFCOMM_AL] -> Closing the Sockets after RFCOMM Connect/Accept\n");
    // The read task's receive now fails: it reports CLOSE and ends the link
    // (and deals with an accept's listening socket).
    CloseLinkSocketLocked(s);
  }
  if (!lock.unlock()) return RFCOMM_AL_ERR_UNLOCK;
  return BT_SUCCESS;
}

uint16_t BT_rfcomm_al_write(RFCOMM_AL_HANDLE* handle, uint8_t* data, uint16_t length,
                            uint16_t* out) {
  RF_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[RFCOMM_AL] <- RFCOMM Write\n");
  if (handle == nullptr || data == nullptr) {
    NullParameter();
    return RFCOMM_AL_ERR_NULL_PARAMETER;
  }
  PrintAddress("[RFCOMM_AL]    ADDR: %02X:%02X:%02X:%02X:%02X:%02X \n", handle->bd_addr);
  RF_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[RFCOMM_AL]    Server Channel = 0x%02X,  Data Length = %d\n",
           handle->server_channel, length);
  if (handle->notify_cb == nullptr) {
    RF_TRACE(BT_DEBUG_LEVEL_ERROR, "[RFCOMM_AL] Notitication callback is NULL\n");
    return RFCOMM_AL_ERR_NULL_CALLBACK;
  }
  if (length == 0) {
    RF_TRACE(BT_DEBUG_LEVEL_ERROR,
             "[RFCOMM_AL] Size of Data Cannot be Zero for RFCOMM Data Write\n");
    return RFCOMM_AL_ERR_ZERO_LENGTH;
  }
  if (out != nullptr) *out = 0;
  if (!g_initialised.load()) return BT_FAILURE;
  BT_os_mutex_guard lock = LockModule();
  if (!lock.held()) return RFCOMM_AL_ERR_LOCK;
  const int index = FindByHandleLocked(*handle);
  const uint32_t generation = index >= 0 ? g_rf.sessions[index].generation : 0;
  // Taken with the session, for a send from this thread (see below).
  const Socket socket = index >= 0 && ConnectedLinkOf(g_rf.sessions[index], generation)
                            ? g_rf.sessions[index].data_socket
                            : kNoSocket;
  if (!lock.unlock()) return RFCOMM_AL_ERR_UNLOCK;
  if (index < 0) {
    RF_TRACE(BT_DEBUG_LEVEL_ERROR, "[RFCOMM_AL] Failed to get session index from RFCOMM Handle\n");
    return BT_FAILURE;
  }

  WriteNode* node = static_cast<WriteNode*>(BT_os_mem_alloc(sizeof(WriteNode)));
  if (node == nullptr) return BT_FAILURE;
  node->data = data;
  node->length = length;
  node->next = nullptr;
  node->sent = 0;
  node->failed = false;

  Session& s = g_rf.sessions[index];
  BT_os_mutex_guard queue_lock(&s.write_mutex);
  // Only the queue of the running link takes blocks: a link that is not up
  // yet, or that has ended meanwhile, refuses them.
  if (s.queue_generation != generation || s.write_state == kWriteShutdown ||
      s.write_state == kWriteInitial) {
    queue_lock.unlock();
    BT_os_mem_free(node);
    RF_TRACE(BT_DEBUG_LEVEL_ERROR, "[RFCOMM_AL] Write refused: the link is not connected\n");
    return BT_FAILURE;
  }
  if (s.write_state == kWriteIdle) {
    // Nothing is queued or being sent: this thread sends what the link
    // takes now, without waiting for room, so a command reaches the peer
    // without a hand-off to the write task. The task then raises the WRITE
    // event and sends what did not fit; blocks written meanwhile queue
    // behind this one.
    s.write_state = kWritePending;
    s.direct_send = true;
    queue_lock.unlock();
    SendToIdleLink(index, generation, socket, node);
    return BT_SUCCESS;
  }
  if (s.tail == nullptr) {
    s.head = node;
  } else {
    s.tail->next = node;
  }
  s.tail = node;
  const bool wake = s.write_state < kWritePending;
  if (wake) s.write_state = kWritePending;
  queue_lock.unlock();
  // Woken after the release: a task woken under the lock would block on it
  // at once and need a second wake-up.
  if (wake) BT_os_cond_signal(&s.write_cond);
  return BT_SUCCESS;
}

void BT_rfcomm_al_shutdown(void) {
  if (!g_initialised.load()) return;
  {
    BT_os_mutex_guard lock = LockModule();
    if (lock.held()) {
      g_rf.stopping = true;
      for (Session& s : g_rf.sessions) {
        if (s.state == kStateAcceptPending) s.state = kStateAcceptCancelled;
        if (IsLive(s)) CloseSocketsLocked(s, true);
      }
      for (Socket& kept : g_rf.kept_listeners) {
        if (kept != kNoSocket) bts::Close(kept);
        kept = kNoSocket;
      }
    }
  }
  // Join every thread of the layer; the ones still running end now that
  // their sockets are closed.
  for (;;) {
    Task* next = nullptr;
    bool any = false;
    {
      BT_os_mutex_guard lock = LockModule();
      std::vector<Task*>& tasks = *g_rf.tasks;
      for (size_t i = 0; i < tasks.size(); ++i) {
        if (BT_os_thread_is_current(tasks[i]->thread)) continue;
        any = true;
        if (tasks[i]->thread != nullptr) {
          next = tasks[i];
          tasks.erase(tasks.begin() + static_cast<long>(i));
          break;
        }
      }
    }
    if (!any) break;
    if (next == nullptr) {
      std::this_thread::yield();  // a thread is being started; its handle follows
      continue;
    }
    BT_os_thread_join(&next->thread);
    delete next;
  }
  for (Session& s : g_rf.sessions) {
    FreeNodes(s);
    FreeLocked(s);
    s.write_state = kWriteInitial;
  }
  g_initialised.store(false);
  ReleasePlatformObjects();
  bts::Cleanup();
}
