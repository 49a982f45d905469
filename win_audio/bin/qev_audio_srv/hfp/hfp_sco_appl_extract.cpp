/*
 * Turns SCO channel requests into wire bytes, and driver indications back into data or queue
 * messages, letting a code pass in one direction only. The kCodes table settles this: encoder and
 * decoder look a code up together with its direction, so a known code travelling the wrong way is
 * refused like an unknown one. HfpScoApplEncodeMessage runs the bytes through the decoder first
 * and allocates a container only when that succeeds. No state is kept between calls, and the
 * outcome comes back as an SDK result code.
 */
#include "win_audio/bin/qev_audio_srv/hfp/hfp_sco_appl_extract.h"

#include <new>

#include "common/debug_trace.h"
#include "common/sdk_msg_ids.h"

namespace {

constexpr uint32_t kCat = TRACE_CAT_SERVICE;

// Seen from the service: ToDriver codes can be encoded, FromDriver codes can be decoded.
enum class Direction { ToDriver, FromDriver };

struct CodeInfo {
  uint32_t code;
  // Printed between brackets in the encode and decode traces, so changing a spelling here changes
  // text that tools match.
  const char* name;
  Direction direction;
};

// Every code of the channel with its name (as the traces print it) and the
// side that sends it.
constexpr CodeInfo kCodes[] = {
    {HFP_SCO_REMOTE_CONNECT_IND, "HFP_SCO_REMOTE_CONNECT_IND", Direction::FromDriver},
    {HFP_SCO_ACCEPT_CONNECT_REQ, "HFP_SCO_ACCEPT_CONNECT_REQ", Direction::ToDriver},
    {HFP_SCO_ACCEPT_CONNECT_CNF, "HFP_SCO_ACCEPT_CONNECT_CNF", Direction::FromDriver},
    {HFP_SCO_REFUSE_CONNECT_REQ, "HFP_SCO_REFUSE_CONNECT_REQ", Direction::ToDriver},
    {HFP_SCO_REFUSE_CONNECT_CNF, "HFP_SCO_REFUSE_CONNECT_CNF", Direction::FromDriver},
    {HFP_SCO_CONNECT_REQ, "HFP_SCO_CONNECT_REQ", Direction::ToDriver},
    {HFP_SCO_CONNECT_CNF, "HFP_SCO_CONNECT_CNF", Direction::FromDriver},
    {HFP_SCO_REMOTE_DISCONNECT_IND, "HFP_SCO_REMOTE_DISCONNECT_IND", Direction::FromDriver},
    {HFP_SCO_CLOSE_CHANNEL_REQ, "HFP_SCO_CLOSE_CHANNEL_REQ", Direction::ToDriver},
    {HFP_SCO_CLOSE_CHANNEL_CNF, "HFP_SCO_CLOSE_CHANNEL_CNF", Direction::FromDriver},
    {HFP_SCO_FLUSH_REQ, "HFP_SCO_FLUSH_REQ", Direction::ToDriver},
    {HFP_SCO_FLUSH_CNF, "HFP_SCO_FLUSH_CNF", Direction::FromDriver},
    {HFP_SCO_AUDIO_ESTABLISHED_IND, "HFP_SCO_AUDIO_ESTABLISHED_IND", Direction::FromDriver},
    {HFP_SCO_AUDIO_RELEASED_IND, "HFP_SCO_AUDIO_RELEASED_IND", Direction::FromDriver},
    {HFP_SCO_AUDIO_FAILED_IND, "HFP_SCO_AUDIO_FAILED_IND", Direction::FromDriver},
    {HFP_SCO_EXIT_IND, "HFP_SCO_EXIT_IND", Direction::FromDriver},
    {HFP_SCO_QUERY_AUDIO_CNF, "HFP_SCO_QUERY_AUDIO_CNF", Direction::FromDriver},
    {HFP_SCO_CODEC_IND, "HFP_SCO_CODEC_IND", Direction::ToDriver},
    {HFP_SCO_CODEC_CNF, "HFP_SCO_CODEC_CNF", Direction::FromDriver},
    {HFP_SLC_CONNECT_IND, "HFP_SLC_CONNECT_IND", Direction::ToDriver},
    {HFP_SLC_CONNECT_REQ, "HFP_SLC_CONNECT_REQ", Direction::FromDriver},
    {HFP_SLC_CONNECT_RSP, "HFP_SLC_CONNECT_RSP", Direction::FromDriver},
    {HFP_SLC_DISCONNECT_IND, "HFP_SLC_DISCONNECT_IND", Direction::ToDriver},
    {HFP_SLC_DISCONNECT_REQ, "HFP_SLC_DISCONNECT_REQ", Direction::FromDriver},
    {HFP_SLC_DISCONNECT_RSP, "HFP_SLC_DISCONNECT_RSP", Direction::FromDriver},
};

// The pointer returned refers to the constant table, so it stays valid and must not be freed.
// HFP_SCO_CONNECT_REQ with FromDriver gives null although the code has an entry.
const CodeInfo* FindCode(uint32_t code, Direction direction) {
  for (const CodeInfo& info : kCodes) {
    if (info.code == code && info.direction == direction) return &info;
  }
  return nullptr;
}

}  // namespace

