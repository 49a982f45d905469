// The service's settings ("DebugLevel", "DefaultToSink", "StackDebugLevel",
// "StackDebugFlags") as the start-up reads them, through the settings store.
#pragma once

#include <cstdint>

// The protocol stack's trace: the highest level printed (2 errors, 4
// information, 5 verbose) and the mask of module flags printed (the
// BT_DEBUG_FLAG_ bits). The trace is on only while both are present and not
// zero.
inline constexpr char kStackDebugLevelSetting[] = "StackDebugLevel";
inline constexpr char kStackDebugFlagsSetting[] = "StackDebugFlags";

// Reads a DWORD setting of the service; false (value untouched) when it is
// absent or cannot be read.
bool ReadServiceSetting(const char* name, uint32_t* value);

// Switches the protocol stack's trace on with the level and module flags of
// the settings above; true when it did. Without them the trace stays as it
// is (off, unless something else enabled it).
bool EnableStackTraceFromSettings();
