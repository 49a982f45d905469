#include "platform/kernel/portcls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/devio_host.h"
#include "platform/kernel/kernel_test_support.h"
#include "platform/kernel/ks.h"
#include "platform/os/devio.h"
#include "platform/os/service.h"
#include "platform/os/sync.h"

namespace plat::kernel::port {
namespace {

constexpr uint32_t kTestTag = PoolTag("Test");

// A stream that is its own DMA channel: the position moves when the test
// says so; render copies are recorded, capture copies give a byte pattern.
class FakeStream final : public MiniportWaveCyclicStream, public DmaChannel {
 public:
  Status QueryInterface(const Iid& iid, void** out) override {
    *out = nullptr;
    if (iid == kIidMiniportWaveCyclicStream || iid == kIidUnknown) {
      *out = static_cast<MiniportWaveCyclicStream*>(this);
    } else if (iid == kIidDmaChannel) {
      *out = static_cast<DmaChannel*>(this);
    } else {
      return STATUS_INVALID_PARAMETER;
    }
    count_.Add();
    return STATUS_SUCCESS;
  }
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return ReleaseInPool(this, count_, kTestTag); }
  Status SetFormat(const uint8_t*, uint32_t) override { return STATUS_SUCCESS; }
  uint32_t SetNotificationFreq(uint32_t interval_ms, uint32_t* frame) override {
    interval_ms_ = interval_ms;
    *frame = 160;
    return 160;
  }
  Status SetState(KsState state) override {
    state_ = state;
    return STATUS_SUCCESS;
  }
  Status GetPosition(uint32_t* position) override {
    *position = position_;
    return STATUS_SUCCESS;
  }
  void Silence(void* buffer, uint32_t bytes) override { std::memset(buffer, 0, bytes); }
  Status AllocateBuffer(uint32_t size) override {
    buffer_.assign(std::min<uint32_t>(size, 16), 0);
    return STATUS_SUCCESS;
  }
  void FreeBuffer() override { buffer_.clear(); }
  uint32_t BufferSize() override { return static_cast<uint32_t>(buffer_.size()); }
  void* SystemAddress() override { return buffer_.data(); }
  void CopyTo(void* destination, const void* source, uint32_t bytes) override {
    const auto* s = static_cast<const uint8_t*>(source);
    rendered_.insert(rendered_.end(), s, s + bytes);
    offsets_.push_back(static_cast<uint32_t>(static_cast<uint8_t*>(destination) - buffer_.data()));
  }
  void CopyFrom(void* destination, const void* source, uint32_t bytes) override {
    offsets_.push_back(static_cast<uint32_t>(static_cast<const uint8_t*>(source) - buffer_.data()));
    auto* d = static_cast<uint8_t*>(destination);
    for (uint32_t i = 0; i < bytes; ++i) d[i] = static_cast<uint8_t>(next_byte_++);
  }

  uint32_t position_ = 0;
  uint32_t interval_ms_ = 0;
  KsState state_ = KsState::Stop;
  std::vector<uint8_t> rendered_;
  std::vector<uint32_t> offsets_;

