/*
 * Checks the aptX detection at three levels: the packet parser by itself, an AudioEndpoint driven
 * with hand-made exchanges, and a simulated phone whose traffic goes through device control calls.
 * The packets are variations of two base configurations. The fixture's store is the common ground
 * of the last two levels: the endpoint writes to it, and Events and Published read it back through
 * registry keys, not through the endpoint object. A store used by the simulated phone has to be
 * installed for the process before the phone appears.
 */
#include "platform/sim/bt_audio_endpoint.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/interfaces/bt_audio_endpoints.h"
#include "platform/os/devio.h"
#include "platform/os/win_errors.h"
#include "platform/sim/bt_peer_interfaces.h"

namespace {

namespace reg = plat::registry;
namespace ep = qev_audio_endpoints;
using plat::bt_audio_endpoint::AudioEndpoint;
using plat::bt_audio_endpoint::IsAptxSetConfiguration;
using Side = AudioEndpoint::Side;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kPhone = 0x0022D0F1A2B3ull;

// SET_CONFIGURATION, label 3, ACP SEID 2, INT SEID 1: media transport, then
// the aptX codec element at 48 kHz stereo.
const Bytes kAptxConfiguration = {0x30, 0x03, 0x08, 0x04, 0x01, 0x00, 0x07, 0x09, 0x00,
                                  0xFF, 0x4F, 0x00, 0x00, 0x00, 0x01, 0x00, 0x12};
// The codec element starts at offset 6 here as in the aptX packet, after the header, the SEIDs and
// the empty media transport element, so the tests can splice one packet's codec element onto the
// other.
const Bytes kSbcConfiguration = {0x30, 0x03, 0x04, 0x04, 0x01, 0x00, 0x07,
                                 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35};

// Works on its own copy, so the shared constants stay as they are. An offset outside the packet
// throws from at() instead of writing past the end.
Bytes With(Bytes bytes, size_t at, uint8_t value) {
  bytes.at(at) = value;
  return bytes;
}

// Drops the last n bytes; n must not exceed the size, because the unsigned subtraction would wrap.
Bytes Cut(Bytes bytes, size_t n) {
  bytes.resize(bytes.size() - n);
  return bytes;
}

// One row of the parser table; `what` is printed when the row fails.
struct Aptx {
  const char* what;
  Bytes packet;
  bool aptx;
};

TEST(AudioEndpointTest, TellsAnAptxConfigurationFromEveryOtherPacket) {
  // Its codec element is 0x13 = 19 bytes long, so it passes the minimum length of 9 and is vendor
  // specific too. The vendor id 0x0000000A is what tells it apart.
  Bytes low_latency = {0x30, 0x03, 0x0C, 0x04, 0x01, 0x00, 0x07, 0x13, 0x00,
                       0xFF, 0x0A, 0x00, 0x00, 0x00, 0x02, 0x00, 0x12, 0x02,
                       0x00, 0x68, 0x01, 0xF4, 0x01, 0x32, 0x01, 0x68, 0x01};
  // Appends the aptX packet from offset 6 on: 14 + 11 = 25 bytes with two codec elements, of which
  // the later one counts.
  Bytes sbc_then_aptx = kSbcConfiguration;
  sbc_then_aptx.insert(sbc_then_aptx.end(), kAptxConfiguration.begin() + 6,
                       kAptxConfiguration.end());
  Bytes aptx_then_sbc = kAptxConfiguration;
  aptx_then_sbc.insert(aptx_then_sbc.end(), kSbcConfiguration.begin() + 6, kSbcConfiguration.end());
  // In the aptX packet offset 9 is the codec type, 10 to 13 the little-endian vendor id and 14 to
  // 15 the codec id. In byte 0, 0x32 changes the message type to accept, and 0x34 sets a packet
  // type other than single.
  const Aptx cases[] = {
      {"aptX", kAptxConfiguration, true},
      {"aptX, then one more element", sbc_then_aptx, true},
      {"SBC", kSbcConfiguration, false},
      {"a later SBC element replaces aptX", aptx_then_sbc, false},
      {"aptX Low Latency", low_latency, false},
      {"another vendor", With(kAptxConfiguration, 10, 0x4E), false},
      {"another codec of the vendor", With(kAptxConfiguration, 14, 0x02), false},
      {"the vendor id's high byte", With(kAptxConfiguration, 13, 0x01), false},
      {"an SBC codec type", With(kAptxConfiguration, 9, 0x00), false},
      {"an element running past the end", Cut(kAptxConfiguration, 1), false},
      {"a byte after the last element",
       [] {
         // One byte is too short for an element's category and length, so the parser stops at 17
         // of 18 bytes and must refuse the packet for not ending there.
         Bytes b = kAptxConfiguration;
         b.push_back(0x04);
         return b;
       }(),
       false},
      {"the accept", With(kAptxConfiguration, 0, 0x32), false},
      {"a fragment", With(kAptxConfiguration, 0, 0x34), false},
      {"RECONFIGURE", With(kAptxConfiguration, 1, 0x05), false},
      {"a header only", {0x30, 0x03}, false},
      {"one byte", {0x30}, false},
  };
  for (const Aptx& c : cases) {
    EXPECT_EQ(c.aptx, IsAptxSetConfiguration(c.packet)) << c.what;
  }
}

class AudioEndpointStoreTest : public ::testing::Test {
 protected:
  // Fails when the endpoint's key does not exist, which is how the helpers below tell a withdrawn
  // endpoint from a published one.
  bool OpenEndpoint(reg::Key* key) {
    return store_->OpenKey(
               reg::Root::LocalMachine,
               std::string(QEV_AUDIO_ENDPOINTS_KEY) + "\\" + ep::SubkeyOf(ep::EndpointPath(kPhone)),
               reg::KEY_READ, key) == 0;
  }

