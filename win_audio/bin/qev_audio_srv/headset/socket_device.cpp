/*
 * Relays AT text and link state between the headset's RFCOMM socket and the hands-free audio
 * driver, with one thread for each direction. Connect opens the driver's device and, outside the
 * hands-free role, starts the thread that parks reads on it; the messages it reads ask for a link,
 * end one or carry text to the headset. Links made on request and links handed to SetSocket both
 * pass through InstallSocket, which starts the thread that cuts received bytes into commands for
 * the driver. The current socket and the shutdown event are shared by all of this. Disconnect
 * joins both threads before it closes the device, because each still reports to the driver while
 * it ends.
 */
#include "win_audio/bin/qev_audio_srv/headset/socket_device.h"

#include <array>
#include <vector>

#include "common/debug_trace.h"
#include "platform/interfaces/qevhfp.h"
#include "platform/os/bytes.h"
#include "platform/os/clock.h"
#include "platform/os/service_classes.h"
#include "platform/os/win_errors.h"
#include "win_audio/bin/qev_audio_srv/headset/qev_socket_manager.h"

// Trace texts are fixed: tools and people match them as they are.

namespace {

namespace bts = plat::bt_socket;
namespace devio = plat::devio;

constexpr uint32_t kLevel = TRACE_LEVEL_INFO;
constexpr uint32_t kError = TRACE_LEVEL_ERROR;
constexpr uint32_t kCat = TRACE_CAT_SERVICE;

// The headset's hands-free service, whose RFCOMM channel SDP gives.
const plat::bt::Guid kHandsfreeClass = plat::bt::Guid::FromShort(plat::service_class::kHandsFree);

// A value with the top bit set is taken as an HRESULT already and passes unchanged, so converting
// twice does no harm. A Win32 code is wrapped: 87 becomes 0x80070057, and 0 stays 0.
uint32_t Hresult(uint32_t error) {
  return static_cast<int32_t>(error) < 0 ? error : plat::HresultFromWin32(error);
}

// Tests the sign bit only: 0x80070057 counts as a failure, a plain number such as 5023 does not.
bool Failed(uint32_t result) { return static_cast<int32_t>(result) < 0; }

}  // namespace

// The reader threads must be joined before their std::thread members are destroyed, as destroying
// a joinable thread terminates the process.
_SocketDevice::~_SocketDevice() { Disconnect(); }

// ---- Connect and Disconnect --------------------------------------------------------------

uint32_t _SocketDevice::Connect(const std::wstring& path, devio::NotificationRecipient* recipient,
                                _QevSocketManager* manager) {
  static const char* kFn = "_SocketDevice::Connect";
  if (recipient == nullptr || manager == nullptr) {
    DebugTrace(kLevel, kCat, "%s !Invalid input parameter", kFn);
    return Hresult(plat::ERROR_INVALID_PARAMETER);
  }
  // Stored before the check for an open device, so a repeated Connect also updates the manager
  // that CloseBthSocket calls.
  m_socketManager = manager;
  if (IsConnected()) {
    // A joinable thread alone does not prove a running reader, since a thread that has ended stays
    // joinable until joined; the done event tells the two apart. In the hands-free role there is
    // no reader, so a repeated Connect reopens the device.
    if (m_deviceReader.joinable() && !m_rxFromDeviceDone.IsSet()) return 0;
    // Open without a running reader: opened again from the start.
    CloseDeviceHandle();
  }
  uint32_t lastError = 0;
  // The steps run in a lambda so that every failure returns to the one cleanup below with its code
  // in lastError.
  [&] {
    lastError = Device::Connect(path);
    if (lastError != 0) {
      DebugTrace(kLevel, kCat, "%s Failed to connect to device", kFn);
      return;
    }
    m_interfacePath = path;
    m_hDeviceNotify = devio::RegisterHandleNotification(recipient, GetHandle(), &lastError);
    if (m_hDeviceNotify == 0) {
      DebugTrace(kLevel, kCat, "%s Failed to register device for notifications!", kFn);
      // A zero handle with no error code would otherwise pass for success below.
      if (lastError == 0) lastError = plat::ERROR_INVALID_HANDLE;
      return;
    }
    // The event is manual-reset and stays set after a Disconnect or a failed Connect. It must be
    // cleared before the reader starts, or the reader would exit at once and InstallSocket would
    // refuse each link.
    m_shutdownEvent.Reset();
    lastError = QueryDeviceRole();
    if (lastError != 0) {
      DebugTrace(kLevel, kCat, "%s Failed to query device role, Status 0x%x", kFn, lastError);
      return;
    }
    if (m_role != HFP_DRIVER_ROLE_HANDS_FREE) {
      const uint32_t result = InitRxFromDevice();
      if (Failed(result)) {
        DebugTrace(kLevel, kCat, "%s Failed to initialize Rx from Device. ErrCode = 0x%x", kFn,
                   result);
        lastError = result;
      }
    }
  }();
  if (lastError == 0) {
    DebugTrace(kLevel, kCat, "%s Return Value: 0x%x", kFn, 0u);
    return 0;
  }
  // Left set until a later Connect resets it, so InstallSocket takes no link for a device that did
  // not open.
  m_shutdownEvent.Set();
  CloseDeviceHandle();
  return Hresult(lastError);
}

