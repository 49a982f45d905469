// QevRequestTimer: the thread of one outstanding profile request, shared by
// the hands-free and the message-access requests. The thread waits for the
// events the profile hands over, runs the request's state machine on each,
// and ends the request when the machine says so or when no event comes
// within the request's time-out (the derived class then sends its own
// time-out completion).
//
// The stack's callback hands an event over and blocks until the machine has
// run on it (the event's data live on the stack's thread). A request that
// has ended, timed out or been retired takes nothing more (HandOver returns
// false and the caller queues the event on its own), and a request that
// ends wakes a callback that is handing over, so the stack's thread is never
// held by a request nobody runs.
//
// An event handed over before a retirement belongs to the request: its
// machine runs on it even when the thread is scheduled only after the
// retirement, so whether the answer reaches the application does not depend
// on how soon the request's thread runs.
//
// Threads: the command's thread creates and starts the request; the
// request's own thread runs the hooks RunMachine, TimedOut and OnEnded; the
// stack's thread hands events over (HandedOver runs on it, under mutex_).
// mutex_ guards the hand-over and end flags below; the event fields of the
// context are written under it and read by the machine while the stack's
// thread waits.
//
// A derived class calls Stop() in its destructor, before its own members
// go, since its hooks run on the thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// What every request's context holds for the shared thread: the request's
// time-out (before the test scale) and the last event handed over, whose
// data are valid only while it is handed over.
struct QevRequestEvent {
  uint32_t timeout_ms = 0;
  uint8_t event = 0;
  uint16_t result = 0;
  const void* data = nullptr;
  uint16_t length = 0;
};

class QevRequestTimer {
 public:
  QevRequestTimer(const QevRequestTimer&) = delete;
  QevRequestTimer& operator=(const QevRequestTimer&) = delete;

  // 1 when the thread could not be started, else 0.
  uint32_t Status() const;

  // Hands one event to the request's thread and waits until its machine
  // has run on it or the request has ended. False (the event stays the
  // caller's) when the request ended, or was retired before its thread was
  // started, without its machine running on the event.
  bool HandOver(uint8_t event, uint16_t result, const void* data, uint16_t length);
  // Ends the request without reporting anything of its own; an event
  // already handed over is still run.
  void Retire();
  // The same, and waits for the machine to run on an event already handed
  // over; true when the request was still waiting after that (no completion
  // of its own was sent or is being sent), so the caller ends it in its
  // place.
  bool RetireLive();
  // True once the request's thread has ended (or is ending).
  bool Ended() const;
  // Joins the thread; detaches it when called on that thread.
  void Join();

  // Test switch, off by default: while it is on, a request's thread that
  // was handed an event takes it only once the request has been retired
  // (a thread scheduled late, after the profile began to go).
  static void SetHandedOverRunAfterRetirement(bool on);

 protected:
  QevRequestTimer() = default;
  virtual ~QevRequestTimer();

  // Starts the request's thread; false, with Status() 1, when it cannot.
  bool StartThread();
  // Retires the request and joins its thread.
  void Stop();

  // The request's context: its time-out is read and the events handed over
  // are written there under mutex_.
  virtual QevRequestEvent& RequestEvent() = 0;
  // Under mutex_, on the handing-over thread, once the request's thread is
  // woken and before the hand-over waits.
  virtual void HandedOver() {}
  // On the request's thread before it waits: false (traced) ends the
  // request at once.
  virtual bool CanRun() = 0;
  // Runs the machine on the stored event; true when the request has
  // finished.
  virtual bool RunMachine() = 0;
  // No event came in time: sends the request's time-out completion.
  virtual void TimedOut() = 0;
  // The request's thread ends (ended, timed out or retired).
  virtual void OnEnded() = 0;

