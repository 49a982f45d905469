#include "tools/peer_sim/script.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "platform/bt/bt.h"
#include "platform/bt/bt_socket.h"
#include "platform/interfaces/qevhfp.h"
#include "platform/os/devio.h"
#include "platform/os/paths.h"
#include "platform/sim/bt_peer_interfaces.h"
#include "win_audio/bin/qevsdp/sdp_records.h"

namespace {

namespace bts = plat::bt_socket;

// A fresh world with a radio, and the configuration of a paired phone to
// join it in memory.
plat::bt_air::PeerConfig FreshWorldAndPhone() {
  plat::bt::ResetWorld();
  plat::bt::AddRadio(0x0000AABBCCDDEEFFULL, L"radio");
  plat::bt_air::PeerConfig config;
  config.address = 0x112233445566ULL;
  config.name = "phone";
  return config;
}

TEST(PeerSimScript, ParsesCommandsAndRefusesUnknownOnes) {
  std::vector<peer_sim::Command> commands;
  std::string error;
  ASSERT_TRUE(peer_sim::ParseScript("# phone\n\nconnect 3 as mns\nsend AT\\r\n  close\n", &commands,
                                    &error));
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].line, 3);
  EXPECT_EQ(commands[0].verb, "connect");
  EXPECT_EQ(commands[0].argument, "3 as mns");
  EXPECT_EQ(commands[2].verb, "close");

  EXPECT_FALSE(peer_sim::ParseScript("dial 123\n", &commands, &error));
  EXPECT_NE(error.find("line 1"), std::string::npos);
  EXPECT_FALSE(peer_sim::ParseScript("send\n", &commands, &error));

  // The audio verbs: sco-open takes nothing, "refused" or "fails".
  ASSERT_TRUE(peer_sim::ParseScript("sco-open\nsco-open refused\nsco-open fails\nsco-close\n",
                                    &commands, &error))
      << error;
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0].argument, "");
  EXPECT_EQ(commands[1].argument, "refused");
  EXPECT_EQ(commands[2].argument, "fails");
  EXPECT_FALSE(peer_sim::ParseScript("sco-open\nsco-open refuse\n", &commands, &error));
  EXPECT_NE(error.find("line 2: \"sco-open\" does not take \"refuse\""), std::string::npos)
      << error;

  // The sideband, pause and closing verbs each need their argument.
  ASSERT_TRUE(
      peer_sim::ParseScript("pause 200\nsideband-wav a.wav\nl2cap-close 19\n", &commands, &error))
      << error;
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[1].argument, "a.wav");
  for (const char* bare : {"pause\n", "sideband-wav\n", "l2cap-close\n"}) {
    EXPECT_FALSE(peer_sim::ParseScript(bare, &commands, &error)) << bare;
  }
}

TEST(PeerSimScript, DecodesEscapes) {
  std::string bytes, error;
  ASSERT_TRUE(peer_sim::DecodeText("A\\r\\n\\x00\\xfF\\\\", &bytes, &error));
  EXPECT_EQ(bytes, std::string("A\r\n\x00\xff\\", 6));
  EXPECT_FALSE(peer_sim::DecodeText("\\x4", &bytes, &error));
  EXPECT_FALSE(peer_sim::DecodeText("\\q", &bytes, &error));
  EXPECT_FALSE(peer_sim::DecodeText("end\\", &bytes, &error));
}

