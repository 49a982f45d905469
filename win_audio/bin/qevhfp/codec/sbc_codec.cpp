#include "win_audio/bin/qevhfp/codec/sbc_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

// The vector paths give the same results as the plain loops, bit for bit;
// QEV_SBC_PLAIN builds the plain loops alone (tests compare the two).
#if defined(__SSE2__) && !defined(QEV_SBC_PLAIN)
#define QEV_SBC_SSE2 1
#include <emmintrin.h>
#else
#define QEV_SBC_SSE2 0
#endif
// The analysis of silence after silence and the synthesis of zeros are
// left out (see EncodeFrameOfShape and SynthesiseChannel); the plain build
// runs them, so the tests that compare the builds check the shortcuts too.
#if defined(QEV_SBC_PLAIN)
#define QEV_SBC_SKIP_ZEROS 0
#else
#define QEV_SBC_SKIP_ZEROS 1
#endif

namespace qevhfp {
namespace {

// Cosine modulation of the analysis in folded form: cos((k + 1/2) d pi / M)
// times 2^15 / g, nearest, where g (about 1.535) is the gain of the analysis
// window below over 2^16 (4 subbands) or 2^17 (8 subbands): window and
// cosines together scale by 2^31 (4 subbands) or 2^32 (8).
constexpr int16_t kAnalysisCos4[16] = {
    21353, 19727, 15099,  8171,  21353, 8171,   -15099, -19727,
    21353, -8171, -15099, 19727, 21353, -19727, 15099,  -8171,
};
constexpr int16_t kAnalysisCos8[64] = {
    21323,  20913,  19700,  17730,  15078,  11847,  8160,   4160,  21323,  17730,  8160,
    -4160,  -15078, -20913, -19700, -11847, 21323,  11847,  -8160, -20913, -15078, 4160,
    19700,  17730,  21323,  4160,   -19700, -11847, 15078,  17730, -8160,  -20913, 21323,
    -4160,  -19700, 11847,  15078,  -17730, -8160,  20913,  21323, -11847, -8160,  20913,
    -15078, -4160,  19700,  -17730, 21323,  -17730, 8160,   4160,  -15078, 20913,  -19700,
    11847,  21323,  -20913, 19700,  -17730, 15078,  -11847, 8160,  -4160,
};
// Synthesis side: matrix cos((i + 1/2)(k + M/2) pi / M) in Q15 (nearest, -1
// held as -32768) and the prototype filter scaled by 2^30.
constexpr int16_t kSynthesisCos4[32] = {
    23170, -23170, -23170, 23170,  12540,  -30274, 30274,  -12540, 0,      0,      0,
    0,     -12540, 30274,  -30274, 12540,  -23170, 23170,  23170,  -23170, -30274, -12540,
    12540, 30274,  -32768, -32768, -32768, -32768, -30274, -12540, 12540,  30274,
};
constexpr int32_t kSynthesisWindow4[40] = {
    0,          576115,    1601898,   2935298,   4120164,   4179058,   2003406,   -3285782,
    11718563,   21945682,  31005089,  34567968,  27784982,  6584670,   -30947094, -83372133,
    145592169,  209366600, 264824099, 302610729, 316018681, 302610729, 264824099, 209366600,
    -145592169, -83372133, -30947094, 6584670,   27784982,  34567968,  31005089,  21945682,
    -11718563,  -3285782,  2003406,   4179058,   4120164,   2935298,   1601898,   576115,
};
constexpr int16_t kSynthesisCos8[128] = {
    23170,  -23170, -23170, 23170,  23170,  -23170, -23170, 23170,  18205,  -32138, 6393,   27246,
    -27246, -6393,  32138,  -18205, 12540,  -30274, 30274,  -12540, -12540, 30274,  -30274, 12540,
    6393,   -18205, 27246,  -32138, 32138,  -27246, 18205,  -6393,  0,      0,      0,      0,
    0,      0,      0,      0,      -6393,  18205,  -27246, 32138,  -32138, 27246,  -18205, 6393,
    -12540, 30274,  -30274, 12540,  12540,  -30274, 30274,  -12540, -18205, 32138,  -6393,  -27246,
    27246,  6393,   -32138, 18205,  -23170, 23170,  23170,  -23170, -23170, 23170,  23170,  -23170,
    -27246, 6393,   32138,  18205,  -18205, -32138, -6393,  27246,  -30274, -12540, 12540,  30274,
    30274,  12540,  -12540, -30274, -32138, -27246, -18205, -6393,  6393,   18205,  27246,  32138,
    -32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768, -32138, -27246, -18205, -6393,
    6393,   18205,  27246,  32138,  -30274, -12540, 12540,  30274,  30274,  12540,  -12540, -30274,
    -27246, 6393,   32138,  18205,  -18205, -32138, -6393,  27246,
};
constexpr int32_t kSynthesisWindow8[80] = {
    0,         168122,    368569,    595519,    884677,    1223985,   1585274,   1915252,
    2160181,   2258852,   2141627,   1735771,   968681,    -191991,   -1771385,  -3755063,
    6076836,   8621515,   11229669,  13687238,  15733030,  17077392,  17417002,  16448018,
    13891192,  9510749,   3139712,   -5278279,  -15720018, -28035265, -41956610, -57109432,
    73013309,  89104205,  104770779, 119396536, 132354301, 143091576, 151132925, 156111160,
    157791803, 156111160, 151132925, 143091576, 132354301, 119396536, 104770779, 89104205,
    -73013309, -57109432, -41956610, -28035265, -15720018, -5278279,  3139712,   9510749,
    13891192,  16448018,  17417002,  17077392,  15733030,  13687238,  11229669,  8621515,
    -6076836,  -3755063,  -1771385,  -191991,   968681,    1735771,   2141627,   2258852,
    2160181,   1915252,   1585274,   1223985,   884677,    595519,    368569,    168122,
};

constexpr int64_t Magnitude(int64_t v) { return v < 0 ? -v : v; }

// Prototype filter of the standard, analysis side, in time order (oldest
// input sample first, so entry q is C[10M - 1 - q]): the synthesis table's
// values scaled so that the largest is kAnalysisWindowPeak, nearest. The
// peak is as high as the folded sums' 32 bits allow (checked below): with
// the coefficients on 2^16 or 2^17 (a peak near 19,300) their rounding left
// enough leakage that a loud tone's far subbands took scale factors of
// their own.
constexpr int64_t kAnalysisWindowPeak = 29600;
template <int M>
struct AnalysisWindow {
  int16_t v[10 * M];
  constexpr AnalysisWindow() : v() {
    const int32_t* synthesis = M == 4 ? kSynthesisWindow4 : kSynthesisWindow8;
    int64_t largest = 0;
    for (int q = 0; q < 10 * M; ++q) largest = std::max(largest, Magnitude(synthesis[q]));
    for (int q = 0; q < 10 * M; ++q) {
      const int64_t x = int64_t{synthesis[10 * M - 1 - q]} * kAnalysisWindowPeak * 2;
      v[q] = static_cast<int16_t>((x >= 0 ? x + largest : x - largest) / (2 * largest));
    }
  }
};
constexpr AnalysisWindow<4> kAnalysisWindow4;
constexpr AnalysisWindow<8> kAnalysisWindow8;
constexpr const int16_t* kAnalysisWindowTime4 = kAnalysisWindow4.v;
constexpr const int16_t* kAnalysisWindowTime8 = kAnalysisWindow8.v;

constexpr int32_t kSubbandFraction = 12;  // fractional bits of decoded subband samples
// Fractional bits of the encoder's subband samples. Whole numbers leave a
// quiet subband only a few distinct codes; the scale factors and codes are
// taken from these finer values. Samples stay below 2^16 whole units (scale
// factor 15 at most, checked below), so sums and differences of two of them
// still fit 32 bits.
constexpr int32_t kAnalysisFraction = 12;
// The folded sums of a block (in the window's scale) are narrowed
// to 16-bit values (15 bits and the sign, rounded to nearest) by one shift
// for the whole block, chosen from the block's largest sum, so quiet blocks
// keep their precision. Narrower values raised the analysis' noise floor
// enough that a loud tone's far subbands got scale factors (and bits) for
// noise. With 8 subbands a full row of cosines times such values may
// exceed 32 bits, so the row is summed as its even and its odd columns, each
// halved (rounded down) before they are added. The modulation sum shifted
// right by kModulationShift less the halving and the block's shift is the
// subband sample.
template <int M>
constexpr int kModulationShift = (M == 4 ? 31 : 32) - kAnalysisFraction;
template <int M>
constexpr int kModulationHalving = M == 8 ? 1 : 0;
constexpr int kNarrowBits = 15;
constexpr int32_t kNarrowedMax = 32767;

// The block's shift for folded sums whose magnitudes OR to `magnitudes`
// (the plain loops' form; the vector path has its own, BlockShifts).
[[maybe_unused]] inline int BlockShift(uint32_t magnitudes) {
  const int width = std::bit_width(magnitudes);
  return width > kNarrowBits ? width - kNarrowBits : 0;
}

using SubbandBlock = int32_t[2][8];  // [channel][subband] of one block

// The largest magnitudes the analysis can reach from 16-bit input: of a
// folded sum (which the vector path keeps in 32 bits) and of a subband
// sample (which must stay below 2^16 whole units, scale factor 15).
template <int M>
constexpr int64_t FoldedSumBound() {
  const int16_t* window = M == 4 ? kAnalysisWindowTime4 : kAnalysisWindowTime8;
  int64_t taps[2 * M] = {};
  for (int r = 0; r < 2 * M; ++r) {
    for (int j = 0; j < 5; ++j) taps[r] += Magnitude(window[r + 2 * M * j]);
  }
  auto y = [&](int i) { return taps[2 * M - 1 - i] * 32768; };
  int64_t bound = y(M / 2);
  for (int d = 1; d <= M / 2; ++d) bound = std::max(bound, y(M / 2 + d) + y(M / 2 - d));
  for (int d = M / 2 + 1; d < M; ++d) bound = std::max(bound, y(M / 2 + d) + y(2 * M + M / 2 - d));
  return bound;
}
// The largest sum of magnitudes of one row of the modulation, over the
// columns of `parity` (0 even, 1 odd, -1 all).
template <int M>
constexpr int64_t CosineRowBound(int parity = -1) {
  const int16_t* cosines = M == 4 ? kAnalysisCos4 : kAnalysisCos8;
  int64_t bound = 0;
  for (int k = 0; k < M; ++k) {
    int64_t sum = 0;
    for (int d = 0; d < M; ++d) {
      if (parity < 0 || d % 2 == parity) sum += Magnitude(cosines[k * M + d]);
    }
    bound = std::max(bound, sum);
  }
  return bound;
}
template <int M>
constexpr int64_t SubbandSampleBound() {
  return ((CosineRowBound<M>() * FoldedSumBound<M>()) >> kModulationShift<M>)+1;
}
static_assert(FoldedSumBound<4>() + (1 << (31 - kNarrowBits)) < INT32_MAX &&
                  FoldedSumBound<8>() + (1 << (31 - kNarrowBits)) < INT32_MAX,
              "folded sums and their rounding fit 32 bits");
// Narrowed sums of magnitude 2^15 at most: the modulation sums (with 4
// subbands whole, with 8 by halves) and their rounding fit 32 bits, and the
// block's shift (at most 31 - 15) leaves a shift of at least 1.
constexpr int64_t kNarrowedBound = int64_t{1} << kNarrowBits;
static_assert(CosineRowBound<4>() * kNarrowedBound + (1 << (kModulationShift<4> - 1)) < INT32_MAX);
static_assert(CosineRowBound<8>(0) * kNarrowedBound < INT32_MAX &&
              CosineRowBound<8>(1) * kNarrowedBound < INT32_MAX &&
              CosineRowBound<8>() * kNarrowedBound / 2 + 1 + (1 << (kModulationShift<8> - 2)) <
                  INT32_MAX);
static_assert(kModulationShift<4> - kModulationHalving<4> - (31 - kNarrowBits) >= 1 &&
              kModulationShift<8> - kModulationHalving<8> - (31 - kNarrowBits) >= 1);
static_assert(SubbandSampleBound<4>() < (int64_t{1} << (16 + kAnalysisFraction)) &&
                  SubbandSampleBound<8>() < (int64_t{1} << (16 + kAnalysisFraction)),
              "subband samples stay within scale factor 15 without a clamp");

// With 8 subbands, subband 7 - k has subband k's cosines with the odd
// columns negated; both analysis forms take subbands 7-4 from 0-3 so.
constexpr bool OddColumnsMirror() {
  for (int k = 0; k < 4; ++k) {
    for (int d = 0; d < 8; ++d) {
      const int mirrored = kAnalysisCos8[(7 - k) * 8 + d];
      if (mirrored != (d % 2 ? -1 : 1) * kAnalysisCos8[k * 8 + d]) return false;
    }
  }
  return true;
}
static_assert(OddColumnsMirror());

// Reciprocals 2^32 / (2^n - 1), n = 0..16 (entry 0 unused).
constexpr int64_t Reciprocal(int n) {
  return ((int64_t{1} << 32) + ((int64_t{1} << n) - 1) / 2) / ((int64_t{1} << n) - 1);
}
constexpr int64_t kReciprocal[17] = {0,
                                     Reciprocal(1),
                                     Reciprocal(2),
                                     Reciprocal(3),
                                     Reciprocal(4),
                                     Reciprocal(5),
                                     Reciprocal(6),
                                     Reciprocal(7),
                                     Reciprocal(8),
                                     Reciprocal(9),
                                     Reciprocal(10),
                                     Reciprocal(11),
                                     Reciprocal(12),
                                     Reciprocal(13),
                                     Reciprocal(14),
                                     Reciprocal(15),
                                     Reciprocal(16)};

constexpr int8_t kLoudnessOffset4[4][4] = {
    {-1, 0, 0, 0}, {-2, 0, 0, 1}, {-2, 0, 0, 1}, {-2, 0, 0, 1}};
constexpr int8_t kLoudnessOffset8[4][8] = {{-2, 0, 0, 0, 0, 0, 0, 1},
                                           {-3, 0, 0, 0, 0, 0, 1, 2},
                                           {-4, 0, 0, 0, 0, 0, 1, 2},
                                           {-4, 0, 0, 0, 0, 0, 1, 2}};

// CRC-8 lookup for whole bytes, polynomial 0x1D.
struct CrcTable {
  uint8_t v[256];
  constexpr CrcTable() : v() {
    for (int i = 0; i < 256; ++i) {
      uint8_t c = static_cast<uint8_t>(i);
      for (int b = 0; b < 8; ++b) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x1D : (c << 1));
      v[i] = c;
    }
  }
};
constexpr CrcTable kCrc;

inline int16_t Clamp16(int64_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}
inline int32_t Clamp32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int ChannelCount(int mode) { return mode == kSbcModeMono ? 1 : 2; }

// The standard's limit for the mode, and what the header's byte can carry.
int MaxBitpool(int mode, int subbands) {
  const int limit =
      (mode == kSbcModeMono || mode == kSbcModeDualChannel) ? 16 * subbands : 32 * subbands;
  return limit > 255 ? 255 : limit;
}

int32_t FrameLength(int mode, int subbands, int blocks, int bitpool) {
  const int channels = ChannelCount(mode);
  int32_t bits;
  if (mode == kSbcModeMono || mode == kSbcModeDualChannel) {
    bits = channels * blocks * bitpool;
  } else {
    bits = blocks * bitpool + (mode == kSbcModeJointStereo ? subbands : 0);
  }
  return 4 + (4 * subbands * channels) / 8 + (bits + 7) / 8;
}

// Bits of the join flags and scale factors after the 4 header bytes.
int SideInfoBits(int mode, int subbands) {
  return (mode == kSbcModeJointStereo ? subbands : 0) + 4 * subbands * ChannelCount(mode);
}

// Reads bits most significant first; takes each byte once, and only the
// bytes that hold bits it returns.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t bitOffset) : next_(data + bitOffset / 8) {
    const int skip = static_cast<int>(bitOffset & 7);
    if (skip > 0) {
      cache_ = *next_++ & (0xFFu >> skip);
      fill_ = 8 - skip;
    }
  }
  // The next n (1..32) bits.
  uint32_t Read(int n) {
    while (fill_ < n) {
      cache_ = (cache_ << 8) | *next_++;
      fill_ += 8;
    }
    fill_ -= n;
    const uint32_t v =
        static_cast<uint32_t>(cache_ >> fill_) & static_cast<uint32_t>((uint64_t{1} << n) - 1);
    cache_ &= (uint64_t{1} << fill_) - 1;
    return v;
  }

 private:
  const uint8_t* next_;
  uint64_t cache_ = 0;
  int fill_ = 0;
};

