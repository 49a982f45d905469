// The AVCTP transport of the remote-control controller: registration of PSM
// 0x17, the channel in both directions, sending with fragmentation, and the
// driver's completions and events with reassembly of incoming messages.
// Trace texts are fixed texts that log readers match: never reword one.
#include <utility>

#include "common/debug_trace.h"
#include "platform/interfaces/bt_profile_driver.h"
#include "platform/os/bytes.h"
#include "win_audio/bin/qev_audio_srv/avrcp/avrcp_controller_profile.h"

namespace {

constexpr uint32_t kCat = TRACE_CAT_SERVICE;
constexpr uint32_t kError = TRACE_LEVEL_ERROR;
constexpr uint32_t kInfo = TRACE_LEVEL_INFO;
using Lock = std::lock_guard<std::recursive_mutex>;

// A channel completion names the channel (u16 at 0) and the MTU (u16 at 2).
constexpr uint32_t kChannelOutputBytes = 4;

}  // namespace

// ---- Registration --------------------------------------------------------------------

bool AvrcpControllerProfile::AvctpRegisterForAvctpEvents(void* context) {
  static const char* kFn = "AvrcpControllerProfile::AvctpRegisterForAvctpEvents";
  // Takes the registration back when a later step fails, so that a new attempt is not refused as
  // already registered.
  auto clear = [&] {
    Lock lock(m_registrationMutex);
    m_registration = {};
  };
  {
    // The check and the assignment share one lock, so two callers cannot both claim the
    // registration. The lock is released before the driver is called.
    Lock lock(m_registrationMutex);
    if (m_registration.callback != nullptr) {
      DebugTrace(kError, kCat,
                 "%s Set() registration for Pid=0x%x failed, probably already registered", kFn,
                 static_cast<unsigned>(AVCTP_PID_AV_REMOTE_CONTROL));
      return false;
    }
    // The callback is in place before the PSM is registered and the readers start. An event
    // arriving right after that would otherwise find no callback: AvctpDeliver would drop it and
    // an incoming connection would be rejected.
    m_registration = {AVCTP_PID_AV_REMOTE_CONTROL, &AvrcpControllerProfile::AvctpEventCallback,
                      context};
  }
  if (!L2capRegisterPsm(QEV_PSM_AVCTP)) {
    DebugTrace(kError, kCat, "%s Failed call to L2capRegisterPsm", kFn);
    clear();
    return false;
  }
  if (!L2capStartContinuousReaders()) {
    DebugTrace(kError, kCat, "%s Failed call to L2capStartContinuousReaders", kFn);
    clear();
    return false;
  }
  return true;
}

void AvrcpControllerProfile::AvctpDeregisterForAvctpEvents() {
  static const char* kFn = "AvrcpControllerProfile::AvctpDeregisterForAvctpEvents";
  {
    Lock lock(m_registrationMutex);
    if (m_registration.callback == nullptr || m_registration.pid != AVCTP_PID_AV_REMOTE_CONTROL) {
      DebugTrace(kError, kCat, "%s Callback not registered for Pid=", kFn);
      return;
    }
  }
  // The registration is kept until the readers are stopped and the PSM is given up, so events that
  // arrive meanwhile still reach the callback. The lock is not held here because AvctpDeliver
  // takes it for each event.
  StopContinuousReaders();
  // A failure is only traced; the registration is cleared either way, so the caller can register
  // again.
  if (!L2capUnregisterPsm(QEV_PSM_AVCTP, true)) {
    DebugTrace(kError, kCat, "%s Failed call to L2capUnregisterPsm", kFn);
  }
  Lock lock(m_registrationMutex);
  m_registration = {};
}

void AvrcpControllerProfile::AvctpRegisterForConnection() {
  m_connectionRegistration.store(AVCTP_PID_AV_REMOTE_CONTROL);
}

