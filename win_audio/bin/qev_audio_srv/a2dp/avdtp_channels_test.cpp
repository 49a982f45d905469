// The layer's channels from the profile driver's completions and events,
// and a phone on the (in-memory) air that opens PSM 0x19 and talks to it.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_test_fixture.h"

namespace avdtp_test {
namespace {

using plat::E_FAIL;
using plat::E_INVALIDARG;
using plat::S_OK;
// Tests compare channel ids with this value to see that a slot is empty. It is 2, as the "Invalid
// channel id 2" trace for an event naming kNone shows, so 0 and 1 are the ids a real channel gets
// here.
constexpr uint16_t kNone = AvdtpProtocol::kNoChannel;

class AvdtpChannelsTest : public AvdtpFixture {
 protected:
  // Keeps the order of the recorded calls and drops their packets, so a comparison with a list
  // checks sequence as well as content. Reading does not clear the record; entries from an earlier
  // step still count unless they were cleared.
  std::vector<std::string> CallNames() {
    std::vector<std::string> names;
    for (const auto& c : layer_->Calls()) names.push_back(c.what);
    return names;
  }
  // Checks both ids in one predicate, so a moment when just one of them has changed does not
  // satisfy the wait. The ids change when completions and events are handled, which may be after
  // the peer's call has returned.
  bool Holds(uint16_t control, uint16_t media) {
    return layer_->WaitFor(
        [&] { return layer_->ControlChannelId() == control && layer_->MediaChannelId() == media; });
  }
};

// S_OK from AvdtpConnect means only that the request went out. The control id is set once the peer
// has accepted and that completion has been handled, and discovery follows only if the state is
// IDLE at that point.
TEST_F(AvdtpChannelsTest, OwnCreateRequestSetsTheControlChannelAndStartsDiscoveryInIdle) {
  ASSERT_EQ(layer_->AvdtpConnect(), S_OK);
  auto request = Peer().WaitChannelRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, drv::ChannelKind::AudioControl);
  EXPECT_EQ(request->psm, QEV_PSM_AVDTP);
  EXPECT_EQ(Peer().AcceptChannel(), 0);
  ASSERT_TRUE(Holds(0, kNone));
  EXPECT_TRUE(layer_->AvdtpIsConnected());
  EXPECT_EQ(CallNames(), std::vector<std::string>{"discover"});

  // In CONFIGURED a new control channel replaces the old one, which is
  // closed, and no discovery starts.
  Reach(AVDTP_STATE_CONFIGURED);
  plat::debug_output::Capture capture;
  ASSERT_EQ(layer_->AvdtpConnect(), S_OK);
  ASSERT_TRUE(Peer().WaitChannelRequest());
  // The old channel still holds id 0 when the peer answers, so the new one gets id 1. Channel 0 is
  // closed only afterwards, when the layer handles the completion.
  EXPECT_EQ(Peer().AcceptChannel(), 1);
  ASSERT_TRUE(Holds(1, kNone));
  EXPECT_FALSE(Peer().IsChannelOpen(0));
  EXPECT_TRUE(capture.Contains("Channel already in use"));
  EXPECT_TRUE(CallNames().empty());

  // A refused request sets nothing.
  ASSERT_EQ(layer_->AvdtpConnect(), S_OK);
  ASSERT_TRUE(Peer().WaitChannelRequest());
  Peer().RejectChannel();
  // The refusal must have been handled before the id is read. Without this wait the check would
  // pass on the old value 1 even if the failed completion went on to change it.
  ASSERT_TRUE(layer_->WaitForCompletion(QEV_IOCTL_AUDIO_CREATE_CONTROL_CHANNEL, E_FAIL));
  EXPECT_EQ(layer_->ControlChannelId(), 1);
}

// The order of opening decides the role: the phone's first channel becomes control and its second
// media, and a third finds both slots taken.
TEST_F(AvdtpChannelsTest, PhoneOpensControlThenMediaAndAThirdChannelIsRefused) {
  EXPECT_EQ(OpenControlChannel(), 0);
  EXPECT_EQ(OpenMediaChannel(), 1);
  EXPECT_TRUE(Peer().IsChannelOpen(0));
  EXPECT_TRUE(Peer().IsChannelOpen(1));
  EXPECT_TRUE(CallNames().empty());  // no discovery for the phone's channels

  plat::debug_output::Capture capture;
  const uint16_t third = Peer().ConnectChannel(QEV_PSM_AVDTP);
  // A refusal leaves both ids as they were, so the trace is the only sign in the layer that the
  // third channel has been dealt with.
  ASSERT_TRUE(layer_->WaitFor([&] { return capture.Contains("No channel to set"); }));
  EXPECT_FALSE(Peer().IsChannelOpen(third));
  EXPECT_EQ(layer_->ControlChannelId(), 0);
  EXPECT_EQ(layer_->MediaChannelId(), 1);
}

// Signalling cannot go on without the control channel, so its loss takes the media channel with it
// and ends the stream by way of ABORTING.
TEST_F(AvdtpChannelsTest, ControlChannelLossClosesBothAndReturnsToIdle) {
  OpenControlChannel();
  OpenMediaChannel();
  Reach(AVDTP_STATE_STREAMING);
  Peer().CloseChannel(0);
  ASSERT_TRUE(Holds(kNone, kNone));
  EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_IDLE);
  // Each entry reads new state, then old state. STREAMING therefore reaches IDLE in two steps, and
  // both callbacks must run in this order.
  EXPECT_EQ(CallNames(), (std::vector<std::string>{"aborting<-STREAMING", "idle<-ABORTING"}));
  EXPECT_FALSE(Peer().IsChannelOpen(1));

