/*
 * Checks the ring, the copy policy, the stretch and compress routines and the stream buffer's copy
 * against results worked out by hand. The ring is driven by lists of operations and compared with
 * a deque that obeys the same drop-the-oldest rule. The stream buffer tests set a fill level by
 * writing zeros straight into the ring, run one or more copies, then look at the status, the
 * ring's count, the samples or the tallies. Which remedy a copy takes depends on the process-wide
 * g_copy_policy and the buffer's plc.enabled, so each test must have both set before it copies.
 */
#include "win_audio/bin/qevhfp/voice/hfp_ring_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/os/debug_output.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"

namespace qev::hfp {
namespace {

using namespace plat;  // NTSTATUS values

// ---- The ring, against a model of what it should hold -----------------------

struct RingOp {
  enum Kind { Write, Read, Reset } kind;
  int32_t n;
  uint32_t expect;  // the operation's result (Reset: ignored)
};

// The name becomes the test's suffix, so it must be unique in the list and hold only letters,
// digits or underscores.
struct RingCase {
  const char* name;
  std::vector<RingOp> ops;
  uint32_t final_count;
};

class RingTest : public ::testing::TestWithParam<RingCase> {};

TEST_P(RingTest, HoldsWhatAModelQueueHolds) {
  HfpRingBuffer ring;
  // The ring takes over this block, so the test never frees it itself; RingBufferFree at the end
  // does.
  auto* block = static_cast<uint8_t*>(
      kern::AllocatePool(kern::PoolType::NonPaged, kRingBytes, kRingStorageTag));
  ASSERT_EQ(RingBufferInitialize(&ring, block), &ring);
  std::deque<uint8_t> model;
  // Values repeat every 256 bytes, and 1920 is not a multiple of 256, so data that is a whole ring
  // too old or too new still differs from what the model expects.
  uint8_t next = 1;
  for (const RingOp& op : GetParam().ops) {
    if (op.kind == RingOp::Write) {
      std::vector<uint8_t> bytes(static_cast<size_t>(std::max(op.n, 0)));
      for (uint8_t& b : bytes) b = next++;
      ASSERT_EQ(RingBufferWriteLocked(&ring, bytes.data(), op.n), op.expect);
      // An expected result of 0 means the ring must refuse the write, so the model stays as it
      // was. For an accepted one the model first grows past the limit and is then cut from the
      // front: 1900 + 100 gives 2000, and 80 bytes go.
      if (op.expect != 0) {
        model.insert(model.end(), bytes.begin(), bytes.end());
        while (model.size() > kRingBytes) model.pop_front();  // the oldest are dropped
      }
    } else if (op.kind == RingOp::Read) {
      // At least one byte is kept even for a read of 0, so that out[0] can be checked for the 0xEE
      // filler afterwards.
      std::vector<uint8_t> out(static_cast<size_t>(std::max(op.n, 1)), 0xEE);
      ASSERT_EQ(RingBufferReadLocked(&ring, out.data(), op.n), op.expect);
      if (op.expect != 0) {
        std::vector<uint8_t> want(model.begin(), model.begin() + op.n);
        model.erase(model.begin(), model.begin() + op.n);
        out.resize(static_cast<size_t>(op.n));
        ASSERT_EQ(out, want);
      } else {
        ASSERT_EQ(out[0], 0xEE);  // nothing read
      }
    } else {
      RingBufferReset(&ring);
      model.clear();
    }
    // Comparing after each step ties a wrong count to the operation that caused it, not to the end
    // of the list.
    ASSERT_EQ(RingBufferCount(&ring), model.size());
  }
  EXPECT_EQ(RingBufferCount(&ring), GetParam().final_count);
  RingBufferFree(&ring);
  EXPECT_EQ(ring.signature, 0u);
  EXPECT_EQ(RingBufferCount(&ring), 0u);
  // With no source a live ring would write 10 zeros and return 10, so the 0 here comes from the
  // ring being freed, not from the null pointer.
  EXPECT_EQ(RingBufferWriteLocked(&ring, nullptr, 10), 0u);
}

// The sizes are chosen by position in the 1920 bytes. 1000 + 920 ends a write exactly at the end,
// so the next 10 bytes must start at the front. In ReadAcrossTheEnd the read position is 1700, so
// the 600 bytes come as 220 up to the end and 380 from the front. In OverflowAfterWrapKeepsNewest
// 500 + 1000 + 900 makes 2400, so 480 old bytes are dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, RingTest,
    ::testing::Values(
        RingCase{"FullRingOverwritesOldest",
                 {{RingOp::Write, 1900, 1900}, {RingOp::Write, 100, 100}, {RingOp::Read, 40, 40}},
                 1880},
        RingCase{"WriteToTheEndWrapsTheWritePosition",
                 {{RingOp::Write, 1000, 1000},
                  {RingOp::Read, 1000, 1000},
                  {RingOp::Write, 920, 920},
                  {RingOp::Write, 10, 10},
                  {RingOp::Read, 930, 930}},
                 0},
        RingCase{"ReadAcrossTheEnd",
                 {{RingOp::Write, 1800, 1800},
                  {RingOp::Read, 1700, 1700},
                  {RingOp::Write, 500, 500},
                  {RingOp::Read, 600, 600}},
                 0},
        RingCase{"OverflowAfterWrapKeepsNewest",
                 {{RingOp::Write, 1500, 1500},
                  {RingOp::Read, 1000, 1000},
                  {RingOp::Write, 1000, 1000},
                  {RingOp::Write, 900, 900},
                  {RingOp::Read, 1920, 1920}},
                 0},
        RingCase{"ShortReadMovesNothing",
                 {{RingOp::Write, 59, 59}, {RingOp::Read, 60, 0}, {RingOp::Read, 59, 59}},
                 0},
        RingCase{"RefusedSizes",
                 {{RingOp::Write, 1921, 0},
                  {RingOp::Write, 0, 0},
                  {RingOp::Read, 0, 0},
                  {RingOp::Write, 1920, 1920},
                  {RingOp::Read, 1921, 0}},
                 1920},
        RingCase{"ResetEmpties",
                 {{RingOp::Write, 1920, 1920}, {RingOp::Reset, 0, 0}, {RingOp::Write, 30, 30}},
                 30}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The copy policy ---------------------------------------------------------

TEST(StreamCopyPolicyTest, EveryBandSelectorKindAndConcealmentFlag) {
  // [selector][kind] = {off, on} as "uo" digits; '*' marks the wide-band
  // exception of the send path: narrow (1,0), wide (1,2).
  const char* table[4][4] = {
      {"00 10", "22 22", "20 20", "02 *"},
      {"00 10", "22 22", "22 22", "00 10"},
      {"02 12", "20 20", "20 20", "02 *"},
      {"02 12", "20 20", "02 22", "20 10"},
  };
  // Walks all 64 combinations, 2 bands by 4 selectors by 4 kinds by 2 flags, so a changed policy
  // entry cannot go unnoticed.
  for (int wide = 0; wide < 2; ++wide) {
    for (uint32_t selector = 0; selector < 4; ++selector) {
      for (uint32_t kind = 0; kind < 4; ++kind) {
        for (int conceal = 0; conceal < 2; ++conceal) {
          std::string cell = table[selector][kind];
          // Characters 0 and 1 are the entry with concealment off, and the text from character 3
          // is the one with it on. For "02 12" that is stretch and plain when off, conceal and
          // plain when on.
          std::string entry = conceal ? cell.substr(3) : cell.substr(0, 2);
          if (entry == "*") entry = wide ? "12" : "10";
          CopyPolicy want{static_cast<uint8_t>(entry[0] - '0'),
                          static_cast<uint8_t>(entry[1] - '0')};
          EXPECT_EQ(StreamCopyPolicy(wide != 0, selector, kind, conceal != 0), want)
              << "wide " << wide << " selector " << selector << " kind " << kind << " conceal "
              << conceal;
        }
      }
    }
  }
}

TEST(StreamCopyNamesTest, FixedTexts) {
  EXPECT_STREQ(StreamCopyKindName(0), "HFPC2");
  EXPECT_STREQ(StreamCopyKindName(1), "MPSCF");
  EXPECT_STREQ(StreamCopyKindName(2), "MPSC2");
  EXPECT_STREQ(StreamCopyKindName(3), "HFPCF");
  EXPECT_STREQ(StreamCopyKindText(0), "Copy Into CaptureBuffer");
  EXPECT_STREQ(StreamCopyKindText(2), "Copy Into Render Buffer");
  EXPECT_STREQ(FlowStateName(1), "UNDERFLOW-");
  EXPECT_STREQ(FlowStateName(2), "OVERFLOW++");
  EXPECT_STREQ(FlowStateName(7), "IS_UNKNOWN");
  EXPECT_STREQ(FlowStateLongName(0), "HFP_BUFFER_NORMALFLOW");
  EXPECT_STREQ(FlowStateLongName(9), "HFP_BUFFER_IS_UNKNOWN");
  // Narrow-band levels are 240 for underflow, 480 for normal and 720 for overflow, and the wide
  // band doubles them because its rate is 16 kHz. An unknown state gives 960 in narrow band.
  EXPECT_EQ(StreamBufferFlowLevel(0, false), 480u);
  EXPECT_EQ(StreamBufferFlowLevel(1, true), 480u);
  EXPECT_EQ(StreamBufferFlowLevel(2, true), 1440u);
  EXPECT_EQ(StreamBufferFlowLevel(5, false), 960u);
}

// ---- Stretching and compression ------------------------------------------

std::vector<int16_t> Sine(uint32_t n, double amplitude, double period) {
  std::vector<int16_t> s(n);
  for (uint32_t i = 0; i < n; ++i) {
    s[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * i / period)));
  }
  return s;
}

// Works in int because the magnitude of -32768 does not fit in 16 bits.
int16_t Peak(const std::vector<int16_t>& s) {
  int peak = 0;
  for (int16_t v : s) peak = std::max(peak, std::abs(static_cast<int>(v)));
  return static_cast<int16_t>(peak);
}

struct RemedyCase {
  bool stretch;
  bool wide;
  uint32_t n_in;
  uint32_t n_out;
};

class RemedyTest : public ::testing::TestWithParam<RemedyCase> {};

// Runs each case on a constant and on a tone. The constant shows any gap or wrong weight at a
// joint, the tone shows a jump in level or a wrong end.
TEST_P(RemedyTest, KeepsLevelAndLength) {
  const RemedyCase& c = GetParam();
  auto run = [&](const std::vector<int16_t>& in) {
    std::vector<int16_t> out(c.n_out + 4, 0x5A5A);  // guard samples after the output
    kern::Status status = c.stretch
                              ? HfpStretchSamples(in.data(), c.n_in, c.wide, out.data(), c.n_out)
                              : HfpCompressSamples(in.data(), c.n_in, c.wide, out.data(), c.n_out);
    EXPECT_EQ(status, STATUS_SUCCESS);
    for (uint32_t i = c.n_out; i < out.size(); ++i) EXPECT_EQ(out[i], 0x5A5A) << "wrote past n_out";
    out.resize(c.n_out);
    return out;
  };
  // A constant stays exactly constant: the cross-fades join equal values.
  std::vector<int16_t> dc(c.n_in, -1234);
  // With a equal to b the weighted difference is 0, so the fade returns b whatever the weight is;
  // any other value means samples came from outside the input.
  EXPECT_EQ(run(dc), std::vector<int16_t>(c.n_out, -1234));
  // A tone keeps its level within one sample and ends on the input's last sample.
  std::vector<int16_t> tone = Sine(c.n_in, 8000, c.wide ? 40 : 20);
  std::vector<int16_t> out = run(tone);
  // The one sample of slack is for the shift by 9, which rounds negative products down: -256 >> 9
  // is -1, not 0.
  EXPECT_LE(Peak(out), Peak(tone) + 1);
  EXPECT_EQ(out.back(), tone.back());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemedyTest,
    ::testing::Values(RemedyCase{true, false, 30, 60}, RemedyCase{true, true, 60, 180},
                      RemedyCase{true, true, 480, 960}, RemedyCase{false, false, 64, 32},
                      RemedyCase{false, true, 360, 240}, RemedyCase{false, true, 2880, 1440}),
    [](const auto& info) {
      // Builds names such as StretchWide60To180; two cases with the same four fields would clash.
      const RemedyCase& c = info.param;
      return std::string(c.stretch ? "Stretch" : "Compress") + (c.wide ? "Wide" : "Narrow") +
             std::to_string(c.n_in) + "To" + std::to_string(c.n_out);
    });

TEST(RemedyLayoutTest, StretchWideRepeatsRunsJoinedByFades) {
  std::vector<int16_t> in(60);
  // Each input sample has its own value, 1000 + index, so an output value tells which input sample
  // it was copied from.
  std::iota(in.begin(), in.end(), int16_t{1000});
  std::vector<int16_t> out(120);
  ASSERT_EQ(HfpStretchSamples(in.data(), 60, true, out.data(), 120), STATUS_SUCCESS);
  // Expected value of a fade that leaves the run starting at `from` and enters the one starting at
  // `to`; `to` takes the weight, as `a` does in HfpCrossFade.
  auto fade = [&](int from, int to, int i) {
    return static_cast<int16_t>(in[from + i] +
                                ((kCrossFadeWide[i] * (in[to + i] - in[from + i])) >> 9));
  };
  // The pieces add up to the output: 44 + 16 + 28 + 16 + 16 = 120. The first fade goes from input
  // 44-59 back to 0-15, so the plain run after it resumes at 16.
  for (int i = 0; i < 44; ++i) EXPECT_EQ(out[i], in[i]);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[44 + i], fade(44, 0, i));
  for (int i = 0; i < 28; ++i) EXPECT_EQ(out[60 + i], in[16 + i]);
  // Fading into 28-43 makes the last piece start at 44 without a step, and so the output ends on
  // the input's sample 59.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[88 + i], fade(44, 28, i));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[104 + i], in[44 + i]);
}

