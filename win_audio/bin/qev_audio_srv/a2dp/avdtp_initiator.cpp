// The device as AVDTP initiator: the requests this side sends and the
// handlers of the phone's accepts and rejects. The set-up is a chain in
// which each answer starts the next step: DISCOVER, a capability request per
// kept remote end point (lowest SEID first), SET_CONFIGURATION, OPEN, then
// the media channel. Every reject in the chain but that of
// GET_ALL_CAPABILITIES ends in ABORT. Nothing here times an answer out. The
// trace texts are fixed texts that log filters match.
#include <array>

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

// GET_ALL_CAPABILITIES is asked only when m_avdtpVersion equals this value; otherwise
// ProbeOrConfigure uses GET_CAPABILITIES.
constexpr uint16_t kVersionWithAllCapabilities = 0x0103;
// The SEID byte of CLOSE under the qualification switch: SEID 15.
constexpr uint8_t kCloseSeidByteUnderTest = 0x3C;

constexpr const char* kAbortFailed = "%s Failed to send AVDTP abort request with status 0x%x\n";

// The SEID in bits 7..2 of a SEID byte (0xFC for no SEID).
uint8_t SeidByte(uint8_t seid) { return static_cast<uint8_t>((seid & 0x3F) << 2); }

}  // namespace

// ---- The hooks ----------------------------------------------------------------------

uint32_t AvdtpProtocol::AvdtpReceivedResponse(AvdtpSignal signal, std::span<const uint8_t> packet) {
  using Handler = uint32_t (AvdtpProtocol::*)(std::span<const uint8_t>);
  // Indexed by the signal number, so the order of the entries is the order of the AVDTP signals:
  // OPEN is 6, ABORT is 10. Slot 0 is null because no signal has that number. An entry left out
  // would shift the ones after it and leave a null at the end without a compile error.
  static constexpr std::array<Handler, kAvdtpLastSignal + 1> kHandlers = {
      nullptr,
      &AvdtpProtocol::AvdtpReceivedDiscoverResponse,
      &AvdtpProtocol::AvdtpReceivedGetCapabilitiesResponse,
      &AvdtpProtocol::AvdtpReceivedSetConfigurationResponse,
      &AvdtpProtocol::AvdtpReceivedGetConfigurationResponse,
      &AvdtpProtocol::AvdtpReceivedReconfigureResponse,
      &AvdtpProtocol::AvdtpReceivedOpenResponse,
      &AvdtpProtocol::AvdtpReceivedStartResponse,
      &AvdtpProtocol::AvdtpReceivedCloseResponse,
      &AvdtpProtocol::AvdtpReceivedSuspendResponse,
      &AvdtpProtocol::AvdtpReceivedAbortResponse,
      &AvdtpProtocol::AvdtpReceivedSecurityControlResponse,
      &AvdtpProtocol::AvdtpReceivedGetAllCapabilitiesResponse,
      &AvdtpProtocol::AvdtpReceivedDelayReportResponse,
  };
  // Has to come before the lookup: the signal is used as an index unchecked, and slot 0 must not
  // be called.
  if (!avdtp::IsKnownSignal(signal)) return plat::E_INVALIDARG;
  return (this->*kHandlers[signal])(packet);
}

uint32_t AvdtpProtocol::AvdtpReceivedReject(AvdtpSignal signal, std::span<const uint8_t> packet) {
  using Handler = uint32_t (AvdtpProtocol::*)(std::span<const uint8_t>);
  // Same indexing as the table of accepts; a change to the signals has to be made in both.
  static constexpr std::array<Handler, kAvdtpLastSignal + 1> kHandlers = {
      nullptr,
      &AvdtpProtocol::AvdtpReceivedDiscoverReject,
      &AvdtpProtocol::AvdtpReceivedGetCapabilitiesReject,
      &AvdtpProtocol::AvdtpReceivedSetConfigurationReject,
      &AvdtpProtocol::AvdtpReceivedGetConfigurationReject,
      &AvdtpProtocol::AvdtpReceivedReconfigureReject,
      &AvdtpProtocol::AvdtpReceivedOpenReject,
      &AvdtpProtocol::AvdtpReceivedStartReject,
      &AvdtpProtocol::AvdtpReceivedCloseReject,
      &AvdtpProtocol::AvdtpReceivedSuspendReject,
      &AvdtpProtocol::AvdtpReceivedAbortReject,
      &AvdtpProtocol::AvdtpReceivedSecurityControlReject,
      &AvdtpProtocol::AvdtpReceivedGetAllCapabilitiesReject,
      &AvdtpProtocol::AvdtpReceivedDelayReportReject,
  };
  if (!avdtp::IsKnownSignal(signal)) return plat::E_INVALIDARG;
  return (this->*kHandlers[signal])(packet);
}

