// Power transitions of the Plug and Play manager: a suspend takes down the
// connections that would not survive it (hands-free service-level
// connections, message-access connections), remembering the service-wide
// states it found; the resume (or a suspend that failed) brings back those
// that were connected.
//
// Both run on the service's control-handler thread. They walk a snapshot of
// the profile table taken under its lock, so a removal on another thread
// cannot change the walk under them; a profile removed meanwhile is still
// held by the snapshot until the walk ends.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/debug_trace.h"
#include "platform/os/guid.h"
#include "platform/os/service.h"
#include "win_audio/bin/qev_audio_srv/device/profile.h"
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"
#include "win_audio/bin/qev_audio_srv/headset/socket_device.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_device_manager.h"
#include "win_audio/bin/qev_audio_srv/service/profile_interfaces.h"
#include "win_audio/bin/qev_audio_srv/service/profile_states.h"

namespace {

constexpr uint32_t kLevel = TRACE_LEVEL_INFO;
constexpr uint32_t kError = TRACE_LEVEL_ERROR;
constexpr uint32_t kCat = TRACE_CAT_SERVICE;

constexpr uint16_t kUuidHandsfree = 0x111E;
constexpr uint16_t kUuidMessageAccess = 0x1133;

// The maximum OBEX packet a message-access reconnection asks for, as the
// SDK's connect command does.
constexpr uint16_t kMapReconnectPacketLength = 1024;

bool HfConnected(uint32_t state) {
  const auto s = static_cast<int32_t>(state);
  return s == HFP_STATE_OPERATION || s == HFP_STATE_CALL_INCOMING || s == HFP_STATE_CALL_ACTIVE ||
         s == HFP_STATE_CONFERENCE || s == HFP_STATE_DIAL;
}

bool MapConnected(uint32_t state) {
  const auto s = static_cast<int32_t>(state);
  return s == MAP_STATE_OPERATION || s == MAP_STATE_OPERATION_BUSY;
}

// Only the low 32 bits of an address fit the traces' "0x%x".
uint32_t Low(uint64_t address) { return static_cast<uint32_t>(address); }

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
    const uint32_t address = Low(e.profile->GetRemoteAddress());
    if (e.uuid == plat::Guid::FromShort(kUuidHandsfree)) {
      auto* hf = dynamic_cast<HfpHfServiceProfile*>(e.profile.get());
      if (hf == nullptr) continue;
      const uint32_t state = parent->HfpHfState();
      parent->SavedHfpHfState() = state;
      if (HfConnected(state)) {
        DebugTrace(kLevel, kCat,
                   "%s Disconnecting HFP HF profile, address: 0x%x, channel: %u, state= 0x%x "
                   "(0x%x)",
                   kFn, address, static_cast<uint32_t>(hf->HfAgChannel()), state, state);
        if (!hf->HfDisconnect(0, 1)) {
          DebugTrace(kError, kCat, "%s HfDisconnect failed to disconnect, address = 0x%x", kFn,
                     address);
        }
      } else {
        DebugTrace(kLevel, kCat,
                   "%s HFP HF profile does not need to be disconnected, address = 0x%x, state= "
                   "0x%x (0x%x)",
                   kFn, address, state, state);
      }
    } else if (e.uuid == plat::Guid::FromShort(kUuidMessageAccess)) {
      auto* map = dynamic_cast<QevSdkMapCommands*>(e.profile.get());
      if (map == nullptr) continue;
      const uint32_t state = parent->MapMceState();
      parent->SavedMapMceState() = state;
      if (MapConnected(state)) {
        DebugTrace(kLevel, kCat,
                   "%s Disconnecting MAP MCE profile, address = 0x%x, state= 0x%x (0x%x)", kFn,
                   address, state, state);
        uint8_t mas = map->GetMasHandle();
        if (!map->MceDisconnect(&mas, 1)) {
          DebugTrace(kError, kCat,
                     "%s MceDisconnect failed to disconnect,  address: 0x%x, channel: %u", kFn,
                     address, static_cast<uint32_t>(map->MasRfcommChannel()));
        }
      } else {
        DebugTrace(kLevel, kCat,
                   "%s MAP MCE profile does not need to be disconnected, address = 0x%x, state= "
                   "0x%x (0x%x)",
                   kFn, address, state, state);
      }
    } else {
      TraceUnhandled(kFn, e.uuid);
    }
  }
  SuspendRelayDevices();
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
  const uint32_t savedHf = parent->SavedHfpHfState();
  const uint32_t savedMap = parent->SavedMapMceState();
  parent->SavedHfpHfState() = 0;
  parent->SavedMapMceState() = 0;
  for (const PowerEntry& e : InitialisedProfiles(snapshot)) {
    const uint64_t remote = e.profile->GetRemoteAddress();
    const uint32_t address = Low(remote);
    if (e.uuid == plat::Guid::FromShort(kUuidHandsfree)) {
      auto* hf = dynamic_cast<HfpHfServiceProfile*>(e.profile.get());
      if (hf == nullptr) continue;
      const uint32_t state = parent->HfpHfState();
      DebugTrace(kLevel, kCat, "Resuming from Sx state. Previous HFP state is: 0x%x", savedHf);
      // A profile connected again meanwhile (by the phone) is left alone.
      if (HfConnected(savedHf) && !HfConnected(state)) {
        DebugTrace(kLevel, kCat,
                   "%s Reconnecting HFP HF profile, address = 0x%x, state= 0x%x (0x%x)", kFn,
                   address, state, savedHf);
        const uint8_t channel = hf->HfAgChannel();
        const uint32_t handle = hf->HfUnitHandle();
        if (!hf->HfConnect(remote, channel, handle)) {
          DebugTrace(kError, kCat,
                     "%s HfConnect failed to connect, handle: %u, address: 0x%x, channel: %u", kFn,
                     handle, address, static_cast<uint32_t>(channel));
        }
      } else {
        DebugTrace(kLevel, kCat,
                   "%s HFP HF profile does not need to be reconnected, address = 0x%x, state= "
                   "0x%x (0x%x)",
                   kFn, address, state, savedHf);
      }
    } else if (e.uuid == plat::Guid::FromShort(kUuidMessageAccess)) {
      auto* map = dynamic_cast<QevSdkMapCommands*>(e.profile.get());
      if (map == nullptr) continue;
      const uint32_t state = parent->MapMceState();
      DebugTrace(kLevel, kCat, "Resuming from Sx state. Previous MAP state is: 0x%x", savedMap);
      if (MapConnected(savedMap) && !MapConnected(state)) {
        DebugTrace(kLevel, kCat,
                   "%s Reconnecting MAP MCE profile, address = 0x%x, state= 0x%x (0x%x)", kFn,
                   address, state, savedMap);
        uint8_t mas = map->GetMasHandle();
        QevSdkMapConnectParams params;
        params.address = &remote;
        params.maxPacketLength = kMapReconnectPacketLength;
        params.channel = map->MasRfcommChannel();
        if (!map->MceConnect(&mas, params)) {
          DebugTrace(kError, kCat,
                     "%s MceConnect failed to connect, handle: %u, address: 0x%x, channel: %u", kFn,
                     static_cast<uint32_t>(mas), address, static_cast<uint32_t>(params.channel));
        }
      } else {
        DebugTrace(kLevel, kCat,
                   "%s MAP MCE profile does not need to be reconnected, address = 0x%x, state= "
                   "0x%x (0x%x)",
                   kFn, address, state, savedMap);
      }
    } else {
      TraceUnhandled(kFn, e.uuid);
    }
  }
  ResumeRelayDevices(recipient);
}

