// The OBEX session state machine: one table-driven machine that serves
// client and server sessions, run by the stack's state-machine engine.
#include <iterator>

#include "platform/os/bytes.h"
#include "private/protocols/obex/bt_obex_internal.h"
#include "private/protocols/os/bt_trace_scope.h"
#include "private/protocols/sm/bt_fsm.h"

namespace {

// Entry and exit traces of every handler. The prefixes are fixed texts that
// tools and tests match: keep them as they are.
constexpr BT_TRACE_SCOPE_TEXTS kHandlerTrace = {BT_DEBUG_FLAG_OBEX, BT_DEBUG_LEVEL_VERBOSE,
                                                "[OBEX]: >>> ", "[OBEX]: <<< "};

OBEX_FSM_EVENT* Event(void* context) { return static_cast<OBEX_FSM_EVENT*>(context); }
OBEX_SESSION& SessionOf(const OBEX_FSM_EVENT* ev) { return g_obex.sessions[ev->handle]; }
const OBEX_SEND_PARAMS* Params(const OBEX_FSM_EVENT* ev) {
  return reinterpret_cast<const OBEX_SEND_PARAMS*>(ev->data);
}

bool ClientRequest(const OBEX_FSM_EVENT* ev) {
  return SessionOf(ev).role == OBEX_ROLE_CLIENT && ev->source == OBEX_SOURCE_LOCAL;
}
bool ServerRequest(const OBEX_FSM_EVENT* ev) {
  return SessionOf(ev).role == OBEX_ROLE_SERVER && ev->source == OBEX_SOURCE_REMOTE;
}
bool ClientResponse(const OBEX_FSM_EVENT* ev) {
  return SessionOf(ev).role == OBEX_ROLE_CLIENT && ev->source == OBEX_SOURCE_REMOTE;
}
bool ServerResponse(const OBEX_FSM_EVENT* ev) {
  return SessionOf(ev).role == OBEX_ROLE_SERVER && ev->source == OBEX_SOURCE_LOCAL;
}

// The u16 result carried by a transport event (little-endian).
uint16_t LinkResult(const OBEX_FSM_EVENT* ev) {
  if (ev->data == nullptr || ev->length < 2) return 0;
  return plat::bytes::LoadLe16(ev->data);
}

void SetPrefix(OBEX_SESSION& session, uint16_t length) { session.prefix_length = length; }

void SetConnectPrefix(OBEX_SESSION& session) {
  session.prefix_length = OBEX_PREFIX_CONNECT;
  session.prefix[3] = OBEX_VERSION;
  session.prefix[4] = 0;
  plat::bytes::StoreBe16(&session.prefix[5], session.local_max_rx_length);
}

uint16_t Send(const OBEX_FSM_EVENT* ev, bool connect) {
  const OBEX_SEND_PARAMS* params = Params(ev);
  const uint16_t result = obex_send_packet(ev->handle, params->headers, params->header_count);
  if (result != OBEX_SUCCESS) {
    if (connect) {
      OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] OBEX Send BH Enqueue Failed. Error 0x%04X\n",
                 result);
    } else {
      OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] OBEX Send Failed. Error 0x%04X\n", result);
    }
  }
  return result;
}

// Takes in a received packet with the given prefix length; the headers after
// the prefix (or null and 0) go to *headers and *length.
void Receive(const OBEX_FSM_EVENT* ev, uint16_t prefix_length, uint8_t** headers,
             uint16_t* length) {
  OBEX_SESSION& session = SessionOf(ev);
  session.packet_length = ev->length;
  session.prefix_length = prefix_length;
  *headers = ev->data;
  obex_get_rx_headers(ev->handle, headers, length);
}

uint8_t Kind(uint8_t opcode) { return static_cast<uint8_t>(opcode & 0x0F); }
constexpr uint8_t kKindGet = 3;
constexpr uint8_t kKindPut = 2;

// A request whose packet is too short for its fixed fields, or otherwise
// unusable, is answered 0xC0 and leaves the server's state as it was.
uint16_t RefuseRequest(const OBEX_FSM_EVENT* ev, bool connect) {
  obex_send_refusal(ev->handle, OBEX_RSP_BAD_REQUEST, connect);
  return OBEX_SUCCESS;
}

// Common shape of the client's plain requests (PUT, GET, ACTION).
uint16_t ClientPlainRequest(const OBEX_FSM_EVENT* ev, uint32_t next_state) {
  OBEX_SESSION& session = SessionOf(ev);
  session.last_request_opcode = Params(ev)->opcode;
  SetPrefix(session, OBEX_PREFIX_BASIC);
  const uint16_t result = Send(ev, false);
  if (result == OBEX_SUCCESS) session.state = next_state;
  return result;
}

// Common shape of the server's plain indications (PUT, GET, ACTION).
void ServerPlainIndication(const OBEX_FSM_EVENT* ev, uint32_t next_state, uint8_t final_event,
                           uint8_t event) {
  OBEX_SESSION& session = SessionOf(ev);
  session.last_request_opcode = ev->data[0];
  uint8_t* headers = nullptr;
  uint16_t length = 0;
  Receive(ev, OBEX_PREFIX_BASIC, &headers, &length);
  session.state = next_state;
  const uint8_t user_event = (ev->data[0] & OBEX_FINAL_BIT) != 0 ? final_event : event;
  obex_notify_user(ev->handle, user_event, 0, headers, length);
}

