/*
 * Tests the audio service as an object in the test process, through its command-line entry, and as
 * a built program run as a child process. The in-process tests replace the protocol stack, the
 * work queue and parts of the hands-free side, drive the service through a simulated Bluetooth
 * world and service dispatcher, and judge it by call counts, status history and captured trace.
 * The world, the settings store, the event-log writer and the current service are process-wide, so
 * the fixture sets them up and puts them back around a test. The child-process tests need
 * QEV_SRV_PROGRAM and look at output, exit status and files.
 */
#include "platform/os/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "common/debug_trace.h"
#include "common/registry_manager_service.h"
#include "platform/bt/bt.h"
#include "platform/os/debug_output.h"
#include "platform/os/paths.h"
#include "platform/os/registry.h"
#include "platform/os/text.h"
#include "private/protocols/os/bt_debug.h"
#include "tools/testing/child_process.h"
#include "win_audio/bin/qev_audio_srv/program/default_hands_free_subsystems.h"
#include "win_audio/bin/qev_audio_srv/program/entry.h"
#include "win_audio/bin/qev_audio_srv/service/qev_audio_service.h"
#include "win_audio/bin/qev_audio_srv/service/service_settings.h"
#include "win_audio/bin/qev_audio_srv/testing/recording_stack.h"

using namespace plat;
using namespace plat::service;
namespace bt = plat::bt;

namespace {

constexpr bt::Address kRadio = 0x001122334455ull;
constexpr bt::Address kRadio2 = 0x001122334466ull;

// Counts what the service asks of the hands-free side.
class FakeSubsystems : public DefaultHandsFreeSubsystems {
 public:
  // The service calls in from the dispatcher's or a worker's thread while the test thread reads
  // and sets these values, hence the atomics.
  std::atomic<int> sdk_get{0}, sdk_cleanup{0}, socket_init{0}, socket_shutdown{0}, pnp_init{0},
      pnp_shutdown{0}, pnp_events{0}, avrcp_shutdown{0};
  std::atomic<bool> pnp_fails{false};
  std::atomic<bool> sdk_fails{false};
  // Zero lets the start go on; another value is the error with which the start must end.
  std::atomic<uint32_t> pipes_error{0};
  // The service's state when the SDK server was asked for.
  std::atomic<uint32_t> state_at_sdk_get{0};

  uint32_t SdkPipesUsable() override { return pipes_error; }
  bool SdkServiceManagerGetGlobal(QevAudioService* s) override {
    ++sdk_get;
    // The last state reported at the moment of this call, not the one the test sees later. It
    // shows whether the hands-free start ran while the service was still start-pending. An empty
    // history leaves the value as it was.
    const auto history = StatusHistory(kQevServiceName);
    if (!history.empty()) state_at_sdk_get = history.back().current_state;
    // The call is counted before this point, so a failing attempt still shows in sdk_get.
    if (sdk_fails) return false;
    // Goes on to the base class, unlike the socket and Plug and Play calls below, which are only
    // counted.
    return DefaultHandsFreeSubsystems::SdkServiceManagerGetGlobal(s);
  }
  void SdkServiceManagerCleanUp() override {
    ++sdk_cleanup;
    DefaultHandsFreeSubsystems::SdkServiceManagerCleanUp();
  }
  int32_t SocketManagerInitialize(QevAudioService*) override {
    ++socket_init;
    return 0;
  }
  int32_t SocketManagerShutdown() override {
    ++socket_shutdown;
    return 0;
  }
  int32_t PnPManagerInitialize(StatusHandle, QevAudioService*) override {
    ++pnp_init;
    // The service turns this -1 into error 0x0000001f in its log, which the tests of failed starts
    // compare.
    return pnp_fails ? -1 : 0;
  }
  void PnPManagerShutdown() override { ++pnp_shutdown; }
  void PnPManagerHandleEvent(uint32_t, void*, StatusHandle) override { ++pnp_events; }
  void PnPManagerShutdownAvrcp(void*) override { ++avrcp_shutdown; }
};

// Holds queued work until the test runs it; Drain runs what is left (first
// `on_drain`, once, when set). With `hold_first_drain` the first Drain
// returns with the work still held, as a queue whose worker has not come
// round would.
class ManualWorkQueue : public WorkQueue {
 public:
  bool refuse = false;
  bool hold_first_drain = false;
  std::function<void()> on_drain;
  bool QueueLongRunning(std::function<void()> work) override {
    if (refuse) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(work));
    return true;
  }
  void Drain() override {
    // exchange reads the flag and clears it in one step, so only the first Drain holds back. The
    // next one, such as the stop's, runs the items.
    if (std::exchange(hold_first_drain, false)) return;
    // The hook is taken out of on_drain before it is called, so a Drain that the hook itself
    // brings about does not run it again. It comes before RunAll, which lets a test place an
    // event, such as a radio leaving, between the queueing of the work and its run.
    if (on_drain) std::exchange(on_drain, nullptr)();
    RunAll();
  }
  size_t Pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }
  void RunAll() {
    for (;;) {
      // The item is moved out under the lock and run outside it, because it may queue more work or
      // ask for Pending and the mutex is not recursive. The front is looked at afresh in each
      // round, so work that an item queues runs in the same call.
      std::function<void()> item;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty()) return;
        item = std::move(items_.front());
        items_.pop_front();
      }
      item();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
};

// Gives a test an empty in-memory settings store, a reset Bluetooth world and an empty status
// history. A test that needs special fakes calls MakeService, changes them, and then calls
// StartService, which otherwise makes the default service itself. The raw pointers subsystems_,
// stack_ and queue_ point into objects that the service owns, so they are good only while service_
// lives.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = DebugLevel;
    // Many tests assert on the captured trace, so the level is raised here; TearDown puts the
    // saved one back.
    DebugLevel = 5;
    store_ = registry::Store::InMemory();
    RegistryManager::UseStore(store_);
    bt::ResetWorld();
    ClearStatusHistory();
    // Keeps the second string of an event, which is the message the tests compare. The writer can
    // be called on a service thread while the test reads the log, so log_mutex_ guards it.
    CServiceBase::SetEventLogWriter(
        [this](const std::wstring&, uint16_t, const std::vector<std::wstring>& s) {
          std::lock_guard<std::mutex> lock(log_mutex_);
          log_.push_back(s.at(1));
        });
  }
  void TearDown() override {
    // The service stops first, while the fakes, the store and the log writer it may still use are
    // in place. Then it is destroyed, and only after that is the process-wide state put back. The
    // log writer holds a pointer to this fixture, so it has to be withdrawn before the fixture
    // goes.
    StopService();
    service_.reset();
    CServiceBase::SetEventLogWriter(nullptr);
    RegistryManager::UseStore(nullptr);
    bt::ResetWorld();
    DebugLevel = saved_level_;
  }

  void SetSetting(const char* name, uint32_t value) {
    // ASSERT_TRUE leaves only this helper: the calling test is marked as failed but goes on.
    ASSERT_TRUE(RegistryManagerService::Instance()->WriteKey(name, value));
  }

  void MakeService(std::unique_ptr<WorkQueue> queue = nullptr) {
    auto subsystems = std::make_unique<FakeSubsystems>();
    auto stack = std::make_unique<RecordingStack>();
    // The pointers are taken before the objects move into the service, which owns them from then
    // on.
    subsystems_ = subsystems.get();
    stack_ = stack.get();
    // A queue given by the caller is not recorded, so queue_ stays null in such a test and must
    // not be used there.
    if (!queue) {
      auto manual = std::make_unique<ManualWorkQueue>();
      queue_ = manual.get();
      queue = std::move(manual);
    }
    service_ = std::make_unique<QevAudioService>(std::move(subsystems), std::move(stack),
                                                 std::move(queue));
  }

  void StartService() {
    if (!service_) MakeService();
    // ServiceMain is handed to the dispatcher without an object, so the current service has to be
    // set before the dispatcher's thread can call it.
    CServiceBase::s_service = service_.get();
    // StartServiceCtrlDispatcher returns only when the service has stopped, so it gets a thread of
    // its own, which StopService joins.
    dispatcher_ = std::thread([] {
      EXPECT_EQ(0u, StartServiceCtrlDispatcher(kQevServiceName, CServiceBase::ServiceMain));
    });
    // The end of the start: running or stopped.
    for (int i = 0; i < 500; ++i) {
      // Looks at most 500 times with a bounded wait after each look. SERVICE_STOPPED counts as an
      // end as well, so a test of a failing start can use this helper and read the error from the
      // history afterwards.
      auto h = StatusHistory(kQevServiceName);
      if (!h.empty() &&
          (h.back().current_state == SERVICE_RUNNING || h.back().current_state == SERVICE_STOPPED))
        return;
      (void)WaitForState(kQevServiceName, SERVICE_RUNNING, 20);
    }
    FAIL() << "the service did not finish its start";
  }

  void StopService() {
    // Returns early when the dispatcher was joined before, so TearDown may call this after a test
    // that stopped the service itself. The result of the control is ignored because a service
    // whose start failed has already stopped; the join is what makes sure that it ended.
    if (!dispatcher_.joinable()) return;
    (void)SendControl(kQevServiceName, SERVICE_CONTROL_STOP);
    dispatcher_.join();
    // Cleared only after the join, because the service's threads may use the pointer until then.
    CServiceBase::s_service = nullptr;
  }

  std::vector<std::wstring> Log() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
  }

  paths::ScopedTempRoot root_;
  debug_output::Capture capture_;
  uint32_t saved_level_ = 0;
  std::shared_ptr<registry::Store> store_;
  std::unique_ptr<QevAudioService> service_;
  FakeSubsystems* subsystems_ = nullptr;
  RecordingStack* stack_ = nullptr;
  ManualWorkQueue* queue_ = nullptr;
  std::thread dispatcher_;
  std::mutex log_mutex_;
  std::vector<std::wstring> log_;
};

