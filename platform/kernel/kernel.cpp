/*
 * Emulates kernel primitives in an ordinary process: interrupt levels, events, timers, DPCs,
 * waits, system threads, spin locks, tagged pool memory, counted strings and named callbacks.
 * Events, timers, DPCs and waits share one Dispatcher, and its lock guards their state. A change
 * to an object wakes the waits on it, and each woken thread checks its own condition again under
 * the lock. A clock thread expires timers and runs DPCs; under a ManualKernelClock time stands
 * still until Advance moves it and expires the timers itself. Pool memory and callbacks have locks
 * of their own, apart from the dispatcher's.
 */
#include "platform/kernel/kernel.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>

#include "platform/os/thread_priority.h"

namespace plat::kernel {

// ---- Interrupt level -------------------------------------------------------

namespace {
// The level belongs to the thread, not to a processor: raising it does not stop other threads, it
// only makes the checks below apply.
thread_local Irql t_irql = Irql::Passive;
thread_local bool t_system_thread = false;

// Ends the process on a broken rule, so callers need no error path after it.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "kernel stand-in: %s\n", what);
  std::fflush(stderr);
  std::abort();
}
}  // namespace

Irql CurrentIrql() { return t_irql; }

// Returns the previous level, which the caller hands back to LowerIrql. Raising to the current
// level is allowed, so nested raises work.
Irql RaiseIrql(Irql level) {
  Irql old = t_irql;
  if (level < old) Fatal("RaiseIrql below the current level");
  t_irql = level;
  return old;
}

// Rejects a level above the current one, which catches raise and lower calls that are paired in
// the wrong order.
void LowerIrql(Irql old_level) {
  if (old_level > t_irql) Fatal("LowerIrql above the current level");
  t_irql = old_level;
}

// Called ahead of operations that may sleep. Code holding a SpinLock or running in a DPC is at
// Dispatch and ends the process here instead of risking a deadlock.
void AssertMayBlock(const char* what) {
  if (t_irql >= Irql::Dispatch) {
    std::fprintf(stderr, "kernel stand-in: %s at DISPATCH_LEVEL\n", what);
    Fatal("blocking call at raised level");
  }
}

// ---- The dispatcher --------------------------------------------------------

struct DispatcherAccess {
  static bool Signalled(const DispatcherObject& o) { return o.SignalledLocked(); }
  static void Satisfy(DispatcherObject& o) { o.SatisfyLocked(); }
};
// Gives the dispatcher code access to the private fields of a Dpc; use it only with the dispatcher
// lock held.
struct DpcAccess {
  static std::function<void()>& Routine(Dpc& d) { return d.routine_; }
  static bool& Queued(Dpc& d) { return d.queued_; }
};

namespace {

// A thread in a wait on dispatcher objects: woken when one of its objects
// changes state, or when time jumps (a manual clock).
struct Waiter {
  // Refers to the caller's array without copying it, so the array must outlive the wait.
  std::span<DispatcherObject* const> objects;
  std::condition_variable wake;
};

// The dispatcher lock, the waits in progress, the change signal that DPC and
// time waits watch, time, the armed timers and the DPC queue.
//
// A change of an object's state wakes only the waits on that object: with
// every waiting thread woken for every change, the threads all re-take the
// dispatcher lock at once, and on a busy machine one of them is preempted
// while it holds it, which holds up the clock thread's timers and DPCs.
struct Dispatcher {
  std::mutex lock;
  std::vector<Waiter*> waiters;  // the waits in progress
  std::condition_variable changed;
  // Wakes the clock thread: a DPC queued, a timer set on the steady clock,
  // the manual clock gone, the end. While time is manual the thread is not
  // needed for timers (Advance expires them), so it starts with the first
  // DPC and sleeps between DPCs: a test that runs no DPC has one thread.
  std::condition_variable clock_wake;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool manual_time = false;
  Duration manual_now{};
  // Grows when a manual clock ends ahead of steady time. If steady time reads 2 s and the manual
  // clock 12 s, 10 s are added and time goes on from 12 s.
  Duration offset{};  // added to steady time, so time never runs back after a manual clock
  std::vector<Timer*> armed;
  std::deque<Dpc*> dpcs;
  Dpc* running_dpc = nullptr;  // cleared when the running DPC destroys itself
  // Together with dpcs_done this lets a thread wait for the runs queued up to a moment without
  // tracking single DPCs.
  uint64_t dpcs_queued = 0;    // runs queued so far
  uint64_t dpcs_done = 0;      // runs finished (or taken off the queue)
  bool stop = false;
  std::thread clock_thread;
  std::thread::id clock_thread_id;

