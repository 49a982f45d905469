/*
 * Checks how a remote peer's interfaces appear and leave, by comparing the device notifications
 * raised with what enumeration and the peer object then report. A fixture registers one recorder
 * for both interface classes, and the tests drain it between steps so that each check sees just
 * the latest change. Interface state and installed service drivers are shared by the process, so a
 * test has to take back what it adds before the next one runs. The recorder is read straight after
 * a peer appears or leaves, which relies on delivery having finished by the time those calls
 * return.
 */
#include "platform/sim/bt_peer_interfaces.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/bt/bt.h"
#include "platform/interfaces/bt_profile_driver.h"
#include "platform/kernel/io.h"
#include "platform/os/bytes.h"
#include "platform/os/devio.h"

namespace {

namespace devio = plat::devio;
using namespace plat::bt_peer_interfaces;

class Recorder : public devio::NotificationRecipient {
 public:
  struct Seen {
    uint32_t event_type;
    uint32_t device_type;
    std::wstring class_guid;
    std::wstring path;
  };
  void OnDeviceNotification(uint32_t event_type, const devio::DeviceNotification& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({event_type, data.device_type, data.class_guid, data.path});
  }
  // Swapping empties the record, so a call returns only what arrived since the previous one; tests
  // also call it just to discard notifications.
  std::vector<Seen> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Seen> out;
    out.swap(seen_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Peers are locals of the test bodies and so are destroyed before TearDown, while the recorder is
// still registered; TearDown then unregisters it before the member itself is destroyed.
class PeerInterfacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const wchar_t* cls : {kAudioInterfaceClass, kMessageAccessServerClass}) {
      uint32_t error = 0;
      auto h = devio::RegisterInterfaceNotification(&recorder_, cls, &error);
      // A fatal failure here skips the test body, but TearDown still runs and unregisters the
      // handles stored so far.
      ASSERT_NE(h, 0u);
      notifications_.push_back(h);
    }
  }
  void TearDown() override {
    for (auto h : notifications_) devio::UnregisterDeviceNotification(h);
  }

  Recorder recorder_;
  std::vector<devio::NotifyHandle> notifications_;
};

TEST(PeerInterfacePaths, NameTheServiceClassTheAddressAndTheInterfaceClass) {
  // The service class is padded to eight lower-case hex digits (0x111F gives 0000111f) and the
  // address to twelve upper-case ones.
  EXPECT_EQ(InterfacePath(0x0022D0F1A2B3ull, kHandsfreeAudioGateway),
            L"\\\\?\\BTHENUM#{0000111f-0000-1000-8000-00805f9b34fb}_VID&0001005d_PID&0001#"
            L"8&1f2e3d4c&0&0022D0F1A2B3_C00000000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}");
  EXPECT_EQ(InterfaceClass(kMessageAccessServer), kMessageAccessServerClass);
  for (uint16_t c : {kAudioSource, kAvrcpTarget, kHandsfreeAudioGateway}) {
    EXPECT_EQ(InterfaceClass(c), kAudioInterfaceClass);
  }
  // An address of 1 shows the zero padding. The search covers only the tail, where the interface
  // class follows the address.
  const std::wstring map = InterfacePath(0x1, kMessageAccessServer);
  EXPECT_NE(map.find(L"000000000001_C00000000#{00001132-0000-1000-8000-00805f9b34fb}"),
            std::wstring::npos);
}

