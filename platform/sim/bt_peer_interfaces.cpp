#include "platform/sim/bt_peer_interfaces.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "platform/kernel/bth_driver.h"
#include "platform/os/clock.h"
#include "platform/os/devio.h"
#include "platform/os/registry.h"
#include "platform/os/text.h"
#include "platform/os/win_errors.h"

namespace plat::bt_peer_interfaces {

namespace {

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::wstring FriendlyName(const std::u16string& name) {
  std::wstring out;
  for (char16_t c : name) out += static_cast<wchar_t>(c);
  return out;
}

// The interfaces present in this process, in order of appearance: a
// PeerInterfaces is listed from the start of its Appear until it leaves (a
// failed Appear leaves before it returns).
struct PresentList {
  std::mutex mutex;
  std::vector<const PeerInterfaces*> present;
};
PresentList& ThePresent() {
  static PresentList* list = new PresentList;  // lives until the process ends
  return *list;
}

// The drivers of this system installed per service class.
struct NodeDrivers {
  std::mutex mutex;
  std::map<uint16_t, bt::ServiceNodeDriver> drivers;
};
NodeDrivers& TheNodeDrivers() {
  static NodeDrivers* drivers = new NodeDrivers;  // lives until the process ends
  return *drivers;
}
std::optional<bt::ServiceNodeDriver> NodeDriverFor(uint16_t service_class) {
  NodeDrivers& all = TheNodeDrivers();
  std::lock_guard<std::mutex> lock(all.mutex);
  auto it = all.drivers.find(service_class);
  if (it == all.drivers.end()) return std::nullopt;
  return it->second;
}

// The maker of headsets' audio ends, when the voice-link driver is loaded.
struct HeadsetAudioSlot {
  std::mutex mutex;
  HeadsetAudioMaker make;
};
HeadsetAudioSlot& TheHeadsetAudio() {
  static HeadsetAudioSlot* slot = new HeadsetAudioSlot;  // lives until the process ends
  return *slot;
}

// How long a phone's open waits for the driver's answer.
constexpr uint32_t kPhoneOpenWaitMs = 5000;

// The simulated driver: the opening and closing only.
class SimulatedPhoneAudio final : public PhoneAudio {
 public:
  explicit SimulatedPhoneAudio(std::shared_ptr<qevhfp_sim::HfpSimDevice> driver)
      : driver_(std::move(driver)) {}
  int Open(bool set_up_fails) override {
    return driver_->OpenSco(set_up_fails ? qevhfp_sim::kScoSetupFailed : 0) ? 0 : WSAECONNREFUSED;
  }
  int Close() override { return driver_->CloseSco() ? 0 : WSAENOTCONN; }
  void FromPhone(std::vector<uint8_t>) override {}
  void SetPhone(std::function<void(std::vector<uint8_t>)>, std::function<void()>) override {}

 private:
  std::shared_ptr<qevhfp_sim::HfpSimDevice> driver_;
};

// A driver of this system: the node's SCO channel (eSCO, as phones open it).
class NodePhoneAudio final : public PhoneAudio {
 public:
  explicit NodePhoneAudio(std::shared_ptr<bt_lower::LowerDevice> node) : node_(std::move(node)) {}
  int Open(bool set_up_fails) override {
    switch (node_->PhoneOpensSco(kernel::bth::kScoLinkEsco, ScaledWaitMs(kPhoneOpenWaitMs),
                                 set_up_fails)) {
      case bt_lower::LowerDevice::PhoneSco::Up: return 0;
      case bt_lower::LowerDevice::PhoneSco::Refused: return WSAECONNREFUSED;
      case bt_lower::LowerDevice::PhoneSco::NoAnswer: break;
    }
    return WSAETIMEDOUT;
  }
  int Close() override { return node_->PhoneClosesSco() ? 0 : WSAENOTCONN; }
  void FromPhone(std::vector<uint8_t> packet) override { node_->PhoneSendsSco(std::move(packet)); }
  void SetPhone(std::function<void(std::vector<uint8_t>)> to_phone,
                std::function<void()> ended) override {
    node_->SetScoPhone(std::move(to_phone), std::move(ended));
  }

