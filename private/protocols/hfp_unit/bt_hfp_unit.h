// HFP hands-free unit of the protocol stack.
//
// The unit is the hands-free side of the Hands-Free Profile 1.6. It owns one
// RFCOMM link to an audio gateway (a phone): it either accepts the gateway's
// link on its own server channel or opens a link to the gateway's channel,
// runs the service-level connection procedure on it (AT+BRSF, AT+BAC,
// AT+CIND=?, AT+CIND?, AT+CMER, AT+CHLD=?), sends the AT commands its user
// asks for, parses the gateway's responses with the AT parser and reports
// everything to one application callback as numbered events.
//
// Threads: API calls come from any thread. Events are reported on the RFCOMM
// layer's threads (open/accept task, read task, write task) and, for timer
// expiries, on the stack's write task, always with the unit's mutex released,
// so the callback may call the unit's API. Event data is valid only during
// the callback.
//
// Start-up: BT_hfp_unit_init once, then BT_hfp_unit_start (arms the accept on
// the unit's server channel). The unit has exactly one instance; its handle
// is always 0.
#pragma once

#include <cstdint>

#include "private/protocols/at_parser/bt_at_parser.h"

// --- Results (family HFP_UNIT_ERR_*) ----------------------------------------

inline constexpr uint16_t HFP_UNIT_ERR_MUTEX_INIT_FAILED = 0x5501;
inline constexpr uint16_t HFP_UNIT_ERR_LOCK_FAILED = 0x5503;
inline constexpr uint16_t HFP_UNIT_ERR_UNLOCK_FAILED = 0x5504;
inline constexpr uint16_t HFP_UNIT_ERR_INVALID_PARAMETER = 0x5511;
inline constexpr uint16_t HFP_UNIT_ERR_INVALID_STATE = 0x5512;
inline constexpr uint16_t HFP_UNIT_ERR_ACCEPT_FAILED = 0x5513;
inline constexpr uint16_t HFP_UNIT_ERR_COMMAND_PENDING = 0x5515;
inline constexpr uint16_t HFP_UNIT_ERR_STOP_PENDING = 0x5517;
// Error results carried by completion events.
inline constexpr uint16_t HFP_UNIT_ERR_AT_ERROR = 0x5518;
inline constexpr uint16_t HFP_UNIT_ERR_AT_BLACKLISTED = 0x5519;
inline constexpr uint16_t HFP_UNIT_ERR_AT_BUSY = 0x551A;
inline constexpr uint16_t HFP_UNIT_ERR_AT_DELAYED = 0x551B;
inline constexpr uint16_t HFP_UNIT_ERR_AT_NO_ANSWER = 0x551C;
inline constexpr uint16_t HFP_UNIT_ERR_AT_NO_CARRIER = 0x551D;
inline constexpr uint16_t HFP_UNIT_ERR_SLC_TIMEOUT = 0x551E;
// A link that went away (or failed) carries the stack's generic failure.
inline constexpr uint16_t HFP_UNIT_ERR_LINK_LOST = 0xFFFF;

// --- AT command codes (rows of the command table) ----------------------------

typedef uint8_t HFP_UNIT_AT_COMMAND;

inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_BRSF = 0;       // AT+BRSF=<features> (set-up only)
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_CIND_TEST = 1;  // AT+CIND=?
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_CIND_READ = 2;  // AT+CIND?
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_CMER = 3;       // AT+CMER=3,0,0,1
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_CHLD_TEST = 4;  // AT+CHLD=?
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_CHUP = 5;       // AT+CHUP
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_ANSWER = 6;     // ATA
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_CHLD_0 = 7;     // AT+CHLD=0
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_CHLD_1 = 8;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_CHLD_2 = 9;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_CHLD_3 = 10;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_CHLD_4 = 11;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_CLIP_ENABLE = 12;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_CLIP_DISABLE = 13;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_CCWA_ENABLE = 14;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_CCWA_DISABLE = 15;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_BVRA_ENABLE = 16;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_BVRA_DISABLE = 17;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_NREC_DISABLE = 18;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_BINP = 19;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_REDIAL = 20;       // AT+BLDN
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_DIAL = 21;         // ATD<number>;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_MEMORY_DIAL = 22;  // ATD><location>;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_VGS = 23;          // AT+VGS=<gain>
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_VGM = 24;          // AT+VGM=<gain>
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_VTS = 25;  // AT+VTS=<c>, one per DTMF character
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_CNUM = 26;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_BTRH_READ = 27;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_COPS_FORMAT = 28;  // AT+COPS=3,0
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_COPS_READ = 29;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_CLCC = 30;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_BTRH_0 = 31;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_BTRH_1 = 32;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_BTRH_2 = 33;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_CMEE_ENABLE = 34;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_CMEE_DISABLE = 35;
inline constexpr HFP_UNIT_AT_COMMAND ADV_CHLDV = 36;        // AT+CHLD=<two digits>
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_BIA = 37;  // AT+BIA=<data>
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_BAC = 38;  // AT+BAC=<codecs> (set-up)
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_BCC = 39;  // AT+BCC
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_BCS = 40;  // AT+BCS=<codec id>
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_COMMAND_COUNT = 41;
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_SEND_STRING = 224;  // the caller's raw line
inline constexpr HFP_UNIT_AT_COMMAND HFP_UNIT_AT_NONE = 255;      // no command outstanding

