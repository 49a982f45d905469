#include "platform/sim/bt_air.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/bt/bt.h"
#include "platform/os/debug_output.h"
#include "platform/os/devio.h"
#include "platform/os/paths.h"
#include "platform/os/unique_fd.h"
#include "platform/sim/bt_peer_interfaces.h"

namespace {

using namespace plat;
using bt_air::Link;
using plat::UniqueFd;

constexpr bt::Address kRadio = 0x00A0B0C0D0E0ULL;
constexpr bt::Address kPhone = 0x112233445566ULL;

std::string Receive(Link& link, size_t want, uint32_t timeout_ms = 5000) {
  std::string got;
  while (got.size() < want) {
    uint8_t buffer[4096];
    size_t n = 0;
    if (link.Receive(buffer, sizeof buffer, &n, timeout_ms) != 0 || n == 0) break;
    got.append(reinterpret_cast<char*>(buffer), n);
  }
  return got;
}

int Send(Link& link, const std::string& text) {
  size_t sent = 0;
  return link.Send(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &sent);
}

class BtAirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bt::ResetWorld();
    bt::AddRadio(kRadio, L"radio");
  }
  void TearDown() override {
    bt_air::SetAcceptUnpaired(false);
    bt::ResetWorld();
  }

  // Opens the air to other processes and joins the phone over it, listening
  // on channel 9 with the given records; null (with a failure) when the
  // phone is not on the air.
  std::shared_ptr<bt_air::Peer> JoinUnixPhone(std::vector<std::pair<bt::Guid, uint8_t>> records) {
    EXPECT_EQ(bt_air::StartUnixAir(), 0);
    bt_air::PeerConfig config;
    config.address = kPhone;
    config.name = "phone";
    config.listen = {9};
    config.records = std::move(records);
    int error = 0;
    auto phone = bt_air::JoinOverUnix(config, &error);
    EXPECT_NE(phone, nullptr) << error;
    if (phone == nullptr) return nullptr;
    const bool joined = bt_air::WaitForUnixPeer(kPhone, 5000);
    EXPECT_TRUE(joined) << "the phone never joined";
    return joined ? phone : nullptr;
  }
};

TEST_F(BtAirTest, MemoryLinkCarriesBytesAndEndsInOrder) {
  auto ends = bt_air::MakeMemoryLink(16, 16);
  std::shared_ptr<Link> a = ends.first, b = ends.second;
  ASSERT_EQ(Send(*a, "hello"), 0);
  ASSERT_EQ(Send(*b, "world!"), 0);
  EXPECT_EQ(Receive(*b, 5), "hello");
  EXPECT_EQ(Receive(*a, 6), "world!");

  // Nothing waiting: a bounded receive times out.
  uint8_t buffer[8];
  size_t n = 0;
  EXPECT_EQ(a->Receive(buffer, sizeof buffer, &n, 10), WSAETIMEDOUT);

  // Bytes sent before the close are still read, then the orderly end.
  ASSERT_EQ(Send(*a, "bye"), 0);
  a->Close();
  EXPECT_EQ(Receive(*b, 3), "bye");
  EXPECT_EQ(b->Receive(buffer, sizeof buffer, &n, 1000), 0);
  EXPECT_EQ(n, 0u);
  // The closed end itself refuses, and sending to it fails.
  EXPECT_EQ(a->Receive(buffer, sizeof buffer, &n, 0), WSAEINTR);
  EXPECT_EQ(Send(*b, "x"), WSAECONNRESET);
}

TEST_F(BtAirTest, SenderWaitsForTheWindowAndLostLinkFailsBothEnds) {
  auto ends = bt_air::MakeMemoryLink(4, 4);
  std::shared_ptr<Link> a = ends.first, b = ends.second;
  std::string big(1000, 'z');
  std::atomic<int> result{-1};
  std::thread sender([&] { result = Send(*a, big); });
  // The whole block arrives although only 4 bytes fit at a time.
  EXPECT_EQ(Receive(*b, big.size()), big);
  sender.join();
  EXPECT_EQ(result.load(), 0);

  // A sender blocked on a full window fails when the link is lost.
  std::atomic<int> blocked{-1};
  size_t sent = 0;
  std::thread stuck(
      [&] { blocked = a->Send(reinterpret_cast<const uint8_t*>(big.data()), big.size(), &sent); });
  uint8_t buffer[2];
  size_t n = 0;
  ASSERT_EQ(b->Receive(buffer, 2, &n, 5000), 0);  // the sender is running
  b->Lose();
  stuck.join();
  EXPECT_EQ(blocked.load(), WSAECONNRESET);
  EXPECT_GE(sent, 4u);
  EXPECT_LT(sent, big.size());
  // Data already delivered is read first, then the loss.
  size_t total = 0;
  int r;
  while ((r = b->Receive(buffer, 2, &n, 1000)) == 0 && n != 0) total += n;
  EXPECT_EQ(r, WSAECONNRESET);
  EXPECT_EQ(total + 2, sent);
  EXPECT_EQ(a->Receive(buffer, 2, &n, 1000), WSAECONNRESET);
}

// A send that may not wait takes what the window has room for, even
// nothing, and reports a link that is gone as Send does.
TEST_F(BtAirTest, SendNoWaitTakesWhatFitsAndNeverWaits) {
  auto ends = bt_air::MakeMemoryLink(4, 4);
  std::shared_ptr<Link> a = ends.first, b = ends.second;
  const uint8_t text[] = {'a', 'b', 'c', 'd', 'e', 'f'};
  size_t sent = 9;
  EXPECT_EQ(a->SendNoWait(text, 6, &sent), 0);
  EXPECT_EQ(sent, 4u);
  EXPECT_EQ(a->SendNoWait(text + 4, 2, &sent), 0);
  EXPECT_EQ(sent, 0u);  // the window is full
  EXPECT_EQ(Receive(*b, 4), "abcd");
  EXPECT_EQ(a->SendNoWait(text + 4, 2, &sent), 0);
  EXPECT_EQ(sent, 2u);
  EXPECT_EQ(Receive(*b, 2), "ef");

  b->Close();
  EXPECT_EQ(a->SendNoWait(text, 1, &sent), WSAECONNRESET);
  EXPECT_EQ(sent, 0u);
  a->Close();
  EXPECT_EQ(a->SendNoWait(text, 1, &sent), WSAEINTR);
}

TEST_F(BtAirTest, CloseWakesABlockedReceive) {
  auto ends = bt_air::MakeMemoryLink(16, 16);
  std::shared_ptr<Link> a = ends.first, b = ends.second;
  std::atomic<int> r{-1};
  std::thread reader([&] {
    uint8_t buffer[4];
    size_t n = 0;
    r = a->Receive(buffer, sizeof buffer, &n, bt_air::kForever);
  });
  a->Close();
  reader.join();
  EXPECT_EQ(r.load(), WSAEINTR);
}

