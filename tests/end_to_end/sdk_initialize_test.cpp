// An application initialises the client library against the running service
// program: the library's exported functions over the real pipes, nothing
// wired by hand.
#include <qev_client_sdk.h>

#include <cstdint>

#include "tests/end_to_end/service_program.h"

namespace {

void OnEvent(uint32_t, const void*) {}

using SdkInitializeTest = qev_testing::ServiceProgramTest;

TEST_F(SdkInitializeTest, InitializesAsksTheVersionAndUninitializes) {
  StartService();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileInitialize(OnEvent, 5)) << ServiceOutput();
  uint32_t server_version = 0;
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileVersion(1, &server_version));
  EXPECT_EQ(1u, server_version);
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileUninitialize());
}

// The service takes a request time-out from 5 seconds up to the most whose
// milliseconds fit in 32 bits; a refused one leaves the library
// uninitialised, and the next good one still works.
TEST_F(SdkInitializeTest, TimeOutBoundsOfTheService) {
  struct Case {
    uint32_t seconds;
    uint32_t result;
  } cases[] = {
      {4, QEV_SDK_ERR_BAD_PARM},           // below the least
      {5, QEV_SDK_ERR_NONE},               // the least
      {4294968, QEV_SDK_ERR_BAD_PARM},     // its milliseconds wrap
      {4294967, QEV_SDK_ERR_NONE},         // the most
      {UINT32_MAX, QEV_SDK_ERR_BAD_PARM},  // far above
      {5, QEV_SDK_ERR_NONE},
  };
  StartService();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(c.result, QevProfileInitialize(OnEvent, c.seconds)) << ServiceOutput();
    uint32_t server_version = 0;
    if (c.result == QEV_SDK_ERR_NONE) {
      EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileVersion(1, &server_version));
      EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileUninitialize());
    } else {
      EXPECT_EQ(QEV_SDK_ERR_SDK_NOT_RDY, QevProfileVersion(1, &server_version));
      EXPECT_EQ(QEV_SDK_ERR_SDK_NOT_RDY, QevProfileUninitialize());
    }
  }
}

TEST_F(SdkInitializeTest, WithoutTheServiceInitializeFails) {
  EXPECT_EQ(QEV_SDK_ERR_INIT_FAIL, QevProfileInitialize(OnEvent, 5));
  EXPECT_EQ(QEV_SDK_ERR_SDK_NOT_RDY, QevProfileUninitialize());
}

}  // namespace
