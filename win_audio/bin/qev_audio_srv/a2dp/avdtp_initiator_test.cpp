// The device as initiator: this side opens the signalling channel and sets
// the stream up; the phone's answers (and rejects) are played byte for byte.
#include <gtest/gtest.h>

#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_procedure_fixture.h"

namespace avdtp_test {
namespace {

namespace drv = plat::bt_profile_driver;

// A remote SBC source offering every value, bitpool 2 to 53.
constexpr const char* kSbcCapabilities = "01 00 07 06 00 00 FF FF 02 35";
// What this sink configures from it (single rate).
constexpr const char* kSbcConfiguration = "01 00 07 06 00 00 21 15 02 35";

class AvdtpInitiatorTest : public ProcedureFixture {
 protected:
  // The phone accepts the media channel this side asks for.
  void AcceptMediaChannel() {
    const auto request = Peer().WaitChannelRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, drv::ChannelKind::AudioMedia);
    const uint16_t id = Peer().AcceptChannel();
    EXPECT_TRUE(layer_->WaitFor([&] { return layer_->MediaChannelId() == id; }));
  }
  // A remote SBC end point configured, as after the capability answers.
  void Configure(uint8_t seid) {
    AddRemoteSep(seid, "07 06 00 00 FF FF 02 35");
    ASSERT_EQ(layer_->AvdtpInitializeConfiguration(), plat::S_OK);
  }
};

TEST_F(AvdtpInitiatorTest, SinkDiscoversProbesConfiguresOpensAndIsStarted) {
  ExpectPackets(ConnectFromThisSide(), {"?0 01"});
  // A remote source (SEID 1) and a remote sink (SEID 2): the sink is ignored.
  Exchange("L2 01 04 00 08 08", {"?0 0C 04"});
  EXPECT_EQ(layer_->RemoteSeps().size(), 1u);
  Exchange(std::string("L2 0C ") + kSbcCapabilities,
           {std::string("?0 03 04 04 ") + kSbcConfiguration});
  EXPECT_EQ(layer_->LocalSeid(), 1);
  EXPECT_EQ(layer_->RemoteSeid(), 1);
  Exchange("L2 03", {"?0 06 04"});
  EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_CONFIGURED);
  EXPECT_EQ(layer_->SampleRate(), 44100u);
  EXPECT_EQ(Peer().SampleRate(), 44100u);
  Exchange("L2 06", {});
  EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_OPEN);
  AcceptMediaChannel();
  // The phone starts the stream.
  Exchange("70 07 04", {"72 07"});
  EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_STREAMING);
}

TEST_F(AvdtpInitiatorTest, OlderRemotesAreProbedWithGetCapabilities) {
  Restart(0x0102, false);
  ExpectPackets(ConnectFromThisSide(), {"?0 01"});
  Exchange("L2 01 04 00", {"?0 02 04"});
  Exchange(std::string("L2 02 ") + kSbcCapabilities,
           {std::string("?0 03 04 04 ") + kSbcConfiguration});
}

// End points are probed in SEID order; the last compatible SBC one is chosen.
TEST_F(AvdtpInitiatorTest, EachSourceIsProbedLowestSeidFirst) {
  ConnectFromThisSide();
  Exchange("L2 01 0C 00 04 00", {"?0 0C 04"});
  Exchange(std::string("L2 0C ") + kSbcCapabilities, {"?0 0C 0C"});
  Exchange(std::string("L2 0C ") + kSbcCapabilities,
           {std::string("?0 03 0C 04 ") + kSbcConfiguration});
}

TEST_F(AvdtpInitiatorTest, DiscoverAnswersWithNothingToProbe) {
  for (const char* answer : {"L2 01", "L2 01 04 08 0C 08"}) {
    SCOPED_TRACE(answer);
    Restart(0x0103, false);
    ConnectFromThisSide();
    Exchange(answer, {});
    EXPECT_TRUE(layer_->RemoteSeps().empty());
    EXPECT_TRUE(capture_.Contains("No remote AVDTP SEPs to probe"));
  }
}

// Capability answers: unknown labels, elements of unknown categories, elements
// cut short, rejects and empty answers.
TEST_F(AvdtpInitiatorTest, CapabilityAnswersWithUnknownOrFaultyElements) {
  ConnectFromThisSide();
  Exchange("L2 01 04 00", {"?0 0C 04"});
  const uint8_t label = last_label_;
  last_label_ = static_cast<uint8_t>((label + 1) % 15);
  Exchange(std::string("L2 0C ") + kSbcCapabilities, {});
  EXPECT_TRUE(capture_.Contains("Remote SEP was not found"));

  // Categories 9 and 0xEE (a later version's) are skipped: the codec after
  // them is stored and the set-up goes on.
  last_label_ = label;
  Exchange("L2 0C 01 00 09 00 EE 02 11 11 07 06 00 00 FF FF 02 35",
           {std::string("?0 03 04 04 ") + kSbcConfiguration});
  EXPECT_TRUE(layer_->RemoteSeps().at(1).HasCapabilities());
  EXPECT_TRUE(capture_.Contains("Failed to set service category with status 0x80070057"));

  // An element running past the end: the complete ones are kept and the
  // chain goes on, here to a configuration that finds no codec, so ABORT.
  Restart(0x0103, false);
  ConnectFromThisSide();
  Exchange("L2 01 04 00", {"?0 0C 04"});
  Exchange("L2 0C 01 00 07 06 00 00 FF FF 02", {"?0 0A FC"});
  EXPECT_TRUE(layer_->RemoteSeps().at(1).HasCapabilities());
}

