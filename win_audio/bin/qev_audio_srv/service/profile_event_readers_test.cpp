// The terminating and unsolicited readers of the profile event queue: every
// indicator of both profiles against what reaches the client, the states
// they move and what they ask of the profiles and the SCO manager.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sdk_msg_ids.h"
#include "private/protocols/hfp_unit/bt_hfp_unit.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_appl_extract.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_sco_appl_extract.h"
#include "win_audio/bin/qev_audio_srv/map/map_appl_extract.h"
#include "win_audio/bin/qev_audio_srv/service/profile_event_queue.h"
#include "win_audio/bin/qev_audio_srv/service/service_profiles_test_fixture.h"
#include "win_audio/bin/qev_audio_srv/testing/fake_map_messages.h"

namespace {

// Short names for the two profile types, as each event in the tables below carries one of them.
constexpr uint32_t kHf = kProfileTypeHandsFree;
constexpr uint32_t kMap = kProfileTypeMessageAccess;
// Marks a table row for which nothing reaches the client. It is -1 because the rows hold it next
// to indicators and data types, and 0 is itself a valid data type there.
constexpr int kNotSent = -1;
// The phone's address as decimal text, since the profile's recorded calls print it that way:
// 0x00AABBCCDDEE becomes 733295205870, so a registration reads HfScoInterface(97,733295205870,0).
const std::string kPhoneText = std::to_string(0x00AABBCCDDEEull);

class ProfileEventReadersTest : public ServiceProfilesTest {
 protected:
  // The base fixture is set up first because the two helpers that add profiles rely on it. The
  // queue is started as well, so events posted with SendProfileEvent have a reader thread. The
  // profiles exist after this but are not active: a test calls ActivateHf() or ActivateMap() for
  // that, and the test without a profile depends on the difference.
  void SetUp() override {
    ServiceProfilesTest::SetUp();
    hf_ = AddHfProfile();
    map_ = AddMapProfile();
    ASSERT_EQ(0u, service_->EventQueue().Start());
  }

  // Makes the hands-free profile the active one. The calls recorded during initialization are
  // dropped, so a later comparison with hf_->Calls() sees just what the event under test asked
  // for.
  void ActivateHf() {
    ASSERT_EQ(0u, service_->HfpHfInitialize(hf_.get(), "502", "2", 3));
    hf_->ClearCalls();
  }
  // Makes the message-access profile the active one, with the same clean call record afterwards.
  void ActivateMap() {
    // The profile's MceInit would enter INIT.
    service_->MceStates().Reset(MAP_STATE_INIT);
    // These receive the handles the initialization writes out. They are not used further: the
    // profile is given the fake's fixed handles instead, so the handles in recorded calls can be
    // compared as constants.
    uint8_t mas = 0;
    uint8_t mns = 0;
    ASSERT_EQ(0u, service_->MapMceInitialize(map_.get(), &mas, &mns));
    map_->SetMasHandle(FakeMapProfile::kMas);
    map_->SetMnsHandle(FakeMapProfile::kMns);
    map_->ClearCalls();
  }
  // Registers a SCO manager for the hands-free profile. Call it after ActivateHf(), as the tests
  // here do, and note that it clears the calls recorded up to then.
  void AddScoManager() {
    ASSERT_EQ(0u, service_->ScoManagerInitialize(L"/hfp/sco", 1000, hf_.get()));
    hf_->ClearCalls();
  }

  // Builds what the queue would hand to a reader: an entry for kPhone plus the message, whose
  // ownership moves into the result. The type has to match the message's family, since a reader
  // refuses a message of the other profile.
  static QevProfileEventQueueManager::QueuedEvent Event(
      std::unique_ptr<ProfileEventMessage> message, uint32_t type, bool unsolicited) {
    return {QevProfileEventQueueEntry(kPhone, true, type, unsolicited, true), std::move(message)};
  }
  // Runs the terminating reader directly on the test's thread, without the queue. That gives the
  // test the reader's result code, and the states, calls and sent events can be checked as soon as
  // it returns. Message-access tests must pass kMap, as the default type is hands-free.
  uint32_t Terminate(std::unique_ptr<ProfileEventMessage> message, uint32_t type = kHf) {
    return service_->EventQueue().TerminateEvent(Event(std::move(message), type, false));
  }
  // The counterpart for the unsolicited reader, with the entry's unsolicited flag set. The same
  // indicator can have quite different effects in the two readers: 20 ends a dial in Terminate(),
  // but here it carries a call-setup value.
  uint32_t Unsolicited(std::unique_ptr<ProfileEventMessage> message, uint32_t type = kHf) {
    return service_->EventQueue().UnsolicitedEvent(Event(std::move(message), type, true));
  }
  // Checks the trace a case names; an empty text names none.
  void ExpectTraced(const char* trace) {
    if (*trace != '\0') {
      EXPECT_TRUE(capture_.Contains(trace)) << trace;
    }
  }
  // The events sent since the last call.
  std::vector<SentEvent> TakeSent() {
    // Copying and clearing are two separate calls, so use this when no other thread is sending.
    // Tests that hold a send or run a removal thread call it before that starts and again after
    // the thread is joined.
    std::vector<SentEvent> sent = fakes_->Sent();
    fakes_->ClearSent();
    return sent;
  }

