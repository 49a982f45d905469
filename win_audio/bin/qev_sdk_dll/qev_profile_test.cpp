// The profile client: exchanges with time-out and late responses, the loss
// of the service during a wait, completions of the two profiles, events for
// the application, and the local reservations.
#include "win_audio/bin/qev_sdk_dll/qev_profile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "platform/os/clock.h"
#include "win_audio/bin/qev_sdk_dll/qev_sdk.h"
#include "win_audio/bin/qev_sdk_dll/qev_sdk_pipes_client.h"
#include "win_audio/bin/qev_sdk_dll/testing/sdk_dll_test_fixture.h"

namespace {

using std::chrono::milliseconds;

class ProfileClientTest : public SdkDllTest {
 protected:
  void SetUp() override {
    SdkDllTest::SetUp();
    ASSERT_EQ(InitializeProfile(), QEV_SDK_ERR_NONE);
    profile_ = QevProfile::Existing();
    ASSERT_NE(profile_, nullptr);
  }

  // Answers a profile command with success and then sends `after`; other
  // commands get the fake's own answers.
  void AnswerProfileCommandsThen(std::function<void()> after) {
    service_.SetResponder([this, after](const RecordedCommand& command) {
      if (command.header.Id != QEV_SDK_CMD_PRF_INST_CMD) return false;
      SdkRspPrfInstCmdBody body;
      body.PrfId = command.U32(8);
      body.Command = command.U32(12);
      service_.SendBody(QEV_SDK_RSP_PRF_INST_CMD, body, command.header.Context);
      after();
      return true;
    });
  }

  // Holds back the responses to version commands while `hold_` is set; the
  // held commands' Contexts are kept for a late answer.
  void HoldVersionResponses() {
    service_.SetResponder([this](const RecordedCommand& command) {
      if (command.header.Id != QEV_SDK_CMD_GET_VERSION_MSGVER) return false;
      std::lock_guard<std::mutex> lock(held_lock_);
      held_.push_back(command.header.Context);
      return true;
    });
  }
  bool SendVersionResponse(uint64_t context, uint32_t result, uint32_t server_version) {
    SdkRspGetVersionBody body;
    body.Result = result;
    body.ClientVer = 1;
    body.ServerVer = server_version;
    return service_.SendBody(QEV_SDK_RSP_GET_VERSION, body, context);
  }
  std::vector<uint64_t> Held() {
    std::lock_guard<std::mutex> lock(held_lock_);
    return held_;
  }