// Every change of a link's state wakes whoever waits on it, in either
// direction: a receive waiting for bytes at end a, and a send at end a
// waiting for room toward b (its window is full). Each case acts once,
// from the end named, and says what the waiting call returns.
TEST_F(BtAirTest, EveryStateChangeWakesTheWaitingReceiveOrSend) {
  enum class Waiter { kReceiveAtA, kSendAtA };
  enum class By { kA, kB };
  enum class Action { kShutdownSend, kShutdownReceive, kClose, kLose, kDrain };
  struct Case {
    const char* name;
    Waiter waiter;
    By by;
    Action action;
    int result;
    bool orderly_end;  // a receive: 0 bytes (the other end's orderly close)
  };
  const Case cases[] = {
      {"peer shuts its sending", Waiter::kReceiveAtA, By::kB, Action::kShutdownSend, 0, true},
      {"peer closes", Waiter::kReceiveAtA, By::kB, Action::kClose, 0, true},
      {"peer loses the link", Waiter::kReceiveAtA, By::kB, Action::kLose, WSAECONNRESET, false},
      {"own receiving shut", Waiter::kReceiveAtA, By::kA, Action::kShutdownReceive, WSAESHUTDOWN,
       false},
      {"own end closed", Waiter::kReceiveAtA, By::kA, Action::kClose, WSAEINTR, false},
      {"peer reads: room", Waiter::kSendAtA, By::kB, Action::kDrain, 0, false},
      {"peer closes", Waiter::kSendAtA, By::kB, Action::kClose, WSAECONNRESET, false},
      {"peer loses the link", Waiter::kSendAtA, By::kB, Action::kLose, WSAECONNRESET, false},
      {"own sending shut", Waiter::kSendAtA, By::kA, Action::kShutdownSend, WSAESHUTDOWN, false},
      {"own end closed", Waiter::kSendAtA, By::kA, Action::kClose, WSAEINTR, false},
  };
  constexpr size_t kWindow = 4;
  const std::string block(3 * kWindow, 'w');
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.waiter == Waiter::kSendAtA ? "send: " : "receive: ") + c.name);
    auto [a, b] = bt_air::MakeMemoryLink(kWindow, kWindow);
    // The waiting call is made right after the count-down: by the time
    // this thread runs again it is, as a rule, waiting. It owns what it
    // uses, so that one left waiting after a failure harms no later case.
    auto calling = std::make_shared<std::latch>(1);
    std::future<std::pair<int, size_t>> waiting =
        std::async(std::launch::async, [calling, waiter = c.waiter, block, a = a] {
          size_t count = 0;
          calling->count_down();
          if (waiter == Waiter::kReceiveAtA) {
            uint8_t buffer[8];
            const int r = a->Receive(buffer, sizeof buffer, &count, bt_air::kForever);
            return std::make_pair(r, count);
          }
          // Three windows: the send waits for room after the first.
          const int r =
              a->Send(reinterpret_cast<const uint8_t*>(block.data()), block.size(), &count);
          return std::make_pair(r, count);
        });
    calling->wait();
    Link& actor = c.by == By::kA ? *a : *b;
    switch (c.action) {
      case Action::kShutdownSend: actor.ShutdownSend(); break;
      case Action::kShutdownReceive: actor.ShutdownReceive(); break;
      case Action::kClose: actor.Close(); break;
      case Action::kLose: actor.Lose(); break;
      case Action::kDrain: EXPECT_EQ(Receive(actor, block.size()), block); break;
    }
    const bool woken = waiting.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(woken) << "the waiting call was not woken";
    if (!woken) {
      // Left waiting (the test has failed): its future is let go so that
      // the next cases still run.
      new std::future<std::pair<int, size_t>>(std::move(waiting));
      continue;
    }
    const auto [result, count] = waiting.get();
    EXPECT_EQ(result, c.result);
    if (c.waiter == Waiter::kReceiveAtA && c.result == 0) {
      EXPECT_EQ(count == 0, c.orderly_end);
    }
    if (c.action == Action::kDrain) {
      EXPECT_EQ(count, block.size());
    }
  }
}

TEST_F(BtAirTest, PortsPeersAndPairing) {
  std::shared_ptr<bt_air::Port> port, other;
  ASSERT_EQ(bt_air::OpenPort(5, &port), 0);
  EXPECT_EQ(bt_air::OpenPort(5, &other), WSAEADDRINUSE);
  EXPECT_EQ(bt_air::OpenPort(31, &other), WSAEINVAL);
  ASSERT_EQ(bt_air::OpenPort(0, &other), 0);
  EXPECT_EQ(other->channel(), 1);
  other->Close();

  bt_air::PeerConfig config;
  config.address = kPhone;
  config.name = "phone";
  config.listen = {7};
  config.records = {{bt::Guid::FromShort(0x111F), 7}};
  auto phone = bt_air::JoinInMemory(config);
  EXPECT_TRUE(bt::IsPaired(kPhone));

  // Before listen the channel refuses.
  std::shared_ptr<Link> link;
  EXPECT_EQ(phone->Connect(5, &link), WSAECONNREFUSED);
  port->StartListening(1);
  ASSERT_EQ(phone->Connect(5, &link), 0);
  std::shared_ptr<Link> second;
  EXPECT_EQ(phone->Connect(5, &second), WSAECONNREFUSED);  // backlog of 1 is full
  bt_air::Incoming in;
  ASSERT_EQ(port->Accept(&in, 5000), 0);
  EXPECT_EQ(in.peer, kPhone);
  EXPECT_EQ(in.channel, 5);
  ASSERT_EQ(Send(*link, "AT"), 0);
  EXPECT_EQ(Receive(*in.link, 2), "AT");

  // Outgoing: to the phone's channel, and by its SDP record.
  std::shared_ptr<Link> out;
  EXPECT_EQ(bt_air::Connect(kPhone, 8, &out), WSAECONNREFUSED);
  EXPECT_EQ(bt_air::Connect(0x1234, 7, &out), WSAETIMEDOUT);
  ASSERT_EQ(bt_air::Connect(kPhone, 7, &out), 0);
  std::shared_ptr<Link> theirs;
  ASSERT_EQ(phone->Accept(7, &theirs, 5000), 0);
  ASSERT_EQ(Send(*out, "OK"), 0);
  EXPECT_EQ(Receive(*theirs, 2), "OK");
  uint8_t channel = 0;
  EXPECT_EQ(bt_air::LookupChannel(kPhone, bt::Guid::FromShort(0x111F), &channel), 0);
  EXPECT_EQ(channel, 7);
  EXPECT_EQ(bt_air::LookupChannel(kPhone, bt::Guid::FromShort(0x1132), &channel),
            bt_air::kWsaServiceNotFound);

  // A device that is not paired cannot connect (unless a test lets it).
  bt_air::PeerConfig stranger_config;
  stranger_config.address = 0x0000DEADBEEFULL;
  stranger_config.paired = false;
  auto stranger = bt_air::JoinInMemory(stranger_config);
  EXPECT_FALSE(bt::IsPaired(stranger_config.address));
  EXPECT_EQ(stranger->Connect(5, &second), WSAECONNREFUSED);
  bt_air::SetAcceptUnpaired(true);
  EXPECT_EQ(stranger->Connect(5, &second), 0);

  // Vanishing loses the peer's links and takes it off the air.
  phone->Vanish();
  uint8_t buffer[4];
  size_t n = 0;
  EXPECT_EQ(in.link->Receive(buffer, sizeof buffer, &n, 5000), WSAECONNRESET);
  EXPECT_EQ(bt_air::Connect(kPhone, 7, &out), WSAETIMEDOUT);

  // Closing the port refuses new links and wakes its accept.
  port->Close();
  EXPECT_EQ(port->Accept(&in, 1000), WSAEINTR);
}

