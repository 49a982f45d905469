#include "platform/os/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  void Start(bool release = true, DispatcherOptions options = {}) {
    if (release) harness_.release_start.Set();
    dispatcher_ = std::thread(
        [options] { EXPECT_EQ(0u, StartServiceCtrlDispatcher(kName, Harness::Main, options)); });
    ASSERT_TRUE(WaitForState(kName, release ? SERVICE_RUNNING : SERVICE_START_PENDING, 10000));
  }
  void StartWithSignals() {
    DispatcherOptions options;
    options.handle_signals = true;
    Start(true, options);
  }

  // The devices' power change as the harness records it, as a "control".
  static constexpr uint32_t kDevices = 0xDE;
  static void RecordDevicePower(bool working) {
    std::lock_guard<std::mutex> lock(Harness::current->mutex);
    Harness::current->controls.push_back({kDevices, working ? 1u : 0u});
  }
  // A suspend, a resume and a stop, in the order the service and the
  // devices hear of them.
  static std::vector<std::pair<uint32_t, uint32_t>> SuspendResumeStop() {
    return {{SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND},
            {kDevices, 0},
            {kDevices, 1},
            {SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND},
            {SERVICE_CONTROL_STOP, 0}};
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
  SetDevicePowerHandler(RecordDevicePower);
  StartWithSignals();
  ASSERT_EQ(0, ::raise(SIGUSR1));
  ASSERT_EQ(0, ::raise(SIGUSR2));
  ASSERT_EQ(0, ::raise(SIGTERM));
  dispatcher_.join();
  SetDevicePowerHandler(nullptr);
  std::lock_guard<std::mutex> lock(harness_.mutex);
  EXPECT_EQ(SuspendResumeStop(), harness_.controls);
}

// A burst of suspends and resumes far beyond what a pipe holds, while the
// first suspend is still with the devices, then a stop: every signal handler
// returns at once, the waiting suspends and resumes coalesce (the first kind
// waiting, then the last when it differs: one resume here), and the stop
// still ends the service.
TEST_F(ServiceStandInTest, SignalBurstNeverBlocksAndPowerChangesCoalesce) {
  static plat::Event* entered = nullptr;
  static plat::Event* release = nullptr;
  plat::Event entered_event;
  plat::Event release_event;
  entered = &entered_event;
  release = &release_event;
  SetDevicePowerHandler([](bool working) {
    RecordDevicePower(working);
    if (!working) {
      entered->Set();
      (void)release->Wait(20000);
    }
  });
  StartWithSignals();
  ASSERT_EQ(0, ::raise(SIGUSR1));
  ASSERT_EQ(plat::WAIT_OBJECT_0, entered_event.Wait(10000));

  plat::Event burst_done;
  std::thread burst([&] {
    for (int i = 0; i < 40000; ++i) {  // 80,000 signals: more than a pipe's 64 KiB
      ::raise(SIGUSR2);
      ::raise(SIGUSR1);
    }
    ::raise(SIGUSR2);
    ::raise(SIGTERM);
    burst_done.Set();
  });
  EXPECT_EQ(plat::WAIT_OBJECT_0, burst_done.Wait(60000)) << "a signal handler blocked";
  release_event.Set();
  burst.join();
  dispatcher_.join();
  SetDevicePowerHandler(nullptr);
  std::lock_guard<std::mutex> lock(harness_.mutex);
  EXPECT_EQ(SuspendResumeStop(), harness_.controls);
}

// The single-instance lock lies in the runtime directory itself: with the
// service/ folder refused (a link), the status is not published but another
// process still finds the service's lock held.
TEST_F(ServiceStandInTest, SingleInstanceLockHoldsWithTheServiceFolderRefused) {
  const std::string run = root_.path() + "/run";
  ASSERT_EQ(0, paths::EnsureRuntimeDir());
  ASSERT_EQ(0, paths::MakeDirs(root_.path() + "/elsewhere", 0700));
  ASSERT_EQ(0, ::symlink((root_.path() + "/elsewhere").c_str(), (run + "/service").c_str()));
  DispatcherOptions options;
  options.publish_status = true;
  Start(true, options);
  // Another process asks who holds the lock (a lock of this process is
  // never in its own way).
  const std::string lock_path = run + "/StandInTestSrv.lock";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool held = fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::_exit(held ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock is not held";
  struct stat st {};
  EXPECT_NE(0, ::stat((root_.path() + "/elsewhere/StandInTestSrv.pid").c_str(), &st));
  EXPECT_NE(0, ::stat((root_.path() + "/elsewhere/StandInTestSrv.status").c_str(), &st));
  (void)SendControl(kName, SERVICE_CONTROL_STOP);
  dispatcher_.join();
}
