// proxyMessageType: the unit written to and read from the SDK pipes.
//
//   offset 0   u32 marker  0x0000FACE, written by the encoder
//   offset 4   u32 cursor  payload bytes used so far
//   offset 8   u32 length  cursor + 12: bytes of the frame sent on the pipe
//   offset 12  2048-byte payload (message header, body, tail)
//
// All fields live in `bytes`, little-endian, so the frame is sent and
// received as the first Length() bytes without any conversion. The cursor
// never reaches 2024: at most 2023 payload bytes are used and a frame on the
// pipe is at most 2035 bytes long.
#pragma once

#include <cstdint>

// The SDK pipes: client to service, and service to client.
inline constexpr char kQevSdkPipeIn[] = "\\\\.\\pipe\\QevSdkServerIn";
inline constexpr char kQevSdkPipeOut[] = "\\\\.\\pipe\\QevSdkServerOut";

inline constexpr uint32_t kSdkFrameSize = 2060;
inline constexpr uint32_t kSdkFrameHeaderSize = 12;
inline constexpr uint32_t kSdkFramePayloadSize = 2048;
// Cursor bound: a run that would bring the cursor to this value is refused.
inline constexpr uint32_t kSdkFramePayloadLimit = 2024;
inline constexpr uint32_t kSdkFrameMaxPayload = kSdkFramePayloadLimit - 1;
inline constexpr uint32_t kSdkFrameMaxLength = kSdkFrameMaxPayload + kSdkFrameHeaderSize;
inline constexpr uint32_t kSdkFrameMarker = 0x0000FACEu;

struct proxyMessageType {
  uint8_t bytes[kSdkFrameSize] = {};

  uint32_t Marker() const;
  void SetMarker(uint32_t value);
  uint32_t Cursor() const;
  void SetCursor(uint32_t value);
  uint32_t Length() const;
  void SetLength(uint32_t value);
  uint8_t* Payload() { return bytes + kSdkFrameHeaderSize; }
  const uint8_t* Payload() const { return bytes + kSdkFrameHeaderSize; }

  // Byte runs at the cursor. Refused (false, nothing moved) when
  // cursor + count, formed in 64 bits with count sign-extended and compared
  // unsigned, is 2024 or more; a count of zero or less that passes succeeds
  // without moving anything. On success the cursor advances by count.
  bool PutBytes(const void* source, int32_t count);
  bool GetBytes(void* destination, int32_t count);

  // Typed accessors in network (big-endian) order, at the cursor or at a
  // position (the positional forms leave the cursor where it was). Each
  // refuses a value that would reach past payload byte 2022.
  bool PutU8(uint8_t value);
  bool PutU16(uint16_t value);
  bool PutU32(uint32_t value);
  bool PutU64(uint64_t value);
  bool GetU8(uint8_t* value);
  bool GetU16(uint16_t* value);
  bool GetU32(uint32_t* value);
  bool GetU64(uint64_t* value);
  bool PutU8At(uint32_t position, uint8_t value);
  bool PutU16At(uint32_t position, uint16_t value);
  bool PutU32At(uint32_t position, uint32_t value);
  bool PutU64At(uint32_t position, uint64_t value);
  bool GetU8At(uint32_t position, uint8_t* value);
  bool GetU16At(uint32_t position, uint16_t* value);
  bool GetU32At(uint32_t position, uint32_t* value);
  bool GetU64At(uint32_t position, uint64_t* value);

  // Puts exactly `width` bytes: the text's characters, zero-padded (a longer
  // text is cut at width).
  bool PutFixedString(const char* text, uint32_t width);
  // Puts the text's characters (at most width - 1 of them) and a zero.
  bool PutString(const char* text, uint32_t width);
  // Gets `count` bytes into destination and zero-terminates it there;
  // destination must hold count + 1 bytes.
  bool GetString(char* destination, uint32_t count);

  // The first payload u32 (the message identifier), little-endian.
  uint32_t GetMsgId() const;

 private:
  template <typename T, typename Store>
  bool PutTyped(T value, Store store);
  template <typename T, typename Load>
  bool GetTyped(T* value, Load load);
};
