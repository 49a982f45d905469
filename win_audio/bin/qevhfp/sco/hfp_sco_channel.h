// The hands-free role's voice channel (SCO or eSCO) to the phone over the
// Bluetooth stack below the device: register and unregister the SCO server,
// accept an incoming channel with the HFP parameter sets, open, flush and
// close a channel, and the transfer loop that moves 64-byte buffers between
// the channel and the two buffer pools the wave stream fills and drains.
//
// The SCO manager (requests of the service) calls the channel operations
// from its work routines, one at a time, and queues the answer each returns;
// it owns the work items and the answer queue. The stack's indication
// callback reaches it through ScoChannelHooks.
//
// Threads: the callers of the operations (work routines), the stack's
// indication callback, six transfer threads (three per direction) between
// ScoMgrStartTransfers and ScoMgrStopTransfers, and the wave stream on the
// pools. The channel fields (handles, codec, link type) are atomics; each
// pool's lists are guarded by the pool's spin lock, held only to take or
// return one buffer, so the stream may take it at DISPATCH_LEVEL. Per
// direction, transfers are submitted in order under the direction's
// submit mutex and their results are handled in the same order (a ticket
// each), so that audio keeps its order with three transfers in flight; the
// direction's packet path (mSBC) is touched only by the ticket's holder.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/kernel/bth_driver.h"
#include "platform/kernel/kernel.h"
#include "win_audio/bin/qevhfp/lower_stack/l2cap.h"
#include "win_audio/bin/qevhfp/voice/hfp_sco_packet.h"

