#include "platform/os/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/os/debug_output.h"
#include "platform/os/paths.h"
#include "platform/os/state_file.h"
#include "platform/os/text.h"
#include "platform/os/unique_fd.h"

namespace plat::service {
namespace {

// ---- Text helpers ------------------------------------------------------------

using plat::text::FromUtf8;
using plat::text::ToUtf8;

// Record values are one line each: line ends and backslashes are escaped.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      out += s[i] == 'n' ? '\n' : s[i];
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- Installed records -------------------------------------------------------

std::string RecordDir() { return paths::StateRoot() + "/services"; }
std::string RecordPath(const std::wstring& name) {
  return RecordDir() + "/" + ToUtf8(name) + ".conf";
}

std::string Serialize(const ServiceConfig& c) {
  std::ostringstream out;
  out << "name=" << Escape(ToUtf8(c.name)) << "\n";
  out << "display_name=" << Escape(ToUtf8(c.display_name)) << "\n";
  out << "service_type=" << c.service_type << "\n";
  out << "start_type=" << c.start_type << "\n";
  out << "error_control=" << c.error_control << "\n";
  out << "binary_path=" << Escape(ToUtf8(c.binary_path)) << "\n";
  out << "load_order_group=" << Escape(ToUtf8(c.load_order_group)) << "\n";
  for (const auto& d : c.dependencies) out << "dependency=" << Escape(ToUtf8(d)) << "\n";
  out << "account=" << Escape(ToUtf8(c.account)) << "\n";
  out << "description=" << Escape(ToUtf8(c.description)) << "\n";
  return out.str();
}

ServiceConfig Parse(const std::string& text) {
  ServiceConfig c;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::wstring value = FromUtf8(Unescape(line.substr(eq + 1)));
    auto number = [&] { return static_cast<uint32_t>(std::wcstoul(value.c_str(), nullptr, 10)); };
    if (key == "name")
      c.name = value;
    else if (key == "display_name")
      c.display_name = value;
    else if (key == "service_type")
      c.service_type = number();
    else if (key == "start_type")
      c.start_type = number();
    else if (key == "error_control")
      c.error_control = number();
    else if (key == "binary_path")
      c.binary_path = value;
    else if (key == "load_order_group")
      c.load_order_group = value;
    else if (key == "dependency")
      c.dependencies.push_back(value);
    else if (key == "account")
      c.account = value;
    else if (key == "description")
      c.description = value;
  }
  return c;
}

uint32_t ErrnoToWin32(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
  }
}

// Writes a file through a temporary and a rename, so readers never see half.
uint32_t WriteAtomically(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  // A failed step removes the temporary and reports the step's errno.
  auto discard_tmp = [&tmp] {
    const int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoToWin32(e);
  };
  UniqueFd fd;
  const state_file::Result created = state_file::CreateFresh(tmp, 0600, &fd);
  if (!created.ok()) {
    state_file::ReportProblem(state_file::Describe("service file", tmp, created));
    return created.error != 0 ? ErrnoToWin32(created.error) : ERROR_ACCESS_DENIED;
  }
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard_tmp();
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::fsync(fd.get());
  fd.Reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return discard_tmp();
  return ERROR_SUCCESS;
}

// The service's record and status files hold a few lines each.
constexpr uint64_t kMaxServiceFileBytes = 64 * 1024;

bool ReadWholeFile(const std::string& path, std::string* out) {
  const state_file::Result read = state_file::ReadAll(path, kMaxServiceFileBytes, out);
  if (read.outcome == state_file::Outcome::Refused) {
    state_file::ReportProblem(state_file::Describe("service file", path, read));
  }
  return read.ok();
}

// ---- The control manager's view of the running service ----------------------

struct Control {
  uint32_t control = 0;
  uint32_t event_type = 0;
  void* event_data = nullptr;
  uint32_t result = 0;
  bool done = false;
};

struct Dispatcher {
  std::wstring name;
  StatusHandle handle = 0;
  HandlerEx handler = nullptr;
  void* context = nullptr;
  ServiceStatus status{};
  bool main_returned = false;
  bool publish = false;
  std::thread::id thread;
  std::deque<std::shared_ptr<Control>> queue;
};

