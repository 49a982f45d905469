#include "win_audio/bin/qev_sdk_dll/qev_profile.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "common/debug_trace.h"
#include "common/sdk_codec.h"
#include "platform/os/bytes.h"
#include "platform/os/clock.h"
#include "win_audio/bin/qev_sdk_dll/qev_sdk.h"

namespace {

std::mutex g_profile_mutex;
std::atomic<QevProfile*> g_profile{nullptr};

// Depth of QevProfile::EventHandler on this thread.
thread_local int t_event_handler_depth = 0;
// Set while this thread closes the connection itself: the disconnect
// notification it then receives tells of that close, not of a loss.
thread_local bool t_closing = false;

// Closes the connection; its disconnect notification reaches EventHandler
// on this thread, as a close.
uint32_t CloseConnection(QevSdkIf* sdk) {
  const bool outer = t_closing;
  t_closing = true;
  const uint32_t result = SdkClose_C(sdk);
  t_closing = outer;
  return result;
}

constexpr const char* kClass = "QevProfile";

bool IsResponseId(uint32_t id) {
  return id >= QEV_SDK_RSP_INVALID && id <= QEV_SDK_RSP_PRF_INST_SET_TIMEOUT;
}

bool IsCompletionIndicator(uint32_t event) {
  return event == QEV_SDK_HFP_EVT_NO_RESPONSE || event == QEV_SDK_PRF_EVT_COMPLETED;
}

// One trace line per command, with its fields. Dial numbers are traced with
// their length; DTMF digits are masked.
void TraceCommand(const SdkMessage* command) {
  const uint32_t id = command->Id();
  const uint8_t* body = command->Body();
  const unsigned long long context = command->Context();
  switch (id) {
    case QEV_SDK_CMD_GET_VERSION_MSGVER:
      DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK,
                 "%s::SendSync: GET_VERSION ctx %llu ClientVer %u\n", kClass, context,
                 SdkCmdGetVersionBody::Load(body).clientVersion);
      break;
    case QEV_SDK_CMD_GET_DEVICE: {
      const SdkCmdGetDeviceBody b = SdkCmdGetDeviceBody::Load(body);
      DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK,
                 "%s::SendSync: GET_DEVICE ctx %llu DevUid 0x%llx PrfNumber %u\n", kClass, context,
                 static_cast<unsigned long long>(b.DevUid), b.PrfNumber);
      break;
    }
    case QEV_SDK_CMD_PRF_INST_LST:
      DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK,
                 "%s::SendSync: PRF_INST_LST ctx %llu DevUid 0x%llx\n", kClass, context,
                 static_cast<unsigned long long>(SdkCmdPrfInstLstBody::Load(body).DevUid));
      break;
    case QEV_SDK_CMD_PRF_INST_GET:
    case QEV_SDK_CMD_PRF_INST_REL: {
      const SdkCmdPrfInstBody b = SdkCmdPrfInstBody::Load(body);
      DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK,
                 "%s::SendSync: %s ctx %llu DevUid 0x%llx PrfType 0x%x\n", kClass,
                 id == QEV_SDK_CMD_PRF_INST_GET ? "PRF_INST_GET" : "PRF_INST_REL", context,
                 static_cast<unsigned long long>(b.DevUid), b.PrfType);
      break;
    }
    case QEV_SDK_CMD_PRF_INST_CMD: {
      const SdkCmdPrfInstCmdBody b = SdkCmdPrfInstCmdBody::Load(body);
      std::string data;
      if (b.DataType == QEV_SDK_DATA_STRING && b.Data != nullptr) {
        const bool mask =
            b.PrfId == QEV_SDK_PROFILE_HFP_HANDS_FREE && b.Command == QEV_SDK_HFP_CMD_SEND_DTMF;
        const uint32_t shown = std::min<uint32_t>(b.DataSize, 64);
        data.assign(reinterpret_cast<const char*>(b.Data), shown);
        for (char& c : data) {
          if (mask)
            c = '*';
          else if (c < 0x20 || c > 0x7E)
            c = '.';
        }
      }
      DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK,
                 "%s::SendSync: PRF_INST_CMD ctx %llu DevUid 0x%llx PrfId 0x%x Command %u "
                 "DataType %u DataSize %u %.*s\n",
                 kClass, context, static_cast<unsigned long long>(b.DevUid), b.PrfId, b.Command,
                 b.DataType, b.DataSize, static_cast<int>(data.size()), data.c_str());
      break;
    }
    case QEV_SDK_CMD_ADD_SDP_SVC_RECORD: {
      const SdkCmdAddSdpSvcRecordBody b = SdkCmdAddSdpSvcRecordBody::Load(body);
      DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK,
                 "%s::SendSync: ADD_SDP_SVC_RECORD ctx %llu Type %u Channel %u 0x%x 0x%x\n", kClass,
                 context, b.Type, b.Channel, b.Features16, b.Features32);
      break;
    }
    case QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD:
    case QEV_SDK_CMD_PRF_INST_SET_TIMEOUT:
      DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "%s::SendSync: %s ctx %llu value %u\n", kClass,
                 SdkMsgIdName(id), context, SdkCmdU32Body::Load(body).Value);
      break;
    default:
      DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "%s::SendSync: 0x%x ctx %llu\n", kClass, id,
                 context);
      break;
  }
}

