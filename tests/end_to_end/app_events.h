// What an application that links the client library sees in its callback,
// for the end-to-end tests: the profile-instance events with their data and
// the device events, with bounded waits for them.
#pragma once

#include <gtest/gtest.h>
#include <qev_client_sdk.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qev_testing {

// One profile-instance event as the application's callback saw it.
struct PrfEvent {
  uint64_t device = 0;
  uint32_t profile = 0;
  uint32_t event = 0;
  uint32_t data_type = 0;
  std::string data;
};

// What reaches the application's callback.
class Events {
 public:
  static Events& Instance() {
    static Events events;
    return events;
  }
  static void Callback(uint32_t message_id, const void* body) {
    Instance().Record(message_id, static_cast<const uint8_t*>(body));
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    devices_added_ = 0;
  }
  // Waits (bounded) for a profile event with this indicator; its record.
  bool WaitFor(uint32_t event, PrfEvent* found = nullptr,
               std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ok = changed_.wait_for(lock, bound, [&] {
      for (const PrfEvent& e : events_) {
        if (e.event == event) return true;
      }
      return false;
    });
    if (ok && found != nullptr) {
      for (const PrfEvent& e : events_) {
        if (e.event == event) *found = e;
      }
    }
    return ok;
  }
  // Waits (bounded) until `count` profile events with this indicator have arrived.
  bool WaitForCount(uint32_t event, size_t count,
                    std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
      return static_cast<size_t>(
                 std::count_if(events_.begin(), events_.end(),
                               [&](const PrfEvent& e) { return e.event == event; })) >= count;
    });
  }
  bool WaitForDevice(std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return devices_added_ > 0; });
  }
  // Every profile event with this indicator so far, in arrival order.
  std::vector<PrfEvent> All(uint32_t event) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<PrfEvent> out;
    for (const PrfEvent& e : events_) {
      if (e.event == event) out.push_back(e);
    }
    return out;
  }
  std::vector<uint32_t> Indicators() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint32_t> out;
    for (const PrfEvent& e : events_) out.push_back(e.event);
    return out;
  }

 private:
  void Record(uint32_t id, const uint8_t* body) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id == QEV_SDK_EVT_DEV_EVT) {
      ++devices_added_;
    } else if (id == QEV_SDK_EVT_PRF_INST_EVT) {
      PrfEvent e;
      std::memcpy(&e.device, body, 8);
      std::memcpy(&e.profile, body + 8, 4);
      std::memcpy(&e.event, body + 12, 4);
      std::memcpy(&e.data_type, body + 16, 4);
      uint32_t size = 0;
      const uint8_t* data = nullptr;
      std::memcpy(&size, body + 24, 4);
      std::memcpy(&data, body + 32, sizeof(data));
      if (data != nullptr) e.data.assign(reinterpret_cast<const char*>(data), size);
      events_.push_back(e);
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PrfEvent> events_;
  int devices_added_ = 0;
};

// Waits (bounded) until the library lists the device, then reserves its
// profile of `type` (retrying while the service is still creating it).
// True when reserved.
inline bool ListAndReserve(uint64_t device, uint32_t type) {
  const QevProfileFilter filter{0, 0, nullptr};
  bool listed = false;
  for (int i = 0; i < 200 && !listed; ++i) {
    QevDeviceRecord* records = nullptr;
    uint32_t count = 0;
    if (QevProfileGetDeviceList(0, &filter, &records, &count) == QEV_SDK_ERR_NONE) {
      for (uint32_t r = 0; r < count; ++r) listed |= records[r].address == device;
    }
    if (!listed) (void)Events::Instance().WaitForDevice(std::chrono::seconds(1));
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!listed) return false;
  uint32_t reserved = QEV_SDK_ERR_PRF_NA;
  for (int i = 0; i < 200 && reserved != QEV_SDK_ERR_NONE; ++i) {
    reserved = QevProfileReserveProfile(device, type);
    if (reserved != QEV_SDK_ERR_NONE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return reserved == QEV_SDK_ERR_NONE;
}

// The application's side of a phone's incoming call: initialise, reserve
// the phone's hands-free profile, connect, answer the ring; returns once the
// call's audio is up. A failed step fails the test with `output()` (the
// service's trace).
template <typename Output>
void AnswerIncomingCall(uint64_t phone, const Output& output) {
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileInitialize(&Events::Callback, 5)) << output();
  ASSERT_TRUE(ListAndReserve(phone, QEV_SDK_PROFILE_HFP_HANDS_FREE)) << output();
  Events& events = Events::Instance();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpConnect()) << output();
  ASSERT_TRUE(events.WaitFor(17)) << output();  // RING
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpAcceptCall()) << output();
  ASSERT_TRUE(events.WaitFor(108)) << output();  // the audio is up
}

}  // namespace qev_testing
