#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sdk_msg_ids.h"
#include "platform/os/win_errors.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_appl_extract.h"
#include "win_audio/bin/qev_audio_srv/service/service_profiles_test_fixture.h"

namespace {

constexpr uint32_t E_FAIL_ = 0x80004005;
constexpr uint32_t E_INVALIDARG_ = 0x80070057;

using Calls = std::vector<std::string>;

TEST_F(ServiceProfilesTest, TimeoutBounds) {
  EXPECT_EQ(5000u, service_->GetTimeout());
  struct Case {
    uint32_t seconds;
    uint32_t result;
    uint32_t stored_ms;
  };
  const Case cases[] = {
      {4, E_INVALIDARG_, 5000},
      {0, E_INVALIDARG_, 5000},
      {5, 0, 5000},
      {30, 0, 30000},
      {4294967, 0, 4294967000u},
      {4294968, E_INVALIDARG_, 4294967000u},  // its milliseconds would wrap
      {0xFFFFFFFF, E_INVALIDARG_, 4294967000u},
      {6, 0, 6000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, service_->SetTimeout(c.seconds)) << c.seconds;
    EXPECT_EQ(c.stored_ms, service_->GetTimeout()) << c.seconds;
  }
  EXPECT_TRUE(capture_.Contains("Timeout is too small: 4 (must be at least 5)"));
}

TEST_F(ServiceProfilesTest, OneActiveHandsFreeProfile) {
  auto first = AddHfProfile(kPhone);
  auto second = AddHfProfile(kPhone2);
  EXPECT_EQ(E_INVALIDARG_, service_->HfpHfInitialize(nullptr, "502", "2", 3));
  ASSERT_EQ(0u, service_->HfpHfInitialize(first.get(), "502", "2", 3));
  EXPECT_EQ(kPhone, service_->ActiveHfAddress());
  EXPECT_EQ((Calls{"HfInit()", "HfStart(502,2,3)"}), first->Calls());
  EXPECT_TRUE(
      capture_.Contains("Supported Features: '502', Avaliable Codecs: '2', Channel Number: 0x3"));
  EXPECT_EQ(first, std::dynamic_pointer_cast<FakeHfProfile>(QevAudioService::GetHfpHfInstance()));

  // A second phone changes nothing.
  EXPECT_EQ(E_FAIL_, service_->HfpHfInitialize(second.get(), "502", "2", 3));
  EXPECT_TRUE(capture_.Contains("HFP instance is already active"));
  EXPECT_TRUE(second->Calls().empty());
  EXPECT_EQ(kPhone, service_->ActiveHfAddress());

  // Uninitialising the other phone leaves the active one.
  EXPECT_EQ(0u, service_->HfpHfUninitialize(second.get()));
  EXPECT_EQ(kPhone, service_->ActiveHfAddress());
  EXPECT_EQ(0u, service_->HfpHfUninitialize(first.get()));
  EXPECT_EQ(0u, service_->ActiveHfAddress());
  EXPECT_EQ(nullptr, service_->HfpHfInstance());
  ASSERT_EQ(0u, service_->HfpHfInitialize(second.get(), "502", "2", 5));
  EXPECT_EQ(kPhone2, service_->ActiveHfAddress());
}

TEST_F(ServiceProfilesTest, FailedHandsFreeStartLeavesNoActiveProfile) {
  auto profile = AddHfProfile();
  profile->Fail("HfInit");
  EXPECT_EQ(E_FAIL_, service_->HfpHfInitialize(profile.get(), "502", "2", 3));
  EXPECT_TRUE(capture_.Contains("HfpHfProfile::HfInit failed"));
  EXPECT_EQ(0u, service_->ActiveHfAddress());

  auto other = AddHfProfile(kPhone2);
  other->Fail("HfStart");
  service_->HfStates().Reset(HFP_STATE_INIT);  // where a successful HfInit leaves it
  EXPECT_EQ(E_FAIL_, service_->HfpHfInitialize(other.get(), "502", "2", 3));
  EXPECT_TRUE(capture_.Contains("HfpHfProfile::HfStart failed"));
  EXPECT_EQ(HFP_STATE_NOT_INIT, service_->HfpHfState());
  EXPECT_EQ(0u, service_->ActiveHfAddress());
}

// A phone's profile that goes with its link up (connected, or in a call)
// has its link closed without a request, as at a suspend (it has left the
// device table, so a request on it would be refused), and the unit stopped:
// it is no longer the active one, and a later phone's profile starts. A
// failed close or stop fails the uninitialisation, which still lets the
// profile go.
TEST_F(ServiceProfilesTest, HandsFreeUninitializeClosesAnUpLinkAndStopsTheUnit) {
  const struct {
    int32_t state;
    const char* fails;  // the profile operation that fails, or ""
    Calls calls;
    uint32_t result;
  } cases[] = {
      {HFP_STATE_OPERATION, "", {"HfDisconnect(0,1)", "HfStop()"}, 0},
      {HFP_STATE_CALL_INCOMING, "", {"HfDisconnect(0,1)", "HfStop()"}, 0},
      {HFP_STATE_CALL_ACTIVE, "", {"HfDisconnect(0,1)", "HfStop()"}, 0},
      {HFP_STATE_CONFERENCE, "", {"HfDisconnect(0,1)", "HfStop()"}, 0},
      {HFP_STATE_DIAL, "", {"HfDisconnect(0,1)", "HfStop()"}, 0},
      {HFP_STATE_START, "", {"HfStop()"}, 0},
      {HFP_STATE_DISCONNECT, "", {"HfStop()"}, 0},
      {HFP_STATE_OPERATION, "HfDisconnect", {"HfDisconnect(0,1)", "HfStop()"}, E_FAIL_},
      {HFP_STATE_START, "HfStop", {"HfStop()"}, E_FAIL_},
  };
  uint64_t address = kPhone;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + " " + c.fails);
    auto profile = AddHfProfile(address++);
    service_->HfStates().Reset(HFP_STATE_NOT_INIT);
    ASSERT_EQ(0u, service_->HfpHfInitialize(profile.get(), "502", "2", 3));
    profile->ClearCalls();
    service_->HfStates().Reset(c.state);
    if (*c.fails != 0) profile->Fail(c.fails);
    fakes_->RemoveProfile(profile);  // as the device table does before it
    EXPECT_EQ(c.result, service_->HfpHfUninitialize(profile.get()));
    EXPECT_EQ(c.calls, profile->Calls());
    EXPECT_EQ(0u, service_->ActiveHfAddress());
  }
}