  Duration SteadyLocked() const {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start) + offset;
  }
  Duration NowLocked() const { return manual_time ? manual_now : SteadyLocked(); }
  // Waits on `cv` until notified or kernel time reaches `deadline`.
  void WaitLocked(std::unique_lock<std::mutex>& held, std::optional<Duration> deadline,
                  std::condition_variable& cv) {
    // Under manual time a deadline has no matching steady time, so the thread sleeps until
    // notified; Advance and the end of the manual clock both wake it.
    if (!deadline || manual_time) {
      cv.wait(held);
    } else {
      // Turns kernel time back into steady time. With an offset of 10 s, a deadline of 12 s falls
      // 2 s after `start`.
      cv.wait_until(held, start + (*deadline - offset));
    }
  }
  void WaitLocked(std::unique_lock<std::mutex>& held, std::optional<Duration> deadline) {
    WaitLocked(held, deadline, changed);
  }
  // Wakes the waits on `object`.
  void WakeWaitersOfLocked(const DispatcherObject* object) {
    for (Waiter* w : waiters) {
      if (std::find(w->objects.begin(), w->objects.end(), object) != w->objects.end()) {
        // One notification is enough because each Waiter belongs to a single thread.
        w->wake.notify_one();
      }
    }
  }
  // Wakes every wait: time jumped, or the dispatcher ends.
  void WakeEveryWaiterLocked() {
    for (Waiter* w : waiters) w->wake.notify_one();
    changed.notify_all();
  }
  void EnsureClockThreadLocked() {
    // The caller holds the dispatcher lock, so the new thread cannot enter its loop before the
    // caller's change is complete.
    if (!clock_thread.joinable()) clock_thread = std::thread([this] { ClockThreadMain(); });
    clock_wake.notify_all();
  }
  // The caller must have checked that the DPC is not queued yet; a second entry would break the
  // single queued flag.
  void QueueDpcLocked(Dpc* dpc) {
    DpcAccess::Queued(*dpc) = true;
    dpcs.push_back(dpc);
    ++dpcs_queued;
    EnsureClockThreadLocked();
  }
  void ExpireTimersLocked();
  void ClockThreadMain();
  void WaitForDpcsLocked(std::unique_lock<std::mutex>& held) {
    // Fixed at the start, so a DPC that keeps queuing itself again cannot hold the caller forever.
    uint64_t target = dpcs_queued;
    // The clock thread runs the DPCs, so waiting for them here would block it on itself.
    if (std::this_thread::get_id() == clock_thread_id) return;
    while (dpcs_done < target) changed.wait(held);
  }

  ~Dispatcher() {
    {
      std::lock_guard<std::mutex> held(lock);
      stop = true;
      WakeEveryWaiterLocked();
      clock_wake.notify_all();
    }
    // Joined after the lock is released, because the thread needs the lock to see `stop` and
    // leave.
    if (clock_thread.joinable()) clock_thread.join();
  }
};

// Built on first use, so objects created during static initialization find it ready.
Dispatcher& D() {
  static Dispatcher dispatcher;
  return dispatcher;
}

}  // namespace

struct TimerAccess {
  // The timer fell due at `now`: signalled, re-armed when periodic, its DPC queued.
  static void Expire(Dispatcher& d, Timer& t, Duration now) {
    t.signalled_ = true;
    // Moves the due time past `now` in whole periods. Due at 10 with period 10 and now at 35, the
    // timer is next due at 40 and the missed periods give one expiry, not three.
    if (t.period_ > Duration::zero()) {
      while (t.due_ <= now) t.due_ += t.period_;
    } else {
      t.armed_ = false;
    }
    // A DPC still waiting from an earlier expiry is not queued again, so several expiries may
    // share one run.
    if (t.dpc_ != nullptr && !DpcAccess::Queued(*t.dpc_)) d.QueueDpcLocked(t.dpc_);
  }
  static bool Armed(const Timer& t) { return t.armed_; }
  static Duration Due(const Timer& t) { return t.due_; }
};

