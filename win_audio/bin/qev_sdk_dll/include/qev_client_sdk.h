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
 * Build: pkg-config --cflags --libs qev_client_sdk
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

/* Result codes. */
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

/* Events (service to application). */
#define QEV_SDK_EVT_INVALID 0x40000000u
#define QEV_SDK_EVT_DEBUG 0x40000001u
/* Body: u32 EvtCode (1 device added, 2 removed, 3 profile added), 4 bytes,
 * u64 device address. */
#define QEV_SDK_EVT_DEV_EVT 0x40000002u
/* Body: u64 device address, u32 profile type, u32 event, u32 data type,
 * 4 bytes, u32 data size, 4 bytes, pointer to the data (8 bytes). */
#define QEV_SDK_EVT_PRF_INST_EVT 0x40000003u
/* Body: u64 device address, u32 profile type, u32 EvtCode. */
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

/* Completion events of a hands-free or message request (PRF_INST_EVT). */
#define QEV_SDK_PRF_EVT_NO_RESPONSE 242u
#define QEV_SDK_PRF_EVT_COMPLETED 243u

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
 * QEV_SDK_EVT_PRF_INST_EVT, QEV_SDK_EVT_PRF_INST_REL) and the message body. */
typedef void (*QevProfileEventCallback)(uint32_t message_id, const void* body);

QEV_SDK_API uint32_t QevProfileInitialize(QevProfileEventCallback callback,
                                          uint32_t timeout_seconds);
QEV_SDK_API uint32_t QevProfileUninitialize(void);
QEV_SDK_API uint32_t QevProfileVersion(uint32_t client_version, uint32_t* server_version);
QEV_SDK_API void QevProfileExternalTrace(int32_t level, const char* text);

QEV_SDK_API uint32_t QevProfileGetDeviceList(uint64_t device, const QevProfileFilter* filter,
                                             QevDeviceRecord** records, uint32_t* count);
QEV_SDK_API uint32_t QevProfileGetDeviceProfileList(uint64_t device, QevProfileEntry** entries,
                                                    uint32_t* count);
QEV_SDK_API uint32_t QevProfileReserveProfile(uint64_t device, uint32_t profile_type);
QEV_SDK_API uint32_t QevProfileReleaseProfile(uint64_t device, uint32_t profile_type);
QEV_SDK_API uint32_t QevProfileSendCommand(uint64_t device, uint32_t profile_type,
                                           const QevCommandBlock* command, const QevDataBlock* data,
                                           QevStatusBlock* status, QevDataBlock* data_out);

QEV_SDK_API uint32_t QevProfileAddHfpSdpRecord(uint8_t channel, uint16_t features);
QEV_SDK_API uint32_t QevProfileAddMapSdpRecord(uint8_t channel, uint16_t goep, uint32_t features);
QEV_SDK_API uint32_t QevProfileRemoveHfpSdpRecord(void);
QEV_SDK_API uint32_t QevProfileRemoveMapSdpRecord(void);

/* Hands-free unit (profile 0x111E) of the lowest reserved device. A dial
 * number holds 0-9 * # + A-D, or '>' and a memory index; DTMF digits 0-9 * #
 * A-D. */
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
 * Handles, names and message bodies are counted bytes without a terminator. */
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
