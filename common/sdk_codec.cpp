#include "common/sdk_codec.h"

#include <cstring>

#include "common/debug_trace.h"
#include "platform/os/bytes.h"

using namespace plat::bytes;

namespace {

// The exact identifiers the codec has a case for.
bool HasCodecCase(uint32_t id) {
  for (uint32_t known : kSdkMsgIds) {
    if (known == id) return true;
  }
  return false;
}

}  // namespace

uint32_t QevSdkProxyEncodeMessage(const SdkMessage* message, proxyMessageType* frame) {
  if (message == nullptr || frame == nullptr) return QEV_SDK_ERR_BAD_PARM;

  frame->SetMarker(kSdkFrameMarker);
  frame->SetCursor(0);
  std::memset(frame->Payload(), 0, kSdkFramePayloadSize);

  const uint8_t* msg = message->bytes;
  const uint32_t id = LoadLe32(msg + 0);
  if (!SdkMsgIdIsValid(id)) return QEV_SDK_ERR_UNKNOWN_MSG_ID;
  const uint32_t body_size = SdkMsgBodySize(id);
  if (body_size != LoadLe32(msg + 8)) return QEV_SDK_INVALID_MSG;

  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "QevSdkProxyEncodeMessage: %s\n", SdkMsgIdName(id));

  if (!HasCodecCase(id)) return QEV_SDK_ERR_NOT_IMPLEMENTED;

  const int32_t head_and_body = static_cast<int32_t>(kSdkMessageHeaderSize + body_size);
  bool ok = frame->PutBytes(msg, head_and_body);

  SdkTailLayout layout;
  if (ok && SdkMsgTailLayout(id, &layout)) {
    const uint8_t* body = msg + kSdkMessageHeaderSize;
    // Pointer fields never travel: the receiver replaces them anyway.
    std::memset(frame->Payload() + kSdkMessageHeaderSize + layout.pointer_offset, 0, 8);
    const uint8_t* tail = SdkLoadPointer(body + layout.pointer_offset);
    const uint64_t tail_size =
        static_cast<uint64_t>(LoadLe32(body + layout.count_offset)) * layout.element_size;
    if (tail != nullptr && tail_size != 0) {
      ok = tail_size < kSdkFramePayloadLimit &&
           frame->PutBytes(tail, static_cast<int32_t>(tail_size));
    }
  }

  frame->SetLength(frame->Cursor() + kSdkFrameHeaderSize);
  return ok ? QEV_SDK_ERR_NONE : QEV_SDK_INVALID_MSG;
}

uint32_t QevSdkProxyDecodeMessage(proxyMessageType* frame, SdkMessage* message) {
  if (frame == nullptr || message == nullptr) return QEV_SDK_ERR_BAD_PARM;

  frame->SetCursor(0);
  std::memset(message->bytes, 0, kSdkMessageSize);

  // The payload bytes the sender says it used; a message may not end past
  // them, so nothing stale behind a short frame is ever read.
  const uint32_t length = frame->Length();
  if (length < kSdkMinFrameLength) return QEV_SDK_INVALID_MSG;
  const uint64_t used = static_cast<uint64_t>(length) - kSdkFrameHeaderSize;

  const uint8_t* payload = frame->Payload();
  const uint32_t id = LoadLe32(payload + 0);
  if (!SdkMsgIdIsValid(id)) return QEV_SDK_ERR_UNKNOWN_MSG_ID;
  const uint32_t body_size = SdkMsgBodySize(id);
  if (body_size != LoadLe32(payload + 8)) return QEV_SDK_INVALID_MSG;

  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "QevSdkProxyDecodeMessage: %s\n", SdkMsgIdName(id));

  if (!HasCodecCase(id)) return QEV_SDK_ERR_NOT_IMPLEMENTED;

  const uint64_t head_and_body = kSdkMessageHeaderSize + body_size;
  SdkTailLayout layout{};
  const bool has_tail = SdkMsgTailLayout(id, &layout);
  uint64_t tail_size = 0;
  if (has_tail) {
    const uint8_t* count_at = payload + kSdkMessageHeaderSize + layout.count_offset;
    tail_size = static_cast<uint64_t>(LoadLe32(count_at)) * layout.element_size;
  }
  const uint64_t end = head_and_body + tail_size;
  if (end > kSdkFrameMaxPayload || end > used) return QEV_SDK_INVALID_MSG;

  uint8_t* out = message->bytes;
  if (!frame->GetBytes(out, static_cast<int32_t>(head_and_body))) return QEV_SDK_INVALID_MSG;
  if (has_tail) {
    uint8_t* pointer_at = out + kSdkMessageHeaderSize + layout.pointer_offset;
    if (tail_size != 0) {
      uint8_t* tail = out + head_and_body;
      if (!frame->GetBytes(tail, static_cast<int32_t>(tail_size))) return QEV_SDK_INVALID_MSG;
      SdkStorePointer(pointer_at, tail);
    } else {
      SdkStorePointer(pointer_at, nullptr);
    }
  }
  return QEV_SDK_ERR_NONE;
}

