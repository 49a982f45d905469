// The signalling core: bring-up and tear-down, labels, packet building, the
// reject forms, the dispatcher's header and length rules and the shared
// checks of the command handlers.
#include <gtest/gtest.h>

#include "platform/os/debug_output.h"
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_test_fixture.h"

namespace avdtp_test {
namespace {

using plat::E_FAIL;
using plat::E_INVALIDARG;
using plat::S_OK;

// Builds a packet whose bytes after the header are zero: Packet(0x90, 7, 3) gives 90 07 00. The
// length must be at least 1, since byte 0 is written without a check.
Bytes Packet(uint8_t byte0, uint8_t signal, size_t length) {
  Bytes p(length, 0);
  p[0] = byte0;
  if (length > 1) p[1] = signal;
  return p;
}

uint32_t Handle(TestLayer& layer, const Bytes& p) {
  return layer.AvdtpMessageHandler(p.data(), p.size());
}

using AvdtpProtocolTest = AvdtpFixture;

TEST_F(AvdtpProtocolTest, InitializeRegistersPsmAndSeidRangeAndEntersIdle) {
  EXPECT_TRUE(layer_->Initialized());
  EXPECT_EQ(Peer().RegisteredPsms(), (std::set<uint16_t>{QEV_PSM_AVDTP}));
  EXPECT_EQ(SeidGenerator::Instance()->RangeIds(address_), (std::set<uint32_t>{1}));
  EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_IDLE);
  EXPECT_EQ(layer_->ConfiguredCodec(), A2DP_CODEC_SBC);
  EXPECT_EQ(layer_->SampleRate(), 44100u);
  EXPECT_FALSE(layer_->AvdtpIsConnected());
  EXPECT_EQ(layer_->CodecElement(A2DP_CODEC_SBC), (Bytes{0x21, 0x15, 0x02, 0x35}));

  // A second bring-up tears the first down (the range is registered afresh).
  ASSERT_EQ(layer_->AvdtpInitialize(true), S_OK);
  EXPECT_EQ(SeidGenerator::Instance()->RangeIds(address_), (std::set<uint32_t>{1}));
  // The first codec byte goes from 0x21 to 0x31 with the argument true, which shows that the
  // element was built anew and not kept from the first bring-up.
  EXPECT_EQ(layer_->CodecElement(A2DP_CODEC_SBC), (Bytes{0x31, 0x15, 0x02, 0x35}));

  layer_->AvdtpDestroy();
  EXPECT_FALSE(layer_->Initialized());
  EXPECT_TRUE(Peer().RegisteredPsms().empty());
  EXPECT_TRUE(SeidGenerator::Instance()->RangeIds(address_).empty());
  EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_INVALID);
  EXPECT_EQ(layer_->ConfiguredCodec(), A2DP_CODEC_NONE);
  EXPECT_EQ(layer_->CodecElement(A2DP_CODEC_SBC), (Bytes{0, 0, 0, 0}));

  // Uninitialised, the layer refuses to work.
  plat::debug_output::Capture capture;
  Bytes p;
  EXPECT_EQ(layer_->AvdtpConnect(), E_FAIL);
  EXPECT_EQ(layer_->AvdtpCreateCommand(1, 0, &p, 2), E_FAIL);
  EXPECT_EQ(layer_->AvdtpMessageHandler(Packet(0, 1, 2).data(), 2), E_FAIL);
  EXPECT_EQ(layer_->AvdtpSetState(AVDTP_STATE_IDLE), E_FAIL);
  // The count is exact, one message for each of the four calls. AvdtpSetState adds just one
  // because it returns at its own check, before AvdtpValidStateTransition would check again.
  EXPECT_EQ(capture.Count("AVDTP layer is uninitialized"), 4u);
}

// The empty SetUp keeps the fixture from bringing the layer up, so that each case can start it
// with its own remote version.
class AvdtpVersionTest : public AvdtpFixture {
  void SetUp() override {}
};

