// The client library's copy of the common code traces as the library.
#include "common/debug_trace.h"

const char* DebugTraceModuleName() { return "qev_sdk_dll"; }
