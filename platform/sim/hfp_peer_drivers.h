// The two outside peer drivers beside the hands-free audio driver, simulated
// on their named callback objects (codes and layouts:
// platform/interfaces/hfp_peers.h).
//
// SobPeer, the owner of the audio-gateway role's voice link, on
// "\Callback\SOBCallback". At start it makes the shared board and offers it
// (and offers it again to every hello). It answers an open request with
// message 4 (status 0 and the packet lengths set by SetOpenAnswer) or, when
// told to refuse, with message 3 off; a close with message 3 off. It takes
// every posted packet off the board and, unless told otherwise, returns one
// send credit per packet, as a link that carried them would. Tests put
// received packets, credits and link events in with the helpers below; each
// is followed by the "messages waiting" notification. Stop is the driver
// going away: a graceful one first reports every open link off.
//
// Carrying (CarryVoice), the peer is the voice link of real connections:
// posted packets go to the remote's connection instead of being kept, an
// open request is answered only while the remote's connection is up (one
// made before waits for it), the connection's end reports an open link off,
// and a close request ends the connection. It then writes a line to the
// debug output for each link opened and closed and each driver's channel
// closed. LoadHfpPeerDrivers (platform/bt/bt.h) loads one such peer, carrying
// over the audio connections of headsets on the air, with an MpcPeer.
//
// MpcPeer, the other audio profile's driver, on "\Callback\MPCCallback". It
// records the hands-free driver's indications, reports the other profile
// idle (5, or 11) or streaming (6) when told, answers a state request (8)
// with its state, and yields to an override (7) by reporting idle unless
// told not to.
//
// Threads: the peers' callbacks run in the notifier's thread; their state is
// under one mutex each, never held while they notify.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "platform/interfaces/hfp_peers.h"
#include "platform/kernel/kernel.h"

namespace plat::hfp_peer_sim {

class SobPeer {
 public:
  struct OpenRequest {
    uint64_t remote;
    std::array<uint8_t, hfp_peers::kSobScoParametersBytes> record;
  };
  struct Packet {
    uint64_t remote;
    uint8_t status;
    std::vector<uint8_t> payload;
  };

  // Opens the object, makes the board, registers and offers the board.
  SobPeer();
  ~SobPeer();
  SobPeer(const SobPeer&) = delete;
  SobPeer& operator=(const SobPeer&) = delete;

  // Goes away: unregisters and gives up its reference to the board. A
  // graceful departure first reports each open link off.
  void Stop(bool graceful = true);

  // Knobs.
  void SetOpenAnswer(bool open, uint16_t send_length = 30, uint16_t second_length = 30);
  void SetReturnCredits(bool return_credits);
  // The driver's wake-ups go out on a thread of the peer's own instead of on
  // the thread that posted. A wake-up runs the driver's callbacks under the
  // callback object's lock, which the driver's own threads hold while they
  // notify; a poster that keeps a pace (the air's slots) is then never held
  // by them. Wake-ups asked for while one is on its way go out as one: the
  // driver takes every waiting message on each.
  void WakeFromOwnThread();

  // Carries the voice over the remotes' connections (above): `to_remote`
  // gets each posted packet's payload, `close` ends a remote's connection
  // when a driver closes its link. Both run without the peer's lock.
  using ToRemote = std::function<void(uint64_t remote, std::vector<uint8_t> payload)>;
  void CarryVoice(ToRemote to_remote, std::function<void(uint64_t remote)> close);
  // The remote's connection came up (a waiting open request is answered) or
  // ended (an open link is reported off).
  void SetConnected(uint64_t remote, bool connected);

  // A message of `type` for `remote` with `value` from offset 16, then the
  // wake. Messages reach the driver in the order they were posted; one that
  // finds every slot occupied waits for a later post. False when the device
  // has no subscriber block.
  bool Post(uint64_t remote, uint32_t type, std::span<const uint8_t> value = {});
  bool DeliverAudio(uint64_t remote, std::span<const uint8_t> payload, uint8_t status = 0);
  bool GrantCredits(uint64_t remote, uint8_t count);
  bool ReportLink(uint64_t remote, bool on);

