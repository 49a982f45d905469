// Wide text to UTF-8 for trace messages.
#pragma once

#include <string>

#include "platform/os/text.h"

namespace qev_device {

inline std::string Utf8(const std::wstring& text) { return plat::text::ToUtf8(text); }

// Interface paths compare in lower case (ASCII letters only).
inline std::wstring Lower(const std::wstring& text) {
  std::wstring out = text;
  for (auto& c : out) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return out;
}

// UTF-16 text of at most max characters, up to its first 0.
inline std::string Utf8(const char16_t* text, size_t max) { return plat::text::ToUtf8(text, max); }

}  // namespace qev_device
