// Decodes arbitrary bytes as an SDK pipe frame, as the pipe read threads hand
// them over (the bytes read, behind them the zero-filled rest of the frame
// buffer). Every frame must decode or be refused with a codec result code;
// a decoded message must lie inside the frame's used length, and encoding
// it again must give back the same payload (pointer fields as 0).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/debug_trace.h"
#include "common/sdk_codec.h"
#include "fuzz/fuzz_replay.h"
#include "platform/os/bytes.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "sdk_frame_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  DebugLevel = 0;
  fuzz::PlayNamedInputs(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ForgetCheckedTypes();
  auto frame = std::make_unique<proxyMessageType>();
  const size_t used = size < kSdkFrameSize ? size : kSdkFrameSize;
  if (used != 0) std::memcpy(frame->bytes, data, used);
  const uint32_t length = frame->Length();

  auto message = std::make_unique<SdkMessage>();
  std::memset(message->bytes, 0xA5, sizeof(message->bytes));
  const uint32_t result = QevSdkProxyDecodeMessage(frame.get(), message.get());
  Check(result == QEV_SDK_ERR_NONE || result == QEV_SDK_INVALID_MSG ||
            result == QEV_SDK_ERR_UNKNOWN_MSG_ID || result == QEV_SDK_ERR_NOT_IMPLEMENTED,
        "decode result is not a codec result code");
  if (result != QEV_SDK_ERR_NONE) return 0;

  const SdkMessageHeader header = message->Header();
  Check(SdkMsgIdIsValid(header.Id), "decoded an invalid identifier");
  Check(header.BodySize == SdkMsgBodySize(header.Id), "decoded a wrong body size");
  Check(length >= kSdkMinFrameLength, "decoded a frame shorter than 36 bytes");

  const uint64_t head_and_body = kSdkMessageHeaderSize + header.BodySize;
  const uint64_t tail_size = message->TailSize();
  const uint64_t end = head_and_body + tail_size;
  Check(end <= kSdkFrameMaxPayload, "message past 2023 payload bytes");
  Check(end <= static_cast<uint64_t>(length) - kSdkFrameHeaderSize,
        "message past the frame's length");
  SdkTailLayout layout{};
  const bool has_tail = SdkMsgTailLayout(header.Id, &layout);
  if (has_tail) {
    const uint8_t* tail = message->TailData();
    Check(tail_size == 0 ? tail == nullptr : tail == message->bytes + head_and_body,
          "tail pointer not re-pointed");
  }
  for (uint64_t i = end; i < kSdkMessageSize; ++i) {
    Check(message->bytes[i] == 0, "stale bytes behind the decoded message");
  }

  auto again = std::make_unique<proxyMessageType>();
  Check(QevSdkProxyEncodeMessage(message.get(), again.get()) == QEV_SDK_ERR_NONE,
        "a decoded message does not encode");
  Check(again->Length() == end + kSdkFrameHeaderSize, "re-encoded length differs");
  for (uint64_t i = 0; i < end; ++i) {
    const bool pointer_byte = has_tail && i >= kSdkMessageHeaderSize + layout.pointer_offset &&
                              i < kSdkMessageHeaderSize + layout.pointer_offset + 8;
    const uint8_t expected = pointer_byte ? 0 : frame->Payload()[i];
    Check(again->Payload()[i] == expected, "re-encoded payload differs");
  }
  return 0;
}