uint32_t ResponseWaitMs(uint32_t timeout_seconds) {
  const uint64_t ms = static_cast<uint64_t>(timeout_seconds) * 1000u;
  return plat::ScaledWaitMs(ms > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<uint32_t>(ms));
}

using Reservations = std::map<uint64_t, std::vector<uint32_t>>;

// Finds `profile_type` among the reservations of `device`; the caller holds
// the reservations lock.
uint32_t FindReservation(Reservations& reservations, uint64_t device, uint32_t profile_type,
                         Reservations::iterator* entry, std::vector<uint32_t>::iterator* type) {
  *entry = reservations.find(device);
  if (*entry == reservations.end()) return QEV_SDK_ERR_UNKNOWN_DEV;
  *type = std::find((*entry)->second.begin(), (*entry)->second.end(), profile_type);
  if (*type == (*entry)->second.end()) return QEV_SDK_ERR_PRF_NOT_RESERVED;
  return QEV_SDK_ERR_NONE;
}

}  // namespace

// ---- Singleton ---------------------------------------------------------------

QevProfile* QevProfile::AcquireInstance() {
  QevProfile* profile = g_profile.load(std::memory_order_acquire);
  if (profile != nullptr) return profile;
  std::lock_guard<std::mutex> lock(g_profile_mutex);
  profile = g_profile.load(std::memory_order_acquire);
  if (profile == nullptr) {
    profile = new (std::nothrow) QevProfile();
    if (profile == nullptr) return nullptr;
    g_profile.store(profile, std::memory_order_release);
    QevSdkDllRegisterExitCleanUp();
  }
  return profile;
}

QevProfile* QevProfile::Existing() { return g_profile.load(std::memory_order_acquire); }

void QevProfile::DeleteInstance() {
  std::lock_guard<std::mutex> lock(g_profile_mutex);
  QevProfile* profile = g_profile.load(std::memory_order_acquire);
  if (profile == nullptr) return;
  if (profile->IsInitialized()) profile->Uninitialize();
  g_profile.store(nullptr, std::memory_order_release);
  delete profile;
}

bool QevProfile::OnCallbackThread() { return t_event_handler_depth > 0; }

// ---- Initialize / Uninitialize ------------------------------------------------

void QevProfile::ResetExchangeStateLocked() {
  responses_.clear();
  dropped_context_ = 0;
  hfp_ = Completion{};
  map_ = Completion{};
  connection_lost_ = false;
}

