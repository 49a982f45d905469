// The peer simulator's sideband verb: the phone's profile driver hands the
// service side sound of its own (the sideband stream the audio sink plays)
// besides the media packets.
//
//   sideband-wav PATH   sends the sound of a 48 kHz 16-bit stereo WAV file as
//                       sideband sound packets of at most 4,096 bytes, paced
//                       at the sound's own rate, over the audio interface's
//                       socket (see platform/sim/bt_profile_driver.h)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/peer_sim/script.h"

namespace peer_sim {

bool IsSidebandVerb(const std::string& verb);

// The sound of a WAV file as sideband packets (the layout of the driver's
// sideband read: command 0, the sound's length, the sound), in order; false
// with *error when the file is not 48 kHz 16-bit stereo PCM or holds no sound.
bool SidebandPacketsFromWav(const std::string& path, std::vector<std::vector<uint8_t>>* packets,
                            std::string* error);

}  // namespace peer_sim
