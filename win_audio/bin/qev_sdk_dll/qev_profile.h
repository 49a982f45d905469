// QevProfile: the profile client behind the flat QevProfile... exports. It
// connects to the service through QevSdkIf, runs each export as one
// synchronous exchange (command out, its response back within the
// time-out), keeps the application's reservations of device profiles,
// waits for the completion indicators of hands-free and message-access
// requests, and passes the other events of the service to the
// application's callback.
//
// Exchanges: each command carries a sequence number in the header's
// Context, which the service echoes; a queued response with another Context
// (a late answer to an exchange that timed out) is discarded, so a response
// only ever answers its own command. One exchange runs at a time (the
// exchange lock, held by the hands-free and message exports through their
// completion wait). While a caller waits, the library's read thread may hand
// it its response directly (TakeResponse) when every message that came
// before the response has been handled; other responses come through
// EventHandler.
//
// Completions: one indicator per profile (0x111E, 0x1134), cleared when a
// command of that profile is sent and set by the service's event 242 (no
// answer) or 243 (completed). A wait ends on the indicator, or with 20 when
// the connection to the service is lost.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "win_audio/bin/qev_sdk_dll/qev_sdk_dll_defs.h"

class QevProfile {
 public:
  // The singleton, created on first use (null when it cannot be made).
  static QevProfile* AcquireInstance();
  static QevProfile* Existing();
  // Uninitialises (when initialised) and deletes the singleton.
  static void DeleteInstance();

  uint32_t Initialize(QevProfileEventCallback callback, uint32_t timeout_seconds);
  uint32_t Uninitialize();
  bool IsInitialized() const { return initialized_.load(std::memory_order_acquire); }

  // One exchange: sends the command (its Context is set here) and waits for
  // its response. *response points at the kept copy, valid until the next
  // SendSync or Uninitialize.
  uint32_t SendSync(SdkMessage* command, const SdkMessage** response);
  uint32_t SetTimeout(uint32_t timeout_seconds);

  // The SdkCallback handed to SdkInit; runs on the library's message-handler
  // thread.
  static void EventHandler(SdkMessage* message);
  // QevSdk's response taker: queues the response of the exchange in
  // progress (without waking its caller); false for any other message.
  static bool TakeResponse(const SdkMessage* message);
  // QevSdk's response waker: wakes the caller after TakeResponse, once the
  // read thread has left the dispatch lock.
  static void WakeResponseWaiter();
  void ForwardEventToClient(const SdkMessage* message);

  // Local reservations.
  uint32_t ReserveProfile(uint64_t device, uint32_t profile_type);
  uint32_t ReleaseProfile(uint64_t device, uint32_t profile_type);
  uint32_t ReleaseDevice(uint64_t device);
  uint32_t FindReservedDevice(uint64_t device, std::vector<uint32_t>* profile_types);
  uint32_t FindReservedDeviceProfile(uint64_t device, uint32_t profile_type, size_t* position);
  bool IsDeviceReserved(uint64_t device);
  bool IsProfileReserved(uint64_t device, uint32_t profile_type);
  uint32_t GetReservedDevice(uint64_t* device);

  uint32_t WaitForHfpCommandCompletion();
  uint32_t WaitForMapCommandCompletion();

  // Held by an export for the whole of its exchange (and completion wait).
  std::recursive_mutex& ExchangeLock() { return exchange_lock_; }

  // Records decoded from the last response for the exports; they live as
  // long as the last response.
  std::vector<QevDeviceRecord>& LastDeviceRecords() { return last_devices_; }
  std::vector<QevProfileEntry>& LastProfileEntries() { return last_entries_; }

  // True on the thread that runs the application's callback right now.
  static bool OnCallbackThread();

 private:
  struct Completion {
    uint32_t indicator = 0;
    bool signalled = false;
  };

  QevProfile() = default;
  ~QevProfile() = default;

  void HandleMessage(SdkMessage* message);
  // Keeps a copy for the exchange in progress; `wake` wakes its caller.
  void QueueResponse(const SdkMessage* message, bool wake);
  void StoreCompletion(Completion* completion, uint32_t indicator);
  // Stores `indicator` unless an end is already waiting to be taken.
  void EndUnansweredCompletion(Completion* completion, uint32_t indicator);
  void ConnectionLost();
  uint32_t WaitForCompletion(Completion* completion, bool hands_free);
  void ResetExchangeStateLocked();

  std::atomic<QevSdkIf*> interface_{nullptr};
  std::atomic<QevProfileEventCallback> callback_{nullptr};
  std::atomic<bool> initialized_{false};
  std::atomic<uint32_t> timeout_seconds_{0};

  std::mutex lifecycle_lock_;  // Initialize and Uninitialize
  std::recursive_mutex exchange_lock_;

  // Guarded by state_lock_: responses, completions, the lost flag.
  std::mutex state_lock_;
  std::condition_variable state_changed_;
  std::deque<std::unique_ptr<SdkMessage>> responses_;
  uint64_t dropped_context_ = 0;  // a response that could not be queued
  uint64_t awaited_context_ = 0;  // the exchange in progress, 0 when none
  Completion hfp_;
  Completion map_;
  bool connection_lost_ = false;

  // Owned by the exchange in progress (under the exchange lock).
  std::unique_ptr<SdkMessage> last_response_;
  std::vector<QevDeviceRecord> last_devices_;
  std::vector<QevProfileEntry> last_entries_;
  uint64_t next_context_ = 1;

  std::mutex reservations_lock_;
  std::map<uint64_t, std::vector<uint32_t>> reservations_;
};
