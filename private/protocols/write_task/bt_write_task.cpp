#include "private/protocols/write_task/bt_write_task.h"

#include "private/protocols/os/bt_os.h"

namespace {

constexpr const char kSourcePath[] = "private/protocols/write_task/bt_write_task.cpp";

enum : uint8_t {
  kStateInitialised = 0,
  kStateWaiting = 1,
  kStateReady = 2,
  kStateShuttingDown = 3,
};

struct Entry {
  WT_BH_FUNC function;  // null marks a free entry
  void* long_data;      // data longer than the inline area
  uint16_t length;
  bool has_inline;  // the inline area holds the data
  uint8_t inline_data[WT_INLINE_DATA_SIZE];
};

struct Queue {
  uint8_t read;
  uint8_t write;
  uint8_t capacity;
  uint8_t count;
  Entry* entries;
};

struct Module {
  Entry high[WT_QUEUE_CAPACITY[0]];
  Entry middle[WT_QUEUE_CAPACITY[1]];
  Entry low[WT_QUEUE_CAPACITY[2]];
  Queue queues[WT_QUEUE_COUNT];
  uint32_t total;
  uint8_t state;
  BT_os_mutex mutex;
  BT_os_cond cond;
  BT_os_thread thread;
};

Module g_wt;

void Print(uint32_t level, const char* text) {
  BT_debug_print(level, BT_DEBUG_FLAG_WRITE_TASK, "%s", text);
}

void ClearEntry(Entry& entry) {
  entry.function = nullptr;
  entry.long_data = nullptr;
  entry.length = 0;
  entry.has_inline = false;
}

void ClearQueues() {
  Entry* arrays[WT_QUEUE_COUNT] = {g_wt.high, g_wt.middle, g_wt.low};
  for (uint8_t q = 0; q < WT_QUEUE_COUNT; ++q) {
    for (uint8_t i = 0; i < WT_QUEUE_CAPACITY[q]; ++i) ClearEntry(arrays[q][i]);
    g_wt.queues[q] = Queue{0, 0, WT_QUEUE_CAPACITY[q], 0, arrays[q]};
  }
  g_wt.total = 0;
}

// Queues 0 and 1 own the long data handed to them.
bool QueueOwnsLongData(uint8_t queue) { return queue != WT_QUEUE_LOW; }

// Runs the entries of one queue. Returns false when the task is shutting
// down and the pass must end at once.
bool ServiceQueue(uint8_t q) {
  Queue& queue = g_wt.queues[q];
  for (;;) {
    BT_os_mutex_guard lock(&g_wt.mutex);
    if (!lock.held()) return false;
    const uint8_t index = queue.read;
    Entry& entry = queue.entries[index];
    const WT_BH_FUNC function = entry.function;
    void* data = nullptr;
    if (entry.length != 0) data = entry.has_inline ? entry.inline_data : entry.long_data;
    const uint16_t length = entry.length;
    lock.unlock();

    if (function == nullptr) {
      BT_debug_print(BT_DEBUG_LEVEL_INFO, BT_DEBUG_FLAG_WRITE_TASK,
                     "[WT] Queue Type %02X Empty. All Botttom Halves Serviced\n", q);
      return true;
    }

    BT_debug_print(BT_DEBUG_LEVEL_INFO, BT_DEBUG_FLAG_WRITE_TASK,
                   "[WT] Calling Bottom Half for WT Queue %02X Index %u\n", q, index);
    function(data, length);
    BT_debug_print(BT_DEBUG_LEVEL_INFO, BT_DEBUG_FLAG_WRITE_TASK,
                   "[WT] Called Bottom Half for WT Queue %02X Index %u\n", q, index);

    if (!lock.lock()) return false;
    // The entry stays queued; the shutdown releases what it owns.
    if (g_wt.state == kStateShuttingDown) return false;
    if (QueueOwnsLongData(q) && !entry.has_inline) BT_os_mem_free(entry.long_data);
    ClearEntry(entry);
    queue.read = static_cast<uint8_t>((queue.read + 1) % queue.capacity);
    --queue.count;
    --g_wt.total;
  }
}

void ServiceQueues() {
  for (uint8_t q = 0; q < WT_QUEUE_COUNT; ++q) {
    if (!ServiceQueue(q)) return;
  }
}

void TaskMain(void*) {
  Print(BT_DEBUG_LEVEL_INFO, "[WT] Varnholt Write Task - Starting Up!\n");
  for (;;) {
    BT_os_mutex_guard lock(&g_wt.mutex);
    if (!lock.held()) return;
    const uint8_t state = g_wt.state;
    lock.unlock();
    BT_debug_print(BT_DEBUG_LEVEL_INFO, BT_DEBUG_FLAG_WRITE_TASK,
                   "[WT] Core Loop: Write Task State = 0x%02x\n", state);

    switch (state) {
      case kStateInitialised:
        Print(BT_DEBUG_LEVEL_INFO, "[WT] Core Loop: WT Intialized ...\n");
        [[fallthrough]];
      case kStateWaiting:
        Print(BT_DEBUG_LEVEL_INFO, "[WT] Core Loop: Waiting to Service WT Queues ...\n");
        if (!lock.lock()) return;
        while (g_wt.state < kStateReady) {
          if (BT_os_cond_wait(&g_wt.cond, &g_wt.mutex) != 0) break;
        }
        break;
      case kStateReady:
        Print(BT_DEBUG_LEVEL_INFO, "[WT] Core Loop: Ready to Service WT Queues ...\n");
        ServiceQueues();
        if (!lock.lock()) return;
        if (g_wt.state == kStateReady && g_wt.total == 0) g_wt.state = kStateWaiting;
        break;
      default:
        Print(BT_DEBUG_LEVEL_INFO, "[WT] Core Loop: WT Shutting Down ...\n");
        if (lock.lock()) g_wt.state = kStateInitialised;
        return;
    }
  }
}

void ReleasePlatformObjects() {
  if (g_wt.cond != nullptr) BT_os_cond_destroy(&g_wt.cond);
  if (g_wt.mutex != nullptr) BT_os_mutex_destroy(&g_wt.mutex);
}

}  // namespace

