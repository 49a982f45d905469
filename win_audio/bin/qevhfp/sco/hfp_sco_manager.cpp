/*
 * Serves a service's SCO reads and writes for one device and carries them to its channel. Dispatch
 * parks a request in a slot and wakes the dispatcher thread, which turns a write into a work item
 * and completes a parked read with the head of the answer queue. One worker thread runs the work
 * items in order, and their answers wake the dispatcher again. slot_mutex guards the slots and is
 * taken before the spin locks; pool_lock guards messages, work contexts and work items,
 * message_queue_lock the answer nodes, work_mutex the ready list. Shutdown stops the threads
 * before the queues are drained and the memory is freed.
 */
#include "win_audio/bin/qevhfp/sco/hfp_sco_manager.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "platform/interfaces/qevhfp.h"
#include "platform/os/bytes.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"

namespace qev::hfp {

// What the worker's ready list holds: just enough to find the reserved work context, where the
// action and its arguments are. An item serves one run and is then freed.
struct ScoMgrWorkItem {
  ScoMgrContext* manager = nullptr;
  uint32_t context_index = 0;
};

using namespace plat;  // NTSTATUS values

namespace {

constexpr const char* kTrace = "qevhfp";
using driver_trace::Trace;

// Process-wide. A manager asks the factory once, in ScoMgrInitialize, so replacing it does not
// affect managers that already run.
std::mutex g_factory_mutex;
ScoChannelFactory g_factory;  // guarded by g_factory_mutex

// The result is written before the completion, after which the request is no longer ours to touch.
// Returning the status lets a caller complete and return in one statement.
kern::Status Complete(kern::Request* request, kern::Status status, uintptr_t information) {
  request->io_status = {status, information};
  kern::CompleteRequest(request);
  return status;
}

// ---- Cancel-safe queues --------------------------------------------------------
// A parked request carries its queue in driver_context[0] and its slot index
// in driver_context[1].

uint32_t SlotIndexOf(kern::Request* request) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(request->driver_context[1]));
}

// The caller holds queue.lock. A request that is not in the list is ignored.
void Unlink(ScoMgrIrpQueue& queue, kern::Request* request) {
  auto it = std::find(queue.list.begin(), queue.list.end(), request);
  if (it != queue.list.end()) queue.list.erase(it);
}

// Runs with the system's cancel lock held, which is released first because slot_mutex may block.
// After that, having been claimed as the cancel routine is what keeps the request ours:
// RemoveParked finds the routine gone and leaves the request alone.
void CancelParked(kern::DeviceObject*, kern::Request* request) {
  kern::ReleaseCancelLock(request->cancel_irql);
  auto* queue = static_cast<ScoMgrIrpQueue*>(request->driver_context[0]);
  const uint32_t index = SlotIndexOf(request);
  {
    std::lock_guard<std::mutex> slots(queue->owner->slot_mutex);
    kern::SpinLockGuard held(queue->lock);
    Unlink(*queue, request);
    ScoMgrRequestSlot& slot = queue->owner->slots[index];
    // The slot may hold a newer request already when the dispatcher found
    // this one gone and freed the slot.
    if (slot.request == request) slot = {};
  }
  request->driver_context = {};
  // Completed with both locks released, so that a new request started by the completion does not
  // meet slot_mutex held.
  Complete(request, STATUS_CANCELLED, 0);
}

// With slot_mutex held: parks the request in `index` and its queue. False
// when it was cancelled before its cancel routine was in place (the slot is
// free again; the caller completes it).
bool InsertParked(ScoMgrContext* m, ScoMgrIrpQueue& queue, kern::Request* request, uint32_t index) {
  kern::SpinLockGuard held(queue.lock);
  ScoMgrRequestSlot& slot = m->slots[index];
  slot = {};
  slot.request = request;
  slot.kind = queue.kind;
  slot.queue = &queue;
  slot.busy = 1;
  request->driver_context[0] = &queue;
  request->driver_context[1] = reinterpret_cast<void*>(static_cast<uintptr_t>(index));
  // Slot, context and list are filled in before the cancel routine is set, because it may be
  // called from that moment on. It then waits for slot_mutex, which our caller holds.
  queue.list.push_back(request);
  kern::SetCancelRoutine(request, &CancelParked);
  // A cancel that came before the routine was set called nothing, so the flag is checked
  // afterwards. Getting the routine back means the request is ours to undo; getting nullptr means
  // CancelParked is already on its way and will complete it, so it counts as parked.
  if (request->cancel.load() && kern::SetCancelRoutine(request, nullptr) != nullptr) {
    Unlink(queue, request);
    slot = {};
    request->driver_context = {};
    return false;
  }
  return true;
}

// With slot_mutex held: takes the request out of its queue; nullptr when its
// cancel routine owns it already.
kern::Request* RemoveParked(ScoMgrIrpQueue& queue, kern::Request* request) {
  kern::SpinLockGuard held(queue.lock);
  // Compares pointers only, without looking into the request, which may have been completed
  // already if CancelParked took it out.
  if (std::find(queue.list.begin(), queue.list.end(), request) == queue.list.end()) return nullptr;
  // CancelParked has claimed the request and is waiting for the locks. It stays in the list for
  // that routine to unlink, which DrainQueue relies on to see that one is still under way.
  if (kern::SetCancelRoutine(request, nullptr) == nullptr) return nullptr;
  Unlink(queue, request);
  request->driver_context = {};
  return request;
}