  // The count of aptX-in-use events raised; none without the endpoint.
  std::optional<uint32_t> Events() {
    reg::Key key;
    if (!OpenEndpoint(&key)) return std::nullopt;
    uint8_t record[QEV_APTX_EVENT_RECORD_SIZE] = {};
    uint32_t type = 0, length = sizeof record;
    // An endpoint without a readable event value counts as zero events, which differs from the
    // nullopt of a missing endpoint. The record holds the count in its first four bytes and the
    // address from offset 4.
    if (key.QueryValue(QEV_ENDPOINT_VALUE_APTX_EVENT, &type, record, &length) != 0) return 0u;
    EXPECT_EQ(plat::bytes::LoadLe64(record + 4), kPhone);
    return plat::bytes::LoadLe32(record);
  }

  // Whether the phone's endpoint is published, with the values it should have.
  bool Published() {
    // The result only says whether the key is there. Wrong values do not turn it false but are
    // reported as failures of their own.
    reg::Key key;
    if (!OpenEndpoint(&key)) return false;
    std::string path, name;
    uint64_t address = 0;
    EXPECT_EQ(0u, key.QueryString(QEV_ENDPOINT_VALUE_PATH, &path));
    EXPECT_EQ(0u, key.QueryString(QEV_ENDPOINT_VALUE_DESCRIPTION, &name));
    EXPECT_EQ(0u, key.QueryQword(QEV_ENDPOINT_VALUE_ADDRESS, &address));
    EXPECT_EQ(ep::EndpointPath(kPhone), path);
    EXPECT_EQ("Pixel Phone", name);
    EXPECT_EQ(kPhone, address);
    return true;
  }

