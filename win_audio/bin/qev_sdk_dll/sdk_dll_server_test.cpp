// The shared library as an application uses it (public header, C exports)
// against the service's real SDK pipes server, started in this process in a
// private runtime directory. The library carries its own copy of the common
// code and platform layer; the two meet only on the pipes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/sdk_codec.h"
#include "platform/os/bytes.h"
#include "platform/os/paths.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_command_handlers.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_device_manager.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_pipes_server.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_seams.h"
#include "win_audio/bin/qev_audio_srv/testing/fake_profile.h"

// The service's headers bring the identifiers and result codes already.
#define QEV_CLIENT_SDK_OMIT_CONSTANTS 1
#include "qev_client_sdk.h"

std::vector<uint32_t> PublicSdkConstants();

namespace {

constexpr uint64_t kPhoneA = 0x00001122334455A0ull;
constexpr uint64_t kPhoneB = 0x00001122334455B0ull;

// The service's SDK device manager, which answers a hands-free command's
// completion at once (the phone answers before the command's response is
// even sent) unless told otherwise, and lets a test wait for the commands.
class CompletingDeviceManager : public QevSdkDeviceManager {
 public:
  uint32_t DeviceProfileInstCmd(const SdkCmdPrfInstCmdBody& command, SdkPrfInstCmdOutcome* outcome,
                                uint32_t client_id) override {
    const uint32_t result = QevSdkDeviceManager::DeviceProfileInstCmd(command, outcome, client_id);
    if (result == 0 && complete_) {
      QevSdkPrfEvtRecord event;
      event.PrfEvt = 243;
      QevSdkPrfEvtData data;
      DeviceProfileEvent(command.DevUid, command.PrfId, &event, &data);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++commands_;
    }
    changed_.notify_all();
    return result;
  }
  bool WaitForCommands(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return commands_ >= n; });
  }
  std::atomic<bool> complete_{true};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t commands_ = 0;
};

class AcceptTimeout : public QevSdkTimeoutTarget {
 public:
  uint32_t SetTimeout(uint32_t seconds) override { return seconds >= 5 ? 0 : 0x80070057u; }
};

std::mutex g_events_mutex;
std::condition_variable g_events_changed;
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> g_events;

void OnEvent(uint32_t id, const void* body) {
  const uint8_t* bytes = static_cast<const uint8_t*>(body);
  {
    std::lock_guard<std::mutex> lock(g_events_mutex);
    g_events.emplace_back(id, std::vector<uint8_t>(bytes, bytes + 16));
  }
  g_events_changed.notify_all();
}

class LibraryWithServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qev-sdkdll-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The library reads the runtime directory from the environment (its
    // own copy of the platform layer); so does the server's.
    setenv("QEV_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    devices_.SetReservationMirror([](const uint64_t&, const uint32_t&, bool) { return 0u; });
    SdkDeviceRecord a;
    a.DevUid = kPhoneA;
    a.SetName("Phone A");
    SdkDeviceRecord b;
    b.DevUid = kPhoneB;
    b.SetName("Phone B");
    ASSERT_EQ(devices_.AddDevice(a), 0u);
    ASSERT_EQ(devices_.AddDevice(b), 0u);
    hands_free_ = std::make_shared<FakeProfile>(0x111E);
    hands_free_->SetReady(true);
    ASSERT_EQ(devices_.AddDeviceProfileInst(kPhoneA, 0x111E, hands_free_), 0u);
    auto sink = std::make_shared<FakeProfile>(0x110B);
    sink->SetReady(true);
    ASSERT_EQ(devices_.AddDeviceProfileInst(kPhoneB, 0x110B, sink), 0u);
    QevSdkSetDeviceDispatcher(QevSdkNonOwning(&devices_));
    QevSdkSetTimeoutTarget(QevSdkNonOwning(&timeout_));
    ASSERT_NE(QevSdkPipesServer::GetGlobal(), nullptr);
    std::lock_guard<std::mutex> lock(g_events_mutex);
    g_events.clear();
  }
  void TearDown() override {
    QevProfileUninitialize();
    QevSdkPipesServer::CloseDownServer();
    QevSdkSetDeviceDispatcher(nullptr);
    QevSdkSetTimeoutTarget(nullptr);
    devices_.RemoveAllDevices();
    unsetenv("QEV_RUNTIME_DIR");
    plat::paths::RemoveTree(dir_);
  }

  std::string dir_;
  CompletingDeviceManager devices_;
  std::shared_ptr<FakeProfile> hands_free_;
  AcceptTimeout timeout_;
};

