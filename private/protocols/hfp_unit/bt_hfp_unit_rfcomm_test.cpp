// The HFP unit over the stack's RFCOMM layer and the simulated air: a phone
// peer runs the scripted audio gateway on its end of the link, in both
// directions of the set-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/bt/bt.h"
#include "platform/os/debug_output.h"
#include "platform/os/paths.h"
#include "platform/sim/bt_air.h"
#include "private/protocols/hfp_unit/bt_hfp_unit.h"
#include "private/protocols/hfp_unit/bt_hfp_unit_test_ag.h"
#include "private/protocols/hfp_unit/bt_hfp_unit_testing.h"
#include "private/protocols/rfcomm/bt_rfcomm_al.h"
#include "private/protocols/timer/bt_timer.h"
#include "private/protocols/write_task/bt_write_task.h"
#include "tools/peer_sim/peer_process.h"

extern char** environ;

namespace {

namespace air = plat::bt_air;
using hfp_test::AgConfig;
using hfp_test::ScriptedAg;

constexpr plat::bt::Address kRadio = 0x0000C0FFEE000001ULL;
constexpr plat::bt::Address kPhone = 0x0000665544332211ULL;
const uint8_t kPhoneBytes[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
constexpr uint8_t kAgChannel = 3;
constexpr uint8_t kOwnChannel = 5;
constexpr auto kWait = std::chrono::seconds(10);

// The phone's side: answers every command line with the scripted gateway
// and records what it received.
class Gateway {
 public:
  Gateway(std::shared_ptr<air::Link> link, AgConfig config)
      : link_(std::move(link)), ag_(std::move(config)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Gateway() {
    link_->Close();
    thread_.join();
  }
  void Send(const std::string& text) {
    size_t sent = 0;
    EXPECT_EQ(link_->Send(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &sent), 0);
  }
  bool WaitForCommand(const std::string& command) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] {
      for (const auto& c : ag_.commands()) {
        if (c == command) return true;
      }
      return false;
    });
  }
  bool WaitForEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return ended_; });
  }
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ag_.commands();
  }
  air::Link& link() { return *link_; }

 private:
  void Run() {
    for (;;) {
      uint8_t buffer[512];
      size_t received = 0;
      int error = link_->Receive(buffer, sizeof(buffer), &received, 20000);
      if (error != 0 || received == 0) break;
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        reply = ag_.Receive(std::string(reinterpret_cast<char*>(buffer), received));
      }
      changed_.notify_all();
      if (!reply.empty()) {
        size_t sent = 0;
        if (link_->Send(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), &sent) != 0)
          break;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  std::shared_ptr<air::Link> link_;
  ScriptedAg ag_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  std::thread thread_;
};

struct Recorded {
  uint8_t event;
  uint16_t result;
  std::string data;
};

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<Recorded> g_events;

