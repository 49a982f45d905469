// One AV/C frame of the remote-control controller: the PASS THROUGH and
// RegisterNotification commands it builds, and the checks every frame from
// the phone passes before any field of it is read. Multi-byte fields are
// big-endian. The byte values below are wire values: they must not change.
#pragma once

#include <cstdint>

// Command and response types (byte 0, low four bits). A type of 4 or less is a command.
inline constexpr uint8_t AVC_CTYPE_CONTROL = 0x0;
inline constexpr uint8_t AVC_CTYPE_STATUS = 0x1;
inline constexpr uint8_t AVC_CTYPE_NOTIFY = 0x3;
inline constexpr uint8_t AVC_RTYPE_NOT_IMPLEMENTED = 0x8;
inline constexpr uint8_t AVC_RTYPE_ACCEPTED = 0x9;
inline constexpr uint8_t AVC_RTYPE_REJECTED = 0xA;
inline constexpr uint8_t AVC_RTYPE_IMPLEMENTED = 0xC;
inline constexpr uint8_t AVC_RTYPE_CHANGED = 0xD;
inline constexpr uint8_t AVC_RTYPE_INTERIM = 0xF;

// Byte 1: subunit type 9 (panel) in bits 7..3, subunit id 0.
inline constexpr uint8_t AVC_SUBUNIT_PANEL = 0x48;

inline constexpr uint8_t AVC_OPCODE_VENDOR_DEPENDENT = 0x00;
inline constexpr uint8_t AVC_OPCODE_PASS_THROUGH = 0x7C;

inline constexpr uint8_t PDU_ID_GET_PLAY_STATUS = 0x30;
inline constexpr uint8_t PDU_ID_REGISTER_NOTIFICATION = 0x31;
inline constexpr uint8_t AVRCP_NOTIFICATION_EVENT_PLAYBACK_STATUS_CHANGED = 0x01;
inline constexpr uint8_t AVRCP_NOTIFICATION_EVENT_TRACK_CHANGED = 0x02;
inline constexpr uint8_t AVRCP_NOTIFICATION_EVENT_PLAYBACK_POS_CHANGED = 0x05;

// PASS THROUGH operation ids (byte 3, bits 6..0; bit 7 set when released).
inline constexpr uint8_t AVC_OP_VOLUME_UP = 0x41;
inline constexpr uint8_t AVC_OP_VOLUME_DOWN = 0x42;
inline constexpr uint8_t AVC_OP_PLAY = 0x44;
inline constexpr uint8_t AVC_OP_STOP = 0x45;
inline constexpr uint8_t AVC_OP_PAUSE = 0x46;
inline constexpr uint8_t AVC_OP_REWIND = 0x48;
inline constexpr uint8_t AVC_OP_FAST_FORWARD = 0x49;
inline constexpr uint8_t AVC_OP_FORWARD = 0x4B;
inline constexpr uint8_t AVC_OP_BACKWARD = 0x4C;

// Play status values; 5 and above are invalid.
inline constexpr uint32_t AVRCP_PLAY_STATUS_STOPPED = 0;
inline constexpr uint32_t AVRCP_PLAY_STATUS_PLAYING = 1;
inline constexpr uint32_t AVRCP_PLAY_STATUS_PAUSED = 2;
inline constexpr uint32_t AVRCP_PLAY_STATUS_COUNT = 5;

class AvrcpFrame {
 public:
  static constexpr uint16_t kMaxLength = 19;
  static constexpr uint16_t kPassThroughLength = 5;
  static constexpr uint16_t kRegisterNotificationLength = 15;
  // Vendor-dependent header up to and including the parameter length.
  static constexpr uint16_t kVendorHeaderLength = 10;

  // Zeroes the frame, puts ctype in byte 0 and the panel subunit in byte 1; length 0.
  void Initialize(uint8_t ctype);
  // The builders and SetData return IsValid.
  bool InitializePassThrough(uint8_t operationId, bool released);
  bool InitializeRegisterNotification();
  // Copies a received frame (1 to 19 bytes).
  bool SetData(const uint8_t* bytes, uint32_t length);

  // A frame is valid when it addresses the panel subunit and holds every
  // field its opcode and PDU declare: a PASS THROUGH its operation data, a
  // vendor-dependent frame exactly its parameter length; answers of types
  // 9, 12, 13 and 15 also carry sound values (play status below 5, song
  // position not beyond the song length).
  bool IsValid() const;

  const uint8_t* Bytes() const { return m_bytes; }
  uint16_t Length() const { return m_length; }
  uint8_t Type() const { return m_bytes[0] & 0x0F; }
  bool IsCommand() const { return Type() <= 4; }
  uint8_t Opcode() const { return m_bytes[2]; }
  uint8_t Pdu() const { return m_bytes[6]; }
  uint16_t ParameterLength() const;
  uint8_t EventId() const { return m_bytes[10]; }
  // The play status of a playback-status notification (byte 11) and of a
  // GetPlayStatus answer (byte 18).
  uint8_t NotifiedPlayStatus() const { return m_bytes[11]; }
  uint8_t PlayStatus() const { return m_bytes[18]; }

 private:
  bool VendorDependentIsValid() const;

  uint8_t m_bytes[kMaxLength] = {};
  uint16_t m_length = 0;
};
