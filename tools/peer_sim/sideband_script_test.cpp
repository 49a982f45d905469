/*
 * Checks the packet cutter with WAV files written into a temporary directory. One test joins the
 * payloads again and compares them with the source bytes; the other expects a refusal and an empty
 * list for each unsuitable file.
 */
#include "tools/peer_sim/sideband_script.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/audio/audio.h"
#include "platform/interfaces/bt_profile_driver.h"
#include "platform/os/bytes.h"
#include "platform/os/paths.h"

namespace {

// The sink is closed before the path is returned, so that the reader finds a finished file.
std::string WriteWav(const std::string& path, const plat::audio::Format& format,
                     const std::vector<uint8_t>& sound) {
  plat::audio::WavFileSink sink(path);
  EXPECT_EQ(sink.Open(format), 0u);
  EXPECT_EQ(sink.Write(sound), 0u);
  sink.Close();
  return path;
}

// Full packets of 4,096 bytes, then the rest; every byte of the file once,
// in order, each packet a sound command with its length.
TEST(PeerSimSideband, AWavFileBecomesSoundPacketsInOrder) {
  plat::paths::ScopedTempRoot root;
  std::vector<uint8_t> sound(2 * QEV_SIDEBAND_MAX_SOUND + 100);
  // The second term shifts each run of 256 bytes by one (byte 0 is 0, byte 256 is 1), so that
  // swapped or repeated packets would not compare equal.
  for (size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<uint8_t>(i * 7 + i / 256);
  const std::string path = WriteWav(root.path() + "/tone.wav", plat::audio::Format{}, sound);

  std::vector<std::vector<uint8_t>> packets;
  std::string error;
  ASSERT_TRUE(peer_sim::SidebandPacketsFromWav(path, &packets, &error)) << error;
  // A wrong count must end the test here, as the loop below indexes the three entries of lengths.
  ASSERT_EQ(packets.size(), 3u);
  std::vector<uint8_t> joined;
  const uint32_t lengths[] = {QEV_SIDEBAND_MAX_SOUND, QEV_SIDEBAND_MAX_SOUND, 100};
  for (size_t i = 0; i < packets.size(); ++i) {
    ASSERT_EQ(packets[i].size(), QEV_SIDEBAND_HEADER_SIZE + lengths[i]);
    EXPECT_EQ(plat::bytes::LoadLe32(packets[i].data()), QEV_SIDEBAND_CMD_SOUND);
    EXPECT_EQ(plat::bytes::LoadLe32(packets[i].data() + QEV_SIDEBAND_LENGTH_OFFSET), lengths[i]);
    joined.insert(joined.end(), packets[i].begin() + QEV_SIDEBAND_HEADER_SIZE, packets[i].end());
  }
  EXPECT_EQ(joined, sound);
}

// Sound the sink would play at the wrong speed, an empty file and no file
// at all are refused before anything is sent.
TEST(PeerSimSideband, RefusesFilesItCannotSendAsTheSinkPlaysThem) {
  plat::paths::ScopedTempRoot root;
  const std::vector<uint8_t> some(400, 1);
  // Each case breaks one condition: the rate, the channel count, and last the right format without
  // a byte of sound.
  const struct {
    const char* name;
    plat::audio::Format format;
    std::vector<uint8_t> sound;
  } cases[] = {
      {"44k.wav", {44100, 2}, some}, {"mono.wav", {48000, 1}, some}, {"empty.wav", {48000, 2}, {}}};
  std::vector<std::vector<uint8_t>> packets;
  std::string error;
  for (const auto& c : cases) {
    const std::string path = WriteWav(root.path() + "/" + c.name, c.format, c.sound);
    EXPECT_FALSE(peer_sim::SidebandPacketsFromWav(path, &packets, &error)) << c.name;
    EXPECT_TRUE(packets.empty()) << c.name;
  }
  EXPECT_FALSE(peer_sim::SidebandPacketsFromWav(root.path() + "/none.wav", &packets, &error));
  // The message carries the path, so it tells which file could not be read.
  EXPECT_NE(error.find("none.wav"), std::string::npos);
}

}  // namespace
