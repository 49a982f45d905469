// Service-class identifiers as the profiles list them.
#pragma once

#include <cstdint>

#include "platform/os/guid.h"

using Guid = plat::Guid;

// A Bluetooth base UUID with a 16-bit service class (0000xxxx-0000-1000-8000-00805f9b34fb).
constexpr Guid BluetoothServiceUuid(uint16_t service_class) {
  return Guid::FromShort(service_class);
}
