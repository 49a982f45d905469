/*
 * Holds four process-wide objects that can be replaced at run time: a device dispatcher and the
 * SDP record, time-out and control targets. Setters and getters share one mutex, and a getter
 * returns its own shared pointer, so an object in use outlives its replacement. Only the
 * dispatcher has a fallback, the base class whose methods come first here and act as if no device
 * were known. The other three getters return null while nothing is set, so their callers have to
 * check.
 */
#include "win_audio/bin/qev_audio_srv/host/qev_sdk_seams.h"

#include <mutex>

#include "common/sdk_msg_ids.h"

uint32_t QevSdkDeviceDispatcher::GetDeviceList(uint64_t dev_uid,
                                               const std::vector<uint32_t>& /*profile_types*/,
                                               std::vector<SdkDeviceRecord>* records) {
  if (records == nullptr) return QEV_SDK_ERR_BAD_PARM;
  records->clear();
  // With uid 0 the call succeeds with an empty list; any other uid is answered as an unknown
  // device. The list is cleared in both cases, so no old records remain.
  return dev_uid != 0 ? QEV_SDK_ERR_UNKNOWN_DEV : QEV_SDK_ERR_NONE;
}

uint32_t QevSdkDeviceDispatcher::GetDeviceProfileInstList(uint64_t /*dev_uid*/,
                                                          std::vector<SdkPrfInstRecord>* records) {
  if (records == nullptr) return QEV_SDK_ERR_BAD_PARM;
  records->clear();
  return QEV_SDK_ERR_UNKNOWN_DEV;
}

uint32_t QevSdkDeviceDispatcher::ReserveDeviceProfileInst(uint64_t, uint32_t, uint32_t) {
  return QEV_SDK_ERR_UNKNOWN_DEV;
}

uint32_t QevSdkDeviceDispatcher::ReleaseDeviceProfileInst(uint64_t, uint32_t, uint32_t) {
  return QEV_SDK_ERR_UNKNOWN_DEV;
}

uint32_t QevSdkDeviceDispatcher::DeviceProfileInstCmd(const SdkCmdPrfInstCmdBody& /*command*/,
                                                      SdkPrfInstCmdOutcome* outcome,
                                                      uint32_t /*client_id*/) {
  // Checked before the write below, which resets the outcome so that the caller does not read
  // values left from an earlier command.
  if (outcome == nullptr) return QEV_SDK_ERR_BAD_PARM;
  *outcome = SdkPrfInstCmdOutcome{};
  return QEV_SDK_ERR_UNKNOWN_DEV;
}

// Succeeds because there is nothing to release: ReserveDeviceProfileInst above refuses every
// reservation.
uint32_t QevSdkDeviceDispatcher::ReleaseClientReservations(uint32_t) { return QEV_SDK_ERR_NONE; }

namespace {

// Created on first use, so it also works when called during the static initialization of another
// file.
std::mutex& SeamMutex() {
  static std::mutex mutex;
  return mutex;
}

struct Seams {
  std::shared_ptr<QevSdkDeviceDispatcher> dispatcher;
  std::shared_ptr<QevSdkSdpRecordTarget> sdp;
  std::shared_ptr<QevSdkTimeoutTarget> timeout;
  std::shared_ptr<QevSdkControlTarget> control;
};

// Does not lock; Set and Get hold SeamMutex around each use.
Seams& TheSeams() {
  static Seams seams;
  return seams;
}

std::shared_ptr<QevSdkDeviceDispatcher> DefaultDispatcher() {
  static const auto dispatcher = std::make_shared<QevSdkDeviceDispatcher>();
  return dispatcher;
}

// The member pointer picks the slot, so one function serves all four types.
template <typename T>
void Set(std::shared_ptr<T> Seams::*slot, std::shared_ptr<T> value) {
  // Declared outside the block so that it is destroyed after the unlock. If the last reference
  // went away under the lock, a destructor that called one of the getters would lock the same
  // mutex again and hang.
  std::shared_ptr<T> old;
  {
    std::lock_guard<std::mutex> lock(SeamMutex());
    old = std::move(TheSeams().*slot);
    TheSeams().*slot = std::move(value);
  }
  // `old` is released outside the lock.
}

template <typename T>
std::shared_ptr<T> Get(std::shared_ptr<T> Seams::*slot) {
  // The copy, and with it the added reference, is made before the lock is released, so a setter
  // cannot free the object in between.
  std::lock_guard<std::mutex> lock(SeamMutex());
  return TheSeams().*slot;
}

}  // namespace

// Passing null empties the slot, which brings the default dispatcher back.
void QevSdkSetDeviceDispatcher(std::shared_ptr<QevSdkDeviceDispatcher> dispatcher) {
  Set(&Seams::dispatcher, std::move(dispatcher));
}

std::shared_ptr<QevSdkDeviceDispatcher> QevSdkGetDeviceDispatcher() {
  // Tests and returns the same local copy, so a setter running meanwhile cannot turn the result
  // into null.
  auto dispatcher = Get(&Seams::dispatcher);
  return dispatcher ? dispatcher : DefaultDispatcher();
}

void QevSdkSetSdpRecordTarget(std::shared_ptr<QevSdkSdpRecordTarget> target) {
  Set(&Seams::sdp, std::move(target));
}
std::shared_ptr<QevSdkSdpRecordTarget> QevSdkGetSdpRecordTarget() { return Get(&Seams::sdp); }

void QevSdkSetTimeoutTarget(std::shared_ptr<QevSdkTimeoutTarget> target) {
  Set(&Seams::timeout, std::move(target));
}
std::shared_ptr<QevSdkTimeoutTarget> QevSdkGetTimeoutTarget() { return Get(&Seams::timeout); }

void QevSdkSetControlTarget(std::shared_ptr<QevSdkControlTarget> target) {
  Set(&Seams::control, std::move(target));
}
std::shared_ptr<QevSdkControlTarget> QevSdkGetControlTarget() { return Get(&Seams::control); }