TEST_F(ServiceProfilesTest, AsynchronousConnectAndDisconnect) {
  EXPECT_EQ(plat::ERROR_INVALID_PARAMETER, service_->HfpHfConnectAsync());
  EXPECT_EQ(plat::ERROR_INVALID_PARAMETER, service_->HfpHfDisconnectAsync());
  EXPECT_TRUE(capture_.Contains("Invalid profile instance!"));
  auto profile = AddHfProfile();
  ASSERT_EQ(0u, service_->HfpHfInitialize(profile.get(), "502", "2", 7));
  profile->ClearCalls();
  profile->Fail("HfConnect");
  EXPECT_EQ(0u, service_->HfpHfConnectAsync());
  EXPECT_EQ(0u, service_->HfpHfDisconnectAsync());
  ASSERT_TRUE(profile->WaitForCalls(2));
  EXPECT_EQ((Calls{"HfConnect(" + std::to_string(kPhone) + ",3,0)", "HfDisconnect(0,0)"}),
            profile->Calls());
  EXPECT_TRUE(capture_.WaitFor("HfpHfConnectSync HfConnect failed!"));
}

// Uninitialising waits for the connect in progress and drops the queued ones.
TEST_F(ServiceProfilesTest, HandsFreeUninitializeEndsTheWorkerOfTheProfile) {
  auto profile = AddHfProfile();
  ASSERT_EQ(0u, service_->HfpHfInitialize(profile.get(), "502", "2", 3));
  profile->ClearCalls();
  profile->Hold("HfConnect");
  ASSERT_EQ(0u, service_->HfpHfConnectAsync());
  ASSERT_EQ(0u, service_->HfpHfConnectAsync());
  ASSERT_TRUE(profile->WaitForCalls(1));
  std::thread releaser([&] {
    // The queued connect is dropped before the running one may end.
    EXPECT_TRUE(capture_.WaitFor("HfpHfWorker: 1 jobs dropped"));
    profile->Release();
  });
  EXPECT_EQ(0u, service_->HfpHfUninitialize(profile.get()));
  releaser.join();
  EXPECT_EQ((Calls{"HfConnect(" + std::to_string(kPhone) + ",3,0)", "HfStop()"}), profile->Calls());
}