// The path must contain a slash: everything before the last one is created as a folder first, so
// "/r/roles/a.txt" makes "/r/roles".
void WriteFile(const std::string& path, const std::string& text) {
  (void)paths::MakeDirs(path.substr(0, path.rfind('/')), 0700);
  std::ofstream(path, std::ios::binary) << text;
}

// ---- Role file -------------------------------------------------------------

TEST_F(ServiceTest, RoleFileTable) {
  // The last token that names a role decides: HF then AG gives 0x3, AG then HF gives 0xC. An
  // unknown token is traced and changes nothing, so "HFP_HF_CVSD,garbage" keeps the 0xC of its
  // first token. The empty file appears with both start values to show that it leaves the mask
  // alone, while an absent file sets 0x3 even when the mask was 0xC.
  struct Case {
    const char* content;  // null: no file
    uint16_t start;
    uint16_t mask;
    bool unsupported;
  } cases[] = {
      {nullptr, 0xC, 0x3, false},
      {"HFP_HF_MSBC", 0x3, 0xC, false},
      {"HFP_HF_CVSD,HFP_AG_CVSD", 0x3, 0x3, false},
      {"HFP_AG_MSBC,HFP_HF_CVSD\r\n", 0x3, 0xC, false},
      {" HFP_AG_CVSD , HFP_HF_MSBC\n", 0x3, 0xC, false},
      {"HFP_HF_CVSD,garbage", 0x3, 0xC, true},
      {"garbage", 0x3, 0x3, true},
      {"", 0x3, 0x3, false},
      {"", 0xC, 0xC, false},
      {"HFP_HF_MSBC HFP_AG_CVSD", 0x3, 0x3, false},  // one token naming both: gateway
      {",,,", 0x3, 0x3, true},
  };
  const std::string path = root_.path() + "/roles/hfevaluator.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content == nullptr ? "(absent)" : c.content);
    ::unlink(path.c_str());
    if (c.content != nullptr) WriteFile(path, c.content);
    capture_.Clear();
    uint16_t mask = c.start;
    // Neither an absent file nor an unknown token is an error: the call returns 0 for these rows
    // too, and only the trace tells them apart.
    EXPECT_EQ(0u, QevAudioService::HfEvaluatorMask(path, &mask));
    EXPECT_EQ(c.mask, mask);
    EXPECT_EQ(c.unsupported, capture_.Contains("Unsupported evaluator token!"));
    if (c.content == nullptr) {
      EXPECT_TRUE(
          capture_.Contains("No evaluator file is present on the system, defaulting to AG role."));
    }
  }
}

// Anything but a regular file of at most 1 MiB is refused without waiting
// on it (a FIFO with no writer would block an ordinary open), left where it
// is, and the role stays as it was.
TEST_F(ServiceTest, RoleFileThatIsNotASmallRegularFileIsRefusedAtOnce) {
  const std::string path = root_.path() + "/roles/hfevaluator.txt";
  const std::string elsewhere = root_.path() + "/roles/elsewhere.txt";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"directory", [&] { ASSERT_EQ(0, paths::MakeDirs(path, 0700)); }},
      {"fifo", [&] { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); }},
      {"link to a role file",
       [&] {
         // The target is a valid role file that would give 0xC, so following the link would show
         // in the mask checked below.
         WriteFile(elsewhere, "HFP_HF_MSBC");
         ASSERT_EQ(0, ::symlink(elsewhere.c_str(), path.c_str()));
       }},
      {"link to a device", [&] { ASSERT_EQ(0, ::symlink("/dev/zero", path.c_str())); }},
      {"larger than 1 MiB",
       [&] {
         WriteFile(path, "HFP_HF_MSBC,");
         // Extends the file to 1048577 bytes, one more than the limit. Its first token is valid,
         // so reading just the beginning would change the mask to 0xC.
         ASSERT_EQ(0, ::truncate(path.c_str(), (1 << 20) + 1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with an empty folder, because mkfifo and symlink fail on a path that exists from the
    // case before.
    paths::RemoveTree(root_.path() + "/roles");
    ASSERT_EQ(0, paths::MakeDirs(root_.path() + "/roles", 0700));
    c.plant();
    struct stat before {};
    // lstat describes the link itself and not its target, so the comparison at the end also
    // notices a link that was replaced.
    ASSERT_EQ(0, ::lstat(path.c_str(), &before));
    capture_.Clear();
    uint16_t mask = 0x3;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ERROR_INVALID_DATA, QevAudioService::HfEvaluatorMask(path, &mask));
    // The bound catches a refusal that comes only after waiting on the file or reading far into
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(0x3, mask);
    EXPECT_TRUE(capture_.Contains("Evaluator file is malformed!"));
    EXPECT_TRUE(capture_.Contains("role file " + path + ": refused"));
    struct stat after {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &after));
    // The same inode and size before and after show that the file was neither replaced nor cut
    // short.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_size, after.st_size);
  }
}

TEST_F(ServiceTest, StartReadsTheRoleFileOfTheSystemFolder) {
  // The file has to be in place before the start, which is when the role is read. The expected 0xC
  // differs from the 0x3 of an absent file, so it can only come from this text.
  WriteFile(RoleFilePath(), "HFP_HF_MSBC");
  EXPECT_EQ(paths::StateRoot() + "/Windows/System32/hfevaluator.txt", RoleFilePath());
  StartService();
  EXPECT_EQ(0xC, service_->RoleMask());
}

// ---- Start-up --------------------------------------------------------------

// Without a place for its pipes the start fails with the pipe error, said
// whatever the trace level, before anything is started.
TEST_F(ServiceTest, StartFailsWhenTheSdkPipesCannotBeMade) {
  // With a radio present a normal start would queue the hands-free work, so the empty queue and
  // the empty list of stack calls below are due to the pipe error alone.
  bt::AddRadio(kRadio, L"radio");
  MakeService();
  subsystems_->pipes_error = ERROR_ACCESS_DENIED;
  DebugLevel = 0;
  StartService();
  const ServiceStatus last = StatusHistory(kQevServiceName).back();
  EXPECT_EQ(SERVICE_STOPPED, last.current_state);
  EXPECT_EQ(ERROR_ACCESS_DENIED, last.win32_exit_code);
  EXPECT_TRUE(capture_.Contains("the SDK pipes cannot be made"));
  EXPECT_TRUE(stack_->calls.empty());
  EXPECT_EQ(0u, queue_->Pending());
}

