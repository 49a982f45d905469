// The service's default stack initialisers run the real protocol stack
// modules; a second start in the same process runs them again without harm.
#include "win_audio/bin/qev_audio_srv/service/stack_initializer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "private/protocols/obex/bt_obex.h"
#include "private/protocols/rfcomm/bt_rfcomm_al.h"
#include "private/protocols/timer/bt_timer.h"
#include "private/protocols/write_task/bt_write_task.h"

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

}  // namespace
