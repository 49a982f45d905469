// Byte order of every layout the system reads or writes: SDK frames, device
// control messages, SDP records, OBEX and AT data. Fields are stored and read
// one byte at a time, so a layout never depends on the host's order or on
// struct packing. Little-endian is the order of frames and device controls;
// big-endian that of OBEX headers and SDP data elements.
//
// Reader walks a byte span and refuses, rather than overruns, a read past
// its end; Writer appends to a byte vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace plat::bytes {

// ---- Fixed positions --------------------------------------------------------

inline void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadLe32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void StoreBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}
inline void StoreBe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
}
inline uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t LoadBe32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t LoadBe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// ---- Bounds-checked reading -------------------------------------------------

// Reads fields in order from a span. A read that would pass the end returns
// false, leaves the output and the position as they were, and marks the
// reader failed (ok() is false from then on).
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  Reader(const uint8_t* data, size_t size) : data_(data, size) {}

  bool U8(uint8_t* v) {
    return Take(1, [&](const uint8_t* p) { *v = p[0]; });
  }
  bool Le16(uint16_t* v) {
    return Take(2, [&](const uint8_t* p) { *v = LoadLe16(p); });
  }
  bool Le32(uint32_t* v) {
    return Take(4, [&](const uint8_t* p) { *v = LoadLe32(p); });
  }
  bool Le64(uint64_t* v) {
    return Take(8, [&](const uint8_t* p) { *v = LoadLe64(p); });
  }
  bool Be16(uint16_t* v) {
    return Take(2, [&](const uint8_t* p) { *v = LoadBe16(p); });
  }
  bool Be32(uint32_t* v) {
    return Take(4, [&](const uint8_t* p) { *v = LoadBe32(p); });
  }
  bool Be64(uint64_t* v) {
    return Take(8, [&](const uint8_t* p) { *v = LoadBe64(p); });
  }
  // The next `n` bytes as a span of the underlying data.
  bool Bytes(size_t n, std::span<const uint8_t>* out) {
    return Take(n, [&](const uint8_t* p) { *out = std::span<const uint8_t>(p, n); });
  }
  bool Skip(size_t n) {
    return Take(n, [](const uint8_t*) {});
  }

  size_t position() const { return position_; }
  size_t remaining() const { return data_.size() - position_; }
  bool ok() const { return ok_; }

 private:
  template <typename Store>
  bool Take(size_t n, Store store) {
    if (!ok_ || n > remaining()) {
      ok_ = false;
      return false;
    }
    store(data_.data() + position_);
    position_ += n;
    return true;
  }

  std::span<const uint8_t> data_;
  size_t position_ = 0;
  bool ok_ = true;
};

// ---- Appending --------------------------------------------------------------

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>* out) : out_(out) {}

  void U8(uint8_t v) { out_->push_back(v); }
  void Le16(uint16_t v) { StoreLe16(Grow(2), v); }
  void Le32(uint32_t v) { StoreLe32(Grow(4), v); }
  void Le64(uint64_t v) { StoreLe64(Grow(8), v); }
  void Be16(uint16_t v) { StoreBe16(Grow(2), v); }
  void Be32(uint32_t v) { StoreBe32(Grow(4), v); }
  void Be64(uint64_t v) { StoreBe64(Grow(8), v); }
  void Bytes(std::span<const uint8_t> data) { out_->insert(out_->end(), data.begin(), data.end()); }

 private:
  uint8_t* Grow(size_t n) {
    out_->resize(out_->size() + n);
    return out_->data() + out_->size() - n;
  }

  std::vector<uint8_t>* out_;
};

}  // namespace plat::bytes
