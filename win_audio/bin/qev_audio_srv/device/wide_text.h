// Wide text to UTF-8 for trace messages.
#pragma once

#include <string>

#include "platform/os/text.h"

namespace qev_device {

inline std::string Utf8(const std::wstring& text) { return plat::text::ToUtf8(text); }

// UTF-16 text of at most max characters, up to its first 0.
inline std::string Utf8(const char16_t* text, size_t max) { return plat::text::ToUtf8(text, max); }

}  // namespace qev_device
