/*
 * Ties the application's calls to the pipe client and carries the service's messages back to the
 * application's callback. Going down, SdkInit connects, SdkClientMessage turns a message into a
 * frame and hands it over, and SdkClose ends the connection, each under the call lock. Coming up,
 * the pipe client's threads enter through DispatchToClient, OfferResponse and ConnectionLost,
 * which take the dispatch lock and then look at the kill flag of their connection. ConnectionLost
 * and SdkClose compete for the connected flag by atomic exchange, and the one that finds it set
 * sends the disconnect notification.
 */
#include "win_audio/bin/qev_sdk_dll/qev_sdk.h"

#include <new>

#include "common/debug_trace.h"
#include "common/sdk_codec.h"
#include "win_audio/bin/qev_sdk_dll/qev_sdk_pipes_client.h"

namespace {

// Serialises creation and deletion of the singleton. The pointer is also read without it, which is
// why its loads and stores pair acquire with release.
std::mutex g_sdk_mutex;
std::atomic<QevSdk*> g_sdk{nullptr};

}  // namespace

QevSdk* QevSdk::Instance() {
  QevSdk* sdk = g_sdk.load(std::memory_order_acquire);
  if (sdk != nullptr) return sdk;
  std::lock_guard<std::mutex> lock(g_sdk_mutex);
  // Looked at again under the lock: two threads may both have seen null above, and the second must
  // find the first one's object instead of making another.
  sdk = g_sdk.load(std::memory_order_acquire);
  if (sdk == nullptr) {
    sdk = new (std::nothrow) QevSdk();
    if (sdk == nullptr) return nullptr;
    g_sdk.store(sdk, std::memory_order_release);
    QevSdkDllRegisterExitCleanUp();
  }
  return sdk;
}

QevSdk* QevSdk::Existing() { return g_sdk.load(std::memory_order_acquire); }

void QevSdk::CleanUp() {
  std::lock_guard<std::mutex> lock(g_sdk_mutex);
  QevSdk* sdk = g_sdk.load(std::memory_order_acquire);
  if (sdk == nullptr) return;
  // Closing comes first, while both singletons exist, because stopping the threads and the last
  // notification need them both.
  sdk->SdkClose();
  // The pipe client's threads reach this object; it goes only once they
  // are all gone.
  QevSdkPipesClient* pipes = QevSdkPipesClient::Existing();
  if (pipes != nullptr) {
    QevSdkPipesClient::CleanUp();
    // The pipe client keeps itself when one of its threads would not end. That thread can still
    // call in here, so this object then stays too, closed but not deleted.
    if (QevSdkPipesClient::Existing() != nullptr) return;
  }
  g_sdk.store(nullptr, std::memory_order_release);
  delete sdk;
}

void QevSdk::BuildDisconnectNotification(SdkMessage* message) {
  SdkEvtDebugBody body;
  body.EventType = QEV_SDK_DEBUG_EVT_DISCONNECTED;
  QevSdkMsgEncodeBody(message, QEV_SDK_EVT_DEBUG, body, 0);
}

void QevSdk::NotifyDisconnectLocked() {
  SdkCallback callback = callback_.load(std::memory_order_acquire);
  if (callback == nullptr) return;
  SdkMessage message;
  BuildDisconnectNotification(&message);
  callback(&message);
}

uint32_t QevSdk::SdkInit(SdkCallback callback) {
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "+QevSdk::SdkInit: \n");
  {
    std::lock_guard<std::mutex> lock(call_lock_);
    // A call refused here leaves the callback of a standing connection in place and sends no
    // notification, unlike the failure further down.
    if (IsConnected() || callback == nullptr) {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                 "QevSdk::SdkInit: already connected or no callback\n");
      return QEV_SDK_ERR_INIT_FAIL;
    }
    // Set before Connect, because the handler thread can deliver messages while Connect is still
    // waiting for the service's answer.
    callback_.store(callback, std::memory_order_release);
    bool connected = false;
    QevSdkPipesClient* pipes = QevSdkPipesClient::Instance();
    if (pipes != nullptr) pipes->Connect(&connected);
    if (connected) {
      // The flag is set first and the pipe client asked second. The read thread goes the other
      // way, clearing the pipe client's flag and then calling ConnectionLost, so a loss cannot
      // slip between the two. If the exchange finds the flag already cleared, ConnectionLost has
      // taken it and the init counts as done; if it finds it set, this call reports the failure
      // itself.
      connected_.store(true, std::memory_order_release);
      // A connection lost before the flag was set told nobody (the read
      // thread found this object not connected): it is a failed init.
      if (pipes->IsConnected() || !connected_.exchange(false, std::memory_order_acq_rel)) {
        DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "-QevSdk::SdkInit: Result: 0x0\n");
        return QEV_SDK_ERR_NONE;
      }
    }
    connected_.store(false, std::memory_order_release);
  }
  // The callback hears of the failure after the call lock is released, so
  // it may call the library itself.
  {
    DispatchGateHold hold(dispatch_lock_);
    NotifyDisconnectLocked();
  }
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "-QevSdk::SdkInit: Result: 0x%x\n",
             QEV_SDK_ERR_INIT_FAIL);
  return QEV_SDK_ERR_INIT_FAIL;
}

