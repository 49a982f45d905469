/*
 * Turns the audio driver's published endpoints into an in-memory snapshot and follows single
 * endpoints across successive snapshots. ReadEndpoints walks the subkeys, ReadRecord checks each
 * value and mends the description through SanitizeUtf8, and a record without a usable path is
 * dropped. A _device keeps no link to the store: it holds a path and looks itself up in whatever
 * snapshot the caller passes. New events are found by comparing the counter in a fresh record with
 * the one last seen.
 */
#include "win_audio/bin/qev_audio_mon/device_watch.h"

#include "platform/interfaces/bt_audio_endpoints.h"
#include "platform/os/bytes.h"
#include "platform/os/text.h"
#include "win_audio/bin/qev_audio_mon/mon_trace.h"

namespace qev_audio_mon {
namespace {

namespace reg = plat::registry;

// Length of the UTF-8 sequence at text[i], 0 when it is not a valid one.
size_t SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  // For E2 82 AC the lead byte gives n = 3 and value 2; the next bytes make it 0x82 and then
  // 0x20AC, which passes the range check, so the result is 3.
  size_t n = 0;
  uint32_t value = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    value = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    value = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    value = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop below, which would otherwise read past the end of a text cut in
  // mid-sequence.
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // Indexed by n, the smallest value that needs that many bytes. C0 AF decodes to 0x2F, below
  // 0x80, so this overlong form is refused; ED A0 80 decodes to 0xD800, a surrogate, and is
  // refused too.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[n] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return n;
}

// *usable depends on the path alone. The other values are optional, and one that is absent or of
// the wrong type leaves its field at the default.
EndpointRecord ReadRecord(const reg::Key& key, const std::string& subkey, bool* usable) {
  EndpointRecord record;
  *usable = false;
  // A path stored as another type, such as a number, fails the string query and is treated like a
  // missing one.
  if (key.QueryString(QEV_ENDPOINT_VALUE_PATH, &record.path) != 0 || record.path.empty()) {
    Trace("audio endpoint \"" + Printable(subkey) + "\" without a path skipped");
    return record;
  }
  if (record.path.size() > kMaxInterfacePathBytes) {
    Trace("audio endpoint path of " + std::to_string(record.path.size()) + " bytes skipped");
    return record;
  }
  *usable = true;
  std::string description;
  if (key.QueryString(QEV_ENDPOINT_VALUE_DESCRIPTION, &description) != 0) {
    Trace("audio endpoint \"" + Printable(record.path) + "\" has no description");
  } else {
    bool changed = false;
    // One byte less than the description buffer, so at most 259 bytes are kept.
    const std::string clean = SanitizeUtf8(description, kDescriptionBytes - 1, &changed);
    if (changed) {
      Trace("audio endpoint description \"" + Printable(description) + "\" cut or mended to fit " +
            std::to_string(kDescriptionBytes) + " bytes of UTF-8");
    }
    // Set for a cut or mended description as well; only a failed query leaves it false and so
    // keeps the endpoint out of EnumerateAudioInterfaces.
    record.description_read = true;
    record.description = plat::text::FromUtf8(clean);
  }
  uint64_t address = 0;
  if (key.QueryQword(QEV_ENDPOINT_VALUE_ADDRESS, &address) == 0) record.address = address;
  uint8_t event[QEV_APTX_EVENT_RECORD_SIZE];
  // On input length is the room in event, on return the size of the stored value, which the checks
  // below rely on.
  uint32_t type = 0, length = sizeof event;
  if (key.QueryValue(QEV_ENDPOINT_VALUE_APTX_EVENT, &type, event, &length) == 0 &&
      type == reg::REG_BINARY && length >= 4) {
    // The first 4 bytes are the event counter and the address follows at offset 4. A short record
    // still counts as an event, but without an address.
    record.aptx_events = plat::bytes::LoadLe32(event);
    if (length >= QEV_APTX_EVENT_RECORD_SIZE)
      record.aptx_address = plat::bytes::LoadLe64(event + 4);
  }
  return record;
}

}  // namespace

