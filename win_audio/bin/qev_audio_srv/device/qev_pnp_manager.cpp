/*
 * Turns device-interface and power notifications into profile objects and keeps, for each remote
 * address, a mask of the profile kinds in use. Initialize stores the parent and relay, registers
 * for notifications and then enumerates what is already present; arrivals and enumeration both
 * lead to CreateProfile, while departures lead to ShutdownProfile. The path table and the mask
 * table have separate mutexes, and class callbacks, bus events and waits run with neither held.
 * The callbacks that build and start a profile come from a process-wide class table, so a class
 * has to be registered before a matching path arrives. Shutdown undoes the start and may be
 * repeated.
 */
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"

#include <cinttypes>
#include <cstdio>
#include <exception>
#include <new>
#include <utility>

#include "common/debug_trace.h"
#include "common/registry_manager_service.h"
#include "platform/os/bytes.h"
#include "platform/os/service_classes.h"
#include "platform/os/win_errors.h"
#include "win_audio/bin/qev_audio_srv/device/event_manager.h"
#include "win_audio/bin/qev_audio_srv/device/profile.h"
#include "win_audio/bin/qev_audio_srv/device/wide_text.h"

namespace {

constexpr uint32_t kLevel = TRACE_LEVEL_INFO;
constexpr uint32_t kError = TRACE_LEVEL_ERROR;
constexpr uint32_t kCat = TRACE_CAT_SERVICE;

// The hands-free profile's service-level start: supported features and codecs.
constexpr const char* kHfSupportedFeatures = "502";
// Both texts are only traced by CreateProfile. Changing them does not change what the attach
// callback receives, which is the profile alone.
constexpr const char* kHfAvailableCodecs = "2";

using unsigned_ll = unsigned long long;

// Milliseconds ShutdownProfile waits for a removal to be acknowledged. The value is process-wide,
// so a change applies to all managers from their next wait on.
std::atomic<uint32_t> g_removalWaitMs{500};

std::mutex& ClassesMutex() {
  static std::mutex m;
  return m;
}
// Allocated once and never freed, so the table stays usable while other static objects are being
// destroyed. Access it only with ClassesMutex held.
std::map<uint32_t, _QevPnPManager::ProfileClass>& Classes() {
  static auto* classes = new std::map<uint32_t, _QevPnPManager::ProfileClass>();
  return *classes;
}

// Succeeds only for a class that has both create and initialize; attach and detach are optional,
// and callers test them before use. The class is copied out under the lock, so its callbacks run
// unlocked and stay valid even if the kind is unregistered meanwhile.
bool FindClass(uint32_t kind, _QevPnPManager::ProfileClass* out) {
  std::lock_guard<std::mutex> lock(ClassesMutex());
  auto it = Classes().find(kind);
  if (it == Classes().end() || !it->second.create || !it->second.initialize) return false;
  *out = it->second;
  return true;
}

using qev_device::Lower;

// The comparison is case-sensitive, which is why callers pass paths through Lower first.
bool Contains(const std::wstring& path, const wchar_t* text) {
  return path.find(text) != std::wstring::npos;
}

std::string U8(const std::wstring& text) { return qev_device::Utf8(text); }

// Gives Initialize one result format. Zero and values that are negative as signed numbers pass
// through unchanged; a positive Win32 code gets the failure prefix, so 87 (0x57) becomes
// 0x80070057. Only the low 16 bits of a positive code survive.
uint32_t HresultFromError(uint32_t error) {
  if (static_cast<int32_t>(error) <= 0) return error;
  return 0x80070000u | (error & 0xFFFFu);
}

// The kind bit of a profile by its first UUID, with its trace name.
struct UuidKind {
  uint16_t uuid;
  uint32_t kind;
  const char* encountered;
};
constexpr UuidKind kUuidKinds[] = {
    {plat::service_class::kAudioSink, kPnPKindA2dpSink, "%s Encountered A2DP SNK device"},
    {plat::service_class::kAudioSource, kPnPKindA2dpSource, "%s Encountered A2DP SRC device"},
    {plat::service_class::kAvRemoteControlController, kPnPKindAvrcpController,
     "%s Encountered AVRCP CT device"},
    {plat::service_class::kAvRemoteControl, kPnPKindAvrcpTarget, "%s Encountered AVRCP TG device"},
    {plat::service_class::kHandsFree, kPnPKindHfpHf, "%s Encountered HFP HF device"},
    {plat::service_class::kMessageNotificationServer, kPnPKindMapMce,
     "%s Encountered MAP MCE device"},
};

// Looks at the first UUID only, so a profile must list its main service class first. Returns a
// pointer into the constant table, or null when there is no UUID or the first one is not listed.
const UuidKind* KindOfProfile(Profile& profile) {
  std::vector<Guid> uuids = profile.GetProfileUUIDs();
  if (uuids.empty()) return nullptr;
  for (const UuidKind& k : kUuidKinds) {
    if (uuids.front() == Guid::FromShort(k.uuid)) return &k;
  }
  return nullptr;
}

// The profile class of an interface path, by the service-class texts it
// contains, in this order.
struct PathKind {
  const wchar_t* text;
  uint32_t kind;
  const char* encountered;
};
// The first match wins, so the order matters if one text could occur in a path together with
// another. The path carries the service class of the remote side while the kind names the opposite
// role: an audio source path yields the A2DP sink kind.
constexpr PathKind kPathKinds[] = {
    {kPathAudioSource, kPnPKindA2dpSink, "%s Encountered A2DP SNK device"},
    {kPathAvrcpTarget, kPnPKindAvrcpController, "%s Encountered AVRCP CT device"},
    {kPathHandsfreeGateway, kPnPKindHfpHf, "%s Encountered HFP HF device"},
    {kPathMessageAccessServer, kPnPKindMapMce, "%s Encountered MAP MCE device"},
};

// A device event of the bus that keeps what its data block names alive
// until the bus has delivered and freed it.
class PnPDeviceEvent : public Event {
 public:
  // The data block carries raw pointers, so its length is 8 bytes for an arrival (the profile) and
  // 16 for a removal (the profile and the completion). Arrivals pass a null completion.
  PnPDeviceEvent(uint64_t address, uint64_t minor, uint32_t length,
                 std::shared_ptr<Profile> profile, std::shared_ptr<plat::Event> completion)
      : Event(address, EVENT_MAJOR_DEVICE, minor, length),
        m_profile(std::move(profile)),
        m_completion(std::move(completion)) {}