TEST_F(ServiceProfilesTest, MessageAccessStartWithAndWithoutNotifications) {
  struct Case {
    uint32_t features;
    Calls calls;
    int32_t map_state;
    int32_t mns_state;
    uint8_t mns_handle;
  };
  const Case cases[] = {
      {0x0, {"MceInit()", "MceStart(1,cb)"}, MAP_STATE_START, MAP_NS_STATE_INIT, 0},
      {0x1F,
       {"MceInit()", "MceStart(1,cb)", "MceStart(2,cb)"},
       MAP_STATE_START,
       MAP_NS_STATE_START,
       FakeMapProfile::kMns},
      {0x2,
       {"MceInit()", "MceStart(1,cb)", "MceStart(2,cb)"},
       MAP_STATE_START,
       MAP_NS_STATE_START,
       FakeMapProfile::kMns},
  };
  for (const Case& c : cases) {
    fakes_->SetMapFeatures(c.features);
    auto profile = AddMapProfile();
    // MceInit moves both states to INIT; the fake leaves that to the test.
    service_->MceStates().Reset(MAP_STATE_INIT);
    service_->MnsStates().Reset(MAP_NS_STATE_INIT);
    uint8_t mas = 0;
    uint8_t mns = 0;
    ASSERT_EQ(0u, service_->MapMceInitialize(profile.get(), &mas, &mns)) << c.features;
    EXPECT_EQ(c.calls, profile->Calls()) << c.features;
    EXPECT_EQ(FakeMapProfile::kMas, mas);
    EXPECT_EQ(c.mns_handle, mns);
    EXPECT_EQ(c.map_state, service_->MapMceState());
    EXPECT_EQ(c.mns_state, service_->MapMnsState());
    EXPECT_EQ(kPhone, service_->ActiveMapAddress());
    EXPECT_EQ(profile, std::dynamic_pointer_cast<FakeMapProfile>(service_->MapMceInstance()));

    // A second device is refused while this one is active.
    auto second = AddMapProfile(kPhone2);
    EXPECT_EQ(E_FAIL_, service_->MapMceInitialize(second.get(), &mas, &mns));
    EXPECT_TRUE(second->Calls().empty());
    // When it leaves, its uninitialisation touches nothing of the first's.
    second->SetMasHandle(mas);
    EXPECT_EQ(0u, service_->MapMceUninitialize(second.get()));
    EXPECT_TRUE(second->Calls().empty());
    EXPECT_EQ(c.map_state, service_->MapMceState());
    EXPECT_EQ(c.mns_state, service_->MapMnsState());
    EXPECT_EQ(kPhone, service_->ActiveMapAddress());

    profile->SetMasHandle(mas);
    profile->SetMnsHandle(mns);
    profile->ClearCalls();
    ASSERT_EQ(0u, service_->MapMceUninitialize(profile.get()));
    Calls stop = {"MceStop(1,5)"};
    if (c.features & 3) stop.push_back("MceStop(2,6)");
    stop.push_back("MceShutdown()");
    EXPECT_EQ(stop, profile->Calls());
    EXPECT_EQ(MAP_STATE_NOT_INIT, service_->MapMceState());
    EXPECT_EQ(MAP_NS_STATE_NOT_INIT, service_->MapMnsState());
    EXPECT_EQ(0u, service_->ActiveMapAddress());
    EXPECT_EQ(0u, profile->GetMasHandle());
  }
  // A notification server that started but never connected has no way back
  // to NOT_INIT in its table; the shut-down client puts it there all the same.
  EXPECT_TRUE(
      capture_.Contains("State reset: MAP_NS_STATE_START (0x2) -> MAP_NS_STATE_NOT_INIT (0x0)"));
}