TEST_F(LibraryWithServerTest, InitializeReserveAndRelease) {
  ASSERT_EQ(QevProfileInitialize(&OnEvent, 10), QEV_SDK_ERR_NONE);
  uint32_t server_version = 0;
  EXPECT_EQ(QevProfileVersion(1, &server_version), QEV_SDK_ERR_NONE);
  EXPECT_EQ(server_version, 1u);

  const QevProfileFilter all{0, 0, nullptr};
  QevDeviceRecord* records = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(QevProfileGetDeviceList(0, &all, &records, &count), QEV_SDK_ERR_NONE);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(records[0].address, kPhoneA);
  EXPECT_STREQ(records[1].name, "Phone B");

  QevProfileEntry* entries = nullptr;
  ASSERT_EQ(QevProfileGetDeviceProfileList(kPhoneA, &entries, &count), QEV_SDK_ERR_NONE);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(entries[0].profile_type, 0x111Eu);
  EXPECT_EQ(entries[0].reserved, 0u);

  ASSERT_EQ(QevProfileReserveProfile(kPhoneA, 0x111E), QEV_SDK_ERR_NONE);
  EXPECT_NE(devices_.ReservingClient(kPhoneA, 0x111E), 0u);
  EXPECT_EQ(QevProfileReserveProfile(0x77, 0x111E), QEV_SDK_ERR_UNKNOWN_DEV);
  EXPECT_EQ(QevProfileMapConnect(), QEV_SDK_ERR_PRF_NOT_RESERVED);
  ASSERT_EQ(QevProfileGetDeviceProfileList(kPhoneA, &entries, &count), QEV_SDK_ERR_NONE);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(entries[0].reserved, 1u);

  EXPECT_EQ(QevProfileReleaseProfile(kPhoneA, 0x111E), QEV_SDK_ERR_NONE);
  EXPECT_EQ(devices_.ReservingClient(kPhoneA, 0x111E), 0u);
  EXPECT_NE(QevProfileReleaseProfile(kPhoneA, 0x111E), QEV_SDK_ERR_NONE);
  EXPECT_EQ(QevProfileHfpConnect(), QEV_SDK_ERR_UNKNOWN_DEV);

  // Closing the library ends the client; the service drops what it held.
  ASSERT_EQ(QevProfileReserveProfile(kPhoneB, 0x110B), QEV_SDK_ERR_NONE);
  EXPECT_NE(devices_.ReservingClient(kPhoneB, 0x110B), 0u);
  EXPECT_EQ(QevProfileUninitialize(), QEV_SDK_ERR_NONE);
  std::shared_ptr<QevSdkPipesServer> server = QevSdkPipesServer::Acquire();
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->WaitNoClients(10000));
  EXPECT_EQ(devices_.ReservingClient(kPhoneB, 0x110B), 0u);
}

TEST_F(LibraryWithServerTest, DialCompletesAndEventsReachTheApplication) {
  ASSERT_EQ(QevProfileInitialize(&OnEvent, 10), QEV_SDK_ERR_NONE);
  ASSERT_EQ(QevProfileReserveProfile(kPhoneA, 0x111E), QEV_SDK_ERR_NONE);
  EXPECT_EQ(QevProfileHfpDial("5551234", 7), QEV_SDK_ERR_NONE);
  EXPECT_EQ(QevProfileHfpDial("555;1234", 8), QEV_SDK_ERR_BAD_PARM);
  ASSERT_TRUE(devices_.WaitForCommands(1));
  const std::vector<std::string> calls = hands_free_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("HfDial"), std::string::npos);
  EXPECT_NE(calls[0].find("5551234"), std::string::npos);

  // Another event of the hands-free profile reaches the callback.
  QevSdkPrfEvtRecord event;
  event.PrfEvt = 7;
  QevSdkPrfEvtData data;
  ASSERT_EQ(devices_.DeviceProfileEvent(kPhoneA, 0x111E, &event, &data), 0u);
  std::unique_lock<std::mutex> lock(g_events_mutex);
  ASSERT_TRUE(
      g_events_changed.wait_for(lock, std::chrono::seconds(10), [] { return !g_events.empty(); }));
  ASSERT_EQ(g_events.size(), 1u);  // the dial's completion is not forwarded
  EXPECT_EQ(g_events[0].first, QEV_SDK_EVT_PRF_INST_EVT);
  EXPECT_EQ(plat::bytes::LoadLe64(g_events[0].second.data()), kPhoneA);
  EXPECT_EQ(plat::bytes::LoadLe32(g_events[0].second.data() + 8), 0x111Eu);
  EXPECT_EQ(plat::bytes::LoadLe32(g_events[0].second.data() + 12), 7u);
}

