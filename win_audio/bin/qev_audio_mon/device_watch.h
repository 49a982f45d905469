// The monitor's view of the audio driver's endpoints: what the driver
// publishes in the settings store (platform/interfaces/bt_audio_endpoints.h)
// read as one snapshot, the list of interfaces the program opens, and one
// opened endpoint (_device).
//
// Everything read from the store is outside input: a record without a path
// is skipped, a description that is not valid UTF-8 has the bad bytes
// replaced, one longer than the 260-byte description buffer is cut (it still
// counts as read), a missing description leaves the device unlisted, a
// missing address reads as 0; each case is traced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/registry.h"

namespace qev_audio_mon {

inline constexpr size_t kDescriptionBytes = 260;
inline constexpr size_t kMaxInterfacePathBytes = 4096;

struct EndpointRecord {
  std::string path;  // the interface path, compared case-sensitively
  bool description_read = false;
  std::wstring description;
  std::optional<uint64_t> address;       // what the address query answers
  uint32_t aptx_events = 0;              // aptX-in-use events raised so far
  std::optional<uint64_t> aptx_address;  // the last event's address, when it holds one
};

// The published endpoints, in the store's order.
std::vector<EndpointRecord> ReadEndpoints(plat::registry::Store& store);

// The paths of endpoints whose description was read and whose path contains
// `substring` (case-sensitive), in order.
std::vector<std::string> EnumerateAudioInterfaces(const std::vector<EndpointRecord>& endpoints,
                                                  std::string_view substring);

const EndpointRecord* FindEndpoint(const std::vector<EndpointRecord>& endpoints,
                                   std::string_view path);

// `text` as valid UTF-8 of at most max_bytes: invalid bytes become U+FFFD,
// the cut falls between characters. *changed tells whether either happened.
std::string SanitizeUtf8(std::string_view text, size_t max_bytes, bool* changed);

// One opened audio interface. Destroying it closes it.
class _device {
 public:
  virtual ~_device() { Close(); }
  // Which aptX-in-use events an opened device reports: those raised after
  // the open, or (an endpoint that arrived since the last look) every one.
  enum class Events { FromNow, SinceCreation };
  // Opens the endpoint at path in `endpoints`: false when it is not there.
  bool Open(const std::string& path, const std::vector<EndpointRecord>& endpoints, Events events);
  void Close();
  // The remote address, 0 when it cannot be had (also kept).
  uint64_t QueryAddress(const std::vector<EndpointRecord>& endpoints);
  // True once for each aptX-in-use event raised since the last look; `data`
  // gets the event's address when the event holds one.
  bool TakeAptxEvent(const EndpointRecord& now, std::optional<uint64_t>* data);

  bool is_open() const { return open_; }
  const std::string& path() const { return path_; }
  uint64_t address() const { return address_; }
  const std::wstring& name() const { return name_; }

 private:
  bool open_ = false;
  uint64_t address_ = 0;
  std::string path_;
  std::wstring name_;
  uint32_t seen_events_ = 0;
};

}  // namespace qev_audio_mon
