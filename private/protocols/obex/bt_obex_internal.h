// Internals of the OBEX engine shared by its sources: the session table, the
// packet layer and the state machine.
#pragma once

#include <cstdint>
#include <span>

#include "private/protocols/obex/bt_obex.h"
#include "private/protocols/obex/bt_obex_transport.h"
#include "private/protocols/os/bt_os.h"
#include "private/protocols/sm/bt_fsm.h"

#define OBEX_TRACE(level, ...) BT_debug_print((level), BT_DEBUG_FLAG_OBEX, __VA_ARGS__)

inline constexpr uint16_t OBEX_PREFIX_BASIC = 3;
inline constexpr uint16_t OBEX_PREFIX_SETPATH = 5;
inline constexpr uint16_t OBEX_PREFIX_CONNECT = 7;
inline constexpr uint8_t OBEX_VERSION = 0x10;

// One outgoing packet handed to the transport. The packet bytes follow the
// node in the same heap block; the node is unlinked and freed when the
// transport reports the write of those bytes as finished.
struct OBEX_TX_NODE {
  OBEX_TX_NODE* next;
  uint16_t length;
  uint32_t epoch;  // orphans: the sweep epoch in which the link ended
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

struct OBEX_SESSION {
  OBEX_EVENT_NOTIFY_CB callback;  // null while free
  uint32_t state;                 // one bit; 0 free
  uint32_t saved_state;
  uint8_t role;
  uint8_t unregister_pending;
  OBEX_TX_NODE* tx_list;  // packets written and not yet completed
  uint16_t tx_length;     // length of the last packet sent
  uint8_t* rx_buffer;     // packet being gathered across reads
  uint16_t rx_write_pos;
  uint16_t packet_length;  // length of the received packet being handled
  uint16_t rx_count;
  uint16_t peer_max_packet_length;
  uint16_t local_max_rx_length;
  uint8_t prefix[OBEX_PREFIX_CONNECT];
  uint16_t prefix_length;
  uint8_t last_request_opcode;
  uint8_t response_code;
  OBEX_LINK link;
  uint8_t partial_count;
  uint8_t partial[3];
  // Counts resets, so a path that released the mutex can tell that the
  // session it worked on was freed (and perhaps taken again) meanwhile.
  uint32_t generation;
  // A server whose accept failed has its accept armed again by a timer.
  uint8_t accept_retry_armed;
};

// Seconds before a server's failed accept is armed again.
inline constexpr uint16_t OBEX_ACCEPT_RETRY_SECONDS = 1;
// Arms a failed server accept again after OBEX_ACCEPT_RETRY_SECONDS; under
// the OBEX mutex.
void obex_schedule_accept_retry(uint8_t handle);
// A server listens again on its channel; an accept that cannot be armed is
// tried again later. Under the OBEX mutex.
void obex_listen_again(uint8_t handle);

struct OBEX_MODULE {
  BT_os_mutex mutex;
  BT_os_mutex_guard* lock_holder;  // the guard holding the mutex (see obex_guard)
  uint8_t fsm_index;
  const OBEX_TRANSPORT* transport;
  OBEX_SESSION sessions[OBEX_MAX_INSTANCES];
  // Blocks of links that ended (or sessions that were reset) whose write
  // completion has not arrived: the transport may still be sending the
  // oldest of them, and drops the others without a word. Each is freed at
  // its own completion, or by a sweep at the second link set-up after it
  // was orphaned, when that link's writer has long ended.
  OBEX_TX_NODE* orphans;
  uint32_t orphan_epoch;
};

extern OBEX_MODULE g_obex;

// State-machine events (u8, family OBEX_FSM_EV_*).
inline constexpr uint8_t OBEX_FSM_EV_TRANS_CONNECT_REQ = 1;
inline constexpr uint8_t OBEX_FSM_EV_TRANS_CONNECT_IND = 2;
inline constexpr uint8_t OBEX_FSM_EV_TRANS_DISCONNECT_REQ = 3;
inline constexpr uint8_t OBEX_FSM_EV_TRANS_DISCONNECT_IND = 4;
inline constexpr uint8_t OBEX_FSM_EV_CONNECT = 5;
inline constexpr uint8_t OBEX_FSM_EV_DISCONNECT = 6;
inline constexpr uint8_t OBEX_FSM_EV_PUT = 7;
inline constexpr uint8_t OBEX_FSM_EV_GET = 8;
inline constexpr uint8_t OBEX_FSM_EV_ACTION = 9;
inline constexpr uint8_t OBEX_FSM_EV_SETPATH = 10;
inline constexpr uint8_t OBEX_FSM_EV_ABORT = 11;
inline constexpr uint8_t OBEX_FSM_EV_UNKNOWN = 12;
inline constexpr uint8_t OBEX_FSM_EV_RESPONSE = 13;
inline constexpr uint8_t OBEX_FSM_EV_WRITE_FAILED = 14;

inline constexpr uint8_t OBEX_SOURCE_LOCAL = 0;
inline constexpr uint8_t OBEX_SOURCE_REMOTE = 1;

// Context of every posted event.
struct OBEX_FSM_EVENT {
  uint8_t* data;
  uint16_t length;
  uint8_t handle;
  uint8_t event;
  uint8_t source;
};

// Parameters of a local send, the data of the events BT_obex_send posts.
struct OBEX_SEND_PARAMS {
  const OBEX_HEADER* headers;
  uint16_t header_count;
  uint8_t opcode;
  uint8_t response_code;
  uint8_t setpath_flags;
};

// --- Sessions ----------------------------------------------------------------
void obex_reset_session(OBEX_SESSION* session);
// Calls the session's callback with the mutex released (the caller holds it).
void obex_notify_user(uint8_t handle, uint8_t event, uint16_t result, uint8_t* data,
                      uint16_t length);
// The module mutex for the caller's scope; every guard of it records itself
// in lock_holder, through which obex_notify_user (and the receive path)
// release and take the mutex again around a call out.
BT_os_mutex_guard obex_guard(void);

// --- Packets -----------------------------------------------------------------
// Encoded length of a header list, in 32 bits (so no sum wraps).
uint32_t obex_headers_length32(const OBEX_HEADER* headers, uint16_t count);
uint16_t obex_get_headers_length(const OBEX_HEADER* headers, uint16_t count);
void obex_encode_headers(uint8_t* destination, const OBEX_HEADER* headers, uint16_t count);
// Sends the session's prefix (its first byte completed) and the headers.
uint16_t obex_send_packet(uint8_t handle, const OBEX_HEADER* headers, uint16_t count);
// Sends a header-less answer with the given code and prefix bytes without
// touching the session's prefix or codes (refusals of stray requests).
uint16_t obex_send_refusal(uint8_t handle, uint8_t code, bool connect_prefix);
uint16_t obex_rfcomm_read_callback(uint8_t handle, uint8_t* data, uint16_t length,
                                   uint16_t* consumed);
void obex_get_rx_headers(uint8_t handle, uint8_t** data, uint16_t* length);
// Releases every transmit block of the session at once (only where no
// transport can hold them: initialisation and tear-down).
void obex_free_tx_list(OBEX_SESSION* session);
// Moves the session's transmit blocks to the orphans (its link ended).
void obex_orphan_tx_list(OBEX_SESSION* session);
// Frees the orphans of earlier epochs and starts a new epoch (a link came up).
void obex_sweep_orphans(void);
// Frees every orphan (tear-down).
void obex_free_orphans(void);
// Unlinks and frees the block whose packet bytes start at data; false when
// no session holds it.
bool obex_complete_tx(uint8_t* data);

// --- State machine -----------------------------------------------------------
uint8_t obex_get_fsm_event(uint8_t opcode);
uint16_t obex_fsm_post_event(OBEX_FSM_EVENT* event);
uint16_t obex_fsm_register(uint8_t* index);

// Every session state (a session in none of them is free and runs nothing).
inline constexpr uint32_t OBEX_FSM_ALL_STATES =
    OBEX_STATE_IDLE | OBEX_STATE_TRANS_CONNECTING | OBEX_STATE_TRANS_CONNECTED |
    OBEX_STATE_TRANS_DISCONNECTING | OBEX_STATE_CONNECT_IND | OBEX_STATE_CONNECT_REQ |
    OBEX_STATE_CONNECTED | OBEX_STATE_DISCONNECT_IND | OBEX_STATE_DISCONNECT_REQ |
    OBEX_STATE_SRM_PUT_IND | OBEX_STATE_SRM_GET_REQ | OBEX_STATE_PUT_REQ | OBEX_STATE_GET_REQ |
    OBEX_STATE_ACTION_REQ | OBEX_STATE_SETPATH_REQ | OBEX_STATE_ABORT_REQ | OBEX_STATE_PUT_IND |
    OBEX_STATE_GET_IND | OBEX_STATE_ACTION_IND | OBEX_STATE_SETPATH_IND | OBEX_STATE_ABORT_IND;

// The events the machine takes, in the order of the engine's event table.
// OBEX_FSM_EV_UNKNOWN never reaches the machine (such requests are refused
// before), and OBEX_FSM_EV_WRITE_FAILED is not one of its events: the engine
// drops it as an unknown event.
inline constexpr uint8_t kObexFsmEvents[] = {OBEX_FSM_EV_TRANS_CONNECT_REQ,
                                             OBEX_FSM_EV_TRANS_CONNECT_IND,
                                             OBEX_FSM_EV_TRANS_DISCONNECT_REQ,
                                             OBEX_FSM_EV_TRANS_DISCONNECT_IND,
                                             OBEX_FSM_EV_CONNECT,
                                             OBEX_FSM_EV_DISCONNECT,
                                             OBEX_FSM_EV_PUT,
                                             OBEX_FSM_EV_GET,
                                             OBEX_FSM_EV_ACTION,
                                             OBEX_FSM_EV_SETPATH,
                                             OBEX_FSM_EV_ABORT,
                                             OBEX_FSM_EV_RESPONSE};

// One line of the machine: in these states (OBEX_STATE_* joined with |),
// this event runs this handler. Each (state, event) pair has exactly one
// line.
struct OBEX_FSM_TRANSITION {
  uint8_t event;
  uint32_t states;
  FSM_HANDLER handler;  // OBEX_FSM_IGNORED: dropped silently, result 0
};
inline constexpr FSM_HANDLER OBEX_FSM_IGNORED = nullptr;

// The machine's lines, and the engine descriptor built from them.
std::span<const OBEX_FSM_TRANSITION> obex_fsm_transitions(void);
const FSM_MODULE_DESCRIPTOR* obex_fsm_descriptor(void);
