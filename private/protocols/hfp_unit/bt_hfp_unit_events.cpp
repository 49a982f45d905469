// HFP hands-free unit: link events, the service-level connection procedure,
// timer expiries and the handling of the gateway's responses.
#include <cstring>

#include "platform/os/bytes.h"
#include "private/protocols/hfp_unit/bt_hfp_unit.h"
#include "private/protocols/hfp_unit/bt_hfp_unit_internal.h"

namespace hfp_unit {
// Both expiry handlers get the timer's generation as four little-endian bytes and drop an expiry
// whose generation no longer matches the stored one.
void InstanceTimerExpiry(void* data, uint16_t length);
void AcceptRetryExpiry(void* data, uint16_t length);
}  // namespace hfp_unit

using namespace hfp_unit;

namespace {

struct Address {
  uint8_t bytes[6];
};

// Returns a copy, because the address must outlive the instance: LinkEnded and OnOpen free the
// instance before they report, and Notify releases the mutex while the callback runs.
Address CurrentAddress() {
  Address a;
  std::memcpy(a.bytes, g_unit.instance.link.remote_addr, 6);
  return a;
}

// HandleCiev uses this to decide whether a call set-up or service indicator ends the outstanding
// command.
bool IsDialCommand(uint8_t command) {
  return command == HFP_UNIT_AT_REDIAL || command == HFP_UNIT_AT_DIAL ||
         command == HFP_UNIT_AT_MEMORY_DIAL;
}

// Drops the outstanding command without its completion event.
void DropCommand() {
  g_unit.instance.last_command = HFP_UNIT_AT_NONE;
  // The position goes back to the start of the character list, so that the next AT+VTS= does not
  // continue in the middle of an old one.
  g_unit.instance.dtmf_position = kDtmfIdle;
}

// Closes a link that is not (or no longer) the instance's.
void CloseForeignLink(const HFP_UNIT_LINK_HANDLE* link) {
  // The caller's handle is const, so a copy is given the unit's callback and passed to close. The
  // instance's own link is not touched.
  HFP_UNIT_LINK_HANDLE copy = *link;
  copy.callback = BT_hfp_unit_link_event;
  g_unit.ops->close(&copy);
}

// --- Service-level connection ---------------------------------------------

// A set-up that cannot go on: the link is closed; an outgoing set-up reports
// its failure now (once), an incoming one when the link's end arrives.
// Returns false when the mutex was lost.
bool SetupFailed(uint16_t code) {
  Instance& inst = g_unit.instance;
  StopTimer();
  inst.last_command = HFP_UNIT_AT_NONE;
  LinkClose();
  // Read before the state is overwritten, since the state is what tells an outgoing set-up from an
  // incoming one.
  bool outgoing = inst.state == kInstSetupOutgoing;
  // In this state ParseBlock hands responses to neither the set-up nor the connected handler, so
  // late input from the gateway has no further effect on the procedure.
  inst.state = kInstSetupFailed;
  if (outgoing) {
    // Set before Notify, which releases the mutex: the link's end may be handled during the
    // callback, and LinkEnded must then already see that the failure was reported.
    inst.failure_reported = true;
    Address address = CurrentAddress();
    return Notify(HFP_UNIT_CONNECT_CNF, code, address.bytes, 6);
  }
  // True means that the mutex is still held, not that the set-up went well. The same holds for the
  // other bool results passed up to the event entry.
  return true;
}

// S5: the service-level connection is established.
bool SetupComplete() {
  Instance& inst = g_unit.instance;
  HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Instance 0x%02X: Last AT Command = 0x%02X\n", 0u,
            inst.last_command);
  StopTimer();
  // The state changes before the first Notify, so the application finds a connected instance when
  // it is called back.
  inst.state = kInstConnected;
  inst.last_command = HFP_UNIT_AT_NONE;
  uint8_t event = inst.incoming ? HFP_UNIT_CONNECT_IND : HFP_UNIT_CONNECT_CNF;
  Address address = CurrentAddress();
  // The three indicators are copied while the mutex is held without a break; each Notify below
  // releases it, and the instance may change or be freed meanwhile.
  uint8_t call = inst.parser.indicator_values[AT_IND_CALL];
  uint8_t callsetup = inst.parser.indicator_values[AT_IND_CALLSETUP];
  uint8_t callheld = inst.parser.indicator_values[AT_IND_CALLHELD];
  if (!Notify(event, 0, address.bytes, 6)) return false;
  // The connection event comes first, then the call state found at set-up. With call 1, callsetup
  // 0 and callheld 2 the application gets the connection event, HFP_UNIT_CALL_ACTIVE_IND, and
  // HFP_UNIT_CALLHELD_IND with the byte 2.
  if (call == 1 && !Notify(HFP_UNIT_CALL_ACTIVE_IND, 0, nullptr, 0)) return false;
  // The values 0 and 255 produce no event here, and neither do they for callheld below.
  if (callsetup >= 1 && callsetup <= 254 && !Notify(HFP_UNIT_CALLSETUP_IND, 0, &callsetup, 1)) {
    return false;
  }
  if (callheld >= 1 && callheld <= 254 && !Notify(HFP_UNIT_CALLHELD_IND, 0, &callheld, 1)) {
    return false;
  }
  return true;
}

