/*
 * Answers the commands that SDK clients send through the pipes server. QevSdkDispatchCommand picks
 * a handler by message id; the handler loads the command's body, asks the device dispatcher or a
 * seam target, and sends a response with the command's Context through ProxyEncodeAndSend.
 * Sink-profile switches take another path: HandleControl adds them to one process-wide pending
 * record, and QevSdkRunDeferredWork carries out the last one and answers them all. That record has
 * its own mutex, which is released before a target is called or an answer sent.
 * QevSdkInstallCommandHandlers connects these functions to the pipes server.
 */
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_command_handlers.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/debug_trace.h"
#include "common/scoped_trace.h"
#include "common/sdk_codec.h"
#include "common/sdk_frame.h"
#include "common/sdk_msg_ids.h"
#include "platform/os/bytes.h"
#include "win_audio/bin/qev_audio_srv/host/qev_sdk_seams.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_pipes_server.h"

namespace {

// A sink-profile switch waits here while the frames next in turn are sink
// switches too (the pipes server hands those to their handler first, see
// QevSdkPipesServer::SetDeferredWork): such a run, from however many
// clients, rewrites the settings store once, with the last of them. It is
// carried out as soon as the next frame is anything else or none is queued,
// before any other frame is handled, and each switch is then answered with
// its outcome, so every client's answers keep the order of its commands.
struct SinkSwitchAnswer {
  // These three values are all that a later answer needs, as the command message is not kept until
  // then.
  uint32_t client_id = 0;
  uint32_t sub_cmd = 0;
  uint64_t context = 0;
};

struct PendingSinkSwitch {
  std::mutex mutex;
  // Holds a value exactly while a run waits. It is set together with the target and at least one
  // answer, and all three are emptied together, so code that finds a value here may use the
  // target.
  std::optional<bool> allow;
  // The shared pointer keeps the target alive until the run is carried out, even if it is replaced
  // as the current one meanwhile.
  std::shared_ptr<QevSdkControlTarget> target;
  std::vector<SinkSwitchAnswer> answers;
};

// The handlers' error lines, which a client can cause with every command:
// each kind through a rate limit of its own.
struct HandlerTraceLimits {
  TraceRateLimit unfit_response;
  TraceRateLimit no_manager;
  TraceRateLimit switch_not_stored;
  TraceRateLimit answer_not_sent;
};

// One set for the whole process, so the limits count the errors of all clients together.
HandlerTraceLimits& HandlerTraces() {
  static HandlerTraceLimits limits;
  return limits;
}

PendingSinkSwitch& SinkSwitch() {
  static PendingSinkSwitch pending;
  return pending;
}

// Declared ahead because RequestSinkSwitch answers dropped switches, while the definition needs
// the response helpers further down.
void AnswerSinkSwitches(const std::vector<SinkSwitchAnswer>& answers, uint32_t result);

void RequestSinkSwitch(const std::shared_ptr<QevSdkControlTarget>& target, bool allow,
                       const SinkSwitchAnswer& answer) {
  PendingSinkSwitch& pending = SinkSwitch();
  // Filled under the lock and answered after its release, so that the mutex is not held while
  // responses are sent.
  std::vector<SinkSwitchAnswer> dropped;
  {
    std::lock_guard<std::mutex> lock(pending.mutex);
    // A switch waiting for another target (replaced meanwhile) is dropped
    // with that target, as a switch without a service object does nothing.
    if (pending.target != target) dropped.swap(pending.answers);
    // The last request wins, but each keeps its own answer. Allow, refuse, allow from three
    // clients ends in one call with true and three responses, each with its own SubCmd.
    pending.allow = allow;
    pending.target = target;
    pending.answers.push_back(answer);
  }
  AnswerSinkSwitches(dropped, QEV_SDK_ERR_NONE);
}

// The result is a snapshot, as the lock is gone on return; QevSdkRunDeferredWork therefore checks
// again for itself.
bool SinkSwitchWaits() {
  PendingSinkSwitch& pending = SinkSwitch();
  std::lock_guard<std::mutex> lock(pending.mutex);
  return pending.allow.has_value();
}

bool IsSinkSwitch(const SdkMessage& message) {
  // The id is tested first, because the body may be read as a control command only when the id
  // says that it is one.
  if (message.Id() != QEV_SDK_CMD_QEV_CONTROL) return false;
  const uint32_t sub_cmd = SdkCmdQevControlBody::Load(message.Body()).SubCmd;
  return sub_cmd == QEV_SDK_CONTROL_ALLOW_SINK || sub_cmd == QEV_SDK_CONTROL_REFUSE_SINK;
}

// Whether a queued frame joins the waiting run: a sink switch, while the run
// is shorter than kQevSdkSinkSwitchRunMax.
bool JoinsSinkSwitch(const uint8_t* frame, uint64_t length) {
  // Must precede the copy, which would otherwise write past the frame buffer. After a shorter
  // frame the rest of the buffer stays zero.
  if (length > kSdkFrameSize) return false;
  proxyMessageType copy;
  std::memcpy(copy.bytes, frame, static_cast<size_t>(length));
  SdkMessage message;
  // A frame that cannot be decoded does not join. It ends the run and is left to the normal
  // handling of frames.
  if (QevSdkProxyDecodeMessage(&copy, &message) != QEV_SDK_ERR_NONE || !IsSinkSwitch(message)) {
    return false;
  }
  PendingSinkSwitch& pending = SinkSwitch();
  std::lock_guard<std::mutex> lock(pending.mutex);
  // At the limit the answer is no, so the waiting run is carried out and the next switch begins a
  // new one. Clients that keep sending switches thus cannot put off the answers forever.
  return pending.answers.size() < kQevSdkSinkSwitchRunMax;
}

// Builds the response with the command's Context and sends it to the client.
template <typename Body>
uint32_t RespondWithContext(uint32_t id, const Body& body, uint64_t context, uint32_t client_id) {
  // An encoding error is returned to the caller before anything is sent, so the client gets no
  // response in that case.
  SdkMessage response;
  uint32_t rc = QevSdkMsgEncodeBody(&response, id, body, context);
  if (rc != QEV_SDK_ERR_NONE) return rc;
  return ProxyEncodeAndSend(&response, client_id);
}

template <typename Body>
uint32_t Respond(uint32_t id, const Body& body, const SdkMessage& command, uint32_t client_id) {
  return RespondWithContext(id, body, command.Context(), client_id);
}

// As Respond, for a response with a tail: when the tail does not fit a
// frame, the client gets Result 6 and no tail instead. `clear_tail` empties
// the body's tail fields.
template <typename Body, typename ClearTail>
uint32_t RespondWithTail(uint32_t id, Body body, const SdkMessage& command, uint32_t client_id,
                         ClearTail clear_tail) {
  // The body was taken by value because it may be changed below, but its tail pointer still refers
  // to the caller's memory, which has to stay valid until this function returns.
  SdkMessage response;
  uint32_t rc = QevSdkMsgEncodeBody(&response, id, body, command.Context());
  if (rc != QEV_SDK_ERR_NONE) return rc;
  // This frame serves only to find out whether the response fits; ProxyEncodeAndSend encodes the
  // message again into its own.
  proxyMessageType frame;
  rc = QevSdkProxyEncodeMessage(&response, &frame);
  // Only this code is treated as a tail that does not fit. Any other failure goes back to the
  // caller without a response.
  if (rc == QEV_SDK_INVALID_MSG) {
    DebugTraceLimited(HandlerTraces().unfit_response, TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                      "%s: response does not fit a frame - answering without data\n",
                      SdkMsgIdName(id));
    body.Result = QEV_SDK_INVALID_MSG;
    clear_tail(&body);
    rc = QevSdkMsgEncodeBody(&response, id, body, command.Context());
    if (rc != QEV_SDK_ERR_NONE) return rc;
  } else if (rc != QEV_SDK_ERR_NONE) {
    return rc;
  }
  return ProxyEncodeAndSend(&response, client_id);
}

// Lays the records out one after another, as a response's tail.
template <typename Record>
std::vector<uint8_t> StoreRecords(const std::vector<Record>& records) {
  // Records have a fixed size and no gaps, so record i starts at i times kSize, and no records
  // give an empty tail.
  std::vector<uint8_t> tail(records.size() * Record::kSize);
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].Store(tail.data() + i * Record::kSize);
  }
  return tail;
}

