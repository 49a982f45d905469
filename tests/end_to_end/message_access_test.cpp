// Messages from a phone with the programs alone: the service program, a
// phone's message-access server played by peer_sim in another process, and
// an application that uses only the client library's exported functions.
// The application connects, browses to the inbox, lists it (the phone
// answers in several packets), fetches a message, marks it read, pushes a
// message that takes two packets, registers for notifications and hears of
// a new message; the phone dropping the link mid-listing, a phone's answer
// larger than the client accepts, and a second phone knocking on the
// notification server end as errors without harming the profile. A phone
// that leaves during the application's disconnect ends it as done, and
// holds no other client's commands.
#include <qev_client_sdk.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "tests/end_to_end/app_events.h"
#include "tests/end_to_end/service_program.h"

namespace {

using qev_testing::Events;
using qev_testing::PrfEvent;

constexpr const char* kPhoneAddress = "11:22:33:44:55:66";
constexpr uint64_t kPhone = 0x112233445566ull;

// Completions as the application's callback sees them.
constexpr uint32_t kEventReport = 20;
constexpr uint32_t kListingPiece = 8;
constexpr uint32_t kLinkLost = 4;
constexpr uint32_t kLinkClosed = 3;

// The phone accepts the client's connect with a maximum packet length of
// 255 and connection ID 1, then takes the registration for notifications
// that follows every connect.
std::string PhoneAcceptsConnect(const std::string& link) {
  return "accept 4 as " + link + R"(
obex-expect 80 connect=0400 46:bb582b40420c11dbb0de0800200c9a66
obex-send a0 connect=00ff cb:00000001 4a:bb582b40420c11dbb0de0800200c9a66
obex-expect 82 cb:00000001 42:"x-bt/MAP-NotificationRegistration\x00" 4c:0e0101 49:"0"
obex-send a0
)";
}

// The phone goes on living until the test stops it.
constexpr const char* kStay = "listen 9\naccept 9\n";

// A message larger than one 255-byte packet: the first part fills what the
// first PUT leaves beside its headers, the rest (with the closing zero byte)
// goes in the final PUT.
std::string PushedMessage() {
  std::string message = "BEGIN:BMSG\r\nVERSION:1.0\r\n";
  for (int i = 0; i < 10; ++i)
    message += "BEGIN:MSG\r\nline " + std::to_string(i) + "\r\nEND:MSG\r\n";
  return message + "END:BMSG\r\n";
}
constexpr size_t kFirstPushPart = 213;

// Escapes bytes for a "..." script value.
std::string ScriptText(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

class MessageAccessTest : public qev_testing::ServiceProgramTest {
 protected:
  void SetUp() override {
    ServiceProgramTest::SetUp();
    Events::Instance().Clear();
  }
  void TearDown() override {
    for (auto* peer : {&phone_, &other_phone_}) {
      if (*peer) {
        (*peer)->Terminate();
        peer->reset();
      }
    }
    (void)QevProfileUninitialize();
    ServiceProgramTest::TearDown();
  }

  // Starts the service and the phone, initialises the library (with its
  // request time-out, seconds), waits for the phone's message-access
  // profile and reserves it.
  void StartWithPhone(const std::string& script, uint32_t timeout_s = 5) {
    StartService();
    phone_ = StartPeer("timeout 30000\n" + script, {"--address", kPhoneAddress, "--name", "Phone",
                                                    "--record", "1132=4", "--listen", "4"});
    ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileInitialize(&Events::Callback, timeout_s))
        << ServiceOutput();
    ASSERT_TRUE(qev_testing::ListAndReserve(kPhone, QEV_SDK_PROFILE_MAP_CLIENT)) << ServiceOutput();
  }
  // The phone's script ended as written.
  void ExpectPhoneDone() {
    phone_->Terminate();
    ASSERT_TRUE(phone_->Wait());
    EXPECT_EQ(0, phone_->ExitCode()) << ServiceOutput();
  }

  std::unique_ptr<peer_sim_testing::PeerProcess> phone_;
  std::unique_ptr<peer_sim_testing::PeerProcess> other_phone_;
};

