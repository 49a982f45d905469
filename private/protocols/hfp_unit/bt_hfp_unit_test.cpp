// Tests of the HFP unit against a fake link: the test plays the RFCOMM layer
// (it feeds OPEN, ACCEPT, READ, WRITE, CLOSE and RESET events) and a scripted
// audio gateway answers what the unit writes. Timers run on the stack's
// timer library with a test clock.
#include "private/protocols/hfp_unit/bt_hfp_unit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sdk_phone_text.h"
#include "platform/os/debug_output.h"
#include "private/protocols/hfp_unit/bt_hfp_unit_link.h"
#include "private/protocols/hfp_unit/bt_hfp_unit_test_ag.h"
#include "private/protocols/hfp_unit/bt_hfp_unit_testing.h"
#include "private/protocols/os/bt_os.h"
#include "private/protocols/timer/bt_timer.h"
#include "private/protocols/write_task/bt_write_task.h"

namespace {

using hfp_test::AgConfig;
using hfp_test::ScriptedAg;

constexpr auto kWait = std::chrono::seconds(10);
const uint8_t kAgAddress[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
constexpr uint8_t kAgChannel = 3;
constexpr uint8_t kOwnChannel = 5;

// --- The fake link ------------------------------------------------------------

struct FakeLink {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> writes;
  std::vector<const uint8_t*> write_pointers;
  int opens = 0;
  int accepts = 0;
  int cancels = 0;
  int closes = 0;
  uint16_t open_result = 0;
  uint16_t accept_result = 0;
  uint16_t write_result = 0;
  HFP_UNIT_LINK_HANDLE closed{};

  size_t WriteCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return writes.size();
  }
  bool WaitWrites(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return writes.size() >= count; });
  }
  bool WaitCloses(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return closes >= count; });
  }
  bool WaitAccepts(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return accepts >= count; });
  }
  std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> lock(mutex);
    return writes;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    writes.clear();
    write_pointers.clear();
    opens = accepts = cancels = closes = 0;
    open_result = accept_result = write_result = 0;
    closed = HFP_UNIT_LINK_HANDLE{};
  }
};

FakeLink* g_link = nullptr;

uint16_t FakeOpen(const uint8_t* address, uint8_t channel, HFP_UNIT_LINK_HANDLE* handle) {
  std::lock_guard<std::mutex> lock(g_link->mutex);
  g_link->opens++;
  if (g_link->open_result == 0) {
    handle->server_channel = channel;
    std::memcpy(handle->remote_addr, address, 6);
  }
  g_link->changed.notify_all();
  return g_link->open_result;
}
uint16_t FakeAccept(HFP_UNIT_LINK_HANDLE*, uint8_t) {
  std::lock_guard<std::mutex> lock(g_link->mutex);
  g_link->accepts++;
  g_link->changed.notify_all();
  return g_link->accept_result;
}
uint16_t FakeAcceptCancel(uint8_t) {
  std::lock_guard<std::mutex> lock(g_link->mutex);
  g_link->cancels++;
  return 0;
}
uint16_t FakeClose(HFP_UNIT_LINK_HANDLE* handle) {
  std::lock_guard<std::mutex> lock(g_link->mutex);
  g_link->closes++;
  g_link->closed = *handle;
  g_link->changed.notify_all();
  return 0;
}
uint16_t FakeWrite(HFP_UNIT_LINK_HANDLE*, const uint8_t* data, uint16_t length) {
  std::lock_guard<std::mutex> lock(g_link->mutex);
  if (g_link->write_result != 0) return g_link->write_result;
  g_link->writes.emplace_back(reinterpret_cast<const char*>(data), length);
  g_link->write_pointers.push_back(data);
  g_link->changed.notify_all();
  return 0;
}
const HFP_UNIT_LINK_OPS kFakeOps = {FakeOpen, FakeAccept, FakeAcceptCancel, FakeClose, FakeWrite};

// --- Events the unit reported -----------------------------------------------------

struct Event {
  uint8_t event;
  uint16_t result;
  std::string data;                 // the data's bytes; for keyword data the response text
  std::vector<std::string> tokens;  // keyword data: the tokens
  bool operator==(const Event& other) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << int(e.event) << ", 0x" << std::hex << e.result << std::dec << ", "
            << e.data.size() << " bytes}";
}

bool IsKeywordEvent(uint8_t event) {
  switch (event) {
    case HFP_UNIT_CLIP_IND:
    case HFP_UNIT_CCWA_IND:
    case HFP_UNIT_BSIR_IND:
    case HFP_UNIT_VGM_IND:
    case HFP_UNIT_VGS_IND:
    case HFP_UNIT_BVRA_IND:
    case HFP_UNIT_BINP_IND:
    case HFP_UNIT_BTRH_IND:
    case HFP_UNIT_CNUM_IND:
    case HFP_UNIT_COPS_IND:
    case HFP_UNIT_CLCC_IND:
    case HFP_UNIT_CME_ERROR_IND:
    case HFP_UNIT_BCS_IND: return true;
    default: return false;
  }
}

struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;
  std::function<void(uint8_t event, uint16_t result)> hook;
  bool keyword_word_clean = true;

  void Add(uint8_t event, uint16_t result, const void* data, uint16_t length) {
    Event e{event, result, {}, {}};
    if (IsKeywordEvent(event)) {
      EXPECT_EQ(length, sizeof(HFP_UNIT_KEYWORD_DATA));
      const auto* kd = static_cast<const HFP_UNIT_KEYWORD_DATA*>(data);
      if ((kd->text_length >> 16) != 0) keyword_word_clean = false;
      e.data.assign(reinterpret_cast<const char*>(kd->text),
                    static_cast<size_t>(kd->text_length & 0xFFFF));
      for (uint8_t i = 0; i < kd->result->param_count && i < AT_PARSER_MAX_PARAMS; ++i) {
        const AT_PARSER_PARAM& p = kd->result->params[i];
        e.tokens.emplace_back(reinterpret_cast<const char*>(kd->text) + p.offset, p.length);
      }
    } else if (data != nullptr && length != 0) {
      e.data.assign(static_cast<const char*>(data), length);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(e);
    }
    changed.notify_all();
    if (hook) hook(event, result);
  }
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Event> out;
    out.swap(events);
    return out;
  }
  bool WaitFor(uint8_t event) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, [&] {
      for (const auto& e : events) {
        if (e.event == event) return true;
      }
      return false;
    });
  }
  std::vector<uint8_t> Numbers() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint8_t> out;
    for (const auto& e : events) out.push_back(e.event);
    return out;
  }
};

Recorder* g_recorder = nullptr;

uint16_t AppCallback(uint32_t instance, uint8_t event, uint16_t result, const void* data,
                     uint16_t length) {
  EXPECT_EQ(instance, 0u);
  g_recorder->Add(event, result, data, length);
  return 0;
}

std::atomic<uint32_t> g_seconds{5000};
uint32_t FakeNow(void*) { return g_seconds.load(); }

std::string Addr() { return std::string(reinterpret_cast<const char*>(kAgAddress), 6); }

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// --- Fixture ------------------------------------------------------------------

class HfpUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_link = &link_;
    g_recorder = &recorder_;
    link_.Clear();
    recorder_.Take();
    seen_ = 0;
    link_channel_ = kAgChannel;
    BT_debug_register_provider();
    BT_debug_enable(5, 0x3FFF);
    ASSERT_EQ(BT_write_task_init(), BT_SUCCESS);
    ASSERT_EQ(BT_write_task_bt_on(), BT_SUCCESS);
    BT_timer_set_clock(FakeNow, nullptr);
    BT_timer_init();
    BT_timer_bt_on();
    BT_hfp_unit_testing_reset();
    BT_hfp_unit_testing_set_link_ops(&kFakeOps);
    ASSERT_EQ(BT_hfp_unit_init(AppCallback), 0);
  }
  void TearDown() override {
    BT_timer_shutdown();
    BT_write_task_shutdown();
    BT_timer_set_clock(nullptr, nullptr);
    BT_hfp_unit_testing_reset();
    BT_debug_disable();
    g_link = nullptr;
    g_recorder = nullptr;
  }

  uint16_t Start(const char* features = "502", const char* codecs = nullptr) {
    HFP_UNIT_START_PARAMS p{};
    p.supported_features = features;
    p.supported_features_len = static_cast<uint16_t>(std::strlen(features));
    p.codec_list = codecs;
    p.codec_list_len = codecs != nullptr ? static_cast<uint16_t>(std::strlen(codecs)) : 0;
    p.rfcomm_server_channel = kOwnChannel;
    return BT_hfp_unit_start(&p);
  }

  HFP_UNIT_LINK_HANDLE Link(uint8_t channel = kAgChannel) {
    HFP_UNIT_LINK_HANDLE h{};
    h.callback = BT_hfp_unit_link_event;
    h.server_channel = channel;
    std::memcpy(h.remote_addr, kAgAddress, 6);
    return h;
  }

  void Inject(uint8_t event, uint16_t result = 0, const std::string& data = "") {
    HFP_UNIT_LINK_HANDLE h = Link(link_channel_);
    BT_hfp_unit_link_event(event, &h, result,
                           data.empty() ? nullptr : reinterpret_cast<const uint8_t*>(data.data()),
                           static_cast<uint16_t>(data.size()));
  }
  void Read(const std::string& text) { Inject(HFP_UNIT_LINK_EVENT_READ, 0, text); }

  // Hands every write the gateway has not seen yet to it, and its replies
  // back to the unit, until the conversation rests.
  void Pump(ScriptedAg& ag) {
    for (int rounds = 0; rounds < 100; ++rounds) {
      std::vector<std::string> writes = link_.Writes();
      if (seen_ >= writes.size()) return;
      std::string reply = ag.Receive(writes[seen_++]);
      if (!reply.empty()) Read(reply);
    }
    ADD_FAILURE() << "conversation did not rest";
  }

  // Outgoing set-up up to the connected state.
  void ConnectOutgoing(ScriptedAg& ag) {
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(BT_hfp_unit_connect(kAgAddress, kAgChannel), 0);
    link_channel_ = kAgChannel;
    Inject(HFP_UNIT_LINK_EVENT_OPEN);
    Pump(ag);
    ASSERT_EQ(BT_hfp_unit_testing_state().instance_state, 7);
    recorder_.Take();
    seen_ = link_.WriteCount();
  }

  // The written lines since the last call.
  std::vector<std::string> NewWrites() {
    std::vector<std::string> writes = link_.Writes();
    std::vector<std::string> out(writes.begin() + static_cast<long>(seen_), writes.end());
    seen_ = writes.size();
    return out;
  }

  // Moves the test clock on; returns once every timer callback that became
  // due has run on the write task.
  void Advance(uint32_t seconds) {
    g_seconds += seconds;
    BT_timer_tick();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    struct Marker {
      std::mutex* m;
      std::condition_variable* cv;
      bool* done;
    } marker{&m, &cv, &done};
    Marker* pointer = &marker;
    ASSERT_EQ(BT_write_task_enqueue(
                  WT_QUEUE_HIGH,
                  [](void* data, uint16_t) {
                    Marker* mk = nullptr;
                    std::memcpy(&mk, data, sizeof(mk));
                    std::lock_guard<std::mutex> lock(*mk->m);
                    *mk->done = true;
                    mk->cv->notify_all();
                  },
                  &pointer, sizeof(pointer)),
              BT_SUCCESS);
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return done; }));
  }

  plat::debug_output::Capture capture_;
  FakeLink link_;
  Recorder recorder_;
  size_t seen_ = 0;
  uint8_t link_channel_ = kAgChannel;
};

// --- Service-level connection ---------------------------------------------------

struct FeatureCase {
  const char* name;
  uint32_t ag_features;
  const char* hf_features;
  const char* codecs;
  std::vector<std::string> commands;
};

class HfpUnitFeatureTest : public HfpUnitTest,
                           public ::testing::WithParamInterface<std::tuple<FeatureCase, bool>> {};

TEST_P(HfpUnitFeatureTest, SetUpSendsTheCommandsThatTheFeaturesCallFor) {
  const FeatureCase& c = std::get<0>(GetParam());
  const bool incoming = std::get<1>(GetParam());
  AgConfig config;
  config.features = c.ag_features;
  ScriptedAg ag(config);
  ASSERT_EQ(Start(c.hf_features, c.codecs), 0);
  EXPECT_EQ(link_.accepts, 1);
  if (incoming) {
    link_channel_ = 9;  // the channel the accepted link reports
    Inject(HFP_UNIT_LINK_EVENT_ACCEPT);
  } else {
    ASSERT_EQ(BT_hfp_unit_connect(kAgAddress, kAgChannel), 0);
    EXPECT_EQ(link_.opens, 1);
    EXPECT_EQ(link_.cancels, 1);
    Inject(HFP_UNIT_LINK_EVENT_OPEN);
  }
  Pump(ag);
  EXPECT_EQ(ag.commands(), c.commands);
  std::vector<Event> events = recorder_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            (Event{static_cast<uint8_t>(incoming ? HFP_UNIT_CONNECT_IND : HFP_UNIT_CONNECT_CNF),
                   0,
                   Addr(),
                   {}}));
  HFP_UNIT_TESTING_STATE s = BT_hfp_unit_testing_state();
  EXPECT_EQ(s.instance_state, 7);
  EXPECT_EQ(s.last_command, HFP_UNIT_AT_NONE);
  EXPECT_EQ(s.ag_features, c.ag_features);
  EXPECT_FALSE(s.timer_pending);
}

const std::vector<std::string> kBasic = {"AT+BRSF=502", "AT+CIND=?", "AT+CIND?", "AT+CMER=3,0,0,1"};
const std::vector<std::string> kThreeWay = {"AT+BRSF=502", "AT+CIND=?", "AT+CIND?",
                                            "AT+CMER=3,0,0,1", "AT+CHLD=?"};

INSTANTIATE_TEST_SUITE_P(
    Features, HfpUnitFeatureTest,
    ::testing::Combine(
        ::testing::Values(
            FeatureCase{"plain", 0x000, "502", "1,2", kBasic},
            FeatureCase{"three_way", 0x001, "502", "1,2", kThreeWay},
            FeatureCase{"three_way_ecs", 0x001 | 0x020 | 0x040, "502", nullptr, kThreeWay},
            FeatureCase{"three_way_but_not_the_unit",
                        0x001,
                        "500",
                        nullptr,
                        {"AT+BRSF=500", "AT+CIND=?", "AT+CIND?", "AT+CMER=3,0,0,1"}},
            FeatureCase{"codec_negotiation",
                        0x200,
                        "502",
                        "1,2",
                        {"AT+BRSF=502", "AT+BAC=1,2", "AT+CIND=?", "AT+CIND?", "AT+CMER=3,0,0,1"}},
            FeatureCase{"codec_negotiation_three_way",
                        0x201 | 0x020,
                        "502",
                        "1,2",
                        {"AT+BRSF=502", "AT+BAC=1,2", "AT+CIND=?", "AT+CIND?", "AT+CMER=3,0,0,1",
                         "AT+CHLD=?"}},
            FeatureCase{"codec_negotiation_without_codec_list", 0x201, "502", nullptr, kThreeWay}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_incoming" : "_outgoing");
    });

TEST_F(HfpUnitTest, SetUpLearnsTheCallHoldListAndReportsCallsAlreadyInProgress) {
  struct Case {
    std::string values;  // service,call,callsetup,callheld,signal,roam,battchg
    std::vector<Event> after_connect;
  };
  const Case cases[] = {
      {"1,1,0,0,4,0,5", {{HFP_UNIT_CALL_ACTIVE_IND, 0, "", {}}}},
      {"1,0,2,0,4,0,5", {{HFP_UNIT_CALLSETUP_IND, 0, "\x02", {}}}},
      {"1,1,0,1,4,0,5",
       {{HFP_UNIT_CALL_ACTIVE_IND, 0, "", {}}, {HFP_UNIT_CALLHELD_IND, 0, "\x01", {}}}},
      {"1,0,0,0,4,0,5", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    TearDown();
    SetUp();
    AgConfig config;
    config.features = 0x001;
    config.indicator_values = c.values;
    config.chld_list = "(0,1,1x,2,2x,3,4)";
    ScriptedAg ag(config);
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(BT_hfp_unit_connect(kAgAddress, kAgChannel), 0);
    Inject(HFP_UNIT_LINK_EVENT_OPEN);
    Pump(ag);
    std::vector<Event> events = recorder_.Take();
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0].event, HFP_UNIT_CONNECT_CNF);
    EXPECT_EQ(std::vector<Event>(events.begin() + 1, events.end()), c.after_connect);
    HFP_UNIT_TESTING_STATE s = BT_hfp_unit_testing_state();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.chld_list), s.chld_len),
              "(0,1,1x,2,2x,3,4)");
  }
}