TEST(RemedyLayoutTest, OutsideTheLimitsGivesSilence) {
  // The sets cover ratios too close to 1 (60 to 75, 60 to 55), very short blocks (10 to 40, 40 to
  // 10) and lengths above kMaxRemedySamples (3000).
  struct Limit {
    bool stretch;
    uint32_t n_in, n_out;
  } limits[] = {{true, 60, 75},  {true, 10, 40},  {true, 100, 3000},
                {false, 60, 55}, {false, 40, 10}, {false, 3000, 1000}};
  std::vector<int16_t> in(3000, 77);
  for (const Limit& l : limits) {
    std::vector<int16_t> out(3000, 5);
    kern::Status status = l.stretch
                              ? HfpStretchSamples(in.data(), l.n_in, false, out.data(), l.n_out)
                              : HfpCompressSamples(in.data(), l.n_in, false, out.data(), l.n_out);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << l.n_in << "->" << l.n_out;
    // The output was filled with 5, so a zero must have been written by the call. Silence is only
    // looked for in the first 2880 samples, which matters for the request of 3000.
    for (uint32_t i = 0; i < std::min(l.n_out, 2880u); ++i) ASSERT_EQ(out[i], 0) << i;
  }
  EXPECT_EQ(HfpCrossFade(nullptr, in.data(), kCrossFadeNarrow.data(), in.data(), 8),
            STATUS_INVALID_PARAMETER);
}