uint32_t QevProfile::Initialize(QevProfileEventCallback callback, uint32_t timeout_seconds) {
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "+%s::Initialize: \n", kClass);
  std::lock_guard<std::mutex> lifecycle(lifecycle_lock_);
  uint32_t result = QEV_SDK_ERR_NONE;
  if (callback == nullptr) {
    result = QEV_SDK_ERR_BAD_PARM;
  } else if (IsInitialized()) {
    result = QEV_SDK_ERR_SDK_NOT_RDY;
  } else {
    timeout_seconds_.store(timeout_seconds, std::memory_order_release);
    callback_.store(callback, std::memory_order_release);
    QevSdkIf* sdk = GetQEVdllInterface_C();
    if (sdk == nullptr) {
      result = QEV_SDK_ERR_INIT_FAIL;
    } else {
      interface_.store(sdk, std::memory_order_release);
      {
        std::lock_guard<std::mutex> state(state_lock_);
        ResetExchangeStateLocked();
      }
      {
        std::lock_guard<std::mutex> reservations(reservations_lock_);
        reservations_.clear();
      }
      result = SdkInit_C(sdk, &QevProfile::EventHandler);
      if (result == QEV_SDK_ERR_NONE) {
        result = SetTimeout(timeout_seconds);
        // A connection this call opened does not outlive its failure.
        if (result != QEV_SDK_ERR_NONE) CloseConnection(sdk);
      }
      if (result == QEV_SDK_ERR_NONE) initialized_.store(true, std::memory_order_release);
    }
  }
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "%s::Initialize, Result: 0x%x\n", kClass, result);
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "-%s::Initialize: \n", kClass);
  return result;
}

uint32_t QevProfile::Uninitialize() {
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "+%s::Uninitialize: \n", kClass);
  std::lock_guard<std::mutex> lifecycle(lifecycle_lock_);
  uint32_t result = QEV_SDK_ERR_NONE;
  if (!IsInitialized()) {
    result = QEV_SDK_ERR_SDK_NOT_RDY;
  } else {
    // Closing the connection ends every wait of another thread (the
    // disconnect notification), so the exchange lock comes free.
    result = CloseConnection(interface_.load(std::memory_order_acquire));
    if (result == QEV_SDK_ERR_NONE) {
      std::lock_guard<std::recursive_mutex> exchange(exchange_lock_);
      interface_.store(nullptr, std::memory_order_release);
      timeout_seconds_.store(0, std::memory_order_release);
      {
        std::lock_guard<std::mutex> state(state_lock_);
        ResetExchangeStateLocked();
        connection_lost_ = true;
      }
      state_changed_.notify_all();
      last_response_.reset();
      last_devices_.clear();
      last_entries_.clear();
      {
        std::lock_guard<std::mutex> reservations(reservations_lock_);
        reservations_.clear();
      }
      callback_.store(nullptr, std::memory_order_release);
      initialized_.store(false, std::memory_order_release);
    }
  }
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "%s::Uninitialize, Result: 0x%x\n", kClass, result);
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "-%s::Uninitialize: \n", kClass);
  return result;
}

uint32_t QevProfile::SetTimeout(uint32_t timeout_seconds) {
  if (IsInitialized()) return QEV_SDK_ERR_SDK_NOT_RDY;
  SdkMessage command;
  SdkCmdU32Body body;
  body.Value = timeout_seconds;
  uint32_t result = QevSdkMsgEncodeBody(&command, QEV_SDK_CMD_PRF_INST_SET_TIMEOUT, body, 0);
  if (result != QEV_SDK_ERR_NONE) return result;
  const SdkMessage* response = nullptr;
  return SendSync(&command, &response);
}

// ---- Exchanges ---------------------------------------------------------------

