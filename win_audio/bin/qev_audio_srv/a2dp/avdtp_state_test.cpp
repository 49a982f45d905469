// The stream state machine as data, and the remote end point record.
#include <gtest/gtest.h>

#include "platform/os/debug_output.h"
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_test_fixture.h"

namespace avdtp_test {
namespace {

using plat::E_FAIL;
using plat::E_INVALIDARG;
using plat::S_OK;

// One-letter names keep the transition table below readable as a grid; X stands for CLOSED and A
// for ABORTING.
constexpr AvdtpState I = AVDTP_STATE_IDLE, C = AVDTP_STATE_CONFIGURED, O = AVDTP_STATE_OPEN,
                     S = AVDTP_STATE_STREAMING, X = AVDTP_STATE_CLOSED, A = AVDTP_STATE_ABORTING;

// One line of the expected table. A target missing from the map is a move the layer has to refuse,
// so the map holds both the permission and the callback name.
struct Row {
  AvdtpState from;
  std::map<AvdtpState, const char*> allowed;  // to -> the callback it runs
};

class AvdtpStateTest : public AvdtpFixture {
 protected:
  // Must differ from S_OK and E_INVALIDARG, so that a result seen in CheckMove can only have come
  // from the callback. It must also be non-zero, because the test layer reads 0 as "no failure
  // wanted".
  static constexpr uint32_t kCallbackFailure = 0x80001234;

