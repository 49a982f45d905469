/*
 * Chooses from the command line between installing the service, removing it and running it under
 * the dispatcher, and reports the outcome as a Win32 error or 0. wmain settles the trace level
 * first, then either acts on a switch and returns, or creates the service object, publishes it in
 * CServiceBase::s_service and hands control to the dispatcher. A refusal stored by
 * RefuseServiceStart takes effect only when it is stored before wmain reaches that point. Console
 * text passes through Print and the program's path through ModuleFileName, and both look under one
 * mutex for a replacement set by a test.
 */
#include "win_audio/bin/qev_audio_srv/program/entry.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/debug_trace.h"
#include "platform/os/clock.h"
#include "platform/os/paths.h"
#include "platform/os/service.h"
#include "platform/os/state_file.h"
#include "platform/os/text.h"
#include "win_audio/bin/qev_audio_srv/program/default_hands_free_subsystems.h"
#include "win_audio/bin/qev_audio_srv/service/qev_audio_service.h"
#include "win_audio/bin/qev_audio_srv/service/service_settings.h"

using namespace plat;
using namespace plat::service;

namespace {

constexpr uint32_t L2 = TRACE_LEVEL_ERROR;
constexpr uint32_t L4 = TRACE_LEVEL_INFO;
constexpr uint32_t CAT = TRACE_CAT_SERVICE;
// Install traces under this name too, so its lines read as part of wmain's.
constexpr const char* kFn = "wmain";

// The usage printed on every start as a service, and the line that the
// answers to --help and to an argument the program does not take add to it.
constexpr const wchar_t* kUsage =
    L"Parameters:\n"
    L" -install [PATH] to install the service.\n"
    L" -remove   to remove the service.\n";
constexpr const wchar_t* kRunsTheService = L"Without an argument the program runs the service.\n";

constexpr uint32_t ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
// Counts a terminating null: a path of 259 characters is accepted and one of 260 is refused.
constexpr size_t kMaxPath = 260;
// The longest path ModuleFileName accepts, 259 characters, is 261 with its two quotes and so stays
// below this limit.
constexpr size_t kQuotedPathChars = 266;

// Guards both replacements below. All three are function-local statics, built on first use, so a
// caller does not depend on the order in which static objects are constructed.
std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::wstring&)>& ConsoleWriter() {
  static std::function<void(const std::wstring&)> w;
  return w;
}
std::wstring& ModuleOverride() {
  static std::wstring s;
  return s;
}

void Print(const std::wstring& text) {
  // The writer is copied under the lock and called after its release. A writer that itself prints
  // or replaces the writer would otherwise block on this non-recursive mutex.
  std::function<void(const std::wstring&)> writer;
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    writer = ConsoleWriter();
  }
  if (writer) {
    writer(text);
    return;
  }
  std::string bytes = plat::text::ToUtf8(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  // Flushed on each call, so that the dots UninstallService prints without a line end show while
  // it is still waiting.
  std::fflush(stdout);
}

std::wstring Format(const wchar_t* format, ...) {
  wchar_t buffer[1024];
  va_list args;
  va_start(args, format);
  // Unlike vsnprintf, vswprintf returns a negative number when the text does not fit the buffer,
  // so a text that is too long comes out empty and not cut short.
  int n = std::vswprintf(buffer, sizeof(buffer) / sizeof(buffer[0]), format, args);
  va_end(args);
  return n < 0 ? std::wstring() : std::wstring(buffer, static_cast<size_t>(n));
}

// The program's own full path; 0 or a Win32 error.
uint32_t ModuleFileName(std::wstring* path) {
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    // A replaced path has to pass the same length limit as the real one, which lets a test reach
    // the error branch.
    if (!ModuleOverride().empty()) {
      *path = ModuleOverride();
      return path->size() < kMaxPath ? 0 : ERROR_INSUFFICIENT_BUFFER;
    }
  }
  char buffer[PATH_MAX];
  // readlink writes no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n < 0) return ERROR_FILE_NOT_FOUND;
  *path = Utf8ToWide(std::string(buffer, static_cast<size_t>(n)));
  return path->size() < kMaxPath ? 0 : ERROR_INSUFFICIENT_BUFFER;
}

// Folds only A to Z, so the result does not depend on the process's locale.
bool EqualsIgnoringAsciiCase(const wchar_t* a, const wchar_t* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    wchar_t x = (*a >= L'A' && *a <= L'Z') ? static_cast<wchar_t>(*a + 32) : *a;
    wchar_t y = (*b >= L'A' && *b <= L'Z') ? static_cast<wchar_t>(*b + 32) : *b;
    if (x != y) return false;
  }
  // Both texts must have ended: "install" against "installer" leaves the loop with a at its end
  // and b at 'e', which is no match.
  return *a == 0 && *b == 0;
}

