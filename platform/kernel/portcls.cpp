/*
 * Connects a driver's audio adapter to its clients: it keeps state for each adapter device,
 * answers requests sent to that device and moves audio between open pins and a miniport's DMA
 * buffer. AddAdapterDevice creates the state, and the driver then registers named ports in it.
 * DispatchIrp takes a property request from the handle's file name to the port, its miniport and
 * the handler in the filter descriptor. OpenPin makes a stream object, and each Notify for its
 * service group copies up to the stream's current position. Reference counts keep objects alive
 * across calls, which are mostly made after a registry mutex is let go.
 */
#include "platform/kernel/portcls.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/kernel/ks.h"
#include "platform/kernel/power.h"

namespace plat::kernel::port {

// Identifiers of the stand-in's own interfaces are ours; the two the driver
// compares with published values keep them.
const Iid kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const Iid kIidAdapterPowerManagement{
    0x793417D0, 0x35FE, 0x11D1, {0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0}};
const Iid kIidPortEvents{
    0xA80F29C4, 0x5498, 0x11D2, {0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
const Iid kIidUnregisterSubdevice{
    0xB6B6385D, 0xEBB4, 0x4A51, {0xA1, 0x44, 0x55, 0x9B, 0xDE, 0xF0, 0xFC, 0x30}};
const Iid kIidPortWaveCyclic{
    0x9ECCABA9, 0x9D56, 0x4F87, {0xBF, 0xCA, 0x2A, 0xC6, 0x45, 0x8D, 0xCD, 0xAB}};
const Iid kIidMiniport{
    0xB0CD9C51, 0xC377, 0x4FDD, {0xB5, 0xFB, 0xD6, 0x25, 0x11, 0x27, 0x6A, 0xB4}};
const Iid kIidMiniportWaveCyclic{
    0x5FBB8655, 0x6894, 0x4A4F, {0xBF, 0x00, 0xC9, 0x6D, 0x63, 0xF5, 0x85, 0x33}};
const Iid kIidMiniportWaveCyclicStream{
    0x80C2E83F, 0x9290, 0x4A11, {0x89, 0x26, 0x21, 0x72, 0xE0, 0x93, 0x10, 0xB2}};
const Iid kIidDmaChannel{
    0x53360946, 0x5689, 0x4825, {0xBA, 0xBA, 0x23, 0xA1, 0x48, 0x34, 0x55, 0xD9}};
const Iid kIidServiceSink{
    0x664F5325, 0x2E9B, 0x4158, {0xB1, 0x50, 0x8C, 0xC7, 0xC8, 0xFC, 0xB0, 0xBA}};
const Iid kIidServiceGroup{
    0xF9F3F6B5, 0xED15, 0x4ABC, {0xB8, 0xDE, 0x61, 0x09, 0xF3, 0x40, 0x69, 0x25}};
const Iid kIidPowerNotify{
    0x174FDC95, 0x95F1, 0x49C1, {0xAC, 0xAA, 0x24, 0x2B, 0x6A, 0xD8, 0xCB, 0xC3}};
const Iid kClassPortWaveCyclic{
    0x81F4932F, 0x3B81, 0x4E33, {0xA8, 0x13, 0xBF, 0xCC, 0x77, 0x9E, 0x73, 0x3C}};

namespace {

// Passed when objects here are made in the pool and again when they are freed, so both ends name
// the same tag.
constexpr uint32_t kTag = PoolTag("KPcl");
// Bytes asked of the DMA channel for each opened pin. Copy works with what BufferSize reports, not
// with this figure.
constexpr uint32_t kDmaBufferRequest = 1920;
constexpr uint32_t kNotificationMs = 10;

// ---- Service group ---------------------------------------------------------------

class ServiceGroupImpl final : public ServiceGroup {
 public:
  Status QueryInterface(const Iid& iid, void** out) override {
    bool served = iid == kIidUnknown || iid == kIidServiceSink || iid == kIidServiceGroup;
    return AnswerQuery(out, served ? static_cast<ServiceGroup*>(this) : nullptr, count_);
  }
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return ReleaseInPool(this, count_, kTag); }
  void RequestService() override {
    // The calls run on a copy of the list, with the mutex free, so a member may call AddMember or
    // RemoveMember from its RequestService. With the mutex held, that would deadlock, as
    // std::mutex is not recursive.
    std::vector<ServiceSink*> members;
    {
      std::lock_guard<std::mutex> held(mutex_);
      members = members_;
    }
    for (ServiceSink* member : members) member->RequestService();
  }
  Status AddMember(ServiceSink* member) override {
    if (member == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> held(mutex_);
    // One reference per list entry. Duplicates are not filtered: a member added twice is called
    // twice per request and needs two RemoveMember calls.
    member->AddRef();
    members_.push_back(member);
    return STATUS_SUCCESS;
  }
  void RemoveMember(ServiceSink* member) override {
    bool found = false;
    {
      std::lock_guard<std::mutex> held(mutex_);
      auto it = std::find(members_.begin(), members_.end(), member);
      if (it != members_.end()) {
        members_.erase(it);
        found = true;
      }
    }
    // Released after the mutex is dropped, since the last release may run the member's destructor,
    // which could call back into this group. A member that was not in the list had no reference
    // here, so none is dropped.
    if (found) member->Release();
  }
  ~ServiceGroupImpl() override {
    // Drops the references of members that were never removed.
    for (ServiceSink* member : members_) member->Release();
  }

 private:
  RefCount count_;
  std::mutex mutex_;
  std::vector<ServiceSink*> members_;
};

// ---- The wave port ------------------------------------------------------------------

class WaveCyclicPort;

// One open pin. It takes over the stream, DMA channel and group references that NewStream handed
// out, plus the port reference added by OpenPin, and gives them all back in its destructor.
class PortStreamImpl final : public PortStream {
 public:
  PortStreamImpl(WaveCyclicPort* port, MiniportWaveCyclicStream* stream, DmaChannel* dma,
                 ServiceGroup* group, bool capture)
      : port_(port), stream_(stream), dma_(dma), group_(group), capture_(capture) {}
  ~PortStreamImpl() override;
  Status SetState(KsState state) override { return stream_->SetState(state); }
  void QueueRenderBytes(const std::vector<uint8_t>& bytes) override {
    std::lock_guard<std::mutex> held(mutex_);
    render_.insert(render_.end(), bytes.begin(), bytes.end());
  }
  std::vector<uint8_t> TakeCapturedBytes() override {
    std::lock_guard<std::mutex> held(mutex_);
    // Hands over everything captured so far and leaves an empty buffer, so no byte is returned
    // twice.
    return std::exchange(captured_, {});
  }
  MiniportWaveCyclicStream* stream() override { return stream_; }

  ServiceGroup* group() const { return group_; }
  // Copies between the client's side and the DMA channel up to the
  // stream's position.
  void Copy();

 private:
  // Call with mutex_ held: it changes render_ or captured_ without locking.
  void CopyChunk(uint8_t* base, uint32_t offset, uint32_t bytes);

  WaveCyclicPort* const port_;
  MiniportWaveCyclicStream* const stream_;
  DmaChannel* const dma_;
  ServiceGroup* const group_;
  const bool capture_;
  std::mutex mutex_;
  // Byte offset in the DMA buffer where the next Copy starts. It is only set to positions below
  // the buffer size.
  uint32_t last_position_ = 0;     // guarded by mutex_
  std::deque<uint8_t> render_;     // guarded by mutex_
  std::vector<uint8_t> captured_;  // guarded by mutex_
};

// The port and its miniport refer to each other, so counts alone would not free them;
// ReleaseChildren breaks the loop. Three mutexes guard the miniport, the streams and the events
// separately. Notify takes a stream's own mutex while holding streams_mutex_, so code holding a
// stream's mutex must not take streams_mutex_.
class WaveCyclicPort final : public PortWaveCyclic, public PortEvents, public UnregisterSubdevice {
 public:
  // Each base interface has its own address inside the object, so the cast to the exact interface
  // must come before the pointer becomes void*. Returning plain `this` would give callers the
  // wrong function table.
  Status QueryInterface(const Iid& iid, void** out) override {
    void* served = nullptr;
    if (iid == kIidUnknown || iid == kIidPortWaveCyclic) {
      served = static_cast<PortWaveCyclic*>(this);
    } else if (iid == kIidPortEvents) {
      served = static_cast<PortEvents*>(this);
    } else if (iid == kIidUnregisterSubdevice) {
      served = static_cast<UnregisterSubdevice*>(this);
    }
    return AnswerQuery(out, served, count_);
  }
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return ReleaseInPool(this, count_, kTag); }

  Status Init(DeviceObject* device, Request*, Unknown* miniport, Unknown* adapter,
              ResourceList* resources) override {
    if (device == nullptr || miniport == nullptr) return STATUS_INVALID_PARAMETER;
    void* found = nullptr;
    // The reference gained by this query becomes the one miniport_ holds, which is why success
    // adds none and a failed Init releases it.
    Status status = miniport->QueryInterface(kIidMiniportWaveCyclic, &found);
    if (!NtSuccess(status)) return status;
    auto* wave = static_cast<MiniportWaveCyclic*>(found);
    status = wave->Init(adapter, resources, this);
    if (!NtSuccess(status)) {
      wave->Release();
      return status;
    }
    device_ = device;
    std::lock_guard<std::mutex> held(miniport_mutex_);
    // Stored only after the miniport's own Init succeeded, so OpenPin and property requests never
    // meet a miniport that is still being set up. Until then ReferenceMiniport returns null.
    miniport_ = wave;
    return STATUS_SUCCESS;
  }

  void Notify(ServiceGroup* group) override {
    // Held through the copies. A stream being destroyed must pass Forget, which waits for this
    // mutex, so its DMA buffer is not freed while Copy uses it. Opening or closing a pin from
    // inside a copy would deadlock.
    std::lock_guard<std::mutex> held(streams_mutex_);
    for (PortStreamImpl* stream : streams_) {
      if (stream->group() == group) stream->Copy();
    }
  }

  Status OpenPin(uint32_t pin, bool capture, const uint8_t* format, uint32_t format_size,
                 std::unique_ptr<PortStream>* out) override {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    // The subdevice may end meanwhile: the open holds the miniport until
    // its stream (which keeps the miniport) is made.
    MiniportWaveCyclic* miniport = ReferenceMiniport();
    if (miniport == nullptr) return STATUS_INVALID_PARAMETER;
    MiniportWaveCyclicStream* stream = nullptr;
    DmaChannel* dma = nullptr;
    ServiceGroup* group = nullptr;
    Status status = miniport->NewStream(&stream, nullptr, PoolType::NonPaged, pin, capture, format,
                                        format_size, &dma, &group);
    miniport->Release();
    if (!NtSuccess(status)) return status;
    // From here a failure must undo NewStream: group, channel and stream are released by hand,
    // because no PortStreamImpl owns them yet. The caller's `out` is written only on success.
    status = dma->AllocateBuffer(kDmaBufferRequest);
    if (!NtSuccess(status)) {
      ReleaseAndClear(group);
      ReleaseAndClear(dma);
      ReleaseAndClear(stream);
      return status;
    }
    uint32_t frame = 0;
    stream->SetNotificationFreq(kNotificationMs, &frame);
    auto opened = std::make_unique<PortStreamImpl>(this, stream, dma, group, capture);
    {
      std::lock_guard<std::mutex> held(streams_mutex_);
      // From now on Notify can find the stream, so it is listed only once its buffer exists.
      streams_.push_back(opened.get());
    }
    AddRef();  // each open pin keeps the port
    *out = std::move(opened);
    return STATUS_SUCCESS;
  }

  MiniportWaveCyclic* Miniport() override {
    // Lends the pointer without a reference, unlike ReferenceMiniport, so it is good only while
    // the port keeps its miniport.
    std::lock_guard<std::mutex> held(miniport_mutex_);
    return miniport_;
  }
  // The bound miniport with a reference the caller drops; null once the
  // subdevice has ended.
  MiniportWaveCyclic* ReferenceMiniport() {
    std::lock_guard<std::mutex> held(miniport_mutex_);
    // The reference is added under the mutex; otherwise ReleaseChildren could drop the last one
    // between reading the pointer and AddRef.
    if (miniport_ != nullptr) miniport_->AddRef();
    return miniport_;
  }

  void Forget(PortStreamImpl* stream) {
    std::lock_guard<std::mutex> held(streams_mutex_);
    std::erase(streams_, stream);
  }

  // Port events.
  void AddEventToEventList(EventEntry* entry) override {
    if (entry == nullptr) return;
    std::lock_guard<std::mutex> held(events_mutex_);
    // Only the pointer is kept, so an entry must be removed before its memory goes. An entry added
    // twice is listed twice and counted twice per match, while one removal erases both.
    events_.push_back(entry);
  }
  void RemoveEventFromEventList(EventEntry* entry) override {
    std::lock_guard<std::mutex> held(events_mutex_);
    std::erase(events_, entry);
  }
  void GenerateEventList(const plat::Guid* set, uint32_t event_id, bool pin_event, uint32_t pin_id,
                         bool node_event, uint32_t node_id) override {
    // The id must match; the other filters apply only when asked for. With a null set, event_id 1,
    // pin_event false, node_event true and node_id 3, each entry with id 1 on node 3 is signalled,
    // whatever its set or pin. Signalling raises a counter, so repeated events add up.
    std::lock_guard<std::mutex> held(events_mutex_);
    for (EventEntry* entry : events_) {
      if (set != nullptr && entry->set != *set) continue;
      if (entry->id != event_id) continue;
      if (pin_event && entry->pin_id != pin_id) continue;
      if (node_event && entry->node_id != node_id) continue;
      entry->signalled.fetch_add(1);
    }
  }

  // Unregistering ends the subdevice: the port lets go of its miniport,
  // which breaks the miniport's reference back to the port.
  Status Unregister(DeviceObject*, Unknown* subdevice) override;
  // Can be called again without effect, as the first call leaves miniport_ null. The caller needs
  // its own reference to the port: releasing the miniport may drop the miniport's reference to
  // this object. That release happens outside the mutex because it can lead back into the port.
  void ReleaseChildren() {
    MiniportWaveCyclic* miniport = nullptr;
    {
      std::lock_guard<std::mutex> held(miniport_mutex_);
      miniport = std::exchange(miniport_, nullptr);
    }
    ReleaseAndClear(miniport);
  }
  ~WaveCyclicPort() override { ReleaseChildren(); }

 private:
  RefCount count_;
  DeviceObject* device_ = nullptr;
  std::mutex miniport_mutex_;  // guards miniport_ against its release
  MiniportWaveCyclic* miniport_ = nullptr;
  std::mutex streams_mutex_;
  // Not owned: whoever opened the pin owns the stream, which takes itself off this list through
  // Forget when destroyed.
  std::vector<PortStreamImpl*> streams_;  // guarded by streams_mutex_
  std::mutex events_mutex_;
  std::vector<EventEntry*> events_;  // guarded by events_mutex_
};

// The order matters. The stream stops first, then Forget ensures no Notify is using it or will
// find it again, and only then is the buffer freed and the channel released. The port goes last,
// since this may be its final reference.
PortStreamImpl::~PortStreamImpl() {
  stream_->SetState(KsState::Stop);
  port_->Forget(this);
  dma_->FreeBuffer();
  dma_->Release();
  group_->Release();
  stream_->Release();
  port_->Release();
}

void PortStreamImpl::CopyChunk(uint8_t* base, uint32_t offset, uint32_t bytes) {
  if (bytes == 0) return;
  if (capture_) {
    // Capture appends to what the client has not yet taken, so the buffer grows until
    // TakeCapturedBytes empties it.
    size_t at = captured_.size();
    captured_.resize(at + bytes);
    dma_->CopyFrom(captured_.data() + at, base + offset, bytes);
    return;
  }
  // Starts as zeros so that a short queue still fills the whole chunk. For 480 bytes with 300
  // queued, 300 are taken and 180 zeros follow, which overwrites old audio in the ring instead of
  // letting it play again.
  std::vector<uint8_t> source(bytes, 0);
  size_t take = std::min<size_t>(bytes, render_.size());
  std::copy(render_.begin(), render_.begin() + static_cast<std::ptrdiff_t>(take), source.begin());
  render_.erase(render_.begin(), render_.begin() + static_cast<std::ptrdiff_t>(take));
  dma_->CopyTo(base + offset, source.data(), bytes);
}

void PortStreamImpl::Copy() {
  uint32_t position = 0;
  if (!NtSuccess(stream_->GetPosition(&position))) return;
  uint32_t size = dma_->BufferSize();
  auto* base = static_cast<uint8_t*>(dma_->SystemAddress());
  if (size == 0 || position >= size) return;
  std::lock_guard<std::mutex> held(mutex_);
  // The buffer is a ring, and the span since the last copy is what the stream has just passed:
  // capture reads it, render refills it for the next lap. With size 1920, last position 1600 and
  // position 160, the copy takes 320 bytes at 1600 and then 160 at 0. An unchanged position copies
  // nothing.
  if (position >= last_position_) {
    CopyChunk(base, last_position_, position - last_position_);
  } else {
    CopyChunk(base, last_position_, size - last_position_);
    CopyChunk(base, 0, position);
  }
  last_position_ = position;
}

// ---- Adapter devices -----------------------------------------------------------------

struct AdapterDevice {
  StartDeviceRoutine start = nullptr;
  // Upper limit on registered names, enforced by RegisterSubdevice; zero refuses them all.
  uint32_t max_subdevices = 0;
  // Filled outside this code and handed to the start routine when the device starts.
  ResourceList resources;
  std::mutex mutex;
  AdapterPowerManagement* power = nullptr;      // referenced; guarded by mutex
  std::map<std::wstring, Unknown*> subdevices;  // referenced; guarded by mutex
};

// The start of the device extension holds a pointer to the AdapterDevice, ahead of the driver's
// own part. Null means the extension is absent or too small, or that removal has cleared the
// pointer, so callers have to check.
AdapterDevice* StateOf(DeviceObject* device) {
  if (device == nullptr || device->extension == nullptr ||
      device->extension_size < kReservedExtensionSize) {
    return nullptr;
  }
  return *static_cast<AdapterDevice**>(device->extension);
}

// Unregisters and releases a subdevice's port.
void EndSubdevice(Unknown* port) {
  // The caller has already taken the port out of the registry and passes on the registry's
  // reference. Call it without the state's mutex, as releasing a miniport runs driver code that
  // may use the registry.
  void* found = nullptr;
  if (NtSuccess(port->QueryInterface(kIidPortWaveCyclic, &found))) {
    // The downcast relies on WaveCyclicPort being the class that answers this identifier. The
    // reference from the query keeps the port alive while its miniport lets go of it.
    static_cast<WaveCyclicPort*>(static_cast<PortWaveCyclic*>(found))->ReleaseChildren();
    static_cast<PortWaveCyclic*>(found)->Release();
  }
  // Drops the registry's reference. The port lives on while open pins still hold theirs.
  port->Release();
}

Status CompleteWith(Request* request, Status status) {
  request->io_status.status = status;
  request->io_status.information = 0;
  CompleteRequest(request);
  // Returns the argument instead of reading the request, which may no longer be ours once
  // completed.
  return status;
}

// The adapter's registered power management with a reference, or nullptr.
AdapterPowerManagement* ReferencePowerManagement(AdapterDevice* state) {
  std::lock_guard<std::mutex> held(state->mutex);
  // Referenced under the mutex, so a replacement or a device removal cannot release the object
  // before the caller uses it.
  if (state->power != nullptr) state->power->AddRef();
  return state->power;
}

// The port class owns its devices' power: a device power request reaches the
// adapter's power management, when it registered one.
Status DispatchPower(AdapterDevice* state, Request* request) {
  const StackLocation* location = CurrentLocation(request);
  // Stays successful when no power management is registered or the minor code is another one. Only
  // a power query can be refused; setting a state reports no failure.
  Status status = STATUS_SUCCESS;
  if (AdapterPowerManagement* power = ReferencePowerManagement(state)) {
    if (location->minor == static_cast<uint8_t>(PowerMinor::SetPower)) {
      power->PowerChangeState(location->power.state);
    } else if (location->minor == static_cast<uint8_t>(PowerMinor::QueryPower)) {
      status = power->QueryPowerChangeState(location->power.state);
    }
    power->Release();
  }
  return CompleteWith(request, status);
}

// ---- Filter handles and their property requests -------------------------------------

// The subdevice a handle's file names ("\\" and its name), referenced; null
// when it names none.
Unknown* SubdeviceOf(DeviceObject* device, const FileObject* file) {
  // A lone backslash is too short to name anything. L"\\Wave" in source, one backslash and four
  // letters, looks up "Wave".
  if (file == nullptr || file->file_name.size() < 2 || file->file_name[0] != L'\\') {
    return nullptr;
  }
  return FindSubdevice(device, file->file_name.substr(1));
}

Status DispatchCreate(DeviceObject* device, Request* request) {
  const FileObject* file = CurrentLocation(request)->file;
  // An open without a name is for the device itself and needs no subdevice.
  if (file == nullptr || file->file_name.empty()) return CompleteWith(request, STATUS_SUCCESS);
  Unknown* subdevice = SubdeviceOf(device, file);
  if (subdevice == nullptr) return CompleteWith(request, STATUS_OBJECT_NAME_NOT_FOUND);
  // The open only checks that the name exists and keeps no reference, so each property request
  // looks the name up again and fails once the subdevice has ended.
  subdevice->Release();
  return CompleteWith(request, STATUS_SUCCESS);
}

// The miniport behind a subdevice's port, referenced; null when it has ended.
MiniportWaveCyclic* MiniportOfSubdevice(Unknown* subdevice) {
  void* found = nullptr;
  if (!NtSuccess(subdevice->QueryInterface(kIidPortWaveCyclic, &found))) return nullptr;
  auto* port = static_cast<PortWaveCyclic*>(found);
  MiniportWaveCyclic* miniport = static_cast<WaveCyclicPort*>(port)->ReferenceMiniport();
  port->Release();
  return miniport;
}

// Finds the item of a property request in the filter's tables and calls its
// handler; `property` has the identifier, instance and value filled in.
Status ServeProperty(const ks::FilterDescriptor& filter, uint32_t flags,
                     ks::PropertyRequest* property) {
  const bool of_node = (flags & ks::KSPROPERTY_TYPE_TOPOLOGY) != 0;
  // Without the node bit, the flags must equal exactly one verb. 0x10000001 is a get on a node;
  // 0x00000003, get and set together, is refused.
  property->verb = flags & ~ks::KSPROPERTY_TYPE_TOPOLOGY;
  if (property->verb != ks::KSPROPERTY_TYPE_GET && property->verb != ks::KSPROPERTY_TYPE_SET &&
      property->verb != ks::KSPROPERTY_TYPE_BASICSUPPORT) {
    return STATUS_INVALID_PARAMETER;
  }
  const ks::AutomationTable* table = filter.automation;
  if (of_node) {
    // The node id comes from the client and is used as an index, so it must be checked first.
    if (property->node >= filter.nodes.size()) return STATUS_NOT_FOUND;
    table = filter.nodes[property->node].automation;
  }
  if (table == nullptr) return STATUS_NOT_FOUND;
  for (const ks::PropertyItem& item : table->properties) {
    if (item.set != property->set || item.id != property->id) continue;
    // The first item with this set and id decides, and the search does not go on. A table
    // therefore needs all verbs of a property in one item; a second item for the same property
    // would never be reached.
    if ((item.verbs & property->verb) == 0 || item.handler == nullptr) return STATUS_NOT_FOUND;
    return item.handler(property);
  }
  return STATUS_NOT_FOUND;
}

// A property request (method neither: the identifier and the instance data
// at arguments[0], the value at user_buffer) on a filter's handle.
Status DispatchProperty(DeviceObject* device, Request* request) {
  const StackLocation* location = CurrentLocation(request);
  Unknown* subdevice = SubdeviceOf(device, location->file);
  if (subdevice == nullptr) return CompleteWith(request, STATUS_INVALID_DEVICE_REQUEST);
  // This reference keeps the miniport, and the descriptor it returns, in place until the handler
  // is done, even if the subdevice ends meanwhile.
  MiniportWaveCyclic* miniport = MiniportOfSubdevice(subdevice);
  subdevice->Release();
  if (miniport == nullptr) return CompleteWith(request, STATUS_INVALID_DEVICE_REQUEST);

  const auto* input = static_cast<const uint8_t*>(location->arguments[0]);
  const uint32_t input_length = input == nullptr ? 0 : location->device_control.input_length;
  ks::PropertyRequest property;
  // The answer when the input is too short for its identifier; a null input counts as length zero
  // and ends here too.
  Status status = ks::STATUS_INVALID_BUFFER_SIZE;
  uint32_t flags = 0;
  uint32_t identifier_length = ks::property_id::kSize;
  // The flags can be read only once the 24-byte identifier is present, and they may then call for
  // the 32-byte node form. A 28-byte input with the node bit set fails the next check, while
  // without it the last 4 bytes are instance data.
  if (input_length >= ks::property_id::kSize) {
    flags = bytes::LoadLe32(input + ks::property_id::kFlags);
    if ((flags & ks::KSPROPERTY_TYPE_TOPOLOGY) != 0) identifier_length = ks::property_id::kNodeSize;
  }
  const ks::FilterDescriptor* filter = nullptr;
  if (input_length >= identifier_length) {
    property.miniport = miniport;
    property.set = ks::LoadGuid(input + ks::property_id::kSet);
    property.id = bytes::LoadLe32(input + ks::property_id::kId);
    if (identifier_length == ks::property_id::kNodeSize) {
      property.node = bytes::LoadLe32(input + ks::property_id::kNodeId);
    }
    property.instance = input_length > identifier_length ? input + identifier_length : nullptr;
    // Cannot wrap below zero, because the check above ensured the input is at least as long as the
    // identifier.
    property.instance_length = input_length - identifier_length;
    property.value = static_cast<uint8_t*>(request->user_buffer);
    property.value_length = property.value == nullptr ? 0 : location->device_control.output_length;
    status = miniport->GetDescription(&filter);
    if (NtSuccess(status)) status = ServeProperty(*filter, flags, &property);
  }
  miniport->Release();
  request->io_status.status = status;
  // STATUS_BUFFER_OVERFLOW does not count as success, yet its length must reach the client so it
  // can learn the size needed. The handler has to set value_length: left alone, it reports the
  // whole buffer as written.
  request->io_status.information =
      NtSuccess(status) || status == STATUS_BUFFER_OVERFLOW ? property.value_length : 0;
  CompleteRequest(request);
  return status;
}

Status RemoveAdapterDevice(DeviceObject* device, Request* request) {
  // No power change reaches the device once it goes.
  kernel::power::Unregister(device);
  AdapterDevice* state = StateOf(device);
  std::map<std::wstring, Unknown*> subdevices;
  AdapterPowerManagement* power = nullptr;
  {
    std::lock_guard<std::mutex> held(state->mutex);
    // Both are moved out under the mutex and released after it, since ending a subdevice can call
    // back into code that locks the same state. Later lookups find an empty registry.
    subdevices.swap(state->subdevices);
    power = std::exchange(state->power, nullptr);
  }
  for (auto& [name, port] : subdevices) EndSubdevice(port);
  if (power != nullptr) power->Release();
  // Completed before the device is taken apart; the request is not touched afterwards.
  Status status = CompleteWith(request, STATUS_SUCCESS);
  if (device->lower_device != nullptr) DetachDevice(device->lower_device);
  // Freed only after its subdevices and power management are gone. Clearing the extension's
  // pointer next makes StateOf answer null from then on.
  PoolDelete(state, kTag);
  *static_cast<AdapterDevice**>(device->extension) = nullptr;
  DeleteDevice(device);
  return status;
}

Status DispatchAdapterDevice(DeviceObject* device, Request* request) {
  return DispatchIrp(device, request);
}

}  // namespace

Status WaveCyclicPort::Unregister(DeviceObject* device, Unknown* subdevice) {
  AdapterDevice* state = StateOf(device);
  if (state == nullptr || subdevice == nullptr) return STATUS_INVALID_PARAMETER;
  Unknown* found = nullptr;
  {
    std::lock_guard<std::mutex> held(state->mutex);
    for (auto it = state->subdevices.begin(); it != state->subdevices.end(); ++it) {
      // Compared by address, so the caller must pass the very pointer it registered; another
      // interface of the same port would not match. The port ended is the one found, which need
      // not be this object.
      if (it->second == subdevice) {
        found = it->second;
        state->subdevices.erase(it);
        break;
      }
    }
  }
  if (found == nullptr) return STATUS_NOT_FOUND;
  // Runs with the mutex released, for the reason given at EndSubdevice. The name is already free
  // for a new registration.
  EndSubdevice(found);
  return STATUS_SUCCESS;
}

Status NewServiceGroup(ServiceGroup** out, Unknown*) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = PoolNew<ServiceGroupImpl>(PoolType::NonPaged, kTag);
  return *out == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

Status NewPort(Unknown** out, const plat::Guid& class_id) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  if (class_id != kClassPortWaveCyclic) return STATUS_INVALID_PARAMETER;
  // Handed out as its PortWaveCyclic part, the same address QueryInterface gives for kIidUnknown,
  // because the object has several bases.
  WaveCyclicPort* port = PoolNew<WaveCyclicPort>(PoolType::NonPaged, kTag);
  if (port == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *out = static_cast<PortWaveCyclic*>(port);
  return STATUS_SUCCESS;
}

Status InitializeAdapterDriver(DriverObject* driver, const std::wstring&,
                               AddDeviceRoutine add_device) {
  if (driver == nullptr || add_device == nullptr) return STATUS_INVALID_PARAMETER;
  // Each major code leads to DispatchIrp, which refuses the ones it does not serve.
  driver->major.fill(&DispatchAdapterDevice);
  driver->add_device = add_device;
  return STATUS_SUCCESS;
}

Status AddAdapterDevice(DriverObject* driver, DeviceObject* physical, StartDeviceRoutine start,
                        uint32_t max_subdevices, size_t extension_size) {
  if (driver == nullptr || physical == nullptr || start == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // Allocated before the device, so a failure of CreateDevice leaves only this to undo.
  AdapterDevice* state = PoolNew<AdapterDevice>(PoolType::NonPaged, kTag);
  if (state == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  state->start = start;
  state->max_subdevices = max_subdevices;
  DeviceObject* device = nullptr;
  // One extension holds both parts: the reserved bytes first, then extension_size bytes for the
  // driver.
  Status status = CreateDevice(driver, kReservedExtensionSize + extension_size, &device);
  if (!NtSuccess(status)) {
    PoolDelete(state, kTag);
    return status;
  }
  *static_cast<AdapterDevice**>(device->extension) = state;
  AttachDeviceToStack(device, physical);
  // The system's sleep and wake reach the device (DispatchPower).
  kernel::power::Register(device);
  return STATUS_SUCCESS;
}

void* DriverExtension(DeviceObject* device) {
  // Skips the reserved bytes that hold the state pointer; a driver writing there would cut the
  // device off from its state.
  return static_cast<uint8_t*>(device->extension) + kReservedExtensionSize;
}

Status DispatchIrp(DeviceObject* device, Request* request) {
  AdapterDevice* state = StateOf(device);
  StackLocation* location = CurrentLocation(request);
  if (state == nullptr) return CompleteWith(request, STATUS_INVALID_DEVICE_REQUEST);
  if (location->major == Major::Power) return DispatchPower(state, request);
  if (location->major == Major::Create) return DispatchCreate(device, request);
  if (location->major == Major::Cleanup || location->major == Major::Close) {
    // Nothing to undo, as opening a handle kept no reference.
    return CompleteWith(request, STATUS_SUCCESS);
  }
  // Other control codes fall through to the check below and are refused as invalid.
  if (location->major == Major::DeviceControl &&
      location->device_control.code == ks::IOCTL_KS_PROPERTY) {
    return DispatchProperty(device, request);
  }
  if (location->major != Major::Pnp) return CompleteWith(request, STATUS_INVALID_DEVICE_REQUEST);
  switch (static_cast<PnpMinor>(location->minor)) {
    case PnpMinor::StartDevice:
      // The driver's start routine runs first, and its result completes the request, so a failed
      // start is reported as such.
      return CompleteWith(request, state->start(device, request, &state->resources));
    case PnpMinor::RemoveDevice: return RemoveAdapterDevice(device, request);
    // The status is left as it came, since success would tell the asker that its interface had
    // been filled in.
    case PnpMinor::QueryInterface: {
      Status status = request->io_status.status;  // not answered here
      CompleteRequest(request);
      return status;
    }
    default: return CompleteWith(request, STATUS_SUCCESS);
  }
}

Status RegisterAdapterPowerManagement(Unknown* adapter, DeviceObject* device) {
  AdapterDevice* state = StateOf(device);
  if (adapter == nullptr || state == nullptr) return STATUS_INVALID_PARAMETER;
  void* found = nullptr;
  Status status = adapter->QueryInterface(kIidAdapterPowerManagement, &found);
  if (!NtSuccess(status)) return status;
  std::lock_guard<std::mutex> held(state->mutex);
  if (state->power != nullptr) state->power->Release();
  // Keeps the reference the query returned, so none is added. Registering again replaces the
  // earlier object.
  state->power = static_cast<AdapterPowerManagement*>(found);
  return STATUS_SUCCESS;
}

Status RegisterSubdevice(DeviceObject* device, const std::wstring& name, Unknown* port) {
  AdapterDevice* state = StateOf(device);
  if (state == nullptr || port == nullptr || name.empty()) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> held(state->mutex);
  // The limit is tested before the name, so in a full registry even a duplicate name gets
  // STATUS_INSUFFICIENT_RESOURCES. Names are stored without the leading backslash that handles
  // carry.
  if (state->subdevices.size() >= state->max_subdevices) return STATUS_INSUFFICIENT_RESOURCES;
  if (state->subdevices.count(name) != 0) return STATUS_OBJECT_NAME_COLLISION;
  port->AddRef();
  state->subdevices[name] = port;
  return STATUS_SUCCESS;
}

Unknown* FindSubdevice(DeviceObject* device, const std::wstring& name) {
  AdapterDevice* state = StateOf(device);
  if (state == nullptr) return nullptr;
  std::lock_guard<std::mutex> held(state->mutex);
  auto it = state->subdevices.find(name);
  if (it == state->subdevices.end()) return nullptr;
  // Referenced under the mutex, so the port outlives a removal that follows at once; the caller
  // must release it. Names match exactly, including case.
  it->second->AddRef();
  return it->second;
}

Status ChangeDevicePower(DeviceObject* device, DevicePowerState power_state) {
  AdapterDevice* state = StateOf(device);
  if (state == nullptr) return STATUS_INVALID_PARAMETER;
  AdapterPowerManagement* power = ReferencePowerManagement(state);
  // Unlike a power request, which succeeds without registered power management, a direct change
  // reports that there is none.
  if (power == nullptr) return STATUS_INVALID_DEVICE_STATE;
  Status status = power->QueryPowerChangeState(power_state);
  // The adapter is asked first and may refuse; the state changes only after it agrees.
  if (NtSuccess(status)) power->PowerChangeState(power_state);
  power->Release();
  return status;
}

}  // namespace plat::kernel::port
