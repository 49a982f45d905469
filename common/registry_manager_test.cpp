#include "common/registry_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/debug_trace.h"
#include "platform/os/debug_output.h"
#include "platform/os/paths.h"
#include "platform/os/win_errors.h"

namespace reg = plat::registry;

namespace {

constexpr uint32_t kDefault = 0xDEADBEEF;

class RegistryManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = DebugLevel;
    DebugLevel = 5;
    store_ = reg::Store::InMemory();
    RegistryManager::UseStore(store_);
  }
  void TearDown() override {
    RegistryManager::CleanUp();
    RegistryManager::UseStore(nullptr);
    DebugLevel = saved_level_;
  }

  // The settings key (or a subkey of it), opened directly on the store.
  reg::Key Settings(const std::string& subkey = "") {
    std::string path = RegistryManager::kSettingsKeyPath;
    if (!subkey.empty()) path += "\\" + subkey;
    reg::Key key;
    EXPECT_EQ(store_->CreateKey(reg::Root::LocalMachine, path, reg::KEY_ALL_ACCESS, &key),
              plat::ERROR_SUCCESS);
    return key;
  }
  bool SubkeyExists(const std::string& subkey) {
    reg::Key key;
    return store_->OpenKey(reg::Root::LocalMachine,
                           std::string(RegistryManager::kSettingsKeyPath) + "\\" + subkey,
                           reg::KEY_READ, &key) == plat::ERROR_SUCCESS;
  }
  static std::string Line(const std::string& text) {
    return std::string(DebugTraceModuleName()) + ": " + text;
  }

  uint32_t saved_level_ = 0;
  std::shared_ptr<reg::Store> store_;
  plat::debug_output::Capture capture_;
};