struct Registration {
  NotifyHandle id = 0;
  StatusHandle recipient = 0;
  bool is_handle = false;
  Guid interface_class;
  uint64_t handle = 0;
  uint64_t device = 0;
};

struct Scm {
  std::mutex mutex;
  std::condition_variable changed;
  Dispatcher* current = nullptr;
  StatusHandle next_handle = 0x51;
  std::map<std::wstring, std::vector<ServiceStatus>> history;
  std::vector<Registration> registrations;
  NotifyHandle next_notify = 0x7001;
};

std::atomic<HandleResolver> g_handle_resolver{nullptr};

Scm& TheScm() {
  static Scm* scm = new Scm();
  return *scm;
}

std::string StatusFilePath(const std::wstring& name) {
  return paths::RuntimeDir() + "/service/" + ToUtf8(name) + ".status";
}

void PublishStatus(const std::wstring& name, const ServiceStatus& s) {
  std::ostringstream text;
  text << ::getpid() << " " << s.current_state << " " << s.win32_exit_code << " " << s.check_point
       << " " << s.controls_accepted << "\n";
  (void)WriteAtomically(StatusFilePath(name), text.str());
}

struct PublishedStatus {
  long pid = 0;
  ServiceStatus status;
};

std::optional<PublishedStatus> ReadPublished(const std::wstring& name) {
  std::string text;
  if (!ReadWholeFile(StatusFilePath(name), &text)) return std::nullopt;
  std::istringstream in(text);
  PublishedStatus p;
  p.status.service_type = SERVICE_WIN32_OWN_PROCESS;
  if (!(in >> p.pid >> p.status.current_state >> p.status.win32_exit_code >> p.status.check_point >>
        p.status.controls_accepted))
    return std::nullopt;
  return p;
}

// The single-instance lock lies in the runtime directory itself, which is
// checked to be ours: it holds even where the service/ folder is refused.
std::string LockFilePath(const std::wstring& name) {
  return paths::RuntimeDir() + "/" + ToUtf8(name) + ".lock";
}

// The process id of the running service, for a person who signals it
// (kill -USR1 $(cat .../service/QevAudioSrv.pid)); there while its lock is held.
std::string PidFilePath(const std::wstring& name) {
  return paths::RuntimeDir() + "/service/" + ToUtf8(name) + ".pid";
}

// The process that runs the service: it holds a write lock on the service's
// lock file for as long as its dispatcher runs. 0 when none does.
long LockHolder(const std::wstring& name) {
  UniqueFd fd;
  if (!state_file::OpenForRead(LockFilePath(name), kMaxServiceFileBytes, &fd).ok()) return 0;
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) return probe.l_pid;
  return 0;
}

// Takes the lock file of a service about to run here; none when another
// process runs it.
UniqueFd TakeServiceLock(const std::wstring& name, bool* held_elsewhere) {
  *held_elsewhere = false;
  UniqueFd fd;
  const std::string path = LockFilePath(name);
  const state_file::Result opened = state_file::OpenForAppend(path, 0600, &fd);
  if (!opened.ok()) {
    state_file::ReportProblem(state_file::Describe("service lock", path, opened));
    return fd;
  }
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_SETLK, &lock) != 0) {
    *held_elsewhere = errno == EACCES || errno == EAGAIN;
    return UniqueFd();
  }
  return fd;
}

bool Deliverable(const Dispatcher& d, const Control& c) {
  if (d.handler == nullptr) return false;
  if ((c.control == SERVICE_CONTROL_STOP || c.control == SERVICE_CONTROL_SHUTDOWN) &&
      d.status.current_state == SERVICE_START_PENDING)
    return false;
  return true;
}

