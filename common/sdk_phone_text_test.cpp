#include "common/sdk_phone_text.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct Case {
  const char* text;
  bool dial;
  bool dtmf;
};

TEST(SdkPhoneText, DialAndDtmfCharacterTable) {
  const Case cases[] = {
      {"5551234", true, true},
      {"+4930123456", true, false},  // '+' only in a number
      {"*#0123456789ABCD", true, true},
      {">12", true, false},   // memory dial
      {">", false, false},    // no memory index
      {">1A", false, false},  // memory index is digits only
      {"1>2", false, false},
      {"555;", false, false},   // would extend the AT command
      {"555\r", false, false},  // would end it
      {"555 123", false, false},
      {"abcd", false, false},  // lower case is not a DTMF digit
      {"E", false, false},
  };
  for (const Case& c : cases) {
    const uint32_t n = static_cast<uint32_t>(std::strlen(c.text));
    EXPECT_EQ(QevSdkIsValidDialNumber(c.text, n), c.dial) << c.text;
    EXPECT_EQ(QevSdkIsValidDtmfDigits(c.text, n), c.dtmf) << c.text;
  }
  // Only the given length counts: a NUL inside is a bad character.
  EXPECT_FALSE(
      QevSdkIsValidDialNumber("12\0"
                              "3",
                              4));
  EXPECT_FALSE(QevSdkIsValidDialNumber("", 0));
  EXPECT_FALSE(QevSdkIsValidDtmfDigits(nullptr, 3));
}

}  // namespace
