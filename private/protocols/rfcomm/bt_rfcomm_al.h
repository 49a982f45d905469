// RFCOMM layer: RFCOMM links for the stack's profile modules, on top of the
// Bluetooth RFCOMM stream sockets (platform/bt/bt_socket.h).
//
// A user describes a link by a handle record (event callback, server
// channel, remote address), opens a link to a remote channel or accepts one
// on a local channel, queues byte blocks for writing and closes the link.
// Everything that happens on a link reaches the user through the handle's
// callback, called on the layer's own threads (the open/accept task, the
// read task, the write task) with no lock of the layer held, so a callback
// may call any operation of this layer. Up to RFCOMM_AL_MAX_SESSIONS links
// exist at once.
//
// Results are 0 or one of the RFCOMM_AL_ERR_* codes; 0xFFFF (BT_FAILURE) is
// the generic failure.
#pragma once

#include <cstdint>

#include "private/protocols/os/bt_os.h"

inline constexpr uint8_t RFCOMM_AL_MAX_SESSIONS = 4;
inline constexpr uint8_t RFCOMM_AL_MIN_SERVER_CHANNEL = 1;
inline constexpr uint8_t RFCOMM_AL_MAX_SERVER_CHANNEL = 30;
// The read task receives at most this many bytes per READ event.
inline constexpr uint16_t RFCOMM_AL_READ_BUFFER_SIZE = 2048;

// Events.
inline constexpr uint8_t RFCOMM_AL_EVENT_OPEN = 1;      // open finished (result 0 or 0xFFFF)
inline constexpr uint8_t RFCOMM_AL_EVENT_CLOSE = 2;     // closed locally or lost with an error
inline constexpr uint8_t RFCOMM_AL_EVENT_ACCEPT = 3;    // a peer connected (0), or 0xFFFF/0x2651
inline constexpr uint8_t RFCOMM_AL_EVENT_READ = 4;      // bytes received (1 to 2,048)
inline constexpr uint8_t RFCOMM_AL_EVENT_WRITE = 5;     // one queued block written (0) or failed
inline constexpr uint8_t RFCOMM_AL_EVENT_RESET = 0x41;  // the peer closed the link

// Results.
inline constexpr uint16_t RFCOMM_AL_ERR_MUTEX_INIT = 0x2601;
inline constexpr uint16_t RFCOMM_AL_ERR_LOCK = 0x2603;
inline constexpr uint16_t RFCOMM_AL_ERR_UNLOCK = 0x2604;
inline constexpr uint16_t RFCOMM_AL_ERR_ZERO_LENGTH = 0x2611;
inline constexpr uint16_t RFCOMM_AL_ERR_NULL_PARAMETER = 0x2612;
inline constexpr uint16_t RFCOMM_AL_ERR_NULL_CALLBACK = 0x2613;
inline constexpr uint16_t RFCOMM_AL_ERR_CHANNEL_RANGE = 0x2614;
inline constexpr uint16_t RFCOMM_AL_ERR_ACCEPT_FAILED = 0x2651;  // in ACCEPT events

struct RFCOMM_AL_HANDLE;

// Event callback: (event, the link's handle-shaped record, result, data,
// data length). The record and the data are valid only during the call.
// READ carries the receive buffer; WRITE carries the caller's pointer of the
// written block and the bytes sent; the other events carry null and 0.
typedef void (*RFCOMM_AL_EVENT_NOTIFY_CB)(uint8_t event, RFCOMM_AL_HANDLE* handle, uint16_t result,
                                          uint8_t* data, uint16_t length);

// A link as its user describes it. For an accepted link the record passed
// to the callback carries the peer's address; a user that keeps the link
// copies that address into its own handle before closing or writing.
struct RFCOMM_AL_HANDLE {
  RFCOMM_AL_EVENT_NOTIFY_CB notify_cb;
  void* reserved;          // 0; not read by the layer
  uint8_t server_channel;  // 1 to 30
  uint8_t reserved1;       // 0
  uint8_t bd_addr[6];      // remote address, least significant byte first
};

// Starts the socket library, creates the module mutex and every session's
// write mutex and condition, and marks every session free. Returns 0,
// 0xFFFF (the socket library did not start) or RFCOMM_AL_ERR_MUTEX_INIT.
// Calling it again while initialised does nothing.
uint16_t BT_rfcomm_al_init(void);

// Opens a link to `server_channel` of the remote device `bd_addr` (6 bytes,
// least significant first); writes the address and channel into the handle.
// 0 when the open task was started; the outcome arrives as OPEN.
uint16_t BT_rfcomm_al_open(const uint8_t* bd_addr, uint8_t server_channel,
                           RFCOMM_AL_HANDLE* handle);

// Accepts one link on the local `server_channel`; writes the channel into
// the handle. 0 when the accept task was started; the outcome arrives as
// ACCEPT. Only paired devices are accepted; others are disconnected at once
// and the accept goes on waiting. The channel listens from the accept until
// the accepted link's CLOSE or RESET has been delivered; an accept on the
// channel asked for from that event goes on listening without a gap (links
// that arrived meanwhile are accepted by it, in order).
uint16_t BT_rfcomm_al_accept(RFCOMM_AL_HANDLE* handle, uint8_t server_channel);

// Cancels a pending accept on the channel: its ACCEPT event then carries
// RFCOMM_AL_ERR_ACCEPT_FAILED. A session in any other state is left alone.
uint16_t BT_rfcomm_al_accept_cancel(uint8_t server_channel);

// Closes the connected link of the handle (same channel and address). The
// link is gone once CLOSE (or RESET) has been delivered. A session that is
// not connected is left alone (0).
uint16_t BT_rfcomm_al_close(RFCOMM_AL_HANDLE* handle);

// Queues a block for writing. The bytes are not copied: the block stays the
// caller's and must stay valid and unchanged until the WRITE event carrying
// its pointer. Blocks still queued when the link goes away are dropped
// without a WRITE event. `out` (optional) is set to 0.
uint16_t BT_rfcomm_al_write(RFCOMM_AL_HANDLE* handle, uint8_t* data, uint16_t length,
                            uint16_t* out);

// Ends every link and pending open or accept, joins every thread of the
// layer, releases its mutexes and conditions and stops the socket library.
// The stack never calls it: it is for tests and a clean process exit. Must
// not be called from an RFCOMM callback. Callbacks may still be called (with
// CLOSE, ACCEPT or OPEN failures) until it returns.
void BT_rfcomm_al_shutdown(void);