void _SocketDevice::UnregisterNotification(const char* fn) {
  if (m_hDeviceNotify == 0) return;
  const uint32_t error = devio::UnregisterDeviceNotification(m_hDeviceNotify);
  if (error != 0) {
    DebugTrace(kLevel, kCat, "%s UnregisterDeviceNotification failed. ErrCode = 0x%x", fn, error);
  }
  // Cleared even when the call failed, so the same handle is never unregistered twice.
  m_hDeviceNotify = 0;
}

// Joins the reader without telling it to stop, so it may be called only when the reader has ended,
// is about to end or was never started. Connect makes sure of this through m_rxFromDeviceDone.
void _SocketDevice::CloseDeviceHandle() {
  static const char* kFn = "_SocketDevice::Connect";
  if (m_deviceReader.joinable()) m_deviceReader.join();
  UnregisterNotification(kFn);
  Device::Disconnect();
}

void _SocketDevice::Disconnect() {
  static const char* kFn = "_SocketDevice::Disconnect";
  UnregisterNotification(kFn);
  // Closing the socket makes the socket reader's blocking receive return; without this, joining
  // that thread later could wait as long as the headset stays silent.
  if (CurrentSocket() != 0) CloseBthSocket();
  const devio::Handle handle = GetHandle();
  if (handle != 0) {
    DebugTrace(kLevel, kCat, "%s !Canceling IO on device", kFn);
    // A null overlapped pointer cancels every request on the handle. ERROR_NOT_FOUND only means
    // that nothing was pending, as when no reader has parked reads.
    const uint32_t error = devio::CancelIoEx(handle, nullptr);
    if (error != 0 && error != plat::ERROR_NOT_FOUND) {
      DebugTrace(kLevel, kCat, "%s !CancelIo failed. ErrCode = 0x%x", kFn, error);
    }
  }
  // Needed besides the cancel: it wakes a reader that is waiting between connection attempts, or
  // one that parked a new read just after the cancel.
  m_shutdownEvent.Set();
  if (m_deviceReader.joinable()) {
    DebugTrace(kLevel, kCat, "%s Waiting for RxFromDevice child thread to end.", kFn);
    // Joined before m_installMutex is taken. This thread may be inside ConnectToSocket and about
    // to take that mutex in InstallSocket, so joining it under the lock could deadlock.
    m_deviceReader.join();
    DebugTrace(kLevel, kCat, "%s RxFromDevice child thread has ended, closing handle.", kFn);
  }
  {
    // A link installed while this ran ends here too; none comes after it,
    // as the shutdown event is set.
    std::lock_guard<std::mutex> install(m_installMutex);
    if (CurrentSocket() != 0) CloseBthSocket();
    if (Failed(WaitForSocketThreadToEnd())) {
      DebugTrace(kLevel, kCat, "%s RxFromSocket thread failed to end correctly.", kFn);
    }
  }
  // Sent after both joins, so it follows the readers' own LINK_DOWN reports, and before the close,
  // as the write needs the handle. With the shutdown event set, WriteRelayMessage makes a single
  // try.
  if (handle != 0) {
    (void)SendCurrentStateToDevice(HFP_RELAY_DEVICE_GOING);
    Device::Disconnect();
  }
}

uint32_t _SocketDevice::QueryDeviceRole() {
  static const char* kFn = "_SocketDevice::QueryDeviceRole";
  uint8_t out[4] = {};
  uint32_t bytes = 0;
  const uint32_t error = devio::DeviceIoControl(GetHandle(), IOCTL_HFP_GET_ROLE, nullptr, 0, out,
                                                sizeof out, &bytes, nullptr);
  if (error != 0) {
    DebugTrace(kError, kCat, "%s QueryDeviceRole failed, Status 0x%x", kFn, error);
    return error;
  }
  // The driver answers with a 32-bit little-endian number. Any value other than
  // HFP_DRIVER_ROLE_HANDS_FREE is handled as the audio gateway, here and in Connect.
  m_role = plat::bytes::LoadLe32(out);
  if (m_role == HFP_DRIVER_ROLE_HANDS_FREE) {
    DebugTrace(kLevel, kCat, "%s Device configured to HF role", kFn);
  } else {
    DebugTrace(kLevel, kCat, "%s Device configured to AG role", kFn);
  }
  return 0;
}

uint64_t _SocketDevice::RemoteAddress() {
  std::lock_guard<std::mutex> lock(m_addressMutex);
  return GetAddress();
}

