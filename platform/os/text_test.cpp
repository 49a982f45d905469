/*
 * Compares the conversions with bytes written out by hand, for characters of one to four bytes,
 * and tries input that is cut, unpaired, empty or null.
 */
#include "platform/os/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, RoundTripsAcrossEveryEncodedLength) {
  const std::wstring wide = L"A\u00e9\u20ac\U0001F600z";
  const std::string utf8 = plat::text::ToUtf8(wide);
  EXPECT_EQ(utf8, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
  EXPECT_EQ(plat::text::FromUtf8(utf8), wide);
}

TEST(Text, Utf16PairsJoinAndLoneSurrogatesAreReplaced) {
  // The first two surrogates form U+1F600; the DC00 after them has no partner.
  const char16_t pair[] = {u'x', 0xD83D, 0xDE00, 0xDC00, 0, u'y'};
  EXPECT_EQ(plat::text::ToUtf8(pair, 6), "x\xF0\x9F\x98\x80\xEF\xBF\xBD");  // stops at the 0
  EXPECT_EQ(plat::text::ToUtf8(pair, 2), "x\xEF\xBF\xBD");  // a pair cut by the bound
  EXPECT_EQ(plat::text::ToUtf8(nullptr, 4), "");
}

TEST(Text, CutSequencesNeverReadPastTheEnd) {
  EXPECT_EQ(plat::text::FromUtf8(std::string("\xE2\x82", 2)).size(), 1u);
  EXPECT_EQ(plat::text::FromUtf8(""), L"");
}

}  // namespace
