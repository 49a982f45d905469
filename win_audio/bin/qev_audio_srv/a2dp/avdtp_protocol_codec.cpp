// Whether a remote stream end point can feed this sink, and the choice and
// narrowing of the configuration this device sends when it configures.
#include <algorithm>
#include <span>

#include "common/debug_trace.h"
#include "common/scoped_trace.h"
#include "platform/os/win_errors.h"
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_protocol.h"

namespace {

constexpr uint32_t kCat = TRACE_CAT_SERVICE;
using Lock = std::lock_guard<std::recursive_mutex>;

// Sizes of a MEDIA_CODEC element (header included) for each codec.
constexpr size_t kSbcCapabilitySize = 8;
// Counts 2 header bytes, media type, codec type, 4 bytes of vendor ID, 2 of codec ID and 1 of
// modes: 2+1+1+4+2+1 = 11.
constexpr size_t kAptXCapabilitySize = 11;
// AvdtpIsSepCompatible also uses this size to tell the two vendor codecs apart.
constexpr size_t kAptXLLCapabilitySize = 21;
// Offsets in a MEDIA_CODEC element.
constexpr size_t kMediaType = 2;
constexpr size_t kCodecType = 3;
// The vendor and codec IDs are stored low byte first, and only these low bytes are compared.
constexpr size_t kVendorIdLow = 4;
constexpr size_t kCodecIdLow = 8;
// One byte with two fields: sampling frequencies in the high four bits, channel modes in the low
// four.
constexpr size_t kVendorModes = 10;
constexpr size_t kSbcByte0 = 4;
constexpr size_t kSbcByte1 = 5;
constexpr size_t kSbcMinBitpool = 6;
constexpr size_t kSbcMaxBitpool = 7;

// One value of a bit field, with the line traced when Narrow picks it.
struct Choice {
  uint8_t bit;
  const char* text;  // fixed trace texts
};

// In this and the following tables the order is the preference, as Narrow takes the first entry
// both sides offer. Moving a row changes what gets configured.
constexpr Choice kSbcChannelModes[] = {{0x01, "%s SBC_CHANNEL_MODE_JOINT_STEREO\n"},
                                       {0x02, "%s SBC_CHANNEL_MODE_STEREO\n"},
                                       {0x04, "%s SBC_CHANNEL_MODE_DUAL_CHANNEL\n"},
                                       {0x08, "%s SBC_CHANNEL_MODE_MONO\n"}};
constexpr Choice kSbcChannelModeDefault = {0x01, "%s Unknown channel mode. Setting to default\n"};
constexpr Choice kSbcSampling[] = {{0x10, "%s SBC_SAMPLING_FREQ_48000\n"},
                                   {0x20, "%s SBC_SAMPLING_FREQ_44100\n"},
                                   {0x40, "%s SBC_SAMPLING_FREQ_32000\n"},
                                   {0x80, "%s SBC_SAMPLING_FREQ_16000\n"}};
// Shared by SBC and both aptX codecs, whose sampling bits sit in the same places. The tables
// prefer 48000, but the fallback is 44100.
constexpr Choice kSamplingDefault = {0x20, "%s Unknown sample frequency. Setting to default\n"};
constexpr Choice kSbcAllocation[] = {{0x01, "%s SBC_ALLOCATION_METHOD_LOUDNESS\n"},
                                     {0x02, "%s SBC_ALLOCATION_METHOD_SNR\n"}};
constexpr Choice kSbcAllocationDefault = {0x01,
                                          "%s Unknown allocation method. Setting to default\n"};
constexpr Choice kSbcSubbands[] = {{0x04, "%s SBC_SUBBANDS_8\n"}, {0x08, "%s SBC_SUBBANDS_4\n"}};
constexpr Choice kSbcSubbandsDefault = {0x04, "%s Unknown subbands. Setting to default\n"};
constexpr Choice kSbcBlockLengths[] = {{0x10, "%s SBC_BLOCK_LENGTH_16\n"},
                                       {0x20, "%s SBC_BLOCK_LENGTH_12\n"},
                                       {0x40, "%s SBC_BLOCK_LENGTH_8\n"}};
// Block length 4 has no row in the table above; it is what remains when none of the longer ones is
// shared, hence its ordinary text.
constexpr Choice kSbcBlockLengthDefault = {0x80, "%s SBC_BLOCK_LENGTH_4\n"};
constexpr Choice kAptXSampling[] = {{0x10, "%s APTX_SAMPLING_FREQ_48000\n"},
                                    {0x20, "%s APTX_SAMPLING_FREQ_44100\n"},
                                    {0x40, "%s APTX_SAMPLING_FREQ_32000\n"},
                                    {0x80, "%s APTX_SAMPLING_FREQ_16000\n"}};
constexpr Choice kAptXLLSampling[] = {{0x10, "%s APTX_LL_SAMPLING_FREQ_48000\n"},
                                      {0x20, "%s APTX_LL_SAMPLING_FREQ_44100\n"}};

// The field of `mask` in `local` becomes the first choice both sides offer,
// else the default; the other bits stay.
uint8_t Narrow(const char* name, uint8_t local, uint8_t remote, uint8_t mask,
               std::span<const Choice> order, const Choice& fallback) {
  // Example with local 0xFF and remote 0x21. The channel modes under mask 0x0F share 0x01, giving
  // 0xF1. A second call on 0xF1 with the sampling table and mask 0xF0 skips 0x10, finds 0x20 and
  // gives 0x21.
  const Choice* chosen = &fallback;
  for (const Choice& c : order) {
    if ((local & remote & c.bit) != 0) {
      chosen = &c;
      break;
    }
  }
  DebugTrace(TRACE_LEVEL_INFO, kCat, chosen->text, name);
  return static_cast<uint8_t>((local & ~mask) | chosen->bit);
}

// Its result is false in every case, so a check can trace its reason and refuse in one statement.
bool Incompatible(const char* name, const char* text) {
  DebugTrace(TRACE_LEVEL_INFO, kCat, text, name);
  return false;
}

}  // namespace