uint16_t AppCallback(uint32_t, uint8_t event, uint16_t result, const void* data, uint16_t length) {
  Recorded r{event, result, {}};
  if (event == HFP_UNIT_CLIP_IND) {
    const auto* kd = static_cast<const HFP_UNIT_KEYWORD_DATA*>(data);
    const AT_PARSER_PARAM& p = kd->result->params[0];
    r.data.assign(reinterpret_cast<const char*>(kd->text) + p.offset, p.length);
  } else if (data != nullptr && length != 0 && length != sizeof(HFP_UNIT_KEYWORD_DATA)) {
    r.data.assign(static_cast<const char*>(data), length);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back(r);
  g_changed.notify_all();
  return 0;
}

// Waits for an event and returns it.
Recorded WaitEvent(uint8_t event) {
  std::unique_lock<std::mutex> lock(g_mutex);
  Recorded found{HFP_UNIT_EVENT_NONE, 0, {}};
  g_changed.wait_for(lock, kWait, [&] {
    for (const auto& r : g_events) {
      if (r.event == event) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Waits until `count` events of the kind have arrived.
bool WaitCount(uint8_t event, size_t count) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, kWait, [&] {
    size_t n = 0;
    for (const auto& r : g_events) n += r.event == event;
    return n >= count;
  });
}

std::vector<uint8_t> EventNumbers() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<uint8_t> out;
  for (const auto& r : g_events) out.push_back(r.event);
  return out;
}

void ClearEvents() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.clear();
}

uint32_t FakeNow(void*) { return 1000; }

class HfpUnitRfcommTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::bt::ResetWorld();
    plat::bt::AddRadio(kRadio, L"radio");
    ClearEvents();
    BT_debug_register_provider();
    BT_debug_enable(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_RFCOMM | BT_DEBUG_FLAG_HFP_UNIT);
    ASSERT_EQ(BT_write_task_init(), BT_SUCCESS);
    ASSERT_EQ(BT_write_task_bt_on(), BT_SUCCESS);
    BT_timer_set_clock(FakeNow, nullptr);
    BT_timer_init();
    BT_timer_bt_on();
    ASSERT_EQ(BT_rfcomm_al_init(), BT_SUCCESS);
    BT_hfp_unit_testing_reset();
    ASSERT_EQ(BT_hfp_unit_init(AppCallback), 0);
    if (memory_phone_) {
      air::PeerConfig config;
      config.address = kPhone;
      config.name = "phone";
      config.listen = {kAgChannel};
      phone_ = air::JoinInMemory(config);
    }
    HFP_UNIT_START_PARAMS p{};
    p.supported_features = "502";
    p.supported_features_len = 3;
    p.codec_list = "1,2";
    p.codec_list_len = 3;
    p.rfcomm_server_channel = own_channel_;
    ASSERT_EQ(BT_hfp_unit_start(&p), 0);
  }
  void TearDown() override {
    gateway_.reset();
    BT_rfcomm_al_shutdown();
    BT_timer_shutdown();
    BT_write_task_shutdown();
    BT_timer_set_clock(nullptr, nullptr);
    BT_hfp_unit_testing_reset();
    phone_.reset();
    plat::bt::ResetWorld();
    BT_debug_disable();
  }

  AgConfig Config() {
    AgConfig config;
    config.features = 0x201 | 0x020;  // three-way calling, enhanced call status, codec negotiation
    return config;
  }

  void ConnectFromUnit() {
    ASSERT_EQ(BT_hfp_unit_connect(kPhoneBytes, kAgChannel), 0);
    std::shared_ptr<air::Link> link;
    ASSERT_EQ(phone_->Accept(kAgChannel, &link, 10000), 0);
    gateway_ = std::make_unique<Gateway>(link, Config());
  }

  void ConnectFromGateway() {
    ASSERT_TRUE(trace_.WaitFor("Awaiting connections from CLIENT"));
    std::shared_ptr<air::Link> link;
    ASSERT_EQ(phone_->Connect(kOwnChannel, &link), 0);
    gateway_ = std::make_unique<Gateway>(link, Config());
  }

  plat::debug_output::Capture trace_;
  uint8_t own_channel_ = kOwnChannel;
  bool memory_phone_ = true;  // the phone lives in this process's air
  std::shared_ptr<air::Peer> phone_;
  std::unique_ptr<Gateway> gateway_;
};

const std::vector<std::string> kSetUp = {"AT+BRSF=502", "AT+BAC=1,2",      "AT+CIND=?",
                                         "AT+CIND?",    "AT+CMER=3,0,0,1", "AT+CHLD=?"};

TEST_F(HfpUnitRfcommTest, UnitOpensCallsAndDisconnects) {
  ConnectFromUnit();
  Recorded connected = WaitEvent(HFP_UNIT_CONNECT_CNF);
  ASSERT_EQ(connected.event, HFP_UNIT_CONNECT_CNF);
  EXPECT_EQ(connected.result, 0);
  EXPECT_EQ(connected.data, std::string(reinterpret_cast<const char*>(kPhoneBytes), 6));
  EXPECT_EQ(gateway_->Commands(), kSetUp);

  // Dial, the call comes up, DTMF, hang-up.
  ASSERT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_AT_DIAL,
                                        reinterpret_cast<const uint8_t*>("5551234"), 7),
            0);
  EXPECT_EQ(WaitEvent(HFP_UNIT_DIAL_CNF).result, 0);
  EXPECT_TRUE(gateway_->WaitForCommand("ATD5551234;"));
  gateway_->Send(ScriptedAg::Line("+CIEV: 3,2") + ScriptedAg::Line("+CIEV: 2,1") +
                 ScriptedAg::Line("+CIEV: 3,0"));
  EXPECT_EQ(WaitEvent(HFP_UNIT_CALL_ACTIVE_IND).data, "\x01");
  // The block is handled once callsetup 0 has been reported (it would drop
  // a command sent meanwhile).
  ASSERT_TRUE(WaitCount(HFP_UNIT_CALLSETUP_IND, 2));
  ASSERT_EQ(
      BT_hfp_unit_service_request(0, HFP_UNIT_AT_VTS, reinterpret_cast<const uint8_t*>("42"), 2),
      0);
  EXPECT_EQ(WaitEvent(HFP_UNIT_SEND_DTMF_CNF).result, 0);
  ASSERT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_AT_CHUP, nullptr, 0), 0);
  EXPECT_EQ(WaitEvent(HFP_UNIT_HANGUP_CNF).result, 0);
  std::vector<std::string> commands = gateway_->Commands();
  EXPECT_EQ(
      std::vector<std::string>(commands.begin() + static_cast<long>(kSetUp.size()), commands.end()),
      (std::vector<std::string>{"ATD5551234;", "AT+VTS=4", "AT+VTS=2", "AT+CHUP"}));

  // A raw line is confirmed once written.
  static const uint8_t raw[] = "AT+CSQ\r";
  ASSERT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_SEND_STRING, raw, 7), 0);
  EXPECT_EQ(WaitEvent(HFP_UNIT_SEND_STRING_CNF).result, 0);

  ASSERT_EQ(BT_hfp_unit_disconnect(0), 0);
  Recorded done = WaitEvent(HFP_UNIT_DISCONNECT_CNF);
  EXPECT_EQ(done.event, HFP_UNIT_DISCONNECT_CNF);
  EXPECT_TRUE(gateway_->WaitForEnd());
}

