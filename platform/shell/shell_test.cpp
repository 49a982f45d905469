/*
 * Checks the record format, the in-memory shell and the file-backed shell. One sample toast
 * holding each character that needs escaping runs through both the format test and the log test.
 * The file-backed tests work in a temporary state root and read back through a fresh shell object,
 * which shows that the state comes from the files and not from the object.
 */
#include "platform/shell/shell.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "platform/os/debug_output.h"
#include "platform/os/paths.h"
#include "platform/os/win_errors.h"

namespace plat::shell {
namespace {

struct CountingEvents : ToastEvents {
  int activated = 0, dismissed = 0, failed = 0;
  void OnActivated() override { ++activated; }
  void OnDismissed() override { ++dismissed; }
  void OnFailed() override { ++failed; }
};

// The texts hold a tab, a backslash at the end of a value, a newline, a carriage return and
// non-ASCII letters, so both the escapes and the UTF-8 conversion are exercised.
Toast SampleToast() {
  return Toast{L"Zelta.QevAudio",
               L"file:///opt/logo.png",
               {L"You are now using aptX\u00ae", L"line\ttwo\\", L"three\nlines\r"},
               L"Phone \u00e9 (A1:B2:C3:D4:E5:F6)"};
}

TEST(ShellRecordTest, LineKeepsEveryFieldThroughEscapes) {
  const Toast toast = SampleToast();
  const std::string line = RecordLine(toast);
  // A raw newline would split the record in two when the log is read line by line.
  EXPECT_EQ(std::string::npos, line.find('\n'));
  Toast back;
  ASSERT_TRUE(ParseRecordLine(line, &back));
  EXPECT_EQ(toast, back);
}

TEST(ShellRecordTest, MalformedLinesAreRefused) {
  Toast toast;
  // In order: no fields, no '=', the required "app" missing, a second field without '=', an
  // unknown escape, and a backslash with nothing after it.
  for (const char* line : {"", "app", "device=x", "app=a\tbroken", "app=bad\\q", "app=end\\"}) {
    EXPECT_FALSE(ParseRecordLine(line, &toast)) << line;
  }
}

TEST(MemoryShellTest, ToastEventsReachTheirHandlerAndFailuresShowNothing) {
  MemoryShell shell;
  auto events = std::make_shared<CountingEvents>();
  ASSERT_EQ(S_OK, shell.ShowToast(SampleToast(), events));
  EXPECT_TRUE(shell.Activate(0));
  EXPECT_TRUE(shell.Dismiss(0));
  EXPECT_TRUE(shell.Fail(0));
  // Only index 0 was shown, so this finds no handler and no counter moves.
  EXPECT_FALSE(shell.Activate(1));
  EXPECT_EQ(1, events->activated);
  EXPECT_EQ(1, events->dismissed);
  EXPECT_EQ(1, events->failed);

  shell.SetShowResult(E_FAIL);
  EXPECT_EQ(E_FAIL, shell.ShowToast(SampleToast(), nullptr));
  // Still one toast: the refused one was not stored.
  EXPECT_EQ(1u, shell.ShownToasts().size());
}

class StateRootShellTest : public ::testing::Test {
 protected:
  paths::ScopedTempRoot root_;
};

TEST_F(StateRootShellTest, ToastsAreRecordedAndTheDesktopStepIsSkippedWithoutABus) {
  // No session bus: neither an address nor a socket in the runtime folder.
  const char* saved = getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved_value = saved != nullptr ? saved : "";
  // The address names a socket that does not exist in the temporary root, so opening the bus fails
  // and the toast is still recorded.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root_.path() + "/no-bus").c_str(), 1);
  debug_output::Capture capture;
  auto shell = StateRootShell();
  ASSERT_EQ(S_OK, shell->ShowToast(SampleToast(), nullptr));
  ASSERT_EQ(S_OK, shell->ShowToast(Toast{L"other", L"", {L"a", L"b", L"c"}, L""}, nullptr));
  if (saved != nullptr) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved_value.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // One trace line for each of the two toasts.
  EXPECT_EQ(2u, capture.Count("desktop notification skipped"));
  const auto shown = StateRootShell()->ShownToasts();
  ASSERT_EQ(2u, shown.size());
  EXPECT_EQ(SampleToast(), shown[0]);
  EXPECT_EQ(L"other", shown[1].app_id);
}

TEST_F(StateRootShellTest, ShortcutIsWrittenWholeAndReadBack) {
  auto shell = StateRootShell();
  const std::string path = shell->AppDataFolder() + "/Start Menu/Programs/x.lnk";
  // rfind with position 0 can match only at the start, so 0 means the folder lies under the state
  // root.
  EXPECT_EQ(0u, shell->AppDataFolder().rfind(paths::StateRoot(), 0));
  EXPECT_FALSE(shell->ShortcutExists(path));
  const Shortcut link{"/usr/bin/prog", "", 1, L"Zelta.QevAudio"};
  ASSERT_EQ(S_OK, shell->SaveShortcut(path, link));
  EXPECT_TRUE(shell->ShortcutExists(path));
  std::ifstream temp(path + ".tmp");
  EXPECT_FALSE(temp.good()) << "the temporary file is renamed into place";

  Shortcut back;
  ASSERT_EQ(S_OK, StateRootShell()->LoadShortcut(path, &back));
  EXPECT_EQ(link, back);

  // This text has no '=', so it fails in parsing, while the ".missing" path fails in reading; both
  // give E_FAIL.
  std::ofstream(path, std::ios::trunc) << "not a link";
  EXPECT_EQ(E_FAIL, shell->LoadShortcut(path, &back));
  EXPECT_EQ(E_FAIL, shell->LoadShortcut(path + ".missing", &back));
}

}  // namespace
}  // namespace plat::shell
