// QevSdk and the pipe client against a fake service: connecting, sending,
// receiving, losing the service, closing, and the disconnect notification.
#include "win_audio/bin/qev_sdk_dll/qev_sdk_pipes_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sdk_codec.h"
#include "platform/os/bytes.h"
#include "platform/os/clock.h"
#include "win_audio/bin/qev_sdk_dll/qev_sdk.h"
#include "win_audio/bin/qev_sdk_dll/testing/sdk_dll_test_fixture.h"

namespace {

// A response taker and waker as the profile client sets them, and the
// callback: where each response went and what the read thread held then.
struct HandOver {
  std::mutex mutex;
  std::condition_variable changed;
  int taken = 0;
  int taken_under_lock = 0;
  int woken = 0;
  int woken_under_lock = 0;
  int via_callback = 0;
  int handler_idle = 0;  // frames the message-handler thread has finished

  void Count(int* counter, int* under_lock) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++*counter;
      if (under_lock != nullptr && QevSdk::Existing()->InCallback()) ++*under_lock;
    }
    changed.notify_all();
  }
};
HandOver g_hand_over;

bool TakeVersionResponse(const SdkMessage* message) {
  if (message->Id() != QEV_SDK_RSP_GET_VERSION) return false;
  g_hand_over.Count(&g_hand_over.taken, &g_hand_over.taken_under_lock);
  return true;
}

void RecordWake() { g_hand_over.Count(&g_hand_over.woken, &g_hand_over.woken_under_lock); }

void RecordHandlerIdle() { g_hand_over.Count(&g_hand_over.handler_idle, nullptr); }

class SdkClientTest : public SdkDllTest {
 protected:
  QevSdkIf* sdk() { return GetQEVdllInterface_C(); }

  uint32_t Init() { return SdkInit_C(sdk(), &CallbackRecorder::SdkCallbackFn); }

  static SdkMessage VersionCommand(uint32_t client_version, uint64_t context) {
    SdkMessage message;
    SdkCmdGetVersionBody body;
    body.clientVersion = client_version;
    EXPECT_EQ(QevSdkMsgEncodeBody(&message, QEV_SDK_CMD_GET_VERSION_MSGVER, body, context), 0u);
    return message;
  }

  // An event the fake service sends; the callback sees it as DEV_EVT.
  bool SendDeviceEvent(uint32_t code, uint64_t device) {
    SdkEvtDevEvtBody body;
    body.EvtCode = code;
    body.DevUid = device;
    return service_.SendBody(QEV_SDK_EVT_DEV_EVT, body, 0);
  }
};

TEST_F(SdkClientTest, InitConnectsAndMessagesTravelBothWays) {
  ASSERT_EQ(Init(), QEV_SDK_ERR_NONE);
  ASSERT_TRUE(service_.WaitConnected());

  SdkMessage command = VersionCommand(1, 77);
  ASSERT_EQ(SdkClientMessage_C(sdk(), &command), QEV_SDK_ERR_NONE);
  ASSERT_TRUE(service_.WaitForCommands(1));
  const RecordedCommand seen = service_.Commands()[0];
  EXPECT_EQ(seen.header.Id, QEV_SDK_CMD_GET_VERSION_MSGVER);
  EXPECT_EQ(seen.header.Context, 77u);
  EXPECT_EQ(seen.U32(0), 1u);

  // The response reaches the callback, as does the service's hello.
  ASSERT_TRUE(recorder_.WaitForCount(QEV_SDK_RSP_GET_VERSION, 1));
  EXPECT_EQ(recorder_.Count(QEV_SDK_EVT_DEBUG), 1u);
  EXPECT_EQ(recorder_.DisconnectCount(), 0u);

  // A message the codec refuses is returned as the codec's result.
  SdkMessage unknown;
  SdkMessageHeader header;
  header.Id = 0x10000FFFu;
  unknown.SetHeader(header);
  EXPECT_EQ(SdkClientMessage_C(sdk(), &unknown), QEV_SDK_ERR_UNKNOWN_MSG_ID);
  EXPECT_EQ(SdkClientMessage_C(sdk(), nullptr), QEV_SDK_ERR_BAD_PARM);
}