 private:
  std::shared_ptr<Profile> m_profile;
  // Held here because a receiver may signal the completion after ShutdownProfile has stopped
  // waiting and dropped its own reference.
  std::shared_ptr<plat::Event> m_completion;
};

}  // namespace

// Trace texts chosen from tables.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

// ---- Profile classes ----------------------------------------------------------------

void _QevPnPManager::RegisterProfileClass(uint32_t kind, ProfileClass profileClass) {
  std::lock_guard<std::mutex> lock(ClassesMutex());
  // Registering a kind a second time replaces its earlier class. Creations already under way keep
  // the copy they took.
  Classes()[kind] = std::move(profileClass);
}

void _QevPnPManager::UnregisterProfileClass(uint32_t kind) {
  std::lock_guard<std::mutex> lock(ClassesMutex());
  // Profiles already made from this class are not shut down here. ShutdownProfile looks the class
  // up again, so once the class is gone their detach callback is skipped.
  Classes().erase(kind);
}

// True only if CreateProfile could use the class, so a registered class without create or
// initialize counts as absent.
bool _QevPnPManager::HasProfileClass(uint32_t kind) {
  ProfileClass present;
  return FindClass(kind, &present);
}

void _QevPnPManager::SetRemovalWaitMs(uint32_t ms) { g_removalWaitMs = ms; }
uint32_t _QevPnPManager::RemovalWaitMs() { return g_removalWaitMs.load(); }

// ---- Construction ---------------------------------------------------------------------

_QevPnPManager::_QevPnPManager()
    : m_notificationClasses{kKsCategoryAudio, kMessageAccessServerClass} {}

// Runs the full stop, including the wait for removals, so destroying a manager that still holds
// profiles can block.
_QevPnPManager::~_QevPnPManager() { Shutdown(); }

// ---- Creation and removal of profile objects ------------------------------------------

uint32_t _QevPnPManager::CreateProfile(const std::wstring& pathIn,
                                       plat::devio::NotificationRecipient* recipient,
                                       std::shared_ptr<Profile>* out) {
  // A zero result does not prove that a profile exists: an unknown path, a missing class, a path
  // already present and a failed creation or initialization all return 0 and leave *out untouched.
  // Callers that need the object have to test *out. The reverse also holds: *out is set even when
  // announcing the arrival failed and an error is returned.
  static const char* kFn = "_QevPnPManager::CreateProfile";
  if (recipient == nullptr) {
    DebugTrace(kError, kCat, "%s Invalid argument", kFn);
    return plat::E_INVALIDARG;
  }
  // The lower-cased path is the key of m_profiles, so spellings that differ only in case refer to
  // the same entry. The removal handlers lower their paths in the same way.
  const std::wstring path = Lower(pathIn);
  const PathKind* pathKind = nullptr;
  for (const PathKind& k : kPathKinds) {
    if (Contains(path, k.text)) {
      pathKind = &k;
      break;
    }
  }
  if (pathKind == nullptr) {
    DebugTrace(kLevel, kCat, "%s Encountered unknown device", kFn);
    return 0;
  }
  DebugTrace(kLevel, kCat, pathKind->encountered, kFn);
  ProfileClass cls;
  if (!FindClass(pathKind->kind, &cls)) {
    DebugTrace(kError, kCat, "%s No profile class for kind 0x%x", kFn, pathKind->kind);
    return 0;
  }

  // One object per path: the path is entered before the object is made.
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(m_profilesMutex);
    if (m_profiles.count(path) != 0) {
      DebugTrace(kLevel, kCat, "%s Profile of '%s' is present already", kFn, U8(path).c_str());
      return 0;
    }
    ticket = m_nextTicket++;
    // The entry holds a null profile until the creation succeeds. It blocks a second creation for
    // the same path and gives a removal something to erase, while the mutex stays free during the
    // slow callbacks.
    m_profiles[path] = Entry{nullptr, ticket, pathKind->kind};
  }
  // Erases the entry only if it is still the one made by this call. Suppose this call holds ticket
  // 5, the interface leaves and returns, and a new creation enters ticket 6: the numbers differ,
  // so the newer entry is left alone.
  auto dropEntry = [&] {
    std::lock_guard<std::mutex> lock(m_profilesMutex);
    auto it = m_profiles.find(path);
    if (it != m_profiles.end() && it->second.ticket == ticket) m_profiles.erase(it);
  };

  std::shared_ptr<Profile> profile;
  // An exception from the factory is treated like a null result, so the reserved entry is dropped
  // and the path can be tried again on a later arrival.
  try {
    profile = cls.create(path, recipient);
  } catch (const std::exception&) {
    profile = nullptr;
  }
  if (!profile) {
    DebugTrace(kLevel, kCat, "%s std::new failed", kFn);
    dropEntry();
    return 0;
  }

  bool initialized = cls.initialize(*profile);
  if (initialized && cls.attach) {
    if (pathKind->kind == kPnPKindHfpHf) {
      DebugTrace(kLevel, kCat, "%s Supported Features '%s', Available Codecs: '%s'", kFn,
                 kHfSupportedFeatures, kHfAvailableCodecs);
    }
    const uint32_t status = cls.attach(*profile);
    // A failed attach is only traced. The profile is still registered and announced, unlike after
    // a failed initialize, which discards it.
    if (status != 0) {
      if (pathKind->kind == kPnPKindHfpHf) {
        DebugTrace(kError, kCat, "%s QevAudioService::HfpHfInitialize failed, Status: 0x%x", kFn,
                   status);
      } else if (pathKind->kind == kPnPKindMapMce) {
        DebugTrace(kError, kCat, "%s QevAudioService::MapMceInitialize failed, Status: 0x%x", kFn,
                   status);
      } else {
        DebugTrace(kError, kCat, "%s Service start of the profile failed, Status: 0x%x", kFn,
                   status);
      }
    }
  }
  if (!initialized) {
    if (pathKind->kind == kPnPKindHfpHf) {
      DebugTrace(kLevel, kCat, "%s HFP HF Profile initialization failed", kFn);
    } else if (pathKind->kind == kPnPKindMapMce) {
      DebugTrace(kLevel, kCat, "%s MAP MCE Profile initialization failed", kFn);
    } else {
      DebugTrace(kLevel, kCat, "%s Profile initialization failed", kFn);
    }
    // The object exists although initialize failed, so it is shut down before its path is released
    // for another attempt.
    profile->Shutdown();
    dropEntry();
    return 0;
  }

  // The entry may have gone meanwhile (the interface left, or the manager
  // stopped): then the new object is shut down again and not announced.
  bool registered = false;
  {
    std::lock_guard<std::mutex> lock(m_profilesMutex);
    auto it = m_profiles.find(path);
    // Both tests are needed: the path may be missing, or it may belong to a later creation with
    // another ticket. Only a match publishes the object to Profiles and the look-ups.
    if (it != m_profiles.end() && it->second.ticket == ticket) {
      it->second.profile = profile;
      registered = true;
    }
  }
  if (!registered) {
    DebugTrace(kLevel, kCat, "%s '%s' departed while its profile was created", kFn,
               U8(path).c_str());
    // Same order as in ShutdownProfile: detach from the service first, then shut the profile down.
    // No removal event is sent because no arrival was announced.
    if (cls.detach) (void)cls.detach(*profile);
    profile->Shutdown();
    return 0;
  }

  uint32_t result = 0;
  std::unique_ptr<PnPDeviceEvent> event(new (std::nothrow) PnPDeviceEvent(
      profile->GetRemoteAddress(), EVENT_MINOR_DEVICE_ARRIVAL, 8, profile, nullptr));
  // If the event cannot be allocated or is not valid, the arrival goes unannounced and the result
  // stays 0; the profile remains registered.
  if (event != nullptr && event->IsValid()) {
    if (event->m_pData == nullptr) {
      // Traced; the profile stays and its kind still becomes active.
      DebugTrace(kError, kCat, "%s Failed to retrieve arrival information", kFn);
      result = plat::E_FAIL;
    } else {
      // The receiver gets a raw pointer without ownership. The shared pointer inside the event
      // keeps the object alive until the event is freed.
      plat::bytes::StoreLe64(event->m_pData, reinterpret_cast<uintptr_t>(profile.get()));
      (void)EventManager::Instance()->SendEvent(std::move(event));
    }
  }

  // This look-up searches m_profiles, so it has to come after the object was stored there; before
  // that it would return 0.
  const uint64_t address = PathToBthAddr(path);
  const uint32_t active = SetProfileActive(address, pathKind->kind);
  if (static_cast<int32_t>(active) < 0) {
    DebugTrace(kError, kCat, "%s Failed to add profile to mask with status 0x%x", kFn, active);
    result = active;
  }
  if (out != nullptr) *out = profile;
  DebugTrace(kLevel, kCat, "%s Return code 0x%x", kFn, result);
  return result;
}

