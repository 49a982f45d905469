/*
 * Runs the life cycle of the Bluetooth audio service: start, stop, and following the radio as it
 * comes and goes. OnStart checks the pipes, registers for device events and reads the role file,
 * then queues the hands-free start if a radio is present; later arrivals and removals of the radio
 * bring that side up or down on the calling thread. These paths meet in m_hfState, which is
 * guarded by m_startStopMutex together with m_serviceStopping. Waits for other threads are made
 * with that mutex released, because those threads may need it to finish. Events of other device
 * interfaces and handles go on to the PnP manager.
 */
#include "win_audio/bin/qev_audio_srv/service/qev_audio_service.h"

#include <cstdio>
#include <stdexcept>

#include "common/debug_trace.h"
#include "platform/os/clock.h"
#include "platform/os/paths.h"
#include "platform/os/state_file.h"
#include "win_audio/bin/qev_audio_srv/host/qev_sdk_seams.h"
#include "win_audio/bin/qev_audio_srv/service/service_settings.h"

using namespace plat;
using namespace plat::service;
namespace bt = plat::bt;

// The parse result is dereferenced unchecked during static initialisation, so the literal must
// stay a well-formed GUID. kLocalAudioCompatibleId repeats the same GUID in lower case; change
// both together, or existing device nodes are no longer recognised.
const bt::Guid kLocalAudioServiceClass = *bt::Guid::Parse("{E259D0D4-5883-4BA2-B8C2-267707153135}");
const bt::Guid kAvrcpInterfaceClass = bt::Guid::FromShort(plat::service_class::kAvRemoteControl);

namespace {

constexpr uint32_t L2 = TRACE_LEVEL_ERROR;
constexpr uint32_t L4 = TRACE_LEVEL_INFO;
constexpr uint32_t CAT = TRACE_CAT_SERVICE;

// 1,048,576 bytes, the size limit handed to ReadAll for the role file.
constexpr uint64_t kMaxRoleFileSize = 1 << 20;

// The enumerator's compatible ID of the local audio service's device nodes.
const std::wstring kLocalAudioCompatibleId = L"BTHENUM\\{e259d0d4-5883-4ba2-b8c2-267707153135}";

// A function-local static is built on first use, so the lock exists even when another file's
// static initialiser gets here first.
std::mutex& InstanceMutex() {
  static std::mutex m;
  return m;
}
// Guarded by InstanceMutex(). Null before a service is constructed and after the current one is
// destroyed.
QevAudioService* g_instance = nullptr;

std::mutex& WindowsDirMutex() {
  static std::mutex m;
  return m;
}
// Read and written under WindowsDirMutex(); an empty string means that no override is set.
std::string& WindowsDirOverride() {
  static std::string s;
  return s;
}

}  // namespace

// An override wins over the state root. The result is empty when neither gives a path, and callers
// must test for that; a root of "/data" gives "/data/Windows".
std::string WindowsDirectory() {
  {
    std::lock_guard<std::mutex> lock(WindowsDirMutex());
    if (!WindowsDirOverride().empty()) return WindowsDirOverride();
  }
  std::string root = plat::paths::StateRoot();
  return root.empty() ? std::string() : root + "/Windows";
}

// An empty path removes the override. OnStart reads the role file once, so an override meant to
// affect the role must be set before the service starts.
void SetWindowsDirectoryOverride(const std::string& path) {
  std::lock_guard<std::mutex> lock(WindowsDirMutex());
  WindowsDirOverride() = path;
}

// Passes an empty directory on as an empty path; appending to it would name
// "/System32/hfevaluator.txt" at the file system root instead.
std::string RoleFilePath() {
  std::string dir = WindowsDirectory();
  return dir.empty() ? std::string() : dir + "/System32/hfevaluator.txt";
}

// The SDK command handlers' way to the request time-out. The service closes
// it before it goes, so a command in flight never reaches a destroyed object
// (it then answers as if the time-out were refused).
class QevAudioService::TimeoutGate : public QevSdkTimeoutTarget {
 public:
  explicit TimeoutGate(QevAudioService* service) : service_(service) {}
  uint32_t SetTimeout(uint32_t seconds) override {
    // Held across the call into the service, so Close() waits for a command in flight. The mutex
    // is not recursive: SetTimeout of the service must not come back into the gate.
    std::lock_guard<std::mutex> lock(mutex_);
    return service_ != nullptr ? service_->SetTimeout(seconds) : 0x80004005u;
  }
  // Once this returns, no command can reach the service through the gate, even if an SDK handler
  // still holds a reference to it.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    service_ = nullptr;
  }

 private:
  std::mutex mutex_;
  // Not owned; null once closed. Accessed under mutex_ after construction.
  QevAudioService* service_;
};

