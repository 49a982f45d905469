#include "private/protocols/timer/bt_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/debug_output.h"
#include "private/protocols/os/bt_os.h"
#include "private/protocols/os/bt_os_testing.h"
#include "private/protocols/timer/bt_timer_seconds.h"
#include "private/protocols/write_task/bt_write_task.h"

namespace {

std::atomic<uint32_t> g_seconds{1000};
uint32_t FakeNow(void*) { return g_seconds.load(); }

// What the timer callbacks saw, in the order they ran.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> entries;

  void Add(std::string entry) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      entries.push_back(std::move(entry));
    }
    changed.notify_all();
  }
  bool WaitFor(const std::string& entry) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& e : entries) {
        if (e == entry) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
};

Journal* g_journal = nullptr;

void Record(void* data, uint16_t length) {
  g_journal->Add(data == nullptr ? std::string("<null>")
                                 : std::string(static_cast<const char*>(data), length));
}

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_journal = &journal_;
    g_seconds = 1000;
    BT_debug_register_provider();
    BT_debug_enable(5, 0x3FFF);
    ASSERT_EQ(BT_write_task_init(), BT_SUCCESS);
    if (write_task_on_) {
      ASSERT_EQ(BT_write_task_bt_on(), BT_SUCCESS);
    }
    BT_timer_set_clock(FakeNow, nullptr);
    BT_timer_init();
    BT_timer_bt_on();
  }
  void TearDown() override {
    BT_timer_shutdown();
    BT_write_task_shutdown();
    BT_timer_set_clock(nullptr, nullptr);
    BT_debug_disable();
    g_journal = nullptr;
  }

  uint16_t Add(BT_TIMER_HANDLE* handle, uint16_t timeout, const char* name) {
    return BT_timer_add(handle, timeout, Record, name, static_cast<uint16_t>(std::strlen(name)));
  }

  // Moves the clock on and lets the timer task look at the list; returns
  // once every callback that became due has run.
  void Advance(uint32_t seconds) {
    g_seconds += seconds;
    BT_timer_tick();
    DrainWriteTask();
  }

  // Timer callbacks run from queue 0, first in first out: once a marker
  // queued there has run, every callback queued before it has run too.
  void DrainWriteTask() {
    static std::atomic<int> counter{0};
    const std::string marker = "drained-" + std::to_string(counter++);
    ASSERT_EQ(BT_write_task_enqueue(WT_QUEUE_HIGH, Record, const_cast<char*>(marker.c_str()),
                                    static_cast<uint16_t>(marker.size())),
              BT_SUCCESS);
    ASSERT_TRUE(journal_.WaitFor(marker));
    std::lock_guard<std::mutex> lock(journal_.mutex);
    journal_.entries.pop_back();
  }

  bool write_task_on_ = true;
  plat::debug_output::Capture capture_;
  Journal journal_;
};

TEST_F(TimerTest, TimersFireInExpiryOrderAndEqualExpiriesInAddingOrder) {
  BT_TIMER_HANDLE h[4] = {};
  ASSERT_EQ(Add(&h[0], 3, "A"), BT_SUCCESS);
  ASSERT_EQ(Add(&h[1], 1, "B"), BT_SUCCESS);
  ASSERT_EQ(Add(&h[2], 2, "C"), BT_SUCCESS);
  ASSERT_EQ(Add(&h[3], 1, "D"), BT_SUCCESS);
  // Handles name distinct slots of the table.
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) EXPECT_NE(h[i], h[j]);
  }

  Advance(0);
  EXPECT_TRUE(journal_.Entries().empty());
  Advance(1);
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"B", "D"}));
  Advance(1);
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"B", "D", "C"}));
  Advance(5);
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"B", "D", "C", "A"}));
  EXPECT_TRUE(
      capture_.Contains("Timer Task: Timer Q Empty. Serviced All Entities. Returning Back.\n"));
}

