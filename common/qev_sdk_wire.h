/*
 * qev_sdk_wire.h: the numbers of the SDK wire, the one place they are
 * defined: result codes, message identifiers, data types, profile types, and
 * the commands and events of each profile. Plain C (macros only), shared by
 * the service, the client library, its tests and applications: it is
 * installed beside qev_client_sdk.h, which includes it.
 *
 * Every value here travels between the service and its clients or is handed
 * to an application; changing one breaks both ends.
 */
#ifndef QEV_SDK_WIRE_H
#define QEV_SDK_WIRE_H

/* ---- Result codes ----------------------------------------------------------- */
/* Every profile function returns one of these; QevProfileResultName gives a
 * code's name. Besides the results listed at each function:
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
 * 1, 21 and 22 are not returned. 2 to 20 are also the service's results. */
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

/* ---- Message identifiers ------------------------------------------------------ */
/* Class bits (0x10000000 command, 0x20000000 response, 0x40000000 event) and
 * a number in the low 12 bits. */

/* Commands (application to service). */
#define QEV_SDK_CMD_INVALID 0x10000000u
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

/* Responses (service to the application that sent the command): a response
 * carries its command's number with 0x2 as the top digit. */
#define QEV_SDK_RSP_INVALID 0x20000000u
#define QEV_SDK_RSP_DEBUG 0x20000001u
#define QEV_SDK_RSP_GET_VERSION 0x20000002u
#define QEV_SDK_RSP_GET_DEVICE 0x20000003u
#define QEV_SDK_RSP_PRF_INST_LST 0x20000004u
#define QEV_SDK_RSP_PRF_INST_GET 0x20000005u
#define QEV_SDK_RSP_PRF_INST_CMD 0x20000006u
#define QEV_SDK_RSP_PRF_INST_REL 0x20000007u
#define QEV_SDK_RSP_QEV_CONTROL 0x20000008u
#define QEV_SDK_RSP_ADD_SDP_SVC_RECORD 0x20000009u
#define QEV_SDK_RSP_REMOVE_SDP_SVC_RECORD 0x2000000Au
#define QEV_SDK_RSP_PRF_INST_SET_TIMEOUT 0x2000000Bu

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

/* SdkCommandDataType: what the data block of a profile command or of its
 * answer carries. */
#define QEV_SDK_DATA_NONE 0u
#define QEV_SDK_DATA_U32 1u
#define QEV_SDK_DATA_STRING 2u
#define QEV_SDK_DATA_BLOCK 3u

/* SubCmd of QEV_SDK_CMD_QEV_CONTROL: whether the service takes on the audio
 * sink profile of the devices it finds. QUERY answers one byte, 1 allowed. */
#define QEV_SDK_CONTROL_ALLOW_SINK 0u
#define QEV_SDK_CONTROL_REFUSE_SINK 1u
#define QEV_SDK_CONTROL_QUERY_SINK 2u

/* Type of QEV_SDK_CMD_ADD_SDP_SVC_RECORD and QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD:
 * which local service record. */
#define QEV_SDK_SDP_RECORD_MAP_NOTIFY 0u /* message-access notification server */
#define QEV_SDK_SDP_RECORD_HANDS_FREE 1u

/* CallResult of a profile command's answer (the status of
 * QevProfileSendCommand). */
#define QEV_SDK_CALL_OK 0u
#define QEV_SDK_CALL_NOT_READY 1u /* the profile is not set up yet */
#define QEV_SDK_CALL_FAILED 2u
#define QEV_SDK_CALL_BUTTON_FAILED 6u /* a remote-control button press failed */

/* ---- Profile types (Bluetooth service class numbers) ---------------------------- */
#define QEV_SDK_PROFILE_A2DP_SINK 0x110Bu
#define QEV_SDK_PROFILE_AVRCP_CONTROLLER 0x110Fu
#define QEV_SDK_PROFILE_HFP_HANDS_FREE 0x111Eu
#define QEV_SDK_PROFILE_MAP_CLIENT 0x1134u

/* ---- Profile commands (QevCommandBlock.command) ---------------------------------- */

/* Hands-free unit (profile 0x111E). A dial number or DTMF text goes as
 * QEV_SDK_DATA_STRING; the memory index, merge and hold values as
 * QEV_SDK_DATA_U32. */
