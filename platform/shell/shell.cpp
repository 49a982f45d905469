/*
 * Keeps toasts and shell links as escaped NAME=VALUE text, and provides both the file-backed shell
 * and the in-memory one. Writing goes through Escape and reading through ParseFields, which splits
 * before it unescapes, so values may hold the separators themselves. The file-backed shell appends
 * a toast to its log and syncs it before it offers the toast to the desktop, whose answer does not
 * change the result. Links are replaced whole through WriteAtomically. The in-memory shell guards
 * its state with one mutex and calls event handlers only after letting go of it.
 */
#include "platform/shell/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>

#include "platform/os/debug_output.h"
#include "platform/os/paths.h"
#include "platform/os/state_file.h"
#include "platform/os/text.h"
#include "platform/os/win_errors.h"

namespace plat::shell {
namespace {

// Size limit given to ReadAll for the toast log, 16 MiB; when that read fails, ShownToasts returns
// an empty list.
constexpr uint64_t kMaxRecordFileBytes = 16u * 1024 * 1024;
// Size limit for one link file, 65536 bytes; LoadShortcut answers E_FAIL when the read fails.
constexpr uint64_t kMaxShortcutBytes = 64u * 1024;
// How long the desktop's notification service may take to answer.
constexpr uint64_t kDesktopCallTimeoutUs = 2'000'000;

void Trace(const std::string& text) { plat::debug_output::Write("shell: " + text); }

// Leaves no raw tab, newline or carriage return in the result, so these can separate fields and
// records. The backslash is escaped too, or a literal backslash followed by t would read back as a
// tab. '=' stays as it is because ParseFields splits at the first one only.
std::string Escape(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// The inverse of Escape, and strict: an escape that Escape never writes makes it return false,
// with `out` holding what was decoded so far.
bool Unescape(std::string_view value, std::string* out) {
  out->clear();
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      *out += value[i];
      continue;
    }
    // Steps onto the character after the backslash; a value that ends in a lone backslash has none
    // and is refused.
    if (++i == value.size()) return false;
    switch (value[i]) {
      case '\\': *out += '\\'; break;
      case 't': *out += '\t'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      default: return false;
    }
  }
  return true;
}

// NAME=VALUE fields split at `separator`; false when one has no '=' or a bad escape.
bool ParseFields(std::string_view text, char separator,
                 std::map<std::string, std::string>* fields) {
  size_t start = 0;
  // `<=` lets the last field be handled when it ends at the end of the text. For "a=1", end is 3
  // and start becomes 4, which stops the loop. Empty text gives one empty field and returns true,
  // so callers check for a required name themselves.
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view field = text.substr(start, end - start);
    // Empty fields are skipped, which is what allows the newline at the end of ShortcutText.
    if (!field.empty()) {
      const size_t eq = field.find('=');
      if (eq == std::string_view::npos) return false;
      std::string value;
      // Only the value is unescaped, after the split, so an escaped separator inside it cannot cut
      // the field. A name given twice keeps its last value.
      if (!Unescape(field.substr(eq + 1), &value)) return false;
      (*fields)[std::string(field.substr(0, eq))] = std::move(value);
    }
    start = end + 1;
  }
  return true;
}

// A missing field reads as an empty string, the same as one recorded empty.
std::wstring Wide(const std::map<std::string, std::string>& fields, const char* name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::wstring() : plat::text::FromUtf8(it->second);
}

// Writes `content` to path through a temporary file, fsync and rename.
uint32_t WriteAtomically(const std::string& path, const std::string& content) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && plat::paths::MakeDirs(path.substr(0, slash), 0700) != 0) {
    return E_FAIL;
  }
  // The temporary file lies beside the target, so the rename stays within one file system and
  // replaces the old file in a single step.
  const std::string temp = path + ".tmp";
  plat::UniqueFd fd;
  if (!plat::state_file::CreateFresh(temp, 0600, &fd).ok()) return E_FAIL;
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from `done` until everything is
  // written.
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n <= 0) {
      ::unlink(temp.c_str());
      return E_FAIL;
    }
    done += static_cast<size_t>(n);
  }
  // The data is synced before the rename; the other way round, a crash could leave the final name
  // on incomplete content. If either step fails, the temporary file is removed and the file at
  // `path` stays as it was.
  if (::fsync(fd.get()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return E_FAIL;
  }
  return S_OK;
}

