/*
 * Converts wide strings and UTF-16 units to UTF-8 and back to wide text, one code point at a time.
 * Both ToUtf8 overloads settle on a code point first, with U+FFFD in place of what UTF-8 cannot
 * carry, and AppendUtf8 then packs its bits without checks of its own. FromUtf8 takes the length
 * of a sequence from its lead byte alone.
 */
#include "platform/os/text.h"

#include <cstdint>

namespace plat::text {
namespace {

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC, for example, splits into 2, 0x02 and 0x2C and becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string ToUtf8(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    char32_t v = static_cast<char32_t>(c);
    AppendUtf8(out, v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF) ? 0xFFFD : v);
  }
  return out;
}

std::string ToUtf8(const char16_t* text, size_t max) {
  std::string out;
  if (text == nullptr) return out;
  for (size_t i = 0; i < max && text[i] != 0; ++i) {
    char32_t c = text[i];
    // The bound is tested before the next unit is read, so a high surrogate in the last place
    // counts as a lone one.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < max && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::wstring FromUtf8(const std::string& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<uint8_t>(text[i]);
    uint32_t c = b;
    size_t extra = 0;
    if (b >= 0xF0) {
      c = b & 0x07;
      extra = 3;
    } else if (b >= 0xE0) {
      c = b & 0x0F;
      extra = 2;
    } else if (b >= 0xC0) {
      c = b & 0x1F;
      extra = 1;
    }
    ++i;
    // A cut sequence ends with the text: E2 82 gives 2 << 6 | 2 = 0x82, one character.
    for (size_t k = 0; k < extra && i < text.size(); ++k, ++i) {
      c = c << 6 | (static_cast<uint8_t>(text[i]) & 0x3F);
    }
    out += static_cast<wchar_t>(c);
  }
  return out;
}

}  // namespace plat::text