void AvrcpControllerProfile::AvctpDeregisterForConnection() {
  const uint16_t pid = m_connectionRegistration.load();
  // Another PID's entry is left alone. A value of 0 means nothing is registered, and storing 0
  // again below changes nothing.
  if (pid != 0 && pid != AVCTP_PID_AV_REMOTE_CONTROL) {
    DebugTrace(kInfo, kCat, "%s Pid=0x%x m_connectionRegistration.Pid=0x%x",
               "AvrcpControllerProfile::AvctpDeregisterForConnection",
               static_cast<unsigned>(AVCTP_PID_AV_REMOTE_CONTROL), static_cast<unsigned>(pid));
    return;
  }
  m_connectionRegistration.store(0);
}

// ---- Connection ----------------------------------------------------------------------

void AvrcpControllerProfile::AvctpClearConnectionLocked() {
  // The caller holds m_connectionMutex. Channel number 0 stands for no channel yet, which the read
  // handler relies on to decide whether to hold early data. Packets held in the early list are
  // discarded too, so a caller that still needs them must take them out first.
  m_connection.inUse = false;
  m_connection.connected = false;
  m_connection.pending = false;
  m_connection.channelId = 0;
  m_connection.mtu = 0;
  m_connection.reassembly.Reset();
  m_connection.early.clear();
}

bool AvrcpControllerProfile::AvctpIsConnected() {
  Lock lock(m_connectionMutex);
  return m_connection.connected;
}

bool AvrcpControllerProfile::AvctpConnectRequest() {
  static const char* kFn = "AvrcpControllerProfile::AvctpConnectRequest";
  AvctpRegisterForConnection();
  Lock lock(m_connectionMutex);
  // inUse is set from the first request in either direction, not only once connected, so true here
  // can also mean that a channel is still being set up.
  if (m_connection.inUse) {
    DebugTrace(kInfo, kCat, "%s Already connected", kFn);
    return true;
  }
  // The connection is claimed before the driver is asked, under the same lock. An incoming request
  // on another thread waits and then finds it in use. The connected flag follows only in
  // AvctpHandleL2capCreateChannelRsp, so a return of true means just that the request went out.
  m_connection.inUse = true;
  if (!L2capCreateChannel()) {
    DebugTrace(kError, kCat, "%s Failed call to L2capCreateChannel", kFn);
    m_connection.inUse = false;
    AvctpDeregisterForConnection();
    return false;
  }
  return true;
}

bool AvrcpControllerProfile::AvctpConnectResponse(bool accept) {
  static const char* kFn = "AvrcpControllerProfile::AvctpConnectResponse";
  Lock lock(m_connectionMutex);
  // Set only by AvctpHandleL2capIncomingConnectionReq, so there must be an unanswered request from
  // the phone.
  if (!m_connection.pending) {
    DebugTrace(kError, kCat, "%s No pending request to respond to!", kFn);
    return false;
  }
  // A refusal frees the connection right away, because its completion is merely traced and clears
  // nothing. After an acceptance the state stays pending until the completion brings the channel
  // number and MTU.
  if (!accept) AvctpClearConnectionLocked();
  if (!L2capCreateChannelResponse(accept ? 1 : 0)) {
    DebugTrace(kError, kCat, "%s Failed call to L2capCreateChannelResponse", kFn);
    // No answer went out: no channel will come of this request.
    AvctpClearConnectionLocked();
    return false;
  }
  return true;
}

bool AvrcpControllerProfile::AvctpDisconnectRequest() {
  static const char* kFn = "AvrcpControllerProfile::AvctpDisconnectRequest";
  // The PID entry goes first and is not restored if closing the channel fails.
  AvctpDeregisterForConnection();
  uint16_t channelId = 0;
  {
    Lock lock(m_connectionMutex);
    channelId = m_connection.channelId;
  }
  // The connection state is not cleared here. That happens when the close completes, in
  // AvctpHandleL2capCloseChannelRsp, which also tells the callback.
  if (!L2capCloseChannel(channelId)) {
    DebugTrace(kError, kCat, "%s Failed call to L2capCloseChannel", kFn);
    return false;
  }
  return true;
}

