// An application initialises the client library against the running service
// program: the library's exported functions over the real pipes, nothing
// wired by hand.
#include <qev_client_sdk.h>
#include <signal.h>
#include <sys/un.h>

#include <cstdint>
#include <filesystem>

#include "platform/os/pipe.h"
#include "tests/end_to_end/other_user.h"
#include "tests/end_to_end/service_program.h"

#ifndef QEV_STAND_IN_SERVER_PROGRAM
#error "QEV_STAND_IN_SERVER_PROGRAM names the stand-in of the service's servers"
#endif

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

// The service's answer on the pipes it takes, the pairing token and then
// its hello, comes within one bound of 5 s from the moment the In pipe is
// open (not within 5 s each): a stand-in of the service that is slow at both
// fails the initialisation, one that is slow at one alone does not.
TEST_F(SdkInitializeTest, TheTokenAndTheHelloComeWithinOneBound) {
  struct Case {
    const char* token_ms;
    const char* hello_ms;
    uint32_t result;
  } cases[] = {
      {"3000", "3000", QEV_SDK_ERR_INIT_FAIL},  // six seconds in all
      {"3000", "0", QEV_SDK_ERR_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token_ms) + " ms to the token, " + c.hello_ms + " ms to the hello");
    qev_testing::ChildProcess service(
        QEV_STAND_IN_SERVER_PROGRAM, {"sdk", c.token_ms, c.hello_ms},
        qev_testing::EnvironmentWith({"QEV_RUNTIME_DIR=" + runtime_dir_}));
    ASSERT_TRUE(service.WaitForOutput("ready\n")) << service.output();
    EXPECT_EQ(c.result, QevProfileInitialize(OnEvent, 5));
    if (c.result == QEV_SDK_ERR_NONE) {
      EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileUninitialize());
    }
  }
}

// Writes the settings NAME=VALUE into the store in `directory`, as the
// settings tool does.
void WriteSettingsAt(const std::string& directory, const std::vector<std::string>& settings) {
  std::vector<const char*> argv = {"qev_settings"};
  for (const auto& s : settings) argv.push_back(s.c_str());
  std::ostringstream out, err;
  auto store = plat::registry::Store::AtDirectory(directory);
  ASSERT_EQ(0, RunSettingsTool(static_cast<int>(argv.size()), argv.data(), *store, out, err))
      << err.str();
}

// Whom an application of the library trusts, told against a stand-in of the
// service run by another user (nobody) in that user's runtime directory: an
// application of root that named that directory in QEV_RUNTIME_DIR is
// served, and so is one of that user; root's application that found the
// directory by default (XDG_RUNTIME_DIR, as after su without -) is not, nor
// are set-user-id or set-group-id copies whose caller named the directory.
TEST_F(SdkInitializeTest, AnotherUsersServiceServesOnlyRootThatNamedItAndThatUser) {
  qev_testing::OtherUser other(QEV_TEST_STATE_DIR);
  if (!other.Unavailable().empty()) GTEST_SKIP() << other.Unavailable();
  const std::string home = other.Folder("run");  // the other user's XDG_RUNTIME_DIR
  const std::string settings = other.Folder("state");
  ASSERT_FALSE(home.empty() || settings.empty());
  const std::string runtime = home + "/qev";
  sockaddr_un addr;
  if (!plat::pipe::FillAddress(runtime + "/pipe/QevSdkServerOut", &addr)) {
    GTEST_SKIP() << runtime << " is too long a path for the pipes' sockets";
  }
  // The refusal is traced (level 2) where every application reads it.
  ASSERT_NO_FATAL_FAILURE(WriteSettingsAt(settings, {"DebugLevel=2"}));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(settings)) {
    ASSERT_EQ(0, ::lchown(entry.path().c_str(), qev_testing::OtherUser::kUid,
                          qev_testing::OtherUser::kGid));
  }
  auto service = other.Run(QEV_STAND_IN_SERVER_PROGRAM, {"sdk", "0", "0"},
                           qev_testing::EnvironmentWith({"XDG_RUNTIME_DIR=" + home}));
  ASSERT_TRUE(service->WaitForOutput("ready\n")) << service->output();
  const std::vector<qev_testing::TrustCase> cases =
      other.TrustCases(QEV_SDK_APPLICATION_PROGRAM, home);
  ASSERT_FALSE(cases.empty());
  for (const qev_testing::TrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto application =
        other.Start(c, {"profile"}, {"QEV_ROOT=" + settings, "QEV_DEBUG_OUTPUT=stderr"});
    ASSERT_TRUE(application->WaitForOutput("waiting\n")) << application->output();
    ASSERT_TRUE(application->Signal(SIGUSR1));
    const int status = application->Wait();
    const std::string out = application->output();
    if (c.trusted) {
      EXPECT_EQ(0, status) << out;
      EXPECT_NE(std::string::npos, out.find("served\n")) << out;
    } else {
      EXPECT_EQ(1, status) << out;
      EXPECT_NE(std::string::npos, out.find("QevProfileInitialize failed: 2")) << out;
      EXPECT_NE(std::string::npos, out.find("is served by uid 65534, refused")) << out;
    }
  }
}

}  // namespace
