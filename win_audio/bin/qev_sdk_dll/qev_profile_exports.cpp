// The 38 QevProfile... exports: each builds one SDK command on its own
// stack, runs it through the profile client and returns an SDK result code.
// The hands-free and message functions act on the lowest-addressed reserved
// device and return once the phone has completed the request.
#include <cstring>
#include <memory>
#include <new>

#include "common/debug_trace.h"
#include "common/scoped_trace.h"
#include "common/sdk_codec.h"
#include "common/sdk_msg_ids.h"
#include "common/sdk_phone_text.h"
#include "platform/os/bytes.h"
#include "win_audio/bin/qev_sdk_dll/qev_profile.h"

// These blocks cross the library boundary as raw memory, so a member added or widened here would
// shift what an already built caller reads. The 16-byte filter and data block hold a pointer,
// which fits the sizes of a 64-bit build. Only the total size is checked: swapping two members of
// equal size still compiles.
static_assert(sizeof(QevProfileFilter) == 16, "profile filter layout");
static_assert(sizeof(QevDeviceRecord) == 96, "device record layout");
static_assert(sizeof(QevProfileEntry) == 16, "profile entry layout");
static_assert(sizeof(QevCommandBlock) == 8, "command block layout");
static_assert(sizeof(QevDataBlock) == 16, "data block layout");
static_assert(sizeof(QevStatusBlock) == 12, "status block layout");

namespace {

// The exchange lock of an export. On the thread of the application's event
// callback it is only tried: the thread that holds it may be waiting for
// this very thread to deliver its response or completion.
class ExchangeHold {
 public:
  // The lock is built deferred so that the branch below decides between trying and blocking. Off
  // the callback thread the constructor returns only once the mutex is owned, so held() can be
  // false only after a failed try on the callback thread.
  explicit ExchangeHold(QevProfile* profile) : lock_(profile->ExchangeLock(), std::defer_lock) {
    if (QevProfile::OnCallbackThread()) {
      held_ = lock_.try_lock();
    } else {
      lock_.lock();
      held_ = true;
    }
  }
  // Must be tested before anything is sent or read. The exports in this library answer false with
  // QEV_SDK_ERR_DEV_NOT_RDY, which tells the callback to try again later instead of blocking in
  // it.
  bool held() const { return held_; }

 private:
  // The mutex is recursive, so a thread that already owns it can enter another export without
  // blocking on itself. The destructor unlocks only what was acquired, so a failed try needs no
  // cleanup.
  std::unique_lock<std::recursive_mutex> lock_;
  bool held_ = false;
};

// Fixes the byte order whatever the host uses: 0x01020304 is stored as 04 03 02 01.
void StoreU32(uint8_t* at, uint32_t value) { plat::bytes::StoreLe32(at, value); }

// A null pointer is acceptable only with a zero length: (null, 0) passes as "no data", (null, 4)
// is refused. A non-null pointer with length 0 passes too, so exports that need content test for
// that themselves.
bool DataRefused(const void* data, uint32_t length) { return data == nullptr && length != 0; }

// A dial number or DTMF text of a hands-free command that the phone must not
// get: traced as "<fn>: Invalid number". Other commands pass.
bool PhoneTextRefused(const char* fn, uint32_t profile_type, uint32_t command, const void* data,
                      uint32_t size) {
  // The profile has to be looked at first because each profile numbers its commands on its own: 2
  // is dial for hands-free but update inbox for messages.
  if (profile_type != QEV_SDK_PROFILE_HFP_HANDS_FREE) return false;
  const char* text = static_cast<const char*>(data);
  // The command alone selects the check; the declared data type plays no part. Both validators get
  // the explicit size, so the text needs no terminator and a zero byte inside the size is checked
  // like any other character.
  const bool valid = command == QEV_SDK_HFP_CMD_DIAL        ? QevSdkIsValidDialNumber(text, size)
                     : command == QEV_SDK_HFP_CMD_SEND_DTMF ? QevSdkIsValidDtmfDigits(text, size)
                                                            : true;
  // The sense flips here: the validators answer "valid", this function answers "refused". Only a
  // refusal is traced.
  if (valid) return false;
  DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK, "%s: Invalid number\n", fn);
  return true;
}

