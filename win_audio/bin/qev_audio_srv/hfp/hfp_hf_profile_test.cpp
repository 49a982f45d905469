// The hands-free profile and its requests against the protocol stack's real
// HFP unit, whose link is a fake that hands every line to a scripted
// gateway: what the application is sent (through the service's profile
// event queue, with recording fakes for the SDK server) and what the
// gateway is asked.
#include "win_audio/bin/qev_audio_srv/hfp/hfp_hf_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/interfaces/qevhfp.h"
#include "platform/os/clock.h"
#include "platform/sim/bt_peer_interfaces.h"
#include "platform/sim/qevhfp_sim.h"
#include "private/protocols/hfp_unit/bt_hfp_unit.h"
#include "private/protocols/hfp_unit/bt_hfp_unit_test_ag.h"
#include "private/protocols/hfp_unit/bt_hfp_unit_testing.h"
#include "private/protocols/os/bt_os.h"
#include "private/protocols/timer/bt_timer.h"
#include "private/protocols/write_task/bt_write_task.h"
#include "win_audio/bin/qev_audio_srv/hfp/qev_sco_mgr_timer.h"
#include "win_audio/bin/qev_audio_srv/service/service_profiles_test_fixture.h"

namespace {

namespace pi = plat::bt_peer_interfaces;

constexpr auto kBound = std::chrono::seconds(10);

// The gateway at the far end of the unit's link: every line the unit writes
// goes to the scripted gateway, whose replies come back as link reads, on a
// thread of its own (as the RFCOMM layer's read task would deliver them).
class GatewayLink {
 public:
  static GatewayLink*& Current() {
    static GatewayLink* link = nullptr;
    return link;
  }

  explicit GatewayLink(uint64_t address) {
    for (int i = 0; i < 6; ++i) address_[i] = static_cast<uint8_t>(address >> (8 * i));
    Current() = this;
    thread_ = std::thread([this] { Run(); });
  }
  ~GatewayLink() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      changed_.notify_all();
    }
    thread_.join();
    Current() = nullptr;
  }

  hfp_test::AgConfig& config() { return ag_.config(); }
  // Lines the unit wrote, without their CR.
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ag_.commands();
  }
  bool WaitForCommand(const std::string& line) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] {
      for (const std::string& c : ag_.commands()) {
        if (c == line) return true;
      }
      return false;
    });
  }
  // The gateway sends text on its own.
  void Send(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back({kRead, text});
    changed_.notify_all();
  }
  // The gateway drops the link.
  void Drop() {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back({kClose, ""});
    changed_.notify_all();
  }

  static uint16_t Open(const uint8_t*, uint8_t channel, HFP_UNIT_LINK_HANDLE* handle) {
    GatewayLink* self = Current();
    handle->server_channel = channel;
    std::memcpy(handle->remote_addr, self->address_, 6);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->channel_ = channel;
    self->pending_.push_back({kOpen, ""});
    self->changed_.notify_all();
    return 0;
  }
  static uint16_t Accept(HFP_UNIT_LINK_HANDLE*, uint8_t) { return 0; }
  static uint16_t AcceptCancel(uint8_t) { return 0; }
  // While held, the link's end after the unit closes it waits for
  // ReleaseClose (the gateway is slow to see it go).
  void HoldCloses(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_closes_ = hold;
  }
  void ReleaseClose() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_closes_ == 0) return;
    --held_closes_;
    pending_.push_back({kClose, ""});
    changed_.notify_all();
  }
  static uint16_t Close(HFP_UNIT_LINK_HANDLE*) {
    GatewayLink* self = Current();
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->hold_closes_) {
      ++self->held_closes_;
      return 0;
    }
    self->pending_.push_back({kClose, ""});
    self->changed_.notify_all();
    return 0;
  }
  static uint16_t Write(HFP_UNIT_LINK_HANDLE*, const uint8_t* data, uint16_t length) {
    GatewayLink* self = Current();
    std::lock_guard<std::mutex> lock(self->mutex_);
    const std::string reply =
        self->ag_.Receive(std::string(reinterpret_cast<const char*>(data), length));
    self->pending_.push_back({kWritten, std::string(reinterpret_cast<const char*>(data), length)});
    if (!reply.empty()) self->pending_.push_back({kRead, reply});
    self->changed_.notify_all();
    return 0;
  }

 private:
  enum Kind { kOpen, kRead, kWritten, kClose };
  struct Item {
    Kind kind;
    std::string data;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !pending_.empty(); });
      if (stop_) return;
      Item item = pending_.front();
      pending_.pop_front();
      HFP_UNIT_LINK_HANDLE h{};
      h.callback = BT_hfp_unit_link_event;
      h.server_channel = channel_;
      std::memcpy(h.remote_addr, address_, 6);
      lock.unlock();
      switch (item.kind) {
        case kOpen: BT_hfp_unit_link_event(HFP_UNIT_LINK_EVENT_OPEN, &h, 0, nullptr, 0); break;
        case kWritten: BT_hfp_unit_link_event(HFP_UNIT_LINK_EVENT_WRITE, &h, 0, nullptr, 0); break;
        case kRead:
          BT_hfp_unit_link_event(HFP_UNIT_LINK_EVENT_READ, &h, 0,
                                 reinterpret_cast<const uint8_t*>(item.data.data()),
                                 static_cast<uint16_t>(item.data.size()));
          break;
        case kClose: BT_hfp_unit_link_event(HFP_UNIT_LINK_EVENT_CLOSE, &h, 0, nullptr, 0); break;
      }
      lock.lock();
      changed_.notify_all();
    }
  }

  uint8_t address_[6] = {};
  uint8_t channel_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  hfp_test::ScriptedAg ag_{hfp_test::AgConfig{}};
  std::deque<Item> pending_;
  bool hold_closes_ = false;
  int held_closes_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

