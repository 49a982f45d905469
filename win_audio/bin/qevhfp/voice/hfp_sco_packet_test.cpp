/*
 * Checks the voice packet path in both directions against the codec run by itself: until something
 * is lost, the bytes sent or the samples received must equal what the bare mSBC encoder or decoder
 * gives for the same input. The helpers build that reference (PCM, encoded frames, an H2 byte
 * stream, a received-packet record), and Receiver pushes such records through one path, keeping
 * the samples and the yield of each packet. A path is stateful, so HfpSetBand comes before its
 * first packet and packets go in stream order. After a concealed frame the tests turn to yields,
 * counters or a noise bound.
 */
#include "win_audio/bin/qevhfp/voice/hfp_sco_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/kernel/kernel_test_support.h"
#include "platform/os/bytes.h"
#include "win_audio/bin/qevhfp/codec/sbc_test_signals.h"

namespace qev::hfp {
namespace {

using Bytes = std::vector<uint8_t>;
// One mSBC frame of PCM: 120 samples are 7.5 ms at 16 kHz and 240 bytes, which is the 240 that the
// yield checks below look for.
constexpr int kFrameSamples = 120;
constexpr uint64_t kRemote = 0x0000112233445566ull;

// Speech-like wide-band PCM, `frames` frames of 120 samples.
std::vector<int16_t> Speech(int frames) {
  return qevhfp::test_signals::SpeechLike(frames * kFrameSamples, 1, 16000.0);
}

// The codec alone: each frame encoded by a fresh mSBC encoder's stream.
std::vector<Bytes> EncodeAlone(const std::vector<int16_t>& pcm) {
  // One encoder serves the whole signal, because SBC analysis carries filter history from frame to
  // frame. The path matches this reference only if it too encodes the frames in order with one
  // encoder.
  qevhfp::SbcEncoder encoder;
  qevhfp::SbcEncoderConfigureMsbc(&encoder);
  std::vector<Bytes> frames;
  // Only whole frames are encoded; a tail shorter than 120 samples would be dropped. Speech always
  // gives a multiple of 120.
  for (size_t at = 0; at + kFrameSamples <= pcm.size(); at += kFrameSamples) {
    Bytes frame(qevhfp::kMsbcFrameBytes);
    EXPECT_EQ(qevhfp::SbcEncoderEncode(&encoder, pcm.data() + at, frame.data(), frame.size()),
              qevhfp::kMsbcFrameBytes);
    frames.push_back(frame);
  }
  return frames;
}

// The reference for receiving. A single decoder runs over the frames in order, since the synthesis
// filter also keeps history, so the result holds 120 samples for each frame and can be compared
// sample by sample.
std::vector<int16_t> DecodeAlone(const std::vector<Bytes>& frames) {
  qevhfp::SbcDecoder decoder;
  qevhfp::SbcDecoderReset(&decoder, 1);
  std::vector<int16_t> out;
  for (const Bytes& f : frames) {
    int16_t pcm[kFrameSamples];
    EXPECT_EQ(qevhfp::SbcDecoderDecode(&decoder, f.data(), f.size(), pcm, kFrameSamples),
              kFrameSamples);
    out.insert(out.end(), pcm, pcm + kFrameSamples);
  }
  return out;
}

// H2 frames (60 bytes) of encoded frames, sequence numbers from `first`.
Bytes H2Stream(const std::vector<Bytes>& frames, int first = 0) {
  Bytes stream;
  for (size_t k = 0; k < frames.size(); ++k) {
    stream.push_back(kH2Sync);
    // The sequence number cycles through four codes. With first = 2 the frames carry numbers 2, 3,
    // 0, 1, 2 and so on.
    stream.push_back(kH2SequenceBytes[(first + k) % 4]);
    stream.insert(stream.end(), frames[k].begin(), frames[k].end());
    // The padding byte brings the frame to 60 bytes: 2 of header, 57 of mSBC and this one. The
    // tests rely on it when they find frame k at byte k * 60.
    stream.push_back(0);
  }
  return stream;
}

// A received packet record around `payload` (its length byte as given).
Bytes Packet(const Bytes& payload, uint8_t status = 0) {
  Bytes p(kHfpReceivedPacketBytes, 0);
  plat::bytes::StoreLe64(p.data(), kRemote);
  p[kPacketStatus] = status;
  // The length byte takes the full payload size while the copy below stops at the end of the
  // record, so an oversized payload gives a record whose length byte claims more than it holds.
  p[kPacketLength] = static_cast<uint8_t>(payload.size());
  std::copy_n(payload.begin(),
              std::min<size_t>(payload.size(), kHfpReceivedPacketBytes - kPacketPayload),
              p.begin() + kPacketPayload);
  return p;
}

// Stands for the receiving end of one call. Each Feed adds one entry to yields, even when the
// packet gives no PCM, so yields[i] belongs to the i-th packet fed, while out only grows by what
// was produced.
struct Receiver {
  HfpScoPacketPath path;
  std::vector<int16_t> out;
  std::vector<uint32_t> yields;  // PCM bytes per packet
  explicit Receiver(bool wide = true, uint32_t conceal = 1) {
    HfpSetBand(&path, wide, conceal, true);
  }
  void Feed(const Bytes& payload, uint8_t status = 0) {
    Bytes p = Packet(payload, status);
    int16_t pcm[kFrameSamples];
    const uint32_t n = HfpReceivePacketToPcm(&path, p.data(), pcm);
    ASSERT_LE(n, sizeof(pcm));
    yields.push_back(n);
    // n counts bytes and pcm counts 16-bit samples, hence the halving: 240 bytes add 120 samples.
    out.insert(out.end(), pcm, pcm + n / 2);
  }
  void FeedStream(const Bytes& stream, size_t from, size_t to) {
    Feed(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
               stream.begin() + static_cast<std::ptrdiff_t>(to)));
  }
};

// Takes frames frame_from up to but not including frame_to, counted in wide-band frames of 120
// samples; v must hold at least frame_to of them.
std::vector<int16_t> Slice(const std::vector<int16_t>& v, int frame_from, int frame_to) {
  return {v.begin() + frame_from * kFrameSamples, v.begin() + frame_to * kFrameSamples};
}

// ---- Sending: H2 headers, sequence numbers, packet lengths --------------------

struct SendCase {
  uint16_t link_length;
  uint8_t packet_length;
};

class SendTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendTest, PacketsCarryTheH2FramesOfTheCodecAlone) {
  const SendCase c = GetParam();
  HfpScoPacketPath path;
  path.remote_address = kRemote;
  path.link_packet_length = c.link_length;
  HfpSetBand(&path, true, 1, true);
  // Twelve frames make 720 bytes: 12 packets of 60, 18 of 40, 24 of 30 or 36 of 20, so no length
  // leaves a part packet at the end.
  const int frames = 12;  // a whole number of packets of every length
  const std::vector<int16_t> pcm = Speech(frames);
  const Bytes want = H2Stream(EncodeAlone(pcm));

