#include "private/protocols/os/bt_debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/os/debug_output.h"
#include "private/protocols/os/bt_os_testing.h"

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

// The library prefix as written, without its terminator.
constexpr std::string_view kLibraryPrefix = "Varnholt_LIB: ";
static_assert(kLibraryPrefix.substr(0, sizeof(BT_DEBUG_LIBRARY_NAME) - 1) ==
              std::string_view(BT_DEBUG_LIBRARY_NAME));

// Room in front of the formatting buffer for "[NN] ".
constexpr size_t kNumberRoom = 8;

// True when a message of this level and flag would reach the sink, so it is
// worth formatting.
bool WouldWrite(uint32_t level, uint32_t flag) {
  if (level > kMaxLevel || (flag & kModuleMask) != flag) return false;

  const uint64_t enable = Provider().enable.load();
  if ((enable & kEnabledBit) == 0) return false;
  const uint32_t enable_flags = static_cast<uint32_t>(enable);
  const uint32_t enable_level = static_cast<uint32_t>((enable >> 32) & 0xFF);
  if ((enable_flags & flag) == 0 || enable_level < level) return false;
  if (BT_debug_message_number(flag) == 0) return false;
  return !plat::debug_output::IsDiscarding();
}

}  // namespace

uint16_t BT_debug_message_number(uint32_t flag) {
  for (uint16_t bit = 0; bit < 14; ++bit) {
    if (flag == (uint32_t{1} << bit)) return static_cast<uint16_t>(10 + bit);
  }
  return 0;
}

void BT_debug_register_provider(void) { Provider().registered.store(true); }

void BT_debug_testing_unregister_provider(void) {
  BT_debug_disable();
  Provider().registered.store(false);
}

uint32_t BT_debug_trace_control(uint32_t request, uint64_t logger, uint8_t level, uint32_t flags) {
  ProviderState& p = Provider();
  switch (request) {
    case BT_DEBUG_CONTROL_ENABLE:
      if (!p.registered.load()) return BT_DEBUG_CONTROL_INVALID;
      p.logger.store(logger);
      p.enable.store(kEnabledBit | (uint64_t{level} << 32) | flags);
      return 0;
    case BT_DEBUG_CONTROL_DISABLE:
      p.logger.store(0);
      p.enable.store(0);
      return 0;
    default: return BT_DEBUG_CONTROL_INVALID;
  }
}

void BT_debug_enable(uint8_t level, uint32_t flags) {
  BT_debug_trace_control(BT_DEBUG_CONTROL_ENABLE, 1, level, flags);
}

void BT_debug_disable(void) { BT_debug_trace_control(BT_DEBUG_CONTROL_DISABLE, 0, 0, 0); }

void BT_debug_print(uint32_t level, uint32_t flag, const char* format, ...) {
  if (format == nullptr || !WouldWrite(level, flag)) return;

  // "[NN] " in front, then the library prefix and the text in the
  // BT_DEBUG_BUFFER_SIZE bytes behind it.
  char prefix[kNumberRoom + kLibraryPrefix.size()];
  const int number =
      std::snprintf(prefix, kNumberRoom, "[%u] ", unsigned{BT_debug_message_number(flag)});
  if (number < 0 || static_cast<size_t>(number) >= kNumberRoom) return;
  std::memcpy(prefix + number, kLibraryPrefix.data(), kLibraryPrefix.size());

  va_list args;
  va_start(args, format);
  plat::debug_output::WriteFormatted(
      std::string_view(prefix, static_cast<size_t>(number) + kLibraryPrefix.size()),
      static_cast<size_t>(number) + BT_DEBUG_BUFFER_SIZE, format, args);
  va_end(args);
}
