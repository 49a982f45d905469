// The service's SDP look-ups of a phone, with the programs alone: the
// service program (which hosts the SDP driver above its radio's Bluetooth
// stack), a phone played by peer_sim in another process, and an application
// that uses only the client library. The hands-free connect takes the
// phone's RFCOMM channel from the phone's SDP records through the driver;
// a phone whose SDP answer is malformed or cut short makes the connect fail
// at once, and the service keeps serving. The other way round, the records
// an application adds through the client library reach the radio, where a
// phone's search finds them, and leave it with their removal.
#include <qev_client_sdk.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/end_to_end/app_events.h"
#include "tests/end_to_end/service_program.h"

namespace {

using qev_testing::Events;

constexpr const char* kPhoneAddress = "11:22:33:44:55:66";
constexpr uint64_t kPhone = 0x112233445566ull;

class PhoneSdpTest : public qev_testing::ServiceProgramTest {
 protected:
  void SetUp() override {
    ServiceProgramTest::SetUp();
    UseHandsFreeRole();
    Events::Instance().Clear();
  }
  void TearDown() override {
    StopPhone();
    (void)QevProfileUninitialize();
    ServiceProgramTest::TearDown();
  }
  void StopPhone() {
    if (!phone_) return;
    phone_->Terminate();
    EXPECT_TRUE(phone_->Wait());
    phone_.reset();
  }

  // Starts the service and a phone whose hands-free gateway listens on
  // `channel` (with `options` added), and reserves the phone's hands-free
  // profile.
  void StartWithPhone(const std::string& script, uint8_t channel,
                      const std::vector<std::string>& options = {}) {
    StartService();
    const std::string ch = std::to_string(channel);
    std::vector<std::string> all = {"--address", kPhoneAddress, "--name",   "Phone",
                                    "--record",  "111F=" + ch,  "--listen", ch};
    all.insert(all.end(), options.begin(), options.end());
    phone_ = StartPeer("timeout 30000\n" + script, all);
    ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileInitialize(&Events::Callback, 5)) << ServiceOutput();
    ASSERT_TRUE(qev_testing::ListAndReserve(kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE))
        << ServiceOutput();
  }

  // A phone on the air searches the radio's records once `call` has
  // returned: `checks` are its script's SDP steps, which must all hold.
  void PhoneSeesAfter(const std::function<void()>& call, const std::string& checks) {
    const std::string go = state_root_ + "/searched-" + std::to_string(searches_++);
    auto phone = StartPeer("timeout 30000\nwait-file " + go + "\n" + checks,
                           {"--address", kPhoneAddress, "--name", "Phone"});
    call();
    std::ofstream(go).flush();
    ASSERT_TRUE(phone->Wait()) << checks;
    EXPECT_EQ(0, phone->ExitCode()) << checks;
  }

  std::unique_ptr<peer_sim_testing::PeerProcess> phone_;
  int searches_ = 0;
};

// The phone's side of the service-level connection on `channel`, then it
// waits for the unit to close the link.
std::string ServiceLevelConnection(uint8_t channel) {
  return "accept " + std::to_string(channel) + R"(
expect AT+BRSF=502\r
send \r\n+BRSF: 545\r\n\r\nOK\r\n
expect AT+BAC=2\r
send \r\nOK\r\n
expect AT+CIND=?\r
send \r\n+CIND: ("service",(0,1)),("call",(0,1)),("callsetup",(0-3))\r\n\r\nOK\r\n
expect AT+CIND?\r
send \r\n+CIND: 1,0,0\r\n\r\nOK\r\n
expect AT+CMER=3,0,0,1\r
send \r\nOK\r\n
expect AT+CHLD=?\r
send \r\n+CHLD: (0,1,2)\r\n\r\nOK\r\n
expect AT+CIND?\r
send \r\n+CIND: 1,0,0\r\n\r\nOK\r\n
expect AT+BTRH?\r
send \r\nOK\r\n
expect-closed
)";
}

// The channel (11, not the usual 3) comes from the phone's own record: the
// unit's link arrives there and the service-level connection comes up.
TEST_F(PhoneSdpTest, TheConnectFindsThePhonesChannelInItsRecords) {
  // The phone stays on the air until the application has its disconnect's
  // end: a phone that leaves at once may overtake it (the request then ends
  // as unanswered, 20).
  const std::string script = ServiceLevelConnection(11) + WaitForGo();
  StartWithPhone(script, 11);
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpConnect()) << ServiceOutput();
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpDisconnect()) << ServiceOutput();
  Go();
  ASSERT_TRUE(phone_->Wait()) << ServiceOutput();
  EXPECT_EQ(0, phone_->ExitCode()) << ServiceOutput();
  const std::string output = ServiceOutput();
  EXPECT_NE(std::string::npos, output.find("GetSdpRfcommChannel RFCOMM channel number: 11"))
      << output;
}

