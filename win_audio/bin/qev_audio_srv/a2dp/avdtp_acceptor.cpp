// The device as AVDTP acceptor: the handlers of the phone's thirteen
// commands and the answers they send. Every handler runs the same course:
// an initialised layer and a whole message, the stream state, the ACP
// SEID(s), then the signal's own work, which ends in exactly one accept or
// one reject. The trace texts are fixed texts that log filters match.
#include <algorithm>
#include <array>
#include <bit>

#include "common/debug_trace.h"
#include "common/scoped_trace.h"
#include "platform/os/win_errors.h"
#include "win_audio/bin/qev_audio_srv/a2dp/a2dp_test_case.h"
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_protocol.h"

namespace {

constexpr uint32_t kCat = TRACE_CAT_SERVICE;
constexpr uint32_t kError = TRACE_LEVEL_ERROR;
constexpr uint32_t kInfo = TRACE_LEVEL_INFO;
using Lock = std::lock_guard<std::recursive_mutex>;

// Error codes this side answers with.
constexpr uint8_t kErrorSepNotInUse = 0x14;
constexpr uint8_t kErrorBadServiceCategory = 0x17;
constexpr uint8_t kErrorBadPayloadFormat = 0x18;
constexpr uint8_t kErrorNotSupportedCommand = 0x19;
constexpr uint8_t kErrorUnsupportedConfiguration = 0x29;

// Offsets in a received MEDIA_CODEC element.
constexpr size_t kLength = 1;
constexpr size_t kMediaType = 2;
constexpr size_t kCodecType = 3;
constexpr size_t kCodecBytes = 4;

// A command that names an ACP SEID in byte 2.
constexpr size_t kSeidCommandSize = avdtp::kHeaderSize + 1;

// The DISCOVER answer's one entry: SEID 1, not in use; audio, TSEP bit 3.
constexpr uint8_t kDiscoverSeidByte = AVDTP_SEP_CODEC_TYPE_SBC << 2;
constexpr uint8_t kTsepSink = 0x08;

// What the qualification switch adds to capability answers.
constexpr uint8_t kProtectionAndDelay[] = {0x04, 0x02, 0x11, 0x11, 0x08, 0x00};
constexpr uint8_t kUndefinedElement[] = {0xEE, 0x00};
constexpr uint8_t kProtectionDelayUndefined[] = {0x04, 0x02, 0x11, 0x11, 0x08, 0x00, 0xEE, 0x00};
constexpr uint8_t kTwentyNineBytes[] = {0x04, 0x02, 0x11, 0x11, 0x05, 0x01, 0x00, 0x06, 0x07, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x03, 0x03, 0x01, 0x01, 0x01, 0x02, 0x00};

// What a handler traces when its answer could not be sent (fixed texts).
constexpr const char* kSendFailed = "%s Failed to send AVDTP command with status 0x%x\n";
constexpr const char* kRejectionFailed = "%s Failed to send AVDTP rejection with status 0x%x\n";
constexpr const char* kRejectFailed = "%s Failed to send AVDTP reject command with status 0x%x\n";

uint8_t LabelOf(std::span<const uint8_t> command) { return avdtp::LabelOf(command); }
// The SEID sits in the upper six bits: 0x04 gives 1, 0x0C gives 3. The caller must have checked
// that the command has at least three bytes.
uint8_t AcpSeidOf(std::span<const uint8_t> command) { return command[2] >> 2; }

// The element size of a local SEID's codec, 0 for any other SEID.
size_t ElementSizeOf(uint8_t codecType) {
  switch (codecType) {
    case AVDTP_SEP_CODEC_TYPE_SBC: return avdtp::kSbcElementSize;
    case AVDTP_SEP_CODEC_TYPE_APTX: return avdtp::kAptXElementSize;
    case AVDTP_SEP_CODEC_TYPE_APTXLL: return avdtp::kAptXLLElementSize;
    default: return 0;
  }
}

// Only 0x2 gives 44100 Hz; every other nibble, also 0x3 with two bits set, gives 48000.
uint32_t RateOfSamplingNibble(uint8_t nibble) { return nibble == 0x2 ? 44100 : 48000; }

// One SBC field: its bits in a byte of the element.
struct SbcField {
  size_t byte;
  uint8_t mask;
  const char* text;  // fixed trace text
};
// In the order the configuration is traced.
constexpr SbcField kSbcFields[] = {
    {1, 0x03, "%s Allocation method: %i\n"}, {1, 0xF0, "%s Block length: %i\n"},
    {0, 0x0F, "%s Channel mode: %i\n"},      {3, 0xFF, "%s Max bitpool: %i\n"},
    {2, 0xFF, "%s Min bitpool: %i\n"},       {0, 0xF0, "%s Sample frequency: %i\n"},
    {1, 0x0C, "%s Subbands: %i\n"},
};

// Moves the masked bits down to bit 0: 0x15 with mask 0x0C gives 0x04 >> 2 = 1. A mask of 0 must
// not be passed, as it would make the shift 32 bits wide, which is undefined for an int.
int FieldValue(uint8_t byte, uint8_t mask) {
  return (byte & mask) >> std::countr_zero(static_cast<unsigned>(mask));
}

// Fields of a vendor element traced when it is configured.
struct VendorField {
  size_t byte;
  uint8_t mask;
  const char* text;  // fixed trace text
};
// The offsets count from the first codec byte and are used without a check, so each must lie
// inside the element length that CheckConfiguration demands for this codec.
constexpr VendorField kAptXFields[] = {{6, 0x0F, "%s Channel mode: %i\n"},
                                       {6, 0xF0, "%s Sample frequency: %i\n"}};
constexpr VendorField kAptXLLFields[] = {
    {7, 0xF0, "%s Back channel: %i\n"},
    {6, 0x0F, "%s Channel mode: %i\n"},
    {15, 0xFF, "%s Good working block LSB: %i\n"},
    {16, 0xFF, "%s Good working block MSB: %i\n"},
    {11, 0xFF, "%s Initial block LSB: %i\n"},
    {12, 0xFF, "%s Initial block MSB: %i\n"},
    {13, 0xFF, "%s Max SRA rate: %i\n"},
    {7, 0x0F, "%s New capabilities: %i\n"},
    {6, 0xF0, "%s Sample frequency: %i\n"},
    {14, 0xFF, "%s SRA averaging time: %i\n"},
    {9, 0xFF, "%s Target block LSB: %i\n"},
    {10, 0xFF, "%s Target block MSB: %i\n"},
};

// What a local SEID takes in SET_CONFIGURATION.
struct ConfigurableSep {
  const char* configuring;  // fixed trace texts
  const char* unsupported;
  const char* heading;
  uint8_t codecType;
  uint8_t elementLength;  // the MEDIA_CODEC length byte
  size_t samplingByte;    // in the codec bytes
};
// Indexed by ACP SEID minus 1, so the order must follow the codec type values of SBC, aptX and
// aptXLL. The + 2 counts the media type and codec type bytes, which the length byte covers along
// with the codec bytes: for SBC 4 + 2 = 6.
constexpr ConfigurableSep kConfigurableSeps[] = {
    {"%s Configuring as SBC\n", "%s Failed to find supported SBC media configuration\n",
     "%s [SBC CONFIGURATION]\n", avdtp::kCodecTypeSbc, avdtp::kSbcElementSize + 2, 0},
    {"%s Configuring as aptX\n", "%s Failed to find supported aptX media configuration\n",
     "%s [APTX CONFIGURATION]\n", avdtp::kCodecTypeVendor, avdtp::kAptXElementSize + 2,
     avdtp::kVendorSamplingByte},
    {"%s Configuring as aptXLL\n", "%s Failed to find supported aptXLL media configuration\n",
     "%s [APTXLL CONFIGURATION]\n", avdtp::kCodecTypeVendor, avdtp::kAptXLLElementSize + 2,
     avdtp::kVendorSamplingByte},
};

}  // namespace

