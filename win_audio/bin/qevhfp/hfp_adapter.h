// QEVAdapter: the port-class adapter object of one device (one remote
// Bluetooth device). It holds the device's engine, the wave port and
// miniport, the two topology nodes' mute values and the power-interrupted
// flag, and handles device power changes: leaving full power winds the links
// down (waiting at most 6 s), returning arms a reconnect after 6 s.
//
// Reference counting as every port-class object: the count starts at 1
// (NewQEVAdapter's), the object goes with the last Release.
//
// Threads: the removal clears the port and the miniport while the
// endpoints, the engine's notices and the power path take them; the adapter
// sets, reads and clears both under one lock of its own, and a caller that
// may meet the removal takes each with a reference (ReferencePort,
// ReferenceMiniport).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/kernel/portcls.h"
#include "win_audio/bin/qevhfp/lower_stack/l2cap.h"
#include "win_audio/bin/qevhfp/port/hfp_adapter_interface.h"

namespace qev::hfp {

// A new adapter with one reference, returned as its IUnknown.
kern::Status NewQEVAdapter(port::Unknown** out);

// Waits, at most `bound`, until every adapter started on a device of
// `driver` has ended: its last reference gone and its end run (on the
// system's worker when a system thread let go of it last); true when none
// is left. An adapter outlives its device while something still holds it
// (a notice on its engine's thread, an open pin), and its end runs the
// driver's code: the driver unloads only after.
bool HfpWaitForAdaptersEnded(const kern::DriverObject* driver, std::chrono::milliseconds bound);

// How long leaving full power waits for the links, and how long after
// returning the reconnect timer runs: 6 s each.
inline constexpr std::chrono::seconds kPowerLinkWait{6};
inline constexpr std::chrono::seconds kResumeReconnectDelay{6};

// The lower-stack library's start hook of the hands-free role: the manager
// is started with the device's hooks (its engine and wave port) and recorded
// in the device's extension, which the end hook clears again.
lower_stack::ScoManagerStart ScoMgrStartHooks(uint16_t role_mask);

}  // namespace qev::hfp