// Common shape of the server's plain responses: back to connected, send;
// a failed send leaves the state as it was.
uint16_t ServerPlainResponse(const OBEX_FSM_EVENT* ev) {
  OBEX_SESSION& session = SessionOf(ev);
  const uint32_t previous = session.state;
  session.state = OBEX_STATE_CONNECTED;
  session.response_code = Params(ev)->response_code;
  SetPrefix(session, OBEX_PREFIX_BASIC);
  const uint16_t result = Send(ev, false);
  if (result != OBEX_SUCCESS) session.state = previous;
  return result;
}

// Common shape of the client's responses: connected again, tell the user.
void ClientPlainResponse(const OBEX_FSM_EVENT* ev, uint8_t user_event) {
  OBEX_SESSION& session = SessionOf(ev);
  session.state = OBEX_STATE_CONNECTED;
  uint8_t* headers = nullptr;
  uint16_t length = 0;
  Receive(ev, OBEX_PREFIX_BASIC, &headers, &length);
  obex_notify_user(ev->handle, user_event, ev->data[0], headers, length);
}

// --- Transport handlers -------------------------------------------------------

uint16_t se_obex_transport_connect_req_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_transport_connect_req_handler");
  OBEX_FSM_EVENT* ev = Event(context);
  OBEX_SESSION& session = SessionOf(ev);
  if (ev->source != OBEX_SOURCE_LOCAL) return OBEX_SUCCESS;
  if (session.role != OBEX_ROLE_CLIENT) return OBEX_ERR_INVALID_STATE;
  uint16_t result = BT_FAILURE;
  if (g_obex.transport != nullptr && g_obex.transport->open != nullptr) {
    result = g_obex.transport->open(session.link.address, session.link.server_channel);
  }
  if (result != OBEX_SUCCESS) {
    OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX]: RFCOMM Open FAILED\n");
    session.state = OBEX_STATE_IDLE;
  } else {
    session.state = OBEX_STATE_TRANS_CONNECTING;
  }
  return result;
}

uint16_t se_obex_transport_connect_ind_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_transport_connect_ind_handler");
  OBEX_FSM_EVENT* ev = Event(context);
  OBEX_SESSION& session = SessionOf(ev);
  const uint16_t result = LinkResult(ev);
  if (session.unregister_pending != 0) {
    // The user unregistered while the link was being set up: close a link
    // that came up and free the session when it is gone, without telling
    // anybody.
    if (result == OBEX_SUCCESS && g_obex.transport != nullptr &&
        g_obex.transport->close != nullptr &&
        g_obex.transport->close(&session.link) == OBEX_SUCCESS) {
      session.state = OBEX_STATE_TRANS_DISCONNECTING;
    } else {
      obex_reset_session(&session);
    }
    return OBEX_SUCCESS;
  }
  // A new link starts with nothing half-received, and blocks of links that
  // ended long ago are let go.
  if (result == OBEX_SUCCESS) obex_sweep_orphans();
  session.partial_count = 0;
  BT_os_mem_free(session.rx_buffer);
  session.rx_buffer = nullptr;
  session.rx_write_pos = 0;
  session.rx_count = 0;
  session.state = result == OBEX_SUCCESS ? OBEX_STATE_TRANS_CONNECTED : OBEX_STATE_IDLE;
  uint8_t user_event;
  if (ev->source == OBEX_SOURCE_LOCAL) {
    user_event = OBEX_EVENT_TRANS_CONNECT_CFM;
  } else {
    user_event = result == 0x2651 ? OBEX_EVENT_TRANS_ACCEPT_FAIL_IND : OBEX_EVENT_TRANS_CONNECT_IND;
    // A server accept that failed for any reason but its cancel listens
    // again a little later, so the server never stays deaf.
    if (result != OBEX_SUCCESS && result != 0x2651 && session.role == OBEX_ROLE_SERVER) {
      obex_schedule_accept_retry(ev->handle);
    }
  }
  obex_notify_user(ev->handle, user_event, result, nullptr, 0);
  return OBEX_SUCCESS;
}

uint16_t se_obex_transport_disconnect_req_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_transport_disconnect_req_handler");
  OBEX_FSM_EVENT* ev = Event(context);
  OBEX_SESSION& session = SessionOf(ev);
  if (ev->source != OBEX_SOURCE_LOCAL) return OBEX_SUCCESS;
  OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEX] Initiate RFCOMM Close\n");
  uint16_t result = BT_FAILURE;
  if (g_obex.transport != nullptr && g_obex.transport->close != nullptr) {
    result = g_obex.transport->close(&session.link);
  }
  if (result == OBEX_SUCCESS) {
    session.state = OBEX_STATE_TRANS_DISCONNECTING;
  } else {
    OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] OBEX SERVER: RFCOMM Close Failed: Error = %x\n",
               result);
    session.state = OBEX_STATE_TRANS_CONNECTED;
  }
  return result;
}