TEST_F(AvdtpVersionTest, RemoteVersionIsClampedTo10To13) {
  const std::pair<uint16_t, uint16_t> cases[] = {
      {0x0104, 0x0103}, {0x00FF, 0x0100}, {0x0102, 0x0102}, {0x0000, 0x0100}, {0xFFFF, 0x0103}};
  // A version inside the range is stored unchanged, as 0x0102 is; 0x0104 comes down to 0x0103 and
  // 0x0000 goes up to 0x0100. Stop ends each run before the next Start.
  for (const auto& [remote, stored] : cases) {
    SCOPED_TRACE(remote);
    Start(remote);
    EXPECT_EQ(layer_->AvdtpVersion(), stored);
    Stop();
  }
}

TEST_F(AvdtpProtocolTest, PacketsAreHeadedAndTakeLabels0To14InTurn) {
  std::vector<uint8_t> labels;
  // Sixteen packets are one more than there are labels, so the last one shows the wrap from 14 to
  // 0; label 15 is never used.
  for (int i = 0; i < 16; ++i) {
    Bytes p;
    ASSERT_EQ(layer_->AvdtpCreateCommand(AVDTP_COMMAND_TYPE_START, avdtp::kResponseAccept, &p, 3),
              S_OK);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0] & 0x0F, 0x02);  // single packet, accept
    EXPECT_EQ(p[1], 0x07);
    EXPECT_EQ(p[2], 0x00);
    // The label is the high half of byte 0: the third packet starts with 0x22, which gives label
    // 2.
    labels.push_back(p[0] >> 4);
    EXPECT_EQ(layer_->AvdtpDestroyCommand(&p), S_OK);
    EXPECT_TRUE(p.empty());
  }
  EXPECT_EQ(labels, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0}));

  // Refused arguments.
  Bytes p;
  // The values sit just outside the limits: a length of 1 cannot hold the two header bytes,
  // signals 0 and 14 lie on either side of 1 to 13, and message type 4 does not fit the two type
  // bits.
  EXPECT_EQ(layer_->AvdtpCreateCommand(1, 0, nullptr, 2), E_INVALIDARG);
  EXPECT_EQ(layer_->AvdtpCreateCommand(1, 0, &p, 1), E_INVALIDARG);
  EXPECT_EQ(layer_->AvdtpCreateCommand(0, 0, &p, 2), E_INVALIDARG);
  EXPECT_EQ(layer_->AvdtpCreateCommand(14, 0, &p, 2), E_INVALIDARG);
  EXPECT_EQ(layer_->AvdtpCreateCommand(1, 4, &p, 2), E_INVALIDARG);
  EXPECT_EQ(layer_->AvdtpSendCommand(0, {}), E_INVALIDARG);
  EXPECT_EQ(layer_->AvdtpDestroyCommand(nullptr), E_INVALIDARG);
  // The sixteenth packet above took label 0, so the next one is 1. Had a refused call used up a
  // label, this would be 2 or more.
  EXPECT_EQ(layer_->AvdtpGetTransactionId(), 1);  // refusals took no label
}

