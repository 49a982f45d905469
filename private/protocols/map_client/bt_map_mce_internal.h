// Internals of the MAP client shared by its sources: the instance records,
// the device record, the module state and the trace shorthands.
#pragma once

#include <cstdint>

#include "private/protocols/map_client/bt_map_mce.h"
#include "private/protocols/os/bt_os.h"

#define MAP_TRACE(level, ...) BT_debug_print((level), BT_DEBUG_FLAG_MAP, __VA_ARGS__)

// OBEX target (and Who) of the message-access service and of the
// notification service, in the order they go on the wire.
extern const uint8_t kMapMceMasTarget[16];
extern const uint8_t kMapMceMnsTarget[16];

// One instance (entity) record.
struct MAP_MCE_ENTITY {
  MAP_MCE_EVENT_NOTIFY_CB callback;  // null when not started
  uint8_t obex_handle;               // OBEX_MAX_INSTANCES without a session
  uint8_t state;
  uint8_t operation;
  uint16_t max_packet_length;
  uint8_t target[16];
  uint32_t connection_id;
};

// The one device record: the phone and the instances linked to it.
struct MAP_MCE_DEVICE {
  uint8_t address[6];  // all zero when free
  MAP_MCE_ENTITY* mas;
  MAP_MCE_ENTITY* mns;
};

inline constexpr uint8_t MAP_MCE_DEVICE_COUNT = 1;

struct MAP_MCE_MODULE {
  BT_os_mutex mutex;
  uint8_t initialized;
  MAP_MCE_ENTITY mas;
  MAP_MCE_ENTITY mns;
  MAP_MCE_DEVICE devices[MAP_MCE_DEVICE_COUNT];
};

extern MAP_MCE_MODULE g_map_mce;

// The Connection Id header every request of a connected session carries.
inline OBEX_HEADER map_mce_connection_id_header(uint32_t id) {
  OBEX_HEADER h{};
  h.number = id;
  h.length = 4;
  h.hi = OBEX_HI_CONNECTION_ID;
  return h;
}

// The module's mutex for the caller's scope; a lock or unlock that fails
// prints the module's fixed message.
BT_os_mutex_guard map_mce_guard(void);

// Runs body (returning a u16 result) with the module's mutex held. Returns
// MAP_MCE_ERR_LOCK_FAILED when the mutex cannot be taken, otherwise the
// body's result, or MAP_MCE_ERR_UNLOCK_FAILED when releasing the mutex after
// the body fails.
template <typename Body>
uint16_t map_mce_run_locked(Body body) {
  BT_os_mutex_guard lock = map_mce_guard();
  if (!lock.held()) return MAP_MCE_ERR_LOCK_FAILED;
  const uint16_t result = body();
  return lock.unlock() ? result : MAP_MCE_ERR_UNLOCK_FAILED;
}
// Moves an entity to a new state with the state-change trace.
void map_mce_set_state(MAP_MCE_ENTITY* entity, uint8_t state);
uint8_t map_mce_instance_of(const MAP_MCE_ENTITY* entity);

// Device-record operations; each returns the record index, or
// MAP_MCE_DEVICE_COUNT when nothing is found.
uint8_t map_mce_alloc_device(const uint8_t* address);
uint8_t map_mce_find_device(const uint8_t* address);
uint8_t map_mce_free_mas_link(uint8_t device);
void map_mce_release_device(uint8_t device);
void map_mce_unlink_mas(uint8_t device);
void map_mce_unlink_mns(uint8_t device);
uint8_t map_mce_find_device_by_mas(const MAP_MCE_ENTITY* entity);
uint8_t map_mce_find_device_by_mns(const MAP_MCE_ENTITY* entity);

// Checks the text values of a record against the one-byte length field.
bool map_mce_appl_params_valid(const MAP_MCE_APPL_PARAMS* params);

// OBEX callbacks of the two sessions.
uint16_t map_mce_obex_callback(uint8_t* handle, uint16_t result, uint8_t event, uint8_t* data,
                               uint16_t length);
uint16_t map_mce_ns_obex_callback(uint8_t* handle, uint16_t result, uint8_t event, uint8_t* data,
                                  uint16_t length);
