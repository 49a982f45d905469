// MAP client: the OBEX callbacks of the message-client session and of the
// notification-server session, and the delivery of their results to the
// application callback.
#include <cstring>

#include "private/protocols/map_client/bt_map_mce_internal.h"

namespace {

// An array, not a pointer, so sizeof counts the terminating zero: 21 characters plus 1 make 22.
// MnsCollectPut compares with that size, so a Type header must carry the zero to match.
const char kEventReportType[] = "x-bt/MAP-event-report";

// What a callback collected from a received packet, and the records the
// application event points to. Everything lives on the callback's stack.
struct Received {
  // Collect stores the header's pointer and length here, not the bytes, so the bytes must stay in
  // place until Deliver has returned.
  MAP_MCE_HEADER name{};
  MAP_MCE_HEADER body{};
  MAP_MCE_APPL_PARAMS params{};
  MAP_MCE_REQUEST request{};
  // Counts headers taken, not distinct kinds: a packet with a Name and two Body headers gives 3,
  // although just the second Body is kept. Deliver passes this number on as the length.
  uint16_t items = 0;

  // Wires request to the sibling members once. Kinds that did not arrive stay as empty records
  // behind valid pointers.
  Received() {
    request.name = &name;
    request.body = &body;
    request.appl_params = &params;
  }
  // A copy's request would still point into the object it was copied from, so copying is ruled out
  // and the object is handed around by pointer.
  Received(const Received&) = delete;
  Received& operator=(const Received&) = delete;

  // Takes Name, Application Parameters, Body and End of Body headers; the
  // last one of a kind wins.
  void Collect(const OBEX_HEADER& header) {
    switch (header.hi) {
      case OBEX_HI_NAME:
        name.value = header.value;
        name.length = header.length;
        ++items;
        break;
      case OBEX_HI_APP_PARAMS:
        map_mce_parse_appl_params(&header, &params);
        ++items;
        break;
      // Both kinds share one slot, because the application gets a single body record whether or
      // not the packet ends the object.
      case OBEX_HI_BODY:
      case OBEX_HI_END_OF_BODY:
        body.value = header.value;
        body.length = header.length;
        ++items;
        break;
      default: break;
    }
  }
};

// The application event chosen while the MAP mutex was held, delivered after
// it was released.
struct Delivery {
  // Copied from the session before the event is handled, since handling may clear the session's
  // own callback when a stop completes.
  MAP_MCE_EVENT_NOTIFY_CB callback = nullptr;
  uint8_t event = 0;
  uint16_t result = 0;
  bool connect_record = false;
  // Stays false for events that change the state alone or are dropped. Deliver then makes no call,
  // so no event code has to be reserved for "nothing".
  bool chosen = false;

  // One OBEX event leads to at most one application event; a second call would replace the first.
  // connect selects the connect record instead of the collected request in Deliver.
  void Choose(uint8_t e, uint16_t r, bool connect = false) {
    event = e;
    result = r;
    connect_record = connect;
    chosen = true;
  }
};

// Fixed storage for one packet's parsed headers. Entries from count onwards are unused, and an
// event without packet data leaves count at 0.
struct Headers {
  OBEX_HEADER entries[MAP_MCE_MAX_RX_HEADERS]{};
  uint8_t count = 0;

  // Returns the first header of the kind, where Received::Collect keeps the last. The result
  // points into entries and is null when the kind is absent, so callers must check it.
  const OBEX_HEADER* Find(uint8_t hi) const {
    for (uint8_t i = 0; i < count; ++i) {
      if (entries[i].hi == hi) return &entries[i];
    }
    return nullptr;
  }
};

// Used for the trace in TakeMasEvent. An event without a case, such as OBEX_EVENT_SETPATH_CFM,
// shows up under the generic name, and the result traced beside it is the same as for named
// events.
const char* ObexEventName(uint8_t event) {
  switch (event) {
    case OBEX_EVENT_TRANS_CONNECT_CFM: return "OBEX_EVENT_TRANS_CONNECT_CFM";
    case OBEX_EVENT_TRANS_DISCONNECT_CFM: return "OBEX_EVENT_TRANS_DISCONNECT_CFM";
    case OBEX_EVENT_OBEX_CONNECT_CFM: return "OBEX_EVENT_OBEX_CONNECT_CFM";
    case OBEX_EVENT_OBEX_DISCONNECT_CFM: return "OBEX_EVENT_OBEX_DISCONNECT_CFM";
    case OBEX_EVENT_GET_FINAL_CONTINUE_CFM: return "OBEX_EVENT_GET_FINAL_CONTINUE_CFM";
    case OBEX_EVENT_GET_FINAL_SUCCESS_CFM: return "OBEX_EVENT_GET_FINAL_SUCCESS_CFM";
    case OBEX_EVENT_PUT_CFM: return "OBEX_EVENT_PUT_CFM";
    case OBEX_EVENT_PUT_FINAL_CFM: return "OBEX_EVENT_PUT_FINAL_CFM";
    case OBEX_EVENT_GET_ABORT_CFM: return "OBEX_EVENT_GET_ABORT_CFM";
    case OBEX_EVENT_PUT_ABORT_CFM: return "OBEX_EVENT_PUT_ABORT_CFM";
    case OBEX_EVENT_TRANS_CONNECT_IND: return "OBEX_EVENT_TRANS_CONNECT_IND";
    case OBEX_EVENT_TRANS_DISCONNECT_IND: return "OBEX_EVENT_TRANS_DISCONNECT_IND";
    default: return "OBEX_EVENT";
  }
}

// Calls the application with the event's record, after the MAP mutex was
// released.
void Deliver(const Delivery& delivery, uint32_t service_type, const uint8_t* address,
             uint16_t max_packet_length, Received* received) {
  // A null callback is normal once the user is gone, and it must not stop the session's own state
  // handling, which is finished by now.
  if (!delivery.chosen || delivery.callback == nullptr) return;
  MAP_MCE_HANDLE_INFO handle{};
  handle.service_type = service_type;
  handle.instance = 0;
  // The connect record points at this local copy, so an application that wants to keep the address
  // has to copy it before its callback returns.
  uint8_t address_copy[6];
  std::memcpy(address_copy, address, 6);
  MAP_MCE_CONNECT_INFO connect{};
  // The application receives the address of this pointer, not the record itself. What it leads to
  // depends on the event: connect events give a MAP_MCE_CONNECT_INFO, the others a
  // MAP_MCE_REQUEST.
  void* slot;
  uint16_t length;
  if (delivery.connect_record) {
    connect.device_address = address_copy;
    connect.max_packet_length = max_packet_length;
    connect.reserved = 0;
    slot = &connect;
    // Here the length is a byte size, in the other branch a number of headers, so the application
    // has to read it according to the event.
    length = static_cast<uint16_t>(sizeof(connect));
  } else {
    slot = &received->request;
    // With no headers collected the length is 0, but slot still points to a valid, empty request.
    length = received->items;
  }
  delivery.callback(&handle, delivery.event, delivery.result, &slot, length);
}

// Ends a session's link, tracing a failure to do so with format.
void DisconnectOnFault(MAP_MCE_ENTITY* entity, const char* format) {
  // Neither the state nor the device link changes here. The freeing is done by the
  // transport-closed handlers when the disconnect event arrives, so callers must not clean up as
  // well.
  const uint16_t result = BT_obex_transport_disconnect(&entity->obex_handle);
  if (result != OBEX_SUCCESS) MAP_TRACE(BT_DEBUG_LEVEL_ERROR, format, 0, result);
}

// Frees the MAS session and its link in the device record.
void MasCleanUp(MAP_MCE_ENTITY* entity, uint8_t device) {
  // OBEX_MAX_INSTANCES marks a session without an OBEX instance, which leaves nothing to
  // unregister.
  if (entity->obex_handle != OBEX_MAX_INSTANCES) {
    const uint16_t result = BT_obex_unregister(&entity->obex_handle);
    if (result != OBEX_SUCCESS) {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP_MCE: %d] OBEX Client UnRegister Failed - 0x%04X\n", 0,
                result);
    }
  }
  // Reset even when unregistering failed, so that a late event carrying the old handle no longer
  // matches in TakeMasEvent.
  entity->obex_handle = OBEX_MAX_INSTANCES;
  map_mce_unlink_mas(device);
  map_mce_release_device(device);
}

