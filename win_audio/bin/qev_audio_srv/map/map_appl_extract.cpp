/*
 * Turns a MAP client event, whose records live in the stack's buffers, into a heap object that can
 * outlive the callback. MapApplEncodeMessage picks the class from the indicator; that class's
 * constructor unwraps the data pointer, copies the record and keeps the outcome as its copy
 * status. A failed copy does not fail the encoding, so a caller has two results to look at: the
 * return value and CopyStatus. The copy helpers build into locals and set the pointers of record_
 * last, which is why a reader finds them either all set or all null. The functions at the end read
 * the body or the address back out of a finished object.
 */
#include "win_audio/bin/qev_audio_srv/map/map_appl_extract.h"

#include <cstring>
#include <new>

#include "common/debug_trace.h"

// Trace texts below are matched by tools; keep them as they are.

namespace {

constexpr uint32_t L2 = TRACE_LEVEL_ERROR;
constexpr uint32_t L4 = TRACE_LEVEL_INFO;
constexpr uint32_t CAT = TRACE_CAT_SERVICE;

// The stack hands its record through one indirection: data points to a
// pointer-sized slot that holds the record's address.
template <typename Record>
const Record* RecordOf(const void* data) {
  // Only the outer pointer is tested here. A slot that holds null comes back as a null record,
  // which the callers turn into status 9.
  if (data == nullptr) return nullptr;
  return *static_cast<const Record* const*>(data);
}

// Gives a view into the object's storage, not a copy, so the result is usable only while the
// message object lives. A null body is what a failed copy leaves behind.
MapBody HeaderBody(const MAP_MCE_HEADER* body) {
  // A copied header without a value keeps the source's length: no bytes.
  if (body == nullptr || body->value == nullptr || body->length == 0) return {};
  return {body->value, body->length};
}

// Copies `length` bytes into a new block; null when there is no memory.
std::unique_ptr<uint8_t[]> CopyBytes(const uint8_t* bytes, uint16_t length) {
  // The nothrow form makes lack of memory a null result that the callers map to status 2, instead
  // of an exception out of the constructor. Both callers have already ruled out a null source and
  // a length of 0.
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length]);
  if (copy) std::memcpy(copy.get(), bytes, length);
  return copy;
}

// The five text values of an application-parameter record, in copy order,
// with the names their failures are traced under.
struct EmbeddedHeader {
  // A pointer to member lets one loop treat the five fields alike: the response replaces their
  // values, the request clears them.
  MAP_MCE_HEADER MAP_MCE_APPL_PARAMS::*field;
  const char* copy_failed;
};
// An entry's position is also its index in param_values_, so a further entry needs a larger array
// there and in CopyResponseApplParams. Each text takes the function name and then the status.
constexpr EmbeddedHeader kEmbedded[] = {
    {&MAP_MCE_APPL_PARAMS::FilterOriginator,
     "%s MapApplExtractResponse::CopyResponseHeader(FilterOriginator) failed, Result: 0x%x\n"},
    {&MAP_MCE_APPL_PARAMS::FilterPeriodBegin,
     "%s MapApplExtractResponse::CopyResponseHeader(FilterPeriodBegin) failed, Result: 0x%x\n"},
    {&MAP_MCE_APPL_PARAMS::FilterPeriodEnd,
     "%s MapApplExtractResponse::CopyResponseHeader(FilterPeriodEnd) failed, Result: 0x%x\n"},
    {&MAP_MCE_APPL_PARAMS::FilterRecipient,
     "%s MapApplExtractResponse::CopyResponseHeader(FilterRecipient) failed, Result: 0x%x\n"},
    {&MAP_MCE_APPL_PARAMS::MSETime,
     "%s MapApplExtractResponse::CopyResponseHeader(MseTime) failed, Result: 0x%x\n"},
};

// Name and body of a request record copied into owned storage; shared by
// the response and the request objects.
struct CopiedRecord {
  std::unique_ptr<MapOwnedHeader> name;
  std::unique_ptr<MapOwnedHeader> body;
};

// Both headers must be present: a null name or body gives status 9, while a header with no bytes
// is accepted. The two texts are used as format strings with the function name and the status as
// arguments, in that order.
uint32_t CopyNameAndBody(const MAP_MCE_REQUEST* source, CopiedRecord* copy, const char* function,
                         const char* name_failed, const char* body_failed) {
  uint32_t status = MapCopyHeader(source->name, &copy->name, function);
  if (status != kMapCopyOk) {
    DebugTrace(L2, CAT, name_failed, function, status);
    return status;
  }
  status = MapCopyHeader(source->body, &copy->body, function);
  if (status != kMapCopyOk) {
    DebugTrace(L2, CAT, body_failed, function, status);
    // MapCopyHeader has already left the body empty, so dropping the name is enough to hand back
    // nothing at all.
    copy->name.reset();
  }
  return status;
}

}  // namespace