// Queues a control for the dispatcher; waits for its result unless `wait`
// is false. Called with the lock held.
uint32_t PostLocked(std::unique_lock<std::mutex>& lock, Dispatcher& d, uint32_t control,
                    uint32_t event_type, void* event_data, bool wait) {
  Scm& scm = TheScm();
  if (d.status.current_state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (std::this_thread::get_id() == d.thread) {
    // A control raised from within a control: the handler runs inline, as
    // the dispatcher's thread is the caller.
    HandlerEx handler = d.handler;
    void* context = d.context;
    if (handler == nullptr) return ERROR_SERVICE_NOT_ACTIVE;
    lock.unlock();
    uint32_t r = handler(control, event_type, event_data, context);
    lock.lock();
    return r;
  }
  auto c = std::make_shared<Control>();
  c->control = control;
  c->event_type = event_type;
  c->event_data = event_data;
  d.queue.push_back(c);
  scm.changed.notify_all();
  if (!wait) return ERROR_SUCCESS;
  scm.changed.wait(lock, [&] { return c->done; });
  return c->result;
}

// ---- Signals -----------------------------------------------------------------

// The devices' side of the system's sleep and wake (SetDevicePowerHandler).
std::atomic<DevicePowerHandler> g_device_power{nullptr};

// What the signal handler leaves for the reader of SignalStops. The handler
// never blocks: it records the signal in one word and writes a byte into a
// non-blocking pipe to wake the reader (a full pipe wakes it as well). A
// burst of suspends and resumes coalesces into at most two steps: the first
// kind still waiting, then the last one when it differs.
constexpr uint32_t kStopSignalled = 1u << 16;
std::atomic<uint32_t> g_signalled{0};  // first power signal | last << 8 | stop
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// The pipe lives as long as the process once made, so that a handler still
// running on another thread never writes into a descriptor closed and reused.
struct SignalPipe {
  int read_end = -1;
  int write_end = -1;  // non-blocking
};
const SignalPipe& TheSignalPipe() {
  static const SignalPipe pipe = [] {
    SignalPipe p;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return p;
    (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    p.read_end = fds[0];
    p.write_end = fds[1];
    return p;
  }();
  return pipe;
}
std::atomic<int> g_signal_write_fd{-1};

// Set by HoldStopSignals: the program keeps the signals handled to its end.
std::atomic<bool> g_signals_held{false};

extern "C" void OnStopSignal(int signal) {
  const int saved = errno;
  uint32_t old = g_signalled.load();
  uint32_t next;
  do {
    if (signal == SIGUSR1 || signal == SIGUSR2) {
      // SIGUSR1 and SIGUSR2 play the system's suspend and resume.
      const uint32_t first = (old & 0xFF) != 0 ? (old & 0xFF) : static_cast<uint32_t>(signal);
      next = (old & kStopSignalled) | first | (static_cast<uint32_t>(signal) << 8);
    } else {
      next = old | kStopSignalled;
    }
  } while (!g_signalled.compare_exchange_weak(old, next));
  const int fd = g_signal_write_fd.load();
  const char b = 1;
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

// The signals the dispatcher takes: the stops (SIGTERM; SIGINT, Ctrl-C;
// SIGHUP, the terminal closed; SIGQUIT, Ctrl-\) and the system's suspend and
// resume (SIGUSR1, SIGUSR2).
constexpr int kHandledSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
constexpr size_t kHandledSignalCount = sizeof(kHandledSignals) / sizeof(kHandledSignals[0]);

void StopSignalSet(sigset_t* set) {
  sigemptyset(set);
  for (const int signal : kHandledSignals) sigaddset(set, signal);
}

class SignalStops {
 public:
  explicit SignalStops(std::wstring name) : name_(std::move(name)) {
    const SignalPipe& pipe = TheSignalPipe();
    if (pipe.read_end < 0) return;
    // Left from an earlier dispatcher of this process.
    char drain[256];
    (void)::fcntl(pipe.read_end, F_SETFL, O_NONBLOCK);
    while (::read(pipe.read_end, drain, sizeof drain) > 0) {
    }
    (void)::fcntl(pipe.read_end, F_SETFL, 0);
    g_signalled.store(0);
    g_signal_write_fd.store(pipe.write_end);
    struct sigaction sa = {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kHandledSignalCount; ++i)
      ::sigaction(kHandledSignals[i], &sa, &old_actions_[i]);
    active_ = true;
    reader_ = std::thread([this] { Run(); });
    // Signals held since the program began (HoldStopSignals) arrive now.
    sigset_t set;
    StopSignalSet(&set);
    ::pthread_sigmask(SIG_UNBLOCK, &set, &old_mask_);
  }
  ~SignalStops() {
    if (!active_) return;
    // The dispatcher's thread holds them again as it did before; a program
    // that holds them keeps them handled (only noted, as nothing reads
    // them) until it ends, so that a stop signal never kills it halfway
    // through its clean-up.
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    if (!g_signals_held.load()) {
      for (size_t i = 0; i < kHandledSignalCount; ++i)
        ::sigaction(kHandledSignals[i], &old_actions_[i], nullptr);
    }
    quit_.store(true);
    const char b = 1;
    (void)!::write(TheSignalPipe().write_end, &b, 1);  // a full pipe wakes it too
    reader_.join();
  }
  SignalStops(const SignalStops&) = delete;
  SignalStops& operator=(const SignalStops&) = delete;

 private:
  void Run() {
    // This thread takes no signal: the handler must not run on it.
    sigset_t set;
    StopSignalSet(&set);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    bool stop_posted = false;
    for (;;) {
      char bytes[256];
      const ssize_t n = ::read(TheSignalPipe().read_end, bytes, sizeof bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || quit_.load()) return;
      const uint32_t signalled = g_signalled.exchange(0);
      const int first = static_cast<int>(signalled & 0xFF);
      const int last = static_cast<int>((signalled >> 8) & 0xFF);
      // The service and the devices are told in turn, each change waited
      // for; signals meanwhile gather in the word above.
      if (first != 0) Power(first);
      if (last != 0 && last != first) Power(last);
      if ((signalled & kStopSignalled) != 0 && !stop_posted) {
        Scm& scm = TheScm();
        std::unique_lock<std::mutex> lock(scm.mutex);
        if (scm.current != nullptr && scm.current->name == name_ &&
            scm.current->status.current_state != SERVICE_STOP_PENDING) {
          (void)PostLocked(lock, *scm.current, SERVICE_CONTROL_STOP, 0, nullptr, false);
          stop_posted = true;
        }
      }
    }
  }

  void Power(int signal) {
    {
      Scm& scm = TheScm();
      std::lock_guard<std::mutex> lock(scm.mutex);
      if (scm.current == nullptr || scm.current->name != name_ ||
          scm.current->status.current_state == SERVICE_STOP_PENDING) {
        return;
      }
    }
    if (signal == SIGUSR1) {
      SuspendSystem();
    } else {
      ResumeSystem();
    }
  }

  std::wstring name_;
  bool active_ = false;
  std::atomic<bool> quit_{false};
  sigset_t old_mask_ = {};
  struct sigaction old_actions_[kHandledSignalCount] = {};
  std::thread reader_;
};

Dispatcher* FindByHandleLocked(StatusHandle handle) {
  Scm& scm = TheScm();
  if (scm.current != nullptr && scm.current->handle == handle && handle != 0) return scm.current;
  return nullptr;
}

void DeliverToRegistrations(uint32_t event_type, const std::vector<Registration>& targets,
                            const std::function<DeviceBroadcast(const Registration&)>& make) {
  Scm& scm = TheScm();
  for (const Registration& r : targets) {
    DeviceBroadcast b = make(r);
    std::unique_lock<std::mutex> lock(scm.mutex);
    // The registration may have gone while an earlier one was served.
    bool still = std::any_of(scm.registrations.begin(), scm.registrations.end(),
                             [&](const Registration& x) { return x.id == r.id; });
    Dispatcher* d = FindByHandleLocked(r.recipient);
    if (!still || d == nullptr) continue;
    (void)PostLocked(lock, *d, SERVICE_CONTROL_DEVICEEVENT, event_type, &b, true);
  }
}

// Hands device-namespace notifications to the service as device events.
class DeviceEventBridge : public devio::NotificationRecipient {
 public:
  explicit DeviceEventBridge(StatusHandle handle) : handle_(handle) {}
  void OnDeviceNotification(uint32_t event_type, const devio::DeviceNotification& data) override {
    DeviceBroadcast b;
    b.device_type = data.device_type;
    std::string cls(data.class_guid.begin(), data.class_guid.end());
    if (auto g = Guid::Parse(cls)) b.class_guid = *g;
    b.name = data.path;
    b.handle = data.handle;
    b.notify = data.notify;
    Scm& scm = TheScm();
    std::unique_lock<std::mutex> lock(scm.mutex);
    Dispatcher* d = FindByHandleLocked(handle_);
    if (d == nullptr) return;
    (void)PostLocked(lock, *d, SERVICE_CONTROL_DEVICEEVENT, event_type, &b, true);
  }

 private:
  StatusHandle handle_;
};

}  // namespace

devio::NotificationRecipient* DeviceEventRecipient(StatusHandle recipient) {
  Scm& scm = TheScm();
  static std::map<StatusHandle, std::unique_ptr<DeviceEventBridge>>* bridges =
      new std::map<StatusHandle, std::unique_ptr<DeviceEventBridge>>();
  std::lock_guard<std::mutex> lock(scm.mutex);
  if (FindByHandleLocked(recipient) == nullptr) return nullptr;
  auto& bridge = (*bridges)[recipient];
  if (!bridge) bridge = std::make_unique<DeviceEventBridge>(recipient);
  return bridge.get();
}

// ---- Installed configuration ---------------------------------------------------

uint32_t OpenServiceManager() {
  int e = paths::MakeDirs(RecordDir(), 0700);
  return e == 0 ? ERROR_SUCCESS : ErrnoToWin32(e);
}

uint32_t CreateServiceRecord(const ServiceConfig& config) {
  if (config.name.empty() || config.name.find(L'/') != std::wstring::npos ||
      config.name.find(L'\\') != std::wstring::npos)
    return ERROR_INVALID_PARAMETER;
  uint32_t r = OpenServiceManager();
  if (r != ERROR_SUCCESS) return r;
  const std::string path = RecordPath(config.name);
  UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!created) return errno == EEXIST ? ERROR_SERVICE_EXISTS : ErrnoToWin32(errno);
  created.Reset();
  r = WriteAtomically(path, Serialize(config));
  if (r != ERROR_SUCCESS) ::unlink(path.c_str());
  return r;
}

uint32_t SetServiceDescription(const std::wstring& name, const std::wstring& description) {
  auto config = ReadServiceRecord(name);
  if (!config) return ERROR_SERVICE_DOES_NOT_EXIST;
  config->description = description;
  return WriteAtomically(RecordPath(name), Serialize(*config));
}

uint32_t OpenServiceRecord(const std::wstring& name) {
  struct stat st;
  return ::stat(RecordPath(name).c_str(), &st) == 0 ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST;
}

std::optional<ServiceConfig> ReadServiceRecord(const std::wstring& name) {
  std::string text;
  if (!ReadWholeFile(RecordPath(name), &text)) return std::nullopt;
  return Parse(text);
}

// ---- Dispatcher and status -------------------------------------------------------

uint32_t StartServiceCtrlDispatcher(const std::wstring& name, ServiceMainFn service_main,
                                    const DispatcherOptions& options) {
  if (service_main == nullptr || name.empty()) return ERROR_INVALID_PARAMETER;
  Scm& scm = TheScm();
  Dispatcher d;
  d.name = name;
  d.publish = options.publish_status;
  d.thread = std::this_thread::get_id();
  d.status.current_state = SERVICE_START_PENDING;
  {
    std::lock_guard<std::mutex> lock(scm.mutex);
    if (scm.current != nullptr) return ERROR_SERVICE_ALREADY_RUNNING;
    scm.current = &d;
  }
  UniqueFd lock_fd;  // held until the dispatcher returns
  if (d.publish) {
    std::string dir;
    bool held_elsewhere = false;
    std::string why;
    bool folder_ours = false;
    if (paths::EnsureRuntimeDir(&dir) == 0) {
      lock_fd = TakeServiceLock(name, &held_elsewhere);
      // The status and pid files go only into a real folder of ours.
      if (!held_elsewhere) {
        folder_ours = paths::EnsurePrivateDir(dir + "/service", &why) == 0;
        if (!folder_ours) {
          state_file::ReportProblem("service folder " + dir + "/service: refused, " + why +
                                    "; the service's status is not published");
        }
      }
    }
    if (held_elsewhere) {
      std::lock_guard<std::mutex> lock(scm.mutex);
      scm.current = nullptr;
      return ERROR_SERVICE_ALREADY_RUNNING;
    }
    if (lock_fd && folder_ours) {
      PublishStatus(name, d.status);
      (void)WriteAtomically(PidFilePath(name), std::to_string(::getpid()) + "\n");
    } else {
      d.publish = false;
    }
  }

  std::unique_ptr<SignalStops> signals;
  if (options.handle_signals) signals = std::make_unique<SignalStops>(name);
  debug_output::Write("service " + text::ToUtf8(name) + ": state root " + paths::StateRoot() +
                      ", runtime directory " + paths::RuntimeDir());

  // The service main gets the service name first, then the arguments.
  std::vector<std::wstring> args;
  args.push_back(name);
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<wchar_t*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::thread service_thread([&] {
    service_main(static_cast<uint32_t>(args.size()), argv.data());
    std::lock_guard<std::mutex> lock(scm.mutex);
    d.main_returned = true;
    scm.changed.notify_all();
  });

  std::unique_lock<std::mutex> lock(scm.mutex);
  for (;;) {
    const bool stopped = d.status.current_state == SERVICE_STOPPED;
    if (stopped) {
      for (auto& c : d.queue) {
        c->result = ERROR_SERVICE_NOT_ACTIVE;
        c->done = true;
      }
      d.queue.clear();
      scm.changed.notify_all();
    }
    if (d.main_returned && (stopped || d.handler == nullptr)) break;
    auto it = std::find_if(d.queue.begin(), d.queue.end(),
                           [&](const std::shared_ptr<Control>& c) { return Deliverable(d, *c); });
    if (it == d.queue.end()) {
      scm.changed.wait(lock);
      continue;
    }
    std::shared_ptr<Control> c = *it;
    d.queue.erase(it);
    HandlerEx handler = d.handler;
    void* context = d.context;
    lock.unlock();
    uint32_t result = handler(c->control, c->event_type, c->event_data, context);
    lock.lock();
    c->result = result;
    c->done = true;
    scm.changed.notify_all();
  }
  for (auto& c : d.queue) {
    c->result = ERROR_SERVICE_NOT_ACTIVE;
    c->done = true;
  }
  d.queue.clear();
  scm.current = nullptr;
  // Notifications of a service end with it.
  scm.registrations.erase(
      std::remove_if(scm.registrations.begin(), scm.registrations.end(),
                     [&](const Registration& r) { return r.recipient == d.handle; }),
      scm.registrations.end());
  scm.changed.notify_all();
  lock.unlock();
  service_thread.join();
  // The signals stay handled until the pid file is gone: a stop signal in
  // between leaves nothing behind.
  if (d.publish) (void)::unlink(PidFilePath(name).c_str());
  signals.reset();
  return ERROR_SUCCESS;
}

uint32_t RegisterServiceCtrlHandlerEx(const std::wstring& name, HandlerEx handler, void* context,
                                      StatusHandle* out) {
  if (out == nullptr || handler == nullptr) return ERROR_INVALID_PARAMETER;
  *out = 0;
  Scm& scm = TheScm();
  std::lock_guard<std::mutex> lock(scm.mutex);
  if (scm.current == nullptr || scm.current->name != name) return ERROR_SERVICE_NOT_IN_EXE;
  Dispatcher& d = *scm.current;
  if (d.handle == 0) d.handle = scm.next_handle++;
  d.handler = handler;
  d.context = context;
  *out = d.handle;
  scm.changed.notify_all();
  return ERROR_SUCCESS;
}

uint32_t SetServiceStatus(StatusHandle handle, const ServiceStatus& status) {
  Scm& scm = TheScm();
  std::lock_guard<std::mutex> lock(scm.mutex);
  Dispatcher* d = FindByHandleLocked(handle);
  if (d == nullptr) return ERROR_INVALID_HANDLE;
  // A service reports running once its start is done: its pipes accept
  // clients from then on. The person who started it sees so on the
  // terminal wherever the trace goes.
  if (status.current_state == SERVICE_RUNNING && d->status.current_state == SERVICE_START_PENDING) {
    debug_output::WriteShown("service " + text::ToUtf8(d->name) +
                             ": ready, clients connect under " + paths::RuntimeDir() + "/pipe");
  }
  d->status = status;
  scm.history[d->name].push_back(status);
  if (d->publish) PublishStatus(d->name, status);
  scm.changed.notify_all();
  return ERROR_SUCCESS;
}

uint32_t SendControl(const std::wstring& name, uint32_t control, uint32_t event_type,
                     void* event_data) {
  Scm& scm = TheScm();
  std::unique_lock<std::mutex> lock(scm.mutex);
  if (scm.current == nullptr || scm.current->name != name) return ERROR_SERVICE_NOT_ACTIVE;
  return PostLocked(lock, *scm.current, control, event_type, event_data, true);
}

uint32_t QueryServiceStatus(const std::wstring& name, ServiceStatus* status) {
  if (status == nullptr) return ERROR_INVALID_PARAMETER;
  {
    Scm& scm = TheScm();
    std::lock_guard<std::mutex> lock(scm.mutex);
    if (scm.current != nullptr && scm.current->name == name) {
      *status = scm.current->status;
      return ERROR_SUCCESS;
    }
  }
  *status = ServiceStatus{};
  status->service_type = SERVICE_WIN32_OWN_PROCESS;
  status->current_state = SERVICE_STOPPED;
  auto published = ReadPublished(name);
  if (published && published->pid != ::getpid()) {
    *status = published->status;
    // A process that ended without reporting stopped counts as stopped.
    if (LockHolder(name) == 0) status->current_state = SERVICE_STOPPED;
  }
  return ERROR_SUCCESS;
}

uint32_t ControlService(const std::wstring& name, uint32_t control, ServiceStatus* status) {
  {
    Scm& scm = TheScm();
    std::unique_lock<std::mutex> lock(scm.mutex);
    if (scm.current != nullptr && scm.current->name == name) {
      lock.unlock();
      uint32_t r = SendControl(name, control);
      if (status != nullptr) (void)QueryServiceStatus(name, status);
      return r == ERROR_SERVICE_NOT_ACTIVE ? r : ERROR_SUCCESS;
    }
  }
  // Only the process that holds the service's lock is signalled, so a stale
  // status file never points the stop at an unrelated process.
  const long holder = LockHolder(name);
  auto published = ReadPublished(name);
  if (holder <= 0 || holder == ::getpid() || !published ||
      published->status.current_state == SERVICE_STOPPED)
    return ERROR_SERVICE_NOT_ACTIVE;
  if (control != SERVICE_CONTROL_STOP) return ERROR_NOT_SUPPORTED;
  if (::kill(static_cast<pid_t>(holder), SIGTERM) != 0) return ErrnoToWin32(errno);
  if (status != nullptr) *status = published->status;
  return ERROR_SUCCESS;
}

std::vector<ServiceStatus> StatusHistory(const std::wstring& name) {
  Scm& scm = TheScm();
  std::lock_guard<std::mutex> lock(scm.mutex);
  auto it = scm.history.find(name);
  return it == scm.history.end() ? std::vector<ServiceStatus>{} : it->second;
}

bool WaitForState(const std::wstring& name, uint32_t state, uint32_t timeout_ms) {
  Scm& scm = TheScm();
  std::unique_lock<std::mutex> lock(scm.mutex);
  return scm.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    auto it = scm.history.find(name);
    return it != scm.history.end() && !it->second.empty() &&
           it->second.back().current_state == state;
  });
}

