/*
 * Exercises the notifier alone, with an in-memory store and shell and a timer owner that only
 * remembers which timers are armed. No time passes: a test calls TimerStep itself to stand for the
 * end of the 7 seconds. Most tests prepare values through Settings, start a notifier on them,
 * raise a notice with Aptx and then compare the shown toasts with the stored bytes. Values that
 * Initialize should see have to be written before Start.
 */
#include "win_audio/bin/qev_audio_mon/notifier.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/os/debug_output.h"
#include "platform/os/win_errors.h"

namespace qev_audio_mon {
namespace {

namespace reg = plat::registry;

constexpr uint64_t kA = 0xA1B2C3D4E5F6;
constexpr uint64_t kB = 0x001122334455;

// Arming checks the period and adds the id; killing removes it and tells whether it was armed.
struct FakeTimers : TimerOwner {
  std::set<uint64_t> armed;
  void SetTimer(uint64_t id, uint32_t ms) override {
    EXPECT_EQ(kToastTimerMs, ms);
    armed.insert(id);
  }
  bool KillTimer(uint64_t id) override { return armed.erase(id) != 0; }
};

class NotifierTest : public ::testing::Test {
 protected:
  // Opens the same key as the notifier, creating it if needed, so values can be set before the
  // first Start and read back afterwards.
  reg::Key Settings() {
    reg::Key key;
    EXPECT_EQ(0u,
              store_->CreateKey(reg::Root::CurrentUser, kSettingsKey, reg::KEY_ALL_ACCESS, &key));
    return key;
  }
  std::unique_ptr<_notifier> Start() {
    auto n = std::make_unique<_notifier>(store_, shell_, &timers_, "/opt/qev/qev_audio_mon");
    EXPECT_EQ(0u, n->Initialize());
    return n;
  }
  uint32_t Aptx(_notifier& n, std::optional<uint64_t> address) {
    return n.ShouldShow(L"/opt/logo.png", L"t1", L"t2", L"t3", address, L"Phone");
  }
  // Returns an empty vector for a missing value as well as for one without data.
  std::vector<uint8_t> Binary(const std::string& name) {
    uint8_t data[64];
    uint32_t type = 0, length = sizeof data;
    if (Settings().QueryValue(name, &type, data, &length) != 0) return {};
    return {data, data + length};
  }