// Completes every request still parked in `queue` with STATUS_CANCELLED and
// waits for cancel routines already under way.
void DrainQueue(ScoMgrContext* m, ScoMgrIrpQueue& queue) {
  for (;;) {
    std::vector<kern::Request*> taken;
    bool left;
    {
      std::lock_guard<std::mutex> slots(m->slot_mutex);
      for (ScoMgrRequestSlot& slot : m->slots) {
        if (slot.queue != &queue || slot.request == nullptr) continue;
        if (kern::Request* request = RemoveParked(queue, slot.request)) taken.push_back(request);
        // Cleared even when a cancel routine owns the request; CancelParked compares the slot's
        // request before it clears, so it copes with finding the slot empty.
        slot = {};
      }
      kern::SpinLockGuard held(queue.lock);
      // What is left in the list belongs to cancel routines that still need the queue and the
      // slots. Returning now would let the manager be freed under them, so the loop yields and
      // looks again.
      left = !queue.list.empty();
    }
    for (kern::Request* request : taken) Complete(request, STATUS_CANCELLED, 0);
    if (!left) return;
    std::this_thread::yield();
  }
}

// ---- Answers --------------------------------------------------------------------

bool IsAnswerCode(uint32_t code) {
  switch (code) {
    case HFP_SCO_REMOTE_CONNECT_IND:
    case HFP_SCO_ACCEPT_CONNECT_CNF:
    case HFP_SCO_REFUSE_CONNECT_CNF:
    case HFP_SCO_CONNECT_CNF:
    case HFP_SCO_REMOTE_DISCONNECT_IND:
    case HFP_SCO_CLOSE_CHANNEL_CNF:
    case HFP_SCO_FLUSH_CNF: return true;
    default:
      // Both ranges rely on the numeric order of the codes: a code added between two ends becomes
      // an answer code without a change here.
      return (code >= HFP_SCO_AUDIO_ESTABLISHED_IND && code <= HFP_SCO_EXIT_IND) ||
             (code >= HFP_SCO_CODEC_CNF && code <= HFP_SLC_DISCONNECT_RSP);
  }
}

// The message must be out of the queue, or never have entered it, since a queued node still points
// at it. Takes pool_lock, so the caller must not hold it.
void FreeMessage(ScoMgrContext* m, ScoMgrMessage* message) {
  kern::SpinLockGuard held(m->pool_lock);
  *message = {};
}

// Takes the first queued node that `matches` out of the queue and frees its
// message; false when there was none.
template <typename Match>
bool RemoveFirst(ScoMgrContext* m, Match matches) {
  ScoMgrMessage* message = nullptr;
  {
    kern::SpinLockGuard held(m->message_queue_lock);
    // Walks the links rather than the nodes, so that removing the head and removing a node further
    // on are the same store.
    for (ScoMgrQueueNode** link = &m->queue_head; *link != nullptr; link = &(*link)->next) {
      ScoMgrQueueNode* node = *link;
      if (!matches(*node)) continue;
      *link = node->next;
      message = node->message;
      // The index is the node's fixed place in the array, set once in ScoMgrInitialize, so it
      // survives the clearing.
      const uint16_t index = node->index;
      *node = {};
      node->index = index;
      break;
    }
  }
  if (message == nullptr) return false;
  // Freed after message_queue_lock is released, so that it and pool_lock are not held together.
  FreeMessage(m, message);
  return true;
}

// Goes by sequence, not by position: the answer just read may have been withdrawn meanwhile, and
// removing whatever is at the head would then lose an answer nobody has read.
void RemoveHead(ScoMgrContext* m, uint32_t sequence) {
  (void)RemoveFirst(m,
                    [sequence](const ScoMgrQueueNode& node) { return node.sequence == sequence; });
}

// ---- Work items -------------------------------------------------------------------

// With pool_lock held: gives every slot without a work item one.
void TopUpWorkItemsLocked(ScoMgrContext* m) {
  for (ScoMgrWorkItemSlot& slot : m->work_item_slots) {
    if (slot.allocated != 0) continue;
    slot.work_item = kern::PoolNew<ScoMgrWorkItem>(kern::PoolType::NonPaged, kScoMgrWorkItemTag);
    if (slot.work_item == nullptr) {
      // The slot stays without an item and a later top-up tries it again.
      Trace(kTrace, driver_trace::kError, "SCO manager: no work item");
      continue;
    }
    slot.work_item->manager = m;
    slot.allocated = 1;
    ++m->allocated_work_items;
  }
}

// Reserves a work context and a free work-item slot (marked in use, its done
// event cleared). False when either is missing.
bool ReserveWork(ScoMgrContext* m, uint32_t* index) {
  kern::SpinLockGuard held(m->pool_lock);
  auto context = std::find_if(m->work_contexts.begin(), m->work_contexts.end(),
                              [](const ScoMgrWorkContext& c) { return c.busy == 0; });
  auto slot = std::find_if(m->work_item_slots.begin(), m->work_item_slots.end(),
                           [](const ScoMgrWorkItemSlot& s) { return s.allocated && !s.in_use; });
  // Both or nothing: a context without a work item, or the reverse, leaves everything unmarked.
  const bool found = context != m->work_contexts.end() && slot != m->work_item_slots.end();
  if (found) {
    *index = static_cast<uint32_t>(context - m->work_contexts.begin());
    *context = {};
    context->busy = 1;
    context->own_index = *index;
    context->l2cap = m->l2cap;
    context->work_item_slot = &*slot;
    slot->in_use = 1;
    slot->done.Clear();
  }
  // Runs after the search and also when it failed, so new items serve the next reservation, not
  // this one. Items are consumed by running, and this is where they are replaced.
  if (m->allocated_work_items < kScoMgrWorkItemLowWater) TopUpWorkItemsLocked(m);
  return found;
}

