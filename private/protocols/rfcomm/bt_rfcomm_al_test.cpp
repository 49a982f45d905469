#include "private/protocols/rfcomm/bt_rfcomm_al.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bt/bt.h"
#include "platform/bt/bt_socket.h"
#include "platform/os/clock.h"
#include "platform/os/debug_output.h"
#include "platform/os/paths.h"
#include "platform/sim/bt_air.h"
#include "private/protocols/os/bt_os_testing.h"
#include "tools/peer_sim/peer_process.h"

extern char** environ;

namespace {

namespace bts = plat::bt_socket;
namespace air = plat::bt_air;
using plat::bt::Address;

constexpr Address kRadio = 0x0000C0FFEE000001ULL;
constexpr Address kPhone = 0x0000112233445566ULL;
constexpr auto kBound = std::chrono::seconds(10);

struct Event {
  uint8_t type;
  RFCOMM_AL_HANDLE handle;
  uint16_t result;
  const uint8_t* data;
  uint16_t length;
  std::string bytes;  // READ: the bytes received
};

// Collects the layer's events. A hook, set before the actions of a test,
// runs on the layer's thread for every event before it is recorded.
class Events {
 public:
  void Add(const Event& e) {
    std::function<void(const Event&)> h;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      h = hook_;
    }
    if (h) h(e);
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
    changed_.notify_all();
  }
  size_t Count(uint8_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(type);
  }
  // Waits until `count` events of the type have arrived.
  bool WaitFor(uint8_t type, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return CountLocked(type) >= count; });
  }
  // Waits until READ events carry `size` bytes in all; returns them.
  std::string WaitForBytes(size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kBound, [&] { return ReadLocked().size() >= size; });
    return ReadLocked();
  }
  std::vector<Event> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  Event Last(uint8_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->type == type) return *it;
    }
    return Event{};
  }
  void SetHook(std::function<void(const Event&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  size_t CountLocked(uint8_t type) {
    size_t n = 0;
    for (const auto& e : events_) n += e.type == type;
    return n;
  }
  std::string ReadLocked() {
    std::string all;
    for (const auto& e : events_) {
      if (e.type == RFCOMM_AL_EVENT_READ) all += e.bytes;
    }
    return all;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::function<void(const Event&)> hook_;
};

Events* g_events = nullptr;

void Callback(uint8_t type, RFCOMM_AL_HANDLE* handle, uint16_t result, uint8_t* data,
              uint16_t length) {
  Event e{type, *handle, result, data, length, {}};
  if (type == RFCOMM_AL_EVENT_READ) e.bytes.assign(reinterpret_cast<char*>(data), length);
  g_events->Add(e);
}

RFCOMM_AL_HANDLE NewHandle() { return RFCOMM_AL_HANDLE{Callback, nullptr, 0, 0, {0}}; }

void ToBytes(Address a, uint8_t* out) {
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(a >> (8 * i));
}

std::string ReceiveAll(air::Link& link, size_t want) {
  std::string got;
  while (got.size() < want) {
    uint8_t buffer[4096];
    size_t n = 0;
    if (link.Receive(buffer, sizeof buffer, &n, 10000) != 0 || n == 0) break;
    got.append(reinterpret_cast<char*>(buffer), n);
  }
  return got;
}

void SendText(air::Link& link, const std::string& text) {
  size_t sent = 0;
  ASSERT_EQ(link.Send(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &sent), 0);
}

class RfcommTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::bt::ResetWorld();
    plat::bt::AddRadio(kRadio, L"radio");
    g_events = &events_;
    BT_debug_register_provider();
    BT_debug_enable(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_RFCOMM | BT_DEBUG_FLAG_OS);
    invalid_closes_ = bts::InvalidCloses();
    ASSERT_EQ(BT_rfcomm_al_init(), BT_SUCCESS);
  }
  void TearDown() override {
    BT_rfcomm_al_shutdown();
    // Every socket of the layer was closed, none of them twice.
    EXPECT_EQ(bts::OpenSockets(), 0u);
    EXPECT_EQ(bts::InvalidCloses(), invalid_closes_);
    BT_debug_disable();
    air::SetAcceptUnpaired(false);
    plat::bt::ResetWorld();
    g_events = nullptr;
  }

  std::shared_ptr<air::Peer> JoinPhone(std::vector<uint8_t> listen = {}, size_t window = 8192,
                                       Address address = kPhone) {
    air::PeerConfig config;
    config.address = address;
    config.name = "phone";
    config.listen = std::move(listen);
    config.window = window;
    return air::JoinInMemory(config);
  }

  // Accepts on the channel and connects the peer to it.
  std::shared_ptr<air::Link> AcceptFrom(air::Peer& peer, uint8_t channel, RFCOMM_AL_HANDLE* h) {
    const size_t accepts = events_.Count(RFCOMM_AL_EVENT_ACCEPT);
    trace_.Clear();
    *h = NewHandle();
    EXPECT_EQ(BT_rfcomm_al_accept(h, channel), BT_SUCCESS);
    EXPECT_TRUE(trace_.WaitFor("Awaiting connections from CLIENT"));
    std::shared_ptr<air::Link> link;
    EXPECT_EQ(peer.Connect(channel, &link), 0);
    EXPECT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_ACCEPT, accepts + 1));
    Event accepted = events_.Last(RFCOMM_AL_EVENT_ACCEPT);
    EXPECT_EQ(accepted.result, BT_SUCCESS);
    // The user keeps the peer's address for later calls.
    *h = accepted.handle;
    return link;
  }

  Events events_;
  plat::debug_output::Capture trace_;
  size_t invalid_closes_ = 0;
};

