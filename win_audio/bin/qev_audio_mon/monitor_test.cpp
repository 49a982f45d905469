/*
 * Drives a whole monitor against an in-memory registry store and an in-memory shell, without its
 * message loop. A test publishes endpoints or raises events in the store, then calls WatchDevices
 * or MonitorWndProc by hand where the loop would, and reads the outcome from the shell's list of
 * shown toasts. Store and shell belong to the fixture, so monitors started one after another in a
 * test share settings and toasts. After a shown notice, a kToastTimerId message has to be
 * delivered before the next notice can appear.
 */
#include "win_audio/bin/qev_audio_mon/monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/interfaces/bt_audio_endpoints.h"
#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"
#include "platform/os/paths.h"
#include "platform/os/text.h"
#include "platform/os/win_errors.h"

namespace qev_audio_mon {
namespace {

namespace reg = plat::registry;
namespace ep = qev_audio_endpoints;
using plat::shell::Message;

constexpr uint64_t kA = 0xA1B2C3D4E5F6;
constexpr uint64_t kB = 0x001122334455;

// A copy-data structure with no bytes after dwData, least significant byte first: id 1 gives 01
// followed by seven zero bytes.
std::vector<uint8_t> CopyData(uint64_t id) {
  std::vector<uint8_t> data(8);
  plat::bytes::StoreLe64(data.data(), id);
  return data;
}

class MonitorTest : public ::testing::Test {
 protected:
  std::unique_ptr<_monitor> Start(const std::string& program = "/nowhere/qev_audio_mon") {
    auto m = std::make_unique<_monitor>(_monitor::Options{store_, shell_, program, nullptr});
    EXPECT_EQ(0, m->Start());
    return m;
  }
  // Device strings in the order of the shell's list; a notice without a device contributes an
  // empty string.
  std::vector<std::wstring> ShownDevices() const {
    std::vector<std::wstring> out;
    for (const auto& t : shell_->ShownToasts()) out.push_back(t.device);
    return out;
  }