uint16_t se_obex_transport_disconnect_ind_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_transport_disconnect_ind_handler");
  OBEX_FSM_EVENT* ev = Event(context);
  OBEX_SESSION& session = SessionOf(ev);
  const uint16_t result = LinkResult(ev);
  const bool gone = ev->source == OBEX_SOURCE_REMOTE || result == OBEX_SUCCESS;
  if (gone) {
    // Nothing of the old link may leak into the next one; its blocks stay
    // valid until the transport is done with them.
    obex_orphan_tx_list(&session);
    session.partial_count = 0;
    BT_os_mem_free(session.rx_buffer);
    session.rx_buffer = nullptr;
    session.rx_write_pos = 0;
    session.rx_count = 0;
    if (session.unregister_pending != 0) {
      obex_reset_session(&session);
      return OBEX_SUCCESS;
    }
    if (session.role == OBEX_ROLE_SERVER) obex_listen_again(ev->handle);
  }
  const bool close = ev->source == OBEX_SOURCE_LOCAL;
  session.state = (close && result != OBEX_SUCCESS) ? OBEX_STATE_TRANS_CONNECTED : OBEX_STATE_IDLE;
  obex_notify_user(ev->handle,
                   close ? OBEX_EVENT_TRANS_DISCONNECT_CFM : OBEX_EVENT_TRANS_DISCONNECT_IND,
                   result, nullptr, 0);
  return OBEX_SUCCESS;
}

// --- Request handlers ----------------------------------------------------------

uint16_t se_obex_connect_req_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_connect_req_handler");
  OBEX_FSM_EVENT* ev = Event(context);
  OBEX_SESSION& session = SessionOf(ev);
  if (ClientRequest(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXC]: OBEX Connect Request on handle 0x%02X",
               ev->handle);
    session.last_request_opcode = Params(ev)->opcode;
    SetConnectPrefix(session);
    const uint16_t result = Send(ev, true);
    if (result == OBEX_SUCCESS) session.state = OBEX_STATE_CONNECT_REQ;
    return result;
  }
  if (ServerRequest(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXS]: OBEX Connect Request on handle 0x%02X",
               ev->handle);
    if (ev->length < OBEX_PREFIX_CONNECT) return RefuseRequest(ev, true);
    const uint16_t peer_max = plat::bytes::LoadBe16(ev->data + 5);
    if (peer_max < OBEX_MIN_PEER_PACKET_LENGTH) return RefuseRequest(ev, true);
    session.last_request_opcode = ev->data[0];
    uint8_t* headers = nullptr;
    uint16_t length = 0;
    Receive(ev, OBEX_PREFIX_CONNECT, &headers, &length);
    session.peer_max_packet_length = peer_max;
    session.state = OBEX_STATE_CONNECT_IND;
    obex_notify_user(ev->handle, OBEX_EVENT_OBEX_CONNECT_IND, 0, headers, length);
  }
  return OBEX_SUCCESS;
}

uint16_t se_obex_disconnect_req_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_disconnect_req_handler");
  OBEX_FSM_EVENT* ev = Event(context);
  OBEX_SESSION& session = SessionOf(ev);
  if (ClientRequest(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXC]: OBEX Disconnect Request on handle 0x%02X",
               ev->handle);
    session.last_request_opcode = Params(ev)->opcode;
    SetPrefix(session, OBEX_PREFIX_BASIC);
    const uint16_t result = Send(ev, false);
    if (result == OBEX_SUCCESS) session.state = OBEX_STATE_DISCONNECT_REQ;
    return result;
  }
  if (ServerRequest(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXS]: OBEX Disconnect Request on handle 0x%02X",
               ev->handle);
    session.last_request_opcode = ev->data[0];
    uint8_t* headers = nullptr;
    uint16_t length = 0;
    Receive(ev, OBEX_PREFIX_BASIC, &headers, &length);
    session.state = OBEX_STATE_DISCONNECT_IND;
    obex_notify_user(ev->handle, OBEX_EVENT_OBEX_DISCONNECT_IND, 0, headers, length);
  }
  return OBEX_SUCCESS;
}

uint16_t se_obex_put_req_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_put_req_handler");
  OBEX_FSM_EVENT* ev = Event(context);
  if (ClientRequest(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXC]: OBEX Put Request on handle 0x%02X", ev->handle);
    return ClientPlainRequest(ev, OBEX_STATE_PUT_REQ);
  }
  if (ServerRequest(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXS]: OBEX Put Request on handle 0x%02X", ev->handle);
    ServerPlainIndication(ev, OBEX_STATE_PUT_IND, OBEX_EVENT_PUT_FINAL_IND, OBEX_EVENT_PUT_IND);
  }
  return OBEX_SUCCESS;
}

uint16_t se_obex_srm_put_req_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_srm_put_req_handler");
  (void)context;
  return OBEX_SUCCESS;
}

