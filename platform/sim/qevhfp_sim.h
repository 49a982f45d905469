// The hands-free audio driver behind a phone's hands-free audio-gateway
// interface ({0000111f-...}), simulated in the hands-free role: a devio
// device object that answers the SCO manager channel as the driver does.
//
//   ReadFile   a buffer of at least 64 bytes; pends until the driver has an
//              indication, then completes with one 14-byte HfpScoIndication.
//              In the audio-gateway role (SetRole) it completes at once
//              with 0 bytes.
//   WriteFile  an HfpScoRequest of at least 16 bytes. The codes 97, 99, 101,
//              104, 106 and 114 are answered by 98, 100, 102, 105, 107 and
//              115 (status 0); 116 and 119 need no answer; other codes fail
//              with STATUS_INVALID_PARAMETER. A write completes with its byte
//              count once the request was taken (HoldWrites keeps writes
//              pending, as a driver whose engine is busy).
//   Reads and writes share two request slots; a request that finds both
//   busy fails with STATUS_DATA_OVERRUN.
//   The private relay controls, in either role:
//     IOCTL_HFP_GET_ROLE       the role as a u32 (an output of 0 bytes gives
//                              STATUS_BUFFER_OVERFLOW, 1 to 3 bytes
//                              STATUS_BUFFER_TOO_SMALL).
//     IOCTL_HFP_READ_MESSAGE   a 160-byte output; parked (up to four, a fifth
//                              fails with STATUS_BUFFER_OVERFLOW) until the
//                              driver has an HfpRelayIndication for the
//                              service, which completes the oldest parked
//                              read. A message that finds no parked read is
//                              dropped, as the driver's engine drops it.
//     IOCTL_HFP_WRITE_MESSAGE  a 160-byte HfpRelayIndication into one of
//                              four relay slots (all busy: STATUS_BUFFER_
//                              OVERFLOW, which the service sees as 234).
//                              The engine empties a slot at once (unless
//                              HoldRelaySlots): 2 marks the headset link up,
//                              4 and 8 down, 5 goes to the AT responder's
//                              stand-in, which answers every text with a
//                              type 6 message (SetRelayAnswer), 7 arms the
//                              reconnect timer (1,000 ms, scaled) whose
//                              expiry hands the service a type 1 message.
//   Other device controls (the address query among them) go to the profile
//   driver device of the same interface.
//
// The phone's side of the air opens and closes the audio (SCO) connection:
// an accepted set-up raises HFP_SCO_REMOTE_CONNECT_IND and then
// HFP_SCO_AUDIO_ESTABLISHED_IND; a failed one (or one while the service has
// not registered for the link with HFP_SCO_ACCEPT_CONNECT_REQ) raises
// HFP_SCO_REMOTE_CONNECT_IND with an error status and nothing more; a close
// raises HFP_SCO_AUDIO_RELEASED_IND and then HFP_SCO_REMOTE_DISCONNECT_IND.
// Codes and layouts are those of platform/interfaces/qevhfp.h.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/interfaces/qevhfp.h"
#include "platform/os/devio.h"
#include "platform/sim/bt_profile_driver.h"

namespace plat::qevhfp_sim {

inline constexpr int32_t STATUS_DATA_OVERRUN = static_cast<int32_t>(0xC000003Cu);
// The indication status of a set-up that failed without a status of its own.
inline constexpr uint16_t kScoSetupFailed = 1;
// Request slots shared by reads and writes.
inline constexpr size_t kRequestSlots = 2;
// Relay reads the driver parks, and relay slots for the service's messages.
inline constexpr size_t kParkedRelayReads = 4;
inline constexpr size_t kRelaySlots = 4;
// The reconnect timer that a type 7 message arms.
inline constexpr uint32_t kRelayReconnectMs = 1000;
// What the AT responder's stand-in answers by default.
inline constexpr const char* kRelayDefaultAnswer = "\r\nOK\r\n";

class HfpSimDevice : public devio::DeviceObject {
 public:
  // `profile` answers the device controls of the same interface.
  HfpSimDevice(uint64_t address, std::shared_ptr<bt_profile_driver::ProfileDriverDevice> profile);
  // Joins the reconnect timer's thread.
  ~HfpSimDevice() override;
  HfpSimDevice(const HfpSimDevice&) = delete;
  HfpSimDevice& operator=(const HfpSimDevice&) = delete;

  void Dispatch(const std::shared_ptr<devio::Request>& request) override;
  void Cancel(const std::shared_ptr<devio::Request>& request) override;
  void Close(devio::Handle handle) override;

  uint64_t address() const { return address_; }
  const std::shared_ptr<bt_profile_driver::ProfileDriverDevice>& Profile() const {
    return profile_;
  }

  // ---- The phone's side -----------------------------------------------
  // The phone opens the audio connection; `status` non-zero makes the
  // set-up fail with it. False when it did not come up.
  bool OpenSco(uint16_t status = 0);
  // The phone closes it; false when none was open.
  bool CloseSco();
  bool ScoOpen() const;