// A null argument selects the default implementation, so m_subsystems is never null after
// construction and tests or hosts can replace each part separately.
QevAudioService::QevAudioService(std::unique_ptr<HandsFreeSubsystems> subsystems,
                                 std::unique_ptr<StackInitializer> stack,
                                 std::unique_ptr<WorkQueue> work_queue)
    : CServiceBase(kQevServiceName),
      m_subsystems(subsystems ? std::move(subsystems) : std::make_unique<HandsFreeSubsystems>()),
      m_stack(stack ? std::move(stack) : MakeDefaultStackInitializer()),
      m_workQueue(work_queue ? std::move(work_queue) : MakeDefaultWorkQueue()) {
  // If the setting cannot be read, m_allowSink keeps its initial value; otherwise 0 forbids the
  // sink and any other number allows it.
  uint32_t allow = 1;
  if (ReadServiceSetting("DefaultToSink", &allow)) m_allowSink = allow != 0;
  m_timeoutGate = std::make_shared<TimeoutGate>(this);
  QevSdkSetTimeoutTarget(m_timeoutGate);
  // g_instance and the base class's record are changed under one lock, here and in the destructor,
  // so that they stay in step.
  std::lock_guard<std::mutex> lock(InstanceMutex());
  g_instance = this;
  SetInstance(this);
}

// Works whether or not OnStop ran before: each step checks what is still active. Sources of new
// work are closed first, then pending work is waited for, and only then are the parts that work
// uses taken down.
QevAudioService::~QevAudioService() {
  static const char* kFn = "QevAudioService::~QevAudioService";
  DebugTrace(L4, CAT, "+QevAudioService::~QevAudioService: ");
  m_timeoutGate->Close();
  // Clears the target only if it is still this object's gate; a service constructed later may have
  // installed its own.
  if (QevSdkGetTimeoutTarget() == m_timeoutGate) QevSdkSetTimeoutTarget(nullptr);
  {
    // The block releases the lock before Drain(). HfpInitializationWorkItem takes the same mutex,
    // so draining with it held would deadlock.
    std::lock_guard<std::mutex> lock(m_startStopMutex);
    m_serviceStopping = true;
  }
  // A queued start holds a raw pointer to this object and must have finished before any member is
  // destroyed.
  m_workQueue->Drain();
  UnregisterNotifications(true);
  {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    if (g_instance == this) g_instance = nullptr;
    ClearInstance(this);
  }
  // The socket manager's destruction shuts it down.
  {
    std::lock_guard<std::mutex> lock(m_startStopMutex);
    // After a completed OnStop the state is Stopped, so the subsystems are not shut down twice.
    if (m_hfState == HandsFreeState::Running) ShutdownHFP();
  }
  // Nothing posts hands-free work or queues events any more.
  if (m_eventQueue.IsRunning()) (void)m_eventQueue.Stop();
  (void)m_hfWorker.Stop();
  // The path is copied under m_scoMutex and used after its release, so the driver call below runs
  // without the lock. It stays empty when there is no SCO manager, and the call is skipped.
  std::wstring sco_path;
  {
    std::lock_guard<std::mutex> lock(m_scoMutex);
    if (m_scoManager) sco_path = m_scoPath;
  }
  if (!sco_path.empty()) {
    const uint32_t result = ScoManagerUninitialize(sco_path);
    if (result != 0)
      DebugTrace(L2, CAT, "%s ScoManagerUninitialize failed, Result: 0x%x", kFn, result);
  }
  DebugTrace(L4, CAT, "-QevAudioService::~QevAudioService: ");
}

// The lock covers only the read of the pointer and no reference is taken: the caller must make
// sure that the service outlives its use of the result.
QevAudioService* QevAudioService::AcquireInstance() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  return g_instance;
}

// Must not be called on a thread that already holds m_startStopMutex, for example from inside
// InitializeHFP or ShutdownHFP, since the mutex is not recursive.
QevAudioService::HandsFreeState QevAudioService::HandsFreeSideState() const {
  std::lock_guard<std::mutex> lock(m_startStopMutex);
  return m_hfState;
}

// Starting and Stopping both count as not initialised.
bool QevAudioService::HandsFreeInitialized() const {
  return HandsFreeSideState() == HandsFreeState::Running;
}

// ---- Start ---------------------------------------------------------------------

