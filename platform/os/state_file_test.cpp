/*
 * Exercises the file helpers on real entries in a temporary root: regular files, FIFOs,
 * directories, links and sockets. The first test crosses a table of planted entries with a table
 * of openers; the others cover reading in chunks, writing, moving aside and reporting. The
 * reporting tests capture the debug output and event log, and the rate limit runs on a manual
 * clock, so no test has to sleep. The event source name is process-wide, so the test that sets it
 * also clears it.
 */
#include "platform/os/state_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>

#include "platform/os/debug_output.h"
#include "platform/os/event_log.h"
#include "platform/os/paths.h"

namespace plat::state_file {
namespace {

class StateFileTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return root_.path() + "/" + name; }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  paths::ScopedTempRoot root_;
};

// Every kind of entry another program could leave, through every way the
// system opens a file: only a regular file within the bound is used; the
// rest is refused at once with its kind named, and left as it was.
TEST_F(StateFileTest, OnlyRegularFilesWithinTheBoundAreUsed) {
  const std::string path = Path("entry");
  const std::string target = Path("target");
  // Lives outside the table so that the socket stays open while an opener probes it; the loop
  // closes it before the next case.
  int bound_socket = -1;
  struct Case {
    const char* name;
    std::function<void()> plant;
    Outcome outcome;
    // Matched as a prefix, because a reason may go on: for 17 bytes the full text is "larger than
    // 16 bytes (17)".
    const char* reason;  // for Refused
  } cases[] = {
      {"absent", [] {}, Outcome::Absent, ""},
      {"regular", [&] { Write(path, "12345678"); }, Outcome::Ok, ""},
      {"at the bound", [&] { Write(path, std::string(16, 'x')); }, Outcome::Ok, ""},
      {"over the bound", [&] { Write(path, std::string(17, 'x')); }, Outcome::Refused,
       "larger than 16 bytes"},
      {"fifo", [&] { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); }, Outcome::Refused, "a FIFO"},
      {"directory", [&] { ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)); }, Outcome::Refused,
       "a directory"},
      {"link to a file",
       [&] {
         Write(target, "x");
         ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));
       },
       Outcome::Refused, "a symbolic link"},
      {"dangling link", [&] { ASSERT_EQ(0, ::symlink(Path("none").c_str(), path.c_str())); },
       Outcome::Refused, "a symbolic link"},
      {"socket",
       [&] {
         bound_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // Strictly less, so that the zeroed addr still leaves a null after the copied path.
         ASSERT_LT(path.size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, path.data(), path.size());
         ASSERT_EQ(0, ::bind(bound_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
       },
       Outcome::Refused, "a socket"},
  };
  using Opener = std::function<Result()>;
  const std::pair<const char*, Opener> openers[] = {
      {"OpenForRead",
       [&] {
         UniqueFd fd;
         Result r = OpenForRead(path, 16, &fd);
         // The descriptor must be set exactly when the result is ok; a refused file must not leak
         // one to the caller.
         EXPECT_EQ(r.ok(), static_cast<bool>(fd));
         return r;
       }},
      {"ReadAll",
       [&] {
         std::string content;
         return ReadAll(path, 16, &content);
       }},
  };
  for (const auto& [opener_name, open] : openers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(opener_name) + ", " + c.name);
      // Each case needs a free path: mkfifo, mkdir, symlink and bind all fail when an entry from
      // the case before is still there.
      paths::RemoveTree(path);
      if (bound_socket >= 0) ::close(bound_socket);
      bound_socket = -1;
      c.plant();
      struct stat before {};
      // lstat looks at the entry itself, so a dangling link counts as existing and a link is not
      // mistaken for its target.
      const bool existed = ::lstat(path.c_str(), &before) == 0;
      const auto start = std::chrono::steady_clock::now();
      const Result r = open();
      // Catches an open that waits for a while. One that blocked for good on the FIFO would hang
      // the test before this line.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
      EXPECT_EQ(r.outcome, c.outcome) << r.reason;
      if (c.outcome == Outcome::Refused) {
        EXPECT_EQ(r.reason.rfind(c.reason, 0), 0u) << r.reason;
      }
      struct stat after {};
      EXPECT_EQ(existed, ::lstat(path.c_str(), &after) == 0);
      if (existed) {
        // The same inode shows that the opener did not replace the entry with another.
        EXPECT_EQ(before.st_ino, after.st_ino);
      }
    }
  }
  // The socket is the last case, so the final round leaves it open.
  if (bound_socket >= 0) ::close(bound_socket);
}

TEST_F(StateFileTest, ReadAllReturnsTheWholeFile) {
  // More than two of ReadRest's 8192-byte chunks: the reads bring 8192, 8192 and 3616 bytes. The
  // bound passed below equals the size exactly, so it also shows that a full file is not refused.
  const std::string text(20000, 'q');
  Write(Path("big"), text);
  std::string content;
  ASSERT_TRUE(ReadAll(Path("big"), text.size(), &content).ok());
  EXPECT_EQ(content, text);
}