class BitWriter {
 public:
  explicit BitWriter(uint8_t* data) : data_(data) {}
  // Appends the n (1..32) low bits of value.
  void Write(uint32_t value, int n) {
    WriteFitting(static_cast<uint32_t>(value & ((uint64_t{1} << n) - 1)), n);
  }
  // Appends value, which has no bits above its n (1..32) bits.
  void WriteFitting(uint32_t value, int n) {
    acc_ = (acc_ << n) | value;
    fill_ += n;
    if (fill_ >= 32) {
      fill_ -= 32;
      const uint32_t word = __builtin_bswap32(static_cast<uint32_t>(acc_ >> fill_));
      std::memcpy(data_ + pos_, &word, 4);
      pos_ += 4;
    }
  }
  void Flush() {
    while (fill_ >= 8) {
      fill_ -= 8;
      data_[pos_++] = static_cast<uint8_t>(acc_ >> fill_);
    }
    if (fill_ > 0) data_[pos_++] = static_cast<uint8_t>(acc_ << (8 - fill_));
    fill_ = 0;
  }
  // Bytes written (after Flush).
  size_t Written() const { return pos_; }

 private:
  uint8_t* data_;
  size_t pos_ = 0;
  uint64_t acc_ = 0;
  int fill_ = 0;
};

// Bit need of a subband by allocation method, subband count (4, 8), frequency
// code, subband and scale factor. SNR: the scale factor. Loudness: -5 for
// scale factor 0, otherwise scale factor - offset, halved when positive.
struct BitNeeds {
  int8_t v[2][2][4][8][16];
  constexpr BitNeeds() : v() {
    for (int alloc = 0; alloc < 2; ++alloc) {
      for (int eight = 0; eight < 2; ++eight) {
        for (int freq = 0; freq < 4; ++freq) {
          for (int sb = 0; sb < (eight ? 8 : 4); ++sb) {
            for (int sf = 0; sf < 16; ++sf) {
              int need;
              if (alloc == kSbcAllocSnr) {
                need = sf;
              } else if (sf == 0) {
                need = -5;
              } else {
                const int offset = eight ? kLoudnessOffset8[freq][sb] : kLoudnessOffset4[freq][sb];
                const int loudness = sf - offset;
                need = loudness > 0 ? loudness / 2 : loudness;
              }
              v[alloc][eight][freq][sb][sf] = static_cast<int8_t>(need);
            }
          }
        }
      }
    }
  }
};
constexpr BitNeeds kBitNeeds;

// The bit needs of a frame's allocation method, subband count and sampling
// frequency.
const auto& BitNeedsOf(const SbcFrameParameters& p) {
  return kBitNeeds
      .v[p.allocation == kSbcAllocSnr ? 1 : 0][p.subbands == 4 ? 0 : 1][p.frequency & 3];
}

// The standard's bit allocation for C channels of M subbands with the bit
// needs of the configuration.
template <int C, int M>
void BitAllocation(const int8_t (&needs)[8][16], int bitpool, const int16_t scaleFactors[2][8],
                   int16_t bits[2][8]) {
  int bitneed[2][8];
  int maxBitneed = needs[0][scaleFactors[0][0] & 15];
  for (int ch = 0; ch < C; ++ch) {
    for (int sb = 0; sb < M; ++sb) {
      const int need = needs[sb][scaleFactors[ch][sb] & 15];
      bitneed[ch][sb] = need;
      maxBitneed = std::max(maxBitneed, need);
    }
  }
  // Bit needs lie in -5..19. With a histogram of them each lower slice's
  // count follows from the previous one: a slice counts 1 for every need in
  // slice+2 .. slice+15 and 2 for a need of slice+1.
  constexpr int kBias = 40;
  uint8_t histogram[80] = {};  // at most 16 needs in all
  for (int ch = 0; ch < C; ++ch) {
    for (int sb = 0; sb < M; ++sb) ++histogram[bitneed[ch][sb] + kBias];
  }
  // Slices stay within -32..19, so every index below lies within 9..74.
  auto count = [&](int need) { return histogram[need + kBias]; };
  int bitcount = 0;
  int bitslice = maxBitneed;
  // Slice maxBitneed: only needs equal to maxBitneed + 1 would count; none.
  int ranged = 0;  // needs in slice+2 .. slice+15
  int slicecount = 2 * count(bitslice + 1);
  // The lowest bit need is -5; below slice -21 nothing more is gained, which
  // also bounds the loop for bitpools no frame can hold.
  while (bitcount + slicecount < bitpool && bitslice > -32) {
    bitcount += slicecount;
    ranged += count(bitslice + 1) - count(bitslice + 15);
    --bitslice;
    slicecount = ranged + 2 * count(bitslice + 1);
  }
  if (bitcount + slicecount == bitpool) {
    bitcount += slicecount;
    --bitslice;
  }
  for (int ch = 0; ch < C; ++ch) {
    for (int sb = 0; sb < M; ++sb) {
      const int need = bitneed[ch][sb];
      if (need < bitslice + 2) {
        bits[ch][sb] = 0;
      } else {
        const int b = need - bitslice;
        bits[ch][sb] = static_cast<int16_t>(b > 16 ? 16 : b);
      }
    }
  }
  // Remaining bits, subband by subband (two channels alternate). Each
  // step gives nothing once the bitpool is spent, so the loops run whole,
  // without a branch on the data.
  if (bitcount >= bitpool) return;
  for (int sb = 0; sb < M; ++sb) {
    for (int ch = 0; ch < C; ++ch) {
      const int b = bits[ch][sb];
      const bool more = bitcount < bitpool && b >= 2 && b < 16;
      const bool start = bitcount + 1 < bitpool && !more && bitneed[ch][sb] == bitslice + 1;
      bits[ch][sb] = static_cast<int16_t>(start ? 2 : b + more);
      bitcount += more + 2 * start;
    }
  }
  if (bitcount >= bitpool) return;
  for (int sb = 0; sb < M; ++sb) {
    for (int ch = 0; ch < C; ++ch) {
      const bool more = bitcount < bitpool && bits[ch][sb] < 16;
      bits[ch][sb] = static_cast<int16_t>(bits[ch][sb] + more);
      bitcount += more;
    }
  }
}

// A frame's bit allocation: in dual channel mode each channel gets its own
// allocation from the whole bitpool; otherwise the channels share one.
template <int C, int M>
void FrameBitAllocation(const int8_t (&needs)[8][16], bool dual, int bitpool,
                        const int16_t scaleFactors[2][8], int16_t bits[2][8]) {
  if (C == 2 && dual) {
    BitAllocation<1, M>(needs, bitpool, scaleFactors, bits);
    BitAllocation<1, M>(needs, bitpool, scaleFactors + 1, bits + 1);
  } else {
    BitAllocation<C, M>(needs, bitpool, scaleFactors, bits);
  }
}