TEST_F(RegistryManagerTest, ReadKeyTakesOnlyFourByteValuesAndOtherwiseKeepsTheDefault) {
  reg::Key settings = Settings();
  const uint8_t four[] = {0x78, 0x56, 0x34, 0x12};
  const uint8_t two[] = {0x11, 0x22};
  const uint8_t eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(settings.SetValue("Dword", reg::REG_DWORD, four, 4), plat::ERROR_SUCCESS);
  ASSERT_EQ(settings.SetValue("Binary4", reg::REG_BINARY, four, 4), plat::ERROR_SUCCESS);
  ASSERT_EQ(settings.SetValue("Binary2", reg::REG_BINARY, two, 2), plat::ERROR_SUCCESS);
  ASSERT_EQ(settings.SetValue("Qword", reg::REG_QWORD, eight, 8), plat::ERROR_SUCCESS);
  ASSERT_EQ(settings.SetString("Text", "abcdef"), plat::ERROR_SUCCESS);
  ASSERT_EQ(settings.SetValue("Empty", reg::REG_DWORD, nullptr, 0), plat::ERROR_SUCCESS);

  struct Case {
    const char* name;
    bool ok;
    uint32_t expected;
    const char* trace;
  };
  const Case cases[] = {
      {"Dword", true, 0x12345678, "RegistryManager::ReadKey Read registry value: 0x12345678\n"},
      {"binary4", true, 0x12345678, "RegistryManager::ReadKey Read registry value: 0x12345678\n"},
      {"Absent", false, kDefault, "RegistryManager::ReadKey RegQueryValueExA failed with error: 0x2\n"},
      {"Qword", false, kDefault, "RegistryManager::ReadKey RegQueryValueExA failed with error: 0xea\n"},
      {"Text", false, kDefault, "RegistryManager::ReadKey RegQueryValueExA failed with error: 0xea\n"},
      {"Binary2", false, kDefault, "RegistryManager::ReadKey Return Value: 0x0"},
      {"Empty", false, kDefault, "RegistryManager::ReadKey Return Value: 0x0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    uint32_t value = kDefault;
    EXPECT_EQ(RegistryManager::Instance()->ReadKey(c.name, &value), c.ok);
    EXPECT_EQ(value, c.expected);
    EXPECT_TRUE(capture_.Contains(Line(c.trace)));
  }

  uint32_t value = kDefault;
  EXPECT_FALSE(RegistryManager::Instance()->ReadKey(nullptr, &value));
  EXPECT_FALSE(RegistryManager::Instance()->ReadKey("Dword", nullptr));
  EXPECT_TRUE(capture_.Contains(Line("RegistryManager::ReadKey Invalid parameters\n")));
}

TEST_F(RegistryManagerTest, TracesEntryResultAndExitAtLevelFour) {
  ASSERT_EQ(Settings().SetDword("DebugLevel", 7), plat::ERROR_SUCCESS);
  uint32_t value = 0;
  ASSERT_TRUE(RegistryManager::Instance()->ReadKey("DebugLevel", &value));
  EXPECT_EQ(capture_.Messages(),
            (std::vector<std::string>{Line("+RegistryManager::ReadKey: "),
                                      Line("RegistryManager::ReadKey Read registry value: 0x7\n"),
                                      Line("RegistryManager::ReadKey Return Value: 0x1"),
                                      Line("-RegistryManager::ReadKey: ")}));

  capture_.Clear();
  DebugLevel = 3;
  EXPECT_EQ(RegistryManager::Instance()->RemoveKey("Sub", "none"), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(capture_.Messages().empty());
  DebugLevel = 4;
  EXPECT_EQ(RegistryManager::Instance()->RemoveKey("Sub", "none"), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(capture_.Messages(),
            (std::vector<std::string>{Line("+RegistryManager::RemoveKey: "),
                                      Line("RegistryManager::RemoveKey Return Value: 0x2"),
                                      Line("-RegistryManager::RemoveKey: ")}));
}

TEST_F(RegistryManagerTest, WriteKeyWritesTheNamedDword) {
  RegistryManager* rm = RegistryManager::Instance();
  EXPECT_TRUE(rm->WriteKey("DefaultToSink", 1));
  EXPECT_TRUE(rm->WriteKey("DebugLevel", 4));
  EXPECT_FALSE(rm->WriteKey(nullptr, 4));
  reg::Key settings = Settings();
  uint32_t value = 0;
  EXPECT_EQ(settings.QueryDword("DefaultToSink", &value), plat::ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(settings.QueryDword("DebugLevel", &value), plat::ERROR_SUCCESS);
  EXPECT_EQ(value, 4u);
  EXPECT_TRUE(capture_.Contains(Line("RegistryManager::WriteKey Wrote registry value: 0x4\n")));
  value = 0;
  EXPECT_TRUE(rm->ReadKey("defaulttosink", &value));
  EXPECT_EQ(value, 1u);
}

TEST_F(RegistryManagerTest, ProcessWithoutWriteRightsStillReadsAndKeepsDefaults) {
  ASSERT_EQ(Settings().SetDword("DebugLevel", 4), plat::ERROR_SUCCESS);
  store_->SetReadOnly(reg::Root::LocalMachine, true);
  RegistryManager* rm = RegistryManager::Instance();
  uint32_t value = kDefault;
  EXPECT_TRUE(rm->ReadKey("DebugLevel", &value));
  EXPECT_EQ(value, 4u);
  value = kDefault;
  EXPECT_FALSE(rm->ReadKey("A2dpTestCase", &value));
  EXPECT_EQ(value, kDefault);

  EXPECT_FALSE(rm->WriteKey("DefaultToSink", 1));
  EXPECT_TRUE(
      capture_.Contains(Line("RegistryManager::WriteKey RegCreateKeyExA failed with error: 0x5\n")));
  EXPECT_EQ(rm->RemoveKey("ReservationList", "x"), plat::ERROR_ACCESS_DENIED);
  // A read after the failed write still works.
  EXPECT_TRUE(rm->ReadKey("DebugLevel", &value));

  // Without the settings key at all, a read fails and the default stays.
  RegistryManager::CleanUp();
  auto empty = reg::Store::InMemory();
  empty->SetReadOnly(reg::Root::LocalMachine, true);
  RegistryManager::UseStore(empty);
  value = kDefault;
  EXPECT_FALSE(RegistryManager::Instance()->ReadKey("DebugLevel", &value));
  EXPECT_EQ(value, kDefault);
  EXPECT_TRUE(
      capture_.Contains(Line("RegistryManager::ReadKey RegCreateKeyExA failed with error: 0x5\n")));
}

TEST_F(RegistryManagerTest, SubkeyWritesAndRemovals) {
  RegistryManager* rm = RegistryManager::Instance();
  const std::string device = "ReservationList\\0011223344556677";
  const uint32_t zero = 0;
#ifdef QEV_COMMON_CLIENT
  EXPECT_EQ(rm->WriteKey(device.c_str(), "00000010", &zero, 4, reg::REG_DWORD),
            plat::ERROR_SUCCESS);
  const uint8_t blob[] = {1, 2, 3};
  EXPECT_EQ(rm->WriteKey(device.c_str(), "blob", blob, 3, reg::REG_BINARY), plat::ERROR_SUCCESS);
  // Length 0 or no data writes nothing and succeeds.
  EXPECT_EQ(rm->WriteKey(device.c_str(), "nothing", blob, 0, reg::REG_BINARY),
            plat::ERROR_SUCCESS);
  EXPECT_EQ(rm->WriteKey("Fresh", "nothing", nullptr, 3, reg::REG_BINARY), plat::ERROR_SUCCESS);
  EXPECT_EQ(rm->WriteKey(nullptr, "n", blob, 3, reg::REG_BINARY), plat::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(rm->WriteKey(device.c_str(), nullptr, blob, 3, reg::REG_BINARY),
            plat::ERROR_INVALID_PARAMETER);
  uint32_t type = 0;
  uint32_t len = 0;
  EXPECT_EQ(Settings(device).QueryValue("blob", &type, nullptr, &len), plat::ERROR_SUCCESS);
  EXPECT_EQ(type, reg::REG_BINARY);
  EXPECT_EQ(len, 3u);
#else
  EXPECT_EQ(rm->WriteKey(device.c_str(), "00000010", &zero), plat::ERROR_SUCCESS);
  EXPECT_EQ(rm->WriteKey("Fresh", "nothing", nullptr), plat::ERROR_SUCCESS);
  EXPECT_EQ(rm->WriteKey(nullptr, "n", &zero), plat::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(rm->WriteKey(device.c_str(), nullptr, &zero), plat::ERROR_INVALID_PARAMETER);
#endif
  uint32_t value = kDefault;
  EXPECT_EQ(Settings(device).QueryDword("00000010", &value), plat::ERROR_SUCCESS);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(Settings(device).QueryValue("nothing", nullptr, nullptr, &value),
            plat::ERROR_FILE_NOT_FOUND);
  // The subkey was created although nothing was written into it.
  ASSERT_TRUE(SubkeyExists("Fresh"));
  reg::KeyInfo info;
  ASSERT_EQ(Settings("Fresh").QueryInfo(&info), plat::ERROR_SUCCESS);
  EXPECT_EQ(info.values, 0u);

  EXPECT_EQ(rm->RemoveKey(device.c_str(), "00000010"), plat::ERROR_SUCCESS);
  EXPECT_EQ(rm->RemoveKey(device.c_str(), "00000010"), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(rm->RemoveKey("Absent\\Device", "00000001"), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(SubkeyExists("Absent\\Device"));  // left behind, empty
  ASSERT_EQ(Settings("Absent\\Device").QueryInfo(&info), plat::ERROR_SUCCESS);
  EXPECT_EQ(info.values, 0u);
  EXPECT_EQ(rm->RemoveKey(nullptr, "x"), plat::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(rm->RemoveKey("x", nullptr), plat::ERROR_INVALID_PARAMETER);
}

#ifdef QEV_COMMON_CLIENT
TEST_F(RegistryManagerTest, EnumeratesSubkeysAndValues) {
  RegistryManager* rm = RegistryManager::Instance();
  const uint32_t zero = 0;
  ASSERT_EQ(rm->WriteKey("ReservationList\\00aabbccddeeff00", "00000010", &zero, 4,
                         reg::REG_DWORD),
            plat::ERROR_SUCCESS);
  ASSERT_EQ(rm->WriteKey("ReservationList\\00aabbccddeeff00", "00000001", &zero, 4,
                         reg::REG_DWORD),
            plat::ERROR_SUCCESS);
  ASSERT_EQ(rm->WriteKey("ReservationList\\0011", "00000020", &zero, 4, reg::REG_DWORD),
            plat::ERROR_SUCCESS);

  std::vector<std::string> names = {"stale"};
  EXPECT_EQ(rm->EnumerateKeys(&names, "ReservationList"), plat::ERROR_SUCCESS);
  EXPECT_EQ(names, (std::vector<std::string>{"0011", "00aabbccddeeff00"}));
  EXPECT_TRUE(capture_.Contains(Line(
      "RegistryManager::EnumerateKeys Enumerated 2 key(s) at registry Key: ReservationList\n")));

  EXPECT_EQ(rm->EnumerateKeyValues(&names, "ReservationList", "00AABBCCDDEEFF00"),
            plat::ERROR_SUCCESS);
  EXPECT_EQ(names, (std::vector<std::string>{"00000010", "00000001"}));
  EXPECT_TRUE(capture_.Contains(
      Line("RegistryManager::EnumerateKeyValues Enumerated 2 value(s) at registry Key: "
           "ReservationList, Subkey: 00AABBCCDDEEFF00\n")));

  // Empty (and absent, created on the way) keys give an empty list and 0.
  EXPECT_EQ(rm->EnumerateKeys(&names, "ReservationList\\0011"), plat::ERROR_SUCCESS);
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(capture_.Contains(Line(
      "RegistryManager::EnumerateKeys No keys found at registry Key: ReservationList\\0011\n")));
  names = {"stale"};
  EXPECT_EQ(rm->EnumerateKeyValues(&names, "ReservationList", "new"), plat::ERROR_SUCCESS);
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(capture_.Contains(Line("RegistryManager::EnumerateKeyValues No values found at "
                                     "registry Key: ReservationList, Subkey: new\n")));
  EXPECT_TRUE(SubkeyExists("ReservationList\\new"));

  EXPECT_EQ(rm->EnumerateKeys(nullptr, "x"), plat::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(rm->EnumerateKeys(&names, nullptr), plat::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(rm->EnumerateKeyValues(&names, "x", nullptr), plat::ERROR_INVALID_PARAMETER);

  // A process without write rights lists what exists; an absent key is 2.
  store_->SetReadOnly(reg::Root::LocalMachine, true);
  EXPECT_EQ(rm->EnumerateKeys(&names, "ReservationList"), plat::ERROR_SUCCESS);
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(rm->EnumerateKeys(&names, "Missing"), plat::ERROR_FILE_NOT_FOUND);
}
#endif

TEST_F(RegistryManagerTest, SingletonAndStoreSelection) {
  RegistryManager* first = RegistryManager::Instance();
  EXPECT_EQ(RegistryManager::Instance(), first);
  ASSERT_TRUE(first->WriteKey("DebugLevel", 3));

  // Switching stores drops the cached key; reads then see the new store.
  auto other = reg::Store::InMemory();
  RegistryManager::UseStore(other);
  uint32_t value = kDefault;
  EXPECT_FALSE(RegistryManager::Instance()->ReadKey("DebugLevel", &value));
  EXPECT_EQ(value, kDefault);
  RegistryManager::UseStore(store_);
  EXPECT_TRUE(RegistryManager::Instance()->ReadKey("DebugLevel", &value));
  EXPECT_EQ(value, 3u);

  RegistryManager::CleanUp();
  RegistryManager::CleanUp();  // a second clean-up is harmless
  EXPECT_TRUE(RegistryManager::Instance()->ReadKey("DebugLevel", &value));
}

TEST_F(RegistryManagerTest, SettingsPersistInAStateRoot) {
  plat::paths::ScopedTempRoot root;
  const std::string dir = root.path() + "/state";
  RegistryManager::UseStateRoot(dir);
  ASSERT_TRUE(RegistryManager::Instance()->WriteKey("DefaultToSink", 1));
  RegistryManager::CleanUp();
  RegistryManager::UseStore(nullptr);

  auto reopened = reg::Store::AtDirectory(dir);
  reg::Key key;
  ASSERT_EQ(reopened->OpenKey(reg::Root::LocalMachine, RegistryManager::kSettingsKeyPath,
                              reg::KEY_READ, &key),
            plat::ERROR_SUCCESS);
  uint32_t value = 0;
  EXPECT_EQ(key.QueryDword("DefaultToSink", &value), plat::ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
}

TEST_F(RegistryManagerTest, ConcurrentCallersAreSerialised) {
  DebugLevel = 0;
  RegistryManager::CleanUp();  // threads race to create it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const std::string name = "Value" + std::to_string(t);
      for (uint32_t i = 0; i < 50; ++i) {
        RegistryManager* rm = RegistryManager::Instance();
        ASSERT_TRUE(rm->WriteKey(name.c_str(), i));
        uint32_t value = kDefault;
        ASSERT_TRUE(rm->ReadKey(name.c_str(), &value));
        ASSERT_EQ(value, i);
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
