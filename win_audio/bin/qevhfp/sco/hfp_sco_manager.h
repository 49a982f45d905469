// The SCO manager's end of the service's read/write channel (hands-free role
// only). Every write the service makes carries one HfpScoRequest; every read
// is answered with one HfpScoIndication (platform/interfaces/qevhfp.h).
//
//   dispatch     HfpDispatchRead/HfpDispatchWrite hand a hands-free device's
//                requests to ScoMgrDispatchRead/ScoMgrDispatchWrite: a read
//                needs 64 bytes, a write 16 (else STATUS_BUFFER_TOO_SMALL);
//                reads and writes share two request slots (a third request
//                fails with STATUS_DATA_OVERRUN); each parked request sits in
//                the cancel-safe queue of its kind until the dispatcher takes
//                it or the service cancels it (STATUS_CANCELLED).
//   dispatcher   one system thread; on each wake it serves the parked writes,
//                then the parked reads: a write is decoded and acted on, a
//                read is answered with the oldest queued answer (and stays
//                parked while none is queued).
//   answers      a pool of 10 messages and a first-in first-out queue of 10
//                nodes; an answer that finds either full is lost (traced).
//   work items   channel operations (register, unregister, open, close,
//                flush, accept) and the service-level indications run as
//                work items on the manager's own delayed work queue, in a
//                common frame that queues a refusal (status 0xEE) when an
//                operation fails before answering.
//
// The channel operations themselves belong to the channel half of the SCO
// manager: they are reached through ScoChannelOperations, made per manager by
// the factory installed with ScoMgrSetChannelFactory. Without one, every
// channel operation is refused with its own answer and status 0xEE.
//
// Threads and locks: the dispatch routines run on the service's thread, the
// dispatcher and the work queue's worker are system threads of the manager,
// ScoMgrHfpRequest runs on the engine thread, ScoMgrQueueAction also on the
// Bluetooth stack's callback thread. The request slots and the two queues'
// lists change under slot_mutex and then the queue's spin lock (a cancel
// routine drops the cancel lock before taking them); the message pool, the
// work contexts and the work-item slots under pool_lock; the answer queue
// under message_queue_lock. No lock is held while a request is completed or
// a work routine runs. slot_mutex is taken before any spin lock, never inside one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "platform/kernel/io.h"
#include "platform/kernel/kernel.h"
#include "win_audio/bin/qevhfp/lower_stack/l2cap.h"