// S2: writes the next command of the procedure.
bool SetupWrite(uint8_t command, const uint8_t* text, uint16_t length) {
  Instance& inst = g_unit.instance;
  HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Sending Next AT Command for SLC = 0x%02X\n", command);
  // Recorded before the write, because SetupResponse picks the next step from the command that an
  // OK or ERROR answers.
  inst.last_command = command;
  uint16_t result = LinkWrite(text, length);
  if (result != 0) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] RFCOMM Write FAILED. Reason = 0x%04X\n", result);
    return SetupFailed(result);
  }
  // The timer starts once, at the indicator test, and is not restarted by later commands. Its five
  // seconds therefore cover the rest of the procedure up to SetupComplete or SetupFailed.
  if (command == HFP_UNIT_AT_CIND_TEST) {
    StartTimer(kSlcTimerSeconds, "[HFP-Unit] FAILED to Start SLC Timer\n");
    HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] SLC Timer Started on Instance : 0x%02X \n", 0u);
  }
  return true;
}

// For commands whose whole line is fixed in the table. AT+BRSF= and AT+BAC= carry configured
// values and are built with CommandLine instead.
bool SetupWriteRow(uint8_t command) {
  const CommandRow& row = Row(command);
  return SetupWrite(command, reinterpret_cast<const uint8_t*>(row.text), row.length);
}

// S1: AT+BRSF= with the unit's features.
bool SetupStart() {
  CommandLine line;
  // The line is built in the instance's command buffer, so it overwrites whatever that buffer
  // held. The configured digits go out as they are stored, without conversion.
  line.Text(HFP_UNIT_AT_BRSF).Bytes(g_unit.features, g_unit.features_len).Byte('\r');
  g_unit.instance.last_command = HFP_UNIT_AT_BRSF;
  uint16_t result = LinkWrite(line.data(), line.size());
  if (result != 0) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] RFCOMM Write FAILED. Reason = 0x%04X\n", result);
    return SetupFailed(result);
  }
  HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Instance 0x%02X: Starting BRSF Timer\n", 0u);
  // A gateway that does not answer within a second does not block the set-up: InstanceTimerExpiry
  // goes on with the indicator test.
  StartTimer(kBrsfTimerSeconds, "[HFP-Unit] FAILED to Start Timer for BRSF.\n");
  return true;
}

// The features are kept as decimal digits without a terminator, so features_len sets the end. The
// digits 1, 2, 7 give 1, then 12, then 127, in which the three-way calling bit 0x002 is set. With
// no digits the result is 0 and the AT+CHLD=? step is skipped.
uint32_t HfFeatures() {
  uint32_t value = 0;
  for (uint16_t i = 0; i < g_unit.features_len; ++i) {
    value = value * 10 + static_cast<uint32_t>(g_unit.features[i] - '0');
  }
  return value;
}

// The token text of a parsed response, bounded by its text.
bool TokenText(const AT_PARSER_OUTPUT& out, uint8_t param, const uint8_t** text, uint16_t* length) {
  const AT_PARSER_RESULT& r = out.result;
  if (param >= r.param_count || param >= AT_PARSER_MAX_PARAMS || out.input_buf == nullptr)
    return false;
  // Added in 32 bits so that the sum does not wrap before it is compared. An offset of 6 and a
  // length of 9 end at 15, which fits an input of 17 bytes but not one of 14.
  uint32_t end = static_cast<uint32_t>(r.params[param].offset) + r.params[param].length;
  if (end > out.input_len) return false;
  *text = out.input_buf + r.params[param].offset;
  *length = r.params[param].length;
  // The text points into the parser's input and is not terminated. A caller that keeps it must
  // copy it, as the AT+CHLD=? case does.
  return true;
}

