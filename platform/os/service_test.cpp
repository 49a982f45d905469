#include "platform/os/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/bt/bt.h"
#include "platform/os/devio.h"
#include "platform/os/paths.h"
#include "platform/os/sync.h"

using namespace plat;
using namespace plat::service;

namespace {

const wchar_t* kName = L"StandInTestSrv";

// A minimal service: its main registers the handler and reports as told.
struct Harness {
  static Harness* current;
  StatusHandle handle = 0;
  plat::Event release_start;
  std::mutex mutex;
  std::vector<std::pair<uint32_t, uint32_t>> controls;  // control, event type
  std::vector<DeviceBroadcast> broadcasts;

  static void Main(uint32_t argc, wchar_t** argv) {
    EXPECT_EQ(1u, argc);
    EXPECT_EQ(std::wstring(kName), argv[0]);
    Harness* h = current;
    ASSERT_EQ(0u, RegisterServiceCtrlHandlerEx(kName, Handler, h, &h->handle));
    h->Report(SERVICE_START_PENDING);
    h->release_start.Wait(10000);
    h->Report(SERVICE_RUNNING);
  }
  static uint32_t Handler(uint32_t control, uint32_t type, void* data, void* context) {
    auto* h = static_cast<Harness*>(context);
    {
      std::lock_guard<std::mutex> lock(h->mutex);
      h->controls.push_back({control, type});
      if (control == SERVICE_CONTROL_DEVICEEVENT && data != nullptr)
        h->broadcasts.push_back(*static_cast<DeviceBroadcast*>(data));
    }
    if (control == SERVICE_CONTROL_STOP) h->Report(SERVICE_STOPPED);
    return control == 99 ? 120 : 0;
  }
  void Report(uint32_t state) {
    ServiceStatus s;
    s.service_type = SERVICE_WIN32_OWN_PROCESS;
    s.current_state = state;
    s.controls_accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT;
    EXPECT_EQ(0u, SetServiceStatus(handle, s));
  }
  size_t Controls() {
    std::lock_guard<std::mutex> lock(mutex);
    return controls.size();
  }
};
Harness* Harness::current = nullptr;

class ServiceStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bt::ResetWorld();
    ClearStatusHistory();
    Harness::current = &harness_;
  }
  void TearDown() override {
    harness_.release_start.Set();
    if (dispatcher_.joinable()) {
      (void)SendControl(kName, SERVICE_CONTROL_STOP);
      dispatcher_.join();
    }
    bt::ResetWorld();
  }
  void Start(bool release = true) {
    if (release) harness_.release_start.Set();
    dispatcher_ =
        std::thread([] { EXPECT_EQ(0u, StartServiceCtrlDispatcher(kName, Harness::Main)); });
    ASSERT_TRUE(WaitForState(kName, release ? SERVICE_RUNNING : SERVICE_START_PENDING, 10000));
  }

  paths::ScopedTempRoot root_;
  Harness harness_;
  std::thread dispatcher_;
};

TEST_F(ServiceStandInTest, InstalledRecords) {
  ServiceConfig c;
  c.name = L"RecSrv";
  c.display_name = L"Display \u00e9";
  c.binary_path = L"\"/bin/x\"";
  c.dependencies = {L"a", L"b"};
  c.account = L".\\LocalSystem";
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, OpenServiceRecord(L"RecSrv"));
  EXPECT_EQ(0u, CreateServiceRecord(c));
  EXPECT_EQ(ERROR_SERVICE_EXISTS, CreateServiceRecord(c));
  EXPECT_EQ(0u, SetServiceDescription(L"RecSrv", L"line one\nline two"));
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, SetServiceDescription(L"Other", L"x"));
  auto back = ReadServiceRecord(L"RecSrv");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(c.display_name, back->display_name);
  EXPECT_EQ(c.binary_path, back->binary_path);
  EXPECT_EQ(c.dependencies, back->dependencies);
  EXPECT_EQ(c.account, back->account);
  EXPECT_EQ(L"line one\nline two", back->description);
  c.name = L"../escape";
  EXPECT_EQ(ERROR_INVALID_PARAMETER, CreateServiceRecord(c));
}

TEST_F(ServiceStandInTest, StopWaitsWhileStartPendingAndControlsEndWithTheService) {
  EXPECT_EQ(ERROR_SERVICE_NOT_ACTIVE, SendControl(kName, SERVICE_CONTROL_INTERROGATE));
  StatusHandle none = 0;
  EXPECT_EQ(ERROR_SERVICE_NOT_IN_EXE,
            RegisterServiceCtrlHandlerEx(kName, Harness::Handler, nullptr, &none));
  Start(/*release=*/false);
  // Other controls pass while the start is pending; a stop waits for its end.
  EXPECT_EQ(120u, SendControl(kName, 99));
  std::atomic<uint32_t> stop_result{0xFFFF};
  std::thread stopper([&] { stop_result = SendControl(kName, SERVICE_CONTROL_STOP); });
  EXPECT_EQ(1u, harness_.Controls());
  EXPECT_EQ(0xFFFFu, stop_result.load());
  harness_.release_start.Set();
  stopper.join();
  EXPECT_EQ(0u, stop_result.load());
  dispatcher_.join();
  auto h = StatusHistory(kName);
  ASSERT_EQ(3u, h.size());
  EXPECT_EQ(SERVICE_RUNNING, h[1].current_state);
  EXPECT_EQ(SERVICE_STOPPED, h[2].current_state);
  EXPECT_EQ(ERROR_SERVICE_NOT_ACTIVE, SendControl(kName, SERVICE_CONTROL_STOP));
  ServiceStatus status;
  EXPECT_EQ(0u, QueryServiceStatus(kName, &status));
  EXPECT_EQ(SERVICE_STOPPED, status.current_state);
}

