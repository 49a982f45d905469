// The service program started on a state root or runtime directory that
// another local program has tampered with: each file the service reads may
// be a FIFO, a link, a folder, huge, cut short or garbage. The service never
// hangs on one, keeps what the user had, says what it refused whatever the
// trace level, and still serves an application through the client library.
// Where its pipes or its air cannot be made, it says so and exits non-zero.
#include <dirent.h>
#include <poll.h>
#include <qev_client_sdk.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "common/registry_manager.h"
#include "platform/os/pipe.h"
#include "platform/os/unique_fd.h"
#include "tests/end_to_end/app_events.h"
#include "tests/end_to_end/phone_scripts.h"
#include "tests/end_to_end/service_program.h"

namespace {

void OnEvent(uint32_t, const void*) {}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What sits at a path: its kind, and its bytes, link target or size.
std::string Fingerprint(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  if (S_ISLNK(st.st_mode)) {
    char target[256] = {};
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return "link to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISDIR(st.st_mode)) return "directory";
  if (st.st_size > (1 << 20)) return "file of " + std::to_string(st.st_size) + " bytes";
  return "file: " + ReadText(path);
}

// Names in `dir` that start with `prefix`.
std::vector<std::string> EntriesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name).rfind(prefix, 0) == 0) found.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
  }
  return found;
}

class HostileStateTest : public qev_testing::ServiceProgramTest {
 protected:
  // Starts the service program without waiting for a trace line (a broken
  // settings store leaves it at the default trace level, which prints none).
  // With `descriptors`, its descriptor limit (soft and hard) is that;
  // `limits` are further limits, as prlimit's options.
  void LaunchService(const std::string& runtime_dir, int descriptors = 0,
                     std::vector<std::string> limits = {}) {
    const auto env = qev_testing::EnvironmentWith(
        {"QEV_ROOT=" + state_root_, "QEV_RUNTIME_DIR=" + runtime_dir, "QEV_DEBUG_OUTPUT=stderr"});
    if (descriptors > 0) {
      limits.push_back("--nofile=" + std::to_string(descriptors) + ":" +
                       std::to_string(descriptors));
    }
    if (!limits.empty()) {
      limits.insert(limits.end(), {"--", QEV_SRV_PROGRAM});
      service_ = std::make_unique<qev_testing::ChildProcess>(kPrlimit, limits, env);
    } else {
      service_ = std::make_unique<qev_testing::ChildProcess>(QEV_SRV_PROGRAM,
                                                             std::vector<std::string>{}, env);
    }
    ASSERT_TRUE(service_->started());
  }
  static constexpr const char* kPrlimit = "/usr/bin/prlimit";
  static bool HavePrlimit() { return ::access(kPrlimit, X_OK) == 0; }

  // The service process's threads or descriptors, once down to `expected`
  // (read until then, within a generous bound).
  size_t Entries(const char* what) {
    const std::string dir = "/proc/" + std::to_string(service_->pid()) + "/" + what;
    return EntriesStartingWith(dir, "").size() - 2;  // without "." and ".."
  }
  size_t EntriesOnceSettled(const char* what, size_t expected) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t n = Entries(what);
    while (n > expected && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      n = Entries(what);
    }
    return n;
  }
  qev_testing::ChildProcess Hostile(const std::vector<std::string>& args) {
    return qev_testing::ChildProcess(QEV_HOSTILE_CLIENT_PROGRAM, args, HostileEnvironment());
  }
  std::unique_ptr<qev_testing::ChildProcess> HostileProcess(const std::vector<std::string>& args) {
    return std::make_unique<qev_testing::ChildProcess>(QEV_HOSTILE_CLIENT_PROGRAM, args,
                                                       HostileEnvironment());
  }
  std::vector<std::string> HostileEnvironment() const {
    return qev_testing::EnvironmentWith(
        {"QEV_ROOT=" + state_root_, "QEV_RUNTIME_DIR=" + runtime_dir_});
  }

  // Waits (bounded) until the service has made its Out pipe, the last of
  // the two, watching the pipe directory; the test makes that directory
  // first, as the service would.
  void WatchPipeDirectory() {
    pipe_dir_ = runtime_dir_ + "/pipe";
    ASSERT_EQ(0, plat::paths::MakeDirs(pipe_dir_, 0700));
    watch_.Reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch_);
    ASSERT_GE(::inotify_add_watch(watch_.get(), pipe_dir_.c_str(), IN_CREATE), 0);
  }
  bool WaitForPipes() {
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(qev_testing::kChildBoundMs);
    const std::string out = pipe_dir_ + "/QevSdkServerOut";
    for (;;) {
      struct stat st {};
      // The socket file comes with its bind, a moment before it listens:
      // the service says when it does.
      if (::lstat(out.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        return service_->WaitForOutput("\\\\.\\pipe\\QevSdkServerOut listens at");
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{watch_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) == 1) {
        char events[4096];
        while (::read(watch_.get(), events, sizeof events) > 0) {
        }
      }
    }
  }

  // An application initialises the library, asks the version, and leaves.
  void ExpectServed() {
    ASSERT_TRUE(WaitForPipes()) << service_->output();
    ExpectApplicationsServed(1);
  }
  // The same for `count` applications, one after another.
  void ExpectApplicationsServed(int count) {
    for (int round = 0; round < count; ++round) {
      ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileInitialize(OnEvent, 5)) << round << service_->output();
      uint32_t version = 0;
      EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileVersion(1, &version));
      EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileUninitialize());
    }
  }

  std::string EventLog() const { return ReadText(state_root_ + "/eventlog/QevAudioSrv.log"); }

  // The sink-profile switch, sent as an application would; stored as
  // DefaultToSink by the time it is answered. `answer` is the client's line
  // about the answer.
  void SinkControl(const char* what, const std::string& answer = "answered 0") {
    qev_testing::ChildProcess client = Hostile({"sink", what});
    EXPECT_TRUE(client.started());
    EXPECT_EQ(0, client.Wait()) << client.output() << service_->output();
    EXPECT_NE(std::string::npos, client.output().find(answer + "\n"))
        << client.output() << service_->output();
  }

  std::string pipe_dir_;
  plat::UniqueFd watch_;
};

