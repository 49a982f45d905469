#include "private/protocols/timer/bt_timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "private/protocols/os/bt_os.h"
#include "private/protocols/timer/bt_timer_seconds.h"
#include "private/protocols/write_task/bt_write_task.h"

struct BT_TIMER_ENTITY {
  BT_TIMER_HANDLE handle;  // names this slot; set once
  BT_TIMER_CB callback;
  void* heap_data;  // the library's copy of data longer than the inline area
  BT_TIMER_ENTITY* next;
  uint8_t inline_data[TIMER_INLINE_DATA_SIZE];
  uint32_t expiry;  // clock second at which the timer is due
  uint16_t timeout;
  uint16_t length;
  uint8_t in_use;
};

namespace {

enum : uint8_t {
  kStateInit = 0,
  kStateIdle = 1,
  kStateRunning = 2,
  kStateShutdown = 3,
  kStateFired = 4,
};

struct Library {
  BT_TIMER_ENTITY table[TIMER_MAX_ENTITIES];
  BT_TIMER_ENTITY* head;
  BT_TIMER_ENTITY* tail;
  // Written under the list mutex; atomic so BT_timer_tick may look at it.
  std::atomic<uint8_t> state;
  BT_os_mutex list_mutex;
  BT_os_mutex task_mutex;
  BT_os_cond task_cond;
  BT_os_thread thread;
  bt_timer::SecondCounter seconds;  // the system clock's count; under the list mutex
};

Library g_timer;

// How the task waits between passes while the head is not yet due, and the
// clock it reads. With the system clock the wait is one real second; with a
// replaced clock it lasts until BT_timer_tick.
struct Pacer {
  enum class Where { kRunning, kPausing, kIdle };

  std::mutex mutex;
  std::condition_variable changed;
  BT_TIMER_CLOCK_FN now = nullptr;
  void* context = nullptr;
  bool stopping = false;
  bool tick_pending = false;
  Where where = Where::kRunning;
};

Pacer& ThePacer() {
  static Pacer pacer;
  return pacer;
}

// The current second. Called with the list mutex held; `fresh_second`
// (only for a timer added to an empty list) starts a new second of the
// system clock's count first.
uint32_t Now(bool fresh_second = false) {
  Pacer& p = ThePacer();
  BT_TIMER_CLOCK_FN now;
  void* context;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    now = p.now;
    context = p.context;
  }
  if (now != nullptr) return now(context);
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  if (fresh_second) g_timer.seconds.RestartAt(since);
  return g_timer.seconds.At(since);
}

void SetWhere(Pacer::Where where) {
  Pacer& p = ThePacer();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.where = where;
    // A tick given while the task was on its way to an idle wait has
    // nothing left to wake.
    if (where == Pacer::Where::kIdle) p.tick_pending = false;
  }
  p.changed.notify_all();
}

// The one-second pause between passes.
void Pause() {
  Pacer& p = ThePacer();
  std::unique_lock<std::mutex> lock(p.mutex);
  p.where = Pacer::Where::kPausing;
  p.changed.notify_all();
  if (p.now == nullptr) {
    p.changed.wait_for(lock, std::chrono::seconds(1), [&] { return p.stopping; });
  } else {
    p.changed.wait(lock, [&] { return p.stopping || p.tick_pending; });
    p.tick_pending = false;
  }
  p.where = Pacer::Where::kRunning;
  p.changed.notify_all();
}

void Print(uint32_t level, const char* text) {
  BT_debug_print(level, BT_DEBUG_FLAG_TIMER, "%s", text);
}

void PrintPlatform(const char* text) {
  BT_debug_print(BT_DEBUG_LEVEL_ERROR, BT_DEBUG_FLAG_OS, "%s", text);
}

void ClearEntity(BT_TIMER_ENTITY& entity) {
  entity.callback = nullptr;
  entity.heap_data = nullptr;
  entity.next = nullptr;
  entity.expiry = 0;
  entity.timeout = 0;
  entity.length = 0;
  entity.in_use = 0;
}

// Drops every timer in the table, releasing the data copies.
void ReleaseAllEntities() {
  for (BT_TIMER_ENTITY& entity : g_timer.table) {
    if (entity.in_use != 0) BT_os_mem_free(entity.heap_data);
    entity.handle = &entity;
    ClearEntity(entity);
  }
  g_timer.head = nullptr;
  g_timer.tail = nullptr;
}

