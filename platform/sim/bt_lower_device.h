// The Bluetooth enumerator's device node for one remote device's service,
// simulated as the bottom of a kernel device stack: our drivers attach above
// it (platform/kernel/io.h) and send it what platform/kernel/bth_driver.h
// names:
//
//   interface query   the profile-driver, SDP-node and SDP-parse interfaces;
//                     another interface class: STATUS_NOT_SUPPORTED; a record
//                     smaller than the interface: STATUS_INVALID_PARAMETER
//   local information 292 bytes of the first radio of platform/bt/bt.h
//                     (address and name); no radio: STATUS_DEVICE_NOT_READY
//   device information  272 bytes of the remote device as the radio knows it
//                     (paired flag, address, name as UTF-8)
//   SCO BRBs          register/unregister the SCO server (its indication
//                     callback is kept so a test can raise a remote connect or
//                     disconnect), open, answer, close and flush a channel
//                     (handles are tokens of this node; a remote disconnect,
//                     and the removal of the device above, end the channel
//                     and drop the server); transfers on the open
//                     channel: out-transfers are kept for the test, an
//                     in-transfer takes the oldest packet the test queued or is
//                     held (cancellable) until one is queued; closing the
//                     channel fails the held in-transfers with
//                     STATUS_DEVICE_NOT_CONNECTED, as does a transfer on a
//                     channel that is not open
//   BRB               ACL enter-active-mode: success when the radio knows the
//                     address as a paired device, else STATUS_DEVICE_NOT_CONNECTED
//                     (the BRB's own status and the request's alike); ACL get-mode:
//                     the mode a test set (active at first); ACL transfer: the
//                     bytes are kept for the test (an out-transfer goes to the
//                     ACL sink instead when one is set; an in-transfer completes
//                     with the bytes its buffer holds); another BRB type:
//                     STATUS_NOT_SUPPORTED
//   SDP connect       a connection handle for a remote that has an answer set
//                     by the test or is on the air; else STATUS_DEVICE_NOT_CONNECTED
//   SDP search        the remote's answer as response PDUs one after another
//                     (platform/kernel/bth_driver.h): the answer a test set for
//                     that remote, the peer's own answer (bt_air's
//                     PeerConfig::sdp_answer, taken as it is), or one built
//                     from the peer's records on the air (each record that
//                     holds the searched UUID16 as its service class or
//                     profile: handle, class list, L2CAP and RFCOMM with its
//                     channel, profile; the attributes in the searched
//                     range), split into rounds of at most the round
//                     limit with 4-byte continuation states; rounds numbered
//                     from 1. A buffer shorter than the answer gets its front.
//   SDP disconnect    closes the handle; an unknown one: STATUS_INVALID_PARAMETER
//   SDP submit/remove the local radio's records (platform/sim/bt_air.h): an 8-byte
//                     handle; removing an unknown handle: STATUS_NOT_FOUND
//
// Each kind of request follows a script a test sets: complete now (with the
// answer above, or a status the test chose), pend until the test completes
// it, or pend until the sender cancels it. The node's compatible IDs and
// description are its properties, read by a driver's add and start.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bt/bt.h"
#include "platform/kernel/bth_driver.h"
#include "platform/kernel/io.h"

namespace plat::bt_lower {

enum class RequestKind {
  QueryInterface,
  LocalInfo,
  DeviceInfo,
  SubmitBrb,
  SdpConnect,
  SdpSearch,
  SdpDisconnect,
  SdpSubmitRecord,
  SdpRemoveRecord,
  Other,
  kCount
};

enum class Script {
  CompleteNow,       // answered at once
  Pend,              // held until CompletePending; no cancel routine
  CompleteOnCancel,  // held until the sender cancels it (STATUS_CANCELLED)
};

struct ScriptStep {
  Script script = Script::CompleteNow;
  // With CompleteNow: the status to complete with instead of the answer.
  std::optional<kernel::Status> status;
};

struct SubmittedBrb {
  uint16_t type = 0;
  uint64_t address = 0;
  std::vector<uint8_t> data;  // an ACL or SCO out-transfer's bytes
  kernel::bth::Brb brb{};     // the block as submitted (SCO blocks)
};

class LowerDevice {
 public:
  // A node for `remote`'s service with its compatible IDs and description.
  static std::unique_ptr<LowerDevice> Create(bt::Address remote,
                                             std::vector<std::u16string> compatible_ids,
                                             std::u16string description);
  ~LowerDevice();
  LowerDevice(const LowerDevice&) = delete;
  LowerDevice& operator=(const LowerDevice&) = delete;