// S3: a response during the set-up.
bool SetupResponse(const AT_PARSER_OUTPUT& out) {
  Instance& inst = g_unit.instance;
  uint8_t type = out.result.keyword_type;
  HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Keyword Received from Parser 0x%02X\n", type);
  switch (type) {
    case AT_KEYWORD_BRSF: {
      uint32_t features = 0;
      // If the parameter is not a decimal number, ag_features keeps its earlier value and the
      // procedure still advances on the OK that follows.
      if (BT_at_param_decimal(&out.result, 0, &features)) inst.ag_features = features;
      return true;
    }
    case AT_KEYWORD_CHLD: {
      const uint8_t* text = nullptr;
      uint16_t length = 0;
      if (TokenText(out, 0, &text, &length)) {
        // A longer list is cut to kChldListSize bytes. No terminator is stored, so chld_len must
        // be used when reading it.
        inst.chld_len = static_cast<uint8_t>(length < kChldListSize ? length : kChldListSize);
        std::memcpy(inst.chld_list, text, inst.chld_len);
      }
      return true;
    }
    // OK drives the procedure: BRSF, BAC when codecs are negotiated, CIND test, CIND read, CMER,
    // then CHLD test when both sides support three-way calling. Information responses only store
    // values; they do not advance it.
    case AT_KEYWORD_OK: {
      uint8_t last = inst.last_command;
      HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Instance 0x%02X: Last AT Command = 0x%02X\n", 0u,
                last);
      uint8_t next = HFP_UNIT_AT_NONE;
      switch (last) {
        case HFP_UNIT_AT_CHLD_TEST:
          HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Instance 0x%02X: Stopping SLC Timer\n", 0u);
          StopTimer();
          return SetupComplete();
        case HFP_UNIT_AT_BRSF:
          HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Instance 0x%02X: Stopping BRSF Timer\n", 0u);
          StopTimer();
          // The codec list is sent only if the gateway announced codec negotiation and a list is
          // configured; otherwise the step is skipped and the indicator test follows directly.
          if ((inst.ag_features & kAgCodecNegotiation) != 0 && g_unit.codecs_len != 0) {
            CommandLine line;
            line.Text(HFP_UNIT_AT_BAC).Bytes(g_unit.codecs, g_unit.codecs_len).Byte('\r');
            return SetupWrite(HFP_UNIT_AT_BAC, line.data(), line.size());
          }
          next = HFP_UNIT_AT_CIND_TEST;
          break;
        case HFP_UNIT_AT_BAC: next = HFP_UNIT_AT_CIND_TEST; break;
        case HFP_UNIT_AT_CIND_TEST: next = HFP_UNIT_AT_CIND_READ; break;
        case HFP_UNIT_AT_CIND_READ: next = HFP_UNIT_AT_CMER; break;
        case HFP_UNIT_AT_CMER: next = HFP_UNIT_AT_CHLD_TEST; break;
        // An OK that answers none of the procedure's commands leaves the step unchanged.
        default: return true;
      }
      // AT+CHLD=? needs the bit from both sides. Gateway features 0x201 with unit features 127
      // send it; gateway features 0x200 end the procedure here, right after AT+CMER.
      if (next == HFP_UNIT_AT_CHLD_TEST && !((inst.ag_features & kAgThreeWayCalling) != 0 &&
                                             (HfFeatures() & kHfThreeWayCalling) != 0)) {
        return SetupComplete();
      }
      return SetupWriteRow(next);
    }
    case AT_KEYWORD_ERROR: {
      uint8_t last = inst.last_command;
      switch (last) {
        // A gateway that rejects AT+BRSF is still usable: the codec step is left out and the
        // set-up goes on with the indicator test.
        case HFP_UNIT_AT_BRSF:
          HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] Received ERROR for AT+BRSF\n");
          StopTimer();
          return SetupWriteRow(HFP_UNIT_AT_CIND_TEST);
        case HFP_UNIT_AT_CIND_TEST:
        case HFP_UNIT_AT_CIND_READ:
        case HFP_UNIT_AT_CMER:
        case HFP_UNIT_AT_BAC:
          HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] Received ERROR for AT+CIND/CMER: 0x%02X\n",
                    last);
          // These steps are mandatory once sent, so an ERROR closes the link. The failure of an
          // outgoing set-up is reported at once with this code.
          return SetupFailed(HFP_UNIT_ERR_AT_ERROR);
        case HFP_UNIT_AT_CHLD_TEST:
          HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] Received ERROR for AT+CHLDQ\n");
          // The list of hold operations is optional, so an ERROR for it still ends in an
          // established connection, with no list stored by this step.
          StopTimer();
          return SetupComplete();
        default:
          HFP_PRINT(BT_DEBUG_LEVEL_ERROR,
                    "[HFP-Unit] Received ERROR for Unexpected Command = 0x%02X\n", last);
          return true;
      }
    }
    default:
      // Unsolicited results such as RING or +CIEV also end here, so they raise no event of their
      // own during the set-up.
      HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Unknown Parser Keyword Type 0x%02X\n", type);
      return true;
  }
}

// --- Connected state ----------------------------------------------------------

// Completes the outstanding command with its completion event (commands of
// the set-up have none).
bool CompleteCommand(uint16_t result) {
  Instance& inst = g_unit.instance;
  // Looked up before DropCommand, which clears the command that the lookup needs. The command is
  // also dropped before Notify, so the callback runs with none outstanding.
  uint8_t event = CompletionEvent(inst.last_command);
  DropCommand();
  if (event == HFP_UNIT_EVENT_NONE) return true;
  return Notify(event, result, nullptr, 0);
}

bool NotifyKeyword(uint8_t event, const AT_PARSER_OUTPUT& out) {
  // The structure lives on the stack and points into the parser's output and input. It is valid
  // during the callback, and the application must copy whatever it keeps.
  HFP_UNIT_KEYWORD_DATA data{};
  data.result = &out.result;
  data.text = out.input_buf;
  data.text_length = out.input_len;
  return Notify(event, 0, &data, sizeof(data));
}

// Maps the final error responses to result codes. ConnectedResponse calls it for exactly these six
// keywords, so the default of 0 is not reached from there.
uint16_t ErrorResult(uint8_t type) {
  switch (type) {
    case AT_KEYWORD_ERROR: return HFP_UNIT_ERR_AT_ERROR;
    case AT_KEYWORD_NO_CARRIER: return HFP_UNIT_ERR_AT_NO_CARRIER;
    case AT_KEYWORD_BUSY: return HFP_UNIT_ERR_AT_BUSY;
    case AT_KEYWORD_NO_ANSWER: return HFP_UNIT_ERR_AT_NO_ANSWER;
    case AT_KEYWORD_DELAYED: return HFP_UNIT_ERR_AT_DELAYED;
    case AT_KEYWORD_BLACKLISTED: return HFP_UNIT_ERR_AT_BLACKLISTED;
    default: return 0;
  }
}

