#include "win_audio/bin/qev_audio_srv/service/stack_initializer.h"

#include <mutex>

#include "private/protocols/obex/bt_obex.h"
#include "private/protocols/rfcomm/bt_rfcomm_al.h"
#include "private/protocols/timer/bt_timer.h"
#include "private/protocols/write_task/bt_write_task.h"

uint16_t RunStackStart(const std::vector<StackModule>& modules, size_t* initialised) {
  uint16_t failure = 0;
  *initialised = 0;
  for (const StackModule& module : modules) {
    const uint16_t result = module.init ? module.init() : 0;
    ++*initialised;
    if (result != 0 && module.required && failure == 0) failure = result;
  }
  if (failure != 0) return failure;
  for (const StackModule& module : modules) {
    if (module.start) (void)module.start();
  }
  return 0;
}

void RunStackStop(const std::vector<StackModule>& modules, size_t initialised) {
  const size_t count = initialised < modules.size() ? initialised : modules.size();
  for (size_t i = count; i-- > 0;) {
    if (modules[i].stop) modules[i].stop();
  }
  for (size_t i = count; i-- > 0;) {
    if (modules[i].clean_up) modules[i].clean_up();
  }
}

std::vector<StackModule> StackInitializer::Modules() {
  std::vector<StackModule> modules;
  modules.push_back({"write_task", [this] { return WriteTaskInit(); },
                     [this] { return WriteTaskBtOn(); }, nullptr, [this] { WriteTaskShutdown(); }});
  modules.push_back({"timer",
                     [this] {
                       TimerInit();
                       return uint16_t{0};
                     },
                     [this] {
                       TimerBtOn();
                       return uint16_t{0};
                     },
                     nullptr, [this] { TimerShutdown(); }});
  modules.push_back({"obex", [this] { return ObexInit(); },
                     [this] {
                       ObexResetSessions();
                       return uint16_t{0};
                     },
                     nullptr, nullptr});
  modules.push_back({"rfcomm", [this] { return RfcommInit(); }, nullptr, nullptr,
                     [this] { RfcommShutdown(); }, true});
  return modules;
}

uint16_t StackInitializer::Start() { return RunStackStart(Modules(), &initialised_); }

void StackInitializer::Stop() {
  RunStackStop(Modules(), initialised_);
  initialised_ = 0;
}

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
// Closes every link and joins the layer's threads; the links' last events
// reach their users (the OBEX engine among them) before the timer and the
// write task they use go.
void StackInitializer::RfcommShutdown() { BT_rfcomm_al_shutdown(); }
void StackInitializer::TimerShutdown() { BT_timer_shutdown(); }
// Joins the write task; the bottom halves still queued are dropped.
void StackInitializer::WriteTaskShutdown() { BT_write_task_shutdown(); }

std::unique_ptr<StackInitializer> MakeDefaultStackInitializer() {
  return std::make_unique<StackInitializer>();
}