uint32_t QevProfile::SendSync(SdkMessage* command, const SdkMessage** response) {
  if (command == nullptr || response == nullptr) return QEV_SDK_ERR_BAD_PARM;
  QevSdkIf* sdk = interface_.load(std::memory_order_acquire);
  if (sdk == nullptr) return QEV_SDK_ERR_SDK_NOT_RDY;
  if (OnCallbackThread()) {
    // The response could only be delivered by this very thread.
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
               "%s::SendSync: refused on the event callback's thread\n", kClass);
    return QEV_SDK_ERR_DEV_NOT_RDY;
  }
  std::lock_guard<std::recursive_mutex> exchange(exchange_lock_);

  const uint64_t context = next_context_++;
  SdkMessageHeader header = command->Header();
  header.Context = context;
  command->SetHeader(header);
  TraceCommand(command);

  const uint32_t id = command->Id();
  {
    std::lock_guard<std::mutex> state(state_lock_);
    if (id == QEV_SDK_CMD_PRF_INST_CMD) {
      const uint32_t profile_type = plat::bytes::LoadLe32(command->Body() + 8);
      if (profile_type == QEV_SDK_PROFILE_HFP_HANDS_FREE) hfp_ = Completion{};
      if (profile_type == QEV_SDK_PROFILE_MAP_CLIENT) map_ = Completion{};
    }
  }

  // The read thread may hand the response over directly while this call
  // waits for it.
  QevSdk* direct = QevSdk::Existing();
  if (direct != nullptr && static_cast<QevSdkIf*>(direct) != sdk) direct = nullptr;
  struct AwaitScope {
    QevProfile* profile;
    QevSdk* direct;
    AwaitScope(QevProfile* p, QevSdk* d, uint64_t context) : profile(p), direct(d) {
      {
        std::lock_guard<std::mutex> state(profile->state_lock_);
        profile->awaited_context_ = context;
      }
      if (direct != nullptr) {
        direct->SetResponseTaker(&QevProfile::TakeResponse, &QevProfile::WakeResponseWaiter);
      }
    }
    ~AwaitScope() {
      if (direct != nullptr) direct->SetResponseTaker(nullptr, nullptr);
      std::lock_guard<std::mutex> state(profile->state_lock_);
      profile->awaited_context_ = 0;
    }
  } await_scope(this, direct, context);

  uint32_t result = SdkClientMessage_C(sdk, command);
  if (result != QEV_SDK_ERR_NONE) return result;

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(ResponseWaitMs(timeout_seconds_.load()));
  std::unique_ptr<SdkMessage> answer;
  {
    std::unique_lock<std::mutex> state(state_lock_);
    for (;;) {
      while (!responses_.empty()) {
        std::unique_ptr<SdkMessage> queued = std::move(responses_.front());
        responses_.pop_front();
        if (queued->Context() == context) {
          answer = std::move(queued);
        } else {
          DebugTrace(TRACE_LEVEL_WARNING, TRACE_CAT_SDK,
                     "%s::SendSync: late response 0x%x (ctx %llu) discarded\n", kClass,
                     queued->Id(), static_cast<unsigned long long>(queued->Context()));
        }
      }
      if (answer) break;
      if (dropped_context_ == context) {
        DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK, "%s: No message recieved\n", "SendSync");
        return QEV_SDK_INVALID_MSG;
      }
      if (connection_lost_) return QEV_SDK_ERR_DEV_NOT_RDY;
      if (state_changed_.wait_until(state, deadline) == std::cv_status::timeout &&
          responses_.empty()) {
        DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK, "%s::SendSync: no response in time\n", kClass);
        return QEV_SDK_ERR_DEV_NOT_RDY;
      }
    }
  }

  last_response_ = std::move(answer);
  last_devices_.clear();
  last_entries_.clear();
  *response = last_response_.get();

  const uint32_t response_id = last_response_->Id();
  const uint8_t* body = last_response_->Body();
  if (response_id != QEV_SDK_RSP_INVALID && IsResponseId(response_id)) {
    result = plat::bytes::LoadLe32(body);
    if (response_id == QEV_SDK_RSP_PRF_INST_CMD && result == QEV_SDK_ERR_NONE) {
      const uint32_t profile_type = plat::bytes::LoadLe32(body + 8);
      if (profile_type == QEV_SDK_PROFILE_HFP_HANDS_FREE ||
          profile_type == QEV_SDK_PROFILE_MAP_CLIENT) {
        result = plat::bytes::LoadLe32(body + 16);
      }
    }
  }
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK,
             "%s::SendSync: response 0x%x ctx %llu, Result: 0x%x\n", kClass, response_id,
             static_cast<unsigned long long>(context), result);
  return result;
}

bool QevProfile::TakeResponse(const SdkMessage* message) {
  QevProfile* profile = Existing();
  if (profile == nullptr || message == nullptr || !IsResponseId(message->Id())) return false;
  {
    std::lock_guard<std::mutex> state(profile->state_lock_);
    if (profile->awaited_context_ == 0 || message->Context() != profile->awaited_context_) {
      return false;
    }
  }
  profile->QueueResponse(message, false);
  return true;
}

void QevProfile::WakeResponseWaiter() {
  if (QevProfile* profile = Existing()) profile->state_changed_.notify_all();
}

