#include "platform/os/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace plat::bytes;
using Bytes = std::vector<uint8_t>;

// One field width with its store, load, reader and writer functions in both
// orders, so every width is checked by the same cases.
struct Width {
  const char* name;
  size_t size;
  std::function<void(uint8_t*, uint64_t)> store_le, store_be;
  std::function<uint64_t(const uint8_t*)> load_le, load_be;
  std::function<bool(Reader&, uint64_t*)> read_le, read_be;
  std::function<void(Writer&, uint64_t)> write_le, write_be;
};

template <typename T>
Width MakeWidth(const char* name, void (*store_le)(uint8_t*, T), void (*store_be)(uint8_t*, T),
                T (*load_le)(const uint8_t*), T (*load_be)(const uint8_t*),
                bool (Reader::*read_le)(T*), bool (Reader::*read_be)(T*),
                void (Writer::*write_le)(T), void (Writer::*write_be)(T)) {
  auto read = [](bool (Reader::*fn)(T*)) {
    return [fn](Reader& r, uint64_t* out) {
      T v = static_cast<T>(*out);
      bool ok = (r.*fn)(&v);
      if (v != static_cast<T>(*out)) *out = v;  // only a written field changes out
      return ok;
    };
  };
  auto write = [](void (Writer::*fn)(T)) {
    return [fn](Writer& w, uint64_t v) { (w.*fn)(static_cast<T>(v)); };
  };
  return Width{name,
               sizeof(T),
               [store_le](uint8_t* p, uint64_t v) { store_le(p, static_cast<T>(v)); },
               [store_be](uint8_t* p, uint64_t v) { store_be(p, static_cast<T>(v)); },
               [load_le](const uint8_t* p) { return static_cast<uint64_t>(load_le(p)); },
               [load_be](const uint8_t* p) { return static_cast<uint64_t>(load_be(p)); },
               read(read_le),
               read(read_be),
               write(write_le),
               write(write_be)};
}

std::vector<Width> Widths() {
  return {
      MakeWidth<uint16_t>("16", StoreLe16, StoreBe16, LoadLe16, LoadBe16, &Reader::Le16,
                          &Reader::Be16, &Writer::Le16, &Writer::Be16),
      MakeWidth<uint32_t>("32", StoreLe32, StoreBe32, LoadLe32, LoadBe32, &Reader::Le32,
                          &Reader::Be32, &Writer::Le32, &Writer::Be32),
      MakeWidth<uint64_t>("64", StoreLe64, StoreBe64, LoadLe64, LoadBe64, &Reader::Le64,
                          &Reader::Be64, &Writer::Le64, &Writer::Be64),
  };
}

// The values at the edges of a width: nothing, the lowest and highest bit
// alone, all bits, and distinct bytes so that a swapped pair shows.
std::vector<uint64_t> EdgeValues(size_t size) {
  const uint64_t all =
      size == 8 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << (8 * size)) - 1;
  uint64_t distinct = 0;
  for (size_t i = 0; i < size; ++i) distinct |= uint64_t{0x11 * (i + 1)} << (8 * i);
  return {0, 1, uint64_t{1} << (8 * size - 1), all, all - 1, distinct, 0x80};
}