TEST_F(MessageAccessTest, BrowseListFetchMarkPushAndHearOfANewMessage) {
  const std::string message = PushedMessage();
  const std::string script = PhoneAcceptsConnect("mas") + R"(
obex-expect 85 setpath=02 cb:00000001 01:"telecom"
obex-send a0
obex-expect 85 setpath=02 cb:00000001 01:"msg"
obex-send a0
obex-expect 83 cb:00000001 42:"x-obex/folder-listing\x00"
obex-send a0 49:"<folder-listing version='1.0'><folder name='inbox'/></folder-listing>"
obex-expect 85 setpath=02 cb:00000001 01:"inbox"
obex-send a0
obex-expect 83 cb:00000001 42:"x-bt/MAP-msg-listing\x00" 01:""
obex-send 90 48:"<MAP-msg-listing version='1.0'>"
obex-expect 83 cb:00000001
obex-send 90 48:"<msg handle='20000100001' subject='Hello' type='SMS_GSM'/>"
obex-expect 83 cb:00000001
obex-send a0 49:"</MAP-msg-listing>"
obex-expect 83 cb:00000001 01:"20000100001" 42:"x-bt/message\x00" 4c:0a0100140101
obex-send a0 49:"BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:UNREAD\r\nEND:BMSG\r\n"
obex-expect 82 cb:00000001 01:"20000100001" 42:"x-bt/messageStatus\x00" 4c:170100180101 49:"0"
obex-send a0
obex-expect 02 cb:00000001 42:"x-bt/message\x00" 01:"" 4c:0b01000c0100140101 48:")" +
                             ScriptText(message.substr(0, kFirstPushPart)) + R"("
obex-send 90
obex-expect 82 cb:00000001 49:")" +
                             ScriptText(message.substr(kFirstPushPart)) +
                             R"(\x00"
obex-send a0 01:"20000100002"
obex-expect 82 cb:00000001 42:"x-bt/MAP-NotificationRegistration\x00" 4c:0e0101 49:"0"
obex-send a0
connect 7 as mns
obex-send 80 connect=0400 46:bb582b41420c11dbb0de0800200c9a66
obex-expect a0 connect=0600 cb:00000001 4a:bb582b41420c11dbb0de0800200c9a66
obex-send 82 cb:00000001 42:"x-bt/MAP-event-report\x00" 4c:0f0100 49:"<MAP-event-report version='1.0'><event type='NewMessage' handle='20000100003' folder='TELECOM/MSG/INBOX' msg_type='SMS_GSM'/></MAP-event-report>"
obex-expect a0
use mas
obex-expect 82 cb:00000001 42:"x-bt/MAP-NotificationRegistration\x00" 4c:0e0100 49:"0"
obex-send a0
use mns
obex-send 81 cb:00000001
obex-expect a0 cb:00000001
close
use mas
obex-expect 81 cb:00000001
obex-send a0
expect-closed
)" + kStay;
  StartWithPhone(script);
  Events& events = Events::Instance();

  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapConnect()) << ServiceOutput();
  for (const char* folder : {"telecom", "msg"}) {
    ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapSetFolder(1, folder, std::strlen(folder)))
        << folder << ServiceOutput();
  }
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapGetFolderListing()) << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapSetFolder(1, "inbox", 5)) << ServiceOutput();

  // The listing arrives in three pieces: two as they come, the last with
  // the completion.
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapGetMessagesList()) << ServiceOutput();
  std::string listing;
  for (const PrfEvent& piece : events.All(kListingPiece)) listing += piece.data;
  // The last piece came with the completion, before the command returned.
  EXPECT_EQ("</MAP-msg-listing>", events.All(243).back().data);
  EXPECT_EQ(
      "<MAP-msg-listing version='1.0'><msg handle='20000100001' subject='Hello' "
      "type='SMS_GSM'/>",
      listing);

  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapGetMessage("20000100001", 11, 0, 1)) << ServiceOutput();
  EXPECT_EQ("BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:UNREAD\r\nEND:BMSG\r\n",
            events.All(243).back().data);
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapSetMessageStatus("20000100001", 11, 0, 1))
      << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapSendMessage(message.data(), message.size()))
      << ServiceOutput();

  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapSetNtfRegistration(1)) << ServiceOutput();
  PrfEvent report;
  ASSERT_TRUE(events.WaitFor(kEventReport, &report)) << ServiceOutput();
  EXPECT_EQ(kPhone, report.device);
  EXPECT_NE(std::string::npos, report.data.find("type='NewMessage' handle='20000100003'"));

  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileMapDisconnect()) << ServiceOutput();
  ExpectPhoneDone();
}

