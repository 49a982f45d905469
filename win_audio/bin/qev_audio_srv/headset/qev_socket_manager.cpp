/*
 * Runs the listening end of the Hands-Free gateway over RFCOMM. An acceptor thread binds a socket,
 * publishes a service record carrying the bound channel, and passes each accepted connection to
 * the relay devices by remote address. Initialize has to come before ListenForConnections, because
 * the acceptor gives up at once while m_started is false. m_lifeMutex serializes starting,
 * listening and shutting down, and m_recordMutex guards the registered record's handle. Shutdown
 * and the acceptor meet through m_started, m_listenSocket and the shutdown event.
 */
#include "win_audio/bin/qev_audio_srv/headset/qev_socket_manager.h"

#include "common/debug_trace.h"
#include "platform/os/clock.h"
#include "platform/os/win_errors.h"

// Trace texts are fixed: tools and people match them as they are.

namespace {

namespace bts = plat::bt_socket;

constexpr uint32_t kLevel = TRACE_LEVEL_INFO;
constexpr uint32_t kCat = TRACE_CAT_SERVICE;

// To be called right after the socket call that failed, before another call can replace the last
// error.
uint32_t SocketHresult() { return plat::HresultFromWin32(static_cast<uint32_t>(bts::LastError())); }

// The "Voice Gateway" record: data elements of the Service Discovery
// Protocol, multi-byte values big-endian. These bytes go on the air as they are.
constexpr std::array<uint8_t, _QevSocketManager::kRecordSize> kVoiceGatewaySdpRecord = {
    0x35, 0x56,                                      // sequence, 86 bytes
    0x09, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x04,  // record handle 0x00010004
    0x09, 0x00, 0x01, 0x35, 0x06,                    // service class ID list
    0x19, 0x11, 0x1F,                                // Hands-Free audio gateway
    0x19, 0x12, 0x03,                                // generic audio
    0x09, 0x00, 0x04, 0x35, 0x0C,                    // protocol descriptor list
    0x35, 0x03, 0x19, 0x01, 0x00,                    // L2CAP
    0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x00,        // RFCOMM, channel (offset 37)
    0x09, 0x00, 0x05, 0x35, 0x03, 0x19, 0x10, 0x02,  // browse group: public root
    0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06,        // profile descriptor list
    0x19, 0x11, 0x1E, 0x09, 0x01, 0x06,              // Hands-Free 1.6
    0x09, 0x01, 0x00, 0x25, 0x0D,                    // service name, 13 bytes
    'V',  'o',  'i',  'c',  'e',  ' ',  'G',  'a',  't',
    'e',  'w',  'a',  'y',  0x09, 0x03, 0x01, 0x08, 0x01,  // network 1
    0x09, 0x03, 0x11, 0x09, 0x00, 0x20,                    // supported features 0x0020
};

}  // namespace

_QevSocketManager::~_QevSocketManager() { Shutdown(); }

std::array<uint8_t, _QevSocketManager::kRecordSize> _QevSocketManager::VoiceGatewayRecord(
    uint8_t channel) {
  std::array<uint8_t, kRecordSize> record = kVoiceGatewaySdpRecord;
  // Only this copy is patched, so the template keeps its channel byte of 0. The byte is the last
  // of the RFCOMM entry: 31 bytes come before that entry and it is 7 long, which gives offset 37.
  record[kChannelOffset] = channel;
  return record;
}

_QevSocketManager& _QevSocketManager::ServiceInstance() {
  // Allocated once and not deleted here, so process exit does not run the destructor; the record
  // and the thread go away only through a call to Shutdown.
  static _QevSocketManager* manager = new _QevSocketManager();
  return *manager;
}

