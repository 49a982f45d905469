#include "private/protocols/sm/bt_fsm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/debug_output.h"
#include "private/protocols/os/bt_os.h"

namespace {

// A small machine: three states as bits, a context that records the calls.
constexpr uint32_t kIdle = 0x1;
constexpr uint32_t kOpen = 0x2;
constexpr uint32_t kBusy = 0x4;

struct Context {
  uint32_t state = kIdle;
  uint16_t getter_result = 0;
  std::vector<std::string> calls;
  std::vector<uint16_t> post_results;
};

uint16_t GetState(void* context, uint32_t* state) {
  auto* c = static_cast<Context*>(context);
  c->calls.push_back("get_state");
  *state = c->state;
  return c->getter_result;
}

uint16_t OnOpen(void* context) {
  auto* c = static_cast<Context*>(context);
  c->calls.push_back("open");
  c->state = kOpen;
  return 0x0000;
}
uint16_t OnAlreadyOpen(void* context) {
  static_cast<Context*>(context)->calls.push_back("already_open");
  return 0x2B10;
}
uint16_t OnSend(void* context) {
  auto* c = static_cast<Context*>(context);
  c->calls.push_back("send");
  c->state = kBusy;
  return 0x0001;
}
uint16_t OnWide(void* context) {
  static_cast<Context*>(context)->calls.push_back("wide");
  return 0x0002;
}
uint16_t OnNarrow(void* context) {
  static_cast<Context*>(context)->calls.push_back("narrow");
  return 0x0003;
}
void PostHandler(void* context, uint16_t result) {
  static_cast<Context*>(context)->post_results.push_back(result);
}

enum : uint8_t {
  kEvOpen = 1,
  kEvSend = 2,
  kEvNull = 3,
  kEvEmpty = 4,
  kEvShadow = 5,
  kEvHidden = 6
};

const FSM_STATE_EVENT_ENTRY kStateEvents[] = {
    /* 0 */ {kIdle, OnOpen},
    /* 1 */ {kOpen | kBusy, OnAlreadyOpen},
    /* 2 */ {kOpen, OnSend},                  // send only when open
    /* 3 */ {kBusy, nullptr},                 // null handler
    /* 4 */ {kIdle | kOpen | kBusy, OnWide},  // shadows the next row
    /* 5 */ {kOpen, OnNarrow},
    /* 6 */ {kIdle, OnNarrow},  // served only by the row beyond the count
};

const FSM_EVENT_ENTRY kEvents[] = {
    {kEvOpen, 1, 0},   {kEvSend, 2, 2},
    {kEvNull, 3, 3},   {kEvEmpty, 0, 3},   // first row above the last: no handler can run
    {kEvShadow, 5, 4}, {kEvHidden, 6, 6},  // beyond the count
};

const FSM_MODULE_DESCRIPTOR kMachine = {GetState, PostHandler, kStateEvents, kEvents, 5};
const FSM_MODULE_DESCRIPTOR kMachineWithoutPost = {GetState, nullptr, kStateEvents, kEvents, 5};

class FsmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BT_fsm_reset();
    BT_debug_register_provider();
    BT_debug_enable(5, 0x3FFF);
    ASSERT_EQ(BT_fsm_register_module(&kMachine, &index_), BT_SUCCESS);
    ASSERT_EQ(index_, 0);
  }
  void TearDown() override {
    BT_debug_disable();
    BT_fsm_reset();
  }
  plat::debug_output::Capture capture_;
  uint8_t index_ = 0xEE;
  Context context_;
};