// Keeps the part before the first character above 0xFF, so a trace line may show a shortened text:
// "ab€c" becomes "ab".
std::string Narrow(const std::wstring& w) {
  std::string s;
  (void)wide_to_narrow(w, &s);
  return s;
}

// Reads string `id` of the resource file (read as text, never run); at most
// 259 characters are kept, as the caller's buffer holds 260.
uint32_t LoadResourceString(const std::string& text, unsigned id, std::wstring* out) {
  std::istringstream in(text);
  std::string line;
  // The equals sign belongs to the key, so that id 104 does not match a line that starts with
  // "1045=".
  const std::string key = std::to_string(id) + "=";
  while (std::getline(in, line)) {
    // getline removes only the line feed; the carriage return of a file with CRLF line ends would
    // otherwise become part of the text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, key.size(), key) != 0) continue;
    *out = Utf8ToWide(line.substr(key.size()));
    if (out->size() > kMaxPath - 1) out->resize(kMaxPath - 1);
    // The first line with the id decides, even when a later one repeats it, and an empty text
    // counts as a missing one.
    return out->empty() ? ERROR_RESOURCE_NAME_NOT_FOUND : 0;
  }
  return ERROR_RESOURCE_NAME_NOT_FOUND;
}

// Both texts are read before InstallService is called, so a missing file or text ends the command
// before the service manager is touched.
int Install(int argc, wchar_t* argv[]) {
  DebugTrace(L4, CAT, "%s Found install flag", kFn);
  if (argc < 3) {
    DebugTrace(L4, CAT, "%s Using default supporting file locations", kFn);
  } else {
    // The texts come from the program's own folder only; a folder named on
    // the command line is not used.
    DebugTrace(L4, CAT, "%s Ignoring supporting file location: %s", kFn, Narrow(argv[2]).c_str());
  }
  std::wstring module;
  uint32_t error = ModuleFileName(&module);
  if (error != 0) {
    DebugTrace(L2, CAT, "%s LoadLibrary failed with status: 0x%x", kFn, error);
    return static_cast<int>(error);
  }
  // Keeps the last slash: "/opt/qev/srv" gives "/opt/qev/". For a path without a slash, npos + 1
  // wraps to 0 and the folder is empty, which makes the resource file's name relative to the
  // working directory.
  std::wstring folder = module.substr(0, module.find_last_of(L'/') + 1);
  std::string resource_path = plat::text::ToUtf8(folder + kLocaleResourceFile);
  std::ifstream file(resource_path, std::ios::binary);
  if (!file) {
    error = ERROR_FILE_NOT_FOUND;
    DebugTrace(L2, CAT, "%s LoadLibrary failed with status: 0x%x", kFn, error);
    return static_cast<int>(error);
  }
  std::ostringstream content;
  content << file.rdbuf();
  std::wstring display_name;
  std::wstring description;
  error = LoadResourceString(content.str(), 104, &display_name);
  // The second text is read only after the first succeeded, so the error of the first is not
  // overwritten.
  if (error == 0) error = LoadResourceString(content.str(), 105, &description);
  if (error != 0) {
    DebugTrace(L2, CAT, "%s LoadString failed with status: 0x%x", kFn, error);
    return static_cast<int>(error);
  }
  return static_cast<int>(InstallService(display_name, description));
}

}  // namespace

std::wstring Utf8ToWide(const std::string& s) { return plat::text::FromUtf8(s); }

void SetConsoleWriterForTest(std::function<void(const std::wstring&)> writer) {
  std::lock_guard<std::mutex> lock(HookMutex());
  ConsoleWriter() = std::move(writer);
}

void SetModuleFileNameForTest(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(HookMutex());
  ModuleOverride() = path;
}

int32_t wide_to_narrow(const std::wstring& in, std::string* out) {
  out->clear();
  for (wchar_t c : in) {
    // The cast turns a negative value of a signed wchar_t into a large number, which is then out
    // of bounds as well.
    if (static_cast<uint32_t>(c) > 0xFF) {
      DebugTrace(L2, CAT, "%s Character is out-of-bounds 0x%x", "wide_to_narrow",
                 static_cast<unsigned>(c));
      // The characters copied so far stay in the output.
      break;
    }
    out->push_back(static_cast<char>(c));
  }
  return 0;
}