// ---- Requests -----------------------------------------------------------------------

uint32_t AvdtpProtocol::SendRequest(const char* name, uint8_t signal, uint8_t seidByte) {
  // The payload of the stream requests is this one byte, already shifted by the caller, which lets
  // CLOSE pass a fixed one under its test case.
  const uint8_t params[] = {seidByte};
  return SendPacket(name, signal, avdtp::kCommand, -1, params);
}

uint32_t AvdtpProtocol::AvdtpDiscoverRequest() {
  ScopedTrace trace("AvdtpProtocol::AvdtpDiscoverRequest", kCat);
  // m_lock is recursive, and has to be: the steps call one another while holding it, for example a
  // DISCOVER answer that leads to ProbeOrConfigure and on into a request that locks again.
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  // Under this test case the same empty DISCOVER goes out marked as a general reject instead of a
  // command.
  const uint8_t type = A2dpTestCaseIs(A2DP_TEST_SIG_SMG_BI_02_C, trace.name())
                           ? avdtp::kGeneralReject
                           : avdtp::kCommand;
  return trace.Return(SendPacket(trace.name(), AVDTP_COMMAND_TYPE_DISCOVER, type, -1, {}));
}

// The record's label is the packet's, so that the answer finds the record.
uint32_t AvdtpProtocol::SendCapabilityRequest(const char* name, uint8_t signal, uint8_t seid,
                                              bool withSeid) {
  // Both callers hold m_lock across the send and the label update, so the handler of the answer,
  // which takes the same lock, cannot look for the label before it is stored. The callback
  // captures locals by reference and so must run within SendPacket.
  const uint8_t params[] = {SeidByte(seid)};
  return SendPacket(name, signal, avdtp::kCommand, -1,
                    std::span<const uint8_t>(params, withSeid ? 1 : 0),
                    [&](uint8_t label) -> uint32_t {
                      const auto found = m_remoteSeps.find(seid);
                      // A SEID that DISCOVER did not leave in the map has no record to carry the
                      // label, and its answer could not be matched, so the callback reports
                      // failure.
                      if (found == m_remoteSeps.end()) {
                        DebugTrace(kError, kCat, "%s Failed to find SEP at specified SEID {%lu}\n",
                                   name, static_cast<unsigned long>(seid));
                        return plat::E_FAIL;
                      }
                      found->second.SetTransactionId(label);
                      return plat::S_OK;
                    });
}