 private:
  RefCount count_;
  std::vector<uint8_t> buffer_;
  uint32_t next_byte_ = 1;
};

// The properties of the fake miniport's filter: the filter's own answers a
// GET with a fixed value; node 0's holds a value for GET and SET, as a mute
// does; node 1 has no automation table. Each handler call is recorded.
const plat::Guid kTestSet{0x1D2E3F40, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr uint32_t kFilterValueId = 1, kNodeValueId = 2;
constexpr uint32_t kHeldId = 3;  // the filter's: its handler waits for the gate
constexpr uint32_t kFilterValue = 0x0BADF00D;

struct HandlerCall {
  Unknown* miniport;
  uint32_t id, verb, node;
  std::vector<uint8_t> instance;
  uint32_t value_length;
};
std::vector<HandlerCall> g_handler_calls;
uint32_t g_node_value = 0;

Status Answer4(ks::PropertyRequest* request, uint32_t value) {
  if (request->value_length == 0) {
    request->value_length = 4;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (request->value_length < 4) return STATUS_BUFFER_TOO_SMALL;
  bytes::StoreLe32(request->value, value);
  request->value_length = 4;
  return STATUS_SUCCESS;
}

Status RecordedHandler(ks::PropertyRequest* request) {
  g_handler_calls.push_back(
      {request->miniport, request->id, request->verb, request->node,
       std::vector<uint8_t>(request->instance, request->instance + request->instance_length),
       request->value_length});
  if (request->verb == ks::KSPROPERTY_TYPE_BASICSUPPORT) {
    return Answer4(request, ks::KSPROPERTY_TYPE_GET | ks::KSPROPERTY_TYPE_SET |
                                ks::KSPROPERTY_TYPE_BASICSUPPORT);
  }
  if (request->id == kFilterValueId) return Answer4(request, kFilterValue);
  if (request->verb == ks::KSPROPERTY_TYPE_GET) return Answer4(request, g_node_value);
  if (request->value_length < 4) return STATUS_BUFFER_TOO_SMALL;
  g_node_value = bytes::LoadLe32(request->value);
  return STATUS_SUCCESS;
}

// Set when a fake miniport is destroyed.
std::atomic<bool> g_miniport_gone{false};
plat::Event g_held_entered;
plat::Event g_held_gate{plat::Event::ResetMode::Manual, true};
std::atomic<bool> g_miniport_alive_after_hold{false};

Status HeldHandler(ks::PropertyRequest* request) {
  g_held_entered.Set();
  g_held_gate.Wait(10000);
  g_miniport_alive_after_hold = !g_miniport_gone.load();
  return Answer4(request, 1);
}

const ks::FilterDescriptor& TestFilter() {
  static const ks::AutomationTable filter_table{
      {{kTestSet, kFilterValueId, ks::KSPROPERTY_TYPE_GET, &RecordedHandler},
       {kTestSet, kHeldId, ks::KSPROPERTY_TYPE_GET, &HeldHandler}},
      {}};
  static const ks::AutomationTable node_table{
      {{kTestSet, kNodeValueId,
        ks::KSPROPERTY_TYPE_GET | ks::KSPROPERTY_TYPE_SET | ks::KSPROPERTY_TYPE_BASICSUPPORT,
        &RecordedHandler}},
      {}};
  static const ks::FilterDescriptor filter{
      0, &filter_table, {}, {{{}, {}, &node_table}, {{}, {}, nullptr}}, {}, {}};
  return filter;
}

class FakeMiniport final : public MiniportWaveCyclic {
 public:
  Status GetDescription(const ks::FilterDescriptor** out) override {
    *out = &TestFilter();
    return STATUS_SUCCESS;
  }
  Status QueryInterface(const Iid& iid, void** out) override {
    *out = nullptr;
    if (iid != kIidUnknown && iid != kIidMiniportWaveCyclic) return STATUS_INVALID_PARAMETER;
    count_.Add();
    *out = static_cast<MiniportWaveCyclic*>(this);
    return STATUS_SUCCESS;
  }
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return ReleaseInPool(this, count_, kTestTag); }
  Status Init(Unknown*, ResourceList*, PortWaveCyclic* port) override {
    port->AddRef();  // as a miniport does: a reference back to its port
    port_ = port;
    return NewServiceGroup(&group_, nullptr);
  }
  Status NewStream(MiniportWaveCyclicStream** stream, Unknown*, PoolType, uint32_t, bool capture,
                   const uint8_t*, uint32_t, DmaChannel** dma, ServiceGroup** group) override {
    FakeStream* created = PoolNew<FakeStream>(PoolType::NonPaged, kTestTag);
    (capture ? last_capture_ : last_render_) = created;
    *stream = created;
    created->AddRef();
    *dma = created;
    group_->AddRef();
    *group = group_;
    return STATUS_SUCCESS;
  }
  ~FakeMiniport() override {
    ReleaseAndClear(group_);
    ReleaseAndClear(port_);
    g_miniport_gone = true;
  }

  PortWaveCyclic* port_ = nullptr;
  ServiceGroup* group_ = nullptr;
  FakeStream* last_capture_ = nullptr;
  FakeStream* last_render_ = nullptr;

 private:
  RefCount count_;
};

// An adapter's power management that records the changes it sees; with the
// gate closed, a change waits in it until the gate opens.
struct PowerProbe final : AdapterPowerManagement {
  Status QueryInterface(const Iid& iid, void** out) override {
    *out = nullptr;
    if (iid != kIidAdapterPowerManagement) return STATUS_INVALID_PARAMETER;
    AddRef();
    *out = static_cast<AdapterPowerManagement*>(this);
    return STATUS_SUCCESS;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  void PowerChangeState(DevicePowerState state) override {
    {
      std::lock_guard<std::mutex> held(mutex);
      states.push_back(state);
    }
    entered.Set();
    gate.Wait(10000);
  }
  Status QueryPowerChangeState(DevicePowerState state) override {
    queried.push_back(state);
    return state == DevicePowerState::D2 ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS;
  }
  Status QueryDeviceCapabilities(void*) override { return STATUS_SUCCESS; }
  std::vector<DevicePowerState> States() {
    std::lock_guard<std::mutex> held(mutex);
    return states;
  }

  std::atomic<uint32_t> refs{1};
  std::mutex mutex;
  std::vector<DevicePowerState> states;  // guarded by mutex
  std::vector<DevicePowerState> queried;
  plat::Event entered;
  plat::Event gate{plat::Event::ResetMode::Manual, true};  // open
};

int g_starts = 0;
Status CountStart(DeviceObject*, Request*, ResourceList* resources) {
  EXPECT_NE(resources, nullptr);
  ++g_starts;
  return STATUS_SUCCESS;
}
Status AddNothing(DriverObject*, DeviceObject*) { return STATUS_SUCCESS; }

class PortTest : public testing::PoolAccountTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(InitializeAdapterDriver(&driver_, L"\\Registry\\test", &AddNothing), STATUS_SUCCESS);
    ASSERT_EQ(CreateDevice(&bus_, 0, &physical_), STATUS_SUCCESS);
    ASSERT_EQ(AddAdapterDevice(&driver_, physical_, &CountStart, 2, 8), STATUS_SUCCESS);
    device_ = AttachedDevice(physical_);
    ASSERT_NE(device_, physical_);
  }
  void TearDown() override {
    if (device_ != nullptr) {
      EXPECT_EQ(SendPnp(device_, PnpMinor::RemoveDevice), STATUS_SUCCESS);
    }
    DeleteDevice(physical_);
    PoolAccountTest::TearDown();
  }

  // A new wave port (its IUnknown and its wave interface, a reference each).
  static std::pair<Unknown*, PortWaveCyclic*> NewWavePort() {
    Unknown* port_unknown = nullptr;
    EXPECT_EQ(NewPort(&port_unknown, kClassPortWaveCyclic), STATUS_SUCCESS);
    void* found = nullptr;
    EXPECT_EQ(port_unknown->QueryInterface(kIidPortWaveCyclic, &found), STATUS_SUCCESS);
    return {port_unknown, static_cast<PortWaveCyclic*>(found)};
  }
  // The port bound to a new fake miniport, which the port keeps.
  FakeMiniport* Bind(PortWaveCyclic* port) {
    FakeMiniport* miniport = PoolNew<FakeMiniport>(PoolType::NonPaged, kTestTag);
    EXPECT_EQ(port->Init(device_, nullptr, miniport, nullptr, nullptr), STATUS_SUCCESS);
    miniport->Release();
    return miniport;
  }

  DriverObject driver_{L"\\Driver\\adapter"};
  DriverObject bus_{L"\\Driver\\bus"};
  DeviceObject* physical_ = nullptr;
  DeviceObject* device_ = nullptr;
};

TEST_F(PortTest, AStartCallsTheStartRoutineAndTheDriverExtensionFollowsTheReservedPart) {
  g_starts = 0;
  EXPECT_EQ(SendPnp(device_, PnpMinor::StartDevice), STATUS_SUCCESS);
  EXPECT_EQ(g_starts, 1);
  EXPECT_EQ(device_->extension_size, kReservedExtensionSize + 8);
  EXPECT_EQ(
      static_cast<uint8_t*>(DriverExtension(device_)) - static_cast<uint8_t*>(device_->extension),
      static_cast<std::ptrdiff_t>(kReservedExtensionSize));
}

TEST_F(PortTest, SubdevicesRegisterOnceUpToTheMaximumAndUnregisteringBreaksThePortCycle) {
  Unknown* refused = nullptr;
  EXPECT_EQ(NewPort(&refused, kIidDmaChannel), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(refused, nullptr);
  auto [port_unknown, port] = NewWavePort();
  FakeMiniport* miniport = Bind(port);
  EXPECT_EQ(port->Miniport(), miniport);
  void* found = nullptr;

  Unknown* second = nullptr;
  ASSERT_EQ(NewPort(&second, kClassPortWaveCyclic), STATUS_SUCCESS);
  EXPECT_EQ(RegisterSubdevice(device_, L"Wave", port_unknown), STATUS_SUCCESS);
  EXPECT_EQ(RegisterSubdevice(device_, L"Wave", second), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(RegisterSubdevice(device_, L"Two", second), STATUS_SUCCESS);
  EXPECT_EQ(RegisterSubdevice(device_, L"Three", second), STATUS_INSUFFICIENT_RESOURCES);
  second->Release();  // registered: the device keeps it
  Unknown* again = FindSubdevice(device_, L"Wave");
  EXPECT_EQ(again, port_unknown);
  again->Release();

  ASSERT_EQ(port_unknown->QueryInterface(kIidUnregisterSubdevice, &found), STATUS_SUCCESS);
  auto* unregister = static_cast<UnregisterSubdevice*>(found);
  EXPECT_EQ(unregister->Unregister(device_, port_unknown), STATUS_SUCCESS);
  EXPECT_EQ(unregister->Unregister(device_, port_unknown), STATUS_NOT_FOUND);
  // Let go: the miniport, and with it its reference back to the port, are gone.
  EXPECT_EQ(port->Miniport(), nullptr);
  EXPECT_EQ(FindSubdevice(device_, L"Wave"), nullptr);
  unregister->Release();
  port->Release();
  port_unknown->Release();
  // "Two" goes with the device's removal (the pool account checks it).
}

TEST_F(PortTest, PortEventsRaiseTheMatchingEntries) {
  auto [port_unknown, port] = NewWavePort();
  port->Release();
  void* found = nullptr;
  ASSERT_EQ(port_unknown->QueryInterface(kIidPortEvents, &found), STATUS_SUCCESS);
  auto* events = static_cast<PortEvents*>(found);
  const plat::Guid set{1, 2, 3, {}}, other{9, 9, 9, {}};
  EventEntry on_pin3, on_pin1, other_set;
  on_pin3.set = set, on_pin3.id = 1, on_pin3.pin_id = 3;
  on_pin1.set = set, on_pin1.id = 1, on_pin1.pin_id = 1;
  other_set.set = other, other_set.id = 1, other_set.pin_id = 3;
  for (EventEntry* e : {&on_pin3, &on_pin1, &other_set}) events->AddEventToEventList(e);
  events->GenerateEventList(&set, 1, true, 3, false, 0xFFFFFFFFu);
  EXPECT_EQ(on_pin3.signalled.load(), 1u);
  EXPECT_EQ(on_pin1.signalled.load(), 0u);
  EXPECT_EQ(other_set.signalled.load(), 0u);
  events->RemoveEventFromEventList(&on_pin3);
  events->GenerateEventList(&set, 1, false, 0, false, 0);
  EXPECT_EQ(on_pin3.signalled.load(), 1u);
  EXPECT_EQ(on_pin1.signalled.load(), 1u);
  events->Release();
  port_unknown->Release();
}

TEST_F(PortTest, NotifyCopiesUpToTheStreamPositionAcrossTheBufferEnd) {
  auto [port_unknown, port] = NewWavePort();
  FakeMiniport* miniport = Bind(port);

  std::unique_ptr<PortStream> render, capture;
  ASSERT_EQ(port->OpenPin(2, false, nullptr, 0, &render), STATUS_SUCCESS);
  ASSERT_EQ(port->OpenPin(0, true, nullptr, 0, &capture), STATUS_SUCCESS);
  FakeStream* r = miniport->last_render_;
  FakeStream* c = miniport->last_capture_;
  EXPECT_EQ(r->interval_ms_, 10u);
  EXPECT_EQ(render->SetState(KsState::Run), STATUS_SUCCESS);
  EXPECT_EQ(r->state_, KsState::Run);

  render->QueueRenderBytes({1, 2, 3, 4, 5, 6});
  r->position_ = 10;  // of a 16-byte buffer
  c->position_ = 12;
  port->Notify(miniport->group_);
  EXPECT_EQ(r->rendered_, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0}));  // then silence
  EXPECT_EQ(capture->TakeCapturedBytes().size(), 12u);
  r->position_ = 4;  // wrapped: 10..16, then 0..4
  port->Notify(miniport->group_);
  EXPECT_EQ(r->rendered_.size(), 20u);
  EXPECT_EQ(r->offsets_, (std::vector<uint32_t>{0, 10, 0}));
  EXPECT_TRUE(capture->TakeCapturedBytes().empty());  // the capture position did not move

  render.reset();
  capture.reset();
  ReleaseAndClear(miniport->port_);  // the cycle a registered port breaks on unregistering
  port->Release();
  port_unknown->Release();
}

TEST_F(PortTest, PowerChangesReachTheRegisteredAdapter) {
  PowerProbe probe;
  EXPECT_EQ(ChangeDevicePower(device_, DevicePowerState::D3), STATUS_INVALID_DEVICE_STATE);
  ASSERT_EQ(RegisterAdapterPowerManagement(&probe, device_), STATUS_SUCCESS);
  EXPECT_EQ(probe.refs, 2u);
  EXPECT_EQ(ChangeDevicePower(device_, DevicePowerState::D3), STATUS_SUCCESS);
  EXPECT_EQ(ChangeDevicePower(device_, DevicePowerState::D0), STATUS_SUCCESS);
  EXPECT_EQ(probe.States(),
            (std::vector<DevicePowerState>{DevicePowerState::D3, DevicePowerState::D0}));
  EXPECT_EQ(SendPnp(device_, PnpMinor::RemoveDevice), STATUS_SUCCESS);
  device_ = nullptr;
  EXPECT_EQ(probe.refs, 1u);  // the removal let go of the registration
}

// The system's suspend and resume reach an adapter's power management as the
// power manager's requests to its device: D3 once on the suspend, D0 once on
// the resume; a suspend or resume repeated changes nothing.
TEST_F(PortTest, TheSystemsSuspendAndResumeReachTheAdapterInOrder) {
  PowerProbe probe;
  ASSERT_EQ(RegisterAdapterPowerManagement(&probe, device_), STATUS_SUCCESS);
  plat::service::SuspendSystem();
  plat::service::SuspendSystem();
  EXPECT_EQ(probe.States(), (std::vector<DevicePowerState>{DevicePowerState::D3}));
  plat::service::ResumeSystem();
  plat::service::ResumeSystem();
  EXPECT_EQ(probe.States(),
            (std::vector<DevicePowerState>{DevicePowerState::D3, DevicePowerState::D0}));
  // Queries reach the adapter too and carry its answer; neither changes a state.
  EXPECT_EQ(SendDevicePower(device_, PowerMinor::QueryPower, DevicePowerState::D3), STATUS_SUCCESS);
  EXPECT_EQ(SendDevicePower(device_, PowerMinor::QueryPower, DevicePowerState::D2),
            STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(probe.queried,
            (std::vector<DevicePowerState>{DevicePowerState::D3, DevicePowerState::D2}));
  EXPECT_EQ(probe.States().size(), 2u);
  EXPECT_EQ(SendPnp(device_, PnpMinor::RemoveDevice), STATUS_SUCCESS);
  device_ = nullptr;
  // A removed device hears nothing more.
  plat::service::SuspendSystem();
  plat::service::ResumeSystem();
  EXPECT_EQ(probe.States().size(), 2u);
  EXPECT_EQ(probe.refs, 1u);
}

// A device without power management takes the change; and a device removed
// while its change is being delivered goes only once the change is over.
TEST_F(PortTest, ARemovalWaitsForTheChangeBeingDelivered) {
  EXPECT_EQ(SendDevicePower(device_, PowerMinor::SetPower, DevicePowerState::D3), STATUS_SUCCESS);
  PowerProbe probe;
  ASSERT_EQ(RegisterAdapterPowerManagement(&probe, device_), STATUS_SUCCESS);
  probe.gate.Reset();
  std::thread suspend([] { plat::service::SuspendSystem(); });
  ASSERT_EQ(probe.entered.Wait(10000), plat::WAIT_OBJECT_0);
  std::atomic<bool> removed{false};
  std::thread remove([&] {
    EXPECT_EQ(SendPnp(device_, PnpMinor::RemoveDevice), STATUS_SUCCESS);
    removed = true;
  });
  // The removal cannot end while the change runs: the adapter is still
  // registered, holding its reference. (The pause only gives a removal that
  // does not wait the time to show itself; a waiting one passes either way.)
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(removed.load());
  EXPECT_EQ(probe.refs.load(), 3u);
  probe.gate.Set();
  suspend.join();
  remove.join();
  device_ = nullptr;
  EXPECT_TRUE(removed.load());
  EXPECT_EQ(probe.refs.load(), 1u);
  plat::service::ResumeSystem();
  EXPECT_EQ(probe.States(), (std::vector<DevicePowerState>{DevicePowerState::D3}));
}

// A client's property requests on a filter's handle reach the automation
// table of the filter or of the node they name, with the instance data after
// the identifier and the output buffer as the value.
TEST_F(PortTest, PropertyRequestsOnAFiltersHandleReachItsAutomationTables) {
  auto [port_unknown, port] = NewWavePort();
  FakeMiniport* miniport = Bind(port);
  ASSERT_EQ(RegisterSubdevice(device_, L"Wave", port_unknown), STATUS_SUCCESS);
  const std::wstring kFilter = L"\\\\.\\PortTestWave";
  const std::wstring kAdapter = L"\\\\.\\PortTestAdapter";
  const std::wstring kMissing = L"\\\\.\\PortTestMissing";
  ASSERT_EQ(devio::RegisterDevice(kFilter, DevioHost::Create(device_, L"\\Wave")), 0u);
  ASSERT_EQ(devio::RegisterDevice(kAdapter, DevioHost::Create(device_)), 0u);
  ASSERT_EQ(devio::RegisterDevice(kMissing, DevioHost::Create(device_, L"\\Other")), 0u);
  devio::Handle filter = 0, adapter = 0, missing = 0;
  ASSERT_EQ(devio::CreateFile(kFilter, devio::kGenericRead, 0, false, &filter), 0u);
  ASSERT_EQ(devio::CreateFile(kAdapter, devio::kGenericRead, 0, false, &adapter), 0u);
  // A handle may only name a filter that is there.
  EXPECT_EQ(devio::CreateFile(kMissing, devio::kGenericRead, 0, false, &missing),
            ERROR_FILE_NOT_FOUND);

  const uint32_t kGet = ks::KSPROPERTY_TYPE_GET, kSet = ks::KSPROPERTY_TYPE_SET;
  const uint32_t kBasic = ks::KSPROPERTY_TYPE_BASICSUPPORT;
  const std::vector<uint8_t> kChannel{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};  // all channels
  auto value = [](uint32_t v) {
    std::vector<uint8_t> b(4);
    bytes::StoreLe32(b.data(), v);
    return b;
  };
  std::vector<uint8_t> cut_node = ks::PropertyInput(kTestSet, kNodeValueId, kGet, 0);
  cut_node.resize(ks::property_id::kNodeSize - 4);
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;  // as the caller gives it (a SET's value)
    uint32_t error;
    std::vector<uint8_t> returned;  // the bytes the caller gets back
    bool handled;                   // the item's handler was called
  };
  const Case cases[] = {
      {"filter GET", ks::PropertyInput(kTestSet, kFilterValueId, kGet), value(0), 0,
       value(kFilterValue), true},
      {"node GET", ks::PropertyInput(kTestSet, kNodeValueId, kGet, 0, kChannel), value(9), 0,
       value(0), true},
      {"node SET", ks::PropertyInput(kTestSet, kNodeValueId, kSet, 0, kChannel), value(7), 0,
       value(7), true},
      {"node GET after the SET", ks::PropertyInput(kTestSet, kNodeValueId, kGet, 0, kChannel),
       value(0), 0, value(7), true},
      {"node BASICSUPPORT", ks::PropertyInput(kTestSet, kNodeValueId, kBasic, 0), value(0), 0,
       value(kGet | kSet | kBasic), true},
      {"size query",
       ks::PropertyInput(kTestSet, kNodeValueId, kGet, 0, kChannel),
       {},
       ERROR_MORE_DATA,
       {},
       true},
      {"short value: the handler's answer",
       ks::PropertyInput(kTestSet, kNodeValueId, kGet, 0, kChannel),
       {0, 0},
       ERROR_INSUFFICIENT_BUFFER,
       {},
       true},
      {"unknown id", ks::PropertyInput(kTestSet, 9, kGet), value(0), ERROR_NOT_FOUND, {}, false},
      {"unknown set",
       ks::PropertyInput(plat::Guid{}, kFilterValueId, kGet),
       value(0),
       ERROR_NOT_FOUND,
       {},
       false},
      {"a node's property asked of the filter",
       ks::PropertyInput(kTestSet, kNodeValueId, kGet),
       value(0),
       ERROR_NOT_FOUND,
       {},
       false},
      {"the filter's property asked of a node",
       ks::PropertyInput(kTestSet, kFilterValueId, kGet, 0),
       value(0),
       ERROR_NOT_FOUND,
       {},
       false},
      {"node without a table",
       ks::PropertyInput(kTestSet, kNodeValueId, kGet, 1),
       value(0),
       ERROR_NOT_FOUND,
       {},
       false},
      {"node not in the filter",
       ks::PropertyInput(kTestSet, kNodeValueId, kGet, 2),
       value(0),
       ERROR_NOT_FOUND,
       {},
       false},
      {"verb the item does not serve",
       ks::PropertyInput(kTestSet, kFilterValueId, kSet),
       value(1),
       ERROR_NOT_FOUND,
       {},
       false},
      {"two verbs at once",
       ks::PropertyInput(kTestSet, kNodeValueId, kGet | kSet, 0),
       value(1),
       ERROR_INVALID_PARAMETER,
       {},
       false},
      {"identifier cut short",
       std::vector<uint8_t>(ks::property_id::kSize - 1, 0),
       value(0),
       devio::ERROR_INVALID_USER_BUFFER,
       {},
       false},
      {"node identifier cut short",
       cut_node,
       value(0),
       devio::ERROR_INVALID_USER_BUFFER,
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_handler_calls.clear();
    std::vector<uint8_t> output = c.output;
    uint32_t got = 0xFFFF;
    EXPECT_EQ(devio::DeviceIoControl(filter, ks::IOCTL_KS_PROPERTY, c.input.data(),
                                     static_cast<uint32_t>(c.input.size()), output.data(),
                                     static_cast<uint32_t>(output.size()), &got, nullptr),
              c.error);
    EXPECT_EQ(got, c.returned.size());
    output.resize(got);
    EXPECT_EQ(output, c.returned);
    ASSERT_EQ(g_handler_calls.size(), c.handled ? 1u : 0u);
    if (!c.handled) continue;
    const HandlerCall& call = g_handler_calls[0];
    EXPECT_EQ(call.miniport, static_cast<Unknown*>(miniport));
    EXPECT_EQ(call.id, bytes::LoadLe32(c.input.data() + ks::property_id::kId));
    EXPECT_EQ(call.verb, bytes::LoadLe32(c.input.data() + ks::property_id::kFlags) &
                             ~ks::KSPROPERTY_TYPE_TOPOLOGY);
    const bool of_node = call.id == kNodeValueId;
    EXPECT_EQ(call.node, of_node ? 0u : ks::kNoNode);
    const size_t identifier = of_node ? ks::property_id::kNodeSize : ks::property_id::kSize;
    EXPECT_EQ(call.instance, std::vector<uint8_t>(c.input.begin() + identifier, c.input.end()));
    EXPECT_EQ(call.value_length, c.output.size());
  }

  // The adapter device's own handle names no filter.
  const std::vector<uint8_t> get = ks::PropertyInput(kTestSet, kFilterValueId, kGet);
  std::vector<uint8_t> out(4);
  uint32_t got = 0;
  EXPECT_EQ(devio::DeviceIoControl(adapter, ks::IOCTL_KS_PROPERTY, get.data(), 24, out.data(), 4,
                                   &got, nullptr),
            ERROR_INVALID_FUNCTION);

  // Once the subdevice is unregistered its handles reach nothing, and it
  // cannot be opened again.
  void* found = nullptr;
  ASSERT_EQ(port_unknown->QueryInterface(kIidUnregisterSubdevice, &found), STATUS_SUCCESS);
  auto* unregister = static_cast<UnregisterSubdevice*>(found);
  EXPECT_EQ(unregister->Unregister(device_, port_unknown), STATUS_SUCCESS);
  unregister->Release();
  g_handler_calls.clear();
  EXPECT_EQ(devio::DeviceIoControl(filter, ks::IOCTL_KS_PROPERTY, get.data(), 24, out.data(), 4,
                                   &got, nullptr),
            ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(g_handler_calls.empty());
  devio::Handle again = 0;
  EXPECT_EQ(devio::CreateFile(kFilter, devio::kGenericRead, 0, false, &again),
            ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(devio::CloseHandle(filter), 0u);
  EXPECT_EQ(devio::CloseHandle(adapter), 0u);
  for (const std::wstring& name : {kFilter, kAdapter, kMissing}) devio::UnregisterDevice(name);
  port->Release();
  port_unknown->Release();
}

// A property request that is being served when its subdevice ends keeps
// the miniport until its handler returns; later requests are refused.
TEST_F(PortTest, ARequestBeingServedKeepsTheMiniportPastTheSubdevicesEnd) {
  auto [port_unknown, port] = NewWavePort();
  Bind(port);
  ASSERT_EQ(RegisterSubdevice(device_, L"Wave", port_unknown), STATUS_SUCCESS);
  const std::wstring kFilter = L"\\\\.\\PortTestHeld";
  ASSERT_EQ(devio::RegisterDevice(kFilter, DevioHost::Create(device_, L"\\Wave")), 0u);
  devio::Handle filter = 0;
  ASSERT_EQ(devio::CreateFile(kFilter, devio::kGenericRead, 0, false, &filter), 0u);
  g_miniport_gone = false;
  g_held_gate.Reset();
  const std::vector<uint8_t> held = ks::PropertyInput(kTestSet, kHeldId, ks::KSPROPERTY_TYPE_GET);
  uint32_t held_error = 0xFFFF;
  std::thread client([&] {
    uint8_t value[4];
    uint32_t got = 0;
    held_error = devio::DeviceIoControl(filter, ks::IOCTL_KS_PROPERTY, held.data(), 24, value, 4,
                                        &got, nullptr);
  });
  ASSERT_EQ(g_held_entered.Wait(10000), plat::WAIT_OBJECT_0);
  void* found = nullptr;
  ASSERT_EQ(port_unknown->QueryInterface(kIidUnregisterSubdevice, &found), STATUS_SUCCESS);
  auto* unregister = static_cast<UnregisterSubdevice*>(found);
  EXPECT_EQ(unregister->Unregister(device_, port_unknown), STATUS_SUCCESS);
  unregister->Release();
  EXPECT_FALSE(g_miniport_gone.load());  // the request holds it
  g_held_gate.Set();
  client.join();
  EXPECT_EQ(held_error, 0u);
  EXPECT_TRUE(g_miniport_alive_after_hold.load());
  EXPECT_TRUE(g_miniport_gone.load());  // the request's reference was the last
  uint8_t value[4];
  uint32_t got = 0;
  EXPECT_EQ(devio::DeviceIoControl(filter, ks::IOCTL_KS_PROPERTY, held.data(), 24, value, 4, &got,
                                   nullptr),
            ERROR_INVALID_FUNCTION);
  EXPECT_EQ(devio::CloseHandle(filter), 0u);
  devio::UnregisterDevice(kFilter);
  port->Release();
  port_unknown->Release();
}

}  // namespace
}  // namespace plat::kernel::port