// Size of the buffer in which commands with user data are built.
inline constexpr uint16_t HFP_UNIT_CMD_BUFFER_SIZE = 48;

// --- Events ------------------------------------------------------------------

inline constexpr uint8_t HFP_UNIT_CONNECT_CNF = 1;     // outgoing SLC up, or failed (address)
inline constexpr uint8_t HFP_UNIT_CONNECT_IND = 2;     // incoming SLC up (address)
inline constexpr uint8_t HFP_UNIT_DISCONNECT_CNF = 3;  // local disconnect finished (address)
inline constexpr uint8_t HFP_UNIT_DISCONNECT_IND = 4;  // link closed by the gateway (address)
inline constexpr uint8_t HFP_UNIT_STOP_CNF = 5;
inline constexpr uint8_t HFP_UNIT_RING_IND = 17;
inline constexpr uint8_t HFP_UNIT_CLIP_IND = 18;           // keyword data
inline constexpr uint8_t HFP_UNIT_CCWA_IND = 19;           // keyword data
inline constexpr uint8_t HFP_UNIT_CALLSETUP_IND = 20;      // 1 byte
inline constexpr uint8_t HFP_UNIT_CALL_INACTIVE_IND = 21;  // 1 byte
inline constexpr uint8_t HFP_UNIT_CALL_ACTIVE_IND = 22;    // 1 byte (none after set-up)
inline constexpr uint8_t HFP_UNIT_SEND_DTMF_CNF = 23;
inline constexpr uint8_t HFP_UNIT_CHLD_CNF = 24;
inline constexpr uint8_t HFP_UNIT_HANGUP_CNF = 25;
inline constexpr uint8_t HFP_UNIT_DIAL_CNF = 26;
inline constexpr uint8_t HFP_UNIT_ANSWER_CNF = 27;
inline constexpr uint8_t HFP_UNIT_ERROR_IND = 33;  // error result with nothing outstanding
inline constexpr uint8_t HFP_UNIT_BSIR_IND = 34;
inline constexpr uint8_t HFP_UNIT_VGM_IND = 35;
inline constexpr uint8_t HFP_UNIT_VGS_IND = 36;
inline constexpr uint8_t HFP_UNIT_BVRA_IND = 37;
inline constexpr uint8_t HFP_UNIT_BINP_IND = 38;
inline constexpr uint8_t HFP_UNIT_SERVICE_IND = 39;
inline constexpr uint8_t HFP_UNIT_SIGNAL_IND = 40;
inline constexpr uint8_t HFP_UNIT_ROAM_IND = 41;
inline constexpr uint8_t HFP_UNIT_BATTCHG_IND = 42;
inline constexpr uint8_t HFP_UNIT_PEER_IND_STATUS_CNF = 43;
inline constexpr uint8_t HFP_UNIT_PEER_IND_STATUS_IND = 44;  // 8 indicator values
inline constexpr uint8_t HFP_UNIT_OK_IND = 45;               // OK with nothing outstanding
inline constexpr uint8_t HFP_UNIT_BVRA_ENABLE_CNF = 49;
inline constexpr uint8_t HFP_UNIT_BVRA_DISABLE_CNF = 50;
inline constexpr uint8_t HFP_UNIT_NREC_CNF = 51;
inline constexpr uint8_t HFP_UNIT_CLIP_CNF = 52;
inline constexpr uint8_t HFP_UNIT_CCWA_CNF = 53;
inline constexpr uint8_t HFP_UNIT_BINP_CNF = 54;
inline constexpr uint8_t HFP_UNIT_VGM_CNF = 55;
inline constexpr uint8_t HFP_UNIT_VGS_CNF = 56;
inline constexpr uint8_t HFP_UNIT_BTRH_IND = 65;
inline constexpr uint8_t HFP_UNIT_CNUM_IND = 66;
inline constexpr uint8_t HFP_UNIT_COPS_IND = 67;
inline constexpr uint8_t HFP_UNIT_CLCC_IND = 68;
inline constexpr uint8_t HFP_UNIT_CALLHELD_IND = 69;   // 1 byte
inline constexpr uint8_t HFP_UNIT_CME_ERROR_IND = 70;  // keyword data
inline constexpr uint8_t HFP_UNIT_CMEE_CNF = 71;
inline constexpr uint8_t HFP_UNIT_CNUM_CNF = 72;
inline constexpr uint8_t HFP_UNIT_COPS_SET_CNF = 73;
inline constexpr uint8_t HFP_UNIT_ADV_CHLDV_CNF = 74;
inline constexpr uint8_t HFP_UNIT_COPS_CNF = 75;
inline constexpr uint8_t HFP_UNIT_CLCC_CNF = 76;
inline constexpr uint8_t HFP_UNIT_SEND_BTRH_CNF = 77;
inline constexpr uint8_t HFP_UNIT_BIA_CNF = 78;
inline constexpr uint8_t HFP_UNIT_BAC_CNF = 79;
inline constexpr uint8_t HFP_UNIT_BCC_CNF = 80;
inline constexpr uint8_t HFP_UNIT_BCS_CNF = 81;
inline constexpr uint8_t HFP_UNIT_BCS_IND = 82;           // keyword data
inline constexpr uint8_t HFP_UNIT_SEND_STRING_CNF = 224;  // raw line written: caller's data, bytes
inline constexpr uint8_t HFP_UNIT_INVALID_RESPONSE_IND = 225;  // unparsed response: its raw text
inline constexpr uint8_t HFP_UNIT_EVENT_NONE = 255;