uint32_t _QevSocketManager::Initialize(RelayDevices* devices) {
  static const char* kFn = "_QevSocketManager::Initialize";
  if (devices == nullptr) {
    DebugTrace(kLevel, kCat, "%s !Invalid input parameter", kFn);
    return plat::E_INVALIDARG;
  }
  std::lock_guard<std::mutex> life(m_lifeMutex);
  // Stored even when already started: the acceptor loads the pointer for each connection, so a new
  // device list takes effect without a restart.
  m_devices = devices;
  if (m_started) return 0;
  const int error = bts::Startup(0x0202);
  if (error != 0) {
    const uint32_t result = plat::HresultFromWin32(static_cast<uint32_t>(error));
    DebugTrace(kLevel, kCat, "%s !Could not start up WinSock. ErrCode = 0x%x", kFn, result);
    return result;
  }
  // An earlier Shutdown leaves this event set; without the reset, Bind would quit at its first
  // wait after a restart.
  m_shutdownEvent.Reset();
  m_started = true;
  return 0;
}

uint32_t _QevSocketManager::ListenForConnections() {
  static const char* kFn = "_QevSocketManager::ListenForConnections";
  std::lock_guard<std::mutex> life(m_lifeMutex);
  if (m_acceptor.joinable()) {
    if (!m_acceptorDone.IsSet()) {
      DebugTrace(kLevel, kCat, "%s !Trying to open a listening socket when one already exists",
                 kFn);
      return 0;
    }
    // The thread has finished its work but is still joinable, and assigning a new std::thread over
    // a joinable one terminates the process.
    m_acceptor.join();
  }
  // Reset before the thread exists, so that the Set of a thread that fails at once is not wiped
  // out.
  m_acceptorDone.Reset();
  DebugTrace(kLevel, kCat, "%s !Created shutdown event for Socket Acceptor. Handle = 0x%p", kFn,
             static_cast<void*>(&m_acceptorDone));
  // The acceptor's result is dropped: the 0 returned below says that the thread was started, not
  // that it listens. Later failures show only in the trace.
  m_acceptor = std::thread([this] { (void)ListenForConnectionsInternal(); });
  DebugTrace(kLevel, kCat, "%s !Started Sock acceptor thread. th = 0x%p", kFn,
             static_cast<void*>(&m_acceptor));
  return 0;
}

uint32_t _QevSocketManager::ListenForConnectionsInternal() {
  static const char* kFn = "_QevSocketManager::ListenForConnectionsInternal";
  uint32_t result = 0;
  // The steps sit in a lambda so that every early return still reaches the clean-up below, which
  // closes the listening socket and marks the acceptor as done.
  [&] {
    if (!m_started) {
      DebugTrace(kLevel, kCat, "%s !Winsock not initialized", kFn);
      result = kInvalidState;
      return;
    }
    const Socket socket = bts::Open(bts::kAfBth, bts::kSockStream, bts::kBthProtoRfcomm);
    if (socket == bts::kInvalidSocket) {
      result = SocketHresult();
      DebugTrace(kLevel, kCat, "%s !Could not open bluetooth socket. ErrCode = 0x%x", kFn, result);
      return;
    }
    Socket expected = 0;
    // 0 means that no socket is listening. Publishing the socket here, before the bind, lets
    // Shutdown close it from its own thread at any later step.
    if (!m_listenSocket.compare_exchange_strong(expected, socket)) {
      DebugTrace(kLevel, kCat, "%s !Trying to open a listening socket when one already exists",
                 kFn);
      (void)bts::Close(socket);
      result = kInvalidState;
      return;
    }
    if (!Bind(socket, &result)) return;
    bts::SockAddrBth local;
    if (bts::GetSockName(socket, &local) != 0) {
      result = SocketHresult();
      DebugTrace(kLevel, kCat, "%s !Failed to get socket name. ErrCode = 0x%x", kFn, result);
      return;
    }
    // Bind asked for any port, so the channel is known only now. It must be stored before
    // advertising, which builds the record from m_channel.
    m_channel = static_cast<uint8_t>(local.port & 0xFF);
    if (AdvertiseSupportForService() == -1) {
      result = SocketHresult();
      DebugTrace(kLevel, kCat, "%s !AdvertiseSupportForService failed. ErrCode = 0x%x", kFn,
                 result);
      return;
    }
    if (bts::Listen(socket, 1) != 0) {
      result = SocketHresult();
      DebugTrace(kLevel, kCat, "%s !Failed to listen on bluetooth socket. ErrCode = 0x%x", kFn,
                 result);
      return;
    }
    if (!m_started) return;
    DebugTrace(kLevel, kCat, "%s !Listening on channel %u", kFn,
               static_cast<unsigned>(m_channel.load()));
    result = AcceptLoop(socket);
  }();
  // Shutdown swaps the socket out in the same way; whichever side gets the non-zero value closes
  // it, so it is not closed twice.
  const Socket listening = m_listenSocket.exchange(0);
  if (listening != 0) (void)bts::Close(listening);
  m_acceptorDone.Set();
  DebugTrace(kLevel, kCat, "%s SetEvent succeeded.", kFn);
  return result;
}