uint32_t AvdtpProtocol::AvdtpGetCapabilitiesRequest(uint8_t seid) {
  ScopedTrace trace("AvdtpProtocol::AvdtpGetCapabilitiesRequest", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  // The test case sends the request without its SEID byte. The label is still recorded under
  // `seid`, so an answer would find the same end point.
  const bool withSeid = !A2dpTestCaseIs(A2DP_TEST_SIG_SMG_BI_05_C, trace.name());
  return trace.Return(
      SendCapabilityRequest(trace.name(), AVDTP_COMMAND_TYPE_GET_CAPABILITIES, seid, withSeid));
}

uint32_t AvdtpProtocol::AvdtpGetAllCapabilitiesRequest(uint8_t seid) {
  ScopedTrace trace("AvdtpProtocol::AvdtpGetAllCapabilitiesRequest", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  // As in AvdtpGetCapabilitiesRequest, only the SEID byte is dropped; the label is still recorded.
  const bool withSeid = !A2dpTestCaseIs(A2DP_TEST_SIG_SMG_BI_33_C, trace.name());
  return trace.Return(
      SendCapabilityRequest(trace.name(), AVDTP_COMMAND_TYPE_GET_ALL_CAPABILITIES, seid, withSeid));
}

uint32_t AvdtpProtocol::AvdtpSetConfigurationRequest() {
  ScopedTrace trace("AvdtpProtocol::AvdtpSetConfigurationRequest", kCat);
  const char* name = trace.name();
  Lock lock(m_lock);
  if (!CheckInitialized(name)) return trace.Return(plat::E_FAIL);
  // Leaves out SET_CONFIGURATION and goes straight to OPEN. It returns before
  // AvdtpInitializeConfiguration, so no end point or codec is chosen on this path.
  if (A2dpTestCaseIs(A2DP_TEST_SIG_SMG_BI_17_C, name)) return trace.Return(AvdtpOpenRequest());

  // Chooses the remote and local SEIDs, the codec and the narrowed element, all of which the
  // packet below is built from, so it has to run first.
  const uint32_t result = AvdtpInitializeConfiguration();
  if (result != plat::S_OK) {
    DebugTrace(kError, kCat, "%s Failed to initialize configuration with status 0x%x\n", name,
               result);
    // A failed ABORT is only traced; the caller gets the configuration error, which is the cause.
    if (AvdtpAbortRequest() != plat::S_OK) {
      DebugTrace(kError, kCat, "%s Failed to send AVDTP abort request\n", name);
    }
    return trace.Return(result);
  }
  // The acceptor's SEID comes first, then ours. Remote SEID 5 and local SEID 1 give 0x14 and 0x04.
  std::vector<uint8_t> params = {SeidByte(m_remoteSeid), SeidByte(m_localSeid)};
  if (A2dpTestCaseIs(A2DP_TEST_TRA_BTR_BI_01_C, name)) {
    // MEDIA_TRANSPORT with a content byte it should not have.
    params.insert(params.end(), {AVDTP_SERVICE_CATEGORY_MEDIA_TRANSPORT, 0x01, 0x00});
  } else {
    avdtp::AppendMediaTransportCapability(&params);
  }
  // The element goes out as AvdtpInitializeConfiguration left it. With SBC the parameters are 2
  // SEID bytes, 2 for the transport and 8 for the codec, 12 in all.
  switch (m_configuredCodec) {
    case A2DP_CODEC_APTX:
      avdtp::AppendMediaCodecCapability(&params, avdtp::kCodecTypeVendor, m_aptXElement);
      break;
    case A2DP_CODEC_APTXLL:
      avdtp::AppendMediaCodecCapability(&params, avdtp::kCodecTypeVendor, m_aptXLLElement);
      break;
    default: avdtp::AppendMediaCodecCapability(&params, avdtp::kCodecTypeSbc, m_sbcElement); break;
  }
  // The test case asks SendPacket for two sends of the same request. The empty argument before it
  // means that no label is recorded, since the answer to SET_CONFIGURATION is not matched to an
  // end point by label.
  const int sends = A2dpTestCaseIs(A2DP_TEST_SIG_SMG_BI_08_C, name) ? 2 : 1;
  return trace.Return(SendPacket(name, AVDTP_COMMAND_TYPE_SET_CONFIGURATION, avdtp::kCommand, -1,
                                 params, {}, sends));
}

uint32_t AvdtpProtocol::AvdtpOpenRequest() {
  ScopedTrace trace("AvdtpProtocol::AvdtpOpenRequest", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  // Here OPEN is not sent: the state moves to OPEN as if the phone had accepted, and START follows
  // at once. If the state change is refused, nothing goes out.
  if (A2dpTestCaseIs(A2DP_TEST_SIG_SMG_BI_20_C, trace.name())) {
    const uint32_t result = EnterState(trace.name(), AVDTP_STATE_OPEN);
    if (result != plat::S_OK) return trace.Return(result);
    return trace.Return(AvdtpStartRequest());
  }
  return trace.Return(SendRequest(trace.name(), AVDTP_COMMAND_TYPE_OPEN, SeidByte(m_remoteSeid)));
}

uint32_t AvdtpProtocol::AvdtpStartRequest() {
  ScopedTrace trace("AvdtpProtocol::AvdtpStartRequest", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  // As sink the state becomes STREAMING before START is sent, and AvdtpReceivedStartResponse then
  // leaves it alone. As source the change waits for the phone's accept. A refused state change
  // keeps START from being sent.
  if (m_sinkRole) {
    const uint32_t result = EnterState(trace.name(), AVDTP_STATE_STREAMING);
    if (result != plat::S_OK) return trace.Return(result);
  }
  return trace.Return(SendRequest(trace.name(), AVDTP_COMMAND_TYPE_START, SeidByte(m_remoteSeid)));
}

uint32_t AvdtpProtocol::AvdtpSuspendRequest() {
  ScopedTrace trace("AvdtpProtocol::AvdtpSuspendRequest", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  // The state is left as it is until the phone accepts; AvdtpReceivedSuspendResponse makes the
  // change.
  return trace.Return(
      SendRequest(trace.name(), AVDTP_COMMAND_TYPE_SUSPEND, SeidByte(m_remoteSeid)));
}

uint32_t AvdtpProtocol::AvdtpCloseRequest() {
  ScopedTrace trace("AvdtpProtocol::AvdtpCloseRequest", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  // The test case replaces the remote SEID with a fixed one; the rest of the packet is the same.
  const uint8_t seidByte = A2dpTestCaseIs(A2DP_TEST_SIG_SMG_BI_23_C, trace.name())
                               ? kCloseSeidByteUnderTest
                               : SeidByte(m_remoteSeid);
  return trace.Return(SendRequest(trace.name(), AVDTP_COMMAND_TYPE_CLOSE, seidByte));
}

uint32_t AvdtpProtocol::AvdtpAbortRequest() {
  ScopedTrace trace("AvdtpProtocol::AvdtpAbortRequest", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  // Only sends. The media channel and the state are dealt with in AvdtpReceivedAbortResponse, so
  // until that accept arrives both stay as they were.
  return trace.Return(SendRequest(trace.name(), AVDTP_COMMAND_TYPE_ABORT, SeidByte(m_remoteSeid)));
}

// ---- DISCOVER and the capability answers ------------------------------------------------

uint32_t AvdtpProtocol::AvdtpReceivedDiscoverResponse(std::span<const uint8_t> message) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedDiscoverResponse", kCat);
  const char* name = trace.name();
  Lock lock(m_lock);
  // Only the header is required, so a list with no entries is valid; it ends in ProbeOrConfigure
  // with nothing to probe and S_OK.
  const uint32_t result = CheckMessage(name, message, avdtp::kHeaderSize);
  if (result != plat::S_OK) return trace.Return(result);
  // Each entry takes two bytes, and the division drops an odd one at the end: five bytes after the
  // header give two entries, and the loop cannot read past the message.
  const size_t entries = (message.size() - avdtp::kHeaderSize) / 2;
  DebugTrace(kInfo, kCat, "%s Found %d seps\n", name, static_cast<int>(entries));
  DebugTrace(kInfo, kCat, "%s Remote sep map has %d seps\n", name,
             static_cast<int>(m_remoteSeps.size()));
  // A new list replaces the old one completely. The probe records go with it, or a SEID given up
  // on earlier would be passed over although the phone has just announced it again.
  m_remoteSeps.clear();
  m_probes.clear();
  for (size_t i = 0; i < entries; ++i) {
    // The SEID sits in the upper six bits, so a first byte of 0x14 is SEID 5; the two low bits are
    // dropped.
    const uint8_t seid = message[avdtp::kHeaderSize + 2 * i] >> 2;
    // Bit 3 of the second byte tells the end point type: set for a sink, clear for a source.
    const bool remoteIsSink = (message[avdtp::kHeaderSize + 2 * i + 1] & 0x08) != 0;
    // A stream needs one source and one sink, so end points of our own role are dropped: as sink
    // we keep only the phone's sources.
    if (remoteIsSink == m_sinkRole) {
      DebugTrace(kInfo, kCat, "%s Ignoring sep\n", name);
      continue;
    }
    // For a SEID listed twice the first entry counts.
    if (m_remoteSeps.count(seid) != 0) continue;
    AvdtpSep sep;
    // No codec is known from DISCOVER alone; the configuration step records it once the
    // capabilities are in.
    sep.SetCodecType(A2DP_CODEC_NONE);
    sep.SetDiscovered(true);
    sep.SetSessionId(seid);
    m_remoteSeps.emplace(seid, sep);
    DebugTrace(kInfo, kCat, "%s Adding new sep to list\n", name);
  }
  // The first probe may be forced to GET_CAPABILITIES by the switch.
  const bool force = !m_remoteSeps.empty() && A2dpTestCaseIs(A2DP_TEST_SIG_SMG_BI_05_C, name);
  // `force` reaches only this first probe. The calls from the answer handlers pass false, so the
  // end points after it are asked in the usual way.
  return trace.Return(ProbeOrConfigure(name, force));
}

uint32_t AvdtpProtocol::ProbeOrConfigure(const char* name, bool forceGetCapabilities) {
  // One call takes one step. It sends a single capability request, for the first end point still
  // lacking an answer, and returns; the handler of that answer calls again. When no end point is
  // left to ask, it sends SET_CONFIGURATION.
  if (m_remoteSeps.empty()) {
    DebugTrace(kInfo, kCat, "%s No remote AVDTP SEPs to probe\n", name);
    return plat::S_OK;
  }
  for (auto& [seid, sep] : m_remoteSeps) {
    // Creates a zeroed record the first time a SEID is seen here, so a fresh end point starts with
    // no empty answers and no reject.
    const ProbeState& probe = m_probes[seid];
    // The second test ends the probing of an end point that keeps answering with nothing usable.
    // Without it the same request would be repeated for as long as the phone replied that way, and
    // the end points after it would never be asked.
    if (sep.HasCapabilities() || probe.emptyAnswers >= kEmptyAnswersToGiveUp) continue;
    // GET_ALL_CAPABILITIES needs the matching version, no earlier reject from this end point and
    // no forcing by the test case. The reject is kept per SEID, so the others are still asked with
    // it first.
    const bool all = m_avdtpVersion == kVersionWithAllCapabilities &&
                     !probe.allCapabilitiesRejected && !forceGetCapabilities;
    const uint32_t result =
        all ? AvdtpGetAllCapabilitiesRequest(seid) : AvdtpGetCapabilitiesRequest(seid);
    if (result != plat::S_OK) {
      DebugTrace(kError, kCat, "%s Failed to get AVDTP capabilities with status 0x%x\n", name,
                 result);
    }
    // Returns whether or not the send worked: a failed request does not move on to the next end
    // point.
    return result;
  }
  // Also reached when some or all end points were given up; whether what is known suffices is then
  // decided by AvdtpInitializeConfiguration.
  const uint32_t result = AvdtpSetConfigurationRequest();
  if (result != plat::S_OK) {
    DebugTrace(kError, kCat, "%s Failed to set AVDTP configuration with status 0x%x\n", name,
               result);
  }
  return result;
}

AvdtpSep* AvdtpProtocol::SepOfLabel(uint8_t label) {
  // The labels were stored by SendCapabilityRequest. The pointer returned refers into
  // m_remoteSeps, so it is good only while m_lock is held and the map is not cleared.
  for (auto& [seid, sep] : m_remoteSeps) {
    if (sep.GetTransactionId() == label) return &sep;
  }
  return nullptr;
}

// Complete elements are stored up to the first one that runs past the
// message's end (or a lone trailing byte); an element of a category the sink
// does not know (a later version's) is traced and skipped.
uint32_t AvdtpProtocol::StoreCapabilities(const char* name, AvdtpSep& sep,
                                          std::span<const uint8_t> bytes) {
  // The walk's result and stop offset are not used, because a damaged tail does not void the
  // elements ahead of it.
  std::vector<avdtp::CapabilityElement> elements;
  std::vector<uint8_t> skipped;
  size_t stoppedAt = 0;
  (void)avdtp::WalkCapabilityElements(bytes, &elements, &stoppedAt, &skipped);
  for (const uint8_t category : skipped) {
    DebugTrace(kError, kCat, "%s Failed to set service category with status 0x%x\n", name,
               plat::E_INVALIDARG);
    DebugTrace(kInfo, kCat, "%s Service category %s (0x%x)\n", name,
               NameOf(AvdtpServiceCategoryNames, category), category);
  }
  for (const auto& e : elements) {
    // The spans point into the received message, while SetServiceCategory is given a vector, so
    // each element is copied, header included.
    std::vector<uint8_t> block(e.bytes.begin(), e.bytes.end());
    const uint32_t result = sep.SetServiceCategory(e.category, block);
    // Elements stored before the failing one stay in the record. The handler passes the error on
    // without asking for the next step.
    if (result != plat::S_OK) {
      DebugTrace(kError, kCat, "%s Failed to set service category with status 0x%x\n", name,
                 result);
      return result;
    }
    DebugTrace(kInfo, kCat, "%s New service category {%lu}\n", name,
               static_cast<unsigned long>(e.category));
  }
  // Counts towards kEmptyAnswersToGiveUp. Skipped elements are not in this list, so an answer made
  // up only of unknown categories counts as empty too.
  if (elements.empty()) ++m_probes[sep.GetSessionId()].emptyAnswers;
  return plat::S_OK;
}

uint32_t AvdtpProtocol::AvdtpReceivedGetCapabilitiesResponse(std::span<const uint8_t> message) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedGetCapabilitiesResponse", kCat);
  const char* name = trace.name();
  Lock lock(m_lock);
  uint32_t result = CheckMessage(name, message, avdtp::kHeaderSize);
  if (result != plat::S_OK) return trace.Return(result);
  // A capability answer does not name its SEID; the label stored when the request was sent is the
  // only link back to the end point.
  AvdtpSep* sep = SepOfLabel(avdtp::LabelOf(message));
  if (sep == nullptr) {
    DebugTrace(kError, kCat, "%s Remote SEP was not found\n", name);
    return trace.Return(plat::E_FAIL);
  }
  // Has to precede ProbeOrConfigure, which goes by what is stored: otherwise it would ask the same
  // end point again.
  result = StoreCapabilities(name, *sep, message.subspan(avdtp::kHeaderSize));
  if (result != plat::S_OK) return trace.Return(result);
  return trace.Return(ProbeOrConfigure(name, false));
}

uint32_t AvdtpProtocol::AvdtpReceivedGetAllCapabilitiesResponse(std::span<const uint8_t> message) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedGetAllCapabilitiesResponse", kCat);
  Lock lock(m_lock);
  // Both answers have the same layout, and both requests store their label in the same way, so the
  // other handler does all the work, including the next step. It locks m_lock a second time.
  const uint32_t result = AvdtpReceivedGetCapabilitiesResponse(message);
  if (result != plat::S_OK) {
    DebugTrace(kError, kCat, "%s Failed to process response with status 0x%x\n", trace.name(),
               result);
  }
  return trace.Return(result);
}

// The rejected end point is asked again with GET_CAPABILITIES.
uint32_t AvdtpProtocol::AvdtpReceivedGetAllCapabilitiesReject(std::span<const uint8_t> message) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedGetAllCapabilitiesReject", kCat);
  Lock lock(m_lock);
  const uint32_t result = CheckMessage(trace.name(), message, avdtp::kHeaderSize);
  if (result != plat::S_OK) return trace.Return(result);
  // The flag has to be set before ProbeOrConfigure runs. The end point still has no capabilities,
  // so the loop comes to it again and now picks GET_CAPABILITIES. A reject of that request is
  // handled by ABORT.
  if (AvdtpSep* sep = SepOfLabel(avdtp::LabelOf(message))) {
    m_probes[sep->GetSessionId()].allCapabilitiesRejected = true;
  }
  return trace.Return(ProbeOrConfigure(trace.name(), false));
}

// ---- The configuration and the stream -------------------------------------------------

uint32_t AvdtpProtocol::AvdtpReceivedSetConfigurationResponse(std::span<const uint8_t> message) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedSetConfigurationResponse", kCat);
  const char* name = trace.name();
  Lock lock(m_lock);
  uint32_t result = CheckMessage(name, message, avdtp::kHeaderSize);
  if (result != plat::S_OK) return trace.Return(result);
  // The order is state, sample rate, OPEN. A failure in either of the first two returns before
  // OPEN is sent, so the phone is not taken further than this side could follow.
  result = EnterState(name, AVDTP_STATE_CONFIGURED);
  if (result != plat::S_OK) return trace.Return(result);
  result = ReportConfiguredSampleRate(name);
  if (result != plat::S_OK) return trace.Return(result);
  result = AvdtpOpenRequest();
  if (result != plat::S_OK) {
    DebugTrace(kError, kCat, "%s Failed to send open request with status 0x%x\n", name, result);
  }
  return trace.Return(result);
}

uint32_t AvdtpProtocol::AvdtpReceivedOpenResponse(std::span<const uint8_t> message) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedOpenResponse", kCat);
  const char* name = trace.name();
  Lock lock(m_lock);
  uint32_t result = CheckMessage(name, message, avdtp::kHeaderSize);
  if (result != plat::S_OK) return trace.Return(result);
  result = EnterState(name, AVDTP_STATE_OPEN);
  if (result != plat::S_OK) return trace.Return(result);
  // The media channel may be made only after OPEN was accepted, hence here. One that already
  // exists is kept.
  if (m_mediaChannelId == kNoChannel && !AudioCreateMediaChannel()) {
    DebugTrace(kError, kCat, "%s Failed to create L2CAP media channel\n", name);
    return trace.Return(plat::E_FAIL);
  }
  // Read once and compared twice; these two cases follow the accept with CLOSE or SUSPEND at once,
  // where a normal run waits.
  const uint32_t testCase = A2dpGetTestCase();
  if (testCase == A2DP_TEST_SIG_SMG_BI_23_C) {
    A2dpTraceTestCase(name, testCase);
    return trace.Return(AvdtpCloseRequest());
  }
  if (testCase == A2DP_TEST_SIG_SMG_BI_26_C) {
    A2dpTraceTestCase(name, testCase);
    return trace.Return(AvdtpSuspendRequest());
  }
  return trace.Return(plat::S_OK);
}

uint32_t AvdtpProtocol::AvdtpReceivedStartResponse(std::span<const uint8_t> message) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedStartResponse", kCat);
  Lock lock(m_lock);
  uint32_t result = CheckMessage(trace.name(), message, avdtp::kHeaderSize);
  // As sink the state was already set when START was sent, so a valid accept needs nothing more.
  if (result != plat::S_OK || m_sinkRole) return trace.Return(result);
  return trace.Return(EnterState(trace.name(), AVDTP_STATE_STREAMING));
}