void InsertByExpiry(BT_TIMER_ENTITY* entity) {
  if (g_timer.head == nullptr) {
    g_timer.head = entity;
    g_timer.tail = entity;
    return;
  }
  if (g_timer.head->expiry > entity->expiry) {
    entity->next = g_timer.head;
    g_timer.head = entity;
    return;
  }
  // Behind the last entity that is not due later, so equal expiry times
  // keep the order of adding.
  BT_TIMER_ENTITY* at = g_timer.head;
  while (at->next != nullptr && at->next->expiry <= entity->expiry) at = at->next;
  entity->next = at->next;
  at->next = entity;
  if (at == g_timer.tail) g_timer.tail = entity;
}

// Unlinks the entity named by the handle. Called with the list mutex held.
uint16_t Unlink(BT_TIMER_HANDLE handle) {
  if (g_timer.head == g_timer.tail) {
    if (g_timer.head == nullptr) return TIMER_ERR_LIST_EMPTY;
    if (g_timer.head->handle != handle) return TIMER_ERR_NOT_FOUND;
    g_timer.head = nullptr;
    g_timer.tail = nullptr;
    return BT_SUCCESS;
  }
  if (g_timer.head->handle == handle) {
    g_timer.head = g_timer.head->next;
    return BT_SUCCESS;
  }
  for (BT_TIMER_ENTITY* at = g_timer.head; at->next != nullptr; at = at->next) {
    if (at->next->handle == handle) {
      if (at->next == g_timer.tail) g_timer.tail = at;
      at->next = at->next->next;
      return BT_SUCCESS;
    }
  }
  return TIMER_ERR_NOT_FOUND;
}

void SignalTask() {
  BT_os_mutex_guard lock(&g_timer.task_mutex);
  if (lock.held()) BT_os_cond_signal(&g_timer.task_cond);
}

void WaitForSignal() {
  SetWhere(Pacer::Where::kIdle);
  {
    BT_os_mutex_guard lock(&g_timer.task_mutex);
    if (lock.held()) BT_os_cond_wait(&g_timer.task_cond, &g_timer.task_mutex);
  }
  SetWhere(Pacer::Where::kRunning);
}

uint8_t ReadState() {
  BT_os_mutex_guard lock(&g_timer.list_mutex);
  if (!lock.held()) return kStateShutdown;
  return g_timer.state;
}

// One pass over the list: fires the head when it is due. Returns true when
// the pass left a timer pending that it did not fire (the task then waits a
// second before the next pass).
bool ServiceOnce() {
  BT_os_mutex_guard lock(&g_timer.list_mutex);
  if (!lock.held() || g_timer.state == kStateShutdown) return false;
  g_timer.state = kStateRunning;
  Print(BT_DEBUG_LEVEL_VERBOSE, "Timer Task: Servicing Timer Queue ...\n");

  BT_TIMER_ENTITY* head = g_timer.head;
  if (head == nullptr) {
    Print(BT_DEBUG_LEVEL_VERBOSE,
          "Timer Task: Timer Q Empty. Serviced All Entities. Returning Back.\n");
    g_timer.state = kStateIdle;
  } else {
    const uint32_t now = Now();
    BT_debug_print(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_TIMER,
                   "Timer Task: Current Time is %ld.\n", static_cast<long>(now));
    if (now >= head->expiry) {
      BT_debug_print(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_TIMER,
                     "Timer Task: Timeout for Handle %p. Enqueueing Request.\n",
                     static_cast<void*>(head->handle));
      void* data = nullptr;
      if (head->length != 0)
        data = head->heap_data != nullptr ? head->heap_data : head->inline_data;
      const uint16_t result =
          BT_write_task_enqueue(WT_QUEUE_HIGH, head->callback, data, head->length);
      if (result == BT_SUCCESS) {
        // The heap copy now belongs to the write task.
        Unlink(head->handle);
        ClearEntity(*head);
        g_timer.state = kStateFired;
      } else {
        // Refused: the timer stays at the head and is tried again after the
        // next pause.
        BT_debug_print(BT_DEBUG_LEVEL_ERROR, BT_DEBUG_FLAG_TIMER,
                       "Timer Task: FAILED to Enqueue Timer Handle %p. Error Code = 0x%04X\n",
                       static_cast<void*>(head->handle), result);
      }
    }
  }
  return g_timer.state == kStateRunning;
}