TEST_F(HfpUnitRfcommTest, GatewayOpensRingsAndHangsUpTheLink) {
  ConnectFromGateway();
  Recorded connected = WaitEvent(HFP_UNIT_CONNECT_IND);
  ASSERT_EQ(connected.event, HFP_UNIT_CONNECT_IND);
  EXPECT_EQ(connected.data, std::string(reinterpret_cast<const char*>(kPhoneBytes), 6));
  EXPECT_EQ(gateway_->Commands(), kSetUp);

  gateway_->Send(ScriptedAg::Line("+CIEV: 3,1") + ScriptedAg::Line("RING") +
                 ScriptedAg::Line("+CLIP: \"5550100\",129"));
  EXPECT_EQ(WaitEvent(HFP_UNIT_CLIP_IND).data, "5550100");
  EXPECT_EQ(EventNumbers(), (std::vector<uint8_t>{HFP_UNIT_CONNECT_IND, HFP_UNIT_CALLSETUP_IND,
                                                  HFP_UNIT_RING_IND, HFP_UNIT_CLIP_IND}));
  ASSERT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_AT_ANSWER, nullptr, 0), 0);
  EXPECT_EQ(WaitEvent(HFP_UNIT_ANSWER_CNF).result, 0);

  // The phone closes the link: reported, and the unit accepts again.
  trace_.Clear();
  gateway_->link().Close();
  EXPECT_EQ(WaitEvent(HFP_UNIT_DISCONNECT_IND).event, HFP_UNIT_DISCONNECT_IND);
  gateway_.reset();
  ClearEvents();
  ConnectFromGateway();
  EXPECT_EQ(WaitEvent(HFP_UNIT_CONNECT_IND).event, HFP_UNIT_CONNECT_IND);

  // Stop closes the link and completes with event 5.
  EXPECT_EQ(BT_hfp_unit_stop(), HFP_UNIT_ERR_STOP_PENDING);
  EXPECT_EQ(WaitEvent(HFP_UNIT_STOP_CNF).event, HFP_UNIT_STOP_CNF);
}

// ---- The scripted gateways of tools/peer_sim, in another process -----------------

using peer_sim_testing::PeerProcess;
using peer_sim_testing::PeerSimPath;
using peer_sim_testing::ScriptPath;

class HfpUnitPeerSimTest : public HfpUnitRfcommTest {
 protected:
  HfpUnitPeerSimTest() {
    own_channel_ = 3;
    memory_phone_ = false;
  }
  void SetUp() override {
    program_ = PeerSimPath();
    if (program_.empty()) GTEST_SKIP() << "tools/peer_sim/peer_sim is not built";
    root_ = std::make_unique<plat::paths::ScopedTempRoot>();
    ASSERT_EQ(air::StartUnixAir(), 0);
    HfpUnitRfcommTest::SetUp();
  }
  void TearDown() override {
    if (program_.empty()) return;
    HfpUnitRfcommTest::TearDown();
    air::StopUnixAir();
    root_.reset();
  }
  // Starts the phone and waits until it has joined the air.
  std::unique_ptr<PeerProcess> Phone(const char* script, std::vector<std::string> options) {
    std::vector<std::string> all = {"--address", "66:55:44:33:22:11", "--name", "Phone"};
    all.insert(all.end(), options.begin(), options.end());
    auto phone = std::make_unique<PeerProcess>(program_, ScriptPath(script), all);
    EXPECT_TRUE(phone->started());
    EXPECT_TRUE(air::WaitForUnixPeer(kPhone, 10000));
    return phone;
  }

