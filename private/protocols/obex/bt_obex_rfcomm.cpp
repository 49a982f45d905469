// Binding of the OBEX engine to the RFCOMM layer: the engine's RFCOMM
// callback and the transport table built on the layer's operations.
#include <cstring>

#include "private/protocols/obex/bt_obex_internal.h"
#include "private/protocols/rfcomm/bt_rfcomm_al.h"

// Joins the OBEX engine and the RFCOMM layer in both directions. Calls leave through
// kRfcommTransport, whose functions use HandleOf to build an RFCOMM handle from a link or channel;
// events return through obex_rfcomm_callback, which rebuilds the link and calls
// obex_transport_event. Event numbers cross unchanged, so these asserts stop the build if the two
// sets differ.
static_assert(OBEX_LINK_EVENT_OPEN == RFCOMM_AL_EVENT_OPEN);
static_assert(OBEX_LINK_EVENT_CLOSE == RFCOMM_AL_EVENT_CLOSE);
static_assert(OBEX_LINK_EVENT_ACCEPT == RFCOMM_AL_EVENT_ACCEPT);
static_assert(OBEX_LINK_EVENT_READ == RFCOMM_AL_EVENT_READ);
static_assert(OBEX_LINK_EVENT_WRITE == RFCOMM_AL_EVENT_WRITE);
static_assert(OBEX_LINK_EVENT_RESET == RFCOMM_AL_EVENT_RESET);

namespace {

// The RFCOMM_AL_EVENT_NOTIFY_CB of every session's RFCOMM handle.
void obex_rfcomm_callback(uint8_t event, RFCOMM_AL_HANDLE* handle, uint16_t result, uint8_t* data,
                          uint16_t length) {
  if (handle == nullptr) return;
  // A local copy of the handle's identity, gone when this call returns.
  OBEX_LINK link{};
  link.server_channel = handle->server_channel;
  link.reserved = handle->reserved1;
  std::memcpy(link.address, handle->bd_addr, 6);
  obex_transport_event(event, &link, result, data, length);
}

RFCOMM_AL_HANDLE HandleOf(const OBEX_LINK& link) {
  RFCOMM_AL_HANDLE handle{};
  // Every handle gets the same callback, so the link's fields have to identify the session.
  handle.notify_cb = obex_rfcomm_callback;
  handle.reserved = nullptr;
  handle.server_channel = link.server_channel;
  handle.reserved1 = link.reserved;
  std::memcpy(handle.bd_addr, link.address, 6);
  return handle;
}

uint16_t Open(const uint8_t* address, uint8_t server_channel) {
  OBEX_LINK link{};
  link.server_channel = server_channel;
  std::memcpy(link.address, address, 6);
  RFCOMM_AL_HANDLE handle = HandleOf(link);
  return BT_rfcomm_al_open(address, server_channel, &handle);
}

uint16_t Accept(uint8_t server_channel) {
  // The address stays zero, since no peer is known while listening.
  OBEX_LINK link{};
  link.server_channel = server_channel;
  RFCOMM_AL_HANDLE handle = HandleOf(link);
  return BT_rfcomm_al_accept(&handle, server_channel);
}

uint16_t AcceptCancel(uint8_t server_channel) { return BT_rfcomm_al_accept_cancel(server_channel); }

uint16_t Close(const OBEX_LINK* link) {
  RFCOMM_AL_HANDLE handle = HandleOf(*link);
  return BT_rfcomm_al_close(&handle);
}

uint16_t Write(const OBEX_LINK* link, uint8_t* data, uint16_t length) {
  RFCOMM_AL_HANDLE handle = HandleOf(*link);
  // The pointer goes through unchanged: the engine later recognises its block by that address.
  return BT_rfcomm_al_write(&handle, data, length, nullptr);
}

const OBEX_TRANSPORT kRfcommTransport = {Open, Accept, AcceptCancel, Close, Write};

}  // namespace

const OBEX_TRANSPORT* obex_rfcomm_transport(void) { return &kRfcommTransport; }