namespace {

// Marks due timers as signalled, wakes their waits and queues their DPCs. It runs both on the
// clock thread and inside Advance, always under the lock.
void Dispatcher::ExpireTimersLocked() {
  Duration now = NowLocked();
  bool any = false;
  for (Timer* timer : armed) {
    if (TimerAccess::Due(*timer) <= now) {
      TimerAccess::Expire(*this, *timer, now);
      WakeWaitersOfLocked(timer);
      any = true;
    }
  }
  if (!any) return;
  // One-shot timers are removed only after the loop, since erasing inside it would upset the
  // iteration.
  std::erase_if(armed, [](Timer* t) { return !TimerAccess::Armed(*t); });
}

void Dispatcher::ClockThreadMain() {
  // The clock thread stays at this level for good, so a DPC routine that tries to block trips
  // AssertMayBlock.
  t_irql = Irql::Dispatch;
  // Timers and DPCs come before the threads at passive level.
  plat::SetCurrentThreadPriority(plat::ThreadPriority::TimeCritical);
  std::unique_lock<std::mutex> held(lock);
  clock_thread_id = std::this_thread::get_id();
  while (!stop) {
    ExpireTimersLocked();
    if (!dpcs.empty()) {
      Dpc* dpc = dpcs.front();
      dpcs.pop_front();
      // Cleared before the routine runs, so the routine can queue its own DPC again.
      DpcAccess::Queued(*dpc) = false;
      running_dpc = dpc;
      // The routine is copied so that a DPC may destroy itself while it runs.
      std::function<void()> routine = DpcAccess::Routine(*dpc);
      // Run without the lock, because the routine may set events, timers or DPCs, which all take
      // it.
      held.unlock();
      routine();
      held.lock();
      running_dpc = nullptr;
      ++dpcs_done;
      // Wakes both those waiting for DPC runs to finish and a destructor waiting for this DPC.
      changed.notify_all();
      // Goes back to the top, so timers that fell due during the routine are expired before the
      // next DPC or sleep.
      continue;
    }
    std::optional<Duration> next;
    for (Timer* timer : armed) {
      Duration due = TimerAccess::Due(*timer);
      if (!next || due < *next) next = due;
    }
    // Without an armed timer, or while time is manual, only a notification can bring new work.
    if (!next || manual_time) {
      clock_wake.wait(held);
    } else {
      clock_wake.wait_until(held, start + (*next - offset));
    }
  }
}

}  // namespace

Duration Now() {
  Dispatcher& d = D();
  std::lock_guard<std::mutex> held(d.lock);
  return d.NowLocked();
}

ManualKernelClock::ManualKernelClock() {
  Dispatcher& d = D();
  std::lock_guard<std::mutex> held(d.lock);
  if (d.manual_time) Fatal("a manual kernel clock is installed already");
  // Starts from the current kernel time, so installing the clock causes no jump.
  d.manual_now = d.SteadyLocked();
  d.manual_time = true;
}

ManualKernelClock::~ManualKernelClock() {
  Dispatcher& d = D();
  std::lock_guard<std::mutex> held(d.lock);
  d.manual_time = false;
  Duration steady = d.SteadyLocked();
  if (d.manual_now > steady) d.offset += d.manual_now - steady;
  // Threads that slept without a time limit under manual time must go round again and sleep
  // against the steady clock.
  d.WakeEveryWaiterLocked();
  // Timers set under manual time may not have started the clock thread, which now has to expire
  // them.
  if (!d.armed.empty()) d.EnsureClockThreadLocked();
}

// Moves time in one step, so a periodic timer that passes several periods expires once. At
// Dispatch level it returns without waiting for the DPCs.
void ManualKernelClock::Advance(Duration by) {
  Dispatcher& d = D();
  std::unique_lock<std::mutex> held(d.lock);
  d.manual_now += by;
  d.ExpireTimersLocked();
  d.WakeEveryWaiterLocked();
  // The DPCs of the timers that fell due have run when Advance returns.
  if (CurrentIrql() < Irql::Dispatch) d.WaitForDpcsLocked(held);
}