// The expected little-endian bytes of v, built without the code under test.
Bytes LeBytes(uint64_t v, size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

Bytes Reversed(Bytes b) { return Bytes(b.rbegin(), b.rend()); }

TEST(BytesTest, EveryWidthRoundTripsInBothOrdersAtTheEdges) {
  for (const Width& w : Widths()) {
    for (uint64_t v : EdgeValues(w.size)) {
      SCOPED_TRACE(std::string("width ") + w.name + " value " + std::to_string(v));
      const Bytes le = LeBytes(v, w.size);
      const Bytes be = Reversed(le);

      // A byte past the field shows a store that writes too far.
      Bytes stored(w.size + 1, 0xA5);
      w.store_le(stored.data(), v);
      EXPECT_EQ(Bytes(stored.begin(), stored.end() - 1), le);
      EXPECT_EQ(stored.back(), 0xA5);
      EXPECT_EQ(w.load_le(stored.data()), v);
      w.store_be(stored.data(), v);
      EXPECT_EQ(Bytes(stored.begin(), stored.end() - 1), be);
      EXPECT_EQ(stored.back(), 0xA5);
      EXPECT_EQ(w.load_be(stored.data()), v);

      // The writer lays out the same bytes, the reader takes them back.
      Bytes written;
      Writer writer(&written);
      w.write_le(writer, v);
      w.write_be(writer, v);
      Bytes both = le;
      both.insert(both.end(), be.begin(), be.end());
      EXPECT_EQ(written, both);
      Reader reader(written);
      uint64_t got_le = 0, got_be = 0;
      EXPECT_TRUE(w.read_le(reader, &got_le));
      EXPECT_TRUE(w.read_be(reader, &got_be));
      EXPECT_EQ(got_le, v);
      EXPECT_EQ(got_be, v);
      EXPECT_EQ(reader.remaining(), 0u);
      EXPECT_TRUE(reader.ok());
    }
  }
}

TEST(BytesTest, ReaderTakesFieldsInOrderUpToTheExactEnd) {
  const Bytes data = {0x7F, 0x34, 0x12, 0x12, 0x34, 0xAA, 0xBB, 0xCC, 0x01};
  Reader r(data.data(), data.size());
  uint8_t u8 = 0;
  uint16_t le = 0, be = 0;
  std::span<const uint8_t> span;
  ASSERT_TRUE(r.U8(&u8));
  ASSERT_TRUE(r.Le16(&le));
  ASSERT_TRUE(r.Be16(&be));
  ASSERT_TRUE(r.Bytes(2, &span));
  ASSERT_TRUE(r.Skip(1));
  EXPECT_EQ(r.position(), 8u);
  ASSERT_TRUE(r.U8(&u8));
  EXPECT_EQ(u8, 0x01);
  EXPECT_EQ(le, 0x1234);
  EXPECT_EQ(be, 0x1234);
  ASSERT_EQ(span.size(), 2u);
  EXPECT_EQ(span.data(), data.data() + 5);  // a view of the data, not a copy
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.Bytes(0, &span));  // nothing more is still within bounds
  EXPECT_TRUE(r.ok());
}

// Each kind of read, one byte short of what it needs: refused, the output
// untouched, the position where it was, and the reader failed for good.
TEST(BytesTest, ReaderRefusesAReadPastTheEndWithoutMovingOrWriting) {
  constexpr uint64_t kUntouched = 0x5A5A5A5A5A5A5A5A;
  struct Case {
    std::string name;
    size_t needs;
    std::function<bool(Reader&, uint64_t*)> read;
  };
  std::vector<Case> cases = {
      {"U8", 1,
       [](Reader& r, uint64_t* out) {
         uint8_t v = static_cast<uint8_t>(*out);
         bool ok = r.U8(&v);
         if (v != static_cast<uint8_t>(*out)) *out = v;
         return ok;
       }},
      {"Bytes", 3,
       [](Reader& r, uint64_t* out) {
         std::span<const uint8_t> s;
         bool ok = r.Bytes(3, &s);
         if (s.data() != nullptr || !s.empty()) *out = 0;  // the span was written
         return ok;
       }},
      {"Skip", 5, [](Reader& r, uint64_t*) { return r.Skip(5); }},
  };
  for (const Width& w : Widths()) {
    cases.push_back({std::string("Le") + w.name, w.size, w.read_le});
    cases.push_back({std::string("Be") + w.name, w.size, w.read_be});
  }
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (const Case& c : cases) {
    for (size_t consumed : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(c.name + " after " + std::to_string(consumed));
      Reader r(std::span<const uint8_t>(data.data(), consumed + c.needs - 1));
      ASSERT_TRUE(r.Skip(consumed));
      uint64_t out = kUntouched;
      EXPECT_FALSE(c.read(r, &out));
      EXPECT_EQ(out, kUntouched);
      EXPECT_EQ(r.position(), consumed);
      EXPECT_FALSE(r.ok());
      // A failed reader refuses even what would fit.
      uint8_t next = 0xEE;
      EXPECT_FALSE(r.Skip(0));
      EXPECT_FALSE(r.U8(&next));
      EXPECT_EQ(next, 0xEE);
      EXPECT_EQ(r.position(), consumed);
    }
  }
}

// GCC 12 at -O3 follows this fixed run of appends into vector::resize and
// reports the last one's zero fill as past the end of the storage it has just
// grown (a false bounds error); the run itself is what the test checks.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
TEST(BytesTest, WriterAppendsAfterWhatTheVectorHolds) {
  Bytes out = {0xFE};
  Writer w(&out);
  w.U8(0x01);
  w.Le16(0x0302);
  w.Be32(0x04050607);
  const Bytes tail = {0x08, 0x09};
  w.Bytes(tail);
  w.Bytes({});
  w.Le64(0x100F0E0D0C0B0A);
  EXPECT_EQ(out, (Bytes{0xFE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                        0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x00}));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
