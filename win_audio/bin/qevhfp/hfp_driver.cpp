/*
 * Connects a Bluetooth hands-free audio device to the port-class framework and routes its requests
 * by role. DriverEntry saves the framework's read and write routines and then installs its own
 * dispatch functions; AddDevice settles the role, and StartDevice builds the adapter and its wave
 * subdevice. From then on the device extension holds the adapter reference: controls borrow it
 * through a reference of their own, and the plug-and-play path takes it out once, when the device
 * stops or goes. Parked relay reads are guarded by the system cancel lock, relay messages by the
 * engine's relay lock, and each stream buffer's concealment by that buffer's lock.
 */
#include "win_audio/bin/qevhfp/hfp_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/os/bytes.h"
#include "win_audio/bin/qevhfp/ag/hfp_ag_responder.h"
#include "win_audio/bin/qevhfp/hfp_adapter.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"
#include "win_audio/bin/qevhfp/port/hfp_miniport.h"
#include "win_audio/bin/qevhfp/sco/hfp_sco_join.h"
#include "win_audio/bin/qevhfp/sco/hfp_sco_manager.h"

namespace qev::hfp {

using namespace plat;  // NTSTATUS values
namespace port = plat::kernel::port;

const kern::DevicePropertyKey DEVPKEY_Device_DeviceDesc{
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 2};
const kern::DevicePropertyKey DEVPKEY_Device_FriendlyName{
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};

namespace {

constexpr const char* kTrace = "qevhfp";
using driver_trace::Trace;
constexpr uint32_t kIdBufferTag = kern::PoolTag("HVid");
constexpr uint16_t kNameBufferBytes = 496;  // 248 UTF-16 units
// UTF-8 decoding yields at most one UTF-16 unit per input byte: an invalid byte becomes one unit,
// and a four-byte sequence becomes two. So 247 kept bytes give at most 247 units, or 494 bytes,
// which fits the 496-byte name buffer and the 16-bit lengths of a UnicodeString.
constexpr size_t kNameBytesKept = 247;

// The framework's read and write routines, saved before ours are installed.
kern::DispatchRoutine g_framework_read = nullptr;
kern::DispatchRoutine g_framework_write = nullptr;

// The request belongs to its issuer again once CompleteRequest has run, so the result is stored
// first and callers must not touch the request afterwards. The status is handed back so that a
// dispatch routine returns the same value it completed with.
kern::Status Complete(kern::Request* request, kern::Status status, uintptr_t information) {
  request->io_status = {status, information};
  kern::CompleteRequest(request);
  return status;
}

// The concealment's diagnostic lines (the frames its dump count asks for)
// go into the driver's trace with the other buffer dumps.
void ConcealmentTrace(const char* line) { Trace(kTrace, driver_trace::kVerbose, "%s", line); }

// ---- Device controls ------------------------------------------------------------

enum class Buffers { None, Output, Input };

// Only the length on the side named by `buffers` is checked against `required`; with None both
// lengths are ignored. `needs_engine` makes the dispatcher refuse the control while the device has
// no adapter, and that is what lets RunControl use the engine without a test.
struct ControlSpec {
  uint32_t code;
  Buffers buffers;
  uint32_t required;  // bytes of the output or input
  bool needs_engine;
};

// The sizes here are the only bounds check before RunControl reads or writes the system buffer, so
// they must cover what each case touches. A row without a matching case there would succeed with
// zero bytes and do nothing. IOCTL_HFP_READ_MESSAGE is the exception: the dispatcher sends it to
// ParkRead instead.
constexpr ControlSpec kControls[] = {
    {QEV_IOCTL_HFP_GET_DEVICE_ADDRESS, Buffers::Output, 8, true},
    {QEV_IOCTL_HFP_GET_POWER_INTERRUPTED, Buffers::Output, 4, true},
    {IOCTL_HFP_READ_MESSAGE, Buffers::Output, HFP_RELAY_INDICATION_SIZE, true},
    {IOCTL_HFP_WRITE_MESSAGE, Buffers::Input, HFP_RELAY_INDICATION_SIZE, true},
    {IOCTL_HFP_SIMULATE_INCOMING_CALL, Buffers::None, 0, true},
    {IOCTL_HFP_END_CALL_SETUP, Buffers::None, 0, true},
    {IOCTL_HFP_END_CALL_SETUP_2, Buffers::None, 0, true},
    {IOCTL_HFP_SET_LOSS_INTERVAL, Buffers::Input, 4, true},
    {IOCTL_HFP_ENABLE_WBS_PLC, Buffers::Input, 4, true},
    {IOCTL_HFP_ENABLE_NBS_PLC, Buffers::Input, 4, true},
    {IOCTL_HFP_SET_PLC_FIRST_FRAME, Buffers::Input, 4, true},
    {IOCTL_HFP_SET_PLC_DUMP_COUNT, Buffers::Input, 4, true},
    {IOCTL_HFP_ENABLE_SEQ_CHECK, Buffers::Input, 4, true},
    {IOCTL_HFP_RESET_PLC, Buffers::Input, 4, true},
    {IOCTL_HFP_ENABLE_FRAME_REPEAT, Buffers::Input, 4, true},
    {IOCTL_HFP_ENABLE_PLC_RXCDC, Buffers::Input, 4, true},
    {IOCTL_HFP_ENABLE_PLC_TXCDC, Buffers::Input, 4, true},
    {IOCTL_HFP_SET_FLOW_CONTROL, Buffers::Input, 4, true},
    {IOCTL_HFP_CYCLE_DEBUG_MODE, Buffers::None, 0, false},
    {IOCTL_HFP_TOGGLE_DEBUG_FLAG, Buffers::None, 0, false},
    {IOCTL_HFP_GET_ROLE, Buffers::Output, 4, true},
};

const ControlSpec* FindControl(uint32_t code) {
  for (const ControlSpec& spec : kControls) {
    if (spec.code == code) return &spec;
  }
  return nullptr;
}

// The size rules; a status when they refuse the request. A size query's
// byte count is the required length, cut to the output length.
std::optional<std::pair<kern::Status, uintptr_t>> CheckSizes(const ControlSpec& spec,
                                                             uint32_t input_length,
                                                             uint32_t output_length) {
  // For a 4-byte output control, an output length of 0 gives STATUS_BUFFER_OVERFLOW with count 0,
  // a length of 2 gives STATUS_BUFFER_TOO_SMALL with count 0, and 4 or more passes. For a 4-byte
  // input control with no input and 16 bytes of output, the count is min(4, 16) = 4.
  uintptr_t query_count = std::min(spec.required, output_length);
  if (spec.buffers == Buffers::Output) {
    if (output_length == 0) return std::pair{STATUS_BUFFER_OVERFLOW, query_count};
    if (output_length < spec.required) return std::pair{STATUS_BUFFER_TOO_SMALL, uintptr_t{0}};
  } else if (spec.buffers == Buffers::Input) {
    if (input_length == 0) return std::pair{STATUS_BUFFER_OVERFLOW, query_count};
    if (input_length < spec.required) return std::pair{STATUS_BUFFER_TOO_SMALL, uintptr_t{0}};
  }
  return std::nullopt;
}

// Parks the read in the first free slot and returns STATUS_PENDING, or completes it at once when
// it is already cancelled or no slot is free. The cancel lock is held throughout the search
// because HfpCancelReadMessage clears slots under the same lock.
kern::Status ParkRead(HfpEngineContext* engine, kern::Request* request) {
  kern::Irql old = kern::AcquireCancelLock();
  // The flag has to be tested under the cancel lock. A cancellation that came earlier is seen
  // here, and a later one must wait for the lock and then finds the cancel routine installed.
  // Without the lock, one arriving between the test and SetCancelRoutine would be lost and the
  // read would stay parked.
  if (request->cancel.load()) {
    kern::ReleaseCancelLock(old);
    return Complete(request, STATUS_CANCELLED, 0);
  }
  for (size_t i = 0; i < engine->parked_reads.size(); ++i) {
    kern::Request*& slot = engine->parked_reads[i];
    if (slot != nullptr) continue;
    slot = request;
    // Slots are reused, so their index does not tell which read is older; the stamp does. If slots
    // 0 and 1 carry stamps 5 and 6 and slot 0 is freed, the next read lands in slot 0 with stamp
    // 7, although slot 1 has waited longer.
    engine->parked_at[i] = engine->parks++;
    // Pending mark, engine pointer and cancel routine are all set before the lock is released.
    // After the release a cancellation may complete the request at any moment, so it is not
    // touched again, and the cancel routine needs driver_context[0] to find the slots.
    kern::MarkPending(request);
    request->driver_context[0] = engine;
    kern::SetCancelRoutine(request, &HfpCancelReadMessage);
    kern::ReleaseCancelLock(old);
    return STATUS_PENDING;
  }
  kern::ReleaseCancelLock(old);
  return Complete(request, STATUS_BUFFER_OVERFLOW, 0);
}

kern::Status WriteRelayMessage(HfpEngineContext* engine, const uint8_t* message) {
  // A zero first word is what marks a relay slot as free, so a message starting with zero could
  // not be told from an empty slot. Such a message is accepted with success but neither stored nor
  // signalled.
  if (plat::bytes::LoadLe32(message) == 0) return STATUS_SUCCESS;
  {
    kern::SpinLockGuard held(engine->relay_lock);
    auto free_slot =
        std::find_if(engine->relay_slots.begin(), engine->relay_slots.end(),
                     [](const auto& slot) { return plat::bytes::LoadLe32(slot.data()) == 0; });
    if (free_slot == engine->relay_slots.end()) return STATUS_BUFFER_OVERFLOW;
    std::memcpy(free_slot->data(), message, HFP_RELAY_INDICATION_SIZE);
  }
  // Signalled after the copy is finished and the lock released, so a woken waiter finds a whole
  // message and does not run into this lock. When all slots are taken the function has already
  // returned STATUS_BUFFER_OVERFLOW, without a signal.
  engine->relay_message.Set();
  return STATUS_SUCCESS;
}

// Steps the policy through 0, 1, 2, 3 and back to 0; a value above 3 also goes to 0. A failed
// exchange reloads `current`, so concurrent callers each advance the value then in effect by one
// and no step is lost.
void StepCopyPolicy() {
  uint32_t current = g_copy_policy.load();
  while (!g_copy_policy.compare_exchange_weak(current, current >= 3 ? 0 : current + 1)) {
  }
}

// Where the controls' changes for the decoder go: the engine's packet path
// decodes a headset's voice; a phone's voice is decoded by the SCO channel's
// capture direction (while the device has a SCO manager).
HfpPathTuning* ReceivingPathTuning(HfpDeviceExtension* extension, HfpEngineContext* engine) {
  if (extension->role != kRoleHandsFree) return &engine->tuning;
  ScoChannel* channel = ScoMgrChannelOf(extension->sco_manager.load());
  return channel != nullptr ? &channel->capture.tuning : nullptr;
}

// A stream buffer's concealment starts over, enabled or not.
void ResetBufferConcealment(HfpStreamBuffer* buffer, uint32_t enable) {
  // The flow-control case in RunControl writes the same `plc` under this lock, so a reset and that
  // write cannot interleave. Any nonzero `enable` counts as 1.
  kern::SpinLockGuard held(buffer->lock);
  qevhfp::PlcReset(&buffer->plc, enable != 0 ? 1 : 0, false, 0);
}

// A control that passed the size rules: its effect. Returns status and byte count.
// `value` is the u32 input of the set controls (their size rule passed).
std::pair<kern::Status, uintptr_t> RunControl(uint32_t code, HfpDeviceExtension* extension,
                                              IQEVAdapter* adapter, uint8_t* buffer,
                                              uint32_t value) {
  // The engine is null only for controls whose table row has needs_engine false, because the
  // dispatcher refuses the others first. The cases of those controls must therefore leave engine,
  // adapter and tuning alone.
  HfpEngineContext* engine = adapter != nullptr ? adapter->GetEngineContext() : nullptr;
  HfpPathTuning* tuning = engine != nullptr ? ReceivingPathTuning(extension, engine) : nullptr;
  switch (code) {
    case QEV_IOCTL_HFP_GET_DEVICE_ADDRESS:
      plat::bytes::StoreLe64(buffer, engine->l2cap.RemoteAddress());
      return {STATUS_SUCCESS, 8};
    case QEV_IOCTL_HFP_GET_POWER_INTERRUPTED:
      plat::bytes::StoreLe32(buffer, adapter->ReadPowerInterrupted());
      return {STATUS_SUCCESS, 4};
    // The role comes from the extension, yet the table row asks for an engine, so this query fails
    // with STATUS_INVALID_PARAMETER before the start has installed an adapter and after a stop or
    // removal has taken it.
    case IOCTL_HFP_GET_ROLE:
      plat::bytes::StoreLe32(buffer, extension->role);
      return {STATUS_SUCCESS, 4};
    case IOCTL_HFP_WRITE_MESSAGE: return {WriteRelayMessage(engine, buffer), 0};
    case IOCTL_HFP_SIMULATE_INCOMING_CALL: return {HfpAgSimulateIncomingCall(engine), 0};
    case IOCTL_HFP_END_CALL_SETUP:
    case IOCTL_HFP_END_CALL_SETUP_2: return {HfpAgEndCallSetup(engine), 0};
    case IOCTL_HFP_SET_LOSS_INTERVAL: HfpRequestTuning(tuning, kTuneLossInterval, value); break;
    case IOCTL_HFP_ENABLE_WBS_PLC:
    case IOCTL_HFP_ENABLE_NBS_PLC: {
      // Only 0 and 1 are accepted here; the other set controls either pass their value on as it is
      // or treat any nonzero value as 1.
      if (value >= 2) return {STATUS_INVALID_PARAMETER, 0};
      const bool wide = code == IOCTL_HFP_ENABLE_WBS_PLC;
      // In the gateway role the band is the engine's as a codec selection
      // sets it: the codec asked of the voice-link peer, the stream formats
      // and the buffers' levels follow it, and the framing and the decoder
      // take it before their next packet; a link in flight keeps its band
      // until it is off, and the switch takes the next link. (In the
      // hands-free role the phone's codec decides the link's band; the
      // switch reaches the receiving decoder only.)
      if (extension->role == kRoleHandsFree) {
        HfpRequestTuning(tuning, kTuneBand, value, wide);
      } else {
        HfpEngineSelectBand(engine, wide, value, false);
      }
      break;
    }
    case IOCTL_HFP_SET_PLC_FIRST_FRAME: HfpRequestTuning(tuning, kTuneFirstFrame, value); break;
    case IOCTL_HFP_SET_PLC_DUMP_COUNT: HfpRequestTuning(tuning, kTuneDumpCount, value); break;
    case IOCTL_HFP_ENABLE_SEQ_CHECK: HfpRequestTuning(tuning, kTuneSequenceCheck, value); break;
    case IOCTL_HFP_RESET_PLC: HfpRequestTuning(tuning, kTuneReset, value); break;
    case IOCTL_HFP_ENABLE_FRAME_REPEAT: HfpRequestTuning(tuning, kTuneFrameRepeat, value); break;
    case IOCTL_HFP_ENABLE_PLC_RXCDC: ResetBufferConcealment(&engine->capture_buffer, value); break;
    case IOCTL_HFP_ENABLE_PLC_TXCDC: ResetBufferConcealment(&engine->render_buffer, value); break;
    case IOCTL_HFP_SET_FLOW_CONTROL:
      // The two buffer locks are taken one after the other and never together, so there is no lock
      // order to keep between them. For a moment one direction may already use the new setting
      // while the other still has the old one.
      for (HfpStreamBuffer* buffer : {&engine->capture_buffer, &engine->render_buffer}) {
        kern::SpinLockGuard held(buffer->lock);
        buffer->plc.flowControl = value != 0 ? 1 : 0;
      }
      break;
    case IOCTL_HFP_CYCLE_DEBUG_MODE: StepCopyPolicy(); break;
    case IOCTL_HFP_TOGGLE_DEBUG_FLAG: break;
    default: break;
  }
  return {STATUS_SUCCESS, 0};
}

// ---- Names -----------------------------------------------------------------------

void AppendUtf16(std::u16string& out, uint32_t code) {
  // Code points above the basic plane become a surrogate pair. U+1F600 minus 0x10000 is 0xF600;
  // its upper bits, 0x3D, give 0xD83D and its lower ten bits, 0x200, give 0xDE00.
  if (code >= 0x10000) {
    code -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(code));
  }
}

// UTF-8 to UTF-16; a byte that does not start a complete, shortest, valid
// sequence becomes U+FFFD and decoding goes on with the next byte.
std::u16string DecodeUtf8(const std::string& bytes) {
  std::u16string out;
  size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<uint8_t>(bytes[i]);
    // The lead byte sets the number of continuation bytes. 0xC0 and 0xC1 could only start overlong
    // forms and 0xF5 and above would exceed U+10FFFF, so they share the invalid mark 99 with stray
    // continuation bytes.
    size_t extra = lead < 0x80                    ? 0
                   : lead >= 0xC2 && lead <= 0xDF ? 1
                   : lead >= 0xE0 && lead <= 0xEF ? 2
                   : lead >= 0xF0 && lead <= 0xF4 ? 3
                                                  : 99;
    uint32_t code = extra == 0   ? lead
                    : extra == 1 ? (lead & 0x1F)
                    : extra == 2 ? (lead & 0x0F)
                                 : (lead & 0x07);
    // The last continuation byte must lie inside the string, so the loop below cannot read past
    // its end. For E2 82 AC the code grows from 0x2 to 0x82 and then to 0x20AC.
    bool valid = extra != 99 && i + extra < bytes.size();
    for (size_t k = 1; valid && k <= extra; ++k) {
      auto next = static_cast<uint8_t>(bytes[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // The lower limits reject values that a shorter sequence could have encoded. The three-byte
    // form must also skip 0xD800 to 0xDFFF, which are surrogates and would produce broken UTF-16
    // if appended as single units.
    if (valid && extra == 2) valid = code >= 0x800 && (code < 0xD800 || code > 0xDFFF);
    if (valid && extra == 3) valid = code >= 0x10000 && code <= 0x10FFFF;
    if (!valid) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    AppendUtf16(out, code);
    i += extra + 1;
  }
  return out;
}

kern::Status WriteNames(kern::DeviceObject* physical_device, const std::u16string& text) {
  // String properties are stored with their terminator, and the size is in bytes: a three-letter
  // name is 4 units, so 8 bytes. The description is written first; if that fails, the friendly
  // name stays as it was.
  std::u16string terminated = text + u'\0';
  const auto size = static_cast<uint32_t>(terminated.size() * sizeof(char16_t));
  kern::Status status =
      kern::SetDevicePropertyData(physical_device, DEVPKEY_Device_DeviceDesc,
                                  kern::kPropertyTypeString, terminated.data(), size);
  if (!NtSuccess(status)) return status;
  return kern::SetDevicePropertyData(physical_device, DEVPKEY_Device_FriendlyName,
                                     kern::kPropertyTypeString, terminated.data(), size);
}

// ---- Start -------------------------------------------------------------------------

// Installs the wave subdevice; on success *port_unknown holds the port's IUnknown.
kern::Status InstallWaveSubdevice(kern::DeviceObject* device, kern::Request* start,
                                  port::Unknown* adapter, port::ResourceList* resources,
                                  port::Unknown** port_unknown) {
  port::Unknown* created_port = nullptr;
  port::Unknown* miniport = nullptr;
  // Each step runs only if the one before succeeded, so the first failure is the status returned
  // and both releases at the end are reached on every path. The port must be initialised with its
  // miniport before it is registered as a subdevice.
  kern::Status status = port::NewPort(&created_port, port::kClassPortWaveCyclic);
  if (NtSuccess(status)) status = NewQEVMiniportWaveCyclic(&miniport);
  void* found = nullptr;
  if (NtSuccess(status)) status = created_port->QueryInterface(port::kIidPortWaveCyclic, &found);
  if (NtSuccess(status)) {
    auto* wave = static_cast<port::PortWaveCyclic*>(found);
    status = wave->Init(device, start, miniport, adapter, resources);
    wave->Release();
  }
  if (NtSuccess(status)) status = port::RegisterSubdevice(device, kWaveSubdeviceName, created_port);
  // This query takes a reference of its own for the caller, which therefore outlives the release
  // of `created_port` below. On failure *port_unknown is left as the caller set it.
  if (NtSuccess(status)) status = created_port->QueryInterface(port::kIidUnknown, &found);
  if (NtSuccess(status)) *port_unknown = static_cast<port::Unknown*>(found);
  port::ReleaseAndClear(miniport);
  port::ReleaseAndClear(created_port);
  return status;
}

}  // namespace

// ---- Entry and devices ---------------------------------------------------------------

kern::Status DriverEntry(kern::DriverObject* driver, const std::wstring* registry_path) {
  if (driver == nullptr || registry_path == nullptr) return STATUS_INVALID_PARAMETER;
  kern::Status status = port::InitializeAdapterDriver(driver, *registry_path, &AddDevice);
  if (!NtSuccess(status)) return status;
  // The order matters: InitializeAdapterDriver fills the dispatch table, so the framework's
  // routines can be saved only after it and before our own replace them. Saved later, they would
  // point at our routines, and a gateway device's read would call itself without end.
  g_framework_read = driver->Dispatch(kern::Major::Read);
  g_framework_write = driver->Dispatch(kern::Major::Write);
  driver->Dispatch(kern::Major::Pnp) = &HfpDispatchPnp;
  driver->Dispatch(kern::Major::DeviceControl) = &HfpDispatchDeviceControl;
  driver->Dispatch(kern::Major::Read) = &HfpDispatchRead;
  driver->Dispatch(kern::Major::Write) = &HfpDispatchWrite;
  driver->unload = &DriverUnload;
  qevhfp::PlcSetTraceSink(&ConcealmentTrace);
  return STATUS_SUCCESS;
}

// Clears the sink because ConcealmentTrace lies in the driver's image and must not be called once
// that image is unloaded.
void DriverUnload(kern::DriverObject*) { qevhfp::PlcSetTraceSink(nullptr); }

kern::Status AddDevice(kern::DriverObject* driver, kern::DeviceObject* physical_device) {
  if (driver == nullptr || physical_device == nullptr) return STATUS_INVALID_PARAMETER;
  kern::Status status =
      port::AddAdapterDevice(driver, physical_device, &StartDevice, 2, sizeof(HfpDeviceExtension));
  if (!NtSuccess(status)) return status;
  kern::DeviceObject* device = kern::AttachedDevice(physical_device);
  // The framework only reserves the extension's memory, so the object is constructed in place.
  // This happens before the role lookup can fail, as the plug-and-play path reads the extension's
  // fields.
  HfpDeviceExtension* extension = new (port::DriverExtension(device)) HfpDeviceExtension();
  extension->physical_device = physical_device;
  status = HfpGetRoleFromCompatibleIds(physical_device, &extension->role, &extension->role_mask);
  if (!NtSuccess(status)) {
    Trace(kTrace, driver_trace::kError, "role not found: 0x%x", static_cast<unsigned>(status));
    kern::SendPnp(device, kern::PnpMinor::RemoveDevice);  // the device goes again
    return status;
  }
  if (extension->role == kRoleAudioGateway) extension->sco_manager.store(nullptr);
  return STATUS_SUCCESS;
}

kern::Status StartDevice(kern::DeviceObject* device, kern::Request* start,
                         port::ResourceList* resources) {
  if (device == nullptr || start == nullptr || resources == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  HfpDeviceExtension* extension = ExtensionOf(device);
  extension->functional_device = device;
  // HfpDispatchPnp drops this reference on RemoveDevice only, so a start that follows a stop still
  // finds the earlier one here and must release it before taking a new one.
  if (extension->lower_device != nullptr) kern::DereferenceDevice(extension->lower_device);
  extension->lower_device = kern::ReferencedLowerDevice(device);

  port::Unknown* created = nullptr;
  IQEVAdapter* adapter = nullptr;
  port::Unknown* port_unknown = nullptr;
  kern::Status status = NewQEVAdapter(&created);
  void* found = nullptr;
  if (NtSuccess(status)) status = created->QueryInterface(IID_IQEVAdapter, &found);
  if (NtSuccess(status)) {
    adapter = static_cast<IQEVAdapter*>(found);
    status = adapter->Init(resources, device);
  }
  if (NtSuccess(status)) status = port::RegisterAdapterPowerManagement(created, device);
  if (NtSuccess(status)) {
    status = InstallWaveSubdevice(device, start, created, resources, &port_unknown);
  }
  // Nothing has been published in the extension yet, so a failed start only has to drop its local
  // references. `port_unknown` needs no release because it is set only when the subdevice
  // installation succeeds.
  if (!NtSuccess(status)) {
    port::ReleaseAndClear(adapter);
    port::ReleaseAndClear(created);
    return status;
  }
  // The port is set before the adapter is published, so a removal that takes the adapter from the
  // extension also finds the port it has to unregister. The exchange passes the reference from
  // QueryInterface to the extension and returns the one held before, which is released here.
  adapter->SetPort(port_unknown);
  if (IQEVAdapter* previous = HfpExchangeAdapter(extension, adapter)) previous->Release();

  // Names are cosmetic to the start: a failure is traced and the device still starts.
  status = HfpSetDeviceNames(extension->physical_device, &adapter->GetEngineContext()->l2cap);
  if (!NtSuccess(status)) {
    Trace(kTrace, driver_trace::kError, "device names kept: 0x%x", static_cast<unsigned>(status));
  }
  extension->role_mask = 0;
  if (extension->role == kRoleHandsFree) {
    ScoMgrContext* manager = extension->sco_manager.load();
    if (manager != nullptr) ScoMgrStart(&manager);
    Trace(kTrace, driver_trace::kInfo, "hands-free device started");
  }
  port::ReleaseAndClear(port_unknown);
  port::ReleaseAndClear(created);
  return STATUS_SUCCESS;
}

kern::Status HfpDispatchPnp(kern::DeviceObject* device, kern::Request* request) {
  HfpDeviceExtension* extension = ExtensionOf(device);
  auto minor = static_cast<kern::PnpMinor>(kern::CurrentLocation(request)->minor);
  bool ending = minor == kern::PnpMinor::RemoveDevice || minor == kern::PnpMinor::StopDevice ||
                minor == kern::PnpMinor::SurpriseRemoval;
  // Swapping in null hands the extension's reference to exactly one caller. A surprise removal
  // followed by a remove thus tears the adapter down once, and the second request finds null.
  IQEVAdapter* adapter = ending ? HfpExchangeAdapter(extension, nullptr) : nullptr;
  if (adapter != nullptr) {
    port::Unknown* wave_port = adapter->ReferencePort();
    void* found = nullptr;
    if (wave_port != nullptr &&
        NtSuccess(wave_port->QueryInterface(port::kIidUnregisterSubdevice, &found))) {
      auto* unregister = static_cast<port::UnregisterSubdevice*>(found);
      unregister->Unregister(device, wave_port);
      unregister->Release();
    }
    // A control in flight may keep the adapter alive beyond the Release below, so its miniport and
    // port links are cut explicitly instead of being left to its destruction.
    adapter->SetMiniport(nullptr);
    adapter->SetPort(nullptr);
    port::ReleaseAndClear(wave_port);
    adapter->Release();
  }
  if (minor == kern::PnpMinor::RemoveDevice && extension->lower_device != nullptr) {
    // The start's reference; each adapter holds and drops its own.
    kern::DereferenceDevice(extension->lower_device);
    extension->lower_device = nullptr;
  }
  // Every minor code goes on to the framework, and last, because handling a remove there can
  // delete the device together with the extension used above.
  return port::DispatchIrp(device, request);
}

// Takes the framework's path for a gateway device and the SCO manager's for a hands-free one;
// without a manager the request is completed here. Each branch gives the request away, so nothing
// may use it after the return.
kern::Status HfpDispatchRead(kern::DeviceObject* device, kern::Request* request) {
  HfpDeviceExtension* extension = ExtensionOf(device);
  if (extension->role == kRoleAudioGateway) return g_framework_read(device, request);
  ScoMgrContext* manager = extension->sco_manager.load();
  // A hands-free device whose SCO manager did not start leaves it untouched.
  if (manager == nullptr) return Complete(request, kern::STATUS_DEVICE_NOT_READY, 0);
  return ScoMgrDispatchRead(manager, request);
}

kern::Status HfpDispatchWrite(kern::DeviceObject* device, kern::Request* request) {
  HfpDeviceExtension* extension = ExtensionOf(device);
  if (extension->role == kRoleAudioGateway) return g_framework_write(device, request);
  ScoMgrContext* manager = extension->sco_manager.load();
  if (manager == nullptr) return Complete(request, kern::STATUS_DEVICE_NOT_READY, 0);
  return ScoMgrDispatchWrite(manager, request);
}

kern::Status HfpDispatchDeviceControl(kern::DeviceObject* device, kern::Request* request) {
  kern::StackLocation* location = kern::CurrentLocation(request);
  const ControlSpec* spec = FindControl(location->device_control.code);
  // Codes outside the table are not refused here, since the framework has device controls of its
  // own to serve.
  if (spec == nullptr) return port::DispatchIrp(device, request);
  const uint32_t input_length = location->device_control.input_length;
  const uint32_t output_length = location->device_control.output_length;
  if (auto refused = CheckSizes(*spec, input_length, output_length)) {
    return Complete(request, refused->first, refused->second);
  }
  HfpDeviceExtension* extension = ExtensionOf(device);
  // The removal may release the device's adapter meanwhile: the control
  // keeps it (and its engine) by its own reference.
  IQEVAdapter* adapter = HfpReferenceAdapter(device);
  HfpEngineContext* engine = adapter != nullptr ? adapter->GetEngineContext() : nullptr;
  kern::Status status = STATUS_INVALID_PARAMETER;
  if (spec->needs_engine && engine == nullptr) {
    Complete(request, status, 0);
  } else if (spec->code == IOCTL_HFP_READ_MESSAGE) {
    // The request may already be completed by a cancellation when ParkRead returns, so only the
    // status is used from here on.
    status = ParkRead(engine, request);
  } else {
    auto* buffer = static_cast<uint8_t*>(request->system_buffer);
    // Only a control whose input passed its size rule has a value to read.
    const uint32_t value =
        spec->buffers == Buffers::Input && spec->required == 4 ? plat::bytes::LoadLe32(buffer) : 0;
    auto [result, bytes] = RunControl(spec->code, extension, adapter, buffer, value);
    status = Complete(request, result, bytes);
  }
  if (adapter != nullptr) adapter->Release();
  return status;
}

// Runs with the cancel lock held, as the kernel calls cancel routines that way, so clearing the
// slot cannot collide with ParkRead. The lock is released at the IRQL stored in the request, and
// only then is the request completed, because completion may run other code and ends our right to
// read the request.
void HfpCancelReadMessage(kern::DeviceObject*, kern::Request* request) {
  auto* engine = static_cast<HfpEngineContext*>(request->driver_context[0]);
  if (engine != nullptr) {
    for (kern::Request*& slot : engine->parked_reads) {
      if (slot == request) slot = nullptr;
    }
  } else {
    Trace(kTrace, driver_trace::kWarning, "cancelled read has no engine");
  }
  kern::ReleaseCancelLock(request->cancel_irql);
  Complete(request, STATUS_CANCELLED, 0);
}

// ---- Role and names --------------------------------------------------------------------

kern::Status HfpGetRoleFromCompatibleIds(kern::DeviceObject* physical_device, uint32_t* role,
                                         uint16_t* role_mask) {
  if (physical_device == nullptr || role == nullptr || role_mask == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  uint32_t size = 0;
  // The call without a buffer asks only for the size, which arrives together with
  // STATUS_BUFFER_TOO_SMALL. The second call then fills a pool buffer of that size.
  kern::Status status = kern::GetDeviceProperty(
      physical_device, kern::DeviceProperty::CompatibleIds, 0, nullptr, &size);
  if (status != STATUS_BUFFER_TOO_SMALL) return status;
  if (size == 0) return STATUS_BUFFER_TOO_SMALL;
  auto* ids = static_cast<char16_t*>(kern::AllocatePool(kern::PoolType::Paged, size, kIdBufferTag));
  if (ids == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  status = kern::GetDeviceProperty(physical_device, kern::DeviceProperty::CompatibleIds, size, ids,
                                   &size);
  if (NtSuccess(status)) {
    // The property is a list of NUL-terminated strings and only the first one counts. The scan is
    // also bounded by the returned size, so a list without a terminator is not overrun.
    size_t units = size / sizeof(char16_t);
    size_t first_length = 0;
    while (first_length < units && ids[first_length] != 0) ++first_length;
    std::u16string_view first(ids, first_length);
    // The ID names the remote device's service and the local role is its counterpart: a headset's
    // hands-free ID makes this side the audio gateway, and a phone's gateway ID makes it the
    // hands-free unit.
    if (kern::EqualUnicodeString(first, kHandsFreeServiceId, true)) {
      *role = kRoleAudioGateway;
      *role_mask = kRoleMaskAudioGateway;
    } else if (kern::EqualUnicodeString(first, kAudioGatewayServiceId, true)) {
      *role = kRoleHandsFree;
      *role_mask = kRoleMaskHandsFree;
    } else {
      Trace(kTrace, driver_trace::kWarning, "unknown first compatible ID: audio gateway assumed");
      *role = kRoleAudioGateway;
      *role_mask = kRoleMaskAudioGateway;
    }
  }
  kern::FreePool(ids, kIdBufferTag);
  return status;
}

std::u16string HfpDisplayName(const std::string& name_bytes) {
  std::string kept;
  for (char c : name_bytes) {
    auto byte = static_cast<uint8_t>(c);
    // Removed bytes do not count towards the limit. The cut is made by bytes and may split a
    // character: if two bytes of a three-byte sequence remain at the end, DecodeUtf8 turns them
    // into two U+FFFD.
    if (byte < 0x20 || byte == 0x7F) continue;
    if (kept.size() == kNameBytesKept) break;
    kept.push_back(c);
  }
  return DecodeUtf8(kept);
}

// Appends to `result` the source with the first match of the pattern replaced; later matches stay,
// and the comparison is case-sensitive. No match gives STATUS_UNSUCCESSFUL with `result`
// unchanged.
kern::Status HfpReplaceSubstring(kern::UnicodeString* result, const kern::UnicodeString* source,
                                 const kern::UnicodeString* pattern,
                                 const kern::UnicodeString* replacement) {
  if (result == nullptr || source == nullptr || pattern == nullptr || replacement == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  std::u16string_view text = source->View();
  // An empty pattern would match at position 0 and put the replacement in front of the text, so it
  // is treated as not found.
  size_t at = pattern->length == 0 ? std::u16string_view::npos : text.find(pattern->View());
  if (at == std::u16string_view::npos) return STATUS_UNSUCCESSFUL;
  for (std::u16string_view part :
       {text.substr(0, at), replacement->View(), text.substr(at + pattern->View().size())}) {
    // A failed append leaves the earlier parts in `result`, so the caller must discard it on any
    // error.
    kern::Status status = kern::AppendUnicodeString(*result, part);
    if (!NtSuccess(status)) return status;
  }
  return STATUS_SUCCESS;
}

kern::Status HfpSetDeviceNames(kern::DeviceObject* physical_device,
                               const lower_stack::L2CAP_CONTEXT* context) {
  if (physical_device == nullptr || context == nullptr) return STATUS_INVALID_PARAMETER;
  char16_t description_units[kNameBufferBytes / 2] = {};
  uint32_t length = 0;
  kern::Status status =
      kern::GetDeviceProperty(physical_device, kern::DeviceProperty::DeviceDescription,
                              kNameBufferBytes, description_units, &length);
  if (!NtSuccess(status)) return status;
  size_t units = length / sizeof(char16_t);
  if (units > 0 && description_units[units - 1] == 0) --units;  // the length counts the NUL
  std::u16string description(description_units, units);

  std::u16string name = HfpDisplayName(context->RemoteName());
  kern::UnicodeString source{static_cast<uint16_t>(description.size() * 2),
                             static_cast<uint16_t>(description.size() * 2), description.data()};
  kern::UnicodeString pattern = kern::MakeUnicodeString(u"Bluetooth(R)");
  kern::UnicodeString replacement{static_cast<uint16_t>(name.size() * 2),
                                  static_cast<uint16_t>(name.size() * 2), name.data()};
  char16_t result_units[kNameBufferBytes / 2];
  kern::UnicodeString result = kern::MakeUnicodeBuffer(result_units, kNameBufferBytes);
  status = HfpReplaceSubstring(&result, &source, &pattern, &replacement);
  // With a remote name of "Car", "Bluetooth(R) Audio" becomes "Car Audio". If the pattern is
  // missing or the result does not fit, the unchanged description is written to both properties,
  // so a truncated name is never stored.
  return WriteNames(physical_device,
                    NtSuccess(status) ? std::u16string(result.View()) : description);
}

}  // namespace qev::hfp
