// peer_sim script pieces of a phone that the end-to-end tests share.
#pragma once

#include <string>

namespace qev_testing {

// The phone's side of the service-level connection and the profile's two
// follow-up queries; `on_accept` runs as soon as the unit's link is there.
inline std::string ServiceLevelConnection(const std::string& on_accept = "") {
  return "accept 3\n" + on_accept + R"(expect AT+BRSF=502\r
send \r\n+BRSF: 545\r\n\r\nOK\r\n
expect AT+BAC=2\r
send \r\nOK\r\n
expect AT+CIND=?\r
send \r\n+CIND: ("service",(0,1)),("call",(0,1)),("callsetup",(0-3)),("callheld",(0-2)),("signal",(0-5)),("roam",(0,1)),("battchg",(0-5))\r\n\r\nOK\r\n
expect AT+CIND?\r
send \r\n+CIND: 1,0,0,0,4,0,5\r\n\r\nOK\r\n
expect AT+CMER=3,0,0,1\r
send \r\nOK\r\n
expect AT+CHLD=?\r
send \r\n+CHLD: (0,1,2,3,4)\r\n\r\nOK\r\n
expect AT+CIND?\r
send \r\n+CIND: 1,0,0,0,4,0,5\r\n\r\nOK\r\n
expect AT+BTRH?\r
send \r\nOK\r\n
)";
}

// The phone rings, the application answers (ATA), the call is active, the
// phone selects `codec` ("2" mSBC, "1" CVSD) and opens the audio.
inline std::string AnsweredCallWithAudio(const std::string& codec) {
  return "send \\r\\n+CIEV: 3,1\\r\\n\\r\\nRING\\r\\n\n"
         "expect ATA\\r\n"
         "send \\r\\nOK\\r\\n\\r\\n+CIEV: 2,1\\r\\n\\r\\n+CIEV: 3,0\\r\\n\n"
         "send \\r\\n+BCS: " +
         codec +
         "\\r\\n\n"
         "expect AT+BCS=" +
         codec +
         "\\r\n"
         "send \\r\\nOK\\r\\n\n"
         "sco-open\n";
}

// A headset's side of the service-level connection with the gateway:
// features, codecs (null: no codec negotiation), indicators, event reporting,
// then the gateway's codec selection confirmed by the headset (when it
// negotiates).
inline std::string HeadsetServiceLevelScript(const char* features, const char* codecs,
                                             const char* selected_codec) {
  std::string script = "accept 5\n";
  auto exchange = [&script](const std::string& command, const std::string& answer) {
    script += "send " + command + "\\r\nexpect " + answer + "\n";
  };
  exchange(std::string("AT+BRSF=") + features, "\\r\\n+BRSF: 576\\r\\n\\r\\nOK\\r\\n");
  if (codecs != nullptr) exchange(std::string("AT+BAC=") + codecs, "\\r\\nOK\\r\\n");
  exchange("AT+CIND=?",
           "\\r\\n+CIND: (\"service\",(0-1)),(\"call\",(0-1)),(\"callsetup\",(0-3)),"
           "(\"callheld\",(0-2)),(\"signal\",(0-5)),(\"roam\",(0-1)),(\"battchg\",(0-5))"
           "\\r\\n\\r\\nOK\\r\\n");
  exchange("AT+CIND?", "\\r\\n+CIND: 0,0,0,0,5,0,3\\r\\n\\r\\nOK\\r\\n");
  exchange("AT+CMER=3,0,0,1", "\\r\\nOK\\r\\n");
  if (codecs != nullptr) {
    script += std::string("expect \\r\\n+BCS: ") + selected_codec + "\\r\\n\n";
    exchange(std::string("AT+BCS=") + selected_codec, "\\r\\nOK\\r\\n");
  }
  return script;
}

}  // namespace qev_testing
