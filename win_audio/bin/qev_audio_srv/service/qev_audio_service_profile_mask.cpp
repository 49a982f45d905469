// Audio roles of the paired devices: for each one the PC either takes the
// sink side (uses the device's audio source and remote-control target) or
// the source side, from the device's installed services and the allow-sink
// flag.
#include <vector>

#include "common/debug_trace.h"
#include "platform/os/service_classes.h"
#include "win_audio/bin/qev_audio_srv/service/qev_audio_service.h"

using namespace plat;
namespace bt = plat::bt;
namespace sc = plat::service_class;

namespace {

constexpr uint32_t L2 = TRACE_LEVEL_ERROR;
constexpr uint32_t L4 = TRACE_LEVEL_INFO;
constexpr uint32_t CAT = TRACE_CAT_SERVICE;

// Pairs one service class that a device may list with the bit it sets in the remote profile mask.
// The text names the PC's end of the link, not the device's, so kAudioSource is traced as A2DP
// SNK. It is a format string whose one argument is the function name.
struct ProfileBit {
  uint16_t uuid;
  uint32_t bit;
  const char* found;
};

// A device that lists kAudioSource and kAvRemoteControlTarget gets 0x1 | 0x4 = 0x5. Service
// classes without a row here add nothing to the mask.
constexpr ProfileBit kProfileBits[] = {
    {sc::kAudioSource, kRemoteA2dpSource, "%s Found A2DP SNK profile"},
    {sc::kAudioSink, kRemoteA2dpSink, "%s Found A2DP SRC profile"},
    {sc::kAvRemoteControlTarget, kRemoteAvrcpTarget, "%s Found AVRCP CT profile"},
    {sc::kAvRemoteControl, kRemoteAvrcp, "%s Found AVRCP TG profile"},
    {sc::kHandsFreeAudioGateway, kRemoteHfpAg, "%s Found HFP HF profile"},
};

// One service to switch on or off. The texts are passed to DebugTrace as formats: done takes the
// function name, failed takes the function name and then the status, so a new row must keep those
// placeholders in that order.
struct ConfigStep {
  uint16_t uuid;
  bool enable;
  const char* done;
  const char* failed;
};

// Sink configuration: the PC receives the device's audio and controls it.
constexpr ConfigStep kSinkSteps[] = {
    {sc::kAudioSource, true, "%s A2DP SNK profile enabled",
     "%s SetProfileSupport (A2DP SNK) failed with status 0x%x"},
    {sc::kAudioSink, false, "%s A2DP SRC profile disabled",
     "%s SetProfileSupport (A2DP SRC) failed with status 0x%x"},
    {sc::kAvRemoteControlTarget, true, "%s AVRCP CT profile enabled",
     "%s SetProfileSupport (AVRCP CT) failed with status 0x%x"},
    {sc::kAvRemoteControl, false, "%s AVRCP TG profile disabled",
     "%s SetProfileSupport (AVRCP TG) failed with status 0x%x"},
};

// The mirror image of kSinkSteps: the same four services in the same order with each switch
// reversed. Both tables name all four, so changing a device's role also turns off what the other
// role had enabled.
constexpr ConfigStep kSourceSteps[] = {
    {sc::kAudioSource, false, "%s A2DP SNK profile disabled",
     "%s SetProfileSupport (A2DP SNK) failed with status 0x%x"},
    {sc::kAudioSink, true, "%s A2DP SRC profile enabled",
     "%s SetProfileSupport (A2DP SRC) failed with status 0x%x"},
    {sc::kAvRemoteControlTarget, false, "%s AVRCP CT profile disabled",
     "%s SetProfileSupport (AVRCP CT) failed with status 0x%x"},
    {sc::kAvRemoteControl, true, "%s AVRCP TG profile enabled",
     "%s SetProfileSupport (AVRCP TG) failed with status 0x%x"},
};

// Applies a table in order and stops at the first step that fails. Steps already applied stay in
// force; nothing is rolled back. Only the radio is tested here: a null device is refused by
// SetProfileSupport in the first step, with the same E_INVALIDARG.
template <size_t N>
int32_t RunSteps(QevAudioService* service, const char* fn, bt::RadioHandle radio,
                 const bt::DeviceInfo* device, const ConfigStep (&steps)[N]) {
  if (radio == 0) {
    DebugTrace(L2, CAT, "%s Invalid parameter", fn);
    return static_cast<int32_t>(E_INVALIDARG);
  }
  uint32_t result = 0;
  for (const ConfigStep& step : steps) {
    result = service->SetProfileSupport(radio, device, bt::Guid::FromShort(step.uuid), step.enable);
    if (result != 0) {
      DebugTrace(L2, CAT, step.failed, fn, result);
      break;
    }
    DebugTrace(L4, CAT, step.done, fn);
  }
  DebugTrace(L4, CAT, "%s Return code 0x%x", fn, result);
  return static_cast<int32_t>(result);
}

}  // namespace

