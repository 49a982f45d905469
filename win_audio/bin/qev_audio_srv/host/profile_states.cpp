/*
 * Defines the tables of the four profile state machines and the single check they all go through.
 * A table is looked up by target: allowed_from[target] is a mask, and the change is allowed when
 * the bit of the current state is set in it. Transition and TransitionFrom lock the family's mutex
 * and leave the work to TransitionLocked, which stores the target only if the check agrees; Reset
 * takes the same lock but skips the check. Names and masks are found by position, so both lists of
 * a table must keep the numeric order of the constants in the header.
 */
#include "win_audio/bin/qev_audio_srv/host/profile_states.h"

#include "common/debug_trace.h"

namespace {

// Successful changes and resets are traced at this level as well, not only refusals.
constexpr uint32_t L2 = TRACE_LEVEL_ERROR;
constexpr uint32_t CAT = TRACE_CAT_SERVICE;

}  // namespace

// Built on the first call and kept until the program ends, so the reference a family holds stays
// valid. The NOT_INIT mask has bits 1, 2 and 4, which is 0x16: START (bit 0x4) may go back to
// NOT_INIT, but OPERATION (bit 0x8) has to pass through DISCONNECT first. No state in the four
// tables is listed as its own source, so a change to the state already held is refused.
const ProfileStateTable& HfpStateTable() {
  static const ProfileStateTable table{
      {"HFP_STATE_NOT_INIT", "HFP_STATE_INIT", "HFP_STATE_START", "HFP_STATE_OPERATION",
       "HFP_STATE_DISCONNECT", "HFP_STATE_CALL_INCOMING", "HFP_STATE_CALL_ACTIVE",
       "HFP_STATE_CONFERENCE", "HFP_STATE_DIAL"},
      {
          StateMask({HFP_STATE_INIT, HFP_STATE_START, HFP_STATE_DISCONNECT}),  // NOT_INIT
          StateMask({HFP_STATE_NOT_INIT}),                                     // INIT
          StateMask({HFP_STATE_INIT}),                                         // START
          StateMask({HFP_STATE_START, HFP_STATE_DISCONNECT, HFP_STATE_CALL_INCOMING,
                     HFP_STATE_CALL_ACTIVE, HFP_STATE_CONFERENCE, HFP_STATE_DIAL}),  // OPERATION
          StateMask({HFP_STATE_OPERATION, HFP_STATE_CALL_INCOMING, HFP_STATE_CALL_ACTIVE,
                     HFP_STATE_CONFERENCE, HFP_STATE_DIAL}),  // DISCONNECT
          StateMask({HFP_STATE_START, HFP_STATE_OPERATION}),  // CALL_INCOMING
          StateMask({HFP_STATE_START, HFP_STATE_OPERATION, HFP_STATE_CALL_INCOMING,
                     HFP_STATE_DIAL}),                        // CALL_ACTIVE
          StateMask({HFP_STATE_OPERATION}),                   // CONFERENCE
          StateMask({HFP_STATE_START, HFP_STATE_OPERATION}),  // DIAL
      },
      nullptr};
  return table;
}

// DISCONNECT can be entered from OPERATION only, so a busy client has to return to OPERATION
// before it can disconnect.
const ProfileStateTable& MapStateTable() {
  static const ProfileStateTable table{
      {"MAP_STATE_NOT_INIT", "MAP_STATE_INIT", "MAP_STATE_START", "MAP_STATE_OPERATION",
       "MAP_STATE_OPERATION_BUSY", "MAP_STATE_DISCONNECT"},
      {
          StateMask({MAP_STATE_INIT, MAP_STATE_START, MAP_STATE_DISCONNECT}),            // NOT_INIT
          StateMask({MAP_STATE_NOT_INIT}),                                               // INIT
          StateMask({MAP_STATE_INIT}),                                                   // START
          StateMask({MAP_STATE_START, MAP_STATE_OPERATION_BUSY, MAP_STATE_DISCONNECT}),  // OPER.
          StateMask({MAP_STATE_OPERATION}),  // OPERATION_BUSY
          StateMask({MAP_STATE_OPERATION}),  // DISCONNECT
      },
      nullptr};
  return table;
}

// Differs from the client table in two places: DISCONNECT also accepts OPERATION_BUSY, and START
// cannot go straight back to NOT_INIT. The last entry is a format string that TransitionLocked
// fills with the function name and the target, in that order.
const ProfileStateTable& MapNsStateTable() {
  static const ProfileStateTable table{
      {"MAP_NS_STATE_NOT_INIT", "MAP_NS_STATE_INIT", "MAP_NS_STATE_START", "MAP_NS_STATE_OPERATION",
       "MAP_NS_STATE_OPERATION_BUSY", "MAP_NS_STATE_DISCONNECT"},
      {
          StateMask({MAP_NS_STATE_INIT, MAP_NS_STATE_DISCONNECT}),  // NOT_INIT
          StateMask({MAP_NS_STATE_NOT_INIT}),                       // INIT
          StateMask({MAP_NS_STATE_INIT}),                           // START
          StateMask({MAP_NS_STATE_START, MAP_NS_STATE_OPERATION_BUSY,
                     MAP_NS_STATE_DISCONNECT}),                              // OPERATION
          StateMask({MAP_NS_STATE_OPERATION}),                               // OPERATION_BUSY
          StateMask({MAP_NS_STATE_OPERATION, MAP_NS_STATE_OPERATION_BUSY}),  // DISCONNECT
      },
      "%s: Unknown MNS State: %u"};
  return table;
}