// Gives a reservation back; `consumed` when its work item ran (the item is
// freed then, and allocated again by a later reservation).
void ReleaseWork(ScoMgrContext* m, uint32_t index, bool consumed) {
  // Ends each reservation: directly when no work came of it, or through RunWorkItem once the work
  // has run.
  ScoMgrWorkItemSlot* slot = nullptr;
  ScoMgrWorkItem* spent = nullptr;
  {
    kern::SpinLockGuard held(m->pool_lock);
    ScoMgrWorkContext& context = m->work_contexts[index];
    slot = context.work_item_slot;
    if (consumed) {
      // Detached under the lock but freed after it, with the slot already marked as having no
      // item.
      spent = std::exchange(slot->work_item, nullptr);
      slot->allocated = 0;
      --m->allocated_work_items;
    }
    slot->in_use = 0;
    context = {};
  }
  kern::PoolDelete(spent, kScoMgrWorkItemTag);
  // Set when slot and context are final, since StopThreads takes this event as the end of the
  // operation.
  slot->done.Set();
}

void EnqueueWork(ScoMgrContext* m, uint32_t index, ScoMgrAction action, uint32_t slot_index,
                 uint64_t address) {
  ScoMgrWorkItem* item = nullptr;
  {
    kern::SpinLockGuard held(m->pool_lock);
    ScoMgrWorkContext& context = m->work_contexts[index];
    // The context is complete before the item is pushed, because the worker may pick the item up
    // at once.
    context.slot_index = slot_index;
    context.action = action;
    context.address = address;
    item = context.work_item_slot->work_item;
    item->context_index = index;
  }
  {
    std::lock_guard<std::mutex> held(m->work_mutex);
    m->work_ready.push_back(item);
  }
  m->work_wake.Set();
}

// The answer that reports an operation which failed before answering.
uint32_t RefusalCode(ScoMgrAction action) {
  switch (action) {
    case ScoMgrAction::RegisterServer: return HFP_SCO_ACCEPT_CONNECT_CNF;
    case ScoMgrAction::UnregisterServer: return HFP_SCO_REFUSE_CONNECT_CNF;
    case ScoMgrAction::OpenChannel: return HFP_SCO_CONNECT_CNF;
    case ScoMgrAction::CloseChannel: return HFP_SCO_CLOSE_CHANNEL_CNF;
    case ScoMgrAction::FlushChannel: return HFP_SCO_FLUSH_CNF;
    case ScoMgrAction::SlcUp: return HFP_SLC_CONNECT_RSP;
    case ScoMgrAction::SlcDown: return HFP_SLC_DISCONNECT_RSP;
    // An accept has no request of the service behind it, so its failure is told as a remote
    // connect with the refused status.
    case ScoMgrAction::AcceptChannel: return HFP_SCO_REMOTE_CONNECT_IND;
    case ScoMgrAction::None: break;
  }
  return 0;
}

// Applies a service-level indication (actions 6 and 7) and answers it.
kern::Status ScoHfpEvent(ScoMgrContext* m, uint32_t slot_index, ScoMgrAction action,
                         ScoMgrWorkItemSlot* item, ScoMgrMessage** answer) {
  if (answer == nullptr || slot_index >= kScoMgrRequestSlots) return STATUS_INVALID_PARAMETER;
  // Checked before the hook is called, so an item still queued when the manager stops changes
  // nothing and returns a failure.
  if (item != nullptr && item->stopping.load() == 1) return STATUS_UNSUCCESSFUL;
  const bool up = action == ScoMgrAction::SlcUp;
  kern::Status status = ScoMgrNotifyServiceLevel(m, up);
  if (!NtSuccess(status)) return status;
  // The answer carries the address stored by the last accepted registration request, not the one
  // in the write that brought the event.
  return ScoMgrQueueAnswer(m, up ? HFP_SLC_CONNECT_RSP : HFP_SLC_DISCONNECT_RSP,
                           m->channel_address.load(), kScoAnswerSuccess, answer);
}

kern::Status RunAction(ScoMgrContext* m, const ScoMgrWorkContext& work, ScoMgrMessage** answer) {
  ScoChannelOperations* channel = m->channel.get();
  const bool needs_channel =
      work.action != ScoMgrAction::SlcUp && work.action != ScoMgrAction::SlcDown;
  // Without a factory there is no channel. Service-level events still work then, while the channel
  // actions fail and RunWorkItem refuses them to the service.
  if (needs_channel && channel == nullptr) return STATUS_NOT_SUPPORTED;
  switch (work.action) {
    case ScoMgrAction::RegisterServer:
      return channel->RegisterServer(m, work.slot_index, work.work_item_slot, answer);
    case ScoMgrAction::UnregisterServer:
      return channel->UnregisterServer(m, work.slot_index, answer);
    case ScoMgrAction::OpenChannel: return channel->OpenChannel(m, work.slot_index, answer);
    case ScoMgrAction::CloseChannel: return channel->CloseChannel(m, work.slot_index, answer);
    case ScoMgrAction::FlushChannel: return channel->FlushChannel(m, work.slot_index, answer);
    case ScoMgrAction::AcceptChannel:
      return channel->AcceptChannel(m, work.address, work.work_item_slot, answer);
    case ScoMgrAction::SlcUp:
    case ScoMgrAction::SlcDown:
      return ScoHfpEvent(m, work.slot_index, work.action, work.work_item_slot, answer);
    case ScoMgrAction::None: break;
  }
  return STATUS_INVALID_PARAMETER;
}

