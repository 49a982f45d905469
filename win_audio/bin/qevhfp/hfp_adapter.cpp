#include "win_audio/bin/qevhfp/hfp_adapter.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/kernel/work_item.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"
#include "win_audio/bin/qevhfp/port/hfp_device_extension.h"
#include "win_audio/bin/qevhfp/port/hfp_miniport.h"
#include "win_audio/bin/qevhfp/sco/hfp_sco_manager.h"

namespace qev::hfp {

using namespace plat;  // NTSTATUS values

namespace {

constexpr const char* kTrace = "qevhfp";
// The engine's state of a running stream.
constexpr uint32_t kStreamRunning = 2;
using driver_trace::Trace;

// ---- Adapters not yet ended -----------------------------------------------------
// An adapter counts for its device's driver from its first Init (which names
// the device) until its end has run, on the system's worker or on the thread
// that let go of it last: the driver's unload waits for them.

struct LiveAdapters {
  std::mutex mutex;
  std::condition_variable ended;
  std::map<const kern::DriverObject*, uint32_t> counts;  // guarded by mutex; no entry: none
};

// Made on first use and never ended: an adapter may end as the process exits.
LiveAdapters& Live() {
  static auto* live = new LiveAdapters;
  return *live;
}

uint32_t LiveCountLocked(LiveAdapters& live, const kern::DriverObject* driver) {
  auto it = live.counts.find(driver);
  return it != live.counts.end() ? it->second : 0;
}

void AdapterCounted(const kern::DriverObject* driver) {
  LiveAdapters& live = Live();
  std::lock_guard<std::mutex> held(live.mutex);
  ++live.counts[driver];
}

void AdapterEnded(const kern::DriverObject* driver) {
  LiveAdapters& live = Live();
  {
    std::lock_guard<std::mutex> held(live.mutex);
    auto it = live.counts.find(driver);
    if (it != live.counts.end() && --it->second == 0) live.counts.erase(it);
  }
  live.ended.notify_all();
}

// ---- The hooks of the engine and the SCO manager ---------------------------------
// Both sit below the wave port and the adapter: they reach a device's engine
// and miniport through these, by the device's extension.

// The engine and SCO-manager threads run beside the removal, which releases
// the adapter and its miniport: both are held by a reference while used.
void NotifyJackChange(kern::DeviceObject* device) {
  IQEVAdapter* adapter = HfpReferenceAdapter(device);
  if (adapter == nullptr) return;
  if (QEVMiniportWaveCyclic* miniport = adapter->ReferenceMiniport()) {
    miniport->NotifyJackInfoChange();
    miniport->Release();
  }
  adapter->Release();
}

kern::Status ServiceLevelChanged(kern::DeviceObject* device, bool up) {
  IQEVAdapter* adapter = HfpReferenceAdapter(device);
  if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
  QEVMiniportWaveCyclic* miniport = adapter->ReferenceMiniport();
  kern::Status status = STATUS_INVALID_PARAMETER;
  if (miniport != nullptr) {
    adapter->GetEngineContext()->hands_free_connected.store(up ? 1 : 0);
    status = miniport->NotifyJackInfoChange();
    miniport->Release();
  }
  adapter->Release();
  return status;
}

void WideBandChanged(kern::DeviceObject* device, bool wide) {
  if (IQEVAdapter* adapter = HfpReferenceAdapter(device)) {
    adapter->GetEngineContext()->wide_band_in_use = wide ? 1 : 0;
    adapter->Release();
  }
}

constexpr ScoMgrDeviceHooks kScoDeviceHooks{&ServiceLevelChanged, &WideBandChanged};

class QEVAdapter final : public IQEVAdapter, public port::AdapterPowerManagement {
 public:
  kern::Status QueryInterface(const port::Iid& iid, void** out) override {
    void* served = nullptr;
    if (iid == port::kIidUnknown || iid == IID_IQEVAdapter) {
      served = static_cast<IQEVAdapter*>(this);
    } else if (iid == port::kIidAdapterPowerManagement) {
      served = static_cast<port::AdapterPowerManagement*>(this);
    }
    return port::AnswerQuery(out, served, count_);
  }
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override {
    const uint32_t left = count_.Drop();
    if (left == 0) End(this);
    return left;
  }

  kern::DeviceObject* GetDeviceObject() override { return device_; }
  HfpEngineContext* GetEngineContext() override { return &engine_; }
  QEVMiniportWaveCyclic* GetMiniport() override {
    kern::SpinLockGuard held(parts_lock_);
    return miniport_;
  }
  QEVMiniportWaveCyclic* ReferenceMiniport() override { return Reference(miniport_); }
  port::Unknown* GetPort() override {
    kern::SpinLockGuard held(parts_lock_);
    return port_;
  }
  port::Unknown* ReferencePort() override { return Reference(port_); }