// Maps a GET operation to the event that confirms it. 0 means the operation is not a GET, which
// callers use to detect an answer that does not fit the request.
uint8_t GetEventOf(uint8_t operation) {
  switch (operation) {
    case MAP_MCE_OP_FOLDER_LISTING: return MAP_MCE_GET_FOLDER_LISTING_CNF;
    case MAP_MCE_OP_MESSAGES_LISTING: return MAP_MCE_GET_MESSAGES_LISTING_CNF;
    case MAP_MCE_OP_GET_MESSAGE: return MAP_MCE_GET_MESSAGE_CNF;
    default: return 0;
  }
}

// The PUT counterpart of GetEventOf, with the same use of 0. The two sets of operations do not
// overlap, so OnMasAbortCfm can try one after the other.
uint8_t PutEventOf(uint8_t operation) {
  switch (operation) {
    case MAP_MCE_OP_UPDATE_INBOX: return MAP_MCE_UPDATE_INBOX_CNF;
    case MAP_MCE_OP_SET_MESSAGE_STATUS: return MAP_MCE_SET_MESSAGE_STATUS_CNF;
    case MAP_MCE_OP_PUSH_MESSAGE: return MAP_MCE_PUSH_MESSAGE_CNF;
    case MAP_MCE_OP_SET_NTF_REGISTRATION: return MAP_MCE_SET_NTF_REGISTRATION_CNF;
    default: return 0;
  }
}

// Goes in packet order, which is what makes the last header of a kind win in Collect.
void CollectAll(const Headers& headers, Received* received) {
  for (uint8_t i = 0; i < headers.count; ++i) received->Collect(headers.entries[i]);
}

// Texts of a failed transport disconnect, as each path reports it.
constexpr char kEntityDisconnectFailed[] =
    "[MAP_MCE: %d] Transport disconnect failed on entity -                    0x%04X\n";
constexpr char kObexDisconnectFailed[] =
    "[MAP-MCE: %d] OBEX Transport disconnect failed - 0x%04X\n";

// The transport of either session is up (when result says so).
void OnTransportConnected(MAP_MCE_ENTITY* entity, uint16_t result) {
  // A failed result leaves the state as it was and tells the application nothing.
  if (result == OBEX_SUCCESS) map_mce_set_state(entity, MAP_MCE_STATE_TRANS_CONNECTED);
}

// --- Message client ------------------------------------------------------------

// The MAS session's link is gone: a stop under way completes and forgets the
// user, otherwise the instance waits for the next connect.
void MasEndSession(MAP_MCE_ENTITY* entity) {
  // Does not touch the OBEX instance or the device record; MasCleanUp follows in both callers.
  if (entity->state == MAP_MCE_STATE_STOPPING) {
    MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP_MCE] Stopping MAS Instance %d\n", 0);
    // The close of a stopping session is still reported, because TakeMasEvent copied the callback
    // before this line ran.
    entity->callback = nullptr;
    // In this state TakeMasEvent refuses further events for the session.
    map_mce_set_state(entity, MAP_MCE_STATE_FREE);
  } else {
    map_mce_set_state(entity, MAP_MCE_STATE_STARTED);
  }
}

// The request under way got its last answer; the session takes the next one.
void MasRequestDone(MAP_MCE_ENTITY* entity) {
  map_mce_set_state(entity, MAP_MCE_STATE_CONNECTED);
  // Clearing the operation makes a stray second answer fail the checks in the handlers, because
  // GetEventOf and PutEventOf then give 0.
  entity->operation = MAP_MCE_OP_NONE;
}

// An answer came in a state that does not expect it: the link is ended.
void MasInvalidState(MAP_MCE_ENTITY* entity) {
  MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] Invalid State\n", 0);
  DisconnectOnFault(entity, "[MAP-MCE: %d] Transport Disconnect Failed - 0x%04X\n");
}