TEST_F(HfpUnitTest, SetUpSurvivesResponsesSplitAcrossBlocks) {
  AgConfig config;
  config.features = 0x001;
  ScriptedAg ag(config);
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(BT_hfp_unit_connect(kAgAddress, kAgChannel), 0);
  Inject(HFP_UNIT_LINK_EVENT_OPEN);
  // Every reply arrives in blocks of 5 bytes.
  for (int rounds = 0; rounds < 20; ++rounds) {
    std::vector<std::string> writes = link_.Writes();
    if (seen_ >= writes.size()) break;
    std::string reply = ag.Receive(writes[seen_++]);
    for (size_t at = 0; at < reply.size(); at += 5) Read(reply.substr(at, 5));
  }
  EXPECT_EQ(ag.commands(), kThreeWay);
  EXPECT_EQ(recorder_.Numbers(), std::vector<uint8_t>{HFP_UNIT_CONNECT_CNF});
}

TEST_F(HfpUnitTest, UnknownLinesDuringSetUpAreDropped) {
  AgConfig config;
  config.replies["AT+CMER=3,0,0,1"] = ScriptedAg::Line("+XYZ: 1") + ScriptedAg::Line("OK");
  ScriptedAg ag(config);
  ASSERT_EQ(Start(), 0);
  Inject(HFP_UNIT_LINK_EVENT_ACCEPT);
  Pump(ag);
  EXPECT_EQ(recorder_.Take(), (std::vector<Event>{{HFP_UNIT_CONNECT_IND, 0, Addr(), {}}}));
}

TEST_F(HfpUnitTest, ErrorToBrsfContinuesAndErrorToCmerFailsTheOutgoingSetUpOnce) {
  AgConfig config;
  config.error_on = {"AT+BRSF=502", "AT+CMER=3,0,0,1"};
  ScriptedAg ag(config);
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(BT_hfp_unit_connect(kAgAddress, kAgChannel), 0);
  Inject(HFP_UNIT_LINK_EVENT_OPEN);
  Pump(ag);
  EXPECT_EQ(ag.commands(), kBasic);
  EXPECT_EQ(link_.closes, 1);
  EXPECT_EQ(recorder_.Take(),
            (std::vector<Event>{{HFP_UNIT_CONNECT_CNF, HFP_UNIT_ERR_AT_ERROR, Addr(), {}}}));
  // The link's close frees the instance without a second report, and the
  // accept is armed again.
  int accepts = link_.accepts;
  Inject(HFP_UNIT_LINK_EVENT_CLOSE);
  EXPECT_TRUE(recorder_.Take().empty());
  EXPECT_EQ(BT_hfp_unit_testing_state().instance_state, 0);
  EXPECT_EQ(link_.accepts, accepts + 1);
}

TEST_F(HfpUnitTest, IncomingSetUpFailureIsReportedWhenItsLinkCloses) {
  AgConfig config;
  config.error_on = {"AT+CIND=?"};
  ScriptedAg ag(config);
  ASSERT_EQ(Start(), 0);
  Inject(HFP_UNIT_LINK_EVENT_ACCEPT);
  Pump(ag);
  EXPECT_EQ(link_.closes, 1);
  EXPECT_TRUE(recorder_.Take().empty());
  Inject(HFP_UNIT_LINK_EVENT_CLOSE);
  EXPECT_EQ(recorder_.Take(), (std::vector<Event>{{HFP_UNIT_DISCONNECT_IND, 0, Addr(), {}}}));
}

TEST_F(HfpUnitTest, UnparsableIndicatorListFailsTheOutgoingSetUp) {
  AgConfig config;
  config.replies["AT+CIND=?"] =
      ScriptedAg::Line("+CIND: (\"call\",(0,1))x,(\"service\",(0,1))") + ScriptedAg::Line("OK");
  ScriptedAg ag(config);
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(BT_hfp_unit_connect(kAgAddress, kAgChannel), 0);
  Inject(HFP_UNIT_LINK_EVENT_OPEN);
  Pump(ag);
  EXPECT_EQ(link_.closes, 1);
  EXPECT_EQ(recorder_.Take(),
            (std::vector<Event>{{HFP_UNIT_CONNECT_CNF, HFP_UNIT_ERR_LINK_LOST, Addr(), {}}}));
  EXPECT_TRUE(capture_.Contains("CIND Test Parsing failed! Aborting SLC Procedure!!"));
}

TEST_F(HfpUnitTest, IndicatorListWithATrailingCommaCompletesTheSetUp) {
  AgConfig config;
  config.indicator_list += ",";  // as some phones send it
  config.indicator_values = "1,0,0,0,4,0,5";
  ScriptedAg ag(config);
  ConnectOutgoing(ag);
  EXPECT_EQ(ag.commands(), kBasic);
  EXPECT_EQ(link_.closes, 0);
  EXPECT_FALSE(capture_.Contains("CIND Test Parsing failed!"));
  // Every position of the list was learnt: the last one still reports.
  Read(ScriptedAg::Line("+CIEV: 7,2"));
  EXPECT_EQ(recorder_.Take(), (std::vector<Event>{{HFP_UNIT_BATTCHG_IND, 0, "\x02", {}}}));
}

TEST_F(HfpUnitTest, UnansweredBrsfIsFollowedByCindAfterOneSecond) {
  AgConfig config;
  config.features = 0x001;
  config.silent_on = {"AT+BRSF=502"};
  ScriptedAg ag(config);
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(BT_hfp_unit_connect(kAgAddress, kAgChannel), 0);
  Inject(HFP_UNIT_LINK_EVENT_OPEN);
  Pump(ag);
  EXPECT_EQ(ag.commands(), std::vector<std::string>{"AT+BRSF=502"});
  Advance(0);
  EXPECT_EQ(link_.WriteCount(), 1u);
  Advance(1);
  ASSERT_TRUE(link_.WaitWrites(2));
  Pump(ag);
  // Without the gateway's features the unit does not ask for AT+CHLD=?.
  EXPECT_EQ(ag.commands(), kBasic);
  EXPECT_EQ(recorder_.Take(), (std::vector<Event>{{HFP_UNIT_CONNECT_CNF, 0, Addr(), {}}}));
}

TEST_F(HfpUnitTest, UnansweredChldCompletesTheSetUpWhenTheSlcTimerRunsOut) {
  AgConfig config;
  config.features = 0x001;
  config.silent_on = {"AT+CHLD=?"};
  ScriptedAg ag(config);
  ASSERT_EQ(Start(), 0);
  Inject(HFP_UNIT_LINK_EVENT_ACCEPT);
  Pump(ag);
  EXPECT_EQ(ag.commands(), kThreeWay);
  Advance(4);
  EXPECT_TRUE(recorder_.Take().empty());
  Advance(1);
  ASSERT_TRUE(recorder_.WaitFor(HFP_UNIT_CONNECT_IND));
  EXPECT_EQ(recorder_.Take(), (std::vector<Event>{{HFP_UNIT_CONNECT_IND, 0, Addr(), {}}}));
  EXPECT_EQ(BT_hfp_unit_testing_state().instance_state, 7);
}

