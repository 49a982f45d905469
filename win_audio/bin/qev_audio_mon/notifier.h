// The monitor's notifier: the user's settings (a global on/off value and one
// flag per known Bluetooth device), the decision whether a notice may be
// shown, the toast itself, what the user does with it, and the Start-menu
// shortcut that carries the monitor's application identity.
//
// Threads: every operation of _notifier runs on the monitor's window thread.
// The toast's events (_toast_handler) arrive on the shell's threads and
// change the device flags and the handler's current address. DeviceFlags'
// mutex guards the flags; the handler's mutex guards its reference to them
// and its current address (taken before the flags' mutex when both are
// needed). The handler may outlive the notifier: the notifier detaches it
// when destroyed, after which it changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/os/registry.h"
#include "platform/shell/shell.h"

namespace qev_audio_mon {

// Fixed names: the settings key, its values, the application identity, the
// shortcut and the timer that follows a shown toast.
inline constexpr const char* kSettingsKey = "Software\\Zelta\\Vesk";
inline constexpr const char* kEnableNotification = "EnableNotification";
inline constexpr const char* kKnownDeviceStem = "KnownDevice";
inline constexpr const wchar_t* kAppId = L"Zelta.QevAudio";
inline constexpr const char* kShortcutRelative =
    "/Microsoft/Windows/Start Menu/Programs/Qev Audio Monitor.lnk";
inline constexpr uint64_t kToastTimerId = 0x10001;
inline constexpr uint32_t kToastTimerMs = 7000;
inline constexpr uint32_t kKnownDeviceBytes = 7;
inline constexpr size_t kMaxPathChars = 260;
inline constexpr uint32_t ERROR_FUNCTION_FAILED = 1627;

// Where the notifier's timer lives (the monitor's window).
class TimerOwner {
 public:
  virtual ~TimerOwner() = default;
  virtual void SetTimer(uint64_t id, uint32_t ms) = 0;
  virtual bool KillTimer(uint64_t id) = 0;
};

struct DeviceFlags {
  std::mutex mutex;
  std::map<uint64_t, bool> flags;  // remote address -> show notices for it
};

// The 7 bytes of a KnownDevice value: address most significant byte first, flag.
void EncodeKnownDevice(uint64_t address, bool flag, uint8_t out[kKnownDeviceBytes]);

class _toast_handler : public plat::shell::ToastEvents {
 public:
  explicit _toast_handler(std::shared_ptr<DeviceFlags> flags) : flags_(std::move(flags)) {}
  void OnActivated() override { Answer(false); }
  void OnDismissed() override { Answer(true); }
  void OnFailed() override { Answer(true); }
  void SetCurrent(uint64_t address);
  void Detach();

 private:
  void Answer(bool show_again);
  std::mutex mutex_;
  std::shared_ptr<DeviceFlags> flags_;  // guarded by mutex_; null once detached
  uint64_t current_ = 0;                // guarded by mutex_
};

class _notifier {
 public:
  // `program_path`: the monitor's own file, which the shortcut starts.
  _notifier(std::shared_ptr<plat::registry::Store> store, std::shared_ptr<plat::shell::Shell> shell,
            TimerOwner* timers, std::string program_path);
  ~_notifier();
  _notifier(const _notifier&) = delete;
  _notifier& operator=(const _notifier&) = delete;

  // Settings key, EnableNotification, known devices, toast handler, shortcut.
  uint32_t Initialize();
  // 0 when nothing is to be shown, else ShowToast's result. `device_name`
  // names the device in the notice.
  uint32_t ShouldShow(const std::wstring& image_path, const std::wstring& text1,
                      const std::wstring& text2, const std::wstring& text3,
                      std::optional<uint64_t> address, const std::wstring& device_name);
  uint32_t ShowToast(std::optional<uint64_t> address);
  bool LookupOrAddDevice(uint64_t address);
  uint32_t LoadKnownDevices();
  uint32_t SaveKnownDevices();
  // WM_TIMER kToastTimerId.
  uint32_t TimerStep();
  uint32_t CreateStartMenuShortcut();

  // For the monitor's tests.
  uint32_t enable_notification() const { return enable_notification_; }
  std::map<uint64_t, bool> DeviceFlagsCopy() const;

 private:
  uint32_t ReadEnableNotification(uint32_t* value) const;

  std::shared_ptr<plat::registry::Store> store_;
  std::shared_ptr<plat::shell::Shell> shell_;
  TimerOwner* timers_;
  std::string program_path_;
  std::wstring image_path_;
  std::wstring texts_[3];
  std::wstring device_name_;
  uint32_t enable_notification_ = 1;
  plat::registry::Key settings_;
  std::shared_ptr<_toast_handler> handler_;
  std::shared_ptr<DeviceFlags> flags_ = std::make_shared<DeviceFlags>();
};

}  // namespace qev_audio_mon