struct Planting {
  const char* name;
  std::function<void(const std::string& path)> plant;
  const char* reason;  // what the refusal says after "refused, "
};

// The entries another program may leave where the service expects a file.
const Planting kPlantings[] = {
    {"fifo", [](const std::string& p) { ASSERT_EQ(0, ::mkfifo(p.c_str(), 0600)); }, "a FIFO"},
    {"link to a device",
     [](const std::string& p) { ASSERT_EQ(0, ::symlink("/dev/zero", p.c_str())); },
     "a symbolic link"},
    {"directory", [](const std::string& p) { ASSERT_EQ(0, ::mkdir(p.c_str(), 0700)); },
     "a directory"},
    {"huge file",
     [](const std::string& p) {
       WriteText(p, "QEVREG 1 5\n");
       ASSERT_EQ(0, ::truncate(p.c_str(), 90 << 20));
     },
     "larger than"},
    {"truncated", [](const std::string& p) { WriteText(p, "QEVREG 1 5\nK 0 SOFTWARE\nV 4 0"); },
     "damaged"},
    {"garbage", [](const std::string& p) { WriteText(p, std::string("\0\x01garbage\xff", 10)); },
     "not a settings store"},
    // Two megabytes of one key nested level after level.
    {"deeply nested",
     [](const std::string& p) {
       std::string path = "k";
       while (path.size() < (2u << 20)) path += "\\k";
       WriteText(p, "QEVREG 1 5\nK 0 " + path + "\nV 4 0a000000 Level\n");
     },
     "a key nested deeper than"},
};

// The settings store: every unusable entry is moved aside untouched, named
// on the debug output and in the event log, and the service serves on
// default settings. An application that loads the client library on it
// first (it reads the trace level there) leaves the entry to the service,
// and is served once the service runs.
TEST_F(HostileStateTest, UnusableSettingsStoreIsKeptAsideAndTheServiceServes) {
  const std::string store = state_root_ + "/registry.dat";
  for (const Planting& planting : kPlantings) {
    SCOPED_TRACE(planting.name);
    plat::paths::RemoveTree(state_root_);
    plat::paths::RemoveTree(runtime_dir_);
    ASSERT_EQ(0, plat::paths::MakeDirs(state_root_, 0700));
    planting.plant(store);
    const std::string planted = Fingerprint(store);
    qev_testing::ChildProcess early(
        QEV_SDK_APPLICATION_PROGRAM, {"profile"},
        qev_testing::EnvironmentWith(
            {"QEV_ROOT=" + state_root_, "QEV_RUNTIME_DIR=" + runtime_dir_}));
    ASSERT_TRUE(early.WaitForOutput("waiting", 60000)) << early.output();
    EXPECT_EQ(Fingerprint(store), planted) << early.output();
    WatchPipeDirectory();
    LaunchService(runtime_dir_);
    ExpectServed();
    ASSERT_TRUE(early.Signal(SIGUSR1));
    EXPECT_EQ(early.Wait(60000), 0) << early.output() << service_->output();
    EXPECT_TRUE(
        service_->WaitForOutput("settings store " + store + ": refused, " + planting.reason))
        << service_->output();
    const std::vector<std::string> kept =
        EntriesStartingWith(state_root_, "registry.dat.unusable-");
    ASSERT_EQ(kept.size(), 1u) << service_->output();
    EXPECT_EQ(Fingerprint(kept[0]), planted);
    EXPECT_NE(EventLog().find("kept as " + kept[0]), std::string::npos) << EventLog();
    StopService();
  }
}

// A store at the size limit: the service's own writes that would take it
// past the limit fail and say so, the file stays readable, and the next
// start still runs on its settings (the trace level the readiness line needs).
TEST_F(HostileStateTest, StoreAtTheSizeLimitKeepsItsSettingsAcrossRestarts) {
  const std::string store = state_root_ + "/registry.dat";
  {
    // The settings as the settings tool wrote them, under a short header,
    // and a filler value that brings the file to exactly the limit: any
    // rewrite (a longer generation number alone) would pass it.
    const std::string written = ReadText(store);
    std::string text = "QEVREG 1 5\n" + written.substr(written.find('\n') + 1);
    text += "K 0 SOFTWARE\\Filler\nV 3 ";
    const std::string tail = " F\n";
    const size_t hex = plat::registry::kMaxStoreFileBytes - text.size() - tail.size();
    ASSERT_EQ(hex % 2, 0u);
    text += std::string(hex, 'a') + tail;
    ASSERT_EQ(text.size(), plat::registry::kMaxStoreFileBytes);
    WriteText(store, text);
  }
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    plat::paths::RemoveTree(runtime_dir_);
    WatchPipeDirectory();
    StartService();
    ExpectServed();
    const std::string output = service_->output();
    StopService();
    EXPECT_EQ(output.find("settings store " + store + ": refused"), std::string::npos) << output;
    EXPECT_TRUE(EntriesStartingWith(state_root_, "registry.dat.unusable-").empty());
    struct stat st {};
    ASSERT_EQ(0, ::stat(store.c_str(), &st));
    EXPECT_LE(static_cast<uint64_t>(st.st_size), plat::registry::kMaxStoreFileBytes);
  }
}

