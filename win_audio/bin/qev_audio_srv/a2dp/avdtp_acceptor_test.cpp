// The device as acceptor: a phone plays its commands on the in-memory air
// and the layer's answers are compared byte for byte.
#include <gtest/gtest.h>

#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_procedure_fixture.h"

namespace avdtp_test {
namespace {

using plat::S_OK;

class AvdtpAcceptorTest : public ProcedureFixture {};

// The SBC configuration a phone sends for local SEID 1 (INT SEID 1), with
// the sampling byte given.
std::string SetSbcConfiguration(const char* label, const char* sampling) {
  return std::string(label) + " 03 04 04 01 00 07 06 00 00 " + sampling + " 15 02 35";
}

TEST_F(AvdtpAcceptorTest, PhoneSetsUpStreamsSuspendsAndCloses) {
  Restart(0x0103, true);
  Exchange("00 01", {"02 01 04 08"});
  Exchange("10 02 04", {"12 02 01 00 07 06 00 00 31 15 02 35"});
  Exchange("20 0C 04", {"22 0C 01 00 07 06 00 00 31 15 02 35"});
  // GET_CAPABILITIES for the other end points, which DISCOVER does not list.
  Exchange("30 02 08", {"32 02 01 00 07 09 00 FF 4F 00 00 00 01 00 32"});
  Exchange("30 02 0C", {"32 02 01 00 07 13 00 FF 0A 00 00 00 02 00 32 02 00 68 01 F4 01 32 01 "
                        "68 01"});

  // RECONFIGURE before the stream is open is out of order.
  Exchange("40 05 04 07 06 00 00 21 15 02 35", {"43 05 00 31"});
  Exchange(SetSbcConfiguration("50", "21"), {"52 03"});
  EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_CONFIGURED);
  EXPECT_EQ(layer_->LocalSeid(), 1);
  EXPECT_EQ(layer_->RemoteSeid(), 1);
  EXPECT_EQ(layer_->SampleRate(), 44100u);
  EXPECT_EQ(Peer().SampleRate(), 44100u);
  EXPECT_EQ(layer_->ConfiguredCodec(), A2DP_CODEC_SBC);
  EXPECT_EQ(capture_.Count("Sample rate changed to 44100 Hz"), 1u);
  Exchange("60 04 04", {"62 04 01 00 07 06 00 00 21 15 02 35"});

  Exchange("70 06 04", {"72 06"});
  EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_OPEN);
  OpenMediaChannel();
  Exchange("80 05 04 07 06 00 00 21 15 02 35", {"83 05 00 19"});
  Exchange("90 07 04", {"92 07"});
  EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_STREAMING);
  Exchange("A0 09 04", {"A2 09"});
  EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_OPEN);
  Exchange("B0 07 04", {"B2 07"});
  Exchange("C0 08 04", {"C2 08"});
  EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_IDLE);
  EXPECT_EQ(layer_->LocalSeid(), AvdtpProtocol::kNoSeid);
  EXPECT_EQ(layer_->RemoteSeid(), AvdtpProtocol::kNoSeid);
  // The accepted configuration stays after CLOSE.
  Exchange("D0 04 04", {"D2 04 01 00 07 06 00 00 21 15 02 35"});

  std::vector<std::string> moves;
  for (const Call& c : layer_->Calls()) {
    if (c.what.find("<-") != std::string::npos) moves.push_back(c.what);
  }
  EXPECT_EQ(moves, (std::vector<std::string>{
                       "configured<-IDLE", "open<-CONFIGURED", "streaming<-OPEN", "open<-STREAMING",
                       "streaming<-OPEN", "closing<-STREAMING", "idle<-CLOSED"}));
}

TEST_F(AvdtpAcceptorTest, SampleRateFollowsTheConfiguredSamplingBits) {
  struct Case {
    const char* sampling;
    uint32_t rate;
  };
  for (const Case& c : {Case{"21", 44100}, Case{"11", 48000}, Case{"31", 48000}}) {
    SCOPED_TRACE(c.sampling);
    Restart(0x0103, true);
    Exchange(SetSbcConfiguration("10", c.sampling), {"12 03"});
    EXPECT_EQ(layer_->SampleRate(), c.rate);
    EXPECT_EQ(Peer().SampleRate(), c.rate);
  }
}

