/*
 * Drives the simulated profile driver from both ends: device controls go in through a devio
 * handle, as a profile would send them, and the remote device is played by calls on the device's
 * Peer(). Controls that finish at once go through a helper without an Overlapped; those that wait
 * for the peer are issued with one, completed by a peer call on the same thread, and then
 * collected with GetOverlappedResult. The steps inside a test share one device, so their order
 * matters: channels, offers and registrations made early decide what later controls return. One
 * test replaces the in-memory peer with a Unix socket client that talks to the driver's server.
 */
#include "platform/sim/bt_profile_driver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/os/unique_fd.h"
#include "platform/sim/bt_air.h"

namespace {

using namespace plat::bt_profile_driver;
namespace devio = plat::devio;

const std::wstring kClass = L"{0000110d-0000-1000-8000-00805f9b34fb}";

// Gives each test a newly registered device and one open handle to it. The path is the same for
// all tests, so a test depends on the one before having removed its interface.
class ProfileDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = AddProfileInterface(kClass, path_, 0x0022D0F1A2B3ull, u"Phone");
    ASSERT_TRUE(device_);
    // CreateFile returns the error code itself, 0 for success, and hands the handle out through
    // its last argument.
    ASSERT_EQ(devio::CreateFile(path_, devio::kGenericRead | devio::kGenericWrite, 3, true, &h_),
              0u);
  }
  // GoogleTest runs this even after a fatal failure in SetUp, in which case h_ may still be 0. The
  // handle goes first, then the interface, which frees the path for the next test.
  void TearDown() override {
    devio::CloseHandle(h_);
    devio::RemoveInterface(path_);
  }
  // Sends a control without an Overlapped, for controls that need no later action of the peer. The
  // result is the error code, 0 for success. The size of out is the output size the driver is
  // told, so callers test short buffers by sizing the vector; empty vectors go in as null with
  // size 0.
  uint32_t Control(uint32_t code, std::vector<uint8_t> in, std::vector<uint8_t>* out,
                   uint32_t* bytes) {
    return devio::DeviceIoControl(
        h_, code, in.empty() ? nullptr : in.data(), static_cast<uint32_t>(in.size()),
        out->empty() ? nullptr : out->data(), static_cast<uint32_t>(out->size()), bytes, nullptr);
  }

  std::wstring path_ = L"\\\\?\\bthenum#sim#profile-driver-test";
  std::shared_ptr<ProfileDriverDevice> device_;
  devio::Handle h_ = 0;
};

// Too little room is reported in two ways: no output buffer at all gives ERROR_MORE_DATA, while a
// buffer of 7 of the 8 bytes gives ERROR_INSUFFICIENT_BUFFER.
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
  EXPECT_EQ(plat::bytes::LoadLe64(addr.data()), 0x0022D0F1A2B3ull);

  std::vector<uint8_t> version(2);
  // The expected 0x0103 is the device constructor's default, as AddProfileInterface takes no
  // version. A request cut to 2 bytes is refused as an invalid parameter, not as a short buffer.
  EXPECT_EQ(
      Control(QEV_IOCTL_GET_SDP_ATTRIBUTE_VERSION, {4, 0, 6, 0, 1, 0, 0x19, 0}, &version, &bytes),
      0u);
  EXPECT_EQ(bytes, 2u);
  EXPECT_EQ(plat::bytes::LoadLe16(version.data()), 0x0103);
  EXPECT_EQ(Control(QEV_IOCTL_GET_SDP_ATTRIBUTE_VERSION, {4, 0}, &version, &bytes),
            plat::ERROR_INVALID_PARAMETER);

  std::vector<uint8_t> name(QEV_REMOTE_NAME_SIZE);
  EXPECT_EQ(Control(QEV_IOCTL_GET_LOCALIZED_NAME, {}, &name, &bytes), 0u);
  // The name is UTF-16 and counted without a terminator: five letters of two bytes make 10, so the
  // last letter is at offset 8.
  EXPECT_EQ(bytes, 10u);
  EXPECT_EQ(plat::bytes::LoadLe16(name.data()), u'P');
  EXPECT_EQ(plat::bytes::LoadLe16(name.data() + 8), u'e');

  std::vector<uint8_t> out(4);
  EXPECT_EQ(Control(0x220000, {}, &out, &bytes), plat::ERROR_INVALID_FUNCTION);
}