// Folders the service writes into, made links to another folder: the
// service refuses each as it refuses a linked pipe folder, writes nothing
// through the link, and still serves.
TEST_F(HostileStateTest, LinkedEventLogAndServiceFoldersAreRefused) {
  struct Folder {
    const char* name;
    std::string path;
    const char* refusal;
  } folders[] = {
      {"event log folder", state_root_ + "/eventlog", "event log folder "},
      {"runtime service folder", runtime_dir_ + "/service", "service folder "},
  };
  for (const Folder& folder : folders) {
    SCOPED_TRACE(folder.name);
    plat::paths::RemoveTree(state_root_);
    plat::paths::RemoveTree(runtime_dir_);
    ASSERT_EQ(0, plat::paths::MakeDirs(state_root_, 0700));
    ASSERT_EQ(0, plat::paths::MakeDirs(runtime_dir_, 0700));
    const std::string elsewhere = state_root_ + "/elsewhere";
    ASSERT_EQ(0, plat::paths::MakeDirs(elsewhere, 0700));
    ASSERT_EQ(0, ::symlink(elsewhere.c_str(), folder.path.c_str()));
    // A broken store gives the service something to report in its log.
    WriteText(state_root_ + "/registry.dat", "not a store\n");
    WatchPipeDirectory();
    LaunchService(runtime_dir_);
    ExpectServed();
    EXPECT_TRUE(
        service_->WaitForOutput(folder.refusal + folder.path + ": refused, a symbolic link"))
        << service_->output();
    StopService();
    EXPECT_TRUE(EntriesStartingWith(elsewhere, "").size() == 2u)  // "." and ".."
        << EntriesStartingWith(elsewhere, "")[2];
    EXPECT_EQ(Fingerprint(folder.path), "link to " + elsewhere);
  }
}

// A reservation of a phone's profile is mirrored in the settings under
// ReservationList\<address>; once the application releases it, its value
// goes and the device's key stays behind, empty (the mirror is written,
// never read back).
TEST_F(HostileStateTest, ReleasedReservationLeavesTheDeviceKeyEmpty) {
  constexpr uint64_t kPhone = 0x112233445566ull;
  UseHandsFreeRole();
  StartService();
  auto phone = StartPeer(
      "timeout 30000\naccept 30\n",
      {"--address", "11:22:33:44:55:66", "--name", "Phone", "--record", "111F=3", "--listen", "3"});
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileInitialize(&qev_testing::Events::Callback, 5))
      << ServiceOutput();
  ASSERT_TRUE(qev_testing::ListAndReserve(kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE))
      << ServiceOutput();
  // Whether the key named for the phone, and the reservation's value (named
  // for the profile), stand in the store.
  auto stored = [&](const std::string& name) {
    return ReadText(state_root_ + "/registry.dat").find(name) != std::string::npos;
  };
  const std::string device_key = "ReservationList\\0000112233445566";
  EXPECT_TRUE(stored(device_key)) << ReadText(state_root_ + "/registry.dat");
  EXPECT_TRUE(stored("0000111e")) << ReadText(state_root_ + "/registry.dat");
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileReleaseProfile(kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE))
      << ServiceOutput();
  EXPECT_TRUE(stored(device_key)) << ReadText(state_root_ + "/registry.dat");
  EXPECT_FALSE(stored("0000111e")) << ReadText(state_root_ + "/registry.dat");
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileUninitialize());
  EndPeer(phone);
}

// 64 applications of the client library started together, through its
// profile functions and through its object interface: every one is served
// (none is reported connected on a connection the service did not take).
TEST_F(HostileStateTest, ApplicationsStartedTogetherAreAllServed) {
  WatchPipeDirectory();
  LaunchService(runtime_dir_);
  ASSERT_TRUE(WaitForPipes()) << service_->output();
  constexpr int kApplications = 64;
  for (const char* way : {"profile", "object"}) {
    SCOPED_TRACE(way);
    std::vector<std::unique_ptr<qev_testing::ChildProcess>> applications;
    for (int i = 0; i < kApplications; ++i) {
      applications.push_back(std::make_unique<qev_testing::ChildProcess>(
          QEV_SDK_APPLICATION_PROGRAM, std::vector<std::string>{way},
          qev_testing::EnvironmentWith(
              {"QEV_ROOT=" + state_root_, "QEV_RUNTIME_DIR=" + runtime_dir_})));
    }
    for (auto& application : applications) {
      ASSERT_TRUE(application->WaitForOutput("waiting", 60000)) << application->output();
    }
    for (auto& application : applications) ASSERT_TRUE(application->Signal(SIGUSR1));
    int served = 0;
    for (auto& application : applications) {
      const int status = application->Wait(60000);
      EXPECT_EQ(status, 0) << application->output();
      served += status == 0 ? 1 : 0;
    }
    EXPECT_EQ(served, kApplications) << service_->output();
  }
  StopService();
}

// Counts the lines of `text` that hold `what`.
size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The most lines of one rate-limited kind in `seconds` (whole seconds
// elapsed): three a second, for the seconds begun.
size_t LimitedLinesIn(int64_t seconds) { return 3 * (static_cast<size_t>(seconds) + 2); }

// A client that sends commands faster than they are handled (and never
// reads an answer) beside an application: every command of the
// application is answered, and the flood is traced a line a second at most.
TEST_F(HostileStateTest, FloodingClientCostsNoOtherClientACommand) {
  WriteSettings({"DebugLevel=3"});  // warnings: what the flood makes
  WatchPipeDirectory();
  LaunchService(runtime_dir_);
  ASSERT_TRUE(WaitForPipes()) << service_->output();
  const auto start = std::chrono::steady_clock::now();
  qev_testing::ChildProcess flooder(
      QEV_HOSTILE_CLIENT_PROGRAM, {"flood"},
      qev_testing::EnvironmentWith({"QEV_ROOT=" + state_root_, "QEV_RUNTIME_DIR=" + runtime_dir_}));
  ASSERT_TRUE(flooder.WaitForOutput("ready")) << flooder.output() << service_->output();

  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileInitialize(OnEvent, 5)) << service_->output();
  for (int call = 0; call < 300; ++call) {
    uint32_t version = 0;
    ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileVersion(1, &version)) << call << service_->output();
  }
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileUninitialize());
  // The flooder's answers, never read, overflow its own queue: traced, with
  // its client id. (Its reading may also pause; that depends on timing.)
  EXPECT_TRUE(service_->WaitForOutput("dropped the oldest entry (tag 0x")) << service_->output();
  flooder.Terminate();  // killed: it never ends by itself
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  const std::string output = service_->output();
  const size_t bound = LimitedLinesIn(seconds);
  EXPECT_LE(CountOf(output, "sends faster than its commands are handled"), bound) << output;
  EXPECT_LE(CountOf(output, "dropped the oldest entry"), bound);
  EXPECT_LE(CountOf(output, "\n"), 40 * (static_cast<size_t>(seconds) + 2)) << output;
  StopService();
}

