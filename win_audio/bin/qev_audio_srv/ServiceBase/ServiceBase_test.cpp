#include "win_audio/bin/qev_audio_srv/ServiceBase/ServiceBase.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/os/event_log.h"
#include "platform/os/service.h"

using namespace plat;
using namespace plat::service;

namespace {

const wchar_t* kName = L"SkeletonTestSrv";

// A service whose handlers fail on demand: 0 succeeds, a code throws a coded
// failure, kUncoded throws something else.
constexpr uint32_t kUncoded = 0xFFFFFFFFu;

class TestService : public CServiceBase {
 public:
  TestService() : CServiceBase(kName) {}
  uint32_t start_fails = 0;
  uint32_t stop_fails = 0;
  uint32_t pause_fails = 0;
  std::vector<std::string> calls;

  void OnStart(uint32_t, wchar_t**) override { Run("start", start_fails); }
  void OnStop() override { Run("stop", stop_fails); }
  void OnPause() override { Run("pause", pause_fails); }
  void OnContinue() override { Run("continue", 0); }
  void OnShutdown() override { Run("shutdown", 0); }
  void OnDeviceEvent(uint32_t, uint32_t type, void*) override {
    Run("device", type == 0x8000 ? 5 : 0);
  }
  void OnPowerEvent(uint32_t, uint32_t, void*) override { Run("power", kUncoded); }

 private:
  void Run(const char* what, uint32_t fails) {
    calls.push_back(what);
    if (fails == kUncoded) throw std::runtime_error("uncoded");
    if (fails != 0) throw ServiceFailure{fails};
  }
};

struct LogEntry {
  std::wstring source;
  uint16_t type;
  std::vector<std::wstring> strings;
};

class SkeletonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearStatusHistory();
    CServiceBase::SetEventLogWriter([this](const std::wstring& source, uint16_t type,
                                           const std::vector<std::wstring>& strings) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_.push_back({source, type, strings});
    });
  }
  void TearDown() override {
    if (dispatcher_.joinable()) {
      (void)SendControl(kName, SERVICE_CONTROL_STOP);
      dispatcher_.join();
    }
    CServiceBase::SetEventLogWriter(nullptr);
    CServiceBase::s_service = nullptr;
  }

  // Runs the service under the dispatcher and waits for the end of its start.
  void Run() {
    CServiceBase::s_service = &service_;
    dispatcher_ = std::thread(
        [] { EXPECT_EQ(0u, StartServiceCtrlDispatcher(kName, CServiceBase::ServiceMain)); });
    ASSERT_TRUE(WaitForAnyOf({SERVICE_RUNNING, SERVICE_STOPPED}));
  }

  bool WaitForAnyOf(std::vector<uint32_t> states) {
    for (int i = 0; i < 1000; ++i) {
      auto h = StatusHistory(kName);
      if (!h.empty())
        for (uint32_t s : states)
          if (h.back().current_state == s) return true;
      (void)WaitForState(kName, states.front(), 10);
    }
    return false;
  }

  std::vector<LogEntry> Log() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
  }

  TestService service_;
  std::thread dispatcher_;
  std::mutex log_mutex_;
  std::vector<LogEntry> log_;
};

std::vector<uint32_t> States(const std::vector<ServiceStatus>& h) {
  std::vector<uint32_t> out;
  for (const auto& s : h) out.push_back(s.current_state);
  return out;
}

TEST_F(SkeletonTest, InitialStatusRecord) {
  ServiceStatus s = service_.Status();
  EXPECT_EQ(0x10u, s.service_type);
  EXPECT_EQ(SERVICE_START_PENDING, s.current_state);
  EXPECT_EQ(0x45u, s.controls_accepted);
  EXPECT_EQ(0u, s.check_point);
  EXPECT_EQ(0u, service_.GetStatusHandle());
}

// Each control: its handler result and the states reported around it.
TEST_F(SkeletonTest, ControlTable) {
  Run();
  ASSERT_EQ((std::vector<uint32_t>{SERVICE_START_PENDING, SERVICE_RUNNING}),
            States(StatusHistory(kName)));
  struct Case {
    uint32_t control;
    uint32_t event_type;
    uint32_t result;
    std::vector<uint32_t> reported;
    const char* call;  // handler reached, or null
  } cases[] = {
      {SERVICE_CONTROL_INTERROGATE, 0, 0, {}, nullptr},
      {SERVICE_CONTROL_PAUSE, 0, 0, {SERVICE_PAUSE_PENDING, SERVICE_PAUSED}, "pause"},
      {SERVICE_CONTROL_CONTINUE, 0, 0, {SERVICE_CONTINUE_PENDING, SERVICE_RUNNING}, "continue"},
      {12, 0, ERROR_CALL_NOT_IMPLEMENTED, {}, nullptr},
      {14, 0, ERROR_CALL_NOT_IMPLEMENTED, {}, nullptr},
      {SERVICE_CONTROL_DEVICEEVENT, 0x8004, 0, {}, "device"},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, 0, {}, "power"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    size_t before_states = StatusHistory(kName).size();
    size_t before_calls = service_.calls.size();
    EXPECT_EQ(c.result, SendControl(kName, c.control, c.event_type));
    auto h = StatusHistory(kName);
    EXPECT_EQ(c.reported, States(std::vector<ServiceStatus>(
                              h.begin() + static_cast<long>(before_states), h.end())));
    if (c.call != nullptr) {
      ASSERT_EQ(before_calls + 1, service_.calls.size());
      EXPECT_EQ(c.call, service_.calls.back());
    } else {
      EXPECT_EQ(before_calls, service_.calls.size());
    }
  }
  // The power handler failed without a code.
  auto log = Log();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(L"DevicePowerEvent failure", log[0].strings.at(1));

  EXPECT_EQ(0u, SendControl(kName, SERVICE_CONTROL_STOP));
  dispatcher_.join();
  EXPECT_EQ(SERVICE_STOPPED, StatusHistory(kName).back().current_state);
  EXPECT_EQ(ERROR_SERVICE_NOT_ACTIVE, SendControl(kName, SERVICE_CONTROL_INTERROGATE));
}