uint16_t se_obex_get_req_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_get_req_handler");
  OBEX_FSM_EVENT* ev = Event(context);
  if (ClientRequest(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXC]: OBEX Get Request on handle 0x%02X", ev->handle);
    return ClientPlainRequest(ev, OBEX_STATE_GET_REQ);
  }
  if (ServerRequest(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXS]: OBEX Get Request on handle 0x%02X", ev->handle);
    ServerPlainIndication(ev, OBEX_STATE_GET_IND, OBEX_EVENT_GET_FINAL_IND, OBEX_EVENT_GET_IND);
  }
  return OBEX_SUCCESS;
}

uint16_t se_obex_action_req_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_action_req_handler");
  OBEX_FSM_EVENT* ev = Event(context);
  if (ClientRequest(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXC]: OBEX Action Request on handle 0x%02X", ev->handle);
    return ClientPlainRequest(ev, OBEX_STATE_ACTION_REQ);
  }
  if (ServerRequest(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXS]: OBEX Action Request on handle 0x%02X", ev->handle);
    ServerPlainIndication(ev, OBEX_STATE_ACTION_IND, OBEX_EVENT_ACTION_FINAL_IND,
                          OBEX_EVENT_ACTION_IND);
  }
  return OBEX_SUCCESS;
}

uint16_t se_obex_setpath_req_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_setpath_req_handler");
  OBEX_FSM_EVENT* ev = Event(context);
  OBEX_SESSION& session = SessionOf(ev);
  if (ClientRequest(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXC]: OBEX SetPath Request on handle 0x%02X",
               ev->handle);
    session.last_request_opcode = Params(ev)->opcode;
    session.prefix_length = OBEX_PREFIX_SETPATH;
    session.prefix[3] = Params(ev)->setpath_flags;
    session.prefix[4] = 0;
    const uint16_t result = Send(ev, false);
    if (result == OBEX_SUCCESS) session.state = OBEX_STATE_SETPATH_REQ;
    return result;
  }
  if (ServerRequest(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXS]: OBEX SetPath Request on handle 0x%02X",
               ev->handle);
    if (ev->length < OBEX_PREFIX_SETPATH) return RefuseRequest(ev, false);
    session.last_request_opcode = ev->data[0];
    uint8_t* headers = nullptr;
    uint16_t length = 0;
    Receive(ev, OBEX_PREFIX_SETPATH, &headers, &length);
    session.state = OBEX_STATE_SETPATH_IND;
    obex_notify_user(ev->handle, OBEX_EVENT_SETPATH_IND, 0, headers, length);
  }
  return OBEX_SUCCESS;
}

uint16_t se_obex_abort_req_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_abort_req_handler");
  OBEX_FSM_EVENT* ev = Event(context);
  OBEX_SESSION& session = SessionOf(ev);
  if (ClientRequest(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXC]: OBEX Abort Request on handle 0x%02X", ev->handle);
    const uint8_t aborted = session.last_request_opcode;
    session.last_request_opcode = Params(ev)->opcode;
    SetPrefix(session, OBEX_PREFIX_BASIC);
    const uint16_t result = Send(ev, false);
    if (result == OBEX_SUCCESS) session.state = OBEX_STATE_ABORT_REQ;
    session.last_request_opcode = aborted;
    return result;
  }
  if (ServerRequest(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXS]: OBEX Abort Request on handle 0x%02X", ev->handle);
    uint8_t* headers = nullptr;
    uint16_t length = 0;
    Receive(ev, OBEX_PREFIX_BASIC, &headers, &length);
    session.state = OBEX_STATE_ABORT_IND;
    const uint8_t kind = Kind(session.last_request_opcode);
    const uint8_t user_event = kind == kKindGet   ? OBEX_EVENT_GET_ABORT_IND
                               : kind == kKindPut ? OBEX_EVENT_PUT_ABORT_IND
                                                  : OBEX_EVENT_ERROR_IND;
    obex_notify_user(ev->handle, user_event, 0, headers, length);
  }
  return OBEX_SUCCESS;
}

// --- Response handlers ---------------------------------------------------------

