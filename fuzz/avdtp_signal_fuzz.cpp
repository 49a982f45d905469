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
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/debug_trace.h"
#include "common/registry_manager.h"
#include "common/registry_manager_service.h"
#include "platform/interfaces/bt_profile_driver.h"
#include "platform/os/bytes.h"
#include "platform/os/devio.h"
#include "platform/os/registry.h"
#include "platform/sim/bt_profile_driver.h"
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_codec.h"
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_protocol.h"

namespace {

class FuzzLayer : public AvdtpProtocol {
 public:
  using AvdtpProtocol::AvdtpProtocol;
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

// Kept for the whole process and never destroyed: the event bus it is
// subscribed to may be gone by the time static objects are destroyed.
FuzzLayer* g_layer = nullptr;

// The switch's value in the settings store, written only when it changes.
void SetTestCase(uint32_t value) {
  static uint32_t current = 0;
  if (value == current) return;
  RegistryManagerService::Instance()->WriteKey("A2dpTestCase", value);
  current = value;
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

void SetUp() {
  DebugLevel = 0;  // traces are not formatted at all
  RegistryManager::UseStore(plat::registry::Store::InMemory());
  auto driver = std::make_shared<plat::bt_profile_driver::ProfileDriverDevice>(kAddress, u"Fuzz");
  plat::devio::RegisterInterface(L"{6994ad04-93ef-11d0-a3cc-00a0c9223196}", kPath, driver, L"");
  static auto* recipient = new NullRecipient();
  static auto* layer =
      new std::shared_ptr<FuzzLayer>(std::make_shared<FuzzLayer>(kPath, recipient));
  g_layer = layer->get();
  if (!g_layer->Initialize()) __builtin_trap();
  // Control channel 0, as an accepted incoming channel.
  DeviceIoControlPacket accept(QEV_IOCTL_AUDIO_ACCEPT_CONTROL_CHANNEL, QEV_L2CAP_RECORD_SIZE,
                               QEV_L2CAP_RECORD_SIZE, false);
  accept.m_pInBuffer[0] = 1;
  accept.m_bytesReturned = QEV_L2CAP_RECORD_SIZE;
  g_layer->HandleDeviceIoControl(&accept);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_layer) SetUp();
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const uint8_t* packet = data + 1;
  const size_t length = size - 1;
  const auto state = static_cast<AvdtpState>(1 + (control & 0x7) % 6);
  const bool remote_in_use = (control & 0x8) != 0;
  SetTestCase((control & 0x20) != 0 && length != 0 ? packet[length - 1] % 18 : 0);

  Prepare(state, remote_in_use);
  g_layer->AvdtpMessageHandler(packet, length);

  // The same bytes as the driver's receive-event record of a READ.
  Prepare(state, remote_in_use);
  DeviceIoControlPacket record(QEV_IOCTL_L2CAP_RECEIVE_EVENT, 0, QEV_L2CAP_RECORD_SIZE, false);
  plat::bytes::StoreLe16(record.m_pOutBuffer, QEV_L2CAP_EVT_READ);
  plat::bytes::StoreLe16(record.m_pOutBuffer + QEV_L2CAP_EVENT_CHANNEL_OFFSET,
                         (control & 0x10) != 0 ? 1 : 0);
  const size_t copied = length < QEV_L2CAP_MAX_DATA ? length : QEV_L2CAP_MAX_DATA;
  if (copied != 0) std::memcpy(record.m_pOutBuffer + QEV_L2CAP_EVENT_DATA_OFFSET, packet, copied);
  plat::bytes::StoreLe32(record.m_pOutBuffer + QEV_L2CAP_RECORD_LENGTH_OFFSET,
                         static_cast<uint32_t>(length));
  record.m_bytesReturned = QEV_L2CAP_RECORD_SIZE;
  g_layer->HandleDeviceIoControl(&record);

  Prepare(AVDTP_STATE_IDLE, false);
  PlayInitiatorAnswers(packet, length);

  FeedCapabilities(packet, length);
  return 0;
}