// ---- The stream buffer's copy ------------------------------------------------

class StreamBufferTest : public ::testing::Test {
 protected:
  // The policy selector outlives a test, so it is set here and again in TearDown. Allocation
  // leaves concealment on, the staging empty and the state at underflow, which is where each test
  // starts.
  void SetUp() override {
    g_copy_policy = 0;
    ASSERT_NE(StreamBufferAllocate(&buffer_), nullptr);
  }
  void TearDown() override {
    RingBufferFree(&buffer_.ring);
    g_copy_policy = 0;
  }
  // Goes round StreamBufferCopy, so it changes only the ring: no remedy runs, nothing is counted,
  // and the flow state stays old until the next update.
  void Prefill(uint32_t bytes) {
    ASSERT_EQ(RingBufferWriteLocked(&buffer_.ring, nullptr, static_cast<int32_t>(bytes)), bytes);
  }
  // Takes the samples by value because the copy wants a non-const pointer even when it only reads;
  // this also lets callers pass temporaries. The size is passed in bytes, two per sample.
  kern::Status CopyIn(std::vector<int16_t> samples, bool wide, StreamCopyKind kind) {
    return StreamBufferCopy(&buffer_, samples.data(), static_cast<uint32_t>(samples.size() * 2),
                            wide, static_cast<uint32_t>(kind));
  }
  uint32_t Count() { return RingBufferCount(&buffer_.ring); }