uint32_t AvdtpProtocol::AvdtpReceivedSuspendResponse(std::span<const uint8_t> message) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedSuspendResponse", kCat);
  Lock lock(m_lock);
  uint32_t result = CheckMessage(trace.name(), message, avdtp::kHeaderSize);
  if (result != plat::S_OK) return trace.Return(result);
  // Suspending goes back to OPEN rather than IDLE. The media channel is not touched, so the stream
  // can be started again without a new set-up.
  return trace.Return(EnterState(trace.name(), AVDTP_STATE_OPEN));
}

uint32_t AvdtpProtocol::CloseMediaAndEnterIdle(const char* name, AvdtpState via) {
  // Shared by CLOSE, which passes through CLOSED, and ABORT, which passes through ABORTING. The
  // steps are the passing state, the media channel, then IDLE, so IDLE is never entered with a
  // media channel still recorded.
  uint32_t result = EnterState(name, via);
  if (result != plat::S_OK) return result;
  if (m_mediaChannelId != kNoChannel) {
    DebugTrace(kInfo, kCat, "%s Closing open media channel {%lu}\n", name,
               static_cast<unsigned long>(m_mediaChannelId));
    // On failure the channel id is kept and the state stays at `via`; the id is cleared only after
    // the close call has succeeded.
    if (!L2capCloseChannel(m_mediaChannelId)) {
      DebugTrace(kError, kCat, "%s Failed to close L2CAP media channel\n", name);
      return plat::E_FAIL;
    }
  }
  m_mediaChannelId = kNoChannel;
  return EnterState(name, AVDTP_STATE_IDLE);
}

