// Hosts a kernel-model driver behind the process's devio namespace: a devio
// device object that turns what user mode does on its handles into kernel
// requests for a device stack, sent to the top of the stack. Register it
// under a device name (devio::RegisterDevice, e.g. "\\.\QEVSDP0") or as a
// device interface (devio::RegisterInterface).
//
//   open            a Create request, waited for; a failure refuses the open
//                   with its Win32 error
//   device control  a DeviceControl request with the code, lengths and
//                   buffers of the code's transfer method:
//                     buffered, in-direct, out-direct: one system buffer of
//                       the larger length holding the input; at completion
//                       the output is copied back from it (the stand-in's
//                       requests have no memory descriptors, so the direct
//                       methods travel as BuildDeviceControl sends them)
//                     neither: the input's address in arguments[0], the
//                       output's in user_buffer; the driver writes it itself
//   read, write     a Read or Write request with read_write.length and a
//                   system buffer (the data written, or room for the data
//                   read)
//   cancel          the request's cancel (its cancel routine, if the driver
//                   set one; else the cancel flag the driver checks)
//   close           devio cancels what the handle left pending; then a
//                   Cleanup and a Close request, each waited for
//
// A request completes towards devio with the driver's status and
// information count; devio maps the status to the Win32 error and cuts the
// byte count to the caller's buffer (devio::Win32FromNtStatus is the one
// table). Only the first completion counts: the driver completes a kernel
// request once (the stand-in stops the process otherwise), and a cancel that
// finds the request completed does nothing.
//
// A device object that was deleted (its node removed) gets no more
// requests: opens fail with ERROR_FILE_NOT_FOUND, requests complete with
// STATUS_NO_SUCH_DEVICE, and closes end here, since its driver may be
// unloaded while handles remain.
//
// Each open handle is one file object (io.h) that all of the handle's
// requests carry; a host made with a file name gives it to every handle, so
// that the driver knows what the handle names (a port-class filter, for
// one).
//
// Nothing here knows a particular driver; a hosted driver's device node, its
// entry and its start are the hosting code's business.
//
// Threads and ownership: dispatch runs on the caller's thread; a pended
// request completes on whichever thread the driver completes it (a DPC, a
// system thread, a cancel), and devio's event and callback run there too.
// Each request in flight holds the host (a shared
// pointer) and its kernel request until both its completion and every cancel
// that found it are over, so neither outlives the other. The host holds one
// reference on the device object it was given.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/kernel/io.h"
#include "platform/os/devio.h"

namespace plat::kernel {

class DevioHost final : public devio::DeviceObject, public std::enable_shared_from_this<DevioHost> {
 public:
  // Requests go to the top of the stack that holds `device`; the host keeps
  // a reference on `device` while it lives. Its handles' file objects carry
  // `file_name`.
  static std::shared_ptr<DevioHost> Create(kernel::DeviceObject* device,
                                           std::wstring file_name = L"");
  ~DevioHost() override;
  DevioHost(const DevioHost&) = delete;
  DevioHost& operator=(const DevioHost&) = delete;

  uint32_t Open(devio::Handle handle) override;
  void Dispatch(const std::shared_ptr<devio::Request>& request) override;
  void Cancel(const std::shared_ptr<devio::Request>& request) override;
  void Close(devio::Handle handle) override;

  // Requests sent to the driver and not yet completed (tests).
  size_t InFlight() const;

 private:
  struct Call;
  DevioHost(kernel::DeviceObject* device, std::wstring file_name);
  // Sends a request without buffers of `major` for `file` and waits for its status.
  Status SendAndWait(Major major, FileObject* file);
  // The file object of an open handle; null when the handle is not open here.
  std::shared_ptr<FileObject> FileOf(devio::Handle handle) const;
  static Status OnCompletion(kernel::DeviceObject* device, Request* request, void* context);

  kernel::DeviceObject* const device_;
  const std::wstring file_name_;

  mutable std::mutex mutex_;
  // Requests handed to the driver, until their completion has reached devio.
  std::map<const devio::Request*, std::shared_ptr<Call>> in_flight_;
  // Requests devio cancelled before they reached Dispatch.
  std::set<const devio::Request*> cancelled_early_;
  // The open handles' file objects; a request in flight holds its own.
  std::map<devio::Handle, std::shared_ptr<FileObject>> files_;
};

}  // namespace plat::kernel
