// MAP client of the protocol stack (Message Access Profile 1.x).
//
// Two instances: a message client (MAS instance, service type 1) that talks
// to the phone's message-access server over an OBEX client session, and a
// notification server (MNS instance, service type 2) that receives the
// phone's event reports over an OBEX server session on RFCOMM channel 7.
// Each exists once; its handle is a pointer to a u8 instance number, always 0.
//
// Requests go out at once through the OBEX engine; what the phone answers or
// reports comes back later through the application callback given at
// BT_map_mce_start (MAP_MCE_EVENT_NOTIFY_CB), called on the OBEX engine's
// threads with no MAP or OBEX lock held, so the callback may call any
// operation of this header. Event data live on the reporting thread or in
// the received packet and are valid only during the callback.
//
// Lock order: the MAP mutex before the OBEX engine's.
#pragma once

#include <cstdint>

#include "private/protocols/obex/bt_obex.h"

// --- Results (u16, family MAP_MCE_ERR_*) -------------------------------------
// OBEX results (0x2Bxx) pass through unchanged.

inline constexpr uint16_t MAP_MCE_SUCCESS = 0x0000;
inline constexpr uint16_t MAP_MCE_ERR_MUTEX_INIT_FAILED = 0x6A01;
inline constexpr uint16_t MAP_MCE_ERR_LOCK_FAILED = 0x6A03;
inline constexpr uint16_t MAP_MCE_ERR_UNLOCK_FAILED = 0x6A04;
inline constexpr uint16_t MAP_MCE_ERR_INVALID_STATE = 0x6A11;
inline constexpr uint16_t MAP_MCE_ERR_INVALID_PARAM = 0x6A12;
inline constexpr uint16_t MAP_MCE_ERR_NO_FREE_INSTANCE = 0x6A13;
inline constexpr uint16_t MAP_MCE_ERR_MAX_RX_TOO_SMALL = 0x6A15;
inline constexpr uint16_t MAP_MCE_ERR_ABORTED = 0x6A16;
inline constexpr uint16_t MAP_MCE_ERR_NO_CONNECTION_ID = 0x6A17;
inline constexpr uint16_t MAP_MCE_ERR_NO_DEVICE_ENTITY = 0x6A18;
inline constexpr uint16_t MAP_MCE_ERR_DEVICE_NOT_FOUND = 0x6A19;

// --- Service types -------------------------------------------------------------

inline constexpr uint32_t MAP_MCE_SERVICE_MAS = 1;
inline constexpr uint32_t MAP_MCE_SERVICE_MNS = 2;

// RFCOMM channel of the notification server and the receive length both
// instances start with.
inline constexpr uint8_t MAP_MCE_MNS_SERVER_CHANNEL = 7;
inline constexpr uint16_t MAP_MCE_DEFAULT_MAX_PACKET_LENGTH = 1536;
// Smallest usable peer receive length (the peer maximum minus 3).
inline constexpr uint16_t MAP_MCE_MIN_PEER_RX_LENGTH = 252;

// --- Instance states (u8, family MAP_MCE_STATE_*) -------------------------------

inline constexpr uint8_t MAP_MCE_STATE_STARTED = 1;
inline constexpr uint8_t MAP_MCE_STATE_FREE = 2;
inline constexpr uint8_t MAP_MCE_STATE_TRANS_CONNECTING = 3;
inline constexpr uint8_t MAP_MCE_STATE_TRANS_CONNECTED = 4;
inline constexpr uint8_t MAP_MCE_STATE_CONNECTING = 5;
inline constexpr uint8_t MAP_MCE_STATE_CONNECTED = 6;
inline constexpr uint8_t MAP_MCE_STATE_NS_PUT_WAIT = 7;
inline constexpr uint8_t MAP_MCE_STATE_REQUEST_PENDING = 8;
inline constexpr uint8_t MAP_MCE_STATE_GET_CONTINUE = 9;
inline constexpr uint8_t MAP_MCE_STATE_PUT_CONTINUE = 10;
inline constexpr uint8_t MAP_MCE_STATE_DISCONNECTING = 11;
inline constexpr uint8_t MAP_MCE_STATE_TRANS_DISCONNECTING = 12;
inline constexpr uint8_t MAP_MCE_STATE_ABORT_PENDING = 13;
inline constexpr uint8_t MAP_MCE_STATE_ABORTING = 14;
inline constexpr uint8_t MAP_MCE_STATE_STOPPING = 15;
inline constexpr uint8_t MAP_MCE_STATE_NOT_INIT = 255;

