// The phone's voice on its open audio connection, for the script verbs
// audio-send and audio-record: speech from a WAV file sent as the air's voice
// packets (mSBC: 16 kHz, one 60-byte H2 frame every 7.5 ms; CVSD: 8 kHz, 60
// bytes of PCM every 3.75 ms, as the radio carries it), and the packets the
// local side sends recorded into a WAV file (mSBC decoded, with concealment
// of damaged frames, by the hands-free driver's own packet path).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/sim/bt_air.h"

namespace peer_sim {

enum class VoiceCodec { Cvsd, Msbc };

// "msbc" or "cvsd".
bool ParseVoiceCodec(const std::string& word, VoiceCodec* codec);

struct VoiceSend {
  VoiceCodec codec = VoiceCodec::Msbc;
  std::string path;
  // Every drop_every-th packet loses its data (0: none): its slot arrives
  // with zero bytes, as a radio reports a packet it did not receive.
  uint32_t drop_every = 0;
};

// Sends the whole file at the codec's pace; false with *error when the file
// cannot be read or the audio connection is not open.
bool SendVoice(plat::bt_air::Peer& peer, const VoiceSend& send, std::string* error);

// Records what the local side sends until the audio connection ends or the
// recorder goes; the WAV file is whole when it stops.
class VoiceRecorder {
 public:
  // False with *error when the file cannot be written.
  static std::unique_ptr<VoiceRecorder> Start(plat::bt_air::Peer& peer, VoiceCodec codec,
                                              const std::string& path, std::string* error);
  ~VoiceRecorder();
  VoiceRecorder(const VoiceRecorder&) = delete;
  VoiceRecorder& operator=(const VoiceRecorder&) = delete;

 private:
  struct State;
  VoiceRecorder() = default;
  void Run();

  plat::bt_air::Peer* peer_ = nullptr;
  std::unique_ptr<State> state_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace peer_sim
