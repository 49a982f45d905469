/*
 * qev_client_sdk.h: the public interface of libqev_client_sdk.so, the client
 * library of the Qev audio service. C and C++.
 *
 * Two ways in:
 *
 *  - The profile functions (QevProfile...): call QevProfileInitialize once with
 *    an event callback and a response time-out, reserve a device's profiles,
 *    then drive calls and messages; QevProfileUninitialize at the end. Every
 *    function returns a QEV_SDK_ERR_ result code (0 success). The hands-free
 *    and message functions act on the lowest-addressed device the application
 *    has reserved and return once the phone has completed the request.
 *
 *  - The object interface (QevSdkIf, C++: GetQEVdllInterface; C:
 *    GetQEVdllInterface_C with the SdkInit_C, SdkClientMessage_C and
 *    SdkClose_C functions): raw SDK messages in and out.
 *
 * Build against an installed library (cmake --install BUILD --prefix PREFIX):
 *   pkg-config: PKG_CONFIG_PATH=PREFIX/lib/pkgconfig (the multiarch libdir on
 *               Debian, e.g. lib/x86_64-linux-gnu/pkgconfig), then
 *               cc app.c $(pkg-config --cflags --libs qev_client_sdk)
 *   CMake:      find_package(qev_client_sdk CONFIG REQUIRED) with
 *               CMAKE_PREFIX_PATH=PREFIX, then
 *               target_link_libraries(app PRIVATE qev_client_sdk::qev_client_sdk)
 * Outside the system's library folders the program finds the library at run
 * time through its rpath (-Wl,-rpath,PREFIX/lib..., which the CMake package
 * sets for you) or LD_LIBRARY_PATH.
 *
 * Reaching the service: the library connects to the service's two pipes under
 * $QEV_RUNTIME_DIR/pipe/ (default $XDG_RUNTIME_DIR/qev, else /tmp/qev-UID), so
 * an application must see the same QEV_RUNTIME_DIR as the service. Loading
 * the library reads its trace level ("DebugLevel") from the settings store
 * under $QEV_ROOT (default $XDG_STATE_HOME/qev, else ~/.local/state/qev).
 *
 * Threads: the event callback (QevProfileEventCallback, and SdkCallback of the
 * object interface) runs on the library's own message thread, one message at
 * a time, and must return before the next message is delivered. A profile
 * function called from inside the callback would wait for a response only
 * that thread can deliver: it returns QEV_SDK_ERR_DEV_NOT_RDY (14) at once
 * and sends nothing. Hand work to another thread instead. Application threads
 * may call the profile functions concurrently; the library runs one exchange
 * with the service at a time.
 *
 * Messages handed to callbacks belong to the library and are valid during the
 * call only; copy what you keep. Records, entries and data blocks returned by
 * the profile functions stay valid until the next profile function that sends
 * a command, or QevProfileUninitialize.
 *
 * Every multi-byte field of a message body is little-endian.
 */
#ifndef QEV_CLIENT_SDK_H
#define QEV_CLIENT_SDK_H

#include <stdint.h>

#if defined(__GNUC__)
#define QEV_SDK_API __attribute__((visibility("default")))
#else
#define QEV_SDK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Identifiers and result codes -------------------------------------- */
/* (Code that has these from the library's common headers defines
 * QEV_CLIENT_SDK_OMIT_CONSTANTS first.) */
#ifndef QEV_CLIENT_SDK_OMIT_CONSTANTS

/* Result codes. Every profile function returns one of these;
 * QevProfileResultName gives a code's name. Besides the results listed at
 * each function:
 *   2  the library could not start (QevProfileInitialize: the service is not
 *      running, or its pipes are not under this QEV_RUNTIME_DIR);
 *   4  QevProfileInitialize has not been called (or the library is closed);
 *   6  a response arrived that could not be read;
 *   9  a null pointer or an empty text where one is required, or a dial
 *      number or DTMF text with a character outside its set;
 *   14 no response within the time-out of QevProfileInitialize, the
 *      connection to the service was lost, or the call came from inside the
 *      event callback;
 *   20 a hands-free or message request that the phone did not complete
 *      (the service's 242 event, or the connection was lost while waiting).
 * 1, 21 and 22 are not returned. */