TEST_F(ServiceTest, StartWithRadioRunsTheQueuedHandsFreeStartBeforeReportingRunning) {
  bt::AddRadio(kRadio, L"radio");
  // The test never runs the queue itself: the service drains it during the start, and that drain
  // runs the hands-free item.
  StartService();
  EXPECT_EQ(SERVICE_RUNNING, StatusHistory(kQevServiceName).back().current_state);
  // Four init steps come first and the three steps for Bluetooth being on follow. The next test
  // makes the fourth one fail and sees only the first four.
  EXPECT_EQ((std::vector<std::string>{"write_task_init", "timer_init", "obex_init", "rfcomm_init",
                                      "write_task_bt_on", "timer_bt_on", "obex_reset"}),
            stack_->calls);
  // The hands-free side (the SDK server with it) started on the queue while
  // the service was still starting: once it runs, clients can connect.
  EXPECT_EQ(0u, queue_->Pending());
  EXPECT_EQ(static_cast<uint32_t>(SERVICE_START_PENDING), subsystems_->state_at_sdk_get.load());
  EXPECT_TRUE(service_->HandsFreeInitialized());
  EXPECT_EQ(1, subsystems_->sdk_get);
  EXPECT_EQ(1, subsystems_->socket_init);
  EXPECT_EQ(1, subsystems_->pnp_init);
  EXPECT_TRUE(service_->EventQueue().IsRunning());
  // Both notifications are registered; the local audio service is entered.
  EXPECT_EQ(2u, DeviceNotificationCount());
  auto record = bt::LocalService(kLocalAudioServiceClass, 0);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->enabled);
  EXPECT_EQ(L"QevA2DPSrv", record->name);
  EXPECT_EQ(kRadio, record->radio_address);
  // The handles opened while looking for the radio must all be closed again by the end of the
  // start.
  EXPECT_EQ(0u, bt::OpenRadioHandles());

  // Cleared so that the comparison after the stop sees the shutdown steps only.
  stack_->calls.clear();
  StopService();
  // The stop walks the stack's table backward.
  EXPECT_EQ((std::vector<std::string>{"rfcomm_shutdown", "timer_shutdown", "write_task_shutdown"}),
            stack_->calls);
  EXPECT_EQ(1, subsystems_->pnp_shutdown);
  EXPECT_EQ(1, subsystems_->socket_shutdown);
  EXPECT_FALSE(service_->EventQueue().IsRunning());
  EXPECT_EQ(1, subsystems_->sdk_cleanup);
  EXPECT_EQ(0u, DeviceNotificationCount());
  EXPECT_FALSE(service_->HandsFreeInitialized());
}

TEST_F(ServiceTest, RfcommFailureIsTracedAndTheStartGoesOn) {
  MakeService();
  // Set between MakeService and StartService, because the stack is initialized during the start.
  // The code is traced as it is and the whole library step then fails with 0x80004005, yet the
  // service still reports running.
  stack_->rfcomm_result = 0x2601;
  StartService();
  EXPECT_TRUE(capture_.Contains("BT_rfcomm_al_init failed, Status: 0x2601"));
  EXPECT_TRUE(capture_.Contains("ExternLibraryInitialize failed, Status = 0x80004005"));
  EXPECT_EQ(SERVICE_RUNNING, StatusHistory(kQevServiceName).back().current_state);
  EXPECT_EQ(4u, stack_->calls.size());  // no Bluetooth-on steps
}

TEST_F(ServiceTest, AQueueThatRefusesTheWorkFailsTheStartOnce) {
  bt::AddRadio(kRadio, L"radio");
  MakeService();
  queue_->refuse = true;
  StartService();
  // The service ends by itself here, so the dispatcher is joined without a stop control. After the
  // join nothing more is added to the history or the log.
  dispatcher_.join();
  auto h = StatusHistory(kQevServiceName);
  EXPECT_EQ(SERVICE_STOPPED, h.back().current_state);
  EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, h.back().win32_exit_code);
  // 0x00000008 is ERROR_NOT_ENOUGH_MEMORY. Comparing the whole list shows that the failure was
  // logged once and not again on the way out.
  EXPECT_EQ((std::vector<std::wstring>{L"Service Start failed w/err 0x00000008"}), Log());
}

TEST_F(ServiceTest, NoRadioAtStartThenArrivalStartsTheHandsFreeSideOnTheControlThread) {
  StartService();
  EXPECT_EQ(0u, queue_->Pending());
  EXPECT_EQ(0, subsystems_->sdk_get);
  // Only the interface notification: there was no radio handle to register.
  EXPECT_EQ(1u, DeviceNotificationCount());
  // 0x103 is 259, ERROR_NO_MORE_ITEMS: the search for a radio ended without one, which does not
  // fail the start.
  EXPECT_TRUE(capture_.Contains("FindFirstRadio failed.  Error = 0x103"));

  // The checks follow without a wait, so the arrival has to be handled by the time AddRadio
  // returns. The queue is still empty afterwards: an arrival starts the hands-free side directly
  // instead of queueing it.
  bt::AddRadio(kRadio, L"radio");
  EXPECT_TRUE(capture_.Contains("Bluetooth adapter interface Event detected"));
  EXPECT_TRUE(capture_.Contains("Installing Device"));
  EXPECT_TRUE(service_->HandsFreeInitialized());
  EXPECT_EQ(1, subsystems_->sdk_get);
  EXPECT_EQ(0u, queue_->Pending());

  // A second arrival refreshes the roles and the local service, starts nothing.
  bt::AddRadio(kRadio2, L"second radio");
  EXPECT_EQ(1u, capture_.Count("Device already installed"));
  EXPECT_EQ(2u, capture_.Count("QevAudioService::SetProfileMask Return code"));
  EXPECT_EQ(1, subsystems_->sdk_get);
  EXPECT_EQ(1, subsystems_->pnp_init);

  // The second radio is still there, yet the removal of the first one takes the hands-free side
  // down.
  bt::RemoveRadio(kRadio);
  EXPECT_TRUE(capture_.Contains("Bluetooth adapter being removed"));
  EXPECT_EQ(1, subsystems_->pnp_shutdown);
  EXPECT_FALSE(service_->HandsFreeInitialized());
}

// The radio's handle event and then its interface event: the first shuts
// the hands-free side down, the second finds it gone.
TEST_F(ServiceTest, RadioRemovalByHandleThenInterface) {
  bt::AddRadio(kRadio, L"radio");
  StartService();
  // Runs whatever the start may have left queued, so the hands-free side is up before the radio
  // goes.
  queue_->RunAll();
  ASSERT_TRUE(service_->HandsFreeInitialized());
  bt::RemoveRadio(kRadio);
  EXPECT_TRUE(capture_.Contains("Bluetooth adapter Event handle found"));
  EXPECT_EQ(1u, capture_.Count("Bluetooth adapter being removed"));
  EXPECT_EQ(1u, capture_.Count("Device already removed"));
  EXPECT_EQ(1, subsystems_->pnp_shutdown);
  EXPECT_EQ(1, subsystems_->socket_shutdown);
  // The queue and the SDK server keep running until the stop.
  EXPECT_TRUE(service_->EventQueue().IsRunning());
  stack_->calls.clear();
  StopService();
  // The stop walks the stack's table backward.
  EXPECT_EQ((std::vector<std::string>{"rfcomm_shutdown", "timer_shutdown", "write_task_shutdown"}),
            stack_->calls);
  EXPECT_EQ(1, subsystems_->pnp_shutdown);  // not again
  EXPECT_FALSE(service_->EventQueue().IsRunning());
}

