// The road from the command line: the built service program runs on the
// simulated radio, peer_sim plays a paired phone in another process, the
// service's device discovery sees the phone's profile interfaces arrive and
// leave, an SDK client on the service's pipes is greeted and answered, and
// both programs end with 0 on SIGTERM.
#include <gtest/gtest.h>

#include <cwctype>
#include <fstream>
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

TEST(ServiceSmoke, APhoneInAnotherProcessReachesTheServiceStartedFromTheCommandLine) {
  namespace pi = plat::bt_peer_interfaces;
  plat::paths::ScopedTempRoot root;
  const std::string state = root.path() + "/state";
  const std::string run = root.path() + "/run";
  {
    auto store = plat::registry::Store::AtDirectory(state);
    plat::registry::Key key;
    ASSERT_EQ(
        0u, store->CreateKey(plat::registry::Root::LocalMachine, RegistryManager::kSettingsKeyPath,
                             plat::registry::KEY_ALL_ACCESS, &key));
    ASSERT_EQ(0u, key.SetDword("DebugLevel", 4));
  }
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

}  // namespace