// Pending states carry the process-wide counter, one more each time across
// operations; running, stopped carry 0. Paused counts as pending.
TEST_F(SkeletonTest, CheckPointSequence) {
  Run();
  (void)SendControl(kName, SERVICE_CONTROL_PAUSE);
  (void)SendControl(kName, SERVICE_CONTROL_CONTINUE);
  (void)SendControl(kName, SERVICE_CONTROL_STOP);
  dispatcher_.join();
  auto h = StatusHistory(kName);
  ASSERT_EQ(8u, h.size());
  const uint32_t first = h[0].check_point;
  EXPECT_GE(first, 1u);
  std::vector<uint32_t> expected = {first, 0, first + 1, first + 2, first + 3, 0, first + 4, 0};
  std::vector<uint32_t> got;
  for (const auto& s : h) {
    got.push_back(s.check_point);
    EXPECT_EQ(0u, s.wait_hint);
  }
  EXPECT_EQ(expected, got);
}

TEST_F(SkeletonTest, CodedStartFailureIsLoggedOnceAndStopsWithItsCode) {
  service_.start_fails = 5;
  Run();
  dispatcher_.join();
  auto h = StatusHistory(kName);
  ASSERT_EQ(2u, h.size());
  EXPECT_EQ(SERVICE_STOPPED, h[1].current_state);
  EXPECT_EQ(5u, h[1].win32_exit_code);
  auto log = Log();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(kName, log[0].source);
  EXPECT_EQ(1u, log[0].type);
  EXPECT_EQ((std::vector<std::wstring>{kName, L"Service Start failed w/err 0x00000005"}),
            log[0].strings);
}

TEST_F(SkeletonTest, UncodedStartFailureStopsWithExitCodeZero) {
  service_.start_fails = kUncoded;
  Run();
  dispatcher_.join();
  auto h = StatusHistory(kName);
  EXPECT_EQ(SERVICE_STOPPED, h.back().current_state);
  EXPECT_EQ(0u, h.back().win32_exit_code);
  auto log = Log();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(L"Service failed to start.", log[0].strings.at(1));
}

TEST_F(SkeletonTest, FailedStopAndPauseRestoreTheStateBefore) {
  service_.stop_fails = 21;
  service_.pause_fails = kUncoded;
  Run();
  EXPECT_EQ(0u, SendControl(kName, SERVICE_CONTROL_PAUSE));
  EXPECT_EQ(SERVICE_RUNNING, StatusHistory(kName).back().current_state);
  EXPECT_EQ(0u, SendControl(kName, SERVICE_CONTROL_STOP));
  auto h = StatusHistory(kName);
  EXPECT_EQ(SERVICE_STOP_PENDING, h[h.size() - 2].current_state);
  EXPECT_EQ(SERVICE_RUNNING, h.back().current_state);
  EXPECT_EQ(0u, SendControl(kName, SERVICE_CONTROL_DEVICEEVENT, 0x8000));
  auto log = Log();
  ASSERT_EQ(3u, log.size());
  EXPECT_EQ(L"Service failed to pause.", log[0].strings.at(1));
  EXPECT_EQ(L"Service Stop failed w/err 0x00000015", log[1].strings.at(1));
  EXPECT_EQ(L"DeviceEvent failure failed w/err 0x00000005", log[2].strings.at(1));
  service_.stop_fails = 0;
}

TEST_F(SkeletonTest, ShutdownRunsStopThenShutdownAndReportsStopped) {
  Run();
  EXPECT_EQ(0u, SendControl(kName, SERVICE_CONTROL_SHUTDOWN));
  dispatcher_.join();
  EXPECT_EQ((std::vector<std::string>{"start", "stop", "shutdown"}), service_.calls);
  EXPECT_EQ(SERVICE_STOPPED, StatusHistory(kName).back().current_state);
}

TEST_F(SkeletonTest, LongFailureTextIsCutToTheBuffer) {
  service_.LogFailure(std::wstring(300, L'x'), 1);
  auto log = Log();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(259u, log[0].strings.at(1).size());
}

// Without a dispatcher the handler cannot be registered: logged, no start.
TEST_F(SkeletonTest, ServiceMainWithoutDispatcherDoesNotStart) {
  CServiceBase::s_service = &service_;
  CServiceBase::ServiceMain(0, nullptr);
  EXPECT_TRUE(service_.calls.empty());
  auto log = Log();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(L"Service Start failed w/err 0x0000043b", log[0].strings.at(1));
}

TEST(SkeletonEventLog, DefaultReportsGoToTheEventLogUnderTheServiceName) {
  plat::event_log::Capture capture;
  TestService service;
  service.LogFailure(L"Service Start", 5);
  auto entries = capture.Entries();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("SkeletonTestSrv", entries[0].source);
  EXPECT_EQ(plat::event_log::EVENTLOG_ERROR_TYPE, entries[0].type);
  EXPECT_EQ(0u, entries[0].event_id);
  EXPECT_EQ((std::vector<std::string>{"SkeletonTestSrv", "Service Start failed w/err 0x00000005"}),
            entries[0].strings);
}

}  // namespace
