// For tests of the driver's voice path: a started device of the driver on the
// simulated lower stack, its adapter, engine and wave port, and a manual
// kernel clock from the moment the device runs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/bt/bt.h"
#include "platform/kernel/kernel_test_support.h"
#include "platform/os/bytes.h"
#include "platform/os/devio.h"
#include "platform/sim/bt_lower_device.h"
#include "win_audio/bin/qevhfp/hfp_adapter.h"
#include "win_audio/bin/qevhfp/hfp_driver.h"
#include "win_audio/bin/qevhfp/hfp_host.h"
#include "win_audio/bin/qevhfp/port/hfp_miniport.h"

namespace qev::hfp::testing {

class HfpDeviceTest : public kern::testing::PoolAccountTest {
 public:
  static constexpr plat::bt::Address kRadio = 0x0011223344AA;
  static constexpr plat::bt::Address kRemote = 0x00A1B2C3D4E5;

 protected:
  // Starts a device whose first compatible ID is `service_id` (a headset's
  // hands-free service gives role 0).
  void StartDevice(const char16_t* service_id = kHandsFreeServiceId) {
    g_copy_policy = 0;
    plat::bt::ResetWorld();
    ASSERT_TRUE(plat::bt::AddRadio(kRadio, L"Desk PC"));
    plat::bt::AddDevice({kRemote, L"Remote", true, true, false}, {});
    const std::wstring path = L"\\Registry\\Machine\\qevhfp";
    ASSERT_EQ(DriverEntry(&driver_, &path), plat::STATUS_SUCCESS);
    node_ = plat::bt_lower::LowerDevice::Create(kRemote, {service_id},
                                                u"Bluetooth(R) Hands-free Audio");
    ASSERT_EQ(AddDevice(&driver_, node_->device()), plat::STATUS_SUCCESS);
    device_ = kern::AttachedDevice(node_->device());
    ASSERT_EQ(kern::SendPnp(device_, kern::PnpMinor::StartDevice), plat::STATUS_SUCCESS);
    adapter_ = ExtensionOf(device_)->adapter;
    void* found = nullptr;
    ASSERT_EQ(adapter_->GetPort()->QueryInterface(kern::port::kIidPortWaveCyclic, &found),
              plat::STATUS_SUCCESS);
    port_ = static_cast<kern::port::PortWaveCyclic*>(found);
    clock_.emplace();
  }
  // Ends what StartDevice began; streams must have been closed before.
  void StopDevice() {
    clock_.reset();
    kern::port::ReleaseAndClear(port_);
    if (device_ != nullptr) {
      EXPECT_EQ(kern::SendPnp(device_, kern::PnpMinor::RemoveDevice), plat::STATUS_SUCCESS);
    }
    device_ = nullptr;
    adapter_ = nullptr;
    node_.reset();
    plat::bt::ResetWorld();
  }
  HfpEngineContext* Engine() { return adapter_->GetEngineContext(); }
  // A private control with a u32 input and no output, as a test tool sends
  // it to the started device: its status.
  kern::Status SetControl(uint32_t code, uint32_t value) {
    uint8_t input[4];
    plat::bytes::StoreLe32(input, value);
    kern::Event done;
    kern::IoStatusBlock status;
    kern::Request* request = kern::BuildDeviceControl(code, device_, input, sizeof input, nullptr,
                                                      0, false, &done, &status);
    kern::CallDriverAndWait(device_, request, done);
    kern::FreeRequest(request);
    return status.status;
  }

  kern::DriverObject driver_{L"\\Driver\\qevhfp"};
  std::unique_ptr<plat::bt_lower::LowerDevice> node_;
  kern::DeviceObject* device_ = nullptr;
  IQEVAdapter* adapter_ = nullptr;
  kern::port::PortWaveCyclic* port_ = nullptr;
  std::optional<kern::ManualKernelClock> clock_;
};

// The driver loaded into devio as the service loads it, for one remote's
// node whose first compatible ID is `service_id`, and a handle opened by the
// node's interface path as the service opens it (overlapped).
class HostedNodeTest : public kern::testing::PoolAccountTest {
 public:
  static constexpr plat::bt::Address kRadio = 0x0011223344AA;
  static constexpr const wchar_t* kClass = L"{6994ad04-93ef-11d0-a3cc-00a0c9223196}";

 protected:
  void Host(plat::bt::Address remote, const char16_t* service_id, const std::wstring& path,
            const std::wstring& name) {
    plat::bt::ResetWorld();
    ASSERT_TRUE(plat::bt::AddRadio(kRadio, L"Desk PC"));
    plat::bt::AddDevice({remote, name, true, true, false}, {});
    kern::Status status = plat::STATUS_UNSUCCESSFUL;
    driver_ = HfpHostedDriver::Load(&status);
    ASSERT_NE(driver_, nullptr) << std::hex << status;
    node_ =
        plat::bt_lower::LowerDevice::Create(remote, {service_id}, u"Bluetooth(R) Hands-free Audio");
    ASSERT_EQ(driver_->AddNode(node_->device(), kClass, path, name), plat::STATUS_SUCCESS);
    ASSERT_EQ(plat::devio::CreateFile(path, plat::devio::kGenericRead | plat::devio::kGenericWrite,
                                      0, true, &handle_),
              0u);
  }
  void TearDown() override {
    if (handle_ != 0) plat::devio::CloseHandle(handle_);
    driver_.reset();
    node_.reset();
    plat::bt::ResetWorld();
    PoolAccountTest::TearDown();
  }

  std::unique_ptr<HfpHostedDriver> driver_;
  std::unique_ptr<plat::bt_lower::LowerDevice> node_;
  plat::devio::Handle handle_ = 0;
};

// A jack-change notice (the engine's notify_jack_change, called on the
// engine's thread) that holds the device's adapter and its miniport until
// the test lets it go, then releases them in the order asked. One at a time.
class HeldJackNotice {
 public:
  explicit HeldJackNotice(bool miniport_last = false) : miniport_last_(miniport_last) {
    current_ = this;
  }
  ~HeldJackNotice() { current_ = nullptr; }
  HeldJackNotice(const HeldJackNotice&) = delete;
  HeldJackNotice& operator=(const HeldJackNotice&) = delete;

  static void Notice(kern::DeviceObject* device) { current_.load()->Hold(device); }
  // Whether the notice holds both (10 s at most).
  bool WaitHeld() { return WaitFor(held_); }
  void LetGo() {
    std::lock_guard<std::mutex> lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }
  // Whether the notice has released both (10 s at most).
  bool WaitDone() { return WaitFor(done_); }

 private:
  void Hold(kern::DeviceObject* device) {
    IQEVAdapter* adapter = HfpReferenceAdapter(device);
    QEVMiniportWaveCyclic* miniport = adapter != nullptr ? adapter->ReferenceMiniport() : nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return let_go_; });
    lock.unlock();
    if (miniport_last_) {
      kern::port::ReleaseAndClear(adapter);
      kern::port::ReleaseAndClear(miniport);
    } else {
      kern::port::ReleaseAndClear(miniport);
      kern::port::ReleaseAndClear(adapter);
    }
    lock.lock();
    done_ = true;
    changed_.notify_all();
  }
  bool WaitFor(const bool& flag) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return flag; });
  }

  static inline std::atomic<HeldJackNotice*> current_{nullptr};
  const bool miniport_last_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;    // under mutex_
  bool let_go_ = false;  // under mutex_
  bool done_ = false;    // under mutex_
};

}  // namespace qev::hfp::testing
