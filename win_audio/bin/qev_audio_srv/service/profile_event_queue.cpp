/*
 * Moves profile events from the threads that pend them to the SDK client through one reader
 * thread. Pend appends an entry and sets write_; ReadQueueProc wakes on that, and ServiceEvents
 * pops entries one by one and hands each to the handler RouteOf picks. Events going up are matched
 * against a table that fixes their data type and the message class they need. mutex_ guards the
 * queue and the flags and is free while a handler runs; thread_mutex_ serialises Start and Stop
 * and is taken before mutex_. Nothing is accepted or handled until Start has set running_.
 */
#include "win_audio/bin/qev_audio_srv/service/profile_event_queue.h"

#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include "common/debug_trace.h"
#include "common/qev_sdk_wire.h"
#include "common/sdk_msg_ids.h"
#include "private/protocols/hfp_unit/bt_hfp_unit.h"
#include "private/protocols/map_client/bt_map_mce.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_appl_extract.h"
#include "win_audio/bin/qev_audio_srv/host/profile_interfaces.h"
#include "win_audio/bin/qev_audio_srv/map/map_appl_extract.h"
#include "win_audio/bin/qev_audio_srv/service/qev_audio_service.h"

namespace {

constexpr uint32_t L2 = TRACE_LEVEL_ERROR;
constexpr uint32_t L4 = TRACE_LEVEL_INFO;
constexpr uint32_t CAT = TRACE_CAT_SERVICE;

// Bounds Start's wait for its new reader. Start holds thread_mutex_ for that time, so a Stop from
// another thread can be held up as long.
constexpr uint32_t kStartWaitMs = 2000;

// One event to the SDK client: indicator, data type and data.
struct Outgoing {
  uint32_t indicator = 0;
  uint32_t data_type = kPrfEvtDataNone;
  // Borrowed from the message object, so it may be used only while the queued event is alive. It
  // stays null with size 0 when there is no data.
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

// The forms of data a hands-free event is sent up with.
enum class HfData {
  None,         // data type 0
  Text,         // data type 3, the string's bytes
  Block,        // the block of the class given by sub_kind, whole
  Cind,         // data type 9, the 8 indicator values
  CallToActive  // data type 0; DIAL or CALL_INCOMING becomes CALL_ACTIVE
};

struct HfSendUpRow {
  HfData form = HfData::None;
  uint32_t data_type = kPrfEvtDataNone;
  uint32_t sub_kind = 0;  // for Block
  bool supported = false;
};

// The send-up table of the hands-free profile, by indicator.
HfSendUpRow HfSendUpRowOf(uint8_t indicator) {
  switch (indicator) {
    case HFP_UNIT_CONNECT_CNF:
    case HFP_UNIT_CONNECT_IND:
    case HFP_UNIT_DISCONNECT_CNF:
    case HFP_UNIT_DISCONNECT_IND:
    case HFP_UNIT_CALLSETUP_IND:
    case HFP_UNIT_SERVICE_IND:
    case HFP_UNIT_SIGNAL_IND:
    case HFP_UNIT_ROAM_IND:
    case HFP_UNIT_BATTCHG_IND:
    case HFP_UNIT_CALLHELD_IND:
    case HFP_UNIT_SEND_STRING_CNF:
    case HFP_UNIT_INVALID_RESPONSE_IND: return {HfData::Text, kPrfEvtDataBlock, 0, true};
    case HFP_UNIT_CLIP_IND:
      // For a block the row names the class as well as the data type, since several blocks share
      // one data type. If an indicator gets another message class, its kSubKind must change here
      // too, or SendUpHandsFree refuses the event with 9.
      return {HfData::Block, kPrfEvtDataCallingLine, HfpApplExtractDataCliDigits::kSubKind, true};
    case HFP_UNIT_CCWA_IND:
      return {HfData::Block, kPrfEvtDataCallWaiting, HfpApplExtractDataCallWaiting::kSubKind, true};
    case HFP_UNIT_BSIR_IND:
      return {HfData::Block, kPrfEvtDataBlock, HfpApplExtractDataBsir::kSubKind, true};
    case HFP_UNIT_VGM_IND:
      return {HfData::Block, kPrfEvtDataBlock, HfpApplExtractDataVgm::kSubKind, true};
    case HFP_UNIT_VGS_IND:
      return {HfData::Block, kPrfEvtDataBlock, HfpApplExtractDataVgs::kSubKind, true};
    case HFP_UNIT_BVRA_IND:
      return {HfData::Block, kPrfEvtDataBlock, HfpApplExtractDataVoiceRecog::kSubKind, true};
    case HFP_UNIT_BINP_IND:
      return {HfData::Block, kPrfEvtDataBlock, HfpApplExtractDataVoiceTagPhnum::kSubKind, true};
    case HFP_UNIT_BTRH_IND:
      return {HfData::Block, kPrfEvtDataBlock, HfpApplExtractDataRecvdBtrh::kSubKind, true};
    case HFP_UNIT_CNUM_IND:
      return {HfData::Block, kPrfEvtDataSubscriberNumber, HfpApplExtractDataSubNum::kSubKind, true};
    case HFP_UNIT_COPS_IND:
      return {HfData::Block, kPrfEvtDataOperator, HfpApplExtractDataCopsQuery::kSubKind, true};
    case HFP_UNIT_CLCC_IND:
      return {HfData::Block, kPrfEvtDataCurrentCall, HfpApplExtractDataCurrentCallList::kSubKind,
              true};
    case HFP_UNIT_CME_ERROR_IND:
      return {HfData::Block, kPrfEvtDataBlock, HfpApplExtractDataCmee::kSubKind, true};
    case HFP_UNIT_BCS_IND:
      return {HfData::Block, kPrfEvtDataBlock, HfpApplExtractDataBcs::kSubKind, true};
    case HFP_UNIT_PEER_IND_STATUS_IND: return {HfData::Cind, kPrfEvtDataIndicatorRead, 0, true};
    case HFP_UNIT_CALL_ACTIVE_IND: return {HfData::CallToActive, kPrfEvtDataNone, 0, true};
    // These go up without data, whatever class of HfpApplExtract the message is. They still have
    // to be listed, because an indicator that falls to the default is refused and not sent.
    case HFP_UNIT_STOP_CNF:
    case HFP_UNIT_RING_IND:
    case HFP_UNIT_CALL_INACTIVE_IND:
    case HFP_UNIT_SEND_DTMF_CNF:
    case HFP_UNIT_CHLD_CNF:
    case HFP_UNIT_HANGUP_CNF:
    case HFP_UNIT_DIAL_CNF:
    case HFP_UNIT_ANSWER_CNF:
    case QEV_SDK_HFP_EVT_SPARE_28:
    case HFP_UNIT_ERROR_IND:
    case HFP_UNIT_PEER_IND_STATUS_CNF:
    case HFP_UNIT_OK_IND:
    case HFP_UNIT_BVRA_ENABLE_CNF:
    case HFP_UNIT_BVRA_DISABLE_CNF:
    case HFP_UNIT_NREC_CNF:
    case HFP_UNIT_CLIP_CNF:
    case HFP_UNIT_CCWA_CNF:
    case HFP_UNIT_BINP_CNF:
    case HFP_UNIT_VGM_CNF:
    case HFP_UNIT_VGS_CNF:
    case HFP_UNIT_CMEE_CNF:
    case HFP_UNIT_CNUM_CNF:
    case HFP_UNIT_COPS_SET_CNF:
    case HFP_UNIT_ADV_CHLDV_CNF:
    case HFP_UNIT_COPS_CNF:
    case HFP_UNIT_CLCC_CNF:
    case HFP_UNIT_SEND_BTRH_CNF:
    case HFP_UNIT_BIA_CNF:
    case HFP_UNIT_BAC_CNF:
    case HFP_UNIT_BCC_CNF:
    case HFP_UNIT_BCS_CNF:
    case QEV_SDK_HFP_EVT_SPARE_86:
    case QEV_SDK_HFP_EVT_SPARE_87:
    case QEV_SDK_PRF_EVT_PROFILE_ARRIVED:
    case QEV_SDK_PRF_EVT_SPARE_241:
    case HFP_ZELTA_NO_RESPONSE:
    case HFP_ZELTA_COMPLETED:
    case QEV_SDK_HFP_EVT_NOT_SUPPORTED: return {HfData::None, kPrfEvtDataNone, 0, true};
    default: return {};
  }
}

// The send-up table of the message-access profile, by event.
struct MapSendUpRow {
  bool supported = false;
  bool body = false;           // data type 3 with the response body
  const char* name = nullptr;  // traced for the listings and the message
};

// An event outside the list comes back with supported false and is refused with 8. A row with body
// set needs a name as well, as it is traced before the send.
MapSendUpRow MapSendUpRowOf(uint16_t event) {
  switch (event) {
    case MAP_MCE_GET_FOLDER_LISTING_CNF: return {true, true, "[MAP_MCE_GET_FOLDER_LISTING_CNF]\n"};
    case MAP_MCE_GET_MESSAGES_LISTING_CNF:
      return {true, true, "[MAP_MCE_GET_MESSAGES_LISTING_CNF]\n"};
    case MAP_MCE_GET_MESSAGE_CNF: return {true, true, "[MAP_MCE_GET_MESSAGE_CNF]\n"};
    case MAP_MCE_CONNECT_CNF:
    case MAP_MCE_DISCONNECT_CNF:
    case MAP_MCE_TRANSPORT_CLOSE_CNF:
    case MAP_MCE_TRANSPORT_CLOSE_IND:
    case MAP_MCE_UPDATE_INBOX_CNF:
    case MAP_MCE_SET_FOLDER_CNF:
    case MAP_MCE_SET_MESSAGE_STATUS_CNF:
    case MAP_MCE_PUSH_MESSAGE_CNF:
    case MAP_MCE_SET_NTF_REGISTRATION_CNF:
    case MAP_MCE_ABORT_CNF:
    case QEV_SDK_PRF_EVT_PROFILE_ARRIVED:
    case QEV_SDK_PRF_EVT_SPARE_241:
    case MAP_ZELTA_NO_RESPONSE:
    case QEV_SDK_PRF_EVT_COMPLETED: return {true, false, nullptr};
    default: return {};
  }
}

}  // namespace

// Terminate is looked at first and so outranks Up. Unsolicited counts only together with
// Terminate: an entry with the unsolicited flag alone goes to Internal. The value returned is the
// index into the handler table in Dispatch.
ProfileEventRoute RouteOf(const QevProfileEventQueueEntry& entry) {
  if (entry.Terminate()) {
    return entry.Unsolicited() ? ProfileEventRoute::Unsolicited : ProfileEventRoute::Terminate;
  }
  return entry.Up() ? ProfileEventRoute::SendUp : ProfileEventRoute::Internal;
}

QevProfileEventQueueManager::QevProfileEventQueueManager(QevAudioService* service)
    : service_(service) {}

// The reader works on this object through a plain pointer, so it has to end before the members go.
// Stop also empties the queue; if nothing runs, a flush is enough.
QevProfileEventQueueManager::~QevProfileEventQueueManager() {
  if (IsRunning()) {
    const uint32_t status = Stop();
    if (status != 0) {
      DebugTrace(L2, CAT, "%s QevProfileEventQueueManager::Stop failed, Status: 0x%x\n",
                 "QevProfileEventQueueManager::~QevProfileEventQueueManager", status);
    }
  } else {
    // Entries can be left although nothing runs: Start sets running_ before its reader is up, so
    // an event accepted in that time stays queued if the start then times out.
    const uint32_t status = Flush();
    if (status != 0) {
      DebugTrace(L2, CAT, "%s QevProfileEventQueueManager::Flush failed, Status: 0x%x\n",
                 "QevProfileEventQueueManager::~QevProfileEventQueueManager", status);
    }
  }
  // A failed start leaves a finished thread behind.
  std::lock_guard<std::mutex> lock(thread_mutex_);
  // Destroying a std::thread that is still joinable ends the process. A Stop made on the reader's
  // own thread leaves one to be joined here as well.
  if (thread_.joinable()) thread_.join();
}

// Turns flags and terminate into the entry's booleans and wraps the raw pointer. Each refusal
// comes before the wrapping, so the caller's pointer is still the owner then. Only a terminate
// above 0 counts: 5 terminates, 0 and -1 do not.
uint32_t QevProfileEventQueueManager::Pend(uint64_t address, uint32_t type,
                                           ProfileEventMessage* message, uint32_t flags,
                                           int32_t terminate) {
  static constexpr char kFn[] = "QevProfileEventQueueManager::PendEvent";
  std::unique_lock<std::mutex> lock(mutex_);
  // Comes before the null check, so a null message on a stopped queue gives 14 and not 9.
  if (!running_) {
    DebugTrace(L2, CAT, "%s Event queue manager is not ready!\n", kFn);
    return QEV_SDK_ERR_DEV_NOT_RDY;
  }
  if (message == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid parameter!\n", kFn);
    return QEV_SDK_ERR_BAD_PARM;
  }
  queue_.push_back(QueuedEvent{QevProfileEventQueueEntry(address, terminate > 0, type,
                                                         (flags & kProfileEventUnsolicited) != 0,
                                                         (flags & kProfileEventUp) != 0),
                               std::unique_ptr<ProfileEventMessage>(message)});
  // The reader relies on this flag and not on the notify. If it is set while the reader is
  // starting or busy in a dispatch, the next wait finds it and returns at once.
  write_ = true;
  // The reader is woken after the release, so that it does not block on the
  // lock at once.
  lock.unlock();
  // The reader, Start and Drain wait on the same condition variable for different things, so
  // waking just one could wake the wrong one.
  changed_.notify_all();
  return QEV_SDK_ERR_NONE;
}

// Marks the queue running, launches the reader and waits until ReadQueueProc has set started_.
// With thread_mutex_ held throughout, two starts cannot both pass the running_ check and no Stop
// can come in between.
uint32_t QevProfileEventQueueManager::Start() {
  static constexpr char kFn[] = "QevProfileEventQueueManager::Start";
  std::lock_guard<std::mutex> thread_lock(thread_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) {
      DebugTrace(L2, CAT, "%s Event queue manager is already started!\n", kFn);
      return QEV_SDK_ERR_DEV_NOT_RDY;
    }
  }
  // The reader of an earlier start that failed has ended by itself.
  if (thread_.joinable()) thread_.join();
  {
    // The older reader has to be joined before these flags change. One left by a timed-out start
    // could otherwise find stop_ cleared and go on beside the new thread, or clear running_ under
    // it.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    stop_ = false;
    // Reset, or the wait below would take an earlier reader's sign for the new one's.
    started_ = false;
  }
  try {
    thread_ = std::thread(&QevProfileEventQueueManager::ReadQueueProc, this);
  } catch (const std::system_error& error) {
    // std::thread throws when no thread can be made. running_ is taken back, or Pend would go on
    // accepting events that no reader takes out.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    DebugTrace(L2, CAT, "%s, WaitForSingleObject failed, Status: 0x%x\n", kFn,
               static_cast<uint32_t>(error.code().value()));
    return QEV_SDK_ERR_DEV_NOT_RDY;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::milliseconds(kStartWaitMs),
                         [this] { return started_; })) {
    DebugTrace(L2, CAT, "%s, WaitForSingleObject timed-out!\n", kFn);
    // The reader may still come up late. It then finds stop_ set and ends; if events were pended
    // meanwhile, ServiceEvents sees running_ false and leaves them in the queue.
    stop_ = true;
    running_ = false;
    changed_.notify_all();
    return QEV_SDK_ERR_DEV_NOT_RDY;
  }
  DebugTrace(L4, CAT, "%s, Event queue manager thread started\n", kFn);
  return QEV_SDK_ERR_NONE;
}