  std::string program_;
  std::unique_ptr<plat::paths::ScopedTempRoot> root_;
};

TEST_F(HfpUnitPeerSimTest, UnitConnectsToTheScriptedGatewayAndPlacesACall) {
  auto phone = Phone("hfp_ag_unit_opens.txt", {"--listen", "3", "--record", "111F=3"});
  HFP_UNIT_START_PARAMS p{};
  ASSERT_EQ(BT_hfp_unit_stop(), 0);  // the script expects the codec list "2"
  p.supported_features = "502";
  p.supported_features_len = 3;
  p.codec_list = "2";
  p.codec_list_len = 1;
  p.rfcomm_server_channel = 3;
  ASSERT_EQ(BT_hfp_unit_start(&p), 0);
  ASSERT_EQ(BT_hfp_unit_connect(kPhoneBytes, 3), 0);
  Recorded connected = WaitEvent(HFP_UNIT_CONNECT_CNF);
  ASSERT_EQ(connected.event, HFP_UNIT_CONNECT_CNF);
  ASSERT_EQ(connected.result, 0);
  ASSERT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_AT_DIAL,
                                        reinterpret_cast<const uint8_t*>("5551234"), 7),
            0);
  EXPECT_EQ(WaitEvent(HFP_UNIT_DIAL_CNF).result, 0);
  ASSERT_TRUE(WaitCount(HFP_UNIT_CALLSETUP_IND, 3));  // 2, 3 and 0: the call is up
  EXPECT_EQ(WaitEvent(HFP_UNIT_CALL_ACTIVE_IND).data, "\x01");
  ASSERT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_AT_CHUP, nullptr, 0), 0);
  EXPECT_EQ(WaitEvent(HFP_UNIT_HANGUP_CNF).result, 0);
  EXPECT_EQ(WaitEvent(HFP_UNIT_CALL_INACTIVE_IND).event, HFP_UNIT_CALL_INACTIVE_IND);
  ASSERT_EQ(BT_hfp_unit_disconnect(0), 0);
  EXPECT_EQ(WaitEvent(HFP_UNIT_DISCONNECT_CNF).event, HFP_UNIT_DISCONNECT_CNF);
  ASSERT_TRUE(phone->Wait());
  EXPECT_EQ(phone->ExitCode(), 0);
}

TEST_F(HfpUnitPeerSimTest, ScriptedGatewayConnectsAndRings) {
  ASSERT_TRUE(trace_.WaitFor("Awaiting connections from CLIENT"));
  auto phone = Phone("hfp_ag_phone_opens.txt", {});
  Recorded connected = WaitEvent(HFP_UNIT_CONNECT_IND);
  ASSERT_EQ(connected.event, HFP_UNIT_CONNECT_IND);
  EXPECT_EQ(WaitEvent(HFP_UNIT_CLIP_IND).data, "5550100");
  ASSERT_EQ(BT_hfp_unit_service_request(0, HFP_UNIT_AT_ANSWER, nullptr, 0), 0);
  EXPECT_EQ(WaitEvent(HFP_UNIT_ANSWER_CNF).result, 0);
  EXPECT_EQ(WaitEvent(HFP_UNIT_DISCONNECT_IND).event, HFP_UNIT_DISCONNECT_IND);
  ASSERT_TRUE(phone->Wait());
  EXPECT_EQ(phone->ExitCode(), 0);
}

TEST_F(HfpUnitPeerSimTest, ScriptedGatewayRefusingIndicatorsFailsTheConnect) {
  auto phone = Phone("hfp_ag_cmer_error.txt", {"--listen", "3"});
  ASSERT_EQ(BT_hfp_unit_connect(kPhoneBytes, 3), 0);
  Recorded connected = WaitEvent(HFP_UNIT_CONNECT_CNF);
  EXPECT_EQ(connected.event, HFP_UNIT_CONNECT_CNF);
  EXPECT_EQ(connected.result, HFP_UNIT_ERR_AT_ERROR);
  ASSERT_TRUE(phone->Wait());
  EXPECT_EQ(phone->ExitCode(), 0);
  EXPECT_EQ(EventNumbers(), std::vector<uint8_t>{HFP_UNIT_CONNECT_CNF});
}

}  // namespace