TEST_F(HfpUnitTest, SetUpThatStallsIsAbandonedAfterFiveSeconds) {
  AgConfig config;
  config.silent_on = {"AT+CIND?"};
  ScriptedAg ag(config);
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(BT_hfp_unit_connect(kAgAddress, kAgChannel), 0);
  Inject(HFP_UNIT_LINK_EVENT_OPEN);
  Pump(ag);
  Advance(4);
  EXPECT_EQ(link_.closes, 0);
  Advance(1);
  ASSERT_TRUE(link_.WaitCloses(1));
  ASSERT_TRUE(recorder_.WaitFor(HFP_UNIT_CONNECT_CNF));
  EXPECT_EQ(recorder_.Take(),
            (std::vector<Event>{{HFP_UNIT_CONNECT_CNF, HFP_UNIT_ERR_SLC_TIMEOUT, Addr(), {}}}));
}

TEST_F(HfpUnitTest, StaleTimerExpiryDoesNotAbortAHealthySetUp) {
  AgConfig config;
  config.silent_on = {"AT+CIND?"};
  ScriptedAg ag(config);
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(BT_hfp_unit_connect(kAgAddress, kAgChannel), 0);
  Inject(HFP_UNIT_LINK_EVENT_OPEN);
  const uint32_t brsf_timer = BT_hfp_unit_testing_state().timer_generation;
  Pump(ag);  // OK to AT+BRSF stopped that timer; the SLC timer runs now
  const uint32_t slc_timer = BT_hfp_unit_testing_state().timer_generation;
  ASSERT_NE(brsf_timer, slc_timer);
  // The BRSF timer's expiry arrives late, as if it had been queued on the
  // write task just before it was deleted.
  BT_hfp_unit_testing_timer_expiry(brsf_timer);
  EXPECT_EQ(link_.closes, 0);
  EXPECT_TRUE(recorder_.Take().empty());
  // The set-up goes on and completes.
  Read(ScriptedAg::Line("+CIND: 1,0,0,0,4,0,5") + ScriptedAg::Line("OK"));
  Pump(ag);
  EXPECT_EQ(recorder_.Numbers(), std::vector<uint8_t>{HFP_UNIT_CONNECT_CNF});
  // Nor does the SLC timer's own expiry, delivered after completion.
  BT_hfp_unit_testing_timer_expiry(slc_timer);
  EXPECT_EQ(link_.closes, 0);
  EXPECT_EQ(BT_hfp_unit_testing_state().instance_state, 7);
}

// --- Requests ---------------------------------------------------------------

TEST_F(HfpUnitTest, RequestsWriteTheirLinesAndCompleteOnOk) {
  ScriptedAg ag(AgConfig{});
  ConnectOutgoing(ag);
  struct Case {
    const char* name;
    std::function<uint16_t()> request;
    std::vector<std::string> lines;
    uint8_t completion;
  };
  const uint8_t d1[] = {'1', '2'};
  const Case cases[] = {
      {"dial",
       [] {
         return BT_hfp_unit_service_request(0, HFP_UNIT_AT_DIAL,
                                            reinterpret_cast<const uint8_t*>("+4930123#*"), 10);
       },
       {"ATD+4930123#*;\r"},
       HFP_UNIT_DIAL_CNF},
      {"dial via memory form",
       [] {
         return BT_hfp_unit_service_request(0, HFP_UNIT_AT_DIAL,
                                            reinterpret_cast<const uint8_t*>(">12"), 3);
       },
       {"ATD>12;\r"},
       HFP_UNIT_DIAL_CNF},
      {"memory dial",
       [] {
         return BT_hfp_unit_service_request(0, HFP_UNIT_AT_MEMORY_DIAL,
                                            reinterpret_cast<const uint8_t*>("7"), 1);
       },
       {"ATD>7;\r"},
       HFP_UNIT_DIAL_CNF},
      {"redial",
       [] { return BT_hfp_unit_service_request(0, HFP_UNIT_AT_REDIAL, nullptr, 0); },
       {"AT+BLDN\r"},
       HFP_UNIT_DIAL_CNF},
      {"answer",
       [] { return BT_hfp_unit_service_request(0, HFP_UNIT_AT_ANSWER, nullptr, 0); },
       {"ATA\r"},
       HFP_UNIT_ANSWER_CNF},
      {"hang up",
       [] { return BT_hfp_unit_service_request(0, HFP_UNIT_AT_CHUP, nullptr, 0); },
       {"AT+CHUP\r"},
       HFP_UNIT_HANGUP_CNF},
      {"hold",
       [] { return BT_hfp_unit_service_request(0, HFP_UNIT_AT_CHLD_2, nullptr, 0); },
       {"AT+CHLD=2\r"},
       HFP_UNIT_CHLD_CNF},
      {"release held",
       [] { return BT_hfp_unit_service_request(0, HFP_UNIT_AT_CHLD_0, nullptr, 0); },
       {"AT+CHLD=0\r"},
       HFP_UNIT_CHLD_CNF},
      {"speaker gain",
       [] {
         return BT_hfp_unit_service_request(0, HFP_UNIT_AT_VGS,
                                            reinterpret_cast<const uint8_t*>("12"), 2);
       },
       {"AT+VGS=12\r"},
       HFP_UNIT_VGS_CNF},
      {"indicators",
       [] { return BT_hfp_unit_service_request(0, HFP_UNIT_AT_CIND_READ, nullptr, 0); },
       {"AT+CIND?\r"},
       HFP_UNIT_PEER_IND_STATUS_CNF},
      {"DTMF",
       [] {
         return BT_hfp_unit_service_request(0, HFP_UNIT_AT_VTS,
                                            reinterpret_cast<const uint8_t*>("1#D"), 3);
       },
       {"AT+VTS=1\r", "AT+VTS=#\r", "AT+VTS=D\r"},
       HFP_UNIT_SEND_DTMF_CNF},
      {"ADV_CHLDV",
       [&d1] { return BT_hfp_unit_service_request_1_5(0, ADV_CHLDV, d1, 2); },
       {"AT+CHLD=12\r"},
       HFP_UNIT_ADV_CHLDV_CNF},
      {"current calls",
       [] { return BT_hfp_unit_service_request_1_5(0, HFP_UNIT_AT_CLCC, nullptr, 0); },
       {"AT+CLCC\r"},
       HFP_UNIT_CLCC_CNF},
      {"codec 2", [] { return BT_hfp_unit_codec_confirm(0, 2); }, {"AT+BCS=2\r"}, HFP_UNIT_BCS_CNF},
      {"codec 0", [] { return BT_hfp_unit_codec_confirm(0, 0); }, {"AT+BCS=0\r"}, HFP_UNIT_BCS_CNF},
      {"codec 255",
       [] { return BT_hfp_unit_codec_confirm(0, 255); },
       {"AT+BCS=255\r"},
       HFP_UNIT_BCS_CNF},
      {"codec connection",
       [] { return BT_hfp_unit_service_request_1_6(0, HFP_UNIT_AT_BCC, nullptr, 0); },
       {"AT+BCC\r"},
       HFP_UNIT_BCC_CNF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.request(), 0);
    // Each line is written only after the OK to the one before.
    for (size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(NewWrites(), std::vector<std::string>{c.lines[i]});
      EXPECT_TRUE(recorder_.Take().empty());
      Read(ScriptedAg::Line("OK"));
    }
    EXPECT_TRUE(NewWrites().empty());
    EXPECT_EQ(recorder_.Take(), (std::vector<Event>{{c.completion, 0, "", {}}}));
    EXPECT_EQ(BT_hfp_unit_testing_state().last_command, HFP_UNIT_AT_NONE);
    EXPECT_EQ(BT_hfp_unit_testing_state().dtmf_position, 9);
  }
}

TEST_F(HfpUnitTest, SecondRequestWhileOneIsOutstandingIsRefused) {
  ScriptedAg ag(AgConfig{});
  ConnectOutgoing(ag);
  ASSERT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_AT_ANSWER, nullptr, 0), 0);
  EXPECT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_AT_CHUP, nullptr, 0),
            HFP_UNIT_ERR_COMMAND_PENDING);
  EXPECT_EQ(BT_hfp_unit_codec_confirm(0, 1), HFP_UNIT_ERR_COMMAND_PENDING);
  EXPECT_EQ(NewWrites(), std::vector<std::string>{"ATA\r"});
  // Codes the requests do not send, and bad handles.
  Read(ScriptedAg::Line("OK"));
  recorder_.Take();
  EXPECT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_AT_BRSF, nullptr, 0),
            HFP_UNIT_ERR_INVALID_STATE);
  EXPECT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_AT_CNUM, nullptr, 0),
            HFP_UNIT_ERR_INVALID_STATE);
  EXPECT_EQ(BT_hfp_unit_service_request_1_5(0, HFP_UNIT_AT_BIA, nullptr, 0),
            HFP_UNIT_ERR_INVALID_STATE);
  EXPECT_EQ(BT_hfp_unit_service_request(1, HFP_UNIT_AT_ANSWER, nullptr, 0),
            HFP_UNIT_ERR_INVALID_PARAMETER);
  EXPECT_EQ(BT_hfp_unit_disconnect(1), HFP_UNIT_ERR_INVALID_PARAMETER);
  EXPECT_EQ(BT_hfp_unit_codec_confirm(1, 1), HFP_UNIT_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(NewWrites().empty());
}