void LeaveOperation(lower_stack::L2CAP_CONTEXT* l2cap) {
  lower_stack::L2CAPLeaveOperation(l2cap);
  kern::SpinLockGuard held(l2cap->operations_lock);
  if (l2cap->stopping == 1 && !l2cap->operations_event.IsSignalled()) {
    l2cap->operations_event.Set();
  }
}

// The frame every work routine runs in.
void RunWorkItem(ScoMgrContext* m, uint32_t index) {
  ScoMgrWorkContext work;
  {
    kern::SpinLockGuard held(m->pool_lock);
    // Works on a copy, so that pool_lock is free during the action; queuing an answer needs it.
    work = m->work_contexts[index];
  }
  // A context that does not admit the operation makes the action fail as not ready without
  // running, and then there is nothing to leave either.
  const bool counted = lower_stack::L2CAPEnterOperation(work.l2cap);
  ScoMgrMessage* answer = nullptr;
  const kern::Status status = counted ? RunAction(m, work, &answer) : kern::STATUS_DEVICE_NOT_READY;
  // kScoMgrNoAnswer is compared by itself, so it counts as a failure whatever NtSuccess makes of
  // it.
  const bool failed = !NtSuccess(status) || status == kScoMgrNoAnswer;
  // A refusal goes out only when the action queued no answer, or the service would get two for one
  // request. STATUS_INSUFFICIENT_RESOURCES is left unanswered.
  if (failed && answer == nullptr && status != STATUS_INSUFFICIENT_RESOURCES) {
    Trace(kTrace, driver_trace::kWarning, "SCO action %u failed: 0x%x",
          static_cast<unsigned>(work.action), static_cast<unsigned>(status));
    ScoMgrQueueAnswer(m, RefusalCode(work.action), work.address, kScoAnswerRefused);
  }
  if (counted) LeaveOperation(work.l2cap);
  ReleaseWork(m, index, true);
}

// The manager's delayed work queue: runs queued items in order until stopped
// with nothing left.
void WorkerProc(ScoMgrContext* m) {
  for (;;) {
    ScoMgrWorkItem* item = nullptr;
    bool stop = false;
    {
      std::lock_guard<std::mutex> held(m->work_mutex);
      if (!m->work_ready.empty()) {
        item = m->work_ready.front();
        m->work_ready.pop_front();
      }
      // The flag is read together with the list but heeded only when no item was found. With two
      // items queued at the stop, both run and the third pass returns.
      stop = m->work_stop;
    }
    if (item != nullptr) {
      RunWorkItem(m, item->context_index);
      continue;
    }
    if (stop) return;
    kern::WaitForSingleObject(m->work_wake);
  }
}

// ---- Serving requests ---------------------------------------------------------------

// Acts on a decoded write; the write's completion status.
kern::Status ActOnWrite(ScoMgrContext* m, uint32_t slot_index, uint32_t code, uint64_t address,
                        uint32_t payload_value) {
  // The work is reserved before the code is looked at, so every way out of the switch that queues
  // nothing has to give the reservation back.
  uint32_t index = 0;
  if (!ReserveWork(m, &index)) {
    Trace(kTrace, driver_trace::kError, "SCO request 0x%x: no work item free", code);
    return STATUS_UNSUCCESSFUL;
  }
  ScoMgrAction action = ScoMgrAction::None;
  switch (code) {
    case HFP_SCO_ACCEPT_CONNECT_REQ:
      if (address != m->l2cap->RemoteAddress()) {
        Trace(kTrace, driver_trace::kError, "SCO accept for 0x%llx refused: not the remote device",
              static_cast<unsigned long long>(address));
        ReleaseWork(m, index, false);
        return STATUS_INVALID_PARAMETER;
      }
      // Kept for the answers to later service-level events, which take their address from here.
      m->channel_address.store(address);
      action = ScoMgrAction::RegisterServer;
      break;
    case HFP_SCO_REFUSE_CONNECT_REQ: action = ScoMgrAction::UnregisterServer; break;
    case HFP_SCO_CONNECT_REQ: action = ScoMgrAction::OpenChannel; break;
    case HFP_SCO_CLOSE_CHANNEL_REQ: action = ScoMgrAction::CloseChannel; break;
    case HFP_SCO_FLUSH_REQ: action = ScoMgrAction::FlushChannel; break;
    case HFP_SLC_CONNECT_IND: action = ScoMgrAction::SlcUp; break;
    case HFP_SLC_DISCONNECT_IND: action = ScoMgrAction::SlcDown; break;
    case HFP_SCO_CODEC_IND:
      // The codec is handled on the dispatcher thread and needs no work item, so it does not wait
      // behind a channel operation that is still running.
      ReleaseWork(m, index, false);
      // Another value leaves the codec as it is but is still confirmed with success below.
      if (payload_value == HFP_SCO_CODEC_CVSD || payload_value == HFP_SCO_CODEC_MSBC) {
        m->codec.store(static_cast<uint16_t>(payload_value));
        if (m->channel != nullptr) m->channel->SetCodec(m, static_cast<uint16_t>(payload_value));
      }
      ScoMgrQueueAnswer(m, HFP_SCO_CODEC_CNF, address, kScoAnswerSuccess);
      return STATUS_SUCCESS;
    default:
      ReleaseWork(m, index, false);
      Trace(kTrace, driver_trace::kWarning, "SCO request 0x%x not supported", code);
      return STATUS_INVALID_PARAMETER;
  }
  EnqueueWork(m, index, action, slot_index, address);
  // Success means that the work is queued. How it went reaches the service later, as an answer to
  // one of its reads.
  return STATUS_SUCCESS;
}