  // The physical device object; drivers attach above it.
  kernel::DeviceObject* device() const { return device_; }
  bt::Address remote() const { return remote_; }

  void SetScript(RequestKind kind, ScriptStep step);
  // Requests of each kind received so far.
  uint32_t Received(RequestKind kind) const;
  // The blocks submitted so far, oldest first: the last kBrbHistory of
  // them, since a call's audio submits hundreds a second for as long as the
  // node lives.
  std::vector<SubmittedBrb> Brbs() const;
  static constexpr size_t kBrbHistory = 1024;
  // Held requests (Pend and not yet cancelled CompleteOnCancel).
  size_t HeldCount() const;
  // Waits (bounded) until `count` requests are held.
  bool WaitHeld(size_t count, uint32_t timeout_ms = 10000) const;
  // Completes the oldest held request with its answer (or `status`). False
  // when none is held.
  bool CompleteHeld(std::optional<kernel::Status> status = std::nullopt);

  // A remote's answer to SDP searches: the response PDUs of its rounds.
  void SetSdpAnswer(bt::Address remote, std::vector<std::vector<uint8_t>> pdus);
  // Attribute-list bytes per round of an answer built from the air (0: one round).
  void SetSdpRoundLimit(size_t bytes);
  // SDP connections not yet disconnected.
  size_t OpenSdpConnections() const;
  // The link mode ACL get-mode answers.
  void SetAclMode(uint32_t mode);
  // Where out-transfers go instead of being kept (the air of a remote
  // device's channel): called on the sender's thread without the node's lock.
  using AclSink = std::function<void(void* channel_handle, std::vector<uint8_t> bytes)>;
  void SetAclSink(AclSink sink);

  // SCO: calls the registered server's indication callback, or for a remote
  // disconnect the open channel's (false without either). A remote connect
  // offers a new channel handle.
  bool RaiseScoIndication(uint32_t code, uint64_t address, uint32_t link_type);
  // A packet the next in-transfer receives (completes a held one at once).
  void QueueScoReceive(std::vector<uint8_t> packet);
  // Out-transfers so far, oldest first; waits (bounded) until `count` were sent.
  std::vector<std::vector<uint8_t>> ScoSent() const;
  bool WaitScoSent(size_t count, uint32_t timeout_ms = 10000) const;
  // In-transfers held for data.
  size_t ScoInHeld() const;
  bool WaitScoInHeld(size_t count, uint32_t timeout_ms = 10000) const;
  bool ScoServerRegistered() const;
  void* ScoOpenChannel() const;  // nullptr while none is open

  // ---- The phone on the air (its audio connection) ----
  enum class PhoneSco { Up, Refused, NoAnswer };
  // The phone opens a channel of `link_type`: while no server is registered
  // the connection request waits for one (the controller's accept time),
  // then a remote connect and a wait for the driver's answer, all within
  // timeout_ms; with `set_up_fails` the driver's accept fails
  // (STATUS_UNSUCCESSFUL) and the phone is refused. Up at once when a
  // channel is open already.
  PhoneSco PhoneOpensSco(uint32_t link_type, uint32_t timeout_ms, bool set_up_fails = false);
  // The phone closes the open channel (a remote disconnect); false when none is open.
  bool PhoneClosesSco();
  // A packet from the phone for the open channel's in-transfers; dropped
  // while none is open, the oldest dropped beyond kPhoneBacklog waiting.
  void PhoneSendsSco(std::vector<uint8_t> packet);
  static constexpr size_t kPhoneBacklog = 64;
  // From now on out-transfers go to `to_phone` (and are not kept), and
  // `ended` runs after the channel ended on this side (closed, or the
  // device above removed). Called without the node's lock; empty functions
  // restore keeping them.
  void SetScoPhone(std::function<void(std::vector<uint8_t>)> to_phone, std::function<void()> ended);