TEST_F(HfpUnitTest, RequestDataIsCheckedBeforeAnythingIsSent) {
  ScriptedAg ag(AgConfig{});
  ConnectOutgoing(ag);
  struct Case {
    uint8_t command;
    std::string data;
  };
  const std::string digits43(43, '5');
  const Case refused[] = {
      {HFP_UNIT_AT_DIAL, "123\r"},
      {HFP_UNIT_AT_DIAL, "123;"},
      {HFP_UNIT_AT_DIAL, "123;+CHUP"},
      {HFP_UNIT_AT_DIAL, "12 34"},
      {HFP_UNIT_AT_DIAL, "12a"},
      {HFP_UNIT_AT_DIAL, ">"},
      {HFP_UNIT_AT_DIAL, ">1#"},
      {HFP_UNIT_AT_DIAL, "1>2"},
      {HFP_UNIT_AT_DIAL, std::string("12\0"
                                     "3",
                                     4)},
      {HFP_UNIT_AT_DIAL, digits43 + "5"},
      {HFP_UNIT_AT_DIAL, ""},
      {HFP_UNIT_AT_MEMORY_DIAL, "1*"},
      {HFP_UNIT_AT_VGS, "1\r"},
      {HFP_UNIT_AT_VGM, "-1"},
      {HFP_UNIT_AT_VTS, "1;2"},
      {HFP_UNIT_AT_VTS, "12\r"},
      {HFP_UNIT_AT_VTS, "E"},
      {HFP_UNIT_AT_VTS, std::string(39, '1')},
      {HFP_UNIT_SEND_STRING, "AT+CSQ\rAT+CHUP\r"},
      {HFP_UNIT_SEND_STRING, "AT+CSQ\nATA\r"},
      {HFP_UNIT_SEND_STRING, "AT\x01+CSQ\r"},
      {HFP_UNIT_SEND_STRING, "AT\xC3\xA9\r"},
      {HFP_UNIT_SEND_STRING, "\r\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.data));
    std::vector<uint8_t> bytes = Bytes(c.data);
    EXPECT_EQ(BT_hfp_unit_service_request(0, c.command, bytes.empty() ? nullptr : bytes.data(),
                                          static_cast<uint8_t>(bytes.size())),
              HFP_UNIT_ERR_INVALID_PARAMETER);
  }
  const uint8_t chld_bad[] = {'1', ';'};
  EXPECT_EQ(BT_hfp_unit_service_request_1_5(0, ADV_CHLDV, chld_bad, 2),
            HFP_UNIT_ERR_INVALID_PARAMETER);
  EXPECT_EQ(BT_hfp_unit_service_request_1_5(0, ADV_CHLDV, chld_bad, 1),
            HFP_UNIT_ERR_INVALID_PARAMETER);
  const std::string bia_long(41, '1');
  EXPECT_EQ(BT_hfp_unit_service_request_1_6(0, HFP_UNIT_AT_BIA, Bytes(bia_long).data(), 41),
            HFP_UNIT_ERR_INVALID_PARAMETER);
  EXPECT_EQ(BT_hfp_unit_service_request_1_6(0, HFP_UNIT_AT_BIA,
                                            reinterpret_cast<const uint8_t*>("1\r"), 2),
            HFP_UNIT_ERR_INVALID_PARAMETER);
  EXPECT_EQ(BT_hfp_unit_service_request_1_6(0, HFP_UNIT_AT_BIA, nullptr, 0),
            HFP_UNIT_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(NewWrites().empty());
  EXPECT_EQ(BT_hfp_unit_testing_state().last_command, HFP_UNIT_AT_NONE);

  // The longest number that fits: ATD, 43 digits, ";" and CR are 48 bytes.
  ASSERT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_AT_DIAL, Bytes(digits43).data(), 43), 0);
  EXPECT_EQ(NewWrites(), std::vector<std::string>{"ATD" + digits43 + ";\r"});
  Read(ScriptedAg::Line("OK"));
  // 38 DTMF characters fit.
  ASSERT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_AT_VTS, Bytes(std::string(38, '9')).data(), 38),
            0);
}

// The unit keeps its own copy of the dial-number and DTMF rule (the stack
// may not include common/); it accepts exactly what the client library and
// the service accept.
TEST_F(HfpUnitTest, DialAndDtmfTextsFollowTheSdkRule) {
  ScriptedAg ag(AgConfig{});
  ConnectOutgoing(ag);
  const std::string texts[] = {"5551234",
                               "+4930123",
                               "*#0123456789ABCD",
                               ">12",
                               ">",
                               ">1A",
                               "1>2",
                               "555;",
                               "555\r",
                               "555 12",
                               "abcd",
                               "E",
                               "+",
                               "#",
                               std::string("12\0"
                                           "3",
                                           4)};
  for (const std::string& text : texts) {
    for (const uint8_t command : {HFP_UNIT_AT_DIAL, HFP_UNIT_AT_VTS}) {
      SCOPED_TRACE(::testing::PrintToString(text) +
                   (command == HFP_UNIT_AT_DIAL ? " dial" : " dtmf"));
      const uint32_t length = static_cast<uint32_t>(text.size());
      const bool valid = command == HFP_UNIT_AT_DIAL ? QevSdkIsValidDialNumber(text.data(), length)
                                                     : QevSdkIsValidDtmfDigits(text.data(), length);
      std::vector<uint8_t> bytes = Bytes(text);
      const uint16_t result =
          BT_hfp_unit_service_request(0, command, bytes.data(), static_cast<uint8_t>(bytes.size()));
      EXPECT_EQ(result, valid ? 0 : HFP_UNIT_ERR_INVALID_PARAMETER);
      // The gateway answers every command written (one per DTMF character).
      for (int i = 0; i < 64 && BT_hfp_unit_testing_state().last_command != HFP_UNIT_AT_NONE; ++i) {
        Read(ScriptedAg::Line("OK"));
      }
      ASSERT_EQ(BT_hfp_unit_testing_state().last_command, HFP_UNIT_AT_NONE);
      NewWrites();
    }
  }
}

// A request the gateway never answers is given up by its serial: the next
// request goes out; a stale serial (a later request was written) changes
// nothing.
TEST_F(HfpUnitTest, AnUnansweredRequestCanBeAbandonedByItsSerial) {
  ScriptedAg ag(AgConfig{});
  ConnectOutgoing(ag);
  const uint32_t before = BT_hfp_unit_last_request();
  ASSERT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_AT_ANSWER, nullptr, 0), 0);
  const uint32_t answer = BT_hfp_unit_last_request();
  EXPECT_NE(answer, before);
  EXPECT_EQ(BT_hfp_unit_abandon_request(answer + 1), HFP_UNIT_ERR_INVALID_STATE);
  EXPECT_EQ(BT_hfp_unit_abandon_request(0), HFP_UNIT_ERR_INVALID_STATE);
  EXPECT_EQ(BT_hfp_unit_abandon_request(answer), 0);
  EXPECT_EQ(BT_hfp_unit_testing_state().last_command, HFP_UNIT_AT_NONE);
  EXPECT_EQ(BT_hfp_unit_abandon_request(answer), HFP_UNIT_ERR_INVALID_STATE);
  ASSERT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_AT_CHUP, nullptr, 0), 0);
  EXPECT_EQ(NewWrites(), (std::vector<std::string>{"ATA\r", "AT+CHUP\r"}));
  // The abandoned request's serial does not reach the one now outstanding.
  EXPECT_EQ(BT_hfp_unit_abandon_request(answer), HFP_UNIT_ERR_INVALID_STATE);
  EXPECT_EQ(BT_hfp_unit_testing_state().last_command, HFP_UNIT_AT_CHUP);
  Read(ScriptedAg::Line("OK"));
  EXPECT_EQ(BT_hfp_unit_testing_state().last_command, HFP_UNIT_AT_NONE);
}

