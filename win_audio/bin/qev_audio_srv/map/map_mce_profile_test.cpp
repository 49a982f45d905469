// The message-access profile over the stack's real MAP client and OBEX
// engine, with the phone's packets played byte by byte on a scripted
// transport: every request ends at the client exactly once, whatever the
// phone answers, does not answer or does to the link; refused commands send
// nothing.
#include "win_audio/bin/qev_audio_srv/map/map_mce_profile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/clock.h"
#include "private/protocols/map_client/map_test_phone.h"
#include "win_audio/bin/qev_audio_srv/service/service_profiles_test_fixture.h"

namespace {

using map_test::Bytes;
using map_test::ByteSeq;
using map_test::Cid;
using map_test::ConnectPacket;
using map_test::Packet;
using map_test::Text;

constexpr uint8_t kMas = map_test::kMasChannel;
constexpr auto kBound = std::chrono::seconds(10);

// The scripted phone and transport of the MAP client's own tests, without
// their MAP client set-up (the profile initialises the client).
class ScriptedPhone : public map_test::MapFixture {
 public:
  void Attach() {
    current = this;
    static const OBEX_TRANSPORT kTransport = {Open, Accept, AcceptCancel, Close, Write};
    BT_fsm_reset();
    BT_obex_set_transport(&kTransport);
    BT_obex_init();
  }
  void Detach() {
    BT_map_mce_testing_reset();
    BT_obex_testing_shutdown();
    BT_fsm_reset();
    current = nullptr;
  }
  void TestBody() override {}
  // Waits (bounded) until the client has written `count` packets.
  bool WaitWrites(size_t count) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kBound, [&] { return writes.size() >= count; });
  }
  using MapFixture::LinkEvent;
  using MapFixture::PhoneSends;
};

// The profile with its remote address given (no device is opened) and the
// phone's MAS channel as its SDP record would give it.
class TestMapProfile : public MapMceProfile {
 public:
  explicit TestMapProfile(uint64_t address) : MapMceProfile(L"", nullptr) {
    SetRemoteAddress(address);
  }
  uint8_t MasRfcommChannel() override { return kMas; }
};

Bytes Response(uint8_t code, const std::string& body = "", uint8_t body_hi = 0x49) {
  return Packet(code, body.empty() ? Bytes() : ByteSeq(body_hi, Text(body, false)));
}

class MapMceProfileTest : public ServiceProfilesTest {
 protected:
  static constexpr uint64_t kPhoneAddress = 0x665544332211ull;  // the scripted phone's

  void SetUp() override {
    ServiceProfilesTest::SetUp();
    phone_.Attach();
    fakes_->SetMapFeatures(0x3);
    fakes_->OnSend([this](const SentEvent&) {
      std::lock_guard<std::mutex> lock(sends_mutex_);
      ++sends_;
      sends_changed_.notify_all();
    });
    profile_ = std::make_shared<TestMapProfile>(kPhoneAddress);
    fakes_->AddProfile(profile_);
    ASSERT_EQ(0u, service_->EventQueue().Start());
    uint8_t mas = 0xEE;
    uint8_t mns = 0xEE;
    ASSERT_EQ(0u, service_->MapMceInitialize(profile_.get(), &mas, &mns));
    profile_->SetMasHandle(mas);
    profile_->SetMnsHandle(mns);
  }
  void TearDown() override {
    profile_->Shutdown();
    (void)service_->EventQueue().Stop();
    phone_.Detach();
    profile_.reset();
    ServiceProfilesTest::TearDown();
  }

  uint8_t* Mas() {
    mas_ = profile_->GetMasHandle();
    return &mas_;
  }

  // Connects; the phone takes the CONNECT and the registration that
  // follows it. One completion (243) results.
  void Connect() {
    const uint64_t address = kPhoneAddress;
    QevSdkMapConnectParams params;
    params.address = &address;
    params.maxPacketLength = 1024;
    params.channel = kMas;
    const size_t written = phone_.WriteCount();
    fakes_->ClearSent();
    ASSERT_TRUE(profile_->MceConnect(Mas(), params));
    phone_.LinkEvent(OBEX_LINK_EVENT_OPEN, kMas);
    ASSERT_TRUE(phone_.WaitWrites(written + 1));
    phone_.PhoneSends(kMas, ConnectPacket(0xA0, 0x0400, Cid(1)));
    ASSERT_TRUE(phone_.WaitWrites(written + 2));  // the registration
    phone_.PhoneSends(kMas, Response(0xA0));
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_EQ(MAP_STATE_OPERATION, service_->MapMceState());
    fakes_->ClearSent();
  }

