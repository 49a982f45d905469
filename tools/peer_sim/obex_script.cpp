/*
 * Turns a one-line text description into the bytes of an OBEX packet, and sends such a packet or
 * compares it with the next one received on a link. The text is first cut into tokens, then each
 * token appends its bytes to the growing packet, and the length is written last, when the size is
 * known. Both verbs build their packet the same way, so a malformed line fails before the link is
 * touched. Received bytes gather in a buffer the caller owns, which must be handed back for the
 * same link on the next step because it may already hold part of a later packet.
 */
#include "tools/peer_sim/obex_script.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/os/bytes.h"
#include "platform/os/win_errors.h"

namespace peer_sim {
namespace {

// Reads exactly two digits, either case, and writes the result only on success. A position too
// close to the end fails instead of reading past it.
bool HexByte(const std::string& text, size_t at, uint8_t* out) {
  if (at + 2 > text.size()) return false;
  uint8_t v = 0;
  for (size_t i = at; i < at + 2; ++i) {
    const char c = text[i];
    v = static_cast<uint8_t>(v << 4);
    if (c >= '0' && c <= '9')
      v = static_cast<uint8_t>(v | (c - '0'));
    else if (c >= 'a' && c <= 'f')
      v = static_cast<uint8_t>(v | (c - 'a' + 10));
    else if (c >= 'A' && c <= 'F')
      v = static_cast<uint8_t>(v | (c - 'A' + 10));
    else
      return false;
  }
  *out = v;
  return true;
}

// An odd number of digits is refused, since the last byte would be incomplete. Empty text succeeds
// with no bytes, so the token 46: becomes a header of just its id and the length 3.
bool HexBytes(const std::string& text, std::string* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    uint8_t b = 0;
    if (!HexByte(text, i, &b)) return false;
    out->push_back(static_cast<char>(b));
  }
  return true;
}

// Empty text is refused here because strtoul would turn it into 0 without complaint. The digit
// limit keeps the value within its field: at most 8 digits always fit 32 bits.
bool HexNumber(const std::string& text, size_t max_digits, uint32_t* out) {
  if (text.empty() || text.size() > max_digits) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (*end != '\0') return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Appends the low 16 bits of value, most significant byte first.
void PutBe16(std::string* out, size_t value) {
  // A size above 65535 loses its high bits here, but a header that long also makes the whole
  // packet too long, which BuildObexPacket refuses at its end.
  uint8_t field[2];
  plat::bytes::StoreBe16(field, static_cast<uint16_t>(value));
  out->append(reinterpret_cast<const char*>(field), sizeof field);
}

// Splits at spaces outside double quotes; a quote may be escaped inside.
bool Tokens(const std::string& text, std::vector<std::string>* out, std::string* error) {
  out->clear();
  std::string current;
  bool quoted = false;
  bool any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside quotes a backslash and the character after it are copied together, so an escaped
    // quote does not end the quoted part. Both characters stay in the token because Quoted and
    // DecodeText interpret them later.
    if (quoted && c == '\\' && i + 1 < text.size()) {
      current.push_back(c);
      current.push_back(text[++i]);
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == ' ' || c == '\t')) {
      // Nothing is pushed for a run of blanks, so leading and repeated blanks yield no empty
      // tokens.
      if (any) out->push_back(current);
      current.clear();
      any = false;
      continue;
    }
    current.push_back(c);
    any = true;
  }
  if (quoted) {
    *error = "unterminated quote";
    return false;
  }
  if (any) out->push_back(current);
  return true;
}

// Returns false without setting a message when the surrounding quotes are missing; Header then
// supplies one that fits the kind of header.
bool Quoted(const std::string& value, std::string* bytes, std::string* error) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return false;
  // A \" inside stands for the quote itself.
  std::string inner;
  const std::string body = value.substr(1, value.size() - 2);
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size() && body[i + 1] == '"') {
      inner.push_back('"');
      ++i;
    } else {
      inner.push_back(body[i]);
    }
  }
  return DecodeText(inner, bytes, error);
}

bool Header(const std::string& token, std::string* out, std::string* error) {
  uint8_t hi = 0;
  if (token.size() < 3 || token[2] != ':' || !HexByte(token, 0, &hi)) {
    *error = "bad header \"" + token + "\" (HI:VALUE)";
    return false;
  }
  const std::string value = token.substr(3);
  out->push_back(static_cast<char>(hi));
  // The top two bits of the id select the value's encoding: 46 & C0 is 40, a byte sequence, while
  // CB & C0 is C0, a four-byte number.
  switch (hi & 0xC0) {
    case 0x00: {
      std::string text;
      if (!Quoted(value, &text, error)) {
        if (error->empty()) *error = "text header needs \"...\"";
        return false;
      }
      if (text.empty()) {
        PutBe16(out, 3);
        return true;
      }
      // The length counts the id, the length field itself and two bytes per character including
      // the terminator: "ab" gives 3 + 2 * 3 = 9. Each decoded byte becomes one UTF-16 unit with a
      // zero high byte, so only characters up to 0xFF can be written.
      PutBe16(out, 3 + 2 * (text.size() + 1));
      for (char c : text) {
        out->push_back('\0');
        out->push_back(c);
      }
      out->push_back('\0');
      out->push_back('\0');
      return true;
    }
    case 0x40: {
      std::string bytes;
      if (!value.empty() && value.front() == '"') {
        if (!Quoted(value, &bytes, error)) {
          if (error->empty()) *error = "bad quoted value";
          return false;
        }
      } else if (!HexBytes(value, &bytes)) {
        *error = "bad hex value \"" + value + "\"";
        return false;
      }
      PutBe16(out, 3 + bytes.size());
      *out += bytes;
      return true;
    }
    case 0x80: {
      uint32_t v = 0;
      if (!HexNumber(value, 2, &v)) {
        *error = "one-byte header needs 2 hex digits";
        return false;
      }
      out->push_back(static_cast<char>(v));
      return true;
    }
    default: {
      uint32_t v = 0;
      if (!HexNumber(value, 8, &v)) {
        *error = "four-byte header needs up to 8 hex digits";
        return false;
      }
      // Always emits four bytes, highest first, however few digits were written: cb:1 sends 00 00
      // 00 01.
      for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
      return true;
    }
  }
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char two[4];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

}  // namespace