TEST_F(ProfileDriverTest, ChannelDataAndReceiveOrder) {
  // Create a channel: pending until the peer accepts.
  std::vector<uint8_t> in(QEV_L2CAP_RECORD_SIZE, 0), out(QEV_L2CAP_RECORD_SIZE, 0);
  plat::bytes::StoreLe16(in.data(), 0x17);
  plat::Event event;
  devio::Overlapped ov;
  ov.event = &event;
  // The request stays pending until AcceptChannel below, so in, out, event and ov must all live
  // until its result is collected.
  ASSERT_EQ(
      devio::DeviceIoControl(h_, QEV_IOCTL_L2CAP_CREATE_CHANNEL, in.data(), QEV_L2CAP_RECORD_SIZE,
                             out.data(), QEV_L2CAP_RECORD_SIZE, nullptr, &ov),
      plat::ERROR_IO_PENDING);
  auto request = device_->Peer().WaitChannelRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->psm, 0x17);
  // An MTU other than the default 672 shows that the value in the reply comes from this call.
  uint16_t channel = device_->Peer().AcceptChannel(512);
  uint32_t bytes = 0;
  EXPECT_EQ(devio::GetOverlappedResult(h_, &ov, &bytes, true), 0u);
  EXPECT_EQ(bytes, QEV_L2CAP_RECORD_SIZE);
  EXPECT_EQ(plat::bytes::LoadLe16(out.data()), channel);
  EXPECT_EQ(plat::bytes::LoadLe16(out.data() + 2), 512);

  // Write: the peer receives exactly the bytes; a length over 1000 is refused.
  std::vector<uint8_t> record(QEV_L2CAP_RECORD_SIZE, 0);
  // A written record holds the channel at offset 0 and the bytes from offset 2. The event records
  // read further down begin with the event code instead, which moves the channel to offset 2 and
  // the bytes to offset 4.
  plat::bytes::StoreLe16(record.data(), channel);
  record[2] = 0xAB;
  record[3] = 0xCD;
  // The length field decides how much of the fixed-size record is sent: the peer must see 2 bytes
  // and none of the zeros after them.
  plat::bytes::StoreLe32(record.data() + QEV_L2CAP_RECORD_LENGTH_OFFSET, 2);
  std::vector<uint8_t> no_out;
  EXPECT_EQ(Control(QEV_IOCTL_L2CAP_WRITE, record, &no_out, &bytes), 0u);
  auto data = device_->Peer().WaitData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->channel, channel);
  EXPECT_EQ(data->bytes, (std::vector<uint8_t>{0xAB, 0xCD}));
  plat::bytes::StoreLe32(record.data() + QEV_L2CAP_RECORD_LENGTH_OFFSET, 1001);
  EXPECT_EQ(Control(QEV_IOCTL_L2CAP_WRITE, record, &no_out, &bytes), plat::ERROR_INVALID_PARAMETER);

  // Events queued before the receive requests come out in order.
  ASSERT_TRUE(device_->Peer().SendData(channel, {1}));
  ASSERT_TRUE(device_->Peer().SendData(channel, {2}));
  // Both records are already queued, so each receive completes at once and needs no Overlapped.
  for (uint8_t expected : {1, 2}) {
    std::vector<uint8_t> ev(QEV_L2CAP_RECORD_SIZE);
    EXPECT_EQ(Control(QEV_IOCTL_L2CAP_RECEIVE_EVENT, {}, &ev, &bytes), 0u);
    EXPECT_EQ(bytes, QEV_L2CAP_RECORD_SIZE);
    EXPECT_EQ(plat::bytes::LoadLe16(ev.data()), QEV_L2CAP_EVT_READ);
    EXPECT_EQ(plat::bytes::LoadLe16(ev.data() + 2), channel);
    EXPECT_EQ(plat::bytes::LoadLe32(ev.data() + QEV_L2CAP_RECORD_LENGTH_OFFSET), 1u);
    EXPECT_EQ(ev[4], expected);
  }
  // Data on a channel that was not opened are refused with false.
  EXPECT_FALSE(device_->Peer().SendData(0x7777, {1}));
}

