#include "platform/sim/bt_profile_driver.h"

#include <gtest/gtest.h>

namespace {

using namespace plat::bt_profile_driver;
namespace devio = plat::devio;

const std::wstring kClass = L"{0000110d-0000-1000-8000-00805f9b34fb}";

class ProfileDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = AddProfileInterface(kClass, path_, 0x0022D0F1A2B3ull, u"Phone");
    ASSERT_TRUE(device_);
    ASSERT_EQ(devio::CreateFile(path_, devio::kGenericRead | devio::kGenericWrite, 3, true, &h_), 0u);
  }
  void TearDown() override {
    devio::CloseHandle(h_);
    devio::RemoveInterface(path_);
  }
  uint32_t Control(uint32_t code, std::vector<uint8_t> in, std::vector<uint8_t>* out,
                   uint32_t* bytes) {
    return devio::DeviceIoControl(h_, code, in.empty() ? nullptr : in.data(),
                                  static_cast<uint32_t>(in.size()),
                                  out->empty() ? nullptr : out->data(),
                                  static_cast<uint32_t>(out->size()), bytes, nullptr);
  }

  std::wstring path_ = L"\\\\?\\bthenum#sim#profile-driver-test";
  std::shared_ptr<ProfileDriverDevice> device_;
  devio::Handle h_ = 0;
};

TEST_F(ProfileDriverTest, Queries) {
  uint32_t bytes = 0;
  std::vector<uint8_t> none;
  EXPECT_EQ(Control(QEV_IOCTL_GET_DEVICE_ADDRESS, {}, &none, &bytes), plat::ERROR_MORE_DATA);
  std::vector<uint8_t> small(7);
  EXPECT_EQ(Control(QEV_IOCTL_GET_DEVICE_ADDRESS, {}, &small, &bytes),
            plat::ERROR_INSUFFICIENT_BUFFER);
  std::vector<uint8_t> addr(8);
  EXPECT_EQ(Control(QEV_IOCTL_GET_DEVICE_ADDRESS, {}, &addr, &bytes), 0u);
  EXPECT_EQ(bytes, 8u);
  EXPECT_EQ(GetU64(addr.data()), 0x0022D0F1A2B3ull);

  std::vector<uint8_t> version(2);
  EXPECT_EQ(Control(QEV_IOCTL_GET_SDP_ATTRIBUTE_VERSION, {4, 0, 6, 0, 1, 0, 0x19, 0}, &version,
                    &bytes), 0u);
  EXPECT_EQ(bytes, 2u);
  EXPECT_EQ(GetU16(version.data()), 0x0103);
  EXPECT_EQ(Control(QEV_IOCTL_GET_SDP_ATTRIBUTE_VERSION, {4, 0}, &version, &bytes),
            plat::ERROR_INVALID_PARAMETER);

  std::vector<uint8_t> name(kNameSize);
  EXPECT_EQ(Control(QEV_IOCTL_GET_LOCALIZED_NAME, {}, &name, &bytes), 0u);
  EXPECT_EQ(bytes, 10u);
  EXPECT_EQ(GetU16(name.data()), u'P');
  EXPECT_EQ(GetU16(name.data() + 8), u'e');

  std::vector<uint8_t> out(4);
  EXPECT_EQ(Control(0x220000, {}, &out, &bytes), plat::ERROR_INVALID_FUNCTION);
}

TEST_F(ProfileDriverTest, ChannelDataAndReceiveOrder) {
  // Create a channel: pending until the peer accepts.
  std::vector<uint8_t> in(kRecordSize, 0), out(kRecordSize, 0);
  PutU16(in.data(), 0x17);
  plat::Event event;
  devio::Overlapped ov;
  ov.event = &event;
  ASSERT_EQ(devio::DeviceIoControl(h_, QEV_IOCTL_L2CAP_CREATE_CHANNEL, in.data(), kRecordSize,
                                   out.data(), kRecordSize, nullptr, &ov),
            plat::ERROR_IO_PENDING);
  auto request = device_->Peer().WaitChannelRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->psm, 0x17);
  uint16_t channel = device_->Peer().AcceptChannel(512);
  uint32_t bytes = 0;
  EXPECT_EQ(devio::GetOverlappedResult(h_, &ov, &bytes, true), 0u);
  EXPECT_EQ(bytes, kRecordSize);
  EXPECT_EQ(GetU16(out.data()), channel);
  EXPECT_EQ(GetU16(out.data() + 2), 512);

  // Write: the peer receives exactly the bytes; a length over 1000 is refused.
  std::vector<uint8_t> record(kRecordSize, 0);
  PutU16(record.data(), channel);
  record[2] = 0xAB;
  record[3] = 0xCD;
  PutU32(record.data() + kRecordLengthOffset, 2);
  std::vector<uint8_t> no_out;
  EXPECT_EQ(Control(QEV_IOCTL_L2CAP_WRITE, record, &no_out, &bytes), 0u);
  auto data = device_->Peer().WaitData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->channel, channel);
  EXPECT_EQ(data->bytes, (std::vector<uint8_t>{0xAB, 0xCD}));
  PutU32(record.data() + kRecordLengthOffset, 1001);
  EXPECT_EQ(Control(QEV_IOCTL_L2CAP_WRITE, record, &no_out, &bytes), plat::ERROR_INVALID_PARAMETER);

  // Events queued before the receive requests come out in order.
  ASSERT_TRUE(device_->Peer().SendData(channel, {1}));
  ASSERT_TRUE(device_->Peer().SendData(channel, {2}));
  for (uint8_t expected : {1, 2}) {
    std::vector<uint8_t> ev(kRecordSize);
    EXPECT_EQ(Control(QEV_IOCTL_L2CAP_RECEIVE_EVENT, {}, &ev, &bytes), 0u);
    EXPECT_EQ(bytes, kRecordSize);
    EXPECT_EQ(GetU16(ev.data()), QEV_L2CAP_EVT_READ);
    EXPECT_EQ(GetU16(ev.data() + 2), channel);
    EXPECT_EQ(GetU32(ev.data() + kRecordLengthOffset), 1u);
    EXPECT_EQ(ev[4], expected);
  }
  EXPECT_FALSE(device_->Peer().SendData(0x7777, {1}));
}

}  // namespace