// ---- Sending -------------------------------------------------------------------------

bool AvrcpControllerProfile::AvctpSendMsg(uint8_t label, uint8_t cr, const uint8_t* message,
                                          uint16_t length) {
  static const char* kFn = "AvrcpControllerProfile::AvctpSendMsg";
  uint16_t channelId = 0;
  uint16_t mtu = 0;
  bool connected = false;
  {
    // The three values are copied together under the lock so that they belong to the same
    // connection; the packets are then built and written without holding it.
    Lock lock(m_connectionMutex);
    channelId = m_connection.channelId;
    mtu = m_connection.mtu;
    connected = m_connection.connected;
  }
  if (message == nullptr || length == 0) {
    DebugTrace(kError, kCat, "%s Invalid Message passed to send", kFn);
    return false;
  }
  if (!connected) {
    DebugTrace(kError, kCat, "%s Message passed to disconnected connection", kFn);
    return false;
  }
  const std::vector<std::vector<uint8_t>> packets =
      AvctpBuildPackets(label, cr, std::span<const uint8_t>(message, length), mtu);
  // The length is known to be above 0, so an empty result means an MTU below 5 or a message
  // needing more than 255 packets. At MTU 48, for example, the limit is 44 + 254 x 47 = 11,982
  // bytes.
  if (packets.empty()) {
    DebugTrace(kError, kCat, "%s Message of %u bytes does not fit MTU %u", kFn,
               static_cast<unsigned>(length), static_cast<unsigned>(mtu));
    return false;
  }
  if (packets.size() > 1) {
    DebugTrace(kInfo, kCat, "%s Fragmentation required, Length=%d Mtu=%d %d packets required", kFn,
               static_cast<int>(length), static_cast<int>(mtu), static_cast<int>(packets.size()));
  }
  // The packets must go out in this order, since fragments carry no sequence number. A failed
  // write stops the loop, and the packets before it are already handed over. Returning true means
  // that each write was accepted; the results arrive later as write completions, which are only
  // traced.
  for (const std::vector<uint8_t>& packet : packets) {
    if (!L2capWrite(channelId, packet.data(), static_cast<uint32_t>(packet.size()))) {
      DebugTrace(kError, kCat, "%s L2capWrite failed to send packet", kFn);
      return false;
    }
  }
  return true;
}

// ---- Completions ---------------------------------------------------------------------

void AvrcpControllerProfile::AvctpDeviceIoControlHandler(
    std::unique_ptr<DeviceIoControlPacket> packet) {
  static const char* kFn = "AvrcpControllerProfile::AvctpDeviceIoControlHandler";
  if (packet == nullptr || !packet->IsValid()) {
    DebugTrace(kError, kCat, "%s Invalid Packet Received", kFn);
    return;
  }
  const uint32_t code = packet->m_ioControlCode;
  // Apart from receive events, a completion must bring back its input record, because the code
  // below reads its first byte to tell a refusal from an acceptance. A receive event carries its
  // data in the output buffer, which its own handler checks.
  if (code != QEV_IOCTL_L2CAP_RECEIVE_EVENT &&
      (packet->m_pInBuffer == nullptr || packet->m_inBufferSize < QEV_L2CAP_RECORD_SIZE)) {
    DebugTrace(kError, kCat, "%s Invalid Packet Received", kFn);
    return;
  }
  switch (code) {
    case QEV_IOCTL_L2CAP_RECEIVE_EVENT: AvctpHandleL2capIncomingEvent(*packet); break;
    case QEV_IOCTL_L2CAP_REGISTER_PSM:
    case QEV_IOCTL_L2CAP_UNREGISTER_PSM:
      DebugTrace(kError, kCat, "%s Unexpected completion of Ioctl code=0x%x", kFn, code);
      break;
    case QEV_IOCTL_L2CAP_CREATE_CHANNEL: AvctpHandleChannelCompletion(*packet, false); break;
    case QEV_IOCTL_L2CAP_CLOSE_CHANNEL:
      AvctpHandleL2capCloseChannelRsp(packet->m_status == 0);
      break;
    case QEV_IOCTL_L2CAP_CREATE_CHANNEL_RESPONSE:
      // The first input byte is the answer that was sent. After a refusal there is no channel to
      // take, and AvctpConnectResponse has already cleared the connection, so no event follows.
      if (packet->m_pInBuffer[0] == 0) {
        DebugTrace(kInfo, kCat, "%s rsp for connection rejection, ioctl result=0x%x", kFn,
                   packet->m_status);
      } else {
        AvctpHandleChannelCompletion(*packet, true);
      }
      break;
    case QEV_IOCTL_L2CAP_WRITE:
      DebugTrace(kInfo, kCat, "%s Write completed, ioctl result=0x%x", kFn, packet->m_status);
      break;
    default: DebugTrace(kError, kCat, "%s Unexpected Ioctl code=0x%x", kFn, code); break;
  }
}

