// Binding of the HFP unit's link operations to the stack's RFCOMM layer.
//
// The RFCOMM layer names a link by its server channel and remote address;
// the unit's handle carries the same fields, so every operation hands the
// layer a handle record built from the unit's, with the binding's event
// callback, which passes each event on to the unit as its own link record.
#include <cstring>

#include "private/protocols/hfp_unit/bt_hfp_unit_link.h"
#include "private/protocols/rfcomm/bt_rfcomm_al.h"

namespace {

void Event(uint8_t event, RFCOMM_AL_HANDLE* handle, uint16_t result, uint8_t* data,
           uint16_t length) {
  if (handle == nullptr) {
    BT_hfp_unit_link_event(event, nullptr, result, data, length);
    return;
  }
  HFP_UNIT_LINK_HANDLE link{};
  link.callback = BT_hfp_unit_link_event;
  link.server_channel = handle->server_channel;
  std::memcpy(link.remote_addr, handle->bd_addr, 6);
  BT_hfp_unit_link_event(event, &link, result, data, length);
}

RFCOMM_AL_HANDLE ToRfcomm(const HFP_UNIT_LINK_HANDLE* link) {
  RFCOMM_AL_HANDLE handle{};
  handle.notify_cb = Event;
  handle.reserved = nullptr;
  handle.server_channel = link->server_channel;
  handle.reserved1 = 0;
  std::memcpy(handle.bd_addr, link->remote_addr, 6);
  return handle;
}

void CopyBack(const RFCOMM_AL_HANDLE& handle, HFP_UNIT_LINK_HANDLE* link) {
  link->server_channel = handle.server_channel;
  std::memcpy(link->remote_addr, handle.bd_addr, 6);
}

uint16_t Open(const uint8_t* address, uint8_t channel, HFP_UNIT_LINK_HANDLE* link) {
  RFCOMM_AL_HANDLE handle = ToRfcomm(link);
  uint16_t result = BT_rfcomm_al_open(address, channel, &handle);
  CopyBack(handle, link);
  return result;
}

uint16_t Accept(HFP_UNIT_LINK_HANDLE* link, uint8_t channel) {
  RFCOMM_AL_HANDLE handle = ToRfcomm(link);
  uint16_t result = BT_rfcomm_al_accept(&handle, channel);
  CopyBack(handle, link);
  return result;
}

uint16_t AcceptCancel(uint8_t channel) { return BT_rfcomm_al_accept_cancel(channel); }

uint16_t Close(HFP_UNIT_LINK_HANDLE* link) {
  RFCOMM_AL_HANDLE handle = ToRfcomm(link);
  return BT_rfcomm_al_close(&handle);
}

uint16_t Write(HFP_UNIT_LINK_HANDLE* link, const uint8_t* data, uint16_t length) {
  RFCOMM_AL_HANDLE handle = ToRfcomm(link);
  // The layer does not write through the pointer; it hands it back in the
  // WRITE event.
  return BT_rfcomm_al_write(&handle, const_cast<uint8_t*>(data), length, nullptr);
}

const HFP_UNIT_LINK_OPS kOps = {Open, Accept, AcceptCancel, Close, Write};

}  // namespace

const HFP_UNIT_LINK_OPS* BT_hfp_unit_rfcomm_link_ops(void) { return &kOps; }