// Gives a snapshot: another thread may close or replace the link as soon as the lock is released.
_SocketDevice::Socket _SocketDevice::CurrentSocket() const {
  std::lock_guard<std::mutex> lock(m_linkMutex);
  return m_socket;
}

// ---- Messages to the driver -------------------------------------------------------------

uint32_t _SocketDevice::WriteRelayMessage(uint32_t indType, const uint8_t* text, uint32_t length) {
  const auto message = EncodeHfpRelayIndication(indType, text, length);
  if (!message) return plat::ERROR_INVALID_DATA;
  uint32_t error = 0;
  // One first try plus kFullSlotRetries more: six writes with five waits of 20 ms between them,
  // about 100 ms before scaling. If the driver is still full after that, the caller gets
  // ERROR_MORE_DATA.
  for (int attempt = 0; attempt <= kFullSlotRetries; ++attempt) {
    // The wait is on the shutdown event, so a closing device is not held up by a full driver. The
    // first try skips the wait, which lets the final state reports go out even after the event is
    // set.
    if (attempt != 0 &&
        m_shutdownEvent.Wait(plat::ScaledWaitMs(kFullSlotRetryMs)) != plat::WAIT_TIMEOUT) {
      break;
    }
    uint32_t bytes = 0;
    error = devio::DeviceIoControl(GetHandle(), IOCTL_HFP_WRITE_MESSAGE, message->data(),
                                   HFP_RELAY_INDICATION_SIZE, nullptr, 0, &bytes, nullptr);
    // Only a full driver is worth another try; success and every other error end the loop.
    if (error != plat::ERROR_MORE_DATA) break;
  }
  return error;
}

bool _SocketDevice::ReportState(uint32_t indType, const char* fn, uint32_t* result) {
  *result = SendCurrentStateToDevice(indType);
  if (*result == 0) return true;
  DebugTrace(kLevel, kCat, "%s !Unable to send current state to device, exiting.", fn);
  return false;
}

uint32_t _SocketDevice::SendCurrentStateToDevice(uint32_t indType) {
  static const char* kFn = "_SocketDevice::SendCurrentStateToDevice";
  // A state report carries no text: the message type alone tells the state.
  const uint32_t error = WriteRelayMessage(indType, nullptr, 0);
  if (error == 0) {
    DebugTrace(kLevel, kCat, "%s !DeviceIoControl succeeded.", kFn);
    return 0;
  }
  DebugTrace(kLevel, kCat, "%s !DeviceIoControl failed, exiting. ErrCode = 0x%x", kFn, error);
  return Hresult(error);
}

// ---- The device reader ------------------------------------------------------------------

uint32_t _SocketDevice::InitRxFromDevice() {
  static const char* kFn = "_SocketDevice::InitRxFromDevice";
  if (m_deviceReader.joinable()) m_deviceReader.join();  // ended: Connect checked
  // Reset before the thread starts. Done afterwards, it could wipe out the signal of a reader that
  // ended at once, and Connect would then take that reader for a running one.
  m_rxFromDeviceDone.Reset();
  m_deviceReader = std::thread([this] { (void)XferFromDeviceToSocket(); });
  DebugTrace(kLevel, kCat, "%s !Started thread for Rx from device", kFn);
  return 0;
}

namespace {

// One parked read: its buffer, event and overlapped record stay put until
// the read has completed.
struct ReadSlot {
  std::array<uint8_t, HFP_RELAY_INDICATION_SIZE> buffer{};
  plat::Event event{plat::Event::ResetMode::Manual, false};
  devio::Overlapped overlapped;
  // True while the driver may still write to the buffer; such a read must be cancelled and waited
  // for before the slot goes away.
  bool pending = false;
  uint64_t issued = 0;  // when it was parked: the driver fills parked reads oldest first

  uint32_t Issue(devio::Handle handle, uint64_t* sequence) {
    buffer.fill(0);
    issued = (*sequence)++;
    // The record points at this slot's own event, so a slot must not be copied or moved while its
    // read is parked.
    overlapped.event = &event;
    const uint32_t error =
        devio::DeviceIoControl(handle, IOCTL_HFP_READ_MESSAGE, nullptr, 0, buffer.data(),
                               HFP_RELAY_INDICATION_SIZE, nullptr, &overlapped);
    pending = error == plat::ERROR_IO_PENDING || error == 0;
    // A read that completes at once is reported as parked too, so its result is collected through
    // the event like any other and the caller has one success value to test.
    return error == 0 ? plat::ERROR_IO_PENDING : error;
  }
};

}  // namespace