TEST_F(SdkClientTest, FramesKeepTheirOrderWhetherWrittenAtOnceOrQueued) {
  // The service stops reading at the first command until every other one is
  // sent: the first few go straight into the pipe, the rest wait in the
  // queue behind a write thread blocked on the full pipe.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  service_.SetResponder([released](const RecordedCommand& command) {
    if (command.header.Context == 1) {
      EXPECT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    return true;
  });
  ASSERT_EQ(Init(), QEV_SDK_ERR_NONE);
  ASSERT_TRUE(service_.WaitConnected());
  constexpr uint64_t kFrames = 300;
  for (uint64_t context = 1; context <= kFrames; ++context) {
    SdkMessage command = VersionCommand(1, context);
    ASSERT_EQ(SdkClientMessage_C(sdk(), &command), QEV_SDK_ERR_NONE);
  }
  EXPECT_GT(QevSdkPipesClient::Existing()->OutputCount(kSdkClientQueueTag), 0u);
  release.set_value();
  ASSERT_TRUE(service_.WaitForCommands(kFrames));
  const std::vector<RecordedCommand> seen = service_.Commands();
  ASSERT_EQ(seen.size(), kFrames);
  for (uint64_t i = 0; i < kFrames; ++i) EXPECT_EQ(seen[i].header.Context, i + 1);
}

TEST_F(SdkClientTest, InitRefusesANullCallbackAndASecondInit) {
  EXPECT_EQ(SdkInit_C(sdk(), nullptr), QEV_SDK_ERR_INIT_FAIL);
  EXPECT_FALSE(QevSdkPipesClient::Existing() != nullptr &&
               QevSdkPipesClient::Existing()->IsConnected());
  EXPECT_EQ(service_.ConnectionCount(), 0u);

  ASSERT_EQ(Init(), QEV_SDK_ERR_NONE);
  // The client is connected once Init returns; the fake service has its end
  // once its accept thread has run.
  ASSERT_TRUE(service_.WaitConnected());
  // The second init keeps the first callback (a null one would be refused
  // anyway; use a different function to see it is not taken).
  static std::atomic<int> other_calls{0};
  EXPECT_EQ(SdkInit_C(sdk(), [](SdkMessage*) { ++other_calls; }), QEV_SDK_ERR_INIT_FAIL);
  ASSERT_TRUE(SendDeviceEvent(1, kDeviceA));
  ASSERT_TRUE(recorder_.WaitForCount(QEV_SDK_EVT_DEV_EVT, 1));
  EXPECT_EQ(other_calls.load(), 0);
  EXPECT_EQ(service_.ConnectionCount(), 1u);
}

TEST_F(SdkClientTest, ServiceAbsentGivesInitFailAndOneNotification) {
  service_.Stop();
  // The callback calls back into the library while it hears of the failure:
  // that works because the notification comes after the call lock is freed.
  std::atomic<uint32_t> inner{0xFFFF};
  recorder_.SetHook([&](SdkMessage*) {
    SdkMessage command = VersionCommand(1, 1);
    inner = SdkClientMessage_C(GetQEVdllInterface_C(), &command);
  });
  EXPECT_EQ(Init(), QEV_SDK_ERR_INIT_FAIL);
  EXPECT_EQ(recorder_.Messages().size(), 1u);
  EXPECT_EQ(recorder_.DisconnectCount(), 1u);
  EXPECT_EQ(inner.load(), QEV_SDK_ERR_SDK_NOT_RDY);
  EXPECT_EQ(recorder_.Messages()[0].tail.size(), 0u);
}