const HFP_UNIT_LINK_OPS kGatewayOps = {GatewayLink::Open, GatewayLink::Accept,
                                       GatewayLink::AcceptCancel, GatewayLink::Close,
                                       GatewayLink::Write};

// The profile with its remote address given (no device is opened).
class TestHfProfile : public _HfpHfProfile {
 public:
  explicit TestHfProfile(uint64_t address) : _HfpHfProfile(L"", nullptr) {
    SetRemoteAddress(address);
  }
};

// A SCO manager channel that takes every request.
class AcceptingScoChannel : public QevScoManagerChannel {
 public:
  uint32_t Status() const override { return 0; }
  bool Write(const HfpScoData& request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    codes_.push_back(request.code);
    return true;
  }
  std::vector<uint32_t> Codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> codes_;
};

// The service-wide state as the Plug and Play manager hands it over.
struct ServiceStates : PowerStates {
  explicit ServiceStates(QevAudioService& s) : service(s) {}
  uint32_t HfpHfState() override { return static_cast<uint32_t>(service.HfpHfState()); }
  QevAudioService& service;
};

class HfpHfProfileTest : public ServiceProfilesTest {
 protected:
  void SetUp() override {
    ServiceProfilesTest::SetUp();
    ASSERT_EQ(BT_write_task_init(), BT_SUCCESS);
    ASSERT_EQ(BT_write_task_bt_on(), BT_SUCCESS);
    BT_timer_init();
    BT_timer_bt_on();
    BT_hfp_unit_testing_reset();
    BT_hfp_unit_testing_set_link_ops(&kGatewayOps);
    gateway_ = std::make_unique<GatewayLink>(kPhone);
    gateway_->config().features = 545;
    profile_ = std::make_shared<TestHfProfile>(kPhone);
    fakes_->AddProfile(profile_);
    profile_->SetScoManager(sco_);
    ASSERT_EQ(0u, service_->EventQueue().Start());
    ASSERT_EQ(0u, service_->HfpHfInitialize(profile_.get(), "502", "2", 3));
    ASSERT_EQ(HFP_STATE_START, service_->HfpHfState());
  }
  void TearDown() override {
    (void)service_->HfpHfUninitialize(profile_.get());
    profile_->Shutdown();
    (void)service_->EventQueue().Stop();
    gateway_.reset();
    BT_timer_shutdown();
    BT_write_task_shutdown();
    BT_hfp_unit_testing_reset();
    profile_.reset();
    ServiceProfilesTest::TearDown();
  }

  void Connect() {
    ASSERT_TRUE(profile_->HfConnect(kPhone, 3, 0));
    ASSERT_EQ(HFP_STATE_OPERATION, service_->HfpHfState());
    ASSERT_TRUE(WaitForCompletions(1));  // the follow-up query's end
    fakes_->ClearSent();
  }

