// The sideband player on a simulated profile driver: the peer hands out
// packets through the reads the player keeps pending; the playback buffer
// plays into a memory sink on a clock the test advances.
#include "win_audio/bin/qev_audio_srv/a2dp/sound_forwarder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio.h"
#include "platform/os/debug_output.h"
#include "platform/os/devio.h"
#include "platform/os/win_errors.h"
#include "platform/sim/bt_profile_driver.h"

namespace {

namespace drv = plat::bt_profile_driver;
namespace devio = plat::devio;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

const std::wstring kClass = L"{0000110a-0000-1000-8000-00805f9b34fb}";

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + i / 256);
  return b;
}

class SoundForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static uint64_t next = 0;
    path_ = L"\\\\?\\bthenum#sound-forwarder-test#" + std::to_wstring(++next);
    driver_ = drv::AddProfileInterface(kClass, path_, 10, u"Phone");
    ASSERT_TRUE(driver_);
    ASSERT_EQ(devio::CreateFile(path_, devio::kGenericRead | devio::kGenericWrite, 3, true, &h_),
              0u);
  }
  void TearDown() override {
    forwarder_.reset();
    devio::CloseHandle(h_);
    devio::RemoveInterface(path_);
  }

  // A player whose output is a memory sink (or the result `open` gives).
  void Start(uint32_t open = 0, uint64_t address = 10) {
    SoundForwarder::Output output;
    output.clock = &clock_;
    output.open = [this, open](std::unique_ptr<plat::audio::Sink>* sink) {
      if (open != 0) return open;
      auto memory = std::make_unique<plat::audio::MemorySink>();
      sink_ = memory.get();
      *sink = std::move(memory);
      return 0u;
    };
    forwarder_ = std::make_unique<SoundForwarder>(output);
    ASSERT_EQ(forwarder_->Initialize(h_, address), 0u);
  }

  drv::ProfilePeer& Peer() { return driver_->Peer(); }
  plat::audio::LoopingBuffer& Buffer() { return *forwarder_->Buffer(); }

  // The peer sends a packet and the player has handled it: its read is back.
  void Deliver(const Bytes& packet) {
    Peer().SendSidebandPacket(packet);
    ASSERT_TRUE(Peer().WaitPendingSidebandReads(SoundForwarder::kPendingReads));
  }
  void DeliverCommand(uint32_t command, const Bytes& sound = {}) {
    Bytes packet(8 + sound.size());
    plat::bytes::StoreLe32(packet.data(), command);
    plat::bytes::StoreLe32(packet.data() + 4, static_cast<uint32_t>(sound.size()));
    std::copy(sound.begin(), sound.end(), packet.begin() + 8);
    Deliver(packet);
  }

  // What the buffer plays from `from` during `ms` milliseconds.
  Bytes PlayOut(uint32_t from, int ms) {
    const size_t before = sink_->Size();
    Buffer().SetCurrentPosition(from);
    Buffer().Play();
    clock_.Advance(milliseconds(ms));
    Buffer().Pump();
    Buffer().Stop();
    const Bytes all = sink_->Bytes();
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }

  std::wstring path_;
  std::shared_ptr<drv::ProfileDriverDevice> driver_;
  devio::Handle h_ = 0;
  plat::ManualClock clock_;
  plat::audio::MemorySink* sink_ = nullptr;
  std::unique_ptr<SoundForwarder> forwarder_;
};

// ---- Start-up and shut-down ---------------------------------------------------

TEST_F(SoundForwarderTest, KeepsEightReadsPendingAndShutdownJoinsWithThemPending) {
  Start(0, 10);
  EXPECT_TRUE(Peer().WaitPendingSidebandReads(8));
  EXPECT_EQ(forwarder_->ClassName(), L"10");
  EXPECT_EQ(forwarder_->PlayStatus(), 0u);
  uint32_t play = 1, write = 1;
  Buffer().GetCurrentPosition(&play, &write);
  EXPECT_EQ(play, 0u);

  for (int i = 0; i < 20; ++i) DeliverCommand(QEV_SIDEBAND_CMD_SOUND, Pattern(100, 1));
  EXPECT_EQ(Peer().PendingSidebandReads(), 8u);

  EXPECT_EQ(forwarder_->Shutdown(), 0u);
  EXPECT_EQ(Peer().PendingSidebandReads(), 0u);
  EXPECT_EQ(forwarder_->Buffer(), nullptr);
  EXPECT_EQ(forwarder_->Play(), plat::E_FAIL);
  EXPECT_EQ(forwarder_->Shutdown(), 0u);  // again: nothing left to do
}