// Runs f.template operator()<C, M>() for 1 or 2 channels and 4 or 8
// subbands, so that per-frame loops are compiled for each shape.
template <typename F>
void WithShape(int channels, int subbands, F&& f) {
  if (channels == 2) {
    if (subbands == 4) {
      f.template operator()<2, 4>();
    } else {
      f.template operator()<2, 8>();
    }
  } else if (subbands == 4) {
    f.template operator()<1, 4>();
  } else {
    f.template operator()<1, 8>();
  }
}

// ---- analysis ----

// Pairs built per stream by the vector path (see FoldedSums), at most, and
// the pairs a frame of `groups` groups of four blocks reads (blocks b .. b + 3
// read pairs b + 1 .. b + 13), in whole eights.
constexpr int kStreamPairs = 32;
constexpr int StreamPairsFor(int groups) { return (4 * groups + 10 + 7) / 8 * 8; }

#if QEV_SBC_SSE2
// |v| of each 32-bit lane (INT32_MIN stays as is, read unsigned).
inline __m128i Magnitudes(__m128i v) {
  const __m128i sign = _mm_srai_epi32(v, 31);
  return _mm_sub_epi32(_mm_xor_si128(v, sign), sign);
}

inline __m128i Load(const void* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(void* p, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }

// The modulation's cosines by pairs of folded sums, for four subbands a
// register: with 4 subbands, the pairs (z0, z1) and (z2, z3) of subbands
// 0-3; with 8, the pairs (z0, z2), (z4, z6), (z1, z3), (z5, z7) of subbands
// 0-3. Subband 7 - k has subband k's cosines with the odd columns negated,
// so with 8 subbands, subbands 0-3 are even + odd parts and 7-4 even - odd.
template <int M>
struct ModulationPairs {
  alignas(16) int16_t v[M / 2][8];
  constexpr ModulationPairs() : v() {
    const int16_t* cosines = M == 4 ? kAnalysisCos4 : kAnalysisCos8;
    constexpr int kColumns[2][4][2] = {{{0, 1}, {2, 3}}, {{0, 2}, {4, 6}, {1, 3}, {5, 7}}};
    for (int p = 0; p < M / 2; ++p) {
      for (int k = 0; k < 4; ++k) {
        v[p][2 * k] = cosines[k * M + kColumns[M / 8][p][0]];
        v[p][2 * k + 1] = cosines[k * M + kColumns[M / 8][p][1]];
      }
    }
  }
};
template <int M>
constexpr ModulationPairs<M> kModulationPairs;

// Modulation sums of subbands 0-3 (and 4-7) into sums[0] (and sums[1]) from
// the narrowed folded sums zv: z0 .. z3 in the low lanes with 4 subbands,
// (z0 z2 z4 z6 z1 z3 z5 z7) with 8.
template <int M, int p>
inline __m128i PairShare(__m128i zv) {
  const __m128i* c = reinterpret_cast<const __m128i*>(kModulationPairs<M>.v);
  return _mm_madd_epi16(_mm_shuffle_epi32(zv, p * 0x55), c[p]);
}
// With 4 subbands, the sums of the block whose z0 .. z3 lie in 32-bit lanes
// lane and lane + 1 of zv.
template <int lane>
inline __m128i ModulationSums4(__m128i zv) {
  const __m128i* c = reinterpret_cast<const __m128i*>(kModulationPairs<4>.v);
  return _mm_add_epi32(_mm_madd_epi16(_mm_shuffle_epi32(zv, lane * 0x55), c[0]),
                       _mm_madd_epi16(_mm_shuffle_epi32(zv, (lane + 1) * 0x55), c[1]));
}
// With 8 subbands each half is halved first (see kModulationHalving);
// subbands 7-4 are the halved even part less the halved odd part of 0-3.
template <int M>
inline void ModulationSums(__m128i zv, __m128i sums[M / 4]) {
  if constexpr (M == 4) {
    sums[0] = _mm_add_epi32(PairShare<M, 0>(zv), PairShare<M, 1>(zv));
  } else {
    const __m128i even = _mm_add_epi32(PairShare<M, 0>(zv), PairShare<M, 1>(zv));
    const __m128i odd = _mm_add_epi32(PairShare<M, 2>(zv), PairShare<M, 3>(zv));
    const __m128i halfEven = _mm_srai_epi32(even, 1);
    const __m128i halfOdd = _mm_srai_epi32(odd, 1);
    sums[0] = _mm_add_epi32(halfEven, halfOdd);
    sums[1] = _mm_shuffle_epi32(_mm_sub_epi32(halfEven, halfOdd), _MM_SHUFFLE(0, 1, 2, 3));
  }
}

// The block shifts of four blocks (one a lane) whose folded sums'
// magnitudes OR to `magnitudes` (below 2^31): BlockShift, as the exponent of
// (magnitudes | 2^13) / 2^13 (below 2^18, so exact) in single precision.
inline __m128i BlockShifts(__m128i magnitudes) {
  const __m128i scaled = _mm_srli_epi32(
      _mm_or_si128(magnitudes, _mm_set1_epi32(1 << (kNarrowBits - 1))), kNarrowBits - 1);
  const __m128i exponents = _mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(scaled)), 23);
  return _mm_sub_epi32(exponents, _mm_set1_epi32(127));
}

// The folded sums four blocks at a time. With the samples split into M
// phases, P_p[m] = x[Mm + p] (x: history and input, oldest first), and w the
// window in time order, block b's folded sums are, over taps j = 0..4,
//   z0      = sum w[3M/2 - 1 + 2Mj] P_(M/2-1)[b + 2 + 2j]
//   z_d     = sum w[3M/2 - 1 - d + 2Mj] P_(M/2-1-d)[b + 2 + 2j]
//               + w[3M/2 - 1 + d + 2Mj] P_(M/2-1+d)[b + 2 + 2j]   (0 < d < M/2)
//   z_(M/2) = sum w[M - 1 + 2Mj] P_(M-1)[b + 1 + 2j] + w[2M - 1 + 2Mj] P_(M-1)[b + 2 + 2j]
//   z_(M-d) = sum w[M/2 - 1 + d + 2Mj] P_(M/2-1+d)[b + 1 + 2j]
//               - w[M/2 - 1 - d + 2Mj] P_(M/2-1-d)[b + 1 + 2j]    (0 < d < M/2)
// Each takes its samples in pairs from one of M/2 + 1 streams of pairs:
//   stream 0:   (P_(M/2-1)[m], P_(M/2-1)[m + 2])   z0, taps j and j + 1
//   stream d:   (P_(M/2-1-d)[m], P_(M/2-1+d)[m])   z_d and z_(M-d)
//   stream M/2: (P_(M-1)[m], P_(M-1)[m + 1])       z_(M/2)
// so one multiply-add of four neighbouring pairs with a weight pair gives a
// tap (z0: two taps) of one sum for four blocks. The sums are exact, so they
// equal the plain loops' whatever the order of their terms.
template <int M>
using Streams = int16_t[M / 2 + 1][2 * kStreamPairs];

template <int M>
struct FoldedWindow {
  // [sum][tap (z0: tap pair)][lanes]: the weight pair, four times.
  alignas(16) int16_t v[M][5][8];
  constexpr FoldedWindow() : v() {
    const int16_t* w = M == 4 ? kAnalysisWindowTime4 : kAnalysisWindowTime8;
    auto set = [&](int sum, int tap, int first, int second) {
      for (int lane = 0; lane < 4; ++lane) {
        v[sum][tap][2 * lane] = static_cast<int16_t>(first);
        v[sum][tap][2 * lane + 1] = static_cast<int16_t>(second);
      }
    };
    for (int k = 0; k < 3; ++k) {
      const int j = 2 * k;
      set(0, k, w[3 * M / 2 - 1 + 2 * M * j], j + 1 < 5 ? w[3 * M / 2 - 1 + 2 * M * (j + 1)] : 0);
    }
    for (int j = 0; j < 5; ++j) {
      for (int d = 1; d < M / 2; ++d) {
        set(d, j, w[3 * M / 2 - 1 - d + 2 * M * j], w[3 * M / 2 - 1 + d + 2 * M * j]);
        set(M - d, j, -w[M / 2 - 1 - d + 2 * M * j], w[M / 2 - 1 + d + 2 * M * j]);
      }
      set(M / 2, j, w[M - 1 + 2 * M * j], w[2 * M - 1 + 2 * M * j]);
    }
  }
};
template <int M>
constexpr FoldedWindow<M> kFoldedWindow;

// Folded sum d of blocks b .. b + 3.
template <int M, int d>
inline __m128i FoldedSums(const Streams<M>& streams, int b) {
  constexpr int kStream = d <= M / 2 ? d : M - d;
  constexpr int kFirst = d < M / 2 ? 2 : 1;
  constexpr int kStep = d == 0 ? 4 : 2;
  constexpr int kTaps = d == 0 ? 3 : 5;
  const __m128i* w = reinterpret_cast<const __m128i*>(kFoldedWindow<M>.v[d]);
  const int16_t* s = streams[kStream] + 2 * (b + kFirst);
  auto pairs = [&](int k) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * kStep * k));
  };
  __m128i sum = _mm_madd_epi16(pairs(0), w[0]);
  for (int k = 1; k < kTaps; ++k) sum = _mm_add_epi32(sum, _mm_madd_epi16(pairs(k), w[k]));
  return sum;
}

// Rows m .. m + 7 of x (rows of M samples) split into the M phases:
// phase p of the eight rows in columns[p].
template <int M>
inline void SplitPhases(const int16_t* x, int m, __m128i columns[M]) {
  auto row = [&](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 8 * i)); };
  if constexpr (M == 4) {
    // Eight rows in four registers, two rows each.
    const int i = m / 2;
    const __m128i a0 = _mm_unpacklo_epi16(row(i), row(i + 1));      // rows 0, 2
    const __m128i a1 = _mm_unpackhi_epi16(row(i), row(i + 1));      // rows 1, 3
    const __m128i a2 = _mm_unpacklo_epi16(row(i + 2), row(i + 3));  // rows 4, 6
    const __m128i a3 = _mm_unpackhi_epi16(row(i + 2), row(i + 3));  // rows 5, 7
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1);                  // P0, P1 of rows 0-3
    const __m128i b1 = _mm_unpackhi_epi16(a0, a1);                  // P2, P3 of rows 0-3
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3);
    const __m128i b3 = _mm_unpackhi_epi16(a2, a3);
    columns[0] = _mm_unpacklo_epi64(b0, b2);
    columns[1] = _mm_unpackhi_epi64(b0, b2);
    columns[2] = _mm_unpacklo_epi64(b1, b3);
    columns[3] = _mm_unpackhi_epi64(b1, b3);
  } else {
    __m128i a[8];
    for (int k = 0; k < 4; ++k) {
      a[2 * k] = _mm_unpacklo_epi16(row(m + 2 * k), row(m + 2 * k + 1));
      a[2 * k + 1] = _mm_unpackhi_epi16(row(m + 2 * k), row(m + 2 * k + 1));
    }
    __m128i b[8];
    for (int k = 0; k < 2; ++k) {
      b[4 * k] = _mm_unpacklo_epi32(a[4 * k], a[4 * k + 2]);      // P0, P1
      b[4 * k + 1] = _mm_unpackhi_epi32(a[4 * k], a[4 * k + 2]);  // P2, P3
      b[4 * k + 2] = _mm_unpacklo_epi32(a[4 * k + 1], a[4 * k + 3]);
      b[4 * k + 3] = _mm_unpackhi_epi32(a[4 * k + 1], a[4 * k + 3]);
    }
    for (int k = 0; k < 4; ++k) {
      columns[2 * k] = _mm_unpacklo_epi64(b[k], b[k + 4]);
      columns[2 * k + 1] = _mm_unpackhi_epi64(b[k], b[k + 4]);
    }
  }
}

