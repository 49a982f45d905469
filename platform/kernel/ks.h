// Kernel streaming as a wave miniport sees it: the property and event
// requests the port hands to a miniport's handlers, the filter descriptor a
// miniport returns, and the byte layouts of the values that travel in
// property buffers (data formats and ranges, wave formats, property
// descriptions, jack descriptions, component identity), each with its size
// checked here. Values are read and written field by field at the offsets
// below (platform/os/bytes.h).
//
// GUIDs, sizes and offsets are the published values clients match: they must
// not change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/kernel/portcls.h"
#include "platform/os/bytes.h"
#include "platform/os/guid.h"

namespace plat::kernel::ks {

// ---- Identifiers ----------------------------------------------------------------------

inline constexpr plat::Guid KSDATAFORMAT_TYPE_AUDIO{
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr plat::Guid KSDATAFORMAT_SUBTYPE_PCM{
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr plat::Guid KSDATAFORMAT_SUBTYPE_ANALOG{
    0x6DBA3190, 0x67BD, 0x11CF, {0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
inline constexpr plat::Guid KSDATAFORMAT_SPECIFIER_WAVEFORMATEX{
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr plat::Guid KSDATAFORMAT_SPECIFIER_DSOUND{
    0x518590A2, 0xA184, 0x11D0, {0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}};
inline constexpr plat::Guid KSDATAFORMAT_SPECIFIER_NONE{
    0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr plat::Guid KSPROPTYPESETID_General{
    0x97E99BA0, 0xBDEA, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};

// ---- Requests ----------------------------------------------------------------------------

inline constexpr uint32_t KSPROPERTY_TYPE_GET = 0x00000001;
inline constexpr uint32_t KSPROPERTY_TYPE_SET = 0x00000002;
inline constexpr uint32_t KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;
// With a verb: the property is a node's (the identifier carries the node id).
inline constexpr uint32_t KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;
inline constexpr uint32_t kNoNode = 0xFFFFFFFFu;

// The device control a client sends on a filter's handle to get, set or
// query a property: the kernel-streaming device type (0x2F), function 0,
// method neither, any access. Input: the property identifier below, then
// the property's instance data; output: the value (a set's value too).
inline constexpr uint32_t IOCTL_KS_PROPERTY = 0x002F0003;
// A property request whose input is shorter than its identifier.
inline constexpr Status STATUS_INVALID_BUFFER_SIZE = static_cast<int32_t>(0xC0000206u);

// KSPROPERTY: GUID Set, u32 Id, u32 Flags (a verb, with
// KSPROPERTY_TYPE_TOPOLOGY for a node's property); KSNODEPROPERTY follows it
// with u32 NodeId and u32 Reserved. The instance data comes after the one
// the flags call for.
namespace property_id {
inline constexpr size_t kSet = 0, kId = 16, kFlags = 20, kSize = 24;
inline constexpr size_t kNodeId = 24, kNodeReserved = 28, kNodeSize = 32;
static_assert(kFlags + 4 == kSize && kNodeReserved + 4 == kNodeSize);
}  // namespace property_id

// One property request as a handler receives it: the value buffer's length
// is in and out (the handler sets the bytes it wrote or needs).
struct PropertyRequest {
  port::Unknown* miniport = nullptr;  // the miniport the request is for
  plat::Guid set;
  uint32_t id = 0;
  uint32_t verb = 0;  // one KSPROPERTY_TYPE_
  uint32_t node = kNoNode;
  const uint8_t* instance = nullptr;  // after the property identifier
  uint32_t instance_length = 0;
  uint8_t* value = nullptr;
  uint32_t value_length = 0;
};

enum class EventVerb { Support, Add, Remove, Other };

struct EventRequest {
  port::Unknown* miniport = nullptr;
  plat::Guid set;
  uint32_t id = 0;
  EventVerb verb = EventVerb::Support;
  port::EventEntry* entry = nullptr;
};

using PropertyHandler = Status (*)(PropertyRequest* request);
using EventHandler = Status (*)(EventRequest* request);

// ---- Filter descriptor ----------------------------------------------------------------------

struct PropertyItem {
  plat::Guid set;
  uint32_t id;
  uint32_t verbs;  // KSPROPERTY_TYPE_ bits
  PropertyHandler handler;
};
struct EventItem {
  plat::Guid set;
  uint32_t id;
  EventHandler handler;
};
struct AutomationTable {
  std::vector<PropertyItem> properties;
  std::vector<EventItem> events;
};

enum class DataFlow : uint32_t { In = 1, Out = 2 };
enum class Communication : uint32_t { None = 0, Sink = 1, Source = 2, Both = 3, Bridge = 4 };

struct PinDescriptor {
  uint32_t instances_global, instances_per_filter, instances_minimum;
  bool standard_streaming_interface;
  std::vector<std::vector<uint8_t>> data_ranges;  // each range's bytes, then its attribute list
  DataFlow flow;
  Communication communication;
  plat::Guid category;
  std::optional<plat::Guid> name;
};
struct NodeDescriptor {
  plat::Guid type;
  plat::Guid name;
  const AutomationTable* automation;
};
// A connection: from node (kNoNode: the filter) and pin, to node and pin.
struct Connection {
  uint32_t from_node, from_pin, to_node, to_pin;
};
struct FilterDescriptor {
  uint32_t version;
  const AutomationTable* automation;
  std::vector<PinDescriptor> pins;
  std::vector<NodeDescriptor> nodes;
  std::vector<Connection> connections;
  std::vector<plat::Guid> categories;
};

// ---- Layouts (bytes; little-endian)
// --------------------------------------------------------------

// KSDATAFORMAT and KSDATARANGE: u32 FormatSize, Flags, SampleSize, Reserved,
// then MajorFormat, SubFormat, Specifier.
namespace data_format {
inline constexpr size_t kFormatSize = 0, kFlags = 4, kSampleSize = 8, kReserved = 12;
inline constexpr size_t kMajorFormat = 16, kSubFormat = 32, kSpecifier = 48, kSize = 64;
static_assert(kSpecifier + 16 == kSize);
}  // namespace data_format

// KSDATARANGE_AUDIO: the range, then u32 MaximumChannels, Minimum and
// MaximumBitsPerSample, Minimum and MaximumSampleFrequency.
namespace audio_range {
inline constexpr size_t kMaximumChannels = 64, kMinimumBits = 68, kMaximumBits = 72;
inline constexpr size_t kMinimumFrequency = 76, kMaximumFrequency = 80, kSize = 84;
static_assert(kMaximumChannels == data_format::kSize && kMaximumFrequency + 4 == kSize);
}  // namespace audio_range

// WAVEFORMATEX (18 bytes, packed) and its extensible form (40 bytes).
namespace wave_format {
inline constexpr size_t kFormatTag = 0, kChannels = 2, kSamplesPerSec = 4, kAvgBytesPerSec = 8;
inline constexpr size_t kBlockAlign = 12, kBitsPerSample = 14, kCbSize = 16, kSize = 18;
inline constexpr size_t kValidBits = 18, kChannelMask = 20, kSubFormat = 24, kExtensibleSize = 40;
static_assert(kCbSize + 2 == kSize && kExtensibleSize - kSize == 22);
static_assert(kSubFormat + 16 == kExtensibleSize);
inline constexpr uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
}  // namespace wave_format

// KSDATAFORMAT followed by a wave format.
inline constexpr size_t kDataFormatWaveSize = data_format::kSize + wave_format::kSize;
inline constexpr size_t kDataFormatExtensibleSize =
    data_format::kSize + wave_format::kExtensibleSize;
static_assert(kDataFormatWaveSize == 82 && kDataFormatExtensibleSize == 104);

// KSPROPERTY_DESCRIPTION: u32 AccessFlags, DescriptionSize, PropTypeSet
// {Guid, u32 Id, u32 Flags}, u32 MembersListCount, Reserved.
namespace property_description {
inline constexpr size_t kAccessFlags = 0, kDescriptionSize = 4, kTypeSet = 8, kTypeId = 24;
inline constexpr size_t kTypeFlags = 28, kMembersListCount = 32, kReserved = 36, kSize = 40;
static_assert(kReserved + 4 == kSize);
}  // namespace property_description
// KSPROPERTY_MEMBERSHEADER and KSPROPERTY_STEPPING_LONG: four u32 each.
inline constexpr size_t kMembersHeaderSize = 16;
inline constexpr size_t kSteppingLongSize = 16;

inline constexpr size_t kMultipleItemSize = 8;      // u32 Size, u32 Count
inline constexpr size_t kJackDescriptionSize = 28;  // seven u32
inline constexpr size_t kJackDescription2Size = 8;  // two u32
inline constexpr size_t kComponentIdSize = 72;      // four GUIDs, u32 Version, u32 Revision
static_assert(kMultipleItemSize + kJackDescriptionSize == 36);
static_assert(kMultipleItemSize + kJackDescription2Size == 16);
static_assert(4 * 16 + 8 == kComponentIdSize);

inline void StoreGuid(uint8_t* out, const plat::Guid& guid) {
  bytes::StoreLe32(out, guid.data1);
  bytes::StoreLe16(out + 4, guid.data2);
  bytes::StoreLe16(out + 6, guid.data3);
  for (size_t i = 0; i < 8; ++i) out[8 + i] = guid.data4[i];
}
inline plat::Guid LoadGuid(const uint8_t* in) {
  plat::Guid guid;
  guid.data1 = bytes::LoadLe32(in);
  guid.data2 = bytes::LoadLe16(in + 4);
  guid.data3 = bytes::LoadLe16(in + 6);
  for (size_t i = 0; i < 8; ++i) guid.data4[i] = in[8 + i];
  return guid;
}

// A property request's input as a client builds it: the identifier of `set`
// and `id` with `verb` (a node's, with KSPROPERTY_TYPE_TOPOLOGY, when `node`
// is not kNoNode), then `instance`.
inline std::vector<uint8_t> PropertyInput(const plat::Guid& set, uint32_t id, uint32_t verb,
                                          uint32_t node = kNoNode,
                                          const std::vector<uint8_t>& instance = {}) {
  const bool of_node = node != kNoNode;
  std::vector<uint8_t> input(of_node ? property_id::kNodeSize : property_id::kSize, 0);
  StoreGuid(&input[property_id::kSet], set);
  bytes::StoreLe32(&input[property_id::kId], id);
  bytes::StoreLe32(&input[property_id::kFlags], of_node ? verb | KSPROPERTY_TYPE_TOPOLOGY : verb);
  if (of_node) bytes::StoreLe32(&input[property_id::kNodeId], node);
  input.insert(input.end(), instance.begin(), instance.end());
  return input;
}

}  // namespace plat::kernel::ks