  // In IDLE the channels go and the state stays.
  OpenControlChannel();
  OpenMediaChannel();
  // The record still holds the two state changes of the first half, which would make the empty
  // check below fail.
  layer_->ClearCalls();
  Peer().CloseChannel(0);
  ASSERT_TRUE(Holds(kNone, kNone));
  EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_IDLE);
  EXPECT_TRUE(CallNames().empty());
}

// Losing media empties only that slot: control stays on 0, the state stays OPEN and no state
// callback runs, so the phone can open a new media channel for the same stream.
TEST_F(AvdtpChannelsTest, MediaChannelLossLeavesTheStream) {
  OpenControlChannel();
  OpenMediaChannel();
  Reach(AVDTP_STATE_OPEN);
  Peer().CloseChannel(1);
  ASSERT_TRUE(Holds(0, kNone));
  EXPECT_EQ(layer_->AvdtpGetState(), AVDTP_STATE_OPEN);
  EXPECT_TRUE(CallNames().empty());

  // Disconnecting closes what is open.
  OpenMediaChannel();
  // The peer is checked without a wait, so both channels must be closed by the time this call
  // returns.
  ASSERT_EQ(layer_->AvdtpDisconnect(), S_OK);
  EXPECT_FALSE(Peer().IsChannelOpen(0));
  EXPECT_FALSE(Peer().IsChannelOpen(1));
}

// A completion or event built by hand.
std::unique_ptr<DeviceIoControlPacket> Completion(uint32_t code, uint32_t in_size,
                                                  uint32_t out_size, uint32_t status,
                                                  uint32_t bytes_returned) {
  // Status and byte count are set apart from the buffer sizes, as a driver would report them, so a
  // case can pair a full-size buffer with a short result. The caller keeps ownership: the tests
  // pass the handler a raw pointer and free the packet themselves.
  auto p = std::make_unique<DeviceIoControlPacket>(code, in_size, out_size, false);
  p->m_status = status;
  p->m_bytesReturned = bytes_returned;
  return p;
}
std::unique_ptr<DeviceIoControlPacket> EventRecord(uint16_t event, uint16_t channel,
                                                   uint32_t length, uint32_t bytes_returned) {
  // The buffer always has the full record size. How much of it the driver filled (bytes_returned)
  // and how much data the record claims to carry (length) are separate, so either can be wrong
  // alone: 1000 bytes returned is a short record, while length 1001 in a complete record runs past
  // its data area.
  auto p = Completion(QEV_IOCTL_L2CAP_RECEIVE_EVENT, 0, QEV_L2CAP_RECORD_SIZE, 0, bytes_returned);
  plat::bytes::StoreLe16(p->m_pOutBuffer, event);
  plat::bytes::StoreLe16(p->m_pOutBuffer + QEV_L2CAP_EVENT_CHANNEL_OFFSET, channel);
  plat::bytes::StoreLe32(p->m_pOutBuffer + QEV_L2CAP_RECORD_LENGTH_OFFSET, length);
  return p;
}