// Holds mutex_ except while it waits and while ServiceEvents runs. One wake-up can stand for many
// pended events, because ServiceEvents goes on until the queue is empty.
void QevProfileEventQueueManager::ReadQueueProc() {
  static constexpr char kFn[] = "QevProfileEventQueueManager::ReadQueueProc";
  std::unique_lock<std::mutex> lock(mutex_);
  started_ = true;
  reader_ = std::this_thread::get_id();
  changed_.notify_all();
  for (;;) {
    changed_.wait(lock, [this] { return write_ || stop_; });
    // A write signalled together with the stop is served first.
    if (write_) {
      // Cleared before the queue is served, so that an event pended during the service sets it
      // again and brings another round. If that event has already been taken, the extra round
      // finds an empty queue and returns 0.
      write_ = false;
      // Set in the same locked step that clears write_. Without it Drain would see an empty queue
      // and no write while the last entry is still in its handler.
      serving_ = true;
      DebugTrace(L4, CAT, "%s Queue received write request, entries: %lu\n", kFn,
                 static_cast<unsigned long>(queue_.size()));
      lock.unlock();
      const uint32_t status = ServiceEvents();
      if (status != 0) {
        DebugTrace(L2, CAT, "%s QevProfileEventQueueManager::ServiceEvents failed, Status: 0x%x\n",
                   kFn, status);
      }
      lock.lock();
      serving_ = false;
      if (!write_) changed_.notify_all();  // a drain may be waiting
      continue;
    }
    DebugTrace(L4, CAT, "%s Queue thread terminating\n", kFn);
    // Happens under the same lock as the last look at write_, so no event can be accepted between
    // that look and the end of the thread.
    running_ = false;
    return;
  }
}

