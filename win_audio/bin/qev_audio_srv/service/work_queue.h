// Runs the hands-free start-up step off the service's start thread, as a
// long-running work item. A test hands the service a queue it runs by hand.
#pragma once

#include <functional>
#include <memory>

#include "platform/os/thread_pool.h"

class WorkQueue {
 public:
  virtual ~WorkQueue() = default;
  // False when the item cannot be queued.
  virtual bool QueueLongRunning(std::function<void()> work) = 0;
  // Returns once every item queued so far has finished.
  virtual void Drain() = 0;
};

// Items run on a thread pool of the queue's own (one worker); Drain waits
// until the pool is idle, and destruction joins its worker.
class PoolWorkQueue : public WorkQueue {
 public:
  PoolWorkQueue() : pool_(1) {}
  bool QueueLongRunning(std::function<void()> work) override;
  void Drain() override;

 private:
  plat::ThreadPool pool_;
};

std::unique_ptr<WorkQueue> MakeDefaultWorkQueue();
