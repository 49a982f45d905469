// The protocol stack's debug print.
//
// Every stack module prints through BT_debug_print with a level and exactly
// one module flag. A message is written only while a tracing controller has
// enabled the stack's trace provider with that flag and a level not below
// the message's, and the debug output sink (plat::debug_output) is not
// discarding; nothing is formatted otherwise. A written message is formatted
// behind the library prefix "Varnholt_LIB: " into a 995-byte buffer (a
// message that does not fit, terminator included, is dropped whole), and the
// flag's message number (BT_debug_message_number) goes in front in brackets,
// so a reader can tell which module printed the line:
//
//   [21] Varnholt_LIB: [RFCOMM] ...
//
// The number is outside the 995 bytes: the drop boundary is that of the
// prefix and text alone.
//
// The provider must be registered (BT_debug_register_provider, done by the
// write task's initialisation) before a controller can enable it: an enable
// before that is refused and nothing is written.
//
// The texts handed to it, at every call site, are fixed texts that tools,
// tests and people's log filters match, typos included: never "correct" one.
#pragma once

#include <cstdint>

// Levels in use.
inline constexpr uint32_t BT_DEBUG_LEVEL_ERROR = 2;
inline constexpr uint32_t BT_DEBUG_LEVEL_INFO = 4;
inline constexpr uint32_t BT_DEBUG_LEVEL_VERBOSE = 5;

// Module flags (one bit per module; a print takes exactly one of them).
inline constexpr uint32_t BT_DEBUG_FLAG_AT_PARSER = 0x0001;
inline constexpr uint32_t BT_DEBUG_FLAG_TIMER = 0x0004;
inline constexpr uint32_t BT_DEBUG_FLAG_OS = 0x0008;
inline constexpr uint32_t BT_DEBUG_FLAG_FSM = 0x0010;
inline constexpr uint32_t BT_DEBUG_FLAG_HFP_UNIT = 0x0020;
inline constexpr uint32_t BT_DEBUG_FLAG_MAP = 0x0040;
inline constexpr uint32_t BT_DEBUG_FLAG_OBEX = 0x0080;
inline constexpr uint32_t BT_DEBUG_FLAG_RFCOMM = 0x0800;
inline constexpr uint32_t BT_DEBUG_FLAG_WRITE_TASK = 0x1000;

// Size of the formatting buffer, terminator included.
inline constexpr uint32_t BT_DEBUG_BUFFER_SIZE = 995;

// The library prefix put in front of every message (followed by ": ").
inline constexpr const char BT_DEBUG_LIBRARY_NAME[] = "Varnholt_LIB";

// Requests of the trace provider's control callback.
inline constexpr uint32_t BT_DEBUG_CONTROL_ENABLE = 4;
inline constexpr uint32_t BT_DEBUG_CONTROL_DISABLE = 5;
// Answer of the control callback to any other request (invalid parameter).
inline constexpr uint32_t BT_DEBUG_CONTROL_INVALID = 87;

// Formats and emits one message (see above). A null format prints nothing.
void BT_debug_print(uint32_t level, uint32_t flag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Trace message number of a module flag: 10 for flag 1 up to 23 for flag
// 8192; 0 for anything that is not exactly one of those fourteen bits.
uint16_t BT_debug_message_number(uint32_t flag);

// Registers the stack as a trace provider (done by the write task's
// initialisation). Registering again changes nothing.
void BT_debug_register_provider(void);

// The provider's control callback, called by a tracing controller:
// BT_DEBUG_CONTROL_ENABLE stores the logger handle, the enable level and the
// enable flags (refused with BT_DEBUG_CONTROL_INVALID, changing nothing, while
// the provider is not registered); BT_DEBUG_CONTROL_DISABLE clears all three;
// any other request answers BT_DEBUG_CONTROL_INVALID and changes nothing.
// Returns 0 otherwise.
uint32_t BT_debug_trace_control(uint32_t request, uint64_t logger, uint8_t level, uint32_t flags);

// Controller shorthands (the service's start-up and tests): enable with a
// level and a set of module flags, or disable. Like the control callback,
// an enable before the provider is registered does nothing.
void BT_debug_enable(uint8_t level, uint32_t flags);
void BT_debug_disable(void);