uint16_t BT_write_task_init(void) {
  if (g_wt.thread != nullptr) return BT_SUCCESS;

  BT_debug_register_provider();
  Print(BT_DEBUG_LEVEL_VERBOSE, "[WT] Initializing Write Task Module ...\n");
  g_wt.state = kStateInitialised;
  ClearQueues();
  Print(BT_DEBUG_LEVEL_VERBOSE, "[WT] Initialized. Performing Platform Initialization ...\n");

  if (BT_os_mutex_init(&g_wt.mutex) != 0) {
    Print(BT_DEBUG_LEVEL_ERROR, "[WT] FAILED to Initialize Mutex in WT.\n");
    ReleasePlatformObjects();
    return WT_ERR_INIT_FAILED;
  }
  if (BT_os_cond_init(&g_wt.cond, nullptr) != 0) {
    Print(BT_DEBUG_LEVEL_ERROR, "[WT] FAILED to Initialize Conditional Variable in WT.\n");
    ReleasePlatformObjects();
    return WT_ERR_INIT_FAILED;
  }

  Print(BT_DEBUG_LEVEL_VERBOSE, "[WT] Creating Write Task ...\n");
  if (BT_os_thread_create(&g_wt.thread, nullptr, TaskMain, nullptr) != 0) {
    Print(BT_DEBUG_LEVEL_ERROR, "[WT] FATAL ERROR: FAILED to Create Write Task\n");
    ReleasePlatformObjects();
    return BT_FAILURE;
  }
  return BT_SUCCESS;
}

uint16_t BT_write_task_bt_on(void) {
  Print(BT_DEBUG_LEVEL_VERBOSE, "[WT] Performing Bluetooth Init on Write Task module ...\n");
  if (g_wt.mutex != nullptr) {
    BT_os_mutex_guard lock(&g_wt.mutex);
    if (lock.held()) {
      const uint8_t previous = g_wt.state;
      g_wt.state = kStateWaiting;
      if (previous == kStateInitialised) BT_os_cond_signal(&g_wt.cond);
    }
  }
  Print(BT_DEBUG_LEVEL_VERBOSE, "[WT] Performed Bluetooth Init on Write Task module ...\n");
  return BT_SUCCESS;
}

