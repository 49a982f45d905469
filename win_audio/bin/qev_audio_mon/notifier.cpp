/*
 * Decides whether a notice may be shown, shows it through the shell and keeps the user's choices
 * in the registry. Initialize has to come first: it opens the settings key, loads the device flags
 * and creates the toast handler. ShouldShow then records the device and passes on to ShowToast,
 * which blocks further notices until TimerStep re-reads the setting and saves the flags. Answers
 * to a toast come back through _toast_handler, which shares the flag map with the notifier, so the
 * map is touched only under its mutex.
 */
#include "win_audio/bin/qev_audio_mon/notifier.h"

#include <unistd.h>

#include <cstdio>
#include <set>
#include <vector>

#include "platform/os/bytes.h"
#include "platform/os/text.h"
#include "platform/os/win_errors.h"
#include "win_audio/bin/qev_audio_mon/mon_trace.h"

namespace qev_audio_mon {
namespace {

namespace reg = plat::registry;

constexpr uint32_t kValueNameChars = 32767;

// Matches the stem anywhere in the name and with exact case, so "OldKnownDevice7" counts as a
// device value too, both when loading and when deleting surplus values.
bool IsKnownDeviceName(std::string_view name) {
  return name.find(kKnownDeviceStem) != std::string_view::npos;
}

// Folds only ASCII A-Z; other bytes have to match exactly. Registry value names do not differ by
// case.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Prints the low 48 bits, most significant byte first: 0x001122334455 becomes "00:11:22:33:44:55".
// That is 17 characters, and the buffer's 18th holds the terminator.
std::string AddressText(uint64_t address) {
  char text[18];
  std::snprintf(
      text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X",
      static_cast<unsigned>((address >> 40) & 0xFF), static_cast<unsigned>((address >> 32) & 0xFF),
      static_cast<unsigned>((address >> 24) & 0xFF), static_cast<unsigned>((address >> 16) & 0xFF),
      static_cast<unsigned>((address >> 8) & 0xFF), static_cast<unsigned>(address & 0xFF));
  return text;
}

// The full path of `path` against the current directory; empty when it has none.
std::string FullPath(const std::string& path) {
  if (path.empty()) return {};
  if (path[0] == '/') return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
  return std::string(cwd) + "/" + path;
}

// One value's name, type and size at `index`.
uint32_t EnumValueHead(const reg::Key& key, uint32_t index, std::string* name, uint32_t* type,
                       uint32_t* length) {
  std::vector<char> buffer(kValueNameChars);
  uint32_t chars = kValueNameChars;
  // The null data pointer asks for type and size only, so a value of whatever size can be
  // inspected before its data is read.
  const uint32_t error = key.EnumValue(index, buffer.data(), &chars, type, nullptr, length);
  if (error == 0) name->assign(buffer.data(), chars);
  return error;
}

}  // namespace

void EncodeKnownDevice(uint64_t address, bool flag, uint8_t out[kKnownDeviceBytes]) {
  // The shift runs 40, 32, ... 0, so 0xA1B2C3D4E5F6 is stored as A1 B2 C3 D4 E5 F6.
  // LoadKnownDevices reverses this and must change with it.
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(address >> (40 - 8 * i));
  out[6] = flag ? 1 : 0;
}

// ---- _toast_handler ---------------------------------------------------------

void _toast_handler::SetCurrent(uint64_t address) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = address;
}

// Waits for an answer in progress, then drops the reference; a later answer finds no flags and
// leaves them alone.
void _toast_handler::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  flags_.reset();
}

void _toast_handler::Answer(bool show_again) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (flags_) {
    std::lock_guard<std::mutex> flags_lock(flags_->mutex);
    // Looks up without inserting: an address that is not in the map, such as the 0 set for a
    // notice without a device, adds no entry.
    auto it = flags_->flags.find(current_);
    if (it != flags_->flags.end()) it->second = show_again;
  }
  // Forgets the address, so a second event from the same toast no longer reaches that device's
  // flag.
  current_ = 0;
}

// ---- _notifier --------------------------------------------------------------

_notifier::_notifier(std::shared_ptr<reg::Store> store, std::shared_ptr<plat::shell::Shell> shell,
                     TimerOwner* timers, std::string program_path)
    : store_(std::move(store)),
      shell_(std::move(shell)),
      timers_(timers),
      program_path_(std::move(program_path)) {}

