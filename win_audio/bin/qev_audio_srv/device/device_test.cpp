/*
 * Exercises Device, DeviceIoControlPacket and the two address parsers, using a simulated profile
 * driver where a device is needed. The DeviceTest cases share a fixture that registers one
 * interface before each test and removes it afterwards, so Connect, the queries and Enumerate run
 * through the device I/O layer. The driver object lets a test alter the length of the address
 * reply. The packet and parser cases need no driver and use plain tests, the parser one as a table
 * run through both functions.
 */
#include "win_audio/bin/qev_audio_srv/device/device.h"

#include <gtest/gtest.h>

#include "platform/interfaces/bt_profile_driver.h"
#include "platform/os/debug_output.h"
#include "platform/sim/bt_profile_driver.h"
#include "win_audio/bin/qev_audio_srv/device/device_io_control_packet.h"
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"

namespace {

namespace devio = plat::devio;
using plat::bt_profile_driver::AddProfileInterface;
using plat::bt_profile_driver::ProfileDriverDevice;

const std::wstring kHfClass = L"{0000111e-0000-1000-8000-00805f9b34fb}";
constexpr uint64_t kAddress = 0x0022D0F1A2B3ull;

class DeviceTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, while TearDown still runs.
  void SetUp() override {
    driver_ = AddProfileInterface(kClass, path_, kAddress, u"Phone \u00e9", L"My Phone");
    ASSERT_TRUE(driver_);
  }
  void TearDown() override { devio::RemoveInterface(path_); }

  const std::wstring kClass = L"{e0cbf06c-cd8b-4647-bb8a-263b43f0f974}";
  // The service GUID and the #x# part are what the Enumerate filters look for, so they must differ
  // from the second interface added there.
  std::wstring path_ = L"\\\\?\\BTHENUM#{0000111e-0000-1000-8000-00805f9b34fb}_dev#x#{e0cbf06c}";
  std::shared_ptr<ProfileDriverDevice> driver_;
};