#define QEV_SDK_ERR_NONE 0u
#define QEV_SDK_ERR_WAIT_FAILED 1u
#define QEV_SDK_ERR_INIT_FAIL 2u
#define QEV_SDK_ERR_CLOSE_FAIL 3u
#define QEV_SDK_ERR_SDK_NOT_RDY 4u
#define QEV_SDK_VER_MISMATCH 5u
#define QEV_SDK_INVALID_MSG 6u
#define QEV_SDK_ERR_UNKNOWN_MSG_ID 7u
#define QEV_SDK_ERR_UNKNOWN_PARM 8u
#define QEV_SDK_ERR_BAD_PARM 9u
#define QEV_SDK_ERR_NOT_IMPLEMENTED 10u
#define QEV_SDK_ERR_QUEUE_FULL 11u
#define QEV_SDK_ERR_UNKNOWN_DEV 12u
#define QEV_SDK_ERR_DEV_EXITS 13u
#define QEV_SDK_ERR_DEV_NOT_RDY 14u
#define QEV_SDK_ERR_BAD_PRF_ID 15u
#define QEV_SDK_ERR_PRF_NA 16u
#define QEV_SDK_ERR_PRF_EXITS 17u
#define QEV_SDK_ERR_PRF_NOT_RESERVED 18u
#define QEV_SDK_ERR_PRF_RESERVED 19u
#define QEV_SDK_ERR_INVALID_PRF_COMMAND 20u
#define QEV_SDK_ERR_NO_MEMORY 23u

/* Commands (application to service). */
#define QEV_SDK_CMD_DEBUG 0x10000001u
#define QEV_SDK_CMD_GET_VERSION_MSGVER 0x10000002u
#define QEV_SDK_CMD_GET_DEVICE 0x10000003u
#define QEV_SDK_CMD_PRF_INST_LST 0x10000004u
#define QEV_SDK_CMD_PRF_INST_GET 0x10000005u
#define QEV_SDK_CMD_PRF_INST_CMD 0x10000006u
#define QEV_SDK_CMD_PRF_INST_REL 0x10000007u
#define QEV_SDK_CMD_QEV_CONTROL 0x10000008u
#define QEV_SDK_CMD_ADD_SDP_SVC_RECORD 0x10000009u
#define QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD 0x1000000Au
#define QEV_SDK_CMD_PRF_INST_SET_TIMEOUT 0x1000000Bu
/* A response carries its command's number with 0x2 as the top digit. */
#define QEV_SDK_RSP_INVALID 0x20000000u

/* Events (service to application). The profile functions' callback gets
 * QEV_SDK_EVT_DEV_EVT, QEV_SDK_EVT_PRF_INST_EVT and QEV_SDK_EVT_PRF_INST_REL;
 * the object interface's callback gets every message. */
#define QEV_SDK_EVT_INVALID 0x40000000u
/* Body: u32 EventType, u32 DataType, u32 DataSize, 4 bytes, pointer to the
 * data (8 bytes). The service sends EventType 2 with no data as the first
 * message of every connection (QEV_SDK_DEBUG_EVT_HELLO); the library hands
 * its object-interface callback EventType 3 with no data when the connection
 * to the service ends (QEV_SDK_DEBUG_EVT_DISCONNECTED). */
#define QEV_SDK_EVT_DEBUG 0x40000001u
/* Body: u32 EvtCode (QEV_SDK_DEV_EVT_), 4 bytes, u64 device address. */
#define QEV_SDK_EVT_DEV_EVT 0x40000002u
/* Body: u64 device address, u32 profile type, u32 event (the profile's
 * QEV_SDK_HFP_EVT_, QEV_SDK_MAP_EVT_, QEV_SDK_A2DP_EVT_ or QEV_SDK_AVRCP_EVT_
 * code), u32 data type (QEV_SDK_EVT_DATA_), 4 bytes, u32 data size, 4 bytes,
 * pointer to the data (8 bytes). */
#define QEV_SDK_EVT_PRF_INST_EVT 0x40000003u
/* Body: u64 device address, u32 profile type, u32 EvtCode (4: the profile
 * left, its reservation is dropped). */
#define QEV_SDK_EVT_PRF_INST_REL 0x40000004u

