// The power steps of the hands-free and message-access profiles, which
// their profile classes run as Profile::SuspendForPower and
// Profile::ResumeAfterPower: a suspend disconnects a connected profile and
// remembers the service-wide state it found; the resume reconnects one that
// was connected and is not any more (one the phone connected again
// meanwhile is left alone).
#pragma once

#include <cstdint>

#include "platform/os/sync.h"
#include "win_audio/bin/qev_audio_srv/device/profile.h"
#include "win_audio/bin/qev_audio_srv/host/profile_host.h"
#include "win_audio/bin/qev_audio_srv/host/profile_interfaces.h"

bool SuspendHandsFree(HfpHfServiceProfile& profile, uint64_t remote, PowerStates& states);
bool ResumeHandsFree(HfpHfServiceProfile& profile, uint64_t remote, PowerStates& states,
                     const SavedPowerStates& saved);
bool SuspendMessageAccess(QevSdkMapCommands& profile, uint64_t remote, PowerStates& states);
bool ResumeMessageAccess(QevSdkMapCommands& profile, uint64_t remote, PowerStates& states,
                         const SavedPowerStates& saved);

// A resume that comes while the suspend's disconnect is still taking the
// link down would find it up, or the stack still busy with it: it waits
// until `ended` is set (at most the service's request time-out), so that it
// looks at the state once the link is down. `name` names the profile in the
// traces ("HFP HF", "MAP MCE").
void WaitForSuspendsDisconnect(plat::Event& ended, const ProfileHost* service, const char* function,
                               const char* name);

// What the hands-free audio driver sent before the resume (its request to
// drop the link as it left full power among them) is handled before the
// resume brings a new link: handled later, it would act on the new one.
// Waits at most the service's request time-out; traced under `function`.
void WaitForDriverMessagesBeforeResume(ProfileHost* service, const char* function);