TEST_F(FsmTest, DispatchesByEventAndCurrentState) {
  struct Case {
    uint32_t state;
    uint8_t event;
    uint16_t result;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {kIdle, kEvOpen, 0x0000, {"get_state", "open"}},
      {kOpen, kEvOpen, 0x2B10, {"get_state", "already_open"}},
      {kBusy, kEvOpen, 0x2B10, {"get_state", "already_open"}},
      {kOpen, kEvSend, 0x0001, {"get_state", "send"}},
      {kOpen, kEvShadow, 0x0002, {"get_state", "wide"}},  // the first matching row wins
  };
  for (const Case& c : cases) {
    Context context;
    context.state = c.state;
    EXPECT_EQ(BT_fsm_post_event(index_, c.event, &context), c.result);
    EXPECT_EQ(context.calls, c.calls) << "state " << c.state << " event " << int{c.event};
    // The post-handler receives exactly what the post returns.
    EXPECT_EQ(context.post_results, std::vector<uint16_t>{c.result});
  }
  EXPECT_TRUE(capture_.Contains("[FSM]:[0x00]: Received event 02\n"));
  EXPECT_TRUE(capture_.Contains("[FSM]: Event 02 Start 02 End 02\n"));
}

TEST_F(FsmTest, EventNotAllowedInTheStateRunsNoHandler) {
  context_.state = kIdle;
  context_.getter_result = 0x7777;
  EXPECT_EQ(BT_fsm_post_event(index_, kEvSend, &context_), 0x7777);
  EXPECT_EQ(context_.calls, std::vector<std::string>{"get_state"});
  EXPECT_TRUE(context_.post_results.empty());

  // A row range that is empty answers the same way.
  EXPECT_EQ(BT_fsm_post_event(index_, kEvEmpty, &context_), 0x7777);
  EXPECT_TRUE(context_.post_results.empty());
}

TEST_F(FsmTest, UnknownEventIsRejectedWithoutAskingTheState) {
  for (uint8_t event : {uint8_t{0}, uint8_t{kEvHidden}, uint8_t{0xFF}}) {
    capture_.Clear();
    EXPECT_EQ(BT_fsm_post_event(index_, event, &context_), FSM_ERR_UNKNOWN_EVENT) << int{event};
    EXPECT_TRUE(capture_.Contains("[FSM]: Unknown Event 0x"));
  }
  EXPECT_TRUE(context_.calls.empty());
}

TEST_F(FsmTest, MatchingRowWithoutHandlerAnswersTheStateResult) {
  context_.state = kBusy;
  context_.getter_result = 0x0042;
  EXPECT_EQ(BT_fsm_post_event(index_, kEvNull, &context_), 0x0042);
  EXPECT_TRUE(capture_.Contains("[FSM]:[00] Received Unknown Event 03\n"));
  EXPECT_TRUE(context_.post_results.empty());
}

TEST_F(FsmTest, FiveModulesRegisterTheSixthIsRefused) {
  uint8_t index = 0xEE;
  for (uint8_t expected = 1; expected < FSM_MAX_MODULES; ++expected) {
    ASSERT_EQ(BT_fsm_register_module(&kMachineWithoutPost, &index), BT_SUCCESS);
    EXPECT_EQ(index, expected);
  }
  EXPECT_EQ(BT_fsm_register_module(&kMachine, &index), BT_FAILURE);
  EXPECT_EQ(index, FSM_MAX_MODULES);
  EXPECT_TRUE(capture_.Contains("[FSM]: FSM Register Failed. No free index available!\n"));

  // The registered modules keep working; the one in slot 4 has no post-handler.
  EXPECT_EQ(BT_fsm_post_event(0, kEvOpen, &context_), 0x0000);
  EXPECT_EQ(context_.post_results.size(), 1u);
  EXPECT_EQ(BT_fsm_post_event(4, kEvOpen, &context_), 0x2B10);
  EXPECT_EQ(context_.post_results.size(), 1u);
}

TEST_F(FsmTest, IndexNeverHandedOutIsRejected) {
  for (uint8_t index : {uint8_t{1}, uint8_t{4}, uint8_t{5}, uint8_t{0xFF}}) {
    EXPECT_EQ(BT_fsm_post_event(index, kEvOpen, &context_), FSM_ERR_UNKNOWN_EVENT) << int{index};
  }
  EXPECT_TRUE(context_.calls.empty());
}

}  // namespace
