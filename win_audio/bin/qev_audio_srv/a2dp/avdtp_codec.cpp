/*
 * Builds the byte layouts of the codec elements and service capabilities the sink offers, and
 * splits a received capability list back into its elements. The three Initialize functions feed
 * fixed identifier and parameter bytes through one writer. AppendLocalCapabilities picks an
 * element by local SEID, overwrites its sampling nibble and wraps it in the capability headers.
 * The Append helpers also serve to build SET_CONFIGURATION. Nothing here keeps state: results go
 * to the caller's buffer or vectors.
 */
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_codec.h"

#include <array>
#include <cstring>

#include "common/debug_trace.h"
#include "common/scoped_trace.h"
#include "platform/os/win_errors.h"
#include "win_audio/bin/qev_audio_srv/a2dp/a2dp_names.h"

namespace {

constexpr uint32_t kCat = TRACE_CAT_SERVICE;

// Joint stereo; block length 16, 8 subbands, loudness; bitpool 2 to 53.
constexpr uint8_t kSbcChannelModes = 0x1;
constexpr std::array<uint8_t, 3> kSbcTail = {0x15, 0x02, 0x35};
// Vendor 0x0000004F, codec 0x0001; channel-mode nibble 0x2.
constexpr std::array<uint8_t, 6> kAptXIds = {0x4F, 0x00, 0x00, 0x00, 0x01, 0x00};
// Vendor 0x0000000A, codec 0x0002; the fixed parameters after the sampling byte.
constexpr std::array<uint8_t, 6> kAptXLLIds = {0x0A, 0x00, 0x00, 0x00, 0x02, 0x00};
constexpr std::array<uint8_t, 10> kAptXLLParameters = {0x02, 0x00, 0x68, 0x01, 0xF4,
                                                       0x01, 0x32, 0x01, 0x68, 0x01};
constexpr uint8_t kVendorChannelModes = 0x2;

// Lays out head, sampling byte, tail without gaps. SBC passes no head, so its sampling byte lands
// at index 0; the vendor heads are 6 bytes long, so theirs lands at kVendorSamplingByte. The
// buffer must hold head + 1 + tail bytes, which is 4, 7 or 17 for the three elements.
uint32_t WriteElement(const char* name, uint8_t* element, std::span<const uint8_t> head,
                      uint8_t sampling_byte, std::span<const uint8_t> tail) {
  ScopedTrace trace(name, kCat);
  if (element == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Invalid parameter\n", trace.name());
    return trace.Return(plat::E_INVALIDARG);
  }
  // An empty span may have a null data pointer, which memcpy does not accept even for a length of
  // zero.
  if (!head.empty()) std::memcpy(element, head.data(), head.size());
  element[head.size()] = sampling_byte;
  if (!tail.empty()) std::memcpy(element + head.size() + 1, tail.data(), tail.size());
  return trace.Return(plat::S_OK);
}

}  // namespace

uint32_t InitializeSbcConfiguration(uint8_t* element, bool dual_rate) {
  return WriteElement(
      "InitializeSbcConfiguration", element, {},
      static_cast<uint8_t>(avdtp::SamplingNibble(dual_rate) << 4 | kSbcChannelModes), kSbcTail);
}

uint32_t InitializeAptXConfiguration(uint8_t* element, bool dual_rate) {
  return WriteElement(
      "InitializeAptXConfiguration", element, kAptXIds,
      static_cast<uint8_t>(avdtp::SamplingNibble(dual_rate) << 4 | kVendorChannelModes), {});
}

uint32_t InitializeAptXLLConfiguration(uint8_t* element, bool dual_rate) {
  return WriteElement(
      "InitializeAptXLLConfiguration", element, kAptXLLIds,
      static_cast<uint8_t>(avdtp::SamplingNibble(dual_rate) << 4 | kVendorChannelModes),
      kAptXLLParameters);
}

