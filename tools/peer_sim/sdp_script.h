// The peer simulator's SDP verbs: the phone searches the local radio's SDP
// records, the ones the service's SDP driver publishes there for the
// applications.
//
//   sdp-expect CLASS [CHANNEL] [features=HEX]
//       a record of service class CLASS (4 hex digits, e.g. 111E; written
//       in the record as a 16-, 32- or 128-bit UUID) is published; with CHANNEL (1 to 30), its
//       protocol descriptor list names RFCOMM channel CHANNEL; with features=HEX, its supported
//       features (attribute 0x0311, or 0x0317 in a message-access record) are HEX
//   sdp-absent CLASS
//       no record of service class CLASS is published
//
// Each asks the radio once, when the step runs: a script waits (wait-file)
// for whoever publishes or withdraws the record before it looks. The
// records are read with the SDP driver's data-element reader, which checks
// every length against the bytes the radio sent; a malformed record fails
// the step.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/sim/bt_air.h"
#include "tools/peer_sim/script.h"

namespace peer_sim {

bool IsSdpVerb(const std::string& verb);

// What one sdp-expect or sdp-absent step asks of the radio's records.
struct SdpCheck {
  bool absent = false;
  uint16_t service_class = 0;
  std::optional<uint8_t> channel;
  std::optional<uint32_t> features;
};

// False with *error for an argument the verb does not take.
bool ParseSdpCheck(const Command& c, SdpCheck* out, std::string* error);

// Whether the radio's records (each a data element sequence, back to back)
// pass the check; false with *error saying what the radio has instead.
bool CheckRadioRecords(std::span<const uint8_t> records, const SdpCheck& check, std::string* error);

// Runs an SDP verb: one search of the radio, then the check.
bool RunSdpStep(const Command& c, plat::bt_air::Peer& peer, std::string* error);

}  // namespace peer_sim
