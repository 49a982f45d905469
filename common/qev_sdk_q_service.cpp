/*
 * Each get checks for a null frame before touching its bytes, so a null frame takes nothing, then
 * leaves locking, turns and the size check to the base class.
 */
#include "common/qev_sdk_q_service.h"

bool QevSdkQService::GetFromInputQ(proxyMessageType* frame, uint32_t* tag) {
  return frame != nullptr && TakeFromInputQ(frame->bytes, kSdkFrameSize, tag);
}

bool QevSdkQService::GetFromInputQIf(proxyMessageType* frame, uint32_t* tag,
                                     InputEntryFilter wanted) {
  return frame != nullptr && TakeFromInputQIf(frame->bytes, kSdkFrameSize, tag, wanted);
}

bool QevSdkQService::GetFromOutputQ(proxyMessageType* frame, uint32_t tag) {
  return frame != nullptr && TakeFromOutputQ(frame->bytes, kSdkFrameSize, tag);
}