  // ---- Test knobs and observations --------------------------------------
  // Raises any indication, as the driver's SCO manager would.
  void Indicate(uint32_t code, uint64_t address, uint16_t status);
  void SetRole(uint32_t role);
  // While held, writes stay pending (until released, cancelled or closed).
  void HoldWrites(bool hold);
  // Requests the service wrote and the driver took, oldest first.
  std::vector<HfpScoRequest> Requests() const;
  // Waits (bounded) until at least `count` requests were taken.
  bool WaitForRequests(size_t count, uint32_t timeout_ms = 10000) const;
  // Whether the service has registered for the link (97 after 99 or none).
  bool Registered() const;
  // The codec chosen with HFP_SCO_CODEC_IND (CVSD until then).
  uint8_t Codec() const;
  // Reads and writes the driver holds.
  size_t PendingReads() const;
  size_t PendingWrites() const;
  // Waits (bounded) until a read is pending.
  bool WaitForPendingRead(uint32_t timeout_ms = 10000) const;

  // ---- The audio-gateway relay ------------------------------------------
  // A message for the service (1 connect, 3 disconnect, 6 AT text of at most
  // 150 bytes): completes the oldest parked read. False when none is parked
  // (the message is dropped) or the text does not fit.
  bool SendRelayMessage(uint32_t type, const std::string& text = {});
  // Any 160 bytes as a message (a driver that breaks the format).
  bool SendRelayBytes(const std::array<uint8_t, HFP_RELAY_INDICATION_SIZE>& bytes);
  // Messages the service wrote and the engine took, oldest first.
  std::vector<HfpRelayIndication> RelayMessages() const;
  // Waits (bounded) until at least `count` messages were taken.
  bool WaitForRelayMessages(size_t count, uint32_t timeout_ms = 10000) const;
  // Waits (bounded) until `count` relay reads are parked.
  bool WaitForParkedReads(size_t count, uint32_t timeout_ms = 10000) const;
  size_t ParkedReads() const;
  // While held, written messages stay in their slots; releasing takes them.
  void HoldRelaySlots(bool hold);
  // The answer to every AT text (empty: none).
  void SetRelayAnswer(std::string answer);
  // The headset link as the service last reported it (2 up; 4 or 8 down).
  bool RelayLinkUp() const;

 private:
  struct Completion {
    std::shared_ptr<devio::Request> request;
    int32_t status;
    uint32_t information;
  };
  void ReadLocked(const std::shared_ptr<devio::Request>& request, std::vector<Completion>* done);
  void WriteLocked(const std::shared_ptr<devio::Request>& request, std::vector<Completion>* done);
  void TakeRequestLocked(const HfpScoRequest& request);
  void QueueLocked(uint32_t code, uint16_t status);
  void QueueLocked(const HfpScoIndication& indication);
  void MatchLocked(std::vector<Completion>* done);
  static void CompleteAll(const std::vector<Completion>& done);
  void RelayControl(const std::shared_ptr<devio::Request>& request, std::vector<Completion>* done);
  void TakeRelayMessageLocked(const HfpRelayIndication& message, std::vector<Completion>* done);
  bool CompleteParkedReadLocked(uint32_t type, const std::string& text,
                                std::vector<Completion>* done);
  bool CompleteParkedReadLocked(const std::array<uint8_t, HFP_RELAY_INDICATION_SIZE>& bytes,
                                std::vector<Completion>* done);
  void ArmReconnectLocked();
  void ReconnectTimer();

  const uint64_t address_;
  const std::shared_ptr<bt_profile_driver::ProfileDriverDevice> profile_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  uint32_t role_ = HFP_DRIVER_ROLE_HANDS_FREE;
  bool hold_writes_ = false;
  bool registered_ = false;
  bool sco_open_ = false;
  uint8_t codec_ = HFP_SCO_CODEC_CVSD;
  std::deque<std::shared_ptr<devio::Request>> reads_;
  std::deque<std::shared_ptr<devio::Request>> writes_;
  std::deque<HfpScoIndication> indications_;
  std::vector<HfpScoRequest> requests_;

  // The relay.
  std::deque<std::shared_ptr<devio::Request>> parked_;
  std::deque<HfpRelayIndication> slots_;  // held messages (HoldRelaySlots)
  bool hold_slots_ = false;
  std::vector<HfpRelayIndication> relay_messages_;
  std::string relay_answer_ = kRelayDefaultAnswer;
  bool relay_link_up_ = false;
  // The reconnect timer: armed while its deadline is set; its thread starts
  // with the first arming and ends with the device.
  bool reconnect_armed_ = false;
  std::chrono::steady_clock::time_point reconnect_at_;
  bool stopping_ = false;
  std::thread reconnect_thread_;
};

}  // namespace plat::qevhfp_sim
