// Fault injection for tests of the stack's modules: makes the platform
// layer's next creations of a kind fail, so a module's handling of a mutex,
// condition or thread that cannot be created can be exercised. Never used
// by the stack itself.
#pragma once

#include <cstdint>

enum class BT_os_testing_object { kMutex, kCond, kThread };

// The next `count` creations of that kind fail (0 clears the request).
void BT_os_testing_fail_next(BT_os_testing_object kind, uint32_t count);

// Forgets the trace provider's registration and disables it, as in a
// process that has not initialised the stack yet.
void BT_debug_testing_unregister_provider(void);
