// A service object for tests of its profile operations and its profile
// event queue: the Plug and Play manager's profile table, the SDK server's
// profile-instance events, the SCO manager channel and the SDP look-up are
// replaced by recording fakes. Nothing is started; the queue is started by
// the test when it needs it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/debug_trace.h"
#include "common/registry_manager_service.h"
#include "platform/os/debug_output.h"
#include "platform/os/paths.h"
#include "platform/os/registry.h"
#include "win_audio/bin/qev_audio_srv/program/default_hands_free_subsystems.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_device_manager.h"
#include "win_audio/bin/qev_audio_srv/service/qev_audio_service.h"
#include "win_audio/bin/qev_audio_srv/testing/fake_service_profiles.h"

// One profile-instance event as the SDK server was given it.
struct SentEvent {
  uint64_t address = 0;
  uint32_t type = 0;
  uint32_t indicator = 0;
  uint32_t data_type = 0;
  std::string data;
  bool operator==(const SentEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const SentEvent& e) {
  return out << "{0x" << std::hex << e.address << ", 0x" << e.type << std::dec << ", "
             << e.indicator << ", " << e.data_type << ", " << e.data.size() << " bytes}";
}

class FakeScoChannel : public QevScoManagerChannel {
 public:
  explicit FakeScoChannel(uint32_t status) : status_(status) {}
  uint32_t Status() const override { return status_; }

 private:
  uint32_t status_;
};

class ProfileFakeSubsystems : public DefaultHandsFreeSubsystems {
 public:
  // The SDK service manager and the Plug and Play manager are not started.
  bool SdkServiceManagerGetGlobal(QevAudioService*) override { return true; }
  bool SdkServiceManagerExists() override { return false; }
  void SdkServiceManagerCleanUp() override {}
  int32_t PnPManagerInitialize(plat::service::StatusHandle, QevAudioService*) override { return 0; }
  void PnPManagerShutdown() override {}

  std::shared_ptr<Profile> PnPManagerGetProfileInstance(uint64_t address,
                                                        const plat::Guid& service_class) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = profiles_.find({address, service_class.data1});
    return it != profiles_.end() ? it->second : nullptr;
  }
  void AddProfile(const std::shared_ptr<Profile>& profile) {
    std::lock_guard<std::mutex> lock(mutex_);
    profiles_[{profile->GetRemoteAddress(), profile->GetProfileUUIDs().at(0).data1}] = profile;
  }
  // The profile leaves the table, as its device's removal takes it out
  // before shutting it down.
  void RemoveProfile(const std::shared_ptr<Profile>& profile) {
    std::lock_guard<std::mutex> lock(mutex_);
    profiles_.erase({profile->GetRemoteAddress(), profile->GetProfileUUIDs().at(0).data1});
  }