// Success means that the frame was written to the pipe or queued for the write thread, not that
// the service has handled it.
uint32_t QevSdk::SdkClientMessage(SdkMessage* message) {
  std::lock_guard<std::mutex> lock(call_lock_);
  QevSdkPipesClient* pipes = QevSdkPipesClient::Existing();
  // Both flags are asked, because on a lost connection the pipe client's flag falls before
  // ConnectionLost clears this one.
  if (!IsConnected() || pipes == nullptr || !pipes->IsConnected()) {
    return QEV_SDK_ERR_SDK_NOT_RDY;
  }
  proxyMessageType frame;
  const uint32_t rc = QevSdkProxyEncodeMessage(message, &frame);
  if (rc != QEV_SDK_ERR_NONE) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK, "QevSdk::SdkClientMessage: encode failed: %u\n",
               rc);
    return rc;
  }
  if (!pipes->SendFrame(frame.bytes, frame.Length())) return QEV_SDK_ERR_QUEUE_FULL;
  return QEV_SDK_ERR_NONE;
}

uint32_t QevSdk::SdkClose() {
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "+QevSdk::SdkClose: \n");
  DispatchGateHold hold(dispatch_lock_);
  std::lock_guard<std::mutex> lock(call_lock_);
  // The read or handler thread may be waiting for the dispatch lock held here. StopThreads sets
  // the kill flag and wakes such waiters, so they give up instead of blocking the join.
  if (QevSdkPipesClient* pipes = QevSdkPipesClient::Existing()) pipes->StopThreads();
  if (connected_.exchange(false, std::memory_order_acq_rel)) NotifyDisconnectLocked();
  callback_.store(nullptr, std::memory_order_release);
  response_taker_.store(nullptr, std::memory_order_release);
  response_waker_.store(nullptr, std::memory_order_release);
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "-QevSdk::SdkClose: \n");
  return QEV_SDK_ERR_NONE;
}

void QevSdk::ConnectionLost(const std::atomic<bool>* abandon) {
  DispatchGateHold hold(dispatch_lock_, abandon);
  if (!hold.held()) return;  // SdkClose is ending the connection and tells the callback
  // The lock may also be won just after SdkClose let go of it; the flag is then set, and the
  // connection's end has been dealt with there.
  if (abandon != nullptr && abandon->load(std::memory_order_acquire)) return;
  if (connected_.exchange(false, std::memory_order_acq_rel)) NotifyDisconnectLocked();
}

void QevSdk::DispatchToClient(SdkMessage* message, const std::atomic<bool>* abandon) {
  DispatchGateHold hold(dispatch_lock_, abandon);
  if (!hold.held()) return;
  if (abandon != nullptr && abandon->load(std::memory_order_acquire)) return;
  SdkCallback callback = callback_.load(std::memory_order_acquire);
  if (callback != nullptr) callback(message);
}

bool QevSdk::OfferResponse(const SdkMessage* message, const std::atomic<bool>* abandon) {
  ResponseWaker waker = nullptr;
  {
    DispatchGateHold hold(dispatch_lock_, abandon);
    if (!hold.held()) return false;
    if (abandon != nullptr && abandon->load(std::memory_order_acquire)) return false;
    // SetResponseTaker stores the waker before the taker, so reading them in the reverse order
    // means that a taker seen here comes with its waker already in place.
    ResponseTaker taker = response_taker_.load(std::memory_order_acquire);
    waker = response_waker_.load(std::memory_order_acquire);
    if (taker == nullptr || !taker(message)) return false;
  }
  if (waker != nullptr) waker();
  return true;
}

// ---- Exports, ordinals 1 to 5 ----------------------------------------------

QEV_SDK_API QevSdkIf* GetQEVdllInterface() { return QevSdk::Instance(); }

extern "C" {

QEV_SDK_API QevSdkIf* GetQEVdllInterface_C(void) { return QevSdk::Instance(); }

QEV_SDK_API uint32_t SdkClientMessage_C(QevSdkIf* sdk, SdkMessage* message) {
  // A null handle is possible, since GetQEVdllInterface_C returns null when the object cannot be
  // allocated.
  return sdk != nullptr ? sdk->SdkClientMessage(message) : QEV_SDK_ERR_BAD_PARM;
}

QEV_SDK_API uint32_t SdkClose_C(QevSdkIf* sdk) {
  return sdk != nullptr ? sdk->SdkClose() : QEV_SDK_ERR_BAD_PARM;
}

QEV_SDK_API uint32_t SdkInit_C(QevSdkIf* sdk, SdkCallback callback) {
  return sdk != nullptr ? sdk->SdkInit(callback) : QEV_SDK_ERR_BAD_PARM;
}

}  // extern "C"
