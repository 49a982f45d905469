/*
 * Filters trace messages by one process-wide atomic level, where a higher number is more detailed,
 * and writes the rest to the debug output. Hex dumps are built from ordinary trace lines, so they
 * pass the same filter.
 */
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/os/debug_output.h"

namespace qev::driver_trace {

namespace {
std::atomic<uint32_t> g_level{kWarning};
}

void SetLevel(uint32_t level) { g_level.store(level); }
uint32_t Level() { return g_level.load(); }

void Trace(const char* driver, uint32_t level, const char* format, ...) {
  if (level > g_level.load() || plat::debug_output::IsDiscarding()) return;
  std::string prefix = std::string(driver) + ": ";
  va_list args;
  va_start(args, format);
  plat::debug_output::WriteFormatted(prefix, plat::debug_output::kMaxFormattedLine, format, args);
  va_end(args);
}

void HexDump(const char* driver, uint32_t level, const char* name, const uint8_t* bytes,
             uint32_t length) {
  if (level > 5 || level > g_level.load()) return;  // no formatting for nothing
  if (name != nullptr) {
    Trace(driver, level, "%s (%u bytes)", name, length);
  } else {
    Trace(driver, level, "%u bytes", length);
  }
  // A null buffer still gets its header line, but no rows.
  if (bytes == nullptr) return;
  for (uint32_t row = 0; row < length; row += 16) {
    // Each byte takes three characters, plus one final NUL. A length of 20 gives a row of 16 and
    // one of 4.
    char line[16 * 3 + 1] = {};
    uint32_t n = std::min<uint32_t>(16, length - row);
    for (uint32_t i = 0; i < n; ++i) {
      std::snprintf(line + i * 3, 4, "%02X ", bytes[row + i]);
    }
    Trace(driver, level, "%s", line);
  }
}

}  // namespace qev::driver_trace