// Data of the events that report a parsed response. `result`'s token offsets
// refer to `text`; `text_length` holds the text's length (the upper bits are
// always 0).
struct HFP_UNIT_KEYWORD_DATA {
  const AT_PARSER_RESULT* result;
  const uint8_t* text;
  uint64_t text_length;
};
static_assert(sizeof(HFP_UNIT_KEYWORD_DATA) == 24);

// Application callback: (instance handle, always 0; event; result; data;
// data length). The return value is not used.
typedef uint16_t (*HFP_UNIT_EVENT_NOTIFY_CB)(uint32_t instance, uint8_t event, uint16_t result,
                                             const void* data, uint16_t length);

struct HFP_UNIT_START_PARAMS {
  const char* supported_features;   // decimal text, 1 to 4 digits
  const char* codec_list;           // "1,2" style, sent after AT+BAC=; may be null
  uint16_t supported_features_len;  // 1 to 4
  uint16_t codec_list_len;          // below 41 (0: no codec negotiation)
  uint8_t rfcomm_server_channel;    // the unit accepts here
};

// --- API -----------------------------------------------------------------------

// Stores the callback and creates the unit's mutex. 0, 0x5511 (null), 0x5501,
// or 0x5512 when already initialised.
uint16_t BT_hfp_unit_init(HFP_UNIT_EVENT_NOTIFY_CB callback);

// Arms the accept on the server channel and starts the unit. 0, 0x5511
// (features not 1-4 decimal digits, codec list of 41 or more characters or
// not digits and commas), 0x5512 (not initialised or already started),
// 0x5513 (accept refused).
uint16_t BT_hfp_unit_start(const HFP_UNIT_START_PARAMS* params);

// Stops the unit. 0 when no link was in use (no event follows); 0x5517 when
// the link is being closed: HFP_UNIT_STOP_CNF follows. 0x5512 when not
// started.
uint16_t BT_hfp_unit_stop(void);

// Opens the link to the gateway (address: 6 bytes, least significant first)
// on its RFCOMM channel and runs the service-level connection; the outcome
// arrives as HFP_UNIT_CONNECT_CNF. 0, 0x5511, 0x5512 (not started, or the
// instance is in use), or the RFCOMM layer's refusal.
uint16_t BT_hfp_unit_connect(const uint8_t* address, uint8_t rfcomm_channel);

// Closes an established service-level connection; HFP_UNIT_DISCONNECT_CNF
// follows. 0, 0x5511 (handle not 0), 0x5512 (not connected), or the RFCOMM
// layer's refusal.
uint16_t BT_hfp_unit_disconnect(uint32_t instance);

// Sends one command of codes 1 to 25, or a raw line (code 224). Results: 0
// (written; the completion event follows), 0x5511 (bad handle or data),
// 0x5512 (not connected, or a code outside the range), 0x5515 (a command, or
// a raw line, is still outstanding), or the RFCOMM write's refusal.
// Data is checked before anything is built: dial numbers 0-9 * # + A-D (or
// '>' and digits), memory locations and gains digits, DTMF characters
// 0-9 * # A-D, raw lines printable ASCII with CR/LF only as final terminator.
// A raw line is not copied: the caller keeps it valid until
// HFP_UNIT_SEND_STRING_CNF.
uint16_t BT_hfp_unit_service_request(uint32_t instance, uint8_t command, const uint8_t* data,
                                     uint8_t length);
// Codes 26 to 36 (36, ADV_CHLDV, with two digits).
uint16_t BT_hfp_unit_service_request_1_5(uint32_t instance, uint8_t command, const uint8_t* data,
                                         uint8_t length);
// Codes 37 to 40 (37, 38 and 40 with data: digits and commas).
uint16_t BT_hfp_unit_service_request_1_6(uint32_t instance, uint8_t command, const uint8_t* data,
                                         uint8_t length);
// The serial of the last service request the unit wrote (0: none yet).
uint32_t BT_hfp_unit_last_request(void);
// Gives up waiting for the gateway's answer to service request `serial`
// when it is still the outstanding one, so the next request can be written;
// an answer that comes later is taken as unsolicited. 0, or 0x5512 when that
// request is no longer outstanding.
uint16_t BT_hfp_unit_abandon_request(uint32_t serial);

// Sends AT+BCS=<codec id in decimal>; HFP_UNIT_BCS_CNF follows.
uint16_t BT_hfp_unit_codec_confirm(uint32_t instance, uint8_t codec_id);