void QevAudioService::OnStart(uint32_t, wchar_t**) {
  // Two things make the start fail with an exception: unusable pipes, and a work queue that
  // refuses the hands-free start. Failures of the protocol stack, the notifications or the role
  // file are traced and the start goes on.
  DebugTrace(L4, CAT, "+QevAudioService::OnStart: ");
  // Without a place for its pipes the service could never serve a client:
  // it says so whatever the trace level and the start fails with the error.
  const uint32_t pipes = m_subsystems->SdkPipesUsable();
  if (pipes != 0) {
    const std::string why = pipes == plat::ERROR_FILENAME_EXCED_RANGE
                                ? ": the folder's path is too long for a local socket"
                                : "";
    plat::state_file::ReportProblem("QevAudioService: the SDK pipes cannot be made under " +
                                    plat::paths::RuntimeDir() + " (error " + std::to_string(pipes) +
                                    why + "); the service stops");
    throw ServiceFailure{pipes};
  }
  // The notification filter of the radio interface class is the class itself.
  const bt::Guid filter = bt::kRadioInterfaceClass;

  (void)EnableLoadDriverPrivilege();
  (void)UpdateLocalAudioService(false);

  uint32_t status = ExternLibraryInitialize();
  if (status != 0) DebugTrace(L2, CAT, "ExternLibraryInitialize failed, Status = 0x%x", status);

  // An existing registration is kept; registering again would overwrite its handle, and it could
  // then no longer be unregistered.
  if (m_hNotifyHandle != 0) {
    DebugTrace(L4, CAT, "m_hNotifyHandle is not NULL at init time! = 0x%llx",
               static_cast<unsigned long long>(m_hNotifyHandle));
  } else {
    RegisterHandle();
  }

  DebugTrace(L4, CAT, "Calling RegisterDeviceNotification for interface");
  uint32_t error = RegisterInterfaceNotification(m_statusHandle, filter, &m_hNotifyInterface);
  if (error != 0) {
    // Zero marks "not registered"; OnStop and UnregisterNotifications rely on it to skip the
    // unregistration.
    m_hNotifyInterface = 0;
    DebugTrace(L2, CAT, "RegisterDeviceNotification for interface failed, error = 0x%x", error);
  }

  const std::string role_file = RoleFilePath();
  if (role_file.empty()) {
    DebugTrace(L2, CAT, "GetWindowsDirectoryA failed, error = 0x%x", ERROR_PATH_NOT_FOUND);
    m_roleMask = kRoleMaskAudioGateway;
  } else {
    // On an error m_roleMask keeps its earlier value and the service starts with that role.
    uint32_t r = HfEvaluatorMask(role_file, &m_roleMask);
    if (r != 0) DebugTrace(L4, CAT, "HfEvaluatorMask failed, error = 0x%x", r);
  }

  // Without a radio the hands-free side stays Stopped, and HandleRadioArrival starts it when one
  // appears.
  if (BluetoothStackLoaded()) {
    QueueHfpInitialization();
    // Running (and the start's "ready" line) tells clients they may connect:
    // the hands-free side, which opens the SDK pipes, has started by then.
    m_workQueue->Drain();
  }
  DebugTrace(L4, CAT, "-QevAudioService::OnStart: ");
}

// Any stack status other than 0 is returned as E_FAIL; the stack's own code appears only in the
// trace.
uint32_t QevAudioService::ExternLibraryInitialize() {
  uint16_t status = m_stack->Start();
  if (status == 0) return 0;
  DebugTrace(L2, CAT, "%s, BT_rfcomm_al_init failed, Status: 0x%x",
             "QevAudioService::ExternLibraryInitialize", status);
  return E_FAIL;
}

// Having no radio is not an error: both members stay as they were, and the interface notification
// reports a radio that arrives later.
void QevAudioService::RegisterHandle() {
  bt::RadioHandle radio = 0;
  uint32_t error = bt::FindFirstRadio(&radio);
  if (error != 0) {
    DebugTrace(L4, CAT, "FindFirstRadio failed.  Error = 0x%x", error);
    return;
  }
  // Stored before registering, so an event delivered as soon as the registration succeeds is
  // already recognised by OnDeviceEvent.
  m_radioHandleValue = radio;
  DebugTrace(L4, CAT, "Calling RegisterDeviceNotification for handle");
  error = RegisterHandleNotification(m_statusHandle, radio, &m_hNotifyHandle);
  if (error != 0) {
    m_hNotifyHandle = 0;
    DebugTrace(L2, CAT, "RegisterDeviceNotification for interface failed, error = 0x%x", error);
  }
  // The value stays only to recognise the radio's handle events.
  (void)bt::CloseRadioHandle(radio);
}