void ServeWrite(ScoMgrContext* m, uint32_t index) {
  kern::Request* request = nullptr;
  {
    std::lock_guard<std::mutex> slots(m->slot_mutex);
    ScoMgrRequestSlot& slot = m->slots[index];
    if (slot.busy != 1 || slot.kind != ScoMgrKind::Write) return;
    // The result is nullptr when a cancel is under way. The slot is freed all the same, and the
    // cancel routine completes the request.
    request = RemoveParked(m->write_queue, slot.request);
    // Freed before the completion, so that the service's next request finds it.
    slot = {};
  }
  if (request == nullptr) return;
  const uint32_t length = kern::CurrentLocation(request)->read_write.length;
  const auto* bytes = static_cast<const uint8_t*>(request->system_buffer);
  // Layout of a write, little-endian: code at 0, address at 4, payload length at 12, payload from
  // 16. Dispatch has already checked the length against kScoMgrWriteLength.
  const uint32_t code = plat::bytes::LoadLe32(bytes);
  const uint64_t address = plat::bytes::LoadLe64(bytes + 4);
  const auto payload_length = static_cast<int32_t>(plat::bytes::LoadLe32(bytes + 12));
  // The payload byte is read only when the header announces one and the buffer reaches that far;
  // otherwise the value is 0.
  const uint32_t payload_value =
      payload_length > 0 && length >= HFP_SCO_CODEC_REQUEST_SIZE ? bytes[16] : 0;
  const kern::Status status = ActOnWrite(m, index, code, address, payload_value);
  Complete(request, status, NtSuccess(status) ? (payload_length > 0 ? 20u : 16u) : 0u);
}

void ServeRead(ScoMgrContext* m, uint32_t index) {
  kern::Request* request = nullptr;
  HfpScoIndication indication;
  uint32_t sequence = 0;
  {
    std::lock_guard<std::mutex> slots(m->slot_mutex);
    ScoMgrRequestSlot& slot = m->slots[index];
    if (slot.busy != 1 || slot.kind != ScoMgrKind::Read) return;
    {
      kern::SpinLockGuard held(m->message_queue_lock);
      // The answer is looked for before the request is touched, so a read without one keeps its
      // slot and its cancel routine.
      if (m->queue_head == nullptr) return;  // stays parked
      const ScoMgrMessage* message = m->queue_head->message;
      // Copied under the lock, because the message may be withdrawn and cleared as soon as it is
      // released.
      indication = {message->code, message->address, message->status};
      sequence = m->queue_head->sequence;
    }
    request = RemoveParked(m->read_queue, slot.request);
    slot = {};
  }
  // A read lost to a cancel takes nothing with it: the answer is still queued and goes to the next
  // read.
  if (request == nullptr) return;
  uint8_t bytes[HFP_SCO_INDICATION_SIZE];
  EncodeHfpScoIndication(indication, bytes);
  std::memcpy(request->system_buffer, bytes, sizeof bytes);
  Complete(request, STATUS_SUCCESS, HFP_SCO_INDICATION_SIZE);
  // Removed only after the delivery. Reads are served on the dispatcher thread alone, so no second
  // read can take the same answer in between.
  RemoveHead(m, sequence);
}

void ServeSlots(ScoMgrContext* m) {
  // Writes go first, so an answer made on the spot, such as the codec's confirmation, can reach a
  // parked read in the same pass.
  for (uint32_t i = 0; i < kScoMgrRequestSlots; ++i) ServeWrite(m, i);
  for (uint32_t i = 0; i < kScoMgrRequestSlots; ++i) ServeRead(m, i);
}

void ScoMgrEngineProc(ScoMgrContext* m) {
  // The stop flag is read before each wait: the wake that came with it may
  // have been cleared by the loop below.
  while (m->stop.load() == 0 &&
         kern::WaitForSingleObject(m->dispatcher_wake) == kern::STATUS_WAIT_0 &&
         m->stop.load() == 0) {
    do {
      // Cleared before the slots are served: a request or answer that arrives during the pass sets
      // it again and the loop takes another turn. Clearing it afterwards would lose that wake.
      m->dispatcher_wake.Clear();
      ServeSlots(m);
    } while (m->dispatcher_wake.IsSignalled() && m->stop.load() == 0);
  }
  m->dispatcher_exit.Set();
}

kern::Status Dispatch(ScoMgrContext* m, kern::Request* request, ScoMgrIrpQueue& queue,
                      uint32_t minimum) {
  const uint32_t length = kern::CurrentLocation(request)->read_write.length;
  if (length < minimum || request->system_buffer == nullptr) {
    return Complete(request, STATUS_BUFFER_TOO_SMALL, 0);
  }
  bool ending = false;
  bool overrun = false;
  bool parked = false;
  {
    // The stop flag is read and the request parked under one hold of slot_mutex. A request
    // therefore either sees the end here or is in its slot before DrainQueue, which runs after the
    // flag is set, looks at the slots.
    std::lock_guard<std::mutex> slots(m->slot_mutex);
    // Ending: the queues are being emptied for the last time.
    ending = m->stop.load() != 0;
    auto free_slot = std::find_if(m->slots.begin(), m->slots.end(),
                                  [](const ScoMgrRequestSlot& s) { return s.busy != 1; });
    overrun = free_slot == m->slots.end();
    if (!ending && !overrun) {
      // Marked before parking, since another thread may complete the request as soon as it is in
      // the queue. Once marked, STATUS_PENDING has to be returned, even when it is completed below
      // as cancelled.
      kern::MarkPending(request);
      parked = InsertParked(m, queue, request, static_cast<uint32_t>(free_slot - m->slots.begin()));
    }
  }
  if (ending) return Complete(request, kern::STATUS_DEVICE_NOT_READY, 0);
  // One parked read and one pending write fit; a third request does not.
  if (overrun) return Complete(request, STATUS_DATA_OVERRUN, 0);
  if (!parked) {
    Complete(request, STATUS_CANCELLED, 0);
  } else {
    m->dispatcher_wake.Set();
  }
  return STATUS_PENDING;
}