TEST_F(RfcommTest, ArgumentChecks) {
  RFCOMM_AL_HANDLE h = NewHandle();
  uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
  uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(BT_rfcomm_al_accept(&h, 0), RFCOMM_AL_ERR_CHANNEL_RANGE);
  EXPECT_EQ(BT_rfcomm_al_accept(&h, 31), RFCOMM_AL_ERR_CHANNEL_RANGE);
  EXPECT_TRUE(trace_.Contains("[RFCOMM_AL] Server Channel 31 (0x1F) Outside Range\n"));
  EXPECT_EQ(BT_rfcomm_al_open(addr, 0, &h), RFCOMM_AL_ERR_CHANNEL_RANGE);
  EXPECT_EQ(BT_rfcomm_al_accept_cancel(31), RFCOMM_AL_ERR_CHANNEL_RANGE);
  EXPECT_EQ(BT_rfcomm_al_accept(nullptr, 3), RFCOMM_AL_ERR_NULL_PARAMETER);
  EXPECT_EQ(BT_rfcomm_al_open(addr, 3, nullptr), RFCOMM_AL_ERR_NULL_PARAMETER);
  EXPECT_EQ(BT_rfcomm_al_close(nullptr), RFCOMM_AL_ERR_NULL_PARAMETER);
  EXPECT_EQ(BT_rfcomm_al_write(&h, nullptr, 4, nullptr), RFCOMM_AL_ERR_NULL_PARAMETER);
  EXPECT_EQ(BT_rfcomm_al_write(&h, data, 0, nullptr), RFCOMM_AL_ERR_ZERO_LENGTH);
  RFCOMM_AL_HANDLE silent = NewHandle();
  silent.notify_cb = nullptr;
  EXPECT_EQ(BT_rfcomm_al_write(&silent, data, 4, nullptr), RFCOMM_AL_ERR_NULL_CALLBACK);
  uint16_t out = 7;
  EXPECT_EQ(BT_rfcomm_al_write(&h, data, 4, &out), BT_FAILURE);  // no such link
  EXPECT_EQ(out, 0);
  EXPECT_EQ(BT_rfcomm_al_close(&h), BT_FAILURE);
  EXPECT_EQ(BT_rfcomm_al_accept_cancel(3), BT_FAILURE);

  // Channels 1 and 30 are in range.
  RFCOMM_AL_HANDLE h1 = NewHandle(), h30 = NewHandle();
  ASSERT_EQ(BT_rfcomm_al_accept(&h1, 1), BT_SUCCESS);
  ASSERT_EQ(BT_rfcomm_al_accept(&h30, 30), BT_SUCCESS);
  EXPECT_EQ(h30.server_channel, 30);
  EXPECT_EQ(BT_rfcomm_al_accept_cancel(1), BT_SUCCESS);
  EXPECT_EQ(BT_rfcomm_al_accept_cancel(30), BT_SUCCESS);
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_ACCEPT, 2));
  for (const Event& e : events_.All()) EXPECT_EQ(e.result, RFCOMM_AL_ERR_ACCEPT_FAILED);
}

TEST_F(RfcommTest, AcceptDataBothWaysAndPeerCloseGivesReset) {
  auto phone = JoinPhone();
  RFCOMM_AL_HANDLE h;
  auto link = AcceptFrom(*phone, 5, &h);
  EXPECT_EQ(h.server_channel, 5);
  uint8_t expected[6];
  ToBytes(kPhone, expected);
  EXPECT_EQ(std::memcmp(h.bd_addr, expected, 6), 0);
  // The peer's address goes to the trace, most significant byte first.
  EXPECT_TRUE(trace_.Contains("Remote Bluetooth Device Addrs:11 22 33 44 55 66 "));

  // A 3,000-byte burst arrives in READ events of at most 2,048 bytes.
  const std::string burst(3000, 'b');
  SendText(*link, burst);
  EXPECT_EQ(events_.WaitForBytes(burst.size()), burst);
  EXPECT_GE(events_.Count(RFCOMM_AL_EVENT_READ), 2u);
  for (const Event& e : events_.All()) {
    if (e.type == RFCOMM_AL_EVENT_READ) {
      EXPECT_LE(e.length, 2048);
      EXPECT_EQ(e.handle.server_channel, 5);
    }
  }

  uint8_t reply[] = "\r\nOK\r\n";
  uint16_t out = 9;
  ASSERT_EQ(BT_rfcomm_al_write(&h, reply, 6, &out), BT_SUCCESS);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(ReceiveAll(*link, 6), "\r\nOK\r\n");
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_WRITE));
  Event w = events_.Last(RFCOMM_AL_EVENT_WRITE);
  EXPECT_EQ(w.result, BT_SUCCESS);
  EXPECT_EQ(w.data, reply);
  EXPECT_EQ(w.length, 6);

  // The phone ends the link in order: RESET, not CLOSE; the session is free.
  link->Close();
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_RESET));
  EXPECT_EQ(events_.Last(RFCOMM_AL_EVENT_RESET).result, BT_SUCCESS);
  EXPECT_EQ(events_.Count(RFCOMM_AL_EVENT_CLOSE), 0u);
  EXPECT_EQ(BT_rfcomm_al_close(&h), BT_FAILURE);
  EXPECT_EQ(BT_rfcomm_al_write(&h, reply, 6, nullptr), BT_FAILURE);
  // The channel can be accepted on again.
  auto again = AcceptFrom(*phone, 5, &h);
  ASSERT_NE(again, nullptr);
}

