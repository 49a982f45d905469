/*
 * Plays a WAV file into a peer's audio connection at packet pace, and records the packets coming
 * back into another WAV file. Sending blocks the caller until the file ends or a send fails;
 * recording runs in a thread the recorder owns, until the connection closes or the destructor
 * stops it. mSBC goes through a packet path that each side holds for itself, while CVSD passes as
 * plain PCM.
 */
#include "tools/peer_sim/voice_script.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/audio/audio.h"
#include "platform/os/thread_priority.h"
#include "platform/os/win_errors.h"
#include "win_audio/bin/qevhfp/voice/hfp_sco_packet.h"

namespace peer_sim {
namespace {

namespace hfp = qev::hfp;

constexpr uint32_t kPcmBytesPerPacket = 60;  // CVSD: 30 samples
// Limits each receive, so that the recording loop looks at stop_ again even when nothing arrives.
constexpr uint32_t kReceiveWaitMs = 100;

uint32_t RateOf(VoiceCodec codec) { return codec == VoiceCodec::Msbc ? 16000 : 8000; }

// The time one packet's audio lasts.
std::chrono::microseconds PacketTime(VoiceCodec codec) {
  // 120 samples at 16,000 Hz last 7.5 ms; 30 samples at 8,000 Hz last 3.75 ms.
  return std::chrono::microseconds(codec == VoiceCodec::Msbc ? 7500 : 3750);
}

}  // namespace

bool ParseVoiceCodec(const std::string& word, VoiceCodec* codec) {
  if (word == "msbc") {
    *codec = VoiceCodec::Msbc;
  } else if (word == "cvsd") {
    *codec = VoiceCodec::Cvsd;
  } else {
    return false;
  }
  return true;
}

bool SendVoice(plat::bt_air::Peer& peer, const VoiceSend& send, std::string* error) {
  plat::audio::WavFileSource source(send.path);
  if (source.Open({RateOf(send.codec), 1}) != 0) {
    *error = send.path + ": not a mono " + std::to_string(RateOf(send.codec)) + " Hz WAV file";
    return false;
  }
  // The packets leave at the radio's pace.
  const plat::ScopedThreadPriority radio_clock(plat::ThreadPriority::Highest);
  const bool wide = send.codec == VoiceCodec::Msbc;
  auto path = std::make_unique<hfp::HfpScoPacketPath>();
  hfp::HfpSetBand(path.get(), wide, 1, true);
  path->link_packet_length = hfp::kMsbcH2FrameBytes;
  const uint32_t pcm_bytes = hfp::HfpSendPcmBytes(wide);
  const auto start = std::chrono::steady_clock::now();
  uint64_t sequence = 0;
  std::vector<uint8_t> pcm(pcm_bytes);
  for (;;) {
    // Cleared each time because the last read may fill only part of the buffer; the rest then goes
    // out as silence.
    std::fill(pcm.begin(), pcm.end(), 0);
    if (source.Read(pcm) == 0) break;
    std::vector<uint8_t> payload;
    if (wide) {
      uint8_t packet[hfp::kHfpSendPacketBytes];
      int16_t samples[120];
      std::memcpy(samples, pcm.data(), pcm_bytes);
      bool used = false;
      if (!plat::NtSuccess(hfp::HfpBuildSendPacketFromPcm(path.get(), samples, packet, &used))) {
        continue;
      }
      payload.assign(packet + hfp::kPacketPayload,
                     packet + hfp::kPacketPayload + packet[hfp::kPacketLength]);
    } else {
      payload.assign(pcm.begin(), pcm.begin() + kPcmBytesPerPacket);
    }
    // Each deadline counts from the start, not from the last send, so delays do not add up: mSBC
    // sequence 4 is due at 30 ms.
    std::this_thread::sleep_until(start + PacketTime(send.codec) * sequence);
    // With drop_every 3, sequences 2, 5 and 8 lose their data; 0 is tested first, as the remainder
    // would divide by it.
    const bool dropped = send.drop_every != 0 && sequence % send.drop_every == send.drop_every - 1;
    ++sequence;
    // A lost packet's slot still comes: the radio reports it without its data.
    if (dropped) std::fill(payload.begin(), payload.end(), 0);
    const int r = peer.SendAudio(payload);
    if (r != 0) {
      *error = "the audio connection is not open";
      return false;
    }
  }
  source.Close();
  return true;
}

struct VoiceRecorder::State {
  VoiceCodec codec = VoiceCodec::Msbc;
  plat::audio::WavFileSink sink;
  hfp::HfpScoPacketPath path;
  explicit State(const std::string& file) : sink(file) {}
};

std::unique_ptr<VoiceRecorder> VoiceRecorder::Start(plat::bt_air::Peer& peer, VoiceCodec codec,
                                                    const std::string& path, std::string* error) {
  std::unique_ptr<VoiceRecorder> recorder(new VoiceRecorder());
  recorder->peer_ = &peer;
  recorder->state_ = std::make_unique<State>(path);
  recorder->state_->codec = codec;
  if (recorder->state_->sink.Open({RateOf(codec), 1}) != 0) {
    *error = path + ": cannot be written";
    return nullptr;
  }
  hfp::HfpSetBand(&recorder->state_->path, codec == VoiceCodec::Msbc, 1, true);
  // Started last, because Run uses the open sink and the band set above without a lock.
  recorder->thread_ = std::thread([r = recorder.get()] {
    plat::SetCurrentThreadPriority(plat::ThreadPriority::Highest);  // the radio's voice
    r->Run();
  });
  return recorder;
}

// The thread is joined before the sink closes, since Run writes to it. There is no thread to join
// when Start could not open the file.
VoiceRecorder::~VoiceRecorder() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  state_->sink.Close();
}

void VoiceRecorder::Run() {
  State& s = *state_;
  // Until the connection is open: a recorder may start just before the open.
  bool was_open = false;
  while (!stop_) {
    std::vector<uint8_t> packet;
    const int r = peer_->ReceiveAudio(&packet, kReceiveWaitMs);
    // Not connected is waited out before the first packet, and ends the recording after it.
    if (r == plat::WSAENOTCONN) {
      if (was_open) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kReceiveWaitMs));
      continue;
    }
    if (r != 0) continue;
    was_open = true;
    if (s.codec == VoiceCodec::Cvsd) {
      s.sink.Write(packet);
      continue;
    }
    uint8_t record[hfp::kHfpReceivedPacketBytes] = {};
    // Capped to the record's payload room: a longer packet is cut, a shorter one leaves zeros
    // behind it.
    const size_t n = std::min<size_t>(packet.size(), sizeof record - hfp::kPacketPayload);
    record[hfp::kPacketLength] = static_cast<uint8_t>(n);
    std::memcpy(record + hfp::kPacketPayload, packet.data(), n);
    int16_t pcm[120];
    const uint32_t bytes = hfp::HfpReceivePacketToPcm(&s.path, record, pcm);
    s.sink.Write({reinterpret_cast<const uint8_t*>(pcm), bytes});
  }
}

}  // namespace peer_sim