TEST_F(BtAirTest, NoRadioNoAir) {
  bt::RemoveRadio(kRadio);
  std::shared_ptr<bt_air::Port> port;
  EXPECT_EQ(bt_air::OpenPort(5, &port), WSAENETDOWN);
  std::shared_ptr<Link> link;
  EXPECT_EQ(bt_air::Connect(kPhone, 5, &link), WSAENETDOWN);
  EXPECT_FALSE(bt::IsPaired(kPhone));
}

TEST_F(BtAirTest, LocalRecords) {
  const uint8_t record[] = {0x35, 0x03, 0x09, 0x00, 0x01};
  uint64_t h1 = 0, h2 = 0;
  const size_t before = bt_air::LocalRecords().size();
  ASSERT_EQ(bt_air::RegisterLocalRecord(record, sizeof record, &h1), 0);
  ASSERT_EQ(bt_air::RegisterLocalRecord(record, 2, &h2), 0);
  EXPECT_NE(h1, 0u);
  EXPECT_NE(h1, h2);
  auto records = bt_air::LocalRecords();
  ASSERT_EQ(records.size(), before + 2);
  EXPECT_EQ(records[before].bytes, std::vector<uint8_t>(record, record + sizeof record));
  EXPECT_EQ(bt_air::UnregisterLocalRecord(h1), 0);
  EXPECT_EQ(bt_air::UnregisterLocalRecord(h1), bt_air::kWsaServiceNotFound);
  EXPECT_EQ(bt_air::UnregisterLocalRecord(h2), 0);
  EXPECT_EQ(bt_air::RegisterLocalRecord(nullptr, 3, &h1), WSAEINVAL);
}

TEST_F(BtAirTest, Addresses) {
  EXPECT_EQ(bt_air::FormatAddress(kPhone), "11:22:33:44:55:66");
  bt::Address a = 0;
  EXPECT_TRUE(bt_air::ParseAddress("11:22:33:44:55:66", &a));
  EXPECT_EQ(a, kPhone);
  EXPECT_TRUE(bt_air::ParseAddress("a0b0c0d0e0f0", &a));
  EXPECT_EQ(a, 0xA0B0C0D0E0F0ULL);
  for (const char* bad :
       {"", "11:22:33:44:55", "11:22:33:44:55:66:77", "1122334455gg", ":11:22:33:44:55:6"}) {
    EXPECT_FALSE(bt_air::ParseAddress(bad, &a)) << bad;
  }
}

// Both sides of the Unix-socket air in one process: the peer joins, is
// paired by joining, connects to a local channel, accepts the local radio's
// link, answers an SDP look-up; an orderly close (also by an end that leaves
// data unread) and a loss stay distinct.
TEST_F(BtAirTest, UnixAirCarriesLinksBothWays) {
  paths::ScopedTempRoot root;
  auto phone = JoinUnixPhone({{bt::Guid::FromShort(0x1132), 9}});
  ASSERT_NE(phone, nullptr);
  EXPECT_TRUE(bt::IsPaired(kPhone));

  std::shared_ptr<bt_air::Port> port;
  ASSERT_EQ(bt_air::OpenPort(3, &port), 0);
  port->StartListening(2);
  std::shared_ptr<Link> link;
  EXPECT_EQ(phone->Connect(4, &link), WSAECONNREFUSED);
  ASSERT_EQ(phone->Connect(3, &link), 0);
  bt_air::Incoming in;
  ASSERT_EQ(port->Accept(&in, 5000), 0);
  EXPECT_EQ(in.peer, kPhone);
  const std::string big(5000, 'q');
  ASSERT_EQ(Send(*link, big), 0);
  EXPECT_EQ(Receive(*in.link, big.size()), big);
  ASSERT_EQ(Send(*in.link, "OK"), 0);
  EXPECT_EQ(Receive(*link, 2), "OK");
  // An end that closes and goes with data it never read still closes in
  // order at the other end.
  ASSERT_EQ(Send(*in.link, "unread"), 0);
  link->Close();
  link.reset();
  uint8_t buffer[8];
  size_t n = 1;
  EXPECT_EQ(in.link->Receive(buffer, sizeof buffer, &n, 5000), 0);
  EXPECT_EQ(n, 0u);

  uint8_t channel = 0;
  EXPECT_EQ(bt_air::LookupChannel(kPhone, bt::Guid::FromShort(0x1132), &channel), 0);
  EXPECT_EQ(channel, 9);
  EXPECT_EQ(bt_air::LookupChannel(kPhone, bt::Guid::FromShort(0x111F), &channel),
            bt_air::kWsaServiceNotFound);
  std::shared_ptr<Link> out;
  EXPECT_EQ(bt_air::Connect(kPhone, 10, &out), WSAECONNREFUSED);
  EXPECT_EQ(bt_air::Connect(0x99, 10, &out), WSAETIMEDOUT);
  ASSERT_EQ(bt_air::Connect(kPhone, 9, &out), 0);
  std::shared_ptr<Link> theirs;
  ASSERT_EQ(phone->Accept(9, &theirs, 5000), 0);
  ASSERT_EQ(Send(*out, "AT\r"), 0);
  EXPECT_EQ(Receive(*theirs, 3), "AT\r");
  // A send that may not wait goes out whole when the socket has room.
  const uint8_t ring[] = {'R', 'I', 'N', 'G'};
  size_t sent = 0;
  EXPECT_EQ(theirs->SendNoWait(ring, sizeof ring, &sent), 0);
  EXPECT_EQ(sent, sizeof ring);
  EXPECT_EQ(Receive(*out, 4), "RING");
  phone->Vanish();
  EXPECT_EQ(out->Receive(buffer, sizeof buffer, &n, 5000), WSAECONNRESET);

  port->Close();
  phone.reset();
  bt_air::StopUnixAir();
}

// A peer in another process that speaks as soon as it accepts (a phone
// sending its first result code): the local side's connect succeeds and
// hears it, however the peer's threads are scheduled.
TEST_F(BtAirTest, UnixPeerThatSpeaksOnAcceptIsHeardAfterTheConnect) {
  paths::ScopedTempRoot root;
  auto phone = JoinUnixPhone({});
  ASSERT_NE(phone, nullptr);
  for (int round = 0; round < 200; ++round) {
    std::thread speaker([&] {
      std::shared_ptr<Link> theirs;
      if (phone->Accept(9, &theirs, 5000) == 0) (void)Send(*theirs, "OK");
    });
    std::shared_ptr<Link> out;
    const int connected = bt_air::Connect(kPhone, 9, &out);
    speaker.join();
    ASSERT_EQ(connected, 0) << "round " << round;
    ASSERT_EQ(Receive(*out, 2), "OK") << "round " << round;
    out->Close();
  }
  phone.reset();
  bt_air::StopUnixAir();
}