// Asks the reader to end and waits for it. running_ stays true meanwhile, so events already queued
// are still delivered before the join returns, and a handler that blocks holds up Stop.
uint32_t QevProfileEventQueueManager::Stop() {
  static constexpr char kFn[] = "QevProfileEventQueueManager::Stop";
  std::lock_guard<std::mutex> thread_lock(thread_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) {
      DebugTrace(L2, CAT, "%s Event queue manager is already stopped!\n", kFn);
      return QEV_SDK_ERR_DEV_NOT_RDY;
    }
    stop_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) {
    // A std::thread cannot join itself, so a Stop made in a handler goes on without waiting. The
    // thread object stays joinable until the next Start or the destructor joins it.
    if (thread_.get_id() == std::this_thread::get_id()) {
      // A handler cannot wait for its own thread; the reader ends after it.
      DebugTrace(L2, CAT, "%s called on the queue's own thread\n", kFn);
    } else {
      thread_.join();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Already false after a join, but needed for a call on the reader's thread: Pend refuses from
    // here on, so nothing is appended after the flush below, and ServiceEvents gives up after the
    // current handler.
    running_ = false;
  }
  const uint32_t status = Flush();
  if (status != 0) {
    DebugTrace(L2, CAT, "%s QevProfileEventQueueManager::Flush failed, Status: 0x%x\n", kFn,
               status);
  }
  return status;
}