// Each synchronous control, with inputs it refuses and accepts, and what the
// simulated peer saw of an accepted one.
TEST_F(ProfileDriverTest, SynchronousControlsTable) {
  std::vector<uint8_t> configuration(QEV_AUDIO_CONFIGURATION_SIZE, 0x5A);
  std::vector<uint8_t> rate(QEV_AUDIO_SAMPLE_RATE_SIZE, 0);
  // 48000 is 0xBB80, stored as 80 BB 00 00; the short sample rate row below sends the first three
  // of these bytes.
  plat::bytes::StoreLe32(rate.data(), 48000);
  // The rows run in order on one device and build on each other: 0x19 is registered, unregistered,
  // and then no longer found, while 0x17 stays registered. Moving or adding a row can change the
  // results of later rows and the final checks on the peer.
  struct Case {
    const char* what;
    uint32_t code;
    std::vector<uint8_t> in;
    size_t out_size;
    uint32_t result;
  } cases[] = {
      {"register, short", QEV_IOCTL_L2CAP_REGISTER_PSM, {0x17}, 0, plat::ERROR_INSUFFICIENT_BUFFER},
      {"register", QEV_IOCTL_L2CAP_REGISTER_PSM, {0x17, 0}, 0, 0},
      {"register another", QEV_IOCTL_L2CAP_REGISTER_PSM, {0x19, 0}, 0, 0},
      {"unregister", QEV_IOCTL_L2CAP_UNREGISTER_PSM, {0x19, 0}, 0, 0},
      {"unregister again", QEV_IOCTL_L2CAP_UNREGISTER_PSM, {0x19, 0}, 0, plat::ERROR_NOT_FOUND},
      {"unregister, short", QEV_IOCTL_L2CAP_UNREGISTER_PSM, {}, 0, plat::ERROR_INSUFFICIENT_BUFFER},
      {"close, not open",
       QEV_IOCTL_L2CAP_CLOSE_CHANNEL,
       {0x40, 0},
       0,
       plat::ERROR_INVALID_PARAMETER},
      {"close, short", QEV_IOCTL_L2CAP_CLOSE_CHANNEL, {0x40}, 0, plat::ERROR_INSUFFICIENT_BUFFER},
      {"response, nothing offered",
       QEV_IOCTL_L2CAP_CREATE_CHANNEL_RESPONSE,
       {1},
       4,
       devio::ERROR_BAD_COMMAND},
      {"response, short output",
       QEV_IOCTL_L2CAP_CREATE_CHANNEL_RESPONSE,
       {1},
       3,
       plat::ERROR_INSUFFICIENT_BUFFER},
      {"create, short output",
       QEV_IOCTL_L2CAP_CREATE_CHANNEL,
       {0x17, 0},
       3,
       plat::ERROR_INSUFFICIENT_BUFFER},
      {"audio create, short input",
       QEV_IOCTL_AUDIO_CREATE_MEDIA_CHANNEL,
       {0x19},
       4,
       plat::ERROR_INSUFFICIENT_BUFFER},
      {"audio accept, short output",
       QEV_IOCTL_AUDIO_ACCEPT_MEDIA_CHANNEL,
       {1},
       1,
       plat::ERROR_INSUFFICIENT_BUFFER},
      {"write, short record", QEV_IOCTL_L2CAP_WRITE,
       std::vector<uint8_t>(QEV_L2CAP_RECORD_SIZE - 1), 0, plat::ERROR_INSUFFICIENT_BUFFER},
      {"write, channel not open", QEV_IOCTL_L2CAP_WRITE,
       std::vector<uint8_t>(QEV_L2CAP_RECORD_SIZE), 0, plat::ERROR_DEVICE_NOT_CONNECTED},
      {"receive, short output",
       QEV_IOCTL_L2CAP_RECEIVE_EVENT,
       {},
       QEV_L2CAP_RECORD_SIZE - 1,
       plat::ERROR_INSUFFICIENT_BUFFER},
      {"configuration, short", QEV_IOCTL_AUDIO_SET_CONFIGURATION,
       std::vector<uint8_t>(QEV_AUDIO_CONFIGURATION_SIZE - 1), 0, plat::ERROR_INSUFFICIENT_BUFFER},
      {"configuration", QEV_IOCTL_AUDIO_SET_CONFIGURATION, configuration, 0, 0},
      {"sample rate, short",
       QEV_IOCTL_AUDIO_SAMPLE_RATE_CHANGED,
       {0x80, 0xBB, 0},
       0,
       plat::ERROR_INSUFFICIENT_BUFFER},
      {"sample rate", QEV_IOCTL_AUDIO_SAMPLE_RATE_CHANGED, rate, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out(c.out_size);
    uint32_t bytes = 0;
    EXPECT_EQ(Control(c.code, c.in, &out, &bytes), c.result);
  }
  // The refused rows must have left nothing behind: no PSM from the short registration, no
  // configuration or rate from the short inputs, and no request still held by the driver.
  EXPECT_EQ(device_->Peer().RegisteredPsms(), (std::set<uint16_t>{0x17}));
  EXPECT_EQ(device_->Peer().Configuration(), configuration);
  EXPECT_EQ(device_->Peer().SampleRate(), 48000u);
  EXPECT_EQ(device_->PendingCount(), 0u);
}

// A channel the peer opens: the create-channel response accepts or refuses
// the oldest offer; an audio accept takes the peer's channel of its kind.
TEST_F(ProfileDriverTest, ChannelsThePeerOpens) {
  // Two offers on one PSM show the order: accepting takes the first, and the refusal that follows
  // takes the second.
  const uint16_t first = device_->Peer().ConnectChannel(0x17);
  const uint16_t second = device_->Peer().ConnectChannel(0x17);
  std::vector<uint8_t> out(4);
  uint32_t bytes = 0;
  ASSERT_EQ(Control(QEV_IOCTL_L2CAP_CREATE_CHANNEL_RESPONSE, {1}, &out, &bytes), 0u);
  EXPECT_EQ(plat::bytes::LoadLe16(out.data()), first);
  EXPECT_EQ(plat::bytes::LoadLe16(out.data() + 2), 672);
  EXPECT_TRUE(device_->Peer().IsChannelOpen(first));
  // Refusing is a successful control; the refusal shows in the channel staying closed, not in the
  // result.
  ASSERT_EQ(Control(QEV_IOCTL_L2CAP_CREATE_CHANNEL_RESPONSE, {0}, &out, &bytes), 0u);
  EXPECT_FALSE(device_->Peer().IsChannelOpen(second));
  // Just the low byte of the id is sent, with a zero high byte. That is enough here because
  // next_channel_ starts at 0x40 on a new device, so early ids fit in one byte.
  EXPECT_EQ(Control(QEV_IOCTL_L2CAP_CLOSE_CHANNEL, {static_cast<uint8_t>(first), 0}, &out, &bytes),
            0u);
  EXPECT_FALSE(device_->Peer().IsChannelOpen(first));

  // Here the offer comes before the accept, so the accept completes at once. Its output is the
  // 2-byte channel id alone, without the MTU that a create-channel response returns.
  const uint16_t media = device_->Peer().ConnectAudioChannel(ChannelKind::AudioMedia);
  std::vector<uint8_t> id(2);
  ASSERT_EQ(Control(QEV_IOCTL_AUDIO_ACCEPT_MEDIA_CHANNEL, {1}, &id, &bytes), 0u);
  EXPECT_EQ(plat::bytes::LoadLe16(id.data()), media);
  EXPECT_TRUE(device_->Peer().IsChannelOpen(media));
  // No control channel offered: the accept waits for one.
  plat::Event event;
  devio::Overlapped ov;
  ov.event = &event;
  // One vector serves as the 1-byte input and the 2-byte output, so the media channel's id in it
  // is overwritten when the accept completes.
  ASSERT_EQ(devio::DeviceIoControl(h_, QEV_IOCTL_AUDIO_ACCEPT_CONTROL_CHANNEL, id.data(), 1,
                                   id.data(), 2, nullptr, &ov),
            plat::ERROR_IO_PENDING);
  const uint16_t control = device_->Peer().ConnectAudioChannel(ChannelKind::AudioControl);
  EXPECT_EQ(devio::GetOverlappedResult(h_, &ov, &bytes, true), 0u);
  EXPECT_EQ(plat::bytes::LoadLe16(id.data()), control);
}

}  // namespace

