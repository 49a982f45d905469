/*
 * Exercises the Plug and Play manager against simulated Bluetooth peers: on its own, together with
 * the SDK service manager, inside a running service and through power events. A peer's interfaces
 * appear or leave, the manager hears of it through a recipient or a hand-made broadcast, and fake
 * profile classes, counters and a bus subscriber record what it did. Tests read the profile table
 * and the active mask directly, but wait with a bound for bus deliveries and destructions, which
 * may finish on another thread. Class registrations, the removal wait and the settings store are
 * process-wide, so the fixtures set them before use and put them back afterwards.
 */
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cwctype>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/registry_manager_service.h"
#include "platform/bt/bt.h"
#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"
#include "platform/os/paths.h"
#include "platform/os/registry.h"
#include "platform/os/service.h"
#include "platform/sim/bt_peer_interfaces.h"
#include "platform/sim/bt_profile_driver.h"
#include "win_audio/bin/qev_audio_srv/ServiceBase/ServiceBase.h"
#include "win_audio/bin/qev_audio_srv/device/event_manager.h"
#include "win_audio/bin/qev_audio_srv/device/profile.h"
#include "win_audio/bin/qev_audio_srv/program/default_hands_free_subsystems.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_service_manager.h"
#include "win_audio/bin/qev_audio_srv/sdk/sdk_server_test_fixture.h"
#include "win_audio/bin/qev_audio_srv/service/qev_audio_service.h"
#include "win_audio/bin/qev_audio_srv/testing/fake_service_profiles.h"
#include "win_audio/bin/qev_audio_srv/testing/pnp_forwarding_recipient.h"

namespace {

namespace devio = plat::devio;
namespace peers = plat::bt_peer_interfaces;
namespace svc = plat::service;
using Clock = std::chrono::steady_clock;
// Upper bound of the waits on a condition below. They return as soon as their condition holds, so
// a passing test does not spend this time; a failing one reports instead of hanging.
constexpr auto kBound = std::chrono::seconds(10);

constexpr uint64_t kPhone = 0x0022D0F1A2B3ull;
// Differs from kPhone in the last byte alone, so a look-up that confused two neighbouring
// addresses would show.
constexpr uint64_t kPhone2 = 0x0022D0F1A2C4ull;

// Objects of the fake profile class alive right now.
std::mutex g_liveMutex;
std::condition_variable g_liveChanged;
// Guarded by g_liveMutex; a change is announced on g_liveChanged.
int g_live = 0;

// Waits for exactly n live objects, not at least n. The last reference to a profile may be dropped
// by a bus delivery after the manager's call has returned, so a plain read of g_live could come
// too early.
bool WaitLive(int n) {
  std::unique_lock<std::mutex> lock(g_liveMutex);
  return g_liveChanged.wait_for(lock, kBound, [&] { return g_live == n; });
}

// Minimal profile that reports one service class and ignores events and device packets. Its
// constructor and destructor keep g_live, so an object whose initialisation fails later is counted
// too until it is destroyed.
class FakeProfile : public Profile {
 public:
  FakeProfile(const std::wstring& path, devio::NotificationRecipient* recipient, uint16_t uuid)
      : Profile(path, recipient), m_uuid(uuid) {
    std::lock_guard<std::mutex> lock(g_liveMutex);
    ++g_live;
    g_liveChanged.notify_all();
  }
  ~FakeProfile() override {
    std::lock_guard<std::mutex> lock(g_liveMutex);
    --g_live;
    g_liveChanged.notify_all();
  }
  std::vector<Guid> GetProfileUUIDs() override { return {Guid::FromShort(m_uuid)}; }
  void EventHandler(const Event*) override {}
  void DeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket>) override {}

 private:
  const uint16_t m_uuid;
};

// A gate that a class's initialisation may wait at.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  // Set by a test before the thread that will reach the gate is started. While it is false, Wait
  // returns at once and counts nobody.
  bool armed = false;
  bool open = false;
  int waiting = 0;
  // Announces the arrival before blocking, so that WaitArrived can tell the test that a creation
  // is really in progress. The result of the bounded wait is ignored: if nobody opens the gate,
  // the initialisation goes on after kBound.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!armed) return;
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, kBound, [&] { return open; });
  }
  bool WaitArrived(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kBound, [&] { return waiting >= n; });
  }
  // The gate stays open from here on, so a later initialisation passes through even though armed
  // is still set. The race test relies on this when it initialises the manager a second time.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// What one fake class was asked to do. The counters are atomic because creations run on several
// threads at once. The registered lambdas keep a pointer to this object, so the class must be
// unregistered before it goes.
struct ClassCounters {
  std::atomic<int> created{0}, attached{0}, detached{0};
  std::atomic<bool> failInitialize{false};
  Gate gate;
};

// Registers a class whose four steps count into counters. created goes up before the object is
// initialised, so it counts attempts, including those that fail later.
void RegisterFakeClass(uint32_t kind, uint16_t uuid, ClassCounters* counters) {
  _QevPnPManager::ProfileClass cls;
  cls.create = [uuid, counters](const std::wstring& path, devio::NotificationRecipient* r) {
    ++counters->created;
    return std::make_shared<FakeProfile>(path, r, uuid);
  };
  cls.initialize = [counters](Profile& p) {
    counters->gate.Wait();
    // Read after the gate, so the answer is the one in force when the initialisation continues,
    // not when it began.
    if (counters->failInitialize) return false;
    return p.Initialize(L"{00000000-0000-1000-8000-00805f9b34fb}");
  };
  cls.attach = [counters](Profile&) {
    ++counters->attached;
    return 0u;
  };
  cls.detach = [counters](Profile&) {
    ++counters->detached;
    return 0u;
  };
  _QevPnPManager::RegisterProfileClass(kind, std::move(cls));
}

// Owner stub for the manager: tests set the roles and connection states as plain fields and read
// back what the manager asked for or changed.
class FakeParent : public _QevPnPManager::Parent {
 public:
  uint32_t SetProfileMask() override {
    ++maskCalls;
    return 0;
  }
  uint16_t RoleMask() override { return roleMask; }
  std::atomic<bool>& AllowSinkProfileFlag() override { return allowSink; }
  uint32_t HfpHfState() override { return hfState; }
  uint32_t MapMceState() override { return mapState; }
  // Handed out by reference because the saved state is written through it: a suspend leaves the
  // state it found here, and the resume copies it and sets it to zero.
  uint32_t& SavedHfpHfState() override { return savedHf; }
  uint32_t& SavedMapMceState() override { return savedMap; }
  void PowerStateChangeExitS0(uint32_t eventType, void*) override {
    // Keeps the event number with the direction, so a suspend reads "exit 4" and a resume "enter
    // 7".
    powerSteps.push_back("exit " + std::to_string(eventType));
  }
  void PowerStateChangeEnterS0(uint32_t eventType, void*) override {
    powerSteps.push_back("enter " + std::to_string(eventType));
  }
  std::atomic<int> maskCalls{0};
  uint32_t hfState = 0;
  uint32_t mapState = 0;
  uint32_t savedHf = 0;
  uint32_t savedMap = 0;
  std::vector<std::string> powerSteps;
  // Has bits of 0xC, so the hands-free role is allowed unless a test changes it; 0x3 shares no bit
  // with 0xC and forbids it.
  uint16_t roleMask = 0xC;
  std::atomic<bool> allowSink{true};
};

