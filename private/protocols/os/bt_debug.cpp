#include "private/protocols/os/bt_debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "platform/os/debug_output.h"

namespace {

// Build-time filter: every level up to 5 and every module pass.
constexpr uint32_t kMaxLevel = 5;
constexpr uint32_t kModuleMask = 0xFFFFFFFFu;

// What the tracing system handed over when a controller enabled the
// provider. The level and flags travel together in one word so a print
// never sees the level of one enable and the flags of another.
struct ProviderState {
  std::atomic<uint64_t> logger{0};
  // Bits 0..31 enable flags, bits 32..39 enable level, bit 40 enabled.
  std::atomic<uint64_t> enable{0};
  std::atomic<bool> registered{false};
};

ProviderState& Provider() {
  static ProviderState state;
  return state;
}

constexpr uint64_t kEnabledBit = uint64_t{1} << 40;

}  // namespace

uint16_t BT_debug_message_number(uint32_t flag) {
  for (uint16_t bit = 0; bit < 14; ++bit) {
    if (flag == (uint32_t{1} << bit)) return static_cast<uint16_t>(10 + bit);
  }
  return 0;
}

void BT_debug_register_provider(void) { Provider().registered.store(true); }

uint32_t BT_debug_trace_control(uint32_t request, uint64_t logger, uint8_t level,
                                uint32_t flags) {
  ProviderState& p = Provider();
  switch (request) {
    case BT_DEBUG_CONTROL_ENABLE:
      p.logger.store(logger);
      p.enable.store(kEnabledBit | (uint64_t{level} << 32) | flags);
      return 0;
    case BT_DEBUG_CONTROL_DISABLE:
      p.logger.store(0);
      p.enable.store(0);
      return 0;
    default:
      return BT_DEBUG_CONTROL_INVALID;
  }
}

void BT_debug_enable(uint8_t level, uint32_t flags) {
  BT_debug_trace_control(BT_DEBUG_CONTROL_ENABLE, 1, level, flags);
}

void BT_debug_disable(void) { BT_debug_trace_control(BT_DEBUG_CONTROL_DISABLE, 0, 0, 0); }

void BT_debug_print(uint32_t level, uint32_t flag, const char* format, ...) {
  if (format == nullptr) return;

  char buffer[BT_DEBUG_BUFFER_SIZE] = {};
  int prefix = std::snprintf(buffer, sizeof(buffer), "%s: ", BT_DEBUG_LIBRARY_NAME);
  if (prefix < 0 || static_cast<size_t>(prefix) >= sizeof(buffer)) return;

  const size_t room = sizeof(buffer) - static_cast<size_t>(prefix);
  va_list args;
  va_start(args, format);
  int text = std::vsnprintf(buffer + prefix, room, format, args);
  va_end(args);
  // A text that does not fit with its terminator is dropped whole.
  if (text < 0 || static_cast<size_t>(text) >= room) return;

  if (level > kMaxLevel || (flag & kModuleMask) != flag) return;

  const uint64_t enable = Provider().enable.load();
  if ((enable & kEnabledBit) == 0) return;
  const uint32_t enable_flags = static_cast<uint32_t>(enable);
  const uint32_t enable_level = static_cast<uint32_t>((enable >> 32) & 0xFF);
  if ((enable_flags & flag) == 0 || enable_level < level) return;
  if (BT_debug_message_number(flag) == 0) return;

  plat::debug_output::Write(std::string_view(buffer, static_cast<size_t>(prefix + text)));
}
