/*
 * Keeps, for each device id, a set of non-overlapping SEID ranges and gives every registered range
 * an id. A device has to be added with InitializeDevice, which registers its first range, before
 * further ranges can be registered or removed; DestroyDevice drops its ranges, id counter and
 * retired ids together. The registry stores copies of the callers' ranges, and the caller's object
 * only receives the id. Public operations call one another while holding the lock, so both mutexes
 * have to stay recursive.
 */
#include "win_audio/bin/qev_audio_srv/a2dp/seid_generator.h"

#include "common/debug_trace.h"
#include "common/scoped_trace.h"
#include "platform/os/win_errors.h"

namespace {
constexpr uint32_t kCat = TRACE_CAT_SERVICE;
using Lock = std::lock_guard<std::recursive_mutex>;
}  // namespace

// ---- SeidRange ----------------------------------------------------------------

SeidRange::SeidRange(uint8_t minimum, uint8_t maximum) {
  ScopedTrace trace("SeidRange::SeidRange", kCat);
  // A refused pair such as 30..20 changes nothing in SetRange, and the fallback pair passes its
  // check, so the second result needs no test.
  if (SetRange(minimum, maximum) != plat::S_OK) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s: Failed to set Seid range. Using default.\n",
               trace.name());
    SetRange(0, kMaxSeid);
  }
}

SeidRange::SeidRange(const SeidRange& other) {
  Lock lock(other.mutex_);
  maximum_ = other.maximum_;
  minimum_ = other.minimum_;
  range_id_ = other.range_id_;
  // The copy starts again at its lower bound, matching its empty queue and set, whatever position
  // the source had reached.
  next_seid_ = other.minimum_;
}

SeidRange::~SeidRange() { RetireAllIds(); }

uint32_t SeidRange::SetRange(uint8_t minimum, uint8_t maximum) {
  ScopedTrace trace("SeidRange::SetRange", kCat);
  // Equal bounds are valid and give a range of one SEID; 255 is refused because the limit is 254.
  // The check comes before any write, so a refused call leaves the old bounds and bookings intact.
  if (minimum > kMaxSeid || maximum > kMaxSeid || minimum > maximum) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s: Invalid parameter\n", trace.name());
    return trace.Return(plat::E_INVALIDARG);
  }
  Lock lock(mutex_);
  minimum_ = minimum;
  maximum_ = maximum;
  // Has to follow the new minimum, from which Clear restarts next_seid_. The range id is kept.
  Clear();
  return trace.Return(plat::S_OK);
}

void SeidRange::Clear() {
  Lock lock(mutex_);
  free_seids_.clear();
  seids_in_use_.clear();
  next_seid_ = minimum_;
}

uint8_t SeidRange::GetMinId() const {
  Lock lock(mutex_);
  return minimum_;
}

uint8_t SeidRange::GetMaxId() const {
  Lock lock(mutex_);
  return maximum_;
}

uint32_t SeidRange::GetRangeId() const {
  Lock lock(mutex_);
  return range_id_;
}

void SeidRange::SetRangeId(uint32_t id) {
  Lock lock(mutex_);
  range_id_ = id;
}

bool SeidRange::IsOverlapping(uint8_t minimum, uint8_t maximum) const {
  ScopedTrace trace("SeidRange::IsOverlapping", kCat);
  // Without this check a reversed pair could pass the test below: 18..12 against 10..20 gives 18
  // <= 20 and 10 <= 12.
  if (minimum > maximum) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s: Invalid parameter\n", trace.name());
    return false;
  }
  Lock lock(mutex_);
  // Both ends are inclusive. Against 10..20, the pair 20..30 overlaps (20 <= 20, 10 <= 30), while
  // 21..30 does not (21 <= 20 fails).
  return minimum <= maximum_ && minimum_ <= maximum;
}

uint32_t SeidRange::RetireId(uint8_t seid) {
  ScopedTrace trace("SeidRange::RetireId", kCat);
  Lock lock(mutex_);
  // A SEID moves to the free queue only if it was in use, so retiring one twice cannot queue it
  // twice.
  if (seids_in_use_.erase(seid) == 0) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s: Seid was not found\n", trace.name());
    return trace.Return(plat::E_INVALIDARG);
  }
  free_seids_.push_back(seid);
  return trace.Return(plat::S_OK);
}

uint32_t SeidRange::RetireAllIds() {
  ScopedTrace trace("SeidRange::RetireAllIds", kCat);
  Lock lock(mutex_);
  while (!seids_in_use_.empty()) {
    // RetireId takes the SEID by value; a reference would dangle once the element is erased. Each
    // success shrinks the set by one, so the loop ends.
    if (RetireId(*seids_in_use_.begin()) != plat::S_OK) {
      DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s: Failed to unregister Seid\n", trace.name());
      return trace.Return(plat::E_FAIL);
    }
  }
  return trace.Return(plat::S_OK);
}

// ---- SeidGenerator ------------------------------------------------------------

SeidGenerator* SeidGenerator::Instance() {
  static SeidGenerator* instance = new SeidGenerator();  // never deleted
  return instance;
}

SeidGenerator::~SeidGenerator() {
  Lock lock(mutex_);
  while (!devices_.empty()) {
    UnregisterAllRangesLocked(devices_.begin()->first);
    devices_.erase(devices_.begin());
  }
}