/* SdkCommandDataType: what a data block carries. */
#define QEV_SDK_DATA_NONE 0u
#define QEV_SDK_DATA_U32 1u
#define QEV_SDK_DATA_STRING 2u
#define QEV_SDK_DATA_BLOCK 3u

#endif /* QEV_CLIENT_SDK_OMIT_CONSTANTS */

/* Profile types (Bluetooth service class numbers). */
#define QEV_SDK_PROFILE_A2DP_SINK 0x110Bu
#define QEV_SDK_PROFILE_AVRCP_CONTROLLER 0x110Fu
#define QEV_SDK_PROFILE_HFP_HANDS_FREE 0x111Eu
#define QEV_SDK_PROFILE_MAP_CLIENT 0x1134u

/* Completion events of a hands-free or message request (PRF_INST_EVT). The
 * library keeps the hands-free ones to itself (the function returns 0 or 20);
 * the message-access ones reach the callback as well. */
#define QEV_SDK_PRF_EVT_NO_RESPONSE 242u
#define QEV_SDK_PRF_EVT_COMPLETED 243u

/* ---- Event codes ----------------------------------------------------------- */
/* Values of these codes are fixed by the service; the same number means
 * different things under different profiles. */

/* QEV_SDK_EVT_DEBUG EventType. */
#define QEV_SDK_DEBUG_EVT_HELLO 2u
#define QEV_SDK_DEBUG_EVT_DISCONNECTED 3u

/* QEV_SDK_EVT_DEV_EVT EvtCode. */
#define QEV_SDK_DEV_EVT_ADDED 1u
#define QEV_SDK_DEV_EVT_REMOVED 2u /* the library drops its reservations */
#define QEV_SDK_DEV_EVT_PROFILE_ADDED 3u

/* QEV_SDK_EVT_PRF_INST_REL EvtCode. */
#define QEV_SDK_PRF_REL_EVT_REMOVED 4u

/* Data type of a QEV_SDK_EVT_PRF_INST_EVT (what its data holds). */
#define QEV_SDK_EVT_DATA_NONE 0u
#define QEV_SDK_EVT_DATA_BYTES 3u        /* a text or byte block, its own size */
#define QEV_SDK_EVT_DATA_CALLER 4u       /* 64 bytes: number (32), name (32) */
#define QEV_SDK_EVT_DATA_CALL_WAITING 5u /* 50 bytes: number (32), type, class, name (16) */
#define QEV_SDK_EVT_DATA_SUBSCRIBER 6u   /* 34 bytes: number (32), type, service */
#define QEV_SDK_EVT_DATA_CALL_LIST                                                     \
  7u                                      /* 55 bytes: index, direction, status, mode, \
                                             multiparty, number (32), type, name (17) */
#define QEV_SDK_EVT_DATA_OPERATOR 8u      /* 18 bytes: mode, format, name (16) */
#define QEV_SDK_EVT_DATA_INDICATORS 9u    /* 8 bytes: indicator values read */
#define QEV_SDK_EVT_DATA_AUDIO_STATUS 10u /* 2 bytes: status of an audio event */

/* Hands-free unit (profile 0x111E) events. Data: none unless noted; "byte"
 * is QEV_SDK_EVT_DATA_BYTES of one byte, "address" of the 6-byte device
 * address. */
