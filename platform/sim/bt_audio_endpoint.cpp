#include "platform/sim/bt_audio_endpoint.h"

#include <utility>

#include "platform/interfaces/bt_audio_endpoints.h"
#include "platform/os/bytes.h"

namespace plat::bt_audio_endpoint {

namespace {

// AVDTP signalling as the driver reads it: byte 0 holds the transaction
// label (bits 7..4), the packet type (bits 3..2, 0 for a single packet) and
// the message type (bits 1..0); byte 1 the signal (bits 5..0).
constexpr uint8_t kCommand = 0;
constexpr uint8_t kAccept = 2;
constexpr uint8_t kReject = 3;
constexpr uint8_t kSetConfiguration = 0x03;
constexpr uint8_t kMediaCodecCategory = 0x07;
constexpr uint8_t kVendorCodec = 0xFF;
constexpr uint32_t kAptxVendor = 0x0000004F;
constexpr uint16_t kAptxCodec = 0x0001;
// The MEDIA_CODEC element of aptX: media type, codec type, vendor id (4),
// codec id (2), the sampling and channel byte.
constexpr size_t kAptxElementLength = 9;

struct Header {
  uint8_t label;
  uint8_t message_type;
  uint8_t signal;
};

std::optional<Header> SinglePacketHeader(std::span<const uint8_t> packet) {
  if (packet.size() < 2 || (packet[0] & 0x0C) != 0) return std::nullopt;
  return Header{static_cast<uint8_t>(packet[0] >> 4), static_cast<uint8_t>(packet[0] & 0x03),
                static_cast<uint8_t>(packet[1] & 0x3F)};
}

}  // namespace

bool IsAptxSetConfiguration(std::span<const uint8_t> packet) {
  const std::optional<Header> header = SinglePacketHeader(packet);
  if (!header || header->message_type != kCommand || header->signal != kSetConfiguration) {
    return false;
  }
  // The elements follow the two SEID bytes; a later MEDIA_CODEC element
  // replaces an earlier one, as the acceptor reads them.
  std::span<const uint8_t> codec;
  size_t at = 4;
  while (at + 2 <= packet.size()) {
    const size_t length = packet[at + 1];
    if (at + 2 + length > packet.size()) return false;
    if (packet[at] == kMediaCodecCategory) codec = packet.subspan(at + 2, length);
    at += 2 + length;
  }
  return at == packet.size() && codec.size() >= kAptxElementLength && codec[1] == kVendorCodec &&
         bytes::LoadLe32(&codec[2]) == kAptxVendor && bytes::LoadLe16(&codec[6]) == kAptxCodec;
}

AudioEndpoint::AudioEndpoint(std::shared_ptr<registry::Store> store, uint64_t address,
                             std::string description)
    : store_(std::move(store)),
      address_(address),
      path_(qev_audio_endpoints::EndpointPath(address)) {
  qev_audio_endpoints::Publish(*store_, path_, description, address_);
}

AudioEndpoint::~AudioEndpoint() { qev_audio_endpoints::Withdraw(*store_, path_); }

bool AudioEndpoint::Signalling(Side from, std::span<const uint8_t> packet) {
  const std::optional<Header> header = SinglePacketHeader(packet);
  if (!header || header->signal != kSetConfiguration) return false;
  if (header->message_type == kCommand) {
    configurations_[from == Side::Peer][header->label] = IsAptxSetConfiguration(packet);
    return false;
  }
  if (header->message_type != kAccept && header->message_type != kReject) return false;
  // The answer comes from the side that did not configure.
  std::optional<bool>& waiting = configurations_[from == Side::Local][header->label];
  const bool aptx = header->message_type == kAccept && waiting.value_or(false);
  waiting.reset();
  return aptx && qev_audio_endpoints::RaiseAptxInUse(*store_, path_, address_) == 0;
}

}  // namespace plat::bt_audio_endpoint