// Takes the whole queue in one swap and destroys the messages after the lock is released, so their
// destructors do not hold up producers. An entry already taken for dispatch is not touched. write_
// is left as it is; the reader then just finds the queue empty.
uint32_t QevProfileEventQueueManager::Flush() {
  std::deque<QueuedEvent> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(queue_);
  }
  if (!dropped.empty()) {
    DebugTrace(L4, CAT, "%s Released %lu queued events\n", "QevProfileEventQueueManager::Flush",
               static_cast<unsigned long>(dropped.size()));
  }
  return QEV_SDK_ERR_NONE;  // the messages go with `dropped`
}

// Waits for a moment when nothing is queued, signalled or in a handler, so events pended during
// the wait prolong it. A queue that is not running counts as drained even if entries are left in
// it. With timeout_ms 0 the state is tested without waiting.
bool QevProfileEventQueueManager::Drain(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // In a handler, serving_ is set by the caller's own round and could not clear, so the wait would
  // only run into its timeout.
  if (reader_ == std::this_thread::get_id()) return false;
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] {
    return !running_ || (queue_.empty() && !write_ && !serving_);
  });
}

// True as soon as Start has set the flag, which is before the reader has reported in.
bool QevProfileEventQueueManager::IsRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

size_t QevProfileEventQueueManager::Pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

