#include "win_audio/bin/qev_audio_srv/device/qev_request_timer.h"

#include <chrono>
#include <system_error>

#include "platform/os/clock.h"

QevRequestTimer::~QevRequestTimer() { Stop(); }

uint32_t QevRequestTimer::Status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

bool QevRequestTimer::StartThread() {
  try {
    thread_ = std::thread(&QevRequestTimer::Run, this);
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
  changed_.wait(lock, [this] { return !pending_ || ended_; });
  return true;
}

void QevRequestTimer::Retire() {
  std::lock_guard<std::mutex> lock(mutex_);
  retired_ = true;
  closing_ = true;
  changed_.notify_all();
}

bool QevRequestTimer::RetireLive() {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool live = !closing_;
  retired_ = true;
  closing_ = true;
  changed_.notify_all();
  return live;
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
    const bool woke = changed_.wait_for(
        lock, std::chrono::milliseconds(plat::ScaledWaitMs(RequestEvent().timeout_ms)),
        [this] { return pending_ || retired_; });
    if (retired_) break;  // replaced or going: nothing is reported
    if (!woke) {
      // No answer: the request ends with its time-out completion; an answer
      // that comes later goes to the queue on its own.
      closing_ = true;
      lock.unlock();
      TimedOut();
      lock.lock();
      break;
    }
    lock.unlock();
    const bool finished = RunMachine();
    lock.lock();
    pending_ = false;
    if (finished) closing_ = true;
    changed_.notify_all();
    if (finished) break;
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