// The transport is up: sends the OBEX CONNECT; when that cannot be sent the
// connect fails and the transport is closed.
void MasSendConnect(MAP_MCE_ENTITY* entity, Delivery* delivery, uint16_t* connect_max) {
  // Set before sending, so that a failed send leaves the state matching a link whose transport is
  // up without an OBEX session.
  map_mce_set_state(entity, MAP_MCE_STATE_TRANS_CONNECTED);
  OBEX_HEADER target{};
  target.value = entity->target;
  // The Target is a 16-byte UUID; MnsAcceptConnect compares the same length on the other session.
  target.length = 16;
  target.hi = OBEX_HI_TARGET;
  const uint16_t sent = BT_obex_send(&entity->obex_handle, OBEX_OPCODE_CONNECT, &target, 1, 0, 0);
  if (sent == OBEX_SUCCESS) {
    MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP_MCE: %d] OBEX Connect Request sent successfully\n", 0);
    // Entered after a successful send, as the answer handled by OnMasObexConnectCfm is now due.
    map_mce_set_state(entity, MAP_MCE_STATE_CONNECTING);
    return;
  }
  MAP_TRACE(BT_DEBUG_LEVEL_ERROR,
            "[MAP_MCE: %d] Failed to send CONNECT Request on entity - 0x%04X\n", 0, sent);
  *connect_max = entity->max_packet_length;
  // The send error itself is reported as the connect result. The session is not freed here: the
  // transport is still open, and its closing event does that.
  delivery->Choose(MAP_MCE_CONNECT_CNF, sent, true);
  DisconnectOnFault(entity, kEntityDisconnectFailed);
}

// The transport could not be opened: the connect fails and the session is
// freed.
void MasTransportFailed(MAP_MCE_ENTITY* entity, uint8_t device, uint16_t result, Delivery* delivery,
                        uint16_t* connect_max) {
  MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP_MCE: %d] Failed to open Transport Connection - 0x%04X\n", 0,
            result);
  *connect_max = entity->max_packet_length;
  // Chosen before the session is torn down. The delivery holds its own callback and Pending its
  // own address, so the teardown cannot affect them.
  delivery->Choose(MAP_MCE_CONNECT_CNF, result, true);
  // This also completes a stop that was waiting for the open to finish; in that case the state
  // becomes FREE instead of STARTED.
  MasEndSession(entity);
  MasCleanUp(entity, device);
}

void OnMasTransportConnectCfm(MAP_MCE_ENTITY* entity, uint8_t device, uint16_t result,
                              Delivery* delivery, uint16_t* connect_max) {
  // Failure is checked before STOPPING because without a link no transport close would follow to
  // complete the stop; MasTransportFailed completes it at once.
  if (result != OBEX_SUCCESS) {
    MasTransportFailed(entity, device, result, delivery, connect_max);
  } else if (entity->state == MAP_MCE_STATE_STOPPING) {
    // Stopped while the link was being opened: close it; the end of the
    // transport completes the stop.
    DisconnectOnFault(entity, kEntityDisconnectFailed);
  } else {
    // The normal path: the application hears nothing yet unless sending the CONNECT fails.
    MasSendConnect(entity, delivery, connect_max);
  }
}

// Works from any state. A request still under way gets no confirmation of its own; the close event
// stands for its end.
void OnMasTransportClosed(MAP_MCE_ENTITY* entity, uint8_t device, uint8_t event, uint16_t result,
                          Delivery* delivery) {
  MasEndSession(entity);
  entity->operation = MAP_MCE_OP_NONE;
  // The confirmation answers a disconnect asked for on this side, while the indication reports a
  // link that went down otherwise. The application gets a different event for each.
  delivery->Choose(event == OBEX_EVENT_TRANS_DISCONNECT_CFM ? MAP_MCE_TRANSPORT_CLOSE_CNF
                                                            : MAP_MCE_TRANSPORT_CLOSE_IND,
                   result);
  // Releases the device record, so nothing after this may read the address from it. TakeMasEvent
  // took its copy earlier.
  MasCleanUp(entity, device);
}

// The OBEX connect was refused or cannot be used: the transport is closed.
void MasDropConnect(MAP_MCE_ENTITY* entity) {
  // The OBEX session did not come about but the transport is still up, and the state says so until
  // the close event arrives.
  map_mce_set_state(entity, MAP_MCE_STATE_TRANS_CONNECTED);
  DisconnectOnFault(entity, kObexDisconnectFailed);
}

// Takes the phone's acceptance of the OBEX connect; returns the result the
// user is told.
uint16_t MasAcceptConnect(MAP_MCE_ENTITY* entity, uint16_t result, const Headers& headers,
                          uint16_t* connect_max) {
  // Starts at 0 because the lookup's result is not checked: if nothing is written, the size counts
  // as too small and the connect is dropped.
  uint16_t peer = 0;
  BT_obex_get_max_length(&entity->obex_handle, &peer);
  const OBEX_HEADER* cid = headers.Find(OBEX_HI_CONNECTION_ID);
  if (peer < MAP_MCE_MIN_PEER_RX_LENGTH) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] MSE's Maximum Receive Length < %d\n", 0,
              MAP_MCE_MIN_PEER_RX_LENGTH);
    MasDropConnect(entity);
    return MAP_MCE_ERR_MAX_RX_TOO_SMALL;
  }
  // The id is required because it goes into later packets, such as the ABORT that TakeMasEvent
  // sends.
  if (cid == nullptr) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] Connection ID Not Found in response\n", 0);
    MasDropConnect(entity);
    return MAP_MCE_ERR_NO_CONNECTION_ID;
  }
  // Worked example: with 1024 here and 512 at the phone, the smaller is 512 and the stored length
  // becomes 507. The minimum check above must come first, since it keeps a tiny peer value from
  // wrapping below zero in the subtraction.
  const uint16_t smaller = entity->max_packet_length < peer ? entity->max_packet_length : peer;
  entity->max_packet_length = static_cast<uint16_t>(smaller - 5);
  entity->connection_id = cid->number;
  map_mce_set_state(entity, MAP_MCE_STATE_CONNECTED);
  *connect_max = entity->max_packet_length;
  // Equals OBEX_RSP_SUCCESS, as the caller comes here with no other result.
  return result;
}