// A failure part-way undoes what was done, in reverse order, and leaves no
// active device and both states at NOT_INIT.
TEST_F(ServiceProfilesTest, MessageAccessStartFailureUndoesInReverseOrder) {
  struct Case {
    const char* failing;
    uint32_t features;
    Calls calls;
  };
  const Case cases[] = {
      {"MceInit", 0x3, {"MceInit()"}},
      {"MceStart", 0x0, {"MceInit()", "MceStart(1,cb)", "MceShutdown()"}},
  };
  for (const Case& c : cases) {
    fakes_->SetMapFeatures(c.features);
    auto profile = AddMapProfile();
    profile->Fail(c.failing);
    service_->MceStates().Reset(MAP_STATE_INIT);
    service_->MnsStates().Reset(MAP_NS_STATE_INIT);
    uint8_t mas = 0;
    uint8_t mns = 0;
    EXPECT_EQ(E_FAIL_, service_->MapMceInitialize(profile.get(), &mas, &mns)) << c.failing;
    EXPECT_EQ(c.calls, profile->Calls()) << c.failing;
    EXPECT_EQ(0u, service_->ActiveMapAddress());
  }
  fakes_->SetMapFeatures(0x3);
  auto profile = AddMapProfile();
  service_->MceStates().Reset(MAP_STATE_INIT);
  service_->MnsStates().Reset(MAP_NS_STATE_INIT);
  uint8_t mas = 0;
  uint8_t mns = 0;
  // The notification server cannot enter START once its service started.
  service_->MnsStates().Reset(MAP_NS_STATE_OPERATION);
  EXPECT_EQ(E_FAIL_, service_->MapMceInitialize(profile.get(), &mas, &mns));
  EXPECT_EQ((Calls{"MceInit()", "MceStart(1,cb)", "MceStart(2,cb)", "MceStop(2,6)", "MceStop(1,5)",
                   "MceShutdown()"}),
            profile->Calls());
  EXPECT_TRUE(capture_.Contains("QevAudioService::MnsTransitionState failed"));
  EXPECT_EQ(MAP_STATE_NOT_INIT, service_->MapMceState());
  EXPECT_EQ(0u, service_->ActiveMapAddress());
}

// A connected session is closed first; a step that fails does not stop the
// rest, and the client is released for the next device all the same.
TEST_F(ServiceProfilesTest, MessageAccessUninitializeClosesAConnectedSessionFirst) {
  fakes_->SetMapFeatures(0x0);
  auto profile = AddMapProfile();
  service_->MceStates().Reset(MAP_STATE_INIT);
  service_->MnsStates().Reset(MAP_NS_STATE_INIT);
  uint8_t mas = 0;
  uint8_t mns = 0;
  ASSERT_EQ(0u, service_->MapMceInitialize(profile.get(), &mas, &mns));
  profile->SetMasHandle(mas);
  profile->ClearCalls();
  service_->MceStates().Reset(MAP_STATE_OPERATION);
  profile->Fail("MceDisconnect");
  EXPECT_EQ(E_FAIL_, service_->MapMceUninitialize(profile.get()));
  EXPECT_EQ((Calls{"MceTransportClose(5)", "MceDisconnect(5,0)", "MceStop(1,5)", "MceShutdown()"}),
            profile->Calls());
  EXPECT_EQ(MAP_STATE_NOT_INIT, service_->MapMceState());
  EXPECT_EQ(0u, service_->ActiveMapAddress());
  EXPECT_EQ(E_INVALIDARG_, service_->MapMceUninitialize(nullptr));

  // The next device starts.
  auto next = AddMapProfile(kPhone2);
  service_->MceStates().Reset(MAP_STATE_INIT);
  service_->MnsStates().Reset(MAP_NS_STATE_INIT);
  EXPECT_EQ(0u, service_->MapMceInitialize(next.get(), &mas, &mns));
  EXPECT_EQ(kPhone2, service_->ActiveMapAddress());
}

