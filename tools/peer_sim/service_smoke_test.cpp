// The road from the command line: the built service program runs on the
// simulated radio, peer_sim plays a paired phone in another process, the
// service's device discovery sees the phone's profile interfaces arrive and
// leave, an SDK client on the service's pipes is greeted and answered, and
// both programs end with 0 on SIGTERM.
#include <gtest/gtest.h>

#include <cwctype>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/registry_manager.h"
#include "common/sdk_codec.h"
#include "common/sdk_frame.h"
#include "common/sdk_message.h"
#include "common/sdk_msg_ids.h"
#include "platform/os/paths.h"
#include "platform/os/pipe.h"
#include "platform/os/registry.h"
#include "platform/sim/bt_peer_interfaces.h"
#include "tools/testing/child_process.h"

namespace {

using qev_testing::ChildProcess;
constexpr int kBoundMs = qev_testing::kChildBoundMs;

// Reads one SDK frame from the service's Out pipe (bounded) and decodes it.
bool ReceiveSdk(plat::pipe::PipeEnd* out, SdkMessage* message) {
  if (out->WaitReadable(kBoundMs) != 0) return false;
  proxyMessageType frame;
  uint32_t read = 0;
  if (out->Read(frame.bytes, kSdkFrameSize, &read) != 0) return false;
  return QevSdkProxyDecodeMessage(&frame, message) == 0;
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(static_cast<char>(std::towlower(static_cast<wint_t>(c))));
  return out;
}

// A fresh folder of its own for one test, under the test's state root (in
// the build folder).
std::string FreshFolder(const std::string& name) {
  std::string root;
  EXPECT_EQ(0, plat::paths::EnsureStateRoot(&root));
  const std::string dir = root + "/" + name;
  plat::paths::RemoveTree(dir);
  EXPECT_EQ(0, plat::paths::MakeDirs(dir, 0700));
  return dir;
}

// The service's settings in the state root: DebugLevel 4.
void WriteDebugLevel4(const std::string& state) {
  auto store = plat::registry::Store::AtDirectory(state);
  plat::registry::Key key;
  ASSERT_EQ(0u,
            store->CreateKey(plat::registry::Root::LocalMachine, RegistryManager::kSettingsKeyPath,
                             plat::registry::KEY_ALL_ACCESS, &key));
  ASSERT_EQ(0u, key.SetDword("DebugLevel", 4));
}

TEST(ServiceSmoke, APhoneInAnotherProcessReachesTheServiceStartedFromTheCommandLine) {
  namespace pi = plat::bt_peer_interfaces;
  plat::paths::ScopedTempRoot root;
  const std::string state = root.path() + "/state";
  const std::string run = root.path() + "/run";
  ASSERT_NO_FATAL_FAILURE(WriteDebugLevel4(state));
  // The hands-free role, so that the phone's audio gateway counts.
  ASSERT_EQ(0, plat::paths::MakeDirs(state + "/Windows/System32", 0700));
  std::ofstream(state + "/Windows/System32/hfevaluator.txt") << "HFP_HF_MSBC";
  // The phone stays on the air until it is stopped.
  const std::string script = root.path() + "/phone.txt";
  std::ofstream(script) << "timeout 60000\naccept 30\n";

  const std::vector<std::string> env = qev_testing::EnvironmentWith(
      {"QEV_ROOT=" + state, "QEV_RUNTIME_DIR=" + run, "QEV_DEBUG_OUTPUT=stderr"});

  ChildProcess service(QEV_SRV_PROGRAM, {}, env);
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(service.WaitForOutput("-QevAudioService::InitializeHFP: ")) << service.output();

  // An SDK client on the service's pipes: greeted first, then answered.
  {
    plat::paths::SetRuntimeDirOverride(run);
    std::unique_ptr<plat::pipe::PipeEnd> in, out;
    ASSERT_EQ(0u, plat::pipe::ConnectPair("\\\\.\\pipe\\QevSdkServerIn",
                                          "\\\\.\\pipe\\QevSdkServerOut", 10000, &in, &out));
    plat::paths::SetRuntimeDirOverride("");
    SdkMessage message;
    ASSERT_TRUE(ReceiveSdk(out.get(), &message)) << service.output();
    EXPECT_EQ(QEV_SDK_EVT_DEBUG, message.Id());
    ASSERT_EQ(0u, QevSdkMsgEncodeBody(&message, QEV_SDK_CMD_GET_VERSION_MSGVER,
                                      SdkCmdGetVersionBody{1}, 0x77));
    proxyMessageType frame;
    ASSERT_EQ(0u, QevSdkProxyEncodeMessage(&message, &frame));
    uint32_t written = 0;
    ASSERT_EQ(0u, in->Write(frame.bytes, frame.Length(), &written));
    ASSERT_TRUE(ReceiveSdk(out.get(), &message)) << service.output();
    EXPECT_EQ(QEV_SDK_RSP_GET_VERSION, message.Id());
    EXPECT_EQ(0x77u, message.Context());

    // The program has loaded the SDP driver: a hands-free unit record is published.
    ASSERT_EQ(0u, QevSdkMsgEncodeBody(&message, QEV_SDK_CMD_ADD_SDP_SVC_RECORD,
                                      SdkCmdAddSdpSvcRecordBody{1, 3, 0x1F5, 0}, 0x78));
    ASSERT_EQ(0u, QevSdkProxyEncodeMessage(&message, &frame));
    ASSERT_EQ(0u, in->Write(frame.bytes, frame.Length(), &written));
    ASSERT_TRUE(ReceiveSdk(out.get(), &message)) << service.output();
    EXPECT_EQ(QEV_SDK_RSP_ADD_SDP_SVC_RECORD, message.Id());
    EXPECT_EQ(0u, SdkRspResultBody::Load(message.Body()).Result) << service.output();
  }

  constexpr uint64_t kPhone = 0x112233445566ull;
  ChildProcess phone(QEV_PEER_SIM_PROGRAM,
                     {"--address", "11:22:33:44:55:66", "--name", "Phone", "--record", "111F=3",
                      "--record", "1132=4", "--script", script},
                     env);
  ASSERT_TRUE(phone.started());
  for (uint16_t cls : {pi::kHandsfreeAudioGateway, pi::kMessageAccessServer}) {
    const std::string arrival = "_QevPnPManager::HandleEventDeviceArrival Arriving Device Path: " +
                                Narrow(pi::InterfacePath(kPhone, cls));
    EXPECT_TRUE(service.WaitForOutput(arrival)) << arrival << "\n" << service.output();
  }

  // The phone is switched off: it leaves the air and its interfaces go.
  EXPECT_EQ(0, phone.Terminate()) << phone.output();
  EXPECT_TRUE(service.WaitForOutput("_QevPnPManager::HandleEvent Device remove received"))
      << service.output();

  EXPECT_EQ(0, service.Terminate()) << service.output();
  EXPECT_NE(std::string::npos, service.output().find("-QevAudioService::OnStop: "));
}

// The command line as a person meets it: help on standard output with 0, a
// bad argument named before the usage with 2, a missing service in words.
TEST(PeerSimCommandLine, HelpAndBadArgumentsSayWhat) {
  const std::string dir = FreshFolder("peer_sim_command_line");
  const std::vector<std::string> env =
      qev_testing::EnvironmentWith({"QEV_RUNTIME_DIR=" + dir + "/run"});
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"--help"}, 0, "usage: peer_sim --address"},
      {{"--address", "11:22:33:44:55:66", "--bogus"}, 2, "peer_sim: unknown argument \"--bogus\""},
      {{"--address", "11:22"}, 2, "peer_sim: bad --address \"11:22\""},
      {{"--address", "11:22:33:44:55:66", "--listen", "31"}, 2, "peer_sim: bad --listen \"31\""},
      {{"--address", "11:22:33:44:55:66", "--record", "111F"},
       2,
       "peer_sim: bad --record \"111F\""},
      {{"--address", "11:22:33:44:55:66", "--name"}, 2, "peer_sim: --name needs a value"},
      {{"--name", "Phone"}, 2, "peer_sim: --address is required"},
      {{"--address", "11:22:33:44:55:66", "--script", dir + "/missing.txt"},
       2,
       "peer_sim: cannot read"},
  };
  for (const auto& c : cases) {
    ChildProcess peer(QEV_PEER_SIM_PROGRAM, c.args, env);
    ASSERT_TRUE(peer.started());
    EXPECT_EQ(c.status, peer.Wait()) << c.args.back();
    EXPECT_NE(std::string::npos, peer.output().find(c.says)) << peer.output();
    if (c.says.find("cannot read") == std::string::npos) {
      EXPECT_NE(std::string::npos, peer.output().find("usage: peer_sim"));
    }
  }
  // Nothing listens: the air's error is named.
  const std::string script = dir + "/phone.txt";
  std::ofstream(script) << "close\n";
  ChildProcess alone(QEV_PEER_SIM_PROGRAM, {"--address", "11:22:33:44:55:66", "--script", script},
                     env);
  ASSERT_TRUE(alone.started());
  EXPECT_EQ(1, alone.Wait());
  EXPECT_NE(std::string::npos, alone.output().find("10060 WSAETIMEDOUT: no answer in time (is the "
                                                   "service running?)"))
      << alone.output();
}

