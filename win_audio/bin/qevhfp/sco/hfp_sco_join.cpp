/*
 * Joins the SCO manager to one channel. Each manager operation runs the matching channel function,
 * and the answer it made is queued as a message, followed by an audio indication when a channel
 * was opened or closed. In the other direction the channel's hooks queue an accept for the manager
 * or pass on an indication. Indications that arrive while an open or accept is running are held
 * back until its answer is queued, so the application never sees a channel end before it began.
 */
#include "win_audio/bin/qevhfp/sco/hfp_sco_join.h"

#include "platform/interfaces/qevhfp.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"

namespace qev::hfp {

using namespace plat;  // NTSTATUS values

namespace {

constexpr const char* kTrace = "qevhfp";

// An indication the driver raises on its own; a lost one is traced by the queue.
void Raise(ScoMgrContext* manager, uint32_t code, uint64_t address) {
  ScoMgrQueueAnswer(manager, code, address, kScoAnswerSuccess);
}

}  // namespace

ScoChannelJoin::ScoChannelJoin(ScoMgrContext* manager)
    : manager_(manager), channel_(std::make_unique<ScoChannel>()) {
  // The join passes itself as the owner of the hooks, so it must stay at this address and outlive
  // the channel's use of them.
  ScoChannelInitialize(channel_.get(), manager->l2cap, {this, &QueueAccept, &Indicate});
  channel_->codec = manager->codec.load();
  // The transfers run for the join's whole life, not for each channel. If they cannot start, the
  // join still serves channel operations, but without audio.
  transfers_ = NtSuccess(ScoMgrStartTransfers(channel_.get()));
  if (!transfers_) {
    driver_trace::Trace(kTrace, driver_trace::kError, "SCO transfers did not start");
  }
}

ScoChannelJoin::~ScoChannelJoin() {
  // Must come before the members are destroyed, because the transfers work on channel_.
  if (transfers_) ScoMgrStopTransfers(channel_.get());
}

kern::Status ScoChannelJoin::Deliver(ScoMgrContext* manager, kern::Status result,
                                     const ScoAnswer& made, bool answered, ScoMgrMessage** answer) {
  // Success without an answer, as a stopped work item gives, becomes STATUS_UNSUCCESSFUL, so the
  // caller does not wait for a message that was never queued.
  if (!answered) return NtSuccess(result) ? STATUS_UNSUCCESSFUL : result;
  // From here on a failed operation shows only in the message's status; the return value tells
  // whether the message was queued.
  const kern::Status queued =
      ScoMgrQueueAnswer(manager, made.code, made.address, made.status, answer);
  if (made.status != kScoAnswerSuccess) return queued;
  if (made.code == HFP_SCO_CONNECT_CNF || made.code == HFP_SCO_REMOTE_CONNECT_IND) {
    Raise(manager, HFP_SCO_AUDIO_ESTABLISHED_IND, made.address);
  } else if (made.code == HFP_SCO_CLOSE_CHANNEL_CNF) {
    Raise(manager, HFP_SCO_AUDIO_RELEASED_IND, made.address);
  }
  return queued;
}

template <typename Operation>
kern::Status ScoChannelJoin::Run(ScoMgrContext* manager, ScoMgrMessage** answer,
                                 Operation operation) {
  ScoAnswer made;
  bool answered = false;
  const kern::Status result = operation(channel_.get(), &made, &answered);
  return Deliver(manager, result, made, answered, answer);
}

template <typename Operation>
kern::Status ScoChannelJoin::RunOpening(ScoMgrContext* manager, ScoMgrMessage** answer,
                                        Operation operation) {
  {
    std::lock_guard<std::mutex> lock(order_);
    // A count and not a flag, because an open and an accept may overlap. The lock is released
    // before the operation runs, since Indicate takes it too and would otherwise block on it.
    ++opening_;
  }
  const kern::Status status = Run(manager, answer, operation);
  std::lock_guard<std::mutex> lock(order_);
  // The last opening to finish queues what was held, after its own answer. If the phone drops the
  // channel during an accept, the order is connect, audio established, audio released, disconnect.
  // The lock stays held so that no newer indication gets ahead.
  if (--opening_ == 0) {
    std::vector<ScoAnswer> held;
    held.swap(held_indications_);
    for (const ScoAnswer& indication : held) QueueIndicationLocked(indication);
  }
  return status;
}

// The caller holds order_.
void ScoChannelJoin::QueueIndicationLocked(const ScoAnswer& answer) {
  // The phone closed the channel: the audio went with it. Both in one step:
  // an application that sees the audio's end may take the link down at
  // once, and the service's answer to that (HFP_SCO_REFUSE_CONNECT_CNF)
  // must find the channel's end before it, or its SCO state cannot follow.
  if (answer.code == HFP_SCO_REMOTE_DISCONNECT_IND) {
    ScoMgrQueueAnswersTogether(
        manager_, {{HFP_SCO_AUDIO_RELEASED_IND, kScoAnswerSuccess}, {answer.code, answer.status}},
        answer.address);
    return;
  }
  ScoMgrQueueAnswer(manager_, answer.code, answer.address, answer.status);
}

namespace {
// The stopping flag of a work item, for the operations that honour it.
const std::atomic<uint32_t>* StoppingOf(ScoMgrWorkItemSlot* item) {
  // A null item gives a null flag, which the operations take as "not being stopped".
  return item != nullptr ? &item->stopping : nullptr;
}
}  // namespace

kern::Status ScoChannelJoin::RegisterServer(ScoMgrContext* manager, uint32_t slot_index,
                                            ScoMgrWorkItemSlot* item, ScoMgrMessage** answer) {
  // Read at each registration, because the manager's address may have changed since the join was
  // made.
  channel_->channel_address = manager->channel_address.load();
  return Run(manager, answer, [&](ScoChannel* c, ScoAnswer* made, bool* answered) {
    return ScoRegisterSvr(c, slot_index, StoppingOf(item), made, answered);
  });
}

kern::Status ScoChannelJoin::UnregisterServer(ScoMgrContext* manager, uint32_t slot_index,
                                              ScoMgrMessage** answer) {
  return Run(manager, answer, [&](ScoChannel* c, ScoAnswer* made, bool* answered) {
    return ScoUnRegisterSvr(c, slot_index, made, answered);
  });
}

kern::Status ScoChannelJoin::OpenChannel(ScoMgrContext* manager, uint32_t slot_index,
                                         ScoMgrMessage** answer) {
  return RunOpening(manager, answer, [&](ScoChannel* c, ScoAnswer* made, bool* answered) {
    return ScoOpenChannel(c, slot_index, made, answered);
  });
}

kern::Status ScoChannelJoin::CloseChannel(ScoMgrContext* manager, uint32_t slot_index,
                                          ScoMgrMessage** answer) {
  // Not counted as an opening, so indications that arrive during a close are queued at once.
  return Run(manager, answer, [&](ScoChannel* c, ScoAnswer* made, bool* answered) {
    return ScoCloseChannel(c, slot_index, made, answered);
  });
}

kern::Status ScoChannelJoin::FlushChannel(ScoMgrContext* manager, uint32_t slot_index,
                                          ScoMgrMessage** answer) {
  return Run(manager, answer, [&](ScoChannel* c, ScoAnswer* made, bool* answered) {
    return ScoFlushChannel(c, slot_index, made, answered);
  });
}

kern::Status ScoChannelJoin::AcceptChannel(ScoMgrContext* manager, uint64_t remote,
                                           ScoMgrWorkItemSlot* item, ScoMgrMessage** answer) {
  return RunOpening(manager, answer, [&](ScoChannel* c, ScoAnswer* made, bool* answered) {
    return ScoOpenChannelResponse(c, remote, StoppingOf(item), made, answered);
  });
}

void ScoChannelJoin::SetCodec(ScoMgrContext* manager, uint16_t codec) {
  // An open channel keeps the parameters it was accepted with; the next accept uses the new codec.
  channel_->codec = codec;
  ScoMgrNotifyWideBand(manager, qevhfp::VoiceCodecFor(codec)->WideBand());
}

bool ScoChannelJoin::QueueAccept(void* owner, uint64_t address) {
  auto* join = static_cast<ScoChannelJoin*>(owner);
  // Called from the channel's indication callback, so it only queues the work. False makes the
  // channel refuse the connect at once.
  return ScoMgrQueueAction(join->manager_, ScoMgrAction::AcceptChannel, 0, address);
}

void ScoChannelJoin::Indicate(void* owner, const ScoAnswer& answer) {
  auto* join = static_cast<ScoChannelJoin*>(owner);
  std::lock_guard<std::mutex> lock(join->order_);
  if (join->opening_ > 0) {
    join->held_indications_.push_back(answer);
    return;
  }
  join->QueueIndicationLocked(answer);
}

ScoChannelFactory ScoChannelJoinFactory() {
  return [](ScoMgrContext* manager) -> std::unique_ptr<ScoChannelOperations> {
    return std::make_unique<ScoChannelJoin>(manager);
  };
}

ScoChannel* ScoMgrChannelOf(ScoMgrContext* manager) {
  // Gives null for a null manager, for one without a channel, and for one whose channel operations
  // are of another type. The pointer remains owned by the join.
  auto* join = manager != nullptr ? dynamic_cast<ScoChannelJoin*>(manager->channel.get()) : nullptr;
  return join != nullptr ? join->channel() : nullptr;
}

}  // namespace qev::hfp