// Frames whose length field lies, and Out ends presenting made-up tokens,
// as fast as they go at DebugLevel 2 (what scripts/run-service writes): each
// kind of line is written once a second at most, with a count of those left
// out, and an application is still served.
TEST_F(HostileStateTest, ErrorTracesAClientCausesAreRateLimited) {
  WriteSettings({"DebugLevel=2"});
  WatchPipeDirectory();
  LaunchService(runtime_dir_);
  ASSERT_TRUE(WaitForPipes()) << service_->output();
  const auto start = std::chrono::steady_clock::now();
  qev_testing::ChildProcess lying = Hostile({"lying-length", "1500"});
  qev_testing::ChildProcess tokens = Hostile({"made-up-tokens", "1500"});
  EXPECT_EQ(lying.Wait(60000), 0) << lying.output();
  EXPECT_EQ(tokens.Wait(60000), 0) << tokens.output();
  ExpectServed();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  const std::string output = service_->output();
  const size_t bound = LimitedLinesIn(seconds);
  EXPECT_GE(CountOf(output, "frame dropped: length field 2000, 48 bytes read"), 1u) << output;
  EXPECT_LE(CountOf(output, "frame dropped: length field"), bound) << output;
  EXPECT_GE(CountOf(output, "QevSdkServerIn - refused"), 1u) << output;
  EXPECT_LE(CountOf(output, "QevSdkServerIn - refused"), bound) << output;
  EXPECT_GE(CountOf(output, "more like the line above left out"), 1u) << output;
  EXPECT_LE(CountOf(output, "\n"), 10 * bound) << output;
  StopService();
}