// Judges the MEDIA_CODEC element the end point reported, and on success records the codec in
// `sep`, where ChooseRemoteSep reads it. On refusal the codec type of `sep` is left as it was. The
// aptX branch compares with the layer's own elements and sampling bits, so these must be filled
// before the call.
bool AvdtpProtocol::AvdtpIsSepCompatible(AvdtpSep& sep) {
  ScopedTrace trace("AvdtpProtocol::AvdtpIsSepCompatible", kCat);
  const char* name = trace.name();
  Lock lock(m_lock);
  const std::optional<std::vector<uint8_t>> found = sep.GetServiceCategory();
  // The size test comes before the indexing, so bytes 2 and 3 exist. The media type is in the high
  // four bits, where 0 is audio.
  if (!found || found->size() <= kCodecType || ((*found)[kMediaType] & 0xF0) != 0) {
    return Incompatible(name, "%s No audio media codec service category present\n");
  }
  const std::vector<uint8_t>& c = *found;
  if (c[kCodecType] == avdtp::kCodecTypeSbc) {
    if (c.size() < kSbcCapabilitySize) {
      return Incompatible(name, "%s Invalid SBC codec configuration\n");
    }
    // Bitpool ranges that do not meet leave nothing to configure.
    uint8_t local[avdtp::kSbcElementSize];
    // A fresh element is built because NarrowConfiguration may already have tightened the bitpool
    // in m_sbcElement for an earlier configuration.
    InitializeSbcConfiguration(local, m_dualRate);
    // The shared range runs from the larger minimum to the smaller maximum. With local 2 to 53 and
    // remote 60 to 80 that is 60 to 53, which is empty, so the end point is refused.
    if (std::max(local[2], c[kSbcMinBitpool]) > std::min(local[3], c[kSbcMaxBitpool])) {
      return Incompatible(name, "%s Invalid SBC codec configuration\n");
    }
    sep.SetCodecType(A2DP_CODEC_SBC);
    return true;
  }
  if (c[kCodecType] != avdtp::kCodecTypeVendor) {
    return Incompatible(name, "%s Unsupported media codec type\n");
  }
  if (c.size() < kAptXCapabilitySize) {
    return Incompatible(name, "%s Invalid AptX codec configuration\n");
  }
  // The length alone picks the variant: 11 to 20 bytes are checked as aptX, 21 or more as aptX Low
  // Latency. The IDs must then match that variant.
  const bool lowLatency = c.size() >= kAptXLLCapabilitySize;
  const uint8_t vendor = lowLatency ? 0x0A : 0x4F;
  const uint8_t codec = lowLatency ? 0x02 : 0x01;
  if (c[kVendorIdLow] != vendor || c[kCodecIdLow] != codec) {
    return Incompatible(name, "%s Invalid aptX configuration\n");
  }
  const uint8_t localModes = lowLatency ? m_aptXLLElement[avdtp::kVendorSamplingByte]
                                        : m_aptXElement[avdtp::kVendorSamplingByte];
  // Both fields need a shared bit. Remote 0x22 with local modes 0x32 shares channel mode 0x02; its
  // high half shifts down to 2, which meets sampling bits of 3. m_samplingFrequencyBits therefore
  // holds the frequencies in its low four bits.
  if ((c[kVendorModes] & localModes & 0x0F) == 0 ||
      ((c[kVendorModes] >> 4) & m_samplingFrequencyBits) == 0) {
    return Incompatible(name, "%s Incompatible aptX configuration\n");
  }
  sep.SetCodecType(lowLatency ? A2DP_CODEC_APTXLL : A2DP_CODEC_APTX);
  return true;
}

