// The OBEX transport seam of the fuzz targets: opening, accepting and closing
// succeed at once, and every write is kept in g_writes until the target
// completes it. Each write's bytes are all read on the way, so a short block
// shows up.
#pragma once

#include <cstdint>
#include <deque>

#include "private/protocols/obex/bt_obex_transport.h"

namespace obex_fuzz {

struct PendingWrite {
  uint8_t* data;
  uint16_t length;
  OBEX_LINK link;
};

inline std::deque<PendingWrite> g_writes;

inline uint16_t Open(const uint8_t*, uint8_t) { return 0; }
inline uint16_t Accept(uint8_t) { return 0; }
inline uint16_t AcceptCancel(uint8_t) { return 0; }
inline uint16_t Close(const OBEX_LINK*) { return 0; }
inline uint16_t Write(const OBEX_LINK* link, uint8_t* data, uint16_t length) {
  volatile uint8_t sink = 0;
  for (uint16_t i = 0; i < length; ++i) sink = static_cast<uint8_t>(sink ^ data[i]);
  g_writes.push_back(PendingWrite{data, length, *link});
  return 0;
}

inline constexpr OBEX_TRANSPORT kTransport = {Open, Accept, AcceptCancel, Close, Write};

}  // namespace obex_fuzz
