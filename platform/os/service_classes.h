// The Bluetooth service classes this system knows, by their 16-bit numbers,
// and the text forms of their 128-bit base-UUID identifiers
// ("{0000xxxx-0000-1000-8000-00805f9b34fb}", lower case) as interface
// classes, interface paths and compatible IDs spell them. The 128-bit
// identifier itself is plat::Guid::FromShort(number).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace plat::service_class {

inline constexpr uint16_t kHeadset = 0x1108;
inline constexpr uint16_t kAudioSource = 0x110A;
inline constexpr uint16_t kAudioSink = 0x110B;
inline constexpr uint16_t kAvRemoteControlTarget = 0x110C;
inline constexpr uint16_t kAdvancedAudioDistribution = 0x110D;
inline constexpr uint16_t kAvRemoteControl = 0x110E;
inline constexpr uint16_t kAvRemoteControlController = 0x110F;
inline constexpr uint16_t kHeadsetAudioGateway = 0x1112;
inline constexpr uint16_t kHandsFree = 0x111E;
inline constexpr uint16_t kHandsFreeAudioGateway = 0x111F;
inline constexpr uint16_t kMessageAccessServer = 0x1132;
inline constexpr uint16_t kMessageNotificationServer = 0x1133;
inline constexpr uint16_t kMessageAccessProfile = 0x1134;

namespace detail {

// `prefix` followed by the braced lower-case text of a service class, ended
// by a 0.
template <typename Char, size_t N>
constexpr std::array<Char, N + 38> ClassText(uint16_t uuid16, const char (&prefix)[N]) {
  constexpr char kDigits[] = "0123456789abcdef";
  constexpr char kTail[] = "-0000-1000-8000-00805f9b34fb}";
  std::array<Char, N + 38> text{};
  size_t at = 0;
  for (size_t i = 0; i + 1 < N; ++i) text[at++] = static_cast<Char>(prefix[i]);
  text[at++] = static_cast<Char>('{');
  for (int i = 0; i < 4; ++i) text[at++] = static_cast<Char>('0');
  for (int shift = 12; shift >= 0; shift -= 4) {
    text[at++] = static_cast<Char>(kDigits[(uuid16 >> shift) & 0xF]);
  }
  for (size_t i = 0; i + 1 < sizeof kTail; ++i) text[at++] = static_cast<Char>(kTail[i]);
  text[at] = 0;
  return text;
}

}  // namespace detail

// "{0000xxxx-0000-1000-8000-00805f9b34fb}" of a service class, 0-ended
// (kText<kHandsFree>.data() is L"{0000111e-...}").
template <uint16_t Uuid16, typename Char = wchar_t>
inline constexpr std::array<Char, 39> kText = detail::ClassText<Char>(Uuid16, "");

// The Bluetooth enumerator's compatible ID of a service class,
// "BTHENUM\{0000xxxx-0000-1000-8000-00805f9b34fb}", 0-ended.
template <uint16_t Uuid16, typename Char = char16_t>
inline constexpr std::array<Char, 47> kEnumeratorId = detail::ClassText<Char>(Uuid16, "BTHENUM\\");

}  // namespace plat::service_class
