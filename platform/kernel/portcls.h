// The port-class side of the kernel stand-in, as an audio adapter driver
// uses it: reference-counted objects with interface queries, adapter driver
// and device registration (the framework's part of the device extension comes
// first), the start routine called on a plug-and-play start, adapter power
// management, service groups, subdevice registration, port events, and a
// cyclic wave port that creates a miniport's streams and copies audio through
// their DMA channels each time a stream notifies it.
//
// Threads: a stream's notification (Notify) arrives from the stream's own
// DPC at DISPATCH_LEVEL; the port copies there, under the port's stream lock.
// Registration, start, power and removal run at PASSIVE_LEVEL on the
// plug-and-play caller's thread; a client opens and closes pins on its own
// thread, beside a removal that ends the subdevice.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/kernel.h"
#include "platform/os/guid.h"

namespace plat::kernel::ks {
struct FilterDescriptor;
}  // namespace plat::kernel::ks

namespace plat::kernel::port {

using Iid = plat::Guid;

extern const Iid kIidUnknown;
extern const Iid kIidAdapterPowerManagement;  // {793417D0-35FE-11D1-AD08-00A0C90AB1B0}
extern const Iid kIidPortEvents;              // {A80F29C4-5498-11D2-95D9-00C04FB925D3}
extern const Iid kIidUnregisterSubdevice;
extern const Iid kIidPortWaveCyclic;
extern const Iid kIidMiniport;
extern const Iid kIidMiniportWaveCyclic;
extern const Iid kIidMiniportWaveCyclicStream;
extern const Iid kIidDmaChannel;
extern const Iid kIidServiceSink;
extern const Iid kIidServiceGroup;
extern const Iid kIidPowerNotify;
extern const Iid kClassPortWaveCyclic;

// Every object: an interface query that adds a reference, and the count.
class Unknown {
 public:
  // STATUS_SUCCESS with *out referenced, or STATUS_INVALID_PARAMETER and *out null.
  virtual Status QueryInterface(const Iid& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~Unknown() = default;
};

// Releases and clears a reference, if any.
template <typename T>
void ReleaseAndClear(T*& pointer) {
  if (pointer != nullptr) {
    T* held = pointer;
    pointer = nullptr;
    held->Release();
  }
}

// A count starting at 1; Release deletes the object (pool memory of `tag`)
// at 0.
class RefCount {
 public:
  uint32_t Add() { return count_.fetch_add(1) + 1; }
  // Returns the count after the release.
  uint32_t Drop() { return count_.fetch_sub(1) - 1; }
  uint32_t Get() const { return count_.load(); }