// Derives the role from a comma-separated file. Each recognised token sets its role bit, clears
// the other and leaves the remaining bits alone, so the last one decides:
// "HFP_AG_CVSD,HFP_HF_MSBC" ends as hands-free. A null role_mask is refused before anything is
// read.
uint32_t QevAudioService::HfEvaluatorMask(const std::string& path, uint16_t* role_mask) {
  static const char* kFn = "QevAudioService::HfEvaluatorMask";
  if (role_mask == nullptr) return ERROR_INVALID_PARAMETER;
  // Only a regular file of sensible size is read, opened without waiting on
  // whatever else may sit at the path (a FIFO, a device, a link, a folder).
  std::string text;
  const plat::state_file::Result read = plat::state_file::ReadAll(path, kMaxRoleFileSize, &text);
  // A file that is absent and one whose read failed are treated alike: gateway role and success.
  if (read.outcome == plat::state_file::Outcome::Absent ||
      read.outcome == plat::state_file::Outcome::Failed) {
    DebugTrace(L4, CAT, "%s, No evaluator file is present on the system, defaulting to AG role.",
               kFn);
    *role_mask = kRoleMaskAudioGateway;
    return 0;
  }
  // The other unsuccessful outcomes return ERROR_INVALID_DATA and leave *role_mask untouched.
  if (!read.ok()) {
    const uint32_t result = ERROR_INVALID_DATA;
    plat::state_file::ReportProblem(plat::state_file::Describe("role file", path, read) +
                                    "; the role stays as it was");
    DebugTrace(L2, CAT, "%s, Evaluator file is malformed! Path: %s, Result: 0x%x", kFn,
               path.c_str(), result);
    return result;
  }

  // Tokens are separated by ","; the last one runs to the end of the file.
  // A token names a role when it contains one of the role names.
  size_t begin = 0;
  // An empty file succeeds without changing the mask; running the loop would report one empty,
  // unsupported token.
  if (!text.empty()) {
    for (;;) {
      size_t comma = text.find(',', begin);
      std::string token =
          text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
      // The substring match tolerates blanks and line ends around a name, such as
      // "HFP_AG_CVSD\r\n". A token that holds names of both roles counts as gateway, because that
      // test comes first.
      if (token.find("HFP_AG_CVSD") != std::string::npos ||
          token.find("HFP_AG_MSBC") != std::string::npos) {
        *role_mask =
            static_cast<uint16_t>((*role_mask & ~kRoleMaskHandsFree) | kRoleMaskAudioGateway);
      } else if (token.find("HFP_HF_CVSD") != std::string::npos ||
                 token.find("HFP_HF_MSBC") != std::string::npos) {
        *role_mask =
            static_cast<uint16_t>((*role_mask & ~kRoleMaskAudioGateway) | kRoleMaskHandsFree);
      } else {
        // The token is skipped and the mask stays. A trailing comma ends up here too, with an
        // empty token.
        DebugTrace(L2, CAT, "%s, Unsupported evaluator token! Path: %s, Token: %.*s", kFn,
                   path.c_str(), static_cast<int>(token.size()), token.data());
      }
      if (comma == std::string::npos) break;
      // In "HFP_AG_CVSD,HFP_HF_MSBC" the comma is at 11 and the next token begins at 12. After a
      // trailing comma begin equals the text's size, for which substr returns an empty string and
      // does not throw.
      begin = comma + 1;
    }
  }
  DebugTrace(L4, CAT, "%s, Mask: 0x%x", kFn, *role_mask);
  return 0;
}

// A radio counts only if its information can be read as well as its handle found.
bool QevAudioService::BluetoothStackLoaded() {
  bt::RadioHandle radio = 0;
  if (bt::FindFirstRadio(&radio) != 0) return false;
  bt::RadioInfo info;
  bool present = bt::GetRadioInfo(radio, &info) == 0;
  (void)bt::CloseRadioHandle(radio);
  return present;
}

bool QevAudioService::EnableLoadDriverPrivilege() {
  // The simulated system hosts its drivers in this process; loading them
  // needs no privilege, so the privilege is always held.
  return true;
}

// Announces the local audio service on the first radio, or withdraws it. With no usable radio
// there is nothing to update, and the result is 0, the same as success.
uint32_t QevAudioService::UpdateLocalAudioService(bool withdraw) {
  bt::LocalServiceRecord record;
  record.name = std::wstring(kLocalAudioServiceName).substr(0, 256);
  bt::RadioHandle radio = 0;
  if (bt::FindFirstRadio(&radio) != 0) return 0;
  bt::RadioInfo info;
  if (bt::GetRadioInfo(radio, &info) != 0) {
    (void)bt::CloseRadioHandle(radio);
    return 0;
  }
  if (withdraw) {
    record.enabled = false;
  } else {
    record.enabled = true;
    record.radio_address = info.address;
  }
  uint32_t result = 0;
  // Announcing is skipped while a device node exists, so repeated starts and radio arrivals do not
  // register the service again. A withdrawal is always written.
  if (withdraw || !LocalAudioServiceDevicePresent()) {
    result = bt::SetLocalServiceInfo(radio, kLocalAudioServiceClass, 0, record);
    // Nodes are uninstalled only after the radio has accepted the disabled record; if that fails
    // they stay.
    if (result == 0 && !record.enabled) RemoveLocalAudioServiceDevices();
  }
  (void)bt::CloseRadioHandle(radio);
  return result;
}