uint32_t AvdtpProtocol::AvdtpReceivedCloseResponse(std::span<const uint8_t> message) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedCloseResponse", kCat);
  Lock lock(m_lock);
  const uint32_t result = CheckMessage(trace.name(), message, avdtp::kHeaderSize);
  if (result != plat::S_OK) return trace.Return(result);
  // With no media channel recorded this only runs through the two states.
  return trace.Return(CloseMediaAndEnterIdle(trace.name(), AVDTP_STATE_CLOSED));
}

uint32_t AvdtpProtocol::AvdtpReceivedAbortResponse(std::span<const uint8_t> message) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedAbortResponse", kCat);
  Lock lock(m_lock);
  uint32_t result = CheckMessage(trace.name(), message, avdtp::kHeaderSize);
  if (result != plat::S_OK) return trace.Return(result);
  result = CloseMediaAndEnterIdle(trace.name(), AVDTP_STATE_ABORTING);
  if (result != plat::S_OK) return trace.Return(result);
  // Traced only once the state is IDLE; an ABORT accept does not start a new DISCOVER.
  DebugTrace(kInfo, kCat, "%s [RECONFIG] No rediscovery required\n", trace.name());
  return trace.Return(plat::S_OK);
}

// ---- Rejects that end in ABORT ------------------------------------------------------------