// Locks only to take an entry, not to handle it. The result is that of the last event dispatched:
// a failure followed by a success gives 0, and the failure shows only in the trace.
uint32_t QevProfileEventQueueManager::ServiceEvents() {
  uint32_t result = QEV_SDK_ERR_NONE;
  for (;;) {
    // Filler values, because the entry has no default constructor. Declared outside the locked
    // block so that the message outlives its dispatch and is destroyed with mutex_ free.
    QueuedEvent event{QevProfileEventQueueEntry(0, false, 0, false, false), nullptr};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked before each entry, so a Stop made inside a handler ends the batch there.
      if (!running_) return QEV_SDK_ERR_DEV_NOT_RDY;
      if (queue_.empty()) return result;
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!event.message) {
      DebugTrace(L2, CAT, "%s, Queue entry is NULL!", "QevProfileEventQueueManager::ServiceEvents");
      continue;
    }
    result = Dispatch(event);
    // The message goes with `event`.
  }
}

uint32_t QevProfileEventQueueManager::Dispatch(const QueuedEvent& event) {
  struct Reader {
    uint32_t (QevProfileEventQueueManager::*handle)(const QueuedEvent&);
    const char* failure;
  };
  static const Reader kReaders[] = {
      // In the order of ProfileEventRoute.
      {&QevProfileEventQueueManager::UnsolicitedEvent,
       "%s, QevSdkServiceManager::UnsolicitedEvent failed, Status: 0x%x"},
      {&QevProfileEventQueueManager::TerminateEvent,
       "%s, QevSdkServiceManager::TerminateEvent failed, Status: 0x%x"},
      {&QevProfileEventQueueManager::SendEventUp,
       "%s, QevSdkServiceManager::SendEventUp failed, Status: 0x%x"},
      {&QevProfileEventQueueManager::InternalEvent,
       "%s, QevSdkServiceManager::InternalEvent failed, Status: 0x%x"},
  };
  // The route's number is used as the index as it is, so a new route needs its row at the same
  // position in the table.
  const Reader& reader = kReaders[static_cast<size_t>(RouteOf(event.entry))];
  const uint32_t status = (this->*reader.handle)(event);
  if (status != 0) {
    DebugTrace(L2, CAT, reader.failure, "QevProfileEventQueueManager::ServiceEvents", status);
  }
  return status;
}

