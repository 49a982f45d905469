/*
 * Plays the SDP driver behind a devio device name. Dispatch logs a request, then routes a device
 * control by its code to Register, Unregister or Lookup, and each path completes the request once.
 * The record table, the table of remote services, the call log and the injected failure statuses
 * share one mutex; handlers settle the status under it and complete the request after releasing
 * it. Tests prime the tables and statuses through the setters and inspect copies afterwards.
 * Install has to run before a client can open the device name.
 */
#include "platform/sim/qevsdp_sim.h"

#include "platform/bt/bt.h"
#include "platform/os/bytes.h"
#include "platform/os/service_classes.h"
#include "platform/os/win_errors.h"
#include "platform/sim/bt_air.h"

namespace plat::qevsdp_sim {

namespace {

constexpr uint16_t kHandsFreeProfile = service_class::kHandsFree;
constexpr uint16_t kHandsFreeAudioGateway = service_class::kHandsFreeAudioGateway;
constexpr uint16_t kMessageAccessProfile = service_class::kMessageAccessProfile;
constexpr uint16_t kMessageAccessServer = service_class::kMessageAccessServer;

// The RFCOMM channel of the remote's record that the profile UUID finds on
// the air; 0 when none.
uint8_t ChannelOnAir(uint64_t address, uint16_t uuid16) {
  // Two profile UUIDs are swapped for the UUID of the server role on the phone's side; another
  // UUID, such as 0x1132 itself, is searched for as given.
  uint16_t server_class = uuid16;
  if (uuid16 == kHandsFreeProfile) server_class = kHandsFreeAudioGateway;
  if (uuid16 == kMessageAccessProfile) server_class = kMessageAccessServer;
  uint8_t channel = 0;
  // A failed search is folded into channel 0, which Lookup reads as not found.
  if (bt_air::LookupChannel(address, Guid::FromShort(server_class), &channel) != 0) return 0;
  return channel;
}

}  // namespace

uint32_t SdpSimDevice::Open(devio::Handle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The stored handle doubles as the in-use flag, with 0 meaning free.
  if (open_handle_ != 0) return ERROR_SHARING_VIOLATION;
  open_handle_ = handle;
  return ERROR_SUCCESS;
}

void SdpSimDevice::Close(devio::Handle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A handle that is not the current one is ignored, so closing it cannot free the device while
  // its real holder still has it open.
  if (open_handle_ == handle) open_handle_ = 0;
}

bool SdpSimDevice::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_handle_ != 0;
}

void SdpSimDevice::Dispatch(const std::shared_ptr<devio::Request>& request) {
  {
    // Logged before any check, so refused and unknown requests show up in Calls() too. The inner
    // scope releases the mutex before the handlers run, because they lock it again and std::mutex
    // is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({request->code(), request->input(), request->output_length()});
  }
  if (request->kind() != devio::RequestKind::DeviceControl) {
    request->Complete(STATUS_INVALID_DEVICE_REQUEST, 0);
    return;
  }
  switch (request->code()) {
    case IOCTL_SDP_REGISTER_RECORD: Register(request); break;
    case IOCTL_SDP_UNREGISTER_RECORD: Unregister(request); break;
    case IOCTL_SDP_GET_RFCOMM_CHANNEL: Lookup(request, false); break;
    case IOCTL_SDP_GET_SUPPORTED_FEATURES: Lookup(request, true); break;
    default: request->Complete(STATUS_INVALID_DEVICE_REQUEST, 0); break;
  }
}

void SdpSimDevice::Register(const std::shared_ptr<devio::Request>& request) {
  const std::vector<uint8_t>& in = request->input();
  // Both lengths are checked before the input is read, and the four output bytes are what the
  // success path fills with the status.
  if (in.size() < SDP_RECORD_REQUEST_SIZE || request->output_length() < 4) {
    request->Complete(STATUS_INVALID_PARAMETER, 0);
    return;
  }
  const uint32_t type = bytes::LoadLe32(in.data());
  const uint8_t channel = in[SDP_RECORD_REQUEST_CHANNEL_OFFSET];
  int32_t status = STATUS_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The order of these checks decides the error and what happens to an injected failure. After
    // FailNextSubmit, a request for type 0 on channel 31 fails for its channel and leaves the
    // injected status waiting for the next request that would otherwise register.
    if (type > SDP_RECORD_TYPE_HANDS_FREE || records_.count(type) != 0) {
      status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (channel < SDP_RECORD_MIN_CHANNEL || channel > SDP_RECORD_MAX_CHANNEL) {
      status = STATUS_INVALID_PARAMETER;
    } else if (next_submit_status_ != STATUS_SUCCESS) {
      status = next_submit_status_;
      // Cleared on use, so the same request succeeds when it is sent again.
      next_submit_status_ = STATUS_SUCCESS;
    } else {
      // Cut to the fixed request size, so surplus input bytes do not appear in Record().
      records_[type] = std::vector<uint8_t>(in.begin(), in.begin() + SDP_RECORD_REQUEST_SIZE);
    }
  }
  if (status != STATUS_SUCCESS) {
    request->Complete(status, 0);
    return;
  }
  bytes::StoreLe32(request->output().data(), static_cast<uint32_t>(status));
  request->Complete(status, 4);
}

