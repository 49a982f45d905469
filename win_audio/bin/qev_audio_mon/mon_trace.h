// The monitor's trace lines: "qev_audio_mon: " and the text, on the
// process's debug output.
#pragma once

#include <string>
#include <string_view>

namespace qev_audio_mon {

void Trace(const std::string& text);

// Outside text made fit for a trace line: at most `max` bytes, every byte
// that is not printable ASCII written as "\xNN".
std::string Printable(std::string_view text, size_t max = 96);

}  // namespace qev_audio_mon
