// For end-to-end tests: the service program of this build tree, started as a
// person would start it, for applications that use the real client library.
//
// The client library reads its settings and runtime directory when it is
// loaded, before any fixture runs, so the service runs on this test
// program's own QEV_ROOT and QEV_RUNTIME_DIR. Those are the directories that
// qev_add_test(... OWN_STATE) gives the program (under QEV_TEST_STATE_DIR);
// a test refuses to run on any other, since it clears them at its start.
//
// A phone or headset is peer_sim in another process, on the same runtime
// directory (StartPeer).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/paths.h"
#include "platform/os/registry.h"
#include "platform/os/unique_fd.h"
#include "tools/peer_sim/peer_process.h"
#include "tools/qev_settings/settings_tool.h"
#include "tools/testing/child_process.h"

#if !defined(QEV_SRV_PROGRAM) || !defined(QEV_PEER_SIM_PROGRAM) || !defined(QEV_TEST_STATE_DIR)
#error "an end-to-end test program needs QEV_SRV_PROGRAM, QEV_PEER_SIM_PROGRAM and OWN_STATE"
#endif

namespace qev_testing {

class ServiceProgramTest : public ::testing::Test {
 protected:
  // The service's line that says SDK clients may connect (as a person
  // starting an application waits for it).
  static constexpr const char* kServiceReady = ": ready, clients connect under ";
  // How long a start may take to say so: it reads the whole settings store,
  // and a store at its size limit takes seconds under the sanitizers on a
  // busy machine.
  static constexpr int kServiceStartBoundMs = 60000;

  void SetUp() override {
    const std::string own = std::string(QEV_TEST_STATE_DIR) + "/";
    state_root_ = EnvironmentValue("QEV_ROOT");
    runtime_dir_ = EnvironmentValue("QEV_RUNTIME_DIR");
    ASSERT_TRUE(state_root_.rfind(own, 0) == 0 && runtime_dir_.rfind(own, 0) == 0)
        << "QEV_ROOT and QEV_RUNTIME_DIR must lie under " << own
        << " (ctest sets them); this test clears them";
    // Another run of this build's tests (a second ctest command, or the
    // program started by hand beside one) may use the same directories: each
    // test clears them, and the two runs' services and peers would meet on
    // one air. A test holds the runtime directory's lock until it ends;
    // the other run's test waits for it.
    ASSERT_EQ(0, plat::paths::MakeDirs(QEV_TEST_STATE_DIR, 0700));
    folder_lock_.Reset(
        ::open((runtime_dir_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(folder_lock_.valid()) << runtime_dir_ << ".lock: " << std::strerror(errno);
    int locked;
    do locked = ::flock(folder_lock_.get(), LOCK_EX);
    while (locked != 0 && errno == EINTR);
    ASSERT_EQ(0, locked) << std::strerror(errno);
    // What an earlier run left behind: the settings, the service's records,
    // stale sockets.
    plat::paths::RemoveTree(state_root_);
    plat::paths::RemoveTree(runtime_dir_);
    ASSERT_EQ(0, plat::paths::MakeDirs(state_root_, 0700));
    // The protocol stack's errors are traced too: a link that fails under
    // load names its cause in the output a failing test prints.
    WriteSettings({"DebugLevel=4", "StackDebugLevel=2", "StackDebugFlags=16383"});
  }

  void TearDown() override {
    if (service_) StopService();
  }

  // Stops a peer the test left running (fixtures do so before the service
  // stops).
  static void EndPeer(std::unique_ptr<peer_sim_testing::PeerProcess>& peer) {
    if (!peer) return;
    peer->Terminate();
    peer.reset();
  }

  // Writes the service's settings (NAME=VALUE) as the settings tool does.
  void WriteSettings(const std::vector<std::string>& settings) {
    std::vector<const char*> argv = {"qev_settings"};
    for (const auto& s : settings) argv.push_back(s.c_str());
    std::ostringstream out, err;
    auto store = plat::registry::Store::AtDirectory(state_root_);
    ASSERT_EQ(0, RunSettingsTool(static_cast<int>(argv.size()), argv.data(), *store, out, err))
        << err.str();
  }

  // Writes the role file that makes the service the hands-free unit of the
  // phones that join; `role` "HFP_HF_MSBC" offers wide band too.
  void UseHandsFreeRole(const char* role = "HFP_HF_CVSD") {
    const std::string system = state_root_ + "/Windows/System32";
    ASSERT_EQ(0, plat::paths::MakeDirs(system, 0700));
    std::ofstream(system + "/hfevaluator.txt") << role;
  }

  // Starts the service program (with `settings`, NAME=VALUE, added to its
  // environment) and waits (bounded) until it serves clients.
  void StartService(const std::vector<std::string>& settings = {}) {
    ASSERT_FALSE(service_) << "the service runs already";
    std::vector<std::string> env = {"QEV_ROOT=" + state_root_, "QEV_RUNTIME_DIR=" + runtime_dir_,
                                    "QEV_DEBUG_OUTPUT=stderr"};
    env.insert(env.end(), settings.begin(), settings.end());
    service_ = std::make_unique<ChildProcess>(QEV_SRV_PROGRAM, std::vector<std::string>{},
                                              EnvironmentWith(env));
    ASSERT_TRUE(service_->started());
    ASSERT_TRUE(service_->WaitForOutput(kServiceReady, kServiceStartBoundMs)) << service_->output();
  }

  // Stops the service with SIGTERM; it ends with 0 within the bound, else it
  // is killed.
  void StopService() {
    EXPECT_EQ(0, service_->Terminate()) << service_->output();
    stopped_output_ = service_->output();
    service_.reset();
  }

  // Starts peer_sim with `script` (its text) and `options`, on this test's
  // runtime directory.
  std::unique_ptr<peer_sim_testing::PeerProcess> StartPeer(
      const std::string& script, const std::vector<std::string>& options) {
    return std::make_unique<peer_sim_testing::PeerProcess>(
        QEV_PEER_SIM_PROGRAM, peer_sim_testing::WriteScript(state_root_, script), options);
  }

  // A script line that holds a peer until Go(): a phone that starts once the
  // application has reserved its profile, so that no event of the profile
  // comes before the reservation.
  std::string WaitForGo() const { return "wait-file " + state_root_ + "/go\n"; }
  void Go() const { std::ofstream(state_root_ + "/go").flush(); }

  // The running service's output so far (for failure messages).
  // The running service's output, or the last stopped one's.
  std::string ServiceOutput() const { return service_ ? service_->output() : stopped_output_; }

 private:
  // Held from the set-up until the test object goes, after everything the
  // test started has ended (members go in the reverse order).
  plat::UniqueFd folder_lock_;

 protected:
  std::string state_root_;
  std::string runtime_dir_;
  std::unique_ptr<ChildProcess> service_;
  std::string stopped_output_;  // what the last service stopped had written

 private:
  static std::string EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  }
};

}  // namespace qev_testing