// Reserves or releases (`op`) a profile instance and answers with `rsp_id`.
uint32_t HandlePrfInstOwnership(const char* name, uint32_t rsp_id,
                                uint32_t (QevSdkDeviceDispatcher::*op)(uint64_t, uint32_t,
                                                                       uint32_t),
                                const SdkMessage* message, uint32_t client_id) {
  ScopedTrace trace(name, TRACE_CAT_SDK);
  if (message == nullptr) return trace.Return(QEV_SDK_ERR_BAD_PARM);
  const SdkCmdPrfInstBody cmd = SdkCmdPrfInstBody::Load(message->Body());
  SdkRspPrfInstBody rsp;
  // Dereferences the device dispatcher and calls the member function that `op` points to. The
  // client id goes along, so the reservation or release is made in the name of the client that
  // sent the command.
  rsp.Result = (*QevSdkGetDeviceDispatcher().*op)(cmd.DevUid, cmd.PrfType, client_id);
  rsp.PrfType = cmd.PrfType;
  return trace.Return(Respond(rsp_id, rsp, *message, client_id));
}

// The Result of a request passed to a seam target: QEV_SDK_ERR_INIT_FAIL
// without a target, QEV_SDK_ERR_BAD_PARM when `call` does not return 0.
template <typename Target, typename Call>
uint32_t TargetResult(const std::shared_ptr<Target>& target, Call call) {
  if (!target) return QEV_SDK_ERR_INIT_FAIL;
  return call(*target) == 0 ? QEV_SDK_ERR_NONE : QEV_SDK_ERR_BAD_PARM;
}