  std::vector<uint32_t> Completions() {
    std::vector<uint32_t> out;
    for (const SentEvent& e : fakes_->Sent()) {
      if (e.indicator == 242 || e.indicator == 243) out.push_back(e.indicator);
    }
    return out;
  }
  // Waits, within `bound`, until `count` completions have been sent.
  bool WaitForCompletions(size_t count, std::chrono::milliseconds bound = kBound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      uint64_t seen = 0;
      {
        std::lock_guard<std::mutex> lock(sends_mutex_);
        seen = sends_;
      }
      if (Completions().size() >= count) return true;
      std::unique_lock<std::mutex> lock(sends_mutex_);
      if (!sends_changed_.wait_until(lock, end, [&] { return sends_ != seen; })) return false;
    }
  }
  std::vector<uint32_t> Indicators() {
    std::vector<uint32_t> out;
    for (const SentEvent& e : fakes_->Sent()) out.push_back(e.indicator);
    return out;
  }

  ScriptedPhone phone_;
  // Counts the sends, so a wait for one ends at its own bound.
  std::mutex sends_mutex_;
  std::condition_variable sends_changed_;
  uint64_t sends_ = 0;
  std::shared_ptr<TestMapProfile> profile_;
  uint8_t mas_ = 0;
};

TEST_F(MapMceProfileTest, EachRequestEndsOnceWithWhatThePhoneAnswered) {
  Connect();
  const uint8_t folder[] = {MAP_MCE_SETPATH_DOWN, 'i', 'n', 'b', 'o', 'x'};
  const uint8_t status[] = {0, 1, '1', '2'};
  const uint8_t get[] = {0, 1, '1', '2'};
  struct Case {
    const char* name;
    std::function<bool()> command;
    std::vector<Bytes> answers;  // one per packet the client sends
    std::vector<uint32_t> sent;  // indicators the client hears, in order
    std::string last_data;       // the data of the completion
  };
  const Case cases[] = {
      {"set folder",
       [&] { return profile_->MceSetFolder(Mas(), folder, sizeof(folder)); },
       {Response(0xA0)},
       {243},
       ""},
      {"set folder refused",
       [&] { return profile_->MceSetFolder(Mas(), folder, sizeof(folder)); },
       {Response(0xC4)},
       {242},
       ""},
      {"set status",
       [&] { return profile_->MceSetMessageStatus(Mas(), status, sizeof(status)); },
       {Response(0xA0)},
       {243},
       ""},
      {"set status refused",
       [&] { return profile_->MceSetMessageStatus(Mas(), status, sizeof(status)); },
       {Response(0xC3)},
       {242},
       ""},
      {"update inbox",
       [&] { return profile_->MceUpdateInbox(Mas()); },
       {Response(0xA0)},
       {243},
       ""},
      {"folder listing in two",
       [&] { return profile_->MceGetFolderListing(Mas()); },
       {Response(0x90, "<a>", 0x48), Response(0xA0, "<b>")},
       {7, 243},
       "<b>"},
      {"messages listing in three",
       [&] { return profile_->MceGetMessageList(Mas()); },
       {Response(0x90, "<a>", 0x48), Response(0x90, "<b>", 0x48), Response(0xA0, "<c>")},
       {8, 8, 243},
       "<c>"},
      {"message refused",
       [&] { return profile_->MceGetMessage(Mas(), get, sizeof(get)); },
       {Response(0xC4)},
       {242},
       ""},
      {"push in one",
       [&] { return profile_->McePushMessage(Mas(), reinterpret_cast<const uint8_t*>("hi"), 2); },
       {Response(0xA0)},
       {243},
       ""},
      {"registration",
       [&] { return profile_->MceMnsServerRegistration(Mas(), 1); },
       {Response(0xA0)},
       {243},
       ""},
      {"registration refused",
       [&] { return profile_->MceMnsServerRegistration(Mas(), 0); },
       {Response(0xC6)},
       {242},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_->ClearSent();
    size_t written = phone_.WriteCount();
    ASSERT_TRUE(c.command());
    for (const Bytes& answer : c.answers) {
      ASSERT_TRUE(phone_.WaitWrites(++written));
      phone_.PhoneSends(kMas, answer);
    }
    ASSERT_TRUE(WaitForCompletions(1));
    // Nothing more arrives for the request.
    EXPECT_FALSE(WaitForCompletions(2, std::chrono::milliseconds(100)));
    EXPECT_EQ(c.sent, Indicators());
    EXPECT_EQ(c.last_data, fakes_->Sent().back().data);
    EXPECT_EQ(MAP_STATE_OPERATION, service_->MapMceState());
  }
}

TEST_F(MapMceProfileTest, APushLargerThanOnePacketGoesInPartsAndEndsOnce) {
  Connect();
  std::string message;
  for (int i = 0; i < 60; ++i) message += "line " + std::to_string(i) + " of the message\n";
  ASSERT_GT(message.size(), 1024u);
  size_t written = phone_.WriteCount();
  ASSERT_TRUE(profile_->McePushMessage(Mas(), reinterpret_cast<const uint8_t*>(message.data()),
                                       static_cast<uint32_t>(message.size())));
  // The phone takes part after part until the final PUT; the bodies, put
  // together, are the message and its closing zero byte.
  std::string carried;
  for (;;) {
    ASSERT_TRUE(phone_.WaitWrites(++written));
    const Bytes put = phone_.LastWrite();
    const Bytes body = map_test::BodyOf(put);
    carried.append(body.begin(), body.end());
    const bool final = put[0] == 0x82;
    phone_.PhoneSends(kMas, Response(final ? 0xA0 : 0x90));
    if (final) break;
  }
  EXPECT_EQ(message + std::string(1, '\0'), carried);
  ASSERT_TRUE(WaitForCompletions(1));
  EXPECT_FALSE(WaitForCompletions(2, std::chrono::milliseconds(100)));
  EXPECT_EQ((std::vector<uint32_t>{243}), Completions());
}

TEST_F(MapMceProfileTest, AnUnansweredRequestEndsWithOne242AndALateAnswerDoesNotBlock) {
  Connect();
  plat::ScopedWaitScale fast(5);  // the 5-second request time-out lasts 250 ms
  const uint8_t folder[] = {MAP_MCE_SETPATH_DOWN, 'm', 's', 'g'};
  size_t written = phone_.WriteCount();
  ASSERT_TRUE(profile_->MceSetFolder(Mas(), folder, sizeof(folder)));
  ASSERT_TRUE(phone_.WaitWrites(++written));
  ASSERT_TRUE(WaitForCompletions(1));
  EXPECT_EQ((std::vector<uint32_t>{242}), Completions());
  EXPECT_EQ(MAP_STATE_OPERATION, service_->MapMceState());
  // The phone answers late: the answer goes to the queue on its own, and
  // the thread that carries it is not held.
  phone_.PhoneSends(kMas, Response(0xA0));
  EXPECT_FALSE(WaitForCompletions(2, std::chrono::milliseconds(300)));
  // The profile takes the next request.
  ASSERT_TRUE(profile_->MceUpdateInbox(Mas()));
  ASSERT_TRUE(phone_.WaitWrites(++written));
  phone_.PhoneSends(kMas, Response(0xA0));
  ASSERT_TRUE(WaitForCompletions(2));
  EXPECT_EQ((std::vector<uint32_t>{242, 243}), Completions());
}

TEST_F(MapMceProfileTest, ThePhoneDroppingTheLinkMidListingEndsItOnceAndAllowsAConnect) {
  Connect();
  size_t written = phone_.WriteCount();
  ASSERT_TRUE(profile_->MceGetMessageList(Mas()));
  ASSERT_TRUE(phone_.WaitWrites(++written));
  phone_.PhoneSends(kMas, Response(0x90, "<a>", 0x48));
  ASSERT_TRUE(phone_.WaitWrites(++written));
  phone_.LinkEvent(OBEX_LINK_EVENT_RESET, kMas);
  ASSERT_TRUE(WaitForCompletions(1));
  ASSERT_TRUE(fakes_->WaitForSent(3));
  EXPECT_EQ((std::vector<uint32_t>{8, 242, 4}), Indicators());
  EXPECT_EQ(MAP_STATE_DISCONNECT, service_->MapMceState());
  Connect();
}

// A resume that comes while the suspend's disconnect is still taking the
// link down (the phone has not yet seen it go) brings the link back once it
// is down, whether the suspend found the link idle (it ends the session in
// order) or in the middle of a listing (it closes the link under it).
TEST_F(MapMceProfileTest, AResumeDuringTheSuspendsDisconnectConnectsAgainOnceTheLinkIsDown) {
  struct Case {
    const char* name;
    bool listing;
  };
  // The service-wide states as the Plug and Play manager hands them over.
  struct States : PowerStates {
    explicit States(QevAudioService& s) : service(s) {}
    uint32_t MapMceState() override { return static_cast<uint32_t>(service.MapMceState()); }
    QevAudioService& service;
  } states(*service_);
  Connect();
  for (const Case& c : {Case{"idle link", false}, Case{"listing in flight", true}}) {
    SCOPED_TRACE(c.name);
    size_t written = phone_.WriteCount();
    if (c.listing) {
      ASSERT_TRUE(profile_->MceGetMessageList(Mas()));
      ASSERT_TRUE(phone_.WaitWrites(++written));
    }
    size_t opens = 0;
    {
      std::lock_guard<std::mutex> lock(phone_.mu);
      opens = phone_.opens.size();
    }
    capture_.Clear();
    ASSERT_TRUE(profile_->SuspendForPower(states));
    if (!c.listing) {
      // The session ends in order first.
      ASSERT_TRUE(phone_.WaitWrites(++written));
      EXPECT_EQ(0x81, phone_.LastWrite().at(0));
      phone_.PhoneSends(kMas, Response(0xA0));
    }
    const SavedPowerStates saved{0, states.SavedMapMceState()};
    std::thread resume([&] { EXPECT_TRUE(profile_->ResumeAfterPower(states, saved)); });
    // The resume waits for the link's end, which comes only now.
    ASSERT_TRUE(capture_.WaitFor("waiting for the suspend's MAP MCE disconnect to end"));
    phone_.LinkEvent(OBEX_LINK_EVENT_CLOSE, kMas);
    resume.join();
    EXPECT_TRUE(capture_.Contains("HandlePowerStateEnterS0 Reconnecting MAP MCE profile"));
    {
      std::lock_guard<std::mutex> lock(phone_.mu);
      ASSERT_EQ(opens + 1, phone_.opens.size());
      EXPECT_EQ(kMas, phone_.opens.back().second);
    }
    // The phone takes the new link: the profile is connected again.
    const size_t completions = Completions().size();
    phone_.LinkEvent(OBEX_LINK_EVENT_OPEN, kMas);
    ASSERT_TRUE(phone_.WaitWrites(++written));
    phone_.PhoneSends(kMas, ConnectPacket(0xA0, 0x0400, Cid(1)));
    ASSERT_TRUE(phone_.WaitWrites(++written));  // the registration
    phone_.PhoneSends(kMas, Response(0xA0));
    ASSERT_TRUE(WaitForCompletions(completions + 1));
    EXPECT_EQ(MAP_STATE_OPERATION, service_->MapMceState());
  }
}

// Answers the client cannot take whole never reach the application in part:
// the request ends with 242, no piece of the listing is handed on, and the
// profile connects again.
TEST_F(MapMceProfileTest, AMalformedOrOversizedAnswerEndsTheRequestWithoutData) {
  const Bytes body_past_packet = {0xA0, 0x00, 0x0A, 0x49, 0x00, 0x20, 'a', 'b', 'c', 'd'};
  const Bytes length_below_3 = {0xA0, 0x00, 0x02};
  const Bytes oversized = Response(0xA0, std::string(1100, 'x'));
  struct Case {
    const char* name;
    Bytes answer;
  };
  const Case cases[] = {{"a body running past its packet", body_past_packet},
                        {"a packet length below 3", length_below_3},
                        {"a packet above the client's maximum", oversized}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    size_t written = phone_.WriteCount();
    ASSERT_TRUE(profile_->MceGetMessageList(Mas()));
    ASSERT_TRUE(phone_.WaitWrites(++written));
    phone_.PhoneSends(kMas, c.answer);
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_FALSE(WaitForCompletions(2, std::chrono::milliseconds(100)));
    EXPECT_EQ((std::vector<uint32_t>{242}), Completions());
    for (const SentEvent& e : fakes_->Sent()) EXPECT_EQ("", e.data) << e.indicator;
    // The client ends the link; the phone's side of it goes too.
    phone_.LinkEvent(OBEX_LINK_EVENT_CLOSE, kMas);
    phone_.LinkEvent(OBEX_LINK_EVENT_RESET, kMas);
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (service_->MapMceState() != MAP_STATE_DISCONNECT &&
           std::chrono::steady_clock::now() < end) {
      (void)fakes_->WaitForSent(fakes_->Sent().size() + 1);
    }
    EXPECT_EQ(MAP_STATE_DISCONNECT, service_->MapMceState());
  }
}

TEST_F(MapMceProfileTest, AnAbortEndsTheListingWithOneCompletion) {
  Connect();
  plat::ScopedWaitScale fast(5);
  size_t written = phone_.WriteCount();
  ASSERT_TRUE(profile_->MceGetMessageList(Mas()));
  ASSERT_TRUE(phone_.WaitWrites(++written));
  phone_.PhoneSends(kMas, Response(0x90, "<a>", 0x48));
  ASSERT_TRUE(phone_.WaitWrites(++written));  // the next GET
  ASSERT_TRUE(profile_->MceAbort(Mas()));
  // The client sends its ABORT once the outstanding GET is answered.
  phone_.PhoneSends(kMas, Response(0x90, "<b>", 0x48));
  ASSERT_TRUE(phone_.WaitWrites(++written));
  EXPECT_EQ(0xFF, phone_.LastWrite()[0]);
  phone_.PhoneSends(kMas, Response(0xA0));
  ASSERT_TRUE(WaitForCompletions(1));
  // Well past the listing's time-out: still one completion.
  EXPECT_FALSE(WaitForCompletions(2, std::chrono::milliseconds(600)));
  EXPECT_EQ((std::vector<uint32_t>{243}), Completions());
  EXPECT_EQ(MAP_STATE_OPERATION, service_->MapMceState());
}

// The profile goes (its device leaves, or it shuts down as every profile
// does at the service's stop) while the application waits for a request.
// The link goes with the profile: a disconnect ends as done, once, whether
// the phone had confirmed it (its link's end overtaken by the removal) or
// it still waits for the notification link's end; any other request ends
// unanswered. The waiting disconnect returns at once, not at the request
// time-out, and the late end of the link adds nothing.
struct GoingCase {
  const char* name;
  bool removal;  // the device leaves; else the profile only shuts down
  enum class Pending { kListing, kConfirmedDisconnect, kDisconnectWaitingForNotifications } pending;
  uint32_t end;  // the one completion the application hears
};

void PrintTo(const GoingCase& c, std::ostream* out) { *out << c.name; }

class MapMceProfileGoesTest : public MapMceProfileTest,
                              public ::testing::WithParamInterface<GoingCase> {};

TEST_P(MapMceProfileGoesTest, EndsTheApplicationsRequestOnceAndReleasesItsWait) {
  const GoingCase& c = GetParam();
  Connect();
  // A wait that runs out cannot pass for one that was released.
  ASSERT_EQ(0u, service_->SetTimeout(60));
  size_t written = phone_.WriteCount();
  std::future<bool> disconnect;
  switch (c.pending) {
    case GoingCase::Pending::kListing:
      ASSERT_TRUE(profile_->MceGetMessageList(Mas()));
      ASSERT_TRUE(phone_.WaitWrites(++written));
      break;
    case GoingCase::Pending::kConfirmedDisconnect:
      ASSERT_TRUE(profile_->MceDisconnect(Mas(), 0));
      ASSERT_TRUE(phone_.WaitWrites(++written));
      EXPECT_EQ(0x81, phone_.LastWrite().at(0));
      // The phone confirms; the link's end is still to come.
      phone_.PhoneSends(kMas, Response(0xA0));
      break;
    case GoingCase::Pending::kDisconnectWaitingForNotifications:
      // The phone's notification link is up: the disconnect switches the
      // notifications off and waits for that link's end.
      service_->MnsStates().Reset(MAP_NS_STATE_OPERATION);
      disconnect =
          std::async(std::launch::async, [&] { return profile_->MceDisconnect(Mas(), 0); });
      ASSERT_TRUE(phone_.WaitWrites(++written));
      EXPECT_EQ(0x82, phone_.LastWrite().at(0));
      phone_.PhoneSends(kMas, Response(0xA0));
      break;
  }
  if (c.removal) {
    fakes_->RemoveProfile(profile_);
    (void)service_->MapMceUninitialize(profile_.get());
    profile_->Shutdown();
    // The device's removal would be announced here: the end is out.
    EXPECT_EQ(std::vector<uint32_t>{c.end}, Completions());
  } else {
    profile_->Shutdown();
    ASSERT_TRUE(WaitForCompletions(1));
  }
  if (disconnect.valid()) {
    ASSERT_EQ(std::future_status::ready, disconnect.wait_for(kBound));
    EXPECT_TRUE(disconnect.get());
  }
  // The link's end comes late; nothing more reaches the application.
  phone_.LinkEvent(OBEX_LINK_EVENT_CLOSE, kMas);
  EXPECT_FALSE(WaitForCompletions(2, std::chrono::milliseconds(200)));
  EXPECT_EQ(std::vector<uint32_t>{c.end}, Completions());
  // Nothing of the application's starts on the profile that went.
  EXPECT_FALSE(profile_->MceUpdateInbox(Mas()));
}

INSTANTIATE_TEST_SUITE_P(
    , MapMceProfileGoesTest,
    ::testing::Values(
        GoingCase{"ListingAsTheDeviceLeaves", true, GoingCase::Pending::kListing, 242},
        GoingCase{"ListingAsTheProfileShutsDown", false, GoingCase::Pending::kListing, 242},
        GoingCase{"ConfirmedDisconnectOvertakenByTheRemoval", true,
                  GoingCase::Pending::kConfirmedDisconnect, 243},
        GoingCase{"ConfirmedDisconnectAsTheProfileShutsDown", false,
                  GoingCase::Pending::kConfirmedDisconnect, 243},
        GoingCase{"DisconnectWaitingForNotificationsAsTheDeviceLeaves", true,
                  GoingCase::Pending::kDisconnectWaitingForNotifications, 243},
        GoingCase{"DisconnectWaitingForNotificationsAsTheProfileShutsDown", false,
                  GoingCase::Pending::kDisconnectWaitingForNotifications, 243}),
    [](const ::testing::TestParamInfo<GoingCase>& info) { return std::string(info.param.name); });

TEST_F(MapMceProfileTest, RefusedCommandsSendNothing) {
  const uint8_t short_handle[] = {0, 1};
  const std::string too_long(65535, 'x');
  auto other = std::make_shared<TestMapProfile>(kPhone2);
  // Before the connect: only a connect is taken.
  EXPECT_FALSE(profile_->MceGetMessageList(Mas()));
  EXPECT_FALSE(profile_->MceAbort(Mas()));
  Connect();
  const size_t written = phone_.WriteCount();
  struct Case {
    const char* name;
    std::function<bool()> command;
  };
  const Case cases[] = {
      {"not the active profile", [&] { return other->MceUpdateInbox(Mas()); }},
      {"connect while connected",
       [&] {
         const uint64_t address = kPhoneAddress;
         QevSdkMapConnectParams params;
         params.address = &address;
         params.channel = kMas;
         return profile_->MceConnect(Mas(), params);
       }},
      {"abort with nothing busy", [&] { return profile_->MceAbort(Mas()); }},
      {"registration value 2", [&] { return profile_->MceMnsServerRegistration(Mas(), 2); }},
      {"message without handle",
       [&] { return profile_->MceGetMessage(Mas(), short_handle, sizeof(short_handle)); }},
      {"status without handle",
       [&] { return profile_->MceSetMessageStatus(Mas(), short_handle, sizeof(short_handle)); }},
      {"empty folder data", [&] { return profile_->MceSetFolder(Mas(), short_handle, 0); }},
      {"push that cannot be carried",
       [&] {
         return profile_->McePushMessage(Mas(), reinterpret_cast<const uint8_t*>(too_long.data()),
                                         static_cast<uint32_t>(too_long.size()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.command());
    EXPECT_EQ(MAP_STATE_OPERATION, service_->MapMceState());
  }
  EXPECT_EQ(written, phone_.WriteCount());
  EXPECT_TRUE(fakes_->Sent().empty());
}

}  // namespace