#define QEV_SDK_HFP_EVT_CONNECTED 1u       /* address; after QevProfileHfpConnect */
#define QEV_SDK_HFP_EVT_PHONE_CONNECTED 2u /* address; the phone opened the link */
#define QEV_SDK_HFP_EVT_DISCONNECTED 3u    /* address; after QevProfileHfpDisconnect */
#define QEV_SDK_HFP_EVT_LINK_LOST 4u       /* address; lost or closed by the phone */
#define QEV_SDK_HFP_EVT_STOPPED 5u         /* the unit stopped, all links closed */
#define QEV_SDK_HFP_EVT_RING 17u
#define QEV_SDK_HFP_EVT_CALLER 18u       /* QEV_SDK_EVT_DATA_CALLER */
#define QEV_SDK_HFP_EVT_CALL_WAITING 19u /* QEV_SDK_EVT_DATA_CALL_WAITING */
#define QEV_SDK_HFP_EVT_CALLSETUP 20u    /* byte: callsetup indicator */
#define QEV_SDK_HFP_EVT_CALL_ENDED 21u   /* call indicator 0 */
#define QEV_SDK_HFP_EVT_CALL_ACTIVE 22u  /* call indicator 1 */
#define QEV_SDK_HFP_EVT_DTMF_DONE 23u
#define QEV_SDK_HFP_EVT_CHLD_DONE 24u /* hold, merge, ... answered */
#define QEV_SDK_HFP_EVT_HANGUP_DONE 25u
#define QEV_SDK_HFP_EVT_DIAL_DONE 26u /* dial, memory dial, redial answered */
#define QEV_SDK_HFP_EVT_ANSWER_DONE 27u
#define QEV_SDK_HFP_EVT_ERROR 33u             /* ERROR with no command outstanding */
#define QEV_SDK_HFP_EVT_INBAND_RING 34u       /* byte */
#define QEV_SDK_HFP_EVT_MIC_GAIN 35u          /* byte */
#define QEV_SDK_HFP_EVT_SPEAKER_GAIN 36u      /* byte */
#define QEV_SDK_HFP_EVT_VOICE_RECOGNITION 37u /* byte */
#define QEV_SDK_HFP_EVT_VOICE_TAG_NUMBER 38u  /* 32 bytes of text */
#define QEV_SDK_HFP_EVT_SERVICE 39u           /* byte: indicator value */
#define QEV_SDK_HFP_EVT_SIGNAL 40u            /* byte */
#define QEV_SDK_HFP_EVT_ROAM 41u              /* byte */
#define QEV_SDK_HFP_EVT_BATTERY 42u           /* byte */
#define QEV_SDK_HFP_EVT_INDICATORS_DONE 43u
#define QEV_SDK_HFP_EVT_INDICATORS 44u         /* QEV_SDK_EVT_DATA_INDICATORS */
#define QEV_SDK_HFP_EVT_OK 45u                 /* OK with no command outstanding */
#define QEV_SDK_HFP_EVT_RESPONSE_AND_HOLD 65u  /* byte */
#define QEV_SDK_HFP_EVT_SUBSCRIBER 66u         /* QEV_SDK_EVT_DATA_SUBSCRIBER */
#define QEV_SDK_HFP_EVT_OPERATOR 67u           /* QEV_SDK_EVT_DATA_OPERATOR */
#define QEV_SDK_HFP_EVT_CALL_LIST 68u          /* QEV_SDK_EVT_DATA_CALL_LIST */
#define QEV_SDK_HFP_EVT_CALLHELD 69u           /* byte: callheld indicator */
#define QEV_SDK_HFP_EVT_CME_ERROR 70u          /* byte: the error number */
#define QEV_SDK_HFP_EVT_CODEC 82u              /* byte: the codec the phone chose */
#define QEV_SDK_HFP_EVT_AUDIO_ESTABLISHED 108u /* QEV_SDK_EVT_DATA_AUDIO_STATUS */
#define QEV_SDK_HFP_EVT_AUDIO_RELEASED 109u    /* QEV_SDK_EVT_DATA_AUDIO_STATUS */
#define QEV_SDK_HFP_EVT_AUDIO_FAILED 110u      /* QEV_SDK_EVT_DATA_AUDIO_STATUS */
#define QEV_SDK_HFP_EVT_TEXT_SENT 224u         /* bytes: a command the unit wrote */
#define QEV_SDK_HFP_EVT_TEXT_UNKNOWN 225u      /* bytes: a reply the unit did not know */
#define QEV_SDK_HFP_EVT_PROFILE_ARRIVED 240u
#define QEV_SDK_HFP_EVT_NO_RESPONSE QEV_SDK_PRF_EVT_NO_RESPONSE /* 242 */
#define QEV_SDK_HFP_EVT_COMPLETED QEV_SDK_PRF_EVT_COMPLETED     /* 243 */
#define QEV_SDK_HFP_EVT_QUERIES_FAILED    \
  244u /* after a connect: both follow-up \
          queries failed */
#define QEV_SDK_HFP_EVT_NOT_SUPPORTED       \
  245u /* the phone refused a multiparty or \
          response-and-hold command */
/* Other codes below 240 are the unit's acknowledgements of its own set-up
 * commands; an application may ignore them. */