  QevProfile* profile_ = nullptr;
  std::mutex held_lock_;
  std::vector<uint64_t> held_;
};

TEST_F(ProfileClientTest, InitializeRefusesASecondCallAndANullCallback) {
  EXPECT_EQ(InitializeProfile(), QEV_SDK_ERR_SDK_NOT_RDY);
  EXPECT_EQ(QevProfileInitialize(nullptr, 5), QEV_SDK_ERR_BAD_PARM);
  EXPECT_EQ(service_.ConnectionCount(), 1u);
  EXPECT_EQ(QevProfileUninitialize(), QEV_SDK_ERR_NONE);
  EXPECT_EQ(QevProfileUninitialize(), QEV_SDK_ERR_SDK_NOT_RDY);
  const SdkMessage* response = nullptr;
  SdkMessage command;
  EXPECT_EQ(profile_->SendSync(&command, &response), QEV_SDK_ERR_SDK_NOT_RDY);
}

TEST_F(SdkDllTest, InitializeWithAZeroTimeOutFailsAndClosesItsConnection) {
  // The service is slower than no time at all.
  std::atomic<bool> answer{false};
  service_.SetResponder([&](const RecordedCommand&) { return !answer.load(); });
  EXPECT_EQ(InitializeProfile(0), QEV_SDK_ERR_DEV_NOT_RDY);
  // The failed initialisation closed its connection: a new one is made.
  EXPECT_FALSE(QevSdk::Existing()->IsConnected());
  EXPECT_FALSE(QevSdkPipesClient::Existing()->IsConnected());
  answer = true;
  EXPECT_EQ(InitializeProfile(10), QEV_SDK_ERR_NONE);
}

TEST_F(ProfileClientTest, ATimedOutResponseNeverAnswersTheNextCommand) {
  HoldVersionResponses();
  uint32_t server_version = 0;
  {
    plat::ScopedWaitScale short_waits(2);  // 10 s time-out -> 200 ms
    EXPECT_EQ(QevProfileVersion(1, &server_version), QEV_SDK_ERR_DEV_NOT_RDY);
  }
  ASSERT_EQ(Held().size(), 1u);
  const uint64_t late = Held()[0];

  // The next exchange: the late answer comes first, then its own.
  service_.SetResponder([&](const RecordedCommand& command) {
    if (command.header.Id != QEV_SDK_CMD_GET_VERSION_MSGVER) return false;
    SendVersionResponse(late, QEV_SDK_VER_MISMATCH, 99);
    SendVersionResponse(command.header.Context, QEV_SDK_ERR_NONE, 1);
    return true;
  });
  EXPECT_EQ(QevProfileVersion(1, &server_version), QEV_SDK_ERR_NONE);
  EXPECT_EQ(server_version, 1u);
  EXPECT_TRUE(capture_.Contains("late response"));

  // Only a stale answer arrives: the exchange times out instead of taking it.
  service_.SetResponder([&](const RecordedCommand& command) {
    if (command.header.Id != QEV_SDK_CMD_GET_VERSION_MSGVER) return false;
    SendVersionResponse(late, QEV_SDK_ERR_NONE, 99);
    return true;
  });
  server_version = 0;
  {
    plat::ScopedWaitScale short_waits(2);
    EXPECT_EQ(QevProfileVersion(1, &server_version), QEV_SDK_ERR_DEV_NOT_RDY);
  }
  EXPECT_EQ(server_version, 0u);
}

TEST_F(ProfileClientTest, LossOfTheServiceEndsAResponseWait) {
  HoldVersionResponses();
  uint32_t server_version = 0;
  auto call = std::async(std::launch::async, [&] { return QevProfileVersion(1, &server_version); });
  ASSERT_TRUE(service_.WaitForCommands(2));  // time-out, then version
  service_.DropClient();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(call.get(), QEV_SDK_ERR_DEV_NOT_RDY);
}

TEST_F(ProfileClientTest, LossOfTheServiceEndsACompletionWait) {
  ASSERT_EQ(QevProfileReserveProfile(kDeviceA, QEV_SDK_PROFILE_HFP_HANDS_FREE), QEV_SDK_ERR_NONE);
  ASSERT_EQ(QevProfileReserveProfile(kDeviceA, QEV_SDK_PROFILE_MAP_CLIENT), QEV_SDK_ERR_NONE);
  service_.set_completion_indicator(0);  // the phone never answers
  auto call = std::async(std::launch::async, [] { return QevProfileHfpConnect(); });
  // The command has its response; the wait for the completion has begun.
  ASSERT_TRUE(capture_.WaitFor("SendSync: response 0x20000006"));
  service_.DropClient();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(call.get(), QEV_SDK_ERR_INVALID_PRF_COMMAND);
  // Later commands fail at once: the connection is gone.
  EXPECT_EQ(QevProfileMapConnect(), QEV_SDK_ERR_SDK_NOT_RDY);
  EXPECT_EQ(recorder_.Messages().size(), 0u);  // the notification is not forwarded
}

TEST_F(ProfileClientTest, UninitializeEndsAWaitOfAnotherThread) {
  ASSERT_EQ(QevProfileReserveProfile(kDeviceA, QEV_SDK_PROFILE_MAP_CLIENT), QEV_SDK_ERR_NONE);
  service_.set_completion_indicator(0);
  auto call = std::async(std::launch::async, [] { return QevProfileMapGetFolderListing(); });
  ASSERT_TRUE(capture_.WaitFor("SendSync: response 0x20000006"));
  EXPECT_EQ(QevProfileUninitialize(), QEV_SDK_ERR_NONE);
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(call.get(), QEV_SDK_ERR_INVALID_PRF_COMMAND);
  EXPECT_FALSE(profile_->IsInitialized());
}

TEST_F(ProfileClientTest, TheApplicationCallbackMayUninitialize) {
  static std::atomic<uint32_t> from_callback{0xFFFF};
  from_callback = 0xFFFF;
  ASSERT_EQ(QevProfileUninitialize(), QEV_SDK_ERR_NONE);
  ASSERT_EQ(QevProfileInitialize(
                [](uint32_t id, const void*) {
                  if (id == QEV_SDK_EVT_DEV_EVT) from_callback = QevProfileUninitialize();
                },
                10),
            QEV_SDK_ERR_NONE);
  ASSERT_EQ(QevProfileReserveProfile(kDeviceA, QEV_SDK_PROFILE_HFP_HANDS_FREE), QEV_SDK_ERR_NONE);
  service_.set_completion_indicator(0);
  auto call = std::async(std::launch::async, [] { return QevProfileHfpHangup(); });
  ASSERT_TRUE(capture_.WaitFor("SendSync: response 0x20000006"));
  // The service reports a device; the application closes from its callback
  // while another of its threads waits for the hang-up's completion.
  SdkEvtDevEvtBody added;
  added.EvtCode = 1;
  added.DevUid = kDeviceB;
  ASSERT_TRUE(service_.SendBody(QEV_SDK_EVT_DEV_EVT, added, 0));
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(call.get(), QEV_SDK_ERR_INVALID_PRF_COMMAND);
  ASSERT_TRUE(service_.WaitDisconnected());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (from_callback.load() == 0xFFFF && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(from_callback.load(), QEV_SDK_ERR_NONE);
  EXPECT_FALSE(profile_->IsInitialized());
  // The library can be initialised again afterwards.
  EXPECT_EQ(InitializeProfile(), QEV_SDK_ERR_NONE);
}

// The phone leaves while a request of it waits for its end: the call
// returns as if the phone had not answered, instead of waiting for an end
// that can no longer come.
TEST_F(ProfileClientTest, ARemovedDeviceEndsTheRequestThatWaitsForIt) {
  ASSERT_EQ(QevProfileReserveProfile(kDeviceA, QEV_SDK_PROFILE_HFP_HANDS_FREE), QEV_SDK_ERR_NONE);
  service_.set_completion_indicator(0);
  auto call = std::async(std::launch::async, [] { return QevProfileHfpHangup(); });
  ASSERT_TRUE(capture_.WaitFor("SendSync: response 0x20000006"));
  // Another device going changes nothing.
  SdkEvtDevEvtBody removed;
  removed.EvtCode = 2;
  removed.DevUid = kDeviceB;
  ASSERT_TRUE(service_.SendBody(QEV_SDK_EVT_DEV_EVT, removed, 0));
  ASSERT_TRUE(recorder_.WaitForCount(QEV_SDK_EVT_DEV_EVT, 1));
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  removed.DevUid = kDeviceA;
  ASSERT_TRUE(service_.SendBody(QEV_SDK_EVT_DEV_EVT, removed, 0));
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(call.get(), QEV_SDK_ERR_INVALID_PRF_COMMAND);
  EXPECT_FALSE(profile_->IsProfileReserved(kDeviceA, QEV_SDK_PROFILE_HFP_HANDS_FREE));
}

// The phone's disconnect ends in order and the phone leaves right after:
// the removal that follows the end does not turn it into a failure.
TEST_F(ProfileClientTest, ARemovalAfterTheRequestsEndKeepsThatEnd) {
  ASSERT_EQ(QevProfileReserveProfile(kDeviceA, QEV_SDK_PROFILE_HFP_HANDS_FREE), QEV_SDK_ERR_NONE);
  std::promise<void> removal_sent;
  AnswerProfileCommandsThen([this, &removal_sent] {
    service_.SendProfileEvent(kDeviceA, QEV_SDK_PROFILE_HFP_HANDS_FREE, 243);
    SdkEvtDevEvtBody removed;
    removed.EvtCode = QEV_SDK_DEV_EVT_REMOVED;
    removed.DevUid = kDeviceA;
    service_.SendBody(QEV_SDK_EVT_DEV_EVT, removed, 0);
    removal_sent.set_value();
  });
  auto call = std::async(std::launch::async, [] { return QevProfileHfpDisconnect(); });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(call.get(), QEV_SDK_ERR_NONE);
  // The command returns on its end, which may be before the service has
  // sent the removal: the next event goes out after the removal.
  ASSERT_EQ(removal_sent.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  // The application hears of the removal before the library lets the
  // reservation go; an event after it shows that the removal was handled.
  SdkEvtDevEvtBody other;
  other.EvtCode = 1;
  other.DevUid = kDeviceB;
  ASSERT_TRUE(service_.SendBody(QEV_SDK_EVT_DEV_EVT, other, 0));
  ASSERT_TRUE(recorder_.WaitForCount(QEV_SDK_EVT_DEV_EVT, 2));
  EXPECT_FALSE(profile_->IsProfileReserved(kDeviceA, QEV_SDK_PROFILE_HFP_HANDS_FREE));
}

TEST_F(ProfileClientTest, CompletionsOfTheTwoProfilesAreKeptApart) {
  ASSERT_EQ(QevProfileReserveProfile(kDeviceA, QEV_SDK_PROFILE_HFP_HANDS_FREE), QEV_SDK_ERR_NONE);
  ASSERT_EQ(QevProfileReserveProfile(kDeviceA, QEV_SDK_PROFILE_MAP_CLIENT), QEV_SDK_ERR_NONE);
  // A stale hands-free 242 from before the command does not answer it.
  ASSERT_TRUE(service_.SendProfileEvent(kDeviceA, QEV_SDK_PROFILE_HFP_HANDS_FREE, 242));
  SdkEvtDevEvtBody marker;
  marker.EvtCode = 1;
  marker.DevUid = kDeviceB;
  ASSERT_TRUE(service_.SendBody(QEV_SDK_EVT_DEV_EVT, marker, 0));
  ASSERT_TRUE(recorder_.WaitForCount(QEV_SDK_EVT_DEV_EVT, 1));  // the 242 was handled
  // The hands-free command sees the message completion first, then its own.
  AnswerProfileCommandsThen([this] {
    service_.SendProfileEvent(kDeviceA, QEV_SDK_PROFILE_MAP_CLIENT, 242);
    service_.SendProfileEvent(kDeviceA, QEV_SDK_PROFILE_HFP_HANDS_FREE, 243);
  });
  auto call = std::async(std::launch::async, [] { return QevProfileHfpAcceptCall(); });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(call.get(), QEV_SDK_ERR_NONE);

  // The message 242 reached the application; the hands-free ones did not.
  ASSERT_TRUE(recorder_.WaitForCount(QEV_SDK_EVT_PRF_INST_EVT, 1));
  const auto events = recorder_.Messages();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].id, QEV_SDK_EVT_PRF_INST_EVT);
  EXPECT_EQ(events[1].U32(8), QEV_SDK_PROFILE_MAP_CLIENT);
  EXPECT_EQ(events[1].U32(12), 242u);
}

TEST_F(ProfileClientTest, EventsReachTheApplicationAndRemovalsReleaseReservations) {
  ASSERT_EQ(QevProfileReserveProfile(kDeviceA, QEV_SDK_PROFILE_HFP_HANDS_FREE), QEV_SDK_ERR_NONE);
  ASSERT_EQ(QevProfileReserveProfile(kDeviceB, QEV_SDK_PROFILE_HFP_HANDS_FREE), QEV_SDK_ERR_NONE);
  ASSERT_EQ(QevProfileReserveProfile(kDeviceB, QEV_SDK_PROFILE_MAP_CLIENT), QEV_SDK_ERR_NONE);

  SdkEvtDevEvtBody added;
  added.EvtCode = 1;
  added.DevUid = 0x42;
  ASSERT_TRUE(service_.SendBody(QEV_SDK_EVT_DEV_EVT, added, 0));
  ASSERT_TRUE(service_.SendProfileEvent(kDeviceA, QEV_SDK_PROFILE_A2DP_SINK, 2, {9, 8, 7}));
  SdkEvtDebugBody debug;
  debug.EventType = 5;
  ASSERT_TRUE(service_.SendBody(QEV_SDK_EVT_DEBUG, debug, 0));
  SdkEvtDevEvtBody removed;
  removed.EvtCode = 2;
  removed.DevUid = kDeviceA;
  ASSERT_TRUE(service_.SendBody(QEV_SDK_EVT_DEV_EVT, removed, 0));
  SdkEvtPrfInstRelBody released;
  released.DevUid = kDeviceB;
  released.PrfInst = QEV_SDK_PROFILE_MAP_CLIENT;
  released.EvtCode = 4;
  ASSERT_TRUE(service_.SendBody(QEV_SDK_EVT_PRF_INST_REL, released, 0));
  ASSERT_TRUE(recorder_.WaitForCount(QEV_SDK_EVT_PRF_INST_REL, 1));

  const auto events = recorder_.Messages();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].id, QEV_SDK_EVT_DEV_EVT);
  EXPECT_EQ(events[0].U64(8), 0x42u);
  EXPECT_EQ(events[1].id, QEV_SDK_EVT_PRF_INST_EVT);
  EXPECT_EQ(events[1].U64(0), kDeviceA);
  EXPECT_EQ(events[1].U32(8), QEV_SDK_PROFILE_A2DP_SINK);
  EXPECT_EQ(events[1].U32(12), 2u);
  EXPECT_EQ(events[1].tail, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(events[2].id, QEV_SDK_EVT_DEV_EVT);
  EXPECT_EQ(events[2].U32(0), 2u);
  EXPECT_EQ(events[3].id, QEV_SDK_EVT_PRF_INST_REL);

  // The removal and the release happened after forwarding, on the same
  // thread; one more event makes sure they are done.
  ASSERT_TRUE(service_.SendBody(QEV_SDK_EVT_DEV_EVT, added, 0));
  ASSERT_TRUE(recorder_.WaitForCount(QEV_SDK_EVT_DEV_EVT, 3));
  EXPECT_FALSE(profile_->IsDeviceReserved(kDeviceA));
  EXPECT_TRUE(profile_->IsProfileReserved(kDeviceB, QEV_SDK_PROFILE_HFP_HANDS_FREE));
  EXPECT_FALSE(profile_->IsProfileReserved(kDeviceB, QEV_SDK_PROFILE_MAP_CLIENT));
  uint64_t device = 0;
  EXPECT_EQ(profile_->GetReservedDevice(&device), QEV_SDK_ERR_NONE);
  EXPECT_EQ(device, kDeviceB);
}