uint32_t _SocketDevice::XferFromDeviceToSocket() {
  static const char* kFn = "_SocketDevice::XferFromDeviceToSocket";
  const devio::Handle handle = GetHandle();
  uint32_t result = 0;
  // The slots live on this thread's stack, which is why the cleanup at the end waits for each
  // pending read before returning.
  std::array<ReadSlot, kReadSlots> slots;
  uint64_t sequence = 0;
  [&] {
    if (handle == 0) {
      DebugTrace(kLevel, kCat, "%s !Device handle invalid. exiting.", kFn);
      result = kInvalidState;
      return;
    }
    for (ReadSlot& slot : slots) {
      const uint32_t error = slot.Issue(handle, &sequence);
      if (error != plat::ERROR_IO_PENDING) {
        DebugTrace(kLevel, kCat, "%s !DeviceIoControl failed. ErrCode = 0x%x", kFn, error);
        result = error;
        return;
      }
    }
    // Sent only after all the reads are parked, because an answer from the driver that finds no
    // parked read is lost.
    if (!ReportState(HFP_RELAY_READER_STARTED, kFn, &result)) return;
    std::vector<plat::WaitableObject*> events;
    for (ReadSlot& slot : slots) events.push_back(&slot.event);
    // Added last, so its index equals kReadSlots; the test for shutdown below depends on that
    // position.
    events.push_back(&m_shutdownEvent);
    for (;;) {
      const uint32_t wait = plat::WaitForMultiple(events, false, plat::INFINITE);
      // With four reads and the shutdown event the valid results are 0 to 4; anything higher is an
      // error.
      if (wait >= events.size()) {
        DebugTrace(kLevel, kCat, "%s !WaitForMultipleObjects failed. ErrCode = 0x%x", kFn, wait);
        result = wait;
        return;
      }
      // Several reads may have completed while this thread was away; the
      // oldest holds the driver's earliest message, so it is sent first
      // whatever its index (a reply must not overtake its own text).
      uint32_t index = wait;
      // Example: the slots start with issued 0 to 3, and slot 0 is read and parked again as 4. If
      // slots 0 and 1 are then both complete and the wait gives 0, slot 1 is chosen, as 1 is less
      // than 4. A shutdown index is never replaced, since the loop runs only for read slots.
      for (uint32_t other = 0; index < kReadSlots && other < kReadSlots; ++other) {
        if (slots[other].pending && slots[other].event.IsSet() &&
            slots[other].issued < slots[index].issued)
          index = other;
      }
      DebugTrace(kLevel, kCat, "%s Event received for idx: 0x%x", kFn, index);
      if (index == kReadSlots) {
        DebugTrace(kLevel, kCat, "%s Shutdown event received, exiting", kFn);
        return;
      }
      ReadSlot& slot = slots[index];
      // The event is manual-reset; left set, it would make the next wait return for this slot
      // again without a new message.
      slot.event.Reset();
      uint32_t bytesRead = 0;
      const uint32_t error =
          devio::GetOverlappedResult(handle, &slot.overlapped, &bytesRead, false);
      slot.pending = false;
      // The result of a cancel, which Disconnect issues for the whole handle, so the reader ends
      // instead of parking the read again.
      if (error == plat::ERROR_OPERATION_ABORTED) {
        DebugTrace(kLevel, kCat, "%s IO aborted! Exiting. ErrCode = 0x%x", kFn, error);
        result = error;
        return;
      }
      if (error != 0) {
        DebugTrace(kLevel, kCat, "%s GetOverlappedResult failed. ErrCode = 0x%x", kFn, error);
        continue;  // that slot is not read again
      }
      DebugTrace(kLevel, kCat, "%s bytesRd from dev: 0x%x", kFn, bytesRead);
      // The slot is parked again only after its message is handled, because the handler reads
      // straight from the slot's buffer. A connection request can take many seconds; the other
      // slots keep taking messages meanwhile.
      if (!OnDriverMessage(slot.buffer.data(), &result)) return;
      const uint32_t reissued = slot.Issue(handle, &sequence);
      if (reissued != plat::ERROR_IO_PENDING) {
        DebugTrace(kLevel, kCat, "%s !DeviceIoControl failed. ErrCode = 0x%x", kFn, reissued);
        result = reissued;
        return;
      }
      DebugTrace(kLevel, kCat, "%s Replenishing device read for idx: 0x%x", kFn, index);
    }
  }();
  if (handle != 0) {
    // Each read still pending is cancelled and then waited for, since the driver could otherwise
    // write to the buffers and records after this function has returned. The link is reported down
    // after that, while the handle is still open.
    for (ReadSlot& slot : slots) {
      if (!slot.pending) continue;
      (void)devio::CancelIoEx(handle, &slot.overlapped);
      uint32_t ignored = 0;
      (void)devio::GetOverlappedResult(handle, &slot.overlapped, &ignored, true);
    }
    (void)SendCurrentStateToDevice(HFP_RELAY_LINK_DOWN);
  }
  // Without this reader nothing carries the driver's answers to the headset, so the link ends with
  // it.
  CloseBthSocket();
  // Set as the last step that matters: once Connect sees it, the thread can be joined without a
  // long wait.
  m_rxFromDeviceDone.Set();
  DebugTrace(kLevel, kCat, "%s SetEvent succeeded.", kFn);
  return result;
}

