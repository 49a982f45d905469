/*
 * Takes the hands-free and message-access links down for a system sleep and brings them back
 * afterwards. Each suspend function reads the service-wide state, stores it in the saved slot of
 * PowerStates and disconnects if that state counts as connected. The matching resume function gets
 * the saved values as a separate SavedPowerStates and compares them with the state it finds now.
 * All four return true even when the SDK call fails, so a trace is the only sign of a failure. The
 * two wait functions delay a resume for a bounded time and return nothing, so a wait that runs out
 * does not stop the caller.
 */
#include "win_audio/bin/qev_audio_srv/host/profile_power.h"

#include "common/debug_trace.h"
#include "platform/os/clock.h"
#include "win_audio/bin/qev_audio_srv/host/profile_states.h"

// The trace texts below are fixed (tools and tests match them); they name
// the Plug and Play manager's power steps that run these.

namespace {

constexpr uint32_t kLevel = TRACE_LEVEL_INFO;
constexpr uint32_t kError = TRACE_LEVEL_ERROR;
constexpr uint32_t kCat = TRACE_CAT_SERVICE;

constexpr const char* kSuspendFn = "_QevPnPManager::HandlePowerStateExitS0";
constexpr const char* kResumeFn = "_QevPnPManager::HandlePowerStateEnterS0";

// The maximum OBEX packet a message-access reconnection asks for, as the
// SDK's connect command does.
constexpr uint16_t kMapReconnectPacketLength = 1024;

// INIT, START and DISCONNECT count as not connected, so a suspend that finds DISCONNECT (4) sends
// no second disconnect. These are the same five states as in HfpLinkUpIn of profile_states.h; a
// new link-up state has to go into both.
bool HfConnected(uint32_t state) {
  const auto s = static_cast<int32_t>(state);
  return s == HFP_STATE_OPERATION || s == HFP_STATE_CALL_INCOMING || s == HFP_STATE_CALL_ACTIVE ||
         s == HFP_STATE_CONFERENCE || s == HFP_STATE_DIAL;
}

// The busy state counts as connected too: a suspend in the middle of an operation still
// disconnects, and a resume that finds the link busy leaves it alone.
bool MapConnected(uint32_t state) {
  const auto s = static_cast<int32_t>(state);
  return s == MAP_STATE_OPERATION || s == MAP_STATE_OPERATION_BUSY;
}

}  // namespace

bool SuspendHandsFree(HfpHfServiceProfile& hf, uint64_t remote, PowerStates& states) {
  // The traces print this with %llx, which needs exactly this type; uint64_t is a different one on
  // some platforms.
  const auto address = static_cast<unsigned long long>(remote);
  const uint32_t state = states.HfpHfState();
  // Saved before the disconnect can change the state, and on both branches: an unconnected state
  // must overwrite what an earlier suspend left, or the next resume would reconnect a link that
  // was not up.
  states.SavedHfpHfState() = state;
  if (HfConnected(state)) {
    DebugTrace(kLevel, kCat,
               "%s Disconnecting HFP HF profile, address: 0x%llx, channel: %u, state= 0x%x "
               "(0x%x)",
               kSuspendFn, address, static_cast<uint32_t>(hf.HfAgChannel()), state, state);
    if (!hf.HfDisconnect(0, 1)) {
      DebugTrace(kError, kCat, "%s HfDisconnect failed to disconnect, address = 0x%llx", kSuspendFn,
                 address);
    }
  } else {
    DebugTrace(kLevel, kCat,
               "%s HFP HF profile does not need to be disconnected, address = 0x%llx, state= "
               "0x%x (0x%x)",
               kSuspendFn, address, state, state);
  }
  return true;
}

bool ResumeHandsFree(HfpHfServiceProfile& hf, uint64_t remote, PowerStates& states,
                     const SavedPowerStates& saved) {
  const auto address = static_cast<unsigned long long>(remote);
  // Read once, so that the decision and the trace agree. Saved CALL_ACTIVE (6) with DISCONNECT (4)
  // now reconnects; saved 6 with OPERATION (3) now, or saved START (2), does not.
  const uint32_t state = states.HfpHfState();
  DebugTrace(kLevel, kCat, "Resuming from Sx state. Previous HFP state is: 0x%x", saved.hfpHf);
  // A profile connected again meanwhile (by the phone) is left alone.
  if (HfConnected(saved.hfpHf) && !HfConnected(state)) {
    DebugTrace(kLevel, kCat, "%s Reconnecting HFP HF profile, address = 0x%llx, state= 0x%x (0x%x)",
               kResumeFn, address, state, saved.hfpHf);
    const uint8_t channel = hf.HfAgChannel();
    const uint32_t handle = hf.HfUnitHandle();
    if (!hf.HfConnect(remote, channel, handle)) {
      DebugTrace(kError, kCat,
                 "%s HfConnect failed to connect, handle: %u, address: 0x%llx, channel: %u",
                 kResumeFn, handle, address, static_cast<uint32_t>(channel));
    }
  } else {
    DebugTrace(kLevel, kCat,
               "%s HFP HF profile does not need to be reconnected, address = 0x%llx, state= "
               "0x%x (0x%x)",
               kResumeFn, address, state, saved.hfpHf);
  }
  return true;
}