TEST_F(HfpUnitTest, RawLineIsWrittenAsGivenAndConfirmedOnceWritten) {
  ScriptedAg ag(AgConfig{});
  ConnectOutgoing(ag);
  static const uint8_t line[] = "AT+CSQ\r";
  ASSERT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_SEND_STRING, line, 7), 0);
  EXPECT_EQ(NewWrites(), std::vector<std::string>{"AT+CSQ\r"});
  EXPECT_EQ(link_.write_pointers.back(), line);  // not copied
  // Only one raw line at a time; a command may go while it is written.
  EXPECT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_SEND_STRING, line, 7),
            HFP_UNIT_ERR_COMMAND_PENDING);
  // The write of some other block does not confirm it.
  HFP_UNIT_LINK_HANDLE h = Link();
  BT_hfp_unit_link_event(HFP_UNIT_LINK_EVENT_WRITE, &h, 0, reinterpret_cast<const uint8_t*>("x"),
                         1);
  EXPECT_TRUE(recorder_.Take().empty());
  BT_hfp_unit_link_event(HFP_UNIT_LINK_EVENT_WRITE, &h, 0, line, 7);
  EXPECT_EQ(recorder_.Take(), (std::vector<Event>{{HFP_UNIT_SEND_STRING_CNF, 0, "AT+CSQ\r", {}}}));
  // The gateway's answer to it is not a response the unit knows.
  Read(ScriptedAg::Line("+CSQ: 15,99") + ScriptedAg::Line("OK"));
  std::vector<Event> events = recorder_.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, HFP_UNIT_INVALID_RESPONSE_IND);
  EXPECT_NE(events[0].data.find("+CSQ: 15,99"), std::string::npos);
  EXPECT_EQ(events[1].event, HFP_UNIT_OK_IND);

  // A raw line lost with the link is confirmed with a failure.
  ASSERT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_SEND_STRING, line, 6), 0);
  Inject(HFP_UNIT_LINK_EVENT_RESET);
  events = recorder_.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, HFP_UNIT_SEND_STRING_CNF);
  EXPECT_EQ(events[0].result, HFP_UNIT_ERR_LINK_LOST);
  EXPECT_EQ(events[1].event, HFP_UNIT_DISCONNECT_IND);
}

TEST_F(HfpUnitTest, ErrorResultsCompleteTheOutstandingCommandWithTheirCodes) {
  ScriptedAg ag(AgConfig{});
  ConnectOutgoing(ag);
  const std::pair<const char*, uint16_t> cases[] = {
      {"ERROR", HFP_UNIT_ERR_AT_ERROR},           {"BUSY", HFP_UNIT_ERR_AT_BUSY},
      {"NO CARRIER", HFP_UNIT_ERR_AT_NO_CARRIER}, {"NO ANSWER", HFP_UNIT_ERR_AT_NO_ANSWER},
      {"DELAYED", HFP_UNIT_ERR_AT_DELAYED},       {"BLACKLISTED", HFP_UNIT_ERR_AT_BLACKLISTED},
  };
  for (const auto& [text, code] : cases) {
    SCOPED_TRACE(text);
    ASSERT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_AT_DIAL,
                                          reinterpret_cast<const uint8_t*>("123"), 3),
              0);
    Read(ScriptedAg::Line(text));
    EXPECT_EQ(recorder_.Take(), (std::vector<Event>{{HFP_UNIT_DIAL_CNF, code, "", {}}}));
    // With nothing outstanding the same result is reported on its own.
    Read(ScriptedAg::Line(text));
    EXPECT_EQ(recorder_.Take(), (std::vector<Event>{{HFP_UNIT_ERROR_IND, code, "", {}}}));
  }
  // DTMF ended by an error returns to idle.
  ASSERT_EQ(
      BT_hfp_unit_service_request(0, HFP_UNIT_AT_VTS, reinterpret_cast<const uint8_t*>("12"), 2),
      0);
  Read(ScriptedAg::Line("ERROR"));
  EXPECT_EQ(recorder_.Take(),
            (std::vector<Event>{{HFP_UNIT_SEND_DTMF_CNF, HFP_UNIT_ERR_AT_ERROR, "", {}}}));
  EXPECT_EQ(BT_hfp_unit_testing_state().dtmf_position, 9);
  // +CME ERROR ends a command without its own completion.
  ASSERT_EQ(BT_hfp_unit_service_request_1_5(0, HFP_UNIT_AT_CNUM, nullptr, 0), 0);
  Read(ScriptedAg::Line("+CME ERROR: 30"));
  std::vector<Event> events = recorder_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, HFP_UNIT_CME_ERROR_IND);
  EXPECT_EQ(BT_hfp_unit_testing_state().last_command, HFP_UNIT_AT_NONE);
}

// --- Unsolicited results ------------------------------------------------------

TEST_F(HfpUnitTest, UnsolicitedResultsReachTheCallback) {
  ScriptedAg ag(AgConfig{});
  ConnectOutgoing(ag);
  // Positions of the scripted list: 1 service, 2 call, 3 callsetup,
  // 4 callheld, 5 signal, 6 roam, 7 battchg.
  struct Case {
    std::string line;
    Event expected;
  };
  const Case cases[] = {
      {"RING", {HFP_UNIT_RING_IND, 0, "", {}}},
      {"+CIEV: 2,1", {HFP_UNIT_CALL_ACTIVE_IND, 0, "\x01", {}}},
      {"+CIEV: 2,0", {HFP_UNIT_CALL_INACTIVE_IND, 0, std::string("\0", 1), {}}},
      {"+CIEV: 3,1", {HFP_UNIT_CALLSETUP_IND, 0, "\x01", {}}},
      {"+CIEV: 4,2", {HFP_UNIT_CALLHELD_IND, 0, "\x02", {}}},
      {"+CIEV: 1,0", {HFP_UNIT_SERVICE_IND, 0, std::string("\0", 1), {}}},
      {"+CIEV: 5,3", {HFP_UNIT_SIGNAL_IND, 0, "\x03", {}}},
      {"+CIEV: 6,1", {HFP_UNIT_ROAM_IND, 0, "\x01", {}}},
      {"+CIEV: 7,4", {HFP_UNIT_BATTCHG_IND, 0, "\x04", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Read(ScriptedAg::Line(c.line));
    EXPECT_EQ(recorder_.Take(), std::vector<Event>{c.expected});
  }
  // Keyword data: the response text and its tokens.
  Read(ScriptedAg::Line("+CLIP: \"5551234\",129"));
  std::vector<Event> events = recorder_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, HFP_UNIT_CLIP_IND);
  ASSERT_GE(events[0].tokens.size(), 2u);
  EXPECT_EQ(events[0].tokens[0], "5551234");
  EXPECT_EQ(events[0].tokens[1], "129");
  EXPECT_TRUE(recorder_.keyword_word_clean);
  const std::pair<const char*, uint8_t> keyword_cases[] = {
      {"+CCWA: \"5550000\",129", HFP_UNIT_CCWA_IND},
      {"+VGS: 7", HFP_UNIT_VGS_IND},
      {"+VGM: 7", HFP_UNIT_VGM_IND},
      {"+BSIR: 1", HFP_UNIT_BSIR_IND},
      {"+BVRA: 1", HFP_UNIT_BVRA_IND},
      {"+BCS: 2", HFP_UNIT_BCS_IND},
      {"+CLCC: 1,0,0,0,0", HFP_UNIT_CLCC_IND},
      {"+BTRH: 0", HFP_UNIT_BTRH_IND},
  };
  for (const auto& [line, event] : keyword_cases) {
    SCOPED_TRACE(line);
    Read(ScriptedAg::Line(line));
    EXPECT_EQ(recorder_.Numbers(), std::vector<uint8_t>{event});
    recorder_.Take();
  }
  // Indicator positions outside the list (0 included) are not reported;
  // an unknown line is handed up as raw text.
  Read(ScriptedAg::Line("+CIEV: 0,1") + ScriptedAg::Line("+CIEV: 8,1") +
       ScriptedAg::Line("+CIEV: 99,1"));
  EXPECT_TRUE(recorder_.Take().empty());
  Read(ScriptedAg::Line("+XYZ: 1"));
  events = recorder_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, HFP_UNIT_INVALID_RESPONSE_IND);
  EXPECT_NE(events[0].data.find("+XYZ: 1"), std::string::npos);
  // Several results in one block come out in order.
  Read(ScriptedAg::Line("RING") + ScriptedAg::Line("+CLIP: \"1\",129") + ScriptedAg::Line("RING"));
  EXPECT_EQ(recorder_.Numbers(),
            (std::vector<uint8_t>{HFP_UNIT_RING_IND, HFP_UNIT_CLIP_IND, HFP_UNIT_RING_IND}));
}