TEST_F(SoundForwarderTest, NeverInitialisedShutsDownQuietly) {
  SoundForwarder idle;
  EXPECT_EQ(idle.Shutdown(), 0u);
  EXPECT_EQ(idle.Stop(), plat::E_FAIL);
  EXPECT_EQ(idle.Initialize(0, 10), plat::E_INVALIDARG);
}

// A missing or busy sound card: the player comes up without sound, and
// playback control fails from then on.
TEST_F(SoundForwarderTest, NoOutputIsNoDriverAndNotAFailure) {
  plat::debug_output::Capture capture;
  Start(plat::audio::kNoDriver);
  EXPECT_TRUE(capture.Contains("No active render endpoints were found."));
  EXPECT_EQ(Peer().PendingSidebandReads(), 0u);
  EXPECT_EQ(forwarder_->Play(), plat::E_FAIL);
  EXPECT_EQ(forwarder_->Stop(), plat::E_FAIL);
  EXPECT_EQ(forwarder_->PlayStatus(), 0u);
}

TEST_F(SoundForwarderTest, MissingCardNamedBySettingIsNoDriver) {
  ASSERT_EQ(::setenv("QEV_AUDIO_OUTPUT", "alsa:hw:97,0", 1), 0);
  SoundForwarder player;
  EXPECT_EQ(player.Initialize(h_, 10), 0u);
  EXPECT_EQ(player.Play(), plat::E_FAIL);
  ::unsetenv("QEV_AUDIO_OUTPUT");
}

// ---- The reader ---------------------------------------------------------------------

TEST_F(SoundForwarderTest, SoundPacketsLandAtTheWriteOffset) {
  Start();
  const Bytes first = Pattern(4096, 1), second = Pattern(1000, 2);
  DeliverCommand(QEV_SIDEBAND_CMD_SOUND, first);
  DeliverCommand(QEV_SIDEBAND_CMD_SOUND, second);
  EXPECT_EQ(forwarder_->WriteOffset(), 5096u);
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  expected.resize(5760, 0);  // 30 ms from 0: what follows is still silent
  EXPECT_EQ(PlayOut(0, 30), expected);
}

TEST_F(SoundForwarderTest, BadPacketsAreTracedDroppedAndTheirReadsIssuedAgain) {
  Start();
  plat::debug_output::Capture capture;

  DeliverCommand(7);
  EXPECT_TRUE(capture.Contains("Encountered invalid sideband command = 0x00000007!!!"));

  // A length the returned bytes do not hold, and lengths out of range.
  Bytes short_packet(8 + 100, 0);
  plat::bytes::StoreLe32(short_packet.data() + 4, 4096);
  Deliver(short_packet);
  Bytes long_packet(8 + 4096, 0);
  plat::bytes::StoreLe32(long_packet.data() + 4, 4097);
  Deliver(long_packet);
  DeliverCommand(QEV_SIDEBAND_CMD_SOUND, {});
  EXPECT_EQ(capture.Count("FillBufferWithSound failed with status = 0x80070057!!!"), 3u);
  EXPECT_EQ(forwarder_->WriteOffset(), 0u);
  EXPECT_EQ(Peer().PendingSidebandReads(), 8u);
}

// A failed read stays off; the other seven go on.
TEST_F(SoundForwarderTest, FailedReadIsNotIssuedAgain) {
  Start();
  ASSERT_TRUE(Peer().WaitPendingSidebandReads(8));
  plat::debug_output::Capture capture;
  ASSERT_TRUE(Peer().FailSidebandRead());
  EXPECT_TRUE(capture.WaitFor("GetOverlappedResult failed."));
  for (int i = 0; i < 10; ++i) {
    Peer().SendSideband(QEV_SIDEBAND_CMD_SOUND, Pattern(64, 1));
    ASSERT_TRUE(Peer().WaitPendingSidebandReads(7));
  }
  EXPECT_EQ(forwarder_->WriteOffset(), 640u);
  EXPECT_EQ(Peer().PendingSidebandReads(), 7u);
}

// ---- Play and stop ----------------------------------------------------------------------

