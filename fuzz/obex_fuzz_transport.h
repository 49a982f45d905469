// The OBEX transport seam of the fuzz targets: opening, accepting and closing
// succeed at once, and every write is kept in g_writes until the target
// completes it. Each write's bytes are all read on the way, so a short block
// shows up. A target makes calls fail by setting bits of g_failing (kFail*):
// a failing call returns an error at once and keeps nothing.
#pragma once

#include <cstdint>
#include <deque>

#include "fuzz/fuzz_replay.h"
#include "private/protocols/obex/bt_obex_transport.h"

namespace obex_fuzz {

struct PendingWrite {
  uint8_t* data;
  uint16_t length;
  OBEX_LINK link;
};

inline std::deque<PendingWrite> g_writes;

inline constexpr uint8_t kFailOpen = 0x01;
inline constexpr uint8_t kFailAccept = 0x02;
inline constexpr uint8_t kFailAcceptCancel = 0x04;
inline constexpr uint8_t kFailClose = 0x08;
inline constexpr uint8_t kFailWrite = 0x10;
inline uint8_t g_failing = 0;

// Forgets the writes kept (the queue made anew, fuzz_replay.h) and makes
// every call succeed again: a target calls it as each input ends.
inline void Reset() {
  fuzz::Renew(g_writes);
  g_failing = 0;
}

// What a failing call returns: any error of the lower layer.
inline constexpr uint16_t kTransportError = 0xFFFF;

inline uint16_t Result(uint8_t which) { return (g_failing & which) != 0 ? kTransportError : 0; }

inline uint16_t Open(const uint8_t*, uint8_t) { return Result(kFailOpen); }
inline uint16_t Accept(uint8_t) { return Result(kFailAccept); }
inline uint16_t AcceptCancel(uint8_t) { return Result(kFailAcceptCancel); }
inline uint16_t Close(const OBEX_LINK*) { return Result(kFailClose); }
inline uint16_t Write(const OBEX_LINK* link, uint8_t* data, uint16_t length) {
  if ((g_failing & kFailWrite) != 0) return kTransportError;
  volatile uint8_t sink = 0;
  for (uint16_t i = 0; i < length; ++i) sink = static_cast<uint8_t>(sink ^ data[i]);
  g_writes.push_back(PendingWrite{data, length, *link});
  return 0;
}

inline constexpr OBEX_TRANSPORT kTransport = {Open, Accept, AcceptCancel, Close, Write};

}  // namespace obex_fuzz