// --- Operations in progress (u8, family MAP_MCE_OP_*) ----------------------------

inline constexpr uint8_t MAP_MCE_OP_NONE = 1;
inline constexpr uint8_t MAP_MCE_OP_UPDATE_INBOX = 2;
inline constexpr uint8_t MAP_MCE_OP_SET_FOLDER = 3;
inline constexpr uint8_t MAP_MCE_OP_FOLDER_LISTING = 4;
inline constexpr uint8_t MAP_MCE_OP_MESSAGES_LISTING = 5;
inline constexpr uint8_t MAP_MCE_OP_GET_MESSAGE = 6;
inline constexpr uint8_t MAP_MCE_OP_SET_MESSAGE_STATUS = 7;
inline constexpr uint8_t MAP_MCE_OP_PUSH_MESSAGE = 8;
inline constexpr uint8_t MAP_MCE_OP_SET_NTF_REGISTRATION = 9;
inline constexpr uint8_t MAP_MCE_OP_EVENT_REPORT = 10;

// SETPATH modes of a set-folder request.
inline constexpr uint8_t MAP_MCE_SETPATH_DOWN = 1;
inline constexpr uint8_t MAP_MCE_SETPATH_UP = 2;
inline constexpr uint8_t MAP_MCE_SETPATH_ROOT = 3;

// --- Application events (u8, family MAP_MCE_*) -----------------------------------

inline constexpr uint8_t MAP_MCE_CONNECT_CNF = 1;
inline constexpr uint8_t MAP_MCE_DISCONNECT_CNF = 2;
inline constexpr uint8_t MAP_MCE_TRANSPORT_CLOSE_CNF = 3;
inline constexpr uint8_t MAP_MCE_TRANSPORT_CLOSE_IND = 4;
inline constexpr uint8_t MAP_MCE_UPDATE_INBOX_CNF = 5;
inline constexpr uint8_t MAP_MCE_SET_FOLDER_CNF = 6;
inline constexpr uint8_t MAP_MCE_GET_FOLDER_LISTING_CNF = 7;
inline constexpr uint8_t MAP_MCE_GET_MESSAGES_LISTING_CNF = 8;
inline constexpr uint8_t MAP_MCE_GET_MESSAGE_CNF = 9;
inline constexpr uint8_t MAP_MCE_SET_MESSAGE_STATUS_CNF = 10;
inline constexpr uint8_t MAP_MCE_PUSH_MESSAGE_CNF = 11;
inline constexpr uint8_t MAP_MCE_SET_NTF_REGISTRATION_CNF = 12;
inline constexpr uint8_t MAP_MCE_NS_CONNECT_IND = 16;
inline constexpr uint8_t MAP_MCE_NS_DISCONNECT_IND = 17;
inline constexpr uint8_t MAP_MCE_NS_TRANSPORT_CLOSE_IND = 18;
inline constexpr uint8_t MAP_MCE_NS_TRANSPORT_CLOSE_CNF = 19;
inline constexpr uint8_t MAP_MCE_NS_EVENT_REPORT_IND = 20;
inline constexpr uint8_t MAP_MCE_ABORT_CNF = 64;
inline constexpr uint8_t MAP_MCE_NS_ABORT_IND = 80;

