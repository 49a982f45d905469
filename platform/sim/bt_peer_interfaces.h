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
// Interfaces of the Message Access Server (0x1132) appear under that class;
// every other service class appears under the audio interface category
// KSCATEGORY_AUDIO. An interface path names the service class and the
// address, in the enumerator's vendor-and-product form, e.g.
//   \\?\BTHENUM#{0000111f-0000-1000-8000-00805f9b34fb}_VID&0001005d_PID&0001#
//   8&1f2e3d4c&0&0022D0F1A2B3_C00000000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}
// (upper case where the system writes it so; readers compare lower-cased).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bt/bt.h"
#include "platform/sim/bt_lower_device.h"
#include "platform/sim/bt_profile_driver.h"
#include "platform/sim/qevhfp_sim.h"

namespace plat::bt_peer_interfaces {

inline constexpr const wchar_t* kAudioInterfaceClass = L"{6994ad04-93ef-11d0-a3cc-00a0c9223196}";
inline constexpr const wchar_t* kMessageAccessServerClass =
    L"{00001132-0000-1000-8000-00805f9b34fb}";

// Service classes of a remote device that have a profile interface.
inline constexpr uint16_t kAudioSource = 0x110A;
inline constexpr uint16_t kAvrcpTarget = 0x110C;
inline constexpr uint16_t kHandsfree = 0x111E;
inline constexpr uint16_t kHandsfreeAudioGateway = 0x111F;
inline constexpr uint16_t kMessageAccessServer = 0x1132;

// The interface class a service class appears under.
std::wstring InterfaceClass(uint16_t service_class);
// The interface path of one service class of a remote device.
std::wstring InterfacePath(uint64_t address, uint16_t service_class);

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

 private:
  struct Interface {
    uint16_t service_class;
    std::wstring path;
    std::shared_ptr<bt_profile_driver::ProfileDriverDevice> driver;
    std::shared_ptr<qevhfp_sim::HfpSimDevice> hands_free;  // 0x111F and 0x111E only
    // 0x111E offered by the headset driver host instead: the enumerator's
    // node below it, and the host that removes it.
    std::shared_ptr<bt_lower::LowerDevice> hosted_node;
    std::function<void(const std::wstring&)> hosted_remove;
  };
  // Offers a headset's hands-free interface through `host`; a Win32 error.
  uint32_t AddHosted(const bt::HeadsetDriverHost& host, Interface* entry);
  explicit PeerInterfaces(PeerDescription peer) : peer_(std::move(peer)) {}

  const PeerDescription peer_;
  mutable std::mutex mutex_;
  std::vector<Interface> interfaces_;
  bool present_ = false;
};

}  // namespace plat::bt_peer_interfaces
