/*
 * Ties the wave port, the driver's adapter and at most one stream per direction together through a
 * reference-counted miniport. Init has to succeed first: it collects the adapter, the service
 * group and the port's event interface, which the stream, notify and jack paths then use.
 * NewStream builds a stream that claims its direction's place through EnterStream and gives it up
 * through LeaveStream, while the power path reads the same places under the same spin lock. Stream
 * timers come back through NotifyPort, and link changes leave as a jack event on the port's list.
 */
#include "win_audio/bin/qevhfp/port/hfp_miniport.h"

#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"
#include "win_audio/bin/qevhfp/port/hfp_wave_stream.h"

namespace qev::hfp {

using namespace plat;  // NTSTATUS values

const port::Iid IID_IQEVMiniportWaveCyclic{
    0x1730A0A9, 0xAF79, 0x4A18, {0xA1, 0x4D, 0x55, 0x8D, 0x9F, 0x06, 0xA6, 0xC5}};
const plat::Guid KSEVENTSETID_PinCapsChange{
    0xDD4F192E, 0x3B78, 0x49AD, {0xA5, 0x34, 0x2C, 0x31, 0x5B, 0x82, 0x20, 0x00}};

namespace {
constexpr const char* kTrace = "qevhfp";
using driver_trace::Trace;
constexpr uint32_t kJackPin = 3;  // the render bridge carries the jack
}  // namespace

kern::Status NewQEVMiniportWaveCyclic(port::Unknown** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  // The pool tag given here has to match the one Release passes when the last reference goes.
  auto* miniport = kern::PoolNew<QEVMiniportWaveCyclic>(kern::PoolType::NonPaged, kHfpPoolTag);
  if (miniport == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *out = static_cast<port::MiniportWaveCyclic*>(miniport);
  return STATUS_SUCCESS;
}

kern::Status QEVMiniportWaveCyclic::QueryInterface(const port::Iid& iid, void** out) {
  void* served = nullptr;
  if (iid == port::kIidUnknown || iid == port::kIidMiniport ||
      iid == port::kIidMiniportWaveCyclic || iid == IID_IQEVMiniportWaveCyclic) {
    // The cast comes before the pointer turns into void*, because the object has two interface
    // bases at different addresses. An unlisted interface leaves served null.
    served = static_cast<port::MiniportWaveCyclic*>(this);
  } else if (iid == port::kIidPowerNotify) {
    served = static_cast<port::PowerNotify*>(this);
  }
  return port::AnswerQuery(out, served, count_);
}

uint32_t QEVMiniportWaveCyclic::Release() { return port::ReleaseInPool(this, count_, kHfpPoolTag); }

QEVMiniportWaveCyclic::~QEVMiniportWaveCyclic() {
  port::ReleaseAndClear(port_events_);
  port::ReleaseAndClear(service_group_);
  port::ReleaseAndClear(adapter_);
  port::ReleaseAndClear(port_);
}

kern::Status QEVMiniportWaveCyclic::Init(port::Unknown* adapter, port::ResourceList*,
                                         port::PortWaveCyclic* wave_port) {
  if (adapter == nullptr || wave_port == nullptr) return STATUS_INVALID_PARAMETER;
  {
    kern::SpinLockGuard held(streams_lock_);
    render_stream_ = nullptr;
    capture_stream_ = nullptr;
  }
  void* found = nullptr;
  kern::Status status = adapter->QueryInterface(IID_IQEVAdapter, &found);
  // The reference that QueryInterface returned is kept in adapter_, so no AddRef follows;
  // port_events_ gets its reference the same way.
  if (NtSuccess(status)) {
    adapter_ = static_cast<IQEVAdapter*>(found);
    adapter_->SetMiniport(this);
    status = port::NewServiceGroup(&service_group_, nullptr);
  }
  if (NtSuccess(status)) {
    status = wave_port->QueryInterface(port::kIidPortEvents, &found);
    if (NtSuccess(status)) port_events_ = static_cast<port::PortEvents*>(found);
  }
  // Undoes whatever was reached, so a failed Init holds no references. adapter_ is still null if
  // the first query failed, hence the test before the adapter is told to forget this miniport.
  if (!NtSuccess(status)) {
    port::ReleaseAndClear(port_events_);
    port::ReleaseAndClear(service_group_);
    if (adapter_ != nullptr) adapter_->SetMiniport(nullptr);
    port::ReleaseAndClear(adapter_);
    return status;
  }
  // Taken after the last step that can fail, which is why the failure path above has no port
  // reference to drop.
  wave_port->AddRef();
  port_ = wave_port;
  return STATUS_SUCCESS;
}

kern::Status QEVMiniportWaveCyclic::NewStream(port::MiniportWaveCyclicStream** stream,
                                              port::Unknown* outer, kern::PoolType, uint32_t,
                                              bool capture, const uint8_t* format,
                                              uint32_t format_size, port::DmaChannel** dma,
                                              port::ServiceGroup** group) {
  if (stream == nullptr || format == nullptr || dma == nullptr || group == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  {
    kern::SpinLockGuard held(streams_lock_);
    // The stream takes its place as it initialises; a pin opened beside
    // this one may take it first (InitializeStream then fails alike).
    if (StreamLocked(capture) != nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  }
  QEVMiniportWaveCyclicStream* created = nullptr;
  kern::Status status = NewQEVMiniportWaveCyclicStream(outer, &created);
  // The lock is free again by now, so the check above only fails early; the claim made during
  // initialisation decides between two pins opening at once.
  if (NtSuccess(status)) status = created->InitializeStream(this, capture, format, format_size);
  if (!NtSuccess(status)) {
    if (created != nullptr) created->Release();
    return status;
  }
  // The one object goes out through two pointers, stream and DMA channel, and the caller releases
  // each: creation's reference covers one, this covers the other.
  created->AddRef();
  *stream = created;
  *dma = created;
  // The caller gets a reference of its own; the miniport keeps the one it took in Init.
  service_group_->AddRef();
  *group = service_group_;
  return STATUS_SUCCESS;
}

bool QEVMiniportWaveCyclic::EnterStream(bool capture, QEVMiniportWaveCyclicStream* stream) {
  kern::SpinLockGuard held(streams_lock_);
  // A reference to the member itself, so the assignment below fills the place. Test and set share
  // one hold of the lock, so two streams can't both find it empty.
  QEVMiniportWaveCyclicStream*& place = StreamLocked(capture);
  if (place != nullptr) return false;
  place = stream;
  return true;
}

void QEVMiniportWaveCyclic::LeaveStream(bool capture, QEVMiniportWaveCyclicStream* stream) {
  kern::SpinLockGuard held(streams_lock_);
  QEVMiniportWaveCyclicStream*& place = StreamLocked(capture);
  // A stream that lost the race in EnterStream also ends; without this comparison it would evict
  // the stream that holds the place.
  if (place == stream) place = nullptr;
}

port::MiniportWaveCyclicStream* QEVMiniportWaveCyclic::GetCaptureStream() {
  kern::SpinLockGuard held(streams_lock_);
  return capture_stream_;
}

port::MiniportWaveCyclicStream* QEVMiniportWaveCyclic::GetRenderStream() {
  kern::SpinLockGuard held(streams_lock_);
  return render_stream_;
}

bool QEVMiniportWaveCyclic::AnyStreamRunning() {
  // Under the lock a stream in its place is not yet gone: its end leaves the
  // place first.
  kern::SpinLockGuard held(streams_lock_);
  for (const QEVMiniportWaveCyclicStream* stream : {capture_stream_, render_stream_}) {
    if (stream != nullptr && stream->state() == port::KsState::Run) return true;
  }
  return false;
}

void QEVMiniportWaveCyclic::NotifyPort() {
  if (port_ != nullptr) port_->Notify(service_group_);
}

void QEVMiniportWaveCyclic::PowerChangeNotify(port::DevicePowerState state) {
  // The enumeration counts from 1 for D0, so a value of 4 prints as D3.
  Trace(kTrace, driver_trace::kInfo, "miniport power state D%u", static_cast<unsigned>(state) - 1);
}

kern::Status QEVMiniportWaveCyclic::AddJackEvent(port::EventEntry* entry) {
  if (port_events_ == nullptr || entry == nullptr) return STATUS_INVALID_PARAMETER;
  port_events_->AddEventToEventList(entry);
  return STATUS_SUCCESS;
}

kern::Status QEVMiniportWaveCyclic::NotifyJackInfoChange() {
  if (port_events_ == nullptr || adapter_ == nullptr || adapter_->GetEngineContext() == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // The event is dropped, not kept for later, yet the caller sees success.
  if (adapter_->GetEngineContext()->low_power.load() != 0) {
    Trace(kTrace, driver_trace::kWarning, "jack change not raised in low power");
    return STATUS_SUCCESS;
  }
  // Limits the event to clients listening on pin 3: the pin flag is true, the node flag is false,
  // and the all-ones node number names no node.
  port_events_->GenerateEventList(&KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_JACKINFOCHANGE, true,
                                  kJackPin, false, 0xFFFFFFFFu);
  return STATUS_SUCCESS;
}

}  // namespace qev::hfp
