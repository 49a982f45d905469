// For tests: runs the peer simulator of this build tree as a child process
// with a script, in the test's runtime directory, and waits (bounded) for its
// exit status.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/paths.h"
#include "tools/testing/child_process.h"

namespace peer_sim_testing {

// tools/peer_sim/peer_sim of the build tree that holds the running test
// program (two folders up from it); empty when it has not been built.
inline std::string PeerSimPath() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "";
  std::filesystem::path path = self.parent_path() / ".." / ".." / "tools" / "peer_sim" / "peer_sim";
  return std::filesystem::exists(path, error) ? path.string() : "";
}

// A script kept beside the peer simulator's sources. The folder comes from
// the build (QEV_PEER_SIM_SCRIPTS), as a compiler may name this header by a
// path relative to where it compiled, which a test running in its own folder
// would not find.
inline std::string ScriptPath(const char* name) {
#if defined(QEV_PEER_SIM_SCRIPTS)
  return (std::filesystem::path(QEV_PEER_SIM_SCRIPTS) / name).string();
#else
  return (std::filesystem::path(__FILE__).parent_path() / name).string();
#endif
}

// Writes an inline script into `dir` and returns its path.
inline std::string WriteScript(const std::string& dir, const std::string& text) {
  static int counter = 0;
  std::string path = dir + "/script-" + std::to_string(counter++) + ".txt";
  std::ofstream(path) << text;
  return path;
}

class PeerProcess {
 public:
  PeerProcess(const std::string& program, const std::string& script,
              const std::vector<std::string>& options,
              std::chrono::milliseconds bound = std::chrono::seconds(20))
      : bound_(bound) {
    std::vector<std::string> args = options;
    args.push_back("--script");
    args.push_back(script);
    started_ = qev_testing::SpawnProgram(
        program, args, {"QEV_RUNTIME_DIR=" + plat::paths::RuntimeDir(), "QEV_DEBUG_OUTPUT=none"},
        -1, &pid_);
    if (started_) {
      waiter_ = std::thread([this] {
        int status = 0;
        waitpid(pid_, &status, 0);
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        done_ = true;
        changed_.notify_all();
      });
    }
  }
  ~PeerProcess() {
    if (!started_) return;
    if (!Wait()) kill(pid_, SIGKILL);
    waiter_.join();
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return started_; }
  // Stops it wherever its script is (SIGTERM: it leaves the air and ends
  // with 0); Wait then sees it end.
  void Terminate() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ && !done_) kill(pid_, SIGTERM);
  }
  // True once the process has ended (within the bound).
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound_, [&] { return done_; });
  }
  // The exit status, or -1 when it ended by a signal.
  int ExitCode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  const std::chrono::milliseconds bound_;
  pid_t pid_ = 0;
  bool started_ = false;
  std::thread waiter_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  int status_ = 0;
};

}  // namespace peer_sim_testing
