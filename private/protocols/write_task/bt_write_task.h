// Write task: the stack's deferred-work thread.
//
// Modules hand it bottom halves (a function with a block of data) on one of
// three priority queues; the task runs them one at a time on its own thread,
// queue 0 first. The timer library queues every due timer callback on
// queue 0, so timer callbacks run here.
//
// Start-up order: BT_write_task_init first of all stack initialisations
// (it also registers the stack's trace provider), BT_write_task_bt_on once
// the RFCOMM layer has started. Until then every enqueue is refused.
#pragma once

#include <cstdint>

// Results (family WT_ERR_*).
inline constexpr uint16_t WT_ERR_INIT_FAILED = 0x1101;  // mutex or condition not created
inline constexpr uint16_t WT_ERR_LOCK_FAILED = 0x1103;
inline constexpr uint16_t WT_ERR_UNLOCK_FAILED = 0x1104;
inline constexpr uint16_t WT_ERR_NOT_RUNNING = 0x1111;  // before BT_write_task_bt_on
inline constexpr uint16_t WT_ERR_QUEUE_FULL = 0x1112;
// A null function, a queue number above 2 or a task thread that could not
// be started give the generic failure 0xFFFF.

// Queues, highest priority first, and their capacities.
inline constexpr uint8_t WT_QUEUE_HIGH = 0;
inline constexpr uint8_t WT_QUEUE_MIDDLE = 1;
inline constexpr uint8_t WT_QUEUE_LOW = 2;
inline constexpr uint8_t WT_QUEUE_COUNT = 3;
inline constexpr uint8_t WT_QUEUE_CAPACITY[WT_QUEUE_COUNT] = {50, 20, 100};

// Data of up to this many bytes is copied into the queue entry.
inline constexpr uint16_t WT_INLINE_DATA_SIZE = 32;

// A bottom half, called on the write task's thread with (data, length).
// The data pointer is null when the length is 0, points to the entry's own
// copy for 1 to 32 bytes, and is the enqueuer's pointer for longer data; it
// is valid only during the call.
typedef void (*WT_BH_FUNC)(void* data, uint16_t length);

// Registers the trace provider, clears the queues, creates the module's
// mutex and condition and starts the task. Returns 0, WT_ERR_INIT_FAILED or
// 0xFFFF (task not started); on failure the module stays uninitialised and
// every enqueue is refused. Calling it again while initialised does nothing.
uint16_t BT_write_task_init(void);

// Lets the task run: from now on bottom halves are accepted. Returns 0.
uint16_t BT_write_task_bt_on(void);

// Queues one bottom half. Returns 0, WT_ERR_NOT_RUNNING, WT_ERR_QUEUE_FULL
// or 0xFFFF (null function, queue above 2).
// Data of 1 to 32 bytes is copied; the caller's buffer is free again on
// return. Longer data is not copied: on queues 0 and 1 the block (from
// BT_os_mem_alloc) passes to the write task, which releases it with
// BT_os_mem_free after the bottom half has returned; on queue 2 the caller
// keeps it and keeps it valid until the bottom half has run. A refused
// enqueue leaves the data with the caller.
uint16_t BT_write_task_enqueue(uint8_t queue, WT_BH_FUNC function, void* data, uint16_t length);

// Stops and joins the task thread, releases the long data of entries still
// queued on queues 0 and 1, and returns the module to its uninitialised
// state. The stack itself never stops the task: this is for tests and for
// a clean process exit. Must not be called from a bottom half; does
// nothing when the module is not initialised.
void BT_write_task_shutdown(void);
