/*
 * Passes copied byte frames between threads, each frame marked with a tag. Input frames sit in one
 * queue per tag under a shared entry limit and are taken one tag at a time in turn; each opened
 * output tag has its own queue, limit and condition variable. Waiting and taking are separate
 * calls: a wait returns for an entry, a signal or closing, so the take after it may still find
 * nothing. Event flags stay set until a take finds its queue empty or they are reset. Code that
 * needs both locks takes output_lock_ before input_lock_.
 */
#include "common/qev_sdk_q.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/debug_trace.h"

QevSdkQ::QevSdkQ() { DebugTrace(TRACE_LEVEL_VERBOSE, TRACE_CAT_SDK, "+QevSdkQ::QevSdkQ: "); }

QevSdkQ::~QevSdkQ() {
  DebugTrace(TRACE_LEVEL_VERBOSE, TRACE_CAT_SDK, "+QevSdkQ::~QevSdkQ: ");
  // This empties the queues but wakes nobody, so no thread may still be waiting here when the
  // object is destroyed.
  FlushQueuesAndData();
  DebugTrace(TRACE_LEVEL_VERBOSE, TRACE_CAT_SDK, "-QevSdkQ::~QevSdkQ: ");
}

bool QevSdkQ::CopyEntry(const void* bytes, uint32_t length, uint32_t tag, SdkQueueEntry* entry) {
  if (bytes == nullptr || length == 0) return false;
  // The nothrow form turns a lack of memory into a false return, with nothing queued yet.
  entry->bytes.reset(new (std::nothrow) uint8_t[length]);
  if (!entry->bytes) return false;
  std::memcpy(entry->bytes.get(), bytes, length);
  entry->length = length;
  entry->tag = tag;
  return true;
}

// Call it while the entry is still in its queue, since it reads the tag and length from there.
void QevSdkQ::TraceDrop(TraceRateLimit& drops, const SdkQueueEntry& oldest) {
  // A peer that keeps a queue full would otherwise have a line written for
  // every frame: one line a second at most, counting the drops between.
  uint32_t held_back = 0;
  if (!DebugTraceAllowed(drops, TRACE_LEVEL_WARNING, TRACE_CAT_SDK, &held_back)) return;
  DebugTrace(TRACE_LEVEL_WARNING, TRACE_CAT_SDK,
             "QevSdkQ::AddToQ: queue full - dropped the oldest entry (tag 0x%x, %llu bytes), "
             "%u more since the last report\n",
             oldest.tag, static_cast<unsigned long long>(oldest.length), held_back);
}