namespace avdtp {

void AppendMediaTransportCapability(std::vector<uint8_t>* out) {
  out->push_back(AVDTP_SERVICE_CATEGORY_MEDIA_TRANSPORT);
  out->push_back(0x00);
}

void AppendMediaCodecCapability(std::vector<uint8_t>* out, uint8_t codec_type,
                                std::span<const uint8_t> element) {
  out->push_back(AVDTP_SERVICE_CATEGORY_MEDIA_CODEC);
  // The length counts the media type and codec type bytes as well: 4 + 2 = 6 for SBC, 17 + 2 =
  // 0x13 for aptX Low Latency.
  out->push_back(static_cast<uint8_t>(element.size() + 2));
  out->push_back(kMediaTypeAudio);
  out->push_back(codec_type);
  out->insert(out->end(), element.begin(), element.end());
}

bool AppendLocalCapabilities(std::vector<uint8_t>* out, uint8_t local_seid, bool dual_rate,
                             uint32_t sampling_bits) {
  // Sized for the longest of the three elements; `size` limits what is sent to the part the chosen
  // builder filled.
  std::array<uint8_t, kAptXLLElementSize> element{};
  size_t size = 0;
  size_t sampling_byte = kVendorSamplingByte;
  uint8_t codec_type = kCodecTypeVendor;
  switch (local_seid) {
    case AVDTP_SEP_CODEC_TYPE_SBC:
      InitializeSbcConfiguration(element.data(), dual_rate);
      size = kSbcElementSize;
      sampling_byte = 0;
      codec_type = kCodecTypeSbc;
      break;
    case AVDTP_SEP_CODEC_TYPE_APTX:
      InitializeAptXConfiguration(element.data(), dual_rate);
      size = kAptXElementSize;
      break;
    case AVDTP_SEP_CODEC_TYPE_APTXLL:
      InitializeAptXLLConfiguration(element.data(), dual_rate);
      size = kAptXLLElementSize;
      break;
    default: return false;
  }
  // Keeps the channel modes in the low nibble and replaces the nibble that dual_rate chose. SBC
  // 0x31 with sampling_bits 0x1 becomes 0x11. This runs before anything is appended, and an
  // unknown SEID has already returned, so *out is untouched on false.
  element[sampling_byte] =
      static_cast<uint8_t>((element[sampling_byte] & 0x0F) | (sampling_bits & 0x0F) << 4);
  AppendMediaTransportCapability(out);
  AppendMediaCodecCapability(out, codec_type, std::span<const uint8_t>(element.data(), size));
  return true;
}

ElementWalk WalkCapabilityElements(std::span<const uint8_t> bytes,
                                   std::vector<CapabilityElement>* out, size_t* stopped_at,
                                   std::vector<uint8_t>* skipped) {
  size_t offset = 0;
  while (offset < bytes.size()) {
    *stopped_at = offset;
    if (bytes.size() - offset < 2) return ElementWalk::kRunsPast;
    const uint8_t category = bytes[offset];
    // Computed as size_t, so a length byte of 255 gives 257 and does not wrap.
    const size_t size = bytes[offset + 1] + size_t{2};
    const bool known =
        category >= AVDTP_SERVICE_CATEGORY_MEDIA_TRANSPORT && category <= kAvdtpLastServiceCategory;
    // Without `skipped` the category is judged before the length, so an unknown element that also
    // runs past the end reports kBadCategory; with `skipped` the same element reports kRunsPast.
    if (!known && skipped == nullptr) return ElementWalk::kBadCategory;
    if (size > bytes.size() - offset) return ElementWalk::kRunsPast;
    if (!known) {
      skipped->push_back(category);
      offset += size;
      continue;
    }
    // The stored span points into `bytes`, so the caller's buffer must outlive *out.
    out->push_back({category, bytes.subspan(offset, size)});
    offset += size;
  }
  *stopped_at = offset;
  return ElementWalk::kComplete;
}

}  // namespace avdtp