// The dispatcher ends first, so no further write becomes work; then the reserved items finish, and
// the worker ends last because it has to run them. Either thread may be missing when
// ScoMgrInitialize failed to start it.
void StopThreads(ScoMgrContext* m) {
  m->stop.store(1);
  if (m->dispatcher != nullptr) {
    m->dispatcher_wake.Set();
    kern::WaitForSingleObject(m->dispatcher_exit);
    m->dispatcher.reset();
  }
  // Work items in flight finish first; register and accept see the stopping
  // flag and send nothing.
  std::vector<kern::Event*> done;
  {
    // The events are collected under the lock but waited for without it, because ReleaseWork needs
    // pool_lock before it can set them.
    kern::SpinLockGuard held(m->pool_lock);
    for (ScoMgrWorkItemSlot& slot : m->work_item_slots) {
      if (slot.allocated != 0 && slot.in_use != 0) {
        slot.stopping.store(1);
        done.push_back(&slot.done);
      }
    }
  }
  for (kern::Event* event : done) kern::WaitForSingleObject(*event);
  if (m->worker != nullptr) {
    {
      std::lock_guard<std::mutex> held(m->work_mutex);
      m->work_stop = true;
    }
    m->work_wake.Set();
    m->worker.reset();
  }
}

// Frees the work items that were allocated but never run, then the manager. Both threads must have
// ended.
void FreeManager(ScoMgrContext* m) {
  for (ScoMgrWorkItemSlot& slot : m->work_item_slots) {
    kern::PoolDelete(std::exchange(slot.work_item, nullptr), kScoMgrWorkItemTag);
  }
  kern::PoolDelete(m, kScoMgrPoolTag);
}

}  // namespace

void ScoMgrSetChannelFactory(ScoChannelFactory factory) {
  std::lock_guard<std::mutex> held(g_factory_mutex);
  g_factory = std::move(factory);
}

// ---- Start and end ----------------------------------------------------------------

