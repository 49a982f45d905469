// The layer's object, life cycle, connection, packets and dispatcher.
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_protocol.h"

#include <new>

#include "common/debug_trace.h"
#include "common/scoped_trace.h"
#include "platform/os/win_errors.h"
#include "win_audio/bin/qev_audio_srv/a2dp/a2dp_test_case.h"

namespace {

constexpr uint32_t kCat = TRACE_CAT_SERVICE;
constexpr uint32_t kError = TRACE_LEVEL_ERROR;
constexpr uint32_t kInfo = TRACE_LEVEL_INFO;
using Lock = std::lock_guard<std::recursive_mutex>;

// The arrival texts, one per signal (DELAY_REPORT's lacks its closing
// bracket: a fixed text).
const char* const kReceivedTexts[kAvdtpLastSignal + 1] = {
    nullptr,
    "%s Received [AVDTP_COMMAND_TYPE_DISCOVER]\n",
    "%s Received [AVDTP_COMMAND_TYPE_GET_CAPABILITIES]\n",
    "%s Received [AVDTP_COMMAND_TYPE_SET_CONFIGURATION]\n",
    "%s Received [AVDTP_COMMAND_TYPE_GET_CONFIGURATION]\n",
    "%s Received [AVDTP_COMMAND_TYPE_RECONFIGURE]\n",
    "%s Received [AVDTP_COMMAND_TYPE_OPEN]\n",
    "%s Received [AVDTP_COMMAND_TYPE_START]\n",
    "%s Received [AVDTP_COMMAND_TYPE_CLOSE]\n",
    "%s Received [AVDTP_COMMAND_TYPE_SUSPEND]\n",
    "%s Received [AVDTP_COMMAND_TYPE_ABORT]\n",
    "%s Received [AVDTP_COMMAND_TYPE_SECURITY_CONTROL]\n",
    "%s Received [AVDTP_COMMAND_TYPE_GET_ALL_CAPABILITIES]\n",
    "%s Received [AVDTP_COMMAND_TYPE_DELAY_REPORT\n",
};

}  // namespace

AvdtpProtocol::AvdtpProtocol(const std::wstring& devicePath,
                             plat::devio::NotificationRecipient* notifyRecipient)
    : Profile(devicePath, notifyRecipient) {}

// The owner's Shutdown has normally brought the layer down already. If not,
// the SEID range is given back and the fields reset; no device control is
// sent from a destructor.
AvdtpProtocol::~AvdtpProtocol() {
  // The lock is taken even here because CheckInitialized-style reads of m_initialized and the
  // reset below expect m_lock to be held.
  Lock lock(m_lock);
  if (m_initialized) {
    // DestroyDevice takes m_deviceId, which ResetFields sets to 0, so the range has to go back
    // first.
    SeidGenerator::Instance()->DestroyDevice(m_deviceId);
    ResetFields();
  }
}

// Brings the base up first, because AvdtpInitialize reads the remote's address and SDP version and
// registers the PSM through it. The layer starts at single rate; a caller that wants dual rate
// calls AvdtpInitialize(true) afterwards, which tears this first setup down and builds it again.
bool AvdtpProtocol::Initialize() {
  ScopedTrace trace("AvdtpProtocol::Initialize", kCat);
  if (!Profile::Initialize(L"")) {
    DebugTrace(kError, kCat, "%s Profile failed to initialize\n", trace.name());
    return false;
  }
  const uint32_t result = AvdtpInitialize(false);
  if (result != plat::S_OK) {
    DebugTrace(kError, kCat, "%s AVDTP protocol failed to initialize with status 0x%x\n",
               trace.name(), result);
    return false;
  }
  return true;
}

bool AvdtpProtocol::Initialized() const {
  Lock lock(m_lock);
  return m_initialized && Profile::Initialized();
}

void AvdtpProtocol::Shutdown() {
  ScopedTrace trace("AvdtpProtocol::Shutdown", kCat);
  {
    // AvdtpDestroy closes channels and unregisters the PSM through the base, so it must run before
    // the base shuts down. The block ends the lock before Profile::Shutdown, so another thread
    // waiting for m_lock can get in and finish meanwhile. The flag test lets a second Shutdown
    // skip the teardown.
    Lock lock(m_lock);
    if (m_initialized) AvdtpDestroy();
  }
  Profile::Shutdown();
}