// The lock is held for the whole walk, so two callers cannot interleave their service changes or
// touch the mask cache together. Only the first radio found is handled.
uint32_t QevAudioService::SetProfileMask() {
  static const char* kFn = "QevAudioService::SetProfileMask";
  std::lock_guard<std::mutex> lock(m_profileMaskMutex);
  bt::RadioHandle radio = 0;
  uint32_t status = bt::FindFirstRadio(&radio);
  if (status != 0) {
    DebugTrace(L2, CAT, "%s Failed to enumerate radio with status 0x%08x", kFn, status);
    return status;
  }
  bt::RadioInfo radio_info;
  status = bt::GetRadioInfo(radio, &radio_info);
  if (status != 0) {
    DebugTrace(L2, CAT, "%s BluetoothGetRadioInfo failed with status 0x%08x", kFn, status);
  } else {
    // Only authenticated devices are asked for, and without an inquiry, so the walk works from
    // devices already paired and does not search for new ones.
    bt::DeviceSearch search;
    search.return_authenticated = true;
    search.return_remembered = false;
    search.return_unknown = false;
    search.return_connected = false;
    search.issue_inquiry = false;
    std::vector<bt::DeviceInfo> devices;
    status = bt::FindDevices(radio, search, &devices);
    // Having no paired device is a normal outcome and is reported as success.
    if (status == ERROR_NO_MORE_ITEMS) {
      DebugTrace(L4, CAT, "%s No Bluetooth devices found", kFn);
      status = 0;
    } else if (status != 0) {
      DebugTrace(L2, CAT, "%s BluetoothFindFirstDevice failed with status 0x%08x", kFn, status);
    } else {
      for (bt::DeviceInfo& device : devices) {
        // A failure here ends the walk, so the devices after this one keep their present roles. An
        // unreadable service list, by contrast, does not stop it.
        uint32_t r = bt::GetDeviceInfo(radio, &device);
        if (r != 0) {
          DebugTrace(L2, CAT, "%s BluetoothGetDeviceInfo failed with status 0x%08x", kFn, r);
          status = r;
          break;
        }
        uint32_t mask = 0;
        // A mask read successfully once is reused on later walks, so the services switched on and
        // off below do not alter what is remembered about the device.
        auto cached = m_profileMaskCache.find(device.address);
        if (cached != m_profileMaskCache.end()) {
          mask = cached->second;
        } else {
          int32_t m = GetRemoteProfileMask(radio, &device, &mask);
          if (m != 0) {
            // An unreadable device is configured from mask 0 this time and
            // read again on the next walk.
            DebugTrace(L2, CAT, "%s GetRemoteProfileMask failed with status 0x%x", kFn,
                       static_cast<uint32_t>(m));
            mask = 0;
          } else {
            m_profileMaskCache[device.address] = mask;
          }
        }
        DebugTrace(L4, CAT, "%s Remote Profile Mask: 0x%x", kFn, mask);
        int32_t configured;
        // The flag decides only for devices that offer both directions: mask 0x3 gets the sink
        // configuration when sink is allowed and the source configuration otherwise. Mask 0x1
        // leads to sink and 0x2 to source either way. The flag is read anew for each device, as
        // the lock does not cover it.
        if (m_allowSink) {
          DebugTrace(L4, CAT, "%s Configuring sink device", kFn);
          configured = (mask & kRemoteA2dpSource) ? SetSinkProfileSupport(radio, &device)
                                                  : SetSourceProfileSupport(radio, &device);
        } else {
          DebugTrace(L4, CAT, "%s Configuring source device", kFn);
          configured = (mask & kRemoteA2dpSink) ? SetSourceProfileSupport(radio, &device)
                                                : SetSinkProfileSupport(radio, &device);
        }
        status = static_cast<uint32_t>(configured);
        DebugTrace(L4, CAT, "%s ------ done.", kFn);
      }
    }
  }
  // Reached on every path once a radio was opened, also after a failed query. A failed close
  // replaces the status gathered so far.
  if (!bt::CloseRadioHandle(radio)) {
    DebugTrace(L2, CAT, "%s CloseHandle failed with status 0x%08x", kFn, ERROR_INVALID_HANDLE);
    status = ERROR_INVALID_HANDLE;
  }
  DebugTrace(L4, CAT, "%s Return code 0x%x", kFn, status);
  return status;
}