// Subscriber of the device major on every address: records arrivals and
// removals and, like the SDK service manager, signals each removal's
// completion handle (unless told not to).
class BusWatcher {
 public:
  // One delivery. The profile pointer owns nothing and may dangle once the delivery is over, which
  // is why the service classes are copied out while the event still holds the object.
  struct Seen {
    uint64_t address;
    uint64_t minor;
    Profile* profile;
    std::vector<Guid> uuids;
  };
  BusWatcher() {
    // The handler may run as soon as this call has registered it. The mutex, the condition and the
    // list are ready by then, because member initialisers run before the constructor's body.
    m_handle = EventManager::Instance()->RegisterForEvents(
        EventRegistration(EVENT_ADDRESS_ALL, EVENT_MAJOR_DEVICE, EVENT_MINOR_ALL, &Handler, this));
  }
  ~BusWatcher() { EventManager::Instance()->UnregisterForEvents(m_handle); }

  // Decodes the event data: the first 8 bytes are the profile's address, little-endian, and a
  // removal carries 16 bytes, the second 8 being the address of the completion event.
  static void Handler(const Event* e, void* context) {
    auto* self = static_cast<BusWatcher*>(context);
    Seen s{e->m_address, e->m_minor, nullptr, {}};
    if (e->m_pData != nullptr && e->m_length >= 8) {
      s.profile =
          reinterpret_cast<Profile*>(static_cast<uintptr_t>(plat::bytes::LoadLe64(e->m_pData)));
      // The event keeps the object alive while it is delivered.
      s.uuids = s.profile->shared_from_this()->GetProfileUUIDs();
    }
    // The completion is signalled before the delivery is recorded below. The manager's removal
    // call can therefore return while m_seen does not hold the removal yet, so tests use WaitCount
    // before they rely on it.
    if (e->m_minor == EVENT_MINOR_DEVICE_REMOVAL && e->m_length == 16 && self->signal) {
      reinterpret_cast<plat::Event*>(static_cast<uintptr_t>(plat::bytes::LoadLe64(e->m_pData + 8)))
          ->Set();
    }
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_seen.push_back(s);
    self->m_cv.notify_all();
  }
  // Waits for at least n deliveries of the kind, counted since the watcher was made. Nothing
  // clears the list, so a test that has seen two arrivals and expects two more asks for 4.
  bool WaitCount(uint64_t minor, size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, kBound, [&] { return CountLocked(minor) >= n; });
  }
  size_t Count(uint64_t minor) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountLocked(minor);
  }
  // Returns a copy taken under the lock, so a test can walk it while deliveries go on.
  std::vector<Seen> Seen_() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }
  std::atomic<bool> signal{true};

 private:
  // The caller holds m_mutex. In WaitCount that is true as well, since a condition variable
  // evaluates its predicate with the lock held.
  size_t CountLocked(uint64_t minor) {
    size_t n = 0;
    for (const auto& s : m_seen) n += s.minor == minor ? 1 : 0;
    return n;
  }
  uint64_t m_handle = 0;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Seen> m_seen;
};

// Gives each test a manager with four fake classes registered, a parent, a bus watcher and up to
// two simulated phones. A test calls Initialize itself, so it can choose whether a phone is there
// before or after the start.
class PnPManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _QevPnPManager::SetRemovalWaitMs(500);
    RegisterFakeClass(kPnPKindHfpHf, 0x111E, &hf_);
    RegisterFakeClass(kPnPKindMapMce, 0x1133, &map_);
    RegisterFakeClass(kPnPKindA2dpSink, 0x110B, &sink_);
    RegisterFakeClass(kPnPKindAvrcpController, 0x110F, &avrcp_);
  }
  // The manager goes first, while the classes and their counters still exist, then the phones,
  // then the registrations.
  void TearDown() override {
    manager_.reset();
    phone_.reset();
    phone2_.reset();
    for (uint32_t k : {kPnPKindHfpHf, kPnPKindMapMce, kPnPKindA2dpSink, kPnPKindAvrcpController}) {
      _QevPnPManager::UnregisterProfileClass(k);
    }
    _QevPnPManager::SetRemovalWaitMs(500);
    // Leak check: a reference still held by the table, the bus or the manager at this point fails
    // the test. Tests therefore let go of their own references before they end.
    EXPECT_TRUE(WaitLive(0));
  }

  // The returned object stands for the peer's presence: Leave, or destroying it, withdraws the
  // interfaces.
  std::unique_ptr<peers::PeerInterfaces> Appear(uint64_t address, std::vector<uint16_t> classes) {
    auto p = peers::PeerInterfaces::Appear({address, u"Phone", std::move(classes)});
    EXPECT_TRUE(p);
    return p;
  }

  plat::debug_output::Capture capture_;
  ClassCounters hf_, map_, sink_, avrcp_;
  FakeParent parent_;
  BusWatcher bus_;
  // Declared before recipient_, which is built from its raw pointer; members are initialised in
  // the order of declaration.
  std::unique_ptr<_QevPnPManager> manager_ = std::make_unique<_QevPnPManager>();
  ForwardingRecipient recipient_{manager_.get()};
  std::unique_ptr<peers::PeerInterfaces> phone_, phone2_;
};

// A peer with four interfaces. When they arrive while the manager runs, the mask becomes 0x10 +
// 0x20 + 0x01 + 0x04 = 0x35.
const std::vector<uint16_t> kFullPhone = {peers::kHandsfreeAudioGateway,
                                          peers::kMessageAccessServer, peers::kAudioSource,
                                          peers::kAvrcpTarget};

// Runs start, look-up and stop twice on the same manager, so it also shows that Initialize works
// again after Shutdown. With role mask 0xC the phone gets hands-free and message access, 0x10 +
// 0x20 = 0x30; with 0x3 the hands-free object is left out and 0x20 remains.
TEST_F(PnPManagerTest, PeersPresentAtStartUpGetTheirProfilesByRole) {
  struct Case {
    uint16_t roleMask;
    int hf;
    uint32_t mask;
  } cases[] = {{0xC, 1, 0x30}, {0x3, 0, 0x20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.roleMask);
    // The phone is there before Initialize, so its objects come from the start-up enumeration and
    // not from arrivals.
    phone_ = Appear(kPhone, kFullPhone);
    parent_.roleMask = c.roleMask;
    hf_.created = 0;
    map_.created = 0;
    ASSERT_EQ(manager_->Initialize(&recipient_, &parent_), 0u);
    // Audio-sink and remote-control objects come from arrivals only.
    EXPECT_EQ(hf_.created, c.hf);
    EXPECT_EQ(map_.created, 1);
    EXPECT_EQ(sink_.created + avrcp_.created, 0);
    EXPECT_EQ(manager_->ActiveProfiles(kPhone), c.mask);
    EXPECT_EQ(manager_->ProfileCount(), static_cast<size_t>(c.hf + 1));
    EXPECT_EQ(hf_.attached, c.hf);
    ASSERT_TRUE(bus_.WaitCount(EVENT_MINOR_DEVICE_ARRIVAL, static_cast<size_t>(c.hf + 1)));
    // The captured text is not cleared between the two passes, so the case that must not write
    // this line has to come first.
    EXPECT_EQ(c.hf == 0,
              capture_.Contains("HFP HF profile is not allowed. Skipping profile creation."));

    auto hfp = manager_->GetProfileInstance(kPhone, Guid::FromShort(0x111E));
    EXPECT_EQ(hfp != nullptr, c.hf == 1);
    auto map = manager_->GetProfileInstance(kPhone, Guid::FromShort(0x1133));
    ASSERT_TRUE(map);
    // Paths are kept lower-cased.
    std::wstring lower = phone_->Path(peers::kMessageAccessServer);
    for (auto& ch : lower) ch = static_cast<wchar_t>(towlower(ch));
    EXPECT_EQ(map->GetDevicePath(), lower);
    EXPECT_EQ(manager_->PathToBthAddr(lower), kPhone);
    // The test's own references would keep both objects alive and make the wait for zero below
    // fail.
    map.reset();
    hfp.reset();

    manager_->Shutdown();
    EXPECT_EQ(manager_->ProfileCount(), 0u);
    EXPECT_EQ(manager_->ActiveProfiles(kPhone), 0u);
    EXPECT_EQ(hf_.detached, c.hf);
    // The counters run on across passes, so they are cleared before the next case compares them
    // with its own numbers.
    hf_.attached = 0;
    hf_.detached = 0;
    EXPECT_TRUE(WaitLive(0));
    phone_.reset();
  }
}

