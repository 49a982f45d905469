// The message-access message objects: which indicator builds which object,
// and that every copy is deep (the stack's buffers are overwritten after
// encoding, as they are once its callback returns).
#include "win_audio/bin/qev_audio_srv/map/map_appl_extract.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/debug_trace.h"
#include "platform/os/debug_output.h"

namespace {

// A stack-side request record over buffers the test owns and overwrites.
struct StackRequest {
  // The headers, the record and the slot all point at members of this object, so it must stay
  // where it was built: a copy would still refer to the first one's buffers.
  explicit StackRequest(std::string name_text, std::string body_text)
      : name_bytes(std::move(name_text)), body_bytes(std::move(body_text)) {
    name = {reinterpret_cast<uint8_t*>(name_bytes.data()),
            static_cast<uint16_t>(name_bytes.size())};
    body = {reinterpret_cast<uint8_t*>(body_bytes.data()),
            static_cast<uint16_t>(body_bytes.size())};
    params = MAP_MCE_APPL_PARAMS{};
    // The last value is the mode byte, which the event-report test expects back as 2.
    record = {&name, &body, &params, 2};
    // Tests pass the address of slot, which gives the same double indirection as the stack's
    // callback data.
    slot = &record;
  }
  // Overwrites in place and leaves the sizes alone, so a shallow copy would still have a readable
  // text, but one made of x's. The listing size drops to 0 to expose shared parameters in the same
  // way.
  void Scribble() {
    std::memset(name_bytes.data(), 'x', name_bytes.size());
    std::memset(body_bytes.data(), 'x', body_bytes.size());
    std::memset(time_bytes, 'x', sizeof(time_bytes));
    params.MessagesListingSize = 0;
  }
  std::string name_bytes;
  std::string body_bytes;
  // Exactly 15 characters without a terminator, so sizeof is the length of the value.
  char time_bytes[15] = {'2', '0', '2', '6', '1', '2', '1', '4', 'T', '1', '0', '0', '0', '0', '0'};
  MAP_MCE_HEADER name{};
  MAP_MCE_HEADER body{};
  MAP_MCE_APPL_PARAMS params{};
  MAP_MCE_REQUEST record{};
  const MAP_MCE_REQUEST* slot = nullptr;
};

// Gives an empty string for a missing header and for a missing value alike; tests that must tell
// these apart look at the pointers.
std::string Text(const MAP_MCE_HEADER* header) {
  if (header == nullptr || header->value == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(header->value), header->length);
}

class MapEncode : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level lives outside the fixture, so it is saved here and put back in TearDown. It is
    // raised because some tests look for trace lines in capture_.
    saved_level_ = DebugLevel;
    DebugLevel = 5;
  }
  void TearDown() override { DebugLevel = saved_level_; }

  plat::debug_output::Capture capture_;
  std::unique_ptr<MapApplExtract> object_;
  uint32_t saved_level_ = 0;
};

