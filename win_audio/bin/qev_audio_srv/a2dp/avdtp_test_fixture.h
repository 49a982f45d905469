// The AVDTP layer's tests: a layer on a simulated profile driver whose peer
// plays the phone, with the procedure hooks and state callbacks recorded.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/devio.h"
#include "platform/os/win_errors.h"
#include "platform/sim/bt_profile_driver.h"
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_protocol.h"

namespace avdtp_test {

namespace drv = plat::bt_profile_driver;
using Bytes = std::vector<uint8_t>;
constexpr auto kBound = std::chrono::seconds(10);
inline const std::wstring kAudioClass = L"{6994ad04-93ef-11d0-a3cc-00a0c9223196}";

// What reached a hook: "command", "response", "reject", "discover", "abort",
// or a state callback's name with the previous state ("open<-STREAMING").
struct Call {
  std::string what;
  Bytes packet;
};

class TestLayer : public AvdtpProtocol {
 public:
  using AvdtpProtocol::AvdtpProtocol;
  std::vector<Guid> GetProfileUUIDs() override { return {Guid::FromShort(0x110B)}; }

  void DeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket> packet) override {
    const uint32_t code = packet->m_ioControlCode;
    const uint32_t result = HandleDeviceIoControl(packet.get());
    packet.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    completions_.emplace_back(code, result);
    cv_.notify_all();
  }

  // Waits until `done` holds (checked after every completion).
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kBound, done);
  }
  // Waits for a completion of `code` that the layer handled with `result`.
  bool WaitForCompletion(uint32_t code, uint32_t result) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kBound, [&] {
      for (const auto& c : completions_) {
        if (c == std::make_pair(code, result)) return true;
      }
      return false;
    });
  }
  // Waits until `count` completions of `code` have been handled.
  bool WaitForCompletionCount(uint32_t code, size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kBound, [&] {
      size_t n = 0;
      for (const auto& c : completions_) n += c.first == code;
      return n >= count;
    });
  }
  // Completions handled so far: (control code, result).
  std::vector<std::pair<uint32_t, uint32_t>> Completions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completions_;
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    calls_.clear();
  }

  // The next state callback fails with this result (0: none fails).
  uint32_t fail_callback = 0;
  // The hooks run the layer's procedures after recording (the procedure
  // tests); otherwise they only record.
  std::atomic<bool> run_procedures{false};

 protected:
  uint32_t AvdtpReceivedCommand(AvdtpSignal s, std::span<const uint8_t> p) override {
    Record("command", p);
    return run_procedures ? AvdtpProtocol::AvdtpReceivedCommand(s, p) : plat::S_OK;
  }
  uint32_t AvdtpReceivedResponse(AvdtpSignal s, std::span<const uint8_t> p) override {
    Record("response", p);
    return run_procedures ? AvdtpProtocol::AvdtpReceivedResponse(s, p) : plat::S_OK;
  }
  uint32_t AvdtpReceivedReject(AvdtpSignal s, std::span<const uint8_t> p) override {
    Record("reject", p);
    return run_procedures ? AvdtpProtocol::AvdtpReceivedReject(s, p) : plat::S_OK;
  }
  uint32_t AvdtpDiscoverRequest() override {
    Record("discover", {});
    return run_procedures ? AvdtpProtocol::AvdtpDiscoverRequest() : plat::S_OK;
  }
  uint32_t AvdtpAbortRequest() override {
    Record("abort", {});
    return run_procedures ? AvdtpProtocol::AvdtpAbortRequest() : plat::S_OK;
  }

  uint32_t AvdtpEventAborting(AvdtpState s) override {
    return Callback("aborting", s, [&] { return AvdtpProtocol::AvdtpEventAborting(s); });
  }
  uint32_t AvdtpEventClosing(AvdtpState s) override {
    return Callback("closing", s, [&] { return AvdtpProtocol::AvdtpEventClosing(s); });
  }
  uint32_t AvdtpEventConfigured(AvdtpState s) override {
    return Callback("configured", s, [&] { return AvdtpProtocol::AvdtpEventConfigured(s); });
  }
  uint32_t AvdtpEventIdle(AvdtpState s) override {
    return Callback("idle", s, [&] { return AvdtpProtocol::AvdtpEventIdle(s); });
  }
  uint32_t AvdtpEventOpen(AvdtpState s) override {
    return Callback("open", s, [&] { return AvdtpProtocol::AvdtpEventOpen(s); });
  }
  uint32_t AvdtpEventStreaming(AvdtpState s) override {
    return Callback("streaming", s, [&] { return AvdtpProtocol::AvdtpEventStreaming(s); });
  }

 private:
  uint32_t Record(const char* what, std::span<const uint8_t> p) {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    calls_.push_back({what, Bytes(p.begin(), p.end())});
    return plat::S_OK;
  }
  uint32_t Callback(const char* what, AvdtpState previous, const std::function<uint32_t()>& base) {
    Record((std::string(what) + "<-" + NameOf(AvdtpStateNames, previous)).c_str(), {});
    if (fail_callback != 0) return std::exchange(fail_callback, 0);
    return base();
  }

  // Lock order: mutex_ (the waits' predicates run under it), then the
  // layer's lock, then calls_mutex_ (hooks run under the layer's lock).
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<uint32_t, uint32_t>> completions_;  // guarded by mutex_
  std::mutex calls_mutex_;
  std::vector<Call> calls_;  // guarded by calls_mutex_
};

