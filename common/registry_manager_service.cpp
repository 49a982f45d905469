/*
 * Adds DWORD writes into subkeys to the shared settings object, turning the value into bytes and
 * leaving the parameter checks and the write to the base's WriteSubkeyValue.
 */
#include "common/registry_manager_service.h"

#include "common/debug_trace.h"
#include "common/scoped_trace.h"
#include "platform/os/bytes.h"

RegistryManagerService* RegistryManagerService::Instance() {
  return static_cast<RegistryManagerService*>(
      SharedInstance([]() -> RegistryManager* { return new RegistryManagerService(); }));
}

uint32_t RegistryManagerService::WriteKey(const char* subkey, const char* name,
                                          const uint32_t* value) {
  static constexpr const char* kFn = "RegistryManager::WriteKey";
  ScopedTrace trace(kFn, TRACE_CAT_SERVICE);
  uint8_t bytes[4] = {};
  // Stored low byte first whatever the machine's own order: 0x12345678 becomes 78 56 34 12.
  if (value != nullptr) plat::bytes::StoreLe32(bytes, *value);
  // A null value is passed on as null data, which makes the base create the subkey and write
  // nothing, although the length is still 4.
  return trace.Return(WriteSubkeyValue(kFn, subkey, name, value != nullptr ? bytes : nullptr,
                                       sizeof bytes, plat::registry::REG_DWORD));
}
