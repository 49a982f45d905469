#include "platform/sim/hfp_peer_drivers.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/interfaces/hfp_peers.h"
#include "platform/kernel/kernel.h"
#include "platform/os/bytes.h"

namespace {

using plat::hfp_peer_sim::MpcPeer;
using plat::hfp_peer_sim::SobPeer;

void* AsArgument(uintptr_t value) { return reinterpret_cast<void*>(value); }

std::shared_ptr<plat::kernel::CallbackObject> Open(const wchar_t* name) {
  std::shared_ptr<plat::kernel::CallbackObject> object;
  EXPECT_EQ(0, plat::kernel::OpenCallbackObject(name, false, true, &object));
  return object;
}

// The voice-link peers live as long as the service and see every headset's
// link opened and closed and every hands-free change: what they keep of
// those is the latest, not all.
TEST(HfpPeerDrivers, TheSobPeerKeepsOnlyItsLatestOpensAndCloses) {
  SobPeer peer;
  auto object = Open(hfp_peers::kSobCallbackName);
  ASSERT_NE(nullptr, object);
  const uint64_t made = SobPeer::kHistory + 10;
  for (uint64_t remote = 1; remote <= made; ++remote) {
    uint8_t record[hfp_peers::kSobScoParametersBytes] = {};
    plat::bytes::StoreLe64(record + hfp_peers::kSobScoAddress, remote);
    plat::bytes::StoreLe16(record + hfp_peers::kSobScoVoiceSetting, static_cast<uint16_t>(remote));
    object->Notify(AsArgument(hfp_peers::kSobOpenLink), record);
    uint8_t address[8];
    plat::bytes::StoreLe64(address, remote);
    object->Notify(AsArgument(hfp_peers::kSobCloseLink), address);
  }
  const auto opens = peer.Opens();
  ASSERT_EQ(SobPeer::kHistory, opens.size());
  EXPECT_EQ(11u, opens.front().remote);
  EXPECT_EQ(made, opens.back().remote);
  EXPECT_EQ(static_cast<uint16_t>(made), peer.VoiceSetting(made));
  const auto closes = peer.Closes();
  ASSERT_EQ(SobPeer::kHistory, closes.size());
  EXPECT_EQ(11u, closes.front());
  EXPECT_EQ(made, closes.back());
}

TEST(HfpPeerDrivers, TheMpcPeerKeepsOnlyItsLatestIndications) {
  MpcPeer peer;
  auto object = Open(hfp_peers::kMpcCallbackName);
  ASSERT_NE(nullptr, object);
  const uint64_t remote = 0x665544332211;
  const size_t made = MpcPeer::kHistory + 10;
  for (size_t i = 0; i < made; ++i) {
    uintptr_t first = 0, second = 0;
    // The first ten differ from the rest.
    hfp_peers::MpcPack(i < 10 ? hfp_peers::kMpcHandsFreeOff : hfp_peers::kMpcHandsFreeOn, remote,
                       &first, &second);
    object->Notify(AsArgument(first), AsArgument(second));
  }
  const auto indications = peer.Indications(remote);
  ASSERT_EQ(MpcPeer::kHistory, indications.size());
  for (uint32_t code : indications) EXPECT_EQ(hfp_peers::kMpcHandsFreeOn, code);
}

}  // namespace

namespace {

// The driver's side of a subscriber block: it takes the lowest occupied
// slot first; the peer must therefore keep the oldest message lowest.
class SubscriberBlock {
 public:
  SubscriberBlock(hfp_peers::SobBoard* board, uint64_t remote) : board_(board) {
    plat::bytes::StoreLe64(block_.data(), remote);
    std::lock_guard<std::mutex> held(board_->lock);
    board_->subscribers[0] = block_.data();
  }
  ~SubscriberBlock() {
    std::lock_guard<std::mutex> held(board_->lock);
    board_->subscribers[0] = nullptr;
  }
  // The values (byte 16) of the messages taken, at most `most`.
  std::vector<uint8_t> Take(size_t most) {
    std::vector<uint8_t> values;
    std::lock_guard<std::mutex> held(board_->lock);
    while (values.size() < most) {
      uint8_t* taken = nullptr;
      for (size_t i = 0; i < hfp_peers::kSobIncomingSlots && taken == nullptr; ++i) {
        uint8_t* slot = block_.data() + 8 + i * hfp_peers::kSobIncomingBytes;
        if (plat::bytes::LoadLe64(slot + hfp_peers::kSobIncomingAddressOffset) != 0) taken = slot;
      }
      if (taken == nullptr) break;
      values.push_back(taken[hfp_peers::kSobIncomingValueOffset]);
      std::memset(taken, 0, hfp_peers::kSobIncomingBytes);
    }
    return values;
  }

