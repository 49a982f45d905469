// The lower-stack library: how each of our drivers talks to the Bluetooth
// stack below its own device. One L2CAP_CONTEXT per device holds what the
// library knows (the lower device, the radio's and the remote device's
// information, the stack's interface records) and two counts: synchronous
// requests in flight, which closing waits for, and SCO-manager operations,
// which stopping waits for.
//
// Every synchronous request (interface query, device control, BRB) is sent
// from PASSIVE_LEVEL, waited for at most the kernel's synchronous-request
// limit (5 s), then cancelled and waited for until the stack completes it.
//
// Threads: any thread may send. The outstanding count and drained event are
// changed under the request lock, the registration list under the
// registration lock, the stopping flag and SCO-operation count under the
// operations lock. No lock is held while sending or waiting.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/kernel/bth_driver.h"
#include "platform/kernel/io.h"
#include "platform/kernel/kernel.h"

struct ScoMgrContext;  // the hands-free driver's SCO manager

namespace qev::lower_stack {

namespace kern = plat::kernel;
namespace bth = plat::kernel::bth;

inline constexpr uint32_t kContextSignature = 0x1a2b3c4e;
inline constexpr uint32_t kBrbPoolTag = kern::PoolTag("qevx");
inline constexpr uint32_t kProfileInterfaceTag = kern::PoolTag("qevP");
inline constexpr uint32_t kSdpNodeInterfaceTag = kern::PoolTag("qevN");
inline constexpr uint32_t kSdpParseInterfaceTag = kern::PoolTag("qevS");
inline constexpr uint32_t kRegistrationTag = kern::PoolTag("qevR");

// An entry of the registration list (pool memory with kRegistrationTag).
struct L2capRegistration {
  void* key = nullptr;
  kern::Event* clear_event = nullptr;   // cleared when the entry is removed
  kern::Event* signal_event = nullptr;  // signalled when the entry is removed
  L2capRegistration* next = nullptr;
};

// The hands-free driver starts its SCO manager from the context's
// initialisation when the device's role mask has neither low bit set.
struct ScoManagerStart {
  uint16_t role_mask = 0;
  void* owner = nullptr;
  kern::Status (*initialize)(void* owner, kern::DeviceObject* device, struct L2CAP_CONTEXT* context,
                             ScoMgrContext** out) = nullptr;
  kern::Status (*uninitialize)(ScoMgrContext* manager) = nullptr;  // must accept nullptr
};

struct L2CAP_CONTEXT {
  uint32_t signature = 0;
  kern::DeviceObject* device = nullptr;
  kern::DeviceObject* lower_device = nullptr;  // referenced; dropped at close
  std::array<uint8_t, bth::local_info::kSize> local_radio_info{};
  std::array<uint8_t, bth::device_info::kSize> remote_device_info{};
  bth::ProfileDriverInterface* profile_interface = nullptr;
  bth::SdpNodeInterface* sdp_node_interface = nullptr;
  bth::SdpParseInterface* sdp_parse_interface = nullptr;

  L2capRegistration* registrations = nullptr;  // guarded by registration_lock
  kern::SpinLock registration_lock;

  kern::Event closing{kern::EventType::Notification, false};
  int32_t outstanding = 0;                                   // guarded by request_lock
  kern::Event drained{kern::EventType::Notification, true};  // signalled while outstanding is 0
  kern::SpinLock request_lock;

  uint8_t sco_manager_started = 0;
  uint8_t stopping = 0;         // guarded by operations_lock
  uint16_t sco_operations = 0;  // guarded by operations_lock
  kern::SpinLock operations_lock;
  kern::Event operations_event{kern::EventType::Notification, false};
  ScoMgrContext* sco_manager = nullptr;
  kern::Status (*sco_uninitialize)(ScoMgrContext*) = nullptr;

  uint64_t RemoteAddress() const { return bth::LoadDeviceAddress(remote_device_info.data()); }
  // The remote device's name bytes: up to the first NUL, at most 248.
  std::string RemoteName() const {
    const char* name =
        reinterpret_cast<const char*>(remote_device_info.data()) + bth::device_info::kName;
    size_t n = 0;
    while (n < bth::device_info::kNameSize && name[n] != '\0') ++n;
    return std::string(name, n);
  }
};

// Fills the context for `device` (see the steps in l2cap.cpp). `sco` is the
// hands-free driver's SCO-manager start, nullptr for the other drivers.
kern::Status L2CAPInitialize(L2CAP_CONTEXT* context, kern::DeviceObject* device,
                             uint8_t skip_remote_information, const ScoManagerStart* sco = nullptr);
void L2CAPUninitialize(L2CAP_CONTEXT* context);
bool L2CAPValidateContext(const L2CAP_CONTEXT* context);

kern::Status L2CAPQueryInterface(L2CAP_CONTEXT* context, const plat::Guid& interface_type,
                                 void* record, uint16_t size, uint16_t version, void* specific_data,
                                 kern::IoStatusBlock* status_out = nullptr);
kern::Status L2CAPSendIoctl(L2CAP_CONTEXT* context, uint32_t code, const void* input,
                            uint32_t input_length, void* output, uint32_t output_length,
                            uint8_t internal, kern::IoStatusBlock* status_out = nullptr);
// Completion routine of BRB submissions: signals the event given as context.
kern::Status L2CAPSyncCompletion(kern::DeviceObject* device, kern::Request* request, void* event);
kern::Status L2CAPSubmitBrb(L2CAP_CONTEXT* context, bth::Brb* brb);
kern::Status L2CAPEnterActiveMode(L2CAP_CONTEXT* context);

kern::Status L2CAPAcquireRequest(L2CAP_CONTEXT* context);
kern::Status L2CAPReleaseRequest(L2CAP_CONTEXT* context);
// Runs `work` counted in as one request: refused with STATUS_UNSUCCESSFUL once
// close has begun, and close waits for it (and for whatever it frees after
// its submission) before the library's records go.
template <typename Work>
kern::Status L2CAPCounted(L2CAP_CONTEXT* context, Work work) {
  L2CAPAcquireRequest(context);
  kern::Status status = context->closing.IsSignalled() ? plat::STATUS_UNSUCCESSFUL
                                                       : static_cast<kern::Status>(work());
  L2CAPReleaseRequest(context);
  return status;
}

uint32_t L2CAPGetRegistrationCount(const L2capRegistration* head);
L2capRegistration* L2CAPGetRegistrationByIndex(L2capRegistration* head, uint32_t index);
kern::Status L2CAPRemoveRegistration(L2CAP_CONTEXT* context, L2capRegistration** head, void* key);

// SCO operations. A missing context is refused (traced; nothing happens).
// EnterOperation reports whether it counted the operation (not while
// stopping); only a counted operation may leave.
bool L2CAPEnterOperation(L2CAP_CONTEXT* context);
void L2CAPLeaveOperation(L2CAP_CONTEXT* context);
// Sets stopping and waits until no operation is counted.
void L2CAPStopOperations(L2CAP_CONTEXT* context);
// Raises to DISPATCH_LEVEL and takes the operations lock; the caller releases
// it with context->operations_lock.Release(*level_for_release).
kern::Status L2CAPAcquireLock(L2CAP_CONTEXT* context, kern::Irql* previous_level,
                              kern::Irql* level_for_release);

}  // namespace qev::lower_stack