// Runs in a fixed order: fill the local elements, clear the old choice, choose a remote end point,
// then narrow the chosen element. The result is left in the element, m_configuredCodec and the two
// SEIDs.
uint32_t AvdtpProtocol::AvdtpInitializeConfiguration() {
  ScopedTrace trace("AvdtpProtocol::AvdtpInitializeConfiguration", kCat);
  Lock lock(m_lock);
  // Filled anew each time because NarrowConfiguration overwrites the elements in place; otherwise
  // a second run would start from the single values picked by the first. A failure here returns
  // before the previous choice is cleared.
  uint32_t result = FillLocalElements(true);
  if (result != plat::S_OK) return trace.Return(result);
  // Cleared before choosing, so that a failed choice leaves no codec and no SEIDs from an earlier
  // configuration.
  m_aptXFound = m_aptXLLFound = m_sbcFound = false;
  m_configuredCodec = A2DP_CODEC_NONE;
  m_localSeid = m_remoteSeid = kNoSeid;

  A2dpCodecSelection codec = A2DP_CODEC_NONE;
  uint8_t remoteSeid = kNoSeid;
  result = ChooseRemoteSep(&codec, &remoteSeid);
  if (result != plat::S_OK) return trace.Return(result);
  m_configuredCodec = codec;
  m_remoteSeid = remoteSeid;
  // The SEID is a key ChooseRemoteSep took from this same map, so the index operator finds an
  // entry and adds none.
  const std::optional<std::vector<uint8_t>> c = m_remoteSeps[remoteSeid].GetServiceCategory();
  if (!c) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Failed to retrieve media codec service category\n",
               trace.name());
    return trace.Return(plat::E_FAIL);
  }
  return trace.Return(NarrowConfiguration(codec, *c));
}

