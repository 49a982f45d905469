/*
 * Checks the service's DWORD writes into subkeys, including a null value and null names, and that
 * the base's plain reads and writes remain usable on the same object.
 */
#include "common/registry_manager_service.h"

#include <gtest/gtest.h>

#include <string>

#include "common/registry_manager_test_fixture.h"

namespace {

using namespace registry_test;

TEST_F(RegistryManagerTest, ServiceWritesDwordsIntoSubkeys) {
  RegistryManagerService* rm = RegistryManagerService::Instance();
  EXPECT_EQ(RegistryManagerService::Instance(), rm);
  const std::string device = "ReservationList\\0011223344556677";
  const uint32_t zero = 0;
  EXPECT_EQ(rm->WriteKey(device.c_str(), "00000010", &zero), plat::ERROR_SUCCESS);
  // No value: only the subkey is created.
  EXPECT_EQ(rm->WriteKey("Fresh", "nothing", nullptr), plat::ERROR_SUCCESS);
  EXPECT_EQ(rm->WriteKey(nullptr, "n", &zero), plat::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(rm->WriteKey(device.c_str(), nullptr, &zero), plat::ERROR_INVALID_PARAMETER);
  ExpectSubkeyWritesLanded(device);
  uint32_t type = 0;
  uint32_t len = 0;
  EXPECT_EQ(Settings(device).QueryValue("00000010", &type, nullptr, &len), plat::ERROR_SUCCESS);
  EXPECT_EQ(type, reg::REG_DWORD);
  EXPECT_EQ(len, 4u);
  // 0x57 is 87, ERROR_INVALID_PARAMETER: the refused calls above also trace their result.
  EXPECT_TRUE(capture_.Contains(Line("RegistryManager::WriteKey Return Value: 0x57")));

  // The settings-key writes of the core are there too.
  ASSERT_TRUE(rm->WriteKey("DebugLevel", 3u));
  uint32_t value = kDefault;
  EXPECT_TRUE(rm->ReadKey("DebugLevel", &value));
  EXPECT_EQ(value, 3u);
}

}  // namespace