// Answers in the order in which the switches arrived. A failed send is traced and the loop goes
// on, so one client that cannot be reached does not cost the others their answers.
void AnswerSinkSwitches(const std::vector<SinkSwitchAnswer>& answers, uint32_t result) {
  for (const SinkSwitchAnswer& answer : answers) {
    SdkRspQevControlBody rsp;
    rsp.Result = result;
    rsp.SubCmd = answer.sub_cmd;
    const uint32_t rc =
        RespondWithContext(QEV_SDK_RSP_QEV_CONTROL, rsp, answer.context, answer.client_id);
    if (rc != QEV_SDK_ERR_NONE) {
      DebugTraceLimited(HandlerTraces().answer_not_sent, TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                        "Message Handler - SDK error %d\n", static_cast<int>(rc));
    }
  }
}

}  // namespace

uint32_t ProxyEncodeAndSend(const SdkMessage* message, uint32_t client_id) {
  proxyMessageType frame;  // zero-filled
  uint32_t rc = QevSdkProxyEncodeMessage(message, &frame);
  if (rc != QEV_SDK_ERR_NONE) return rc;
  // The shared pointer keeps the server alive during the send, even if it is shut down on another
  // thread meanwhile.
  std::shared_ptr<QevSdkPipesServer> server = QevSdkPipesServer::Acquire();
  // Without a server there is nobody to send to: the response is dropped and the call counts as
  // successful.
  if (!server) return QEV_SDK_ERR_NONE;
  // Every refusal by the server is reported as a full queue, whatever its cause.
  if (!server->SendFrame(frame.bytes, frame.Length(), client_id)) return QEV_SDK_ERR_QUEUE_FULL;
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "ProxyEncode&Send: Added to Ouput Q\n");
  return QEV_SDK_ERR_NONE;
}

uint32_t HandleDebug(const SdkMessage* message, uint32_t client_id) {
  ScopedTrace trace("HandleDebug", TRACE_CAT_SDK);
  if (message == nullptr) return trace.Return(QEV_SDK_ERR_BAD_PARM);
  const SdkCmdDebugBody cmd = SdkCmdDebugBody::Load(message->Body());
  SdkRspDebugBody rsp;
  rsp.Result = QEV_SDK_ERR_NONE;
  // Only this pair of values sends the client's data back. Any other debug command is still
  // answered with success, but with the response's other fields left at their defaults.
  if (cmd.DbgCmd == 1 && cmd.DbgDataType == 1) {
    rsp.DbgCmdRsp = 1;
    rsp.DbgDataType = 1;
    // The size is forced to 0 when there is no data, so that size and pointer agree. The response
    // borrows the command's pointer and copies nothing here.
    rsp.DataSize = cmd.Data != nullptr ? cmd.DataSize : 0;
    rsp.Data = cmd.Data;
  }
  return trace.Return(
      RespondWithTail(QEV_SDK_RSP_DEBUG, rsp, *message, client_id, [](SdkRspDebugBody* b) {
        b->DataSize = 0;
        b->Data = nullptr;
      }));
}