uint16_t BT_write_task_enqueue(uint8_t queue_number, WT_BH_FUNC function, void* data,
                               uint16_t length) {
  if (g_wt.mutex == nullptr) {
    BT_debug_print(BT_DEBUG_LEVEL_ERROR, BT_DEBUG_FLAG_WRITE_TASK,
                   "[WT] Failed to Enqueue. Is Write Task Running (0x%02X)?\n", g_wt.state);
    return WT_ERR_NOT_RUNNING;
  }
  BT_os_mutex_guard lock(&g_wt.mutex);
  if (!lock.held()) return WT_ERR_LOCK_FAILED;

  const uint8_t state = g_wt.state;
  if (state != kStateWaiting && state != kStateReady) {
    lock.unlock();
    BT_debug_print(BT_DEBUG_LEVEL_ERROR, BT_DEBUG_FLAG_WRITE_TASK,
                   "[WT] Failed to Enqueue. Is Write Task Running (0x%02X)?\n", state);
    return WT_ERR_NOT_RUNNING;
  }
  if (function == nullptr) {
    lock.unlock();
    BT_debug_print(BT_DEBUG_LEVEL_ERROR, BT_DEBUG_FLAG_MAP, "[ASSERT] %s:%d `!(NULL == bh_func)`\n",
                   kSourcePath, __LINE__);
    return BT_FAILURE;
  }
  if (queue_number >= WT_QUEUE_COUNT) {
    lock.unlock();
    BT_debug_print(BT_DEBUG_LEVEL_ERROR, BT_DEBUG_FLAG_WRITE_TASK,
                   "[WT] WT Enqueue FAILED. Invalid Queue 0x%02X\n", queue_number);
    return BT_FAILURE;
  }

  Queue& queue = g_wt.queues[queue_number];
  Entry& entry = queue.entries[queue.write];
  if (entry.function != nullptr) {
    lock.unlock();
    Print(BT_DEBUG_LEVEL_ERROR, "[WT] WT Enqueue FAILED. Queue is FULL !!\n");
    return WT_ERR_QUEUE_FULL;
  }

  entry.function = function;
  entry.length = length;
  entry.long_data = nullptr;
  entry.has_inline = false;
  if (data != nullptr && length != 0) {
    if (length <= WT_INLINE_DATA_SIZE) {
      BT_os_mem_copy(entry.inline_data, data, length);
      entry.has_inline = true;
    } else {
      entry.long_data = data;
    }
  }
  queue.write = static_cast<uint8_t>((queue.write + 1) % queue.capacity);
  ++queue.count;
  ++g_wt.total;

  const bool wake = g_wt.state == kStateWaiting;
  if (wake) g_wt.state = kStateReady;
  const bool unlocked = lock.unlock();
  // Woken after the release: a task woken under the lock would block on it
  // at once and need a second wake-up.
  if (wake) BT_os_cond_signal(&g_wt.cond);
  if (!unlocked) return WT_ERR_UNLOCK_FAILED;
  return BT_SUCCESS;
}

void BT_write_task_shutdown(void) {
  if (g_wt.thread == nullptr) {
    ReleasePlatformObjects();
    return;
  }
  if (BT_os_thread_is_current(g_wt.thread)) return;

  {
    BT_os_mutex_guard lock(&g_wt.mutex);
    if (lock.held()) {
      g_wt.state = kStateShuttingDown;
      BT_os_cond_signal(&g_wt.cond);
    }
  }
  BT_os_thread_join(&g_wt.thread);

  for (uint8_t q = 0; q < WT_QUEUE_COUNT; ++q) {
    Queue& queue = g_wt.queues[q];
    for (uint8_t i = 0; i < queue.capacity; ++i) {
      Entry& entry = queue.entries[i];
      if (entry.function != nullptr && QueueOwnsLongData(q) && !entry.has_inline) {
        BT_os_mem_free(entry.long_data);
      }
    }
  }
  ClearQueues();
  g_wt.state = kStateInitialised;
  ReleasePlatformObjects();
}
