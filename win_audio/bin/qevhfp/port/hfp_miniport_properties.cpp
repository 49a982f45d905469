// The miniport's filter descriptor, format negotiation and property and
// event handlers.
#include <algorithm>
#include <cstring>

#include "platform/os/bytes.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"
#include "win_audio/bin/qevhfp/port/hfp_device_extension.h"
#include "win_audio/bin/qevhfp/port/hfp_miniport.h"

namespace qev::hfp {

using namespace plat;  // NTSTATUS values
namespace b = plat::bytes;
namespace df = plat::kernel::ks::data_format;
namespace wf = plat::kernel::ks::wave_format;
namespace ar = plat::kernel::ks::audio_range;
namespace pd = plat::kernel::ks::property_description;

// The set GUIDs from here to AUDIO_SIGNALPROCESSINGMODE_RAW are compared by value. A property is
// reachable when its set and id appear both in an automation table below and in the if chain of
// HfpMiniportPropertyHandler.
const plat::Guid KSPROPSETID_General{
    0x1464EDA5, 0x6A8F, 0x11D1, {0x9A, 0xA7, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const plat::Guid KSPROPSETID_Jack{
    0x4509F757, 0x2D46, 0x4637, {0x8E, 0x62, 0xCE, 0x7D, 0xB9, 0x44, 0xF5, 0x7B}};
const plat::Guid KSPROPSETID_BtAudio{
    0x7FA06C40, 0xB8F6, 0x4C7E, {0x85, 0x56, 0xE8, 0xC3, 0x3A, 0x12, 0xE5, 0x4D}};
const plat::Guid KSPROPSETID_Pin{
    0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
const plat::Guid KSPROPSETID_AudioSignalProcessing{
    0x4F67B528, 0x30C9, 0x40DE, {0xB2, 0xFB, 0x85, 0x9D, 0xDD, 0x1F, 0x34, 0x70}};
const plat::Guid KSPROPSETID_Audio{
    0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// The single mode the streaming pins offer. SignalProcessingModes and GetModes both report it, so
// the two answers have to change together.
const plat::Guid AUDIO_SIGNALPROCESSINGMODE_RAW{
    0x9E90EA20, 0xB493, 0x4FD1, {0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56, 0xCF}};

namespace {

constexpr const char* kTrace = "qevhfp";
using driver_trace::Trace;

const plat::Guid KSCATEGORY_AUDIO{
    0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const plat::Guid KSCATEGORY_CAPTURE{
    0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const plat::Guid KSCATEGORY_RENDER{
    0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const plat::Guid KSNODETYPE_HEADSET{
    0xDFF21DE2, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const plat::Guid KSNODETYPE_MUTE{
    0x02B223C0, 0xC557, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
const plat::Guid KSAUDFNAME_RECORDING_CONTROL{
    0x185FEDFA, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
const plat::Guid KSAUDFNAME_MONO_OUT{
    0xF9B41DC3, 0x96E2, 0x11D2, {0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}};
const plat::Guid KSAUDFNAME_WAVE_MUTE{
    0x185FEDE6, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
const plat::Guid KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE{
    0xE1F89EB5, 0x5F46, 0x419B, {0x96, 0x7B, 0xFF, 0x67, 0x70, 0xB9, 0x84, 0x01}};
// Component identity. The manufacturer is our multimedia manufacturer
// identifier 0x00FF in the manufacturer-identifier GUID form.
const plat::Guid kComponentManufacturer{
    0xD5A47FA7 + 0x00FF, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const plat::Guid kComponentProduct{
    0xA75B26C3, 0xD4C7, 0x4DEB, {0xA2, 0x90, 0xB4, 0xEE, 0x7A, 0x00, 0x44, 0x51}};
const plat::Guid kComponentName{
    0x1908D052, 0x5981, 0x430E, {0x8A, 0x3B, 0xF8, 0xF0, 0xE2, 0xC7, 0xD5, 0x1F}};

// Set in the Flags field of a range, this tells the kernel streaming code that the next entry of
// the pin's range list is an attribute list. VoiceRange() therefore has to be followed directly by
// VoiceRangeAttributes() in Filter().
constexpr uint32_t kKsDataRangeAttributes = 2;  // KSDATARANGE_ATTRIBUTES
// Has to equal the number of pins in Filter(), since GetModes and SignalProcessingModes use it as
// the upper bound for pin ids.
constexpr uint32_t kPinCount = 4;
constexpr uint32_t VT_BOOL = 11;
constexpr uint32_t KSPROPERTY_MEMBER_STEPPEDRANGES = 2;
constexpr uint32_t KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL = 2;

// Builds the range as raw little-endian bytes, with fields not stored here left at zero by the
// fill. The 8000 Hz limits describe the pin. The rate a client is granted comes from the codec in
// DataRangeIntersection, which copies just the df::kSize header bytes of its own range.
std::vector<uint8_t> VoiceRange() {
  std::vector<uint8_t> r(ar::kSize, 0);
  b::StoreLe32(&r[df::kFormatSize], ar::kSize);
  b::StoreLe32(&r[df::kFlags], kKsDataRangeAttributes);
  ks::StoreGuid(&r[df::kMajorFormat], ks::KSDATAFORMAT_TYPE_AUDIO);
  ks::StoreGuid(&r[df::kSubFormat], ks::KSDATAFORMAT_SUBTYPE_PCM);
  ks::StoreGuid(&r[df::kSpecifier], ks::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
  b::StoreLe32(&r[ar::kMaximumChannels], 1);
  b::StoreLe32(&r[ar::kMinimumBits], 16);
  b::StoreLe32(&r[ar::kMaximumBits], 16);
  b::StoreLe32(&r[ar::kMinimumFrequency], 8000);
  b::StoreLe32(&r[ar::kMaximumFrequency], 8000);
  return r;
}

// The attribute list behind the voice range: u32 Size and Count of the list,
// then one attribute {u32 Size 24, u32 Flags 0, GUID}.
std::vector<uint8_t> VoiceRangeAttributes() {
  // 8 bytes of list header and 24 of attribute give 32, the value stored in Size. The attribute
  // starts at offset 8, its Flags at 12 stay zero from the fill, and its GUID fills 16 to 31.
  std::vector<uint8_t> r(8 + 24, 0);
  b::StoreLe32(&r[0], static_cast<uint32_t>(r.size()));
  b::StoreLe32(&r[4], 1);
  b::StoreLe32(&r[8], 24);
  ks::StoreGuid(&r[16], KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE);
  return r;
}

// A bridge pin carries no stream, so its range is the bare header with the analog subtype and no
// specifier, without channel, bit or frequency limits.
std::vector<uint8_t> BridgeRange() {
  std::vector<uint8_t> r(df::kSize, 0);
  b::StoreLe32(&r[df::kFormatSize], df::kSize);
  ks::StoreGuid(&r[df::kMajorFormat], ks::KSDATAFORMAT_TYPE_AUDIO);
  ks::StoreGuid(&r[df::kSubFormat], ks::KSDATAFORMAT_SUBTYPE_ANALOG);
  ks::StoreGuid(&r[df::kSpecifier], ks::KSDATAFORMAT_SPECIFIER_NONE);
  return r;
}

// Each row leads to the same handler, which picks the property again by set and id, so a new
// property needs a row here and a branch there. The table is a function-local static: it is built
// on the first call, and the returned reference stays valid for Filter() to point at.
const ks::AutomationTable& FilterAutomation() {
  constexpr uint32_t kGetBasic = ks::KSPROPERTY_TYPE_GET | ks::KSPROPERTY_TYPE_BASICSUPPORT;
  constexpr uint32_t kSetBasic = ks::KSPROPERTY_TYPE_SET | ks::KSPROPERTY_TYPE_BASICSUPPORT;
  static const ks::AutomationTable table{
      {{KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, kGetBasic,
        &HfpMiniportPropertyHandler},
       {KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, kGetBasic, &HfpMiniportPropertyHandler},
       {KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, kGetBasic, &HfpMiniportPropertyHandler},
       {KSPROPSETID_BtAudio, KSPROPERTY_ONESHOT_DISCONNECT, kGetBasic, &HfpMiniportPropertyHandler},
       {KSPROPSETID_BtAudio, KSPROPERTY_ONESHOT_RECONNECT, kGetBasic, &HfpMiniportPropertyHandler},
       {KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, kSetBasic, &HfpMiniportPropertyHandler},
       {KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES, kGetBasic,
        &HfpMiniportPropertyHandler}},
      {{KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_JACKINFOCHANGE, &HfpMiniportEventHandler}}};
  return table;
}

// Hangs on the two mute nodes rather than on the filter, so a mute request arrives with
// request->node telling which path is meant.
const ks::AutomationTable& MuteAutomation() {
  static const ks::AutomationTable table{
      {{KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
        ks::KSPROPERTY_TYPE_GET | ks::KSPROPERTY_TYPE_SET | ks::KSPROPERTY_TYPE_BASICSUPPORT,
        &HfpMiniportPropertyHandler}},
      {}};
  return table;
}

// Describes two separate paths. Capture runs from bridge pin 1 through mute node 0 to streaming
// pin 0, and render from streaming pin 2 through mute node 1 to bridge pin 3. Each connection row
// reads from node, from pin, to node, to pin, with kNoNode standing for the filter's own pins.
const ks::FilterDescriptor& Filter() {
  using ks::Communication;
  using ks::DataFlow;
  // Pins and nodes are known by their position in these lists. The property handlers, GetModes and
  // the streams' mute node constants hard-code those positions, so reordering an entry means
  // changing them too.
  static const ks::FilterDescriptor filter{
      0,
      &FilterAutomation(),
      {{1,
        1,
        0,
        true,
        {VoiceRange(), VoiceRangeAttributes()},
        DataFlow::Out,
        Communication::Sink,
        KSCATEGORY_AUDIO,
        KSAUDFNAME_RECORDING_CONTROL},
       {0,
        0,
        0,
        false,
        {BridgeRange()},
        DataFlow::In,
        Communication::None,
        KSNODETYPE_HEADSET,
        std::nullopt},
       {1,
        1,
        0,
        true,
        {VoiceRange(), VoiceRangeAttributes()},
        DataFlow::In,
        Communication::Sink,
        KSCATEGORY_AUDIO,
        KSAUDFNAME_MONO_OUT},
       {0,
        0,
        0,
        false,
        {BridgeRange()},
        DataFlow::Out,
        Communication::Bridge,
        KSNODETYPE_HEADSET,
        std::nullopt}},
      {{KSNODETYPE_MUTE, KSAUDFNAME_WAVE_MUTE, &MuteAutomation()},
       {KSNODETYPE_MUTE, KSAUDFNAME_WAVE_MUTE, &MuteAutomation()}},
      {{ks::kNoNode, 1, 0, 1},
       {0, 0, ks::kNoNode, 0},
       {ks::kNoNode, 2, 1, 1},
       {1, 0, ks::kNoNode, 3}},
      {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE, KSCATEGORY_RENDER}};
  return filter;
}

// The request's miniport with a reference the caller drops, or nullptr.
QEVMiniportWaveCyclic* MiniportOf(ks::PropertyRequest* request) {
  if (request->miniport == nullptr) return nullptr;
  void* found = nullptr;
  // A successful QueryInterface adds a reference, which HfpMiniportPropertyHandler gives back with
  // Release after the property has been handled.
  if (!NtSuccess(request->miniport->QueryInterface(IID_IQEVMiniportWaveCyclic, &found))) {
    return nullptr;
  }
  // The void pointer is first taken as the MiniportWaveCyclic base and then cast down, which lets
  // the compiler adjust the address if that base does not lie at the start of the object.
  return static_cast<QEVMiniportWaveCyclic*>(static_cast<port::MiniportWaveCyclic*>(found));
}

// Gives nullptr when the miniport has no adapter or the adapter has no engine context. Callers
// have to check, and they differ: Jack and ProposeDataFormat fail the request, OneShot lets it
// succeed.
HfpEngineContext* EngineOf(QEVMiniportWaveCyclic* miniport) {
  return miniport->adapter() != nullptr ? miniport->adapter()->GetEngineContext() : nullptr;
}

kern::Status ComponentId(ks::PropertyRequest* request) {
  // No instance data is needed, hence the 0. A request with zero value length ends here with the
  // needed size and STATUS_BUFFER_OVERFLOW, which NtSuccess counts as failure.
  kern::Status status = HfpPropertyCheckSizes(request, ks::kComponentIdSize, 0);
  if (!NtSuccess(status)) return status;
  uint8_t* v = request->value;
  // The layout is that of KSCOMPONENTID: four GUIDs of 16 bytes at offsets 0, 16, 32 and 48, then
  // version 1 at 64 and revision 0 at 68. The component GUID at 32 is left null.
  ks::StoreGuid(v, kComponentManufacturer);
  ks::StoreGuid(v + 16, kComponentProduct);
  ks::StoreGuid(v + 32, plat::Guid{});
  ks::StoreGuid(v + 48, kComponentName);
  b::StoreLe32(v + 64, 1);
  b::StoreLe32(v + 68, 0);
  request->value_length = ks::kComponentIdSize;
  return STATUS_SUCCESS;
}

// Each role keeps its link state in another field. The audio gateway counts as connected when
// slc_state is exactly 1, the hands-free role for any nonzero value. The result is 0 or 1 because
// Jack stores it unchanged as the IsConnected field.
uint32_t IsConnected(HfpEngineContext* engine) {
  if (engine->role == kRoleAudioGateway) return engine->slc_state.load() == 1 ? 1 : 0;
  if (engine->role == kRoleHandsFree) return engine->hands_free_connected.load() != 0 ? 1 : 0;
  Trace(kTrace, driver_trace::kError, "jack of an unknown role %u", engine->role);
  return 0;
}

// Serves both jack descriptions, with second choosing the newer form. The pin id comes in the
// first four instance bytes and is required even for basic support, whose answer is the same for
// every pin because the pin is looked at later.
kern::Status Jack(ks::PropertyRequest* request, QEVMiniportWaveCyclic* miniport, bool second) {
  if (request->instance == nullptr || request->instance_length < 4) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (request->verb == ks::KSPROPERTY_TYPE_BASICSUPPORT) {
    return HfpPropertyBasicSupport(request, ks::KSPROPERTY_TYPE_GET, nullptr);
  }
  if (request->verb != ks::KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
  const uint32_t pin = b::LoadLe32(request->instance);
  // Jacks belong to the bridge pins 1 and 3. The streaming pins 0 and 2 are refused along with ids
  // past the last pin.
  if (pin != 1 && pin != 3) return STATUS_INVALID_DEVICE_REQUEST;
  // The value is an item header followed by one description. The first form's seven fields fill
  // offsets 8 to 35, the second form's two fill 8 to 15.
  const uint32_t size = static_cast<uint32_t>(
      ks::kMultipleItemSize + (second ? ks::kJackDescription2Size : ks::kJackDescriptionSize));
  kern::Status status = HfpPropertyCheckSizes(request, size, 4);
  if (!NtSuccess(status)) return status;
  uint8_t* v = request->value;
  // The header's Size counts the header itself as well as the description, and the following count
  // is 1 because each pin has one jack.
  b::StoreLe32(v, size);
  b::StoreLe32(v + 4, 1);
  if (second) {
    b::StoreLe32(v + 8, 0);   // DeviceStateInfo
    b::StoreLe32(v + 12, 1);  // JACKDESC2_PRESENCE_DETECT_CAPABILITY
  } else {
    HfpEngineContext* engine = EngineOf(miniport);
    if (engine == nullptr) return STATUS_INVALID_PARAMETER;
    // The fields follow the order of KSJACK_DESCRIPTION, from the channel mapping to IsConnected.
    // Six are fixed and the last is read from the engine on each request, so a client has to ask
    // again after a jack event.
    const uint32_t fields[7] = {4, 0, 0, 14, 0, 0, IsConnected(engine)};
    for (size_t i = 0; i < 7; ++i) b::StoreLe32(v + 8 + 4 * i, fields[i]);
  }
  request->value_length = size;
  return STATUS_SUCCESS;
}

// Here a GET is a command: it signals the engine and neither reads nor writes a value. The value
// and instance lengths are therefore not checked.
kern::Status OneShot(ks::PropertyRequest* request, QEVMiniportWaveCyclic* miniport,
                     bool reconnect) {
  if (request->verb == ks::KSPROPERTY_TYPE_BASICSUPPORT) {
    return HfpPropertyBasicSupport(request, ks::KSPROPERTY_TYPE_GET, nullptr);
  }
  if (request->verb != ks::KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
  // The event is set and the request completes without waiting for the link. Success does not mean
  // the link has changed, and it is also returned when there is no engine to signal.
  if (HfpEngineContext* engine = EngineOf(miniport)) {
    (reconnect ? engine->reconnect : engine->disconnect).Set();
  }
  return STATUS_SUCCESS;
}

// Answers whether a stream could be opened with the proposed format, without changing anything.
// STATUS_NO_MATCH is the answer for a well-formed request whose format does not fit, and the other
// failures concern the request itself.
kern::Status ProposeDataFormat(ks::PropertyRequest* request, QEVMiniportWaveCyclic* miniport) {
  if (request->verb == ks::KSPROPERTY_TYPE_BASICSUPPORT) {
    return HfpPropertyBasicSupport(request, ks::KSPROPERTY_TYPE_SET, nullptr);
  }
  if (request->verb != ks::KSPROPERTY_TYPE_SET) return STATUS_INVALID_PARAMETER;
  // A zero length asks for the size. The smaller plain wave size is reported, although the longer
  // extensible form is accepted as well.
  if (request->value_length == 0) {
    request->value_length = ks::kDataFormatWaveSize;
    return STATUS_BUFFER_OVERFLOW;
  }
  // From here on the data format header and the WAVEFORMATEX behind it lie within the value, which
  // the reads below and HfpCheckWaveFormat rely on.
  if (request->value_length < ks::kDataFormatWaveSize) return STATUS_BUFFER_TOO_SMALL;
  HfpEngineContext* engine = EngineOf(miniport);
  if (engine == nullptr) return STATUS_INVALID_PARAMETER;
  const uint8_t* v = request->value;
  if (v == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  if (ks::LoadGuid(v + df::kMajorFormat) != ks::KSDATAFORMAT_TYPE_AUDIO ||
      ks::LoadGuid(v + df::kSubFormat) != ks::KSDATAFORMAT_SUBTYPE_PCM ||
      ks::LoadGuid(v + df::kSpecifier) != ks::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
    return kern::STATUS_NO_MATCH;
  }
  const uint8_t* wave = v + df::kSize;
  // The rate is judged against the codec in use at this moment, so a proposal accepted under one
  // codec can be refused after the link has moved to another.
  if (!NtSuccess(HfpCheckWaveFormat(wave, HfpVoiceCodecInUse(engine)))) {
    return kern::STATUS_NO_MATCH;
  }
  // HfpCheckWaveFormat does not look at the tag or the extra size. Two pairs pass here: plain PCM
  // with no extra bytes, and the extensible form with 22, which is the 40-byte extensible
  // structure less the 18 bytes of WAVEFORMATEX.
  const uint16_t tag = b::LoadLe16(wave + wf::kFormatTag);
  const uint16_t extra = b::LoadLe16(wave + wf::kCbSize);
  if (tag == wf::WAVE_FORMAT_PCM && extra == 0) return STATUS_SUCCESS;
  if (tag == wf::WAVE_FORMAT_EXTENSIBLE && extra == 22) {
    // The channel mask is read only from a value that holds it.
    if (request->value_length < ks::kDataFormatExtensibleSize ||
        b::LoadLe32(v + df::kFormatSize) < ks::kDataFormatExtensibleSize) {
      return kern::STATUS_NO_MATCH;
    }
    // 4 is the front centre speaker bit, the same mask DataRangeIntersection writes, so a format
    // produced there is accepted here while the codec stays the same.
    return b::LoadLe32(wave + wf::kChannelMask) == 4 ? STATUS_SUCCESS : kern::STATUS_NO_MATCH;
  }
  return kern::STATUS_NO_MATCH;
}

// The property counterpart of GetModes. The two treat bridge pins differently: here a GET succeeds
// with an empty list, there the call returns STATUS_NOT_SUPPORTED.
kern::Status SignalProcessingModes(ks::PropertyRequest* request) {
  if (request->instance == nullptr || request->instance_length < 4) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  const uint32_t pin = b::LoadLe32(request->instance);
  if (pin >= kPinCount) return STATUS_INVALID_PARAMETER;
  const bool streaming = pin == 0 || pin == 2;
  if (request->verb == ks::KSPROPERTY_TYPE_BASICSUPPORT) {
    return HfpPropertyBasicSupport(request, streaming ? ks::KSPROPERTY_TYPE_GET : 0, nullptr);
  }
  if (request->verb != ks::KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
  // The list header takes 8 bytes and the one mode GUID 16, so a streaming pin needs 24. A bridge
  // pin gets the header alone, with Size 8 and Count 0.
  const uint32_t size = streaming ? 24 : 8;
  kern::Status status = HfpPropertyCheckSizes(request, size, 4);
  if (!NtSuccess(status)) return status;
  b::StoreLe32(request->value, size);
  b::StoreLe32(request->value + 4, streaming ? 1 : 0);
  if (streaming) ks::StoreGuid(request->value + 8, AUDIO_SIGNALPROCESSINGMODE_RAW);
  request->value_length = size;
  return STATUS_SUCCESS;
}

// Writes the fixed description and, if with_members is set, the list of allowed values behind it.
// The buffer must hold pd::kSize bytes, or 88 with members, which Mute checks beforehand.
void StoreMuteDescription(uint8_t* v, uint32_t access, bool with_members) {
  b::StoreLe32(v + pd::kAccessFlags, access);
  // 88 is 40 bytes of description, 16 of members header and two stepping entries of 16. It is
  // stored even when only the description is written, so the caller learns how much to ask for
  // next time.
  b::StoreLe32(v + pd::kDescriptionSize, 88);
  ks::StoreGuid(v + pd::kTypeSet, ks::KSPROPTYPESETID_General);
  b::StoreLe32(v + pd::kTypeId, VT_BOOL);
  b::StoreLe32(v + pd::kTypeFlags, 0);
  b::StoreLe32(v + pd::kMembersListCount, 1);
  b::StoreLe32(v + pd::kReserved, 0);
  if (!with_members) return;
  uint8_t* m = v + pd::kSize;
  b::StoreLe32(m, KSPROPERTY_MEMBER_STEPPEDRANGES);
  // Each member entry is 16 bytes long and there are two. With the multichannel flag that follows,
  // each entry stands for one channel.
  b::StoreLe32(m + 4, 16);
  b::StoreLe32(m + 8, 2);
  b::StoreLe32(m + 12, KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL);
  // A step of 1 between 0 and 1 leaves just the two values of a boolean.
  for (int i = 0; i < 2; ++i) {
    uint8_t* s = m + ks::kMembersHeaderSize + i * ks::kSteppingLongSize;
    b::StoreLe32(s, 1);       // SteppingDelta
    b::StoreLe32(s + 4, 0);   // Reserved
    b::StoreLe32(s + 8, 0);   // minimum
    b::StoreLe32(s + 12, 1);  // maximum
  }
}

// Basic support is answered here and not by HfpPropertyBasicSupport, because this property also
// describes its allowed values. GET and SET go to the adapter, which keeps the mute state per
// node.
kern::Status Mute(ks::PropertyRequest* request, QEVMiniportWaveCyclic* miniport) {
  constexpr uint32_t kAccess =
      ks::KSPROPERTY_TYPE_GET | ks::KSPROPERTY_TYPE_SET | ks::KSPROPERTY_TYPE_BASICSUPPORT;
  if (request->verb == ks::KSPROPERTY_TYPE_BASICSUPPORT) {
    const uint32_t length = request->value_length;
    // Lengths below 4 are not caught here, since they end in STATUS_BUFFER_TOO_SMALL without a
    // write.
    if (request->value == nullptr && length >= 4) return STATUS_INVALID_PARAMETER;
    if (length == 4) {
      b::StoreLe32(request->value, kAccess);
      return STATUS_SUCCESS;
    }
    // Besides 4, which gets the access flags alone, exactly pd::kSize gets the description and 88
    // or more the members too. A length in between, such as 60, is refused and not cut down to the
    // shorter answer.
    if (length == pd::kSize || length >= 88) {
      StoreMuteDescription(request->value, kAccess, length >= 88);
      request->value_length = length >= 88 ? 88 : pd::kSize;
      return STATUS_SUCCESS;
    }
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (request->verb != ks::KSPROPERTY_TYPE_GET && request->verb != ks::KSPROPERTY_TYPE_SET) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // The value is one 32-bit boolean, and the four instance bytes hold the channel.
  kern::Status status = HfpPropertyCheckSizes(request, 4, 4);
  if (!NtSuccess(status)) return status;
  // The channel is compared as a signed number: 0, 1 and 0xFFFFFFFF, which reads as -1, pass,
  // while 2 is refused. It is not used any further, because the mute applies to the whole node.
  if (static_cast<int32_t>(b::LoadLe32(request->instance)) > 1) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  IQEVAdapter* adapter = miniport->adapter();
  if (adapter == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  if (request->verb == ks::KSPROPERTY_TYPE_GET) {
    uint32_t value = 0;
    // A false return is taken to mean that the adapter cannot answer for this node, and the
    // request fails without a value.
    if (!adapter->GetNodeMute(request->node, &value)) return STATUS_INVALID_DEVICE_REQUEST;
    b::StoreLe32(request->value, value != 0 ? 1 : 0);
    request->value_length = 4;
    return STATUS_SUCCESS;
  }
  const uint32_t muted = b::LoadLe32(request->value) != 0 ? 1 : 0;
  // The mute is set before the ring is emptied. In the other order, a render copy running between
  // the two steps could put audible data back into the ring.
  if (!adapter->SetNodeMute(request->node, muted)) return STATUS_INVALID_DEVICE_REQUEST;
  if (muted != 0) {
    // What the path had queued is not heard after the mute.
    HfpEngineContext* engine = adapter->GetEngineContext();
    // Node 0 is the mute on the capture path and node 1 the one on the render path, as wired in
    // Filter().
    RingBufferReset(request->node == 0 ? &engine->capture_buffer.ring
                                       : &engine->render_buffer.ring);
  }
  Trace(kTrace, driver_trace::kInfo, "%s", muted != 0 ? "Muted" : "Unmuted");
  return STATUS_SUCCESS;
}

}  // namespace

// Hands out a pointer to the one static descriptor. It stays valid while the driver is loaded, and
// the caller must not free it.
kern::Status QEVMiniportWaveCyclic::GetDescription(const ks::FilterDescriptor** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = &Filter();
  return STATUS_SUCCESS;
}

// Turns the client's range into one concrete format, always in the extensible form and at the
// codec's rate. The first parameter, the pin id, is unused because both streaming pins share the
// same range.
kern::Status QEVMiniportWaveCyclic::DataRangeIntersection(uint32_t, const uint8_t* client_range,
                                                          uint32_t client_size,
                                                          const uint8_t* own_range,
                                                          uint32_t output_length, uint8_t* result,
                                                          uint32_t* result_length) {
  if (result_length == nullptr) return STATUS_INVALID_PARAMETER;
  // A zero output length is the size query. It is answered before the ranges and the engine are
  // looked at, so it works without either.
  if (output_length == 0) {
    *result_length = ks::kDataFormatExtensibleSize;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (result == nullptr) return STATUS_INVALID_PARAMETER;
  if (output_length < ks::kDataFormatExtensibleSize) return STATUS_BUFFER_TOO_SMALL;
  *result_length = ks::kDataFormatExtensibleSize;
  HfpEngineContext* engine = adapter_ != nullptr ? adapter_->GetEngineContext() : nullptr;
  if (client_range == nullptr || own_range == nullptr || engine == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // The DirectSound specifier gets STATUS_NOT_SUPPORTED, apart from the STATUS_NO_MATCH given for
  // ranges that merely do not fit.
  if (client_size >= df::kSize &&
      ks::LoadGuid(client_range + df::kSpecifier) == ks::KSDATAFORMAT_SPECIFIER_DSOUND) {
    return STATUS_NOT_SUPPORTED;
  }
  // The client's range is read as an audio range only when it is one.
  if (client_size < ar::kSize || b::LoadLe32(client_range + df::kFormatSize) < ar::kSize ||
      ks::LoadGuid(client_range + df::kMajorFormat) != ks::KSDATAFORMAT_TYPE_AUDIO ||
      ks::LoadGuid(client_range + df::kSubFormat) != ks::KSDATAFORMAT_SUBTYPE_PCM ||
      ks::LoadGuid(client_range + df::kSpecifier) != ks::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
    return kern::STATUS_NO_MATCH;
  }
  const uint32_t minimum = b::LoadLe32(client_range + ar::kMinimumFrequency);
  const uint32_t maximum = b::LoadLe32(client_range + ar::kMaximumFrequency);
  // The client's range has to be exactly 16-bit mono and lie wholly within 8000 to 16000 Hz.
  // Overlap is not enough: 8000 to 48000 is refused, and so is a range of up to two channels.
  if (b::LoadLe32(client_range + ar::kMinimumBits) != 16 ||
      b::LoadLe32(client_range + ar::kMaximumBits) != 16 ||
      b::LoadLe32(client_range + ar::kMaximumChannels) != 1 || minimum < 8000 || maximum > 16000) {
    return kern::STATUS_NO_MATCH;
  }
  const uint32_t rate = HfpVoiceCodecInUse(engine).SampleRate();
  // With a codec at 16000 Hz, a client range of 8000 to 16000 yields 16000, while 8000 to 8000 has
  // no match.
  if (rate < minimum || rate > maximum) return kern::STATUS_NO_MATCH;

  std::memset(result, 0, ks::kDataFormatExtensibleSize);
  // The header with its type GUIDs comes from the pin's own range, so own_range must hold at least
  // df::kSize bytes. The copy also brings the range's size fields, which is why FormatSize and
  // SampleSize are stored after it.
  std::memcpy(result, own_range, df::kSize);
  b::StoreLe32(result + df::kFormatSize, ks::kDataFormatExtensibleSize);
  b::StoreLe32(result + df::kSampleSize, 2);
  uint8_t* wave = result + df::kSize;
  b::StoreLe16(wave + wf::kFormatTag, wf::WAVE_FORMAT_EXTENSIBLE);
  b::StoreLe16(wave + wf::kChannels, 1);
  b::StoreLe32(wave + wf::kSamplesPerSec, rate);
  // One channel of 16 bits makes a 2-byte block, so 8000 Hz gives 16000 bytes per second and 16000
  // Hz gives 32000. HfpCheckWaveFormat tests this same relation.
  b::StoreLe32(wave + wf::kAvgBytesPerSec, rate * 2);
  b::StoreLe16(wave + wf::kBlockAlign, 2);
  b::StoreLe16(wave + wf::kBitsPerSample, 16);
  b::StoreLe16(wave + wf::kCbSize, 22);
  b::StoreLe16(wave + wf::kValidBits, 16);
  b::StoreLe32(wave + wf::kChannelMask, 4);
  ks::StoreGuid(wave + wf::kSubFormat, ks::KSDATAFORMAT_SUBTYPE_PCM);
  return STATUS_SUCCESS;
}

// Meant to be called twice: first with modes null to learn the count, then with an array whose
// capacity is passed in *count. An invalid pin sets the count to 0, and a bridge pin leaves it
// untouched.
kern::Status QEVMiniportWaveCyclic::GetModes(uint32_t pin, plat::Guid* modes, uint32_t* count) {
  if (count == nullptr) return STATUS_INVALID_PARAMETER;
  if (pin >= kPinCount) {
    *count = 0;
    return STATUS_INVALID_PARAMETER;
  }
  if (pin == 1 || pin == 3) return STATUS_NOT_SUPPORTED;
  if (modes == nullptr) {
    *count = 1;
    return STATUS_SUCCESS;
  }
  // *count is the caller's capacity on entry and the number of modes written on return.
  if (*count == 0) return STATUS_BUFFER_TOO_SMALL;
  modes[0] = AUDIO_SIGNALPROCESSINGMODE_RAW;
  *count = 1;
  return STATUS_SUCCESS;
}

// Picks the answer by the room given: a full description, the access flags alone, or a failure.
// The BASICSUPPORT bit is added here, so callers pass just the verbs they serve, or 0 for none.
kern::Status HfpPropertyBasicSupport(ks::PropertyRequest* request, uint32_t access_flags,
                                     const plat::Guid* value_type) {
  const uint32_t flags = access_flags | ks::KSPROPERTY_TYPE_BASICSUPPORT;
  if (request->value_length >= pd::kSize) {
    if (request->value == nullptr) return STATUS_INVALID_PARAMETER;
    uint8_t* v = request->value;
    // Clearing first leaves the type flags, the member count and the reserved field at zero, so
    // the description announces no member lists.
    std::memset(v, 0, pd::kSize);
    b::StoreLe32(v + pd::kAccessFlags, flags);
    b::StoreLe32(v + pd::kDescriptionSize, pd::kSize);
    ks::StoreGuid(v + pd::kTypeSet,
                  value_type != nullptr ? ks::KSPROPTYPESETID_General : plat::Guid{});
    // The type id is taken from the first field of the GUID. With a null value_type both the type
    // set and the id are zero, meaning no type is stated.
    b::StoreLe32(v + pd::kTypeId, value_type != nullptr ? value_type->data1 : 0);
    request->value_length = pd::kSize;
    return STATUS_SUCCESS;
  }
  // A buffer too short for the description still gets the flags, and value_length shrinks to 4 to
  // say so. A length of 20, for example, comes back as 4.
  if (request->value_length >= 4) {
    if (request->value == nullptr) return STATUS_INVALID_PARAMETER;
    b::StoreLe32(request->value, flags);
    request->value_length = 4;
    return STATUS_SUCCESS;
  }
  // Zero length lands here too. Unlike HfpPropertyCheckSizes, this function does not treat it as a
  // size query.
  request->value_length = 0;
  return STATUS_BUFFER_TOO_SMALL;
}

// The common gate before a value is read or written. After success the value pointer is set and
// long enough, as is the instance if one was asked for. Callers return any other status unchanged.
kern::Status HfpPropertyCheckSizes(ks::PropertyRequest* request, uint32_t value_length,
                                   uint32_t instance_length) {
  // The size query comes first, so it is answered even when the instance data is short or absent.
  if (request->value_length == 0) {
    request->value_length = value_length;
    return STATUS_BUFFER_OVERFLOW;
  }
  // Short instance data gives the same status as a short value. An instance length of 0 means none
  // is needed, and the pointer may then be null.
  if (request->value_length < value_length || request->instance_length < instance_length ||
      (instance_length != 0 && request->instance == nullptr)) {
    request->value_length = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (request->value == nullptr) {
    request->value_length = 0;
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Chooses the codec by band and leaves the checking to the overload below, so it relies on a codec
// existing for both values of wide_band.
kern::Status HfpCheckWaveFormat(const uint8_t* wave, bool wide_band) {
  return HfpCheckWaveFormat(wave, *qevhfp::VoiceCodecForBand(wide_band));
}

// Judges the WAVEFORMATEX fields against the codec: mono, 16 bits, the codec's rate and matching
// derived values. No length is passed, so the caller must know that the whole structure is
// readable. The format tag and extra size are left to the caller.
kern::Status HfpCheckWaveFormat(const uint8_t* wave, const qevhfp::VoiceCodec& codec) {
  if (wave == nullptr) return kern::STATUS_NO_MATCH;
  const uint32_t rate = b::LoadLe32(wave + wf::kSamplesPerSec);
  const uint16_t align = b::LoadLe16(wave + wf::kBlockAlign);
  // The product is formed after the rate and the alignment have matched, so it cannot overflow. At
  // 16000 Hz the byte rate has to be 16000 * 2 = 32000.
  const bool ok = b::LoadLe16(wave + wf::kChannels) == 1 &&
                  b::LoadLe16(wave + wf::kBitsPerSample) == 16 && rate == codec.SampleRate() &&
                  align == 2 && b::LoadLe32(wave + wf::kAvgBytesPerSec) == rate * align;
  return ok ? STATUS_SUCCESS : kern::STATUS_NO_MATCH;
}

// The single entry point for both automation tables. It takes a reference to the miniport, runs
// the one matching branch and drops the reference at the end, so a branch must store its status
// and not return, or the reference would leak.
kern::Status HfpMiniportPropertyHandler(ks::PropertyRequest* request) {
  if (request == nullptr) return STATUS_INVALID_PARAMETER;
  QEVMiniportWaveCyclic* miniport = MiniportOf(request);
  if (miniport == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  // This status stands if no branch matches the set and id.
  kern::Status status = STATUS_INVALID_DEVICE_REQUEST;
  const auto is = [request](const plat::Guid& set, uint32_t id) {
    return request->set == set && request->id == id;
  };
  if (is(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID)) {
    // The verb is sorted out here because ComponentId does not look at it. The other property
    // functions check the verb themselves.
    status = request->verb == ks::KSPROPERTY_TYPE_BASICSUPPORT
                 ? HfpPropertyBasicSupport(request, ks::KSPROPERTY_TYPE_GET, nullptr)
             : request->verb == ks::KSPROPERTY_TYPE_GET ? ComponentId(request)
                                                        : STATUS_INVALID_DEVICE_REQUEST;
  } else if (is(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION)) {
    status = Jack(request, miniport, false);
  } else if (is(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2)) {
    status = Jack(request, miniport, true);
  } else if (is(KSPROPSETID_BtAudio, KSPROPERTY_ONESHOT_RECONNECT)) {
    status = OneShot(request, miniport, true);
  } else if (is(KSPROPSETID_BtAudio, KSPROPERTY_ONESHOT_DISCONNECT)) {
    status = OneShot(request, miniport, false);
  } else if (is(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT)) {
    status = ProposeDataFormat(request, miniport);
  } else if (is(KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES)) {
    status = SignalProcessingModes(request);
  } else if (is(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE)) {
    status = Mute(request, miniport);
  }
  miniport->Release();
  return status;
}

// Serves the jack change event a client registers for. The id and set are checked before the
// miniport is queried, so a refused request takes no reference.
kern::Status HfpMiniportEventHandler(ks::EventRequest* request) {
  if (request == nullptr) return STATUS_INVALID_PARAMETER;
  if (request->miniport == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  if (request->id != KSEVENT_PINCAPS_JACKINFOCHANGE) return STATUS_INVALID_DEVICE_REQUEST;
  if (request->set != KSEVENTSETID_PinCapsChange) return STATUS_INVALID_PARAMETER;
  void* found = nullptr;
  if (!NtSuccess(request->miniport->QueryInterface(IID_IQEVMiniportWaveCyclic, &found))) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  auto* miniport =
      static_cast<QEVMiniportWaveCyclic*>(static_cast<port::MiniportWaveCyclic*>(found));
  kern::Status status = STATUS_SUCCESS;
  switch (request->verb) {
    case ks::EventVerb::Support:
    case ks::EventVerb::Remove: break;
    // Adding hands the client's event entry to the miniport. Support and Remove succeed without
    // touching the miniport.
    case ks::EventVerb::Add: status = miniport->AddJackEvent(request->entry); break;
    default: status = STATUS_INVALID_DEVICE_REQUEST;
  }
  // Every verb reaches this line, which balances the reference from QueryInterface.
  miniport->Release();
  return status;
}

}  // namespace qev::hfp