uint32_t MapCopyHeader(const MAP_MCE_HEADER* source, std::unique_ptr<MapOwnedHeader>* copy,
                       const char* function) {
  if (copy == nullptr || source == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid parameter!\n", function);
    // Whatever the destination held before is released, so an old header cannot be taken for the
    // result of this call.
    if (copy != nullptr) copy->reset();
    return kMapCopyMissing;
  }
  // Built in a local and moved out at the end; an early return frees the partial copy by itself.
  std::unique_ptr<MapOwnedHeader> made(new (std::nothrow) MapOwnedHeader);
  if (!made) {
    DebugTrace(L2, CAT, "%s Failed to allocate destination!\n", function);
    copy->reset();
    return kMapCopyNoMemory;
  }
  // The length is set before the value is looked at. A source of {null, 7} therefore ends as a
  // null value with length 7, which HeaderBody reads as empty.
  made->header.length = source->length;
  if (source->value != nullptr && source->length > 0) {
    made->value = CopyBytes(source->value, source->length);
    if (!made->value) {
      DebugTrace(L2, CAT, "%s Failed to allocate destination value!\n", function);
      copy->reset();
      return kMapCopyNoMemory;
    }
    // Points at the heap block, not at the unique_ptr, so it stays right when the holder is moved
    // on to the caller and later into name_ or body_.
    made->header.value = made->value.get();
  }
  *copy = std::move(made);
  return kMapCopyOk;
}

// ---- Response ---------------------------------------------------------------------

MapApplExtractResponse::MapApplExtractResponse(uint16_t indicator, const void* data)
    : MapApplExtractResponse(indicator) {
  static constexpr char kFn[] = "MapApplExtractResponse::MapApplExtractResponse";
  DebugTrace(L4, CAT, "%s Entry\n", kFn);
  // Indicator and kind are already set by the delegated constructor, so the object can be
  // identified even when this copy fails.
  copy_status_ = CopyResponse(RecordOf<MAP_MCE_REQUEST>(data));
  if (copy_status_ != kMapCopyOk) {
    DebugTrace(L2, CAT, "%s MapApplExtractResponse::CopyData failed, Result: 0x%x\n", kFn,
               copy_status_);
  }
  DebugTrace(L4, CAT, "%s Exit\n", kFn);
}

MapApplExtractResponse::~MapApplExtractResponse() = default;

uint32_t MapApplExtractResponse::CopyResponseApplParams(const MAP_MCE_APPL_PARAMS* source) {
  static constexpr char kFn[] = "MapApplExtractResponse::CopyResponseApplParams";
  if (source == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid parameter!\n", kFn);
    return kMapCopyMissing;
  }
  // The struct copy brings the numeric fields over, but the five text pointers still lead into the
  // stack's buffers until the loop has replaced them. That is why the block stays local until
  // then.
  std::unique_ptr<MAP_MCE_APPL_PARAMS> params(new (std::nothrow) MAP_MCE_APPL_PARAMS(*source));
  if (!params) {
    DebugTrace(L2, CAT, "%s Failed to allocate destination!\n", kFn);
    return kMapCopyNoMemory;
  }
  std::array<std::unique_ptr<uint8_t[]>, 5> values;
  for (size_t i = 0; i < std::size(kEmbedded); ++i) {
    MAP_MCE_HEADER& header = (*params).*kEmbedded[i].field;
    if (header.value == nullptr || header.length == 0) {
      // Clears a non-null pointer with length 0 as well, so no stack pointer survives. The length
      // itself is kept.
      header.value = nullptr;
      continue;
    }
    values[i] = CopyBytes(header.value, header.length);
    if (!values[i]) {
      DebugTrace(L2, CAT, "%s Failed to allocate destination value!\n", kFn);
      DebugTrace(L2, CAT, kEmbedded[i].copy_failed, kFn, kMapCopyNoMemory);
      return kMapCopyNoMemory;
    }
    header.value = values[i].get();
  }
  // Moving the array moves the owners, not the blocks, so the pointers just stored in the
  // parameters remain valid.
  params_ = std::move(params);
  param_values_ = std::move(values);
  return kMapCopyOk;
}