// Asks for the number of services first, then fetches them into a buffer of that size. The
// caller's mask is written only after both calls have succeeded and agree, so it is unchanged on
// any error return.
int32_t QevAudioService::GetRemoteProfileMask(bt::RadioHandle radio, const bt::DeviceInfo* device,
                                              uint32_t* mask) {
  static const char* kFn = "QevAudioService::GetRemoteProfileMask";
  if (device == nullptr || mask == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid parameter", kFn);
    return static_cast<int32_t>(E_INVALIDARG);
  }
  uint32_t count = 0;
  uint32_t status = bt::EnumerateInstalledServices(radio, *device, &count, nullptr);
  // The first call passes no buffer, so ERROR_MORE_DATA is an expected answer that still delivers
  // the count.
  if (status != 0 && status != ERROR_MORE_DATA) {
    DebugTrace(L2, CAT, "%s Failed to query profile Guid count with status 0x%x", kFn, status);
    return static_cast<int32_t>(status);
  }
  DebugTrace(L4, CAT, "%s Found %lu profile Guid(s)", kFn, static_cast<unsigned long>(count));
  std::vector<bt::Guid> services(count);
  uint32_t read = count;
  // With no services there is nothing to fetch: the second call is skipped, and the result is
  // success with mask 0.
  status = count == 0 ? 0 : bt::EnumerateInstalledServices(radio, *device, &read, services.data());
  if (status != 0) {
    DebugTrace(L2, CAT, "%s Failed to query installed profile count with status 0x%x", kFn, status);
    return static_cast<int32_t>(status);
  }
  // The list can change between the two calls. If it shrank, the end of the vector would hold
  // entries that were never filled in. SetProfileMask does not cache a failed read.
  if (read != count) {
    DebugTrace(L2, CAT, "%s Profile Guid count does not match", kFn);
    return static_cast<int32_t>(E_FAIL);
  }
  *mask = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const bt::Guid& g = services[i];
    DebugTrace(L4, CAT,
               "%s Profile Guid[%lu] == {%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", kFn,
               static_cast<unsigned long>(i), g.data1, g.data2, g.data3, g.data4[0], g.data4[1],
               g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    // Bits are combined with OR, so a service listed twice does no harm.
    for (const ProfileBit& p : kProfileBits) {
      if (g == bt::Guid::FromShort(p.uuid)) {
        DebugTrace(L4, CAT, p.found, kFn);
        *mask |= p.bit;
      }
    }
  }
  DebugTrace(L4, CAT, "%s Resultant profile mask: 0x%x", kFn, *mask);
  return static_cast<int32_t>(status);
}

int32_t QevAudioService::SetSinkProfileSupport(bt::RadioHandle radio,
                                               const bt::DeviceInfo* device) {
  return RunSteps(this, "QevAudioService::SetSinkProfileSupport", radio, device, kSinkSteps);
}

int32_t QevAudioService::SetSourceProfileSupport(bt::RadioHandle radio,
                                                 const bt::DeviceInfo* device) {
  return RunSteps(this, "QevAudioService::SetSourceProfileSupport", radio, device, kSourceSteps);
}

// Turns outcomes that need no action into 0, so that RunSteps carries on. For a device without
// kAudioSink, the sink table's second step may report ERROR_SERVICE_DOES_NOT_EXIST; it counts as
// done and kAvRemoteControlTarget is still enabled.
uint32_t QevAudioService::SetProfileSupport(bt::RadioHandle radio, const bt::DeviceInfo* device,
                                            const bt::Guid& service_class, bool enable) {
  static const char* kFn = "QevAudioService::SetProfileSupport";
  if (radio == 0 || device == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid parameter", kFn);
    return E_INVALIDARG;
  }
  uint32_t result = bt::SetServiceState(radio, *device, service_class, enable);
  switch (result) {
    case 0: return 0;
    // The radio and device were checked above, so this code is taken to mean that the service is
    // already in the wanted state. A caller therefore sees E_INVALIDARG only for a missing radio
    // or device.
    case E_INVALIDARG:
      DebugTrace(L2, CAT, "%s BluetoothSetServiceState is already in the state requested", kFn);
      return 0;
    case ERROR_SERVICE_DOES_NOT_EXIST:
      DebugTrace(L2, CAT, "%s Requested service does not exist in current service set", kFn);
      return 0;
    case ERROR_NOT_FOUND: DebugTrace(L2, CAT, "%s Requested service was not found", kFn); return 0;
    // Any other status goes back unchanged and ends the caller's table at this step.
    default:
      DebugTrace(L2, CAT, "%s BluetoothSetServiceState failed with status 0x%08x", kFn, result);
      return result;
  }
}
