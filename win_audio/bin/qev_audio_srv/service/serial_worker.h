// One long-lived worker thread that runs posted jobs one after another, in
// the order they were posted. Posting never waits for a job: callers (the
// profile event queue's reader among them) post and return. The thread is
// started by the first post after construction or after a Stop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class SerialWorker {
 public:
  explicit SerialWorker(std::string name) : name_(std::move(name)) {}
  ~SerialWorker() { (void)Stop(); }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // False when the thread cannot be started (the job is dropped).
  bool Post(std::function<void()> job);
  // Lets the running job finish, drops the jobs not yet started, and joins
  // the thread. On the worker's own thread it only asks the thread to end
  // after the current job (false); the next Stop or the destructor joins it.
  bool Stop();
  bool OnWorkerThread() const;
  // Jobs waiting to start.
  size_t Pending() const;
  // Waits (at most timeout_ms) until no job waits or runs; true when so.
  // On the worker's own thread it does not wait (false).
  bool WaitIdle(uint32_t timeout_ms);

 private:
  void Run();

  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  bool running_ = false;  // a job runs
  std::thread thread_;
  std::thread::id thread_id_;
};
