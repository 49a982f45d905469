// The service records our SDP driver publishes on the local radio, built as
// data-element streams: the start-up audio record (published when the
// device starts), the hands-free-unit record (record type 1) and the
// message-notification-server record (record type 0), the last two from the
// channel and features a caller asks for.
//
// A record is a sequence of (UINT16 attribute ID, value) pairs in ascending
// ID order. UUIDs, attribute IDs, versions and service names are fixed
// texts that remote devices match: they must not change.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/os/service_classes.h"
#include "win_audio/bin/qevsdp/sdp_element.h"

namespace qev::sdp {

// Attribute IDs.
inline constexpr uint16_t kServiceClassIdList = 0x0001;
inline constexpr uint16_t kProtocolDescriptorList = 0x0004;
inline constexpr uint16_t kLanguageBaseAttributeIdList = 0x0006;
inline constexpr uint16_t kProfileDescriptorList = 0x0009;
inline constexpr uint16_t kServiceName = 0x0100;
inline constexpr uint16_t kHandsFreeSupportedFeatures = 0x0311;
inline constexpr uint16_t kMapSupportedFeatures = 0x0317;

// Service class and protocol UUIDs.
inline constexpr uint16_t kUuidL2cap = 0x0100;
inline constexpr uint16_t kUuidRfcomm = 0x0003;
inline constexpr uint16_t kUuidObex = 0x0008;
inline constexpr uint16_t kUuidAvdtp = 0x0019;
inline constexpr uint16_t kUuidHandsFree = plat::service_class::kHandsFree;
inline constexpr uint16_t kUuidGenericAudio = 0x1203;
inline constexpr uint16_t kUuidMessageNotificationServer =
    plat::service_class::kMessageNotificationServer;
inline constexpr uint16_t kUuidMessageAccessProfile = plat::service_class::kMessageAccessProfile;
inline constexpr uint16_t kUuidAdvancedAudioDistribution =
    plat::service_class::kAdvancedAudioDistribution;

std::vector<uint8_t> BuildStartupRecord();
std::vector<uint8_t> BuildHandsFreeRecord(uint8_t channel, uint16_t features);
std::vector<uint8_t> BuildMnsRecord(uint8_t channel, uint32_t features);

// The channel of a protocol descriptor list shaped as these records write it:
// { {L2CAP, ...}, {RFCOMM (UUID16 0x0003), UINT8 channel}, ... }; nothing for
// another shape.
std::optional<uint8_t> RfcommChannelOf(const Element& list);

}  // namespace qev::sdp