// ---- The hook ---------------------------------------------------------------------

uint32_t AvdtpProtocol::AvdtpReceivedCommand(AvdtpSignal signal, std::span<const uint8_t> packet) {
  using Handler = uint32_t (AvdtpProtocol::*)(std::span<const uint8_t>);
  // Indexed by signal number, so the order is fixed: GET_ALL_CAPABILITIES, 0x0C, is entry 12.
  // Entry 0 is null, and a handler put in the wrong place would answer another signal's command.
  static constexpr std::array<Handler, kAvdtpLastSignal + 1> kHandlers = {
      nullptr,
      &AvdtpProtocol::AvdtpReceivedDiscoverCommand,
      &AvdtpProtocol::AvdtpReceivedGetCapabilitiesCommand,
      &AvdtpProtocol::AvdtpReceivedSetConfigurationCommand,
      &AvdtpProtocol::AvdtpReceivedGetConfigurationCommand,
      &AvdtpProtocol::AvdtpReceivedReconfigureCommand,
      &AvdtpProtocol::AvdtpReceivedOpenCommand,
      &AvdtpProtocol::AvdtpReceivedStartCommand,
      &AvdtpProtocol::AvdtpReceivedCloseCommand,
      &AvdtpProtocol::AvdtpReceivedSuspendCommand,
      &AvdtpProtocol::AvdtpReceivedAbortCommand,
      &AvdtpProtocol::AvdtpReceivedSecurityControlCommand,
      &AvdtpProtocol::AvdtpReceivedGetAllCapabilitiesCommand,
      &AvdtpProtocol::AvdtpReceivedDelayReportCommand,
  };
  if (!avdtp::IsKnownSignal(signal)) return plat::E_INVALIDARG;
  return (this->*kHandlers[signal])(packet);
}

// ---- Shared steps -----------------------------------------------------------------

uint32_t AvdtpProtocol::CheckMessage(const char* name, std::span<const uint8_t> message,
                                     size_t minimum) {
  // An uninitialised layer gives E_FAIL before the message is looked at. A null or short message
  // gives E_INVALIDARG, with no answer sent from here. The two header bytes are the floor even for
  // a smaller minimum, so after S_OK the bytes up to the minimum can be read.
  if (!CheckInitialized(name)) return plat::E_FAIL;
  if (message.data() == nullptr || message.size() < std::max(minimum, avdtp::kHeaderSize)) {
    DebugTrace(kError, kCat, "%s Invalid parameter\n", name);
    return plat::E_INVALIDARG;
  }
  return plat::S_OK;
}

uint32_t AvdtpProtocol::CheckCommand(const char* name, std::span<const uint8_t> command,
                                     SeidCheck seids) {
  // The state goes first and a failure ends the check, so a SEID is only looked at in a valid
  // state. kAcp reads byte 2 alone, kNone reads no SEID, and kList is left to the loop below.
  uint32_t result = AvdtpIsValidState(command);
  if (result == plat::S_OK && seids == SeidCheck::kAcp) {
    result = AvdtpIsValidAcpSessionId(command, AcpSeidOf(command));
  }
  // START and SUSPEND may name several SEIDs, one per byte from byte 2 on; the first bad one stops
  // the loop. With a bare header the loop does not run, and the state alone decides.
  for (size_t i = avdtp::kHeaderSize;
       seids == SeidCheck::kList && result == plat::S_OK && i < command.size(); ++i) {
    result = AvdtpIsValidAcpSessionId(command, command[i] >> 2);
  }
  if (result != plat::S_OK) {
    DebugTrace(kError, kCat, "%s Failed to validate AVDTP state with status 0x%x\n", name, result);
  }
  return result;
}

