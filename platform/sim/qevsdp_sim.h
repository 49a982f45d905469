// The SDP driver's device "\\.\QEVSDP0", simulated: a devio device object
// that answers the IOCTL_SDP_ controls the service sends. It keeps the
// hands-free-unit and message-notification records that callers register
// (by type, as the 12 request bytes), answers look-ups of a remote device's
// RFCOMM channel and supported features from a table that tests fill, and
// records every control it was sent.
//
// A remote service that is not in the table is searched for on the
// simulated air (bt_air::LookupChannel) as the driver searches the remote's
// records for the profile UUID: 0x111E finds the phone's hands-free
// audio-gateway record (0x111F), 0x1134 its message-access server record
// (0x1132). The air's records carry no supported-features attribute, so a
// hands-free look-up of features found there fails (0), as the driver's
// does for a record without the attribute, and a message-access look-up
// answers kSdpDefaultMapFeatures, as the driver does whenever that search
// fails. The controls and request layouts are
// those of platform/interfaces/qevsdp.h.
//
// Like the driver it opens only without sharing: a second open while a
// handle is open fails with ERROR_SHARING_VIOLATION.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/interfaces/qevsdp.h"
#include "platform/os/devio.h"

namespace plat::qevsdp_sim {

// Features answered for a message-access server without the attribute.
inline constexpr uint32_t kSdpDefaultMapFeatures = 0x1F;

// One control as the device received it.
struct SdpCall {
  uint32_t code = 0;
  std::vector<uint8_t> input;
  uint32_t output_length = 0;
};

class SdpSimDevice : public devio::DeviceObject {
 public:
  uint32_t Open(devio::Handle handle) override;
  void Dispatch(const std::shared_ptr<devio::Request>& request) override;
  void Cancel(const std::shared_ptr<devio::Request>&) override {}
  void Close(devio::Handle handle) override;

  // The 12 request bytes of the registered record of a type, if any.
  std::optional<std::vector<uint8_t>> Record(uint32_t type) const;
  std::vector<SdpCall> Calls() const;
  bool IsOpen() const;

  // A remote service that the look-ups find.
  void SetRemoteService(uint64_t address, uint16_t uuid16, uint8_t channel, uint32_t features);
  // The next registration's submission fails with this status.
  void FailNextSubmit(int32_t status);
  // Removals fail with this status (0: they succeed) and keep the record.
  void SetRemovalStatus(int32_t status);

 private:
  void Register(const std::shared_ptr<devio::Request>& request);
  void Unregister(const std::shared_ptr<devio::Request>& request);
  void Lookup(const std::shared_ptr<devio::Request>& request, bool features);

  mutable std::mutex mutex_;
  devio::Handle open_handle_ = 0;
  std::map<uint32_t, std::vector<uint8_t>> records_;
  std::map<std::pair<uint64_t, uint16_t>, std::pair<uint8_t, uint32_t>> remote_;
  std::vector<SdpCall> calls_;
  int32_t next_submit_status_ = 0;
  int32_t removal_status_ = 0;
};

// Registers a fresh device as "\\.\QEVSDP0" (replacing any) and returns it.
// (The program's form is plat::bt::InstallSdpDevice.)
std::shared_ptr<SdpSimDevice> Install();
// Removes the device from the namespace.
void Uninstall();

}  // namespace plat::qevsdp_sim
