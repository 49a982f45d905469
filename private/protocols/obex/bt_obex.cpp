// OBEX sessions: the session table, the operations users call, the user
// callback and the glue from link events to state-machine events.
#include <cstring>

#include "platform/os/bytes.h"
#include "private/protocols/obex/bt_obex_internal.h"
#include "private/protocols/timer/bt_timer.h"

// Keeps a fixed table of OBEX sessions in g_obex, where a slot whose state is 0 is free, and
// connects users above with a transport below. User operations take the mutex and post local
// events to the state machine; the transport reports through obex_transport_event, which finds the
// owning session and posts link events or feeds received bytes to the packet layer. User callbacks
// run with the mutex released, so a session can vanish during one; its generation counter exposes
// that. BT_obex_init must run before sessions are registered, and a session must be registered
// before it can connect or send.
OBEX_MODULE g_obex = {};

namespace {

// Checks only the range, so a valid handle may still name a free slot; callers that need a live
// session test its state under the lock.
bool ValidHandle(const uint8_t* handle) {
  return handle != nullptr && *handle < OBEX_MAX_INSTANCES;
}

// The event carries the caller's pointer, not a copy made here. BT_obex_send passes a local struct
// this way, so the data has to be used before obex_fsm_post_event returns.
uint16_t PostLocal(uint8_t handle, uint8_t event, uint8_t* data, uint16_t length) {
  OBEX_FSM_EVENT ev{};
  ev.data = data;
  ev.length = length;
  ev.handle = handle;
  ev.event = event;
  ev.source = OBEX_SOURCE_LOCAL;
  return obex_fsm_post_event(&ev);
}

// Posts a link event with its u16 result as data (little-endian).
void PostLinkEvent(uint8_t handle, uint8_t event, uint8_t source, uint16_t result) {
  // The two bytes live on this stack frame and are valid only during the post. A result of 0x0104
  // is stored as 04 01.
  uint8_t data[2];
  plat::bytes::StoreLe16(data, result);
  OBEX_FSM_EVENT ev{};
  ev.data = data;
  ev.length = 2;
  ev.handle = handle;
  ev.event = event;
  ev.source = source;
  obex_fsm_post_event(&ev);
}

// Compares the six bytes of a device address.
bool SameAddress(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 6) == 0; }

// The session that owns a link event, or OBEX_MAX_INSTANCES.
uint8_t FindSession(uint8_t event, const OBEX_LINK* link) {
  // The first match wins, and what identifies a session depends on the event. OPEN goes to a
  // client by channel and address, because the link's reserved value is recorded only when that
  // event is handled. ACCEPT goes to a server by channel alone, since a listening server does not
  // know its peer yet. Other events must match channel, reserved value and address, so a late
  // event of a different link is not taken for this one.
  for (uint8_t i = 0; i < OBEX_MAX_INSTANCES; ++i) {
    const OBEX_SESSION& session = g_obex.sessions[i];
    if (session.state == 0) continue;
    if (session.link.server_channel != link->server_channel) continue;
    if (event == OBEX_LINK_EVENT_OPEN) {
      if (session.role == OBEX_ROLE_CLIENT && SameAddress(session.link.address, link->address)) {
        return i;
      }
    } else if (event == OBEX_LINK_EVENT_ACCEPT) {
      if (session.role == OBEX_ROLE_SERVER) return i;
    } else if (session.link.reserved == link->reserved &&
               SameAddress(session.link.address, link->address)) {
      return i;
    }
  }
  return OBEX_MAX_INSTANCES;
}

