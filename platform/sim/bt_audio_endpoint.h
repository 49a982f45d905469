// The audio endpoint that the outside audio driver gives a remote audio
// source (a phone or a player): published in the settings store while the
// device's audio-source interface is present, so that the audio monitor (its
// own program) finds it, and withdrawn when the interface goes
// (platform/interfaces/bt_audio_endpoints.h holds the layout).
//
// The driver carries the device's AVDTP signalling, so it sees which codec a
// stream is configured with: when a SET_CONFIGURATION that carries the aptX
// codec element is accepted by the other side, it raises the aptX-in-use
// event on the endpoint. Either side may be the one that configures; a
// rejected or unanswered configuration raises nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/os/registry.h"

namespace plat::bt_audio_endpoint {

// Whether an AVDTP signalling packet is a single-packet SET_CONFIGURATION
// command whose media codec element is aptX (vendor 0x0000004F, codec
// 0x0001); an element list that runs past the packet counts as none.
bool IsAptxSetConfiguration(std::span<const uint8_t> packet);

// Not thread-safe: its owner serialises the calls.
class AudioEndpoint {
 public:
  enum class Side { Peer, Local };

  // Publishes the endpoint of `address` under `description` in `store`.
  AudioEndpoint(std::shared_ptr<registry::Store> store, uint64_t address, std::string description);
  // Withdraws it.
  ~AudioEndpoint();
  AudioEndpoint(const AudioEndpoint&) = delete;
  AudioEndpoint& operator=(const AudioEndpoint&) = delete;

  // A signalling packet that `from` sent on the device's AVDTP signalling
  // channel. True when it was the accept of an aptX configuration and the
  // event was raised.
  bool Signalling(Side from, std::span<const uint8_t> packet);

  const std::string& path() const { return path_; }

 private:
  const std::shared_ptr<registry::Store> store_;
  const uint64_t address_;
  const std::string path_;
  // Per configuring side, per transaction label: a SET_CONFIGURATION waiting
  // for its answer, and whether it carries aptX.
  std::array<std::array<std::optional<bool>, 16>, 2> configurations_;
};

}  // namespace plat::bt_audio_endpoint
