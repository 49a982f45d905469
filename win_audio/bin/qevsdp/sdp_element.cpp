/*
 * Turns Element trees into SDP bytes and back. Encoding works from the inside out, because a
 * container's header needs the size of its encoded children. Decoding reads a descriptor, checks
 * its type and size index, then reads the value; each container's body gets a reader of its own,
 * so a child cannot reach past its parent. The public readers fill a local object and move it out
 * only on success, so a failed call leaves the caller's object as it was.
 */
#include "win_audio/bin/qevsdp/sdp_element.h"

#include "platform/os/bytes.h"

namespace qev::sdp {

namespace {

// Size indexes 0 to 4: a value of 1, 2, 4, 8 or 16 bytes; 5 to 7: a length
// field of 1, 2 or 4 bytes follows the descriptor.
constexpr uint8_t kFixedWidths[] = {1, 2, 4, 8, 16};
constexpr uint8_t kLength8 = 5;
constexpr uint8_t kLength16 = 6;
constexpr uint8_t kLength32 = 7;

// UnsignedInt (1) with index 1 gives 0x09; Sequence (6) with index 5 gives 0x35.
uint8_t Descriptor(ElementType type, uint8_t size_index) {
  return static_cast<uint8_t>((static_cast<uint8_t>(type) << 3) | size_index);
}

uint8_t WidthIndex(uint8_t width) {
  for (uint8_t i = 0; i < 5; ++i) {
    if (kFixedWidths[i] == width) return i;
  }
  return 0;
}

Element Number(ElementType type, uint8_t width, uint64_t value) {
  Element e;
  e.type = type;
  e.width = width;
  e.value = value;
  return e;
}

bool HasLengthField(ElementType type) {
  return type == ElementType::Text || type == ElementType::Sequence ||
         type == ElementType::Alternative || type == ElementType::Url;
}

// Which size indexes a type allows.
bool SizeAllowed(ElementType type, uint8_t size_index) {
  // DecodeValue relies on this check: it indexes kFixedWidths without a bound of its own, so no
  // type without a length field may pass with an index above 4.
  switch (type) {
    case ElementType::Nil: return size_index == 0;
    case ElementType::Boolean: return size_index == 0;
    case ElementType::UnsignedInt:
    case ElementType::SignedInt: return size_index <= 4;
    // Indexes 1, 2 and 4 stand for UUIDs of 2, 4 and 16 bytes.
    case ElementType::Uuid: return size_index == 1 || size_index == 2 || size_index == 4;
    default: return HasLengthField(type) && size_index >= kLength8;
  }
}

void EncodeLengthField(ElementType type, size_t length, plat::bytes::Writer& w) {
  // The limits are inclusive: 255 still fits one length byte, while 256 is written as 01 00 in the
  // 16-bit form.
  if (length <= 0xFF) {
    w.U8(Descriptor(type, kLength8));
    w.U8(static_cast<uint8_t>(length));
  } else if (length <= 0xFFFF) {
    w.U8(Descriptor(type, kLength16));
    w.Be16(static_cast<uint16_t>(length));
  } else {
    w.U8(Descriptor(type, kLength32));
    w.Be32(static_cast<uint32_t>(length));
  }
}

bool Decode(plat::bytes::Reader& r, Element* out, int depth);

// Expects *out freshly reset, as Decode leaves it: the number loop shifts into value and the
// container loop appends to children, so old contents would mix with the new.
bool DecodeValue(plat::bytes::Reader& r, ElementType type, uint8_t size_index, Element* out,
                 int depth) {
  out->type = type;
  if (type == ElementType::Nil) return true;
  if (type == ElementType::Boolean) {
    uint8_t b = 0;
    if (!r.U8(&b)) return false;
    // Any nonzero byte becomes 1, so two true values compare equal whatever byte was sent.
    out->value = b != 0 ? 1 : 0;
    return true;
  }
  if (!HasLengthField(type)) {
    out->width = kFixedWidths[size_index];
    std::span<const uint8_t> value;
    if (!r.Bytes(out->width, &value)) return false;
    // Sixteen bytes do not fit into value, which stays 0; they are kept in their sent order.
    if (out->width == 16) {
      out->bytes.assign(value.begin(), value.end());
    } else {
      // Bytes 01 2C give 1, then 0x012C = 300. Signed numbers are not sign-extended: a one-byte FF
      // is stored as 255.
      for (uint8_t b : value) out->value = (out->value << 8) | b;
    }
    return true;
  }
  uint32_t length = 0;
  if (size_index == kLength8) {
    uint8_t n = 0;
    if (!r.U8(&n)) return false;
    length = n;
  } else if (size_index == kLength16) {
    uint16_t n = 0;
    if (!r.Be16(&n)) return false;
    length = n;
  } else if (!r.Be32(&length)) {
    return false;
  }
  std::span<const uint8_t> body;
  if (!r.Bytes(length, &body)) return false;  // runs past its container
  if (type == ElementType::Text || type == ElementType::Url) {
    out->bytes.assign(body.begin(), body.end());
    return true;
  }
  // The outermost element has depth 0, so containers at depths 0 to 7 pass. One at depth 8 is
  // refused even when empty, but a number or text there is still read.
  if (depth >= kMaxNesting) return false;
  plat::bytes::Reader inner(body);
  // Ends for any input: each Decode takes at least the descriptor byte or fails.
  while (inner.remaining() > 0) {
    Element child;
    if (!Decode(inner, &child, depth + 1)) return false;
    out->children.push_back(std::move(child));
  }
  return true;
}

bool Decode(plat::bytes::Reader& r, Element* out, int depth) {
  uint8_t descriptor = 0;
  if (!r.U8(&descriptor)) return false;
  const uint8_t type_number = descriptor >> 3;
  const uint8_t size_index = descriptor & 7;
  // Checked before the cast, so that type is always a declared enumerator; 0x48, for one, holds
  // type 9.
  if (type_number > static_cast<uint8_t>(ElementType::Url)) return false;  // reserved
  const auto type = static_cast<ElementType>(type_number);
  if (!SizeAllowed(type, size_index)) return false;
  *out = Element{};
  return DecodeValue(r, type, size_index, out, depth);
}

}  // namespace

Element Uint8(uint8_t value) { return Number(ElementType::UnsignedInt, 1, value); }
Element Uint16(uint16_t value) { return Number(ElementType::UnsignedInt, 2, value); }
Element Uint32(uint32_t value) { return Number(ElementType::UnsignedInt, 4, value); }
Element Uuid16(uint16_t value) { return Number(ElementType::Uuid, 2, value); }

Element Uuid128(const std::array<uint8_t, 16>& value) {
  Element e = Number(ElementType::Uuid, 16, 0);
  e.bytes.assign(value.begin(), value.end());
  return e;
}

Element Text(std::string_view text) {
  Element e;
  e.type = ElementType::Text;
  e.bytes.assign(text.begin(), text.end());
  return e;
}

Element Sequence(std::vector<Element> children) {
  Element e;
  e.type = ElementType::Sequence;
  e.children = std::move(children);
  return e;
}

void Encode(const Element& element, std::vector<uint8_t>* out) {
  plat::bytes::Writer w(out);
  switch (element.type) {
    case ElementType::Nil: w.U8(Descriptor(ElementType::Nil, 0)); return;
    case ElementType::Boolean:
      w.U8(Descriptor(ElementType::Boolean, 0));
      w.U8(element.value != 0 ? 1 : 0);
      return;
    case ElementType::UnsignedInt:
    case ElementType::SignedInt:
    case ElementType::Uuid:
      w.U8(Descriptor(element.type, WidthIndex(element.width)));
      // The descriptor already promises 16 value bytes, so bytes must hold exactly that many.
      if (element.width == 16) {
        w.Bytes(element.bytes);
      } else {
        // High byte first: a width of 4 shifts by 24, 16, 8 and 0.
        for (int shift = (element.width - 1) * 8; shift >= 0; shift -= 8) {
          w.U8(static_cast<uint8_t>(element.value >> shift));
        }
      }
      return;
    case ElementType::Text:
    case ElementType::Url:
      EncodeLengthField(element.type, element.bytes.size(), w);
      w.Bytes(element.bytes);
      return;
    case ElementType::Sequence:
    case ElementType::Alternative: {
      // The children are encoded into a buffer of their own first, since the length field stands
      // before them and its width depends on their total size.
      std::vector<uint8_t> body;
      for (const Element& child : element.children) Encode(child, &body);
      EncodeLengthField(element.type, body.size(), w);
      w.Bytes(body);
      return;
    }
  }
}

std::vector<uint8_t> Encode(const Element& element) {
  std::vector<uint8_t> out;
  Encode(element, &out);
  return out;
}

bool DecodeElement(std::span<const uint8_t> bytes, Element* out, size_t* used) {
  plat::bytes::Reader r(bytes);
  Element element;
  if (!Decode(r, &element, 0)) return false;
  *out = std::move(element);
  *used = r.position();
  return true;
}

bool DecodeStream(std::span<const uint8_t> bytes, Element* out) {
  size_t used = 0;
  Element element;
  // For 08 01 08 02 the first element uses 2 of 4 bytes, so the stream is refused.
  if (!DecodeElement(bytes, &element, &used) || used != bytes.size()) return false;
  *out = std::move(element);
  return true;
}

// The pointer leads into this list and holds only while the list lives and its attributes are not
// changed.
const Element* AttributeList::Find(uint16_t id) const {
  for (const auto& [attribute, value] : attributes) {
    if (attribute == id) return &value;
  }
  return nullptr;
}

bool ReadAttributeList(const Element& sequence, AttributeList* out) {
  // An odd count means an ID without its value. An empty sequence passes and gives an empty list.
  if (!sequence.IsSequence() || sequence.children.size() % 2 != 0) return false;
  AttributeList list;
  for (size_t i = 0; i < sequence.children.size(); i += 2) {
    const Element& id = sequence.children[i];
    if (!id.IsUnsigned(2)) return false;
    const auto attribute = static_cast<uint16_t>(id.value);
    // Comparing with the last ID taken is enough to keep the whole list ascending; equality is
    // refused too, so an ID occurs once.
    if (!list.attributes.empty() && attribute <= list.attributes.back().first) return false;
    list.attributes.emplace_back(attribute, sequence.children[i + 1]);
  }
  *out = std::move(list);
  return true;
}

}  // namespace qev::sdp
