// QevHfpTimerClass: one outstanding hands-free request, on the shared
// request thread (QevRequestTimer: hand-over, retirement, the time-out). Its
// machine runs on the HFP unit's events that the profile hands over; when no
// event comes within the request time-out the request ends with
// HFP_ZELTA_NO_RESPONSE. A request retired because a newer command replaced
// it ends without reporting anything.
#pragma once

#include <cstdint>

#include "win_audio/bin/qev_audio_srv/device/qev_request_timer.h"

class _HfpHfProfile;
class ProfileHost;
class QevHfpTimerClass;

// State-machine results.
inline constexpr uint32_t kHfpRequestFinished = 21;
inline constexpr uint32_t kHfpRequestWaiting = 22;
inline constexpr uint32_t kHfpRequestNoContext = 9;

// Request codes.
inline constexpr uint32_t kHfpRequestConnect = 3;
inline constexpr uint32_t kHfpRequestDisconnect = 4;
inline constexpr uint32_t kHfpRequestAccept = 6;
inline constexpr uint32_t kHfpRequestHangUp = 7;
inline constexpr uint32_t kHfpRequestResponseHold = 8;
inline constexpr uint32_t kHfpRequestDial = 9;
inline constexpr uint32_t kHfpRequestRedial = 11;
inline constexpr uint32_t kHfpRequestMemoryDial = 12;
inline constexpr uint32_t kHfpRequestDtmf = 13;
inline constexpr uint32_t kHfpRequestMultiparty = 14;
inline constexpr uint32_t kHfpRequestResponseHoldQuery = 23;
inline constexpr uint32_t kHfpRequestIndicatorQuery = 26;
inline constexpr uint32_t kHfpRequestCodec = 39;

struct TimerThreadContext : QevRequestEvent {
  QevHfpTimerClass* timer = nullptr;
  _HfpHfProfile* profile = nullptr;
  ProfileHost* service = nullptr;
  uint8_t state = 0;
  uint64_t address = 0;
  uint32_t handle = 0;
  uint32_t request_code = 0;
};

using HfpStateMachine = uint32_t (*)(TimerThreadContext* context);

class QevHfpTimerClass : public QevRequestTimer {
 public:
  // The request, not yet running: events handed over before Start wait for
  // its thread.
  QevHfpTimerClass(_HfpHfProfile* profile, ProfileHost* service, uint32_t request_code,
                   uint8_t first_state, HfpStateMachine machine, uint32_t handle = 0);
  // Starts the request's thread (its wait for events and its time-out);
  // false, with Status() 1, when it could not start.
  bool Start();
  // Retires the request (if still running) and joins its thread.
  ~QevHfpTimerClass() override;

  uint32_t RequestCode() const { return context_.request_code; }
  TimerThreadContext* Context() { return &context_; }
  // The unit's serial of the command this request wrote, set before Start:
  // at the time-out the unit stops waiting for that command's answer, so the
  // next request can go out.
  void SetUnitRequest(uint32_t serial) { unit_request_ = serial; }
  // The profile goes while the request waits: it ends as at its time-out
  // (once retired, on the caller's thread).
  void EndUnanswered();

 private:
  QevRequestEvent& RequestEvent() override { return context_; }
  void HandedOver() override;
  bool CanRun() override;
  bool RunMachine() override;
  void TimedOut() override;
  void OnEnded() override;

  TimerThreadContext context_;
  HfpStateMachine machine_;
  uint32_t unit_request_ = 0;
};

// The HFP unit's application callback.
uint16_t HfpUnitEventNotificationCallback(uint32_t instance, uint8_t event, uint16_t result,
                                          const void* data, uint16_t length);
// Whether an event is queued at once as unsolicited, whatever request is
// outstanding (request code 0 when none).
bool isHfpUsolicitedMsg(uint8_t event, uint32_t request_code, uint32_t hfp_state);

// Where queuing a hands-free event stopped.
enum class HfEventQueued { kYes, kNotEncoded, kRefused };
struct HfEventResult {
  HfEventQueued outcome;
  uint32_t status;  // the factory's or the queue's result (0 when queued)
};
// Builds the message object of a hands-free event (HfpApplEncodeMessage)
// and queues it for `address` on the service's profile event queue. A
// refused object is deleted; the caller traces a failure in its own words.
HfEventResult SendHfEvent(ProfileHost& service, uint64_t address, uint8_t indicator,
                          const void* data, uint16_t length, uint32_t flags, int32_t terminate);

// Builds the context's event as a message object and queues it (up: the
// Up flag; terminate as given). HfEncodeAndSendError queues 242 with the Up
// flag and terminate 1.
void HfEncodeAndSendMessage(TimerThreadContext* context, uint8_t up, uint8_t terminate);
void HfEncodeAndSendError(TimerThreadContext* context);

uint32_t HfConnectStateMachine(TimerThreadContext* context);
uint32_t HfDisconnectStateMachine(TimerThreadContext* context);
uint32_t HfDialStateMachine(TimerThreadContext* context);
uint32_t HfCallAcceptStateMachine(TimerThreadContext* context);
uint32_t HfCallHangUpStateMachine(TimerThreadContext* context);
uint32_t HfIncomingCallHoldStateMachine(TimerThreadContext* context);
uint32_t HfActiveCallHoldStateMachine(TimerThreadContext* context);
uint32_t HfQueryIndicatorsStateMachine(TimerThreadContext* context);
uint32_t HfQueryResponseHoldStateMachine(TimerThreadContext* context);
uint32_t HfCodecNegotiationStateMachine(TimerThreadContext* context);
uint32_t HfpUnitHfSendDtmfCallBack(TimerThreadContext* context);