  Bytes sent;
  int taken = 0;
  while (sent.size() < want.size()) {
    uint8_t packet[kHfpSendPacketBytes];
    bool used = false;
    // Once the PCM is used up the path gets null and must fill the remaining packets from bytes it
    // has already staged. With 20-byte packets, for example, one frame is enough for three
    // packets.
    const int16_t* source = taken < frames ? pcm.data() + taken * kFrameSamples : nullptr;
    ASSERT_EQ(HfpBuildSendPacketFromPcm(&path, source, packet, &used), plat::STATUS_SUCCESS);
    // The source moves on only when the path says it took the frame. Advancing on every packet
    // would skip audio whenever a packet is filled from staged bytes: three 40-byte packets carry
    // just two frames.
    taken += used ? 1 : 0;
    EXPECT_EQ(plat::bytes::LoadLe64(packet), kRemote);
    EXPECT_EQ(packet[kPacketStatus], 0);
    ASSERT_EQ(packet[kPacketLength], c.packet_length);
    for (uint32_t i = kPacketPayload + c.packet_length; i < kHfpSendPacketBytes; ++i) {
      ASSERT_EQ(packet[i], 0) << "byte " << i << " behind the payload";
    }
    sent.insert(sent.end(), packet + kPacketPayload, packet + kPacketPayload + c.packet_length);
  }
  sent.resize(want.size());
  EXPECT_EQ(sent, want);
  // Nothing staged and no PCM: no packet.
  uint8_t packet[kHfpSendPacketBytes];
  // Starts as true so that the check for false shows that the call itself clears the flag when it
  // has nothing to send.
  bool used = true;
  if (path.send_fill < c.packet_length) {
    EXPECT_EQ(HfpBuildSendPacketFromPcm(&path, nullptr, packet, &used), plat::STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(used);
  }
}

INSTANTIATE_TEST_SUITE_P(LinkLengths, SendTest,
                         ::testing::Values(SendCase{60, 60}, SendCase{20, 20}, SendCase{30, 30},
                                           SendCase{40, 40}, SendCase{25, 60}, SendCase{0, 60},
                                           SendCase{120, 60}));

TEST(SendNarrowBand, PacketIsTheSixtyPcmBytes) {
  HfpScoPacketPath path;
  // The link length is set to 30 to show that it has no say in narrow band: the payload is still
  // 60 bytes, which is 30 samples copied without encoding.
  path.link_packet_length = 30;
  HfpSetBand(&path, false, 1, true);
  std::vector<int16_t> pcm(30);
  for (int i = 0; i < 30; ++i) pcm[static_cast<size_t>(i)] = static_cast<int16_t>(i * 1000 - 7);
  uint8_t packet[kHfpSendPacketBytes];
  bool used = false;
  ASSERT_EQ(HfpBuildSendPacketFromPcm(&path, pcm.data(), packet, &used), plat::STATUS_SUCCESS);
  EXPECT_TRUE(used);
  EXPECT_EQ(packet[kPacketLength], 60);
  EXPECT_EQ(std::memcmp(packet + kPacketPayload, pcm.data(), 60), 0);
}

// ---- Receiving ----------------------------------------------------------------

TEST(ReceiveWideBand, WholeFramesDecodeAsTheCodecAlone) {
  const std::vector<int16_t> pcm = Speech(12);
  const std::vector<Bytes> frames = EncodeAlone(pcm);
  const Bytes stream = H2Stream(frames, 2);  // any first number is taken
  Receiver rx;
  for (size_t k = 0; k < frames.size(); ++k) rx.FeedStream(stream, k * 60, k * 60 + 60);
  EXPECT_EQ(rx.out, DecodeAlone(frames));
}

TEST(ReceiveWideBand, FramesInSmallerPacketsDecodeAsTheCodecAlone) {
  const std::vector<int16_t> pcm = Speech(12);
  const std::vector<Bytes> frames = EncodeAlone(pcm);
  const Bytes stream = H2Stream(frames);
  // Each length divides the 720-byte stream. The packets cut frames at different places: with 40
  // bytes, the second packet holds the last 20 bytes of one frame and the first 20 of the next.
  for (size_t length : {20u, 30u, 40u}) {
    Receiver rx;
    for (size_t at = 0; at < stream.size(); at += length) {
      rx.FeedStream(stream, at, std::min(stream.size(), at + length));
    }
    EXPECT_EQ(rx.out, DecodeAlone(frames)) << "packets of " << length;
  }
}

// A frame split across two transfers at every byte: each part that is a valid
// packet (6 bytes or more) is reassembled; a part too short to be a packet is
// lost, concealed, and the stream resynchronises on the next frame.
TEST(ReceiveWideBand, FrameSplitAtEveryByte) {
  const int count = 8;
  const std::vector<Bytes> frames = EncodeAlone(Speech(count));
  const Bytes stream = H2Stream(frames);
  const std::vector<int16_t> reference = DecodeAlone(frames);
  const size_t split_frame = 5;
  // s is the size of the first part and 60 - s that of the second, so the loop covers each split
  // that leaves both parts with at least one byte.
  for (size_t s = 1; s < 60; ++s) {
    SCOPED_TRACE(::testing::Message() << "split at " << s);
    Receiver rx;
    for (size_t k = 0; k < split_frame; ++k) rx.FeedStream(stream, k * 60, k * 60 + 60);
    const size_t at = split_frame * 60;
    rx.FeedStream(stream, at, at + s);
    rx.FeedStream(stream, at + s, at + 60);
    for (size_t k = split_frame + 1; k < frames.size(); ++k)
      rx.FeedStream(stream, k * 60, k * 60 + 60);
    // Both parts reach the 6-byte minimum only for s from 6 to 54, as 60 - 54 = 6. Then the first
    // part yields nothing, the second completes the frame, and the output equals the reference
    // throughout.
    if (s >= 6 && s <= 54) {
      EXPECT_EQ(rx.yields[split_frame], 0u);
      EXPECT_EQ(rx.yields[split_frame + 1], 240u);
      EXPECT_EQ(rx.out, reference);
    } else {
      // The split frame becomes one concealed frame; the rest decodes.
      EXPECT_EQ(Slice(rx.out, 0, split_frame), Slice(reference, 0, split_frame));
      // The total length must match even though a part was lost: eight frames in, eight frames'
      // worth of PCM out, so the audio neither shrinks nor stretches around the concealed frame.
      EXPECT_EQ(rx.out.size(), reference.size());
      EXPECT_EQ(rx.yields.back(), 240u);
    }
  }
}

// Damaged input of each kind in place of one frame between good frames: the
// damaged packet is concealed (one frame out), the frames before it decode
// as the codec alone, and every frame after it decodes again.
struct DamageCase {
  // The name also becomes the test's name once its spaces and signs are replaced, so it has to
  // stay unique in the table.
  const char* name;
  void (*damage)(Bytes& frame);  // the 60-byte H2 frame, sequence number 1 (0x38)
  uint8_t status;
};

const DamageCase kDamageCases[] = {
    {"bad CRC", [](Bytes& f) { f[2 + 3] ^= 0x01; }, 0},
    {"bad scale factor", [](Bytes& f) { f[2 + 5] ^= 0x10; }, 0},
    {"wrong H2 sync byte", [](Bytes& f) { f[0] = 0x02; }, 0},
    {"wrong SBC syncword", [](Bytes& f) { f[2] = 0x9C; }, 0},
    {"out-of-sequence header", [](Bytes& f) { f[1] = 0xC8; }, 0},
    {"unknown sequence code", [](Bytes& f) { f[1] = 0x58; }, 0},
    {"garbage",
     [](Bytes& f) {
       for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 37 + 11);
     },
     0},
    {"bad status", [](Bytes&) {}, 1},
};

class DamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamageTest, ConcealedThenResynchronised) {
  const int count = 10;
  const size_t damaged = 5;  // sequence number 5 mod 4 = 1
  const std::vector<Bytes> frames = EncodeAlone(Speech(count));
  Bytes stream = H2Stream(frames);
  Bytes frame(stream.begin() + damaged * 60, stream.begin() + damaged * 60 + 60);
  GetParam().damage(frame);
  Receiver rx;
  for (size_t k = 0; k < frames.size(); ++k) {
    if (k == damaged) {
      rx.Feed(frame, GetParam().status);
    } else {
      rx.FeedStream(stream, k * 60, k * 60 + 60);
    }
  }
  const std::vector<int16_t> reference = DecodeAlone(frames);
  // Only the frames ahead of the damage are compared exactly. From the damaged one on, the output
  // contains concealment, so the test checks that each packet yields 240 bytes.
  EXPECT_EQ(Slice(rx.out, 0, damaged), Slice(reference, 0, damaged));
  EXPECT_EQ(rx.yields, std::vector<uint32_t>(count, 240u));
  // No bytes may be left over from the damaged packet; a remainder would shift the frames that
  // follow.
  EXPECT_EQ(rx.path.receive_fill, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamageTest, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           // Test names in GoogleTest may hold only letters, digits and
                           // underscores, so "bad CRC" becomes "bad_CRC". The cast matters because
                           // isalnum is undefined for negative char values.
                           for (char& c : name)
                             c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Garbage before a frame inside the same packets: skipped, the frame decodes.
TEST(ReceiveWideBand, GarbageBetweenFramesIsSkipped) {
  const std::vector<Bytes> frames = EncodeAlone(Speech(6));
  const Bytes stream = H2Stream(frames);
  Receiver rx;
  rx.FeedStream(stream, 0, 60);
  rx.FeedStream(stream, 60, 120);
  // Seven bytes, so the packet passes the 6-byte minimum and its content gets scanned. It holds
  // sync, sequence and syncword values, but never as a complete header in the right order.
  rx.Feed(Bytes{0x01, 0x38, 0x00, 0xAD, 0x01, 0x7F, 0x01});  // near-headers, no frame
  rx.FeedStream(stream, 120, 180);                           // resynchronises
  // Index 3 is the fourth packet fed, the good frame after the garbage.
  EXPECT_EQ(rx.yields[3], 240u);
  EXPECT_EQ(rx.path.receive_fill, 0);
}

struct SizeCase {
  bool wide;
  uint8_t length;
  // lost is the expected return value of the check; mismatch says whether the status must turn
  // into the length error. The table puts the limits at 6 to 60 bytes for wide band and exactly 60
  // for narrow band.
  bool lost;
  bool mismatch;
};

TEST(ReceivedPacketSize, TableOfLengths) {
  const SizeCase cases[] = {
      {true, 5, true, true},    {true, 6, false, false},   {true, 20, false, false},
      {true, 60, false, false}, {true, 61, true, true},    {true, 255, true, true},
      {false, 59, true, true},  {false, 60, false, false}, {false, 62, true, true},
      {false, 0, true, true},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.wide ? "wide " : "narrow ") << int{c.length});
    HfpScoPacketPath path;
    HfpSetBand(&path, c.wide, 0, true);
    Bytes p = Packet(Bytes(std::min<size_t>(c.length, 70), 0x11));
    p[kPacketLength] = c.length;  // the length byte may claim more than the record holds
    kern::Status status = plat::STATUS_SUCCESS;
    EXPECT_EQ(HfpCheckReceivedPacket(&path, p.data(), &status), c.lost);
    EXPECT_EQ(status == STATUS_INFO_LENGTH_MISMATCH, c.mismatch);
    int16_t pcm[kFrameSamples];
    HfpReceivePacketToPcm(&path, p.data(), pcm);  // never reads past the record
    // The filler byte 0x11 never forms a header, so even a packet of accepted length must leave
    // nothing waiting for the next one.
    EXPECT_EQ(path.receive_fill, 0);
  }
}

