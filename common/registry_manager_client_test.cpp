/*
 * Checks the client's typed writes and its listings against the fixture's store. Results are read
 * back through separate handles or matched against captured trace lines, so both the stored state
 * and the reported text are covered. The listing test builds up keys step by step, and its later
 * counts depend on the earlier calls.
 */
#include "common/registry_manager_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/registry_manager_test_fixture.h"

namespace {

using namespace registry_test;

TEST_F(RegistryManagerTest, ClientWritesValuesOfAnyTypeIntoSubkeys) {
  RegistryManagerClient* rm = RegistryManagerClient::Instance();
  EXPECT_EQ(RegistryManagerClient::Instance(), rm);
  const std::string device = "ReservationList\\0011223344556677";
  const uint32_t zero = 0;
  EXPECT_EQ(rm->WriteKey(device.c_str(), "00000010", &zero, 4, reg::REG_DWORD),
            plat::ERROR_SUCCESS);
  const uint8_t blob[] = {1, 2, 3};
  EXPECT_EQ(rm->WriteKey(device.c_str(), "blob", blob, 3, reg::REG_BINARY), plat::ERROR_SUCCESS);
  // Length 0 or no data writes nothing and succeeds.
  EXPECT_EQ(rm->WriteKey(device.c_str(), "nothing", blob, 0, reg::REG_BINARY), plat::ERROR_SUCCESS);
  // Null data with a length of 3 counts as no data, just as length 0 does with a valid pointer.
  EXPECT_EQ(rm->WriteKey("Fresh", "nothing", nullptr, 3, reg::REG_BINARY), plat::ERROR_SUCCESS);
  EXPECT_EQ(rm->WriteKey(nullptr, "n", blob, 3, reg::REG_BINARY), plat::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(rm->WriteKey(device.c_str(), nullptr, blob, 3, reg::REG_BINARY),
            plat::ERROR_INVALID_PARAMETER);
  uint32_t type = 0;
  uint32_t len = 0;
  // With no data buffer the query reports just the type and the length, enough to show that 3
  // bytes of REG_BINARY were kept.
  EXPECT_EQ(Settings(device).QueryValue("blob", &type, nullptr, &len), plat::ERROR_SUCCESS);
  EXPECT_EQ(type, reg::REG_BINARY);
  EXPECT_EQ(len, 3u);
  ExpectSubkeyWritesLanded(device);
}

TEST_F(RegistryManagerTest, ClientEnumeratesSubkeysAndValues) {
  RegistryManagerClient* rm = RegistryManagerClient::Instance();
  const uint32_t zero = 0;
  ASSERT_EQ(rm->WriteKey("ReservationList\\00aabbccddeeff00", "00000010", &zero, 4, reg::REG_DWORD),
            plat::ERROR_SUCCESS);
  ASSERT_EQ(rm->WriteKey("ReservationList\\00aabbccddeeff00", "00000001", &zero, 4, reg::REG_DWORD),
            plat::ERROR_SUCCESS);
  ASSERT_EQ(rm->WriteKey("ReservationList\\0011", "00000020", &zero, 4, reg::REG_DWORD),
            plat::ERROR_SUCCESS);

  // The old entry shows that a listing replaces the list's content rather than adding to it.
  std::vector<std::string> names = {"stale"};
  EXPECT_EQ(rm->EnumerateKeys(&names, "ReservationList"), plat::ERROR_SUCCESS);
  // Subkeys come back in name order, not in the order written: "0011" was created last but sorts
  // first, as '1' comes before 'a'.
  EXPECT_EQ(names, (std::vector<std::string>{"0011", "00aabbccddeeff00"}));
  EXPECT_TRUE(capture_.Contains(Line(
      "RegistryManager::EnumerateKeys Enumerated 2 key(s) at registry Key: ReservationList\n")));

  // The upper-case spelling finds the key written in lower case, while the trace shows the name as
  // the caller gave it.
  EXPECT_EQ(rm->EnumerateKeyValues(&names, "ReservationList", "00AABBCCDDEEFF00"),
            plat::ERROR_SUCCESS);
  // Values, unlike subkeys, are listed in the order they were written, so "00000010" comes before
  // "00000001".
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
  EXPECT_TRUE(
      capture_.Contains(Line("RegistryManager::EnumerateKeyValues No values found at "
                             "registry Key: ReservationList, Subkey: new\n")));
  // The listing itself created this key, because opening for enumeration creates what is absent.
  EXPECT_TRUE(SubkeyExists("ReservationList\\new"));

  // Each null argument is refused before any key is opened, so "x" is not created.
  EXPECT_EQ(rm->EnumerateKeys(nullptr, "x"), plat::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(rm->EnumerateKeys(&names, nullptr), plat::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(rm->EnumerateKeyValues(&names, "x", nullptr), plat::ERROR_INVALID_PARAMETER);

  // A process without write rights lists what exists; an absent key is 2.
  store_->SetReadOnly(reg::Root::LocalMachine, true);
  EXPECT_EQ(rm->EnumerateKeys(&names, "ReservationList"), plat::ERROR_SUCCESS);
  // The three are "0011", "00aabbccddeeff00" and "new", the last left by the listing above.
  EXPECT_EQ(names.size(), 3u);
  // Creating is denied here, and the fallback open then reports the key as absent.
  EXPECT_EQ(rm->EnumerateKeys(&names, "Missing"), plat::ERROR_FILE_NOT_FOUND);
}

}  // namespace