TEST_F(SoundForwarderTest, DriverCommandsPlayAndStopLikeTheProfilesCalls) {
  Start();
  DeliverCommand(QEV_SIDEBAND_CMD_SOUND, Pattern(4096, 9));
  DeliverCommand(QEV_SIDEBAND_CMD_PLAY);
  EXPECT_EQ(forwarder_->PlayStatus(), 1u);
  EXPECT_TRUE(Buffer().IsPlaying());
  clock_.Advance(milliseconds(10));
  Buffer().Pump();
  EXPECT_EQ(sink_->Size(), 1920u);

  DeliverCommand(QEV_SIDEBAND_CMD_STOP);
  EXPECT_EQ(forwarder_->PlayStatus(), 0u);
  EXPECT_FALSE(Buffer().IsPlaying());
  uint32_t play = 1, write = 1;
  Buffer().GetCurrentPosition(&play, &write);
  EXPECT_EQ(play, 0u);
  EXPECT_EQ(write, 0u);
  EXPECT_EQ(forwarder_->WriteOffset(), 4096u);  // kept
  EXPECT_EQ(PlayOut(0, 30), Bytes(5760, 0));    // silenced

  EXPECT_EQ(forwarder_->Play(), 0u);
  EXPECT_EQ(forwarder_->PlayStatus(), 1u);
  EXPECT_EQ(forwarder_->Stop(), 0u);
  EXPECT_EQ(forwarder_->PlayStatus(), 0u);
}

// ---- A phone streaming sound --------------------------------------------------------
//
// The song's frames are all distinct and none is silent, so the output shows
// sample for sample what was played: every frame of the song once, in order,
// and silence (all-zero frames) wherever nothing came.

constexpr size_t kFrame = 4;
constexpr uint32_t kBytesPerMs = 192;

Bytes Song(size_t frames) {
  Bytes song(frames * kFrame);
  for (size_t k = 0; k < frames; ++k) {
    plat::bytes::StoreLe16(&song[k * kFrame], static_cast<uint16_t>(1 + k % 30000));
    plat::bytes::StoreLe16(&song[k * kFrame + 2], static_cast<uint16_t>(0x8000 + k / 30000));
  }
  return song;
}

// The output's frames with the silent ones left out, and the silent runs.
struct Heard {
  Bytes sound;
  size_t leading_silence = 0;  // frames before the first sound
  size_t longest_gap = 0;      // longest silent run between two sounds, in frames
  size_t trailing_silence = 0;
};

Heard Listen(const Bytes& output) {
  Heard heard;
  size_t run = 0;
  bool any = false;
  for (size_t at = 0; at + kFrame <= output.size(); at += kFrame) {
    const bool silent = std::all_of(output.begin() + static_cast<std::ptrdiff_t>(at),
                                    output.begin() + static_cast<std::ptrdiff_t>(at + kFrame),
                                    [](uint8_t b) { return b == 0; });
    if (silent) {
      ++run;
      continue;
    }
    if (!any) heard.leading_silence = run;
    if (any) heard.longest_gap = std::max(heard.longest_gap, run);
    any = true;
    run = 0;
    heard.sound.insert(heard.sound.end(), output.begin() + static_cast<std::ptrdiff_t>(at),
                       output.begin() + static_cast<std::ptrdiff_t>(at + kFrame));
  }
  heard.trailing_silence = run;
  return heard;
}

// When each 4,096-byte packet of the song leaves the phone, in microseconds
// from the stream's start.
using Schedule = std::vector<uint64_t>;

// Real time from `start_us`: each packet when the one before has had its time.
void AtPace(Schedule* s, size_t packets, uint64_t start_us, double speed = 1.0) {
  for (size_t k = 0; k < packets; ++k) {
    s->push_back(start_us + static_cast<uint64_t>(k * 4096 * 1000.0 / kBytesPerMs / speed));
  }
}

class SidebandStream : public SoundForwarderTest {
 protected:
  // The stream starts (the profile's Play), then the phone sends the song's
  // packets by the schedule while the clock runs in 1 ms steps, and the
  // buffer plays on for `tail_ms` after the last one.
  Bytes Stream(const Bytes& song, const Schedule& schedule, int tail_ms) {
    EXPECT_EQ(forwarder_->Play(), 0u);
    size_t next = 0;
    for (uint64_t now_us = 0; next < schedule.size(); now_us += 1000) {
      for (; next < schedule.size() && schedule[next] <= now_us; ++next) {
        const size_t from = next * 4096;
        const size_t to = std::min(song.size(), from + 4096);
        DeliverCommand(QEV_SIDEBAND_CMD_SOUND,
                       Bytes(song.begin() + static_cast<std::ptrdiff_t>(from),
                             song.begin() + static_cast<std::ptrdiff_t>(to)));
      }
      clock_.Advance(milliseconds(1));
      Buffer().Pump();
    }
    clock_.Advance(milliseconds(tail_ms));
    Buffer().Pump();
    return sink_->Bytes();
  }
};

