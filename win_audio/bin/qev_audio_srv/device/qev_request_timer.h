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
// Threads: the command's thread creates and starts the request; the
// request's own thread runs the hooks RunMachine, TimedOut and OnEnded; the
// stack's thread hands events over (StoreEvent and HandedOver run on it,
// under mutex_). mutex_ guards the hand-over and end flags below; what
// StoreEvent writes is read by the machine while the stack's thread waits.
//
// A derived class calls Stop() in its destructor, before its own members
// go, since its hooks run on the thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class QevRequestTimer {
 public:
  QevRequestTimer(const QevRequestTimer&) = delete;
  QevRequestTimer& operator=(const QevRequestTimer&) = delete;

  // 1 when the thread could not be started, else 0.
  uint32_t Status() const;

  // Hands one event to the request's thread and waits until its machine
  // has run on it or the request has ended. False (nothing handed over)
  // when the request has ended already.
  bool HandOver(uint8_t event, uint16_t result, const void* data, uint16_t length);
  // Ends the request without reporting anything.
  void Retire();
  // True once the request's thread has ended (or is ending).
  bool Ended() const;
  // Joins the thread; detaches it when called on that thread.
  void Join();

 protected:
  QevRequestTimer() = default;
  virtual ~QevRequestTimer();

  // Starts the request's thread; false, with Status() 1, when it cannot.
  bool StartThread();
  // Retires the request and joins its thread.
  void Stop();

  // The request's time-out, before the test scale.
  virtual uint32_t TimeoutMs() const = 0;
  // Under mutex_, on the handing-over thread: keeps the event for the
  // machine.
  virtual void StoreEvent(uint8_t event, uint16_t result, const void* data, uint16_t length) = 0;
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
  void Run();
  void End();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint32_t status_ = 0;
  bool pending_ = false;  // an event waits for the machine
  bool retired_ = false;
  bool closing_ = false;  // the request is ending: nothing more is handed over
  bool ended_ = false;
  std::thread thread_;
};