// Checks and traces only: a valid event changes nothing in this layer, and a null or invalid one
// leaves an error trace.
void AvdtpProtocol::EventHandler(const Event* event) {
  ScopedTrace trace("AvdtpProtocol::EventHandler", kCat);
  if (event == nullptr || !event->IsValid()) {
    DebugTrace(kError, kCat, "%s Received invalid event\n", trace.name());
    trace.Return(plat::E_FAIL);
  }
}

// The handler borrows the raw pointer; the packet is freed when this method returns, so
// HandleDeviceIoControl must not keep it.
void AvdtpProtocol::DeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket> packet) {
  HandleDeviceIoControl(packet.get());
}

// Reads m_initialized without locking, so the caller must hold m_lock. It decides nothing itself:
// most callers give up on false, while AvdtpIsConnected and AvdtpGetState use it just for the
// trace and answer anyway.
bool AvdtpProtocol::CheckInitialized(const char* name) {
  if (m_initialized) return true;
  DebugTrace(kError, kCat, "%s AVDTP layer is uninitialized\n", name);
  return false;
}

void AvdtpProtocol::TraceStateLine(const char* name) {
  // The mutex is recursive, so this works both on its own and from AvdtpMessageHandler, which
  // already holds it.
  Lock lock(m_lock);
  DebugTrace(kInfo, kCat, "%s State/LocalSeid/RemoteSeid/CtrlId/MediaId: %s/0x%x/0x%x/0x%x/0x%x\n",
             name, NameOf(AvdtpStateNames, m_streamState), m_localSeid, m_remoteSeid,
             m_controlChannelId, m_mediaChannelId);
}

// ---- Life cycle ---------------------------------------------------------------

uint32_t AvdtpProtocol::FillLocalElements(bool traceFailures) {
  // Fills the elements in the order aptX, aptX LL, SBC and stops at the first failure, which
  // leaves the later elements as they were. With traceFailures false a failure shows in the return
  // value alone.
  uint32_t result = InitializeAptXConfiguration(m_aptXElement.data(), m_dualRate);
  if (result != plat::S_OK) {
    if (traceFailures) {
      DebugTrace(kError, kCat, "%s Failed to configure AptX codec with status 0x%x\n",
                 "AvdtpProtocol::AvdtpInitializeConfiguration", result);
    }
    return result;
  }
  result = InitializeAptXLLConfiguration(m_aptXLLElement.data(), m_dualRate);
  if (result != plat::S_OK) {
    if (traceFailures) {
      DebugTrace(kError, kCat, "%s Failed to configure AptXLL codec with status 0x%x\n",
                 "AvdtpProtocol::AvdtpInitializeConfiguration", result);
    }
    return result;
  }
  result = InitializeSbcConfiguration(m_sbcElement.data(), m_dualRate);
  if (result != plat::S_OK && traceFailures) {
    DebugTrace(kError, kCat, "%s Failed to configure SBC codec with status 0x%x\n",
               "AvdtpProtocol::AvdtpInitializeConfiguration", result);
  }
  return result;
}