// Answers the driver refuses: the look-up gives no channel, so the unit
// cannot start towards the phone (which would have answered on its
// channel); the application's connect is refused at once as not
// initialised, and the service goes on serving.
TEST_F(PhoneSdpTest, AMalformedOrCutShortAnswerFailsTheConnect) {
  struct Case {
    const char* name;
    const char* answer;  // in peer_sim's escapes
  };
  const Case cases[] = {
      // A list of one record whose attribute list ends inside the
      // ProtocolDescriptorList's value.
      {"cut short", R"(\x35\x0b\x35\x09\x09\x00\x04\x35\x08\x35\x03\x19)"},
      // A sequence whose length runs past the answer's end.
      {"length past the end", R"(\x35\x40\x35\x03\x09\x00\x04)"},
      // Not a data element sequence at all.
      {"not a sequence", R"(\xff\xff\xff)"},
      // Well formed, but the protocol list names L2CAP only: no channel.
      {"no RFCOMM channel", R"(\x35\x0c\x35\x0a\x09\x00\x04\x35\x05\x35\x03\x19\x01\x00)"},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      StopPhone();
      (void)QevProfileUninitialize();
      StopService();
      Events::Instance().Clear();
    }
    first = false;
    StartWithPhone(ServiceLevelConnection(7), 7, {"--sdp-answer", c.answer});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QEV_SDK_ERR_INIT_FAIL, QevProfileHfpConnect()) << ServiceOutput();
    // Refused at once, not after the request's 5-second time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    const std::string output = ServiceOutput();
    EXPECT_NE(std::string::npos, output.find("GetSdpRfcommChannel Failed to retrieve RFCOMM"))
        << output;
    // The service still answers its clients.
    QevDeviceRecord* records = nullptr;
    uint32_t count = 0;
    const QevProfileFilter filter{0, 0, nullptr};
    EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileGetDeviceList(0, &filter, &records, &count));
  }
}

// The two records an application may publish, each added, added a second
// time, removed, removed when there is none, added anew and removed, with
// the results the service gives and what a phone in another process finds
// on the radio after each step. The start-up audio record stays throughout.
TEST_F(PhoneSdpTest, AnApplicationsRecordIsSeenByAPhoneUntilItIsRemoved) {
  struct Record {
    const char* name;
    uint32_t (*add)();        // channel and features the phone must find
    uint32_t (*add_other)();  // another channel
    uint32_t (*remove)();
    std::string added;  // the phone's sdp-expect of the first add
    std::string other;  // and of the add on the other channel
    std::string service_class;
  };
  const Record records[] = {
      {"hands-free unit", [] { return QevProfileAddHfpSdpRecord(5, 0x0016); },
       [] { return QevProfileAddHfpSdpRecord(12, 0x0016); }, &QevProfileRemoveHfpSdpRecord,
       "111E 5 features=16", "111E 12", "111E"},
      {"message notification server", [] { return QevProfileAddMapSdpRecord(2, 0x1234, 0x7F); },
       [] { return QevProfileAddMapSdpRecord(9, 0x1234, 0x7F); }, &QevProfileRemoveMapSdpRecord,
       "1133 2 features=7F", "1133 9", "1133"},
  };
  StartService();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileInitialize(&Events::Callback, 5)) << ServiceOutput();
  for (const Record& r : records) {
    SCOPED_TRACE(r.name);
    const std::string absent = "sdp-absent " + r.service_class + "\nsdp-expect 110A\n";
    PhoneSeesAfter([&] { EXPECT_EQ(QEV_SDK_ERR_NONE, r.add()) << ServiceOutput(); },
                   "sdp-expect " + r.added + "\nsdp-expect 110A\n");
    // The slot is taken: the second add is refused and the first record
    // stays (a second record would outlive the removal below).
    PhoneSeesAfter([&] { EXPECT_EQ(QEV_SDK_ERR_BAD_PARM, r.add_other()) << ServiceOutput(); },
                   "sdp-expect " + r.added + "\n");
    PhoneSeesAfter([&] { EXPECT_EQ(QEV_SDK_ERR_NONE, r.remove()) << ServiceOutput(); }, absent);
    // Removing a record that is not there succeeds and changes nothing; the
    // free slot takes a new record.
    PhoneSeesAfter([&] { EXPECT_EQ(QEV_SDK_ERR_NONE, r.remove()) << ServiceOutput(); }, absent);
    PhoneSeesAfter([&] { EXPECT_EQ(QEV_SDK_ERR_NONE, r.add_other()) << ServiceOutput(); },
                   "sdp-expect " + r.other + "\n");
    PhoneSeesAfter([&] { EXPECT_EQ(QEV_SDK_ERR_NONE, r.remove()) << ServiceOutput(); }, absent);
  }
}

}  // namespace