namespace qev::hfp {

namespace kern = plat::kernel;

inline constexpr kern::Status STATUS_DATA_OVERRUN = static_cast<int32_t>(0xC000003Cu);
inline constexpr kern::Status STATUS_NO_MEMORY = static_cast<int32_t>(0xC0000017u);
inline constexpr kern::Status STATUS_CONFLICTING_ADDRESSES = static_cast<int32_t>(0xC0000018u);
inline constexpr kern::Status STATUS_IO_TIMEOUT = static_cast<int32_t>(0xC00000B5u);
inline constexpr kern::Status STATUS_INVALID_BUFFER_SIZE = static_cast<int32_t>(0xC0000206u);

// The result of an operation whose answer could not be built or queued.
inline constexpr kern::Status kScoMgrNoAnswer = 0xED;

// Status values of the answers (never change: the service reads them).
inline constexpr uint16_t kScoAnswerSuccess = 0;
inline constexpr uint16_t kScoAnswerRefused = 0xEE;
inline constexpr uint16_t kScoAnswerFailed = 0xEF;
inline constexpr uint16_t kScoAnswerFlushNotConnected = 0xB1;
inline constexpr uint16_t kScoAnswerRegisterConflict = 0xB2;
inline constexpr uint16_t kScoAnswerCloseTimeout = 0xB3;

inline constexpr uint32_t kScoMgrRequestSlots = 2;
inline constexpr uint32_t kScoMgrMessages = 10;
inline constexpr uint32_t kScoMgrWorkItems = 10;
// The reservation tops the allocated work items up while fewer are allocated.
inline constexpr uint16_t kScoMgrWorkItemLowWater = 5;
inline constexpr uint32_t kScoMgrReadLength = 64;
inline constexpr uint32_t kScoMgrWriteLength = 16;

inline constexpr uint32_t kScoMgrPoolTag = kern::PoolTag("SCO1");
inline constexpr uint32_t kScoMgrWorkItemTag = kern::PoolTag("SCO2");

enum class ScoMgrKind : uint32_t { None = 0, Write = 1, Read = 2 };

enum class ScoMgrAction : uint32_t {
  None = 0,
  RegisterServer = 1,
  UnregisterServer = 2,
  OpenChannel = 3,
  CloseChannel = 4,
  FlushChannel = 5,
  SlcUp = 6,
  SlcDown = 7,
  AcceptChannel = 10,
};

// Service-level requests of the engine.
enum class ScoMgrHfpRequestKind : uint32_t { Connect = 8, Disconnect = 9 };

struct ScoMgrMessage {
  uint32_t busy = 0;
  uint32_t code = 0;
  uint64_t address = 0;
  uint16_t status = 0;
};

struct ScoMgrQueueNode {
  ScoMgrMessage* message = nullptr;
  uint32_t busy = 0;
  uint32_t sequence = 0;
  uint16_t index = 0;
  ScoMgrQueueNode* next = nullptr;
};

struct ScoMgrWorkItem;  // a queued work routine (pool memory, kScoMgrWorkItemTag)

struct ScoMgrWorkItemSlot {
  uint32_t in_use = 0;
  uint32_t allocated = 0;
  std::atomic<uint32_t> stopping{0};  // set by ScoMgrUninitialize
  kern::Event done{kern::EventType::Notification, false};
  ScoMgrWorkItem* work_item = nullptr;
};

struct ScoMgrWorkContext {
  lower_stack::L2CAP_CONTEXT* l2cap = nullptr;
  uint32_t slot_index = 0;
  uint32_t own_index = 0;
  ScoMgrWorkItemSlot* work_item_slot = nullptr;
  ScoMgrAction action = ScoMgrAction::None;
  uint64_t address = 0;
  uint32_t busy = 0;
};

// The channel half of the SCO manager. Each operation runs in the frame of a
// work item with the lower-stack context counted; it builds its answer with
// BuildScoMgrMessageMemory, queues it with ScoMgrWorkQueueInsertItem (status
// from ScoMgrAnswerStatus) and hands it back in *answer. A failure with no
// answer makes the frame queue the operation's refusal (0xEE), except for
// STATUS_INSUFFICIENT_RESOURCES.
class ScoChannelOperations {
 public:
  virtual ~ScoChannelOperations() = default;
  virtual kern::Status RegisterServer(ScoMgrContext* manager, uint32_t slot_index,
                                      ScoMgrWorkItemSlot* item, ScoMgrMessage** answer) = 0;
  virtual kern::Status UnregisterServer(ScoMgrContext* manager, uint32_t slot_index,
                                        ScoMgrMessage** answer) = 0;
  virtual kern::Status OpenChannel(ScoMgrContext* manager, uint32_t slot_index,
                                   ScoMgrMessage** answer) = 0;
  virtual kern::Status CloseChannel(ScoMgrContext* manager, uint32_t slot_index,
                                    ScoMgrMessage** answer) = 0;
  virtual kern::Status FlushChannel(ScoMgrContext* manager, uint32_t slot_index,
                                    ScoMgrMessage** answer) = 0;
  virtual kern::Status AcceptChannel(ScoMgrContext* manager, uint64_t remote,
                                     ScoMgrWorkItemSlot* item, ScoMgrMessage** answer) = 0;
  // The service chose the codec (HFP_SCO_CODEC_IND with 1 or 2); on the dispatcher.
  virtual void SetCodec(ScoMgrContext* /*manager*/, uint16_t /*codec*/) {}
};

// What the manager tells the device it serves. The device's engine and wave
// port sit above the SCO manager: the driver's shell gives these when it
// starts a manager (ScoMgrInitialize), and a hook left empty does nothing.
struct ScoMgrDeviceHooks {
  // The service-level connection came up or went down (HFP_SLC_CONNECT_IND,
  // HFP_SLC_DISCONNECT_IND): records it in the engine and tells the wave port
  // the jack changed. STATUS_INVALID_PARAMETER (nothing recorded) when the
  // device has no engine or no port; else the port's result.
  kern::Status (*service_level)(kern::DeviceObject* device, bool up) = nullptr;
  // The codec the service chose: wide band for mSBC, else narrow band.
  void (*wide_band)(kern::DeviceObject* device, bool wide) = nullptr;
};

using ScoChannelFactory = std::function<std::unique_ptr<ScoChannelOperations>(ScoMgrContext*)>;
// Installs (or, with an empty function, removes) the factory; managers
// started afterwards use it.
void ScoMgrSetChannelFactory(ScoChannelFactory factory);

}  // namespace qev::hfp

