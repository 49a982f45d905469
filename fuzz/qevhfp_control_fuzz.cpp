// Sends arbitrary device controls to the hands-free audio driver's dispatch,
// as the service or a test tool could, to a device started for the input.
// The input is a list of requests, each a control code (one of the driver's
// own, or any), an output length, an input of any length and content, and
// what happens after it is sent: kernel time moving on, the engine running
// its due actions (it may hand a relay message to a parked read), parked
// reads cancelled. Reads still parked at the end are cancelled. Every
// request must complete exactly once, report no more bytes than its output
// holds, and leave the driver's memory untouched beyond its buffers (the
// sanitizers watch that).
//
// The engine runs no threads here and kernel time is manual, so one input
// always takes the same path.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_replay.h"
#include "platform/bt/bt.h"
#include "platform/interfaces/qevhfp.h"
#include "platform/kernel/io.h"
#include "platform/kernel/kernel.h"
#include "platform/os/bytes.h"
#include "platform/sim/bt_lower_device.h"
#include "win_audio/bin/qevhfp/ag/hfp_engine_context.h"
#include "win_audio/bin/qevhfp/hfp_driver.h"
#include "win_audio/bin/qevhfp/port/hfp_adapter_interface.h"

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

// The driver, loaded once for the whole run; the engine runs no threads.
struct Driver {
  kern::DriverObject object{L"\\Driver\\qevhfp"};

  Driver() {
    qev::hfp::HfpSetEngineStepsByCaller(true);
    plat::bt::AddRadio(0x0011223344AA, L"PC");
    plat::bt::AddDevice({0x00A1B2C3D4E5, L"Headset", true, true, false}, {});
    const std::wstring path = L"\\Registry\\qevhfp";
    Check(qev::hfp::DriverEntry(&object, &path) == 0, "driver entry");
  }
};

// A started audio-gateway device (its relay controls all work), new for each
// input, so that an input's path does not hang on the inputs before it.
struct Device {
  std::unique_ptr<plat::bt_lower::LowerDevice> node;
  kern::DeviceObject* device = nullptr;

  explicit Device(Driver& driver) {
    qev::hfp::g_copy_policy = 0;
    node = plat::bt_lower::LowerDevice::Create(
        0x00A1B2C3D4E5, {u"BTHENUM\\{0000111e-0000-1000-8000-00805f9b34fb}"}, u"Bluetooth(R)");
    Check(qev::hfp::AddDevice(&driver.object, node->device()) == 0, "add");
    device = kern::AttachedDevice(node->device());
    Check(kern::SendPnp(device, kern::PnpMinor::StartDevice) == 0, "start");
  }
  // Goes as on removal; its engine's teardown runs in this thread.
  ~Device() { (void)kern::SendPnp(device, kern::PnpMinor::RemoveDevice); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The engine's actions that are due run here, as its thread would run them.
  void RunEngine() const { qev::hfp::HfpEngineRunPending(Engine()); }
  // Whether the headset answered a call (a ring waits for that or for time).
  bool CallAnswered() const { return Engine()->call_answered.IsSignalled(); }

 private:
  qev::hfp::HfpEngineContext* Engine() const {
    qev::hfp::IQEVAdapter* adapter = qev::hfp::HfpReferenceAdapter(device);
    Check(adapter != nullptr, "the started device has its adapter");
    qev::hfp::HfpEngineContext* engine = adapter->GetEngineContext();
    adapter->Release();  // the device holds it until its removal
    return engine;
  }
};

// One request of the input and the buffers it owns.
struct Sent {
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
  kern::Event done;
  kern::IoStatusBlock status;
  kern::Request* request = nullptr;
  bool pending = false;
};

// Cancels the requests still pending; each cancel must be taken (nothing
// else completes a parked read while the engine does not run).
void CancelPending(std::vector<std::unique_ptr<Sent>>& sent) {
  for (auto& one : sent) {
    if (!one->pending || one->done.IsSignalled()) continue;
    Check(kern::CancelRequest(one->request), "a parked read's cancel is taken");
    Check(one->status.status == plat::STATUS_CANCELLED && one->status.information == 0,
          "cancelled read");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ForgetCheckedTypes();
  // Kernel time moves only when the input says so; the clock outlives the driver.
  static kern::ManualKernelClock clock;
  static Driver driver;
  std::vector<std::unique_ptr<Sent>> sent;
  {
    Device device(driver);
    // Each request: code, output length, what follows it, input length, input.
    while (size >= 4) {
      uint32_t code = data[0] < 0xF0 ? kCodes[data[0] % std::size(kCodes)]
                                     : plat::bytes::LoadLe32(data) & 0x00FFFFFF;
      uint32_t output_length = plat::bytes::LoadLe16(data + 1) % 512;
      // Above the output length's bits: whether the engine's due actions run
      // (bit 1), half-seconds of kernel time that pass before (bits 2-4; the
      // engine's timers are of a second or two), whether the parked reads are
      // cancelled then (bit 5).
      const bool run_engine = (data[2] & 0x02) != 0;
      const auto half_seconds = static_cast<uint32_t>((data[2] >> 2) & 7);
      const bool cancel = (data[2] & 0x20) != 0;
      const size_t input_length = std::min<size_t>(data[3], size - 4);
      auto one = std::make_unique<Sent>();
      one->input.assign(data + 4, data + 4 + input_length);
      one->output.resize(output_length);
      data += 4 + input_length;
      size -= 4 + input_length;

      // A simulated call rings while reads are parked for its texts (three
      // for the first ring), then waits two seconds of kernel time for the
      // headset's answer: with one thread nothing could move time meanwhile,
      // so an unanswered ring is not sent.
      const auto parked = std::count_if(sent.begin(), sent.end(), [](const auto& other) {
        return other->pending && !other->done.IsSignalled();
      });
      if (code != IOCTL_HFP_SIMULATE_INCOMING_CALL || parked < 3 || device.CallAnswered()) {
        one->request = kern::BuildDeviceControl(code, device.device,
                                                one->input.empty() ? nullptr : one->input.data(),
                                                static_cast<uint32_t>(one->input.size()),
                                                one->output.empty() ? nullptr : one->output.data(),
                                                output_length, false, &one->done, &one->status);
        Check(one->request != nullptr, "request built");
        one->pending = kern::CallDriver(device.device, one->request) == plat::STATUS_PENDING;
        sent.push_back(std::move(one));
      }
      if (half_seconds > 0) clock.Advance(std::chrono::milliseconds(500) * half_seconds);
      // The engine may complete parked reads here (each with one message).
      if (run_engine) device.RunEngine();
      if (cancel) CancelPending(sent);
    }
    CancelPending(sent);
  }
  for (auto& one : sent) {
    Check(one->done.IsSignalled(), "every request completes");
    Check(one->status.information <= one->output.size(), "no more bytes than the output holds");
    kern::FreeRequest(one->request);
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::PlayNamedInputs(*argc, *argv);
  return 0;
}