_notifier::~_notifier() {
  settings_.Close();
  // The shell may still hold the handler, so it is detached before the flags are cleared. It is
  // null when Initialize never ran.
  if (handler_) handler_->Detach();
  handler_.reset();
  std::lock_guard<std::mutex> lock(flags_->mutex);
  flags_->flags.clear();
}

uint32_t _notifier::ReadEnableNotification(uint32_t* value) const {
  if (!settings_.IsOpen()) return plat::ERROR_INVALID_PARAMETER;
  return settings_.QueryDword(kEnableNotification, value);
}

uint32_t _notifier::Initialize() {
  uint32_t error =
      store_->CreateKey(reg::Root::CurrentUser, kSettingsKey,
                        reg::KEY_READ | reg::KEY_CREATE_SUB_KEY | reg::KEY_SET_VALUE, &settings_);
  // Not fatal: with the key closed the read below fails as well, notices start switched off, and
  // the shortcut is still attempted.
  if (error != 0) Trace("settings key cannot be opened, error " + std::to_string(error));
  uint32_t value = 0;
  error = ReadEnableNotification(&value);
  if (error == 0) {
    enable_notification_ = value;
  } else if (error == plat::ERROR_FILE_NOT_FOUND) {
    // First run: the value is created as 1, which matches the member's initial value.
    settings_.SetDword(kEnableNotification, 1);
  } else {
    Trace("EnableNotification unreadable (error " + std::to_string(error) +
          "); notifications off for now");
    enable_notification_ = 0;
  }
  LoadKnownDevices();
  handler_ = std::make_shared<_toast_handler>(flags_);
  return CreateStartMenuShortcut();
}

bool _notifier::LookupOrAddDevice(uint64_t address) {
  std::lock_guard<std::mutex> lock(flags_->mutex);
  // emplace leaves an existing entry as it is, so a device the user turned off stays off; a new
  // one starts with true.
  return flags_->flags.emplace(address, true).first->second;
}

std::map<uint64_t, bool> _notifier::DeviceFlagsCopy() const {
  std::lock_guard<std::mutex> lock(flags_->mutex);
  return flags_->flags;
}

uint32_t _notifier::LoadKnownDevices() {
  if (!settings_.IsOpen()) return plat::ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(flags_->mutex);
  flags_->flags.clear();
  for (uint32_t index = 0;; ++index) {
    std::string name;
    uint32_t type = 0, length = 0;
    const uint32_t error = EnumValueHead(settings_, index, &name, &type, &length);
    if (error == plat::ERROR_NO_MORE_ITEMS) return 0;
    if (error != 0) return error;
    // Values of other types or names are passed over without a trace; they are not device records.
    if (type != reg::REG_BINARY || !IsKnownDeviceName(name)) continue;
    uint8_t data[kKnownDeviceBytes];
    uint32_t got = sizeof data;
    // The size is checked first, so only a value of exactly 7 bytes is read into the buffer. The
    // check of `got` covers a value that changed between the two calls.
    if (length != kKnownDeviceBytes || settings_.QueryValue(name, &type, data, &got) != 0 ||
        got != kKnownDeviceBytes) {
      Trace("known-device value \"" + Printable(name) + "\" of " + std::to_string(length) +
            " bytes skipped");
      continue;
    }
    uint64_t address = 0;
    for (int i = 0; i < 6; ++i) address = (address << 8) | data[i];
    // When two values hold the same address, the one enumerated first wins.
    flags_->flags.emplace(address, data[6] != 0);
  }
}

uint32_t _notifier::SaveKnownDevices() {
  if (!settings_.IsOpen()) return plat::ERROR_INVALID_PARAMETER;
  // Works on a copy, so the mutex is not held during the registry writes and a toast's answer need
  // not wait for them.
  const auto flags = DeviceFlagsCopy();
  // New values first, so a failure part-way leaves every device stored once.
  std::vector<std::string> written;
  // The map iterates by ascending address, so the numbering follows the addresses and not the
  // order in which devices were seen.
  for (const auto& [address, flag] : flags) {
    const std::string name = kKnownDeviceStem + std::to_string(written.size());
    uint8_t data[kKnownDeviceBytes];
    EncodeKnownDevice(address, flag, data);
    if (uint32_t error = settings_.SetValue(name, reg::REG_BINARY, data, sizeof data); error != 0) {
      return error;
    }
    written.push_back(name);
  }
  // Then the surplus of earlier saves.
  for (uint32_t index = 0;;) {
    std::string name;
    uint32_t type = 0, length = 0;
    const uint32_t error = EnumValueHead(settings_, index, &name, &type, &length);
    if (error == plat::ERROR_NO_MORE_ITEMS) return 0;
    if (error != 0) return error;
    // Only binary values with the stem in their name may be deleted; a string called
    // "KnownDeviceNote" stays.
    bool keep = type != reg::REG_BINARY || !IsKnownDeviceName(name);
    for (const auto& w : written) keep = keep || SameName(w, name);
    // The index advances only past a kept value, because deleting one moves the next value into
    // the same index.
    if (keep) {
      ++index;
    } else if (uint32_t deleted = settings_.DeleteValue(name); deleted != 0) {
      return deleted;
    }
  }
}

