// The remote-control filter driver: a filter device on a remote device's
// AVRCP device stack, between the profile driver above it and the Bluetooth
// stack below. It watches the L2CAP transfers the profile driver submits:
//   - the remote's registration for play-status notifications never reaches
//     the profile driver (it receives an empty transfer); the filter answers
//     it with an INTERIM response carrying the current play status, and with
//     a CHANGED response at the next play-state notification;
//   - the profile driver's GetPlayStatus answers leave marked as playing
//     while the known state is playing.
// Every other request passes through unchanged. The play state comes from
// the play-state notifier, which notifies the callback object
// "\Callback\qevavrcp" with the address of one state byte (2: playing).
//
// Entry points for a host: DriverEntry fills the driver object (add-device
// routine and dispatch routines); the system adds the filter above a node
// with AvFltEvtDeviceAdd, which does all the device's set-up; a plug-and-play
// removal runs AvFltEvtDeviceCleanup and deletes the device.
//
// Threads: requests arrive on their senders' threads, several at once (a
// parallel queue); completions of incoming transfers may run at
// DISPATCH_LEVEL, concurrently with the notifier's callback. The four fields
// of the play-status exchange are changed together under `lock`, and each
// frame to send is copied under it into its own work item. Frames are sent
// only from work items at PASSIVE_LEVEL (the transfer waits for the stack),
// one after another.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/kernel/io.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/work_item.h"
#include "win_audio/bin/qevavflt/avflt_frames.h"
#include "win_audio/bin/qevhfp/lower_stack/l2cap.h"

namespace qev::avflt {

namespace kern = plat::kernel;

inline constexpr wchar_t kCallbackName[] = L"\\Callback\\qevavrcp";
// Pool tag of the work items' contexts.
inline constexpr uint32_t kWorkItemTag = kern::PoolTag("avfW");

struct FILTER_EXTENSION {
  kern::DeviceObject* device = nullptr;
  kern::DeviceObject* io_target = nullptr;  // the device below; requests go there
  kern::SpinLock lock;
  uint8_t state = 0;        // guarded by lock; last byte of the notifier
  uint8_t pending = 0;      // guarded by lock; 1 while a registration awaits CHANGED
  void* channel = nullptr;  // guarded by lock; channel of the last registration
  uint8_t label = 0;        // guarded by lock; its transaction label
  std::shared_ptr<kern::CallbackObject> callback_object;
  kern::CallbackObject::Registration callback_registration = 0;
  lower_stack::L2CAP_CONTEXT library;  // with the remote device's information
  bool library_initialized = false;
  kern::WorkItemQueue work_items;  // the device's work items (the frames to send)
};

// One frame to send: pool memory (kWorkItemTag), freed after its send.
struct WORKITEM_CONTEXT {
  kern::DeviceObject* device = nullptr;
  void* channel = nullptr;
  PlayStatusResponse frame{};
  uint32_t frame_length = 0;
};

FILTER_EXTENSION* AvFltGetExtension(kern::DeviceObject* device);

kern::Status DriverEntry(kern::DriverObject* driver, const std::wstring* registry_path);
kern::Status AvFltEvtDeviceAdd(kern::DriverObject* driver, kern::DeviceObject* physical_device);
void AvFltEvtDeviceCleanup(FILTER_EXTENSION* extension);

kern::Status AvFltEvtIoDeviceControl(kern::DeviceObject* device, kern::Request* request);
kern::Status AvFltEvtIoInternalDeviceControl(kern::DeviceObject* device, kern::Request* request);
kern::Status AvFltDispatchPnp(kern::DeviceObject* device, kern::Request* request);
kern::Status AvFltSendAndForget(kern::DeviceObject* device, kern::Request* request);
kern::Status AvFltForwardWithCompletion(kern::DeviceObject* device, kern::Request* request);
kern::Status AvFltAclInCompletion(kern::DeviceObject* device, kern::Request* request,
                                  void* context);

// Registered on the callback object: `argument1` is the address of the state byte.
void AvrcpStateCallback(void* context, void* argument1, void* argument2);

// Queues one frame for sending on `channel`; its status (a work item that
// cannot be made drops the frame).
kern::Status AvFltSendWorkItem(kern::DeviceObject* device, void* channel,
                               const PlayStatusResponse& frame);
void AvFltSendWorkItemFunc(WORKITEM_CONTEXT* item);

}  // namespace qev::avflt
