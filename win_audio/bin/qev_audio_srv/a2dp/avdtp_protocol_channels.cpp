// The layer's view of its two channels: the completions of its channel
// requests and the driver's L2CAP events (incoming connections, disconnects,
// received signalling data).
#include "common/debug_trace.h"
#include "common/scoped_trace.h"
#include "platform/interfaces/bt_profile_driver.h"
#include "platform/os/bytes.h"
#include "platform/os/win_errors.h"
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_protocol.h"

namespace {

constexpr uint32_t kCat = TRACE_CAT_SERVICE;
constexpr uint32_t kError = TRACE_LEVEL_ERROR;
constexpr uint32_t kInfo = TRACE_LEVEL_INFO;
using Lock = std::lock_guard<std::recursive_mutex>;

// Bytes a channel completion's output carries: channel number and MTU.
constexpr uint32_t kChannelOutputSize = 4;

// Selects which stored number a completion fills: m_controlChannelId or m_mediaChannelId.
enum class Target { kControl, kMedia };

// One row per channel request whose completion is handled here. The row alone decides the trace
// text, the field to fill and which input checks apply.
struct ChannelCode {
  uint32_t code;
  const char* received;  // fixed trace text
  Target target;
  bool accept;  // an accept carries its flag in the input
};

// A new channel request needs a row here, otherwise HandleDeviceIoControl refuses its completion
// with E_INVALIDARG. The two plain L2CAP codes fill the control channel, just like the audio
// control codes. Each text is used as a format string with the method name as its one argument, so
// it must hold exactly one %s.
constexpr ChannelCode kChannelCodes[] = {
    {QEV_IOCTL_AUDIO_CREATE_CONTROL_CHANNEL,
     "%s Received [QEV_IOCTL_AUDIO_CREATE_CONTROL_CHANNEL]\n", Target::kControl, false},
    {QEV_IOCTL_AUDIO_CREATE_MEDIA_CHANNEL, "%s Received [QEV_IOCTL_AUDIO_CREATE_MEDIA_CHANNEL]\n",
     Target::kMedia, false},
    {QEV_IOCTL_L2CAP_CREATE_CHANNEL, "%s Received [QEV_IOCTL_L2CAP_CREATE_CHANNEL]\n",
     Target::kControl, false},
    {QEV_IOCTL_AUDIO_ACCEPT_CONTROL_CHANNEL,
     "%s Received [QEV_IOCTL_AUDIO_ACCEPT_CONTROL_CHANNEL]\n", Target::kControl, true},
    {QEV_IOCTL_AUDIO_ACCEPT_MEDIA_CHANNEL, "%s Received [QEV_IOCTL_AUDIO_ACCEPT_MEDIA_CHANNEL]\n",
     Target::kMedia, true},
    {QEV_IOCTL_L2CAP_CREATE_CHANNEL_RESPONSE,
     "%s Received [QEV_IOCTL_L2CAP_CREATE_CHANNEL_RESPONSE]\n", Target::kControl, true},
};

// Returns a pointer into the static table, or null for a code without a row.
// HandleChannelCompletion relies on the null case having been filtered out before it is called.
const ChannelCode* ChannelCodeOf(uint32_t code) {
  for (const ChannelCode& c : kChannelCodes) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

}  // namespace

// Sorts a packet by its control code. A receive event goes to HandleL2capEvent, and a code found
// in kChannelCodes goes to HandleChannelCompletion. No lock is taken at this level; the methods
// below take m_lock where they touch the fields.
uint32_t AvdtpProtocol::HandleDeviceIoControl(const DeviceIoControlPacket* packet) {
  ScopedTrace trace("AvdtpProtocol::DeviceIoControlHandler", kCat);
  if (packet == nullptr || !packet->IsValid()) {
    DebugTrace(kError, kCat, "%s Received invalid packet\n", trace.name());
    return trace.Return(plat::E_FAIL);
  }
  // Tested before the table lookup because its output is an event record, not a channel number and
  // MTU.
  if (packet->m_ioControlCode == QEV_IOCTL_L2CAP_RECEIVE_EVENT) {
    DebugTrace(kInfo, kCat, "%s Received [QEV_IOCTL_L2CAP_RECEIVE_EVENT]\n", trace.name());
    return trace.Return(HandleL2capEvent(trace.name(), *packet));
  }
  const ChannelCode* code = ChannelCodeOf(packet->m_ioControlCode);
  if (code == nullptr) {
    DebugTrace(kError, kCat, "%s Unhandled device control code 0x%x\n", trace.name(),
               packet->m_ioControlCode);
    return trace.Return(plat::E_INVALIDARG);
  }
  DebugTrace(kInfo, kCat, code->received, trace.name());
  return trace.Return(HandleChannelCompletion(trace.name(), *packet));
}

// A channel number is taken only from a request that succeeded and returned it.
uint32_t AvdtpProtocol::HandleChannelCompletion(const char* name,
                                                const DeviceIoControlPacket& packet) {
  // The lookup cannot give null here, since HandleDeviceIoControl found the same code just before
  // the call.
  const ChannelCode& code = *ChannelCodeOf(packet.m_ioControlCode);
  // Tests only the room in the buffer. How much the driver really wrote is tested further down
  // through m_bytesReturned.
  const bool hasOutput =
      packet.m_pOutBuffer != nullptr && packet.m_outBufferSize >= kChannelOutputSize;
  // The accept flag is read from the first input byte below, so that byte must exist.
  if (code.accept && (packet.m_pInBuffer == nullptr || packet.m_inBufferSize < 1)) {
    DebugTrace(kError, kCat,
               "%s Invalid packet parameter for QEV_L2CAP_CREATE_CHANNEL_RESPONSE_REQ\n", name);
    return plat::E_FAIL;
  }
  if (code.accept && !hasOutput) {
    DebugTrace(kError, kCat,
               "%s Invalid packet parameter for QEV_L2CAP_CREATE_CHANNEL_RESPONSE_RSP\n", name);
    return plat::E_FAIL;
  }
  // A zero flag means the incoming channel was refused, so there is no number to store and the
  // completion counts as handled. The status and the returned length are not looked at in this
  // case.
  if (code.accept && packet.m_pInBuffer[0] == 0) {
    DebugTrace(kError, kCat, "%s No channel to set\n", name);
    return plat::S_OK;
  }
  // For an accept the buffer is already known to be large enough, so only the status and the
  // returned length can fail here. A 4-byte buffer with m_bytesReturned of 2 is refused, because
  // its last bytes were not written by this completion.
  if (!hasOutput || packet.m_status != 0 || packet.m_bytesReturned < kChannelOutputSize) {
    DebugTrace(kError, kCat,
               code.accept ? "%s Invalid packet parameter for "
                             "QEV_L2CAP_CREATE_CHANNEL_RESPONSE_RSP\n"
                           : "%s Invalid packet parameter for QEV_IOCTL_L2CAP_CREATE_CHANNEL\n",
               name);
    return plat::E_FAIL;
  }
  // The number is the first two bytes, low byte first: 01 00 gives channel 1. The MTU behind it is
  // not read.
  const uint16_t channel = plat::bytes::LoadLe16(packet.m_pOutBuffer);
  // Only 0 and 1 pass. Storing 2 would look the same as having no channel.
  if (channel >= kNoChannel) {
    DebugTrace(kError, kCat, "%s Invalid channel id %lu\n", name,
               static_cast<unsigned long>(channel));
    return plat::E_FAIL;
  }
  {
    // The test of the old number, its close and the store of the new one form one step under the
    // lock.
    Lock lock(m_lock);
    uint16_t& field = code.target == Target::kControl ? m_controlChannelId : m_mediaChannelId;
    // The old channel is closed before its number is overwritten, as the layer would have no way
    // to name it afterwards. A failed close is only traced, and the new channel is still taken.
    if (field != kNoChannel) {
      DebugTrace(TRACE_LEVEL_WARNING, kCat, "%s Channel already in use\n", name);
      if (!L2capCloseChannel(field)) {
        DebugTrace(kError, kCat, "%s Failed to close L2CAP channel\n", name);
      }
      field = kNoChannel;
    }
    DebugTrace(kInfo, kCat, "%s Setting channel to %lu\n", name,
               static_cast<unsigned long>(channel));
    field = channel;
  }
  // Must follow the store, since answers to the held messages go out on the control channel. It
  // also precedes the state test below, so a held message that moves the stream out of IDLE keeps
  // DISCOVER from being sent.
  if (code.target == Target::kControl) HandleEarlyPackets(name, channel);
  // Only a control channel that this side created starts the set-up chain; after an accepted one
  // the layer sends no DISCOVER here. If the request fails, the error is returned but the channel
  // stays stored.
  if (packet.m_ioControlCode == QEV_IOCTL_AUDIO_CREATE_CONTROL_CHANNEL &&
      AvdtpGetState() == AVDTP_STATE_IDLE) {
    DebugTrace(kInfo, kCat, "%s Attempting to automatically connect to remote device\n", name);
    const uint32_t result = AvdtpDiscoverRequest();
    if (result != plat::S_OK) {
      DebugTrace(kError, kCat, "%s Failed to send discover request with status 0x%x\n", name,
                 result);
      return result;
    }
  }
  TraceStateLine(name);
  return plat::S_OK;
}

// Event records are used only whole, with a data length that fits them.
uint32_t AvdtpProtocol::HandleL2capEvent(const char* name, const DeviceIoControlPacket& packet) {
  // The pointer, size and status tests come first so that the record check reads only a buffer
  // that exists and was filled by a successful request.
  if (packet.m_pOutBuffer == nullptr || packet.m_outBufferSize < QEV_L2CAP_RECORD_SIZE ||
      packet.m_status != 0 ||
      !IsUsableL2capEventRecord(packet.m_pOutBuffer, packet.m_bytesReturned)) {
    DebugTrace(kError, kCat, "%s Invalid packet parameter for QEV_IOCTL_L2CAP_CREATE_CHANNEL\n",
               name);
    return plat::E_FAIL;
  }
  const uint8_t* record = packet.m_pOutBuffer;
  const uint16_t event = plat::bytes::LoadLe16(record);
  const uint16_t channel = plat::bytes::LoadLe16(record + QEV_L2CAP_EVENT_CHANNEL_OFFSET);
  uint32_t result = plat::S_OK;
  switch (event) {
    case QEV_L2CAP_EVT_INCOMING_CON_REQ:
      DebugTrace(kInfo, kCat, "%s Received event [QEV_L2CAP_EVT_INCOMING_CON_REQ]\n", name);
      result = HandleIncomingConnection();
      break;
    case QEV_L2CAP_EVT_DISCONNECT:
      DebugTrace(kInfo, kCat, "%s Received event [QEV_L2CAP_EVT_DISCONNECT]\n", name);
      // Returns directly because HandleDisconnect writes the state line itself.
      return HandleDisconnect(name, channel);
    case QEV_L2CAP_EVT_READ: {
      DebugTrace(kInfo, kCat, "%s Received event [QEV_L2CAP_EVT_READ]\n", name);
      const uint32_t length = plat::bytes::LoadLe32(record + QEV_L2CAP_RECORD_LENGTH_OFFSET);
      // Channel 2 is "no channel": it never matches an absent control channel.
      if (channel >= kNoChannel || channel != ControlChannelId()) {
        // A held packet counts as success. With control channel 0 in place, data on channel 1 is
        // not held and ends in E_FAIL.
        if (HoldEarlyPacket(name, channel, record + QEV_L2CAP_EVENT_DATA_OFFSET, length)) break;
        // Signalling travels on the control channel only.
        DebugTrace(kError, kCat, "%s Invalid channel id %lu\n", name,
                   static_cast<unsigned long>(channel));
        return plat::E_FAIL;
      }
      const uint32_t handled = AvdtpMessageHandler(record + QEV_L2CAP_EVENT_DATA_OFFSET, length);
      // Any failure code of the message handler is traced as it is, but reaches the caller as
      // E_FAIL.
      if (AvdtpFailed(handled)) {
        DebugTrace(kError, kCat, "%s AvdtpMessageHandler failed with status 0x%x\n", name, handled);
        result = plat::E_FAIL;
      }
      break;
    }
    default: DebugTrace(kInfo, kCat, "%s Unhandled L2CAP event 0x%x.\n", name, event); break;
  }
  TraceStateLine(name);
  return result;
}

// Data on a channel the layer does not know yet, while it has no control
// channel, is kept for the accept that is still to complete.
bool AvdtpProtocol::HoldEarlyPacket(const char* name, uint16_t channel, const uint8_t* data,
                                    uint32_t length) {
  Lock lock(m_lock);
  // The limit of four packets is shared by both channel numbers. On false nothing is stored, and
  // the caller reports the packet as one for an invalid channel.
  if (m_controlChannelId != kNoChannel || channel >= kNoChannel ||
      m_earlyPackets.size() >= kEarlyPackets) {
    return false;
  }
  // The bytes are copied because the record belongs to the driver packet, which is freed when
  // DeviceIoControlHandler returns.
  m_earlyPackets.emplace_back(channel, std::vector<uint8_t>(data, data + length));
  DebugTrace(kInfo, kCat, "%s Holding a packet of channel %lu until the channel is set\n", name,
             static_cast<unsigned long>(channel));
  return true;
}

// The held packets of the new control channel are handled in their order;
// those of any other channel are dropped.
void AvdtpProtocol::HandleEarlyPackets(const char* name, uint16_t channel) {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> held;
  {
    Lock lock(m_lock);
    // The swap empties the shared list in one step under the lock. The loop then walks a private
    // list, which nothing done by AvdtpMessageHandler can change.
    held.swap(m_earlyPackets);
  }
  for (const auto& [from, bytes] : held) {
    // If packets of channels 0 and 1 were held and 0 became the control channel, those of 1 are
    // dropped here.
    if (from != channel) {
      DebugTrace(kError, kCat, "%s Invalid channel id %lu\n", name,
                 static_cast<unsigned long>(from));
      continue;
    }
    const uint32_t handled = AvdtpMessageHandler(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // A failed message does not stop the ones after it, and the caller is not told.
    if (AvdtpFailed(handled)) {
      DebugTrace(kError, kCat, "%s AvdtpMessageHandler failed with status 0x%x\n", name, handled);
    }
  }
}

// The first incoming channel of a device is its control channel, the second
// its media channel; a third is refused.
uint32_t AvdtpProtocol::HandleIncomingConnection() {
  Lock lock(m_lock);
  bool sent;
  // Only the request is sent here. The field stays at kNoChannel until the accept completes in
  // HandleChannelCompletion, and data arriving in between is what HoldEarlyPacket keeps.
  if (m_controlChannelId == kNoChannel) {
    sent = AudioAcceptControlChannel(1);
  } else if (m_mediaChannelId == kNoChannel) {
    sent = AudioAcceptMediaChannel();
  } else {
    // The 0 flag refuses the channel.
    sent = AudioAcceptControlChannel(0);
  }
  // Tells only whether the request could be sent; the outcome comes with its completion.
  return sent ? plat::S_OK : plat::E_FAIL;
}

// Losing the control channel takes down the media channel and the stream as well, while losing the
// media channel only clears its number.
uint32_t AvdtpProtocol::HandleDisconnect(const char* name, uint16_t channel) {
  Lock lock(m_lock);
  // Without this test, channel 2 would equal an unset m_controlChannelId and run the whole control
  // teardown.
  if (channel >= kNoChannel) {
    DebugTrace(kError, kCat, "%s Invalid channel id %lu\n", name,
               static_cast<unsigned long>(channel));
    return plat::E_FAIL;
  }
  // Channel numbers are reused, so a packet left over from the lost channel would otherwise be
  // replayed on the next one with the same number.
  std::erase_if(m_earlyPackets, [channel](const auto& held) { return held.first == channel; });
  uint32_t result = plat::S_OK;
  if (channel == m_controlChannelId) {
    DebugTrace(kError, kCat, "%s Control channel disconnected %lu\n", name,
               static_cast<unsigned long>(channel));
    DebugTrace(kInfo, kCat, "%s Closing open control channel %i\n", name, m_controlChannelId);
    if (!L2capCloseChannel(m_controlChannelId)) {
      DebugTrace(kError, kCat, "%s Failed to close L2CAP control channel\n", name);
      result = plat::E_FAIL;
    }
    // Cleared even when the close failed, so that the next incoming connection is taken as the
    // control channel again.
    m_controlChannelId = kNoChannel;
    if (m_mediaChannelId != kNoChannel) {
      DebugTrace(kInfo, kCat, "%s Closing open media channel %i\n", name, m_mediaChannelId);
      if (!L2capCloseChannel(m_mediaChannelId)) {
        DebugTrace(kError, kCat, "%s Failed to close L2CAP media channel\n", name);
        result = plat::E_FAIL;
      }
    }
    m_mediaChannelId = kNoChannel;
    // IDLE is reached through ABORTING: from STREAMING both changes run, from ABORTING only the
    // second. A failed first change is traced and IDLE is tried all the same. Both channel numbers
    // are already kNoChannel when the state callbacks run.
    if (m_streamState != AVDTP_STATE_IDLE) {
      if (m_streamState != AVDTP_STATE_ABORTING) {
        const uint32_t aborting = AvdtpSetState(AVDTP_STATE_ABORTING);
        if (aborting != plat::S_OK) {
          DebugTrace(kError, kCat, "%s AVDTP failed to transition to new state with status 0x%x\n",
                     name, aborting);
        }
      }
      result = AvdtpSetState(AVDTP_STATE_IDLE);
      if (result != plat::S_OK) {
        DebugTrace(kError, kCat, "%s AVDTP failed to transition to new state with status 0x%x\n",
                   name, result);
      }
    }
  } else if (channel == m_mediaChannelId) {
    DebugTrace(kError, kCat, "%s Media channel disconnected %lu\n", name,
               static_cast<unsigned long>(channel));
    // The stream state is not touched here. With the control channel still up, the next incoming
    // channel becomes the media channel.
    m_mediaChannelId = kNoChannel;
  } else {
    // Reached for a valid number that neither field holds, such as 1 when control is 0 and there
    // is no media channel.
    DebugTrace(TRACE_LEVEL_WARNING, kCat, "%s Unknown channel disconnected %lu\n", name,
               static_cast<unsigned long>(channel));
    return plat::E_FAIL;
  }
  TraceStateLine(name);
  return result;
}