uint16_t se_obex_connect_rsp_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_connect_rsp_handler");
  OBEX_FSM_EVENT* ev = Event(context);
  OBEX_SESSION& session = SessionOf(ev);
  if (ServerResponse(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXS]: OBEX Connect Response on handle 0x%02X",
               ev->handle);
    session.state = OBEX_STATE_CONNECTED;
    session.response_code = Params(ev)->response_code;
    if (session.response_code != OBEX_RSP_SUCCESS) session.state = OBEX_STATE_TRANS_CONNECTED;
    SetConnectPrefix(session);
    const uint16_t result = Send(ev, true);
    if (result != OBEX_SUCCESS) session.state = OBEX_STATE_TRANS_CONNECTED;
    return result;
  }
  if (ClientResponse(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXC]: OBEX Connect Response on handle 0x%02X",
               ev->handle);
    session.state = OBEX_STATE_CONNECTED;
    if (ev->length < OBEX_PREFIX_CONNECT) {
      // No room for the fixed fields: not a usable answer, so a refusal.
      session.state = OBEX_STATE_TRANS_CONNECTED;
      session.packet_length = ev->length;
      session.prefix_length = OBEX_PREFIX_CONNECT;
      obex_notify_user(ev->handle, OBEX_EVENT_OBEX_CONNECT_CFM, OBEX_RSP_BAD_REQUEST, nullptr, 0);
      return OBEX_SUCCESS;
    }
    uint8_t* headers = nullptr;
    uint16_t length = 0;
    Receive(ev, OBEX_PREFIX_CONNECT, &headers, &length);
    uint16_t response = ev->data[0];
    const uint16_t peer_max = plat::bytes::LoadBe16(ev->data + 5);
    if (peer_max >= OBEX_MIN_PEER_PACKET_LENGTH) {
      session.peer_max_packet_length = peer_max;
    } else if (response == OBEX_RSP_SUCCESS) {
      // A peer that cannot take a packet of the smallest allowed size
      // cannot be served: the connection counts as refused.
      response = OBEX_RSP_BAD_REQUEST;
    }
    if (response != OBEX_RSP_SUCCESS) session.state = OBEX_STATE_TRANS_CONNECTED;
    obex_notify_user(ev->handle, OBEX_EVENT_OBEX_CONNECT_CFM, response, headers, length);
  }
  return OBEX_SUCCESS;
}

uint16_t se_obex_disconnect_rsp_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_disconnect_rsp_handler");
  OBEX_FSM_EVENT* ev = Event(context);
  OBEX_SESSION& session = SessionOf(ev);
  if (ServerResponse(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXS]: OBEX Disconnect Response on handle 0x%02X",
               ev->handle);
    session.state = OBEX_STATE_TRANS_CONNECTED;
    session.response_code = Params(ev)->response_code;
    SetPrefix(session, OBEX_PREFIX_BASIC);
    const uint16_t result = Send(ev, false);
    if (result != OBEX_SUCCESS) session.state = OBEX_STATE_CONNECTED;
    return result;
  }
  if (ClientResponse(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXC]: OBEX Disconnect Response on handle 0x%02X",
               ev->handle);
    session.state = OBEX_STATE_TRANS_CONNECTED;
    uint8_t* headers = nullptr;
    uint16_t length = 0;
    Receive(ev, OBEX_PREFIX_BASIC, &headers, &length);
    if (ev->data[0] != OBEX_RSP_SUCCESS) session.state = OBEX_STATE_CONNECTED;
    obex_notify_user(ev->handle, OBEX_EVENT_OBEX_DISCONNECT_CFM, ev->data[0], headers, length);
  }
  return OBEX_SUCCESS;
}

uint16_t se_obex_put_rsp_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_put_rsp_handler");
  OBEX_FSM_EVENT* ev = Event(context);
  if (ServerResponse(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXS]: OBEX Put Response on handle 0x%02X", ev->handle);
    return ServerPlainResponse(ev);
  }
  if (ClientResponse(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXC]: OBEX Put Response on handle 0x%02X", ev->handle);
    const bool final = SessionOf(ev).last_request_opcode == OBEX_OPCODE_PUT_FINAL;
    ClientPlainResponse(ev, final ? OBEX_EVENT_PUT_FINAL_CFM : OBEX_EVENT_PUT_CFM);
  }
  return OBEX_SUCCESS;
}

uint16_t se_obex_get_rsp_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_get_rsp_handler");
  OBEX_FSM_EVENT* ev = Event(context);
  if (ServerResponse(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXS]: OBEX Get Response on handle 0x%02X", ev->handle);
    return ServerPlainResponse(ev);
  }
  if (ClientResponse(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXC]: OBEX Get Response on handle 0x%02X", ev->handle);
    uint8_t user_event = OBEX_EVENT_GET_CFM;
    if (SessionOf(ev).last_request_opcode == OBEX_OPCODE_GET_FINAL) {
      user_event = ev->data[0] == OBEX_RSP_CONTINUE ? OBEX_EVENT_GET_FINAL_CONTINUE_CFM
                                                    : OBEX_EVENT_GET_FINAL_SUCCESS_CFM;
    }
    ClientPlainResponse(ev, user_event);
  }
  return OBEX_SUCCESS;
}

uint16_t se_obex_srm_get_rsp_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_srm_get_rsp_handler");
  (void)context;
  return OBEX_SUCCESS;
}

uint16_t se_obex_action_rsp_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_action_rsp_handler");
  OBEX_FSM_EVENT* ev = Event(context);
  if (ServerResponse(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXS]: OBEX Action Response on handle 0x%02X",
               ev->handle);
    return ServerPlainResponse(ev);
  }
  if (ClientResponse(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXC]: OBEX Action Response on handle 0x%02X",
               ev->handle);
    const bool final = SessionOf(ev).last_request_opcode == OBEX_OPCODE_ACTION_FINAL;
    ClientPlainResponse(ev, final ? OBEX_EVENT_ACTION_FINAL_CFM : OBEX_EVENT_ACTION_CFM);
  }
  return OBEX_SUCCESS;
}

