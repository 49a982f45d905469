// Power transitions of the Plug and Play manager: a suspend takes down the
// connections that would not survive it (each profile's own
// Profile::SuspendForPower, with the parent's service-wide states), the
// resume (or a suspend that failed) brings back those that were connected
// (Profile::ResumeAfterPower); the headset relay devices follow.
//
// Both run on the service's control-handler thread. They walk a snapshot of
// the profile table taken under its lock, so a removal on another thread
// cannot change the walk under them; a profile removed meanwhile is still
// held by the snapshot until the walk ends.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/debug_trace.h"
#include "platform/os/guid.h"
#include "platform/os/service.h"
#include "win_audio/bin/qev_audio_srv/device/profile.h"
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"

namespace {

constexpr uint32_t kLevel = TRACE_LEVEL_INFO;
constexpr uint32_t kError = TRACE_LEVEL_ERROR;
constexpr uint32_t kCat = TRACE_CAT_SERVICE;

void TraceUnhandled(const char* fn, const plat::Guid& g) {
  DebugTrace(kError, kCat,
             "%s Unhandled device guid: "
             "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}. Skipping.",
             fn, g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
             g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

// The initialised profiles of a snapshot with their first service class.
struct PowerEntry {
  std::shared_ptr<Profile> profile;
  plat::Guid uuid;
};

std::vector<PowerEntry> InitialisedProfiles(const std::vector<std::shared_ptr<Profile>>& all) {
  std::vector<PowerEntry> entries;
  for (const auto& profile : all) {
    if (profile == nullptr || !profile->Initialized()) continue;
    const auto uuids = profile->GetProfileUUIDs();
    if (uuids.empty()) continue;
    entries.push_back({profile, uuids.front()});
  }
  return entries;
}

}  // namespace

void _QevPnPManager::HandlePowerStateExitS0(uint32_t eventType, void* eventData) {
  static const char* kFn = "_QevPnPManager::HandlePowerStateExitS0";
  if (eventType != plat::service::PBT_APMSUSPEND) {
    DebugTrace(kLevel, kCat, "%s Unhandled power event = 0x%x", kFn, eventType);
    return;
  }
  Parent* parent = m_parent.load();
  if (parent == nullptr) {
    DebugTrace(kLevel, kCat, "%s Parent is NULL", kFn);
    return;
  }
  const auto snapshot = Profiles();
  DebugTrace(kLevel, kCat, "%s [PBT_APMSUSPEND] System is entering suspend", kFn);
  DebugTrace(kLevel, kCat, "%s Disconnecting %u device profile(s).", kFn,
             static_cast<uint32_t>(snapshot.size()));
  for (const PowerEntry& e : InitialisedProfiles(snapshot)) {
    if (!e.profile->SuspendForPower(*parent)) TraceUnhandled(kFn, e.uuid);
  }
  if (HeadsetRelay* relay = m_relay.load()) relay->Suspend();
  parent->PowerStateChangeExitS0(plat::service::PBT_APMSUSPEND, eventData);
}

void _QevPnPManager::HandlePowerStateEnterS0(uint32_t eventType, void* eventData,
                                             plat::devio::NotificationRecipient* recipient) {
  static const char* kFn = "_QevPnPManager::HandlePowerStateEnterS0";
  if (eventType == plat::service::PBT_APMQUERYSUSPENDFAILED) {
    DebugTrace(kLevel, kCat, "%s [PBT_APMQUERYSUSPENDFAILED] System has failed to go into suspend",
               kFn);
  } else if (eventType == plat::service::PBT_APMRESUMESUSPEND) {
    DebugTrace(kLevel, kCat, "%s [PBT_APMRESUMESUSPEND] System is resuming from suspend", kFn);
  } else {
    DebugTrace(kLevel, kCat, "%s Unhandled power event = 0x%x", kFn, eventType);
    return;
  }
  Parent* parent = m_parent.load();
  if (parent == nullptr) {
    DebugTrace(kLevel, kCat, "%s Parent is NULL", kFn);
    return;
  }
  parent->PowerStateChangeEnterS0(eventType, eventData);
  const auto snapshot = Profiles();
  DebugTrace(kLevel, kCat, "%s Attempting to reconnecting %u device profile(s).", kFn,
             static_cast<uint32_t>(snapshot.size()));
  // A saved state is used once: a later failed suspend with no suspend
  // before it finds nothing to bring back.
  const SavedPowerStates saved{parent->SavedHfpHfState(), parent->SavedMapMceState()};
  parent->SavedHfpHfState() = 0;
  parent->SavedMapMceState() = 0;
  for (const PowerEntry& e : InitialisedProfiles(snapshot)) {
    if (!e.profile->ResumeAfterPower(*parent, saved)) TraceUnhandled(kFn, e.uuid);
  }
  DebugTrace(kLevel, kCat, "Attempting to reconnect socket manager devices");
  if (HeadsetRelay* relay = m_relay.load()) relay->Resume(recipient);
}