// Sideband reads wait for the peer's packets, in order, and go when cancelled
// or failed; a packet sent before any read waits for one.
TEST_F(ProfileDriverTest, SidebandReadsTakePacketsInOrder) {
  ProfilePeer& peer = device_->Peer();
  peer.SendSideband(QEV_SIDEBAND_CMD_PLAY);  // before any read: kept

  // Keeps the buffer, event and Overlapped of a read together, since all three must outlive the
  // request. Once ov.event points at the event, the object must not be copied or moved. The 0xEE
  // fill makes bytes the driver wrote stand out.
  struct Read {
    std::vector<uint8_t> out = std::vector<uint8_t>(QEV_SIDEBAND_PACKET_SIZE, 0xEE);
    plat::Event event;
    devio::Overlapped ov;
  };
  Read reads[3];
  uint32_t results[3];
  // One packet is waiting for three reads: the first takes it and returns 0, and the other two
  // stay pending in the order they were issued.
  for (int i = 0; i < 3; ++i) {
    reads[i].ov.event = &reads[i].event;
    results[i] =
        devio::DeviceIoControl(h_, QEV_IOCTL_AUDIO_READ_SIDEBAND, nullptr, 0, reads[i].out.data(),
                               QEV_SIDEBAND_PACKET_SIZE, nullptr, &reads[i].ov);
  }
  EXPECT_EQ(results[0], 0u);  // the kept packet
  EXPECT_EQ(results[1], plat::ERROR_IO_PENDING);
  EXPECT_EQ(results[2], plat::ERROR_IO_PENDING);
  EXPECT_EQ(peer.PendingSidebandReads(), 2u);

  uint32_t bytes = 0;
  EXPECT_EQ(devio::GetOverlappedResult(h_, &reads[0].ov, &bytes, false), 0u);
  // A play command carries no sound, so the count is the header alone.
  EXPECT_EQ(bytes, QEV_SIDEBAND_HEADER_SIZE);
  EXPECT_EQ(plat::bytes::LoadLe32(reads[0].out.data()), QEV_SIDEBAND_CMD_PLAY);

  peer.SendSideband(QEV_SIDEBAND_CMD_SOUND, {1, 2, 3, 4});
  EXPECT_EQ(devio::GetOverlappedResult(h_, &reads[1].ov, &bytes, true), 0u);
  // The header takes 8 bytes, command and length, so the four sound bytes sit at offsets 8 to 11.
  EXPECT_EQ(bytes, QEV_SIDEBAND_HEADER_SIZE + 4);
  EXPECT_EQ(plat::bytes::LoadLe32(reads[1].out.data() + QEV_SIDEBAND_LENGTH_OFFSET), 4u);
  EXPECT_EQ(std::vector<uint8_t>(reads[1].out.begin() + 8, reads[1].out.begin() + 12),
            (std::vector<uint8_t>{1, 2, 3, 4}));

  // Fails the one read still pending, reads[2]; the second call then finds none and returns false.
  EXPECT_TRUE(peer.FailSidebandRead());
  EXPECT_EQ(devio::GetOverlappedResult(h_, &reads[2].ov, &bytes, true), plat::ERROR_GEN_FAILURE);
  EXPECT_FALSE(peer.FailSidebandRead());

  Read cancelled;
  cancelled.ov.event = &cancelled.event;
  ASSERT_EQ(
      devio::DeviceIoControl(h_, QEV_IOCTL_AUDIO_READ_SIDEBAND, nullptr, 0, cancelled.out.data(),
                             QEV_SIDEBAND_PACKET_SIZE, nullptr, &cancelled.ov),
      plat::ERROR_IO_PENDING);
  // The read has to be in the driver's queue before the cancel, so that the cancel tests a request
  // the driver holds.
  EXPECT_TRUE(peer.WaitPendingSidebandReads(1));
  // This CancelIoEx returns an error code, so 0 is success, unlike the Win32 function of that
  // name.
  EXPECT_EQ(devio::CancelIoEx(h_, &cancelled.ov), 0u);
  EXPECT_EQ(devio::GetOverlappedResult(h_, &cancelled.ov, &bytes, true),
            plat::ERROR_OPERATION_ABORTED);
  // The cancelled read must also leave the queue, or the next packet would be matched to a request
  // that has already ended.
  EXPECT_EQ(peer.PendingSidebandReads(), 0u);
}