// The streams' pairs 0 .. pairs - 1 (a multiple of 8) from x, which holds
// M x pairs samples.
template <int M>
void BuildStreams(const int16_t* x, int pairs, Streams<M>& streams) {
  auto interleave = [&](__m128i first, __m128i second, int16_t* out) {
    _mm_store_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(first, second));
    _mm_store_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi16(first, second));
  };
  // Streams 1 .. M/2 - 1 pair phases of the same rows; streams 0 and M/2
  // pair a phase with its later rows, kept for a second pass. The later
  // rows are shifted in from the next eight in registers: loaded from
  // memory, each would straddle two fresh stores and wait for them.
  __m128i middle[kStreamPairs / 8 + 1];  // phase M/2 - 1, eight rows each
  __m128i last[kStreamPairs / 8 + 1];    // phase M - 1
  const int chunks = pairs / 8;
  for (int c = 0; c < chunks; ++c) {
    __m128i columns[M];
    SplitPhases<M>(x, 8 * c, columns);
    for (int d = 1; d < M / 2; ++d)
      interleave(columns[M / 2 - 1 - d], columns[M / 2 - 1 + d], streams[d] + 16 * c);
    middle[c] = columns[M / 2 - 1];
    last[c] = columns[M - 1];
  }
  // Pairs at the end use the next rows only with weight 0 (or for blocks
  // past the frame's end): zeros.
  middle[chunks] = _mm_setzero_si128();
  last[chunks] = _mm_setzero_si128();
  for (int c = 0; c < chunks; ++c) {
    const __m128i twoLater =
        _mm_or_si128(_mm_srli_si128(middle[c], 4), _mm_slli_si128(middle[c + 1], 12));
    const __m128i oneLater =
        _mm_or_si128(_mm_srli_si128(last[c], 2), _mm_slli_si128(last[c + 1], 14));
    interleave(middle[c], twoLater, streams[0] + 16 * c);
    interleave(last[c], oneLater, streams[M / 2] + 16 * c);
  }
}

inline void Transpose4(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
  const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
  const __m128i t1 = _mm_unpacklo_epi32(r2, r3);
  const __m128i t2 = _mm_unpackhi_epi32(r0, r1);
  const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
  r0 = _mm_unpacklo_epi64(t0, t1);
  r1 = _mm_unpackhi_epi64(t0, t1);
  r2 = _mm_unpacklo_epi64(t2, t3);
  r3 = _mm_unpackhi_epi64(t2, t3);
}

// The analysis of AnalyseChannels from the channel's streams (BuildStreams).
template <int M>
void AnalyseBlocksSse2(const Streams<M>& streams, int blocks, SubbandBlock* out, int ch,
                       int32_t magnitudes[8]) {
  const int groups = (blocks + 3) / 4;
  // First the folded sums of every block, by block, with the block's shift
  // counts: the narrowing's and, one less than the final shift, the
  // samples' (rounding as ((sum >> (n - 1)) + 1) >> 1, equal to
  // (sum + 2^(n-1)) >> n).
  alignas(16) int32_t rows[16][M];
  alignas(16) int32_t narrowCounts[16];
  alignas(16) int32_t outCounts[16];
  for (int g = 0; g < groups; ++g) {
    __m128i z[M];  // sum d of the group's four blocks
    [&]<int... d>(std::integer_sequence<int, d...>) {
      ((z[d] = FoldedSums<M, d>(streams, 4 * g)), ...);
    }
    (std::make_integer_sequence<int, M>{});
    __m128i folded = Magnitudes(z[0]);
    for (int d = 1; d < M; ++d) folded = _mm_or_si128(folded, Magnitudes(z[d]));
    const __m128i shifts = BlockShifts(folded);
    Store(narrowCounts + 4 * g, shifts);
    // The narrowing's rounding, 2^(shift - 1) (0 for shift 0), added here
    // where each lane is one block: 2^(shift - 1) built as a float, truncated.
    const __m128i halves = _mm_cvttps_epi32(
        _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(shifts, _mm_set1_epi32(126)), 23)));
    for (int d = 0; d < M; ++d) z[d] = _mm_add_epi32(z[d], halves);
    Store(outCounts + 4 * g,
          _mm_sub_epi32(_mm_set1_epi32(kModulationShift<M> - kModulationHalving<M> - 1), shifts));
    // Into rows: block k's sums in the order ModulationSums takes them.
    if constexpr (M == 4) {
      Transpose4(z[0], z[1], z[2], z[3]);
      for (int k = 0; k < 4; ++k) Store(rows[4 * g + k], z[k]);
    } else {
      Transpose4(z[0], z[2], z[4], z[6]);
      Transpose4(z[1], z[3], z[5], z[7]);
      for (int k = 0; k < 4; ++k) {
        Store(rows[4 * g + k], z[2 * k]);
        Store(rows[4 * g + k] + 4, z[2 * k + 1]);
      }
    }
  }
  // Then each block narrowed, modulated and scaled.
  const __m128i one = _mm_set1_epi32(1);
  __m128i ored[M / 4] = {};
  auto scaled = [&](int b, int part, __m128i sums) {
    const __m128i samples =
        _mm_srai_epi32(_mm_add_epi32(_mm_sra_epi32(sums, _mm_cvtsi32_si128(outCounts[b])), one), 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&out[b][ch][4 * part]), samples);
    ored[part] = _mm_or_si128(ored[part], Magnitudes(samples));
  };
  // Rounded to nearest (the rounding is in the rows); a result of 2^15
  // saturates to 2^15 - 1 in the packing, as in the plain loops.
  auto narrowed = [&](int b, const int32_t* row) {
    return _mm_sra_epi32(Load(row), _mm_cvtsi32_si128(narrowCounts[b]));
  };
  int b = 0;
  if constexpr (M == 4) {
    // Two blocks a register: block b's sums in the low half, b + 1's in the
    // high half.
    for (; b + 2 <= blocks; b += 2) {
      const __m128i zv = _mm_packs_epi32(narrowed(b, rows[b]), narrowed(b + 1, rows[b + 1]));
      scaled(b, 0, ModulationSums4<0>(zv));
      scaled(b + 1, 0, ModulationSums4<2>(zv));
    }
  }
  for (; b < blocks; ++b) {
    const __m128i lo = narrowed(b, rows[b]);
    __m128i zv;
    if constexpr (M == 8) {
      zv = _mm_packs_epi32(lo, narrowed(b, rows[b] + 4));
    } else {
      zv = _mm_packs_epi32(lo, lo);
    }
    __m128i sums[M / 4];
    ModulationSums<M>(zv, sums);
    for (int part = 0; part < M / 4; ++part) scaled(b, part, sums[part]);
  }
  for (int part = 0; part < M / 4; ++part) Store(magnitudes + 4 * part, ored[part]);
}
#endif

// Copies count samples of each channel of pcm (channels interleaved) to
// out[channel], in one pass.
void ChannelSamples(const int16_t* pcm, int channels, int count, int16_t* const out[2]) {
  int n = 0;
#if QEV_SBC_SSE2
  auto at = [&](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(pcm + i)); };
  auto put = [&](int16_t* to, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n), v);
  };
  if (channels == 1) {
    for (; n + 8 <= count; n += 8) put(out[0], at(n));
  } else {
    // Each pair's samples, sign-extended to 32 bits, packed by channel.
    for (; n + 8 <= count; n += 8) {
      const __m128i first = at(2 * n);
      const __m128i second = at(2 * n + 8);
      put(out[0], _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(first, 16), 16),
                                  _mm_srai_epi32(_mm_slli_epi32(second, 16), 16)));
      put(out[1], _mm_packs_epi32(_mm_srai_epi32(first, 16), _mm_srai_epi32(second, 16)));
    }
  }
#endif
  // A fixed stride each, so that the compiler vectorises the plain loops.
  if (channels == 1) {
    for (; n < count; ++n) out[0][n] = pcm[n];
  } else {
    for (int k = n; k < count; ++k) out[0][k] = pcm[2 * k];
    for (int k = n; k < count; ++k) out[1][k] = pcm[2 * k + 1];
  }
}

// The plain loops of AnalyseChannels for channel ch, on buf (history and
// input, oldest first).
template <int M>
void AnalyseChannel(const int16_t* buf, int blocks, SubbandBlock* out, int ch,
                    int32_t magnitudes[8]) {
  const int16_t* window = (M == 4) ? kAnalysisWindowTime4 : kAnalysisWindowTime8;
  const int16_t* cosines = (M == 4) ? kAnalysisCos4 : kAnalysisCos8;
  constexpr int kShift = kModulationShift<M>;
  int32_t ored[M] = {};
  for (int b = 0; b < blocks; ++b) {
    const int16_t* t = buf + b * M + M;  // the 10M samples of the window, oldest first
    int32_t yr[2 * M] = {};
    for (int j = 0; j < 5; ++j) {
      const int16_t* w = window + 2 * M * j;
      const int16_t* x = t + 2 * M * j;
      // Kept a loop (not unrolled) so that the vectoriser takes it.
#pragma GCC unroll 1
      for (int r = 0; r < 2 * M; ++r) yr[r] += w[r] * x[r];
    }
    // y[i] = yr[2M - 1 - i]
    int32_t z[M];
    auto y = [&](int i) { return yr[2 * M - 1 - i]; };
    z[0] = y(M / 2);
    for (int d = 1; d <= M / 2; ++d) z[d] = y(M / 2 + d) + y(M / 2 - d);
    for (int d = M / 2 + 1; d < M; ++d) z[d] = y(M / 2 + d) - y(2 * M + M / 2 - d);
    uint32_t folded = 0;
    for (int d = 0; d < M; ++d) folded |= static_cast<uint32_t>(z[d] < 0 ? -z[d] : z[d]);
    const int shift = BlockShift(folded);
    int16_t narrowed[M];
    const int32_t half = (int32_t{1} << shift) >> 1;
    for (int d = 0; d < M; ++d)
      narrowed[d] = static_cast<int16_t>(std::min((z[d] + half) >> shift, kNarrowedMax));
    constexpr int kHalving = kModulationHalving<M>;
    const int32_t round = int32_t{1} << (kShift - kHalving - shift - 1);
    auto put = [&](int k, int32_t sum) {
      const int32_t sample = (sum + round) >> (kShift - kHalving - shift);
      out[b][ch][k] = sample;
      ored[k] |= sample < 0 ? -sample : sample;
    };
    if constexpr (M == 4) {
      for (int k = 0; k < M; ++k) {
        int32_t sum = 0;
        for (int d = 0; d < M; ++d) sum += cosines[k * M + d] * narrowed[d];
        put(k, sum);
      }
    } else {
      // Subbands k and 7 - k from the halved even and odd parts of row k.
      for (int k = 0; k < M / 2; ++k) {
        int32_t even = 0;
        int32_t odd = 0;
        for (int d = 0; d < M; d += 2) even += cosines[k * M + d] * narrowed[d];
        for (int d = 1; d < M; d += 2) odd += cosines[k * M + d] * narrowed[d];
        put(k, (even >> 1) + (odd >> 1));
        put(M - 1 - k, (even >> 1) - (odd >> 1));
      }
    }
  }
  for (int k = 0; k < M; ++k) magnitudes[k] = ored[k];
}