  // One move from row.from: refused without a callback, or run once with a
  // failing callback (the state reverts and its result comes back) and once
  // as it is. Ends back in IDLE.
  void CheckMove(const Row& row, AvdtpState next) {
    // Reach walks from IDLE, which is why each call of CheckMove has to end there. It also clears
    // the recorded calls, so what is counted below belongs to the move under test.
    Reach(row.from);
    const auto allowed = row.allowed.find(next);
    EXPECT_EQ(layer_->AvdtpValidStateTransition(next), allowed != row.allowed.end());
    if (allowed == row.allowed.end()) {
      plat::debug_output::Capture capture;
      EXPECT_EQ(layer_->AvdtpSetState(next), E_INVALIDARG);
      EXPECT_EQ(layer_->AvdtpGetState(), row.from);
      EXPECT_TRUE(layer_->Calls().empty());
      EXPECT_TRUE(capture.Contains("Invalid state transition ("));
    } else {
      // The recorded text carries the previous state as well, so this also checks the argument the
      // layer hands to the callback: OPEN to STREAMING expects "streaming<-OPEN".
      const std::string callback =
          std::string(allowed->second) + "<-" + NameOf(AvdtpStateNames, row.from);
      // Works for one callback only: the test layer swaps it back to 0 as it returns it, so the
      // second AvdtpSetState below succeeds without a reset here.
      layer_->fail_callback = kCallbackFailure;
      EXPECT_EQ(layer_->AvdtpSetState(next), kCallbackFailure);
      EXPECT_EQ(layer_->AvdtpGetState(), row.from);
      // The callback is recorded before it fails, so the failed attempt counts as one call.
      // Exactly one also means that reverting runs no callback for the old state. The assertion
      // guards the index on the next line.
      ASSERT_EQ(layer_->Calls().size(), 1u);
      EXPECT_EQ(layer_->Calls()[0].what, callback);

      layer_->ClearCalls();
      EXPECT_EQ(layer_->AvdtpSetState(next), S_OK);
      EXPECT_EQ(layer_->AvdtpGetState(), next);
      ASSERT_EQ(layer_->Calls().size(), 1u);
      EXPECT_EQ(layer_->Calls()[0].what, callback);
    }
    // ABORTING can be entered from every other state in the table and leads to IDLE, so it serves
    // as the common way back. It may not be entered from itself, hence the inner check: after OPEN
    // to STREAMING the way is ABORTING, IDLE; after IDLE to ABORTING it is IDLE alone.
    if (layer_->AvdtpGetState() != I) {
      if (layer_->AvdtpGetState() != A) {
        ASSERT_EQ(layer_->AvdtpSetState(A), S_OK);
      }
      ASSERT_EQ(layer_->AvdtpSetState(I), S_OK);
    }
    layer_->ClearCalls();
  }
};

// Every (from, to) pair of an initialised layer against the table.
TEST_F(AvdtpStateTest, TransitionTableWithRevertOnAFailingCallback) {
  // Thirteen moves are allowed. No state lists itself, so repeating the current state is refused,
  // and IDLE can be entered only from CLOSED and ABORTING.
  const Row table[] = {
      {I, {{C, "configured"}, {A, "aborting"}}},
      {C, {{O, "open"}, {A, "aborting"}}},
      {O, {{S, "streaming"}, {X, "closing"}, {A, "aborting"}}},
      {S, {{O, "open"}, {X, "closing"}, {A, "aborting"}}},
      {X, {{I, "idle"}, {A, "aborting"}}},
      {A, {{I, "idle"}}},
  };
  for (const Row& row : table) {
    // Raw numbers are used so that targets outside the six table states are tried too; absent from
    // every map, they must be refused like any other wrong move.
    for (uint32_t to = 0; to <= 8; ++to) {
      SCOPED_TRACE(testing::Message() << NameOf(AvdtpStateNames, row.from) << " -> " << to);
      CheckMove(row, static_cast<AvdtpState>(to));
    }
  }
}

TEST_F(AvdtpStateTest, IdleAfterAStreamClearsTheSeidsInUse) {
  AvdtpSep sbc;
  sbc.SetSessionId(6);
  // The second byte counts the bytes after it: 6 here, for eight in all. The setter refuses an
  // element whose length does not agree.
  Bytes codec = {0x07, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x35};
  ASSERT_EQ(sbc.SetServiceCategory(AVDTP_SERVICE_CATEGORY_MEDIA_CODEC, codec), S_OK);
  layer_->RemoteSeps().emplace(6, sbc);
  ASSERT_EQ(layer_->AvdtpInitializeConfiguration(), S_OK);
  // The SEIDs are checked in CLOSED first; otherwise the test would also pass if they had never
  // been set. The remote one is the 6 given to the end point above.
  Reach(AVDTP_STATE_CLOSED);
  EXPECT_EQ(layer_->LocalSeid(), 1);
  EXPECT_EQ(layer_->RemoteSeid(), 6);
  ASSERT_EQ(layer_->AvdtpSetState(AVDTP_STATE_IDLE), S_OK);
  EXPECT_EQ(layer_->LocalSeid(), AvdtpProtocol::kNoSeid);
  EXPECT_EQ(layer_->RemoteSeid(), AvdtpProtocol::kNoSeid);
}

// A layer whose PSM registration fails stays initialised in INVALID: from
// there ABORTING is refused by its missing callback and IDLE runs none.
TEST(AvdtpStateInvalid, PsmRegistrationFailureLeavesTheStreamInvalid) {
  NullRecipient recipient;
  // No device answers at this path: the profile takes the address from it.
  auto layer = std::make_shared<TestLayer>(
      L"\\\\?\\bthenum#{0000110a-0000-1000-8000-00805f9b34fb}_localmfg&0002#7&1a2b3c4d&0&"
      L"0022d0a1ffee_c00000000#{0000110a-0000-1000-8000-00805f9b34fb}",
      &recipient);
  // The qualified call bypasses virtual dispatch and runs the base step alone, so that
  // AvdtpInitialize can be called by hand below and its own result checked.
  ASSERT_TRUE(layer->Profile::Initialize(L"{0000110a-0000-1000-8000-00805f9b34fb}"));
  plat::debug_output::Capture capture;
  EXPECT_EQ(layer->AvdtpInitialize(false), E_FAIL);
  EXPECT_TRUE(capture.Contains("AVDTP Psm failed to register"));
  EXPECT_EQ(layer->AvdtpGetState(), AVDTP_STATE_INVALID);
  EXPECT_FALSE(layer->AvdtpValidStateTransition(AVDTP_STATE_INVALID));
  EXPECT_TRUE(capture.Contains("Unknown state type 0"));

  // E_FAIL sets this apart from the moves refused by the table, which return E_INVALIDARG.
  EXPECT_EQ(layer->AvdtpSetState(AVDTP_STATE_ABORTING), E_FAIL);
  EXPECT_EQ(layer->AvdtpGetState(), AVDTP_STATE_INVALID);
  EXPECT_TRUE(capture.Contains("Reverting to old state INVALID"));
  EXPECT_EQ(layer->AvdtpSetState(AVDTP_STATE_IDLE), S_OK);
  // Nothing was cleared since the layer was made, so this covers both the ABORTING and the IDLE
  // attempt.
  EXPECT_TRUE(layer->Calls().empty());
  layer->Shutdown();
  EXPECT_EQ(layer->AvdtpGetState(), AVDTP_STATE_INVALID);
}

TEST(AvdtpSep, SettersRefuseOutOfRangeValuesAndKeepWellFormedElements) {
  AvdtpSep sep;
  EXPECT_EQ(sep.GetCodecType(), A2DP_CODEC_NONE);
  EXPECT_EQ(sep.GetSessionId(), AvdtpSep::kNone);
  EXPECT_EQ(sep.GetTransactionId(), AvdtpSep::kNone);
  EXPECT_FALSE(sep.IsDiscovered());
  EXPECT_FALSE(sep.HasCapabilities());

  // 5 is refused and 4 accepted, which pins the upper bound; the refused call must leave the
  // earlier type in place.
  EXPECT_EQ(sep.SetCodecType(5), E_INVALIDARG);
  EXPECT_EQ(sep.GetCodecType(), A2DP_CODEC_NONE);
  EXPECT_EQ(sep.SetCodecType(4), S_OK);
  EXPECT_EQ(sep.SetCodecType(A2DP_CODEC_APTX), S_OK);
  EXPECT_EQ(sep.GetCodecType(), A2DP_CODEC_APTX);

  // Refused elements stay the caller's.
  struct Case {
    // Categories 0 and 9 lie outside the range. The others break the rule that an element is two
    // bytes plus its stated length: empty, no length byte, length 3 with one byte following,
    // length 0 with one byte too many.
    uint8_t category;
    Bytes element;
  } const refused[] = {
      {0, {0x00, 0x00}}, {9, {0x09, 0x00}},       {7, {}},
      {7, {0x07}},       {7, {0x07, 0x03, 0x00}}, {7, {0x07, 0x00, 0x00}},
  };
  for (const Case& c : refused) {
    Bytes element = c.element;
    EXPECT_EQ(sep.SetServiceCategory(c.category, element), E_INVALIDARG);
    EXPECT_EQ(element, c.element);
  }
  EXPECT_FALSE(sep.HasCapabilities());

  Bytes transport = {0x01, 0x00};
  ASSERT_EQ(sep.SetServiceCategory(1, transport), S_OK);
  EXPECT_TRUE(sep.HasCapabilities());
  // Called without an argument it answers for category 7, so it stays empty while only category 1
  // is set.
  EXPECT_FALSE(sep.GetServiceCategory());
  Bytes first = {0x07, 0x02, 0x00, 0x00}, second = {0x07, 0x03, 0x00, 0xFF, 0x01};
  ASSERT_EQ(sep.SetServiceCategory(7, first), S_OK);
  ASSERT_EQ(sep.SetServiceCategory(7, second), S_OK);
  // The later element replaces the earlier one. The bytes are spelled out again so that the check
  // does not depend on what the setter leaves in `second`.
  EXPECT_EQ(sep.GetServiceCategory(), (Bytes{0x07, 0x03, 0x00, 0xFF, 0x01}));

  sep.SetSessionId(9);
  sep.SetTransactionId(4);
  sep.SetDiscovered(true);
  const AvdtpSep copy(sep);
  EXPECT_EQ(copy.GetServiceCategory(), sep.GetServiceCategory());
  EXPECT_EQ(copy.GetSessionId(), 9);
  EXPECT_EQ(copy.GetTransactionId(), 4);
  EXPECT_TRUE(copy.IsDiscovered());

  sep.Clear();
  EXPECT_EQ(sep.GetCodecType(), A2DP_CODEC_NONE);
  EXPECT_EQ(sep.GetSessionId(), AvdtpSep::kNone);
  EXPECT_EQ(sep.GetTransactionId(), AvdtpSep::kNone);
  EXPECT_FALSE(sep.IsDiscovered());
  EXPECT_FALSE(sep.HasCapabilities());
  EXPECT_TRUE(copy.HasCapabilities());  // the copy has its own elements
}

}  // namespace
}  // namespace avdtp_test
