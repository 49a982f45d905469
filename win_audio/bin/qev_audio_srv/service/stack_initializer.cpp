#include "win_audio/bin/qev_audio_srv/service/stack_initializer.h"

#include <mutex>

#include "private/protocols/obex/bt_obex.h"
#include "private/protocols/rfcomm/bt_rfcomm_al.h"
#include "private/protocols/timer/bt_timer.h"
#include "private/protocols/write_task/bt_write_task.h"

uint16_t StackInitializer::WriteTaskInit() { return BT_write_task_init(); }
void StackInitializer::TimerInit() { BT_timer_init(); }
// The OBEX engine's initialisation creates its mutex and registers its
// state machine, so it runs once per process; a later start of a service
// object in the same process finds it initialised and only resets its
// sessions. The other initialisers do nothing while their module runs.
uint16_t StackInitializer::ObexInit() {
  static std::once_flag once;
  std::call_once(once, [] { BT_obex_init(); });
  return 0;
}
uint16_t StackInitializer::RfcommInit() { return BT_rfcomm_al_init(); }
uint16_t StackInitializer::WriteTaskBtOn() { return BT_write_task_bt_on(); }
void StackInitializer::TimerBtOn() { BT_timer_bt_on(); }
void StackInitializer::ObexResetSessions() { BT_obex_reset_sessions(); }

std::unique_ptr<StackInitializer> MakeDefaultStackInitializer() {
  return std::make_unique<StackInitializer>();
}