// Runs the checks and then the signal's own work. A failed check returns at once, so answer can
// read the SEID byte without a size check of its own; only a failure from answer is traced with
// the failure text. The handlers hold m_lock, and answer may refer to their locals because it runs
// before this returns.
uint32_t AvdtpProtocol::RunCommand(const char* name, std::span<const uint8_t> command,
                                   size_t minimum, SeidCheck seids, const char* failure,
                                   const std::function<uint32_t()>& answer) {
  uint32_t result = CheckMessage(name, command, minimum);
  if (result == plat::S_OK) result = CheckCommand(name, command, seids);
  if (result != plat::S_OK) return result;
  result = answer();
  if (result != plat::S_OK) DebugTrace(kError, kCat, failure, name, result);
  return result;
}

// Creates the packet, sets the label, copies the parameters, runs beforeSend and sends. A negative
// label keeps the one AvdtpCreateCommand has set; an answer passes the label of the command it
// replies to. With sends above 1 the same bytes go out again, label included, until one send
// fails.
uint32_t AvdtpProtocol::SendPacket(const char* name, uint8_t signal, uint8_t messageType, int label,
                                   std::span<const uint8_t> params, const BeforeSend& beforeSend,
                                   int sends) {
  std::vector<uint8_t> packet;
  uint32_t result =
      AvdtpCreateCommand(signal, messageType, &packet, avdtp::kHeaderSize + params.size());
  if (result != plat::S_OK) {
    DebugTrace(kError, kCat, "%s Failed to allocate AVDTP command with status 0x%x\n", name,
               result);
    return result;
  }
  // The label is the high nibble: label 5 on a first byte of 0x02 gives 0x52. The low nibble, with
  // the message type, is kept.
  if (label >= 0) packet[0] = static_cast<uint8_t>((packet[0] & 0x0F) | (label & 0x0F) << 4);
  std::copy(params.begin(), params.end(), packet.begin() + avdtp::kHeaderSize);
  // Runs before the first send and gets the final label. If it fails, the loop below sends
  // nothing, but the packet is still destroyed.
  if (beforeSend) result = beforeSend(avdtp::LabelOf(packet));
  for (int sent = 0; result == plat::S_OK && sent < sends; ++sent) {
    result = AvdtpSendCommand(m_controlChannelId, packet);
    if (result != plat::S_OK) {
      DebugTrace(kError, kCat,
                 sent == 0 ? "%s Failed to send AVDTP command with status 0x%x\n"
                           : "%s Failed to send second AVDTP command with status 0x%x\n",
                 name, result);
    }
  }
  AvdtpDestroyCommand(&packet);
  return result;
}

bool AvdtpProtocol::ReportSampleRate(const char* name, uint32_t rate) {
  if (AudioSampleRateChanged(rate)) return true;
  DebugTrace(kError, kCat, "%s Failed to notify of format change\n", name);
  return false;
}

// Works the rate out again from the stored element of the configured codec and reports it. A codec
// other than aptX and aptXLL falls to the SBC element: 0x21 >> 4 is 2, so 44100. m_sampleRate
// takes the new value even when the report fails.
uint32_t AvdtpProtocol::ReportConfiguredSampleRate(const char* name) {
  const uint8_t nibble =
      m_configuredCodec == A2DP_CODEC_APTX     ? m_aptXElement[avdtp::kVendorSamplingByte] >> 4
      : m_configuredCodec == A2DP_CODEC_APTXLL ? m_aptXLLElement[avdtp::kVendorSamplingByte] >> 4
                                               : m_sbcElement[0] >> 4;
  m_sampleRate = RateOfSamplingNibble(nibble);
  return ReportSampleRate(name, m_sampleRate) ? plat::S_OK : plat::E_FAIL;
}

uint32_t AvdtpProtocol::EnterState(const char* name, AvdtpState state) {
  const uint32_t result = AvdtpSetState(state);
  if (result != plat::S_OK) {
    DebugTrace(kError, kCat, "%s AVDTP failed to transition to new state with status 0x%x\n", name,
               result);
  }
  return result;
}

// The state changes before the accept, so no accept goes out for a state that was refused. The
// changed flag separates the two failures: false means no accept was tried and the caller can
// still reject; true with an error means the send failed after the state had moved, and the state
// is not taken back.
uint32_t AvdtpProtocol::ChangeStateThenAccept(const char* name, AvdtpState state, uint8_t signal,
                                              uint8_t label, bool* changed) {
  const uint32_t result = EnterState(name, state);
  *changed = result == plat::S_OK;
  if (!*changed) return result;
  return SendPacket(name, signal, avdtp::kResponseAccept, label, {});
}

// Enters via, accepts there, then moves to IDLE. The value returned is that of the move to IDLE
// alone: a refused via shows in entered, a failed accept only in the trace, and IDLE is tried in
// both cases.
uint32_t AvdtpProtocol::PassToIdleAndAccept(const char* name, AvdtpState via, uint8_t signal,
                                            uint8_t label, bool* entered) {
  ChangeStateThenAccept(name, via, signal, label, entered);
  return EnterState(name, AVDTP_STATE_IDLE);
}

