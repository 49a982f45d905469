// The play-state notifier, an outside driver simulated: it tells the
// remote-control filter whether audio is playing by notifying the named
// callback object "\Callback\qevavrcp" with the address of one byte that
// holds the new state (2: playing; the notifier also sends 0 for stopped and
// 1 for paused). The byte stays valid for the duration of the notification.
#pragma once

#include <cstdint>

#include "platform/kernel/kernel.h"

namespace plat::play_state_notifier {

inline constexpr uint8_t kStopped = 0;
inline constexpr uint8_t kPaused = 1;
inline constexpr uint8_t kPlaying = 2;

// Notifies every function registered on the object, on the calling thread.
// STATUS_OBJECT_NAME_NOT_FOUND when no filter has made the object yet.
kernel::Status Notify(uint8_t state);

}  // namespace plat::play_state_notifier