// Hands received bytes to the packet layer; a packet that cannot be taken
// in ends the link.
void ReceiveBytes(uint8_t handle, uint8_t* data, uint16_t length) {
  OBEX_SESSION& session = g_obex.sessions[handle];
  // The slot number alone cannot show that the session is still the same: a user callback may free
  // it and a new registration may reuse the slot, leaving state non-zero again. The generation
  // changes with each reset and gives that away.
  const uint32_t generation = session.generation;
  uint16_t remaining = length;
  uint8_t* input = data;
  // One read may hold several packets or part of one, so the packet layer is called until the
  // bytes are used up. With 10 bytes of which the first call consumes 7, input moves on by 7 and
  // the second call gets the remaining 3.
  while (remaining != 0) {
    uint16_t consumed = 0;
    const uint16_t result = obex_rfcomm_read_callback(handle, input, remaining, &consumed);
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE,
               "[OBEX] obex_rfcomm_read_callback() return 0x%04X, consumed %d\n", result, consumed);
    if (result == OBEX_ERR_RX_PACKET_TOO_LARGE || result == OBEX_ERR_NO_MEMORY) {
      // BT_obex_transport_disconnect takes the mutex itself, so the guard held further up the
      // stack is released around the call and taken again before returning to its owner. The rest
      // of the input is dropped.
      BT_os_mutex_guard* lock = g_obex.lock_holder;
      lock->unlock();
      uint8_t h = handle;
      if (BT_obex_transport_disconnect(&h) != OBEX_SUCCESS) {
        OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] Transport disconnect request failed\n");
      }
      lock->lock();
      return;
    }
    // The user may have freed the session from its callback.
    if (session.generation != generation || session.state == 0) return;
    // Zero progress would loop forever, and a count above remaining would wrap the unsigned
    // subtraction below to a large length.
    if (consumed == 0 || consumed > remaining) return;
    input += consumed;
    remaining = static_cast<uint16_t>(remaining - consumed);
  }
}

}  // namespace

// The guard is also given the address of g_obex.lock_holder. Through that pointer ReceiveBytes and
// obex_notify_user can release and retake a lock owned by a function further up the call stack.
BT_os_mutex_guard obex_guard(void) {
  static constexpr BT_os_mutex_traces kTraces{"FAILED to Lock Mutex in OBEX.\n",
                                              "FAILED to Unlock Mutex in OBEX.\n"};
  return BT_os_mutex_guard(&g_obex.mutex, &kTraces, &g_obex.lock_holder);
}

// Frees the slot and returns its fields to their defaults. The role and unregister_pending are
// left as they are; BT_obex_register sets both when the slot is used again.
void obex_reset_session(OBEX_SESSION* session) {
  session->state = 0;
  // Blocks handed to the transport may still be in use there, so they are set aside rather than
  // freed. Their write completion releases them through obex_complete_tx, which does not need the
  // session.
  obex_orphan_tx_list(session);
  BT_os_mem_free(session->rx_buffer);
  session->rx_buffer = nullptr;
  session->rx_write_pos = 0;
  session->rx_count = 0;
  session->packet_length = 0;
  session->peer_max_packet_length = OBEX_DEFAULT_PACKET_LENGTH;
  session->local_max_rx_length = OBEX_DEFAULT_PACKET_LENGTH;
  session->last_request_opcode = 0;
  session->response_code = 0;
  session->callback = nullptr;
  session->link = OBEX_LINK{};
  session->partial_count = 0;
  std::memset(session->partial, 0, sizeof(session->partial));
  session->prefix_length = 0;
  session->accept_retry_armed = 0;
  // Makes an armed accept retry, or a receive loop still running for the old session, recognise
  // that the slot has changed hands.
  ++session->generation;
}

namespace {

// The retry's timer data: the session's handle and generation.
constexpr uint16_t kAcceptRetryDataLength = 5;

// Timer callback that tries to listen again. It trusts nothing but the handle and generation in
// its data and rechecks the session under the lock, because anything may have happened to it since
// the timer was started.
void AcceptRetryExpiry(void* data, uint16_t length) {
  if (data == nullptr || length != kAcceptRetryDataLength || g_obex.mutex == nullptr) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const uint8_t handle = bytes[0];
  const uint32_t generation = plat::bytes::LoadLe32(bytes + 1);
  if (handle >= OBEX_MAX_INSTANCES) return;
  BT_os_mutex_guard lock = obex_guard();
  if (!lock.held()) return;
  OBEX_SESSION& session = g_obex.sessions[handle];
  // Only the same server, still idle: a session reset or a link that came
  // up meanwhile makes the retry stale.
  if (session.generation == generation && session.accept_retry_armed != 0 &&
      session.callback != nullptr && session.role == OBEX_ROLE_SERVER &&
      session.state == OBEX_STATE_IDLE && session.unregister_pending == 0) {
    // Must be cleared before listening: if accept fails again, obex_listen_again calls
    // obex_schedule_accept_retry, which returns at once while the flag is set, and the retries
    // would end.
    session.accept_retry_armed = 0;
    obex_listen_again(handle);
  }
}

}  // namespace