TEST(ReceivedPacketSize, PacketLengthIsLearntFromGoodPackets) {
  HfpScoPacketPath path;
  HfpSetBand(&path, true, 0, true);
  // Each pair is a received length and the length the path holds afterwards. 45 is taken down to
  // 40 and 25 to 20; 12 leaves the 20 in place, and 5, which is too short for a packet, leaves the
  // 60. The steps share one path, so their order matters.
  const std::pair<uint8_t, uint8_t> steps[] = {{45, 40}, {30, 30}, {25, 20},
                                               {12, 20}, {60, 60}, {5, 60}};
  for (auto [length, learnt] : steps) {
    Bytes p = Packet(Bytes(length, 0));
    kern::Status status = plat::STATUS_SUCCESS;
    HfpCheckReceivedPacket(&path, p.data(), &status);
    EXPECT_EQ(path.receive_packet_length, learnt) << int{length};
  }
}

TEST(QualityCounter, LossThenRecovery) {
  HfpScoPacketPath path;
  HfpSetBand(&path, true, 1, true);
  ASSERT_EQ(path.plc.qualityCounter, 512u);
  kern::Status status = plat::STATUS_SUCCESS;
  const Bytes bad = Packet(Bytes(60, 0), 1), good = Packet(Bytes(60, 0));
  EXPECT_TRUE(HfpCheckReceivedPacket(&path, bad.data(), &status));
  // The loss takes 32 off the counter, 512 to 480, and each good packet then adds 17: 480, 497,
  // 514. The first good packet is still reported as lost, since the counter has not yet climbed
  // back to its start; the second brings it past 512 and is accepted.
  EXPECT_EQ(path.plc.qualityCounter, 480u);
  EXPECT_TRUE(HfpCheckReceivedPacket(&path, good.data(), &status));
  EXPECT_EQ(path.plc.qualityCounter, 497u);
  EXPECT_FALSE(HfpCheckReceivedPacket(&path, good.data(), &status));
  EXPECT_EQ(path.plc.qualityCounter, 514u);
}