TEST_F(TimerTest, TimeoutZeroFiresOnTheNextPass) {
  BT_TIMER_HANDLE handle = nullptr;
  ASSERT_EQ(BT_timer_add(&handle, 0, Record, nullptr, 0), BT_SUCCESS);
  ASSERT_TRUE(journal_.WaitFor("<null>"));
}

TEST_F(TimerTest, DeletedTimerNeverRunsAndCanBeStartedAgain) {
  BT_TIMER_HANDLE first = nullptr;
  BT_TIMER_HANDLE other = nullptr;
  ASSERT_EQ(Add(&first, 2, "stopped"), BT_SUCCESS);
  ASSERT_EQ(Add(&other, 5, "other"), BT_SUCCESS);
  EXPECT_EQ(BT_timer_delete(first), BT_SUCCESS);
  EXPECT_TRUE(capture_.Contains("Successfully Deleted Timer Element for Handle"));
  EXPECT_EQ(BT_timer_delete(first), TIMER_ERR_NOT_FOUND);

  // Restart: the same work added again fires at its new expiry.
  Advance(1);
  BT_TIMER_HANDLE restarted = nullptr;
  ASSERT_EQ(Add(&restarted, 2, "restarted"), BT_SUCCESS);
  Advance(1);
  EXPECT_TRUE(journal_.Entries().empty());
  Advance(1);
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"restarted"}));

  // Deleting the only pending timer empties the list; the task goes idle.
  EXPECT_EQ(BT_timer_delete(other), BT_SUCCESS);
  capture_.Clear();
  Advance(10);
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"restarted"}));
  EXPECT_TRUE(capture_.Contains("Timer Task: Timer Q Empty."));
  EXPECT_EQ(BT_timer_delete(other), TIMER_ERR_LIST_EMPTY);
  EXPECT_TRUE(capture_.Contains("FAILED to find Timer Element. Handle = "));
  EXPECT_TRUE(capture_.Contains("Error Code = 0x1213\n"));
}

TEST_F(TimerTest, FiredTimerIsNoLongerInTheList) {
  BT_TIMER_HANDLE fired = nullptr;
  BT_TIMER_HANDLE pending = nullptr;
  ASSERT_EQ(Add(&fired, 1, "fired"), BT_SUCCESS);
  ASSERT_EQ(Add(&pending, 9, "pending"), BT_SUCCESS);
  Advance(1);
  ASSERT_EQ(journal_.Entries(), (std::vector<std::string>{"fired"}));
  EXPECT_EQ(BT_timer_delete(fired), TIMER_ERR_NOT_FOUND);
  EXPECT_EQ(BT_timer_delete(pending), BT_SUCCESS);
  EXPECT_EQ(BT_timer_delete(fired), TIMER_ERR_LIST_EMPTY);
  EXPECT_EQ(BT_timer_delete(nullptr), TIMER_ERR_NULL_HANDLE);
}

TEST_F(TimerTest, TwentyFirstTimerIsRefusedAndTheOthersStayIntact) {
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    // (A literal joined to a temporary string trips a false overlap error of GCC 12 at -O3.)
    const std::string number = std::to_string(i);
    names.push_back("t" + number);
  }
  BT_TIMER_HANDLE handles[20] = {};
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Add(&handles[i], 3, names[i].c_str()), BT_SUCCESS);

  BT_TIMER_HANDLE refused = nullptr;
  EXPECT_EQ(Add(&refused, 1, "refused"), TIMER_ERR_LIST_FULL);
  EXPECT_EQ(refused, nullptr);
  EXPECT_TRUE(capture_.Contains("FAILED to Allocate New Timer Entity. Timer List FULL !\n"));
  EXPECT_TRUE(capture_.Contains("FAILED to Add New Timer to Timer Queue. Error Code = 0x1214\n"));
  // Long data of a refused add is not kept (the sanitizer build checks).
  const std::string long_data(100, 'z');
  EXPECT_EQ(BT_timer_add(&refused, 1, Record, long_data.data(), 100), TIMER_ERR_LIST_FULL);

  Advance(3);
  EXPECT_EQ(journal_.Entries(), names);
}

