/*
 * Links the audio gateway to two peer drivers through named kernel callback objects. On the SOB
 * side a hello leads the peer to offer a shared board, which SobCallback references and subscribes
 * to; from then on a send fills a slot and notifies, and a waiting notice wakes the owner to fetch
 * messages. The MPC side shares no memory: address and code travel in the two notification
 * arguments, and MpcCallback filters them before choosing a handler. A channel has to be
 * initialized before use and destroyed before it is initialized again.
 */
#include "win_audio/bin/qevhfp/ag/hfp_peer_channel.h"

#include <algorithm>
#include <cstring>

#include "platform/os/bytes.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"

namespace qev::hfp {

using namespace plat;  // NTSTATUS values
namespace peers = hfp_peers;

namespace {

constexpr const char* kTrace = "qevhfp";
using driver_trace::Trace;

constexpr uint32_t kSubscriberTag = kern::PoolTag("HVsb");

// The board's lock, taken at dispatch level as the peers do.
class BoardLock {
 public:
  explicit BoardLock(SobBoard* board) : board_(board), old_(kern::RaiseIrql(kern::Irql::Dispatch)) {
    // The initializer list has already raised the IRQL, so the lock is only ever taken at dispatch
    // level.
    board_->lock.lock();
  }
  ~BoardLock() {
    // Unlocking comes before the IRQL drops; the other order would let this thread be preempted
    // while it still holds the lock.
    board_->lock.unlock();
    kern::LowerIrql(old_);
  }
  BoardLock(const BoardLock&) = delete;
  BoardLock& operator=(const BoardLock&) = delete;