// Follows one phone through arrival, a repeated arrival and departure while a second phone stays,
// then stops the manager with the second one present.
TEST_F(PnPManagerTest, APeerArrivingAndLeavingWhileRunning) {
  ASSERT_EQ(manager_->Initialize(&recipient_, &parent_), 0u);
  // Initialize refreshes the roles itself, so the arrival is measured against the count reached by
  // then.
  const int maskCalls = parent_.maskCalls;
  phone_ = Appear(kPhone, kFullPhone);
  EXPECT_EQ(manager_->ProfileCount(), 4u);
  EXPECT_EQ(manager_->ActiveProfiles(kPhone), 0x35u);
  EXPECT_GT(parent_.maskCalls, maskCalls);
  ASSERT_TRUE(bus_.WaitCount(EVENT_MINOR_DEVICE_ARRIVAL, 4));
  for (const auto& s : bus_.Seen_()) {
    EXPECT_EQ(s.address, kPhone);
    ASSERT_EQ(s.uuids.size(), 1u);
  }
  // A second arrival of a present path (in another case) changes nothing.
  svc::DeviceBroadcast again;
  again.device_type = svc::DBT_DEVTYP_DEVICEINTERFACE;
  again.name = phone_->Path(peers::kAudioSource);
  manager_->HandleEvent(svc::DBT_DEVICEARRIVAL, &again, &recipient_);
  EXPECT_EQ(sink_.created, 1);

  phone2_ = Appear(kPhone2, {peers::kMessageAccessServer});
  EXPECT_EQ(manager_->ActiveProfiles(kPhone2), 0x20u);

  // The phone leaves: every one of its objects is removed, announced, and
  // destroyed once the bus has let go of it.
  phone_->Leave();
  // What remains is the second phone's message-access object.
  EXPECT_EQ(manager_->ProfileCount(), 1u);
  EXPECT_EQ(manager_->ActiveProfiles(kPhone), 0u);
  EXPECT_EQ(hf_.detached, 1);
  EXPECT_EQ(map_.detached, 1);
  ASSERT_TRUE(bus_.WaitCount(EVENT_MINOR_DEVICE_REMOVAL, 4));
  EXPECT_TRUE(WaitLive(1));
  EXPECT_EQ(manager_->GetProfileInstance(kPhone, Guid::FromShort(0x1133)), nullptr);
  // Same service class as the line above but the other address, so the look-up must match both.
  // The returned reference is a temporary that ends with the statement and does not hold the
  // object back from the stop below.
  EXPECT_NE(manager_->GetProfileInstance(kPhone2, Guid::FromShort(0x1133)), nullptr);

  // Stop with a peer present.
  manager_->Shutdown();
  EXPECT_TRUE(WaitLive(0));
  EXPECT_EQ(manager_->ActiveProfiles(kPhone2), 0u);
  // Stopped: arrivals are no longer seen.
  phone_.reset();
  phone_ = Appear(kPhone, kFullPhone);
  EXPECT_EQ(manager_->ProfileCount(), 0u);
}

// Proves that one path yields one object, first with the enumeration held inside the
// initialisation, then with eight threads creating at once.
TEST_F(PnPManagerTest, ArrivalRacingTheStartUpEnumerationGivesOneObject) {
  phone_ = Appear(kPhone, {peers::kMessageAccessServer});
  map_.gate.armed = true;
  // On a thread of its own because Initialize blocks at the gate until the test opens it.
  std::thread startUp([&] { EXPECT_EQ(manager_->Initialize(&recipient_, &parent_), 0u); });
  ASSERT_TRUE(map_.gate.WaitArrived(1));
  // The enumeration is creating the object: the arrival of the same
  // interface (as the control thread sees it, upper case) creates nothing.
  svc::DeviceBroadcast arrival;
  arrival.device_type = svc::DBT_DEVTYP_DEVICEINTERFACE;
  arrival.name = phone_->Path(peers::kMessageAccessServer);
  manager_->HandleEvent(svc::DBT_DEVICEARRIVAL, &arrival, &recipient_);
  // A path that is already entered gives success and no new object. Both calls return with the
  // gate still closed, so they do not wait for the initialisation in progress; with
  // m_profilesMutex held throughout it, they would block here.
  EXPECT_EQ(manager_->CreateProfile(arrival.name, &recipient_, nullptr), 0u);
  map_.gate.Open();
  startUp.join();
  EXPECT_EQ(map_.created, 1);
  EXPECT_EQ(manager_->ProfileCount(), 1u);
  EXPECT_TRUE(WaitLive(1));

  // Many creators at once on one path, in mixed case.
  manager_->Shutdown();
  ASSERT_TRUE(WaitLive(0));
  ASSERT_EQ(manager_->Initialize(&recipient_, &parent_), 0u);
  EXPECT_EQ(manager_->ProfileCount(), 1u);
  manager_->Shutdown();
  // By now two objects have been made, one per Initialize, so the count starts afresh for the
  // creators.
  map_.created = 0;
  std::vector<std::thread> creators;
  std::atomic<int> got{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it; the other captures are
    // references, which is sound because the threads are joined before those variables end. Even
    // indexes use the lower-cased path, odd ones the platform's spelling.
    creators.emplace_back([&, i] {
      std::wstring path = phone_->Path(peers::kMessageAccessServer);
      if (i % 2 == 0) {
        for (auto& ch : path) ch = static_cast<wchar_t>(towlower(ch));
      }
      std::shared_ptr<Profile> out;
      EXPECT_EQ(manager_->CreateProfile(path, &recipient_, &out), 0u);
      if (out) ++got;
    });
  }
  for (auto& t : creators) t.join();
  // Eight callers got success but one got the object; the others found the path entered and
  // received null.
  EXPECT_EQ(got, 1);
  EXPECT_EQ(map_.created, 1);
  EXPECT_EQ(manager_->ProfileCount(), 1u);
}

