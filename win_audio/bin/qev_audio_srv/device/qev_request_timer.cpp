#include "win_audio/bin/qev_audio_srv/device/qev_request_timer.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <utility>

#include "platform/os/clock.h"

namespace {

std::atomic<bool> g_handedOverRunAfterRetirement{false};

}  // namespace

void QevRequestTimer::SetHandedOverRunAfterRetirement(bool on) {
  g_handedOverRunAfterRetirement.store(on);
}

QevRequestTimer::~QevRequestTimer() { Stop(); }

uint32_t QevRequestTimer::Status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

bool QevRequestTimer::StartThread() {
  {
    // Marked before the thread can take an event handed over meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
  }
  try {
    std::thread thread(&QevRequestTimer::Run, this);
    std::lock_guard<std::mutex> lock(mutex_);
    runner_ = thread.get_id();
    thread_ = std::move(thread);
    return true;
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = 1;
    ended_ = true;
    closing_ = true;
    changed_.notify_all();
    return false;
  }
}

void QevRequestTimer::Stop() {
  Retire();
  Join();
}

void QevRequestTimer::Join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool QevRequestTimer::HandOver(uint8_t event, uint16_t result, const void* data, uint16_t length) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closing_) return false;
  QevRequestEvent& request = RequestEvent();
  request.event = event;
  request.result = result;
  request.data = data;
  request.length = length;
  pending_ = true;
  changed_.notify_all();
  HandedOver();
  // A request retired before its thread was started (its stack call failed
  // while the event came) never runs: the event goes back to the caller, as
  // it does when the request ends without its machine taking it.
  changed_.wait(lock, [this] { return EventSettledLocked(); });
  if (pending_) {
    pending_ = false;
    return false;
  }
  return true;
}

void QevRequestTimer::Retire() {
  std::lock_guard<std::mutex> lock(mutex_);
  retired_ = true;
  closing_ = true;
  changed_.notify_all();
}

bool QevRequestTimer::RetireLive() {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool was_closing = closing_;
  retired_ = true;
  closing_ = true;
  changed_.notify_all();
  if (was_closing) return false;
  // An answer handed over before the retirement is the request's own: it
  // decides the request's end, not the retirement.
  if (std::this_thread::get_id() != runner_) {
    changed_.wait(lock, [this] { return EventSettledLocked(); });
  }
  return !answered_;
}

bool QevRequestTimer::Ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

void QevRequestTimer::Run() {
  if (!CanRun()) {
    End();
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    (void)changed_.wait_for(
        lock, std::chrono::milliseconds(plat::ScaledWaitMs(RequestEvent().timeout_ms)),
        [this] { return pending_ || retired_; });
    if (pending_) {
      // Handed over before any retirement (nothing is handed over after
      // one): the machine runs on it either way.
      if (g_handedOverRunAfterRetirement.load()) changed_.wait(lock, [this] { return retired_; });
      lock.unlock();
      const bool finished = RunMachine();
      lock.lock();
      pending_ = false;
      if (finished) {
        closing_ = true;
        answered_ = true;
      }
      changed_.notify_all();
      if (finished || retired_) break;
      continue;
    }
    if (retired_) break;  // replaced or going: nothing more is reported
    // No answer: the request ends with its time-out completion; an answer
    // that comes later goes to the queue on its own.
    closing_ = true;
    answered_ = true;
    lock.unlock();
    TimedOut();
    lock.lock();
    break;
  }
  lock.unlock();
  End();
}

void QevRequestTimer::End() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    ended_ = true;
    changed_.notify_all();
  }
  OnEnded();
}