TEST_F(ServiceTest, DeviceEventClassification) {
  bt::AddRadio(kRadio, L"radio");
  StartService();
  queue_->RunAll();
  // The type, the device type, the class and the handle make up the event; forwarded and
  // avrcp_removed say by how much the two counters must rise. For the AVRCP class an arrival
  // (0x8000) goes to the general event handler, while 0x8004 and 0x8001 go to the separate AVRCP
  // shutdown. The handle 0x99999 is not the radio's, so its removal is passed on, and device type
  // 7, neither interface nor handle, is traced and dropped.
  struct Case {
    uint32_t type;
    uint32_t device_type;
    bt::Guid cls;
    uint64_t handle;
    int forwarded;
    int avrcp_removed;
    const char* trace;
  } cases[] = {
      {0x8006, DBT_DEVTYP_DEVICEINTERFACE, bt::kRadioInterfaceClass, 0, 0, 0,
       "OnDeviceEvent type Ignored = 0x8006"},
      {0x8005, DBT_DEVTYP_DEVICEINTERFACE, bt::Guid::FromShort(0x111F), 0, 0, 0,
       "OnDeviceEvent type Ignored = 0x8005"},
      {0x8002, DBT_DEVTYP_DEVICEINTERFACE, bt::kRadioInterfaceClass, 0, 0, 0,
       "Bluetooth adapter interface Event detected"},
      {0x8002, DBT_DEVTYP_DEVICEINTERFACE, bt::Guid::FromShort(0x111F), 0, 1, 0,
       "Unhandled header or class type - send to PNP mgr"},
      {0x8000, DBT_DEVTYP_DEVICEINTERFACE, bt::Guid::FromShort(0x111F), 0, 1, 0,
       "Unhandled header or class type - send to PNP mgr"},
      {0x8000, DBT_DEVTYP_DEVICEINTERFACE, kAvrcpInterfaceClass, 0, 1, 0,
       "Forwarding device arrival to pnp manager"},
      {0x8004, DBT_DEVTYP_DEVICEINTERFACE, kAvrcpInterfaceClass, 0, 0, 1,
       "Forwarding AVRCP removal to pnp manager"},
      {0x8001, DBT_DEVTYP_DEVICEINTERFACE, kAvrcpInterfaceClass, 0, 0, 1,
       "Device removal event type = 0x8001"},
      {0x8004, DBT_DEVTYP_HANDLE, {}, 0x99999, 1, 0, "Received Device Handle Header"},
      {0x8000, 7, {}, 0, 0, 0, "OnDeviceEvent type = 0x8000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    capture_.Clear();
    // The counters grow through the whole test, so each row is compared with the values read just
    // before its event.
    int forwarded = subsystems_->pnp_events;
    int avrcp = subsystems_->avrcp_shutdown;
    DeviceBroadcast b;
    b.device_type = c.device_type;
    b.class_guid = c.cls;
    b.handle = c.handle;
    // The control returns 0 for the ignored events as well, so the trace and the counters have to
    // tell the paths apart.
    EXPECT_EQ(0u, SendControl(kQevServiceName, SERVICE_CONTROL_DEVICEEVENT, c.type, &b));
    EXPECT_TRUE(capture_.Contains(c.trace));
    EXPECT_EQ(forwarded + c.forwarded, subsystems_->pnp_events);
    EXPECT_EQ(avrcp + c.avrcp_removed, subsystems_->avrcp_shutdown);
    // No row may take the hands-free side down, not even the ones that remove AVRCP. The later
    // rows rely on it still being up.
    EXPECT_TRUE(service_->HandsFreeInitialized());
  }
  // An event without data is ignored.
  capture_.Clear();
  EXPECT_EQ(0u, SendControl(kQevServiceName, SERVICE_CONTROL_DEVICEEVENT, 0x8000, nullptr));
  EXPECT_TRUE(capture_.Contains("OnDeviceEvent type Ignored = 0x8000"));

  // Power events go to the Plug and Play manager.
  int forwarded = subsystems_->pnp_events;
  // The suspend event has the value 4, which the trace shows as 0x4.
  RaisePowerEvent(PBT_APMSUSPEND);
  EXPECT_EQ(forwarded + 1, subsystems_->pnp_events);
  EXPECT_TRUE(capture_.Contains("OnPowerEvent type = 0x4"));
}

TEST_F(ServiceTest, FailedHandsFreeStartOnArrivalIsLoggedAndTheServiceRuns) {
  MakeService();
  // There is no radio at the start, so the failure is met only on the arrival below, in the device
  // event handler. That is why the log says "DeviceEvent failure" here and "InitializeHFP" in the
  // test of the queued start.
  subsystems_->pnp_fails = true;
  StartService();
  bt::AddRadio(kRadio, L"radio");
  EXPECT_EQ((std::vector<std::wstring>{L"DeviceEvent failure failed w/err 0x0000001f"}), Log());
  EXPECT_FALSE(service_->HandsFreeInitialized());
  EXPECT_EQ(SERVICE_RUNNING, StatusHistory(kQevServiceName).back().current_state);
  // The next arrival tries again.
  subsystems_->pnp_fails = false;
  // The failed attempt must not leave the service believing that the device is installed, or this
  // arrival would start nothing.
  bt::AddRadio(kRadio2, L"radio 2");
  EXPECT_TRUE(service_->HandsFreeInitialized());
}

TEST_F(ServiceTest, MissingSdkServerIsAnUncodedFailure) {
  MakeService();
  // A missing server gives only false and no error code, so the log line ends without the "failed
  // w/err" part. The start gives up at this step, which is why the socket manager is never
  // reached.
  subsystems_->sdk_fails = true;
  StartService();
  bt::AddRadio(kRadio, L"radio");
  EXPECT_TRUE(capture_.Contains("QevSdkServiceManager/server instatiation failed"));
  EXPECT_EQ((std::vector<std::wstring>{L"DeviceEvent failure"}), Log());
  EXPECT_EQ(0, subsystems_->socket_init);
  EXPECT_FALSE(service_->HandsFreeInitialized());
}

TEST_F(ServiceTest, FailedQueuedStartIsLogged) {
  bt::AddRadio(kRadio, L"radio");
  MakeService();
  // The radio is present from the beginning, so this failure happens in the queued item. The state
  // must fall back to Stopped and not stay at a start that never finished.
  subsystems_->pnp_fails = true;
  StartService();
  queue_->RunAll();
  EXPECT_EQ((std::vector<std::wstring>{L"InitializeHFP failed w/err 0x0000001f"}), Log());
  EXPECT_EQ(QevAudioService::HandsFreeState::Stopped, service_->HandsFreeSideState());
}

// ---- Stop against a pending start ------------------------------------------

TEST_F(ServiceTest, StopWhileTheHandsFreeStartIsPendingStartsNothing) {
  bt::AddRadio(kRadio, L"radio");
  MakeService();
  // The Drain made during the start returns with the item still held, so StartService comes back
  // with the hands-free start pending. The Drain made by the stop is the second one and runs the
  // item.
  queue_->hold_first_drain = true;
  StartService();
  ASSERT_EQ(1u, queue_->Pending());
  StopService();  // the stop drains the queue; the item sees the stop
  EXPECT_EQ(0u, queue_->Pending());
  EXPECT_EQ(0, subsystems_->sdk_get);
  EXPECT_EQ(0, subsystems_->socket_init);
  EXPECT_EQ(0, subsystems_->pnp_init);
  EXPECT_FALSE(service_->EventQueue().IsRunning());
  // The entry trace is absent, so the item saw the stop and gave up before it entered
  // InitializeHFP.
  EXPECT_FALSE(capture_.Contains("+QevAudioService::InitializeHFP"));
  EXPECT_EQ(SERVICE_STOPPED, StatusHistory(kQevServiceName).back().current_state);
}

TEST_F(ServiceTest, RadioRemovalBeforeTheQueuedStartRunsCancelsIt) {
  bt::AddRadio(kRadio, L"radio");
  MakeService();
  // The hook runs inside the start's Drain just before the queued item, so the radio leaves after
  // the work was queued and before it runs. The item must then find its start cancelled, and the
  // SDK server is never asked for.
  queue_->on_drain = [] { bt::RemoveRadio(kRadio); };
  StartService();
  EXPECT_EQ(0, subsystems_->sdk_get);
  EXPECT_EQ(QevAudioService::HandsFreeState::Stopped, service_->HandsFreeSideState());
}

TEST_F(ServiceTest, ArrivalWhileTheStartIsQueuedDoesNotStartTwice) {
  bt::AddRadio(kRadio, L"radio");
  MakeService();
  // The second radio arrives in the gap between queueing and running. A start that is only queued
  // already counts as installed, so the arrival must not begin one of its own.
  queue_->on_drain = [] { bt::AddRadio(kRadio2, L"radio 2"); };
  StartService();
  EXPECT_TRUE(capture_.Contains("Device already installed"));
  EXPECT_EQ(1, subsystems_->sdk_get);
  EXPECT_EQ(1, subsystems_->pnp_init);
}

// With a real worker thread, a stop right after the start may meet the
// hands-free start before, during or after it runs: whatever started is
// shut down, and nothing starts afterwards.
TEST_F(ServiceTest, StopRacingTheWorkerLeavesNothingRunning) {
  bt::AddRadio(kRadio, L"radio");
  // This queue has a real thread, so queue_ stays null and the moment at which the work runs is
  // not under the test's control.
  MakeService(std::make_unique<PoolWorkQueue>());
  StartService();
  StopService();
  // Only pairs are compared, because the counts depend on how far the worker got: 0 and 0 is as
  // good as 1 and 1, while 1 and 0 would mean something was left running.
  EXPECT_EQ(subsystems_->pnp_init.load(), subsystems_->pnp_shutdown.load());
  EXPECT_EQ(subsystems_->socket_init.load(), subsystems_->socket_shutdown.load());
  EXPECT_EQ(subsystems_->sdk_get.load(), subsystems_->sdk_cleanup.load());
  EXPECT_EQ(QevAudioService::HandsFreeState::Stopped, service_->HandsFreeSideState());
}

// ---- Audio roles of paired devices ---------------------------------------------

TEST_F(ServiceTest, AudioRoleDecisionTable) {
  bt::AddRadio(kRadio, L"radio");
  const bt::Guid src = bt::Guid::FromShort(0x110A), snk = bt::Guid::FromShort(0x110B),
                 ct = bt::Guid::FromShort(0x110C), tg = bt::Guid::FromShort(0x110E),
                 ag = bt::Guid::FromShort(0x111F);
  struct Device {
    bt::Address address;
    std::vector<bt::Guid> services;
    // True asks for the device's 0x110A and 0x110C services to be on and 0x110B and 0x110E off;
    // false asks for the reverse. A device that offers only the source or only the sink is
    // configured to match, whatever the flag says. With both on offer the flag decides. With
    // neither, the result is the opposite of the flag: 0xA4 gets false when the sink is allowed
    // and true when it is not.
    bool sink_when_allowed;
    bool sink_when_not_allowed;
  } devices[] = {
      {0xA1, {src, ct, ag}, true, true},  // phone: audio source
      {0xA2, {snk, tg}, false, false},    // headset: audio sink only
      {0xA3, {src, snk, ct, tg}, true, false},
      {0xA4, {ag}, false, true},  // neither
  };
  for (const auto& d : devices) bt::AddDevice({d.address, L"dev", true, true, false}, d.services);
  // Not paired: never configured.
  bt::AddDevice({0xA5, L"unpaired", false, true, false}, {src});

  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow);
    // Written before the service is made, because the flag is expected to have this value right
    // after construction.
    SetSetting("DefaultToSink", allow ? 1 : 0);
    QevAudioService service(std::make_unique<FakeSubsystems>(), std::make_unique<RecordingStack>(),
                            std::make_unique<ManualWorkQueue>());
    EXPECT_EQ(allow, service.AllowSinkProfileFlag());
    // Drops the calls of the previous round, so the 16 counted below come from this one
    // SetProfileMask: four paired devices with four services each. Calls for the unpaired fifth
    // device would raise the count.
    bt::ClearServiceStateCalls();
    EXPECT_EQ(0u, service.SetProfileMask());
    auto calls = bt::ServiceStateCalls();
    ASSERT_EQ(16u, calls.size());
    for (size_t i = 0; i < 4; ++i) {
      const auto& d = devices[i];
      const bool sink = allow ? d.sink_when_allowed : d.sink_when_not_allowed;
      const bt::Guid order[] = {src, snk, ct, tg};
      for (size_t k = 0; k < 4; ++k) {
        // The calls come device by device, in the fixed order of the services. For the third
        // device and k = 1 this is calls[9], the sink service of 0xA3.
        const auto& c = calls[i * 4 + k];
        EXPECT_EQ(d.address, c.address);
        EXPECT_TRUE(c.service == order[k]);
        // The even steps are 0x110A and 0x110C and follow the decision; the odd ones get its
        // opposite. The request is made even for a service the device lacks, so the checks of the
        // final state below are limited to what it offers.
        EXPECT_EQ(k % 2 == 0 ? sink : !sink, c.enable) << "device " << i << " step " << k;
      }
      // What the device offers ends up in the requested state.
      if (std::find(d.services.begin(), d.services.end(), src) != d.services.end()) {
        EXPECT_EQ(sink, bt::IsServiceEnabled(d.address, src));
      }
      if (std::find(d.services.begin(), d.services.end(), snk) != d.services.end()) {
        EXPECT_EQ(!sink, bt::IsServiceEnabled(d.address, snk));
      }
    }
    EXPECT_EQ(0u, bt::OpenRadioHandles());
  }
}