bool _SocketDevice::OnDriverMessage(const uint8_t* message, uint32_t* result) {
  static const char* kFn = "_SocketDevice::XferFromDeviceToSocket";
  // A message is a 32-bit little-endian type, a 32-bit little-endian length and then the data from
  // byte 8.
  const uint32_t indType = plat::bytes::LoadLe32(message);
  const uint32_t indLen = plat::bytes::LoadLe32(message + 4);
  const uint8_t* indData = message + 8;
  // A length beyond the data area is traced as no text, so the trace cannot read past the message.
  const int shown = static_cast<int>(indLen <= HFP_RELAY_MAX_DATA ? indLen : 0);
  DebugTrace(kLevel, kCat, "%s rcvInd from dev: 0x%x", kFn, indType);
  DebugTrace(kLevel, kCat, "%s rcvLen from dev: 0x%x", kFn, indLen);
  DebugTrace(kLevel, kCat, "%s rcvDat from dev: %.*s", kFn, shown,
             reinterpret_cast<const char*>(indData));
  const auto report = [&](uint32_t state) { return ReportState(state, kFn, result); };
  const auto linkState = [&] {
    return CurrentSocket() != 0 ? HFP_RELAY_LINK_UP : HFP_RELAY_LINK_DOWN;
  };
  switch (indType) {
    case HFP_RELAY_CONNECT_HEADSET: {
      DebugTrace(kLevel, kCat, "%s Received CONNECT indication from driver.", kFn);
      // The driver first hears the state as it stands. If a link exists, that LINK_UP is already
      // the answer and no attempt is made.
      if (!report(linkState())) return false;
      if (CurrentSocket() != 0) {
        DebugTrace(kLevel, kCat, "%s !Already connected to remote bluetooth device.", kFn);
        return true;
      }
      const uint64_t address = RemoteAddress();
      if (address == 0) {
        DebugTrace(kLevel, kCat, "%s !Could not get device address. ErrCode = 0x%x", kFn,
                   plat::E_FAIL);
        *result = plat::E_FAIL;
        return false;
      }
      // Any non-zero result is a failure (5023 and 87 are not negative).
      if (ConnectToSocket(&address) != 0) {
        DebugTrace(kLevel, kCat, "%s !Unable to connect to remote bluetooth device, continuing.",
                   kFn);
        // A failed attempt does not end the reader; the driver learns that there is no link and
        // can ask again.
        return report(HFP_RELAY_LINK_DOWN);
      }
      // The socket reader also reports LINK_UP when it starts, so the driver can receive it twice
      // for one link.
      return report(HFP_RELAY_LINK_UP);
    }
    case HFP_RELAY_DISCONNECT_HEADSET:
      DebugTrace(kLevel, kCat, "%s Received DISCONNECT indication from driver.", kFn);
      if (!report(linkState())) return false;
      if (CurrentSocket() == 0) {
        DebugTrace(kLevel, kCat, "%s !Already disconnected from remote bluetooth device.", kFn);
        return true;
      }
      CloseBthSocket();
      return report(HFP_RELAY_LINK_DOWN);
    case HFP_RELAY_AT_FOR_HEADSET:
      DebugTrace(kLevel, kCat, "%s send data to sock: IndType: 0x%x IndData: %.*s IndLen : 0x%x",
                 kFn, indType, shown, reinterpret_cast<const char*>(indData), indLen);
      DebugTrace(kLevel, kCat, "%s sendbuf size = 0x%x", kFn, HFP_RELAY_MAX_DATA);
      // Checked before sending, as the length comes from the message and the buffer holds no more
      // than HFP_RELAY_MAX_DATA bytes of text.
      if (indLen > HFP_RELAY_MAX_DATA) {
        DebugTrace(kLevel, kCat, "%s !Received invalid data from device.", kFn);
        *result = kInvalidData;
        return false;
      }
      SendToHeadset(indData, indLen);
      return true;
    // Other types are ignored and the reader goes on.
    default: return true;
  }
}

void _SocketDevice::SendToHeadset(const uint8_t* text, uint32_t length) {
  static const char* kFn = "_SocketDevice::XferFromDeviceToSocket";
  const Socket socket = CurrentSocket();
  // No link is passed on as an invalid socket, so the send fails and is traced through the same
  // path as other errors, and the text is dropped.
  if (bts::Send(socket == 0 ? bts::kInvalidSocket : socket, text, static_cast<int>(length)) !=
      bts::kSocketError) {
    return;
  }
  const int error = bts::LastError();
  DebugTrace(kLevel, kCat, "%s !Could not send data to bluetooth remote. ErrCode = 0x%x", kFn,
             Hresult(static_cast<uint32_t>(error)));
  // Only these two errors mean that the link is gone. After any other the link stays and just this
  // text is lost.
  if (error == plat::WSAECONNABORTED || error == plat::WSAECONNRESET) {
    DebugTrace(kLevel, kCat, "%s !Connection aborted, closing socket.", kFn);
    CloseBthSocket();
  } else {
    DebugTrace(kLevel, kCat, "%s !Unknown socket error, continuing.", kFn);
  }
}

