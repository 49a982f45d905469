/*
 * Implements Winsock-style RFCOMM sockets on top of the simulated air. A process-wide table maps
 * handles to shared socket objects; a call looks its object up, checks and changes the state under
 * the object's mutex, and releases that mutex before waiting on a port or link. Bind opens a port,
 * Listen and Accept turn it into connected sockets, and Connect makes a link directly; Send and
 * Receive then work on the link. Failures come back as kSocketError or kInvalidSocket with the
 * code kept per thread for LastError, except in Startup, which returns its code.
 */
#include "platform/bt/bt_socket.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/sim/bt_air.h"

namespace plat::bt_socket {
namespace {

// A socket goes from kFresh to kBound to kListening, or from kFresh through kConnecting to
// kConnected, falling back to kFresh when connecting fails. Accepted sockets start as kConnected.
// Closing is not a state but the separate closed flag.
enum class State { kFresh, kBound, kListening, kConnecting, kConnected };

// The mutex guards the fields below it. Calls hold the object by shared_ptr, so it outlives its
// table entry while another thread is still using it.
struct SocketObject {
  std::mutex mutex;
  State state = State::kFresh;
  std::shared_ptr<bt_air::Port> port;
  std::shared_ptr<bt_air::Link> link;
  // The socket's own channel once bound or accepted, the remote one after Connect. Channels end at
  // 30, so a byte is enough.
  uint8_t channel = 0;
  uint64_t peer = 0;
  bool shut_receive = false;
  bool shut_send = false;
  bool closed = false;
};

struct Injection {
  int error = 0;
  uint32_t count = 0;
};

// The mutex guards all fields. No code here holds it together with a SocketObject's mutex, so the
// two have no lock order to keep.
struct Table {
  std::mutex mutex;
  std::map<Socket, std::shared_ptr<SocketObject>> sockets;
  // Handles count up and are not handed out again after Close, so a stale handle is not found
  // instead of reaching a newer socket.
  Socket next = 0x100;
  uint32_t started = 0;
  size_t invalid_uses = 0;
  std::map<Operation, Injection> injections;
};

Table& TheTable() {
  static Table* t = new Table;  // lives until the process ends
  return *t;
}

// Each thread sees its own last error. Successful calls do not clear it, so it means something
// only after a failure or a short send.
thread_local int t_last_error = 0;

int Fail(int error) {
  t_last_error = error;
  return kSocketError;
}

// Takes an injected failure of the operation, if one is pending.
int Injected(Operation op) {
  // Each call uses up one pending failure. Callers that place this before their argument checks
  // spend it even on a call that would have failed anyway.
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.injections.find(op);
  if (it == t.injections.end() || it->second.count == 0) return 0;
  --it->second.count;
  return it->second.error;
}

std::shared_ptr<SocketObject> Find(Socket s) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.sockets.find(s);
  if (it == t.sockets.end()) return nullptr;
  return it->second;
}

Socket Add(std::shared_ptr<SocketObject> object) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  Socket s = t.next++;
  t.sockets[s] = std::move(object);
  return s;
}

}  // namespace

int Startup(uint16_t version) {
  if (int e = Injected(Operation::kStartup)) return e;
  // The low byte is the major version: 0x0202 is accepted, 0x0201 is refused.
  if ((version & 0xFF) != 2) return kWsaVersionNotSupported;
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  ++t.started;
  return 0;
}

// Undoes one Startup. Sockets still open are left alone even when the count reaches 0; the count
// just stops Open from making new ones.
int Cleanup() {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.started == 0) return Fail(kWsaNotInitialised);
  --t.started;
  return 0;
}

int LastError() { return t_last_error; }

