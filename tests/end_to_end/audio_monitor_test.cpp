// The audio monitor program as a user runs it, beside the service program:
// its settings and shortcut kept across starts, one monitor per user, the
// monitor started before or after the service, the notice recorded once for
// a device whose endpoint reports aptX in use (and not at all when the user
// turned it off for that device), and bad values in the store survived.
//
// The endpoints and their aptX-in-use events come from the service's audio
// driver when phones played by peer_sim configure aptX, or are written here
// the way that driver publishes them (platform/interfaces/bt_audio_endpoints.h).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/interfaces/bt_audio_endpoints.h"
#include "platform/os/bytes.h"
#include "platform/os/registry.h"
#include "platform/shell/shell.h"
#include "platform/shell/window.h"
#include "tests/end_to_end/service_program.h"

#if !defined(QEV_AUDIO_MON_PROGRAM) || !defined(QEV_PEER_SIM_SCRIPTS)
#error "needs QEV_AUDIO_MON_PROGRAM and QEV_PEER_SIM_SCRIPTS"
#endif

namespace qev_testing {
namespace {

namespace reg = plat::registry;
namespace ep = qev_audio_endpoints;

constexpr uint64_t kPhone = 0xA1B2C3D4E5F6;
constexpr uint64_t kHeadset = 0x001122334455;
constexpr const char* kPhoneNotice = "notice shown for A1:B2:C3:D4:E5:F6";
constexpr const char* kHeadsetNotice = "notice shown for 00:11:22:33:44:55";
constexpr uint64_t kAptxPhone = 0x112233445578;
constexpr const char* kAptxPhoneNotice = "notice shown for 11:22:33:44:55:78";
constexpr const char* kTabletNotice = "notice shown for 66:55:44:33:22:11";

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class AudioMonitorTest : public ServiceProgramTest {
 protected:
  void SetUp() override {
    ServiceProgramTest::SetUp();
    store_ = reg::Store::AtDirectory(state_root_);
  }

  void TearDown() override {
    for (auto& m : monitors_) {
      if (m) m->Terminate();
    }
    for (auto& p : phones_) p->Terminate();
    phones_.clear();
    ServiceProgramTest::TearDown();
  }

  ChildProcess& StartMonitor() {
    monitors_.push_back(std::make_unique<ChildProcess>(
        QEV_AUDIO_MON_PROGRAM, std::vector<std::string>{},
        EnvironmentWith({"QEV_ROOT=" + state_root_, "QEV_RUNTIME_DIR=" + runtime_dir_,
                         "QEV_DEBUG_OUTPUT=stderr",
                         // No desktop here: the notice is recorded only.
                         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_dir_ + "/no-bus"})));
    EXPECT_TRUE(monitors_.back()->started());
    return *monitors_.back();
  }

  // Closes the monitor's window as the desktop does at logoff.
  void CloseMonitor(ChildProcess& monitor) {
    int64_t result = -1;
    ASSERT_EQ(
        0u, plat::shell::SendWindowMessage("qevaudiom_cn", {plat::shell::WM_CLOSE, 0, std::nullopt},
                                           &result, kChildBoundMs));
    EXPECT_EQ(0, result);
    EXPECT_EQ(0, monitor.Wait()) << monitor.output();
  }

  reg::Key Settings() {
    reg::Key key;
    EXPECT_EQ(0u, store_->CreateKey(reg::Root::CurrentUser, "Software\\Zelta\\Vesk",
                                    reg::KEY_ALL_ACCESS, &key));
    return key;
  }

  std::vector<std::wstring> RecordedDevices() {
    std::vector<std::wstring> devices;
    for (const auto& t : plat::shell::StateRootShell()->ShownToasts()) devices.push_back(t.device);
    return devices;
  }

  std::string ShortcutPath() const {
    return state_root_ + "/appdata/Microsoft/Windows/Start Menu/Programs/Qev Audio Monitor.lnk";
  }

  // Turns the notice off for a device, as the user does by clicking it.
  void TurnOff(uint64_t address) {
    uint8_t off[7];
    for (int i = 0; i < 6; ++i) off[i] = static_cast<uint8_t>(address >> (40 - 8 * i));
    off[6] = 0;
    ASSERT_EQ(0u, Settings().SetValue("KnownDevice0", reg::REG_BINARY, off, sizeof off));
  }

  // A phone on the air that streams aptX to the service's audio sink (the
  // shipped script); it stays there until the test ends.
  void StartAptxPhone(const std::string& address, const std::string& name) {
    std::ifstream file(std::string(QEV_PEER_SIM_SCRIPTS) + "/a2dp_phone_aptx.txt");
    std::stringstream script;
    script << file.rdbuf();
    ASSERT_FALSE(script.str().empty());
    // Should its standard input end at once, it waits here for a link that
    // never comes.
    phones_.push_back(StartPeer(script.str() + "timeout 60000\nlisten 9\naccept 9\n",
                                {"--address", address, "--name", name, "--record", "110A=1"}));
    ASSERT_TRUE(phones_.back()->started());
  }

  std::shared_ptr<reg::Store> store_;
  std::vector<std::unique_ptr<ChildProcess>> monitors_;
  std::vector<std::unique_ptr<peer_sim_testing::PeerProcess>> phones_;
};

// The whole road: the service's audio sink accepts the phone's aptX
// configuration, the audio driver raises its event on the phone's endpoint,
// the monitor shows one notice naming the phone.
TEST_F(AudioMonitorTest, APhoneThatConfiguresAptxGetsOneNoticeNamingIt) {
  ChildProcess& monitor = StartMonitor();
  ASSERT_TRUE(monitor.WaitForOutput("window ready; 0 audio endpoint(s) open")) << monitor.output();
  StartService();
  StartAptxPhone("11:22:33:44:55:78", "aptX Phone");
  ASSERT_TRUE(monitor.WaitForOutput(kAptxPhoneNotice)) << monitor.output() << ServiceOutput();
  ASSERT_TRUE(service_->WaitForOutput("Sent a stream started event")) << ServiceOutput();
  CloseMonitor(monitor);
  EXPECT_EQ((std::vector<std::wstring>{L"aptX Phone (11:22:33:44:55:78)"}), RecordedDevices());
  EXPECT_EQ(1u, Occurrences(monitor.output(), "notice shown for"));

  // The phone leaves: its endpoint is withdrawn before the service drops
  // its profile, so the next monitor finds none.
  phones_.back()->Terminate();
  ASSERT_TRUE(phones_.back()->Wait());
  ASSERT_TRUE(service_->WaitForOutput("Found the profile, removing it")) << ServiceOutput();
  ChildProcess& again = StartMonitor();
  ASSERT_TRUE(again.WaitForOutput("window ready; 0 audio endpoint(s) open")) << again.output();
  CloseMonitor(again);
}

// The phone whose notice the user turned off configures aptX first; once
// the second phone's notice is out, the first phone's event has been
// handled as well.
TEST_F(AudioMonitorTest, APhoneTurnedOffGetsNoNoticeWhileTheNextOneDoes) {
  TurnOff(kAptxPhone);
  StartService();
  ChildProcess& monitor = StartMonitor();
  ASSERT_TRUE(monitor.WaitForOutput("window ready; 0 audio endpoint(s) open")) << monitor.output();
  StartAptxPhone("11:22:33:44:55:78", "aptX Phone");
  // Its OPEN follows the configuration's accept, which raised the event.
  ASSERT_TRUE(service_->WaitForOutput("Sent a connected event")) << ServiceOutput();
  StartAptxPhone("66:55:44:33:22:11", "Tablet");
  ASSERT_TRUE(monitor.WaitForOutput(kTabletNotice)) << monitor.output() << ServiceOutput();
  CloseMonitor(monitor);
  EXPECT_EQ(std::string::npos, monitor.output().find(kAptxPhoneNotice)) << monitor.output();
  EXPECT_EQ((std::vector<std::wstring>{L"Tablet (66:55:44:33:22:11)"}), RecordedDevices());
}

TEST_F(AudioMonitorTest, StartedBeforeTheServiceItHearsEndpointsThatArriveLater) {
  ChildProcess& monitor = StartMonitor();
  ASSERT_TRUE(monitor.WaitForOutput("window ready; 0 audio endpoint(s) open")) << monitor.output();
  StartService();

  const std::string phone = ep::EndpointPath(kPhone);
  ASSERT_EQ(0u, ep::Publish(*store_, phone, "Pixel Phone", kPhone));
  ASSERT_EQ(0u, ep::RaiseAptxInUse(*store_, phone, kPhone));
  ASSERT_TRUE(monitor.WaitForOutput(kPhoneNotice)) << monitor.output();
  EXPECT_TRUE(monitor.WaitForOutput("desktop notification skipped")) << monitor.output();
  EXPECT_EQ((std::vector<std::wstring>{L"Pixel Phone (A1:B2:C3:D4:E5:F6)"}), RecordedDevices());
  const auto toast = plat::shell::StateRootShell()->ShownToasts().at(0);
  EXPECT_EQ(L"Zelta.QevAudio", toast.app_id);
  EXPECT_EQ(L"You are now using aptX\u00ae", toast.lines[0]);
  CloseMonitor(monitor);
}

TEST_F(AudioMonitorTest, StartedAfterTheServiceItOpensThePresentEndpoints) {
  StartService();
  const std::string phone = ep::EndpointPath(kPhone);
  ASSERT_EQ(0u, ep::Publish(*store_, phone, "Pixel Phone", kPhone));
  ChildProcess& monitor = StartMonitor();
  ASSERT_TRUE(monitor.WaitForOutput("window ready; 1 audio endpoint(s) open")) << monitor.output();
  ASSERT_EQ(0u, ep::RaiseAptxInUse(*store_, phone, kPhone));
  ASSERT_TRUE(monitor.WaitForOutput(kPhoneNotice)) << monitor.output();
  EXPECT_EQ(1u, RecordedDevices().size());
  CloseMonitor(monitor);
}

TEST_F(AudioMonitorTest, ADeviceTurnedOffGetsNoNoticeWhileOthersDo) {
  TurnOff(kPhone);
  StartService();
  const std::string phone = ep::EndpointPath(kPhone);
  const std::string headset = ep::EndpointPath(kHeadset);
  ASSERT_EQ(0u, ep::Publish(*store_, phone, "Pixel Phone", kPhone));
  ASSERT_EQ(0u, ep::Publish(*store_, headset, "Headset", kHeadset));
  ChildProcess& monitor = StartMonitor();
  ASSERT_TRUE(monitor.WaitForOutput("window ready; 2 audio endpoint(s) open")) << monitor.output();

  // The phone's event first; once the headset's notice is out, the
  // phone's has been handled too.
  ASSERT_EQ(0u, ep::RaiseAptxInUse(*store_, phone, kPhone));
  ASSERT_EQ(0u, ep::RaiseAptxInUse(*store_, headset, kHeadset));
  ASSERT_TRUE(monitor.WaitForOutput(kHeadsetNotice)) << monitor.output();
  EXPECT_FALSE(monitor.output().find(kPhoneNotice) != std::string::npos);
  EXPECT_EQ((std::vector<std::wstring>{L"Headset (00:11:22:33:44:55)"}), RecordedDevices());
  CloseMonitor(monitor);
}

TEST_F(AudioMonitorTest, ASecondStartFindsItsSettingsAndShortcutAndOnlyOneRunsAtATime) {
  ChildProcess& first = StartMonitor();
  ASSERT_TRUE(first.WaitForOutput("window ready")) << first.output();
  ChildProcess& second = StartMonitor();
  EXPECT_EQ(0, second.Wait()) << second.output();
  EXPECT_NE(std::string::npos, second.output().find("another monitor runs"));
  CloseMonitor(first);

  plat::shell::Shortcut link;
  ASSERT_EQ(0u, plat::shell::StateRootShell()->LoadShortcut(ShortcutPath(), &link));
  EXPECT_EQ(std::string(QEV_AUDIO_MON_PROGRAM), link.target);
  EXPECT_EQ(1u, link.start_pin_option);
  EXPECT_EQ(L"Zelta.QevAudio", link.app_id);
  struct stat before {};
  ASSERT_EQ(0, ::stat(ShortcutPath().c_str(), &before));
  ASSERT_EQ(0u, Settings().SetDword("EnableNotification", 0));

  ChildProcess& again = StartMonitor();
  ASSERT_TRUE(again.WaitForOutput("window ready")) << again.output();
  const std::string phone = ep::EndpointPath(kPhone);
  ASSERT_EQ(0u, ep::Publish(*store_, phone, "Pixel Phone", kPhone));
  CloseMonitor(again);
  struct stat after {};
  ASSERT_EQ(0, ::stat(ShortcutPath().c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino) << "the shortcut was kept, not written again";
  uint32_t enable = 1;
  ASSERT_EQ(0u, Settings().QueryDword("EnableNotification", &enable));
  EXPECT_EQ(0u, enable);
  EXPECT_TRUE(RecordedDevices().empty());
}

TEST_F(AudioMonitorTest, BadValuesInTheStoreAreTracedAndSurvived) {
  auto key = Settings();
  key.SetString("EnableNotification", "\xff\xfe");
  const uint8_t long_value[40] = {1};
  key.SetValue("KnownDevice0", reg::REG_BINARY, long_value, sizeof long_value);
  key.SetValue("KnownDevice1", reg::REG_BINARY, nullptr, 0);
  reg::Key asset;
  ASSERT_EQ(0u, store_->CreateKey(reg::Root::LocalMachine, "Software\\Wow6432Node\\Zelta\\Vesk",
                                  reg::KEY_ALL_ACCESS, &asset));
  asset.SetString("AssetPath", "/opt/\xC0\xAFlogo.png");
  const std::string phone = ep::EndpointPath(kPhone);
  ASSERT_EQ(0u, ep::Publish(*store_, phone, std::string(5000, 'N') + "\xE2\x82", kPhone));
  reg::Key broken;
  ASSERT_EQ(0u, store_->CreateKey(reg::Root::LocalMachine,
                                  std::string(QEV_AUDIO_ENDPOINTS_KEY) + "\\broken",
                                  reg::KEY_ALL_ACCESS, &broken));
  broken.SetQword(QEV_ENDPOINT_VALUE_PATH, 1);

  StartService();
  ChildProcess& monitor = StartMonitor();
  ASSERT_TRUE(monitor.WaitForOutput("window ready; 1 audio endpoint(s) open")) << monitor.output();
  const std::string out = monitor.output();
  EXPECT_NE(std::string::npos, out.find("EnableNotification unreadable"));
  EXPECT_NE(std::string::npos, out.find("\"KnownDevice0\" of 40 bytes skipped"));
  EXPECT_NE(std::string::npos, out.find("\"KnownDevice1\" of 0 bytes skipped"));
  EXPECT_NE(std::string::npos, out.find("without a path skipped"));
  EXPECT_NE(std::string::npos, out.find("cut or mended"));

  // Notices are off until the first timer reads the setting again; a
  // notice asked for by another program still goes through that path.
  std::vector<uint8_t> copy(8);
  plat::bytes::StoreLe64(copy.data(), 1);
  int64_t result = -1;
  ASSERT_EQ(0u, plat::shell::SendWindowMessage("qevaudiom_cn", {plat::shell::WM_COPYDATA, 0, copy},
                                               &result, kChildBoundMs));
  EXPECT_EQ(0, result);
  CloseMonitor(monitor);
  EXPECT_TRUE(RecordedDevices().empty());
}

}  // namespace
}  // namespace qev_testing