// Stops an arrival in the middle of its initialisation, lets the interface go, and then lets the
// creation finish. The creation must notice that its table entry is gone and shut its own object
// down without announcing it.
TEST_F(PnPManagerTest, AnInterfaceLeavingWhileItsObjectIsCreatedLeavesNothing) {
  ASSERT_EQ(manager_->Initialize(&recipient_, &parent_), 0u);
  // The peer appears without interfaces, so the audio interface can be registered by hand below.
  phone_ = Appear(kPhone, {});
  sink_.gate.armed = true;
  auto driver = std::make_shared<plat::bt_profile_driver::ProfileDriverDevice>(kPhone, u"Phone");
  const std::wstring path = peers::InterfacePath(kPhone, peers::kAudioSource);
  // The registration sets off the arrival, which stops at the gate; on the test's own thread
  // nobody would be left to open it.
  std::thread arrival(
      [&] { ASSERT_EQ(devio::RegisterInterface(peers::kAudioInterfaceClass, path, driver), 0u); });
  ASSERT_TRUE(sink_.gate.WaitArrived(1));
  // The departure takes the entry of the creation in progress.
  svc::DeviceBroadcast departure;
  departure.device_type = svc::DBT_DEVTYP_DEVICEINTERFACE;
  departure.name = path;
  // The departure is delivered by hand while the interface itself stays registered, so it falls
  // exactly between the object's creation and the end of its initialisation.
  manager_->HandleEvent(svc::DBT_DEVICEREMOVECOMPLETE, &departure, &recipient_);
  sink_.gate.Open();
  arrival.join();
  // The object was really made, so the zeros that follow come from cleaning up and not from a
  // creation that never took place.
  EXPECT_EQ(sink_.created, 1);
  EXPECT_EQ(manager_->ProfileCount(), 0u);
  EXPECT_EQ(manager_->ActiveProfiles(kPhone), 0u);
  EXPECT_EQ(bus_.Count(EVENT_MINOR_DEVICE_ARRIVAL), 0u);
  EXPECT_TRUE(WaitLive(0));
  devio::RemoveInterface(path);
}

// Feeds the manager events that must leave two profiles and the mask 0x10 + 0x01 = 0x11 as they
// are, then removes one profile by path and the other by handle.
TEST_F(PnPManagerTest, EventsThatChangeNothingAndOnesThatDo) {
  ASSERT_EQ(manager_->Initialize(&recipient_, &parent_), 0u);
  phone_ = Appear(kPhone, {peers::kHandsfreeAudioGateway, peers::kAudioSource});
  ASSERT_EQ(manager_->ProfileCount(), 2u);
  // Held for two reasons: the table below needs its handle, and the end of the test checks that a
  // removed profile lives on while a caller holds it.
  auto sink = manager_->GetProfileInstance(kPhone, Guid::FromShort(0x110B));
  ASSERT_TRUE(sink);

  struct Case {
    const char* name;
    uint32_t eventType;
    uint32_t deviceType;
    std::wstring path;
    uint64_t handle;
  } unchanged[] = {
      {"arrival of a handle", svc::DBT_DEVICEARRIVAL, svc::DBT_DEVTYP_HANDLE, L"",
       sink->GetHandle()},
      {"query-remove failed", svc::DBT_DEVICEQUERYREMOVEFAILED, svc::DBT_DEVTYP_DEVICEINTERFACE,
       phone_->Path(peers::kAudioSource), 0},
      {"removal of another type", svc::DBT_DEVICEREMOVECOMPLETE, 3,
       phone_->Path(peers::kAudioSource), 0},
      {"removal of an unknown path", svc::DBT_DEVICEREMOVECOMPLETE, svc::DBT_DEVTYP_DEVICEINTERFACE,
       L"\\\\?\\bthenum#unknown", 0},
      {"removal of an unknown handle", svc::DBT_DEVICEREMOVECOMPLETE, svc::DBT_DEVTYP_HANDLE, L"",
       0x7777},
      {"headset relay interface", svc::DBT_DEVICEARRIVAL, svc::DBT_DEVTYP_DEVICEINTERFACE,
       L"\\\\?\\BTHENUM#{0000111E-0000-1000-8000-00805F9B34FB}_x#{6994ad04-93ef-11d0-a3cc-"
       L"00a0c9223196}",
       0},
      {"suspend", 4, 0, L"", 0},
  };
  // Each event must leave the same state, so the rows do not depend on one another. The relay row
  // has nothing to reach because FakeParent keeps the default Relay, which is null.
  for (const Case& c : unchanged) {
    SCOPED_TRACE(c.name);
    svc::DeviceBroadcast b;
    b.device_type = c.deviceType;
    b.name = c.path;
    b.handle = c.handle;
    manager_->HandleEvent(c.eventType, &b, &recipient_);
    EXPECT_EQ(manager_->ProfileCount(), 2u);
    EXPECT_EQ(manager_->ActiveProfiles(kPhone), 0x11u);
  }
  manager_->HandleEvent(svc::DBT_DEVICEARRIVAL, nullptr, &recipient_);
  EXPECT_TRUE(capture_.Contains("!Event Data is null, exiting."));

  // A departing path in upper case finds the lower-cased entry; the handle
  // removal finds the profile by its open handle.
  svc::DeviceBroadcast byPath;
  byPath.device_type = svc::DBT_DEVTYP_DEVICEINTERFACE;
  std::wstring upper = phone_->Path(peers::kAudioSource);
  for (auto& ch : upper) ch = static_cast<wchar_t>(towupper(ch));
  byPath.name = upper;
  // The request to remove already takes the profile out, without waiting for the removal to
  // complete. The mask goes from 0x11 to 0x10.
  manager_->HandleEvent(svc::DBT_DEVICEQUERYREMOVE, &byPath, &recipient_);
  EXPECT_EQ(manager_->ProfileCount(), 1u);
  EXPECT_EQ(manager_->ActiveProfiles(kPhone), 0x10u);

  auto hf = manager_->GetProfileInstance(kPhone, Guid::FromShort(0x111E));
  ASSERT_TRUE(hf);
  svc::DeviceBroadcast byHandle;
  byHandle.device_type = svc::DBT_DEVTYP_HANDLE;
  // The event carries no path, so the handle is all the manager has to find the profile with; hf
  // must be fetched while the profile is still in the table.
  byHandle.handle = hf->GetHandle();
  manager_->HandleEvent(svc::DBT_DEVICEREMOVEPENDING, &byHandle, &recipient_);
  EXPECT_EQ(manager_->ProfileCount(), 0u);
  EXPECT_EQ(manager_->ActiveProfiles(kPhone), 0u);
  // Callers that still hold a reference keep the object alive.
  EXPECT_TRUE(WaitLive(2));
  sink.reset();
  hf.reset();
  EXPECT_TRUE(WaitLive(0));
}

// Removes the remote-control profile through its own entry point and checks that a null argument,
// or a path that is not in the table, removes nothing.
TEST_F(PnPManagerTest, TheRemoteControlInterfaceLeavesThroughShutdownAvrcp) {
  ASSERT_EQ(manager_->Initialize(&recipient_, &parent_), 0u);
  phone_ = Appear(kPhone, {peers::kAvrcpTarget, peers::kAudioSource});
  ASSERT_EQ(manager_->ActiveProfiles(kPhone), 0x05u);
  manager_->ShutdownAvrcp(nullptr);
  EXPECT_TRUE(capture_.Contains("Invalid parameter"));
  svc::DeviceBroadcast other;
  other.device_type = svc::DBT_DEVTYP_DEVICEINTERFACE;
  // The second phone never appeared, so this is a well-formed path without an entry.
  other.name = peers::InterfacePath(kPhone2, peers::kAvrcpTarget);
  manager_->ShutdownAvrcp(&other);
  EXPECT_EQ(manager_->ProfileCount(), 2u);

  svc::DeviceBroadcast departing;
  departing.device_type = svc::DBT_DEVTYP_DEVICEINTERFACE;
  departing.name = phone_->Path(peers::kAvrcpTarget);
  manager_->ShutdownAvrcp(&departing);
  EXPECT_EQ(manager_->ProfileCount(), 1u);
  // 0x05 without the remote-control bit 0x04 leaves the audio-sink bit 0x01.
  EXPECT_EQ(manager_->ActiveProfiles(kPhone), 0x01u);
  EXPECT_EQ(avrcp_.created, 1);
  EXPECT_EQ(manager_->GetProfileInstance(kPhone, Guid::FromShort(0x110F)), nullptr);
  ASSERT_TRUE(bus_.WaitCount(EVENT_MINOR_DEVICE_REMOVAL, 1));
  EXPECT_TRUE(WaitLive(1));
  // The interface itself leaving later finds nothing more to remove.
  phone_->Leave();
  EXPECT_EQ(manager_->ProfileCount(), 0u);
  EXPECT_TRUE(bus_.WaitCount(EVENT_MINOR_DEVICE_REMOVAL, 2));
  // One removal came from ShutdownAvrcp and one from the audio sink's departure; a remote-control
  // profile announced twice would make three.
  EXPECT_EQ(bus_.Count(EVENT_MINOR_DEVICE_REMOVAL), 2u);
}