  std::shared_ptr<reg::Store> store_ = reg::Store::InMemory();
  std::shared_ptr<plat::shell::MemoryShell> shell_ = std::make_shared<plat::shell::MemoryShell>();
  FakeTimers timers_;
};

TEST_F(NotifierTest, FirstRunCreatesSettingsShowsOnceAndStoresTheDeviceAtTheTimer) {
  auto n = Start();
  uint32_t enable = 0;
  ASSERT_EQ(0u, Settings().QueryDword(kEnableNotification, &enable));
  EXPECT_EQ(1u, enable);

  ASSERT_EQ(0u, Aptx(*n, kA));
  ASSERT_EQ(1u, shell_->ShownToasts().size());
  const auto toast = shell_->ShownToasts()[0];
  EXPECT_EQ(L"Zelta.QevAudio", toast.app_id);
  EXPECT_EQ(L"file:///opt/logo.png", toast.image_src);
  EXPECT_EQ(L"Phone (A1:B2:C3:D4:E5:F6)", toast.device);
  EXPECT_EQ(L"t3", toast.lines[2]);
  EXPECT_TRUE(timers_.armed.count(kToastTimerId));

  // Blocked because the first notice set the in-memory setting to 0; the stored EnableNotification
  // is still 1.
  Aptx(*n, kA);  // within the 7 seconds: nothing more
  EXPECT_EQ(1u, shell_->ShownToasts().size());
  EXPECT_TRUE(Binary("KnownDevice0").empty()) << "flags reach the store at the timer";
  ASSERT_EQ(0u, n->TimerStep());
  EXPECT_FALSE(timers_.armed.count(kToastTimerId));
  // Six address bytes, most significant first, then the flag 1, as the toast has not been
  // answered.
  EXPECT_EQ((std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 1}), Binary("KnownDevice0"));
  Aptx(*n, kA);
  EXPECT_EQ(2u, shell_->ShownToasts().size());
}

TEST_F(NotifierTest, TheToastsAnswerSetsTheDevicesFlag) {
  struct Case {
    const char* answer;
    bool shown_again;
  };
  for (const Case c : {Case{"activate", false}, Case{"dismiss", true}, Case{"fail", true}}) {
    SCOPED_TRACE(c.answer);
    // A fresh shell and store for each answer, so toast 0 and KnownDevice0 belong to the current
    // case.
    shell_ = std::make_shared<plat::shell::MemoryShell>();
    store_ = reg::Store::InMemory();
    auto n = Start();
    ASSERT_EQ(0u, Aptx(*n, kA));
    const std::string answer = c.answer;
    if (answer == "activate") shell_->Activate(0);
    if (answer == "dismiss") shell_->Dismiss(0);
    if (answer == "fail") shell_->Fail(0);
    // Writes the answered flag to the store and lets notices through again; both checks below
    // depend on it.
    ASSERT_EQ(0u, n->TimerStep());
    // Byte 6 is the flag, after the six address bytes.
    EXPECT_EQ(c.shown_again ? 1 : 0, Binary("KnownDevice0").at(6));
    Aptx(*n, kA);
    EXPECT_EQ(c.shown_again ? 2u : 1u, shell_->ShownToasts().size());
    // Ends the block left by the second toast in the dismiss and fail cases, so kB is judged by
    // its own flag. The totals are then 2 after activate and 3 after the others.
    n->TimerStep();
    Aptx(*n, kB);  // another device still gets its notice
    EXPECT_EQ(c.shown_again ? 3u : 2u, shell_->ShownToasts().size());
  }
}

TEST_F(NotifierTest, EnableNotificationZeroShowsNothingButRecordsDevices) {
  Settings().SetDword(kEnableNotification, 0);
  auto n = Start();
  EXPECT_EQ(0u, Aptx(*n, kA));
  EXPECT_EQ(0u, Aptx(*n, std::nullopt));
  EXPECT_TRUE(shell_->ShownToasts().empty());
  // The device is recorded with flag true although the global setting kept its notice back.
  EXPECT_EQ((std::map<uint64_t, bool>{{kA, true}}), n->DeviceFlagsCopy());
}

TEST_F(NotifierTest, BadStoredSettingsAreTracedAndSkipped) {
  plat::debug_output::Capture capture;
  auto key = Settings();
  key.SetString(kEnableNotification, "yes");  // wrong type: off until a timer reads it
  // Flag 0 with kB's address; stored below under "OldKnownDevice7", it is the only record that
  // loads.
  const uint8_t good[7] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0};
  const uint8_t long_value[9] = {1, 2, 3, 4, 5, 6, 1, 9, 9};
  const uint8_t short_value[3] = {1, 2, 3};
  key.SetValue("KnownDevice0", reg::REG_BINARY, long_value, sizeof long_value);
  key.SetValue("KnownDevice1", reg::REG_BINARY, short_value, sizeof short_value);
  key.SetValue("KnownDevice2", reg::REG_BINARY, nullptr, 0);
  key.SetString("KnownDevice3", "\xff\xfe not an address");
  key.SetValue("OldKnownDevice7", reg::REG_BINARY, good, sizeof good);
  // The stem sits behind 300 other characters and is followed by a control character, so the name
  // still matches and has to be made printable for the trace.
  key.SetValue(std::string(300, 'x') + "KnownDevice\x01", reg::REG_BINARY, short_value, 3);

  auto n = Start();
  EXPECT_EQ(0u, n->enable_notification());
  EXPECT_TRUE(capture.Contains("EnableNotification unreadable"));
  // The four are the values of 9, 3 and 0 bytes and the one with the long name. KnownDevice3 is a
  // string, so it is passed over without a trace.
  EXPECT_EQ(4u, capture.Count("bytes skipped"));
  EXPECT_TRUE(capture.Contains("xxx...\" of 3 bytes")) << "an overlong name is cut";
  EXPECT_EQ((std::map<uint64_t, bool>{{kB, false}}), n->DeviceFlagsCopy())
      << "values after a bad one still load";
  EXPECT_EQ(0u, Aptx(*n, kB));
  EXPECT_TRUE(shell_->ShownToasts().empty());
}