Socket Open(int address_family, int type, int protocol) {
  {
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Checked before the injection, so an Open without Startup does not use up a planned failure.
    if (t.started == 0) {
      t_last_error = kWsaNotInitialised;
      return kInvalidSocket;
    }
  }
  if (int e = Injected(Operation::kOpen)) {
    t_last_error = e;
    return kInvalidSocket;
  }
  if (address_family != kAfBth) {
    t_last_error = WSAEAFNOSUPPORT;
    return kInvalidSocket;
  }
  if (type != kSockStream || protocol != kBthProtoRfcomm) {
    t_last_error = kWsaProtoNotSupported;
    return kInvalidSocket;
  }
  return Add(std::make_shared<SocketObject>());
}

int Bind(Socket s, const SockAddrBth& address) {
  auto obj = Find(s);
  if (!obj) return Fail(WSAENOTSOCK);
  if (int e = Injected(Operation::kBind)) return Fail(e);
  if (address.family != kAfBth) return Fail(WSAEAFNOSUPPORT);
  // Port 0 lets the air pick a channel; the one it picked is read back from the port below.
  uint32_t port = address.port == kAnyPort ? 0 : address.port;
  if (port > 30) return Fail(WSAEINVAL);
  const uint64_t radio = bt_air::LocalRadioAddress();
  if (radio == 0) return Fail(WSAENETDOWN);
  if (address.address != 0 && address.address != radio) return Fail(WSAEINVAL);
  // Held across OpenPort, so two Binds cannot both open a port, and a Close meanwhile waits and
  // then finds the port to close.
  std::lock_guard<std::mutex> lock(obj->mutex);
  // Closed by another thread since it was found: no longer a socket.
  if (obj->closed) return Fail(WSAENOTSOCK);
  if (obj->state != State::kFresh) return Fail(WSAEINVAL);
  std::shared_ptr<bt_air::Port> p;
  int r = bt_air::OpenPort(static_cast<uint8_t>(port), &p);
  if (r != 0) return Fail(r);
  obj->port = p;
  obj->channel = p->channel();
  obj->state = State::kBound;
  return 0;
}

int Listen(Socket s, int backlog) {
  auto obj = Find(s);
  if (!obj) return Fail(WSAENOTSOCK);
  std::lock_guard<std::mutex> lock(obj->mutex);
  // Close moves the port out of the object, so this check has to come before obj->port is used.
  if (obj->closed) return Fail(WSAENOTSOCK);
  if (obj->state != State::kBound && obj->state != State::kListening) return Fail(WSAEINVAL);
  obj->port->StartListening(backlog);
  obj->state = State::kListening;
  return 0;
}

Socket Accept(Socket s, SockAddrBth* peer) {
  auto obj = Find(s);
  if (!obj) {
    t_last_error = WSAENOTSOCK;
    return kInvalidSocket;
  }
  std::shared_ptr<bt_air::Port> port;
  {
    std::lock_guard<std::mutex> lock(obj->mutex);
    if (obj->closed) {
      t_last_error = WSAENOTSOCK;
      return kInvalidSocket;
    }
    if (obj->state != State::kListening) {
      t_last_error = WSAEINVAL;
      return kInvalidSocket;
    }
    // The port is copied and the mutex released because the wait below has no time limit; holding
    // the mutex would block a Close of the listening socket.
    port = obj->port;
  }
  bt_air::Incoming in;
  int r = port->Accept(&in, bt_air::kForever);
  if (r != 0) {
    t_last_error = r;
    return kInvalidSocket;
  }
  // No lock is needed while filling this in: no other thread can reach the object until Add gives
  // it a handle.
  auto accepted = std::make_shared<SocketObject>();
  accepted->state = State::kConnected;
  accepted->link = in.link;
  accepted->channel = in.channel;
  accepted->peer = in.peer;
  if (peer != nullptr) {
    *peer = SockAddrBth{};
    peer->address = in.peer;
    peer->port = in.channel;
  }
  return Add(std::move(accepted));
}

