// Hands the device namespace's notifications to a PnP manager as the service
// does: at once, on the notifying thread, as device events.
#pragma once

#include <cstdint>

#include "platform/os/devio.h"
#include "platform/os/service.h"
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"

class ForwardingRecipient : public plat::devio::NotificationRecipient {
 public:
  explicit ForwardingRecipient(_QevPnPManager* manager) : m_manager(manager) {}
  void OnDeviceNotification(uint32_t type, const plat::devio::DeviceNotification& data) override {
    plat::service::DeviceBroadcast b;
    b.device_type = data.device_type;
    b.name = data.path;
    b.handle = data.handle;
    b.notify = data.notify;
    m_manager->HandleEvent(type, &b, this);
  }

 private:
  _QevPnPManager* m_manager;
};
