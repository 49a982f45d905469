// Fuzz target of the AVDTP signalling layer: arbitrary signalling packets
// from the phone reach the layer's acceptor and initiator procedures in each
// stream state, once as the acceptor (no remote end point in use) and once as
// the initiator (a remote end point configured), through the dispatcher and
// through the driver's receive-event record, with the qualification switch at
// 0 or at the value the input picks. The same bytes then play the phone's
// answers to this side's set-up chain: a DISCOVER answer, then a capability
// answer carrying the label of the probe it answers. Finally they are walked
// as a capability list and every MEDIA_CODEC element found goes through the
// compatibility test and the configuration choice.
//
// Input: byte 0 picks the stream state (low 3 bits), whether a remote end
// point is in use (bit 3), the record's channel (bit 4) and whether the
// switch is set (bit 5: then to the last byte modulo 18); the rest is the
// packet.
//
// With bit 7 of byte 0 set, the input is a session instead (Session below),
// with the switch at byte 0's low five bits (0 from 18 on): the phone opens
// the control channel on the simulated driver, so that this side's answers
// and requests go out, and the rest is a list of steps, each a byte and its
// operands: the phone's bytes, the phone's answer to this side's last
// command, this side's own requests, the phone opening or closing channels,
// other link events, the remote end points' codecs.
//
// Each input gets a layer, a phone and an event bus of its own, so that its
// path does not depend on the inputs run before it. The profile's completions and the
// event bus run in the target's thread (their test switches): after each
// step the target hands over every finished request and delivers every
// event before it goes on, and the layer is shut down at the input's end, so
// nothing of it runs between steps or after an input.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/debug_trace.h"
#include "common/registry_manager.h"
#include "common/registry_manager_service.h"
#include "fuzz/fuzz_replay.h"
#include "platform/interfaces/bt_profile_driver.h"
#include "platform/os/bytes.h"
#include "platform/os/devio.h"
#include "platform/os/registry.h"
#include "platform/sim/bt_profile_driver.h"
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_codec.h"
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_protocol.h"
#include "win_audio/bin/qev_audio_srv/device/event_manager.h"
#include "win_audio/bin/qev_audio_srv/device/profile.h"