TEST_F(ServiceTest, ProfileMasksAreCachedAndAFlagChangeReconfiguresFromTheCache) {
  bt::AddRadio(kRadio, L"radio");
  bt::AddDevice({0xB1, L"both", true, true, false},
                {bt::Guid::FromShort(0x110A), bt::Guid::FromShort(0x110B)});
  bt::AddDevice({0xB2, L"broken", true, true, false}, {bt::Guid::FromShort(0x110A)});
  bt::SetInstalledServicesFailure(0xB2, ERROR_GEN_FAILURE);
  MakeService();
  // One unreadable device does not fail the whole call: the failure is traced and the result is
  // still 0.
  EXPECT_EQ(0u, service_->SetProfileMask());
  EXPECT_TRUE(bt::IsServiceEnabled(0xB1, bt::Guid::FromShort(0x110A)));
  EXPECT_TRUE(capture_.Contains("GetRemoteProfileMask failed with status 0x1f"));
  // Mask 0 with the flag set: the source configuration.
  EXPECT_FALSE(bt::IsServiceEnabled(0xB2, bt::Guid::FromShort(0x110A)));

  // The accessor returns a reference, so this changes the service's own flag; nothing is
  // reconfigured until SetProfileMask runs again. 0xB1 offers both roles, so the new flag turns it
  // from its source service to its sink service, without another query for what it offers.
  service_->AllowSinkProfileFlag() = false;
  bt::SetInstalledServicesFailure(0xB2, 0);
  EXPECT_EQ(0u, service_->SetProfileMask());
  EXPECT_EQ(2u, bt::InstalledServicesQueries(0xB1));  // count and list, once
  EXPECT_FALSE(bt::IsServiceEnabled(0xB1, bt::Guid::FromShort(0x110A)));
  EXPECT_TRUE(bt::IsServiceEnabled(0xB1, bt::Guid::FromShort(0x110B)));
  // The unreadable device was read again, now with its real mask: source
  // offered, flag clear, no sink offered -> sink configuration.
  EXPECT_GT(bt::InstalledServicesQueries(0xB2), 1u);
  EXPECT_TRUE(bt::IsServiceEnabled(0xB2, bt::Guid::FromShort(0x110A)));
}

TEST_F(ServiceTest, ProfileMaskWithoutDevicesOrRadio) {
  MakeService();
  // A missing radio is reported to the caller as ERROR_NO_MORE_ITEMS, 0x103. A radio without any
  // devices, checked further down, is a success with nothing to do.
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, service_->SetProfileMask());
  EXPECT_TRUE(capture_.Contains("Failed to enumerate radio with status 0x00000103"));
  bt::AddRadio(kRadio, L"radio");
  EXPECT_EQ(0u, service_->SetProfileMask());
  EXPECT_TRUE(capture_.Contains("QevAudioService::SetProfileMask No Bluetooth devices found"));
  EXPECT_EQ(0u, bt::OpenRadioHandles());
}

// ---- Local audio service -----------------------------------------------------------

TEST_F(ServiceTest, LocalAudioServiceEnterAndWithdraw) {
  EXPECT_EQ(0u, QevAudioService::UpdateLocalAudioService(false));  // no radio: nothing
  EXPECT_EQ(0u, bt::LocalServiceCalls());
  bt::AddRadio(kRadio, L"radio");
  // Two unrelated nodes of the same setup class, one with another id and one with no id at all.
  // The search for the service's own node has to get past both, and the withdrawal must leave
  // them.
  bt::AddDeviceNode(bt::kBluetoothSetupClass, {L"BTHENUM\\OTHER"}, true);
  bt::AddDeviceNode(bt::kBluetoothSetupClass, {}, false);
  EXPECT_EQ(0u, QevAudioService::UpdateLocalAudioService(false));
  EXPECT_TRUE(QevAudioService::LocalAudioServiceDevicePresent());
  // Present already: a refresh does not enter it again.
  EXPECT_EQ(0u, QevAudioService::UpdateLocalAudioService(false));
  EXPECT_EQ(1u, bt::LocalServiceCalls());
  // The argument true withdraws the service, false enters it. The record is still found afterwards
  // but is disabled, while the device node is gone.
  EXPECT_EQ(0u, QevAudioService::UpdateLocalAudioService(true));
  EXPECT_FALSE(bt::LocalService(kLocalAudioServiceClass, 0)->enabled);
  EXPECT_FALSE(QevAudioService::LocalAudioServiceDevicePresent());
  EXPECT_EQ(2u, bt::DeviceNodeCount(bt::kBluetoothSetupClass));  // others stay
}

// ---- Command line ---------------------------------------------------------------

class EntryTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The base comes first, because it puts the in-memory store in place that SetSetting writes
    // to.
    ServiceTest::SetUp();
    folder_ = root_.path() + "/bin";
    (void)paths::MakeDirs(folder_, 0700);
    // wmain takes the level from the settings, so the value that the base class gave DebugLevel
    // would not last through Run. The setting keeps the trace on.
    SetSetting("DebugLevel", 5);
    // The program looks for qev_locale.txt beside itself, so this name makes it look in the test's
    // own folder.
    SetModuleFileNameForTest(Utf8ToWide(folder_ + "/qev_audio_srv"));
    SetConsoleWriterForTest([this](const std::wstring& t) { console_ += t; });
  }
  void TearDown() override {
    // The writer appends to console_ of this fixture, so it is withdrawn before the fixture goes.
    SetConsoleWriterForTest(nullptr);
    SetModuleFileNameForTest(L"");
    ServiceTest::TearDown();
  }
  int Run(std::vector<std::wstring> args) {
    console_.clear();
    args.insert(args.begin(), L"qev_audio_srv");
    // argv holds pointers into the strings of args, so args must not change from here on; the
    // program name was inserted before for that reason. The closing null ends the array as usual
    // for argv and is not part of the count.
    std::vector<wchar_t*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return wmain(static_cast<int>(args.size()), argv.data());
  }
  void WriteLocale(const std::string& text) { WriteFile(folder_ + "/qev_locale.txt", text); }

  std::string folder_;
  std::wstring console_;
};

