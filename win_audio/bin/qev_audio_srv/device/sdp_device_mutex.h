// The SDP driver's device "\\.\QEVSDP0" opens only without sharing, and both
// the SDK's SDP record manager and the profiles' SDP look-ups open it: every
// open-request-close sequence on it runs under this one process-wide mutex,
// so that concurrent users take turns instead of failing to open.
#pragma once

#include <mutex>

std::mutex& QevSdpDeviceMutex();