TEST_F(HfpUnitTest, CallIndicatorEndsAnOutstandingDialWithoutItsCompletion) {
  ScriptedAg ag(AgConfig{});
  ConnectOutgoing(ag);
  ASSERT_EQ(
      BT_hfp_unit_service_request(0, HFP_UNIT_AT_DIAL, reinterpret_cast<const uint8_t*>("123"), 3),
      0);
  Read(ScriptedAg::Line("+CIEV: 2,1"));
  Read(ScriptedAg::Line("OK"));
  EXPECT_EQ(recorder_.Numbers(), (std::vector<uint8_t>{HFP_UNIT_CALL_ACTIVE_IND, HFP_UNIT_OK_IND}));
  recorder_.Take();
  // callsetup 2 (outgoing call alerting) drops a dialling command too.
  ASSERT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_AT_REDIAL, nullptr, 0), 0);
  Read(ScriptedAg::Line("+CIEV: 3,2"));
  EXPECT_EQ(BT_hfp_unit_testing_state().last_command, HFP_UNIT_AT_NONE);
  // ... but not an answer, which callsetup 0 ends.
  recorder_.Take();
  ASSERT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_AT_ANSWER, nullptr, 0), 0);
  Read(ScriptedAg::Line("+CIEV: 3,2"));
  EXPECT_EQ(BT_hfp_unit_testing_state().last_command, HFP_UNIT_AT_ANSWER);
  Read(ScriptedAg::Line("+CIEV: 3,0"));
  EXPECT_EQ(BT_hfp_unit_testing_state().last_command, HFP_UNIT_AT_NONE);
  for (const Event& e : recorder_.Take()) EXPECT_NE(e.event, HFP_UNIT_ANSWER_CNF);
}

TEST_F(HfpUnitTest, CallbackMayCallTheUnit) {
  ScriptedAg ag(AgConfig{});
  uint16_t from_callback = 0xEEEE;
  recorder_.hook = [&](uint8_t event, uint16_t) {
    if (event == HFP_UNIT_CONNECT_CNF) {
      from_callback = BT_hfp_unit_service_request(0, HFP_UNIT_AT_CLIP_ENABLE, nullptr, 0);
    }
  };
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(BT_hfp_unit_connect(kAgAddress, kAgChannel), 0);
  Inject(HFP_UNIT_LINK_EVENT_OPEN);
  Pump(ag);
  EXPECT_EQ(from_callback, 0);
  EXPECT_EQ(ag.commands().back(), "AT+CLIP=1");
  EXPECT_EQ(recorder_.Numbers(), (std::vector<uint8_t>{HFP_UNIT_CONNECT_CNF, HFP_UNIT_CLIP_CNF}));
}

// --- Link ends, connect and stop ----------------------------------------------------