// One profile command and its answer, with the exchange lock held.
uint32_t SendProfileCommand(QevProfile* profile, uint64_t device, uint32_t profile_type,
                            const QevCommandBlock* command, const QevDataBlock* data,
                            QevStatusBlock* status, QevDataBlock* data_out) {
  SdkCmdPrfInstCmdBody body;
  body.DevUid = device;
  body.PrfId = profile_type;
  body.Command = command->command;
  body.DataType = command->data_type;
  body.DataSize = data->size;
  // With size 0 the caller's pointer is dropped, so a leftover non-null pointer never reaches the
  // encoder.
  body.Data = data->size != 0 ? static_cast<const uint8_t*>(data->data) : nullptr;
  SdkMessage message;
  // An encoding failure returns before anything is sent, with the caller's status and data_out
  // blocks untouched.
  uint32_t result = QevSdkMsgEncodeBody(&message, QEV_SDK_CMD_PRF_INST_CMD, body, 0);
  if (result != QEV_SDK_ERR_NONE) return result;
  // The response is only borrowed from the profile client, nothing here frees it. It is read while
  // the caller still holds the exchange lock, since a later exchange may replace it.
  const SdkMessage* response = nullptr;
  result = profile->SendSync(&message, &response);
  if (result != QEV_SDK_ERR_NONE) return result;
  // A successful send with no response, or with one of another id, has no answer that can be
  // decoded. It is reported as a failure before the output blocks are written.
  if (response == nullptr || response->Id() != QEV_SDK_RSP_PRF_INST_CMD) {
    return QEV_SDK_ERR_INIT_FAIL;
  }
  const SdkRspPrfInstCmdBody answer = SdkRspPrfInstCmdBody::Load(response->Body());
  // An answer carries two results. CallResult, the outcome of the command itself, goes to
  // status->status, while Result becomes the return value. A caller therefore has to look at both:
  // a return of 0 with status 2 means the exchange worked and the command was refused.
  status->command = answer.Command;
  status->status = answer.CallResult;
  status->data_type = answer.DataType;
  data_out->size = answer.DataSize;
  data_out->reserved = 0;
  // Only the pointer is passed on; no bytes are copied here and the caller does not become their
  // owner. The cast is needed because QevDataBlock serves input and output with one non-const
  // pointer.
  data_out->data = const_cast<uint8_t*>(answer.Data);
  return answer.Result;
}

// One hands-free or message request on the lowest reserved device, through
// its completion.
uint32_t RunProfileRequest(QevProfile* profile, uint32_t profile_type, uint32_t command,
                           uint32_t data_type, const void* data, uint32_t size) {
  // Lives until the function returns, so the choice of device, the command and the wait for its
  // completion form one unit. Releasing it before the wait would let another thread's request
  // start and mix its completion with this one.
  ExchangeHold exchange(profile);
  if (!exchange.held()) return QEV_SDK_ERR_DEV_NOT_RDY;
  uint64_t device = 0;
  uint32_t result = profile->GetReservedDevice(&device);
  if (result != QEV_SDK_ERR_NONE) return result;
  // Only the lowest device is examined. If device A holds the message profile and the higher
  // device B holds hands-free, a hands-free request fails here with QEV_SDK_ERR_PRF_NOT_RESERVED;
  // it does not move on to B.
  if (!profile->IsProfileReserved(device, profile_type)) return QEV_SDK_ERR_PRF_NOT_RESERVED;
  const QevCommandBlock block{command, data_type};
  // The const is cast away only to fit the shared block type; this path reads the data and never
  // writes through the pointer.
  const QevDataBlock in{size, 0, const_cast<void*>(data)};
  QevStatusBlock status{};
  QevDataBlock out{};
  result = SendProfileCommand(profile, device, profile_type, &block, &in, &status, &out);
  if (result != QEV_SDK_ERR_NONE) return result;
  // A refused command is returned at once with its own code, for example 2. Waiting after a
  // refusal would hold the exchange lock for a completion that need not come.
  if (status.status != 0) return status.status;
  // Each profile has its own completion wait. Every type other than hands-free lands in the
  // message branch, so a third profile routed through here would need a case of its own.
  return profile_type == QEV_SDK_PROFILE_HFP_HANDS_FREE ? profile->WaitForHfpCommandCompletion()
                                                        : profile->WaitForMapCommandCompletion();
}

// The common path of the exports without special checks: trace, instance, request. The defaults
// describe a command without data. `data` has to stay valid only until the return, because the
// call is synchronous.
uint32_t Request(const char* name, uint32_t profile_type, uint32_t command,
                 uint32_t data_type = QEV_SDK_DATA_NONE, const void* data = nullptr,
                 uint32_t size = 0) {
  ScopedTrace trace(name, TRACE_CAT_SDK, ScopedTrace::Form::kResult);
  QevProfile* profile = QevProfile::AcquireInstance();
  if (profile == nullptr) return trace.Return(QEV_SDK_ERR_INIT_FAIL);
  return trace.Return(RunProfileRequest(profile, profile_type, command, data_type, data, size));
}

// The value goes out as four little-endian bytes. A stack buffer is enough because Request does
// not return before the exchange is over.
uint32_t RequestU32(const char* name, uint32_t profile_type, uint32_t command, uint32_t value) {
  uint8_t bytes[4];
  StoreU32(bytes, value);
  return Request(name, profile_type, command, QEV_SDK_DATA_U32, bytes, sizeof(bytes));
}