// Whether this build runs under a sanitizer, whose allocator keeps freed
// memory for a while and pads every block: memory figures mean nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Kilobytes of a /proc/PID/status line ("VmRSS", "VmHWM").
long StatusKb(pid_t pid, const std::string& field) {
  std::istringstream status(ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Clients that send commands and never read an answer: each is dropped once
// its answers reach its bound, the service's memory grows by a bounded
// amount meanwhile and goes back once they have left, and an application is
// served beside them.
TEST_F(HostileStateTest, ClientsThatNeverReadAreDroppedAndTheirMemoryGoesBack) {
  WatchPipeDirectory();
  LaunchService(runtime_dir_);
  ExpectServed();
  const long before_kb = StatusKb(service_->pid(), "VmRSS");
  constexpr int kProcesses = 2;  // of 32 clients each, the most one process may hold
  std::vector<std::unique_ptr<qev_testing::ChildProcess>> readers;
  for (int p = 0; p < kProcesses; ++p) {
    readers.push_back(std::make_unique<qev_testing::ChildProcess>(
        QEV_HOSTILE_CLIENT_PROGRAM, std::vector<std::string>{"never-read", "32"},
        qev_testing::EnvironmentWith(
            {"QEV_ROOT=" + state_root_, "QEV_RUNTIME_DIR=" + runtime_dir_})));
  }
  for (auto& reader : readers) {
    EXPECT_TRUE(reader->WaitForOutput("dropped 32\n", 60000)) << reader->output();
  }
  EXPECT_TRUE(service_->WaitForOutput("reads none of its answers")) << service_->output();
  const long peak_kb = StatusKb(service_->pid(), "VmHWM");
  ExpectServed();
  readers.clear();  // killed: the processes leave
  // Once they have gone, the memory their answers took goes back (read
  // until it has, within a generous bound).
  long after_kb = StatusKb(service_->pid(), "VmRSS");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (after_kb > before_kb + 16 * 1024 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after_kb = StatusKb(service_->pid(), "VmRSS");
  }
  if (!kSanitized) {
    // 64 clients: at most a quarter of what 256 may cost (128 MB).
    EXPECT_LE(peak_kb - before_kb, 32 * 1024) << peak_kb << " kB at the peak";
    EXPECT_LE(after_kb - before_kb, 16 * 1024) << after_kb << " kB after they left";
  }
  StopService();
}

// Under a low descriptor limit (the service's own share, 128, and a few
// dozen besides), a process that holds In ends without their Out ends (or
// the reverse), or many processes that hold a few each, keep only a few; an
// application still connects beside them, and the refusals are traced. With
// the usual limit of 1,024, processes that each hold one half-connection,
// 150 on either pipe (more than the bound), and connect again whenever it
// is closed, lock no application out either, and none of their
// half-connections that may still pair is closed to make room (only Out
// ends whose process holds no In end are).
TEST_F(HostileStateTest, HalfConnectionHolderLocksNoClientOut) {
  if (!HavePrlimit()) GTEST_SKIP() << kPrlimit << " is not installed";
  struct Case {
    int descriptors;
    std::vector<std::string> holder;
    const char* refusal;  // null: nothing that may still pair is closed
  } cases[] = {
      {192, {"in-only", "200"}, "half-connections already - closed"},
      {192, {"out-only", "200"}, "half-connections already - closed"},
      {384, {"forked-in-only", "120", "4"}, "half-connections held - closed the oldest"},
      {1024, {"holders", "150"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder.front());
    plat::paths::RemoveTree(runtime_dir_);
    WatchPipeDirectory();
    LaunchService(runtime_dir_, c.descriptors);
    ASSERT_TRUE(WaitForPipes()) << service_->output();
    qev_testing::ChildProcess holder = Hostile(c.holder);
    ASSERT_TRUE(holder.WaitForOutput("ready", 60000)) << holder.output() << service_->output();
    if (c.refusal != nullptr) {
      EXPECT_TRUE(service_->WaitForOutput(c.refusal)) << holder.output() << service_->output();
    }
    ExpectApplicationsServed(10);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(holder.WaitForOutput("holding 300")) << holder.output();
      EXPECT_EQ(service_->output().find("closed the oldest"), std::string::npos)
          << service_->output();
      EXPECT_EQ(service_->output().find("closing the oldest"), std::string::npos)
          << service_->output();
    }
    holder.Terminate();  // killed: it never ends by itself
    StopService();
  }
}

// The number after `key` in the service's output (0 when it is not there).
size_t NumberAfter(const std::string& output, const std::string& key) {
  const size_t at = output.find(key);
  return at == std::string::npos ? 0 : std::stoul(output.substr(at + key.size()));
}

// Under a hard limit of 1,024 descriptors, with the clients and the
// half-connections at their bounds (an application, processes holding as
// many clients as they may, processes holding one Out end each and
// connecting again whenever it is closed: with every client taken, an In
// end is refused as it comes), the rest of the service still
// has a quarter of the limit free, and does its work: a phone connects, a
// call's voice link opens, and the application's reservation is written to
// the settings.
TEST_F(HostileStateTest, ClientsAndHalfConnectionsAtTheirBoundsLeaveTheServiceItsShare) {
  if (!HavePrlimit()) GTEST_SKIP() << kPrlimit << " is not installed";
  constexpr size_t kLimit = 1024;
  constexpr uint64_t kPhone = 0x112233445566ull;
  UseHandsFreeRole();
  WatchPipeDirectory();
  LaunchService(runtime_dir_, kLimit);
  ASSERT_TRUE(WaitForPipes()) << service_->output();
  ASSERT_TRUE(service_->WaitForOutput("half-connections\n")) << service_->output();
  const std::string bounds = service_->output();
  const size_t clients = NumberAfter(bounds, " - up to ");
  const size_t half = NumberAfter(bounds, " clients and ");
  ASSERT_GT(clients, 100u) << bounds;
  ASSERT_GT(half, 100u) << bounds;
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileInitialize(&qev_testing::Events::Callback, 5))
      << service_->output();
  const size_t descriptors = Entries("fd");

  // The other clients, in processes of 32 (the most one process may hold).
  std::vector<std::unique_ptr<qev_testing::ChildProcess>> hoarders;
  for (size_t left = clients - 1; left > 0;) {
    const size_t these = std::min<size_t>(left, 32);
    hoarders.push_back(HostileProcess({"pair", std::to_string(these)}));
    ASSERT_TRUE(hoarders.back()->WaitForOutput("paired " + std::to_string(these) + "\n", 60000))
        << hoarders.back()->output() << service_->output();
    left -= these;
  }
  qev_testing::ChildProcess holders = Hostile({"out-holders", std::to_string(half + 20)});
  ASSERT_TRUE(holders.WaitForOutput("ready", 60000)) << holders.output() << service_->output();
  // Every bound reached: the service's descriptors beside the application's
  // come to two for each further client and one for each half-connection.
  // (The phone comes after: what the service opens for it is its own.)
  const size_t at_bounds = descriptors + 2 * (clients - 1) + half;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t most = Entries("fd");
  while (most < at_bounds && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    most = std::max(most, Entries("fd"));
  }
  EXPECT_GE(most, at_bounds) << service_->output();
  // What the service holds for itself (all but the application's two) and
  // what is free: a quarter of the limit at least.
  const size_t own = descriptors - 2;
  EXPECT_GE(kLimit - most + own, kLimit / 4)
      << most << " descriptors at the bounds, " << own << " of them the service's own";

  auto phone = StartPeer(
      "timeout 60000\n" + qev_testing::ServiceLevelConnection() +
          qev_testing::AnsweredCallWithAudio("1"),
      {"--address", "11:22:33:44:55:66", "--name", "Phone", "--record", "111F=3", "--listen", "3"});
  ASSERT_TRUE(qev_testing::ListAndReserve(kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE))
      << service_->output();
  EXPECT_NE(ReadText(state_root_ + "/registry.dat").find("ReservationList\\0000112233445566"),
            std::string::npos)
      << service_->output();
  qev_testing::Events& events = qev_testing::Events::Instance();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpConnect()) << service_->output();
  ASSERT_TRUE(events.WaitFor(17)) << service_->output();  // RING
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpAcceptCall()) << service_->output();
  EXPECT_TRUE(events.WaitFor(108)) << service_->output();  // the voice link is up
  EXPECT_TRUE(phone->Wait()) << service_->output();
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileUninitialize());
  holders.Terminate();
  hoarders.clear();
  StopService();
}

// One process that keeps 1,000 connects going on either pipe (each the
// service closes is connected again at once; on Out they present no token):
// beside it, no connect to that pipe is turned away as busy, and
// applications are served.
TEST_F(HostileStateTest, ConnectFloodOnEitherPipeKeepsNoApplicationOut) {
  WatchPipeDirectory();
  LaunchService(runtime_dir_);
  ASSERT_TRUE(WaitForPipes()) << service_->output();
  const struct {
    const char* pipe;
    const char* name;
  } floods[] = {{"in", "\\\\.\\pipe\\QevSdkServerIn"}, {"out", "\\\\.\\pipe\\QevSdkServerOut"}};
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.pipe);
    qev_testing::ChildProcess flooder = Hostile({"connects", flood.pipe, "1000"});
    ASSERT_TRUE(flooder.WaitForOutput("ready", 60000)) << flooder.output() << service_->output();
    // Connects a few milliseconds apart, over the service's pauses after
    // refusals: the pipe's waiting queue always has room.
    for (int i = 0; i < 50; ++i) {
      std::unique_ptr<plat::pipe::PipeEnd> end;
      EXPECT_NE(plat::pipe::Connect(flood.name, &end), plat::ERROR_PIPE_BUSY) << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ExpectApplicationsServed(5);
    flooder.Terminate();  // killed: it never ends by itself
  }
  StopService();
}

