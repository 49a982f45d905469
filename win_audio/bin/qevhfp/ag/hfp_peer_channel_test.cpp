/*
 * Runs both channels against simulated peer drivers and checks who owns the board, how its slots
 * fill and empty, what link requests carry and where MPC codes end up. Notifications run inside
 * the call that sends them, so a test can check wakes, messages and handled codes right after the
 * triggering call, without waiting. SOB tests mostly open a channel, let the peer act and read the
 * board through the channel, while a few work on the board directly. Pool use matters throughout,
 * since board and subscriber blocks are allocated by one side and may be freed by the other.
 */
#include "win_audio/bin/qevhfp/ag/hfp_peer_channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/kernel/kernel_test_support.h"
#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"
#include "platform/sim/hfp_peer_drivers.h"

namespace qev::hfp {
namespace {

using namespace plat;  // NTSTATUS values
namespace peers = hfp_peers;
using plat::hfp_peer_sim::MpcPeer;
using plat::hfp_peer_sim::SobPeer;

constexpr uint64_t kRemote = 0x00A1B2C3D4E5;
constexpr uint64_t kOther = 0x001122334455;

// Counts the wakes a channel's owner gets.
void CountWake(void* context) { ++*static_cast<int*>(context); }

class SobChannelTest : public kern::testing::PoolAccountTest {
 protected:
  kern::Status Open(SobChannel* channel, uint64_t remote, int* wakes) {
    // The device may be null here because the channel only stores it.
    return SobInitialize(channel, nullptr, remote, &CountWake, wakes);
  }
  static uint32_t TypeOf(const SobIncoming& message) { return bytes::LoadLe32(message.data()); }
  // The type of the next message for kRemote (kept in *message), 0 when none waits.
  static uint32_t NextType(SobChannel* channel, SobIncoming* message) {
    // Any failure becomes 0, a missing board or subscription included, so tests that must tell
    // these apart compare the status itself.
    return NtSuccess(SobReceiveMessage(channel, kRemote, message)) ? TypeOf(*message) : 0;
  }
};

// Runs the four combinations of who starts first and who leaves first. The board must end up
// referenced by both sides in each, and be freed by whichever holder goes last.
TEST_F(SobChannelTest, EitherSideMayStartFirstAndTheLastHolderFreesTheBoard) {
  for (bool peer_first : {true, false}) {
    for (bool peer_leaves_first : {true, false}) {
      SCOPED_TRACE(std::string(peer_first ? "peer first" : "driver first") +
                   (peer_leaves_first ? ", peer leaves first" : ", driver leaves first"));
      // The optional lets the peer be constructed after the channel has opened, which is how the
      // driver-first case arises.
      std::optional<SobPeer> peer;
      if (peer_first) peer.emplace();
      SobChannel channel;
      int wakes = 0;
      ASSERT_EQ(Open(&channel, kRemote, &wakes), STATUS_SUCCESS);
      if (!peer_first) {
        // Until the board is offered nothing is exchanged.
        SobIncoming message{};
        SobOutgoing packet{};
        bytes::StoreLe64(packet.data(), kRemote);
        // With no board yet, both calls pass a null pointer to the board functions and are refused
        // there.
        EXPECT_FALSE(NtSuccess(SobReceiveMessage(&channel, kRemote, &message)));
        EXPECT_FALSE(NtSuccess(SobSendMessage(&channel, &packet)));
        EXPECT_EQ(channel.board.load(), nullptr);
        peer.emplace();
      }
      ASSERT_EQ(channel.board.load(), peer->board());
      // One reference is the peer's and one the channel's.
      EXPECT_EQ(peer->BoardReferences(), 2);
      SobIncoming message{};
      // STATUS_UNSUCCESSFUL means the block exists but is empty; without a subscription the result
      // would be STATUS_NO_SUCH_DEVICE.
      EXPECT_EQ(SobReceiveMessage(&channel, kRemote, &message), STATUS_UNSUCCESSFUL);  // subscribed
      // When the peer stops first, the channel's reference is the last one and SobDestroy has to
      // free the board.
      if (peer_leaves_first) peer->Stop();
      EXPECT_EQ(SobDestroy(&channel), STATUS_SUCCESS);
      EXPECT_EQ(channel.board.load(), nullptr);
      if (!peer_leaves_first) {
        EXPECT_EQ(peer->Goodbyes(), 1u);
        EXPECT_EQ(peer->BoardReferences(), 1);
        peer->Stop();
      }
      // Checked inside the loop, so a leak is reported with the combination that caused it.
      EXPECT_TRUE(kern::OutstandingPool().empty()) << kern::DescribeOutstandingPool();
    }
  }
}

TEST_F(SobChannelTest, ABoardOfferedAgainIsNotCountedTwice) {
  SobPeer peer;
  SobChannel first, second;
  int wakes_first = 0, wakes_second = 0;
  ASSERT_EQ(Open(&first, kRemote, &wakes_first), STATUS_SUCCESS);
  // The second channel's hello makes the peer offer the board to both again.
  ASSERT_EQ(Open(&second, kOther, &wakes_second), STATUS_SUCCESS);
  EXPECT_EQ(peer.Hellos(), 2u);
  // One for the peer and one for each channel; counting the repeated offer to `first` would give
  // 4.
  EXPECT_EQ(peer.BoardReferences(), 3);
  // A wake reaches every channel, whoever the messages are for.
  ASSERT_TRUE(peer.GrantCredits(kOther, 1));
  EXPECT_EQ(wakes_first, 1);
  EXPECT_EQ(wakes_second, 1);
  SobIncoming message{};
  // `first` was woken too but has nothing waiting, because messages are kept in the block of the
  // address they are for.
  EXPECT_EQ(SobReceiveMessage(&first, kRemote, &message), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(SobReceiveMessage(&second, kOther, &message), STATUS_SUCCESS);
  EXPECT_EQ(TypeOf(message), peers::kSobMsgSendCredits);
  // Byte 16 carries the number of credits granted.
  EXPECT_EQ(message[16], 1);
  SobDestroy(&second);
  SobDestroy(&first);
  // Both channels have given back their references, so only the peer's is left.
  EXPECT_EQ(peer.BoardReferences(), 1);
}

TEST_F(SobChannelTest, IncomingMessagesAreTakenLowestSlotFirst) {
  SobPeer peer;
  SobChannel channel;
  int wakes = 0;
  ASSERT_EQ(Open(&channel, kRemote, &wakes), STATUS_SUCCESS);
  SobBoard* board = channel.board.load();
  // The peer fills slots 5 and 2 in that order.
  uint8_t* block = nullptr;
  // The block is found by its key, the address in its first eight bytes, since its place in the
  // table is not part of the contract.
  for (uint8_t* b : board->subscribers) {
    if (b != nullptr && bytes::LoadLe64(b) == kRemote) block = b;
  }
  ASSERT_NE(block, nullptr);
  for (uint32_t slot : {5u, 2u}) {
    // The slots follow the 8-byte key, so slot 5 starts five message lengths after it.
    uint8_t* at = block + 8 + slot * peers::kSobIncomingBytes;
    bytes::StoreLe32(at, peers::kSobMsgNoAction);
    // The address is what marks the slot as occupied; a slot with only a type would be skipped.
    bytes::StoreLe64(at + 8, kRemote);
    // The slot number is stored in the message, so the order of taking can be read back below.
    at[16] = static_cast<uint8_t>(slot);
  }
  SobIncoming message{};
  for (uint8_t expected : {2, 5}) {
    ASSERT_EQ(SobBoardTake(board, kRemote, &message), STATUS_SUCCESS);
    EXPECT_EQ(message[16], expected);
  }
  // A subscribed address with no message and an address without a block give different results.
  EXPECT_EQ(SobBoardTake(board, kRemote, &message), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(SobBoardTake(board, kOther, &message), STATUS_NO_SUCH_DEVICE);
  // Ten slots: an eleventh message waits with the peer until one is taken
  // and the peer posts again.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(peer.GrantCredits(kRemote, 1));
  // The ten slots are emptied without the eleventh message appearing, because taking from the
  // board does not notify the peer.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(SobBoardTake(board, kRemote, &message), STATUS_SUCCESS);
  EXPECT_EQ(SobBoardTake(board, kRemote, &message), STATUS_UNSUCCESSFUL);
  // This grant makes the peer post again: the message held back and the new one both reach the
  // board, hence two successful takes.
  EXPECT_TRUE(peer.GrantCredits(kRemote, 1));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(SobBoardTake(board, kRemote, &message), STATUS_SUCCESS);
  EXPECT_EQ(SobBoardTake(board, kRemote, &message), STATUS_UNSUCCESSFUL);
  SobDestroy(&channel);
}

// The table is filled with kRemote and the addresses 1 to 15, which makes sixteen, so the next
// address is refused.
TEST_F(SobChannelTest, SubscriptionsAreOnePerDeviceAndSixteenAtMost) {
  SobPeer peer;
  SobBoard* board = peer.board();
  EXPECT_EQ(SobSubscribe(board, kRemote), STATUS_SUCCESS);
  EXPECT_EQ(SobSubscribe(board, kRemote), STATUS_UNSUCCESSFUL);  // already there
  for (uint64_t remote = 1; remote < 16; ++remote) {
    EXPECT_EQ(SobSubscribe(board, remote), STATUS_SUCCESS);
  }
  EXPECT_EQ(SobSubscribe(board, kOther), STATUS_UNSUCCESSFUL);  // table full
  // Fifteen places are freed first, so the refusal below can only come from the failed allocation
  // and not from a full table.
  for (uint64_t remote = 1; remote < 16; ++remote) SobUnsubscribe(board, remote);
  {
    // The tag has to match the one SobSubscribe allocates with, or the failure would not hit the
    // subscriber block.
    kern::ScopedPoolFailure no_memory(kern::PoolTag("HVsb"));
    EXPECT_EQ(SobSubscribe(board, kOther), STATUS_UNSUCCESSFUL);
  }
  // No channel made this subscription, so no SobDestroy would free its block.
  SobUnsubscribe(board, kRemote);
}

TEST_F(SobChannelTest, APeerThatGoesAwayLeavesTheBoardWithTheDriverUntilItCloses) {
  std::optional<SobPeer> peer(std::in_place);
  SobChannel channel;
  int wakes = 0;
  ASSERT_EQ(Open(&channel, kRemote, &wakes), STATUS_SUCCESS);
  peer->Stop();
  SobOutgoing packet{};
  // The address must be nonzero, or each post would find the first slot still free and the board
  // would never fill up.
  bytes::StoreLe64(packet.data(), kRemote);
  packet[9] = 60;
  // Nobody takes the packets any more: ten slots, then refused.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(SobSendMessage(&channel, &packet), STATUS_SUCCESS);
  // The refusal comes from the full board; the board itself is still there because the channel
  // holds a reference.
  EXPECT_EQ(SobSendMessage(&channel, &packet), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(SobOpenAudioLink(&channel, 0), STATUS_SUCCESS);  // reaches no one
  // Even with the peer object gone the board must stay valid, since SobDestroy still locks and
  // unsubscribes on it.
  peer.reset();
  EXPECT_EQ(SobDestroy(&channel), STATUS_SUCCESS);  // frees the board
}

// A peer that carries the voice over the remote's connection answers an
// open request only while that connection is up (one made before waits for
// it), reports the link off when the connection ends, ends the connection
// when the driver closes the link, and hands posted packets on instead of
// keeping them.
TEST_F(SobChannelTest, ACarryingPeerFollowsTheRemotesConnection) {
  SobPeer peer;
  // Returned credits would arrive in the same incoming slots and mix with the link messages that
  // next_type reads.
  peer.SetReturnCredits(false);
  std::vector<std::vector<uint8_t>> carried;
  std::vector<uint64_t> ended;
  peer.CarryVoice(
      [&](uint64_t remote, std::vector<uint8_t> payload) {
        EXPECT_EQ(remote, kRemote);
        carried.push_back(std::move(payload));
      },
      [&](uint64_t remote) { ended.push_back(remote); });
  SobChannel channel;
  int wakes = 0;
  ASSERT_EQ(Open(&channel, kRemote, &wakes), STATUS_SUCCESS);
  SobIncoming message{};
  auto next_type = [&] { return NextType(&channel, &message); };

  // Requested before the remote is connected, so no answer may come until SetConnected below.
  ASSERT_EQ(SobOpenAudioLink(&channel, 1), STATUS_SUCCESS);
  EXPECT_EQ(next_type(), 0u);
  EXPECT_FALSE(peer.LinkOpen(kRemote));
  peer.SetConnected(kRemote, true);
  EXPECT_EQ(next_type(), peers::kSobMsgLinkParameters);
  EXPECT_TRUE(peer.LinkOpen(kRemote));
  // Codec 1 was requested, and its voice setting has to survive the wait for the connection.
  EXPECT_EQ(peer.VoiceSetting(kRemote), 0x0003);

  SobOutgoing packet{};
  bytes::StoreLe64(packet.data(), kRemote);
  // Byte 9 is the payload length and the payload starts at byte 10, so the peer must hand on
  // exactly the bytes 1, 2 and 3.
  packet[9] = 3;
  packet[10] = 1;
  packet[11] = 2;
  packet[12] = 3;
  ASSERT_EQ(SobSendMessage(&channel, &packet), STATUS_SUCCESS);
  EXPECT_EQ(carried, (std::vector<std::vector<uint8_t>>{{1, 2, 3}}));
  EXPECT_TRUE(peer.Packets().empty());

  peer.SetConnected(kRemote, false);
  EXPECT_EQ(next_type(), peers::kSobMsgLinkOnOff);
  // A zero in byte 16 reports the link as off.
  EXPECT_EQ(message[16], 0);
  EXPECT_FALSE(peer.LinkOpen(kRemote));
  // The connection was lost on the remote's side, so the peer must not ask for it to be ended;
  // that is kept for a close by the driver.
  EXPECT_TRUE(ended.empty());

  peer.SetConnected(kRemote, true);
  ASSERT_EQ(SobOpenAudioLink(&channel, 0), STATUS_SUCCESS);
  EXPECT_EQ(next_type(), peers::kSobMsgLinkParameters);
  // The second link uses codec 0, which shows that the setting comes from the new request and not
  // from the earlier one.
  EXPECT_EQ(peer.VoiceSetting(kRemote), 0x0060);
  ASSERT_EQ(SobCloseAudioLink(&channel), STATUS_SUCCESS);
  EXPECT_EQ(next_type(), peers::kSobMsgLinkOnOff);
  EXPECT_EQ(ended, std::vector<uint64_t>{kRemote});
  // Closing yields a single link-off message, although the connection ends along with the link.
  EXPECT_EQ(next_type(), 0u);
  SobDestroy(&channel);
}

// The driver may ask again for a link that is open: the peer answers again,
// but names only the link's opening and its end, one each.
TEST_F(SobChannelTest, ACarryingPeerAnswersASecondOpenOfItsLinkWithoutANewLink) {
  const plat::debug_output::Capture trace;
  SobPeer peer;
  peer.SetReturnCredits(false);
  peer.CarryVoice([](uint64_t, std::vector<uint8_t>) {}, [](uint64_t) {});
  SobChannel channel;
  int wakes = 0;
  ASSERT_EQ(Open(&channel, kRemote, &wakes), STATUS_SUCCESS);
  SobIncoming message{};
  auto next_type = [&] { return NextType(&channel, &message); };
  peer.SetConnected(kRemote, true);
  // Each answer is read before the next request, so the second one proves that the peer replied
  // again for an open link.
  for (int open = 0; open < 2; ++open) {
    ASSERT_EQ(SobOpenAudioLink(&channel, 1), STATUS_SUCCESS);
    EXPECT_EQ(next_type(), peers::kSobMsgLinkParameters);
  }
  peer.SetConnected(kRemote, false);
  EXPECT_EQ(next_type(), peers::kSobMsgLinkOnOff);
  // Two requests were answered, yet the trace names one opening and one loss.
  EXPECT_EQ(trace.Count("voice link: open to"), 1u);
  EXPECT_EQ(trace.Count("voice link: lost with"), 1u);
  SobDestroy(&channel);
}

TEST_F(SobChannelTest, OpenRequestsCarryTheCodecsLinkSettings) {
  // Codec 7 stands for an unknown one: its three codec settings are expected to stay zero while
  // the other fields, checked below, are the same as for known codecs.
  struct Case {
    uint32_t codec;
    uint16_t latency;
    uint16_t voice;
    uint8_t retransmission;
  } cases[] = {{0, 7, 0x0060, 1}, {1, 13, 0x0003, 2}, {7, 0, 0, 0}};
  SobPeer peer;
  SobChannel channel;
  int wakes = 0;
  ASSERT_EQ(Open(&channel, kRemote, &wakes), STATUS_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    ASSERT_EQ(SobOpenAudioLink(&channel, c.codec), STATUS_SUCCESS);
    // The latest request is the one just made, because the open call notifies the peer before it
    // returns.
    const auto record = peer.Opens().back().record;
    EXPECT_EQ(bytes::LoadLe64(record.data()), kRemote);
    EXPECT_EQ(bytes::LoadLe32(record.data() + 8), 8000u);
    EXPECT_EQ(bytes::LoadLe32(record.data() + 12), 8000u);
    EXPECT_EQ(bytes::LoadLe16(record.data() + 16), c.latency);
    EXPECT_EQ(bytes::LoadLe16(record.data() + 18), c.voice);
    EXPECT_EQ(record[20], c.retransmission);
    EXPECT_EQ(record[21], 0);
    EXPECT_EQ(bytes::LoadLe16(record.data() + 22), 0x038D);
    // The peer answers with the link's parameters.
    SobIncoming message{};
    // Taking the answer in each round also leaves the board empty for the next codec.
    ASSERT_EQ(SobReceiveMessage(&channel, kRemote, &message), STATUS_SUCCESS);
    EXPECT_EQ(TypeOf(message), peers::kSobMsgLinkParameters);
    EXPECT_EQ(message[16], 0);
    EXPECT_EQ(bytes::LoadLe16(message.data() + 20), 30);
  }
  ASSERT_EQ(SobCloseAudioLink(&channel), STATUS_SUCCESS);
  EXPECT_EQ(peer.Closes(), std::vector<uint64_t>{kRemote});
  SobIncoming message{};
  ASSERT_EQ(SobReceiveMessage(&channel, kRemote, &message), STATUS_SUCCESS);
  EXPECT_EQ(TypeOf(message), peers::kSobMsgLinkOnOff);
  EXPECT_EQ(message[16], 0);
  // Three link answers and one link-off message, each of which woke the channel.
  EXPECT_GE(wakes, 4);
  SobDestroy(&channel);
  // A closed channel asks nothing of the peer.
  EXPECT_EQ(SobOpenAudioLink(&channel, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SobCloseAudioLink(&channel), STATUS_INVALID_PARAMETER);
}

TEST_F(SobChannelTest, MissingArgumentsAreRefused) {
  SobIncoming in{};
  SobOutgoing out{};
  SobPeer peer;
  EXPECT_EQ(SobInitialize(nullptr, nullptr, kRemote, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SobDestroy(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SobOpenAudioLink(nullptr, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SobReceiveMessage(nullptr, kRemote, &in), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SobSendMessage(nullptr, &out), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SobSubscribe(nullptr, kRemote), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SobBoardPost(peer.board(), nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SobBoardTake(peer.board(), kRemote, nullptr), STATUS_INVALID_PARAMETER);
  // The board is a real one, so a reference taken by mistake would show in the count checked next.
  SobCallback(nullptr, reinterpret_cast<void*>(uintptr_t{2}), peer.board());  // ignored
  EXPECT_EQ(peer.BoardReferences(), 1);
}

// ---- MPC channel --------------------------------------------------------------------

struct Handled {
  std::vector<uint32_t> codes;
};
// Codes are appended in order of arrival, so a test can compare order and number at once.
void Handle(void* context, uint32_t code) { static_cast<Handled*>(context)->codes.push_back(code); }

class MpcChannelTest : public kern::testing::PoolAccountTest {};

// Packing only reads the address, so the channel is never opened here.
TEST_F(MpcChannelTest, AddressAndCodeTravelAsTwoValues) {
  MpcChannel channel;
  channel.remote = 0xA1B2C3D4E5F6;
  uintptr_t first = 0, second = 0;
  ASSERT_EQ(MpcPackBthAddr(&channel, 7, &first, &second), STATUS_SUCCESS);
  // The upper half 0xA1B2 sits above the 16-bit code 0x0007, and the remaining 0xC3D4E5F6 is the
  // second value.
  EXPECT_EQ(first, 0xA1B20007u);
  EXPECT_EQ(second, 0xC3D4E5F6u);
  EXPECT_EQ(peers::MpcAddressOf(first, second), channel.remote);
  EXPECT_EQ(peers::MpcCodeOf(first), 7u);
  EXPECT_EQ(MpcPackBthAddr(nullptr, 7, &first, &second), STATUS_INVALID_PARAMETER);
}

TEST_F(MpcChannelTest, ThePeersCodesReachTheHandlerOnlyForThisDevice) {
  MpcPeer peer;
  MpcChannel channel;
  Handled handled;
  // Before it opens a channel sends nothing.
  EXPECT_EQ(MpcSendIndication(&channel, 4), STATUS_SUCCESS);
  // Code 0 is refused even on a closed channel, because the code is checked before the callback
  // object.
  EXPECT_EQ(MpcSendIndication(&channel, 0), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(MpcInitialize(&channel, kRemote, &Handle, &handled), STATUS_SUCCESS);
  EXPECT_EQ(channel.state.load(), kMpcRegistered);
  // The channel receives its own hello as well, but code 1 goes to the second handler, which is
  // null, so nothing is recorded in `handled`.
  EXPECT_EQ(peer.Indications(kRemote), std::vector<uint32_t>{1});  // hello only

  peer.ReportOtherProfile(kRemote, true);         // 6
  peer.ReportOtherProfile(kRemote, false);        // 5
  peer.ReportOtherProfile(kRemote, false, true);  // 11
  peer.QueryState(kRemote);                       // 2
  peer.QueryState(kRemote, true);                 // 9
  peer.ReportOtherProfile(kOther, true);          // another device's
  uintptr_t first = 0, second = 0;
  peers::MpcPack(12, kRemote, &first, &second);
  peer.NotifyRaw(first, second);                       // no such code
  // Clearing the low 16 bits keeps the address valid and makes only the code 0, so the code check
  // is what drops it.
  peer.NotifyRaw(first & ~uintptr_t{0xFFFF}, second);  // code 0
  peer.NotifyRaw(0, second);
  // Only the first five calls count: the other device's report fails the address check, 12 lies
  // above the highest code, and the last two carry a zero code or a zero first value.
  EXPECT_EQ(handled.codes, (std::vector<uint32_t>{6, 5, 11, 2, 9}));

  ASSERT_EQ(MpcDestroy(&channel, 10), STATUS_SUCCESS);
  // The final code is sent while the channel is still registered, so the peer sees 10 after the
  // hello.
  EXPECT_EQ(peer.Indications(kRemote), (std::vector<uint32_t>{1, 10}));
  peer.ReportOtherProfile(kRemote, true);
  EXPECT_EQ(handled.codes.size(), 5u);  // unregistered
  EXPECT_EQ(MpcDestroy(nullptr, 10), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace qev::hfp