// Per block: Y[i] = sum over j of C[i + 2Mj] x[i + 2Mj] (x newest first),
// folded into M values (within 32 bits for 16-bit input), narrowed by the
// block's shift and modulated with the cosines, giving subband samples
// with kAnalysisFraction fractional bits. magnitudes[ch][k] is set to the OR
// of the magnitudes of subband k's samples of channel ch.
template <int M>
void AnalyseChannels(int16_t (*histories)[80], const int16_t* pcm, int channels, int blocks,
                     SubbandBlock* out, int32_t (*magnitudes)[8]) {
  constexpr int kWin = 10 * M;
  // Each channel's history and input, then room the vector path reads as
  // zeros.
  int16_t bufs[2][M * kStreamPairs];
  static_assert(M * StreamPairsFor(4) <= M * kStreamPairs && kWin + 16 * M <= M * kStreamPairs);
  int16_t* const inputs[2] = {bufs[0] + kWin, bufs[1] + kWin};
  for (int ch = 0; ch < channels; ++ch)
    std::memcpy(bufs[ch], histories[ch], sizeof(int16_t) * kWin);
  ChannelSamples(pcm, channels, blocks * M, inputs);
#if QEV_SBC_SSE2
  // Every channel's streams first: the block sums read them with loads that
  // straddle the stores that wrote them, and such a load waits until those
  // stores have left the store queue; by then more of them have.
  alignas(16) Streams<M> streams[2];
  const int length = kWin + blocks * M;
  const int used = M * StreamPairsFor((blocks + 3) / 4);
  for (int ch = 0; ch < channels; ++ch) {
    int16_t* buf = bufs[ch];
    // Zeros eight samples a store where they fit (the rows are read eight
    // samples at a time; a read from two narrower stores waits for them),
    // then four (M is a multiple of 4).
    int n = length;
    for (; n + 8 <= used; n += 8) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(buf + n), _mm_setzero_si128());
    }
    if (n < used) _mm_storel_epi64(reinterpret_cast<__m128i*>(buf + n), _mm_setzero_si128());
    BuildStreams<M>(buf, used / M, streams[ch]);
    std::memcpy(histories[ch], buf + blocks * M, sizeof(int16_t) * kWin);
  }
  for (int ch = 0; ch < channels; ++ch)
    AnalyseBlocksSse2<M>(streams[ch], blocks, out, ch, magnitudes[ch]);
#else
  for (int ch = 0; ch < channels; ++ch) {
    AnalyseChannel<M>(bufs[ch], blocks, out, ch, magnitudes[ch]);
    std::memcpy(histories[ch], bufs[ch] + blocks * M, sizeof(int16_t) * kWin);
  }
#endif
}

// Scale factor of a subband whose samples' magnitudes (with
// kAnalysisFraction fractional bits) OR to `magnitudes`: the position of the
// highest set bit of the whole part (0 for 0 and 1), so that every sample
// lies below 2^(scale factor + 1).
int16_t ScaleFactorOf(int32_t magnitudes) {
  const uint32_t whole = static_cast<uint32_t>(magnitudes) >> kAnalysisFraction;
  return whole <= 1 ? 0 : static_cast<int16_t>(std::bit_width(whole) - 1);
}

// ---- synthesis ----

// One block's vector V (2M values) from its subband samples s: rows
// 0..M/2-1 and M+1..3M/2 of the matrix, the others by symmetry. Subbands
// from kUsed on are zero and left out.
template <int M, int kUsed>
inline void MatrixBlock(const int32_t* s, int32_t* v) {
  const int16_t* matrix = (M == 4) ? kSynthesisCos4 : kSynthesisCos8;
  auto row = [&](int k) {
    int64_t acc = 0;
    for (int i = 0; i < kUsed; ++i) acc += int64_t{matrix[k * M + i]} * s[i];
    return Clamp32(acc >> 15);
  };
  for (int k = 0; k < M / 2; ++k) v[k] = row(k);
  v[M / 2] = 0;
  for (int j = 1; j <= M / 2; ++j)
    v[M / 2 + j] = v[M / 2 - j] == INT32_MIN ? INT32_MAX : -v[M / 2 - j];
  for (int k = M + 1; k <= 3 * M / 2; ++k) v[k] = row(k);
  for (int j = 1; j < M / 2; ++j) v[3 * M / 2 + j] = v[3 * M / 2 - j];
}

constexpr int kWindowTaps = 10;

// Output samples j of a block from its V block v and the nine before it.
template <int M>
inline void WindowBlock(const int32_t* v, int16_t* out, int stride) {
  const int32_t* window = (M == 4) ? kSynthesisWindow4 : kSynthesisWindow8;
  constexpr int kOutShift = 30 + kSubbandFraction - ((M == 4) ? 2 : 3);
  for (int j = 0; j < M; ++j) {
    int64_t acc = 0;
    for (int i = 0; i < kWindowTaps; ++i) {
      acc += int64_t{window[j + M * i]} * v[2 * M * i + j + ((i & 1) ? M : 0)];
    }
    out[j * stride] = Clamp16((-acc + (int64_t{1} << (kOutShift - 1))) >> kOutShift);
  }
}

// The same with only the taps set in `taps` (bit i: tap i reads V block i
// after v); the others' V blocks are zero.
template <int M>
inline void WindowBlockSparse(const int32_t* v, uint32_t taps, int16_t* out, int stride) {
  const int32_t* window = (M == 4) ? kSynthesisWindow4 : kSynthesisWindow8;
  constexpr int kOutShift = 30 + kSubbandFraction - ((M == 4) ? 2 : 3);
  int64_t acc[M] = {};
  for (uint32_t left = taps; left != 0; left &= left - 1) {
    const int i = std::countr_zero(left);
    const int32_t* w = window + M * i;
    const int32_t* x = v + 2 * M * i + ((i & 1) ? M : 0);
    for (int j = 0; j < M; ++j) acc[j] += int64_t{w[j]} * x[j];
  }
  for (int j = 0; j < M; ++j) {
    out[j * stride] = Clamp16((-acc[j] + (int64_t{1} << (kOutShift - 1))) >> kOutShift);
  }
}

// The block's V from the samples of its first `used` subbands (the others
// zero), with the loops of the next even count.
template <int M>
inline void MatrixBlockUpTo(int used, const int32_t* s, int32_t* v) {
  if (used > M - 2) {
    MatrixBlock<M, M>(s, v);
  } else if (used > M - 4) {
    MatrixBlock<M, M - 2>(s, v);
  } else if (M == 8 && used > 2) {
    MatrixBlock<M, 4>(s, v);
  } else {
    MatrixBlock<M, 2>(s, v);
  }
}

// The work follows what the frame holds: the highest subbands whose
// samples are all zero in the frame (no bits, or every code the middle one;
// quiet high bands) are left out of the matrix, a block without a non-zero
// sample gives a zero V at once, and
// the window leaves out the V blocks that are zero, so silence (and the
// tail after it) costs little. Every left-out product is zero: the results
// are the full sums'.
template <int M>
void SynthesiseChannel(int32_t* history, const int32_t subband[16][2][8], int ch, int blocks,
                       int16_t* pcm, int stride) {
  constexpr int kHist = 20 * M;
  constexpr uint32_t kAllTaps = (1u << kWindowTaps) - 1;
  int32_t ext[kHist + 2 * 8 * 16];
  const int extra = 2 * M * blocks;
  std::memcpy(ext + extra, history, sizeof(int32_t) * kHist);
  int32_t columns[M] = {};
  for (int b = 0; b < blocks; ++b) {
    for (int i = 0; i < M; ++i) columns[i] |= subband[b][ch][i];
  }
  int used = M;  // subbands up to the highest non-zero one
  while (used > 0 && columns[used - 1] == 0) --used;
  int32_t newest = 0;  // the history's newest V block
  for (int i = 0; i < 2 * M; ++i) newest |= history[i];
  if (!QEV_SBC_SKIP_ZEROS || (used > M - 2 && newest != 0)) {
    // The highest subbands carry something and the frame does not follow
    // silence closely: every product, which is right whatever is zero.
    for (int b = 0; b < blocks; ++b) {
      int32_t* v = ext + 2 * M * (blocks - 1 - b);
      MatrixBlock<M, M>(subband[b][ch], v);
      WindowBlock<M>(v, pcm + b * M * stride, stride);
    }
  } else {
    // Bit p: V block p of ext (2M values each, newest first) is all zeros.
    uint32_t zeroBlocks = 0;
    for (int p = 0; p < kWindowTaps; ++p) {
      int32_t any = 0;
      for (int i = 0; i < 2 * M; ++i) any |= history[2 * M * p + i];
      zeroBlocks |= static_cast<uint32_t>(any == 0) << (blocks + p);
    }
    for (int b = 0; b < blocks; ++b) {
      const int p = blocks - 1 - b;
      int32_t* v = ext + 2 * M * p;
      const int32_t* s = subband[b][ch];
      int32_t any = 0;
      for (int i = 0; i < M; ++i) any |= s[i];
      if (any == 0) {
        std::memset(v, 0, sizeof(int32_t) * 2 * M);
        zeroBlocks |= 1u << p;
      } else {
        MatrixBlockUpTo<M>(used, s, v);
      }
      const uint32_t taps = ~(zeroBlocks >> p) & kAllTaps;
      int16_t* out = pcm + b * M * stride;
      if (taps == kAllTaps) {
        WindowBlock<M>(v, out, stride);
      } else if (taps == 0) {
        for (int j = 0; j < M; ++j) out[j * stride] = 0;
      } else {
        WindowBlockSparse<M>(v, taps, out, stride);
      }
    }
  }
  std::memcpy(history, ext, sizeof(int32_t) * kHist);
}

// Parses header and side information into the decoder; returns the header
// word or -1.
int32_t ParseHeader(SbcDecoder* d, const uint8_t* frame, size_t length) {
  if (frame == nullptr || length < 4) return -1;
  SbcFrameParameters& p = *d->parameters;
  SbcDecoderState& st = *d->state;
  int32_t word;
  if (p.msbc) {
    if (frame[0] != kMsbcSyncword) return -1;
    p.frequency = kSbcFreq16000;
    p.blocks = 15;
    p.channelMode = kSbcModeMono;
    p.allocation = kSbcAllocLoudness;
    p.subbands = 8;
    p.bitpoolOrChannels = 1;
    st.bitpool = 26;
    word = 0;
  } else {
    if (frame[0] != kSbcSyncword) return -1;
    const uint8_t b = frame[1];
    p.frequency = static_cast<int16_t>(b >> 6);
    p.blocks = static_cast<int16_t>((((b >> 4) & 3) + 1) * 4);
    p.channelMode = static_cast<int16_t>((b >> 2) & 3);
    p.allocation = static_cast<int16_t>((b >> 1) & 1);
    p.subbands = static_cast<int16_t>((b & 1) ? 8 : 4);
    p.bitpoolOrChannels = static_cast<int16_t>(ChannelCount(p.channelMode));
    st.bitpool = frame[2];
    if (st.bitpool > MaxBitpool(p.channelMode, p.subbands)) return -1;
    word = p.frequency * 0x4000 + (p.bitpoolOrChannels == 2 ? 0x2000 : 0);
  }
  const int side = SideInfoBits(p.channelMode, p.subbands);
  if (length < 4 + static_cast<size_t>((side + 7) / 8)) return -1;
  BitReader r(frame, 32);
  for (int sb = 0; sb < 8; ++sb) st.joinFlags[sb] = 0;
  if (p.channelMode == kSbcModeJointStereo) {
    for (int sb = 0; sb < p.subbands; ++sb) st.joinFlags[sb] = static_cast<int16_t>(r.Read(1));
    st.joinFlags[p.subbands - 1] = 0;
  }
  for (int ch = 0; ch < p.bitpoolOrChannels; ++ch) {
    for (int sb = 0; sb < p.subbands; ++sb)
      st.scaleFactors[ch][sb] = static_cast<int16_t>(r.Read(4));
  }
  d->headerWord = static_cast<uint16_t>(word);
  return word;
}