// ---- The headset link -------------------------------------------------------------------

uint32_t _SocketDevice::OpenBthSocket(Socket* socket) {
  static const char* kFn = "_SocketDevice::OpenBthSocket";
  const Socket s = bts::Open(bts::kAfBth, bts::kSockStream, bts::kBthProtoRfcomm);
  if (s == bts::kInvalidSocket) {
    const uint32_t result = Hresult(static_cast<uint32_t>(bts::LastError()));
    DebugTrace(kLevel, kCat, "%s !Could not open bluetooth socket. ErrCode = 0x%x", kFn, result);
    *socket = 0;
    return result;
  }
  *socket = s;
  return 0;
}

uint32_t _SocketDevice::CloseBthSocket() {
  static const char* kFn = "_SocketDevice::CloseBthSocket";
  Socket socket = 0;
  {
    // The socket is taken out of the member under the lock and closed outside it. If two threads
    // close at the same time, one gets the socket and the other finds 0, so it is closed once.
    std::lock_guard<std::mutex> lock(m_linkMutex);
    socket = m_socket;
    m_socket = 0;
    m_connected = false;
  }
  if (socket == 0) {
    DebugTrace(kError, kCat, "%s Socket is already closed", kFn);
    return 0;
  }
  (void)bts::Close(socket);
  // Runs only when a link was really closed, so that the service is advertised again for the next
  // incoming connection.
  if (_QevSocketManager* manager = m_socketManager.load()) {
    (void)manager->AdvertiseSupportForService();
  }
  return 0;
}

uint32_t _SocketDevice::ConnectToSocket(const uint64_t* address) {
  static const char* kFn = "_SocketDevice::ConnectToSocket";
  if (address == nullptr || *address == 0) {
    DebugTrace(kLevel, kCat, "%s !Invalid input parameter", kFn);
    return kInvalidParameter;
  }
  // The caller found no link; one present now is the headset's own, accepted
  // meanwhile, and is kept as a link accepted during the attempts is.
  if (CurrentSocket() != 0) {
    DebugTrace(kLevel, kCat, "%s !An incoming socket connection was accepted, exiting.", kFn);
    return 0;
  }
  DebugTrace(kLevel, kCat, "%s Creating new socket...", kFn);
  Socket socket = 0;
  uint32_t result = OpenBthSocket(&socket);
  if (result != 0) {
    DebugTrace(kLevel, kCat, "%s !Unable to open bluetooth socket.", kFn);
    DebugTrace(kLevel, kCat, "%s !Closing socket handle due to error.", kFn);
    return result;
  }
  DebugTrace(kLevel, kCat, "%s Connecting to remote device...", kFn);
  bts::SockAddrBth target;
  target.address = *address;
  target.service_class = kHandsfreeClass;
  // Port 0 together with a service class makes the Bluetooth stack look up the RFCOMM channel
  // through SDP.
  target.port = 0;
  bool linked = false;
  // Each failed attempt is followed by a wait, the tenth included, so ten failures add up to 50
  // seconds of waiting before scaling, plus the time the attempts take. The same socket serves
  // them all.
  for (int attempt = 0; attempt < kConnectAttempts && !linked; ++attempt) {
    DebugTrace(kLevel, kCat, "%s Connection attempt %i\n", kFn, attempt);
    {
      std::lock_guard<std::mutex> lock(m_linkMutex);
      // The headset may connect by itself during the waits. Its link wins: the socket made here is
      // closed and the request counts as fulfilled.
      if (m_connected) {
        DebugTrace(kLevel, kCat, "%s !An incoming socket connection was accepted, exiting.", kFn);
        (void)bts::Close(socket);
        return 0;
      }
    }
    if (bts::Connect(socket, target) == 0) {
      linked = true;
      break;
    }
    result = Hresult(static_cast<uint32_t>(bts::LastError()));
    DebugTrace(kLevel, kCat,
               "%s !Could not connect to bluetooth remote with address: 0x%llx. ErrCode = 0x%x",
               kFn, static_cast<unsigned long long>(*address), result);
    // Waiting on the shutdown event instead of sleeping lets Disconnect join this thread without
    // sitting out the 5 seconds.
    const uint32_t wait = m_shutdownEvent.Wait(plat::ScaledWaitMs(kConnectRetryMs));
    if (wait == plat::WAIT_TIMEOUT) {
      DebugTrace(kLevel, kCat, "%s !connect timer expired, attempt to reconnect to address.", kFn);
      continue;
    }
    if (wait == plat::WAIT_OBJECT_0) {
      DebugTrace(kLevel, kCat, "%s !Shutdown event received for device, stop trying to connect.",
                 kFn);
    } else {
      DebugTrace(kLevel, kCat, "%s !WaitForSingleObject failed, ErrCode = 0x%x", kFn, wait);
    }
    break;
  }
  if (!linked) {
    DebugTrace(kLevel, kCat, "%s !Closing socket handle due to error.", kFn);
    (void)bts::Close(socket);
    return result;
  }
  DebugTrace(kLevel, kCat, "%s !Connect to remote device succeeded.", kFn);
  // From here InstallSocket owns the socket and either stores or closes it, so this function must
  // not close it again. Passing false keeps a link that the headset opened since the last check.
  if (Failed(InstallSocket(socket, false))) {
    DebugTrace(kLevel, kCat, "%s !Failed to start Rx on socket, aborting.", kFn);
    return kInvalidState;
  }
  return 0;
}