void DelayExecution(Duration interval) {
  AssertMayBlock("DelayExecution");
  Dispatcher& d = D();
  std::unique_lock<std::mutex> held(d.lock);
  // Fixed once, so early wake-ups do not lengthen the delay. An interval of zero or less returns
  // at once.
  Duration deadline = d.NowLocked() + interval;
  while (d.NowLocked() < deadline) d.WaitLocked(held, deadline);
}

// ---- Events ----------------------------------------------------------------

Event::Event(EventType type, bool signalled) : type_(type), signalled_(signalled) {}

// Returns the state before the call. Every wait on the event is woken, but for a synchronization
// event the first to take the lock clears it and the others sleep again.
bool Event::Set() {
  Dispatcher& d = D();
  std::lock_guard<std::mutex> held(d.lock);
  bool previous = signalled_;
  signalled_ = true;
  d.WakeWaitersOfLocked(this);
  return previous;
}

bool Event::Clear() {
  Dispatcher& d = D();
  std::lock_guard<std::mutex> held(d.lock);
  bool previous = signalled_;
  signalled_ = false;
  return previous;
}

bool Event::IsSignalled() const {
  Dispatcher& d = D();
  std::lock_guard<std::mutex> held(d.lock);
  return signalled_;
}

// Called when a wait succeeds: a synchronization event is used up by that wait, another type stays
// set until Clear.
void Event::SatisfyLocked() {
  if (type_ == EventType::Synchronization) signalled_ = false;
}

// ---- DPCs ------------------------------------------------------------------

Dpc::Dpc(std::function<void()> routine) : routine_(std::move(routine)) {}

Dpc::~Dpc() {
  Dispatcher& d = D();
  std::unique_lock<std::mutex> held(d.lock);
  if (queued_) {
    std::erase(d.dpcs, this);
    // A run taken off the queue counts as done; otherwise a thread in WaitForDpcsLocked could wait
    // for it forever.
    ++d.dpcs_done;
    d.changed.notify_all();
  }
  // On the clock thread the DPC may be destroying itself from its own routine, and waiting for
  // that to end would never return. Other threads wait below until the routine has finished.
  if (std::this_thread::get_id() == d.clock_thread_id) return;
  while (d.running_dpc == this) d.changed.wait(held);
}

bool Dpc::Queue() {
  Dispatcher& d = D();
  std::lock_guard<std::mutex> held(d.lock);
  // Requests made before the routine starts merge into one run; false tells the caller that
  // nothing was added.
  if (queued_) return false;
  d.QueueDpcLocked(this);
  d.changed.notify_all();
  return true;
}

void FlushQueuedDpcs() {
  AssertMayBlock("FlushQueuedDpcs");
  Dispatcher& d = D();
  std::unique_lock<std::mutex> held(d.lock);
  // Covers the runs queued so far; DPCs queued during the wait are not waited for.
  d.WaitForDpcsLocked(held);
}

// ---- Timers ----------------------------------------------------------------

Timer::Timer(EventType type) : type_(type) {}

Timer::~Timer() { Cancel(); }

// Setting an armed timer again replaces its due time, period and DPC and clears its signal. The
// result tells whether it was still armed.
bool Timer::Set(Duration due, Duration period, Dpc* dpc) {
  Dispatcher& d = D();
  std::lock_guard<std::mutex> held(d.lock);
  bool was_armed = armed_;
  // An armed timer is in the list already; a second entry would make it expire twice.
  if (!armed_) d.armed.push_back(this);
  armed_ = true;
  signalled_ = false;
  // A negative due time counts as zero, so the timer is due at once.
  due_ = d.NowLocked() + std::max(due, Duration::zero());
  period_ = std::max(period, Duration::zero());
  dpc_ = dpc;
  // Also wakes a running clock thread, which may be asleep until a later timer and has to work out
  // its next wake-up again.
  if (!d.manual_time) d.EnsureClockThreadLocked();
  d.changed.notify_all();
  return was_armed;
}