TEST_F(ServiceProfilesTest, ScoManagerChannel) {
  const std::wstring path = L"\\\\?\\bthenum#{0000111f}#phone";
  auto profile = AddHfProfile();
  EXPECT_EQ(E_INVALIDARG_, service_->ScoManagerInitialize(L"", 5000, profile.get()));

  fakes_->SetScoChannel(false, 0);
  EXPECT_EQ(E_FAIL_, service_->ScoManagerInitialize(path, 5000, profile.get()));
  EXPECT_TRUE(capture_.Contains("Sco manager instance failed to allocate!"));
  fakes_->SetScoChannel(true, 1);
  EXPECT_EQ(E_FAIL_, service_->ScoManagerInitialize(path, 5000, profile.get()));
  EXPECT_TRUE(capture_.Contains("QevScoMgrTimerClass failed, Status: 0x1"));
  EXPECT_TRUE(fakes_->LastScoChannel().expired());
  EXPECT_EQ(nullptr, service_->ScoManager());

  fakes_->SetScoChannel(true, 0);
  ASSERT_EQ(0u, service_->ScoManagerInitialize(path, 7000, profile.get()));
  EXPECT_EQ(7000u, fakes_->ScoRequests().back().second);
  EXPECT_EQ(service_->ScoManager(), profile->sco_manager.lock());
  // One channel at a time.
  EXPECT_EQ(E_FAIL_, service_->ScoManagerInitialize(L"other", 5000, profile.get()));
  EXPECT_TRUE(capture_.Contains("Sco manager instance is already initialized. Skipping."));

  // Another path does not take it down; its own does, once the last user
  // lets go.
  EXPECT_EQ(E_FAIL_, service_->ScoManagerUninitialize(L"other"));
  EXPECT_NE(nullptr, service_->ScoManager());
  std::shared_ptr<QevScoManagerChannel> in_use = profile->sco_manager.lock();
  EXPECT_EQ(0u, service_->ScoManagerUninitialize(path));
  EXPECT_EQ(nullptr, service_->ScoManager());
  EXPECT_FALSE(fakes_->LastScoChannel().expired());
  in_use.reset();
  EXPECT_TRUE(fakes_->LastScoChannel().expired());
  EXPECT_EQ(E_FAIL_, service_->ScoManagerUninitialize(path));
  EXPECT_EQ(E_INVALIDARG_, service_->ScoManagerUninitialize(L""));
}

// A phone that goes while the driver's answer to its SCO registration is
// still on the way leaves the SCO state registered: the next phone's
// manager starts unregistered, else its service-level connection never
// registers and none of its calls gets audio.
TEST_F(ServiceProfilesTest, ANewScoManagerStartsUnregistered) {
  auto first = AddHfProfile(kPhone);
  ASSERT_EQ(0u, service_->ScoManagerInitialize(L"first", 5000, first.get()));
  service_->ScoStates().Reset(SCO_STATE_DISCONNECTED);  // the late answer
  ASSERT_EQ(0u, service_->ScoManagerUninitialize(L"first"));
  first.reset();

  auto second = AddHfProfile(kPhone2);
  ASSERT_EQ(0u, service_->ScoManagerInitialize(L"second", 5000, second.get()));
  EXPECT_EQ(SCO_STATE_UNREGISTERED, service_->ScoManagerState());
}

