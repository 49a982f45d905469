/*
 * Checks the platform layer against the results its callers rely on: the debug print's filters and
 * length limit, the registering and enabling of its provider, the mutex and its scope guard, the
 * condition, threads and the heap calls. Printed lines are read back through a debug-output
 * capture. The provider's state outlasts a single test, so the tests that enable it disable it
 * again at their end. The mutex and condition tests follow their second thread through a standard
 * mutex and condition variable, which keeps the primitives under test apart from those that
 * observe them.
 */
#include "private/protocols/os/bt_os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/debug_output.h"
#include "private/protocols/os/bt_os_testing.h"

namespace {

// The fourteen low bits, 0x0001 to 0x2000, which are the flags FlagsAndLevels expects to print;
// 0x4000 is the first bit outside.
constexpr uint32_t kAllFlags = 0x3FFF;
const std::string kPrefix = "Varnholt_LIB: ";
// Message number of BT_DEBUG_FLAG_TIMER, written in front of its lines.
const std::string kTimerNumber = "[12] ";

// Waits (bounded) until the predicate holds.
template <typename Predicate>
bool WaitUntil(std::mutex& mutex, std::condition_variable& cv, Predicate predicate) {
  // The predicate runs with this lock held, so the flags it reads need no atomics. It is tested
  // before the first sleep, so a notification sent earlier is not missed.
  std::unique_lock<std::mutex> lock(mutex);
  return cv.wait_for(lock, std::chrono::seconds(10), predicate);
}

class DebugPrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registration has to come first: an enable before it is refused, as DebugProviderTest shows.
    BT_debug_register_provider();
    BT_debug_enable(5, kAllFlags);
  }
  void TearDown() override { BT_debug_disable(); }
  plat::debug_output::Capture capture_;
};

TEST_F(DebugPrintTest, TextUpTo994CharactersIsEmittedWholeLongerIsDropped) {
  struct Case {
    size_t total;  // prefix + text, terminator excluded
    bool emitted;
  };
  for (const Case& c : {Case{994, true}, Case{993, true}, Case{995, false}, Case{1500, false}}) {
    capture_.Clear();
    // The prefix has 14 characters, so the 994 case prints 980 x's and the 995 case would need
    // 981. The message number is outside this total: the longest line read back has 5 + 994 = 999
    // characters.
    const std::string text(c.total - kPrefix.size(), 'x');
    BT_debug_print(BT_DEBUG_LEVEL_ERROR, BT_DEBUG_FLAG_TIMER, "%s", text.c_str());
    const auto messages = capture_.Messages();
    if (c.emitted) {
      ASSERT_EQ(messages.size(), 1u) << c.total;
      EXPECT_EQ(messages[0], kTimerNumber + kPrefix + text);
    } else {
      EXPECT_TRUE(messages.empty()) << c.total;
    }
  }
}

TEST_F(DebugPrintTest, FormatsArgumentsBehindThePrefix) {
  BT_debug_print(4, BT_DEBUG_FLAG_WRITE_TASK, "[WT] Core Loop: Write Task State = 0x%02x\n", 2);
  BT_debug_print(4, BT_DEBUG_FLAG_WRITE_TASK, nullptr);
  const auto messages = capture_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "[22] Varnholt_LIB: [WT] Core Loop: Write Task State = 0x02\n");
}

TEST_F(DebugPrintTest, FlagsAndLevels) {
  struct Case {
    uint32_t level;
    uint32_t flag;
    uint16_t message_number;  // 0: not emitted
  };
  // The expected number is 10 plus the position of the flag's single bit: 0x0004 is bit 2 and
  // gives 12, 0x2000 is bit 13 and gives 23.
  const Case cases[] = {
      {5, 0x0001, 10}, {5, 0x0002, 11}, {5, 0x0004, 12},     {5, 0x0008, 13}, {5, 0x0010, 14},
      {5, 0x0020, 15}, {5, 0x0040, 16}, {5, 0x0080, 17},     {5, 0x0100, 18}, {5, 0x0200, 19},
      {5, 0x0400, 20}, {5, 0x0800, 21}, {5, 0x1000, 22},     {5, 0x2000, 23}, {2, 0x2000, 23},
      {6, 0x0004, 0},  // above the highest level
      {5, 0x0003, 0},  // two bits
      {5, 0x0000, 0},  {5, 0x4000, 0},  {5, 0x80000000u, 0},
  };
  for (const Case& c : cases) {
    capture_.Clear();
    BT_debug_print(c.level, c.flag, "message\n");
    const auto messages = capture_.Messages();
    if (c.message_number != 0) {
      ASSERT_EQ(messages.size(), 1u) << "level " << c.level << " flag " << c.flag;
      // (A literal joined to a temporary string trips a false overlap error of GCC 12 at -O3.)
      const std::string number = std::to_string(c.message_number);
      EXPECT_EQ(messages[0], "[" + number + "] Varnholt_LIB: message\n");
    } else {
      EXPECT_TRUE(messages.empty()) << "level " << c.level << " flag " << c.flag;
    }
    // The level 6 row is left out: its 0 comes from the level, while its flag 0x0004 on its own
    // still maps to 12.
    if (c.level <= 5) {
      EXPECT_EQ(BT_debug_message_number(c.flag), c.message_number) << c.flag;
    }
  }
}