// The largest magnitude of a dequantised sample: 2 x code + 1 - levels lies
// within +-2^n for n bits, the scale factor is at most 15, so the shift is at
// least 32 - (16 + kSubbandFraction).
constexpr int64_t DequantisedBound() {
  int64_t bound = 0;
  for (int n = 1; n <= 16; ++n) {
    bound = std::max(bound, ((int64_t{1} << n) * kReciprocal[n]) >> (32 - 16 - kSubbandFraction));
  }
  return bound;
}
static_assert(DequantisedBound() < INT32_MAX);

// The 64 bits of the frame from bit `bit` on, most significant first (0
// bits beyond its length bytes).
uint64_t LoadBits64(const uint8_t* frame, size_t length, size_t bit) {
  const size_t byte = bit / 8;
  uint64_t v = 0;
  if (byte + 8 <= length) {
    std::memcpy(&v, frame + byte, 8);
    v = __builtin_bswap64(v);
  } else {
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | (byte + i < length ? frame[byte + i] : 0);
  }
  return v << (bit & 7);
}

// Reads the frame's codes from bit `start` on and dequantises them into
// subband[block][channel][subband], joining sum and difference of joined
// subbands. A subband with 0 bits has levels and reciprocal 0 and gives 0.
template <int C, int M>
void Dequantise(const uint8_t* frame, size_t length, size_t start, int blocks,
                const int16_t bits[2][8], const int32_t levels[2][8], const int64_t recip[2][8],
                const int shift[2][8], bool joint, const SbcDecoderState& st,
                int32_t subband[16][2][8]) {
  // Within 32 bits without a clamp (checked at compile time below).
  auto value = [&](int ch, int sb, uint32_t code) {
    const int64_t num = 2 * int64_t{code} + 1 - levels[ch][sb];
    return static_cast<int32_t>((num * recip[ch][sb]) >> shift[ch][sb]);
  };
  int blockBits = 0;
  int position[2][8] = {};  // bits of the block after the code
  for (int ch = C - 1; ch >= 0; --ch) {
    for (int sb = M - 1; sb >= 0; --sb) {
      position[ch][sb] = blockBits;
      blockBits += bits[ch][sb];
    }
  }
  // A block that fits 57 bits comes out of one 64-bit load at any bit
  // offset; larger ones are read code by code.
  BitReader r(frame, start);
  for (int b = 0; b < blocks; ++b) {
    if (blockBits <= 57) {
      const uint64_t word =
          blockBits == 0 ? 0
                         : LoadBits64(frame, length, start + static_cast<size_t>(b * blockBits)) >>
                               (64 - blockBits);
      for (int ch = 0; ch < C; ++ch) {
        for (int sb = 0; sb < M; ++sb) {
          const uint32_t mask = (uint32_t{1} << bits[ch][sb]) - 1;
          subband[b][ch][sb] =
              value(ch, sb, static_cast<uint32_t>(word >> position[ch][sb]) & mask);
        }
      }
    } else {
      for (int ch = 0; ch < C; ++ch) {
        for (int sb = 0; sb < M; ++sb) {
          const int nb = bits[ch][sb];
          subband[b][ch][sb] = value(ch, sb, nb == 0 ? 0 : r.Read(nb));
        }
      }
    }
    if (C == 2 && joint) {
      for (int sb = 0; sb < M; ++sb) {
        if (!st.joinFlags[sb]) continue;
        const int64_t sum = subband[b][0][sb];
        const int64_t diff = subband[b][1][sb];
        subband[b][0][sb] = Clamp32(sum + diff);
        subband[b][1][sb] = Clamp32(sum - diff);
      }
    }
  }
}

int32_t DecodeFrame(SbcDecoder* d, const uint8_t* frame, size_t length, int16_t* pcm,
                    size_t capacity) {
  if (frame == nullptr || pcm == nullptr) return 0;
  if (ParseHeader(d, frame, length) < 0) return 0;
  const SbcFrameParameters& p = *d->parameters;
  const SbcDecoderState& st = *d->state;
  const int M = p.subbands;
  const int B = p.blocks;
  const int C = p.bitpoolOrChannels;
  const int32_t frameLength = FrameLength(p.channelMode, M, B, st.bitpool);
  if (static_cast<size_t>(frameLength) > length) return 0;
  const size_t samples = static_cast<size_t>(M * B * C);
  if (capacity < samples) return 0;

  const int side = SideInfoBits(p.channelMode, M);
  uint8_t crc = SbcCrc8(0x0F, frame + 1, 16);
  crc = SbcCrc8(crc, frame + 4, static_cast<size_t>(side));
  if (crc != frame[3]) return 0;

  int16_t bits[2][8] = {};
  WithShape(C, M, [&]<int kC, int kM>() {
    FrameBitAllocation<kC, kM>(BitNeedsOf(p), p.channelMode == kSbcModeDualChannel, st.bitpool,
                               st.scaleFactors, bits);
  });

  // Per-subband dequantisation constants.
  int64_t recip[2][8];
  int shift[2][8];
  int32_t levels[2][8];
  for (int ch = 0; ch < C; ++ch) {
    for (int sb = 0; sb < M; ++sb) {
      const int nb = bits[ch][sb];
      levels[ch][sb] = (1 << nb) - 1;
      recip[ch][sb] = kReciprocal[nb];
      shift[ch][sb] = 32 - (st.scaleFactors[ch][sb] + 1 + kSubbandFraction);
    }
  }

  int32_t subband[16][2][8];
  const size_t start = 32 + static_cast<size_t>(side);
  const bool joint = p.channelMode == kSbcModeJointStereo;
  WithShape(C, M, [&]<int kC, int kM>() {
    Dequantise<kC, kM>(frame, length, start, B, bits, levels, recip, shift, joint, st, subband);
  });
  for (int ch = 0; ch < C; ++ch) {
    if (M == 4) {
      SynthesiseChannel<4>(d->state->history[ch], subband, ch, B, pcm + ch, C);
    } else {
      SynthesiseChannel<8>(d->state->history[ch], subband, ch, B, pcm + ch, C);
    }
  }
  return static_cast<int32_t>(samples);
}

// Joint-stereo decision: every subband but the last whose sum and difference
// ((l + r) / 2, (l - r) / 2) need smaller scale factors than left and right
// together is joined, its samples replaced by sum and difference.
template <int M>
void JointStereo(SubbandBlock* sb, int blocks, int16_t sf[2][8], int16_t join[8]) {
  alignas(16) int32_t sumMagnitudes[8] = {};
  alignas(16) int32_t diffMagnitudes[8] = {};
#if QEV_SBC_SSE2
  for (int part = 0; part < M / 4; ++part) {
    __m128i sums = _mm_setzero_si128();
    __m128i diffs = _mm_setzero_si128();
    for (int b = 0; b < blocks; ++b) {
      const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&sb[b][0][4 * part]));
      const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&sb[b][1][4 * part]));
      sums = _mm_or_si128(sums, Magnitudes(_mm_srai_epi32(_mm_add_epi32(l, r), 1)));
      diffs = _mm_or_si128(diffs, Magnitudes(_mm_srai_epi32(_mm_sub_epi32(l, r), 1)));
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(&sumMagnitudes[4 * part]), sums);
    _mm_store_si128(reinterpret_cast<__m128i*>(&diffMagnitudes[4 * part]), diffs);
  }
#else
  for (int b = 0; b < blocks; ++b) {
    for (int k = 0; k < M - 1; ++k) {
      const int32_t l = sb[b][0][k];
      const int32_t r = sb[b][1][k];
      const int32_t s = (l + r) >> 1;
      const int32_t d = (l - r) >> 1;
      sumMagnitudes[k] |= s < 0 ? -s : s;
      diffMagnitudes[k] |= d < 0 ? -d : d;
    }
  }
#endif
  alignas(16) int32_t joined[8] = {};  // all bits set for a joined subband
  bool any = false;
  for (int k = 0; k < M - 1; ++k) {
    const int16_t sfSum = ScaleFactorOf(sumMagnitudes[k]);
    const int16_t sfDiff = ScaleFactorOf(diffMagnitudes[k]);
    if (sfSum + sfDiff < sf[0][k] + sf[1][k]) {
      join[k] = 1;
      joined[k] = -1;
      any = true;
      sf[0][k] = sfSum;
      sf[1][k] = sfDiff;
    }
  }
  if (!any) return;
#if QEV_SBC_SSE2
  for (int part = 0; part < M / 4; ++part) {
    const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(&joined[4 * part]));
    for (int b = 0; b < blocks; ++b) {
      __m128i* left = reinterpret_cast<__m128i*>(&sb[b][0][4 * part]);
      __m128i* right = reinterpret_cast<__m128i*>(&sb[b][1][4 * part]);
      const __m128i l = _mm_loadu_si128(left);
      const __m128i r = _mm_loadu_si128(right);
      const __m128i s = _mm_srai_epi32(_mm_add_epi32(l, r), 1);
      const __m128i d = _mm_srai_epi32(_mm_sub_epi32(l, r), 1);
      _mm_storeu_si128(left, _mm_or_si128(_mm_and_si128(mask, s), _mm_andnot_si128(mask, l)));
      _mm_storeu_si128(right, _mm_or_si128(_mm_and_si128(mask, d), _mm_andnot_si128(mask, r)));
    }
  }
#else
  for (int b = 0; b < blocks; ++b) {
    for (int k = 0; k < M - 1; ++k) {
      if (!joined[k]) continue;
      const int32_t l = sb[b][0][k];
      const int32_t r = sb[b][1][k];
      sb[b][0][k] = (l + r) >> 1;
      sb[b][1][k] = (l - r) >> 1;
    }
  }
#endif
}

// ---- quantisation ----

// Per lane (channel x 8 + subband): code = levels x (sample + 2^(s-1)) / 2^s,
// rounded down, with s = scale factor + 2 + kAnalysisFraction (14 .. 29).
// As (4 x (sample + 2^(s-1))) x (levels x 2^(30 - s)) >> 32 both factors fit
// 32 bits and every lane shifts alike; the result is exact. A lane without
// bits has factor 0 and code 0.
struct QuantiseFactors {
  alignas(16) int32_t offset[16];
  alignas(16) uint32_t factor[16];
  // 2^(the code's place in its block) when a block fits 32 bits, else 0.
  alignas(16) uint32_t place[16];
  // The code's place in its block (bits above the block's end; 0 for a
  // lane without bits).
  alignas(16) int32_t position[16];
  // When a block fits 64 bits but not 32: 2^(place) of a code below bit 32
  // of the block's two words, 2^(place - 32) of one above (0 otherwise).
  alignas(16) uint32_t placeLow[16];
  alignas(16) uint32_t placeHigh[16];
};

void SetQuantiseFactor(QuantiseFactors& f, int lane, int scaleFactor, int bits) {
  const int s = scaleFactor + 2 + kAnalysisFraction;
  f.offset[lane] = int32_t{1} << (s - 1);
  f.factor[lane] = ((uint32_t{1} << bits) - 1) << (30 - s);
}