TEST_F(EntryTest, SwitchTable) {
  WriteLocale("104=Display Name\n105=The description\n");
  // The rows build on each other through one service record, so their order matters. The first
  // -remove finds no service (0x424, 1060), the first -install creates it, and the later installs
  // meet the existing one (0x431, 1073). The last remove finds it installed but not running and
  // prints nothing. Switches are accepted with - or / and in any letter case, and an unknown one
  // ends with 0 and no message.
  struct Case {
    std::vector<std::wstring> args;
    int exit_code;
    std::wstring console;
  } cases[] = {
      {{L"-foo"}, 0, L""},
      {{L"/whatever", L"x"}, 0, L""},
      {{L"-remove"}, 0, L"OpenService failed w/err 0x00000424\n"},
      {{L"-install"}, 0, L"QevAudioSrv is installed.\n"},
      {{L"/INSTALL"}, 0x431, L"CreateService failed w/err 0x00000431\n"},
      {{L"-InStAlL", L"/elsewhere"}, 0x431, L"CreateService failed w/err 0x00000431\n"},
      {{L"/Remove"}, 0, L""},  // installed, not running
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args[0].begin(), c.args[0].end()));
    EXPECT_EQ(c.exit_code, Run(c.args));
    EXPECT_EQ(c.console, console_);
  }
  // Read after the last /Remove, so it also shows that removing leaves the record in place. What
  // it holds comes from the one successful install: text 104 is the display name and text 105 the
  // description.
  auto config = ReadServiceRecord(kQevServiceName);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(L"Display Name", config->display_name);
  EXPECT_EQ(L"The description", config->description);
  // The path is stored in quotes and is that of the program itself. The folder given with -install
  // is traced as ignored and does not appear here.
  EXPECT_EQ(L"\"" + Utf8ToWide(folder_) + L"/qev_audio_srv\"", config->binary_path);
  EXPECT_EQ(L".\\LocalSystem", config->account);
  EXPECT_EQ(SERVICE_WIN32_OWN_PROCESS, config->service_type);
  EXPECT_EQ(SERVICE_AUTO_START, config->start_type);
  EXPECT_EQ(SERVICE_ERROR_NORMAL, config->error_control);
  EXPECT_TRUE(config->dependencies.empty());
  EXPECT_TRUE(capture_.Contains("wmain Ignoring supporting file location: /elsewhere"));
}

// A request for help prints the usage and says that without an argument
// the program runs the service.
TEST_F(EntryTest, HelpSaysThatNoArgumentRunsTheService) {
  const std::wstring usage =
      L"Parameters:\n"
      L" -install [PATH] to install the service.\n"
      L" -remove   to remove the service.\n"
      L"Without an argument the program runs the service.\n";
  for (const wchar_t* help : {L"--help", L"-h", L"-?", L"/?"}) {
    SCOPED_TRACE(plat::text::ToUtf8(help));
    console_.clear();
    const wchar_t* argv[] = {L"qev_audio_srv", help, nullptr};
    // 0 means that the argument was answered here and the program can end; -1 means that it is
    // left to wmain.
    EXPECT_EQ(0, AnswerHelpOrUnknownArgument(2, argv));
    EXPECT_EQ(usage, console_);
  }
  // Commands wmain takes are left to it.
  const wchar_t* remove[] = {L"qev_audio_srv", L"-remove", nullptr};
  EXPECT_EQ(-1, AnswerHelpOrUnknownArgument(2, remove));
  // With a count of 1 the second entry is out of reach, so this is the case of a run without
  // arguments.
  EXPECT_EQ(-1, AnswerHelpOrUnknownArgument(1, remove));
}

TEST_F(EntryTest, InstallNeedsBothTextsBesideTheProgram) {
  // No text file exists yet, so the install ends with 2. Once the file has text 104 but not 105 it
  // ends with 1814, which is 0x716 in the trace. Neither attempt may leave a service record
  // behind.
  EXPECT_EQ(static_cast<int>(ERROR_FILE_NOT_FOUND), Run({L"-install"}));
  EXPECT_TRUE(capture_.Contains("LoadLibrary failed with status: 0x2"));
  WriteLocale("104=Only a name\n");
  EXPECT_EQ(1814, Run({L"-install"}));
  EXPECT_TRUE(capture_.Contains("LoadString failed with status: 0x716"));
  EXPECT_FALSE(ReadServiceRecord(kQevServiceName).has_value());
  EXPECT_EQ(L"", console_);
}

TEST_F(EntryTest, RemoveWithdrawsTheLocalAudioService) {
  bt::AddRadio(kRadio, L"radio");
  // Enters the local audio service without installing the program as a service. The remove must
  // withdraw it all the same, and still ends with 0.
  ASSERT_EQ(0u, QevAudioService::UpdateLocalAudioService(false));
  ASSERT_TRUE(QevAudioService::LocalAudioServiceDevicePresent());
  EXPECT_EQ(0, Run({L"-remove"}));
  EXPECT_TRUE(capture_.Contains("wmain Found remove flag"));
  EXPECT_FALSE(QevAudioService::LocalAudioServiceDevicePresent());
  EXPECT_FALSE(bt::LocalService(kLocalAudioServiceClass, 0)->enabled);
}

TEST_F(EntryTest, DebugLevelComesFromTheSettings) {
  // At level 2 the entry trace of wmain is left out; at level 4 the arguments are traced.
  SetSetting("DebugLevel", 2);
  Run({L"-foo"});
  EXPECT_EQ(2u, DebugLevel);
  EXPECT_FALSE(capture_.Contains("+wmain: "));
  SetSetting("DebugLevel", 4);
  // The count of 3 includes the program name. In the last argument 0xE9 fits into one byte and is
  // kept, while 0x101 does not, so the traced text ends before it and the final c is lost.
  Run({L"-foo", L"b\u00e9\u0101c"});
  EXPECT_TRUE(capture_.Contains("wmain Arg Count: 3"));
  EXPECT_TRUE(capture_.Contains("wmain Arg[2]: b\xe9"));
  EXPECT_TRUE(capture_.Contains("wide_to_narrow Character is out-of-bounds 0x101"));
}

