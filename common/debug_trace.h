// DebugTrace: the one diagnostic print of the service and of the client
// library. Each deliverable carries its own copy (its own module name, level
// and category mask): the service links qev_common_srv, the client library
// qev_common_client.
//
// The texts handed to it, at every call site, are fixed texts that tools,
// tests and people's log filters match, typos included: never "correct" one.
#pragma once

#include <cstdint>

// Trace levels in use.
inline constexpr uint32_t TRACE_LEVEL_ERROR = 2;
inline constexpr uint32_t TRACE_LEVEL_WARNING = 3;
inline constexpr uint32_t TRACE_LEVEL_INFO = 4;
inline constexpr uint32_t TRACE_LEVEL_VERBOSE = 5;

// Trace categories in use.
inline constexpr uint32_t TRACE_CAT_SERVICE = 0x8000;
inline constexpr uint32_t TRACE_CAT_SDK = 0x80000;
inline constexpr uint32_t TRACE_CAT_DEVICE = 0x200000;
inline constexpr uint32_t TRACE_CAT_APPLICATION = 0x400000;

// Size of the formatting buffer, terminator included. A message that does
// not fit is dropped, not cut.
inline constexpr unsigned kDebugTraceBufferSize = 995;

// The highest level that prints. 5 at load; the program entry sets it.
extern uint32_t DebugLevel;

// Categories that print: a message prints only when every bit of its
// category is in the mask. Every one by default; only the client library
// narrows it.
extern uint32_t DebugCategoryMask;

// The module name that prefixes every message ("qev_audio_srv" or
// "qev_sdk_dll"); each deliverable's variant of the common code defines it.
const char* DebugTraceModuleName();

// Prints "<module>: <text>" when the level and category pass and the output
// sink keeps what it gets; nothing is formatted otherwise.
void DebugTrace(uint32_t level, uint32_t category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
