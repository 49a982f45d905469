#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"

#include <cstdarg>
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

}  // namespace qev::driver_trace
