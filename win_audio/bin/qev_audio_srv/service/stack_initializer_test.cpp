// The service's default stack initialisers run the real protocol stack
// modules; a second start in the same process runs them again without harm.
// The table's runner walks the modules forward at start and backward at
// stop, and a stop followed by a start brings the real stack up again.
#include "win_audio/bin/qev_audio_srv/service/stack_initializer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "private/protocols/obex/bt_obex.h"
#include "private/protocols/rfcomm/bt_rfcomm_al.h"
#include "private/protocols/timer/bt_timer.h"
#include "private/protocols/write_task/bt_write_task.h"
#include "win_audio/bin/qev_audio_srv/testing/recording_stack.h"

namespace {

uint16_t IgnoreObexEvent(uint8_t*, uint16_t, uint8_t, uint8_t*, uint16_t) { return 0; }

// The start-up sequence, as the service runs it.
void StartStack(StackInitializer& stack) {
  EXPECT_EQ(0, stack.WriteTaskInit());
  stack.TimerInit();
  EXPECT_EQ(0, stack.ObexInit());
  ASSERT_EQ(0, stack.RfcommInit());
  EXPECT_EQ(0, stack.WriteTaskBtOn());
  stack.TimerBtOn();
  stack.ObexResetSessions();
}

TEST(DefaultStackInitializer, InitialisesTheStackAndMayRunAgain) {
  auto stack = MakeDefaultStackInitializer();
  StartStack(*stack);

  // The OBEX engine works: a client session registers.
  OBEX_REGISTER_PARAMS params{};
  const uint8_t remote[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  std::memcpy(params.remote_address, remote, 6);
  params.server_channel = 4;
  params.max_rx_packet_length = 1024;
  params.callback = IgnoreObexEvent;
  uint8_t handle = 0xFF;
  ASSERT_EQ(OBEX_SUCCESS, BT_obex_register(&handle, &params, OBEX_ROLE_CLIENT));
  uint8_t address[6] = {};
  ASSERT_EQ(OBEX_SUCCESS, BT_obex_get_remote_address(&handle, address));
  EXPECT_EQ(0, std::memcmp(address, remote, 6));

  // A second initialisation of the engine does not run it again (it would
  // free the session and register its state machine a second time) ...
  EXPECT_EQ(0, stack->ObexInit());
  ASSERT_EQ(OBEX_SUCCESS, BT_obex_get_remote_address(&handle, address));
  EXPECT_EQ(0, std::memcmp(address, remote, 6));
  // ... while the reset of a start frees every session.
  StartStack(*stack);
  ASSERT_EQ(OBEX_SUCCESS, BT_obex_get_remote_address(&handle, address));
  const uint8_t none[6] = {};
  EXPECT_EQ(0, std::memcmp(address, none, 6));
  uint8_t again = 0xFF;
  ASSERT_EQ(OBEX_SUCCESS, BT_obex_register(&again, &params, OBEX_ROLE_CLIENT));
  EXPECT_EQ(handle, again);
  EXPECT_EQ(OBEX_SUCCESS, BT_obex_unregister(&again));

  // The tasks end with the test.
  BT_rfcomm_al_shutdown();
  BT_timer_shutdown();
  BT_write_task_shutdown();
}

// A module that records its steps as "<name>.<step>"; its init answers
// `init_result`.
StackModule Recorded(const char* name, std::vector<std::string>* log, uint16_t init_result = 0,
                     bool required = false) {
  auto note = [log, name](const char* step) { log->push_back(std::string(name) + "." + step); };
  return {name,
          [=] {
            note("init");
            return init_result;
          },
          [=] {
            note("start");
            return uint16_t{0};
          },
          [=] { note("stop"); },
          [=] { note("clean_up"); },
          required};
}

TEST(StackTable, StartsForwardAndStopsBackwardOverTheInitialisedModules) {
  struct Case {
    const char* what;
    uint16_t b_init;
    bool b_required;
    uint16_t start_result;
    std::vector<std::string> start_log;
  };
  const std::vector<std::string> all_inits = {"a.init", "b.init", "c.init"};
  const Case cases[] = {
      {"every init succeeds",
       0,
       true,
       0,
       {"a.init", "b.init", "c.init", "a.start", "b.start", "c.start"}},
      // An optional module's failure is its own business.
      {"an optional init fails",
       0x12,
       false,
       0,
       {"a.init", "b.init", "c.init", "a.start", "b.start", "c.start"}},
      // A required one's fails the start: no module is started.
      {"a required init fails", 0x2601, true, 0x2601, all_inits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> log;
    const std::vector<StackModule> table = {
        Recorded("a", &log), Recorded("b", &log, c.b_init, c.b_required), Recorded("c", &log)};
    size_t initialised = 0;
    EXPECT_EQ(c.start_result, RunStackStart(table, &initialised));
    EXPECT_EQ(c.start_log, log);
    EXPECT_EQ(3u, initialised);
    log.clear();
    RunStackStop(table, initialised);
    EXPECT_EQ((std::vector<std::string>{"c.stop", "b.stop", "a.stop", "c.clean_up", "b.clean_up",
                                        "a.clean_up"}),
              log);
  }

  // Only modules whose init ran are stopped; empty steps are skipped.
  std::vector<std::string> log;
  std::vector<StackModule> table = {
      Recorded("a", &log), {"bare", nullptr, nullptr, nullptr, nullptr}, Recorded("c", &log)};
  RunStackStop(table, 2);
  EXPECT_EQ((std::vector<std::string>{"a.stop", "a.clean_up"}), log);
  log.clear();
  RunStackStop(table, 0);
  EXPECT_TRUE(log.empty());
}

TEST(StackTable, TheServiceOrderAndItsReverse) {
  RecordingStack stack;
  stack.Stop();  // nothing started: nothing to stop
  EXPECT_TRUE(stack.calls.empty());

  const std::vector<std::string> start = {"write_task_init", "timer_init",       "obex_init",
                                          "rfcomm_init",     "write_task_bt_on", "timer_bt_on",
                                          "obex_reset"};
  const std::vector<std::string> stop = {"rfcomm_shutdown", "timer_shutdown",
                                         "write_task_shutdown"};
  EXPECT_EQ(0, stack.Start());
  EXPECT_EQ(start, stack.calls);
  stack.calls.clear();
  stack.Stop();
  EXPECT_EQ(stop, stack.calls);
  stack.calls.clear();
  stack.Stop();  // once only
  EXPECT_TRUE(stack.calls.empty());

  // The RFCOMM layer is required: without it nothing is switched on, and the
  // stop still cleans up what was initialised.
  stack.rfcomm_result = 0x2601;
  EXPECT_EQ(0x2601, stack.Start());
  EXPECT_EQ((std::vector<std::string>{"write_task_init", "timer_init", "obex_init", "rfcomm_init"}),
            stack.calls);
  stack.calls.clear();
  stack.Stop();
  EXPECT_EQ(stop, stack.calls);
}

std::atomic<int> g_bottom_halves{0};
void CountBottomHalf(void*, uint16_t) { ++g_bottom_halves; }

// True when a bottom half queued now runs (bounded wait).
bool WriteTaskRuns() {
  const int before = g_bottom_halves.load();
  if (BT_write_task_enqueue(WT_QUEUE_HIGH, CountBottomHalf, nullptr, 0) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_bottom_halves.load() == before) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(DefaultStackInitializer, AStopEndsTheStackAndANewStartBringsItUpAgain) {
  OBEX_REGISTER_PARAMS params{};
  params.server_channel = 5;
  params.max_rx_packet_length = 1024;
  params.callback = IgnoreObexEvent;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto stack = MakeDefaultStackInitializer();
    ASSERT_EQ(0, stack->Start());
    EXPECT_TRUE(WriteTaskRuns());
    uint8_t handle = 0xFF;
    ASSERT_EQ(OBEX_SUCCESS, BT_obex_register(&handle, &params, OBEX_ROLE_CLIENT));
    EXPECT_EQ(OBEX_SUCCESS, BT_obex_unregister(&handle));

    stack->Stop();
    // The write task and the RFCOMM layer are gone.
    EXPECT_EQ(WT_ERR_NOT_RUNNING,
              BT_write_task_enqueue(WT_QUEUE_HIGH, CountBottomHalf, nullptr, 0));
    RFCOMM_AL_HANDLE link{};
    const uint8_t peer[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(BT_FAILURE, BT_rfcomm_al_open(peer, 3, &link));
  }
}

}  // namespace
