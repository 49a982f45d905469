// Toast notifications and shell links, as a desktop shell offers them to a
// program of the user.
//
// A Shell is either in memory (tests drive the toasts' events and read what
// was shown) or kept in the state root:
//   - every toast shown is recorded as one line of
//     StateRoot()/shell/notifications.log (see RecordLine for its form), and
//     also offered to a desktop notification service over the session bus
//     when one is reachable; without a session bus that step is skipped
//     with a trace line;
//   - a shell link is a small text record at its path, written atomically
//     (temporary file, fsync, rename);
//   - the user's application-data folder is StateRoot()/appdata.
// Results are HRESULTs (0 success) as the shell's own interfaces give them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace plat::shell {

// One toast: an image and three lines of text, shown under an application
// identity. `device` names the device the toast is about (empty for none).
struct Toast {
  std::wstring app_id;
  std::wstring image_src;
  std::array<std::wstring, 3> lines;
  std::wstring device;

  friend bool operator==(const Toast&, const Toast&) = default;
};

// What happens to a shown toast afterwards. Called on a thread of the shell.
class ToastEvents {
 public:
  virtual ~ToastEvents() = default;
  virtual void OnActivated() = 0;  // the user clicked it
  virtual void OnDismissed() = 0;  // closed or timed out
  virtual void OnFailed() = 0;
};

// A shell link: the program it starts, its arguments and the properties
// that give it an application identity.
struct Shortcut {
  std::string target;
  std::string arguments;
  uint32_t start_pin_option = 0;
  std::wstring app_id;

  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Shows a toast; `events` (may be null) hears what the user does with it.
  virtual uint32_t ShowToast(const Toast& toast, std::shared_ptr<ToastEvents> events) = 0;
  // The toasts shown so far, oldest first.
  virtual std::vector<Toast> ShownToasts() const = 0;

  // The user's application-data folder (APPDATA).
  virtual std::string AppDataFolder() const = 0;
  virtual bool ShortcutExists(const std::string& path) const = 0;
  // Creates or replaces the link at path.
  virtual uint32_t SaveShortcut(const std::string& path, const Shortcut& shortcut) = 0;
  // E_FAIL when there is none or it cannot be read.
  virtual uint32_t LoadShortcut(const std::string& path, Shortcut* shortcut) const = 0;
};

// The in-memory shell of tests.
class MemoryShell : public Shell {
 public:
  uint32_t ShowToast(const Toast& toast, std::shared_ptr<ToastEvents> events) override;
  std::vector<Toast> ShownToasts() const override;
  std::string AppDataFolder() const override { return "/memory/appdata"; }
  bool ShortcutExists(const std::string& path) const override;
  uint32_t SaveShortcut(const std::string& path, const Shortcut& shortcut) override;
  uint32_t LoadShortcut(const std::string& path, Shortcut* shortcut) const override;

  // The next ShowToast calls fail with `result` (0 again: they succeed).
  void SetShowResult(uint32_t result);
  // The next SaveShortcut calls fail with `result`.
  void SetSaveResult(uint32_t result);
  // Plays the user's answer to the toast shown at `index`: false when there
  // is no such toast.
  bool Activate(size_t index);
  bool Dismiss(size_t index);
  bool Fail(size_t index);
  size_t ShortcutSaves() const;

 private:
  std::shared_ptr<ToastEvents> EventsOf(size_t index) const;

  mutable std::mutex mutex_;
  std::vector<std::pair<Toast, std::shared_ptr<ToastEvents>>> toasts_;
  std::map<std::string, Shortcut> shortcuts_;
  uint32_t show_result_ = 0;
  uint32_t save_result_ = 0;
  size_t saves_ = 0;
};

// The shell kept in the state root (see top).
std::shared_ptr<Shell> StateRootShell();

// One recorded toast as a line: fields "app", "device", "image", "text1",
// "text2", "text3" as NAME=VALUE, separated by tabs, in UTF-8, with "\\",
// "\t", "\n" and "\r" escaped by a backslash.
std::string RecordLine(const Toast& toast);
// The toast of a recorded line; false for a line not in that form.
bool ParseRecordLine(std::string_view line, Toast* toast);

}  // namespace plat::shell