TEST_F(LibraryWithServerTest, ServiceStopDuringACompletionWaitEndsIt) {
  ASSERT_EQ(QevProfileInitialize(&OnEvent, 10), QEV_SDK_ERR_NONE);
  ASSERT_EQ(QevProfileReserveProfile(kPhoneA, 0x111E), QEV_SDK_ERR_NONE);
  devices_.complete_ = false;
  auto call = std::async(std::launch::async, [] { return QevProfileHfpConnect(); });
  ASSERT_TRUE(devices_.WaitForCommands(1));
  QevSdkPipesServer::CloseDownServer();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The server may go before the command's response has reached the
  // library (14) or while the library waits for the completion (20); either
  // way the call ends. (The fake-service tests pin each case down.)
  const uint32_t result = call.get();
  EXPECT_TRUE(result == QEV_SDK_ERR_INVALID_PRF_COMMAND || result == QEV_SDK_ERR_DEV_NOT_RDY)
      << result;
  EXPECT_EQ(QevProfileHfpConnect(), QEV_SDK_ERR_SDK_NOT_RDY);
}

TEST(PublicHeader, ConstantsMatchTheLibrary) {
  const std::vector<uint32_t> library = {
      QEV_SDK_ERR_NONE,
      1u,
      QEV_SDK_ERR_INIT_FAIL,
      QEV_SDK_ERR_CLOSE_FAIL,
      QEV_SDK_ERR_SDK_NOT_RDY,
      QEV_SDK_VER_MISMATCH,
      QEV_SDK_INVALID_MSG,
      QEV_SDK_ERR_UNKNOWN_MSG_ID,
      QEV_SDK_ERR_UNKNOWN_PARM,
      QEV_SDK_ERR_BAD_PARM,
      QEV_SDK_ERR_NOT_IMPLEMENTED,
      QEV_SDK_ERR_QUEUE_FULL,
      QEV_SDK_ERR_UNKNOWN_DEV,
      QEV_SDK_ERR_DEV_EXITS,
      QEV_SDK_ERR_DEV_NOT_RDY,
      QEV_SDK_ERR_BAD_PRF_ID,
      QEV_SDK_ERR_PRF_NA,
      QEV_SDK_ERR_PRF_EXITS,
      QEV_SDK_ERR_PRF_NOT_RESERVED,
      QEV_SDK_ERR_PRF_RESERVED,
      QEV_SDK_ERR_INVALID_PRF_COMMAND,
      23u,
      QEV_SDK_CMD_DEBUG,
      QEV_SDK_CMD_GET_VERSION_MSGVER,
      QEV_SDK_CMD_GET_DEVICE,
      QEV_SDK_CMD_PRF_INST_LST,
      QEV_SDK_CMD_PRF_INST_GET,
      QEV_SDK_CMD_PRF_INST_CMD,
      QEV_SDK_CMD_PRF_INST_REL,
      QEV_SDK_CMD_QEV_CONTROL,
      QEV_SDK_CMD_ADD_SDP_SVC_RECORD,
      QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD,
      QEV_SDK_CMD_PRF_INST_SET_TIMEOUT,
      QEV_SDK_RSP_INVALID,
      QEV_SDK_EVT_INVALID,
      QEV_SDK_EVT_DEBUG,
      QEV_SDK_EVT_DEV_EVT,
      QEV_SDK_EVT_PRF_INST_EVT,
      QEV_SDK_EVT_PRF_INST_REL,
  };
  EXPECT_EQ(PublicSdkConstants(), library);
}

}  // namespace