TEST_F(RfcommTest, OpenToPeerAndLocalCloseGivesClose) {
  auto phone = JoinPhone({7});
  uint8_t addr[6];
  ToBytes(kPhone, addr);
  RFCOMM_AL_HANDLE h = NewHandle();
  ASSERT_EQ(BT_rfcomm_al_open(addr, 7, &h), BT_SUCCESS);
  EXPECT_EQ(h.server_channel, 7);
  EXPECT_EQ(std::memcmp(h.bd_addr, addr, 6), 0);
  EXPECT_TRUE(trace_.Contains("[RFCOMM_AL]    Remote ADDR: 11:22:33:44:55:66 \n"));
  std::shared_ptr<air::Link> link;
  ASSERT_EQ(phone->Accept(7, &link, 10000), 0);
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_OPEN));
  EXPECT_EQ(events_.Last(RFCOMM_AL_EVENT_OPEN).result, BT_SUCCESS);

  uint8_t at[] = "AT+BRSF=63\r";
  ASSERT_EQ(BT_rfcomm_al_write(&h, at, 11, nullptr), BT_SUCCESS);
  EXPECT_EQ(ReceiveAll(*link, 11), "AT+BRSF=63\r");
  SendText(*link, "\r\n+BRSF: 871\r\n");
  EXPECT_EQ(events_.WaitForBytes(14), "\r\n+BRSF: 871\r\n");

  ASSERT_EQ(BT_rfcomm_al_close(&h), BT_SUCCESS);
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_CLOSE));
  EXPECT_EQ(events_.Count(RFCOMM_AL_EVENT_RESET), 0u);
  // The phone sees an orderly end.
  uint8_t buffer[4];
  size_t n = 1;
  EXPECT_EQ(link->Receive(buffer, sizeof buffer, &n, 10000), 0);
  EXPECT_EQ(n, 0u);

  // Opens that cannot connect report OPEN with 0xFFFF and free the session.
  ASSERT_EQ(BT_rfcomm_al_open(addr, 8, &h), BT_SUCCESS);  // nothing listens on 8
  uint8_t nobody[6] = {9, 9, 9, 9, 9, 9};
  ASSERT_EQ(BT_rfcomm_al_open(nobody, 7, &h), BT_SUCCESS);
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_OPEN, 3));
  size_t failures = 0;
  for (const Event& e : events_.All())
    failures += e.type == RFCOMM_AL_EVENT_OPEN && e.result == BT_FAILURE;
  EXPECT_EQ(failures, 2u);
  EXPECT_TRUE(trace_.Contains("[RFCOMM_AL] Socket Connection Failed. Error=[10061]\n"));
  EXPECT_TRUE(trace_.Contains("[RFCOMM_AL] Socket Connection Failed. Error=[10060]\n"));
}

// Blocks queued faster than the peer reads all go out, in order, each with
// its WRITE event.
TEST_F(RfcommTest, WritesQueuedFasterThanThePeerReads) {
  auto phone = JoinPhone({}, 64);
  RFCOMM_AL_HANDLE h;
  auto link = AcceptFrom(*phone, 3, &h);
  constexpr int kBlocks = 40;
  std::vector<std::string> blocks;
  std::string all;
  for (int i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::string(100 + i, static_cast<char>('A' + i % 26)));
    all += blocks.back();
  }
  for (auto& b : blocks) {
    ASSERT_EQ(BT_rfcomm_al_write(&h, reinterpret_cast<uint8_t*>(b.data()),
                                 static_cast<uint16_t>(b.size()), nullptr),
              BT_SUCCESS);
  }
  EXPECT_EQ(ReceiveAll(*link, all.size()), all);
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_WRITE, kBlocks));
  int i = 0;
  for (const Event& e : events_.All()) {
    if (e.type != RFCOMM_AL_EVENT_WRITE) continue;
    EXPECT_EQ(e.result, BT_SUCCESS);
    EXPECT_EQ(e.data, reinterpret_cast<const uint8_t*>(blocks[i].data()));
    EXPECT_EQ(e.length, blocks[i].size());
    ++i;
  }
  EXPECT_EQ(i, kBlocks);
}