bool SuspendMessageAccess(QevSdkMapCommands& map, uint64_t remote, PowerStates& states) {
  const auto address = static_cast<unsigned long long>(remote);
  const uint32_t state = states.MapMceState();
  states.SavedMapMceState() = state;
  if (MapConnected(state)) {
    DebugTrace(kLevel, kCat,
               "%s Disconnecting MAP MCE profile, address = 0x%llx, state= 0x%x (0x%x)", kSuspendFn,
               address, state, state);
    // The call takes the handle by address, so it needs a local copy.
    uint8_t mas = map.GetMasHandle();
    if (!map.MceDisconnect(&mas, 1)) {
      DebugTrace(kError, kCat,
                 "%s MceDisconnect failed to disconnect,  address: 0x%llx, channel: %u", kSuspendFn,
                 address, static_cast<uint32_t>(map.MasRfcommChannel()));
    }
  } else {
    DebugTrace(kLevel, kCat,
               "%s MAP MCE profile does not need to be disconnected, address = 0x%llx, state= "
               "0x%x (0x%x)",
               kSuspendFn, address, state, state);
  }
  return true;
}

bool ResumeMessageAccess(QevSdkMapCommands& map, uint64_t remote, PowerStates& states,
                         const SavedPowerStates& saved) {
  const auto address = static_cast<unsigned long long>(remote);
  const uint32_t state = states.MapMceState();
  DebugTrace(kLevel, kCat, "Resuming from Sx state. Previous MAP state is: 0x%x", saved.mapMce);
  // Saved OPERATION_BUSY (4) with DISCONNECT (5) now reconnects; saved DISCONNECT does not,
  // whatever the state is now.
  if (MapConnected(saved.mapMce) && !MapConnected(state)) {
    DebugTrace(kLevel, kCat,
               "%s Reconnecting MAP MCE profile, address = 0x%llx, state= 0x%x (0x%x)", kResumeFn,
               address, state, saved.mapMce);
    uint8_t mas = map.GetMasHandle();
    QevSdkMapConnectParams params;
    // Points at this function's own by-value parameter, so the address is valid only until the
    // function returns.
    params.address = &remote;
    params.maxPacketLength = kMapReconnectPacketLength;
    params.channel = map.MasRfcommChannel();
    if (!map.MceConnect(&mas, params)) {
      DebugTrace(
          kError, kCat, "%s MceConnect failed to connect, handle: %u, address: 0x%llx, channel: %u",
          kResumeFn, static_cast<uint32_t>(mas), address, static_cast<uint32_t>(params.channel));
    }
  } else {
    DebugTrace(kLevel, kCat,
               "%s MAP MCE profile does not need to be reconnected, address = 0x%llx, state= "
               "0x%x (0x%x)",
               kResumeFn, address, state, saved.mapMce);
  }
  return true;
}

void WaitForSuspendsDisconnect(plat::Event& ended, const ProfileHost* service, const char* function,
                               const char* name) {
  // The disconnect has already ended, so there is nothing to wait for and nothing is traced.
  if (ended.IsSet()) return;
  const uint32_t bound = plat::ScaledWaitMs(service != nullptr ? service->GetTimeout() : 0);
  DebugTrace(kLevel, kCat, "%s, waiting for the suspend's %s disconnect to end", function, name);
  // Any other result, a time-out among them, is traced as an error and the function still returns
  // normally; the caller cannot tell the two ends apart.
  if (ended.Wait(bound) != plat::WAIT_OBJECT_0) {
    DebugTrace(kError, kCat, "%s, the suspend's %s disconnect did not end", function, name);
  }
}

void WaitForDriverMessagesBeforeResume(ProfileHost* service, const char* function) {
  // The service itself does this wait, so without one there is nothing to wait on, whereas
  // WaitForSuspendsDisconnect still waits on its event with a time-out of 0 put through the
  // scaling.
  if (service == nullptr) return;
  const uint32_t bound = plat::ScaledWaitMs(service->GetTimeout());
  DebugTrace(kLevel, kCat, "%s, waiting for the driver's messages sent before the resume",
             function);
  if (!service->WaitForDriverMessagesHandled(bound)) {
    DebugTrace(kError, kCat, "%s, the driver's messages sent before the resume were not handled",
               function);
  }
}
