// Fixtures of the client library's tests: a private runtime directory with
// a fake service on the pipes, recorders for the two callback types, and
// clean-up of the library's singletons between tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "common/sdk_message.h"
#include "platform/os/debug_output.h"
#include "platform/os/paths.h"
#include "win_audio/bin/qev_sdk_dll/qev_sdk_dll_defs.h"
#include "win_audio/bin/qev_sdk_dll/testing/fake_sdk_service.h"

// One message or event as a callback saw it (bytes copied during the call).
struct SeenMessage {
  uint32_t id = 0;
  std::vector<uint8_t> body;  // fixed body
  std::vector<uint8_t> tail;  // PRF_INST_EVT / EVT_DEBUG data

  uint32_t U32(uint32_t offset) const;
  uint64_t U64(uint32_t offset) const;
};

// Records what a callback receives; one recorder per process at a time.
class CallbackRecorder {
 public:
  CallbackRecorder();
  ~CallbackRecorder();

  // SdkCallback and QevProfileEventCallback that record into the current
  // recorder (and run its hook first, for SdkCallback).
  static void SdkCallbackFn(SdkMessage* message);
  static void ProfileCallbackFn(uint32_t id, const void* body);

  // Runs on the library's thread before a message is recorded.
  void SetHook(std::function<void(SdkMessage*)> hook);

  std::vector<SeenMessage> Messages() const;
  size_t Count(uint32_t id) const;
  // Number of disconnect notifications (EVT_DEBUG with EventType 3).
  size_t DisconnectCount() const;
  bool WaitFor(std::function<bool(const std::vector<SeenMessage>&)> done,
               uint32_t bound_ms = 10000) const;
  bool WaitForCount(uint32_t id, size_t n, uint32_t bound_ms = 10000) const;
  bool WaitForDisconnect(uint32_t bound_ms = 10000) const;

 private:
  void Add(SeenMessage message);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<SeenMessage> messages_;
  std::function<void(SdkMessage*)> hook_;
};

// A private runtime directory, a started fake service, quiet traces, and the
// library closed again at the end.
class SdkDllTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // QevProfileInitialize with the recorder's callback.
  uint32_t InitializeProfile(uint32_t timeout_seconds = 10);

  plat::paths::ScopedTempRoot root_;
  plat::debug_output::Capture capture_;
  FakeSdkService service_;
  CallbackRecorder recorder_;
};

inline constexpr uint64_t kDeviceA = 0x0000A1B2C3D4E5F6ull;
inline constexpr uint64_t kDeviceB = 0x0000B1B2C3D4E5F6ull;