std::string ShortcutText(const Shortcut& s) {
  std::ostringstream out;
  out << "target=" << Escape(s.target) << "\n"
      << "arguments=" << Escape(s.arguments) << "\n"
      << "StartPinOption=" << s.start_pin_option << "\n"
      << "AppUserModelID=" << Escape(plat::text::ToUtf8(s.app_id)) << "\n";
  return out.str();
}

// Only "target" is required. The other lookups insert an empty string when the name is missing, so
// the pin option becomes 0. `s` is not touched when the text is refused.
bool ParseShortcut(const std::string& text, Shortcut* s) {
  std::map<std::string, std::string> fields;
  if (!ParseFields(text, '\n', &fields) || fields.count("target") == 0) return false;
  s->target = fields["target"];
  s->arguments = fields["arguments"];
  s->start_pin_option =
      static_cast<uint32_t>(std::strtoul(fields["StartPinOption"].c_str(), nullptr, 10));
  s->app_id = plat::text::FromUtf8(fields["AppUserModelID"]);
  return true;
}

// Offers the toast to the desktop's notification service, when a session
// bus is reachable; otherwise says so and does nothing.
void NotifyDesktop(const Toast& toast) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  // sd-bus returns a negative errno, hence the sign change for strerror here and below.
  if (r < 0) {
    Trace("no session bus (" + std::string(std::strerror(-r)) + "); desktop notification skipped");
    return;
  }
  // Bounds the wait for the reply, because ShowToast is blocked, holding its mutex, until this
  // call returns.
  sd_bus_set_method_call_timeout(bus, kDesktopCallTimeoutUs);
  std::string body = plat::text::ToUtf8(toast.lines[1]) + "\n" + plat::text::ToUtf8(toast.lines[2]);
  if (!toast.device.empty()) body = plat::text::ToUtf8(toast.device) + "\n" + body;
  const std::string app = plat::text::ToUtf8(toast.app_id);
  const std::string icon = plat::text::ToUtf8(toast.image_src);
  const std::string summary = plat::text::ToUtf8(toast.lines[0]);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The arguments must match the signature in type and order: application, id 0 (replaces no
  // earlier notification), icon, summary, body, two empty containers given by their count 0
  // (actions and hints), and -1 to leave the display time to the service.
  r = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i",
                         app.c_str(), uint32_t{0}, icon.c_str(), summary.c_str(), body.c_str(), 0,
                         0, int32_t{-1});
  if (r < 0) {
    Trace(std::string("desktop notification failed: ") +
          (error.message != nullptr ? error.message : std::strerror(-r)));
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  // Runs on success and failure alike, so the connection opened above is not leaked.
  sd_bus_flush_close_unref(bus);
}

class RootShell : public Shell {
 public:
  // The events object is ignored: this shell never reports what the user does. S_OK means the
  // record was written and synced, whether or not the desktop showed the toast.
  uint32_t ShowToast(const Toast& toast, std::shared_ptr<ToastEvents>) override {
    const std::string dir = plat::paths::StateRoot() + "/shell";
    if (plat::paths::MakeDirs(dir, 0700) != 0) return E_FAIL;
    // Held until the method returns, the desktop call included, so toasts shown through this
    // object are handled one after another.
    std::lock_guard<std::mutex> lock(mutex_);
    plat::UniqueFd fd;
    const auto opened = plat::state_file::OpenForAppend(dir + "/notifications.log", 0600, &fd);
    if (!opened.ok()) {
      Trace(plat::state_file::Describe("notification record", dir + "/notifications.log", opened));
      return E_FAIL;
    }
    const std::string line = RecordLine(toast) + "\n";
    // The whole line goes out in one write, and a short write counts as a failure.
    if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(fd.get()) != 0) {
      return E_FAIL;
    }
    NotifyDesktop(toast);
    return S_OK;
  }

  std::vector<Toast> ShownToasts() const override {
    std::string content;
    std::vector<Toast> toasts;
    if (!plat::state_file::ReadAll(plat::paths::StateRoot() + "/shell/notifications.log",
                                   kMaxRecordFileBytes, &content)
             .ok()) {
      return toasts;
    }
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
      Toast toast;
      // Lines that do not parse are skipped, so one damaged record does not hide the others.
      if (ParseRecordLine(line, &toast)) toasts.push_back(std::move(toast));
    }
    return toasts;
  }

  std::string AppDataFolder() const override { return plat::paths::StateRoot() + "/appdata"; }

  bool ShortcutExists(const std::string& path) const override {
    // lstat does not follow a symbolic link, so a link whose target is gone still counts as
    // existing.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  uint32_t SaveShortcut(const std::string& path, const Shortcut& shortcut) override {
    return WriteAtomically(path, ShortcutText(shortcut));
  }

  uint32_t LoadShortcut(const std::string& path, Shortcut* shortcut) const override {
    std::string content;
    if (!plat::state_file::ReadAll(path, kMaxShortcutBytes, &content).ok()) return E_FAIL;
    return ParseShortcut(content, shortcut) ? S_OK : E_FAIL;
  }

 private:
  std::mutex mutex_;  // one record line at a time
};

}  // namespace