// Walks the remote end points in ascending SEID order; the last compatible
// one of each codec is its candidate. Sets the local SEID of the preferred codec.
uint32_t AvdtpProtocol::ChooseRemoteSep(A2dpCodecSelection* codec, uint8_t* remoteSeid) {
  // The caller's name, so the trace lines read as part of that operation.
  const char* name = "AvdtpProtocol::AvdtpInitializeConfiguration";
  // Indexed by codec value, with kNoSeid for a codec nobody offers. A codec added below
  // A2DP_CODEC_NONE needs another kNoSeid here, since a slot without one would start at 0 and pass
  // for a found SEID.
  uint8_t candidate[A2DP_CODEC_NONE] = {kNoSeid, kNoSeid, kNoSeid, kNoSeid};
  for (auto& [seid, sep] : m_remoteSeps) {
    // Must come before GetCodecType, because this call is what sets the codec type.
    if (!AvdtpIsSepCompatible(sep)) continue;
    const uint32_t found = sep.GetCodecType();
    if (found == A2DP_CODEC_SBC) m_sbcFound = true;
    if (found == A2DP_CODEC_APTX) m_aptXFound = true;
    if (found == A2DP_CODEC_APTXLL) m_aptXLLFound = true;
    // A later end point replaces an earlier one: with SBC at SEIDs 1 and 5, 5 remains.
    if (found < A2DP_CODEC_NONE) candidate[found] = seid;
  }
  // The range test guards the index after it. Only the preferred codec counts: when it is aptX and
  // just SBC was found, the method fails and does not switch to SBC.
  if (m_preferredCodec >= A2DP_CODEC_NONE || candidate[m_preferredCodec] == kNoSeid) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s No codec SEPs were found\n", name);
    return plat::E_FAIL;
  }
  *codec = m_preferredCodec;
  *remoteSeid = candidate[m_preferredCodec];
  switch (*codec) {
    case A2DP_CODEC_SBC:
      DebugTrace(TRACE_LEVEL_INFO, kCat, "%s Configuring SBC codec:\n", name);
      m_localSeid = AVDTP_SEP_CODEC_TYPE_SBC;
      break;
    case A2DP_CODEC_APTX:
      DebugTrace(TRACE_LEVEL_INFO, kCat, "%s Configuring aptX codec:\n", name);
      m_localSeid = AVDTP_SEP_CODEC_TYPE_APTX;
      break;
    // Only aptX Low Latency gets here, as AvdtpIsSepCompatible assigns no codec besides the three.
    default:
      DebugTrace(TRACE_LEVEL_INFO, kCat, "%s Configuring aptXLL codec:\n", name);
      m_localSeid = AVDTP_SEP_CODEC_TYPE_APTXLL;
      break;
  }
  return plat::S_OK;
}

// Narrows the local element of `codec` against the remote MEDIA_CODEC
// element `c` (checked by AvdtpIsSepCompatible) to one value per field.
uint32_t AvdtpProtocol::NarrowConfiguration(A2dpCodecSelection codec,
                                            const std::vector<uint8_t>& c) {
  const char* name = "AvdtpProtocol::AvdtpInitializeConfiguration";
  if (codec == A2DP_CODEC_SBC) {
    uint8_t* e = m_sbcElement.data();
    // Two calls share this byte, each replacing only the half its mask covers. The three masks for
    // the next byte, 0x03, 0x0C and 0xF0, likewise cover it without overlap.
    e[0] = Narrow(name, e[0], c[kSbcByte0], 0x0F, kSbcChannelModes, kSbcChannelModeDefault);
    e[0] = Narrow(name, e[0], c[kSbcByte0], 0xF0, kSbcSampling, kSamplingDefault);
    e[1] = Narrow(name, e[1], c[kSbcByte1], 0x03, kSbcAllocation, kSbcAllocationDefault);
    e[1] = Narrow(name, e[1], c[kSbcByte1], 0x0C, kSbcSubbands, kSbcSubbandsDefault);
    e[1] = Narrow(name, e[1], c[kSbcByte1], 0xF0, kSbcBlockLengths, kSbcBlockLengthDefault);
    // Keeps the overlap of both bitpool ranges: local 2 to 53 with remote 10 to 80 gives 10 to 53.
    // It cannot be empty, since AvdtpIsSepCompatible refused ranges that do not meet.
    e[2] = std::max(e[2], c[kSbcMinBitpool]);
    e[3] = std::min(e[3], c[kSbcMaxBitpool]);
  } else if (codec == A2DP_CODEC_APTX) {
    uint8_t& modes = m_aptXElement[avdtp::kVendorSamplingByte];
    // Only the sampling half is narrowed for the aptX codecs; the channel mode bits stay as the
    // local element has them.
    modes = Narrow(name, modes, c[kVendorModes], 0xF0, kAptXSampling, kSamplingDefault);
  } else {
    uint8_t& modes = m_aptXLLElement[avdtp::kVendorSamplingByte];
    modes = Narrow(name, modes, c[kVendorModes], 0xF0, kAptXLLSampling, kSamplingDefault);
  }
  return plat::S_OK;
}