// Ignores the direction, unlike FindCode, so it names the codes of both sides. A caller must check
// for null before printing the name.
const char* HfpScoCodeName(uint32_t code) {
  for (const CodeInfo& info : kCodes) {
    if (info.code == code) return info.name;
  }
  return nullptr;
}

uint32_t HfpScoApplEncodeData(const HfpScoData* request, uint8_t* buffer, uint32_t* length) {
  static constexpr char kFn[] = "HfpScoApplEncodeData";
  // A size of zero counts as a missing argument, while a size from 1 to just below the minimum is
  // a short buffer. Both give the same result code and differ only in the trace.
  if (request == nullptr || buffer == nullptr || length == nullptr || *length == 0) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Invalid parameter!\n", kFn);
    return QEV_SDK_ERR_BAD_PARM;
  }
  // Kept in a local because *length changes its meaning at the end, from buffer size to message
  // length. The refusals below leave it as the caller set it.
  const uint32_t size = *length;
  if (size < HFP_SCO_REQUEST_MIN_SIZE) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Data is too small!\n", kFn);
    return QEV_SDK_ERR_BAD_PARM;
  }
  const CodeInfo* info = FindCode(request->code, Direction::ToDriver);
  if (info == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Unsupported encode indicator: 0x%x\n", kFn,
               request->code);
    return QEV_SDK_ERR_BAD_PARM;
  }
  // The two zeros are the payload length and the codec, and they stand for every request but the
  // codec one. request->status is not copied.
  HfpScoRequest wire{request->code, request->address, 0, 0};
  if (request->code == HFP_SCO_CODEC_IND) {
    // The codec byte makes this request one byte longer: a 16-byte buffer passes the check above
    // but is refused here, since 17 bytes are needed.
    if (size < HFP_SCO_CODEC_REQUEST_SIZE) {
      DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Data is too small!\n", kFn);
      return QEV_SDK_ERR_BAD_PARM;
    }
    wire.payload_length = 1;
    wire.codec = static_cast<uint8_t>(request->codec);
  }
  DebugTrace(TRACE_LEVEL_INFO, kCat, "%s Encoding [%s]\n", kFn, info->name);
  *length = EncodeHfpScoRequest(wire, buffer, size);
  return QEV_SDK_ERR_NONE;
}

uint32_t HfpScoApplDecodeData(const uint8_t* message, uint32_t length, HfpScoData* data) {
  static constexpr char kFn[] = "HfpScoApplDecodeData";
  // data is tested first, so nothing is decoded without a place for the result. A message that is
  // too short is left to DecodeHfpScoIndication to reject, and both cases share the trace below.
  const std::optional<HfpScoIndication> wire =
      data != nullptr ? DecodeHfpScoIndication(message, length) : std::nullopt;
  if (!wire) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Invalid parameter!\n", kFn);
    return QEV_SDK_ERR_BAD_PARM;
  }
  *data = HfpScoData{};
  // Filled in before the code is checked: after an unsupported code the caller gets an error, yet
  // finds code, address and status in *data. A message refused above leaves *data as it was.
  data->code = wire->code;
  data->address = wire->address;
  data->status = wire->status;
  const CodeInfo* info = FindCode(wire->code, Direction::FromDriver);
  if (info == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Unsupported decode indicator: 0x%x, Status: 0x%x\n",
               kFn, wire->code, wire->status);
    return QEV_SDK_ERR_BAD_PARM;
  }
  DebugTrace(TRACE_LEVEL_INFO, kCat, "%s Decoding [%s] Status: 0x%x\n", kFn, info->name,
             wire->status);
  return QEV_SDK_ERR_NONE;
}

uint32_t HfpScoApplEncodeMessage(const uint8_t* message, uint32_t length,
                                 std::unique_ptr<HfpScoApplExtractContainer>* container,
                                 std::weak_ptr<QevScoManagerChannel> manager) {
  static constexpr char kFn[] = "HfpScoApplEncodeMessage";
  if (container == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Invalid parameter!\n", kFn);
    return QEV_SDK_ERR_BAD_PARM;
  }
  // Emptied before the message is looked at, so a container reused from an earlier call does not
  // keep its old object when this call fails.
  container->reset();
  if (message == nullptr || length == 0) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Invalid parameter!\n", kFn);
    return QEV_SDK_ERR_BAD_PARM;
  }
  HfpScoData data;
  const uint32_t result = HfpScoApplDecodeData(message, length, &data);
  if (result != QEV_SDK_ERR_NONE) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s HfpScoApplDecodeData failed, Result: 0x%x\n", kFn,
               result);
    return result;
  }
  // The nothrow form gives null when memory runs out, which the check below turns into a result
  // code; plain new would throw instead.
  container->reset(new (std::nothrow) HfpScoApplExtractContainer(data, std::move(manager)));
  if (!*container) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat,
               "%s Failed to allocate HFP SCO encoding of type: 0x%x, with data: 0x%p\n", kFn,
               data.code, static_cast<const void*>(message));
    return QEV_SDK_ERR_INIT_FAIL;
  }
  return QEV_SDK_ERR_NONE;
}