// A block written to an idle link leaves from the writer's own thread: the
// bytes that fit are at the peer when the write returns, without waiting
// for the write task. The task sends the rest and raises one WRITE event
// for the whole block; a block written meanwhile follows it.
TEST_F(RfcommTest, ABlockToAnIdleLinkIsOnItsWayWhenTheWriteReturns) {
  auto phone = JoinPhone({}, 8);
  RFCOMM_AL_HANDLE h;
  auto link = AcceptFrom(*phone, 6, &h);
  // The link is idle once it is up: nothing has been written to it yet.
  std::string longer(20, 'L');
  ASSERT_EQ(BT_rfcomm_al_write(&h, reinterpret_cast<uint8_t*>(longer.data()), 20, nullptr),
            BT_SUCCESS);
  uint8_t buffer[16];
  size_t n = 0;
  ASSERT_EQ(link->Receive(buffer, sizeof buffer, &n, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), std::string(8, 'L'));  // the window
  uint8_t command[] = "ATD123;\r";
  std::string after(5, 'A');
  ASSERT_EQ(BT_rfcomm_al_write(&h, command, 8, nullptr), BT_SUCCESS);
  ASSERT_EQ(BT_rfcomm_al_write(&h, reinterpret_cast<uint8_t*>(after.data()), 5, nullptr),
            BT_SUCCESS);
  EXPECT_EQ(ReceiveAll(*link, 25), std::string(12, 'L') + "ATD123;\r" + after);
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_WRITE, 3));
  std::vector<Event> writes;
  for (const Event& e : events_.All()) {
    if (e.type == RFCOMM_AL_EVENT_WRITE) writes.push_back(e);
  }
  ASSERT_EQ(writes.size(), 3u);
  const uint8_t* data[] = {reinterpret_cast<uint8_t*>(longer.data()), command,
                           reinterpret_cast<uint8_t*>(after.data())};
  const uint16_t lengths[] = {20, 8, 5};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(writes[i].result, BT_SUCCESS) << i;
    EXPECT_EQ(writes[i].data, data[i]) << i;
    EXPECT_EQ(writes[i].length, lengths[i]) << i;
  }
}

// The phone goes out of range while a block is being sent: that block
// ends with WRITE 0xFFFF, the queued ones are dropped silently, the link
// ends with CLOSE.
TEST_F(RfcommTest, PeerVanishesMidWrite) {
  auto phone = JoinPhone({}, 16);
  RFCOMM_AL_HANDLE h;
  auto link = AcceptFrom(*phone, 4, &h);
  std::vector<std::string> blocks(3, std::string(1000, 'x'));
  for (auto& b : blocks) {
    ASSERT_EQ(BT_rfcomm_al_write(&h, reinterpret_cast<uint8_t*>(b.data()), 1000, nullptr),
              BT_SUCCESS);
  }
  EXPECT_GE(ReceiveAll(*link, 40).size(), 40u);  // the first block is under way
  phone->Vanish();
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_CLOSE));
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_WRITE));
  BT_rfcomm_al_shutdown();  // joins the tasks: no event can follow
  EXPECT_EQ(events_.Count(RFCOMM_AL_EVENT_WRITE), 1u);
  Event w = events_.Last(RFCOMM_AL_EVENT_WRITE);
  EXPECT_EQ(w.result, BT_FAILURE);
  EXPECT_EQ(w.data, reinterpret_cast<const uint8_t*>(blocks[0].data()));
  EXPECT_GE(w.length, 40);
  EXPECT_LT(w.length, 1000);
  EXPECT_EQ(events_.Count(RFCOMM_AL_EVENT_RESET), 0u);
}

TEST_F(RfcommTest, AcceptCancelledGivesOneEventAndFreesTheSession) {
  RFCOMM_AL_HANDLE h = NewHandle();
  ASSERT_EQ(BT_rfcomm_al_accept(&h, 9), BT_SUCCESS);
  ASSERT_TRUE(trace_.WaitFor("Awaiting connections from CLIENT"));
  EXPECT_EQ(BT_rfcomm_al_accept_cancel(9), BT_SUCCESS);
  EXPECT_TRUE(trace_.Contains("[RFCOMM_AL] -> Closing Created sockets for RFCOMM Accept\n"));
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_ACCEPT));
  EXPECT_EQ(events_.Last(RFCOMM_AL_EVENT_ACCEPT).result, RFCOMM_AL_ERR_ACCEPT_FAILED);
  // Cancelled at once, before the task ran: still one event with 0x2651.
  ASSERT_EQ(BT_rfcomm_al_accept(&h, 9), BT_SUCCESS);
  BT_rfcomm_al_accept_cancel(9);
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_ACCEPT, 2));
  EXPECT_EQ(events_.Last(RFCOMM_AL_EVENT_ACCEPT).result, RFCOMM_AL_ERR_ACCEPT_FAILED);
  // Every session is free again: four accepts fit.
  RFCOMM_AL_HANDLE hs[4];
  for (uint8_t i = 0; i < 4; ++i) {
    hs[i] = NewHandle();
    EXPECT_EQ(BT_rfcomm_al_accept(&hs[i], static_cast<uint8_t>(10 + i)), BT_SUCCESS);
  }
  BT_rfcomm_al_shutdown();
  EXPECT_EQ(events_.Count(RFCOMM_AL_EVENT_ACCEPT), 6u);
}