// A vendor configuration: the rate is reported only when the sampling bits
// change, and the report after the accept follows the configured codec.
TEST_F(AvdtpAcceptorTest, AptXConfigurationReportsItsOwnRate) {
  Restart(0x0103, true);
  const char* aptX = "10 03 08 04 01 00 07 09 00 FF 4F 00 00 00 01 00 12";
  Exchange(aptX, {"12 03"});
  EXPECT_EQ(layer_->ConfiguredCodec(), A2DP_CODEC_APTX);
  EXPECT_EQ(layer_->SampleRate(), 48000u);
  EXPECT_EQ(Peer().SampleRate(), 48000u);
  EXPECT_EQ(layer_->CodecElement(A2DP_CODEC_APTX), HexBytes("4F 00 00 00 01 00 12"));
  Exchange("20 0A 08", {"22 0A"});
  capture_.Clear();
  Exchange(aptX, {"12 03"});
  EXPECT_TRUE(capture_.Contains("Sample rate did not change"));
  EXPECT_EQ(Peer().SampleRate(), 48000u);
}

// One command in one state: the answer and the state after it.
struct CommandCase {
  const char* what;
  AvdtpState state;
  std::string command;
  std::vector<std::string> answer;
  AvdtpState after;
};

TEST_F(AvdtpAcceptorTest, EachCommandIsAnsweredOrRejectedInItsState) {
  const AvdtpState I = AVDTP_STATE_IDLE, C = AVDTP_STATE_CONFIGURED, O = AVDTP_STATE_OPEN,
                   S = AVDTP_STATE_STREAMING, A = AVDTP_STATE_ABORTING;
  const std::vector<CommandCase> cases = {
      {"discover label 5", I, "50 01", {"52 01 04 08"}, I},
      {"discover while streaming", S, "50 01", {"52 01 04 08"}, S},
      {"capabilities of SEID 4", I, "30 02 10", {"33 02 12"}, I},
      {"capabilities of SEID 0", O, "30 0C 00", {"33 0C 12"}, O},
      {"configuration of local SBC", I, "70 04 04", {"72 04 01 00 07 06 00 00 21 15 02 35"}, I},
      {"configuration in OPEN", O, SetSbcConfiguration("40", "21"), {"43 03 00 31"}, O},
      {"reconfigure without a SEP in use",
       O,
       "40 05 04 07 06 00 00 21 15 02 35",
       {"43 05 00 14"},
       O},
      {"reconfigure in IDLE", I, "40 05 04 07 06 00 00 21 15 02 35", {"43 05 00 31"}, I},
      {"open in IDLE", I, "40 06 04", {"43 06 31"}, I},
      {"open of SEID 5", C, "40 06 14", {"43 06 12"}, C},
      {"open", C, "40 06 04", {"42 06"}, O},
      {"start of SEIDs 1 and 7", O, "10 07 04 1C", {"13 07 1C 12"}, O},
      {"start with no SEID", O, "10 07", {"12 07"}, S},
      {"start in CONFIGURED", C, "10 07 04", {"13 07 00 31"}, C},
      {"suspend in OPEN", O, "10 09 04", {"13 09 00 31"}, O},
      {"suspend", S, "10 09 04", {"12 09"}, O},
      {"close in IDLE", I, "10 08 04", {"13 08 31"}, I},
      {"close while streaming", S, "10 08 04", {"12 08"}, I},
      {"abort in IDLE", I, "10 0A 04", {"12 0A"}, I},
      {"abort of SEID 9 in OPEN", O, "10 0A 24", {"12 0A"}, I},
      {"abort while aborting", A, "10 0A 04", {}, I},
      {"security control", O, "60 0B 04 00", {"63 0B 19"}, O},
      {"security control of SEID 9", O, "60 0B 24 00", {"63 0B 12"}, O},
      {"delay report", S, "D0 0D 04 00 10", {"D3 0D 19"}, S},
      {"delay report of SEID 9", S, "D0 0D 24 00 10", {"D3 0D 12"}, S},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.what);
    Restart(0x0103, false);
    Reach(c.state);
    Exchange(c.command, c.answer);
    EXPECT_EQ(layer_->AvdtpGetState(), c.after);
  }
}

