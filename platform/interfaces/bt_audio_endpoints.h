// The outside audio driver's Bluetooth audio-sink endpoints, as the audio
// monitor (a program of the user, in its own process) sees them.
//
// The driver lives in the service's process; what another process needs of
// it is published in the settings store under the local-machine key below,
// one subkey per endpoint interface (its path with '\' written as '#'):
//   "DeviceInterface"  REG_SZ      the interface path
//   "DeviceDesc"       REG_SZ      the device's description (its name)
//   "Address"          REG_QWORD   what QEV_IOCTL_GET_DEVICE_ADDRESS answers
//   "AptxInUseEvent"   REG_BINARY  u32 count of aptX-in-use events raised so
//                                  far, then the last event's data (its first
//                                  8 bytes: the remote address, u64)
// A subkey appearing is the interface's arrival, its removal the interface's
// removal, a higher count one more aptX-in-use event on the device.
// Names, layouts and codes here are the driver's own: they must not change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/interfaces/bt_profile_driver.h"
#include "platform/os/bytes.h"
#include "platform/os/registry.h"
#include "platform/os/service_classes.h"

// KSCATEGORY_AUDIO, the class of the endpoint interfaces.
inline constexpr const char* QEV_KSCATEGORY_AUDIO = "{6994AD04-93EF-11D0-A3CC-00A0C9223196}";
// GUID_APTX_IN_USE_EVENT, the custom event raised on an opened endpoint.
inline constexpr const char* QEV_GUID_APTX_IN_USE_EVENT = "{01BB7E13-1FEC-46DB-8141-E78BCB1C5DDE}";
// The A2DP-sink service class in an endpoint's path.
inline constexpr const char* QEV_A2DP_SINK_UUID_TEXT =
    plat::service_class::kText<plat::service_class::kAudioSink, char>.data();

inline constexpr const char* QEV_AUDIO_ENDPOINTS_KEY =
    "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{6994AD04-93EF-11D0-A3CC-00A0C9223196}";
inline constexpr const char* QEV_ENDPOINT_VALUE_PATH = "DeviceInterface";
inline constexpr const char* QEV_ENDPOINT_VALUE_DESCRIPTION = "DeviceDesc";
inline constexpr const char* QEV_ENDPOINT_VALUE_ADDRESS = "Address";
inline constexpr const char* QEV_ENDPOINT_VALUE_APTX_EVENT = "AptxInUseEvent";
// Count (u32) and the event's address (u64).
inline constexpr uint32_t QEV_APTX_EVENT_RECORD_SIZE = 12;

namespace qev_audio_endpoints {

// The subkey name of an interface path.
inline std::string SubkeyOf(std::string_view path) {
  std::string name(path);
  for (char& c : name) {
    if (c == '\\') c = '#';
  }
  return name;
}

// The interface path the driver gives the sink endpoint of a remote device.
inline std::string EndpointPath(uint64_t address) {
  char hex[13];
  for (int i = 0; i < 12; ++i) hex[i] = "0123456789ABCDEF"[(address >> (44 - 4 * i)) & 0xF];
  hex[12] = 0;
  return std::string("\\\\?\\BTHENUM#") + QEV_A2DP_SINK_UUID_TEXT + "_LOCALMFG&0002#7&0&" + hex +
         "_C00000000#" + "{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\Wave";
}

// ---- The driver's side ------------------------------------------------------

// Publishes (or republishes) an endpoint; 0 or the store's error.
inline uint32_t Publish(plat::registry::Store& store, std::string_view path,
                        std::string_view description, uint64_t address) {
  plat::registry::Key key;
  uint32_t error = store.CreateKey(plat::registry::Root::LocalMachine,
                                   std::string(QEV_AUDIO_ENDPOINTS_KEY) + "\\" + SubkeyOf(path),
                                   plat::registry::KEY_ALL_ACCESS, &key);
  if (error == 0) error = key.SetString(QEV_ENDPOINT_VALUE_PATH, path);
  if (error == 0) error = key.SetString(QEV_ENDPOINT_VALUE_DESCRIPTION, description);
  if (error == 0) error = key.SetQword(QEV_ENDPOINT_VALUE_ADDRESS, address);
  return error;
}

// Raises GUID_APTX_IN_USE_EVENT on a published endpoint.
inline uint32_t RaiseAptxInUse(plat::registry::Store& store, std::string_view path,
                               uint64_t address) {
  plat::registry::Key key;
  uint32_t error = store.OpenKey(plat::registry::Root::LocalMachine,
                                 std::string(QEV_AUDIO_ENDPOINTS_KEY) + "\\" + SubkeyOf(path),
                                 plat::registry::KEY_ALL_ACCESS, &key);
  if (error != 0) return error;
  uint8_t record[QEV_APTX_EVENT_RECORD_SIZE] = {};
  uint32_t type = 0, length = sizeof record;
  uint32_t count = 0;
  if (key.QueryValue(QEV_ENDPOINT_VALUE_APTX_EVENT, &type, record, &length) == 0 &&
      type == plat::registry::REG_BINARY && length >= 4) {
    count = plat::bytes::LoadLe32(record);
  }
  plat::bytes::StoreLe32(record, count + 1);
  plat::bytes::StoreLe64(record + 4, address);
  return key.SetValue(QEV_ENDPOINT_VALUE_APTX_EVENT, plat::registry::REG_BINARY, record,
                      sizeof record);
}

// Withdraws an endpoint (its removal).
inline uint32_t Withdraw(plat::registry::Store& store, std::string_view path) {
  return store.DeleteKey(plat::registry::Root::LocalMachine,
                         std::string(QEV_AUDIO_ENDPOINTS_KEY) + "\\" + SubkeyOf(path));
}

}  // namespace qev_audio_endpoints