  bool GetNodeMute(uint32_t node, uint32_t* value) override {
    if (node > 1 || value == nullptr) return false;
    *value = node_mute_[node].load();
    return true;
  }
  bool SetNodeMute(uint32_t node, uint32_t value) override {
    if (node > 1) return false;
    node_mute_[node].store(value);
    return true;
  }

  kern::Status Init(port::ResourceList*, kern::DeviceObject* device) override {
    if (device == nullptr) return STATUS_INVALID_PARAMETER;
    // The device stays while the adapter may reach its extension.
    kern::ReferenceDevice(device);
    if (device_ != nullptr) kern::DereferenceDevice(device_);
    device_ = device;
    if (driver_ == nullptr && device->driver != nullptr) {
      driver_ = device->driver;
      AdapterCounted(driver_);
    }
    HfpDeviceExtension* extension = ExtensionOf(device);
    // The adapter's own reference on the device below, dropped with the
    // adapter: a later start of the device holds its own.
    if (extension->lower_device != nullptr) kern::ReferenceDevice(extension->lower_device);
    if (lower_device_ != nullptr) kern::DereferenceDevice(lower_device_);
    lower_device_ = extension->lower_device;
    power_interrupted_.store(0);
    SetPort(nullptr);
    SetMiniport(nullptr);
    for (auto& mute : node_mute_) mute.store(0);
    // The role decides, not the mask a first start cleared: a restarted
    // audio-gateway device never starts an SCO manager.
    const lower_stack::ScoManagerStart sco = ScoMgrStartHooks(
        extension->role == kRoleHandsFree ? kRoleMaskHandsFree : kRoleMaskAudioGateway);
    engine_.notify_jack_change = &NotifyJackChange;
    kern::Status status = HfpEngineInitialize(&engine_, device, extension->role, &sco);
    if (!NtSuccess(status)) HfpEngineUninitialize(&engine_);
    return status;
  }

  uint32_t ReadPowerInterrupted() override { return power_interrupted_.exchange(0); }
  uint32_t GetWideBandAllowed() override { return engine_.wide_band_allowed.load(); }
  void SetWideBandAllowed(uint32_t value) override {
    engine_.wide_band_allowed.store(value);
    engine_.wide_band_allowed_changed.Set();
  }

  void SetMiniport(QEVMiniportWaveCyclic* miniport) override { Exchange(miniport_, miniport); }
  void SetPort(port::Unknown* wave_port) override { Exchange(port_, wave_port); }

  // Power.
  void PowerChangeState(port::DevicePowerState state) override {
    if (state == port::DevicePowerState::D0) {
      ToFullPower();
    } else {
      ToLowPower();
    }
  }
  kern::Status QueryPowerChangeState(port::DevicePowerState) override { return STATUS_SUCCESS; }
  kern::Status QueryDeviceCapabilities(void*) override { return STATUS_SUCCESS; }

  ~QEVAdapter() override;

 private:
  void ToFullPower() {
    engine_.low_power.store(0);
    HfpWithdrawPowerDownDisconnect(&engine_);
    if (QEVMiniportWaveCyclic* miniport = ReferenceMiniport()) {
      miniport->NotifyJackInfoChange();
      miniport->Release();
    }
    engine_.reconnect_timer.Set(kResumeReconnectDelay);
    // The other audio profile hears our state and is asked for its own.
    HfpMpcSendCurrentState(&engine_);
    HfpMpcReqestState(&engine_);
  }
  void ToLowPower() {
    engine_.low_power.store(1);
    if (QEVMiniportWaveCyclic* miniport = ReferenceMiniport()) {
      // A headset's narrow-band endpoints set the engine's stream states
      // directly (hfp_ag_endpoint_pump.h): those streams run as well.
      if (miniport->AnyStreamRunning() || StreamsRunDirectly()) power_interrupted_.store(1);
      miniport->Release();
    }
    engine_.power_disconnect_withdrawn.store(0);
    engine_.power_disconnect_pending.store(1);
    engine_.disconnect.Set();
    kern::DispatcherObject* links[] = {&engine_.link_off, &engine_.no_slc};
    kern::Status waited = kern::WaitForMultipleObjects(links, kern::WaitType::All, kPowerLinkWait);
    if (waited != kern::STATUS_WAIT_0) {
      Trace(kTrace, driver_trace::kWarning, "links not down on leaving full power: 0x%x",
            static_cast<unsigned>(waited));
    }
    HfpMpcSetHfpState(&engine_, 0);
    HfpMpcSendCurrentState(&engine_);
  }

