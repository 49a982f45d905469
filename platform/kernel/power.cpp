#include "platform/kernel/power.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

#include "platform/os/service.h"

namespace plat::kernel::power {
namespace {

struct Stack {
  DeviceObject* device = nullptr;
  bool asleep = false;  // went to D3 and has not come back
  int delivering = 0;   // a pass is sending it a change
};

struct Manager {
  std::mutex pass;  // one pass at a time
  std::mutex mutex;
  std::condition_variable delivered;
  std::list<Stack> stacks;  // guarded by mutex; a pass keeps pointers into it
};

Manager& TheManager() {
  static Manager* manager = new Manager;
  return *manager;
}

void OnSystemPower(bool working) {
  if (working) {
    SystemWakes();
  } else {
    SystemSleeps();
  }
}

// Sends `state` to every stack that is not in it yet.
void Pass(bool to_sleep) {
  Manager& m = TheManager();
  std::lock_guard<std::mutex> one_pass(m.pass);
  std::vector<Stack*> targets;
  {
    std::lock_guard<std::mutex> held(m.mutex);
    for (Stack& stack : m.stacks) {
      if (stack.asleep == to_sleep) continue;
      ++stack.delivering;
      targets.push_back(&stack);
    }
  }
  const DevicePowerState state = to_sleep ? DevicePowerState::D3 : DevicePowerState::D0;
  for (Stack* stack : targets) {
    (void)SendDevicePower(AttachedDevice(stack->device), PowerMinor::SetPower, state);
    std::lock_guard<std::mutex> held(m.mutex);
    stack->asleep = to_sleep;
    if (--stack->delivering == 0) m.delivered.notify_all();
  }
}

}  // namespace

void Register(DeviceObject* device) {
  if (device == nullptr) return;
  static std::once_flag installed;
  std::call_once(installed, [] { plat::service::SetDevicePowerHandler(&OnSystemPower); });
  Manager& m = TheManager();
  std::lock_guard<std::mutex> held(m.mutex);
  for (const Stack& stack : m.stacks) {
    if (stack.device == device) return;
  }
  m.stacks.push_back({device});
}

void Unregister(DeviceObject* device) {
  Manager& m = TheManager();
  std::unique_lock<std::mutex> held(m.mutex);
  for (auto it = m.stacks.begin(); it != m.stacks.end(); ++it) {
    if (it->device != device) continue;
    m.delivered.wait(held, [&] { return it->delivering == 0; });
    m.stacks.erase(it);
    return;
  }
}

void SystemSleeps() { Pass(true); }
void SystemWakes() { Pass(false); }

}  // namespace plat::kernel::power
