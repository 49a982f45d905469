#include "private/protocols/write_task/bt_write_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/debug_output.h"
#include "private/protocols/os/bt_os.h"
#include "private/protocols/os/bt_os_testing.h"

namespace {

// What the bottom halves saw, in the order they ran.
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
  bool WaitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return entries.size() >= count; });
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
};

Journal* g_journal = nullptr;

// A bottom half that records its data as text.
void RecordText(void* data, uint16_t length) {
  g_journal->Add(data == nullptr ? std::string("<null>")
                                 : std::string(static_cast<const char*>(data), length));
}

// A bottom half that holds the task until the test opens the gate.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
};
Gate* g_gate = nullptr;

void HoldAtGate(void*, uint16_t) {
  std::unique_lock<std::mutex> lock(g_gate->mutex);
  g_gate->entered = true;
  g_gate->changed.notify_all();
  g_gate->changed.wait_for(lock, std::chrono::seconds(10), [] { return g_gate->open; });
}

class WriteTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_journal = &journal_;
    g_gate = &gate_;
    BT_debug_register_provider();
    BT_debug_enable(5, 0x3FFF);
    ASSERT_EQ(BT_write_task_init(), BT_SUCCESS);
    ASSERT_EQ(BT_write_task_bt_on(), BT_SUCCESS);
  }
  void TearDown() override {
    OpenGate();
    BT_write_task_shutdown();
    BT_debug_disable();
    g_journal = nullptr;
    g_gate = nullptr;
  }

  // Occupies the task with a bottom half on the given queue until OpenGate.
  void CloseGate(uint8_t queue) {
    ASSERT_EQ(BT_write_task_enqueue(queue, HoldAtGate, nullptr, 0), BT_SUCCESS);
    std::unique_lock<std::mutex> lock(gate_.mutex);
    ASSERT_TRUE(
        gate_.changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate_.entered; }));
  }
  void OpenGate() {
    {
      std::lock_guard<std::mutex> lock(gate_.mutex);
      gate_.open = true;
    }
    gate_.changed.notify_all();
  }

  uint16_t EnqueueText(uint8_t queue, const char* text) {
    return BT_write_task_enqueue(queue, RecordText, const_cast<char*>(text),
                                 static_cast<uint16_t>(std::strlen(text)));
  }

  plat::debug_output::Capture capture_;
  Journal journal_;
  Gate gate_;
};

TEST_F(WriteTaskTest, RunsQueuedBottomHalvesHighestPriorityFirst) {
  CloseGate(WT_QUEUE_HIGH);
  ASSERT_EQ(EnqueueText(2, "low-1"), BT_SUCCESS);
  ASSERT_EQ(EnqueueText(1, "middle-1"), BT_SUCCESS);
  ASSERT_EQ(EnqueueText(0, "high-1"), BT_SUCCESS);
  ASSERT_EQ(EnqueueText(2, "low-2"), BT_SUCCESS);
  ASSERT_EQ(EnqueueText(0, "high-2"), BT_SUCCESS);
  OpenGate();
  ASSERT_TRUE(journal_.WaitForCount(5));
  EXPECT_EQ(journal_.Entries(),
            (std::vector<std::string>{"high-1", "high-2", "middle-1", "low-1", "low-2"}));
}

void EnqueueFollowUps(void*, uint16_t) {
  g_journal->Add("first");
  BT_write_task_enqueue(0, RecordText, const_cast<char*>("high, next pass"), 15);
  BT_write_task_enqueue(2, RecordText, const_cast<char*>("low, same pass"), 14);
}

// A pass runs queue 0, then 1, then 2: what is added to the queue being
// serviced runs in the same pass, what is added to a queue the pass has
// already left waits for the next one.
TEST_F(WriteTaskTest, EntryAddedToTheQueueBeingServicedRunsInTheSamePass) {
  ASSERT_EQ(BT_write_task_enqueue(2, EnqueueFollowUps, nullptr, 0), BT_SUCCESS);
  ASSERT_TRUE(journal_.WaitForCount(3));
  EXPECT_EQ(journal_.Entries(),
            (std::vector<std::string>{"first", "low, same pass", "high, next pass"}));
}

