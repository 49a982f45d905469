#include "platform/sim/hfp_peer_drivers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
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

}  // namespace
