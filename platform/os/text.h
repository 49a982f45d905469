// Text conversions where wide in-memory strings meet byte-oriented places
// (files, trace lines, command lines).
#pragma once

#include <cstddef>
#include <string>

namespace plat::text {

// Wide text to UTF-8; values that are not characters become U+FFFD.
std::string ToUtf8(const std::wstring& text);
// UTF-16 text of at most `max` units, up to its first 0, to UTF-8 (pairs
// joined, lone surrogates become U+FFFD).
std::string ToUtf8(const char16_t* text, size_t max);
// UTF-8 to wide text; lenient: a cut or malformed sequence still yields a
// character and never reads past the end.
std::wstring FromUtf8(const std::string& text);

}  // namespace plat::text