uint32_t HandleGetVersion(const SdkMessage* message, uint32_t client_id) {
  ScopedTrace trace("HandleGetVersion", TRACE_CAT_SDK);
  if (message == nullptr) return trace.Return(QEV_SDK_ERR_BAD_PARM);
  const SdkCmdGetVersionBody cmd = SdkCmdGetVersionBody::Load(message->Body());
  SdkRspGetVersionBody rsp;
  // A mismatch is a normal answer and not a failed call: the client receives both versions and can
  // compare them itself.
  rsp.Result = cmd.clientVersion == kQevSdkServerVersion ? QEV_SDK_ERR_NONE : QEV_SDK_VER_MISMATCH;
  rsp.ClientVer = cmd.clientVersion;
  rsp.ServerVer = kQevSdkServerVersion;
  return trace.Return(Respond(QEV_SDK_RSP_GET_VERSION, rsp, *message, client_id));
}

uint32_t HandleGetDevice(const SdkMessage* message, uint32_t client_id) {
  ScopedTrace trace("HandleGetDevice", TRACE_CAT_SDK);
  if (message == nullptr) return trace.Return(QEV_SDK_ERR_BAD_PARM);
  const SdkCmdGetDeviceBody cmd = SdkCmdGetDeviceBody::Load(message->Body());
  std::vector<uint32_t> types;
  // Without a type list the dispatcher is called with an empty vector, whatever count the command
  // states.
  if (cmd.PrfTypes != nullptr) {
    types.reserve(cmd.PrfNumber);
    for (uint32_t i = 0; i < cmd.PrfNumber; ++i) {
      // The types lie in the message as little-endian 32-bit values that need not be aligned,
      // hence the byte-wise load. Type i starts at byte 4 * i, so the third (i = 2) occupies bytes
      // 8 to 11. The cast makes the product a size_t before it could wrap.
      types.push_back(plat::bytes::LoadLe32(cmd.PrfTypes + 4 * static_cast<size_t>(i)));
    }
  }
  std::vector<SdkDeviceRecord> records;
  SdkRspGetDeviceBody rsp;
  rsp.Result = QevSdkGetDeviceDispatcher()->GetDeviceList(cmd.DevUid, types, &records);
  // rsp.Dev points into this vector, so it has to live until RespondWithTail returns.
  const std::vector<uint8_t> tail = StoreRecords(records);
  rsp.Total = static_cast<uint32_t>(records.size());
  // The pointer is set to null for an empty list, because data() of an empty vector need not be
  // null.
  rsp.Dev = rsp.Total != 0 ? tail.data() : nullptr;
  return trace.Return(
      RespondWithTail(QEV_SDK_RSP_GET_DEVICE, rsp, *message, client_id, [](SdkRspGetDeviceBody* b) {
        b->Total = 0;
        b->Dev = nullptr;
      }));
}

uint32_t HandlePrfInstList(const SdkMessage* message, uint32_t client_id) {
  ScopedTrace trace("HandlePrfInstList", TRACE_CAT_SDK);
  if (message == nullptr) return trace.Return(QEV_SDK_ERR_BAD_PARM);
  const SdkCmdPrfInstLstBody cmd = SdkCmdPrfInstLstBody::Load(message->Body());
  std::vector<SdkPrfInstRecord> records;
  SdkRspPrfInstLstBody rsp;
  rsp.Result = QevSdkGetDeviceDispatcher()->GetDeviceProfileInstList(cmd.DevUid, &records);
  // Keeps the bytes alive for rsp.PrfList, in the same way as the tail in HandleGetDevice.
  const std::vector<uint8_t> tail = StoreRecords(records);
  rsp.Total = static_cast<uint32_t>(records.size());
  rsp.PrfList = rsp.Total != 0 ? tail.data() : nullptr;
  return trace.Return(RespondWithTail(QEV_SDK_RSP_PRF_INST_LST, rsp, *message, client_id,
                                      [](SdkRspPrfInstLstBody* b) {
                                        b->Total = 0;
                                        b->PrfList = nullptr;
                                      }));
}