std::string SanitizeUtf8(std::string_view text, size_t max_bytes, bool* changed) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  *changed = false;
  for (size_t i = 0; i < text.size();) {
    const size_t n = SequenceLength(text, i);
    const std::string_view piece = n != 0 ? text.substr(i, n) : kReplacement;
    if (n == 0) *changed = true;
    // The piece is added whole or not at all: "Caf" and the two bytes of an accented e need 5
    // bytes, so with a limit of 4 the result is "Caf". A replacement takes 3 bytes for 1 bad one,
    // so mending alone can push a text over the limit.
    if (out.size() + piece.size() > max_bytes) {
      *changed = true;
      break;
    }
    out += piece;
    // After a bad byte only that byte is skipped, so a valid character right behind it survives.
    i += n != 0 ? n : 1;
  }
  return out;
}

std::vector<EndpointRecord> ReadEndpoints(reg::Store& store) {
  std::vector<EndpointRecord> endpoints;
  reg::Key classes;
  if (store.OpenKey(reg::Root::LocalMachine, QEV_AUDIO_ENDPOINTS_KEY, reg::KEY_READ, &classes) !=
      0) {
    return endpoints;
  }
  std::string subkey;
  for (uint32_t index = 0; classes.EnumKey(index, &subkey) == 0; ++index) {
    reg::Key key;
    // A subkey that cannot be opened is passed over, and the enumeration goes on with the next
    // index.
    if (classes.OpenKey(subkey, reg::KEY_READ, &key) != 0) continue;
    bool usable = false;
    EndpointRecord record = ReadRecord(key, subkey, &usable);
    if (usable) endpoints.push_back(std::move(record));
  }
  return endpoints;
}

std::vector<std::string> EnumerateAudioInterfaces(const std::vector<EndpointRecord>& endpoints,
                                                  std::string_view substring) {
  std::vector<std::string> paths;
  for (const auto& e : endpoints) {
    if (e.description_read && e.path.find(substring) != std::string::npos) paths.push_back(e.path);
  }
  return paths;
}

// The result points into `endpoints` and is valid only while that vector is neither changed nor
// destroyed; null when no path is equal.
const EndpointRecord* FindEndpoint(const std::vector<EndpointRecord>& endpoints,
                                   std::string_view path) {
  for (const auto& e : endpoints) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

bool _device::Open(const std::string& path, const std::vector<EndpointRecord>& endpoints,
                   Events events) {
  // Done first, so a failed Open leaves the device closed even if it was open on another path
  // before.
  Close();
  const EndpointRecord* record = FindEndpoint(endpoints, path);
  if (record == nullptr) return false;
  open_ = true;
  path_ = path;
  name_ = record->description;
  // With a counter of 3, FromNow stays quiet until it changes, while SinceCreation starts at 0 and
  // reports at the first look.
  seen_events_ = events == Events::FromNow ? record->aptx_events : 0;
  return true;
}

// Path, name and address stay readable after closing; only open_ is cleared.
void _device::Close() { open_ = false; }

uint64_t _device::QueryAddress(const std::vector<EndpointRecord>& endpoints) {
  const EndpointRecord* record = open_ ? FindEndpoint(endpoints, path_) : nullptr;
  // 0 stands for a closed device, an endpoint that has gone and an address that was not published.
  address_ = record != nullptr && record->address ? *record->address : 0;
  if (address_ == 0) Trace("address of \"" + Printable(path_) + "\" unknown; 0 used");
  return address_;
}

bool _device::TakeAptxEvent(const EndpointRecord& now, std::optional<uint64_t>* data) {
  // An endpoint seen while the driver was still publishing it had no
  // description yet: its name is the one read now.
  if (open_ && name_.empty() && now.description_read) name_ = now.description;
  // When false is returned *data is left untouched, so the caller must look at the result first.
  if (!open_ || now.aptx_events == seen_events_) return false;
  // Remembering the counter makes a second look at the same record return false.
  seen_events_ = now.aptx_events;
  *data = now.aptx_address;
  return true;
}

}  // namespace qev_audio_mon