// The mirror case: a local listener that speaks as soon as it accepts (the
// hands-free unit sending AT+BRSF) while a phone in another process connects
// again and again. Every connect succeeds and hears the listener; a refusal
// would be a race between the accept and the connect's answer.
TEST_F(BtAirTest, LocalListenerThatSpeaksOnAcceptNeverRefusesAPairedPeer) {
  paths::ScopedTempRoot root;
  auto phone = JoinUnixPhone({});
  ASSERT_NE(phone, nullptr);
  std::shared_ptr<bt_air::Port> port;
  ASSERT_EQ(bt_air::OpenPort(3, &port), 0);
  port->StartListening(1);
  constexpr int kRounds = 200;
  std::thread listener([&] {
    for (int round = 0; round < kRounds; ++round) {
      bt_air::Incoming in;
      if (port->Accept(&in, 5000) != 0) return;
      (void)Send(*in.link, "AT+BRSF=502\r");
    }
  });
  std::string failure;
  for (int round = 0; round < kRounds && failure.empty(); ++round) {
    std::shared_ptr<Link> link;
    const int r = phone->Connect(3, &link);
    if (r != 0) {
      failure = "round " + std::to_string(round) + ": connect failed with " + std::to_string(r);
    } else if (const std::string heard = Receive(*link, 12); heard != "AT+BRSF=502\r") {
      failure = "round " + std::to_string(round) + ": heard '" + heard + "'";
    }
    if (link) link->Close();
  }
  port->Close();  // ends a listener still waiting after a failure
  listener.join();
  EXPECT_EQ(failure, "");
  phone.reset();
  bt_air::StopUnixAir();
}

