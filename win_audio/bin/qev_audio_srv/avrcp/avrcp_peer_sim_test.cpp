// The remote-control controller with tools/peer_sim as the phone's target in
// another process: the phone accepts the controller's channel to PSM 0x17
// over the air's Unix sockets, answers its playback-status registration and
// its Play button.
#include <gtest/gtest.h>

#include "platform/bt/bt.h"
#include "platform/os/paths.h"
#include "platform/sim/bt_air.h"
#include "platform/sim/bt_peer_interfaces.h"
#include "tools/peer_sim/peer_process.h"
#include "win_audio/bin/qev_audio_srv/avrcp/avrcp_test_fixture.h"

#if defined(QEV_PEER_SIM_PATH) && defined(QEV_AVRCP_TARGET_SCRIPT)

namespace avrcp_test {
namespace {

namespace pi = plat::bt_peer_interfaces;
constexpr uint64_t kPhone = 0x112233445588ull;

TEST(AvrcpPeerSim, PhoneTargetInAnotherProcessTakesARegistrationAndAPassThrough) {
  plat::paths::ScopedTempRoot root;
  plat::bt::ResetWorld();
  plat::bt::AddRadio(0x0000AABBCCDDEEFFull, L"radio");
  // The air has to be running before the phone's process starts, since that process reaches this
  // one through its sockets.
  ASSERT_EQ(plat::bt_air::StartUnixAir(), 0);
  const std::wstring path = pi::InterfacePath(kPhone, pi::kAvrcpTarget);
  auto driver =
      drv::AddProfileInterface(pi::InterfaceClass(pi::kAvrcpTarget), path, kPhone, u"Phone");
  ASSERT_TRUE(driver);

  BusRecorder bus;
  // Recording starts before the controller exists, so its early events are kept. WaitFor searches
  // the stored events, so one that arrived before the call still counts.
  bus.Start(kPhone);
  NullRecipient recipient;
  auto controller = std::make_shared<TestController>(path, &recipient);
  ASSERT_TRUE(controller->Initialize());
  // Capture begins before the phone starts, so the trace of its answer to Play is caught even if
  // it comes before the check below.
  plat::debug_output::Capture capture;
  // The address is kPhone written as text, byte by byte.
  peer_sim_testing::PeerProcess phone(QEV_PEER_SIM_PATH, QEV_AVRCP_TARGET_SCRIPT,
                                      {"--address", "11:22:33:44:55:88"});
  ASSERT_TRUE(phone.started());
  ASSERT_TRUE(bus.WaitFor(EVENT_MINOR_AVRCP_CONNECTED));
  ASSERT_TRUE(bus.WaitFor(EVENT_MINOR_AVRCP_PLAY_STATUS_CHANGED, AVRCP_PLAY_STATUS_PLAYING));
  EXPECT_TRUE(controller->Play());

  ASSERT_TRUE(phone.Wait());
  EXPECT_EQ(phone.ExitCode(), 0);
  // Type 0x9 is AVC_RTYPE_ACCEPTED, the phone's answer to the button.
  EXPECT_TRUE(capture.WaitFor("Opcode: PASS THROUGH, AVC Type: 0x9"));
  EXPECT_EQ(controller->AvrcpGetConnState(), AVRCP_CONN_STATE_CONNECTED);

  controller->Shutdown();
  controller.reset();
  // The bus holds a pointer to the recorder, so it must be unregistered before `bus` goes out of
  // scope.
  bus.Stop();
  plat::devio::RemoveInterface(path);
  plat::bt_air::StopUnixAir();
}

}  // namespace
}  // namespace avrcp_test

#endif