TEST(SimulatedLoss, IntervalAndCount) {
  HfpScoPacketPath path;
  HfpSetBand(&path, true, 0, true);
  path.plc.testLossInterval = 3;
  std::vector<bool> lost;
  // The second argument marks packet 3 as already lost. It does not advance the interval, so after
  // the loss at 2 the packets 4, 5 and 6 are counted and the next loss falls on 6, not on 5.
  for (int i = 0; i < 7; ++i) lost.push_back(HfpSimulateLoss(&path, i == 3));
  EXPECT_EQ(lost, (std::vector<bool>{false, false, true, false, false, false, true}));
  EXPECT_EQ(path.plc.simulatedLosses, 2u);
  // A negative value asks for a burst instead of an interval: -2 loses the next two packets and
  // then stops, which takes the total from 2 to 4.
  path.plc.testLossInterval = static_cast<uint32_t>(-2);
  EXPECT_TRUE(HfpSimulateLoss(&path, false));
  EXPECT_TRUE(HfpSimulateLoss(&path, false));
  EXPECT_FALSE(HfpSimulateLoss(&path, false));
  EXPECT_EQ(path.plc.simulatedLosses, 4u);
}

// The test controls' changes reach the path only when its owner takes them.
TEST(PathTuning, TheLossIntervalConcealsEveryNthPacketAndZeroEndsIt) {
  Receiver rx(false, 1);
  HfpPathTuning tuning;
  HfpRequestTuning(&tuning, kTuneLossInterval, 4);
  EXPECT_EQ(rx.path.plc.testLossInterval, 0u) << "not before the owner takes it";
  HfpApplyTuning(&tuning, &rx.path);
  EXPECT_EQ(rx.path.plc.testLossInterval, 4u);
  const std::vector<int16_t> pcm = qevhfp::test_signals::SpeechLike(30 * 24, 1, 8000.0);
  auto feed = [&](int from, int to) {
    for (int k = from; k < to; ++k) {
      Bytes payload(60);
      std::memcpy(payload.data(), pcm.data() + k * 30, 60);
      rx.Feed(payload);
    }
  };
  auto passed = [&](int k) {
    // Packet k can be found at sample k * 30 of the output only because each narrow-band packet,
    // concealed or not, yields 30 samples.
    return std::equal(pcm.begin() + k * 30, pcm.begin() + (k + 1) * 30, rx.out.begin() + k * 30);
  };
  feed(0, 12);
  EXPECT_EQ(rx.path.plc.simulatedLosses, 3u);
  // Every fourth packet is concealed (the packets after one may carry the
  // concealment's overlap, so only the lost ones and those before are sure).
  for (int k : {0, 1, 2}) EXPECT_TRUE(passed(k)) << "packet " << k;
  for (int k : {3, 7, 11}) EXPECT_FALSE(passed(k)) << "packet " << k;
  HfpRequestTuning(&tuning, kTuneLossInterval, 0);
  HfpApplyTuning(&tuning, &rx.path);
  EXPECT_EQ(rx.path.plc.simulatedLosses, 0u);
  feed(12, 24);
  // Checking resumes at 16 and not at 12, because packet 11 was concealed and its overlap may
  // still colour the packets right after it.
  for (int k = 16; k < 24; ++k) EXPECT_TRUE(passed(k)) << "packet " << k;
  EXPECT_EQ(rx.path.plc.simulatedLosses, 0u);
}

