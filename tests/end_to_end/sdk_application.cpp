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
//
//   sdk_application pipeline N  at once, without the signal: through the
//                             object interface, N version commands (Context
//                             1 to N) sent without waiting for an answer (a
//                             command the library refuses with 11, its queue
//                             full, is sent again once the next answer
//                             came); prints "answered A of N, R refused" (A
//                             the answers that came in order) once all came
//                             or none came for 10 s, and ends with 0 when
//                             all came.
#include <qev_client_sdk.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The pipelined commands' answers that came in order, and whether one came
// out of order.
uint64_t g_in_order = 0;
bool g_out_of_order = false;

void OnMessage(SdkMessage* message) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(message);
  if (LoadLe32(bytes) != QEV_SDK_RSP_GET_VERSION) return;
  const uint64_t context = LoadLe32(bytes + 16) | static_cast<uint64_t>(LoadLe32(bytes + 20)) << 32;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_answered = true;
    if (context == g_in_order + 1) {
      ++g_in_order;
    } else {
      g_out_of_order = true;
    }
  }
  g_changed.notify_all();
}

// The message buffer of a version command: the 24-byte header (identifier,
// flag, body size, reserved, context), then the command's body (the
// client's version).
void VersionCommand(uint8_t* command, uint32_t context) {
  StoreLe32(command, QEV_SDK_CMD_GET_VERSION_MSGVER);
  StoreLe32(command + 8, 4);
  StoreLe32(command + 16, context);
  StoreLe32(command + 24, 1);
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
  alignas(8) uint8_t command[2048] = {};
  VersionCommand(command, 1);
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

int Pipeline(uint32_t count) {
  QevSdkIf* sdk = GetQEVdllInterface_C();
  const uint32_t init = SdkInit_C(sdk, OnMessage);
  if (init != QEV_SDK_ERR_NONE) return Fail("SdkInit_C", init);
  // Waits until an answer comes after the `before`-th (or one out of
  // order); false when none came within the bound.
  auto next_answer = [](uint64_t before) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::seconds(10),
                              [&] { return g_in_order != before || g_out_of_order; });
  };
  auto answered = [] {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_out_of_order ? ~uint64_t{0} : g_in_order;
  };
  uint64_t refused = 0;
  for (uint32_t i = 1; i <= count;) {
    alignas(8) uint8_t command[2048] = {};
    VersionCommand(command, i);
    const uint64_t before = answered();
    const uint32_t sent = SdkClientMessage_C(sdk, reinterpret_cast<SdkMessage*>(command));
    if (sent == QEV_SDK_ERR_QUEUE_FULL) {
      ++refused;
      if (!next_answer(before)) break;
      continue;
    }
    if (sent != QEV_SDK_ERR_NONE) return Fail("SdkClientMessage_C", sent);
    ++i;
  }
  for (uint64_t got = answered(); got < count && next_answer(got);) got = answered();
  std::printf("answered %llu of %u, %llu refused\n", static_cast<unsigned long long>(answered()),
              count, static_cast<unsigned long long>(refused));
  const bool all = answered() == count;
  SdkClose_C(sdk);
  return all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string way = argc > 1 ? argv[1] : "";
  if (way == "pipeline" && argc > 2) {
    const int result = Pipeline(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    std::fflush(stdout);
    return result;
  }
  if (way != "profile" && way != "object") {
    std::fprintf(stderr, "usage: sdk_application profile | object | pipeline N\n");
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
