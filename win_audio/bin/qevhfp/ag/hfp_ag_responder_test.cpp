#include "win_audio/bin/qevhfp/ag/hfp_ag_responder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/kernel_test_support.h"
#include "platform/kernel/work_item.h"
#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"
#include "win_audio/bin/qevhfp/hfp_device_test_support.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"

namespace qev::hfp {
namespace {

using namespace plat;  // NTSTATUS values
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
const std::string kBrsf = "\r\n+BRSF: 576\r\n";
const std::string kCindList =
    "\r\n+CIND: (\"service\",(0-1)),(\"call\",(0-1)),(\"callsetup\",(0-3)),(\"callheld\",(0-2)),"
    "(\"signal\",(0-5)),(\"roam\",(0-1)),(\"battchg\",(0-5))\r\n";
const std::string kCind = "\r\n+CIND: 0,0,0,0,5,0,3\r\n";
const std::string kChld = "\r\n+CHLD: (2,1)\r\n";
const std::string kBcs2 = "\r\n+BCS: 2\r\n";
const std::string kBcs1 = "\r\n+BCS: 1\r\n";
const std::string kDialing = "\r\n+CIEV: 3,2\r\n";

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// ---- The command table on an engine record alone -----------------------------------

class ResponderTableTest : public kern::testing::PoolAccountTest {
 protected:
  // Each text is one relay message's; the replies of all of them.
  Texts Answer(const Texts& messages) {
    Texts replies;
    for (const std::string& text : messages) {
      for (std::string& reply : HfpAgAnswer(&engine_, Bytes(text))) replies.push_back(reply);
    }
    return replies;
  }
  HfpEngineContext engine_;
};

TEST_F(ResponderTableTest, TheIndicatorListIsTheFixed132Bytes) {
  EXPECT_EQ(kCindList.size(), 132u);
  EXPECT_EQ(Answer({"AT+CIND=?\r"}), (Texts{kCindList, kOk}));
}

TEST_F(ResponderTableTest, HeadsetInputGetsErrorOrTheTableAnswerAndNeverMore) {
  const std::string longest = "AT+VGS=" + std::string(142, '9') + "\r";  // 150 bytes, CR included
  ASSERT_EQ(longest.size(), HFP_RELAY_MAX_DATA);
  struct Case {
    const char* what;
    Texts messages;  // one text per relay message
    Texts replies;
  } cases[] = {
      {"unknown command", {"AT+CKPD=200\r"}, {kError}},
      {"bare AT", {"AT\r"}, {kError}},
      {"lower case is another command", {"at+brsf=59\r"}, {kError}},
      {"bytes that are no text", {"\x80\xff\x01\x7f\r"}, {kError}},
      {"hold value outside the list", {"AT+CHLD=1\r"}, {kError}},
      {"hold list", {"AT+CHLD=?\r"}, {kChld, kOk}},
      {"codec outside the two", {"AT+BCS=3\r"}, {kError}},
      {"codec missing", {"AT+BCS=\r"}, {kError}},
      {"dial of another number", {"ATD5551234;\r"}, {kError}},
      {"dial of the known number", {"ATD1234567;\r"}, {kOk, kDialing}},
      {"memory dial of any location", {"ATD>99;\r"}, {kOk, kDialing}},
      {"last number", {"AT+BLDN\r"}, {kOk, kDialing}},
      {"one tone, one OK", {"AT+VTS=1\r"}, {kOk}},
      {"answer gives no reply", {"ATA\r"}, {}},
      {"operator format, then name",
       {"AT+COPS=3,0\r", "AT+COPS?\r"},
       {kOk, "\r\n+COPS: 0,0,0\r\n", kOk}},
      {"parameters after the compared bytes", {"AT+BRSF=xyz,,\r"}, {kBrsf, kOk}},
      {"line ends between commands", {"\r\n\r\nAT+CIND?\r\n"}, {kCind, kOk}},
      {"nothing but line ends", {"\r\r\n\n"}, {}},
      {"missing terminator waits", {"AT+BRSF=59"}, {}},
      {"terminator in the next message", {"AT+BRSF=59", "\r"}, {kBrsf, kOk}},
      {"split in three", {"AT+CI", "ND", "?\r"}, {kCind, kOk}},
      {"joined in one", {"AT+VGS=5\rAT+VGM=5\rAT+CHLD=?\r"}, {kOk, kOk, kChld, kOk}},
      {"joined with half of the next", {"AT+CMEE=1\rAT+CL", "IP=1\r"}, {kOk, kOk}},
      {"longest command", {longest}, {kOk}},
      {"one byte too long", {longest.substr(0, 149), "9\r"}, {kError}},
      {"far too long, then a good one",
       {std::string(150, 'A'), std::string(150, 'B'), "C\rAT+CIND?\r"},
       {kError, kCind, kOk}},
  };
  for (const Case& c : cases) {
    engine_.at_line_fill = 0;
    engine_.at_line_overlong = false;
    EXPECT_EQ(Answer(c.messages), c.replies) << c.what;
  }
}

TEST_F(ResponderTableTest, AFailedReplyIsFollowedByErrorOnlyInTheServiceLevelRows) {
  struct Case {
    const char* command;
    Texts attempted;
  } cases[] = {
      {"AT+BRSF=59\r", {kBrsf, kError}},              // the OK still due becomes ERROR
      {"AT+CIND=?\r", {kCindList, kError}},           //
      {"AT+COPS?\r", {"\r\n+COPS: 0,0,0\r\n", kOk}},  // call rows send on regardless
      {"AT+CHLD=?\r", {kChld, kOk}},
  };
  for (const Case& c : cases) {
    Texts attempted;
    HfpAgFeed(&engine_, Bytes(c.command), [&](std::string_view reply) {
      attempted.emplace_back(reply);
      return attempted.size() == 1 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    });
    EXPECT_EQ(attempted, c.attempted) << c.command;
  }
}

TEST_F(ResponderTableTest, CodecsOfferedDecideTheSelection) {
  struct Case {
    const char* bac;
    uint32_t allowed;
    std::string selection;
  } cases[] = {
      {"AT+BAC=1,2\r", 1, kBcs2},
      {"AT+BAC=2,1\r", 1, kBcs2},
      {"AT+BAC=1\r", 1, kBcs1},
      {"AT+BAC=1,2\r", 0, kBcs1},
  };
  for (const Case& c : cases) {
    engine_.wide_band_allowed = c.allowed;
    engine_.slc_state = 3;
    EXPECT_EQ(Answer({c.bac}), Texts{kOk}) << c.bac;
    EXPECT_EQ(engine_.codec_negotiation_seen.load(), 1u);
    EXPECT_EQ(Answer({"AT+BCC\r"}), (Texts{kOk, c.selection})) << c.bac;
    engine_.codec_selection_timer.Cancel();
  }
  // Without the relay link the timer's selection is not sent.
  engine_.slc_state = 0;
  EXPECT_EQ(HfpAgSendCodecSelection(&engine_), STATUS_UNSUCCESSFUL);
}

TEST_F(ResponderTableTest, ConfirmedCodecSetsTheBandAndTheServiceLevelConnection) {
  struct Case {
    const char* bcs;
    uint32_t allowed;
    std::string reply;
    uint32_t slc;
    uint32_t wide;
  } cases[] = {
      {"AT+BCS=2\r", 1, kOk, 1, 1},
      {"AT+BCS=1\r", 1, kOk, 1, 0},
      {"AT+BCS=2\r", 0, kError, 3, 0},  // wide band refused: nothing else changes
      {"AT+BCS=7\r", 1, kError, 3, 0},
  };
  for (const Case& c : cases) {
    engine_.wide_band_allowed = c.allowed;
    engine_.wide_band_in_use = 0;
    engine_.slc_state = 3;
    engine_.slc_change.Clear();
    // Framing left mid-frame in the other band: a selection starts it over.
    engine_.packet_path.wide_band = 1 - c.wide;
    engine_.packet_path.receive_fill = 5;
    engine_.packet_path.first_frame = 0;
    // A band switch to the other band that a control asked for before the
    // selection, not yet taken by the path: the selection is the later word.
    const bool selected = c.slc == 1;
    if (selected) HfpRequestTuning(&engine_.tuning, kTuneBand, 1, c.wide == 0);
    EXPECT_EQ(Answer({c.bcs}), Texts{c.reply}) << c.bcs;
    HfpApplyTuning(&engine_.tuning, &engine_.packet_path);
    EXPECT_EQ(engine_.slc_state.load(), c.slc) << c.bcs;
    EXPECT_EQ(engine_.slc_change.IsSignalled(), c.slc == 1) << c.bcs;
    EXPECT_EQ(engine_.wide_band_in_use.load(), c.wide) << c.bcs;
    EXPECT_EQ(engine_.packet_path.wide_band, selected ? c.wide : 1 - c.wide) << c.bcs;
    EXPECT_EQ(engine_.packet_path.sequence_check, selected ? c.wide : 0u) << c.bcs;
    EXPECT_EQ(engine_.packet_path.receive_fill, selected ? 0 : 5) << c.bcs;
    EXPECT_EQ(engine_.packet_path.first_frame, selected ? 1u : 0u) << c.bcs;
  }
}

TEST_F(ResponderTableTest, RelaySlotsOfOtherTypesAreRefused) {
  std::array<uint8_t, HFP_RELAY_INDICATION_SIZE> slot{};
  plat::bytes::StoreLe32(slot.data(), HFP_RELAY_LINK_UP);
  EXPECT_EQ(HfpAgHandleAtCommand(&engine_, slot.data()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(HfpAgHandleAtCommand(nullptr, slot.data()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(HfpAgHandleAtCommand(&engine_, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(HFPSendATResponse(nullptr, nullptr, 0), STATUS_INVALID_PARAMETER);
}

// ---- A headset through the driver: relay controls, engine thread, parked reads ------

// Plays the service's relay reader: keeps reads parked on the driver and
// records, in order, the text of every type-6 message they complete with.
class RelayReader {
 public:
  explicit RelayReader(kern::DeviceObject* device) : device_(device) {}
  ~RelayReader() { Stop(); }

  void Park(size_t count) {
    for (size_t i = 0; i < count; ++i) ParkOne();
  }
  // Parks no new read when one completes.
  void SetRepark(bool repark) {
    std::lock_guard<std::mutex> held(mutex_);
    repark_ = repark;
  }
  // Cancels the reads still parked and frees every request.
  void Stop() {
    SetRepark(false);
    std::vector<Read*> reads;
    {
      std::lock_guard<std::mutex> held(mutex_);
      for (auto& read : reads_) reads.push_back(read.get());
    }
    for (Read* read : reads) kern::CancelRequest(read->request);
    std::lock_guard<std::mutex> held(mutex_);
    for (auto& read : reads_) kern::FreeRequest(read->request);
    reads_.clear();
  }
  bool WaitForReplies(size_t count) {
    std::unique_lock<std::mutex> held(mutex_);
    return changed_.wait_for(held, 10s, [&] { return replies_.size() >= count; });
  }
  Texts Replies() {
    std::lock_guard<std::mutex> held(mutex_);
    return replies_;
  }
  Texts TakeReplies() {
    std::lock_guard<std::mutex> held(mutex_);
    return std::exchange(replies_, {});
  }

 private:
  struct Read {
    kern::Request* request = nullptr;
    kern::Event done;
    kern::IoStatusBlock status;
    std::array<uint8_t, HFP_RELAY_INDICATION_SIZE> output{};
    RelayReader* reader = nullptr;
  };

  void ParkOne() {
    auto read = std::make_unique<Read>();
    read->reader = this;
    read->request =
        kern::BuildDeviceControl(IOCTL_HFP_READ_MESSAGE, device_, nullptr, 0, read->output.data(),
                                 HFP_RELAY_INDICATION_SIZE, false, &read->done, &read->status);
    ASSERT_NE(read->request, nullptr);
    kern::SetCompletionRoutine(read->request, &Completed, read.get(), true, true, false);
    Read* raw = read.get();
    {
      std::lock_guard<std::mutex> held(mutex_);
      reads_.push_back(std::move(read));
    }
    EXPECT_EQ(kern::CallDriver(device_, raw->request), STATUS_PENDING);
  }

  // Runs in the thread that completes the read, before the output is copied back.
  static kern::Status Completed(kern::DeviceObject*, kern::Request* request, void* context) {
    auto* read = static_cast<Read*>(context);
    RelayReader* self = read->reader;
    const auto* bytes = static_cast<const uint8_t*>(request->system_buffer);
    bool repark = false;
    {
      std::lock_guard<std::mutex> held(self->mutex_);
      if (NtSuccess(request->io_status.status)) {
        EXPECT_EQ(request->io_status.information, HFP_RELAY_INDICATION_SIZE);
        auto message = DecodeHfpRelayIndication(bytes, HFP_RELAY_INDICATION_SIZE);
        EXPECT_TRUE(message && message->type == HFP_RELAY_AT_FOR_HEADSET);
        if (message) {
          self->replies_.emplace_back(message->data.begin(),
                                      message->data.begin() + message->length);
          // Nothing but zeros after the text.
          EXPECT_TRUE(std::all_of(bytes + 8 + message->length, bytes + HFP_RELAY_INDICATION_SIZE,
                                  [](uint8_t b) { return b == 0; }));
        }
      } else {
        self->replies_.push_back("<failed>");
      }
      repark = self->repark_;
      self->changed_.notify_all();
    }
    if (repark) self->ParkOne();
    return STATUS_SUCCESS;
  }

  kern::DeviceObject* const device_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool repark_ = true;                        // under mutex_
  std::vector<std::unique_ptr<Read>> reads_;  // under mutex_
  Texts replies_;                             // under mutex_
};

class HeadsetTest : public testing::HfpDeviceTest {
 protected:
  void SetUp() override {
    level_ = driver_trace::Level();
    driver_trace::SetLevel(driver_trace::kInfo);
    StartDevice();
    reader_.emplace(device_);
    reader_->Park(kParkedReadSlots);
  }
  void TearDown() override {
    reader_.reset();
    StopDevice();
    driver_trace::SetLevel(level_);
    PoolAccountTest::TearDown();
  }
  // One relay message from the service; returns when the engine acted on it.
  void Relay(uint32_t type, const std::string& text = {}) {
    auto message = EncodeHfpRelayIndication(type, reinterpret_cast<const uint8_t*>(text.data()),
                                            static_cast<uint32_t>(text.size()));
    ASSERT_TRUE(message);
    trace_.Clear();
    kern::Event done;
    kern::IoStatusBlock status;
    kern::Request* request =
        kern::BuildDeviceControl(IOCTL_HFP_WRITE_MESSAGE, device_, message->data(),
                                 HFP_RELAY_INDICATION_SIZE, nullptr, 0, false, &done, &status);
    ASSERT_NE(request, nullptr);
    kern::CallDriver(device_, request);
    EXPECT_EQ(status.status, STATUS_SUCCESS);
    kern::FreeRequest(request);
    ASSERT_TRUE(trace_.WaitFor("relay message " + std::to_string(type) + " handled"));
  }
  // The headset's text, as the service relays it; the replies it got.
  Texts Say(const std::string& text) {
    Relay(HFP_RELAY_AT_FROM_HEADSET, text);
    return reader_->TakeReplies();
  }

  plat::debug_output::Capture trace_;
  uint32_t level_ = 0;
  std::optional<RelayReader> reader_;
};

// A headset's service-level connection, byte for byte, then its codec; the
// cases are one headset's links one after another.
TEST_F(HeadsetTest, ServiceLevelConnectionAndCodecNegotiation) {
  struct Case {
    const char* headset;
    const char* bac;  // nullptr: the headset does not negotiate codecs
    std::string selection;
    uint32_t wide;
  } cases[] = {
      {"mSBC offered", "AT+BAC=1,2\r", kBcs2, 1},
      {"CVSD only", "AT+BAC=1\r", kBcs1, 0},
      {"no codec negotiation", nullptr, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headset);
    Relay(HFP_RELAY_LINK_UP);
    ASSERT_EQ(HfpGetSlcState(Engine()), 3u);
    EXPECT_EQ(Say("AT+BRSF=191\r"), (Texts{kBrsf, kOk}));
    if (c.bac != nullptr) {
      EXPECT_EQ(Say(c.bac), Texts{kOk});
    }
    EXPECT_EQ(Say("AT+CIND=?\r"), (Texts{kCindList, kOk}));
    EXPECT_EQ(Say("AT+CIND?\r"), (Texts{kCind, kOk}));
    EXPECT_EQ(Say("AT+CMER=3,0,0,1\r"), Texts{kOk});
    EXPECT_EQ(HfpGetSlcState(Engine()), c.bac != nullptr ? 3u : 1u);
    EXPECT_EQ(Say("AT+CHLD=?\r"), (Texts{kChld, kOk}));
    if (c.bac != nullptr) {
      // A second after AT+BAC the gateway selects the codec.
      clock_->Advance(1s);
      ASSERT_TRUE(reader_->WaitForReplies(1));
      EXPECT_EQ(reader_->TakeReplies(), Texts{c.selection});
      EXPECT_EQ(Say(c.wide ? "AT+BCS=2\r" : "AT+BCS=1\r"), Texts{kOk});
      EXPECT_EQ(HfpGetSlcState(Engine()), 1u);
      EXPECT_EQ(Engine()->wide_band_in_use.load(), c.wide);
    }
    // The next case is the same headset's next link: what this link said of
    // codecs is forgotten with it.
    Relay(HFP_RELAY_LINK_DOWN);
    EXPECT_EQ(HfpGetSlcState(Engine()), 0u);
    EXPECT_EQ(Engine()->wide_band_in_use.load(), 0u);
  }
}

// The engine tells the port of a service-level change on its own thread,
// holding the adapter and its miniport meanwhile. When the device goes in
// that moment, the engine's thread lets go of the last reference, directly or
// through the miniport: the adapter still ends, with its engine, although its
// end waits for that very thread.
TEST_F(HeadsetTest, ADeviceGoneWhileTheEngineNotifiesItsPortEndsWithItsEngine) {
  for (bool miniport_last : {false, true}) {
    SCOPED_TRACE(miniport_last ? "miniport released last" : "adapter released last");
    if (device_ == nullptr) {
      StartDevice();
      reader_.emplace(device_);
      reader_->Park(kParkedReadSlots);
    }
    testing::HeldJackNotice notice(miniport_last);
    Engine()->notify_jack_change = &testing::HeldJackNotice::Notice;
    Relay(HFP_RELAY_LINK_UP);
    ASSERT_TRUE(notice.WaitHeld());
    reader_.reset();
    StopDevice();
    notice.LetGo();
    ASSERT_TRUE(notice.WaitDone());
    kern::FlushSystemWork();
    EXPECT_TRUE(kern::OutstandingPool().empty()) << kern::DescribeOutstandingPool();
  }
}

TEST_F(HeadsetTest, CommandsSplitAndJoinedAcrossRelayMessages) {
  EXPECT_EQ(Say("AT+BR"), Texts{});
  EXPECT_EQ(Say("SF=191\rAT+CIND=?\rAT+CI"), (Texts{kBrsf, kOk, kCindList, kOk}));
  EXPECT_EQ(Say("ND?\r"), (Texts{kCind, kOk}));
  // A lost relay link forgets the half command.
  EXPECT_EQ(Say("AT+CH"), Texts{});
  Relay(HFP_RELAY_LINK_DOWN);
  EXPECT_EQ(Say("LD=?\r"), Texts{kError});
}

TEST_F(HeadsetTest, RepliesWithoutAParkedReadAreLost) {
  reader_->SetRepark(false);
  // Four reads for six replies: the last two are lost, nothing else breaks.
  EXPECT_EQ(Say("AT+CHLD=?\rAT+CIND?\rAT+BRSF=1\r"), (Texts{kChld, kOk, kCind, kOk}));
  reader_->SetRepark(true);
  reader_->Park(1);
  EXPECT_EQ(Say("AT+VGS=7\r"), Texts{kOk});
}

TEST_F(HeadsetTest, SimulatedCallRingsUntilAnswered) {
  std::thread call([&] { EXPECT_EQ(HfpAgSimulateIncomingCall(Engine()), STATUS_SUCCESS); });
  const std::string ring = "\r\nRING\r\n", clip = "\r\n+CLIP: \"1234567\",129\r\n";
  ASSERT_TRUE(reader_->WaitForReplies(3));
  EXPECT_EQ(clip.size(), 24u);
  Relay(HFP_RELAY_AT_FROM_HEADSET, "ATA\r");
  call.join();
  EXPECT_EQ(reader_->TakeReplies(), (Texts{"\r\n+CIEV: 3,1\r\n", ring, clip, kOk,
                                           "\r\n+CIEV: 2,1\r\n", "\r\n+CIEV: 3,0\r\n"}));
  EXPECT_EQ(HfpAgEndCallSetup(Engine()), STATUS_SUCCESS);
  EXPECT_EQ(reader_->TakeReplies(), Texts{"\r\n+CIEV: 3,0\r\n"});
}

TEST_F(HeadsetTest, AnAnswerBeforeTheCallAnswersItAtTheFirstRing) {
  EXPECT_EQ(Say("ATA\r"), Texts{});
  EXPECT_EQ(HfpAgSimulateIncomingCall(Engine()), STATUS_SUCCESS);
  EXPECT_EQ(reader_->TakeReplies().size(), 6u);
  // With no read left at the first text the call ends there.
  reader_->Stop();
  EXPECT_EQ(HfpAgSimulateIncomingCall(Engine()), STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace qev::hfp