// Detaches the profile from the service, shuts it down, announces the removal and waits a limited
// time for the acknowledgement before clearing the active bit. It does not touch m_profiles:
// callers take the entry out first and release that mutex, because this call can block for the
// whole removal wait. *mayDelete becomes true only if the acknowledgement arrived in time.
uint32_t _QevPnPManager::ShutdownProfile(const std::shared_ptr<Profile>& profile, bool* mayDelete) {
  static const char* kFn = "_QevPnPManager::ShutdownProfile";
  if (!profile) {
    DebugTrace(kError, kCat, "%s Invalid parameter", kFn);
    return plat::E_INVALIDARG;
  }
  const UuidKind* kind = KindOfProfile(*profile);
  ProfileClass cls;
  const bool haveClass = kind != nullptr && FindClass(kind->kind, &cls);
  // A missing class or detach callback counts as success, so a profile whose class was
  // unregistered can still be shut down.
  const uint32_t status = haveClass && cls.detach ? cls.detach(*profile) : 0;
  if (kind != nullptr && kind->kind == kPnPKindHfpHf) {
    if (status != 0) {
      DebugTrace(kError, kCat, "%s QevAudioService::HfpHfUninitialize failed, Status: 0x%x", kFn,
                 status);
    }
    DebugTrace(kLevel, kCat, "%s Shutdown HFP HF device", kFn);
  } else if (kind != nullptr && kind->kind == kPnPKindMapMce) {
    if (status != 0) {
      DebugTrace(kError, kCat, "%s QevAudioService::MapMceUninitialize failed, Status: 0x%x", kFn,
                 status);
    }
    DebugTrace(kLevel, kCat, "%s Shutdown MAP MCE device", kFn);
  } else {
    DebugTrace(kLevel, kCat, "%s Shutdown device", kFn);
  }

  profile->Shutdown();

  // Preset to false so that the failure returns and a timeout both leave a definite answer.
  if (mayDelete != nullptr) *mayDelete = false;
  const uint64_t address = profile->GetRemoteAddress();
  std::shared_ptr<plat::Event> completion;
  try {
    // Manual reset and initially unsignalled: once the receiver sets it, it stays set, so an
    // acknowledgement that comes before the wait begins is not lost.
    completion = std::make_shared<plat::Event>(plat::Event::ResetMode::Manual, false);
  } catch (const std::exception&) {
    completion = nullptr;
  }
  std::unique_ptr<PnPDeviceEvent> event(new (std::nothrow) PnPDeviceEvent(
      address, EVENT_MINOR_DEVICE_REMOVAL, 16, profile, completion));
  if (event != nullptr && event->IsValid()) {
    if (!completion) {
      DebugTrace(kError, kCat, "%s Failed to create event handle", kFn);
      return plat::E_FAIL;
    }
    if (event->m_pData == nullptr) {
      DebugTrace(kError, kCat, "%s Failed to retrieve removal information", kFn);
      return plat::E_FAIL;
    }
    plat::bytes::StoreLe64(event->m_pData, reinterpret_cast<uintptr_t>(profile.get()));
    // The second pointer, at byte 8, is what the receiver signals when it has let go of the
    // profile.
    plat::bytes::StoreLe64(event->m_pData + 8, reinterpret_cast<uintptr_t>(completion.get()));
    (void)EventManager::Instance()->SendEvent(std::move(event));
    // With the default of 500 ms, a signal after 120 ms ends the wait at once and allows deletion.
    // If none comes, shutdown continues after 500 ms with *mayDelete false, and the event's own
    // references keep both objects valid for a late receiver.
    if (completion->Wait(RemovalWaitMs()) == plat::WAIT_OBJECT_0 && mayDelete != nullptr) {
      *mayDelete = true;
    }
  }

  // The mask is cleared only after the removal was announced and the wait is over, so
  // ActiveProfiles can still report the kind while receivers handle the removal.
  if (kind != nullptr) {
    DebugTrace(kLevel, kCat, kind->encountered, kFn);
    (void)ClearProfileActive(address, kind->kind);
  } else {
    DebugTrace(kLevel, kCat, "%s Encountered unknown device", kFn);
  }
  return 0;
}

