// The device of devio_serving_peer (see its source) as its tests call it.
#pragma once

#include <cstdint>

namespace devio_serving_peer {

inline constexpr const wchar_t* kDeviceName = L"\\\\.\\QevServedTest";
inline constexpr uint32_t kEcho = 0x220001;
inline constexpr uint32_t kHold = 0x220002;
inline constexpr uint32_t kCounts = 0x220003;
inline constexpr uint32_t kStatus = 0x220004;
inline constexpr uint32_t kBumpNeither = 0x220007;  // method neither

}  // namespace devio_serving_peer