 private:
  std::shared_ptr<bt_lower::LowerDevice> node_;
};

// Whether an interface of `interface_class` is present at `path` (one of
// InterfacePath's).
bool IsRegistered(const std::wstring& interface_class, const std::wstring& path) {
  for (const auto& present : devio::EnumerateInterfaces(interface_class)) {
    if (present.path == path) return true;
  }
  return false;
}

std::u16string NodeCompatibleId(uint16_t service_class) {
  char text[64];
  std::snprintf(text, sizeof text, "BTHENUM\\{%08x-0000-1000-8000-00805f9b34fb}",
                static_cast<unsigned>(service_class));
  return std::u16string(text, text + std::strlen(text));
}

}  // namespace

std::wstring InterfaceClass(uint16_t service_class) {
  return service_class == kMessageAccessServer ? kMessageAccessServerClass : kAudioInterfaceClass;
}

std::wstring InterfacePath(uint64_t address, uint16_t service_class) {
  char text[200];
  std::snprintf(text, sizeof(text),
                "\\\\?\\BTHENUM#{%08x-0000-1000-8000-00805f9b34fb}_VID&0001005d_PID&0001#"
                "8&1f2e3d4c&0&%012llX_C00000000#",
                static_cast<unsigned>(service_class),
                static_cast<unsigned long long>(address & 0xFFFFFFFFFFFFull));
  return Widen(text) + InterfaceClass(service_class);
}

std::unique_ptr<PeerInterfaces> PeerInterfaces::Appear(const PeerDescription& peer,
                                                       uint32_t* error) {
  if (error != nullptr) *error = 0;
  std::unique_ptr<PeerInterfaces> self(new PeerInterfaces(peer));
  self->present_ = true;
  // Listed from the start, so that a reader of an arrival finds the driver
  // behind it; the arrivals are delivered without the lock.
  PresentList& list = ThePresent();
  {
    std::lock_guard<std::mutex> lock(list.mutex);
    list.present.push_back(self.get());
  }
  for (uint16_t service_class : peer.service_classes) {
    Interface entry{
        service_class,
        InterfacePath(peer.address, service_class),
        std::make_shared<bt_profile_driver::ProfileDriverDevice>(peer.address, peer.name),
        nullptr,
        nullptr,
        {}};
    if (auto node_driver = NodeDriverFor(service_class)) {
      entry.node = bt_lower::LowerDevice::Create(peer.address, {NodeCompatibleId(service_class)},
                                                 u"Bluetooth(R) Hands-free Audio");
      entry.remove = node_driver->remove;
    } else if (service_class == kHandsfreeAudioGateway || service_class == kHandsfree) {
      entry.hands_free = std::make_shared<qevhfp_sim::HfpSimDevice>(peer.address, entry.driver);
      if (service_class == kHandsfree) entry.hands_free->SetRole(HFP_DRIVER_ROLE_AUDIO_GATEWAY);
    }
    // Registered before the arrival is raised, so a reader of the arrival
    // finds the peer's interfaces complete up to this one.
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->interfaces_.push_back(entry);
    }
    // An audio source's endpoint is there before its arrival: the service
    // may configure the phone's stream as soon as it hears of it. The
    // endpoint of an address already present is that peer's own.
    uint32_t result = 0;
    if (service_class == kAudioSource) {
      if (IsRegistered(InterfaceClass(service_class), entry.path)) {
        result = ERROR_ALREADY_EXISTS;
      } else {
        entry.driver->ServeAudioEndpoint(registry::ProcessStore(),
                                         text::ToUtf8(peer.name.c_str(), peer.name.size()));
      }
    }
    if (result == 0) result = Register(peer, &entry);
    if (result != 0) {
      entry.driver->WithdrawAudioEndpoint();
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->interfaces_.pop_back();
      }
      self->Leave();  // those added before are removed
      if (error != nullptr) *error = result;
      return nullptr;
    }
  }
  return self;
}

