// An application of the client library as the end-to-end tests start many of
// at once: it loads the library (its public header and exports only), waits
// for SIGUSR1 so that all of them start together, connects, asks the
// service's version, and leaves.
//
//   sdk_application profile   through QevProfileInitialize and QevProfileVersion
//   sdk_application object    through the object interface (SdkInit_C, a
//                             version command by SdkClientMessage_C, its
//                             response in the callback)
//
// It prints "waiting" once it waits for the signal, then "served" and ends
// with 0 when the service answered, or says what failed and ends with 1.
#include <qev_client_sdk.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

void OnEvent(uint32_t, const void*) {}

// The version response the object interface's callback received.
std::mutex g_mutex;
std::condition_variable g_changed;
bool g_answered = false;

uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void StoreLe32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void OnMessage(SdkMessage* message) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(message);
  if (LoadLe32(bytes) != QEV_SDK_RSP_GET_VERSION) return;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_answered = true;
  }
  g_changed.notify_all();
}

int Fail(const char* what, uint32_t result) {
  std::printf("%s failed: %u\n", what, result);
  return 1;
}

int ThroughProfileFunctions() {
  const uint32_t init = QevProfileInitialize(OnEvent, 5);
  if (init != QEV_SDK_ERR_NONE) return Fail("QevProfileInitialize", init);
  uint32_t version = 0;
  const uint32_t asked = QevProfileVersion(1, &version);
  if (asked != QEV_SDK_ERR_NONE) return Fail("QevProfileVersion", asked);
  QevProfileUninitialize();
  return 0;
}

int ThroughObjectInterface() {
  QevSdkIf* sdk = GetQEVdllInterface_C();
  const uint32_t init = SdkInit_C(sdk, OnMessage);
  if (init != QEV_SDK_ERR_NONE) return Fail("SdkInit_C", init);
  // The message buffer: the 24-byte header (identifier, flag, body size,
  // reserved, context), then the command's body (the client's version).
  alignas(8) uint8_t command[2048] = {};
  StoreLe32(command, QEV_SDK_CMD_GET_VERSION_MSGVER);
  StoreLe32(command + 8, 4);
  StoreLe32(command + 16, 7);
  StoreLe32(command + 24, 1);
  const uint32_t sent = SdkClientMessage_C(sdk, reinterpret_cast<SdkMessage*>(command));
  if (sent != QEV_SDK_ERR_NONE) return Fail("SdkClientMessage_C", sent);
  std::unique_lock<std::mutex> lock(g_mutex);
  if (!g_changed.wait_for(lock, std::chrono::seconds(10), [] { return g_answered; })) {
    std::printf("no answer\n");
    return 1;
  }
  lock.unlock();
  SdkClose_C(sdk);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string way = argc > 1 ? argv[1] : "";
  if (way != "profile" && way != "object") {
    std::fprintf(stderr, "usage: sdk_application profile | object\n");
    return 2;
  }
  sigset_t start;
  sigemptyset(&start);
  sigaddset(&start, SIGUSR1);
  sigprocmask(SIG_BLOCK, &start, nullptr);
  std::printf("waiting\n");
  std::fflush(stdout);
  int got = 0;
  if (sigwait(&start, &got) != 0) return 1;
  const int result = way == "profile" ? ThroughProfileFunctions() : ThroughObjectInterface();
  if (result == 0) std::printf("served\n");
  std::fflush(stdout);
  return result;
}