// The reject of each signal to a command with label 5, for ACP SEID 5 and error 0x31.
TEST_F(AvdtpProtocolTest, RejectFormsPerSignal) {
  OpenControlChannel();
  // The command byte 0x50 comes back as 0x53: label 5 is kept and the low bits become 3, reject.
  // Most forms then hold the signal and the error. SET_CONFIGURATION and RECONFIGURE put a zero
  // byte before the error, while START and SUSPEND put the ACP SEID there, shifted left by two: 5
  // becomes 0x14.
  struct Case {
    uint8_t signal;
    Bytes reject;  // empty: none is built
  } const cases[] = {
      {AVDTP_COMMAND_TYPE_DISCOVER, {0x53, 0x01, 0x31}},
      {AVDTP_COMMAND_TYPE_GET_CAPABILITIES, {0x53, 0x02, 0x31}},
      {AVDTP_COMMAND_TYPE_SET_CONFIGURATION, {0x53, 0x03, 0x00, 0x31}},
      {AVDTP_COMMAND_TYPE_GET_CONFIGURATION, {0x53, 0x04, 0x31}},
      {AVDTP_COMMAND_TYPE_RECONFIGURE, {0x53, 0x05, 0x00, 0x31}},
      {AVDTP_COMMAND_TYPE_OPEN, {0x53, 0x06, 0x31}},
      {AVDTP_COMMAND_TYPE_START, {0x53, 0x07, 0x14, 0x31}},
      {AVDTP_COMMAND_TYPE_CLOSE, {0x53, 0x08, 0x31}},
      {AVDTP_COMMAND_TYPE_SUSPEND, {0x53, 0x09, 0x14, 0x31}},
      {AVDTP_COMMAND_TYPE_ABORT, {}},
      {AVDTP_COMMAND_TYPE_SECURITY_CONTROL, {0x53, 0x0B, 0x31}},
      {AVDTP_COMMAND_TYPE_GET_ALL_CAPABILITIES, {0x53, 0x0C, 0x31}},
      {AVDTP_COMMAND_TYPE_DELAY_REPORT, {0x53, 0x0D, 0x31}},
      {0, {}},
      {14, {}},
      {0x3F, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.signal));
    plat::debug_output::Capture capture;
    const Bytes command = Packet(0x50, c.signal, 3);
    // ABORT has no reject form, so it fails in the same way as the unknown signals 0, 14 and 0x3F:
    // E_FAIL, a trace and nothing sent.
    EXPECT_EQ(layer_->AvdtpReject(command, 5, 0x31), c.reject.empty() ? E_FAIL : S_OK);
    // Each pass expects its own packet alone, so the loop relies on Written() giving only what was
    // sent since it was last called.
    const auto written = Written();
    if (c.reject.empty()) {
      EXPECT_TRUE(written.empty());
      EXPECT_TRUE(capture.Contains("Unhandled AVDTP command type {"));
    } else {
      EXPECT_EQ(written, std::vector<Bytes>{c.reject});
    }
  }
  EXPECT_EQ(layer_->AvdtpReject({}, 0, 0x31), E_INVALIDARG);
}

// kNoAnswer and kDropped look alike on the channel, with no hook call and nothing written; the
// result tells them apart, E_FAIL for the first and S_OK for the second. A rejected command also
// gives S_OK, because the reject was its handling.
enum class Outcome { kHook, kRejected, kNoAnswer, kDropped };

