/*
 * Exercises event-log sources, the files they write and in-memory captures. Each test first builds
 * a ScopedTempRoot, so log paths resolve under a throwaway folder and not under the user's own
 * state root. The file tests register a source, report through it and then look at what landed on
 * disk. The capture test reports from a second thread and from its own, and checks the entries in
 * memory.
 */
#include "platform/os/event_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/os/paths.h"

namespace plat::event_log {
namespace {

// A file that cannot be opened gives an empty vector, so a missing log shows up as a wrong line
// count in the caller.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(EventLogTest, ReportsAppendOneLinePerReportToTheSourcesFile) {
  paths::ScopedTempRoot root;
  Source source = RegisterSource("QevAudioSrv");
  ASSERT_TRUE(source.IsValid());
  EXPECT_TRUE(source.Report(EVENTLOG_ERROR_TYPE, 0, 1, {"Service Start failed w/err 0x00000005"}));
  // The first string holds a real newline. Written unescaped it would split this report in two,
  // and the count below would be 3 instead of 2.
  EXPECT_TRUE(
      source.Report(EVENTLOG_INFORMATION_TYPE, 2, 0x40000064, {"two\nlines", "back\\slash"}));

  const std::string path = root.path() + "/state/eventlog/QevAudioSrv.log";
  EXPECT_EQ(LogPath("QevAudioSrv"), path);
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" QevAudioSrv ERROR id=0x00000001 category=0: "
                          "Service Start failed w/err 0x00000005"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" INFORMATION id=0x40000064 category=2: two\\nlines | back\\\\slash"),
            std::string::npos)
      << lines[1];
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // 077 masks the group and other bits: a mode of 0640 would leave 040 here and fail.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// Another program swaps the log folder for a link to a folder of its own,
// back and forth, while reports are written: the folder is checked and the
// file opened through one descriptor, so no line ever lands behind the link.
TEST(EventLogTest, ASwappedLogFolderNeverTakesALine) {
  paths::ScopedTempRoot root;
  Source source = RegisterSource("QevSwapTest");
  // This report has the log folder in place before the thread starts, since RENAME_EXCHANGE fails
  // when either name is missing.
  ASSERT_TRUE(source.Report(EVENTLOG_ERROR_TYPE, 0, 1, {"first"}));
  const std::string folder = root.path() + "/state/eventlog";
  const std::string elsewhere = root.path() + "/elsewhere";
  const std::string link = root.path() + "/state/link";
  ASSERT_EQ(paths::MakeDirs(elsewhere, 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done.load()) {
      ASSERT_EQ(::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
    }
  });
  // The result is ignored because a report made while the link stands under the folder's name may
  // fail; what matters is where lines land.
  for (int i = 0; i < 2000; ++i) (void)source.Report(EVENTLOG_ERROR_TYPE, 0, 1, {"swap"});
  done.store(true);
  swapper.join();
  struct stat st {};
  EXPECT_NE(::stat((elsewhere + "/QevSwapTest.log").c_str(), &st), 0)
      << "reports were written through the link";
}

TEST(EventLogTest, SourceNamesCannotLeaveTheLogDirectory) {
  paths::ScopedTempRoot root;
  const std::string dir = root.path() + "/state/eventlog/";
  // The leading '.' and each '/' become '_', while later dots stay: "../../etc/x" turns into
  // "_._.._etc_x".
  EXPECT_EQ(LogPath("../../etc/x"), dir + "_._.._etc_x.log");
  EXPECT_EQ(LogPath(".hidden"), dir + "_hidden.log");
  EXPECT_EQ(LogPath("a b/c"), dir + "a_b_c.log");
  EXPECT_TRUE(RegisterSource("../x").Report(EVENTLOG_WARNING_TYPE, 0, 3, {"w"}));
  EXPECT_EQ(Lines(dir + "_._x.log").size(), 1u);
}

TEST(EventLogTest, CaptureKeepsReportsInMemoryAndCanRefuseRegistration) {
  paths::ScopedTempRoot root;
  Capture capture;
  Source source = RegisterSource("QevAudioSrv");
  ASSERT_TRUE(source.IsValid());
  std::thread reporter([&] {
    source.Report(EVENTLOG_ERROR_TYPE, 0, 1, {"DeviceEvent failure failed w/err 0x80004005"});
  });
  EXPECT_TRUE(capture.WaitFor("DeviceEvent failure"));
  reporter.join();
  auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].source, "QevAudioSrv");
  EXPECT_EQ(entries[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(entries[0].event_id, 1u);
  EXPECT_EQ(capture.Count("0x80004005"), 1u);
  // Nothing went to the file.
  struct stat st;
  EXPECT_NE(stat(LogPath("QevAudioSrv").c_str(), &st), 0);

  capture.FailRegistrations(true);
  // The flag stops new registrations only; the source registered earlier still reports further
  // down while it is set.
  Source refused = RegisterSource("QevAudioSrv");
  EXPECT_FALSE(refused.IsValid());
  EXPECT_FALSE(refused.Report(EVENTLOG_ERROR_TYPE, 0, 1, {"lost"}));
  EXPECT_FALSE(RegisterSource("").IsValid());
  EXPECT_FALSE(capture.Contains("lost"));

  {
    Capture inner;
    source.Report(EVENTLOG_WARNING_TYPE, 0, 2, {"inner"});
    EXPECT_TRUE(inner.Contains("inner"));
  }
  // The inner capture has ended, so this report must reach the outer one again.
  source.Report(EVENTLOG_WARNING_TYPE, 0, 2, {"outer"});
  EXPECT_TRUE(capture.Contains("outer"));
  EXPECT_FALSE(capture.Contains("inner"));
}

}  // namespace
}  // namespace plat::event_log
