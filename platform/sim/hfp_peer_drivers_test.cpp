#include "platform/sim/hfp_peer_drivers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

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