/* Message access client (profile 0x1134) events. Listing and message events
 * carry the phone's response (QEV_SDK_EVT_DATA_BYTES). */
#define QEV_SDK_MAP_EVT_CONNECTED 1u
#define QEV_SDK_MAP_EVT_DISCONNECTED 2u
#define QEV_SDK_MAP_EVT_TRANSPORT_CLOSED 3u
#define QEV_SDK_MAP_EVT_TRANSPORT_LOST 4u /* the phone closed it */
#define QEV_SDK_MAP_EVT_INBOX_UPDATED 5u
#define QEV_SDK_MAP_EVT_FOLDER_SET 6u
#define QEV_SDK_MAP_EVT_FOLDER_LISTING 7u
#define QEV_SDK_MAP_EVT_MESSAGES_LISTING 8u
#define QEV_SDK_MAP_EVT_MESSAGE 9u
#define QEV_SDK_MAP_EVT_STATUS_SET 10u
#define QEV_SDK_MAP_EVT_MESSAGE_PUSHED 11u
#define QEV_SDK_MAP_EVT_NOTIFICATIONS_SET 12u
#define QEV_SDK_MAP_EVT_NOTIFY_CONNECTED \
  16u /* the phone connected to our      \
         notification server */
#define QEV_SDK_MAP_EVT_NOTIFY_DISCONNECTED 17u
#define QEV_SDK_MAP_EVT_NOTIFY_TRANSPORT_CLOSED 18u
#define QEV_SDK_MAP_EVT_EVENT_REPORT 20u /* a new-message (or other) report */
#define QEV_SDK_MAP_EVT_ABORTED 64u
#define QEV_SDK_MAP_EVT_NO_RESPONSE QEV_SDK_PRF_EVT_NO_RESPONSE /* 242 */
#define QEV_SDK_MAP_EVT_COMPLETED QEV_SDK_PRF_EVT_COMPLETED     /* 243 */

/* A2DP sink (profile 0x110B) events; no data. */
#define QEV_SDK_A2DP_EVT_DISCONNECTED 1u
#define QEV_SDK_A2DP_EVT_CONNECTED 2u
#define QEV_SDK_A2DP_EVT_STREAM_STOPPED 3u
#define QEV_SDK_A2DP_EVT_STREAM_STARTED 4u

/* AVRCP controller (profile 0x110F) events; no data. */
#define QEV_SDK_AVRCP_EVT_CONNECTED 1u
#define QEV_SDK_AVRCP_EVT_DISCONNECTED 2u

/* ---- Records that cross the interface ----------------------------------- */

/* Profile filter of QevProfileGetDeviceList: count profile types. */
typedef struct QevProfileFilter {
  uint32_t count;
  uint32_t reserved;
  const uint32_t* types;
} QevProfileFilter;

/* One device of QevProfileGetDeviceList. */
typedef struct QevDeviceRecord {
  uint64_t address;
  uint32_t tag;  /* 0x1234 */
  char name[81]; /* zero-terminated */
  uint8_t pad[3];
} QevDeviceRecord;

/* One profile instance of QevProfileGetDeviceProfileList. */
typedef struct QevProfileEntry {
  uint64_t address;
  uint32_t profile_type;
  uint32_t reserved; /* 1 when the instance is reserved */
} QevProfileEntry;

/* Command block of QevProfileSendCommand. */
typedef struct QevCommandBlock {
  uint32_t command;
  uint32_t data_type; /* QEV_SDK_DATA_ */
} QevCommandBlock;

/* Data block, in and out. */
typedef struct QevDataBlock {
  uint32_t size;
  uint32_t reserved;
  void* data;
} QevDataBlock;

/* Status block, out. */
typedef struct QevStatusBlock {
  uint32_t command;   /* as echoed by the service */
  uint32_t status;    /* 0 success, else the service's failure status */
  uint32_t data_type; /* of the returned data */
} QevStatusBlock;

/* ---- Object interface ---------------------------------------------------- */

/* One decoded SDK message: a 2048-byte buffer holding the 24-byte header
 * (u32 identifier, u32 flag, u32 body size, u32 reserved, u64 context), the
 * identifier's body from byte 24, and any tail behind the body. */
struct SdkMessage;

/* Receives every message of the service, on the library's thread. */
typedef void (*SdkCallback)(struct SdkMessage* message);