  // Tests may replace this profile: the connect test activates a new one for each of its cases and
  // stores it here.
  std::shared_ptr<FakeHfProfile> hf_;
  std::shared_ptr<FakeMapProfile> map_;
};

// The length is passed explicitly, so a zero byte counts as data. std::string(1, '\0') gives a
// message with one byte of value 0, while an empty string gives a message with no data at all; the
// readers treat the two differently.
std::unique_ptr<HfpApplExtractString> Text(uint8_t indicator, const std::string& text) {
  return std::make_unique<HfpApplExtractString>(
      indicator, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Builds a message of the SCO manager for the phone. A status of 0 reports success; any other
// value reports an error, which leaves the SCO state alone and may be passed on to the client.
std::unique_ptr<HfpScoApplExtractContainer> Sco(uint32_t code, uint16_t status) {
  HfpScoData data;
  data.code = code;
  data.address = 0x00AABBCCDDEEull;
  data.status = status;
  return std::make_unique<HfpScoApplExtractContainer>(data);
}

// ---- Hands-free, terminating ---------------------------------------------------------

// Every indicator: the state before and after, and what reaches the client.
struct HfTerminateRow {
  // The defaults describe an indicator without a row of its own: the state stays at OPERATION, the
  // profile is not called, and the client gets HFP_ZELTA_COMPLETED, which is 243.
  int32_t before = HFP_STATE_OPERATION;
  int32_t after = HFP_STATE_OPERATION;
  int sent = HFP_ZELTA_COMPLETED;  // the indicator sent, or kNotSent
  std::vector<std::string> calls;  // of the profile
};

// Feeds the terminating reader each value an indicator byte can hold, 0 to 255. States, call value
// and call record are set again in each round, so no indicator depends on the one before it.
TEST_F(ProfileEventReadersTest, HandsFreeTerminateTable) {
  ActivateHf();
  std::map<int, HfTerminateRow> rows;
  // The connect confirmation is not passed on to the client. The loop sets the SCO state to
  // UNREGISTERED, so the registration (97) is part of the calls, between waking the connect waiter
  // and telling the driver that the link is up.
  rows[1] = {HFP_STATE_START,
             HFP_STATE_OPERATION,
             kNotSent,
             {"SignalConnectEvent()", "HfScoInterface(97," + kPhoneText + ",0)",
              "SendConnectIndicator()"}};
  // With the SCO state at UNREGISTERED there is no registration to give back, so the profile is
  // not called for a disconnect.
  rows[3] = {HFP_STATE_OPERATION, HFP_STATE_DISCONNECT, HFP_ZELTA_COMPLETED, {}};
  // This row and the next two start in a state from which the indicator moves the call. The next
  // test covers starts from which it does not.
  rows[20] = {HFP_STATE_DIAL, HFP_STATE_OPERATION, HFP_ZELTA_COMPLETED, {}};
  rows[21] = {HFP_STATE_CALL_ACTIVE, HFP_STATE_OPERATION, HFP_ZELTA_COMPLETED, {}};
  rows[22] = {HFP_STATE_CALL_INCOMING, HFP_STATE_CALL_ACTIVE, HFP_ZELTA_COMPLETED, {}};
  // Call and call-setup values are 0.
  rows[43] = {HFP_STATE_CALL_ACTIVE, HFP_STATE_OPERATION, kNotSent, {"SignalConnectEvent()"}};
  rows[77] = {
      HFP_STATE_OPERATION, HFP_STATE_OPERATION, HFP_ZELTA_COMPLETED, {"SignalConnectEvent()"}};
  // The one indicator that keeps its own number towards the client. All others that are sent here
  // arrive as 243, so 242 is how a client tells a missing answer from a finished request.
  rows[242] = {HFP_STATE_OPERATION, HFP_STATE_OPERATION, HFP_ZELTA_NO_RESPONSE, {}};
  for (int indicator = 0; indicator <= 255; ++indicator) {
    // The count check comes first because operator[] on a map would insert a row of defaults for a
    // missing key.
    const HfTerminateRow row = rows.count(indicator) ? rows[indicator] : HfTerminateRow{};
    service_->HfStates().Reset(row.before);
    // UNREGISTERED decides the outcome for two indicators: 1 then registers with the driver, and 3
    // then makes no call.
    service_->ScoStates().Reset(SCO_STATE_UNREGISTERED);
    hf_->ClearCalls();
    hf_->SetCall(0);  // the call value the rows assume (an earlier row may have set it)
    EXPECT_EQ(0u, Terminate(std::make_unique<HfpApplExtract>(indicator))) << indicator;
    EXPECT_EQ(row.after, service_->HfpHfState()) << indicator;
    EXPECT_EQ(row.calls, hf_->Calls()) << indicator;
    const std::vector<SentEvent> sent = TakeSent();
    if (row.sent == kNotSent) {
      EXPECT_TRUE(sent.empty()) << indicator;
    } else {
      // This has to be an ASSERT, since sent[0] is read next and an empty vector would make that
      // read invalid.
      ASSERT_EQ(1u, sent.size()) << indicator;
      // The extra parentheses keep the commas of the braced value from being taken as separate
      // macro arguments.
      EXPECT_EQ((SentEvent{kPhone, kHf, static_cast<uint32_t>(row.sent), 0, ""}), sent[0])
          << indicator;
    }
  }
}

// A state outside a row's set is kept and the event still sent; a change
// the state table refuses ends the reader with 9 and sends nothing.
TEST_F(ProfileEventReadersTest, HandsFreeTerminateKeepsOrRefusesStates) {
  ActivateHf();
  struct Case {
    uint8_t indicator;
    int32_t before;
    uint32_t result;
    int32_t after;
    bool sent;
  };
  // Three outcomes are covered. Indicator 20 from CALL_INCOMING moves the state; 20 from
  // CALL_ACTIVE leaves it but still completes the request; 1 from OPERATION asks for a change the
  // state table refuses, so the request ends with an error and nothing is sent.
  const Case cases[] = {
      {20, HFP_STATE_CALL_INCOMING, 0, HFP_STATE_OPERATION, true},
      {20, HFP_STATE_CALL_ACTIVE, 0, HFP_STATE_CALL_ACTIVE, true},
      {21, HFP_STATE_DIAL, 0, HFP_STATE_DIAL, true},
      {22, HFP_STATE_DIAL, 0, HFP_STATE_DIAL, true},
      {1, HFP_STATE_OPERATION, QEV_SDK_ERR_BAD_PARM, HFP_STATE_OPERATION, false},
      {3, HFP_STATE_START, QEV_SDK_ERR_BAD_PARM, HFP_STATE_START, false},
  };
  for (const Case& c : cases) {
    service_->HfStates().Reset(c.before);
    hf_->ClearCalls();
    // The value 7 is neither of the values the reader stores, so an untouched call value can be
    // told from a written one. Indicator 21 from DIAL shows why this matters: the state stays at
    // DIAL, yet the call value goes from 7 to 0.
    hf_->SetCall(7);
    EXPECT_EQ(c.result, Terminate(std::make_unique<HfpApplExtract>(c.indicator)))
        << int(c.indicator) << " from " << c.before;
    EXPECT_EQ(c.after, service_->HfpHfState()) << int(c.indicator);
    EXPECT_EQ(c.sent ? 1u : 0u, TakeSent().size()) << int(c.indicator) << " from " << c.before;
    // A request that ends with the call's end or its start keeps the
    // gateway's call indicator as an unsolicited report does.
    const uint32_t call = c.indicator == 21 ? 0u : c.indicator == 22 ? 1u : 7u;
    EXPECT_EQ(call, hf_->Call()) << int(c.indicator) << " from " << c.before;
  }
  // The refused connect confirmation asked nothing of the profile.
  EXPECT_TRUE(capture_.Contains(
      "TerminateEvent, QevAudioService::HfTransitionState failed, Status: 0x80004005"));
}

// Checks the steps that follow a confirmed connect, and which of their failures stop the rest.
TEST_F(ProfileEventReadersTest, ConnectConfirmationRegistersTheScoManagerOnlyOnce) {
  ActivateHf();
  // Written with the first phone's address and used below as a placeholder: the loop swaps in the
  // address of the profile that is active in that round.
  const std::string accept = "HfScoInterface(97," + kPhoneText + ",0)";
  struct Case {
    int32_t sco;
    const char* failing;  // a profile operation that fails, or ""
    uint32_t result;
    std::vector<std::string> calls;
    const char* trace;
  };
  // The driver registration is the one step whose failure ends the reader: it returns
  // QEV_SDK_ERR_DEV_NOT_RDY and SendConnectIndicator() is not reached. A failed
  // SignalConnectEvent() or SendConnectIndicator() is traced and the result stays 0. With the SCO
  // state at DISCONNECTED the registration already exists, so it is skipped.
  const Case cases[] = {
      {SCO_STATE_UNREGISTERED,
       "",
       0,
       {"SignalConnectEvent()", accept, "SendConnectIndicator()"},
       "Sco context: Data: 0x"},
      {SCO_STATE_DISCONNECTED,
       "",
       0,
       {"SignalConnectEvent()", "SendConnectIndicator()"},
       "TerminateEvent, SCO manager is already initialized!"},
      {SCO_STATE_UNREGISTERED,
       "HfScoInterface",
       QEV_SDK_ERR_DEV_NOT_RDY,
       {"SignalConnectEvent()", accept},
       "TerminateEvent HfScoInterface failed!\n"},
      {SCO_STATE_UNREGISTERED,
       "SendConnectIndicator",
       0,
       {"SignalConnectEvent()", accept, "SendConnectIndicator()"},
       "TerminateEvent SendConnectIndicator failed!\n"},
      {SCO_STATE_UNREGISTERED,
       "SignalConnectEvent",
       0,
       {"SignalConnectEvent()", accept, "SendConnectIndicator()"},
       "SetEvent failed for mConnectEvent"},
  };
  for (const Case& c : cases) {
    // A new profile per round keeps a failure set with Fail() from reaching the next case. The old
    // profile is released while hf_ still points to it, and hf_ is replaced once the new one is
    // active.
    auto profile = AddHfProfile(kPhone2);
    service_->HfpHfUninitialize(hf_.get());
    ASSERT_EQ(0u, service_->HfpHfInitialize(profile.get(), "502", "2", 3));
    hf_ = profile;
    if (*c.failing != '\0') hf_->Fail(c.failing);
    hf_->ClearCalls();
    capture_.Clear();
    // The states are set after the swap, so that releasing and initializing profiles cannot
    // influence where the case starts.
    service_->HfStates().Reset(HFP_STATE_START);
    service_->ScoStates().Reset(c.sco);
    EXPECT_EQ(c.result, Terminate(std::make_unique<HfpApplExtract>(1))) << c.failing;
    std::vector<std::string> calls = c.calls;
    for (std::string& call : calls) {
      // The event still names kPhone, but the registration is expected with kPhone2, the address
      // of the profile that is active in this round.
      if (call == accept) call = "HfScoInterface(97," + std::to_string(kPhone2) + ",0)";
    }
    EXPECT_EQ(calls, hf_->Calls()) << c.failing;
    EXPECT_TRUE(capture_.Contains(c.trace)) << c.trace;
    // This holds for the failed registration too. The state is moved before the profile is called,
    // and a later failure does not move it back.
    EXPECT_EQ(HFP_STATE_OPERATION, service_->HfpHfState());
    EXPECT_TRUE(TakeSent().empty());
  }
}

// Covers when a confirmed disconnect also gives back the driver's registration for the audio link,
// which is the call with 99.
TEST_F(ProfileEventReadersTest, DisconnectConfirmationReleasesTheScoManager) {
  ActivateHf();
  // Without a SCO manager the profile is not asked.
  service_->HfStates().Reset(HFP_STATE_CALL_ACTIVE);
  // No SCO manager has been added yet, so the disconnect moves the state and traces the fact but
  // asks nothing of the profile. This part has to run before AddScoManager().
  EXPECT_EQ(0u, Terminate(std::make_unique<HfpApplExtract>(3)));
  EXPECT_TRUE(hf_->Calls().empty());
  EXPECT_TRUE(capture_.Contains("TerminateEvent SCO manager is already uninitialized!"));
  EXPECT_EQ(HFP_STATE_DISCONNECT, service_->HfpHfState());
  AddScoManager();
  struct Case {
    int32_t sco;
    const char* failing;
    std::vector<std::string> calls;
  };
  const std::string refuse = "HfScoInterface(99," + kPhoneText + ",0)";
  // The SCO state alone decides whether 99 is sent: DISCONNECTED means registered without open
  // audio, so the registration can go at once. SendDisconnectIndicator() comes first in each case,
  // and its failure does not keep the unregistration from being tried.
  const Case cases[] = {
      {SCO_STATE_DISCONNECTED, "", {"SendDisconnectIndicator()", refuse}},
      {SCO_STATE_UNREGISTERED, "", {"SendDisconnectIndicator()"}},
      // The audio's channel is still open: the unregistration waits for
      // its close (see the next test).
      {SCO_STATE_ACTIVE, "", {"SendDisconnectIndicator()"}},
      {SCO_STATE_CONNECTED, "", {"SendDisconnectIndicator()"}},
      // Failures are traced only.
      {SCO_STATE_DISCONNECTED, "HfScoInterface", {"SendDisconnectIndicator()", refuse}},
      {SCO_STATE_DISCONNECTED, "SendDisconnectIndicator", {"SendDisconnectIndicator()", refuse}},
  };
  for (const Case& c : cases) {
    if (*c.failing != '\0') hf_->Fail(c.failing);
    hf_->ClearCalls();
    // Drops the events of earlier steps, among them the completion of the disconnect above, so the
    // comparison at the end of the round sees one event.
    TakeSent();
    service_->HfStates().Reset(HFP_STATE_OPERATION);
    service_->ScoStates().Reset(c.sco);
    EXPECT_EQ(0u, Terminate(std::make_unique<HfpApplExtract>(3))) << c.sco;
    EXPECT_EQ(c.calls, hf_->Calls()) << c.sco;
    EXPECT_EQ(HFP_STATE_DISCONNECT, service_->HfpHfState());
    // The client's disconnect ends with 243 in each case, also when a call to the driver failed.
    EXPECT_EQ((std::vector<SentEvent>{{kPhone, kHf, 243, 0, ""}}), TakeSent());
  }
  // The capture is not cleared inside the loop, so the traces of both failing cases can be looked
  // up here.
  EXPECT_TRUE(capture_.Contains("TerminateEvent HfScoInterface failed!"));
  EXPECT_TRUE(capture_.Contains("TerminateEvent SendDisconnectIndicator failed!"));
}

// The link goes while the call's audio is still open (SCO state ACTIVE or
// CONNECTED): the driver's registration for the audio link is given back
// once the audio's channel has closed, so the SCO state comes back to
// UNREGISTERED and the next link registers again. A link that is back
// before the channel closes keeps the registration.
TEST_F(ProfileEventReadersTest, ALinkLostWithTheAudioOpenUnregistersOnceTheAudioHasClosed) {
  ActivateHf();
  AddScoManager();
  const std::string refuse = "HfScoInterface(99," + kPhoneText + ",0)";
  // The codes differ in one number: 97 registers the audio link with the driver and 99 gives the
  // registration back.
  const std::string accept = "HfScoInterface(97," + kPhoneText + ",0)";
  const std::vector<std::string> link_up = {"SignalConnectEvent()", accept,
                                            "SendConnectIndicator()"};
  // What a connect does while the registration still exists: the waiter and the driver are told as
  // usual, but 97 is not sent a second time.
  const std::vector<std::string> link_up_registered = {"SignalConnectEvent()",
                                                       "SendConnectIndicator()"};
  // One event: the link's confirmed disconnect (3) or connect (1), or a
  // message of the SCO manager with status 0; the profile's calls it makes
  // and the SCO state after it.
  struct Step {
    // Selects the reader as well: 1 and 3 go through Terminate(), other values are taken as
    // SCO-manager codes and go through Unsolicited(). The SCO codes used here lie between 96 and
    // 115, so the two groups cannot clash.
    uint32_t event;
    std::vector<std::string> calls;
    int32_t sco;
  };
  struct Case {
    const char* name;
    int32_t sco;
    std::vector<Step> steps;
  };
  // The first case in full: 3 leaves the SCO state at ACTIVE and sends no 99; the audio release
  // brings CONNECTED; the channel's close brings DISCONNECTED and now sends 99; the driver's
  // confirmation brings UNREGISTERED; the next connect therefore sends 97 again. In the third case
  // the connect comes in between, so the same close sends nothing.
  const Case cases[] = {
      {"lost while active",
       SCO_STATE_ACTIVE,
       {{3, {"SendDisconnectIndicator()"}, SCO_STATE_ACTIVE},
        {HFP_SCO_AUDIO_RELEASED_IND, {}, SCO_STATE_CONNECTED},
        {HFP_SCO_REMOTE_DISCONNECT_IND, {refuse}, SCO_STATE_DISCONNECTED},
        {HFP_SCO_REFUSE_CONNECT_CNF, {}, SCO_STATE_UNREGISTERED},
        {1, link_up, SCO_STATE_UNREGISTERED}}},
      {"lost while connected",
       SCO_STATE_CONNECTED,
       {{3, {"SendDisconnectIndicator()"}, SCO_STATE_CONNECTED},
        {HFP_SCO_REMOTE_DISCONNECT_IND, {refuse}, SCO_STATE_DISCONNECTED},
        {HFP_SCO_REFUSE_CONNECT_CNF, {}, SCO_STATE_UNREGISTERED},
        {1, link_up, SCO_STATE_UNREGISTERED}}},
      {"back before the audio closed",
       SCO_STATE_ACTIVE,
       {{3, {"SendDisconnectIndicator()"}, SCO_STATE_ACTIVE},
        {1, link_up_registered, SCO_STATE_ACTIVE},
        {HFP_SCO_AUDIO_RELEASED_IND, {}, SCO_STATE_CONNECTED},
        {HFP_SCO_REMOTE_DISCONNECT_IND, {}, SCO_STATE_DISCONNECTED}}},
      // Without audio the unregistration goes with the link's end.
      {"lost without audio",
       SCO_STATE_DISCONNECTED,
       {{3, {"SendDisconnectIndicator()", refuse}, SCO_STATE_DISCONNECTED},
        {HFP_SCO_REFUSE_CONNECT_CNF, {}, SCO_STATE_UNREGISTERED},
        {1, link_up, SCO_STATE_UNREGISTERED}}},
  };
  for (const Case& c : cases) {
    // The states are set once per case and then carried from step to step, because the order of
    // the events is what is being tested. After the 3 the link state is DISCONNECT, from which the
    // connect is accepted.
    service_->HfStates().Reset(HFP_STATE_CALL_ACTIVE);
    service_->ScoStates().Reset(c.sco);
    for (const Step& step : c.steps) {
      hf_->ClearCalls();
      if (step.event == 1 || step.event == 3) {
        EXPECT_EQ(0u, Terminate(std::make_unique<HfpApplExtract>(step.event)))
            << c.name << " " << step.event;
      } else {
        EXPECT_EQ(0u, Unsolicited(Sco(step.event, 0))) << c.name << " " << step.event;
      }
      EXPECT_EQ(step.calls, hf_->Calls()) << c.name << " " << step.event;
      // After the final connect the state is still UNREGISTERED: sending 97 does not move the SCO
      // state by itself.
      EXPECT_EQ(step.sco, service_->ScoManagerState()) << c.name << " " << step.event;
    }
  }
  // A refused SCO change would leave this trace, so its absence shows that each step of the four
  // sequences was a legal change.
  EXPECT_FALSE(capture_.Contains("Failed to transition between states: SCO_STATE"));
}

// The phone leaves right after the disconnect ended: the profile is taken
// down (SCO manager, then the profile) while the disconnect's confirmation
// still waits in the queue behind an event whose send is held. The
// confirmation is delivered first, with the SCO manager, the state and the
// active profile it needs, so the client's disconnect ends with 243.
TEST_F(ProfileEventReadersTest, ARemovalWaitsForTheQueuedDisconnectConfirmation) {
  ActivateHf();
  AddScoManager();
  // The removal starts from a working link with a registered SCO manager and no audio. From there
  // the confirmation has both of its calls to make, SendDisconnectIndicator() and the
  // unregistration.
  service_->HfStates().Reset(HFP_STATE_OPERATION);
  service_->ScoStates().Reset(SCO_STATE_DISCONNECTED);
  TakeSent();
  // Holding has to start before the first event is posted; otherwise the reader could work through
  // both events before the removal begins.
  fakes_->HoldSends(true);
  // SendProfileEvent receives the message as an lvalue of the base pointer type, hence the named
  // variable. Indicator 25 has no steps of its own and simply completes with 243.
  std::unique_ptr<ProfileEventMessage> earlier = std::make_unique<HfpApplExtract>(25);
  ASSERT_EQ(0u, service_->SendProfileEvent(kPhone, kHf, earlier, 1, 1));
  // Without this wait the reader might not have taken the first event yet, and it would be unclear
  // which of the two events is held up.
  ASSERT_TRUE(fakes_->WaitForSent(1));  // the reader is held in that send
  std::unique_ptr<ProfileEventMessage> confirmation = std::make_unique<HfpApplExtract>(3);
  ASSERT_EQ(0u, service_->SendProfileEvent(kPhone, kHf, confirmation, 1, 1));

  // The removal may block, so it runs on its own thread. The promise gives the test a wait with a
  // time limit, which joining a thread does not offer.
  std::promise<void> removed;
  std::future<void> removal_done = removed.get_future();
  std::thread removal([&] {
    (void)service_->ScoManagerUninitialize(L"/hfp/sco");
    (void)service_->HfpHfUninitialize(hf_.get());
    removed.set_value();
  });
  // A removal that does not wait is over by now; one that waits is still in
  // its wait (this bound only decides how surely the fault is seen).
  (void)removal_done.wait_for(std::chrono::milliseconds(300));
  // The send must be released before the join. A removal that waits for the queue cannot finish
  // while the reader is held, so the other order would hang the test.
  fakes_->HoldSends(false);
  removal.join();

  const std::string refuse = "HfScoInterface(99," + kPhoneText + ",0)";
  const std::vector<std::string> calls = hf_->Calls();
  // Guards the two index reads that follow. The removal may add calls of its own after these, so
  // the number of calls is a lower bound.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ("SendDisconnectIndicator()", calls[0]);
  EXPECT_EQ(refuse, calls[1]);
  // The disconnect is over: the removal does not ask for another one.
  for (const std::string& call : calls) EXPECT_EQ(std::string::npos, call.find("HfDisconnect("));
  // The first 243 completes indicator 25 and the second one the disconnect. A confirmation lost in
  // the removal would leave just one of them.
  const std::vector<SentEvent> sent = TakeSent();
  EXPECT_EQ((std::vector<SentEvent>{{kPhone, kHf, 243, 0, ""}, {kPhone, kHf, 243, 0, ""}}), sent);
  EXPECT_FALSE(capture_.Contains("Invalid timer object!"));
}

// The same for message access: the phone leaves right after the client's
// disconnect ended, while its end still waits in the queue behind a held
// send. The removal delivers it first, so the client has the end of its
// disconnect before the device's removal.
TEST_F(ProfileEventReadersTest, AMessageAccessRemovalWaitsForTheQueuedEnd) {
  ActivateMap();
  service_->MceStates().Reset(MAP_STATE_OPERATION);
  TakeSent();
  fakes_->HoldSends(true);
  // As in the hands-free test, the first event occupies the reader and the second one has to wait
  // behind it.
  std::unique_ptr<ProfileEventMessage> earlier =
      std::make_unique<MapApplExtract>(MAP_MCE_SET_FOLDER_CNF);
  ASSERT_EQ(0u, service_->SendProfileEvent(kPhone, kMap, earlier, 1, 1));
  ASSERT_TRUE(fakes_->WaitForSent(1));  // the reader is held in that send
  std::unique_ptr<ProfileEventMessage> end =
      std::make_unique<MapApplExtract>(MAP_MCE_DISCONNECT_CNF);
  ASSERT_EQ(0u, service_->SendProfileEvent(kPhone, kMap, end, 1, 1));

  std::promise<void> removed;
  // The hands-free test ignores the outcome of this wait; here it is checked. A removal that
  // returns within the 300 ms has not waited for the queue, and the test fails.
  std::future<void> removal_done = removed.get_future();
  std::thread removal([&] {
    (void)service_->MapMceUninitialize(map_.get());
    removed.set_value();
  });
  // A removal that does not wait is over by now (this bound only decides
  // how surely the fault is seen).
  EXPECT_EQ(std::future_status::timeout, removal_done.wait_for(std::chrono::milliseconds(300)));
  // Released before the join, because the removal cannot end while the queued event is still held
  // up.
  fakes_->HoldSends(false);
  removal.join();
  EXPECT_EQ((std::vector<SentEvent>{{kPhone, kMap, 243, 0, ""}, {kPhone, kMap, 243, 0, ""}}),
            TakeSent());
}

// Indicator 43 reports that the gateway's call values have been read. The reader turns the stored
// values into a state and tells the client nothing.
TEST_F(ProfileEventReadersTest, IndicatorReadMovesTheStateToTheCallValues) {
  ActivateHf();
  struct Case {
    uint32_t call;
    uint32_t call_setup;
    int32_t before;
    int32_t after;
    uint32_t result;
    const char* trace;
  };
  // The call value is applied first and the call setup after it. With call 0 and setup 1 from
  // CALL_ACTIVE the state goes to OPERATION and then to CALL_INCOMING. With call 1 and setup 1
  // from OPERATION the first step reaches CALL_ACTIVE, where the second is refused, so CALL_ACTIVE
  // remains. Values outside the known ones, such as 7 and 9, are traced and change nothing.
  const Case cases[] = {
      {0, 0, HFP_STATE_CALL_ACTIVE, HFP_STATE_OPERATION, 0, "callsetup is 0. no transition"},
      {0, 0, HFP_STATE_OPERATION, HFP_STATE_OPERATION, 0, "call is 0. need to transition to"},
      {1, 0, HFP_STATE_OPERATION, HFP_STATE_CALL_ACTIVE, 0, "call is 1. need to transition"},
      {1, 0, HFP_STATE_CALL_ACTIVE, HFP_STATE_CALL_ACTIVE, 0, "call is 1. need to transition"},
      {0, 1, HFP_STATE_CALL_ACTIVE, HFP_STATE_CALL_INCOMING, 0, "callsetup is 1. need to"},
      {0, 2, HFP_STATE_OPERATION, HFP_STATE_DIAL, 0, "callsetup is 2. need to transition to Dial"},
      {0, 3, HFP_STATE_DIAL, HFP_STATE_DIAL, 0, "callsetup is 3. need to transition to Dial"},
      {7, 9, HFP_STATE_DIAL, HFP_STATE_DIAL, 0, "default case hit for callsetup."},
      {7, 0, HFP_STATE_DIAL, HFP_STATE_DIAL, 0, "default case hit for call."},
      // CALL_ACTIVE cannot become CALL_INCOMING: traced, the event still set.
      {1, 1, HFP_STATE_OPERATION, HFP_STATE_CALL_ACTIVE, QEV_SDK_ERR_BAD_PARM,
       "HfTransitionState failed, Status: 0x80004005"},
      {0, 1, HFP_STATE_START, HFP_STATE_CALL_INCOMING, 0, "callsetup is 1. need to"},
      {1, 0, HFP_STATE_CONFERENCE, HFP_STATE_CONFERENCE, QEV_SDK_ERR_BAD_PARM,
       "HfTransitionState failed, Status: 0x80004005"},
  };
  for (const Case& c : cases) {
    hf_->SetCall(c.call);
    hf_->SetCallSetup(c.call_setup);
    // The held value is traced but has no part in choosing the state: it is 2 in each case while
    // the resulting states differ.
    hf_->SetCallHeld(2);
    hf_->ClearCalls();
    capture_.Clear();
    service_->HfStates().Reset(c.before);
    EXPECT_EQ(c.result, Terminate(std::make_unique<HfpApplExtract>(43))) << c.call << c.call_setup;
    EXPECT_EQ(c.after, service_->HfpHfState()) << c.call << "," << c.call_setup;
    // The waiter is woken in the refused cases too, so whoever waits for the connect is not left
    // waiting by a state that did not change.
    EXPECT_EQ(std::vector<std::string>{"SignalConnectEvent()"}, hf_->Calls());
    EXPECT_TRUE(capture_.Contains(c.trace)) << c.trace;
    EXPECT_TRUE(capture_.Contains("callheld status is: 0x2"));
  }
  EXPECT_TRUE(TakeSent().empty());
}

// ---- Hands-free, unsolicited ---------------------------------------------------------

// The message each indicator arrives in (SCO-manager messages with status 0).
std::unique_ptr<HfpApplExtract> UnsolicitedMessageFor(int indicator) {
  // Source bytes for all messages that read a fixed-size field. The area has to cover the longest
  // of them: indicator 18 reaches the client with 64 bytes. Bytes after the first three are zero.
  static const uint8_t area[64] = {'1', '2', '3'};
  const auto value = static_cast<uint8_t>(indicator);
  switch (indicator) {
    case 18: return std::make_unique<HfpApplExtractDataCliDigits>(value, area);
    case 19: return std::make_unique<HfpApplExtractDataCallWaiting>(value, area);
    case 34: return std::make_unique<HfpApplExtractDataBsir>(value, area);
    case 35: return std::make_unique<HfpApplExtractDataVgm>(value, area);
    case 36: return std::make_unique<HfpApplExtractDataVgs>(value, area);
    case 37: return std::make_unique<HfpApplExtractDataVoiceRecog>(value, area);
    case 70: return std::make_unique<HfpApplExtractDataCmee>(value, area);
    case 82: return std::make_unique<HfpApplExtractDataBcs>(value, area);
    case 20:
    // One byte with the value 0, so the call-setup case leaves the state where it is.
    case 69: return Text(value, std::string(1, '\0'));
    case 4: return Text(value, std::string("\x66\x55\x44\x33\x22\x11", 6));
    case 39:
    case 40:
    case 41:
    case 42: return Text(value, "4");
    default:
      // The SCO manager's codes share the indicator range, so 96 to 115 get the message that
      // carries a status.
      if (indicator >= 96 && indicator <= 115) return Sco(value, 0);
      return std::make_unique<HfpApplExtract>(value);
  }
}

struct HfUnsolicitedRow {
  // Here 0 is a real data type, an event without data, so a row without an event needs the
  // separate marker.
  int sent = kNotSent;  // the data type sent, or kNotSent
  size_t size = 0;
  // An indicator without a row is expected to be refused as unknown, with nothing sent. The
  // terminating reader differs: it completes unknown indicators with 243.
  uint32_t result = QEV_SDK_ERR_UNKNOWN_PARM;
};

TEST_F(ProfileEventReadersTest, HandsFreeUnsolicitedTable) {
  ActivateHf();
  AddScoManager();
  std::map<int, HfUnsolicitedRow> rows;
  // Gives the same expectation to a whole group of indicators.
  auto set = [&](std::initializer_list<int> indicators, HfUnsolicitedRow row) {
    for (int i : indicators) rows[i] = row;
  };
  set({2, 33, 82, 117, 118, 120, 121, 240, 241, 242, 243}, {kNotSent, 0, 0});
  // The phone dropping the link reaches the application with its address.
  set({4}, {3, 6, 0});
  set({96, 98, 100, 102, 103, 105, 107, 110, 111, 113, 115}, {kNotSent, 0, 0});
  set({17, 21, 22, 244, 108, 109}, {0, 0, 0});
  set({20, 69, 39, 40, 41, 42, 34, 35, 36, 37, 70}, {3, 1, 0});
  set({18}, {4, 64, 0});
  set({19}, {5, 50, 0});
  // The SCO state each SCO-manager message may leave from.
  const std::map<int, int32_t> sco_before = {
      {96, SCO_STATE_DISCONNECTED}, {98, SCO_STATE_CONNECTED},  {100, SCO_STATE_DISCONNECTED},
      {103, SCO_STATE_CONNECTED},   {108, SCO_STATE_CONNECTED}, {109, SCO_STATE_ACTIVE}};
  // Covers the full byte range, so an indicator that starts being accepted without a row shows up
  // as a failure.
  for (int indicator = 0; indicator <= 255; ++indicator) {
    const HfUnsolicitedRow row = rows.count(indicator) ? rows[indicator] : HfUnsolicitedRow{};
    service_->HfStates().Reset(HFP_STATE_OPERATION);
    // SCO messages with status 0 change the SCO state, and a change that is not allowed would end
    // the reader with an error. Each such message therefore starts in a state it may leave; the
    // rest start at DISCONNECTED.
    service_->ScoStates().Reset(sco_before.count(indicator) ? sco_before.at(indicator)
                                                            : SCO_STATE_DISCONNECTED);
    EXPECT_EQ(row.result, Unsolicited(UnsolicitedMessageFor(indicator))) << indicator;
    const std::vector<SentEvent> sent = TakeSent();
    if (row.sent == kNotSent) {
      EXPECT_TRUE(sent.empty()) << indicator;
      continue;
    }
    ASSERT_EQ(1u, sent.size()) << indicator;
    EXPECT_EQ(static_cast<uint32_t>(indicator), sent[0].indicator);
    EXPECT_EQ(static_cast<uint32_t>(row.sent), sent[0].data_type) << indicator;
    // Just the length is compared here. Contents are checked in the tests for SCO errors and for
    // call-setup and call-held values.
    EXPECT_EQ(row.size, sent[0].data.size()) << indicator;
  }
  EXPECT_TRUE(capture_.Contains("UnsolicitedEvent Unsupported unsolicited indicator type: 0xff"));
  EXPECT_TRUE(capture_.Contains("UnsolicitedEvent Unsolicited Zelta event: 0xf2"));
  EXPECT_TRUE(capture_.Contains(
      "UnsolicitedEvent Unsolicited Zelta AG query indicator failure event: 0xf4"));
  EXPECT_TRUE(capture_.Contains("UnsolicitedEvent Unsolicited error from AG"));
  EXPECT_TRUE(capture_.Contains("UnsolicitedEvent Unsolicited ring notification from AG"));
  EXPECT_TRUE(capture_.Contains("UnsolicitedEvent Unsolicited clip notification from AG"));
  EXPECT_TRUE(capture_.Contains("UnsolicitedEvent Unsolicited HFP_SLC_DISCONNECT_RSP"));
  EXPECT_TRUE(hf_->call_waiting.load());
}

// Sends each SCO-manager message twice from the same state, first with status 0 and then with an
// error, and compares state, traces, calls and what the client gets.
TEST_F(ProfileEventReadersTest, ScoManagerMessagesWithAndWithoutError) {
  ActivateHf();
  struct Case {
    uint32_t code;
    int32_t before;
    int32_t after_success;
    bool sent_on_success;  // data type 0
    bool sent_on_error;    // data type 10 and the status
  };
  // Sending on success and sending on error are independent. 96 reaches the client on an error
  // alone, 109 on success alone, 108 both times, and 110 not at all.
  const Case cases[] = {
      {96, SCO_STATE_DISCONNECTED, SCO_STATE_CONNECTED, false, true},
      {98, SCO_STATE_CONNECTED, SCO_STATE_DISCONNECTED, false, true},
      {100, SCO_STATE_DISCONNECTED, SCO_STATE_UNREGISTERED, false, true},
      {102, SCO_STATE_CONNECTED, SCO_STATE_CONNECTED, false, true},
      {103, SCO_STATE_ACTIVE, SCO_STATE_ACTIVE, false, true},  // refused: see below
      {103, SCO_STATE_CONNECTED, SCO_STATE_DISCONNECTED, false, true},
      {105, SCO_STATE_CONNECTED, SCO_STATE_CONNECTED, false, false},
      {107, SCO_STATE_CONNECTED, SCO_STATE_CONNECTED, false, false},
      {108, SCO_STATE_CONNECTED, SCO_STATE_ACTIVE, true, true},
      {109, SCO_STATE_ACTIVE, SCO_STATE_CONNECTED, true, false},
      {110, SCO_STATE_ACTIVE, SCO_STATE_ACTIVE, false, false},
      {111, SCO_STATE_ACTIVE, SCO_STATE_ACTIVE, false, false},
      {113, SCO_STATE_ACTIVE, SCO_STATE_ACTIVE, false, false},
      {115, SCO_STATE_CONNECTED, SCO_STATE_CONNECTED, false, false},
  };
  const std::map<uint32_t, std::string> names = {{96, "HFP_SCO_REMOTE_CONNECT_IND"},
                                                 {98, "HFP_SCO_ACCEPT_CONNECT_CNF"},
                                                 {100, "HFP_SCO_REFUSE_CONNECT_CNF"},
                                                 {102, "HFP_SCO_CONNECT_CNF"},
                                                 {103, "HFP_SCO_REMOTE_DISCONNECT_IND"},
                                                 {105, "HFP_SCO_CLOSE_CHANNEL_CNF"},
                                                 {107, "HFP_SCO_FLUSH_CNF"},
                                                 {108, "HFP_SCO_AUDIO_ESTABLISHED_IND"},
                                                 {109, "HFP_SCO_AUDIO_RELEASED_IND"},
                                                 {110, "HFP_SCO_AUDIO_FAILED_IND"},
                                                 {111, "HFP_SCO_EXIT_IND"},
                                                 {113, "HFP_SCO_QUERY_AUDIO_CNF"},
                                                 {115, "HFP_SCO_CODEC_CNF"}};
  for (const Case& c : cases) {
    const std::string name = names.at(c.code);
    // The channel's close is not accepted while audio is active. The release (109) has to bring
    // ACTIVE down to CONNECTED first, and then 103 leads on to DISCONNECTED.
    const bool refused = c.code == 103 && c.before == SCO_STATE_ACTIVE;
    // Success.
    service_->ScoStates().Reset(c.before);
    capture_.Clear();
    hf_->ClearCalls();
    // The refused case returns an error, yet the checks below still find its "succeeded" trace.
    // That text refers to the message's status and is written whether or not the state change goes
    // through.
    EXPECT_EQ(refused ? QEV_SDK_ERR_BAD_PARM : 0u, Unsolicited(Sco(c.code, 0))) << name;
    EXPECT_EQ(c.after_success, service_->ScoManagerState()) << name;
    EXPECT_TRUE(capture_.Contains("UnsolicitedEvent Unsolicited " + name + "\n")) << name;
    EXPECT_TRUE(capture_.Contains("UnsolicitedEvent " + name + " succeeded\n")) << name;
    std::vector<SentEvent> expected;
    if (c.sent_on_success) expected.push_back({kPhone, kHf, c.code, 0, ""});
    EXPECT_EQ(expected, TakeSent()) << name;
    // The codec confirmation is the one message here that asks something of the profile. 103 makes
    // no call, as no link was lost before it and so no unregistration is pending.
    EXPECT_EQ(c.code == 115 ? std::vector<std::string>{"HfCodecNegotiation(0)"}
                            : std::vector<std::string>{},
              hf_->Calls())
        << name;
    // Error: the state stays.
    service_->ScoStates().Reset(c.before);
    capture_.Clear();
    hf_->ClearCalls();
    // An error reported by the SCO manager is not an error of the reader, so the result is 0.
    EXPECT_EQ(0u, Unsolicited(Sco(c.code, 0x1234))) << name;
    EXPECT_EQ(c.before, service_->ScoManagerState()) << name;
    EXPECT_TRUE(
        capture_.Contains("UnsolicitedEvent " + name + " arrived with error, Status: 0x1234\n"))
        << name;
    EXPECT_FALSE(capture_.Contains(name + " succeeded")) << name;
    expected.clear();
    // The status travels as two bytes, low byte first: 0x1234 arrives as 0x34, 0x12 with data type
    // 10.
    if (c.sent_on_error) expected.push_back({kPhone, kHf, c.code, 10, std::string("\x34\x12", 2)});
    EXPECT_EQ(expected, TakeSent()) << name;
    EXPECT_TRUE(hf_->Calls().empty()) << name;
  }
  // A refused SCO state change is traced under the reader's name.
  service_->ScoStates().Reset(SCO_STATE_UNREGISTERED);
  capture_.Clear();
  EXPECT_EQ(QEV_SDK_ERR_BAD_PARM, Unsolicited(Sco(96, 0)));
  EXPECT_TRUE(capture_.Contains(
      "UnsolicitedEvent, QevAudioService::ScoManagerTransitionState failed, Status: 0x80004005"));
  // A failed codec confirmation is traced.
  hf_->Fail("HfCodecNegotiation");
  // The failed codec setup is traced and the reader still returns 0.
  EXPECT_EQ(0u, Unsolicited(Sco(115, 0)));
  EXPECT_TRUE(capture_.Contains("Failed to configure codec"));
  // An SCO code in an object that carries no status is refused.
  EXPECT_EQ(QEV_SDK_ERR_BAD_PARM, Unsolicited(std::make_unique<HfpApplExtract>(96)));
  EXPECT_TRUE(TakeSent().empty());
}

// The link and call events a phone may send on its own, each from states where it applies and from
// states where it does not.
TEST_F(ProfileEventReadersTest, UnsolicitedLinkAndCallEventsMoveTheState) {
  ActivateHf();
  struct Case {
    uint8_t indicator;
    int32_t before;
    int32_t after;
    uint32_t result;
    bool sent;
    const char* trace;  // or ""
  };
  // A wrong state has two outcomes. Indicator 4 from START is turned away by the reader's own
  // check: it is traced and the result is 0. From DISCONNECT the check passes but the state table
  // refuses the change, so the result is QEV_SDK_ERR_BAD_PARM. Neither is sent to the client.
  // Indicators 21 and 22 are sent from all the states listed, and 22 moves DIAL to CALL_ACTIVE,
  // which the terminating reader does not do.
  const Case cases[] = {
      {2, HFP_STATE_START, HFP_STATE_OPERATION, 0, false, ""},
      {2, HFP_STATE_DISCONNECT, HFP_STATE_OPERATION, 0, false, ""},
      {2, HFP_STATE_CALL_ACTIVE, HFP_STATE_CALL_ACTIVE, 0, false,
       "UnsolicitedEvent Unsolicited connect request could not be fulfilled. Wrong state!\n"},
      {4, HFP_STATE_OPERATION, HFP_STATE_DISCONNECT, 0, true, ""},
      {4, HFP_STATE_DIAL, HFP_STATE_DISCONNECT, 0, true, ""},
      {4, HFP_STATE_START, HFP_STATE_START, 0, false,
       "UnsolicitedEvent Unsolicited disconnect request could not be fulfilled. Wrong state!\n"},
      {4, HFP_STATE_DISCONNECT, HFP_STATE_DISCONNECT, QEV_SDK_ERR_BAD_PARM, false,
       "UnsolicitedEvent QevAudioService::HfTransitionState failed, Status: 0x80004005\n"},
      {21, HFP_STATE_CALL_ACTIVE, HFP_STATE_OPERATION, 0, true, "Received unsolicited NO_CALL"},
      {21, HFP_STATE_DIAL, HFP_STATE_OPERATION, 0, true, ""},
      {21, HFP_STATE_OPERATION, HFP_STATE_OPERATION, 0, true, ""},
      {22, HFP_STATE_OPERATION, HFP_STATE_CALL_ACTIVE, 0, true, ""},
      {22, HFP_STATE_CALL_INCOMING, HFP_STATE_CALL_ACTIVE, 0, true, ""},
      {22, HFP_STATE_DIAL, HFP_STATE_CALL_ACTIVE, 0, true, ""},
      {22, HFP_STATE_START, HFP_STATE_START, 0, true, ""},
  };
  for (const Case& c : cases) {
    service_->HfStates().Reset(c.before);
    hf_->SetCall(7);
    capture_.Clear();
    EXPECT_EQ(c.result, Unsolicited(UnsolicitedMessageFor(c.indicator)))
        << int(c.indicator) << " from " << c.before;
    EXPECT_EQ(c.after, service_->HfpHfState()) << int(c.indicator) << " from " << c.before;
    EXPECT_EQ(c.sent ? 1u : 0u, TakeSent().size()) << int(c.indicator) << " from " << c.before;
    // The call value is stored even if the state does not move: 22 from START keeps START and
    // still sets the call to 1.
    if (c.indicator == 21) {
      EXPECT_EQ(0u, hf_->Call());
    }
    if (c.indicator == 22) {
      EXPECT_EQ(1u, hf_->Call());
    }
    ExpectTraced(c.trace);
  }
}

TEST_F(ProfileEventReadersTest, CallSetupAndCallHeldValuesAreStored) {
  ActivateHf();
  struct Case {
    uint8_t indicator;
    std::string text;
    int32_t before;
    int32_t after;
    bool sent;
    // The value expected in the profile afterwards: the call setup for indicator 20, the held
    // value for 69.
    uint32_t stored;  // 99: unchanged
    const char* trace;
  };
  // Storing, moving and sending are separate. Setup 1 from START is stored but neither moves the
  // state nor reaches the client. A setup of 4 is sent on without being stored. Setup 2 is stored
  // and sent but does not lead to DIAL, unlike the same value in the indicator read (43).
  const Case cases[] = {
      {20, std::string(1, '\0'), HFP_STATE_DIAL, HFP_STATE_DIAL, true, 0, "received unsolicited"},
      {20, "\x01", HFP_STATE_OPERATION, HFP_STATE_CALL_INCOMING, true, 1,
       "Call Setup Indicator data is: 0x1"},
      {20, "\x01", HFP_STATE_START, HFP_STATE_START, false, 1,
       "UnsolicitedEvent Unsolicited incoming call request could not be fulfilled. Wrong state!"},
      {20, "\x02", HFP_STATE_OPERATION, HFP_STATE_OPERATION, true, 2, ""},
      {20, "\x03", HFP_STATE_OPERATION, HFP_STATE_OPERATION, true, 3, ""},
      {20, "\x04", HFP_STATE_OPERATION, HFP_STATE_OPERATION, true, 99, ""},
      {20, "", HFP_STATE_OPERATION, HFP_STATE_OPERATION, true, 99, ""},
      {69, std::string(1, '\0'), HFP_STATE_OPERATION, HFP_STATE_OPERATION, true, 0,
       "UnsolicitedEvent Unsolicited Call Held Indicator from AG\n"},
      {69, "\x01", HFP_STATE_OPERATION, HFP_STATE_OPERATION, true, 1,
       "AG sent callheld indicator 1: AG has an Active and a Held call\n"},
      {69, "\x02", HFP_STATE_OPERATION, HFP_STATE_OPERATION, true, 2,
       "AG sent callheld indicator 2: AG has a call on Hold and No Active Call\n"},
      {69, "\x03", HFP_STATE_OPERATION, HFP_STATE_OPERATION, true, 99,
       "AG sent callheld indicator with bad data\n"},
      {69, "", HFP_STATE_OPERATION, HFP_STATE_OPERATION, true, 99, ""},
  };
  for (const Case& c : cases) {
    service_->HfStates().Reset(c.before);
    // 99 is outside the values either field accepts, so it shows whether the reader wrote to the
    // field.
    hf_->SetCallSetup(99);
    hf_->SetCallHeld(99);
    capture_.Clear();
    EXPECT_EQ(0u, Unsolicited(Text(c.indicator, c.text))) << int(c.indicator) << "," << c.stored;
    EXPECT_EQ(c.after, service_->HfpHfState()) << int(c.indicator) << "," << c.stored;
    EXPECT_EQ(c.stored, c.indicator == 20 ? hf_->CallSetup() : hf_->CallHeld());
    std::vector<SentEvent> expected;
    if (c.sent) expected.push_back({kPhone, kHf, c.indicator, 3, c.text});
    EXPECT_EQ(expected, TakeSent()) << int(c.indicator) << "," << c.stored;
    ExpectTraced(c.trace);
  }
  // A call setup without a text object is refused.
  EXPECT_EQ(QEV_SDK_ERR_BAD_PARM, Unsolicited(std::make_unique<HfpApplExtract>(20)));
}

// The phone's codec choice is handed to the driver with code 114 and kept in the profile; the
// client is not told.
TEST_F(ProfileEventReadersTest, CodecSelectionGoesToTheDriver) {
  ActivateHf();
  // Pairs of received value and resulting codec. 2 is taken as it is, and the other values tested,
  // including 0 and 255, fall back to 1.
  const std::pair<uint8_t, uint8_t> cases[] = {{1, 1}, {2, 2}, {3, 1}, {0, 1}, {255, 1}};
  for (const auto& [value, codec] : cases) {
    hf_->ClearCalls();
    EXPECT_EQ(0u, Unsolicited(std::make_unique<HfpApplExtractDataBcs>(82, &value)));
    EXPECT_EQ(codec, hf_->codec.load()) << int(value);
    EXPECT_EQ((std::vector<std::string>{"HfScoInterface(114," + kPhoneText + "," +
                                        std::to_string(codec) + ")"}),
              hf_->Calls());
  }
  // The driver call is what this event is for, so its failure is returned to the caller as
  // QEV_SDK_ERR_DEV_NOT_RDY.
  hf_->Fail("HfScoInterface");
  const uint8_t msbc = 2;
  EXPECT_EQ(QEV_SDK_ERR_DEV_NOT_RDY,
            Unsolicited(std::make_unique<HfpApplExtractDataBcs>(82, &msbc)));
  EXPECT_TRUE(capture_.Contains("UnsolicitedEvent HfScoInterface failed!\n"));
  EXPECT_TRUE(capture_.Contains("Received unsolicited BCS_IND"));
  EXPECT_TRUE(TakeSent().empty());
}

// The driver may ask for the link to be opened or closed. The reader checks the state and leaves
// the connect or disconnect to a worker, so the effect has to be waited for.
TEST_F(ProfileEventReadersTest, DriverLinkRequestsArePostedToTheWorker) {
  ActivateHf();
  struct Case {
    uint32_t code;
    int32_t state;
    const char* call;  // posted, or "" for a refusal
    const char* trace;
  };
  // A connect is posted from DISCONNECT and START, a disconnect from OPERATION and DIAL. A request
  // in an unsuitable state is traced and dropped with result 0.
  const Case cases[] = {
      {HFP_SLC_CONNECT_REQ, HFP_STATE_DISCONNECT, "HfConnect", ""},
      {HFP_SLC_CONNECT_REQ, HFP_STATE_START, "HfConnect", ""},
      {HFP_SLC_CONNECT_REQ, HFP_STATE_OPERATION, "",
       "UnsolicitedEvent HF profile cannot be connected from state 0x3\n"},
      {HFP_SLC_DISCONNECT_REQ, HFP_STATE_OPERATION, "HfDisconnect", ""},
      {HFP_SLC_DISCONNECT_REQ, HFP_STATE_DIAL, "HfDisconnect", ""},
      {HFP_SLC_DISCONNECT_REQ, HFP_STATE_START, "",
       "UnsolicitedEvent HF profile cannot be disconnected from state 0x2\n"},
      // Already down (a suspend): nothing is queued for the next link.
      {HFP_SLC_DISCONNECT_REQ, HFP_STATE_DISCONNECT, "",
       "UnsolicitedEvent HF profile cannot be disconnected from state 0x4\n"},
  };
  // Counts the calls expected so far. The call record is not cleared in the loop, so waiting for
  // this number means waiting for the newest one.
  size_t posted = 0;
  for (const Case& c : cases) {
    service_->HfStates().Reset(c.state);
    capture_.Clear();
    EXPECT_EQ(0u, Unsolicited(std::make_unique<HfpApplExtract>(c.code)));
    // Accepting the request does not move the state.
    EXPECT_EQ(c.state, service_->HfpHfState());
    if (*c.call != '\0') {
      ++posted;
      ASSERT_TRUE(hf_->WaitForCalls(posted)) << c.call;
      // rfind with position 0 tests whether the recorded call starts with the name, so its
      // arguments do not matter here.
      EXPECT_EQ(0u, hf_->Calls().back().rfind(c.call, 0)) << hf_->Calls().back();
    } else {
      EXPECT_TRUE(capture_.Contains(c.trace)) << c.trace;
    }
  }
  // A refused request that had been posted after all would make the record longer than the count.
  EXPECT_EQ(posted, hf_->Calls().size());
  EXPECT_TRUE(capture_.Contains("Received HFP_SLC_DISCONNECT_REQ request\n"));
  EXPECT_TRUE(TakeSent().empty());
}

// ---- Message access ----------------------------------------------------------------

std::unique_ptr<MapApplExtract> MapMessageFor(int event) {
  const auto value = static_cast<uint16_t>(event);
  if (event >= 7 && event <= 9) return std::make_unique<FakeMapResponse>(value, "<listing/>");
  if (event == 1 || event == 16)
    return std::make_unique<FakeMapConnect>(value, 0xA0, 0x00AABBCCDDEEull);
  if (event == 20) return std::make_unique<FakeMapRequest>(value, 0xA0, "<report/>");
  return std::make_unique<MapApplExtract>(value);
}

struct MapRow {
  // By default the link is busy and stays busy, and the client still gets 243 without data. Events
  // with no row of their own behave this way.
  int32_t before = MAP_STATE_OPERATION_BUSY;
  int32_t after = MAP_STATE_OPERATION_BUSY;
  int sent = HFP_ZELTA_COMPLETED;  // indicator, or kNotSent
  uint32_t data_type = 0;
  std::string data;
};

// Walks the terminating reader through the message-access events, including numbers it does not
// support; those complete with 243 as well, so the client's request ends.
TEST_F(ProfileEventReadersTest, MessageAccessTerminateTable) {
  ActivateMap();
  std::map<int, MapRow> rows;
  // The connect's answer has data type 3 even though its data is empty. Event 4, the closed
  // transport, is the one in this table sent under its own number besides 242.
  rows[1] = {MAP_STATE_START, MAP_STATE_OPERATION, 243, 3, ""};
  rows[3] = {MAP_STATE_OPERATION, MAP_STATE_DISCONNECT, 243, 0, ""};
  rows[4] = {MAP_STATE_OPERATION, MAP_STATE_DISCONNECT, 4, 0, ""};
  // The end of a request frees the link: OPERATION_BUSY goes back to OPERATION, and the next
  // request can start.
  for (int e : {5, 11, 64}) rows[e] = {MAP_STATE_OPERATION_BUSY, MAP_STATE_OPERATION, 243, 0, ""};
  for (int e : {7, 8, 9}) {
    rows[e] = {MAP_STATE_OPERATION_BUSY, MAP_STATE_OPERATION, 243, 3, "<listing/>"};
  }
  // The end of a registration: the client's own, or the one after a
  // connect, which completes the connect.
  rows[12] = {MAP_STATE_OPERATION_BUSY, MAP_STATE_OPERATION_BUSY, 243, 0, ""};
  rows[242] = {MAP_STATE_OPERATION_BUSY, MAP_STATE_OPERATION, 242, 0, ""};
  // Message-access events have 16-bit numbers, so the range goes past 255. Cut to one byte, 300
  // would turn up as 0x2c; the trace checked below shows 0x12c.
  for (int event = 0; event <= 300; ++event) {
    const MapRow row = rows.count(event) ? rows[event] : MapRow{};
    service_->MceStates().Reset(row.before);
    EXPECT_EQ(0u, Terminate(MapMessageFor(event), kMap)) << event;
    EXPECT_EQ(row.after, service_->MapMceState()) << event;
    std::vector<SentEvent> expected;
    if (row.sent != kNotSent) {
      expected.push_back({kPhone, kMap, static_cast<uint32_t>(row.sent), row.data_type, row.data});
    }
    EXPECT_EQ(expected, TakeSent()) << event;
  }
  EXPECT_TRUE(capture_.Contains("TerminateEvent Unsupported Map indicator type: 0x12c\n"));
  EXPECT_TRUE(capture_.Contains("TerminateEvent, Remote MAP MSE transport disconnected"));
}

TEST_F(ProfileEventReadersTest, MessageAccessTerminateStatesAndNotificationRegistration) {
  ActivateMap();
  struct Case {
    uint16_t event;
    int32_t before;
    // The peer's feature bits. Either 0x1 or 0x2 is enough for a notification registration after
    // the connect; 0x4 alone is not.
    uint32_t features;
    const char* failing;
    uint32_t result;
    int32_t after;
    std::vector<std::string> calls;
    const char* trace;
  };
  const std::string registration = "MceMnsServerRegistration(5,1)";
  // A failed registration does not undo the connect: the state is OPERATION and the result 0, as
  // if notifications were not supported. Events 1, 3 and 4 need a legal state change, so a refused
  // one returns an error and sends nothing. Event 4 from START is the exception: it is completed
  // with the state unchanged.
  const Case cases[] = {
      {1,
       MAP_STATE_START,
       0x1,
       "",
       0,
       MAP_STATE_OPERATION,
       {registration},
       "TerminateEvent, MAS connect is complete.. Trying to connect MNS.. "},
      {1, MAP_STATE_START, 0x2, "", 0, MAP_STATE_OPERATION, {registration}, ""},
      {1,
       MAP_STATE_START,
       0x4,
       "",
       0,
       MAP_STATE_OPERATION,
       {},
       "TerminateEvent, MNS is not supported"},
      {1,
       MAP_STATE_START,
       0x3,
       "MceMnsServerRegistration",
       0,
       MAP_STATE_OPERATION,
       {registration},
       "TerminateEvent, MceMnsServerRegistration failed"},
      {1,
       MAP_STATE_OPERATION,
       0x3,
       "",
       QEV_SDK_ERR_BAD_PARM,
       MAP_STATE_OPERATION,
       {},
       "TerminateEvent, QevAudioService::MceTransitionState failed, Status: 0x80004005"},
      // The remote closed the MAS transport: only a busy or working link ends.
      {4, MAP_STATE_START, 0, "", 0, MAP_STATE_START, {}, ""},
      {4, MAP_STATE_OPERATION_BUSY, 0, "", QEV_SDK_ERR_BAD_PARM, MAP_STATE_OPERATION_BUSY, {}, ""},
      // Requests that may not have made the link busy (or whose link has
      // gone meanwhile) still end at the client; the state stays.
      {5, MAP_STATE_OPERATION, 0, "", 0, MAP_STATE_OPERATION, {}, ""},
      {11, MAP_STATE_OPERATION, 0, "", 0, MAP_STATE_OPERATION, {}, ""},
      {64, MAP_STATE_OPERATION, 0, "", 0, MAP_STATE_OPERATION, {}, ""},
      {242, MAP_STATE_OPERATION, 0, "", 0, MAP_STATE_OPERATION, {}, ""},
      {242, MAP_STATE_DISCONNECT, 0, "", 0, MAP_STATE_DISCONNECT, {}, ""},
      {3, MAP_STATE_START, 0, "", QEV_SDK_ERR_BAD_PARM, MAP_STATE_START, {}, ""},
  };
  for (const Case& c : cases) {
    // The features are set before the event, because the reader looks at them while it handles the
    // connect.
    fakes_->SetMapFeatures(c.features);
    if (*c.failing != '\0') map_->Fail(c.failing);
    map_->ClearCalls();
    capture_.Clear();
    service_->MceStates().Reset(c.before);
    EXPECT_EQ(c.result, Terminate(MapMessageFor(c.event), kMap)) << c.event << "," << c.before;
    EXPECT_EQ(c.after, service_->MapMceState()) << c.event << "," << c.before;
    EXPECT_EQ(c.calls, map_->Calls()) << c.event;
    // A registration that went out after a connect completes it when it
    // ends: the connect itself sends nothing then.
    const bool deferred = c.result == 0 && !c.calls.empty() && *c.failing == '\0';
    // One event is expected unless the reader failed or the completion was put off. A registration
    // that failed to go out does not put it off: there is no later end to wait for, so that
    // connect is completed at once.
    EXPECT_EQ(c.result == 0 && !deferred ? 1u : 0u, TakeSent().size())
        << c.event << "," << c.before;
    ExpectTraced(c.trace);
  }
}

// A listing or message whose data is missing must not look like an empty success. The client gets
// 242, and the link is freed all the same.
TEST_F(ProfileEventReadersTest, MessageAccessResponseThatCouldNotBeCopiedEndsWith242) {
  ActivateMap();
  for (uint16_t event : {7, 8, 9}) {
    std::unique_ptr<MapApplExtract> message;
    // Encoding with no source data still succeeds and yields a message, but one without a body.
    // That is the input this case needs.
    ASSERT_EQ(0u, MapApplEncodeMessage(event, nullptr, &message, 0xA0));
    service_->MceStates().Reset(MAP_STATE_OPERATION_BUSY);
    EXPECT_EQ(0u, Terminate(std::move(message), kMap)) << event;
    EXPECT_EQ(MAP_STATE_OPERATION, service_->MapMceState()) << event;
    EXPECT_EQ((std::vector<SentEvent>{{kPhone, kMap, 242, 0, ""}}), TakeSent()) << event;
  }
}

// Walks the unsolicited reader through the same range. Unlike the terminating reader, it refuses
// unknown events and sends nothing for them.
TEST_F(ProfileEventReadersTest, MessageAccessUnsolicitedTable) {
  ActivateMap();
  for (int event = 0; event <= 300; ++event) {
    service_->MceStates().Reset(MAP_STATE_OPERATION);
    // Both states are reset per round, as events 1 to 4 take the client state to DISCONNECT and 16
    // moves the notification server's state.
    service_->MnsStates().Reset(MAP_NS_STATE_START);
    map_->ClearCalls();
    const uint32_t result = Unsolicited(MapMessageFor(event), kMap);
    const std::vector<SentEvent> sent = TakeSent();
    const bool closed = event >= 1 && event <= 4;
    // These are passed on under their own number without data, even 8 and 9, which carry a body
    // here. 7 is left out and falls to the refused ones in the switch.
    const bool plain = (event >= 5 && event <= 12 && event != 7) || event == 64;
    if (closed || plain) {
      EXPECT_EQ(0u, result) << event;
      EXPECT_EQ((std::vector<SentEvent>{{kPhone, kMap, static_cast<uint32_t>(event), 0, ""}}), sent)
          << event;
      EXPECT_EQ(closed ? MAP_STATE_DISCONNECT : MAP_STATE_OPERATION, service_->MapMceState())
          << event;
      continue;
    }
    switch (event) {
      case 16:
        EXPECT_EQ(0u, result);
        EXPECT_TRUE(sent.empty());
        // The connect is answered with 160, which is the 0xA0 that MapMessageFor put into the
        // message. The client is not told about it.
        EXPECT_EQ(std::vector<std::string>{"MceNsSendResponse(6,16,160)"}, map_->Calls());
        EXPECT_EQ(MAP_NS_STATE_OPERATION, service_->MapMnsState());
        break;
      case 17:
        EXPECT_EQ(0u, result);
        EXPECT_TRUE(sent.empty());
        break;
      case 18:  // from START the server state stays; see the notification test
        EXPECT_EQ(0u, result);
        EXPECT_EQ((std::vector<SentEvent>{{kPhone, kMap, 18, 0, ""}}), sent);
        break;
      case 20:
        EXPECT_EQ(0u, result);
        EXPECT_EQ((std::vector<SentEvent>{{kPhone, kMap, 20, 3, "<report/>"}}), sent);
        break;
      default:
        EXPECT_EQ(QEV_SDK_ERR_UNKNOWN_PARM, result) << event;
        EXPECT_TRUE(sent.empty()) << event;
        EXPECT_TRUE(map_->Calls().empty()) << event;
    }
  }
  EXPECT_TRUE(capture_.Contains("UnsolicitedEvent Unsupported Map indicator type: 0x7\n"));
  EXPECT_TRUE(capture_.Contains("UnsolicitedEvent, [MAP_MCE_NS_DISCONNECT_IND]"));
}

// Decides who may open the notification connection. The answer to the peer depends on the
// message's result and address, but some answer is sent in each case.
TEST_F(ProfileEventReadersTest, NotificationConnectIsAcceptedFromTheActiveDeviceOnly) {
  ActivateMap();
  struct Case {
    // The message is owned by the case and moved into the reader, so the array cannot be const and
    // each case can be used once.
    std::unique_ptr<MapApplExtract> message;
    uint32_t answer;
    const char* trace;
  };
  // Acceptance needs three things: a connect message, a result of 0xA0 and the active device's
  // address. A different address, no address, another result such as 0xC3, or a plain message is
  // answered with 0xC6.
  Case cases[] = {
      {std::make_unique<FakeMapConnect>(16, 0xA0, kPhone), 0xA0, ""},
      {std::make_unique<FakeMapConnect>(16, 0xA0, kPhone2), 0xC6,
       "UnsolicitedEvent, MNS connect from 0xaabbccdd11 is not the active message-access device"},
      {std::make_unique<FakeMapConnect>(16, 0xA0, std::nullopt), 0xC6,
       "UnsolicitedEvent, Invalid Data"},
      {std::make_unique<FakeMapConnect>(16, 0xC3, kPhone), 0xC6, "UnsolicitedEvent, Invalid Data"},
      {std::make_unique<MapApplExtract>(16), 0xC6, "UnsolicitedEvent, Invalid Data"},
  };
  for (Case& c : cases) {
    service_->MnsStates().Reset(MAP_NS_STATE_START);
    map_->ClearCalls();
    capture_.Clear();
    EXPECT_EQ(0u, Unsolicited(std::move(c.message), kMap)) << c.trace;
    // The recorded call prints the answer in decimal: 0xA0 shows as 160 and 0xC6 as 198.
    EXPECT_EQ(std::vector<std::string>{"MceNsSendResponse(6,16," + std::to_string(c.answer) + ")"},
              map_->Calls());
    // The server state follows the fact that an answer went out and not its content, so it is
    // OPERATION after a refusal as well.
    EXPECT_EQ(MAP_NS_STATE_OPERATION, service_->MapMnsState());
    EXPECT_TRUE(capture_.Contains("UnsolicitedEvent, [MAP_MCE_NS_CONNECT_IND]"));
    if (*c.trace != '\0') {
      EXPECT_TRUE(capture_.Contains(c.trace)) << c.trace;
    } else {
      EXPECT_FALSE(capture_.Contains("Invalid Data"));
    }
  }
  // An answer that cannot be sent leaves the server's state.
  map_->Fail("MceNsSendResponse");
  // If the answer cannot be sent, the reader stops with an error before the state change, so the
  // server is still at START.
  service_->MnsStates().Reset(MAP_NS_STATE_START);
  EXPECT_EQ(QEV_SDK_ERR_BAD_PARM,
            Unsolicited(std::make_unique<FakeMapConnect>(16, 0xA0, kPhone), kMap));
  EXPECT_TRUE(capture_.Contains("UnsolicitedEvent, MapProfileObj->MceNsSendResponse failed"));
  EXPECT_EQ(MAP_NS_STATE_START, service_->MapMnsState());
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(ProfileEventReadersTest, EventReportsAndTheNotificationTransportClose) {
  ActivateMap();
  struct Case {
    uint16_t result;
    std::string body;
    bool answered;
    const char* trace;
  };
  // Whether the peer is answered depends on the result code: 0x90 and 0xA0 are answered with the
  // same code, 0xC0 is not. The client gets the report in all four cases, even when the body is
  // empty.
  const Case cases[] = {
      {0x90, "<event/>", true, "UnsolicitedEvent Data.body->length 8\n"},
      {0xA0, "<event/>", true, ""},
      {0xC0, "<event/>", false, ""},
      {0xA0, "", true, "UnsolicitedEvent Data is NULL\n"},
  };
  for (const Case& c : cases) {
    map_->ClearCalls();
    capture_.Clear();
    EXPECT_EQ(0u, Unsolicited(std::make_unique<FakeMapRequest>(20, c.result, c.body), kMap));
    EXPECT_EQ((std::vector<SentEvent>{{kPhone, kMap, 20, 3, c.body}}), TakeSent());
    std::vector<std::string> calls;
    if (c.answered) calls.push_back("MceNsSendResponse(6,20," + std::to_string(c.result) + ")");
    EXPECT_EQ(calls, map_->Calls()) << c.result;
    ExpectTraced(c.trace);
  }
  // A failed answer is not the reader's failure.
  map_->Fail("MceNsSendResponse");
  // The report is sent to the client even though the peer could not be answered.
  EXPECT_EQ(0u, Unsolicited(std::make_unique<FakeMapRequest>(20, 0x90, "x"), kMap));
  EXPECT_EQ(1u, TakeSent().size());

  // The notification transport closes: the server ends and the profile's
  // disconnect waiter goes on.
  for (int32_t before : {MAP_NS_STATE_OPERATION, MAP_NS_STATE_OPERATION_BUSY}) {
    service_->MnsStates().Reset(before);
    map_->ClearCalls();
    EXPECT_EQ(0u, Unsolicited(std::make_unique<MapApplExtract>(18), kMap));
    EXPECT_EQ(MAP_NS_STATE_DISCONNECT, service_->MapMnsState());
    // This wakes a disconnect that waits for the transport to close. If the signal fails, the
    // reader traces it and still returns 0.
    EXPECT_EQ(std::vector<std::string>{"SignalDisconnectEvent()"}, map_->Calls());
    EXPECT_EQ((std::vector<SentEvent>{{kPhone, kMap, 18, 0, ""}}), TakeSent());
  }
  map_->Fail("SignalDisconnectEvent");
  service_->MnsStates().Reset(MAP_NS_STATE_OPERATION);
  EXPECT_EQ(0u, Unsolicited(std::make_unique<MapApplExtract>(18), kMap));
  EXPECT_TRUE(capture_.Contains("SetEvent failed for mDisconnectEvent"));
  EXPECT_TRUE(capture_.Contains("UnsolicitedEvent, [MAP_MCE_NS_TRANSPORT_CLOSE_IND]"));
}

// ---- Both ----------------------------------------------------------------------------

// Without the profile (its device is going) only the end of a hands-free
// request still reaches the client, as 242 or 243 without data; the
// connect's own steps, unsolicited events and message-access events do
// nothing, and no state moves.
TEST_F(ProfileEventReadersTest, WithoutTheProfileARequestsEndWithoutAnswerStillGoesOut) {
  struct Case {
    bool unsolicited;
    uint32_t type;
    uint16_t event;
    int sent;  // the completion the client gets, or kNotSent
  };
  // Plain ends of requests go out for both profiles: MAP_MCE_DISCONNECT_CNF gives 243 just like
  // its hands-free counterpart, and no-response stays 242. Confirmed connects, the indicator read,
  // the messages listing and unsolicited events are dropped with QEV_SDK_ERR_BAD_PARM.
  const Case cases[] = {
      {false, kHf, HFP_UNIT_DISCONNECT_CNF, 243},
      {false, kHf, HFP_UNIT_CALL_INACTIVE_IND, 243},
      {false, kHf, HFP_UNIT_SEND_BTRH_CNF, 243},
      {false, kHf, 242, 242},
      {false, kHf, HFP_UNIT_CONNECT_CNF, kNotSent},
      {false, kHf, HFP_UNIT_PEER_IND_STATUS_CNF, kNotSent},
      {true, kHf, 17, kNotSent},
      {false, kMap, MAP_MCE_DISCONNECT_CNF, 243},
      {false, kMap, MAP_MCE_SET_FOLDER_CNF, 243},
      {false, kMap, MAP_ZELTA_NO_RESPONSE, 242},
      {false, kMap, MAP_MCE_CONNECT_CNF, kNotSent},
      {false, kMap, MAP_MCE_GET_MESSAGES_LISTING_CNF, kNotSent},
      {true, kMap, 5, kNotSent},
  };
  // No profile is activated in this part of the test. NOT_INIT is the state to compare with after
  // each event, as none of them may move it.
  service_->HfStates().Reset(HFP_STATE_NOT_INIT);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.unsolicited << " " << c.type << " " << c.event);
    capture_.Clear();
    std::unique_ptr<ProfileEventMessage> message;
    if (c.type == kHf) {
      message = std::make_unique<HfpApplExtract>(static_cast<uint8_t>(c.event));
    } else {
      message = std::make_unique<MapApplExtract>(c.event);
    }
    const uint32_t result = c.unsolicited ? Unsolicited(std::move(message), c.type)
                                          : Terminate(std::move(message), c.type);
    EXPECT_TRUE(capture_.Contains("Invalid profile object!"));
    const std::vector<SentEvent> sent = TakeSent();
    if (c.sent == kNotSent) {
      EXPECT_EQ(QEV_SDK_ERR_BAD_PARM, result);
      EXPECT_TRUE(sent.empty());
    } else {
      EXPECT_EQ(0u, result);
      ASSERT_EQ(1u, sent.size());
      EXPECT_EQ((SentEvent{kPhone, c.type, static_cast<uint32_t>(c.sent), 0, ""}), sent[0]);
    }
    EXPECT_EQ(HFP_STATE_NOT_INIT, service_->HfpHfState());
  }
  // Both profiles are active from here on, so the refusals below come from the message's family
  // and not from an absent profile.
  ActivateHf();
  ActivateMap();
  // A message of the other profile's family.
  EXPECT_EQ(QEV_SDK_ERR_BAD_PARM, Terminate(std::make_unique<MapApplExtract>(5), kHf));
  EXPECT_EQ(QEV_SDK_ERR_BAD_PARM, Unsolicited(std::make_unique<HfpApplExtract>(5), kMap));
  EXPECT_TRUE(capture_.Contains("Event queue entry is NULL!"));
  EXPECT_TRUE(TakeSent().empty());
  // The refusal comes before either profile is asked for anything.
  EXPECT_TRUE(hf_->Calls().empty());
  EXPECT_TRUE(map_->Calls().empty());
}

// Through the queue: the end of a request as the client sees it.
TEST_F(ProfileEventReadersTest, RequestEndsReachTheClientInOrder) {
  ActivateHf();
  ActivateMap();
  // START lets the connect confirmation succeed, and the busy state lets the message response free
  // the link so that the transport's close after it is accepted.
  service_->HfStates().Reset(HFP_STATE_START);
  service_->MceStates().Reset(MAP_STATE_OPERATION_BUSY);
  // Seven messages go in and five events come out: the connect confirmation (1) and the indicator
  // read (43) end inside the service.
  std::unique_ptr<ProfileEventMessage> messages[] = {
      std::make_unique<HfpApplExtract>(242),
      std::make_unique<HfpApplExtract>(1),
      std::make_unique<HfpApplExtract>(43),
      std::make_unique<HfpApplExtract>(25),
      std::make_unique<FakeMapResponse>(8, "<msgs/>"),
      std::make_unique<MapApplExtract>(4),
      Sco(96, 0x0102)};
  const uint32_t types[] = {kHf, kHf, kHf, kHf, kMap, kMap, kHf};
  // Matches the messages by position. The SCO message is the unsolicited one and has 3; the six
  // that end a request have 1.
  const uint32_t flags[] = {1, 1, 1, 1, 1, 1, 3};
  for (size_t i = 0; i < std::size(messages); ++i) {
    ASSERT_EQ(0u, service_->SendProfileEvent(kPhone, types[i], messages[i], flags[i], 1));
  }
  // The queue's thread does the sending, so the test waits for the fifth event before comparing
  // the whole list.
  ASSERT_TRUE(fakes_->WaitForSent(5));
  const std::vector<SentEvent> expected = {{kPhone, kHf, 242, 0, ""},
                                           {kPhone, kHf, 243, 0, ""},
                                           {kPhone, kMap, 243, 3, "<msgs/>"},
                                           {kPhone, kMap, 4, 0, ""},
                                           {kPhone, kHf, 96, 10, std::string("\x02\x01", 2)}};
  EXPECT_EQ(expected, fakes_->Sent());
}

}  // namespace