bool _QevSocketManager::Bind(Socket socket, uint32_t* result) {
  static const char* kFn = "_QevSocketManager::ListenForConnectionsInternal";
  for (int attempt = 0; attempt < kBindTries; ++attempt) {
    // The wait comes before every attempt, the first included, and doubles as the check for
    // shutdown. When shutdown ends it, *result stays as it was: 0 if no attempt has failed yet,
    // else the last bind error.
    const uint32_t wait = m_shutdownEvent.Wait(plat::ScaledWaitMs(kBindWaitMs));
    if (wait == plat::WAIT_OBJECT_0) {
      DebugTrace(kLevel, kCat,
                 "%s !SocketManager main thread exiting, quit the socket acceptor thread.", kFn);
      return false;
    }
    if (wait != plat::WAIT_TIMEOUT) {
      DebugTrace(kLevel, kCat, "%s !WaitForSingleObject failed, ErrCode = 0x%x", kFn, wait);
      *result = wait;
      return false;
    }
    DebugTrace(kLevel, kCat, "%s !Bind timer expired, attempt to bind socket to address.", kFn);
    bts::SockAddrBth any;
    any.address = 0;
    any.port = bts::kAnyPort;
    if (bts::Bind(socket, any) == 0) {
      DebugTrace(kLevel, kCat, "%s !Bind succeeded.", kFn);
      return true;
    }
    *result = SocketHresult();
    DebugTrace(kLevel, kCat, "%s !Failed to bind socket. ErrCode = 0x%x", kFn, *result);
  }
  DebugTrace(kLevel, kCat, "%s !Bind failed after several retries, quitting.", kFn);
  return false;
}

// Blocks in Accept until a headset connects. Shutdown ends the loop by closing the listening
// socket, which makes Accept fail, so an error result is also the normal way out.
uint32_t _QevSocketManager::AcceptLoop(Socket listening) {
  static const char* kFn = "_QevSocketManager::ListenForConnectionsInternal";
  for (;;) {
    bts::SockAddrBth peer;
    const Socket accepted = bts::Accept(listening, &peer);
    if (accepted == bts::kInvalidSocket) {
      const uint32_t result = SocketHresult();
      DebugTrace(kLevel, kCat, "%s !Socket accept failed on bluetooth socket. ErrCode = 0x%x", kFn,
                 result);
      return result;
    }
    // The record is deleted and registered anew after each accepted connection. If that fails, the
    // new connection is closed and the acceptor ends.
    if (AdvertiseSupportForService() == -1) {
      const uint32_t result = SocketHresult();
      DebugTrace(kLevel, kCat, "%s !AdvertiseSupportForService failed. ErrCode = 0x%x", kFn,
                 result);
      (void)bts::Close(accepted);
      return result;
    }
    DebugTrace(kLevel, kCat, "%s !Accepted incoming socket. Remote address = 0x%llx", kFn,
               static_cast<unsigned long long>(peer.address));
    RelayDevices* devices = m_devices.load();
    // When HandOverSocket returns true the socket belongs to the device; otherwise it is still
    // ours and is closed here.
    if (devices == nullptr || !devices->HandOverSocket(peer.address, accepted)) {
      DebugTrace(kLevel, kCat, "%s !Unable to find a device for addr: 0x%llx closing socket.", kFn,
                 static_cast<unsigned long long>(peer.address));
      (void)bts::Close(accepted);
    }
    if (!m_started) return 0;
  }
}

