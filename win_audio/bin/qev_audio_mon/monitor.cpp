/*
 * Runs the monitor: one window whose message loop and periodic watch drive everything. Start
 * creates the window and the notifier, loads the texts, takes the first endpoint snapshot and
 * opens the matching devices. From then on WatchDevices compares a new snapshot with the last one
 * whenever the store has changed, and turns the differences into arrivals, removals and aptX
 * notifications. endpoints_ is the snapshot all of these steps share, so it has to be replaced
 * before they run.
 */
#include "win_audio/bin/qev_audio_mon/monitor.h"

#include <unistd.h>

#include <sstream>

#include "platform/interfaces/bt_audio_endpoints.h"
#include "platform/os/bytes.h"
#include "platform/os/state_file.h"
#include "platform/os/text.h"
#include "platform/os/win_errors.h"
#include "win_audio/bin/qev_audio_mon/mon_trace.h"

namespace qev_audio_mon {
namespace {

namespace reg = plat::registry;
using plat::shell::Message;

constexpr uint64_t kMaxLocaleFileBytes = 64 * 1024;
constexpr size_t kTextChars = 260;

}  // namespace

std::array<std::wstring, 3> DefaultTexts() {
  return {L"You are now using aptX\u00ae", L"Powered by Zelta technology",
          L"Click to disable this notification."};
}

// Reads "id=text" lines, where ids 101, 102 and 103 replace the three default texts in order.
// Other lines are ignored, a text without a line keeps its default, and of two lines with the same
// id the later one wins.
std::array<std::wstring, 3> ParseLocaleTexts(const std::string& content) {
  auto texts = DefaultTexts();
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    // getline leaves the carriage return of a CRLF file at the end of the line, where it would
    // become part of the text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first '=' separates, so the text itself may contain more of them.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string id = line.substr(0, eq);
    const int index = id == "101" ? 0 : id == "102" ? 1 : id == "103" ? 2 : -1;
    if (index < 0) continue;
    bool changed = false;
    // A UTF-8 character takes at most 4 bytes, so 1040 bytes have room for 260 characters; the
    // next line then keeps at most 259.
    std::wstring text =
        plat::text::FromUtf8(SanitizeUtf8(line.substr(eq + 1), 4 * kTextChars, &changed));
    if (text.size() >= kTextChars) text.resize(kTextChars - 1);
    texts[static_cast<size_t>(index)] = std::move(text);
  }
  return texts;
}

_monitor::_monitor(Options options) : options_(std::move(options)) {}

// MonitorMain has already called the teardown by then; a second call finds nothing left to
// release.
_monitor::~_monitor() { MonitorTeardown(); }

// Does nothing while there is no window, as before Start or after the teardown.
void _monitor::SetTimer(uint64_t id, uint32_t ms) {
  if (window_) window_->SetTimer(id, ms);
}

bool _monitor::KillTimer(uint64_t id) { return window_ && window_->KillTimer(id); }

// The texts file is looked for in the program's own directory. An empty program path has no slash
// and leaves the defaults; an absent file is normal and not traced, while other read failures are.
void _monitor::LoadTexts() {
  texts_ = DefaultTexts();
  const size_t slash = options_.program_path.rfind('/');
  if (slash == std::string::npos) return;
  const std::string file = options_.program_path.substr(0, slash + 1) + kLocaleFile;
  std::string content;
  const auto read = plat::state_file::ReadAll(file, kMaxLocaleFileBytes, &content);
  if (read.ok()) {
    texts_ = ParseLocaleTexts(content);
  } else if (read.outcome != plat::state_file::Outcome::Absent) {
    Trace(plat::state_file::Describe("texts file", file, read) + "; the program's own texts used");
  }
}