// Covers a removal whose completion handle nobody sets: the call returns after the configured
// wait, reports that through mayDelete, and the object is still freed once its references go.
TEST_F(PnPManagerTest, ARemovalNobodyCompletesWaitsItsBoundAndStillFreesTheObject) {
  _QevPnPManager::SetRemovalWaitMs(50);
  bus_.signal = false;
  ASSERT_EQ(manager_->Initialize(&recipient_, &parent_), 0u);
  phone_ = Appear(kPhone, {peers::kAudioSource});
  auto profile = manager_->GetProfileInstance(kPhone, Guid::FromShort(0x110B));
  ASSERT_TRUE(profile);
  // Starts as true so that the false expected below must have been written by the call; signalled
  // starts as false for the same reason.
  bool mayDelete = true;
  const auto start = Clock::now();
  EXPECT_EQ(manager_->ShutdownProfile(profile, &mayDelete), 0u);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_FALSE(mayDelete);
  bus_.signal = true;
  EXPECT_TRUE(bus_.WaitCount(EVENT_MINOR_DEVICE_REMOVAL, 1));
  bool signalled = false;
  EXPECT_EQ(manager_->ShutdownProfile(profile, &signalled), 0u);  // second removal announced
  EXPECT_TRUE(signalled);
  // A null profile is refused before mayDelete matters, so null is accepted there.
  EXPECT_EQ(manager_->ShutdownProfile(nullptr, nullptr), plat::E_INVALIDARG);
  profile.reset();
  manager_->Shutdown();
  phone_.reset();
}

// Goes through the ways a creation can end without an object. Bad arguments give an error; an
// unknown kind, a missing class or a failed initialisation gives status 0 with a null result, so
// callers must look at the pointer and not just at the status.
TEST_F(PnPManagerTest, FailedOrMissingClassesAndBadArgumentsCreateNothing) {
  EXPECT_EQ(manager_->Initialize(nullptr, &parent_), plat::E_INVALIDARG);
  EXPECT_EQ(manager_->Initialize(&recipient_, static_cast<_QevPnPManager::Parent*>(nullptr)),
            plat::E_INVALIDARG);
  phone_ = Appear(kPhone, {peers::kMessageAccessServer});
  EXPECT_EQ(map_.created, 0);  // nothing registered for notifications
  // Before Initialize: the sink switch has no parent and answers "allowed".
  EXPECT_TRUE(manager_->IsSinkProfileAllowed());

  ASSERT_EQ(manager_->Initialize(&recipient_, &parent_), 0u);
  const std::wstring mapPath = phone_->Path(peers::kMessageAccessServer);
  manager_->Shutdown();
  // Lets the first object's removal be delivered, so later checks of the bus are not mixed up with
  // it.
  ASSERT_TRUE(bus_.WaitCount(EVENT_MINOR_DEVICE_REMOVAL, 1));
  EXPECT_EQ(manager_->CreateProfile(mapPath, nullptr, nullptr), plat::E_INVALIDARG);
  std::shared_ptr<Profile> out;
  // The path names a service class that belongs to no profile kind.
  EXPECT_EQ(manager_->CreateProfile(L"\\\\?\\bthenum#{00001234-0000-1000-8000-00805f9b34fb}",
                                    &recipient_, &out),
            0u);
  EXPECT_FALSE(out);
  map_.failInitialize = true;
  EXPECT_EQ(manager_->CreateProfile(mapPath, &recipient_, &out), 0u);
  EXPECT_FALSE(out);
  EXPECT_TRUE(capture_.Contains("MAP MCE Profile initialization failed"));
  map_.failInitialize = false;
  _QevPnPManager::UnregisterProfileClass(kPnPKindMapMce);
  EXPECT_EQ(manager_->CreateProfile(mapPath, &recipient_, &out), 0u);
  EXPECT_FALSE(out);
  EXPECT_EQ(manager_->ProfileCount(), 0u);
  // The bus delivers one address's events in order: only the start-up's arrival.
  EXPECT_EQ(bus_.Count(EVENT_MINOR_DEVICE_ARRIVAL), 1u);
  // A path naming both the audio source and the gateway is an audio sink.
  EXPECT_EQ(manager_->CreateProfile(peers::InterfacePath(kPhone, peers::kAudioSource) +
                                        L"{0000111f-0000-1000-8000-00805f9b34fb}",
                                    &recipient_, &out),
            0u);
  EXPECT_FALSE(out);  // no such interface: the object fails to initialise
  EXPECT_EQ(sink_.created, 1);
  EXPECT_EQ(hf_.created, 0);
}

// Covers three small pieces of state: the per-device mask, the stored sink switch and the
// reservation mirror. The mask goes 0x30, then 0x20, and its entry disappears with the last bit,
// after which another clear fails.
TEST_F(PnPManagerTest, ActiveMaskSinkSwitchAndReservationMirror) {
  EXPECT_EQ(manager_->SetProfileActive(kPhone, kPnPKindHfpHf), 0u);
  EXPECT_EQ(manager_->SetProfileActive(kPhone, kPnPKindMapMce), 0u);
  EXPECT_EQ(manager_->ActiveProfiles(kPhone), 0x30u);
  EXPECT_EQ(manager_->ClearProfileActive(kPhone, kPnPKindHfpHf), 0u);
  EXPECT_EQ(manager_->ActiveProfiles(kPhone), 0x20u);
  EXPECT_EQ(manager_->ClearProfileActive(kPhone, kPnPKindMapMce), 0u);
  EXPECT_TRUE(capture_.Contains("Device no longer has any active profiles. Removing from list."));
  EXPECT_EQ(manager_->ClearProfileActive(kPhone, kPnPKindMapMce), plat::E_FAIL);

  plat::paths::ScopedTempRoot root;
  auto store = plat::registry::Store::AtDirectory(root.path() + "/state");
  // Set before the manager writes anything and undone at the end, while the temporary directory
  // still exists, so that no later test uses a store in a deleted directory.
  RegistryManager::UseStore(store);
  ASSERT_EQ(manager_->Initialize(&recipient_, &parent_), 0u);
  // The role refresh is the visible effect of a real switch: an unchanged value and a failed write
  // must both leave this count as it is.
  const int calls = parent_.maskCalls;
  EXPECT_TRUE(manager_->AllowSinkProfile(true));  // unchanged: nothing
  EXPECT_EQ(parent_.maskCalls, calls);
  EXPECT_TRUE(manager_->AllowSinkProfile(false));
  EXPECT_FALSE(manager_->IsSinkProfileAllowed());
  EXPECT_EQ(parent_.maskCalls, calls + 1);
  // A value the switch never stores, so reading 0 proves that the setting was found.
  uint32_t value = 7;
  EXPECT_TRUE(RegistryManagerService::Instance()->ReadKey("DefaultToSink", &value));
  EXPECT_EQ(value, 0u);
  // A switch the store cannot keep fails and is not made: a restart would
  // have undone it.
  store->SetWriteFaultHook([](plat::registry::WriteStage) { return false; });
  EXPECT_FALSE(manager_->AllowSinkProfile(true));
  EXPECT_FALSE(manager_->IsSinkProfileAllowed());
  EXPECT_EQ(parent_.maskCalls, calls + 1);
  EXPECT_TRUE(capture_.Contains("DefaultToSink could not be written"));
  store->SetWriteFaultHook(nullptr);

  const uint64_t address = 0x0022D0F1A2B3ull;
  const uint32_t type = 0x110B;
  EXPECT_EQ(_QevPnPManager::RegWriteDeviceRegistration(address, type, false), 0u);
  plat::registry::Key key;
  ASSERT_EQ(store->OpenKey(plat::registry::Root::LocalMachine,
                           std::string(RegistryManager::kSettingsKeyPath) +
                               "\\ReservationList\\00000022d0f1a2b3",
                           plat::registry::KEY_READ, &key),
            0u);
  uint32_t stored = 7;
  ASSERT_EQ(key.QueryDword("0000110b", &stored), 0u);
  // The data is 0; it is the presence of the value that marks a reservation, and a release deletes
  // it.
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(_QevPnPManager::RegWriteDeviceRegistration(address, type, true), 0u);
  EXPECT_NE(key.QueryDword("0000110b", &stored), 0u);
  // The value is already gone, so the store's not-found status 2 comes back unchanged.
  EXPECT_EQ(_QevPnPManager::RegWriteDeviceRegistration(address, type, true), 2u);
  manager_->Shutdown();
  RegistryManager::UseStore(nullptr);
}