// A connection stands only once the service has answered on it (its
// hello): a service that takes both pipes and then closes them, or that never
// answers, fails the init with one notification, and nothing can be sent.
TEST_F(SdkClientTest, InitFailsUnlessTheServiceAnswersOnItsPipes) {
  plat::ScopedWaitScale quick(10);  // the 5 s wait for the hello becomes 500 ms
  const struct {
    const char* name;
    bool close_after_pairing;
  } cases[] = {{"closed after pairing", true}, {"no hello", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.set_close_after_pairing(c.close_after_pairing);
    service_.set_send_hello(false);
    const size_t connections = service_.ConnectionCount();
    const size_t seen = recorder_.Messages().size();
    const size_t disconnects = recorder_.DisconnectCount();
    EXPECT_EQ(Init(), QEV_SDK_ERR_INIT_FAIL);
    EXPECT_EQ(service_.ConnectionCount(), connections + 1);  // both pipes were taken
    EXPECT_EQ(recorder_.DisconnectCount(), disconnects + 1);
    EXPECT_EQ(recorder_.Messages().size(), seen + 1);
    SdkMessage command = VersionCommand(1, 1);
    EXPECT_EQ(SdkClientMessage_C(sdk(), &command), QEV_SDK_ERR_SDK_NOT_RDY);
  }
  // Answered, the same library connects.
  service_.set_close_after_pairing(false);
  service_.set_send_hello(true);
  const size_t disconnects = recorder_.DisconnectCount();
  ASSERT_EQ(Init(), QEV_SDK_ERR_NONE);
  ASSERT_TRUE(recorder_.WaitForCount(QEV_SDK_EVT_DEBUG, disconnects + 1));  // and the hello
  EXPECT_EQ(recorder_.DisconnectCount(), disconnects);
}

TEST_F(SdkClientTest, MessagesFailWithNotReadyBeforeInitAndAfterTheServiceLeft) {
  SdkMessage command = VersionCommand(1, 1);
  EXPECT_EQ(SdkClientMessage_C(sdk(), &command), QEV_SDK_ERR_SDK_NOT_RDY);

  ASSERT_EQ(Init(), QEV_SDK_ERR_NONE);
  ASSERT_TRUE(service_.WaitConnected());
  service_.DropClient();
  ASSERT_TRUE(recorder_.WaitForDisconnect());
  EXPECT_EQ(SdkClientMessage_C(sdk(), &command), QEV_SDK_ERR_SDK_NOT_RDY);

  // Closing afterwards sends no second notification.
  EXPECT_EQ(SdkClose_C(sdk()), QEV_SDK_ERR_NONE);
  EXPECT_EQ(recorder_.DisconnectCount(), 1u);

  // A new init makes a new connection.
  ASSERT_EQ(Init(), QEV_SDK_ERR_NONE);
  EXPECT_EQ(SdkClientMessage_C(sdk(), &command), QEV_SDK_ERR_NONE);
  ASSERT_TRUE(service_.WaitForCommands(1));
  EXPECT_EQ(service_.ConnectionCount(), 2u);
}

TEST_F(SdkClientTest, FramesWithABadLengthAreDroppedAndTheConnectionKept) {
  ASSERT_EQ(Init(), QEV_SDK_ERR_NONE);
  ASSERT_TRUE(service_.WaitConnected());

  SdkMessage event;
  SdkEvtDevEvtBody body;
  body.EvtCode = 1;
  body.DevUid = kDeviceA;
  ASSERT_EQ(QevSdkMsgEncodeBody(&event, QEV_SDK_EVT_DEV_EVT, body, 0), 0u);
  proxyMessageType frame;
  ASSERT_EQ(QevSdkProxyEncodeMessage(&event, &frame), 0u);
  const uint32_t length = frame.Length();

  proxyMessageType bad = frame;
  plat::bytes::StoreLe32(bad.bytes + 8, kSdkFrameSize + 1);  // length field 2061
  ASSERT_TRUE(service_.SendRaw(bad.bytes, kSdkFrameSize));
  plat::bytes::StoreLe32(bad.bytes + 8, 20);  // shorter than a header
  ASSERT_TRUE(service_.SendRaw(bad.bytes, length));
  plat::bytes::StoreLe32(bad.bytes + 8, length + 100);  // longer than what came
  ASSERT_TRUE(service_.SendRaw(bad.bytes, length));
  std::vector<uint8_t> huge(kSdkFrameSize + 50, 0);  // longer than a frame
  ASSERT_TRUE(service_.SendRaw(huge.data(), static_cast<uint32_t>(huge.size())));

  plat::bytes::StoreLe64(frame.bytes + 12 + kSdkMessageHeaderSize + 8, kDeviceB);
  ASSERT_TRUE(service_.SendRaw(frame.bytes, length));
  ASSERT_TRUE(recorder_.WaitForCount(QEV_SDK_EVT_DEV_EVT, 1));
  const std::vector<SeenMessage> seen = recorder_.Messages();
  ASSERT_EQ(recorder_.Count(QEV_SDK_EVT_DEV_EVT), 1u);
  for (const auto& m : seen) {
    if (m.id == QEV_SDK_EVT_DEV_EVT) {
      EXPECT_EQ(m.U64(8), kDeviceB);
    }
  }
  EXPECT_TRUE(QevSdkPipesClient::Existing()->IsConnected());
}

TEST_F(SdkClientTest, CloseWhenNotConnectedReturnsZeroWithoutNotification) {
  EXPECT_EQ(SdkClose_C(sdk()), QEV_SDK_ERR_NONE);
  EXPECT_EQ(recorder_.Messages().size(), 0u);
}

TEST_F(SdkClientTest, CloseNotifiesOnceAndNoCallbackFollows) {
  ASSERT_EQ(Init(), QEV_SDK_ERR_NONE);
  ASSERT_TRUE(service_.WaitConnected());
  ASSERT_TRUE(recorder_.WaitForCount(QEV_SDK_EVT_DEBUG, 1));  // hello
  EXPECT_EQ(SdkClose_C(sdk()), QEV_SDK_ERR_NONE);
  EXPECT_EQ(recorder_.DisconnectCount(), 1u);
  const size_t seen = recorder_.Messages().size();
  ASSERT_TRUE(service_.WaitDisconnected());
  SendDeviceEvent(1, kDeviceA);
  EXPECT_EQ(recorder_.Messages().size(), seen);
  EXPECT_EQ(SdkClose_C(sdk()), QEV_SDK_ERR_NONE);
  EXPECT_EQ(recorder_.DisconnectCount(), 1u);
}

TEST_F(SdkClientTest, CloseFromInsideTheCallbackStopsDeliveryOfQueuedFrames) {
  ASSERT_EQ(Init(), QEV_SDK_ERR_NONE);
  ASSERT_TRUE(service_.WaitConnected());
  std::atomic<bool> closed{false};
  std::atomic<uint32_t> close_result{0xFFFF};
  // The callback closes only once all five events were sent, so that the
  // other four wait in the library's queue (rather than find the pipe closed).
  std::promise<void> all_sent;
  std::shared_future<void> sent = all_sent.get_future().share();
  recorder_.SetHook([&, sent](SdkMessage* message) {
    if (message->Id() == QEV_SDK_EVT_DEV_EVT && !closed.exchange(true)) {
      EXPECT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      close_result = SdkClose_C(GetQEVdllInterface_C());
    }
  });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(SendDeviceEvent(1, kDeviceA + i));
  all_sent.set_value();
  ASSERT_TRUE(recorder_.WaitForDisconnect());
  ASSERT_TRUE(recorder_.WaitForCount(QEV_SDK_EVT_DEV_EVT, 1));
  EXPECT_EQ(close_result.load(), QEV_SDK_ERR_NONE);
  ASSERT_TRUE(service_.WaitDisconnected());
  EXPECT_EQ(recorder_.Count(QEV_SDK_EVT_DEV_EVT), 1u);
  EXPECT_EQ(recorder_.DisconnectCount(), 1u);

  // The connection can be made again; the handler thread of the first one
  // is joined on the way.
  recorder_.SetHook(nullptr);
  ASSERT_EQ(Init(), QEV_SDK_ERR_NONE);
  ASSERT_TRUE(service_.WaitConnected());
  ASSERT_TRUE(SendDeviceEvent(1, kDeviceB));
  ASSERT_TRUE(recorder_.WaitForCount(QEV_SDK_EVT_DEV_EVT, 2));
}

TEST_F(SdkClientTest, CloseRacesWithACallbackThatSends) {
  ASSERT_EQ(Init(), QEV_SDK_ERR_NONE);
  ASSERT_TRUE(service_.WaitConnected());
  std::atomic<int> sent{0};
  recorder_.SetHook([&](SdkMessage* message) {
    if (message->Id() != QEV_SDK_EVT_DEV_EVT) return;
    SdkMessage command = VersionCommand(1, 5);
    if (SdkClientMessage_C(GetQEVdllInterface_C(), &command) == QEV_SDK_ERR_NONE) ++sent;
  });
  for (int i = 0; i < 20; ++i) SendDeviceEvent(1, kDeviceA);
  ASSERT_TRUE(recorder_.WaitForCount(QEV_SDK_EVT_DEV_EVT, 1));
  EXPECT_EQ(SdkClose_C(sdk()), QEV_SDK_ERR_NONE);
  EXPECT_EQ(recorder_.DisconnectCount(), 1u);
  EXPECT_GE(sent.load(), 1);
}

TEST_F(SdkClientTest, AResponseHandedToAWaitingCallerWakesItOutsideTheDispatchLock) {
  QevSdkPipesClient::SetHandlerIdleHook(&RecordHandlerIdle);
  ASSERT_EQ(Init(), QEV_SDK_ERR_NONE);
  ASSERT_TRUE(service_.WaitConnected());
  ASSERT_TRUE(recorder_.WaitForCount(QEV_SDK_EVT_DEBUG, 1));  // hello
  recorder_.SetHook([](SdkMessage* message) {
    if (message->Id() == QEV_SDK_RSP_GET_VERSION)
      g_hand_over.Count(&g_hand_over.via_callback, nullptr);
  });
  QevSdk::Existing()->SetResponseTaker(&TakeVersionResponse, &RecordWake);
  // A response that meets the message-handler thread still busy with the
  // frame before it goes through the callback instead; the next one is
  // offered again. Each is sent once the thread has finished every frame
  // that went through it before.
  const int delivered = static_cast<int>(recorder_.Messages().size());
  SdkRspGetVersionBody body;
  body.ServerVer = 1;
  std::unique_lock<std::mutex> lock(g_hand_over.mutex);
  for (int sent = 1; sent <= 20 && g_hand_over.woken == 0; ++sent) {
    ASSERT_TRUE(g_hand_over.changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return g_hand_over.handler_idle >= delivered + g_hand_over.via_callback;
    }));
    lock.unlock();
    ASSERT_TRUE(service_.SendBody(QEV_SDK_RSP_GET_VERSION, body, 9));
    lock.lock();
    ASSERT_TRUE(g_hand_over.changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return g_hand_over.woken + g_hand_over.via_callback >= sent;
    }));
  }
  EXPECT_EQ(g_hand_over.woken, 1);
  EXPECT_EQ(g_hand_over.taken, 1);
  EXPECT_EQ(g_hand_over.taken_under_lock, 1);  // taken under the lock...
  EXPECT_EQ(g_hand_over.woken_under_lock, 0);  // ...and woken after it
  lock.unlock();
  QevSdkPipesClient::SetHandlerIdleHook(nullptr);
  QevSdk::Existing()->SetResponseTaker(nullptr, nullptr);
  recorder_.SetHook(nullptr);
}

}  // namespace
