/*
 * Exercises the shared settings object through a minimal variant: reads and their defaults,
 * writes, removals, tracing, switching stores, persistence and use from several threads. Most
 * tests prepare or check the store through handles of their own, so a result does not rest on the
 * manager's cached keys alone. Expected trace lines depend on the global DebugLevel, which some
 * tests change along the way. Calls to Instance() are repeated after CleanUp(), since that deletes
 * the object.
 */
#include "common/registry_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/debug_trace.h"
#include "common/registry_manager_test_fixture.h"
#include "platform/os/debug_output.h"
#include "platform/os/paths.h"
#include "platform/os/win_errors.h"

namespace {

using namespace registry_test;

// The core alone: a variant with nothing of its own.
class CoreRegistry final : public RegistryManager {
 public:
  // The lambda hands SharedInstance a way to make this variant; it is used only when the process
  // has no object yet.
  static CoreRegistry* Instance() {
    return static_cast<CoreRegistry*>(
        SharedInstance([]() -> RegistryManager* { return new CoreRegistry(); }));
  }
  using RegistryManager::WriteSubkeyValue;
};

TEST_F(RegistryManagerTest, ReadKeyTakesOnlyFourByteValuesAndOtherwiseKeepsTheDefault) {
  reg::Key settings = Settings();
  // Low byte first, so these four bytes read back as 0x12345678.
  const uint8_t four[] = {0x78, 0x56, 0x34, 0x12};
  const uint8_t two[] = {0x11, 0x22};
  const uint8_t eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(settings.SetValue("Dword", reg::REG_DWORD, four, 4), plat::ERROR_SUCCESS);
  ASSERT_EQ(settings.SetValue("Binary4", reg::REG_BINARY, four, 4), plat::ERROR_SUCCESS);
  ASSERT_EQ(settings.SetValue("Binary2", reg::REG_BINARY, two, 2), plat::ERROR_SUCCESS);
  ASSERT_EQ(settings.SetValue("Qword", reg::REG_QWORD, eight, 8), plat::ERROR_SUCCESS);
  ASSERT_EQ(settings.SetString("Text", "abcdef"), plat::ERROR_SUCCESS);
  // A value that exists but holds no data, as distinct from the absent one below.
  ASSERT_EQ(settings.SetValue("Empty", reg::REG_DWORD, nullptr, 0), plat::ERROR_SUCCESS);

  struct Case {
    const char* name;
    bool ok;
    uint32_t expected;
    const char* trace;
  };
  // Length decides, not type: "Binary4" is accepted though it is REG_BINARY, and its lower-case
  // spelling finds it. Values longer than 4 bytes make the query itself fail with 0xea, more data
  // available. Shorter ones are queried successfully and refused afterwards, so for them the line
  // to look for is the false result, 0x0.
  const Case cases[] = {
      {"Dword", true, 0x12345678, "RegistryManager::ReadKey Read registry value: 0x12345678\n"},
      {"binary4", true, 0x12345678, "RegistryManager::ReadKey Read registry value: 0x12345678\n"},
      {"Absent", false, kDefault,
       "RegistryManager::ReadKey RegQueryValueExA failed with error: 0x2\n"},
      {"Qword", false, kDefault,
       "RegistryManager::ReadKey RegQueryValueExA failed with error: 0xea\n"},
      {"Text", false, kDefault,
       "RegistryManager::ReadKey RegQueryValueExA failed with error: 0xea\n"},
      {"Binary2", false, kDefault, "RegistryManager::ReadKey Return Value: 0x0"},
      {"Empty", false, kDefault, "RegistryManager::ReadKey Return Value: 0x0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a line left by an earlier case could satisfy the check, as several cases
    // expect the same text.
    capture_.Clear();
    uint32_t value = kDefault;
    EXPECT_EQ(CoreRegistry::Instance()->ReadKey(c.name, &value), c.ok);
    EXPECT_EQ(value, c.expected);
    EXPECT_TRUE(capture_.Contains(Line(c.trace)));
  }

  // A read that fails, the value absent or not a DWORD, is traced at the
  // error level: shown from level 2 on, not below.
  for (const uint32_t level : {2u, 1u}) {
    DebugLevel = level;
    // Entries 2 and 3 are "Absent" and "Qword", so reordering the table changes what is tested
    // here.
    for (const Case& c : {cases[2], cases[3]}) {
      SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
      capture_.Clear();
      uint32_t value = kDefault;
      EXPECT_FALSE(CoreRegistry::Instance()->ReadKey(c.name, &value));
      // Compares two booleans, so the line must be present at level 2 and missing at level 1.
      EXPECT_EQ(level >= 2, capture_.Contains(Line(c.trace)));
    }
  }
  // Raised again because the invalid-parameter line expected below would not show at level 1.
  DebugLevel = 5;

  uint32_t value = kDefault;
  EXPECT_FALSE(CoreRegistry::Instance()->ReadKey(nullptr, &value));
  EXPECT_FALSE(CoreRegistry::Instance()->ReadKey("Dword", nullptr));
  EXPECT_TRUE(capture_.Contains(Line("RegistryManager::ReadKey Invalid parameters\n")));
}

TEST_F(RegistryManagerTest, TracesEntryResultAndExitAtLevelFour) {
  // Set through the fixture's handle, not WriteKey, so the manager adds no write traces to the
  // exact list compared below.
  ASSERT_EQ(Settings().SetDword("DebugLevel", 7), plat::ERROR_SUCCESS);
  uint32_t value = 0;
  ASSERT_TRUE(CoreRegistry::Instance()->ReadKey("DebugLevel", &value));
  // The whole list is compared, so one extra line would fail the test. The returned 0x1 is the
  // bool true.
  EXPECT_EQ(capture_.Messages(),
            (std::vector<std::string>{Line("+RegistryManager::ReadKey: "),
                                      Line("RegistryManager::ReadKey Read registry value: 0x7\n"),
                                      Line("RegistryManager::ReadKey Return Value: 0x1"),
                                      Line("-RegistryManager::ReadKey: ")}));

  capture_.Clear();
  DebugLevel = 3;
  EXPECT_EQ(CoreRegistry::Instance()->RemoveKey("Sub", "none"), plat::ERROR_FILE_NOT_FOUND);
  // Removing an absent value returns 2 but traces no error, so level 3 shows nothing. Entry,
  // result and exit appear from level 4.
  EXPECT_TRUE(capture_.Messages().empty());
  DebugLevel = 4;
  EXPECT_EQ(CoreRegistry::Instance()->RemoveKey("Sub", "none"), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(capture_.Messages(),
            (std::vector<std::string>{Line("+RegistryManager::RemoveKey: "),
                                      Line("RegistryManager::RemoveKey Return Value: 0x2"),
                                      Line("-RegistryManager::RemoveKey: ")}));
}

TEST_F(RegistryManagerTest, WriteKeyWritesTheNamedDword) {
  CoreRegistry* rm = CoreRegistry::Instance();
  EXPECT_TRUE(rm->WriteKey("DefaultToSink", 1));
  EXPECT_TRUE(rm->WriteKey("DebugLevel", 4));
  EXPECT_FALSE(rm->WriteKey(nullptr, 4));
  // A separate handle shows that the writes reached the store and are not just remembered by the
  // object.
  reg::Key settings = Settings();
  uint32_t value = 0;
  EXPECT_EQ(settings.QueryDword("DefaultToSink", &value), plat::ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(settings.QueryDword("DebugLevel", &value), plat::ERROR_SUCCESS);
  EXPECT_EQ(value, 4u);
  EXPECT_TRUE(capture_.Contains(Line("RegistryManager::WriteKey Wrote registry value: 0x4\n")));
  value = 0;
  // Value names are matched without regard to case.
  EXPECT_TRUE(rm->ReadKey("defaulttosink", &value));
  EXPECT_EQ(value, 1u);
}

TEST_F(RegistryManagerTest, ProcessWithoutWriteRightsStillReadsAndKeepsDefaults) {
  // Must come before the store turns read-only, since afterwards this preparation would be refused
  // too.
  ASSERT_EQ(Settings().SetDword("DebugLevel", 4), plat::ERROR_SUCCESS);
  store_->SetReadOnly(reg::Root::LocalMachine, true);
  CoreRegistry* rm = CoreRegistry::Instance();
  uint32_t value = kDefault;
  EXPECT_TRUE(rm->ReadKey("DebugLevel", &value));
  EXPECT_EQ(value, 4u);
  value = kDefault;
  EXPECT_FALSE(rm->ReadKey("A2dpTestCase", &value));
  EXPECT_EQ(value, kDefault);

  // A write needs the key with write rights, which this store refuses with 5, access denied. Reads
  // go through a key opened for reading only and are not affected.
  EXPECT_FALSE(rm->WriteKey("DefaultToSink", 1));
  EXPECT_TRUE(capture_.Contains(
      Line("RegistryManager::WriteKey RegCreateKeyExA failed with error: 0x5\n")));
  // Removal opens its subkey with creation, so it too is denied.
  EXPECT_EQ(rm->RemoveKey("ReservationList", "x"), plat::ERROR_ACCESS_DENIED);
  // A read after the failed write still works.
  EXPECT_TRUE(rm->ReadKey("DebugLevel", &value));

  // Without the settings key at all, a read fails and the default stays.
  RegistryManager::CleanUp();
  // A new store that holds nothing and cannot be written, so the settings key neither exists nor
  // can be created.
  auto empty = reg::Store::InMemory();
  empty->SetReadOnly(reg::Root::LocalMachine, true);
  RegistryManager::UseStore(empty);
  value = kDefault;
  // The read traces 5 here, the refusal to create the key, rather than 2 for its absence.
  EXPECT_FALSE(CoreRegistry::Instance()->ReadKey("DebugLevel", &value));
  EXPECT_EQ(value, kDefault);
  EXPECT_TRUE(
      capture_.Contains(Line("RegistryManager::ReadKey RegCreateKeyExA failed with error: 0x5\n")));
}

TEST_F(RegistryManagerTest, SubkeyValueRemovals) {
  CoreRegistry* rm = CoreRegistry::Instance();
  const std::string device = "ReservationList\\0011223344556677";
  ASSERT_EQ(Settings(device).SetDword("00000010", 0), plat::ERROR_SUCCESS);
  ASSERT_EQ(Settings(device).SetDword("00000020", 0), plat::ERROR_SUCCESS);
  reg::KeyInfo info;
  // The device's key stays, emptied, when its last value goes.
  EXPECT_EQ(rm->RemoveKey(device.c_str(), "00000010"), plat::ERROR_SUCCESS);
  EXPECT_EQ(rm->RemoveKey(device.c_str(), "00000020"), plat::ERROR_SUCCESS);
  EXPECT_TRUE(SubkeyExists(device));
  ASSERT_EQ(Settings(device).QueryInfo(&info), plat::ERROR_SUCCESS);
  EXPECT_EQ(info.values, 0u);
  // The value is gone but its key is still there, so the second removal gives 2.
  EXPECT_EQ(rm->RemoveKey(device.c_str(), "00000010"), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(SubkeyExists(device));
  // Opening the path creates both levels before the value is looked for, so the call fails with 2
  // and still changes the store.
  EXPECT_EQ(rm->RemoveKey("Absent\\Device", "00000001"), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(SubkeyExists("Absent\\Device"));  // left behind, empty
  ASSERT_EQ(Settings("Absent\\Device").QueryInfo(&info), plat::ERROR_SUCCESS);
  EXPECT_EQ(info.values, 0u);
  EXPECT_EQ(rm->RemoveKey(nullptr, "x"), plat::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(rm->RemoveKey("x", nullptr), plat::ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryManagerTest, SingletonAndStoreSelection) {
  CoreRegistry* first = CoreRegistry::Instance();
  // The same pointer both times: no second object is made while the first one lives.
  EXPECT_EQ(CoreRegistry::Instance(), first);
  ASSERT_TRUE(first->WriteKey("DebugLevel", 3));

  // Switching stores drops the cached key; reads then see the new store.
  auto other = reg::Store::InMemory();
  RegistryManager::UseStore(other);
  uint32_t value = kDefault;
  // The new store has no such value. A cached key kept from the old store would still have
  // answered 3 here.
  EXPECT_FALSE(CoreRegistry::Instance()->ReadKey("DebugLevel", &value));
  EXPECT_EQ(value, kDefault);
  RegistryManager::UseStore(store_);
  // The first store kept its content while it was not in use, so the 3 written at the start is
  // found again.
  EXPECT_TRUE(CoreRegistry::Instance()->ReadKey("DebugLevel", &value));
  EXPECT_EQ(value, 3u);

  RegistryManager::CleanUp();
  RegistryManager::CleanUp();  // a second clean-up is harmless
  // After the clean-up `first` points to a deleted object, so the call goes through Instance().
  // The setting survives because it lives in the store, not in the object.
  EXPECT_TRUE(CoreRegistry::Instance()->ReadKey("DebugLevel", &value));
}

TEST_F(RegistryManagerTest, SettingsPersistInAStateRoot) {
  plat::paths::ScopedTempRoot root;
  const std::string dir = root.path() + "/state";
  RegistryManager::UseStateRoot(dir);
  ASSERT_TRUE(CoreRegistry::Instance()->WriteKey("DefaultToSink", 1));
  // The object and its store selection are given up before the directory is opened again, so the
  // check below does not go through the manager.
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

// The store file removed, or set aside by the store's own checks, while the
// process runs: its cached key is opened again and every later change is
// stored (and read back), never answered as done and lost.
TEST_F(RegistryManagerTest, StoreRemovedWhileRunningKeepsLaterChanges) {
  plat::paths::ScopedTempRoot root;
  const std::string dir = root.path() + "/state";
  // Both passes use the same directory; the second starts from the store file that the first one
  // left.
  for (const bool set_aside : {false, true}) {
    SCOPED_TRACE(set_aside ? "set aside" : "removed");
    RegistryManager::UseStateRoot(dir);
    CoreRegistry* rm = CoreRegistry::Instance();
    // Starts at 1 so that the 0 written later can be told apart from a leftover of this write.
    ASSERT_TRUE(rm->WriteKey("DefaultToSink", 1));
    uint32_t value = kDefault;
    ASSERT_TRUE(rm->ReadKey("DefaultToSink", &value));
    const std::string file = dir + "/registry.dat";
    if (set_aside) {
      // Overwrites the file with content that is no valid store, which makes the store's own
      // checks set it aside.
      std::ofstream(file, std::ios::binary | std::ios::trunc) << "not a store\n";
    } else {
      ASSERT_EQ(0, ::unlink(file.c_str()));
    }
    // A read first (the key is found gone), then writes.
    EXPECT_FALSE(rm->ReadKey("DefaultToSink", &value));
    EXPECT_TRUE(rm->WriteKey("DefaultToSink", 0));
    // A second write, after the one that brought the store back, shows that the reopened key keeps
    // working.
    EXPECT_TRUE(rm->WriteKey("DebugLevel", 3));
    value = kDefault;
    EXPECT_TRUE(rm->ReadKey("DefaultToSink", &value));
    EXPECT_EQ(value, 0u);

    // Opened separately from the running object, this store shows that both later writes reached
    // the directory.
    auto reopened = reg::Store::AtDirectory(dir);
    reg::Key key;
    ASSERT_EQ(reopened->OpenKey(reg::Root::LocalMachine, RegistryManager::kSettingsKeyPath,
                                reg::KEY_READ, &key),
              plat::ERROR_SUCCESS);
    EXPECT_EQ(key.QueryDword("DefaultToSink", &value), plat::ERROR_SUCCESS);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(key.QueryDword("DebugLevel", &value), plat::ERROR_SUCCESS);
    EXPECT_EQ(value, 3u);
    // Makes the next pass begin with a new object and no cached keys.
    RegistryManager::CleanUp();
  }
}

// A write the store refuses is answered as failed and told on the debug
// output whatever the trace level, but not a line for each of a burst.
TEST_F(RegistryManagerTest, RefusedWritesAreReportedAtMostOnceASecond) {
  // At level 0 the ordinary traces are silent, so a line that still appears does not depend on the
  // level.
  DebugLevel = 0;
  plat::paths::ScopedTempRoot root;
  auto store = reg::Store::AtDirectory(root.path() + "/state");
  RegistryManager::UseStore(store);
  CoreRegistry* rm = CoreRegistry::Instance();
  // One accepted write first, so the settings key exists and is open before the failures begin.
  ASSERT_TRUE(rm->WriteKey("DefaultToSink", 1));
  // Returning false at each write stage makes the store fail the write, which callers see as 0x1d,
  // a write fault.
  store->SetWriteFaultHook([](reg::WriteStage) { return false; });
  capture_.Clear();
  constexpr int kWrites = 40;
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_FALSE(rm->WriteKey("DefaultToSink", 0));
    const uint32_t one = 1;
    // Reaches the protected subkey write, which CoreRegistry makes public, so each turn causes two
    // refusals: 80 in all for 40 turns.
    EXPECT_NE(plat::ERROR_SUCCESS,
              rm->WriteSubkeyValue("Writer", "Sub", "V", &one, 4, reg::REG_DWORD));
  }
  EXPECT_TRUE(capture_.Contains(
      "RegistryManager::WriteKey: the setting DefaultToSink was not written, error 0x1d"));
  // One a second at most: far fewer lines than refusals, however slow the
  // machine (the burst takes well under the seconds it would need).
  const size_t lines = capture_.Count("was not written");
  EXPECT_LT(lines, static_cast<size_t>(kWrites));
  // With the fault removed the same object writes again, so the earlier refusals leave no lasting
  // state behind.
  store->SetWriteFaultHook(nullptr);
  EXPECT_TRUE(rm->WriteKey("DefaultToSink", 0));
}

TEST_F(RegistryManagerTest, ConcurrentCallersAreSerialised) {
  DebugLevel = 0;
  // With the object deleted, the first Instance() calls in the threads compete to make the new
  // one.
  RegistryManager::CleanUp();  // threads race to create it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The number is captured by value, because the loop changes t while the threads run.
    threads.emplace_back([t] {
      // Each thread has a value name of its own, so reading back anything but its last write means
      // that calls disturbed each other. Four threads make 50 writes and 50 reads each.
      const std::string name = "Value" + std::to_string(t);
      for (uint32_t i = 0; i < 50; ++i) {
        CoreRegistry* rm = CoreRegistry::Instance();
        // A failed ASSERT here returns from this thread's lambda only; the other threads run on
        // and are still joined.
        ASSERT_TRUE(rm->WriteKey(name.c_str(), i));
        uint32_t value = kDefault;
        ASSERT_TRUE(rm->ReadKey(name.c_str(), &value));
        ASSERT_EQ(value, i);
      }
    });
  }
  // All threads must finish before the test ends: destroying a std::thread that is still joinable
  // terminates the process.
  for (auto& th : threads) th.join();
}

}  // namespace