// The README's recipe: the sound follows the stream's start at once. The
// start is not lost and the sound comes within about 31 ms (the write lead
// and one packet of margin).
TEST_F(SidebandStream, APhoneThatStartsAtOncePlaysEveryFrameOnce) {
  Start();
  const Bytes song = Song(48000 * 2);  // 2 s, past several laps of the buffer
  Schedule schedule;
  AtPace(&schedule, song.size() / 4096 + 1, 0);
  const Heard heard = Listen(Stream(song, schedule, 500));
  EXPECT_EQ(heard.sound, song);
  EXPECT_LE(heard.leading_silence, 1504u);
  EXPECT_EQ(heard.longest_gap, 0u);
  EXPECT_GE(heard.trailing_silence, 48000u * 400 / 1000);  // the end is silence, not a loop
}

// A phone that pauses mid-song for longer than the buffer lasts: the pause
// is heard as silence (not the buffer's last 341 ms over and over), and the
// song goes on from where it stopped.
TEST_F(SidebandStream, APhoneThatPausesMidSongIsHeardAsSilenceThenGoesOn) {
  Start();
  const Bytes song = Song(48000 * 2);
  const size_t packets = song.size() / 4096 + 1;
  Schedule schedule;
  AtPace(&schedule, packets / 2, 0);
  const uint64_t resume_us = schedule.back() + 700000;
  AtPace(&schedule, packets - packets / 2, resume_us);
  const Heard heard = Listen(Stream(song, schedule, 500));
  EXPECT_EQ(heard.sound, song);
  EXPECT_GE(heard.longest_gap, 48000u * 650 / 1000);
  EXPECT_LE(heard.longest_gap, 48000u * 760 / 1000);
}

// A phone that sends a quarter faster than real time for a second, then at
// its pace: what comes early waits in the buffer and nothing is lost.
TEST_F(SidebandStream, APhoneThatSendsFasterThanRealTimeLosesNothing) {
  Start();
  const Bytes song = Song(48000 * 3);
  const size_t packets = song.size() / 4096 + 1;
  Schedule schedule;
  const size_t fast = 1000 * kBytesPerMs * 5 / 4 / 4096;  // a second at 1.25 times
  AtPace(&schedule, fast, 0, 1.25);
  AtPace(&schedule, packets - fast, schedule.back() + 4096 * 1000 / kBytesPerMs / 5 * 4);
  const Heard heard = Listen(Stream(song, schedule, 800));
  EXPECT_EQ(heard.sound, song);
  EXPECT_EQ(heard.longest_gap, 0u);
}

// All of a 2 s song at once is more than the buffer holds: the reader holds
// each packet back until the sound before it has played, so the packets wait
// in the driver rather than being dropped or written over sound not yet
// played. The clock runs ahead in 1 ms steps while the reader waits on real
// time, so the reader may fall behind it (an underrun, heard as silence);
// whatever the timing, every frame is played once and in order.
TEST_F(SidebandStream, APhoneThatSendsFasterThanTheBufferHoldsWaitsForRoom) {
  Start();
  const Bytes song = Song(48000 * 2);
  ASSERT_EQ(forwarder_->Play(), 0u);
  for (size_t from = 0; from < song.size(); from += 4096) {
    const size_t to = std::min(song.size(), from + 4096);
    Peer().SendSideband(QEV_SIDEBAND_CMD_SOUND,
                        Bytes(song.begin() + static_cast<std::ptrdiff_t>(from),
                              song.begin() + static_cast<std::ptrdiff_t>(to)));
  }
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Heard heard;
  while (heard.sound.size() < song.size() && std::chrono::steady_clock::now() < bound) {
    for (int step = 0; step < 100; ++step) {
      clock_.Advance(milliseconds(1));
      Buffer().Pump();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    heard = Listen(sink_->Bytes());
  }
  ASSERT_EQ(heard.sound.size(), song.size());
  for (size_t i = 0; i < song.size(); i += 4) {
    ASSERT_EQ(plat::bytes::LoadLe32(&heard.sound[i]), plat::bytes::LoadLe32(&song[i])) << i;
  }
}

}  // namespace
