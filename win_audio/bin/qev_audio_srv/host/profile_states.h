// The service-wide profile states: four small state machines (hands-free,
// message-access client, message-notification server, SCO manager), each a
// table of state names and, per target state, the states it may be entered
// from. A family's value changes only through Transition, a compare-and-set
// under the family's own lock: a change the table refuses keeps the value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <vector>

// Hands-free (HFP_STATE_).
inline constexpr int32_t HFP_STATE_NOT_INIT = 0;
inline constexpr int32_t HFP_STATE_INIT = 1;
inline constexpr int32_t HFP_STATE_START = 2;
inline constexpr int32_t HFP_STATE_OPERATION = 3;
inline constexpr int32_t HFP_STATE_DISCONNECT = 4;
inline constexpr int32_t HFP_STATE_CALL_INCOMING = 5;
inline constexpr int32_t HFP_STATE_CALL_ACTIVE = 6;
inline constexpr int32_t HFP_STATE_CONFERENCE = 7;
inline constexpr int32_t HFP_STATE_DIAL = 8;

// The hands-free states in which the unit's link to the phone is up.
inline constexpr bool HfpLinkUpIn(int32_t state) {
  return state == HFP_STATE_OPERATION || state == HFP_STATE_CALL_INCOMING ||
         state == HFP_STATE_CALL_ACTIVE || state == HFP_STATE_CONFERENCE || state == HFP_STATE_DIAL;
}

// Message-access client (MAP_STATE_).
inline constexpr int32_t MAP_STATE_NOT_INIT = 0;
inline constexpr int32_t MAP_STATE_INIT = 1;
inline constexpr int32_t MAP_STATE_START = 2;
inline constexpr int32_t MAP_STATE_OPERATION = 3;
inline constexpr int32_t MAP_STATE_OPERATION_BUSY = 4;
inline constexpr int32_t MAP_STATE_DISCONNECT = 5;

// Message-notification server (MAP_NS_STATE_).
inline constexpr int32_t MAP_NS_STATE_NOT_INIT = 0;
inline constexpr int32_t MAP_NS_STATE_INIT = 1;
inline constexpr int32_t MAP_NS_STATE_START = 2;
inline constexpr int32_t MAP_NS_STATE_OPERATION = 3;
inline constexpr int32_t MAP_NS_STATE_OPERATION_BUSY = 4;
inline constexpr int32_t MAP_NS_STATE_DISCONNECT = 5;

// SCO manager (SCO_STATE_).
inline constexpr int32_t SCO_STATE_UNREGISTERED = 0;
inline constexpr int32_t SCO_STATE_DISCONNECTED = 1;
inline constexpr int32_t SCO_STATE_CONNECTED = 2;
inline constexpr int32_t SCO_STATE_ACTIVE = 3;

// Result of a transition or of its check.
inline constexpr uint32_t kStateChangeOk = 0;
inline constexpr uint32_t kStateChangeRefused = 0x80004005;

// One family: its state names (index = value) and, per target value, the
// bit mask of the values it may be entered from (bit v = value v).
struct ProfileStateTable {
  std::vector<const char*> names;
  std::vector<uint32_t> allowed_from;
  // Traced (level 2, with the transition's function name and the target)
  // when a target lies outside the family; null for none.
  const char* unknown_target_trace = nullptr;
};

const ProfileStateTable& HfpStateTable();
const ProfileStateTable& MapStateTable();
const ProfileStateTable& MapNsStateTable();
const ProfileStateTable& ScoStateTable();

// The mask of a list of states, for allowed_from and TransitionFrom.
constexpr uint32_t StateMask(std::initializer_list<int32_t> states) {
  uint32_t mask = 0;
  for (int32_t s : states) mask |= (s >= 0 && s < 32) ? (1u << s) : 0u;
  return mask;
}

// The name of a value, "UNKNOWN_STATE" outside the family.
const char* ProfileStateName(const ProfileStateTable& table, int32_t value);
// kStateChangeOk when the table allows current -> target, else kStateChangeRefused.
uint32_t ProfileStateValid(const ProfileStateTable& table, int32_t current, int32_t target);

class ProfileStateFamily {
 public:
  explicit ProfileStateFamily(const ProfileStateTable& table) : table_(table) {}
  ProfileStateFamily(const ProfileStateFamily&) = delete;
  ProfileStateFamily& operator=(const ProfileStateFamily&) = delete;

  int32_t Get() const;
  uint32_t Valid(int32_t current, int32_t target) const {
    return ProfileStateValid(table_, current, target);
  }
  // Checks and stores in one step; traces the change or the refusal with
  // both names under `function`'s name.
  uint32_t Transition(const char* function, int32_t target);
  // As Transition, but only while the value is one of `from_mask`; a value
  // outside it is kept and nothing is traced (*applied false, result 0).
  uint32_t TransitionFrom(const char* function, uint32_t from_mask, int32_t target,
                          bool* applied = nullptr);
  // Sets the value without a check (tests, and the end of a profile whose
  // stack side is gone, which the tables may not lead back from), tracing
  // the change under `function`'s name.
  void Reset(int32_t value = 0, const char* function = nullptr);

  const ProfileStateTable& table() const { return table_; }

 private:
  uint32_t TransitionLocked(const char* function, int32_t target);

  const ProfileStateTable& table_;
  mutable std::mutex mutex_;
  int32_t value_ = 0;
};
