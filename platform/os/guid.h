// A 128-bit class identifier (interface classes, setup classes, Bluetooth
// service classes) in its usual four-part form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};

  friend constexpr bool operator==(const Guid&, const Guid&) = default;
  friend constexpr auto operator<=>(const Guid&, const Guid&) = default;

  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case.
  std::string ToString() const;
  // The Bluetooth base-UUID form of a 16-bit service class number
  // (0000xxxx-0000-1000-8000-00805f9b34fb).
  static constexpr Guid FromShort(uint16_t uuid16) {
    return Guid{uuid16, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};
  }
  // Parses the braced or unbraced text form; nullopt when malformed.
  static std::optional<Guid> Parse(std::string_view text);
};

}  // namespace plat