TEST_F(WriteTaskTest, EachQueueHoldsItsFullCapacity) {
  for (uint8_t queue = 0; queue < WT_QUEUE_COUNT; ++queue) {
    SCOPED_TRACE(queue);
    journal_.entries.clear();
    {
      std::lock_guard<std::mutex> lock(gate_.mutex);
      gate_.entered = false;
      gate_.open = false;
    }
    CloseGate(queue == WT_QUEUE_HIGH ? WT_QUEUE_LOW : WT_QUEUE_HIGH);
    const uint8_t capacity = WT_QUEUE_CAPACITY[queue];
    for (unsigned i = 0; i < capacity; ++i) ASSERT_EQ(EnqueueText(queue, "x"), BT_SUCCESS) << i;
    capture_.Clear();
    EXPECT_EQ(EnqueueText(queue, "refused"), WT_ERR_QUEUE_FULL);
    EXPECT_TRUE(capture_.Contains("[WT] WT Enqueue FAILED. Queue is FULL !!\n"));
    OpenGate();
    ASSERT_TRUE(journal_.WaitForCount(capacity));
    // The queue works on after being full, with the indices wrapped.
    ASSERT_EQ(EnqueueText(queue, "after"), BT_SUCCESS);
    ASSERT_TRUE(journal_.WaitForCount(capacity + 1u));
    EXPECT_EQ(journal_.Entries().back(), "after");
  }
}

TEST_F(WriteTaskTest, ShortDataIsCopiedLongDataFollowsTheQueuesOwnership) {
  CloseGate(WT_QUEUE_HIGH);
  char short_text[] = "copied at enqueue";
  ASSERT_EQ(BT_write_task_enqueue(0, RecordText, short_text, sizeof(short_text) - 1), BT_SUCCESS);
  std::memset(short_text, '#', sizeof(short_text) - 1);

  // 40 bytes on queue 0 pass to the task, which releases them after the call.
  const std::string forty(40, 'h');
  void* owned = BT_os_mem_alloc(40);
  BT_os_mem_copy(owned, forty.data(), 40);
  ASSERT_EQ(BT_write_task_enqueue(0, RecordText, owned, 40), BT_SUCCESS);

  // The same on queue 2 stays the caller's.
  std::string kept(40, 'l');
  ASSERT_EQ(BT_write_task_enqueue(2, RecordText, kept.data(), 40), BT_SUCCESS);

  ASSERT_EQ(BT_write_task_enqueue(1, RecordText, nullptr, 0), BT_SUCCESS);
  OpenGate();
  ASSERT_TRUE(journal_.WaitForCount(4));
  EXPECT_EQ(journal_.Entries(),
            (std::vector<std::string>{"copied at enqueue", forty, "<null>", std::string(40, 'l')}));
  EXPECT_EQ(kept, std::string(40, 'l'));  // still valid: the task did not release it
}

TEST_F(WriteTaskTest, RefusesNullFunctionAndUnknownQueue) {
  EXPECT_EQ(BT_write_task_enqueue(0, nullptr, nullptr, 0), BT_FAILURE);
  EXPECT_TRUE(capture_.Contains("[ASSERT] private/protocols/write_task/bt_write_task.cpp:"));
  EXPECT_TRUE(capture_.Contains("`!(NULL == bh_func)`\n"));
  EXPECT_EQ(EnqueueText(3, "bad queue"), BT_FAILURE);
  EXPECT_EQ(EnqueueText(255, "bad queue"), BT_FAILURE);

  // Nothing of the refused calls was queued.
  ASSERT_EQ(EnqueueText(2, "marker"), BT_SUCCESS);
  ASSERT_TRUE(journal_.WaitForCount(1));
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"marker"}));
}