// The stack's trace follows StackDebugLevel and StackDebugFlags; without
// both (or with a zero) it stays off.
TEST_F(EntryTest, StackTraceComesFromTheSettings) {
  // An empty optional means that the setting is not written at all, which differs from writing 0.
  // Each row that stays off has a single cause: a value absent or zero, a level of 2 below the
  // message's 4, or the flag of another module.
  struct Case {
    const char* what;
    std::optional<uint32_t> level;
    std::optional<uint32_t> flags;
    bool rfcomm_info_printed;
  } cases[] = {
      {"both absent", std::nullopt, std::nullopt, false},
      {"flags absent", 4, std::nullopt, false},
      {"level absent", std::nullopt, BT_DEBUG_FLAG_RFCOMM, false},
      {"level zero", 0, BT_DEBUG_FLAG_RFCOMM, false},
      {"flags zero", 4, 0, false},
      {"level below the message", 2, BT_DEBUG_FLAG_RFCOMM, false},
      {"another module", 5, BT_DEBUG_FLAG_TIMER, false},
      {"on", 4, BT_DEBUG_FLAG_RFCOMM | BT_DEBUG_FLAG_OBEX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The stack's trace state is process-wide, so it is switched off before each row; otherwise a
    // row that enables nothing would still print with the state of an earlier one.
    BT_debug_disable();
    // A new store for each row, because a setting written by an earlier row would make an "absent"
    // row wrong.
    store_ = registry::Store::InMemory();
    RegistryManager::UseStore(store_);
    if (c.level) SetSetting(kStackDebugLevelSetting, *c.level);
    if (c.flags) SetSetting(kStackDebugFlagsSetting, *c.flags);
    capture_.Clear();
    // The unknown switch ends wmain without running the service, but only after the trace settings
    // were applied.
    Run({L"-foo"});
    BT_debug_print(BT_DEBUG_LEVEL_INFO, BT_DEBUG_FLAG_RFCOMM, "probe %d", 1);
    EXPECT_EQ(c.rfcomm_info_printed, capture_.Contains("Varnholt_LIB: probe 1"));
    if (c.rfcomm_info_printed) {
      // The level and the flags bound what is printed.
      BT_debug_print(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_RFCOMM, "too detailed");
      BT_debug_print(BT_DEBUG_LEVEL_INFO, BT_DEBUG_FLAG_TIMER, "other module");
      BT_debug_print(BT_DEBUG_LEVEL_ERROR, BT_DEBUG_FLAG_OBEX, "obex error");
      EXPECT_FALSE(capture_.Contains("too detailed"));
      EXPECT_FALSE(capture_.Contains("other module"));
      EXPECT_TRUE(capture_.Contains("Varnholt_LIB: obex error"));
    }
  }
  // The last row leaves the trace on, and the state would outlive this test.
  BT_debug_disable();
}

// Every failure exits non-zero whatever its low byte, and its message keeps
// the whole code.
TEST(ExitStatus, EveryFailureIsNonZeroWithItsFullCode) {
  // The row 0x100 is the telling one: a process's exit status keeps only the low byte, which is 0
  // here, so passing the code through would look like success. The message shows the full code in
  // hexadecimal and decimal.
  const struct {
    uint32_t error;
    int status;
    const char* message;
  } cases[] = {
      {0, 0, "QevAudioSrv: failed, error 0x00000000 (0)"},
      {0x100, 1, "QevAudioSrv: failed, error 0x00000100 (256)"},
      {ERROR_FILE_NOT_FOUND, 1, "QevAudioSrv: failed, error 0x00000002 (2)"},
      {ERROR_SERVICE_EXISTS, 1,
       "QevAudioSrv: the service is installed already, error 0x00000431 (1073)"},
      {0xC0000001u, 1, "QevAudioSrv: failed, error 0xc0000001 (3221225473)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status, ExitStatusFor(c.error)) << c.error;
    EXPECT_EQ(c.message, ExitMessageFor(c.error));
  }
  // The message for this error names the runtime directory, so a known one is set for the
  // comparison.
  paths::SetRuntimeDirOverride("/run/somewhere");
  EXPECT_EQ(
      "QevAudioSrv: another instance is running on the runtime directory /run/somewhere, error "
      "0x00000420 (1056)",
      ExitMessageFor(ERROR_SERVICE_ALREADY_RUNNING));
  paths::SetRuntimeDirOverride("");
}

TEST(WideToNarrow, StopsAtTheFirstUnitAbove0xFF) {
  // The earlier content shows that the result replaces the string and is not appended to it.
  std::string out = "old";
  // 0xFF is the last value that fits into a byte. The text is cut at 0x100, so "cd" is lost, and
  // the call still returns 0.
  EXPECT_EQ(0, wide_to_narrow(L"ab\u00ff\u0100cd", &out));
  EXPECT_EQ("ab\xff", out);
  EXPECT_EQ(0, wide_to_narrow(L"", &out));
  EXPECT_EQ("", out);
}

// ---- The program -----------------------------------------------------------------

#ifdef QEV_SRV_PROGRAM

// Runs the built program with its own state root; collects its output.
class Program : public qev_testing::ChildProcess {
 public:
  // The child is started by the base constructor. The check in the body is an EXPECT because
  // googletest's ASSERT macros cannot be used in a constructor.
  Program(const std::string& root, const std::vector<std::string>& args,
          std::vector<std::string> env = {})
      : ChildProcess(QEV_SRV_PROGRAM, args, qev_testing::EnvironmentWith(WithRoots(root, env))) {
    EXPECT_TRUE(started());
  }

 private:
  static std::vector<std::string> WithRoots(const std::string& root, std::vector<std::string> env) {
    // Behind the test's own: the first of a name is the one the program sees.
    env.insert(env.end(),
               {"QEV_ROOT=" + root, "QEV_RUNTIME_DIR=" + root + "/run", "QEV_DEBUG_OUTPUT=stderr"});
    return env;
  }
};

// How long a start may take to say it is ready, or a stop to end the
// program, under the sanitizers on a busy machine.
constexpr int kProgramBoundMs = 60000;

// The service's DebugLevel setting in the store under `root`.
void WriteDebugLevel(const std::string& root, uint32_t level) {
  // Writes directly into the store that the child opens under the same root, so it has to be
  // called before the child starts.
  auto store = registry::Store::AtDirectory(root);
  registry::Key key;
  ASSERT_EQ(0u, store->CreateKey(registry::Root::LocalMachine, RegistryManager::kSettingsKeyPath,
                                 registry::KEY_ALL_ACCESS, &key));
  ASSERT_EQ(0u, key.SetDword("DebugLevel", level));
}

TEST(ProgramTest, QevDebugLevelSetsTheLevelOfOneRunOverTheSetting) {
  paths::ScopedTempRoot root;
  WriteDebugLevel(root.path(), 4);
  // The stored level 4 prints the entry trace. The variable set to 2 overrides it and silences the
  // trace, while "x" is not a number, so the stored level stays in force.
  struct Case {
    std::vector<std::string> env;
    bool entry_traced;
  } cases[] = {{{}, true}, {{"QEV_DEBUG_LEVEL=2"}, false}, {{"QEV_DEBUG_LEVEL=x"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "(none)" : c.env[0]);
    // -remove ends the program without running the service.
    Program program(root.path(), {"-remove"}, c.env);
    program.Wait();
    EXPECT_EQ(c.entry_traced, program.output().find("+wmain: ") != std::string::npos)
        << program.output();
  }
}

TEST(ProgramTest, RunsOnTheSimulatedRadioAndStopsCleanlyOnSigterm) {
  paths::ScopedTempRoot root;
  WriteDebugLevel(root.path(), 4);
  Program program(root.path(), {});
  ASSERT_TRUE(program.WaitForOutput("-QevAudioService::InitializeHFP: ")) << program.output();
  // Start-up says where the service really is, and when clients may come.
  ASSERT_TRUE(program.WaitForOutput(": ready, clients connect under " + root.path() + "/run/pipe"))
      << program.output();
  // Ready only once the SDK pipes listen: a client started on it finds them.
  const std::string out = program.output();
  // Compares positions in the output. If the pipe line were missing, find would give npos, the
  // largest value, and the comparison would fail as well.
  EXPECT_LT(out.find("pipe \\\\.\\pipe\\QevSdkServerOut listens at"), out.find(": ready, clients"))
      << out;
  for (const std::string& line : {
           "service QevAudioSrv: state root " + root.path() + ", runtime directory " + root.path() +
               "/run",
           "air: peers in other processes join at " + root.path() + "/run/air/radio",
           "pipe \\\\.\\pipe\\QevSdkServerIn listens at " + root.path() +
               "/run/pipe/QevSdkServerIn",
           "pipe \\\\.\\pipe\\QevSdkServerOut listens at " + root.path() +
               "/run/pipe/QevSdkServerOut",
       }) {
    EXPECT_NE(std::string::npos, program.output().find(line)) << line;
  }
  ServiceStatus status;
  // The status file names the running process.
  paths::SetRuntimeDirOverride(root.path() + "/run");
  // With the runtime directory overridden, this process reads the status that the child reports.
  // The comma discards the result of the query, so only the state ends the loop. The wait for a
  // service that does not exist is used as a pause between two looks.
  for (int i = 0; i < 200 && (QueryServiceStatus(kQevServiceName, &status),
                              status.current_state != SERVICE_RUNNING);
       ++i)
    ASSERT_FALSE(WaitForState(L"(none)", 0, 10));
  EXPECT_EQ(SERVICE_RUNNING, status.current_state);
  {
    // A second instance finds the service running and ends.
    Program second(root.path(), {});
    // The full code 0x420 goes into the output, while the exit status is just 1, as in the table
    // of the ExitStatus test.
    EXPECT_EQ(1, second.Wait());
    EXPECT_NE(std::string::npos, second.output().find("Failed to start service with status 0x420"));
    EXPECT_NE(std::string::npos,
              second.output().find("QevAudioSrv: another instance is running on the runtime "
                                   "directory " +
                                   root.path() + "/run, error 0x00000420 (1056)\n"))
        << second.output();
  }
  // The pid file names the running process (not the second one) while it runs.
  const std::string pid_file = root.path() + "/run/service/QevAudioSrv.pid";
  std::string pid_text;
  std::getline(std::ifstream(pid_file), pid_text);
  EXPECT_EQ(std::to_string(program.pid()), pid_text);
  // The signal goes to the number read from the file, so the file is shown to be enough to stop
  // the service.
  ASSERT_EQ(0, ::kill(std::stoi(pid_text), SIGTERM));
  EXPECT_EQ(0, program.Wait()) << program.output();
  EXPECT_NE(std::string::npos, program.output().find("-QevAudioService::OnStop: "));
  // The last status can still be read after the process has ended, whereas the pid file must be
  // gone.
  ASSERT_EQ(0u, QueryServiceStatus(kQevServiceName, &status));
  EXPECT_EQ(SERVICE_STOPPED, status.current_state);
  EXPECT_NE(0, ::access(pid_file.c_str(), F_OK));
  paths::SetRuntimeDirOverride("");
}

// What a folder holds, each entry by its path under the folder and its
// kind ("f" file, "d" folder, "s" socket, "l" link, "o" other).
std::set<std::string> FolderEntries(const std::string& folder) {
  // Paths are taken relative to the folder, so the contents of two different temporary roots can
  // be compared as sets. An entry looks like "run/service/QevAudioSrv.pid f".
  std::set<std::string> entries;
  std::error_code ec;
  // The error code forms are used so that a failure ends the walk with what was found so far
  // instead of throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // symlink_status looks at the link itself; following it would report the kind of its target.
    const auto type = it->symlink_status(ec).type();
    const char* kind = type == std::filesystem::file_type::regular     ? "f"
                       : type == std::filesystem::file_type::directory ? "d"
                       : type == std::filesystem::file_type::socket    ? "s"
                       : type == std::filesystem::file_type::symlink   ? "l"
                                                                       : "o";
    entries.insert(std::filesystem::relative(it->path(), folder).string() + " " + kind);
  }
  return entries;
}

// Every stop signal (Ctrl-C, a closed terminal, Ctrl-\\, as SIGTERM) ends
// a running service with 0 and leaves exactly what SIGTERM leaves: no pid
// file, no socket of the air, the pipes or the devices.
TEST(ProgramTest, EveryStopSignalEndsWithZeroAndLeavesWhatSigtermLeaves) {
  std::optional<std::set<std::string>> sigterm_left;
  // SIGTERM has to stay first: what it leaves behind becomes the reference for the other three.
  for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"},
                                     std::pair{SIGHUP, "SIGHUP"}, std::pair{SIGQUIT, "SIGQUIT"}}) {
    SCOPED_TRACE(name);
    paths::ScopedTempRoot root;
    Program program(root.path(), {});
    ASSERT_TRUE(program.WaitForOutput(": ready, clients connect under", kProgramBoundMs))
        << program.output();
    ASSERT_TRUE(program.Signal(signal));
    EXPECT_EQ(0, program.Wait(kProgramBoundMs)) << program.output();
    const std::set<std::string> left = FolderEntries(root.path());
    EXPECT_EQ(0u, left.count("run/service/QevAudioSrv.pid f"));
    // The kind is the last character of an entry, so an s there marks a socket left behind.
    for (const std::string& entry : left) EXPECT_NE('s', entry.back()) << entry;
    if (!sigterm_left) {
      sigterm_left = left;
    } else {
      EXPECT_EQ(*sigterm_left, left);
    }
  }
}