// A chain in which each change moves one step up or down: ACTIVE (3) reaches DISCONNECTED (1) only
// by way of CONNECTED (2).
const ProfileStateTable& ScoStateTable() {
  static const ProfileStateTable table{
      {"SCO_STATE_UNREGISTERED", "SCO_STATE_DISCONNECTED", "SCO_STATE_CONNECTED",
       "SCO_STATE_ACTIVE"},
      {
          StateMask({SCO_STATE_DISCONNECTED}),                       // UNREGISTERED
          StateMask({SCO_STATE_UNREGISTERED, SCO_STATE_CONNECTED}),  // DISCONNECTED
          StateMask({SCO_STATE_DISCONNECTED, SCO_STATE_ACTIVE}),     // CONNECTED
          StateMask({SCO_STATE_CONNECTED}),                          // ACTIVE
      },
      "%s Unsupported sco manager state: 0x%x"};
  return table;
}

const char* ProfileStateName(const ProfileStateTable& table, int32_t value) {
  if (value < 0 || static_cast<size_t>(value) >= table.names.size()) return "UNKNOWN_STATE";
  return table.names[static_cast<size_t>(value)];
}

// For hands-free DIAL (8) to CALL_ACTIVE (6), the mask has bits 2, 3, 5 and 8, or 0x12c, and 1 <<
// 8 is 0x100, so the change is allowed. For DIAL to CONFERENCE (7) the mask is only bit 3, so it
// is refused.
uint32_t ProfileStateValid(const ProfileStateTable& table, int32_t current, int32_t target) {
  if (target < 0 || static_cast<size_t>(target) >= table.allowed_from.size()) {
    return kStateChangeRefused;
  }
  // Shifting a 32-bit value by a negative count or by 32 and more is undefined. A current value
  // past the family but below 32 passes this line and is refused because no mask has its bit.
  if (current < 0 || current >= 32) return kStateChangeRefused;
  return (table.allowed_from[static_cast<size_t>(target)] & (1u << current)) != 0
             ? kStateChangeOk
             : kStateChangeRefused;
}

int32_t ProfileStateFamily::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return value_;
}

uint32_t ProfileStateFamily::Transition(const char* function, int32_t target) {
  std::lock_guard<std::mutex> lock(mutex_);
  return TransitionLocked(function, target);
}

uint32_t ProfileStateFamily::TransitionFrom(const char* function, uint32_t from_mask,
                                            int32_t target, bool* applied) {
  std::lock_guard<std::mutex> lock(mutex_);
  // *applied tells only that the value was in the mask, not that the target was stored: if the
  // table then refuses, *applied is true and the result is kStateChangeRefused. A result of 0
  // alone does not prove a change either.
  const bool in_mask = value_ >= 0 && value_ < 32 && (from_mask & (1u << value_)) != 0;
  if (applied != nullptr) *applied = in_mask;
  return in_mask ? TransitionLocked(function, target) : kStateChangeOk;
}

void ProfileStateFamily::Reset(int32_t value, const char* function) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing is traced without a function name or when the value stays the same. The new value is
  // not range-checked; one outside the family makes every later transition fail until the next
  // reset.
  if (function != nullptr && value_ != value) {
    DebugTrace(L2, CAT, "%s State reset: %s (0x%x) -> %s (0x%x)", function,
               ProfileStateName(table_, value_), static_cast<uint32_t>(value_),
               ProfileStateName(table_, value), static_cast<uint32_t>(value));
  }
  value_ = value;
}

// The caller must hold mutex_, which is not recursive, so this must not lock it again. Tracing
// under the lock keeps a family's trace lines in the order of its changes.
uint32_t ProfileStateFamily::TransitionLocked(const char* function, int32_t target) {
  // This adds a line but does not return: the check below still refuses the target, and the
  // failure trace shows it as UNKNOWN_STATE.
  if (table_.unknown_target_trace != nullptr &&
      (target < 0 || static_cast<size_t>(target) >= table_.names.size())) {
    DebugTrace(L2, CAT, table_.unknown_target_trace, function, static_cast<uint32_t>(target));
  }
  const int32_t current = value_;
  const uint32_t result = ProfileStateValid(table_, current, target);
  if (result == kStateChangeOk) {
    DebugTrace(L2, CAT, "%s Successful state transition: %s (0x%x) -> %s (0x%x)", function,
               ProfileStateName(table_, current), static_cast<uint32_t>(current),
               ProfileStateName(table_, target), static_cast<uint32_t>(target));
    value_ = target;
  } else {
    DebugTrace(L2, CAT, "%s Failed to transition between states: %s (0x%x) -> %s (0x%x)", function,
               ProfileStateName(table_, current), static_cast<uint32_t>(current),
               ProfileStateName(table_, target), static_cast<uint32_t>(target));
  }
  return result;
}