void QevProfile::QueueResponse(const SdkMessage* message, bool wake) {
  const uint64_t context = message->Context();
  std::unique_ptr<SdkMessage> copy(new (std::nothrow) SdkMessage);
  if (copy) {
    std::memcpy(copy->bytes, message->bytes, kSdkMessageSize);
    // The tail pointer moves with the bytes into the copy.
    SdkTailLayout layout;
    if (SdkMsgTailLayout(message->Id(), &layout)) {
      const uint8_t* tail = SdkLoadPointer(message->Body() + layout.pointer_offset);
      const uintptr_t base = reinterpret_cast<uintptr_t>(message->bytes);
      const uintptr_t at = reinterpret_cast<uintptr_t>(tail);
      const uint8_t* moved = nullptr;
      if (tail != nullptr && at >= base && at < base + kSdkMessageSize) {
        moved = copy->bytes + (at - base);
      }
      SdkStorePointer(copy->Body() + layout.pointer_offset, moved);
    }
  } else {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK, "%s: Failed to enqueue message 0x%p: %s\n",
               "EventHandler", static_cast<const void*>(message), "no memory");
  }
  {
    std::lock_guard<std::mutex> state(state_lock_);
    if (copy) {
      responses_.push_back(std::move(copy));
    } else {
      dropped_context_ = context;
    }
  }
  if (wake) state_changed_.notify_all();
}

// ---- Events --------------------------------------------------------------------

void QevProfile::EventHandler(SdkMessage* message) {
  if (message == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK, "%s::EventHandler: null message\n", kClass);
    return;
  }
  QevProfile* profile = Existing();
  if (profile == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK, "%s::EventHandler: no profile client\n", kClass);
    return;
  }
  ++t_event_handler_depth;
  profile->HandleMessage(message);
  --t_event_handler_depth;
}

void QevProfile::StoreCompletion(Completion* completion, uint32_t indicator) {
  {
    std::lock_guard<std::mutex> state(state_lock_);
    completion->indicator = indicator;
    completion->signalled = true;
  }
  state_changed_.notify_all();
}

void QevProfile::EndUnansweredCompletion(Completion* completion, uint32_t indicator) {
  {
    std::lock_guard<std::mutex> state(state_lock_);
    if (completion->signalled) return;
    completion->indicator = indicator;
    completion->signalled = true;
  }
  state_changed_.notify_all();
}

void QevProfile::ConnectionLost() {
  {
    std::lock_guard<std::mutex> state(state_lock_);
    connection_lost_ = true;
  }
  state_changed_.notify_all();
}

void QevProfile::HandleMessage(SdkMessage* message) {
  const uint32_t id = message->Id();
  if (IsResponseId(id)) {
    QueueResponse(message, true);
    return;
  }
  switch (id) {
    case QEV_SDK_EVT_INVALID: return;
    case QEV_SDK_EVT_DEBUG:
      if (SdkEvtDebugBody::Load(message->Body()).EventType == QEV_SDK_DEBUG_EVT_DISCONNECTED) {
        // A close this library asked for is traced by Uninitialize.
        if (!t_closing) {
          DebugTrace(TRACE_LEVEL_WARNING, TRACE_CAT_SDK, "%s: connection to the service lost\n",
                     kClass);
        }
        ConnectionLost();
      }
      return;
    case QEV_SDK_EVT_DEV_EVT: {
      const SdkEvtDevEvtBody body = SdkEvtDevEvtBody::Load(message->Body());
      ForwardEventToClient(message);
      if (body.EvtCode == QEV_SDK_DEV_EVT_REMOVED && IsDeviceReserved(body.DevUid)) {
        ReleaseDevice(body.DevUid);
        // A request of the device that went can no longer end: a call that
        // waits for it returns as if the phone had not answered. A request
        // whose end arrived before the removal keeps that end.
        EndUnansweredCompletion(&hfp_, QEV_SDK_HFP_EVT_NO_RESPONSE);
        EndUnansweredCompletion(&map_, QEV_SDK_MAP_EVT_NO_RESPONSE);
      }
      return;
    }
    case QEV_SDK_EVT_PRF_INST_EVT: {
      const SdkEvtPrfInstEvtBody body = SdkEvtPrfInstEvtBody::Load(message->Body());
      if (IsCompletionIndicator(body.PrfEvt)) {
        if (body.PrfInstId == QEV_SDK_PROFILE_HFP_HANDS_FREE) {
          StoreCompletion(&hfp_, body.PrfEvt);
          return;
        }
        if (body.PrfInstId == QEV_SDK_PROFILE_MAP_CLIENT) {
          // A message-access completion may carry the request's last data
          // (a listing's final piece, the message): the application has it
          // before its command returns.
          ForwardEventToClient(message);
          StoreCompletion(&map_, body.PrfEvt);
          return;
        }
      }
      ForwardEventToClient(message);
      return;
    }
    case QEV_SDK_EVT_PRF_INST_REL: {
      const SdkEvtPrfInstRelBody body = SdkEvtPrfInstRelBody::Load(message->Body());
      ForwardEventToClient(message);
      if (body.EvtCode == QEV_SDK_PRF_REL_EVT_REMOVED &&
          IsProfileReserved(body.DevUid, body.PrfInst)) {
        ReleaseProfile(body.DevUid, body.PrfInst);
      }
      return;
    }
    default:
      DebugTrace(TRACE_LEVEL_WARNING, TRACE_CAT_SDK, "%s: Unknown inbound event: 0x%x\n",
                 "EventHandler", id);
      return;
  }
}