// --- Application-parameter tags (MAP 1.x) -----------------------------------------

inline constexpr uint8_t MAP_MCE_TAG_MAX_LIST_COUNT = 1;
inline constexpr uint8_t MAP_MCE_TAG_LIST_START_OFFSET = 2;
inline constexpr uint8_t MAP_MCE_TAG_FILTER_MESSAGE_TYPE = 3;
inline constexpr uint8_t MAP_MCE_TAG_FILTER_PERIOD_BEGIN = 4;
inline constexpr uint8_t MAP_MCE_TAG_FILTER_PERIOD_END = 5;
inline constexpr uint8_t MAP_MCE_TAG_FILTER_READ_STATUS = 6;
inline constexpr uint8_t MAP_MCE_TAG_FILTER_RECIPIENT = 7;
inline constexpr uint8_t MAP_MCE_TAG_FILTER_ORIGINATOR = 8;
inline constexpr uint8_t MAP_MCE_TAG_FILTER_PRIORITY = 9;
inline constexpr uint8_t MAP_MCE_TAG_ATTACHMENT = 10;
inline constexpr uint8_t MAP_MCE_TAG_TRANSPARENT = 11;
inline constexpr uint8_t MAP_MCE_TAG_RETRY = 12;
inline constexpr uint8_t MAP_MCE_TAG_NEW_MESSAGE = 13;
inline constexpr uint8_t MAP_MCE_TAG_NOTIFICATION_STATUS = 14;
inline constexpr uint8_t MAP_MCE_TAG_MAS_INSTANCE_ID = 15;
inline constexpr uint8_t MAP_MCE_TAG_PARAMETER_MASK = 16;
inline constexpr uint8_t MAP_MCE_TAG_FOLDER_LISTING_SIZE = 17;
inline constexpr uint8_t MAP_MCE_TAG_MESSAGES_LISTING_SIZE = 18;
inline constexpr uint8_t MAP_MCE_TAG_SUBJECT_LENGTH = 19;
inline constexpr uint8_t MAP_MCE_TAG_CHARSET = 20;
inline constexpr uint8_t MAP_MCE_TAG_FRACTION_REQUEST = 21;
inline constexpr uint8_t MAP_MCE_TAG_FRACTION_DELIVER = 22;
inline constexpr uint8_t MAP_MCE_TAG_STATUS_INDICATOR = 23;
inline constexpr uint8_t MAP_MCE_TAG_STATUS_VALUE = 24;
inline constexpr uint8_t MAP_MCE_TAG_MSE_TIME = 25;
inline constexpr uint8_t MAP_MCE_TAG_LAST = 25;

// --- Records -----------------------------------------------------------------------

// A header value: bytes and their count. Text (a Name) is 8-bit; the length
// counts the terminating zero when one is to be sent.
struct MAP_MCE_HEADER {
  uint8_t* value;
  uint16_t length;
};

// Application parameters with a presence mask: bit k-1 of PresenceMask is set
// when tag k is present; only present fields are meaningful. Text values of a
// parsed record point into the received packet.
struct MAP_MCE_APPL_PARAMS {
  uint32_t ParameterMask;        // tag 16
  uint16_t MaxListCount;         // tag 1
  uint16_t ListStartOffset;      // tag 2
  uint16_t FolderListingSize;    // tag 17
  uint16_t MessagesListingSize;  // tag 18
  uint32_t PresenceMask;
  MAP_MCE_HEADER FilterPeriodBegin;  // tag 4
  MAP_MCE_HEADER FilterPeriodEnd;    // tag 5
  MAP_MCE_HEADER FilterRecipient;    // tag 7
  MAP_MCE_HEADER FilterOriginator;   // tag 8
  MAP_MCE_HEADER MSETime;            // tag 25
  uint8_t FilterMessageType;         // tag 3
  uint8_t FilterReadStatus;          // tag 6
  uint8_t FilterPriority;            // tag 9
  uint8_t Attachment;                // tag 10
  uint8_t Transparent;               // tag 11
  uint8_t Retry;                     // tag 12
  uint8_t NewMessage;                // tag 13
  uint8_t NotificationStatus;        // tag 14
  uint8_t MASInstanceID;             // tag 15
  uint8_t SubjectLength;             // tag 19
  uint8_t Charset;                   // tag 20
  uint8_t FractionRequest;           // tag 21
  uint8_t FractionDeliver;           // tag 22
  uint8_t StatusIndicator;           // tag 23
  uint8_t StatusValue;               // tag 24
};