void ClearStatusHistory() {
  Scm& scm = TheScm();
  std::lock_guard<std::mutex> lock(scm.mutex);
  scm.history.clear();
}

// ---- Device notifications ----------------------------------------------------------

namespace {

// Adds `r` under a new id, put in `*out`, when its recipient is a
// registered status handle.
uint32_t AddRegistration(Registration r, NotifyHandle* out) {
  Scm& scm = TheScm();
  std::lock_guard<std::mutex> lock(scm.mutex);
  if (FindByHandleLocked(r.recipient) == nullptr) return ERROR_INVALID_HANDLE;
  r.id = scm.next_notify++;
  scm.registrations.push_back(r);
  *out = r.id;
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t RegisterInterfaceNotification(StatusHandle recipient, const Guid& interface_class,
                                       NotifyHandle* out) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  *out = 0;
  Registration r;
  r.recipient = recipient;
  r.interface_class = interface_class;
  return AddRegistration(r, out);
}

uint32_t RegisterHandleNotification(StatusHandle recipient, uint64_t radio_handle,
                                    NotifyHandle* out) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  *out = 0;
  const HandleResolver resolver = g_handle_resolver.load();
  const uint64_t device = resolver != nullptr ? resolver(radio_handle) : 0;
  if (device == 0) return ERROR_INVALID_HANDLE;
  Registration r;
  r.recipient = recipient;
  r.is_handle = true;
  r.handle = radio_handle;
  r.device = device;
  return AddRegistration(r, out);
}

