// QevSdk: the library's object behind QevSdkIf. It connects the pipe client
// (SdkInit), queues the application's messages for the service
// (SdkClientMessage), closes the connection (SdkClose), and hands every
// message of the service to the one callback registered with SdkInit.
//
// Locks, always taken in this order: the dispatch lock (held while a
// callback runs and while SdkClose ends the connection and clears the
// callback), then the call lock (serialises SdkInit, SdkClientMessage and
// SdkClose). The disconnect notification reaches the callback exactly once
// per connection: from the read thread when the service goes away, from
// SdkClose, or from a failed SdkInit (delivered after the call lock is
// released, so a callback may call back into the library).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "win_audio/bin/qev_sdk_dll/dispatch_gate.h"
#include "win_audio/bin/qev_sdk_dll/qev_sdk_dll_defs.h"

class QevSdk final : public QevSdkIf {
 public:
  // The singleton, created on first use (null when it cannot be made).
  static QevSdk* Instance();
  // The singleton if it exists.
  static QevSdk* Existing();
  // Deletes the singleton (process exit).
  static void CleanUp();

  uint32_t SdkInit(SdkCallback callback) override;
  uint32_t SdkClientMessage(SdkMessage* message) override;
  uint32_t SdkClose() override;

  bool IsConnected() const { return connected_.load(std::memory_order_acquire); }

  // The read thread found the connection lost: clears the connected flag and
  // hands the callback the disconnect notification, unless the connection is
  // being closed (`abandon` set), in which case SdkClose does it.
  void ConnectionLost(const std::atomic<bool>* abandon);

  // Runs the callback with one message of the service, under the dispatch
  // lock, unless the connection that brought it has been killed.
  void DispatchToClient(SdkMessage* message, const std::atomic<bool>* abandon);

  // A taker of the response a caller waits for: true when the message is
  // that response and it has been handed over; the waiting caller is then
  // woken by the waker. Set by the profile client for the time of one
  // exchange; SdkClose clears them.
  using ResponseTaker = bool (*)(const SdkMessage* message);
  using ResponseWaker = void (*)();
  void SetResponseTaker(ResponseTaker taker, ResponseWaker waker) {
    response_waker_.store(waker, std::memory_order_release);
    response_taker_.store(taker, std::memory_order_release);
  }
  bool AwaitsResponse() const { return response_taker_.load(std::memory_order_acquire) != nullptr; }
  // The read thread: offers a message to the response taker, under the
  // dispatch lock, unless the connection that brought it has been killed;
  // true when taken. The waker runs after the dispatch lock is released, so
  // the woken caller never meets it held. Nothing of the application runs
  // here.
  bool OfferResponse(const SdkMessage* message, const std::atomic<bool>* abandon);

  // Lets threads waiting for the dispatch lock re-check their kill flags.
  void WakeDispatchWaiters() { dispatch_lock_.Wake(); }

  // True on a thread that is running the callback right now.
  bool InCallback() { return dispatch_lock_.HeldByCurrentThread(); }

  // Fills the disconnect notification: QEV_SDK_EVT_DEBUG, EventType 3.
  static void BuildDisconnectNotification(SdkMessage* message);

 private:
  QevSdk() = default;
  ~QevSdk() = default;
  // With the dispatch lock held: the notification, when a callback is set.
  void NotifyDisconnectLocked();

  std::atomic<bool> connected_{false};
  std::atomic<SdkCallback> callback_{nullptr};
  std::atomic<ResponseTaker> response_taker_{nullptr};
  std::atomic<ResponseWaker> response_waker_{nullptr};
  DispatchGate dispatch_lock_;
  std::mutex call_lock_;
};

// The ordered clean-up of the library's singletons at process exit
// (registered once, when the first of them is created).
void QevSdkDllRegisterExitCleanUp();