uint32_t AvdtpProtocol::AvdtpInitialize(bool dualRate) {
  ScopedTrace trace("AvdtpProtocol::AvdtpInitialize", kCat);
  Lock lock(m_lock);
  // A repeated call first gives back the SEID range, the PSM and the open channels of the previous
  // setup.
  if (m_initialized) AvdtpDestroy();
  // Must follow AvdtpDestroy, whose ResetFields clears the flag, and precede FillLocalElements,
  // which builds the codec elements from it.
  m_dualRate = dualRate;
  FillLocalElements(false);
  m_preferredCodec = A2DP_CODEC_SBC;

  // The remote's address is the key of the SEID range; the same value is needed later to give the
  // range back.
  m_deviceId = GetRemoteAddress();
  uint32_t result = SeidGenerator::Instance()->InitializeDevice(m_deviceId, m_seidRange);
  if (result != plat::S_OK) {
    DebugTrace(kError, kCat, "%s Failed to register seid range with status 0x%x\n", trace.name(),
               result);
    // m_initialized is still false here, so the guarded methods keep refusing work and no teardown
    // will try to return a range that was not obtained.
    return trace.Return(result);
  }
  const uint16_t version = GetSdpAttributeVersion();
  // Clamps the remote's advertised version, so m_avdtpVersion lies between kMinVersion and
  // kMaxVersion whatever the SDP record says.
  m_avdtpVersion = version < kMinVersion   ? kMinVersion
                   : version > kMaxVersion ? kMaxVersion
                                           : version;

  // Set as soon as the SEID range is held. If a step below fails, the flag stays set, so the next
  // AvdtpInitialize, Shutdown or the destructor still gives the range back.
  m_initialized = true;
  m_configuredCodec = A2DP_CODEC_SBC;
  m_samplingFrequencyBits = avdtp::SamplingNibble(dualRate);
  m_sampleRate = 44100;
  m_sinkRole = true;
  // The first packet created after this carries label 0.
  m_transactionLabel = 0;

  if (!L2capRegisterPsm(QEV_PSM_AVDTP)) {
    DebugTrace(kError, kCat, "%s AVDTP Psm failed to register\n", trace.name());
    return trace.Return(plat::E_FAIL);
  }
  // IDLE is the one state in which AvdtpIsValidState lets SET_CONFIGURATION through, so it is
  // entered last, when the codec elements, version and PSM are in place.
  result = AvdtpSetState(AVDTP_STATE_IDLE);
  if (result != plat::S_OK) {
    DebugTrace(kError, kCat, "%s AVDTP failed to transition to new state with status 0x%x\n",
               trace.name(), result);
  }
  return trace.Return(result);
}

// Changes memory only and sends nothing, which is why the destructor can use it. It takes no lock,
// so callers hold m_lock, and anything that still needs m_deviceId or m_initialized must run
// before it.
void AvdtpProtocol::ResetFields() {
  m_aptXElement.fill(0);
  m_aptXLLElement.fill(0);
  m_sbcElement.fill(0);
  m_aptXFound = m_aptXLLFound = m_sbcFound = false;
  m_sinkRole = false;
  m_dualRate = false;
  m_configuredCodec = A2DP_CODEC_NONE;
  m_preferredCodec = A2DP_CODEC_NONE;
  m_localSeid = m_remoteSeid = kNoSeid;
  m_deviceId = 0;
  m_streamState = AVDTP_STATE_INVALID;
  m_remoteSeps.clear();
  m_probes.clear();
  m_avdtpVersion = kMinVersion;
  m_samplingFrequencyBits = 0;
  m_sampleRate = 44100;
  // No packet can carry this label, since the header has four bits for it. AvdtpGetTransactionId
  // hands it back while the layer is down.
  m_transactionLabel = 0xFF;
  m_initialized = false;
}