uint32_t _SocketDevice::SetSocket(Socket socket) {
  static const char* kFn = "_SocketDevice::SetSocket";
  if (socket == 0 || socket == bts::kInvalidSocket) return 1;
  // Passing true lets the headset's new connection replace a link that is still installed, which
  // may be a stale one.
  if (InstallSocket(socket, true) != 0) {
    DebugTrace(kLevel, kCat, "%s !Failed to start Rx on socket, aborting.", kFn);
    return kInvalidState;
  }
  return 0;
}

// Replaces the link: the old socket is closed (the record advertised
// again) and its reader joined before the new socket is stored and its
// reader started. A device that is shutting down takes no new link (the
// socket is closed): 5023. A link this device asked for (`replace` false)
// never replaces one the headset opened while it was being made: it is
// closed and the headset's link stays.
uint32_t _SocketDevice::InstallSocket(Socket socket, bool replace) {
  static const char* kFn = "_SocketDevice::ConnectToSocket";
  std::lock_guard<std::mutex> install(m_installMutex);
  if (!replace && CurrentSocket() != 0) {
    DebugTrace(kLevel, kCat, "%s !An incoming socket connection was accepted, exiting.", kFn);
    (void)bts::Close(socket);
    return 0;
  }
  // The close comes before the join, as it is what ends the old reader's receive. The join is done
  // even with no current socket, because a reader that ended by itself still has to be joined.
  if (CurrentSocket() != 0) CloseBthSocket();
  (void)WaitForSocketThreadToEnd();
  // Disconnect sets the event before it takes m_installMutex. So either the event is seen here and
  // the socket refused, or the link is installed first and Disconnect closes it once it gets the
  // mutex.
  if (m_shutdownEvent.IsSet() || !IsConnected()) {
    (void)bts::Close(socket);
    return kInvalidState;
  }
  {
    // Stored before the reader starts: a reader that fails at once compares m_socket with its own
    // socket, and would leave a dead link installed if it found 0 there.
    std::lock_guard<std::mutex> lock(m_linkMutex);
    m_socket = socket;
    m_connected = true;
  }
  return InitRxFromSocket(socket);
}

uint32_t _SocketDevice::InitRxFromSocket(Socket socket) {
  static const char* kFn = "_SocketDevice::InitRxFromSocket";
  m_rxFromSocketDone.Reset();
  // The previous reader must have been joined, since assigning to a joinable std::thread
  // terminates the process. The socket is passed by value, so the reader does not depend on later
  // changes to m_socket.
  m_socketReader = std::thread([this, socket] { (void)XferFromSocketToDevice(socket); });
  DebugTrace(kLevel, kCat, "%s !Started thread for Rx from socket", kFn);
  return 0;
}

uint32_t _SocketDevice::WaitForSocketThreadToEnd() {
  static const char* kFn = "_SocketDevice::WaitForSocketThreadToEnd";
  // Both callers hold m_installMutex and close any current socket first. After a join the thread
  // is no longer joinable, so a further call returns at once.
  if (!m_socketReader.joinable()) return 0;
  DebugTrace(kLevel, kCat, "%s Waiting for RxFromSocket child thread to end.", kFn);
  m_socketReader.join();
  DebugTrace(kLevel, kCat, "%s RxFromSocket child thread has ended, closing handle.", kFn);
  return 0;
}

// ---- The socket reader ------------------------------------------------------------------

