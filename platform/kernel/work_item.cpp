/*
 * Takes queued routines from the front of a list, on a worker thread or in the thread that flushes
 * or destroys the queue. Enqueue appends under the mutex; Run and RunQueued release it around each
 * routine, so a routine may queue more. Worker and flushers share one condition variable, hence
 * notify_all.
 */
#include "platform/kernel/work_item.h"

#include <atomic>
#include <utility>

namespace plat::kernel {

namespace {

std::atomic<bool>& RunByCaller() {
  static std::atomic<bool> on{false};
  return on;
}

}  // namespace

void WorkItemQueue::SetRunByCaller(bool on) { RunByCaller() = on; }

WorkItemQueue::WorkItemQueue() : WorkItemQueue(RunByCaller().load()) {}

WorkItemQueue::WorkItemQueue(bool run_by_caller) : by_caller_(run_by_caller) {
  // The worker may enter Run at once; worker_ is declared last, so the members Run uses already
  // exist.
  if (!by_caller_) worker_ = std::thread(&WorkItemQueue::Run, this);
}

WorkItemQueue::~WorkItemQueue() {
  if (by_caller_) {
    // Runs before stopping_ is set, so routines queued by these items are still accepted and run;
    // in worker mode they are refused.
    RunQueued();
    std::lock_guard<std::mutex> held(mutex_);
    stopping_ = true;
    return;
  }
  {
    std::lock_guard<std::mutex> held(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

bool WorkItemQueue::Enqueue(std::function<void()> routine) {
  {
    std::lock_guard<std::mutex> held(mutex_);
    if (stopping_) return false;
    items_.push_back(std::move(routine));
  }
  changed_.notify_all();
  return true;
}

void WorkItemQueue::Flush() {
  if (by_caller_) {
    RunQueued();
    return;
  }
  std::unique_lock<std::mutex> held(mutex_);
  // The last item leaves the list before it runs, so an empty list alone would end the wait too
  // early.
  changed_.wait(held, [&] { return items_.empty() && !running_item_; });
}

void WorkItemQueue::Run() {
  std::unique_lock<std::mutex> held(mutex_);
  for (;;) {
    changed_.wait(held, [&] { return stopping_ || !items_.empty(); });
    if (items_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> routine = std::move(items_.front());
    items_.pop_front();
    running_item_ = true;
    held.unlock();
    routine();
    held.lock();
    running_item_ = false;
    changed_.notify_all();
  }
}

void WorkItemQueue::RunQueued() {
  std::unique_lock<std::mutex> held(mutex_);
  while (!items_.empty()) {
    std::function<void()> routine = std::move(items_.front());
    items_.pop_front();
    held.unlock();
    routine();
    held.lock();
  }
}

namespace {

// Made on first use and never ended: routines may be queued until the
// process exits.
WorkItemQueue& SystemWorkQueue() {
  // Passing false gives this queue a worker even while the test switch is on.
  static WorkItemQueue* queue = new WorkItemQueue(false);
  return *queue;
}

}  // namespace

bool QueueSystemWork(std::function<void()> routine) {
  return SystemWorkQueue().Enqueue(std::move(routine));
}

void FlushSystemWork() { SystemWorkQueue().Flush(); }

}  // namespace plat::kernel