// ---- DISCOVER -----------------------------------------------------------------------

uint32_t AvdtpProtocol::AvdtpReceivedDiscoverCommand(std::span<const uint8_t> command) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedDiscoverCommand", kCat);
  Lock lock(m_lock);
  uint32_t result = CheckMessage(trace.name(), command, avdtp::kHeaderSize);
  if (result != plat::S_OK) return trace.Return(result);
  // The test comes before CheckCommand, so ABORT answers DISCOVER whatever the state check would
  // say. The result of the abort is dropped and the command counts as handled.
  if (A2dpTestCaseIs(A2DP_TEST_SIG_SMG_BV_24_C, trace.name())) {
    AvdtpAbortRequest();
    return trace.Return(plat::S_OK);
  }
  result = CheckCommand(trace.name(), command, SeidCheck::kNone);
  if (result != plat::S_OK) return trace.Return(result);
  result = AvdtpDiscoverResponse(LabelOf(command));
  if (result != plat::S_OK) {
    DebugTrace(kError, kCat, "%s Failed to send AVDTP command with status 0x%x\n", trace.name(),
               result);
  }
  return trace.Return(result);
}

uint32_t AvdtpProtocol::AvdtpDiscoverResponse(uint8_t label) {
  ScopedTrace trace("AvdtpProtocol::AvdtpDiscoverResponse", kCat);
  // The received-command handler already holds m_lock here. The mutex is recursive, so the same
  // thread can take it again, and the method also works when called by itself.
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  // S_OK without a packet: the handler sees success, and the phone gets no answer.
  if (A2dpTestCaseIs(A2DP_TEST_SIG_SMG_BV_23_C, trace.name())) return trace.Return(plat::S_OK);
  // For a sink the answer to 50 01 is 52 01 04 08: 04 is SEID 1 << 2 and 08 is the sink bit.
  // Without the sink role the last byte is 0.
  const uint8_t entry[] = {kDiscoverSeidByte, static_cast<uint8_t>(m_sinkRole ? kTsepSink : 0x00)};
  return trace.Return(
      SendPacket(trace.name(), AVDTP_COMMAND_TYPE_DISCOVER, avdtp::kResponseAccept, label, entry));
}

// ---- GET_CAPABILITIES and GET_ALL_CAPABILITIES --------------------------------------

uint32_t AvdtpProtocol::AvdtpReceivedGetCapabilitiesCommand(std::span<const uint8_t> command) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedGetCapabilitiesCommand", kCat);
  Lock lock(m_lock);
  return trace.Return(RunCommand(
      trace.name(), command, kSeidCommandSize, SeidCheck::kAcp, kSendFailed, [&]() -> uint32_t {
        // The ACP SEID doubles as the codec type, since the local SEIDs use the
        // AVDTP_SEP_CODEC_TYPE values as their numbers.
        return AvdtpGetCapabilitiesResponse(LabelOf(command), AcpSeidOf(command));
      }));
}

uint32_t AvdtpProtocol::AvdtpReceivedGetAllCapabilitiesCommand(std::span<const uint8_t> command) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedGetAllCapabilitiesCommand", kCat);
  Lock lock(m_lock);
  // RunCommand does not fit here, because the refusal below has to come between the message check
  // and the state and SEID checks.
  uint32_t result = CheckMessage(trace.name(), command, avdtp::kHeaderSize + 1);
  if (result != plat::S_OK) return trace.Return(result);
  // Read once and kept, since each call reads the store again and the trace must name the value
  // that was compared.
  const uint32_t testCase = A2dpGetTestCase();
  // Both tests refuse with error 0x19, so 50 0C 1C gets 53 0C 19 and SEID 7 is not checked. Their
  // added bytes go into the GET_CAPABILITIES answer instead.
  if (testCase == A2DP_TEST_SIG_SMG_BI_30_C || testCase == A2DP_TEST_SIG_SMG_BV_31_C) {
    A2dpTraceTestCase(trace.name(), testCase);
    return trace.Return(AvdtpReject(command, 0, kErrorNotSupportedCommand));
  }
  result = CheckCommand(trace.name(), command, SeidCheck::kAcp);
  if (result != plat::S_OK) return trace.Return(result);
  result = AvdtpGetAllCapabilitiesResponse(LabelOf(command), AcpSeidOf(command));
  if (result != plat::S_OK) {
    DebugTrace(kError, kCat, "%s Failed to send AVDTP command with status 0x%x\n", trace.name(),
               result);
  }
  return trace.Return(result);
}

// Both capability answers are built here, so they differ only in their signal and extra bytes,
// which go after the local elements. An unknown codec type returns E_INVALIDARG before anything is
// sent.
uint32_t AvdtpProtocol::SendCapabilitiesAnswer(const char* name, uint8_t signal, uint8_t label,
                                               uint8_t codecType, std::span<const uint8_t> extra) {
  std::vector<uint8_t> params;
  if (!avdtp::AppendLocalCapabilities(&params, codecType, m_dualRate, m_samplingFrequencyBits)) {
    DebugTrace(kError, kCat, "%s Unknown AVDTP codec type\n", name);
    return plat::E_INVALIDARG;
  }
  params.insert(params.end(), extra.begin(), extra.end());
  return SendPacket(name, signal, avdtp::kResponseAccept, label, params);
}