  // The adapter's end waits for its engine's threads and its SCO manager's.
  // A notice on one of those may hold the adapter (or its miniport) as the
  // device goes and so let go of it last: on a system thread the end is
  // handed to the system's worker, and never waits for the thread it runs on.
  static void End(QEVAdapter* adapter) {
    auto end = [adapter] {
      const kern::DriverObject* driver = adapter->driver_;
      kern::PoolDelete(adapter, kHfpPoolTag);
      if (driver != nullptr) AdapterEnded(driver);
    };
    if (kern::OnSystemThread() && kern::QueueSystemWork(end)) return;
    end();
  }

  // A part (the port or the miniport) with a reference the caller releases.
  template <typename Part>
  Part* Reference(Part* const& part) {
    kern::SpinLockGuard held(parts_lock_);
    if (part != nullptr) part->AddRef();
    return part;
  }
  // Keeps `part` (referenced) in `slot` and releases the one it replaces,
  // outside the lock: that release may end the part.
  template <typename Part>
  void Exchange(Part*& slot, Part* part) {
    if (part != nullptr) part->AddRef();
    Part* old = nullptr;
    {
      kern::SpinLockGuard held(parts_lock_);
      old = slot;
      slot = part;
    }
    if (old != nullptr) old->Release();
  }

  bool StreamsRunDirectly() const {
    return engine_.render_state.load() == kStreamRunning ||
           engine_.capture_state.load() == kStreamRunning;
  }

  port::RefCount count_;
  std::atomic<uint32_t> power_interrupted_{0};
  HfpEngineContext engine_;
  std::array<std::atomic<uint32_t>, 2> node_mute_{};
  kern::DeviceObject* device_ = nullptr;
  kern::DeviceObject* lower_device_ = nullptr;  // one reference
  const kern::DriverObject* driver_ = nullptr;  // counted live for it, from the first Init
  // Guards port_ and miniport_: the removal clears them while the
  // endpoints, the engine's notices and the power path read them.
  kern::SpinLock parts_lock_;
  port::Unknown* port_ = nullptr;              // one reference; under parts_lock_
  QEVMiniportWaveCyclic* miniport_ = nullptr;  // one reference; under parts_lock_
};

QEVAdapter::~QEVAdapter() {
  SetPort(nullptr);
  SetMiniport(nullptr);
  // Only this adapter's own engine is marked: a newer adapter of the same
  // device (after a restart) is not this one's to stop.
  if (engine_.initialized) {
    kern::Irql previous, for_release;
    if (NtSuccess(lower_stack::L2CAPAcquireLock(&engine_.l2cap, &previous, &for_release))) {
      engine_.l2cap.stopping = 1;
      engine_.l2cap.operations_lock.Release(for_release);
    }
  }
  HfpEngineUninitialize(&engine_);
  if (lower_device_ != nullptr) kern::DereferenceDevice(lower_device_);
  if (device_ != nullptr) kern::DereferenceDevice(device_);
}

}  // namespace

lower_stack::ScoManagerStart ScoMgrStartHooks(uint16_t role_mask) {
  lower_stack::ScoManagerStart start;
  start.role_mask = role_mask;
  start.initialize = [](void*, kern::DeviceObject* device, lower_stack::L2CAP_CONTEXT* context,
                        ScoMgrContext** out) {
    kern::Status status = ScoMgrInitialize(out, device, context, kScoDeviceHooks);
    if (NtSuccess(status) && device != nullptr) ExtensionOf(device)->sco_manager.store(*out);
    return status;
  };
  start.uninitialize = [](ScoMgrContext* manager) {
    // Only this manager's entry goes: a later start may have put its own.
    if (manager != nullptr && manager->device != nullptr) {
      ScoMgrContext* entry = manager;
      ExtensionOf(manager->device)->sco_manager.compare_exchange_strong(entry, nullptr);
    }
    return ScoMgrUninitialize(manager);
  };
  return start;
}

bool HfpWaitForAdaptersEnded(const kern::DriverObject* driver, std::chrono::milliseconds bound) {
  LiveAdapters& live = Live();
  std::unique_lock<std::mutex> held(live.mutex);
  const uint32_t held_on = LiveCountLocked(live, driver);
  if (held_on == 0) return true;
  held.unlock();
  Trace(kTrace, driver_trace::kInfo, "unload waits for adapters still held: %u", held_on);
  held.lock();
  return live.ended.wait_for(held, bound, [&] { return LiveCountLocked(live, driver) == 0; });
}

kern::Status NewQEVAdapter(port::Unknown** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  auto* adapter = kern::PoolNew<QEVAdapter>(kern::PoolType::NonPaged, kHfpPoolTag);
  if (adapter == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *out = static_cast<IQEVAdapter*>(adapter);
  return STATUS_SUCCESS;
}

}  // namespace qev::hfp
