/*
 * Drives the audio streams and the looping buffer end to end and checks the bytes that come out.
 * Most buffer tests advance a ManualClock, call Pump and compare what reached the sink with a ring
 * of known content, so results are exact and need no waiting; one test runs the real pump thread
 * on the system clock. WAV files are written by the sink, then read back raw or through
 * WavFileSource, and ALSA is reached through device names that need no sound card. The last tests
 * check how setting words choose a stream and which error a failed choice gives.
 */
#include "platform/audio/audio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/bytes.h"

namespace plat::audio {
namespace {

using std::chrono::milliseconds;
// Four bytes a frame, so 192 bytes a millisecond; the byte counts in the cursor tests follow from
// this.
constexpr Format kStereo48k{48000, 2};

// The process id keeps test processes that run side by side off each other's files. Within one
// process the names must differ, and each test unlinks what it made.
std::string TempPath(const std::string& name) {
  const char* root = std::getenv("QEV_ROOT");
  const std::string dir = root != nullptr ? root : ".";
  std::filesystem::create_directories(dir);
  return dir + "/" + name + "-" + std::to_string(::getpid());
}

// A file that cannot be opened gives an empty vector, so callers check the size before they index
// into it.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A ring whose every byte says where it sits.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  // Multiples of 7 alone repeat every 256 bytes; the i / 251 term shifts later stretches so that a
  // copy displaced by 256 shows up. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 after the
  // cast.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// What a looping ring plays from `start` for `count` bytes.
std::vector<uint8_t> Looped(const std::vector<uint8_t>& ring, size_t start, size_t count) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) out.push_back(ring[(start + i) % ring.size()]);
  return out;
}

// ---- The WAV sink through the looping buffer, sample-exact ------------------

struct PlayCase {
  const char* name;
  Format format;
  // In bytes, a whole number of frames in each case.
  uint32_t ring;
  std::vector<int> steps_ms;  // clock advances, each followed by a pump
};

class WavPlayback : public ::testing::TestWithParam<PlayCase> {};

TEST_P(WavPlayback, FileHoldsExactlyTheFramesTheCursorPassed) {
  const PlayCase& c = GetParam();
  const std::string path = TempPath(std::string("play-") + c.name + ".wav");
  // Declared outside the block below because the buffer keeps a reference to it and must go first.
  ManualClock clock;
  const std::vector<uint8_t> ring = Pattern(c.ring);
  int total_ms = 0;
  {
    auto sink = std::make_unique<WavFileSink>(path);
    ASSERT_EQ(sink->Open(c.format), 0u);
    // The buffer owns the sink and closes it at the end of this block, which brings the header's
    // sizes up to date. The file must not be read before that.
    LoopingBuffer buffer(c.ring, c.format, std::move(sink), clock);
    ASSERT_EQ(buffer.Write(0, ring), 0u);
    buffer.Play();
    for (int step : c.steps_ms) {
      clock.Advance(milliseconds(step));
      buffer.Pump();
      total_ms += step;
    }
    buffer.Stop();
    clock.Advance(milliseconds(500));  // stopped: nothing more is played
    buffer.Pump();
  }
  // Rounds down once over the total, not once per step. For fractional_rate, 41 steps of 7 ms are
  // 287 ms, or 12,656 frames; rounding each step down to 308 frames would give only 12,628. The
  // 500 ms after Stop are left out of total_ms on purpose.
  const uint64_t frames = static_cast<uint64_t>(total_ms) * c.format.sample_rate / 1000;
  const size_t expected = frames * c.format.BlockAlign();
  const std::vector<uint8_t> file = ReadFile(path);
  // The header is 12 bytes of RIFF/WAVE, 24 of format chunk and 8 of data chunk head. This must be
  // an ASSERT, as the lines below read at fixed offsets.
  ASSERT_EQ(file.size(), 44 + expected);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36.
  EXPECT_EQ(bytes::LoadLe32(file.data() + 4), 36 + expected);
  EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), "WAVEfmt ");
  // Format tag 1 is plain PCM.
  EXPECT_EQ(bytes::LoadLe16(file.data() + 20), 1);
  EXPECT_EQ(bytes::LoadLe16(file.data() + 22), c.format.channels);
  EXPECT_EQ(bytes::LoadLe32(file.data() + 24), c.format.sample_rate);
  EXPECT_EQ(bytes::LoadLe32(file.data() + 28), c.format.ByteRate());
  EXPECT_EQ(bytes::LoadLe16(file.data() + 32), c.format.BlockAlign());
  EXPECT_EQ(bytes::LoadLe16(file.data() + 34), 16);
  EXPECT_EQ(bytes::LoadLe32(file.data() + 40), expected);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 44, file.end()), Looped(ring, 0, expected));
  ::unlink(path.c_str());
}