// Puts a server session back to listening on its channel. A failure is not returned to the caller
// but leads to a timed retry, so the server becomes reachable once an accept succeeds.
void obex_listen_again(uint8_t handle) {
  OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEX] Doing Transport (RFCOMM) Accept...\n");
  uint16_t result = BT_FAILURE;
  if (g_obex.transport != nullptr && g_obex.transport->accept != nullptr) {
    result = g_obex.transport->accept(g_obex.sessions[handle].link.server_channel);
  }
  if (result != OBEX_SUCCESS) {
    OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] OBEX: RFCOMM Accept failed\n");
    obex_schedule_accept_retry(handle);
  }
}

void obex_schedule_accept_retry(uint8_t handle) {
  OBEX_SESSION& session = g_obex.sessions[handle];
  // At most one retry is pending for a session; further requests while it is armed are absorbed by
  // it.
  if (session.accept_retry_armed != 0) return;
  // Byte 0 is the handle and bytes 1 to 4 the generation in little-endian order. Handle 2 with
  // generation 0x103 gives 02 03 01 00 00.
  uint8_t data[kAcceptRetryDataLength];
  data[0] = handle;
  plat::bytes::StoreLe32(data + 1, session.generation);
  // The timer's handle is not kept, so the retry is not cancelled when the session goes away;
  // AcceptRetryExpiry detects the stale generation instead.
  BT_TIMER_HANDLE timer = nullptr;
  const uint16_t result =
      BT_timer_add(&timer, OBEX_ACCEPT_RETRY_SECONDS, AcceptRetryExpiry, data, sizeof(data));
  if (result != 0) {
    OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] FAILED to Start Timer for Accept. Reason = 0x%04X\n",
               result);
    return;
  }
  // Set only after the timer has started, so that a failed start does not block a later attempt.
  session.accept_retry_armed = 1;
}

// Calls the user with the mutex released, so the callback may call the BT_obex functions, which
// take it themselves. Must be called with the lock held through g_obex.lock_holder. The session
// may have been freed or reused by the time this returns, so callers have to recheck it before
// relying on it.
void obex_notify_user(uint8_t handle, uint8_t event, uint16_t result, uint8_t* data,
                      uint16_t length) {
  const OBEX_SESSION& session = g_obex.sessions[handle];
  OBEX_EVENT_NOTIFY_CB callback = session.callback;
  // Once the user has unregistered it hears nothing more.
  if (callback == nullptr || session.unregister_pending != 0) return;
  BT_os_mutex_guard* lock = g_obex.lock_holder;
  if (!lock->unlock()) return;
  // The user gets a pointer to a local copy, so writing through it does not alter the engine's own
  // handle. The pointer is valid only during the callback.
  uint8_t copy = handle;
  callback(&copy, result, event, data, length);
  lock->lock();
}

void BT_obex_set_transport(const OBEX_TRANSPORT* transport) {
  // A null argument selects the RFCOMM transport. Only the pointer is stored, so the table must
  // outlive its use.
  g_obex.transport = transport != nullptr ? transport : obex_rfcomm_transport();
}

