/*
 * Builds and checks one remote-control frame in a fixed 19-byte buffer. The two builders and
 * SetData go through Initialize, which sets the length to 0, then fill the bytes, set the length
 * and return IsValid. IsValid tests length and subunit first, then branches on the opcode and
 * hands vendor-dependent frames to VendorDependentIsValid. The accessors check nothing themselves,
 * so a field can be relied on only after a true result.
 */
#include "win_audio/bin/qev_audio_srv/avrcp/avrcp_frame.h"

#include <cstring>

#include "common/debug_trace.h"
#include "platform/os/bytes.h"

namespace {

constexpr uint32_t kCat = TRACE_CAT_SERVICE;
constexpr uint32_t kError = TRACE_LEVEL_ERROR;

// Answers whose values the frame checks.
bool CarriesValues(uint8_t type) {
  return type == AVC_RTYPE_ACCEPTED || type == AVC_RTYPE_IMPLEMENTED || type == AVC_RTYPE_CHANGED ||
         type == AVC_RTYPE_INTERIM;
}

}  // namespace

void AvrcpFrame::Initialize(uint8_t ctype) {
  std::memset(m_bytes, 0, sizeof m_bytes);
  m_bytes[0] = ctype & 0x0F;
  m_bytes[1] = AVC_SUBUNIT_PANEL;
  m_length = 0;
}

bool AvrcpFrame::InitializePassThrough(uint8_t operationId, bool released) {
  Initialize(AVC_CTYPE_CONTROL);
  m_bytes[2] = AVC_OPCODE_PASS_THROUGH;
  m_bytes[3] = static_cast<uint8_t>((operationId & 0x7F) | (released ? 0x80 : 0));
  m_bytes[4] = 0;
  m_length = kPassThroughLength;
  return IsValid();
}

bool AvrcpFrame::InitializeRegisterNotification() {
  // These 12 bytes land at positions 3 to 14, which gives the 15-byte length. The declared
  // parameter length of 5 must stay equal to 15 minus the 10-byte header, or IsValid fails.
  static constexpr uint8_t kTail[] = {
      0x00, 0x19, 0x58, PDU_ID_REGISTER_NOTIFICATION,
      0x00, 0x00, 0x05, AVRCP_NOTIFICATION_EVENT_PLAYBACK_STATUS_CHANGED,
      0x00, 0x00, 0x00, 0x00};
  Initialize(AVC_CTYPE_NOTIFY);
  m_bytes[2] = AVC_OPCODE_VENDOR_DEPENDENT;
  std::memcpy(m_bytes + 3, kTail, sizeof kTail);
  m_length = kRegisterNotificationLength;
  return IsValid();
}

bool AvrcpFrame::SetData(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0) {
    DebugTrace(kError, kCat, "%s Invalid parameters", "AvrcpFrame::SetData");
    return false;
  }
  // Clearing comes before the size check, so an oversized frame leaves length 0, while null or
  // empty input has already returned and keeps the previous contents.
  Initialize(0);
  if (length > kMaxLength) {
    DebugTrace(kError, kCat, "%s memcpy_s failed", "AvrcpFrame::SetData");
    return false;
  }
  std::memcpy(m_bytes, bytes, length);
  m_length = static_cast<uint16_t>(length);
  return IsValid();
}

uint16_t AvrcpFrame::ParameterLength() const { return plat::bytes::LoadBe16(m_bytes + 8); }

bool AvrcpFrame::IsValid() const {
  if (m_length < 3 || m_bytes[1] != AVC_SUBUNIT_PANEL) return false;
  if (Opcode() == AVC_OPCODE_PASS_THROUGH) {
    // The first test ensures the operand count in byte 4 was received. Extra trailing bytes pass,
    // but a count of 2 in a 6-byte frame fails because 7 are needed.
    return m_length >= kPassThroughLength && m_length >= kPassThroughLength + m_bytes[4];
  }
  if (Opcode() != AVC_OPCODE_VENDOR_DEPENDENT) return true;
  return VendorDependentIsValid();
}

bool AvrcpFrame::VendorDependentIsValid() const {
  if (m_length < kVendorHeaderLength || ParameterLength() != m_length - kVendorHeaderLength) {
    return false;
  }
  const uint16_t parameters = ParameterLength();
  const bool checked = CarriesValues(Type());
  switch (Pdu()) {
    case PDU_ID_GET_PLAY_STATUS: {
      if (!checked) return true;
      // Song length takes bytes 10 to 13, position 14 to 17 and status byte 18: nine parameter
      // bytes in all.
      if (parameters < 9) return false;
      const uint32_t songLength = plat::bytes::LoadBe32(m_bytes + 10);
      const uint32_t songPosition = plat::bytes::LoadBe32(m_bytes + 14);
      // A phone that cannot tell the length (0) or the position (0xFFFFFFFF)
      // still reports its play state.
      const bool unknown = songLength == 0 || songPosition == 0xFFFFFFFFu;
      return (unknown || songPosition <= songLength) && PlayStatus() < AVRCP_PLAY_STATUS_COUNT;
    }
    case PDU_ID_REGISTER_NOTIFICATION:
      // Even a rejection must carry at least one parameter byte.
      if (parameters == 0) return false;
      if (!checked) return true;
      switch (EventId()) {
        case AVRCP_NOTIFICATION_EVENT_PLAYBACK_STATUS_CHANGED:
          return parameters >= 2 && NotifiedPlayStatus() < AVRCP_PLAY_STATUS_COUNT;
        case AVRCP_NOTIFICATION_EVENT_TRACK_CHANGED: return parameters >= 9;
        case AVRCP_NOTIFICATION_EVENT_PLAYBACK_POS_CHANGED: return parameters >= 5;
        default: return true;
      }
    default: return true;
  }
}