TEST(PathTuning, BandSwitchResetAndSingleFieldsAreTakenInOrder) {
  HfpScoPacketPath path;
  HfpSetBand(&path, false, 1, true);
  HfpPathTuning tuning;
  HfpRequestTuning(&tuning, kTuneLossInterval, 9);
  // The band request carries two values: the number switches concealment on or off and the flag
  // selects wide band. Here concealment goes off, which the enabled field shows after the apply.
  HfpRequestTuning(&tuning, kTuneBand, 0, true);
  HfpRequestTuning(&tuning, kTuneFrameRepeat, 3);
  HfpApplyTuning(&tuning, &path);
  EXPECT_TRUE(path.codec->WideBand());
  EXPECT_EQ(path.wide_band, 1u);
  EXPECT_EQ(path.sequence_check, 1u) << "the band switch sets the check by band";
  EXPECT_EQ(path.plc.enabled, 0u);
  EXPECT_EQ(path.plc.testLossInterval, 9u);
  // The request asked for 3 and the field holds 1, so the path keeps this setting as on or off.
  EXPECT_EQ(path.plc.frameRepeat, 1u);
  HfpRequestTuning(&tuning, kTuneBand, 1, false);
  HfpRequestTuning(&tuning, kTuneSequenceCheck, 1);
  HfpRequestTuning(&tuning, kTuneFirstFrame, 0);
  HfpRequestTuning(&tuning, kTuneDumpCount, 2);
  HfpApplyTuning(&tuning, &path);
  EXPECT_FALSE(path.codec->WideBand());
  EXPECT_EQ(path.plc.enabled, 1u);
  EXPECT_EQ(path.sequence_check, 1u);
  EXPECT_EQ(path.plc.firstFrameRule, 0u);
  EXPECT_EQ(path.plc.dumpCount, 2u);
  EXPECT_EQ(path.plc.testLossInterval, 9u) << "a band switch keeps the test loss interval";
  // The reset keeps the enable and the loss interval and takes the ramp option.
  HfpRequestTuning(&tuning, kTuneReset, 7);
  HfpApplyTuning(&tuning, &path);
  EXPECT_EQ(path.plc.gainRampEnabled, 1u);
  EXPECT_EQ(path.plc.enabled, 1u);
  EXPECT_EQ(path.plc.dumpCount, 0u);
  EXPECT_EQ(path.plc.testLossInterval, 9u);
  // Nothing pending: nothing changes.
  path.plc.frameRepeat = 0;
  HfpApplyTuning(&tuning, &path);
  EXPECT_EQ(path.plc.frameRepeat, 0u);
  // A band switch asked as a codec selection makes it clears the loss interval.
  HfpRequestTuning(&tuning, kTuneBand, 1, true, true);
  HfpApplyTuning(&tuning, &path);
  EXPECT_TRUE(path.codec->WideBand());
  EXPECT_EQ(path.plc.testLossInterval, 0u);
}