  // Indicators 242 and 243 the application was sent so far.
  std::string SentText() {
    std::string out;
    for (const SentEvent& e : fakes_->Sent()) out += std::to_string(e.indicator) + " ";
    return out;
  }
  std::vector<uint32_t> Completions() {
    std::vector<uint32_t> out;
    for (const SentEvent& e : fakes_->Sent()) {
      if (e.indicator == 242 || e.indicator == 243) out.push_back(e.indicator);
    }
    return out;
  }
  bool WaitForCompletions(size_t count,
                          std::chrono::milliseconds bound = std::chrono::milliseconds(kBound)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (Completions().size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  bool WaitForIndicator(uint32_t indicator) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      for (const SentEvent& e : fakes_->Sent()) {
        if (e.indicator == indicator) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      (void)fakes_->WaitForSent(fakes_->Sent().size() + 1);
    }
  }
  // Until `done` holds (polled; bounded).
  template <typename Done>
  static bool WaitUntil(Done done) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  bool WaitForState(int32_t state) {
    return WaitUntil([&] { return service_->HfpHfState() == state; });
  }
  // The unit's events for a gateway's set-up report and for its OK.
  static constexpr char kSetUpReport[] = "HfpUnitEventNotificationCallback Event indicator: 0x14";
  static constexpr char kResultOk[] = "HfpUnitEventNotificationCallback Event indicator: 0x2d";
  // Until more than `before` lines holding `text` have been traced.
  bool WaitForMore(const char* text, size_t before) {
    return WaitUntil([&] { return capture_.Count(text) > before; });
  }
  // Until the gateway's OK to a dial and the set-up report after it have
  // been read (`before`: the set-up reports read before the dial): the dial's
  // state comes as the command goes out, and a command sent while the unit
  // still waits for that OK is refused.
  bool WaitForDialAnswered(size_t before) { return WaitForMore(kSetUpReport, before); }

  // Until the profile holds the gateway's call indicator `value`.
  bool WaitForCall(uint32_t value) {
    return WaitUntil([&] { return profile_->Call() == value; });
  }

  std::unique_ptr<GatewayLink> gateway_;
  std::shared_ptr<AcceptingScoChannel> sco_ = std::make_shared<AcceptingScoChannel>();
  std::shared_ptr<TestHfProfile> profile_;
};

TEST_F(HfpHfProfileTest, ConnectSetsUpTheLinkAndTellsTheDriver) {
  ASSERT_TRUE(profile_->HfConnect(kPhone, 3, 0));
  EXPECT_EQ(HFP_STATE_OPERATION, service_->HfpHfState());
  ASSERT_TRUE(WaitForCompletions(1));
  EXPECT_EQ((std::vector<uint32_t>{243}), Completions());  // one end for the connect
  const std::vector<std::string> commands = gateway_->Commands();
  EXPECT_EQ("AT+BRSF=502", commands.front());
  EXPECT_EQ("AT+BTRH?", commands.back());
  // The driver registers for the link and learns the link is up.
  EXPECT_EQ((std::vector<uint32_t>{HFP_SCO_ACCEPT_CONNECT_REQ, HFP_SLC_CONNECT_IND}),
            sco_->Codes());
  // A second connect while connected is refused.
  EXPECT_FALSE(profile_->HfConnect(kPhone, 3, 0));
}

// The profile goes while a connect waits for its last follow-up query, with
// the largest time-out a client may set: the query ends with 242 and the
// connect returns at once instead of waiting out the time-out; no request
// starts afterwards.
TEST_F(HfpHfProfileTest, EndingTheRequestsReleasesAWaitingConnect) {
  ASSERT_EQ(0u, service_->SetTimeout(4294967));
  gateway_->config().silent_on.insert("AT+BTRH?");
  auto connect = std::async(std::launch::async, [&] { return profile_->HfConnect(kPhone, 3, 0); });
  ASSERT_TRUE(gateway_->WaitForCommand("AT+BTRH?"));
  profile_->HfEndRequests();
  ASSERT_EQ(connect.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(connect.get());  // the link came up; only a query was cut short
  ASSERT_TRUE(WaitForCompletions(1));
  EXPECT_EQ((std::vector<uint32_t>{242}), Completions());
  EXPECT_FALSE(profile_->HfCallHangUp(0));
  EXPECT_FALSE(profile_->HfConnect(kPhone, 3, 0));
}

// The phone confirms the application's disconnect and leaves at once; the
// request's thread is scheduled only after the device's removal has begun.
// The confirmed disconnect still reaches the application as 243, once, and
// before the removal is announced (the removal runs as the Plug and Play
// manager's does: the profile leaves the table, is uninitialised and shut
// down, and only then is the device's removal sent).
TEST_F(HfpHfProfileTest, AnAnswerHandedOverBeforeTheDeviceGoesReachesTheApplicationFirst) {
  Connect();
  struct HeldAnswers {
    HeldAnswers() { QevRequestTimer::SetHandedOverRunAfterRetirement(true); }
    ~HeldAnswers() { QevRequestTimer::SetHandedOverRunAfterRetirement(false); }
  } held;
  capture_.Clear();
  ASSERT_TRUE(profile_->HfDisconnect(0, 0));
  // The unit's confirmation waits with the request's thread.
  ASSERT_TRUE(capture_.WaitFor("Wait on getCB_EventHandle"));
  EXPECT_TRUE(Completions().empty());
  fakes_->RemoveProfile(profile_);
  (void)service_->HfpHfUninitialize(profile_.get());
  profile_->Shutdown();
  // The device's removal would be announced here.
  EXPECT_EQ((std::vector<uint32_t>{243}), Completions());
  EXPECT_FALSE(capture_.Contains("The profile goes: its pending request ends"));
}

// The phone leaves while the application's disconnect waits for the link's
// end: the device's removal overtakes the unit's confirmation. The link
// goes with the profile, so the disconnect still ends as done (243), once,
// before the removal is announced; the late confirmation adds nothing.
TEST_F(HfpHfProfileTest, ADisconnectOvertakenByTheDevicesRemovalEndsAsDone) {
  Connect();
  gateway_->HoldCloses(true);
  ASSERT_TRUE(profile_->HfDisconnect(0, 0));
  fakes_->RemoveProfile(profile_);
  (void)service_->HfpHfUninitialize(profile_.get());
  profile_->Shutdown();
  // The device's removal would be announced here.
  EXPECT_EQ((std::vector<uint32_t>{243}), Completions());
  gateway_->ReleaseClose();
  EXPECT_FALSE(WaitForCompletions(2, std::chrono::milliseconds(200)));
}

// Every request ends with exactly one 242 or 243.
TEST_F(HfpHfProfileTest, EachRequestEndsOnce) {
  Connect();
  struct Case {
    const char* name;
    std::function<bool()> command;
    const char* line;
    std::string answer;  // what the gateway says after OK
    uint32_t end;
    int32_t state_after;
  };
  const Case cases[] = {
      {"dial", [&] { return profile_->HfDial(0, "5551234", 7); }, "ATD5551234;",
       "\r\n+CIEV: 3,2\r\n\r\n+CIEV: 2,1\r\n\r\n+CIEV: 3,0\r\n", 243, HFP_STATE_CALL_ACTIVE},
      {"dtmf", [&] { return profile_->HfSendDtmf(0, "7", 1); }, "AT+VTS=7", "", 243,
       HFP_STATE_CALL_ACTIVE},
      {"hold", [&] { return profile_->HfCallHold(0, 0); }, "AT+CHLD=2", "", 243,
       HFP_STATE_CALL_ACTIVE},
      {"hang up", [&] { return profile_->HfCallHangUp(0); }, "AT+CHUP", "\r\n+CIEV: 2,0\r\n", 243,
       HFP_STATE_OPERATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_->ClearSent();
    gateway_->config().replies[c.line] = "\r\nOK\r\n" + c.answer;
    ASSERT_TRUE(c.command());
    ASSERT_TRUE(gateway_->WaitForCommand(c.line));
    ASSERT_TRUE(WaitForCompletions(1)) << c.line;
    EXPECT_TRUE(WaitForState(c.state_after)) << service_->HfpHfState();
    // Nothing more arrives for the request.
    EXPECT_FALSE(WaitForCompletions(2, std::chrono::milliseconds(200)));
    EXPECT_EQ((std::vector<uint32_t>{c.end}), Completions());
  }
}

TEST_F(HfpHfProfileTest, AnUnansweredRequestEndsWithOne242AndALateAnswerDoesNotBlock) {
  Connect();
  // The 5-second request time-out lasts 250 ms for the dial only: the
  // hang-up below must not time out on a busy machine.
  std::optional<plat::ScopedWaitScale> fast(std::in_place, 5);
  gateway_->config().silent_on.insert("ATD5551234;");
  ASSERT_TRUE(profile_->HfDial(0, "5551234", 7));
  ASSERT_TRUE(WaitForCompletions(1));
  EXPECT_EQ((std::vector<uint32_t>{242}), Completions());
  EXPECT_EQ(HFP_STATE_OPERATION, service_->HfpHfState());
  // The gateway answers late: the unit gave the dial up at the time-out, so
  // the answer is an OK with nothing outstanding; it goes to the queue on its
  // own (whose reader has no use for it), and the stack's thread that
  // carries it is not held.
  gateway_->Send("\r\nOK\r\n");
  ASSERT_TRUE(capture_.WaitFor("Unsupported unsolicited indicator type: 0x2d"));
  EXPECT_FALSE(WaitForCompletions(2, std::chrono::milliseconds(300)));
  fast.reset();
  // The profile takes the next command.
  gateway_->config().replies["AT+CHUP"] = "\r\nOK\r\n\r\n+CIEV: 3,0\r\n";
  ASSERT_TRUE(profile_->HfCallHangUp(0));
  ASSERT_TRUE(WaitForCompletions(2));
  EXPECT_EQ((std::vector<uint32_t>{242, 243}), Completions());
}

// A dial the gateway accepted still waits for its call; a hang-up replaces
// it, and the dial ends without a word of its own.
TEST_F(HfpHfProfileTest, AReplacedRequestRetiresSilently) {
  Connect();
  plat::ScopedWaitScale fast(5);
  gateway_->config().replies["ATD5551234;"] = "\r\nOK\r\n";
  ASSERT_TRUE(profile_->HfDial(0, "5551234", 7));
  ASSERT_TRUE(WaitForState(HFP_STATE_DIAL));
  gateway_->config().replies["AT+CHUP"] = "\r\nOK\r\n\r\n+CIEV: 3,0\r\n";
  ASSERT_TRUE(profile_->HfCallHangUp(0));
  ASSERT_TRUE(WaitForCompletions(1));
  // Well past the dial's time-out: still the hang-up's end alone.
  EXPECT_FALSE(WaitForCompletions(2, std::chrono::milliseconds(600)));
  EXPECT_EQ((std::vector<uint32_t>{243}), Completions());
}

// The far end answers a dialled call: the gateway reports call 1, then
// callsetup 0. An application that hangs up on the first may have its hang-up
// under way when the second arrives; the hang-up still ends only after the
// gateway's answer to AT+CHUP.
TEST_F(HfpHfProfileTest, AHangUpEndsWithTheGatewaysAnswerNotALateCallSetupEnd) {
  struct Case {
    const char* name;
    std::string answer;
    bool call_ends_later;  // the call's end follows the answer on its own
  };
  const Case cases[] = {
      {"answer and the call's end together", "\r\nOK\r\n\r\n+CIEV: 2,0\r\n", false},
      {"answer, then the call's end", "\r\nOK\r\n", true},
  };
  Connect();
  size_t hang_ups = 0;
  const auto hang_up_sent = [&] {
    const std::vector<std::string> lines = gateway_->Commands();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), "AT+CHUP")) == hang_ups;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_->ClearSent();
    gateway_->config().replies["ATD5551234;"] = "\r\nOK\r\n\r\n+CIEV: 3,2\r\n";
    const size_t set_ups = capture_.Count(kSetUpReport);
    ASSERT_TRUE(profile_->HfDial(0, "5551234", 7));
    ASSERT_TRUE(WaitForState(HFP_STATE_DIAL));
    ASSERT_TRUE(WaitForDialAnswered(set_ups));
    gateway_->Send("\r\n+CIEV: 2,1\r\n");
    ASSERT_TRUE(WaitForState(HFP_STATE_CALL_ACTIVE));
    ASSERT_TRUE(WaitForCall(1));
    gateway_->config().silent_on.insert("AT+CHUP");
    ASSERT_TRUE(profile_->HfCallHangUp(0));
    ++hang_ups;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
    while (!hang_up_sent() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(hang_up_sent());
    gateway_->Send("\r\n+CIEV: 3,0\r\n");
    EXPECT_FALSE(WaitForCompletions(1, std::chrono::milliseconds(300)));
    gateway_->config().silent_on.erase("AT+CHUP");
    gateway_->Send(c.answer);
    if (c.call_ends_later) {
      EXPECT_FALSE(WaitForCompletions(1, std::chrono::milliseconds(300)));
      gateway_->Send("\r\n+CIEV: 2,0\r\n");
    }
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_EQ((std::vector<uint32_t>{243}), Completions());
    ASSERT_TRUE(WaitForState(HFP_STATE_OPERATION)) << service_->HfpHfState();
  }
}

// With no call up, a hang-up rejects a ringing call or cancels an outgoing
// one: the set-up's end is the hang-up's end, whether the gateway reports it
// before its OK or after it, and the request ends done (not at its
// time-out, unanswered).
TEST_F(HfpHfProfileTest, AHangUpWithNoCallUpEndsWithTheSetUpsEndInEitherOrder) {
  struct Case {
    const char* name;
    bool outgoing;  // a dialled call the far end has not answered; else a ringing call
    std::string answer;
  };
  const Case cases[] = {
      {"ringing, set-up end before OK", false, "\r\n+CIEV: 3,0\r\n\r\nOK\r\n"},
      {"ringing, OK before the set-up end", false, "\r\nOK\r\n\r\n+CIEV: 3,0\r\n"},
      {"outgoing, set-up end before OK", true, "\r\n+CIEV: 3,0\r\n\r\nOK\r\n"},
      {"outgoing, OK before the set-up end", true, "\r\nOK\r\n\r\n+CIEV: 3,0\r\n"},
  };
  Connect();
  // A call hung up first, ended by the call's end: no call is up after it.
  gateway_->config().replies["ATD5551234;"] = "\r\nOK\r\n\r\n+CIEV: 3,2\r\n";
  ASSERT_TRUE(profile_->HfDial(0, "5551234", 7));
  ASSERT_TRUE(WaitForState(HFP_STATE_DIAL));
  gateway_->Send("\r\n+CIEV: 2,1\r\n");
  ASSERT_TRUE(WaitForCall(1));
  gateway_->config().replies["AT+CHUP"] = "\r\nOK\r\n\r\n+CIEV: 2,0\r\n";
  ASSERT_TRUE(profile_->HfCallHangUp(0));
  ASSERT_TRUE(WaitForCompletions(1));
  ASSERT_TRUE(WaitForState(HFP_STATE_OPERATION)) << service_->HfpHfState();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_->ClearSent();
    if (c.outgoing) {
      gateway_->config().replies["ATD5551234;"] = "\r\nOK\r\n\r\n+CIEV: 3,2\r\n";
      const size_t set_ups = capture_.Count(kSetUpReport);
      ASSERT_TRUE(profile_->HfDial(0, "5551234", 7));
      ASSERT_TRUE(WaitForState(HFP_STATE_DIAL));  // the dial waits for its call
      ASSERT_TRUE(WaitForDialAnswered(set_ups));
    } else {
      gateway_->Send("\r\n+CIEV: 3,1\r\n\r\nRING\r\n");
      ASSERT_TRUE(WaitForState(HFP_STATE_CALL_INCOMING));
    }
    ASSERT_EQ(profile_->Call(), 0u);
    gateway_->config().replies["AT+CHUP"] = c.answer;
    const size_t oks = capture_.Count(kResultOk);
    ASSERT_TRUE(profile_->HfCallHangUp(0));
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_EQ((std::vector<uint32_t>{243}), Completions()) << SentText();
    ASSERT_TRUE(WaitForState(HFP_STATE_OPERATION)) << service_->HfpHfState();
    // A hang-up the set-up's end ended before the gateway's OK: the next
    // command goes out once that OK has been read (one sent earlier is
    // refused, another command being outstanding).
    if (c.answer.starts_with("\r\n+CIEV")) {
      ASSERT_TRUE(WaitForMore(kResultOk, oks));
    }
  }
}

