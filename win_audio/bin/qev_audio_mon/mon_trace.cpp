/*
 * Writes the monitor's trace lines with a fixed prefix and turns outside text into plain ASCII for
 * them.
 */
#include "win_audio/bin/qev_audio_mon/mon_trace.h"

#include <cstdio>

#include "platform/os/debug_output.h"

namespace qev_audio_mon {

void Trace(const std::string& text) { plat::debug_output::Write("qev_audio_mon: " + text); }

std::string Printable(std::string_view text, size_t max) {
  std::string out;
  // max counts input bytes; an escaped byte takes four characters, so the result can be longer
  // than max.
  for (size_t i = 0; i < text.size() && i < max; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped as well, so a literal "\x41" in the text cannot be taken for an
    // escaped byte.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  if (text.size() > max) out += "...";
  return out;
}

}  // namespace qev_audio_mon
