// The fixture of the settings tests: an in-memory store for each test,
// traces captured at level 5, and direct access to the settings key.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/debug_trace.h"
#include "common/registry_manager.h"
#include "platform/os/debug_output.h"
#include "platform/os/registry.h"
#include "platform/os/win_errors.h"

namespace registry_test {

namespace reg = plat::registry;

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
  // What a variant's subkey writes leave behind: "00000010" = 0 under
  // `device`, no value "nothing" there, and the subkey "Fresh" created empty.
  void ExpectSubkeyWritesLanded(const std::string& device) {
    uint32_t value = kDefault;
    EXPECT_EQ(Settings(device).QueryDword("00000010", &value), plat::ERROR_SUCCESS);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(Settings(device).QueryValue("nothing", nullptr, nullptr, &value),
              plat::ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(SubkeyExists("Fresh"));
    reg::KeyInfo info;
    ASSERT_EQ(Settings("Fresh").QueryInfo(&info), plat::ERROR_SUCCESS);
    EXPECT_EQ(info.values, 0u);
  }
  static std::string Line(const std::string& text) {
    return std::string(DebugTraceModuleName()) + ": " + text;
  }

  uint32_t saved_level_ = 0;
  std::shared_ptr<reg::Store> store_;
  plat::debug_output::Capture capture_;
};

}  // namespace registry_test
