// The sideband player on a simulated profile driver: the peer hands out
// packets through the reads the player keeps pending; the playback buffer
// plays into a memory sink on a clock the test advances.
#include "win_audio/bin/qev_audio_srv/a2dp/sound_forwarder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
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

  // Moves the write offset to `offset` with 2,048-byte packets, keeping the
  // (stopped) cursors out of the way.
  void AdvanceWriteOffset(uint32_t offset) {
    while (forwarder_->WriteOffset() != offset) {
      Buffer().SetCurrentPosition((forwarder_->WriteOffset() + 32768) % 65536);
      ASSERT_EQ(forwarder_->FillBufferWithSound(Pattern(2048, 0).data(), 2048), 0u);
    }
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

// ---- The skip window ------------------------------------------------------------------

struct WindowCase {
  const char* name;
  uint32_t offset;  // write offset before the packet
  uint32_t cursor;  // play (and write) cursor, stopped
  uint32_t length;
  uint32_t result;
  uint32_t offset_after;
};

class SkipWindow : public SoundForwarderTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(SkipWindow, PacketIsWrittenOrDroppedByTheWrappedWindow) {
  const WindowCase& c = GetParam();
  Start();
  AdvanceWriteOffset(c.offset);
  Buffer().SetCurrentPosition(c.cursor);
  const Bytes packet = Pattern(c.length == 0 ? 1 : c.length, 7);
  EXPECT_EQ(forwarder_->FillBufferWithSound(packet.data(), c.length), c.result);
  EXPECT_EQ(forwarder_->WriteOffset(), c.offset_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SkipWindow,
    ::testing::Values(
        WindowCase{"across_the_end", 63488, 30000, 4096, 0, 2048},
        WindowCase{"up_to_the_end", 61440, 30000, 4096, 0, 0},
        WindowCase{"cursor_at_offset", 0, 0, 4096, 0, 0},
        WindowCase{"cursor_inside", 0, 1000, 100, 0, 0},
        // The window wraps too: a cursor near the start holds a packet at the end back.
        WindowCase{"wrapped_window_holds_cursor", 63488, 1000, 4096, 0, 63488},
        WindowCase{"small_packet_full_window", 63488, 2047, 16, 0, 63488},
        WindowCase{"cursor_just_past_window", 63488, 2048, 16, 0, 63504},
        WindowCase{"cursor_just_before", 4096, 4092, 4096, 0, 8192},
        WindowCase{"cursor_last_byte", 4096, 8188, 4096, 0, 4096},
        WindowCase{"length_zero", 2048, 30000, 0, plat::E_INVALIDARG, 2048},
        WindowCase{"length_4097", 2048, 30000, 4097, plat::E_INVALIDARG, 2048}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SoundForwarderTest, PacketAcrossTheEndPlaysBackWhole) {
  Start();
  AdvanceWriteOffset(63488);
  Buffer().SetCurrentPosition(30000);
  const Bytes packet = Pattern(4096, 3);
  ASSERT_EQ(forwarder_->FillBufferWithSound(packet.data(), 4096), 0u);
  // 32 ms from 61,440: 6,144 bytes, the last 4,096 of them the packet.
  const Bytes played = PlayOut(61440, 32);
  ASSERT_EQ(played.size(), 6144u);
  EXPECT_EQ(Bytes(played.begin() + 2048, played.end()), packet);
}

// ---- The reader ---------------------------------------------------------------------

TEST_F(SoundForwarderTest, SoundPacketsLandAtTheWriteOffset) {
  Start();
  Buffer().SetCurrentPosition(30000);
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
  Buffer().SetCurrentPosition(30000);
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
  Buffer().SetCurrentPosition(30000);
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
  Buffer().SetCurrentPosition(30000);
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

}  // namespace
