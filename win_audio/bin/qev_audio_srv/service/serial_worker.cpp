/*
 * Runs posted jobs one at a time on a thread that Post creates on demand and Stop takes down. One
 * mutex guards the queue, the flags and the thread handle, and one condition variable wakes both
 * Run and WaitIdle. Stopping is a flag that Run checks between jobs, so a job in progress finishes
 * first.
 */
#include "win_audio/bin/qev_audio_srv/service/serial_worker.h"

#include <chrono>
#include <system_error>

#include "common/debug_trace.h"

bool SerialWorker::Post(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable() || stopping_) {
    if (thread_.joinable()) {
      // Asked to end from its own thread earlier: it has ended or is ending.
      if (std::this_thread::get_id() == thread_id_) return false;
      std::thread old = std::move(thread_);
      // The join needs the lock released, because the ending thread must take the mutex to leave
      // Run.
      lock.unlock();
      old.join();
      lock.lock();
    }
    stopping_ = false;
    try {
      thread_ = std::thread(&SerialWorker::Run, this);
    } catch (const std::system_error&) {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE, "%s: the worker thread cannot start",
                 name_.c_str());
      return false;
    }
    thread_id_ = thread_.get_id();
  }
  jobs_.push_back(std::move(job));
  changed_.notify_all();
  return true;
}

bool SerialWorker::Stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  if (!jobs_.empty()) {
    DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE, "%s: %lu jobs dropped", name_.c_str(),
               static_cast<unsigned long>(jobs_.size()));
  }
  jobs_.clear();
  changed_.notify_all();
  if (!thread_.joinable()) return true;
  if (std::this_thread::get_id() == thread_id_) return false;
  // Moving the handle out under the lock leaves thread_ not joinable, so a second Stop returns at
  // once instead of joining twice.
  std::thread thread = std::move(thread_);
  lock.unlock();
  thread.join();
  return true;
}

bool SerialWorker::OnWorkerThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_.joinable() && std::this_thread::get_id() == thread_id_;
}

size_t SerialWorker::Pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.size();
}

bool SerialWorker::WaitIdle(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (thread_.joinable() && std::this_thread::get_id() == thread_id_) return false;
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return !running_ && (jobs_.empty() || stopping_); });
}

void SerialWorker::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // Tested before the queue is read, so a job still waiting at a stop is not started.
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = true;
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before it counts as done
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
}