// One cancel-safe queue of parked requests of one kind.
struct ScoMgrIrpQueue {
  ScoMgrContext* owner = nullptr;
  qev::hfp::ScoMgrKind kind = qev::hfp::ScoMgrKind::None;
  plat::kernel::SpinLock lock;
  std::deque<plat::kernel::Request*> list;  // guarded by lock
};

struct ScoMgrRequestSlot {
  plat::kernel::Request* request = nullptr;
  qev::hfp::ScoMgrKind kind = qev::hfp::ScoMgrKind::None;
  ScoMgrIrpQueue* queue = nullptr;
  uint32_t code = 0;
  uint64_t address = 0;
  int32_t payload_length = 0;
  uint32_t payload_value = 0;
  uint8_t busy = 0;
};

// The SCO manager of one hands-free device (pool memory, kScoMgrPoolTag).
struct ScoMgrContext {
  // Request slots and their queues: guarded by slot_mutex, then the queue's lock.
  std::mutex slot_mutex;
  std::array<ScoMgrRequestSlot, qev::hfp::kScoMgrRequestSlots> slots{};
  ScoMgrIrpQueue write_queue;
  ScoMgrIrpQueue read_queue;

  // The dispatcher.
  std::unique_ptr<plat::kernel::SystemThread> dispatcher;
  plat::kernel::Event dispatcher_wake{plat::kernel::EventType::Notification, false};
  plat::kernel::Event dispatcher_exit{plat::kernel::EventType::Notification, false};
  std::atomic<uint32_t> stop{0};

  plat::kernel::DeviceObject* device = nullptr;
  qev::hfp::ScoMgrDeviceHooks device_hooks;
  qev::lower_stack::L2CAP_CONTEXT* l2cap = nullptr;
  std::unique_ptr<qev::hfp::ScoChannelOperations> channel;

  // Channel state the requests set: the remote address (from
  // HFP_SCO_ACCEPT_CONNECT_REQ) and the codec (0 unknown, 1 CVSD, 2 mSBC).
  std::atomic<uint64_t> channel_address{0};
  std::atomic<uint16_t> codec{0};

  // Pool of answers, work contexts and work-item slots: guarded by pool_lock.
  plat::kernel::SpinLock pool_lock;
  std::array<qev::hfp::ScoMgrMessage, qev::hfp::kScoMgrMessages> messages{};
  std::array<qev::hfp::ScoMgrWorkContext, qev::hfp::kScoMgrWorkItems> work_contexts{};
  std::array<qev::hfp::ScoMgrWorkItemSlot, qev::hfp::kScoMgrWorkItems> work_item_slots{};
  uint16_t allocated_work_items = 0;

  // The answer queue: guarded by message_queue_lock.
  plat::kernel::SpinLock message_queue_lock;
  std::array<qev::hfp::ScoMgrQueueNode, qev::hfp::kScoMgrMessages> nodes{};
  qev::hfp::ScoMgrQueueNode* queue_head = nullptr;
  uint32_t sequence_counter = 0;

  // The delayed work queue: work items in the order queued, run one at a
  // time by the worker; guarded by work_mutex.
  std::mutex work_mutex;
  std::deque<qev::hfp::ScoMgrWorkItem*> work_ready;
  bool work_stop = false;
  plat::kernel::Event work_wake{plat::kernel::EventType::Synchronization, false};
  std::unique_ptr<plat::kernel::SystemThread> worker;

