/*
 * Gives a program a message window reached by class name over a local pipe, with timers, a
 * periodic watch call and a close request. A sender connects, writes one frame and waits for eight
 * bytes; Run accepts the connection, decodes the frame, calls the window procedure and writes its
 * result back. Run does all this on the calling thread, so a slow procedure delays timers and
 * other senders alike. Only the close flag is guarded by a mutex; timers, senders and quit state
 * are not.
 */
#include "platform/shell/window.h"

#include <algorithm>

#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"
#include "platform/os/win_errors.h"

namespace plat::shell {
namespace {

using Clock = std::chrono::steady_clock;

std::string PipeName(std::string_view class_name) { return "window." + std::string(class_name); }

// The frame is message (4 bytes), wparam (8), a data flag (1) and then the data to the end of the
// frame. The flag keeps empty data distinct from no data.
std::vector<uint8_t> EncodeMessage(const Message& m) {
  std::vector<uint8_t> frame;
  plat::bytes::Writer w(&frame);
  w.Le32(m.message);
  w.Le64(m.wparam);
  w.U8(m.data ? 1 : 0);
  if (m.data) w.Bytes(*m.data);
  return frame;
}

bool DecodeMessage(std::span<const uint8_t> frame, Message* m) {
  plat::bytes::Reader r(frame);
  uint8_t has_data = 0;
  // A flag other than 0 or 1 is refused. `m` may already be partly filled when this returns false.
  if (!r.Le32(&m->message) || !r.Le64(&m->wparam) || !r.U8(&has_data) || has_data > 1) {
    return false;
  }
  if (has_data) {
    m->data.emplace(frame.begin() + static_cast<ptrdiff_t>(r.position()), frame.end());
  } else if (r.remaining() != 0) {
    // Without the data flag, the frame must end after its 13 bytes.
    return false;
  }
  return true;
}

}  // namespace

uint32_t Window::Create(std::string_view class_name, std::unique_ptr<Window>* window) {
  std::unique_ptr<plat::pipe::PipeListener> listener;
  const uint32_t error = plat::pipe::PipeListener::Create(PipeName(class_name), {}, &listener);
  if (error != ERROR_SUCCESS) return error;
  window->reset(new Window(std::move(listener)));
  return ERROR_SUCCESS;
}

Window::Window(std::unique_ptr<plat::pipe::PipeListener> listener)
    : listener_(std::move(listener)) {}

Window::~Window() = default;

void Window::SetWatch(std::chrono::milliseconds watch_period, std::function<void()> watch) {
  watch_period_ = watch_period;
  watch_ = std::move(watch);
}

// Only sets the state: Run skips the remaining steps of its pass and returns `code`.
void Window::Quit(int code) {
  quit_ = true;
  quit_code_ = code;
}

void Window::SetTimer(uint64_t id, uint32_t ms) {
  const std::chrono::milliseconds period(ms);
  // Setting an id that exists replaces its period and starts it afresh. The pair holds the period
  // and the next due time.
  timers_[id] = {period, Clock::now() + period};
}

bool Window::KillTimer(uint64_t id) { return timers_.erase(id) != 0; }

bool Window::HasTimer(uint64_t id) const { return timers_.count(id) != 0; }

void Window::PostClose() {
  std::lock_guard<std::mutex> lock(close_mutex_);
  // Does not wake Run, which sees the flag in its next pass. Several posts before that pass become
  // one WM_CLOSE.
  close_posted_ = true;
}

uint32_t Window::NextWaitMs() const {
  auto wait = watch_period_;
  const auto now = Clock::now();
  for (const auto& [id, timer] : timers_) {
    const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(timer.second - now);
    // The watch period is the upper limit and an overdue timer counts as 0. With a period of 500
    // ms and timers due in 120 ms and 30 ms ago, the wait is 0.
    wait = std::min(wait, std::max(due, std::chrono::milliseconds(0)));
  }
  return static_cast<uint32_t>(wait.count());
}

// Collects the due ids before calling `proc`, because the procedure may set or kill timers and so
// change the map being walked.
void Window::RunDueTimers(const WindowProc& proc) {
  std::vector<uint64_t> due;
  const auto now = Clock::now();
  for (auto& [id, timer] : timers_) {
    if (timer.second <= now) {
      due.push_back(id);
      // The next due time counts from now, so missed periods are not made up: a 100 ms timer found
      // 350 ms late fires once.
      timer.second = now + timer.first;
    }
  }
  for (uint64_t id : due) {
    // An earlier timer's handling may have killed this one.
    if (!quit_ && timers_.count(id) != 0) proc(Message{WM_TIMER, id, std::nullopt});
  }
}

void Window::ServeSender(const WindowProc& proc, std::unique_ptr<plat::pipe::PipeEnd>& end) {
  // The extra 16 bytes leave room for the 13 bytes that precede the data.
  std::vector<uint8_t> frame(kMaxMessageData + 16);
  uint32_t got = 0;
  const uint32_t error = end->Read(frame.data(), static_cast<uint32_t>(frame.size()), &got);
  Message message;
  if (error != ERROR_SUCCESS || !DecodeMessage({frame.data(), got}, &message)) {
    if (error != ERROR_BROKEN_PIPE) {
      plat::debug_output::Write("shell: a window message that is not one was dropped");
    }
    // Leaves a null entry in Run's list, which Run erases after its loop over the senders. After a
    // good message the end stays open for another.
    end.reset();
    return;
  }
  const int64_t result = proc(message);
  uint8_t answer[8];
  plat::bytes::StoreLe64(answer, static_cast<uint64_t>(result));
  uint32_t written = 0;
  end->WriteNoWait(answer, sizeof answer, &written);
}

int Window::Run(const WindowProc& proc) {
  // Lets Destroy reach the procedure while Run is active; it is cleared again before Run returns.
  proc_ = &proc;
  while (!quit_) {
    // Rebuilt in each pass, since Destroy may have closed the listener and senders come and go.
    std::vector<plat::pipe::PipeListener*> listeners;
    if (listener_) listeners.push_back(listener_.get());
    std::vector<plat::pipe::PipeEnd*> ends;
    for (auto& s : senders_) ends.push_back(s.get());
    plat::pipe::WaitAny(listeners, ends, NextWaitMs());

    if (listener_) {
      std::unique_ptr<plat::pipe::PipeEnd> end;
      if (listener_->Accept(&end, 0) == ERROR_SUCCESS) {
        // A refused sender's end is closed when `end` leaves this scope, before any message is
        // read from it.
        if (plat::pipe::IsPermittedPeer(end->Peer(), std::nullopt)) {
          senders_.push_back(std::move(end));
        } else {
          plat::debug_output::Write("shell: a sender of another user was refused");
        }
      }
    }
    for (auto& sender : senders_) {
      if (!quit_ && sender && sender->WaitReadable(0) == ERROR_SUCCESS) ServeSender(proc, sender);
    }
    std::erase_if(senders_, [](const auto& s) { return s == nullptr; });

    bool close = false;
    {
      std::lock_guard<std::mutex> lock(close_mutex_);
      // Takes and clears the flag in one step under the lock, which is released before `proc`
      // runs, so the procedure may post another close.
      std::swap(close, close_posted_);
    }
    if (close && !quit_) proc(Message{WM_CLOSE, 0, std::nullopt});
    if (!quit_) RunDueTimers(proc);
    if (!quit_ && watch_) watch_();
  }
  proc_ = nullptr;
  return quit_code_;
}

// Closes the listener and timers first, so WM_DESTROY finds the window already unreachable to new
// senders. The message is sent only while Run is active, and Run goes on until Quit is called.
void Window::Destroy() {
  listener_.reset();
  timers_.clear();
  if (proc_ != nullptr) (*proc_)(Message{WM_DESTROY, 0, std::nullopt});
}

bool FindWindow(std::string_view class_name) {
  std::unique_ptr<plat::pipe::PipeEnd> end;
  return plat::pipe::Connect(PipeName(class_name), &end) == ERROR_SUCCESS;
}

uint32_t SendWindowMessage(std::string_view class_name, const Message& message, int64_t* result,
                           uint32_t timeout_ms) {
  std::unique_ptr<plat::pipe::PipeEnd> end;
  uint32_t error = plat::pipe::Connect(PipeName(class_name), &end);
  if (error != ERROR_SUCCESS) return error;
  const auto frame = EncodeMessage(message);
  uint32_t written = 0;
  error = end->Write(frame.data(), static_cast<uint32_t>(frame.size()), &written);
  if (error != ERROR_SUCCESS) return error;
  // A wait that fails for another reason is also reported as WAIT_TIMEOUT. `result` is written
  // only on success.
  if (end->WaitReadable(timeout_ms) != ERROR_SUCCESS) return WAIT_TIMEOUT;
  uint8_t answer[8];
  uint32_t got = 0;
  error = end->Read(answer, sizeof answer, &got);
  if (error != ERROR_SUCCESS) return error;
  if (got != sizeof answer) return ERROR_INVALID_DATA;
  *result = static_cast<int64_t>(plat::bytes::LoadLe64(answer));
  return ERROR_SUCCESS;
}

}  // namespace plat::shell
