#include "platform/os/debug_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os/paths.h"

namespace {

TEST(DebugOutput, CaptureKeepsWholeMessagesFromManyThreads) {
  plat::debug_output::Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        plat::debug_output::Write("thread " + std::to_string(t) + " message");
      }
    });
  }
  for (auto& th : threads) th.join();
  auto messages = capture.Messages();
  ASSERT_EQ(messages.size(), 200u);
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(capture.Count("thread " + std::to_string(t) + " message"), 50u);
  }
}

TEST(DebugOutput, NestedCaptureRestoresTheOuterOne) {
  plat::debug_output::Capture outer;
  {
    plat::debug_output::Capture inner;
    plat::debug_output::Write("inner only");
    EXPECT_TRUE(inner.Contains("inner only"));
  }
  plat::debug_output::Write("outer again");
  EXPECT_FALSE(outer.Contains("inner only"));
  EXPECT_TRUE(outer.Contains("outer again"));
}

TEST(DebugOutput, WaitForSeesAMessageFromAnotherThread) {
  plat::debug_output::Capture capture;
  std::thread writer([] { plat::debug_output::Write("late arrival"); });
  EXPECT_TRUE(capture.WaitFor("late arrival"));
  writer.join();
  EXPECT_FALSE(capture.WaitFor("never written", std::chrono::milliseconds(10)));
}

void WriteFormatted(std::string_view prefix, size_t capacity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  plat::debug_output::WriteFormatted(prefix, capacity, format, args);
  va_end(args);
}

// A line is written whole when prefix, text and terminator fit the capacity,
// and dropped whole otherwise; the capacity never exceeds the longest line.
TEST(DebugOutput, FormattedLinesFitTheirCapacityOrAreDroppedWhole) {
  using plat::debug_output::kMaxFormattedLine;
  const std::string fill(kMaxFormattedLine, 'x');
  struct Case {
    std::string_view prefix;
    size_t capacity;
    size_t text_length;
    bool written;
  };
  const Case cases[] = {
      {"mod: ", 10, 4, true},   // 5 + 4 + terminator = 10
      {"mod: ", 10, 5, false},  // one byte too many
      {"mod: ", 5, 0, false},   // the prefix alone leaves no room for the terminator
      {"", 1, 0, true},
      {"p: ", kMaxFormattedLine + 100, kMaxFormattedLine - 4, true},
      {"p: ", kMaxFormattedLine + 100, kMaxFormattedLine - 3, false},
  };
  for (const Case& c : cases) {
    plat::debug_output::Capture capture;
    WriteFormatted(c.prefix, c.capacity, "%.*s", static_cast<int>(c.text_length), fill.c_str());
    const auto messages = capture.Messages();
    if (c.written) {
      ASSERT_EQ(messages.size(), 1u) << c.capacity << " " << c.text_length;
      EXPECT_EQ(messages[0], std::string(c.prefix) + fill.substr(0, c.text_length));
    } else {
      EXPECT_TRUE(messages.empty()) << c.capacity << " " << c.text_length;
    }
  }
}

TEST(DebugOutput, TimePrefixIsSecondsAndMicrosecondsOfTheMonotonicClock) {
  using std::chrono::nanoseconds;
  const struct {
    nanoseconds at;
    const char* prefix;
  } cases[] = {
      {nanoseconds(0), "[       0.000000] "},
      {nanoseconds(999), "[       0.000000] "},
      {nanoseconds(1'234'567'890'123), "[    1234.567890] "},
      {nanoseconds(123'456'789'000'001'000), "[123456789.000001] "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.prefix, plat::debug_output::TimePrefix(c.at));
}

// A file gets each message on its own line behind a time prefix, text
// unchanged, times never going back; a capture keeps the bare text.
TEST(DebugOutput, FileLinesCarryTheTimeBeforeTheUnchangedText) {
  std::string root;
  ASSERT_EQ(0, plat::paths::EnsureStateRoot(&root));
  const std::string path = root + "/debug_output_file_lines.txt";
  ::unlink(path.c_str());
  ASSERT_TRUE(plat::debug_output::Configure(path));
  const std::vector<std::string> texts = {"first: 0x1f", "second\n", "", "  spaced %s"};
  for (const auto& t : texts) plat::debug_output::Write(t);
  {
    plat::debug_output::Capture capture;
    plat::debug_output::Write("captured");
    EXPECT_EQ(std::vector<std::string>{"captured"}, capture.Messages());
  }
  ASSERT_TRUE(plat::debug_output::Configure("stderr"));

  std::ifstream in(path);
  const std::regex line_form(R"(\[ *([0-9]+)\.([0-9]{6})\] (.*))");
  std::string line;
  double last = 0;
  size_t i = 0;
  for (; std::getline(in, line); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
    ASSERT_LT(i, texts.size());
    std::string expected = texts[i];
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(expected, m[3].str());
    const double at = std::stod(m[1].str() + "." + m[2].str());
    EXPECT_GE(at, last);
    last = at;
  }
  EXPECT_EQ(texts.size(), i);
  ::unlink(path.c_str());
}

// Named destinations and absolute paths are taken; a relative path is
// refused (nothing is created beside the working directory) and the sink
// keeps writing, to stderr.
TEST(DebugOutput, DestinationsAreNamedOrAbsolute) {
  std::string root;
  ASSERT_EQ(0, plat::paths::EnsureStateRoot(&root));
  const struct {
    std::string destination;
    bool accepted;
  } cases[] = {
      {"stderr", true},
      {"stdout", true},
      {"none", true},
      {"", true},
      {root + "/debug_output_destination.txt", true},
      {"debug_output_relative.txt", false},
      {"./debug_output_relative.txt", false},
      {root + "/no/such/folder/trace.txt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.accepted, plat::debug_output::Configure(c.destination)) << c.destination;
    if (!c.accepted) {
      EXPECT_FALSE(plat::debug_output::IsDiscarding()) << c.destination;
    }
  }
  EXPECT_NE(0, ::access("debug_output_relative.txt", F_OK));
  ASSERT_TRUE(plat::debug_output::Configure("stderr"));
  ::unlink((root + "/debug_output_destination.txt").c_str());
}

// A destination that can no longer be written is given up at its first
// failed line: the handler hears of it once, naming the destination and the
// cause, and the sink discards from then on (a full device stands for a pipe
// whose reader has gone).
TEST(DebugOutput, ADestinationThatCannotBeWrittenIsGivenUpOnceAndSaidSo) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  std::vector<std::string> told;
  plat::debug_output::SetOutputLostHandler([&](const std::string& line) { told.push_back(line); });
  ASSERT_TRUE(plat::debug_output::Configure("/dev/full"));
  EXPECT_FALSE(plat::debug_output::IsDiscarding());
  plat::debug_output::Write("the first line");
  plat::debug_output::Write("a second line");
  plat::debug_output::WriteShown("a line a person waits for");
  EXPECT_TRUE(plat::debug_output::IsDiscarding());
  plat::debug_output::SetOutputLostHandler(nullptr);
  ASSERT_TRUE(plat::debug_output::Configure("stderr"));
  ASSERT_EQ(1u, told.size());
  EXPECT_NE(std::string::npos, told[0].find("the file /dev/full")) << told[0];
  EXPECT_NE(std::string::npos, told[0].find(std::strerror(ENOSPC))) << told[0];
}

}  // namespace
