// The session machine's table: one outcome for every (state, event) pair,
// and the engine's tables built from it run exactly that outcome.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "private/protocols/obex/bt_obex_internal.h"

namespace {

// Each state bit on its own.
std::vector<uint32_t> AllStates() {
  std::vector<uint32_t> states;
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((OBEX_FSM_ALL_STATES & bit) != 0) states.push_back(bit);
  }
  return states;
}

std::string Pair(uint32_t state, uint8_t event) {
  char text[64];
  std::snprintf(text, sizeof(text), "state 0x%06X, event %u", state, event);
  return text;
}

bool IsMachineEvent(uint8_t event) {
  for (uint8_t e : kObexFsmEvents) {
    if (e == event) return true;
  }
  return false;
}

TEST(ObexFsmTableTest, EveryStateEventPairHasExactlyOneOutcome) {
  ASSERT_EQ(AllStates().size(), 21u);
  for (const OBEX_FSM_TRANSITION& t : obex_fsm_transitions()) {
    EXPECT_TRUE(IsMachineEvent(t.event)) << "event " << int{t.event};
    EXPECT_NE(t.states, 0u) << "event " << int{t.event};
    EXPECT_EQ(t.states & ~OBEX_FSM_ALL_STATES, 0u) << "event " << int{t.event};
  }
  for (uint8_t event : kObexFsmEvents) {
    for (uint32_t state : AllStates()) {
      int outcomes = 0;
      for (const OBEX_FSM_TRANSITION& t : obex_fsm_transitions()) {
        if (t.event == event && (t.states & state) != 0) ++outcomes;
      }
      EXPECT_EQ(outcomes, 1) << Pair(state, event);
    }
  }
}

// The handler the engine runs for the pair (as BT_fsm_post_event looks it
// up), null when it runs none; *found tells whether the event is known.
FSM_HANDLER EngineHandler(const FSM_MODULE_DESCRIPTOR& d, uint8_t event, uint32_t state,
                          bool* found) {
  *found = false;
  for (uint8_t i = 0; i < d.event_count; ++i) {
    if (d.event_table[i].event != event) continue;
    *found = true;
    const uint16_t first = static_cast<uint16_t>(d.event_table[i].first_row);
    const uint16_t last = static_cast<uint16_t>(d.event_table[i].last_row);
    for (uint32_t r = first; first <= last && r <= last; ++r) {
      if ((d.state_event_table[r].state_mask & state) != 0) return d.state_event_table[r].handler;
    }
    return nullptr;
  }
  return nullptr;
}

TEST(ObexFsmTableTest, EngineRunsTheOutcomeTheTableNames) {
  const FSM_MODULE_DESCRIPTOR& d = *obex_fsm_descriptor();
  for (uint8_t event : kObexFsmEvents) {
    for (uint32_t state : AllStates()) {
      FSM_HANDLER expected = OBEX_FSM_IGNORED;
      for (const OBEX_FSM_TRANSITION& t : obex_fsm_transitions()) {
        if (t.event == event && (t.states & state) != 0) expected = t.handler;
      }
      bool found = false;
      EXPECT_EQ(EngineHandler(d, event, state, &found), expected) << Pair(state, event);
      EXPECT_TRUE(found) << Pair(state, event);
    }
  }
  // A free session runs nothing, and events outside the machine stay
  // unknown to the engine.
  for (uint8_t event : kObexFsmEvents) {
    bool found = false;
    EXPECT_EQ(EngineHandler(d, event, 0, &found), nullptr) << int{event};
  }
  for (uint8_t event : {OBEX_FSM_EV_UNKNOWN, OBEX_FSM_EV_WRITE_FAILED}) {
    bool found = true;
    EngineHandler(d, event, OBEX_STATE_CONNECTED, &found);
    EXPECT_FALSE(found) << int{event};
  }
}

TEST(ObexFsmTableTest, EventRowRangesFollowEachOtherAndCoverEveryRow) {
  // The engine traces each event's first and last row, so the ranges are
  // part of what tools see: one run per event, in event-table order, no row
  // unused and no null handler.
  const FSM_MODULE_DESCRIPTOR& d = *obex_fsm_descriptor();
  ASSERT_EQ(d.event_count, std::size(kObexFsmEvents));
  uint32_t next = 0;
  for (uint8_t i = 0; i < d.event_count; ++i) {
    EXPECT_EQ(d.event_table[i].event, kObexFsmEvents[i]);
    EXPECT_EQ(d.event_table[i].first_row, next) << int{kObexFsmEvents[i]};
    ASSERT_GE(d.event_table[i].last_row, d.event_table[i].first_row) << int{kObexFsmEvents[i]};
    for (uint32_t r = d.event_table[i].first_row; r <= d.event_table[i].last_row; ++r) {
      EXPECT_NE(d.state_event_table[r].handler, nullptr) << r;
      EXPECT_NE(d.state_event_table[r].state_mask, 0u) << r;
    }
    next = d.event_table[i].last_row + 1;
  }
}

}  // namespace