uint32_t InstallService(const std::wstring& display_name, const std::wstring& description) {
  std::wstring module;
  uint32_t error = ModuleFileName(&module);
  if (error != 0) {
    Print(Format(L"GetModuleFileName failed w/err 0x%08lx\n", static_cast<unsigned long>(error)));
    return error;
  }
  // The quotes keep a path that contains spaces together as one word of the service's command
  // line.
  std::wstring quoted = L"\"" + module + L"\"";
  if (quoted.size() >= kQuotedPathChars) {
    Print(L"swprintf_s failed\n");
    return ERROR_INSUFFICIENT_BUFFER;
  }
  error = OpenServiceManager();
  if (error != 0) {
    Print(Format(L"OpenSCManager failed w/err 0x%08lx\n", static_cast<unsigned long>(error)));
    return error;
  }
  ServiceConfig config;
  config.name = kQevServiceName;
  config.display_name = display_name;
  config.service_type = SERVICE_WIN32_OWN_PROCESS;
  config.start_type = SERVICE_AUTO_START;
  config.error_control = SERVICE_ERROR_NORMAL;
  config.binary_path = quoted;
  config.account = L".\\LocalSystem";
  error = CreateServiceRecord(config);
  if (error != 0) {
    Print(Format(L"CreateService failed w/err 0x%08lx\n", static_cast<unsigned long>(error)));
    return error;
  }
  // Comes after the record is created, because the description is attached to the record by the
  // service's name. A failure here is returned with the record already in place.
  error = SetServiceDescription(kQevServiceName, description);
  if (error != 0) {
    Print(Format(L"Failed to set service description w/err 0x%08lx\n",
                 static_cast<unsigned long>(error)));
    return error;
  }
  Print(Format(L"%ls is installed.\n", kQevServiceName));
  return 0;
}

// The local audio service is withdrawn before the service manager is opened, so that part is
// attempted even when the service is not installed or not running. Its first two results are
// ignored, and removal goes on regardless.
void UninstallService() {
  (void)QevAudioService::EnableLoadDriverPrivilege();
  (void)QevAudioService::UpdateLocalAudioService(true);
  QevAudioService::RemoveLocalAudioServiceDevices();

  uint32_t error = OpenServiceManager();
  if (error != 0) {
    Print(Format(L"OpenSCManager failed w/err 0x%08lx\n", static_cast<unsigned long>(error)));
    return;
  }
  error = OpenServiceRecord(kQevServiceName);
  if (error != 0) {
    Print(Format(L"OpenService failed w/err 0x%08lx\n", static_cast<unsigned long>(error)));
    return;
  }
  ServiceStatus status;
  // A service that does not run (the stop is refused) is left as it is,
  // without a word.
  if (ControlService(kQevServiceName, SERVICE_CONTROL_STOP, &status) != 0) return;
  Print(Format(L"Stopping %ls.", kQevServiceName));
  const auto second = std::chrono::milliseconds(plat::ScaledWaitMs(1000));
  std::this_thread::sleep_for(second);
  // Waits as long as the service reports that its stop is pending. A failed query or any other
  // state ends the loop, and the status held then chooses the closing line.
  while (QueryServiceStatus(kQevServiceName, &status) == 0) {
    if (status.current_state != SERVICE_STOP_PENDING) break;
    Print(L".");
    std::this_thread::sleep_for(second);
  }
  if (status.current_state == SERVICE_STOPPED) {
    Print(Format(L"\n%ls is stopped.\n", kQevServiceName));
  } else {
    Print(Format(L"\n%ls failed to stop.\n", kQevServiceName));
  }
}

int AnswerHelpOrUnknownArgument(int argc, const wchar_t* const argv[]) {
  if (argc < 2 || argv[1] == nullptr) return -1;
  const std::wstring arg = argv[1];
  // For an empty argument arg[0] is the string's null character, so it is no switch and ends below
  // as an unknown argument.
  const bool is_switch = arg[0] == L'-' || arg[0] == L'/';
  const std::wstring word = is_switch ? arg.substr(1) : arg;
  // Compared exactly, case included, while install and remove are matched in either case.
  if (arg == L"--help" || arg == L"-h" || arg == L"-?" || arg == L"/?") {
    Print(std::wstring(kUsage) + kRunsTheService);
    return 0;
  }
  const bool install = is_switch && EqualsIgnoringAsciiCase(word.c_str(), L"install");
  const bool remove = is_switch && EqualsIgnoringAsciiCase(word.c_str(), L"remove");
  // One folder may follow install, nothing may follow remove. "-install a b" has argc 4 and is
  // refused naming "b", "-remove x" is refused naming "x", and "install" without a dash is refused
  // naming itself.
  if ((install && argc <= 3) || (remove && argc == 2)) return -1;
  // The first argument the program does not take.
  const int at = install ? 3 : remove ? 2 : 1;
  std::string shown;
  (void)wide_to_narrow(argv[at] != nullptr ? argv[at] : L"", &shown);
  std::fprintf(stderr, "qev_audio_srv: unknown argument \"%s\"\n%s", shown.c_str(),
               plat::text::ToUtf8(std::wstring(kUsage) + kRunsTheService).c_str());
  return 2;
}