TEST_F(DebugPrintTest, ControllerEnablesByLevelAndFlags) {
  struct Case {
    uint8_t enable_level;
    uint32_t enable_flags;
    uint32_t level;
    uint32_t flag;
    bool emitted;
  };
  // No disable runs between the rows, so each enable must replace the one before. The row without
  // flags follows one that enabled TIMER and FSM, and would print if flags added up.
  const Case cases[] = {
      {2, BT_DEBUG_FLAG_TIMER, 2, BT_DEBUG_FLAG_TIMER, true},
      {2, BT_DEBUG_FLAG_TIMER, 4, BT_DEBUG_FLAG_TIMER, false},  // level above the enable level
      {2, BT_DEBUG_FLAG_TIMER, 2, BT_DEBUG_FLAG_OS, false},     // flag not enabled
      {4, BT_DEBUG_FLAG_TIMER | BT_DEBUG_FLAG_FSM, 4, BT_DEBUG_FLAG_FSM, true},
      {5, 0, 2, BT_DEBUG_FLAG_TIMER, false},
      {0, kAllFlags, 2, BT_DEBUG_FLAG_TIMER, false},
  };
  for (const Case& c : cases) {
    capture_.Clear();
    ASSERT_EQ(BT_debug_trace_control(BT_DEBUG_CONTROL_ENABLE, 7, c.enable_level, c.enable_flags),
              0u);
    BT_debug_print(c.level, c.flag, "message\n");
    EXPECT_EQ(capture_.Contains("message"), c.emitted)
        << int{c.enable_level} << "/" << c.enable_flags << " " << c.level << "/" << c.flag;
  }
}

TEST_F(DebugPrintTest, NothingIsEmittedWithoutAnEnabledController) {
  EXPECT_EQ(BT_debug_trace_control(BT_DEBUG_CONTROL_DISABLE, 0, 0, 0), 0u);
  BT_debug_print(2, BT_DEBUG_FLAG_TIMER, "disabled\n");
  EXPECT_TRUE(capture_.Messages().empty());

  // Other requests are refused and change nothing.
  EXPECT_EQ(BT_debug_trace_control(2, 7, 5, kAllFlags), BT_DEBUG_CONTROL_INVALID);
  BT_debug_print(2, BT_DEBUG_FLAG_TIMER, "still disabled\n");
  EXPECT_TRUE(capture_.Messages().empty());

  // Enabled again so that the refused request below has something to lose: had its level 0 and
  // flags 0 been applied, the last line would be missing.
  BT_debug_enable(5, kAllFlags);
  EXPECT_EQ(BT_debug_trace_control(0, 7, 0, 0), BT_DEBUG_CONTROL_INVALID);
  BT_debug_print(2, BT_DEBUG_FLAG_TIMER, "enabled\n");
  EXPECT_TRUE(capture_.Contains("enabled"));
}