 private:
  SobBoard* board_;
  kern::Irql old_;
};

void* AsArgument(uintptr_t value) { return reinterpret_cast<void*>(value); }

void Notify(const std::shared_ptr<kern::CallbackObject>& object, uintptr_t code, void* argument2) {
  object->Notify(AsArgument(code), argument2);
}

// Opens (creating when absent) a callback object of the peers and registers
// `function` with `context`.
kern::Status OpenAndRegister(const wchar_t* name, kern::CallbackObject::Function function,
                             void* context, std::shared_ptr<kern::CallbackObject>* object,
                             kern::CallbackObject::Registration* registration) {
  kern::Status status = kern::OpenCallbackObject(name, true, true, object);
  if (!NtSuccess(status)) return status;
  *registration = (*object)->Register(function, context);
  // On a zero registration the opened object stays in *object, so the caller has to release it;
  // both Initialize functions do so through their Destroy.
  return *registration != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void UnregisterAndRelease(std::shared_ptr<kern::CallbackObject>* object,
                          kern::CallbackObject::Registration* registration) {
  // An object with a zero registration is one whose Register failed; it is only released. Clearing
  // both fields makes a second call do nothing.
  if (*object != nullptr && *registration != 0) (*object)->Unregister(*registration);
  *registration = 0;
  object->reset();
}

uint64_t KeyOf(const uint8_t* block) { return plat::bytes::LoadLe64(block); }

bool IncomingOccupied(const uint8_t* slot) {
  return plat::bytes::LoadLe64(slot + peers::kSobIncomingAddressOffset) != 0;
}

// The reference is counted before the pointer is published, so the engine thread sees a board only
// once the channel holds it. SobSubscribe takes the lock itself, hence the inner scope that ends
// first. A failed subscription is only traced: the channel keeps the board and its reference, and
// SobDestroy gives them back.
void TakeBoard(SobChannel* channel, SobBoard* board) {
  {
    BoardLock held(board);
    ++board->references;
  }
  channel->board.store(board);
  kern::Status status = SobSubscribe(board, channel->remote);
  if (!NtSuccess(status)) {
    Trace(kTrace, driver_trace::kError, "SOB subscription for %012llx failed: 0x%08x",
          static_cast<unsigned long long>(channel->remote), static_cast<unsigned>(status));
  }
}

}  // namespace

// ---- SOB channel ----------------------------------------------------------------

kern::Status SobInitialize(SobChannel* channel, kern::DeviceObject* device, uint64_t remote,
                           SobWakeRoutine wake, void* wake_context) {
  if (channel == nullptr) return STATUS_INVALID_PARAMETER;
  channel->device = device;
  // Address, wake routine and context are stored before registration because SobCallback reads
  // them and may run as soon as it is registered; an offer that arrives while the address is 0 is
  // ignored.
  channel->remote = remote;
  channel->wake = wake;
  channel->wake_context = wake_context;
  channel->registration = 0;
  // The old pointer is overwritten without giving back a reference, so an open channel has to pass
  // through SobDestroy before it comes here again.
  channel->board.store(nullptr);
  kern::Status status = OpenAndRegister(peers::kSobCallbackName, &SobCallback, channel,
                                        &channel->callback, &channel->registration);
  if (!NtSuccess(status)) {
    SobDestroy(channel);
    return status;
  }
  // The hello must follow the registration: a running peer offers its board from inside this call,
  // and an unregistered channel would miss it.
  Notify(channel->callback, peers::kSobHello, nullptr);
  return STATUS_SUCCESS;
}

kern::Status SobDestroy(SobChannel* channel) {
  if (channel == nullptr) return STATUS_INVALID_PARAMETER;
  // The goodbye needs the callback object, so it goes out before the object is released.
  if (channel->callback != nullptr) Notify(channel->callback, peers::kSobGoodbye, nullptr);
  UnregisterAndRelease(&channel->callback, &channel->registration);
  // Taking the pointer and leaving null in one step means a second SobDestroy returns just below
  // and drops no further reference.
  SobBoard* board = channel->board.exchange(nullptr);
  if (board == nullptr) return STATUS_SUCCESS;
  // This must come before the reference is dropped, since afterwards another holder may free the
  // board. It also takes the lock itself, so it stays outside the scope below.
  if (channel->remote != 0) SobUnsubscribe(board, channel->remote);
  bool last = false;
  {
    BoardLock held(board);
    // The decision is made under the lock but the board is freed after it, because the lock lives
    // inside the board. From a count of 2 it falls to 1 and the board stays; from 1 it falls to 0
    // and `last` is true.
    last = board->references == 1;
    if (board->references > 0) --board->references;
  }
  // Only the holder that takes the count from 1 to 0 frees the board.
  if (last) kern::PoolDelete(board, peers::kSobBoardTag);
  return STATUS_SUCCESS;
}

std::array<uint8_t, peers::kSobScoParametersBytes> SobScoParameters(uint64_t remote,
                                                                    uint32_t codec) {
  std::array<uint8_t, peers::kSobScoParametersBytes> record{};
  uint8_t* r = record.data();
  plat::bytes::StoreLe64(r + peers::kSobScoAddress, remote);
  plat::bytes::StoreLe32(r + peers::kSobScoTransmitBandwidth, 8000);
  plat::bytes::StoreLe32(r + peers::kSobScoReceiveBandwidth, 8000);
  // Codec 1 gives latency 13, voice setting 0x0003 and retransmission 2; codec 0 gives 7, 0x0060
  // and 1. Another value, such as 7, leaves these three at zero but still gets address, bandwidths
  // and packet types.
  if (codec == peers::kSobCodecCvsd || codec == peers::kSobCodecMsbc) {
    const bool msbc = codec == peers::kSobCodecMsbc;
    plat::bytes::StoreLe16(r + peers::kSobScoMaxLatency, msbc ? 13 : 7);
    plat::bytes::StoreLe16(r + peers::kSobScoVoiceSetting, msbc ? 0x0003 : 0x0060);
    r[peers::kSobScoRetransmission] = msbc ? 2 : 1;
  }
  plat::bytes::StoreLe16(r + peers::kSobScoPacketTypes, 0x038D);
  return record;
}

// Success means only that the request was announced; the peer's answer arrives later as a message
// on the board.
kern::Status SobOpenAudioLink(SobChannel* channel, uint32_t codec) {
  if (channel == nullptr || channel->callback == nullptr || channel->remote == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  auto record = SobScoParameters(channel->remote, codec);
  // The record lives on this stack frame, so a receiver has to read it before Notify returns.
  Notify(channel->callback, peers::kSobOpenLink, record.data());
  return STATUS_SUCCESS;
}

kern::Status SobCloseAudioLink(SobChannel* channel) {
  if (channel == nullptr || channel->callback == nullptr || channel->remote == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  std::array<uint8_t, 8> address{};
  plat::bytes::StoreLe64(address.data(), channel->remote);
  Notify(channel->callback, peers::kSobCloseLink, address.data());
  return STATUS_SUCCESS;
}

kern::Status SobReceiveMessage(SobChannel* channel, uint64_t remote, SobIncoming* destination) {
  if (channel == nullptr) return STATUS_INVALID_PARAMETER;
  return SobBoardTake(channel->board.load(), remote, destination);
}

kern::Status SobSendMessage(SobChannel* channel, const SobOutgoing* message) {
  if (channel == nullptr) return STATUS_INVALID_PARAMETER;
  // The board's lock is free again once the post returns, so the peer can take it from inside the
  // notification. A closed channel has no board, so its post fails and the null callback object is
  // not touched.
  kern::Status status = SobBoardPost(channel->board.load(), message);
  if (NtSuccess(status)) Notify(channel->callback, peers::kSobPosted, nullptr);
  return status;
}

void SobCallback(void* context, void* argument1, void* argument2) {
  auto* channel = static_cast<SobChannel*>(context);
  const auto code = reinterpret_cast<uintptr_t>(argument1);
  if (channel == nullptr || code == 0) return;
  if (code == peers::kSobBoardOffered) {
    // A peer may offer its board again when another channel says hello; a channel that already has
    // one ignores the offer, or its reference would be counted twice.
    if (argument2 == nullptr || channel->board.load() != nullptr || channel->remote == 0) return;
    TakeBoard(channel, static_cast<SobBoard*>(argument2));
  } else if (code == peers::kSobWaiting) {
    // Every channel is woken; each drains only its own device's messages.
    if (channel->wake != nullptr) channel->wake(channel->wake_context);
  }
}

kern::Status SobSubscribe(SobBoard* board, uint64_t remote) {
  if (board == nullptr) return STATUS_INVALID_PARAMETER;
  BoardLock held(board);
  auto& blocks = board->subscribers;
  // The whole table is searched for the address before a gap is chosen, because unsubscribing
  // leaves gaps and the existing block may lie behind one.
  if (std::any_of(blocks.begin(), blocks.end(),
                  [remote](uint8_t* b) { return b != nullptr && KeyOf(b) == remote; })) {
    return STATUS_UNSUCCESSFUL;
  }
  auto empty = std::find(blocks.begin(), blocks.end(), nullptr);
  if (empty == blocks.end()) return STATUS_UNSUCCESSFUL;
  // Nonpaged memory is required because the block is used at dispatch level, where a page fault
  // cannot be served.
  auto* block = static_cast<uint8_t*>(
      kern::AllocatePool(kern::PoolType::NonPaged, peers::kSobSubscriberBytes, kSubscriberTag));
  if (block == nullptr) return STATUS_UNSUCCESSFUL;
  plat::bytes::StoreLe64(block, remote);
  *empty = block;
  return STATUS_SUCCESS;
}

kern::Status SobUnsubscribe(SobBoard* board, uint64_t remote) {
  if (board == nullptr) return STATUS_INVALID_PARAMETER;
  BoardLock held(board);
  for (uint8_t*& block : board->subscribers) {
    // `block` refers to the table entry itself, so setting it to null reopens the place for
    // SobSubscribe. Unread messages go with the block, and an address without a block still gives
    // success.
    if (block == nullptr || KeyOf(block) != remote) continue;
    kern::FreePool(block, kSubscriberTag);
    block = nullptr;
  }
  return STATUS_SUCCESS;
}

kern::Status SobBoardPost(SobBoard* board, const SobOutgoing* message) {
  if (board == nullptr || message == nullptr) return STATUS_INVALID_PARAMETER;
  BoardLock held(board);
  for (auto& slot : board->outgoing) {
    // The first eight bytes of a slot double as its in-use mark, so a message has to start with a
    // nonzero address; otherwise the next post would overwrite it.
    if (plat::bytes::LoadLe64(slot.data()) != 0) continue;
    slot = *message;
    return STATUS_SUCCESS;
  }
  return STATUS_UNSUCCESSFUL;
}

kern::Status SobBoardTake(SobBoard* board, uint64_t remote, SobIncoming* destination) {
  if (board == nullptr || destination == nullptr) return STATUS_INVALID_PARAMETER;
  BoardLock held(board);
  auto block = std::find_if(board->subscribers.begin(), board->subscribers.end(),
                            [remote](uint8_t* b) { return b != nullptr && KeyOf(b) == remote; });
  if (block == board->subscribers.end()) return STATUS_NO_SUCH_DEVICE;
  for (size_t i = 0; i < peers::kSobIncomingSlots; ++i) {
    // A block is the 8-byte address followed by the incoming slots, so slot 2 starts at 8 + 2 *
    // kSobIncomingBytes. The order is by slot, not by arrival.
    uint8_t* slot = *block + 8 + i * peers::kSobIncomingBytes;
    if (!IncomingOccupied(slot)) continue;
    std::memcpy(destination->data(), slot, peers::kSobIncomingBytes);
    // Clearing the slot also zeroes its address, which marks it free. Copy and clear share one
    // hold of the lock, so the peer cannot refill the slot in between.
    std::memset(slot, 0, peers::kSobIncomingBytes);
    return STATUS_SUCCESS;
  }
  return STATUS_UNSUCCESSFUL;
}

// ---- MPC channel ----------------------------------------------------------------

kern::Status MpcInitialize(MpcChannel* channel, uint64_t remote, MpcHandler handler,
                           void* handler_context) {
  if (channel == nullptr) return STATUS_INVALID_PARAMETER;
  // While the state is 0 MpcCallback drops whatever arrives, so no handler runs on a half-filled
  // channel.
  channel->state.store(0);
  channel->callback.reset();
  channel->registration = 0;
  channel->remote = remote;
  channel->handler = handler;
  channel->handler_context = handler_context;
  // The second handler is cleared here, so an owner has to set it after this call.
  channel->second_handler = nullptr;
  channel->second_context = nullptr;
  kern::Status status = OpenAndRegister(peers::kMpcCallbackName, &MpcCallback, channel,
                                        &channel->callback, &channel->registration);
  if (!NtSuccess(status)) {
    MpcDestroy(channel, 0);
    return status;
  }
  // The state is set before the hello, or replies sent from inside that notification would be
  // dropped.
  channel->state.store(kMpcRegistered);
  return MpcSendIndication(channel, peers::kMpcHello);
}

kern::Status MpcDestroy(MpcChannel* channel, uint32_t code) {
  if (channel == nullptr) return STATUS_INVALID_PARAMETER;
  if (channel->callback != nullptr && code != 0 && channel->state.load() == kMpcRegistered) {
    MpcSendIndication(channel, code);
  }
  // Clearing the state first makes MpcCallback ignore notifications that come in before the
  // unregistration is done.
  channel->state.store(0);
  UnregisterAndRelease(&channel->callback, &channel->registration);
  return STATUS_SUCCESS;
}

kern::Status MpcPackBthAddr(MpcChannel* channel, uint32_t code, uintptr_t* argument1,
                            uintptr_t* argument2) {
  if (channel == nullptr || argument1 == nullptr || argument2 == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // The address's upper 16 bits share the first value with the code and its lower 32 bits fill the
  // second: 0x00A1B2C3D4E5 with code 2 gives 0x00A10002 and 0xB2C3D4E5.
  peers::MpcPack(code, channel->remote, argument1, argument2);
  return STATUS_SUCCESS;
}

kern::Status MpcSendIndication(MpcChannel* channel, uint32_t code) {
  if (channel == nullptr || code == 0) return STATUS_INVALID_PARAMETER;
  if (channel->callback == nullptr) return STATUS_SUCCESS;
  uintptr_t argument1 = 0, argument2 = 0;
  MpcPackBthAddr(channel, code, &argument1, &argument2);
  Trace(kTrace, driver_trace::kVerbose, "MPC code %u sent for %012llx", code,
        static_cast<unsigned long long>(channel->remote));
  channel->callback->Notify(AsArgument(argument1), AsArgument(argument2));
  return STATUS_SUCCESS;
}

void MpcCallback(void* context, void* argument1, void* argument2) {
  auto* channel = static_cast<MpcChannel*>(context);
  const auto first = reinterpret_cast<uintptr_t>(argument1);
  const auto second = reinterpret_cast<uintptr_t>(argument2);
  if (channel == nullptr || first == 0 || second == 0 || channel->state.load() != kMpcRegistered) {
    return;
  }
  const uint64_t address = peers::MpcAddressOf(first, second);
  const uint32_t code = peers::MpcCodeOf(first);
  if (address != channel->remote) {
    Trace(kTrace, driver_trace::kVerbose, "MPC code %u for %012llx ignored", code,
          static_cast<unsigned long long>(address));
    return;
  }
  if (code == 0 || code > peers::kMpcHighestCode) return;
  switch (code) {
    case peers::kMpcStateQuery:
    case peers::kMpcOtherIdle:
    case peers::kMpcOtherStreaming:
    case peers::kMpcStateQuery2:
    case peers::kMpcOtherIdle2:
      // A handler registered with a null context is not called, unlike the SOB wake routine, which
      // is called whatever its context.
      if (channel->handler != nullptr && channel->handler_context != nullptr) {
        channel->handler(channel->handler_context, code);
      }
      break;
    // The channel's own indications come back to it as well, so its hello, code 1, ends here and
    // not at the main handler.
    default:
      if (channel->second_handler != nullptr && channel->second_context != nullptr) {
        channel->second_handler(channel->second_context, code);
      }
  }
}

}  // namespace qev::hfp