// A command the unit refuses (another is outstanding) reports 242 at once
// and leaves the outstanding request in place, which then ends normally.
TEST_F(HfpHfProfileTest, ARefusedCommandLeavesTheOutstandingRequest) {
  Connect();
  gateway_->config().silent_on.insert("ATD5551234;");
  ASSERT_TRUE(profile_->HfDial(0, "5551234", 7));
  ASSERT_TRUE(gateway_->WaitForCommand("ATD5551234;"));
  EXPECT_FALSE(profile_->HfCallHangUp(0));
  ASSERT_TRUE(WaitForCompletions(1));
  EXPECT_EQ((std::vector<uint32_t>{242}), Completions());
  gateway_->Send("\r\nOK\r\n\r\n+CIEV: 3,2\r\n\r\n+CIEV: 2,1\r\n\r\n+CIEV: 3,0\r\n");
  ASSERT_TRUE(WaitForCompletions(2));
  EXPECT_EQ((std::vector<uint32_t>{242, 243}), Completions()) << SentText();
  EXPECT_TRUE(WaitForState(HFP_STATE_CALL_ACTIVE));
}

TEST_F(HfpHfProfileTest, AnIncomingCallIsAnnouncedAndAnswered) {
  Connect();
  gateway_->Send("\r\n+CIEV: 3,1\r\n\r\nRING\r\n\r\n+CLIP: \"5550000\",129\r\n");
  ASSERT_TRUE(WaitForIndicator(18));
  ASSERT_TRUE(WaitForState(HFP_STATE_CALL_INCOMING));
  for (const SentEvent& e : fakes_->Sent()) {
    if (e.indicator == 18) {
      ASSERT_EQ(64u, e.data.size());
      EXPECT_EQ("5550000", std::string(e.data.c_str()));
    }
  }
  gateway_->config().replies["ATA"] = "\r\nOK\r\n\r\n+CIEV: 2,1\r\n\r\n+CIEV: 3,0\r\n";
  ASSERT_TRUE(profile_->HfCallAccept(0));
  ASSERT_TRUE(WaitForCompletions(1));
  EXPECT_EQ((std::vector<uint32_t>{243}), Completions());
  EXPECT_TRUE(WaitForState(HFP_STATE_CALL_ACTIVE));
  // In the call the audio channel commands complete at once.
  EXPECT_TRUE(profile_->HfCreateAudioChannel(0));
  ASSERT_TRUE(WaitForCompletions(2));
}

