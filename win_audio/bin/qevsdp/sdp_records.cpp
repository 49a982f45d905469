/*
 * Builds three Bluetooth service records as encoded byte streams, and reads an RFCOMM channel back
 * out of a decoded protocol descriptor list. Each builder fills an attribute map with element
 * trees and hands it to EncodeRecord, which flattens and encodes it. The startup record takes no
 * input, while the other two insert the caller's channel and features unchanged. No state is kept
 * between calls.
 */
#include "win_audio/bin/qevsdp/sdp_records.h"

#include <array>
#include <map>

namespace qev::sdp {

namespace {

// The record's attributes by ID; encoded in ascending ID order whatever the
// order they were added in.
using Attributes = std::map<uint16_t, Element>;

// Flattens the map into one sequence of alternating IDs and values, so three attributes become six
// children. Map iteration supplies the ascending order: BuildMnsRecord lists 0x0100 before 0x0009,
// yet 0x0009 is encoded first.
std::vector<uint8_t> EncodeRecord(const Attributes& attributes) {
  std::vector<Element> pairs;
  for (const auto& [id, value] : attributes) {
    pairs.push_back(Uint16(id));
    pairs.push_back(value);
  }
  return Encode(Sequence(std::move(pairs)));
}

// 0000110A-0000-1000-8000-00805F9B34FB, the Audio Source class.
constexpr std::array<uint8_t, 16> kAudioSourceUuid128 = {
    0x00, 0x00, 0x11, 0x0A, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
constexpr uint16_t kAvdtpPsm = 0x0019;
constexpr uint16_t kAvdtpVersion = 0x0103;
constexpr uint16_t kA2dpVersion = 0x0103;
constexpr uint16_t kHandsFreeVersion = 0x0106;
constexpr uint16_t kMapVersion = 0x0100;
constexpr uint16_t kLanguageEnglish = 0x656E;  // "en"
constexpr uint16_t kEncodingUtf8 = 0x006A;
constexpr uint16_t kLanguageBase = 0x0100;
// Fixed texts: remote devices show them.
constexpr char kHandsFreeServiceName[] = "Hands-Free unit-Qev";
constexpr char kMnsServiceName[] = "MAP MNS-Qev";

Element LanguageBase() {
  return Sequence({Uint16(kLanguageEnglish), Uint16(kEncodingUtf8), Uint16(kLanguageBase)});
}

// The double nesting is needed: the outer sequence is the list of profiles, the inner one the
// single {UUID, version} entry.
Element Profile(uint16_t uuid, uint16_t version) {
  return Sequence({Sequence({Uuid16(uuid), Uint16(version)})});
}

}  // namespace

std::vector<uint8_t> BuildStartupRecord() {
  return EncodeRecord({
      {kServiceClassIdList, Sequence({Uuid128(kAudioSourceUuid128)})},
      {kProtocolDescriptorList, Sequence({Sequence({Uuid16(kUuidL2cap), Uint16(kAvdtpPsm)}),
                                          Sequence({Uuid16(kUuidAvdtp), Uint16(kAvdtpVersion)})})},
      {kProfileDescriptorList, Profile(kUuidAdvancedAudioDistribution, kA2dpVersion)},
  });
}

std::vector<uint8_t> BuildHandsFreeRecord(uint8_t channel, uint16_t features) {
  return EncodeRecord({
      {kServiceClassIdList, Sequence({Uuid16(kUuidHandsFree), Uuid16(kUuidGenericAudio)})},
      {kProtocolDescriptorList,
       Sequence({Sequence({Uuid16(kUuidL2cap)}), Sequence({Uuid16(kUuidRfcomm), Uint8(channel)})})},
      {kProfileDescriptorList, Profile(kUuidHandsFree, kHandsFreeVersion)},
      {kServiceName, Text(kHandsFreeServiceName)},
      {kLanguageBaseAttributeIdList, LanguageBase()},
      {kHandsFreeSupportedFeatures, Uint16(features)},
  });
}

std::vector<uint8_t> BuildMnsRecord(uint8_t channel, uint32_t features) {
  return EncodeRecord({
      {kServiceClassIdList, Sequence({Uuid16(kUuidMessageNotificationServer)})},
      {kProtocolDescriptorList,
       Sequence({Sequence({Uuid16(kUuidL2cap)}), Sequence({Uuid16(kUuidRfcomm), Uint8(channel)}),
                 Sequence({Uuid16(kUuidObex)})})},
      {kServiceName, Text(kMnsServiceName)},
      {kProfileDescriptorList, Profile(kUuidMessageAccessProfile, kMapVersion)},
      {kLanguageBaseAttributeIdList, LanguageBase()},
      {kMapSupportedFeatures, Uint32(features)},
  });
}

std::optional<uint8_t> RfcommChannelOf(const Element& list) {
  // Entries after the second are ignored, so the MNS list with its third OBEX entry is accepted
  // too.
  if (!list.IsSequence() || list.children.size() < 2) return std::nullopt;
  const Element& lower = list.children[0];
  const Element& rfcomm = list.children[1];
  // The lower layer only has to be a non-empty sequence; its UUID is not compared.
  if (!lower.IsSequence() || lower.children.empty()) return std::nullopt;
  if (!rfcomm.IsSequence() || rfcomm.children.size() < 2) return std::nullopt;
  // The startup record's list stops here, because its second entry carries 0x0019 rather than
  // 0x0003.
  if (!rfcomm.children[0].IsUuid16() || rfcomm.children[0].value != kUuidRfcomm) {
    return std::nullopt;
  }
  // Checking for a one-byte unsigned value first means the cast below cannot cut off bits.
  if (!rfcomm.children[1].IsUnsigned(1)) return std::nullopt;
  return static_cast<uint8_t>(rfcomm.children[1].value);
}

}  // namespace qev::sdp