TEST_F(MapEncode, EachIndicatorBuildsItsKindAndOthersAreRefused) {
  StackRequest request("inbox", "<listing/>");
  uint8_t address[6] = {1, 2, 3, 4, 5, 6};
  MAP_MCE_CONNECT_INFO connect{address, 1024, 0};
  const MAP_MCE_CONNECT_INFO* connect_slot = &connect;
  struct Case {
    uint16_t indicator;
    uint32_t result;
    uint32_t kind;
  };
  // Indicators are written as plain numbers, so a changed constant makes a case fail. Result 8
  // means refused, and the kind is then not looked at. The refused values include both ends of the
  // gaps, such as 21 and 63 or 65 and 241.
  const Case cases[] = {
      {1, 0, kMapExtractConnect},
      {2, 0, kMapExtractBare},
      {3, 0, kMapExtractBare},
      {4, 0, kMapExtractBare},
      {5, 0, kMapExtractBare},
      {6, 0, kMapExtractBare},
      {7, 0, kMapExtractResponse},
      {8, 0, kMapExtractResponse},
      {9, 0, kMapExtractResponse},
      {10, 0, kMapExtractBare},
      {11, 0, kMapExtractBare},
      {12, 0, kMapExtractBare},
      {16, 0, kMapExtractConnect},
      {17, 0, kMapExtractBare},
      {18, 0, kMapExtractBare},
      {20, 0, kMapExtractRequest},
      {64, 0, kMapExtractBare},
      {242, 0, kMapExtractBare},
      {0, 8, 0},
      {13, 8, 0},
      {15, 8, 0},
      {19, 8, 0},
      {21, 8, 0},
      {39, 8, 0},
      {63, 8, 0},
      {65, 8, 0},
      {241, 8, 0},
      {243, 8, 0},
      {0xFFFF, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.indicator);
    // A refused call leaves the caller's object alone, so the one from the previous case has to go
    // before the null check below can hold.
    object_.reset();
    const bool is_connect = c.kind == kMapExtractConnect;
    // The encoder casts data without a check, so connect indicators need a slot of their own type.
    const void* data = is_connect ? static_cast<const void*>(&connect_slot)
                                  : static_cast<const void*>(&request.slot);
    ASSERT_EQ(MapApplEncodeMessage(c.indicator, data, &object_, 0xA0), c.result);
    if (c.result != 0) {
      EXPECT_EQ(object_, nullptr);
      char trace[64];
      // The newline makes the whole number match: 0xf is not satisfied by a line that ends in
      // 0xf1.
      std::snprintf(trace, sizeof(trace), "MapApplEncodeMessage Unsupported major type: 0x%x\n",
                    static_cast<unsigned>(c.indicator));
      EXPECT_TRUE(capture_.Contains(trace));
      continue;
    }
    ASSERT_NE(object_, nullptr);
    EXPECT_EQ(object_->Event(), c.indicator);
    EXPECT_EQ(object_->Kind(), c.kind);
    // The bare object passes 0 for both, and the other classes repeat their kind as sub-kind.
    EXPECT_EQ(object_->SubKind(), c.kind);
  }
}

TEST_F(MapEncode, ResponseIsADeepCopyOfNameBodyAndParameterTexts) {
  StackRequest request("inbox", "<MAP-msg-listing/>");
  request.params.MessagesListingSize = 3;
  request.params.MSETime = {reinterpret_cast<uint8_t*>(request.time_bytes),
                            sizeof(request.time_bytes)};
  MAP_MCE_SET_APPL_PARAM(&request.params, MAP_MCE_TAG_MESSAGES_LISTING_SIZE);
  ASSERT_EQ(MapApplEncodeMessage(8, &request.slot, &object_, 0xA0), 0u);
  // Done before the first read, so each expectation below can only be met from the object's own
  // storage.
  request.Scribble();

  const auto* response = dynamic_cast<const MapApplExtractResponse*>(object_.get());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->CopyStatus(), 0u);
  EXPECT_EQ(Text(response->Data()->name), "inbox");
  EXPECT_EQ(Text(response->Data()->body), "<MAP-msg-listing/>");
  ASSERT_NE(response->Data()->appl_params, nullptr);
  EXPECT_EQ(response->Data()->appl_params->MessagesListingSize, 3);
  EXPECT_EQ(Text(&response->Data()->appl_params->MSETime), "20261214T100000");
  const MapBody body = MapResponseBody(*response);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.data), body.length),
            "<MAP-msg-listing/>");
}

TEST_F(MapEncode, BodyWithoutValueKeepsTheSourceLengthAndReadsAsEmpty) {
  StackRequest request("", "");
  // The record points at this member, so changing it after construction is enough. The name stays
  // a non-null pointer with length 0, which must copy without an error as well.
  request.body = {nullptr, 7};
  ASSERT_EQ(MapApplEncodeMessage(7, &request.slot, &object_, 0xA0), 0u);
  const auto* response = dynamic_cast<const MapApplExtractResponse*>(object_.get());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->CopyStatus(), 0u);
  ASSERT_NE(response->Data()->body, nullptr);
  EXPECT_EQ(response->Data()->body->value, nullptr);
  EXPECT_EQ(response->Data()->body->length, 7);
  EXPECT_EQ(MapResponseBody(*response).data, nullptr);
  EXPECT_EQ(MapResponseBody(*response).length, 0u);
}