void BT_obex_init(void) {
  OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEX] initializing obex layer \n");
  if (BT_os_mutex_init(&g_obex.mutex) != 0) {
    BT_debug_print(BT_DEBUG_LEVEL_ERROR, BT_DEBUG_FLAG_OS, "FAILED to Initialize Mutex in OBEX.\n");
    return;
  }
  obex_free_orphans();
  // Carries each generation over and raises it, since clearing it with the rest could make a timer
  // from before this call match a new session.
  for (OBEX_SESSION& session : g_obex.sessions) {
    obex_free_tx_list(&session);
    BT_os_mem_free(session.rx_buffer);
    const uint32_t generation = session.generation;
    session = OBEX_SESSION{};
    session.generation = generation + 1;
  }
  // Keeps a transport chosen earlier with BT_obex_set_transport, which is how the test fixture
  // puts its own in place before calling this.
  if (g_obex.transport == nullptr) g_obex.transport = obex_rfcomm_transport();
  if (obex_fsm_register(&g_obex.fsm_index) != OBEX_SUCCESS) {
    OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] FSM Registration Failed!\n");
  }
  OBEX_TRACE(BT_DEBUG_LEVEL_INFO, "[OBEX] initialized obex layer \n");
}

void BT_obex_reset_sessions(void) {
  // Only the table is reset here: no disconnect is posted and no user is notified.
  for (OBEX_SESSION& session : g_obex.sessions) obex_reset_session(&session);
}

uint16_t BT_obex_register(uint8_t* handle, const OBEX_REGISTER_PARAMS* params, uint8_t role) {
  // A client must also supply remote_address, from which six bytes are copied below; it is not
  // checked here.
  if (handle == nullptr || params == nullptr || params->callback == nullptr ||
      params->max_rx_packet_length < OBEX_MIN_REGISTER_RX_LENGTH || params->server_channel < 1 ||
      params->server_channel > 30 || (role != OBEX_ROLE_SERVER && role != OBEX_ROLE_CLIENT)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] OBEX: Invalid Input Parameters\n");
    return OBEX_ERR_INVALID_PARAM;
  }
  BT_os_mutex_guard lock = obex_guard();
  if (!lock.held()) return OBEX_ERR_LOCK_FAILED;
  uint8_t index = OBEX_MAX_INSTANCES;
  for (uint8_t i = 0; i < OBEX_MAX_INSTANCES; ++i) {
    if (g_obex.sessions[i].state == 0) {
      index = i;
      break;
    }
  }
  if (index == OBEX_MAX_INSTANCES) {
    OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] OBEX: Free Session Not Available\n");
    if (!lock.unlock()) return OBEX_ERR_UNLOCK_FAILED;
    return OBEX_ERR_NO_FREE_SESSION;
  }
  OBEX_SESSION& session = g_obex.sessions[index];
  *handle = index;
  // A non-zero state is what marks the slot as taken, so this happens under the same lock as the
  // search.
  session.state = OBEX_STATE_IDLE;
  session.unregister_pending = 0;
  session.role = role;
  session.callback = params->callback;
  session.local_max_rx_length = params->max_rx_packet_length < OBEX_MAX_RX_PACKET_LENGTH
                                    ? params->max_rx_packet_length
                                    : OBEX_MAX_RX_PACKET_LENGTH;
  session.peer_max_packet_length = OBEX_DEFAULT_PACKET_LENGTH;
  session.link = OBEX_LINK{};
  session.link.server_channel = params->server_channel;
  if (role == OBEX_ROLE_CLIENT) std::memcpy(session.link.address, params->remote_address, 6);

  uint16_t result = OBEX_SUCCESS;
  // A server starts listening at once, while a client stays idle until BT_obex_transport_connect.
  // Unlike obex_listen_again, a failed accept is reported to the caller and the slot given back
  // without a retry. The caller's handle has been written by then, so only the result tells
  // whether it is usable.
  if (role == OBEX_ROLE_SERVER) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEX] Doing Transport (RFCOMM) Accept...\n");
    result = BT_FAILURE;
    if (g_obex.transport != nullptr && g_obex.transport->accept != nullptr) {
      result = g_obex.transport->accept(params->server_channel);
    }
    if (result != OBEX_SUCCESS) {
      OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] OBEX: RFCOMM Accept failed\n");
      obex_reset_session(&session);
    }
  }
  if (!lock.unlock()) return OBEX_ERR_UNLOCK_FAILED;
  return result;
}