uint32_t AvdtpProtocol::AvdtpGetCapabilitiesResponse(uint8_t label, uint8_t codecType) {
  ScopedTrace trace("AvdtpProtocol::AvdtpGetCapabilitiesResponse", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  static constexpr const char* kEncountered[] = {
      nullptr, "%s Encountered AVDTP_SEP_CODEC_TYPE_SBC\n",
      "%s Encountered AVDTP_SEP_CODEC_TYPE_APTX\n", "%s Encountered AVDTP_SEP_CODEC_TYPE_APTXLL\n"};
  // A size of 0 means an unknown codec type, so this test keeps the index inside the table and off
  // its null entry. The table order has to follow the codec type values.
  if (ElementSizeOf(codecType) != 0) DebugTrace(kInfo, kCat, kEncountered[codecType], trace.name());
  std::span<const uint8_t> extra;
  const uint32_t testCase = A2dpGetTestCase();
  if (testCase == A2DP_TEST_SIG_SMG_BI_30_C) extra = kUndefinedElement;
  if (testCase == A2DP_TEST_SIG_SMG_BV_31_C) extra = kTwentyNineBytes;
  if (!extra.empty()) A2dpTraceTestCase(trace.name(), testCase);
  return trace.Return(SendCapabilitiesAnswer(trace.name(), AVDTP_COMMAND_TYPE_GET_CAPABILITIES,
                                             label, codecType, extra));
}

uint32_t AvdtpProtocol::AvdtpGetAllCapabilitiesResponse(uint8_t label, uint8_t codecType) {
  ScopedTrace trace("AvdtpProtocol::AvdtpGetAllCapabilitiesResponse", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  std::span<const uint8_t> extra;
  const uint32_t testCase = A2dpGetTestCase();
  // One value was read, so at most one of the three can match. Values 9 and 16 are absent because
  // the handler refuses the command for them.
  if (testCase == A2DP_TEST_SIG_SMG_BI_35_C) extra = kProtectionAndDelay;
  if (testCase == A2DP_TEST_SIG_SMG_BI_36_C) extra = kUndefinedElement;
  if (testCase == A2DP_TEST_SIG_SMG_BV_28_C) extra = kProtectionDelayUndefined;
  if (!extra.empty()) A2dpTraceTestCase(trace.name(), testCase);
  return trace.Return(SendCapabilitiesAnswer(trace.name(), AVDTP_COMMAND_TYPE_GET_ALL_CAPABILITIES,
                                             label, codecType, extra));
}

// ---- SET_CONFIGURATION ----------------------------------------------------------------

uint32_t AvdtpProtocol::AvdtpReceivedSetConfigurationCommand(std::span<const uint8_t> command) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedSetConfigurationCommand", kCat);
  const char* name = trace.name();
  Lock lock(m_lock);
  // Four bytes at least: the ACP SEID in byte 2 and the phone's own SEID in byte 3. That also
  // keeps subspan(4) below valid; with exactly four bytes it is empty and no codec can be found.
  uint32_t result = CheckMessage(name, command, avdtp::kHeaderSize + 2);
  if (result == plat::S_OK) result = CheckCommand(name, command, SeidCheck::kAcp);
  if (result != plat::S_OK) return trace.Return(result);
  const uint8_t acpSeid = AcpSeidOf(command);

  // The elements must fill the message exactly and hold a MEDIA_CODEC.
  std::vector<avdtp::CapabilityElement> elements;
  size_t stoppedAt = 0;
  const avdtp::ElementWalk walk =
      avdtp::WalkCapabilityElements(command.subspan(4), &elements, &stoppedAt);
  std::span<const uint8_t> codec;
  for (const auto& e : elements) {
    DebugTrace(kInfo, kCat, "%s Service category %s (0x%x)\n", name,
               NameOf(AvdtpServiceCategoryNames, e.category), e.category);
    // If the element occurs twice, the last one is used. The span stays empty when there is none,
    // which is refused below.
    if (e.category == AVDTP_SERVICE_CATEGORY_MEDIA_CODEC) codec = e.bytes;
  }
  // 0 means no refusal so far. From here on error, not result, decides between accept and reject;
  // result is what the caller of this method gets.
  uint8_t error = 0;
  if (walk == avdtp::ElementWalk::kBadCategory) {
    error = kErrorBadServiceCategory;
  } else if (walk == avdtp::ElementWalk::kRunsPast || codec.empty()) {
    DebugTrace(kError, kCat, "%s Invalid payload format\n", name);
    error = kErrorBadPayloadFormat;
  } else {
    error = CheckConfiguration(name, acpSeid, codec);
  }

  // Until the accept has gone out, a failure leaves every field as it was
  // and the phone gets the signal's reject.
  const auto savedSbc = m_sbcElement;
  const auto savedAptX = m_aptXElement;
  const auto savedAptXLL = m_aptXLLElement;
  const A2dpCodecSelection savedCodec = m_configuredCodec;
  const uint32_t savedRate = m_sampleRate;
  const uint8_t savedLocal = m_localSeid;
  const uint8_t savedRemote = m_remoteSeid;
  // True once StoreConfiguration has succeeded: the driver may then hold the new rate and has to
  // be told again if the configuration is undone.
  bool stored = false;
  // With an error already set, && skips the store, so a refused message touches neither the fields
  // nor the driver.
  if (error == 0 && !StoreConfiguration(name, acpSeid, codec)) {
    error = kErrorUnsupportedConfiguration;
    // A message refused by the checks above leaves result at S_OK, so it counts as handled once
    // its reject is out; a rate the driver refuses is returned as a failure even then.
    result = plat::E_FAIL;
  } else {
    stored = error == 0;
  }
  if (error == 0) {
    m_localSeid = acpSeid;
    m_remoteSeid = command[3] >> 2;
    bool changed = false;
    result = SetConfigurationAccept(name, LabelOf(command), &changed);
    if (result != plat::S_OK) {
      DebugTrace(kError, kCat,
                 "%s Failed to send AVDTP set configuration response with status 0x%x\n", name,
                 result);
    }
    // Only a refused state leads to the reject. Once CONFIGURED is entered the new configuration
    // stays, even if the send or the later rate report fails, and that failure is only returned.
    if (!changed) error = avdtp::kErrorBadState;
  }
  if (error == 0) return trace.Return(result);
  // The driver was told the new rate: it gets the one kept back.
  if (stored && m_sampleRate != savedRate) (void)ReportSampleRate(name, savedRate);
  m_sbcElement = savedSbc;
  m_aptXElement = savedAptX;
  m_aptXLLElement = savedAptXLL;
  m_configuredCodec = savedCodec;
  m_sampleRate = savedRate;
  m_localSeid = savedLocal;
  m_remoteSeid = savedRemote;
  const uint32_t rejected = AvdtpReject(command, acpSeid, error);
  if (rejected != plat::S_OK) {
    DebugTrace(kError, kCat, "%s Failed to send AVDTP rejection with status 0x%x\n", name,
               rejected);
    return trace.Return(rejected);
  }
  return trace.Return(result);
}

// Changes no field and returns 0 or the error for the reject. acpSeid - 1 indexes the table, so it
// has to be 1 to 3; the handler runs its SEID check first.
uint8_t AvdtpProtocol::CheckConfiguration(const char* name, uint8_t acpSeid,
                                          std::span<const uint8_t> e) {
  // The size test comes first, so the media type and codec type bytes exist when they are read.
  // Only the upper four bits hold the media type.
  if (e.size() < kCodecBytes || (e[kMediaType] & 0xF0) != avdtp::kMediaTypeAudio) {
    DebugTrace(kError, kCat, "%s Failed to find audio configuration\n", name);
    return kErrorUnsupportedConfiguration;
  }
  const ConfigurableSep& sep = kConfigurableSeps[acpSeid - 1];
  DebugTrace(kError, kCat, sep.configuring, name);
  bool supported = e[kCodecType] == sep.codecType && e[kLength] == sep.elementLength;
  if (supported) {
    // Only rates this side offers, and one value at least in every field.
    const uint8_t sampling = e[kCodecBytes + sep.samplingByte] >> 4;
    // With offered bits 0x3, a nibble of 0x2 passes, 0x4 fails for a rate that is not offered, and
    // 0x0 fails for naming none. 0x3, with both offered bits, passes too.
    supported = sampling != 0 && (sampling & ~m_samplingFrequencyBits) == 0;
    if (sep.codecType == avdtp::kCodecTypeSbc) {
      for (const SbcField& f : kSbcFields) {
        // The bitpool bytes have mask 0xFF and are left out, so they may be 0. Byte 1 as 0x15 has
        // a bit in each of its three fields; as 0x11 it has none in 0x0C and is refused.
        if (f.mask != 0xFF && (e[kCodecBytes + f.byte] & f.mask) == 0) supported = false;
      }
    }
  }
  if (!supported) {
    DebugTrace(kError, kCat, sep.unsupported, name);
    return kErrorUnsupportedConfiguration;
  }
  return 0;
}

// Takes an element that CheckConfiguration has passed, tells the driver a new rate, and only then
// stores the bytes and the codec. A refused rate returns false with m_sampleRate already changed,
// so the caller must put the fields back.
bool AvdtpProtocol::StoreConfiguration(const char* name, uint8_t acpSeid,
                                       std::span<const uint8_t> e) {
  const ConfigurableSep& sep = kConfigurableSeps[acpSeid - 1];
  // The length also counts the media type and codec type, so SBC has 6 - 2 = 4 codec bytes.
  // CheckConfiguration has fixed this number, which makes the copies below fit their arrays.
  const std::span<const uint8_t> bytes = e.subspan(kCodecBytes, e[kLength] - 2u);
  DebugTrace(kInfo, kCat, sep.heading, name);
  const uint8_t sampling = bytes[sep.samplingByte] >> 4;
  if (acpSeid == AVDTP_SEP_CODEC_TYPE_SBC) {
    for (const SbcField& f : kSbcFields) {
      // 21 15 02 35 is traced as allocation method 1, block length 1, channel mode 1, max bitpool
      // 53, min bitpool 2, sample frequency 2 and subbands 1: raw field bits, not Hz or block
      // counts.
      DebugTrace(kInfo, kCat, f.text, name, FieldValue(bytes[f.byte], f.mask));
    }
    m_sampleRate = RateOfSamplingNibble(sampling);
    DebugTrace(kInfo, kCat, "%s Sample rate changed to %lu Hz\n", name,
               static_cast<unsigned long>(m_sampleRate));
    if (!ReportSampleRate(name, m_sampleRate)) return false;
    std::copy(bytes.begin(), bytes.end(), m_sbcElement.begin());
    m_configuredCodec = A2DP_CODEC_SBC;
    return true;
  }
  const bool lowLatency = acpSeid == AVDTP_SEP_CODEC_TYPE_APTXLL;
  for (const VendorField& f : lowLatency ? std::span<const VendorField>(kAptXLLFields)
                                         : std::span<const VendorField>(kAptXFields)) {
    DebugTrace(kInfo, kCat, f.text, name, FieldValue(bytes[f.byte], f.mask));
  }
  uint8_t* stored = lowLatency ? m_aptXLLElement.data() : m_aptXElement.data();
  // Compared with the last element of this same codec, not with m_sampleRate, while SBC reports
  // its rate each time. If the nibble is unchanged, m_sampleRate is set later, when
  // SetConfigurationAccept reports the rate of the configured codec.
  if (sampling != stored[avdtp::kVendorSamplingByte] >> 4) {
    m_sampleRate = RateOfSamplingNibble(sampling);
    DebugTrace(kInfo, kCat, "%s Sample rate changed to %lu Hz\n", name,
               static_cast<unsigned long>(m_sampleRate));
    if (!ReportSampleRate(name, m_sampleRate)) return false;
  } else {
    DebugTrace(kInfo, kCat, "%s Sample rate did not change\n", name);
  }
  std::copy(bytes.begin(), bytes.end(), stored);
  m_configuredCodec = lowLatency ? A2DP_CODEC_APTXLL : A2DP_CODEC_APTX;
  return true;
}

uint32_t AvdtpProtocol::SetConfigurationAccept(const char* name, uint8_t label, bool* changed) {
  const uint32_t result = ChangeStateThenAccept(
      name, AVDTP_STATE_CONFIGURED, AVDTP_COMMAND_TYPE_SET_CONFIGURATION, label, changed);
  if (result != plat::S_OK) return result;
  // The accept has gone out: a refused report is only returned.
  return ReportConfiguredSampleRate(name);
}

uint32_t AvdtpProtocol::AvdtpSetConfigurationResponse(uint8_t label) {
  ScopedTrace trace("AvdtpProtocol::AvdtpSetConfigurationResponse", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  bool changed = false;
  return trace.Return(SetConfigurationAccept(trace.name(), label, &changed));
}

// ---- GET_CONFIGURATION and RECONFIGURE ------------------------------------------------

uint32_t AvdtpProtocol::AvdtpReceivedGetConfigurationCommand(std::span<const uint8_t> command) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedGetConfigurationCommand", kCat);
  Lock lock(m_lock);
  return trace.Return(RunCommand(
      trace.name(), command, kSeidCommandSize, SeidCheck::kAcp, kSendFailed, [&]() -> uint32_t {
        return AvdtpGetConfigurationResponse(LabelOf(command), AcpSeidOf(command));
      }));
}

// Answers with the stored element of the codec that was asked for, not with the capabilities, also
// when another codec is the configured one.
uint32_t AvdtpProtocol::AvdtpGetConfigurationResponse(uint8_t label, uint8_t codecType) {
  ScopedTrace trace("AvdtpProtocol::AvdtpGetConfigurationResponse", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  std::span<const uint8_t> element;
  switch (codecType) {
    case AVDTP_SEP_CODEC_TYPE_SBC: element = m_sbcElement; break;
    case AVDTP_SEP_CODEC_TYPE_APTX: element = m_aptXElement; break;
    case AVDTP_SEP_CODEC_TYPE_APTXLL: element = m_aptXLLElement; break;
    default:
      DebugTrace(kError, kCat, "%s Unknown AVDTP codec type\n", trace.name());
      return trace.Return(plat::E_INVALIDARG);
  }
  std::vector<uint8_t> params;
  avdtp::AppendMediaTransportCapability(&params);
  avdtp::AppendMediaCodecCapability(
      &params,
      codecType == AVDTP_SEP_CODEC_TYPE_SBC ? avdtp::kCodecTypeSbc : avdtp::kCodecTypeVendor,
      element);
  return trace.Return(SendPacket(trace.name(), AVDTP_COMMAND_TYPE_GET_CONFIGURATION,
                                 avdtp::kResponseAccept, label, params));
}

uint32_t AvdtpProtocol::AvdtpReceivedReconfigureCommand(std::span<const uint8_t> command) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedReconfigureCommand", kCat);
  Lock lock(m_lock);
  return trace.Return(RunCommand(
      trace.name(), command, kSeidCommandSize, SeidCheck::kAcp, kRejectionFailed,
      [&]() -> uint32_t {
        // Each RECONFIGURE that passes the checks is refused: with 0x14 while no local SEID is
        // set, with 0x19 once one is.
        return AvdtpReject(command, AcpSeidOf(command),
                           m_localSeid == kNoSeid ? kErrorSepNotInUse : kErrorNotSupportedCommand);
      }));
}

// ---- OPEN, START, SUSPEND ---------------------------------------------------------------

uint32_t AvdtpProtocol::AvdtpReceivedOpenCommand(std::span<const uint8_t> command) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedOpenCommand", kCat);
  Lock lock(m_lock);
  return trace.Return(
      RunCommand(trace.name(), command, kSeidCommandSize, SeidCheck::kAcp, kSendFailed,
                 [&]() -> uint32_t { return AvdtpOpenResponse(LabelOf(command)); }));
}