void OnMasObexConnectCfm(MAP_MCE_ENTITY* entity, uint16_t result, const Headers& headers,
                         Delivery* delivery, uint16_t* connect_max) {
  *connect_max = 0;
  // May be replaced by a local error when the phone accepted but its answer cannot be used. In
  // each failing case the reported packet length stays 0, because MasAcceptConnect sets it as its
  // last step.
  uint16_t reported = result;
  if (result == OBEX_RSP_SUCCESS) {
    reported = MasAcceptConnect(entity, result, headers, connect_max);
  } else {
    // Any other answer, 0xC1 included, is a refusal.
    MasDropConnect(entity);
  }
  delivery->Choose(MAP_MCE_CONNECT_CNF, reported, true);
}

// The transport is closed whatever the result, so the application sees this confirmation first and
// the transport close as a separate event.
void OnMasObexDisconnectCfm(MAP_MCE_ENTITY* entity, uint16_t result, Delivery* delivery) {
  map_mce_set_state(entity, MAP_MCE_STATE_TRANS_CONNECTED);
  delivery->Choose(MAP_MCE_DISCONNECT_CNF, result);
  DisconnectOnFault(entity, kEntityDisconnectFailed);
}

void OnMasGetCfm(MAP_MCE_ENTITY* entity, uint8_t event, uint16_t result, const Headers& headers,
                 Received* received, Delivery* delivery) {
  // The answer does not say which request it belongs to, so the operation stored with the request
  // decides the application event.
  const uint8_t app_event = GetEventOf(entity->operation);
  const bool pending = entity->state == MAP_MCE_STATE_REQUEST_PENDING && app_event != 0;
  const bool aborting = entity->state == MAP_MCE_STATE_ABORTING && app_event != 0;
  if (!pending && !aborting) {
    MasInvalidState(entity);
    return;
  }
  // Runs after the state check, so data of an unexpected answer is never passed on.
  CollectAll(headers, received);
  delivery->Choose(app_event, result);
  // State and operation are left alone, since OnMasAbortCfm still needs the operation. The
  // application therefore gets this answer first and MAP_MCE_ERR_ABORTED for the same event
  // afterwards.
  if (aborting) {
    MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE: %d] Abort in Progress\n", 0);
  } else if (event == OBEX_EVENT_GET_FINAL_CONTINUE_CFM && result == OBEX_RSP_CONTINUE) {
    // Both the event and the response must say that more follows. The operation is kept for the
    // next part; any other combination, such as a continue event with an error response, ends the
    // request.
    map_mce_set_state(entity, MAP_MCE_STATE_GET_CONTINUE);
  } else {
    MasRequestDone(entity);
  }
}

void OnMasPutCfm(MAP_MCE_ENTITY* entity, uint8_t event, uint16_t result, const Headers& headers,
                 Received* received, Delivery* delivery) {
  const uint8_t app_event = PutEventOf(entity->operation);
  // Unlike OnMasGetCfm, an answer that arrives while aborting is swallowed, so the application
  // gets one report for the aborted PUT.
  if (entity->state == MAP_MCE_STATE_REQUEST_PENDING && app_event != 0) {
    CollectAll(headers, received);
    delivery->Choose(app_event, result);
    if (event == OBEX_EVENT_PUT_CFM && result == OBEX_RSP_CONTINUE) {
      // The phone wants more data, so the operation stays set. An answer to the final packet ends
      // the request even if its result is OBEX_RSP_CONTINUE.
      map_mce_set_state(entity, MAP_MCE_STATE_PUT_CONTINUE);
    } else {
      MasRequestDone(entity);
    }
  } else if (entity->state == MAP_MCE_STATE_ABORTING) {
    // The ABORT's answer follows and reports the operation.
  } else {
    MasInvalidState(entity);
  }
}

void OnMasSetPathCfm(MAP_MCE_ENTITY* entity, uint16_t result, Delivery* delivery) {
  MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE: %d] Recvd OBEX_EVENT_SETPATH_CFM - 0x%04X\n", 0,
            result);
  // Headers of the answer are not collected, so the application gets an empty request with length
  // 0. An answer in any other state, aborting included, ends the link.
  if (entity->operation == MAP_MCE_OP_SET_FOLDER &&
      entity->state == MAP_MCE_STATE_REQUEST_PENDING) {
    delivery->Choose(MAP_MCE_SET_FOLDER_CNF, result);
    MasRequestDone(entity);
  } else {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP_MCE: %d] Invalid State\n", 0);
    DisconnectOnFault(entity, "[MAP-MCE: %d] OBEX Transport Disconnect Failed - 0x%04X\n");
  }
}

void OnMasAbortCfm(MAP_MCE_ENTITY* entity, uint16_t result, Delivery* delivery) {
  MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE: %d] Recvd OBEX_EVENT_GET_ABORT_CFM - 0x%04X\n", 0,
            result);
  // An aborted GET or PUT is reported under its own event with MAP_MCE_ERR_ABORTED, so the
  // application sees its request end. Example: aborting MAP_MCE_OP_GET_MESSAGE gives
  // MAP_MCE_GET_MESSAGE_CNF; with MAP_MCE_OP_NONE it gives MAP_MCE_ABORT_CNF and the phone's
  // result.
  uint8_t app_event = GetEventOf(entity->operation);
  if (app_event == 0) app_event = PutEventOf(entity->operation);
  if (app_event != 0) {
    delivery->Choose(app_event, MAP_MCE_ERR_ABORTED);
  } else {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] Invalid Operation for ABORT CFM.\n", 0);
    delivery->Choose(MAP_MCE_ABORT_CNF, result);
  }
  // Must come after the lookup above, which reads the operation.
  entity->operation = MAP_MCE_OP_NONE;
  map_mce_set_state(entity, MAP_MCE_STATE_CONNECTED);
}