uint32_t HandlePrfInstGet(const SdkMessage* message, uint32_t client_id) {
  return HandlePrfInstOwnership("HandlePrfInstGet", QEV_SDK_RSP_PRF_INST_GET,
                                &QevSdkDeviceDispatcher::ReserveDeviceProfileInst, message,
                                client_id);
}

uint32_t HandlePrfInstCmd(const SdkMessage* message, uint32_t client_id) {
  ScopedTrace trace("HandlePrfInstCmd", TRACE_CAT_SDK);
  if (message == nullptr) return trace.Return(QEV_SDK_ERR_BAD_PARM);
  SdkCmdPrfInstCmdBody cmd = SdkCmdPrfInstCmdBody::Load(message->Body());
  // Clears a size that came without data, so that the dispatcher is not told of bytes that are not
  // there.
  if (cmd.Data == nullptr) cmd.DataSize = 0;
  SdkPrfInstCmdOutcome outcome;
  SdkRspPrfInstCmdBody rsp;
  rsp.Result = QevSdkGetDeviceDispatcher()->DeviceProfileInstCmd(cmd, &outcome, client_id);
  // The id is echoed from the command, while the fields after it come from what the dispatcher
  // reported in the outcome.
  rsp.PrfId = cmd.PrfId;
  rsp.Command = outcome.Command;
  rsp.CallResult = outcome.CallResult;
  rsp.DataType = outcome.DataType;
  rsp.DataSize = static_cast<uint32_t>(outcome.Data.size());
  // Borrowed from `outcome`, which therefore has to outlive the call that sends the response.
  rsp.Data = outcome.Data.empty() ? nullptr : outcome.Data.data();
  return trace.Return(RespondWithTail(QEV_SDK_RSP_PRF_INST_CMD, rsp, *message, client_id,
                                      [](SdkRspPrfInstCmdBody* b) {
                                        b->DataSize = 0;
                                        b->Data = nullptr;
                                      }));
}

uint32_t HandlePrfInstRel(const SdkMessage* message, uint32_t client_id) {
  return HandlePrfInstOwnership("HandlePrfInstRel", QEV_SDK_RSP_PRF_INST_REL,
                                &QevSdkDeviceDispatcher::ReleaseDeviceProfileInst, message,
                                client_id);
}

uint32_t HandleControl(const SdkMessage* message, uint32_t client_id) {
  ScopedTrace trace("HandleControl", TRACE_CAT_SDK);
  if (message == nullptr) return trace.Return(QEV_SDK_ERR_BAD_PARM);
  const SdkCmdQevControlBody cmd = SdkCmdQevControlBody::Load(message->Body());
  SdkRspQevControlBody rsp;
  rsp.SubCmd = cmd.SubCmd;
  // Declared outside the switch because rsp.Data may point to it until the response is encoded at
  // the end of the function.
  uint8_t answer = 0;
  std::shared_ptr<QevSdkControlTarget> target = QevSdkGetControlTarget();
  if (!target) {
    DebugTraceLimited(HandlerTraces().no_manager, TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                      "HandleControl: no SDK service manager\n");
    rsp.Result = QEV_SDK_ERR_INIT_FAIL;
  } else {
    rsp.Result = QEV_SDK_ERR_NONE;
    const bool has_service = target->HasServiceObject();
    switch (cmd.SubCmd) {
      case QEV_SDK_CONTROL_ALLOW_SINK:
      case QEV_SDK_CONTROL_REFUSE_SINK:
        // Without a service object there is nothing to switch: the command falls through to the
        // common response below and is answered at once with success.
        if (has_service) {
          // Answered once the switch is carried out, with the switches
          // queued right behind it (the pipes server finishes the run after
          // this handler); at once when no server hands frames to it.
          RequestSinkSwitch(target, cmd.SubCmd == QEV_SDK_CONTROL_ALLOW_SINK,
                            SinkSwitchAnswer{client_id, cmd.SubCmd, message->Context()});
          if (!QevSdkPipesServer::Acquire()) QevSdkRunDeferredWork();
          // No response is sent here. This result says only that the switch was accepted; its
          // outcome reaches the client through AnswerSinkSwitches.
          return trace.Return(QEV_SDK_ERR_NONE);
        }
        break;
      case QEV_SDK_CONTROL_QUERY_SINK: {
        // Without a service object the profile is reported as allowed.
        answer = (!has_service || target->IsSinkProfileAllowed()) ? 1 : 0;
        rsp.DataSize = 1;
        rsp.Data = &answer;
        break;
      }
      // An unknown SubCmd is answered with success and its own number, without data.
      default: break;
    }
  }
  return trace.Return(Respond(QEV_SDK_RSP_QEV_CONTROL, rsp, *message, client_id));
}

