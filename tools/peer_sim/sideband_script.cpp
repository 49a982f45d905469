/*
 * Cuts a WAV file's sound into framed packets held in memory: each read fills the space behind a
 * header, which is then completed with the command and the length actually read. Nothing is sent
 * here, and a failure leaves the list empty.
 */
#include "tools/peer_sim/sideband_script.h"

#include "platform/audio/audio.h"
#include "platform/interfaces/bt_profile_driver.h"
#include "platform/os/bytes.h"

namespace peer_sim {

bool IsSidebandVerb(const std::string& verb) { return verb == "sideband-wav"; }

bool SidebandPacketsFromWav(const std::string& path, std::vector<std::vector<uint8_t>>* packets,
                            std::string* error) {
  packets->clear();
  plat::audio::WavFileSource source(path);
  if (source.Open(plat::audio::Format{}) != 0) {
    *error = "cannot read " + path + " as a 48 kHz 16-bit stereo PCM WAV file";
    return false;
  }
  for (;;) {
    std::vector<uint8_t> packet(QEV_SIDEBAND_HEADER_SIZE + QEV_SIDEBAND_MAX_SOUND);
    const size_t got = source.Read(
        std::span<uint8_t>(packet.data() + QEV_SIDEBAND_HEADER_SIZE, QEV_SIDEBAND_MAX_SOUND));
    if (got == 0) break;
    // The last read may be short: 100 bytes left give the header plus 100 bytes, with 100 as the
    // length.
    packet.resize(QEV_SIDEBAND_HEADER_SIZE + got);
    plat::bytes::StoreLe32(packet.data(), QEV_SIDEBAND_CMD_SOUND);
    plat::bytes::StoreLe32(packet.data() + QEV_SIDEBAND_LENGTH_OFFSET, static_cast<uint32_t>(got));
    packets->push_back(std::move(packet));
  }
  source.Close();
  if (packets->empty()) {
    *error = path + " holds no sound";
    return false;
  }
  return true;
}

}  // namespace peer_sim