#define QEV_SDK_HFP_CMD_CONNECT 0u
#define QEV_SDK_HFP_CMD_DISCONNECT 1u
#define QEV_SDK_HFP_CMD_DIAL 2u
#define QEV_SDK_HFP_CMD_REDIAL 3u
#define QEV_SDK_HFP_CMD_MEMORY_DIAL 4u
#define QEV_SDK_HFP_CMD_ACCEPT_CALL 5u
#define QEV_SDK_HFP_CMD_HANGUP 6u
#define QEV_SDK_HFP_CMD_MERGE 7u
#define QEV_SDK_HFP_CMD_HOLD_CALL 8u
#define QEV_SDK_HFP_CMD_SEND_DTMF 9u
#define QEV_SDK_HFP_CMD_CREATE_AUDIO_CHANNEL 10u
#define QEV_SDK_HFP_CMD_REMOVE_AUDIO_CHANNEL 11u
#define QEV_SDK_HFP_CMD_REMOVE_SELF_FROM_CONFERENCE 12u

/* Message access client (profile 0x1134). */
#define QEV_SDK_MAP_CMD_CONNECT 0u
#define QEV_SDK_MAP_CMD_DISCONNECT 1u
#define QEV_SDK_MAP_CMD_UPDATE_INBOX 2u
#define QEV_SDK_MAP_CMD_GET_MESSAGE_LIST 3u
#define QEV_SDK_MAP_CMD_GET_FOLDER_LISTING 4u
#define QEV_SDK_MAP_CMD_SET_FOLDER 5u
#define QEV_SDK_MAP_CMD_SET_NTF_REGISTRATION 6u
#define QEV_SDK_MAP_CMD_SET_MESSAGE_STATUS 7u
#define QEV_SDK_MAP_CMD_GET_MESSAGE 8u
#define QEV_SDK_MAP_CMD_ABORT 9u
#define QEV_SDK_MAP_CMD_PUSH_MESSAGE 10u

/* A2DP sink (profile 0x110B). GET_STATE answers a QEV_SDK_DATA_U32 of
 * QEV_SDK_LINK_CONNECTED or QEV_SDK_LINK_DISCONNECTED; GET_REMOTE_NAME a
 * 496-byte block of UTF-16 (little-endian) text. */
#define QEV_SDK_A2DP_CMD_GET_STATE 0u
#define QEV_SDK_A2DP_CMD_CONNECT 1u
#define QEV_SDK_A2DP_CMD_DISCONNECT 2u
#define QEV_SDK_A2DP_CMD_GET_REMOTE_NAME 3u

/* AVRCP controller (profile 0x110F). GET_STATE answers as the A2DP one; the
 * buttons fail with QEV_SDK_CALL_BUTTON_FAILED. */
#define QEV_SDK_AVRCP_CMD_GET_STATE 0u
#define QEV_SDK_AVRCP_CMD_CONNECT 1u
#define QEV_SDK_AVRCP_CMD_DISCONNECT 2u
#define QEV_SDK_AVRCP_CMD_PLAY 4u
#define QEV_SDK_AVRCP_CMD_PAUSE 5u
#define QEV_SDK_AVRCP_CMD_STOP 6u
#define QEV_SDK_AVRCP_CMD_FORWARD 7u
#define QEV_SDK_AVRCP_CMD_BACKWARD 8u
#define QEV_SDK_AVRCP_CMD_FAST_FORWARD_PRESS 9u
#define QEV_SDK_AVRCP_CMD_REWIND_PRESS 10u
#define QEV_SDK_AVRCP_CMD_FAST_FORWARD_RELEASE 11u
#define QEV_SDK_AVRCP_CMD_REWIND_RELEASE 12u
#define QEV_SDK_AVRCP_CMD_VOLUME_UP 15u
#define QEV_SDK_AVRCP_CMD_VOLUME_DOWN 16u

/* The answer of the A2DP and AVRCP GET_STATE commands. */
#define QEV_SDK_LINK_DISCONNECTED 1u
#define QEV_SDK_LINK_CONNECTED 2u

/* ---- Event codes ------------------------------------------------------------------- */
/* Values of these codes are fixed by the service; the same number means
 * different things under different profiles. */

/* The service's own events of any profile (PRF_INST_EVT, no data). */
/* A profile instance appeared (sent as the service lists it). */
#define QEV_SDK_PRF_EVT_PROFILE_ARRIVED 240u
/* Accepted and passed on, though nothing in the service makes it. */
#define QEV_SDK_PRF_EVT_SPARE_241 241u
/* Completion events of a hands-free or message request. The library keeps
 * the hands-free ones to itself (the function returns 0 or 20); the
 * message-access ones reach the callback as well. */
