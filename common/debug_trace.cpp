#include "common/debug_trace.h"

#include <cstdarg>
#include <cstdio>

#include "platform/os/debug_output.h"

uint32_t DebugLevel = 5;
uint32_t DebugCategoryMask = 0xFFFFFFFFu;

void DebugTrace(uint32_t level, uint32_t category, const char* format, ...) {
  if (format == nullptr || level > DebugLevel) return;
  if ((category & DebugCategoryMask) != category) return;
  if (plat::debug_output::IsDiscarding()) return;

  char buffer[kDebugTraceBufferSize];
  int prefix = std::snprintf(buffer, sizeof(buffer), "%s: ", DebugTraceModuleName());
  if (prefix < 0 || static_cast<unsigned>(prefix) >= sizeof(buffer)) return;

  const size_t room = sizeof(buffer) - static_cast<size_t>(prefix);
  va_list args;
  va_start(args, format);
  int text = std::vsnprintf(buffer + prefix, room, format, args);
  va_end(args);
  // A text that does not fit with its terminator is dropped whole.
  if (text < 0 || static_cast<size_t>(text) >= room) return;

  plat::debug_output::Write(std::string_view(buffer, static_cast<size_t>(prefix + text)));
}