bool BuildObexPacket(const std::string& text, std::string* packet, std::string* error) {
  std::vector<std::string> tokens;
  if (!Tokens(text, &tokens, error)) return false;
  uint8_t code = 0;
  if (tokens.empty() || tokens[0].size() != 2 || !HexByte(tokens[0], 0, &code)) {
    *error = "a packet starts with its code (2 hex digits)";
    return false;
  }
  std::string out(1, static_cast<char>(code));
  // Holds the place of the length field, which is filled in once all tokens have been appended.
  out += std::string(2, '\0');
  for (size_t i = 1; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    // These fields are appended where their token stands, so a script has to write them directly
    // after the code, ahead of the headers.
    if (t.rfind("connect=", 0) == 0) {
      uint32_t max = 0;
      if (!HexNumber(t.substr(8), 4, &max)) {
        *error = "connect=MAX needs up to 4 hex digits";
        return false;
      }
      out.push_back(0x10);
      out.push_back(0x00);
      PutBe16(&out, max);
    } else if (t.rfind("setpath=", 0) == 0) {
      uint32_t flags = 0;
      if (!HexNumber(t.substr(8), 2, &flags)) {
        *error = "setpath=FLAGS needs 2 hex digits";
        return false;
      }
      out.push_back(static_cast<char>(flags));
      out.push_back(0x00);
    } else if (!Header(t, &out, error)) {
      return false;
    }
  }
  if (out.size() > 0xFFFF) {
    *error = "packet longer than 65535 bytes";
    return false;
  }
  // The length covers the whole packet, including the code and these two bytes, so a packet
  // without headers has length 3.
  out[1] = static_cast<char>((out.size() >> 8) & 0xFF);
  out[2] = static_cast<char>(out.size() & 0xFF);
  *packet = out;
  return true;
}

bool ReadObexPacket(plat::bt_air::Link& link, std::string* pending, uint32_t timeout_ms,
                    std::string* packet, std::string* error) {
  size_t want = 3;
  for (;;) {
    // The length is known only once three bytes are there; until then the loop keeps receiving.
    // With 81 00 pending it reads on, and after 04 ff arrives the length is 4 and the packet is
    // complete.
    if (pending->size() >= 3) {
      want = (static_cast<size_t>(static_cast<uint8_t>((*pending)[1])) << 8) |
             static_cast<uint8_t>((*pending)[2]);
      // A shorter length could not even cover the code and the length field, and taking 0 bytes
      // would leave the buffer unchanged for the next call.
      if (want < 3) {
        *error = "received a packet length below 3";
        return false;
      }
    }
    if (pending->size() >= want && pending->size() >= 3) break;
    uint8_t buffer[2048];
    size_t got = 0;
    const int r = link.Receive(buffer, sizeof buffer, &got, timeout_ms);
    // A result of 0 with no bytes means the link has ended. What arrived before the failure stays
    // in pending and is shown in the message.
    if (r != 0 || got == 0) {
      *error = "waiting for a packet, got " + Hex(*pending) + " and then " +
               (r == 0 ? std::string("the link closed") : "error " + std::to_string(r));
      return false;
    }
    pending->append(reinterpret_cast<char*>(buffer), got);
  }
  *packet = pending->substr(0, want);
  pending->erase(0, want);
  return true;
}

bool IsObexVerb(const std::string& verb) { return verb == "obex-send" || verb == "obex-expect"; }

bool RunObexStep(const Command& command, plat::bt_air::Link& link, std::string* pending,
                 uint32_t timeout_ms, std::string* error) {
  std::string wanted;
  if (!BuildObexPacket(command.argument, &wanted, error)) return false;
  if (command.verb == "obex-send") {
    size_t sent = 0;
    const int r = link.Send(reinterpret_cast<const uint8_t*>(wanted.data()), wanted.size(), &sent);
    if (r != 0) {
      *error = "failed with " + std::to_string(r);
      return false;
    }
    return true;
  }
  if (command.verb != "obex-expect") {
    *error = "not an OBEX verb";
    return false;
  }
  std::string got;
  if (!ReadObexPacket(link, pending, timeout_ms, &got, error)) return false;
  // The comparison covers every byte, including the length and the order of headers. The received
  // packet has already left pending, so after a mismatch the next read starts at the packet that
  // follows.
  if (got != wanted) {
    *error = "wanted " + Hex(wanted) + ", got " + Hex(got);
    return false;
  }
  return true;
}

}  // namespace peer_sim