uint16_t se_obex_setpath_rsp_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_setpath_rsp_handler");
  OBEX_FSM_EVENT* ev = Event(context);
  if (ServerResponse(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXS]: OBEX Setpath Response on handle 0x%02X",
               ev->handle);
    return ServerPlainResponse(ev);
  }
  if (ClientResponse(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXC]: OBEX Seetpath Response on handle 0x%02X",
               ev->handle);
    ClientPlainResponse(ev, OBEX_EVENT_SETPATH_CFM);
  }
  return OBEX_SUCCESS;
}

uint16_t se_obex_abort_rsp_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_abort_rsp_handler");
  OBEX_FSM_EVENT* ev = Event(context);
  if (ServerResponse(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXS]: OBEX Abort Response on handle 0x%02X", ev->handle);
    return ServerPlainResponse(ev);
  }
  if (ClientResponse(ev)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXC]: OBEX Abort Response on handle 0x%02X", ev->handle);
    const uint8_t kind = Kind(SessionOf(ev).last_request_opcode);
    ClientPlainResponse(ev, kind == kKindGet   ? OBEX_EVENT_GET_ABORT_CFM
                            : kind == kKindPut ? OBEX_EVENT_PUT_ABORT_CFM
                                               : OBEX_EVENT_ERROR_IND);
  }
  return OBEX_SUCCESS;
}

// --- Error handler -----------------------------------------------------------------

uint16_t se_obex_error_handler(void* context) {
  BtTraceScope trace(kHandlerTrace, "se_obex_error_handler");
  OBEX_FSM_EVENT* ev = Event(context);
  OBEX_SESSION& session = SessionOf(ev);
  if (ev->source == OBEX_SOURCE_LOCAL) return OBEX_ERR_INVALID_STATE;
  OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEXS]: OBEX Error Response on handle 0x%02X", ev->handle);
  // The session keeps its current state. A server answers a request it
  // cannot take now, so the peer is not left waiting.
  if (session.role == OBEX_ROLE_SERVER && ev->event >= OBEX_FSM_EV_CONNECT &&
      ev->event <= OBEX_FSM_EV_ABORT) {
    obex_send_refusal(ev->handle, OBEX_RSP_BAD_REQUEST, ev->event == OBEX_FSM_EV_CONNECT);
  }
  uint16_t result = 0;
  if (ev->data != nullptr && ev->length >= 2) {
    result = plat::bytes::LoadLe16(ev->data);
  } else if (ev->data != nullptr && ev->length == 1) {
    result = ev->data[0];
  }
  uint8_t last_request = session.last_request_opcode;
  obex_notify_user(ev->handle, OBEX_EVENT_ERROR_IND, result, &last_request, 1);
  return OBEX_SUCCESS;
}

// --- Tables --------------------------------------------------------------------------

uint16_t obex_fsm_get_state(void* context, uint32_t* state) {
  *state = g_obex.sessions[Event(context)->handle].state;
  return OBEX_SUCCESS;
}

// Every state but the given ones.
constexpr uint32_t AllBut(uint32_t states) { return OBEX_FSM_ALL_STATES & ~states; }

// A client's request in progress.
constexpr uint32_t kClientRequests =
    OBEX_STATE_PUT_REQ | OBEX_STATE_GET_REQ | OBEX_STATE_ACTION_REQ | OBEX_STATE_SETPATH_REQ;
// Connected with no request or answer pending, and the abortable states.
constexpr uint32_t kAbortable =
    OBEX_STATE_CONNECTED | OBEX_STATE_SRM_PUT_IND | OBEX_STATE_SRM_GET_REQ | kClientRequests;

// se_obex_error_handler: the event is not allowed in the state. The session
// keeps its state, a local caller gets OBEX_ERR_INVALID_STATE, and a remote
// request is refused and reported as OBEX_EVENT_ERROR_IND.
constexpr FSM_HANDLER kNotAllowed = se_obex_error_handler;