// +CIEV: index,value. Returns false when the mutex was lost; *handled tells
// whether it was taken.
bool HandleCiev(const AT_PARSER_OUTPUT& out, bool* handled) {
  Instance& inst = g_unit.instance;
  uint32_t index = 0;
  uint32_t value = 0;
  // Both parameters must be decimal, and the value must fit in the single byte passed to the
  // application. A value of 256 leaves the response unhandled.
  if (!BT_at_param_decimal(&out.result, 0, &index) ||
      !BT_at_param_decimal(&out.result, 1, &value) || value > 255) {
    *handled = false;
    return true;
  }
  // The gateway decides the order of its indicators, so the index means nothing by itself and is
  // translated through what the parser context holds for this link.
  AT_KEYWORD_TYPE type = BT_at_indicator_type(&inst.parser, index);
  uint8_t byte = static_cast<uint8_t>(value);
  uint8_t event = HFP_UNIT_EVENT_NONE;
  *handled = true;
  switch (type) {
    case AT_KEYWORD_CALL:
      // A change of the call indicator ends the outstanding command without its completion event;
      // the call event takes its place.
      DropCommand();
      // A value other than 0 or 1 still counts as handled but leaves the event at none, so nothing
      // is reported for it.
      if (value == 1) {
        HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Received CIEV_CALL with INDICATOR_SET\n");
        event = HFP_UNIT_CALL_ACTIVE_IND;
      } else if (value == 0) {
        HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Received CIEV_CALL with INDICATOR_RESET\n");
        event = HFP_UNIT_CALL_INACTIVE_IND;
      }
      break;
    case AT_KEYWORD_CALLSETUP:
    case AT_KEYWORD_CALL_SETUP:
      // The value 2 means that an outgoing call is being set up, so a pending dial command has
      // taken effect and is dropped. Other commands stay outstanding. The value 0 below drops
      // whichever command is pending.
      if (value == 2 && IsDialCommand(inst.last_command)) DropCommand();
      if (value == 0) {
        HFP_PRINT(BT_DEBUG_LEVEL_INFO,
                  "[HFP-Unit] Received CIEV_CALL_SETUP with INDICATOR_RESET\n");
        DropCommand();
      }
      event = HFP_UNIT_CALLSETUP_IND;
      break;
    case AT_KEYWORD_SERVICE:
      // Loss of service ends a pending dial command; other commands still wait for their own
      // response.
      if (value == 0 && IsDialCommand(inst.last_command)) DropCommand();
      event = HFP_UNIT_SERVICE_IND;
      break;
    case AT_KEYWORD_SIGNAL: event = HFP_UNIT_SIGNAL_IND; break;
    case AT_KEYWORD_ROAM: event = HFP_UNIT_ROAM_IND; break;
    case AT_KEYWORD_BATTCHG: event = HFP_UNIT_BATTCHG_IND; break;
    case AT_KEYWORD_CALLHELD: event = HFP_UNIT_CALLHELD_IND; break;
    default: *handled = false; return true;
  }
  if (event == HFP_UNIT_EVENT_NONE) return true;
  return Notify(event, 0, &byte, 1);
}

// OK while AT+VTS= is outstanding: the next character, or the completion.
bool DtmfOk() {
  Instance& inst = g_unit.instance;
  // The text AT+VTS= fills bytes 0 to 6, the character sent is byte 7, CR is byte 8 and the list
  // starts at 9. For the list 12# the first OK moves the position from 9 to 10 and sends 2, the
  // second sends #, and the third finds the zero at 12 and completes.
  inst.dtmf_position++;
  uint8_t next =
      inst.dtmf_position < HFP_UNIT_CMD_BUFFER_SIZE ? inst.cmd_buf[inst.dtmf_position] : 0;
  if (next != 0) {
    // Only the character is replaced; the text before it and the CR behind it are reused, so the
    // same nine bytes are written again.
    inst.cmd_buf[kVtsCharOffset] = next;
    HFP_PRINT(BT_DEBUG_LEVEL_VERBOSE,
              "[HFP-Unit] Instance 0x%02X: Calling RFCOMM Write. Data Length = 9\n", 0u);
    uint16_t result = LinkWrite(inst.cmd_buf, kVtsLineLength);
    // No completion yet: the application gets one completion event for the whole list, not one for
    // each character.
    if (result == 0) return true;
    return CompleteCommand(result);
  }
  return CompleteCommand(0);
}