uint16_t BT_obex_transport_connect(uint8_t* handle) {
  if (!ValidHandle(handle)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_ERROR,
               "[OBEX] OBEX Handle value above or equal to OBEX_MAX_INSTANCES.\n");
    return OBEX_ERR_INVALID_PARAM;
  }
  BT_os_mutex_guard lock = obex_guard();
  if (!lock.held()) return OBEX_ERR_LOCK_FAILED;
  // Success means that the state machine took the request. The outcome of the connection arrives
  // later as an OPEN link event.
  uint16_t result = OBEX_ERR_INVALID_STATE;
  if (g_obex.sessions[*handle].state != 0) {
    result = PostLocal(*handle, OBEX_FSM_EV_TRANS_CONNECT_REQ, nullptr, 0);
  }
  if (!lock.unlock()) return OBEX_ERR_UNLOCK_FAILED;
  return result;
}

uint16_t BT_obex_transport_disconnect(uint8_t* handle) {
  if (!ValidHandle(handle)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] Invalid OBEX Handle .\n");
    return OBEX_ERR_INVALID_PARAM;
  }
  BT_os_mutex_guard lock = obex_guard();
  if (!lock.held()) return OBEX_ERR_LOCK_FAILED;
  // Success means that the request was taken; the end of the link is reported later by a CLOSE or
  // RESET link event.
  uint16_t result = OBEX_ERR_INVALID_STATE;
  if (g_obex.sessions[*handle].state != 0) {
    result = PostLocal(*handle, OBEX_FSM_EV_TRANS_DISCONNECT_REQ, nullptr, 0);
  }
  if (!lock.unlock()) return OBEX_ERR_UNLOCK_FAILED;
  return result;
}

uint16_t BT_obex_send(uint8_t* handle, uint8_t opcode, const OBEX_HEADER* headers,
                      uint16_t header_count, uint8_t response_code, uint8_t setpath_flags) {
  if (!ValidHandle(handle)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX-Client] Invalid Argument\n");
    return OBEX_ERR_INVALID_PARAM;
  }
  if (headers == nullptr && header_count != 0) {
    OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX-Client] Invalid Argument\n");
    return OBEX_ERR_INVALID_PARAM;
  }
  // Text and byte-sequence headers point at their content, so a null value is refused when the
  // length is non-zero. An empty header with a null value passes.
  for (uint16_t i = 0; i < header_count; ++i) {
    const uint8_t encoding = static_cast<uint8_t>(headers[i].hi & OBEX_HI_ENCODING_MASK);
    if ((encoding == OBEX_HI_UNICODE || encoding == OBEX_HI_BYTE_SEQUENCE) &&
        headers[i].length != 0 && headers[i].value == nullptr) {
      OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX-Client] Invalid Argument\n");
      return OBEX_ERR_INVALID_PARAM;
    }
  }
  BT_os_mutex_guard lock = obex_guard();
  if (!lock.held()) return OBEX_ERR_LOCK_FAILED;
  const OBEX_SESSION& session = g_obex.sessions[*handle];
  uint16_t result = OBEX_ERR_INVALID_STATE;
  if (session.state != 0) {
    OBEX_SEND_PARAMS params{};
    params.headers = headers;
    params.header_count = header_count;
    params.opcode = opcode;
    params.response_code = response_code;
    params.setpath_flags = setpath_flags;
    // A client's event follows from the opcode of its request. A server sends only responses, so
    // the event is the same for every opcode and the opcode travels in params.
    const uint8_t event =
        session.role == OBEX_ROLE_CLIENT ? obex_get_fsm_event(opcode) : OBEX_FSM_EV_RESPONSE;
    // Both params and the caller's header array are passed by pointer, so the headers must stay
    // unchanged until BT_obex_send returns.
    result = PostLocal(*handle, event, reinterpret_cast<uint8_t*>(&params),
                       static_cast<uint16_t>(sizeof(params)));
  }
  if (!lock.unlock()) return OBEX_ERR_UNLOCK_FAILED;
  return result;
}

