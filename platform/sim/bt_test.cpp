/*
 * Exercises the simulated Bluetooth world: radios and their handles, paired devices, service
 * states, local services and device nodes, besides the text form of Guid. The world is shared by
 * the whole process, so the fixture resets it before and after each test; the Guid test does not
 * touch it and has no fixture. Queries return a Windows error code, with 0 for success, and fill
 * in their results through pointers. A typical test adds a radio, opens a handle with
 * FindFirstRadio, passes it to the later calls and closes it at the end.
 */
#include "platform/bt/bt.h"

#include <gtest/gtest.h>

namespace bt = plat::bt;
using namespace plat;

namespace {

class BtTest : public ::testing::Test {
 protected:
  void SetUp() override { bt::ResetWorld(); }
  void TearDown() override { bt::ResetWorld(); }
};

TEST(BtGuid, TextAndBaseUuidForm) {
  // The short value fills the low half of the first group, so 0x110A becomes 0000110a, and the
  // rest is the fixed Bluetooth base UUID.
  EXPECT_EQ("{0000110a-0000-1000-8000-00805f9b34fb}", bt::Guid::FromShort(0x110A).ToString());
  // Parse takes upper case, while ToString writes lower case. The braces are optional, as the next
  // parse shows.
  auto g = bt::Guid::Parse("{E259D0D4-5883-4BA2-B8C2-267707153135}");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ("{e259d0d4-5883-4ba2-b8c2-267707153135}", g->ToString());
  EXPECT_TRUE(*bt::Guid::Parse("0000110a-0000-1000-8000-00805f9b34fb") ==
              bt::Guid::FromShort(0x110A));
  // In order: empty text, a last group one digit short, a wrong separator, a digit that is not
  // hexadecimal, and parentheses in place of braces.
  for (const char* bad :
       {"", "{e259d0d4-5883-4ba2-b8c2-26770715313}", "e259d0d4x5883-4ba2-b8c2-267707153135",
        "{e259d0d4-5883-4ba2-b8c2-26770715313g}", "(e259d0d4-5883-4ba2-b8c2-267707153135)"})
    EXPECT_FALSE(bt::Guid::Parse(bad).has_value()) << bad;
}

TEST_F(BtTest, RadiosAndHandles) {
  bt::RadioHandle h = 0;
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, bt::FindFirstRadio(&h));
  EXPECT_EQ(0u, h);
  EXPECT_TRUE(bt::AddRadio(0x10, L"first"));
  // The address identifies a radio, so a second one with the same address is refused whatever its
  // name, and the first name stays.
  EXPECT_FALSE(bt::AddRadio(0x10, L"again"));
  EXPECT_TRUE(bt::AddRadio(0x20, L"second"));
  ASSERT_EQ(0u, bt::FindFirstRadio(&h));
  bt::RadioInfo info;
  ASSERT_EQ(0u, bt::GetRadioInfo(h, &info));
  EXPECT_EQ(0x10u, info.address);
  EXPECT_EQ(L"first", info.name);
  EXPECT_EQ(0x10u, bt::RadioAddressOfHandle(h));
  EXPECT_EQ(1u, bt::OpenRadioHandles());
  // A removed radio's open handle stops working.
  EXPECT_TRUE(bt::RemoveRadio(0x10));
  EXPECT_FALSE(bt::RemoveRadio(0x10));
  EXPECT_EQ(ERROR_INVALID_HANDLE, bt::GetRadioInfo(h, &info));
  // A handle outlives its radio: it can no longer be queried, but it counts as open until it is
  // closed, and it closes only once.
  EXPECT_TRUE(bt::CloseRadioHandle(h));
  EXPECT_FALSE(bt::CloseRadioHandle(h));
  EXPECT_EQ(0u, bt::OpenRadioHandles());
  // A new walk starts at the radio that is left, 0x20.
  ASSERT_EQ(0u, bt::FindFirstRadio(&h));
  ASSERT_EQ(0u, bt::GetRadioInfo(h, &info));
  EXPECT_EQ(0x20u, info.address);
  bt::CloseRadioHandle(h);
  EXPECT_NE(std::wstring::npos,
            bt::RadioInterfacePath(0x20).find(L"{0850302a-b344-4fda-9be9-90576b8d46f0}"));
}