TEST_F(TimerTest, RefusesNullHandleAndNullCallback) {
  BT_TIMER_HANDLE handle = nullptr;
  EXPECT_EQ(BT_timer_add(nullptr, 1, Record, nullptr, 0), TIMER_ERR_NULL_HANDLE);
  EXPECT_TRUE(capture_.Contains("NULL Argument Unacceptable for Timer Handles.\n"));
  EXPECT_EQ(BT_timer_add(&handle, 1, nullptr, nullptr, 0), TIMER_ERR_NULL_CALLBACK);
  EXPECT_TRUE(capture_.Contains("FAILED to Add New Timer Element. NULL Callback.\n"));
  EXPECT_EQ(handle, nullptr);
}

TEST_F(TimerTest, CallbackDataIsCopiedWhenAdded) {
  char short_data[] = "short";
  std::string long_data(40, 'L');
  long_data[39] = '!';
  BT_TIMER_HANDLE a = nullptr;
  BT_TIMER_HANDLE b = nullptr;
  ASSERT_EQ(BT_timer_add(&a, 1, Record, short_data, 5), BT_SUCCESS);
  ASSERT_EQ(BT_timer_add(&b, 1, Record, long_data.data(), 40), BT_SUCCESS);
  const std::string expected_long = long_data;
  std::memset(short_data, '#', 5);
  long_data.assign(40, '#');
  long_data.shrink_to_fit();
  Advance(1);
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"short", expected_long}));
}

// A callback that stops its own timer and starts another.
struct SelfStop {
  BT_TIMER_HANDLE handle = nullptr;
  uint16_t delete_result = 0;
  BT_TIMER_HANDLE next = nullptr;
  uint16_t add_result = 0xEEEE;
};
SelfStop g_self_stop;

void StopOwnTimer(void*, uint16_t) {
  g_self_stop.delete_result = BT_timer_delete(g_self_stop.handle);
  g_self_stop.add_result = BT_timer_add(&g_self_stop.next, 1, Record, "next", 4);
  g_journal->Add("self");
}

TEST_F(TimerTest, CallbackMayStopItsOwnTimerAndAddAnother) {
  g_self_stop = SelfStop{};
  ASSERT_EQ(BT_timer_add(&g_self_stop.handle, 1, StopOwnTimer, nullptr, 0), BT_SUCCESS);
  Advance(1);
  ASSERT_EQ(journal_.Entries(), (std::vector<std::string>{"self"}));
  // Its timer had already left the list when the callback ran.
  EXPECT_EQ(g_self_stop.delete_result, TIMER_ERR_LIST_EMPTY);
  EXPECT_EQ(g_self_stop.add_result, BT_SUCCESS);
  Advance(1);
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"self", "next"}));
}

class TimerWithoutWriteTaskTest : public TimerTest {
 protected:
  TimerWithoutWriteTaskTest() { write_task_on_ = false; }
};

TEST_F(TimerWithoutWriteTaskTest, DueTimerRefusedByTheWriteTaskStaysAtTheHead) {
  BT_TIMER_HANDLE handle = nullptr;
  std::string long_data(48, 'd');
  ASSERT_EQ(BT_timer_add(&handle, 1, Record, long_data.data(), 48), BT_SUCCESS);
  g_seconds += 1;
  BT_timer_tick();
  EXPECT_TRUE(capture_.Contains("Timer Task: FAILED to Enqueue Timer Handle"));
  EXPECT_TRUE(capture_.Contains("Error Code = 0x1111\n"));
  BT_timer_tick();
  EXPECT_GE(capture_.Count("Timer Task: FAILED to Enqueue Timer Handle"), 2u);

  ASSERT_EQ(BT_write_task_bt_on(), BT_SUCCESS);
  Advance(1);
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{long_data}));
  EXPECT_EQ(BT_timer_delete(handle), TIMER_ERR_LIST_EMPTY);
}