TEST_F(PeerInterfacesTest, AppearRaisesOneArrivalPerServiceClassAndLeaveTheRemovals) {
  const uint64_t address = 0x0022D0F1A2B3ull;
  // The message access server stands between two audio classes, so the order check below spans
  // both notification registrations.
  auto peer = PeerInterfaces::Appear(
      {address, u"Phone", {kHandsfreeAudioGateway, kMessageAccessServer, kAudioSource}});
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->Present());

  auto seen = recorder_.Take();
  ASSERT_EQ(seen.size(), 3u);
  const uint16_t order[] = {kHandsfreeAudioGateway, kMessageAccessServer, kAudioSource};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].event_type, devio::DBT_DEVICEARRIVAL);
    EXPECT_EQ(seen[i].device_type, devio::DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_EQ(seen[i].class_guid, InterfaceClass(order[i]));
    EXPECT_EQ(seen[i].path, InterfacePath(address, order[i]));
  }
  // 0x111F and 0x110A both fall under the audio class, and 0x1132 has its own, hence two and one.
  EXPECT_EQ(devio::EnumerateInterfaces(kAudioInterfaceClass).size(), 2u);
  ASSERT_EQ(devio::EnumerateInterfaces(kMessageAccessServerClass).size(), 1u);
  EXPECT_EQ(devio::EnumerateInterfaces(kMessageAccessServerClass)[0].friendly_name, L"Phone");
  EXPECT_EQ(peer->Path(kAvrcpTarget), L"");
  EXPECT_EQ(peer->Driver(kAvrcpTarget), nullptr);

  // The driver behind an interface answers for the remote, through the path
  // in any case.
  std::wstring lower = peer->Path(kHandsfreeAudioGateway);
  // Lowering changes the enumerator name, the VID and PID tags and the address digits, so the open
  // succeeds only if paths are matched without regard to case.
  for (auto& c : lower) c = static_cast<wchar_t>(towlower(c));
  devio::Handle h = 0;
  ASSERT_EQ(devio::CreateFile(lower, devio::kGenericRead, 0, false, &h), 0u);
  uint8_t out[8] = {};
  uint32_t bytes = 0;
  ASSERT_EQ(
      devio::DeviceIoControl(h, QEV_IOCTL_GET_DEVICE_ADDRESS, nullptr, 0, out, 8, &bytes, nullptr),
      0u);
  // The address comes back as eight little-endian bytes: 0x0022D0F1A2B3 is B3 A2 F1 D0 22 00 00
  // 00.
  EXPECT_EQ(plat::bytes::LoadLe64(out), address);
  uint32_t error = 0;
  // Watching the open handle adds a fourth notification to the three interface removals.
  auto handle_notify = devio::RegisterHandleNotification(&recorder_, h, &error);
  ASSERT_NE(handle_notify, 0u);

  peer->Leave();
  EXPECT_FALSE(peer->Present());
  seen = recorder_.Take();
  // Reverse order; the open handle's removal comes before its interface's.
  std::vector<std::tuple<uint32_t, std::wstring>> got;
  for (const auto& s : seen) got.emplace_back(s.device_type, s.path);
  const std::vector<std::tuple<uint32_t, std::wstring>> want = {
      {devio::DBT_DEVTYP_DEVICEINTERFACE, InterfacePath(address, kAudioSource)},
      {devio::DBT_DEVTYP_DEVICEINTERFACE, InterfacePath(address, kMessageAccessServer)},
      {devio::DBT_DEVTYP_HANDLE, InterfacePath(address, kHandsfreeAudioGateway)},
      {devio::DBT_DEVTYP_DEVICEINTERFACE, InterfacePath(address, kHandsfreeAudioGateway)},
  };
  EXPECT_EQ(got, want);
  for (const auto& s : seen) EXPECT_EQ(s.event_type, devio::DBT_DEVICEREMOVECOMPLETE);
  EXPECT_TRUE(devio::EnumerateInterfaces(kAudioInterfaceClass).empty());
  EXPECT_TRUE(devio::EnumerateInterfaces(kMessageAccessServerClass).empty());

  // A second leave raises nothing.
  peer->Leave();
  // The first Leave cleared the present flag, so this one returns before touching any interface.
  EXPECT_TRUE(recorder_.Take().empty());
  // The notification and the handle are still held after the interface has gone, so both are
  // released here.
  devio::UnregisterDeviceNotification(handle_notify);
  devio::CloseHandle(h);
}

TEST_F(PeerInterfacesTest, DestructionLeavesAndAFailedAppearTakesBackWhatItAdded) {
  const uint64_t address = 0x0000000000AAull;
  {
    auto peer = PeerInterfaces::Appear({address, u"Headset", {kAudioSource}});
    ASSERT_TRUE(peer);
    // The same address appearing again collides on its audio source path:
    // its first interface (the message access server) is taken back.
    uint32_t error = 0;
    // A path depends on address and service class, not on the name, so the twin's 0x110A path
    // equals the first peer's. By then its 0x1132 interface is registered, and Appear's failure
    // path removes it again.
    auto twin =
        PeerInterfaces::Appear({address, u"Twin", {kMessageAccessServer, kAudioSource}}, &error);
    EXPECT_FALSE(twin);
    EXPECT_EQ(error, plat::ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(devio::EnumerateInterfaces(kMessageAccessServerClass).empty());
    // The one left is the first peer's; the failed twin must not take it away.
    EXPECT_EQ(devio::EnumerateInterfaces(kAudioInterfaceClass).size(), 1u);
    // Drops the first peer's arrival and the twin's arrival and removal, leaving only what the
    // destructor raises at the end of this scope.
    recorder_.Take();
  }
  auto seen = recorder_.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].event_type, devio::DBT_DEVICEREMOVECOMPLETE);
  EXPECT_TRUE(devio::EnumerateInterfaces(kAudioInterfaceClass).empty());
}

