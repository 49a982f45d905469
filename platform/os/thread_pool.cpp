/*
 * Runs queued work items on threads started as needed, with one mutex over the queue, the counters
 * and the stop flags. Submit queues an item and wakes a worker; WorkerLoop takes items from the
 * front, runs them with the mutex released, and signals idle_ once nothing is queued or running.
 * Shutdown sets the flags under the mutex but joins without it, since the workers need it to leave
 * their loop.
 */
#include "platform/os/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "platform/os/debug_output.h"

namespace plat {

ThreadPool::ThreadPool(size_t max_threads) : max_threads_(std::max<size_t>(1, max_threads)) {}

ThreadPool::~ThreadPool() {
  if (!OnWorkerThread()) Shutdown(Pending::Discard);
}

bool ThreadPool::Submit(std::function<void()> work) {
  if (!work) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(work));
  // The new item is already counted: with one idle thread, a queue of 1 starts no thread and a
  // queue of 2 does.
  if (idle_threads_ < queue_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { WorkerLoop(); });
    // The ids are kept apart from the threads because Shutdown moves threads_ away, and
    // OnWorkerThread must still know the workers while they finish.
    thread_ids_.push_back(threads_.back().get_id());
  }
  work_ready_.notify_one();
  return true;
}

void ThreadPool::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    ++idle_threads_;
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_threads_;
    // An empty queue here means the pool is stopping. When pending items are to run, the worker
    // stays until the queue is empty.
    if (queue_.empty() || (stopping_ && !run_pending_on_stop_)) break;
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      work();
    } catch (const std::exception& e) {
      debug_output::Write(std::string("thread pool: work item raised: ") + e.what());
    } catch (...) {
      debug_output::Write("thread pool: work item raised an unknown exception");
    }
    work = nullptr;  // release what the item captured before reporting idle
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_.notify_all();
  }
  if (running_ == 0 && queue_.empty()) idle_.notify_all();
}

bool ThreadPool::WaitIdle(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [this] { return running_ == 0 && queue_.empty(); });
}

bool ThreadPool::OnWorkerThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto self = std::this_thread::get_id();
  return std::find(thread_ids_.begin(), thread_ids_.end(), self) != thread_ids_.end();
}

bool ThreadPool::Shutdown(Pending pending) {
  if (OnWorkerThread()) return false;
  std::vector<std::thread> threads;
  // Destroyed on return, when the mutex is free, so the destructors of captured objects do not run
  // under it.
  std::deque<std::function<void()>> discarded;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    run_pending_on_stop_ = pending == Pending::Run;
    if (!run_pending_on_stop_) discarded.swap(queue_);
    threads.swap(threads_);
  }
  work_ready_.notify_all();
  for (std::thread& t : threads) t.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    thread_ids_.clear();
    // Items queued to run at stop but left without a worker (none started) are dropped.
    if (!queue_.empty()) discarded.swap(queue_);
  }
  // Dropping the queued items may itself have made the pool idle, with no worker left to say so.
  idle_.notify_all();
  return true;
}

bool ThreadPool::IsShutDown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

size_t ThreadPool::QueuedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

size_t ThreadPool::ThreadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

ThreadPool& ProcessThreadPool() {
  static ThreadPool pool(4);
  return pool;
}

}  // namespace plat