  std::atomic<uint32_t> hfp_request_in_progress{0};
};

namespace qev::hfp {

// ---- Start and end ------------------------------------------------------------

// Builds the manager for `device` and starts its dispatcher and worker.
// STATUS_INVALID_PARAMETER for a missing place or context, or a place that
// holds a manager already; STATUS_NO_MEMORY without memory.
kern::Status ScoMgrInitialize(ScoMgrContext** place, kern::DeviceObject* device,
                              lower_stack::L2CAP_CONTEXT* l2cap,
                              const ScoMgrDeviceHooks& hooks = {});
// Wakes the dispatcher (the device started).
kern::Status ScoMgrStart(ScoMgrContext** place);
// Waits for the work items in flight, stops the threads, completes the
// requests still parked with STATUS_CANCELLED and frees the manager.
kern::Status ScoMgrUninitialize(ScoMgrContext* manager);

// ---- The service's requests -----------------------------------------------------

kern::Status ScoMgrDispatchRead(ScoMgrContext* manager, kern::Request* request);
kern::Status ScoMgrDispatchWrite(ScoMgrContext* manager, kern::Request* request);

// ---- Answers ---------------------------------------------------------------------

// A pool entry with code, address and status 0; nullptr for a code that is no
// answer, or when the pool is full.
ScoMgrMessage* BuildScoMgrMessageMemory(ScoMgrContext* manager, uint32_t code,
                                        const uint64_t* address);
// Appends the message and signals `event`; the sequence number, or 0 when the
// queue is full (the message is freed then).
uint32_t ScoMgrWorkQueueInsertItem(ScoMgrContext* manager, ScoMgrMessage* message,
                                   kern::Event* event);
// Builds and queues an answer; kScoMgrNoAnswer when it is lost.
kern::Status ScoMgrQueueAnswer(ScoMgrContext* manager, uint32_t code, uint64_t address,
                               uint16_t status, ScoMgrMessage** answer = nullptr);
// Builds and queues several answers for `address` in one step, in their
// order: no read takes the first before the last is queued, so an answer
// that the service's reaction to the first brings about comes after all of
// them. kScoMgrNoAnswer when one is lost (each loss traced).
struct ScoMgrAnswerOf {
  uint32_t code;
  uint16_t status;
};
kern::Status ScoMgrQueueAnswersTogether(ScoMgrContext* manager,
                                        std::initializer_list<ScoMgrAnswerOf> answers,
                                        uint64_t address);
// The answer status of an operation's result.
uint16_t ScoMgrAnswerStatus(ScoMgrAction action, kern::Status result);
// Answers queued and not yet read (tests).
size_t ScoMgrQueuedAnswers(ScoMgrContext* manager);
// Takes the answers of `code` not yet handed to a read out of the queue;
// how many it took.
size_t ScoMgrWithdrawAnswers(ScoMgrContext* manager, uint32_t code);

// ---- Work items --------------------------------------------------------------------

// Reserves a work context and a work-item slot and queues `action` for
// `address` on the work queue. False when none is free.
bool ScoMgrQueueAction(ScoMgrContext* manager, ScoMgrAction action, uint32_t slot_index,
                       uint64_t address);

// ---- The device -----------------------------------------------------------------------

// The manager's device hooks (ScoMgrDeviceHooks); STATUS_INVALID_PARAMETER
// without a service-level hook.
kern::Status ScoMgrNotifyServiceLevel(ScoMgrContext* manager, bool up);
void ScoMgrNotifyWideBand(ScoMgrContext* manager, bool wide);

// ---- Service-level connection --------------------------------------------------------

// Ask the service to connect (HFP_SLC_CONNECT_REQ) or disconnect
// (HFP_SLC_DISCONNECT_REQ) its service-level connection.
kern::Status ScoMgrHfpConnectRequest(ScoMgrContext* manager);
kern::Status ScoMgrHfpDisconnectRequest(ScoMgrContext* manager);
kern::Status ScoMgrHfpRequest(ScoMgrHfpRequestKind kind, ScoMgrContext* manager);

}  // namespace qev::hfp
