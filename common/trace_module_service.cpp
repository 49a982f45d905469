// The service's copy of the common code traces as the service.
#include "common/debug_trace.h"

const char* DebugTraceModuleName() { return "qev_audio_srv"; }