  // Used by the node's dispatch routines.
  kernel::Status Dispatch(kernel::Request* request);
  static void CancelHeld(kernel::DeviceObject* device, kernel::Request* request);
  static void CancelScoIn(kernel::DeviceObject* device, kernel::Request* request);

 private:
  LowerDevice(bt::Address remote);
  RequestKind KindOf(kernel::Request* request) const;
  // Fills in the answer of a request; returns its status.
  kernel::Status Answer(RequestKind kind, kernel::Request* request);
  kernel::Status AnswerBrb(kernel::bth::Brb* brb);
  // SCO blocks: the status, or nullopt when an in-transfer was held.
  std::optional<kernel::Status> AnswerScoBrb(kernel::bth::Brb* brb, kernel::Request* request);
  bool HoldScoIn(kernel::Request* request);
  // The open channel ends; its held in-transfers go to *to_fail (failed
  // with FailScoIn once mutex_ is released).
  void EndScoChannelLocked(std::vector<kernel::Request*>* to_fail);
  // Tells the phone's side that the channel ended (without the lock).
  void TellScoEnded();
  static void FailScoIn(const std::vector<kernel::Request*>& requests);
  // The driver above was removed: server, offer and channel are dropped.
  void ForgetSco();
  void FailScoInHeld(kernel::Status status);
  kernel::Status AnswerSdp(RequestKind kind, kernel::Request* request);
  kernel::Status AnswerSearch(kernel::Request* request);
  kernel::Status Finish(kernel::Request* request, RequestKind kind,
                        std::optional<kernel::Status> status);

  const bt::Address remote_;
  kernel::DeviceObject* device_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  ScriptStep scripts_[static_cast<size_t>(RequestKind::kCount)];  // guarded by mutex_
  uint32_t received_[static_cast<size_t>(RequestKind::kCount)] = {};
  std::deque<SubmittedBrb> brbs_;       // at most kBrbHistory
  std::vector<kernel::Request*> held_;  // oldest first
  std::map<bt::Address, std::vector<std::vector<uint8_t>>> sdp_answers_;
  size_t sdp_round_limit_ = 0;
  std::map<uint64_t, bt::Address> sdp_connections_;
  uint64_t next_sdp_connection_ = 0x5D9000;
  uint32_t acl_mode_ = kernel::bth::kAclModeActive;
  AclSink acl_sink_;
  // SCO, guarded by mutex_.
  kernel::bth::ScoIndicationCallback sco_callback_ = nullptr;
  void* sco_callback_context_ = nullptr;
  bool sco_registered_ = false;
  uintptr_t next_sco_channel_ = 0x5C0100;
  void* sco_offered_ = nullptr;   // the channel of the last remote connect
  bool sco_fail_answer_ = false;  // the phone fails the next accept
  void* sco_open_ = nullptr;
  // The open channel's own indication callback (from its open or answer).
  kernel::bth::ScoIndicationCallback sco_channel_callback_ = nullptr;
  void* sco_channel_context_ = nullptr;
  std::vector<std::vector<uint8_t>> sco_receive_;  // oldest first
  std::function<void(std::vector<uint8_t>)> sco_to_phone_;
  std::function<void()> sco_ended_;
  std::vector<std::vector<uint8_t>> sco_sent_;
  std::vector<kernel::Request*> sco_in_held_;  // oldest first
};

}  // namespace plat::bt_lower
