// The A2DP qualification switch: the settings value "A2dpTestCase" picks one
// of seventeen altered behaviours of the AVDTP layer, each named after a
// qualification test case and each making the sink send a malformed,
// unexpected or missing message. 0, a missing value and any value outside 1
// to 17 leave the layer as it is.
//
// The value is read from the settings store afresh at every point that
// consults it, so a change takes effect at the next message; nothing in the
// system writes it. The trace texts are fixed: qualification logs match them.
#pragma once

#include <cstdint>

enum A2dpTestCase : uint32_t {
  A2DP_TEST_NONE = 0,
  A2DP_TEST_SIG_SMG_BI_02_C = 1,   // DISCOVER sent as a general reject
  A2DP_TEST_SIG_SMG_BI_05_C = 2,   // GET_CAPABILITIES without the SEID byte
  A2DP_TEST_SIG_SMG_BI_08_C = 3,   // SET_CONFIGURATION sent twice
  A2DP_TEST_SIG_SMG_BI_17_C = 4,   // OPEN in place of SET_CONFIGURATION
  A2DP_TEST_SIG_SMG_BI_20_C = 5,   // START in place of OPEN
  A2DP_TEST_SIG_SMG_BI_23_C = 6,   // CLOSE to SEID 15 after OPEN
  A2DP_TEST_SIG_SMG_BI_26_C = 7,   // SUSPEND after OPEN
  A2DP_TEST_SIG_SMG_BI_28_C = 8,   // signal identifier 0x3F in every packet
  A2DP_TEST_SIG_SMG_BI_30_C = 9,   // GET_ALL_CAPABILITIES refused; 0xEE element
  A2DP_TEST_SIG_SMG_BI_33_C = 10,  // GET_ALL_CAPABILITIES without the SEID byte
  A2DP_TEST_SIG_SMG_BI_35_C = 11,  // content protection and delay reporting added
  A2DP_TEST_SIG_SMG_BI_36_C = 12,  // 0xEE element added
  A2DP_TEST_SIG_SMG_BV_23_C = 13,  // no DISCOVER accept
  A2DP_TEST_SIG_SMG_BV_24_C = 14,  // ABORT in answer to DISCOVER
  A2DP_TEST_SIG_SMG_BV_28_C = 15,  // content protection, delay reporting and 0xEE added
  A2DP_TEST_SIG_SMG_BV_31_C = 16,  // GET_ALL_CAPABILITIES refused; 29 bytes added
  A2DP_TEST_TRA_BTR_BI_01_C = 17,  // MEDIA_TRANSPORT with one content byte
};

// The settings value now; 0 when it is missing or cannot be read.
uint32_t A2dpGetTestCase();

// Traces "<name> Executing test case A2DP_TEST_TP_<test>" (level 4) for a
// value of 1 to 17.
void A2dpTraceTestCase(const char* name, uint32_t value);

// Reads the switch; when it is `value`, traces the test under `name` and
// returns true.
bool A2dpTestCaseIs(A2dpTestCase value, const char* name);