void TaskMain(void*) {
  Print(BT_DEBUG_LEVEL_VERBOSE, "Timer Task Start Routine: Starting Up ...\n");
  for (;;) {
    switch (ReadState()) {
      case kStateInit:
        Print(BT_DEBUG_LEVEL_VERBOSE, "Current State is INIT. Waiting to be Initialized.\n");
        WaitForSignal();
        Print(BT_DEBUG_LEVEL_VERBOSE, "Timer Library Initialized. Timer Task preparing to Run.\n");
        while (ReadState() == kStateInit) {
          Print(BT_DEBUG_LEVEL_VERBOSE, "Varnholt Timer Task - In INIT State ...\n");
          WaitForSignal();
        }
        break;
      case kStateIdle:
        Print(BT_DEBUG_LEVEL_VERBOSE, "Varnholt Timer Task - Waiting to service ...\n");
        WaitForSignal();
        break;
      case kStateRunning:
      case kStateFired:
        Print(BT_DEBUG_LEVEL_VERBOSE, "Varnholt Timer Task - Ready to service ...\n");
        // A pending timer that was not due: look again after a second. One
        // that fired, or an empty list: go on at once (a timer added since
        // finds the task running, or wakes it from its idle wait).
        if (ServiceOnce()) Pause();
        break;
      default:
        BT_os_mutex_guard lock(&g_timer.list_mutex);
        if (lock.held()) {
          g_timer.state = kStateInit;
          Print(BT_DEBUG_LEVEL_VERBOSE, "Varnholt Timer Task - Shutting Down ...\n");
        }
        return;
    }
  }
}

void ReleasePlatformObjects() {
  if (g_timer.task_cond != nullptr) BT_os_cond_destroy(&g_timer.task_cond);
  if (g_timer.task_mutex != nullptr) BT_os_mutex_destroy(&g_timer.task_mutex);
  if (g_timer.list_mutex != nullptr) BT_os_mutex_destroy(&g_timer.list_mutex);
}

}  // namespace

void BT_timer_init(void) {
  if (g_timer.thread != nullptr) return;

  Print(BT_DEBUG_LEVEL_VERBOSE, "Initializing Varnholt Timer Library Module ...\n");
  if (BT_os_mutex_init(&g_timer.list_mutex) != 0) {
    PrintPlatform("FAILED to Initialize Mutex in TIMER.\n");
    ReleasePlatformObjects();
    return;
  }
  g_timer.state = kStateInit;
  if (BT_os_cond_init(&g_timer.task_cond, nullptr) != 0) {
    PrintPlatform("FAILED to Initialize Conditional Variable in TIMER.\n");
    ReleasePlatformObjects();
    return;
  }
  if (BT_os_mutex_init(&g_timer.task_mutex) != 0) {
    PrintPlatform("FAILED to Initialize Mutex in TIMER.\n");
    ReleasePlatformObjects();
    return;
  }
  ReleaseAllEntities();
  {
    Pacer& p = ThePacer();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.stopping = false;
    p.tick_pending = false;
    p.where = Pacer::Where::kRunning;
  }

  Print(BT_DEBUG_LEVEL_VERBOSE, "Creating Timer Task ...\n");
  if (BT_os_thread_create(&g_timer.thread, nullptr, TaskMain, nullptr) != 0) {
    Print(BT_DEBUG_LEVEL_ERROR, "FAILED to Create Timer Task.\n");
    ReleasePlatformObjects();
  }
}

void BT_timer_bt_on(void) {
  BT_os_mutex_guard lock(&g_timer.list_mutex);
  if (!lock.held()) return;
  Print(BT_DEBUG_LEVEL_VERBOSE, "Bluetooth ON Initialization for Timer Library ...\n");
  ReleaseAllEntities();
  const uint8_t previous = g_timer.state;
  g_timer.state = kStateIdle;
  if (previous == kStateInit) SignalTask();
}

