// The Bluetooth stack's interfaces as a driver below it sees them: the
// interface classes a driver queries, the device controls it sends, the
// records it gets back (local radio and remote device information, byte
// layouts with fixed offsets), the interface records with their routines, and
// the request blocks (BRBs) it submits. The simulated Bluetooth lower device
// (platform/sim/bt_lower_device.h) answers them.
//
// Codes, GUIDs, sizes and offsets are the stack's published values: they
// must not change.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/os/bytes.h"
#include "platform/os/guid.h"

namespace plat::kernel::bth {

// ---- Interfaces a driver queries (IRP_MN_QUERY_INTERFACE) -------------------

inline constexpr plat::Guid kProfileDriverInterface{
    0x94A59AA8, 0x4383, 0x4286, {0xAA, 0x4F, 0x34, 0xA1, 0x60, 0xF4, 0x00, 0x04}};
inline constexpr plat::Guid kSdpNodeInterface{
    0x81A7FDF3, 0x86C1, 0x4BE8, {0xA8, 0xC8, 0x2A, 0x6D, 0x18, 0x8B, 0x41, 0x77}};
inline constexpr plat::Guid kSdpParseInterface{
    0x4E719439, 0x9CF1, 0x4BAB, {0xAC, 0x1D, 0x32, 0x79, 0x86, 0x57, 0x43, 0xD2}};

inline constexpr uint16_t kProfileDriverInterfaceVersion = 0x0200;
inline constexpr uint16_t kSdpNodeInterfaceVersion = 0x0100;
inline constexpr uint16_t kSdpParseInterfaceVersion = 0x0100;

// ---- Device controls ---------------------------------------------------------

inline constexpr uint32_t kIoctlGetLocalInfo = 0x410000;       // buffered, not internal
inline constexpr uint32_t kIoctlInternalSubmitBrb = 0x410003;  // internal; the BRB is argument 1
inline constexpr uint32_t kIoctlInternalGetDeviceInfo = 0x41000B;  // internal; output only

// SDP controls (buffered, not internal).
inline constexpr uint32_t kIoctlSdpConnect = 0x410200;     // in/out: an SDP connect record
inline constexpr uint32_t kIoctlSdpDisconnect = 0x410204;  // in: u64 connection handle
inline constexpr uint32_t kIoctlSdpServiceAttributeSearch = 0x410210;  // in: search request
inline constexpr uint32_t kIoctlSdpSubmitRecord = 0x410214;  // in: record stream; out: u64 handle
inline constexpr uint32_t kIoctlSdpRemoveRecord = 0x410218;  // in: u64 record handle

// ---- SDP connect record (21 bytes, byte-packed) ------------------------------------
// u64 remote address at 0, u32 connect flags at 8, u64 connection handle at
// 12 (0 in, the handle out), u8 request time-out in seconds at 20.
namespace sdp_connect {
inline constexpr size_t kAddress = 0;
inline constexpr size_t kFlags = 8;
inline constexpr size_t kConnection = 12;
inline constexpr size_t kTimeout = 20;
inline constexpr size_t kSize = 21;
inline constexpr uint32_t kAllowPin = 2;
inline constexpr uint8_t kMinimumTimeout = 10;
}  // namespace sdp_connect

// ---- Service-attribute search request (256 bytes) -----------------------------------
// u64 connection handle at 0, u32 search flags at 8, 12 UUID entries of 20
// bytes from 12 (the value in the entry's first 16 bytes: a 16-bit UUID as
// u16 at 0; u16 UUID type at 16; 2 bytes padding), one attribute range at
// 252 (u16 minimum, u16 maximum).
namespace sdp_search {
inline constexpr size_t kConnection = 0;
inline constexpr size_t kFlags = 8;
inline constexpr size_t kUuids = 12;
inline constexpr size_t kUuidEntrySize = 20;
inline constexpr size_t kUuidCount = 12;
inline constexpr size_t kUuidType = 16;  // within an entry
inline constexpr size_t kRangeMinimum = 252;
inline constexpr size_t kRangeMaximum = 254;
inline constexpr size_t kSize = 256;
inline constexpr uint16_t kUuidType16 = 0x0130;
static_assert(kRangeMinimum == kUuids + kUuidCount * kUuidEntrySize);
static_assert(kSize == kRangeMaximum + 2);
}  // namespace sdp_search

// ---- Search response: u32 required size at 0, u32 response size at 4, bytes at 8 ------
// Below our drivers the response bytes are the remote's service-search-
// attribute response PDUs as they came over the air, one after another (one
// per request round, continuation states included), for the driver to join
// and check.
namespace sdp_response {
inline constexpr size_t kRequiredSize = 0;
inline constexpr size_t kResponseSize = 4;
inline constexpr size_t kBytes = 8;
inline constexpr size_t kProbeSize = 9;  // the size probe's whole output
}  // namespace sdp_response

// ---- Remote device information (272 bytes) ------------------------------------
// u32 flags at 0, u64 address at 8, u32 class of device at 16, a name of 248
// bytes (UTF-8, NUL-terminated when shorter) at 20, 4 bytes of padding.
namespace device_info {
inline constexpr size_t kFlags = 0;
inline constexpr size_t kAddress = 8;
inline constexpr size_t kClassOfDevice = 16;
inline constexpr size_t kName = 20;
inline constexpr size_t kNameSize = 248;
inline constexpr size_t kSize = 272;
static_assert(kAddress == kFlags + 4 + 4, "the address is 8-byte aligned");
static_assert(kName == kClassOfDevice + 4);
static_assert(kName + kNameSize + 4 == kSize, "the record is padded to 8 bytes");
}  // namespace device_info

// ---- Local radio information (292 bytes) ---------------------------------------
// The radio's own device information (272 bytes) at 0, then byte-packed:
// u32 flags at 272, u16 HCI revision at 276, u8 HCI version at 278, and the
// radio's part: u64 LMP features at 279, u16 manufacturer at 287, u16 LMP
// subversion at 289, u8 LMP version at 291.
namespace local_info {
inline constexpr size_t kDeviceInfo = 0;
inline constexpr size_t kFlags = 272;
inline constexpr size_t kHciRevision = 276;
inline constexpr size_t kHciVersion = 278;
inline constexpr size_t kLmpFeatures = 279;
inline constexpr size_t kManufacturer = 287;
inline constexpr size_t kLmpSubversion = 289;
inline constexpr size_t kLmpVersion = 291;
inline constexpr size_t kSize = 292;
static_assert(kFlags == kDeviceInfo + device_info::kSize);
static_assert(kHciRevision == kFlags + 4 && kHciVersion == kHciRevision + 2);
static_assert(kLmpFeatures == kHciVersion + 1 && kManufacturer == kLmpFeatures + 8);
static_assert(kLmpSubversion == kManufacturer + 2 && kLmpVersion == kLmpSubversion + 2);
static_assert(kSize == kLmpVersion + 1, "byte-packed after the device information");
}  // namespace local_info

// Fields of a device-information record, and its bytes.
struct DeviceInfo {
  uint32_t flags = 0;
  uint64_t address = 0;
  uint32_t class_of_device = 0;
  std::string name;  // at most 248 bytes are kept
};
inline void StoreDeviceInfo(const DeviceInfo& info, uint8_t* out /* device_info::kSize */) {
  std::fill(out, out + device_info::kSize, uint8_t{0});
  plat::bytes::StoreLe32(out + device_info::kFlags, info.flags);
  plat::bytes::StoreLe64(out + device_info::kAddress, info.address);
  plat::bytes::StoreLe32(out + device_info::kClassOfDevice, info.class_of_device);
  size_t n = info.name.size() < device_info::kNameSize ? info.name.size() : device_info::kNameSize;
  std::copy(info.name.begin(), info.name.begin() + static_cast<std::ptrdiff_t>(n),
            out + device_info::kName);
}
inline uint64_t LoadDeviceAddress(const uint8_t* record) {
  return plat::bytes::LoadLe64(record + device_info::kAddress);
}

// ---- Interface records ------------------------------------------------------------
// Filled by the stack on a query; in-memory records of routines (the sizes
// are those the query names).

struct InterfaceHeader {
  uint16_t size;
  uint16_t version;
  void* context;
  void (*reference)(void* context);
  void (*dereference)(void* context);
};
static_assert(sizeof(InterfaceHeader) == 32);

inline constexpr uint16_t kBrbAclEnterActiveMode = 0x0301;
inline constexpr uint16_t kBrbAclGetMode = 0x0300;
inline constexpr uint16_t kBrbL2caAclTransfer = 0x0105;
inline constexpr uint32_t kAclModeActive = 0;
inline constexpr uint32_t kAclModeSniff = 2;

// Every BRB begins with this header.
struct BrbHeader {
  uint16_t type;
  uint16_t reserved;
  uint32_t length;    // bytes of the whole BRB
  int32_t status;     // the stack's result for this BRB
  uint32_t pool_tag;  // the tag it was allocated with
  void* client_context[2];
};
static_assert(sizeof(BrbHeader) == 32);

struct BrbAclEnterActiveMode {
  BrbHeader header;
  uint64_t address;
};
static_assert(sizeof(BrbAclEnterActiveMode) == 40);

struct BrbAclGetMode {
  BrbHeader header;
  uint64_t address;
  uint32_t acl_mode;  // out
};

struct BrbL2caAclTransfer {
  BrbHeader header;
  uint64_t address;
  void* channel_handle;
  uint32_t transfer_flags;  // 0: outgoing
  uint32_t buffer_size;
  void* buffer;
  void* buffer_mdl;
};

// ---- SCO (synchronous voice) channels -------------------------------------------

inline constexpr uint16_t kBrbScoRegisterServer = 0x0200;
inline constexpr uint16_t kBrbScoUnregisterServer = 0x0201;
inline constexpr uint16_t kBrbScoOpenChannel = 0x0202;
inline constexpr uint16_t kBrbScoOpenChannelResponse = 0x0203;
inline constexpr uint16_t kBrbScoCloseChannel = 0x0204;
inline constexpr uint16_t kBrbScoTransfer = 0x0205;
inline constexpr uint16_t kBrbScoFlushChannel = 0x020A;

// Results the stack gives SCO requests beyond the common ones.
inline constexpr int32_t STATUS_CONFLICTING_ADDRESSES = static_cast<int32_t>(0xC0000018u);
inline constexpr int32_t STATUS_IO_TIMEOUT = static_cast<int32_t>(0xC00000B5u);
inline constexpr int32_t STATUS_INVALID_BUFFER_SIZE = static_cast<int32_t>(0xC0000206u);

// Indications of a SCO server or channel callback.
inline constexpr uint32_t kScoIndicationAddReference = 0;
inline constexpr uint32_t kScoIndicationReleaseReference = 1;
inline constexpr uint32_t kScoIndicationRemoteConnect = 2;
inline constexpr uint32_t kScoIndicationRemoteDisconnect = 3;
inline constexpr uint32_t kScoLinkSco = 0;
inline constexpr uint32_t kScoLinkEsco = 2;
inline constexpr uint32_t kScoIndicateScoRequests = 1;
inline constexpr uint32_t kScoIndicateEscoRequests = 2;
inline constexpr uint32_t kScoTransferOut = 0;
inline constexpr uint32_t kScoTransferIn = 1;
inline constexpr uint32_t kScoResponseAccept = 0;
inline constexpr uint32_t kScoResponseReject = 1;

struct ScoIndicationParameters {
  void* connection_handle;  // remote connect: the channel to answer
  uint64_t address;
  uint32_t link_type;  // kScoLink...
};
using ScoIndicationCallback = void (*)(void* context, uint32_t code,
                                       const ScoIndicationParameters* parameters);

struct BrbScoRegisterServer {
  BrbHeader header;
  uint64_t address;
  uint32_t indication_flags;
  ScoIndicationCallback indication_callback;
  void* callback_context;
  void* reference_object;
  void* server_handle;  // out
};

struct BrbScoUnregisterServer {
  BrbHeader header;
  uint64_t address;
  void* server_handle;
};

// Opening a channel and answering an incoming one share this block.
struct BrbScoOpenChannel {
  BrbHeader header;
  uint64_t address;
  uint32_t transmit_bandwidth;
  uint32_t receive_bandwidth;
  uint16_t max_latency;
  uint16_t packet_type;
  uint16_t content_format;
  uint16_t reserved;
  uint32_t retransmission_effort;
  uint32_t channel_flags;
  uint32_t callback_flags;
  ScoIndicationCallback callback;
  void* callback_context;
  void* reference_object;
  void* channel_handle;  // in: the incoming channel to answer; out: the open channel
  uint32_t response;     // kScoResponse...
};

struct BrbScoCloseChannel {
  BrbHeader header;
  uint64_t address;
  void* channel_handle;
};

struct BrbScoFlushChannel {
  BrbHeader header;
  uint64_t address;
  void* channel_handle;
  uint32_t flush_flags;
};

struct BrbScoTransfer {
  BrbHeader header;
  uint64_t address;
  void* channel_handle;
  uint32_t transfer_flags;  // kScoTransferOut or kScoTransferIn
  uint32_t buffer_size;     // in: room (or bytes to send); out: bytes received
  void* buffer;
  void* buffer_mdl;
};

// Large enough for every BRB type.
union Brb {
  BrbHeader header;
  BrbAclEnterActiveMode acl_enter_active_mode;
  BrbAclGetMode acl_get_mode;
  BrbL2caAclTransfer acl_transfer;
  BrbScoRegisterServer sco_register;
  BrbScoUnregisterServer sco_unregister;
  BrbScoOpenChannel sco_open;
  BrbScoCloseChannel sco_close;
  BrbScoFlushChannel sco_flush;
  BrbScoTransfer sco_transfer;
};

struct ProfileDriverInterface {
  InterfaceHeader header;
  // A zero-filled BRB of the type from non-paged pool under the tag; nullptr without memory.
  Brb* (*allocate_brb)(uint16_t type, uint32_t pool_tag);
  void (*free_brb)(Brb* brb);
  void (*initialize_brb)(Brb* brb, uint16_t type);
  void (*reuse_brb)(Brb* brb, uint16_t type);
  bool (*is_feature_supported)(void* context, uint32_t feature);
};
static_assert(sizeof(ProfileDriverInterface) == 72);

// The SDP interfaces' routines are used by the SDP driver only.
struct SdpNodeInterface {
  InterfaceHeader header;
  std::array<void*, 23> routines;
};
static_assert(sizeof(SdpNodeInterface) == 216);

struct SdpParseInterface {
  InterfaceHeader header;
  std::array<void*, 16> routines;
};
static_assert(sizeof(SdpParseInterface) == 160);

}  // namespace plat::kernel::bth
