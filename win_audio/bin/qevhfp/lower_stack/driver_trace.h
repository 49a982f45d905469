// The drivers' software tracing: levels 1 to 5 (2 error, 3 warning, 4
// entry, exit and information, 5 verbose), written to the process's debug
// output with the driver's name when the level is not above the tracing level.
#pragma once

#include <atomic>
#include <cstdint>

namespace qev::driver_trace {

inline constexpr uint32_t kError = 2;
inline constexpr uint32_t kWarning = 3;
inline constexpr uint32_t kInfo = 4;
inline constexpr uint32_t kVerbose = 5;

// Messages above this level are dropped (3 unless a test or tool raises it).
void SetLevel(uint32_t level);
uint32_t Level();

// One trace line: "<driver>: " then the formatted text.
void Trace(const char* driver, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A hex dump: a header line with `name` (none: no name) and the byte count,
// then rows of 16 bytes in hex, each a trace line of `driver` at `level`.
void HexDump(const char* driver, uint32_t level, const char* name, const uint8_t* bytes,
             uint32_t length);

}  // namespace qev::driver_trace
