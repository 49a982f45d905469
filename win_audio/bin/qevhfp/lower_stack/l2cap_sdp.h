// Members of the lower-stack library that one driver needs: the SDP
// driver's record submission, record removal and remote service-attribute
// search, and the AVRCP filter's link-mode query and outgoing ACL transfer.
// Each refuses a context without its signature, sends with the library's
// synchronous request pattern (l2cap.h) and runs at PASSIVE_LEVEL.
#pragma once

#include <cstdint>

#include "win_audio/bin/qevhfp/lower_stack/l2cap.h"

namespace qev::lower_stack {

// The search's response buffer, apart from the caller's.
inline constexpr uint32_t kSdpResponseTag = kern::PoolTag("qevQ");

// One service-attribute search of `remote` with `request`
// (bth::sdp_search::kSize bytes; its connection handle is filled in here),
// over an SDP connection of its own. Without `buffer` it asks for the
// answer's size, which *length receives (0 when the search failed); with
// `buffer` of *length bytes it fetches the answer into it and *length
// receives the bytes copied (0 when the search failed). An answer larger than
// the buffer fills it and gives STATUS_BUFFER_OVERFLOW.
//
// Results: STATUS_INVALID_PARAMETER (missing argument, invalid context);
// the connect's status (nothing else sent); the search's status when it
// failed; else the disconnect's.
kern::Status L2CAPSdpServiceAttributeSearch(L2CAP_CONTEXT* context, uint64_t remote,
                                            uint8_t* request, uint8_t* buffer, uint32_t* length);
// Publishes a record stream on the local radio: its handle, 0 on any failure.
uint64_t L2CAPSdpSubmitRecord(L2CAP_CONTEXT* context, const uint8_t* stream, uint32_t length);
// Withdraws a published record. Nothing is sent for an invalid context or
// handle 0 (STATUS_INVALID_PARAMETER); else the stack's status.
kern::Status L2CAPSdpRemoveRecord(L2CAP_CONTEXT* context, uint64_t handle);

// The link mode of the context's remote device (bth::kAclModeActive, ...).
kern::Status L2CAPGetAclMode(L2CAP_CONTEXT* context, uint32_t* mode);
// Sends `length` bytes on an L2CAP channel to the context's remote device,
// taking the link out of a low-power mode first: STATUS_SUCCESS, or
// STATUS_UNSUCCESSFUL when the stack fails the transfer; the mode query's
// or active-mode request's failure stops it before the transfer.
kern::Status L2CAPAclTransfer(L2CAP_CONTEXT* context, void* channel_handle, const void* buffer,
                              uint32_t length);

}  // namespace qev::lower_stack