// A step may pass the ring more than once: 700 ms are 134,400 bytes, over two laps of 65,536 in
// one Pump. In the mono case 250 ms are 8,000 bytes, exactly two laps, so the cursor lands back on
// 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, WavPlayback,
    ::testing::Values(PlayCase{"one_step", kStereo48k, 65536, {100}},
                      // 2 s through a 65,536-byte ring: it loops about six times.
                      PlayCase{"loops", kStereo48k, 65536, {700, 600, 700}},
                      PlayCase{"small_steps", kStereo48k, 65536, std::vector<int>(97, 3)},
                      // 44.1 frames a millisecond: the remainders add up, none is lost.
                      PlayCase{"fractional_rate", Format{44100, 2}, 8192, std::vector<int>(41, 7)},
                      PlayCase{"mono", Format{16000, 1}, 4000, {250, 1, 1, 1000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WavFileSource, ReadsBackWhatTheSinkWroteAndRefusesAnotherFormat) {
  const std::string path = TempPath("round-trip.wav");
  const std::vector<uint8_t> pcm = Pattern(4000);
  {
    // The block ends the sink's life before the source opens the file, since the sizes in the
    // header are final only once the sink is closed.
    WavFileSink sink(path);
    ASSERT_EQ(sink.Open(Format{16000, 1}), 0u);
    ASSERT_EQ(sink.Write(std::span<const uint8_t>(pcm).first(1000)), 0u);
    ASSERT_EQ(sink.Write(std::span<const uint8_t>(pcm).subspan(1000)), 0u);
  }
  WavFileSource source(path);
  // The same source is opened again next, so a refused Open must leave it usable.
  EXPECT_EQ(source.Open(Format{48000, 2}), kInvalidArgument);
  ASSERT_EQ(source.Open(Format{16000, 1}), 0u);
  std::vector<uint8_t> got(6000);
  const size_t first = source.Read(std::span<uint8_t>(got).first(1500));
  // Asks for 4,500 bytes when 2,500 are left, so the short count is checked too.
  const size_t rest = source.Read(std::span<uint8_t>(got).subspan(first));
  EXPECT_EQ(first, 1500u);
  got.resize(first + rest);
  EXPECT_EQ(got, pcm);
  // The vector still holds 4,000 bytes here, so 0 means the end of the data, not an empty request.
  EXPECT_EQ(source.Read(got), 0u);
  ::unlink(path.c_str());

  // The file was just unlinked, so its path now stands for a missing one.
  WavFileSource missing(path);
  EXPECT_EQ(missing.Open(Format{16000, 1}), kNoDriver);
}

// A WAV file that cannot be used says why: the trace of an endpoint that did
// not open names the cause, not only the code.
TEST(WavFileSource, AFileThatCannotBeUsedSaysWhy) {
  const std::string mono16k = TempPath("why-mono16k.wav");
  const std::string stereo16k = TempPath("why-stereo16k.wav");
  const std::string text = TempPath("why-text.wav");
  // Nothing is written, so these files hold a header and no samples; that is enough to check the
  // format.
  for (const auto& [path, format] :
       {std::pair{mono16k, Format{16000, 1}}, std::pair{stereo16k, Format{16000, 2}}}) {
    WavFileSink sink(path);
    ASSERT_EQ(sink.Open(format), 0u);
    EXPECT_EQ(sink.OpenFailure(), "");
  }
  {
    std::FILE* f = std::fopen(text.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Begins with RIFF but has no WAVE at byte 8, so a check of the first four bytes alone would
    // let it through.
    std::fputs("RIFF? no, a text file that is long enough\n", f);
    std::fclose(f);
  }
  const struct {
    std::string path;
    Format format;
    uint32_t error;
    std::string why;
  } cases[] = {
      {mono16k, Format{16000, 1}, 0, ""},
      {mono16k, Format{8000, 1}, kInvalidArgument, "the file's rate is 16000 Hz, not 8000 Hz"},
      {stereo16k, Format{16000, 1}, kInvalidArgument,
       "the file holds 2 channel(s) of 16-bit samples, not 1 of 16-bit"},
      {text, Format{16000, 1}, kInvalidArgument, "not a WAV file"},
      {TempPath("why-missing.wav"), Format{16000, 1}, kNoDriver,
       std::string("the file cannot be opened: ") + std::strerror(ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " at " + std::to_string(c.format.sample_rate));
    WavFileSource source(c.path);
    EXPECT_EQ(source.Open(c.format), c.error);
    EXPECT_EQ(source.OpenFailure(), c.why);
  }
  // TempPath creates only the root folder, not the one inside the name, so creating the file fails
  // with ENOENT.
  WavFileSink nowhere(TempPath("no-such-folder/out.wav"));
  EXPECT_EQ(nowhere.Open(Format{16000, 1}), kNoDriver);
  EXPECT_EQ(nowhere.OpenFailure(),
            std::string("the file cannot be created: ") + std::strerror(ENOENT));
  for (const std::string& path : {mono16k, stereo16k, text}) ::unlink(path.c_str());
}

TEST(MemoryStreams, SourceHandsOutItsBytesOnceAndSinkKeepsThemInOrder) {
  MemorySource source(Pattern(10));
  MemorySink sink;
  ASSERT_EQ(sink.Open(Format{8000, 1}), 0u);
  // Ten bytes come out as 4, 4 and 2, then 0 ends the loop. Only the first n are passed on,
  // because the last read leaves older bytes in the chunk's tail.
  std::vector<uint8_t> chunk(4);
  while (size_t n = source.Read(chunk)) sink.Write(std::span<const uint8_t>(chunk).first(n));
  EXPECT_EQ(sink.Bytes(), Pattern(10));
  EXPECT_EQ(sink.OpenedFormat().sample_rate, 8000u);
}

// ---- Cursors ------------------------------------------------------------------

TEST(LoopingBuffer, CursorsStandStillWhileStoppedAndLeadWhilePlaying) {
  ManualClock clock;
  auto sink = std::make_unique<MemorySink>();
  // Taken before the move; valid only while the buffer, which then owns the sink, lives.
  MemorySink* seen = sink.get();
  LoopingBuffer buffer(65536, kStereo48k, std::move(sink), clock);
  // Neither value is an expected result, so a call that failed to set them would be noticed.
  uint32_t play = 1, write = 1;

  buffer.SetCurrentPosition(1003);  // rounded down to a frame
  buffer.GetCurrentPosition(&play, &write);
  EXPECT_EQ(play, 1000u);
  EXPECT_EQ(write, 1000u);
  clock.Advance(milliseconds(50));
  buffer.Pump();
  buffer.GetCurrentPosition(&play, nullptr);
  EXPECT_EQ(play, 1000u);
  EXPECT_EQ(seen->Size(), 0u);

  buffer.Play();
  buffer.GetCurrentPosition(&play, &write);
  EXPECT_EQ(write, play + 1920);     // 10 ms at 192,000 bytes a second
  clock.Advance(milliseconds(340));  // 65,280 bytes: the cursor wraps past the end
  buffer.Pump();
  buffer.GetCurrentPosition(&play, &write);
  // 66,280 - 65,536 leaves the cursor at 744, and the write cursor at 2,664.
  EXPECT_EQ(play, (1000u + 65280u) % 65536u);
  EXPECT_EQ(write, (play + 1920) % 65536u);

  buffer.Stop();
  buffer.SetCurrentPosition(0);
  buffer.GetCurrentPosition(&play, &write);
  EXPECT_EQ(play, 0u);
  EXPECT_EQ(write, 0u);
}

TEST(LoopingBuffer, WriteWrapsAtTheEndAndSilenceClearsTheRing) {
  ManualClock clock;
  auto sink = std::make_unique<MemorySink>();
  MemorySink* seen = sink.get();
  LoopingBuffer buffer(16, Format{8000, 1}, std::move(sink), clock);
  // Bytes 1 to 4 fill offsets 12 to 15, then 5 and 6 wrap to 0 and 1.
  EXPECT_EQ(buffer.Write(12, std::vector<uint8_t>{1, 2, 3, 4, 5, 6}), 0u);
  // An offset equal to the size is refused, not wrapped to 0. Neither refused write may touch the
  // ring, which the comparison after the pump confirms.
  EXPECT_EQ(buffer.Write(16, std::vector<uint8_t>{1}), kInvalidArgument);
  EXPECT_EQ(buffer.Write(0, std::vector<uint8_t>(17)), kInvalidArgument);
  buffer.Play();
  clock.Advance(milliseconds(1));  // 8 frames of 2 bytes: the whole ring once
  buffer.Pump();
  EXPECT_EQ(seen->Bytes(), (std::vector<uint8_t>{5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
  // One full lap has brought the cursor back to 0, so the next 16 bytes played are the silenced
  // ring.
  buffer.Silence();
  clock.Advance(milliseconds(1));
  buffer.Pump();
  const std::vector<uint8_t> played = seen->Bytes();
  ASSERT_EQ(played.size(), 32u);
  EXPECT_EQ(std::vector<uint8_t>(played.begin() + 16, played.end()), std::vector<uint8_t>(16, 0));
}

TEST(LoopingBuffer, PumpThreadPlaysOnTheSystemClock) {
  auto sink = std::make_unique<MemorySink>();
  MemorySink* seen = sink.get();
  LoopingBuffer buffer(65536, kStereo48k, std::move(sink));
  buffer.StartPumpThread();
  buffer.Play();
  // 7,680 bytes are 40 ms of sound, several pump periods; the 10 seconds only bound a failing run.
  EXPECT_TRUE(seen->WaitForSize(4 * 1920, std::chrono::seconds(10)));
  EXPECT_EQ(seen->Size() % 4, 0u);
}

// ---- ALSA and the output setting --------------------------------------------------

// alsa-lib's own "null" device takes and gives sound without a card.
TEST(Alsa, NullDevicePlaysAndCaptures) {
  AlsaSink sink("null");
  ASSERT_EQ(sink.Open(kStereo48k), 0u);
  const std::vector<uint8_t> pcm = Pattern(19200);
  EXPECT_EQ(sink.Write(pcm), 0u);
  sink.Close();
  // Close is called twice because it must be idempotent.
  sink.Close();

  AlsaSource source("null");
  ASSERT_EQ(source.Open(Format{16000, 1}), 0u);
  std::vector<uint8_t> got(640);
  EXPECT_EQ(source.Read(got), 640u);
}

TEST(Alsa, MissingCardIsNoDriver) {
  // Relies on the machine having no card numbered 97.
  AlsaSink sink("hw:97,0");
  EXPECT_EQ(sink.Open(kStereo48k), kNoDriver);
  // Writing after a failed Open must report an error.
  EXPECT_EQ(sink.Write(Pattern(64)), kFailure);
  AlsaSource source("qev_no_such_device");
  EXPECT_EQ(source.Open(kStereo48k), kNoDriver);
}

struct SettingCase {
  const char* name;
  const char* value;
  uint32_t result;
};

class OutputSetting : public ::testing::TestWithParam<SettingCase> {};

TEST_P(OutputSetting, OpensTheNamedOutputOrReportsNoDriver) {
  std::string value = GetParam().value;
  const std::string wav = TempPath("setting.wav");
  // The table cannot know the per-process path, so a bare "wav:" is completed here; the unwritable
  // path stays as given.
  if (value == "wav:") value += wav;
  // The environment belongs to the whole process, so the variable is removed again after the
  // check.
  ASSERT_EQ(::setenv("QEV_AUDIO_OUTPUT", value.c_str(), 1), 0);
  std::unique_ptr<Sink> sink;
  EXPECT_EQ(OpenOutputFromSetting(kStereo48k, &sink), GetParam().result);
  EXPECT_EQ(sink != nullptr, GetParam().result == 0);
  // Ends the sink, and with it any open WAV file, before the file is unlinked.
  sink.reset();
  ::unsetenv("QEV_AUDIO_OUTPUT");
  ::unlink(wav.c_str());
}

// In "alsa:hw:97,0" the device name holds a colon of its own; everything after the first one is
// the name.
INSTANTIATE_TEST_SUITE_P(
    Values, OutputSetting,
    ::testing::Values(SettingCase{"unset", "", 0}, SettingCase{"null", "null", 0},
                      SettingCase{"none", "none", 0}, SettingCase{"wav", "wav:", 0},
                      SettingCase{"alsa_null", "alsa:null", 0},
                      SettingCase{"missing_card", "alsa:hw:97,0", kNoDriver},
                      SettingCase{"unwritable_wav", "wav:/nonexistent-dir/x.wav", kNoDriver},
                      SettingCase{"unknown", "speakers", kNoDriver}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing is opened here, so a.wav need not exist and only the chosen type is checked. A "wav:"
// without a path gives null, and "null" names a sink but not a source.
TEST(EndpointSetting, SourcesAndSinksByTheirWords) {
  EXPECT_NE(dynamic_cast<WavFileSink*>(SinkFromSetting("wav:a.wav").get()), nullptr);
  EXPECT_NE(dynamic_cast<AlsaSink*>(SinkFromSetting("alsa").get()), nullptr);
  EXPECT_NE(dynamic_cast<NullSink*>(SinkFromSetting("none").get()), nullptr);
  EXPECT_NE(dynamic_cast<WavFileSource*>(SourceFromSetting("wav:a.wav").get()), nullptr);
  EXPECT_NE(dynamic_cast<AlsaSource*>(SourceFromSetting("alsa:null").get()), nullptr);
  EXPECT_EQ(SinkFromSetting("wav:"), nullptr);
  EXPECT_EQ(SourceFromSetting("null"), nullptr);
}

}  // namespace
}  // namespace plat::audio