uint32_t HandleAddSdpRecord(const SdkMessage* message, uint32_t client_id) {
  ScopedTrace trace("HandleAddSdpRecord", TRACE_CAT_SDK);
  if (message == nullptr) return trace.Return(QEV_SDK_ERR_BAD_PARM);
  uint8_t request[SdkCmdAddSdpSvcRecordBody::kSize];
  // The target receives the body as raw bytes of a fixed size; its fields are not examined here.
  std::memcpy(request, message->Body(), sizeof(request));
  SdkRspResultBody rsp;
  rsp.Result = TargetResult(QevSdkGetSdpRecordTarget(),
                            [&](QevSdkSdpRecordTarget& t) { return t.RegisterRecord(request); });
  return trace.Return(Respond(QEV_SDK_RSP_ADD_SDP_SVC_RECORD, rsp, *message, client_id));
}

uint32_t HandleRemoveSdpRecord(const SdkMessage* message, uint32_t client_id) {
  ScopedTrace trace("HandleRemoveSdpRecord", TRACE_CAT_SDK);
  if (message == nullptr) return trace.Return(QEV_SDK_ERR_BAD_PARM);
  const SdkCmdU32Body cmd = SdkCmdU32Body::Load(message->Body());
  SdkRspResultBody rsp;
  // A missing target or a refused removal only changes the Result; the client gets a response in
  // each case.
  rsp.Result = TargetResult(QevSdkGetSdpRecordTarget(), [&](QevSdkSdpRecordTarget& t) {
    return t.UnregisterRecord(cmd.Value);
  });
  return trace.Return(Respond(QEV_SDK_RSP_REMOVE_SDP_SVC_RECORD, rsp, *message, client_id));
}

uint32_t HandleSetTimeout(const SdkMessage* message, uint32_t client_id) {
  ScopedTrace trace("HandleSetTimeout", TRACE_CAT_SDK);
  if (message == nullptr) return trace.Return(QEV_SDK_ERR_BAD_PARM);
  const SdkCmdU32Body cmd = SdkCmdU32Body::Load(message->Body());
  SdkRspResultBody rsp;
  // The value is passed on as it came, so whether it is acceptable is for the target to decide,
  // and a nonzero return reaches the client as QEV_SDK_ERR_BAD_PARM.
  rsp.Result = TargetResult(QevSdkGetTimeoutTarget(),
                            [&](QevSdkTimeoutTarget& t) { return t.SetTimeout(cmd.Value); });
  return trace.Return(Respond(QEV_SDK_RSP_PRF_INST_SET_TIMEOUT, rsp, *message, client_id));
}

uint32_t QevSdkDispatchCommand(const SdkMessage* message, uint32_t client_id, bool* handled) {
  // Cleared first, so that the early returns below leave it false.
  if (handled != nullptr) *handled = false;
  if (message == nullptr) return QEV_SDK_ERR_BAD_PARM;
  using Handler = uint32_t (*)(const SdkMessage*, uint32_t);
  Handler handler = nullptr;
  switch (message->Id()) {
    case QEV_SDK_CMD_DEBUG: handler = HandleDebug; break;
    case QEV_SDK_CMD_GET_VERSION_MSGVER: handler = HandleGetVersion; break;
    case QEV_SDK_CMD_GET_DEVICE: handler = HandleGetDevice; break;
    case QEV_SDK_CMD_PRF_INST_LST: handler = HandlePrfInstList; break;
    case QEV_SDK_CMD_PRF_INST_GET: handler = HandlePrfInstGet; break;
    case QEV_SDK_CMD_PRF_INST_CMD: handler = HandlePrfInstCmd; break;
    case QEV_SDK_CMD_PRF_INST_REL: handler = HandlePrfInstRel; break;
    case QEV_SDK_CMD_QEV_CONTROL: handler = HandleControl; break;
    case QEV_SDK_CMD_ADD_SDP_SVC_RECORD: handler = HandleAddSdpRecord; break;
    case QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD: handler = HandleRemoveSdpRecord; break;
    case QEV_SDK_CMD_PRF_INST_SET_TIMEOUT: handler = HandleSetTimeout; break;
    // An id without a handler is no error: the caller learns from `handled` that nothing was done,
    // and no response is sent. A waiting sink switch is left waiting as well.
    default: return QEV_SDK_ERR_NONE;
  }
  // Says that a handler was found, not that it succeeded; that is told by the return value.
  if (handled != nullptr) *handled = true;
  // A switch still waiting (a caller that does not finish the run after
  // each command, as the pipes server does) is carried out first.
  if (!IsSinkSwitch(*message) && SinkSwitchWaits()) QevSdkRunDeferredWork();
  // A further sink switch gets here with the run still waiting, so that HandleControl can add it.
  return handler(message, client_id);
}