uint32_t QevProfileEventQueueManager::SendToClient(const QueuedEvent& event, uint32_t indicator,
                                                   uint32_t data_type, const uint8_t* data,
                                                   uint32_t size, const char* function) {
  const uint32_t status = service_->SendPrfInstEvent(event.entry.Address(), event.entry.Type(),
                                                     indicator, data_type, data, size);
  if (status != 0) {
    DebugTrace(L2, CAT, "%s, QevSdkServiceManager::DeviceProfileEvent failed, Status: 0x%x",
               function, status);
  }
  return status;
}

// Handlers can also be called directly, so running_ is checked here although ServiceEvents has
// just looked. A stopped queue gives 14; a missing service or message, or another profile type,
// gives 9.
uint32_t QevProfileEventQueueManager::CheckReader(const QueuedEvent& event, const char* function,
                                                  const char* trace) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) {
      DebugTrace(L2, CAT, "%s Event queue manager is not ready!\n", function);
      return QEV_SDK_ERR_DEV_NOT_RDY;
    }
  }
  if (service_ == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid service object!", function);
    return QEV_SDK_ERR_BAD_PARM;
  }
  if (!event.message) {
    DebugTrace(L2, CAT, "%s Event queue entry is NULL!\n", function);
    return QEV_SDK_ERR_BAD_PARM;
  }
  // The caller's trace is the format string and has to take these four values in this order:
  // string, pointer, 64-bit address, type.
  DebugTrace(L4, CAT, trace, function, static_cast<const void*>(event.message.get()),
             static_cast<unsigned long long>(event.entry.Address()), event.entry.Type());
  const uint32_t type = event.entry.Type();
  if (type != kProfileTypeHandsFree && type != kProfileTypeMessageAccess) {
    DebugTrace(L2, CAT, "%s Unsupported profile type: 0x%x\n", function, type);
    return QEV_SDK_ERR_BAD_PARM;
  }
  return QEV_SDK_ERR_NONE;
}