// A message request whose data is `prefix` bytes followed by the caller's
// bytes, in a heap block.
uint32_t RequestWithPrefix(const char* name, uint32_t command, const uint8_t* prefix,
                           uint32_t prefix_size, const char* bytes, uint32_t length,
                           uint32_t allocation_failure, bool zero_first) {
  ScopedTrace trace(name, TRACE_CAT_SDK, ScopedTrace::Form::kResult);
  QevProfile* profile = QevProfile::AcquireInstance();
  if (profile == nullptr) return trace.Return(QEV_SDK_ERR_INIT_FAIL);
  // The prefix is subtracted from the limit instead of being added to the length, because the sum
  // could wrap: 0xFFFFFFFF + 2 is 1 in 32 bits and would pass as a tiny block. With a prefix of 2
  // the longest accepted text is kQevSdkMaxCommandData - 2.
  if (DataRefused(bytes, length) || length > kQevSdkMaxCommandData - prefix_size) {
    return trace.Return(QEV_SDK_ERR_BAD_PARM);
  }
  const uint32_t size = length + prefix_size;
  // The non-throwing form keeps an allocation failure from leaving a C export as an exception.
  // Each caller names the code it wants for that case.
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]);
  if (!block) return trace.Return(allocation_failure);
  if (zero_first) std::memset(block.get(), 0, size);
  std::memcpy(block.get(), prefix, prefix_size);
  // With length 0 `bytes` may be null, and memcpy must not be given a null pointer even for zero
  // bytes. The block then consists of the prefix alone.
  if (length != 0) std::memcpy(block.get() + prefix_size, bytes, length);
  // The block is freed when this function returns, which is after the request has ended, so no one
  // is left using it.
  return trace.Return(RunProfileRequest(profile, QEV_SDK_PROFILE_MAP_CLIENT, command,
                                        QEV_SDK_DATA_BLOCK, block.get(), size));
}

// A command outside the family: one exchange, the response's Result. The
// caller holds the exchange lock while it reads the response.
template <typename Body>
uint32_t Exchange(QevProfile* profile, uint32_t id, const Body& body, const SdkMessage** response) {
  // The message is local to the call, while the response pointer is set by SendSync. If encoding
  // fails, *response keeps the caller's initial null, which is why callers initialize it and test
  // it before use.
  SdkMessage message;
  const uint32_t result = QevSdkMsgEncodeBody(&message, id, body, 0);
  if (result != QEV_SDK_ERR_NONE) return result;
  return profile->SendSync(&message, response);
}

// A listing command: on the response `response_id`, keeps in `kept` each
// record of the response's tail (at most its Total), converted by `convert`,
// and points `*entries` and `*count` at them.
template <typename Answer, typename Record, typename Body, typename Entry, typename Convert>
uint32_t ExchangeForList(QevProfile* profile, uint32_t id, uint32_t response_id, const Body& body,
                         std::vector<Entry>& kept, Entry** entries, uint32_t* count,
                         Convert convert) {
  // Held until the records are converted, since the tail is read straight from the client's
  // response. The same lock guards `kept`, which belongs to the profile and is shared by all calls
  // of one listing.
  ExchangeHold exchange(profile);
  if (!exchange.held()) return QEV_SDK_ERR_DEV_NOT_RDY;
  const SdkMessage* response = nullptr;
  // A failed exchange leaves before kept.clear(), so the records handed out by an earlier
  // successful call stay intact.
  const uint32_t result = Exchange(profile, id, body, &response);
  if (result != QEV_SDK_ERR_NONE || response == nullptr || response->Id() != response_id) {
    return result;
  }
  const Answer answer = Answer::Load(response->Body());
  const uint8_t* tail = response->TailData();
  // The division drops an incomplete last record: a tail of two and a half records counts as 2. A
  // missing tail counts as none.
  const uint64_t available = tail != nullptr ? response->TailSize() / Record::kSize : 0;
  // From here on the pointers returned by the previous call of the same listing are invalid. An
  // application that needs the old records must copy them before listing again.
  kept.clear();
  // Both bounds are needed, because Total is only what the server claims. Total 5 with room for 3
  // records gives 3, and Total 2 with 3 records gives 2. The 64-bit index keeps the offset i *
  // kSize from wrapping.
  for (uint64_t i = 0; i < available && i < answer.Total; ++i) {
    kept.push_back(convert(Record::Load(tail + i * Record::kSize)));
  }
  *entries = kept.empty() ? nullptr : kept.data();
  *count = static_cast<uint32_t>(kept.size());
  return result;
}