// Unlike START and SUSPEND, the accept goes out before the state changes. A failed send leaves the
// state alone, and a refused state is returned when the phone already has its accept.
uint32_t AvdtpProtocol::AvdtpOpenResponse(uint8_t label) {
  ScopedTrace trace("AvdtpProtocol::AvdtpOpenResponse", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  uint32_t result =
      SendPacket(trace.name(), AVDTP_COMMAND_TYPE_OPEN, avdtp::kResponseAccept, label, {});
  if (result != plat::S_OK) return trace.Return(result);
  return trace.Return(EnterState(trace.name(), AVDTP_STATE_OPEN));
}

// Shared by START and SUSPEND, which differ only in the state to enter; the signal of the accept
// is taken from the command. If the state is refused, the phone gets the bad-state error and the
// state's own failure is still returned. A failed send gets no reject, because the state has
// already moved.
uint32_t AvdtpProtocol::RunStreamCommand(const char* name, std::span<const uint8_t> command,
                                         AvdtpState state) {
  return RunCommand(name, command, avdtp::kHeaderSize, SeidCheck::kList, kSendFailed,
                    [&]() -> uint32_t {
                      bool changed = false;
                      const uint32_t result = ChangeStateThenAccept(
                          name, state, avdtp::SignalOf(command), LabelOf(command), &changed);
                      if (!changed) AvdtpReject(command, 0, avdtp::kErrorBadState);
                      return result;
                    });
}

uint32_t AvdtpProtocol::AvdtpReceivedStartCommand(std::span<const uint8_t> command) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedStartCommand", kCat);
  Lock lock(m_lock);
  return trace.Return(RunStreamCommand(trace.name(), command, AVDTP_STATE_STREAMING));
}