// ---- SDK clients see what the manager announces ----------------------------------------

class PnPSdkTest : public PnPManagerTest {
 protected:
  // The SDK service manager is created after the in-memory store is in place, so anything it keeps
  // goes there.
  void SetUp() override {
    PnPManagerTest::SetUp();
    RegistryManager::UseStore(plat::registry::Store::InMemory());
    ASSERT_NE(QevSdkServiceManager::GetGlobal(), nullptr);
  }
  void TearDown() override {
    // The profile manager stops while the SDK service manager is still there to complete removals.
    // The other way round, a profile still present would wait out its bound when bus_ does not
    // signal.
    manager_->Shutdown();
    QevSdkServiceManager::CleanUp();
    RegistryManager::UseStore(nullptr);
    PnPManagerTest::TearDown();
  }
  // The server greets a new client with a debug message. Taking it off here makes the first
  // message NextDevEvt reads a device event.
  void Connect(SdkPipeTestClient* client) {
    ASSERT_EQ(client->Connect(), plat::ERROR_SUCCESS);
    SdkMessage hello;
    ASSERT_TRUE(client->Receive(&hello));
    ASSERT_EQ(hello.Id(), QEV_SDK_EVT_DEBUG);
  }
  static uint32_t NextDevEvt(SdkPipeTestClient& client) {
    SdkMessage message;
    EXPECT_TRUE(client.Receive(&message));
    EXPECT_EQ(message.Id(), QEV_SDK_EVT_DEV_EVT);
    return SdkEvtDevEvtBody::Load(message.Body()).EvtCode;
  }

  plat::paths::ScopedTempRoot temp_;
};

TEST_F(PnPSdkTest, EveryClientSeesThePeersArrivalAndRemoval) {
  // Only the SDK service manager completes removals here, and a removal
  // must not wait for its bound.
  bus_.signal = false;
  // Much longer than the five seconds allowed below, so a single removal that nobody completed
  // would already fail the test.
  _QevPnPManager::SetRemovalWaitMs(10000);
  ASSERT_EQ(manager_->Initialize(&recipient_, &parent_), 0u);
  SdkPipeTestClient first, second;
  Connect(&first);
  Connect(&second);

  phone_ = Appear(kPhone, kFullPhone);
  for (SdkPipeTestClient* client : {&first, &second}) {
    // Each client gets one event for the device and then one for each of its four profiles.
    EXPECT_EQ(NextDevEvt(*client), QEV_SDK_DEV_EVT_ADDED);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(NextDevEvt(*client), QEV_SDK_DEV_EVT_PROFILE_ADDED);
  }
  EXPECT_EQ(QevSdkServiceManager::Existing()->DeviceExists(kPhone), 0u);

  const auto start = Clock::now();
  phone_->Leave();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  for (SdkPipeTestClient* client : {&first, &second}) {
    EXPECT_EQ(NextDevEvt(*client), QEV_SDK_DEV_EVT_REMOVED);
  }
  EXPECT_EQ(manager_->ProfileCount(), 0u);
  // The SDK's references went before it completed the removals.
  EXPECT_TRUE(WaitLive(0));
}

// ---- The manager inside the running service ---------------------------------------------

// The service's hands-free side with the real Plug and Play manager.
class PnPSubsystems : public DefaultHandsFreeSubsystems {
 public:
  // The classes are registered before the manager starts, because its start-up enumeration creates
  // nothing for a kind without a class. The calls go to the process-wide instance; the fixture's
  // own manager_ is not initialised in these tests.
  int32_t PnPManagerInitialize(svc::StatusHandle status, QevAudioService* service) override {
    RegisterMediaProfileClasses();
    return _QevPnPManager::ServiceInitialize(status, PnPParentOf(service));
  }
  void PnPManagerShutdown() override { _QevPnPManager::ServiceShutdown(); }
  void PnPManagerHandleEvent(uint32_t type, void* data, svc::StatusHandle status) override {
    _QevPnPManager::ServiceHandleEvent(type, data, status);
  }
  void PnPManagerShutdownAvrcp(void* data) override { _QevPnPManager::ServiceShutdownAvrcp(data); }
};

// Stack start-up whose steps do nothing and report 0, so the service can start without it.
class QuietStack : public StackInitializer {
 public:
  uint16_t WriteTaskInit() override { return 0; }
  void TimerInit() override {}
  uint16_t WriteTaskBtOn() override { return 0; }
  void TimerBtOn() override {}
};

// Holds the queued hands-free start until the test runs it.
class HeldWorkQueue : public WorkQueue {
 public:
  // Accepts the work without running it, so the test decides when the hands-free start takes
  // place.
  bool QueueLongRunning(std::function<void()> work) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.push_back(std::move(work));
    return true;
  }
  void Drain() override { RunAll(); }
  // Runs items in the order they were queued until none is left. Each is moved out under the lock
  // and run without it, so an item may queue further work without blocking on itself, and that
  // work is run as well.
  void RunAll() {
    for (;;) {
      std::function<void()> item;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_items.empty()) return;
        item = std::move(m_items.front());
        m_items.erase(m_items.begin());
      }
      item();
    }
  }

 private:
  std::mutex m_mutex;
  std::vector<std::function<void()>> m_items;
};

// Runs the service under the simulated service control with an in-memory store, a role file and
// one radio.
class PnPServiceTest : public PnPManagerTest {
 protected:
  void SetUp() override {
    PnPManagerTest::SetUp();
    store_ = plat::registry::Store::InMemory();
    RegistryManager::UseStore(store_);
    plat::bt::ResetWorld();
    svc::ClearStatusHistory();
    CServiceBase::SetEventLogWriter(
        [](const std::wstring&, uint16_t, const std::vector<std::wstring>&) {});
    const std::string role = RoleFilePath();
    ASSERT_EQ(plat::paths::MakeDirs(role.substr(0, role.rfind('/')), 0700), 0);
    // The temporary stream closes at the end of the statement, so the role is on disk before the
    // service starts. This text gives the role mask 0xC that the test checks.
    std::ofstream(role, std::ios::binary) << "HFP_HF_MSBC";
    plat::bt::AddRadio(0x001122334455ull, L"radio");
  }
  void TearDown() override {
    // The dispatcher thread uses service_, so the service is stopped and the thread joined before
    // the object goes. After a test that has already stopped it, this does nothing.
    Stop();
    service_.reset();
    CServiceBase::SetEventLogWriter(nullptr);
    RegistryManager::UseStore(nullptr);
    plat::bt::ResetWorld();
    PnPManagerTest::TearDown();
  }