// A driver installed for the headsets' hands-free service takes a headset's
// hands-free interface: it is given the enumerator's node of that service and
// offers the interface itself; the peer's other interfaces and a phone's stay
// simulated. Its refusal fails the appearance with its Win32 error.
TEST_F(PeerInterfacesTest, ADriverForTheHandsFreeServiceTakesTheHeadsetsInterface) {
  struct Added {
    std::u16string compatible_id;
    std::wstring interface_class, path, name;
  };
  std::vector<Added> added;
  std::vector<std::wstring> removed;
  // Captured by reference, so changing it later changes what the installed driver returns.
  uint32_t answer = 0;
  struct HostDevice : devio::DeviceObject {
    void Dispatch(const std::shared_ptr<devio::Request>&) override {}
    void Cancel(const std::shared_ptr<devio::Request>&) override {}
  };
  auto host_device = std::make_shared<HostDevice>();
  plat::bt::SetServiceNodeDriver(kHandsfree,
                                 {[&](plat::kernel::DeviceObject* node, const std::wstring& cls,
                                      const std::wstring& path, const std::wstring& name) {
                                    char16_t ids[128] = {};
                                    uint32_t length = 0;
                                    EXPECT_EQ(plat::kernel::GetDeviceProperty(
                                                  node, plat::kernel::DeviceProperty::CompatibleIds,
                                                  sizeof(ids), ids, &length),
                                              0);
                                    // Recorded before the answer is looked at, so a refused call
                                    // counts too.
                                    added.push_back({ids, cls, path, name});
                                    if (answer != 0) return answer;
                                    // The driver registers the interface itself; Appear does not
                                    // do so for an entry that has a node.
                                    return devio::RegisterInterface(cls, path, host_device, name);
                                  },
                                  [&](const std::wstring& path) {
                                    removed.push_back(path);
                                    devio::RemoveInterface(path);
                                  }});
  const uint64_t headset = 0x0000A1B2C3D4ull;
  auto peer = PeerInterfaces::Appear({headset, u"Headset", {kAudioSource, kHandsfree}});
  ASSERT_TRUE(peer);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].compatible_id, u"BTHENUM\\{0000111e-0000-1000-8000-00805f9b34fb}");
  EXPECT_EQ(added[0].interface_class, kAudioInterfaceClass);
  EXPECT_EQ(added[0].path, InterfacePath(headset, kHandsfree));
  EXPECT_EQ(added[0].name, L"Headset");
  EXPECT_EQ(peer->HandsFree(), nullptr) << "no simulated driver behind it";
  EXPECT_EQ(peer->Path(kHandsfree), InterfacePath(headset, kHandsfree));
  // One arrival comes from the simulated audio source and one from the driver's own registration.
  EXPECT_EQ(recorder_.Take().size(), 2u);
  // No driver is installed for 0x111F, so the phone gets the simulated one and the count of added
  // nodes stays at one.
  auto phone = PeerInterfaces::Appear({0x1, u"Phone", {kHandsfreeAudioGateway}});
  ASSERT_TRUE(phone);
  EXPECT_NE(phone->HandsFree(), nullptr);
  EXPECT_EQ(added.size(), 1u);
  phone->Leave();

  peer->Leave();
  // Only the hands-free path goes through the driver's remove function; the audio source is
  // removed directly.
  EXPECT_EQ(removed, std::vector<std::wstring>{InterfacePath(headset, kHandsfree)});
  EXPECT_TRUE(devio::EnumerateInterfaces(kAudioInterfaceClass).empty());

  answer = plat::ERROR_GEN_FAILURE;
  uint32_t error = 0;
  // The earlier headset has left, so its audio source path is free again and registers. The
  // failure then comes from the driver's refusal of 0x111E, not from a path collision.
  EXPECT_EQ(PeerInterfaces::Appear({headset, u"Headset", {kAudioSource, kHandsfree}}, &error),
            nullptr);
  EXPECT_EQ(error, answer);
  EXPECT_TRUE(devio::EnumerateInterfaces(kAudioInterfaceClass).empty()) << "those before left";
  // An empty add function erases the entry. The installed functions refer to this test's locals,
  // so they must not stay installed after it returns.
  plat::bt::SetServiceNodeDriver(kHandsfree, {});
}

}  // namespace