// Callers must already have erased the table entry and released m_profilesMutex, since
// ShutdownProfile may block. The status is only traced, as the entry is gone either way.
void _QevPnPManager::RemoveDeparted(std::shared_ptr<Profile> profile) {
  static const char* kFn = "_QevPnPManager::HandleEventDeviceRemoval";
  DebugTrace(kLevel, kCat, "%s Found the profile, removing it", kFn);
  if (!profile) return;  // a creation in progress shuts its object down itself
  bool mayDelete = false;
  const uint32_t status = ShutdownProfile(profile, &mayDelete);
  if (static_cast<int32_t>(status) < 0) {
    DebugTrace(kError, kCat, "%s ShutdownProfile failed with status 0x%x", kFn, status);
  }
  // The table's reference goes with `profile`; the object itself goes when
  // the last delivery or completion that holds it has finished.
}

// ---- Active-profile mask ---------------------------------------------------------------

uint32_t _QevPnPManager::SetProfileActive(uint64_t address, uint32_t kind) {
  {
    std::lock_guard<std::mutex> lock(m_activeMutex);
    // The first kind for an address creates its mask, starting from 0. Further kinds are added to
    // it: 0x1 followed by 0x10 gives 0x11. Setting a bit twice changes nothing.
    m_activeProfiles[address] |= kind;
  }
  DebugTrace(kLevel, kCat, "%s Settings active profile (0x%x) for device 0x%llx",
             "_QevPnPManager::SetProfileActive", kind, static_cast<unsigned_ll>(address));
  // Called after the lock is released, because TraceProfiles takes the same non-recursive mutex.
  TraceProfiles(address);
  return 0;
}

// Returns E_FAIL for an address without a mask. Clearing a bit that is not set leaves the mask as
// it was and still returns 0.
uint32_t _QevPnPManager::ClearProfileActive(uint64_t address, uint32_t kind) {
  static const char* kFn = "_QevPnPManager::ClearProfileActive";
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(m_activeMutex);
    auto it = m_activeProfiles.find(address);
    if (it == m_activeProfiles.end()) {
      DebugTrace(kLevel, kCat, "%s Profile mask does not exist for address 0x%llx", kFn,
                 static_cast<unsigned_ll>(address));
      return plat::E_FAIL;
    }
    // Clearing 0x10 from 0x11 leaves 0x1 and keeps the entry; clearing 0x1 as well leaves 0 and
    // marks the entry for removal.
    it->second &= ~kind;
    empty = it->second == 0;
  }
  DebugTrace(kLevel, kCat, "%s Clearing active profile (0x%x) for device 0x%llx", kFn, kind,
             static_cast<unsigned_ll>(address));
  TraceProfiles(address);
  if (empty) {
    DebugTrace(kLevel, kCat, "%s Device no longer has any active profiles. Removing from list.",
               kFn);
    std::lock_guard<std::mutex> lock(m_activeMutex);
    auto it = m_activeProfiles.find(address);
    // The mask is tested again because the mutex was free during the trace: another thread may
    // have set a new bit, and erasing then would lose it. Erasing this late also lets
    // TraceProfiles still find the entry and report that it is empty.
    if (it != m_activeProfiles.end() && it->second == 0) m_activeProfiles.erase(it);
  }
  return 0;
}

// Must be called without m_activeMutex held. It copies the mask under the lock and traces from the
// copy.
void _QevPnPManager::TraceProfiles(uint64_t address) {
  static const char* kFn = "_QevPnPManager::TraceProfiles";
  uint32_t mask = 0;
  {
    std::lock_guard<std::mutex> lock(m_activeMutex);
    auto it = m_activeProfiles.find(address);
    if (it == m_activeProfiles.end()) {
      DebugTrace(kError, kCat, "%s Device was not found at addr 0x%llx", kFn,
                 static_cast<unsigned_ll>(address));
      return;
    }
    mask = it->second;
  }
  DebugTrace(kError, kCat, "%s Device 0x%llx {0x%x}", kFn, static_cast<unsigned_ll>(address), mask);
  if (mask == 0) {
    DebugTrace(kLevel, kCat, "%s --- No active profiles", kFn);
    return;
  }
  static const char* const kLines[] = {"%s --- A2DP SNK {0x%x}", "%s --- A2DP SRC {0x%x}",
                                       "%s --- AVRCP CT {0x%x}", "%s --- AVRCP TG {0x%x}",
                                       "%s --- HFP HF {0x%x}",   "%s --- MAP MCE {0x%x}"};
  // Line i belongs to bit i, so the table order has to follow the kind bits. A mask of 0x11 prints
  // the entries for bits 0 and 4.
  for (uint32_t i = 0; i < 6; ++i) {
    const uint32_t bit = 1u << i;
    if ((mask & bit) != 0) DebugTrace(kLevel, kCat, kLines[i], kFn, bit);
  }
}

// An unknown address gives 0, the same answer as a device with no active profile.
uint32_t _QevPnPManager::ActiveProfiles(uint64_t address) {
  std::lock_guard<std::mutex> lock(m_activeMutex);
  auto it = m_activeProfiles.find(address);
  return it == m_activeProfiles.end() ? 0 : it->second;
}

// ---- Look-ups ---------------------------------------------------------------------------

uint64_t _QevPnPManager::PathToBthAddr(const std::wstring& path) {
  static const char* kFn = "_QevPnPManager::PathToBthAddr";
  std::shared_ptr<Profile> found;
  {
    std::lock_guard<std::mutex> lock(m_profilesMutex);
    for (const auto& [key, entry] : m_profiles) {
      // Compares with the path the object itself reports, not with the map key, and skips entries
      // whose creation is still in progress. The match is exact, so the caller's path needs the
      // same letter case as the object's.
      if (entry.profile && entry.profile->GetDevicePath() == path) {
        found = entry.profile;
        break;
      }
    }
  }
  // Zero is the answer when no profile matches.
  uint64_t address = 0;
  if (found) {
    address = found->GetRemoteAddress();
    DebugTrace(kLevel, kCat, "%s Profile '%s' mapped to address 0x%llx", kFn, U8(path).c_str(),
               static_cast<unsigned_ll>(address));
  } else {
    DebugTrace(kLevel, kCat, "%s Profile path does not map to any address", kFn);
  }
  DebugTrace(kLevel, kCat, "%s Return code 0x%llx", kFn, static_cast<unsigned_ll>(address));
  return address;
}