// Handles events that change the state without telling the client. Indicator 26 of the hands-free
// profile is the only one accepted.
uint32_t QevProfileEventQueueManager::InternalEvent(const QueuedEvent& event) {
  static constexpr char kFn[] = "QevProfileEventQueueManager::InternalEvent";
  uint32_t result = CheckReader(event, kFn, "%s Handling event 0x%p on profile 0x%llx:0x%x\n");
  if (result != 0) return result;
  if (event.entry.Type() != kProfileTypeHandsFree) {
    DebugTrace(L2, CAT, "%s Unsupported profile type: 0x%x\n", kFn, event.entry.Type());
    return QEV_SDK_ERR_BAD_PARM;
  }
  // CheckReader has already refused an empty message, so null here means a message of another
  // class.
  const auto* message = dynamic_cast<const HfpApplExtract*>(event.message.get());
  if (message == nullptr) {
    DebugTrace(L2, CAT, "%s Event queue entry is NULL!\n", kFn);
    return QEV_SDK_ERR_BAD_PARM;
  }
  if (message->Indicator() != 26) {
    DebugTrace(L2, CAT, "%s Unsupported Hfp indicator type: 0x%x\n", kFn,
               static_cast<uint32_t>(message->Indicator()));
    return QEV_SDK_ERR_UNKNOWN_PARM;
  }
  // A dial answered while the link is idle: the call is being set up.
  result = service_->HfStates().TransitionFrom("QevAudioService::HfTransitionState",
                                               StateMask({HFP_STATE_OPERATION}), HFP_STATE_DIAL);
  // A state outside the mask is not a failure: from HFP_STATE_CALL_ACTIVE the call gives 0 and the
  // state stays. A real failure becomes 9, whatever code came back.
  if (result != 0) {
    DebugTrace(L2, CAT, "%s, QevAudioService::HfTransitionState failed, Status: 0x%x", kFn, result);
    return QEV_SDK_ERR_BAD_PARM;
  }
  return QEV_SDK_ERR_NONE;
}

// CheckReader lets two profile types through, so whatever is not hands-free belongs to message
// access. A third type would need its own branch here.
uint32_t QevProfileEventQueueManager::SendEventUp(const QueuedEvent& event) {
  static constexpr char kFn[] = "QevProfileEventQueueManager::SendEventUp";
  const uint32_t result =
      CheckReader(event, kFn, "%s Sending event 0x%p up to client on profile 0x%llx:0x%x\n");
  if (result != 0) return result;
  return event.entry.Type() == kProfileTypeHandsFree ? SendUpHandsFree(event, kFn)
                                                     : SendUpMessageAccess(event, kFn);
}