// Handles one OBEX event of the MAS session with the MAP mutex held.
void HandleMasEvent(MAP_MCE_ENTITY* entity, uint8_t device, uint8_t event, uint16_t result,
                    const Headers& headers, Received* received, Delivery* delivery,
                    uint16_t* connect_max) {
  // The connect confirmation has to pass too: a link that opens after the stop began must still be
  // closed by OnMasTransportConnectCfm, or the stop would not complete.
  if (entity->state == MAP_MCE_STATE_STOPPING && event != OBEX_EVENT_TRANS_CONNECT_CFM &&
      event != OBEX_EVENT_TRANS_DISCONNECT_CFM && event != OBEX_EVENT_TRANS_DISCONNECT_IND) {
    // Only the end of the transport matters to a stop under way.
    MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE: %d] Stop in progress; OBEX Event 0x%02X dropped\n", 0,
              event);
    return;
  }
  switch (event) {
    case OBEX_EVENT_TRANS_CONNECT_CFM:
      OnMasTransportConnectCfm(entity, device, result, delivery, connect_max);
      break;
    case OBEX_EVENT_TRANS_DISCONNECT_CFM:
    case OBEX_EVENT_TRANS_DISCONNECT_IND:
      OnMasTransportClosed(entity, device, event, result, delivery);
      break;
    case OBEX_EVENT_OBEX_CONNECT_CFM:
      OnMasObexConnectCfm(entity, result, headers, delivery, connect_max);
      break;
    case OBEX_EVENT_OBEX_DISCONNECT_CFM: OnMasObexDisconnectCfm(entity, result, delivery); break;
    // The application is not told here; a later transport close is reported to it.
    case OBEX_EVENT_OBEX_DISCONNECT_IND:
      map_mce_set_state(entity, MAP_MCE_STATE_TRANS_CONNECTED);
      break;
    case OBEX_EVENT_GET_FINAL_CONTINUE_CFM:
    case OBEX_EVENT_GET_FINAL_SUCCESS_CFM:
      OnMasGetCfm(entity, event, result, headers, received, delivery);
      break;
    case OBEX_EVENT_PUT_CFM:
    case OBEX_EVENT_PUT_FINAL_CFM:
      OnMasPutCfm(entity, event, result, headers, received, delivery);
      break;
    case OBEX_EVENT_SETPATH_CFM: OnMasSetPathCfm(entity, result, delivery); break;
    case OBEX_EVENT_GET_ABORT_CFM:
    case OBEX_EVENT_PUT_ABORT_CFM: OnMasAbortCfm(entity, result, delivery); break;
    case OBEX_EVENT_TRANS_CONNECT_IND: OnTransportConnected(entity, result); break;
    default:
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] Unhandled OBEX Event: 0x%02X Received\n", 0,
                event);
      break;
  }
}

// --- Notification server ---------------------------------------------------------

bool MasConnected(const MAP_MCE_ENTITY* mas) {
  // A device record without a message client session has a null pointer here and counts as not
  // connected.
  if (mas == nullptr) return false;
  const uint8_t s = mas->state;
  // The range test relies on the numeric order of the states: a state inserted between
  // MAP_MCE_STATE_CONNECTED and MAP_MCE_STATE_PUT_CONTINUE would count as connected. The two abort
  // states are named separately and count because the session is still up.
  return (s >= MAP_MCE_STATE_CONNECTED && s <= MAP_MCE_STATE_PUT_CONTINUE) ||
         s == MAP_MCE_STATE_ABORT_PENDING || s == MAP_MCE_STATE_ABORTING;
}

// Answers the pending request of the MNS session with a bare response code.
void Answer(MAP_MCE_ENTITY* entity, uint8_t code, bool with_connection_id) {
  OBEX_HEADER cid = map_mce_connection_id_header(entity->connection_id);
  // Id 0 means MnsAcceptConnect gave none, so no header is added even when the caller asks for
  // one.
  const bool add = with_connection_id && entity->connection_id != 0;
  if (add) {
    MAP_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[MAP-MCE: %d] Added the connect ID to the Header List\n", 0);
  }
  // A response is sent with opcode 0 and the code set, the reverse of the requests sent by the
  // message client. A failure is just traced; callers go on with their state change regardless.
  const uint16_t result =
      BT_obex_send(&entity->obex_handle, 0, add ? &cid : nullptr, add ? 1 : 0, code, 0);
  if (result != OBEX_SUCCESS) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] Failed to send Response - 0x%04X\n", 0, result);
  }
}

void DisconnectMns(MAP_MCE_ENTITY* entity) { DisconnectOnFault(entity, kObexDisconnectFailed); }

// Frees the notification server being stopped, with its OBEX server.
void MnsStop(MAP_MCE_ENTITY* entity) {
  MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP_MCE] Stopping MNS Instance %d\n", 0);
  const uint16_t unregistered = BT_obex_unregister(&entity->obex_handle);
  if (unregistered != OBEX_SUCCESS) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR,
              "[MAP-MCE] MNS Instance %d OBEX Server Unregister Failed - 0x%04X\n", 0,
              unregistered);
  }
  // After this the old handle no longer matches in TakeMnsEvent.
  entity->obex_handle = OBEX_MAX_INSTANCES;
  entity->callback = nullptr;
  map_mce_set_state(entity, MAP_MCE_STATE_FREE);
}

void OnMnsTransportClosed(MAP_MCE_ENTITY* entity, uint8_t device, uint8_t event, uint16_t result,
                          Delivery* delivery) {
  // MnsAcceptConnect shrinks this value in place, so it has to be restored for the next
  // connection. Without that, a length of 1000 would drop to 983, then 966, on successive
  // connects.
  entity->max_packet_length = MAP_MCE_DEFAULT_MAX_PACKET_LENGTH;
  entity->operation = MAP_MCE_OP_NONE;
  if (entity->state == MAP_MCE_STATE_STOPPING) {
    MnsStop(entity);
  } else {
    // The OBEX server listens again.
    map_mce_set_state(entity, MAP_MCE_STATE_STARTED);
  }
  // device is MAP_MCE_DEVICE_COUNT when the transport closes before any OBEX connect linked a
  // device, so the unlinking has to cope with that value.
  map_mce_unlink_mns(device);
  delivery->Choose(event == OBEX_EVENT_TRANS_DISCONNECT_CFM ? MAP_MCE_NS_TRANSPORT_CLOSE_CNF
                                                            : MAP_MCE_NS_TRANSPORT_CLOSE_IND,
                   result);
}