uint32_t AvdtpProtocol::AvdtpStartResponse(uint8_t label) {
  ScopedTrace trace("AvdtpProtocol::AvdtpStartResponse", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  bool changed = false;
  return trace.Return(ChangeStateThenAccept(trace.name(), AVDTP_STATE_STREAMING,
                                            AVDTP_COMMAND_TYPE_START, label, &changed));
}

uint32_t AvdtpProtocol::AvdtpReceivedSuspendCommand(std::span<const uint8_t> command) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedSuspendCommand", kCat);
  Lock lock(m_lock);
  // A suspended stream goes back to OPEN, from which a later START can enter STREAMING again.
  return trace.Return(RunStreamCommand(trace.name(), command, AVDTP_STATE_OPEN));
}

uint32_t AvdtpProtocol::AvdtpSuspendResponse(uint8_t label) {
  ScopedTrace trace("AvdtpProtocol::AvdtpSuspendResponse", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  bool changed = false;
  return trace.Return(ChangeStateThenAccept(trace.name(), AVDTP_STATE_OPEN,
                                            AVDTP_COMMAND_TYPE_SUSPEND, label, &changed));
}

// ---- CLOSE and ABORT ------------------------------------------------------------------

uint32_t AvdtpProtocol::AvdtpReceivedCloseCommand(std::span<const uint8_t> command) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedCloseCommand", kCat);
  Lock lock(m_lock);
  return trace.Return(RunCommand(
      trace.name(), command, kSeidCommandSize, SeidCheck::kAcp, kSendFailed, [&]() -> uint32_t {
        bool entered = false;
        const uint32_t result = PassToIdleAndAccept(
            trace.name(), AVDTP_STATE_CLOSED, AVDTP_COMMAND_TYPE_CLOSE, LabelOf(command), &entered);
        // CLOSED was refused, so no accept has gone out and the reject is the only answer. IDLE
        // was tried all the same, and result tells how that went, not how the reject did.
        if (!entered) AvdtpReject(command, 0, avdtp::kErrorBadState);
        return result;
      }));
}

