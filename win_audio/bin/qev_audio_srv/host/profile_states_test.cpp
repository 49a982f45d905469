/*
 * Compares the four state tables with a second, hand-written list of allowed changes, then tests
 * the class that holds a current state. Families supplies the expected changes by short name, and
 * the first test turns them into state numbers and tries every pair. The other tests each build
 * their own ProfileStateFamily, so no state value passes from one to the next; the ones that look
 * for trace text set the global DebugLevel and start a capture first. The last test runs threads
 * against one family to show that check and store are a single step.
 */
#include "win_audio/bin/qev_audio_srv/host/profile_states.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/debug_trace.h"
#include "platform/os/debug_output.h"

namespace {

// The allowed changes, written out by name: target -> the states it may be
// entered from. Every pair not listed must be refused.
struct FamilyCase {
  const char* family;
  // The getter rather than the table, so the table is fetched inside the test.
  const ProfileStateTable& (*table)();
  // In numeric order, since the index serves as the state's value; without the family prefix,
  // which the test adds.
  std::vector<std::string> names;
  // Needs an entry for each name above, because the lookup uses at(), which throws on a missing
  // key.
  std::map<std::string, std::set<std::string>> allowed;
};

// Uses neither the state constants nor StateMask, so a wrong number or a wrong bit in a table
// shows up as a difference. A deliberate change to a table therefore has to be made here as well.
std::vector<FamilyCase> Families() {
  return {
      {"HFP",
       &HfpStateTable,
       {"NOT_INIT", "INIT", "START", "OPERATION", "DISCONNECT", "CALL_INCOMING", "CALL_ACTIVE",
        "CONFERENCE", "DIAL"},
       {{"NOT_INIT", {"INIT", "START", "DISCONNECT"}},
        {"INIT", {"NOT_INIT"}},
        {"START", {"INIT"}},
        {"OPERATION",
         {"START", "DISCONNECT", "CALL_INCOMING", "CALL_ACTIVE", "CONFERENCE", "DIAL"}},
        {"DISCONNECT", {"OPERATION", "CALL_INCOMING", "CALL_ACTIVE", "CONFERENCE", "DIAL"}},
        {"CALL_INCOMING", {"START", "OPERATION"}},
        {"CALL_ACTIVE", {"START", "OPERATION", "CALL_INCOMING", "DIAL"}},
        {"CONFERENCE", {"OPERATION"}},
        {"DIAL", {"START", "OPERATION"}}}},
      {"MAP",
       &MapStateTable,
       {"NOT_INIT", "INIT", "START", "OPERATION", "OPERATION_BUSY", "DISCONNECT"},
       {{"NOT_INIT", {"INIT", "START", "DISCONNECT"}},
        {"INIT", {"NOT_INIT"}},
        {"START", {"INIT"}},
        {"OPERATION", {"START", "OPERATION_BUSY", "DISCONNECT"}},
        {"OPERATION_BUSY", {"OPERATION"}},
        {"DISCONNECT", {"OPERATION"}}}},
      {"MAP_NS",
       &MapNsStateTable,
       {"NOT_INIT", "INIT", "START", "OPERATION", "OPERATION_BUSY", "DISCONNECT"},
       {{"NOT_INIT", {"INIT", "DISCONNECT"}},
        {"INIT", {"NOT_INIT"}},
        {"START", {"INIT"}},
        {"OPERATION", {"START", "OPERATION_BUSY", "DISCONNECT"}},
        {"OPERATION_BUSY", {"OPERATION"}},
        {"DISCONNECT", {"OPERATION", "OPERATION_BUSY"}}}},
      {"SCO",
       &ScoStateTable,
       {"UNREGISTERED", "DISCONNECTED", "CONNECTED", "ACTIVE"},
       {{"UNREGISTERED", {"DISCONNECTED"}},
        {"DISCONNECTED", {"UNREGISTERED", "CONNECTED"}},
        {"CONNECTED", {"DISCONNECTED", "ACTIVE"}},
        {"ACTIVE", {"CONNECTED"}}}},
  };
}

TEST(ProfileStates, EveryPairOfEveryFamilyFollowsItsTable) {
  for (const FamilyCase& f : Families()) {
    const ProfileStateTable& table = f.table();
    const int32_t count = static_cast<int32_t>(f.names.size());
    for (int32_t v = 0; v < count; ++v) {
      // Builds the full name, such as HFP + _STATE_ + DIAL for value 8.
      EXPECT_EQ(std::string(f.family) + "_STATE_" + f.names[v], ProfileStateName(table, v));
    }
    // The count comes from the expected list, so a state added to the table alone fails here: its
    // name comes back instead of UNKNOWN_STATE.
    EXPECT_STREQ("UNKNOWN_STATE", ProfileStateName(table, count));
    EXPECT_STREQ("UNKNOWN_STATE", ProfileStateName(table, -1));
    // Both loops go one value past each end of the family. For the nine hands-free states that is
    // -1 to 9, or 121 pairs, of which 25 are allowed.
    for (int32_t from = -1; from <= count; ++from) {
      for (int32_t to = -1; to <= count; ++to) {
        bool allowed = false;
        // Keeps the indexes into names in range, and leaves the pairs with an outside value
        // expected as refused.
        if (from >= 0 && from < count && to >= 0 && to < count) {
          allowed = f.allowed.at(f.names[to]).count(f.names[from]) != 0;
        }
        EXPECT_EQ(allowed ? kStateChangeOk : kStateChangeRefused,
                  ProfileStateValid(table, from, to))
            << f.family << ": " << from << " -> " << to;
      }
    }
  }
}

TEST(ProfileStates, ARefusedChangeKeepsTheStateAndTracesBothNames) {
  DebugLevel = 5;
  plat::debug_output::Capture capture;
  ProfileStateFamily hfp(HfpStateTable());
  // Skips the steps through INIT and START, and traces nothing because no function name is given.
  hfp.Reset(HFP_STATE_OPERATION);
  EXPECT_EQ(kStateChangeOk, hfp.Transition("Fn", HFP_STATE_DIAL));
  EXPECT_EQ(HFP_STATE_DIAL, hfp.Get());
  EXPECT_TRUE(capture.Contains(
      "Fn Successful state transition: HFP_STATE_OPERATION (0x3) -> HFP_STATE_DIAL (0x8)"));
  // CONFERENCE may be entered from OPERATION only, so from DIAL it is refused.
  EXPECT_EQ(kStateChangeRefused, hfp.Transition("Fn", HFP_STATE_CONFERENCE));
  EXPECT_EQ(HFP_STATE_DIAL, hfp.Get());
  EXPECT_TRUE(capture.Contains(
      "Fn Failed to transition between states: HFP_STATE_DIAL (0x8) -> HFP_STATE_CONFERENCE "
      "(0x7)"));
  // A target outside the family is refused and named as unknown.
  EXPECT_EQ(kStateChangeRefused, hfp.Transition("Fn", 9));
  EXPECT_TRUE(capture.Contains("HFP_STATE_DIAL (0x8) -> UNKNOWN_STATE (0x9)"));
  EXPECT_EQ(HFP_STATE_DIAL, hfp.Get());
}

TEST(ProfileStates, TargetsOutsideTheNotificationAndScoFamiliesAreTraced) {
  DebugLevel = 5;
  plat::debug_output::Capture capture;
  ProfileStateFamily mns(MapNsStateTable());
  ProfileStateFamily sco(ScoStateTable());
  // 6 and 4 are the number of states in each family, and so the first values past the end. Each
  // call traces two lines, the family's own text and the general failure; only the first is looked
  // for here.
  EXPECT_EQ(kStateChangeRefused, mns.Transition("Mns", 6));
  EXPECT_EQ(kStateChangeRefused, sco.Transition("Sco", 4));
  EXPECT_TRUE(capture.Contains("Mns: Unknown MNS State: 6"));
  EXPECT_TRUE(capture.Contains("Sco Unsupported sco manager state: 0x4"));
  EXPECT_EQ(0, mns.Get());
  EXPECT_EQ(0, sco.Get());
}

TEST(ProfileStates, TransitionFromChangesOnlyFromTheGivenStates) {
  ProfileStateFamily hfp(HfpStateTable());
  const uint32_t dial_or_incoming = StateMask({HFP_STATE_DIAL, HFP_STATE_CALL_INCOMING});
  // Starts as true so that the false expected below must have been written by the call.
  bool applied = true;
  hfp.Reset(HFP_STATE_OPERATION);
  // OPERATION is not in the mask, so the call answers 0 although the table would have allowed the
  // change; only applied shows that nothing happened.
  EXPECT_EQ(0u, hfp.TransitionFrom("Fn", dial_or_incoming, HFP_STATE_CALL_ACTIVE, &applied));
  EXPECT_FALSE(applied);
  EXPECT_EQ(HFP_STATE_OPERATION, hfp.Get());
  hfp.Reset(HFP_STATE_DIAL);
  EXPECT_EQ(0u, hfp.TransitionFrom("Fn", dial_or_incoming, HFP_STATE_CALL_ACTIVE, &applied));
  EXPECT_TRUE(applied);
  EXPECT_EQ(HFP_STATE_CALL_ACTIVE, hfp.Get());
  // In the mask but refused by the table: the state stays.
  hfp.Reset(HFP_STATE_DIAL);
  // The result is what reveals the refusal here, as applied reports only that DIAL was in the
  // mask.
  EXPECT_EQ(kStateChangeRefused,
            hfp.TransitionFrom("Fn", dial_or_incoming, HFP_STATE_CONFERENCE, &applied));
  EXPECT_EQ(HFP_STATE_DIAL, hfp.Get());
}

// Many threads race to leave OPERATION, each for its own target: exactly one
// wins, as each change is checked and stored in one step.
TEST(ProfileStates, RacingChangesFromOneStateLetExactlyOneWin) {
  // A single round could pass by lucky timing, so the race is run again with a fresh family each
  // time.
  for (int round = 0; round < 50; ++round) {
    ProfileStateFamily hfp(HfpStateTable());
    hfp.Reset(HFP_STATE_OPERATION);
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    // The table allows all three targets from OPERATION, and none of them is in the mask the
    // threads pass. Once one thread has stored its target, the others find the value outside the
    // mask and get applied false.
    for (int32_t target : {HFP_STATE_DIAL, HFP_STATE_CONFERENCE, HFP_STATE_CALL_INCOMING}) {
      // The target is captured by value because the loop variable is gone by the time the thread
      // may read it; the family and the counter are shared by reference.
      threads.emplace_back([&, target] {
        bool applied = false;
        (void)hfp.TransitionFrom("Fn", StateMask({HFP_STATE_OPERATION}), target, &applied);
        if (applied) ++wins;
      });
    }
    // All threads must end before the results are read and before the family and the counter they
    // refer to are destroyed.
    for (auto& t : threads) t.join();
    EXPECT_NE(HFP_STATE_OPERATION, hfp.Get());
    EXPECT_EQ(1, wins.load());
  }
}

}  // namespace
