// The controller as the Plug and Play manager makes it: one per remote
// control target interface, initialised with PSM 0x17 registered, and gone
// again (PSM released) when the interface leaves through ShutdownAvrcp.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/os/paths.h"
#include "platform/os/service.h"
#include "platform/sim/bt_peer_interfaces.h"
#include "win_audio/bin/qev_audio_srv/avrcp/avrcp_controller_profile.h"
#include "win_audio/bin/qev_audio_srv/avrcp/avrcp_test_fixture.h"
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"

namespace {

namespace peers = plat::bt_peer_interfaces;
constexpr uint64_t kPhone = 0x0022D0C1A2B3ull;

class QuietParent : public _QevPnPManager::Parent {
 public:
  uint32_t SetProfileMask() override { return 0; }
  uint16_t RoleMask() override { return 0; }
  std::atomic<bool>& AllowSinkProfileFlag() override { return allowSink_; }

 private:
  std::atomic<bool> allowSink_{true};
};

TEST(AvrcpPnPTest, TheManagerMakesAControllerPerTargetInterfaceAndShutsItDown) {
  plat::paths::ScopedTempRoot root;
  RegisterAvrcpControllerProfileClass();
  QuietParent parent;
  avrcp_test::NullRecipient recipient;
  auto manager = std::make_unique<_QevPnPManager>();
  ASSERT_EQ(manager->Initialize(&recipient, &parent), 0u);

  // The phone's remote-control target arrives; the service hands the
  // arrival to the manager.
  auto phone = peers::PeerInterfaces::Appear({kPhone, u"Phone", {peers::kAvrcpTarget}});
  ASSERT_TRUE(phone);
  auto driver = phone->Driver(peers::kAvrcpTarget);
  ASSERT_TRUE(driver);
  plat::service::DeviceBroadcast arrival;
  arrival.device_type = plat::service::DBT_DEVTYP_DEVICEINTERFACE;
  arrival.name = phone->Path(peers::kAvrcpTarget);
  manager->HandleEventDeviceArrival(&arrival, &recipient);
  auto controller = std::dynamic_pointer_cast<AvrcpControllerProfile>(
      manager->GetProfileInstance(kPhone, Guid::FromShort(0x110F)));
  ASSERT_TRUE(controller);
  EXPECT_TRUE(controller->Initialized());
  EXPECT_EQ(controller->AvrcpGetConnState(), AVRCP_CONN_STATE_DISCONNECTED);
  EXPECT_EQ(driver->Peer().RegisteredPsms().count(QEV_PSM_AVCTP), 1u);
  // Initialize asked for the channel.
  ASSERT_TRUE(driver->Peer().WaitChannelRequest().has_value());

  plat::service::DeviceBroadcast departing;
  departing.device_type = plat::service::DBT_DEVTYP_DEVICEINTERFACE;
  departing.name = arrival.name;
  manager->ShutdownAvrcp(&departing);
  EXPECT_EQ(manager->GetProfileInstance(kPhone, Guid::FromShort(0x110F)), nullptr);
  EXPECT_FALSE(controller->Initialized());
  EXPECT_EQ(driver->Peer().RegisteredPsms().count(QEV_PSM_AVCTP), 0u);

  controller.reset();
  manager.reset();
  phone.reset();
  _QevPnPManager::UnregisterProfileClass(kPnPKindAvrcpController);
}

}  // namespace