// Reserves (`reserve`) or releases a profile at the server, then in this
// client's own list when it is not already so there.
uint32_t ChangeReservation(const char* name, uint64_t device, uint32_t profile_type, bool reserve) {
  // The server is asked first and the local list follows, so a refusal changes nothing locally.
  // RunProfileRequest relies on that list to pick its device and check its profile.
  ScopedTrace trace(name, TRACE_CAT_SDK, ScopedTrace::Form::kResult);
  QevProfile* profile = QevProfile::AcquireInstance();
  if (profile == nullptr) return trace.Return(QEV_SDK_ERR_INIT_FAIL);
  SdkCmdPrfInstBody body;
  body.DevUid = device;
  body.PrfType = profile_type;
  // Taken before the exchange and kept through the list update, so no other export that takes this
  // lock sees the server's grant without the matching local entry.
  ExchangeHold exchange(profile);
  if (!exchange.held()) return trace.Return(QEV_SDK_ERR_DEV_NOT_RDY);
  const SdkMessage* response = nullptr;
  const uint32_t result = Exchange(
      profile, reserve ? QEV_SDK_CMD_PRF_INST_GET : QEV_SDK_CMD_PRF_INST_REL, body, &response);
  if (result != QEV_SDK_ERR_NONE) return trace.Return(result);
  // One comparison serves both directions: reserving finds the pair already held (true == true),
  // releasing finds it already absent (false == false). Either way the server has agreed, so the
  // call succeeds and the list is left alone, without a second entry.
  if (profile->IsProfileReserved(device, profile_type) == reserve) {
    DebugTrace(
        TRACE_LEVEL_INFO, TRACE_CAT_SDK,
        reserve ? "%s: Profile is already reserved!\n" : "%s: Profile is already released!\n",
        trace.name());
    return trace.Return(QEV_SDK_ERR_NONE);
  }
  return trace.Return(reserve ? profile->ReserveProfile(device, profile_type)
                              : profile->ReleaseProfile(device, profile_type));
}

// For commands whose answer holds nothing the caller needs: the response is received but not read,
// and only the result of the exchange is returned.
template <typename Body>
uint32_t SimpleCommand(const char* name, uint32_t id, const Body& body) {
  ScopedTrace trace(name, TRACE_CAT_SDK, ScopedTrace::Form::kResult);
  QevProfile* profile = QevProfile::AcquireInstance();
  if (profile == nullptr) return trace.Return(QEV_SDK_ERR_INIT_FAIL);
  ExchangeHold exchange(profile);
  if (!exchange.held()) return trace.Return(QEV_SDK_ERR_DEV_NOT_RDY);
  const SdkMessage* response = nullptr;
  return trace.Return(Exchange(profile, id, body, &response));
}

}  // namespace