// With one packet in ten dropped, every packet still yields one frame (decoded
// or concealed), and the round trip stays close to the input.
TEST(ReceiveWideBand, TenPercentLossStaysContinuous) {
  const int count = 400;
  const std::vector<int16_t> pcm = Speech(count);
  HfpScoPacketPath tx;
  HfpSetBand(&tx, true, 1, true);
  Receiver rx;
  // A fixed seed gives the same drops in each run. The first four packets are never dropped, and
  // the choice uses the upper bits of the generator because its low bits repeat after short
  // periods.
  uint32_t seed = 99;
  int dropped = 0;
  for (int k = 0; k < count; ++k) {
    uint8_t packet[kHfpSendPacketBytes];
    bool used = false;
    ASSERT_EQ(HfpBuildSendPacketFromPcm(&tx, pcm.data() + k * kFrameSamples, packet, &used),
              plat::STATUS_SUCCESS);
    seed = seed * 1664525u + 1013904223u;
    const bool drop = k >= 4 && (seed >> 16) % 10 == 0;
    Bytes payload(packet + kPacketPayload, packet + kPacketPayload + packet[kPacketLength]);
    if (drop) {
      ++dropped;
      rx.Feed(payload, 1);  // a packet that arrived damaged or not at all
    } else {
      rx.Feed(payload);
    }
  }
  // Guards the test itself: about 40 of 400 packets should drop, and more than 20 must, or the
  // checks below would say little about loss.
  EXPECT_GT(dropped, count / 20);
  EXPECT_EQ(rx.yields, std::vector<uint32_t>(count, 240u));
  EXPECT_GT(qevhfp::test_signals::BestSnr(pcm, rx.out, 1, 200), 3.0);
}

// Lost bytes count the missing packets and the abandoned part of a frame
// together: a loss spanning short packets still comes to a concealed frame.
TEST(ReceiveWideBand, AbandonedFillAddsToTheLostBytes) {
  HfpScoPacketPath path;
  HfpSetBand(&path, true, 1, true);
  path.receive_packet_length = 24;
  int16_t pcm[kFrameSamples];
  MsbcConcealLostFrame(&path, pcm);  // one short packet missing
  EXPECT_EQ(path.lost_bytes, 24);
  path.receive_fill = 23;  // part of the next frame arrived, then a loss again
  MsbcConcealLostFrame(&path, pcm);
  EXPECT_EQ(path.receive_fill, 0);
  // The sum is 68, past the 60 bytes of a frame, so a frame is concealed and the count restarts at
  // zero; the 8 bytes of excess are not carried over.
  EXPECT_EQ(path.lost_bytes, 0);  // 24 + 20 + 24 came to a frame
  MsbcConcealLostFrame(&path, pcm);
  MsbcConcealLostFrame(&path, pcm);
  // Two more short losses come to 48, still below 60, so they stay on the count until another loss
  // completes a frame.
  EXPECT_EQ(path.lost_bytes, 48);
}

