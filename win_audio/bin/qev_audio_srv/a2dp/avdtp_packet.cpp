/*
 * Answers, per AVDTP signal, which reject parameters to build and which message lengths to accept.
 * Both answers are keyed by the signal identifier and must agree: the reject column of the table
 * is the header plus the size of that signal's reject form. Everything is constant, so calls may
 * come in any order.
 */
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_packet.h"

#include <array>

namespace avdtp {

RejectForm RejectFormOf(uint8_t signal) {
  switch (signal) {
    case AVDTP_COMMAND_TYPE_DISCOVER:
    case AVDTP_COMMAND_TYPE_GET_CAPABILITIES:
    case AVDTP_COMMAND_TYPE_GET_CONFIGURATION:
    case AVDTP_COMMAND_TYPE_OPEN:
    case AVDTP_COMMAND_TYPE_CLOSE:
    case AVDTP_COMMAND_TYPE_SECURITY_CONTROL:
    case AVDTP_COMMAND_TYPE_GET_ALL_CAPABILITIES:
    case AVDTP_COMMAND_TYPE_DELAY_REPORT: return RejectForm::kError;
    case AVDTP_COMMAND_TYPE_SET_CONFIGURATION:
    case AVDTP_COMMAND_TYPE_RECONFIGURE: return RejectForm::kCategoryAndError;
    case AVDTP_COMMAND_TYPE_START:
    case AVDTP_COMMAND_TYPE_SUSPEND: return RejectForm::kSeidAndError;
    // ABORT lands here, yet its table row still admits a three-byte reject coming from the peer.
    default: return RejectForm::kNone;
  }
}

// Excludes the two header bytes: kSeidAndError gives 2, so a START reject is 4 bytes long.
size_t RejectParameterSize(RejectForm form) {
  switch (form) {
    case RejectForm::kError: return 1;
    case RejectForm::kCategoryAndError:
    case RejectForm::kSeidAndError: return 2;
    case RejectForm::kNone: break;
  }
  return 0;
}

// The table's lengths count the header, so n must be the whole packet's size.
bool LengthRule::Allows(size_t n) const {
  switch (kind) {
    case kExactly: return n == length;
    case kAtLeast: return n >= length;
    case kEven: return n % 2 == 0;
    case kAny: break;
  }
  return true;
}

namespace {

constexpr LengthRule Exactly(uint8_t n) { return {LengthRule::kExactly, n}; }
constexpr LengthRule AtLeast(uint8_t n) { return {LengthRule::kAtLeast, n}; }
constexpr LengthRule kAnyLength{LengthRule::kAny, 0};
// A DISCOVER accept has two header bytes plus two per end point: 6 bytes pass, 5 fail, and a bare
// header passes.
constexpr LengthRule kEvenLength{LengthRule::kEven, 0};

// Indexed by signal; entry 0 is unused.
constexpr std::array<SignalRules, kAvdtpLastSignal + 1> kRules = {{
    {kAnyLength, kAnyLength, kAnyLength},
    /* DISCOVER */ {Exactly(2), kEvenLength, Exactly(3)},
    /* GET_CAPABILITIES */ {Exactly(3), kAnyLength, Exactly(3)},
    /* SET_CONFIGURATION */ {AtLeast(6), Exactly(2), Exactly(4)},
    /* GET_CONFIGURATION */ {Exactly(3), kAnyLength, Exactly(3)},
    /* RECONFIGURE */ {AtLeast(5), Exactly(2), Exactly(4)},
    /* OPEN */ {Exactly(3), Exactly(2), Exactly(3)},
    /* START */ {kAnyLength, Exactly(2), Exactly(4)},
    /* CLOSE */ {Exactly(3), Exactly(2), Exactly(3)},
    /* SUSPEND */ {kAnyLength, Exactly(2), Exactly(4)},
    /* ABORT */ {Exactly(3), Exactly(2), Exactly(3)},
    /* SECURITY_CONTROL */ {AtLeast(3), kAnyLength, Exactly(3)},
    /* GET_ALL_CAPABILITIES */ {Exactly(3), kAnyLength, Exactly(3)},
    /* DELAY_REPORT */ {Exactly(5), kAnyLength, Exactly(3)},
}};

}  // namespace

const SignalRules* RulesOf(uint8_t signal) {
  // SignalOf can yield up to 63, past the table's end, so the check must precede the indexing.
  return IsKnownSignal(signal) ? &kRules[signal] : nullptr;
}

}  // namespace avdtp
