/*
 * Reads the qualification switch from the settings store and traces the test it selects. The
 * comparison helper reads first and traces only on a match, while a caller that looks for several
 * values at once can read the value once and trace it itself. Nothing is cached here, so two calls
 * in a row can give different values.
 */
#include "win_audio/bin/qev_audio_srv/a2dp/a2dp_test_case.h"

#include <array>

#include "common/debug_trace.h"
#include "common/registry_manager_service.h"

namespace {

// Indexed by the value; fixed texts.
constexpr std::array<const char*, 18> kTestCaseTexts = {
    nullptr,
    "%s Executing test case A2DP_TEST_TP_SIG_SMG_BI_02_C\n",
    "%s Executing test case A2DP_TEST_TP_SIG_SMG_BI_05_C\n",
    "%s Executing test case A2DP_TEST_TP_SIG_SMG_BI_08_C\n",
    "%s Executing test case A2DP_TEST_TP_SIG_SMG_BI_17_C\n",
    "%s Executing test case A2DP_TEST_TP_SIG_SMG_BI_20_C\n",
    "%s Executing test case A2DP_TEST_TP_SIG_SMG_BI_23_C\n",
    "%s Executing test case A2DP_TEST_TP_SIG_SMG_BI_26_C\n",
    "%s Executing test case A2DP_TEST_TP_SIG_SMG_BI_28_C\n",
    "%s Executing test case A2DP_TEST_TP_SIG_SMG_BI_30_C\n",
    "%s Executing test case A2DP_TEST_TP_SIG_SMG_BI_33_C\n",
    "%s Executing test case A2DP_TEST_TP_SIG_SMG_BI_35_C\n",
    "%s Executing test case A2DP_TEST_TP_SIG_SMG_BI_36_C\n",
    "%s Executing test case A2DP_TEST_TP_SIG_SMG_BV_23_C\n",
    "%s Executing test case A2DP_TEST_TP_SIG_SMG_BV_24_C\n",
    "%s Executing test case A2DP_TEST_TP_SIG_SMG_BV_28_C\n",
    "%s Executing test case A2DP_TEST_TP_SIG_SMG_BV_31_C\n",
    "%s Executing test case A2DP_TEST_TP_TRA_BTR_BI_01_C\n",
};

}  // namespace

uint32_t A2dpGetTestCase() {
  uint32_t value = 0;
  // A failed read gives 0, which is A2DP_TEST_NONE.
  if (!RegistryManagerService::Instance()->ReadKey("A2dpTestCase", &value)) return 0;
  return value;
}

void A2dpTraceTestCase(const char* name, uint32_t value) {
  // Entry 0 is null and the array ends at 17, so 0 and, say, 18 must stop here before the text is
  // used as a format string.
  if (value == A2DP_TEST_NONE || value >= kTestCaseTexts.size()) return;
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE, kTestCaseTexts[value], name);
}

bool A2dpTestCaseIs(A2dpTestCase value, const char* name) {
  if (A2dpGetTestCase() != value) return false;
  A2dpTraceTestCase(name, value);
  return true;
}