// A phone that stays on the air says when it joins and leaves, and joins the
// air of a service that starts again after a stop, where the new service
// sees its profile interface.
TEST(PeerSimCommandLine, APhoneJoinsTheAirOfARestartedService) {
  namespace pi = plat::bt_peer_interfaces;
  const std::string dir = FreshFolder("peer_sim_restart");
  const std::string state = dir + "/state";
  ASSERT_NO_FATAL_FAILURE(WriteDebugLevel4(state));
  const std::vector<std::string> env = qev_testing::EnvironmentWith(
      {"QEV_ROOT=" + state, "QEV_RUNTIME_DIR=" + dir + "/run", "QEV_DEBUG_OUTPUT=stderr"});
  // A service sees the phone's interface arrive, or finds it when it starts
  // its device discovery after the phone has joined.
  const std::string seen = Narrow(pi::InterfacePath(0x112233445566ull, pi::kHandsfreeAudioGateway));
  const std::string script = dir + "/phone.txt";
  std::ofstream(script) << "timeout 60000\naccept 30\n";

  auto first = std::make_unique<ChildProcess>(QEV_SRV_PROGRAM, std::vector<std::string>{}, env);
  ASSERT_TRUE(first->WaitForOutput(": ready, clients connect under")) << first->output();
  ChildProcess phone(QEV_PEER_SIM_PROGRAM,
                     {"--address", "11:22:33:44:55:66", "--name", "Phone", "--record", "111F=3",
                      "--script", script},
                     env);
  ASSERT_TRUE(phone.WaitForOutput("peer_sim: 11:22:33:44:55:66 \"Phone\" joined the air at " + dir +
                                  "/run/air"))
      << phone.output();
  ASSERT_TRUE(first->WaitForOutput(seen)) << first->output();

  EXPECT_EQ(0, first->Terminate()) << first->output();
  first.reset();
  ASSERT_TRUE(phone.WaitForOutput("left the air: the service's air closed")) << phone.output();

  ChildProcess second(QEV_SRV_PROGRAM, {}, env);
  ASSERT_TRUE(phone.WaitForOutput("\"Phone\" joined the air again")) << phone.output();
  EXPECT_TRUE(second.WaitForOutput(seen)) << second.output();

  EXPECT_EQ(0, phone.Terminate()) << phone.output();
  EXPECT_NE(std::string::npos, phone.output().find("\"Phone\" left the air (SIGTERM)"))
      << phone.output();
  EXPECT_EQ(0, second.Terminate()) << second.output();
}

}  // namespace