// Malformed or unexpected completions and events are refused (or only
// traced) and change no channel.
TEST_F(AvdtpChannelsTest, MalformedCompletionsAndEventsChangeNothing) {
  // Control is on 0 and media is empty for the whole table. All cases share this one layer, so a
  // case that changed a channel would fail its own id checks.
  OpenControlChannel();
  const uint32_t kCreate = QEV_IOCTL_AUDIO_CREATE_MEDIA_CHANNEL;
  const uint32_t kAccept = QEV_IOCTL_AUDIO_ACCEPT_MEDIA_CHANNEL;
  const uint32_t kRecord = QEV_L2CAP_RECORD_SIZE;
  struct Case {
    const char* what;
    // Builds a fresh packet when the case runs. The lambdas hold references to the constants
    // above, so they must not outlive this test.
    std::function<std::unique_ptr<DeviceIoControlPacket>()> make;
    uint32_t result;
    const char* trace;
  } const cases[] = {
      {"not a device control of the layer",
       [&] { return Completion(QEV_IOCTL_L2CAP_WRITE, 8, 0, 0, 0); }, E_INVALIDARG,
       "Unhandled device control code 0x223818"},
      {"failed create", [&] { return Completion(kCreate, 8, kRecord, 995, 0); }, E_FAIL,
       "Invalid packet parameter for QEV_IOCTL_L2CAP_CREATE_CHANNEL"},
      {"create without output", [&] { return Completion(kCreate, 8, 2, 0, 2); }, E_FAIL,
       "Invalid packet parameter for QEV_IOCTL_L2CAP_CREATE_CHANNEL"},
      {"create naming channel 2",
       [&] {
         // The channel id starts the output, low byte first, so this names channel 2. A create
         // that reports success with the "no channel" value must still be refused.
         auto p = Completion(kCreate, 8, kRecord, 0, kRecord);
         p->m_pOutBuffer[0] = 2;
         return p;
       },
       E_FAIL, "Invalid channel id 2"},
      {"accept without input", [&] { return Completion(kAccept, 0, kRecord, 0, kRecord); }, E_FAIL,
       "Invalid packet parameter for QEV_L2CAP_CREATE_CHANNEL_RESPONSE_REQ"},
      {"accept without output", [&] { return Completion(kAccept, 1, 0, 0, 0); }, E_FAIL,
       "Invalid packet parameter for QEV_L2CAP_CREATE_CHANNEL_RESPONSE_RSP"},
      {"refusal", [&] { return Completion(kAccept, 1, kRecord, 0, kRecord); }, S_OK,
       "No channel to set"},
      {"short event record", [&] { return EventRecord(QEV_L2CAP_EVT_READ, 0, 2, 1000); }, E_FAIL,
       "Invalid packet parameter for QEV_IOCTL_L2CAP_CREATE_CHANNEL"},
      {"data past the record", [&] { return EventRecord(QEV_L2CAP_EVT_READ, 0, 1001, kRecord); },
       E_FAIL, "Invalid packet parameter for QEV_IOCTL_L2CAP_CREATE_CHANNEL"},
      {"data on the media channel", [&] { return EventRecord(QEV_L2CAP_EVT_READ, 1, 2, kRecord); },
       E_FAIL, "Invalid channel id 1"},
      {"disconnect of channel 3",
       [&] { return EventRecord(QEV_L2CAP_EVT_DISCONNECT, 3, 0, kRecord); }, E_FAIL,
       "Invalid channel id 3"},
      {"disconnect of a channel not held",
       [&] { return EventRecord(QEV_L2CAP_EVT_DISCONNECT, 1, 0, kRecord); }, E_FAIL,
       "Unknown channel disconnected 1"},
      {"unknown event", [&] { return EventRecord(9, 0, 0, kRecord); }, S_OK,
       "Unhandled L2CAP event 0x9."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case keeps a trace left by an earlier case from satisfying this one;
    // several cases expect the same text.
    plat::debug_output::Capture capture;
    auto packet = c.make();
    EXPECT_EQ(layer_->HandleDeviceIoControl(packet.get()), c.result);
    EXPECT_TRUE(capture.Contains(c.trace));
    EXPECT_EQ(layer_->ControlChannelId(), 0);
    EXPECT_EQ(layer_->MediaChannelId(), kNone);
  }
  plat::debug_output::Capture capture;
  EXPECT_EQ(layer_->HandleDeviceIoControl(nullptr), E_FAIL);
  EXPECT_TRUE(capture.Contains("Received invalid packet"));
  // None of the bad packets may reach a signalling hook or cause an answer to the phone.
  EXPECT_TRUE(layer_->Calls().empty());
  EXPECT_TRUE(Written().empty());
}

// The phone's first command can be read before the accept of its channel
// completes: it is held and handled once the channel is set, in its order;
// what was held for another channel is dropped.
TEST_F(AvdtpChannelsTest, ACommandThatOvertakesItsChannelsAcceptIsHandledOnceTheChannelIsSet) {
  const uint32_t kRecord = QEV_L2CAP_RECORD_SIZE;
  // Puts the bytes in the record's data area and sets the length to match, so the event is well
  // formed and only its timing or channel is unusual. The copy has no bounds check; the bytes must
  // fit the record.
  auto early = [&](uint16_t channel, std::initializer_list<uint8_t> bytes) {
    auto p = EventRecord(QEV_L2CAP_EVT_READ, channel, static_cast<uint32_t>(bytes.size()), kRecord);
    std::copy(bytes.begin(), bytes.end(), p->m_pOutBuffer + QEV_L2CAP_EVENT_DATA_OFFSET);
    return p;
  };
  // The temporary packet is freed at the end of this statement, so the layer has to keep its own
  // copy of the bytes it holds. The labels 5, 6 and 7 in the high half of the first byte tell the
  // three commands apart later.
  EXPECT_EQ(layer_->HandleDeviceIoControl(early(0, {0x50, 0x01}).get()), S_OK);
  EXPECT_EQ(layer_->HandleDeviceIoControl(early(1, {0x60, 0x01}).get()), S_OK);
  EXPECT_EQ(layer_->HandleDeviceIoControl(early(0, {0x70, 0x01}).get()), S_OK);
  EXPECT_TRUE(layer_->Calls().empty());

  auto accept = Completion(QEV_IOCTL_AUDIO_ACCEPT_CONTROL_CHANNEL, 1, kRecord, 0, kRecord);
  // Input byte 1 marks this as the completion of an accept. The "refusal" case above leaves the
  // byte unset and ends in "No channel to set".
  accept->m_pInBuffer[0] = 1;
  plat::bytes::StoreLe16(accept->m_pOutBuffer, 0);
  plat::debug_output::Capture capture;
  EXPECT_EQ(layer_->HandleDeviceIoControl(accept.get()), S_OK);
  EXPECT_EQ(layer_->ControlChannelId(), 0);
  // Setting control to 0 releases the held data: labels 5 and 7 came on channel 0 and are handled
  // in that order, while label 6 came on channel 1 and is dropped with a trace.
  ASSERT_EQ(layer_->Calls().size(), 2u);
  EXPECT_EQ(layer_->Calls()[0].packet, (Bytes{0x50, 0x01}));
  EXPECT_EQ(layer_->Calls()[1].packet, (Bytes{0x70, 0x01}));
  EXPECT_TRUE(capture.Contains("Invalid channel id 1"));

  // With the control channel known, data elsewhere is refused, not held.
  EXPECT_EQ(layer_->HandleDeviceIoControl(early(1, {0x80, 0x01}).get()), E_FAIL);
  EXPECT_EQ(layer_->Calls().size(), 2u);
}

// Channel 2 means "no channel": data naming it is neither handled as
// signalling while there is no control channel nor held for later.
TEST_F(AvdtpChannelsTest, DataNamingNoChannelIsRefusedWithoutAControlChannel) {
  auto read = EventRecord(QEV_L2CAP_EVT_READ, kNone, 2, QEV_L2CAP_RECORD_SIZE);
  // The payload is a valid DISCOVER command with label 5, so only the channel can be the reason
  // for the refusal.
  read->m_pOutBuffer[QEV_L2CAP_EVENT_DATA_OFFSET] = 0x50;
  read->m_pOutBuffer[QEV_L2CAP_EVENT_DATA_OFFSET + 1] = 0x01;
  plat::debug_output::Capture capture;
  // Event and layer both say kNone here, so a bare comparison of the two ids would match and treat
  // the data as signalling. The value has to be ruled out first.
  ASSERT_EQ(layer_->ControlChannelId(), kNone);
  EXPECT_EQ(layer_->HandleDeviceIoControl(read.get()), E_FAIL);
  EXPECT_TRUE(capture.Contains("Invalid channel id 2"));
  EXPECT_TRUE(layer_->Calls().empty());
  EXPECT_TRUE(Written().empty());
}

// A phone on the air opens the signalling channel on PSM 0x19 and exchanges
// packets with the layer: a command of the wrong length comes back rejected
// with its label, a good one reaches the acceptor's hook.
TEST_F(AvdtpChannelsTest, PhoneOnTheAirExchangesSignallingPackets) {
  const uint16_t control = OpenControlChannel();
  // GET_CAPABILITIES with label 4 takes one SEID byte, and the extra 0x00 makes it too long. The
  // reject keeps the label and sets the message type to 3, so 0x40 becomes 0x43, followed by the
  // signal 0x02 and the bad-length error 0x11.
  ASSERT_TRUE(Peer().SendData(control, {0x40, 0x02, 0x04, 0x00}));
  auto answer = Peer().WaitData();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->channel, control);
  EXPECT_EQ(answer->bytes, (Bytes{0x43, 0x02, 0x11}));

  ASSERT_TRUE(Peer().SendData(control, {0x50, 0x01}));
  // The command crosses the air before the layer reads it, so the hook may run after SendData
  // returns. It gets the whole packet, header byte included.
  ASSERT_TRUE(layer_->WaitFor([&] { return !layer_->Calls().empty(); }));
  EXPECT_EQ(layer_->Calls()[0].what, "command");
  EXPECT_EQ(layer_->Calls()[0].packet, (Bytes{0x50, 0x01}));
}

}  // namespace
}  // namespace avdtp_test