// Stops future expiries but leaves the signal state as it is, and a DPC already queued will still
// run.
bool Timer::Cancel() {
  Dispatcher& d = D();
  std::lock_guard<std::mutex> held(d.lock);
  bool was_armed = armed_;
  if (armed_) std::erase(d.armed, this);
  armed_ = false;
  return was_armed;
}

bool Timer::IsSignalled() const {
  Dispatcher& d = D();
  std::lock_guard<std::mutex> held(d.lock);
  return signalled_;
}

void Timer::SatisfyLocked() {
  if (type_ == EventType::Synchronization) signalled_ = false;
}

// ---- Waits -----------------------------------------------------------------

Status WaitForSingleObject(DispatcherObject& object, std::optional<Duration> timeout) {
  DispatcherObject* one[] = {&object};
  return WaitForMultipleObjects(one, WaitType::Any, timeout);
}

Status WaitForMultipleObjects(std::span<DispatcherObject* const> objects, WaitType type,
                              std::optional<Duration> timeout) {
  if (objects.empty() || objects.size() > 64) return STATUS_INVALID_PARAMETER;
  for (DispatcherObject* object : objects) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
  }
  // A zero timeout only polls, so it is allowed at Dispatch level.
  if (!timeout || *timeout > Duration::zero()) AssertMayBlock("a wait");
  Dispatcher& d = D();
  std::unique_lock<std::mutex> held(d.lock);
  std::optional<Duration> deadline;
  // Kept as a point in time, so repeated wake-ups do not extend the wait.
  if (timeout) deadline = d.NowLocked() + std::max(*timeout, Duration::zero());
  Waiter waiter{objects, {}};
  d.waiters.push_back(&waiter);
  // Takes the waiter off the list on every return. It is declared after the lock guard and so is
  // destroyed first, while the lock is still held.
  struct Leave {
    Dispatcher& d;
    Waiter* w;
    ~Leave() { std::erase(d.waiters, w); }
  } leave{d, &waiter};
  // Each pass tests the objects afresh, because another thread may have used up a signal between
  // the wake-up and this thread getting the lock.
  for (;;) {
    if (type == WaitType::Any) {
      for (size_t i = 0; i < objects.size(); ++i) {
        if (DispatcherAccess::Signalled(*objects[i])) {
          DispatcherAccess::Satisfy(*objects[i]);
          // The lowest signalled index wins and only that object is used up: if objects 1 and 2
          // are both set, the result is STATUS_WAIT_0 + 1 and object 2 stays signalled.
          return STATUS_WAIT_0 + static_cast<Status>(i);
        }
      }
    } else if (std::all_of(objects.begin(), objects.end(),
                           [](DispatcherObject* o) { return DispatcherAccess::Signalled(*o); })) {
      // Nothing is used up until all are signalled at once, so a partial match takes no signal
      // away from other threads.
      for (DispatcherObject* object : objects) DispatcherAccess::Satisfy(*object);
      return STATUS_WAIT_0;
    }
    // Checked after the objects, so a signalled object wins even when the timeout is zero or has
    // just run out.
    if (deadline && d.NowLocked() >= *deadline) return STATUS_TIMEOUT;
    d.WaitLocked(held, deadline, waiter.wake);
  }
}

// ---- System threads --------------------------------------------------------

struct SystemThread::Impl {
  std::thread thread;
};

std::unique_ptr<SystemThread> SystemThread::Start(std::function<void()> routine) {
  std::unique_ptr<SystemThread> created(new SystemThread());
  created->impl_ = std::make_unique<Impl>();
  // The raw pointer stays valid for the thread's whole run because the destructor joins before the
  // object goes away.
  SystemThread* self = created.get();
  created->impl_->thread = std::thread([self, routine = std::move(routine)] {
    t_system_thread = true;
    routine();
    Dispatcher& d = D();
    std::lock_guard<std::mutex> held(d.lock);
    // Set under the lock together with the wake-up, so a thread waiting on this object cannot miss
    // the end of the routine.
    self->finished_ = true;
    d.WakeWaitersOfLocked(self);
  });
  return created;
}

bool OnSystemThread() { return t_system_thread; }

SystemThread::~SystemThread() {
  if (impl_ && impl_->thread.joinable()) {
    // A thread cannot join itself, so this ends the process with a clear message.
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      Fatal("a system thread destroys its own thread object");
    }
    impl_->thread.join();
  }
}