std::shared_ptr<Profile> _QevPnPManager::GetProfileInstance(uint64_t address, const Guid& guid) {
  static const char* kFn = "_QevPnPManager::GetProfileInstance";
  std::shared_ptr<Profile> result;
  // Works on a snapshot, so the profile methods run without the table lock. The profile found may
  // leave the table at the same time; the returned reference keeps the object alive but does not
  // prove that it is still registered.
  for (const auto& profile : Profiles()) {
    if (profile->GetRemoteAddress() != address) continue;
    // Any UUID of the profile may match here, whereas KindOfProfile considers only the first.
    for (const Guid& g : profile->GetProfileUUIDs()) {
      if (g == guid) {
        result = profile;
        break;
      }
    }
    if (result) break;
  }
  if (result) {
    DebugTrace(kLevel, kCat, "%s Found profile instance with BDADDR=0x%llx", kFn,
               static_cast<unsigned_ll>(address));
  } else {
    DebugTrace(kError, kCat, "%s Failed to find profile instance with BDADDR=0x%llx", kFn,
               static_cast<unsigned_ll>(address));
  }
  DebugTrace(kLevel, kCat, "%s Result: 0x%p", kFn, static_cast<void*>(result.get()));
  return result;
}

// Returns shared references to finished profiles; paths whose creation is still running are left
// out. The list is a copy and may be out of date as soon as the lock is released.
std::vector<std::shared_ptr<Profile>> _QevPnPManager::Profiles() {
  std::vector<std::shared_ptr<Profile>> out;
  std::lock_guard<std::mutex> lock(m_profilesMutex);
  for (const auto& [key, entry] : m_profiles) {
    if (entry.profile) out.push_back(entry.profile);
  }
  return out;
}

// Counts finished profiles, so it can be smaller than the number of table entries while creations
// are running.
size_t _QevPnPManager::ProfileCount() { return Profiles().size(); }

// ---- Sink-profile switch and reservation mirror -------------------------------------

bool _QevPnPManager::AllowSinkProfile(bool allow) {
  static const char* kFn = "_QevPnPManager::AllowSinkProfile";
  Parent* parent = m_parent.load();
  if (parent == nullptr) {
    DebugTrace(kError, kCat, "%s Parent is NULL", kFn);
    return false;
  }
  {
    // Held across the comparison, the registry write and the flag update, so that two concurrent
    // switches cannot leave the stored value and the flag different.
    std::lock_guard<std::mutex> lock(m_sinkMutex);
    std::atomic<bool>& flag = parent->AllowSinkProfileFlag();
    // An unchanged switch returns success without writing to the registry or asking the parent to
    // recompute the mask.
    if (flag == allow) return true;
    // A switch the store did not keep would be undone by the next start.
    if (!RegistryManagerService::Instance()->WriteKey("DefaultToSink", allow ? 1u : 0u)) {
      // An SDK client's switch, as often as it likes.
      static TraceRateLimit unwritten_traces;
      DebugTraceLimited(unwritten_traces, kError, kCat, "%s DefaultToSink could not be written",
                        kFn);
      return false;
    }
    flag = allow;
  }
  // Called after m_sinkMutex is released; if the parent asked IsSinkProfileAllowed from here while
  // it was held, the thread would block on itself. A failure is only traced, since the switch has
  // already been stored.
  const uint32_t status = parent->SetProfileMask();
  if (static_cast<int32_t>(status) < 0) {
    DebugTrace(kLevel, kCat, "%s SetProfileMask failed with status 0x%x", kFn, status);
  }
  return true;
}

bool _QevPnPManager::IsSinkProfileAllowed() {
  Parent* parent = m_parent.load();
  if (parent == nullptr) {
    DebugTrace(kError, kCat, "%s Parent is NULL", "_QevPnPManager::IsSinkProfileAllowed");
    // Without a parent the sink profile counts as allowed, while AllowSinkProfile refuses to
    // change anything in that state.
    return true;
  }
  std::lock_guard<std::mutex> lock(m_sinkMutex);
  return parent->AllowSinkProfileFlag();
}

uint32_t _QevPnPManager::RegWriteDeviceRegistration(const uint64_t& address, const uint32_t& type,
                                                    bool remove) {
  static const char* kFn = "_QevPnPManager::RegWriteDeviceRegistration";
  char key[64];
  char value[16];
  // The address always fills 16 digits, so 0x1122334455 becomes ReservationList\0000001122334455,
  // 32 characters that fit the buffer with room to spare.
  std::snprintf(key, sizeof(key), "ReservationList\\%016llx", static_cast<unsigned_ll>(address));
  // Type 1 becomes 00000001. Adding and removing pass the same two texts, so they refer to the
  // same entry only if both address and type agree.
  std::snprintf(value, sizeof(value), "%08x", type);
  // An SDK client's reservation or release, as often as it likes.
  static TraceRateLimit remove_traces;
  static TraceRateLimit write_traces;
  uint32_t status = 0;
  if (remove) {
    DebugTrace(kLevel, kCat, "%s Remove registration entry: Addr: %llx, Type: %x, %s:%s", kFn,
               static_cast<unsigned_ll>(address), type, key, value);
    status = RegistryManagerService::Instance()->RemoveKey(key, value);
    if (status != 0) {
      DebugTraceLimited(remove_traces, kError, kCat,
                        "%s RegistryManager::RemoveKey failed with status 0x%x!", kFn, status);
    }
  } else {
    DebugTrace(kLevel, kCat, "%s Add/modify registration entry: Addr: %llx, Type: %x, %s:%s", kFn,
               static_cast<unsigned_ll>(address), type, key, value);
    const uint32_t zero = 0;
    // A nonzero result means failure here, unlike the DefaultToSink write in AllowSinkProfile,
    // where a false result does.
    status = RegistryManagerService::Instance()->WriteKey(key, value, &zero);
    if (status != 0) {
      DebugTraceLimited(write_traces, kError, kCat,
                        "%s RegistryManager::WriteKey failed with status 0x%x!", kFn, status);
    }
  }
  return status;
}

// ---- Start-up ---------------------------------------------------------------------------

