// The audio monitor program: its hidden window "qevaudiom_cn", the device
// watch and the notices.
//
// Threads: everything runs on the window's thread (the message loop), also
// the device watch, which the loop runs every kWatchPeriod and which turns
// changes of the published endpoints into the device steps (arrival, removal,
// aptX-in-use event). The notifier's toast answers arrive on the shell's
// threads (see notifier.h).
//
// WM_COPYDATA carries a copy-data structure as its data: u64 dwData (little-
// endian), then the bytes; no data, or fewer than 8 bytes, is no structure.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/registry.h"
#include "platform/shell/shell.h"
#include "platform/shell/window.h"
#include "win_audio/bin/qev_audio_mon/device_watch.h"
#include "win_audio/bin/qev_audio_mon/notifier.h"

namespace qev_audio_mon {

inline constexpr const char* kWindowClass = "qevaudiom_cn";
inline constexpr const char* kWindowTitle = "Qev Audio Monitor";
// The texts file, read from the program's own folder: lines "ID=TEXT" in
// UTF-8, IDs 101, 102 and 103 for the three lines of the notice.
inline constexpr const char* kLocaleFile = "qev_locale.txt";
inline constexpr const char* kAssetKey = "Software\\Wow6432Node\\Zelta\\Vesk";
inline constexpr const char* kAssetPath = "AssetPath";
inline constexpr uint32_t kAssetPathBytes = 520;
inline constexpr auto kWatchPeriod = std::chrono::milliseconds(200);

// Device event types of WM_DEVICECHANGE.
inline constexpr uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr uint32_t DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr uint32_t DBT_DEVICEREMOVEPENDING = 0x8003;
inline constexpr uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr uint32_t DBT_CUSTOMEVENT = 0x8006;

// The program's own texts when there is no texts file.
std::array<std::wstring, 3> DefaultTexts();
// Texts 101-103 of a texts file's content; a missing line keeps the default.
std::array<std::wstring, 3> ParseLocaleTexts(const std::string& content);

class _monitor : public TimerOwner {
 public:
  struct Options {
    std::shared_ptr<plat::registry::Store> store;
    std::shared_ptr<plat::shell::Shell> shell;
    std::string program_path;  // the program's own file ("" when unknown)
    // Set from outside (a signal): the window closes at the next watch.
    const std::atomic<bool>* close_request = nullptr;
  };
  explicit _monitor(Options options);
  ~_monitor() override;

  // The window, notifier, texts and device watch, then the message loop.
  int MonitorRun();
  int64_t MonitorWndProc(const plat::shell::Message& message);
  uint32_t MonitorShowNotification(std::optional<uint64_t> address, const std::wstring& name);
  void MonitorTeardown();

  // The device steps and the watch that raises them.
  int64_t DeviceArrival(const std::string& path);
  int64_t DeviceRemoval(uint32_t event_type, const std::string& handle_path);
  void WatchDevices();

  void SetTimer(uint64_t id, uint32_t ms) override;
  bool KillTimer(uint64_t id) override;

  // For tests.
  _notifier* notifier() { return notifier_.get(); }
  const std::map<std::string, std::unique_ptr<_device>>& devices() const { return devices_; }
  const std::array<std::wstring, 3>& texts() const { return texts_; }
  // The start-up steps without the message loop (0 or the run's failure).
  int Start();

 private:
  void LoadTexts();
  bool StoreChanged();

  Options options_;
  std::unique_ptr<plat::shell::Window> window_;
  std::unique_ptr<_notifier> notifier_;
  std::array<std::wstring, 3> texts_;
  std::map<std::string, std::unique_ptr<_device>> devices_;
  std::vector<EndpointRecord> endpoints_;  // the last look at the store
  struct stat store_file_ {};
};

// The entry routine: one monitor per user; 0 when another one runs.
int MonitorMain(_monitor::Options options);

}  // namespace qev_audio_mon