TEST_F(AvdtpInitiatorTest, RejectedGetAllCapabilitiesFallsBackToGetCapabilities) {
  ConnectFromThisSide();
  Exchange("L2 01 04 00", {"?0 0C 04"});
  Exchange("L3 0C 19", {"?0 02 04"});
  Exchange(std::string("L2 02 ") + kSbcCapabilities,
           {std::string("?0 03 04 04 ") + kSbcConfiguration});
}

TEST_F(AvdtpInitiatorTest, AnEndPointThatAnswersEmptyTwiceIsGivenUp) {
  ConnectFromThisSide();
  Exchange("L2 01 04 00 0C 00", {"?0 0C 04"});
  Exchange("L2 0C", {"?0 0C 04"});
  Exchange("L2 0C", {"?0 0C 0C"});
  Exchange(std::string("L2 0C ") + kSbcCapabilities,
           {std::string("?0 03 0C 04 ") + kSbcConfiguration});
}

// Each reject of the phone's: ABORT for the set-up signals (naming the remote
// SEID), a trace for the others; no state changes.
TEST_F(AvdtpInitiatorTest, RejectsOfThePhone) {
  struct Case {
    const char* reject;
    std::vector<std::string> answer;
  };
  const Case cases[] = {
      {"03 01 31", {"?0 0A 04"}},
      {"03 02 12", {"?0 0A 04"}},
      {"03 03 07 29", {"?0 0A 04"}},
      {"03 06 31", {"?0 0A 04"}},
      {"03 07 04 31", {"?0 0A 04"}},
      {"03 09 04 31", {"?0 0A 04"}},
      {"03 08 31", {"?0 0A 04"}},
      {"03 0A 31", {}},
      {"03 04 12", {}},
      {"03 05 00 19", {}},
      {"03 0B 19", {}},
      {"03 0D 19", {}},
      {"02 04 01 00", {}},
      {"02 05", {}},
      {"02 0B", {}},
      {"02 0D", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reject);
    Restart(0x0103, false);
    Configure(1);
    Reach(AVDTP_STATE_CONFIGURED);
    Exchange(c.reject, c.answer);
    EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_CONFIGURED);
  }
  // With no remote SEID yet, ABORT names none.
  Restart(0x0103, false);
  Exchange("03 01 31", {"?0 0A FC"});
  Exchange("L3 0A 12", {});
  EXPECT_TRUE(capture_.Contains("Abort error: 0x12"));
}

TEST_F(AvdtpInitiatorTest, AcceptedAbortAndCloseDropTheMediaChannel) {
  for (const char* accept : {"02 0A", "02 08"}) {
    SCOPED_TRACE(accept);
    Restart(0x0103, false);
    Configure(1);
    Reach(AVDTP_STATE_OPEN);
    const uint16_t media = OpenMediaChannel();
    Exchange(accept, {});
    EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_IDLE);
    EXPECT_EQ(layer_->MediaChannelId(), AvdtpProtocol::kNoChannel);
    EXPECT_FALSE(Peer().IsChannelOpen(media));
    EXPECT_EQ(layer_->RemoteSeid(), AvdtpProtocol::kNoSeid);
  }
  EXPECT_TRUE(capture_.Contains("[RECONFIG] No rediscovery required"));
}

// Accepts that move the stream, and accepts out of order that leave it.
TEST_F(AvdtpInitiatorTest, StreamAcceptsInEachState) {
  struct Case {
    AvdtpState state;
    const char* accept;
    AvdtpState after;
  };
  const Case cases[] = {
      {AVDTP_STATE_OPEN, "02 07", AVDTP_STATE_OPEN},  // a sink entered STREAMING itself
      {AVDTP_STATE_STREAMING, "02 09", AVDTP_STATE_OPEN},
      {AVDTP_STATE_IDLE, "02 09", AVDTP_STATE_IDLE},
      {AVDTP_STATE_IDLE, "02 06", AVDTP_STATE_IDLE},
      {AVDTP_STATE_IDLE, "02 08", AVDTP_STATE_IDLE},
      {AVDTP_STATE_STREAMING, "02 03", AVDTP_STATE_STREAMING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    Restart(0x0103, false);
    Reach(c.state);
    Exchange(c.accept, {});
    EXPECT_EQ(layer_->AvdtpGetState(), c.after);
  }
}

TEST_F(AvdtpInitiatorTest, OpenAcceptWithAMediaChannelHeldAsksForNoOther) {
  Configure(1);
  Reach(AVDTP_STATE_CONFIGURED);
  OpenMediaChannel();
  Exchange("02 06", {});
  EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_OPEN);
  EXPECT_FALSE(Peer().WaitChannelRequest(std::chrono::milliseconds(0)));
}

TEST_F(AvdtpInitiatorTest, RequestsRefuseWhatTheyCannotSend) {
  EXPECT_EQ(layer_->AvdtpGetCapabilitiesRequest(5), plat::E_FAIL);
  EXPECT_TRUE(capture_.Contains("Failed to find SEP at specified SEID {5}"));
  EXPECT_EQ(layer_->AvdtpReceivedDiscoverResponse({}), plat::E_INVALIDARG);
  EXPECT_TRUE(Written().empty());
  layer_->AvdtpDestroy();
  EXPECT_EQ(layer_->AvdtpOpenRequest(), plat::E_FAIL);
}

}  // namespace
}  // namespace avdtp_test