uint32_t _QevPnPManager::Initialize(plat::devio::NotificationRecipient* recipient, Parent* parent) {
  static const char* kFn = "_QevPnPManager::Initialize";
  DebugTrace(kLevel, kCat, "%s Enter", kFn);
  uint32_t lastError = 0;
  // The steps run inside a lambda so that an early return still passes through the conversion and
  // trace at the end.
  [&] {
    if (recipient == nullptr || parent == nullptr) {
      DebugTrace(kLevel, kCat, "%s !Invalid input parameter", kFn);
      lastError = plat::ERROR_INVALID_PARAMETER;
      return;
    }
    // The parent and relay are stored before any notification is registered, because an event may
    // come in as soon as the first registration succeeds and its handler reads both.
    m_parent = parent;
    m_relay = parent->Relay();
    {
      std::lock_guard<std::mutex> lock(m_activeMutex);
      m_activeProfiles.clear();
    }
    // Clears the signal left by an earlier Shutdown, so the same manager can be started again.
    m_shutdownEvent.Reset();

    // Registering comes before enumerating, so a device that appears in between is not missed. If
    // it is seen both ways, CreateProfile accepts its path only once.
    for (const std::wstring& cls : m_notificationClasses) {
      uint32_t error = 0;
      const plat::devio::NotifyHandle handle =
          plat::devio::RegisterInterfaceNotification(recipient, cls, &error);
      if (handle == 0) {
        DebugTrace(kLevel, kCat, "%s !Could not register for device notifications", kFn);
        // Falls back to a fixed code when registration gave no reason; an error of 0 would
        // otherwise be reported as success.
        lastError = error != 0 ? error : plat::ERROR_INVALID_HANDLE;
        return;
      }
      std::lock_guard<std::mutex> lock(m_stateMutex);
      m_notificationHandles.push_back(handle);
    }

    const uint32_t mask = parent->SetProfileMask();
    // Not fatal: start-up goes on with whatever mask the parent has.
    if (static_cast<int32_t>(mask) < 0) {
      DebugTrace(kLevel, kCat, "%s SetProfileMask failed with status 0x%x", kFn, mask);
    }

    const auto devices = EnumerateDevices(m_notificationClasses);
    DebugTrace(kLevel, kCat, "%s Profile GUID Count: %u", kFn,
               static_cast<unsigned>(devices.size()));
    for (const auto& [cls, paths] : devices) {
      DebugTrace(kLevel, kCat, "%s -- Device Count: %u", kFn, static_cast<unsigned>(paths.size()));
      for (const std::wstring& enumerated : paths) {
        const std::wstring path = Lower(enumerated);
        DebugTrace(kLevel, kCat, "%s ---- Device Path: %s", kFn, U8(path).c_str());
        if (Contains(path, kPathHandsfreeGateway)) {
          DebugTrace(kLevel, kCat, "%s ---- [Creating HFP HF profile]", kFn);
          // At least one of the bits 0x4 and 0x8 must be set: a role mask of 0x4 passes, 0x3 skips
          // the device. HandleEventDeviceArrival applies the same test.
          if ((parent->RoleMask() & 0xC) == 0) {
            DebugTrace(kError, kCat, "%s HFP HF profile is not allowed. Skipping profile creation.",
                       kFn);
            continue;
          }
        } else if (Contains(path, kPathMessageAccessServer)) {
          DebugTrace(kLevel, kCat, "%s ---- [Creating MAP MCE profile]", kFn);
        } else {
          // Audio source and remote control paths are not created at start-up, although
          // CreateProfile knows them; in this class they are created only through an arrival
          // event.
          continue;
        }
        std::shared_ptr<Profile> created;
        const uint32_t status = CreateProfile(path, recipient, &created);
        if (static_cast<int32_t>(status) < 0) {
          DebugTrace(kError, kCat, "%s CreateProfile failed with status 0x%x", kFn, status);
        } else if (!created) {
          DebugTrace(kError, kCat, "%s CreateProfile did not return a valid profile", kFn);
        }
      }
    }
    // The headset listener and the headset relay devices.
    if (HeadsetRelay* relay = m_relay.load()) {
      // Started after the profiles. A negative result fails the whole start, and being negative
      // already it passes through HresultFromError unchanged.
      const uint32_t listen = relay->Start(recipient);
      if (static_cast<int32_t>(listen) < 0) {
        DebugTrace(kLevel, kCat, "%s !Failed to listen/accept on socket.", kFn);
        lastError = listen;
        return;
      }
    }
    lastError = 0;
  }();
  const uint32_t result = HresultFromError(lastError);
  if (static_cast<int32_t>(result) < 0) {
    DebugTrace(kLevel, kCat, "%s !Initialize failed. ErrCode = 0x%x", kFn, result);
  }
  return result;
}

// Returns the interface paths grouped by lower-cased class name. A class without devices still
// gets an empty list, and the paths keep their original case, so the caller lowers them before
// comparing.
std::map<std::wstring, std::vector<std::wstring>> _QevPnPManager::EnumerateDevices(
    const std::vector<std::wstring>& classes) {
  static const char* kFn = "_QevPnPManager::EnumerateDevices";
  std::map<std::wstring, std::vector<std::wstring>> result;
  if (classes.empty()) {
    DebugTrace(kError, kCat, "%s Invalid parameter", kFn);
    return result;
  }
  DebugTrace(kLevel, kCat, "%s Enumerating %u profile(s)", kFn,
             static_cast<unsigned>(classes.size()));
  for (const std::wstring& cls : classes) {
    std::vector<std::wstring> paths;
    uint32_t index = 0;
    for (const auto& info : plat::devio::EnumerateInterfaces(cls)) {
      DebugTrace(kLevel, kCat, "%s Enumerating device[%u] interface", kFn, index++);
      DebugTrace(kLevel, kCat, "%s Enumerated device path: %s", kFn, U8(info.path).c_str());
      paths.push_back(info.path);
    }
    result.emplace(Lower(cls), std::move(paths));  // a class present already keeps its list
  }
  DebugTrace(kLevel, kCat, "%s Return Value: 0x%x", kFn, 0u);
  return result;
}

// ---- Device events ----------------------------------------------------------------------

