/*
 * Extracts the Bluetooth address embedded in a bthenum interface path, given the service GUID the
 * path must carry. Both public functions are thin wrappers over Parse that choose a path form and
 * a set of trace texts. Parse validates the GUID and strips its braces, builds a regular
 * expression around it and reads the address from the one capture group. A non-null address output
 * is set to 0 on failure, and a std::exception thrown while matching becomes E_FAIL.
 */
#include <exception>
#include <regex>

#include "common/debug_trace.h"
#include "platform/os/win_errors.h"
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"
#include "win_audio/bin/qev_audio_srv/device/wide_text.h"

namespace {

constexpr uint32_t kLevel = TRACE_LEVEL_INFO;
constexpr uint32_t kError = TRACE_LEVEL_ERROR;
constexpr uint32_t kCat = TRACE_CAT_SERVICE;

// A Bluetooth address has 48 bits: at most 12 hexadecimal digits.
constexpr size_t kMaxAddressDigits = 12;

const wchar_t kGuidPattern[] =
    LR"(^\{([0-9a-fA-F]+-[0-9a-fA-F]+-[0-9a-fA-F]+-[0-9a-fA-F]+-[0-9a-fA-F]+)\}$)";
// The fixed parts are lower case and the match is case-sensitive, so a path spelled
// \\?\BTHENUM#{...} fails; the GUID must match in case as well.
const wchar_t kHead[] = LR"(^\\\\\?\\bthenum#\{)";
const wchar_t kVidPidMiddle[] =
    LR"(\}_vid&[0-9a-fA-F]+_pid&[0-9a-fA-F]+#[0-9a-fA-F]+&[0-9a-fA-F]+&[0-9a-fA-F]+&([0-9a-fA-F]+)_[0-9a-fA-F]+#\{)";
// Accepts whatever class GUID ends the path, so a vendor/product path matches even when its last
// GUID differs from the profile's. The local-manufacturer form has no such fallback.
const wchar_t kVidPidAnyClass[] =
    LR"(\}_vid&[0-9a-fA-F]+_pid&[0-9a-fA-F]+#[0-9a-fA-F]+&[0-9a-fA-F]+&[0-9a-fA-F]+&([0-9a-fA-F]+)_[0-9a-fA-F]+#\{.*\}.*$)";
const wchar_t kLocalMfgMiddle[] =
    LR"(\}_localmfg&[0-9a-fA-F]+#[0-9a-fA-F]+&[0-9a-fA-F]+&[0-9a-fA-F]+&([0-9a-fA-F]+)_[0-9a-fA-F]+#\{)";
const wchar_t kTail[] = LR"(\}.*$)";

enum class Form { VendorProduct, LocalManufacturer };

// Printf formats, passed to DebugTrace through variables with the format warning switched off, so
// each text must keep the placeholders its call supplies: the function name first, then a string,
// or a 64-bit value for found.
struct Texts {
  const char* path_trace;
  const char* invalid_path;
  const char* parse_path;
  const char* found;
  const char* exception;
};

const Texts kPathTexts = {"%s Device Path: '%s'", "%s Invalid device path: '%s'",
                          "%s Failed to parse device path: '%s'", "%s Found device address: 0x%llx",
                          "%s Encountered an exception while parsing device path: '%s'"};
const Texts kProfileTexts = {"%s Profile Path: '%s'", "%s Invalid profile path: '%s'",
                             "%s Failed to parse profile path: '%s'",
                             "%s Found device address: 0x%llx",
                             "%s Encountered an exception while parsing profile path: '%s'"};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
uint32_t Parse(const char* fn, Form form, const Texts& texts, const std::wstring& path,
               const std::wstring& guid, uint64_t* address) {
  if (address == nullptr) {
    DebugTrace(kError, kCat, "%s Invalid parameter", fn);
    return plat::E_INVALIDARG;
  }
  const std::string path8 = qev_device::Utf8(path);
  const std::string guid8 = qev_device::Utf8(guid);
  DebugTrace(kLevel, kCat, texts.path_trace, fn, path8.c_str());
  DebugTrace(kLevel, kCat, "%s Profile GUID: %s", fn, guid8.c_str());
  *address = 0;
  uint32_t result = plat::E_FAIL;
  try {
    std::wsmatch guid_match;
    if (!std::regex_match(guid, guid_match, std::wregex(kGuidPattern))) {
      DebugTrace(kError, kCat, "%s Invalid profile Guid: '%s'", fn, guid8.c_str());
    } else if (guid_match.size() != 2) {
      DebugTrace(kError, kCat, "%s Failed to parse profile Guid: '%s'", fn, guid8.c_str());
    } else {
      // Group 1 is the GUID without braces. It holds just hexadecimal digits and hyphens, which
      // have no special meaning at this point of a pattern, so it can be spliced in unescaped.
      const std::wstring g = guid_match[1].str();
      std::wsmatch m;
      bool matched = false;
      if (form == Form::VendorProduct) {
        matched = std::regex_match(path, m, std::wregex(kHead + g + kVidPidMiddle + g + kTail)) ||
                  std::regex_match(path, m, std::wregex(kHead + g + kVidPidAnyClass));
      } else {
        matched = std::regex_match(path, m, std::wregex(kHead + g + kLocalMfgMiddle + g + kTail));
      }
      // The capture is the fourth &-separated field up to the underscore:
      // #7&1a2b3c4d&0&0022d0f1a2b3_c00000000# gives 0x0022D0F1A2B3. The length limit keeps the
      // value within 48 bits, so stoull cannot overflow; 1ffffffffffff has 13 digits and is
      // refused.
      if (!matched) {
        DebugTrace(kError, kCat, texts.invalid_path, fn, path8.c_str());
      } else if (m.size() != 2 || m[1].length() > static_cast<long>(kMaxAddressDigits)) {
        DebugTrace(kError, kCat, texts.parse_path, fn, path8.c_str());
      } else {
        *address = std::stoull(m[1].str(), nullptr, 16);
        DebugTrace(kLevel, kCat, texts.found, fn, static_cast<unsigned long long>(*address));
        result = 0;
      }
    }
  } catch (const std::exception& ex) {
    const char* what = ex.what();
    DebugTrace(kError, kCat, texts.exception, fn,
               what != nullptr && *what != 0 ? what : "Unknown exception");
    *address = 0;
    result = plat::E_FAIL;
  }
  DebugTrace(kLevel, kCat, "%s Return code 0x%x", fn, result);
  return result;
}
#pragma GCC diagnostic pop

}  // namespace

uint32_t _QevPnPManager::BthAddrFromPath(std::wstring devicePath, std::wstring profileGuid,
                                         uint64_t* address) {
  return Parse(__func__, Form::VendorProduct, kPathTexts, devicePath, profileGuid, address);
}

uint32_t _QevPnPManager::BthAddrFromProfilePath(std::wstring profilePath, std::wstring profileGuid,
                                                uint64_t* address) {
  return Parse(__func__, Form::LocalManufacturer, kProfileTexts, profilePath, profileGuid, address);
}
