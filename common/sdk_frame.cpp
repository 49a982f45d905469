#include "common/sdk_frame.h"

#include <cstring>

#include "platform/os/bytes.h"

using namespace plat::bytes;

uint32_t proxyMessageType::Marker() const { return LoadLe32(bytes + 0); }
void proxyMessageType::SetMarker(uint32_t value) { StoreLe32(bytes + 0, value); }
uint32_t proxyMessageType::Cursor() const { return LoadLe32(bytes + 4); }
void proxyMessageType::SetCursor(uint32_t value) { StoreLe32(bytes + 4, value); }
uint32_t proxyMessageType::Length() const { return LoadLe32(bytes + 8); }
void proxyMessageType::SetLength(uint32_t value) { StoreLe32(bytes + 8, value); }

namespace {

// The byte-run bound: cursor + sign-extended count, in 64 bits, unsigned.
bool RunFits(uint32_t cursor, int32_t count) {
  const uint64_t end =
      static_cast<uint64_t>(cursor) + static_cast<uint64_t>(static_cast<int64_t>(count));
  return end < kSdkFramePayloadLimit;
}

}  // namespace

bool proxyMessageType::PutBytes(const void* source, int32_t count) {
  const uint32_t cursor = Cursor();
  if (!RunFits(cursor, count)) return false;
  if (count <= 0) return true;
  if (source == nullptr) return false;
  std::memcpy(Payload() + cursor, source, static_cast<size_t>(count));
  SetCursor(cursor + static_cast<uint32_t>(count));
  return true;
}

bool proxyMessageType::GetBytes(void* destination, int32_t count) {
  const uint32_t cursor = Cursor();
  if (!RunFits(cursor, count)) return false;
  if (count <= 0) return true;
  if (destination == nullptr) return false;
  std::memcpy(destination, Payload() + cursor, static_cast<size_t>(count));
  SetCursor(cursor + static_cast<uint32_t>(count));
  return true;
}

template <typename T, typename Store>
bool proxyMessageType::PutTyped(T value, Store store) {
  uint8_t raw[sizeof(T)];
  store(raw, value);
  return PutBytes(raw, static_cast<int32_t>(sizeof(T)));
}

template <typename T, typename Load>
bool proxyMessageType::GetTyped(T* value, Load load) {
  if (value == nullptr) return false;
  uint8_t raw[sizeof(T)];
  if (!GetBytes(raw, static_cast<int32_t>(sizeof(T)))) return false;
  *value = load(raw);
  return true;
}

bool proxyMessageType::PutU8(uint8_t value) {
  return PutTyped(value, [](uint8_t* p, uint8_t v) { p[0] = v; });
}
bool proxyMessageType::PutU16(uint16_t value) { return PutTyped(value, StoreBe16); }
bool proxyMessageType::PutU32(uint32_t value) { return PutTyped(value, StoreBe32); }
bool proxyMessageType::PutU64(uint64_t value) { return PutTyped(value, StoreBe64); }
bool proxyMessageType::GetU8(uint8_t* value) {
  return GetTyped(value, [](const uint8_t* p) { return p[0]; });
}
bool proxyMessageType::GetU16(uint16_t* value) { return GetTyped(value, LoadBe16); }
bool proxyMessageType::GetU32(uint32_t* value) { return GetTyped(value, LoadBe32); }
bool proxyMessageType::GetU64(uint64_t* value) { return GetTyped(value, LoadBe64); }

namespace {

// Runs op with the cursor at position, then puts the cursor back.
template <typename Op>
bool AtPosition(proxyMessageType& frame, uint32_t position, Op op) {
  const uint32_t saved = frame.Cursor();
  if (position >= kSdkFramePayloadLimit) return false;
  frame.SetCursor(position);
  const bool ok = op();
  frame.SetCursor(saved);
  return ok;
}

}  // namespace

bool proxyMessageType::PutU8At(uint32_t position, uint8_t value) {
  return AtPosition(*this, position, [&] { return PutU8(value); });
}
bool proxyMessageType::PutU16At(uint32_t position, uint16_t value) {
  return AtPosition(*this, position, [&] { return PutU16(value); });
}
bool proxyMessageType::PutU32At(uint32_t position, uint32_t value) {
  return AtPosition(*this, position, [&] { return PutU32(value); });
}
bool proxyMessageType::PutU64At(uint32_t position, uint64_t value) {
  return AtPosition(*this, position, [&] { return PutU64(value); });
}
bool proxyMessageType::GetU8At(uint32_t position, uint8_t* value) {
  return AtPosition(*this, position, [&] { return GetU8(value); });
}
bool proxyMessageType::GetU16At(uint32_t position, uint16_t* value) {
  return AtPosition(*this, position, [&] { return GetU16(value); });
}
bool proxyMessageType::GetU32At(uint32_t position, uint32_t* value) {
  return AtPosition(*this, position, [&] { return GetU32(value); });
}
bool proxyMessageType::GetU64At(uint32_t position, uint64_t* value) {
  return AtPosition(*this, position, [&] { return GetU64(value); });
}

bool proxyMessageType::PutFixedString(const char* text, uint32_t width) {
  if (text == nullptr || width >= kSdkFramePayloadLimit) return false;
  if (!RunFits(Cursor(), static_cast<int32_t>(width))) return false;
  const size_t used = strnlen(text, width);
  uint8_t* at = Payload() + Cursor();
  std::memcpy(at, text, used);
  std::memset(at + used, 0, width - used);
  SetCursor(Cursor() + width);
  return true;
}

bool proxyMessageType::PutString(const char* text, uint32_t width) {
  if (text == nullptr || width == 0 || width >= kSdkFramePayloadLimit) return false;
  const size_t used = strnlen(text, width - 1);
  if (!RunFits(Cursor(), static_cast<int32_t>(used + 1))) return false;
  uint8_t* at = Payload() + Cursor();
  std::memcpy(at, text, used);
  at[used] = 0;
  SetCursor(Cursor() + static_cast<uint32_t>(used + 1));
  return true;
}

bool proxyMessageType::GetString(char* destination, uint32_t count) {
  if (destination == nullptr || count >= kSdkFramePayloadLimit) return false;
  if (!GetBytes(destination, static_cast<int32_t>(count))) return false;
  destination[count] = '\0';
  return true;
}

uint32_t proxyMessageType::GetMsgId() const { return LoadLe32(Payload()); }
