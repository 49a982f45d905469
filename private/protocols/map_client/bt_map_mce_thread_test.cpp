// The MAP client with a phone that lives on its own thread, as the RFCOMM
// layer's threads deliver in the service: the user drives every step from
// inside its callback, on the phone's thread, while another thread reads
// the client's state.
#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "private/protocols/map_client/map_test_phone.h"

namespace map_test {
namespace {

// Plays a phone that runs its own thread against the MAP client. The test's callbacks put each
// transport open and each written packet into a queue, and the phone thread takes them out one at
// a time, reports completion and feeds back an OBEX answer. That answer raises the next client
// event, whose handler issues the next request, so the run goes from connect through listing, push
// and registration to an event report. The queue and the stop flag are guarded by phone_mu_;
// offset_ and pushed_ belong to the phone thread until it is joined.
class MapThreadTest : public MapFixture {
 protected:
  struct Item {
    bool open = false;
    uint8_t channel = 0;
    Written written{};
  };

  std::mutex phone_mu_;
  std::condition_variable phone_cv_;
  std::deque<Item> queue_;
  bool stop_ = false;

  void Post(Item item) {
    {
      std::lock_guard<std::mutex> lock(phone_mu_);
      queue_.push_back(std::move(item));
    }
    phone_cv_.notify_all();
  }

  // The packet is taken by value, so the callee gets a writable buffer that lives until the event
  // call returns.
  static void Read(uint8_t channel, Bytes packet) {
    const OBEX_LINK link = Link(channel);
    obex_transport_event(OBEX_LINK_EVENT_READ, &link, 0, packet.data(),
                         static_cast<uint16_t>(packet.size()));
  }

  // The phone's answer to one packet of the client or the server.
  void Answer(const Written& w) {
    const Bytes& b = w.bytes;
    const uint8_t channel = w.link.server_channel;
    if (channel == kMasChannel) {
      switch (b[0]) {
        // The limit of 400 given here is far below the message size, which forces the push to span
        // several packets.
        case 0x80: Read(channel, ConnectPacket(0xA0, 400, Cid(3))); break;
        case 0x83:
          // Three bytes of opcode and length plus a five-byte Connection ID header make 8. The
          // first GET is longer and gets Continue with half the listing; this one gets the End of
          // Body and success.
          if (b.size() == 8) {  // the continuation: Connection ID only
            Read(channel, Packet(0xA0, ByteSeq(0x49, Text("</listing>", false))));
          } else {
            Read(channel, Packet(0x90, ByteSeq(0x48, Text("<listing>", false))));
          }
          break;
        case 0x02:
          // Taking the part from the packet's tail relies on the body being its last header.
          pushed_.append(reinterpret_cast<const char*>(b.data()) + b.size() - PartLength(b),
                         PartLength(b));
          Read(channel, Packet(0x90, {}));
          break;
        case 0x82: {
          // The last packet of the push and the registration share opcode 0x82, so the type string
          // tells them apart. Bytes from the registration must stay out of pushed_, which is
          // compared with the message at the end.
          const bool registration = std::search(b.begin(), b.end(), kRegistration.begin(),
                                                kRegistration.end()) != b.end();
          if (!registration) {
            pushed_.append(reinterpret_cast<const char*>(b.data()) + b.size() - PartLength(b),
                           PartLength(b));
          }
          Read(channel, Packet(0xA0, {}));
          if (registration) {
            // The phone now connects to the notification server.
            const OBEX_LINK link = Link(kMnsChannel);
            obex_transport_event(OBEX_LINK_EVENT_ACCEPT, &link, 0, nullptr, 0);
            Read(kMnsChannel, ConnectPacket(0x80, 0x0400, ByteSeq(0x46, kMnsTarget)));
          }
          break;
        }
        default: break;
      }
    } else if (channel == kMnsChannel && b[0] == 0xA0 && b.size() > 7) {
      // The CONNECT answer: send the report.
      Read(kMnsChannel, Packet(0x82, Cat({Cid(1), Type("x-bt/MAP-event-report"),
                                          ByteSeq(0x49, Text("<report/>", false))})));
    }
  }