// The indicator is checked before the data: an unknown one gives 8 whatever the message holds, a
// known one with the wrong message class gives 9. Nothing is sent in either case.
uint32_t QevProfileEventQueueManager::SendUpHandsFree(const QueuedEvent& event,
                                                      const char* function) {
  const auto* message = dynamic_cast<const HfpApplExtract*>(event.message.get());
  if (message == nullptr) {
    DebugTrace(L2, CAT, "%s Event queue entry is NULL!\n", function);
    return QEV_SDK_ERR_BAD_PARM;
  }
  const uint8_t indicator = message->Indicator();
  const HfSendUpRow row = HfSendUpRowOf(indicator);
  if (!row.supported) {
    DebugTrace(L2, CAT, "%s Unsupported indicator type: 0x%x\n", function,
               static_cast<uint32_t>(indicator));
    return QEV_SDK_ERR_UNKNOWN_PARM;
  }
  Outgoing out;
  out.indicator = indicator;
  out.data_type = row.data_type;
  // An object whose class does not carry the indicator's data is refused.
  bool shaped = true;
  switch (row.form) {
    case HfData::Text: {
      const auto* text = dynamic_cast<const HfpApplExtractString*>(message);
      shaped = text != nullptr;
      if (shaped) {
        out.data = reinterpret_cast<const uint8_t*>(text->Data().data());
        out.size = static_cast<uint32_t>(text->Data().size());
      }
      break;
    }
    case HfData::Block: {
      const auto* block = dynamic_cast<const HfpApplExtractData*>(message);
      // The cast alone is not enough, since it accepts other block classes too. An
      // HfpApplExtractDataVgs under HFP_UNIT_VGM_IND is a block, but its SubKind is not the row's,
      // so it is refused.
      shaped = block != nullptr && block->SubKind() == row.sub_kind;
      if (shaped) {
        out.data = block->BlockData();
        out.size = static_cast<uint32_t>(block->BlockSize());
      }
      break;
    }
    case HfData::Cind: {
      const auto* values = dynamic_cast<const HfpApplExtractCindReadResult*>(message);
      shaped = values != nullptr;
      if (shaped) {
        out.data = values->Data();
        out.size = HfpApplExtractCindReadResult::kSize;
      }
      break;
    }
    case HfData::CallToActive: {
      // The gateway's call indicator, as an unsolicited report keeps it: a
      // later hang-up asks whether a call is up.
      if (const std::shared_ptr<HfpHfServiceProfile> hf = service_->HfpHfInstance()) hf->SetCall(1);
      // SetCall is not taken back if this fails, and the event is then not sent. From a state
      // outside the mask, such as HFP_STATE_OPERATION, the result is 0: the state stays and the
      // client is still told.
      const uint32_t status = service_->HfStates().TransitionFrom(
          "QevAudioService::HfTransitionState",
          StateMask({HFP_STATE_DIAL, HFP_STATE_CALL_INCOMING}), HFP_STATE_CALL_ACTIVE);
      if (status != 0) {
        DebugTrace(L2, CAT, "%s, QevAudioService::HfTransitionState failed, Status: 0x%x", function,
                   status);
        return QEV_SDK_ERR_BAD_PARM;
      }
      break;
    }
    case HfData::None:
      if (indicator == QEV_SDK_HFP_EVT_NOT_SUPPORTED) {
        DebugTrace(L4, CAT, "%s Zelta AG not supported event: 0x%x\n", function,
                   static_cast<uint32_t>(indicator));
      }
      break;
  }
  if (!shaped) {
    DebugTrace(L2, CAT, "%s Event queue entry is NULL!\n", function);
    return QEV_SDK_ERR_BAD_PARM;
  }
  return SendToClient(event, out.indicator, out.data_type, out.data, out.size, function);
}

// Unlike the hands-free side, missing data is no reason to refuse: a listing whose message is no
// MapApplExtractResponse goes up with data type 3 and size 0.
uint32_t QevProfileEventQueueManager::SendUpMessageAccess(const QueuedEvent& event,
                                                          const char* function) {
  const auto* message = dynamic_cast<const MapApplExtract*>(event.message.get());
  if (message == nullptr) {
    DebugTrace(L2, CAT, "%s Event queue entry is NULL!\n", function);
    return QEV_SDK_ERR_BAD_PARM;
  }
  const uint16_t map_event = message->Event();
  const MapSendUpRow row = MapSendUpRowOf(map_event);
  if (!row.supported) {
    DebugTrace(L2, CAT, "%s Unsupported Map indicator type: 0x%x\n", function,
               static_cast<uint32_t>(map_event));
    return QEV_SDK_ERR_UNKNOWN_PARM;
  }
  Outgoing out;
  // A finished disconnect goes up as the general completion, event 2 becoming 243. The other
  // events keep their number.
  out.indicator = map_event == MAP_MCE_DISCONNECT_CNF ? QEV_SDK_PRF_EVT_COMPLETED : map_event;
  if (row.body) {
    out.data_type = kPrfEvtDataBlock;
    DebugTrace(L2, CAT, "%s", row.name);
    if (const auto* response = dynamic_cast<const MapApplExtractResponse*>(message)) {
      const MapBody body = MapResponseBody(*response);
      out.data = body.data;
      out.size = body.length;
    }
    DebugTrace(L2, CAT, "%s Data.body->length %d\n", function, static_cast<int>(out.size));
  }
  return SendToClient(event, out.indicator, out.data_type, out.data, out.size, function);
}