int _monitor::Start() {
  uint32_t error = plat::shell::Window::Create(kWindowClass, &window_);
  if (error != 0) return static_cast<int>(error);
  notifier_ =
      std::make_unique<_notifier>(options_.store, options_.shell, this, options_.program_path);
  error = notifier_->Initialize();
  // Only a result with the top bit set, negative as a signed number, is a failure here; other
  // non-zero results let the start go on.
  if (static_cast<int32_t>(error) < 0) return static_cast<int>(error);
  LoadTexts();

  // Called for its side effect: it notes the state of the store file before the read below. A
  // write that falls between the two then shows as a change at the next look; in the opposite
  // order it would be missed.
  StoreChanged();
  endpoints_ = ReadEndpoints(*options_.store);
  size_t opened = 0;
  for (const auto& path : EnumerateAudioInterfaces(endpoints_, QEV_A2DP_SINK_UUID_TEXT)) {
    devices_.emplace(path, std::make_unique<_device>());
    auto it = devices_.find(path);
    if (it == devices_.end()) break;
    if (it->second->Open(path, endpoints_, _device::Events::FromNow)) {
      ++opened;
      notifier_->LookupOrAddDevice(it->second->QueryAddress(endpoints_));
    }
  }
  Trace("window ready; " + std::to_string(opened) + " audio endpoint(s) open");
  return 0;
}

int _monitor::MonitorRun() {
  const int result = Start();
  if (result != 0) return result;
  // Set only after Start, when endpoints_ holds the first snapshot; against an empty one, existing
  // endpoints would look like new arrivals.
  window_->SetWatch(kWatchPeriod, [this] { WatchDevices(); });
  return window_->Run([this](const Message& m) { return MonitorWndProc(m); });
}

int64_t _monitor::MonitorWndProc(const Message& m) {
  switch (m.message) {
    case plat::shell::WM_DESTROY: window_->Quit(0); return 0;
    case plat::shell::WM_CLOSE: window_->Destroy(); return 0;
    case plat::shell::WM_COPYDATA: {
      // LoadLe64 below reads 8 bytes, so shorter data must be turned away first.
      if (!m.data || m.data->size() < 8) return plat::E_INVALIDARG;
      if (plat::bytes::LoadLe64(m.data->data()) != 1) return plat::E_UNEXPECTED;
      // A request by message has no device behind it, hence no address and an empty name.
      return MonitorShowNotification(std::nullopt, L"");
    }
    case plat::shell::WM_TIMER: return m.wparam == kToastTimerId ? notifier_->TimerStep() : 0;
    case plat::shell::WM_DEVICECHANGE:
      // Device broadcasts come from the device watch only, never from
      // another program.
      return m.data ? 0 : plat::E_INVALIDARG;
    default: return 0;
  }
}

// Returns non-zero only when no image path can be formed, and then nothing is shown.
uint32_t _monitor::MonitorShowNotification(std::optional<uint64_t> address,
                                           const std::wstring& name) {
  std::wstring image;
  reg::Key key;
  uint8_t data[kAssetPathBytes];
  uint32_t type = 0, length = sizeof data;
  // A stored path of another type counts as none and leads to the fallback.
  if (options_.store->OpenKey(reg::Root::LocalMachine, kAssetKey, reg::KEY_READ, &key) == 0 &&
      key.QueryValue(kAssetPath, &type, data, &length) == 0 && type == reg::REG_SZ) {
    // The stored text may lack its terminator: it ends at the first 0 or
    // at its length.
    size_t end = 0;
    while (end < length && data[end] != 0) ++end;
    bool changed = false;
    const std::string text(reinterpret_cast<const char*>(data), end);
    image = plat::text::FromUtf8(SanitizeUtf8(text, kAssetPathBytes, &changed));
    if (changed) Trace("AssetPath \"" + Printable(text) + "\" mended");
  } else {
    // Without a stored path the image is logo.png in the current directory, not in the program's.
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return plat::E_UNEXPECTED;
    image = plat::text::FromUtf8(std::string(cwd) + "/logo.png");
  }
  notifier_->ShouldShow(image, texts_[0], texts_[1], texts_[2], address, name);
  return 0;
}