// The script plays a phone against a local socket in memory.
TEST(PeerSimScript, RunsAgainstLocalSocket) {
  auto peer = plat::bt_air::JoinInMemory(FreshWorldAndPhone());
  ASSERT_EQ(bts::Startup(0x0202), 0);

  bts::Socket listening = bts::Open(bts::kAfBth, bts::kSockStream, bts::kBthProtoRfcomm);
  bts::SockAddrBth local;
  local.port = 4;
  ASSERT_EQ(bts::Bind(listening, local), 0);
  ASSERT_EQ(bts::Listen(listening, 1), 0);

  std::vector<peer_sim::Command> commands;
  std::string error;
  ASSERT_TRUE(peer_sim::ParseScript(
      "timeout 5000\nconnect 4\nsend AT+BRSF=0\\r\nexpect \\r\\nOK\nexpect \\r\\n\nexpect-closed\n",
      &commands, &error));
  bool ok = false;
  // Each command met is reported as it is (--verbose prints them).
  std::vector<int> done;
  std::thread player([&] {
    peer_sim::Runner runner(*peer);
    runner.SetProgress([&](const peer_sim::Command& c) { done.push_back(c.line); });
    ok = runner.Run(commands, &error);
  });

  bts::Socket s = bts::Accept(listening, nullptr);
  ASSERT_NE(s, bts::kInvalidSocket);
  char buffer[64];
  std::string got;
  while (got.size() < 10) {
    int n = bts::Receive(s, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "AT+BRSF=0\r");
  ASSERT_EQ(bts::Send(s, "\r\nOK\r\n", 6), 6);
  bts::Close(s);
  player.join();
  EXPECT_TRUE(ok) << error;
  EXPECT_EQ(std::vector<int>({1, 2, 3, 4, 5, 6}), done);

  // A mismatch names the line and both texts.
  s = bts::kInvalidSocket;
  ASSERT_TRUE(peer_sim::ParseScript("connect 4\nexpect OK\n", &commands, &error));
  done.clear();
  std::thread player2([&] {
    peer_sim::Runner runner(*peer);
    runner.SetProgress([&](const peer_sim::Command& c) { done.push_back(c.line); });
    ok = runner.Run(commands, &error);
  });
  s = bts::Accept(listening, nullptr);
  ASSERT_EQ(bts::Send(s, "ERROR", 5), 5);
  player2.join();
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  EXPECT_NE(error.find("ER"), std::string::npos) << error;
  EXPECT_EQ(std::vector<int>({1}), done);  // the failing command is not met
  bts::Close(s);
  bts::Close(listening);
  bts::Cleanup();
  plat::bt::ResetWorld();
}

// A fresh world with a radio, a paired phone in memory and a local port on
// `channel` that does not listen yet.
std::shared_ptr<plat::bt_air::Peer> JoinPhoneBesidePort(uint8_t channel,
                                                        std::shared_ptr<plat::bt_air::Port>* port) {
  auto peer = plat::bt_air::JoinInMemory(FreshWorldAndPhone());
  EXPECT_EQ(plat::bt_air::OpenPort(channel, port), 0);
  return peer;
}

// OBEX verbs share the current link and its received bytes with the text
// verbs: bytes after a packet stay for the next expect.
TEST(PeerSimScript, RunsObexVerbsOnTheCurrentLink) {
  std::shared_ptr<plat::bt_air::Port> port;
  auto peer = JoinPhoneBesidePort(6, &port);
  ASSERT_NE(port, nullptr);
  port->StartListening(1);

  std::vector<peer_sim::Command> commands;
  std::string error;
  ASSERT_TRUE(peer_sim::ParseScript(
      "connect 6\nobex-send 80 connect=0400\nobex-expect a0 connect=0800\nexpect tail\n"
      "obex-expect 81\n",
      &commands, &error))
      << error;
  bool ok = false;
  // Each command met is reported as it is (--verbose prints them).
  std::vector<int> done;
  std::thread player([&] {
    peer_sim::Runner runner(*peer);
    runner.SetProgress([&](const peer_sim::Command& c) { done.push_back(c.line); });
    ok = runner.Run(commands, &error);
  });
  plat::bt_air::Incoming in;
  ASSERT_EQ(port->Accept(&in, 5000), 0);
  std::string got;
  while (got.size() < 7) {
    uint8_t buffer[16];
    size_t n = 0;
    ASSERT_EQ(in.link->Receive(buffer, sizeof buffer, &n, 5000), 0);
    ASSERT_GT(n, 0u);
    got.append(reinterpret_cast<char*>(buffer), n);
  }
  EXPECT_EQ(got, std::string("\x80\x00\x07\x10\x00\x04\x00", 7));
  // The response and the following text in one piece, then a packet that
  // is not the one expected.
  const std::string answer =
      std::string("\xa0\x00\x07\x10\x00\x08\x00", 7) + "tail" + std::string("\x81\x00\x04\x00", 4);
  size_t sent = 0;
  ASSERT_EQ(in.link->Send(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), &sent),
            0);
  player.join();
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("line 5: obex-expect: wanted 810003, got 81000400"), std::string::npos)
      << error;

  EXPECT_FALSE(peer_sim::ParseScript("obex-send\n", &commands, &error));
  in.link->Close();
  port->Close();
  peer.reset();
  plat::bt::ResetWorld();
}

