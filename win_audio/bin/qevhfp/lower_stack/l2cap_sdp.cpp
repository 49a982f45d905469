/*
 * Sends blocking requests to the Bluetooth stack for SDP records and searches, and for a link's
 * mode and outgoing ACL data. A remote search opens an SDP connection, puts its handle in the
 * caller's request, searches and closes the connection again, so a size probe and the fetch after
 * it each use their own. The record calls each send one control that carries a 64-bit handle out
 * or in. The ACL calls borrow a BRB from the context's profile interface, submit it and give it
 * back. Apart from the context, no state is kept between calls.
 */
#include "win_audio/bin/qevhfp/lower_stack/l2cap_sdp.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/os/bytes.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"

namespace qev::lower_stack {

using namespace plat;  // NTSTATUS values

namespace {

constexpr const char* kTrace = "qevl2cap";
using driver_trace::Trace;

// The search itself, on an open connection: see the header.
kern::Status Search(L2CAP_CONTEXT* context, uint8_t* request, uint8_t* buffer, uint32_t* length) {
  namespace response = bth::sdp_response;
  // The size probe needs no pool memory: the answer's fixed part goes on the stack and only its
  // required size is read. The caller can then come back with a buffer of that many bytes.
  if (buffer == nullptr) {
    std::array<uint8_t, response::kProbeSize> probe{};
    kern::Status status =
        L2CAPSendIoctl(context, bth::kIoctlSdpServiceAttributeSearch, request,
                       bth::sdp_search::kSize, probe.data(), response::kProbeSize, 0);
    *length = NtSuccess(status) ? bytes::LoadLe32(probe.data() + response::kRequiredSize) : 0;
    return status;
  }
  // The capacity is taken before *length is cleared, so every failure from here on leaves 0 there
  // and not the caller's old capacity.
  const uint32_t capacity = *length;
  *length = 0;
  // The answer carries its two sizes before the bytes; a capacity that would
  // wrap the answer's size is more than can be allocated.
  if (capacity > UINT32_MAX - static_cast<uint32_t>(response::kBytes)) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The two sizes take 8 bytes: a capacity of 29 asks for 37, and the largest one accepted,
  // 0xFFFFFFF7, for 0xFFFFFFFF.
  const uint32_t size = capacity + static_cast<uint32_t>(response::kBytes);
  auto* answer =
      static_cast<uint8_t*>(kern::AllocatePool(kern::PoolType::NonPaged, size, kSdpResponseTag));
  if (answer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(answer, 0, size);
  // The required size goes in holding the capacity, so afterwards it is above the capacity only if
  // the stack raised it. The overflow check below relies on that.
  bytes::StoreLe32(answer + response::kRequiredSize, capacity);
  kern::Status status = L2CAPSendIoctl(context, bth::kIoctlSdpServiceAttributeSearch, request,
                                       bth::sdp_search::kSize, answer, size, 0);
  if (NtSuccess(status)) {
    // The stack reports how much it answered, which may be more than the buffer holds, so the copy
    // is clamped: 29 bytes answered for a capacity of 10 copy 10.
    const uint32_t answered = bytes::LoadLe32(answer + response::kResponseSize);
    const uint32_t required = bytes::LoadLe32(answer + response::kRequiredSize);
    *length = std::min(answered, capacity);
    std::memcpy(buffer, answer + response::kBytes, *length);
    // NtSuccess rejects this status although bytes were copied, so the caller sees it in place of
    // the disconnect's result.
    if (answered > capacity || required > capacity) status = STATUS_BUFFER_OVERFLOW;
  }
  kern::FreePool(answer, kSdpResponseTag);
  return status;
}

// Leaves at once below verbose level, so that ordinary runs do not pay for the formatting. 20
// bytes give two lines, 0000 with 16 bytes and 0010 with 4.
void TraceHexDump(const char* name, const uint8_t* data, uint32_t length) {
  if (driver_trace::Level() < driver_trace::kVerbose) return;
  constexpr uint32_t kPerLine = 16;
  for (uint32_t line = 0; line < length; line += kPerLine) {
    // Three characters for each byte and one terminator, 49 in all. Each snprintf writes its own
    // terminator, which the next byte overwrites.
    char text[kPerLine * 3 + 1] = {};
    const uint32_t n = std::min(kPerLine, length - line);
    for (uint32_t i = 0; i < n; ++i) std::snprintf(text + i * 3, 4, "%02X ", data[line + i]);
    Trace(kTrace, driver_trace::kVerbose, "%s %04X: %s", name, line, text);
  }
}

}  // namespace

// Connects, searches and disconnects in that order. The remote address comes from the argument,
// not from the context, and the caller's request is written to, so it must not be shared between
// searches that run at the same time.
kern::Status L2CAPSdpServiceAttributeSearch(L2CAP_CONTEXT* context, uint64_t remote,
                                            uint8_t* request, uint8_t* buffer, uint32_t* length) {
  namespace connect = bth::sdp_connect;
  if (!L2CAPValidateContext(context) || request == nullptr || length == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  std::array<uint8_t, connect::kSize> connection{};
  bytes::StoreLe64(connection.data() + connect::kAddress, remote);
  bytes::StoreLe32(connection.data() + connect::kFlags, connect::kAllowPin);
  connection[connect::kTimeout] = connect::kMinimumTimeout;
  // One array serves as input and output: the stack's reply, with the new connection's handle,
  // replaces the address and flags sent.
  kern::Status status = L2CAPSendIoctl(context, bth::kIoctlSdpConnect, connection.data(),
                                       connect::kSize, connection.data(), connect::kSize, 0);
  if (!NtSuccess(status)) {
    if (buffer == nullptr) *length = 0;
    Trace(kTrace, driver_trace::kWarning, "SDP connect to %012llX failed 0x%x",
          static_cast<unsigned long long>(remote), static_cast<unsigned>(status));
    return status;
  }
  // The handle is kept apart from the request so that the disconnect does not depend on what the
  // request holds after the search.
  std::array<uint8_t, 8> handle{};
  std::copy_n(connection.data() + connect::kConnection, handle.size(), handle.data());
  std::copy(handle.begin(), handle.end(), request + bth::sdp_search::kConnection);

  const kern::Status searched = Search(context, request, buffer, length);
  if (!NtSuccess(searched)) {
    Trace(kTrace, driver_trace::kWarning, "SDP search failed 0x%x",
          static_cast<unsigned>(searched));
  }
  // Sent after a failed search too, or the connection would stay open. A search failure outranks
  // the disconnect's status, which is returned only when the search succeeded.
  status = L2CAPSendIoctl(context, bth::kIoctlSdpDisconnect, handle.data(), handle.size(), nullptr,
                          0, 0);
  return NtSuccess(searched) ? status : searched;
}

// The stream is the control's input and the 8-byte handle its output. A caller learns only that it
// failed, through 0; the status itself goes to the trace.
uint64_t L2CAPSdpSubmitRecord(L2CAP_CONTEXT* context, const uint8_t* stream, uint32_t length) {
  if (!L2CAPValidateContext(context) || stream == nullptr || length == 0) return 0;
  std::array<uint8_t, 8> handle{};
  kern::Status status = L2CAPSendIoctl(context, bth::kIoctlSdpSubmitRecord, stream, length,
                                       handle.data(), handle.size(), 0);
  if (!NtSuccess(status)) {
    Trace(kTrace, driver_trace::kError, "SDP record submission failed 0x%x",
          static_cast<unsigned>(status));
    return 0;
  }
  return bytes::LoadLe64(handle.data());
}

kern::Status L2CAPSdpRemoveRecord(L2CAP_CONTEXT* context, uint64_t handle) {
  if (!L2CAPValidateContext(context) || handle == 0) return STATUS_INVALID_PARAMETER;
  std::array<uint8_t, 8> input{};
  bytes::StoreLe64(input.data(), handle);
  kern::Status status = L2CAPSendIoctl(context, bth::kIoctlSdpRemoveRecord, input.data(),
                                       input.size(), nullptr, 0, 0);
  if (!NtSuccess(status)) {
    Trace(kTrace, driver_trace::kError, "SDP record removal failed 0x%x",
          static_cast<unsigned>(status));
  }
  return status;
}

// *mode is written only on success, so a caller's earlier value survives a failure.
kern::Status L2CAPGetAclMode(L2CAP_CONTEXT* context, uint32_t* mode) {
  if (!L2CAPValidateContext(context) || mode == nullptr || context->profile_interface == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  return L2CAPCounted(context, [&]() -> kern::Status {
    bth::ProfileDriverInterface* profile = context->profile_interface;
    bth::Brb* brb = profile->allocate_brb(bth::kBrbAclGetMode, kBrbPoolTag);
    if (brb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    brb->acl_get_mode.address = context->RemoteAddress();
    kern::Status status = L2CAPSubmitBrb(context, brb);
    // The mode lies inside the BRB and has to be read before the BRB is freed.
    if (NtSuccess(status)) *mode = brb->acl_get_mode.acl_mode;
    profile->free_brb(brb);
    return status;
  });
}

// The mode query and the wake-up finish before the transfer's own BRB is allocated, so a failure
// in either leaves nothing to free here.
kern::Status L2CAPAclTransfer(L2CAP_CONTEXT* context, void* channel_handle, const void* buffer,
                              uint32_t length) {
  if (!L2CAPValidateContext(context) || channel_handle == nullptr || buffer == nullptr ||
      length == 0 || context->profile_interface == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  uint32_t mode = bth::kAclModeActive;
  kern::Status status = L2CAPGetAclMode(context, &mode);
  if (!NtSuccess(status)) return status;
  if (mode != bth::kAclModeActive) {
    status = L2CAPEnterActiveMode(context);
    if (!NtSuccess(status)) return status;
  }
  return L2CAPCounted(context, [&]() -> kern::Status {
    bth::ProfileDriverInterface* profile = context->profile_interface;
    bth::Brb* brb = profile->allocate_brb(bth::kBrbL2caAclTransfer, kBrbPoolTag);
    if (brb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto& transfer = brb->acl_transfer;
    transfer.address = context->RemoteAddress();
    transfer.channel_handle = channel_handle;
    transfer.transfer_flags = 0;
    transfer.buffer_size = length;
    // The BRB's buffer field is not const, hence the cast. The caller's bytes are not copied here,
    // so they must stay valid until the submit returns.
    transfer.buffer = const_cast<void*>(buffer);
    transfer.buffer_mdl = nullptr;
    TraceHexDump("ACL out", static_cast<const uint8_t*>(buffer), length);
    kern::Status sent = L2CAPSubmitBrb(context, brb);
    profile->free_brb(brb);
    return sent;
  });
}

}  // namespace qev::lower_stack