TEST_F(RfcommTest, FourSessionsInUseAndAFifthRefused) {
  auto phone = JoinPhone({20, 21});
  uint8_t addr[6];
  ToBytes(kPhone, addr);
  RFCOMM_AL_HANDLE hs[4];
  RFCOMM_AL_HANDLE linked;
  auto link = AcceptFrom(*phone, 1, &linked);  // a connected link
  hs[0] = NewHandle();
  ASSERT_EQ(BT_rfcomm_al_open(addr, 20, &hs[0]), BT_SUCCESS);  // another one
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_OPEN));
  for (uint8_t i = 1; i < 3; ++i) {
    hs[i] = NewHandle();
    ASSERT_EQ(BT_rfcomm_al_accept(&hs[i], static_cast<uint8_t>(1 + i)), BT_SUCCESS);
  }
  RFCOMM_AL_HANDLE fifth = NewHandle();
  EXPECT_EQ(BT_rfcomm_al_accept(&fifth, 9), BT_FAILURE);
  EXPECT_EQ(BT_rfcomm_al_open(addr, 21, &fifth), BT_FAILURE);
  EXPECT_TRUE(trace_.Contains("[RFCOMM_AL] Failed to allocate a RFCOMM session\n"));

  // A link that ends frees its session once its tasks are done.
  link->Close();
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_RESET));
  BT_rfcomm_al_accept_cancel(2);
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_ACCEPT, 2));
  EXPECT_EQ(BT_rfcomm_al_accept(&fifth, 9), BT_SUCCESS);
}

// Bytes the peer sends at once are reported only after ACCEPT; a link
// closed from inside its OPEN event ends with CLOSE.
TEST_F(RfcommTest, EventOrderAndCloseFromInsideTheOpenEvent) {
  auto phone = JoinPhone({6});
  RFCOMM_AL_HANDLE h = NewHandle();
  ASSERT_EQ(BT_rfcomm_al_accept(&h, 2), BT_SUCCESS);
  ASSERT_TRUE(trace_.WaitFor("Awaiting connections from CLIENT"));
  std::shared_ptr<air::Link> link;
  ASSERT_EQ(phone->Connect(2, &link), 0);
  SendText(*link, "early");
  EXPECT_EQ(events_.WaitForBytes(5), "early");
  std::vector<Event> all = events_.All();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].type, RFCOMM_AL_EVENT_ACCEPT);

  events_.SetHook([](const Event& e) {
    if (e.type == RFCOMM_AL_EVENT_OPEN && e.result == BT_SUCCESS) {
      RFCOMM_AL_HANDLE copy = e.handle;
      EXPECT_EQ(BT_rfcomm_al_close(&copy), BT_SUCCESS);
    }
  });
  uint8_t addr[6];
  ToBytes(kPhone, addr);
  RFCOMM_AL_HANDLE o = NewHandle();
  ASSERT_EQ(BT_rfcomm_al_open(addr, 6, &o), BT_SUCCESS);
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_CLOSE));
  EXPECT_EQ(events_.Last(RFCOMM_AL_EVENT_OPEN).result, BT_SUCCESS);
}

// A device that is not paired is disconnected at once; the accept goes on
// and takes the paired phone.
TEST_F(RfcommTest, UnpairedPeerIsRefusedAndTheAcceptKeepsWaiting) {
  air::SetAcceptUnpaired(true);  // let it through the air to the layer's own check
  air::PeerConfig stranger_config;
  stranger_config.address = 0x0000BADBADBADBADULL & 0xFFFFFFFFFFFFULL;
  stranger_config.paired = false;
  auto stranger = air::JoinInMemory(stranger_config);
  auto phone = JoinPhone();

  RFCOMM_AL_HANDLE h = NewHandle();
  ASSERT_EQ(BT_rfcomm_al_accept(&h, 12), BT_SUCCESS);
  ASSERT_TRUE(trace_.WaitFor("Awaiting connections from CLIENT"));
  std::shared_ptr<air::Link> intruder;
  ASSERT_EQ(stranger->Connect(12, &intruder), 0);
  uint8_t buffer[4];
  size_t n = 1;
  EXPECT_EQ(intruder->Receive(buffer, sizeof buffer, &n, 10000), 0);  // disconnected
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(events_.Count(RFCOMM_AL_EVENT_ACCEPT), 0u);
  EXPECT_TRUE(trace_.Contains("not paired refused"));

  std::shared_ptr<air::Link> link;
  ASSERT_EQ(phone->Connect(12, &link), 0);
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_ACCEPT));
  Event e = events_.Last(RFCOMM_AL_EVENT_ACCEPT);
  EXPECT_EQ(e.result, BT_SUCCESS);
  uint8_t expected[6];
  ToBytes(kPhone, expected);
  EXPECT_EQ(std::memcmp(e.handle.bd_addr, expected, 6), 0);
}

