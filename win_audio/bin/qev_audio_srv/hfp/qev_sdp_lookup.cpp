/*
 * Fetches one number about a remote device's service from the SDP driver. Both public functions
 * pass a constant Lookup to Run, which builds the query, opens the device, sends the control and
 * closes the handle, then decodes and traces the reply once the mutex is released. The look-ups
 * differ only in their Lookup, so Run never asks which of them is running.
 */
#include "win_audio/bin/qev_audio_srv/hfp/qev_sdp_lookup.h"

#include <mutex>

#include "common/debug_trace.h"
#include "platform/interfaces/qevsdp.h"
#include "platform/os/bytes.h"
#include "platform/os/devio.h"
#include "win_audio/bin/qev_audio_srv/device/sdp_device_mutex.h"

namespace {

constexpr uint32_t kCat = TRACE_CAT_SERVICE;

// What differs between the two look-ups; the texts are fixed.
struct Lookup {
  const char* function;
  const char* entry;
  uint32_t code;
  // Bytes asked of the driver, 1 or 4. Run also picks the decoding by it, and its output buffer
  // holds 4 at most.
  uint32_t output_length;
  const char* answer;  // "%s ... %u" or "0x%x"
  const char* failed;
  // Traced on success and on failure, so a failed look-up still shows a result of 0.
  const char* result;
  uint32_t failure_level;  // a phone without a channel fails; one without features does not
};

constexpr Lookup kChannel{"GetSdpRfcommChannel",
                          "+GetSdpRfcommChannel: ",
                          IOCTL_SDP_GET_RFCOMM_CHANNEL,
                          1,
                          "%s RFCOMM channel number: %u",
                          "%s Failed to retrieve RFCOMM channel number!",
                          "%s, Result: %u\n",
                          TRACE_LEVEL_ERROR};
constexpr Lookup kFeatures{"GetSdpSupportedFeatures",
                           "+GetSdpSupportedFeatures: ",
                           IOCTL_SDP_GET_SUPPORTED_FEATURES,
                           4,
                           "%s Supported features mask: 0x%x",
                           "%s Failed to retrieve supported features mask!",
                           "%s, Result: 0x%x\n",
                           TRACE_LEVEL_INFO};

uint32_t Run(const Lookup& lookup, uint64_t address, uint16_t uuid16) {
  DebugTrace(TRACE_LEVEL_VERBOSE, kCat, "%s", lookup.entry);
  // Zeroed first, because the address and the class fill only part of the query and the rest goes
  // to the driver as well.
  uint8_t query[SDP_REMOTE_QUERY_SIZE] = {};
  plat::bytes::StoreLe64(query, address);
  plat::bytes::StoreLe16(query + SDP_REMOTE_QUERY_UUID_OFFSET, uuid16);
  uint8_t output[4] = {};
  bool ok = false;
  {
    // The handle is closed inside this scope, so the next holder of the mutex does not meet an
    // open left over from here.
    std::lock_guard<std::mutex> lock(QevSdpDeviceMutex());
    plat::devio::Handle handle = 0;
    uint32_t error = plat::devio::CreateFile(QEVSDP_DEVICE_NAME,
                                             plat::devio::kGenericRead | plat::devio::kGenericWrite,
                                             0, false, &handle);
    if (error != 0) {
      DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s CreateFile failed with status: 0x%x", lookup.function,
                 error);
    } else {
      uint32_t bytes = 0;
      error = plat::devio::DeviceIoControl(handle, lookup.code, query, sizeof(query), output,
                                           lookup.output_length, &bytes, nullptr);
      if (error != 0) {
        DebugTrace(lookup.failure_level, kCat, "%s DeviceIoControl failed with status: 0x%x",
                   lookup.function, error);
      } else {
        ok = true;
      }
      (void)plat::devio::CloseHandle(handle);
    }
  }
  uint32_t answer = 0;
  if (ok) {
    // A one-byte reply is the number itself; four bytes are read lowest first, so FF 01 00 00
    // gives 0x1FF.
    answer = lookup.output_length == 1 ? output[0] : plat::bytes::LoadLe32(output);
    DebugTrace(TRACE_LEVEL_INFO, kCat, lookup.answer, lookup.function, answer);
  } else {
    // Reached after a failed open as well as a refused control. A failed open is traced at error
    // level above and once more here, at the look-up's own level.
    DebugTrace(lookup.failure_level, kCat, lookup.failed, lookup.function);
  }
  DebugTrace(TRACE_LEVEL_VERBOSE, kCat, lookup.result, lookup.function, answer);
  return answer;
}

}  // namespace

uint32_t GetSdpRfcommChannel(uint64_t address, uint16_t uuid16) {
  return Run(kChannel, address, uuid16);
}

uint32_t GetSdpSupportedFeatures(uint64_t address, uint16_t uuid16) {
  return Run(kFeatures, address, uuid16);
}