TEST_F(ServiceProfilesTest, AScoManagerWithoutAProfileDoesNotStay) {
  // No profile given and no active hands-free profile.
  EXPECT_EQ(E_FAIL_, service_->ScoManagerInitialize(L"path", 5000, nullptr));
  EXPECT_TRUE(capture_.Contains("Failed to retrieve profile instance!"));
  EXPECT_EQ(nullptr, service_->ScoManager());
  EXPECT_TRUE(fakes_->LastScoChannel().expired());
  // With an active profile it is handed to that one.
  auto profile = AddHfProfile();
  ASSERT_EQ(0u, service_->HfpHfInitialize(profile.get(), "502", "2", 3));
  ASSERT_EQ(0u, service_->ScoManagerInitialize(L"path", 5000, nullptr));
  EXPECT_FALSE(profile->sco_manager.expired());
}

TEST_F(ServiceProfilesTest, DestructionUninitialisesTheScoManager) {
  auto profile = AddHfProfile();
  ASSERT_EQ(0u, service_->ScoManagerInitialize(L"path", 5000, profile.get()));
  ASSERT_FALSE(fakes_->LastScoChannel().expired());
  std::weak_ptr<QevScoManagerChannel> channel = fakes_->LastScoChannel();
  service_.reset();
  EXPECT_TRUE(channel.expired());
  EXPECT_TRUE(capture_.Contains("Sco manager instance is initialized. Deleting."));
}

TEST_F(ServiceProfilesTest, AbortSendsNoResponseAndEndsACallState) {
  struct Case {
    int32_t before;
    uint32_t send_result;
    int32_t after;
  };
  const Case cases[] = {
      {HFP_STATE_DIAL, 0, HFP_STATE_OPERATION},
      {HFP_STATE_CALL_ACTIVE, 0, HFP_STATE_OPERATION},
      {HFP_STATE_OPERATION, 0, HFP_STATE_OPERATION},
      {HFP_STATE_START, 0, HFP_STATE_START},
      {HFP_STATE_DISCONNECT, 0, HFP_STATE_DISCONNECT},                 // no link: not OPERATION
      {HFP_STATE_DIAL, QEV_SDK_ERR_PRF_NOT_RESERVED, HFP_STATE_DIAL},  // nothing sent
  };
  for (const Case& c : cases) {
    fakes_->ClearSent();
    fakes_->SetSendResult(c.send_result);
    service_->HfStates().Reset(c.before);
    EXPECT_EQ(c.send_result, service_->AbortProfileEvent(nullptr, kPhone));
    EXPECT_EQ((std::vector<SentEvent>{{kPhone, 0x111E, 242, 0, ""}}), fakes_->Sent());
    EXPECT_EQ(c.after, service_->HfpHfState()) << c.before;
  }
  // The form without the send only ends the state.
  fakes_->ClearSent();
  service_->HfStates().Reset(HFP_STATE_CONFERENCE);
  service_->RollBackHfRequestState();
  EXPECT_EQ(HFP_STATE_OPERATION, service_->HfpHfState());
  service_->HfStates().Reset(HFP_STATE_DISCONNECT);
  service_->RollBackHfRequestState();
  EXPECT_EQ(HFP_STATE_DISCONNECT, service_->HfpHfState());
  EXPECT_TRUE(fakes_->Sent().empty());
}

TEST_F(ServiceProfilesTest, SendProfileEventKeepsARefusedMessageWithTheCaller) {
  auto message = std::make_unique<HfpApplExtract>(5);
  EXPECT_EQ(QEV_SDK_ERR_DEV_NOT_RDY,
            service_->SendProfileEvent(kPhone, 0x111E, message, kProfileEventUp, 0));
  EXPECT_NE(nullptr, message);
  EXPECT_TRUE(capture_.Contains("QevProfileEventQueueManager::PendEvent failed, Status: 0xe"));
  ASSERT_EQ(0u, service_->EventQueue().Start());
  EXPECT_EQ(0u, service_->SendProfileEvent(kPhone, 0x111E, message, kProfileEventUp, 0));
  EXPECT_EQ(nullptr, message);
  EXPECT_TRUE(fakes_->WaitForSent(1));
}

}  // namespace