// A server that accepts again when its link ends (from the CLOSE or RESET
// event) never stops listening: a link that came while the first was up and
// one that comes while the user is still in the end event are both taken,
// in order, instead of being refused.
TEST_F(RfcommTest, AnAcceptAskedForWhenTheLinkEndsListensWithoutAGap) {
  struct Case {
    const char* name;
    bool peer_closes;  // the phone ends the first link (RESET) or the user does (CLOSE)
  };
  for (const Case& c : {Case{"closed here", false}, Case{"closed by the phone", true}}) {
    SCOPED_TRACE(c.name);
    auto phone = JoinPhone();
    auto second_phone = JoinPhone({}, 8192, kPhone + 1);
    auto third_phone = JoinPhone({}, 8192, kPhone + 2);
    RFCOMM_AL_HANDLE h;
    auto first = AcceptFrom(*phone, 7, &h);
    ASSERT_NE(first, nullptr);
    std::shared_ptr<air::Link> waiting;
    ASSERT_EQ(second_phone->Connect(7, &waiting), 0);  // waits while the first link is up
    SendText(*waiting, "second");
    const size_t read_before = events_.WaitForBytes(0).size();

    // The server accepts again from every end event; the third phone
    // connects during the first one, before that accept is asked for.
    std::shared_ptr<air::Link> during_end;
    int ends_seen = 0;
    RFCOMM_AL_HANDLE again[2] = {NewHandle(), NewHandle()};
    events_.SetHook([&](const Event& e) {
      if (e.type != RFCOMM_AL_EVENT_CLOSE && e.type != RFCOMM_AL_EVENT_RESET) return;
      if (ends_seen == 0) {
        EXPECT_EQ(third_phone->Connect(7, &during_end), 0);
      }
      if (ends_seen < 2) {
        EXPECT_EQ(BT_rfcomm_al_accept(&again[ends_seen], 7), BT_SUCCESS);
      }
      ++ends_seen;
    });
    const size_t accepts = events_.Count(RFCOMM_AL_EVENT_ACCEPT);
    const uint8_t end = c.peer_closes ? RFCOMM_AL_EVENT_RESET : RFCOMM_AL_EVENT_CLOSE;
    const size_t ends = events_.Count(end);
    if (c.peer_closes) {
      first->Close();
    } else {
      ASSERT_EQ(BT_rfcomm_al_close(&h), BT_SUCCESS);
    }
    ASSERT_TRUE(events_.WaitFor(end, ends + 1));
    ASSERT_NE(during_end, nullptr);
    // The link that waited comes first, its early bytes with it.
    ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_ACCEPT, accepts + 1));
    Event second = events_.Last(RFCOMM_AL_EVENT_ACCEPT);
    EXPECT_EQ(second.result, BT_SUCCESS);
    uint8_t expected[6];
    ToBytes(kPhone + 1, expected);
    EXPECT_EQ(std::memcmp(second.handle.bd_addr, expected, 6), 0);
    EXPECT_EQ(events_.WaitForBytes(read_before + 6).substr(read_before), "second");

    // Its end lets the next accept take the one that came during the first end.
    const size_t closes = events_.Count(RFCOMM_AL_EVENT_CLOSE);
    ASSERT_EQ(BT_rfcomm_al_close(&second.handle), BT_SUCCESS);
    ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_ACCEPT, accepts + 2));
    Event third = events_.Last(RFCOMM_AL_EVENT_ACCEPT);
    EXPECT_EQ(third.result, BT_SUCCESS);
    uint8_t reply[] = "ok";
    ASSERT_EQ(BT_rfcomm_al_write(&third.handle, reply, 2, nullptr), BT_SUCCESS);
    EXPECT_EQ(ReceiveAll(*during_end, 2), "ok");

    // The third one's end is not followed by an accept.
    ASSERT_EQ(BT_rfcomm_al_close(&third.handle), BT_SUCCESS);
    ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_CLOSE, closes + 2));
    BT_rfcomm_al_shutdown();
    events_.SetHook(nullptr);
    EXPECT_EQ(ends_seen, 3);
    EXPECT_EQ(bts::OpenSockets(), 0u);
    ASSERT_EQ(BT_rfcomm_al_init(), BT_SUCCESS);
  }
}