  // Length of the last Body or End of Body header's value of a PUT.
  static size_t PartLength(const Bytes& packet) {
    // Headers start after the opcode and the two-byte packet length.
    size_t i = 3;
    size_t part = 0;
    while (i < packet.size()) {
      const uint8_t hi = packet[i];
      size_t n;
      // The top two bits of a header ID give its size: 11 is an ID with four bytes, 10 an ID with
      // one byte, and the rest carry a two-byte length that counts the three bytes of ID and
      // length too. For example, 49 00 0A is 10 bytes long and holds a 7-byte value.
      if ((hi & 0xC0) == 0xC0) {
        n = 5;
      } else if ((hi & 0xC0) == 0x80) {
        n = 2;
      } else {
        n = (static_cast<size_t>(packet[i + 1]) << 8) | packet[i + 2];
      }
      if (hi == 0x48 || hi == 0x49) part = n - 3;
      i += n;
    }
    // Stays 0 when the packet has no body header, so the caller appends nothing.
    return part;
  }

  void PhoneLoop() {
    while (true) {
      Item item;
      {
        std::unique_lock<std::mutex> lock(phone_mu_);
        phone_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // Stop wins over a filled queue: items still waiting are dropped.
        if (stop_) return;
        item = queue_.front();
        queue_.pop_front();
      }
      // The lock is released by now. The events below run the user's callbacks on this thread, and
      // those call Post, which would deadlock on phone_mu_ if it were still held.
      if (item.open) {
        const OBEX_LINK link = Link(item.channel);
        obex_transport_event(OBEX_LINK_EVENT_OPEN, &link, 0, nullptr, 0);
        continue;
      }
      // The write completes, then the phone answers.
      obex_transport_event(OBEX_LINK_EVENT_WRITE, &item.written.link, 0, item.written.data,
                           static_cast<uint16_t>(item.written.bytes.size()));
      Answer(item.written);
    }
  }