// The caller holds m_recordMutex. The handle is cleared even when the deletion fails, so a failed
// deletion is traced once and not tried again.
void _QevSocketManager::DeleteRecordLocked() {
  static const char* kFn = "_QevSocketManager::AdvertiseSupportForService";
  if (m_recordHandle == 0) return;
  if (bts::DeleteService(m_recordHandle) != 0) {
    const int error = bts::LastError();
    if (error == bts::kWsaServiceNotFound) {
      DebugTrace(kLevel, kCat, "%s !WSASetService failed, service not found. ErrCode = 0x%x", kFn,
                 static_cast<uint32_t>(error));
    } else {
      DebugTrace(kLevel, kCat, "%s !WSASetService failed to delete record. ErrCode = 0x%x", kFn,
                 static_cast<uint32_t>(error));
    }
  }
  m_recordHandle = 0;
}

// Replaces the record, deleting the old one first so that at most one handle is held. Returns -1
// only when registering fails; 0 can also mean that nothing was registered because nobody listens.
int32_t _QevSocketManager::AdvertiseSupportForService() {
  static const char* kFn = "_QevSocketManager::AdvertiseSupportForService";
  const std::array<uint8_t, kRecordSize> record = VoiceGatewayRecord(m_channel.load());
  std::lock_guard<std::mutex> lock(m_recordMutex);
  DeleteRecordLocked();
  // Nobody listens (stopped, or suspended): a record would send headsets to
  // a channel no one accepts on.
  if (!m_started || m_listenSocket.load() == 0) return 0;
  uint64_t handle = 0;
  if (bts::RegisterService(record.data(), record.size(), &handle) != 0) {
    DebugTrace(kLevel, kCat, "%s !WSASetService failed to register record. ErrCode = 0x%x", kFn,
               static_cast<uint32_t>(bts::LastError()));
    m_recordHandle = 0;
    return -1;
  }
  m_recordHandle = handle;
  return 0;
}

uint64_t _QevSocketManager::RecordHandle() {
  std::lock_guard<std::mutex> lock(m_recordMutex);
  return m_recordHandle;
}

// Joins the acceptor while holding m_lifeMutex, which works because the acceptor's own code does
// not take it. HandOverSocket runs on that thread, so it must not call Initialize,
// ListenForConnections or Shutdown: each would wait for this mutex for good.
void _QevSocketManager::Shutdown() {
  static const char* kFn = "_QevSocketManager::Shutdown";
  std::lock_guard<std::mutex> life(m_lifeMutex);
  {
    // Held only for the deletion: the acceptor takes this mutex when it advertises, so keeping it
    // across the join would deadlock.
    std::lock_guard<std::mutex> lock(m_recordMutex);
    DeleteRecordLocked();
  }
  // The exchange lets one call through for each successful Initialize, so Cleanup matches Startup
  // even when the destructor calls Shutdown again.
  if (m_started.exchange(false)) {
    const Socket listening = m_listenSocket.exchange(0);
    if (listening != 0) (void)bts::Close(listening);
    (void)bts::Cleanup();
  }
  // Wakes an acceptor waiting between bind attempts, which closing the socket alone would not do.
  m_shutdownEvent.Set();
  DebugTrace(kLevel, kCat, "%s SetEvent succeeded.", kFn);
  if (m_acceptor.joinable()) {
    DebugTrace(kLevel, kCat, "%s Waiting for socket listener thread to end.", kFn);
    m_acceptor.join();
    DebugTrace(kLevel, kCat, "%s Socket listener thread ended.", kFn);
  }
  // A registration the acceptor made while this ran.
  std::lock_guard<std::mutex> lock(m_recordMutex);
  DeleteRecordLocked();
}
