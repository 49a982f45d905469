// The device interfaces of a paired remote device, as the system raises them
// when the device appears and leaves: one interface per profile service class
// of the peer, each backed by a simulated profile driver device
// (bt_profile_driver) that answers for the remote. Behind the hands-free
// audio-gateway interface (0x111F, a phone) sits the hands-free audio driver
// (qevhfp_sim), which answers the SCO manager channel's reads and writes and
// hands the device controls to the profile driver device; behind a headset's
// hands-free interface (0x111E) sits the same driver in the audio-gateway
// role, which answers the headset relay's controls.
//
// Behind an audio source's interface (0x110A) the profile driver device also
// publishes the remote's audio endpoint in the process's settings store for
// as long as the interface is present (bt_audio_endpoint.h).
//
// Interfaces of the Message Access Server (0x1132) appear under that class;
// every other service class appears under the audio interface category
// KSCATEGORY_AUDIO. An interface path names the service class and the
// address, in the enumerator's vendor-and-product form, e.g.
//   \\?\BTHENUM#{0000111f-0000-1000-8000-00805f9b34fb}_VID&0001005d_PID&0001#
//   8&1f2e3d4c&0&0022D0F1A2B3_C00000000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}
// (upper case where the system writes it so; readers compare lower-cased).
//
// A driver of this system installed for a service class
// (plat::bt::SetServiceNodeDriver) takes that interface instead: the peer's
// node for the service is a simulated Bluetooth enumerator node
// (bt_lower_device) and the driver adds its device above it and offers the
// interface itself. A phone's audio connection (AudioOf) then reaches the
// driver through the node's SCO channel, with its voice packets both ways;
// with the simulated driver it carries the opening and closing only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bt/bt.h"
#include "platform/os/service_classes.h"
#include "platform/sim/bt_lower_device.h"
#include "platform/sim/bt_profile_driver.h"
#include "platform/sim/qevhfp_sim.h"

namespace plat::bt_peer_interfaces {

inline constexpr const wchar_t* kAudioInterfaceClass = L"{6994ad04-93ef-11d0-a3cc-00a0c9223196}";
inline constexpr const wchar_t* kMessageAccessServerClass =
    service_class::kText<service_class::kMessageAccessServer>.data();

// Service classes of a remote device that have a profile interface.
inline constexpr uint16_t kAudioSource = service_class::kAudioSource;
inline constexpr uint16_t kAvrcpTarget = service_class::kAvRemoteControlTarget;
inline constexpr uint16_t kHandsfree = service_class::kHandsFree;
inline constexpr uint16_t kHandsfreeAudioGateway = service_class::kHandsFreeAudioGateway;
inline constexpr uint16_t kMessageAccessServer = service_class::kMessageAccessServer;

// The interface class a service class appears under.
std::wstring InterfaceClass(uint16_t service_class);
// The interface path of one service class of a remote device.
std::wstring InterfacePath(uint64_t address, uint16_t service_class);

// The local end of a phone's audio connection: the hands-free audio driver
// behind its hands-free audio-gateway interface. Results are WSA errors.
class PhoneAudio {
 public:
  virtual ~PhoneAudio() = default;
  // The phone opens it (with `set_up_fails`, its side of the set-up fails
  // once the local side answered): 0, or WSAECONNREFUSED when the set-up was
  // refused or failed, WSAETIMEDOUT (no answer).
  virtual int Open(bool set_up_fails) = 0;
  // The phone closes it: 0, or WSAENOTCONN when none is open.
  virtual int Close() = 0;
  // A voice packet from the phone (dropped while none is open).
  virtual void FromPhone(std::vector<uint8_t> packet) = 0;
  // Where the local side's voice packets go, and who hears that the local
  // side ended the connection; empty functions stop both.
  virtual void SetPhone(std::function<void(std::vector<uint8_t>)> to_phone,
                        std::function<void()> ended) = 0;
};

// The local end of the audio connection of a headset whose hands-free
// interface (0x111E) a driver of this system took: made by the outside
// voice-link driver that carries that driver's voice (hfp_peer_drivers.h)
// once it is loaded; an empty function unloads it. Without one a headset's
// audio connection is refused.
using HeadsetAudioMaker = std::function<std::shared_ptr<PhoneAudio>(uint64_t address)>;
void SetHeadsetAudio(HeadsetAudioMaker make);

struct PeerDescription {
  uint64_t address = 0;
  std::u16string name;
  std::vector<uint16_t> service_classes;
};

class PeerInterfaces {
 public:
  // The peer appears: its interfaces are registered (each raising its
  // arrival) in the order of its service classes. Null with *error (a Win32
  // error) when an interface cannot be added; those added before are removed.
  static std::unique_ptr<PeerInterfaces> Appear(const PeerDescription& peer,
                                                uint32_t* error = nullptr);
  // Leaves when still present.
  ~PeerInterfaces();
  PeerInterfaces(const PeerInterfaces&) = delete;
  PeerInterfaces& operator=(const PeerInterfaces&) = delete;

  // The peer leaves: each interface is removed (raising the handle removals
  // of its open handles and its interface removal), in reverse order.
  void Leave();
  bool Present() const;

  uint64_t address() const { return peer_.address; }
  // The path and the driver device of a service class; empty or null when
  // the peer does not have it.
  std::wstring Path(uint16_t service_class) const;
  std::shared_ptr<bt_profile_driver::ProfileDriverDevice> Driver(uint16_t service_class) const;
  // The hands-free audio driver of the 0x111F or 0x111E interface; null
  // without one.
  std::shared_ptr<qevhfp_sim::HfpSimDevice> HandsFree() const;

  // The hands-free audio driver of a remote device whose interfaces are
  // present in this process; null when none is (the air hands a phone's
  // audio connection to it).
  static std::shared_ptr<qevhfp_sim::HfpSimDevice> HandsFreeOf(uint64_t address);
  // The local end of the audio connection of a phone (or headset) whose
  // interfaces are present in this process; null when it has no hands-free
  // audio-gateway interface (nor a headset's, see SetHeadsetAudio).
  static std::shared_ptr<PhoneAudio> AudioOf(uint64_t address);
  // The node below a driver of this system that took one of the peer's
  // interfaces; null when the simulated driver has it.
  std::shared_ptr<bt_lower::LowerDevice> Node(uint16_t service_class) const;

 private:
  struct Interface {
    uint16_t service_class;
    std::wstring path;
    std::shared_ptr<bt_profile_driver::ProfileDriverDevice> driver;
    std::shared_ptr<qevhfp_sim::HfpSimDevice> hands_free;  // 0x111F and 0x111E only
    // With a driver of this system: its node and how it leaves.
    std::shared_ptr<bt_lower::LowerDevice> node;
    std::function<void(const std::wstring& path)> remove;
  };
  // Registers the interface of `entry` (the driver's or the simulated one):
  // 0 or a Win32 error.
  static uint32_t Register(const PeerDescription& peer, Interface* entry);
  explicit PeerInterfaces(PeerDescription peer) : peer_(std::move(peer)) {}

  const PeerDescription peer_;
  mutable std::mutex mutex_;
  std::vector<Interface> interfaces_;
  bool present_ = false;
};

}  // namespace plat::bt_peer_interfaces