// Takes the phone's OBEX connect: the packet size both sides can take, and
// a connection id only for the notification service's own target.
void MnsAcceptConnect(MAP_MCE_ENTITY* entity, uint16_t peer, const Headers& headers) {
  // Worked example: with 1000 here and 600 at the phone, the smaller is 600 and 583 is stored. The
  // caller has already refused peers below the minimum.
  const uint16_t smaller = entity->max_packet_length < peer ? entity->max_packet_length : peer;
  entity->max_packet_length = static_cast<uint16_t>(smaller - 17);
  // Not yet CONNECTED: the application is told of the connect first, and OnMnsPut refuses reports
  // in this state.
  map_mce_set_state(entity, MAP_MCE_STATE_CONNECTING);
  entity->connection_id = 1;
  const OBEX_HEADER* target = headers.Find(OBEX_HI_TARGET);
  // Three outcomes: no Target header keeps id 1, a matching one keeps id 1, and a Target of
  // another length or content sets id 0. The connect goes on in each case; id 0 makes Answer leave
  // the header out.
  if (target != nullptr && (target->length != 16 || target->value == nullptr ||
                            std::memcmp(target->value, entity->target, 16) != 0)) {
    entity->connection_id = 0;
  }
}

void OnMnsConnectInd(MAP_MCE_ENTITY* entity, uint8_t device, uint16_t result,
                     const Headers& headers, Delivery* delivery, uint16_t* connect_max) {
  MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE: %d] Recvd OBEX_EVENT_OBEX_CONNECT_IND - 0x%04X\n", 0,
            result);
  // A second CONNECT on a running session is refused without changing the session. The answer has
  // no connection id because no new connection was made.
  if (entity->state != MAP_MCE_STATE_TRANS_CONNECTED) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] Invalid Connect Request", 0);
    Answer(entity, OBEX_RSP_BAD_REQUEST, false);
    return;
  }
  uint16_t peer = 0;
  BT_obex_get_max_length(&entity->obex_handle, &peer);
  // device is a valid index here, because TakeMnsEvent lets this event through only after finding
  // the device. A message client that is in the middle of an abort still counts as connected.
  if (!MasConnected(g_map_mce.devices[device].mas)) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR,
              "MCE Access Service not connected with this device. Disconnecting ...\n");
    // The link is closed instead of answering the CONNECT; the state is put right by the transport
    // close event.
    DisconnectMns(entity);
    return;
  }
  if (peer < MAP_MCE_MIN_PEER_RX_LENGTH) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] MCE's Maximum Receive Length < %d\n", 0,
              MAP_MCE_MIN_PEER_RX_LENGTH);
    DisconnectMns(entity);
    return;
  }
  MnsAcceptConnect(entity, peer, headers);
  *connect_max = entity->max_packet_length;
  // No OBEX answer is sent here, unlike for a disconnect: the application is told first. The
  // result is fixed to success, as the refused cases returned above.
  delivery->Choose(MAP_MCE_NS_CONNECT_IND, OBEX_RSP_SUCCESS, true);
}

void OnMnsDisconnectInd(MAP_MCE_ENTITY* entity, uint16_t result, Delivery* delivery) {
  MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE: %d] OBEX_EVENT_OBEX_DISCONNECT_IND\n", 0);
  // Answered at once without waiting for the application, and before the state changes.
  Answer(entity, OBEX_RSP_SUCCESS, true);
  entity->operation = MAP_MCE_OP_NONE;
  // The transport is still up, so the phone may send a new OBEX CONNECT, which OnMnsConnectInd
  // accepts in this state.
  map_mce_set_state(entity, MAP_MCE_STATE_TRANS_CONNECTED);
  delivery->Choose(MAP_MCE_NS_DISCONNECT_IND, result);
}

// Whether a PUT continues the event report under way.
bool MnsContinuesReport(const MAP_MCE_ENTITY* entity) {
  // Between the packets of one report the session waits in this state. In CONNECTED the PUT is a
  // first packet and must name its type itself, so false here is not an error.
  if (entity->state != MAP_MCE_STATE_NS_PUT_WAIT) return false;
  if (entity->operation == MAP_MCE_OP_EVENT_REPORT) return true;
  MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] Invalid Operation received. Invalid req. \n", 0);
  return false;
}

// Collects a PUT's headers up to a wrong Type header; true when a Type
// header before it names an event report.
bool MnsCollectPut(MAP_MCE_ENTITY* entity, const Headers& headers, Received* received) {
  bool report = false;
  for (uint8_t i = 0; i < headers.count; ++i) {
    const OBEX_HEADER& h = headers.entries[i];
    if (h.hi != OBEX_HI_TYPE) {
      received->Collect(h);
      continue;
    }
    // The length is compared first, so memcmp never reads beyond the header's value. It must be
    // 22, the zero included.
    if (h.value == nullptr || h.length != sizeof(kEventReportType) ||
        std::memcmp(h.value, kEventReportType, sizeof(kEventReportType)) != 0) {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] Invalid Type Header Received\n", 0);
      // Headers after the wrong one are not collected, while those before it stay, and so does a
      // match found earlier in the packet.
      break;
    }
    // Remembered so that later packets of the report, which may come without a Type header, are
    // recognised by MnsContinuesReport.
    entity->operation = MAP_MCE_OP_EVENT_REPORT;
    report = true;
  }
  return report;
}

void OnMnsPut(MAP_MCE_ENTITY* entity, uint8_t event, const Headers& headers, Received* received,
              Delivery* delivery) {
  // In PUT_CONTINUE, while a packet is with the application, a further PUT is refused as well.
  if (entity->state != MAP_MCE_STATE_CONNECTED && entity->state != MAP_MCE_STATE_NS_PUT_WAIT) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] Invalid State %02X for OBEX SetPath", 0,
              entity->state);
    Answer(entity, OBEX_RSP_BAD_REQUEST, true);
    return;
  }
  bool report = MnsContinuesReport(entity);
  // Called even when the report is already known to continue, because it also collects the
  // packet's headers. Joining the two calls with a short-circuit operator would lose the data of
  // continuation packets.
  if (MnsCollectPut(entity, headers, received)) report = true;
  if (!report) {
    // Only event reports are taken here.
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] Received wrong GET Request; Type Header Missing",
              0);
    // The state is kept, and what was collected is dropped since no event is chosen.
    entity->operation = MAP_MCE_OP_NONE;
    Answer(entity, OBEX_RSP_BAD_REQUEST, true);
    return;
  }
  // Marks the packet as handed to the application. No answer goes to the phone from here.
  map_mce_set_state(entity, MAP_MCE_STATE_PUT_CONTINUE);
  // The result tells the application whether the report is complete: OBEX_RSP_SUCCESS for the
  // final packet, OBEX_RSP_CONTINUE when more follows.
  delivery->Choose(MAP_MCE_NS_EVENT_REPORT_IND,
                   event == OBEX_EVENT_PUT_FINAL_IND ? OBEX_RSP_SUCCESS : OBEX_RSP_CONTINUE);
}