// A connect is tried once: a channel nobody listens on fails the command at
// once with the refusal named, and a listening one connects.
TEST(PeerSimScript, RefusedConnectFailsAtOnceWithoutRetrying) {
  std::shared_ptr<plat::bt_air::Port> port;
  auto peer = JoinPhoneBesidePort(6, &port);
  ASSERT_NE(port, nullptr);

  std::vector<peer_sim::Command> commands;
  std::string error;
  ASSERT_TRUE(peer_sim::ParseScript("timeout 60000\nconnect 6\n", &commands, &error)) << error;
  peer_sim::Runner refused(*peer);
  EXPECT_FALSE(refused.Run(commands, &error));  // a retry would wait out the minute
  EXPECT_NE(error.find("line 2: connect: refused (10061 WSAECONNREFUSED)"), std::string::npos)
      << error;

  port->StartListening(1);
  peer_sim::Runner accepted(*peer);
  EXPECT_TRUE(accepted.Run(commands, &error)) << error;
  port->Close();
  plat::bt::ResetWorld();
}

// The phone opens and closes its audio connection: a refusal fails the
// script unless it was expected, and the audio that came up when a refusal
// was expected fails it too.
TEST(PeerSimScript, AudioVerbsSayWhetherTheSetUpCameUp) {
  plat::bt_air::PeerConfig config = FreshWorldAndPhone();
  config.records = {{plat::bt::Guid::FromShort(0x111F), 3}};
  auto peer = plat::bt_air::JoinInMemory(config);
  // The service's end of the phone's hands-free audio driver.
  plat::devio::Handle driver{};
  ASSERT_EQ(0u, plat::devio::CreateFile(
                    plat::bt_peer_interfaces::InterfacePath(config.address, 0x111F),
                    plat::devio::kGenericRead | plat::devio::kGenericWrite, 0, false, &driver));
  const auto register_for_audio = [&] {
    uint8_t request[HFP_SCO_REQUEST_MIN_SIZE];
    EncodeHfpScoRequest({HFP_SCO_ACCEPT_CONNECT_REQ, config.address, 0, 0}, request,
                        sizeof request);
    uint32_t bytes = 0;
    ASSERT_EQ(0u, plat::devio::WriteFile(driver, request, sizeof request, &bytes, nullptr));
  };
  struct Case {
    std::function<void()> before;
    const char* script;
    const char* failure;  // null: the script succeeds
  };
  const Case cases[] = {
      {[] {}, "sco-open refused\n", nullptr},
      {[] {}, "sco-open\n",
       "line 1: sco-open: failed with 10061 WSAECONNREFUSED: the set-up was refused"},
      {[] {}, "sco-close\n",
       "line 1: sco-close: failed with 10057 WSAENOTCONN: no audio connection is open"},
      {register_for_audio, "sco-open\nsco-close\n", nullptr},
      {[] {}, "sco-open refused\n",
       "line 1: sco-open: the audio connection came up, a refusal was expected"},
      {[] {}, "sco-close\nsco-close\n", "line 2: sco-close: failed with 10057 WSAENOTCONN"},
      // Registered, but the phone's own side of the set-up fails.
      {[] {}, "sco-open fails\n", nullptr},
      {[] {}, "sco-close\n", "line 1: sco-close: failed with 10057 WSAENOTCONN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    c.before();
    std::vector<peer_sim::Command> commands;
    std::string error;
    ASSERT_TRUE(peer_sim::ParseScript(c.script, &commands, &error)) << error;
    peer_sim::Runner runner(*peer);
    const bool ok = runner.Run(commands, &error);
    EXPECT_EQ(c.failure == nullptr, ok) << error;
    if (c.failure != nullptr) {
      EXPECT_NE(error.find(c.failure), std::string::npos) << error;
    }
  }
  plat::devio::CloseHandle(driver);

  // A phone without a hands-free audio-gateway interface.
  peer.reset();
  config.records.clear();
  peer = plat::bt_air::JoinInMemory(config);
  std::vector<peer_sim::Command> commands;
  std::string error;
  ASSERT_TRUE(peer_sim::ParseScript("sco-open\n", &commands, &error));
  peer_sim::Runner runner(*peer);
  EXPECT_FALSE(runner.Run(commands, &error));
  EXPECT_NE(
      error.find(
          "failed with 10065 WSAEHOSTUNREACH: the service side has no hands-free audio driver"),
      std::string::npos)
      << error;
  peer.reset();
  plat::bt::ResetWorld();
}

// wait-file holds the device until the file appears, and fails at the
// timeout when it never does.
TEST(PeerSimScript, WaitFileHoldsTheDeviceUntilTheFileExists) {
  plat::paths::ScopedTempRoot root;
  std::shared_ptr<plat::bt_air::Port> port;
  auto peer = JoinPhoneBesidePort(6, &port);
  ASSERT_NE(port, nullptr);
  const std::string go = root.path() + "/go";
  std::vector<peer_sim::Command> commands;
  std::string error;
  ASSERT_TRUE(peer_sim::ParseScript("timeout 100\nwait-file " + go + "\n", &commands, &error));
  peer_sim::Runner early(*peer);
  EXPECT_FALSE(early.Run(commands, &error));
  EXPECT_NE(error.find("line 2: wait-file: " + go + " did not appear in time"), std::string::npos)
      << error;

  ASSERT_TRUE(peer_sim::ParseScript("timeout 20000\nwait-file " + go + "\n", &commands, &error));
  peer_sim::Runner held(*peer);
  std::thread make([&] { std::ofstream(go).flush(); });
  EXPECT_TRUE(held.Run(commands, &error)) << error;
  make.join();
  port->Close();
  plat::bt::ResetWorld();
}

// A script's SDP steps against a radio in memory: the record appears and
// goes with its registration.
TEST(PeerSimScript, SdpStepsSeeARecordComeAndGo) {
  auto phone = plat::bt_air::JoinInMemory(FreshWorldAndPhone());

  const std::vector<uint8_t> record = qev::sdp::BuildHandsFreeRecord(9, 0x0016);
  uint64_t handle = 0;
  ASSERT_EQ(0, plat::bt_air::RegisterLocalRecord(record.data(), record.size(), &handle));
  std::vector<peer_sim::Command> commands;
  std::string error;
  ASSERT_TRUE(
      peer_sim::ParseScript("sdp-expect 111E 9 features=16\nsdp-absent 1133\n", &commands, &error))
      << error;
  {
    peer_sim::Runner runner(*phone);
    EXPECT_TRUE(runner.Run(commands, &error)) << error;
  }
  ASSERT_EQ(0, plat::bt_air::UnregisterLocalRecord(handle));
  ASSERT_TRUE(peer_sim::ParseScript("sdp-absent 111E\nsdp-expect 111E\n", &commands, &error));
  {
    peer_sim::Runner runner(*phone);
    EXPECT_FALSE(runner.Run(commands, &error));
    EXPECT_NE(error.find("line 2: sdp-expect: the radio does not publish a record of class 111E"),
              std::string::npos)
        << error;
  }
  ASSERT_FALSE(peer_sim::ParseScript("sdp-expect\n", &commands, &error));
  phone.reset();
  plat::bt::ResetWorld();
}

}  // namespace
