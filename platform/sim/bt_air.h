// The simulated air between the local radio and remote devices (peers):
// RFCOMM links as byte streams with flow control, the local server channels
// that links arrive on, and the remote devices themselves.
//
// In tests everything is in memory: test code creates a Peer (an address, a
// name, the RFCOMM channels it listens on, its SDP records) and drives its
// links directly. For a program started from the command line the air also
// runs over Unix-domain SOCK_SEQPACKET sockets under
// $QEV_RUNTIME_DIR/air/: the local radio listens at "air/radio" and a peer in
// another process (tools/peer_sim) listens at "air/dev-<12 hex digits>".
//
// A peer that plays a phone opens and closes the audio (SCO) connection of a
// call towards the local radio; the local side hands it to the hands-free
// audio driver behind the phone's hands-free audio-gateway interface
// (platform/sim/bt_peer_interfaces.h), which tells the service. Only the
// phone opens: nothing on the local side asks a peer for audio. While it is
// open, voice packets (the SCO payloads) go both ways: the phone's to the
// driver's in-transfers, the driver's out-transfers to the phone. The local
// side may end it (the driver closed the channel): the phone's receive then
// reports the end.
//
// While a paired peer is on the air, the local side shows its profile
// interfaces (platform/sim/bt_peer_interfaces.h): one per profile service class
// among its records (audio source, A/V remote control target, hands-free
// audio gateway, message access server), each once, in record order, so
// that the service's device discovery finds it; they leave when the peer
// leaves the air. A peer whose interfaces are present already (another peer
// of the same address in this process) shows none.
//
// Results are WSA error numbers of win_errors.h (0 success).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/bt/bt.h"
#include "platform/os/win_errors.h"