  // Declared first, so it is constructed before the store and the shell and destroyed after them.
  plat::paths::ScopedTempRoot root_;
  std::shared_ptr<reg::Store> store_ = reg::Store::InMemory();
  std::shared_ptr<plat::shell::MemoryShell> shell_ = std::make_shared<plat::shell::MemoryShell>();
};

TEST_F(MonitorTest, AtStartOnlyDescribedA2dpSinkEndpointsAreOpenedAndTheirAddressesKnown) {
  const std::string phone = ep::EndpointPath(kA);
  const std::string speakers = "\\\\?\\HDAUDIO#speaker#Wave";
  // This path carries the A2DP sink UUID, so only the description deleted below keeps the endpoint
  // from being opened. The speakers are the opposite case: described, but not on a Bluetooth path.
  const std::string nameless = std::string("\\\\?\\BTHENUM#") + QEV_A2DP_SINK_UUID_TEXT + "#x";
  ASSERT_EQ(0u, ep::Publish(*store_, phone, "Phone", kA));
  ASSERT_EQ(0u, ep::Publish(*store_, speakers, "Speakers", kB));
  ASSERT_EQ(0u, ep::Publish(*store_, nameless, "Headset", kB));
  reg::Key key;
  ASSERT_EQ(0u,
            store_->OpenKey(reg::Root::LocalMachine,
                            std::string(QEV_AUDIO_ENDPOINTS_KEY) + "\\" + ep::SubkeyOf(nameless),
                            reg::KEY_ALL_ACCESS, &key));
  ASSERT_EQ(0u, key.DeleteValue(QEV_ENDPOINT_VALUE_DESCRIPTION));

  auto m = Start();
  ASSERT_EQ(1u, m->devices().size());
  EXPECT_TRUE(m->devices().at(phone)->is_open());
  // The start-up records the opened endpoint's address with flag true, before any event names it.
  EXPECT_EQ((std::map<uint64_t, bool>{{kA, true}}), m->notifier()->DeviceFlagsCopy());
  EXPECT_TRUE(shell_->ShownToasts().empty());
}

TEST_F(MonitorTest, AptxEventsOnOpenedEndpointsShowOneNoticeNamingTheDevice) {
  const std::string phone = ep::EndpointPath(kA);
  // 0xFF is not valid UTF-8, so the name must reach the notice with U+FFFD in its place.
  ASSERT_EQ(0u, ep::Publish(*store_, phone, "Phone \xFF", kA));
  auto m = Start();

  ASSERT_EQ(0u, ep::RaiseAptxInUse(*store_, phone, kA));
  // Raising the event only changes the store; the watch is what turns it into a notice.
  m->WatchDevices();
  EXPECT_EQ((std::vector<std::wstring>{L"Phone \uFFFD (A1:B2:C3:D4:E5:F6)"}), ShownDevices());
  EXPECT_EQ(DefaultTexts()[0], shell_->ShownToasts()[0].lines[0]);
  m->WatchDevices();
  EXPECT_EQ(1u, shell_->ShownToasts().size()) << "one notice per event";

  // A later endpoint is opened on arrival only when its path holds "Wave".
  const std::string headset = ep::EndpointPath(kB);
  const std::string topology = "\\\\?\\BTHENUM#other#Topology";
  ASSERT_EQ(0u, ep::Publish(*store_, headset, "Headset", kB));
  ASSERT_EQ(0u, ep::Publish(*store_, topology, "Other", 9));
  m->WatchDevices();
  ASSERT_EQ(2u, m->devices().size());
  EXPECT_EQ(0u, m->devices().at(headset)->address()) << "not queried on arrival";
  // The first notice switched further ones off. This timer step switches them on again, without
  // which the headset's event would show nothing.
  ASSERT_EQ(0u, m->MonitorWndProc(Message{plat::shell::WM_TIMER, kToastTimerId, std::nullopt}));
  ASSERT_EQ(0u, ep::RaiseAptxInUse(*store_, headset, kB));
  // The event on the unopened topology path adds no toast, so the total below is 2 and not 3.
  ASSERT_EQ(0u, ep::RaiseAptxInUse(*store_, topology, 9));
  m->WatchDevices();
  EXPECT_EQ(2u, shell_->ShownToasts().size());
  EXPECT_EQ(L"Headset (00:11:22:33:44:55)", ShownDevices().back());

  // Removal closes and forgets the endpoint.
  ASSERT_EQ(0u, ep::Withdraw(*store_, headset));
  m->WatchDevices();
  EXPECT_EQ(0u, m->devices().count(headset));
}

TEST_F(MonitorTest, TurnedOffDeviceGetsNoNoticeAndTheFlagSurvivesARestart) {
  const std::string phone = ep::EndpointPath(kA);
  ASSERT_EQ(0u, ep::Publish(*store_, phone, "Phone", kA));
  {
    // The inner block destroys the first monitor before the second one starts on the same store.
    auto m = Start();
    ASSERT_EQ(0u, ep::RaiseAptxInUse(*store_, phone, kA));
    m->WatchDevices();
    ASSERT_TRUE(shell_->Activate(0));  // the user turns the notice off
    // The timer step writes the changed flag to the store, where the next monitor's start-up loads
    // it.
    m->MonitorWndProc(Message{plat::shell::WM_TIMER, kToastTimerId, std::nullopt});
  }
  auto m = Start();
  EXPECT_EQ((std::map<uint64_t, bool>{{kA, false}}), m->notifier()->DeviceFlagsCopy());
  ASSERT_EQ(0u, ep::RaiseAptxInUse(*store_, phone, kA));
  m->WatchDevices();
  // The shell is shared, so the one toast counted here is the first monitor's.
  EXPECT_EQ(1u, shell_->ShownToasts().size());
}

TEST_F(MonitorTest, WindowMessagesGiveTheirResults) {
  auto m = Start();
  struct Case {
    Message message;
    int64_t result;
    size_t shown;
  };
  // One monitor handles all rows in order, and `shown` is the running total of toasts. Missing
  // data and three bytes are both too short for a structure, while id 2 is well formed but not
  // accepted. The row that shows a notice comes last, so every earlier row can expect 0.
  const Case cases[] = {
      {{plat::shell::WM_COPYDATA, 0, std::nullopt}, plat::E_INVALIDARG, 0},
      {{plat::shell::WM_COPYDATA, 0, std::vector<uint8_t>{1, 0, 0}}, plat::E_INVALIDARG, 0},
      {{plat::shell::WM_COPYDATA, 0, CopyData(2)}, plat::E_UNEXPECTED, 0},
      {{plat::shell::WM_DEVICECHANGE, DBT_DEVICEARRIVAL, std::nullopt}, plat::E_INVALIDARG, 0},
      {{plat::shell::WM_DEVICECHANGE, DBT_CUSTOMEVENT, CopyData(kA)}, 0, 0},
      {{plat::shell::WM_TIMER, 5, std::nullopt}, 0, 0},
      {{0x0400, 0, std::nullopt}, 0, 0},
      {{plat::shell::WM_COPYDATA, 0, CopyData(1)}, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, m->MonitorWndProc(c.message)) << std::hex << c.message.message;
    EXPECT_EQ(c.shown, shell_->ShownToasts().size()) << std::hex << c.message.message;
  }
  EXPECT_EQ(L"", shell_->ShownToasts().at(0).device) << "a notice without a device";
}

TEST_F(MonitorTest, TheImageComesFromAssetPathElseTheCurrentFolder) {
  auto m = Start();
  char cwd[4096];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
  m->MonitorShowNotification(std::nullopt, L"");
  reg::Key key;
  ASSERT_EQ(0u, store_->CreateKey(reg::Root::LocalMachine, kAssetKey, reg::KEY_ALL_ACCESS, &key));
  // Stored by its size alone, without a terminating NUL, so the reader has to take the length from
  // the value.
  const std::string unterminated = "/opt/qev/logo.png";
  key.SetValue(kAssetPath, reg::REG_SZ, reinterpret_cast<const uint8_t*>(unterminated.data()),
               static_cast<uint32_t>(unterminated.size()));
  // Needed between the calls, since each shown notice blocks the next one until the timer step.
  m->MonitorWndProc(Message{plat::shell::WM_TIMER, kToastTimerId, std::nullopt});
  m->MonitorShowNotification(std::nullopt, L"");
  key.SetString(kAssetPath, std::string(600, 'x'));  // too long for the value's buffer
  m->MonitorWndProc(Message{plat::shell::WM_TIMER, kToastTimerId, std::nullopt});
  m->MonitorShowNotification(std::nullopt, L"");

  const auto shown = shell_->ShownToasts();
  ASSERT_EQ(3u, shown.size());
  const std::wstring fallback = L"file://" + plat::text::FromUtf8(std::string(cwd) + "/logo.png");
  EXPECT_EQ(fallback, shown[0].image_src);
  EXPECT_EQ(L"file:///opt/qev/logo.png", shown[1].image_src);
  EXPECT_EQ(fallback, shown[2].image_src);
}

TEST_F(MonitorTest, TextsComeFromTheProgramsFolderElseTheProgramsOwn) {
  EXPECT_EQ(DefaultTexts(), Start()->texts());
  const std::string folder = root_.path() + "/bin";
  ASSERT_EQ(0, plat::paths::MakeDirs(folder, 0700));
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // monitor reads it. It mixes a CRLF ending, an invalid byte, a comment and an unknown ID, and
  // leaves out 103.
  std::ofstream(folder + "/" + kLocaleFile) << "101=Eins\r\n102=Zwei \xFF\n# comment\n999=x\n";
  // The texts are copied here because the temporary monitor is gone after this statement.
  const auto texts = Start(folder + "/qev_audio_mon")->texts();
  EXPECT_EQ(L"Eins", texts[0]);
  EXPECT_EQ(L"Zwei \uFFFD", texts[1]);
  EXPECT_EQ(DefaultTexts()[2], texts[2]);
  // A text of 1000 characters is cut to 259.
  EXPECT_EQ(259u, ParseLocaleTexts("103=" + std::string(1000, 'y'))[2].size());
}

TEST_F(MonitorTest, ASecondMonitorEndsAtOnceWithZero) {
  // Must stay alive through the test, as the second monitor gives way only to a running one.
  auto first = Start();
  plat::debug_output::Capture capture;
  EXPECT_EQ(0, MonitorMain({store_, shell_, "/x", nullptr}));
  EXPECT_TRUE(capture.Contains("another monitor runs"));
  EXPECT_FALSE(capture.Contains("window ready"));
}

}  // namespace
}  // namespace qev_audio_mon