// A server that does not accept again stops listening once the link's end
// was delivered: later links are refused and one that waited is closed.
TEST_F(RfcommTest, AChannelNobodyAcceptsOnAgainStopsListeningAfterTheLinksEnd) {
  auto phone = JoinPhone();
  RFCOMM_AL_HANDLE h;
  auto first = AcceptFrom(*phone, 7, &h);
  ASSERT_NE(first, nullptr);
  std::shared_ptr<air::Link> waiting;
  ASSERT_EQ(phone->Connect(7, &waiting), 0);
  trace_.Clear();
  ASSERT_EQ(BT_rfcomm_al_close(&h), BT_SUCCESS);
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_CLOSE));
  // The read task's last trace follows the end's delivery.
  ASSERT_TRUE(trace_.WaitFor("[RFCOMM_AL] -> RFCOMM Socket Read Task."));
  uint8_t buffer[4];
  size_t n = 1;
  EXPECT_EQ(waiting->Receive(buffer, sizeof buffer, &n, 10000), 0);
  EXPECT_EQ(n, 0u);
  std::shared_ptr<air::Link> late;
  EXPECT_EQ(phone->Connect(7, &late), plat::WSAECONNREFUSED);
  EXPECT_EQ(events_.Count(RFCOMM_AL_EVENT_ACCEPT), 1u);
  // A later accept listens afresh.
  auto again = AcceptFrom(*phone, 7, &h);
  EXPECT_NE(again, nullptr);
}

TEST_F(RfcommTest, StartFailures) {
  // A task that cannot be started: the open is refused and frees its session.
  uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
  RFCOMM_AL_HANDLE h[5];
  BT_os_testing_fail_next(BT_os_testing_object::kThread, 1);
  h[0] = NewHandle();
  EXPECT_EQ(BT_rfcomm_al_open(addr, 3, &h[0]), BT_FAILURE);
  EXPECT_TRUE(trace_.Contains("[RFCOMM_AL] Could Not Create Task to Create socket\n"));
  for (uint8_t i = 0; i < 4; ++i) {
    h[i] = NewHandle();
    EXPECT_EQ(BT_rfcomm_al_accept(&h[i], static_cast<uint8_t>(i + 1)), BT_SUCCESS);
  }
  BT_rfcomm_al_shutdown();
  EXPECT_EQ(events_.Count(RFCOMM_AL_EVENT_ACCEPT), 4u);

  // A socket library that does not start, a mutex that cannot be created.
  bts::FailNext(bts::Operation::kStartup, plat::WSAENETDOWN);
  EXPECT_EQ(BT_rfcomm_al_init(), BT_FAILURE);
  EXPECT_TRUE(trace_.Contains("[RFCOMM_AL] Could NOT Initialize WinSock.dll. Error=[10050]\n"));
  BT_os_testing_fail_next(BT_os_testing_object::kMutex, 1);
  EXPECT_EQ(BT_rfcomm_al_init(), RFCOMM_AL_ERR_MUTEX_INIT);
  EXPECT_TRUE(trace_.Contains("FAILED to Initialize Mutex in RFCOMM.\n"));

  // A bind that fails gives ACCEPT with 0xFFFF.
  ASSERT_EQ(BT_rfcomm_al_init(), BT_SUCCESS);
  bts::FailNext(bts::Operation::kBind, plat::WSAEADDRINUSE);
  RFCOMM_AL_HANDLE b = NewHandle();
  ASSERT_EQ(BT_rfcomm_al_accept(&b, 5), BT_SUCCESS);
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_ACCEPT, 5));
  EXPECT_EQ(events_.Last(RFCOMM_AL_EVENT_ACCEPT).result, BT_FAILURE);
  EXPECT_TRUE(trace_.Contains("[RFCOMM_AL] Bind Failed: 10048\n"));
}

// An open that is still under way is left alone by a close; it ends on its
// own (here: a device in another process that never answers).
TEST_F(RfcommTest, CloseOnAPendingOpenChangesNothing) {
  plat::paths::ScopedTempRoot root;
  plat::ScopedWaitScale quick(10);  // the 5,000 ms answer bound becomes 500 ms
  ASSERT_EQ(air::StartUnixAir(), 0);
  constexpr Address kSilent = 0x0000515151515151ULL;
  // A device socket that takes connections and never answers.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = air::AirDirectory() + "/dev-515151515151";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);

  uint8_t bd[6];
  ToBytes(kSilent, bd);
  RFCOMM_AL_HANDLE h = NewHandle();
  ASSERT_EQ(BT_rfcomm_al_open(bd, 4, &h), BT_SUCCESS);
  ASSERT_TRUE(trace_.WaitFor("====== RFCOMM Socket Open ======"));
  EXPECT_EQ(BT_rfcomm_al_close(&h), BT_SUCCESS);
  EXPECT_FALSE(trace_.Contains("Closing the Sockets after RFCOMM Connect/Accept"));
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_OPEN));
  EXPECT_EQ(events_.Last(RFCOMM_AL_EVENT_OPEN).result, BT_FAILURE);
  EXPECT_TRUE(trace_.Contains("[RFCOMM_AL] Socket Connection Failed. Error=[10060]\n"));
  EXPECT_EQ(events_.Count(RFCOMM_AL_EVENT_CLOSE), 0u);
  close(fd);
  BT_rfcomm_al_shutdown();
  air::StopUnixAir();
}