int Connect(Socket s, const SockAddrBth& address) {
  auto obj = Find(s);
  if (!obj) return Fail(WSAENOTSOCK);
  if (address.family != kAfBth) return Fail(WSAEAFNOSUPPORT);
  {
    std::lock_guard<std::mutex> lock(obj->mutex);
    if (obj->state == State::kConnected) return Fail(WSAEISCONN);
    if (obj->state != State::kFresh) return Fail(WSAEINVAL);
    // Claims the socket while the mutex is released for the lookup and the connection: a second
    // Connect or a Bind then fails with WSAEINVAL.
    obj->state = State::kConnecting;
  }
  // Puts the socket back to kFresh, so the caller can try Connect again on the same handle.
  auto fail = [&](int e) {
    std::lock_guard<std::mutex> lock(obj->mutex);
    if (obj->state == State::kConnecting) obj->state = State::kFresh;
    return Fail(e);
  };
  if (int e = Injected(Operation::kConnect)) return fail(e);
  uint8_t channel = 0;
  // Without a port the channel is looked up by service class at the remote device; a port from 1
  // to 30 is used as it is.
  if (address.port == 0) {
    if (bt_air::LocalRadioAddress() == 0) return fail(WSAENETDOWN);
    int r = bt_air::LookupChannel(address.address, address.service_class, &channel);
    if (r != 0) return fail(r);
  } else if (address.port > 30) {
    return fail(WSAEINVAL);
  } else {
    channel = static_cast<uint8_t>(address.port);
  }
  std::shared_ptr<bt_air::Link> link;
  int r = bt_air::Connect(address.address, channel, &link);
  if (r != 0) return fail(r);
  std::lock_guard<std::mutex> lock(obj->mutex);
  // A Close during the wait found no link to close, so the new link has to be closed here or it
  // would stay open with no handle to reach it.
  if (obj->closed) {
    link->Close();
    return Fail(WSAEINTR);
  }
  obj->link = link;
  obj->channel = channel;
  obj->peer = address.address;
  obj->state = State::kConnected;
  return 0;
}