void QevProfile::ForwardEventToClient(const SdkMessage* message) {
  const uint32_t id = message->Id();
  if (id != QEV_SDK_EVT_DEV_EVT && id != QEV_SDK_EVT_PRF_INST_EVT &&
      id != QEV_SDK_EVT_PRF_INST_REL) {
    DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "%s::ForwardEventToClient: 0x%x not sent\n", kClass,
               id);
    return;
  }
  QevProfileEventCallback callback = callback_.load(std::memory_order_acquire);
  if (callback == nullptr) {
    DebugTrace(TRACE_LEVEL_WARNING, TRACE_CAT_SDK, "%s: Client event handler is NULL!\n",
               "ForwardEventToClient");
    return;
  }
  const uint8_t* body = message->Body();
  switch (id) {
    case QEV_SDK_EVT_DEV_EVT: {
      const SdkEvtDevEvtBody b = SdkEvtDevEvtBody::Load(body);
      DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "%s: DEV_EVT EvtCode %u DevUid 0x%llx\n", kClass,
                 b.EvtCode, static_cast<unsigned long long>(b.DevUid));
      break;
    }
    case QEV_SDK_EVT_PRF_INST_EVT: {
      const SdkEvtPrfInstEvtBody b = SdkEvtPrfInstEvtBody::Load(body);
      DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK,
                 "%s: PRF_INST_EVT DevUid 0x%llx PrfInstId 0x%x PrfEvt %u DataSize %u\n", kClass,
                 static_cast<unsigned long long>(b.DevUid), b.PrfInstId, b.PrfEvt, b.DataSize);
      break;
    }
    default: {
      const SdkEvtPrfInstRelBody b = SdkEvtPrfInstRelBody::Load(body);
      DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK,
                 "%s: PRF_INST_REL DevUid 0x%llx PrfInst 0x%x EvtCode %u\n", kClass,
                 static_cast<unsigned long long>(b.DevUid), b.PrfInst, b.EvtCode);
      break;
    }
  }
  callback(id, body);
}

// ---- Completions ---------------------------------------------------------------

uint32_t QevProfile::WaitForCompletion(Completion* completion, bool hands_free) {
  if (!IsInitialized()) return QEV_SDK_ERR_SDK_NOT_RDY;
  uint32_t indicator = 0;
  {
    std::unique_lock<std::mutex> state(state_lock_);
    state_changed_.wait(state, [&] { return completion->signalled || connection_lost_; });
    if (!completion->signalled) {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                 "%s: completion wait ended by the loss of the service\n", kClass);
      return QEV_SDK_ERR_INVALID_PRF_COMMAND;
    }
    completion->signalled = false;
    indicator = completion->indicator;
  }
  if (hands_free) {
    return indicator == QEV_SDK_PRF_EVT_COMPLETED ? QEV_SDK_ERR_NONE
                                                  : QEV_SDK_ERR_INVALID_PRF_COMMAND;
  }
  return indicator == QEV_SDK_MAP_EVT_NO_RESPONSE ? QEV_SDK_ERR_INVALID_PRF_COMMAND
                                                  : QEV_SDK_ERR_NONE;
}

