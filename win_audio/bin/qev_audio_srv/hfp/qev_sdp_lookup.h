// Look-ups of a remote device's service through the SDP driver's device
// "\\.\QEVSDP0": the RFCOMM server channel and the supported-features value
// of one service class (0x111E hands-free, 0x1134 message access).
//
// Each call opens the device, sends one device control and closes it again,
// all under the process-wide SDP-device mutex that the SDP record manager
// holds for its own opens (the device opens only without sharing). Any
// failure (no driver, a refused control, a remote without the service)
// answers 0 after a trace; nothing else is reported. Any thread may call.
#pragma once

#include <cstdint>

// The RFCOMM server channel of the remote's service, 0 when none is known.
uint32_t GetSdpRfcommChannel(uint64_t address, uint16_t uuid16);
// The service's supported-features value, 0 when none is known.
uint32_t GetSdpSupportedFeatures(uint64_t address, uint16_t uuid16);
