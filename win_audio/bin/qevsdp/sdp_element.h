// SDP data elements: building them into streams (our own records) and
// reading them from streams (the answers of remote devices).
//
// A data element is a one-byte descriptor (type in the high five bits, size
// index in the low three), an optional length field, then the value; every
// multi-byte number is big-endian. Sequences and alternatives hold further
// elements.
//
// Everything read here comes from a remote device and is checked before it
// is used: an element whose size runs past its container or the stream, a
// size index that its type does not allow, a reserved type, nesting deeper
// than kMaxNesting, bytes behind the one element a stream must hold. Each is
// refused; nothing is read past the bytes given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qev::sdp {

enum class ElementType : uint8_t {
  Nil = 0,
  UnsignedInt = 1,
  SignedInt = 2,
  Uuid = 3,
  Text = 4,
  Boolean = 5,
  Sequence = 6,
  Alternative = 7,
  Url = 8,
};

// Containers inside containers: an answer nested deeper is refused.
inline constexpr int kMaxNesting = 8;

struct Element {
  ElementType type = ElementType::Nil;
  // Bytes of a number or UUID value (1, 2, 4, 8 or 16); 0 otherwise.
  uint8_t width = 0;
  // A number or UUID of up to 8 bytes, and booleans.
  uint64_t value = 0;
  // The value bytes of a 16-byte number or UUID, and of a text or URL.
  std::vector<uint8_t> bytes;
  // The elements of a sequence or alternative.
  std::vector<Element> children;

  bool IsUnsigned(uint8_t of_width) const {
    return type == ElementType::UnsignedInt && width == of_width;
  }
  bool IsUuid16() const { return type == ElementType::Uuid && width == 2; }
  bool IsSequence() const { return type == ElementType::Sequence; }

  friend bool operator==(const Element&, const Element&) = default;
};

// ---- Building -------------------------------------------------------------------

Element Uint8(uint8_t value);
Element Uint16(uint16_t value);
Element Uint32(uint32_t value);
Element Uuid16(uint16_t value);
// A 128-bit UUID in its written order (the bytes as sent).
Element Uuid128(const std::array<uint8_t, 16>& value);
Element Text(std::string_view text);  // without terminator
Element Sequence(std::vector<Element> children);

// Appends the element's encoding. Texts and containers take the shortest
// length form that holds them (one, two or four length bytes).
void Encode(const Element& element, std::vector<uint8_t>* out);
std::vector<uint8_t> Encode(const Element& element);

// ---- Reading --------------------------------------------------------------------

// Reads one element from the front of `bytes`; *used receives its encoded
// size. False when it is malformed (see the top of this file).
bool DecodeElement(std::span<const uint8_t> bytes, Element* out, size_t* used);
// A stream that is exactly one element.
bool DecodeStream(std::span<const uint8_t> bytes, Element* out);

// A service record's attributes, or one attribute list of a search answer:
// a sequence of (UINT16 attribute ID, value) pairs in strictly ascending ID
// order.
struct AttributeList {
  std::vector<std::pair<uint16_t, Element>> attributes;
  const Element* Find(uint16_t id) const;
};
// False for anything but such a sequence (an ID that is not a UINT16, a
// missing value, IDs out of order or repeated).
bool ReadAttributeList(const Element& sequence, AttributeList* out);

}  // namespace qev::sdp