uint32_t AvdtpProtocol::AbortAfterReject(const char* name) {
  // The result is that of sending ABORT, not of the reject: S_OK means the ABORT went out, and the
  // clean-up follows when it is accepted.
  const uint32_t result = AvdtpAbortRequest();
  if (result != plat::S_OK) DebugTrace(kError, kCat, kAbortFailed, name, result);
  return result;
}

// Defines a whole handler per use. Only the header is checked, because the error code in these
// rejects is not read; a message that fails the check returns its error and does not lead to
// ABORT.
#define QEV_AVDTP_ABORTING_REJECT(Handler)                                           \
  uint32_t AvdtpProtocol::Handler(std::span<const uint8_t> message) {                \
    ScopedTrace trace("AvdtpProtocol::" #Handler, kCat);                             \
    Lock lock(m_lock);                                                               \
    const uint32_t result = CheckMessage(trace.name(), message, avdtp::kHeaderSize); \
    if (result != plat::S_OK) return trace.Return(result);                           \
    return trace.Return(AbortAfterReject(trace.name()));                             \
  }
// SET_CONFIGURATION and ABORT rejects are written out below because they read bytes after the
// header, and GET_ALL_CAPABILITIES has its own fallback above.
QEV_AVDTP_ABORTING_REJECT(AvdtpReceivedDiscoverReject)
QEV_AVDTP_ABORTING_REJECT(AvdtpReceivedGetCapabilitiesReject)
QEV_AVDTP_ABORTING_REJECT(AvdtpReceivedOpenReject)
QEV_AVDTP_ABORTING_REJECT(AvdtpReceivedStartReject)
QEV_AVDTP_ABORTING_REJECT(AvdtpReceivedSuspendReject)
QEV_AVDTP_ABORTING_REJECT(AvdtpReceivedCloseReject)
#undef QEV_AVDTP_ABORTING_REJECT

uint32_t AvdtpProtocol::AvdtpReceivedSetConfigurationReject(std::span<const uint8_t> message) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedSetConfigurationReject", kCat);
  Lock lock(m_lock);
  // Asks for two bytes beyond the header, the category and the error code, since both are read for
  // the trace just below.
  const uint32_t result = CheckMessage(trace.name(), message, avdtp::kHeaderSize + 2);
  if (result != plat::S_OK) return trace.Return(result);
  DebugTrace(kInfo, kCat, "%s SetConfiguration category/error: 0x%x/0x%x\n", trace.name(),
             message[2], message[3]);
  return trace.Return(AbortAfterReject(trace.name()));
}

