// The service program's entry: the command line (install, remove, or run as
// the service under the dispatcher), installation and removal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The program's entry with wide arguments; returns the exit code.
int wmain(int argc, wchar_t* argv[]);

// Copies one byte per UTF-16 unit up to the first unit above 0xFF (traced).
// Always 0.
int32_t wide_to_narrow(const std::wstring& in, std::string* out);

// Installs the service with its display name and description; reports on
// the console. Returns 0 or the Win32 error of the step that failed.
uint32_t InstallService(const std::wstring& display_name, const std::wstring& description);
// Stops the service and withdraws the local audio service; reports on the
// console. The service stays installed.
void UninstallService();

// Name of the resource file, in the program's own folder, that holds the
// installer's texts: lines "<id>=<text>"; 104 is the display name, 105 the
// description.
inline constexpr const wchar_t* kLocaleResourceFile = L"qev_locale.txt";

// The console (standard output) and the program's own path; tests redirect
// the one and point the other elsewhere (empty restores the default).
void SetConsoleWriterForTest(std::function<void(const std::wstring&)> writer);
void SetModuleFileNameForTest(const std::wstring& path);

// The process's exit status for wmain's result: 0 stays 0, and every Win32
// error exits 1 (an exit status keeps only 8 bits, so 0x420 would exit 32
// and 0x500 would exit 0).
int ExitStatusFor(uint32_t win32_error);

// Keeps wmain from running the service: the program found that it cannot
// serve (another instance owns the air or the devices), and wmain returns
// `win32_error` as a dispatcher that cannot start would. 0 lifts it.
void RefuseServiceStart(uint32_t win32_error);
// Answers a request for help (--help, -h, -?, /?) with the usage on
// standard output (0), and an argument the program does not take with the
// usage on standard error (2); -1 for a command line wmain takes.
int AnswerHelpOrUnknownArgument(int argc, const wchar_t* const argv[]);

// The line the program prints on standard error when wmain failed: what
// went wrong in words, with the full code.
std::string ExitMessageFor(uint32_t win32_error);

// UTF-8 command-line text to wide text.
std::wstring Utf8ToWide(const std::string& text);

// Address of the simulated radio that a service started from the command
// line finds.
inline constexpr uint64_t kEmbeddedDefaultRadio = 0x0002C0DE0001ull;