extern "C" {

// ---- Session ---------------------------------------------------------------

QEV_SDK_API uint32_t QevProfileInitialize(QevProfileEventCallback callback,
                                          uint32_t timeout_seconds) {
  ScopedTrace trace("QevProfileInitialize", TRACE_CAT_SDK, ScopedTrace::Form::kResult);
  QevProfile* profile = QevProfile::AcquireInstance();
  if (profile == nullptr) return trace.Return(QEV_SDK_ERR_INIT_FAIL);
  return trace.Return(profile->Initialize(callback, timeout_seconds));
}

QEV_SDK_API uint32_t QevProfileUninitialize(void) {
  ScopedTrace trace("QevProfileUninitialize", TRACE_CAT_SDK, ScopedTrace::Form::kResult);
  QevProfile* profile = QevProfile::AcquireInstance();
  // Without an instance this export reports a failure to close, where the others report a failure
  // to initialize.
  if (profile == nullptr) return trace.Return(QEV_SDK_ERR_CLOSE_FAIL);
  return trace.Return(profile->Uninitialize());
}

QEV_SDK_API uint32_t QevProfileVersion(uint32_t client_version, uint32_t* server_version) {
  ScopedTrace trace("QevProfileVersion", TRACE_CAT_SDK, ScopedTrace::Form::kResult);
  QevProfile* profile = QevProfile::AcquireInstance();
  if (profile == nullptr) return trace.Return(QEV_SDK_ERR_INIT_FAIL);
  if (server_version == nullptr) return trace.Return(QEV_SDK_ERR_BAD_PARM);
  SdkCmdGetVersionBody body;
  body.clientVersion = client_version;
  ExchangeHold exchange(profile);
  if (!exchange.held()) return trace.Return(QEV_SDK_ERR_DEV_NOT_RDY);
  const SdkMessage* response = nullptr;
  const uint32_t result = Exchange(profile, QEV_SDK_CMD_GET_VERSION_MSGVER, body, &response);
  // Read regardless of the result, because a mismatch is an error that still carries data: client
  // version 2 against server version 1 returns QEV_SDK_VER_MISMATCH and stores 1. The null test
  // covers exchanges that failed before any response came.
  if (response != nullptr && response->Id() == QEV_SDK_RSP_GET_VERSION) {
    *server_version = SdkRspGetVersionBody::Load(response->Body()).ServerVer;
  }
  return trace.Return(result);
}

QEV_SDK_API void QevProfileExternalTrace(int32_t level, const char* text) {
  if (text == nullptr) return;
  // Levels from 7 up are all folded into the verbose level, so 9 is shown or hidden together with
  // verbose output. Lower levels are passed on unchanged.
  const uint32_t trace_level = level >= 7 ? TRACE_LEVEL_VERBOSE : static_cast<uint32_t>(level);
  // The text is an argument, not the format, so percent signs in the application's message are
  // printed as they are.
  DebugTrace(trace_level, TRACE_CAT_APPLICATION, "%s", text);
}

QEV_SDK_API const char* QevProfileResultName(uint32_t result) {
  // The shared result texts are the names from 2 to 20; 0, 1 and 23 read
  // otherwise there.
  switch (result) {
    case QEV_SDK_ERR_NONE: return "QEV_SDK_ERR_NONE";
    case QEV_SDK_ERR_WAIT_FAILED: return "QEV_SDK_ERR_WAIT_FAILED";
    // This value lies above the limit tested below, so without its own case it would read as
    // unknown.
    case QEV_SDK_ERR_NO_MEMORY: return "QEV_SDK_ERR_NO_MEMORY";
    default:
      // Only codes up to QEV_SDK_ERR_INVALID_PRF_COMMAND (20) are looked up in the shared texts;
      // 21, 22 and 24 fall to the unknown name. The result is never null.
      return result <= QEV_SDK_ERR_INVALID_PRF_COMMAND ? SdkStatusText(result)
                                                       : "QEV_SDK_ERR_UNKNOWN_RESULT";
  }
}

// ---- Devices and reservations -------------------------------------------------

QEV_SDK_API uint32_t QevProfileGetDeviceList(uint64_t device, const QevProfileFilter* filter,
                                             QevDeviceRecord** records, uint32_t* count) {
  ScopedTrace trace("QevProfileGetDeviceList", TRACE_CAT_SDK, ScopedTrace::Form::kResult);
  // The pointers are tested before the instance is acquired, because filter is dereferenced below.
  // Bad pointers therefore give QEV_SDK_ERR_BAD_PARM even where no instance could be had.
  if (filter == nullptr || records == nullptr || count == nullptr) {
    return trace.Return(QEV_SDK_ERR_BAD_PARM);
  }
  QevProfile* profile = QevProfile::AcquireInstance();
  if (profile == nullptr) return trace.Return(QEV_SDK_ERR_INIT_FAIL);
  if (DataRefused(filter->types, filter->count)) return trace.Return(QEV_SDK_ERR_BAD_PARM);
  SdkCmdGetDeviceBody body;
  body.DevUid = device;
  body.PrfNumber = filter->count;
  // The types travel as the raw bytes of the caller's 32-bit array, while PrfNumber counts
  // elements: two types give PrfNumber 2 and 8 bytes of tail. A count of 0 is valid and ignores
  // the pointer.
  body.PrfTypes = filter->count != 0 ? reinterpret_cast<const uint8_t*>(filter->types) : nullptr;
  return trace.Return(ExchangeForList<SdkRspGetDeviceBody, SdkDeviceRecord>(
      profile, QEV_SDK_CMD_GET_DEVICE, QEV_SDK_RSP_GET_DEVICE, body, profile->LastDeviceRecords(),
      records, count, [](const SdkDeviceRecord& record) {
        QevDeviceRecord out{};
        out.address = record.DevUid;
        out.tag = record.Tag;
        std::memcpy(out.name, record.Name, sizeof(out.name));
        // The record's name may fill the whole field without a terminator. Overwriting the last
        // byte guarantees a C string, at the cost of the final character of such a name.
        out.name[sizeof(out.name) - 1] = '\0';
        return out;
      }));
}

QEV_SDK_API uint32_t QevProfileGetDeviceProfileList(uint64_t device, QevProfileEntry** entries,
                                                    uint32_t* count) {
  ScopedTrace trace("QevProfileGetDeviceProfileList", TRACE_CAT_SDK, ScopedTrace::Form::kResult);
  QevProfile* profile = QevProfile::AcquireInstance();
  if (profile == nullptr) return trace.Return(QEV_SDK_ERR_INIT_FAIL);
  if (entries == nullptr || count == nullptr) return trace.Return(QEV_SDK_ERR_BAD_PARM);
  SdkCmdPrfInstLstBody body;
  body.DevUid = device;
  return trace.Return(ExchangeForList<SdkRspPrfInstLstBody, SdkPrfInstRecord>(
      profile, QEV_SDK_CMD_PRF_INST_LST, QEV_SDK_RSP_PRF_INST_LST, body,
      profile->LastProfileEntries(), entries, count, [](const SdkPrfInstRecord& record) {
        // Positional initialization: device address, profile type, reserved flag. Reordering the
        // members of QevProfileEntry would silently change what lands where.
        return QevProfileEntry{record.Device, record.Profile, record.Reserved};
      }));
}

QEV_SDK_API uint32_t QevProfileReserveProfile(uint64_t device, uint32_t profile_type) {
  return ChangeReservation("QevProfileReserveProfile", device, profile_type, true);
}

QEV_SDK_API uint32_t QevProfileReleaseProfile(uint64_t device, uint32_t profile_type) {
  return ChangeReservation("QevProfileReleaseProfile", device, profile_type, false);
}

QEV_SDK_API uint32_t QevProfileSendCommand(uint64_t device, uint32_t profile_type,
                                           const QevCommandBlock* command, const QevDataBlock* data,
                                           QevStatusBlock* status, QevDataBlock* data_out) {
  // The general path, for any profile and a device named by the caller. Unlike the hands-free and
  // message functions it neither requires a local reservation nor waits for a completion; it
  // returns as soon as the response is read.
  ScopedTrace trace("QevProfileSendCommand", TRACE_CAT_SDK, ScopedTrace::Form::kResult);
  QevProfile* profile = QevProfile::AcquireInstance();
  if (profile == nullptr) return trace.Return(QEV_SDK_ERR_INIT_FAIL);
  if (command == nullptr || data == nullptr || status == nullptr || data_out == nullptr) {
    return trace.Return(QEV_SDK_ERR_BAD_PARM);
  }
  ExchangeHold exchange(profile);
  if (!exchange.held()) return trace.Return(QEV_SDK_ERR_DEV_NOT_RDY);
  // The order matters: the null test stops the expression before a validator could be handed a
  // null text with a nonzero size.
  if (DataRefused(data->data, data->size) ||
      PhoneTextRefused(trace.name(), profile_type, command->command, data->data, data->size)) {
    return trace.Return(QEV_SDK_ERR_BAD_PARM);
  }
  return trace.Return(
      SendProfileCommand(profile, device, profile_type, command, data, status, data_out));
}

// ---- SDP records ----------------------------------------------------------------

QEV_SDK_API uint32_t QevProfileAddHfpSdpRecord(uint8_t channel, uint16_t features) {
  SdkCmdAddSdpSvcRecordBody body;
  body.Type = QEV_SDK_SDP_RECORD_HANDS_FREE;
  body.Channel = channel;
  body.Features16 = features;
  // The record has one body for both kinds, so the field that hands-free does not use is set
  // explicitly to 0.
  body.Features32 = 0;
  return SimpleCommand("QevProfileAddHfpSdpRecord", QEV_SDK_CMD_ADD_SDP_SVC_RECORD, body);
}

QEV_SDK_API uint32_t QevProfileAddMapSdpRecord(uint8_t channel, uint16_t goep, uint32_t features) {
  SdkCmdAddSdpSvcRecordBody body;
  body.Type = QEV_SDK_SDP_RECORD_MAP_NOTIFY;
  body.Channel = channel;
  // The 16-bit field carries `goep` here and the feature bits use the 32-bit one, unlike the
  // hands-free record. Values 7, 0x0102 and 0xA0B0C0D0 go out as channel 7, then 02 01, then D0 C0
  // B0 A0.
  body.Features16 = goep;
  body.Features32 = features;
  return SimpleCommand("QevProfileAddMapSdpRecord", QEV_SDK_CMD_ADD_SDP_SVC_RECORD, body);
}

QEV_SDK_API uint32_t QevProfileRemoveHfpSdpRecord(void) {
  SdkCmdU32Body body;
  // Removal names only the kind of record; the channel given when it was added is not needed.
  body.Value = QEV_SDK_SDP_RECORD_HANDS_FREE;
  return SimpleCommand("QevProfileRemoveHfpSdpRecord", QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD, body);
}

QEV_SDK_API uint32_t QevProfileRemoveMapSdpRecord(void) {
  SdkCmdU32Body body;
  body.Value = QEV_SDK_SDP_RECORD_MAP_NOTIFY;
  return SimpleCommand("QevProfileRemoveMapSdpRecord", QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD, body);
}

// ---- Hands-free -----------------------------------------------------------------

QEV_SDK_API uint32_t QevProfileHfpConnect(void) {
  return Request("QevProfileHfpConnect", QEV_SDK_PROFILE_HFP_HANDS_FREE, QEV_SDK_HFP_CMD_CONNECT);
}

QEV_SDK_API uint32_t QevProfileHfpDisconnect(void) {
  return Request("QevProfileHfpDisconnect", QEV_SDK_PROFILE_HFP_HANDS_FREE,
                 QEV_SDK_HFP_CMD_DISCONNECT);
}

QEV_SDK_API uint32_t QevProfileHfpDial(const char* number, uint32_t length) {
  ScopedTrace trace("QevProfileHfpDial", TRACE_CAT_SDK, ScopedTrace::Form::kResult);
  QevProfile* profile = QevProfile::AcquireInstance();
  if (profile == nullptr) return trace.Return(QEV_SDK_ERR_INIT_FAIL);
  // Null and empty are tested apart from the characters, so they are refused without an "Invalid
  // number" trace. The text is sent with exactly `length` bytes, and no terminator is added.
  if (number == nullptr || length == 0 ||
      PhoneTextRefused(trace.name(), QEV_SDK_PROFILE_HFP_HANDS_FREE, QEV_SDK_HFP_CMD_DIAL, number,
                       length)) {
    return trace.Return(QEV_SDK_ERR_BAD_PARM);
  }
  return trace.Return(RunProfileRequest(profile, QEV_SDK_PROFILE_HFP_HANDS_FREE,
                                        QEV_SDK_HFP_CMD_DIAL, QEV_SDK_DATA_STRING, number, length));
}

QEV_SDK_API uint32_t QevProfileHfpRedial(void) {
  return Request("QevProfileHfpRedial", QEV_SDK_PROFILE_HFP_HANDS_FREE, QEV_SDK_HFP_CMD_REDIAL);
}

QEV_SDK_API uint32_t QevProfileHfpMemoryDial(uint32_t index) {
  // The index is forwarded without a range check, so a bad one shows up only in the result of the
  // request.
  return RequestU32("QevProfileHfpMemoryDial", QEV_SDK_PROFILE_HFP_HANDS_FREE,
                    QEV_SDK_HFP_CMD_MEMORY_DIAL, index);
}

QEV_SDK_API uint32_t QevProfileHfpAcceptCall(void) {
  return Request("QevProfileHfpAcceptCall", QEV_SDK_PROFILE_HFP_HANDS_FREE,
                 QEV_SDK_HFP_CMD_ACCEPT_CALL);
}

QEV_SDK_API uint32_t QevProfileHfpHangup(void) {
  return Request("QevProfileHfpHangup", QEV_SDK_PROFILE_HFP_HANDS_FREE, QEV_SDK_HFP_CMD_HANGUP);
}

QEV_SDK_API uint32_t QevProfileHfpMerge(void) {
  return RequestU32("QevProfileHfpMerge", QEV_SDK_PROFILE_HFP_HANDS_FREE, QEV_SDK_HFP_CMD_MERGE, 3);
}

QEV_SDK_API uint32_t QevProfileHfpHoldCall(void) {
  return RequestU32("QevProfileHfpHoldCall", QEV_SDK_PROFILE_HFP_HANDS_FREE,
                    QEV_SDK_HFP_CMD_HOLD_CALL, 0);
}

QEV_SDK_API uint32_t QevProfileHfpSendDTMF(const char* digits, uint32_t length) {
  ScopedTrace trace("QevProfileHfpSendDTMF", TRACE_CAT_SDK, ScopedTrace::Form::kResult);
  QevProfile* profile = QevProfile::AcquireInstance();
  if (profile == nullptr) return trace.Return(QEV_SDK_ERR_INIT_FAIL);
  if (digits == nullptr || length == 0 ||
      PhoneTextRefused(trace.name(), QEV_SDK_PROFILE_HFP_HANDS_FREE, QEV_SDK_HFP_CMD_SEND_DTMF,
                       digits, length)) {
    return trace.Return(QEV_SDK_ERR_BAD_PARM);
  }
  return trace.Return(RunProfileRequest(profile, QEV_SDK_PROFILE_HFP_HANDS_FREE,
                                        QEV_SDK_HFP_CMD_SEND_DTMF, QEV_SDK_DATA_STRING, digits,
                                        length));
}

QEV_SDK_API uint32_t QevProfileHfpCreateAudioChannel(void) {
  return Request("QevProfileHfpCreateAudioChannel", QEV_SDK_PROFILE_HFP_HANDS_FREE,
                 QEV_SDK_HFP_CMD_CREATE_AUDIO_CHANNEL);
}

QEV_SDK_API uint32_t QevProfileHfpRemoveAudioChannel(void) {
  return Request("QevProfileHfpRemoveAudioChannel", QEV_SDK_PROFILE_HFP_HANDS_FREE,
                 QEV_SDK_HFP_CMD_REMOVE_AUDIO_CHANNEL);
}

QEV_SDK_API uint32_t QevProfileHfpRemoveSelfFromConference(void) {
  return Request("QevProfileHfpRemoveSelfFromConference", QEV_SDK_PROFILE_HFP_HANDS_FREE,
                 QEV_SDK_HFP_CMD_REMOVE_SELF_FROM_CONFERENCE);
}

// ---- Message access ---------------------------------------------------------------

QEV_SDK_API uint32_t QevProfileMapConnect(void) {
  return Request("QevProfileMapConnect", QEV_SDK_PROFILE_MAP_CLIENT, QEV_SDK_MAP_CMD_CONNECT);
}

QEV_SDK_API uint32_t QevProfileMapDisconnect(void) {
  return Request("QevProfileMapDisconnect", QEV_SDK_PROFILE_MAP_CLIENT, QEV_SDK_MAP_CMD_DISCONNECT);
}

QEV_SDK_API uint32_t QevProfileMapUpdateInbox(void) {
  return Request("QevProfileMapUpdateInbox", QEV_SDK_PROFILE_MAP_CLIENT,
                 QEV_SDK_MAP_CMD_UPDATE_INBOX);
}

QEV_SDK_API uint32_t QevProfileMapGetMessagesList(void) {
  return Request("QevProfileMapGetMessagesList", QEV_SDK_PROFILE_MAP_CLIENT,
                 QEV_SDK_MAP_CMD_GET_MESSAGE_LIST);
}

QEV_SDK_API uint32_t QevProfileMapGetFolderListing(void) {
  return Request("QevProfileMapGetFolderListing", QEV_SDK_PROFILE_MAP_CLIENT,
                 QEV_SDK_MAP_CMD_GET_FOLDER_LISTING);
}

QEV_SDK_API uint32_t QevProfileMapAbort(void) {
  return Request("QevProfileMapAbort", QEV_SDK_PROFILE_MAP_CLIENT, QEV_SDK_MAP_CMD_ABORT);
}

QEV_SDK_API uint32_t QevProfileMapSetFolder(uint8_t flags, const char* name, uint32_t length) {
  // The flags byte leads and the name follows: flags 2 with "inbox" sends 02 and five letters. A
  // null name of length 0 is allowed and sends the flags byte alone. An allocation failure is
  // reported as QEV_SDK_ERR_INIT_FAIL here, not as QEV_SDK_ERR_NO_MEMORY.
  const uint8_t prefix[1] = {flags};
  return RequestWithPrefix("QevProfileMapSetFolder", QEV_SDK_MAP_CMD_SET_FOLDER, prefix, 1, name,
                           length, QEV_SDK_ERR_INIT_FAIL, true);
}

QEV_SDK_API uint32_t QevProfileMapSetNtfRegistration(uint8_t on) {
  // The address of the parameter itself is passed, which holds because the request ends before
  // this function does. The single byte goes out as string data, not as a 32-bit value.
  return Request("QevProfileMapSetNtfRegistration", QEV_SDK_PROFILE_MAP_CLIENT,
                 QEV_SDK_MAP_CMD_SET_NTF_REGISTRATION, QEV_SDK_DATA_STRING, &on, 1);
}

QEV_SDK_API uint32_t QevProfileMapSetMessageStatus(const char* handle, uint32_t length,
                                                   uint8_t indicator, uint8_t value) {
  // On the wire the two bytes precede the handle although they come last in the signature: ("h1",
  // 2, 0, 1) sends 00 01 and then the two characters.
  const uint8_t prefix[2] = {indicator, value};
  return RequestWithPrefix("QevProfileMapSetMessageStatus", QEV_SDK_MAP_CMD_SET_MESSAGE_STATUS,
                           prefix, 2, handle, length, QEV_SDK_ERR_NO_MEMORY, false);
}

QEV_SDK_API uint32_t QevProfileMapGetMessage(const char* handle, uint32_t length,
                                             uint8_t attachment, uint8_t charset) {
  const uint8_t prefix[2] = {attachment, charset};
  return RequestWithPrefix("QevProfileMapGetMessage", QEV_SDK_MAP_CMD_GET_MESSAGE, prefix, 2,
                           handle, length, QEV_SDK_ERR_NO_MEMORY, false);
}

QEV_SDK_API uint32_t QevProfileMapSendMessage(const void* data, uint32_t length) {
  ScopedTrace trace("QevProfileMapSendMessage", TRACE_CAT_SDK, ScopedTrace::Form::kResult);
  QevProfile* profile = QevProfile::AcquireInstance();
  if (profile == nullptr) return trace.Return(QEV_SDK_ERR_INIT_FAIL);
  // An empty message is accepted and sent as a block of size 0, whereas dial and DTMF refuse a
  // zero length.
  if (DataRefused(data, length)) return trace.Return(QEV_SDK_ERR_BAD_PARM);
  return trace.Return(RunProfileRequest(profile, QEV_SDK_PROFILE_MAP_CLIENT,
                                        QEV_SDK_MAP_CMD_PUSH_MESSAGE, QEV_SDK_DATA_BLOCK, data,
                                        length));
}

QEV_SDK_API uint32_t QevProfileMapDeleteMessage(const char* handle, uint32_t length) {
  (void)handle;
  (void)length;
  // A fixed answer that touches neither the arguments nor the profile, so it is the same before
  // initialization and with null arguments.
  return QEV_SDK_ERR_NOT_IMPLEMENTED;
}

}  // extern "C"