TEST_F(BtTest, RadiosAreWalkedInArrivalOrder) {
  // The higher address is added first, so a walk in address order would fail this test.
  EXPECT_TRUE(bt::AddRadio(0x30, L"first"));
  EXPECT_TRUE(bt::AddRadio(0x10, L"second"));
  // Starting at 7 shows that the failed call below writes 0 to its output.
  bt::RadioHandle first = 0, second = 0, none = 7;
  ASSERT_EQ(0u, bt::FindFirstRadio(&first));
  // The walk goes on from the previous radio's handle and leaves that handle open, which is why
  // two are counted below and both need closing.
  ASSERT_EQ(0u, bt::FindNextRadio(first, &second));
  EXPECT_EQ(0x10u, bt::RadioAddressOfHandle(second));
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, bt::FindNextRadio(second, &none));
  EXPECT_EQ(0u, none);
  EXPECT_EQ(2u, bt::OpenRadioHandles());
  // A failing radio still opens; only its information is refused.
  bt::SetRadioInfoFailure(0x30, ERROR_GEN_FAILURE);
  bt::RadioInfo info;
  EXPECT_EQ(ERROR_GEN_FAILURE, bt::GetRadioInfo(first, &info));
  // Error 0 lifts the failure, and the handle opened before it works again.
  bt::SetRadioInfoFailure(0x30, 0);
  EXPECT_EQ(0u, bt::GetRadioInfo(first, &info));
  EXPECT_TRUE(bt::CloseRadioHandle(first));
  // A closed handle cannot carry the walk on, so the next radio has to be fetched before the
  // current handle is closed.
  EXPECT_EQ(ERROR_INVALID_HANDLE, bt::FindNextRadio(first, &none));
  EXPECT_TRUE(bt::CloseRadioHandle(second));
}

TEST_F(BtTest, PairedDevicesInstalledServicesAndServiceState) {
  bt::AddRadio(0x10, L"radio");
  bt::RadioHandle h = 0;
  ASSERT_EQ(0u, bt::FindFirstRadio(&h));
  std::vector<bt::DeviceInfo> found;
  // Finding no device is reported as an error code, not as success with an empty list.
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, bt::FindDevices(h, {}, &found));
  const bt::Guid src = bt::Guid::FromShort(0x110A), snk = bt::Guid::FromShort(0x110B);
  // The devices differ in their first flag, and the default search returns only the one that has
  // it set. They are added with the higher address first, so address order differs from the order
  // of adding.
  bt::AddDevice({0x2, L"phone", true, true, false}, {src, snk});
  bt::AddDevice({0x1, L"remembered only", false, true, false}, {src});
  ASSERT_EQ(0u, bt::FindDevices(h, {}, &found));
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(L"phone", found[0].name);
  bt::DeviceSearch all;
  all.return_remembered = true;
  ASSERT_EQ(0u, bt::FindDevices(h, all, &found));
  ASSERT_EQ(2u, found.size());
  EXPECT_EQ(0x1u, found[0].address);  // address order

  bt::DeviceInfo phone;
  // The address alone selects the device; the call fills in the rest.
  phone.address = 0x2;
  ASSERT_EQ(0u, bt::GetDeviceInfo(h, &phone));
  uint32_t count = 0;
  // With no list and a count of 0, the call reports the size needed: count becomes 2. The second
  // call passes that count with room for two entries.
  EXPECT_EQ(ERROR_MORE_DATA, bt::EnumerateInstalledServices(h, phone, &count, nullptr));
  EXPECT_EQ(2u, count);
  bt::Guid list[2];
  EXPECT_EQ(0u, bt::EnumerateInstalledServices(h, phone, &count, list));
  EXPECT_TRUE(list[1] == snk);
  bt::SetInstalledServicesFailure(0x2, ERROR_GEN_FAILURE);
  EXPECT_EQ(ERROR_GEN_FAILURE, bt::EnumerateInstalledServices(h, phone, &count, list));
  // All three queries count: the one for the size, the one that filled the list and the one that
  // failed.
  EXPECT_EQ(3u, bt::InstalledServicesQueries(0x2));

  EXPECT_TRUE(bt::IsServiceEnabled(0x2, src));
  // Installed services start enabled, and setting a state that already holds is refused.
  EXPECT_EQ(E_INVALIDARG, bt::SetServiceState(h, phone, src, true));
  EXPECT_EQ(0u, bt::SetServiceState(h, phone, src, false));
  EXPECT_FALSE(bt::IsServiceEnabled(0x2, src));
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST,
            bt::SetServiceState(h, phone, bt::Guid::FromShort(0x110E), true));
  bt::DeviceInfo stranger;
  stranger.address = 0x99;
  EXPECT_EQ(ERROR_NOT_FOUND, bt::SetServiceState(h, stranger, src, true));
  // Refused calls are recorded too: the repeated enable, the disable, the service not installed
  // and the unknown device make four.
  EXPECT_EQ(4u, bt::ServiceStateCalls().size());
  EXPECT_EQ(ERROR_INVALID_HANDLE, bt::SetServiceState(0x1234, phone, src, true));
  bt::CloseRadioHandle(h);
}

