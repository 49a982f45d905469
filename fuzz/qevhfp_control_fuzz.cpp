// Sends arbitrary device controls to the hands-free audio driver's dispatch,
// as the service or a test tool could: a control code (one of the driver's
// own, or any), an input of any length and content, and an output length.
// Every request must complete exactly once (a parked read when it is
// cancelled, or when the engine took it first), report no more bytes than its output holds, and
// leave the driver's memory untouched beyond its buffers (the sanitizers watch that).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/bt/bt.h"
#include "platform/interfaces/qevhfp.h"
#include "platform/kernel/io.h"
#include "platform/os/bytes.h"
#include "platform/sim/bt_lower_device.h"
#include "win_audio/bin/qevhfp/hfp_driver.h"

namespace {

namespace kern = plat::kernel;

using fuzz::Check;

constexpr uint32_t kCodes[] = {
    QEV_IOCTL_HFP_GET_DEVICE_ADDRESS,
    QEV_IOCTL_HFP_GET_POWER_INTERRUPTED,
    IOCTL_HFP_READ_MESSAGE,
    IOCTL_HFP_WRITE_MESSAGE,
    IOCTL_HFP_SIMULATE_INCOMING_CALL,
    IOCTL_HFP_END_CALL_SETUP,
    IOCTL_HFP_END_CALL_SETUP_2,
    IOCTL_HFP_SET_LOSS_INTERVAL,
    IOCTL_HFP_ENABLE_WBS_PLC,
    IOCTL_HFP_ENABLE_NBS_PLC,
    IOCTL_HFP_SET_PLC_FIRST_FRAME,
    IOCTL_HFP_SET_PLC_DUMP_COUNT,
    IOCTL_HFP_ENABLE_SEQ_CHECK,
    IOCTL_HFP_RESET_PLC,
    IOCTL_HFP_ENABLE_FRAME_REPEAT,
    IOCTL_HFP_ENABLE_PLC_RXCDC,
    IOCTL_HFP_ENABLE_PLC_TXCDC,
    IOCTL_HFP_SET_FLOW_CONTROL,
    IOCTL_HFP_CYCLE_DEBUG_MODE,
    IOCTL_HFP_TOGGLE_DEBUG_FLAG,
    IOCTL_HFP_GET_ROLE,
};

// One started audio-gateway device (its relay controls all work) for the
// whole run.
struct Driver {
  kern::DriverObject object{L"\\Driver\\qevhfp"};
  std::unique_ptr<plat::bt_lower::LowerDevice> node;
  kern::DeviceObject* device = nullptr;

  Driver() {
    plat::bt::AddRadio(0x0011223344AA, L"PC");
    plat::bt::AddDevice({0x00A1B2C3D4E5, L"Headset", true, true, false}, {});
    const std::wstring path = L"\\Registry\\qevhfp";
    Check(qev::hfp::DriverEntry(&object, &path) == 0, "driver entry");
    node = plat::bt_lower::LowerDevice::Create(
        0x00A1B2C3D4E5, {u"BTHENUM\\{0000111e-0000-1000-8000-00805f9b34fb}"}, u"Bluetooth(R)");
    Check(qev::hfp::AddDevice(&object, node->device()) == 0, "add");
    device = kern::AttachedDevice(node->device());
    Check(kern::SendPnp(device, kern::PnpMinor::StartDevice) == 0, "start");
  }
  // At the program's end the device goes as on removal, so that its engine
  // threads have ended before the kernel stand-in's objects are destroyed.
  ~Driver() { (void)kern::SendPnp(device, kern::PnpMinor::RemoveDevice); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Driver driver;
  if (size < 4) return 0;
  uint32_t code = data[0] < 0xF0 ? kCodes[data[0] % std::size(kCodes)]
                                 : plat::bytes::LoadLe32(data) & 0x00FFFFFF;
  uint32_t output_length = plat::bytes::LoadLe16(data + 1) % 512;
  std::vector<uint8_t> input(data + 3, data + size);
  std::vector<uint8_t> output(output_length);

  kern::Event done;
  kern::IoStatusBlock status;
  kern::Request* request = kern::BuildDeviceControl(
      code, driver.device, input.empty() ? nullptr : input.data(),
      static_cast<uint32_t>(input.size()), output.empty() ? nullptr : output.data(), output_length,
      false, &done, &status);
  Check(request != nullptr, "request built");
  if (kern::CallDriver(driver.device, request) == plat::STATUS_PENDING && !done.IsSignalled()) {
    if (kern::CancelRequest(request)) {
      Check(status.status == plat::STATUS_CANCELLED && status.information == 0, "cancelled read");
    } else {
      // An engine thread took the parked read between its park and the
      // cancel (it clears the cancel routine, then completes the read outside
      // its lock): the read completes with a message instead.
      Check(kern::WaitForSingleObject(done) == kern::STATUS_WAIT_0, "a taken read completes");
    }
  }
  Check(done.IsSignalled(), "every request completes");
  Check(status.information <= output_length, "no more bytes than the output holds");
  kern::FreeRequest(request);
  return 0;
}
