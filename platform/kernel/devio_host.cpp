#include "platform/kernel/devio_host.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace plat::kernel {

namespace {

// The tag FreeRequest releases a request's system buffer with.
constexpr uint32_t kSystemBufferTag = PoolTag("KBuf");
constexpr uint32_t kMethodNeither = 3;

uint32_t TransferMethod(uint32_t code) { return code & 3; }

// Error severity: the request carries no data back (a warning such as
// STATUS_BUFFER_OVERFLOW still does).
bool IsError(Status status) { return (static_cast<uint32_t>(status) >> 30) == 3; }

// A system buffer of `size` bytes holding `input`; false without memory.
bool AttachSystemBuffer(Request* irp, size_t size, const std::vector<uint8_t>& input) {
  if (size == 0) return true;
  irp->system_buffer = AllocatePool(PoolType::NonPaged, size, kSystemBufferTag);
  if (irp->system_buffer == nullptr) return false;
  if (!input.empty()) std::memcpy(irp->system_buffer, input.data(), input.size());
  return true;
}

// Fills the driver's stack location and buffers of `irp` from what devio
// was asked; false without memory.
bool Describe(Request* irp, devio::Request& request) {
  const std::vector<uint8_t>& input = request.input();
  const auto input_length = static_cast<uint32_t>(input.size());
  const uint32_t output_length = request.output_length();
  StackLocation* next = NextLocation(irp);
  switch (request.kind()) {
    case devio::RequestKind::DeviceControl:
      next->major = Major::DeviceControl;
      next->device_control = {output_length, input_length, request.code()};
      if (TransferMethod(request.code()) == kMethodNeither) {
        next->arguments[0] = input.empty() ? nullptr : const_cast<uint8_t*>(input.data());
        irp->user_buffer = output_length == 0 ? nullptr : request.output().data();
        return true;
      }
      return AttachSystemBuffer(irp, std::max(input_length, output_length), input);
    case devio::RequestKind::Read:
      next->major = Major::Read;
      next->read_write.length = output_length;
      return AttachSystemBuffer(irp, output_length, {});
    case devio::RequestKind::Write:
      next->major = Major::Write;
      next->read_write.length = input_length;
      return AttachSystemBuffer(irp, input_length, input);
  }
  return false;
}

// What a completed request returns through its system buffer.
void CopyOutput(const Request& irp, devio::Request& request, uint32_t information) {
  if (request.kind() == devio::RequestKind::Write || irp.system_buffer == nullptr ||
      IsError(irp.io_status.status)) {
    return;
  }
  const uint32_t count = std::min(information, request.output_length());
  if (count != 0) std::memcpy(request.output().data(), irp.system_buffer, count);
}

}  // namespace

// One request in flight. The kernel request is freed with the record, which
// lives while the host's table, a running completion or a running cancel
// holds it.
struct DevioHost::Call {
  std::shared_ptr<DevioHost> host;
  std::shared_ptr<devio::Request> request;
  std::shared_ptr<FileObject> file;
  Request* irp = nullptr;
  ~Call() { FreeRequest(irp); }
};

std::shared_ptr<DevioHost> DevioHost::Create(kernel::DeviceObject* device, std::wstring file_name) {
  return std::shared_ptr<DevioHost>(new DevioHost(device, std::move(file_name)));
}

DevioHost::DevioHost(kernel::DeviceObject* device, std::wstring file_name)
    : device_(device), file_name_(std::move(file_name)) {
  ReferenceDevice(device_);
}

DevioHost::~DevioHost() { DereferenceDevice(device_); }

Status DevioHost::SendAndWait(Major major, FileObject* file) {
  kernel::DeviceObject* top = AttachedDevice(device_);
  Request* irp = AllocateRequest(top->stack_size);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  Event done;
  IoStatusBlock status;
  irp->built = true;  // finishes itself: status block and event
  irp->user_event = &done;
  irp->user_status = &status;
  NextLocation(irp)->major = major;
  NextLocation(irp)->file = file;
  CallDriver(top, irp);
  WaitForSingleObject(done);
  FreeRequest(irp);
  return status.status;
}

