// The qualification switch: each of its seventeen values as the bytes it
// alters, read from the settings store at the moment of use.
#include "win_audio/bin/qev_audio_srv/a2dp/a2dp_test_case.h"

#include <gtest/gtest.h>

#include <functional>

#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_procedure_fixture.h"

namespace avdtp_test {
namespace {

constexpr const char* kRemoteSbc = "07 06 00 00 FF FF 02 35";
// MEDIA_TRANSPORT with no content, then MEDIA_CODEC: its length 06 covers the media type, the
// codec type and the four SBC bytes 21 15 02 35.
constexpr const char* kLocalSbc = "01 00 07 06 00 00 21 15 02 35";

class A2dpTestCaseTest : public ProcedureFixture {
 protected:
  // Both lists, in order (the calls that make them run in order before).
  static std::vector<Bytes> Then(std::vector<Bytes> a, const std::vector<Bytes>& b) {
    // The list a is a copy, so the caller's own list stays as it was until it is assigned.
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // Adds the remote endpoint first, so the configuration has one to pick; the SUSPEND of value 7
  // then names it as 04, which is 1 << 2.
  void Configured(AvdtpState state) {
    AddRemoteSep(1, kRemoteSbc);
    EXPECT_EQ(layer_->AvdtpInitializeConfiguration(), plat::S_OK);
    Reach(state);
  }
};

struct SwitchCase {
  uint32_t value;
  const char* test;  // after A2DP_TEST_TP_
  // Returns the packets the layer wrote. It runs after the switch is set, so any setup inside it
  // already sees the altered behaviour.
  std::function<std::vector<Bytes>()> run;
  std::vector<std::string> written;
  AvdtpState after;
};

TEST_F(A2dpTestCaseTest, EachValueAltersItsMessages) {
  const std::string sbc = kLocalSbc;
  const std::vector<SwitchCase> cases = {
      {1, "SIG_SMG_BI_02_C", [&] { return ConnectFromThisSide(); }, {"01 01"}, AVDTP_STATE_IDLE},
      {2,
       "SIG_SMG_BI_05_C",
       [&] {
         auto out = ConnectFromThisSide();
         // The answer lists SEIDs 1 and 3 (04 >> 2 and 0C >> 2). GET_CAPABILITIES then goes out as
         // two bare header bytes, while the GET_ALL_CAPABILITIES for SEID 3 keeps its SEID byte.
         out = Then(out, Send("L2 01 04 00 0C 00"));
         return Then(out, Send(std::string("L2 02 01 00 ") + kRemoteSbc));
       },
       {"00 01", "10 02", "20 0C 0C"},
       AVDTP_STATE_IDLE},
      {3,
       "SIG_SMG_BI_08_C",
       [&] {
         AddRemoteSep(1, kRemoteSbc);
         layer_->AvdtpSetConfigurationRequest();
         return Written();
       },
       {"00 03 04 04 " + sbc, "00 03 04 04 " + sbc},
       AVDTP_STATE_IDLE},
      {4,
       "SIG_SMG_BI_17_C",
       [&] {
         AddRemoteSep(1, kRemoteSbc);
         layer_->AvdtpSetConfigurationRequest();
         return Written();
       },
       {"00 06 FC"},
       AVDTP_STATE_IDLE},
      {5,
       "SIG_SMG_BI_20_C",
       [&] {
         Reach(AVDTP_STATE_CONFIGURED);
         // OPEN is asked for, but signal 07, START, goes out, and the expected state is STREAMING.
         layer_->AvdtpOpenRequest();
         return Written();
       },
       {"00 07 FC"},
       AVDTP_STATE_STREAMING},
      {6,
       "SIG_SMG_BI_23_C",
       [&] {
         // The phone's accept of OPEN, 72 06, sets off the CLOSE. Its SEID byte 3C is 15 << 2, and
         // the expected state is OPEN, as no answer to the CLOSE is sent in.
         Configured(AVDTP_STATE_CONFIGURED);
         return Send("72 06");
       },
       {"00 08 3C"},
       AVDTP_STATE_OPEN},
      {7,
       "SIG_SMG_BI_26_C",
       [&] {
         Configured(AVDTP_STATE_CONFIGURED);
         return Send("72 06");
       },
       {"00 09 04"},
       AVDTP_STATE_OPEN},
      {8,
       "SIG_SMG_BI_28_C",
       [&] {
         // One accept and one reject: both carry 3F in place of their signal, while label, message
         // type and parameters stay as usual. The second command names SEID 9 (24 >> 2).
         auto out = Send("50 01");
         return Then(out, Send("60 02 24"));
       },
       {"52 3F 04 08", "63 3F 12"},
       AVDTP_STATE_IDLE},
      {9,
       "SIG_SMG_BI_30_C",
       [&] {
         Reach(AVDTP_STATE_STREAMING);
         // SEID 7 (1C >> 2) in STREAMING still gets error 19, because the refusal comes before the
         // state and SEID checks.
         auto out = Send("50 0C 1C");
         return Then(out, Send("60 02 04"));
       },
       {"53 0C 19", "62 02 " + sbc + " EE 00"},
       AVDTP_STATE_STREAMING},
      {10,
       "SIG_SMG_BI_33_C",
       [&] {
         AddRemoteSep(1, kRemoteSbc);
         layer_->AvdtpGetAllCapabilitiesRequest(1);
         return Written();
       },
       {"00 0C"},
       AVDTP_STATE_IDLE},
      {11,
       "SIG_SMG_BI_35_C",
       [&] { return Send("50 0C 04"); },
       {"52 0C " + sbc + " 04 02 11 11 08 00"},
       AVDTP_STATE_IDLE},
      {12,
       "SIG_SMG_BI_36_C",
       [&] { return Send("50 0C 04"); },
       {"52 0C " + sbc + " EE 00"},
       AVDTP_STATE_IDLE},
      {13, "SIG_SMG_BV_23_C", [&] { return Send("50 01"); }, {}, AVDTP_STATE_IDLE},
      {14, "SIG_SMG_BV_24_C", [&] { return Send("50 01"); }, {"00 0A FC"}, AVDTP_STATE_IDLE},
      {15,
       "SIG_SMG_BV_28_C",
       [&] { return Send("50 0C 04"); },
       {"52 0C " + sbc + " 04 02 11 11 08 00 EE 00"},
       AVDTP_STATE_IDLE},
      {16,
       "SIG_SMG_BV_31_C",
       [&] {
         // The refused GET_ALL_CAPABILITIES is followed by a GET_CAPABILITIES, whose answer
         // carries the added bytes.
         auto out = Send("50 0C 08");
         return Then(out, Send("60 02 04"));
       },
       {"53 0C 19", "62 02 " + sbc +
                        " 04 02 11 11 05 01 00 06 07 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                        "03 03 01 01 01 02 00"},
       AVDTP_STATE_IDLE},
      {17,
       "TRA_BTR_BI_01_C",
       [&] {
         AddRemoteSep(1, kRemoteSbc);
         layer_->AvdtpSetConfigurationRequest();
         return Written();
       },
       {"00 03 04 04 01 01 00 07 06 00 00 21 15 02 35"},
       AVDTP_STATE_IDLE},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.test);
    // Restart comes first, so no state is left from the case before; the trace is cleared last, so
    // the text found below comes from run itself.
    Restart(0x0103, false);
    SetTestCase(c.value);
    capture_.Clear();
    ExpectPackets(c.run(), c.written);
    EXPECT_EQ(layer_->AvdtpGetState(), c.after);
    EXPECT_TRUE(capture_.Contains(std::string("Executing test case A2DP_TEST_TP_") + c.test));
  }
}

// Values outside 1 to 17, and a missing value, alter nothing.
TEST_F(A2dpTestCaseTest, OtherValuesLeaveTheProceduresAsTheyAre) {
  for (uint32_t value : {1000u, 0u, 18u, 0xFFFFFFFFu}) {  // 1000: no value stored
    SCOPED_TRACE(value);
    Restart(0x0103, false);
    if (value != 1000u) SetTestCase(value);
    // The getter hands back out-of-range values unchanged: 18 reads as 18. They alter nothing
    // because no comparison matches them.
    EXPECT_EQ(A2dpGetTestCase(), value == 1000u ? 0u : value);
    Exchange("50 01", {"52 01 04 08"});
    Exchange("60 0C 04", {"62 0C " + std::string(kLocalSbc)});
    Exchange("70 02 04", {"72 02 " + std::string(kLocalSbc)});
    // SET_CONFIGURATION comes last, as it moves the stream on; the next value begins with a
    // Restart.
    Exchange("80 03 04 04 " + std::string(kLocalSbc), {"82 03"});
    EXPECT_FALSE(capture_.Contains("Executing test case"));
  }
}

TEST_F(A2dpTestCaseTest, TheValueIsReadAtEachUse) {
  Exchange("50 0C 04", {"52 0C " + std::string(kLocalSbc)});
  // There is no restart between the changes: the same layer must answer the next command by the
  // new value.
  SetTestCase(A2DP_TEST_SIG_SMG_BI_36_C);
  Exchange("60 0C 04", {"62 0C " + std::string(kLocalSbc) + " EE 00"});
  SetTestCase(A2DP_TEST_SIG_SMG_BI_30_C);
  Exchange("70 0C 04", {"73 0C 19"});
  SetTestCase(A2DP_TEST_NONE);
  Exchange("80 0C 04", {"82 0C " + std::string(kLocalSbc)});
}

}  // namespace
}  // namespace avdtp_test