TEST(DebugProviderTest, AnEnableBeforeRegistrationIsRefusedAndWritesNothing) {
  plat::debug_output::Capture capture;
  // Earlier tests in the same process may have registered the provider, so that is undone first.
  // The fixture is not used here because its SetUp registers.
  BT_debug_testing_unregister_provider();

  EXPECT_EQ(BT_debug_trace_control(BT_DEBUG_CONTROL_ENABLE, 7, 5, kAllFlags),
            BT_DEBUG_CONTROL_INVALID);
  BT_debug_print(2, BT_DEBUG_FLAG_TIMER, "refused enable\n");
  BT_debug_enable(5, kAllFlags);
  BT_debug_print(2, BT_DEBUG_FLAG_TIMER, "shorthand enable\n");
  EXPECT_EQ(BT_debug_trace_control(BT_DEBUG_CONTROL_DISABLE, 0, 0, 0), 0u);
  EXPECT_TRUE(capture.Messages().empty());

  // The refused enable is not remembered: registering alone writes nothing.
  BT_debug_register_provider();
  BT_debug_print(2, BT_DEBUG_FLAG_TIMER, "registered, not enabled\n");
  EXPECT_TRUE(capture.Messages().empty());

  EXPECT_EQ(BT_debug_trace_control(BT_DEBUG_CONTROL_ENABLE, 7, 5, kAllFlags), 0u);
  BT_debug_print(2, BT_DEBUG_FLAG_TIMER, "enabled\n");
  BT_debug_disable();
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"[12] Varnholt_LIB: enabled\n"});
}

TEST(MutexTest, IsABinarySemaphoreThatAnyThreadMayRelease) {
  BT_os_mutex mutex = nullptr;
  ASSERT_EQ(BT_os_mutex_init(&mutex), 0);

  std::mutex m;
  std::condition_variable cv;
  bool first_taken = false;
  bool second_taken = false;
  std::thread locker([&] {
    EXPECT_EQ(BT_os_mutex_lock(&mutex), 0);
    {
      std::lock_guard<std::mutex> lock(m);
      first_taken = true;
    }
    cv.notify_all();
    // Not recursive: the second lock blocks this thread until another
    // thread releases the count.
    EXPECT_EQ(BT_os_mutex_lock(&mutex), 0);
    {
      std::lock_guard<std::mutex> lock(m);
      second_taken = true;
    }
    cv.notify_all();
  });
  ASSERT_TRUE(WaitUntil(m, cv, [&] { return first_taken; }));
  {
    std::lock_guard<std::mutex> lock(m);
    // This holds wherever the locker is by now, short of its second lock or blocked in it, because
    // the only release comes below.
    EXPECT_FALSE(second_taken);
  }
  EXPECT_EQ(BT_os_mutex_unlock(&mutex), 0);  // released on another thread
  ASSERT_TRUE(WaitUntil(m, cv, [&] { return second_taken; }));
  locker.join();

  // The locker ended while holding the count of its second lock. The semaphore has no owner, so
  // that count outlives the thread and is released here.
  EXPECT_EQ(BT_os_mutex_unlock(&mutex), 0);
  EXPECT_EQ(BT_os_mutex_unlock(&mutex), -1);  // never beyond one count
  EXPECT_EQ(BT_os_mutex_destroy(&mutex), 0);
  EXPECT_EQ(mutex, nullptr);
}

