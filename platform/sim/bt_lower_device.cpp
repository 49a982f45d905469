#include "platform/sim/bt_lower_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/os/text.h"

namespace plat::bt_lower {

namespace kern = plat::kernel;
using kern::Status;

namespace {

constexpr size_t Index(RequestKind kind) { return static_cast<size_t>(kind); }

LowerDevice* Owner(kern::DeviceObject* device) {
  return *static_cast<LowerDevice**>(device->extension);
}

Status DispatchToOwner(kern::DeviceObject* device, kern::Request* request) {
  return Owner(device)->Dispatch(request);
}

kern::DriverObject& EnumeratorDriver() {
  static kern::DriverObject* driver = [] {
    auto* d = new kern::DriverObject(L"\\Driver\\BthEnum");
    d->Dispatch(kern::Major::Pnp) = &DispatchToOwner;
    d->Dispatch(kern::Major::DeviceControl) = &DispatchToOwner;
    d->Dispatch(kern::Major::InternalDeviceControl) = &DispatchToOwner;
    return d;
  }();
  return *driver;
}

// The routines of the profile-driver interface.
void NoReference(void*) {}
kern::bth::Brb* AllocateBrb(uint16_t type, uint32_t pool_tag) {
  auto* brb = static_cast<kern::bth::Brb*>(
      kern::AllocatePool(kern::PoolType::NonPaged, sizeof(kern::bth::Brb), pool_tag));
  if (brb == nullptr) return nullptr;
  brb->header.type = type;
  brb->header.length = sizeof(kern::bth::Brb);
  brb->header.pool_tag = pool_tag;
  return brb;
}
void FreeBrb(kern::bth::Brb* brb) {
  if (brb != nullptr) kern::FreePool(brb, brb->header.pool_tag);
}
void InitializeBrb(kern::bth::Brb* brb, uint16_t type) {
  uint32_t tag = brb->header.pool_tag;
  std::memset(static_cast<void*>(brb), 0, sizeof(*brb));
  brb->header.type = type;
  brb->header.length = sizeof(kern::bth::Brb);
  brb->header.pool_tag = tag;
}
bool NoFeature(void*, uint32_t) { return false; }

Status AnswerQueryInterface(kern::StackLocation* location, void* context) {
  const auto& query = location->query_interface;
  if (query.type == nullptr || query.record == nullptr) return STATUS_INVALID_PARAMETER;
  auto header = [&](size_t size, uint16_t version) {
    auto* h = static_cast<kern::bth::InterfaceHeader*>(query.record);
    std::memset(query.record, 0, size);
    h->size = static_cast<uint16_t>(size);
    h->version = version;
    h->context = context;
    h->reference = &NoReference;
    h->dereference = &NoReference;
  };
  if (*query.type == kern::bth::kProfileDriverInterface) {
    if (query.size < sizeof(kern::bth::ProfileDriverInterface)) return STATUS_INVALID_PARAMETER;
    header(sizeof(kern::bth::ProfileDriverInterface), query.version);
    auto* record = static_cast<kern::bth::ProfileDriverInterface*>(query.record);
    record->allocate_brb = &AllocateBrb;
    record->free_brb = &FreeBrb;
    record->initialize_brb = &InitializeBrb;
    record->reuse_brb = &InitializeBrb;
    record->is_feature_supported = &NoFeature;
    return STATUS_SUCCESS;
  }
  if (*query.type == kern::bth::kSdpNodeInterface) {
    if (query.size < sizeof(kern::bth::SdpNodeInterface)) return STATUS_INVALID_PARAMETER;
    header(sizeof(kern::bth::SdpNodeInterface), query.version);
    return STATUS_SUCCESS;
  }
  if (*query.type == kern::bth::kSdpParseInterface) {
    if (query.size < sizeof(kern::bth::SdpParseInterface)) return STATUS_INVALID_PARAMETER;
    header(sizeof(kern::bth::SdpParseInterface), query.version);
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_SUPPORTED;
}

// The first radio's address and name; false without a radio.
bool FirstRadio(bt::RadioInfo* info) {
  bt::RadioHandle radio = 0;
  if (bt::FindFirstRadio(&radio) != 0) return false;
  bool ok = bt::GetRadioInfo(radio, info) == 0;
  bt::CloseRadioHandle(radio);
  return ok;
}

}  // namespace

std::unique_ptr<LowerDevice> LowerDevice::Create(bt::Address remote,
                                                 std::vector<std::u16string> compatible_ids,
                                                 std::u16string description) {
  std::unique_ptr<LowerDevice> node(new LowerDevice(remote));
  if (kern::CreateDevice(&EnumeratorDriver(), sizeof(LowerDevice*), &node->device_) !=
      STATUS_SUCCESS) {
    return nullptr;
  }
  *static_cast<LowerDevice**>(node->device_->extension) = node.get();
  kern::SetNodeProperty(node->device_, kern::DeviceProperty::CompatibleIds, compatible_ids);
  if (!description.empty()) {
    kern::SetNodeProperty(node->device_, kern::DeviceProperty::DeviceDescription, {description});
  }
  return node;
}

LowerDevice::LowerDevice(bt::Address remote) : remote_(remote) {}

LowerDevice::~LowerDevice() {
  while (CompleteHeld(STATUS_DEVICE_NOT_CONNECTED)) {
  }
  if (device_ != nullptr) kern::DeleteDevice(device_);
}

void LowerDevice::SetScript(RequestKind kind, ScriptStep step) {
  std::lock_guard<std::mutex> held(mutex_);
  scripts_[Index(kind)] = step;
}

uint32_t LowerDevice::Received(RequestKind kind) const {
  std::lock_guard<std::mutex> held(mutex_);
  return received_[Index(kind)];
}

std::vector<SubmittedBrb> LowerDevice::Brbs() const {
  std::lock_guard<std::mutex> held(mutex_);
  return brbs_;
}

size_t LowerDevice::HeldCount() const {
  std::lock_guard<std::mutex> held(mutex_);
  return held_.size();
}

bool LowerDevice::WaitHeld(size_t count, uint32_t timeout_ms) const {
  std::unique_lock<std::mutex> held(mutex_);
  return changed_.wait_for(held, std::chrono::milliseconds(timeout_ms),
                           [&] { return held_.size() >= count; });
}

RequestKind LowerDevice::KindOf(kern::Request* request) const {
  kern::StackLocation* location = kern::CurrentLocation(request);
  switch (location->major) {
    case kern::Major::Pnp:
      return location->minor == static_cast<uint8_t>(kern::PnpMinor::QueryInterface)
                 ? RequestKind::QueryInterface
                 : RequestKind::Other;
    case kern::Major::DeviceControl:
      return location->device_control.code == kern::bth::kIoctlGetLocalInfo ? RequestKind::LocalInfo
                                                                            : RequestKind::Other;
    case kern::Major::InternalDeviceControl:
      if (location->device_control.code == kern::bth::kIoctlInternalGetDeviceInfo) {
        return RequestKind::DeviceInfo;
      }
      return location->device_control.code == kern::bth::kIoctlInternalSubmitBrb
                 ? RequestKind::SubmitBrb
                 : RequestKind::Other;
    default: return RequestKind::Other;
  }
}

Status LowerDevice::Answer(RequestKind kind, kern::Request* request) {
  kern::StackLocation* location = kern::CurrentLocation(request);
  request->io_status.information = 0;
  switch (kind) {
    case RequestKind::QueryInterface: return AnswerQueryInterface(location, this);
    case RequestKind::LocalInfo: {
      if (location->device_control.output_length < kern::bth::local_info::kSize ||
          request->system_buffer == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
      }
      bt::RadioInfo radio;
      if (!FirstRadio(&radio)) return kern::STATUS_DEVICE_NOT_READY;
      auto* out = static_cast<uint8_t*>(request->system_buffer);
      std::memset(out, 0, kern::bth::local_info::kSize);
      kern::bth::StoreDeviceInfo({0, radio.address, 0, plat::text::ToUtf8(radio.name)}, out);
      request->io_status.information = kern::bth::local_info::kSize;
      return STATUS_SUCCESS;
    }
    case RequestKind::DeviceInfo: {
      if (location->device_control.output_length < kern::bth::device_info::kSize ||
          request->user_buffer == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
      }
      kern::bth::DeviceInfo info;
      info.address = remote_;
      bt::RadioHandle radio = 0;
      if (bt::FindFirstRadio(&radio) == 0) {
        bt::DeviceInfo known;
        known.address = remote_;
        if (bt::GetDeviceInfo(radio, &known) == 0) info.name = plat::text::ToUtf8(known.name);
        bt::CloseRadioHandle(radio);
      }
      kern::bth::StoreDeviceInfo(info, static_cast<uint8_t*>(request->user_buffer));
      request->io_status.information = kern::bth::device_info::kSize;
      return STATUS_SUCCESS;
    }
    case RequestKind::SubmitBrb: {
      auto* brb = static_cast<kern::bth::Brb*>(location->arguments[0]);
      if (brb == nullptr) return STATUS_INVALID_PARAMETER;
      if (brb->header.type != kern::bth::kBrbAclEnterActiveMode) return STATUS_NOT_SUPPORTED;
      uint64_t address = brb->acl_enter_active_mode.address;
      {
        std::lock_guard<std::mutex> held(mutex_);
        brbs_.push_back({brb->header.type, address});
      }
      brb->header.status = bt::IsPaired(address) ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
      return brb->header.status;
    }
    default: return STATUS_NOT_SUPPORTED;
  }
}

Status LowerDevice::Finish(kern::Request* request, RequestKind kind, std::optional<Status> status) {
  Status result = status ? *status : Answer(kind, request);
  if (status) request->io_status.information = 0;
  request->io_status.status = result;
  kern::CompleteRequest(request);
  return result;
}

Status LowerDevice::Dispatch(kern::Request* request) {
  RequestKind kind = KindOf(request);
  ScriptStep step;
  {
    std::lock_guard<std::mutex> held(mutex_);
    ++received_[Index(kind)];
    step = scripts_[Index(kind)];
  }
  if (step.script == Script::CompleteNow) return Finish(request, kind, step.status);
  kern::MarkPending(request);
  request->driver_context[0] = reinterpret_cast<void*>(static_cast<uintptr_t>(kind));
  std::unique_lock<std::mutex> held(mutex_);
  if (step.script == Script::CompleteOnCancel) {
    // The cancel routine takes mutex_ before it looks for the request, so it
    // finds it held; a cancel that came before the routine was set ends here.
    kern::SetCancelRoutine(request, &LowerDevice::CancelHeld);
    if (request->cancel.load() && kern::SetCancelRoutine(request, nullptr) != nullptr) {
      held.unlock();
      Finish(request, kind, STATUS_CANCELLED);
      return STATUS_PENDING;
    }
  }
  held_.push_back(request);
  changed_.notify_all();
  return STATUS_PENDING;
}

void LowerDevice::CancelHeld(kern::DeviceObject* device, kern::Request* request) {
  kern::ReleaseCancelLock(request->cancel_irql);
  LowerDevice* self = Owner(device);
  {
    std::lock_guard<std::mutex> held(self->mutex_);
    std::erase(self->held_, request);
    self->changed_.notify_all();
  }
  request->io_status = {STATUS_CANCELLED, 0};
  kern::CompleteRequest(request);
}

bool LowerDevice::CompleteHeld(std::optional<Status> status) {
  for (;;) {
    kern::Request* request = nullptr;
    {
      std::lock_guard<std::mutex> held(mutex_);
      if (held_.empty()) return false;
      request = held_.front();
      held_.erase(held_.begin());
      changed_.notify_all();
    }
    bool cancellable = request->cancel_routine.load() != nullptr;
    if (cancellable && kern::SetCancelRoutine(request, nullptr) == nullptr) {
      continue;  // being cancelled: the cancel routine completes it
    }
    auto kind = static_cast<RequestKind>(reinterpret_cast<uintptr_t>(request->driver_context[0]));
    Finish(request, kind, status);
    return true;
  }
}

}  // namespace plat::bt_lower
