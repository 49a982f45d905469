// The service's settings ("DebugLevel", "DefaultToSink") as the start-up
// reads them, through the settings store.
#pragma once

#include <cstdint>

// Reads a DWORD setting of the service; false (value untouched) when it is
// absent or cannot be read.
bool ReadServiceSetting(const char* name, uint32_t* value);