uint16_t BT_timer_add(BT_TIMER_HANDLE* handle, uint16_t timeout, BT_TIMER_CB callback,
                      const void* data, uint16_t length) {
  if (handle == nullptr) {
    Print(BT_DEBUG_LEVEL_ERROR, "NULL Argument Unacceptable for Timer Handles.\n");
    return TIMER_ERR_NULL_HANDLE;
  }
  if (callback == nullptr) {
    Print(BT_DEBUG_LEVEL_ERROR, "FAILED to Add New Timer Element. NULL Callback.\n");
    return TIMER_ERR_NULL_CALLBACK;
  }
  if (data == nullptr) length = 0;
  BT_debug_print(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_TIMER,
                 "Preparing to Add New Timer Entity. Timeout = %d, Data Size = %d.\n", timeout,
                 length);

  // Copy the data before taking the lock.
  void* heap_data = nullptr;
  uint8_t inline_data[TIMER_INLINE_DATA_SIZE];
  if (length > TIMER_INLINE_DATA_SIZE) {
    heap_data = BT_os_mem_alloc(length);
    if (heap_data == nullptr) {
      Print(BT_DEBUG_LEVEL_ERROR, "FAILED to allocate Memory for Timer Handler Argument.\n");
      return TIMER_ERR_NO_MEMORY;
    }
    BT_os_mem_copy(heap_data, data, length);
  } else if (length != 0) {
    BT_os_mem_copy(inline_data, data, length);
  }

  BT_os_mutex_guard lock(&g_timer.list_mutex);
  if (!lock.held()) {
    BT_os_mem_free(heap_data);
    return TIMER_ERR_LOCK_FAILED;
  }
  const uint32_t now = Now(g_timer.head == nullptr);
  const uint32_t expiry = now + timeout;
  BT_debug_print(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_TIMER,
                 "New Timer Entity -> Scheduled to Expire at: %ld. Current Time: %ld.\n",
                 static_cast<long>(expiry), static_cast<long>(now));
  BT_TIMER_ENTITY* entity = nullptr;
  for (BT_TIMER_ENTITY& candidate : g_timer.table) {
    if (candidate.in_use == 0) {
      entity = &candidate;
      break;
    }
  }
  if (entity == nullptr) {
    Print(BT_DEBUG_LEVEL_ERROR, "FAILED to Allocate New Timer Entity. Timer List FULL !\n");
    BT_debug_print(BT_DEBUG_LEVEL_ERROR, BT_DEBUG_FLAG_TIMER,
                   "FAILED to Add New Timer to Timer Queue. Error Code = 0x%04X\n",
                   TIMER_ERR_LIST_FULL);
    lock.unlock();
    BT_os_mem_free(heap_data);
    return TIMER_ERR_LIST_FULL;
  }

  entity->in_use = 1;
  entity->callback = callback;
  entity->timeout = timeout;
  entity->expiry = expiry;
  entity->length = length;
  entity->next = nullptr;
  entity->heap_data = heap_data;
  if (heap_data == nullptr && length != 0) BT_os_mem_copy(entity->inline_data, inline_data, length);
  InsertByExpiry(entity);

  *handle = entity->handle;
  BT_debug_print(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_TIMER,
                 "Succeesfully Added New Timer to Timer Queue. Handle = %p\n",
                 static_cast<void*>(entity->handle));
  if (g_timer.state == kStateIdle) {
    Print(BT_DEBUG_LEVEL_VERBOSE, "Signalling Timer Task/Thread to Run.\n");
    g_timer.state = kStateRunning;
    SignalTask();
  }
  if (!lock.unlock()) return TIMER_ERR_UNLOCK_FAILED;
  return BT_SUCCESS;
}

uint16_t BT_timer_delete(BT_TIMER_HANDLE handle) {
  uint16_t result = TIMER_ERR_NULL_HANDLE;
  if (handle != nullptr) {
    BT_os_mutex_guard lock(&g_timer.list_mutex);
    if (!lock.held()) return TIMER_ERR_LOCK_FAILED;
    result = Unlink(handle);
    if (result == BT_SUCCESS) {
      BT_os_mem_free(handle->heap_data);
      ClearEntity(*handle);
    }
  }
  if (result == BT_SUCCESS) {
    BT_debug_print(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_TIMER,
                   "Successfully Deleted Timer Element for Handle %p.\n",
                   static_cast<void*>(handle));
  } else {
    BT_debug_print(BT_DEBUG_LEVEL_ERROR, BT_DEBUG_FLAG_TIMER,
                   "FAILED to find Timer Element. Handle = %p. Error Code = 0x%04X\n",
                   static_cast<void*>(handle), result);
  }
  return result;
}

void BT_timer_set_clock(BT_TIMER_CLOCK_FN now, void* context) {
  Pacer& p = ThePacer();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.now = now;
  p.context = now != nullptr ? context : nullptr;
}

void BT_timer_tick(void) {
  Pacer& p = ThePacer();
  std::unique_lock<std::mutex> lock(p.mutex);
  if (p.now == nullptr || g_timer.thread == nullptr) return;
  if (p.where == Pacer::Where::kIdle && g_timer.state.load() <= kStateIdle) return;
  p.tick_pending = true;
  p.changed.notify_all();
  // Settled: waiting for the next tick with this one taken, or waiting for
  // a signal with nothing pending.
  p.changed.wait_for(lock, std::chrono::seconds(10), [&] {
    if (p.stopping) return true;
    if (p.where == Pacer::Where::kPausing) return !p.tick_pending;
    return p.where == Pacer::Where::kIdle && g_timer.state.load() != kStateRunning &&
           g_timer.state.load() != kStateFired;
  });
}

void BT_timer_shutdown(void) {
  if (g_timer.thread != nullptr) {
    {
      BT_os_mutex_guard lock(&g_timer.list_mutex);
      if (lock.held()) {
        g_timer.state = kStateShutdown;
        SignalTask();
      }
    }
    {
      Pacer& p = ThePacer();
      std::lock_guard<std::mutex> lock(p.mutex);
      p.stopping = true;
    }
    ThePacer().changed.notify_all();
    BT_os_thread_join(&g_timer.thread);
  }
  ReleaseAllEntities();
  g_timer.state = kStateInit;
  ReleasePlatformObjects();
}