class NullRecipient : public plat::devio::NotificationRecipient {
 public:
  void OnDeviceNotification(uint32_t, const plat::devio::DeviceNotification&) override {}
};

// One layer per test on its own simulated remote device, initialised (single
// rate) with its receive requests running.
class AvdtpFixture : public ::testing::Test {
 protected:
  void SetUp() override { Start(0x0103); }
  void TearDown() override { Stop(); }

  void Start(uint16_t version) {
    static uint64_t next = 0x0022D0A10000ull;
    address_ = ++next;
    path_ = L"\\\\?\\bthenum#{0000110a-0000-1000-8000-00805f9b34fb}_vid&0001000f_pid&1200#avdtp&" +
            std::to_wstring(address_);
    driver_ = std::make_shared<drv::ProfileDriverDevice>(address_, u"Phone", version);
    ASSERT_EQ(plat::devio::RegisterInterface(kAudioClass, path_, driver_, L""), 0u);
    layer_ = std::make_shared<TestLayer>(path_, &recipient_);
    ASSERT_TRUE(layer_->Initialize());
    ASSERT_TRUE(layer_->L2capStartContinuousReaders());
  }
  void Stop() {
    if (layer_) layer_->Shutdown();
    layer_.reset();
    plat::devio::RemoveInterface(path_);
  }

  drv::ProfilePeer& Peer() { return driver_->Peer(); }

  // The phone opens the signalling channel (the layer takes it as control channel 0).
  uint16_t OpenControlChannel() {
    const uint16_t id = Peer().ConnectChannel(QEV_PSM_AVDTP);
    EXPECT_TRUE(layer_->WaitFor([&] { return layer_->ControlChannelId() == id; }));
    return id;
  }
  uint16_t OpenMediaChannel() {
    const uint16_t id = Peer().ConnectChannel(QEV_PSM_AVDTP);
    EXPECT_TRUE(layer_->WaitFor([&] { return layer_->MediaChannelId() == id; }));
    return id;
  }

  // What the layer wrote to the phone since the last call; the driver takes
  // writes at once, so nothing is left to wait for.
  std::vector<Bytes> Written() {
    std::vector<Bytes> out;
    while (auto data = Peer().WaitData(std::chrono::milliseconds(0))) out.push_back(data->bytes);
    return out;
  }

  // Walks the stream from IDLE to `state` through allowed moves.
  void Reach(AvdtpState state) {
    const std::vector<AvdtpState> path = [&]() -> std::vector<AvdtpState> {
      switch (state) {
        case AVDTP_STATE_CONFIGURED: return {AVDTP_STATE_CONFIGURED};
        case AVDTP_STATE_OPEN: return {AVDTP_STATE_CONFIGURED, AVDTP_STATE_OPEN};
        case AVDTP_STATE_STREAMING:
          return {AVDTP_STATE_CONFIGURED, AVDTP_STATE_OPEN, AVDTP_STATE_STREAMING};
        case AVDTP_STATE_CLOSED:
          return {AVDTP_STATE_CONFIGURED, AVDTP_STATE_OPEN, AVDTP_STATE_CLOSED};
        case AVDTP_STATE_ABORTING: return {AVDTP_STATE_ABORTING};
        default: return {};
      }
    }();
    for (AvdtpState s : path) ASSERT_EQ(layer_->AvdtpSetState(s), plat::S_OK);
    ASSERT_EQ(layer_->AvdtpGetState(), state == AVDTP_STATE_INVALID ? AVDTP_STATE_IDLE : state);
    layer_->ClearCalls();
  }

  uint64_t address_ = 0;
  std::wstring path_;
  NullRecipient recipient_;
  std::shared_ptr<drv::ProfileDriverDevice> driver_;
  std::shared_ptr<TestLayer> layer_;
};

}  // namespace avdtp_test