 private:
  // Under mutex_: no event handed over waits any more, because the machine
  // ran on it, the request ended, or it was retired before its thread was
  // started (so no machine will ever run on it).
  bool EventSettledLocked() const { return !pending_ || ended_ || (retired_ && !started_); }
  void Run();
  void End();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint32_t status_ = 0;
  bool pending_ = false;  // an event waits for the machine
  bool retired_ = false;
  bool closing_ = false;   // the request is ending: nothing more is handed over
  bool answered_ = false;  // the request sent (or is sending) its own end
  bool started_ = false;   // the thread runs (or has run)
  bool ended_ = false;
  std::thread::id runner_;
  std::thread thread_;
};

// QevRequestSlot: a profile's outstanding request and the requests that have
// left it (ended, replaced, refused or shut down), kept until their threads
// are joined. mutex_ guards both and is never held while a request is
// joined; the threads of requests call Ended from their end.
//
// Going away, the slot retires every request it holds; a request's thread
// is joined when the last owner lets it go.
template <typename Timer>
class QevRequestSlot {
 public:
  QevRequestSlot() = default;
  QevRequestSlot(const QevRequestSlot&) = delete;
  QevRequestSlot& operator=(const QevRequestSlot&) = delete;
  ~QevRequestSlot() {
    std::shared_ptr<Timer> current;
    std::vector<std::shared_ptr<Timer>> left;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current = std::move(current_);
      left.swap(left_);
    }
    if (current) current->Retire();
    for (auto& timer : left) timer->Retire();
  }

  std::shared_ptr<Timer> Current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }

  // Makes `timer` the outstanding request before the stack is asked (its
  // answer may come before the call returns); returns the one it replaces.
  std::shared_ptr<Timer> Install(const std::shared_ptr<Timer>& timer) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Timer> replaced = std::move(current_);
    current_ = timer;
    return replaced;
  }

  // After the stack was asked: a request that did not start leaves the slot
  // to the one it replaced; one that started retires the replaced request
  // silently.
  void Settle(const std::shared_ptr<Timer>& timer, const std::shared_ptr<Timer>& replaced,
              bool started) {
    const std::shared_ptr<Timer>& leaving = started ? replaced : timer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!started && current_ == timer) current_ = replaced;
      if (leaving) left_.push_back(leaving);
    }
    if (leaving) leaving->Retire();
  }

  // A request's thread ends: the slot is cleared when it still holds it.
  void Ended(const Timer* timer) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (current_.get() != timer) return;
      left_.push_back(std::move(current_));
      current_.reset();
    }
    emptied_.notify_all();
  }

  // Waits, at most `bound`, until no request is outstanding; true when none
  // is.
  bool WaitForEmpty(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return emptied_.wait_for(lock, bound, [this] { return current_ == nullptr; });
  }

  // Ends the outstanding request, if any, with `end` (the profile goes);
  // `end` runs unless the request had already finished.
  template <typename End>
  void EndCurrent(End end) {
    std::shared_ptr<Timer> current;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current = current_;
      current_.reset();
      if (current) left_.push_back(current);
    }
    if (current && current->RetireLive()) end(*current);
    emptied_.notify_all();
  }

  // Retires the outstanding request (the profile goes).
  void RetireCurrent() {
    std::shared_ptr<Timer> current;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current = current_;
      current_.reset();
      if (current) left_.push_back(current);
    }
    if (current) current->Retire();
  }

  // Joins the requests that have left the slot and whose threads have ended.
  void JoinEnded() {
    std::vector<std::shared_ptr<Timer>> ended;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto done = std::stable_partition(left_.begin(), left_.end(),
                                        [](const auto& timer) { return !timer->Ended(); });
      ended.assign(std::make_move_iterator(done), std::make_move_iterator(left_.end()));
      left_.erase(done, left_.end());
    }
    for (auto& timer : ended) timer->Join();
  }

  // Retires and joins every request that has left the slot.
  void JoinLeft() {
    std::vector<std::shared_ptr<Timer>> left;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      left.swap(left_);
    }
    for (auto& timer : left) {
      timer->Retire();
      timer->Join();
    }
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable emptied_;  // current_ was cleared
  std::shared_ptr<Timer> current_;
  std::vector<std::shared_ptr<Timer>> left_;
};
