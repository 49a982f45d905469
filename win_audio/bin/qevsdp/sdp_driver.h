// The SDP driver: a function driver on the Bluetooth stack's device node. It
// owns our service records on the local radio (the start-up audio record
// while the device runs; a hands-free-unit and a message-notification-server
// record on request, one of each type at most) and answers look-ups of a
// remote service's RFCOMM channel and supported features for the service,
// through the device controls of platform/interfaces/qevsdp.h on its device
// "\\.\QEVSDP0" (the link kSymbolicLinkName).
//
// Entry points for a host: DriverEntry fills the driver object (add-device
// routine, dispatch routines for create, close, device controls and plug and
// play); the system adds a device above a node with SdpDrvEvtDeviceAdd and
// starts it with a plug-and-play start, which initialises the lower-stack
// library and publishes the start-up record; the removal withdraws every
// record and closes the library.
//
// Threads: device controls run on their senders' threads, several at once,
// at PASSIVE_LEVEL (they wait on the Bluetooth stack). A look-up uses only
// its own request's address and changes nothing in the device context.
// Register and unregister hold records_mutex, which guards the record slots.
// Start and removal come from the plug-and-play side, never during a control.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/kernel/io.h"
#include "win_audio/bin/qevhfp/lower_stack/l2cap.h"

namespace qev::sdp {

namespace kern = plat::kernel;

inline constexpr char16_t kSymbolicLinkName[] = u"\\DosDevices\\QevSDP0";
inline constexpr uint32_t kDriverVersion = 1;
// Record types (SdpRecordType): 0 message-notification server, 1 hands-free unit.
inline constexpr uint32_t kRecordTypeCount = 2;
// Pool tag of record streams and search answers.
inline constexpr uint32_t kStreamTag = lower_stack::kBrbPoolTag;
// Features answered for a message-access look-up that failed for any reason.
inline constexpr uint32_t kDefaultMapFeatures = 0x1F;

struct RecordSlot {
  uint8_t* stream = nullptr;  // pool memory, kStreamTag
  uint32_t length = 0;
  uint64_t handle = 0;  // 0: not published
};

struct DEVICE_CONTEXT {
  kern::DriverObject* driver = nullptr;
  kern::DeviceObject* device = nullptr;
  kern::DeviceObject* io_target = nullptr;  // the device below; other controls go there
  lower_stack::L2CAP_CONTEXT library;       // initialised without remote information
  RecordSlot startup;
  std::mutex records_mutex;
  std::array<RecordSlot, kRecordTypeCount> records;  // guarded by records_mutex
};

DEVICE_CONTEXT* SdpDrvGetContext(kern::DeviceObject* device);

kern::Status DriverEntry(kern::DriverObject* driver, const std::wstring* registry_path);
kern::Status SdpDrvEvtDeviceAdd(kern::DriverObject* driver, kern::DeviceObject* physical_device);
kern::Status SdpDrvEvtSelfManagedIoInit(DEVICE_CONTEXT* context);
void SdpDrvEvtDeviceCleanup(DEVICE_CONTEXT* context);

kern::Status SdpDrvDispatchCreateClose(kern::DeviceObject* device, kern::Request* request);
kern::Status SdpDrvDispatchPnp(kern::DeviceObject* device, kern::Request* request);
kern::Status SdpDrvEvtIoDeviceControl(kern::DeviceObject* device, kern::Request* request);

// Builds the record a 12-byte record request asks for into *stream (pool
// memory the caller frees with kStreamTag) and *length. The caller holds
// records_mutex: a type already published is refused.
kern::Status SdpDrvBuildRecord(DEVICE_CONTEXT* context, const uint8_t* request, uint8_t** stream,
                               uint32_t* length);
// Withdraws the record of a type, when published; a withdrawal the stack
// refuses leaves it published and is the result.
kern::Status SdpDrvRemoveRecord(DEVICE_CONTEXT* context, uint32_t type);

// Look-ups of a remote service by its UUID16; 0 on failure.
kern::Status SdpDrvGetRfcommChannel(DEVICE_CONTEXT* context, uint64_t remote, uint16_t uuid16,
                                    uint8_t* channel);
kern::Status SdpDrvGetSupportedFeatures(DEVICE_CONTEXT* context, uint64_t remote, uint16_t uuid16,
                                        uint32_t* features);

}  // namespace qev::sdp