uint32_t SeidGenerator::InitializeDevice(uint64_t device_id, SeidRange& range) {
  ScopedTrace trace("SeidGenerator::InitializeDevice", kCat);
  Lock lock(mutex_);
  if (devices_.count(device_id) != 0) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s: SEID device id already exist\n", trace.name());
    return trace.Return(plat::E_INVALIDARG);
  }
  // The entry has to exist before RegisterRange, which looks the device up. The reference stays
  // valid because inserting into a std::map moves no other element.
  auto& device = devices_.emplace(device_id, SeidDeviceContext(device_id)).first->second;
  const uint32_t result = RegisterRange(device_id, range);
  if (result != plat::S_OK) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s: Failed to register SEID range with status 0x%x\n",
               trace.name(), result);
    return trace.Return(result);
  }
  device.last_range_id = range.GetRangeId();
  return trace.Return(plat::S_OK);
}

uint32_t SeidGenerator::DestroyDevice(uint64_t device_id) {
  ScopedTrace trace("SeidGenerator::DestroyDevice", kCat);
  Lock lock(mutex_);
  if (FindDeviceLocked(device_id, trace.name()) == nullptr) {
    return trace.Return(plat::E_INVALIDARG);
  }
  UnregisterAllRangesLocked(device_id);
  devices_.erase(device_id);
  return trace.Return(plat::S_OK);
}

uint32_t SeidGenerator::RegisterRange(uint64_t device_id, SeidRange& range) {
  ScopedTrace trace("SeidGenerator::RegisterRange", kCat);
  Lock lock(mutex_);
  const uint8_t minimum = range.GetMinId();
  const uint8_t maximum = range.GetMaxId();
  if (minimum > maximum) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s: Invalid parameter\n", trace.name());
    return trace.Return(plat::E_INVALIDARG);
  }
  SeidDeviceContext* found = FindDeviceLocked(device_id, trace.name());
  if (found == nullptr) return trace.Return(plat::E_INVALIDARG);
  SeidDeviceContext& device = *found;
  // Only this device's ranges are compared, so two devices may register the same SEIDs.
  for (const auto& [id, registered] : device.ranges) {
    if (registered.IsOverlapping(minimum, maximum)) {
      DebugTrace(TRACE_LEVEL_ERROR, kCat,
                 "%s: SEID range overlaps with previous range registration\n", trace.name());
      return trace.Return(plat::E_INVALIDARG);
    }
  }
  uint32_t range_id;
  // Returned ids go first, oldest first: after 1 and then 3 are given back with the counter at 3,
  // the next three registrations get 1, 3 and 4.
  if (!device.retired_range_ids.empty()) {
    range_id = device.retired_range_ids.front();
    device.retired_range_ids.pop_front();
  } else if (device.last_range_id == SeidRange::kNoRangeId) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s: No free SEID range ids\n", trace.name());
    return trace.Return(plat::E_FAIL);
  } else {
    // The counter starts at 0, so a new device's first id is 1. The branch above stops it from
    // wrapping round to 0.
    range_id = ++device.last_range_id;
  }
  // Must come before emplace, which copies the range, so that the stored copy carries the id too.
  // Later changes to the caller's range do not reach that copy.
  range.SetRangeId(range_id);
  device.ranges.emplace(range_id, range);
  return trace.Return(plat::S_OK);
}

uint32_t SeidGenerator::UnregisterRange(uint64_t device_id, uint32_t range_id) {
  ScopedTrace trace("SeidGenerator::UnregisterRange", kCat);
  Lock lock(mutex_);
  SeidDeviceContext* found = FindDeviceLocked(device_id, trace.name());
  if (found == nullptr) return trace.Return(plat::E_INVALIDARG);
  // Destroys the stored copy; the caller's range object still shows its old id.
  if (found->ranges.erase(range_id) == 0) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s: SEID range id was not found\n", trace.name());
    return trace.Return(plat::E_INVALIDARG);
  }
  found->retired_range_ids.push_back(range_id);
  return trace.Return(plat::S_OK);
}

uint32_t SeidGenerator::UnregisterAllRanges(uint64_t device_id) {
  ScopedTrace trace("SeidGenerator::UnregisterAllRanges", kCat);
  Lock lock(mutex_);
  if (FindDeviceLocked(device_id, trace.name()) == nullptr) {
    return trace.Return(plat::E_INVALIDARG);
  }
  return trace.Return(UnregisterAllRangesLocked(device_id));
}

// Call with mutex_ held, and use the pointer only while holding it: it is valid until the device
// is erased.
SeidDeviceContext* SeidGenerator::FindDeviceLocked(uint64_t device_id, const char* name) {
  auto found = devices_.find(device_id);
  if (found != devices_.end()) return &found->second;
  DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s: SEID device id does not exist\n", name);
  return nullptr;
}

uint32_t SeidGenerator::UnregisterAllRangesLocked(uint64_t device_id) {
  // The device must exist, since at() throws for an unknown id; the callers make sure of that
  // first.
  auto& ranges = devices_.at(device_id).ranges;
  while (!ranges.empty()) {
    // The id is passed by value, so it outlives the erased map entry. Ids are retired in ascending
    // order, which is the order later registrations reuse them in.
    if (UnregisterRange(device_id, ranges.begin()->first) != plat::S_OK) {
      DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s: Failed to unregister SEID range\n",
                 "SeidGenerator::UnregisterAllRanges");
      return plat::E_FAIL;
    }
  }
  return plat::S_OK;
}

// Returns a snapshot, which later registrations do not change.
std::set<uint32_t> SeidGenerator::RangeIds(uint64_t device_id) const {
  Lock lock(mutex_);
  std::set<uint32_t> ids;
  auto found = devices_.find(device_id);
  if (found != devices_.end()) {
    for (const auto& entry : found->second.ranges) ids.insert(entry.first);
  }
  return ids;
}