// Each signal and message type against its length rule: a good length
// reaches the procedure hook; a command of a bad length is rejected with
// 0x11 (ABORT: no answer at all); an answer of a bad length is dropped.
TEST_F(AvdtpProtocolTest, LengthRulesPerSignalAndMessageType) {
  OpenControlChannel();
  constexpr uint8_t kCmd = 0x30, kAcc = 0x32, kRej = 0x33;  // label 3
  // Lengths count the two header bytes. A DISCOVER answer carries two bytes per end point, so 2
  // (none) and 8 (three) pass and 3 is dropped. Reject lengths follow the reject forms:
  // SET_CONFIGURATION needs 4 bytes because of its extra byte, DISCOVER only 3.
  struct Case {
    uint8_t signal, byte0;
    size_t length;
    Outcome outcome;
    Bytes reject = {};
  } const cases[] = {
      {1, kCmd, 2, Outcome::kHook},
      {1, kCmd, 3, Outcome::kRejected, {0x33, 0x01, 0x11}},
      {1, kAcc, 2, Outcome::kHook},
      {1, kAcc, 8, Outcome::kHook},
      {1, kAcc, 3, Outcome::kDropped},
      {1, kRej, 3, Outcome::kHook},
      {1, kRej, 4, Outcome::kDropped},
      {2, kCmd, 3, Outcome::kHook},
      {2, kCmd, 4, Outcome::kRejected, {0x33, 0x02, 0x11}},
      {2, kAcc, 2, Outcome::kHook},
      {2, kAcc, 25, Outcome::kHook},
      {3, kCmd, 6, Outcome::kHook},
      {3, kCmd, 40, Outcome::kHook},
      {3, kCmd, 5, Outcome::kRejected, {0x33, 0x03, 0x00, 0x11}},
      {3, kAcc, 2, Outcome::kHook},
      {3, kAcc, 3, Outcome::kDropped},
      {3, kRej, 4, Outcome::kHook},
      {3, kRej, 3, Outcome::kDropped},
      {4, kCmd, 3, Outcome::kHook},
      {4, kCmd, 2, Outcome::kRejected, {0x33, 0x04, 0x11}},
      {5, kCmd, 5, Outcome::kHook},
      {5, kCmd, 4, Outcome::kRejected, {0x33, 0x05, 0x00, 0x11}},
      {6, kCmd, 3, Outcome::kHook},
      {6, kCmd, 4, Outcome::kRejected, {0x33, 0x06, 0x11}},
      {6, kAcc, 3, Outcome::kDropped},
      {6, kRej, 3, Outcome::kHook},
      {7, kCmd, 2, Outcome::kHook},
      {7, kCmd, 9, Outcome::kHook},
      {7, kAcc, 2, Outcome::kHook},
      {7, kRej, 3, Outcome::kDropped},
      {8, kCmd, 2, Outcome::kRejected, {0x33, 0x08, 0x11}},
      {9, kCmd, 5, Outcome::kHook},
      {9, kRej, 4, Outcome::kHook},
      {10, kCmd, 3, Outcome::kHook},
      {10, kCmd, 4, Outcome::kNoAnswer},
      {10, kAcc, 4, Outcome::kDropped},
      {11, kCmd, 3, Outcome::kHook},
      {11, kCmd, 2, Outcome::kRejected, {0x33, 0x0B, 0x11}},
      {11, kAcc, 7, Outcome::kHook},
      {12, kCmd, 3, Outcome::kHook},
      {12, kCmd, 4, Outcome::kRejected, {0x33, 0x0C, 0x11}},
      {13, kCmd, 5, Outcome::kHook},
      {13, kCmd, 4, Outcome::kRejected, {0x33, 0x0D, 0x11}},
      {13, kAcc, 2, Outcome::kHook},
      {13, kRej, 2, Outcome::kDropped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << int(c.signal) << " byte0 " << int(c.byte0)
                                    << " length " << c.length);
    // Hook calls pile up in the layer, so without this the check for exactly one call would fail
    // from the second good packet on.
    layer_->ClearCalls();
    plat::debug_output::Capture capture;
    const Bytes p = Packet(c.byte0, c.signal, c.length);
    EXPECT_EQ(Handle(*layer_, p), c.outcome == Outcome::kNoAnswer ? E_FAIL : S_OK);
    const auto calls = layer_->Calls();
    const auto written = Written();
    if (c.outcome == Outcome::kHook) {
      // The table uses only three values of byte 0, so whatever is neither command nor accept is a
      // reject.
      const char* hook = c.byte0 == kCmd ? "command" : c.byte0 == kAcc ? "response" : "reject";
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].what, hook);
      EXPECT_EQ(calls[0].packet, p);
    } else {
      EXPECT_TRUE(calls.empty());
    }
    EXPECT_EQ(written, c.outcome == Outcome::kRejected ? std::vector<Bytes>{c.reject}
                                                       : std::vector<Bytes>{});
    // The capture is new in each pass, so this line has to come from the current packet, even one
    // that is rejected or dropped. It also shows that the packets before it left the stream in
    // IDLE with no SEID set.
    EXPECT_TRUE(
        capture.Contains("State/LocalSeid/RemoteSeid/CtrlId/MediaId: IDLE/0xff/0xff/0x0/0x2"));
  }
}