namespace qev::hfp {

namespace kern = plat::kernel;
namespace bth = plat::kernel::bth;

// ---- HFP parameter sets --------------------------------------------------------

struct ScoParameterSet {
  uint16_t packet_types;  // bits of the Bluetooth packet-type mask
  uint32_t bandwidth;     // bytes per second, both directions
  uint16_t max_latency;   // ms
  uint16_t voice_setting;
  uint32_t retransmission_effort;
  bool operator==(const ScoParameterSet&) const = default;
};
enum ScoParameterSetIndex : size_t { kSetD0, kSetD1, kSetS1, kSetS2, kSetS3, kSetT1, kSetT2 };
inline constexpr size_t kScoParameterSets = 7;

// Codec of the channel as the service names it.
inline constexpr uint16_t kScoCodecUnknown = 0;
inline constexpr uint16_t kScoCodecCvsd = qevhfp::kVoiceCodecCvsd;
inline constexpr uint16_t kScoCodecMsbc = qevhfp::kVoiceCodecMsbc;

// ---- Answers -------------------------------------------------------------------

// What an operation answers the service: code, address, status (0 success).
struct ScoAnswer {
  uint32_t code = 0;
  uint64_t address = 0;
  uint16_t status = 0;
};

enum class ScoOperation { Register, Unregister, Open, Accept, Close, Flush };
// Status values of answers (wire values).
inline constexpr uint16_t kScoStatusRefused = 0xEE;
inline constexpr uint16_t kScoStatusFailed = 0xEF;
inline constexpr uint16_t kScoStatusFlushNotConnected = 0xB1;
inline constexpr uint16_t kScoStatusRegisterConflict = 0xB2;
inline constexpr uint16_t kScoStatusCloseTimeout = 0xB3;
// An operation that could not make its answer.
inline constexpr kern::Status kScoNoAnswer = 0xED;
// The answer status for an operation's result.
uint16_t ScoAnswerStatus(ScoOperation operation, kern::Status result);

// ---- Buffer pools --------------------------------------------------------------

inline constexpr uint32_t kScoBufferBytes = 64;
inline constexpr uint32_t kScoPoolBuffers = 113;

struct ScoMgrBuffer {
  std::array<uint8_t, kScoBufferBytes> data{};
  uint16_t length = 0;  // bytes of data in use
  ScoMgrBuffer* next = nullptr;
};

// One per direction: render (audio to the phone: the stream appends filled
// buffers to the ready FIFO) and capture (audio from the phone: the transfer
// threads append, the stream takes). Lists under `lock`.
struct ScoMgrBufferPool {
  uint8_t capture_marker = 0;
  uint8_t render_marker = 0;
  std::array<ScoMgrBuffer, kScoPoolBuffers> buffers{};
  ScoMgrBuffer* free_list = nullptr;
  ScoMgrBuffer* ready_head = nullptr;  // oldest first
  ScoMgrBuffer* ready_tail = nullptr;
  uint16_t ready_count = 0;
  uint16_t buffer_length = kScoBufferBytes;
  kern::SpinLock lock;
  kern::Irql saved_level = kern::Irql::Passive;
  // Signalled by each append to the ready FIFO (for a consumer that waits).
  kern::Event ready{kern::EventType::Synchronization, false};
  std::atomic<uint32_t> suspend{0};
  std::atomic<uint32_t> stop{0};
  std::atomic<uint32_t> running{0};
  // What the audio lost here: bytes no free buffer took (capture: received
  // ones; render: the stream's), transfer rounds that found nothing ready to
  // send (render; each waits 1 ms, the air's slots meanwhile go empty).
  std::atomic<uint32_t> dropped_bytes{0};
  std::atomic<uint32_t> empty_rounds{0};
};

// Builds the free list of all buffers; the ready FIFO empty.
void ScoMgrPoolInitialize(ScoMgrBufferPool* pool, bool capture);
// Lock sides: the stream (any level, never waits long), the transfer threads.
kern::Status ScoMgrPoolLockForStream(ScoMgrBufferPool* pool);
kern::Status ScoMgrPoolLockForTransfer(ScoMgrBufferPool* pool);
void ScoMgrPoolUnlock(ScoMgrBufferPool* pool);
// List operations, with the pool locked.
void ScoMgrPoolAppendReady(ScoMgrBufferPool* pool, ScoMgrBuffer* buffer);
ScoMgrBuffer* ScoMgrPoolTakeReady(ScoMgrBufferPool* pool);
ScoMgrBuffer* ScoMgrPoolTakeFree(ScoMgrBufferPool* pool);
void ScoMgrPoolReturnFree(ScoMgrBufferPool* pool, ScoMgrBuffer* buffer);

// ---- The channel ---------------------------------------------------------------

struct ScoChannelHooks {
  void* owner = nullptr;
  // Queues the accept of an incoming channel from `address` on a work item
  // (which calls ScoOpenChannelResponse); false when no work item is free.
  bool (*queue_accept)(void* owner, uint64_t address) = nullptr;
  // An answer nobody asked for (the phone closed the channel).
  void (*indicate)(void* owner, const ScoAnswer& answer) = nullptr;
};

struct ScoChannel;

// One transfer thread's record: threads 1 to 3 capture, 4 to 6 render.
struct ScoMgrTransferContext {
  ScoChannel* channel = nullptr;
  uint32_t number = 0;
  uint32_t direction = 0;  // bth::kScoTransferOut (render) or kScoTransferIn (capture)
  ScoMgrBufferPool* pool = nullptr;
  bth::Brb* brb = nullptr;  // kBrbScoTransfer, tag kScoTransferTag
  kern::Event completion{kern::EventType::Notification, false};
  kern::Timer timer{kern::EventType::Notification};
  kern::Event done{kern::EventType::Notification, false};
  std::unique_ptr<kern::SystemThread> thread;
  std::array<uint8_t, kScoBufferBytes> packet{};  // the bytes on the air
  std::mutex request_lock;                        // guards request
  kern::Request* request = nullptr;               // in flight, for the stop's cancel
};

// The ordering of one direction's transfers (see the top of the file).
struct ScoDirection {
  std::mutex submit;
  uint64_t next_ticket = 0;               // under submit
  std::atomic<uint64_t> next_handled{0};  // the ticket whose result goes next
  HfpScoPacketPath path;                  // mSBC; the ticket holder's
  HfpPathTuning tuning;                   // changes for path, taken by the ticket holder
  std::array<int16_t, 120> pcm{};         // render: PCM gathered for the next frame
  uint32_t pcm_bytes = 0;
  std::array<uint8_t, kScoBufferBytes> carry{};  // render: the rest of a buffer taken
  uint32_t carry_bytes = 0;
};

inline constexpr uint32_t kScoManagerTag = kern::PoolTag("SCO1");
inline constexpr uint32_t kScoTransferTag = kern::PoolTag("SCO3");
inline constexpr size_t kScoTransferThreads = 6;

struct ScoChannel {
  lower_stack::L2CAP_CONTEXT* l2cap = nullptr;
  ScoChannelHooks hooks;
  std::atomic<uint64_t> channel_address{0};
  std::atomic<void*> server_handle{nullptr};
  std::atomic<void*> channel_handle{nullptr};
  std::atomic<uint32_t> link_type{bth::kScoLinkSco};
  std::atomic<uint16_t> codec{kScoCodecUnknown};
  std::array<ScoParameterSet, kScoParameterSets> parameter_sets{};
  ScoMgrBufferPool render_pool;
  ScoMgrBufferPool capture_pool;
  kern::Event transfer_start{kern::EventType::Notification, false};
  kern::Event transfer_stop{kern::EventType::Notification, false};
  std::array<ScoMgrTransferContext, kScoTransferThreads> transfers;
  ScoDirection render;
  ScoDirection capture;
};

// Sets up the channel record (parameter sets, pools, no channel).
void ScoChannelInitialize(ScoChannel* channel, lower_stack::L2CAP_CONTEXT* l2cap,
                          const ScoChannelHooks& hooks);
void ScoMgrSetDefaultParameters(ScoChannel* channel);

// The channel operations. `slot` is the request slot (0 or 1; the accept has
// none); `stopping` is the work item's stopping flag (register and accept do
// nothing while it is set). Each fills *answer and sets *answered when it
// has an answer for the service. Results as the SCO manager's work frame
// expects: STATUS_INVALID_PARAMETER (nothing sent), STATUS_INSUFFICIENT_RESOURCES
// (no answer), success otherwise.
kern::Status ScoRegisterSvr(ScoChannel* channel, uint32_t slot,
                            const std::atomic<uint32_t>* stopping, ScoAnswer* answer,
                            bool* answered);
kern::Status ScoUnRegisterSvr(ScoChannel* channel, uint32_t slot, ScoAnswer* answer,
                              bool* answered);
kern::Status ScoOpenChannel(ScoChannel* channel, uint32_t slot, ScoAnswer* answer, bool* answered);
kern::Status ScoCloseChannel(ScoChannel* channel, uint32_t slot, ScoAnswer* answer, bool* answered);
kern::Status ScoFlushChannel(ScoChannel* channel, uint32_t slot, ScoAnswer* answer, bool* answered);
kern::Status ScoOpenChannelResponse(ScoChannel* channel, uint64_t remote,
                                    const std::atomic<uint32_t>* stopping, ScoAnswer* answer,
                                    bool* answered);
// The stack's indication callback; the context is the ScoChannel.
void ScoSvrIndicationCallback(void* context, uint32_t code,
                              const bth::ScoIndicationParameters* parameters);

// The transfer loop: starts the six transfer threads (they move buffers
// while a channel is open) and stops them (waits for all; pending transfers
// are cancelled by the 5-second rule or completed by the channel's close).
kern::Status ScoMgrStartTransfers(ScoChannel* channel);
void ScoMgrStopTransfers(ScoChannel* channel);

}  // namespace qev::hfp