  HfpStreamBuffer buffer_;
};

TEST_F(StreamBufferTest, RefusesBadArguments) {
  int16_t data[30] = {};
  EXPECT_EQ(StreamBufferCopy(nullptr, data, 60, false, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(StreamBufferCopy(&buffer_, nullptr, 60, false, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(StreamBufferCopy(&buffer_, data, 0, false, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(StreamBufferCopy(&buffer_, data, 60, false, 4), STATUS_INVALID_PARAMETER);
}

// 60 gathered bytes are not above the threshold of 63, so they wait; with the second packet there
// are 120 and they go out. The empty ring is in underflow, which adds the concealed frame.
TEST_F(StreamBufferTest, NarrowReceiveGathersAndConceals) {
  // Concealment on, selector 0: a packet waits, the next releases both.
  EXPECT_EQ(CopyIn(Sine(30, 3000, 20), false, StreamCopyKind::IntoCapture), STATUS_SUCCESS);
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(CopyIn(Sine(30, 3000, 20), false, StreamCopyKind::IntoCapture), STATUS_SUCCESS);
  // Underflow: the 120 bytes and one concealed frame of 60.
  EXPECT_EQ(Count(), 180u);
  // 31 samples are 62 bytes, not a whole 60-byte frame, so the concealing copy refuses them and
  // the ring must stay untouched.
  EXPECT_EQ(CopyIn(std::vector<int16_t>(31), false, StreamCopyKind::IntoCapture),
            STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(Count(), 180u);
}

// 40 bytes wait in the staging, and 40 + 220 would exceed its 244 bytes. The waiting bytes must
// enter the ring before the new ones, or the audio would change order.
TEST_F(StreamBufferTest, GatheredBytesGoFirstWhenDataDoesNotFit) {
  buffer_.plc.enabled = 0;  // selector 0, kind 0, off: stretch, compress, gather
  Prefill(300);             // normal level: plain copies
  std::vector<int16_t> small(20, 111), big(110, 222);
  EXPECT_EQ(CopyIn(small, false, StreamCopyKind::IntoCapture), STATUS_SUCCESS);
  EXPECT_EQ(Count(), 300u);
  EXPECT_EQ(CopyIn(big, false, StreamCopyKind::IntoCapture), STATUS_SUCCESS);
  EXPECT_EQ(Count(), 300u + 40 + 220);
  std::vector<int16_t> out(280);
  ASSERT_EQ(RingBufferReadLocked(&buffer_.ring, reinterpret_cast<uint8_t*>(out.data()), 560), 560u);
  // The 300 zero bytes fill samples 0-149, the 40 gathered bytes 150-169 and the 220 new bytes
  // 170-279, so these indexes sit on both sides of each joint.
  EXPECT_EQ(out[149], 0);
  EXPECT_EQ(out[150], 111);
  EXPECT_EQ(out[169], 111);
  EXPECT_EQ(out[170], 222);
  EXPECT_EQ(out[279], 222);
}

// 1500 is above the wide-band overflow level of 1440, so the 480 bytes are halved to 240 and the
// count becomes 1740 instead of 1980.
TEST_F(StreamBufferTest, WideRenderInOverflowIsCompressedToHalf) {
  Prefill(1500);
  EXPECT_EQ(CopyIn(Sine(240, 5000, 40), true, StreamCopyKind::IntoRender), STATUS_SUCCESS);
  EXPECT_EQ(Count(), 1740u);
}

// Selector 0 gives capture reads the plain policy, so no remedy fills the gap. The ring does not
// hand out a part: the caller gets silence and the 100 bytes remain for a later read.
TEST_F(StreamBufferTest, FailedPlainReadIsReportedAndSilenced) {
  Prefill(100);
  std::vector<int16_t> out(120, 99);
  EXPECT_EQ(StreamBufferCopy(&buffer_, out.data(), 240, true, 1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(out, std::vector<int16_t>(120, 0));
  EXPECT_EQ(Count(), 100u);
}

TEST_F(StreamBufferTest, SendPathConcealsOnUnderflowAndStretchesWithoutConcealment) {
  // One sample more than a narrow frame, so that the 62-byte request below has room.
  std::vector<int16_t> out(31, 99);
  // Concealment on: one frame made by the concealment, nothing read.
  Prefill(100);
  EXPECT_EQ(StreamBufferCopy(&buffer_, out.data(), 60, false, 3), STATUS_SUCCESS);
  EXPECT_EQ(Count(), 100u);
  EXPECT_EQ(StreamBufferCopy(&buffer_, out.data(), 62, false, 3), STATUS_INFO_LENGTH_MISMATCH);
  // Concealment off: half of it read and stretched.
  buffer_.plc.enabled = 0;
  std::vector<int16_t> wide_out(240);
  // 120 bytes are asked for, 60 are read and stretched to twice their length, and 100 - 60 leaves
  // 40 in the ring.
  EXPECT_EQ(StreamBufferCopy(&buffer_, wide_out.data(), 120, false, 3), STATUS_SUCCESS);
  EXPECT_EQ(Count(), 40u);
}

TEST_F(StreamBufferTest, RemediesNeverWritePastTheWorkArea) {
  // Selector 3, kind 2, concealment off: stretch on underflow. 1800 bytes
  // and one frame would need 1020 samples of the 960-sample work area.
  g_copy_policy = 3;
  buffer_.plc.enabled = 0;
  std::vector<int16_t> big(900, 42);
  EXPECT_EQ(CopyIn(big, true, StreamCopyKind::IntoRender), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Count(), 0u);
  // Selector 2, kind 1: compress on overflow; 1700 bytes would need 1940 read.
  g_copy_policy = 2;
  Prefill(1920);
  std::vector<int16_t> out(850, 7);
  // 1940 bytes are 970 samples, more than the work area's 960. The refusal must come before
  // anything is read, so the ring keeps its 1920 bytes while the caller's data is silenced.
  EXPECT_EQ(StreamBufferCopy(&buffer_, out.data(), 1700, true, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(out, std::vector<int16_t>(850, 0));
  EXPECT_EQ(Count(), 1920u);
}

// What each remedy did to the audio shows in the buffer's counts, so that a
// voice path's losses can be told apart stage by stage.
struct CountCase {
  const char* name;
  uint32_t selector;
  bool conceal;
  bool wide;
  StreamCopyKind kind;
  uint32_t prefill;
  std::vector<uint32_t> copies;  // bytes of each copy in turn
  // Only the change during the copies, in the order of the fields of StreamBufferTally.
  StreamBufferTally expected;
};

TEST_F(StreamBufferTest, CountsWhatEachRemedyDidToTheAudio) {
  using K = StreamCopyKind;
  // Three cases worked through: the 480-byte wide render copy is halved, so 240 bytes count as
  // compressed; the 120-byte send without concealment reads 60, so 60 count as stretched; 1900 +
  // 100 in a 1920-byte ring drops 80. A concealed frame counts as one frame, not as its bytes.
  const CountCase cases[] = {
      // concealed frames, stretched, compressed, overwritten bytes, short reads
      {"receive underflow conceals", 0, true, false, K::IntoCapture, 0, {60, 60}, {1, 0, 0, 0, 0}},
      {"receive overflow compresses",
       0,
       true,
       false,
       K::IntoCapture,
       600,
       {60, 60},
       {0, 0, 60, 0, 0}},
      {"wide render overflow compresses",
       0,
       true,
       true,
       K::IntoRender,
       1500,
       {480},
       {0, 0, 240, 0, 0}},
      {"send underflow conceals", 0, true, false, K::FromRender, 100, {60}, {1, 0, 0, 0, 0}},
      {"send underflow stretches", 0, false, false, K::FromRender, 100, {120}, {0, 60, 0, 0, 0}},
      {"capture overflow compresses out",
       2,
       true,
       false,
       K::FromCapture,
       600,
       {120},
       {0, 0, 240, 0, 0}},
      {"capture read finds too few", 0, true, true, K::FromCapture, 100, {240}, {0, 0, 0, 0, 1}},
      {"full ring drops the oldest", 1, true, false, K::IntoRender, 1900, {100}, {0, 0, 0, 80, 0}},
      {"plain copies change nothing",
       0,
       true,
       false,
       K::FromCapture,
       400,
       {60, 60},
       {0, 0, 0, 0, 0}},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The same buffer serves all the cases, so each starts by giving back the ring, clearing the
    // counts and allocating again, which also empties the staging and puts the state back to
    // underflow.
    RingBufferFree(&buffer_.ring);
    buffer_.counts.concealed_frames = buffer_.counts.stretched_bytes = 0;
    buffer_.counts.compressed_bytes = buffer_.counts.overwritten_bytes = 0;
    buffer_.counts.short_reads = 0;
    ASSERT_NE(StreamBufferAllocate(&buffer_), nullptr);
    g_copy_policy = c.selector;
    // Must follow the allocation, which turns concealment on again.
    buffer_.plc.enabled = c.conceal ? 1 : 0;
    if (c.prefill != 0) Prefill(c.prefill);
    const StreamBufferTally before = StreamBufferTallyOf(buffer_.counts);
    for (uint32_t bytes : c.copies) {
      // The same block serves as input for the copies in and as destination for those out. The
      // status is not checked because the short-read case is meant to fail.
      std::vector<int16_t> data = Sine(bytes / 2, 3000, 20);
      StreamBufferCopy(&buffer_, data.data(), bytes, c.wide, static_cast<uint32_t>(c.kind));
    }
    const StreamBufferTally got = StreamBufferTallyOf(buffer_.counts) - before;
    EXPECT_EQ(got.concealed_frames, c.expected.concealed_frames);
    EXPECT_EQ(got.stretched_bytes, c.expected.stretched_bytes);
    EXPECT_EQ(got.compressed_bytes, c.expected.compressed_bytes);
    EXPECT_EQ(got.overwritten_bytes, c.expected.overwritten_bytes);
    EXPECT_EQ(got.short_reads, c.expected.short_reads);
    // Only the plain-copy case has all five counts at zero and so expects false.
    EXPECT_EQ(got.Changed(), c.expected.Changed());
  }
}

struct FlowCase {
  bool wide;
  // Goes into plc.flowControl: 0 judges by the levels alone, 1 adds the hysteresis.
  uint8_t option;
  uint32_t start;
  uint32_t count;
  uint32_t want;
};

TEST_F(StreamBufferTest, FlowStateFollowsTheLevelsWithOptionalHysteresis) {
  // Without the option 240 or less is underflow and 720 or more overflow, doubled for the wide
  // band. With it, a state is left only at the middle level of 480: from underflow 479 stays and
  // 480 is normal, from overflow 481 stays and 480 is normal. Crossing to the opposite limit
  // switches directly, and an unknown state such as 7 is kept.
  const FlowCase cases[] = {
      {false, 0, kFlowNormal, 240, kFlowUnderflow},
      {false, 0, kFlowNormal, 241, kFlowNormal},
      {false, 0, kFlowUnderflow, 719, kFlowNormal},
      {false, 0, kFlowNormal, 720, kFlowOverflow},
      {true, 0, kFlowNormal, 480, kFlowUnderflow},
      {true, 0, kFlowNormal, 1440, kFlowOverflow},
      {false, 1, kFlowUnderflow, 479, kFlowUnderflow},
      {false, 1, kFlowUnderflow, 480, kFlowNormal},
      {false, 1, kFlowUnderflow, 720, kFlowOverflow},
      {false, 1, kFlowOverflow, 481, kFlowOverflow},
      {false, 1, kFlowOverflow, 480, kFlowNormal},
      {false, 1, kFlowOverflow, 240, kFlowUnderflow},
      {true, 1, kFlowUnderflow, 959, kFlowUnderflow},
      {false, 1, 7, 100, 7},
  };
  for (const FlowCase& c : cases) {
    RingBufferReset(&buffer_.ring);
    if (c.count != 0) Prefill(c.count);
    buffer_.plc.flowControl = c.option;
    // Set after the fill and just before the update, since with hysteresis the result depends on
    // the state it starts from.
    buffer_.flow_state = c.start;
    StreamBufferUpdateFlow(&buffer_, c.wide);
    // The braces turn the uint8_t into an int, which would otherwise be printed as a character.
    EXPECT_EQ(buffer_.flow_state.load(), c.want) << "wide " << c.wide << " option " << int{c.option}
                                                 << " from " << c.start << " at " << c.count;
  }
}

TEST_F(StreamBufferTest, UnderAndOverflowAreTracedByName) {
  plat::debug_output::Capture capture;
  // The trace level is shared by the whole process, so it is saved here and put back before the
  // checks.
  const uint32_t level = driver_trace::Level();
  driver_trace::SetLevel(driver_trace::kInfo);
  // Allocation leaves the state at underflow; without this the first copy from the empty ring
  // would change nothing and so trace no transition.
  buffer_.flow_state = kFlowNormal;
  std::vector<int16_t> out(30);
  StreamBufferCopy(&buffer_, out.data(), 60, false, 1);  // empty: underflow
  Prefill(1000);
  StreamBufferCopy(&buffer_, out.data(), 60, false, 1);  // full: overflow
  driver_trace::SetLevel(level);
  EXPECT_TRUE(capture.Contains("HFP_BUFFER_NORMALFLOW -> HFP_BUFFER_UNDERFLOW-"));
  EXPECT_TRUE(capture.Contains("HFP_BUFFER_UNDERFLOW- -> HFP_BUFFER_OVERFLOW++"));
}

// Runs two buffers on two threads to show that ring, staging and work area belong to each buffer.
// Each device feeds samples of one sign, so a sample of the other sign can only have come from its
// neighbour.
TEST(StreamBufferDevicesTest, TwoDevicesStreamingAtOnceNeverMix) {
  g_copy_policy = 0;
  HfpStreamBuffer buffers[2];
  for (auto& b : buffers) ASSERT_NE(StreamBufferAllocate(&b), nullptr);
  std::atomic<int> mixed{0};
  auto device = [&](int index) {
    HfpStreamBuffer& b = buffers[index];
    const int16_t mark = static_cast<int16_t>(index == 0 ? 1000 : -1000);
    std::vector<int16_t> packet(30, mark), out(80);
    for (int round = 0; round < 2000; ++round) {
      // Narrow-band receive path in, capture stream out.
      StreamBufferCopy(&b, packet.data(), 60, false, 0);
      // Each round puts in 60 bytes and asks for 160, so some reads find too little and fail;
      // those leave silence and are skipped.
      if (StreamBufferCopy(&b, out.data(), 160, false, 1) == STATUS_SUCCESS) {
        for (int16_t v : out) {
          // Compares signs and not values, because concealment and compression may change the
          // level; zero is silence and belongs to neither device.
          if (v != 0 && (v > 0) != (mark > 0)) ++mixed;
        }
      }
    }
  };
  std::thread first(device, 0), second(device, 1);
  // Both threads must have ended before the total is read and the rings are freed.
  first.join();
  second.join();
  EXPECT_EQ(mixed.load(), 0);
  for (auto& b : buffers) RingBufferFree(&b.ring);
}

}  // namespace
}  // namespace qev::hfp