bool UnregisterDeviceNotification(NotifyHandle handle) {
  Scm& scm = TheScm();
  std::lock_guard<std::mutex> lock(scm.mutex);
  auto it = std::find_if(scm.registrations.begin(), scm.registrations.end(),
                         [&](const Registration& r) { return r.id == handle; });
  if (it == scm.registrations.end()) return false;
  scm.registrations.erase(it);
  return true;
}

size_t DeviceNotificationCount() {
  Scm& scm = TheScm();
  std::lock_guard<std::mutex> lock(scm.mutex);
  return scm.registrations.size();
}

void RaiseInterfaceEvent(uint32_t event_type, const Guid& interface_class,
                         const std::wstring& path) {
  std::vector<Registration> targets;
  {
    Scm& scm = TheScm();
    std::lock_guard<std::mutex> lock(scm.mutex);
    for (const auto& r : scm.registrations)
      if (!r.is_handle && r.interface_class == interface_class) targets.push_back(r);
  }
  DeliverToRegistrations(event_type, targets, [&](const Registration&) {
    DeviceBroadcast b;
    b.device_type = DBT_DEVTYP_DEVICEINTERFACE;
    b.class_guid = interface_class;
    b.name = path;
    return b;
  });
}

void SetHandleResolver(HandleResolver resolver) { g_handle_resolver.store(resolver); }