uint16_t BT_obex_unregister(uint8_t* handle) {
  if (!ValidHandle(handle)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_ERROR,
               "[OBEX] OBEX Handle value above or equal to OBEX_MAX_INSTANCES.\n");
    return OBEX_ERR_INVALID_PARAM;
  }
  const uint8_t index = *handle;
  BT_os_mutex_guard lock = obex_guard();
  if (!lock.held()) return OBEX_ERR_LOCK_FAILED;
  OBEX_SESSION& session = g_obex.sessions[index];
  if (session.state == 0) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEX] OBEX Handle [%d] already Unregistered.\n", index);
    if (!lock.unlock()) return OBEX_ERR_UNLOCK_FAILED;
    return OBEX_ERR_INVALID_STATE;
  }
  // Ask for the transport's end with the lock kept, so that the end cannot
  // be reported between the request and the marking of the session.
  session.unregister_pending = 1;
  uint16_t result = PostLocal(index, OBEX_FSM_EV_TRANS_DISCONNECT_REQ, nullptr, 0);
  if (result == OBEX_SUCCESS || session.state == OBEX_STATE_TRANS_DISCONNECTING ||
      session.state == OBEX_STATE_TRANS_CONNECTING) {
    // A link exists or is being set up: the session is freed when its end
    // (or the open's outcome) is reported.
    if (!lock.unlock()) return OBEX_ERR_UNLOCK_FAILED;
    return OBEX_SUCCESS;
  }
  // There is no link whose end could finish the job, so the session is freed right here. The mark
  // is cleared by hand because obex_reset_session does not touch it.
  session.unregister_pending = 0;
  result = OBEX_SUCCESS;
  if (session.role == OBEX_ROLE_SERVER) {
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEX] Doing Transport (RFCOMM) Accept Cancel...\n");
    result = BT_FAILURE;
    if (g_obex.transport != nullptr && g_obex.transport->accept_cancel != nullptr) {
      result = g_obex.transport->accept_cancel(session.link.server_channel);
    }
    if (result != OBEX_SUCCESS) {
      OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] OBEX: RFCOMM Accept Cancel failed\n");
    }
  }
  // The slot is freed even if cancelling the accept failed; the caller still receives that error,
  // but the handle is no longer registered either way.
  obex_reset_session(&session);
  if (!lock.unlock()) return OBEX_ERR_UNLOCK_FAILED;
  return result;
}

uint16_t BT_obex_get_available_length(uint8_t* handle, const OBEX_HEADER* headers,
                                      uint16_t header_count, uint16_t* length) {
  if (!ValidHandle(handle) || length == nullptr || (headers == nullptr && header_count != 0)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] OBEX COMMON: Passed wrong value as argument\n");
    return OBEX_ERR_INVALID_PARAM;
  }
  // Summed in 32 bits so that large header sets cannot wrap: 65530 + 10 would become 4 in 16 bits
  // and look like plenty of room.
  const uint32_t total = obex_headers_length32(headers, header_count) + OBEX_PREFIX_BASIC;
  OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEX] Total Object Length = %d \n", static_cast<int>(total));
  BT_os_mutex_guard lock = obex_guard();
  if (!lock.held()) return OBEX_ERR_LOCK_FAILED;
  // The room left for a further header is the peer's maximum less the prefix and the given
  // headers, or 0 when they already fill it. With a maximum of 1024, a 3-byte prefix and a 5-byte
  // connection ID, 1016 bytes remain.
  const uint32_t peer_max = g_obex.sessions[*handle].peer_max_packet_length;
  *length = peer_max > total ? static_cast<uint16_t>(peer_max - total) : 0;
  if (!lock.unlock()) return OBEX_ERR_UNLOCK_FAILED;
  return OBEX_SUCCESS;
}

