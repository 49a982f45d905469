// The codec information elements the sink offers (SBC, aptX, aptX Low
// Latency), the service capability layouts they travel in, and the walk
// over a received list of service capabilities. Every byte here goes on the
// wire and must not change.
//
// The dual-rate flag picks the sampling nibble of every element: 0x3
// (44.1 kHz and 48 kHz) when set, 0x2 (44.1 kHz only) when clear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace avdtp {

inline constexpr size_t kSbcElementSize = 4;
inline constexpr size_t kAptXElementSize = 7;
inline constexpr size_t kAptXLLElementSize = 17;

// Media type byte of an audio codec and the codec types.
inline constexpr uint8_t kMediaTypeAudio = 0x00;
inline constexpr uint8_t kCodecTypeSbc = 0x00;
inline constexpr uint8_t kCodecTypeVendor = 0xFF;

// Where the vendor elements keep their sampling and channel-mode byte.
inline constexpr size_t kVendorSamplingByte = 6;

// The sampling nibble of the dual-rate flag.
inline constexpr uint8_t SamplingNibble(bool dual_rate) { return dual_rate ? 0x3 : 0x2; }

}  // namespace avdtp

// Write the element into `element` (of the element's size); 0x80070057 for
// a null pointer.
uint32_t InitializeSbcConfiguration(uint8_t* element, bool dual_rate);
uint32_t InitializeAptXConfiguration(uint8_t* element, bool dual_rate);
uint32_t InitializeAptXLLConfiguration(uint8_t* element, bool dual_rate);

namespace avdtp {

// MEDIA_TRANSPORT: 01 00.
void AppendMediaTransportCapability(std::vector<uint8_t>* out);
// MEDIA_CODEC: 07, element size + 2, media type audio, the codec type, the element.
void AppendMediaCodecCapability(std::vector<uint8_t>* out, uint8_t codec_type,
                                std::span<const uint8_t> element);
// What a capability answer carries after its header for local SEID 1 (SBC),
// 2 (aptX) or 3 (aptX Low Latency): MEDIA_TRANSPORT, then MEDIA_CODEC with
// the SEID's element filled from the dual-rate flag and its sampling nibble
// written from `sampling_bits`. False for another SEID.
bool AppendLocalCapabilities(std::vector<uint8_t>* out, uint8_t local_seid, bool dual_rate,
                             uint32_t sampling_bits);

// One element of a received list: category, length byte and that many bytes.
struct CapabilityElement {
  uint8_t category;
  std::span<const uint8_t> bytes;  // the whole element, header included
};

enum class ElementWalk {
  kComplete,     // the elements fill the bytes exactly
  kBadCategory,  // an element of category 0 or above 8 (*stopped_at is its offset)
  kRunsPast,     // an element (or a lone byte) runs past the end (*stopped_at is its offset)
};
// Walks the elements of `bytes`, appending the complete ones before any
// fault to *out; never reads past the span. With `skipped`, a complete
// element of an unknown category does not end the walk: its category is
// appended to *skipped and the walk goes on past it.
ElementWalk WalkCapabilityElements(std::span<const uint8_t> bytes,
                                   std::vector<CapabilityElement>* out, size_t* stopped_at,
                                   std::vector<uint8_t>* skipped = nullptr);

}  // namespace avdtp