TEST_F(ServiceStandInTest, OneDispatcherAtATime) {
  Start();
  EXPECT_EQ(ERROR_SERVICE_ALREADY_RUNNING, StartServiceCtrlDispatcher(L"Other", Harness::Main));
}

TEST_F(ServiceStandInTest, DeviceNotificationsRouteRadioEvents) {
  Start();
  NotifyHandle by_class = 0, by_handle = 0;
  EXPECT_EQ(ERROR_INVALID_HANDLE,
            RegisterInterfaceNotification(12345, bt::kRadioInterfaceClass, &by_class));
  ASSERT_EQ(0u,
            RegisterInterfaceNotification(harness_.handle, bt::kRadioInterfaceClass, &by_class));
  bt::AddRadio(0x10, L"radio");
  bt::RadioHandle radio = 0;
  ASSERT_EQ(0u, bt::FindFirstRadio(&radio));
  ASSERT_EQ(0u, RegisterHandleNotification(harness_.handle, radio, &by_handle));
  bt::CloseRadioHandle(radio);
  EXPECT_EQ(2u, DeviceNotificationCount());
  bt::RemoveRadio(0x10);
  {
    std::lock_guard<std::mutex> lock(harness_.mutex);
    ASSERT_EQ(3u, harness_.broadcasts.size());
    EXPECT_EQ(DBT_DEVTYP_DEVICEINTERFACE, harness_.broadcasts[0].device_type);
    EXPECT_EQ(DBT_DEVICEARRIVAL, harness_.controls[0].second);
    EXPECT_EQ(bt::RadioInterfacePath(0x10), harness_.broadcasts[0].name);
    // Removal: the handle's event first, then the interface's.
    EXPECT_EQ(DBT_DEVTYP_HANDLE, harness_.broadcasts[1].device_type);
    EXPECT_EQ(radio, harness_.broadcasts[1].handle);
    EXPECT_EQ(by_handle, harness_.broadcasts[1].notify);
    EXPECT_EQ(DBT_DEVICEREMOVECOMPLETE, harness_.controls[2].second);
    EXPECT_EQ(DBT_DEVTYP_DEVICEINTERFACE, harness_.broadcasts[2].device_type);
  }
  EXPECT_TRUE(UnregisterDeviceNotification(by_class));
  EXPECT_FALSE(UnregisterDeviceNotification(by_class));
  bt::AddRadio(0x20, L"radio");
  EXPECT_EQ(3u, harness_.Controls());
  RaisePowerEvent(PBT_APMSUSPEND);
  EXPECT_EQ(4u, harness_.Controls());
  // Device-namespace notifications reach the service the same way.
  devio::NotificationRecipient* recipient = DeviceEventRecipient(harness_.handle);
  ASSERT_NE(nullptr, recipient);
  EXPECT_EQ(nullptr, DeviceEventRecipient(777));
  devio::DeviceNotification n;
  n.device_type = DBT_DEVTYP_DEVICEINTERFACE;
  n.class_guid = L"{0000111f-0000-1000-8000-00805f9b34fb}";
  n.path = L"\\\\?\\bthenum#x";
  recipient->OnDeviceNotification(DBT_DEVICEARRIVAL, n);
  std::lock_guard<std::mutex> lock(harness_.mutex);
  ASSERT_EQ(4u, harness_.broadcasts.size());
  EXPECT_TRUE(harness_.broadcasts[3].class_guid == bt::Guid::FromShort(0x111F));
  EXPECT_EQ(n.path, harness_.broadcasts[3].name);
}

TEST_F(ServiceStandInTest, NotificationsEndWithTheService) {
  Start();
  NotifyHandle n = 0;
  ASSERT_EQ(0u, RegisterInterfaceNotification(harness_.handle, bt::kRadioInterfaceClass, &n));
  EXPECT_EQ(0u, SendControl(kName, SERVICE_CONTROL_STOP));
  dispatcher_.join();
  EXPECT_EQ(0u, DeviceNotificationCount());
  bt::AddRadio(0x10, L"radio");  // nobody to tell
}

}  // namespace

// SIGUSR1 and SIGUSR2 play the system's suspend and resume; SIGTERM stops.
// The devices leave full power after the service has handled the suspend
// and return to it before the service hears of the resume.
TEST_F(ServiceStandInTest, SignalsArriveAsPowerEventsAndStop) {
  static constexpr uint32_t kDevices = 0xDE;  // the devices' power change, as a "control"
  SetDevicePowerHandler([](bool working) {
    std::lock_guard<std::mutex> lock(Harness::current->mutex);
    Harness::current->controls.push_back({kDevices, working ? 1u : 0u});
  });
  harness_.release_start.Set();
  DispatcherOptions options;
  options.handle_signals = true;
  dispatcher_ = std::thread(
      [&] { EXPECT_EQ(0u, StartServiceCtrlDispatcher(kName, Harness::Main, options)); });
  ASSERT_TRUE(WaitForState(kName, SERVICE_RUNNING, 10000));
  ASSERT_EQ(0, ::raise(SIGUSR1));
  ASSERT_EQ(0, ::raise(SIGUSR2));
  ASSERT_EQ(0, ::raise(SIGTERM));
  dispatcher_.join();
  SetDevicePowerHandler(nullptr);
  std::lock_guard<std::mutex> lock(harness_.mutex);
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND},
      {kDevices, 0},
      {kDevices, 1},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND},
      {SERVICE_CONTROL_STOP, 0}};
  EXPECT_EQ(expected, harness_.controls);
}
