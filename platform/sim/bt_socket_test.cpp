/*
 * Drives the simulated Bluetooth socket layer from the local side, with the simulated air
 * supplying the far end. Each fixture test runs between a Startup and a Cleanup, in a world that
 * begins with one radio. Socket calls report failure by their return value, and LastError is read
 * straight afterwards for the reason; Startup instead returns the error code itself. The
 * connection test joins a headset to the air and works both ends, so bytes sent on the socket are
 * checked on the headset's link.
 */
#include "platform/bt/bt_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/bt/bt.h"
#include "platform/sim/bt_air.h"

namespace {

using namespace plat;
namespace bts = plat::bt_socket;

constexpr bt::Address kRadio = 0x0000A1B2C3D4E5ULL;
constexpr bt::Address kHeadset = 0x0000665544332211ULL;

class BtSocketTest : public ::testing::Test {
 protected:
  // The first reset drops whatever an earlier test left in the shared world. If Startup fails, the
  // fatal assertion keeps the test body from running.
  void SetUp() override {
    bt::ResetWorld();
    bt::AddRadio(kRadio, L"radio");
    ASSERT_EQ(bts::Startup(0x0202), 0);
  }
  // This Cleanup pairs with the Startup in SetUp, so a test that cleans up by itself has to start
  // the library again before it ends.
  void TearDown() override {
    bts::Cleanup();
    bt::ResetWorld();
  }
  static bts::Socket NewSocket() {
    return bts::Open(bts::kAfBth, bts::kSockStream, bts::kBthProtoRfcomm);
  }
};

TEST_F(BtSocketTest, LibraryStartAndSocketKinds) {
  EXPECT_EQ(bts::Startup(0x0101), bts::kWsaVersionNotSupported);
  // The injected error is used up by one Startup: the same version succeeds in SetUp and again
  // further down.
  bts::FailNext(bts::Operation::kStartup, WSAENETDOWN);
  EXPECT_EQ(bts::Startup(0x0202), WSAENETDOWN);
  // Each of these two opens differs from NewSocket in a single argument, which ties each error to
  // that argument.
  EXPECT_EQ(bts::Open(2, bts::kSockStream, bts::kBthProtoRfcomm), bts::kInvalidSocket);
  EXPECT_EQ(bts::LastError(), WSAEAFNOSUPPORT);
  EXPECT_EQ(bts::Open(bts::kAfBth, 2, bts::kBthProtoRfcomm), bts::kInvalidSocket);
  EXPECT_EQ(bts::LastError(), bts::kWsaProtoNotSupported);

  // One Cleanup is enough, because the two failed Startup calls above do not count as starts. The
  // second Cleanup below therefore has nothing to end and fails.
  ASSERT_EQ(bts::Cleanup(), 0);  // the library is down now
  EXPECT_EQ(NewSocket(), bts::kInvalidSocket);
  EXPECT_EQ(bts::LastError(), bts::kWsaNotInitialised);
  EXPECT_EQ(bts::Cleanup(), bts::kSocketError);
  ASSERT_EQ(bts::Startup(0x0202), 0);

  bts::Socket s = NewSocket();
  ASSERT_NE(s, bts::kInvalidSocket);
  bts::ProtocolInfo info;
  ASSERT_EQ(bts::GetProtocolInfo(s, &info), 0);
  // Plain numbers hold the library's constants to the Windows values: 32 for the Bluetooth address
  // family, 3 for RFCOMM.
  EXPECT_EQ(info.address_family, 32);
  EXPECT_EQ(info.protocol, 3);
  // Compared as a difference, so the counter need not begin at zero. Of the two closes only the
  // second, on a dead handle, adds one.
  const size_t before = bts::InvalidCloses();
  EXPECT_EQ(bts::Close(s), 0);
  EXPECT_EQ(bts::Close(s), bts::kSocketError);
  EXPECT_EQ(bts::LastError(), WSAENOTSOCK);
  EXPECT_EQ(bts::InvalidCloses(), before + 1);
}

TEST_F(BtSocketTest, BindListenAcceptAndErrors) {
  bts::Socket a = NewSocket(), b = NewSocket(), c = NewSocket();
  bts::SockAddrBth addr;
  addr.port = 6;
  ASSERT_EQ(bts::Bind(a, addr), 0);
  EXPECT_EQ(bts::Bind(b, addr), bts::kSocketError);
  EXPECT_EQ(bts::LastError(), WSAEADDRINUSE);
  // RFCOMM channels run from 1 to 30, so 31 is just out of range. Neither failed bind spoils the
  // socket: b still binds below.
  addr.port = 31;
  EXPECT_EQ(bts::Bind(b, addr), bts::kSocketError);
  EXPECT_EQ(bts::LastError(), WSAEINVAL);
  addr.port = bts::kAnyPort;
  ASSERT_EQ(bts::Bind(b, addr), 0);
  bts::SockAddrBth name;
  ASSERT_EQ(bts::GetSockName(b, &name), 0);
  EXPECT_EQ(name.address, kRadio);
  // Channel 6 belongs to a, and the automatic choice lands on 1. GetSockName reports the chosen
  // channel, not kAnyPort.
  EXPECT_EQ(name.port, 1u);
  EXPECT_EQ(bts::GetSockName(c, &name), bts::kSocketError);
  EXPECT_EQ(bts::Accept(a, nullptr), bts::kInvalidSocket);  // not listening
  EXPECT_EQ(bts::LastError(), WSAEINVAL);

  // An accept ends when its socket is closed.
  ASSERT_EQ(bts::Listen(a, 10), 0);
  // Stays 0 if the accept returns a socket, and the check after the join then fails.
  std::atomic<int> error{0};
  std::thread acceptor([&] {
    if (bts::Accept(a, nullptr) == bts::kInvalidSocket) error = bts::LastError();
  });
  EXPECT_EQ(bts::Shutdown(a, bts::kShutdownBoth), bts::kSocketError);  // not connected
  EXPECT_EQ(bts::LastError(), WSAENOTCONN);
  // The close has to wake a waiting accept; otherwise the join below would never return.
  bts::Close(a);
  acceptor.join();
  // WSAEINTR when the accept was waiting, WSAENOTSOCK when it came later.
  EXPECT_TRUE(error.load() == WSAEINTR || error.load() == WSAENOTSOCK) << error.load();
  bts::Close(b);
  bts::Close(c);

  bt::RemoveRadio(kRadio);
  bts::Socket d = NewSocket();
  // Closing a gave channel 6 back, so this bind fails for want of a radio and not because the
  // channel is taken.
  addr.port = 6;
  EXPECT_EQ(bts::Bind(d, addr), bts::kSocketError);
  EXPECT_EQ(bts::LastError(), WSAENETDOWN);
  bts::Close(d);
}

// A socket closed by one thread while another binds, listens and accepts
// on it: each call fails as on a closed socket or ends with the close, and
// the channel is free again at once.
TEST_F(BtSocketTest, ASocketClosedDuringItsSetUpLeavesNothingHeld) {
  // Nothing synchronises the close with the set-up thread. Many rounds let it fall before, between
  // or during the bind, listen and accept.
  for (int round = 0; round < 300; ++round) {
    const bts::Socket s = NewSocket();
    ASSERT_NE(s, bts::kInvalidSocket);
    std::thread setup([s] {
      bts::SockAddrBth addr;
      addr.port = 6;
      if (bts::Bind(s, addr) != 0 || bts::Listen(s, 1) != 0) return;
      (void)bts::Accept(s, nullptr);
    });
    ASSERT_EQ(bts::Close(s), 0);
    // Joined before the next socket is opened, so the thread cannot act on a handle value that
    // might be given out again.
    setup.join();
    const bts::Socket again = NewSocket();
    bts::SockAddrBth addr;
    addr.port = 6;
    // A bind that kept channel 6 after its socket was closed would show here as WSAEADDRINUSE.
    ASSERT_EQ(bts::Bind(again, addr), 0) << round << ": " << bts::LastError();
    ASSERT_EQ(bts::Close(again), 0);
  }
}

TEST_F(BtSocketTest, ConnectSendReceiveShutdown) {
  bt_air::PeerConfig config;
  config.address = kHeadset;
  // The headset listens on channel 2 only, and its one service record leads from 0x111E to that
  // channel.
  config.listen = {2};
  config.records = {{bt::Guid::FromShort(0x111E), 2}};
  auto headset = bt_air::JoinInMemory(config);

  bts::SockAddrBth target;
  target.address = 0x0000010203040506ULL;  // nobody there
  target.port = 2;
  // The same socket goes through three failed connects and then succeeds: a failed connect leaves
  // it usable.
  bts::Socket s = NewSocket();
  EXPECT_EQ(bts::Connect(s, target), bts::kSocketError);
  EXPECT_EQ(bts::LastError(), WSAETIMEDOUT);
  target.address = kHeadset;
  // The headset is there but does not listen on 3, so the answer is a refusal, where the absent
  // address gave a timeout.
  target.port = 3;
  EXPECT_EQ(bts::Connect(s, target), bts::kSocketError);
  EXPECT_EQ(bts::LastError(), WSAECONNREFUSED);
  // Port 0 asks for a lookup by service class. The headset has no record for 0x1112, so the
  // connect ends at the lookup.
  target.port = 0;
  target.service_class = bt::Guid::FromShort(0x1112);
  EXPECT_EQ(bts::Connect(s, target), bts::kSocketError);
  EXPECT_EQ(bts::LastError(), bts::kWsaServiceNotFound);
  // Port 0 with the hands-free class: the channel comes from SDP.
  target.service_class = bt::Guid::FromShort(0x111E);
  ASSERT_EQ(bts::Connect(s, target), 0);
  EXPECT_EQ(bts::Connect(s, target), bts::kSocketError);
  EXPECT_EQ(bts::LastError(), WSAEISCONN);
  bts::SockAddrBth peer;
  ASSERT_EQ(bts::GetPeerName(s, &peer), 0);
  EXPECT_EQ(peer.address, kHeadset);
  // The target still says port 0; the peer name carries the channel that the lookup found.
  EXPECT_EQ(peer.port, 2u);

  std::shared_ptr<bt_air::Link> link;
  ASSERT_EQ(headset->Accept(2, &link, 5000), 0);
  // Eleven visible characters and the carriage return make 12 bytes; the string's terminating zero
  // is not sent.
  ASSERT_EQ(bts::Send(s, "AT+CKPD=200\r", 12), 12);
  uint8_t buffer[32];
  size_t n = 0;
  ASSERT_EQ(link->Receive(buffer, sizeof buffer, &n, 5000), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), "AT+CKPD=200\r");
  size_t sent = 0;
  ASSERT_EQ(link->Send(reinterpret_cast<const uint8_t*>("OK"), 2, &sent), 0);
  char text[8];
  // Returns the two bytes that are there without waiting to fill the buffer of eight.
  EXPECT_EQ(bts::Receive(s, text, sizeof text), 2);