// In these states, this event runs this handler. Within one event, the rows
// of one handler become one row of the engine's table, in the order of their
// first appearance here.
constexpr OBEX_FSM_TRANSITION kTransitions[] = {
    {OBEX_FSM_EV_TRANS_CONNECT_REQ, OBEX_STATE_IDLE, se_obex_transport_connect_req_handler},
    {OBEX_FSM_EV_TRANS_CONNECT_REQ, AllBut(OBEX_STATE_IDLE), kNotAllowed},

    {OBEX_FSM_EV_TRANS_CONNECT_IND, OBEX_STATE_IDLE | OBEX_STATE_TRANS_CONNECTING,
     se_obex_transport_connect_ind_handler},
    {OBEX_FSM_EV_TRANS_CONNECT_IND, AllBut(OBEX_STATE_IDLE | OBEX_STATE_TRANS_CONNECTING),
     kNotAllowed},

    {OBEX_FSM_EV_TRANS_DISCONNECT_REQ,
     AllBut(OBEX_STATE_IDLE | OBEX_STATE_TRANS_CONNECTING | OBEX_STATE_TRANS_DISCONNECTING),
     se_obex_transport_disconnect_req_handler},
    {OBEX_FSM_EV_TRANS_DISCONNECT_REQ, OBEX_STATE_IDLE | OBEX_STATE_TRANS_DISCONNECTING,
     kNotAllowed},
    // The link is still being opened: the open's outcome settles it.
    {OBEX_FSM_EV_TRANS_DISCONNECT_REQ, OBEX_STATE_TRANS_CONNECTING, OBEX_FSM_IGNORED},

    {OBEX_FSM_EV_TRANS_DISCONNECT_IND, AllBut(OBEX_STATE_IDLE | OBEX_STATE_TRANS_CONNECTING),
     se_obex_transport_disconnect_ind_handler},
    {OBEX_FSM_EV_TRANS_DISCONNECT_IND, OBEX_STATE_IDLE | OBEX_STATE_TRANS_CONNECTING, kNotAllowed},

    {OBEX_FSM_EV_CONNECT, OBEX_STATE_TRANS_CONNECTED, se_obex_connect_req_handler},
    {OBEX_FSM_EV_CONNECT, AllBut(OBEX_STATE_TRANS_CONNECTED), kNotAllowed},

    {OBEX_FSM_EV_DISCONNECT, OBEX_STATE_CONNECTED, se_obex_disconnect_req_handler},
    {OBEX_FSM_EV_DISCONNECT,
     AllBut(OBEX_STATE_CONNECTED | OBEX_STATE_TRANS_CONNECTING | OBEX_STATE_TRANS_CONNECTED),
     kNotAllowed},
    {OBEX_FSM_EV_DISCONNECT, OBEX_STATE_TRANS_CONNECTING | OBEX_STATE_TRANS_CONNECTED,
     OBEX_FSM_IGNORED},

    {OBEX_FSM_EV_PUT, OBEX_STATE_CONNECTED, se_obex_put_req_handler},
    {OBEX_FSM_EV_PUT, OBEX_STATE_SRM_PUT_IND, se_obex_srm_put_req_handler},
    {OBEX_FSM_EV_PUT,
     AllBut(OBEX_STATE_CONNECTED | OBEX_STATE_SRM_PUT_IND | OBEX_STATE_DISCONNECT_REQ |
            OBEX_STATE_SRM_GET_REQ),
     kNotAllowed},
    {OBEX_FSM_EV_PUT, OBEX_STATE_DISCONNECT_REQ | OBEX_STATE_SRM_GET_REQ, OBEX_FSM_IGNORED},

    {OBEX_FSM_EV_GET, OBEX_STATE_CONNECTED, se_obex_get_req_handler},
    {OBEX_FSM_EV_GET,
     AllBut(OBEX_STATE_CONNECTED | OBEX_STATE_DISCONNECT_REQ | OBEX_STATE_SRM_PUT_IND),
     kNotAllowed},
    {OBEX_FSM_EV_GET, OBEX_STATE_DISCONNECT_REQ | OBEX_STATE_SRM_PUT_IND, OBEX_FSM_IGNORED},

    {OBEX_FSM_EV_ACTION, OBEX_STATE_CONNECTED, se_obex_action_req_handler},
    {OBEX_FSM_EV_ACTION, AllBut(OBEX_STATE_CONNECTED | OBEX_STATE_DISCONNECT_REQ), kNotAllowed},
    {OBEX_FSM_EV_ACTION, OBEX_STATE_DISCONNECT_REQ, OBEX_FSM_IGNORED},

    {OBEX_FSM_EV_SETPATH, OBEX_STATE_CONNECTED, se_obex_setpath_req_handler},
    {OBEX_FSM_EV_SETPATH, AllBut(OBEX_STATE_CONNECTED | OBEX_STATE_DISCONNECT_REQ), kNotAllowed},
    {OBEX_FSM_EV_SETPATH, OBEX_STATE_DISCONNECT_REQ, OBEX_FSM_IGNORED},

    {OBEX_FSM_EV_ABORT, kAbortable, se_obex_abort_req_handler},
    {OBEX_FSM_EV_ABORT, AllBut(kAbortable), kNotAllowed},

    // A received response (client) or the user's answer (server) in the
    // state its request left.
    {OBEX_FSM_EV_RESPONSE, OBEX_STATE_CONNECT_IND | OBEX_STATE_CONNECT_REQ,
     se_obex_connect_rsp_handler},
    {OBEX_FSM_EV_RESPONSE, OBEX_STATE_DISCONNECT_IND | OBEX_STATE_DISCONNECT_REQ,
     se_obex_disconnect_rsp_handler},
    {OBEX_FSM_EV_RESPONSE, OBEX_STATE_PUT_REQ | OBEX_STATE_PUT_IND, se_obex_put_rsp_handler},
    {OBEX_FSM_EV_RESPONSE, OBEX_STATE_GET_REQ | OBEX_STATE_GET_IND, se_obex_get_rsp_handler},
    {OBEX_FSM_EV_RESPONSE, OBEX_STATE_SRM_GET_REQ, se_obex_srm_get_rsp_handler},
    {OBEX_FSM_EV_RESPONSE, OBEX_STATE_ACTION_REQ | OBEX_STATE_ACTION_IND,
     se_obex_action_rsp_handler},
    {OBEX_FSM_EV_RESPONSE, OBEX_STATE_SETPATH_REQ | OBEX_STATE_SETPATH_IND,
     se_obex_setpath_rsp_handler},
    {OBEX_FSM_EV_RESPONSE, OBEX_STATE_ABORT_REQ | OBEX_STATE_ABORT_IND, se_obex_abort_rsp_handler},
    {OBEX_FSM_EV_RESPONSE,
     OBEX_STATE_IDLE | OBEX_STATE_TRANS_CONNECTING | OBEX_STATE_TRANS_CONNECTED |
         OBEX_STATE_TRANS_DISCONNECTING | OBEX_STATE_CONNECTED | OBEX_STATE_SRM_PUT_IND,
     kNotAllowed},
};