// C1 to C3. *handled tells whether any handler took the response.
bool ConnectedResponse(const AT_PARSER_OUTPUT& out) {
  Instance& inst = g_unit.instance;
  uint8_t type = out.result.keyword_type;
  // Kept in a local because the handlers below clear last_command before they notify.
  uint8_t last = inst.last_command;
  HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Keyword Received from Parser 0x%02X\n", type);
  // C1, base handler.
  switch (type) {
    case AT_KEYWORD_RING: return Notify(HFP_UNIT_RING_IND, 0, nullptr, 0);
    case AT_KEYWORD_CLIP: return NotifyKeyword(HFP_UNIT_CLIP_IND, out);
    case AT_KEYWORD_CCWA: return NotifyKeyword(HFP_UNIT_CCWA_IND, out);
    case AT_KEYWORD_BSIR: return NotifyKeyword(HFP_UNIT_BSIR_IND, out);
    case AT_KEYWORD_VGM:
    case AT_KEYWORD_VGM_SET: return NotifyKeyword(HFP_UNIT_VGM_IND, out);
    case AT_KEYWORD_VGS:
    case AT_KEYWORD_VGS_SET: return NotifyKeyword(HFP_UNIT_VGS_IND, out);
    case AT_KEYWORD_BVRA: return NotifyKeyword(HFP_UNIT_BVRA_IND, out);
    case AT_KEYWORD_BINP: return NotifyKeyword(HFP_UNIT_BINP_IND, out);
    case AT_KEYWORD_CIEV: {
      bool handled = false;
      bool ok = HandleCiev(out, &handled);
      // A +CIEV that was not taken falls through to the second switch, whose default ignores it
      // without an event.
      if (handled || !ok) return ok;
      break;
    }
    case AT_KEYWORD_CIND_READ: {
      uint8_t values[AT_IND_SLOTS];
      // The values are copied to the stack because Notify releases the mutex, and the parser's own
      // array may change while the application reads.
      std::memcpy(values, inst.parser.indicator_values, sizeof(values));
      return Notify(HFP_UNIT_PEER_IND_STATUS_IND, 0, values, sizeof(values));
    }
    case AT_KEYWORD_OK:
      // Tested ahead of the general case, because this OK confirms one character and more of the
      // list may have to be sent.
      if (last == HFP_UNIT_AT_VTS) return DtmfOk();
      // Completion relies on the numeric order of the commands: those below HFP_UNIT_AT_CNUM
      // finish here, and the range from CNUM to BCS finishes in the second switch. A new command
      // must get a number that fits one of these ranges.
      if (last < HFP_UNIT_AT_CNUM) return CompleteCommand(0);
      if (last == HFP_UNIT_AT_NONE) return Notify(HFP_UNIT_OK_IND, 0, nullptr, 0);
      break;
    case AT_KEYWORD_ERROR:
    case AT_KEYWORD_NO_CARRIER:
    case AT_KEYWORD_BUSY:
    case AT_KEYWORD_NO_ANSWER:
    case AT_KEYWORD_DELAYED:
    case AT_KEYWORD_BLACKLISTED:
      if (last != HFP_UNIT_AT_NONE) {
        HFP_PRINT(BT_DEBUG_LEVEL_ERROR,
                  "[HFP-Unit] Instance 0x%02X: Received Error for Command 0x%02X\n", 0u, last);
        // An error in the middle of a DTMF list also ends here, so the remaining characters are
        // not sent and the one completion event carries the error.
        return CompleteCommand(ErrorResult(type));
      }
      HFP_PRINT(BT_DEBUG_LEVEL_ERROR,
                "[HFP-Unit] Instance 0x%02X: Received Error for Unknown Command\n", 0u);
      return Notify(HFP_UNIT_ERROR_IND, ErrorResult(type), nullptr, 0);
    default: break;
  }
  // C2, the 1.5 handler, and C3, the 1.6 handler.
  switch (type) {
    case AT_KEYWORD_OK:
      if (last >= HFP_UNIT_AT_CNUM && last <= HFP_UNIT_AT_BCS) return CompleteCommand(0);
      return true;
    case AT_KEYWORD_CME_ERROR:
      if (last < HFP_UNIT_AT_COMMAND_COUNT) {
        // The command gets no completion event here; HFP_UNIT_CME_ERROR_IND, with the parsed
        // response, stands in for it.
        DropCommand();
        return NotifyKeyword(HFP_UNIT_CME_ERROR_IND, out);
      }
      return true;
    case AT_KEYWORD_BTRH: return NotifyKeyword(HFP_UNIT_BTRH_IND, out);
    case AT_KEYWORD_CNUM: return NotifyKeyword(HFP_UNIT_CNUM_IND, out);
    case AT_KEYWORD_COPS: return NotifyKeyword(HFP_UNIT_COPS_IND, out);
    case AT_KEYWORD_CLCC: return NotifyKeyword(HFP_UNIT_CLCC_IND, out);
    case AT_KEYWORD_BCS: return NotifyKeyword(HFP_UNIT_BCS_IND, out);
    default: return true;
  }
}

// --- Received blocks ----------------------------------------------------------