// Each check that refuses a link still refuses, over the Unix air as in
// memory, and says which it was.
TEST_F(BtAirTest, EveryRefusalOfALinkStillRefusesAndNamesItsCause) {
  paths::ScopedTempRoot root;
  debug_output::Capture capture;
  auto phone = JoinUnixPhone({});
  ASSERT_NE(phone, nullptr);
  bt_air::PeerConfig stranger_config;
  stranger_config.address = 0x0000DEADBEEFULL;
  stranger_config.paired = false;
  int error = 0;
  auto stranger = bt_air::JoinOverUnix(stranger_config, &error);
  ASSERT_NE(stranger, nullptr) << error;
  ASSERT_TRUE(bt_air::WaitForUnixPeer(stranger_config.address, 5000));
  bt_air::PeerConfig memory_config;
  memory_config.address = 0x0000CAFEF00DULL;
  auto memory_phone = bt_air::JoinInMemory(memory_config);

  std::shared_ptr<bt_air::Port> port;
  ASSERT_EQ(bt_air::OpenPort(3, &port), 0);
  std::vector<std::shared_ptr<Link>> kept;  // accepted links stay open
  bt_air::Incoming in;
  struct Case {
    const char* name;
    std::function<void()> before;
    bt_air::Peer* who;
    uint8_t channel;
    const char* cause;  // null: accepted
  };
  const Case cases[] = {
      {"nothing bound", [] {}, phone.get(), 4, "refused: no port\n"},
      {"bound, not listening", [] {}, phone.get(), 3, "refused: the channel does not listen\n"},
      {"listening", [&] { port->StartListening(1); }, phone.get(), 3, nullptr},
      {"backlog of one taken", [] {}, phone.get(), 3, "refused: backlog full\n"},
      {"backlog of one taken, in memory", [] {}, memory_phone.get(), 3, "refused: backlog full\n"},
      {"accepted: room again", [&] { ASSERT_EQ(port->Accept(&in, 5000), 0); }, phone.get(), 3,
       nullptr},
      {"not paired", [&] { ASSERT_EQ(port->Accept(&in, 5000), 0); }, stranger.get(), 3,
       "refused: not paired\n"},
      {"closed", [&] { port->Close(); }, phone.get(), 3, "refused: no port\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    capture.Clear();
    std::shared_ptr<Link> link;
    const int r = c.who->Connect(c.channel, &link);
    if (c.cause == nullptr) {
      EXPECT_EQ(r, 0);
      kept.push_back(link);
      continue;
    }
    EXPECT_EQ(r, WSAECONNREFUSED);
    EXPECT_EQ(capture.Count("refused:"), 1u);
    EXPECT_TRUE(capture.Contains(c.cause));
    // A peer in another process hears the refusal and says so on its side.
    EXPECT_EQ(capture.Contains("refused by radio (error 10061)\n"), c.who != memory_phone.get());
  }
  // The local radio's link to a channel the phone does not listen on.
  capture.Clear();
  std::shared_ptr<Link> out;
  EXPECT_EQ(bt_air::Connect(kPhone, 10, &out), WSAECONNREFUSED);
  EXPECT_TRUE(capture.Contains("on channel 10 refused: the peer does not listen there\n"));
  EXPECT_TRUE(capture.Contains("on channel 10 refused by dev-"));

  for (auto& l : kept) l->Close();
  memory_phone.reset();
  stranger.reset();
  phone.reset();
  bt_air::StopUnixAir();
}

// Interface arrivals and removals of the two classes profile interfaces
// appear under, as (event type, path).
class InterfaceEvents : public devio::NotificationRecipient {
 public:
  using Event = std::pair<uint32_t, std::wstring>;
  InterfaceEvents() {
    uint32_t error = 0;
    for (const wchar_t* cls : {bt_peer_interfaces::kAudioInterfaceClass,
                               bt_peer_interfaces::kMessageAccessServerClass}) {
      handles_.push_back(devio::RegisterInterfaceNotification(this, cls, &error));
    }
  }
  ~InterfaceEvents() override {
    for (auto h : handles_) devio::UnregisterDeviceNotification(h);
  }
  void OnDeviceNotification(uint32_t type, const devio::DeviceNotification& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(type, data.path);
    changed_.notify_all();
  }
  // Waits (bounded) until `count` events have arrived; takes them all.
  std::vector<Event> Take(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
    return std::exchange(events_, {});
  }

 private:
  std::vector<devio::NotifyHandle> handles_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// A paired peer shows one interface per profile service class among its
// records (each once, in record order) while it is on the air; unpaired
// peers and peers without such classes show none.
TEST_F(BtAirTest, PairedPeersShowTheirProfileInterfacesWhileOnTheAir) {
  namespace pi = bt_peer_interfaces;
  using Event = InterfaceEvents::Event;
  InterfaceEvents events;
  const auto arrival = [](uint16_t cls) {
    return Event{devio::DBT_DEVICEARRIVAL, pi::InterfacePath(kPhone, cls)};
  };
  const auto removal = [](uint16_t cls) {
    return Event{devio::DBT_DEVICEREMOVECOMPLETE, pi::InterfacePath(kPhone, cls)};
  };

  bt_air::PeerConfig config;
  config.address = kPhone;
  config.name = "phone";
  config.records = {{bt::Guid::FromShort(pi::kHandsfreeAudioGateway), 3},
                    {bt::Guid::FromShort(0x1108), 4},  // no profile interface
                    {bt::Guid::FromShort(pi::kMessageAccessServer), 5},
                    {bt::Guid::FromShort(pi::kHandsfreeAudioGateway), 6}};
  auto phone = bt_air::JoinInMemory(config);
  EXPECT_EQ(events.Take(2), (std::vector<Event>{arrival(pi::kHandsfreeAudioGateway),
                                                arrival(pi::kMessageAccessServer)}));
  ASSERT_EQ(devio::EnumerateInterfaces(pi::kMessageAccessServerClass).size(), 1u);
  EXPECT_EQ(devio::EnumerateInterfaces(pi::kMessageAccessServerClass)[0].friendly_name, L"phone");
  // Vanishing takes them away, in reverse order, once.
  phone->Vanish();
  EXPECT_EQ(events.Take(2), (std::vector<Event>{removal(pi::kMessageAccessServer),
                                                removal(pi::kHandsfreeAudioGateway)}));
  phone.reset();
  EXPECT_TRUE(devio::EnumerateInterfaces(pi::kAudioInterfaceClass).empty());

  // Destruction is a leave as well.
  phone = bt_air::JoinInMemory(config);
  EXPECT_EQ(events.Take(2).size(), 2u);
  phone.reset();
  EXPECT_EQ(events.Take(2).size(), 2u);

  bt_air::PeerConfig stranger = config;
  stranger.address = 0x0000DEADBEEFULL;
  stranger.paired = false;
  bt_air::PeerConfig plain;
  plain.address = 0x0000FEEDF00DULL;
  plain.records = {{bt::Guid::FromShort(0x1108), 2}};
  auto a = bt_air::JoinInMemory(stranger);
  auto b = bt_air::JoinInMemory(plain);
  a.reset();
  b.reset();
  EXPECT_TRUE(events.Take(0).empty());
}

// Over Unix sockets the peer's join connection carries its presence: its
// interfaces leave when it vanishes, and when the local air stops.
TEST_F(BtAirTest, UnixPeersShowTheirProfileInterfacesWhileJoined) {
  namespace pi = bt_peer_interfaces;
  using Event = InterfaceEvents::Event;
  paths::ScopedTempRoot root;
  InterfaceEvents events;
  ASSERT_EQ(bt_air::StartUnixAir(), 0);
  bt_air::PeerConfig config;
  config.address = kPhone;
  config.name = "phone";
  config.records = {{bt::Guid::FromShort(pi::kMessageAccessServer), 9}};
  int error = 0;
  auto phone = bt_air::JoinOverUnix(config, &error);
  ASSERT_NE(phone, nullptr) << error;
  const Event arrival{devio::DBT_DEVICEARRIVAL,
                      pi::InterfacePath(kPhone, pi::kMessageAccessServer)};
  const Event removal{devio::DBT_DEVICEREMOVECOMPLETE,
                      pi::InterfacePath(kPhone, pi::kMessageAccessServer)};
  EXPECT_EQ(events.Take(1), std::vector<Event>{arrival});
  phone->Vanish();
  EXPECT_EQ(events.Take(1), std::vector<Event>{removal});
  phone.reset();

  // A second device of the same address cannot take the air socket of a
  // live one; once it is gone, the address joins again.
  phone = bt_air::JoinOverUnix(config, &error);
  ASSERT_NE(phone, nullptr) << error;
  EXPECT_EQ(events.Take(1), std::vector<Event>{arrival});
  EXPECT_EQ(bt_air::JoinOverUnix(config, &error), nullptr);
  EXPECT_EQ(error, EADDRINUSE);
  // The local air stops: the peers that joined leave.
  bt_air::StopUnixAir();
  EXPECT_EQ(events.Take(1), std::vector<Event>{removal});
  phone.reset();
  EXPECT_TRUE(devio::EnumerateInterfaces(pi::kMessageAccessServerClass).empty());
}

// A device whose folder was cleared under it (a test's set-up does so) while
// the same address started again in another process leaves without
// removing the new one's air socket: the local radio still reaches the
// device that listens there now. Both ends of the air are such listeners.
TEST_F(BtAirTest, ALeavingUnixPeerLeavesTheSocketOfItsSuccessorAlone) {
  paths::ScopedTempRoot root;
  auto first = JoinUnixPhone({});
  ASSERT_NE(first, nullptr);
  const std::string device_socket = bt_air::AirDirectory() + "/dev-112233445566";
  ASSERT_EQ(::unlink(device_socket.c_str()), 0);
  bt_air::PeerConfig config;
  config.address = kPhone;
  config.name = "phone again";
  config.listen = {9};
  int error = 0;
  auto second = bt_air::JoinOverUnix(config, &error);
  ASSERT_NE(second, nullptr) << error;
  first.reset();

  std::shared_ptr<Link> link;
  ASSERT_EQ(bt_air::Connect(kPhone, 9, &link), 0) << "the new device's socket is gone";
  std::shared_ptr<Link> accepted;
  ASSERT_EQ(second->Accept(9, &accepted, 5000), 0);
  ASSERT_EQ(Send(*link, "hi"), 0);
  EXPECT_EQ(Receive(*accepted, 2), "hi");
  // The one that goes last removes its own socket; a link to it then fails
  // at once and says why.
  link.reset();
  accepted.reset();
  second.reset();
  EXPECT_NE(::access(device_socket.c_str(), F_OK), 0);
  debug_output::Capture capture;
  EXPECT_EQ(bt_air::Connect(kPhone, 9, &link), WSAETIMEDOUT);
  EXPECT_TRUE(capture.Contains(" on channel 9 got no answer from dev-112233445566 (connect: "))
      << ::testing::PrintToString(capture.Messages());
  bt_air::StopUnixAir();
}

// ---- A phone's audio connection -------------------------------------------------

// The service's end of a phone's hands-free audio driver: it registers for
// the audio link and reads the driver's indications, as the SCO manager
// channel does.
class HandsFreeDriverChannel {
 public:
  explicit HandsFreeDriverChannel(bt::Address phone) : phone_(phone) {
    const std::wstring path =
        bt_peer_interfaces::InterfacePath(phone, bt_peer_interfaces::kHandsfreeAudioGateway);
    EXPECT_EQ(0u, devio::CreateFile(path, devio::kGenericRead | devio::kGenericWrite, 0, false,
                                    &handle_));
  }
  ~HandsFreeDriverChannel() { devio::CloseHandle(handle_); }

  bool Register() {
    uint8_t request[HFP_SCO_REQUEST_MIN_SIZE];
    EncodeHfpScoRequest({HFP_SCO_ACCEPT_CONNECT_REQ, phone_, 0, 0}, request, sizeof request);
    uint32_t bytes = 0;
    return devio::WriteFile(handle_, request, sizeof request, &bytes, nullptr) == 0 &&
           Next() == std::make_pair(HFP_SCO_ACCEPT_CONNECT_CNF, uint16_t{0});
  }
  // The next indication's code and status; the driver has it already.
  std::pair<uint32_t, uint16_t> Next() {
    uint8_t buffer[HFP_SCO_READ_BUFFER_SIZE] = {};
    uint32_t bytes = 0;
    if (devio::ReadFile(handle_, buffer, sizeof buffer, &bytes, nullptr) != 0) return {0, 0};
    const auto indication = DecodeHfpScoIndication(buffer, bytes);
    if (!indication || indication->address != phone_) return {0, 0};
    return {indication->code, indication->status};
  }

 private:
  const bt::Address phone_;
  devio::Handle handle_{};
};

using Indication = std::pair<uint32_t, uint16_t>;

// A phone opens and closes its audio connection; the driver of its
// hands-free audio-gateway interface tells the service, and the phone hears
// whether it came up. Played by a peer in memory and by one over Unix sockets.
void PlayAudioOpenAndClose(bt_air::Peer& phone) {
  HandsFreeDriverChannel service(kPhone);
  // The service has not registered for the link: the set-up is refused.
  EXPECT_EQ(WSAECONNREFUSED, phone.OpenAudio());
  EXPECT_EQ(Indication(HFP_SCO_REMOTE_CONNECT_IND, qevhfp_sim::kScoSetupFailed), service.Next());
  EXPECT_EQ(WSAENOTCONN, phone.CloseAudio());

  ASSERT_TRUE(service.Register());
  EXPECT_EQ(0, phone.OpenAudio());
  EXPECT_EQ(0, phone.OpenAudio());  // open already: nothing more
  EXPECT_EQ(Indication(HFP_SCO_REMOTE_CONNECT_IND, 0), service.Next());
  EXPECT_EQ(Indication(HFP_SCO_AUDIO_ESTABLISHED_IND, 0), service.Next());
  EXPECT_EQ(0, phone.CloseAudio());
  EXPECT_EQ(Indication(HFP_SCO_AUDIO_RELEASED_IND, 0), service.Next());
  EXPECT_EQ(Indication(HFP_SCO_REMOTE_DISCONNECT_IND, 0), service.Next());
  EXPECT_EQ(WSAENOTCONN, phone.CloseAudio());
  EXPECT_FALSE(bt_peer_interfaces::PeerInterfaces::HandsFreeOf(kPhone)->ScoOpen());
}

TEST_F(BtAirTest, APhoneOpensAndClosesItsAudioThroughItsHandsFreeDriver) {
  debug_output::Capture capture;
  bt_air::PeerConfig config;
  config.address = kPhone;
  config.name = "phone";
  config.records = {{bt::Guid::FromShort(bt_peer_interfaces::kHandsfreeAudioGateway), 3}};
  auto phone = bt_air::JoinInMemory(config);
  PlayAudioOpenAndClose(*phone);
  EXPECT_TRUE(capture.Contains("air: audio open of 11:22:33:44:55:66 refused: the set-up failed"));
  EXPECT_TRUE(capture.Contains(
      "air: audio close of 11:22:33:44:55:66 refused: no audio connection is open"));

  // Without a hands-free audio-gateway interface, or once gone, nothing
  // takes the audio.
  phone->Vanish();
  EXPECT_EQ(WSAEHOSTUNREACH, phone->OpenAudio());
  phone.reset();
  config.records = {{bt::Guid::FromShort(bt_peer_interfaces::kMessageAccessServer), 5}};
  phone = bt_air::JoinInMemory(config);
  EXPECT_EQ(WSAEHOSTUNREACH, phone->OpenAudio());
  EXPECT_TRUE(capture.Contains(
      "air: audio open of 11:22:33:44:55:66 refused: no hands-free audio driver for the device"));
  // A close finds nothing to close (a phone that left with its audio open
  // took its driver's device along), and says so, not as a refusal.
  EXPECT_EQ(WSAEHOSTUNREACH, phone->CloseAudio());
  EXPECT_TRUE(
      capture.Contains("air: audio close of 11:22:33:44:55:66: nothing to close, the device "
                       "has no hands-free audio driver"));
  EXPECT_EQ(1u, capture.Count("refused: no hands-free audio driver for the device"));
  phone.reset();
  bt::ResetWorld();  // no radio: no answer
  phone = bt_air::JoinInMemory(config);
  EXPECT_EQ(WSAETIMEDOUT, phone->OpenAudio());
}

TEST_F(BtAirTest, APhoneInAnotherProcessOpensAndClosesItsAudio) {
  paths::ScopedTempRoot root;
  InterfaceEvents events;
  auto phone =
      JoinUnixPhone({{bt::Guid::FromShort(bt_peer_interfaces::kHandsfreeAudioGateway), 3}});
  ASSERT_NE(phone, nullptr);
  // Its interface appears on the air's own thread, shortly after the join.
  ASSERT_EQ(1u, events.Take(1).size());
  PlayAudioOpenAndClose(*phone);
  bt_air::StopUnixAir();
  EXPECT_EQ(WSAETIMEDOUT, phone->OpenAudio());  // nobody listens at air/radio
}

// ---- The Unix air's packets, byte for byte ---------------------------------
// Peer processes speak these bytes, so the packets are written out here by
// hand rather than by the code under test.

using Packet = std::vector<uint8_t>;

// kPhone and kRadio, least significant byte first.
const Packet kPhoneBytes = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
const Packet kRadioBytes = {0xE0, 0xD0, 0xC0, 0xB0, 0xA0, 0x00};
// Guid::FromShort(0x1132): data1, data2, data3 little-endian, then data4.
const Packet kMapClassBytes = {0x32, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
                               0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
const Packet kRefusedBytes = {'R', 0x4D, 0x27};  // WSAECONNREFUSED (10061)

Packet Cat(std::initializer_list<Packet> parts) {
  Packet out;
  for (const Packet& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

UniqueFd RawConnect(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return UniqueFd();
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fd.Reset();
  }
  return fd;
}

UniqueFd RawListen(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return UniqueFd();
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd && (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
             ::listen(fd.get(), 4) != 0)) {
    fd.Reset();
  }
  return fd;
}

UniqueFd RawAccept(const UniqueFd& listener) {
  pollfd p{listener.get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return UniqueFd();
  return UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

bool SendRaw(const UniqueFd& fd, const Packet& packet) {
  return ::send(fd.get(), packet.data(), packet.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(packet.size());
}

// The next packet, or an empty one when none comes within the bound.
Packet ReceiveRaw(const UniqueFd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return {};
  Packet packet(4096);
  ssize_t n = ::recv(fd.get(), packet.data(), packet.size(), 0);
  packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return packet;
}

// A raw 'P' to the local radio: its answer, which must be 'L' and records.
Packet ReceiveRadioRecords(const std::string& radio_path) {
  UniqueFd query = RawConnect(radio_path);
  if (!query || !SendRaw(query, {'P'})) return {};
  Packet reply = ReceiveRaw(query);
  EXPECT_FALSE(reply.empty());
  if (reply.empty() || reply[0] != 'L') return {};
  return Packet(reply.begin() + 1, reply.end());
}

// A peer process speaking raw packets to the local radio at air/radio, and
// the local radio speaking to a raw peer at air/dev-<address>.
TEST_F(BtAirTest, UnixAirPacketsToAndFromTheLocalRadioKeepTheirBytes) {
  paths::ScopedTempRoot root;
  ASSERT_EQ(bt_air::StartUnixAir(), 0);
  const std::string radio_path = bt_air::AirDirectory() + "/radio";

  // Join: 'J' address paired count classes name -> 'K'.
  UniqueFd join = RawConnect(radio_path);
  ASSERT_TRUE(join);
  ASSERT_TRUE(SendRaw(
      join, Cat({{'J'}, kPhoneBytes, {0x01, 0x01}, kMapClassBytes, {'p', 'h', 'o', 'n', 'e'}})));
  EXPECT_EQ(ReceiveRaw(join), Packet{'K'});
  ASSERT_TRUE(bt_air::WaitForUnixPeer(kPhone, 5000));
  EXPECT_TRUE(bt::IsPaired(kPhone));

  // Open to a local port: 'O' address channel -> 'A', then 'D' and 'C'
  // packets carry the link; a port nobody listens on is 'R' error.
  std::shared_ptr<bt_air::Port> port;
  ASSERT_EQ(bt_air::OpenPort(3, &port), 0);
  port->StartListening(1);
  UniqueFd refused = RawConnect(radio_path);
  ASSERT_TRUE(SendRaw(refused, Cat({{'O'}, kPhoneBytes, {0x04}})));
  EXPECT_EQ(ReceiveRaw(refused), kRefusedBytes);
  UniqueFd raw_link = RawConnect(radio_path);
  ASSERT_TRUE(SendRaw(raw_link, Cat({{'O'}, kPhoneBytes, {0x03}})));
  EXPECT_EQ(ReceiveRaw(raw_link), Packet{'A'});
  bt_air::Incoming in;
  ASSERT_EQ(port->Accept(&in, 5000), 0);
  EXPECT_EQ(in.peer, kPhone);
  EXPECT_EQ(in.channel, 3);
  ASSERT_TRUE(SendRaw(raw_link, {'D', 'h', 'i'}));
  EXPECT_EQ(Receive(*in.link, 2), "hi");
  ASSERT_EQ(Send(*in.link, "ok"), 0);
  EXPECT_EQ(ReceiveRaw(raw_link), (Packet{'D', 'o', 'k'}));
  in.link->Close();
  EXPECT_EQ(ReceiveRaw(raw_link), Packet{'C'});

  // Audio: 'V' address open -> 'A' or 'R' error; this phone has no
  // hands-free audio-gateway interface (WSAEHOSTUNREACH, 10065).
  UniqueFd audio = RawConnect(radio_path);
  ASSERT_TRUE(SendRaw(audio, Cat({{'V'}, kPhoneBytes, {0x01}})));
  EXPECT_EQ(ReceiveRaw(audio), (Packet{'R', 0x51, 0x27}));

  // SDP search of the local radio: 'P' -> 'L' and its registered records,
  // back to back as registered.
  const Packet before = ReceiveRadioRecords(radio_path);
  const Packet record = {0x35, 0x03, 0x09, 0x00, 0x01};
  uint64_t handle = 0;
  ASSERT_EQ(bt_air::RegisterLocalRecord(record.data(), record.size(), &handle), 0);
  EXPECT_EQ(ReceiveRadioRecords(radio_path), Cat({before, record}));
  ASSERT_EQ(bt_air::UnregisterLocalRecord(handle), 0);
  EXPECT_EQ(ReceiveRadioRecords(radio_path), before);

  // The local radio asks a raw peer: 'Q' class -> 'S' channel, and
  // 'O' local-address channel -> 'A'.
  UniqueFd device = RawListen(bt_air::AirDirectory() + "/dev-112233445566");
  ASSERT_TRUE(device);
  auto lookup = std::async(std::launch::async, [] {
    uint8_t channel = 0;
    int r = bt_air::LookupChannel(kPhone, bt::Guid::FromShort(0x1132), &channel);
    return std::make_pair(r, channel);
  });
  UniqueFd query = RawAccept(device);
  ASSERT_TRUE(query);
  EXPECT_EQ(ReceiveRaw(query), Cat({{'Q'}, kMapClassBytes}));
  ASSERT_TRUE(SendRaw(query, {'S', 0x09}));
  EXPECT_EQ(lookup.get(), std::make_pair(0, uint8_t{9}));

  auto connect = std::async(std::launch::async, [] {
    std::shared_ptr<Link> link;
    int r = bt_air::Connect(kPhone, 5, &link);
    return std::make_pair(r, link);
  });
  UniqueFd open = RawAccept(device);
  ASSERT_TRUE(open);
  EXPECT_EQ(ReceiveRaw(open), Cat({{'O'}, kRadioBytes, {0x05}}));
  ASSERT_TRUE(SendRaw(open, {'A'}));
  auto [result, out] = connect.get();
  ASSERT_EQ(result, 0);
  ASSERT_EQ(Send(*out, "x"), 0);
  EXPECT_EQ(ReceiveRaw(open), (Packet{'D', 'x'}));

  port->Close();
  bt_air::StopUnixAir();
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// With the air served by the caller, nothing happens beside it: requests
// are answered, peers join and leave, and links reach the port only when
// the caller serves, in its own thread; the stop lets the peers still
// joined leave in the stopping thread.
TEST_F(BtAirTest, UnixAirServedByTheCallerRunsOnlyWhenItServes) {
  namespace pi = bt_peer_interfaces;
  using Event = InterfaceEvents::Event;
  paths::ScopedTempRoot root;
  InterfaceEvents events;
  const Event arrival{devio::DBT_DEVICEARRIVAL,
                      pi::InterfacePath(kPhone, pi::kMessageAccessServer)};
  const Event removal{devio::DBT_DEVICEREMOVECOMPLETE,
                      pi::InterfacePath(kPhone, pi::kMessageAccessServer)};
  EXPECT_EQ(bt_air::ServeUnixAirPending(), 0u);  // no air yet

  bt_air::SetUnixAirServedByCaller(true);
  const size_t threads = ThreadsOfThisProcess();
  ASSERT_EQ(bt_air::StartUnixAir(), 0);
  bt_air::SetUnixAirServedByCaller(false);  // read at the start only
  EXPECT_EQ(ThreadsOfThisProcess(), threads);
  const std::string radio_path = bt_air::AirDirectory() + "/radio";
  std::shared_ptr<bt_air::Port> port;
  ASSERT_EQ(bt_air::OpenPort(3, &port), 0);
  port->StartListening(1);

  // Nothing is served before the caller serves.
  const Packet join_request =
      Cat({{'J'}, kPhoneBytes, {0x01, 0x01}, kMapClassBytes, {'p', 'h', 'o', 'n', 'e'}});
  UniqueFd join = RawConnect(radio_path);
  ASSERT_TRUE(join);
  ASSERT_TRUE(SendRaw(join, join_request));
  UniqueFd link = RawConnect(radio_path);
  ASSERT_TRUE(SendRaw(link, Cat({{'O'}, kPhoneBytes, {0x03}})));
  UniqueFd silent = RawConnect(radio_path);  // sends no request
  ASSERT_TRUE(silent);
  pollfd waiting[2] = {{join.get(), POLLIN, 0}, {link.get(), POLLIN, 0}};
  EXPECT_EQ(::poll(waiting, 2, 0), 0);
  EXPECT_FALSE(bt_air::WaitForUnixPeer(kPhone, 0));

  // One call serves all three (the one without a request is closed), and
  // the joined peer's interfaces appear in this thread.
  EXPECT_EQ(bt_air::ServeUnixAirPending(), 3u);
  EXPECT_EQ(events.Take(0), std::vector<Event>{arrival});
  EXPECT_EQ(ReceiveRaw(join), Packet{'K'});
  EXPECT_TRUE(bt_air::WaitForUnixPeer(kPhone, 0));
  EXPECT_EQ(ReceiveRaw(link), Packet{'A'});
  EXPECT_EQ(ReceiveRaw(silent), Packet{});
  bt_air::Incoming in;
  ASSERT_EQ(port->Accept(&in, 0), 0);
  ASSERT_TRUE(SendRaw(link, {'D', 'h', 'i'}));
  EXPECT_EQ(Receive(*in.link, 2), "hi");
  EXPECT_EQ(bt_air::ServeUnixAirPending(), 0u);
  EXPECT_EQ(ThreadsOfThisProcess(), threads);

  // The peer leaves when the caller serves after its join connection ended,
  // also when it sent packets on it before.
  ASSERT_TRUE(SendRaw(join, {'x'}));
  ASSERT_TRUE(SendRaw(join, {'y', 'z'}));
  join.Reset();
  EXPECT_EQ(events.Take(0), std::vector<Event>{});
  bt_air::ServeUnixAirPending();
  EXPECT_EQ(events.Take(0), std::vector<Event>{removal});

  // Joined again, it leaves with the stop.
  join = RawConnect(radio_path);
  ASSERT_TRUE(SendRaw(join, join_request));
  EXPECT_EQ(bt_air::ServeUnixAirPending(), 1u);
  EXPECT_EQ(events.Take(0), std::vector<Event>{arrival});
  EXPECT_EQ(ReceiveRaw(join), Packet{'K'});
  in.link->Close();
  port->Close();
  bt_air::StopUnixAir();
  EXPECT_EQ(events.Take(0), std::vector<Event>{removal});
  EXPECT_EQ(ReceiveRaw(join), Packet{});  // its connection ended

  // The switch was off at this start: the air has its threads again and
  // serving by the caller does nothing.
  ASSERT_EQ(bt_air::StartUnixAir(), 0);
  EXPECT_GT(ThreadsOfThisProcess(), threads);
  EXPECT_EQ(bt_air::ServeUnixAirPending(), 0u);
  UniqueFd query = RawConnect(radio_path);
  ASSERT_TRUE(SendRaw(query, {'P'}));
  const Packet answer = ReceiveRaw(query);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer[0], 'L');
  bt_air::StopUnixAir();
}

// A peer of this process speaking to a raw local radio: what it joins with
// and how it opens a link, and an 'R' refusal's error decoded.
TEST_F(BtAirTest, UnixPeerPacketsToARawRadioKeepTheirBytes) {
  paths::ScopedTempRoot root;
  ASSERT_EQ(paths::MakeDirs(bt_air::AirDirectory(), 0700), 0);
  UniqueFd radio = RawListen(bt_air::AirDirectory() + "/radio");
  ASSERT_TRUE(radio);

  bt_air::PeerConfig config;
  config.address = kPhone;
  config.name = "hs";
  config.paired = false;
  config.records = {{bt::Guid::FromShort(0x1132), 9}, {bt::Guid::FromShort(0x1132), 4}};
  auto joining = std::async(std::launch::async, [&config] {
    int error = -1;
    auto peer = bt_air::JoinOverUnix(config, &error);
    return std::make_pair(error, peer);
  });
  UniqueFd join = RawAccept(radio);
  ASSERT_TRUE(join);
  EXPECT_EQ(ReceiveRaw(join),
            Cat({{'J'}, kPhoneBytes, {0x00, 0x02}, kMapClassBytes, kMapClassBytes, {'h', 's'}}));
  ASSERT_TRUE(SendRaw(join, {'K'}));
  auto [error, phone] = joining.get();
  ASSERT_EQ(error, 0);
  ASSERT_NE(phone, nullptr);

  auto connecting = std::async(std::launch::async, [&joined = phone] {
    std::shared_ptr<Link> link;
    return joined->Connect(7, &link);
  });
  UniqueFd open = RawAccept(radio);
  ASSERT_TRUE(open);
  EXPECT_EQ(ReceiveRaw(open), Cat({{'O'}, kPhoneBytes, {0x07}}));
  ASSERT_TRUE(SendRaw(open, kRefusedBytes));
  EXPECT_EQ(connecting.get(), WSAECONNREFUSED);

  // Leaving ends the join connection.
  phone.reset();
  EXPECT_EQ(ReceiveRaw(join), Packet{});
}

// A phone's SDP search of the local radio finds the records registered
// there, as registered and in registration order, and no longer finds one
// that was withdrawn. Played by a peer in memory and by one over Unix
// sockets.
void PlayRadioRecordsLookup(bt_air::Peer& phone) {
  Packet before;
  ASSERT_EQ(0, phone.LookupRadioRecords(&before));
  const Packet first = {0x35, 0x03, 0x09, 0x00, 0x01};
  const Packet second = {0x35, 0x05, 0x09, 0x00, 0x04, 0x35, 0x00};
  uint64_t first_handle = 0, second_handle = 0;
  ASSERT_EQ(0, bt_air::RegisterLocalRecord(first.data(), first.size(), &first_handle));
  ASSERT_EQ(0, bt_air::RegisterLocalRecord(second.data(), second.size(), &second_handle));
  Packet seen;
  ASSERT_EQ(0, phone.LookupRadioRecords(&seen));
  EXPECT_EQ(Cat({before, first, second}), seen);
  ASSERT_EQ(0, bt_air::UnregisterLocalRecord(first_handle));
  ASSERT_EQ(0, phone.LookupRadioRecords(&seen));
  EXPECT_EQ(Cat({before, second}), seen);
  ASSERT_EQ(0, bt_air::UnregisterLocalRecord(second_handle));
  ASSERT_EQ(0, phone.LookupRadioRecords(&seen));
  EXPECT_EQ(before, seen);
}

TEST_F(BtAirTest, APhoneFindsTheRadiosRecordsAsTheyComeAndGo) {
  bt_air::PeerConfig config;
  config.address = kPhone;
  config.name = "phone";
  auto phone = bt_air::JoinInMemory(config);
  PlayRadioRecordsLookup(*phone);
  bt::ResetWorld();  // no radio: no answer
  Packet seen;
  EXPECT_EQ(WSAETIMEDOUT, phone->LookupRadioRecords(&seen));
}

TEST_F(BtAirTest, APhoneInAnotherProcessFindsTheRadiosRecordsAsTheyComeAndGo) {
  paths::ScopedTempRoot root;
  auto phone = JoinUnixPhone({});
  ASSERT_NE(phone, nullptr);
  PlayRadioRecordsLookup(*phone);
  bt_air::StopUnixAir();
  Packet seen;
  EXPECT_EQ(WSAETIMEDOUT, phone->LookupRadioRecords(&seen));  // nobody listens at air/radio
}

}  // namespace