std::shared_ptr<FileObject> DevioHost::FileOf(devio::Handle handle) const {
  std::lock_guard<std::mutex> held(mutex_);
  auto it = files_.find(handle);
  return it == files_.end() ? nullptr : it->second;
}

uint32_t DevioHost::Open(devio::Handle handle) {
  if (device_->deleted.load()) return devio::Win32FromNtStatus(STATUS_NO_SUCH_DEVICE);
  auto file = std::make_shared<FileObject>();
  file->file_name = file_name_;
  const Status status = SendAndWait(Major::Create, file.get());
  if (NtSuccess(status)) {
    std::lock_guard<std::mutex> held(mutex_);
    files_[handle] = std::move(file);
  }
  return devio::Win32FromNtStatus(status);
}

void DevioHost::Close(devio::Handle handle) {
  std::shared_ptr<FileObject> file;
  {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = files_.find(handle);
    if (it != files_.end()) {
      file = std::move(it->second);
      files_.erase(it);
    }
  }
  // The handle is gone whatever the driver answers; a deleted device's
  // driver may be gone as well and hears nothing more.
  if (device_->deleted.load()) return;
  SendAndWait(Major::Cleanup, file.get());
  SendAndWait(Major::Close, file.get());
}

void DevioHost::Dispatch(const std::shared_ptr<devio::Request>& request) {
  if (device_->deleted.load()) {
    request->Complete(STATUS_NO_SUCH_DEVICE, 0);
    return;
  }
  kernel::DeviceObject* top = AttachedDevice(device_);
  auto call = std::make_shared<Call>();
  call->host = shared_from_this();
  call->request = request;
  call->file = FileOf(request->handle());
  call->irp = AllocateRequest(top->stack_size);
  if (call->irp == nullptr || !Describe(call->irp, *request)) {
    {
      std::lock_guard<std::mutex> held(mutex_);
      cancelled_early_.erase(request.get());
    }
    request->Complete(STATUS_INSUFFICIENT_RESOURCES, 0);
    return;
  }
  NextLocation(call->irp)->file = call->file.get();
  SetCompletionRoutine(call->irp, &DevioHost::OnCompletion, call.get(), true, true, true);
  {
    std::lock_guard<std::mutex> held(mutex_);
    in_flight_.emplace(request.get(), call);
    if (cancelled_early_.erase(request.get()) != 0) call->irp->cancel.store(true);
  }
  CallDriver(top, call->irp);  // `call` keeps the request alive while the driver returns
}

Status DevioHost::OnCompletion(kernel::DeviceObject*, Request* irp, void* context) {
  Call* call = static_cast<Call*>(context);
  const uintptr_t information = irp->io_status.information;
  const auto count =
      static_cast<uint32_t>(std::min<uintptr_t>(information, std::numeric_limits<uint32_t>::max()));
  CopyOutput(*irp, *call->request, count);
  // Completed towards devio before it leaves the table, so that a cancel
  // which does not find it there knows it has not been dispatched yet.
  call->request->Complete(irp->io_status.status, count);
  const std::shared_ptr<DevioHost> host = call->host;
  std::shared_ptr<Call> finished;
  {
    std::lock_guard<std::mutex> held(host->mutex_);
    auto it = host->in_flight_.find(call->request.get());
    if (it != host->in_flight_.end()) {
      finished = std::move(it->second);
      host->in_flight_.erase(it);
    }
  }
  // The host owns the request from here on; it goes with `finished` unless
  // a cancel still holds it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void DevioHost::Cancel(const std::shared_ptr<devio::Request>& request) {
  std::shared_ptr<Call> call;
  {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = in_flight_.find(request.get());
    if (it == in_flight_.end()) {
      // Not dispatched yet: the driver sees the cancel flag when it comes.
      if (!request->IsCompleted()) cancelled_early_.insert(request.get());
      return;
    }
    call = it->second;
  }
  CancelRequest(call->irp);
}

size_t DevioHost::InFlight() const {
  std::lock_guard<std::mutex> held(mutex_);
  return in_flight_.size();
}

}  // namespace plat::kernel