#if QEV_SBC_SSE2
// The codes of four lanes, each placed in its block's word (by its place
// factor), ORed: the codes of lanes 0 and 2 in the low half, of 1 and 3 in
// the high half of the 64-bit lanes' low words.
inline __m128i PlacedCodes(const int32_t* samples, const QuantiseFactors& f, int lane) {
  const __m128i offset = _mm_load_si128(reinterpret_cast<const __m128i*>(&f.offset[lane]));
  const __m128i factor = _mm_load_si128(reinterpret_cast<const __m128i*>(&f.factor[lane]));
  const __m128i place = _mm_load_si128(reinterpret_cast<const __m128i*>(&f.place[lane]));
  const __m128i u = _mm_slli_epi32(
      _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples)), offset), 2);
  const __m128i even = _mm_srli_epi64(_mm_mul_epu32(u, factor), 32);
  const __m128i odd =
      _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(u, 32), _mm_srli_epi64(factor, 32)), 32);
  return _mm_or_si128(_mm_mul_epu32(even, place), _mm_mul_epu32(odd, _mm_srli_epi64(place, 32)));
}
#endif

// A block of at most 32 bits as one word: every code at its place.
template <int C, int M>
uint32_t BlockWord(const SubbandBlock& block, const QuantiseFactors& f) {
#if QEV_SBC_SSE2
  __m128i word = _mm_setzero_si128();
  for (int ch = 0; ch < C; ++ch) {
    for (int part = 0; part < M / 4; ++part) {
      word = _mm_or_si128(word, PlacedCodes(&block[ch][part * 4], f, ch * 8 + part * 4));
    }
  }
  word = _mm_or_si128(word, _mm_srli_si128(word, 8));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(word));
#else
  uint32_t word = 0;
  for (int ch = 0; ch < C; ++ch) {
    for (int k = 0; k < M; ++k) {
      const int lane = ch * 8 + k;
      const uint32_t u = static_cast<uint32_t>(block[ch][k] + f.offset[lane]) << 2;
      word |= static_cast<uint32_t>((uint64_t{u} * f.factor[lane]) >> 32) * f.place[lane];
    }
  }
  return word;
#endif
}

#if QEV_SBC_SSE2
inline __m128i QuantiseLanes(__m128i samples, __m128i offset, __m128i factor) {
  const __m128i u = _mm_slli_epi32(_mm_add_epi32(samples, offset), 2);
  const __m128i even = _mm_srli_epi64(_mm_mul_epu32(u, factor), 32);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(u, 32), _mm_srli_epi64(factor, 32));
  const __m128i highDwords = _mm_set_epi32(-1, 0, -1, 0);
  return _mm_or_si128(even, _mm_and_si128(odd, highDwords));
}
#endif

#if QEV_SBC_SSE2
// The codes of subbands 4 x part .. 4 x part + 3 of channel ch.
inline __m128i QuantisedPart(const SubbandBlock& block, const QuantiseFactors& f, int ch,
                             int part) {
  const int lane = ch * 8 + part * 4;
  return QuantiseLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&block[ch][part * 4])),
                       _mm_load_si128(reinterpret_cast<const __m128i*>(&f.offset[lane])),
                       _mm_load_si128(reinterpret_cast<const __m128i*>(&f.factor[lane])));
}
#endif

// Codes of lanes 0 .. M - 1 of each channel.
template <int C, int M>
void QuantiseBlock(const SubbandBlock& block, const QuantiseFactors& f, uint32_t codes[16]) {
#if QEV_SBC_SSE2
  for (int ch = 0; ch < C; ++ch) {
    for (int part = 0; part < M / 4; ++part) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&codes[ch * 8 + part * 4]),
                       QuantisedPart(block, f, ch, part));
    }
  }
#else
  for (int ch = 0; ch < C; ++ch) {
    for (int k = 0; k < M; ++k) {
      const int lane = ch * 8 + k;
      const uint32_t u = static_cast<uint32_t>(block[ch][k] + f.offset[lane]) << 2;
      codes[lane] = static_cast<uint32_t>((uint64_t{u} * f.factor[lane]) >> 32);
    }
  }
#endif
}

#if QEV_SBC_SSE2
// A block of 33 to 64 bits as one word: every code at its place. The codes
// of four lanes times their place factors give 64-bit lanes (a code below
// bit 32 may reach into the upper word; one above lies in it whole).
template <int C, int M>
uint64_t BlockWord64(const SubbandBlock& block, const QuantiseFactors& f) {
  __m128i low = _mm_setzero_si128();
  __m128i high = _mm_setzero_si128();
  auto placed = [](__m128i codes, __m128i place) {
    return _mm_or_si128(_mm_mul_epu32(codes, place),
                        _mm_mul_epu32(_mm_srli_epi64(codes, 32), _mm_srli_epi64(place, 32)));
  };
  for (int ch = 0; ch < C; ++ch) {
    for (int part = 0; part < M / 4; ++part) {
      const int lane = ch * 8 + part * 4;
      const __m128i codes = QuantisedPart(block, f, ch, part);
      low = _mm_or_si128(
          low, placed(codes, _mm_load_si128(reinterpret_cast<const __m128i*>(&f.placeLow[lane]))));
      high = _mm_or_si128(
          high,
          placed(codes, _mm_load_si128(reinterpret_cast<const __m128i*>(&f.placeHigh[lane]))));
    }
  }
  low = _mm_or_si128(low, _mm_srli_si128(low, 8));
  high = _mm_or_si128(high, _mm_srli_si128(high, 8));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(low)) |
         (static_cast<uint64_t>(_mm_cvtsi128_si64(high)) << 32);
}
#endif

// A code's lane and bit count.
struct ActiveLane {
  int lane, nb;
};

// Quantises the blocks and writes their codes in frame order; active holds
// the lanes that were given bits, in frame order, blockBits bits a block.
template <int C, int M>
void WriteBlocks(const SubbandBlock* sb, int blocks, const QuantiseFactors& factors,
                 const ActiveLane* active, int activeCount, int blockBits, BitWriter& writer) {
  // A local writer stays in registers; through the reference each block's
  // write waited on the stores of the one before.
  BitWriter w = writer;
  if (blockBits <= 32) {
    // A whole block fits one word (mSBC: 26 bits a block).
    for (int b = 0; b < blocks; ++b) w.WriteFitting(BlockWord<C, M>(sb[b], factors), blockBits);
#if QEV_SBC_SSE2
  } else if (blockBits <= 64) {
    // A whole block fits two words (the usual stereo bitpools).
    for (int b = 0; b < blocks; ++b) {
      const uint64_t word = BlockWord64<C, M>(sb[b], factors);
      w.WriteFitting(static_cast<uint32_t>(word >> 32), blockBits - 32);
      w.WriteFitting(static_cast<uint32_t>(word), 32);
    }
#endif
  } else {
    for (int b = 0; b < blocks; ++b) {
      uint32_t codes[16];
      QuantiseBlock<C, M>(sb[b], factors, codes);
      if (blockBits <= 64) {
        // A whole block fits two words (the usual stereo bitpools).
        // Every lane of the shape, in a fixed number of steps (a lane without
        // bits has code 0).
        uint64_t word = 0;
        for (int ch = 0; ch < C; ++ch) {
          for (int k = 0; k < M; ++k)
            word |= uint64_t{codes[ch * 8 + k]} << factors.position[ch * 8 + k];
        }
        w.WriteFitting(static_cast<uint32_t>(word >> 32), blockBits - 32);
        w.WriteFitting(static_cast<uint32_t>(word), 32);
      } else {
        for (int a = 0; a < activeCount; ++a) w.Write(codes[active[a].lane], active[a].nb);
      }
    }
  }
  writer = w;
}

void ResetEncoder(SbcEncoder* e) {
  SbcFrameParameters& p = *e->parameters;
  SbcEncoderState& st = *e->state;
  if (p.msbc) {
    st.headerTemplate[0] = kMsbcSyncword;
    st.headerTemplate[1] = 0;
    st.headerTemplate[2] = 0;
  } else {
    st.headerTemplate[0] = kSbcSyncword;
    st.headerTemplate[1] = static_cast<uint8_t>((p.frequency << 6) | (((p.blocks / 4) - 1) << 4) |
                                                (p.channelMode << 2) | (p.allocation << 1) |
                                                (p.subbands == 8 ? 1 : 0));
    st.headerTemplate[2] = static_cast<uint8_t>(p.bitpoolOrChannels);
  }
  std::memset(st.history, 0, sizeof(st.history));
  st.crcSeed = SbcCrc8(0x0F, st.headerTemplate + 1, 16);
}

// True when a frame's input (samples values) and the channels' analysis
// histories are all zeros: every subband sample is then zero and the
// histories stay as they are.
template <int C, int M>
bool SilentWindow(const int16_t (*histories)[80], const int16_t* pcm, int samples) {
  // The newest history sample and the first input sample first: with sound
  // one of them is seldom zero.
  if ((histories[0][10 * M - 1] | pcm[0]) != 0) return false;
  int32_t any = 0;
  for (int n = 0; n < samples; ++n) any |= pcm[n];
  for (int ch = 0; ch < C; ++ch) {
    for (int n = 0; n < 10 * M; ++n) any |= histories[ch][n];
  }
  return any == 0;
}

// One frame of C channels of M subbands (the frame's shape, so that its
// loops are compiled for it).
template <int C, int M>
int32_t EncodeFrameOfShape(SbcEncoder* e, const int16_t* pcm, uint8_t* frame, int32_t frameLength) {
  const SbcFrameParameters& p = *e->parameters;
  SbcEncoderState& st = *e->state;
  const int B = p.blocks;
  const int mode = p.channelMode;
  const int bitpool = p.bitpoolOrChannels;

  // Subbands 0 .. M - 1 of each block and channel are set. The highest set
  // bit of a subband's largest magnitude is the highest set bit of the OR of
  // all its magnitudes.
  SubbandBlock sb[16];
  alignas(16) int32_t magnitudes[2][8] = {};
  if (QEV_SBC_SKIP_ZEROS && SilentWindow<C, M>(st.history, pcm, B * M * C)) {
    // Silence after silence: nothing to analyse.
    std::memset(sb, 0, sizeof(SubbandBlock) * static_cast<size_t>(B));
  } else {
    AnalyseChannels<M>(st.history, pcm, C, B, sb, magnitudes);
  }

  int16_t sf[2][8] = {};
  int16_t join[8] = {};
  for (int ch = 0; ch < C; ++ch) {
    for (int k = 0; k < M; ++k) sf[ch][k] = ScaleFactorOf(magnitudes[ch][k]);
  }
  if (mode == kSbcModeJointStereo) JointStereo<M>(sb, B, sf, join);

  int16_t bits[2][8] = {};
  FrameBitAllocation<C, M>(BitNeedsOf(p), mode == kSbcModeDualChannel, bitpool, sf, bits);

  frame[0] = st.headerTemplate[0];
  frame[1] = st.headerTemplate[1];
  frame[2] = st.headerTemplate[2];
  BitWriter w(frame + 4);
  // The join flags and each channel's scale factors as one word each.
  if (mode == kSbcModeJointStereo) {
    uint32_t flags = 0;
    for (int k = 0; k < M; ++k) flags = (flags << 1) | static_cast<uint32_t>(join[k]);
    w.WriteFitting(flags, M);
  }
  for (int ch = 0; ch < C; ++ch) {
    uint32_t factors = 0;
    for (int k = 0; k < M; ++k) factors = (factors << 4) | static_cast<uint32_t>(sf[ch][k]);
    w.WriteFitting(factors, 4 * M);
  }
  // Quantise: code = levels x (sample / 2^(sf+1) + 1) / 2, rounded down,
  // for the subbands that were given bits, in frame order.
  // Only the frame's lanes are read; each is set (factor 0 without bits).
  QuantiseFactors factors;
  ActiveLane active[16];
  int activeCount = 0;
  int blockBits = 0;
  for (int ch = 0; ch < C; ++ch) {
    for (int k = 0; k < M; ++k) {
      const int nb = bits[ch][k];
      factors.place[ch * 8 + k] = 0;
      factors.position[ch * 8 + k] = 0;
      factors.placeLow[ch * 8 + k] = 0;
      factors.placeHigh[ch * 8 + k] = 0;
      if (nb == 0) {
        factors.offset[ch * 8 + k] = 0;
        factors.factor[ch * 8 + k] = 0;
        continue;
      }
      SetQuantiseFactor(factors, ch * 8 + k, sf[ch][k], nb);
      active[activeCount++] = {ch * 8 + k, nb};
      blockBits += nb;
    }
  }
  for (int a = 0, left = blockBits; a < activeCount; ++a) {
    left -= active[a].nb;
    factors.position[active[a].lane] = left;
    if (blockBits <= 32) {
      factors.place[active[a].lane] = uint32_t{1} << left;
    } else if (blockBits <= 64 && left < 32) {
      factors.placeLow[active[a].lane] = uint32_t{1} << left;
    } else if (blockBits <= 64) {
      factors.placeHigh[active[a].lane] = uint32_t{1} << (left - 32);
    }
  }
  if (blockBits > 0) WriteBlocks<C, M>(sb, B, factors, active, activeCount, blockBits, w);
  w.Flush();
  // Bits the allocation left unspent are zeros.
  for (size_t n = 4 + w.Written(); n < static_cast<size_t>(frameLength); ++n) frame[n] = 0;
  frame[3] = SbcCrc8(st.crcSeed, frame + 4, static_cast<size_t>(SideInfoBits(mode, M)));
  return frameLength;
}

