// The outer shell of the hands-free audio driver: its entry, the adapter
// device's add and start, plug-and-play and device-control dispatch, the
// device's role from its compatible IDs, the names it gives its device node,
// and the private device controls of platform/interfaces/qevhfp.h with the
// relay's parked reads and relay slots.
//
// Reads and writes are routed per device by role: an audio-gateway device's
// go to the port-class framework, a hands-free device's to its SCO manager.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kernel/io.h"
#include "platform/kernel/kernel.h"
#include "platform/os/service_classes.h"
#include "win_audio/bin/qevhfp/ag/hfp_engine_context.h"
#include "win_audio/bin/qevhfp/lower_stack/l2cap.h"
#include "win_audio/bin/qevhfp/port/hfp_device_extension.h"

namespace qev::hfp {

// The first compatible IDs that decide the role (compared without case).
inline constexpr const char16_t* kHandsFreeServiceId =  // a headset: role 0
    plat::service_class::kEnumeratorId<plat::service_class::kHandsFree>.data();
inline constexpr const char16_t* kAudioGatewayServiceId =  // a phone: role 1
    plat::service_class::kEnumeratorId<plat::service_class::kHandsFreeAudioGateway>.data();

// The wave subdevice (the filter of the voice path) each started device
// registers with the port class.
inline constexpr const wchar_t* kWaveSubdeviceName = L"HandsFreeWave";

// Device property keys the driver writes.
extern const kern::DevicePropertyKey DEVPKEY_Device_DeviceDesc;
extern const kern::DevicePropertyKey DEVPKEY_Device_FriendlyName;

kern::Status DriverEntry(kern::DriverObject* driver, const std::wstring* registry_path);
void DriverUnload(kern::DriverObject* driver);
kern::Status AddDevice(kern::DriverObject* driver, kern::DeviceObject* physical_device);
kern::Status StartDevice(kern::DeviceObject* device, kern::Request* start,
                         kern::port::ResourceList* resources);
kern::Status HfpDispatchPnp(kern::DeviceObject* device, kern::Request* request);
kern::Status HfpDispatchDeviceControl(kern::DeviceObject* device, kern::Request* request);
kern::Status HfpDispatchRead(kern::DeviceObject* device, kern::Request* request);
kern::Status HfpDispatchWrite(kern::DeviceObject* device, kern::Request* request);
void HfpCancelReadMessage(kern::DeviceObject* device, kern::Request* request);

kern::Status HfpGetRoleFromCompatibleIds(kern::DeviceObject* physical_device, uint32_t* role,
                                         uint16_t* role_mask);
kern::Status HfpSetDeviceNames(kern::DeviceObject* physical_device,
                               const lower_stack::L2CAP_CONTEXT* context);
kern::Status HfpReplaceSubstring(kern::UnicodeString* result, const kern::UnicodeString* source,
                                 const kern::UnicodeString* pattern,
                                 const kern::UnicodeString* replacement);
// The remote name as the device names show it: control bytes and 0x7F
// removed (at most 247 bytes kept), decoded as UTF-8 (invalid sequences
// become U+FFFD), as UTF-16.
std::u16string HfpDisplayName(const std::string& name_bytes);

}  // namespace qev::hfp