kern::Status ScoMgrInitialize(ScoMgrContext** place, kern::DeviceObject* device,
                              lower_stack::L2CAP_CONTEXT* l2cap, const ScoMgrDeviceHooks& hooks) {
  // The place must be empty on entry. It is filled only after both threads have started, so a
  // failure leaves it nullptr and the caller has nothing to undo.
  if (place == nullptr || l2cap == nullptr || *place != nullptr) return STATUS_INVALID_PARAMETER;
  auto* m = kern::PoolNew<ScoMgrContext>(kern::PoolType::NonPaged, kScoMgrPoolTag);
  if (m == nullptr) return STATUS_NO_MEMORY;
  m->device = device;
  m->device_hooks = hooks;
  m->l2cap = l2cap;
  m->write_queue.owner = m;
  m->write_queue.kind = ScoMgrKind::Write;
  m->read_queue.owner = m;
  m->read_queue.kind = ScoMgrKind::Read;
  for (uint16_t i = 0; i < kScoMgrMessages; ++i) m->nodes[i].index = i;
  {
    kern::SpinLockGuard held(m->pool_lock);
    TopUpWorkItemsLocked(m);
  }
  {
    std::lock_guard<std::mutex> held(g_factory_mutex);
    // Runs with g_factory_mutex held, so a factory must not call ScoMgrSetChannelFactory. The
    // channel is made before the threads start, which is why they can read the pointer without a
    // lock.
    if (g_factory) m->channel = g_factory(m);
  }
  m->dispatcher = kern::SystemThread::Start([m] { ScoMgrEngineProc(m); });
  m->worker = kern::SystemThread::Start([m] { WorkerProc(m); });
  if (m->dispatcher == nullptr || m->worker == nullptr) {
    StopThreads(m);
    FreeManager(m);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *place = m;
  return STATUS_SUCCESS;
}

// The threads already run since ScoMgrInitialize; this only wakes the dispatcher for a first pass
// over the slots.
kern::Status ScoMgrStart(ScoMgrContext** place) {
  if (place == nullptr || *place == nullptr) return STATUS_INVALID_PARAMETER;
  (*place)->dispatcher_wake.Set();
  return STATUS_SUCCESS;
}

kern::Status ScoMgrUninitialize(ScoMgrContext* manager) {
  if (manager == nullptr) return STATUS_INVALID_PARAMETER;
  StopThreads(manager);
  // With the stop flag set no new request is parked, so the queues stay empty once drained. The
  // channel is destroyed while the manager it was created with still exists, and the manager goes
  // last.
  DrainQueue(manager, manager->write_queue);
  DrainQueue(manager, manager->read_queue);
  manager->channel.reset();
  FreeManager(manager);
  return STATUS_SUCCESS;
}

kern::Status ScoMgrNotifyServiceLevel(ScoMgrContext* manager, bool up) {
  // A missing service-level hook is an error, because the caller's answer depends on its result;
  // the wide-band hook below may be absent.
  if (manager->device_hooks.service_level == nullptr) return STATUS_INVALID_PARAMETER;
  return manager->device_hooks.service_level(manager->device, up);
}

void ScoMgrNotifyWideBand(ScoMgrContext* manager, bool wide) {
  if (manager->device_hooks.wide_band != nullptr)
    manager->device_hooks.wide_band(manager->device, wide);
}

// ---- The service's requests ------------------------------------------------------------

kern::Status ScoMgrDispatchRead(ScoMgrContext* manager, kern::Request* request) {
  return Dispatch(manager, request, manager->read_queue, kScoMgrReadLength);
}

kern::Status ScoMgrDispatchWrite(ScoMgrContext* manager, kern::Request* request) {
  return Dispatch(manager, request, manager->write_queue, kScoMgrWriteLength);
}

// ---- Answers ------------------------------------------------------------------------------

ScoMgrMessage* BuildScoMgrMessageMemory(ScoMgrContext* manager, uint32_t code,
                                        const uint64_t* address) {
  // Returns a message that is marked busy but not queued, so the caller must queue it or free it.
  // The result is nullptr for a code that is no answer and when the messages are used up.
  if (manager == nullptr || address == nullptr || !IsAnswerCode(code)) return nullptr;
  kern::SpinLockGuard held(manager->pool_lock);
  for (ScoMgrMessage& message : manager->messages) {
    if (message.busy != 0) continue;
    message = {1, code, *address, kScoAnswerSuccess};
    return &message;
  }
  return nullptr;
}

namespace {

// Appends the message at the queue's tail, under the queue's lock; its
// sequence number, or 0 when every node is taken.
uint32_t AppendLocked(ScoMgrContext* manager, ScoMgrMessage* message) {
  auto node = std::find_if(manager->nodes.begin(), manager->nodes.end(),
                           [](const ScoMgrQueueNode& n) { return n.busy == 0; });
  if (node == manager->nodes.end()) return 0;
  uint32_t& counter = manager->sequence_counter;
  // 0 means failure to the callers, so it is never given out, and neither is 0xFFFFFFFF: after
  // 0xFFFFFFFE the counter stands at 0xFFFFFFFF and the next node gets 1.
  if (counter == 0 || counter == 0xFFFFFFFFu) counter = 1;
  node->sequence = counter++;
  node->busy = 1;
  node->message = message;
  node->next = nullptr;
  ScoMgrQueueNode** tail = &manager->queue_head;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = &*node;
  return node->sequence;
}

void TraceLostAnswer(uint32_t code, uint16_t status) {
  Trace(kTrace, driver_trace::kWarning, "SCO answer %u (status 0x%x) lost", code,
        static_cast<unsigned>(status));
}

}  // namespace

// Takes the message over: it is either queued or, when no node is free, given back to the pool, so
// the caller must not free it after a result of 0.
uint32_t ScoMgrWorkQueueInsertItem(ScoMgrContext* manager, ScoMgrMessage* message,
                                   kern::Event* event) {
  uint32_t sequence = 0;
  {
    kern::SpinLockGuard held(manager->message_queue_lock);
    sequence = AppendLocked(manager, message);
  }
  if (sequence == 0) {
    FreeMessage(manager, message);
    return 0;
  }
  if (event != nullptr) event->Set();
  return sequence;
}

kern::Status ScoMgrQueueAnswer(ScoMgrContext* manager, uint32_t code, uint64_t address,
                               uint16_t status, ScoMgrMessage** answer) {
  ScoMgrMessage* message = BuildScoMgrMessageMemory(manager, code, &address);
  if (message != nullptr) {
    {
      kern::SpinLockGuard held(manager->pool_lock);
      // Set before the message is queued, as the dispatcher may deliver it from then on.
      message->status = status;
    }
    if (ScoMgrWorkQueueInsertItem(manager, message, &manager->dispatcher_wake) != 0) {
      // Tells the caller that an answer went out and no more: the dispatcher may have delivered
      // and freed the message already, so it must not be read through this pointer.
      if (answer != nullptr) *answer = message;
      return STATUS_SUCCESS;
    }
  }
  TraceLostAnswer(code, status);
  return kScoMgrNoAnswer;
}

kern::Status ScoMgrQueueAnswersTogether(ScoMgrContext* manager,
                                        std::initializer_list<ScoMgrAnswerOf> answers,
                                        uint64_t address) {
  struct Built {
    ScoMgrMessage* message;
    bool queued;
  };
  std::vector<Built> built;
  // Messages are built before the queue is locked, since building takes pool_lock. One that cannot
  // be built keeps its place as nullptr, so that built and answers stay in step for the loop at
  // the end.
  for (const ScoMgrAnswerOf& answer : answers) {
    ScoMgrMessage* message = BuildScoMgrMessageMemory(manager, answer.code, &address);
    if (message != nullptr) {
      kern::SpinLockGuard held(manager->pool_lock);
      message->status = answer.status;
    }
    built.push_back({message, false});
  }
  {
    // One hold of the lock for the whole list, so no other thread's answer gets between them. When
    // one cannot be queued the others still are, and the result is kScoMgrNoAnswer.
    kern::SpinLockGuard held(manager->message_queue_lock);
    for (Built& b : built) b.queued = b.message != nullptr && AppendLocked(manager, b.message) != 0;
  }
  kern::Status result = STATUS_SUCCESS;
  const Built* b = built.data();
  for (const ScoMgrAnswerOf& answer : answers) {
    const Built& one = *b++;
    if (one.queued) continue;
    if (one.message != nullptr) FreeMessage(manager, one.message);
    TraceLostAnswer(answer.code, answer.status);
    result = kScoMgrNoAnswer;
  }
  manager->dispatcher_wake.Set();
  return result;
}

// The same result can mean different things by action: STATUS_IO_TIMEOUT from a close gives
// kScoAnswerCloseTimeout, but from an open it is in no list and gives kScoAnswerFailed.
uint16_t ScoMgrAnswerStatus(ScoMgrAction action, kern::Status result) {
  // Tests for STATUS_SUCCESS itself, not for NtSuccess, so an open that comes back with
  // STATUS_PENDING is answered as refused.
  if (result == STATUS_SUCCESS) return kScoAnswerSuccess;
  if (action == ScoMgrAction::FlushChannel && result == STATUS_DEVICE_NOT_CONNECTED) {
    return kScoAnswerFlushNotConnected;
  }
  if (action == ScoMgrAction::RegisterServer && result == STATUS_CONFLICTING_ADDRESSES) {
    return kScoAnswerRegisterConflict;
  }
  if (action == ScoMgrAction::CloseChannel && result == STATUS_IO_TIMEOUT) {
    return kScoAnswerCloseTimeout;
  }
  auto refused = [result](std::initializer_list<kern::Status> list) {
    return std::find(list.begin(), list.end(), result) != list.end();
  };
  bool is_refusal = false;
  switch (action) {
    case ScoMgrAction::OpenChannel:
    case ScoMgrAction::AcceptChannel:
      is_refusal = refused({STATUS_PENDING, STATUS_INVALID_PARAMETER, STATUS_INSUFFICIENT_RESOURCES,
                            STATUS_NOT_SUPPORTED, STATUS_INVALID_BUFFER_SIZE});
      break;
    case ScoMgrAction::RegisterServer:
      is_refusal = refused(
          {STATUS_INSUFFICIENT_RESOURCES, STATUS_NOT_SUPPORTED, STATUS_INVALID_BUFFER_SIZE});
      break;
    case ScoMgrAction::UnregisterServer:
    case ScoMgrAction::FlushChannel:
      is_refusal =
          refused({STATUS_INVALID_PARAMETER, STATUS_NOT_SUPPORTED, STATUS_INVALID_BUFFER_SIZE});
      break;
    case ScoMgrAction::CloseChannel:
      is_refusal =
          refused({STATUS_INVALID_PARAMETER, STATUS_INSUFFICIENT_RESOURCES, STATUS_PENDING});
      break;
    default: break;
  }
  return is_refusal ? kScoAnswerRefused : kScoAnswerFailed;
}

size_t ScoMgrQueuedAnswers(ScoMgrContext* manager) {
  // An answer already copied into a read still counts until ServeRead has removed it.
  kern::SpinLockGuard held(manager->message_queue_lock);
  size_t count = 0;
  for (const ScoMgrQueueNode* node = manager->queue_head; node != nullptr; node = node->next) {
    ++count;
  }
  return count;
}

size_t ScoMgrWithdrawAnswers(ScoMgrContext* manager, uint32_t code) {
  if (manager == nullptr) return 0;
  size_t withdrawn = 0;
  // The lock is released between removals, so an answer with this code queued meanwhile goes too.
  // One that ServeRead has already copied still reaches the service.
  while (RemoveFirst(manager,
                     [code](const ScoMgrQueueNode& node) { return node.message->code == code; })) {
    ++withdrawn;
  }
  return withdrawn;
}

// ---- Work items --------------------------------------------------------------------------

bool ScoMgrQueueAction(ScoMgrContext* manager, ScoMgrAction action, uint32_t slot_index,
                       uint64_t address) {
  uint32_t index = 0;
  // False means that nothing was queued and no answer will follow, so the caller has to deal with
  // the event itself.
  if (manager == nullptr || !ReserveWork(manager, &index)) return false;
  EnqueueWork(manager, index, action, slot_index, address);
  return true;
}

// ---- Service-level connection ---------------------------------------------------------------

kern::Status ScoMgrHfpRequest(ScoMgrHfpRequestKind kind, ScoMgrContext* manager) {
  if (manager == nullptr || manager->l2cap == nullptr) return STATUS_INVALID_PARAMETER;
  // Lets one request through at a time; a call that overlaps another returns success without
  // queuing anything, whichever kind it asked for.
  if (manager->hfp_request_in_progress.exchange(1) != 0) return STATUS_SUCCESS;
  kern::Status status = STATUS_INVALID_PARAMETER;
  if (kind == ScoMgrHfpRequestKind::Connect || kind == ScoMgrHfpRequestKind::Disconnect) {
    const uint32_t code =
        kind == ScoMgrHfpRequestKind::Connect ? HFP_SLC_CONNECT_REQ : HFP_SLC_DISCONNECT_REQ;
    status = ScoMgrQueueAnswer(manager, code, manager->l2cap->RemoteAddress(), kScoAnswerSuccess) ==
                     STATUS_SUCCESS
                 ? STATUS_SUCCESS
                 : STATUS_INSUFFICIENT_RESOURCES;
  }
  // Cleared as soon as the request is queued, not when the service answers it, so a later call
  // queues another one.
  manager->hfp_request_in_progress.store(0);
  return status;
}

kern::Status ScoMgrHfpConnectRequest(ScoMgrContext* manager) {
  return ScoMgrHfpRequest(ScoMgrHfpRequestKind::Connect, manager);
}

kern::Status ScoMgrHfpDisconnectRequest(ScoMgrContext* manager) {
  return ScoMgrHfpRequest(ScoMgrHfpRequestKind::Disconnect, manager);
}

}  // namespace qev::hfp