uint32_t _notifier::ShouldShow(const std::wstring& image_path, const std::wstring& text1,
                               const std::wstring& text2, const std::wstring& text3,
                               std::optional<uint64_t> address, const std::wstring& device_name) {
  image_path_ = image_path;
  texts_[0] = text1;
  texts_[1] = text2;
  texts_[2] = text3;
  device_name_ = device_name;
  // Comes before the global check so that a new device is recorded even while notices are off.
  if (address && !LookupOrAddDevice(*address)) return 0;
  if (enable_notification_ == 0) return 0;
  return ShowToast(address);
}

uint32_t _notifier::ShowToast(std::optional<uint64_t> address) {
  std::shared_ptr<_toast_handler> handler = handler_;  // held for the duration
  if (!handler) return plat::E_FAIL;
  const std::string full = FullPath(plat::text::ToUtf8(image_path_));
  if (full.empty()) return plat::E_FAIL;
  // "file:///" and the full path; the path's own leading '/' is the third.
  const std::string src = "file://" + full;
  if (src.size() > kMaxPathChars) {
    Trace("image path too long for a notice");
    return plat::E_FAIL;
  }
  plat::shell::Toast toast{
      kAppId, plat::text::FromUtf8(src), {texts_[0], texts_[1], texts_[2]}, L""};
  if (address) {
    toast.device = plat::text::FromUtf8(AddressText(*address));
    if (!device_name_.empty()) toast.device = device_name_ + L" (" + toast.device + L")";
  }
  // Blocks further notices from now until TimerStep, or until the failure branch below restores
  // the setting.
  enable_notification_ = 0;
  // Set before the shell is called, since the answer arrives on another thread and may come before
  // ShowToast returns.
  handler->SetCurrent(address.value_or(0));
  const uint32_t result = shell_->ShowToast(toast, handler);
  if (result == 0) {
    Trace("notice shown for " + (address ? AddressText(*address) : std::string("no device")));
    if (timers_ != nullptr) timers_->SetTimer(kToastTimerId, kToastTimerMs);
  } else {
    uint32_t value = 0;
    // No timer is armed after a failure, so the setting is restored here; otherwise notices would
    // stay blocked.
    enable_notification_ = ReadEnableNotification(&value) == 0 ? value : 0;
  }
  return result;
}

uint32_t _notifier::TimerStep() {
  uint32_t value = 0;
  // An unreadable setting counts as on here, whereas Initialize and the failure branch of
  // ShowToast take it as off.
  enable_notification_ = ReadEnableNotification(&value) == 0 ? value : 1;
  // A window timer repeats until it is killed, and one step per notice is enough.
  if (timers_ != nullptr) timers_->KillTimer(kToastTimerId);
  // Stores the answers given so far; one that comes later stays in memory until another save.
  return SaveKnownDevices();
}

uint32_t _notifier::CreateStartMenuShortcut() {
  const std::string path = shell_->AppDataFolder() + kShortcutRelative;
  if (shell_->AppDataFolder().empty() || path.size() >= kMaxPathChars) return plat::E_FAIL;
  // An existing shortcut is left as it is, and the program path is not even looked at.
  if (shell_->ShortcutExists(path)) return 0;
  if (program_path_.empty() || program_path_.size() >= kMaxPathChars) return ERROR_FUNCTION_FAILED;
  const uint32_t result = shell_->SaveShortcut(path, {program_path_, "", 1, kAppId});
  if (result != 0) Trace("shortcut cannot be created, error " + std::to_string(result));
  return result;
}

}  // namespace qev_audio_mon