 private:
  std::atomic<uint32_t> count_{1};
};

// Answers an interface query with `served` (nullptr: the interface is not
// served): a served interface gets a reference through `count`.
inline Status AnswerQuery(void** out, void* served, RefCount& count) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = served;
  if (served == nullptr) return STATUS_INVALID_PARAMETER;
  count.Add();
  return STATUS_SUCCESS;
}

// Drops a reference; the last one destroys the object in pool memory of `tag`.
template <typename T>
uint32_t ReleaseInPool(T* object, RefCount& count, uint32_t tag) {
  uint32_t left = count.Drop();
  if (left == 0) PoolDelete(object, tag);
  return left;
}

// ---- Power -----------------------------------------------------------------

using DevicePowerState = kernel::DevicePowerState;

class AdapterPowerManagement : public Unknown {
 public:
  virtual void PowerChangeState(DevicePowerState state) = 0;
  virtual Status QueryPowerChangeState(DevicePowerState state) = 0;
  virtual Status QueryDeviceCapabilities(void* capabilities) = 0;
};

class PowerNotify : public Unknown {
 public:
  virtual void PowerChangeNotify(DevicePowerState state) = 0;
};

// ---- Service groups ------------------------------------------------------------

class ServiceSink : public Unknown {
 public:
  virtual void RequestService() = 0;
};

class ServiceGroup : public ServiceSink {
 public:
  virtual Status AddMember(ServiceSink* member) = 0;
  virtual void RemoveMember(ServiceSink* member) = 0;
};

// A group that passes RequestService on to each member; one reference.
Status NewServiceGroup(ServiceGroup** out, Unknown* outer);

// ---- Port events -----------------------------------------------------------------

// A client's enabled event, as an event handler's add verb receives it.
struct EventEntry {
  plat::Guid set;
  uint32_t id = 0;
  uint32_t pin_id = 0xFFFFFFFFu;
  uint32_t node_id = 0xFFFFFFFFu;
  std::atomic<uint32_t> signalled{0};  // times the port raised it
};

class PortEvents : public Unknown {
 public:
  // The entry stays the caller's; it is on the list until RemoveEventFromEventList.
  virtual void AddEventToEventList(EventEntry* entry) = 0;
  virtual void RemoveEventFromEventList(EventEntry* entry) = 0;
  // Raises every listed entry of that set and id whose pin (when pin_event)
  // and node (when node_event) match.
  virtual void GenerateEventList(const plat::Guid* set, uint32_t event_id, bool pin_event,
                                 uint32_t pin_id, bool node_event, uint32_t node_id) = 0;
};

// ---- Streams and the wave port -----------------------------------------------------

enum class KsState : uint32_t { Stop = 0, Acquire = 1, Pause = 2, Run = 3 };

class DmaChannel : public Unknown {
 public:
  virtual Status AllocateBuffer(uint32_t size) = 0;
  virtual void FreeBuffer() = 0;
  virtual uint32_t BufferSize() = 0;
  virtual void* SystemAddress() = 0;
  // Render: the port hands `bytes` of the client's audio (source) for the
  // DMA buffer position `destination`. Capture: the port takes `bytes` for
  // the client (destination) from the DMA buffer position `source`.
  virtual void CopyTo(void* destination, const void* source, uint32_t bytes) = 0;
  virtual void CopyFrom(void* destination, const void* source, uint32_t bytes) = 0;
};

class MiniportWaveCyclicStream : public Unknown {
 public:
  virtual Status SetFormat(const uint8_t* format, uint32_t size) = 0;
  // Returns the frame size in bytes for the interval.
  virtual uint32_t SetNotificationFreq(uint32_t interval_ms, uint32_t* frame_size) = 0;
  virtual Status SetState(KsState state) = 0;
  // The current byte offset in the DMA buffer.
  virtual Status GetPosition(uint32_t* position) = 0;
  virtual void Silence(void* buffer, uint32_t bytes) = 0;
};

class PortWaveCyclic;
struct ResourceList {};  // no hardware resources in the simulated system

class MiniportWaveCyclic : public Unknown {
 public:
  // The filter the miniport describes (pins, nodes and the automation
  // tables whose handlers serve its properties); constant.
  virtual Status GetDescription(const ks::FilterDescriptor** out) = 0;
  virtual Status Init(Unknown* adapter, ResourceList* resources, PortWaveCyclic* port) = 0;
  virtual Status NewStream(MiniportWaveCyclicStream** stream, Unknown* outer, PoolType pool,
                           uint32_t pin, bool capture, const uint8_t* format, uint32_t format_size,
                           DmaChannel** dma, ServiceGroup** group) = 0;
};

class UnregisterSubdevice : public Unknown {
 public:
  virtual Status Unregister(DeviceObject* device, Unknown* subdevice) = 0;
};

// One open pin of the port: a stream of the miniport and the client's side
// of its audio.
class PortStream {
 public:
  virtual ~PortStream() = default;
  virtual Status SetState(KsState state) = 0;
  // Render: bytes the client plays (silence when none are queued).
  virtual void QueueRenderBytes(const std::vector<uint8_t>& bytes) = 0;
  // Capture: bytes the client has received so far (taken out).
  virtual std::vector<uint8_t> TakeCapturedBytes() = 0;
  virtual MiniportWaveCyclicStream* stream() = 0;
};

class PortWaveCyclic : public Unknown {
 public:
  // Binds the miniport (the port keeps a reference and calls its Init).
  virtual Status Init(DeviceObject* device, Request* start, Unknown* miniport, Unknown* adapter,
                      ResourceList* resources) = 0;
  // A stream asks the port to copy: called from the stream's DPC.
  virtual void Notify(ServiceGroup* group) = 0;
  // Opens a pin as a client would (the port asks the miniport for the
  // stream, gives it a 10 ms notification interval and a DMA buffer).
  // STATUS_INVALID_PARAMETER once the subdevice has ended; a pin opened as
  // it ends keeps what it uses (its stream keeps the miniport).
  virtual Status OpenPin(uint32_t pin, bool capture, const uint8_t* format, uint32_t format_size,
                         std::unique_ptr<PortStream>* out) = 0;
  // The bound miniport, no reference; nullptr once the subdevice has ended.
  virtual MiniportWaveCyclic* Miniport() = 0;
};

// A new port of the class (only kClassPortWaveCyclic); one reference.
Status NewPort(Unknown** out, const plat::Guid& class_id);

// ---- Adapter drivers ---------------------------------------------------------------

using StartDeviceRoutine = Status (*)(DeviceObject* device, Request* start,
                                      ResourceList* resources);

// The framework's part at the start of every adapter device's extension.
inline constexpr size_t kReservedExtensionSize = 64;

// Installs the framework's dispatch routines for every major function and
// the add-device routine.
Status InitializeAdapterDriver(DriverObject* driver, const std::wstring& registry_path,
                               AddDeviceRoutine add_device);
// Creates the functional device above `physical` with an extension of
// kReservedExtensionSize + extension_size bytes (the driver's part behind
// the framework's).
Status AddAdapterDevice(DriverObject* driver, DeviceObject* physical, StartDeviceRoutine start,
                        uint32_t max_subdevices, size_t extension_size);
// The driver's part of the extension.
void* DriverExtension(DeviceObject* device);
// The framework's dispatch: plug-and-play start calls the start routine,
// removal unregisters what is left and deletes the device; power requests
// reach the adapter's power management.
//
// A handle names a subdevice's filter by its file name ("\\" and the name
// the subdevice was registered under); without a file name it is the
// adapter device's own. The create of a filter handle fails with
// STATUS_OBJECT_NAME_NOT_FOUND while no such subdevice is registered.
// Property requests (ks::IOCTL_KS_PROPERTY) on a filter handle go to the
// filter's miniport: a node's property (KSPROPERTY_TYPE_TOPOLOGY) to the
// automation table of the node it names, any other to the filter's own
// table; the item's handler gets the instance data that follows the
// identifier and the output buffer as the value, and its value length is
// the request's byte count. A property the table does not hold, a node the
// filter does not have, or a verb the item does not serve: STATUS_NOT_FOUND;
// an identifier cut short: STATUS_INVALID_BUFFER_SIZE; flags that are not
// exactly one of GET, SET and BASICSUPPORT: STATUS_INVALID_PARAMETER; a
// property request on a handle that names no filter, and any other request:
// STATUS_INVALID_DEVICE_REQUEST.
Status DispatchIrp(DeviceObject* device, Request* request);
Status RegisterAdapterPowerManagement(Unknown* adapter, DeviceObject* device);
Status RegisterSubdevice(DeviceObject* device, const std::wstring& name, Unknown* port);

// The simulated system's side.
// A registered subdevice's port (referenced), nullptr when none.
Unknown* FindSubdevice(DeviceObject* device, const std::wstring& name);
// Sends a power change to the adapter's registered power management.
Status ChangeDevicePower(DeviceObject* device, DevicePowerState state);

}  // namespace plat::kernel::port
