#include "common/sdk_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/debug_trace.h"
#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"

namespace {

using namespace plat::bytes;

constexpr uint64_t kContext = 0x1122334455667788ull;

// Encodes a message and decodes the frame again.
struct RoundTrip {
  SdkMessage sent;
  proxyMessageType frame;
  SdkMessage received;
};

// Fills a body of `id` with a pattern; a tail-carrying body gets `count`
// elements at `tail`.
std::vector<uint8_t> PatternBody(uint32_t id, uint32_t count, const void* tail) {
  std::vector<uint8_t> body(SdkMsgBodySize(id));
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(0x40 + i);
  SdkTailLayout layout;
  if (SdkMsgTailLayout(id, &layout)) {
    StoreLe32(body.data() + layout.count_offset, count);
    SdkStorePointer(body.data() + layout.pointer_offset, tail);
  }
  return body;
}

TEST(SdkCodec, RoundTripOfEveryIdentifier) {
  for (uint32_t id : kSdkMsgIds) {
    SCOPED_TRACE(SdkMsgIdName(id));
    SdkTailLayout layout{};
    const bool has_tail = SdkMsgTailLayout(id, &layout);
    const uint32_t count = has_tail ? 3 : 0;
    const uint32_t tail_size = has_tail ? count * layout.element_size : 0;
    std::vector<uint8_t> tail(tail_size);
    for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::vector<uint8_t> body = PatternBody(id, count, tail.data());
    const uint32_t body_size = static_cast<uint32_t>(body.size());

    auto rt = std::make_unique<RoundTrip>();
    ASSERT_EQ(QevSdkMsgEncodeWithHeader(&rt->sent, id, body.data(), kContext), 0u);
    ASSERT_EQ(QevSdkProxyEncodeMessage(&rt->sent, &rt->frame), 0u);

    // The frame: marker, length, header, body; pointer fields as 0.
    EXPECT_EQ(rt->frame.Marker(), kSdkFrameMarker);
    EXPECT_EQ(rt->frame.Length(), 12 + 24 + body_size + tail_size);
    EXPECT_EQ(rt->frame.Cursor(), 24 + body_size + tail_size);
    const uint8_t* payload = rt->frame.Payload();
    EXPECT_EQ(LoadLe32(payload + 0), id);
    EXPECT_EQ(LoadLe32(payload + 4), 1u);
    EXPECT_EQ(LoadLe32(payload + 8), body_size);
    EXPECT_EQ(LoadLe32(payload + 12), 0u);
    EXPECT_EQ(LoadLe64(payload + 16), kContext);
    if (has_tail) {
      EXPECT_EQ(LoadLe64(payload + 24 + layout.pointer_offset), 0u);
    }

    ASSERT_EQ(QevSdkProxyDecodeMessage(&rt->frame, &rt->received), 0u);
    const SdkMessageHeader header = rt->received.Header();
    EXPECT_EQ(header.Id, id);
    EXPECT_EQ(header.Flag, 1u);
    EXPECT_EQ(header.BodySize, body_size);
    EXPECT_EQ(header.Context, kContext);
    const uint8_t* got = rt->received.Body();
    for (uint32_t i = 0; i < body_size; ++i) {
      if (has_tail && i >= layout.pointer_offset && i < layout.pointer_offset + 8) continue;
      ASSERT_EQ(got[i], body[i]) << "body byte " << i;
    }
    if (has_tail) {
      // The pointer now names the copy right behind the body.
      const uint8_t* copy = SdkLoadPointer(got + layout.pointer_offset);
      EXPECT_EQ(copy, rt->received.bytes + 24 + body_size);
      EXPECT_EQ(rt->received.TailData(), copy);
      EXPECT_EQ(rt->received.TailSize(), tail_size);
      EXPECT_EQ(std::memcmp(copy, tail.data(), tail_size), 0);
    } else {
      EXPECT_EQ(rt->received.TailData(), nullptr);
      EXPECT_EQ(rt->received.TailSize(), 0u);
    }
    // Nothing behind the message.
    for (uint32_t i = 24 + body_size + tail_size; i < kSdkMessageSize; ++i) {
      ASSERT_EQ(rt->received.bytes[i], 0) << "byte " << i;
    }

    if (has_tail) {
      // An empty tail decodes with a null pointer, whatever the sender had.
      const std::vector<uint8_t> empty = PatternBody(id, 0, tail.data());
      ASSERT_EQ(QevSdkMsgEncodeWithHeader(&rt->sent, id, empty.data(), 5), 0u);
      ASSERT_EQ(QevSdkProxyEncodeMessage(&rt->sent, &rt->frame), 0u);
      EXPECT_EQ(rt->frame.Length(), 12 + 24 + body_size);
      ASSERT_EQ(QevSdkProxyDecodeMessage(&rt->frame, &rt->received), 0u);
      EXPECT_EQ(SdkLoadPointer(rt->received.Body() + layout.pointer_offset), nullptr);
      EXPECT_EQ(rt->received.Context(), 5u);
    }
  }
}

// Checks a little-endian field of `size` bytes at `offset`.
void ExpectField(const uint8_t* body, uint32_t offset, uint32_t size, uint64_t value) {
  uint64_t got = 0;
  for (uint32_t i = 0; i < size; ++i) got |= static_cast<uint64_t>(body[offset + i]) << (8 * i);
  EXPECT_EQ(got, value) << "field at " << offset;
}

TEST(SdkCodec, BodyLayoutsFieldByField) {
  const uint8_t* tail = reinterpret_cast<const uint8_t*>(uintptr_t{0x0102030405060708});
  const uint64_t addr = 0x0102030405060708ull;
  uint8_t b[40];

  SdkCmdPrfInstCmdBody cmd{0xA1A2A3A4A5A6A7A8ull, 0x111E, 6, 2, 9, tail};
  std::memset(b, 0xEE, sizeof(b));
  cmd.Store(b);
  ExpectField(b, 0, 8, 0xA1A2A3A4A5A6A7A8ull);
  ExpectField(b, 8, 4, 0x111E);
  ExpectField(b, 12, 4, 6);
  ExpectField(b, 16, 4, 2);
  ExpectField(b, 20, 4, 0);  // pad
  ExpectField(b, 24, 4, 9);
  ExpectField(b, 28, 4, 0);  // pad
  ExpectField(b, 32, 8, addr);
  const auto cmd_back = SdkCmdPrfInstCmdBody::Load(b);
  EXPECT_EQ(cmd_back.DataSize, 9u);
  EXPECT_EQ(cmd_back.Data, tail);

  SdkRspPrfInstCmdBody rsp{0, 0, 0x111E, 6, 1, 3, 12, tail};
  rsp.Store(b);
  ExpectField(b, 8, 4, 0x111E);
  ExpectField(b, 16, 4, 1);
  ExpectField(b, 20, 4, 3);
  ExpectField(b, 24, 4, 12);
  ExpectField(b, 32, 8, addr);

  SdkRspDebugBody dbg{9, 0, 4, 5, 6, tail};
  dbg.Store(b);
  ExpectField(b, 0, 4, 9);
  ExpectField(b, 8, 4, 4);
  ExpectField(b, 12, 4, 5);
  ExpectField(b, 16, 4, 6);
  ExpectField(b, 24, 8, addr);

  SdkRspQevControlBody ctl{0, 0, 7, 8, tail};
  ctl.Store(b);
  ExpectField(b, 8, 4, 7);
  ExpectField(b, 12, 4, 0);
  ExpectField(b, 16, 4, 8);
  ExpectField(b, 24, 8, addr);

  SdkCmdQevControlBody cctl{7, 8, tail};
  cctl.Store(b);
  ExpectField(b, 0, 4, 7);
  ExpectField(b, 4, 4, 0);
  ExpectField(b, 8, 4, 8);
  ExpectField(b, 16, 8, addr);

  SdkCmdGetDeviceBody gd{0xC0FFEEull, 2, tail};
  gd.Store(b);
  ExpectField(b, 0, 8, 0xC0FFEE);
  ExpectField(b, 8, 4, 2);
  ExpectField(b, 16, 8, addr);

  SdkRspGetDeviceBody rgd{0, 0, 20, tail};
  rgd.Store(b);
  ExpectField(b, 8, 4, 20);
  ExpectField(b, 16, 8, addr);

  SdkCmdAddSdpSvcRecordBody sdp{1, 3, 0x0BEF, 0x7F};
  sdp.Store(b);
  ExpectField(b, 0, 4, 1);
  ExpectField(b, 4, 1, 3);
  ExpectField(b, 5, 1, 0);
  ExpectField(b, 6, 2, 0x0BEF);
  ExpectField(b, 8, 4, 0x7F);

  SdkEvtDevEvtBody dev{2, 0x0000AABBCCDDEEFFull};
  dev.Store(b);
  ExpectField(b, 0, 4, 2);
  ExpectField(b, 4, 4, 0);
  ExpectField(b, 8, 8, 0x0000AABBCCDDEEFFull);

  SdkEvtPrfInstEvtBody pe{0x42, 0x111E, 243, 1, 4, tail};
  pe.Store(b);
  ExpectField(b, 0, 8, 0x42);
  ExpectField(b, 8, 4, 0x111E);
  ExpectField(b, 12, 4, 243);
  ExpectField(b, 16, 4, 1);
  ExpectField(b, 24, 4, 4);
  ExpectField(b, 32, 8, addr);

  SdkEvtPrfInstRelBody rel{0x42, 0x1134, 4};
  rel.Store(b);
  ExpectField(b, 0, 8, 0x42);
  ExpectField(b, 8, 4, 0x1134);
  ExpectField(b, 12, 4, 4);

  SdkRspGetVersionBody ver{0, 0, 1, 1};
  ver.Store(b);
  ExpectField(b, 8, 4, 1);
  ExpectField(b, 12, 4, 1);

  SdkDeviceRecord record;
  record.DevUid = 0x001122334455ull;
  record.SetName(std::string(100, 'n'));
  uint8_t rec[SdkDeviceRecord::kSize];
  std::memset(rec, 0xEE, sizeof(rec));
  record.Store(rec);
  ExpectField(rec, 0, 8, 0x001122334455ull);
  ExpectField(rec, 8, 4, 0x1234);
  EXPECT_EQ(rec[12 + 79], 'n');
  EXPECT_EQ(rec[12 + 80], 0);
  ExpectField(rec, 93, 3, 0);
  EXPECT_EQ(std::string(SdkDeviceRecord::Load(rec).Name), std::string(80, 'n'));

  SdkPrfInstRecord prf{0x42, 0x110B, 1};
  prf.Store(rec);
  ExpectField(rec, 0, 8, 0x42);
  ExpectField(rec, 8, 4, 0x110B);
  ExpectField(rec, 12, 4, 1);
}

TEST(SdkCodec, PayloadBoundIs2023Bytes) {
  auto rt = std::make_unique<RoundTrip>();
  std::vector<uint8_t> tail(2000, 0x5A);
  // 24 header + 24 body + 1975 tail = 2023 payload bytes.
  SdkCmdDebugBody fits{1, 3, 1975, tail.data()};
  ASSERT_EQ(QevSdkMsgEncodeBody(&rt->sent, QEV_SDK_CMD_DEBUG, fits, 0), 0u);
  ASSERT_EQ(QevSdkProxyEncodeMessage(&rt->sent, &rt->frame), 0u);
  EXPECT_EQ(rt->frame.Length(), 2035u);
  ASSERT_EQ(QevSdkProxyDecodeMessage(&rt->frame, &rt->received), 0u);
  EXPECT_EQ(rt->received.TailSize(), 1975u);
  EXPECT_EQ(rt->received.TailData()[1974], 0x5A);

  SdkCmdDebugBody over{1, 3, 1976, tail.data()};
  ASSERT_EQ(QevSdkMsgEncodeBody(&rt->sent, QEV_SDK_CMD_DEBUG, over, 0), 0u);
  EXPECT_EQ(QevSdkProxyEncodeMessage(&rt->sent, &rt->frame), QEV_SDK_INVALID_MSG);
  // The length field still follows the cursor (header and body were put).
  EXPECT_EQ(rt->frame.Length(), 12u + 48u);
}

TEST(SdkCodec, TwentyDeviceRecordsFitTwentyOneDoNot) {
  std::vector<uint8_t> records(21 * SdkDeviceRecord::kSize);
  for (uint32_t i = 0; i < 21; ++i) {
    SdkDeviceRecord r;
    r.DevUid = 0xA0000000ull + i;
    r.SetName(i == 0 ? "Unknown Device" : "Phone " + std::to_string(i));
    r.Store(records.data() + i * SdkDeviceRecord::kSize);
  }
  auto rt = std::make_unique<RoundTrip>();
  SdkRspGetDeviceBody twenty{QEV_SDK_ERR_NONE, 0, 20, records.data()};
  ASSERT_EQ(QevSdkMsgEncodeBody(&rt->sent, QEV_SDK_RSP_GET_DEVICE, twenty, 77), 0u);
  ASSERT_EQ(QevSdkProxyEncodeMessage(&rt->sent, &rt->frame), 0u);
  EXPECT_EQ(rt->frame.Length(), 12u + 1968u);
  ASSERT_EQ(QevSdkProxyDecodeMessage(&rt->frame, &rt->received), 0u);
  const auto rsp = SdkRspGetDeviceBody::Load(rt->received.Body());
  ASSERT_EQ(rsp.Total, 20u);
  for (uint32_t i = 0; i < 20; ++i) {
    const auto r = SdkDeviceRecord::Load(rsp.Dev + i * SdkDeviceRecord::kSize);
    EXPECT_EQ(r.DevUid, 0xA0000000ull + i);
    EXPECT_EQ(r.Tag, kSdkDeviceRecordTag);
    EXPECT_EQ(std::string(r.Name), i == 0 ? "Unknown Device" : "Phone " + std::to_string(i));
  }

  SdkRspGetDeviceBody twenty_one{QEV_SDK_ERR_NONE, 0, 21, records.data()};
  ASSERT_EQ(QevSdkMsgEncodeBody(&rt->sent, QEV_SDK_RSP_GET_DEVICE, twenty_one, 77), 0u);
  EXPECT_EQ(QevSdkProxyEncodeMessage(&rt->sent, &rt->frame), QEV_SDK_INVALID_MSG);
}

// Builds a frame by hand: header fields, body bytes, length field.
struct HostileFrame {
  const char* what;
  uint32_t id;
  uint32_t body_size;
  uint32_t count_offset;  // ~0u: no count written
  uint32_t count;
  int32_t length_delta;      // added to 12 + 24 + body_size
  uint32_t length_override;  // non-zero: the length field as is
  uint32_t expected;
  // Whether its header and body are whole and only its tail does not fit
  // (QevSdkProxyDecodeWithoutTail reads them).
  bool tail_alone_unfit = false;
};

TEST(SdkCodec, HostileFramesAreRefused) {
  const HostileFrame cases[] = {
      {"length field 0", QEV_SDK_CMD_PRF_INST_LST, 8, ~0u, 0, 0, 0xFFFFFFFFu, 6},
      {"length field 35", QEV_SDK_CMD_PRF_INST_LST, 8, ~0u, 0, 0, 35, 6},
      {"short frame: body past the length", QEV_SDK_CMD_PRF_INST_LST, 8, ~0u, 0, -1, 0, 6},
      {"tail past the length", QEV_SDK_CMD_DEBUG, 24, 8, 10, 9, 0, 6, true},
      {"count times 96 overflows 32 bits", QEV_SDK_RSP_GET_DEVICE, 24, 8, 0x02AAAAABu, 32, 0, 6,
       true},
      {"count 0xFFFFFFFF", QEV_SDK_RSP_PRF_INST_LST, 24, 8, 0xFFFFFFFFu, 0, 0, 6, true},
      {"negative tail length", QEV_SDK_CMD_PRF_INST_CMD, 40, 24, 0x80000000u, 0, 0, 6, true},
      {"tail past 2023 bytes", QEV_SDK_EVT_DEBUG, 24, 8, 1976, 1976, 0, 6, true},
      {"tail past 2023 bytes within the frame", QEV_SDK_CMD_DEBUG, 24, 8, 1976, 1976, 0, 6, true},
      {"body past the length with a tail", QEV_SDK_CMD_DEBUG, 24, 8, 0, -1, 0, 6},
      {"BodySize mismatch", QEV_SDK_CMD_PRF_INST_LST, 9, ~0u, 0, 0, 0, 6},
      {"BodySize of another identifier", QEV_SDK_RSP_GET_VERSION, 4, ~0u, 0, 0, 0, 6},
      {"invalid command", QEV_SDK_CMD_INVALID, 0, ~0u, 0, 0, 0, 7},
      {"response 12", 0x2000000Cu, 4, ~0u, 0, 0, 0, 7},
      {"event 5", 0x40000005u, 16, ~0u, 0, 0, 0, 7},
      {"no class bits", 0x00000003u, 24, ~0u, 0, 0, 0, 7},
      {"ignored bits set", QEV_SDK_EVT_DEV_EVT | 0x00010000u, 16, ~0u, 0, 0, 0, 10},
      {"bit 31 set", QEV_SDK_CMD_PRF_INST_LST | 0x80000000u, 8, ~0u, 0, 0, 0, 10},
  };
  for (const HostileFrame& c : cases) {
    SCOPED_TRACE(c.what);
    auto frame = std::make_unique<proxyMessageType>();
    uint8_t* p = frame->Payload();
    StoreLe32(p + 0, c.id);
    StoreLe32(p + 8, c.body_size);
    if (c.count_offset != ~0u) StoreLe32(p + 24 + c.count_offset, c.count);
    uint32_t length = c.length_override;
    if (length == 0xFFFFFFFFu)
      length = 0;
    else if (length == 0)
      length = static_cast<uint32_t>(12 + 24 + c.body_size + c.length_delta);
    frame->SetLength(length);
    auto message = std::make_unique<SdkMessage>();
    std::memset(message->bytes, 0xAA, sizeof(message->bytes));
    EXPECT_EQ(QevSdkProxyDecodeMessage(frame.get(), message.get()), c.expected);
    // A refused decode never shows stale data.
    for (uint32_t i = 24 + 40; i < kSdkMessageSize; ++i) {
      ASSERT_EQ(message->bytes[i], 0) << "byte " << i;
    }
    // Without its tail: the header and body as sent, the tail's count and
    // pointer cleared, nothing behind the body.
    std::memset(message->bytes, 0xAA, sizeof(message->bytes));
    ASSERT_EQ(QevSdkProxyDecodeWithoutTail(frame.get(), message.get()), c.tail_alone_unfit);
    if (!c.tail_alone_unfit) continue;
    EXPECT_EQ(message->Id(), c.id);
    SdkTailLayout layout{};
    ASSERT_TRUE(SdkMsgTailLayout(c.id, &layout));
    EXPECT_EQ(LoadLe32(message->Body() + layout.count_offset), 0u);
    EXPECT_EQ(SdkLoadPointer(message->Body() + layout.pointer_offset), nullptr);
    EXPECT_EQ(message->TailSize(), 0u);
    for (uint32_t i = 24 + c.body_size; i < kSdkMessageSize; ++i) {
      ASSERT_EQ(message->bytes[i], 0) << "byte " << i;
    }
  }
}

TEST(SdkCodec, AMessageThatDecodesWholeIsNotReadWithoutItsTail) {
  auto rt = std::make_unique<RoundTrip>();
  const std::vector<uint8_t> tail(1975, 0x5C);  // the most a command's frame holds
  SdkCmdDebugBody body{1, 1, static_cast<uint32_t>(tail.size()), tail.data()};
  ASSERT_EQ(QevSdkMsgEncodeBody(&rt->sent, QEV_SDK_CMD_DEBUG, body, kContext), 0u);
  ASSERT_EQ(QevSdkProxyEncodeMessage(&rt->sent, &rt->frame), 0u);
  EXPECT_FALSE(QevSdkProxyDecodeWithoutTail(&rt->frame, &rt->received));
  EXPECT_FALSE(QevSdkProxyDecodeWithoutTail(nullptr, &rt->received));
  EXPECT_FALSE(QevSdkProxyDecodeWithoutTail(&rt->frame, nullptr));
  EXPECT_EQ(QevSdkProxyDecodeMessage(&rt->frame, &rt->received), 0u);
}

TEST(SdkCodec, DecoderIgnoresMarkerAndAcceptsALongLengthField) {
  auto rt = std::make_unique<RoundTrip>();
  SdkEvtDevEvtBody body{1, 0x00AABBCCDDEEull};
  ASSERT_EQ(QevSdkMsgEncodeBody(&rt->sent, QEV_SDK_EVT_DEV_EVT, body, 0), 0u);
  ASSERT_EQ(QevSdkProxyEncodeMessage(&rt->sent, &rt->frame), 0u);
  rt->frame.SetMarker(0xDEADBEEF);
  rt->frame.SetCursor(999);
  rt->frame.SetLength(kSdkFrameSize);
  ASSERT_EQ(QevSdkProxyDecodeMessage(&rt->frame, &rt->received), 0u);
  EXPECT_EQ(rt->frame.Cursor(), 40u);
  EXPECT_EQ(SdkEvtDevEvtBody::Load(rt->received.Body()).DevUid, 0x00AABBCCDDEEull);
}

TEST(SdkCodec, CountWithoutPointerPutsNoTailAndTheFrameIsRefused) {
  auto rt = std::make_unique<RoundTrip>();
  SdkEvtPrfInstEvtBody body{1, 0x111E, 5, 3, 16, nullptr};
  ASSERT_EQ(QevSdkMsgEncodeBody(&rt->sent, QEV_SDK_EVT_PRF_INST_EVT, body, 0), 0u);
  ASSERT_EQ(QevSdkProxyEncodeMessage(&rt->sent, &rt->frame), 0u);
  EXPECT_EQ(rt->frame.Length(), 12u + 24u + 40u);
  // The count claims 16 bytes the frame does not carry.
  EXPECT_EQ(QevSdkProxyDecodeMessage(&rt->frame, &rt->received), QEV_SDK_INVALID_MSG);
}

TEST(SdkCodec, EncoderRefusals) {
  auto rt = std::make_unique<RoundTrip>();
  EXPECT_EQ(QevSdkProxyEncodeMessage(nullptr, &rt->frame), QEV_SDK_ERR_BAD_PARM);
  EXPECT_EQ(QevSdkProxyEncodeMessage(&rt->sent, nullptr), QEV_SDK_ERR_BAD_PARM);
  EXPECT_EQ(QevSdkProxyDecodeMessage(nullptr, &rt->received), QEV_SDK_ERR_BAD_PARM);
  EXPECT_EQ(QevSdkProxyDecodeMessage(&rt->frame, nullptr), QEV_SDK_ERR_BAD_PARM);

  // Invalid identifier.
  SdkMessageHeader header;
  header.Id = QEV_SDK_RSP_INVALID;
  rt->sent.SetHeader(header);
  EXPECT_EQ(QevSdkProxyEncodeMessage(&rt->sent, &rt->frame), QEV_SDK_ERR_UNKNOWN_MSG_ID);
  EXPECT_EQ(rt->frame.Marker(), kSdkFrameMarker);

  // BodySize that differs from the identifier's.
  header.Id = QEV_SDK_CMD_PRF_INST_GET;
  header.BodySize = 12;
  rt->sent.SetHeader(header);
  EXPECT_EQ(QevSdkProxyEncodeMessage(&rt->sent, &rt->frame), QEV_SDK_INVALID_MSG);

  // A count whose byte length overflows 32 bits is refused, not wrapped to
  // a short run over the sender's buffer.
  uint8_t records[32] = {};
  SdkRspGetDeviceBody huge{0, 0, 0x02AAAAABu, records};  // 0x02AAAAAB * 96 = 2^32 + 32
  ASSERT_EQ(QevSdkMsgEncodeBody(&rt->sent, QEV_SDK_RSP_GET_DEVICE, huge, 0), 0u);
  EXPECT_EQ(QevSdkProxyEncodeMessage(&rt->sent, &rt->frame), QEV_SDK_INVALID_MSG);

  // Valid by the test but not one of the exact identifiers: 10, length kept.
  header.Id = QEV_SDK_CMD_PRF_INST_GET | 0x00100000u;
  header.BodySize = 16;
  rt->sent.SetHeader(header);
  rt->frame.SetLength(1234);
  EXPECT_EQ(QevSdkProxyEncodeMessage(&rt->sent, &rt->frame), QEV_SDK_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(rt->frame.Length(), 1234u);
}

TEST(SdkCodec, EncodeWithHeader) {
  auto msg = std::make_unique<SdkMessage>();
  const uint8_t body[40] = {1, 2, 3};
  EXPECT_EQ(QevSdkMsgEncodeWithHeader(nullptr, QEV_SDK_CMD_DEBUG, body, 0), QEV_SDK_ERR_BAD_PARM);
  EXPECT_EQ(QevSdkMsgEncodeWithHeader(msg.get(), QEV_SDK_CMD_DEBUG, nullptr, 0),
            QEV_SDK_ERR_BAD_PARM);

  EXPECT_EQ(QevSdkMsgEncodeWithHeader(msg.get(), 0x40000009u, body, 0), QEV_SDK_ERR_UNKNOWN_MSG_ID);
  EXPECT_EQ(msg->Header().Id, 0x40000009u);
  EXPECT_EQ(msg->Header().BodySize, 0u);

  ASSERT_EQ(QevSdkMsgEncodeWithHeader(msg.get(), QEV_SDK_RSP_PRF_INST_GET, body, 9), 0u);
  const SdkMessageHeader h = msg->Header();
  EXPECT_EQ(h.Id, QEV_SDK_RSP_PRF_INST_GET);
  EXPECT_EQ(h.Flag, 1u);
  EXPECT_EQ(h.BodySize, 12u);
  EXPECT_EQ(h.Spare, 0u);
  EXPECT_EQ(h.Context, 9u);
  EXPECT_EQ(msg->Body()[2], 3);

  // Typed form refuses a body of the wrong size.
  SdkRspResultBody result{0};
  EXPECT_EQ(QevSdkMsgEncodeBody(msg.get(), QEV_SDK_RSP_DEBUG, result, 0), QEV_SDK_INVALID_MSG);
}

TEST(SdkCodec, Traces) {
  const uint32_t saved = DebugLevel;
  DebugLevel = 4;
  plat::debug_output::Capture capture;
  auto rt = std::make_unique<RoundTrip>();
  SdkCmdGetVersionBody body{1};
  ASSERT_EQ(QevSdkMsgEncodeBody(&rt->sent, QEV_SDK_CMD_GET_VERSION_MSGVER, body, 0), 0u);
  ASSERT_EQ(QevSdkProxyEncodeMessage(&rt->sent, &rt->frame), 0u);
  ASSERT_EQ(QevSdkProxyDecodeMessage(&rt->frame, &rt->received), 0u);
  DebugLevel = saved;
  EXPECT_TRUE(capture.Contains("QevSdkMsgEncodeWithHeader: QEV_SDK_CMD_GET_VERSION_MSGVER\n"));
  EXPECT_TRUE(capture.Contains("QevSdkProxyEncodeMessage: QEV_SDK_CMD_GET_VERSION_MSGVER\n"));
  EXPECT_TRUE(capture.Contains("QevSdkProxyDecodeMessage: QEV_SDK_CMD_GET_VERSION_MSGVER\n"));
}

}  // namespace