TEST_F(MessageAccessTest, PhoneDroppingTheLinkMidListingEndsTheRequestAndTheProfileConnectsAgain) {
  const std::string script = PhoneAcceptsConnect("first") + R"(
obex-expect 83 cb:00000001 42:"x-bt/MAP-msg-listing\x00" 01:""
obex-send 90 48:"<MAP-msg-listing version='1.0'>"
obex-expect 83 cb:00000001
close
)" + PhoneAcceptsConnect("second") +
                             kStay;
  StartWithPhone(script);
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapConnect()) << ServiceOutput();
  EXPECT_EQ(QEV_SDK_ERR_INVALID_PRF_COMMAND, QevProfileMapGetMessagesList()) << ServiceOutput();
  ASSERT_TRUE(Events::Instance().WaitFor(kLinkLost)) << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapConnect()) << ServiceOutput();
  ExpectPhoneDone();
}

// The system's suspend (SIGUSR1 to the service) in the middle of a listing:
// the request ends as an error at once, the link goes, and the resume
// (SIGUSR2) connects the profile to the phone again.
TEST_F(MessageAccessTest, ASuspendMidListingEndsTheRequestAndTheResumeConnectsAgain) {
  const std::string script = PhoneAcceptsConnect("first") + R"(
obex-expect 83 cb:00000001 42:"x-bt/MAP-msg-listing\x00" 01:""
obex-send 90 48:"<MAP-msg-listing version='1.0'>"
obex-expect 83 cb:00000001
expect-closed
)" + PhoneAcceptsConnect("second") +
                             kStay;
  // The stack traces each packet it has written (verbose).
  WriteSettings({"StackDebugLevel=5"});
  constexpr const char* kWritten = "[OBEX] OBEX Packet Transmission Completed.";
  StartWithPhone(script);
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapConnect()) << ServiceOutput();
  std::atomic<uint32_t> listed{0xFFFFFFFF};
  const auto start = std::chrono::steady_clock::now();
  std::thread listing([&] { listed = QevProfileMapGetMessagesList(); });
  ASSERT_TRUE(Events::Instance().WaitFor(kListingPiece)) << ServiceOutput();
  // The client asks for the next piece just after it has handed the first
  // on, and the phone expects that GET before the link ends: the suspend
  // comes once it has been written (after the connect, its registration and
  // the listing's first GET).
  const bool asked_on = service_->WaitForOutputTimes(kWritten, 4);
  ASSERT_TRUE(service_->Signal(SIGUSR1));
  listing.join();
  ASSERT_TRUE(asked_on) << ServiceOutput();
  EXPECT_EQ(QEV_SDK_ERR_INVALID_PRF_COMMAND, listed.load()) << ServiceOutput();
  // It ended with the link, not at the request time-out: the time-out
  // (5 s) cannot end a request sent after `start` any earlier, however busy
  // the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
  ASSERT_TRUE(service_->WaitForOutput("PowerStateChangeExitS0 Result")) << ServiceOutput();
  // The system resumes at once: the profile's disconnect, which the suspend
  // starts and does not wait for, may still be under way.
  ASSERT_TRUE(service_->Signal(SIGUSR2));
  ASSERT_TRUE(service_->WaitForOutput("HandlePowerStateEnterS0 Reconnecting MAP MCE profile"))
      << ServiceOutput();
  // Connected again: from the suspend's disconnection (the first connect
  // came from MAP_STATE_START, and the listing's end may have passed
  // through MAP_STATE_OPERATION already).
  ASSERT_TRUE(service_->WaitForOutput(
      "Successful state transition: MAP_STATE_DISCONNECT (0x5) -> MAP_STATE_OPERATION (0x3)"))
      << ServiceOutput();
  ExpectPhoneDone();
}

