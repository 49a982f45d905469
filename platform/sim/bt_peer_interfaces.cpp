#include "platform/sim/bt_peer_interfaces.h"

#include <cstdio>

#include "platform/os/devio.h"
#include "platform/os/win_errors.h"

namespace plat::bt_peer_interfaces {

namespace {

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::wstring FriendlyName(const std::u16string& name) {
  std::wstring out;
  for (char16_t c : name) out += static_cast<wchar_t>(c);
  return out;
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
  // Not shared with anyone before it is returned: no lock while the
  // arrivals are delivered.
  std::unique_ptr<PeerInterfaces> self(new PeerInterfaces(peer));
  self->present_ = true;
  for (uint16_t service_class : peer.service_classes) {
    Interface entry{
        service_class, InterfacePath(peer.address, service_class),
        std::make_shared<bt_profile_driver::ProfileDriverDevice>(peer.address, peer.name), nullptr};
    std::shared_ptr<devio::DeviceObject> device = entry.driver;
    if (service_class == kHandsfreeAudioGateway) {
      entry.hands_free = std::make_shared<qevhfp_sim::HfpSimDevice>(peer.address, entry.driver);
      device = entry.hands_free;
    }
    // Registered before the arrival is raised, so a reader of the arrival
    // finds the peer's interfaces complete up to this one.
    self->interfaces_.push_back(entry);
    const uint32_t result = devio::RegisterInterface(InterfaceClass(service_class), entry.path,
                                                     device, FriendlyName(peer.name));
    if (result != 0) {
      self->interfaces_.pop_back();
      for (auto it = self->interfaces_.rbegin(); it != self->interfaces_.rend(); ++it) {
        devio::RemoveInterface(it->path);
      }
      self->interfaces_.clear();
      self->present_ = false;
      if (error != nullptr) *error = result;
      return nullptr;
    }
  }
  return self;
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
  // Without the lock: the removals' receivers may ask for paths and drivers.
  for (auto it = leaving.rbegin(); it != leaving.rend(); ++it) devio::RemoveInterface(it->path);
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

}  // namespace plat::bt_peer_interfaces