namespace {

class FuzzLayer : public AvdtpProtocol {
 public:
  using AvdtpProtocol::AvdtpDiscoverRequest;
  using AvdtpProtocol::AvdtpProtocol;
  using AvdtpProtocol::L2capStartContinuousReaders;
  std::vector<Guid> GetProfileUUIDs() override { return {Guid::FromShort(0x110B)}; }
};

class NullRecipient : public plat::devio::NotificationRecipient {
 public:
  void OnDeviceNotification(uint32_t, const plat::devio::DeviceNotification&) override {}
};

constexpr uint64_t kAddress = 0x0022D0F0FFEEull;
const wchar_t kPath[] =
    L"\\\\?\\bthenum#{0000110a-0000-1000-8000-00805f9b34fb}_vid&0001000f_pid&1200#fuzz&1";
const uint8_t kSbcCodec[] = {0x07, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x35};

// The input's layer and phone (Begin, End).
FuzzLayer* g_layer = nullptr;
plat::bt_profile_driver::ProfileDriverDevice* g_driver = nullptr;
std::shared_ptr<FuzzLayer> g_layer_owner;
std::shared_ptr<plat::bt_profile_driver::ProfileDriverDevice> g_driver_owner;
NullRecipient g_recipient;

// The switch's value in the settings store, written by every input (what
// the input before wrote does not decide whether a write happens).
void SetTestCase(uint32_t value) {
  RegistryManagerService::Instance()->WriteKey("A2dpTestCase", value);
}

// This side's set-up chain answered with the bytes: as a DISCOVER answer
// (whose entries make the remote end points and start the probes), then as
// the answer to the probe just sent.
void PlayInitiatorAnswers(const uint8_t* packet, size_t length) {
  if (length < 2) return;
  std::vector<uint8_t> answer(packet, packet + length);
  g_layer->AvdtpReceivedDiscoverResponse(answer);
  for (const auto& [seid, sep] : g_layer->RemoteSeps()) {
    if (sep.GetTransactionId() == AvdtpSep::kNone) continue;
    answer[0] = static_cast<uint8_t>(sep.GetTransactionId() << 4 | (answer[0] & 0x0F));
    g_layer->AvdtpReceivedGetAllCapabilitiesResponse(answer);
    break;
  }
}

// Control channel 0, as an accepted incoming channel; the driver knows no
// such channel, so what the layer sends there fails.
void AcceptChannelZero() {
  DeviceIoControlPacket accept(QEV_IOCTL_AUDIO_ACCEPT_CONTROL_CHANNEL, QEV_L2CAP_RECORD_SIZE,
                               QEV_L2CAP_RECORD_SIZE, false);
  accept.m_pInBuffer[0] = 1;
  accept.m_bytesReturned = QEV_L2CAP_RECORD_SIZE;
  g_layer->HandleDeviceIoControl(&accept);
}

// Runs what the last step caused: the layer's finished requests and the
// events, and what they cause in turn, until nothing is left.
void Settle() {
  while (g_layer->RunPending() + EventManager::Instance()->DeliverPending() != 0) {
  }
}

void SetUpOnce() {
  DebugLevel = 0;  // traces are not formatted at all
  RegistryManager::UseStore(plat::registry::Store::InMemory());
  Profile::SetCompletionsRunByCaller(true);
}

void Begin() {
  // An event bus of the input's own (its queues and handles start afresh).
  EventManager::Instance()->SetDeliveryByCaller(true);
  g_driver_owner =
      std::make_shared<plat::bt_profile_driver::ProfileDriverDevice>(kAddress, u"Fuzz");
  g_driver = g_driver_owner.get();
  plat::devio::RegisterInterface(L"{6994ad04-93ef-11d0-a3cc-00a0c9223196}", kPath, g_driver_owner,
                                 L"");
  g_layer_owner = std::make_shared<FuzzLayer>(kPath, &g_recipient);
  g_layer = g_layer_owner.get();
  if (!g_layer->Initialize()) __builtin_trap();
  // The driver's events (the phone's channels opening and closing) come to
  // the layer through its standing receive requests, as under the sink.
  if (!g_layer->L2capStartContinuousReaders()) __builtin_trap();
  Settle();
  AcceptChannelZero();
}

void End() {
  g_layer->Shutdown();
  Settle();
  g_layer = nullptr;
  g_layer_owner.reset();
  plat::devio::RemoveInterface(kPath);
  g_driver = nullptr;
  g_driver_owner.reset();
  EventManager::CleanUp();
}

// Brings the stream to `state` through allowed moves, with or without a
// remote end point configured.
void Prepare(AvdtpState state, bool remote_in_use) {
  if (g_layer->AvdtpGetState() != AVDTP_STATE_IDLE) {
    if (g_layer->AvdtpGetState() != AVDTP_STATE_ABORTING) {
      g_layer->AvdtpSetState(AVDTP_STATE_ABORTING);
    }
    g_layer->AvdtpSetState(AVDTP_STATE_IDLE);
  }
  g_layer->RemoteSeps().clear();
  if (remote_in_use) {
    AvdtpSep sep;
    sep.SetSessionId(1);
    std::vector<uint8_t> codec(kSbcCodec, kSbcCodec + sizeof kSbcCodec);
    sep.SetServiceCategory(AVDTP_SERVICE_CATEGORY_MEDIA_CODEC, codec);
    g_layer->RemoteSeps().emplace(1, sep);
    g_layer->AvdtpInitializeConfiguration();
  }
  static const AvdtpState kPaths[][3] = {
      {},
      {},
      {AVDTP_STATE_CONFIGURED},
      {AVDTP_STATE_CONFIGURED, AVDTP_STATE_OPEN},
      {AVDTP_STATE_CONFIGURED, AVDTP_STATE_OPEN, AVDTP_STATE_STREAMING},
      {AVDTP_STATE_CONFIGURED, AVDTP_STATE_OPEN, AVDTP_STATE_CLOSED},
      {AVDTP_STATE_ABORTING},
  };
  for (AvdtpState s : kPaths[state]) {
    if (s != AVDTP_STATE_INVALID) g_layer->AvdtpSetState(s);
  }
}

void FeedCapabilities(const uint8_t* data, size_t size) {
  std::vector<avdtp::CapabilityElement> elements;
  size_t stopped_at = 0;
  avdtp::WalkCapabilityElements({data, size}, &elements, &stopped_at);
  g_layer->RemoteSeps().clear();
  uint8_t seid = 1;
  for (const auto& e : elements) {
    if (e.category != AVDTP_SERVICE_CATEGORY_MEDIA_CODEC) continue;
    AvdtpSep sep;
    sep.SetSessionId(seid);
    std::vector<uint8_t> element(e.bytes.begin(), e.bytes.end());
    sep.SetServiceCategory(e.category, element);
    g_layer->RemoteSeps().emplace(seid++, sep);
  }
  g_layer->AvdtpInitializeConfiguration();
}

// ---- Session mode ------------------------------------------------------------

// An L2CAP event record handed to the layer in this thread. The record says
// `length` bytes even when it holds fewer (a record's data area is bounded),
// as a driver's record could.
void Record(uint16_t event, uint16_t channel, const uint8_t* data, size_t length) {
  DeviceIoControlPacket record(QEV_IOCTL_L2CAP_RECEIVE_EVENT, 0, QEV_L2CAP_RECORD_SIZE, false);
  plat::bytes::StoreLe16(record.m_pOutBuffer, event);
  plat::bytes::StoreLe16(record.m_pOutBuffer + QEV_L2CAP_EVENT_CHANNEL_OFFSET, channel);
  const size_t copied = length < QEV_L2CAP_MAX_DATA ? length : QEV_L2CAP_MAX_DATA;
  if (copied != 0) std::memcpy(record.m_pOutBuffer + QEV_L2CAP_EVENT_DATA_OFFSET, data, copied);
  plat::bytes::StoreLe32(record.m_pOutBuffer + QEV_L2CAP_RECORD_LENGTH_OFFSET,
                         static_cast<uint32_t>(length));
  record.m_bytesReturned = QEV_L2CAP_RECORD_SIZE;
  g_layer->HandleDeviceIoControl(&record);
}

// What the layer wrote since the last call; the last signalling packet is
// kept for the phone to answer.
std::vector<uint8_t> g_last_sent;
void TakeWritten() {
  while (auto data = g_driver->Peer().WaitData(std::chrono::milliseconds(0))) {
    if (!data->bytes.empty()) g_last_sent = std::move(data->bytes);
  }
}

// The phone opens an AVDTP channel: the layer accepts it as its control
// channel, or as its media channel once it has one, and refuses a third.
void PhoneConnects() {
  g_driver->Peer().ConnectChannel(QEV_PSM_AVDTP);
  Settle();
}

// The phone closes a channel the layer holds.
void PhoneCloses(bool media) {
  const uint16_t id = media ? g_layer->MediaChannelId() : g_layer->ControlChannelId();
  if (id == AvdtpProtocol::kNoChannel || !g_driver->Peer().IsChannelOpen(id)) return;
  g_driver->Peer().CloseChannel(id);
  Settle();
}

// The phone grants the oldest channel the layer asked for (its own control
// or media channel request), and the layer takes the channel (or refuses
// a number other than the driver's AVDTP channels 0 and 1).
void PhoneGrantsChannel() {
  const auto request = g_driver->Peer().WaitChannelRequest(std::chrono::milliseconds(0));
  if (!request) return;
  g_driver->Peer().AcceptChannel();
  Settle();
}

// This side connects: it asks for a control channel, which the phone grants
// (after any channel the layer asked for earlier; while the layer holds both
// of the driver's AVDTP channel numbers the grant carries one it refuses).
void LocalConnects() {
  if (g_layer->AvdtpConnect() != plat::S_OK) return;
  for (int i = 0; i < 4 && g_driver->Peer().WaitChannelRequest(std::chrono::milliseconds(0)); ++i) {
    PhoneGrantsChannel();
  }
}

void LocalRequest(uint8_t choice) {
  switch (choice % 13) {
    case 0: g_layer->AvdtpDiscoverRequest(); break;
    case 1: g_layer->AvdtpGetCapabilitiesRequest(static_cast<uint8_t>(choice >> 4)); break;
    case 2: g_layer->AvdtpGetAllCapabilitiesRequest(static_cast<uint8_t>(choice >> 4)); break;
    case 3: g_layer->AvdtpSetConfigurationRequest(); break;
    case 4: g_layer->AvdtpOpenRequest(); break;
    case 5: g_layer->AvdtpStartRequest(); break;
    case 6: g_layer->AvdtpSuspendRequest(); break;
    case 7: g_layer->AvdtpCloseRequest(); break;
    case 8: LocalConnects(); break;
    case 9: g_layer->AvdtpDisconnect(); break;
    case 10: g_layer->AvdtpInitializeConfiguration(); break;
    case 11: PhoneGrantsChannel(); break;
    default: Prepare(static_cast<AvdtpState>(1 + (choice >> 4) % 6), false); break;
  }
}

// Ends a session: the phone refuses the channel requests left and closes
// every channel the layer holds.
void EndSession() {
  // Channel requests nobody answered are refused, so none is left over.
  while (g_driver->Peer().WaitChannelRequest(std::chrono::milliseconds(0))) {
    g_driver->Peer().RejectChannel();
  }
  PhoneCloses(true);
  PhoneCloses(false);
  for (const uint16_t id : {g_layer->MediaChannelId(), g_layer->ControlChannelId()}) {
    if (id != AvdtpProtocol::kNoChannel) Record(QEV_L2CAP_EVT_DISCONNECT, id, nullptr, 0);
  }
  Settle();
  TakeWritten();
  fuzz::Renew(g_last_sent);
}

// Steps, each a byte (its value modulo 7) and operands:
//   0: the phone's bytes on the control channel: a length byte, the bytes
//   1: the phone answers this side's last command: a byte whose low two bits
//      are the message type, a length byte, the parameters
//   2: this side's request chosen by the next byte (LocalRequest)
//   3: the phone opens a channel
//   4: the phone closes the control channel (next byte even) or the media one
//   5: a link event the layer does not expect, chosen by the next byte: a
//      disconnect or data of an unknown channel, an event it does not handle
//      (the phone opens channels with step 3)
//   6: the remote end points become the codec elements found in the next
//      length byte's bytes (as a capability list)
void Session(const uint8_t* data, size_t size) {
  Record(QEV_L2CAP_EVT_DISCONNECT, g_layer->ControlChannelId(), nullptr, 0);
  PhoneConnects();
  size_t i = 0;
  auto take = [&](size_t wanted, size_t* got) {
    *got = wanted <= size - i ? wanted : size - i;
    const uint8_t* at = data + i;
    i += *got;
    return at;
  };
  while (i < size) {
    const uint8_t step = data[i++];
    const uint8_t arg = i < size ? data[i++] : 0;
    size_t n = 0;
    switch (step % 7) {
      case 0: {
        const uint8_t* bytes = take(arg, &n);
        Record(QEV_L2CAP_EVT_READ, g_layer->ControlChannelId(), bytes, n);
        break;
      }
      case 1: {
        const uint8_t length = i < size ? data[i++] : 0;
        const uint8_t* params = take(length, &n);
        std::vector<uint8_t> answer(2 + n);
        const uint8_t label = g_last_sent.empty() ? 0 : avdtp::LabelOf(g_last_sent);
        answer[0] = static_cast<uint8_t>(label << 4 | (arg & 3));
        answer[1] = g_last_sent.size() >= 2 ? g_last_sent[1] : arg;
        if (n != 0) std::memcpy(answer.data() + 2, params, n);
        Record(QEV_L2CAP_EVT_READ, g_layer->ControlChannelId(), answer.data(), answer.size());
        break;
      }
      case 2: LocalRequest(arg); break;
      case 3: PhoneConnects(); break;
      case 4: PhoneCloses((arg & 1) != 0); break;
      case 5: {
        const uint8_t bytes[2] = {arg, static_cast<uint8_t>(arg >> 4)};
        // Incoming connections come from the phone only (PhoneConnects): an
        // accept the driver has no offer for would stay pending until the
        // layer's shutdown.
        static const uint16_t kEvents[] = {QEV_L2CAP_EVT_DISCONNECT, QEV_L2CAP_EVT_READ, 0x7777};
        Record(kEvents[arg % 3], static_cast<uint16_t>(0x200 + (arg >> 2)), bytes, sizeof bytes);
        break;
      }
      default: {
        const uint8_t* bytes = take(arg, &n);
        FeedCapabilities(bytes, n);
        break;
      }
    }
    Settle();
    TakeWritten();
  }
  EndSession();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ForgetCheckedTypes();
  static const bool once = (SetUpOnce(), true);
  (void)once;
  if (size < 1) return 0;
  Begin();
  const uint8_t control = data[0];
  if ((control & 0x80) != 0) {
    const uint8_t test_case = control & 0x1F;
    SetTestCase(test_case < 18 ? test_case : 0);
    Session(data + 1, size - 1);
    End();
    return 0;
  }
  const uint8_t* packet = data + 1;
  const size_t length = size - 1;
  const auto state = static_cast<AvdtpState>(1 + (control & 0x7) % 6);
  const bool remote_in_use = (control & 0x8) != 0;
  SetTestCase((control & 0x20) != 0 && length != 0 ? packet[length - 1] % 18 : 0);

  Prepare(state, remote_in_use);
  g_layer->AvdtpMessageHandler(packet, length);
  Settle();

  // The same bytes as the driver's receive-event record of a READ.
  Prepare(state, remote_in_use);
  Record(QEV_L2CAP_EVT_READ, (control & 0x10) != 0 ? 1 : 0, packet, length);
  Settle();

  Prepare(AVDTP_STATE_IDLE, false);
  PlayInitiatorAnswers(packet, length);
  Settle();

  FeedCapabilities(packet, length);
  End();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::PlayNamedInputs(*argc, *argv);
  return 0;
}
