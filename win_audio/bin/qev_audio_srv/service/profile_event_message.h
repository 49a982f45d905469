// The root of the message objects that the hands-free and message-access
// profiles queue on the profile event queue (the HfpApplExtract and
// MapApplExtract families). A queued object belongs to its queue entry,
// which deletes it through this root after dispatch or in a flush.
#pragma once

// Profile types of queued events.
#include <cstdint>

inline constexpr uint32_t kProfileTypeHandsFree = 0x111E;
inline constexpr uint32_t kProfileTypeMessageAccess = 0x1134;

class ProfileEventMessage {
 public:
  virtual ~ProfileEventMessage() = default;

 protected:
  ProfileEventMessage() = default;
  ProfileEventMessage(const ProfileEventMessage&) = default;
  ProfileEventMessage& operator=(const ProfileEventMessage&) = default;
};
