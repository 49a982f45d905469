#include "tools/qev_settings/settings_tool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/registry_manager.h"
#include "platform/os/paths.h"

namespace {

namespace reg = plat::registry;

std::optional<uint32_t> Setting(reg::Store& store, const char* name) {
  reg::Key key;
  if (store.OpenKey(reg::Root::LocalMachine, RegistryManager::kSettingsKeyPath, reg::KEY_READ,
                    &key) != 0) {
    return std::nullopt;
  }
  uint32_t value = 0;
  if (key.QueryDword(name, &value) != 0) return std::nullopt;
  return value;
}

int RunTool(reg::Store& store, std::vector<const char*> args, std::string* err = nullptr,
            std::string* out = nullptr) {
  args.insert(args.begin(), "qev_settings");
  std::ostringstream out_stream, err_stream;
  int rc =
      RunSettingsTool(static_cast<int>(args.size()), args.data(), store, out_stream, err_stream);
  if (err != nullptr) *err = err_stream.str();
  if (out != nullptr) *out = out_stream.str();
  return rc;
}

TEST(SettingsTool, WritesEveryValueOrNone) {
  struct Case {
    std::vector<const char*> args;
    int exit_code;
    std::optional<uint32_t> debug_level;
    std::optional<uint32_t> stack_flags;
  } cases[] = {
      {{}, 2, std::nullopt, std::nullopt},
      {{"=4"}, 2, std::nullopt, std::nullopt},
      // A name the service does not read is refused, even beside good ones.
      {{"DebugLvl=4"}, 2, std::nullopt, std::nullopt},
      {{"DebugLevel=4", "StackDebugFlag=1"}, 2, std::nullopt, std::nullopt},
      {{"DebugLevel=4", "Nonsense"}, 2, std::nullopt, std::nullopt},
      // A value asked for that is not set.
      {{"DebugLevel"}, 1, std::nullopt, std::nullopt},
      {{"DebugLevel="}, 2, std::nullopt, std::nullopt},
      {{"DebugLevel=-1"}, 2, std::nullopt, std::nullopt},
      {{"DebugLevel=4x"}, 2, std::nullopt, std::nullopt},
      {{"DebugLevel=4294967296"}, 2, std::nullopt, std::nullopt},
      // One bad argument: nothing is written, not even the good one before it.
      {{"DebugLevel=4", "StackDebugFlags=z"}, 2, std::nullopt, std::nullopt},
      {{"DebugLevel=4", "StackDebugFlags=0x1800"}, 0, 4u, 0x1800u},
      {{"DebugLevel=4294967295"}, 0, 0xFFFFFFFFu, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    auto store = reg::Store::InMemory();
    std::string err;
    EXPECT_EQ(c.exit_code, RunTool(*store, c.args, &err));
    EXPECT_EQ(c.exit_code != 0, !err.empty());
    EXPECT_EQ(c.debug_level, Setting(*store, "DebugLevel"));
    EXPECT_EQ(c.stack_flags, Setting(*store, "StackDebugFlags"));
  }
}

TEST(SettingsTool, SaysWhatItWroteAndReadsValuesBack) {
  auto store = reg::Store::InMemory();
  std::string err, out;
  // Any case names the setting; it is stored as the service spells it.
  ASSERT_EQ(0, RunTool(*store, {"debuglevel=4", "StackDebugFlags=0x1800"}, &err, &out)) << err;
  EXPECT_EQ(
      "qev_settings: wrote DebugLevel=4 into a store in memory\n"
      "qev_settings: wrote StackDebugFlags=6144 into a store in memory\n",
      out);
  EXPECT_EQ(4u, Setting(*store, "DebugLevel"));

  // The values alone on stdout; the store is named on stderr.
  ASSERT_EQ(0, RunTool(*store, {"DebugLevel", "stackdebugflags"}, &err, &out)) << err;
  EXPECT_EQ("DebugLevel=4\nStackDebugFlags=6144\n", out);
  EXPECT_EQ("qev_settings: reading a store in memory\n", err);

  // A write and a read in one line: the read shows the new value.
  ASSERT_EQ(0, RunTool(*store, {"DebugLevel=2", "DebugLevel"}, &err, &out)) << err;
  EXPECT_EQ("qev_settings: wrote DebugLevel=2 into a store in memory\nDebugLevel=2\n", out);

  // One not set: the others are printed, and it is said.
  EXPECT_EQ(1, RunTool(*store, {"DebugLevel", "DefaultToSink"}, &err, &out));
  EXPECT_EQ("DebugLevel=2\n", out);
  EXPECT_NE(std::string::npos, err.find("DefaultToSink is not set"));
}

TEST(SettingsTool, HelpGoesToStandardOutputAndABadLineToStandardErrorWithTheUsage) {
  struct Case {
    std::vector<const char*> args;
    int exit_code;
    bool usage_on_out;
  } cases[] = {
      {{"--help"}, 0, true},
      {{"-h"}, 0, true},
      {{"--verbose"}, 2, false},
      {{"DebugLevel=4", "--help"}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto store = reg::Store::InMemory();
    std::string err, out;
    EXPECT_EQ(c.exit_code, RunTool(*store, c.args, &err, &out));
    EXPECT_NE(std::string::npos, (c.usage_on_out ? out : err).find("usage: qev_settings"));
    EXPECT_TRUE((c.usage_on_out ? err : out).empty());
    EXPECT_EQ(std::nullopt, Setting(*store, "DebugLevel"));
  }
}

TEST(SettingsTool, ReplacesValuesInTheStoreOfTheStateRoot) {
  plat::paths::ScopedTempRoot root;
  ASSERT_EQ(0, RunTool(*reg::Store::AtDirectory(root.path()), {"DebugLevel=2", "DefaultToSink=0"}));
  ASSERT_EQ(0, RunTool(*reg::Store::AtDirectory(root.path()), {"DebugLevel=5"}));
  auto reopened = reg::Store::AtDirectory(root.path());
  EXPECT_EQ(5u, Setting(*reopened, "DebugLevel"));
  EXPECT_EQ(0u, Setting(*reopened, "DefaultToSink"));
}

// The store a write went into and a read came from is named by its file, so
// that a person can tell it from the one the service reads; one of the
// default state root (QEV_ROOT not set) is said to be that.
TEST(SettingsTool, NamesTheStoresFileForAWriteAndARead) {
  plat::paths::ScopedTempRoot root;
  const std::string file = root.path() + "/registry.dat";
  std::string err, out;
  ASSERT_EQ(0, RunTool(*reg::Store::AtDirectory(root.path()), {"DebugLevel=3"}, &err, &out));
  EXPECT_EQ("qev_settings: wrote DebugLevel=3 into " + file + "\n", out);
  ASSERT_EQ(0, RunTool(*reg::Store::AtDirectory(root.path()), {"DebugLevel"}, &err, &out));
  EXPECT_EQ("DebugLevel=3\n", out);
  EXPECT_EQ("qev_settings: reading " + file + "\n", err);
  // A value not set: said with the store it is missing from.
  EXPECT_EQ(1, RunTool(*reg::Store::AtDirectory(root.path()), {"StackDebugLevel"}, &err, &out));
  EXPECT_NE(std::string::npos, err.find("reading " + file)) << err;
  EXPECT_NE(std::string::npos, err.find("StackDebugLevel is not set")) << err;

  // Without QEV_ROOT, the tool says the store is the default state root's.
  const char* set = std::getenv("QEV_ROOT");
  const std::string saved = set != nullptr ? set : "";
  ::unsetenv("QEV_ROOT");
  const int rc = RunTool(*reg::Store::AtDirectory(root.path()), {"DebugLevel=4"}, &err, &out);
  if (set != nullptr) ::setenv("QEV_ROOT", saved.c_str(), 1);
  ASSERT_EQ(0, rc) << err;
  EXPECT_EQ("qev_settings: wrote DebugLevel=4 into " + file +
                " (the default state root: QEV_ROOT is not set)\n",
            out);
}

// A store's failure exits 3 and names the Win32 code, which an exit status
// could not hold (1816 would read as 24).
TEST(SettingsTool, AStoreFailureExitsThreeAndNamesItsError) {
  auto store = reg::Store::InMemory();
  store->SetReadOnly(reg::Root::LocalMachine, true);
  std::string err;
  EXPECT_EQ(3, RunTool(*store, {"DebugLevel=4"}, &err));
  EXPECT_NE(std::string::npos, err.find("failed with 5"));

  // A store already at its key bound refuses the settings key with 1816.
  auto full = reg::Store::InMemory();
  reg::Key top;
  ASSERT_EQ(0u, full->CreateKey(reg::Root::CurrentUser, "", reg::KEY_ALL_ACCESS, &top));
  for (size_t i = 0;; ++i) {
    ASSERT_LE(i, reg::kMaxStoreKeys);
    reg::Key k;
    // (A literal joined to a temporary string trips a false overlap error of GCC 12 at -O3.)
    const std::string parent = std::to_string(i / 256), child = std::to_string(i % 256);
    const uint32_t rc = top.CreateKey("p" + parent + "\\c" + child, reg::KEY_ALL_ACCESS, &k);
    if (rc == reg::ERROR_NOT_ENOUGH_QUOTA) break;
    ASSERT_EQ(0u, rc);
  }
  err.clear();
  EXPECT_EQ(3, RunTool(*full, {"DebugLevel=4"}, &err));
  EXPECT_NE(std::string::npos, err.find("failed with 1816")) << err;
}

}  // namespace
