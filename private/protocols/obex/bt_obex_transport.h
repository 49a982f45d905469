// The OBEX engine's view of its transport.
//
// The engine reaches RFCOMM through one table of operations (bound to the
// RFCOMM layer by default) and receives the link's events through
// obex_transport_event, which the engine's RFCOMM callback calls. Tests and
// fuzz targets install their own table and feed events directly, without
// threads.
//
// The operations are called with the OBEX mutex held; an implementation must
// not call back into the engine from inside them (it reports later, from its
// own thread or from the test's loop).
#pragma once

#include <cstdint>

// The link part of a session: the server channel, the byte that the RFCOMM
// layer reports beside it, and the remote address (6 bytes, least
// significant first; for a server the accepted peer's address).
struct OBEX_LINK {
  uint8_t server_channel;
  uint8_t reserved;
  uint8_t address[6];
};

struct OBEX_TRANSPORT {
  uint16_t (*open)(const uint8_t* address, uint8_t server_channel);
  uint16_t (*accept)(uint8_t server_channel);
  uint16_t (*accept_cancel)(uint8_t server_channel);
  uint16_t (*close)(const OBEX_LINK* link);
  // The block stays the engine's; it must stay valid until the WRITE event
  // that carries its pointer.
  uint16_t (*write)(const OBEX_LINK* link, uint8_t* data, uint16_t length);
};

// Link events, numbered as the RFCOMM layer numbers them.
inline constexpr uint8_t OBEX_LINK_EVENT_OPEN = 1;
inline constexpr uint8_t OBEX_LINK_EVENT_CLOSE = 2;
inline constexpr uint8_t OBEX_LINK_EVENT_ACCEPT = 3;
inline constexpr uint8_t OBEX_LINK_EVENT_READ = 4;
inline constexpr uint8_t OBEX_LINK_EVENT_WRITE = 5;
inline constexpr uint8_t OBEX_LINK_EVENT_RESET = 65;

// Replaces the transport (null restores the RFCOMM binding). Only while no
// session is in use.
void BT_obex_set_transport(const OBEX_TRANSPORT* transport);

// The RFCOMM table (the default).
const OBEX_TRANSPORT* obex_rfcomm_transport(void);

// One event of a link: finds the owning session and acts on it. Returns 0,
// OBEX_ERR_NO_SESSION or OBEX_ERR_LOCK_FAILED.
uint16_t obex_transport_event(uint8_t event, const OBEX_LINK* link, uint16_t result, uint8_t* data,
                              uint16_t length);

// The state of a session (0 when free or the handle is out of range), for
// tests and diagnostics.
uint32_t BT_obex_get_session_state(uint8_t handle);
// Number of packets of a session written but not yet completed; for
// OBEX_MAX_INSTANCES, those of links that ended.
uint32_t BT_obex_get_pending_tx_count(uint8_t handle);
// Tear-down for tests: destroys the engine's mutex after freeing every
// session. The state-machine registration is left to BT_fsm_reset.
void BT_obex_testing_shutdown(void);