namespace plat::bt_air {

using bt::Address;
using bt::Guid;

inline constexpr uint32_t kForever = 0xFFFFFFFF;
// Bytes one direction of a link holds before the sender has to wait.
inline constexpr size_t kDefaultWindow = 8192;
// Not in win_errors.h: an SDP look-up that found no such service.
inline constexpr int kWsaServiceNotFound = WSASERVICE_NOT_FOUND;

// One end of an RFCOMM link. Send and Receive may run on different threads
// at once; Close, Lose and the shutdowns may be called from any thread and
// wake the calls that wait.
class Link {
 public:
  virtual ~Link() = default;
  // Sends every byte, waiting while the other end's window is full. 0, or
  // an error with *sent the bytes that went out before it: WSAECONNRESET
  // (the link is gone or the other end closed), WSAESHUTDOWN (this end shut
  // its sending down), WSAEINTR (this end was closed).
  virtual int Send(const uint8_t* data, size_t length, size_t* sent) = 0;
  // Sends what the other end's window takes now, without waiting: 0 with
  // *sent the bytes that went out (fewer than length, even none, when the
  // window is full), or an error as Send gives it.
  virtual int SendNoWait(const uint8_t* data, size_t length, size_t* sent) = 0;
  // Waits up to timeout_ms for bytes. 0 with *received > 0: bytes; 0 with
  // *received == 0: the other end closed the link in order; WSAETIMEDOUT;
  // WSAECONNRESET: the link was lost; WSAESHUTDOWN: this end shut its
  // receiving down; WSAEINTR: this end was closed.
  virtual int Receive(uint8_t* buffer, size_t capacity, size_t* received, uint32_t timeout_ms) = 0;
  // The other end reads the bytes sent so far and then an orderly close.
  virtual void ShutdownSend() = 0;
  virtual void ShutdownReceive() = 0;
  // Closes this end: the other end sees an orderly close after the bytes
  // already sent; calls on this end fail.
  virtual void Close() = 0;
  // The radio link is lost: both ends fail with WSAECONNRESET.
  virtual void Lose() = 0;
};

// Two connected in-memory ends; `window_to_b` bytes may wait for end b to
// read them, `window_to_a` for end a.
std::pair<std::shared_ptr<Link>, std::shared_ptr<Link>> MakeMemoryLink(size_t window_to_b,
                                                                       size_t window_to_a);

// ---- The local radio's side (used by the socket layer) -------------------

// A link that arrived on a local server channel.
struct Incoming {
  Address peer = 0;
  uint8_t channel = 0;
  std::shared_ptr<Link> link;
};

// A local RFCOMM server channel, reserved from bind until closed.
class Port {
 public:
  virtual ~Port() = default;
  virtual uint8_t channel() const = 0;
  // From now on links are accepted, up to `backlog` waiting at once.
  virtual void StartListening(int backlog) = 0;
  // Waits for a link: 0, WSAETIMEDOUT, or WSAEINTR once the port is closed.
  virtual int Accept(Incoming* out, uint32_t timeout_ms) = 0;
  // Frees the channel, refuses new links, closes the waiting ones and
  // wakes the accepts.
  virtual void Close() = 0;
};

// Reserves a local server channel: 1..30, or 0 for the lowest free one.
// 0, WSAEADDRINUSE (taken, or none free), WSAEINVAL (outside 1..30),
// WSAENETDOWN (no local radio).
int OpenPort(uint8_t channel, std::shared_ptr<Port>* out);

// Connects to a channel of a remote device. 0, WSAENETDOWN (no local radio),
// WSAETIMEDOUT (no such device in range, or a device in another process
// that does not answer within 5,000 ms), WSAECONNREFUSED (it does not
// listen on that channel), WSAEINVAL (channel outside 1..30).
int Connect(Address remote, uint8_t channel, std::shared_ptr<Link>* out);

// The RFCOMM channel of a remote device's service class, from its SDP
// records: 0, kWsaServiceNotFound, WSAETIMEDOUT (no such device).
int LookupChannel(Address remote, const Guid& service_class, uint8_t* channel);

// A remote device's own answer to SDP service-attribute searches
// (PeerConfig::sdp_answer): 0 with the attribute lists; kWsaServiceNotFound
// when it answers from its records; WSAETIMEDOUT (no such device).
int LookupSdpAnswer(Address remote, std::vector<uint8_t>* lists);

// Address of the first local radio (platform/bt/bt.h), 0 when there is none.
Address LocalRadioAddress();
// Incoming links are accepted only from paired devices; a test may let
// unpaired ones through (to exercise a layer's own check).
void SetAcceptUnpaired(bool accept);

// ---- Raw SDP records of the local radio ----------------------------------

struct LocalRecord {
  uint64_t handle = 0;
  std::vector<uint8_t> bytes;
};
// Registers a copy of the record; *handle receives its new handle (never 0).
int RegisterLocalRecord(const uint8_t* record, size_t length, uint64_t* handle);
// 0, or kWsaServiceNotFound for a handle that is not registered.
int UnregisterLocalRecord(uint64_t handle);
// Registered records in registration order.
std::vector<LocalRecord> LocalRecords();

// ---- Remote devices -------------------------------------------------------

struct PeerConfig {
  Address address = 0;
  std::string name;
  // Joins as a paired device (added to platform/bt/bt.h's paired devices when
  // the local side does not know it yet).
  bool paired = true;
  // SDP records: (service class, RFCOMM channel).
  std::vector<std::pair<Guid, uint8_t>> records;
  // When not empty: the attribute lists (one SDP data element, well formed
  // or not; at most 2,048 bytes) the device answers every SDP
  // service-attribute search with, in place of lists built from `records`.
  std::vector<uint8_t> sdp_answer;
  // Channels on which the peer accepts links from the local radio.
  std::vector<uint8_t> listen;
  // In-memory links: bytes either direction holds before its sender waits.
  size_t window = kDefaultWindow;
};

// A remote device on the air. It leaves the air when destroyed (its open
// links stay until closed or lost).
class Peer {
 public:
  virtual ~Peer() = default;
  virtual Address address() const = 0;
  virtual std::string name() const = 0;
  // Starts accepting links from the local radio on a channel.
  virtual void Listen(uint8_t channel) = 0;
  // Waits for the local radio to connect to `channel`: 0, WSAETIMEDOUT.
  virtual int Accept(uint8_t channel, std::shared_ptr<Link>* out, uint32_t timeout_ms) = 0;
  // Connects to a local server channel: 0, WSAECONNREFUSED (nothing listens,
  // backlog full, or the device is not paired), WSAETIMEDOUT (no radio).
  virtual int Connect(uint8_t channel, std::shared_ptr<Link>* out) = 0;
  // Loses every link of this peer (it went out of range) and leaves the air.
  virtual void Vanish() = 0;
  // Opens the audio connection to the local radio (with `set_up_fails`, the
  // phone's side of the set-up fails once the local side answers): 0 when it came up;
  // WSAECONNREFUSED when the local side refused the set-up (the service had
  // not registered for the link); WSAEHOSTUNREACH when the local side has no
  // hands-free audio driver for this device (no hands-free audio-gateway
  // interface, or not on the air); WSAETIMEDOUT (no radio, or no answer
  // within 5,000 ms). Opening while it is open succeeds and changes nothing.
  virtual int OpenAudio(bool set_up_fails = false) = 0;
  // Closes it: 0, WSAENOTCONN (none is open), WSAEHOSTUNREACH, WSAETIMEDOUT
  // as for OpenAudio.
  virtual int CloseAudio() = 0;
  // A voice packet on the open audio connection: 0, WSAENOTCONN (none open).
  virtual int SendAudio(const std::vector<uint8_t>& packet) = 0;
  // Waits up to timeout_ms for a voice packet from the local side: 0 with
  // the packet; WSAETIMEDOUT; WSAENOTCONN when no audio connection is open
  // (or the local side ended it, after the packets it sent before).
  virtual int ReceiveAudio(std::vector<uint8_t>* packet, uint32_t timeout_ms) = 0;
  // The local radio's registered SDP records, as this device's SDP search
  // of the radio finds them: each record's bytes as registered (one data
  // element sequence), back to back, in registration order; empty when none
  // is registered. 0, or WSAETIMEDOUT (no local radio answers). A peer in
  // another process reads them in one packet: the first 4,095 bytes.
  virtual int LookupRadioRecords(std::vector<uint8_t>* records) = 0;
};

// A peer in this process's in-memory air. Its interfaces have appeared when
// this returns; they leave with Vanish or the peer's destruction.
std::shared_ptr<Peer> JoinInMemory(const PeerConfig& config);

// ---- The air over Unix-domain sockets -------------------------------------

// Directory of the air's sockets: RuntimeDir()/air.
std::string AirDirectory();

// Local side: listens at air/radio so that peers in other processes can
// join, connect to local channels and look up local records, and lets
// Connect and LookupChannel reach peers that listen under air/. 0 or an
// errno value (EADDRINUSE while another live process listens there).
// A joined peer's interfaces appear and leave on a thread of the air's own,
// shortly after its join and after its join connection ends. Stopping joins
// the listener thread and that thread; the interfaces of the peers still
// joined leave.
int StartUnixAir();
void StopUnixAir();
// Tests and fuzz targets: while set, a Unix air started afterwards runs no
// thread of its own (no listener, no watch of the joined peers); the caller
// serves it with ServeUnixAirPending. Off by default.
void SetUnixAirServedByCaller(bool by_caller);
// For an air started with the switch set: accepts, in the caller's thread,
// the connections waiting at air/radio and serves each by its first packet
// (one whose packet has not arrived is closed), then admits the peers that
// joined and lets those whose join connection ended leave. How many
// connections were accepted; 0 without such an air.
size_t ServeUnixAirPending();
// Waits until a peer with this address has joined over Unix sockets.
bool WaitForUnixPeer(Address address, uint32_t timeout_ms);
// Waits until the local radio's port `channel` listens (tests: a server
// whose accept runs on a thread of its own is ready for a peer's connect).
bool WaitForListeningPort(uint8_t channel, uint32_t timeout_ms);

// Peer side (another process): joins the local radio's air at air/radio and
// listens at air/dev-<address>. The join connection stays open while the
// peer is on the air; its end (Vanish, destruction, the process's end)
// tells the local radio that the peer left. nullptr with *error (an errno
// value: EADDRINUSE while a live peer of that address listens; or
// WSAETIMEDOUT when no local radio answers) on failure.
std::shared_ptr<Peer> JoinOverUnix(const PeerConfig& config, int* error);

// Peer side, for a peer of JoinOverUnix: waits up to timeout_ms for the
// local radio to end its join connection (the service stopped, or closed its
// air); true when it did. False after the time, also for a peer that left
// the air itself (Vanish) or is not such a peer.
bool WaitForAirLoss(Peer& peer, uint32_t timeout_ms);
// Joins again, with the same address, name, records and channels, after the
// join connection ended: 0, or WSAETIMEDOUT while no local radio answers.
int RejoinOverUnix(Peer& peer);

// "AA:BB:CC:DD:EE:FF" (most significant byte first) and back.
std::string FormatAddress(Address address);
bool ParseAddress(const std::string& text, Address* address);

}  // namespace plat::bt_air