// Parses one received block; under the mutex. Returns false when the mutex
// was lost.
bool ParseBlock(const uint8_t* block, uint16_t length) {
  Instance& inst = g_unit.instance;
  // Identifies the link this block belongs to. Notify releases the mutex, so the instance may be
  // freed, or even allocated again, between two responses.
  const uint32_t allocation = inst.allocation;
  // Every call of the driver either consumes input or changes its state; the
  // bound only guards against a driver that would do neither.
  uint32_t rounds = 4u * length + 16u;
  while (rounds-- > 0) {
    // Checked before each round: the rest of the block must not be parsed with the context of a
    // newer connection.
    if (inst.allocation != allocation || inst.state == kInstFree) return true;
    AT_PARSER_OUTPUT out{};
    out.invalid_kw_buf = nullptr;
    out.invalid_kw_len = 0;
    // The same block and length are passed each round; the parser context keeps track of how far
    // the input has been consumed.
    uint16_t result = BT_at_parse_input(&inst.parser, block, length, &out);
    if (out.special_kw == AT_KEYWORD_CIND_TEST &&
        (result == AT_PARSER_RESULT_REJECTED || result == AT_PARSER_RESULT_SKIPPED_MORE_DATA)) {
      HFP_PRINT(BT_DEBUG_LEVEL_ERROR,
                "[HFP-Unit] CIND Test Parsing failed! Aborting SLC Procedure!!\n");
      // Without the gateway's indicator list, later +CIEV indexes could not be mapped, so the link
      // is given up. Outside the set-up it is just closed, and the link's end brings the report.
      if (inst.state == kInstSetupIncoming || inst.state == kInstSetupOutgoing) {
        return SetupFailed(HFP_UNIT_ERR_LINK_LOST);
      }
      StopTimer();
      LinkClose();
      return true;
    }
    bool pending = false;
    // Decided before the response is handled, since the handler may change the state. Unrecognised
    // text is reported only when the link was already connected at this point.
    if (inst.state == kInstConnected && out.invalid_kw_buf != nullptr && out.invalid_kw_len != 0) {
      HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Received Invalid KW Response\n");
      pending = true;
    }
    switch (result) {
      case AT_PARSER_RESULT_PARTIAL:
      case AT_PARSER_RESULT_REJECTED:
        HFP_PRINT(BT_DEBUG_LEVEL_INFO,
                  "[HFP-Unit] Received Partial Response or Invalid Keyword \n");
        if (pending)
          return Notify(HFP_UNIT_INVALID_RESPONSE_IND, 0, out.invalid_kw_buf, out.invalid_kw_len);
        return true;
      case AT_PARSER_RESULT_SKIPPED_MORE_DATA:
        if (pending && !NotifyBetweenResponses(HFP_UNIT_INVALID_RESPONSE_IND, 0, out.invalid_kw_buf,
                                               out.invalid_kw_len)) {
          return false;
        }
        continue;
      case AT_PARSER_RESULT_SUCCESS:
      case AT_PARSER_RESULT_MORE_DATA:
      case AT_PARSER_RESULT_BLOCK_DONE: {
        bool ok = true;
        if (out.result.keyword_type != AT_KEYWORD_BLANK) {
          if (inst.state == kInstSetupIncoming || inst.state == kInstSetupOutgoing) {
            ok = SetupResponse(out);
          } else if (inst.state == kInstConnected) {
            ok = ConnectedResponse(out);
          }
        }
        if (!ok) return false;
        // The unrecognised text is delivered after the event of the response parsed in the same
        // round.
        if (pending &&
            !Notify(HFP_UNIT_INVALID_RESPONSE_IND, 0, out.invalid_kw_buf, out.invalid_kw_len)) {
          return false;
        }
        // The other two results go on with the loop, because the block may hold further responses.
        if (result == AT_PARSER_RESULT_BLOCK_DONE) return true;
        continue;
      }
      default: return true;
    }
  }
  return true;
}

// --- Link events -------------------------------------------------------------

// The instance's link ended (CLOSE or RESET).
bool LinkEnded() {
  Instance& inst = g_unit.instance;
  // Everything the reports below need is saved first, since FreeInstance releases the instance and
  // Notify gives up the mutex.
  const uint8_t former = inst.state;
  const uint8_t last = inst.last_command;
  const bool failure_reported = inst.failure_reported;
  const uint8_t* raw = inst.raw_pending;
  Address address = CurrentAddress();
  if (g_unit.state.load() == kUnitStopping) {
    FreeInstance();
    // The raw line is handed back with length 0 and an error, so the application learns that the
    // pointer it passed is no longer in use. While stopping, no connect or disconnect event is
    // sent.
    if (raw != nullptr && !Notify(HFP_UNIT_SEND_STRING_CNF, HFP_UNIT_ERR_LINK_LOST, raw, 0))
      return false;
    // The test for zero keeps the unsigned counter from wrapping. The last link to end is the one
    // that completes the stop.
    if (g_unit.links_to_close > 0) {
      g_unit.links_to_close--;
      if (g_unit.links_to_close == 0) {
        HFP_PRINT(BT_DEBUG_LEVEL_INFO,
                  "[HFP-Unit] All SLC Instances disconnected. Sending STOP_CNF\n");
        // Stored before Notify, so that the unit is already back in its initialised state when the
        // application receives the confirmation.
        g_unit.state.store(kUnitInit);
        return Notify(HFP_UNIT_STOP_CNF, 0, nullptr, 0);
      }
    }
    return true;
  }
  FreeInstance();
  // The instance must be free before the accept is armed, since OnAccept turns away a link that
  // arrives while it is in use.
  RearmAccept();
  if (raw != nullptr && !Notify(HFP_UNIT_SEND_STRING_CNF, HFP_UNIT_ERR_LINK_LOST, raw, 0))
    return false;
  switch (former) {
    case kInstSetupOutgoing:
      return Notify(HFP_UNIT_CONNECT_CNF, HFP_UNIT_ERR_LINK_LOST, address.bytes, 6);
    case kInstDisconnecting: return Notify(HFP_UNIT_DISCONNECT_CNF, 0, address.bytes, 6);
    case kInstConnected: {
      // A command still waiting is completed with the link-lost error before the disconnect is
      // reported, so the application is not left waiting for an answer.
      uint8_t completion = CompletionEvent(last);
      if (last != HFP_UNIT_AT_NONE && completion != HFP_UNIT_EVENT_NONE &&
          !Notify(completion, HFP_UNIT_ERR_LINK_LOST, nullptr, 0)) {
        return false;
      }
      return Notify(HFP_UNIT_DISCONNECT_IND, 0, address.bytes, 6);
    }
    case kInstSetupFailed:
      // An outgoing set-up that failed has reported its failure already.
      if (failure_reported) return true;
      return Notify(HFP_UNIT_DISCONNECT_IND, 0, address.bytes, 6);
    // Covers an incoming set-up cut off by the link's end: it is reported as a disconnect even
    // though no connection event preceded it.
    default: return Notify(HFP_UNIT_DISCONNECT_IND, 0, address.bytes, 6);
  }
}