uint32_t MapApplExtractResponse::CopyResponse(const MAP_MCE_REQUEST* source) {
  static constexpr char kFn[] = "MapApplExtractResponse::CopyResponse";
  if (source == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid parameter!\n", kFn);
    return kMapCopyMissing;
  }
  // On success this already fills params_ and param_values_, so a later failure has to undo it.
  uint32_t status = CopyResponseApplParams(source->appl_params);
  if (status != kMapCopyOk) {
    DebugTrace(L2, CAT,
               "%s MapApplExtractResponse::CopyResponseApplParams(ApplParams) failed, Result: "
               "0x%x\n",
               kFn, status);
    return status;
  }
  CopiedRecord copy;
  status =
      CopyNameAndBody(source, &copy, kFn,
                      "%s MapApplExtractResponse::CopyResponseHeader(Name) failed, Result: 0x%x\n",
                      "%s MapApplExtractResponse::CopyResponseHeader(Body) failed, Result: 0x%x\n");
  if (status != kMapCopyOk) {
    // Without this the object would hold parameters that record_ does not show, next to a non-zero
    // status.
    params_.reset();
    for (auto& value : param_values_) value.reset();
    return status;
  }
  name_ = std::move(copy.name);
  body_ = std::move(copy.body);
  // Set after the moves, because name_ and body_ are empty before them.
  record_.name = &name_->header;
  record_.body = &body_->header;
  record_.appl_params = params_.get();
  return kMapCopyOk;
}

// ---- Connect ------------------------------------------------------------------------

MapApplExtractConnect::MapApplExtractConnect(uint16_t indicator, uint16_t result, const void* data)
    : MapApplExtractConnect(indicator, result) {
  static constexpr char kFn[] = "MapApplExtractConnect::MapApplExtractConnect";
  DebugTrace(L4, CAT, "%s Entry\n", kFn);
  const MAP_MCE_CONNECT_INFO* source = RecordOf<MAP_MCE_CONNECT_INFO>(data);
  // Nothing is allocated for a connect record, so 9 is the only failure status here. The event
  // result was stored by the delegated constructor and is kept in that case too.
  if (source == nullptr || source->device_address == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid parameter!\n", "MapApplExtractConnect::CopyConnect");
    copy_status_ = kMapCopyMissing;
    DebugTrace(L2, CAT, "%s MapApplExtractConnect::CopyConnect failed, Result: 0x%x\n", kFn,
               copy_status_);
  } else {
    std::memcpy(address_.data(), source->device_address, address_.size());
    // Points into this very object; that works because the base class forbids copying.
    record_.device_address = address_.data();
    record_.max_packet_length = source->max_packet_length;
    record_.reserved = source->reserved;
  }
  DebugTrace(L4, CAT, "%s Exit\n", kFn);
}

MapApplExtractConnect::~MapApplExtractConnect() = default;

// ---- Request ------------------------------------------------------------------------

MapApplExtractRequest::MapApplExtractRequest(uint16_t indicator, uint16_t result, const void* data)
    : MapApplExtractRequest(indicator, result) {
  static constexpr char kFn[] = "MapApplExtractRequest::MapApplExtractRequest";
  DebugTrace(L4, CAT, "%s Entry\n", kFn);
  copy_status_ = CopyRequest(RecordOf<MAP_MCE_REQUEST>(data));
  if (copy_status_ != kMapCopyOk) {
    DebugTrace(L2, CAT, "%s MapApplExtractRequest::CopyData failed, Result: 0x%x\n", kFn,
               copy_status_);
  }
  DebugTrace(L4, CAT, "%s Exit\n", kFn);
}

MapApplExtractRequest::~MapApplExtractRequest() = default;

uint32_t MapApplExtractRequest::CopyRequest(const MAP_MCE_REQUEST* source) {
  static constexpr char kFn[] = "MapApplExtractRequest::CopyRequest";
  if (source == nullptr || source->appl_params == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid parameter!\n", kFn);
    // A missing record gets one trace line, missing parameters get this second one too.
    if (source != nullptr) {
      DebugTrace(L2, CAT,
                 "%s MapApplExtractRequest::CopyRequestApplParams(ApplParams) failed, Result: "
                 "0x%x\n",
                 kFn, kMapCopyMissing);
    }
    return kMapCopyMissing;
  }
  // A flat copy: the text values inside still point into the stack's
  // buffers, so they are dropped.
  std::unique_ptr<MAP_MCE_APPL_PARAMS> params(new (std::nothrow)
                                                  MAP_MCE_APPL_PARAMS(*source->appl_params));
  if (!params) {
    DebugTrace(L2, CAT, "%s Failed to allocate destination!\n", kFn);
    return kMapCopyNoMemory;
  }
  // Clears value and length together, unlike the response, which keeps the length of an empty
  // text.
  for (const EmbeddedHeader& embedded : kEmbedded) (*params).*embedded.field = MAP_MCE_HEADER{};
  CopiedRecord copy;
  const uint32_t status =
      CopyNameAndBody(source, &copy, kFn,
                      "%s MapApplExtractRequest::CopyRequestHeader(Name) failed, Result: 0x%x\n",
                      "%s MapApplExtractRequest::CopyRequestHeader(Body) failed, Result: 0x%x\n");
  // Nothing has been stored in a member yet, so no undo is needed here, in contrast to
  // CopyResponse.
  if (status != kMapCopyOk) return status;
  name_ = std::move(copy.name);
  body_ = std::move(copy.body);
  params_ = std::move(params);
  record_.name = &name_->header;
  record_.body = &body_->header;
  record_.appl_params = params_.get();
  record_.setpath_mode = source->setpath_mode;
  return kMapCopyOk;
}