bool QevAudioService::LocalAudioServiceDevicePresent() {
  for (bt::DeviceNodeId node : bt::DeviceNodesOfClass(bt::kBluetoothSetupClass)) {
    std::vector<std::wstring> ids;
    if (bt::GetCompatibleIds(node, &ids) != 0) continue;
    // Only the first compatible ID is compared, with exact case. RemoveLocalAudioServiceDevices
    // uses the same test; keep the two alike so that what counts as present is also what gets
    // removed.
    if (!ids.empty() && ids.front() == kLocalAudioCompatibleId) return true;
  }
  return false;
}

void QevAudioService::RemoveLocalAudioServiceDevices() {
  for (bt::DeviceNodeId node : bt::DeviceNodesOfClass(bt::kBluetoothSetupClass)) {
    std::vector<std::wstring> ids;
    // A node whose IDs cannot be read is left alone, and the loop goes on with the others.
    if (bt::GetCompatibleIds(node, &ids) != 0) continue;
    if (!ids.empty() && ids.front() == kLocalAudioCompatibleId) (void)bt::UninstallDeviceNode(node);
  }
}

// ---- The hands-free side ---------------------------------------------------------

void QevAudioService::QueueHfpInitialization() {
  {
    // Moving to Starting under the lock reserves the start: a second call, or a radio arrival
    // before the work item runs, sees that the state is not Stopped and does not start again.
    std::lock_guard<std::mutex> lock(m_startStopMutex);
    if (m_serviceStopping || m_hfState != HandsFreeState::Stopped) return;
    m_hfState = HandsFreeState::Starting;
  }
  // Called with the lock released, since the work item needs it. If the queue refuses, the
  // reservation is undone so that a later radio arrival can start, and the caller gets
  // ERROR_NOT_ENOUGH_MEMORY.
  if (!m_workQueue->QueueLongRunning([this] { HfpInitializationWorkItem(); })) {
    std::lock_guard<std::mutex> lock(m_startStopMutex);
    // Checked again because a radio removal may have changed the state since the lock was
    // released.
    if (m_hfState == HandsFreeState::Starting) m_hfState = HandsFreeState::Stopped;
    m_startStopChanged.notify_all();
    throw ServiceFailure{ERROR_NOT_ENOUGH_MEMORY};
  }
}

// Holds m_startStopMutex for the whole initialisation, so a stop or a radio removal sees the state
// either before the start or after it, never halfway.
void QevAudioService::HfpInitializationWorkItem() {
  std::lock_guard<std::mutex> lock(m_startStopMutex);
  if (m_serviceStopping || m_hfState != HandsFreeState::Starting) {
    // Stopped (or the radio left) before the start came round: start nothing.
    if (m_hfState == HandsFreeState::Starting) m_hfState = HandsFreeState::Stopped;
    m_startStopChanged.notify_all();
    return;
  }
  // No exception may leave the work item, as nobody on the queue's thread expects one. A failure
  // is logged and the state returns to Stopped, which lets the next radio arrival try again.
  try {
    InitializeHFP();
  } catch (const ServiceFailure& f) {
    LogFailure(L"InitializeHFP", f.code);
  } catch (uint32_t code) {
    LogFailure(L"InitializeHFP", code);
  } catch (...) {
    LogError(L"InitializeHFP failure");
  }
  if (m_hfState != HandsFreeState::Running) m_hfState = HandsFreeState::Stopped;
  m_startStopChanged.notify_all();
}