TEST_F(HfpUnitTest, LinkEndsAreAlwaysReported) {
  struct Case {
    const char* name;
    bool connected;  // set-up finished before the end
    bool dial_outstanding;
    uint8_t end;
    std::vector<Event> expected;
  };
  const Case cases[] = {
      {"reset during set-up",
       false,
       false,
       HFP_UNIT_LINK_EVENT_RESET,
       {{HFP_UNIT_CONNECT_CNF, HFP_UNIT_ERR_LINK_LOST, Addr(), {}}}},
      {"close during set-up",
       false,
       false,
       HFP_UNIT_LINK_EVENT_CLOSE,
       {{HFP_UNIT_CONNECT_CNF, HFP_UNIT_ERR_LINK_LOST, Addr(), {}}}},
      {"reset while connected",
       true,
       false,
       HFP_UNIT_LINK_EVENT_RESET,
       {{HFP_UNIT_DISCONNECT_IND, 0, Addr(), {}}}},
      {"close while connected",
       true,
       false,
       HFP_UNIT_LINK_EVENT_CLOSE,
       {{HFP_UNIT_DISCONNECT_IND, 0, Addr(), {}}}},
      {"reset with a dial outstanding",
       true,
       true,
       HFP_UNIT_LINK_EVENT_RESET,
       {{HFP_UNIT_DIAL_CNF, HFP_UNIT_ERR_LINK_LOST, "", {}},
        {HFP_UNIT_DISCONNECT_IND, 0, Addr(), {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ScriptedAg ag(AgConfig{});
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(BT_hfp_unit_connect(kAgAddress, kAgChannel), 0);
    Inject(HFP_UNIT_LINK_EVENT_OPEN);
    if (c.connected) {
      Pump(ag);
      recorder_.Take();
    }
    if (c.dial_outstanding) {
      ASSERT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_AT_DIAL,
                                            reinterpret_cast<const uint8_t*>("1"), 1),
                0);
    }
    const int accepts = link_.accepts;
    Inject(c.end);
    EXPECT_EQ(recorder_.Take(), c.expected);
    EXPECT_EQ(BT_hfp_unit_testing_state().instance_state, 0);
    EXPECT_FALSE(BT_hfp_unit_testing_state().timer_pending);
    EXPECT_EQ(link_.accepts, accepts + 1);
  }
}

TEST_F(HfpUnitTest, ConnectFailuresAreNeverReportedAsSuccess) {
  ASSERT_EQ(Start(), 0);
  // Refused at once: the RFCOMM code comes back and the accept is re-armed.
  link_.open_result = 0xFFFF;
  EXPECT_EQ(BT_hfp_unit_connect(kAgAddress, kAgChannel), 0xFFFF);
  EXPECT_EQ(BT_hfp_unit_testing_state().instance_state, 0);
  EXPECT_EQ(link_.accepts, 2);
  // Failed later: event 1 with the link's code.
  link_.open_result = 0;
  ASSERT_EQ(BT_hfp_unit_connect(kAgAddress, kAgChannel), 0);
  EXPECT_EQ(BT_hfp_unit_connect(kAgAddress, kAgChannel), HFP_UNIT_ERR_INVALID_STATE);
  Inject(HFP_UNIT_LINK_EVENT_OPEN, 0xFFFF);
  EXPECT_EQ(recorder_.Take(), (std::vector<Event>{{HFP_UNIT_CONNECT_CNF, 0xFFFF, Addr(), {}}}));
  EXPECT_EQ(link_.accepts, 3);
  // The first write refused.
  ASSERT_EQ(BT_hfp_unit_connect(kAgAddress, kAgChannel), 0);
  link_.write_result = 0xFFFF;
  Inject(HFP_UNIT_LINK_EVENT_OPEN);
  EXPECT_EQ(recorder_.Take(), (std::vector<Event>{{HFP_UNIT_CONNECT_CNF, 0xFFFF, Addr(), {}}}));
  EXPECT_EQ(BT_hfp_unit_testing_state().instance_state, 4);
  EXPECT_EQ(link_.closes, 1);
  Inject(HFP_UNIT_LINK_EVENT_CLOSE);
  EXPECT_TRUE(recorder_.Take().empty());
  EXPECT_EQ(BT_hfp_unit_testing_state().instance_state, 0);
}

TEST_F(HfpUnitTest, AcceptWhileInUseIsClosedAndFailedAcceptIsRetried) {
  ScriptedAg ag(AgConfig{});
  ConnectOutgoing(ag);
  // A second link arrives on the server channel: it is closed, the
  // connected instance stays.
  HFP_UNIT_LINK_HANDLE other = Link(12);
  other.remote_addr[0] = 0x99;
  BT_hfp_unit_link_event(HFP_UNIT_LINK_EVENT_ACCEPT, &other, 0, nullptr, 0);
  EXPECT_EQ(link_.closes, 1);
  EXPECT_EQ(link_.closed.remote_addr[0], 0x99);
  EXPECT_EQ(BT_hfp_unit_testing_state().instance_state, 7);
  EXPECT_TRUE(recorder_.Take().empty());
  // A cancelled accept is ignored.
  BT_hfp_unit_link_event(HFP_UNIT_LINK_EVENT_ACCEPT, &other, HFP_UNIT_LINK_ACCEPT_CANCELLED,
                         nullptr, 0);
  EXPECT_EQ(BT_hfp_unit_testing_state().instance_state, 7);

  // With the instance free, a failed accept is armed again a second later.
  Inject(HFP_UNIT_LINK_EVENT_RESET);
  recorder_.Take();
  const int accepts = link_.accepts;
  HFP_UNIT_LINK_HANDLE none{};
  BT_hfp_unit_link_event(HFP_UNIT_LINK_EVENT_ACCEPT, &none, 0xFFFF, nullptr, 0);
  EXPECT_EQ(BT_hfp_unit_testing_state().instance_state, 0);
  EXPECT_EQ(link_.accepts, accepts);
  Advance(1);
  ASSERT_TRUE(link_.WaitAccepts(accepts + 1));
}

TEST_F(HfpUnitTest, DisconnectReportsItsCompletion) {
  ScriptedAg ag(AgConfig{});
  ConnectOutgoing(ag);
  const int accepts = link_.accepts;
  ASSERT_EQ(BT_hfp_unit_disconnect(0), 0);
  EXPECT_EQ(link_.closes, 1);
  EXPECT_EQ(BT_hfp_unit_disconnect(0), HFP_UNIT_ERR_INVALID_STATE);
  Inject(HFP_UNIT_LINK_EVENT_CLOSE);
  EXPECT_EQ(recorder_.Take(), (std::vector<Event>{{HFP_UNIT_DISCONNECT_CNF, 0, Addr(), {}}}));
  EXPECT_EQ(link_.accepts, accepts + 1);
  EXPECT_EQ(BT_hfp_unit_disconnect(0), HFP_UNIT_ERR_INVALID_STATE);
}

TEST_F(HfpUnitTest, StopAndRestart) {
  // Without a link: done at once, no event.
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(BT_hfp_unit_stop(), 0);
  EXPECT_EQ(link_.cancels, 1);
  EXPECT_EQ(BT_hfp_unit_stop(), HFP_UNIT_ERR_INVALID_STATE);
  EXPECT_TRUE(recorder_.Take().empty());
  // With a link ending in CLOSE, then in RESET: each stop completes with
  // event 5 and the unit starts again.
  for (uint8_t end : {HFP_UNIT_LINK_EVENT_CLOSE, HFP_UNIT_LINK_EVENT_RESET}) {
    SCOPED_TRACE(int(end));
    seen_ = link_.WriteCount();
    ScriptedAg ag(AgConfig{});
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(BT_hfp_unit_connect(kAgAddress, kAgChannel), 0);
    Inject(HFP_UNIT_LINK_EVENT_OPEN);
    Pump(ag);
    recorder_.Take();
    const int accepts = link_.accepts;
    EXPECT_EQ(BT_hfp_unit_stop(), HFP_UNIT_ERR_STOP_PENDING);
    EXPECT_EQ(BT_hfp_unit_connect(kAgAddress, kAgChannel), HFP_UNIT_ERR_INVALID_STATE);
    Inject(end);
    EXPECT_EQ(recorder_.Take(), (std::vector<Event>{{HFP_UNIT_STOP_CNF, 0, "", {}}}));
    EXPECT_EQ(BT_hfp_unit_testing_state().unit_state, 1);
    EXPECT_EQ(link_.accepts, accepts);  // no accept while stopped
  }
  EXPECT_EQ(Start(), 0);
}

TEST_F(HfpUnitTest, StopWhileTheOpenIsPendingEndsWithTheLink) {
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(BT_hfp_unit_connect(kAgAddress, kAgChannel), 0);
  EXPECT_EQ(BT_hfp_unit_stop(), HFP_UNIT_ERR_STOP_PENDING);
  Inject(HFP_UNIT_LINK_EVENT_OPEN);  // the open succeeds after all: closed at once
  EXPECT_EQ(link_.WriteCount(), 0u);
  EXPECT_EQ(link_.closes, 2);
  Inject(HFP_UNIT_LINK_EVENT_CLOSE);
  EXPECT_EQ(recorder_.Take(), (std::vector<Event>{{HFP_UNIT_STOP_CNF, 0, "", {}}}));
}

TEST_F(HfpUnitTest, StartAndInitCheckTheirParameters) {
  EXPECT_EQ(BT_hfp_unit_init(nullptr), HFP_UNIT_ERR_INVALID_PARAMETER);
  EXPECT_EQ(BT_hfp_unit_init(AppCallback), HFP_UNIT_ERR_INVALID_STATE);
  EXPECT_EQ(BT_hfp_unit_start(nullptr), HFP_UNIT_ERR_INVALID_PARAMETER);
  EXPECT_EQ(Start("50212"), HFP_UNIT_ERR_INVALID_PARAMETER);
  EXPECT_EQ(Start("5a"), HFP_UNIT_ERR_INVALID_PARAMETER);
  EXPECT_EQ(Start("502", std::string(41, '1').c_str()), HFP_UNIT_ERR_INVALID_PARAMETER);
  EXPECT_EQ(Start("502", "1,2\r"), HFP_UNIT_ERR_INVALID_PARAMETER);
  EXPECT_EQ(BT_hfp_unit_connect(kAgAddress, kAgChannel), HFP_UNIT_ERR_INVALID_STATE);
  link_.accept_result = 0xFFFF;
  EXPECT_EQ(Start(), HFP_UNIT_ERR_ACCEPT_FAILED);
  link_.accept_result = 0;
  EXPECT_EQ(Start("502", std::string(40, '1').c_str()), 0);
  EXPECT_EQ(Start(), HFP_UNIT_ERR_INVALID_STATE);
  // Nothing is sent before a service-level connection exists.
  EXPECT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_AT_ANSWER, nullptr, 0),
            HFP_UNIT_ERR_INVALID_STATE);
  EXPECT_EQ(BT_hfp_unit_service_request_1_5(0, HFP_UNIT_AT_CLCC, nullptr, 0),
            HFP_UNIT_ERR_INVALID_STATE);
  EXPECT_EQ(BT_hfp_unit_codec_confirm(0, 2), HFP_UNIT_ERR_INVALID_STATE);
  EXPECT_EQ(BT_hfp_unit_disconnect(0), HFP_UNIT_ERR_INVALID_STATE);
  EXPECT_EQ(link_.WriteCount(), 0u);
}

// Link events on the read task and timer expiries on the write task meet API
// calls from an application thread.
TEST_F(HfpUnitTest, EventsAndRequestsFromSeveralThreads) {
  ScriptedAg ag(AgConfig{});
  ConnectOutgoing(ag);
  std::atomic<bool> stop{false};
  std::thread app([&] {
    while (!stop.load()) {
      uint16_t r = BT_hfp_unit_service_request(0, HFP_UNIT_AT_CLIP_ENABLE, nullptr, 0);
      (void)r;
      std::this_thread::yield();
    }
  });
  std::thread timers([&] {
    for (int i = 0; i < 200; ++i) BT_hfp_unit_testing_timer_expiry(static_cast<uint32_t>(i));
  });
  for (int i = 0; i < 300; ++i) {
    Read(ScriptedAg::Line(i % 2 == 0 ? "OK" : "+CIEV: 5,2"));
  }
  timers.join();
  stop = true;
  app.join();
  EXPECT_EQ(BT_hfp_unit_testing_state().instance_state, 7);
}

}  // namespace