  void Start() {
    auto queue = std::make_unique<HeldWorkQueue>();
    // Kept as a plain pointer because ownership moves into the service; usable as long as service_
    // lives.
    queue_ = queue.get();
    service_ = std::make_unique<QevAudioService>(std::make_unique<PnPSubsystems>(),
                                                 std::make_unique<QuietStack>(), std::move(queue));
    // ServiceMain is static and finds the object through this pointer, so it is set before the
    // dispatcher thread starts.
    CServiceBase::s_service = service_.get();
    // The dispatcher call returns when the service has stopped, so it needs a thread of its own.
    dispatcher_ = std::thread([] {
      EXPECT_EQ(0u, svc::StartServiceCtrlDispatcher(kQevServiceName, CServiceBase::ServiceMain));
    });
    ASSERT_TRUE(svc::WaitForState(kQevServiceName, svc::SERVICE_RUNNING, 10000));
  }
  void Stop() {
    if (!dispatcher_.joinable()) return;
    (void)svc::SendControl(kQevServiceName, svc::SERVICE_CONTROL_STOP);
    // Joining first ensures that the service has ended before s_service is cleared.
    dispatcher_.join();
    CServiceBase::s_service = nullptr;
  }

  plat::paths::ScopedTempRoot root_;
  std::shared_ptr<plat::registry::Store> store_;
  std::unique_ptr<QevAudioService> service_;
  HeldWorkQueue* queue_ = nullptr;
  std::thread dispatcher_;
};

// Follows the manager through the service's own calls: the queued start, device events while
// running, and the stop with a phone still present.
TEST_F(PnPServiceTest, PeersComeAndGoWhileTheServiceRunsAndItStopsCleanly) {
  phone_ = Appear(kPhone, kFullPhone);
  Start();
  // The hands-free start-up (queued by the start) enumerates the phone:
  // its hands-free and message-access objects.
  queue_->RunAll();
  EXPECT_TRUE(service_->HandsFreeInitialized());
  ASSERT_TRUE(bus_.WaitCount(EVENT_MINOR_DEVICE_ARRIVAL, 2));
  _QevPnPManager& pnp = _QevPnPManager::ServiceInstance();
  // The phone was there before the start, so its audio and remote-control interfaces, which are
  // served on arrival alone, have no objects: 0x10 + 0x20.
  EXPECT_EQ(pnp.ActiveProfiles(kPhone), 0x30u);
  EXPECT_EQ(service_->RoleMask(), 0xC);

  // A second phone arrives: its interfaces reach the manager as device events.
  phone2_ = Appear(kPhone2, {peers::kMessageAccessServer, peers::kAudioSource});
  // Two arrivals from the first phone and two from the second. Waiting for them also lets the
  // service finish delivering the device events before the mask is read.
  ASSERT_TRUE(bus_.WaitCount(EVENT_MINOR_DEVICE_ARRIVAL, 4));
  EXPECT_EQ(pnp.ActiveProfiles(kPhone2), 0x21u);
  EXPECT_EQ(pnp.ProfileCount(), 4u);

  // It leaves: the handle removals take its objects away.
  phone2_->Leave();
  ASSERT_TRUE(bus_.WaitCount(EVENT_MINOR_DEVICE_REMOVAL, 2));
  EXPECT_EQ(pnp.ActiveProfiles(kPhone2), 0u);
  EXPECT_EQ(pnp.ProfileCount(), 2u);
  EXPECT_TRUE(WaitLive(2));

  // Stop with the first phone present.
  Stop();
  EXPECT_EQ(pnp.ProfileCount(), 0u);
  EXPECT_TRUE(WaitLive(0));
  // Two removals from the second phone's departure and two from the stop.
  ASSERT_TRUE(bus_.WaitCount(EVENT_MINOR_DEVICE_REMOVAL, 4));
  // No notification of the manager is left registered.
  phone2_.reset();
  phone2_ = Appear(kPhone2, {peers::kMessageAccessServer});
  EXPECT_EQ(pnp.ProfileCount(), 0u);
}

// ---- Power transitions ------------------------------------------------------------------

template <typename Fake>
class PoweredFake : public Fake {
 public:
  using Fake::Fake;
  // The power walk skips profiles that are not initialised, and the classes registered below never
  // run Profile::Initialize, so the fake has to answer true itself.
  bool Initialized() const override { return true; }
};

// Replaces the hands-free and message-access classes with fakes that record their connect and
// disconnect calls. The fixture shares each object with the manager, so tests can make steps fail
// and read the calls.
class PnPManagerPowerTest : public PnPManagerTest {
 protected:
  void SetUp() override {
    PnPManagerTest::SetUp();
    _QevPnPManager::ProfileClass hf;
    hf.create = [this](const std::wstring&, devio::NotificationRecipient*) {
      hfProfile = std::make_shared<PoweredFake<FakeHfProfile>>(kPhone, 3);
      return hfProfile;
    };
    hf.initialize = [](Profile&) { return true; };
    _QevPnPManager::RegisterProfileClass(kPnPKindHfpHf, std::move(hf));
    _QevPnPManager::ProfileClass map;
    map.create = [this](const std::wstring&, devio::NotificationRecipient*) {
      mapProfile = std::make_shared<PoweredFake<FakeMapProfile>>(kPhone);
      mapProfile->SetMasHandle(FakeMapProfile::kMas);
      return mapProfile;
    };
    map.initialize = [](Profile&) { return true; };
    _QevPnPManager::RegisterProfileClass(kPnPKindMapMce, std::move(map));
    // Present before Initialize, so that the enumeration fills hfProfile and mapProfile and they
    // can be used as soon as SetUp ends.
    phone_ = Appear(kPhone, {peers::kHandsfreeAudioGateway, peers::kMessageAccessServer});
    ASSERT_EQ(manager_->Initialize(&recipient_, &parent_), 0u);
    ASSERT_TRUE(hfProfile && mapProfile);
  }
  void TearDown() override {
    manager_->Shutdown();
    hfProfile.reset();
    mapProfile.reset();
    PnPManagerTest::TearDown();
  }
  void ClearCalls() {
    hfProfile->ClearCalls();
    mapProfile->ClearCalls();
    parent_.powerSteps.clear();
  }
  // Lists the hands-free calls first and the message-access calls after them. The order within one
  // profile is real; the order between the two profiles is not recorded.
  std::vector<std::string> Calls() {
    auto calls = hfProfile->Calls();
    for (const auto& c : mapProfile->Calls()) calls.push_back(c);
    return calls;
  }

  std::shared_ptr<PoweredFake<FakeHfProfile>> hfProfile;
  std::shared_ptr<PoweredFake<FakeMapProfile>> mapProfile;
};