// Headset relay devices: each connected one is disconnected at a suspend
// and stays in the table; at the resume every one is connected again, and
// one that fails leaves the table. Both walk a snapshot: a device's own
// threads may look the table up while it connects or disconnects.
std::vector<std::pair<std::wstring, std::shared_ptr<_SocketDevice>>>
_QevPnPManager::SocketDevicesSnapshot() {
  std::lock_guard<std::mutex> lock(m_socketDevicesMutex);
  return {m_socketDevices.begin(), m_socketDevices.end()};
}

void _QevPnPManager::SuspendRelayDevices() {
  for (const auto& [path, device] : SocketDevicesSnapshot()) {
    if (device->IsConnected()) device->Disconnect();
  }
}

void _QevPnPManager::ResumeRelayDevices(plat::devio::NotificationRecipient* recipient) {
  static const char* kFn = "_QevPnPManager::HandlePowerStateEnterS0";
  DebugTrace(kLevel, kCat, "Attempting to reconnect socket manager devices");
  Parent* parent = m_parent.load();
  _QevSocketManager* sockets = parent != nullptr ? parent->SocketManager() : nullptr;
  std::vector<std::wstring> failed;
  for (const auto& [path, device] : SocketDevicesSnapshot()) {
    if (static_cast<int32_t>(device->Connect(path, recipient, sockets)) < 0) {
      DebugTrace(kError, kCat, "%s Failed to connect to device.", kFn);
      failed.push_back(path);
    }
  }
  if (failed.empty()) return;
  std::vector<std::shared_ptr<_SocketDevice>> gone;
  {
    std::lock_guard<std::mutex> lock(m_socketDevicesMutex);
    for (const std::wstring& path : failed) {
      auto it = m_socketDevices.find(path);
      if (it == m_socketDevices.end()) continue;
      gone.push_back(std::move(it->second));
      m_socketDevices.erase(it);
    }
  }
  // The devices are released here, outside the table's lock.
}