// The caller must hold m_startStopMutex and have set Starting. A failed required step throws, and
// the caller then resets the state; a failed event queue start is only traced.
void QevAudioService::InitializeHFP() {
  static const char* kFn = "QevAudioService::InitializeHFP";
  DebugTrace(L4, CAT, "+%s: ", kFn);
  // The two uncoded failures stand for an invalid handle.
  if (m_statusHandle == 0) throw std::runtime_error("no status handle");
  if (!m_subsystems->SdkServiceManagerGetGlobal(this)) {
    DebugTrace(L2, CAT, "%s QevSdkServiceManager/server instatiation failed", kFn);
    throw std::runtime_error("no SDK service manager");
  }
  // Only negative results are failures, as with an HRESULT; positive ones pass.
  if (m_subsystems->SocketManagerInitialize(this) < 0) {
    DebugTrace(L4, CAT, "%s !Failed to initialize socket Manager", kFn);
    throw ServiceFailure{ERROR_GEN_FAILURE};
  }
  if (m_subsystems->PnPManagerInitialize(m_statusHandle, this) < 0) {
    DebugTrace(L4, CAT, "%s !Failed to initialize the PnP manager", kFn);
    throw ServiceFailure{ERROR_GEN_FAILURE};
  }
  // The queue may still be running from an earlier start, because ShutdownHFP does not stop it
  // when the radio leaves.
  if (!m_eventQueue.IsRunning()) {
    uint32_t status = m_eventQueue.Start();
    if (status != 0)
      DebugTrace(L4, CAT, "QevProfileEventQueueManager::Start failed, Status = 0x%x", status);
  }
  // Reached only when no required step has thrown, so callers can take any other state as a failed
  // start.
  m_hfState = HandsFreeState::Running;
  DebugTrace(L4, CAT, "-%s: ", kFn);
}

// The caller must hold m_startStopMutex. Takes down the PnP and socket managers in the reverse of
// their start order, but leaves the SDK service manager, the event queue and the worker for a
// returning radio; OnStop ends those.
void QevAudioService::ShutdownHFP() {
  m_subsystems->PnPManagerShutdown();
  (void)m_subsystems->SocketManagerShutdown();
  m_hfState = HandsFreeState::Stopped;
  m_startStopChanged.notify_all();
}

// ---- Stop ----------------------------------------------------------------------

void QevAudioService::OnStop() {
  DebugTrace(L4, CAT, "+QevAudioService::OnStop: ");
  {
    std::lock_guard<std::mutex> lock(m_startStopMutex);
    // Set before draining, so that neither a queued start nor a radio arrival can bring the
    // hands-free side up again. The lock is released for the drain because the work item needs it.
    m_serviceStopping = true;
  }
  // A queued start either finishes first or, once it sees the stop, starts
  // nothing.
  m_workQueue->Drain();

  // A unique_lock, because it has to be released by hand before the waits further down.
  std::unique_lock<std::mutex> lock(m_startStopMutex);
  if (m_hNotifyInterface != 0) {
    DebugTrace(L4, CAT, "UnregisterDeviceNotification called");
    (void)UnregisterDeviceNotification(m_hNotifyInterface);
  } else {
    DebugTrace(L4, CAT, "m_hNotifyInterface is NULL - UnregisterDeviceNotification not done");
  }
  m_hNotifyInterface = 0;
  if (m_hNotifyHandle != 0) {
    DebugTrace(L4, CAT, "UnregisterDeviceNotification for handle-type called");
    (void)UnregisterDeviceNotification(m_hNotifyHandle);
  } else {
    DebugTrace(L4, CAT, "m_hNotifyHandle is NULL - UnregisterDeviceNotification not done");
  }
  m_hNotifyHandle = 0;
  // With the value at 0, OnDeviceEvent no longer takes any handle event for the radio's.
  m_radioHandleValue = 0;

  if (m_hfState == HandsFreeState::Running) {
    m_hfState = HandsFreeState::Stopping;
    ShutdownHFP();
  }
  m_hfState = HandsFreeState::Stopped;
  m_startStopChanged.notify_all();
  // Nothing starts again once stopping is set: what follows waits for
  // other threads (the worker, the queue's reader, the SDK clients' threads),
  // which may need the start-stop lock on their way out.
  lock.unlock();
  // The profiles are gone: their connects and disconnects end here.
  (void)m_hfWorker.Stop();
  if (m_eventQueue.IsRunning()) {
    uint32_t status = m_eventQueue.Stop();
    if (status != 0)
      DebugTrace(L4, CAT, "QevProfileEventQueueManager::Stop failed, Status = 0x%x", status);
  }
  if (m_subsystems->SdkServiceManagerExists()) m_subsystems->SdkServiceManagerCleanUp();
  // The protocol stack goes last, backward, with nothing left to use it.
  m_stack->Stop();
  DebugTrace(L4, CAT, "-QevAudioService::OnStop: ");
}

