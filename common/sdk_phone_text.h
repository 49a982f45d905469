// Character checks of the texts that reach the phone as AT command
// arguments: a dial number holds 0-9 * # + A-D, or is '>' followed by the
// digits of a memory index; DTMF digits are 0-9 * # A-D. Anything else
// (separators, line ends, letters) could end or extend the command, so the
// client library checks before it sends and the service before it dials.
//
// The one rule of the library and the service. The hands-free unit in
// private/protocols (which may not include common/) applies the same rule to
// its own requests; its tests hold that copy to this one. Inline, so that
// any test can use it without linking the common code.
#pragma once

#include <cstdint>

namespace qev_sdk_phone_text {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsDtmfChar(char c) {
  return IsDigit(c) || c == '*' || c == '#' || (c >= 'A' && c <= 'D');
}

}  // namespace qev_sdk_phone_text

inline bool QevSdkIsValidDialNumber(const char* text, uint32_t length) {
  using namespace qev_sdk_phone_text;
  if (text == nullptr || length == 0) return false;
  if (text[0] == '>') {
    if (length == 1) return false;
    for (uint32_t i = 1; i < length; ++i) {
      if (!IsDigit(text[i])) return false;
    }
    return true;
  }
  for (uint32_t i = 0; i < length; ++i) {
    if (!IsDtmfChar(text[i]) && text[i] != '+') return false;
  }
  return true;
}

inline bool QevSdkIsValidDtmfDigits(const char* text, uint32_t length) {
  using namespace qev_sdk_phone_text;
  if (text == nullptr || length == 0) return false;
  for (uint32_t i = 0; i < length; ++i) {
    if (!IsDtmfChar(text[i])) return false;
  }
  return true;
}