// Appending and creating never wait on a FIFO (an open for writing blocks
// until a reader comes) and never write through a link.
TEST_F(StateFileTest, WritersRefuseFifosAndLinks) {
  const std::string fifo = Path("fifo");
  const std::string link = Path("link");
  const std::string target = Path("target");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  Write(target, "keep");
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
  UniqueFd fd;
  // With no reader, a non-blocking open for writing fails at once with ENXIO instead of waiting.
  EXPECT_EQ(OpenForAppend(fifo, 0600, &fd).outcome, Outcome::Refused);
  EXPECT_EQ(OpenForAppend(link, 0600, &fd).outcome, Outcome::Refused);
  EXPECT_FALSE(fd);

  // A fresh file replaces the link itself; the link's target is untouched.
  ASSERT_TRUE(CreateFresh(link, 0600, &fd).ok());
  ASSERT_EQ(::write(fd.get(), "new", 3), 3);
  struct stat st {};
  // lstat, because stat would follow a surviving link and report its regular target.
  ASSERT_EQ(0, ::lstat(link.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::string content;
  ASSERT_TRUE(ReadAll(target, 100, &content).ok());
  EXPECT_EQ(content, "keep");
  ASSERT_TRUE(ReadAll(link, 100, &content).ok());
  EXPECT_EQ(content, "new");
  // With the parent folder missing, CreateFresh lets the ENOENT from unlink pass, and the open
  // that follows reports it as Absent.
  EXPECT_EQ(CreateFresh(Path("dir-missing/x"), 0600, &fd).outcome, Outcome::Absent);
}

TEST_F(StateFileTest, SetAsideNeverReplacesAnEarlierOne) {
  const std::string path = Path("store");
  std::string first, second;
  Write(path, "one");
  ASSERT_EQ(0, SetAside(path, "unusable", &first));
  Write(path, "two");
  ASSERT_EQ(0, SetAside(path, "unusable", &second));
  // Only inequality is checked: within one second the second name ends in "-1", but if the second
  // turns over between the moves the stamps differ instead.
  EXPECT_NE(first, second);
  EXPECT_EQ(first.rfind(path + ".unusable-", 0), 0u);
  std::string content;
  ASSERT_TRUE(ReadAll(first, 100, &content).ok());
  EXPECT_EQ(content, "one");
  ASSERT_TRUE(ReadAll(second, 100, &content).ok());
  EXPECT_EQ(content, "two");
  // Nothing is left at path, so the rename fails with ENOENT and no further names are tried.
  EXPECT_EQ(SetAside(path, "unusable", &content), ENOENT);
}

TEST_F(StateFileTest, ProblemsGoToTheDebugOutputAndTheNamedEventSource) {
  debug_output::Capture trace;
  event_log::Capture log;
  ReportProblem("before a source is named");
  SetReportSource("QevTestSource");
  ReportProblem("settings store /x: refused, a FIFO");
  // Clears the process-wide name, so that later tests do not report to the event log under it.
  SetReportSource("");
  EXPECT_TRUE(trace.Contains("before a source is named"));
  EXPECT_TRUE(trace.Contains("settings store /x: refused, a FIFO"));
  const std::vector<event_log::Entry> entries = log.Entries();
  // A single entry shows that the report made before the source was named went to the debug output
  // alone.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].source, "QevTestSource");
  EXPECT_EQ(entries[0].type, event_log::EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(entries[0].strings, std::vector<std::string>{"settings store /x: refused, a FIFO"});
}

// A refusal provoked over and over is told at most once a second, the next
// line saying how many were left untold.
TEST_F(StateFileTest, LimitedReportsSayAtMostOneLineASecond) {
  debug_output::Capture trace;
  ManualClock clock;
  ReportLimit limit;
  limit.clock = &clock;
  // The first call is told and the other 49 are counted.
  for (int i = 0; i < 50; ++i) ReportProblemLimited(limit, "a change refused");
  EXPECT_EQ(trace.Count("a change refused"), 1u);
  clock.Advance(std::chrono::milliseconds(999));
  // At 999 ms the limit still holds, which brings the untold count to 50.
  ReportProblemLimited(limit, "a change refused");
  EXPECT_EQ(trace.Count("a change refused"), 1u);
  // Exactly one second has now passed; the limit applies only below that, so the next call is
  // told.
  clock.Advance(std::chrono::milliseconds(1));
  ReportProblemLimited(limit, "a change refused");
  EXPECT_EQ(trace.Count("a change refused"), 2u);
  EXPECT_TRUE(trace.Contains("a change refused (50 more like it since the last report)"));
  clock.Advance(std::chrono::seconds(5));
  ReportProblemLimited(limit, "a change refused");
  EXPECT_EQ(trace.Count("a change refused"), 3u);
  // The count went back to zero with the second line, so the third carries no suffix.
  EXPECT_EQ(trace.Count("more like it"), 1u);
}

}  // namespace
}  // namespace plat::state_file