uint32_t PeerInterfaces::Register(const PeerDescription& peer, Interface* entry) {
  const std::wstring interface_class = InterfaceClass(entry->service_class);
  if (entry->node) {
    std::optional<bt::ServiceNodeDriver> node_driver = NodeDriverFor(entry->service_class);
    if (!node_driver) return ERROR_NOT_FOUND;  // removed meanwhile
    return node_driver->add(entry->node->device(), interface_class, entry->path,
                            FriendlyName(peer.name));
  }
  std::shared_ptr<devio::DeviceObject> device = entry->driver;
  if (entry->hands_free) device = entry->hands_free;
  return devio::RegisterInterface(interface_class, entry->path, device, FriendlyName(peer.name));
}

PeerInterfaces::~PeerInterfaces() { Leave(); }

void PeerInterfaces::Leave() {
  std::vector<Interface> leaving;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!present_) return;
    present_ = false;
    leaving = interfaces_;
  }
  {
    PresentList& list = ThePresent();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.present.erase(std::remove(list.present.begin(), list.present.end(), this),
                       list.present.end());
  }
  // Without the lock: the removals' receivers may ask for paths and drivers.
  for (auto it = leaving.rbegin(); it != leaving.rend(); ++it) {
    it->driver->WithdrawAudioEndpoint();
    if (it->node) {
      it->node->SetScoPhone({}, {});
      if (it->remove) it->remove(it->path);
    } else {
      devio::RemoveInterface(it->path);
    }
  }
}

bool PeerInterfaces::Present() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return present_;
}

std::wstring PeerInterfaces::Path(uint16_t service_class) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& i : interfaces_) {
    if (i.service_class == service_class) return i.path;
  }
  return {};
}

std::shared_ptr<bt_profile_driver::ProfileDriverDevice> PeerInterfaces::Driver(
    uint16_t service_class) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& i : interfaces_) {
    if (i.service_class == service_class) return i.driver;
  }
  return nullptr;
}

std::shared_ptr<qevhfp_sim::HfpSimDevice> PeerInterfaces::HandsFree() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& i : interfaces_) {
    if (i.hands_free) return i.hands_free;
  }
  return nullptr;
}

std::shared_ptr<bt_lower::LowerDevice> PeerInterfaces::Node(uint16_t service_class) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& i : interfaces_) {
    if (i.service_class == service_class) return i.node;
  }
  return nullptr;
}

std::shared_ptr<PhoneAudio> PeerInterfaces::AudioOf(uint64_t address) {
  PresentList& list = ThePresent();
  std::lock_guard<std::mutex> lock(list.mutex);
  for (const PeerInterfaces* p : list.present) {
    if (p->address() != address) continue;
    if (auto node = p->Node(kHandsfreeAudioGateway)) return std::make_shared<NodePhoneAudio>(node);
    if (p->Node(kHandsfree)) {
      HeadsetAudioSlot& slot = TheHeadsetAudio();
      std::lock_guard<std::mutex> held(slot.mutex);
      return slot.make ? slot.make(address) : nullptr;
    }
    std::shared_ptr<qevhfp_sim::HfpSimDevice> hands_free = p->HandsFree();
    if (hands_free) return std::make_shared<SimulatedPhoneAudio>(hands_free);
  }
  return nullptr;
}

void SetHeadsetAudio(HeadsetAudioMaker make) {
  HeadsetAudioSlot& slot = TheHeadsetAudio();
  std::lock_guard<std::mutex> held(slot.mutex);
  slot.make = std::move(make);
}

std::shared_ptr<qevhfp_sim::HfpSimDevice> PeerInterfaces::HandsFreeOf(uint64_t address) {
  PresentList& list = ThePresent();
  // Leave takes this lock only after releasing its own: no cycle.
  std::lock_guard<std::mutex> lock(list.mutex);
  for (const PeerInterfaces* p : list.present) {
    if (p->address() != address) continue;
    if (auto hands_free = p->HandsFree()) return hands_free;
  }
  return nullptr;
}

}  // namespace plat::bt_peer_interfaces

namespace plat::bt {

void SetServiceNodeDriver(uint16_t service_class, ServiceNodeDriver driver) {
  auto& all = bt_peer_interfaces::TheNodeDrivers();
  std::lock_guard<std::mutex> lock(all.mutex);
  if (driver.add) {
    all.drivers[service_class] = std::move(driver);
  } else {
    all.drivers.erase(service_class);
  }
}

}  // namespace plat::bt
