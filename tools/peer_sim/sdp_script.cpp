/*
 * Turns the words of an sdp-expect or sdp-absent step into an SdpCheck and holds it against the
 * records the radio publishes. RunSdpStep parses first, then searches the radio, then compares;
 * the first of these to fail ends the step with its reason in *error. ReadRecords reduces the
 * whole byte string to Seen values before anything is compared, so a malformed record at the end
 * fails even a check that an earlier record would have met.
 */
#include "tools/peer_sim/sdp_script.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/os/bytes.h"
#include "platform/os/guid.h"
#include "win_audio/bin/qevsdp/sdp_element.h"
#include "win_audio/bin/qevsdp/sdp_records.h"

namespace peer_sim {
namespace {

using qev::sdp::AttributeList;
using qev::sdp::Element;
using qev::sdp::ElementType;

std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

// Hex digits only, 1 to max_digits of them.
bool ParseHex(const std::string& text, size_t max_digits, uint32_t* value) {
  if (text.empty() || text.size() > max_digits) return false;
  // strtoul alone would also take a sign or a 0x prefix, so -1 and 0x16 have to be stopped here.
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  *value = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
  return true;
}

// A 16-bit UUID value, whichever width the element writes it in (16, 32 or
// 128 bits on the base UUID); nothing for another UUID or element.
std::optional<uint16_t> ShortUuid(const Element& e) {
  if (e.type != ElementType::Uuid) return std::nullopt;
  // A 32-bit value above 0xFFFF must not be narrowed, or 0x0001111E would pass for 111E; it fails
  // the width test on the next line instead.
  if ((e.width == 2 || e.width == 4) && e.value <= 0xFFFF) return static_cast<uint16_t>(e.value);
  if (e.width != 16 || e.bytes.size() != 16) return std::nullopt;
  const uint8_t* b = e.bytes.data();
  // The UUID arrives big-endian: the first three fields are loaded as numbers, the last eight
  // bytes copied in order.
  plat::Guid uuid{
      plat::bytes::LoadBe32(b), plat::bytes::LoadBe16(b + 4), plat::bytes::LoadBe16(b + 6), {}};
  std::copy(b + 8, b + 16, uuid.data4.begin());
  // Rebuilding the full UUID from the low 16 bits and comparing it whole catches both a foreign
  // base and a set upper half of data1.
  const auto value = static_cast<uint16_t>(uuid.data1);
  if (uuid != plat::Guid::FromShort(value)) return std::nullopt;
  return value;
}

// What a phone reads of one record.
struct Seen {
  std::vector<uint16_t> classes;
  std::optional<uint8_t> channel;
  std::optional<uint32_t> features;