TEST_F(MapEncode, MissingPartsGiveAnEmptyRecordWithStatus9) {
  StackRequest no_body("inbox", "x");
  no_body.record.body = nullptr;  // the name copies, then the body fails
  const MAP_MCE_REQUEST* null_record = nullptr;
  struct Case {
    uint16_t indicator;
    const void* data;
  };
  // Three ways to lack a part: no data pointer, a slot that holds null, and a record without a
  // body. In the last one the name, and for the response the parameters too, have been copied
  // already and must be dropped again.
  const Case cases[] = {
      {7, nullptr}, {9, &null_record}, {8, &no_body.slot}, {20, nullptr}, {20, &no_body.slot}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.indicator);
    // The encoding itself succeeds in every case; only the copy status tells of the missing part.
    ASSERT_EQ(MapApplEncodeMessage(c.indicator, c.data, &object_, 0xA0), 0u);
    if (const auto* response = dynamic_cast<const MapApplExtractResponse*>(object_.get())) {
      EXPECT_EQ(response->CopyStatus(), kMapCopyMissing);
      EXPECT_EQ(response->Data()->name, nullptr);
      EXPECT_EQ(response->Data()->body, nullptr);
      EXPECT_EQ(response->Data()->appl_params, nullptr);
    } else {
      const auto* request = dynamic_cast<const MapApplExtractRequest*>(object_.get());
      ASSERT_NE(request, nullptr);
      EXPECT_EQ(request->CopyStatus(), kMapCopyMissing);
      EXPECT_EQ(request->Data()->name, nullptr);
      EXPECT_EQ(request->Data()->body, nullptr);
      EXPECT_EQ(request->Data()->appl_params, nullptr);
      // The event result does not depend on the copy and survives its failure.
      EXPECT_EQ(request->EventResult(), 0xA0);
    }
  }
}

TEST_F(MapEncode, ConnectCopiesTheAddressOrReportsItsAbsence) {
  uint8_t address[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  MAP_MCE_CONNECT_INFO info{address, 0x0400, 0};
  const MAP_MCE_CONNECT_INFO* slot = &info;
  ASSERT_EQ(MapApplEncodeMessage(16, &slot, &object_, 0xA0), 0u);
  // An object that still pointed at the test's array would now give address 0.
  std::memset(address, 0, sizeof(address));
  const auto* connect = dynamic_cast<const MapApplExtractConnect*>(object_.get());
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(connect->CopyStatus(), 0u);
  EXPECT_EQ(connect->Data()->max_packet_length, 0x0400);
  // The last byte of the array, 0x66, ends up on top.
  EXPECT_EQ(MapConnectAddress(*connect), 0x665544332211ull);
  EXPECT_TRUE(capture_.Contains("MapApplEncodeMessage, [Connect] Event result is 0xa0"));

  // The slot still points at info, so the second call sees the same record, now without an
  // address.
  info.device_address = nullptr;
  ASSERT_EQ(MapApplEncodeMessage(1, &slot, &object_, 0xC3), 0u);
  // The second encoding replaced the first object and freed it, so the old pointer must not be
  // used any more.
  connect = dynamic_cast<const MapApplExtractConnect*>(object_.get());
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(connect->CopyStatus(), kMapCopyMissing);
  EXPECT_EQ(connect->Data()->device_address, nullptr);
  EXPECT_EQ(connect->EventResult(), 0xC3);
  EXPECT_FALSE(MapConnectAddress(*connect).has_value());
}

TEST_F(MapEncode, EventReportKeepsBodyModeAndNumericParametersButNoParameterTexts) {
  StackRequest report("", "<MAP-event-report/>");
  report.params.MASInstanceID = 4;
  // Given a real text on purpose, so that the null value expected below shows it was dropped and
  // not merely absent.
  report.params.MSETime = {reinterpret_cast<uint8_t*>(report.time_bytes),
                           sizeof(report.time_bytes)};
  MAP_MCE_SET_APPL_PARAM(&report.params, MAP_MCE_TAG_MAS_INSTANCE_ID);
  ASSERT_EQ(MapApplEncodeMessage(20, &report.slot, &object_, 0x90), 0u);
  report.Scribble();
  const auto* request = dynamic_cast<const MapApplExtractRequest*>(object_.get());
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->CopyStatus(), 0u);
  EXPECT_EQ(request->EventResult(), 0x90);
  EXPECT_EQ(request->Data()->setpath_mode, 2);
  ASSERT_NE(request->Data()->appl_params, nullptr);
  EXPECT_EQ(request->Data()->appl_params->MASInstanceID, 4);
  // The parameter's mark has to come over with the number, since the flat copy takes both from the
  // source.
  EXPECT_TRUE(MAP_MCE_HAS_APPL_PARAM(request->Data()->appl_params, MAP_MCE_TAG_MAS_INSTANCE_ID));
  EXPECT_EQ(request->Data()->appl_params->MSETime.value, nullptr);
  const MapBody body = MapRequestBody(*request);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.data), body.length),
            "<MAP-event-report/>");
}

}  // namespace