void OnMnsAbortInd(MAP_MCE_ENTITY* entity, uint16_t result, Delivery* delivery) {
  MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE: %d] Recvd OBEX_EVENT_PUT_ABORT_IND - 0x%04X\n", 0,
            result);
  // The phone waits for the ABORT's answer.
  Answer(entity, OBEX_RSP_SUCCESS, false);
  // As on the message client, an aborted report ends under its own event; an abort with no report
  // under way gets the separate abort event.
  if (entity->operation == MAP_MCE_OP_EVENT_REPORT) {
    delivery->Choose(MAP_MCE_NS_EVENT_REPORT_IND, MAP_MCE_ERR_ABORTED);
  } else {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] Invalid Operation for ABORT IND.\n", 0);
    delivery->Choose(MAP_MCE_NS_ABORT_IND, result);
  }
  // Cleared after the choice above, which depends on it. The session stays connected and can take
  // a new report.
  entity->operation = MAP_MCE_OP_NONE;
  map_mce_set_state(entity, MAP_MCE_STATE_CONNECTED);
}

void TraceMnsUnhandled(uint8_t event) {
  MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE: %d] Unhandled Event Received - 0x%04X\n", 0, event);
}

// Requests the notification server does not serve are refused, so the
// phone is not left waiting.
void OnMnsUnserved(MAP_MCE_ENTITY* entity, uint8_t event) {
  TraceMnsUnhandled(event);
  Answer(entity, OBEX_RSP_BAD_REQUEST, true);
}

// Handles one OBEX event of the MNS session with the MAP mutex held.
void HandleMnsEvent(MAP_MCE_ENTITY* entity, uint8_t device, uint8_t obex_event, uint16_t result,
                    const Headers& headers, Received* received, Delivery* delivery,
                    uint16_t* connect_max) {
  // There is no filter for a stop under way as in HandleMasEvent; the stop is completed in
  // OnMnsTransportClosed.
  switch (obex_event) {
    case OBEX_EVENT_TRANS_CONNECT_CFM:
    case OBEX_EVENT_TRANS_CONNECT_IND: OnTransportConnected(entity, result); break;
    case OBEX_EVENT_TRANS_DISCONNECT_CFM:
    case OBEX_EVENT_TRANS_DISCONNECT_IND:
      OnMnsTransportClosed(entity, device, obex_event, result, delivery);
      break;
    case OBEX_EVENT_OBEX_CONNECT_IND:
      OnMnsConnectInd(entity, device, result, headers, delivery, connect_max);
      break;
    case OBEX_EVENT_OBEX_DISCONNECT_IND: OnMnsDisconnectInd(entity, result, delivery); break;
    case OBEX_EVENT_PUT_IND:
    case OBEX_EVENT_PUT_FINAL_IND: OnMnsPut(entity, obex_event, headers, received, delivery); break;
    case OBEX_EVENT_PUT_ABORT_IND:
    case OBEX_EVENT_GET_ABORT_IND: OnMnsAbortInd(entity, result, delivery); break;
    case OBEX_EVENT_GET_IND:
    case OBEX_EVENT_GET_FINAL_IND:
    case OBEX_EVENT_SETPATH_IND:
    case OBEX_EVENT_ACTION_IND:
    case OBEX_EVENT_ACTION_FINAL_IND: OnMnsUnserved(entity, obex_event); break;
    // These are not known requests, so they are traced without an answer.
    default: TraceMnsUnhandled(obex_event); break;
  }
}

// What an event leaves to do once the mutex is released: the user's callback
// with the collected data.
struct Pending {
  Delivery delivery;
  Received received;
  Headers headers;
  uint16_t connect_max = 0;
  // Stays zero for notification-server transport events without a known device. Deliver passes the
  // address on in connect records only, so those events do not expose it.
  uint8_t address[6] = {};
};

// The message client's part of an OBEX event under the mutex: BT_SUCCESS
// with *pending filled, or BT_FAILURE when the event belongs to nobody.
uint16_t TakeMasEvent(uint8_t handle, uint16_t result, uint8_t event, uint8_t* data,
                      uint16_t length, Pending* pending) {
  MAP_MCE_ENTITY* entity = &g_map_mce.mas;
  // The handle alone is not enough: a session that is free or not initialised must not react, even
  // if its stored handle happens to match.
  if (entity->obex_handle != handle || entity->state == MAP_MCE_STATE_FREE ||
      entity->state == MAP_MCE_STATE_NOT_INIT) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] No MCE entity match for received OBEX handle\n");
    return BT_FAILURE;
  }
  MAP_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[MAP-MCE] Received OBEX handle match at MCE entity %d\n", 0);
  // The device record supplies the address and is what MasCleanUp releases, so an event without
  // one cannot be handled.
  const uint8_t device = map_mce_find_device_by_mas(entity);
  if (device == MAP_MCE_DEVICE_COUNT) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] Failed to find device entity for MAS entity\n");
    return BT_FAILURE;
  }
  Headers& headers = pending->headers;
  // An event without packet data is normal and skips the parsing with no headers.
  if (data != nullptr && length != 0 &&
      !map_mce_parse_headers(data, length, headers.entries, &headers.count)) {
    // A packet whose headers do not add up is never handed on in part: the
    // link ends, as for a packet that does not fit.
    DisconnectOnFault(entity, kObexDisconnectFailed);
    return BT_FAILURE;
  }
  MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE: %d] Recvd %s - 0x%04X\n", 0, ObexEventName(event),
            result);

  // Taken before HandleMasEvent, as MasEndSession clears the session's callback when a stop
  // completes and the close event would otherwise reach nobody.
  pending->delivery.callback = entity->callback;
  // A waiting ABORT goes out with the next event of the session, before that event is handled, so
  // the handlers below already see ABORTING. If it cannot be sent, the state stays ABORT_PENDING,
  // which OnMasGetCfm and OnMasPutCfm treat as invalid and answer by ending the link.
  if (entity->state == MAP_MCE_STATE_ABORT_PENDING) {
    const OBEX_HEADER cid = map_mce_connection_id_header(entity->connection_id);
    MAP_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[MAP-MCE: %d] Added the connect ID to the Header List\n", 0);
    const uint16_t sent = BT_obex_send(&entity->obex_handle, OBEX_OPCODE_ABORT, &cid, 1, 0, 0);
    if (sent == OBEX_SUCCESS) {
      MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE: %d] Aborting the MAP Connection in entity\n", 0);
      map_mce_set_state(entity, MAP_MCE_STATE_ABORTING);
    } else {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] Failed to Abort on entity\n", 0);
    }
  }
  // Copied before the handling, which may release the device record, and under the mutex, since
  // Deliver runs without it.
  std::memcpy(pending->address, g_map_mce.devices[device].address, 6);
  HandleMasEvent(entity, device, event, result, headers, &pending->received, &pending->delivery,
                 &pending->connect_max);
  return BT_SUCCESS;
}

