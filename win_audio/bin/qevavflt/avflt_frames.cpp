/*
 * Recognises, builds and patches AVRCP play-status frames as plain byte spans, keeping no state
 * between calls. The label that TransactionLabel takes out of byte 0 is in the form
 * BuildPlayStatusResponse shifts back in, so an answer can carry the label of its registration.
 */
#include "win_audio/bin/qevavflt/avflt_frames.h"

namespace qev::avflt {

bool IsPlayStatusRegistration(std::span<const uint8_t> payload) {
  if (payload.size() != kRegistrationLength) return false;
  // The mask is 0x0E, so the label and bit 0 are not tested: 0x50 passes, while 0x52 leaves 0x02
  // and fails.
  const bool single_command = (payload[0] & (kAvctpPacketTypeMask | kAvctpCommandResponseBit)) == 0;
  return single_command && payload[1] == kPidHigh && payload[2] == kPidLow &&
         payload[3] == kCtypeNotify && payload[5] == kOpcodeVendor && payload[6] == kCompanyId[0] &&
         payload[7] == kCompanyId[1] && payload[8] == kCompanyId[2] &&
         payload[kPduOffset] == kPduRegisterNotification &&
         payload[kRegistrationEventOffset] == kEventPlaybackStatusChanged;
}

uint8_t TransactionLabel(std::span<const uint8_t> payload) {
  return payload.empty() ? 0 : static_cast<uint8_t>(payload[0] >> 4);
}

PlayStatusResponse BuildPlayStatusResponse(uint8_t response_code, uint8_t label, uint8_t state) {
  // Label 5 gives 0x52; the cast drops label bits above the low four.
  return {static_cast<uint8_t>((label << 4) | kAvctpResponse),
          kPidHigh,
          kPidLow,
          response_code,
          kSubunitPanel,
          kOpcodeVendor,
          kCompanyId[0],
          kCompanyId[1],
          kCompanyId[2],
          kPduRegisterNotification,
          0x00,  // single packet
          0x00,
          0x02,  // parameter length 2
          kEventPlaybackStatusChanged,
          state == kStatePlaying ? kPlayStatusPlaying : kPlayStatusStopped};
}

bool MarkPlayStatusAnswer(std::span<uint8_t> payload, uint8_t state) {
  // The length is compared first, so a short payload is never indexed.
  if (payload.size() != kPlayStatusAnswerLength || payload[kPduOffset] != kPduGetPlayStatus ||
      state != kStatePlaying) {
    return false;
  }
  payload[kPlayStatusAnswerStatusOffset] = kPlayStatusPlaying;
  return true;
}

}  // namespace qev::avflt
