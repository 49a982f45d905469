// For tests: a program of the build tree run as a child process with the
// environment the test gives it. Its standard output and error are collected
// from one pipe; every wait for it is bounded, and a child still running when
// its object goes is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/unique_fd.h"

extern char** environ;

namespace qev_testing {

constexpr int kChildBoundMs = 10000;

// `extra` followed by this process's environment without its QEV_ variables,
// so that a child sees only the state root, runtime directory and debug
// output the test chose.
inline std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env = extra;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("QEV_", 0) != 0) env.push_back(*e);
  }
  return env;
}

// Starts `program` with `args` and exactly `env`. With `output` >= 0, that
// descriptor becomes the child's standard output and error; else the child
// shares this process's. False when it could not be started.
inline bool SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, int output, pid_t* pid) {
  std::vector<std::string> arg_strings = {program};
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = env;
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, output, 2);
  }
  const bool started =
      posix_spawn(pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return started;
}

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    fd_.Reset(out[0]);
    {
      plat::UniqueFd write_end(out[1]);  // the child's copy is all that stays open
      started_ = SpawnProgram(program, args, env, write_end.get(), &pid_);
    }
    // The output is read all the time, so a child that writes much never
    // blocks on a full pipe while the test is busy elsewhere.
    if (started_) reader_ = std::thread([this] { ReadLoop(); });
  }
  ~ChildProcess() {
    if (started_ && !exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return started_; }
  pid_t pid() const { return pid_; }
  // Its standard output and error as read so far, up to the end of the last
  // whole line (all of it once the output has ended). A line may reach the
  // pipe in several writes (the trace writes its time, its text and its end
  // one by one) and a read may end inside one: a wait that found a text
  // therefore also has the rest of that text's line.
  std::string output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }

  // Waits (bounded) until the output holds `text`; false at the bound or
  // when the output ends without it.
  bool WaitForOutput(const std::string& text, int bound_ms = kChildBoundMs) {
    return WaitForOutputTimes(text, 1, bound_ms);
  }
  // The same for `times` occurrences of `text`.
  bool WaitForOutputTimes(const std::string& text, size_t times, int bound_ms = kChildBoundMs) {
    const auto count = [&] {
      size_t n = 0;
      for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1))
        ++n;
      return n;
    };
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(bound_ms),
                      [&] { return ended_ || count() >= times; });
    return count() >= times;
  }

  // Waits (bounded) for its end, with its output read to the last byte: the
  // exit status, 1000 + the signal that ended it, or -1 when it did not end
  // in time (it is then killed when the object goes).
  int Wait(int bound_ms = kChildBoundMs) {
    if (!started_ || exited_) return -1;
    {
      // The output ends when the process does (nothing else holds the pipe).
      std::unique_lock<std::mutex> lock(mutex_);
      if (!changed_.wait_for(lock, std::chrono::milliseconds(bound_ms), [&] { return ended_; })) {
        return -1;
      }
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

  // Sends it a signal; false when it has ended or the signal failed.
  bool Signal(int signal) { return started_ && !exited_ && ::kill(pid_, signal) == 0; }

  // Stops it with SIGTERM and waits (bounded) for its end, as Wait.
  int Terminate(int bound_ms = kChildBoundMs) {
    if (!started_ || exited_) return -1;
    ::kill(pid_, SIGTERM);
    return Wait(bound_ms);
  }

 private:
  void ReadLoop() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (n <= 0) {
        output_ += partial_;
        partial_.clear();
        ended_ = true;
        changed_.notify_all();
        return;
      }
      partial_.append(buffer, static_cast<size_t>(n));
      const size_t end = partial_.rfind('\n');
      if (end == std::string::npos) continue;
      output_.append(partial_, 0, end + 1);
      partial_.erase(0, end + 1);
      changed_.notify_all();
    }
  }

  pid_t pid_ = -1;
  plat::UniqueFd fd_;
  bool started_ = false;
  bool exited_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  std::string output_;   // whole lines
  std::string partial_;  // the line being read
  std::thread reader_;
};

}  // namespace qev_testing