// One process that connects as many clients as it can gets a bounded number
// of them; an application still connects beside it.
TEST_F(HostileStateTest, PairedConnectionHoarderLocksNoClientOut) {
  if (!HavePrlimit()) GTEST_SKIP() << kPrlimit << " is not installed";
  WatchPipeDirectory();
  LaunchService(runtime_dir_, 1024);
  ASSERT_TRUE(WaitForPipes()) << service_->output();
  qev_testing::ChildProcess hoarder = Hostile({"pair", "500"});
  ASSERT_TRUE(hoarder.WaitForOutput("ready", 60000)) << hoarder.output() << service_->output();
  EXPECT_TRUE(hoarder.WaitForOutput("paired 32\n")) << hoarder.output();
  EXPECT_TRUE(service_->WaitForOutput("refused - 32 of its clients")) << service_->output();
  ExpectApplicationsServed(3);
  hoarder.Terminate();
  StopService();
}

// Clients that flood commands and then die, round after round, leave none
// of their threads or descriptors in the service, and an application is
// served after them.
TEST_F(HostileStateTest, FloodingClientsThatDieLeaveNothingBehind) {
  WatchPipeDirectory();
  LaunchService(runtime_dir_);
  ASSERT_TRUE(WaitForPipes()) << service_->output();
  // The service's own threads and descriptors (with one application served
  // before, so that whatever the first one starts is counted).
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileInitialize(OnEvent, 5)) << service_->output();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileUninitialize());
  const size_t threads = Entries("task");
  const size_t descriptors = Entries("fd");
  for (int round = 0; round < 3; ++round) {
    qev_testing::ChildProcess flooder = Hostile({"flood-exit", "64", "500"});
    EXPECT_EQ(flooder.Wait(30000), 0) << flooder.output();
  }
  EXPECT_LE(EntriesOnceSettled("task", threads), threads);
  EXPECT_LE(EntriesOnceSettled("fd", descriptors), descriptors);
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileInitialize(OnEvent, 5)) << service_->output();
  uint32_t version = 0;
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileVersion(1, &version));
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileUninitialize());
}

// The role file and the files the service appends to or locks: each
// unusable entry is refused at once and left where it is; the service
// serves with its defaults.
TEST_F(HostileStateTest, UnusableRoleEventLogAndLockFilesAreRefusedAndLeftAlone) {
  struct File {
    const char* path;     // under the state root
    const char* refusal;  // the start of the line that names it
    bool size_bound;      // a huge one is refused (the others only grow)
  } files[] = {
      {"Windows/System32/hfevaluator.txt", "role file ", true},
      {"eventlog/QevAudioSrv.log", "event log ", false},
      {"registry.lock", "settings store lock ", false},
  };
  for (const File& file : files) {
    for (const Planting& planting : kPlantings) {
      const std::string kind = planting.name;
      // Text of any kind is theirs to hold; only the role file has a bound.
      if (kind == "truncated" || kind == "garbage" || kind == "deeply nested" ||
          (kind == "huge file" && !file.size_bound)) {
        continue;
      }
      SCOPED_TRACE(std::string(file.path) + ", " + planting.name);
      const std::string path = state_root_ + "/" + file.path;
      plat::paths::RemoveTree(state_root_);
      plat::paths::RemoveTree(runtime_dir_);
      ASSERT_EQ(0, plat::paths::MakeDirs(path.substr(0, path.rfind('/')), 0700));
      planting.plant(path);
      const std::string planted = Fingerprint(path);
      // A broken store gives the service something to report in its log.
      WriteText(state_root_ + "/registry.dat", "not a store\n");
      WatchPipeDirectory();
      LaunchService(runtime_dir_);
      ExpectServed();
      EXPECT_TRUE(service_->WaitForOutput(file.refusal + path + ": refused, " + planting.reason))
          << service_->output();
      EXPECT_EQ(Fingerprint(path), planted);
      StopService();
    }
  }
}

// Where the pipes or the air cannot be made, the service says so at the
// default trace level and exits with a non-zero status instead of waiting
// without them.
TEST_F(HostileStateTest, PipesOrAirThatCannotBeMadeEndTheServiceWithAnError) {
  const std::string long_runtime = runtime_dir_ + "/" + std::string(100, 'r');
  // Room for the air's sockets ("air/radio") but not for the pipes'
  // ("pipe/QevSdkServerOut"): a checkout deep in the file system. Left out
  // when this build's own runtime directory is already that deep.
  std::string pipes_too_long = runtime_dir_ + "/";
  if (pipes_too_long.size() < 92)
    pipes_too_long.append(92 - pipes_too_long.size(), 'p');
  else
    pipes_too_long.clear();
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string runtime_dir;
    const char* says;
  } cases[] = {
      {"pipe directory is a link",
       [&] {
         ASSERT_EQ(0, plat::paths::MakeDirs(runtime_dir_ + "/elsewhere", 0700));
         ASSERT_EQ(
             0, ::symlink((runtime_dir_ + "/elsewhere").c_str(), (runtime_dir_ + "/pipe").c_str()));
       },
       runtime_dir_, "the SDK pipes cannot be made"},
      {"pipe path holds a file",
       [&] {
         ASSERT_EQ(0, plat::paths::MakeDirs(runtime_dir_ + "/pipe", 0700));
         WriteText(runtime_dir_ + "/pipe/QevSdkServerOut", "x");
       },
       runtime_dir_, "the SDK pipes cannot be made"},
      {"runtime directory is a link",
       [&] {
         ASSERT_EQ(0, plat::paths::MakeDirs(runtime_dir_ + "/elsewhere", 0700));
         ASSERT_EQ(
             0, ::symlink((runtime_dir_ + "/elsewhere").c_str(), (runtime_dir_ + "/link").c_str()));
       },
       runtime_dir_ + "/link", "the simulated air cannot be opened"},
      {"air directory is a file", [&] { WriteText(runtime_dir_ + "/air", "x"); }, runtime_dir_,
       "the simulated air cannot be opened"},
      {"runtime directory too long for a socket", [] {}, long_runtime,
       "the simulated air cannot be opened"},
      {"runtime directory too long for the pipes' sockets", [] {}, pipes_too_long,
       "the folder's path is too long for a local socket"},
  };
  for (const Case& c : cases) {
    if (c.runtime_dir.empty()) continue;
    SCOPED_TRACE(c.name);
    plat::paths::RemoveTree(runtime_dir_);
    ASSERT_EQ(0, plat::paths::MakeDirs(runtime_dir_, 0700));
    c.plant();
    LaunchService(c.runtime_dir);
    const int status = service_->Wait();
    EXPECT_GT(status, 0) << service_->output();
    EXPECT_LT(status, 256) << service_->output();  // an exit, not a signal
    EXPECT_NE(service_->output().find(c.says), std::string::npos) << service_->output();
    EXPECT_NE(EventLog().find(c.says), std::string::npos) << EventLog();
    service_.reset();
  }
}