void _QevPnPManager::HandleEvent(uint32_t eventType, void* eventData,
                                 plat::devio::NotificationRecipient* recipient) {
  static const char* kFn = "_QevPnPManager::HandleEvent";
  namespace svc = plat::service;
  // The cast is used only for the device events; the power events pass eventData on as it came.
  const auto* data = static_cast<const svc::DeviceBroadcast*>(eventData);
  switch (eventType) {
    // A suspend that was refused is handled like a resume, so both lead to the same handler.
    case svc::PBT_APMQUERYSUSPENDFAILED:
    case svc::PBT_APMRESUMESUSPEND:
      DebugTrace(kLevel, kCat, "%s [PBT_APMRESUMESUSPEND] System is exiting suspend", kFn);
      HandlePowerStateEnterS0(eventType, eventData, recipient);
      return;
    case svc::PBT_APMSUSPEND:
      DebugTrace(kLevel, kCat, "%s [PBT_APMSUSPEND] System is entering suspend", kFn);
      HandlePowerStateExitS0(eventType, eventData);
      return;
    case svc::DBT_DEVICEARRIVAL:
      // Null data is let through so that the handler can trace it. Arrivals of other device types
      // are ignored without a trace.
      if (data == nullptr || data->device_type == svc::DBT_DEVTYP_DEVICEINTERFACE) {
        DebugTrace(kLevel, kCat, "%s Device arrival received", kFn);
        HandleEventDeviceArrival(data, recipient);
      }
      return;
    // The three stages of a removal share one path. Whichever comes first takes the profile out of
    // the table, and later ones find no entry and do nothing more to it.
    case svc::DBT_DEVICEQUERYREMOVE:
    case svc::DBT_DEVICEREMOVEPENDING:
    case svc::DBT_DEVICEREMOVECOMPLETE:
      if (data == nullptr || data->device_type == svc::DBT_DEVTYP_DEVICEINTERFACE ||
          data->device_type == svc::DBT_DEVTYP_HANDLE) {
        DebugTrace(kLevel, kCat, "%s Device remove received", kFn);
        HandleEventDeviceRemoval(data, data == nullptr ? 0 : data->device_type);
      } else {
        DebugTrace(kLevel, kCat, "%s Unhandled device type = 0x%x", kFn, data->device_type);
      }
      return;
    default:
      DebugTrace(kLevel, kCat, "%s Unsupported event received = 0x%x", kFn, eventType);
      return;
  }
}

// Sends headset relay interfaces to the relay and other new paths to CreateProfile. The relay test
// comes first and returns, so such an interface never gets an entry in m_profiles.
void _QevPnPManager::HandleEventDeviceArrival(const plat::service::DeviceBroadcast* data,
                                              plat::devio::NotificationRecipient* recipient) {
  static const char* kFn = "_QevPnPManager::HandleEventDeviceArrival";
  if (data == nullptr) {
    DebugTrace(kError, kCat, "%s !Event Data is null, exiting.", kFn);
    return;
  }
  const std::wstring path = Lower(data->name);
  DebugTrace(kLevel, kCat, "%s Arriving Device Path: %s", kFn, U8(path).c_str());
  if (Contains(path, kPathHandsfree)) {
    // A headset relay interface of the hands-free audio driver: a relay
    // device, never a profile object.
    DebugTrace(kLevel, kCat, "%s Compatible device found: %s", kFn, U8(path).c_str());
    HeadsetRelay* relay = m_relay.load();
    if (relay == nullptr) {
      DebugTrace(kError, kCat, "%s Parent is NULL", kFn);
      return;
    }
    const uint32_t status = relay->Arrive(path, recipient);
    if (status != 0) {
      DebugTrace(kLevel, kCat, "%s !Failed to connect to device. ErrCode = 0x%x", kFn, status);
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_profilesMutex);
    // A shortcut for repeated arrivals that avoids asking the parent again. It does not reserve
    // the path; CreateProfile checks once more under the lock, so two simultaneous arrivals still
    // produce one object.
    if (m_profiles.count(path) != 0) return;
  }
  Parent* parent = m_parent.load();
  if (parent != nullptr) {
    const uint64_t address = PathToBthAddr(path);
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(m_activeMutex);
      known = m_activeProfiles.count(address) != 0;
    }
    if (!known) {
      // Called with no lock held; a failure is only traced and the creation continues.
      const uint32_t status = parent->SetProfileMask();
      if (static_cast<int32_t>(status) < 0) {
        DebugTrace(kLevel, kCat, "%s SetProfileMask failed with status 0x%x", kFn, status);
      }
    }
  }
  // A missing parent counts as a disabled role for hands-free paths; other kinds are created even
  // without a parent.
  if (Contains(path, kPathHandsfreeGateway) &&
      (parent == nullptr || (parent->RoleMask() & 0xC) == 0)) {
    DebugTrace(kLevel, kCat, "%s HFP HF role is disabled. Skipping profile creation.", kFn);
    return;
  }
  const uint32_t status = CreateProfile(path, recipient, nullptr);
  if (static_cast<int32_t>(status) < 0) {
    DebugTrace(kError, kCat, "%s CreateProfile failed with status 0x%x", kFn, status);
  }
}

// Finds the profile by handle or by path, depending on the device type, and takes it out of the
// table under the lock. The shutdown itself follows after the lock is released.
void _QevPnPManager::HandleEventDeviceRemoval(const plat::service::DeviceBroadcast* data,
                                              uint32_t deviceType) {
  static const char* kFn = "_QevPnPManager::HandleEventDeviceRemoval";
  if (data == nullptr) {
    DebugTrace(kError, kCat, "%s !Event Data is null, exiting.", kFn);
    return;
  }
  std::shared_ptr<Profile> departing;
  bool found = false;
  if (deviceType == plat::service::DBT_DEVTYP_HANDLE) {
    DebugTrace(kLevel, kCat, "%s Device handle: 0x%08llx, Notif handle: 0x%08llx", kFn,
               static_cast<unsigned_ll>(data->handle), static_cast<unsigned_ll>(data->notify));
    // The relay is told about every handle removal, since the handle may belong to one of its
    // devices and not to a profile.
    if (HeadsetRelay* relay = m_relay.load()) relay->Remove(data->handle);
    std::lock_guard<std::mutex> lock(m_profilesMutex);
    for (auto it = m_profiles.begin(); it != m_profiles.end(); ++it) {
      if (!it->second.profile) continue;
      const plat::devio::Handle handle = it->second.profile->GetHandle();
      DebugTrace(kLevel, kCat, "%s [*] Profile handle: 0x%08llx", kFn,
                 static_cast<unsigned_ll>(handle));
      // A handle of 0 never matches, so a profile without an open device is not removed by an
      // event that carries 0.
      if (handle != 0 && handle == data->handle) {
        departing = std::move(it->second.profile);
        m_profiles.erase(it);
        found = true;
        break;
      }
    }
  } else {
    const std::wstring path = Lower(data->name);
    DebugTrace(kLevel, kCat, "%s Departing Device Path: %s", kFn, U8(path).c_str());
    std::lock_guard<std::mutex> lock(m_profilesMutex);
    for (auto it = m_profiles.begin(); it != m_profiles.end(); ++it) {
      DebugTrace(kLevel, kCat, "%s [*] Profile path: %s", kFn, U8(it->first).c_str());
      // Entries still being created match as well, with a null profile. Erasing one makes the
      // running CreateProfile miss its ticket and shut its new object down.
      if (it->first == path) {
        departing = std::move(it->second.profile);
        m_profiles.erase(it);
        found = true;
        break;
      }
    }
  }
  // The flag is separate from the pointer because a creation in progress is found with a null
  // profile; RemoveDeparted then only traces it.
  if (found) RemoveDeparted(std::move(departing));
}