// The client accepts packets of at most 1,024 bytes: a listing piece beyond
// that never reaches the application, in part or whole; the request ends as
// an error and the service goes on.
TEST_F(MessageAccessTest, AnAnswerLargerThanTheClientAcceptsEndsAsAnError) {
  const std::string script = PhoneAcceptsConnect("first") + R"(
obex-expect 83 cb:00000001 42:"x-bt/MAP-msg-listing\x00" 01:""
obex-send a0 49:")" + std::string(1100, 'x') +
                             "\"\nexpect-closed\n" + PhoneAcceptsConnect("second") + kStay;
  StartWithPhone(script);
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapConnect()) << ServiceOutput();
  EXPECT_EQ(QEV_SDK_ERR_INVALID_PRF_COMMAND, QevProfileMapGetMessagesList()) << ServiceOutput();
  // The client closed the link itself.
  ASSERT_TRUE(Events::Instance().WaitFor(kLinkClosed)) << ServiceOutput();
  for (const PrfEvent& e : Events::Instance().All(243))
    EXPECT_EQ(std::string::npos, e.data.find('x'));
  EXPECT_TRUE(Events::Instance().All(kListingPiece).empty());
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapConnect()) << ServiceOutput();
  ExpectPhoneDone();
}

// A second phone with a message-access server is refused the client while
// the first holds it; its leaving takes nothing of the first's: the first
// lists its inbox afterwards, and again after it has connected anew.
TEST_F(MessageAccessTest, ASecondPhoneLeavingLeavesTheFirstPhonesMessageAccess) {
  const std::string listing = R"(
obex-expect 83 cb:00000001 42:"x-bt/MAP-msg-listing\x00" 01:""
obex-send a0 49:"<MAP-msg-listing version='1.0'/>"
)";
  const std::string script = PhoneAcceptsConnect("first") + listing + R"(
obex-expect 81 cb:00000001
obex-send a0
expect-closed
)" + PhoneAcceptsConnect("second") +
                             listing + kStay;
  StartWithPhone(script);
  // The second phone comes and goes before the first connects.
  other_phone_ = StartPeer(
      "timeout 30000\n" + std::string(kStay),
      {"--address", "22:22:22:22:22:22", "--name", "Other", "--record", "1132=4", "--listen", "4"});
  ASSERT_TRUE(service_->WaitForOutput("MAP instance is already active")) << ServiceOutput();
  other_phone_->Terminate();
  ASSERT_TRUE(other_phone_->Wait());
  ASSERT_TRUE(service_->WaitForOutput("Found the profile, removing it")) << ServiceOutput();

  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapConnect()) << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapGetMessagesList()) << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapDisconnect()) << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapConnect()) << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapGetMessagesList()) << ServiceOutput();
  EXPECT_EQ("<MAP-msg-listing version='1.0'/>", Events::Instance().All(243).back().data);
  ExpectPhoneDone();
}

// The notification server serves the device the client is connected to: a
// second phone's connection to it is refused, and the first phone's
// notification connection afterwards is taken and its report arrives.
TEST_F(MessageAccessTest, AnotherPhonesNotificationConnectionIsRefused) {
  // The first phone connects its notification link once the application
  // has asked for the folder listing (after the second phone was refused).
  const std::string script = PhoneAcceptsConnect("mas") + R"(
obex-expect 83 cb:00000001 42:"x-obex/folder-listing\x00"
obex-send a0 49:"<folder-listing version='1.0'/>"
connect 7 as mns
obex-send 80 connect=0400 46:bb582b41420c11dbb0de0800200c9a66
obex-expect a0 connect=0600 cb:00000001 4a:bb582b41420c11dbb0de0800200c9a66
obex-send 82 cb:00000001 42:"x-bt/MAP-event-report\x00" 4c:0f0100 49:"<MAP-event-report version='1.0'><event type='NewMessage' handle='1'/></MAP-event-report>"
obex-expect a0
)" + kStay;
  StartWithPhone(script);
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapConnect()) << ServiceOutput();

  other_phone_ = StartPeer(R"(timeout 30000
connect 7
obex-send 80 connect=0400 46:bb582b41420c11dbb0de0800200c9a66
expect-closed
)",
                           {"--address", "22:22:22:22:22:22", "--name", "Other"});
  ASSERT_TRUE(other_phone_->Wait()) << ServiceOutput();
  EXPECT_EQ(0, other_phone_->ExitCode()) << ServiceOutput();

  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapGetFolderListing()) << ServiceOutput();
  PrfEvent report;
  ASSERT_TRUE(Events::Instance().WaitFor(kEventReport, &report)) << ServiceOutput();
  EXPECT_EQ(kPhone, report.device);
  EXPECT_NE(std::string::npos, report.data.find("handle='1'"));
  ExpectPhoneDone();
}