void RaiseHandleEvent(uint32_t event_type, uint64_t device) {
  std::vector<Registration> targets;
  {
    Scm& scm = TheScm();
    std::lock_guard<std::mutex> lock(scm.mutex);
    for (const auto& r : scm.registrations)
      if (r.is_handle && r.device == device) targets.push_back(r);
  }
  DeliverToRegistrations(event_type, targets, [&](const Registration& r) {
    DeviceBroadcast b;
    b.device_type = DBT_DEVTYP_HANDLE;
    b.handle = r.handle;
    b.notify = r.id;
    return b;
  });
}

void RaisePowerEvent(uint32_t event_type, void* event_data) {
  Scm& scm = TheScm();
  std::unique_lock<std::mutex> lock(scm.mutex);
  if (scm.current == nullptr || scm.current->handler == nullptr ||
      (scm.current->status.controls_accepted & SERVICE_ACCEPT_POWEREVENT) == 0)
    return;
  (void)PostLocked(lock, *scm.current, SERVICE_CONTROL_POWEREVENT, event_type, event_data, true);
}

void SuspendSystem() {
  RaisePowerEvent(PBT_APMSUSPEND);
  if (DevicePowerHandler devices = g_device_power.load()) devices(false);
}

void ResumeSystem() {
  if (DevicePowerHandler devices = g_device_power.load()) devices(true);
  RaisePowerEvent(PBT_APMRESUMESUSPEND);
}

void SetDevicePowerHandler(DevicePowerHandler handler) { g_device_power.store(handler); }

void HoldStopSignals() {
  sigset_t set;
  StopSignalSet(&set);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_signals_held.store(true);
}

}  // namespace plat::service