// ---- Spin locks ------------------------------------------------------------

Irql SpinLock::Acquire() {
  // Raised before the mutex is taken, so the holder is at Dispatch for the whole time it owns the
  // lock. The old level must go back to Release.
  Irql old = RaiseIrql(Irql::Dispatch);
  mutex_.lock();
  return old;
}

void SpinLock::Release(Irql old_level) {
  // Unlocked first, so the level never drops while the lock is held.
  mutex_.unlock();
  LowerIrql(old_level);
}

void SpinLock::AcquireAtDispatch() {
  // Skips the raise and has no old level to return, so the caller must be at Dispatch already.
  if (CurrentIrql() != Irql::Dispatch) Fatal("AcquireAtDispatch below DISPATCH_LEVEL");
  mutex_.lock();
}

void SpinLock::ReleaseAtDispatch() { mutex_.unlock(); }

// ---- Pool memory -----------------------------------------------------------

namespace {
struct Pool {
  std::mutex mutex;
  std::unordered_map<void*, PoolBlock> blocks;
  std::vector<uint32_t> failing_tags;
};
Pool& ThePool() {
  static Pool pool;
  return pool;
}
}  // namespace

void* AllocatePool(PoolType, size_t bytes, uint32_t tag) {
  // A request for zero bytes fails just like one for a tag that a ScopedPoolFailure has marked.
  if (bytes == 0) return nullptr;
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> held(pool.mutex);
  if (std::find(pool.failing_tags.begin(), pool.failing_tags.end(), tag) !=
      pool.failing_tags.end()) {
    return nullptr;
  }
  // The memory comes zeroed, and it is recorded with its tag and size so FreePool can check it and
  // OutstandingPool can list it.
  void* block = std::calloc(1, bytes);
  if (block != nullptr) pool.blocks.emplace(block, PoolBlock{tag, bytes});
  return block;
}

void FreePool(void* block, uint32_t tag) {
  if (block == nullptr) return;
  Pool& pool = ThePool();
  {
    std::lock_guard<std::mutex> held(pool.mutex);
    auto it = pool.blocks.find(block);
    if (it == pool.blocks.end()) Fatal("FreePool of a block that is not allocated");
    if (it->second.tag != tag) Fatal("FreePool with another tag than the allocation's");
    // The record goes before the memory does: once freed, the address may be handed out again and
    // recorded by another thread.
    pool.blocks.erase(it);
  }
  std::free(block);
}

std::vector<PoolBlock> OutstandingPool() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> held(pool.mutex);
  std::vector<PoolBlock> out;
  for (const auto& [block, info] : pool.blocks) out.push_back(info);
  return out;
}

std::string DescribeOutstandingPool() {
  std::string text;
  for (const PoolBlock& block : OutstandingPool()) {
    // Prints the tag from its lowest byte up, so 0x44434241 reads "ABCD".
    for (int i = 0; i < 4; ++i) text += static_cast<char>((block.tag >> (8 * i)) & 0xFF);
    text += ' ' + std::to_string(block.bytes) + '\n';
  }
  return text;
}

ScopedPoolFailure::ScopedPoolFailure(uint32_t tag) : tag_(tag) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> held(pool.mutex);
  // The same tag may be listed more than once; each scope removes one entry, so nested scopes keep
  // the tag failing until the last one ends.
  pool.failing_tags.push_back(tag);
}

ScopedPoolFailure::~ScopedPoolFailure() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> held(pool.mutex);
  auto it = std::find(pool.failing_tags.begin(), pool.failing_tags.end(), tag_);
  if (it != pool.failing_tags.end()) pool.failing_tags.erase(it);
}

// ---- Counted strings -------------------------------------------------------

UnicodeString MakeUnicodeString(const char16_t* text) {
  UnicodeString s;
  if (text == nullptr) return s;
  size_t units = std::char_traits<char16_t>::length(text);
  // The length fields hold 16 bits, so longer text is cut to 65534 bytes, the largest even count.
  // 40000 units need 80000 bytes and keep their first 32767 units.
  size_t bytes = std::min<size_t>(units * sizeof(char16_t), 0xFFFE);
  // The string points at the caller's text without a copy, so the text must outlive it and must
  // not be written through it.
  s.buffer = const_cast<char16_t*>(text);
  s.length = static_cast<uint16_t>(bytes);
  s.maximum_length = static_cast<uint16_t>(bytes);
  return s;
}

