/*
 * Passes a callback object the address of a local state byte, which stays valid only until Notify
 * returns; failed opens return early.
 */
#include "platform/sim/play_state_notifier.h"

#include <memory>

namespace plat::play_state_notifier {

kernel::Status Notify(uint8_t state) {
  std::shared_ptr<kernel::CallbackObject> object;
  const kernel::Status status =
      kernel::OpenCallbackObject(L"\\Callback\\qevavrcp", false, true, &object);
  if (!NtSuccess(status)) return status;
  uint8_t byte = state;
  object->Notify(&byte, nullptr);
  return STATUS_SUCCESS;
}

}  // namespace plat::play_state_notifier