TEST_F(HfpHfProfileTest, ALostLinkIsReportedAndTheProfileConnectsAgain) {
  Connect();
  gateway_->Drop();
  ASSERT_TRUE(WaitForIndicator(4));
  ASSERT_TRUE(WaitForState(HFP_STATE_DISCONNECT));
  fakes_->ClearSent();
  ASSERT_TRUE(profile_->HfConnect(kPhone, 3, 0));
  EXPECT_EQ(HFP_STATE_OPERATION, service_->HfpHfState());
}

// A resume that comes while the suspend's disconnect is still taking the
// link down: when the link ends during the resume's wait, the profile is
// connected again; when it outlasts the wait, the reconnection fails and the
// profile stays disconnected (never OPERATION without a link) until the
// link's end is reported, after which it connects.
TEST_F(HfpHfProfileTest, AResumeDuringTheSuspendsDisconnectConnectsOnlyOnceTheLinkIsDown) {
  struct Case {
    const char* name;
    bool link_ends_in_wait;
  };
  ServiceStates states(*service_);
  for (const Case& c : {Case{"link ends during the wait", true}, Case{"link outlasts it", false}}) {
    SCOPED_TRACE(c.name);
    if (service_->HfpHfState() != HFP_STATE_OPERATION) Connect();
    fakes_->ClearSent();
    capture_.Clear();
    gateway_->HoldCloses(true);
    ASSERT_TRUE(profile_->SuspendForPower(states));
    EXPECT_EQ(HFP_STATE_DISCONNECT, service_->HfpHfState());
    const SavedPowerStates saved{states.SavedHfpHfState(), 0};
    gateway_->HoldCloses(false);
    std::thread resume([&] { EXPECT_TRUE(profile_->ResumeAfterPower(states, saved)); });
    const bool waited = capture_.WaitFor("waiting for the suspend's HFP HF disconnect to end");
    if (c.link_ends_in_wait) gateway_->ReleaseClose();
    resume.join();
    ASSERT_TRUE(waited);
    EXPECT_TRUE(capture_.Contains("HandlePowerStateEnterS0 Reconnecting HFP HF profile"));
    if (c.link_ends_in_wait) {
      EXPECT_EQ(HFP_STATE_OPERATION, service_->HfpHfState());
      EXPECT_FALSE(capture_.Contains("HfConnect failed to connect"));
      // The application heard of the old link's end before the new link's
      // completion.
      ASSERT_TRUE(WaitForCompletions(1));
      const std::vector<SentEvent> sent = fakes_->Sent();
      const auto first = [&](uint32_t indicator) {
        return std::find_if(sent.begin(), sent.end(),
                            [&](const SentEvent& e) { return e.indicator == indicator; });
      };
      EXPECT_LT(first(3), first(243)) << SentText();
      continue;
    }
    // The unit still holds the old link: the connect is refused, the
    // application gets 242 and the state says there is no link.
    EXPECT_TRUE(capture_.Contains("the suspend's HFP HF disconnect did not end"));
    EXPECT_TRUE(capture_.Contains("HfConnect failed to connect"));
    EXPECT_EQ(HFP_STATE_DISCONNECT, service_->HfpHfState());
    EXPECT_EQ((std::vector<uint32_t>{242}), Completions()) << SentText();
    // The link's end reaches the application; the profile connects again.
    gateway_->ReleaseClose();
    ASSERT_TRUE(WaitForIndicator(3));
    EXPECT_EQ(HFP_STATE_DISCONNECT, service_->HfpHfState());
    ASSERT_TRUE(profile_->HfConnect(kPhone, 3, 0));
    EXPECT_EQ(HFP_STATE_OPERATION, service_->HfpHfState());
  }
}