 private:
  hfp_peers::SobBoard* const board_;
  std::array<uint8_t, hfp_peers::kSobSubscriberBytes> block_{};
};

// A driver that is late taking its messages (more arrive than its ten slots
// hold, and arrive while it takes some) still gets every one, in the order
// they were posted.
TEST(HfpPeerDrivers, TheSobPeersMessagesReachALateDriverInOrder) {
  SobPeer peer;
  const uint64_t remote = 0x665544332211;
  SubscriberBlock driver(peer.board(), remote);
  uint8_t next = 1;
  std::vector<uint8_t> credits;  // in the order the driver took them
  auto take = [&](size_t most) {
    for (uint8_t v : driver.Take(most)) {
      if (v != 0) credits.push_back(v);  // 0: a post that only moves the waiting ones on
    }
  };
  auto post = [&](int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(peer.GrantCredits(remote, next++));
  };
  post(25);  // the driver takes none meanwhile
  EXPECT_GT(peer.BoardFull(remote), 0u);
  take(3);
  post(5);
  for (int round = 0; round < 10 && credits.size() < 30; ++round) {
    take(hfp_peers::kSobIncomingSlots);
    ASSERT_TRUE(peer.GrantCredits(remote, 0));
  }
  std::vector<uint8_t> expected(30);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(expected, credits);
  EXPECT_FALSE(peer.GrantCredits(remote + 1, 1));  // no driver listens for it
}

// A driver's thread that notifies holds the callback object while the
// callbacks run. A peer that wakes the driver from its own thread posts
// without waiting for that thread, and the driver is woken once the object
// is free.
constexpr uintptr_t kDriversOwnCode = 0x7F;  // the peer ignores it

struct HeldDriver {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool release = false;
  int wakes = 0;

  static void Callback(void* context, void* argument1, void*) {
    auto* self = static_cast<HeldDriver*>(context);
    const auto code = reinterpret_cast<uintptr_t>(argument1);
    std::unique_lock<std::mutex> held(self->mutex);
    if (code == hfp_peers::kSobWaiting) ++self->wakes;
    if (code == kDriversOwnCode) {
      self->holding = true;
      self->changed.notify_all();
      self->changed.wait(held, [self] { return self->release; });
    }
    self->changed.notify_all();
  }
};

TEST(HfpPeerDrivers, ASobPeerWakingFromItsOwnThreadPostsWhileADriverThreadHoldsTheObject) {
  SobPeer peer;
  peer.WakeFromOwnThread();
  const uint64_t remote = 0x665544332211;
  SubscriberBlock board(peer.board(), remote);
  auto object = Open(hfp_peers::kSobCallbackName);
  ASSERT_NE(nullptr, object);
  HeldDriver driver;
  const auto registration = object->Register(&HeldDriver::Callback, &driver);
  std::thread holder([&] { object->Notify(AsArgument(kDriversOwnCode), nullptr); });
  {
    std::unique_lock<std::mutex> held(driver.mutex);
    driver.changed.wait(held, [&] { return driver.holding; });
  }

  auto posted = std::async(std::launch::async, [&] { return peer.GrantCredits(remote, 7); });
  const bool returned = posted.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> held(driver.mutex);
    driver.release = true;
  }
  driver.changed.notify_all();
  holder.join();
  EXPECT_TRUE(returned) << "the post waited for the driver's thread";
  EXPECT_TRUE(posted.get());
  {
    std::unique_lock<std::mutex> held(driver.mutex);
    EXPECT_TRUE(
        driver.changed.wait_for(held, std::chrono::seconds(10), [&] { return driver.wakes > 0; }));
  }
  EXPECT_EQ(std::vector<uint8_t>{7}, board.Take(hfp_peers::kSobIncomingSlots));
  object->Unregister(registration);
}

}  // namespace