TEST_F(NotifierTest, SaveWritesAscendingAddressesAndRemovesEveryOlderKnownDeviceValue) {
  auto key = Settings();
  // Stored under two names below, but both hold the same address, so loading makes one entry of
  // them.
  const uint8_t old[7] = {9, 9, 9, 9, 9, 9, 1};
  key.SetValue("OldKnownDevice7", reg::REG_BINARY, old, sizeof old);
  key.SetValue("KnownDevice5", reg::REG_BINARY, old, sizeof old);
  key.SetString("KnownDeviceNote", "kept: not binary");
  auto n = Start();
  // The higher address is added first, to show that the saved order comes from the addresses and
  // not from the calls.
  n->LookupOrAddDevice(kA);
  n->LookupOrAddDevice(kB);
  ASSERT_EQ(0u, n->SaveKnownDevices());

  std::vector<std::string> names;
  for (uint32_t i = 0;; ++i) {
    std::string name;
    if (Settings().EnumValue(i, &name) != 0) break;
    names.push_back(name);
  }
  // Sorted so that the comparison does not depend on the enumeration order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"EnableNotification", "KnownDevice0", "KnownDevice1",
                                      "KnownDevice2", "KnownDeviceNote"}),
            names);
  // 0x001122334455 is the lowest address, followed by 0x090909090909 from the old values and then
  // 0xA1B2C3D4E5F6.
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 1}), Binary("KnownDevice0"));
  EXPECT_EQ((std::vector<uint8_t>{9, 9, 9, 9, 9, 9, 1}), Binary("KnownDevice1"));
  EXPECT_EQ((std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 1}), Binary("KnownDevice2"));
}

TEST_F(NotifierTest, AFailedShowRereadsTheSettingAndArmsNoTimer) {
  auto n = Start();
  shell_->SetShowResult(plat::E_FAIL);
  EXPECT_EQ(plat::E_FAIL, Aptx(*n, kA));
  // ShowToast sets this to 0 before it calls the shell, so 1 proves that the stored setting was
  // read again.
  EXPECT_EQ(1u, n->enable_notification());
  EXPECT_TRUE(timers_.armed.empty());
  // kB is new and notices are on, so the call gets as far as ShowToast, where the empty path ends
  // it before the shell is asked.
  EXPECT_EQ(plat::E_FAIL, n->ShouldShow(L"", L"", L"", L"", kB, L"")) << "no image path";
}

TEST_F(NotifierTest, ShortcutIsCreatedOnceWithTheApplicationIdentity) {
  auto n = Start();
  const std::string path = shell_->AppDataFolder() + kShortcutRelative;
  plat::shell::Shortcut link;
  ASSERT_EQ(0u, shell_->LoadShortcut(path, &link));
  EXPECT_EQ((plat::shell::Shortcut{"/opt/qev/qev_audio_mon", "", 1, L"Zelta.QevAudio"}), link);
  // Saving would fail from here on, so the success below shows that the existing shortcut ends the
  // call before a save.
  shell_->SetSaveResult(plat::E_FAIL);
  EXPECT_EQ(0u, Start()->CreateStartMenuShortcut()) << "present: nothing to do";
  EXPECT_EQ(1u, shell_->ShortcutSaves());

  // A new shell has no shortcut yet, so Initialize gets as far as checking the program path and
  // returns the shortcut step's result.
  auto fresh = std::make_shared<plat::shell::MemoryShell>();
  _notifier nameless(store_, fresh, &timers_, "");
  EXPECT_EQ(ERROR_FUNCTION_FAILED, nameless.Initialize());
  fresh->SetSaveResult(plat::E_FAIL);
  // The nameless notifier saved nothing, so the shortcut is still absent and this one reaches the
  // failing save.
  _notifier failing(store_, fresh, &timers_, "/x");
  EXPECT_EQ(plat::E_FAIL, failing.Initialize());
}

TEST_F(NotifierTest, AToastAnsweredAfterTheNotifierEndedChangesNothing) {
  auto n = Start();
  ASSERT_EQ(0u, Aptx(*n, kA));
  // The destructor detaches the handler, so the answer below arrives at one that no longer refers
  // to the flags.
  n.reset();
  EXPECT_TRUE(shell_->Activate(0));
}

}  // namespace
}  // namespace qev_audio_mon
