// The SDK message codec: message to frame, frame to message, and filling a
// message header. Stateless; results are SDK result codes:
//   0 success, 6 QEV_SDK_INVALID_MSG (body size mismatch, message does not
//   fit the frame, or a frame whose length field is below 36 or shorter than
//   the message it carries), 7 QEV_SDK_ERR_UNKNOWN_MSG_ID, 9
//   QEV_SDK_ERR_BAD_PARM (null argument), 10 QEV_SDK_ERR_NOT_IMPLEMENTED
//   (valid identifier without a codec case).
//
// Typical use:
//   SdkMessage msg;
//   SdkRspGetDeviceBody body{QEV_SDK_ERR_NONE, 0, n, records};
//   QevSdkMsgEncodeBody(&msg, QEV_SDK_RSP_GET_DEVICE, body, context);
//   proxyMessageType frame;
//   if (QevSdkProxyEncodeMessage(&msg, &frame) == 0) send(frame.bytes, frame.Length());
// and on the other end:
//   SdkMessage in;
//   if (QevSdkProxyDecodeMessage(&frame, &in) == 0)
//     auto rsp = SdkRspGetDeviceBody::Load(in.Body());  // rsp.Dev points into `in`
#pragma once

#include <cstdint>

#include "common/sdk_frame.h"
#include "common/sdk_message.h"

// Reads a message (header, body, and the tail its pointer field designates,
// when both the pointer and the count are non-zero) and fills the frame:
// marker, cursor, payload zero-filled then written, length = cursor + 12.
// Pointer fields go on the pipe as 0.
uint32_t QevSdkProxyEncodeMessage(const SdkMessage* message, proxyMessageType* frame);

// Reads a frame into the message buffer (zero-filled first). The tail is
// copied right behind the body and the pointer field set to it (null when the
// tail is empty). Resets the frame's cursor and advances it while reading.
uint32_t QevSdkProxyDecodeMessage(proxyMessageType* frame, SdkMessage* message);

// For a frame QevSdkProxyDecodeMessage refuses because the tail its message
// counts does not fit (beyond the frame's bytes, or beyond what a frame's
// payload holds): reads the header and fixed body into the message buffer
// (zero-filled first), with the tail left out (its count and pointer 0), so
// that the message can still be answered. False for any other frame: one
// whose message decodes whole, has no tail, or whose header or fixed body is
// not whole and known.
bool QevSdkProxyDecodeWithoutTail(proxyMessageType* frame, SdkMessage* message);

// Sets Id, Flag, BodySize and Context and copies BodySize bytes of body
// behind the header. 7 (BodySize left 0) for an identifier without a body.
uint32_t QevSdkMsgEncodeWithHeader(SdkMessage* out, uint32_t id, const void* body,
                                   uint64_t context);

// Typed form: stores the body value and calls QevSdkMsgEncodeWithHeader.
// 6 when the body type's size is not the identifier's.
template <typename Body>
uint32_t QevSdkMsgEncodeBody(SdkMessage* out, uint32_t id, const Body& body, uint64_t context) {
  const uint32_t size = SdkMsgBodySize(id);
  if (size != 0 && size != Body::kSize) return QEV_SDK_INVALID_MSG;
  uint8_t bytes[Body::kSize];
  body.Store(bytes);
  return QevSdkMsgEncodeWithHeader(out, id, bytes, context);
}