// A channel is taken only from a request that succeeded and returned its
// number and an MTU a start packet has room in.
void AvrcpControllerProfile::AvctpHandleChannelCompletion(const DeviceIoControlPacket& packet,
                                                          bool response) {
  static const char* kFn = "AvrcpControllerProfile::AvctpHandleChannelCompletion";
  // The returned byte count is checked as well as the buffer size: a large enough buffer does not
  // show that the driver filled in the channel number and MTU.
  const bool complete = packet.m_status == 0 && packet.m_pOutBuffer != nullptr &&
                        packet.m_outBufferSize >= QEV_L2CAP_RECORD_SIZE &&
                        packet.m_bytesReturned >= kChannelOutputBytes;
  uint16_t channelId = 0;
  uint16_t mtu = 0;
  if (complete) {
    channelId = plat::bytes::LoadLe16(packet.m_pOutBuffer);
    mtu = plat::bytes::LoadLe16(packet.m_pOutBuffer + 2);
  } else {
    DebugTrace(kError, kCat, "%s Invalid Packet Received", kFn);
  }
  // Below 5 bytes AvctpPacketCount returns 0 for any message, so nothing could be sent; such a
  // channel is treated as failed.
  if (complete && mtu < kAvctpMinMtu) {
    DebugTrace(kError, kCat, "%s MTU %u is too small", kFn, static_cast<unsigned>(mtu));
  }
  DebugTrace(
      kInfo, kCat, "%s %s completed", kFn,
      response ? "AvctpHandleL2capCreateChannelResponseRsp" : "AvctpHandleL2capCreateChannelRsp");
  // Failures are passed on too, so that the claimed connection is freed and the callback hears
  // result 0. The response argument only selects the trace text.
  AvctpHandleL2capCreateChannelRsp(complete && mtu >= kAvctpMinMtu, channelId, mtu);
}