// What a stopped service leaves in the runtime directory: no pid file and
// no socket of the air or of the devices (the lock file stays, unlocked,
// and the status file says stopped).
void ExpectNothingLeftRunning(const std::string& runtime_dir) {
  struct stat st {};
  EXPECT_NE(0, ::lstat((runtime_dir + "/service/QevAudioSrv.pid").c_str(), &st))
      << "the pid file is left";
  for (const char* folder : {"/air", "/dev"}) {
    std::vector<std::string> left = EntriesStartingWith(runtime_dir + folder, "");
    left.erase(std::remove_if(left.begin(), left.end(),
                              [](const std::string& e) {
                                const std::string name = e.substr(e.rfind('/') + 1);
                                return name == "." || name == "..";
                              }),
               left.end());
    EXPECT_TRUE(left.empty()) << left.front();
  }
  const std::string status = ReadText(runtime_dir + "/service/QevAudioSrv.status");
  if (!status.empty()) {
    std::istringstream in(status);
    long pid = 0;
    uint32_t state = 0;
    in >> pid >> state;
    EXPECT_EQ(state, 1u) << status;  // SERVICE_STOPPED
  }
}

// A storm of the system's suspends and resumes (SIGUSR1, SIGUSR2), far more
// than a pipe holds: the service still answers a client, and a SIGTERM then
// ends it with 0, leaving nothing that says it runs.
TEST_F(HostileStateTest, SignalStormThenStopEndsCleanly) {
  StartService();
  for (int i = 0; i < 50000; ++i) {
    ASSERT_TRUE(service_->Signal(i % 2 == 0 ? SIGUSR1 : SIGUSR2)) << service_->output();
  }
  ASSERT_TRUE(service_->Signal(SIGUSR2));
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileInitialize(OnEvent, 5)) << service_->output();
  uint32_t version = 0;
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileVersion(1, &version));
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileUninitialize());
  ASSERT_TRUE(service_->Signal(SIGTERM));
  EXPECT_EQ(0, service_->Wait(30000)) << service_->output();
  service_.reset();
  ExpectNothingLeftRunning(runtime_dir_);
}

// The service's output goes to a pipe whose reader exits once the service
// says it is ready, as `qev_audio_srv 2>&1 | grep -m1 ready` would: the next
// line it traces (an application's connection, at level 4) has nowhere to
// go. The service goes on serving, says so once in its event log, and a stop
// ends it with 0, leaving nothing that says it runs.
TEST_F(HostileStateTest, ServiceWhoseOutputReaderExitedGoesOnServing) {
  int ends[2];
  ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
  plat::UniqueFd reader(ends[0]);
  // The child, killed and reaped should the test end early.
  struct Reaped {
    pid_t pid = 0;
    ~Reaped() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } child;
  {
    plat::UniqueFd writer(ends[1]);  // the child's copy is the only one left
    ASSERT_TRUE(qev_testing::SpawnProgram(
        QEV_SRV_PROGRAM, {},
        qev_testing::EnvironmentWith({"QEV_ROOT=" + state_root_, "QEV_RUNTIME_DIR=" + runtime_dir_,
                                      "QEV_DEBUG_OUTPUT=stderr"}),
        writer.get(), &child.pid));
  }
  std::string output;
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kServiceStartBoundMs);
  while (output.find(kServiceReady) == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    pollfd p{reader.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) continue;
    char bytes[4096];
    const ssize_t n = ::read(reader.get(), bytes, sizeof bytes);
    if (n <= 0) break;
    output.append(bytes, static_cast<size_t>(n));
  }
  ASSERT_NE(std::string::npos, output.find(kServiceReady)) << output;
  reader.Reset();

  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileInitialize(OnEvent, 5)) << EventLog();
  uint32_t version = 0;
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileVersion(1, &version)) << EventLog();
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileUninitialize());

  ASSERT_EQ(0, ::kill(child.pid, SIGTERM));
  plat::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  ASSERT_TRUE(ended) << std::strerror(errno);
  pollfd p{ended.get(), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&p, 1, 30000)) << "the service did not end";
  int status = 0;
  ASSERT_EQ(child.pid, ::waitpid(child.pid, &status, 0));
  child.pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? std::string("ended by ") + strsignal(WTERMSIG(status))
                              : "exit status " + std::to_string(WEXITSTATUS(status)));
  ExpectNothingLeftRunning(runtime_dir_);
  const std::string log = EventLog();
  const std::string said = "QevAudioSrv: the trace cannot be written to stderr";
  const size_t at = log.find(said);
  EXPECT_NE(std::string::npos, at) << log;
  EXPECT_EQ(std::string::npos, log.find(said, at + 1)) << log;
}