// The profile copies the record whole: 112 bytes with 8-byte pointers.
static_assert(sizeof(void*) != 8 || sizeof(MAP_MCE_APPL_PARAMS) == 112);

inline constexpr uint32_t MAP_MCE_APPL_PARAM_BIT(uint8_t tag) {
  return (tag >= 1 && tag <= MAP_MCE_TAG_LAST) ? (1u << (tag - 1)) : 0u;
}
inline void MAP_MCE_SET_APPL_PARAM(MAP_MCE_APPL_PARAMS* params, uint8_t tag) {
  params->PresenceMask |= MAP_MCE_APPL_PARAM_BIT(tag);
}
inline bool MAP_MCE_HAS_APPL_PARAM(const MAP_MCE_APPL_PARAMS* params, uint8_t tag) {
  return params != nullptr && (params->PresenceMask & MAP_MCE_APPL_PARAM_BIT(tag)) != 0;
}

// A request as the caller gives it; also the record of received data in
// events.
struct MAP_MCE_REQUEST {
  MAP_MCE_HEADER* name;
  MAP_MCE_HEADER* body;
  MAP_MCE_APPL_PARAMS* appl_params;
  uint8_t setpath_mode;  // MAP_MCE_SETPATH_*
};

// Connect parameters of the message client.
struct MAP_MCE_CONNECT_PARAMS {
  uint8_t* device_address;  // 6 bytes, least significant first
  uint16_t max_packet_length;
  uint8_t server_channel;  // the phone's MAS RFCOMM channel
};

// Connect record of events MAP_MCE_CONNECT_CNF and MAP_MCE_NS_CONNECT_IND.
struct MAP_MCE_CONNECT_INFO {
  uint8_t* device_address;  // 6 bytes
  uint16_t max_packet_length;
  uint8_t reserved;  // 0
};

static_assert(sizeof(void*) != 8 || sizeof(MAP_MCE_CONNECT_INFO) == 16);

// The handle record handed to the application callback.
struct MAP_MCE_HANDLE_INFO {
  uint32_t service_type;  // MAP_MCE_SERVICE_*
  uint8_t instance;
};

// Application callback: (handle record, event, result, data, length). The
// data point to a pointer-sized slot that holds the address of the event's
// record: a MAP_MCE_CONNECT_INFO for events 1 and 16 (length = its size), a
// MAP_MCE_REQUEST for every other event (length = the number of Name, Body /
// End of Body and Application Parameters headers found). A request record
// always points to a name, a body and an application-parameter record; what
// was not received is empty. The return value is not used.
typedef uint16_t (*MAP_MCE_EVENT_NOTIFY_CB)(MAP_MCE_HANDLE_INFO* handle, uint8_t event,
                                            uint16_t result, void* data, uint16_t length);

// --- Operations -----------------------------------------------------------------------

uint16_t BT_map_mce_init(void);
uint16_t BT_map_mce_shutdown(void);
// Starts the instance of the service type; writes its handle (0).
uint16_t BT_map_mce_start(uint32_t service_type, MAP_MCE_EVENT_NOTIFY_CB callback, uint8_t* handle);
// Stops it; with a transport up the stop completes when the transport ends.
uint16_t BT_map_mce_stop(uint32_t service_type, uint8_t* handle);