// ---- Across two processes, with tools/peer_sim as the phone ---------------------

#ifdef QEV_PEER_SIM_PATH

// peer_sim with an inline script.
class PeerProcess : public peer_sim_testing::PeerProcess {
 public:
  PeerProcess(const std::string& dir, const std::string& script,
              const std::vector<std::string>& options)
      : peer_sim_testing::PeerProcess(QEV_PEER_SIM_PATH, peer_sim_testing::WriteScript(dir, script),
                                      options, kBound) {}
};

TEST_F(RfcommTest, ExchangeWithPeerSimulatorInAnotherProcess) {
  plat::paths::ScopedTempRoot root;
  ASSERT_EQ(air::StartUnixAir(), 0);

  // The phone connects to our channel, sends a command, reads the answer
  // and ends the link in order.
  RFCOMM_AL_HANDLE h = NewHandle();
  ASSERT_EQ(BT_rfcomm_al_accept(&h, 5), BT_SUCCESS);
  ASSERT_TRUE(trace_.WaitFor("Awaiting connections from CLIENT"));
  uint8_t answer[] = "\r\n+BRSF: 0\r\n\r\nOK\r\n";
  events_.SetHook([&answer](const Event& e) {
    if (e.type == RFCOMM_AL_EVENT_READ && e.bytes.find('\r') != std::string::npos) {
      RFCOMM_AL_HANDLE copy = e.handle;
      EXPECT_EQ(BT_rfcomm_al_write(&copy, answer, sizeof answer - 1, nullptr), BT_SUCCESS);
    }
  });
  {
    PeerProcess phone(
        root.path(),
        "connect 5\nsend AT+BRSF=0\\r\nexpect \\r\\n+BRSF: 0\\r\\n\\r\\nOK\\r\\n\nclose\n",
        {"--address", "11:22:33:44:55:66", "--name", "Phone"});
    ASSERT_TRUE(phone.started());
    ASSERT_TRUE(phone.Wait());
    EXPECT_EQ(phone.ExitCode(), 0);
  }
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_RESET));
  EXPECT_EQ(events_.WaitForBytes(10), "AT+BRSF=0\r");
  EXPECT_EQ(events_.Last(RFCOMM_AL_EVENT_WRITE).result, BT_SUCCESS);
  uint8_t expected[6];
  ToBytes(kPhone, expected);
  EXPECT_EQ(std::memcmp(events_.Last(RFCOMM_AL_EVENT_ACCEPT).handle.bd_addr, expected, 6), 0);
  events_.SetHook(nullptr);

  // We open to the second phone's channel; it answers and expects our close.
  constexpr Address kSecond = 0x0000A1A2A3A4A5A6ULL;
  PeerProcess second(root.path(), "accept 7\nexpect AT\\r\nsend \\r\\nOK\\r\\n\nexpect-closed\n",
                     {"--address", "A1:A2:A3:A4:A5:A6", "--listen", "7"});
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(air::WaitForUnixPeer(kSecond, 10000));
  uint8_t addr[6];
  ToBytes(kSecond, addr);
  RFCOMM_AL_HANDLE o = NewHandle();
  ASSERT_EQ(BT_rfcomm_al_open(addr, 7, &o), BT_SUCCESS);
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_OPEN));
  ASSERT_EQ(events_.Last(RFCOMM_AL_EVENT_OPEN).result, BT_SUCCESS);
  uint8_t at[] = "AT\r";
  ASSERT_EQ(BT_rfcomm_al_write(&o, at, 3, nullptr), BT_SUCCESS);
  EXPECT_EQ(events_.WaitForBytes(10 + 6), "AT+BRSF=0\r\r\nOK\r\n");
  ASSERT_EQ(BT_rfcomm_al_close(&o), BT_SUCCESS);
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_CLOSE));
  ASSERT_TRUE(second.Wait());
  EXPECT_EQ(second.ExitCode(), 0);

  // A phone that vanishes: the link is lost, which is CLOSE.
  trace_.Clear();
  ASSERT_EQ(BT_rfcomm_al_accept(&h, 5), BT_SUCCESS);
  ASSERT_TRUE(trace_.WaitFor("Awaiting connections from CLIENT"));
  PeerProcess third(root.path(), "connect 5\nsend x\nvanish\n", {"--address", "11:22:33:44:55:66"});
  ASSERT_TRUE(events_.WaitFor(RFCOMM_AL_EVENT_CLOSE, 2));
  ASSERT_TRUE(third.Wait());
  EXPECT_EQ(third.ExitCode(), 0);
  EXPECT_EQ(events_.Count(RFCOMM_AL_EVENT_RESET), 1u);

  BT_rfcomm_al_shutdown();
  air::StopUnixAir();
}

#endif  // QEV_PEER_SIM_PATH

}  // namespace