#define QEV_SDK_PRF_EVT_NO_RESPONSE 242u
#define QEV_SDK_PRF_EVT_COMPLETED 243u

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
 * address.
 *
 * What reaches the callback: an event that ends the application's own
 * request (the connect's 1, the disconnect's 3, a dial's or answer's 20 or
 * 22, a hang-up's 21, ...) comes to the library as the completion 243 (or
 * 242 when the request failed or got no answer) and does not reach the
 * callback: the request's function returns instead, 0 when it completed.
 * The events the phone raises by itself do reach it: 17 RING, 18 CALLER, 19,
 * 20 CALLSETUP (byte: the call-setup value), 21 CALL_ENDED and 22
 * CALL_ACTIVE when the phone's call indicator changes, the indicator and gain
 * events, and 108/109 as the phone opens and closes the call's audio (no
 * data when the audio opened or closed; QEV_SDK_EVT_DATA_AUDIO_STATUS with
 * the failing status otherwise). A phone that closes or loses the link gives
 * 4. At the system's suspend the service closes the link and the
 * application gets 3; the resume connects it again, but no event says so:
 * the application learns it from its next command. */
#define QEV_SDK_HFP_EVT_CONNECTED 1u       /* the connect's completion: not forwarded */
#define QEV_SDK_HFP_EVT_PHONE_CONNECTED 2u /* address; the phone opened the link */
#define QEV_SDK_HFP_EVT_DISCONNECTED 3u    /* address; the service closed the link */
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
#define QEV_SDK_HFP_EVT_AUDIO_ESTABLISHED 108u /* none; DATA_AUDIO_STATUS when it failed */
#define QEV_SDK_HFP_EVT_AUDIO_RELEASED 109u    /* none; DATA_AUDIO_STATUS when it failed */
#define QEV_SDK_HFP_EVT_AUDIO_FAILED 110u      /* QEV_SDK_EVT_DATA_AUDIO_STATUS */
#define QEV_SDK_HFP_EVT_TEXT_SENT 224u         /* bytes: a command the unit wrote */
#define QEV_SDK_HFP_EVT_TEXT_UNKNOWN 225u      /* bytes: a reply the unit did not know */
/* 240 and above are the service's own. */
#define QEV_SDK_HFP_EVT_PROFILE_ARRIVED QEV_SDK_PRF_EVT_PROFILE_ARRIVED /* 240 */
#define QEV_SDK_HFP_EVT_NO_RESPONSE QEV_SDK_PRF_EVT_NO_RESPONSE         /* 242 */
#define QEV_SDK_HFP_EVT_COMPLETED QEV_SDK_PRF_EVT_COMPLETED             /* 243 */
#define QEV_SDK_HFP_EVT_QUERIES_FAILED    \
  244u /* after a connect: both follow-up \
          queries failed */
#define QEV_SDK_HFP_EVT_NOT_SUPPORTED       \
  245u /* the phone refused a multiparty or \
          response-and-hold command */
/* Codes the service accepts and passes on without data, though nothing in it
 * makes them (and QEV_SDK_PRF_EVT_SPARE_241). */
#define QEV_SDK_HFP_EVT_SPARE_28 28u
#define QEV_SDK_HFP_EVT_SPARE_86 86u
#define QEV_SDK_HFP_EVT_SPARE_87 87u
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

/* A2DP sink (profile 0x110B) events: data type 1 with no bytes. Only an
 * application that holds the reservation when the phone's audio stream
 * connects gets them; one that reserves later gets none of them. */
#define QEV_SDK_A2DP_EVT_DISCONNECTED 1u
#define QEV_SDK_A2DP_EVT_CONNECTED 2u
#define QEV_SDK_A2DP_EVT_STREAM_STOPPED 3u
#define QEV_SDK_A2DP_EVT_STREAM_STARTED 4u

/* AVRCP controller (profile 0x110F) events; no data. As for the sink, only
 * an application that holds the reservation when the channel connects gets
 * them. */
#define QEV_SDK_AVRCP_EVT_CONNECTED 1u
#define QEV_SDK_AVRCP_EVT_DISCONNECTED 2u

#endif /* QEV_SDK_WIRE_H */
