/*
 * Runs the life of an L2CAP_CONTEXT: initialisation takes a reference to the lower device, fetches
 * interface records and radio information and may start an SCO manager; uninitialisation undoes
 * this. In between, interface queries, device controls and BRBs are built here, sent to the lower
 * device and waited for. They run inside L2CAPCounted, so close can refuse new ones and wait for
 * those in flight before it frees anything. SCO operations have a count and a stopping flag of
 * their own, and a registration list ties keys to events that change on removal.
 */
#include "win_audio/bin/qevhfp/lower_stack/l2cap.h"

#include <cstring>

#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"

namespace qev::lower_stack {

using namespace plat;  // NTSTATUS values

namespace {

constexpr const char* kTrace = "qevl2cap";
using driver_trace::Trace;

// Sending needs both devices besides a valid signature. Uninitialisation nulls lower_device, so
// later sends fail here with STATUS_INVALID_PARAMETER.
bool Usable(const L2CAP_CONTEXT* context) {
  return L2CAPValidateContext(context) && context->device != nullptr &&
         context->lower_device != nullptr;
}

// Sends a built request down, waits with the 5-second rule and frees it.
kern::Status SendBuilt(L2CAP_CONTEXT* context, kern::Request* request, kern::Event& done,
                       const kern::IoStatusBlock& status, kern::IoStatusBlock* status_out) {
  // Preset so that a request no driver below handles comes back as not supported instead of
  // looking successful.
  request->io_status = {STATUS_NOT_SUPPORTED, 0};
  kern::CallDriverAndWait(context->lower_device, request, done);
  kern::FreeRequest(request);
  // The block is a local of the calling lambda, passed by reference and filled in by completion,
  // so it is read only after the wait has ended.
  if (status_out != nullptr) *status_out = status;
  return status.status;
}

// Stores the allocation in the slot before querying. If the query fails, the record stays there
// for L2CAPUninitialize to free, so callers can simply return the error.
template <typename Record>
kern::Status QueryInto(L2CAP_CONTEXT* context, Record** slot, uint32_t tag, const plat::Guid& type,
                       uint16_t version) {
  *slot = static_cast<Record*>(kern::AllocatePool(kern::PoolType::NonPaged, sizeof(Record), tag));
  if (*slot == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  return L2CAPQueryInterface(context, type, *slot, sizeof(Record), version, nullptr);
}

template <typename Record>
void FreeRecord(Record** slot, uint32_t tag) {
  kern::FreePool(*slot, tag);
  *slot = nullptr;
}

}  // namespace

// Detects a null or never initialised context only. The signature survives L2CAPUninitialize, so a
// match does not mean the context is still open.
bool L2CAPValidateContext(const L2CAP_CONTEXT* context) {
  return context != nullptr && context->signature == kContextSignature;
}

// The signature, device pointers, counts and events are set first because the queries below go
// through Usable and L2CAPCounted, which read them. An error return releases nothing: whatever was
// obtained so far stays in the context until L2CAPUninitialize is called.
kern::Status L2CAPInitialize(L2CAP_CONTEXT* context, kern::DeviceObject* device,
                             uint8_t skip_remote_information, const ScoManagerStart* sco) {
  if (context == nullptr || device == nullptr) return STATUS_INVALID_PARAMETER;
  context->signature = kContextSignature;
  context->device = device;
  context->lower_device = kern::ReferencedLowerDevice(device);
  context->local_radio_info.fill(0);
  context->remote_device_info.fill(0);
  context->profile_interface = nullptr;
  context->sdp_node_interface = nullptr;
  context->sdp_parse_interface = nullptr;
  context->registrations = nullptr;
  context->closing.Clear();
  context->outstanding = 0;
  context->drained.Set();
  context->operations_event.Clear();
  context->sco_manager_started = 0;
  context->sco_manager = nullptr;
  context->sco_uninitialize = nullptr;
  if (context->lower_device == nullptr) return STATUS_INVALID_PARAMETER;

  kern::Status status =
      QueryInto(context, &context->profile_interface, kProfileInterfaceTag,
                bth::kProfileDriverInterface, bth::kProfileDriverInterfaceVersion);
  if (!NtSuccess(status)) return status;
  status = QueryInto(context, &context->sdp_node_interface, kSdpNodeInterfaceTag,
                     bth::kSdpNodeInterface, bth::kSdpNodeInterfaceVersion);
  if (!NtSuccess(status)) return status;
  status = QueryInto(context, &context->sdp_parse_interface, kSdpParseInterfaceTag,
                     bth::kSdpParseInterface, bth::kSdpParseInterfaceVersion);
  if (!NtSuccess(status)) return status;

  // The same buffer serves as input and output of this request.
  uint8_t* local = context->local_radio_info.data();
  status = L2CAPSendIoctl(context, bth::kIoctlGetLocalInfo, local, bth::local_info::kSize, local,
                          bth::local_info::kSize, 0);
  if (!NtSuccess(status)) return status;
  // When skipped, remote_device_info keeps the zeros written above, so RemoteAddress and
  // RemoteName have no real device data to read.
  if (skip_remote_information == 0) {
    status = L2CAPSendIoctl(context, bth::kIoctlInternalGetDeviceInfo, nullptr, 0,
                            context->remote_device_info.data(), bth::device_info::kSize, 1);
    if (!NtSuccess(status)) return status;
  }
  {
    // Reset before the SCO manager starts, because its initialize function receives this context
    // and may already enter operations.
    kern::SpinLockGuard held(context->operations_lock);
    context->sco_operations = 0;
    context->stopping = 0;
  }
  // Both low bits must be clear: a mask of 4 starts the manager, while 5 or 6 does not. Skipping
  // it still counts as success.
  if (sco != nullptr && (sco->role_mask & 3) == 0 && sco->initialize != nullptr) {
    context->sco_manager_started = 1;
    ScoMgrContext* manager = nullptr;
    status = sco->initialize(sco->owner, device, context, &manager);
    if (!NtSuccess(status)) {
      // Nothing was started, so close has nothing to stop.
      context->sco_manager_started = 0;
      return status;
    }
    context->sco_manager = manager;
    context->sco_uninitialize = sco->uninitialize;
  }
  return STATUS_SUCCESS;
}

// The order matters. The SCO manager goes first, while closing is still unset and requests are
// accepted. Requests are drained next, and only then are the records and the lower device
// released, since running requests use them.
void L2CAPUninitialize(L2CAP_CONTEXT* context) {
  if (!L2CAPValidateContext(context)) return;
  if (context->sco_manager_started == 1) {
    if (context->sco_uninitialize != nullptr) {
      kern::Status status = context->sco_uninitialize(context->sco_manager);
      if (!NtSuccess(status)) {
        Trace(kTrace, driver_trace::kError, "SCO manager uninitialize failed 0x%x",
              static_cast<unsigned>(status));
      }
    }
    context->sco_manager = nullptr;
    L2CAPStopOperations(context);
  }
  // Set before the wait. L2CAPCounted raises the count before it looks at this event, so a request
  // is either refused or already counted when it begins its work.
  context->closing.Set();
  kern::WaitForSingleObject(context->drained);
  // Takes the head entry's key and removes by key until the list is empty. The guard has to end
  // before the removal, which takes registration_lock itself.
  for (;;) {
    L2capRegistration* first = nullptr;
    {
      kern::SpinLockGuard held(context->registration_lock);
      first = L2CAPGetRegistrationByIndex(context->registrations, 0);
    }
    if (first == nullptr) break;
    L2CAPRemoveRegistration(context, &context->registrations, first->key);
  }
  context->registrations = nullptr;
  FreeRecord(&context->profile_interface, kProfileInterfaceTag);
  FreeRecord(&context->sdp_node_interface, kSdpNodeInterfaceTag);
  FreeRecord(&context->sdp_parse_interface, kSdpParseInterfaceTag);
  // Null if initialisation found no lower device.
  if (context->lower_device != nullptr) {
    kern::DereferenceDevice(context->lower_device);
    context->lower_device = nullptr;
  }
}

// Returns the stack's status, or an earlier refusal. The status block is copied to status_out only
// if the request was actually sent.
kern::Status L2CAPQueryInterface(L2CAP_CONTEXT* context, const plat::Guid& interface_type,
                                 void* record, uint16_t size, uint16_t version, void* specific_data,
                                 kern::IoStatusBlock* status_out) {
  if (!Usable(context) || record == nullptr) return STATUS_INVALID_PARAMETER;
  return L2CAPCounted(context, [&] {
    kern::Event done;
    kern::IoStatusBlock status;
    kern::Request* request = kern::BuildPnpRequest(context->lower_device,
                                                   kern::PnpMinor::QueryInterface, &done, &status);
    if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto& query = kern::NextLocation(request)->query_interface;
    // Holds the address of the caller's GUID and record, not copies; both stay valid because the
    // call does not return before the request is done.
    query = {&interface_type, size, version, record, specific_data};
    return SendBuilt(context, request, done, status, status_out);
  });
}

kern::Status L2CAPSendIoctl(L2CAP_CONTEXT* context, uint32_t code, const void* input,
                            uint32_t input_length, void* output, uint32_t output_length,
                            uint8_t internal, kern::IoStatusBlock* status_out) {
  if (!Usable(context) || code == 0) return STATUS_INVALID_PARAMETER;
  // A buffer given with length zero is refused with STATUS_UNSUCCESSFUL, unlike the parameter
  // errors above.
  if ((input != nullptr && input_length == 0) || (output != nullptr && output_length == 0)) {
    return STATUS_UNSUCCESSFUL;
  }
  return L2CAPCounted(context, [&] {
    kern::Event done;
    kern::IoStatusBlock status;
    kern::Request* request =
        kern::BuildDeviceControl(code, context->lower_device, input, input_length, output,
                                 output_length, internal != 0, &done, &status);
    if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    return SendBuilt(context, request, done, status, status_out);
  });
}

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion here, so the request still belongs to
// L2CAPSubmitBrb, which reads its status and frees it.
kern::Status L2CAPSyncCompletion(kern::DeviceObject*, kern::Request*, void* event) {
  if (event != nullptr) static_cast<kern::Event*>(event)->Set();
  return kern::STATUS_MORE_PROCESSING_REQUIRED;
}

// Reduces the outcome to two values: anything but exactly STATUS_SUCCESS becomes
// STATUS_UNSUCCESSFUL. The BRB remains the caller's to free in either case.
kern::Status L2CAPSubmitBrb(L2CAP_CONTEXT* context, bth::Brb* brb) {
  if (!Usable(context) || brb == nullptr) return STATUS_INVALID_PARAMETER;
  return L2CAPCounted(context, [&]() -> kern::Status {
    auto* done = kern::PoolNew<kern::Event>(kern::PoolType::NonPaged, kBrbPoolTag);
    if (done == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    kern::Request* request = kern::AllocateRequest(context->lower_device->stack_size);
    if (request == nullptr) {
      kern::PoolDelete(done, kBrbPoolTag);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The lower driver reads its parameters from the next stack location, so the BRB pointer goes
    // there.
    kern::StackLocation* next = kern::NextLocation(request);
    next->major = kern::Major::InternalDeviceControl;
    next->device_control.code = bth::kIoctlInternalSubmitBrb;
    next->arguments[0] = brb;
    // The three flags request the routine on success, error and cancellation, so the event is
    // signalled however the request ends.
    kern::SetCompletionRoutine(request, &L2CAPSyncCompletion, done, true, true, true);
    request->io_status = {STATUS_NOT_SUPPORTED, 0};
    kern::CallDriverAndWait(context->lower_device, request, *done);
    // Has to be read before the request is freed.
    kern::Status result =
        request->io_status.status == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    kern::FreeRequest(request);
    kern::PoolDelete(done, kBrbPoolTag);
    return result;
  });
}

// Counted twice: once here and once inside L2CAPSubmitBrb, so outstanding goes 1, 2, 1, 0. The
// outer count keeps profile_interface alive until free_brb has run. If close begins in between,
// the inner submission is refused and the BRB is still freed.
kern::Status L2CAPEnterActiveMode(L2CAP_CONTEXT* context) {
  if (!L2CAPValidateContext(context) || context->profile_interface == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  return L2CAPCounted(context, [&]() -> kern::Status {
    bth::ProfileDriverInterface* profile = context->profile_interface;
    bth::Brb* brb = profile->allocate_brb(bth::kBrbAclEnterActiveMode, kBrbPoolTag);
    if (brb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    brb->acl_enter_active_mode.address = context->RemoteAddress();
    kern::Status status = L2CAPSubmitBrb(context, brb);
    profile->free_brb(brb);
    return status;
  });
}

// Does not check closing; L2CAPCounted does that afterwards. Count and event change under one lock
// so that they always agree.
kern::Status L2CAPAcquireRequest(L2CAP_CONTEXT* context) {
  if (!L2CAPValidateContext(context)) return STATUS_INVALID_PARAMETER;
  kern::SpinLockGuard held(context->request_lock);
  ++context->outstanding;
  context->drained.Clear();
  return STATUS_SUCCESS;
}

kern::Status L2CAPReleaseRequest(L2CAP_CONTEXT* context) {
  if (!L2CAPValidateContext(context)) return STATUS_INVALID_PARAMETER;
  kern::SpinLockGuard held(context->request_lock);
  // Only the step from 1 to 0 signals drained; going from 2 to 1 leaves it clear. The first test
  // keeps an unmatched release from making the count negative.
  if (context->outstanding > 0 && --context->outstanding == 0) context->drained.Set();
  return STATUS_SUCCESS;
}

uint32_t L2CAPGetRegistrationCount(const L2capRegistration* head) {
  uint32_t count = 0;
  for (; head != nullptr; head = head->next) ++count;
  return count;
}

// Indexes start at 0, and one past the end gives nullptr: index 3 in a list of three. Takes no
// lock, so the caller must hold registration_lock while others may change the list.
L2capRegistration* L2CAPGetRegistrationByIndex(L2capRegistration* head, uint32_t index) {
  for (uint32_t i = 0; head != nullptr; head = head->next, ++i) {
    if (i == index) return head;
  }
  return nullptr;
}

// Removes the first entry with the key; duplicates further on stay. An unknown key is also a
// success.
kern::Status L2CAPRemoveRegistration(L2CAP_CONTEXT* context, L2capRegistration** head, void* key) {
  if (!L2CAPValidateContext(context) || head == nullptr) return STATUS_INVALID_PARAMETER;
  L2capRegistration* found = nullptr;
  {
    kern::SpinLockGuard held(context->registration_lock);
    // Walks the links rather than the entries, so the head needs no special case. Removing B from
    // A, B, C makes A's next point to C.
    for (L2capRegistration** link = head; *link != nullptr; link = &(*link)->next) {
      if ((*link)->key == key) {
        found = *link;
        *link = found->next;
        break;
      }
    }
    if (found != nullptr) {
      if (found->clear_event != nullptr) found->clear_event->Clear();
      if (found->signal_event != nullptr) found->signal_event->Set();
    }
  }
  // The entry is already unlinked, so it can be freed outside the lock.
  if (found != nullptr) kern::PoolDelete(found, kRegistrationTag);
  return STATUS_SUCCESS;
}

// A true result must be matched by one L2CAPLeaveOperation; after false the caller must not leave,
// or it would take away another operation's count.
bool L2CAPEnterOperation(L2CAP_CONTEXT* context) {
  if (context == nullptr) {
    Trace(kTrace, driver_trace::kError, "L2CAPEnterOperation without a context");
    return false;
  }
  kern::SpinLockGuard held(context->operations_lock);
  if (context->stopping != 0) return false;
  ++context->sco_operations;
  return true;
}

void L2CAPLeaveOperation(L2CAP_CONTEXT* context) {
  if (context == nullptr) {
    Trace(kTrace, driver_trace::kError, "L2CAPLeaveOperation without a context");
    return;
  }
  kern::SpinLockGuard held(context->operations_lock);
  if (context->sco_operations > 0) --context->sco_operations;
}

void L2CAPStopOperations(L2CAP_CONTEXT* context) {
  if (context == nullptr) {
    Trace(kTrace, driver_trace::kError, "L2CAPStopOperations without a context");
    return;
  }
  {
    // L2CAPEnterOperation tests the flag under this same lock, so an operation is either counted
    // before this point or refused.
    kern::SpinLockGuard held(context->operations_lock);
    context->stopping = 1;
  }
  for (;;) {
    {
      kern::SpinLockGuard held(context->operations_lock);
      if (context->sco_operations == 0) return;
    }
    kern::WaitForSingleObject(context->operations_event);
    context->operations_event.Clear();
  }
}

// On success the lock is still held on return, and both outputs receive the same previous level.
// Until releasing it, the caller must not call the enter, leave or stop functions, which take this
// lock too. After an error nothing is held and nothing may be released.
kern::Status L2CAPAcquireLock(L2CAP_CONTEXT* context, kern::Irql* previous_level,
                              kern::Irql* level_for_release) {
  if (context == nullptr || previous_level == nullptr || level_for_release == nullptr) {
    Trace(kTrace, driver_trace::kError, "L2CAPAcquireLock without a context");
    return STATUS_INVALID_PARAMETER;
  }
  kern::Irql old = context->operations_lock.Acquire();
  *previous_level = old;
  *level_for_release = old;
  return STATUS_SUCCESS;
}

}  // namespace qev::lower_stack
