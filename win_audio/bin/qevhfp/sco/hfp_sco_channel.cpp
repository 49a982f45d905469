/*
 * Runs a voice channel over the lower Bluetooth stack in two halves. Channel operations pass
 * through RunOperation, which sends one request block and turns the result into an answer, while
 * transfer threads move audio between the stack and the render and capture pools. A successful
 * open or accept stores the channel handle and wakes the threads through transfer_start; a close
 * or remote disconnect suspends them. The transfers of one direction are sent under its submit
 * mutex and handled in ticket order, so audio keeps its sequence. Initialise the channel before
 * anything else, and stop the transfers before the channel or its L2CAP context goes away.
 */
#include "win_audio/bin/qevhfp/sco/hfp_sco_channel.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/interfaces/qevhfp.h"
#include "platform/os/thread_priority.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"

namespace qev::hfp {

using plat::NtSuccess;
using plat::STATUS_INSUFFICIENT_RESOURCES;
using plat::STATUS_INVALID_PARAMETER;
using plat::STATUS_NOT_SUPPORTED;
using plat::STATUS_PENDING;
using plat::STATUS_SUCCESS;
using plat::STATUS_UNSUCCESSFUL;

namespace {

constexpr const char* kTrace = "qevhfp";
// Used as the pause after a transfer round that moved nothing and as the polling step while
// stopping. At 8000 bytes per second a 64-byte buffer lasts 8 ms, so a retry after 1 ms still
// falls well within one buffer's time.
constexpr auto kBackOff = std::chrono::milliseconds(1);
constexpr auto kTurnWait = std::chrono::microseconds(100);

// The fields every channel operation's block is filled from.
constexpr uint32_t kChannelFlags = 0x80000;
// An outgoing open uses these fixed values; only the accept of an incoming channel picks from the
// channel's parameter sets.
constexpr uint32_t kOpenBandwidth = 8000;
constexpr uint16_t kOpenMaxLatency = 50;
constexpr uint16_t kOpenPacketType = 0x000D;
constexpr uint16_t kOpenContentFormat = 0x0020;
constexpr uint32_t kFlushBothDirections = 3;

bool In(kern::Status result, std::initializer_list<kern::Status> set) {
  return std::find(set.begin(), set.end(), result) != set.end();
}

bool ContextUsable(const lower_stack::L2CAP_CONTEXT* l2cap) {
  return l2cap != nullptr && l2cap->profile_interface != nullptr &&
         lower_stack::L2CAPValidateContext(l2cap);
}

// Pools, buffers and packet paths ready for a new channel with the codec.
void ResetDirections(ScoChannel* channel) {
  // The codec is read once, so both directions get the same one even if the atomic changes
  // meanwhile.
  const uint16_t codec = channel->codec.load();
  for (ScoDirection* direction : {&channel->render, &channel->capture}) {
    // PrepareRender and DeliverCapture use the packet path under this same mutex, so a transfer
    // thread cannot be halfway through a frame while the path is set up again.
    std::lock_guard<std::mutex> held(direction->submit);
    HfpSetCodec(&direction->path, codec, 1, true);
    direction->path.remote_address = channel->channel_address.load();
    direction->path.link_packet_length = kMsbcH2FrameBytes;
    // Dropping the partly gathered frame and the rest of a taken buffer keeps the previous
    // channel's last samples out of the first packet of the new one.
    direction->pcm_bytes = 0;
    direction->carry_bytes = 0;
  }
}

void StartMoving(ScoChannel* channel) {
  // The order matters: the paths are ready before any thread may move audio, and suspend is
  // cleared before the event is set. A thread woken while suspend was still 1 would skip its
  // transfer loop and run round the outer loop without blocking, because the event stays
  // signalled.
  ResetDirections(channel);
  channel->render_pool.suspend = 0;
  channel->capture_pool.suspend = 0;
  channel->transfer_start.Set();
}

void SuspendMoving(ScoChannel* channel) {
  // The event is cleared before suspend is raised, the reverse of StartMoving, so that a thread
  // which sees suspend finds the event unsignalled and really blocks. A transfer already sent is
  // not recalled here; its thread notices suspend when it comes back for the next one.
  channel->transfer_start.Clear();
  channel->render_pool.suspend = 1;
  channel->capture_pool.suspend = 1;
}

// The common frame of the channel operations: checks, block, send, answer.
template <typename Fill, typename Succeeded>
kern::Status RunOperation(ScoChannel* channel, ScoOperation operation, uint16_t type, uint32_t code,
                          uint64_t address, const std::atomic<uint32_t>* stopping,
                          ScoAnswer* answer, bool* answered, Fill fill, Succeeded succeeded) {
  // Cleared before the other checks, so a caller that gets an early return from here does not
  // mistake an old value for a fresh answer.
  if (answered != nullptr) *answered = false;
  if (channel == nullptr || answer == nullptr || answered == nullptr ||
      !ContextUsable(channel->l2cap)) {
    return STATUS_INVALID_PARAMETER;
  }
  lower_stack::L2CAP_CONTEXT* l2cap = channel->l2cap;
  // From here on each way out must call L2CAPLeaveOperation once, and the block must be freed
  // before that call.
  if (!lower_stack::L2CAPEnterOperation(l2cap)) return STATUS_INVALID_PARAMETER;
  // Work that is being stopped counts as success without an answer: nothing is sent, and *answered
  // stays false.
  if (stopping != nullptr && stopping->load() != 0) {
    lower_stack::L2CAPLeaveOperation(l2cap);
    return STATUS_SUCCESS;
  }
  bth::ProfileDriverInterface* profile = l2cap->profile_interface;
  bth::Brb* brb = profile->allocate_brb(type, kScoManagerTag);
  if (brb == nullptr) {
    lower_stack::L2CAPLeaveOperation(l2cap);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // fill writes the request fields before the send, and succeeded later reads the stack's output
  // fields from the same block, so the block is freed only after both have run.
  fill(brb);
  kern::Status result = lower_stack::L2CAPSubmitBrb(l2cap, brb);
  // The stack's own result says more than the sender's summary.
  if (!NtSuccess(result) && !NtSuccess(brb->header.status)) result = brb->header.status;
  *answer = {code, address, 0};
  // A failure of the stack is not this function's failure: it travels in answer->status and the
  // return value is still STATUS_SUCCESS. Error returns are kept for requests that were not sent.
  if (NtSuccess(result)) {
    succeeded(brb);
  } else {
    answer->status = ScoAnswerStatus(operation, result);
    driver_trace::Trace(kTrace, driver_trace::kWarning, "SCO request 0x%x failed: 0x%08x",
                        static_cast<unsigned>(type), static_cast<unsigned>(result));
  }
  *answered = true;
  profile->free_brb(brb);
  lower_stack::L2CAPLeaveOperation(l2cap);
  return STATUS_SUCCESS;
}

// Refuses an incoming channel at once (no work item, or not our peer).
void RefuseIncoming(ScoChannel* channel, uint64_t address, void* handle) {
  // The handle comes from the indication and not from the channel record, because the record may
  // belong to a channel in use that has to survive the refusal. The result of the send is dropped,
  // as no request of the service is waiting for it.
  lower_stack::L2CAP_CONTEXT* l2cap = channel->l2cap;
  if (!ContextUsable(l2cap) || !lower_stack::L2CAPEnterOperation(l2cap)) return;
  bth::Brb* brb =
      l2cap->profile_interface->allocate_brb(bth::kBrbScoOpenChannelResponse, kScoManagerTag);
  if (brb != nullptr) {
    brb->sco_open.address = address;
    brb->sco_open.channel_handle = handle;
    brb->sco_open.channel_flags = kChannelFlags;
    brb->sco_open.response = bth::kScoResponseReject;
    brb->sco_open.reference_object = l2cap->device;
    lower_stack::L2CAPSubmitBrb(l2cap, brb);
    l2cap->profile_interface->free_brb(brb);
  }
  lower_stack::L2CAPLeaveOperation(l2cap);
}

}  // namespace

uint16_t ScoAnswerStatus(ScoOperation operation, kern::Status result) {
  using bth::STATUS_CONFLICTING_ADDRESSES;
  using bth::STATUS_INVALID_BUFFER_SIZE;
  using bth::STATUS_IO_TIMEOUT;
  // Each operation has its own list of results that count as refused; whatever is not listed is a
  // plain failure. STATUS_INVALID_PARAMETER, for example, gives 0xEE for an Open but 0xEF for a
  // Register, whose list lacks it. Conflict, close timeout and flush without a connection return
  // their own codes before the lists are consulted.
  if (result == STATUS_SUCCESS) return 0;
  bool refused = false;
  switch (operation) {
    case ScoOperation::Open:
    case ScoOperation::Accept:
      refused = In(result, {STATUS_PENDING, STATUS_INVALID_PARAMETER, STATUS_INSUFFICIENT_RESOURCES,
                            STATUS_NOT_SUPPORTED, STATUS_INVALID_BUFFER_SIZE});
      break;
    case ScoOperation::Register:
      if (result == STATUS_CONFLICTING_ADDRESSES) return kScoStatusRegisterConflict;
      refused = In(result, {STATUS_INSUFFICIENT_RESOURCES, STATUS_NOT_SUPPORTED,
                            STATUS_INVALID_BUFFER_SIZE});
      break;
    case ScoOperation::Unregister:
      refused =
          In(result, {STATUS_INVALID_PARAMETER, STATUS_NOT_SUPPORTED, STATUS_INVALID_BUFFER_SIZE});
      break;
    case ScoOperation::Close:
      if (result == STATUS_IO_TIMEOUT) return kScoStatusCloseTimeout;
      refused =
          In(result, {STATUS_INVALID_PARAMETER, STATUS_INSUFFICIENT_RESOURCES, STATUS_PENDING});
      break;
    case ScoOperation::Flush:
      if (result == plat::STATUS_DEVICE_NOT_CONNECTED) return kScoStatusFlushNotConnected;
      refused =
          In(result, {STATUS_INVALID_PARAMETER, STATUS_NOT_SUPPORTED, STATUS_INVALID_BUFFER_SIZE});
      break;
  }
  return refused ? kScoStatusRefused : kScoStatusFailed;
}

// ---- Pools ---------------------------------------------------------------------

void ScoMgrPoolInitialize(ScoMgrBufferPool* pool, bool capture) {
  kern::SpinLockGuard held(pool->lock);
  pool->capture_marker = capture ? 1 : 0;
  pool->render_marker = capture ? 0 : 1;
  pool->buffer_length = kScoBufferBytes;
  pool->free_list = nullptr;
  // Pushing from the last buffer to the first leaves the free list in array order, with buffers[0]
  // handed out first. All 113 buffers go back to the free list whoever held them, so no one may
  // still be using a buffer when this runs.
  for (auto it = pool->buffers.rbegin(); it != pool->buffers.rend(); ++it) {
    it->length = 0;
    it->next = pool->free_list;
    pool->free_list = &*it;
  }
  pool->ready_head = pool->ready_tail = nullptr;
  pool->ready_count = 0;
}

kern::Status ScoMgrPoolLockForStream(ScoMgrBufferPool* pool) {
  if (pool == nullptr) return STATUS_INVALID_PARAMETER;
  // The old level is stored only once the lock is held, so the lock also protects saved_level, and
  // ScoMgrPoolUnlock reads it before releasing. Only one holder at a time can therefore rely on
  // it.
  pool->saved_level = pool->lock.Acquire();
  return STATUS_SUCCESS;
}

kern::Status ScoMgrPoolLockForTransfer(ScoMgrBufferPool* pool) {
  return ScoMgrPoolLockForStream(pool);
}

void ScoMgrPoolUnlock(ScoMgrBufferPool* pool) { pool->lock.Release(pool->saved_level); }

void ScoMgrPoolAppendReady(ScoMgrBufferPool* pool, ScoMgrBuffer* buffer) {
  // The link is cut first because the buffer becomes the tail, and a stale next would lead the
  // FIFO into another list.
  buffer->next = nullptr;
  if (pool->ready_tail != nullptr) {
    pool->ready_tail->next = buffer;
  } else {
    pool->ready_head = buffer;
  }
  pool->ready_tail = buffer;
  ++pool->ready_count;
  // The event is of the synchronization kind, so several appends before a wait wake a consumer
  // just once. A waiter should therefore drain the FIFO and not take one buffer per wake.
  pool->ready.Set();
}

ScoMgrBuffer* ScoMgrPoolTakeReady(ScoMgrBufferPool* pool) {
  ScoMgrBuffer* buffer = pool->ready_head;
  if (buffer == nullptr) return nullptr;
  pool->ready_head = buffer->next;
  // When the last buffer leaves, the tail must be cleared too; otherwise the next append would
  // link behind a buffer that is no longer in the FIFO and ready_head would stay null.
  if (pool->ready_head == nullptr) pool->ready_tail = nullptr;
  --pool->ready_count;
  buffer->next = nullptr;
  return buffer;
}

ScoMgrBuffer* ScoMgrPoolTakeFree(ScoMgrBufferPool* pool) {
  ScoMgrBuffer* buffer = pool->free_list;
  if (buffer != nullptr) {
    // The buffer leaves with length 0, so the taker has to set the length before appending it. An
    // empty list gives nullptr, which DeliverCapture treats as lost audio.
    pool->free_list = buffer->next;
    buffer->next = nullptr;
    buffer->length = 0;
  }
  return buffer;
}

void ScoMgrPoolReturnFree(ScoMgrBufferPool* pool, ScoMgrBuffer* buffer) {
  // The free list is a stack: the buffer returned last is the next one taken. Its contents and
  // length are left alone until then.
  buffer->next = pool->free_list;
  pool->free_list = buffer;
}

// ---- Channel operations ------------------------------------------------------------

void ScoMgrSetDefaultParameters(ScoChannel* channel) {
  // The rows must stay in the order of ScoParameterSetIndex, since ScoOpenChannelResponse looks
  // them up by those indices.
  channel->parameter_sets = {{
      {0x03C1, 8000, 0, 0, 0},   // D0
      {0x03C4, 8000, 0, 0, 0},   // D1
      {0x03C8, 8000, 7, 0, 1},   // S1
      {0x0380, 8000, 7, 0, 1},   // S2
      {0x0380, 8000, 10, 0, 1},  // S3
      {0x03C8, 8000, 8, 3, 2},   // T1
      {0x0380, 8000, 13, 3, 2},  // T2
  }};
}

void ScoChannelInitialize(ScoChannel* channel, lower_stack::L2CAP_CONTEXT* l2cap,
                          const ScoChannelHooks& hooks) {
  channel->l2cap = l2cap;
  channel->hooks = hooks;
  ScoMgrSetDefaultParameters(channel);
  ScoMgrPoolInitialize(&channel->render_pool, false);
  ScoMgrPoolInitialize(&channel->capture_pool, true);
  if (l2cap != nullptr) channel->channel_address = l2cap->RemoteAddress();
}

kern::Status ScoRegisterSvr(ScoChannel* channel, uint32_t slot,
                            const std::atomic<uint32_t>* stopping, ScoAnswer* answer,
                            bool* answered) {
  // The slot is only checked for range here and is not sent to the stack. A slot above 1 returns
  // before *answer or *answered is written.
  if (slot >= 2) return STATUS_INVALID_PARAMETER;
  return RunOperation(
      channel, ScoOperation::Register, bth::kBrbScoRegisterServer, HFP_SCO_ACCEPT_CONNECT_CNF,
      channel ? channel->channel_address.load() : 0, stopping, answer, answered,
      [&](bth::Brb* brb) {
        auto& b = brb->sco_register;
        b.address = channel->channel_address;
        b.indication_flags = bth::kScoIndicateScoRequests | bth::kScoIndicateEscoRequests;
        b.indication_callback = &ScoSvrIndicationCallback;
        // The stack gets the raw channel pointer and hands it back with each indication, so the
        // channel must stay at this address for as long as the server is registered.
        b.callback_context = channel;
        b.reference_object = channel->l2cap->device;
      },
      [&](bth::Brb* brb) {
        channel->server_handle = brb->sco_register.server_handle;
        channel->channel_handle = nullptr;
      });
}

kern::Status ScoUnRegisterSvr(ScoChannel* channel, uint32_t slot, ScoAnswer* answer,
                              bool* answered) {
  if (slot >= 2) return STATUS_INVALID_PARAMETER;
  return RunOperation(
      channel, ScoOperation::Unregister, bth::kBrbScoUnregisterServer, HFP_SCO_REFUSE_CONNECT_CNF,
      channel ? channel->channel_address.load() : 0, nullptr, answer, answered,
      [&](bth::Brb* brb) {
        brb->sco_unregister.address = channel->channel_address;
        // The handle is the one ScoRegisterSvr stored. It is cleared only on success, so a failed
        // unregister can be tried again with it.
        brb->sco_unregister.server_handle = channel->server_handle;
      },
      [&](bth::Brb*) { channel->server_handle = nullptr; });
}

kern::Status ScoOpenChannel(ScoChannel* channel, uint32_t slot, ScoAnswer* answer, bool* answered) {
  if (slot >= 2) return STATUS_INVALID_PARAMETER;
  return RunOperation(
      channel, ScoOperation::Open, bth::kBrbScoOpenChannel, HFP_SCO_CONNECT_CNF,
      channel ? channel->channel_address.load() : 0, nullptr, answer, answered,
      [&](bth::Brb* brb) {
        auto& b = brb->sco_open;
        b.address = channel->channel_address;
        b.transmit_bandwidth = b.receive_bandwidth = kOpenBandwidth;
        b.max_latency = kOpenMaxLatency;
        b.packet_type = kOpenPacketType;
        b.content_format = kOpenContentFormat;
        b.retransmission_effort = 0;
        b.channel_flags = kChannelFlags;
        b.callback = &ScoSvrIndicationCallback;
        b.callback_context = channel;
        b.channel_handle = channel->channel_handle;
        b.reference_object = channel->l2cap->device;
        b.response = bth::kScoResponseAccept;
      },
      [&](bth::Brb* brb) {
        // The handle is stored before the threads are woken, because SubmitTransfer copies it into
        // each transfer block.
        channel->channel_handle = brb->sco_open.channel_handle;
        StartMoving(channel);
      });
}

kern::Status ScoOpenChannelResponse(ScoChannel* channel, uint64_t remote,
                                    const std::atomic<uint32_t>* stopping, ScoAnswer* answer,
                                    bool* answered) {
  return RunOperation(
      channel, ScoOperation::Accept, bth::kBrbScoOpenChannelResponse, HFP_SCO_REMOTE_CONNECT_IND,
      remote, stopping, answer, answered,
      [&](bth::Brb* brb) {
        auto& b = brb->sco_open;
        b.address = remote;
        b.channel_flags = kChannelFlags;
        b.callback_flags = 1;
        b.callback = &ScoSvrIndicationCallback;
        b.callback_context = channel;
        b.channel_handle = nullptr;
        b.reference_object = channel->l2cap->device;
        b.response = bth::kScoResponseAccept;
        // The parameters follow the pair of link type and codec. Packet types are merged over all
        // sets of the family, while bandwidth, latency, voice setting and retransmission come from
        // its first set. For CVSD on a SCO link the mask is 0x03C1 | 0x03C4 = 0x03C5 with the
        // values of D0; for mSBC on eSCO it is 0x03C8 | 0x0380 = 0x03C8 with the latency of 8 from
        // T1.
        const uint32_t link = channel->link_type.load();
        const uint16_t codec = channel->codec.load();
        const auto& sets = channel->parameter_sets;
        const ScoParameterSet* from = nullptr;
        uint16_t packet_types = 0;
        if (link == bth::kScoLinkSco && codec == kScoCodecCvsd) {
          from = &sets[kSetD0];
          packet_types = sets[kSetD0].packet_types | sets[kSetD1].packet_types;
        } else if (link == bth::kScoLinkEsco && codec == kScoCodecCvsd) {
          from = &sets[kSetS1];
          packet_types =
              sets[kSetS1].packet_types | sets[kSetS2].packet_types | sets[kSetS3].packet_types;
        } else if (link == bth::kScoLinkEsco && codec == kScoCodecMsbc) {
          from = &sets[kSetT1];
          packet_types = sets[kSetT1].packet_types | sets[kSetT2].packet_types;
        }
        // A pair outside the three cases, such as mSBC on a plain SCO link, leaves from null, and
        // these fields keep what the block's allocation gave them.
        if (from != nullptr) {
          b.packet_type = packet_types;
          b.transmit_bandwidth = b.receive_bandwidth = from->bandwidth;
          b.max_latency = from->max_latency;
          b.content_format = from->voice_setting;
          b.retransmission_effort = from->retransmission_effort;
        }
      },
      [&](bth::Brb* brb) {
        channel->channel_handle = brb->sco_open.channel_handle;
        StartMoving(channel);
      });
}

kern::Status ScoCloseChannel(ScoChannel* channel, uint32_t slot, ScoAnswer* answer,
                             bool* answered) {
  if (slot >= 2) return STATUS_INVALID_PARAMETER;
  // The transfers stop moving first, so that none starts on a closing channel.
  if (channel != nullptr) SuspendMoving(channel);
  const kern::Status status = RunOperation(
      channel, ScoOperation::Close, bth::kBrbScoCloseChannel, HFP_SCO_CLOSE_CHANNEL_CNF,
      channel ? channel->channel_address.load() : 0, nullptr, answer, answered,
      [&](bth::Brb* brb) {
        brb->sco_close.address = channel->channel_address;
        brb->sco_close.channel_handle = channel->channel_handle;
      },
      [&](bth::Brb*) { channel->channel_handle = nullptr; });
  // A close that did not happen leaves the channel carrying audio.
  if (channel != nullptr && channel->channel_handle.load() != nullptr) {
    // The handle tells whether the close took place, because only a successful one sets it to
    // null. Suspend is cleared before the event is set for the reason given in StartMoving, but
    // the packet paths are not reset, so the audio goes on where it paused.
    channel->render_pool.suspend = 0;
    channel->capture_pool.suspend = 0;
    channel->transfer_start.Set();
  }
  return status;
}

kern::Status ScoFlushChannel(ScoChannel* channel, uint32_t slot, ScoAnswer* answer,
                             bool* answered) {
  if (slot >= 2) return STATUS_INVALID_PARAMETER;
  return RunOperation(
      channel, ScoOperation::Flush, bth::kBrbScoFlushChannel, HFP_SCO_FLUSH_CNF,
      channel ? channel->channel_address.load() : 0, nullptr, answer, answered,
      [&](bth::Brb* brb) {
        brb->sco_flush.address = channel->channel_address;
        brb->sco_flush.channel_handle = channel->channel_handle;
        brb->sco_flush.flush_flags = kFlushBothDirections;
      },
      [](bth::Brb*) {});
}

void ScoSvrIndicationCallback(void* context, uint32_t code,
                              const bth::ScoIndicationParameters* parameters) {
  auto* channel = static_cast<ScoChannel*>(context);
  if (channel == nullptr || parameters == nullptr) return;
  switch (code) {
    case bth::kScoIndicationRemoteConnect: {
      // Only our own peer's voice channel is taken; a refused one leaves
      // the channel in use as it is. The accept reads handle and link type,
      // so they are stored before it is queued and put back when it is not.
      const bool ours =
          channel->l2cap != nullptr && parameters->address == channel->l2cap->RemoteAddress();
      bool queued = false;
      if (ours && channel->hooks.queue_accept != nullptr) {
        // exchange stores the new value and returns the old one in a single step, which gives the
        // values to put back if the accept cannot be queued.
        void* const handle = channel->channel_handle.exchange(parameters->connection_handle);
        const uint32_t link = channel->link_type.exchange(parameters->link_type);
        queued = channel->hooks.queue_accept(channel->hooks.owner, parameters->address);
        if (!queued) {
          channel->channel_handle = handle;
          channel->link_type = link;
        }
      }
      if (!queued) {
        driver_trace::Trace(kTrace, driver_trace::kWarning, "SCO connect from 0x%012llx refused",
                            static_cast<unsigned long long>(parameters->address));
        RefuseIncoming(channel, parameters->address, parameters->connection_handle);
      }
      break;
    }
    case bth::kScoIndicationRemoteDisconnect:
      // Suspending comes before the handle is cleared, so that threads stop starting transfers
      // before the handle turns null. The owner is told last, when the record already shows no
      // channel.
      SuspendMoving(channel);
      channel->channel_handle = nullptr;
      if (channel->hooks.indicate != nullptr) {
        channel->hooks.indicate(channel->hooks.owner,
                                {HFP_SCO_REMOTE_DISCONNECT_IND, channel->channel_address, 0});
      }
      break;
    default: driver_trace::Trace(kTrace, driver_trace::kVerbose, "SCO indication %u", code); break;
  }
}

// ---- Transfer loop ---------------------------------------------------------------------

namespace {

// Waits 1 ms or until the transfers stop; false when they stop.
bool BackOff(ScoMgrTransferContext* t) {
  t->timer.Set(kBackOff);
  kern::DispatcherObject* objects[] = {&t->timer, &t->channel->transfer_stop};
  // When timer and stop are both signalled, the wait reports the timer, as the first object in the
  // array. The stop flag is therefore checked as well.
  const kern::Status waited = kern::WaitForMultipleObjects(objects, kern::WaitType::Any);
  t->timer.Cancel();
  return waited == kern::STATUS_WAIT_0 && t->pool->stop.load() == 0;
}

// Sends the thread's block down; the request in flight, or nullptr.
kern::Request* SubmitTransfer(ScoMgrTransferContext* t, uint32_t bytes) {
  ScoChannel* channel = t->channel;
  lower_stack::L2CAP_CONTEXT* l2cap = channel->l2cap;
  // The block and t->packet belong to one thread and are reused for each transfer, so the previous
  // request must have completed before this runs, which FinishTransfer sees to.
  l2cap->profile_interface->reuse_brb(t->brb, bth::kBrbScoTransfer);
  auto& transfer = t->brb->sco_transfer;
  transfer.transfer_flags = t->direction;
  transfer.address = channel->channel_address;
  transfer.channel_handle = channel->channel_handle;
  transfer.buffer_size = bytes;
  transfer.buffer = t->packet.data();
  transfer.buffer_mdl = nullptr;
  if (!NtSuccess(lower_stack::L2CAPAcquireRequest(l2cap))) return nullptr;
  kern::Request* request = kern::AllocateRequest(l2cap->lower_device->stack_size);
  if (request == nullptr) {
    // The request count taken just above is given back here on failure; for a request that was
    // sent, FinishTransfer gives it back.
    lower_stack::L2CAPReleaseRequest(l2cap);
    return nullptr;
  }
  kern::StackLocation* next = kern::NextLocation(request);
  next->major = kern::Major::InternalDeviceControl;
  next->device_control.code = bth::kIoctlInternalSubmitBrb;
  next->arguments[0] = t->brb;
  // The driver may complete the request before CallDriver returns, so the event has to be cleared
  // before the call. Clearing it later could erase the completion and leave FinishTransfer
  // waiting.
  t->completion.Clear();
  kern::SetCompletionRoutine(request, &lower_stack::L2CAPSyncCompletion, &t->completion, true, true,
                             true);
  // Starting from a failure status means a request that comes back without a status being set is
  // not taken for a successful transfer.
  request->io_status = {STATUS_NOT_SUPPORTED, 0};
  {
    std::lock_guard<std::mutex> held(t->request_lock);
    // Published before the send, so that ScoMgrStopTransfers can cancel the request even while
    // CallDriver is still running.
    t->request = request;
  }
  // The returned status is not needed, since the outcome is read from the request once the
  // completion event is set.
  kern::CallDriver(l2cap->lower_device, request);
  return request;
}

// Waits for the request (5 s, then cancelled and waited for), frees it.
kern::Status FinishTransfer(ScoMgrTransferContext* t, kern::Request* request) {
  if (kern::WaitForSingleObject(t->completion, kern::SynchronousRequestLimit()) ==
      plat::STATUS_TIMEOUT) {
    kern::CancelRequest(request);
    // This second wait has no limit on purpose: until the request completes, the stack may still
    // use the block and t->packet, so neither may be reused or freed.
    kern::WaitForSingleObject(t->completion);
  }
  const kern::Status status = request->io_status.status;
  {
    std::lock_guard<std::mutex> held(t->request_lock);
    // Taken back under the lock before the request is freed, so cancel_all either finds a live
    // request or none.
    t->request = nullptr;
  }
  kern::FreeRequest(request);
  lower_stack::L2CAPReleaseRequest(t->channel->l2cap);
  return status;
}

// Render: the next bytes for the air into t->packet (under the submit
// mutex); 0 when the stream has not given enough yet.
uint32_t PrepareRender(ScoMgrTransferContext* t, ScoDirection* direction) {
  ScoMgrBufferPool* pool = t->pool;
  auto take = [&]() -> ScoMgrBuffer* {
    ScoMgrPoolLockForTransfer(pool);
    ScoMgrBuffer* buffer = ScoMgrPoolTakeReady(pool);
    ScoMgrPoolUnlock(pool);
    // Only an empty FIFO counts as an empty round; a frame that is partly gathered stays in the
    // direction for the next round.
    if (buffer == nullptr) ++pool->empty_rounds;
    return buffer;
  };
  auto give_back = [&](ScoMgrBuffer* buffer) {
    ScoMgrPoolLockForTransfer(pool);
    ScoMgrPoolReturnFree(pool, buffer);
    ScoMgrPoolUnlock(pool);
  };
  const qevhfp::VoiceCodec& codec = *qevhfp::VoiceCodecFor(t->channel->codec.load());
  if (!codec.Framed()) {
    ScoMgrBuffer* buffer = take();
    if (buffer == nullptr) return 0;
    // Without framing, one pool buffer becomes one transfer of the same length, at most 64 bytes.
    const uint32_t n = std::min<uint32_t>(buffer->length, kScoBufferBytes);
    std::memcpy(t->packet.data(), buffer->data.data(), n);
    give_back(buffer);
    return n;
  }
  // A framed codec (mSBC): a frame's PCM gathered from the stream's buffers,
  // then framed.
  HfpScoPacketPath* path = &direction->path;
  const uint32_t frame_bytes = codec.PcmFrameBytes();
  auto* gathered = reinterpret_cast<uint8_t*>(direction->pcm.data());
  // If the path already holds enough encoded bytes for a packet, no PCM is gathered, and the
  // stream's buffers stay queued for later.
  const bool staged = path->send_fill >= HfpGetSendPacketLength(path, codec.WideBand());
  while (!staged && direction->pcm_bytes < frame_bytes) {
    if (direction->carry_bytes == 0) {
      ScoMgrBuffer* buffer = take();
      // What was gathered so far stays in direction->pcm, and whichever render thread gets the
      // submit mutex next carries on from there.
      if (buffer == nullptr) return 0;
      direction->carry_bytes = std::min<uint32_t>(buffer->length, kScoBufferBytes);
      std::memcpy(direction->carry.data(), buffer->data.data(), direction->carry_bytes);
      give_back(buffer);
    }
    // Buffers and frames do not line up, so the rest of a buffer is carried over. For a 240-byte
    // frame, the size of direction->pcm, full buffers give 64 + 64 + 64 + 48 bytes; the last 16
    // bytes move to the front of carry and begin the next frame.
    const uint32_t n = std::min(direction->carry_bytes, frame_bytes - direction->pcm_bytes);
    std::memcpy(gathered + direction->pcm_bytes, direction->carry.data(), n);
    std::memmove(direction->carry.data(), direction->carry.data() + n, direction->carry_bytes - n);
    direction->carry_bytes -= n;
    direction->pcm_bytes += n;
  }
  uint8_t packet[kHfpSendPacketBytes];
  bool used = false;
  const int16_t* pcm = direction->pcm_bytes >= frame_bytes ? direction->pcm.data() : nullptr;
  if (!NtSuccess(HfpBuildSendPacketFromPcm(path, pcm, packet, &used))) return 0;
  // The gathered frame is given up only when the builder reports that it used it; otherwise it is
  // offered again for the next packet.
  if (used) direction->pcm_bytes = 0;
  const uint32_t length = packet[kPacketLength];
  std::memcpy(t->packet.data(), packet + kPacketPayload, length);
  return length;
}

// Capture: received bytes into the pool's ready FIFO (as PCM), in order.
void DeliverCapture(ScoMgrTransferContext* t, ScoDirection* direction, uint32_t bytes) {
  ScoChannel* channel = t->channel;
  uint8_t pcm_bytes[HfpSendPcmBytes(true)];
  const uint8_t* source = t->packet.data();
  // Limits the count to the size of t->packet, whatever length the block reports.
  uint32_t count = std::min<uint32_t>(bytes, kScoBufferBytes);
  // Tuning changes are taken over here, between two packets, while this thread holds both its turn
  // and the submit mutex.
  HfpApplyTuning(&direction->tuning, &direction->path);
  if (qevhfp::VoiceCodecFor(channel->codec.load())->Framed()) {
    int16_t pcm[120];
    count = HfpReceivePayloadToPcm(&direction->path, t->packet.data(), count, 0, pcm);
    std::memcpy(pcm_bytes, pcm, count);
    source = pcm_bytes;
  }
  ScoMgrBufferPool* pool = t->pool;
  // Decoded PCM can exceed one buffer: 240 bytes become buffers of 64, 64, 64 and 48. The lock is
  // released after each one to keep the stream's wait short.
  for (uint32_t at = 0; at < count;) {
    ScoMgrPoolLockForTransfer(pool);
    ScoMgrBuffer* buffer = ScoMgrPoolTakeFree(pool);
    if (buffer != nullptr) {
      const uint32_t n = std::min(count - at, kScoBufferBytes);
      std::memcpy(buffer->data.data(), source + at, n);
      buffer->length = static_cast<uint16_t>(n);
      ScoMgrPoolAppendReady(pool, buffer);
      at += n;
    }
    ScoMgrPoolUnlock(pool);
    if (buffer == nullptr) {
      // When the pool is full, the newest audio is lost and what is already queued stays. If two
      // of four buffers found room, at is 128 and the remaining 112 of 240 bytes are counted.
      pool->dropped_bytes += count - at;
      driver_trace::Trace(kTrace, driver_trace::kVerbose, "SCO capture pool full");
      break;
    }
  }
}

// Moves one buffer; false when the transfers stop.
bool MoveOne(ScoMgrTransferContext* t) {
  const bool capture = t->direction == bth::kScoTransferIn;
  ScoDirection* direction = capture ? &t->channel->capture : &t->channel->render;
  kern::Request* request = nullptr;
  uint64_t ticket = 0;
  {
    // Taking the audio, sending it and drawing the ticket happen under one lock, so the ticket
    // order equals both the send order and the order of the samples. A round that sends nothing
    // draws no ticket, as a ticket without a transfer would block those after it.
    std::lock_guard<std::mutex> held(direction->submit);
    const uint32_t bytes = capture ? kScoBufferBytes : PrepareRender(t, direction);
    if (bytes != 0) {
      request = SubmitTransfer(t, bytes);
      if (request != nullptr) ticket = direction->next_ticket++;
    }
  }
  if (request == nullptr) return BackOff(t);
  // The wait is done without the submit mutex, so the direction's other threads can keep their own
  // transfers in flight. Completions may be noticed in any order; the ticket loop that follows
  // puts the handling back in sequence.
  const kern::Status status = FinishTransfer(t, request);
  while (direction->next_handled.load() != ticket) kern::DelayExecution(kTurnWait);
  if (capture && status == STATUS_SUCCESS) {
    // The ticket already orders the results, but the mutex is still needed against
    // ResetDirections, which can rebuild the packet path from another thread.
    std::lock_guard<std::mutex> held(direction->submit);
    DeliverCapture(t, direction, t->brb->sco_transfer.buffer_size);
  }
  // The turn is passed on for failed transfers too; otherwise the threads with later tickets would
  // wait without end.
  direction->next_handled.fetch_add(1);
  if (status != STATUS_SUCCESS) {
    driver_trace::Trace(kTrace, driver_trace::kVerbose, "SCO transfer %u failed: 0x%08x", t->number,
                        static_cast<unsigned>(status));
    return BackOff(t);
  }
  return t->pool->stop.load() == 0;
}

void TransferThread(ScoMgrTransferContext* t) {
  // The transfers keep the air's pace, as the voice's other threads do (the
  // streams' timers, the endpoints' pump): they run above ordinary threads
  // where the system allows. Beside a loaded machine a capture transfer
  // that waited for the processor left the phone's packets to the radio's
  // backlog, which dropped them.
  plat::SetCurrentThreadPriority(plat::ThreadPriority::Highest);
  ScoChannel* channel = t->channel;
  const bool counted = lower_stack::L2CAPEnterOperation(channel->l2cap);
  if (lower_stack::L2CAPValidateContext(channel->l2cap)) {
    for (;;) {
      kern::WaitForSingleObject(channel->transfer_start);
      // ScoMgrStopTransfers also sets transfer_start to wake idle threads, so a wake does not by
      // itself mean that a channel is open.
      if (t->pool->stop.load() != 0) break;
      bool go_on = true;
      while (go_on && t->pool->suspend.load() == 0 && t->pool->stop.load() == 0) {
        go_on = MoveOne(t);
      }
      if (t->pool->stop.load() != 0) break;
      // A suspended thread sleeps here until the next StartMoving or a stop. The event stays
      // signalled, so the wait at the top of the loop then passes at once.
      if (t->pool->suspend.load() != 0) kern::WaitForSingleObject(channel->transfer_start);
    }
  }
  if (counted) lower_stack::L2CAPLeaveOperation(channel->l2cap);
  // Must remain the last use of the record, because ScoMgrStopTransfers takes this event as leave
  // to drop the thread and, after all of them, to free the blocks.
  t->done.Set();
}

}  // namespace

kern::Status ScoMgrStartTransfers(ScoChannel* channel) {
  if (channel == nullptr || !ContextUsable(channel->l2cap)) return STATUS_INVALID_PARAMETER;
  bth::ProfileDriverInterface* profile = channel->l2cap->profile_interface;
  for (size_t i = 0; i < kScoTransferThreads; ++i) {
    ScoMgrTransferContext& t = channel->transfers[i];
    // All blocks are allocated before any thread starts, so a failure can be undone by
    // ScoMgrStopTransfers with no thread running. Call this only while the transfers are stopped,
    // since an earlier block pointer would be overwritten.
    t.brb = profile->allocate_brb(bth::kBrbScoTransfer, kScoTransferTag);
    if (t.brb == nullptr) {
      ScoMgrStopTransfers(channel);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  // The stop state is cleared before the threads exist; a new thread that still saw stop set would
  // end at once.
  channel->render_pool.stop = 0;
  channel->capture_pool.stop = 0;
  channel->transfer_stop.Clear();
  for (size_t i = 0; i < kScoTransferThreads; ++i) {
    ScoMgrTransferContext& t = channel->transfers[i];
    t.channel = channel;
    t.number = static_cast<uint32_t>(i + 1);
    // Indices 0 to 2 become threads 1 to 3 for capture, and indices 3 to 5 become threads 4 to 6
    // for render.
    const bool capture = i < 3;
    t.direction = capture ? bth::kScoTransferIn : bth::kScoTransferOut;
    t.pool = capture ? &channel->capture_pool : &channel->render_pool;
    t.done.Clear();
    // The thread keeps a reference into channel->transfers, so the channel must not move or be
    // destroyed before ScoMgrStopTransfers returns.
    t.thread = kern::SystemThread::Start([&t] { TransferThread(&t); });
  }
  channel->render_pool.running = 1;
  channel->capture_pool.running = 1;
  return STATUS_SUCCESS;
}

void ScoMgrStopTransfers(ScoChannel* channel) {
  if (channel == nullptr) return;
  // The flags are raised before the events are set, because a woken thread decides by the flag
  // whether to leave.
  channel->render_pool.stop = 1;
  channel->capture_pool.stop = 1;
  channel->transfer_stop.Set();
  channel->transfer_start.Set();
  // A transfer held by the stack (an in-transfer waiting for the air) is
  // cancelled, also one a thread sent just before it saw the stop.
  // One thread may wait for its turn behind another's held transfer, so
  // every thread's transfer is cancelled on each round.
  auto cancel_all = [channel] {
    for (ScoMgrTransferContext& t : channel->transfers) {
      std::lock_guard<std::mutex> held(t.request_lock);
      if (t.request != nullptr) kern::CancelRequest(t.request);
    }
  };
  for (ScoMgrTransferContext& t : channel->transfers) {
    if (t.thread == nullptr) continue;
    cancel_all();
    // The cancel is repeated every millisecond, since a thread that passed its stop check earlier
    // may publish a new request after the previous round.
    while (kern::WaitForSingleObject(t.done, kern::Duration(kBackOff)) == plat::STATUS_TIMEOUT) {
      cancel_all();
    }
    t.thread.reset();
  }
  // Left signalled, the event would let the threads of a later start run before a channel is open.
  channel->transfer_start.Clear();
  channel->render_pool.running = 0;
  channel->capture_pool.running = 0;
  for (ScoMgrTransferContext& t : channel->transfers) {
    // Blocks are freed only after every thread has reported done, when no request can refer to
    // them. Null pointers are skipped, which covers both a start that failed halfway and a second
    // stop.
    if (t.brb != nullptr) channel->l2cap->profile_interface->free_brb(t.brb);
    t.brb = nullptr;
  }
}

}  // namespace qev::hfp