uint32_t QevProfile::WaitForHfpCommandCompletion() { return WaitForCompletion(&hfp_, true); }

uint32_t QevProfile::WaitForMapCommandCompletion() { return WaitForCompletion(&map_, false); }

// ---- Reservations ----------------------------------------------------------------

uint32_t QevProfile::ReserveProfile(uint64_t device, uint32_t profile_type) {
  if (!IsInitialized()) return QEV_SDK_ERR_SDK_NOT_RDY;
  std::lock_guard<std::mutex> lock(reservations_lock_);
  std::vector<uint32_t>& types = reservations_[device];
  if (std::find(types.begin(), types.end(), profile_type) != types.end()) {
    return QEV_SDK_ERR_PRF_RESERVED;
  }
  types.push_back(profile_type);
  return QEV_SDK_ERR_NONE;
}

uint32_t QevProfile::ReleaseProfile(uint64_t device, uint32_t profile_type) {
  if (!IsInitialized()) return QEV_SDK_ERR_SDK_NOT_RDY;
  std::lock_guard<std::mutex> lock(reservations_lock_);
  Reservations::iterator it;
  std::vector<uint32_t>::iterator type;
  const uint32_t result = FindReservation(reservations_, device, profile_type, &it, &type);
  if (result != QEV_SDK_ERR_NONE) return result;
  it->second.erase(type);
  if (it->second.empty()) reservations_.erase(it);
  return QEV_SDK_ERR_NONE;
}

uint32_t QevProfile::ReleaseDevice(uint64_t device) {
  if (!IsInitialized()) return QEV_SDK_ERR_SDK_NOT_RDY;
  std::lock_guard<std::mutex> lock(reservations_lock_);
  return reservations_.erase(device) != 0 ? QEV_SDK_ERR_NONE : QEV_SDK_ERR_UNKNOWN_DEV;
}

uint32_t QevProfile::FindReservedDevice(uint64_t device, std::vector<uint32_t>* profile_types) {
  if (!IsInitialized()) return QEV_SDK_ERR_SDK_NOT_RDY;
  std::lock_guard<std::mutex> lock(reservations_lock_);
  auto it = reservations_.find(device);
  if (it == reservations_.end()) return QEV_SDK_ERR_UNKNOWN_DEV;
  if (profile_types != nullptr) *profile_types = it->second;
  return QEV_SDK_ERR_NONE;
}

uint32_t QevProfile::FindReservedDeviceProfile(uint64_t device, uint32_t profile_type,
                                               size_t* position) {
  if (!IsInitialized()) return QEV_SDK_ERR_SDK_NOT_RDY;
  std::lock_guard<std::mutex> lock(reservations_lock_);
  Reservations::iterator it;
  std::vector<uint32_t>::iterator type;
  const uint32_t result = FindReservation(reservations_, device, profile_type, &it, &type);
  if (result != QEV_SDK_ERR_NONE) return result;
  if (position != nullptr) *position = static_cast<size_t>(type - it->second.begin());
  return QEV_SDK_ERR_NONE;
}

bool QevProfile::IsDeviceReserved(uint64_t device) {
  return FindReservedDevice(device, nullptr) == QEV_SDK_ERR_NONE;
}

bool QevProfile::IsProfileReserved(uint64_t device, uint32_t profile_type) {
  return FindReservedDeviceProfile(device, profile_type, nullptr) == QEV_SDK_ERR_NONE;
}

uint32_t QevProfile::GetReservedDevice(uint64_t* device) {
  if (!IsInitialized()) return QEV_SDK_ERR_SDK_NOT_RDY;
  std::lock_guard<std::mutex> lock(reservations_lock_);
  if (reservations_.empty()) return QEV_SDK_ERR_UNKNOWN_DEV;
  if (device != nullptr) *device = reservations_.begin()->first;
  return QEV_SDK_ERR_NONE;
}