  std::shared_ptr<reg::Store> store_ = reg::Store::InMemory();
};

struct Step {
  Side from;
  Bytes packet;
};

struct Exchange {
  const char* what;
  std::vector<Step> steps;
  // Expected both as the number of calls that return true and as the count in the store.
  uint32_t events;
};

TEST_F(AudioEndpointStoreTest, RaisesTheEventOnceForEachAcceptedAptxConfiguration) {
  // 0x32 is label 3 with message type 2, an accept, and 0x33 the reject of the same label; both
  // match the label of the base configurations.
  const Bytes accept = {0x32, 0x03};
  const Bytes reject = {0x33, 0x03, 0x00, 0x29};
  // In the repeated configuration, the label 4 packets carry signal 0x0A and are ignored. The
  // label 5 pair, 0x50 answered by 0x52, then raises the second event.
  const Exchange cases[] = {
      {"the phone configures aptX, accepted",
       {{Side::Peer, kAptxConfiguration}, {Side::Local, accept}},
       1},
      {"this side configures aptX, accepted",
       {{Side::Local, kAptxConfiguration}, {Side::Peer, accept}},
       1},
      {"rejected", {{Side::Peer, kAptxConfiguration}, {Side::Local, reject}}, 0},
      {"accepted by the side that configured",
       {{Side::Peer, kAptxConfiguration}, {Side::Peer, accept}},
       0},
      {"an accept of another label",
       {{Side::Peer, kAptxConfiguration}, {Side::Local, {0x42, 0x03}}},
       0},
      {"an accept without a configuration", {{Side::Local, accept}}, 0},
      {"SBC, accepted", {{Side::Peer, kSbcConfiguration}, {Side::Local, accept}}, 0},
      {"one answer per configuration",
       {{Side::Peer, kAptxConfiguration}, {Side::Local, accept}, {Side::Local, accept}},
       1},
      {"configured, aborted and configured again",
       {{Side::Peer, kAptxConfiguration},
        {Side::Local, accept},
        {Side::Peer, {0x40, 0x0A, 0x04}},
        {Side::Local, {0x42, 0x0A}},
        {Side::Peer, With(kAptxConfiguration, 0, 0x50)},
        {Side::Local, {0x52, 0x03}}},
       2},
      {"an SBC configuration reusing the label of an aptX one",
       {{Side::Peer, kAptxConfiguration}, {Side::Peer, kSbcConfiguration}, {Side::Local, accept}},
       0},
  };
  for (const Exchange& c : cases) {
    // A new store for each case, so that no event count carries over from the case before.
    store_ = reg::Store::InMemory();
    {
      // Lives only in the inner block: its destructor withdraws the endpoint before the last check
      // of the loop.
      AudioEndpoint endpoint(store_, kPhone, "Pixel Phone");
      EXPECT_TRUE(Published()) << c.what;
      uint32_t raised = 0;
      for (const Step& s : c.steps) raised += endpoint.Signalling(s.from, s.packet) ? 1 : 0;
      EXPECT_EQ(c.events, raised) << c.what;
      EXPECT_EQ(c.events, Events()) << c.what;
    }
    EXPECT_FALSE(Published()) << c.what << ": withdrawn at the end";
  }
}

// The simulated world: a phone's audio-source interface publishes the
// endpoint while present, and only its signalling channel is watched.
TEST_F(AudioEndpointStoreTest, AnAudioSourceInterfacePublishesItsEndpointWhilePresent) {
  namespace pi = plat::bt_peer_interfaces;
  namespace devio = plat::devio;
  // Appear is given no store, so the fixture's store is made the process's own for the length of
  // the test.
  reg::ScopedProcessStore scoped(store_);
  auto phone = pi::PeerInterfaces::Appear({kPhone, u"Pixel Phone", {pi::kAudioSource}});
  ASSERT_TRUE(phone);
  EXPECT_TRUE(Published());
  auto driver = phone->Driver(pi::kAudioSource);
  devio::Handle h = 0;
  ASSERT_EQ(0u, devio::CreateFile(phone->Path(pi::kAudioSource),
                                  devio::kGenericRead | devio::kGenericWrite, 3, false, &h));
  // Takes the waiting channel through the interface and returns its id, which must equal the one
  // the peer got when it connected.
  auto accept = [&](uint32_t code) {
    uint8_t flag = 1;
    Bytes id(2);
    uint32_t bytes = 0;
    EXPECT_EQ(0u, devio::DeviceIoControl(h, code, &flag, 1, id.data(), 2, &bytes, nullptr));
    return plat::bytes::LoadLe16(id.data());
  };
  // Sends as the local side: a fixed-size record with the channel id first, the data at its own
  // offset and the data length in a separate field.
  auto write = [&](uint16_t channel, const Bytes& data) {
    Bytes record(QEV_L2CAP_RECORD_SIZE, 0);
    plat::bytes::StoreLe16(record.data(), channel);
    std::copy(data.begin(), data.end(), record.begin() + QEV_L2CAP_WRITE_DATA_OFFSET);
    plat::bytes::StoreLe32(record.data() + QEV_L2CAP_RECORD_LENGTH_OFFSET,
                           static_cast<uint32_t>(data.size()));
    uint32_t bytes = 0;
    EXPECT_EQ(0u, devio::DeviceIoControl(h, QEV_IOCTL_L2CAP_WRITE, record.data(),
                                         QEV_L2CAP_RECORD_SIZE, nullptr, 0, &bytes, nullptr));
  };

  // Both channels use the same PSM. Connecting and accepting one before the other settles which is
  // signalling and which is media.
  const uint16_t control = driver->Peer().ConnectChannel(QEV_PSM_AVDTP);
  EXPECT_EQ(control, accept(QEV_IOCTL_AUDIO_ACCEPT_CONTROL_CHANNEL));
  const uint16_t media = driver->Peer().ConnectChannel(QEV_PSM_AVDTP);
  EXPECT_EQ(media, accept(QEV_IOCTL_AUDIO_ACCEPT_MEDIA_CHANNEL));

  // The same bytes on the media channel are media, not signalling.
  ASSERT_TRUE(driver->Peer().SendData(media, kAptxConfiguration));
  write(media, {0x32, 0x03});
  // Compares with zero, not nullopt, so this also requires the endpoint to be published still.
  EXPECT_EQ(0u, Events());
  ASSERT_TRUE(driver->Peer().SendData(control, kAptxConfiguration));
  write(control, {0x32, 0x03});
  EXPECT_EQ(1u, Events());

  devio::CloseHandle(h);
  phone->Leave();
  EXPECT_FALSE(Published());
}

// The service may configure the phone's stream as soon as it hears of the
// phone, so the endpoint is there when the arrival is delivered. A second
// peer with the phone's address fails to appear and leaves the phone's
// endpoint as it was.
TEST_F(AudioEndpointStoreTest, TheEndpointIsThereAtThePhonesArrivalAndATwinLeavesItAlone) {
  namespace pi = plat::bt_peer_interfaces;
  namespace devio = plat::devio;
  reg::ScopedProcessStore scoped(store_);
  // Records what Published says inside the notification, because a check made after Appear returns
  // could not show the order.
  struct AtArrival : devio::NotificationRecipient {
    std::function<bool()> published;
    std::vector<bool> seen;
    void OnDeviceNotification(uint32_t event_type, const devio::DeviceNotification&) override {
      if (event_type == devio::DBT_DEVICEARRIVAL) seen.push_back(published());
    }
  } at_arrival;
  at_arrival.published = [this] { return Published(); };
  uint32_t error = 0;
  // Registered before the phone appears, so that its arrival is caught.
  const devio::NotifyHandle notify =
      devio::RegisterInterfaceNotification(&at_arrival, pi::kAudioInterfaceClass, &error);
  ASSERT_NE(notify, 0u);

  auto phone = pi::PeerInterfaces::Appear({kPhone, u"Pixel Phone", {pi::kAudioSource}});
  ASSERT_TRUE(phone);
  // Exactly one arrival, and the endpoint was already there.
  EXPECT_EQ(std::vector<bool>{true}, at_arrival.seen);
  auto twin = pi::PeerInterfaces::Appear({kPhone, u"Twin", {pi::kAudioSource}}, &error);
  EXPECT_FALSE(twin);
  EXPECT_EQ(plat::ERROR_ALREADY_EXISTS, error);
  EXPECT_TRUE(Published());  // still the phone's own, named as the phone

  // The recipient is a local object, so its registration ends before it goes out of scope.
  devio::UnregisterDeviceNotification(notify);
  phone->Leave();
  EXPECT_FALSE(Published());
}

}  // namespace