bool OnOpen(const HFP_UNIT_LINK_HANDLE* link, uint16_t result) {
  Instance& inst = g_unit.instance;
  if (!InstanceMatches(link) || inst.state != kInstSetupOutgoing) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] RFCOMM Open: FAILED to find a matching Instance\n");
    // The link did open but no set-up waits for it, so it is closed rather than left open without
    // an owner. A failed open leaves nothing to close.
    if (result == 0) CloseForeignLink(link);
    return true;
  }
  if (g_unit.state.load() == kUnitStopping) {
    // A stop arrived while the open was pending: the link ends the stop.
    if (result != 0) return LinkEnded();
    LinkClose();
    return true;
  }
  if (result != 0) {
    Address address = CurrentAddress();
    // The instance is released and the accept armed again before the failure is reported, so the
    // callback finds the unit ready for another connection.
    FreeInstance();
    RearmAccept();
    return Notify(HFP_UNIT_CONNECT_CNF, result, address.bytes, 6);
  }
  return SetupStart();
}

bool OnAccept(const HFP_UNIT_LINK_HANDLE* link, uint16_t result) {
  if (result != 0) {
    // The accept failed: nothing was allocated; arm it again a little later.
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] RFCOMM Accept FAILED. Reason = 0x%04X\n", result);
    // The retry is armed only while the unit is started and idle. If the instance is in use,
    // LinkEnded arms the accept when that link ends.
    if (g_unit.state.load() == kUnitStarted && g_unit.instance.state == kInstFree) {
      StartAcceptRetryTimer();
    }
    return true;
  }
  if (g_unit.state.load() != kUnitStarted || g_unit.instance.state != kInstFree) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR,
              "[HFP-Unit] RFCOMM Accept: Instance in use or unit not started. Closing the link\n");
    CloseForeignLink(link);
    return true;
  }
  // Allocation clears the instance, so it must come before the link handle is stored.
  AllocateInstance(kInstSetupIncoming);
  Instance& inst = g_unit.instance;
  inst.link = *link;
  inst.link.callback = BT_hfp_unit_link_event;
  return SetupStart();
}

bool OnRead(const HFP_UNIT_LINK_HANDLE* link, const uint8_t* data, uint16_t length) {
  if (!InstanceMatches(link)) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] RFCOMM Read: FAILED to find a matching Instance\n");
    return true;
  }
  if (data == nullptr || length == 0) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] Instance 0x%02X: Received NULL Data from RFCOMM\n",
              0u);
    return true;
  }
  HFP_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[HFP-Unit] RFCOMM Read: Instance = 0x%02X, Data Length = %u\n",
            0u, static_cast<unsigned>(length));
  return ParseBlock(data, length);
}

bool OnWrite(const HFP_UNIT_LINK_HANDLE* link, uint16_t result, const uint8_t* data,
             uint16_t length) {
  Instance& inst = g_unit.instance;
  // Confirms only a raw line, recognised by the address of its buffer. The null test matters
  // because raw_pending is null when nothing is pending, and the two would compare equal.
  if (!InstanceMatches(link) || data == nullptr || data != inst.raw_pending) return true;
  // Cleared before Notify, so that a link end handled during the callback does not confirm the
  // same line a second time.
  inst.raw_pending = nullptr;
  return Notify(HFP_UNIT_SEND_STRING_CNF, result, data, length);
}

}  // namespace