// The flag is ignored. Handles are zeroed once unregistered, so calling this after OnStop only
// traces. OnStop does the same work inline because it already holds the lock taken here.
void QevAudioService::UnregisterNotifications(bool) {
  std::lock_guard<std::mutex> lock(m_startStopMutex);
  if (m_hNotifyInterface != 0) {
    DebugTrace(L4, CAT, "UnRegisterDeviceNotification called");
    (void)UnregisterDeviceNotification(m_hNotifyInterface);
    m_hNotifyInterface = 0;
  } else {
    DebugTrace(L4, CAT, "m_hNotifyInterface is NULL UnRegisterDeviceNotification not done!");
  }
  if (m_hNotifyHandle != 0) {
    DebugTrace(L4, CAT, "UnRegisterDeviceNotification for Handle-type called");
    (void)UnregisterDeviceNotification(m_hNotifyHandle);
    m_hNotifyHandle = 0;
    m_radioHandleValue = 0;
  } else {
    DebugTrace(L4, CAT, "m_hNotifyHandle is NULL UnRegisterDeviceNotification not done!");
  }
}

// ---- Device and power events --------------------------------------------------------

void QevAudioService::OnDeviceEvent(uint32_t, uint32_t event_type, void* event_data) {
  static const char* kFn = "QevAudioService::OnDeviceEvent";
  DebugTrace(L4, CAT, "OnDeviceEvent type = 0x%x", event_type);
  // In the Windows headers this limit is 0x8005: arrival (0x8000) up to remove-complete (0x8004)
  // pass, while type-specific and custom events are dropped along with events that carry no data.
  if (event_type >= DBT_DEVICETYPESPECIFIC || event_data == nullptr) {
    DebugTrace(L4, CAT, "OnDeviceEvent type Ignored = 0x%x", event_type);
    return;
  }
  // event_data must begin with this header. Its device_type decides whether class_guid or handle
  // is read.
  const auto* header = static_cast<const DeviceBroadcast*>(event_data);
  bool radio = false;
  bool avrcp = false;
  bool forward = false;
  if (header->device_type == DBT_DEVTYP_DEVICEINTERFACE) {
    const bt::Guid& g = header->class_guid;
    DebugTrace(L4, CAT, "Received Device Interface Header");
    DebugTrace(L4, CAT,
               "%s Device event class guid {%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x}", kFn,
               g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
               g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    if (g == bt::kRadioInterfaceClass) {
      DebugTrace(L4, CAT, "Bluetooth adapter interface Event detected");
      radio = true;
    } else if (g == kAvrcpInterfaceClass) {
      DebugTrace(L4, CAT, "Avrcp GUID detected");
      avrcp = true;
    } else {
      DebugTrace(L4, CAT, "Unhandled header or class type - send to PNP mgr");
      forward = true;
    }
  } else if (header->device_type == DBT_DEVTYP_HANDLE) {
    DebugTrace(L4, CAT, "Received Device Handle Header");
    DebugTrace(L4, CAT, "Bth handle = 0x%llx,  supplied handle = 0x%llx",
               static_cast<unsigned long long>(m_radioHandleValue),
               static_cast<unsigned long long>(header->handle));
    // The zero test keeps an event with a zero handle from matching while no radio has been
    // recorded.
    if (m_radioHandleValue != 0 && header->handle == m_radioHandleValue) {
      DebugTrace(L4, CAT, "Bluetooth adapter Event handle found");
      radio = true;
    } else {
      DebugTrace(L4, CAT, "Unhandled header or class type - send to PNP mgr");
      forward = true;
    }
  }
  // Forwarded for every event type that passed the first check, not just the arrivals and removals
  // handled below.
  if (forward) {
    m_subsystems->PnPManagerHandleEvent(event_type, event_data, m_statusHandle);
    return;
  }

  switch (event_type) {
    case DBT_DEVICEARRIVAL:
      if (avrcp) {
        DebugTrace(L4, CAT, "%s Forwarding device arrival to pnp manager", kFn);
        m_subsystems->PnPManagerHandleEvent(event_type, event_data, m_statusHandle);
      } else if (radio) {
        HandleRadioArrival();
      }
      break;
    // One removal can be reported in several of these stages. The first shuts the hands-free side
    // down; for the later ones HandleRadioRemoval finds it no longer running and does little more
    // than trace.
    case DBT_DEVICEQUERYREMOVE:
    case DBT_DEVICEREMOVEPENDING:
    case DBT_DEVICEREMOVECOMPLETE:
      if (avrcp) {
        DebugTrace(L4, CAT, "Device removal event type = 0x%x", event_type);
        DebugTrace(L4, CAT, "%s Forwarding AVRCP removal to pnp manager", kFn);
        m_subsystems->PnPManagerShutdownAvrcp(event_data);
      } else if (radio) {
        HandleRadioRemoval(event_type);
      }
      break;
    default: break;
  }
}

// Starts the hands-free side directly on the event's thread, not through the work queue, and so
// holds the lock throughout. A failure to start is passed on to the caller as an exception.
void QevAudioService::HandleRadioArrival() {
  static const char* kFn = "QevAudioService::OnDeviceEvent";
  uint32_t status = SetProfileMask();
  // The cast tests the top bit: 0x80004005 turns negative and is traced, while a status such as 1
  // counts as success.
  if (static_cast<int32_t>(status) < 0)
    DebugTrace(L2, CAT, "%s Failed to set profile mask with status 0x%x", kFn, status);
  (void)UpdateLocalAudioService(false);

  std::lock_guard<std::mutex> lock(m_startStopMutex);
  if (m_hfState != HandsFreeState::Stopped || m_serviceStopping) {
    // Running, or a queued start will bring it up.
    DebugTrace(L4, CAT, "Device already installed");
    return;
  }
  DebugTrace(L4, CAT, "Installing Device");
  m_hfState = HandsFreeState::Starting;
  try {
    InitializeHFP();
  } catch (...) {
    // Leaving the state at Starting would make every later arrival return early, so it goes back
    // to Stopped before the exception travels on.
    if (m_hfState != HandsFreeState::Running) m_hfState = HandsFreeState::Stopped;
    m_startStopChanged.notify_all();
    throw;
  }
  m_startStopChanged.notify_all();
}

void QevAudioService::HandleRadioRemoval(uint32_t event_type) {
  DebugTrace(L4, CAT, "Device removal event type = 0x%x", event_type);
  // If a queued start is already initialising, this waits for it to finish and then shuts down
  // what it brought up.
  std::lock_guard<std::mutex> lock(m_startStopMutex);
  if (m_hfState == HandsFreeState::Running) {
    DebugTrace(L4, CAT, "Bluetooth adapter being removed");
    m_hfState = HandsFreeState::Stopping;
    ShutdownHFP();
  } else {
    // A start still queued for the radio that left starts nothing.
    if (m_hfState == HandsFreeState::Starting) m_hfState = HandsFreeState::Stopped;
    DebugTrace(L4, CAT, "Device already removed");
  }
  m_startStopChanged.notify_all();
}

// Forwarded without looking at the event type or the hands-free state.
void QevAudioService::OnPowerEvent(uint32_t, uint32_t event_type, void* event_data) {
  DebugTrace(L4, CAT, "OnPowerEvent type = 0x%x", event_type);
  DebugTrace(L4, CAT, "%s Forwarding power event to the pnp manager",
             "QevAudioService::OnPowerEvent");
  m_subsystems->PnPManagerHandleEvent(event_type, event_data, m_statusHandle);
}

// Suspends only the sockets: m_hfState and the PnP manager are left as they are, so
// PowerStateChangeEnterS0 has just the socket manager to bring back. The flush comes first and is
// limited by the scaled request time-out.
void QevAudioService::PowerStateChangeExitS0(uint32_t event_type, void* event_data) {
  static const char* kFn = "QevAudioService::PowerStateChangeExitS0";
  DebugTrace(L4, CAT, "%s Event: 0x%x, Data: %p", kFn, event_type, event_data);
  // The queue is flushed by delivering what it holds: a request's terminal
  // event dropped here would leave its client waiting for ever.
  uint32_t result = m_eventQueue.Drain(plat::ScaledWaitMs(GetTimeout())) ? 0u : 0x5B4u;
  // 0x5B4 is 1460, ERROR_TIMEOUT. A flush that runs out of time is only traced, and the socket
  // manager is shut down all the same.
  if (result != 0) DebugTrace(L2, CAT, "%s Failed to flush the queue, status: 0x%x", kFn, result);
  (void)m_subsystems->SocketManagerShutdown();
  DebugTrace(L4, CAT, "%s Result: 0x%x", kFn, result);
}

// Counterpart of PowerStateChangeExitS0. A failure is traced and not raised, and m_hfState does
// not change.
void QevAudioService::PowerStateChangeEnterS0(uint32_t event_type, void* event_data) {
  static const char* kFn = "QevAudioService::PowerStateChangeEnterS0";
  DebugTrace(L4, CAT, "%s Event: 0x%x, Data: %p", kFn, event_type, event_data);
  int32_t result = m_subsystems->SocketManagerInitialize(this);
  if (result < 0)
    DebugTrace(L2, CAT, "%s Failed to initialize socket manager, status: 0x%x", kFn,
               static_cast<uint32_t>(result));
  DebugTrace(L4, CAT, "%s Result: 0x%x", kFn, static_cast<uint32_t>(result));
}