// The notification server's part of an OBEX event under the mutex, as
// TakeMasEvent.
uint16_t TakeMnsEvent(uint8_t handle, uint16_t result, uint8_t event, uint8_t* data,
                      uint16_t length, Pending* pending) {
  MAP_MCE_ENTITY* entity = &g_map_mce.mns;
  if (entity->obex_handle != handle || entity->state == MAP_MCE_STATE_FREE ||
      entity->state == MAP_MCE_STATE_NOT_INIT) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] No MCE entity match for received OBEX handle\n");
    return BT_FAILURE;
  }
  MAP_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[MAP-MCE] Received OBEX handle match at MCE entity %d\n", 0);

  uint8_t device = MAP_MCE_DEVICE_COUNT;
  uint8_t* address = pending->address;
  // The remote address is asked for just at the OBEX connect. Later events find the device through
  // the link set here.
  if (event == OBEX_EVENT_OBEX_CONNECT_IND) {
    const uint16_t got = BT_obex_get_remote_address(&entity->obex_handle, address);
    if (got != OBEX_SUCCESS) {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] Failed to get remote BD address - 0x%04X\n", 0,
                got);
      return BT_FAILURE;
    }
    device = map_mce_find_device(address);
    if (device == MAP_MCE_DEVICE_COUNT) {
      // Only the device the message client is connected to may use the
      // notification server.
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] MAP Client entity Search failed\n");
      DisconnectMns(entity);
      return BT_FAILURE;
    }
    // Undone by map_mce_unlink_mns when the transport closes, also when the connect is refused
    // further on.
    g_map_mce.devices[device].mns = entity;
  } else {
    device = map_mce_find_device_by_mns(entity);
    // Transport events may pass without a device: the transport comes up before the OBEX connect
    // that sets the link, and it can close without one.
    const bool transport_event =
        event == OBEX_EVENT_TRANS_CONNECT_IND || event == OBEX_EVENT_TRANS_CONNECT_CFM ||
        event == OBEX_EVENT_TRANS_DISCONNECT_CFM || event == OBEX_EVENT_TRANS_DISCONNECT_IND;
    // Any other event needs the device, because it belongs to a session that an OBEX connect
    // should have linked.
    if (device == MAP_MCE_DEVICE_COUNT && !transport_event) {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] Failed to find device entity for MNS entity\n");
      return BT_FAILURE;
    }
    if (device != MAP_MCE_DEVICE_COUNT) std::memcpy(address, g_map_mce.devices[device].address, 6);
  }
  Headers& headers = pending->headers;
  if (data != nullptr && length != 0 &&
      !map_mce_parse_headers(data, length, headers.entries, &headers.count)) {
    DisconnectMns(entity);
    return BT_FAILURE;
  }

  // Taken before the handling, because MnsStop clears the session's callback and the close must
  // still be reported.
  pending->delivery.callback = entity->callback;
  HandleMnsEvent(entity, device, event, result, headers, &pending->received, &pending->delivery,
                 &pending->connect_max);
  return BT_SUCCESS;
}

}  // namespace

uint16_t map_mce_obex_callback(uint8_t* handle, uint16_t result, uint8_t event, uint8_t* data,
                               uint16_t length) {
  MAP_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[MAP-MCE] -> map_mce_obex_callback\n");
  MAP_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[MAP-MCE] Recvd MAP MCE OBEX Event: 0x%02X Result: 0x%04X\n",
            event, result);
  // Checked before the handle is dereferenced inside the locked part.
  if (handle == nullptr) return BT_FAILURE;
  // Declared outside the lambda so that the collected data survives the release of the mutex.
  Pending pending;
  // State changes happen inside the lock and the application is called after it, so the callback
  // can itself call functions that take the MAP mutex.
  const uint16_t taken = map_mce_run_locked(
      [&] { return TakeMasEvent(*handle, result, event, data, length, &pending); });
  // On failure the application is not called, even if the link was just told to disconnect.
  if (taken != BT_SUCCESS) return taken;
  // May end without a call when no event was chosen; the OBEX layer still gets BT_SUCCESS because
  // the event was handled.
  Deliver(pending.delivery, MAP_MCE_SERVICE_MAS, pending.address, pending.connect_max,
          &pending.received);
  MAP_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[MAP-MCE] <- map_mce_obex_callback\n");
  return BT_SUCCESS;
}

// The same sequence as map_mce_obex_callback, but on the notification-server session, with
// MAP_MCE_SERVICE_MNS telling the application which of the two an event came from.
uint16_t map_mce_ns_obex_callback(uint8_t* handle, uint16_t result, uint8_t event, uint8_t* data,
                                  uint16_t length) {
  MAP_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[MAP-MCE] -> map_mce_ns_obex_callback\n");
  MAP_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[MAP-MCE] Recvd MAP MCE OBEX Event: 0x%02X Result: 0x%04X\n",
            event, result);
  if (handle == nullptr) return BT_FAILURE;
  Pending pending;
  const uint16_t taken = map_mce_run_locked(
      [&] { return TakeMnsEvent(*handle, result, event, data, length, &pending); });
  // Events from a device without a message client record end here, after TakeMnsEvent has asked
  // for the disconnect.
  if (taken != BT_SUCCESS) return taken;
  Deliver(pending.delivery, MAP_MCE_SERVICE_MNS, pending.address, pending.connect_max,
          &pending.received);
  MAP_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[MAP-MCE] <- map_mce_ns_obex_callback\n");
  return BT_SUCCESS;
}