uint32_t _SocketDevice::XferFromSocketToDevice(Socket socket) {
  static const char* kFn = "_SocketDevice::XferFromSocketToDevice";
  uint32_t result = 0;
  [&] {
    if (!IsConnected()) {
      DebugTrace(kLevel, kCat, "%s !Attempting to receive on a disconnected socket", kFn);
      result = kInvalidState;
      return;
    }
    // Sent before the first receive, so the driver knows of the link before any command from it
    // arrives.
    if (!ReportState(HFP_RELAY_LINK_UP, kFn, &result)) return;
    std::string pending;  // received bytes of a command still incomplete
    bool discarding = false;
    for (;;) {
      DebugTrace(kLevel, kCat, "%s Waiting to receive data from socket.", kFn);
      char buffer[HFP_RELAY_MAX_DATA];
      const int received = bts::Receive(socket, buffer, sizeof buffer);
      if (received <= 0) {
        // Zero bytes mean that the headset closed the link in an orderly way; this gives result 0,
        // though the trace line is the same as for an error.
        const uint32_t error = received == 0 ? 0u : static_cast<uint32_t>(bts::LastError());
        result = Hresult(error);
        DebugTrace(kLevel, kCat, "%s !recv failed. ErrCode = 0x%x", kFn, result);
        return;
      }
      DebugTrace(kLevel, kCat, "%s Received data over socket: %.*s", kFn, received, buffer);
      // RFCOMM delivers a byte stream without message borders. "AT+BR" followed by "SF=0\r" is
      // joined here and goes to the driver as one command.
      pending.append(buffer, static_cast<size_t>(received));
      if (!RelayCommands(pending, discarding, &result)) return;
    }
  }();
  if (IsConnected() && SendCurrentStateToDevice(HFP_RELAY_LINK_DOWN) != 0) {
    DebugTrace(kLevel, kCat, "%s !Unable to send current state to device.", kFn);
  }
  // Only this reader's own link: a newer one is installed after it ended.
  {
    std::lock_guard<std::mutex> lock(m_linkMutex);
    // If another thread has already closed this link, m_socket is 0 or different. The local copy
    // is then cleared so that the close below is skipped.
    if (m_socket != socket) socket = 0;
  }
  if (socket != 0) CloseBthSocket();
  m_rxFromSocketDone.Set();
  DebugTrace(kLevel, kCat, "%s SetEvent succeeded.", kFn);
  return result;
}

// Every complete command (up to and including its CR) goes to the driver
// as one message; the rest waits in `pending`. A command that cannot fit
// one message is dropped up to its CR, never cut into pieces.
bool _SocketDevice::RelayCommands(std::string& pending, bool& discarding, uint32_t* result) {
  static const char* kFn = "_SocketDevice::XferFromSocketToDevice";
  for (;;) {
    const size_t cr = pending.find('\r');
    if (cr == std::string::npos) {
      // At this size even a CR as the next byte would make the command one byte too long, so it is
      // given up now. Clearing the buffer keeps it bounded however long the headset sends without
      // a CR.
      if (pending.size() >= HFP_RELAY_MAX_DATA) {
        if (!discarding) {
          DebugTrace(kLevel, kCat, "%s !Command does not fit a message, dropped.", kFn);
        }
        discarding = true;
        pending.clear();
      }
      return true;
    }
    // The CR stays part of the command. Two commands received together, such as
    // "AT+CIND=?\rAT+CIND?\r", leave as two messages in their order.
    const std::string command = pending.substr(0, cr + 1);
    pending.erase(0, cr + 1);
    // Only the tail of the oversized command is skipped; a command behind it in the same buffer is
    // relayed as usual.
    if (discarding) {
      discarding = false;  // the end of the dropped command
      continue;
    }
    // Reached when the CR arrives with the excess bytes: HFP_RELAY_MAX_DATA - 1 bytes waiting plus
    // "0\r" make one byte too many. The CR is already consumed, so discarding stays false.
    if (command.size() > HFP_RELAY_MAX_DATA) {
      DebugTrace(kLevel, kCat, "%s !Command does not fit a message, dropped.", kFn);
      continue;
    }
    DebugTrace(kLevel, kCat, "%s send data to dev: IndType: 0x%x IndData: %.*s", kFn,
               HFP_RELAY_AT_FROM_HEADSET, static_cast<int>(command.size()), command.data());
    const uint32_t error = WriteRelayMessage(HFP_RELAY_AT_FROM_HEADSET,
                                             reinterpret_cast<const uint8_t*>(command.data()),
                                             static_cast<uint32_t>(command.size()));
    // A driver still full after the retries costs only this command, and the loop goes on with the
    // next. Any other error ends the reader, and with it the link.
    if (error == 0) {
      DebugTrace(kLevel, kCat, "%s !DeviceIoControl succeeded.", kFn);
    } else if (error == plat::ERROR_MORE_DATA) {
      DebugTrace(kLevel, kCat, "%s !DeviceIoControl failed, continuing. ErrCode = 0x%x", kFn,
                 error);
    } else {
      *result = Hresult(error);
      DebugTrace(kLevel, kCat, "%s !DeviceIoControl failed, exiting. ErrCode = 0x%x", kFn, *result);
      return false;
    }
  }
}