bool QevSdkQ::AddToOutputLocked(OutputTag& state, const void* bytes, uint32_t length,
                                uint32_t tag) {
  // Allocate and append first: an add that cannot allocate drops nothing.
  SdkQueueEntry entry;
  if (!CopyEntry(bytes, length, tag, &entry)) return false;
  try {
    state.entries.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Kept in step with entries at every add, take, drop and flush. The new entry is at the back, so
  // the loop below drops from the older end.
  state.bytes += length;
  while (state.entries.size() > kSdkQueueMaxEntries) {
    TraceDrop(output_drops_, state.entries.front());
    state.bytes -= state.entries.front().length;
    DropOldestEntry(state.entries);
  }
  return true;
}

// Either queues the entry completely or undoes each partial step and returns false. It keeps the
// rule the other input methods rely on: a tag is in input_turns_ exactly once while its queue in
// input_ holds entries, and in neither when it has none.
bool QevSdkQ::AddToInputLocked(SdkQueueEntry entry) {
  entry.arrival = input_arrivals_;
  try {
    auto it = input_.try_emplace(entry.tag).first;
    Queue& queue = it->second;
    try {
      queue.push_back(std::move(entry));
      // Size 1 means the tag had nothing queued until now, so it joins the back of the turns; a
      // tag with more entries already has its place.
      if (queue.size() == 1) {
        try {
          input_turns_.push_back(it->first);
        } catch (const std::bad_alloc&) {
          queue.pop_back();
          throw;
        }
      }
    } catch (const std::bad_alloc&) {
      // Empty only if this call created the queue; a tag with earlier entries keeps them.
      if (queue.empty()) input_.erase(it);
      throw;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  ++input_arrivals_;
  ++input_count_;
  while (input_count_ > kSdkQueueMaxEntries) DropOldestInputLocked();
  return true;
}

// Each tag's queue is in arrival order, so comparing the fronts is enough. With fronts that
// arrived as 7 and 4, the entry numbered 4 goes, even if the other tag holds far more entries.
void QevSdkQ::DropOldestInputLocked() {
  // The oldest entry is at the front of one of the tags' queues.
  Queue* oldest = nullptr;
  for (uint32_t tag : input_turns_) {
    Queue& queue = input_.find(tag)->second;
    if (oldest == nullptr || queue.front().arrival < oldest->front().arrival) oldest = &queue;
  }
  if (oldest == nullptr) return;
  // Copied now, because the entry it comes from is destroyed before the tag is needed again.
  const uint32_t tag = oldest->front().tag;
  TraceDrop(input_drops_, oldest->front());
  DropOldestEntry(*oldest);
  --input_count_;
  if (oldest->empty()) RemoveInputTagLocked(tag);
}

// Takes the tag out of the map, the turns and the total together. After a drop that emptied the
// queue it subtracts 0.
void QevSdkQ::RemoveInputTagLocked(uint32_t tag) {
  auto it = input_.find(tag);
  if (it == input_.end()) return;
  input_count_ -= it->second.size();
  input_.erase(it);
  input_turns_.erase(std::remove(input_turns_.begin(), input_turns_.end(), tag),
                     input_turns_.end());
}

bool QevSdkQ::DropOldestEntry(Queue& queue) {
  if (queue.empty()) return false;
  queue.pop_front();
  return true;
}

// With report set, any front entry will do and its tag goes to tag_out, even if the entry then
// proves too long; otherwise the front must carry the given tag. An entry longer than capacity
// stays at the front and the call returns false.
bool QevSdkQ::GetFromQ(Queue& queue, void* destination, uint32_t capacity, uint32_t tag,
                       uint32_t* tag_out, bool report) {
  if (destination == nullptr || capacity == 0 || queue.empty()) return false;
  SdkQueueEntry& front = queue.front();
  if (!front.bytes) return false;
  if (report) {
    if (tag_out != nullptr) *tag_out = front.tag;
  } else if (front.tag != tag) {
    return false;
  }
  if (front.length > capacity) return false;
  const size_t length = static_cast<size_t>(front.length);
  // A 10-byte entry taken into a 64-byte buffer copies 10 bytes and zeroes the other 54.
  std::memcpy(destination, front.bytes.get(), length);
  // Nothing of an earlier, longer frame stays behind the copy.
  std::memset(static_cast<uint8_t*>(destination) + length, 0, capacity - length);
  queue.pop_front();
  return true;
}

// Returns shared ownership, so a caller can still use the state after releasing the lock, even if
// the tag is removed meanwhile.
std::shared_ptr<QevSdkQ::OutputTag> QevSdkQ::OutputTagLocked(uint32_t tag) const {
  auto it = output_.find(tag);
  return it != output_.end() ? it->second : nullptr;
}

// Must come before AddToOutputQ for the tag, which otherwise discards the frame and still returns
// true. Opening a tag again keeps its queued entries.
bool QevSdkQ::OpenOutputQ(uint32_t tag) {
  std::lock_guard<std::mutex> lock(output_lock_);
  try {
    if (output_.count(tag) == 0) output_.emplace(tag, std::make_shared<OutputTag>());
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool QevSdkQ::AddToInputQ(const void* bytes, uint32_t length, uint32_t tag) {
  if (bytes == nullptr || length == 0 || IsClosed()) return false;
  {
    // Allocated before the lock is taken: an add that cannot allocate drops
    // nothing.
    SdkQueueEntry entry;
    if (!CopyEntry(bytes, length, tag, &entry)) return false;
    std::lock_guard<std::mutex> lock(input_lock_);
    if (!AddToInputLocked(std::move(entry))) return false;
    // Set under the lock, so a waiter cannot check the flag and then sleep through the wake.
    input_event_ = true;
  }
  // Woken after the lock is released, so the waiter does not wake into it.
  input_changed_.notify_all();
  return true;
}

bool QevSdkQ::AddToOutputQ(const void* bytes, uint32_t length, uint32_t tag) {
  if (bytes == nullptr || length == 0 || IsClosed()) return false;
  std::shared_ptr<OutputTag> state;
  {
    std::lock_guard<std::mutex> lock(output_lock_);
    state = OutputTagLocked(tag);
    if (state == nullptr) return true;  // its client is gone: nothing to keep it for
    if (!AddToOutputLocked(*state, bytes, length, tag)) return false;
    state->event = true;
  }
  state->changed.notify_all();
  return true;
}

bool QevSdkQ::TakeFromInputQ(void* destination, uint32_t capacity, uint32_t* tag) {
  return TakeFromInputQIf(destination, capacity, tag, nullptr);
}

bool QevSdkQ::TakeFromInputQIf(void* destination, uint32_t capacity, uint32_t* tag,
                               InputEntryFilter wanted) {
  if (destination == nullptr || tag == nullptr || IsClosed()) return false;
  std::lock_guard<std::mutex> lock(input_lock_);
  // Only finding nothing at all clears the event; a refusal by the filter or a buffer too small
  // leaves it set.
  if (input_turns_.empty()) {
    input_event_ = false;
    return false;
  }
  // The tag whose turn it is gives its oldest entry and goes to the back of
  // the turns (rotated in place: nothing to allocate), or leaves them when it
  // has no more.
  const uint32_t turn = input_turns_.front();
  Queue& queue = input_.find(turn)->second;
  if (wanted != nullptr) {
    const SdkQueueEntry& next = queue.front();
    // The filter looks at the entry without removing it. A refusal keeps this tag's turn and no
    // other tag is tried. It runs with input_lock_ held, so it must not call back into methods
    // that take that lock.
    if (!next.bytes || !wanted(next.bytes.get(), next.length)) return false;
  }
  if (!GetFromQ(queue, destination, capacity, 0, tag, true)) return false;
  --input_count_;
  if (queue.empty()) {
    input_.erase(turn);
    input_turns_.pop_front();
  } else {
    // Turns 3, 5, 9 become 5, 9, 3.
    std::rotate(input_turns_.begin(), input_turns_.begin() + 1, input_turns_.end());
  }
  return true;
}

bool QevSdkQ::TakeFromOutputQ(void* destination, uint32_t capacity, uint32_t tag) {
  if (destination == nullptr || capacity == 0 || IsClosed()) return false;
  std::lock_guard<std::mutex> lock(output_lock_);
  std::shared_ptr<OutputTag> state = OutputTagLocked(tag);
  if (state == nullptr) return false;
  // Read before the take, which destroys the entry.
  const uint64_t length = state->entries.empty() ? 0 : state->entries.front().length;
  const bool taken = GetFromQ(state->entries, destination, capacity, tag, nullptr, false);
  if (taken) state->bytes -= length;
  if (!taken && state->entries.empty()) state->event = false;
  return taken;
}

void QevSdkQ::RemoveClientEntries(uint32_t tag) {
  std::shared_ptr<OutputTag> removed;
  {
    // Both locks are held so that the tag's entries in both directions go as one step.
    std::lock_guard<std::mutex> output_lock(output_lock_);
    {
      std::lock_guard<std::mutex> input_lock(input_lock_);
      RemoveInputTagLocked(tag);
    }
    auto it = output_.find(tag);
    if (it != output_.end()) {
      removed = std::move(it->second);
      // Set under the lock because the predicate in WaitForOutputQ reads it; the waiter holds its
      // own reference to the state, which has already left the map.
      removed->removed = true;
      output_.erase(it);
    }
  }
  // A write thread still waiting for this tag wakes and finds it gone.
  if (removed) removed->changed.notify_all();
}

// Output tags stay open and event flags keep their values; only the entries and their counts go.
void QevSdkQ::FlushQueuesAndData() {
  DebugTrace(TRACE_LEVEL_VERBOSE, TRACE_CAT_SDK, "+QevSdkQ::FlushQueuesAndData: ");
  {
    std::lock_guard<std::mutex> output_lock(output_lock_);
    std::lock_guard<std::mutex> input_lock(input_lock_);
    input_.clear();
    input_turns_.clear();
    input_count_ = 0;
    for (auto& [tag, state] : output_) {
      state->entries.clear();
      state->bytes = 0;
    }
  }
  DebugTrace(TRACE_LEVEL_VERBOSE, TRACE_CAT_SDK, "-QevSdkQ::FlushQueuesAndData: ");
}

size_t QevSdkQ::InputCount() const {
  std::lock_guard<std::mutex> lock(input_lock_);
  return input_count_;
}

size_t QevSdkQ::InputCountOf(uint32_t tag) const {
  std::lock_guard<std::mutex> lock(input_lock_);
  auto it = input_.find(tag);
  return it == input_.end() ? 0 : it->second.size();
}

size_t QevSdkQ::OutputCount(uint32_t tag) const {
  std::lock_guard<std::mutex> lock(output_lock_);
  auto it = output_.find(tag);
  return it == output_.end() ? 0 : it->second->entries.size();
}

uint64_t QevSdkQ::OutputBytes(uint32_t tag) const {
  std::lock_guard<std::mutex> lock(output_lock_);
  auto it = output_.find(tag);
  return it == output_.end() ? 0 : it->second->bytes;
}

size_t QevSdkQ::OutputQueueCount() const {
  std::lock_guard<std::mutex> lock(output_lock_);
  return output_.size();
}

// Forgets earlier signals but not entries: a wait still returns at once while something is queued.
void QevSdkQ::ResetQueueEvents() {
  std::lock_guard<std::mutex> output_lock(output_lock_);
  std::lock_guard<std::mutex> input_lock(input_lock_);
  input_event_ = false;
  for (auto& [tag, state] : output_) state->event = false;
}

void QevSdkQ::CloseQueues() {
  // Set before the signals, so a thread they wake finds the queues closed. The signals then take
  // the locks, so a waiter that checked just before this store is already asleep and gets woken.
  closed_.store(true, std::memory_order_release);
  SignalInputQ();
  SignalOutputQ();
  FlushQueuesAndData();
}

void QevSdkQ::SignalInputQ() {
  {
    std::lock_guard<std::mutex> lock(input_lock_);
    input_event_ = true;
  }
  input_changed_.notify_all();
}

void QevSdkQ::SignalOutputQ() {
  // The waiters are woken after the lock is released; without the memory to
  // list them, under it.
  std::vector<std::shared_ptr<OutputTag>> signalled;
  {
    std::lock_guard<std::mutex> lock(output_lock_);
    bool listed = true;
    try {
      // Room is reserved first so that no push_back below can throw and leave some tags without
      // their event.
      signalled.reserve(output_.size());
    } catch (const std::bad_alloc&) {
      listed = false;
    }
    for (auto& [tag, state] : output_) {
      state->event = true;
      if (listed) {
        signalled.push_back(state);
      } else {
        state->changed.notify_all();
      }
    }
  }
  for (const auto& state : signalled) state->changed.notify_all();
}

void QevSdkQ::WaitForInputQ() {
  std::unique_lock<std::mutex> lock(input_lock_);
  // Queued entries count whatever the event says, so a reset event cannot hide them.
  if (input_count_ != 0 || IsClosed()) return;
  input_changed_.wait(lock, [this] { return input_event_ || IsClosed(); });
}

void QevSdkQ::WaitForOutputQ(uint32_t tag) {
  std::unique_lock<std::mutex> lock(output_lock_);
  if (IsClosed()) return;
  std::shared_ptr<OutputTag> state = OutputTagLocked(tag);
  // A tag that is not open returns at once, as no later add could wake its waiter.
  if (state == nullptr || !state->entries.empty()) return;
  // The local state keeps the condition variable alive through the wait, even when
  // RemoveClientEntries drops the map's reference.
  state->changed.wait(lock, [&] { return state->event || state->removed || IsClosed(); });
}
