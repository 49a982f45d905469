// The process-wide registry of AVDTP SEID ranges per remote device.
//
// SeidGenerator keeps, for every device id (a remote device's address), a
// SeidDeviceContext with the SeidRange objects registered for that device,
// each under a range id of its own. It bounds and books ranges; it hands out
// no SEID (the sink's local SEIDs are constants).
//
// Locks: one recursive mutex of the generator guards the device map and is
// held by every generator operation for its whole run; each SeidRange has its
// own recursive mutex. The generator calls range operations while holding its
// mutex, never the other way round.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>

class SeidRange {
 public:
  static constexpr uint8_t kMaxSeid = 254;
  static constexpr uint32_t kNoRangeId = 0xFFFFFFFF;

  // An invalid pair falls back to 0..254.
  SeidRange(uint8_t minimum, uint8_t maximum);
  // Copies bounds and range id; the queue and set start empty.
  SeidRange(const SeidRange& other);
  SeidRange& operator=(const SeidRange&) = delete;
  virtual ~SeidRange();

  uint32_t SetRange(uint8_t minimum, uint8_t maximum);
  void Clear();
  uint8_t GetMinId() const;
  uint8_t GetMaxId() const;
  uint32_t GetRangeId() const;
  void SetRangeId(uint32_t id);
  // True when [minimum, maximum] shares a SEID with this range; false for an
  // invalid pair.
  bool IsOverlapping(uint8_t minimum, uint8_t maximum) const;
  uint32_t RetireId(uint8_t seid);
  uint32_t RetireAllIds();

 private:
  mutable std::recursive_mutex mutex_;
  uint8_t maximum_ = kMaxSeid;  // guarded by mutex_, as every field below
  uint8_t minimum_ = 0;
  uint32_t range_id_ = kNoRangeId;
  uint8_t next_seid_ = 0;
  std::deque<uint8_t> free_seids_;
  std::set<uint8_t> seids_in_use_;  // nothing in this system books one
};

class SeidDeviceContext {
 public:
  explicit SeidDeviceContext(uint64_t device_id) : device_id(device_id) {}
  virtual ~SeidDeviceContext() = default;

  uint64_t device_id;
  uint32_t last_range_id = 0;
  std::map<uint32_t, SeidRange> ranges;
  std::deque<uint32_t> retired_range_ids;  // reused oldest first
};

class SeidGenerator {
 public:
  // Created on first use, never deleted.
  static SeidGenerator* Instance();

  uint32_t InitializeDevice(uint64_t device_id, SeidRange& range);
  uint32_t DestroyDevice(uint64_t device_id);
  // Books `range` for the device and sets its range id.
  uint32_t RegisterRange(uint64_t device_id, SeidRange& range);
  uint32_t UnregisterRange(uint64_t device_id, uint32_t range_id);
  uint32_t UnregisterAllRanges(uint64_t device_id);

  // For tests: the registered range ids of a device (empty when unknown).
  std::set<uint32_t> RangeIds(uint64_t device_id) const;

  virtual ~SeidGenerator();

 private:
  SeidGenerator() = default;
  uint32_t UnregisterAllRangesLocked(uint64_t device_id);
  // The device's context; null (traced for `name`) when it is not registered.
  SeidDeviceContext* FindDeviceLocked(uint64_t device_id, const char* name);

  mutable std::recursive_mutex mutex_;
  std::map<uint64_t, SeidDeviceContext> devices_;  // guarded by mutex_
};