  uint32_t SdkDeviceProfileEvent(uint64_t address, uint32_t type, const QevSdkPrfEvtRecord& event,
                                 const QevSdkPrfEvtData& data) override {
    std::unique_lock<std::mutex> lock(mutex_);
    SentEvent sent{address, type, event.PrfEvt, event.DataType,
                   data.Data != nullptr
                       ? std::string(reinterpret_cast<const char*>(data.Data), data.DataSize)
                       : std::string()};
    sent_.push_back(sent);
    const bool held = hold_;
    changed_.notify_all();
    if (on_send_) {
      auto hook = on_send_;
      ++hooks_running_;
      lock.unlock();
      hook(sent);
      lock.lock();
      --hooks_running_;
      changed_.notify_all();
    }
    if (held) changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !hold_; });
    return send_result_;
  }
  std::vector<SentEvent> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  void ClearSent() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
  }
  // Waits until `count` events were sent and no send is still in its hook.
  bool WaitForSent(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return sent_.size() >= count && hooks_running_ == 0; });
  }
  void SetSendResult(uint32_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    send_result_ = result;
  }
  // While held, every send that begins waits (bounded) inside the SDK server.
  void HoldSends(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = hold;
    changed_.notify_all();
  }
  // Runs on the queue's reader for every send, before it returns.
  void OnSend(std::function<void(const SentEvent&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_send_ = std::move(hook);
  }

  std::shared_ptr<QevScoManagerChannel> CreateScoManager(const std::wstring& path,
                                                         uint32_t timeout_ms,
                                                         uint64_t owner_address) override {
    std::unique_lock<std::mutex> lock(mutex_);
    sco_requests_.push_back({path, timeout_ms});
    last_sco_owner_ = owner_address;
    if (real_sco_) {
      lock.unlock();
      return DefaultHandsFreeSubsystems::CreateScoManager(path, timeout_ms, owner_address);
    }
    if (!sco_creatable_) return nullptr;
    auto channel = std::make_shared<FakeScoChannel>(sco_status_);
    last_sco_ = channel;
    return channel;
  }
  void SetScoChannel(bool creatable, uint32_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    sco_creatable_ = creatable;
    sco_status_ = status;
  }
  // From now on the channel is the service's own, on the driver of its path.
  void UseRealScoChannel() {
    std::lock_guard<std::mutex> lock(mutex_);
    real_sco_ = true;
  }
  std::weak_ptr<QevScoManagerChannel> LastScoChannel() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_sco_;
  }
  uint64_t LastScoOwner() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_sco_owner_;
  }
  std::vector<std::pair<std::wstring, uint32_t>> ScoRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sco_requests_;
  }

  uint32_t SdpSupportedFeatures(uint64_t, uint16_t uuid16) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return uuid16 == 0x1134 ? map_features_ : 0;
  }
  void SetMapFeatures(uint32_t features) {
    std::lock_guard<std::mutex> lock(mutex_);
    map_features_ = features;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<uint64_t, uint32_t>, std::shared_ptr<Profile>> profiles_;
  std::vector<SentEvent> sent_;
  uint32_t send_result_ = 0;
  bool hold_ = false;
  std::function<void(const SentEvent&)> on_send_;
  int hooks_running_ = 0;
  bool sco_creatable_ = true;
  bool real_sco_ = false;
  uint32_t sco_status_ = 0;
  std::weak_ptr<QevScoManagerChannel> last_sco_;
  std::vector<std::pair<std::wstring, uint32_t>> sco_requests_;
  uint64_t last_sco_owner_ = 0;
  uint32_t map_features_ = 0;
};

class ServiceProfilesTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kPhone = 0x00AABBCCDDEEull;
  static constexpr uint64_t kPhone2 = 0x00AABBCCDD11ull;

  void SetUp() override {
    saved_level_ = DebugLevel;
    DebugLevel = 5;
    store_ = plat::registry::Store::InMemory();
    RegistryManager::UseStore(store_);
    auto subsystems = std::make_unique<ProfileFakeSubsystems>();
    fakes_ = subsystems.get();
    service_ = std::make_unique<QevAudioService>(std::move(subsystems));
  }
  void TearDown() override {
    service_.reset();
    RegistryManager::UseStore(nullptr);
    DebugLevel = saved_level_;
  }

  std::shared_ptr<FakeHfProfile> AddHfProfile(uint64_t address = kPhone) {
    auto profile = std::make_shared<FakeHfProfile>(address);
    fakes_->AddProfile(profile);
    return profile;
  }
  std::shared_ptr<FakeMapProfile> AddMapProfile(uint64_t address = kPhone) {
    auto profile = std::make_shared<FakeMapProfile>(address);
    fakes_->AddProfile(profile);
    return profile;
  }
  // Walks the hands-free state along allowed changes to `target`.
  void DriveHfState(int32_t target) { service_->HfStates().Reset(target); }

  plat::paths::ScopedTempRoot root_;
  plat::debug_output::Capture capture_;
  uint32_t saved_level_ = 0;
  std::shared_ptr<plat::registry::Store> store_;
  ProfileFakeSubsystems* fakes_ = nullptr;
  std::unique_ptr<QevAudioService> service_;
};
