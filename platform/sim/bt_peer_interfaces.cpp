#include "platform/sim/bt_peer_interfaces.h"

#include <algorithm>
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

// The headset driver host (platform/bt/bt.h), process-wide.
struct HostSlot {
  std::mutex mutex;
  bt::HeadsetDriverHost host;
};
HostSlot& TheHost() {
  static HostSlot* slot = new HostSlot;  // lives until the process ends
  return *slot;
}

bt::HeadsetDriverHost CurrentHost() {
  HostSlot& slot = TheHost();
  std::lock_guard<std::mutex> lock(slot.mutex);
  return slot.host;
}

// The compatible ID and description of the enumerator's node for a
// headset's hands-free service.
constexpr char16_t kHandsfreeNodeId[] = u"BTHENUM\\{0000111e-0000-1000-8000-00805f9b34fb}";
constexpr char16_t kHandsfreeNodeDescription[] = u"Bluetooth(R) Hands-free Audio";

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
  const bt::HeadsetDriverHost host = CurrentHost();
  for (uint16_t service_class : peer.service_classes) {
    Interface entry{
        service_class,
        InterfacePath(peer.address, service_class),
        std::make_shared<bt_profile_driver::ProfileDriverDevice>(peer.address, peer.name),
        nullptr,
        nullptr,
        nullptr};
    if (service_class == kHandsfree && host.add && host.remove) {
      const uint32_t result = self->AddHosted(host, &entry);
      if (result != 0) {
        self->Leave();
        if (error != nullptr) *error = result;
        return nullptr;
      }
      continue;
    }
    std::shared_ptr<devio::DeviceObject> device = entry.driver;
    if (service_class == kHandsfreeAudioGateway || service_class == kHandsfree) {
      entry.hands_free = std::make_shared<qevhfp_sim::HfpSimDevice>(peer.address, entry.driver);
      if (service_class == kHandsfree) entry.hands_free->SetRole(HFP_DRIVER_ROLE_AUDIO_GATEWAY);
      device = entry.hands_free;
    }
    // Registered before the arrival is raised, so a reader of the arrival
    // finds the peer's interfaces complete up to this one.
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->interfaces_.push_back(entry);
    }
    const uint32_t result = devio::RegisterInterface(InterfaceClass(service_class), entry.path,
                                                     device, FriendlyName(peer.name));
    if (result != 0) {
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

uint32_t PeerInterfaces::AddHosted(const bt::HeadsetDriverHost& host, Interface* entry) {
  entry->hosted_node =
      bt_lower::LowerDevice::Create(peer_.address, {kHandsfreeNodeId}, kHandsfreeNodeDescription);
  if (!entry->hosted_node) return ERROR_GEN_FAILURE;
  entry->hosted_remove = host.remove;
  // Listed first, as for the simulated driver's interfaces.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    interfaces_.push_back(*entry);
  }
  const int32_t status = host.add(entry->hosted_node->device(), InterfaceClass(kHandsfree),
                                  entry->path, FriendlyName(peer_.name));
  if (status >= 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  interfaces_.pop_back();
  return devio::Win32FromNtStatus(status);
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
    if (it->hosted_remove) {
      it->hosted_remove(it->path);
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

void SetHeadsetDriverHost(HeadsetDriverHost host) {
  auto& slot = bt_peer_interfaces::TheHost();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.host = std::move(host);
}

}  // namespace plat::bt
