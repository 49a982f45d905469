// Fuzz target of the remote-control filter driver's transfers: the AV/C
// frames the remote sends (incoming ACL transfers the stack completes with
// the remote's bytes) and the frames the profile driver above sends
// (outgoing ones), which the filter inspects, answers, marks or passes on,
// between play-state notifications.
//
// Input: steps, each a byte and its operands:
//   low 2 bits 0: the remote sends, 1: the profile driver sends; each a
//                 length byte and that many bytes, on channel 0x41, or on
//                 0x42 with bit 2 set
//   low 2 bits 2 or 3: the play-state notifier says the state in bits 2-3
//                 (0 stopped, 1 paused, 2 playing, 3 an unknown value)
// The filter sends its own frames from work items: they run in the target's
// thread as it flushes them after every step (the work queue's test switch),
// so nothing of one step runs beside the next and a replay takes the same
// steps every time.
//
// Each input gets a filter and a node of its own, removed at its end, so its
// path does not depend on the inputs run before it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_replay.h"
#include "platform/bt/bt.h"
#include "platform/kernel/io.h"
#include "platform/kernel/work_item.h"
#include "platform/sim/avrcp_filter_path.h"
#include "platform/sim/bt_lower_device.h"
#include "platform/sim/play_state_notifier.h"
#include "win_audio/bin/qevavflt/avflt_driver.h"

namespace {

namespace kern = plat::kernel;
using fuzz::Check;
using plat::avrcp_filter_path::SubmitAclTransfer;
using plat::bt_lower::LowerDevice;

constexpr plat::bt::Address kPhone = 0x00A1B2C3D4E5;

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
  // The filter's work items run in this thread as it flushes.
  static const bool by_caller = (kern::WorkItemQueue::SetRunByCaller(true), true);
  (void)by_caller;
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
        (void)SubmitAclTransfer(filter->device, kPhone, channel, incoming, &bytes);
        if (incoming) Check(bytes.size() <= sent, "no more bytes reach the profile than came");
        break;
      }
      default: {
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
