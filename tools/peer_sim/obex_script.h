// OBEX packets in the peer simulator's line scripts: a peer can send an OBEX
// packet written in a short text form, and wait for one and compare it.
//
// Text form of a packet, tokens separated by spaces:
//   CODE                the opcode or response code, 2 hex digits
//   connect=MAX         CONNECT fields: version 0x10, flags 0, MAX (hex)
//   setpath=FLAGS       SETPATH fields: FLAGS (hex), constants 0
//   HI:VALUE            one header; HI is 2 hex digits and its top bits say
//                       how VALUE is read:
//                         text (0x00-0x3F)   "..." with the escapes of TEXT
//                                            arguments, sent as UTF-16
//                                            big-endian with a terminating
//                                            zero; "" gives the empty header
//                         bytes (0x40-0x7F)  hex digits, or "..." (escapes
//                                            allowed, no zero added)
//                         one byte (0x80-)   2 hex digits
//                         four bytes (0xC0-) up to 8 hex digits
// The packet length is filled in. Example, a CONNECT with the MAS target:
//   80 connect=0400 46:bb582b40420c11dbb0de0800200c9a66
//
// Script verbs (on the current link):
//   obex-send PACKET     sends the packet
//   obex-expect PACKET   waits for one whole packet (by its length field)
//                        and fails unless it is exactly this one
#pragma once

#include <cstdint>
#include <string>

#include "platform/sim/bt_air.h"
#include "tools/peer_sim/script.h"

namespace peer_sim {

// Builds the packet bytes; false with *error for a malformed text.
bool BuildObexPacket(const std::string& text, std::string* packet, std::string* error);

// Takes one whole packet from `pending` (bytes already received) and the
// link, waiting at most timeout_ms for each piece; what follows the packet
// stays in `pending`.
bool ReadObexPacket(plat::bt_air::Link& link, std::string* pending, uint32_t timeout_ms,
                    std::string* packet, std::string* error);

// True for the verbs this file adds.
bool IsObexVerb(const std::string& verb);

// Runs obex-send or obex-expect on a link whose received-but-unexpected
// bytes are `pending`.
bool RunObexStep(const Command& command, plat::bt_air::Link& link, std::string* pending,
                 uint32_t timeout_ms, std::string* error);

}  // namespace peer_sim