// --- The engine's tables, built from kTransitions --------------------------------

// True when an earlier transition of the same event has the same handler.
constexpr bool SeenBefore(size_t index) {
  for (size_t i = 0; i < index; ++i) {
    if (kTransitions[i].event == kTransitions[index].event &&
        kTransitions[i].handler == kTransitions[index].handler) {
      return true;
    }
  }
  return false;
}

// Rows of the engine's state-event table: one per (event, handler).
constexpr size_t CountRows() {
  size_t rows = 0;
  for (size_t i = 0; i < std::size(kTransitions); ++i) {
    if (kTransitions[i].handler != OBEX_FSM_IGNORED && !SeenBefore(i)) ++rows;
  }
  return rows;
}

struct EngineTables {
  FSM_STATE_EVENT_ENTRY rows[CountRows()];
  FSM_EVENT_ENTRY events[std::size(kObexFsmEvents)];
};

// For each event in kObexFsmEvents order, its handlers' rows in a run, each
// row serving every state the event's transitions give that handler.
constexpr EngineTables BuildEngineTables() {
  EngineTables tables{};
  uint32_t row = 0;
  for (size_t e = 0; e < std::size(kObexFsmEvents); ++e) {
    const uint8_t event = kObexFsmEvents[e];
    const uint32_t first = row;
    for (size_t i = 0; i < std::size(kTransitions); ++i) {
      const OBEX_FSM_TRANSITION& t = kTransitions[i];
      if (t.event != event || t.handler == OBEX_FSM_IGNORED || SeenBefore(i)) continue;
      uint32_t states = 0;
      for (const OBEX_FSM_TRANSITION& same : kTransitions) {
        if (same.event == event && same.handler == t.handler) states |= same.states;
      }
      tables.rows[row++] = {states, t.handler};
    }
    tables.events[e] = {event, row - 1, first};
  }
  return tables;
}

constexpr EngineTables kEngineTables = BuildEngineTables();

// Every event has a handler in some state (an event without rows would need
// a range the engine reads as empty, which row 0 cannot give).
constexpr bool EveryEventHasARow() {
  for (const FSM_EVENT_ENTRY& entry : kEngineTables.events) {
    if (entry.last_row + 1 == entry.first_row) return false;
  }
  return true;
}
static_assert(EveryEventHasARow());

const FSM_MODULE_DESCRIPTOR kDescriptor = {
    obex_fsm_get_state,
    nullptr,
    kEngineTables.rows,
    kEngineTables.events,
    static_cast<uint8_t>(std::size(kEngineTables.events)),
};

struct OpcodeRow {
  uint8_t opcode;
  uint8_t event;
};
const OpcodeRow kOpcodeTable[] = {
    {0x80, OBEX_FSM_EV_CONNECT}, {0x81, OBEX_FSM_EV_DISCONNECT}, {0x02, OBEX_FSM_EV_PUT},
    {0x82, OBEX_FSM_EV_PUT},     {0x03, OBEX_FSM_EV_GET},        {0x83, OBEX_FSM_EV_GET},
    {0x85, OBEX_FSM_EV_SETPATH}, {0x06, OBEX_FSM_EV_ACTION},     {0x86, OBEX_FSM_EV_ACTION},
    {0xFF, OBEX_FSM_EV_ABORT},
};

}  // namespace

uint8_t obex_get_fsm_event(uint8_t opcode) {
  for (const OpcodeRow& row : kOpcodeTable) {
    if (row.opcode == opcode) return row.event;
  }
  return OBEX_FSM_EV_UNKNOWN;
}

uint16_t obex_fsm_post_event(OBEX_FSM_EVENT* event) {
  OBEX_SESSION& session = g_obex.sessions[event->handle];
  if (event->source == OBEX_SOURCE_LOCAL && event->event != OBEX_FSM_EV_WRITE_FAILED) {
    session.saved_state = session.state;
  }
  return BT_fsm_post_event(g_obex.fsm_index, event->event, event);
}

uint16_t obex_fsm_register(uint8_t* index) { return BT_fsm_register_module(&kDescriptor, index); }

std::span<const OBEX_FSM_TRANSITION> obex_fsm_transitions(void) { return kTransitions; }

const FSM_MODULE_DESCRIPTOR* obex_fsm_descriptor(void) { return &kDescriptor; }