// A stop signal (SIGTERM, a closed terminal's SIGHUP, SIGQUIT) while the
// service is still making its files, at each of the moments a file appears
// (or a burst of them): it ends with 0 and leaves nothing that says it runs.
TEST_F(HostileStateTest, StopSignalDuringStartEndsCleanly) {
  struct Moment {
    const char* name;
    const char* folder;  // under the runtime directory ("" for itself)
    const char* file;    // the file whose creation is the moment
    int signals;         // stop signals sent then
  } moments[] = {
      {"first file", "", nullptr, 1},
      {"air folder", "", "air", 1},
      {"single-instance lock", "", "QevAudioSrv.lock", 1},
      {"pid file", "/service", "QevAudioSrv.pid", 1},
      {"storm at the pid file", "/service", "QevAudioSrv.pid", 200},
  };
  std::vector<std::pair<int, Moment>> cases;
  for (const int signal : {SIGTERM, SIGHUP, SIGQUIT})
    for (const Moment& m : moments) cases.emplace_back(signal, m);
  for (const auto& [signal, m] : cases) {
    SCOPED_TRACE(std::string(strsignal(signal)) + " at the " + m.name);
    plat::paths::RemoveTree(runtime_dir_);
    ASSERT_EQ(0, plat::paths::MakeDirs(runtime_dir_ + "/service", 0700));
    const std::string folder = runtime_dir_ + m.folder;
    plat::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    LaunchService(runtime_dir_);
    // Waits (bounded) for the moment's file to appear.
    bool seen = false;
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(qev_testing::kChildBoundMs);
    while (!seen && std::chrono::steady_clock::now() < give_up) {
      pollfd p{watch.get(), POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) continue;
      alignas(inotify_event) char events[4096];
      const ssize_t n = ::read(watch.get(), events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        if (m.file == nullptr || (e->len > 0 && std::string(e->name) == m.file)) seen = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    ASSERT_TRUE(seen) << service_->output();
    for (int i = 0; i < m.signals; ++i) ASSERT_TRUE(service_->Signal(signal));
    EXPECT_EQ(0, service_->Wait(30000)) << service_->output();
    service_.reset();
    ExpectNothingLeftRunning(runtime_dir_);
  }
}

// The settings store removed, or set aside by the store's own checks, while
// the service runs: a later settings change is stored, and a restarted
// service finds it.
TEST_F(HostileStateTest, StoreRemovedWhileRunningKeepsLaterChanges) {
  StartService();
  auto stored_sink = [&] {
    auto store = plat::registry::Store::AtDirectory(state_root_);
    plat::registry::Key key;
    uint32_t value = 0xFFFF;
    if (store->OpenKey(plat::registry::Root::LocalMachine, RegistryManager::kSettingsKeyPath,
                       plat::registry::KEY_READ, &key) == 0)
      (void)key.QueryDword("DefaultToSink", &value);
    return value;
  };
  const std::string file = state_root_ + "/registry.dat";
  SinkControl("refuse");
  ASSERT_EQ(0u, stored_sink());
  ASSERT_EQ(0, ::unlink(file.c_str()));
  SinkControl("allow");
  EXPECT_EQ(1u, stored_sink()) << service_->output();
  WriteText(file, "not a store\n");
  SinkControl("refuse");
  EXPECT_EQ(0u, stored_sink()) << service_->output();
  // A change the store cannot take (its temporary file cannot be made) is
  // answered as failed, and the switch is not made.
  const std::string temp = file + ".tmp." + std::to_string(service_->pid());
  ASSERT_EQ(0, ::mkdir(temp.c_str(), 0700));
  SinkControl("allow", "answered 2");
  ASSERT_EQ(0, ::rmdir(temp.c_str()));
  EXPECT_EQ(0u, stored_sink());
  SinkControl("query", "answered 0 allowed 0");
  StopService();
  EXPECT_EQ(0u, stored_sink());
}

// A writer killed while it writes the store (here the service, past the
// file size it may write) leaves its temporary behind; the next writer, a
// fresh service, removes it with its first change, and keeps the temporary
// named for a process that still runs.
TEST_F(HostileStateTest, TemporaryOfAKilledWriterGoesWithTheNextChange) {
  if (!HavePrlimit()) GTEST_SKIP() << kPrlimit << " is not installed";
  const std::string store = state_root_ + "/registry.dat";
  WriteText(store,
            ReadText(store) + "K 0 SOFTWARE\\Filler\nV 3 " + std::string(256 << 10, 'a') + " F\n");
  WatchPipeDirectory();
  LaunchService(runtime_dir_, 0, {"--fsize=65536", "--core=0"});
  ASSERT_TRUE(WaitForPipes()) << service_->output();
  const std::string killed = store + ".tmp." + std::to_string(service_->pid());
  qev_testing::ChildProcess client = Hostile({"sink", "refuse"});
  EXPECT_EQ(1000 + SIGXFSZ, service_->Wait()) << service_->output();
  client.Wait();
  service_.reset();
  struct stat st {};
  ASSERT_EQ(0, ::lstat(killed.c_str(), &st)) << "the killed service left no temporary";
  EXPECT_EQ(st.st_size, 65536);
  const std::string running = store + ".tmp." + std::to_string(::getpid());
  WriteText(running, "kept");
  StartService();
  SinkControl("refuse");
  EXPECT_NE(0, ::lstat(killed.c_str(), &st)) << "the killed service's temporary is left";
  EXPECT_EQ(Fingerprint(running), "file: kept");
  StopService();
}

// With the runtime directory's service/ folder refused (a link), a second
// service on the same runtime directory still finds the first one: it says
// so and stops with an error, and the first keeps its air and its clients.
TEST_F(HostileStateTest, SecondInstanceStopsWhileTheServiceFolderIsRefused) {
  ASSERT_EQ(0, plat::paths::MakeDirs(runtime_dir_ + "/elsewhere", 0700));
  ASSERT_EQ(0,
            ::symlink((runtime_dir_ + "/elsewhere").c_str(), (runtime_dir_ + "/service").c_str()));
  WatchPipeDirectory();
  LaunchService(runtime_dir_);
  ASSERT_TRUE(WaitForPipes()) << service_->output();
  qev_testing::ChildProcess second(
      QEV_SRV_PROGRAM, {},
      qev_testing::EnvironmentWith({"QEV_ROOT=" + state_root_, "QEV_RUNTIME_DIR=" + runtime_dir_,
                                    "QEV_DEBUG_OUTPUT=stderr"}));
  ASSERT_TRUE(second.started());
  EXPECT_EQ(1, second.Wait()) << second.output();
  EXPECT_NE(std::string::npos, second.output().find("another instance is running"))
      << second.output();
  EXPECT_EQ(std::string::npos, second.output().find(": ready, clients connect under"))
      << second.output();
  ExpectServed();
  StopService();
}

}  // namespace