namespace {
// 0 stands for no refusal, which is why storing 0 lifts an earlier one.
std::atomic<uint32_t> g_start_refusal{0};
}  // namespace

void RefuseServiceStart(uint32_t win32_error) { g_start_refusal.store(win32_error); }

int ExitStatusFor(uint32_t win32_error) { return win32_error == 0 ? 0 : 1; }

std::string ExitMessageFor(uint32_t win32_error) {
  std::string what;
  switch (win32_error) {
    case ERROR_SERVICE_ALREADY_RUNNING:
      what = "another instance is running on the runtime directory " + paths::RuntimeDir();
      break;
    case ERROR_SERVICE_EXISTS: what = "the service is installed already"; break;
    default: what = "failed"; break;
  }
  // The longest text has 31 characters, with ten decimal digits, and so fits. Error 1056 gives ",
  // error 0x00000420 (1056)".
  char code[48];
  std::snprintf(code, sizeof(code), ", error 0x%08x (%u)", win32_error, win32_error);
  return "QevAudioSrv: " + what + code;
}

int wmain(int argc, wchar_t* argv[]) {
  // Unusable files met from here on are reported in the service's event log.
  plat::state_file::SetReportSource(plat::text::ToUtf8(kQevServiceName));
  // Without a usable setting or environment value the level stays 0. It is settled here, ahead of
  // the first DebugTrace call of this function.
  DebugLevel = 0;
  uint32_t level = 0;
  if (ReadServiceSetting("DebugLevel", &level)) DebugLevel = level;
  // QEV_DEBUG_LEVEL, when set to a number, is this run's level over the setting.
  if (const char* env = std::getenv("QEV_DEBUG_LEVEL"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    const unsigned long from_env = std::strtoul(env, &end, 10);
    // The whole value must be a number that fits 32 bits: "3x" leaves end at the 'x' and is
    // ignored, and the level from the setting stays.
    if (*end == '\0' && from_env <= UINT32_MAX) DebugLevel = static_cast<uint32_t>(from_env);
  }
  (void)EnableStackTraceFromSettings();

  DebugTrace(L4, CAT, "+wmain: ");
  DebugTrace(L4, CAT, "%s Arg Count: %i", kFn, argc);
  for (int i = 0; i < argc; ++i)
    DebugTrace(L4, CAT, "%s Arg[%i]: %s", kFn, i, Narrow(argv[i]).c_str());
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof(cwd)) != nullptr)
    DebugTrace(L4, CAT, "%s Working directory: %s", kFn, Narrow(Utf8ToWide(cwd)).c_str());
  DebugTrace(L4, CAT, "%s ---", kFn);

  if (argc >= 2 && argv[1] != nullptr && (argv[1][0] == L'-' || argv[1][0] == L'/')) {
    const wchar_t* word = argv[1] + 1;
    if (EqualsIgnoringAsciiCase(word, L"install")) return Install(argc, argv);
    if (EqualsIgnoringAsciiCase(word, L"remove")) {
      DebugTrace(L4, CAT, "%s Found remove flag", kFn);
      UninstallService();
      // UninstallService returns nothing, so a removal that failed shows on the console and not in
      // the exit code.
      return 0;
    }
    // Any other switch ends with 0 and without starting the service. main turns such a command
    // line away earlier, so this concerns callers that enter wmain directly.
    return 0;
  }

  Print(kUsage);
  DebugTrace(L4, CAT, "%s Starting audio service", kFn);

  int exit_code = 0;
  {
    // The inner block destroys the service object before the closing trace line. s_service is set
    // before the dispatcher starts and cleared while the object still exists, so the pointer does
    // not dangle.
    QevAudioService service(MakeDefaultHandsFreeSubsystems());
    CServiceBase::s_service = &service;
    DispatcherOptions options;
    options.handle_signals = true;
    options.publish_status = true;
    // A stored refusal skips the dispatcher and then takes the same path as a dispatcher that
    // failed to start.
    uint32_t error = g_start_refusal.load();
    if (error == 0) {
      error = StartServiceCtrlDispatcher(kQevServiceName, CServiceBase::ServiceMain, options);
    }
    if (error != 0) {
      DebugTrace(L2, CAT, "%s Failed to start service with status 0x%x", kFn, error);
      exit_code = static_cast<int>(error);
    } else {
      // A service that stopped on a failure of its own ends the program with it.
      exit_code = static_cast<int>(service.Status().win32_exit_code);
    }
    CServiceBase::s_service = nullptr;
  }
  DebugTrace(L4, CAT, "-wmain: ");
  return exit_code;
}
