// A program's hidden window: a message loop on one thread that receives the
// messages other programs send it, the timers it sets and the messages it
// posts to itself.
//
// A window of class NAME listens on the socket of pipe name "window.NAME"
// in the runtime directory (plat::pipe: the directory is the user's own and
// each sender's credentials are checked), so at most one live window of a
// class exists and another program can find it and send it a message. One
// sent message is one frame:
//   u32 message, u64 wparam, u8 has_data, then the data bytes (little-endian);
// the window answers with the procedure's result as one i64 frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/pipe.h"

namespace plat::shell {

// Window messages.
inline constexpr uint32_t WM_DESTROY = 0x0002;
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_COPYDATA = 0x004A;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_DEVICECHANGE = 0x0219;

// The longest data a sent message may carry.
inline constexpr uint32_t kMaxMessageData = 64 * 1024;

struct Message {
  uint32_t message = 0;
  uint64_t wparam = 0;
  // The data structure the message points at (WM_COPYDATA's bytes); none
  // stands for a null pointer.
  std::optional<std::vector<uint8_t>> data;
};

using WindowProc = std::function<int64_t(const Message&)>;

class Window {
 public:
  // Creates the window of a class: ERROR_ALREADY_EXISTS when a live window
  // of that class exists, else the pipe module's error.
  static uint32_t Create(std::string_view class_name, std::unique_ptr<Window>* window);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Runs the message loop on the calling thread, handing each message to
  // `proc`, until Quit; returns the quit code. Every `watch_period` (and
  // whenever it wakes) the loop also calls `watch`, if set, on its thread.
  int Run(const WindowProc& proc);
  void SetWatch(std::chrono::milliseconds watch_period, std::function<void()> watch);

  // Loop thread only: the loop ends after the current message.
  void Quit(int code);
  // Loop thread only: delivers WM_DESTROY to the procedure now and stops
  // listening; no further sent messages arrive.
  void Destroy();
  // Loop thread only: WM_TIMER with wparam `id` every `ms` until KillTimer.
  void SetTimer(uint64_t id, uint32_t ms);
  bool KillTimer(uint64_t id);
  bool HasTimer(uint64_t id) const;

  // Any thread (not a signal handler): the loop handles WM_CLOSE soon.
  void PostClose();

 private:
  explicit Window(std::unique_ptr<plat::pipe::PipeListener> listener);
  void ServeSender(const WindowProc& proc, std::unique_ptr<plat::pipe::PipeEnd>& end);
  void RunDueTimers(const WindowProc& proc);
  uint32_t NextWaitMs() const;

  std::unique_ptr<plat::pipe::PipeListener> listener_;
  std::vector<std::unique_ptr<plat::pipe::PipeEnd>> senders_;
  std::map<uint64_t, std::pair<std::chrono::milliseconds, std::chrono::steady_clock::time_point>>
      timers_;
  std::chrono::milliseconds watch_period_{1000};
  std::function<void()> watch_;
  const WindowProc* proc_ = nullptr;  // while Run runs
  bool quit_ = false;
  int quit_code_ = 0;
  std::mutex close_mutex_;
  bool close_posted_ = false;  // guarded by close_mutex_
};

// True when a live window of the class exists.
bool FindWindow(std::string_view class_name);

// Sends a message to the window of a class and waits up to timeout_ms for
// its result: ERROR_FILE_NOT_FOUND when there is none, WAIT_TIMEOUT when it
// did not answer in time.
uint32_t SendWindowMessage(std::string_view class_name, const Message& message, int64_t* result,
                           uint32_t timeout_ms);

}  // namespace plat::shell