// Configurations this sink cannot take: one reject each, nothing stored, the
// stream left IDLE.
TEST_F(AvdtpAcceptorTest, RefusedConfigurationsStoreNothing) {
  struct Case {
    const char* what;
    const char* elements;  // after the ACP and INT SEID bytes
    const char* error;
  };
  const Case cases[] = {
      {"category 0 element", "00 00 07 06 00 00 21 15 02 35", "17"},
      {"category 9 element", "01 00 09 00 07 06 00 00 21 15 02 35", "17"},
      {"no MEDIA_CODEC", "01 00", "18"},
      {"last element one byte short", "01 00 07 06 00 00 21 15 02", "18"},
      {"a lone trailing byte", "01 00 07 06 00 00 21 15 02 35 01", "18"},
      {"SBC element of length 7", "07 07 00 00 21 15 02 35 00", "29"},
      {"vendor codec on SEID 1", "07 06 00 FF 21 15 02 35", "29"},
      {"video media type", "07 06 10 00 21 15 02 35", "29"},
      {"codec element of length 1", "01 00 07 01 00", "29"},
      {"no block length bit", "07 06 00 00 21 05 02 35", "29"},
      {"no subband bit", "07 06 00 00 21 11 02 35", "29"},
      {"no allocation bit", "07 06 00 00 21 14 02 35", "29"},
      {"no channel mode bit", "07 06 00 00 20 15 02 35", "29"},
      {"a rate not offered", "07 06 00 00 11 15 02 35", "29"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart(0x0103, false);
    const Bytes sbcBefore = layer_->CodecElement(A2DP_CODEC_SBC);
    Exchange(std::string("40 03 04 04 ") + c.elements, {std::string("43 03 00 ") + c.error});
    EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_IDLE);
    EXPECT_EQ(layer_->CodecElement(A2DP_CODEC_SBC), sbcBefore);
    EXPECT_EQ(layer_->LocalSeid(), AvdtpProtocol::kNoSeid);
    EXPECT_EQ(layer_->RemoteSeid(), AvdtpProtocol::kNoSeid);
    EXPECT_EQ(layer_->SampleRate(), 44100u);
    EXPECT_FALSE(Peer().SampleRate().has_value());
  }
}

// A configuration whose state change is refused gets BAD_STATE and leaves
// the element, codec, SEIDs and rate as they were, in the driver too.
TEST_F(AvdtpAcceptorTest, RefusedStateChangeRejectsAndRestores) {
  Restart(0x0103, true);
  layer_->fail_callback = plat::E_FAIL;
  Exchange(SetSbcConfiguration("40", "11"), {"43 03 00 31"});
  EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_IDLE);
  EXPECT_EQ(layer_->CodecElement(A2DP_CODEC_SBC), HexBytes("31 15 02 35"));
  EXPECT_EQ(layer_->LocalSeid(), AvdtpProtocol::kNoSeid);
  EXPECT_EQ(layer_->SampleRate(), 44100u);
  EXPECT_EQ(Peer().SampleRate(), 44100u);

  // START whose move to STREAMING is refused is rejected, not left unanswered.
  Reach(AVDTP_STATE_OPEN);
  layer_->fail_callback = plat::E_FAIL;
  Exchange("50 07 04", {"53 07 00 31"});
  EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_OPEN);
}