uint16_t BT_obex_get_max_length(uint8_t* handle, uint16_t* length) {
  if (!ValidHandle(handle) || length == nullptr) {
    OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] OBEX Handle value out of bounds.\n");
    return OBEX_ERR_INVALID_PARAM;
  }
  BT_os_mutex_guard lock = obex_guard();
  if (!lock.held()) return OBEX_ERR_LOCK_FAILED;
  // The same calculation without headers: a maximum of 1024 less a 3-byte prefix leaves 1021.
  const uint16_t peer_max = g_obex.sessions[*handle].peer_max_packet_length;
  *length = peer_max > OBEX_PREFIX_BASIC ? static_cast<uint16_t>(peer_max - OBEX_PREFIX_BASIC) : 0;
  if (!lock.unlock()) return OBEX_ERR_UNLOCK_FAILED;
  return OBEX_SUCCESS;
}

uint16_t BT_obex_get_remote_address(uint8_t* handle, uint8_t* address) {
  if (!ValidHandle(handle) || address == nullptr) {
    OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] OBEX Handle value out of bounds.\n");
    return OBEX_ERR_INVALID_PARAM;
  }
  BT_os_mutex_guard lock = obex_guard();
  if (!lock.held()) return OBEX_ERR_LOCK_FAILED;
  // The caller's buffer must hold six bytes. A client's address is known from registration; a
  // server's is filled in when a link is accepted.
  std::memcpy(address, g_obex.sessions[*handle].link.address, 6);
  if (!lock.unlock()) return OBEX_ERR_UNLOCK_FAILED;
  return OBEX_SUCCESS;
}

// Entry point for the transport's reports. The link must not be null, as it is read before any
// check. The mutex is taken here, so a transport must not call this from inside its own accept,
// close or write while the engine holds the lock.
uint16_t obex_transport_event(uint8_t event, const OBEX_LINK* link, uint16_t result, uint8_t* data,
                              uint16_t length) {
  OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEX] Received CallBack from RFCOMM\n");
  OBEX_TRACE(BT_DEBUG_LEVEL_INFO,
             "[OBEX] BD ADDR: %02X:%02X:%02X:%02X:%02X:%02X.     Server Channel:%d DLCI = %02X\n",
             link->address[0], link->address[1], link->address[2], link->address[3],
             link->address[4], link->address[5], link->server_channel, link->reserved);
  OBEX_TRACE(BT_DEBUG_LEVEL_INFO, "[OBEX] Event Type = 0x%02X\n", event);
  BT_os_mutex_guard lock = obex_guard();
  if (!lock.held()) return OBEX_ERR_LOCK_FAILED;

  uint8_t handle = OBEX_MAX_INSTANCES;
  // Remembers that a completed block was recognised, so that a completion arriving after its
  // session was reset counts as success and not as an unknown session.
  bool written = false;
  if (event == OBEX_LINK_EVENT_WRITE) {
    // The block identifies itself; it is freed whichever session sent it,
    // even when that session has meanwhile been reset.
    written = obex_complete_tx(data);
  }
  handle = FindSession(event, link);
  if (handle == OBEX_MAX_INSTANCES) {
    if (!written) OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] Unable to locate the OBEX Session\n");
    // A link that came up for nobody (its session was freed meanwhile) is
    // closed rather than left open.
    if ((event == OBEX_LINK_EVENT_OPEN || event == OBEX_LINK_EVENT_ACCEPT) && result == 0 &&
        g_obex.transport != nullptr && g_obex.transport->close != nullptr) {
      g_obex.transport->close(link);
    }
    lock.unlock();
    return written ? OBEX_SUCCESS : OBEX_ERR_NO_SESSION;
  }
  OBEX_SESSION& session = g_obex.sessions[handle];
  OBEX_TRACE(BT_DEBUG_LEVEL_INFO, "[OBEX] Current OBEX State is 0x%08lX \n",
             static_cast<unsigned long>(session.state));

  switch (event) {
    case OBEX_LINK_EVENT_OPEN:
      OBEX_TRACE(BT_DEBUG_LEVEL_INFO, "[OBEX] RFCOMM OPEN Callback Event with 0x%04X\n", result);
      session.link.server_channel = link->server_channel;
      // From here on FindSession matches this link's events by the reserved value, so it is stored
      // before the state machine can act on the open.
      session.link.reserved = link->reserved;
      PostLinkEvent(handle, OBEX_FSM_EV_TRANS_CONNECT_IND, OBEX_SOURCE_LOCAL, result);
      break;
    case OBEX_LINK_EVENT_ACCEPT:
      OBEX_TRACE(BT_DEBUG_LEVEL_INFO, "[OBEX] RFCOMM ACCEPT Callback Event with 0x%04X \n", result);
      // The listening server learns its peer here. Without the address and reserved value, later
      // reads and the close of this link would not find the session.
      std::memcpy(session.link.address, link->address, 6);
      session.link.reserved = link->reserved;
      PostLinkEvent(handle, OBEX_FSM_EV_TRANS_CONNECT_IND, OBEX_SOURCE_REMOTE, result);
      break;
    case OBEX_LINK_EVENT_CLOSE:
    case OBEX_LINK_EVENT_RESET:
      OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEX] RFCOMM CLOSE/RESET Callback Event with 0x%04x\n",
                 result);
      // Both events end the link in the same way; the source tells the state machine apart a close
      // (local) from a reset (remote).
      PostLinkEvent(handle, OBEX_FSM_EV_TRANS_DISCONNECT_IND,
                    event == OBEX_LINK_EVENT_CLOSE ? OBEX_SOURCE_LOCAL : OBEX_SOURCE_REMOTE,
                    result);
      break;
    case OBEX_LINK_EVENT_READ:
      OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEX] RFCOMM READ Callback Event with 0x%04X\n", result);
      if (data != nullptr && length != 0) ReceiveBytes(handle, data, length);
      break;
    case OBEX_LINK_EVENT_WRITE:
      OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEX] Received RFCOMM WRITE COMPLETE CFM.\n");
      OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEX] OBEX Packet Transmission Completed.\n");
      // A successful completion needs nothing more, since obex_complete_tx has already dealt with
      // the block. Only a failure is passed to the state machine.
      if (result != OBEX_SUCCESS) {
        PostLinkEvent(handle, OBEX_FSM_EV_WRITE_FAILED, OBEX_SOURCE_REMOTE, result);
      }
      break;
    default:
      OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] Invalid RFCOMM Event type Received. \n");
      break;
  }
  lock.unlock();
  return OBEX_SUCCESS;
}

