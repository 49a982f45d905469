// The root of the message objects that the hands-free and message-access
// profiles queue on the profile event queue (the HfpApplExtract and
// MapApplExtract families). A queued object belongs to its queue entry,
// which deletes it through this root after dispatch or in a flush.
#pragma once

#include <cstdint>

#include "common/qev_sdk_wire.h"

// Profile types of queued events.
inline constexpr uint32_t kProfileTypeHandsFree = QEV_SDK_PROFILE_HFP_HANDS_FREE;
inline constexpr uint32_t kProfileTypeMessageAccess = QEV_SDK_PROFILE_MAP_CLIENT;

// Flags of a pended event.
inline constexpr uint32_t kProfileEventUp = 0x1;
inline constexpr uint32_t kProfileEventUnsolicited = 0x2;

class ProfileEventMessage {
 public:
  virtual ~ProfileEventMessage() = default;

 protected:
  ProfileEventMessage() = default;
  ProfileEventMessage(const ProfileEventMessage&) = default;
  ProfileEventMessage& operator=(const ProfileEventMessage&) = default;
};