TEST_F(TimerTest, ShutdownDropsPendingTimers) {
  BT_TIMER_HANDLE handle = nullptr;
  const std::string long_data(64, 'p');
  ASSERT_EQ(BT_timer_add(&handle, 100, Record, long_data.data(), 64), BT_SUCCESS);
  BT_timer_shutdown();
  EXPECT_TRUE(capture_.Contains("Varnholt Timer Task - Shutting Down ...\n"));
  EXPECT_EQ(BT_timer_add(&handle, 1, Record, nullptr, 0), TIMER_ERR_LOCK_FAILED);
  // Initialised again, the library starts empty.
  BT_timer_init();
  BT_timer_bt_on();
  EXPECT_EQ(BT_timer_delete(handle), TIMER_ERR_LIST_EMPTY);
}

// Adds and deletes from several threads while the task fires. The deleted
// timers are never due (the clock does not reach them), so a delete never
// meets a slot that already carries someone else's timer.
TEST_F(TimerTest, ConcurrentAddsAndDeletes) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::atomic<bool> done{false};
  // A pending timer that is not due makes the task wait for a tick.
  std::thread ticker([&] {
    while (!done.load()) {
      BT_timer_tick();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // (Named first: see TwentyFirstTimerIsRefusedAndTheOthersStayIntact.)
        const std::string thread_id = std::to_string(t), round = std::to_string(i);
        const std::string name = "k" + thread_id + "-" + round;
        BT_TIMER_HANDLE keep = nullptr;
        BT_TIMER_HANDLE drop = nullptr;
        // At most two timers per thread are pending at once: never full.
        ASSERT_EQ(BT_timer_add(&drop, 30, Record, "never", 5), BT_SUCCESS);
        ASSERT_EQ(BT_timer_add(&keep, 0, Record, name.data(), static_cast<uint16_t>(name.size())),
                  BT_SUCCESS);
        EXPECT_EQ(BT_timer_delete(drop), BT_SUCCESS);
        ASSERT_TRUE(journal_.WaitFor(name));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  done = true;
  ticker.join();
  DrainWriteTask();
  EXPECT_EQ(journal_.Entries().size(), static_cast<size_t>(kThreads * kRounds));
}

// The library on the system clock (no replaced clock, real seconds).
class TimerSystemClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_journal = &journal_;
    ASSERT_EQ(BT_write_task_init(), BT_SUCCESS);
    ASSERT_EQ(BT_write_task_bt_on(), BT_SUCCESS);
    BT_timer_init();
    BT_timer_bt_on();
  }
  void TearDown() override {
    BT_timer_shutdown();
    BT_write_task_shutdown();
    g_journal = nullptr;
  }

  Journal journal_;
};

TEST_F(TimerSystemClockTest, RunsOnTheSystemClockAndStopsPromptly) {
  BT_TIMER_HANDLE now = nullptr;
  BT_TIMER_HANDLE later = nullptr;
  ASSERT_EQ(BT_timer_add(&later, 3600, Record, "later", 5), BT_SUCCESS);
  ASSERT_EQ(BT_timer_add(&now, 0, Record, "now", 3), BT_SUCCESS);
  ASSERT_TRUE(journal_.WaitFor("now"));
  // The task is pausing between passes; the shutdown ends the pause.
  const auto start = std::chrono::steady_clock::now();
  BT_timer_shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(journal_.Entries(), std::vector<std::string>{"now"});
}