void AvrcpControllerProfile::AvctpHandleL2capCreateChannelRsp(bool success, uint16_t channelId,
                                                              uint16_t mtu) {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> early;
  {
    Lock lock(m_connectionMutex);
    // The held packets are swapped out before the clear below, which would discard them.
    early.swap(m_connection.early);
    // Clearing first removes the pending flag and any partial message, so the new channel starts
    // from an empty state. On failure this is also what makes the connection free for the next
    // request.
    AvctpClearConnectionLocked();
    if (success) {
      m_connection.inUse = true;
      m_connection.connected = true;
      m_connection.channelId = channelId;
      m_connection.mtu = mtu;
    }
  }
  AvctpEvent event;
  event.eventId = AVCT_EventId_Connect_Cfm;
  event.result = success ? 1 : 0;
  event.mtu = success ? mtu : 0;
  // The confirmation is delivered before the held packets are replayed, so the callback learns of
  // the connection before its first message. The lock has been released by now, so other threads
  // are not blocked while the callback runs.
  AvctpDeliver(&event);
  // What the phone sent before the channel was known, in its order; data of
  // any other channel goes the way of data on an unknown channel.
  if (!success) return;
  for (const auto& [from, bytes] : early) {
    AvctpHandleL2capIncomingReadReq(from, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
}

void AvrcpControllerProfile::AvctpHandleL2capCloseChannelRsp(bool success) {
  {
    Lock lock(m_connectionMutex);
    // The state is cleared whatever the result; a failed close shows only in the event's result
    // field.
    AvctpClearConnectionLocked();
  }
  AvctpEvent event;
  event.eventId = AVCT_EventId_Disconnect_Cfm;
  event.result = success ? 1 : 0;
  AvctpDeliver(&event);
}

// ---- Driver events -------------------------------------------------------------------

void AvrcpControllerProfile::AvctpHandleL2capIncomingEvent(const DeviceIoControlPacket& packet) {
  static const char* kFn = "AvrcpControllerProfile::AvctpHandleL2capIncomingEvent";
  // Nothing is read from the record until both checks have passed, as the event, channel and
  // length are loaded from fixed offsets.
  if (packet.m_outBufferSize < QEV_L2CAP_RECORD_SIZE ||
      !IsUsableL2capEventRecord(packet.m_pOutBuffer, packet.m_bytesReturned)) {
    DebugTrace(kError, kCat, "%s Poorly formed packet passed in! bytesReturned=%ul", kFn,
               packet.m_bytesReturned);
    return;
  }
  const uint8_t* record = packet.m_pOutBuffer;
  const uint16_t event = plat::bytes::LoadLe16(record);
  const uint16_t channelId = plat::bytes::LoadLe16(record + QEV_L2CAP_EVENT_CHANNEL_OFFSET);
  const uint32_t length = plat::bytes::LoadLe32(record + QEV_L2CAP_RECORD_LENGTH_OFFSET);
  switch (event) {
    case QEV_L2CAP_EVT_INCOMING_CON_REQ: AvctpHandleL2capIncomingConnectionReq(); break;
    case QEV_L2CAP_EVT_DISCONNECT: AvctpHandleL2capIncomingDisconnectReq(channelId); break;
    case QEV_L2CAP_EVT_READ:
      AvctpHandleL2capIncomingReadReq(channelId, record + QEV_L2CAP_EVENT_DATA_OFFSET, length);
      break;
    default:
      DebugTrace(kError, kCat, "%s Unhandled L2CAPEvent=%d!", kFn, static_cast<int>(event));
      break;
  }
}

void AvrcpControllerProfile::AvctpHandleL2capIncomingConnectionReq() {
  static const char* kFn = "AvrcpControllerProfile::AvctpHandleL2capIncomingConnectionReq";
  {
    Lock lock(m_connectionMutex);
    bool registered = false;
    {
      // The registration lock is taken inside the connection lock. Keep this order wherever both
      // are needed, since the reverse order on another thread could deadlock.
      Lock registration(m_registrationMutex);
      registered = m_registration.callback != nullptr;
    }
    if (m_connection.inUse || !registered) {
      DebugTrace(kError, kCat,
                 "%s Rejecting incoming connection request, connection InUse or no one registered "
                 "to respond",
                 kFn);
      // The driver is answered directly, not through AvctpConnectResponse, which would act on the
      // state of the connection already in use.
      if (!L2capCreateChannelResponse(0)) {
        DebugTrace(kError, kCat, "%s Failed call to L2capCreateChannelResponse", kFn);
      }
      return;
    }
    // inUse turns away further requests in both directions, and pending lets AvctpConnectResponse
    // answer this one. Both must be set before the event goes out, because the callback may answer
    // from within the call.
    m_connection.inUse = true;
    m_connection.pending = true;
  }
  AvctpEvent event;
  event.eventId = AVCT_EventId_Connect_Ind;
  AvctpDeliver(&event);
}

void AvrcpControllerProfile::AvctpHandleL2capIncomingDisconnectReq(uint16_t channelId) {
  static const char* kFn = "AvrcpControllerProfile::AvctpHandleL2capIncomingDisconnectReq";
  {
    Lock lock(m_connectionMutex);
    // A late disconnect for an earlier channel must not tear down the current one.
    if (channelId != m_connection.channelId) {
      DebugTrace(kInfo, kCat, "%s Ignoring disconnect request, ChanId does not match", kFn);
      return;
    }
    AvctpClearConnectionLocked();
  }
  AvctpEvent event;
  event.eventId = AVCT_EventId_Disconnect_Ind;
  AvctpDeliver(&event);
}

void AvrcpControllerProfile::AvctpHandleL2capIncomingReadReq(uint16_t channelId,
                                                             const uint8_t* data, uint32_t length) {
  static const char* kFn = "AvrcpControllerProfile::AvctpHandleL2capIncomingReadReq";
  AvctpMessage message;
  {
    Lock lock(m_connectionMutex);
    // Data can overtake the completion that names its channel. While a channel is requested but
    // its number is still 0, packets are copied with the channel they came from and replayed by
    // AvctpHandleL2capCreateChannelRsp. Once kEarlyPackets are held, further ones fall through to
    // the check below and are dropped.
    if (channelId != m_connection.channelId && m_connection.inUse && !m_connection.connected &&
        m_connection.channelId == 0 && data != nullptr && length != 0 &&
        m_connection.early.size() < kEarlyPackets) {
      m_connection.early.emplace_back(channelId, std::vector<uint8_t>(data, data + length));
      DebugTrace(kInfo, kCat, "%s Holding a message of ChanId=%d until the channel is set", kFn,
                 static_cast<int>(channelId));
      return;
    }
    if (channelId != m_connection.channelId || data == nullptr || length == 0) {
      DebugTrace(kError, kCat, "%s Invalid param, ChanId=%d (expected %d), Buffer=0x%lx, MsgLen=%d",
                 kFn, static_cast<int>(channelId), static_cast<int>(m_connection.channelId),
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(data)),
                 static_cast<int>(length));
      return;
    }
    if (!m_connection.connected) {
      DebugTrace(kError, kCat,
                 "%s WARNING - not connected but received msg. Allowing execution to continue...",
                 kFn);
    }
    // The reassembly state is touched under the connection lock, since a disconnect on another
    // thread resets it. A fragment that leaves the message incomplete and a dropped packet both
    // end here without an event.
    if (m_connection.reassembly.Accept(std::span<const uint8_t>(data, length), m_connection.mtu,
                                       &message, kFn) != AvctpReassembly::Outcome::kComplete) {
      return;
    }
  }
  AvctpEvent event;
  event.eventId = AVCT_EventId_MessageRec_Ind;
  event.label = message.label;
  event.command = message.command ? 1 : 0;
  // The message is a local that holds the finished bytes, so they can be moved into the event
  // after the lock is released.
  event.message = std::move(message.bytes);
  AvctpDeliver(&event);
}

void AvrcpControllerProfile::AvctpDeliver(AvctpEvent* event) {
  AvctpEventCallbackFn callback = nullptr;
  void* context = nullptr;
  {
    // Callback and context are copied as a pair under the lock and called without it, so the
    // callback can take its time without blocking a registration change on another thread.
    Lock lock(m_registrationMutex);
    callback = m_registration.callback;
    context = m_registration.context;
  }
  if (callback == nullptr) {
    DebugTrace(kError, kCat, "%s Error, eventCallback is NULL!",
               "AvrcpControllerProfile::AvctpDeliver");
    return;
  }
  // The callers in this file pass the address of a local event, so the pointer is valid only
  // during the call; a callback that needs the message later must copy or move it out.
  callback(event, context);
}