uint32_t AvdtpProtocol::AvdtpCloseResponse(uint8_t label) {
  ScopedTrace trace("AvdtpProtocol::AvdtpCloseResponse", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  bool entered = false;
  return trace.Return(PassToIdleAndAccept(trace.name(), AVDTP_STATE_CLOSED,
                                          AVDTP_COMMAND_TYPE_CLOSE, label, &entered));
}

// ABORT is never rejected: when ABORTING cannot be entered the phone gets no
// accept, and the stream still ends in IDLE where it can.
uint32_t AvdtpProtocol::AvdtpReceivedAbortCommand(std::span<const uint8_t> command) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedAbortCommand", kCat);
  Lock lock(m_lock);
  return trace.Return(
      RunCommand(trace.name(), command, kSeidCommandSize, SeidCheck::kAcp, kSendFailed,
                 [&]() -> uint32_t { return AvdtpAbortResponse(LabelOf(command)); }));
}

// Returns S_OK when IDLE is reached, even if ABORTING was refused and no accept went out.
uint32_t AvdtpProtocol::AvdtpAbortResponse(uint8_t label) {
  ScopedTrace trace("AvdtpProtocol::AvdtpAbortResponse", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  bool entered = false;
  return trace.Return(PassToIdleAndAccept(trace.name(), AVDTP_STATE_ABORTING,
                                          AVDTP_COMMAND_TYPE_ABORT, label, &entered));
}

// ---- SECURITY_CONTROL and DELAY_REPORT ----------------------------------------------------

uint32_t AvdtpProtocol::AvdtpReceivedSecurityControlCommand(std::span<const uint8_t> command) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedSecurityControlCommand", kCat);
  Lock lock(m_lock);
  return trace.Return(RunCommand(
      trace.name(), command, kSeidCommandSize, SeidCheck::kAcp, kRejectFailed, [&]() -> uint32_t {
        // Each command that passes the checks is refused with 0x19; whatever follows the SEID is
        // not looked at here.
        return AvdtpReject(command, AcpSeidOf(command), kErrorNotSupportedCommand);
      }));
}

uint32_t AvdtpProtocol::AvdtpReceivedDelayReportCommand(std::span<const uint8_t> command) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedDelayReportCommand", kCat);
  Lock lock(m_lock);
  // Three bytes are enough, since the delay value after the SEID is not used: the command is
  // refused just like SECURITY_CONTROL.
  return trace.Return(RunCommand(
      trace.name(), command, kSeidCommandSize, SeidCheck::kAcp, kRejectFailed,
      [&] { return AvdtpReject(command, AcpSeidOf(command), kErrorNotSupportedCommand); }));
}