namespace {

// Both kinds of send share this; wait selects whether the link may block. A length of 0 is
// accepted.
int SendOn(Socket s, const void* data, int length, bool wait) {
  auto obj = Find(s);
  if (!obj) return Fail(WSAENOTSOCK);
  if (data == nullptr || length < 0) return Fail(WSAEFAULT);
  std::shared_ptr<bt_air::Link> link;
  {
    std::lock_guard<std::mutex> lock(obj->mutex);
    if (obj->state != State::kConnected) return Fail(WSAENOTCONN);
    if (obj->shut_send) return Fail(WSAESHUTDOWN);
    link = obj->link;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  int r = wait ? link->Send(bytes, static_cast<size_t>(length), &sent)
               : link->SendNoWait(bytes, static_cast<size_t>(length), &sent);
  // Bytes already sent count as success: if 40 of 100 went out before an error, the result is 40
  // and the error is left in LastError.
  if (r != 0 && sent == 0) return Fail(r);
  if (r != 0) t_last_error = r;
  return static_cast<int>(sent);
}

}  // namespace

int Send(Socket s, const void* data, int length) { return SendOn(s, data, length, true); }

int SendNoWait(Socket s, const void* data, int length) { return SendOn(s, data, length, false); }

int Receive(Socket s, void* buffer, int length) {
  auto obj = Find(s);
  if (!obj) return Fail(WSAENOTSOCK);
  // Unlike a send, a receive of length 0 is refused.
  if (buffer == nullptr || length <= 0) return Fail(WSAEFAULT);
  std::shared_ptr<bt_air::Link> link;
  {
    std::lock_guard<std::mutex> lock(obj->mutex);
    if (obj->state != State::kConnected) return Fail(WSAENOTCONN);
    if (obj->shut_receive) return Fail(WSAESHUTDOWN);
    link = obj->link;
  }
  size_t got = 0;
  int r = link->Receive(static_cast<uint8_t*>(buffer), static_cast<size_t>(length), &got,
                        bt_air::kForever);
  if (r != 0) return Fail(r);
  return static_cast<int>(got);
}

int Shutdown(Socket s, int how) {
  auto obj = Find(s);
  if (!obj) return Fail(WSAENOTSOCK);
  if (how < kShutdownReceive || how > kShutdownBoth) return Fail(WSAEINVAL);
  std::lock_guard<std::mutex> lock(obj->mutex);
  if (obj->state != State::kConnected) return Fail(WSAENOTCONN);
  // Shutting down both directions passes this test and the next one, so both branches run.
  if (how != kShutdownSend) {
    obj->shut_receive = true;
    obj->link->ShutdownReceive();
  }
  if (how != kShutdownReceive) {
    obj->shut_send = true;
    obj->link->ShutdownSend();
  }
  return 0;
}

int Close(Socket s) {
  std::shared_ptr<SocketObject> obj;
  {
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.sockets.find(s);
    if (it == t.sockets.end()) {
      ++t.invalid_uses;
      return Fail(WSAENOTSOCK);
    }
    obj = std::move(it->second);
    // Erasing under the table's mutex means that of two threads closing one handle just one gets
    // the object; the other fails and is counted in invalid_uses.
    t.sockets.erase(it);
  }
  std::shared_ptr<bt_air::Port> port;
  std::shared_ptr<bt_air::Link> link;
  {
    std::lock_guard<std::mutex> lock(obj->mutex);
    obj->closed = true;
    port = std::move(obj->port);
    // Copied, not moved: a call that found the object earlier may still see kConnected and use
    // obj->link, which must not be null then.
    link = obj->link;
  }
  if (port) port->Close();
  if (link) link->Close();
  return 0;
}

int GetSockName(Socket s, SockAddrBth* address) {
  auto obj = Find(s);
  if (!obj) return Fail(WSAENOTSOCK);
  if (address == nullptr) return Fail(WSAEFAULT);
  std::lock_guard<std::mutex> lock(obj->mutex);
  // Neither state has a channel yet. Otherwise the address is the radio's current one, not one
  // remembered from Bind.
  if (obj->state == State::kFresh || obj->state == State::kConnecting) return Fail(WSAEINVAL);
  *address = SockAddrBth{};
  address->address = bt_air::LocalRadioAddress();
  address->port = obj->channel;
  return 0;
}

int GetPeerName(Socket s, SockAddrBth* address) {
  auto obj = Find(s);
  if (!obj) return Fail(WSAENOTSOCK);
  if (address == nullptr) return Fail(WSAEFAULT);
  std::lock_guard<std::mutex> lock(obj->mutex);
  if (obj->state != State::kConnected) return Fail(WSAENOTCONN);
  *address = SockAddrBth{};
  address->address = obj->peer;
  address->port = obj->channel;
  return 0;
}

int GetProtocolInfo(Socket s, ProtocolInfo* info) {
  auto obj = Find(s);
  if (!obj) return Fail(WSAENOTSOCK);
  if (info == nullptr) return Fail(WSAEFAULT);
  *info = ProtocolInfo{kAfBth, kSockStream, kBthProtoRfcomm};
  return 0;
}

// The air's error code becomes this thread's last error, as in the socket calls.
int RegisterService(const uint8_t* record, size_t length, uint64_t* handle) {
  int r = bt_air::RegisterLocalRecord(record, length, handle);
  return r == 0 ? 0 : Fail(r);
}

int DeleteService(uint64_t handle) {
  int r = bt_air::UnregisterLocalRecord(handle);
  return r == 0 ? 0 : Fail(r);
}

size_t OpenSockets() {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.sockets.size();
}

// Counts Close calls on unknown or already closed handles; other calls with such a handle are not
// counted.
size_t InvalidCloses() {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.invalid_uses;
}

// Replaces what was pending for the operation instead of adding to it. An error of 0 clears it
// whatever the count, as the stored count is then 0.
void FailNext(Operation operation, int error, uint32_t count) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.injections[operation] = Injection{error, error == 0 ? 0 : count};
}

}  // namespace plat::bt_socket