// Opens a device for a new path containing "Wave"; a "Topology" path is ignored. Open searches
// endpoints_, so the new snapshot must already be there.
int64_t _monitor::DeviceArrival(const std::string& path) {
  if (devices_.count(path) != 0 || path.find("Wave") == std::string::npos) return 0;
  devices_.emplace(path, std::make_unique<_device>());
  auto it = devices_.find(path);
  if (it == devices_.end()) return plat::E_FAIL;
  // The endpoint was not there at the last look: whatever it raised came after.
  it->second->Open(path, endpoints_, _device::Events::SinceCreation);
  return 0;
}

int64_t _monitor::DeviceRemoval(uint32_t event_type, const std::string& handle_path) {
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (!it->second->is_open() || it->second->path() != handle_path) continue;
    it->second->Close();
    // A query may still be cancelled: the entry stays until the removal is complete.
    if (event_type == DBT_DEVICEREMOVECOMPLETE) devices_.erase(it);
    // Leaving the loop here is required, as the erase has made the iterator invalid.
    break;
  }
  return 0;
}

// Tells whether the store file differs from the last call and remembers its new state, so a second
// call right after returns false. A store without a file counts as changed at each look.
bool _monitor::StoreChanged() {
  const std::string file = options_.store->FilePath();
  if (file.empty()) return true;
  struct stat now {};
  // A missing file is noted as all zeros, so its vanishing and its return each count as one
  // change.
  if (::stat(file.c_str(), &now) != 0) now = {};
  // The inode is compared too, so a file put in place of the old one is noticed even with equal
  // size and time.
  const bool same = now.st_ino == store_file_.st_ino && now.st_size == store_file_.st_size &&
                    now.st_mtim.tv_sec == store_file_.st_mtim.tv_sec &&
                    now.st_mtim.tv_nsec == store_file_.st_mtim.tv_nsec;
  store_file_ = now;
  return !same;
}

void _monitor::WatchDevices() {
  // The signal handler only sets the flag; the close is posted from here. This comes before the
  // store check, because an unchanged store ends the look early.
  if (options_.close_request != nullptr && options_.close_request->load() && window_) {
    window_->PostClose();
  }
  if (!StoreChanged()) return;
  // The old snapshot is kept aside, since arrivals are the paths that only the new one has.
  const std::vector<EndpointRecord> before = std::move(endpoints_);
  endpoints_ = ReadEndpoints(*options_.store);
  for (const auto& record : endpoints_) {
    if (FindEndpoint(before, record.path) == nullptr) DeviceArrival(record.path);
  }
  // Collected first, because DeviceRemoval erases from the map being walked here.
  std::vector<std::string> gone;
  for (const auto& [path, device] : devices_) {
    if (device->is_open() && FindEndpoint(endpoints_, path) == nullptr) gone.push_back(path);
  }
  for (const auto& path : gone) DeviceRemoval(DBT_DEVICEREMOVECOMPLETE, path);
  // Runs after the arrivals, so an endpoint that appeared with an event already raised is reported
  // in the same look.
  for (const auto& [path, device] : devices_) {
    const EndpointRecord* record = FindEndpoint(endpoints_, path);
    std::optional<uint64_t> event_address;
    if (record == nullptr || !device->TakeAptxEvent(*record, &event_address)) continue;
    if (event_address) {
      MonitorShowNotification(*event_address, device->name());
    } else {
      Trace("aptX-in-use event on \"" + Printable(path) + "\" too short for an address; ignored");
    }
  }
}

// The notifier was given this monitor, whose timer calls go through window_, so it is released
// before the window.
void _monitor::MonitorTeardown() {
  devices_.clear();
  notifier_.reset();
  window_.reset();
}

int MonitorMain(_monitor::Options options) {
  // One monitor is enough: finding the window of another ends this one with status 0.
  if (plat::shell::FindWindow(kWindowClass)) {
    Trace("another monitor runs");
    return 0;
  }
  _monitor monitor(std::move(options));
  int result = monitor.MonitorRun();
  // Another monitor may create its window after the check above; Start then fails with this code,
  // which counts as the same normal end.
  if (result == static_cast<int>(plat::ERROR_ALREADY_EXISTS)) result = 0;
  monitor.MonitorTeardown();
  return result;
}

}  // namespace qev_audio_mon
