// The simulated hands-free audio driver's relay controls, as the headset
// relay relies on them.
#include "platform/sim/qevhfp_sim.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/devio.h"

namespace {

using namespace plat;
using qevhfp_sim::HfpSimDevice;

constexpr uint64_t kHeadset = 0x665544332211ull;
const std::wstring kPath = L"\\\\?\\qevhfp-sim-test#{0000111e-0000-1000-8000-00805f9b34fb}";

class HfpSimRelayTest : public ::testing::Test {
 protected:
  // Puts one driver object under a test-only interface path and opens a handle to it. The ASSERT
  // order matters: the open can find the path only after RegisterInterface has succeeded.
  void SetUp() override {
    driver_ = std::make_shared<HfpSimDevice>(kHeadset, nullptr);
    driver_->SetRole(HFP_DRIVER_ROLE_AUDIO_GATEWAY);
    ASSERT_EQ(0u,
              devio::RegisterInterface(L"{6994ad04-93ef-11d0-a3cc-00a0c9223196}", kPath, driver_));
    ASSERT_EQ(0u, devio::CreateFile(kPath, devio::kGenericRead | devio::kGenericWrite, 0, true,
                                    &handle_));
  }
  void TearDown() override {
    devio::CloseHandle(handle_);
    devio::RemoveInterface(kPath);
  }
  uint32_t Control(uint32_t code, const void* in, uint32_t in_length, void* out,
                   uint32_t out_length) {
    uint32_t bytes = 0;
    return devio::DeviceIoControl(handle_, code, in, in_length, out, out_length, &bytes, nullptr);
  }
  // Sends a message that carries just a type, with a null payload of length 0. It is still encoded
  // to the full HFP_RELAY_INDICATION_SIZE, because the control refuses a buffer one byte shorter,
  // as ControlBufferBounds shows.
  uint32_t Write(uint32_t type) {
    const auto message = EncodeHfpRelayIndication(type, nullptr, 0);
    return Control(IOCTL_HFP_WRITE_MESSAGE, message->data(), HFP_RELAY_INDICATION_SIZE, nullptr, 0);
  }

  std::shared_ptr<HfpSimDevice> driver_;
  devio::Handle handle_ = 0;
};

TEST_F(HfpSimRelayTest, ControlBufferBounds) {
  uint8_t out[HFP_RELAY_INDICATION_SIZE] = {};
  struct Case {
    uint32_t code;
    uint32_t in_length;
    uint32_t out_length;
    uint32_t error;
  };
  // Walks the length checks around their limits. For the role query, no output buffer gives a
  // different error from one that is too short (0 against 3 bytes), and 4 bytes is the first
  // length that succeeds.
  const Case cases[] = {
      {IOCTL_HFP_GET_ROLE, 0, 0, ERROR_MORE_DATA},
      {IOCTL_HFP_GET_ROLE, 0, 3, ERROR_INSUFFICIENT_BUFFER},
      {IOCTL_HFP_GET_ROLE, 0, 4, 0},
      {IOCTL_HFP_READ_MESSAGE, 0, HFP_RELAY_INDICATION_SIZE - 1, ERROR_INSUFFICIENT_BUFFER},
      {IOCTL_HFP_WRITE_MESSAGE, HFP_RELAY_INDICATION_SIZE - 1, 0, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error, Control(c.code, c.in_length ? out : nullptr, c.in_length,
                               c.out_length ? out : nullptr, c.out_length))
        << std::hex << c.code << " " << c.in_length << "/" << c.out_length;
  }
  // Checked after the loop, so it also shows that the two refused message controls left the role
  // in these four bytes untouched.
  EXPECT_EQ(HFP_DRIVER_ROLE_AUDIO_GATEWAY, bytes::LoadLe32(out));
}

TEST_F(HfpSimRelayTest, FourReadsParkAndFourSlotsHold) {
  // Buffer, event and OVERLAPPED of one read stay together because the driver writes to them after
  // DeviceIoControl has returned. The array must therefore outlive the parked reads, which the
  // CancelIoEx near the end of the test ensures.
  struct Read {
    std::array<uint8_t, HFP_RELAY_INDICATION_SIZE> buffer{};
    Event event{Event::ResetMode::Manual, false};
    devio::Overlapped overlapped;
  };
  std::array<Read, 5> reads;
  for (size_t i = 0; i < reads.size(); ++i) {
    reads[i].overlapped.event = &reads[i].event;
    const uint32_t r =
        devio::DeviceIoControl(handle_, IOCTL_HFP_READ_MESSAGE, nullptr, 0, reads[i].buffer.data(),
                               HFP_RELAY_INDICATION_SIZE, nullptr, &reads[i].overlapped);
    // Reads 0 to 3 stay parked; the fifth is refused at once and takes no further part in the
    // test.
    EXPECT_EQ(i < 4 ? ERROR_IO_PENDING : ERROR_MORE_DATA, r) << i;
  }
  // An AT text is answered into the oldest parked read.
  const uint8_t text[] = {'A', 'T', '\r'};
  const auto at = EncodeHfpRelayIndication(HFP_RELAY_AT_FROM_HEADSET, text, sizeof text);
  ASSERT_EQ(0u,
            Control(IOCTL_HFP_WRITE_MESSAGE, at->data(), HFP_RELAY_INDICATION_SIZE, nullptr, 0));
  ASSERT_EQ(WAIT_OBJECT_0, reads[0].event.Wait(10000));
  const auto answer = DecodeHfpRelayIndication(reads[0].buffer.data(), HFP_RELAY_INDICATION_SIZE);
  ASSERT_TRUE(answer);
  EXPECT_EQ(HFP_RELAY_AT_FOR_HEADSET, answer->type);
  EXPECT_EQ(std::string(qevhfp_sim::kRelayDefaultAnswer),
            std::string(answer->data.begin(), answer->data.begin() + answer->length));

  // Held slots: the fifth message finds none free.
  driver_->HoldRelaySlots(true);
  // Success here means that the message got a slot, not that it was acted on: RelayLinkUp stays
  // false until the hold is lifted.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0u, Write(HFP_RELAY_LINK_UP));
  EXPECT_EQ(ERROR_MORE_DATA, Write(HFP_RELAY_LINK_UP));
  EXPECT_FALSE(driver_->RelayLinkUp());
  driver_->HoldRelaySlots(false);
  EXPECT_TRUE(driver_->RelayLinkUp());

  // The reader's start arms the reconnect timer, whose expiry asks for the link.
  ScopedWaitScale fast(1);
  EXPECT_EQ(0u, Write(HFP_RELAY_READER_STARTED));
  // Read 0 was used up by the AT answer, so read 1 is now the oldest one parked and receives the
  // connect request.
  ASSERT_EQ(WAIT_OBJECT_0, reads[1].event.Wait(10000));
  EXPECT_EQ(HFP_RELAY_CONNECT_HEADSET, bytes::LoadLe32(reads[1].buffer.data()));
  EXPECT_EQ(0u, Write(HFP_RELAY_DEVICE_GOING));
  EXPECT_FALSE(driver_->RelayLinkUp());

  // Cancelled reads complete as aborted.
  EXPECT_EQ(0u, devio::CancelIoEx(handle_, nullptr));
  // Reads 0 and 1 have completed by now, which leaves 2 and 3 for the cancel.
  for (size_t i = 2; i < 4; ++i) {
    uint32_t bytes = 0;
    EXPECT_EQ(ERROR_OPERATION_ABORTED,
              devio::GetOverlappedResult(handle_, &reads[i].overlapped, &bytes, true));
  }
  EXPECT_EQ(0u, driver_->ParkedReads());
}

}  // namespace
