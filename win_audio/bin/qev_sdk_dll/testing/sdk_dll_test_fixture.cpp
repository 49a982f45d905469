/*
 * Captures what the client library hands to its callbacks and gives each test a running fake
 * service. The callbacks are static and get no context argument, so they find the current recorder
 * through a mutex-guarded global, copy the message and add it under the recorder's own lock. Tests
 * then count the copies or wait for them.
 */
#include "win_audio/bin/qev_sdk_dll/testing/sdk_dll_test_fixture.h"

#include "common/debug_trace.h"
#include "platform/os/bytes.h"
#include "win_audio/bin/qev_sdk_dll/qev_profile.h"
#include "win_audio/bin/qev_sdk_dll/qev_sdk.h"

namespace {

std::mutex g_recorder_mutex;
CallbackRecorder* g_recorder = nullptr;

SeenMessage CopyMessage(uint32_t id, const uint8_t* body) {
  SeenMessage seen;
  seen.id = id;
  const uint32_t size = SdkMsgBodySize(id);
  seen.body.assign(body, body + size);
  SdkTailLayout layout;
  if (SdkMsgTailLayout(id, &layout)) {
    const uint8_t* tail = SdkLoadPointer(body + layout.pointer_offset);
    // Multiplied in 64 bits: a count of 0x20000000 with 16-byte elements would wrap to 0 in 32
    // bits and the tail would be lost.
    const uint64_t length =
        static_cast<uint64_t>(plat::bytes::LoadLe32(body + layout.count_offset)) *
        layout.element_size;
    if (tail != nullptr && length != 0) seen.tail.assign(tail, tail + length);
  }
  return seen;
}

}  // namespace

uint32_t SeenMessage::U32(uint32_t offset) const {
  return offset + 4 <= body.size() ? plat::bytes::LoadLe32(body.data() + offset) : 0xDEADBEEFu;
}

uint64_t SeenMessage::U64(uint32_t offset) const {
  return offset + 8 <= body.size() ? plat::bytes::LoadLe64(body.data() + offset) : 0xDEADBEEFull;
}

CallbackRecorder::CallbackRecorder() {
  std::lock_guard<std::mutex> lock(g_recorder_mutex);
  g_recorder = this;
}

CallbackRecorder::~CallbackRecorder() {
  std::lock_guard<std::mutex> lock(g_recorder_mutex);
  // A recorder created later may have taken over, and its registration must stay.
  if (g_recorder == this) g_recorder = nullptr;
}

void CallbackRecorder::SdkCallbackFn(SdkMessage* message) {
  CallbackRecorder* recorder;
  {
    std::lock_guard<std::mutex> lock(g_recorder_mutex);
    recorder = g_recorder;
  }
  if (recorder == nullptr || message == nullptr) return;
  std::function<void(SdkMessage*)> hook;
  {
    std::lock_guard<std::mutex> lock(recorder->mutex_);
    hook = recorder->hook_;
  }
  // Copied before the hook, which gets the live message and may change it. The hook runs without
  // mutex_ held, so it can call the recorder's own methods.
  SeenMessage seen = CopyMessage(message->Id(), message->Body());
  if (hook) hook(message);
  // Added after the hook, so a waiter that sees this message knows the hook has returned.
  recorder->Add(std::move(seen));
}

void CallbackRecorder::ProfileCallbackFn(uint32_t id, const void* body) {
  CallbackRecorder* recorder;
  {
    std::lock_guard<std::mutex> lock(g_recorder_mutex);
    recorder = g_recorder;
  }
  if (recorder == nullptr || body == nullptr) return;
  recorder->Add(CopyMessage(id, static_cast<const uint8_t*>(body)));
}

void CallbackRecorder::SetHook(std::function<void(SdkMessage*)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

void CallbackRecorder::Add(SeenMessage message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(message));
  }
  changed_.notify_all();
}

std::vector<SeenMessage> CallbackRecorder::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

size_t CallbackRecorder::Count(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& m : messages_) n += m.id == id ? 1 : 0;
  return n;
}

size_t CallbackRecorder::DisconnectCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& m : messages_) {
    n += (m.id == QEV_SDK_EVT_DEBUG && m.U32(0) == QEV_SDK_DEBUG_EVT_DISCONNECTED) ? 1 : 0;
  }
  return n;
}

// The predicate runs with mutex_ held, so it must not call Count or Messages. Messages recorded
// before the call are tested too.
bool CallbackRecorder::WaitFor(std::function<bool(const std::vector<SeenMessage>&)> done,
                               uint32_t bound_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(bound_ms),
                           [&] { return done(messages_); });
}

bool CallbackRecorder::WaitForCount(uint32_t id, size_t n, uint32_t bound_ms) const {
  return WaitFor(
      [&](const std::vector<SeenMessage>& all) {
        // Counted here because Count would lock mutex_ a second time.
        size_t count = 0;
        for (const auto& m : all) count += m.id == id ? 1 : 0;
        return count >= n;
      },
      bound_ms);
}

bool CallbackRecorder::WaitForDisconnect(uint32_t bound_ms) const {
  return WaitFor(
      [](const std::vector<SeenMessage>& all) {
        for (const auto& m : all) {
          if (m.id == QEV_SDK_EVT_DEBUG && m.U32(0) == QEV_SDK_DEBUG_EVT_DISCONNECTED) return true;
        }
        return false;
      },
      bound_ms);
}

void SdkDllTest::SetUp() {
  DebugLevel = 5;
  ASSERT_TRUE(service_.Start());
}

// The profile layer goes first, then the SDK, and the service last, so the client closes while its
// peer is still running.
void SdkDllTest::TearDown() {
  if (QevProfile* profile = QevProfile::Existing()) {
    if (profile->IsInitialized()) profile->Uninitialize();
  }
  if (QevSdk* sdk = QevSdk::Existing()) sdk->SdkClose();
  service_.Stop();
  DebugLevel = 0;
}

// Events reach whichever recorder is current when they arrive; with none alive they are dropped.
uint32_t SdkDllTest::InitializeProfile(uint32_t timeout_seconds) {
  return QevProfileInitialize(&CallbackRecorder::ProfileCallbackFn, timeout_seconds);
}
