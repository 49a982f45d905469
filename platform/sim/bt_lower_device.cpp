/*
 * Plays the Bluetooth stack's device below a profile driver, together with the phone at the other
 * end of it. Dispatch sorts each request into a kind, counts it and looks up the kind's script,
 * then either completes it through Finish and Answer or holds it for CompleteHeld or a cancel. SCO
 * reads without a packet wait in a list of their own until QueueScoReceive, a cancel or the end of
 * the channel completes them. mutex_ guards the state and changed_ wakes the waiting calls; driver
 * callbacks, sinks and request completions run after mutex_ is released, because they may come
 * straight back into the device.
 */
#include "platform/sim/bt_lower_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/os/bytes.h"
#include "platform/os/service_classes.h"
#include "platform/os/text.h"
#include "platform/sim/bt_air.h"
#include "platform/sim/latest_record.h"

namespace plat::bt_lower {

namespace kern = plat::kernel;
namespace sc = plat::service_class;
using kern::Status;

namespace {

// The slot of a kind in scripts_ and received_.
constexpr size_t Index(RequestKind kind) { return static_cast<size_t>(kind); }

// The device extension holds a single pointer, which Create fills in; before that there is no
// owner to find.
LowerDevice* Owner(kern::DeviceObject* device) {
  return *static_cast<LowerDevice**>(device->extension);
}

Status DispatchToOwner(kern::DeviceObject* device, kern::Request* request) {
  return Owner(device)->Dispatch(request);
}

// One driver object serves all nodes, so its dispatch routine has to find the node through the
// device. It is built on first use and not deleted, since nodes may last until the process ends.
kern::DriverObject& EnumeratorDriver() {
  static kern::DriverObject* driver = [] {
    auto* d = new kern::DriverObject(L"\\Driver\\BthEnum");
    d->Dispatch(kern::Major::Pnp) = &DispatchToOwner;
    d->Dispatch(kern::Major::DeviceControl) = &DispatchToOwner;
    d->Dispatch(kern::Major::InternalDeviceControl) = &DispatchToOwner;
    return d;
  }();
  return *driver;
}

// The routines of the profile-driver interface.
void NoReference(void*) {}
// The tag is kept in the header because FreeBrb has to hand it back to the pool with the block.
kern::bth::Brb* AllocateBrb(uint16_t type, uint32_t pool_tag) {
  auto* brb = static_cast<kern::bth::Brb*>(
      kern::AllocatePool(kern::PoolType::NonPaged, sizeof(kern::bth::Brb), pool_tag));
  if (brb == nullptr) return nullptr;
  brb->header.type = type;
  brb->header.length = sizeof(kern::bth::Brb);
  brb->header.pool_tag = pool_tag;
  return brb;
}
void FreeBrb(kern::bth::Brb* brb) {
  if (brb != nullptr) kern::FreePool(brb, brb->header.pool_tag);
}
// Serves for reuse as well as for the first initialisation. The pool tag is saved across the
// clearing; without it FreeBrb would free the block under tag 0.
void InitializeBrb(kern::bth::Brb* brb, uint16_t type) {
  uint32_t tag = brb->header.pool_tag;
  std::memset(static_cast<void*>(brb), 0, sizeof(*brb));
  brb->header.type = type;
  brb->header.length = sizeof(kern::bth::Brb);
  brb->header.pool_tag = tag;
}
bool NoFeature(void*, uint32_t) { return false; }

// Fills the caller's record for one of three known interfaces. Each branch compares the caller's
// size with the record's before anything is written, because the header helper clears the full
// record.
Status AnswerQueryInterface(kern::StackLocation* location, void* context) {
  const auto& query = location->query_interface;
  if (query.type == nullptr || query.record == nullptr) return STATUS_INVALID_PARAMETER;
  // Clears the record and echoes the version the caller asked for. References are not counted:
  // both routines do nothing.
  auto header = [&](size_t size, uint16_t version) {
    auto* h = static_cast<kern::bth::InterfaceHeader*>(query.record);
    std::memset(query.record, 0, size);
    h->size = static_cast<uint16_t>(size);
    h->version = version;
    h->context = context;
    h->reference = &NoReference;
    h->dereference = &NoReference;
  };
  if (*query.type == kern::bth::kProfileDriverInterface) {
    if (query.size < sizeof(kern::bth::ProfileDriverInterface)) return STATUS_INVALID_PARAMETER;
    header(sizeof(kern::bth::ProfileDriverInterface), query.version);
    auto* record = static_cast<kern::bth::ProfileDriverInterface*>(query.record);
    record->allocate_brb = &AllocateBrb;
    record->free_brb = &FreeBrb;
    record->initialize_brb = &InitializeBrb;
    record->reuse_brb = &InitializeBrb;
    record->is_feature_supported = &NoFeature;
    return STATUS_SUCCESS;
  }
  if (*query.type == kern::bth::kSdpNodeInterface) {
    if (query.size < sizeof(kern::bth::SdpNodeInterface)) return STATUS_INVALID_PARAMETER;
    // Just the header is filled; the rest of the record stays zero, as it does for the parse
    // interface below.
    header(sizeof(kern::bth::SdpNodeInterface), query.version);
    return STATUS_SUCCESS;
  }
  if (*query.type == kern::bth::kSdpParseInterface) {
    if (query.size < sizeof(kern::bth::SdpParseInterface)) return STATUS_INVALID_PARAMETER;
    header(sizeof(kern::bth::SdpParseInterface), query.version);
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_SUPPORTED;
}

// The first radio's address and name; false without a radio.
bool FirstRadio(bt::RadioInfo* info) {
  // The handle is closed whether or not the radio's information could be read, hence the result
  // kept in `ok`.
  bt::RadioHandle radio = 0;
  if (bt::FindFirstRadio(&radio) != 0) return false;
  bool ok = bt::GetRadioInfo(radio, info) == 0;
  bt::CloseRadioHandle(radio);
  return ok;
}

// Codes without a kind of their own become Other, which Answer refuses unless a script gives a
// status.
RequestKind DeviceControlKind(uint32_t code) {
  namespace bth = kern::bth;
  switch (code) {
    case bth::kIoctlGetLocalInfo: return RequestKind::LocalInfo;
    case bth::kIoctlSdpConnect: return RequestKind::SdpConnect;
    case bth::kIoctlSdpServiceAttributeSearch: return RequestKind::SdpSearch;
    case bth::kIoctlSdpDisconnect: return RequestKind::SdpDisconnect;
    case bth::kIoctlSdpSubmitRecord: return RequestKind::SdpSubmitRecord;
    case bth::kIoctlSdpRemoveRecord: return RequestKind::SdpRemoveRecord;
    default: return RequestKind::Other;
  }
}

// ---- SDP answers built from a peer's records on the air -------------------
// A few data elements, big-endian, written out by hand.

using Bytes = std::vector<uint8_t>;

// Wraps a body as a data element sequence: 0x35 with a one-byte length up to 255, otherwise 0x36
// with two bytes. A body of 300 bytes starts 36 01 2C. The length field limits the body to 65535
// bytes.
Bytes Seq(const Bytes& body) {
  Bytes out;
  if (body.size() <= 0xFF) {
    out = {0x35, static_cast<uint8_t>(body.size())};
  } else {
    out = {0x36, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// The first byte of an element is its type in the upper five bits and its size in the lower three:
// 0x08, 0x09 and 0x0A are unsigned integers of one, two and four bytes.
Bytes U8(uint8_t v) { return {0x08, v}; }
Bytes U16(uint16_t v) { return {0x09, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes U32(uint32_t v) {
  return {0x0A, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
// Type 3 with the two-byte size gives 0x19, which keeps a UUID distinct from a U16 of the same
// value.
Bytes Uuid16(uint16_t v) { return {0x19, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// Server classes and the profile their records name.
struct ClassProfile {
  uint16_t service_class;
  uint16_t profile;
};
// A search matches either column, so one for the advanced audio profile finds source and sink
// records alike. The table's order is the order of the records in the answer.
constexpr ClassProfile kClassProfiles[] = {
    {sc::kHandsFreeAudioGateway, sc::kHandsFree},
    {sc::kHandsFree, sc::kHandsFree},
    {sc::kMessageAccessServer, sc::kMessageAccessProfile},
    {sc::kMessageNotificationServer, sc::kMessageAccessProfile},
    {sc::kAudioSource, sc::kAdvancedAudioDistribution},
    {sc::kAudioSink, sc::kAdvancedAudioDistribution},
    {sc::kAvRemoteControlTarget, sc::kAvRemoteControl},
    {sc::kHeadsetAudioGateway, sc::kHeadset},
};

// The attribute lists of the peer's records that hold `uuid16`, with the
// attributes in [minimum, maximum].
Bytes AttributeListsFromAir(bt::Address remote, uint16_t uuid16, uint16_t minimum,
                            uint16_t maximum) {
  Bytes records;
  // Numbers only the records that are found: the first gets handle 0x00010000 and the next
  // 0x00010001, whatever their place in the table.
  uint32_t index = 0;
  for (const ClassProfile& entry : kClassProfiles) {
    if (entry.service_class != uuid16 && entry.profile != uuid16) continue;
    uint8_t channel = 0;
    // A class the peer does not offer adds no record.
    if (bt_air::LookupChannel(remote, bt::Guid::FromShort(entry.service_class), &channel) != 0) {
      continue;
    }
    // Listed by ascending attribute id, the order SDP asks for. The protocol list is L2CAP, then
    // RFCOMM with the channel just looked up.
    const std::pair<uint16_t, Bytes> attributes[] = {
        {0x0000, U32(0x00010000 + index++)},
        {0x0001, Seq(Uuid16(entry.service_class))},
        {0x0004, Seq(Cat({Seq(Uuid16(0x0100)), Seq(Cat({Uuid16(0x0003), U8(channel)}))}))},
        {0x0009, Seq(Seq(Cat({Uuid16(entry.profile), U16(0x0100)})))},
    };
    Bytes list;
    for (const auto& [id, value] : attributes) {
      // Both ends of the range count. With minimum and maximum 0x0004 the record holds just its
      // protocol list; with no id in range it is still there, as an empty sequence.
      if (id >= minimum && id <= maximum) list = Cat({list, U16(id), value});
    }
    records = Cat({records, Seq(list)});
  }
  // With no record the answer is an empty sequence, the bytes 35 00, not an empty buffer.
  return Seq(records);
}

// The lists as response PDUs of rounds of at most `limit` bytes (0: one).
std::vector<Bytes> SplitIntoRounds(const Bytes& lists, size_t limit) {
  // Each round is a complete PDU. Ten bytes with a limit of 4 give rounds of 4, 4 and 2 bytes; the
  // first two end in continuation offsets 4 and 8, the last in a zero byte.
  std::vector<Bytes> pdus;
  size_t offset = 0;
  uint16_t transaction = 1;
  // The body runs at least once, so even empty lists give one PDU.
  do {
    size_t n = limit == 0 ? lists.size() : std::min(limit, lists.size() - offset);
    bool last = offset + n == lists.size();
    // The fixed front: PDU id, transaction, parameter length and byte count.
    Bytes pdu(7);
    pdu[0] = 0x07;
    plat::bytes::StoreBe16(&pdu[1], transaction++);
    // Counts what follows the first five bytes: the byte count, the data, the continuation length
    // and its four bytes if there are more rounds. For 4 of 10 bytes that is 2 + 4 + 1 + 4 = 11.
    plat::bytes::StoreBe16(&pdu[3], static_cast<uint16_t>(2 + n + 1 + (last ? 0 : 4)));
    plat::bytes::StoreBe16(&pdu[5], static_cast<uint16_t>(n));
    pdu.insert(pdu.end(), lists.begin() + static_cast<std::ptrdiff_t>(offset),
               lists.begin() + static_cast<std::ptrdiff_t>(offset + n));
    offset += n;
    // A continuation length of zero tells the reader it is done; otherwise the offset of the next
    // round follows, big-endian.
    if (last) {
      pdu.push_back(0);
    } else {
      pdu.push_back(4);
      pdu.resize(pdu.size() + 4);
      plat::bytes::StoreBe32(&pdu[pdu.size() - 4], static_cast<uint32_t>(offset));
    }
    pdus.push_back(std::move(pdu));
  } while (offset < lists.size());
  return pdus;
}

}  // namespace

// Returns null if the device cannot be created. The extension points back at the node, so requests
// may reach the device only while the caller keeps the node alive.
std::unique_ptr<LowerDevice> LowerDevice::Create(bt::Address remote,
                                                 std::vector<std::u16string> compatible_ids,
                                                 std::u16string description) {
  std::unique_ptr<LowerDevice> node(new LowerDevice(remote));
  if (kern::CreateDevice(&EnumeratorDriver(), sizeof(LowerDevice*), &node->device_) !=
      STATUS_SUCCESS) {
    return nullptr;
  }
  *static_cast<LowerDevice**>(node->device_->extension) = node.get();
  kern::SetNodeProperty(node->device_, kern::DeviceProperty::CompatibleIds, compatible_ids);
  // An empty description leaves the property unset instead of setting an empty text.
  if (!description.empty()) {
    kern::SetNodeProperty(node->device_, kern::DeviceProperty::DeviceDescription, {description});
  }
  return node;
}

LowerDevice::LowerDevice(bt::Address remote) : remote_(remote) {}

LowerDevice::~LowerDevice() {
  // Held requests belong to this device, so they are completed before it is deleted; the loop ends
  // when CompleteHeld finds none left.
  while (CompleteHeld(STATUS_DEVICE_NOT_CONNECTED)) {
  }
  if (device_ != nullptr) kern::DeleteDevice(device_);
}

// Applies to requests that arrive from now on. Dispatch copies the step on arrival, so requests
// already held are not affected.
void LowerDevice::SetScript(RequestKind kind, ScriptStep step) {
  std::lock_guard<std::mutex> held(mutex_);
  scripts_[Index(kind)] = step;
}

// Counted on arrival, so held and failed requests are included.
uint32_t LowerDevice::Received(RequestKind kind) const {
  std::lock_guard<std::mutex> held(mutex_);
  return received_[Index(kind)];
}

// A copy, so the caller can look through it while the driver goes on submitting. The history is
// bounded by kBrbHistory.
std::vector<SubmittedBrb> LowerDevice::Brbs() const {
  std::lock_guard<std::mutex> held(mutex_);
  return std::vector<SubmittedBrb>(brbs_.begin(), brbs_.end());
}

// Covers requests held by a script; SCO reads that wait for a packet are counted by ScoInHeld.
size_t LowerDevice::HeldCount() const {
  std::lock_guard<std::mutex> held(mutex_);
  return held_.size();
}

// Returns at once if enough requests are held already, and false when the time runs out first.
bool LowerDevice::WaitHeld(size_t count, uint32_t timeout_ms) const {
  std::unique_lock<std::mutex> held(mutex_);
  return changed_.wait_for(held, std::chrono::milliseconds(timeout_ms),
                           [&] { return held_.size() >= count; });
}

// Depends only on the current stack location and changes nothing. Internal controls are told apart
// by code, since a BRB and a device info query share the major function.
RequestKind LowerDevice::KindOf(kern::Request* request) const {
  kern::StackLocation* location = kern::CurrentLocation(request);
  switch (location->major) {
    case kern::Major::Pnp:
      return location->minor == static_cast<uint8_t>(kern::PnpMinor::QueryInterface)
                 ? RequestKind::QueryInterface
                 : RequestKind::Other;
    case kern::Major::DeviceControl: return DeviceControlKind(location->device_control.code);
    case kern::Major::InternalDeviceControl:
      if (location->device_control.code == kern::bth::kIoctlInternalGetDeviceInfo) {
        return RequestKind::DeviceInfo;
      }
      return location->device_control.code == kern::bth::kIoctlInternalSubmitBrb
                 ? RequestKind::SubmitBrb
                 : RequestKind::Other;
    default: return RequestKind::Other;
  }
}

// Works out the default answer but does not complete the request; Finish does that. The
// information count starts at zero, so a branch that fails reports no bytes.
Status LowerDevice::Answer(RequestKind kind, kern::Request* request) {
  kern::StackLocation* location = kern::CurrentLocation(request);
  request->io_status.information = 0;
  switch (kind) {
    case RequestKind::QueryInterface: return AnswerQueryInterface(location, this);
    case RequestKind::LocalInfo: {
      if (location->device_control.output_length < kern::bth::local_info::kSize ||
          request->system_buffer == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
      }
      bt::RadioInfo radio;
      if (!FirstRadio(&radio)) return kern::STATUS_DEVICE_NOT_READY;
      auto* out = static_cast<uint8_t*>(request->system_buffer);
      // This buffer also carried the caller's input, so it is cleared before the answer goes in.
      std::memset(out, 0, kern::bth::local_info::kSize);
      kern::bth::StoreDeviceInfo({0, radio.address, 0, plat::text::ToUtf8(radio.name)}, out);
      request->io_status.information = kern::bth::local_info::kSize;
      return STATUS_SUCCESS;
    }
    case RequestKind::DeviceInfo: {
      // Unlike the local info above, this answer goes to the request's user buffer, so that is the
      // pointer to check.
      if (location->device_control.output_length < kern::bth::device_info::kSize ||
          request->user_buffer == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
      }
      kern::bth::DeviceInfo info;
      info.address = remote_;
      bt::RadioHandle radio = 0;
      if (bt::FindFirstRadio(&radio) == 0) {
        bt::DeviceInfo known;
        known.address = remote_;
        // The name is optional: without a radio, or for a device the radio does not know, the
        // answer still succeeds with the address alone.
        if (bt::GetDeviceInfo(radio, &known) == 0) info.name = plat::text::ToUtf8(known.name);
        bt::CloseRadioHandle(radio);
      }
      kern::bth::StoreDeviceInfo(info, static_cast<uint8_t*>(request->user_buffer));
      request->io_status.information = kern::bth::device_info::kSize;
      return STATUS_SUCCESS;
    }
    case RequestKind::SubmitBrb: {
      auto* brb = static_cast<kern::bth::Brb*>(location->arguments[0]);
      if (brb == nullptr) return STATUS_INVALID_PARAMETER;
      return AnswerBrb(brb);
    }
    case RequestKind::SdpConnect:
    case RequestKind::SdpSearch:
    case RequestKind::SdpDisconnect:
    case RequestKind::SdpSubmitRecord:
    case RequestKind::SdpRemoveRecord: return AnswerSdp(kind, request);
    default: return STATUS_NOT_SUPPORTED;
  }
}

// Answers one block and keeps a copy of it for Brbs. The status goes both into the block and back
// to the caller, as drivers may look at either. A type not listed is refused without entering the
// history.
Status LowerDevice::AnswerBrb(kern::bth::Brb* brb) {
  namespace bth = kern::bth;
  SubmittedBrb seen{brb->header.type, 0, {}};
  Status status = STATUS_SUCCESS;
  switch (brb->header.type) {
    case bth::kBrbAclEnterActiveMode:
      seen.address = brb->acl_enter_active_mode.address;
      // The link counts as available when the device is paired.
      status = bt::IsPaired(seen.address) ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
      break;
    case bth::kBrbAclGetMode: {
      seen.address = brb->acl_get_mode.address;
      // Released at the end of this block; the history below locks the same mutex, which cannot be
      // taken twice.
      std::lock_guard<std::mutex> held(mutex_);
      brb->acl_get_mode.acl_mode = acl_mode_;
      break;
    }
    case bth::kBrbL2caAclTransfer: {
      const auto& transfer = brb->acl_transfer;
      seen.address = transfer.address;
      const auto* data = static_cast<const uint8_t*>(transfer.buffer);
      // Copied, because the buffer is the submitter's again once the request completes.
      if (data != nullptr) seen.data.assign(data, data + transfer.buffer_size);
      AclSink sink;
      // A transfer with bit 0 set does not reach the sink and goes to the history instead. The
      // sink is copied under the lock and called without it.
      if ((transfer.transfer_flags & 1) == 0) {
        std::lock_guard<std::mutex> held(mutex_);
        sink = acl_sink_;
      }
      if (sink) {
        // Data taken by the sink is moved there and left out of the history.
        sink(transfer.channel_handle, std::move(seen.data));
        brb->header.status = status;
        return status;
      }
      break;
    }
    case bth::kBrbScoRegisterServer:
    case bth::kBrbScoUnregisterServer:
    case bth::kBrbScoOpenChannel:
    case bth::kBrbScoOpenChannelResponse:
    case bth::kBrbScoCloseChannel:
    case bth::kBrbScoFlushChannel:
    case bth::kBrbScoTransfer: {
      status = *AnswerScoBrb(brb, nullptr);
      seen.address = brb->sco_transfer.address;  // at the same place in every SCO block
      // Copied after the answer, so the history shows the handles and sizes that AnswerScoBrb
      // filled in.
      seen.brb = *brb;
      // Only outgoing transfers have their data recorded; for incoming ones the block's updated
      // size is the record.
      if (brb->header.type == bth::kBrbScoTransfer &&
          brb->sco_transfer.transfer_flags == bth::kScoTransferOut &&
          brb->sco_transfer.buffer != nullptr) {
        const auto* data = static_cast<const uint8_t*>(brb->sco_transfer.buffer);
        seen.data.assign(data, data + brb->sco_transfer.buffer_size);
      }
      break;
    }
    default: return STATUS_NOT_SUPPORTED;
  }
  {
    std::lock_guard<std::mutex> held(mutex_);
    sim::PushLatest(&brbs_, std::move(seen), kBrbHistory);
  }
  brb->header.status = status;
  return status;
}

namespace {

// Copies the oldest queued packet into an in-transfer's buffer.
void FillScoIn(kern::bth::BrbScoTransfer* transfer, const std::vector<uint8_t>& packet) {
  // Writes back the number of bytes delivered. A 48-byte packet into a 60-byte buffer sets the
  // size to 48; into a 30-byte buffer it delivers 30 and the rest is dropped.
  const uint32_t n =
      std::min<uint32_t>(transfer->buffer_size, static_cast<uint32_t>(packet.size()));
  if (transfer->buffer != nullptr) std::memcpy(transfer->buffer, packet.data(), n);
  transfer->buffer_size = n;
}

}  // namespace

// Changes the SCO state under the lock but only collects what must happen outside it: reads to
// fail, a packet for the phone and the news that the channel ended. These run at the bottom in
// that order. The result is always set, which AnswerBrb relies on when it dereferences it.
std::optional<Status> LowerDevice::AnswerScoBrb(kern::bth::Brb* brb, kern::Request*) {
  namespace bth = kern::bth;
  std::vector<kern::Request*> to_fail;
  std::function<void(std::vector<uint8_t>)> to_phone;
  std::vector<uint8_t> sent;
  bool ended = false;
  Status status = STATUS_SUCCESS;
  {
    std::lock_guard<std::mutex> held(mutex_);
    switch (brb->header.type) {
      case bth::kBrbScoRegisterServer:
        // There is one server at a time; a second registration leaves the first one's callback in
        // place.
        if (sco_registered_) {
          status = bth::STATUS_CONFLICTING_ADDRESSES;
          break;
        }
        sco_registered_ = true;
        // Wakes a PhoneOpensSco that waits for a server. It cannot look before the lock is
        // released, and by then the callback below is set.
        changed_.notify_all();
        sco_callback_ = brb->sco_register.indication_callback;
        sco_callback_context_ = brb->sco_register.callback_context;
        brb->sco_register.server_handle = reinterpret_cast<void*>(uintptr_t{0x5C0001});
        break;
      case bth::kBrbScoUnregisterServer:
        if (!sco_registered_) {
          status = STATUS_INVALID_PARAMETER;
          break;
        }
        // Stops further connect indications; a channel that is already open stays open.
        sco_registered_ = false;
        sco_callback_ = nullptr;
        break;
      case bth::kBrbScoOpenChannel:
        if (sco_open_ != nullptr) {
          status = STATUS_INVALID_PARAMETER;
          break;
        }
        // Handles are numbers from a counter dressed up as pointers. They are compared but not
        // dereferenced, and a new channel gets a new one, so a stale handle does not match.
        sco_open_ = reinterpret_cast<void*>(next_sco_channel_++);
        brb->sco_open.channel_handle = sco_open_;
        sco_channel_callback_ = brb->sco_open.callback;
        sco_channel_context_ = brb->sco_open.callback_context;
        break;
      case bth::kBrbScoOpenChannelResponse:
        // Covers a refusal and an answer that comes without an offer. Either way no offer is left;
        // refusing succeeds, while accepting nothing is an invalid parameter.
        if (sco_offered_ == nullptr || brb->sco_open.response != bth::kScoResponseAccept) {
          sco_offered_ = nullptr;
          changed_.notify_all();
          status = brb->sco_open.response == bth::kScoResponseAccept ? STATUS_INVALID_PARAMETER
                                                                     : STATUS_SUCCESS;
          break;
        }
        // Reads and clears the flag in one step, so one failure asked for by PhoneOpensSco spoils
        // one accept.
        if (std::exchange(sco_fail_answer_, false)) {  // the phone's side failed
          sco_offered_ = nullptr;
          changed_.notify_all();
          status = STATUS_UNSUCCESSFUL;
          break;
        }
        // The channel keeps the handle that the connect indication announced. From here on its
        // events go to the callback given with this answer.
        sco_open_ = sco_offered_;
        sco_offered_ = nullptr;
        changed_.notify_all();
        brb->sco_open.channel_handle = sco_open_;
        sco_channel_callback_ = brb->sco_open.callback;
        sco_channel_context_ = brb->sco_open.callback_context;
        break;
      case bth::kBrbScoCloseChannel:
        // Only the handle of the open channel closes it, so a late close after the phone hung up
        // reports not connected.
        if (sco_open_ == nullptr || brb->sco_close.channel_handle != sco_open_) {
          status = STATUS_DEVICE_NOT_CONNECTED;
          break;
        }
        EndScoChannelLocked(&to_fail);
        ended = true;
        break;
      case bth::kBrbScoFlushChannel:
        if (sco_open_ == nullptr || brb->sco_flush.channel_handle != sco_open_) {
          status = STATUS_DEVICE_NOT_CONNECTED;
        }
        break;
      case bth::kBrbScoTransfer: {
        auto& transfer = brb->sco_transfer;
        if (sco_open_ == nullptr || transfer.channel_handle != sco_open_) {
          status = STATUS_DEVICE_NOT_CONNECTED;
        } else if (transfer.transfer_flags == bth::kScoTransferOut) {
          const auto* data = static_cast<const uint8_t*>(transfer.buffer);
          // A null buffer gives an empty packet, since the range is then empty whatever size the
          // block claims.
          std::vector<uint8_t> bytes(data, data + (data != nullptr ? transfer.buffer_size : 0));
          // With a phone attached the packet is handed over after the lock is released; without
          // one it is kept for ScoSent.
          if (sco_to_phone_) {
            to_phone = sco_to_phone_;
            sent = std::move(bytes);
          } else {
            sco_sent_.push_back(std::move(bytes));
            changed_.notify_all();
          }
        } else if (!sco_receive_.empty()) {
          // Packets that came before the read are handed out oldest first.
          FillScoIn(&transfer, sco_receive_.front());
          sco_receive_.erase(sco_receive_.begin());
        } else {
          transfer.buffer_size = 0;
          status = STATUS_DEVICE_NOT_CONNECTED;  // only reached without a hold
        }
        break;
      }
      default: status = STATUS_NOT_SUPPORTED;
    }
  }
  brb->header.status = status;
  // Completing a request can make the driver submit its next transfer at once, which takes mutex_,
  // so this has to come after the locked block.
  FailScoIn(to_fail);
  if (to_phone) to_phone(std::move(sent));
  if (ended) TellScoEnded();
  return status;
}

// Copies the function under the lock and calls it outside, so it may use the device or replace
// itself through SetScoPhone.
void LowerDevice::TellScoEnded() {
  std::function<void()> ended;
  {
    std::lock_guard<std::mutex> held(mutex_);
    ended = sco_ended_;
  }
  if (ended) ended();
}

// Rings the driver as the phone would and waits for its answer. One deadline covers both the wait
// for a server and the wait for the answer, so the first wait shortens the second.
LowerDevice::PhoneSco LowerDevice::PhoneOpensSco(uint32_t link_type, uint32_t timeout_ms,
                                                 bool set_up_fails) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  {
    std::unique_lock<std::mutex> held(mutex_);
    // A channel that is already open counts as success, and no new request is raised.
    if (sco_open_ != nullptr) return PhoneSco::Up;
    if (!changed_.wait_until(held, deadline, [&] { return sco_registered_; })) {
      return PhoneSco::Refused;  // nobody took the request in time
    }
    // Set before the indication because the driver may answer from inside its callback. Passing
    // false also clears a flag left by an earlier attempt.
    sco_fail_answer_ = set_up_fails;
  }
  if (!RaiseScoIndication(kern::bth::kScoIndicationRemoteConnect, remote_, link_type)) {
    return PhoneSco::Refused;
  }
  std::unique_lock<std::mutex> held(mutex_);
  // The driver may have answered during the callback. No offer and no channel means it refused; an
  // open channel ends the wait below at once; an offer still standing has to be waited for.
  void* const offered = sco_offered_;
  if (offered == nullptr && sco_open_ == nullptr) return PhoneSco::Refused;  // refused at once
  // The offer changes when it is answered or dropped, so comparing with the remembered handle
  // catches a refusal as well as an accept.
  const bool answered = changed_.wait_until(
      held, deadline, [&] { return sco_offered_ != offered || sco_open_ != nullptr; });
  if (!answered) return PhoneSco::NoAnswer;
  return sco_open_ != nullptr ? PhoneSco::Up : PhoneSco::Refused;
}

// Needs an open channel. The lock is released first because RaiseScoIndication takes it. The
// phone's own `ended` function is not called on this path, as the phone is the one hanging up.
bool LowerDevice::PhoneClosesSco() {
  {
    std::lock_guard<std::mutex> held(mutex_);
    if (sco_open_ == nullptr) return false;
  }
  return RaiseScoIndication(kern::bth::kScoIndicationRemoteDisconnect, remote_, 0);
}

void LowerDevice::PhoneSendsSco(std::vector<uint8_t> packet) {
  {
    std::lock_guard<std::mutex> held(mutex_);
    if (sco_open_ == nullptr) return;
    // With no read waiting, the backlog is kept to kPhoneBacklog by dropping the oldest packet, so
    // a slow reader loses old sound and does not fall further behind.
    if (sco_in_held_.empty() && sco_receive_.size() >= kPhoneBacklog) {
      sco_receive_.erase(sco_receive_.begin());
    }
  }
  QueueScoReceive(std::move(packet));
}

// Replaces both functions together. An empty to_phone sends later packets back to the list that
// ScoSent returns.
void LowerDevice::SetScoPhone(std::function<void(std::vector<uint8_t>)> to_phone,
                              std::function<void()> ended) {
  std::lock_guard<std::mutex> held(mutex_);
  sco_to_phone_ = std::move(to_phone);
  sco_ended_ = std::move(ended);
}

// The caller holds mutex_ and must pass the collected requests to FailScoIn after releasing it;
// they are off the held list by then, so nothing else would complete them.
void LowerDevice::EndScoChannelLocked(std::vector<kernel::Request*>* to_fail) {
  sco_open_ = nullptr;
  sco_channel_callback_ = nullptr;
  sco_channel_context_ = nullptr;
  to_fail->insert(to_fail->end(), sco_in_held_.begin(), sco_in_held_.end());
  sco_in_held_.clear();
  changed_.notify_all();
}

// Call without mutex_. Taking the cancel routine away decides who completes a request: if it is
// already gone, CancelScoIn is running and does it, and completing here too would complete it
// twice.
void LowerDevice::FailScoIn(const std::vector<kernel::Request*>& requests) {
  for (kern::Request* request : requests) {
    if (kern::SetCancelRoutine(request, nullptr) == nullptr) continue;  // being cancelled
    // The block's status is written before completion, because the request belongs to the driver
    // afterwards.
    static_cast<kern::bth::Brb*>(kern::CurrentLocation(request)->arguments[0])->header.status =
        STATUS_DEVICE_NOT_CONNECTED;
    request->io_status = {STATUS_DEVICE_NOT_CONNECTED, 0};
    kern::CompleteRequest(request);
  }
}

// Run when the device above is removed. The callbacks are cleared so that no later indication
// enters a driver that has gone.
void LowerDevice::ForgetSco() {
  std::vector<kern::Request*> to_fail;
  bool ended = false;
  {
    std::lock_guard<std::mutex> held(mutex_);
    sco_registered_ = false;
    sco_callback_ = nullptr;
    sco_callback_context_ = nullptr;
    sco_offered_ = nullptr;
    // Lets a PhoneOpensSco in progress see that its offer is gone, which it reports as refused.
    changed_.notify_all();
    if (sco_open_ != nullptr) {
      EndScoChannelLocked(&to_fail);
      ended = true;
    }
  }
  FailScoIn(to_fail);
  if (ended) TellScoEnded();
}

// Returns true when it has taken the request over, either held or already completed as cancelled;
// the caller must not touch it after that. False means it can be answered now: it is no read, its
// handle is wrong or a packet is waiting.
bool LowerDevice::HoldScoIn(kern::Request* request) {
  auto* brb = static_cast<kern::bth::Brb*>(kern::CurrentLocation(request)->arguments[0]);
  if (brb == nullptr || brb->header.type != kern::bth::kBrbScoTransfer ||
      brb->sco_transfer.transfer_flags != kern::bth::kScoTransferIn) {
    return false;
  }
  // The queue check and the push share one lock with QueueScoReceive, so a packet cannot slip in
  // between and leave the read waiting beside it.
  std::unique_lock<std::mutex> held(mutex_);
  if (sco_open_ == nullptr || brb->sco_transfer.channel_handle != sco_open_ ||
      !sco_receive_.empty()) {
    return false;
  }
  // Comes before the request can be found by others, since another thread may complete it as soon
  // as it is listed.
  kern::MarkPending(request);
  kern::SetCancelRoutine(request, &LowerDevice::CancelScoIn);
  // Handles a cancel that came before the routine was set. If the routine was already taken,
  // CancelScoIn is waiting for mutex_; the request is then listed below, and the routine removes
  // and completes it.
  if (request->cancel.load() && kern::SetCancelRoutine(request, nullptr) != nullptr) {
    held.unlock();
    request->io_status = {STATUS_CANCELLED, 0};
    kern::CompleteRequest(request);
    return true;
  }
  sco_in_held_.push_back(request);
  changed_.notify_all();
  return true;
}

// Entered with the system's cancel lock held, which is released before mutex_ is taken. The
// request may be off the list already; the erase then does nothing, and the one who removed it
// leaves the completion to this routine.
void LowerDevice::CancelScoIn(kern::DeviceObject* device, kern::Request* request) {
  kern::ReleaseCancelLock(request->cancel_irql);
  LowerDevice* self = Owner(device);
  {
    std::lock_guard<std::mutex> held(self->mutex_);
    std::erase(self->sco_in_held_, request);
    self->changed_.notify_all();
  }
  request->io_status = {STATUS_CANCELLED, 0};
  kern::CompleteRequest(request);
}

// Picks the callback and its context under the lock and calls it outside, as the driver may submit
// a block from inside it. False means no server was there to be told.
bool LowerDevice::RaiseScoIndication(uint32_t code, uint64_t address, uint32_t link_type) {
  kern::bth::ScoIndicationCallback callback = nullptr;
  void* context = nullptr;
  kern::bth::ScoIndicationParameters parameters{nullptr, address, link_type};
  std::vector<kern::Request*> to_fail;
  {
    std::lock_guard<std::mutex> held(mutex_);
    // A disconnect goes to the open channel's callback, anything else (and a
    // disconnect without a channel) to the server's.
    const bool to_channel = code == kern::bth::kScoIndicationRemoteDisconnect &&
                            sco_open_ != nullptr && sco_channel_callback_ != nullptr;
    if (to_channel) {
      callback = sco_channel_callback_;
      context = sco_channel_context_;
    } else {
      if (!sco_registered_ || sco_callback_ == nullptr) return false;
      callback = sco_callback_;
      context = sco_callback_context_;
    }
    if (code == kern::bth::kScoIndicationRemoteConnect) {
      // Stored before the callback runs, so an answer given inside it finds the offer.
      sco_offered_ = reinterpret_cast<void*>(next_sco_channel_++);
      parameters.connection_handle = sco_offered_;
    } else if (code == kern::bth::kScoIndicationRemoteDisconnect) {
      // Read before EndScoChannelLocked clears it; the driver needs the handle to know which
      // channel went.
      parameters.connection_handle = sco_open_;
      // The phone's close ends the channel before the driver hears of it.
      if (sco_open_ != nullptr) EndScoChannelLocked(&to_fail);
    }
  }
  // Waiting reads fail before the driver is told of the disconnect.
  FailScoIn(to_fail);
  callback(context, code, &parameters);
  return true;
}

// Gives the packet to the oldest waiting read, or queues it if none waits. A read that is being
// cancelled is passed over and the loop tries the next, so the packet is not lost with it.
void LowerDevice::QueueScoReceive(std::vector<uint8_t> packet) {
  for (;;) {
    kern::Request* request = nullptr;
    {
      std::lock_guard<std::mutex> held(mutex_);
      if (sco_in_held_.empty()) {
        sco_receive_.push_back(std::move(packet));
        return;
      }
      request = sco_in_held_.front();
      sco_in_held_.erase(sco_in_held_.begin());
      changed_.notify_all();
    }
    if (kern::SetCancelRoutine(request, nullptr) == nullptr) continue;  // being cancelled
    auto* brb = static_cast<kern::bth::Brb*>(kern::CurrentLocation(request)->arguments[0]);
    FillScoIn(&brb->sco_transfer, packet);
    brb->header.status = STATUS_SUCCESS;
    request->io_status = {STATUS_SUCCESS, 0};
    kern::CompleteRequest(request);
    return;
  }
}

std::vector<std::vector<uint8_t>> LowerDevice::ScoSent() const {
  std::lock_guard<std::mutex> held(mutex_);
  return sco_sent_;
}

// Waits for packets kept in the list; those handed to an attached phone do not count.
bool LowerDevice::WaitScoSent(size_t count, uint32_t timeout_ms) const {
  std::unique_lock<std::mutex> held(mutex_);
  return changed_.wait_for(held, std::chrono::milliseconds(timeout_ms),
                           [&] { return sco_sent_.size() >= count; });
}

size_t LowerDevice::ScoInHeld() const {
  std::lock_guard<std::mutex> held(mutex_);
  return sco_in_held_.size();
}

// Lets a test send a packet once the driver's reads are known to be waiting.
bool LowerDevice::WaitScoInHeld(size_t count, uint32_t timeout_ms) const {
  std::unique_lock<std::mutex> held(mutex_);
  return changed_.wait_for(held, std::chrono::milliseconds(timeout_ms),
                           [&] { return sco_in_held_.size() >= count; });
}

bool LowerDevice::ScoServerRegistered() const {
  std::lock_guard<std::mutex> held(mutex_);
  return sco_registered_;
}

void* LowerDevice::ScoOpenChannel() const {
  std::lock_guard<std::mutex> held(mutex_);
  return sco_open_;
}

Status LowerDevice::AnswerSdp(RequestKind kind, kern::Request* request) {
  namespace bth = kern::bth;
  const kern::StackLocation* location = kern::CurrentLocation(request);
  const uint32_t in = location->device_control.input_length;
  const uint32_t out = location->device_control.output_length;
  auto* buffer = static_cast<uint8_t*>(request->system_buffer);
  switch (kind) {
    case RequestKind::SdpConnect: {
      if (in < bth::sdp_connect::kSize || out < bth::sdp_connect::kSize) {
        return STATUS_INVALID_PARAMETER;
      }
      const bt::Address remote = plat::bytes::LoadLe64(buffer + bth::sdp_connect::kAddress);
      // A peer with a scripted answer can be connected to without being on the air.
      bool scripted = false;
      {
        std::lock_guard<std::mutex> held(mutex_);
        scripted = sdp_answers_.count(remote) != 0;
      }
      uint8_t unused = 0;
      // The lookup merely probes whether the peer responds. Any result but a timeout, including a
      // service that is not found, shows that it is reachable.
      if (!scripted &&
          bt_air::LookupChannel(remote, bt::Guid::FromShort(0x0001), &unused) == WSAETIMEDOUT) {
        return STATUS_DEVICE_NOT_CONNECTED;
      }
      // Taken only now, so the lookup above runs without the lock. The new handle maps to the peer
      // for later searches.
      std::lock_guard<std::mutex> held(mutex_);
      const uint64_t handle = ++next_sdp_connection_;
      sdp_connections_[handle] = remote;
      plat::bytes::StoreLe64(buffer + bth::sdp_connect::kConnection, handle);
      request->io_status.information = bth::sdp_connect::kSize;
      return STATUS_SUCCESS;
    }
    case RequestKind::SdpSearch: return AnswerSearch(request);
    case RequestKind::SdpDisconnect: {
      if (in < 8) return STATUS_INVALID_PARAMETER;
      std::lock_guard<std::mutex> held(mutex_);
      // Erasing finds a handle once, so a second disconnect of the same connection is an invalid
      // parameter.
      return sdp_connections_.erase(plat::bytes::LoadLe64(buffer)) == 1 ? STATUS_SUCCESS
                                                                        : STATUS_INVALID_PARAMETER;
    }
    case RequestKind::SdpSubmitRecord: {
      uint64_t handle = 0;
      if (in == 0 || out < 8) return STATUS_INVALID_PARAMETER;
      // Input and output share the buffer: the record has to be registered before its handle
      // overwrites the first 8 bytes.
      if (bt_air::RegisterLocalRecord(buffer, in, &handle) != 0) return STATUS_UNSUCCESSFUL;
      plat::bytes::StoreLe64(buffer, handle);
      request->io_status.information = 8;
      return STATUS_SUCCESS;
    }
    case RequestKind::SdpRemoveRecord:
      if (in < 8) return STATUS_INVALID_PARAMETER;
      return bt_air::UnregisterLocalRecord(plat::bytes::LoadLe64(buffer)) == 0 ? STATUS_SUCCESS
                                                                               : STATUS_NOT_FOUND;
    default: return STATUS_NOT_SUPPORTED;
  }
}

// Looks the peer up by connection, gets its answer from a script, from the air or from its known
// channels, in that order, and writes the PDUs one after another behind the response header.
Status LowerDevice::AnswerSearch(kern::Request* request) {
  namespace bth = kern::bth;
  const kern::StackLocation* location = kern::CurrentLocation(request);
  const uint32_t out = location->device_control.output_length;
  auto* buffer = static_cast<uint8_t*>(request->system_buffer);
  if (location->device_control.input_length < bth::sdp_search::kSize ||
      out < bth::sdp_response::kBytes) {
    return STATUS_INVALID_PARAMETER;
  }
  // Read out first, because the answer is written over the same buffer. One 16-bit UUID is taken
  // from the start of the UUID field.
  const uint64_t handle = plat::bytes::LoadLe64(buffer + bth::sdp_search::kConnection);
  const uint16_t uuid16 = plat::bytes::LoadLe16(buffer + bth::sdp_search::kUuids);
  const uint16_t minimum = plat::bytes::LoadLe16(buffer + bth::sdp_search::kRangeMinimum);
  const uint16_t maximum = plat::bytes::LoadLe16(buffer + bth::sdp_search::kRangeMaximum);
  bt::Address remote = 0;
  std::vector<Bytes> pdus;
  size_t limit = 0;
  {
    std::lock_guard<std::mutex> held(mutex_);
    auto connection = sdp_connections_.find(handle);
    if (connection == sdp_connections_.end()) return STATUS_INVALID_PARAMETER;
    remote = connection->second;
    auto scripted = sdp_answers_.find(remote);
    if (scripted != sdp_answers_.end()) pdus = scripted->second;
    limit = sdp_round_limit_;
  }
  // Without the lock: a peer in another process may take its time.
  if (pdus.empty()) {
    Bytes lists;
    // A complete answer from the peer is used as it stands; the UUID and the attribute range
    // matter just for lists built here.
    if (bt_air::LookupSdpAnswer(remote, &lists) != 0) {
      lists = AttributeListsFromAir(remote, uuid16, minimum, maximum);
    }
    pdus = SplitIntoRounds(lists, limit);
  }
  Bytes answer;
  for (const Bytes& pdu : pdus) answer.insert(answer.end(), pdu.begin(), pdu.end());
  const size_t room = out - bth::sdp_response::kBytes;
  // A buffer that is too small still succeeds. With 100 bytes of answer and room for 60, the
  // required size says 100 and the response size 60, so the caller can see what it missed.
  const size_t copied = std::min(room, answer.size());
  std::copy(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(copied),
            buffer + bth::sdp_response::kBytes);
  plat::bytes::StoreLe32(buffer + bth::sdp_response::kRequiredSize,
                         static_cast<uint32_t>(answer.size()));
  plat::bytes::StoreLe32(buffer + bth::sdp_response::kResponseSize, static_cast<uint32_t>(copied));
  request->io_status.information = bth::sdp_response::kBytes + copied;
  return STATUS_SUCCESS;
}

// An empty list still makes the peer connectable, but its searches are then answered from the air.
void LowerDevice::SetSdpAnswer(bt::Address remote, std::vector<std::vector<uint8_t>> pdus) {
  std::lock_guard<std::mutex> held(mutex_);
  sdp_answers_[remote] = std::move(pdus);
}

// Read at each search; 0 puts the whole answer into one PDU. Scripted PDUs are not split again.
void LowerDevice::SetSdpRoundLimit(size_t bytes) {
  std::lock_guard<std::mutex> held(mutex_);
  sdp_round_limit_ = bytes;
}

size_t LowerDevice::OpenSdpConnections() const {
  std::lock_guard<std::mutex> held(mutex_);
  return sdp_connections_.size();
}

void LowerDevice::SetAclMode(uint32_t mode) {
  std::lock_guard<std::mutex> held(mutex_);
  acl_mode_ = mode;
}

// An empty sink puts outgoing transfers back into the history.
void LowerDevice::SetAclSink(AclSink sink) {
  std::lock_guard<std::mutex> held(mutex_);
  acl_sink_ = std::move(sink);
}

// Completes a request with the given status, or with Answer's when there is none. Call it without
// mutex_, which Answer may take. The result is kept in a local because the request must not be
// touched once completed.
Status LowerDevice::Finish(kern::Request* request, RequestKind kind, std::optional<Status> status) {
  Status result = status ? *status : Answer(kind, request);
  if (status) {
    request->io_status.information = 0;
    // A scripted result of a BRB is the stack's result in the block as well.
    auto* brb = kind == RequestKind::SubmitBrb
                    ? static_cast<kern::bth::Brb*>(kern::CurrentLocation(request)->arguments[0])
                    : nullptr;
    if (brb != nullptr) brb->header.status = *status;
  }
  request->io_status.status = result;
  kern::CompleteRequest(request);
  return result;
}

// The entry point for requests from the driver above. After the count and the script lookup, a
// request is completed now, parked as a waiting SCO read or held until a test or a cancel ends it.
Status LowerDevice::Dispatch(kern::Request* request) {
  RequestKind kind = KindOf(request);
  // The device above goes: the stack drops its SCO server and channel.
  kern::StackLocation* location = kern::CurrentLocation(request);
  if (location->major == kern::Major::Pnp &&
      (location->minor == static_cast<uint8_t>(kern::PnpMinor::RemoveDevice) ||
       location->minor == static_cast<uint8_t>(kern::PnpMinor::SurpriseRemoval))) {
    ForgetSco();
  }
  ScriptStep step;
  {
    std::lock_guard<std::mutex> held(mutex_);
    // Counting and copying the step under one lock keeps a concurrent SetScript from falling
    // between them.
    ++received_[Index(kind)];
    step = scripts_[Index(kind)];
  }
  if (step.script == Script::CompleteNow) {
    // A scripted status comes first: a read then completes with it at once and does not wait for a
    // packet.
    if (!step.status && kind == RequestKind::SubmitBrb && HoldScoIn(request)) return STATUS_PENDING;
    return Finish(request, kind, step.status);
  }
  // Has to come before the request is listed, because CompleteHeld on another thread may then
  // complete it immediately.
  kern::MarkPending(request);
  // CompleteHeld takes the kind from here when it finishes the request later.
  request->driver_context[0] = reinterpret_cast<void*>(static_cast<uintptr_t>(kind));
  std::unique_lock<std::mutex> held(mutex_);
  if (step.script == Script::CompleteOnCancel) {
    // The cancel routine takes mutex_ before it looks for the request, so it
    // finds it held; a cancel that came before the routine was set ends here.
    kern::SetCancelRoutine(request, &LowerDevice::CancelHeld);
    if (request->cancel.load() && kern::SetCancelRoutine(request, nullptr) != nullptr) {
      held.unlock();
      Finish(request, kind, STATUS_CANCELLED);
      return STATUS_PENDING;
    }
  }
  held_.push_back(request);
  changed_.notify_all();
  return STATUS_PENDING;
}

// The counterpart of CancelScoIn for requests held by a script: it drops the cancel lock, unlists
// the request under mutex_ and completes it outside.
void LowerDevice::CancelHeld(kern::DeviceObject* device, kern::Request* request) {
  kern::ReleaseCancelLock(request->cancel_irql);
  LowerDevice* self = Owner(device);
  {
    std::lock_guard<std::mutex> held(self->mutex_);
    std::erase(self->held_, request);
    self->changed_.notify_all();
  }
  request->io_status = {STATUS_CANCELLED, 0};
  kern::CompleteRequest(request);
}

// Completes the oldest held request and returns false when none is left. Without a status the
// request gets the answer it would have had on arrival, worked out from the state as it is now.
bool LowerDevice::CompleteHeld(std::optional<Status> status) {
  for (;;) {
    kern::Request* request = nullptr;
    {
      std::lock_guard<std::mutex> held(mutex_);
      if (held_.empty()) return false;
      request = held_.front();
      held_.erase(held_.begin());
      changed_.notify_all();
    }
    bool cancellable = request->cancel_routine.load() != nullptr;
    if (cancellable && kern::SetCancelRoutine(request, nullptr) == nullptr) {
      continue;  // being cancelled: the cancel routine completes it
    }
    auto kind = static_cast<RequestKind>(reinterpret_cast<uintptr_t>(request->driver_context[0]));
    Finish(request, kind, status);
    return true;
  }
}

}  // namespace plat::bt_lower

namespace plat::bt {

// Created on the first call with address 0, as it stands for no remote device. If that creation
// fails the result stays null for the rest of the process, since the static is set once.
kernel::DeviceObject* LocalStackNode() {
  // Never destroyed: drivers above it may run until the process ends.
  static bt_lower::LowerDevice* const node =
      bt_lower::LowerDevice::Create(0, {u"BTHENUM\\QevSdp"}, u"").release();
  return node != nullptr ? node->device() : nullptr;
}

}  // namespace plat::bt