uint32_t AvdtpProtocol::AvdtpReceivedAbortReject(std::span<const uint8_t> message) {
  ScopedTrace trace("AvdtpProtocol::AvdtpReceivedAbortReject", kCat);
  Lock lock(m_lock);
  // One byte beyond the header, the error code, is read for the trace.
  const uint32_t result = CheckMessage(trace.name(), message, avdtp::kHeaderSize + 1);
  if (result != plat::S_OK) return trace.Return(result);
  DebugTrace(kInfo, kCat, "%s Abort error: 0x%x\n", trace.name(), message[2]);
  // No second ABORT is sent, which a phone that keeps rejecting would turn into an endless
  // exchange. The state and the media channel stay as they are.
  return trace.Return(plat::S_OK);
}

// ---- Answers this side never asks for -----------------------------------------------------

#define QEV_AVDTP_UNSUPPORTED_ANSWER(Handler)                                        \
  uint32_t AvdtpProtocol::Handler(std::span<const uint8_t> message) {                \
    ScopedTrace trace("AvdtpProtocol::" #Handler, kCat);                             \
    Lock lock(m_lock);                                                               \
    const uint32_t result = CheckMessage(trace.name(), message, avdtp::kHeaderSize); \
    if (result != plat::S_OK) return trace.Return(result);                           \
    DebugTrace(kInfo, kCat, "%s Command is not supported\n", trace.name());          \
    return trace.Return(plat::S_OK);                                                 \
  }
// Accepts and rejects of four signals. Each handler checks the header, traces and returns S_OK
// without touching the state. They are needed as entries in the two handler tables, which would
// otherwise hold null for these signals.
QEV_AVDTP_UNSUPPORTED_ANSWER(AvdtpReceivedGetConfigurationResponse)
QEV_AVDTP_UNSUPPORTED_ANSWER(AvdtpReceivedReconfigureResponse)
QEV_AVDTP_UNSUPPORTED_ANSWER(AvdtpReceivedSecurityControlResponse)
QEV_AVDTP_UNSUPPORTED_ANSWER(AvdtpReceivedDelayReportResponse)
QEV_AVDTP_UNSUPPORTED_ANSWER(AvdtpReceivedGetConfigurationReject)
QEV_AVDTP_UNSUPPORTED_ANSWER(AvdtpReceivedReconfigureReject)
QEV_AVDTP_UNSUPPORTED_ANSWER(AvdtpReceivedSecurityControlReject)
QEV_AVDTP_UNSUPPORTED_ANSWER(AvdtpReceivedDelayReportReject)
#undef QEV_AVDTP_UNSUPPORTED_ANSWER