  // Shutting the receive down fails later receives; sending still works.
  ASSERT_EQ(bts::Shutdown(s, bts::kShutdownReceive), 0);
  EXPECT_EQ(bts::Receive(s, text, sizeof text), bts::kSocketError);
  EXPECT_EQ(bts::LastError(), WSAESHUTDOWN);
  EXPECT_EQ(bts::Send(s, "x", 1), 1);
  ASSERT_EQ(bts::Shutdown(s, bts::kShutdownSend), 0);
  EXPECT_EQ(bts::Send(s, "x", 1), bts::kSocketError);
  EXPECT_EQ(bts::LastError(), WSAESHUTDOWN);
  // The headset reads the byte and then the orderly end.
  ASSERT_EQ(link->Receive(buffer, sizeof buffer, &n, 5000), 0);
  // Only the byte sent before the send side was shut down arrives; the refused one never does.
  EXPECT_EQ(n, 1u);
  // A successful receive of zero bytes marks the orderly end, unlike the reset that follows a
  // vanished headset.
  ASSERT_EQ(link->Receive(buffer, sizeof buffer, &n, 5000), 0);
  EXPECT_EQ(n, 0u);
  bts::Close(s);

  // A headset that goes away: sends and receives fail with WSAECONNRESET.
  bts::Socket t = NewSocket();
  target.port = 2;
  ASSERT_EQ(bts::Connect(t, target), 0);
  // Accepted first, so that the headset vanishes from an established connection.
  ASSERT_EQ(headset->Accept(2, &link, 5000), 0);
  headset->Vanish();
  EXPECT_EQ(bts::Receive(t, text, sizeof text), bts::kSocketError);
  EXPECT_EQ(bts::LastError(), WSAECONNRESET);
  EXPECT_EQ(bts::Send(t, "x", 1), bts::kSocketError);
  EXPECT_EQ(bts::LastError(), WSAECONNRESET);
  bts::Close(t);

  bts::FailNext(bts::Operation::kConnect, WSAETIMEDOUT);
  bts::Socket u = NewSocket();
  EXPECT_EQ(bts::Connect(u, target), bts::kSocketError);
  EXPECT_EQ(bts::LastError(), WSAETIMEDOUT);
  bts::Close(u);
}

TEST_F(BtSocketTest, ServiceRecords) {
  const uint8_t record[] = {0x35, 0x05, 0x09, 0x00, 0x00, 0x0A, 0x00};
  uint64_t handle = 0;
  ASSERT_EQ(bts::RegisterService(record, sizeof record, &handle), 0);
  bool found = false;
  // The record is found by its handle, and its bytes must equal the registered ones exactly.
  for (const auto& r : bt_air::LocalRecords()) {
    if (r.handle == handle) found = r.bytes == std::vector<uint8_t>(record, record + sizeof record);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(bts::DeleteService(handle), 0);
  // The first delete ends the handle, so a repeat finds no service.
  EXPECT_EQ(bts::DeleteService(handle), bts::kSocketError);
  EXPECT_EQ(bts::LastError(), bts::kWsaServiceNotFound);
}

}  // namespace
