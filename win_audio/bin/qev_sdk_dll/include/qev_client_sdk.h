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
 * under $QEV_ROOT (default $XDG_STATE_HOME/qev, else ~/.local/state/qev) when
 * that store is there (the service's); it creates no files.
 *
 * Events: qev_sdk_wire.h says, profile by profile, which events reach the
 * callback and with what data. An event that ends the application's own
 * hands-free request is not among them: the request's function returns.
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

/* Every number of the interface: result codes, message identifiers, data
 * types, profile types, and each profile's commands and events. Installed
 * beside this header. */
#include "qev_sdk_wire.h"

#if defined(__GNUC__)
#define QEV_SDK_API __attribute__((visibility("default")))
#else
#define QEV_SDK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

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
/* Any profile command by number (the generic path: QEV_SDK_HFP_CMD_,
 * QEV_SDK_MAP_CMD_, QEV_SDK_A2DP_CMD_ or QEV_SDK_AVRCP_CMD_; the A2DP and
 * AVRCP commands have no function of their own). Returns the service's result,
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
 * the command (for example 2 when the profile is not connected). The connect
 * gives 2 when the phone's link did not come up, and as well when it is up
 * already: an application that connected it and ended without disconnecting
 * leaves it up, with any call on it; hanging up and disconnecting end them. */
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