TEST(ReceiveNarrowBand, PacketsPassThroughAndLossesAreConcealed) {
  Receiver rx(false, 1);
  std::vector<int16_t> pcm = qevhfp::test_signals::SpeechLike(30 * 20, 1, 8000.0);
  for (int k = 0; k < 20; ++k) {
    Bytes payload(60);
    std::memcpy(payload.data(), pcm.data() + k * 30, 60);
    rx.Feed(payload, k == 10 ? 1 : 0);
  }
  EXPECT_EQ(rx.yields, std::vector<uint32_t>(20, 60u));
  // Before the loss the packets pass unchanged.
  EXPECT_EQ(std::vector<int16_t>(rx.out.begin(), rx.out.begin() + 300),
            std::vector<int16_t>(pcm.begin(), pcm.begin() + 300));
}

// The engine's forms: PCM out of the render stream buffer, decoded audio into
// the capture stream buffer.
class StreamBufferPathTest : public plat::kernel::testing::PoolAccountTest {
 protected:
  void SetUp() override {
    ASSERT_NE(StreamBufferAllocate(&render_), nullptr);
    ASSERT_NE(StreamBufferAllocate(&capture_), nullptr);
    HfpSetBand(&path_, true, 1, true);
  }
  void TearDown() override {
    // Both rings are released before the base class tears down, while the buffers that own them
    // still exist.
    RingBufferFree(&render_.ring);
    RingBufferFree(&capture_.ring);
    PoolAccountTest::TearDown();
  }
  HfpStreamBuffer render_;
  HfpStreamBuffer capture_;
  HfpScoPacketPath path_;
};

TEST_F(StreamBufferPathTest, SendWaitsForAWholeFrameOfRenderAudio) {
  uint8_t packet[kHfpSendPacketBytes];
  const std::vector<int16_t> pcm = Speech(1);
  // 200 of the 240 bytes a frame needs. The failed build must leave them in the ring and must not
  // stage bytes or use up a sequence number; otherwise the 40 bytes added later could not complete
  // the frame.
  RingBufferWriteLocked(&render_.ring, reinterpret_cast<const uint8_t*>(pcm.data()), 200);
  EXPECT_EQ(HfpBuildSendPacket(&path_, &render_, packet), plat::STATUS_UNSUCCESSFUL);
  EXPECT_EQ(path_.send_fill, 0);
  EXPECT_EQ(path_.send_sequence, 0);
  RingBufferWriteLocked(&render_.ring, reinterpret_cast<const uint8_t*>(pcm.data()) + 200, 40);
  ASSERT_EQ(HfpBuildSendPacket(&path_, &render_, packet), plat::STATUS_SUCCESS);
  EXPECT_EQ(packet[kPacketLength], 60);
  EXPECT_EQ(packet[kPacketPayload], kH2Sync);
  // 0x08 is the code of sequence number 0, so the earlier failed attempt did not advance the
  // numbering.
  EXPECT_EQ(packet[kPacketPayload + 1], 0x08);
  EXPECT_EQ(packet[kPacketPayload + 2], qevhfp::kMsbcSyncword);
}

TEST_F(StreamBufferPathTest, ReceivedFramesReachTheCaptureBuffer) {
  const std::vector<Bytes> frames = EncodeAlone(Speech(4));
  const Bytes stream = H2Stream(frames);
  for (size_t k = 0; k < frames.size(); ++k) {
    Bytes p = Packet(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(k * 60),
                           stream.begin() + static_cast<std::ptrdiff_t>(k * 60 + 60)));
    ASSERT_EQ(HfpReceivePacket(&path_, p.data(), &capture_), plat::STATUS_SUCCESS);
  }
  EXPECT_GE(RingBufferCount(&capture_.ring), 240u);
}

}  // namespace
}  // namespace qev::hfp