TEST_F(AvdtpProtocolTest, HeaderFaultsAreRejectedOrDropped) {
  OpenControlChannel();
  // Bits 2 and 3 of byte 0 are the packet type, and anything but 0 is a fragment. 0x34 is label 3
  // with type 1, 0x3E is label 3 with type 3. Fragments are answered with error 0x01 in the reject
  // form of their signal, even when they are accepts; one of ABORT fails for want of such a form.
  struct Case {
    const char* what;
    Bytes packet;
    uint32_t result;
    // Empty when nothing may be sent. An unknown signal in a command gets the two-byte general
    // reject: 0x70 turns into 0x71, with label 7 kept, and the result is still E_FAIL. Only the
    // low six bits of byte 1 are the signal, so 0xC0 is answered as 0x00. The same fault in an
    // accept gets no answer.
    std::vector<Bytes> answer;
    const char* trace;
  } const cases[] = {
      {"fragment start, command", {0x34, 0x02, 0x01}, S_OK, {{0x33, 0x02, 0x01}}, nullptr},
      {"fragment end, accept", {0x3E, 0x03}, S_OK, {{0x33, 0x03, 0x00, 0x01}}, nullptr},
      {"fragment of ABORT", {0x34, 0x0A, 0x04}, E_FAIL, {}, "Unhandled AVDTP command type {10}"},
      {"unknown signal, command",
       {0x70, 0x0E},
       E_FAIL,
       {{0x71, 0x0E}},
       "Received message with unknown signal identifier 0xe"},
      {"signal 0, command",
       {0x40, 0xC0},
       E_FAIL,
       {{0x41, 0x00}},
       "Message type: 0x0, Packet type: 0x0, Signal identifier: 0x0, Transaction identifier: 0x4"},
      {"unknown signal, accept", {0x72, 0x3F, 0x00}, E_FAIL, {}, nullptr},
      {"too short", {0x30}, E_INVALIDARG, {}, "Invalid parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::debug_output::Capture capture;
    EXPECT_EQ(Handle(*layer_, c.packet), c.result);
    EXPECT_EQ(Written(), c.answer);
    if (c.trace != nullptr) {
      EXPECT_TRUE(capture.Contains(c.trace));
    }
  }
  EXPECT_EQ(layer_->AvdtpMessageHandler(nullptr, 4), E_INVALIDARG);
  // The calls were not cleared in this test, so this covers all the packets above: none got as far
  // as a hook.
  EXPECT_TRUE(layer_->Calls().empty());
}

TEST_F(AvdtpProtocolTest, GeneralRejectAbortsTheStreamOrAsksTheInitiatorToAbort) {
  OpenControlChannel();
  // Label 2 with message type 1, general reject, for signal 7 (START).
  const Bytes general_reject = {0x21, 0x07};

  // In IDLE nothing happens.
  EXPECT_EQ(Handle(*layer_, general_reject), S_OK);
  // Bring-up has left no entry either, since the move from INVALID to IDLE runs no callback.
  EXPECT_TRUE(layer_->Calls().empty());

  // In OPEN with a media channel: ABORTING, the media channel closed, IDLE.
  const uint16_t media = OpenMediaChannel();
  Reach(AVDTP_STATE_OPEN);
  plat::debug_output::Capture capture;
  EXPECT_EQ(Handle(*layer_, general_reject), S_OK);
  EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_IDLE);
  EXPECT_EQ(layer_->MediaChannelId(), AvdtpProtocol::kNoChannel);
  EXPECT_FALSE(Peer().IsChannelOpen(media));
  std::vector<std::string> calls;
  for (const auto& c : layer_->Calls()) calls.push_back(c.what);
  // The order is forced by the transition table: OPEN has no direct move to IDLE, so the stream
  // must pass through ABORTING.
  EXPECT_EQ(calls, (std::vector<std::string>{"aborting<-OPEN", "idle<-ABORTING"}));
  EXPECT_TRUE(capture.Contains("Received [AVDTP_SIGNAL_TYPE_GENERAL_REJECT]"));
  EXPECT_TRUE(capture.Contains("[RECONFIG] No rediscovery required"));

  // With a remote end point in use the initiator aborts it.
  AvdtpSep sbc;
  // The session id is the same as the key used for RemoteSeps() below, and it is the value
  // expected from RemoteSeid() afterwards. This part has to follow the one above, because entering
  // IDLE there resets the SEIDs.
  sbc.SetSessionId(4);
  // The length byte 0x06 plus the two leading bytes gives the size of 8, without which
  // SetServiceCategory would refuse the element. The call also empties this vector.
  Bytes codec = {0x07, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x35};
  ASSERT_EQ(sbc.SetServiceCategory(AVDTP_SERVICE_CATEGORY_MEDIA_CODEC, codec), S_OK);
  layer_->RemoteSeps().emplace(4, sbc);
  ASSERT_EQ(layer_->AvdtpInitializeConfiguration(), S_OK);
  ASSERT_EQ(layer_->RemoteSeid(), 4);
  layer_->ClearCalls();
  // The packet that did nothing at the start now leads to one abort call, the difference being the
  // remote SEID.
  EXPECT_EQ(Handle(*layer_, general_reject), S_OK);
  ASSERT_EQ(layer_->Calls().size(), 1u);
  EXPECT_EQ(layer_->Calls()[0].what, "abort");
}