// The driver asks for the link's end as it leaves full power at the
// suspend, and the service's reader of the driver is late: the request is
// still unread when the resume comes. The resume handles it first (there is
// no link then, so it asks for nothing) and brings the new link only after
// it; the new link stays up and takes the application's next request.
TEST_F(HfpHfProfileTest, ADriversRequestToDropTheLinkReadLateIsHandledBeforeTheResumesLink) {
  const auto phone = pi::PeerInterfaces::Appear({kPhone, u"Phone", {pi::kHandsfreeAudioGateway}});
  ASSERT_NE(nullptr, phone);
  const std::wstring path = phone->Path(pi::kHandsfreeAudioGateway);
  const std::shared_ptr<plat::qevhfp_sim::HfpSimDevice> driver = phone->HandsFree();
  fakes_->UseRealScoChannel();
  ASSERT_EQ(0u, service_->ScoManagerInitialize(path, 10000, profile_.get()));
  ASSERT_TRUE(driver->WaitForPendingRead());
  Connect();
  ServiceStates states(*service_);
  ASSERT_TRUE(profile_->SuspendForPower(states));
  ASSERT_TRUE(WaitForIndicator(3));  // the link is down
  const SavedPowerStates saved{states.SavedHfpHfState(), 0};
  fakes_->ClearSent();
  capture_.Clear();

  std::future<bool> resume;
  struct HeldReader {
    HeldReader() { QevScoMgrTimerClass::SetReaderHeld(true); }
    ~HeldReader() { QevScoMgrTimerClass::SetReaderHeld(false); }
  } held;  // released before the resume is waited for, should a check end the test
  // The read completes with the request, which the held reader does not
  // take. The reader must be parked on its read by then: one it issues
  // after the request completes at once and is not held.
  ASSERT_TRUE(driver->WaitForPendingRead());
  driver->Indicate(HFP_SLC_DISCONNECT_REQ, kPhone, 0);
  resume =
      std::async(std::launch::async, [&] { return profile_->ResumeAfterPower(states, saved); });
  EXPECT_TRUE(capture_.WaitFor("waiting for the driver's messages sent before the resume"));
  // No new link while the request is unread.
  EXPECT_NE(std::future_status::ready, resume.wait_for(std::chrono::milliseconds(200)));
  EXPECT_EQ(HFP_STATE_DISCONNECT, service_->HfpHfState());
  QevScoMgrTimerClass::SetReaderHeld(false);
  ASSERT_EQ(std::future_status::ready, resume.wait_for(kBound));
  EXPECT_TRUE(resume.get());
  EXPECT_FALSE(capture_.Contains("the driver's messages sent before the resume were not handled"));
  EXPECT_TRUE(capture_.Contains("HF profile cannot be disconnected from state 0x"));
  ASSERT_EQ(HFP_STATE_OPERATION, service_->HfpHfState());
  ASSERT_TRUE(WaitForCompletions(1));  // the new link's connect

  // Nothing is left to take the new link down, and a dial reaches the gateway.
  ASSERT_TRUE(service_->WaitForDriverMessagesHandled(10000));
  EXPECT_EQ(HFP_STATE_OPERATION, service_->HfpHfState());
  fakes_->ClearSent();
  gateway_->config().replies["ATD5551234;"] =
      "\r\nOK\r\n\r\n+CIEV: 3,2\r\n\r\n+CIEV: 2,1\r\n\r\n+CIEV: 3,0\r\n";
  ASSERT_TRUE(profile_->HfDial(0, "5551234", 7));
  ASSERT_TRUE(WaitForCompletions(1));
  EXPECT_EQ((std::vector<uint32_t>{243}), Completions()) << SentText();
  EXPECT_TRUE(WaitForState(HFP_STATE_CALL_ACTIVE));
  EXPECT_EQ(0u, service_->ScoManagerUninitialize(path));
}

}  // namespace