TEST(MutexTest, InvalidMutexFailsAtOnceWithATrace) {
  plat::debug_output::Capture capture;
  BT_debug_register_provider();
  BT_debug_enable(5, kAllFlags);
  BT_os_mutex never_created = nullptr;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(BT_os_mutex_lock(&never_created), -1);
  EXPECT_EQ(BT_os_mutex_lock(nullptr), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(BT_os_mutex_unlock(&never_created), -1);
  EXPECT_EQ(capture.Count("[13] Varnholt_LIB: FAILED to Wait on Mutex. Invalid Mutex Handle.\n"),
            2u);

  BT_os_mutex destroyed = nullptr;
  ASSERT_EQ(BT_os_mutex_init(&destroyed), 0);
  ASSERT_EQ(BT_os_mutex_destroy(&destroyed), 0);
  EXPECT_EQ(BT_os_mutex_lock(&destroyed), -1);
  EXPECT_EQ(BT_os_mutex_destroy(&destroyed), -1);
  BT_debug_disable();
}

// A mutex that is not held refuses a release (it never counts beyond one).
bool IsFree(BT_os_mutex* mutex) { return BT_os_mutex_unlock(mutex) == -1; }

TEST(MutexGuardTest, EveryWayOutOfTheScopeReleasesAndTheHolderFollowsTheMutex) {
  BT_os_mutex mutex = nullptr;
  ASSERT_EQ(BT_os_mutex_init(&mutex), 0);
  BT_os_mutex_guard* holder = nullptr;

  auto early_return = [&](bool leave_early) {
    BT_os_mutex_guard lock(&mutex, nullptr, &holder);
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(holder, &lock);
    if (leave_early) return 1;
    return 2;
  };
  EXPECT_EQ(early_return(true), 1);
  EXPECT_TRUE(IsFree(&mutex));
  EXPECT_EQ(early_return(false), 2);
  EXPECT_TRUE(IsFree(&mutex));
  EXPECT_EQ(holder, nullptr);

  {
    BT_os_mutex_guard lock(&mutex, nullptr, &holder);
    // A call out releases the mutex through the holder and takes it again.
    EXPECT_TRUE(holder->unlock());
    // The slot is empty while the mutex is free, so the guard is locked again below by its own
    // name: holder can no longer be dereferenced.
    EXPECT_EQ(holder, nullptr);
    EXPECT_TRUE(IsFree(&mutex));
    EXPECT_FALSE(lock.unlock());  // not held: nothing to release
    EXPECT_TRUE(lock.lock());
    // A real second lock would block this thread for good, because the mutex is not recursive.
    EXPECT_TRUE(lock.lock());  // already held: no second count
    EXPECT_EQ(holder, &lock);
    // IsFree probes by unlocking, so on a held mutex it takes the count away. The guard still
    // believes it holds the mutex; its release at the end of the scope fails, silently because it
    // was given no traces, and the checks after the scope still find the mutex free and the slot
    // null.
    EXPECT_FALSE(IsFree(&mutex));
  }
  EXPECT_TRUE(IsFree(&mutex));
  EXPECT_EQ(holder, nullptr);
  EXPECT_EQ(BT_os_mutex_destroy(&mutex), 0);
}

TEST(MutexGuardTest, FailuresPrintTheModuleTracesAndLeaveTheGuardNotHolding) {
  plat::debug_output::Capture capture;
  BT_debug_register_provider();
  BT_debug_enable(5, kAllFlags);
  const BT_os_mutex_traces traces{"FAILED to Lock Mutex in TEST.\n",
                                  "FAILED to Unlock Mutex in TEST.\n"};
  BT_os_mutex never_created = nullptr;
  {
    BT_os_mutex_guard lock(&never_created, &traces);
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(lock.lock());
  }
  // One trace from the constructor and one from the explicit lock(): a guard that failed may try
  // again, and each failure prints.
  EXPECT_EQ(capture.Count("[13] Varnholt_LIB: FAILED to Lock Mutex in TEST.\n"), 2u);
  EXPECT_EQ(capture.Count("FAILED to Unlock Mutex in TEST."), 0u);  // never held

  BT_os_mutex mutex = nullptr;
  ASSERT_EQ(BT_os_mutex_init(&mutex), 0);
  {
    BT_os_mutex_guard lock(&mutex, &traces);
    ASSERT_TRUE(lock.held());
    // Released behind the guard's back (any thread may release the mutex):
    // the guard's own release then fails, once.
    ASSERT_EQ(BT_os_mutex_unlock(&mutex), 0);
    EXPECT_FALSE(lock.unlock());
    EXPECT_FALSE(lock.held());
  }
  // Exactly one, although the scope ended after the failed unlock(): the guard no longer counted
  // itself as holding, so its destructor attempted no second release.
  EXPECT_EQ(capture.Count("[13] Varnholt_LIB: FAILED to Unlock Mutex in TEST.\n"), 1u);

  {
    BT_os_mutex_guard silent(&never_created);  // no texts: fails without a module trace
    EXPECT_FALSE(silent.held());
  }
  EXPECT_EQ(capture.Count("FAILED to Lock Mutex in TEST."), 2u);
  EXPECT_EQ(BT_os_mutex_destroy(&mutex), 0);
  BT_debug_disable();
}

// Gives each test a new mutex and an unsignalled condition. A failed ASSERT in SetUp skips the
// test body, but TearDown still runs, then possibly on null handles.
class CondTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(BT_os_mutex_init(&mutex_), 0);
    ASSERT_EQ(BT_os_cond_init(&cond_, nullptr), 0);
  }
  void TearDown() override {
    BT_os_cond_destroy(&cond_);
    BT_os_mutex_destroy(&mutex_);
  }
  BT_os_mutex mutex_ = nullptr;
  BT_os_cond cond_ = nullptr;
};

