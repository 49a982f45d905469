// Fuzz target of the SDP driver's answer path: its look-ups of a remote
// service's channel and features, sent down through the lower-stack library
// to the Bluetooth stack's node (the simulated one), which hands back the
// remote's answer PDUs from the input; and its record controls, with the
// lower stack failing the step the input picks.
//
// Input: byte 0 picks the control (low 3 bits: channel look-up, features
// look-up, register a record from the next 12 bytes, unregister the record
// type in the next byte, version) and the lower-stack request that fails
// (bits 3-5: none, SDP connect, search, disconnect, record submission,
// record removal, block submission, none); byte 1 the service class looked
// up; byte 2 the output length (0-7); then the answer PDUs, each a u16
// little-endian length and its bytes.
//
// Each input gets a driver and a node of its own, removed at its end, so
// what one input leaves in the node (the connections of a look-up whose
// disconnect failed, say) neither steers the next input nor looks like a
// leak.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_replay.h"
#include "platform/bt/bt.h"
#include "platform/interfaces/qevsdp.h"
#include "platform/kernel/io.h"
#include "platform/os/bytes.h"
#include "platform/sim/bt_lower_device.h"
#include "win_audio/bin/qevsdp/sdp_driver.h"

namespace {

namespace kern = plat::kernel;
using plat::bt_lower::LowerDevice;
using plat::bt_lower::RequestKind;
using plat::bt_lower::Script;
using plat::bt_lower::ScriptStep;

constexpr plat::bt::Address kPhone = 0x00A1B2C3D4F0;

using fuzz::Check;

// A started driver on a simulated node, for one input.
struct Driver {
  kern::DriverObject object{L"\\Driver\\qevsdp"};
  std::unique_ptr<LowerDevice> node;
  kern::DeviceObject* device = nullptr;

  Driver() {
    plat::bt::ResetWorld();
    Check(plat::bt::AddRadio(0x0011223344AA, L"PC"), "a local radio");
    node = LowerDevice::Create(0, {u"BTHENUM\\QevSdp"}, u"");
    const std::wstring path = L"\\Registry\\Machine\\qevsdp";
    Check(qev::sdp::DriverEntry(&object, &path) == plat::STATUS_SUCCESS, "driver entry");
    Check(object.add_device(&object, node->device()) == plat::STATUS_SUCCESS, "add");
    device = kern::AttachedDevice(node->device());
    Check(kern::SendPnp(device, kern::PnpMinor::StartDevice) == plat::STATUS_SUCCESS, "start");
  }
  // The removal withdraws the records before the node goes.
  ~Driver() {
    (void)kern::SendPnp(device, kern::PnpMinor::RemoveDevice);
    node.reset();
    plat::bt::ResetWorld();
  }

  void Control(uint32_t code, const std::vector<uint8_t>& input, uint32_t output_length) {
    kern::Event done;
    kern::IoStatusBlock status;
    std::vector<uint8_t> output(output_length);
    std::vector<uint8_t> in = input;
    kern::Request* request = kern::BuildDeviceControl(
        code, device, in.empty() ? nullptr : in.data(), static_cast<uint32_t>(in.size()),
        output.empty() ? nullptr : output.data(), output_length, false, &done, &status);
    Check(request != nullptr, "request built");
    kern::CallDriverAndWait(device, request, done);
    Check(status.information <= output_length, "no more bytes than the output holds");
    kern::FreeRequest(request);
  }
};

constexpr RequestKind kFailing[] = {RequestKind::kCount,          RequestKind::SdpConnect,
                                    RequestKind::SdpSearch,       RequestKind::SdpDisconnect,
                                    RequestKind::SdpSubmitRecord, RequestKind::SdpRemoveRecord,
                                    RequestKind::SubmitBrb,       RequestKind::kCount};
constexpr uint16_t kClasses[] = {0x111E, 0x111F, 0x1132, 0x1133, 0x110B, 0x110E, 0x1101};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ForgetCheckedTypes();
  if (size < 3) return 0;
  const auto driver = std::make_unique<Driver>();
  const uint8_t what = data[0];
  const uint16_t uuid = data[1] < 0xF0 ? kClasses[data[1] % std::size(kClasses)] : data[1];
  const uint32_t output_length = data[2] % 8;
  size_t i = 3;

  std::vector<std::vector<uint8_t>> pdus;
  std::vector<uint8_t> operand;
  const uint8_t control = what & 7;
  if (control == 2 || control == 3) {
    const size_t n = control == 2 ? SDP_RECORD_REQUEST_SIZE : 4;
    const size_t taken = n <= size - i ? n : size - i;
    operand.assign(data + i, data + i + taken);
    i += taken;
    if (control == 3 && !operand.empty()) operand.resize(4, 0);
  }
  while (size - i >= 2) {
    size_t n = plat::bytes::LoadLe16(data + i);
    i += 2;
    if (n > size - i) n = size - i;
    pdus.emplace_back(data + i, data + i + n);
    i += n;
  }
  driver->node->SetSdpAnswer(kPhone, pdus);
  const RequestKind failing = kFailing[(what >> 3) & 7];
  if (failing != RequestKind::kCount) {
    driver->node->SetScript(failing, ScriptStep{Script::CompleteNow, plat::STATUS_UNSUCCESSFUL});
  }

  std::vector<uint8_t> query(SDP_REMOTE_QUERY_SIZE);
  plat::bytes::StoreLe64(query.data(), kPhone);
  plat::bytes::StoreLe16(query.data() + SDP_REMOTE_QUERY_UUID_OFFSET, uuid);
  switch (control) {
    case 0: driver->Control(IOCTL_SDP_GET_RFCOMM_CHANNEL, query, output_length); break;
    case 1: driver->Control(IOCTL_SDP_GET_SUPPORTED_FEATURES, query, output_length); break;
    case 2: {
      driver->Control(IOCTL_SDP_REGISTER_RECORD, operand, output_length);
      // The record goes again, through the lower stack's removal as well.
      if (failing != RequestKind::kCount) driver->node->SetScript(failing, ScriptStep{});
      if (operand.size() >= 4) {
        driver->Control(IOCTL_SDP_UNREGISTER_RECORD,
                        std::vector<uint8_t>(operand.begin(), operand.begin() + 4), 0);
      }
      break;
    }
    case 3: driver->Control(IOCTL_SDP_UNREGISTER_RECORD, operand, output_length); break;
    default: driver->Control(IOCTL_SDP_GET_VERSION, {}, output_length); break;
  }
  if (failing != RequestKind::kCount) driver->node->SetScript(failing, ScriptStep{});
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::PlayNamedInputs(*argc, *argv);
  return 0;
}