std::string RecordLine(const Toast& toast) {
  auto field = [](const char* name, const std::wstring& value) {
    return std::string(name) + "=" + Escape(plat::text::ToUtf8(value));
  };
  return field("app", toast.app_id) + "\t" + field("device", toast.device) + "\t" +
         field("image", toast.image_src) + "\t" + field("text1", toast.lines[0]) + "\t" +
         field("text2", toast.lines[1]) + "\t" + field("text3", toast.lines[2]);
}

// Fields are looked up by name, so their order does not matter. Only "app" is required, and the
// rest default to empty.
bool ParseRecordLine(std::string_view line, Toast* toast) {
  std::map<std::string, std::string> fields;
  if (!ParseFields(line, '\t', &fields) || fields.count("app") == 0) return false;
  toast->app_id = Wide(fields, "app");
  toast->device = Wide(fields, "device");
  toast->image_src = Wide(fields, "image");
  toast->lines = {Wide(fields, "text1"), Wide(fields, "text2"), Wide(fields, "text3")};
  return true;
}

// Toasts and links live in files, so a new object sees what earlier ones recorded; only the mutex
// belongs to the single object.
std::shared_ptr<Shell> StateRootShell() { return std::make_shared<RootShell>(); }

// ---- MemoryShell -----------------------------------------------------------

uint32_t MemoryShell::ShowToast(const Toast& toast, std::shared_ptr<ToastEvents> events) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A set failure returns before the toast is stored, so ShownToasts does not list it and indexes
  // do not move.
  if (show_result_ != 0) return show_result_;
  toasts_.emplace_back(toast, std::move(events));
  return S_OK;
}

std::vector<Toast> MemoryShell::ShownToasts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Toast> out;
  for (const auto& t : toasts_) out.push_back(t.first);
  return out;
}

bool MemoryShell::ShortcutExists(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shortcuts_.count(path) != 0;
}

uint32_t MemoryShell::SaveShortcut(const std::string& path, const Shortcut& shortcut) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (save_result_ != 0) return save_result_;
  // Counts successful saves, including those that replace a link already at the path.
  ++saves_;
  shortcuts_[path] = shortcut;
  return S_OK;
}

uint32_t MemoryShell::LoadShortcut(const std::string& path, Shortcut* shortcut) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = shortcuts_.find(path);
  if (it == shortcuts_.end()) return E_FAIL;
  *shortcut = it->second;
  return S_OK;
}

void MemoryShell::SetShowResult(uint32_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  show_result_ = result;
}

void MemoryShell::SetSaveResult(uint32_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  save_result_ = result;
}

size_t MemoryShell::ShortcutSaves() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return saves_;
}

// Returns a shared copy, which keeps the handler alive after the lock is gone. Null means either
// no toast at `index` or one shown without events.
std::shared_ptr<ToastEvents> MemoryShell::EventsOf(size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index < toasts_.size() ? toasts_[index].second : nullptr;
}

// The handler runs without the mutex, so it may call back into this shell. The result is also
// false for a toast shown with null events; Dismiss and Fail work the same way.
bool MemoryShell::Activate(size_t index) {
  auto events = EventsOf(index);
  if (events) events->OnActivated();
  return events != nullptr;
}

bool MemoryShell::Dismiss(size_t index) {
  auto events = EventsOf(index);
  if (events) events->OnDismissed();
  return events != nullptr;
}

bool MemoryShell::Fail(size_t index) {
  auto events = EventsOf(index);
  if (events) events->OnFailed();
  return events != nullptr;
}

}  // namespace plat::shell