void BT_hfp_unit_link_event(uint8_t event, const HFP_UNIT_LINK_HANDLE* link, uint16_t result,
                            const uint8_t* data, uint16_t length) {
  HFP_PRINT(BT_DEBUG_LEVEL_VERBOSE,
            "[HFP-Unit] Received RFCOMM Event Type = 0x%02X, Result = 0x%04X\n", event, result);
  // A cancelled accept is dropped here; passing it on to OnAccept would start the retry timer.
  if (event == HFP_UNIT_LINK_EVENT_ACCEPT && result == HFP_UNIT_LINK_ACCEPT_CANCELLED) return;
  if (link == nullptr || g_unit.state.load() == kUnitNotInit) return;
  // All handlers below run under this guard. Their results are ignored because false only says
  // that the mutex was lost, and nothing after the switch uses the unit's state.
  BT_os_mutex_guard lock = LockUnit();
  if (!lock.held()) return;
  switch (event) {
    case HFP_UNIT_LINK_EVENT_OPEN: OnOpen(link, result); break;
    case HFP_UNIT_LINK_EVENT_ACCEPT: OnAccept(link, result); break;
    case HFP_UNIT_LINK_EVENT_READ: OnRead(link, data, length); break;
    case HFP_UNIT_LINK_EVENT_WRITE: OnWrite(link, result, data, length); break;
    case HFP_UNIT_LINK_EVENT_CLOSE:
    case HFP_UNIT_LINK_EVENT_RESET:
      // CLOSE and RESET are treated alike. An event for a link that is not the instance's is only
      // logged, so it cannot end the current connection.
      if (!InstanceMatches(link)) {
        HFP_PRINT(BT_DEBUG_LEVEL_ERROR,
                  event == HFP_UNIT_LINK_EVENT_CLOSE
                      ? "[HFP-Unit] RFCOMM Close: FAILED to find a matching Instance\n"
                      : "[HFP-Unit] RFCOMM Reset: FAILED to find a matching Instance\n");
        break;
      }
      LinkEnded();
      break;
    default:
      HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] Received Unexpected RFCOMM Event Type = 0x%02X\n",
                event);
      break;
  }
}

namespace hfp_unit {

// S4: the supported-features or service-level-connection timer expired.
void InstanceTimerExpiry(void* data, uint16_t length) {
  HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Instance 0x%02X: Timer Expiry for BRSF/SLC\n", 0u);
  if (data == nullptr || length != 4) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] FAILED to Validate Handle for Timer Expiry\n");
    return;
  }
  uint32_t generation = plat::bytes::LoadLe32(static_cast<const uint8_t*>(data));
  if (g_unit.state.load() == kUnitNotInit) return;
  BT_os_mutex_guard lock = LockUnit();
  if (!lock.held()) return;
  Instance& inst = g_unit.instance;
  // StopTimer cannot recall an expiry already on its way. Comparing the generation under the mutex
  // keeps such an expiry from acting on a later step or a later connection.
  if (generation != inst.timer_generation || inst.timer == nullptr) {
    HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Instance 0x%02X: Stale Timer Expiry Ignored\n", 0u);
    return;
  }
  // The timer has fired, so its handle is forgotten before the steps below start or stop a timer.
  inst.timer = nullptr;
  if (g_unit.state.load() != kUnitStarted ||
      (inst.state != kInstSetupIncoming && inst.state != kInstSetupOutgoing)) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR,
              "[HFP-Unit] Instance 0x%02X: State Check FAILED for Timer Expiry\n", 0u);
    return;
  }
  switch (inst.last_command) {
    case HFP_UNIT_AT_BRSF: {
      HFP_PRINT(BT_DEBUG_LEVEL_INFO,
                "[HFP-Unit] Instance 0x%02X: BRSF Timeout. Sending Next Command\n", 0u);
      // Same path as an ERROR for AT+BRSF: the features stay unknown, the codec step is skipped,
      // and the longer timer takes over for the remaining commands.
      inst.last_command = HFP_UNIT_AT_CIND_TEST;
      const CommandRow& row = Row(HFP_UNIT_AT_CIND_TEST);
      uint16_t result = LinkWrite(reinterpret_cast<const uint8_t*>(row.text), row.length);
      if (result != 0) {
        HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] RFCOMM Write FAILED. Reason = 0x%04X\n",
                  result);
        SetupFailed(result);
      } else {
        StartTimer(kSlcTimerSeconds, "[HFP-Unit] FAILED to Start SLC Timer\n");
        HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] SLC Timer Started on Instance: 0x%02X\n", 0u);
      }
      break;
    }
    case HFP_UNIT_AT_CHLD_TEST:
      HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Instance 0x%02X: SLC Timer Expiry for CHLDQ\n",
                0u);
      // By now the mandatory steps have been answered, so silence on the optional AT+CHLD=? still
      // gives an established connection.
      SetupComplete();
      break;
    default:
      HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] Instance 0x%02X: SLC Timer Expiry. Closing SLC\n",
                0u);
      // The gateway left a mandatory step unanswered. An outgoing set-up reports the timeout now,
      // an incoming one when the link ends.
      SetupFailed(HFP_UNIT_ERR_SLC_TIMEOUT);
      break;
  }
}

// A failed accept is armed again after a pause.
void AcceptRetryExpiry(void* data, uint16_t length) {
  if (data == nullptr || length != 4) return;
  uint32_t generation = plat::bytes::LoadLe32(static_cast<const uint8_t*>(data));
  if (g_unit.state.load() == kUnitNotInit) return;
  BT_os_mutex_guard lock = LockUnit();
  if (!lock.held()) return;
  // A retry that was stopped or replaced carries an old generation or finds no timer, and does
  // nothing.
  if (generation == g_unit.accept_retry_generation && g_unit.accept_retry_timer != nullptr) {
    g_unit.accept_retry_timer = nullptr;
    // If an outgoing connection has taken the instance meanwhile, the accept is not armed here;
    // that is done when the connection ends.
    if (g_unit.instance.state == kInstFree) RearmAccept();
  }
}

}  // namespace hfp_unit