#ifdef __cplusplus
} /* extern "C" */

class QevSdkIf {
 public:
  virtual uint32_t SdkInit(SdkCallback callback) = 0;
  virtual uint32_t SdkClientMessage(SdkMessage* message) = 0;
  virtual uint32_t SdkClose() = 0;

 protected:
  ~QevSdkIf() = default; /* the library owns the object */
};

/* The library's object, created on first use. */
QEV_SDK_API QevSdkIf* GetQEVdllInterface();

extern "C" {
#else
typedef struct QevSdkIf QevSdkIf;
#endif

QEV_SDK_API QevSdkIf* GetQEVdllInterface_C(void);
QEV_SDK_API uint32_t SdkInit_C(QevSdkIf* sdk, SdkCallback callback);
QEV_SDK_API uint32_t SdkClientMessage_C(QevSdkIf* sdk, struct SdkMessage* message);
QEV_SDK_API uint32_t SdkClose_C(QevSdkIf* sdk);

/* ---- Profile functions ---------------------------------------------------- */

/* The application's event callback: a message identifier (QEV_SDK_EVT_DEV_EVT,
 * QEV_SDK_EVT_PRF_INST_EVT, QEV_SDK_EVT_PRF_INST_REL) and the message body.
 * It runs on the library's message thread (see Threads above): profile
 * functions called from inside it return 14. */
typedef void (*QevProfileEventCallback)(uint32_t message_id, const void* body);

/* Connects to the service. timeout_seconds bounds the wait for each response
 * of the service and is also the service's time-out for a phone's answer to
 * a request: 5 to 4294967 seconds (outside that range the service refuses it
 * and the result is 0x80070057). Results: 0; 9 null callback; 4 already
 * initialised; 2 the service cannot be reached; 14 the service did not
 * answer in time. */
QEV_SDK_API uint32_t QevProfileInitialize(QevProfileEventCallback callback,
                                          uint32_t timeout_seconds);
/* Disconnects and drops every local reservation. 0; 4 not initialised; 3. */
QEV_SDK_API uint32_t QevProfileUninitialize(void);
/* client_version must be 1: any other gives 5 (QEV_SDK_VER_MISMATCH), with
 * the service's version still returned. 0; 9 null out pointer; 4; 14. */
QEV_SDK_API uint32_t QevProfileVersion(uint32_t client_version, uint32_t* server_version);
/* Prints the text in the library's trace (levels 2 error to 5 detail; 7 and
 * above print at 5). A null text does nothing. */
QEV_SDK_API void QevProfileExternalTrace(int32_t level, const char* text);
/* The name of a result code ("QEV_SDK_ERR_BAD_PARM" for 9), or
 * "QEV_SDK_ERR_UNKNOWN_RESULT" for a value that is none. Static text; never
 * null. */
QEV_SDK_API const char* QevProfileResultName(uint32_t result);

/* Devices (phones, headsets) the service knows. device 0 lists every device
 * that passes the filter; any other address gives that device alone (12 when
 * unknown) and the filter is not looked at. The filter pointer is required:
 * count 0 (types unused) passes every device; otherwise a device passes with
 * one of the count profile types. 0; 9 null filter or out pointer; 4; 14. */
QEV_SDK_API uint32_t QevProfileGetDeviceList(uint64_t device, const QevProfileFilter* filter,
                                             QevDeviceRecord** records, uint32_t* count);
/* The profile instances of one device. 0; 12 unknown device; 9; 4; 14. */
QEV_SDK_API uint32_t QevProfileGetDeviceProfileList(uint64_t device, QevProfileEntry** entries,
                                                    uint32_t* count);
/* Reserves a device's profile for this application: its events come to this
 * application's callback, and the profile's functions act on it. 0; 12 no
 * such device; 16 the device has no such profile; 19 another application
 * holds it; 4; 14. */
QEV_SDK_API uint32_t QevProfileReserveProfile(uint64_t device, uint32_t profile_type);
/* 0; 12; 16; 18 this application does not hold it; 4; 14. */
QEV_SDK_API uint32_t QevProfileReleaseProfile(uint64_t device, uint32_t profile_type);
/* Any profile command by number (the generic path; the A2DP and AVRCP
 * commands have no function of their own). Returns the service's result,
 * and for 0x111E and 0x1134 the command's status when that failed; the status
 * and returned data are also written to *status and *data_out. 9 for any null
 * block; 4; 14. It does not wait for the phone's completion. */
QEV_SDK_API uint32_t QevProfileSendCommand(uint64_t device, uint32_t profile_type,
                                           const QevCommandBlock* command, const QevDataBlock* data,
                                           QevStatusBlock* status, QevDataBlock* data_out);

/* Local service records the service offers to phones. 0 or the service's
 * failure; 4; 14. */
QEV_SDK_API uint32_t QevProfileAddHfpSdpRecord(uint8_t channel, uint16_t features);
QEV_SDK_API uint32_t QevProfileAddMapSdpRecord(uint8_t channel, uint16_t goep, uint32_t features);
QEV_SDK_API uint32_t QevProfileRemoveHfpSdpRecord(void);
QEV_SDK_API uint32_t QevProfileRemoveMapSdpRecord(void);

/* Hands-free unit (profile 0x111E) of the lowest reserved device. A dial
 * number holds 0-9 * # + A-D, or '>' and a memory index; DTMF digits 0-9 * #
 * A-D. Each returns once the phone has answered: 0 completed; 20 the phone
 * did not complete it (no answer within the time-out, or it refused); 12
 * nothing is reserved; 18 the lowest reserved device's hands-free profile is
 * not reserved; 9 a bad or empty number; 4; 14; or the service's status for
 * the command (for example 2 when the profile is not connected). */
QEV_SDK_API uint32_t QevProfileHfpConnect(void);
QEV_SDK_API uint32_t QevProfileHfpDisconnect(void);
QEV_SDK_API uint32_t QevProfileHfpDial(const char* number, uint32_t length);
QEV_SDK_API uint32_t QevProfileHfpRedial(void);
QEV_SDK_API uint32_t QevProfileHfpMemoryDial(uint32_t index);
QEV_SDK_API uint32_t QevProfileHfpAcceptCall(void);
QEV_SDK_API uint32_t QevProfileHfpHangup(void);
QEV_SDK_API uint32_t QevProfileHfpMerge(void);
QEV_SDK_API uint32_t QevProfileHfpHoldCall(void);
QEV_SDK_API uint32_t QevProfileHfpSendDTMF(const char* digits, uint32_t length);
QEV_SDK_API uint32_t QevProfileHfpCreateAudioChannel(void);
QEV_SDK_API uint32_t QevProfileHfpRemoveAudioChannel(void);
QEV_SDK_API uint32_t QevProfileHfpRemoveSelfFromConference(void);

/* Message access client (profile 0x1134) of the lowest reserved device.
 * Handles, names and message bodies are counted bytes without a terminator.
 * Results as for the hands-free functions (with 18 for a missing 0x1134
 * reservation); 23 when a block cannot be allocated. Listings and messages
 * arrive as QEV_SDK_MAP_EVT_ events. */
QEV_SDK_API uint32_t QevProfileMapConnect(void);
QEV_SDK_API uint32_t QevProfileMapDisconnect(void);
QEV_SDK_API uint32_t QevProfileMapUpdateInbox(void);
QEV_SDK_API uint32_t QevProfileMapGetMessagesList(void);
QEV_SDK_API uint32_t QevProfileMapGetFolderListing(void);
QEV_SDK_API uint32_t QevProfileMapSetFolder(uint8_t flags, const char* name, uint32_t length);
QEV_SDK_API uint32_t QevProfileMapSetNtfRegistration(uint8_t on);
QEV_SDK_API uint32_t QevProfileMapSetMessageStatus(const char* handle, uint32_t length,
                                                   uint8_t indicator, uint8_t value);
QEV_SDK_API uint32_t QevProfileMapGetMessage(const char* handle, uint32_t length,
                                             uint8_t attachment, uint8_t charset);
QEV_SDK_API uint32_t QevProfileMapSendMessage(const void* data, uint32_t length);
QEV_SDK_API uint32_t QevProfileMapAbort(void);
/* Not implemented: returns QEV_SDK_ERR_NOT_IMPLEMENTED. */
QEV_SDK_API uint32_t QevProfileMapDeleteMessage(const char* handle, uint32_t length);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QEV_CLIENT_SDK_H */