bool QevSdkProxyDecodeWithoutTail(proxyMessageType* frame, SdkMessage* message) {
  if (frame == nullptr || message == nullptr) return false;
  frame->SetCursor(0);
  std::memset(message->bytes, 0, kSdkMessageSize);
  const uint32_t length = frame->Length();
  if (length < kSdkMinFrameLength) return false;
  const uint64_t used = static_cast<uint64_t>(length) - kSdkFrameHeaderSize;
  const uint8_t* payload = frame->Payload();
  const uint32_t id = LoadLe32(payload + 0);
  SdkTailLayout layout{};
  if (!HasCodecCase(id) || !SdkMsgTailLayout(id, &layout)) return false;
  const uint32_t body_size = SdkMsgBodySize(id);
  if (body_size != LoadLe32(payload + 8)) return false;
  const uint64_t head_and_body = kSdkMessageHeaderSize + body_size;
  const uint64_t tail_size =
      static_cast<uint64_t>(LoadLe32(payload + kSdkMessageHeaderSize + layout.count_offset)) *
      layout.element_size;
  const uint64_t end = head_and_body + tail_size;
  // Only a whole header and body whose tail alone does not fit.
  if (head_and_body > used || (end <= kSdkFrameMaxPayload && end <= used)) return false;
  if (!frame->GetBytes(message->bytes, static_cast<int32_t>(head_and_body))) return false;
  uint8_t* body = message->bytes + kSdkMessageHeaderSize;
  StoreLe32(body + layout.count_offset, 0);
  SdkStorePointer(body + layout.pointer_offset, nullptr);
  return true;
}

uint32_t QevSdkMsgEncodeWithHeader(SdkMessage* out, uint32_t id, const void* body,
                                   uint64_t context) {
  if (out == nullptr || body == nullptr) return QEV_SDK_ERR_BAD_PARM;

  DebugTrace(TRACE_LEVEL_INFO, 0, "QevSdkMsgEncodeWithHeader: %s\n", SdkMsgIdName(id));

  uint8_t* msg = out->bytes;
  StoreLe32(msg + 0, id);
  const uint32_t body_size = SdkMsgBodySize(id);
  StoreLe32(msg + 8, body_size);
  if (body_size == 0) return QEV_SDK_ERR_UNKNOWN_MSG_ID;

  uint32_t flag = 0;
  const uint32_t flag_result = SdkMsgHeaderFlag(id, &flag);
  StoreLe32(msg + 4, flag);
  if (flag_result != QEV_SDK_ERR_NONE) return QEV_SDK_ERR_UNKNOWN_MSG_ID;

  StoreLe32(msg + 12, 0);
  StoreLe64(msg + 16, context);
  std::memcpy(msg + kSdkMessageHeaderSize, body, body_size);
  return QEV_SDK_ERR_NONE;
}
