/*
 * Checks the text form against packets written out byte by byte, checks that malformed texts are
 * refused with a message, and runs both verbs over an in-memory link. The link test keeps one
 * pending buffer across its steps, as its later steps depend on bytes left over from earlier ones.
 */
#include "tools/peer_sim/obex_script.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace peer_sim {
namespace {

namespace air = plat::bt_air;

// Builds the string value by value because packets contain zero bytes, which would end a plain C
// string early.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(ObexScript, PacketsFromText) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  // The lengths can be checked by adding the parts: the CONNECT packet is 3 + 4 + 19 = 26, or
  // 0x1A. In the folder-listing case the script writes the final zero itself, as byte headers get
  // none added; text headers do.
  const Case cases[] = {
      {"80 connect=0400 46:bb582b40420c11dbb0de0800200c9a66",
       Bytes({0x80, 0x00, 0x1A, 0x10, 0x00, 0x04, 0x00, 0x46, 0x00, 0x13, 0xbb, 0x58, 0x2b,
              0x40, 0x42, 0x0c, 0x11, 0xdb, 0xb0, 0xde, 0x08, 0x00, 0x20, 0x0c, 0x9a, 0x66})},
      {"a0", Bytes({0xA0, 0x00, 0x03})},
      {"83 cb:1 42:\"x-obex/folder-listing\\x00\"",
       Bytes({0x83, 0x00, 0x21, 0xCB, 0x00, 0x00, 0x00, 0x01, 0x42, 0x00, 0x19}) +
           std::string("x-obex/folder-listing", 21) + std::string(1, '\0')},
      {"85 setpath=02 01:\"ab\"",
       Bytes({0x85, 0x00, 0x0E, 0x02, 0x00, 0x01, 0x00, 0x09, 0x00, 'a', 0x00, 'b', 0x00, 0x00})},
      {"85 setpath=03 01:\"\"", Bytes({0x85, 0x00, 0x08, 0x03, 0x00, 0x01, 0x00, 0x03})},
      {"02 48:\"a b\" 97:05",
       Bytes({0x02, 0x00, 0x0B, 0x48, 0x00, 0x06, 'a', ' ', 'b', 0x97, 0x05})},
  };
  for (const Case& c : cases) {
    std::string packet, error;
    ASSERT_TRUE(BuildObexPacket(c.text, &packet, &error)) << c.text << ": " << error;
    EXPECT_EQ(packet, c.bytes) << c.text;
  }
}

TEST(ObexScript, MalformedTextIsRefused) {
  // Each text breaks one rule, such as a missing or short code, too many digits, an odd digit
  // count, text without quotes, an open quote, a one-digit header id or an unknown escape.
  const char* bad[] = {"",
                       "8",
                       "zz",
                       "80 connect=12345",
                       "85 setpath=x",
                       "02 48:abc",
                       "02 01:abc",
                       "02 97:123",
                       "02 cb:123456789",
                       "02 48:\"open",
                       "02 4:00",
                       "02 48:\"\\q\""};
  for (const char* text : bad) {
    std::string packet, error;
    EXPECT_FALSE(BuildObexPacket(text, &packet, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(ObexScript, SendAndExpectWholePacketsAcrossPieces) {
  auto ends = air::MakeMemoryLink(8192, 8192);
  air::Link& ours = *ends.first;
  air::Link& theirs = *ends.second;
  std::string pending;
  std::string error;

  ASSERT_TRUE(
      RunObexStep(Command{1, "obex-send", "a0 connect=0600 cb:2a"}, ours, &pending, 5000, &error))
      << error;
  const std::string sent = Bytes({0xA0, 0x00, 0x0C, 0x10, 0x00, 0x06, 0x00, 0xCB, 0, 0, 0, 0x2A});
  char buffer[64];
  size_t got = 0;
  ASSERT_EQ(theirs.Receive(reinterpret_cast<uint8_t*>(buffer), sizeof buffer, &got, 5000), 0);
  EXPECT_EQ(std::string(buffer, got), sent);

  // Two packets, the second split, arrive in pieces.
  std::thread writer([&] {
    // The cut falls inside the second packet's length field, so the reader has to wait for more
    // bytes before it knows how long that packet is.
    const std::string bytes = Bytes({0x83, 0x00, 0x03, 0x81, 0x00});
    size_t n = 0;
    theirs.Send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &n);
    theirs.Send(reinterpret_cast<const uint8_t*>("\x04\xff"), 2, &n);
  });
  // EXPECT rather than ASSERT matters while the writer runs: returning early would destroy a
  // joinable thread and terminate the program.
  EXPECT_TRUE(RunObexStep(Command{2, "obex-expect", "83"}, ours, &pending, 5000, &error)) << error;
  EXPECT_FALSE(RunObexStep(Command{3, "obex-expect", "81"}, ours, &pending, 5000, &error));
  EXPECT_NE(error.find("wanted 810003, got 810004ff"), std::string::npos) << error;
  writer.join();

  // Both packets have been consumed, so pending is empty, and the joined writer no longer uses the
  // link. The next read can therefore only meet the closed end.
  theirs.Close();
  EXPECT_FALSE(RunObexStep(Command{4, "obex-expect", "a0"}, ours, &pending, 5000, &error));
  EXPECT_NE(error.find("the link closed"), std::string::npos) << error;
}

}  // namespace
}  // namespace peer_sim