UnicodeString MakeUnicodeBuffer(char16_t* buffer, uint16_t bytes) {
  UnicodeString s;
  s.buffer = buffer;
  // Rounds down to whole units: a buffer of 7 bytes gives a capacity of 6.
  s.maximum_length = static_cast<uint16_t>(bytes & ~1u);
  return s;
}

Status AppendUnicodeString(UnicodeString& destination, std::u16string_view source) {
  size_t bytes = source.size() * sizeof(char16_t);
  if (bytes == 0) return STATUS_SUCCESS;
  // All or nothing: with 4 of 8 bytes used, three more units need 10 bytes, so the call fails and
  // the destination is unchanged.
  if (destination.buffer == nullptr || destination.length + bytes > destination.maximum_length) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  std::copy(source.begin(), source.end(),
            destination.buffer + destination.length / sizeof(char16_t));
  destination.length = static_cast<uint16_t>(destination.length + bytes);
  return STATUS_SUCCESS;
}

bool EqualUnicodeString(std::u16string_view a, std::u16string_view b, bool ignore_case) {
  if (a.size() != b.size()) return false;
  // Folds only the letters a to z; other letters must match exactly even when case is ignored.
  auto fold = [ignore_case](char16_t c) {
    return ignore_case && c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
  };
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// ---- Named callback objects ------------------------------------------------

CallbackObject::Registration CallbackObject::Register(Function function, void* context) {
  // Zero means that nothing was registered, either for a null function or for a second entry on an
  // object that allows only one.
  if (function == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> held(mutex_);
  if (!allow_multiple_ && !entries_.empty()) return 0;
  Registration id = next_++;
  entries_.push_back(Entry{id, function, context});
  return id;
}

void CallbackObject::Unregister(Registration registration) {
  // Waits for a Notify running on another thread, so after it returns the callback is no longer in
  // use there. A callback may call it too, since the mutex is recursive.
  std::lock_guard<std::recursive_mutex> held(mutex_);
  std::erase_if(entries_, [registration](const Entry& e) { return e.id == registration; });
}

void CallbackObject::Notify(void* argument1, void* argument2) {
  std::lock_guard<std::recursive_mutex> held(mutex_);
  // Callbacks may register or unregister while this loop runs, so it walks a copy. Entries added
  // meanwhile are first called by the next Notify.
  std::vector<Entry> snapshot = entries_;
  for (const Entry& entry : snapshot) {
    // An entry removed by an earlier callback in this round is skipped, since its context may be
    // gone.
    bool still_registered = std::any_of(entries_.begin(), entries_.end(),
                                        [&](const Entry& e) { return e.id == entry.id; });
    if (still_registered) entry.function(entry.context, argument1, argument2);
  }
}

size_t CallbackObject::RegistrationCount() const {
  std::lock_guard<std::recursive_mutex> held(mutex_);
  return entries_.size();
}

// Finds or creates a callback object by name. For an object that already exists `allow_multiple`
// is ignored, and on failure `out` is left untouched.
Status OpenCallbackObject(const std::wstring& name, bool create, bool allow_multiple,
                          std::shared_ptr<CallbackObject>* out) {
  if (out == nullptr || name.empty()) return STATUS_INVALID_PARAMETER;
  static std::mutex mutex;
  // Weak references, so an object lives only as long as its users hold it; after that the name
  // counts as not found or is created anew.
  static std::map<std::wstring, std::weak_ptr<CallbackObject>> objects;
  std::lock_guard<std::mutex> held(mutex);
  std::shared_ptr<CallbackObject> object = objects[name].lock();
  if (!object) {
    if (!create) {
      // The lookup above added an empty entry for an unknown name, which is taken out again here.
      objects.erase(name);
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    object = std::make_shared<CallbackObject>(name, allow_multiple);
    objects[name] = object;
  }
  *out = std::move(object);
  return STATUS_SUCCESS;
}

}  // namespace plat::kernel