TEST(TimerSecondCounterTest, CountsWholeSecondsFromTheLastFreshSecond) {
  using std::chrono::milliseconds;
  bt_timer::SecondCounter seconds;
  seconds.RestartAt(milliseconds(10'999));  // 10 whole seconds of the clock so far
  struct Case {
    int64_t at_ms;
    uint32_t count;
  };
  // Not 11 at 11,000 ms: the second started at 10,999 ms.
  for (const Case c : std::vector<Case>{
           {10'999, 10}, {11'000, 10}, {11'998, 10}, {11'999, 11}, {14'500, 13}, {5'000, 10}}) {
    EXPECT_EQ(seconds.At(milliseconds(c.at_ms)), c.count) << c.at_ms << " ms";
  }
  // A fresh second keeps the count reached: it never goes back.
  seconds.RestartAt(milliseconds(14'500));
  EXPECT_EQ(seconds.At(milliseconds(14'500)), 13u);
  EXPECT_EQ(seconds.At(milliseconds(15'499)), 13u);
  EXPECT_EQ(seconds.At(milliseconds(15'500)), 14u);
}

// A one-second timer added to an empty list runs a full second after it was
// added, wherever the task is in its pause between passes. Here the task
// makes its passes at the middle of the clock's seconds (it passed over a
// long timer, since deleted), and the timer is added at the very end of a
// second: on a count of the clock's own seconds it was due at the next pass,
// half a second on.
TEST_F(TimerSystemClockTest, AOneSecondTimerOnAnEmptyListRunsAFullSecondLater) {
  using Clock = std::chrono::steady_clock;
  const auto second =
      std::chrono::time_point_cast<std::chrono::seconds>(Clock::now()) + std::chrono::seconds(1);
  std::this_thread::sleep_until(second + std::chrono::milliseconds(500));
  BT_TIMER_HANDLE handle = nullptr;
  ASSERT_EQ(BT_timer_add(&handle, 3600, Record, "long", 4), BT_SUCCESS);
  std::this_thread::sleep_until(second + std::chrono::milliseconds(999));
  ASSERT_EQ(BT_timer_delete(handle), BT_SUCCESS);
  const auto added = Clock::now();
  ASSERT_EQ(BT_timer_add(&handle, 1, Record, "brsf", 4), BT_SUCCESS);
  ASSERT_TRUE(journal_.WaitFor("brsf"));
  EXPECT_GE(Clock::now() - added, std::chrono::seconds(1));
  EXPECT_EQ(journal_.Entries(), std::vector<std::string>{"brsf"});
}

TEST(TimerLifecycleTest, FailedInitialisationIsTracedAndRefusesTimers) {
  plat::debug_output::Capture capture;
  BT_debug_register_provider();
  BT_debug_enable(5, 0x3FFF);
  struct Case {
    BT_os_testing_object kind;
    uint32_t count;
    const char* message;
  };
  const Case cases[] = {
      {BT_os_testing_object::kMutex, 1, "FAILED to Initialize Mutex in TIMER.\n"},
      {BT_os_testing_object::kCond, 1, "FAILED to Initialize Conditional Variable in TIMER.\n"},
      {BT_os_testing_object::kThread, 1, "FAILED to Create Timer Task.\n"},
  };
  for (const Case& c : cases) {
    capture.Clear();
    BT_os_testing_fail_next(c.kind, c.count);
    BT_timer_init();
    EXPECT_TRUE(capture.Contains(c.message)) << c.message;
    BT_timer_bt_on();
    BT_TIMER_HANDLE handle = nullptr;
    EXPECT_EQ(BT_timer_add(&handle, 1, Record, nullptr, 0), TIMER_ERR_LOCK_FAILED);
    EXPECT_EQ(BT_timer_delete(reinterpret_cast<BT_TIMER_HANDLE>(&handle)), TIMER_ERR_LOCK_FAILED);
    BT_timer_shutdown();
  }
  // A later initialisation succeeds.
  BT_timer_init();
  BT_TIMER_HANDLE handle = nullptr;
  EXPECT_EQ(BT_timer_add(&handle, 1, Record, nullptr, 0), BT_SUCCESS);
  BT_timer_shutdown();
  BT_debug_disable();
}

}  // namespace