void SdpSimDevice::Unregister(const std::shared_ptr<devio::Request>& request) {
  const std::vector<uint8_t>& in = request->input();
  if (in.size() < 4) {
    request->Complete(STATUS_INVALID_PARAMETER, 0);
    return;
  }
  const uint32_t type = bytes::LoadLe32(in.data());
  int32_t status = STATUS_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A type that is not registered, even one that Register would refuse, completes with success:
    // removing twice is no error.
    auto it = records_.find(type);
    if (it != records_.end()) {
      // A record that the local server refuses to withdraw stays registered,
      // and the caller learns of it.
      if (removal_status_ != STATUS_SUCCESS) {
        status = removal_status_;
      } else {
        records_.erase(it);
      }
    }
  }
  request->Complete(status, 0);
}

void SdpSimDevice::Lookup(const std::shared_ptr<devio::Request>& request, bool features) {
  const std::vector<uint8_t>& in = request->input();
  const uint32_t needed = features ? 4 : 1;
  if (in.size() < SDP_REMOTE_QUERY_SIZE || request->output_length() < needed) {
    request->Complete(STATUS_INVALID_PARAMETER, 0);
    return;
  }
  const uint64_t address = bytes::LoadLe64(in.data());
  const uint16_t uuid16 = bytes::LoadLe16(in.data() + SDP_REMOTE_QUERY_UUID_OFFSET);
  // Failure is the starting point; a branch below has to find an answer to turn it into success.
  int32_t status = STATUS_UNSUCCESSFUL;
  uint32_t value = 0;
  bool search_air = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = remote_.find({address, uuid16});
    // Tested before the table, so features of another UUID are refused even when SetRemoteService
    // has stored some for it.
    if (features && uuid16 != kHandsFreeProfile && uuid16 != kMessageAccessProfile) {
      status = STATUS_UNSUCCESSFUL;
    } else if (it != remote_.end()) {
      status = STATUS_SUCCESS;
      value = features ? it->second.second : it->second.first;
    } else if (features && uuid16 == kMessageAccessProfile) {
      status = STATUS_SUCCESS;
      value = kSdpDefaultMapFeatures;
    } else {
      // A hands-free features query that the table cannot answer ends here as a failure, without a
      // search.
      search_air = !features;
    }
  }
  // Without the device's lock: a search may wait for a peer in another process.
  if (search_air) {
    value = ChannelOnAir(address, uuid16);
    if (value != 0) status = STATUS_SUCCESS;
  }
  std::vector<uint8_t>& out = request->output();
  // Runs on failure as well, with value 0; the length check at the top guarantees the room.
  if (features) {
    bytes::StoreLe32(out.data(), value);
  } else {
    out[0] = static_cast<uint8_t>(value);
  }
  request->Complete(status, needed);
}

std::optional<std::vector<uint8_t>> SdpSimDevice::Record(uint32_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_.find(type);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::vector<SdpCall> SdpSimDevice::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void SdpSimDevice::SetRemoteService(uint64_t address, uint16_t uuid16, uint8_t channel,
                                    uint32_t features) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Keyed by the exact UUID, replacing an earlier entry. The table does no role translation: an
  // entry under 0x111F does not answer a query for 0x111E.
  remote_[{address, uuid16}] = {channel, features};
}

void SdpSimDevice::FailNextSubmit(int32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  next_submit_status_ = status;
}

void SdpSimDevice::SetRemovalStatus(int32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  removal_status_ = status;
}

std::shared_ptr<SdpSimDevice> Install() {
  auto device = std::make_shared<SdpSimDevice>();
  // Clears the name first, so that a device left by an earlier Install does not block the
  // registration.
  devio::UnregisterDevice(QEVSDP_DEVICE_NAME);
  if (devio::RegisterDevice(QEVSDP_DEVICE_NAME, device) != ERROR_SUCCESS) return nullptr;
  return device;
}

void Uninstall() { devio::UnregisterDevice(QEVSDP_DEVICE_NAME); }

}  // namespace plat::qevsdp_sim

namespace plat::bt {

uint32_t InstallSdpDevice() {
  // Install reports failure as a null pointer without a code, so one fixed error stands for
  // whatever went wrong.
  return qevsdp_sim::Install() != nullptr ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

}  // namespace plat::bt