// A phone that aborts in each state: the accept, then IDLE with the SEIDs
// cleared and the media channel left to the phone.
TEST_F(AvdtpAcceptorTest, PhoneAbortsInEachState) {
  for (const char* stateName : {"CONFIGURED", "OPEN", "STREAMING"}) {
    SCOPED_TRACE(stateName);
    Restart(0x0103, false);
    Exchange(SetSbcConfiguration("10", "21"), {"12 03"});
    const std::string state = stateName;
    if (state != "CONFIGURED") Exchange("20 06 04", {"22 06"});
    if (state == "STREAMING") Exchange("30 07 04", {"32 07"});
    ASSERT_STREQ(NameOf(AvdtpStateNames, layer_->AvdtpGetState()), stateName);
    Exchange("40 0A 04", {"42 0A"});
    EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_IDLE);
    EXPECT_EQ(layer_->LocalSeid(), AvdtpProtocol::kNoSeid);
    EXPECT_EQ(layer_->RemoteSeid(), AvdtpProtocol::kNoSeid);
    // A new set-up works from there.
    Exchange(SetSbcConfiguration("50", "21"), {"52 03"});
  }
}

// Truncated, oversized and fragmented commands in every state: one reject
// each, the state kept; answers of the wrong length are dropped.
TEST_F(AvdtpAcceptorTest, MalformedPacketsInEveryStateChangeNothing) {
  struct Case {
    const char* packet;
    std::vector<std::string> answer;
  };
  const Case cases[] = {
      {"40 02", {"43 02 11"}},              // GET_CAPABILITIES without its SEID
      {"40 02 04 00", {"43 02 11"}},        // ... with a byte too many
      {"40 03 04 04 01", {"43 03 00 11"}},  // SET_CONFIGURATION cut short
      {"40 06", {"43 06 11"}},              // OPEN without its SEID
      {"40 08 04 00", {"43 08 11"}},        // CLOSE with a byte too many
      {"40 0A", {}},                        // ABORT is never rejected
      {"40 0D 04 00", {"43 0D 11"}},        // DELAY_REPORT short
      {"40 01 00", {"43 01 11"}},           // DISCOVER with a parameter
      {"44 07 04", {"43 07 00 01"}},        // a fragment start
      {"40 2E 04", {"41 2E"}},              // an unknown signal
      {"42 06 00", {}},                     // OPEN accept too long
      {"42 01 04", {}},                     // DISCOVER accept of odd length
      {"43 03 00", {}},                     // SET_CONFIGURATION reject short
  };
  for (AvdtpState state : {AVDTP_STATE_IDLE, AVDTP_STATE_CONFIGURED, AVDTP_STATE_OPEN,
                           AVDTP_STATE_STREAMING, AVDTP_STATE_CLOSED, AVDTP_STATE_ABORTING}) {
    Restart(0x0103, false);
    Reach(state);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(NameOf(AvdtpStateNames, state)) + ": " + c.packet);
      Exchange(c.packet, c.answer);
      EXPECT_EQ(layer_->AvdtpGetState(), state);
    }
  }
}

TEST_F(AvdtpAcceptorTest, HandlersRefuseNullAndUninitialisedInput) {
  EXPECT_EQ(layer_->AvdtpReceivedOpenCommand({}), plat::E_INVALIDARG);
  EXPECT_EQ(layer_->AvdtpReceivedSetConfigurationCommand(HexBytes("40 03 04")), plat::E_INVALIDARG);
  EXPECT_EQ(layer_->AvdtpGetCapabilitiesResponse(1, 4), plat::E_INVALIDARG);
  EXPECT_EQ(layer_->AvdtpGetConfigurationResponse(1, 0), plat::E_INVALIDARG);
  EXPECT_TRUE(Written().empty());
  layer_->AvdtpDestroy();
  EXPECT_EQ(layer_->AvdtpReceivedDiscoverCommand(HexBytes("00 01")), plat::E_FAIL);
  EXPECT_EQ(layer_->AvdtpDiscoverResponse(0), plat::E_FAIL);
  EXPECT_TRUE(capture_.Contains("AVDTP layer is uninitialized"));
}

}  // namespace
}  // namespace avdtp_test