// The phone answers the disconnect and leaves at once: its removal may
// reach the service before the end of the link does. The link went with the
// phone all the same; the application's disconnect has succeeded.
TEST_F(MessageAccessTest, APhoneLeavingRightAfterConfirmingTheDisconnectEndsItAsDone) {
  StartWithPhone(PhoneAcceptsConnect("mas") + R"(
obex-expect 81 cb:00000001
obex-send a0
)");
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapConnect()) << ServiceOutput();
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileMapDisconnect()) << ServiceOutput();
  ASSERT_TRUE(phone_->Wait());
  EXPECT_EQ(0, phone_->ExitCode()) << ServiceOutput();
}

// The phone's notification link is up: the application's disconnect
// switches the notifications off and waits for that link's end, with the
// long request time-out the application set.
class MessageAccessDisconnectWaitTest : public MessageAccessTest {
 protected:
  static constexpr uint32_t kLongTimeoutS = 60;

  // Connects, lets the phone connect its notification link, and starts the
  // disconnect; returns once the phone has taken the switch-off and the
  // disconnect waits.
  void StartWaitingDisconnect() {
    StartWithPhone(PhoneAcceptsConnect("mas") + R"(
connect 7 as mns
obex-send 80 connect=0400 46:bb582b41420c11dbb0de0800200c9a66
obex-expect a0 connect=0600 cb:00000001 4a:bb582b41420c11dbb0de0800200c9a66
use mas
obex-expect 82 cb:00000001 42:"x-bt/MAP-NotificationRegistration\x00" 4c:0e0100 49:"0"
obex-send a0
)" + std::string(kStay),
                   kLongTimeoutS);
    ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileMapConnect()) << ServiceOutput();
    ASSERT_TRUE(service_->WaitForOutput("-> MAP_NS_STATE_OPERATION")) << ServiceOutput();
    disconnect_ = std::thread([this] { disconnected_ = QevProfileMapDisconnect(); });
    // The connect's registration and the switch-off have both ended.
    ASSERT_TRUE(service_->WaitForOutputTimes(
        "MceMnsServerRegistrationStateMachine [MAP_MCE_SET_NTF_REGISTRATION_CNF]", 2))
        << ServiceOutput();
  }
  void TearDown() override {
    // The phone and the service go first: either ends the wait.
    for (auto* peer : {&phone_, &other_phone_}) EndPeer(*peer);
    if (service_) StopService();
    if (disconnect_.joinable()) disconnect_.join();
    MessageAccessTest::TearDown();
  }

  std::thread disconnect_;
  std::atomic<uint32_t> disconnected_{0xFFFFFFFF};
};

// The phone vanishes while the disconnect waits: the wait ends with the
// phone's profile, so another application's commands, which the service
// takes one after the other, are answered at once rather than after the
// first one's request time-out.
TEST_F(MessageAccessDisconnectWaitTest, APhoneVanishingFreesTheOtherClientsCommands) {
  StartWaitingDisconnect();
  phone_->Terminate();
  ASSERT_TRUE(phone_->Wait());
  // Another application lists the devices (with a request time-out of its
  // own, 10 s, far below the first one's).
  qev_testing::ChildProcess other(
      QEV_SDK_EXAMPLE_PROGRAM, {"list"},
      qev_testing::EnvironmentWith({"QEV_ROOT=" + state_root_, "QEV_RUNTIME_DIR=" + runtime_dir_}));
  ASSERT_TRUE(other.started());
  EXPECT_EQ(0, other.Wait(30000)) << other.output() << ServiceOutput();
  // The link went with the phone: the disconnect has succeeded.
  disconnect_.join();
  EXPECT_EQ(QEV_SDK_ERR_NONE, disconnected_.load()) << ServiceOutput();
}

// The service stops while the disconnect waits: the wait ends with the
// profile, the service ends in time (with 0), and the application's call
// returns.
TEST_F(MessageAccessDisconnectWaitTest, TheServiceStoppingEndsTheWait) {
  StartWaitingDisconnect();
  StopService();
  disconnect_.join();
}

}  // namespace
