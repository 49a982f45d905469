/*
 * Turns a stream of AT text into commands, matches each against a fixed table and sends the
 * replies through a sink. HfpAgFeed gathers bytes in the engine context up to a CR, AnswerCommand
 * finds the row, and SendReplies passes the texts on; for relay messages the sink ends in
 * HFPSendATResponse, which uses up one parked read per reply. Codec commands also update flags in
 * the engine context that later decide the codec selection, the voice band and the moment the
 * service-level connection counts as established.
 */
#include "win_audio/bin/qevhfp/ag/hfp_ag_responder.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/os/bytes.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"
#include "win_audio/bin/qevhfp/voice/hfp_hex_dump.h"
#include "win_audio/bin/qevhfp/voice/hfp_sco_packet.h"

namespace qev::hfp {

using namespace plat;  // NTSTATUS values
using namespace std::chrono_literals;

namespace {

constexpr const char* kTrace = "qevhfp";
using driver_trace::Trace;

// Reply texts, sent exactly as written (no terminating zero).
constexpr std::string_view kOk = "\r\nOK\r\n";
constexpr std::string_view kError = "\r\nERROR\r\n";
constexpr std::string_view kBrsf = "\r\n+BRSF: 576\r\n";
constexpr std::string_view kCindList =
    "\r\n+CIND: (\"service\",(0-1)),(\"call\",(0-1)),(\"callsetup\",(0-3)),"
    "(\"callheld\",(0-2)),(\"signal\",(0-5)),(\"roam\",(0-1)),(\"battchg\",(0-5))\r\n";
// The values follow the order of kCindList: signal is 5, battchg is 3 and the others are 0.
constexpr std::string_view kCindValues = "\r\n+CIND: 0,0,0,0,5,0,3\r\n";
constexpr std::string_view kBcsMsbc = "\r\n+BCS: 2\r\n";
constexpr std::string_view kBcsCvsd = "\r\n+BCS: 1\r\n";
constexpr std::string_view kCops = "\r\n+COPS: 0,0,0\r\n";
constexpr std::string_view kChldList = "\r\n+CHLD: (2,1)\r\n";
// The first number of a +CIEV is the indicator's position in kCindList, counted from 1: 2 is call,
// 3 is callsetup, 4 is callheld. Reordering that list would change what these texts mean.
constexpr std::string_view kCallSetupOutgoing = "\r\n+CIEV: 3,2\r\n";
constexpr std::string_view kCallSetupIncoming = "\r\n+CIEV: 3,1\r\n";
constexpr std::string_view kCallSetupEnded = "\r\n+CIEV: 3,0\r\n";
constexpr std::string_view kCallActive = "\r\n+CIEV: 2,1\r\n";
constexpr std::string_view kCallHeld = "\r\n+CIEV: 4,1\r\n";
constexpr std::string_view kCallNotHeld = "\r\n+CIEV: 4,0\r\n";
constexpr std::string_view kRing = "\r\nRING\r\n";
constexpr std::string_view kCallerId = "\r\n+CLIP: \"1234567\",129\r\n";

constexpr uint32_t kSlcEstablished = 1, kSlcRelayUp = 3;
constexpr kern::Duration kCodecSelectionDelay = 1s;
constexpr kern::Duration kRingInterval = 2s;
constexpr int kRingCycles = 10;
constexpr size_t kUnknownTraceBytes = 12;

// At most three replies per command.
struct Replies {
  std::array<std::string_view, 3> texts{};
  size_t count = 0;
  void Add(std::string_view text) { texts[count++] = text; }
};

using Line = std::span<const uint8_t>;

bool StartsWith(Line line, std::string_view prefix) {
  return line.size() >= prefix.size() &&
         std::memcmp(line.data(), prefix.data(), prefix.size()) == 0;
}

bool WideBandChosen(const HfpEngineContext* e) {
  return e->wide_band_allowed.load() != 0 && e->wide_band_capable.load() != 0;
}

// The voice band chosen by the codec selection: the packet framing starts
// over in that band with concealment on (and the test loss interval
// cleared), from the next link on when one is in flight.
void SelectBand(HfpEngineContext* e, bool wide) { HfpEngineSelectBand(e, wide, 1, true); }

// The state is stored before the event is set, so a thread woken by it finds the new value. A
// repeated command in the established state signals nothing.
void EstablishSlc(HfpEngineContext* e) {
  if (e->slc_state.load() == kSlcEstablished) return;
  e->slc_state.store(kSlcEstablished);
  Trace(kTrace, driver_trace::kInfo, "SLC state %u", kSlcEstablished);
  e->slc_change.Set();
}

// ---- Effects of the rows that have one; each adds its replies -------------------

void OnAvailableCodecs(HfpEngineContext* e, Line line, Replies* out) {
  e->codec_negotiation_seen.store(1);
  // Expiry leads to HfpAgSendCodecSelection. A further AT+BAC sets the timer again.
  e->codec_selection_timer.Set(kCodecSelectionDelay);
  // "AT+BAC=1,2" matches the first prefix and "AT+BAC=2,1" the second; "AT+BAC=1" matches neither
  // and leaves the headset narrow band only.
  const bool msbc = StartsWith(line, "AT+BAC=1,2") || StartsWith(line, "AT+BAC=2");
  e->wide_band_capable.store(msbc ? 1 : 0);
  out->Add(kOk);
}

void OnEventReporting(HfpEngineContext* e, Line, Replies* out) {
  // A headset that has not negotiated codecs is connected at this point. For one that has, the
  // connection waits until AT+BCS confirms a codec.
  if (e->codec_negotiation_seen.load() == 0) EstablishSlc(e);
  out->Add(kOk);
}

void OnCodecConfirmed(HfpEngineContext* e, Line line, Replies* out) {
  e->codec_negotiation_seen.store(1);
  if (StartsWith(line, "AT+BCS=2")) {
    e->wide_band_capable.store(1);
    // Refused before the band or the service-level state changes. WideBandChosen needs both flags,
    // so the capability noted just above does not select wide band while it is not allowed.
    if (e->wide_band_allowed.load() == 0) {
      out->Add(kError);
      return;
    }
    SelectBand(e, true);
  } else if (StartsWith(line, "AT+BCS=1")) {
    SelectBand(e, false);
  } else {
    out->Add(kError);
    return;
  }
  EstablishSlc(e);
  out->Add(kOk);
}

void OnCodecConnection(HfpEngineContext* e, Line, Replies* out) {
  e->codec_negotiation_seen.store(1);
  // The OK answers the command itself and must precede the selection, which the headset then
  // confirms with AT+BCS.
  out->Add(kOk);
  out->Add(WideBandChosen(e) ? kBcsMsbc : kBcsCvsd);
}

// Adds no reply: the OK for ATA comes from HfpAgSimulateIncomingCall once this event wakes it.
void OnAnswer(HfpEngineContext* e, Line, Replies*) { e->call_answered.Set(); }

// ---- The command table -----------------------------------------------------------

using Effect = void (*)(HfpEngineContext*, Line, Replies*);

// A row has either an effect, which supplies the replies, or one or two fixed texts. The prefix
// decides how strict the match is: "ATA\r" includes the CR and so allows no parameters, while
// "AT+VGS=" accepts any value.
struct Row {
  std::string_view prefix;  // the leading bytes compared
  std::string_view first;   // fixed replies (rows without an effect)
  std::string_view second;
  Effect effect;
  bool error_on_failure;  // a failed reply is followed by ERROR in place of the rest
};

// Tested in this order; the first match acts.
constexpr Row kRows[] = {
    {"AT+BRSF=", kBrsf, kOk, nullptr, true},
    {"AT+BAC=", {}, {}, OnAvailableCodecs, true},
    {"AT+CIND=?", kCindList, kOk, nullptr, true},
    {"AT+CIND?", kCindValues, kOk, nullptr, true},
    {"AT+CMER=", {}, {}, OnEventReporting, true},
    {"AT+CLIP=", kOk, {}, nullptr, true},
    {"AT+CMEE=", kOk, {}, nullptr, true},
    {"AT+BIA=", kOk, {}, nullptr, true},
    {"AT+VGS=", kOk, {}, nullptr, true},
    {"AT+VGM=", kOk, {}, nullptr, true},
    {"AT+CCWA=", kOk, {}, nullptr, true},
    {"AT+VTS=", kOk, {}, nullptr, true},
    {"AT+CNUM", kOk, {}, nullptr, true},
    {"AT+BCS=", {}, {}, OnCodecConfirmed, true},
    {"AT+BCC", {}, {}, OnCodecConnection, true},
    {"ATA\r", {}, {}, OnAnswer, false},
    {"AT+COPS=3,0", kOk, {}, nullptr, false},
    {"AT+COPS?", kCops, kOk, nullptr, false},
    {"ATD1234567", kOk, kCallSetupOutgoing, nullptr, false},
    {"ATD>", kOk, kCallSetupOutgoing, nullptr, false},
    {"AT+BLDN", kOk, kCallSetupOutgoing, nullptr, false},
    {"AT+CHLD=2", kOk, kCallHeld, nullptr, false},
    {"AT+CHLD=0", kOk, kCallNotHeld, nullptr, false},
    {"AT+CHLD=?", kChldList, kOk, nullptr, false},
};

void SendReplies(const Replies& replies, bool error_on_failure, const HfpAgReplySink& sink) {
  for (size_t i = 0; i < replies.count; ++i) {
    // Without error_on_failure the loop goes on to the next text after a failure. With it, a lost
    // +BRSF is followed by ERROR and the OK is never tried; the result of sending ERROR is
    // ignored.
    if (NtSuccess(sink(replies.texts[i])) || !error_on_failure) continue;
    Trace(kTrace, driver_trace::kWarning, "reply lost; ERROR sent in place of the rest");
    sink(kError);
    return;
  }
}

// Answers one command (its CR included, when it has one).
void AnswerCommand(HfpEngineContext* e, Line line, const HfpAgReplySink& sink) {
  for (const Row& row : kRows) {
    if (!StartsWith(line, row.prefix)) continue;
    Replies replies;
    if (row.effect != nullptr) {
      row.effect(e, line, &replies);
    } else {
      replies.Add(row.first);
      if (!row.second.empty()) replies.Add(row.second);
    }
    SendReplies(replies, row.error_on_failure, sink);
    return;
  }
  HfpTraceHexDump(driver_trace::kWarning, "unknown AT command", line.data(),
                  static_cast<uint32_t>(std::min(line.size(), kUnknownTraceBytes)));
  sink(kError);
}

kern::Status SendText(HfpEngineContext* e, std::string_view text) {
  return HFPSendATResponse(e, reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<uint32_t>(text.size()));
}

// The sink holds a bare engine pointer, so it must not outlive the engine.
HfpAgReplySink ParkedReadSink(HfpEngineContext* e) {
  return [e](std::string_view text) { return SendText(e, text); };
}

// Sends `texts` in order; the first failure ends the sequence with its status.
kern::Status SendAll(HfpEngineContext* e, std::initializer_list<std::string_view> texts) {
  kern::Status status = STATUS_SUCCESS;
  for (std::string_view text : texts) {
    status = SendText(e, text);
    if (!NtSuccess(status)) break;
  }
  return status;
}

}  // namespace

// The fill count and the overlong flag live in the engine, so a command may begin in one call and
// end in a later one. Calls for one engine must therefore not overlap.
void HfpAgFeed(HfpEngineContext* engine, std::span<const uint8_t> text,
               const HfpAgReplySink& sink) {
  if (engine == nullptr) return;
  HfpEngineContext* e = engine;
  for (uint8_t byte : text) {
    if (e->at_line_overlong) {
      if (byte != '\r') continue;
      e->at_line_overlong = false;
      Trace(kTrace, driver_trace::kWarning, "overlong AT command dropped");
      sink(kError);
      continue;
    }
    // Line ends between commands carry nothing.
    if (e->at_line_fill == 0 && (byte == '\r' || byte == '\n')) continue;
    // The last place is kept for the CR. With room for 150 bytes, 149 bytes and a CR fit; a 150th
    // byte that is not a CR switches to discarding, and ERROR is sent once, when the CR arrives.
    if (e->at_line_fill == e->at_line.size() - 1 && byte != '\r') {
      e->at_line_fill = 0;
      e->at_line_overlong = true;
      continue;
    }
    e->at_line[e->at_line_fill++] = byte;
    if (byte == '\r') {
      // The fill is reset before answering, but the line still points into at_line. A sink must
      // not feed the same engine, or it would overwrite the command being answered.
      const size_t fill = std::exchange(e->at_line_fill, 0);
      AnswerCommand(e, Line(e->at_line.data(), fill), sink);
    }
  }
}

std::vector<std::string> HfpAgAnswer(HfpEngineContext* engine, std::span<const uint8_t> text) {
  std::vector<std::string> replies;
  // This sink always succeeds, so ERROR never replaces a reply here. The commands still have their
  // full effect on the engine.
  HfpAgFeed(engine, text, [&replies](std::string_view reply) {
    replies.emplace_back(reply);
    return STATUS_SUCCESS;
  });
  return replies;
}

kern::Status HfpAgHandleAtCommand(HfpEngineContext* engine, const uint8_t* slot) {
  if (engine == nullptr || slot == nullptr ||
      plat::bytes::LoadLe32(slot) != HFP_RELAY_AT_FROM_HEADSET) {
    return STATUS_INVALID_PARAMETER;
  }
  // The text ends at the first zero byte of IndData; its length field is not
  // trusted.
  const uint8_t* data = slot + 8;
  // Without a zero byte the search stops at HFP_RELAY_MAX_DATA, and the whole data area is taken
  // as text.
  const uint8_t* end = std::find(data, data + HFP_RELAY_MAX_DATA, 0);
  HfpAgFeed(engine, std::span<const uint8_t>(data, end), ParkedReadSink(engine));
  // Success means the slot was accepted; a reply lost for want of a parked read does not show in
  // this status.
  return STATUS_SUCCESS;
}

kern::Status HfpAgSendCodecSelection(HfpEngineContext* engine) {
  if (engine == nullptr) return STATUS_INVALID_PARAMETER;
  const uint32_t slc = engine->slc_state.load();
  // A first selection is due in state 3, since AT+BCS is what moves a negotiating headset to state
  // 1. State 1 is accepted too, for codecs offered again on a connection already established.
  if ((slc != kSlcEstablished && slc != kSlcRelayUp) ||
      engine->codec_negotiation_seen.load() == 0) {
    Trace(kTrace, driver_trace::kInfo, "no codec selection: SLC state %u", slc);
    return STATUS_UNSUCCESSFUL;
  }
  return SendText(engine, WideBandChosen(engine) ? kBcsMsbc : kBcsCvsd);
}

void HfpAgLinkDown(HfpEngineContext* engine) {
  if (engine == nullptr) return;
  // Also silences a codec timer that expires afterwards, because HfpAgSendCodecSelection sends
  // nothing while this is 0.
  engine->codec_negotiation_seen.store(0);
  engine->wide_band_capable.store(0);
  // Selecting a band starts the packet framing over, so it is done only when the next band would
  // be wide.
  if (HfpEngineNextBandWide(engine)) SelectBand(engine, false);
}

kern::Status HFPSendATResponse(HfpEngineContext* engine, const uint8_t* text, uint32_t length) {
  if (engine == nullptr || (text == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
  // Once taken, the read belongs to this function, and each path below must complete it. An
  // oversized text therefore uses up a read as well.
  kern::Request* read = HfpTakeParkedRead(engine);
  if (read == nullptr) {
    Trace(kTrace, driver_trace::kWarning, "AT reply lost: no read waiting");
    return STATUS_UNSUCCESSFUL;
  }
  auto message = EncodeHfpRelayIndication(HFP_RELAY_AT_FOR_HEADSET, text, length);
  if (read->system_buffer == nullptr || !message) {
    Trace(kTrace, driver_trace::kError, "AT reply of %u bytes not deliverable", length);
    read->io_status = {STATUS_UNSUCCESSFUL, 0};
    kern::CompleteRequest(read);
    return STATUS_UNSUCCESSFUL;
  }
  HfpTraceHexDump(driver_trace::kVerbose, "AT reply", text, length);
  return HfpCompleteParkedRead(read, *message) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Announces the call, then rings and waits in the caller's thread, up to 10 times 2 seconds. The
// event is not cleared first, so an ATA received before the call answers it at the first ring.
kern::Status HfpAgSimulateIncomingCall(HfpEngineContext* engine) {
  if (engine == nullptr) return STATUS_INVALID_PARAMETER;
  kern::Status status = SendText(engine, kCallSetupIncoming);
  if (!NtSuccess(status)) return status;
  bool answered = false;
  for (int cycle = 0; cycle < kRingCycles && !answered; ++cycle) {
    status = SendAll(engine, {kRing, kCallerId});
    if (!NtSuccess(status)) return status;
    answered =
        kern::WaitForSingleObject(engine->call_answered, kRingInterval) == kern::STATUS_WAIT_0;
  }
  // Nothing more is sent for an unanswered call; HfpAgEndCallSetup is the separate step that
  // reports the set-up as ended.
  if (!answered) {
    Trace(kTrace, driver_trace::kInfo, "simulated call not answered");
    return STATUS_UNSUCCESSFUL;
  }
  // The OK belongs to the headset's ATA and goes first. The call is then reported active before
  // its set-up is reported ended, so the indicators never show neither.
  return SendAll(engine, {kOk, kCallActive, kCallSetupEnded});
}

kern::Status HfpAgEndCallSetup(HfpEngineContext* engine) {
  if (engine == nullptr) return STATUS_INVALID_PARAMETER;
  return SendText(engine, kCallSetupEnded);
}

}  // namespace qev::hfp