// The service sets every paired device's profile state again whenever a
// device arrives, for as long as it runs: the record of those calls keeps
// the latest of them, oldest first, not all.
TEST_F(BtTest, ServiceStateRecordKeepsOnlyTheLatestCalls) {
  bt::AddRadio(0x10, L"radio");
  bt::RadioHandle h = 0;
  ASSERT_EQ(0u, bt::FindFirstRadio(&h));
  const bt::Guid src = bt::Guid::FromShort(0x110A);
  // Ten calls more than the record holds, so those for addresses 0 to 9 drop out and the oldest
  // one kept is for address 10.
  const size_t made = bt::kServiceStateHistory + 10;
  for (size_t i = 0; i < made; ++i) {
    bt::DeviceInfo device;
    device.address = i;
    // No such devices were added; the result is ignored because the call is recorded even when the
    // device is not found.
    bt::SetServiceState(h, device, src, i % 2 == 0);
  }
  const auto calls = bt::ServiceStateCalls();
  ASSERT_EQ(bt::kServiceStateHistory, calls.size());
  EXPECT_EQ(10u, calls.front().address);
  EXPECT_EQ(made - 1, calls.back().address);
  EXPECT_EQ((made - 1) % 2 == 0, calls.back().enable);
  bt::CloseRadioHandle(h);
}

TEST_F(BtTest, LocalServiceMakesTheEnumeratorNode) {
  bt::AddRadio(0x10, L"radio");
  bt::RadioHandle h = 0;
  ASSERT_EQ(0u, bt::FindFirstRadio(&h));
  const bt::Guid cls = *bt::Guid::Parse("{E259D0D4-5883-4BA2-B8C2-267707153135}");
  bt::LocalServiceRecord record;
  record.enabled = true;
  record.radio_address = 0x10;
  record.name = L"svc";
  ASSERT_EQ(0u, bt::SetLocalServiceInfo(h, cls, 0, record));
  ASSERT_EQ(0u, bt::SetLocalServiceInfo(h, cls, 0, record));  // one node only
  auto nodes = bt::DeviceNodesOfClass(bt::kBluetoothSetupClass);
  ASSERT_EQ(1u, nodes.size());
  std::vector<std::wstring> ids;
  ASSERT_EQ(0u, bt::GetCompatibleIds(nodes[0], &ids));
  // The identifier is the enumerator's prefix followed by the class in ToString form, so it is
  // lower case although the class was parsed from upper case.
  EXPECT_EQ(L"BTHENUM\\{e259d0d4-5883-4ba2-b8c2-267707153135}", ids.at(0));
  record.enabled = false;
  ASSERT_EQ(0u, bt::SetLocalServiceInfo(h, cls, 0, record));
  EXPECT_EQ(1u, bt::DeviceNodeCount(bt::kBluetoothSetupClass));  // withdrawing leaves the node
  // Only uninstalling removes the node, and a second attempt finds nothing to remove.
  EXPECT_TRUE(bt::UninstallDeviceNode(nodes[0]));
  EXPECT_FALSE(bt::UninstallDeviceNode(nodes[0]));
  // One character more than the 256 that the Windows service name field holds.
  record.name = std::wstring(257, L'x');
  EXPECT_EQ(ERROR_INVALID_PARAMETER, bt::SetLocalServiceInfo(h, cls, 0, record));
  // The last argument makes the node's identifiers unreadable. That gives a different error from a
  // node that does not exist, as the next two checks show.
  auto unreadable = bt::AddDeviceNode(bt::kBluetoothSetupClass, {L"X"}, false);
  EXPECT_EQ(ERROR_INVALID_DATA, bt::GetCompatibleIds(unreadable, &ids));
  EXPECT_EQ(ERROR_NOT_FOUND, bt::GetCompatibleIds(9999, &ids));
  bt::CloseRadioHandle(h);
}

}  // namespace
