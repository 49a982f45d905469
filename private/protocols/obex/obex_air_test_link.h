// What a test's phone does on its end of a simulated air link to an OBEX
// session: send bytes, and read one whole OBEX packet.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/sim/bt_air.h"

namespace obex_air_test {

// Reads one whole OBEX packet (its length is in bytes 1 and 2); shorter when
// the link ends or nothing comes within 10 seconds.
inline std::vector<uint8_t> ReadPacket(plat::bt_air::Link& link) {
  std::vector<uint8_t> packet;
  size_t want = 3;
  while (packet.size() < want) {
    uint8_t buffer[2048];
    size_t n = 0;
    const size_t room = want - packet.size();
    if (link.Receive(buffer, room < sizeof buffer ? room : sizeof buffer, &n, 10000) != 0 ||
        n == 0) {
      break;
    }
    packet.insert(packet.end(), buffer, buffer + n);
    if (packet.size() >= 3) want = (static_cast<size_t>(packet[1]) << 8) | packet[2];
  }
  return packet;
}

inline void SendBytes(plat::bt_air::Link& link, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  ASSERT_EQ(link.Send(bytes.data(), bytes.size(), &sent), 0);
}

}  // namespace obex_air_test
