// Work items of the driver framework as our filter uses them: routines a
// driver queues from any level (a completion routine at DISPATCH_LEVEL, a
// notifier's thread) to run later at PASSIVE_LEVEL, where they may wait on
// the Bluetooth stack. The items of one parent (a device) run one after
// another on the parent's own worker thread, in the order they were queued,
// which is what automatic serialisation with the parent gives.
//
// Threads and ownership: Enqueue may be called on any thread; the worker
// thread is started at construction (unless the test switch below runs
// the items in the caller's thread) and joined by the destructor, which
// first runs every item still queued. The queue guards its list with its
// own mutex and never holds it while an item runs.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace plat::kernel {

class WorkItemQueue {
 public:
  WorkItemQueue();
  // A queue that runs its items on its own worker, or (run_by_caller) in the
  // thread that flushes it, whatever the test switch below says.
  explicit WorkItemQueue(bool run_by_caller);
  // Runs what is queued, then stops the worker (waits for it).
  ~WorkItemQueue();
  WorkItemQueue(const WorkItemQueue&) = delete;
  WorkItemQueue& operator=(const WorkItemQueue&) = delete;

  // Queues one item; false (nothing queued) once the queue is stopping.
  bool Enqueue(std::function<void()> routine);
  // Waits until every item queued before the call has run. Not from an item.
  void Flush();

  // Test switch, off in the product: a queue made while it is on has no
  // worker thread, and its items run in the thread that calls Flush (or the
  // destructor), in the order they were queued. A fuzz target flushes after
  // every step, so each replay takes the same steps.
  static void SetRunByCaller(bool on);

 private:
  void Run();
  // Runs the queued items in this thread until none is left (run by caller).
  void RunQueued();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> items_;  // guarded by mutex_
  bool running_item_ = false;                // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  const bool by_caller_;
  std::thread worker_;  // none when run by caller
};

// The system's own worker: routines queued here run one after another, at
// PASSIVE_LEVEL, on a thread that is no driver's. A driver's thread hands it
// what it may not do itself, such as ending an object whose end waits for
// that very thread. False when nothing could be queued.
bool QueueSystemWork(std::function<void()> routine);
// Waits until every routine queued before the call has run. Not from one.
void FlushSystemWork();

}  // namespace plat::kernel