// ---- Encoder ------------------------------------------------------------------------

uint32_t MapApplEncodeMessage(uint16_t indicator, const void* data,
                              std::unique_ptr<MapApplExtract>* object, uint16_t result) {
  static constexpr char kFn[] = "MapApplEncodeMessage";
  if (object == nullptr) return kMapEncodeNoObject;
  std::unique_ptr<MapApplExtract> made;
  // The class chosen also fixes the type that data is read as, without any check. An indicator put
  // in the wrong group would read a foreign record.
  switch (indicator) {
    case MAP_MCE_CONNECT_CNF:
    case MAP_MCE_NS_CONNECT_IND:
      DebugTrace(L4, CAT, "%s, [Connect] Event result is 0x%x\n", kFn,
                 static_cast<uint32_t>(result));
      made.reset(new (std::nothrow) MapApplExtractConnect(indicator, result, data));
      break;
    case MAP_MCE_GET_FOLDER_LISTING_CNF:
    case MAP_MCE_GET_MESSAGES_LISTING_CNF:
    case MAP_MCE_GET_MESSAGE_CNF:
      // The response object has no place for the event result, so for these three events it is
      // neither kept nor traced.
      made.reset(new (std::nothrow) MapApplExtractResponse(indicator, data));
      break;
    case MAP_MCE_NS_EVENT_REPORT_IND:
      DebugTrace(L4, CAT, "%s, [MAP_MCE_NS_EVENT_REPORT_IND] Event result is 0x%x\n", kFn,
                 static_cast<uint32_t>(result));
      made.reset(new (std::nothrow) MapApplExtractRequest(indicator, result, data));
      break;
    case MAP_MCE_DISCONNECT_CNF:
    case MAP_MCE_TRANSPORT_CLOSE_CNF:
    case MAP_MCE_TRANSPORT_CLOSE_IND:
    case MAP_MCE_UPDATE_INBOX_CNF:
    case MAP_MCE_SET_FOLDER_CNF:
    case MAP_MCE_SET_MESSAGE_STATUS_CNF:
    case MAP_MCE_PUSH_MESSAGE_CNF:
    case MAP_MCE_SET_NTF_REGISTRATION_CNF:
    case MAP_MCE_NS_DISCONNECT_IND:
    case MAP_MCE_NS_TRANSPORT_CLOSE_IND:
    case MAP_MCE_ABORT_CNF:
    // These objects use neither data nor result, so both may be anything here.
    case MAP_ZELTA_NO_RESPONSE: made.reset(new (std::nothrow) MapApplExtract(indicator)); break;
    default:
      DebugTrace(L2, CAT, "%s Unsupported major type: 0x%x\n", kFn,
                 static_cast<uint32_t>(indicator));
      return kMapEncodeUnsupported;
  }
  // Covers only the object itself; a failed allocation inside its constructor shows up as copy
  // status 2.
  if (!made) {
    DebugTrace(L2, CAT, "%s Failed to allocate Map indicator encoding!\n", kFn);
    return kMapEncodeNoObject;
  }
  *object = std::move(made);
  // Also returned when the object's copy status is not 0.
  return kMapEncodeOk;
}

// ---- What the readers take ----------------------------------------------------------

MapBody MapResponseBody(const MapApplExtractResponse& response) {
  return HeaderBody(response.Data()->body);
}

MapBody MapRequestBody(const MapApplExtractRequest& request) {
  return HeaderBody(request.Data()->body);
}

std::optional<uint64_t> MapConnectAddress(const MapApplExtractConnect& connect) {
  const uint8_t* bytes = connect.Data()->device_address;
  // Null after a failed copy, so an absent address is kept apart from an address of 0.
  if (bytes == nullptr) return std::nullopt;
  uint64_t address = 0;
  // Starts at the last byte, which is the most significant. Bytes 11 22 33 44 55 66 (hex) give
  // 0x66, then 0x6655, and finally 0x665544332211; the upper 16 bits stay 0.
  for (int i = 5; i >= 0; --i) address = (address << 8) | bytes[i];
  return address;
}
