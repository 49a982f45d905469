// Fuzz target of the remote-control filter driver's transfers: the AV/C
// frames the remote sends (incoming ACL transfers the stack completes with
// the remote's bytes) and the frames the profile driver above sends
// (outgoing ones), which the filter inspects, answers, marks or passes on,
// between play-state notifications.
//
// Input: steps, each a byte and its operands:
//   low 2 bits 0: the remote sends, 1: the profile driver sends; each a
//                 length byte and that many bytes, on channel 0x41, or on
//                 0x42 with bit 2 set; with bit 3 set the stack fails the
//                 transfer, with bit 4 set the drivers trace at their
//                 verbose level while it passes (the filter shows the bytes)
//   low 2 bits 2 or 3: the play-state notifier says the state in bits 2-3
//                 (0 stopped, 1 paused, 2 playing, 3 an unknown value); with
//                 bit 4 set a request that is not a data transfer goes
//                 through the filter instead, chosen by bits 5-7 (OtherRequest)
// The filter sends its own frames from work items: they run in the target's
// thread as it flushes them after every step (the work queue's test switch),
// so nothing of one step runs beside the next and a replay takes the same
// steps every time. Traces go nowhere.
//
// Each input gets a filter and a node of its own, removed at its end, so its
// path does not depend on the inputs run before it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_replay.h"
#include "platform/bt/bt.h"
#include "platform/kernel/bth_driver.h"
#include "platform/kernel/io.h"
#include "platform/kernel/work_item.h"
#include "platform/os/debug_output.h"
#include "platform/os/win_errors.h"
#include "platform/sim/avrcp_filter_path.h"
#include "platform/sim/bt_lower_device.h"
#include "platform/sim/play_state_notifier.h"
#include "win_audio/bin/qevavflt/avflt_driver.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"

namespace {

namespace bth = plat::kernel::bth;
namespace driver_trace = qev::driver_trace;
namespace kern = plat::kernel;
using fuzz::Check;
using plat::avrcp_filter_path::SubmitAclTransfer;
using plat::bt_lower::LowerDevice;
using plat::bt_lower::RequestKind;
using plat::bt_lower::Script;

constexpr plat::bt::Address kPhone = 0x00A1B2C3D4E5;
// The drivers' tracing level outside the verbose steps (their default).
constexpr uint32_t kTraceLevel = driver_trace::kWarning;

// A request the filter passes down as it is, sent to the top of the stack
// and waited for: a device control the profile driver sends (the radio's
// information), an internal one that is not a block submission (the
// remote's information), blocks of other types than a data transfer, a
// plug-and-play and a power request.
void OtherRequest(kern::DeviceObject* top, uint8_t choice) {
  std::array<uint8_t, bth::local_info::kSize> out{};
  bth::Brb brb{};
  brb.header.length = sizeof brb;
  uint32_t code = bth::kIoctlInternalSubmitBrb;
  bool internal = true;
  const void* input = &brb;
  uint32_t input_length = sizeof brb;
  uint32_t output_length = 0;
  switch (choice % 6) {
    case 0:
      code = bth::kIoctlGetLocalInfo;
      internal = false;
      input = nullptr;
      input_length = 0;
      output_length = bth::local_info::kSize;
      break;
    case 1:
      code = bth::kIoctlInternalGetDeviceInfo;
      input = nullptr;
      input_length = 0;
      output_length = bth::device_info::kSize;
      break;
    case 2:
      brb.header.type = bth::kBrbAclGetMode;
      brb.acl_get_mode.address = kPhone;
      break;
    case 3:
      brb.header.type = bth::kBrbAclEnterActiveMode;
      brb.acl_enter_active_mode.address = kPhone;
      break;
    case 4: (void)kern::SendPnp(top, kern::PnpMinor::QueryStopDevice); return;
    default:
      (void)kern::SendDevicePower(top, kern::PowerMinor::QueryPower, kern::DevicePowerState::D0);
      return;
  }
  kern::Event done;
  kern::IoStatusBlock status;
  kern::Request* request = kern::BuildDeviceControl(code, top, input, input_length, out.data(),
                                                    output_length, internal, &done, &status);
  Check(request != nullptr, "a request");
  (void)kern::CallDriverAndWait(top, request, done);
  kern::FreeRequest(request);
}

// The filter on the phone's remote-control node, for one input.
struct Filter {
  kern::DriverObject driver{L"\\Driver\\qevavflt"};
  std::unique_ptr<LowerDevice> node;
  kern::DeviceObject* device = nullptr;

  Filter() {
    plat::bt::ResetWorld();
    Check(plat::bt::AddRadio(0x0011223344AA, L"PC"), "a local radio");
    node = LowerDevice::Create(kPhone, {u"BTHENUM\\{0000110c-0000-1000-8000-00805f9b34fb}"}, u"");
    Check(node != nullptr, "a node");
    // What reaches the air is dropped.
    node->SetAclSink([](void*, std::vector<uint8_t>) {});
    const std::wstring path = L"\\Registry\\Machine\\qevavflt";
    Check(qev::avflt::DriverEntry(&driver, &path) == plat::STATUS_SUCCESS, "driver entry");
    Check(driver.add_device(&driver, node->device()) == plat::STATUS_SUCCESS, "add");
    device = kern::AttachedDevice(node->device());
    Check(device != node->device(), "the filter is attached");
  }
  ~Filter() {
    Check(kern::SendPnp(device, kern::PnpMinor::RemoveDevice) == plat::STATUS_SUCCESS, "removal");
    node.reset();
    plat::bt::ResetWorld();
  }
  void Flush() { qev::avflt::AvFltGetExtension(device)->work_items.Flush(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ForgetCheckedTypes();
  // The filter's work items run in this thread as it flushes; traces are
  // formatted, but go nowhere.
  static const bool once =
      (kern::WorkItemQueue::SetRunByCaller(true), plat::debug_output::Configure("none"), true);
  (void)once;
  const auto filter = std::make_unique<Filter>();
  size_t i = 0;
  while (i < size) {
    const uint8_t step = data[i++];
    switch (step & 3) {
      case 0:
      case 1: {
        size_t n = i < size ? data[i++] : 0;
        if (n > size - i) n = size - i;
        std::vector<uint8_t> bytes(data + i, data + i + n);
        i += n;
        const uint16_t channel = (step & 4) != 0 ? 0x42 : 0x41;
        const bool incoming = (step & 3) == 0;
        const size_t sent = bytes.size();
        if ((step & 8) != 0) {
          filter->node->SetScript(RequestKind::SubmitBrb,
                                  {Script::CompleteNow, plat::STATUS_DEVICE_NOT_CONNECTED});
        }
        driver_trace::SetLevel((step & 0x10) != 0 ? driver_trace::kVerbose : kTraceLevel);
        (void)SubmitAclTransfer(filter->device, kPhone, channel, incoming, &bytes);
        driver_trace::SetLevel(kTraceLevel);
        filter->node->SetScript(RequestKind::SubmitBrb, {});
        if (incoming) Check(bytes.size() <= sent, "no more bytes reach the profile than came");
        break;
      }
      default: {
        if ((step & 0x10) != 0) {
          OtherRequest(filter->device, static_cast<uint8_t>(step >> 5));
          break;
        }
        static const uint8_t kStates[] = {plat::play_state_notifier::kStopped,
                                          plat::play_state_notifier::kPaused,
                                          plat::play_state_notifier::kPlaying, 0x7F};
        (void)plat::play_state_notifier::Notify(kStates[(step >> 2) & 3]);
        break;
      }
    }
    filter->Flush();
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::PlayNamedInputs(*argc, *argv);
  return 0;
}