uint32_t QevSdkRefuseCommand(const SdkMessage* message, uint32_t client_id, uint32_t result) {
  if (message == nullptr) return QEV_SDK_ERR_BAD_PARM;
  const uint32_t id = message->Id();
  // Only ids from the first to the last command are refused with a response; for anything else
  // there is no matching response id to build.
  if (id < QEV_SDK_CMD_DEBUG || id > QEV_SDK_CMD_PRF_INST_SET_TIMEOUT) return QEV_SDK_ERR_NONE;
  // Answered in its turn, as a handled command is.
  if (SinkSwitchWaits()) QevSdkRunDeferredWork();
  // A response has the same number as its command and differs in the class bits, so the id can be
  // derived without a table.
  const uint32_t rsp_id = QEV_SDK_MSG_CLASS_RSP | (id & QEV_SDK_MSG_NUMBER_MASK);
  // All bytes after Result stay zero, which lets this one body serve as the refusal of every
  // command.
  uint8_t body[kSdkMessageSize - kSdkMessageHeaderSize] = {};  // Result first in every response
  plat::bytes::StoreLe32(body, result);
  SdkMessage response;
  const uint32_t rc = QevSdkMsgEncodeWithHeader(&response, rsp_id, body, message->Context());
  if (rc != QEV_SDK_ERR_NONE) return rc;
  return ProxyEncodeAndSend(&response, client_id);
}

void QevSdkRunDeferredWork() {
  PendingSinkSwitch& pending = SinkSwitch();
  std::shared_ptr<QevSdkControlTarget> target;
  std::vector<SinkSwitchAnswer> answers;
  bool allow = false;
  {
    // The whole run is taken out in one step under the lock. A switch that arrives while the
    // settings are being written then starts a new run, and is not answered with the outcome of
    // this one.
    std::lock_guard<std::mutex> lock(pending.mutex);
    // Makes a call without a waiting run harmless, also when another thread took the run just
    // after SinkSwitchWaits said yes.
    if (!pending.allow) return;
    allow = *pending.allow;
    target = std::move(pending.target);
    answers.swap(pending.answers);
    pending.allow.reset();
    pending.target.reset();
  }
  // A switch the settings store could not keep is not made, and its
  // commands are answered as failed.
  uint32_t result = QEV_SDK_ERR_NONE;
  // The service object is asked for again, as it may have gone since the switch was queued. In
  // that case nothing is changed and the commands are answered with success.
  if (target->HasServiceObject() && !target->AllowSinkProfile(allow)) {
    DebugTraceLimited(HandlerTraces().switch_not_stored, TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                      "HandleControl: the sink-profile switch could not be stored\n");
    result = QEV_SDK_ERR_INIT_FAIL;
  }
  AnswerSinkSwitches(answers, result);
}

void QevSdkInstallCommandHandlers() {
  // The three registrations belong together. When a server exists, HandleControl leaves a sink
  // switch unanswered and counts on the deferred work to finish it.
  QevSdkPipesServer::SetCommandDispatch(&QevSdkDispatchCommand);
  QevSdkPipesServer::SetCommandRefusal(&QevSdkRefuseCommand);
  // Static, because the server is given its address and not a local copy that would end with this
  // function.
  static const QevSdkDeferredWork kSinkSwitchRun{&SinkSwitchWaits, &JoinsSinkSwitch,
                                                 &QevSdkRunDeferredWork};
  QevSdkPipesServer::SetDeferredWork(&kSinkSwitchRun);
}