// Returns 0 for a free slot and equally for a bad handle, a missing mutex or a failed lock, so 0
// does not tell these cases apart.
uint32_t BT_obex_get_session_state(uint8_t handle) {
  if (handle >= OBEX_MAX_INSTANCES || g_obex.mutex == nullptr) return 0;
  BT_os_mutex_guard lock = obex_guard();
  if (!lock.held()) return 0;
  const uint32_t state = g_obex.sessions[handle].state;
  lock.unlock();
  return state;
}

uint32_t BT_obex_get_pending_tx_count(uint8_t handle) {
  // OBEX_MAX_INSTANCES itself is accepted, unlike in the other functions: it selects the list of
  // orphaned blocks instead of a session's own.
  if (handle > OBEX_MAX_INSTANCES || g_obex.mutex == nullptr) return 0;
  BT_os_mutex_guard lock = obex_guard();
  if (!lock.held()) return 0;
  uint32_t count = 0;
  const OBEX_TX_NODE* node =
      handle == OBEX_MAX_INSTANCES ? g_obex.orphans : g_obex.sessions[handle].tx_list;
  for (; node != nullptr; node = node->next) ++count;
  lock.unlock();
  return count;
}

void BT_obex_testing_shutdown(void) {
  for (OBEX_SESSION& session : g_obex.sessions) {
    // Resetting moves unfinished blocks to the orphans, so obex_free_orphans has to come after
    // this loop to release them too.
    obex_reset_session(&session);
    session.unregister_pending = 0;
  }
  obex_free_orphans();
  if (g_obex.mutex != nullptr) BT_os_mutex_destroy(&g_obex.mutex);
  // Forgets the chosen transport, so a later BT_obex_init falls back to RFCOMM unless another one
  // is set first.
  g_obex.transport = nullptr;
}