// The shared checks of the command handlers: the stream state a signal needs,
// and the ACP SEIDs of the local end points.
TEST_F(AvdtpProtocolTest, StateAndSeidChecksRejectWithTheirErrors) {
  OpenControlChannel();
  const AvdtpState states[] = {AVDTP_STATE_IDLE, AVDTP_STATE_CONFIGURED, AVDTP_STATE_OPEN,
                               AVDTP_STATE_STREAMING};
  struct Case {
    uint8_t signal;
    // The pair {states, states + 4} further down picks the iterator-range constructor, so those
    // signals are allowed in all four states.
    std::set<AvdtpState> allowed;
    Bytes reject;
  } const cases[] = {
      {AVDTP_COMMAND_TYPE_SET_CONFIGURATION, {AVDTP_STATE_IDLE}, {0x93, 0x03, 0x00, 0x31}},
      {AVDTP_COMMAND_TYPE_RECONFIGURE, {AVDTP_STATE_OPEN}, {0x93, 0x05, 0x00, 0x31}},
      {AVDTP_COMMAND_TYPE_OPEN, {AVDTP_STATE_CONFIGURED}, {0x93, 0x06, 0x31}},
      {AVDTP_COMMAND_TYPE_START, {AVDTP_STATE_OPEN}, {0x93, 0x07, 0x00, 0x31}},
      {AVDTP_COMMAND_TYPE_CLOSE, {AVDTP_STATE_OPEN, AVDTP_STATE_STREAMING}, {0x93, 0x08, 0x31}},
      {AVDTP_COMMAND_TYPE_SUSPEND, {AVDTP_STATE_STREAMING}, {0x93, 0x09, 0x00, 0x31}},
      {AVDTP_COMMAND_TYPE_GET_CONFIGURATION, {states, states + 4}, {}},
      {AVDTP_COMMAND_TYPE_DISCOVER, {states, states + 4}, {}},
  };
  for (AvdtpState state : states) {
    Reach(state);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << NameOf(AvdtpStateNames, state) << " signal " << int(c.signal));
      const bool allowed = c.allowed.count(state) != 0;
      // The check is called directly, past the length rules, so three bytes will do even for
      // SET_CONFIGURATION, which the dispatcher wants to have at least 6. A refusal sends the
      // reject itself, with error 0x31 and a SEID byte of 0 for START and SUSPEND.
      EXPECT_EQ(layer_->AvdtpIsValidState(Packet(0x90, c.signal, 3)), allowed ? S_OK : E_FAIL);
      EXPECT_EQ(Written(), allowed ? std::vector<Bytes>{} : std::vector<Bytes>{c.reject});
    }
    // The next Reach starts from IDLE again. CONFIGURED and STREAMING have no direct move there,
    // so all three states go by ABORTING, which each of them may enter.
    if (state != AVDTP_STATE_IDLE) {
      ASSERT_EQ(layer_->AvdtpSetState(AVDTP_STATE_ABORTING), S_OK);
      ASSERT_EQ(layer_->AvdtpSetState(AVDTP_STATE_IDLE), S_OK);
    }
  }

  // ACP SEIDs: 1 to 3 pass; ABORT passes any.
  for (uint8_t seid : {1, 2, 3}) {
    EXPECT_EQ(layer_->AvdtpIsValidAcpSessionId(Packet(0x90, 7, 3), seid), S_OK);
  }
  EXPECT_EQ(Written(), std::vector<Bytes>{});
  EXPECT_EQ(layer_->AvdtpIsValidAcpSessionId(Packet(0x90, AVDTP_COMMAND_TYPE_ABORT, 3), 5), S_OK);
  EXPECT_EQ(layer_->AvdtpIsValidAcpSessionId(Packet(0x90, AVDTP_COMMAND_TYPE_START, 3), 5), E_FAIL);
  EXPECT_EQ(layer_->AvdtpIsValidAcpSessionId(Packet(0x90, AVDTP_COMMAND_TYPE_OPEN, 3), 0), E_FAIL);
  // One comparison covers the last three calls. ABORT adds nothing; START shows SEID 5 as 0x14
  // before error 0x12, and OPEN has no SEID byte.
  EXPECT_EQ(Written(), (std::vector<Bytes>{{0x93, 0x07, 0x14, 0x12}, {0x93, 0x06, 0x12}}));
  EXPECT_EQ(layer_->AvdtpIsValidState({}), E_INVALIDARG);
  EXPECT_EQ(layer_->AvdtpIsValidAcpSessionId({}, 1), E_INVALIDARG);
}

}  // namespace
}  // namespace avdtp_test