TEST_F(WriteTaskTest, ShutdownReleasesLongDataStillQueued) {
  CloseGate(WT_QUEUE_LOW);
  void* owned = BT_os_mem_alloc(100);
  std::memset(owned, 'q', 100);
  ASSERT_EQ(BT_write_task_enqueue(0, RecordText, owned, 100), BT_SUCCESS);
  // Whether the entry runs before the task sees the shutdown or not, its
  // block is released exactly once (the sanitizer build checks).
  OpenGate();
  BT_write_task_shutdown();
  EXPECT_EQ(EnqueueText(0, "after shutdown"), WT_ERR_NOT_RUNNING);
}

TEST(WriteTaskLifecycleTest, RefusesWorkBeforeBluetoothOn) {
  plat::debug_output::Capture capture;
  BT_debug_register_provider();
  BT_debug_enable(5, 0x3FFF);
  EXPECT_EQ(BT_write_task_enqueue(0, RecordText, nullptr, 0),
            WT_ERR_NOT_RUNNING);  // not initialised
  ASSERT_EQ(BT_write_task_init(), BT_SUCCESS);
  EXPECT_TRUE(capture.Contains("[WT] Initializing Write Task Module ...\n"));
  EXPECT_EQ(BT_write_task_enqueue(0, RecordText, nullptr, 0), WT_ERR_NOT_RUNNING);
  EXPECT_TRUE(capture.Contains("[WT] Failed to Enqueue. Is Write Task Running (0x00)?\n"));

  Journal journal;
  g_journal = &journal;
  ASSERT_EQ(BT_write_task_bt_on(), BT_SUCCESS);
  ASSERT_EQ(BT_write_task_enqueue(0, RecordText, const_cast<char*>("on"), 2), BT_SUCCESS);
  ASSERT_TRUE(journal.WaitForCount(1));
  BT_write_task_shutdown();
  g_journal = nullptr;
  // Shut down twice and initialised again: a fresh module.
  BT_write_task_shutdown();
  ASSERT_EQ(BT_write_task_init(), BT_SUCCESS);
  EXPECT_EQ(BT_write_task_enqueue(0, RecordText, nullptr, 0), WT_ERR_NOT_RUNNING);
  BT_write_task_shutdown();
  BT_debug_disable();
}

TEST(WriteTaskLifecycleTest, InitialisationFailsWhenAPlatformObjectCannotBeCreated) {
  plat::debug_output::Capture capture;
  BT_debug_register_provider();
  BT_debug_enable(5, 0x3FFF);
  struct Case {
    BT_os_testing_object kind;
    uint16_t result;
    const char* message;
  };
  const Case cases[] = {
      {BT_os_testing_object::kMutex, WT_ERR_INIT_FAILED,
       "[WT] FAILED to Initialize Mutex in WT.\n"},
      {BT_os_testing_object::kCond, WT_ERR_INIT_FAILED,
       "[WT] FAILED to Initialize Conditional Variable in WT.\n"},
      {BT_os_testing_object::kThread, BT_FAILURE,
       "[WT] FATAL ERROR: FAILED to Create Write Task\n"},
  };
  for (const Case& c : cases) {
    capture.Clear();
    BT_os_testing_fail_next(c.kind, 1);
    EXPECT_EQ(BT_write_task_init(), c.result);
    EXPECT_TRUE(capture.Contains(c.message)) << c.message;
    // The module stays uninitialised: work is refused, not queued forever.
    EXPECT_EQ(BT_write_task_bt_on(), BT_SUCCESS);
    EXPECT_EQ(BT_write_task_enqueue(0, RecordText, nullptr, 0), WT_ERR_NOT_RUNNING);
    BT_write_task_shutdown();
  }
  // A later initialisation succeeds.
  ASSERT_EQ(BT_write_task_init(), BT_SUCCESS);
  BT_write_task_shutdown();
  BT_debug_disable();
}

}  // namespace