// A peer in another process hands sideband packets over the air's socket.
TEST_F(ProfileDriverTest, SidebandPacketFromAPeerProcess) {
  // The directory has to exist before the PSM is registered, because the driver listens when both
  // are there.
  std::filesystem::create_directories(plat::bt_air::AirDirectory());
  std::vector<uint8_t> psm(QEV_L2CAP_RECORD_SIZE, 0), none;
  plat::bytes::StoreLe16(psm.data(), QEV_PSM_AVDTP);
  uint32_t bytes = 0;
  // The connect below follows without a retry, so the server must be listening by the time this
  // control returns.
  ASSERT_EQ(Control(QEV_IOCTL_L2CAP_REGISTER_PSM, psm, &none, &bytes), 0u);

  char name[32];
  // Must give the same name as the driver makes from the fixture's address: 12 lower-case hex
  // digits with leading zeros, here /l2cap-0022d0f1a2b3.
  std::snprintf(name, sizeof name, "/l2cap-%012llx", 0x0022D0F1A2B3ull);
  const std::string path = plat::bt_air::AirDirectory() + name;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // SOCK_SEQPACKET keeps message boundaries, so one send is one message to the driver.
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // After the letter come the command and the length 3, each as four little-endian bytes, then the
  // sound 7, 8, 9. That is 12 bytes, of which the read must return 11, all but the letter.
  std::vector<uint8_t> message = {'S', QEV_SIDEBAND_CMD_SOUND, 0, 0, 0, 3, 0, 0, 0, 7, 8, 9};
  ASSERT_EQ(::send(fd.get(), message.data(), message.size(), 0),
            static_cast<ssize_t>(message.size()));
  std::vector<uint8_t> out(QEV_SIDEBAND_PACKET_SIZE, 0);
  plat::Event event;
  devio::Overlapped ov;
  ov.event = &event;
  const uint32_t issued =
      devio::DeviceIoControl(h_, QEV_IOCTL_AUDIO_READ_SIDEBAND, nullptr, 0, out.data(),
                             QEV_SIDEBAND_PACKET_SIZE, nullptr, &ov);
  // The server thread runs alongside this one: if it has already queued the packet the read
  // completes at once, otherwise it waits. Both are correct.
  EXPECT_TRUE(issued == 0 || issued == plat::ERROR_IO_PENDING);
  EXPECT_EQ(devio::GetOverlappedResult(h_, &ov, &bytes, true), 0u);
  EXPECT_EQ(bytes, 11u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 11),
            std::vector<uint8_t>(message.begin() + 1, message.end()));

  // The client is still connected here, as fd closes at the end of the test, so the driver has to
  // stop serving with a live peer.
  ASSERT_EQ(Control(QEV_IOCTL_L2CAP_UNREGISTER_PSM, psm, &none, &bytes), 0u);
}