// The terminal shows that the service is ready, once, wherever
// QEV_DEBUG_OUTPUT sends the trace; a trace file holds the line too.
TEST(ProgramTest, TheReadyLineShowsOnTheTerminalWhereverTheTraceGoes) {
  const std::string ready = ": ready, clients connect under ";
  for (const std::string destination : {"stderr", "stdout", "none", "file"}) {
    SCOPED_TRACE(destination);
    paths::ScopedTempRoot root;
    const std::string file = root.path() + "/trace.txt";
    // The test's own QEV_DEBUG_OUTPUT goes in front of the one that Program adds, and the first of
    // a name counts.
    Program program(root.path(), {},
                    {"QEV_DEBUG_OUTPUT=" + (destination == "file" ? file : destination)});
    ASSERT_TRUE(program.WaitForOutput(ready, kProgramBoundMs)) << program.output();
    ASSERT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(0, program.Wait(kProgramBoundMs)) << program.output();
    const std::string out = program.output();
    // The first and the last position are the same only if the line appears exactly once. With
    // stderr or stdout as the destination this also rules out a second copy from the trace.
    EXPECT_EQ(out.find(ready), out.rfind(ready)) << out;
    // The rest of the trace stays where it was sent.
    const bool traced_here = destination == "stderr" || destination == "stdout";
    EXPECT_EQ(traced_here, out.find("air: peers in other processes join at") != std::string::npos)
        << out;
    if (destination == "file") {
      // Read after the program has ended, so the file is complete.
      std::ostringstream trace;
      trace << std::ifstream(file).rdbuf();
      EXPECT_NE(std::string::npos, trace.str().find(ready)) << trace.str();
    }
  }
}

// QEV_HFP_TRACE_LEVEL holds for the drivers from their first line: the SDP
// driver dumps the start-up record it publishes as it loads (the Audio
// Source class as a 128-bit UUID in its first two rows) at the verbose
// level, and not below it.
TEST(ProgramTest, DriversTraceAtTheAskedLevelFromTheirFirstLine) {
  const std::vector<std::string> dump = {
      "qevsdp: record stream (58 bytes)",
      "qevsdp: 35 38 09 00 01 35 11 1C 00 00 11 0A 00 00 10 00 ",
      "qevsdp: 80 00 00 80 5F 9B 34 FB 09 00 04 35 10 35 06 19 ",
  };
  for (const auto& [level, dumped] : {std::pair{"5", true}, std::pair{"4", false}}) {
    SCOPED_TRACE(level);
    paths::ScopedTempRoot root;
    Program program(root.path(), {}, {std::string("QEV_HFP_TRACE_LEVEL=") + level});
    ASSERT_TRUE(program.WaitForOutput(": ready, clients connect under", kProgramBoundMs))
        << program.output();
    const std::string out = program.output();
    size_t at = 0;
    for (const std::string& line : dump) {
      // Each search begins where the one before matched, so the lines must appear in this order.
      at = out.find(line, at);
      EXPECT_EQ(dumped, at != std::string::npos) << line << "\n" << out;
      // Without the reset the next search would begin at npos and find nothing, and the level 4
      // round would pass for the remaining lines without looking.
      if (at == std::string::npos) at = 0;
    }
    ASSERT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(0, program.Wait(kProgramBoundMs)) << program.output();
  }
}

TEST(ProgramTest, InstallTwiceAndRemoveARunningService) {
  paths::ScopedTempRoot root;
  {
    Program install(root.path(), {"-install"});
    EXPECT_EQ(0, install.Wait());
  }
  {
    Program again(root.path(), {"/install"});
    EXPECT_EQ(1, again.Wait());
    EXPECT_NE(std::string::npos,
              again.output().find(
                  "QevAudioSrv: the service is installed already, error 0x00000431 (1073)\n"))
        << again.output();
  }
  // Makes this process read the store the child wrote to. The override is withdrawn after the
  // read, since the children get their root through the environment.
  paths::SetStateRootOverride(root.path());
  auto config = ReadServiceRecord(kQevServiceName);
  paths::SetStateRootOverride("");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(L"Qev Audio Service", config->display_name);
  EXPECT_FALSE(config->description.empty());

  // "remove" stops the running service and leaves it installed.
  Program service(root.path(), {});
  ASSERT_TRUE(service.WaitForOutput(" -remove   to remove the service.\n"));
  // Started as the service, it prints the usage's three lines only.
  EXPECT_NE(std::string::npos, service.output().find("Parameters:\n"
                                                     " -install [PATH] to install the service.\n"
                                                     " -remove   to remove the service.\n"))
      << service.output();
  EXPECT_EQ(std::string::npos, service.output().find("Without an argument")) << service.output();
  paths::SetRuntimeDirOverride(root.path() + "/run");
  ServiceStatus status;
  for (int i = 0; i < 200 && (QueryServiceStatus(kQevServiceName, &status),
                              status.current_state != SERVICE_RUNNING);
       ++i)
    ASSERT_FALSE(WaitForState(L"(none)", 0, 10));
  paths::SetRuntimeDirOverride("");
  // The remove prints its two lines only for a running service, so the test ends here if it does
  // not run.
  ASSERT_EQ(SERVICE_RUNNING, status.current_state);
  Program remove(root.path(), {"-remove"});
  EXPECT_EQ(0, remove.Wait());
  // The service's own process ends with 0 as well: being stopped by the remove is a normal end.
  EXPECT_EQ(0, service.Wait());
  // "Stopping", a dot per further second of stop-pending, the final line,
  // and nothing else.
  EXPECT_TRUE(std::regex_match(
      remove.output(), std::regex("Stopping QevAudioSrv\\.\\.*\nQevAudioSrv is stopped\\.\n")))
      << remove.output();
  // Nothing runs now: a second remove prints nothing.
  Program again_remove(root.path(), {"-remove"});
  EXPECT_EQ(0, again_remove.Wait());
  EXPECT_EQ("", again_remove.output());
  paths::SetStateRootOverride(root.path());
  // After two removals the record is still there, so removing stops the service but does not
  // uninstall it.
  EXPECT_TRUE(ReadServiceRecord(kQevServiceName).has_value());
  paths::SetStateRootOverride("");
}

#endif

}  // namespace
