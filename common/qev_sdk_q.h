// QevSdkQ: the input and output frame queues between the SDK pipe threads
// and the message handling, on both ends of the pipes: what both ends share.
// Each end adds its own way of taking frames out: QevSdkQService
// (qev_sdk_q_service.h) for the service's pipe server, QevSdkQClient
// (qev_sdk_q_client.h) for the client library's pipe client.
//
// Every entry carries a tag: the id of the client the frame came from or goes
// to (the client library tags every frame kSdkClientQueueTag). The input
// queue holds the frames of all tags and gives them out round-robin: one
// frame of each tag that has any in turn, each tag's frames in the order they
// came, so a tag with many frames waiting delays another tag's next frame by
// one of its own at most. The output side keeps one queue per tag, so a
// write thread only ever looks at its own client's frames and a client whose
// frames are not taken never holds up another. A tag has an output
// queue from OpenOutputQ(tag) until RemoveClientEntries(tag): a frame added
// for a tag without one (a client that has left, or never came) is
// discarded, so nothing stays behind for a departed client. Each queue (the input
// queue, and each tag's output queue) holds at most 1,000 entries; an add to
// a full queue drops that queue's oldest entry (traced at level 3: a line a
// second at most for the input queue and one for all output queues, with
// the drops in between counted). Each tag's output queue also counts the
// bytes it holds (OutputBytes), for an owner that bounds them. Counts of the input
// queue are always those of the entries it holds, so an owner that bounds
// each tag's share by InputCountOf gets a share back with every entry that
// leaves, whether taken, dropped or removed.
//
// Events follow entries loosely, as manual-reset events would: an add sets
// its queue's event; a get that finds nothing to take and leaves its queue
// empty resets it. A waiter loops: wait, try to get, handle or retry.
//
// Lock order: the output lock before the input lock, never the reverse.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "common/debug_trace.h"

inline constexpr uint32_t kSdkQueueMaxEntries = 1000;
// The tag the client library puts on every frame.
inline constexpr uint32_t kSdkClientQueueTag = 0xFFFFFFFFu;

struct SdkQueueEntry {
  uint64_t length = 0;               // bytes of the copy
  std::unique_ptr<uint8_t[]> bytes;  // heap copy of the frame, owned here
  uint32_t tag = 0;
  uint64_t arrival = 0;  // input entries: numbered in the order they came
};

class QevSdkQ {
 public:
  QevSdkQ();
  virtual ~QevSdkQ();
  QevSdkQ(const QevSdkQ&) = delete;
  QevSdkQ& operator=(const QevSdkQ&) = delete;

  // Copy `length` bytes into the queue under `tag` and set the queue's event.
  // Refused for null bytes, length 0, closed queues or a failed allocation
  // (a refused add drops nothing). An output add for a tag without an output
  // queue succeeds and queues nothing: the frame's client is gone.
  bool AddToInputQ(const void* bytes, uint32_t length, uint32_t tag);
  virtual bool AddToOutputQ(const void* bytes, uint32_t length, uint32_t tag);

  // Gives `tag` an output queue (its event set) if it has none. False only
  // when that cannot be allocated.
  bool OpenOutputQ(uint32_t tag);

  // Removes and frees every entry with that tag, input queue first, keeping
  // the order of the others, and closes the tag's output queue (waking its
  // waiter) until OpenOutputQ(tag) is called again.
  void RemoveClientEntries(uint32_t tag);

  // Frees and removes every entry, input first, then output.
  void FlushQueuesAndData();

  // Entry counts and the number of open output queues (for tests and traces).
  size_t InputCount() const;
  size_t InputCountOf(uint32_t tag) const;
  size_t OutputCount(uint32_t tag) const;
  // Bytes of the frames in `tag`'s output queue.
  uint64_t OutputBytes(uint32_t tag) const;
  size_t OutputQueueCount() const;

 protected:
  // Takes the next input entry (round-robin over the tags, see top) into
  // `destination`, reporting its tag, or the front entry of `tag`'s output
  // queue. Refused (the entry stays
  // in front) when it is longer than capacity; the rest of the destination up
  // to capacity is zero-filled.
  bool TakeFromInputQ(void* destination, uint32_t capacity, uint32_t* tag);
  // As TakeFromInputQ, but only when `wanted` says yes to the entry whose
  // turn it is (given its bytes and length, under the input lock: it must
  // not take the queues' locks); else the entry stays where it is. The look
  // and the take are one step, so no frame can come between them.
  using InputEntryFilter = bool (*)(const uint8_t* bytes, uint64_t length);
  bool TakeFromInputQIf(void* destination, uint32_t capacity, uint32_t* tag,
                        InputEntryFilter wanted);
  bool TakeFromOutputQ(void* destination, uint32_t capacity, uint32_t tag);

  // The pipe threads of each end drive the events themselves.
  // Resets the input event and every output event.
  void ResetQueueEvents();
  // Sets closed (no add or get succeeds from now on), wakes every waiter,
  // then flushes.
  void CloseQueues();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // Sets the input event; sets the output event of every tag.
  void SignalInputQ();
  void SignalOutputQ();
  // When the queue (for output: `tag`'s queue) is empty and the queues are
  // open, waits for its event. Returns at once after CloseQueues, and for a
  // tag without an output queue. A tag's event starts set when its queue
  // opens, so a signal given before its first wait is never lost;
  // RemoveClientEntries(tag) wakes it.
  void WaitForInputQ();
  void WaitForOutputQ(uint32_t tag);

 private:
  using Queue = std::deque<SdkQueueEntry>;
  struct OutputTag {
    Queue entries;
    uint64_t bytes = 0;  // of the entries
    bool event = true;
    bool removed = false;
    std::condition_variable changed;
  };

  // Appends a copy (allocated first) to the tag's output queue; drops the
  // oldest entry when the queue then holds more than the bound.
  bool AddToOutputLocked(OutputTag& state, const void* bytes, uint32_t length, uint32_t tag);
  static bool DropOldestEntry(Queue& queue);
  // Takes the front entry if it has a copy, fits capacity and (unless
  // report) carries `tag`; reports its tag when asked.
  static bool GetFromQ(Queue& queue, void* destination, uint32_t capacity, uint32_t tag,
                       uint32_t* tag_out, bool report);
  // The tag's open output queue, or null.
  std::shared_ptr<OutputTag> OutputTagLocked(uint32_t tag) const;

  // Makes the heap copy of an entry; false when it cannot be allocated.
  static bool CopyEntry(const void* bytes, uint32_t length, uint32_t tag, SdkQueueEntry* entry);
  // Traces one drop (rate-limited by `drops`).
  static void TraceDrop(TraceRateLimit& drops, const SdkQueueEntry& oldest);
  // The input queue (under its lock): each tag's entries in arrival order,
  // the tags that have entries in the order they are served next, and the
  // total. Entries are numbered as they come, so the oldest can be found.
  bool AddToInputLocked(SdkQueueEntry entry);
  void DropOldestInputLocked();
  void RemoveInputTagLocked(uint32_t tag);

  std::atomic<bool> closed_{false};

  mutable std::mutex output_lock_;
  std::map<uint32_t, std::shared_ptr<OutputTag>> output_;
  TraceRateLimit output_drops_;  // of every output queue

  mutable std::mutex input_lock_;
  std::map<uint32_t, Queue> input_;
  std::deque<uint32_t> input_turns_;
  size_t input_count_ = 0;
  uint64_t input_arrivals_ = 0;
  TraceRateLimit input_drops_;
  bool input_event_ = false;
  std::condition_variable input_changed_;
};
