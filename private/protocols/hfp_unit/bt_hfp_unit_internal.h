// Records and helpers shared by the HFP unit's API and its event handling.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "private/protocols/at_parser/bt_at_parser.h"
#include "private/protocols/hfp_unit/bt_hfp_unit.h"
#include "private/protocols/hfp_unit/bt_hfp_unit_link.h"
#include "private/protocols/os/bt_os.h"
#include "private/protocols/timer/bt_timer.h"

#define HFP_PRINT(level, ...) BT_debug_print((level), BT_DEBUG_FLAG_HFP_UNIT, __VA_ARGS__)

namespace hfp_unit {

// Seconds of the unit's timers: supported features, service-level
// connection, and the retry of an accept that failed.
inline constexpr uint16_t kBrsfTimerSeconds = 1;
inline constexpr uint16_t kSlcTimerSeconds = 5;
inline constexpr uint16_t kAcceptRetrySeconds = 1;

// Unit states.
inline constexpr uint8_t kUnitNotInit = 0;
inline constexpr uint8_t kUnitInit = 1;
inline constexpr uint8_t kUnitStopping = 3;
inline constexpr uint8_t kUnitStarted = 4;

// Instance states.
inline constexpr uint8_t kInstFree = 0;
inline constexpr uint8_t kInstDisconnecting = 2;
inline constexpr uint8_t kInstSetupFailed = 4;
inline constexpr uint8_t kInstSetupIncoming = 5;
inline constexpr uint8_t kInstSetupOutgoing = 6;
inline constexpr uint8_t kInstConnected = 7;

// AT+VTS= sends one DTMF character per line. The line ("AT+VTS=", the
// character, CR) sits at the start of the command buffer and the caller's
// whole list of characters, ended by a zero, right behind it;
// dtmf_position indexes the character last sent (kDtmfIdle: the first).
inline constexpr char kVtsText[] = "AT+VTS=";
inline constexpr uint16_t kVtsCharOffset = sizeof(kVtsText) - 1;
inline constexpr uint16_t kVtsLineLength = kVtsCharOffset + 2;
inline constexpr uint8_t kDtmfIdle = 9;
static_assert(kDtmfIdle == kVtsLineLength, "the list starts with the character sent first");
inline constexpr uint8_t kChldListSize = 20;
inline constexpr uint16_t kFeaturesMax = 4;
inline constexpr uint16_t kCodecListMax = 40;

// Gateway and hands-free feature bits used by the set-up.
inline constexpr uint32_t kAgThreeWayCalling = 0x001;
inline constexpr uint32_t kAgCodecNegotiation = 0x200;
inline constexpr uint32_t kHfThreeWayCalling = 0x002;

struct Instance {
  BT_TIMER_HANDLE timer;
  uint32_t timer_generation;  // generation of the timer that may fire now
  HFP_UNIT_LINK_HANDLE link;
  AT_PARSER_CONTEXT parser;
  uint32_t ag_features;
  uint8_t cmd_buf[HFP_UNIT_CMD_BUFFER_SIZE];
  uint8_t state;
  uint8_t last_command;
  uint8_t dtmf_position;
  uint8_t chld_len;
  uint8_t chld_list[kChldListSize];
  bool incoming;
  bool failure_reported;       // a failed outgoing set-up already reported event 1
  const uint8_t* raw_pending;  // raw line written and not yet confirmed
  uint32_t allocation;         // changes with every allocation and release
  uint32_t request_serial;     // of the last service request written (0: none yet)
};

struct Unit {
  HFP_UNIT_EVENT_NOTIFY_CB callback;
  uint8_t links_to_close;
  char features[kFeaturesMax];
  uint16_t features_len;
  char codecs[kCodecListMax];
  uint16_t codecs_len;
  uint8_t server_channel;
  std::atomic<uint8_t> state;
  BT_os_mutex mutex;
  // The guard that holds the mutex (see BT_os_mutex_guard): Notify releases
  // and takes the mutex again through it.
  BT_os_mutex_guard* lock_holder;
  BT_TIMER_HANDLE accept_retry_timer;
  uint32_t accept_retry_generation;
  uint32_t generation_counter;
  const HFP_UNIT_LINK_OPS* ops;
  Instance instance;
};

extern Unit g_unit;

// One row of the command table.
struct CommandRow {
  const char* text;
  uint8_t length;
  uint8_t completion_event;  // HFP_UNIT_EVENT_NONE: none
};
const CommandRow& Row(uint8_t command);
uint8_t CompletionEvent(uint8_t command);

// A command line built in the instance's command buffer by appending
// pieces. Callers check the size first; a piece that would not fit is cut.
class CommandLine {
 public:
  CommandLine& Text(uint8_t command);  // the command's row text
  CommandLine& Bytes(const void* data, size_t length);
  CommandLine& Byte(uint8_t c) { return Bytes(&c, 1); }
  const uint8_t* data() const { return g_unit.instance.cmd_buf; }
  uint16_t size() const { return size_; }

 private:
  uint16_t size_ = 0;
};

// The unit's mutex for the caller's scope; a lock or unlock that fails
// prints the unit's fixed message.
BT_os_mutex_guard LockUnit();

// Under a LockUnit guard: releases the mutex, prints the callback traces,
// calls the application callback and takes the mutex again. False when the
// mutex could not be taken again (the caller then returns at once; its
// guard no longer holds the mutex).
bool Notify(uint8_t event, uint16_t result, const void* data, uint16_t length);
// The same, with the traces of an event delivered between two responses of
// one block.
bool NotifyBetweenResponses(uint8_t event, uint16_t result, const void* data, uint16_t length);

// Clears the instance and sets its state (allocation).
void AllocateInstance(uint8_t state);
// Releases the instance (state 0), deleting its timer.
void FreeInstance();
// Arms the accept on the unit's server channel when the unit is started.
void RearmAccept();
// Timers of the instance: one at a time. Stopping makes any expiry already
// on its way stale.
void StartTimer(uint16_t seconds, const char* failure_message);
void StopTimer();
void StartAcceptRetryTimer();
void StopAcceptRetryTimer();

uint16_t LinkWrite(const uint8_t* data, uint16_t length);
uint16_t LinkClose();

bool InstanceMatches(const HFP_UNIT_LINK_HANDLE* link);

}  // namespace hfp_unit