TEST_F(ProfileClientTest, EventsSentBeforeAResponseReachTheApplicationBeforeItsCommandReturns) {
  constexpr uint64_t kEventsPerCommand = 3;
  service_.SetResponder([this](const RecordedCommand& command) {
    if (command.header.Id != QEV_SDK_CMD_GET_VERSION_MSGVER) return false;
    for (uint64_t i = 0; i < kEventsPerCommand; ++i) {
      SdkEvtDevEvtBody added;
      added.EvtCode = 1;
      added.DevUid = command.header.Context * 10 + i;
      EXPECT_TRUE(service_.SendBody(QEV_SDK_EVT_DEV_EVT, added, 0));
    }
    return SendVersionResponse(command.header.Context, QEV_SDK_ERR_NONE, 1);
  });
  for (uint64_t round = 1; round <= 50; ++round) {
    uint32_t server_version = 0;
    ASSERT_EQ(QevProfileVersion(1, &server_version), QEV_SDK_ERR_NONE);
    EXPECT_EQ(server_version, 1u);
    // No wait: the events were handled before the response was taken.
    ASSERT_EQ(recorder_.Count(QEV_SDK_EVT_DEV_EVT), round * kEventsPerCommand);
  }
}

TEST_F(ProfileClientTest, ACallbackThatSendsACommandIsRefusedNotDeadlocked) {
  static std::atomic<uint32_t> inner{0xFFFF};
  inner = 0xFFFF;
  ASSERT_EQ(QevProfileUninitialize(), QEV_SDK_ERR_NONE);
  ASSERT_EQ(QevProfileInitialize(
                [](uint32_t, const void*) {
                  uint32_t version = 0;
                  inner = QevProfileVersion(1, &version);
                },
                10),
            QEV_SDK_ERR_NONE);
  SdkEvtDevEvtBody added;
  added.EvtCode = 1;
  added.DevUid = 1;
  ASSERT_TRUE(service_.SendBody(QEV_SDK_EVT_DEV_EVT, added, 0));
  // The application's own thread is not held up meanwhile.
  uint32_t version = 0;
  EXPECT_EQ(QevProfileVersion(1, &version), QEV_SDK_ERR_NONE);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (inner.load() == 0xFFFF && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(inner.load(), QEV_SDK_ERR_DEV_NOT_RDY);
}

TEST_F(ProfileClientTest, ExchangesOfSeveralThreadsEachGetTheirOwnResponse) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        uint32_t version = 0;
        const uint32_t result = QevProfileVersion(1, &version);
        if (result != QEV_SDK_ERR_NONE || version != 1) {
          ++failures;
          ADD_FAILURE() << "result " << result << " version " << version;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(service_.CommandsOf(QEV_SDK_CMD_GET_VERSION_MSGVER).size(), 100u);
}

TEST_F(ProfileClientTest, LocalReservationsKeepOrderAndReportWhatIsMissing) {
  EXPECT_EQ(profile_->ReserveProfile(kDeviceB, 0x111E), QEV_SDK_ERR_NONE);
  EXPECT_EQ(profile_->ReserveProfile(kDeviceB, 0x1134), QEV_SDK_ERR_NONE);
  EXPECT_EQ(profile_->ReserveProfile(kDeviceB, 0x110B), QEV_SDK_ERR_NONE);
  EXPECT_EQ(profile_->ReserveProfile(kDeviceB, 0x1134), QEV_SDK_ERR_PRF_RESERVED);
  EXPECT_EQ(profile_->ReleaseProfile(kDeviceB, 0x1134), QEV_SDK_ERR_NONE);
  std::vector<uint32_t> types;
  EXPECT_EQ(profile_->FindReservedDevice(kDeviceB, &types), QEV_SDK_ERR_NONE);
  EXPECT_EQ(types, (std::vector<uint32_t>{0x111E, 0x110B}));
  size_t position = 0;
  EXPECT_EQ(profile_->FindReservedDeviceProfile(kDeviceB, 0x110B, &position), QEV_SDK_ERR_NONE);
  EXPECT_EQ(position, 1u);
  EXPECT_EQ(profile_->ReleaseProfile(kDeviceA, 0x111E), QEV_SDK_ERR_UNKNOWN_DEV);
  EXPECT_EQ(profile_->ReleaseProfile(kDeviceB, 0x1134), QEV_SDK_ERR_PRF_NOT_RESERVED);
  EXPECT_EQ(profile_->ReserveProfile(kDeviceA, 0x110F), QEV_SDK_ERR_NONE);
  uint64_t device = 0;
  EXPECT_EQ(profile_->GetReservedDevice(&device), QEV_SDK_ERR_NONE);
  EXPECT_EQ(device, kDeviceA);
  EXPECT_EQ(profile_->ReleaseDevice(kDeviceA), QEV_SDK_ERR_NONE);
  EXPECT_EQ(profile_->ReleaseDevice(kDeviceA), QEV_SDK_ERR_UNKNOWN_DEV);

  ASSERT_EQ(QevProfileUninitialize(), QEV_SDK_ERR_NONE);
  EXPECT_EQ(profile_->ReserveProfile(kDeviceA, 0x111E), QEV_SDK_ERR_SDK_NOT_RDY);
  EXPECT_EQ(profile_->GetReservedDevice(&device), QEV_SDK_ERR_SDK_NOT_RDY);
  EXPECT_FALSE(profile_->IsDeviceReserved(kDeviceB));
  EXPECT_EQ(profile_->WaitForHfpCommandCompletion(), QEV_SDK_ERR_SDK_NOT_RDY);
}

}  // namespace