  const Bytes kRegistration = Text("x-bt/MAP-NotificationRegistration", true);
  std::string message_;
  size_t offset_ = 0;
  std::string pushed_;
};

TEST_F(MapThreadTest, TheUserDrivesEveryStepFromItsCallback) {
  // Ends at 1501 bytes: 70 from the one-digit lines, 720 from the two-digit lines and 79 lines of
  // 9.
  for (int i = 0; message_.size() < 1500; ++i) message_ += "text " + std::to_string(i) + "\n";
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  auto check = [&](uint16_t result) {
    if (result != 0) failures.fetch_add(1);
  };
  MAP_MCE_HEADER empty{};
  MAP_MCE_APPL_PARAMS push_params{};
  push_params.Charset = 1;
  MAP_MCE_SET_APPL_PARAM(&push_params, MAP_MCE_TAG_CHARSET);
  MAP_MCE_APPL_PARAMS ntf{};
  ntf.NotificationStatus = 1;
  MAP_MCE_SET_APPL_PARAM(&ntf, MAP_MCE_TAG_NOTIFICATION_STATUS);

  on_open = [&](uint8_t channel) {
    Item item;
    item.open = true;
    item.channel = channel;
    Post(item);
  };
  // Only queues the packet. The answer can't arrive until the running callback has returned to the
  // phone loop, so offset_ is updated before the next confirmation reads it.
  on_write = [&](const Written& w) {
    Item item;
    item.written = w;
    Post(item);
  };
  on_event = [&](const SeenEvent& ev) {
    uint16_t sent = 0;
    switch (ev.event) {
      case MAP_MCE_CONNECT_CNF:
        check(ev.result == 0xA0 ? 0 : 1);
        check(BT_map_mce_get_messages_listing(&mas_, nullptr));
        break;
      case MAP_MCE_GET_MESSAGES_LISTING_CNF:
        if (ev.result == 0x90) {
          check(BT_map_mce_send_request(&mas_, ev.event, nullptr, 0, &sent));
        } else {
          MAP_MCE_HEADER body{reinterpret_cast<uint8_t*>(message_.data()),
                              static_cast<uint16_t>(message_.size())};
          MAP_MCE_REQUEST request{};
          request.body = &body;
          request.name = &empty;
          request.appl_params = &push_params;
          check(BT_map_mce_push_message(&mas_, &request, 0, &sent));
          offset_ = sent;
        }
        break;
      case MAP_MCE_PUSH_MESSAGE_CNF:
        if (ev.result == 0x90) {
          // Each Continue sends on from the first byte not yet accepted; message_ must not change
          // meanwhile, as the header points into it.
          MAP_MCE_HEADER rest{reinterpret_cast<uint8_t*>(message_.data()) + offset_,
                              static_cast<uint16_t>(message_.size() - offset_)};
          MAP_MCE_REQUEST next{};
          next.body = &rest;
          MAP_MCE_REQUEST* next_ptr = &next;
          check(BT_map_mce_send_request(&mas_, ev.event, &next_ptr, 0, &sent));
          offset_ += sent;
        } else {
          MAP_MCE_REQUEST registration{};
          registration.appl_params = &ntf;
          check(BT_map_mce_set_ntf_registration(&mas_, &registration));
        }
        break;
      case MAP_MCE_NS_CONNECT_IND: check(BT_map_mce_send_response(&mns_, ev.event, 0xA0)); break;
      case MAP_MCE_NS_EVENT_REPORT_IND:
        check(ev.body == "<report/>" ? 0 : 1);
        check(BT_map_mce_send_response(&mns_, ev.event, 0xA0));
        {
          // Setting the flag under mu keeps the waiting test thread from missing the wakeup
          // between its check and its sleep.
          std::lock_guard<std::mutex> lock(mu);
          done = true;
        }
        cv.notify_all();
        break;
      default: break;
    }
  };

  // The callbacks are in place before the thread starts, so it never sees them half assigned.
  std::thread phone([this] { PhoneLoop(); });
  StartBoth();
  MAP_MCE_CONNECT_PARAMS params{};
  params.device_address = const_cast<uint8_t*>(kPhone);
  params.max_packet_length = 1536;
  params.server_channel = kMasChannel;
  ASSERT_EQ(BT_map_mce_connect(&mas_, &params), 0);
  // Read the client's state while the phone's thread works.
  while (!done) {
    (void)BT_map_mce_get_state(MAP_MCE_SERVICE_MAS);
    (void)BT_map_mce_get_state(MAP_MCE_SERVICE_MNS);
    std::unique_lock<std::mutex> lock(mu);
    // A stalled exchange ends the loop after five seconds with done still false, which the first
    // expectation below reports.
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return done.load(); })) break;
  }
  {
    std::lock_guard<std::mutex> lock(phone_mu_);
    stop_ = true;
  }
  phone_cv_.notify_all();
  // Joining comes first, since the callbacks may run on that thread until then. It also makes its
  // writes to pushed_ and offset_ visible here.
  phone.join();
  // The callbacks hold references to locals of this test, while the fixture that stores them
  // outlives it.
  on_event = nullptr;
  on_write = nullptr;
  on_open = nullptr;

  EXPECT_TRUE(done);
  EXPECT_EQ(failures.load(), 0);
  // Compares what the phone gathered packet by packet with the source, so a lost, repeated or
  // reordered part shows up.
  EXPECT_EQ(pushed_, message_);
  EXPECT_EQ(offset_, message_.size());
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_CONNECTED);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MNS), MAP_MCE_STATE_CONNECTED);
}

}  // namespace
}  // namespace map_test
