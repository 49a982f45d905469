// Test fixture of the MAP client: the OBEX engine over a scripted transport
// that records what is written, a phone whose packets the test builds byte
// by byte, and a recorder of the events the MAP client delivers to its user.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "private/protocols/map_client/bt_map_mce.h"
#include "private/protocols/obex/bt_obex.h"
#include "private/protocols/obex/bt_obex_transport.h"
#include "private/protocols/sm/bt_fsm.h"

namespace map_test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kPhone[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
inline constexpr uint8_t kStranger[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
inline constexpr uint8_t kMasChannel = 4;
inline constexpr uint8_t kMnsChannel = 7;

inline const Bytes kMasTarget = {0xBB, 0x58, 0x2B, 0x40, 0x42, 0x0C, 0x11, 0xDB,
                                 0xB0, 0xDE, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
inline const Bytes kMnsTarget = {0xBB, 0x58, 0x2B, 0x41, 0x42, 0x0C, 0x11, 0xDB,
                                 0xB0, 0xDE, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

// --- Wire builders ----------------------------------------------------------------

// A fixed prefix followed by the bytes (room reserved first: GCC 12 reports
// spurious bounds errors when a small vector of known size grows by insert,
// or when nothing is copied past its end).
inline Bytes Prefixed(std::initializer_list<uint8_t> prefix, const Bytes& rest) {
  Bytes out;
  out.reserve(prefix.size() + rest.size());
  out.insert(out.end(), prefix);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Cid(uint32_t id) {
  return {0xCB, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
          static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
}

inline Bytes ByteSeq(uint8_t hi, const Bytes& value) {
  const size_t n = value.size() + 3;
  return Prefixed({hi, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, value);
}

inline Bytes Text(const std::string& s, bool zero) {
  Bytes b(s.begin(), s.end());
  if (zero) b.push_back(0);
  return b;
}

// A Type header: the text and its terminating zero.
inline Bytes Type(const std::string& s) { return ByteSeq(0x42, Text(s, true)); }

// A Unicode header of 8-bit text, each character one UTF-16 code unit; the
// given characters are sent as they are (a terminator only when included).
inline Bytes Unicode(uint8_t hi, const Bytes& chars) {
  const size_t n = 2 * chars.size() + 3;
  Bytes out = {hi, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  for (uint8_t c : chars) {
    out.push_back(0);
    out.push_back(c);
  }
  return out;
}

inline Bytes Packet(uint8_t code, const Bytes& headers) {
  const size_t n = headers.size() + 3;
  return Prefixed({code, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, headers);
}

inline Bytes ConnectPacket(uint8_t code, uint16_t max, const Bytes& headers) {
  const size_t n = headers.size() + 7;
  return Prefixed({code, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0x10, 0x00,
                   static_cast<uint8_t>(max >> 8), static_cast<uint8_t>(max)},
                  headers);
}

inline Bytes SetpathPacket(uint8_t flags, const Bytes& headers) {
  const size_t n = headers.size() + 5;
  return Prefixed({0x85, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), flags, 0x00},
                  headers);
}

// --- What the user saw -----------------------------------------------------------

struct SeenEvent {
  uint32_t service_type = 0;
  uint8_t event = 0;
  uint16_t result = 0;
  uint16_t length = 0;
  // Connect record.
  Bytes address;
  uint16_t max_packet_length = 0;
  // Request record.
  bool has_name = false;
  std::string name;
  bool has_body = false;
  std::string body;
  MAP_MCE_APPL_PARAMS params{};
  std::string mse_time;
};

// Copies what the MAP client hands to its user during the callback.
inline SeenEvent CaptureEvent(MAP_MCE_HANDLE_INFO* handle, uint8_t event, uint16_t result,
                              void* data, uint16_t length) {
  SeenEvent seen;
  seen.service_type = handle->service_type;
  seen.event = event;
  seen.result = result;
  seen.length = length;
  void* record = *static_cast<void**>(data);
  if (event == MAP_MCE_CONNECT_CNF || event == MAP_MCE_NS_CONNECT_IND) {
    const auto* info = static_cast<const MAP_MCE_CONNECT_INFO*>(record);
    seen.address.assign(info->device_address, info->device_address + 6);
    seen.max_packet_length = info->max_packet_length;
  } else {
    const auto* request = static_cast<const MAP_MCE_REQUEST*>(record);
    if (request->name->value != nullptr) {
      seen.has_name = true;
      seen.name.assign(reinterpret_cast<const char*>(request->name->value), request->name->length);
    }
    if (request->body->value != nullptr) {
      seen.has_body = true;
      seen.body.assign(reinterpret_cast<const char*>(request->body->value), request->body->length);
    }
    seen.params = *request->appl_params;
    if (MAP_MCE_HAS_APPL_PARAM(request->appl_params, MAP_MCE_TAG_MSE_TIME)) {
      seen.mse_time.assign(reinterpret_cast<const char*>(request->appl_params->MSETime.value),
                           request->appl_params->MSETime.length);
    }
    // The texts are not ours after the call.
    seen.params.FilterPeriodBegin = seen.params.FilterPeriodEnd = MAP_MCE_HEADER{};
    seen.params.FilterRecipient = seen.params.FilterOriginator = MAP_MCE_HEADER{};
    seen.params.MSETime = MAP_MCE_HEADER{};
  }
  return seen;
}

// The value of the first Body or End of Body header of a packet with the
// plain 3-byte prefix (a PUT or GET request or a response); empty if none.
inline Bytes BodyOf(const Bytes& packet) {
  size_t i = 3;
  while (i < packet.size()) {
    const uint8_t hi = packet[i];
    size_t n;
    if ((hi & 0xC0) == 0xC0) {
      n = 5;
    } else if ((hi & 0xC0) == 0x80) {
      n = 2;
    } else {
      if (i + 3 > packet.size()) break;
      n = (static_cast<size_t>(packet[i + 1]) << 8) | packet[i + 2];
      if (n < 3) break;
    }
    if (i + n > packet.size()) break;
    if (hi == 0x48 || hi == 0x49) return Bytes(packet.begin() + i + 3, packet.begin() + i + n);
    i += n;
  }
  return {};
}

struct Written {
  uint8_t* data;
  Bytes bytes;
  OBEX_LINK link;
};

class MapFixture : public ::testing::Test {
 public:
  static MapFixture* current;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Bytes, uint8_t>> opens;
  std::vector<uint8_t> accepts;
  std::vector<OBEX_LINK> closes;
  std::vector<Written> writes;
  std::vector<SeenEvent> events;
  uint16_t open_result = 0;
  // Called from the user callback after the event was recorded (no lock).
  std::function<void(const SeenEvent&)> on_event;
  // Called from the transport's write and open, with the OBEX mutex held
  // (no fixture lock): they may queue work, not call the engine.
  std::function<void(const Written&)> on_write;
  std::function<void(uint8_t channel)> on_open;

  static uint16_t Open(const uint8_t* address, uint8_t channel) {
    uint16_t result;
    {
      std::lock_guard<std::mutex> lock(current->mu);
      current->opens.emplace_back(Bytes(address, address + 6), channel);
      result = current->open_result;
    }
    if (current->on_open) current->on_open(channel);
    return result;
  }
  static uint16_t Accept(uint8_t channel) {
    std::lock_guard<std::mutex> lock(current->mu);
    current->accepts.push_back(channel);
    return 0;
  }
  static uint16_t AcceptCancel(uint8_t) { return 0; }
  static uint16_t Close(const OBEX_LINK* link) {
    std::lock_guard<std::mutex> lock(current->mu);
    current->closes.push_back(*link);
    return 0;
  }
  static uint16_t Write(const OBEX_LINK* link, uint8_t* data, uint16_t length) {
    Written w{data, Bytes(data, data + length), *link};
    {
      std::lock_guard<std::mutex> lock(current->mu);
      current->writes.push_back(w);
    }
    current->cv.notify_all();
    if (current->on_write) current->on_write(w);
    return 0;
  }

  static uint16_t UserCallback(MAP_MCE_HANDLE_INFO* handle, uint8_t event, uint16_t result,
                               void* data, uint16_t length) {
    SeenEvent seen = CaptureEvent(handle, event, result, data, length);
    {
      std::lock_guard<std::mutex> lock(current->mu);
      current->events.push_back(seen);
    }
    current->cv.notify_all();
    if (current->on_event) current->on_event(seen);
    return 0;
  }

 protected:
  uint8_t mas_ = 0xEE;
  uint8_t mns_ = 0xEE;

  void SetUp() override {
    current = this;
    static const OBEX_TRANSPORT kTransport = {Open, Accept, AcceptCancel, Close, Write};
    BT_fsm_reset();
    BT_obex_set_transport(&kTransport);
    BT_obex_init();
    ASSERT_EQ(BT_map_mce_init(), 0);
  }
  void TearDown() override {
    BT_map_mce_testing_reset();
    BT_obex_testing_shutdown();
    BT_fsm_reset();
    current = nullptr;
  }

 public:
  static OBEX_LINK Link(uint8_t channel, const uint8_t* address = kPhone) {
    OBEX_LINK link{};
    link.server_channel = channel;
    std::memcpy(link.address, address, 6);
    return link;
  }

  void LinkEvent(uint8_t event, uint8_t channel, uint16_t result = 0,
                 const uint8_t* address = kPhone) {
    const OBEX_LINK link = Link(channel, address);
    obex_transport_event(event, &link, result, nullptr, 0);
  }

  // Completes every outstanding write.
  void CompleteWrites() {
    std::vector<Written> pending;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (Written& w : writes) {
        if (w.data != nullptr) pending.push_back(w);
        w.data = nullptr;
      }
    }
    for (const Written& w : pending) {
      obex_transport_event(OBEX_LINK_EVENT_WRITE, &w.link, 0, w.data,
                           static_cast<uint16_t>(w.bytes.size()));
    }
  }

  // The phone sends a packet on a channel (its writes so far completed).
  void PhoneSends(uint8_t channel, const Bytes& packet, const uint8_t* address = kPhone) {
    CompleteWrites();
    Bytes copy = packet;
    const OBEX_LINK link = Link(channel, address);
    obex_transport_event(OBEX_LINK_EVENT_READ, &link, 0, copy.data(),
                         static_cast<uint16_t>(copy.size()));
  }

  size_t WriteCount() {
    std::lock_guard<std::mutex> lock(mu);
    return writes.size();
  }
  Bytes LastWrite() {
    std::lock_guard<std::mutex> lock(mu);
    return writes.empty() ? Bytes() : writes.back().bytes;
  }
  size_t EventCount() {
    std::lock_guard<std::mutex> lock(mu);
    return events.size();
  }
  SeenEvent LastEvent() {
    std::lock_guard<std::mutex> lock(mu);
    return events.empty() ? SeenEvent() : events.back();
  }
  // Waits (bounded) until the user has seen `count` events.
  bool WaitEvents(size_t count) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return events.size() >= count; });
  }

  void StartBoth() {
    ASSERT_EQ(BT_map_mce_start(MAP_MCE_SERVICE_MAS, UserCallback, &mas_), 0);
    ASSERT_EQ(BT_map_mce_start(MAP_MCE_SERVICE_MNS, UserCallback, &mns_), 0);
    EXPECT_EQ(mas_, 0);
    EXPECT_EQ(mns_, 0);
  }

  // Starts connecting the message client: the link to the phone opens and
  // the OBEX CONNECT goes out, unanswered.
  void StartMasConnect() {
    MAP_MCE_CONNECT_PARAMS params{};
    params.device_address = const_cast<uint8_t*>(kPhone);
    params.max_packet_length = MAP_MCE_DEFAULT_MAX_PACKET_LENGTH;
    params.server_channel = kMasChannel;
    ASSERT_EQ(BT_map_mce_connect(&mas_, &params), 0);
    LinkEvent(OBEX_LINK_EVENT_OPEN, kMasChannel);
    ASSERT_EQ(LastWrite(), ConnectPacket(0x80, 1536, ByteSeq(0x46, kMasTarget)));
  }

  // Connects the message client; the phone answers CONNECT with the given
  // maximum and connection ID.
  void ConnectMas(uint16_t phone_max = 1024, uint32_t connection_id = 5) {
    StartMasConnect();
    if (HasFatalFailure()) return;
    PhoneSends(kMasChannel, ConnectPacket(0xA0, phone_max, Cid(connection_id)));
    ASSERT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_CONNECTED);
  }

  // The phone opens the notification link and connects.
  void ConnectMns() {
    LinkEvent(OBEX_LINK_EVENT_ACCEPT, kMnsChannel);
    ASSERT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MNS), MAP_MCE_STATE_TRANS_CONNECTED);
    const size_t before = EventCount();
    PhoneSends(kMnsChannel, ConnectPacket(0x80, 0x0400, ByteSeq(0x46, kMnsTarget)));
    ASSERT_EQ(EventCount(), before + 1);
    ASSERT_EQ(LastEvent().event, MAP_MCE_NS_CONNECT_IND);
    ASSERT_EQ(BT_map_mce_send_response(&mns_, MAP_MCE_NS_CONNECT_IND, 0xA0), 0);
    ASSERT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MNS), MAP_MCE_STATE_CONNECTED);
  }
};

inline MapFixture* MapFixture::current = nullptr;

}  // namespace map_test