// Removes the profile with the given path before its device has departed or without waiting for a
// removal event. Only the path decides; the kind of the profile is not checked.
void _QevPnPManager::ShutdownAvrcp(const plat::service::DeviceBroadcast* data) {
  static const char* kFn = "_QevPnPManager::ShutdownAvrcp";
  if (data == nullptr) {
    DebugTrace(kError, kCat, "%s Invalid parameter", kFn);
    return;
  }
  const std::wstring path = Lower(data->name);
  DebugTrace(kLevel, kCat, "%s Searching for Avrcp device '%s'", kFn, U8(path).c_str());
  std::shared_ptr<Profile> departing;
  {
    std::lock_guard<std::mutex> lock(m_profilesMutex);
    DebugTrace(kLevel, kCat, "%s Profile list size %lu", kFn,
               static_cast<unsigned long>(m_profiles.size()));
    if (m_profiles.empty()) {
      DebugTrace(kLevel, kCat, "%s Profile list is empty!", kFn);
    }
    for (auto it = m_profiles.begin(); it != m_profiles.end(); ++it) {
      DebugTrace(kLevel, kCat, "%s --- Device '%s'", kFn, U8(it->first).c_str());
      // Unlike the removal handler, this leaves an entry whose creation is still in progress
      // alone.
      if (it->second.profile && it->first == path) {
        DebugTrace(kLevel, kCat, "%s Removing Avrcp device '%s'", kFn, U8(path).c_str());
        departing = std::move(it->second.profile);
        m_profiles.erase(it);
        break;
      }
    }
  }
  if (departing) RemoveDeparted(std::move(departing));
  DebugTrace(kLevel, kCat, "%s Return code 0x%x", kFn, 0u);
}

// ---- Stop ----------------------------------------------------------------------------------

void _QevPnPManager::Shutdown() {
  static const char* kFn = "_QevPnPManager::Shutdown";
  // Signalled before anything is taken down, so code watching this event learns of the stop first.
  m_shutdownEvent.Set();

  std::vector<plat::devio::NotifyHandle> handles;
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // Swapping empties the member under the lock and lets the unregister calls run without it. It
    // also makes a second Shutdown, such as the destructor's, find no handles left to release.
    handles.swap(m_notificationHandles);
  }
  // Notifications end before the profiles are taken down, so that arrivals do not refill the table
  // behind the loop below. A handle that fails to unregister is traced and the rest still follow.
  for (plat::devio::NotifyHandle handle : handles) {
    const uint32_t error = plat::devio::UnregisterDeviceNotification(handle);
    if (error != 0) {
      DebugTrace(kLevel, kCat, "%s UnregisterDeviceNotification failed. ErrCode = 0x%x", kFn,
                 error);
    }
  }
  DebugTrace(kLevel, kCat, "%s unregister notification complete", kFn);

  // Entries of creations still in progress go too: those creations shut
  // their objects down themselves.
  std::map<std::wstring, Entry> profiles;
  {
    std::lock_guard<std::mutex> lock(m_profilesMutex);
    profiles.swap(m_profiles);
  }
  // Profiles are shut down one after another, each with its own wait: with the default of 500 ms,
  // four profiles that nobody acknowledges hold this loop for about two seconds.
  for (auto& [path, entry] : profiles) {
    if (!entry.profile) continue;
    bool mayDelete = false;
    const uint32_t status = ShutdownProfile(entry.profile, &mayDelete);
    if (static_cast<int32_t>(status) < 0) {
      DebugTrace(kError, kCat, "%s ShutdownProfile failed with status 0x%x", kFn, status);
    }
  }
  profiles.clear();
  DebugTrace(kLevel, kCat, "%s profile list code complete", kFn);

  // The parent may be gone by now (the manager outlives it in tests); the
  // relay it named at the start is what stops.
  if (HeadsetRelay* relay = m_relay.load()) relay->Stop();
  DebugTrace(kLevel, kCat, "%s handle list code complete", kFn);

  std::lock_guard<std::mutex> lock(m_activeMutex);
  // Cleared last because ShutdownProfile still removes its bits from these masks; this drops
  // whatever is left over.
  m_activeProfiles.clear();
}

// ---- The service's manager --------------------------------------------------------------

_QevPnPManager& _QevPnPManager::ServiceInstance() {
  // Lives until the process ends: the service's threads may still reach it
  // while static objects are destroyed.
  static _QevPnPManager* manager = new _QevPnPManager();
  return *manager;
}

// The cast keeps the bits of the result, so a failure reaches the service as a negative number and
// success as 0.
int32_t _QevPnPManager::ServiceInitialize(plat::service::StatusHandle status, Parent* parent) {
  plat::devio::NotificationRecipient* recipient = plat::service::DeviceEventRecipient(status);
  return static_cast<int32_t>(ServiceInstance().Initialize(recipient, parent));
}

void _QevPnPManager::ServiceShutdown() { ServiceInstance().Shutdown(); }

// The recipient is looked up from the status handle for each event, because CreateProfile refuses
// to work without one.
void _QevPnPManager::ServiceHandleEvent(uint32_t eventType, void* eventData,
                                        plat::service::StatusHandle status) {
  ServiceInstance().HandleEvent(eventType, eventData, plat::service::DeviceEventRecipient(status));
}

// eventData must point to a DeviceBroadcast or be null; the cast cannot check this, and null is
// turned away by ShutdownAvrcp.
void _QevPnPManager::ServiceShutdownAvrcp(void* eventData) {
  ServiceInstance().ShutdownAvrcp(static_cast<const plat::service::DeviceBroadcast*>(eventData));
}