  // Observations. The peer lives as long as the process and sees every
  // link opened and closed: it keeps the last kHistory of each.
  static constexpr size_t kHistory = 1024;
  std::vector<OpenRequest> Opens() const;
  std::vector<uint64_t> Closes() const;
  std::vector<Packet> Packets() const;
  size_t Hellos() const;
  size_t Goodbyes() const;
  bool LinkOpen(uint64_t remote) const;
  // The voice setting of `remote`'s last open request (0 without one).
  uint16_t VoiceSetting(uint64_t remote) const;
  int32_t BoardReferences() const;
  // Posts to `remote` that found every slot occupied (the driver was late
  // taking its messages).
  size_t BoardFull(uint64_t remote) const;
  hfp_peers::SobBoard* board() const { return board_; }
  // Waits (bounded) until `done` holds; `done` may use the accessors above.
  bool WaitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  static void Callback(void* context, void* argument1, void* argument2);
  void OnOpen(const uint8_t* record);
  void OnClose(const uint8_t* address);
  void OnPosted();
  // Answers `remote`'s open request as the knobs say; true when posted.
  bool AnswerOpenLocked(uint64_t remote);
  bool PostLocked(uint64_t remote, uint32_t type, std::span<const uint8_t> value);
  // A remote's messages not yet on the board, oldest first.
  struct Waiting {
    std::deque<std::array<uint8_t, hfp_peers::kSobIncomingBytes>> messages;
    size_t board_full = 0;
  };
  bool FlushLocked(uint64_t remote, Waiting* waiting);
  void Wake();
  void WakeLoop();

  std::shared_ptr<kernel::CallbackObject> object_;
  kernel::CallbackObject::Registration registration_ = 0;
  hfp_peers::SobBoard* board_ = nullptr;  // our reference, until Stop

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  void ChangedLocked();
  uint64_t version_ = 0;  // counts changes; it and the fields below are guarded by mutex_
  bool stopped_ = false;
  bool open_answer_ = true;
  uint16_t send_length_ = 30;
  uint16_t second_length_ = 30;
  bool return_credits_ = true;
  std::deque<OpenRequest> opens_;  // at most kHistory
  std::deque<uint64_t> closes_;    // at most kHistory
  std::vector<Packet> packets_;
  std::map<uint64_t, bool> links_;
  size_t hellos_ = 0;
  size_t goodbyes_ = 0;
  // Carrying only.
  ToRemote to_remote_;
  std::function<void(uint64_t)> close_;
  std::map<uint64_t, bool> connected_;
  std::map<uint64_t, bool> waiting_;  // an open request waits for the connection
  std::map<uint64_t, Waiting> waiting_messages_;
  // Waking from the peer's own thread.
  bool own_waker_ = false;
  bool wake_pending_ = false;
  std::condition_variable wake_asked_;
  std::thread waker_;
};

class MpcPeer {
 public:
  MpcPeer();
  ~MpcPeer();
  MpcPeer(const MpcPeer&) = delete;
  MpcPeer& operator=(const MpcPeer&) = delete;
  void Stop();

  void SetYieldOnOverride(bool yield);
  // Reports the other profile's state for `remote`: idle (5, or 11 when
  // `second_code`) or streaming (6).
  void ReportOtherProfile(uint64_t remote, bool streaming, bool second_code = false);
  // Asks the hands-free driver for its state (2, or 9 when `second_code`).
  void QueryState(uint64_t remote, bool second_code = false);
  // Sends any two values (a peer that breaks the format).
  void NotifyRaw(uintptr_t argument1, uintptr_t argument2);

  // Indications of the hands-free driver for `remote`, oldest first: the
  // last kHistory of them.
  static constexpr size_t kHistory = 1024;
  std::vector<uint32_t> Indications(uint64_t remote) const;
  bool WaitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  static void Callback(void* context, void* argument1, void* argument2);
  void Send(uint64_t remote, uint32_t code);

  std::shared_ptr<kernel::CallbackObject> object_;
  kernel::CallbackObject::Registration registration_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  void ChangedLocked();
  uint64_t version_ = 0;  // counts changes; it and the fields below are guarded by mutex_
  bool yield_ = true;
  std::map<uint64_t, bool> streaming_;
  std::map<uint64_t, std::vector<uint32_t>> indications_;  // at most kHistory each
};

}  // namespace plat::hfp_peer_sim