TEST_F(DeviceTest, QueriesOnAConnectedDevice) {
  Device device(L"name", path_);
  EXPECT_EQ(device.GetAddress(), 0u);  // not open yet
  ASSERT_EQ(device.Connect(path_), 0u);
  EXPECT_TRUE(device.IsConnected());
  EXPECT_EQ(device.GetAddress(), kAddress);
  EXPECT_EQ(device.GetSdpAttributeVersion(), 0x0103);

  char16_t name[QEV_REMOTE_NAME_CHARS] = {};
  // Seven UTF-16 units, the accented letter being one of them, make 14 bytes; the terminator is
  // not counted.
  EXPECT_EQ(device.GetLocalizedName(name, 0), 14u);
  EXPECT_EQ(std::u16string(name), u"Phone \u00e9");
  EXPECT_EQ(device.GetLocalizedName(nullptr, 0), 0u);

  device.Disconnect();
  EXPECT_FALSE(device.IsConnected());
  EXPECT_EQ(device.GetAddress(), 0u);  // forgotten at disconnect
  EXPECT_EQ(device.GetSdpAttributeVersion(), 0u);
  EXPECT_EQ(device.GetLocalizedName(name, 0), 0u);
  EXPECT_EQ(device.Connect(L"\\\\?\\no#such#path"), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(device.IsConnected());
}

TEST_F(DeviceTest, AddressOfWrongLengthIsNotStored) {
  Device device;
  ASSERT_EQ(device.Connect(path_), 0u);
  // Six bytes could hold the whole address, yet GetAddress accepts just the full eight. Nothing is
  // cached yet, so the result is 0.
  driver_->SetAddressReplyLength(6);
  plat::debug_output::Capture capture;
  EXPECT_EQ(device.GetAddress(), 0u);
  EXPECT_TRUE(capture.Contains("Device::Send returned an invalid length buffer") ||
              capture.Contains("GetAddress Device::Send returned an invalid length buffer"));
  driver_->SetAddressReplyLength(8);
  EXPECT_EQ(device.GetAddress(), kAddress);
  // The same short reply now follows a success, so the earlier address is returned.
  driver_->SetAddressReplyLength(6);
  EXPECT_EQ(device.GetAddress(), kAddress);  // the cached value stays
}

TEST_F(DeviceTest, SendChecksArgumentsAndHandle) {
  Device device;
  uint8_t out[8];
  uint8_t in[2] = {};
  // The arguments are consistent here, so the check that fails is the one for the handle. The
  // E_INVALIDARG calls come after Connect, which rules out the handle as their cause.
  EXPECT_EQ(device.Send(QEV_IOCTL_GET_DEVICE_ADDRESS, nullptr, 0, out, 8), plat::E_FAIL);
  ASSERT_EQ(device.Connect(path_), 0u);
  EXPECT_EQ(device.Send(QEV_IOCTL_GET_DEVICE_ADDRESS, in, 0, out, 8), plat::E_INVALIDARG);
  EXPECT_EQ(device.Send(QEV_IOCTL_GET_DEVICE_ADDRESS, nullptr, 2, out, 8), plat::E_INVALIDARG);
  EXPECT_EQ(device.Send(QEV_IOCTL_GET_DEVICE_ADDRESS, nullptr, 0, nullptr, 0), plat::E_INVALIDARG);
  // A non-zero start value shows that Send clears the count on failure: four bytes are too few for
  // the eight-byte address.
  uint32_t bytes = 77;
  EXPECT_EQ(device.Send(QEV_IOCTL_GET_DEVICE_ADDRESS, nullptr, 0, out, 4, &bytes),
            plat::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(device.Send(QEV_IOCTL_GET_DEVICE_ADDRESS, nullptr, 0, out, 8, &bytes), 0u);
  EXPECT_EQ(bytes, 8u);
}

TEST_F(DeviceTest, CopyIsNotConnectedAndEnumerateFilters) {
  Device device(L"My Phone", path_);
  ASSERT_EQ(device.Connect(path_), 0u);
  // Ensures an address is cached in the source; otherwise the copy's 0 below would prove nothing.
  ASSERT_NE(device.GetAddress(), 0u);
  Device copy(device);
  EXPECT_FALSE(copy.IsConnected());
  EXPECT_EQ(copy.GetAddress(), 0u);
  EXPECT_EQ(copy.GetInterfacePath(), path_);
  EXPECT_EQ(copy.GetFriendlyName(), L"My Phone");

  // Same interface class but another service GUID, and #y# instead of #x#, so each filter can tell
  // the two apart.
  std::wstring other = L"\\\\?\\BTHENUM#{0000110b-0000-1000-8000-00805f9b34fb}_dev#y#{e0cbf06c}";
  auto driver2 = AddProfileInterface(kClass, other, 0x1234, u"Speaker");
  // Reused for each call without clearing, so the shrinking sizes also show that Enumerate drops
  // earlier results.
  std::map<std::wstring, Device> found;
  EXPECT_EQ(Device::Enumerate(found, kClass, L"", L""), 0u);
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(Device::Enumerate(found, kClass, L"{0000111e-0000-1000-8000-00805f9b34fb}", L""), 0u);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.begin()->first, path_);
  EXPECT_EQ(found.begin()->second.GetFriendlyName(), L"My Phone");
  EXPECT_FALSE(found.begin()->second.IsConnected());
  EXPECT_EQ(Device::Enumerate(found, kClass, L"{0000111e", L"#x#"), 0u);
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(Device::Enumerate(found, kClass, L"{0000111e", L"#y#"), 0u);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(Device::Enumerate(found, kClass, L"", L"#y#"), 0u);  // second alone takes none
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(Device::Enumerate(found, kClass, L"nowhere", L""), 0u);
  EXPECT_TRUE(found.empty());
  // The fixture removes just path_, so this one has to go here.
  devio::RemoveInterface(other);
}

TEST(DeviceIoControlPacketTest, ValidityAndBuffers) {
  // Both sizes are 4, yet the buffers stay null: code 0 is refused before anything is allocated.
  DeviceIoControlPacket zero(0, 4, 4, false);
  EXPECT_FALSE(zero.IsValid());
  EXPECT_EQ(zero.m_pInBuffer, nullptr);
  EXPECT_EQ(zero.m_pOutBuffer, nullptr);
  EXPECT_EQ(zero.m_overlapped.event, nullptr);

  DeviceIoControlPacket receive(QEV_IOCTL_L2CAP_RECEIVE_EVENT, 0, QEV_L2CAP_RECORD_SIZE, true);
  EXPECT_TRUE(receive.IsValid());
  EXPECT_EQ(receive.m_pInBuffer, nullptr);
  ASSERT_NE(receive.m_pOutBuffer, nullptr);
  EXPECT_EQ(receive.m_pOutBuffer[1007], 0);  // zero-filled
  EXPECT_EQ(receive.m_status, 0u);
  EXPECT_TRUE(receive.m_continuous);
  EXPECT_FALSE(receive.m_overlapped.event->IsSet());

  DeviceIoControlPacket write(QEV_IOCTL_L2CAP_WRITE, QEV_L2CAP_RECORD_SIZE, 0, false);
  EXPECT_TRUE(write.IsValid());
  write.m_inBufferSize = 0;  // inconsistent after the fact
  EXPECT_FALSE(write.IsValid());
  write.m_inBufferSize = QEV_L2CAP_RECORD_SIZE;
}

// Address from an interface path.
TEST(BthAddrFromPathTest, PathTable) {
  const std::wstring g = L"0000111f-0000-1000-8000-00805f9b34fb";
  const std::wstring G = L"{" + g + L"}";
  const std::wstring head = L"\\\\?\\bthenum#{" + g + L"}";
  // The fourth field, 0022d0f1a2b3, is the address; the text after the underscore is matched but
  // not captured.
  const std::wstring inst = L"#7&1a2b3c4d&0&0022d0f1a2b3_c00000000#";
  // One path and GUID with the result expected from each parser. The address applies to whichever
  // of them succeeds.
  struct Row {
    std::wstring path;
    std::wstring guid;
    uint32_t from_profile_path;
    uint32_t from_path;
    uint64_t address;
  };
  const uint32_t F = plat::E_FAIL;
  const Row rows[] = {
      {head + L"_localmfg&0002" + inst + G, G, 0, F, 0x0022D0F1A2B3},
      {head + L"_vid&0001000f_pid&1200" + inst + G, G, F, 0, 0x0022D0F1A2B3},
      {head + L"_vid&0001000f_pid&1200" + inst + L"{6994ad04-93ef-11d0-a3cc-00a0c9223196}", G, F, 0,
       0x0022D0F1A2B3},
      // Upper-case hexadecimal digits give the same address.
      {head + L"_vid&0001000f_pid&1200#7&1a2b3c4d&0&0022D0F1A2B3_c00000000#" + G, G, F, 0,
       0x0022D0F1A2B3},
      // Case-sensitive patterns.
      {L"\\\\?\\BTHENUM#{" + g + L"}_vid&0001000f_pid&1200" + inst + G, G, F, F, 0},
      {head + L"_VID&0001000f_pid&1200" + inst + G, G, F, F, 0},
      {head + L"_LOCALMFG&0002" + inst + G, G, F, F, 0},
      // A path of another service class.
      {L"\\\\?\\bthenum#{0000110a-0000-1000-8000-00805f9b34fb}_vid&0001000f_pid&1200" + inst + G, G,
       F, F, 0},
      // No GUID text, or a malformed one.
      {head + L"_localmfg&0002" + inst + G, L"", F, F, 0},
      {head + L"_localmfg&0002" + inst + G, g, F, F, 0},
      {head + L"_localmfg&0002" + inst + G, L"{0000111f-0000-1000-8000}", F, F, 0},
      // Twelve digits are an address; thirteen are not.
      {head + L"_localmfg&0002#7&1a2b3c4d&0&ffffffffffff_c00000000#" + G, G, 0, F, 0xFFFFFFFFFFFF},
      {head + L"_localmfg&0002#7&1a2b3c4d&0&1ffffffffffff_c00000000#" + G, G, F, F, 0},
      {head + L"_vid&0001000f_pid&1200#7&1a2b3c4d&0&10022d0f1a2b3_c00000000#" + G, G, F, F, 0},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    // 99 is no expected result, so a failure that left the output untouched would be caught; it
    // must become 0.
    uint64_t address = 99;
    EXPECT_EQ(_QevPnPManager::BthAddrFromProfilePath(r.path, r.guid, &address), r.from_profile_path)
        << "row " << i;
    EXPECT_EQ(address, r.from_profile_path == 0 ? r.address : 0u) << "row " << i;
    address = 99;
    EXPECT_EQ(_QevPnPManager::BthAddrFromPath(r.path, r.guid, &address), r.from_path)
        << "row " << i;
    EXPECT_EQ(address, r.from_path == 0 ? r.address : 0u) << "row " << i;
  }
  // Each parser gets a path and GUID it accepts, so the null output alone causes the error.
  EXPECT_EQ(_QevPnPManager::BthAddrFromPath(rows[1].path, G, nullptr), plat::E_INVALIDARG);
  EXPECT_EQ(_QevPnPManager::BthAddrFromProfilePath(rows[0].path, G, nullptr), plat::E_INVALIDARG);

  // The GUID is checked before the path, so the trace names the GUID although rows[0] has the form
  // this parser rejects.
  plat::debug_output::Capture capture;
  uint64_t address = 0;
  _QevPnPManager::BthAddrFromPath(rows[0].path, L"", &address);
  EXPECT_TRUE(capture.Contains("Invalid profile Guid: ''"));
}

}  // namespace