// Message client: transport and OBEX connection (MAP_MCE_CONNECT_CNF follows).
uint16_t BT_map_mce_connect(uint8_t* handle, const MAP_MCE_CONNECT_PARAMS* params);
uint16_t BT_map_mce_disconnect(uint8_t* handle);
uint16_t BT_map_mce_transport_close(uint8_t* handle);

// Requests of a connected message client.
uint16_t BT_map_mce_update_inbox(uint8_t* handle);
uint16_t BT_map_mce_set_folder(uint8_t* handle, const MAP_MCE_REQUEST* request);
uint16_t BT_map_mce_get_folder_listing(uint8_t* handle, const MAP_MCE_REQUEST* request);
uint16_t BT_map_mce_get_messages_listing(uint8_t* handle, const MAP_MCE_REQUEST* request);
uint16_t BT_map_mce_get_message(uint8_t* handle, const MAP_MCE_REQUEST* request);
uint16_t BT_map_mce_set_message_status(uint8_t* handle, const MAP_MCE_REQUEST* request);
// Sends the first part of the message body that fits into one packet and
// writes its length to *sent_out. The PUT carries the final bit only when
// more is 0 and the whole body fitted; otherwise the phone's continue is
// answered with BT_map_mce_send_request (event 11) carrying the rest.
uint16_t BT_map_mce_push_message(uint8_t* handle, const MAP_MCE_REQUEST* request, uint8_t more,
                                 uint16_t* sent_out);
uint16_t BT_map_mce_set_ntf_registration(uint8_t* handle, const MAP_MCE_REQUEST* request);

// Continues an operation after a continue response: events 7, 8, 9 send the
// next GET; events 5, 10, 11 send the next part of (*request)->body, from
// its start, with the same fit rule as a push. request may be null.
uint16_t BT_map_mce_send_request(uint8_t* handle, uint8_t event, MAP_MCE_REQUEST** request,
                                 uint8_t more, uint16_t* sent_out);
uint16_t BT_map_mce_abort(uint8_t* handle);
// Notification server: answers event 16 (the phone's CONNECT) or event 20
// (an event-report packet).
uint16_t BT_map_mce_send_response(uint8_t* handle, uint8_t event, uint8_t response_code);

// --- Application parameters and received headers ----------------------------------------

// Builds one heap block (BT_os_mem_alloc) with the entries of every present
// tag and sets *header to {block, length, 0x4C}; the caller frees the block.
// Returns 0, or 0xFFFF when a text value is longer than 255 bytes or null
// with a length, or when no memory is left.
uint16_t map_mce_build_appl_params(const MAP_MCE_APPL_PARAMS* params, OBEX_HEADER* header);
// Fills *params from an Application Parameters header. Returns 0 or 0xFFFF.
uint16_t map_mce_parse_appl_params(const OBEX_HEADER* header, MAP_MCE_APPL_PARAMS* params);
// Splits the headers of a received packet into at most 6 entries. False
// when a header does not fit what is left of the packet (the entries before
// it are kept); headers after the sixth are not looked at.
inline constexpr uint8_t MAP_MCE_MAX_RX_HEADERS = 6;
bool map_mce_parse_headers(uint8_t* data, uint16_t length, OBEX_HEADER* headers, uint8_t* count);

// --- Diagnostics for tests -----------------------------------------------------------------

// The state (MAP_MCE_STATE_NOT_INIT when not initialised) and operation of an
// instance of the service type, its connection ID and maximum packet length.
uint8_t BT_map_mce_get_state(uint32_t service_type);
uint8_t BT_map_mce_get_operation(uint32_t service_type);
uint32_t BT_map_mce_get_connection_id(uint32_t service_type);
uint16_t BT_map_mce_get_max_packet_length(uint32_t service_type);
// Tear-down for tests: clears everything and destroys the MAP mutex.
void BT_map_mce_testing_reset(void);