int32_t EncodeFrame(SbcEncoder* e, const int16_t* pcm, uint8_t* frame, size_t capacity) {
  if (pcm == nullptr || frame == nullptr) return 0;
  const SbcFrameParameters& p = *e->parameters;
  const int M = p.subbands;
  const int B = p.blocks;
  const int mode = p.channelMode;
  const int bitpool = p.bitpoolOrChannels;
  if ((M != 4 && M != 8) || B < 1 || B > 16 || bitpool < 1) return 0;
  const int32_t frameLength = FrameLength(mode, M, B, bitpool);
  if (capacity != 0 && capacity < static_cast<size_t>(frameLength)) return 0;
  int32_t length = 0;
  WithShape(ChannelCount(mode), M, [&]<int kC, int kM>() {
    length = EncodeFrameOfShape<kC, kM>(e, pcm, frame, frameLength);
  });
  return length;
}

}  // namespace

int32_t SbcShiftLeftSaturated(int32_t value, int32_t count) {
  if (count <= 0) {
    const int32_t n = -count;
    if (n > 30) return value < 0 ? -1 : 0;
    return value >> n;
  }
  if (count > 31) return value == 0 ? 0 : (value < 0 ? INT32_MIN : INT32_MAX);
  return Clamp32(static_cast<int64_t>(value) * (int64_t{1} << count));
}

uint8_t SbcCrc8(uint8_t crc, const uint8_t* data, size_t bits) {
  size_t i = 0;
  for (; bits >= 8; bits -= 8) crc = kCrc.v[crc ^ data[i++]];
  if (bits > 0) {
    // The top `bits` bits of x decide every feedback of the remaining steps;
    // the table's entry for them (below 2^bits, so its first steps only
    // shift) is what those steps add.
    const int n = static_cast<int>(bits);
    const uint8_t x = static_cast<uint8_t>(crc ^ (data[i] & (0xFF << (8 - n))));
    crc = static_cast<uint8_t>((x << n) ^ kCrc.v[x >> (8 - n)]);
  }
  return crc;
}

void SbcBitAllocation(const SbcFrameParameters& params, int32_t channels, int32_t bitpool,
                      const int16_t scaleFactors[2][8], int16_t bits[2][8]) {
  const auto& needs = BitNeedsOf(params);
  WithShape(channels == 2 ? 2 : 1, params.subbands == 4 ? 4 : 8,
            [&]<int kC, int kM>() { BitAllocation<kC, kM>(needs, bitpool, scaleFactors, bits); });
}

void SbcDecoderReset(SbcDecoder* decoder, int msbc) {
  if (decoder == nullptr) return;
  decoder->parameters = &decoder->embeddedParameters;
  decoder->state = &decoder->embeddedState;
  decoder->mode = kSbcModeReset;
  SbcDecode(decoder);
  decoder->parameters->msbc = msbc != 0 ? 1 : 0;
}

int32_t SbcDecoderParseHeader(SbcDecoder* decoder, const uint8_t* frame, size_t length) {
  if (decoder == nullptr) return -1;
  decoder->frameInput = frame;
  decoder->frameLength = length;
  decoder->mode = kSbcModeHeader;
  return SbcDecode(decoder);
}

int32_t SbcDecoderDecode(SbcDecoder* decoder, const uint8_t* frame, size_t length, int16_t* pcm,
                         size_t capacity) {
  if (decoder == nullptr) return 0;
  decoder->frameInput = frame;
  decoder->frameLength = length;
  decoder->pcmOutput = pcm;
  decoder->pcmCapacity = capacity;
  decoder->mode = kSbcModeCode;
  return SbcDecode(decoder);
}

int32_t SbcDecode(SbcDecoder* decoder) {
  if (decoder == nullptr || decoder->parameters == nullptr || decoder->state == nullptr) return 0;
  if (decoder->mode & 0x8000) return 0;
  if (decoder->mode & kSbcModeReset) {
    std::memset(decoder->state->history, 0, sizeof(decoder->state->history));
    return 0;
  }
  if (decoder->mode & kSbcModeHeader) {
    return ParseHeader(decoder, decoder->frameInput, decoder->frameLength);
  }
  return DecodeFrame(decoder, decoder->frameInput, decoder->frameLength, decoder->pcmOutput,
                     decoder->pcmCapacity);
}

int32_t SbcDecoderFrameLength(const SbcDecoder* decoder) {
  if (decoder == nullptr || decoder->parameters->subbands == 0) return 0;
  const SbcFrameParameters& p = *decoder->parameters;
  return FrameLength(p.channelMode, p.subbands, p.blocks, decoder->state->bitpool);
}

int32_t SbcEncoderConfigure(SbcEncoder* encoder, int32_t* samplesPerFrame, int32_t bitpool,
                            int32_t channelMode, int32_t allocation, int32_t frequency,
                            int32_t blocksCode, int32_t subbandsCode) {
  if (encoder == nullptr || samplesPerFrame == nullptr || bitpool <= 0) return 8;
  if (static_cast<uint32_t>(channelMode) > 3) return 2;
  if (static_cast<uint32_t>(allocation) > 1) return 3;
  if (static_cast<uint32_t>(frequency) > 3) return 4;
  if (static_cast<uint32_t>(blocksCode) > 3) return 5;
  if (static_cast<uint32_t>(subbandsCode) > 1) return 6;
  const int subbands = subbandsCode ? 8 : 4;
  if (bitpool > MaxBitpool(channelMode, subbands)) return 8;
  encoder->parameters = &encoder->embeddedParameters;
  encoder->state = &encoder->embeddedState;
  SbcFrameParameters& p = *encoder->parameters;
  p.frequency = static_cast<int16_t>(frequency);
  p.blocks = static_cast<int16_t>((blocksCode + 1) * 4);
  p.channelMode = static_cast<int16_t>(channelMode);
  p.allocation = static_cast<int16_t>(allocation);
  p.subbands = static_cast<int16_t>(subbands);
  p.bitpoolOrChannels = static_cast<int16_t>(bitpool);
  p.msbc = 0;
  *samplesPerFrame = p.subbands * p.blocks * ChannelCount(channelMode);
  encoder->mode = kSbcModeReset;
  SbcEncode(encoder);
  return 0;
}

int32_t SbcEncoderConfigureMsbc(SbcEncoder* encoder) {
  if (encoder == nullptr) return 8;
  encoder->parameters = &encoder->embeddedParameters;
  encoder->state = &encoder->embeddedState;
  SbcFrameParameters& p = *encoder->parameters;
  p.frequency = kSbcFreq16000;
  p.blocks = 15;
  p.channelMode = kSbcModeMono;
  p.allocation = kSbcAllocLoudness;
  p.subbands = 8;
  p.bitpoolOrChannels = 26;
  p.msbc = 1;
  encoder->mode = kSbcModeReset;
  SbcEncode(encoder);
  return 0;
}

int32_t SbcEncoderEncode(SbcEncoder* encoder, const int16_t* pcm, uint8_t* frame, size_t capacity) {
  if (encoder == nullptr) return 0;
  encoder->pcmInput = pcm;
  encoder->frameOutput = frame;
  encoder->frameCapacity = capacity;
  encoder->mode = kSbcModeCode;
  return SbcEncode(encoder);
}

int32_t SbcEncode(SbcEncoder* encoder) {
  if (encoder == nullptr || encoder->parameters == nullptr || encoder->state == nullptr) return 0;
  if (encoder->mode & 0x8000) return 0;
  if (encoder->mode & kSbcModeReset) {
    ResetEncoder(encoder);
    return 0;
  }
  return EncodeFrame(encoder, encoder->pcmInput, encoder->frameOutput, encoder->frameCapacity);
}

int32_t SbcEncoderBitpoolForBitrate(SbcEncoder* encoder, uint32_t bitrate) {
  if (encoder == nullptr) return 0;
  SbcFrameParameters& p = *encoder->parameters;
  const int64_t mode = p.channelMode;
  const int64_t channels = mode == kSbcModeMono ? 1 : 2;
  if (bitrate > (channels == 1 ? 320000u : 512000u)) return 0;
  if (p.subbands != 4 && p.subbands != 8) return 0;
  int64_t frequency;
  switch (p.frequency) {
    case 0: frequency = 16000; break;
    case 1: frequency = 32000; break;
    case 3: frequency = 48000; break;
    default: frequency = 44100; break;
  }
  const int64_t blocks = p.blocks;
  const int64_t subbands = p.subbands;
  int64_t payloadBits =
      ((int64_t{bitrate} * blocks * subbands) / (frequency * 8) - subbands * channels * 4 / 8 - 4) *
      8;
  if (mode == kSbcModeJointStereo) payloadBits -= subbands;
  int64_t bitpool = payloadBits / (mode == kSbcModeDualChannel ? 2 * blocks : blocks);
  if (bitpool < 0) bitpool = 0;
  // A bitpool no frame of this mode may carry is limited to the largest one.
  const int64_t limit = MaxBitpool(static_cast<int>(mode), p.subbands);
  if (bitpool > limit) bitpool = limit;
  if (bitpool > 0) {
    p.bitpoolOrChannels = static_cast<int16_t>(bitpool);
    // Keep the header template and CRC seed in step with the new bitpool.
    SbcEncoderState& st = *encoder->state;
    if (!p.msbc) {
      st.headerTemplate[2] = static_cast<uint8_t>(bitpool);
      st.crcSeed = SbcCrc8(0x0F, st.headerTemplate + 1, 16);
    }
  }
  return static_cast<int32_t>(bitpool);
}

int32_t SbcEncoderFrameLength(const SbcEncoder* encoder) {
  if (encoder == nullptr) return 0;
  const SbcFrameParameters& p = *encoder->parameters;
  if (p.subbands != 4 && p.subbands != 8) return 0;
  return FrameLength(p.channelMode, p.subbands, p.blocks, p.bitpoolOrChannels);
}

}  // namespace qevhfp