// Walks suspend and resume pairs. The state saved at the suspend takes part in the decision, not
// just the current one: hands-free state 4 at the resume is reconnected in the first row, where 6
// was saved, but not in the third, where 4 was saved. A profile that is connected again by then,
// as in the last row, is left alone.
TEST_F(PnPManagerPowerTest, SuspendTakesDownConnectedProfilesAndResumeBringsThemBack) {
  const std::string hfConnect = "HfConnect(" + std::to_string(kPhone) + ",3,0)";
  struct Case {
    const char* name;
    uint32_t hf, map;                       // states at the suspend
    uint32_t hfAfter, mapAfter;             // states at the resume
    std::vector<std::string> suspendCalls;  // in order
    std::vector<std::string> resumeCalls;
  } cases[] = {
      {"in a call, in a listing",
       6,
       4,
       4,
       2,
       {"HfDisconnect(0,1)", "MceDisconnect(5,1)"},
       {hfConnect, "MceConnect()"}},
      {"idle connections",
       3,
       3,
       1,
       1,
       {"HfDisconnect(0,1)", "MceDisconnect(5,1)"},
       {hfConnect, "MceConnect()"}},
      {"already disconnecting, only started", 4, 2, 4, 2, {}, {}},
      {"connected again before the resume",
       8,
       3,
       3,
       3,
       {"HfDisconnect(0,1)", "MceDisconnect(5,1)"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCalls();
    parent_.hfState = c.hf;
    parent_.mapState = c.map;
    manager_->HandleEvent(svc::PBT_APMSUSPEND, nullptr, &recipient_);
    EXPECT_EQ(Calls(), c.suspendCalls);
    // The state is saved whether or not it led to a disconnect; the third row saves 4 and 2
    // without any call.
    EXPECT_EQ(parent_.savedHf, c.hf);
    EXPECT_EQ(parent_.savedMap, c.map);
    EXPECT_EQ(parent_.powerSteps, std::vector<std::string>{"exit 4"});

    // Drops the suspend's calls and steps, so the lists compared next belong to the resume alone.
    ClearCalls();
    parent_.hfState = c.hfAfter;
    parent_.mapState = c.mapAfter;
    manager_->HandleEvent(svc::PBT_APMRESUMESUSPEND, nullptr, &recipient_);
    EXPECT_EQ(Calls(), c.resumeCalls);
    EXPECT_EQ(parent_.powerSteps, std::vector<std::string>{"enter 7"});
    // A saved state brings a profile back once only.
    EXPECT_EQ(parent_.savedHf, 0u);
    EXPECT_EQ(parent_.savedMap, 0u);
  }
}

// Event 2 reports a suspend that failed. No suspend ran before it, so both saved states are 0 and
// no profile is reconnected, although the parent's own step and the relay trace still take place.
TEST_F(PnPManagerPowerTest, AFailedSuspendRunsTheResumeWithNothingSaved) {
  parent_.hfState = 1;
  parent_.mapState = 1;
  manager_->HandleEvent(2, nullptr, &recipient_);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(parent_.powerSteps, std::vector<std::string>{"enter 2"});
  EXPECT_TRUE(
      capture_.Contains("[PBT_APMQUERYSUSPENDFAILED] System has failed to go into suspend"));
  EXPECT_TRUE(capture_.Contains("Attempting to reconnect socket manager devices"));
}

// A failing step is traced and the walk goes on to the next profile, at the suspend and at the
// resume alike.
TEST_F(PnPManagerPowerTest, FailuresAreTracedAndTheWalkGoesOn) {
  hfProfile->Fail("HfDisconnect");
  hfProfile->Fail("HfConnect");
  parent_.hfState = 6;
  parent_.mapState = 3;
  manager_->HandleEvent(svc::PBT_APMSUSPEND, nullptr, &recipient_);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"HfDisconnect(0,1)", "MceDisconnect(5,1)"}));
  EXPECT_TRUE(capture_.Contains("HfDisconnect failed to disconnect"));
  parent_.hfState = 1;
  parent_.mapState = 1;
  ClearCalls();
  manager_->HandleEvent(svc::PBT_APMRESUMESUSPEND, nullptr, &recipient_);
  // The failed HfConnect is recorded too, so the two calls are that one and the message-access
  // connect.
  EXPECT_EQ(Calls().size(), 2u);
  EXPECT_TRUE(capture_.Contains("HfConnect failed to connect, handle: 0"));
}

// Every power step's trace names the phone by its whole 48-bit address
// (kPhone), never by its low 32 bits: connected profiles that fail to go and
// come back, then profiles that need neither.
TEST_F(PnPManagerPowerTest, TracesNameTheWholeAddress) {
  for (const char* step : {"HfDisconnect", "HfConnect"}) hfProfile->Fail(step);
  for (const char* step : {"MceDisconnect", "MceConnect"}) mapProfile->Fail(step);
  // The first pass has both profiles connected, with failing steps; the second has neither, which
  // gives the lines that say nothing needs doing.
  for (const uint32_t connected : {1u, 0u}) {
    parent_.hfState = connected != 0 ? 6 : 1;
    parent_.mapState = connected != 0 ? 4 : 1;
    manager_->HandleEvent(svc::PBT_APMSUSPEND, nullptr, &recipient_);
    parent_.hfState = 1;
    parent_.mapState = 1;
    manager_->HandleEvent(svc::PBT_APMRESUMESUSPEND, nullptr, &recipient_);
  }
  for (const char* line : {
           "Disconnecting HFP HF profile, address: 0x22d0f1a2b3, channel: 3,",
           "HfDisconnect failed to disconnect, address = 0x22d0f1a2b3",
           "Reconnecting HFP HF profile, address = 0x22d0f1a2b3, state=",
           "HfConnect failed to connect, handle: 0, address: 0x22d0f1a2b3, channel: 3",
           "HFP HF profile does not need to be disconnected, address = 0x22d0f1a2b3, state=",
           "HFP HF profile does not need to be reconnected, address = 0x22d0f1a2b3, state=",
           "Disconnecting MAP MCE profile, address = 0x22d0f1a2b3, state=",
           "MceDisconnect failed to disconnect,  address: 0x22d0f1a2b3, channel: 9",
           "Reconnecting MAP MCE profile, address = 0x22d0f1a2b3, state=",
           "MceConnect failed to connect, handle: 5, address: 0x22d0f1a2b3, channel: 9",
           "MAP MCE profile does not need to be disconnected, address = 0x22d0f1a2b3, state=",
           "MAP MCE profile does not need to be reconnected, address = 0x22d0f1a2b3, state=",
       }) {
    // Exactly once: the two passes produce different lines, so a repeat would mean a step ran in
    // the wrong pass. The low 32 bits alone would print as 0xd0f1a2b3 and not match.
    EXPECT_EQ(1u, capture_.Count(line)) << line;
  }
}

// Hands each handler the other's event and then calls a manager without a parent. Both checks come
// before the walk, so no profile and no parent step is reached.
TEST_F(PnPManagerPowerTest, OtherPowerEventsAndAMissingParentDoNothing) {
  manager_->HandlePowerStateExitS0(svc::PBT_APMRESUMESUSPEND, nullptr);
  manager_->HandlePowerStateEnterS0(svc::PBT_APMSUSPEND, nullptr, &recipient_);
  EXPECT_TRUE(capture_.Contains("HandlePowerStateExitS0 Unhandled power event = 0x7"));
  EXPECT_TRUE(capture_.Contains("HandlePowerStateEnterS0 Unhandled power event = 0x4"));
  // Never initialised, so its parent pointer is still null.
  _QevPnPManager orphan;
  orphan.HandlePowerStateExitS0(svc::PBT_APMSUSPEND, nullptr);
  orphan.HandlePowerStateEnterS0(svc::PBT_APMRESUMESUSPEND, nullptr, &recipient_);
  EXPECT_TRUE(capture_.Contains("HandlePowerStateExitS0 Parent is NULL"));
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(parent_.powerSteps.empty());
}

}  // namespace
