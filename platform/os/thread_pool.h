// A small pool of worker threads for deferred work items (the service's
// start-up queues its long-running initialisation step here).
//
// Work items run in the order queued, at most `max_threads` at once; threads
// start on demand. Shutdown stops the intake, lets running items finish and
// joins every worker, so no item runs after it returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace plat {

class ThreadPool {
 public:
  enum class Pending { Run, Discard };

  explicit ThreadPool(size_t max_threads = 4);
  // Shuts down, discarding items that have not started.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues an item; false (and the item is dropped) once shutdown has begun.
  // An item that throws is reported on the debug output; the worker goes on.
  bool Submit(std::function<void()> work);

  // Waits until nothing is queued or running; false when the bound passed.
  bool WaitIdle(uint32_t timeout_ms);

  // Stops the intake, runs or discards the items not yet started, waits for
  // the running ones and joins the workers. Called from one of the pool's
  // own items it refuses (a worker cannot join itself) and returns false.
  bool Shutdown(Pending pending = Pending::Discard);

  bool IsShutDown() const;
  size_t QueuedCount() const;
  size_t ThreadCount() const;

 private:
  void WorkerLoop();
  bool OnWorkerThread() const;

  const size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> thread_ids_;
  size_t idle_threads_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
  bool run_pending_on_stop_ = false;
};

// The process's pool, for code that queues work without owning a pool.
ThreadPool& ProcessThreadPool();

}  // namespace plat