  bool HasClass(uint16_t c) const {
    for (uint16_t mine : classes) {
      if (mine == c) return true;
    }
    return false;
  }
  std::string Describe() const {
    std::string text = "[class";
    for (uint16_t c : classes) text.append(" ").append(Hex(c, 4));
    if (classes.empty()) text += " none";
    if (channel) text.append(", channel ").append(std::to_string(*channel));
    if (features) text.append(", features 0x").append(Hex(*features, 1));
    return text + "]";
  }
};

// A missing or unusable attribute leaves its field empty and is no error; the record then fails
// only a check that asks for that field.
Seen Read(const AttributeList& record) {
  Seen seen;
  const Element* classes = record.Find(qev::sdp::kServiceClassIdList);
  if (classes != nullptr && classes->IsSequence()) {
    for (const Element& c : classes->children) {
      if (auto uuid = ShortUuid(c)) seen.classes.push_back(*uuid);
    }
  }
  if (const Element* list = record.Find(qev::sdp::kProtocolDescriptorList)) {
    seen.channel = qev::sdp::RfcommChannelOf(*list);
  }
  // The id is chosen by presence, not by the record's class. An attribute that is not an unsigned
  // integer of at most 4 bytes is passed over and the next id tried.
  for (uint16_t id : {qev::sdp::kHandsFreeSupportedFeatures, qev::sdp::kMapSupportedFeatures}) {
    const Element* f = record.Find(id);
    if (f != nullptr && f->type == ElementType::UnsignedInt && f->width <= 4) {
      seen.features = static_cast<uint32_t>(f->value);
      break;
    }
  }
  return seen;
}

// Every record of the radio, or false with *error at the first one that is
// not a well-formed attribute list.
bool ReadRecords(std::span<const uint8_t> bytes, std::vector<Seen>* out, std::string* error) {
  // Each pass moves offset on by the size of the element just decoded, to the start of the next
  // record. Empty input succeeds with no records.
  size_t offset = 0;
  while (offset < bytes.size()) {
    Element element;
    AttributeList record;
    size_t used = 0;
    if (!qev::sdp::DecodeElement(bytes.subspan(offset), &element, &used) ||
        !qev::sdp::ReadAttributeList(element, &record)) {
      *error = "record " + std::to_string(out->size() + 1) + " (at byte " + std::to_string(offset) +
               " of " + std::to_string(bytes.size()) + ") is not a well-formed attribute list";
      return false;
    }
    out->push_back(Read(record));
    offset += used;
  }
  return true;
}

// One record has to meet every condition. An empty optional never equals a set one, so a record
// without a channel fails a check that names one.
bool Matches(const Seen& seen, const SdpCheck& check) {
  return seen.HasClass(check.service_class) && (!check.channel || seen.channel == check.channel) &&
         (!check.features || seen.features == check.features);
}

std::string Wanted(const SdpCheck& check) {
  std::string text = "a record of class " + Hex(check.service_class, 4);
  if (check.channel) text += " on channel " + std::to_string(*check.channel);
  if (check.features) text += " with features 0x" + Hex(*check.features, 1);
  return text;
}

}  // namespace

bool IsSdpVerb(const std::string& verb) { return verb == "sdp-expect" || verb == "sdp-absent"; }

bool ParseSdpCheck(const Command& c, SdpCheck* out, std::string* error) {
  *out = SdpCheck{};
  out->absent = c.verb == "sdp-absent";
  std::istringstream words(c.argument);
  std::string word;
  uint32_t value = 0;
  if (!(words >> word) || word.size() != 4 || !ParseHex(word, 4, &value)) {
    *error = "expected a service class of 4 hex digits, e.g. 111E";
    return false;
  }
  out->service_class = static_cast<uint16_t>(value);
  while (words >> word) {
    if (out->absent) {
      *error = "takes the service class alone";
      return false;
    }
    // A repeated features= word falls through to the channel test below, which refuses it because
    // features is already set.
    if (word.rfind("features=", 0) == 0 && !out->features) {
      if (!ParseHex(word.substr(9), 8, &value)) {
        *error = "bad features \"" + word.substr(9) + "\": up to 8 hex digits";
        return false;
      }
      out->features = value;
      continue;
    }
    char* end = nullptr;
    const long channel = std::strtol(word.c_str(), &end, 10);
    // Testing features here forces the channel to come before it. A word without leading digits
    // gives 0 or stops at its first character; 5x stops at the x.
    if (out->channel || out->features || *end != '\0' || channel < 1 || channel > 30) {
      *error = "expected CLASS [CHANNEL] [features=HEX], CHANNEL 1 to 30";
      return false;
    }
    out->channel = static_cast<uint8_t>(channel);
  }
  return true;
}

bool CheckRadioRecords(std::span<const uint8_t> records, const SdpCheck& check,
                       std::string* error) {
  std::vector<Seen> seen;
  if (!ReadRecords(records, &seen, error)) return false;
  std::string all;
  bool found = false;
  for (const Seen& s : seen) {
    if (!all.empty()) all += ' ';
    all += s.Describe();
    // An absence looks at the class alone, whatever channel or features the check holds.
    if (check.absent ? s.HasClass(check.service_class) : Matches(s, check)) found = true;
  }
  // An expectation passes when found is true, an absence when it is false. *error is left
  // untouched on a pass.
  if (found != check.absent) return true;
  *error = (check.absent ? "the radio publishes " : "the radio does not publish ") +
           (check.absent ? "a record of class " + Hex(check.service_class, 4) : Wanted(check)) +
           "; its records: " + (all.empty() ? "none" : all);
  return false;
}

bool RunSdpStep(const Command& c, plat::bt_air::Peer& peer, std::string* error) {
  SdpCheck check;
  if (!ParseSdpCheck(c, &check, error)) return false;
  std::vector<uint8_t> records;
  const int r = peer.LookupRadioRecords(&records);
  if (r != 0) {
    *error = "the search of the radio failed with " + ErrorText(r);
    return false;
  }
  return CheckRadioRecords(records, check, error);
}

}  // namespace peer_sim
