/*
 * Checks the kernel objects through their public calls: timers and waits, DPC order and level,
 * spin locks, the pool's leak account, counted strings and named callbacks. Tests that depend on
 * time mostly install a ManualKernelClock and step it, so a zero time-out wait or a state query
 * right after Advance gives a fixed answer. Where real threads take part, waits carry a 10 s bound
 * so a lost wake-up fails instead of hanging. Misuse that stops the process runs in death tests,
 * in a child process.
 */
#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/kernel/kernel_test_support.h"
#include "platform/os/thread_priority.h"

namespace plat::kernel {
namespace {

using namespace std::chrono_literals;
using testing::PoolAccountTest;

class KernelTest : public PoolAccountTest {};

TEST_F(KernelTest, SatisfiedWaitResetsOnlySynchronizationObjects) {
  ManualKernelClock clock;
  // The same steps run for an event and a timer of either type; the type alone decides whether the
  // satisfied wait leaves the object signalled.
  struct Case {
    const char* name;
    EventType type;
    bool signalled_after_wait;
  };
  for (const Case& c : {Case{"notification", EventType::Notification, true},
                        Case{"synchronization", EventType::Synchronization, false}}) {
    SCOPED_TRACE(c.name);
    Event event(c.type, true);
    EXPECT_EQ(WaitForSingleObject(event, 0ns), STATUS_WAIT_0);
    EXPECT_EQ(event.IsSignalled(), c.signalled_after_wait);

    Timer timer(c.type);
    timer.Set(10ms);
    EXPECT_EQ(WaitForSingleObject(timer, 0ns), STATUS_TIMEOUT);
    clock.Advance(10ms);
    EXPECT_TRUE(timer.IsSignalled());
    EXPECT_EQ(WaitForSingleObject(timer, 0ns), STATUS_WAIT_0);
    EXPECT_EQ(timer.IsSignalled(), c.signalled_after_wait);
    clock.Advance(1s);  // a one-shot timer does not fall due again
    EXPECT_EQ(timer.IsSignalled(), c.signalled_after_wait);
  }
}

TEST_F(KernelTest, SettingATimerAgainClearsItAndCancelDisarms) {
  ManualKernelClock clock;
  Timer timer;
  EXPECT_FALSE(timer.Set(5ms));
  clock.Advance(5ms);
  EXPECT_TRUE(timer.IsSignalled());
  EXPECT_FALSE(timer.Set(5ms));  // had fallen due: no longer armed
  EXPECT_FALSE(timer.IsSignalled());
  // True because the second Set armed the timer again. The 10 ms that follow would pass its 5 ms
  // due time, so a timer still armed would show as signalled.
  EXPECT_TRUE(timer.Cancel());
  clock.Advance(10ms);
  EXPECT_FALSE(timer.IsSignalled());
  EXPECT_FALSE(timer.Cancel());
}

// A timer armed while time was manual falls due on the steady clock once
// the manual clock is gone, its DPC run by the clock thread.
TEST_F(KernelTest, ATimerSetOnTheManualClockFallsDueAfterTheClockIsGone) {
  // Declaration order matters: locals are destroyed in reverse, so the timer is cancelled first,
  // then the DPC waits for a run in progress, and only then does the event its routine sets go
  // away.
  Event ran;
  Dpc dpc([&ran] { ran.Set(); });
  Timer timer;
  {
    ManualKernelClock clock;
    timer.Set(20ms, Duration::zero(), &dpc);
    // Stops 1 ms short of the due time, so the timer is still armed when the manual clock is
    // destroyed at the end of the block.
    clock.Advance(19ms);
    EXPECT_FALSE(timer.IsSignalled());
  }
  EXPECT_EQ(WaitForSingleObject(ran, 10s), STATUS_WAIT_0);
  EXPECT_TRUE(timer.IsSignalled());
}

TEST_F(KernelTest, WaitAnyReportsTheLowestSignalledIndexAndWaitAllNeedsEvery) {
  Event a, b(EventType::Synchronization, true), c(EventType::Notification, true);
  DispatcherObject* objects[] = {&a, &b, &c};
  // Index 0 is clear and 1 and 2 are signalled, so the lower one wins. The wait consumes b but
  // leaves c alone, which is why the same call then reports 2, and 0 once a is set.
  EXPECT_EQ(WaitForMultipleObjects(objects, WaitType::Any, 0ns), STATUS_WAIT_0 + 1);
  EXPECT_FALSE(b.IsSignalled());  // consumed
  EXPECT_EQ(WaitForMultipleObjects(objects, WaitType::Any, 0ns), STATUS_WAIT_0 + 2);
  a.Set();
  EXPECT_EQ(WaitForMultipleObjects(objects, WaitType::Any, 0ns), STATUS_WAIT_0 + 0);

  // a and c are signalled but b was consumed above, so one clear object is enough to keep a
  // wait-all from ending.
  EXPECT_EQ(WaitForMultipleObjects(objects, WaitType::All, 0ns), STATUS_TIMEOUT);
  b.Set();
  EXPECT_EQ(WaitForMultipleObjects(objects, WaitType::All, 0ns), STATUS_WAIT_0);
  EXPECT_FALSE(b.IsSignalled());
  EXPECT_TRUE(a.IsSignalled());

  // An empty set is refused as a bad parameter; it neither times out nor counts as satisfied.
  EXPECT_EQ(WaitForMultipleObjects({}, WaitType::Any, 0ns), STATUS_INVALID_PARAMETER);
}

TEST_F(KernelTest, AWaitWithATimeOutEndsOnlyWhenKernelTimePasses) {
  ManualKernelClock clock;
  Event never;
  // Taken before the thread starts, so the lower bound on the elapsed time holds however late the
  // waiter begins its wait.
  const Duration start = Now();
  std::atomic<bool> done{false};
  Duration ended{};
  std::thread waiter([&] {
    EXPECT_EQ(WaitForSingleObject(never, 5s), STATUS_TIMEOUT);
    ended = Now();
    done = true;
  });
  // Time moves only here, in steps; the wait ends once 5 s have passed.
  while (!done.load()) {
    // Small repeated steps, because the waiter may begin after some of them: a single 5 s jump
    // made before the wait began would leave its deadline another 5 s ahead with nothing to reach
    // it. At least 20 steps are needed.
    clock.Advance(250ms);
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_GE(ended - start, 5s);
}

TEST_F(KernelTest, AWaiterWakesWhenAnotherThreadSignals) {
  Event event(EventType::Synchronization);
  // Either order works: if Set comes before the wait, the event stays signalled until that wait
  // consumes it.
  std::thread setter([&] { event.Set(); });
  EXPECT_EQ(WaitForSingleObject(event, 10s), STATUS_WAIT_0);
  setter.join();
}

TEST_F(KernelTest, TimerDpcsRunAtDispatchLevelOnTheClockThread) {
  ManualKernelClock clock;
  std::atomic<int> runs{0};
  // Both flags start true and are and-ed on every run, so one run at the wrong level or on the
  // test's thread leaves them false for good. The run counts show that the routine was really
  // called.
  std::atomic<bool> raised{true};
  std::thread::id test_thread = std::this_thread::get_id();
  std::atomic<bool> other_thread{true};
  Dpc dpc([&] {
    raised = raised && CurrentIrql() == Irql::Dispatch;
    other_thread = other_thread && std::this_thread::get_id() != test_thread;
    ++runs;
  });
  Timer periodic;
  periodic.Set(10ms, 10ms, &dpc);
  clock.Advance(9ms);
  EXPECT_EQ(runs.load(), 0);
  // Reaches exactly 10 ms, the first due time; the next 10 ms reach the second. Reading the count
  // straight afterwards relies on Advance returning only after the due DPCs have run.
  clock.Advance(1ms);
  EXPECT_EQ(runs.load(), 1);
  clock.Advance(10ms);
  EXPECT_EQ(runs.load(), 2);
  periodic.Cancel();
  clock.Advance(50ms);
  EXPECT_EQ(runs.load(), 2);
  EXPECT_TRUE(raised.load());
  EXPECT_TRUE(other_thread.load());
  EXPECT_EQ(CurrentIrql(), Irql::Passive);
}

// DPCs come before the threads at passive level: their thread runs at the
// highest priority the process may give it.
TEST_F(KernelTest, DpcsRunAboveThePassiveThreadsWhereTheSystemAllows) {
  bool may_raise = false;
  // Tried on a thread of its own, so the test thread keeps its priority and can serve as the
  // baseline in the last comparison.
  std::thread probe([&] { may_raise = SetCurrentThreadPriority(ThreadPriority::AboveNormal); });
  probe.join();
  if (!may_raise) GTEST_SKIP() << "this process may not raise a thread's priority";
  // Starts above any real nice value, so a value that was never stored would fail the comparison.
  std::atomic<int> nice{100};
  Event ran(EventType::Notification);
  Dpc dpc([&] {
    nice = CurrentThreadNiceValue();
    ran.Set();
  });
  dpc.Queue();
  ASSERT_EQ(WaitForSingleObject(ran, 10s), STATUS_WAIT_0);
  // A lower nice value means a higher priority, so the DPC's must lie below this thread's by at
  // least the offset for Highest.
  EXPECT_LE(nice.load(), CurrentThreadNiceValue() - NiceOffsetOf(ThreadPriority::Highest));
}

TEST_F(KernelTest, AQueuedDpcRunsOnceForTwoQueues) {
  Event release;
  std::atomic<int> runs{0};
  // DPCs run one at a time, so while this one spins the counted DPC has to stay queued, and its
  // second Queue returns false.
  Dpc blocker([&] {
    // A wait at DISPATCH_LEVEL is not allowed; poll instead.
    while (WaitForSingleObject(release, 0ns) != STATUS_WAIT_0) std::this_thread::yield();
  });
  Dpc counted([&] { ++runs; });
  ASSERT_TRUE(blocker.Queue());
  EXPECT_TRUE(counted.Queue());
  EXPECT_FALSE(counted.Queue());
  // Must come before the flush, which waits for the blocker and would otherwise never return.
  release.Set();
  FlushQueuedDpcs();
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(KernelTest, SpinLockRaisesAndRestoresTheLevel) {
  SpinLock lock;
  Irql old = lock.Acquire();
  EXPECT_EQ(old, Irql::Passive);
  EXPECT_EQ(CurrentIrql(), Irql::Dispatch);
  lock.Release(old);
  EXPECT_EQ(CurrentIrql(), Irql::Passive);
}

TEST(KernelDeathTest, BlockingAtDispatchLevelStopsTheProcess) {
  // The threadsafe style runs the test binary afresh for the child instead of continuing from a
  // bare fork, which matters in a process that may already have a clock thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SpinLock lock;
        lock.Acquire();
        Event event;
        WaitForSingleObject(event, 1ms);
      },
      "a wait at DISPATCH_LEVEL");
  EXPECT_DEATH(
      {
        Irql old = RaiseIrql(Irql::Dispatch);
        (void)old;
        DelayExecution(1ms);
      },
      "DelayExecution at DISPATCH_LEVEL");
}

TEST_F(KernelTest, SystemThreadIsSignalledWhenItsRoutineReturns) {
  Event go;
  std::atomic<bool> passive{false};
  // The routine stays blocked until go is set, so the zero time-out wait below finds the thread
  // unfinished whether or not it has started running.
  std::unique_ptr<SystemThread> thread = SystemThread::Start([&] {
    passive = CurrentIrql() == Irql::Passive;
    WaitForSingleObject(go);
  });
  EXPECT_EQ(WaitForSingleObject(*thread, 0ns), STATUS_TIMEOUT);
  go.Set();
  EXPECT_EQ(WaitForSingleObject(*thread, 10s), STATUS_WAIT_0);
  EXPECT_TRUE(passive.load());
}

TEST_F(KernelTest, PoolAccountListsWhatIsNotFreedAndFailuresCanBeArranged) {
  constexpr uint32_t kTag = PoolTag("qevx");
  EXPECT_EQ(kTag, 0x78766571u);  // 'q' in the lowest byte, as stored
  void* block = AllocatePool(PoolType::NonPaged, 24, kTag);
  ASSERT_NE(block, nullptr);
  // Looks at the last of the 24 bytes, to show that the zero fill reaches the end of the block.
  EXPECT_EQ(static_cast<uint8_t*>(block)[23], 0);
  std::vector<PoolBlock> outstanding = OutstandingPool();
  ASSERT_EQ(outstanding.size(), 1u);
  EXPECT_EQ(outstanding[0].tag, kTag);
  EXPECT_EQ(outstanding[0].bytes, 24u);
  EXPECT_EQ(DescribeOutstandingPool(), "qevx 24\n");
  FreePool(block, kTag);
  EXPECT_TRUE(OutstandingPool().empty());

  {
    // The failure applies to this tag alone and lasts until the block ends; another tag still gets
    // memory meanwhile, and the same tag does again afterwards.
    ScopedPoolFailure failing(kTag);
    EXPECT_EQ(AllocatePool(PoolType::Paged, 8, kTag), nullptr);
    void* other = AllocatePool(PoolType::Paged, 8, PoolTag("HVEQ"));
    EXPECT_NE(other, nullptr);
    FreePool(other, PoolTag("HVEQ"));
  }
  void* again = AllocatePool(PoolType::Paged, 8, kTag);
  EXPECT_NE(again, nullptr);
  FreePool(again, kTag);
  EXPECT_EQ(AllocatePool(PoolType::Paged, 0, kTag), nullptr);
}

TEST(KernelDeathTest, FreeingWithAnotherTagOrTwiceStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected message differs between the two cases, so each shows which check stopped the
  // process.
  EXPECT_DEATH(
      {
        void* block = AllocatePool(PoolType::NonPaged, 4, PoolTag("aaaa"));
        FreePool(block, PoolTag("bbbb"));
      },
      "another tag");
  EXPECT_DEATH(
      {
        void* block = AllocatePool(PoolType::NonPaged, 4, PoolTag("aaaa"));
        FreePool(block, PoolTag("aaaa"));
        FreePool(block, PoolTag("aaaa"));
      },
      "not allocated");
}

TEST_F(KernelTest, CountedStringsAppendWithinTheirCapacity) {
  char16_t storage[6];
  UnicodeString text = MakeUnicodeBuffer(storage, sizeof(storage));
  EXPECT_EQ(AppendUnicodeString(text, u"abc"), STATUS_SUCCESS);
  // The buffer has 12 bytes: 6 are in use and these four characters need 8, so nothing is
  // appended. Three characters then fill it exactly, as no terminator needs room.
  EXPECT_EQ(AppendUnicodeString(text, u"defg"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(text.View(), u"abc");
  EXPECT_EQ(AppendUnicodeString(text, u"def"), STATUS_SUCCESS);
  EXPECT_EQ(text.length, 12);
  EXPECT_EQ(text.View(), u"abcdef");

  UnicodeString fixed = MakeUnicodeString(u"BTHENUM\\{0000111F}");
  // Eighteen characters of two bytes each; the length leaves out the terminator.
  EXPECT_EQ(fixed.length, 36);
  EXPECT_TRUE(EqualUnicodeString(fixed.View(), u"bthenum\\{0000111f}", true));
  EXPECT_FALSE(EqualUnicodeString(fixed.View(), u"bthenum\\{0000111f}", false));
  EXPECT_FALSE(EqualUnicodeString(fixed.View(), u"BTHENUM\\{0000111F", true));
}

struct Recorded {
  std::vector<std::pair<void*, void*>> calls;
};
// A plain function, since registration takes a function pointer; the context selects the record,
// which keeps the calls of two registrations apart.
void Record(void* context, void* a1, void* a2) {
  static_cast<Recorded*>(context)->calls.emplace_back(a1, a2);
}

TEST_F(KernelTest, NamedCallbackObjectsAreSharedByNameAndNotifyEveryRegistration) {
  std::shared_ptr<CallbackObject> missing;
  EXPECT_EQ(OpenCallbackObject(L"\\Callback\\Nobody", false, true, &missing),
            STATUS_OBJECT_NAME_NOT_FOUND);

  std::shared_ptr<CallbackObject> created, opened;
  ASSERT_EQ(OpenCallbackObject(L"\\Callback\\Test", true, true, &created), STATUS_SUCCESS);
  ASSERT_EQ(OpenCallbackObject(L"\\Callback\\Test", false, true, &opened), STATUS_SUCCESS);
  EXPECT_EQ(created, opened);

  Recorded first, second;
  CallbackObject::Registration r1 = created->Register(&Record, &first);
  CallbackObject::Registration r2 = opened->Register(&Record, &second);
  ASSERT_NE(r1, 0u);
  ASSERT_NE(r2, 0u);
  int x = 0, y = 0;
  created->Notify(&x, &y);
  // Only the second registration is left for the next Notify, so the first record ends with one
  // pair and the second with two, in call order.
  created->Unregister(r1);
  created->Notify(&y, nullptr);
  EXPECT_EQ(first.calls, (std::vector<std::pair<void*, void*>>{{&x, &y}}));
  EXPECT_EQ(second.calls, (std::vector<std::pair<void*, void*>>{{&x, &y}, {&y, nullptr}}));
  opened->Unregister(r2);

  std::shared_ptr<CallbackObject> single;
  ASSERT_EQ(OpenCallbackObject(L"\\Callback\\Single", true, false, &single), STATUS_SUCCESS);
  CallbackObject::Registration only = single->Register(&Record, &first);
  EXPECT_NE(only, 0u);
  // This object was created without allow_multiple, so a second registration gets 0 while the
  // first is held.
  EXPECT_EQ(single->Register(&Record, &second), 0u);
  single->Unregister(only);
}

}  // namespace
}  // namespace plat::kernel
