#include "common/debug_trace.h"

#include <cstdarg>
#include <string>

#include "platform/os/debug_output.h"

uint32_t DebugLevel = 5;
uint32_t DebugCategoryMask = 0xFFFFFFFFu;

void DebugTrace(uint32_t level, uint32_t category, const char* format, ...) {
  if (format == nullptr || level > DebugLevel) return;
  if ((category & DebugCategoryMask) != category) return;
  if (plat::debug_output::IsDiscarding()) return;

  // "module: " in front; the line, terminator included, fits the buffer size
  // or is dropped whole.
  static const std::string prefix = std::string(DebugTraceModuleName()) + ": ";
  va_list args;
  va_start(args, format);
  plat::debug_output::WriteFormatted(prefix, kDebugTraceBufferSize, format, args);
  va_end(args);
}
