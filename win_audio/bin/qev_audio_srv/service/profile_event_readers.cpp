// The readers of the profile event queue for the events that end a request
// (TerminateEvent) and for the events the phone or the hands-free audio
// driver raise by themselves (UnsolicitedEvent).
//
// The rows of individual indicators belong to the hands-free and
// message-access profiles and are added with them; until then a
// terminating event reaches the client as the request's end (243, or 242
// for a request that failed) and an unsolicited one is not supported.
#include "common/debug_trace.h"
#include "common/sdk_msg_ids.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_appl_extract.h"
#include "win_audio/bin/qev_audio_srv/map/map_appl_extract.h"
#include "win_audio/bin/qev_audio_srv/service/profile_event_queue.h"
#include "win_audio/bin/qev_audio_srv/service/qev_audio_service.h"

namespace {

constexpr uint32_t L2 = TRACE_LEVEL_ERROR;
constexpr uint32_t CAT = TRACE_CAT_SERVICE;

// The active profile object of the event's profile type.
bool HasActiveProfile(QevAudioService& service, uint32_t type) {
  return type == kProfileTypeHandsFree ? service.HfpHfInstance() != nullptr
                                       : service.MapMceInstance() != nullptr;
}

}  // namespace

uint32_t QevProfileEventQueueManager::TerminateEvent(const QueuedEvent& event) {
  static constexpr char kFn[] = "QevProfileEventQueueManager::TerminateEvent";
  uint32_t result = CheckReader(event, kFn, "%s Terminating event 0x%p on profile 0x%llx:0x%x\n");
  if (result != 0) return result;
  if (!HasActiveProfile(*service_, event.entry.Type())) {
    DebugTrace(L2, CAT, "%s Invalid profile object!", kFn);
    return QEV_SDK_ERR_BAD_PARM;
  }
  uint32_t indicator = HFP_ZELTA_COMPLETED;
  if (event.entry.Type() == kProfileTypeHandsFree) {
    const auto* message = dynamic_cast<const HfpApplExtract*>(event.message.get());
    if (message == nullptr) {
      DebugTrace(L2, CAT, "%s Event queue entry is NULL!\n", kFn);
      return QEV_SDK_ERR_BAD_PARM;
    }
    if (message->Indicator() == HFP_ZELTA_NO_RESPONSE) indicator = HFP_ZELTA_NO_RESPONSE;
  } else {
    const auto* message = dynamic_cast<const MapApplExtract*>(event.message.get());
    if (message == nullptr) {
      DebugTrace(L2, CAT, "%s Event queue entry is NULL!\n", kFn);
      return QEV_SDK_ERR_BAD_PARM;
    }
    DebugTrace(L2, CAT, "%s Unsupported Map indicator type: 0x%x\n", kFn,
               static_cast<uint32_t>(message->Event()));
  }
  return SendToClient(event, indicator, kPrfEvtDataNone, nullptr, 0, kFn);
}

uint32_t QevProfileEventQueueManager::UnsolicitedEvent(const QueuedEvent& event) {
  static constexpr char kFn[] = "QevProfileEventQueueManager::UnsolicitedEvent";
  const uint32_t result =
      CheckReader(event, kFn, "%s Unsolicited event 0x%p on profile 0x%llx:0x%x\n");
  if (result != 0) return result;
  if (!HasActiveProfile(*service_, event.entry.Type())) {
    DebugTrace(L2, CAT, "%s Invalid profile object!", kFn);
    return QEV_SDK_ERR_BAD_PARM;
  }
  if (event.entry.Type() == kProfileTypeHandsFree) {
    const auto* message = dynamic_cast<const HfpApplExtract*>(event.message.get());
    DebugTrace(L2, CAT, "%s Unsupported unsolicited indicator type: 0x%x\n", kFn,
               message != nullptr ? static_cast<uint32_t>(message->Indicator()) : 0u);
  } else {
    const auto* message = dynamic_cast<const MapApplExtract*>(event.message.get());
    DebugTrace(L2, CAT, "%s Unsupported Map indicator type: 0x%x\n", kFn,
               message != nullptr ? static_cast<uint32_t>(message->Event()) : 0u);
  }
  return QEV_SDK_ERR_UNKNOWN_PARM;
}