TEST_F(CondTest, SignalBeforeTheWaitIsKeptAndTakenOnce) {
  ASSERT_EQ(BT_os_cond_signal(&cond_), 0);

  std::mutex m;
  std::condition_variable cv;
  int waits_done = 0;
  std::thread waiter([&] {
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(BT_os_mutex_lock(&mutex_), 0);
      EXPECT_EQ(BT_os_cond_wait(&cond_, &mutex_), 0);  // returns holding the mutex
      EXPECT_EQ(BT_os_mutex_unlock(&mutex_), 0);
      {
        std::lock_guard<std::mutex> lock(m);
        ++waits_done;
      }
      cv.notify_all();
    }
  });
  // The pending signal ends the first wait at once and is reset by it.
  ASSERT_TRUE(WaitUntil(m, cv, [&] { return waits_done == 1; }));
  {
    std::lock_guard<std::mutex> lock(m);
    // The second wait cannot finish before the signal below. Had the first wait left the condition
    // signalled, the waiter could run on and bring this count to 2.
    EXPECT_EQ(waits_done, 1);
  }
  ASSERT_EQ(BT_os_cond_signal(&cond_), 0);
  ASSERT_TRUE(WaitUntil(m, cv, [&] { return waits_done == 2; }));
  waiter.join();
}

TEST_F(CondTest, WaitOnAnInvalidConditionFailsWithTheMutexHeld) {
  BT_os_cond invalid = nullptr;
  ASSERT_EQ(BT_os_mutex_lock(&mutex_), 0);
  EXPECT_EQ(BT_os_cond_wait(&invalid, &mutex_), -1);
  EXPECT_EQ(BT_os_mutex_unlock(&mutex_), 0);  // it was held again
  EXPECT_EQ(BT_os_cond_signal(&invalid), -1);
}

TEST(ThreadTest, RunsTheRoutineAndIsJoinedByItsOwner) {
  struct Shared {
    // Carries the handle to the new thread, which starts at once and may run before the creator
    // has it stored; get() blocks until the creator hands it over.
    std::promise<BT_os_thread> handle;
    int join_from_itself = 0;
    bool is_current = false;
  } shared;
  BT_os_thread thread = nullptr;
  ASSERT_EQ(BT_os_thread_create(
                &thread, nullptr,
                [](void* argument) {
                  auto* s = static_cast<Shared*>(argument);
                  BT_os_thread self = s->handle.get_future().get();
                  s->is_current = BT_os_thread_is_current(self);
                  // A thread waiting for its own end would never finish, so this has to be
                  // refused. It works on a copy, apart from the creator's handle.
                  s->join_from_itself = BT_os_thread_join(&self);
                },
                &shared),
            0);
  ASSERT_NE(thread, nullptr);
  EXPECT_FALSE(BT_os_thread_is_current(thread));
  shared.handle.set_value(thread);
  EXPECT_EQ(BT_os_thread_join(&thread), 0);
  EXPECT_EQ(thread, nullptr);
  // The plain fields can be read without a lock here, because the join returned only after the
  // routine had ended.
  EXPECT_TRUE(shared.is_current);
  EXPECT_EQ(shared.join_from_itself, -1);
  EXPECT_EQ(BT_os_thread_join(&thread), -1);
  EXPECT_EQ(BT_os_thread_create(&thread, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(thread, nullptr);
}

TEST(MemoryTest, AllocCopyFree) {
  auto* block = static_cast<uint8_t*>(BT_os_mem_alloc(40));
  ASSERT_NE(block, nullptr);
  const uint8_t source[4] = {1, 2, 3, 4};
  // Fills the last four bytes of the 40-byte block, indexes 36 to 39, so source[3], which is 4,
  // lands at index 39.
  EXPECT_EQ(BT_os_mem_copy(block + 36, source, 4), block + 36);
  EXPECT_EQ(block[39], 4);
  BT_os_mem_free(block);
  BT_os_mem_free(nullptr);
  // A request for zero bytes still has to yield a block, so that null keeps its one meaning, out
  // of memory. It is freed like other blocks.
  void* empty = BT_os_mem_alloc(0);
  EXPECT_NE(empty, nullptr);
  BT_os_mem_free(empty);
}

}  // namespace