// The channel numbers stay: the driver's disconnect events clear them.
void AvdtpProtocol::AvdtpDestroy() {
  ScopedTrace trace("AvdtpProtocol::AvdtpDestroy", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return;
  // Has to run while m_initialized is still set, or AvdtpDisconnect would refuse. A failed close
  // is traced and the teardown goes on, so the PSM and the SEID range are released either way.
  const uint32_t result = AvdtpDisconnect();
  if (result != plat::S_OK) {
    DebugTrace(kInfo, kCat, "%s AVDTP disconnect failed with status 0x%x\n", trace.name(), result);
  }
  L2capUnregisterPsm(QEV_PSM_AVDTP, false);
  SeidGenerator::Instance()->DestroyDevice(m_deviceId);
  ResetFields();
}

// ---- Connection ---------------------------------------------------------------

uint32_t AvdtpProtocol::AvdtpConnect() {
  ScopedTrace trace("AvdtpProtocol::AvdtpConnect", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  // S_OK means that the request was issued, not that the channel is open. The channel is usable
  // once the create-control-channel completion arrives, which is what the procedure tests wait for
  // before they look for the DISCOVER.
  if (!AudioCreateControlChannel()) {
    DebugTrace(kError, kCat, "%s Failed to create L2CAP control channel\n", trace.name());
    return trace.Return(plat::E_FAIL);
  }
  return trace.Return(plat::S_OK);
}

// Closes the media channel before the signalling channel. If the media close fails, the method
// returns at once and the signalling channel stays open. With neither channel open it does nothing
// and returns S_OK.
uint32_t AvdtpProtocol::AvdtpDisconnect() {
  ScopedTrace trace("AvdtpProtocol::AvdtpDisconnect", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  if (m_mediaChannelId != kNoChannel) {
    DebugTrace(kInfo, kCat, "%s Closing open media channel %i\n", trace.name(), m_mediaChannelId);
    if (!L2capCloseChannel(m_mediaChannelId)) {
      DebugTrace(kError, kCat, "%s Failed to close L2CAP media channel\n", trace.name());
      return trace.Return(plat::E_FAIL);
    }
  }
  if (m_controlChannelId != kNoChannel) {
    DebugTrace(kInfo, kCat, "%s Closing open control channel %i\n", trace.name(),
               m_controlChannelId);
    if (!L2capCloseChannel(m_controlChannelId)) {
      DebugTrace(kError, kCat, "%s Failed to close L2CAP control channel\n", trace.name());
      return trace.Return(plat::E_FAIL);
    }
  }
  return trace.Return(plat::S_OK);
}

// Tells whether the signalling channel has a number; the media channel does not count. As
// ResetFields keeps channel numbers, this can still be true shortly after AvdtpDestroy, until the
// disconnect event arrives.
bool AvdtpProtocol::AvdtpIsConnected() {
  ScopedTrace trace("AvdtpProtocol::AvdtpIsConnected", kCat);
  Lock lock(m_lock);
  CheckInitialized(trace.name());
  return m_controlChannelId != kNoChannel;
}

AvdtpState AvdtpProtocol::AvdtpGetState() {
  ScopedTrace trace("AvdtpProtocol::AvdtpGetState", kCat);
  Lock lock(m_lock);
  CheckInitialized(trace.name());
  // After a teardown this is AVDTP_STATE_INVALID, so a caller can tell a layer that is down from
  // an idle one.
  return m_streamState;
}

// ---- Packets --------------------------------------------------------------------

uint8_t AvdtpProtocol::AvdtpGetTransactionId() {
  ScopedTrace trace("AvdtpProtocol::AvdtpGetTransactionId", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return m_transactionLabel;
  const uint8_t label = m_transactionLabel;
  // Labels run from 0 to 14: after 14, (14 + 1) % 15 gives 0 again. The result therefore fits the
  // high nibble of the header's first byte.
  m_transactionLabel = static_cast<uint8_t>((m_transactionLabel + 1) % 15);
  return label;
}

uint32_t AvdtpProtocol::AvdtpCreateCommand(uint8_t signal, uint8_t messageType,
                                           std::vector<uint8_t>* packet, uint64_t length) {
  ScopedTrace trace("AvdtpProtocol::AvdtpCreateCommand", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  // The length counts the two header bytes, so 2 is the smallest packet. A message type above
  // kResponseReject would not fit its two bits and would run into the packet type beside it.
  if (packet == nullptr || length < avdtp::kHeaderSize || !avdtp::IsKnownSignal(signal) ||
      messageType > avdtp::kResponseReject) {
    DebugTrace(kError, kCat, "%s Invalid parameter\n", trace.name());
    return trace.Return(plat::E_INVALIDARG);
  }
  // Under the qualification switch every packet carries signal 0xFF, which
  // the six-bit field turns into 0x3F.
  const uint8_t wireSignal =
      A2dpTestCaseIs(A2DP_TEST_SIG_SMG_BI_28_C, trace.name()) ? 0xFF : signal;
  DebugTrace(kInfo, kCat, "%s Creating %s command (0x%x) of length %lu bytes\n", trace.name(),
             NameOf(AvdtpSignalNames, wireSignal), messageType, static_cast<unsigned long>(length));
  // The parameter bytes start as zero and the caller fills them in. The first byte holds the label
  // in the high nibble, then two bits of packet type and two of message type: label 5 on a
  // single-packet reject gives 0x53. The label is drawn after the allocation, so a failed
  // allocation uses none up.
  try {
    packet->assign(length, 0);
  } catch (const std::exception&) {
    DebugTrace(kError, kCat, "%s Failed to allocate AVDTP command\n", trace.name());
    return trace.Return(plat::E_OUTOFMEMORY);
  }
  (*packet)[0] = static_cast<uint8_t>(avdtp::kPacketTypeSingle << 2 | messageType);
  (*packet)[1] = wireSignal & 0x3F;
  (*packet)[0] |= static_cast<uint8_t>(AvdtpGetTransactionId() << 4);
  return trace.Return(plat::S_OK);
}

// Hands the packet to the given channel and does not wait for the remote's answer, which comes in
// later through AvdtpMessageHandler.
uint32_t AvdtpProtocol::AvdtpSendCommand(uint16_t channelId, std::span<const uint8_t> packet) {
  ScopedTrace trace("AvdtpProtocol::AvdtpSendCommand", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  if (packet.empty()) {
    DebugTrace(kError, kCat, "%s Invalid parameter\n", trace.name());
    return trace.Return(plat::E_INVALIDARG);
  }
  if (!L2capWrite(channelId, packet.data(), static_cast<uint32_t>(packet.size()))) {
    DebugTrace(kError, kCat, "%s Failed to write to L2CAP channel\n", trace.name());
    return trace.Return(plat::E_FAIL);
  }
  return trace.Return(plat::S_OK);
}

uint32_t AvdtpProtocol::AvdtpDestroyCommand(std::vector<uint8_t>* packet) {
  ScopedTrace trace("AvdtpProtocol::AvdtpDestroyCommand", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  if (packet == nullptr) return trace.Return(plat::E_INVALIDARG);
  // Swapping with an empty temporary frees the storage at once, where clear() would keep the
  // capacity.
  std::vector<uint8_t>().swap(*packet);
  return trace.Return(plat::S_OK);
}

// Answers a command with the reject layout its signal calls for. The command 40 02 04 00 rejected
// for its length gives 43 02 11, one error byte; 54 07 04 rejected for its header gives 53 07 00
// 01, a SEID byte and then the error.
uint32_t AvdtpProtocol::AvdtpReject(std::span<const uint8_t> command, uint8_t acpSeid,
                                    uint8_t error) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReject", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  if (command.size() < avdtp::kHeaderSize) {
    DebugTrace(kError, kCat, "%s Invalid parameter\n", trace.name());
    return trace.Return(plat::E_INVALIDARG);
  }
  const uint8_t signal = avdtp::SignalOf(command);
  const avdtp::RejectForm form = avdtp::RejectFormOf(signal);
  // A signal without a reject layout gets no answer at all; the caller sees E_FAIL.
  if (form == avdtp::RejectForm::kNone) {
    DebugTrace(kError, kCat, "%s Unhandled AVDTP command type {%lu}\n", trace.name(),
               static_cast<unsigned long>(signal));
    return trace.Return(plat::E_FAIL);
  }
  std::vector<uint8_t> reject;
  // The parameter size must cover the indexes written in the switch below: one byte for kError,
  // two for the other two layouts.
  uint32_t result = AvdtpCreateCommand(signal, avdtp::kResponseReject, &reject,
                                       avdtp::kHeaderSize + avdtp::RejectParameterSize(form));
  if (result != plat::S_OK) {
    DebugTrace(kError, kCat, "%s Failed to allocate AVDTP command with status 0x%x\n", trace.name(),
               result);
    return trace.Return(result);
  }
  // The remote matches an answer to its command by label, so the fresh label from
  // AvdtpCreateCommand is replaced by the command's. For a command starting 0x54 the label is 5
  // and the byte becomes 0x53. The drawn label is still used up, so a reject also advances this
  // side's counter.
  reject[0] = static_cast<uint8_t>((reject[0] & 0x0F) | (avdtp::LabelOf(command) << 4));
  switch (form) {
    case avdtp::RejectForm::kError: reject[2] = error; break;
    case avdtp::RejectForm::kCategoryAndError:
      // The callers pass no service category, so that byte is sent as 0.
      reject[2] = 0x00;
      reject[3] = error;
      break;
    case avdtp::RejectForm::kSeidAndError:
      // The SEID sits in the upper six bits of its byte: SEID 1 is sent as 0x04.
      reject[2] = static_cast<uint8_t>(acpSeid << 2);
      reject[3] = error;
      break;
    case avdtp::RejectForm::kNone: break;
  }
  result = AvdtpSendCommand(m_controlChannelId, reject);
  if (result != plat::S_OK) {
    DebugTrace(kError, kCat, "%s Failed to send AVDTP command with status 0x%x\n", trace.name(),
               result);
  }
  AvdtpDestroyCommand(&reject);
  return trace.Return(result);
}

// A command whose signal this layer does not know: a general reject with its
// label and signal, no parameters.
uint32_t AvdtpProtocol::SendGeneralReject(std::span<const uint8_t> command) {
  // Built by hand because AvdtpCreateCommand refuses unknown signals and would put in a label of
  // its own. A command 50 20 is answered with 51 20.
  const uint8_t reject[avdtp::kHeaderSize] = {
      static_cast<uint8_t>(avdtp::LabelOf(command) << 4 | avdtp::kGeneralReject),
      avdtp::SignalOf(command)};
  return AvdtpSendCommand(m_controlChannelId, reject);
}

// Takes one received signalling packet through the header checks and on to RouteMessage. m_lock is
// held throughout, so the state a hook checks cannot change under it before its answer is sent.
// The order of the checks matters: the later ones rely on what the earlier ones have ruled out.
uint32_t AvdtpProtocol::AvdtpMessageHandler(const uint8_t* packet, uint64_t length) {
  ScopedTrace trace("AvdtpProtocol::AvdtpMessageHandler", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  if (packet == nullptr || length < avdtp::kHeaderSize) {
    DebugTrace(kError, kCat, "%s Invalid parameter\n", trace.name());
    return trace.Return(plat::E_INVALIDARG);
  }
  const std::span<const uint8_t> p(packet, length);
  // The hook sees each packet of at least header size, including those turned down below, and its
  // result is not used.
  AvdtpEventReceivedMessage(packet, length);

  // Fragments are not reassembled. The packet type is in bits 2 and 3 of the first byte, so 0x54
  // has type 1, a fragment start, and is answered with a bad-header reject carrying SEID 0.
  if (avdtp::PacketTypeOf(p) != avdtp::kPacketTypeSingle) {
    const uint32_t result = AvdtpReject(p, 0, avdtp::kErrorBadHeaderFormat);
    if (result != plat::S_OK) {
      DebugTrace(kError, kCat, "%s Failed to send AVDTP rejection with status 0x%x\n", trace.name(),
                 result);
    }
    return trace.Return(result);
  }
  // Tested before the signal, because a general reject may name a signal this layer does not know.
  // HandleGeneralReject goes by the layer's own state and does not need the packet.
  if (avdtp::MessageTypeOf(p) == avdtp::kGeneralReject) {
    DebugTrace(kInfo, kCat, "%s Received [AVDTP_SIGNAL_TYPE_GENERAL_REJECT]\n", trace.name());
    return trace.Return(HandleGeneralReject(trace.name()));
  }
  const uint8_t signal = avdtp::SignalOf(p);
  if (!avdtp::IsKnownSignal(signal)) {
    DebugTrace(kError, kCat, "%s Received message with unknown signal identifier 0x%x\n",
               trace.name(), signal);
    DebugTrace(kError, kCat,
               "%s Message type: 0x%x, Packet type: 0x%x, Signal identifier: 0x%x, Transaction "
               "identifier: 0x%x\n",
               trace.name(), avdtp::MessageTypeOf(p), avdtp::PacketTypeOf(p), signal,
               avdtp::LabelOf(p));
    // Only a command is owed an answer; an unknown signal in a response is just traced. The result
    // is E_FAIL even when the reject was sent.
    if (avdtp::MessageTypeOf(p) == avdtp::kCommand) SendGeneralReject(p);
    return trace.Return(plat::E_FAIL);
  }
  // The signal indexes the text table, whose entry 0 is null and whose last entry is
  // kAvdtpLastSignal, so this must stay behind the IsKnownSignal test.
  DebugTrace(kInfo, kCat, kReceivedTexts[signal], trace.name());
  const uint32_t result = RouteMessage(trace.name(), p);
  if (AvdtpFailed(result)) {
    DebugTrace(kError, kCat, "%s Failed to process AVDTP message with status 0x%x\n", trace.name(),
               result);
  }
  // Traced after the hook has run, on failure too, so the line shows the state the message left
  // behind.
  TraceStateLine(trace.name());
  return trace.Return(result);
}

// A received message of a known signal: checked against the length rule of
// its message type, then handed to the procedure hook.
uint32_t AvdtpProtocol::RouteMessage(const char* /*name*/, std::span<const uint8_t> packet) {
  const uint8_t signal = avdtp::SignalOf(packet);
  // RulesOf is dereferenced unchecked; the caller must already have established that the signal is
  // known.
  const avdtp::SignalRules& rules = *avdtp::RulesOf(signal);
  const auto id = static_cast<AvdtpSignal>(signal);
  switch (avdtp::MessageTypeOf(packet)) {
    case avdtp::kCommand:
      // A command of the wrong length is rejected before any procedure sees it, so the procedures
      // can count on the length rule. GET_CAPABILITIES sent as four bytes, 40 02 04 00, ends here.
      if (!rules.command.Allows(packet.size())) {
        return AvdtpReject(packet, 0, avdtp::kErrorBadLength);
      }
      return AvdtpReceivedCommand(id, packet);
    case avdtp::kResponseAccept:
      // Returning S_OK keeps a dropped answer from being traced as a failure. The hook is not
      // called, so the request it belonged to is treated as still unanswered.
      if (!rules.accept.Allows(packet.size())) return plat::S_OK;  // dropped
      return AvdtpReceivedResponse(id, packet);
    // The message type has two bits and the general reject was taken out earlier, so what is left
    // here is kResponseReject.
    default:
      if (!rules.reject.Allows(packet.size())) return plat::S_OK;  // dropped
      return AvdtpReceivedReject(id, packet);
  }
}

uint32_t AvdtpProtocol::HandleGeneralReject(const char* name) {
  // Once a remote end point has been chosen, the stream is aborted whatever the state. Without
  // one, IDLE and ABORTING need nothing, and from other states the media channel is closed and the
  // layer returns to IDLE.
  if (m_remoteSeid != kNoSeid) return AbortAfterReject(name);
  if (m_streamState == AVDTP_STATE_IDLE || m_streamState == AVDTP_STATE_ABORTING) {
    return plat::S_OK;
  }
  const uint32_t result = CloseMediaAndEnterIdle(name, AVDTP_STATE_ABORTING);
  if (result != plat::S_OK) return result;
  DebugTrace(kInfo, kCat, "%s [RECONFIG] No rediscovery required\n", name);
  return plat::S_OK;
}

// ---- Shared checks of the command handlers ------------------------------------

uint32_t AvdtpProtocol::AvdtpIsValidState(std::span<const uint8_t> command) {
  ScopedTrace trace("AvdtpProtocol::AvdtpIsValidState", kCat);
  if (command.size() < avdtp::kHeaderSize) return trace.Return(plat::E_INVALIDARG);
  Lock lock(m_lock);
  const AvdtpState s = m_streamState;
  bool valid = true;
  // Each listed signal has the states it may arrive in: START needs OPEN, so a START in CONFIGURED
  // is rejected with the bad-state error. Signals not listed, such as DISCOVER and ABORT, pass in
  // every state.
  switch (avdtp::SignalOf(command)) {
    case AVDTP_COMMAND_TYPE_SET_CONFIGURATION: valid = s == AVDTP_STATE_IDLE; break;
    case AVDTP_COMMAND_TYPE_RECONFIGURE:
    case AVDTP_COMMAND_TYPE_START: valid = s == AVDTP_STATE_OPEN; break;
    case AVDTP_COMMAND_TYPE_OPEN: valid = s == AVDTP_STATE_CONFIGURED; break;
    case AVDTP_COMMAND_TYPE_CLOSE:
      valid = s == AVDTP_STATE_OPEN || s == AVDTP_STATE_STREAMING;
      break;
    case AVDTP_COMMAND_TYPE_SUSPEND: valid = s == AVDTP_STATE_STREAMING; break;
    default: break;
  }
  if (valid) return trace.Return(plat::S_OK);
  // The reject goes out from here, so a caller that gets E_FAIL must stop without sending an
  // answer of its own. A command too short to have a header returned E_INVALIDARG above,
  // unanswered.
  if (AvdtpReject(command, 0, avdtp::kErrorBadState) != plat::S_OK) {
    DebugTrace(kError, kCat, "%s Failed to send AVDTP rejection\n", trace.name());
  }
  return trace.Return(plat::E_FAIL);
}

uint32_t AvdtpProtocol::AvdtpIsValidAcpSessionId(std::span<const uint8_t> command,
                                                 uint8_t acpSeid) {
  ScopedTrace trace("AvdtpProtocol::AvdtpIsValidAcpSessionId", kCat);
  if (command.size() < avdtp::kHeaderSize) return trace.Return(plat::E_INVALIDARG);
  // Local SEIDs are compared directly with the codec type constants, from SBC up to aptX LL. ABORT
  // passes with any SEID, so it is not rejected here. For other commands a SEID outside the range,
  // 0 included, is rejected and the caller must not answer again.
  if (avdtp::SignalOf(command) == AVDTP_COMMAND_TYPE_ABORT ||
      (acpSeid >= AVDTP_SEP_CODEC_TYPE_SBC && acpSeid <= AVDTP_SEP_CODEC_TYPE_APTXLL)) {
    return trace.Return(plat::S_OK);
  }
  if (AvdtpReject(command, acpSeid, avdtp::kErrorBadAcpSeid) != plat::S_OK) {
    DebugTrace(kError, kCat, "%s Failed to send AVDTP rejection\n", trace.name());
  }
  return trace.Return(plat::E_FAIL);
}

// ---- Hooks ----------------------------------------------------------------------

uint32_t AvdtpProtocol::AvdtpEventReceivedMessage(const uint8_t* /*packet*/, uint64_t length) {
  DebugTrace(kInfo, kCat, "%s Received an AVDTP message of length %lu bytes\n",
             "AvdtpProtocol::AvdtpEventReceivedMessage", static_cast<unsigned long>(length));
  return plat::S_OK;
}

// The procedure hooks live with the procedures: AvdtpReceivedCommand in
// avdtp_acceptor.cpp, the others in avdtp_initiator.cpp.

// ---- Read-outs ------------------------------------------------------------------

uint16_t AvdtpProtocol::ControlChannelId() {
  // The read-outs lock so that they can be called from any thread, but the value may be out of
  // date once returned. They do not check m_initialized: after a teardown they give what
  // ResetFields left, and the channel numbers as last set.
  Lock lock(m_lock);
  return m_controlChannelId;
}
uint16_t AvdtpProtocol::MediaChannelId() {
  Lock lock(m_lock);
  return m_mediaChannelId;
}
uint8_t AvdtpProtocol::LocalSeid() {
  Lock lock(m_lock);
  return m_localSeid;
}
uint8_t AvdtpProtocol::RemoteSeid() {
  Lock lock(m_lock);
  return m_remoteSeid;
}
uint16_t AvdtpProtocol::AvdtpVersion() {
  Lock lock(m_lock);
  return m_avdtpVersion;
}
uint32_t AvdtpProtocol::SampleRate() {
  Lock lock(m_lock);
  return m_sampleRate;
}
A2dpCodecSelection AvdtpProtocol::ConfiguredCodec() {
  Lock lock(m_lock);
  return m_configuredCodec;
}
// Returns a copy, so later changes to the layer's elements do not reach the caller. After a
// teardown the bytes are all zero; a selection without an element, such as A2DP_CODEC_NONE, gives
// an empty vector.
std::vector<uint8_t> AvdtpProtocol::CodecElement(A2dpCodecSelection codec) {
  Lock lock(m_lock);
  switch (codec) {
    case A2DP_CODEC_SBC: return {m_sbcElement.begin(), m_sbcElement.end()};
    case A2DP_CODEC_APTX: return {m_aptXElement.begin(), m_aptXElement.end()};
    case A2DP_CODEC_APTXLL: return {m_aptXLLElement.begin(), m_aptXLLElement.end()};
    default: return {};
  }
}
