// MAP client: module life cycle, instances, the device record and the
// requests of the message client and answers of the notification server.
#include <cstring>
#include <initializer_list>

#include "private/protocols/map_client/bt_map_mce_internal.h"
#include "private/protocols/os/bt_trace_scope.h"

MAP_MCE_MODULE g_map_mce = {};

const uint8_t kMapMceMasTarget[16] = {0xBB, 0x58, 0x2B, 0x40, 0x42, 0x0C, 0x11, 0xDB,
                                      0xB0, 0xDE, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
const uint8_t kMapMceMnsTarget[16] = {0xBB, 0x58, 0x2B, 0x41, 0x42, 0x0C, 0x11, 0xDB,
                                      0xB0, 0xDE, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

namespace {

constexpr uint8_t kMaxRequestHeaders = 5;
constexpr uint16_t kBodyHeaderOverhead = 3;

const char kTypeMessageUpdate[] = "x-bt/MAP-messageUpdate";
const char kTypeFolderListing[] = "x-obex/folder-listing";
const char kTypeMessagesListing[] = "x-bt/MAP-msg-listing";
const char kTypeMessage[] = "x-bt/message";
const char kTypeMessageStatus[] = "x-bt/messageStatus";
const char kTypeNotificationRegistration[] = "x-bt/MAP-NotificationRegistration";
uint8_t kEndOfBodyFiller[1] = {'0'};

// Entry and exit traces of every operation. The prefixes are fixed texts
// that tools and tests match: keep them as they are.
constexpr BT_TRACE_SCOPE_TEXTS kApiTrace = {BT_DEBUG_FLAG_MAP, BT_DEBUG_LEVEL_VERBOSE,
                                            "[MAP-MCE] -> ", "[MAP-MCE] <- "};

bool ValidHandle(const uint8_t* handle) {
  if (handle == nullptr || *handle != 0) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] MAP Handle value out of range\n");
    return false;
  }
  return true;
}

void ClearEntity(MAP_MCE_ENTITY* entity, uint8_t state) {
  *entity = MAP_MCE_ENTITY{};
  entity->obex_handle = OBEX_MAX_INSTANCES;
  entity->state = state;
}

bool ZeroAddress(const uint8_t* address) {
  for (int i = 0; i < 6; ++i) {
    if (address[i] != 0) return false;
  }
  return true;
}

OBEX_HEADER TypeHeader(const char* type, size_t size_with_zero) {
  OBEX_HEADER h{};
  h.value = reinterpret_cast<uint8_t*>(const_cast<char*>(type));
  h.length = static_cast<uint16_t>(size_with_zero);
  h.hi = OBEX_HI_TYPE;
  return h;
}

OBEX_HEADER ValueHeader(uint8_t hi, const MAP_MCE_HEADER* value) {
  OBEX_HEADER h{};
  h.hi = hi;
  if (value != nullptr && value->value != nullptr) {
    h.value = value->value;
    h.length = value->length;
  } else {
    h.value = nullptr;
    h.length = 0;
  }
  return h;
}

OBEX_HEADER EndOfBodyFiller() {
  OBEX_HEADER h{};
  h.value = kEndOfBodyFiller;
  h.length = 1;
  h.hi = OBEX_HI_END_OF_BODY;
  return h;
}

bool HasAnyParam(const MAP_MCE_APPL_PARAMS* params) {
  return params != nullptr && (params->PresenceMask & 0x01FFFFFFu) != 0;
}

// The Application Parameters header built for one request; the block is
// released when the request is done with it.
class ApplParamsBlock {
 public:
  ApplParamsBlock() = default;
  ~ApplParamsBlock() { BT_os_mem_free(header_.value); }
  ApplParamsBlock(const ApplParamsBlock&) = delete;
  ApplParamsBlock& operator=(const ApplParamsBlock&) = delete;

  uint16_t Build(const MAP_MCE_APPL_PARAMS* params) {
    header_.value = nullptr;
    const uint16_t result = map_mce_build_appl_params(params, &header_);
    if (result != BT_SUCCESS) header_.value = nullptr;
    return result;
  }
  const OBEX_HEADER& header() const { return header_; }

 private:
  OBEX_HEADER header_{};
};

// Room for a body part in a packet that already carries the given headers:
// the available length minus the Body header's own 3 bytes; 3 or less is no
// room. False when the engine could not tell.
bool BodyRoom(MAP_MCE_ENTITY* entity, const OBEX_HEADER* headers, uint16_t count, uint16_t* room) {
  uint16_t available = 0;
  const uint16_t result =
      BT_obex_get_available_length(&entity->obex_handle, headers, count, &available);
  *room = 0;
  if (result != OBEX_SUCCESS) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR,
              "[MAP-MCE] BODY addition failed. Retval - 0x%04X, Frame Len - %d\n", result,
              available);
    return false;
  }
  if (available <= kBodyHeaderOverhead) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR,
              "[MAP-MCE] BODY addition failed. Retval - 0x%04X, Frame Len - %d\n", result,
              available);
    return false;
  }
  *room = static_cast<uint16_t>(available - kBodyHeaderOverhead);
  return true;
}

// Common tail of the requests of a connected client: send, then on success
// record the operation and wait for the answer.
uint16_t SendRequest(MAP_MCE_ENTITY* entity, uint8_t opcode, const OBEX_HEADER* headers,
                     uint16_t count, uint8_t operation, uint8_t setpath_flags = 0) {
  const uint16_t result =
      BT_obex_send(&entity->obex_handle, opcode, headers, count, 0, setpath_flags);
  if (result == OBEX_SUCCESS) {
    entity->operation = operation;
    map_mce_set_state(entity, MAP_MCE_STATE_REQUEST_PENDING);
  }
  return result;
}

// The check every request of a connected client starts with (under the
// mutex).
bool MasConnected() {
  if (g_map_mce.mas.state != MAP_MCE_STATE_CONNECTED) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] Not valid state to handle Update Inbox\n");
    return false;
  }
  return true;
}

// The check of the application parameters a request cannot go without:
// every one of `tags` present, and the whole set valid. 0 or the request's
// result.
uint16_t CheckMandatoryParams(const MAP_MCE_APPL_PARAMS* params,
                              std::initializer_list<uint8_t> tags) {
  for (const uint8_t tag : tags) {
    if (!MAP_MCE_HAS_APPL_PARAM(params, tag)) {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR,
                "[MAP-MCE] Mandatory Application parameters missing. Aborting Operation\n");
      return MAP_MCE_ERR_INVALID_PARAM;
    }
  }
  if (!map_mce_appl_params_valid(params)) return MAP_MCE_ERR_INVALID_PARAM;
  return 0;
}

// The checks of a request on one named message that needs two application
// parameters (get message, set message status): 0 or the request's result.
uint16_t CheckNamedMessageRequest(const MAP_MCE_REQUEST* request, uint8_t tag_a, uint8_t tag_b) {
  if (request == nullptr || request->name == nullptr) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR,
              "[MAP-MCE] Mandatory NAME parameter not found. Aborting Operation\n");
    return MAP_MCE_ERR_INVALID_PARAM;
  }
  return CheckMandatoryParams(request->appl_params, {tag_a, tag_b});
}

// The frame of every request of a connected message client: the entry and
// exit traces, the handle check and `args_ok` (both before the mutex), then
// under the mutex the connected check and the request itself on the MAS
// entity.
template <typename ArgsOk, typename Request>
uint16_t RunMasRequest(const char* api, uint8_t* handle, ArgsOk args_ok, Request request) {
  BtTraceScope trace(kApiTrace, api);
  if (!ValidHandle(handle) || !args_ok()) return MAP_MCE_ERR_INVALID_PARAM;
  return map_mce_run_locked([&]() -> uint16_t {
    if (!MasConnected()) return MAP_MCE_ERR_INVALID_STATE;
    return request(&g_map_mce.mas);
  });
}

template <typename Request>
uint16_t RunMasRequest(const char* api, uint8_t* handle, Request request) {
  return RunMasRequest(
      api, handle, [] { return true; }, request);
}

// Before the MAS link is dropped (disconnect, transport close): the entity
// must belong to a device record with no notification channel left on it.
// 0 or the request's result.
uint16_t CheckNoMnsOnDevice(const MAP_MCE_ENTITY* entity) {
  const uint8_t device = map_mce_find_device_by_mas(entity);
  if (device == MAP_MCE_DEVICE_COUNT) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] Failed to find device entity for MAS entity\n");
    return MAP_MCE_ERR_DEVICE_NOT_FOUND;
  }
  if (g_map_mce.devices[device].mns != nullptr) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] MNS Channel Active to Disconnect MAS Channel\n");
    return MAP_MCE_ERR_INVALID_STATE;
  }
  return 0;
}

// Sends a request that carries the Connection Id alone (disconnect, abort).
uint16_t SendWithConnectionId(MAP_MCE_ENTITY* entity, uint8_t opcode) {
  const OBEX_HEADER cid = map_mce_connection_id_header(entity->connection_id);
  MAP_TRACE(BT_DEBUG_LEVEL_VERBOSE,
            "[MAP-MCE] Added the connect ID of entity %d to the Header List\n", 0);
  return BT_obex_send(&entity->obex_handle, opcode, &cid, 1, 0, 0);
}

}  // namespace

// --- Module helpers ------------------------------------------------------------

BT_os_mutex_guard map_mce_guard(void) {
  static constexpr BT_os_mutex_traces kTraces{"FAILED to Lock Mutex in MAP.\n",
                                              "FAILED to Unlock Mutex in MAP.\n"};
  return BT_os_mutex_guard(&g_map_mce.mutex, &kTraces);
}

uint8_t map_mce_instance_of(const MAP_MCE_ENTITY* /*entity*/) { return 0; }

void map_mce_set_state(MAP_MCE_ENTITY* entity, uint8_t state) {
  MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE: %d] MCE State Change: 0x%02X -> 0x%02X\n",
            map_mce_instance_of(entity), entity->state, state);
  entity->state = state;
}

uint8_t map_mce_alloc_device(const uint8_t* address) {
  for (uint8_t i = 0; i < MAP_MCE_DEVICE_COUNT; ++i) {
    if (ZeroAddress(g_map_mce.devices[i].address)) {
      std::memcpy(g_map_mce.devices[i].address, address, 6);
      return i;
    }
  }
  return MAP_MCE_DEVICE_COUNT;
}

uint8_t map_mce_find_device(const uint8_t* address) {
  if (ZeroAddress(address)) return MAP_MCE_DEVICE_COUNT;
  for (uint8_t i = 0; i < MAP_MCE_DEVICE_COUNT; ++i) {
    if (std::memcmp(g_map_mce.devices[i].address, address, 6) == 0) return i;
  }
  return MAP_MCE_DEVICE_COUNT;
}

uint8_t map_mce_free_mas_link(uint8_t device) {
  if (device < MAP_MCE_DEVICE_COUNT && g_map_mce.devices[device].mas == nullptr) return 0;
  return MAP_MCE_DEVICE_COUNT;
}

void map_mce_release_device(uint8_t device) {
  if (device >= MAP_MCE_DEVICE_COUNT) return;
  if (g_map_mce.devices[device].mas == nullptr)
    std::memset(g_map_mce.devices[device].address, 0, 6);
}

void map_mce_unlink_mas(uint8_t device) {
  if (device < MAP_MCE_DEVICE_COUNT) g_map_mce.devices[device].mas = nullptr;
}

void map_mce_unlink_mns(uint8_t device) {
  if (device < MAP_MCE_DEVICE_COUNT) g_map_mce.devices[device].mns = nullptr;
}

uint8_t map_mce_find_device_by_mas(const MAP_MCE_ENTITY* entity) {
  for (uint8_t i = 0; i < MAP_MCE_DEVICE_COUNT; ++i) {
    if (g_map_mce.devices[i].mas == entity) return i;
  }
  return MAP_MCE_DEVICE_COUNT;
}

uint8_t map_mce_find_device_by_mns(const MAP_MCE_ENTITY* entity) {
  for (uint8_t i = 0; i < MAP_MCE_DEVICE_COUNT; ++i) {
    if (g_map_mce.devices[i].mns == entity) return i;
  }
  return MAP_MCE_DEVICE_COUNT;
}

// --- Life cycle ------------------------------------------------------------------

uint16_t BT_map_mce_init(void) {
  BtTraceScope trace(kApiTrace, "BT_map_mce_init");
  if (g_map_mce.initialized != 0) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] MAP Client already initialized.\n");
    return MAP_MCE_ERR_INVALID_STATE;
  }
  MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE] MAP Client Initializing...\n");
  if (g_map_mce.mutex == nullptr && BT_os_mutex_init(&g_map_mce.mutex) != 0) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] MAP Client Mutex creation failed\n");
    return MAP_MCE_ERR_MUTEX_INIT_FAILED;
  }
  g_map_mce.initialized = 1;
  ClearEntity(&g_map_mce.mas, MAP_MCE_STATE_FREE);
  ClearEntity(&g_map_mce.mns, MAP_MCE_STATE_FREE);
  std::memset(g_map_mce.devices, 0, sizeof(g_map_mce.devices));
  MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE] MAP Client Initialization Successful.\n");
  return MAP_MCE_SUCCESS;
}

uint16_t BT_map_mce_shutdown(void) {
  BtTraceScope trace(kApiTrace, "BT_map_mce_shutdown");
  if (g_map_mce.initialized == 0) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] MAP Client not Initialized to Shutdown\n");
    return MAP_MCE_ERR_INVALID_STATE;
  }
  return map_mce_run_locked([&]() -> uint16_t {
    if (g_map_mce.mas.state != MAP_MCE_STATE_FREE) {
      MAP_TRACE(
          BT_DEBUG_LEVEL_ERROR,
          "[MAP-MCE] MAP MCE MAS instance %d found active. Aborting             Shutdown...\n", 0);
      return MAP_MCE_ERR_INVALID_STATE;
    }
    MAP_TRACE(
        BT_DEBUG_LEVEL_INFO,
        "[MAP-MCE] All MCE MAS instances free to shutdown. Shutting down MAP     Client...\n");
    ClearEntity(&g_map_mce.mas, MAP_MCE_STATE_NOT_INIT);
    ClearEntity(&g_map_mce.mns, MAP_MCE_STATE_NOT_INIT);
    std::memset(g_map_mce.devices, 0, sizeof(g_map_mce.devices));
    g_map_mce.initialized = 0;
    MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE] MAP Client Shutdown Successful.\n");
    return MAP_MCE_SUCCESS;
  });
}

uint16_t BT_map_mce_start(uint32_t service_type, MAP_MCE_EVENT_NOTIFY_CB callback,
                          uint8_t* handle) {
  BtTraceScope trace(kApiTrace, "BT_map_mce_start");
  if ((service_type != MAP_MCE_SERVICE_MAS && service_type != MAP_MCE_SERVICE_MNS) ||
      callback == nullptr || handle == nullptr) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] Invalid parameters detected in MCE Start\n");
    return MAP_MCE_ERR_INVALID_PARAM;
  }
  return map_mce_run_locked([&]() -> uint16_t {
    MAP_MCE_ENTITY* entity;
    if (service_type == MAP_MCE_SERVICE_MNS) {
      entity = &g_map_mce.mns;
      if (entity->state != MAP_MCE_STATE_FREE) {
        MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] No free MNS instance to start\n");
        return MAP_MCE_ERR_NO_FREE_INSTANCE;
      }
      MAP_TRACE(BT_DEBUG_LEVEL_INFO, "MAP MCE Server Channel - %d\n", MAP_MCE_MNS_SERVER_CHANNEL);
      OBEX_REGISTER_PARAMS params{};
      params.server_channel = MAP_MCE_MNS_SERVER_CHANNEL;
      params.max_rx_packet_length = MAP_MCE_DEFAULT_MAX_PACKET_LENGTH;
      params.callback = map_mce_ns_obex_callback;
      uint8_t obex_handle = OBEX_MAX_INSTANCES;
      const uint16_t result = BT_obex_register(&obex_handle, &params, OBEX_ROLE_SERVER);
      if (result != OBEX_SUCCESS) {
        MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] OBEX Server Register Failed - 0x%04X\n", 0,
                  result);
        return result;
      }
      entity->obex_handle = obex_handle;
      std::memcpy(entity->target, kMapMceMnsTarget, 16);
    } else {
      entity = &g_map_mce.mas;
      if (entity->state != MAP_MCE_STATE_FREE) {
        MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] No free MAS instance to start\n");
        return MAP_MCE_ERR_NO_FREE_INSTANCE;
      }
      MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE] Starting MAP Client on Instance %d...\n", 0);
      std::memcpy(entity->target, kMapMceMasTarget, 16);
    }
    entity->callback = callback;
    entity->max_packet_length = MAP_MCE_DEFAULT_MAX_PACKET_LENGTH;
    entity->connection_id = 0xFFFFFFFFu;
    entity->operation = MAP_MCE_OP_NONE;
    map_mce_set_state(entity, MAP_MCE_STATE_STARTED);
    *handle = 0;
    MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE] MCE Instance %d start successful\n", 0);
    return MAP_MCE_SUCCESS;
  });
}

uint16_t BT_map_mce_stop(uint32_t service_type, uint8_t* handle) {
  BtTraceScope trace(kApiTrace, "BT_map_mce_stop");
  if (service_type != MAP_MCE_SERVICE_MAS && service_type != MAP_MCE_SERVICE_MNS) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] Invalid parameters detected in MCE Stop\n");
    return MAP_MCE_ERR_INVALID_PARAM;
  }
  if (!ValidHandle(handle)) return MAP_MCE_ERR_INVALID_PARAM;
  return map_mce_run_locked([&]() -> uint16_t {
    const bool mns = service_type == MAP_MCE_SERVICE_MNS;
    MAP_MCE_ENTITY* entity = mns ? &g_map_mce.mns : &g_map_mce.mas;
    const uint8_t state = entity->state;
    if (state == MAP_MCE_STATE_NOT_INIT) return MAP_MCE_ERR_INVALID_STATE;
    if (state != MAP_MCE_STATE_STARTED && state != MAP_MCE_STATE_FREE) {
      MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP_MCE] Closing OBEX Transport on handle %d\n", 0);
      // While the transport is being closed or still being opened there is
      // nothing to ask for now: the open's outcome closes it (see the OBEX
      // callback), and the end of the transport completes the stop.
      if (state != MAP_MCE_STATE_TRANS_DISCONNECTING && state != MAP_MCE_STATE_TRANS_CONNECTING &&
          state != MAP_MCE_STATE_STOPPING) {
        const uint16_t result = BT_obex_transport_disconnect(&entity->obex_handle);
        if (result != OBEX_SUCCESS) {
          MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP_MCE] Transport Close Failed on Stop - 0x%04X\n",
                    result);
          return result;
        }
        MAP_TRACE(BT_DEBUG_LEVEL_INFO,
                  "[MAP_MCE] Transport Close Successful on Stop. Wait for confirmation.\n");
      }
      map_mce_set_state(entity, MAP_MCE_STATE_STOPPING);
      if (mns) {
        MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP_MCE] MNS Instance %d State Changed to 0x%02X\n", 0,
                  entity->state);
      } else {
        MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP_MCE] MAS Instance %d State Changed to 0x%02X\n", 0,
                  entity->state);
      }
    } else {
      if (mns) {
        MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP_MCE] Stopping MNS Instance %d\n", 0);
        if (entity->obex_handle != OBEX_MAX_INSTANCES) {
          const uint16_t result = BT_obex_unregister(&entity->obex_handle);
          if (result != OBEX_SUCCESS) {
            MAP_TRACE(BT_DEBUG_LEVEL_ERROR,
                      "[MAP-MCE] MNS Instance %d OBEX Server Unregister Failed - 0x%04X\n", 0,
                      result);
            return result;
          }
          entity->obex_handle = OBEX_MAX_INSTANCES;
        }
      } else {
        MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP_MCE] Stopping MAS Instance %d\n", 0);
      }
      entity->callback = nullptr;
      map_mce_set_state(entity, MAP_MCE_STATE_FREE);
    }
    MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE] MAP Client Service 0x%02X stop Successful\n",
              service_type);
    return MAP_MCE_SUCCESS;
  });
}

// --- Message client: connection ----------------------------------------------------

uint16_t BT_map_mce_connect(uint8_t* handle, const MAP_MCE_CONNECT_PARAMS* params) {
  BtTraceScope trace(kApiTrace, "BT_map_mce_connect");
  if (!ValidHandle(handle)) return MAP_MCE_ERR_INVALID_PARAM;
  if (params == nullptr || params->device_address == nullptr) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] MAP Connect parameter is NULL\n");
    return MAP_MCE_ERR_INVALID_PARAM;
  }
  return map_mce_run_locked([&]() -> uint16_t {
    MAP_MCE_ENTITY* entity = &g_map_mce.mas;
    if (entity->state != MAP_MCE_STATE_STARTED) {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] MAP Client entity state not Idle to Connect\n");
      return MAP_MCE_ERR_INVALID_STATE;
    }
    uint8_t device = map_mce_find_device(params->device_address);
    if (device == MAP_MCE_DEVICE_COUNT) {
      MAP_TRACE(BT_DEBUG_LEVEL_VERBOSE,
                "[MAP-MCE] MAP Client entity search failed. Allocate New\n");
      device = map_mce_alloc_device(params->device_address);
      if (device == MAP_MCE_DEVICE_COUNT) {
        MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] MAP Client entity Allocation failed\n");
        return MAP_MCE_ERR_NO_DEVICE_ENTITY;
      }
    }
    if (map_mce_free_mas_link(device) == MAP_MCE_DEVICE_COUNT) {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] MAP Client MAS entity Allocation failed\n");
      map_mce_release_device(device);
      return MAP_MCE_ERR_NO_DEVICE_ENTITY;
    }
    g_map_mce.devices[device].mas = entity;
    entity->max_packet_length = params->max_packet_length;

    OBEX_REGISTER_PARAMS obex{};
    std::memcpy(obex.remote_address, params->device_address, 6);
    obex.server_channel = params->server_channel;
    obex.max_rx_packet_length = params->max_packet_length;
    obex.callback = map_mce_obex_callback;
    uint8_t obex_handle = OBEX_MAX_INSTANCES;
    uint16_t result = BT_obex_register(&obex_handle, &obex, OBEX_ROLE_CLIENT);
    if (result != OBEX_SUCCESS) {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP_MCE] OBEX Client Registration Failed for instance %d\n",
                0);
      map_mce_unlink_mas(device);
      map_mce_release_device(device);
      return result;
    }
    entity->obex_handle = obex_handle;
    result = BT_obex_transport_connect(&entity->obex_handle);
    if (result != OBEX_SUCCESS) {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR,
                "[MAP_MCE] OBEX Transport Connection Failed for instance %d\n", 0);
      BT_obex_unregister(&entity->obex_handle);
      entity->obex_handle = OBEX_MAX_INSTANCES;
      map_mce_unlink_mas(device);
      map_mce_release_device(device);
      return result;
    }
    entity->operation = MAP_MCE_OP_NONE;
    map_mce_set_state(entity, MAP_MCE_STATE_TRANS_CONNECTING);
    return MAP_MCE_SUCCESS;
  });
}

uint16_t BT_map_mce_disconnect(uint8_t* handle) {
  BtTraceScope trace(kApiTrace, "BT_map_mce_disconnect");
  if (!ValidHandle(handle)) return MAP_MCE_ERR_INVALID_PARAM;
  return map_mce_run_locked([&]() -> uint16_t {
    MAP_MCE_ENTITY* entity = &g_map_mce.mas;
    if (entity->state != MAP_MCE_STATE_CONNECTED) {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] MAP Client entity state invalid to disconnect\n");
      return MAP_MCE_ERR_INVALID_STATE;
    }
    const uint16_t check = CheckNoMnsOnDevice(entity);
    if (check != 0) return check;
    const uint16_t result = SendWithConnectionId(entity, OBEX_OPCODE_DISCONNECT);
    if (result != OBEX_SUCCESS) {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] Failed to Disconnect entity %d\n", 0);
      return result;
    }
    MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE] Closing the MAP Connection in entity %d\n", 0);
    map_mce_set_state(entity, MAP_MCE_STATE_DISCONNECTING);
    return result;
  });
}

uint16_t BT_map_mce_transport_close(uint8_t* handle) {
  BtTraceScope trace(kApiTrace, "BT_map_mce_transport_close");
  if (!ValidHandle(handle)) return MAP_MCE_ERR_INVALID_PARAM;
  return map_mce_run_locked([&]() -> uint16_t {
    MAP_MCE_ENTITY* entity = &g_map_mce.mas;
    if (entity->state == MAP_MCE_STATE_STARTED || entity->state == MAP_MCE_STATE_FREE ||
        entity->state == MAP_MCE_STATE_NOT_INIT) {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR,
                "[MAP-MCE] MAP Client entity state invalid to close transport\n");
      return MAP_MCE_ERR_INVALID_STATE;
    }
    const uint16_t check = CheckNoMnsOnDevice(entity);
    if (check != 0) return check;
    const uint16_t result = BT_obex_transport_disconnect(&entity->obex_handle);
    if (result != OBEX_SUCCESS) {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] OBEX transport disconnect failed on entity %d\n",
                0);
      return result;
    }
    MAP_TRACE(BT_DEBUG_LEVEL_INFO,
              "[MAP-MCE] OBEX transport disconnect request successful on entity %d\n", 0);
    map_mce_set_state(entity, MAP_MCE_STATE_TRANS_DISCONNECTING);
    return result;
  });
}

// --- Message client: requests ---------------------------------------------------------

uint16_t BT_map_mce_update_inbox(uint8_t* handle) {
  return RunMasRequest("BT_map_mce_update_inbox", handle, [&](MAP_MCE_ENTITY* entity) -> uint16_t {
    const OBEX_HEADER headers[] = {map_mce_connection_id_header(entity->connection_id),
                                   TypeHeader(kTypeMessageUpdate, sizeof(kTypeMessageUpdate)),
                                   EndOfBodyFiller()};
    return SendRequest(entity, OBEX_OPCODE_PUT_FINAL, headers, 3, MAP_MCE_OP_UPDATE_INBOX);
  });
}

uint16_t BT_map_mce_set_folder(uint8_t* handle, const MAP_MCE_REQUEST* request) {
  return RunMasRequest("BT_map_mce_set_folder", handle, [&](MAP_MCE_ENTITY* entity) -> uint16_t {
    if (request == nullptr) {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] Invalid Setpath flag for entity %d\n", 0);
      return MAP_MCE_ERR_INVALID_PARAM;
    }
    const MAP_MCE_HEADER* name = request->name;
    const bool has_name = name != nullptr && name->value != nullptr && name->length != 0;
    OBEX_HEADER headers[2] = {map_mce_connection_id_header(entity->connection_id), OBEX_HEADER{}};
    uint16_t count = 1;
    uint8_t flags = OBEX_SETPATH_NO_CREATE;
    switch (request->setpath_mode) {
      case MAP_MCE_SETPATH_DOWN:
        if (!has_name) {
          MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] Name Header missing for entity %d\n", 0);
          return MAP_MCE_ERR_INVALID_PARAM;
        }
        headers[count++] = ValueHeader(OBEX_HI_NAME, name);
        break;
      case MAP_MCE_SETPATH_UP:
        flags = OBEX_SETPATH_NO_CREATE | OBEX_SETPATH_BACKUP;
        if (has_name) headers[count++] = ValueHeader(OBEX_HI_NAME, name);
        break;
      case MAP_MCE_SETPATH_ROOT: headers[count++] = ValueHeader(OBEX_HI_NAME, nullptr); break;
      default:
        MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] Invalid Setpath flag for entity %d\n", 0);
        return MAP_MCE_ERR_INVALID_PARAM;
    }
    return SendRequest(entity, OBEX_OPCODE_SETPATH, headers, count, MAP_MCE_OP_SET_FOLDER, flags);
  });
}

uint16_t BT_map_mce_get_folder_listing(uint8_t* handle, const MAP_MCE_REQUEST* request) {
  return RunMasRequest(
      "BT_map_mce_get_folder_listing", handle, [&](MAP_MCE_ENTITY* entity) -> uint16_t {
        OBEX_HEADER headers[kMaxRequestHeaders] = {
            map_mce_connection_id_header(entity->connection_id),
            TypeHeader(kTypeFolderListing, sizeof(kTypeFolderListing))};
        uint16_t count = 2;
        ApplParamsBlock block;
        const MAP_MCE_APPL_PARAMS* params = request != nullptr ? request->appl_params : nullptr;
        if (HasAnyParam(params)) {
          if (!map_mce_appl_params_valid(params)) return MAP_MCE_ERR_INVALID_PARAM;
          if (block.Build(params) != BT_SUCCESS) return BT_FAILURE;
          headers[count++] = block.header();
        }
        return SendRequest(entity, OBEX_OPCODE_GET_FINAL, headers, count,
                           MAP_MCE_OP_FOLDER_LISTING);
      });
}

uint16_t BT_map_mce_get_messages_listing(uint8_t* handle, const MAP_MCE_REQUEST* request) {
  return RunMasRequest(
      "BT_map_mce_get_messages_listing", handle, [&](MAP_MCE_ENTITY* entity) -> uint16_t {
        OBEX_HEADER headers[kMaxRequestHeaders] = {
            map_mce_connection_id_header(entity->connection_id),
            TypeHeader(kTypeMessagesListing, sizeof(kTypeMessagesListing))};
        uint16_t count = 2;
        const MAP_MCE_HEADER* name = request != nullptr ? request->name : nullptr;
        if (name == nullptr) {
          MAP_TRACE(
              BT_DEBUG_LEVEL_INFO,
              "[MAP-MCE] Mandatory NAME parameter not found. Listing Current             folder\n");
        }
        headers[count++] = ValueHeader(OBEX_HI_NAME, name);
        ApplParamsBlock block;
        const MAP_MCE_APPL_PARAMS* params = request != nullptr ? request->appl_params : nullptr;
        if (HasAnyParam(params)) {
          if (!map_mce_appl_params_valid(params)) return MAP_MCE_ERR_INVALID_PARAM;
          if (block.Build(params) != BT_SUCCESS) return BT_FAILURE;
          headers[count++] = block.header();
        } else {
          MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE] Application parameters not present\n");
        }
        return SendRequest(entity, OBEX_OPCODE_GET_FINAL, headers, count,
                           MAP_MCE_OP_MESSAGES_LISTING);
      });
}

uint16_t BT_map_mce_get_message(uint8_t* handle, const MAP_MCE_REQUEST* request) {
  return RunMasRequest("BT_map_mce_get_message", handle, [&](MAP_MCE_ENTITY* entity) -> uint16_t {
    const uint16_t check =
        CheckNamedMessageRequest(request, MAP_MCE_TAG_ATTACHMENT, MAP_MCE_TAG_CHARSET);
    if (check != 0) return check;
    ApplParamsBlock block;
    if (block.Build(request->appl_params) != BT_SUCCESS) return BT_FAILURE;
    const OBEX_HEADER headers[] = {map_mce_connection_id_header(entity->connection_id),
                                   ValueHeader(OBEX_HI_NAME, request->name),
                                   TypeHeader(kTypeMessage, sizeof(kTypeMessage)), block.header()};
    return SendRequest(entity, OBEX_OPCODE_GET_FINAL, headers, 4, MAP_MCE_OP_GET_MESSAGE);
  });
}

uint16_t BT_map_mce_set_message_status(uint8_t* handle, const MAP_MCE_REQUEST* request) {
  return RunMasRequest(
      "BT_map_mce_set_message_status", handle, [&](MAP_MCE_ENTITY* entity) -> uint16_t {
        const uint16_t check = CheckNamedMessageRequest(request, MAP_MCE_TAG_STATUS_INDICATOR,
                                                        MAP_MCE_TAG_STATUS_VALUE);
        if (check != 0) return check;
        ApplParamsBlock block;
        if (block.Build(request->appl_params) != BT_SUCCESS) return BT_FAILURE;
        const OBEX_HEADER headers[] = {map_mce_connection_id_header(entity->connection_id),
                                       ValueHeader(OBEX_HI_NAME, request->name),
                                       TypeHeader(kTypeMessageStatus, sizeof(kTypeMessageStatus)),
                                       block.header(), EndOfBodyFiller()};
        return SendRequest(entity, OBEX_OPCODE_PUT_FINAL, headers, 5,
                           MAP_MCE_OP_SET_MESSAGE_STATUS);
      });
}

uint16_t BT_map_mce_push_message(uint8_t* handle, const MAP_MCE_REQUEST* request, uint8_t more,
                                 uint16_t* sent_out) {
  const auto sent_out_given = [&] {
    if (sent_out == nullptr) return false;
    *sent_out = 0;
    return true;
  };
  return RunMasRequest(
      "BT_map_mce_push_message", handle, sent_out_given, [&](MAP_MCE_ENTITY* entity) -> uint16_t {
        const MAP_MCE_HEADER* body = request != nullptr ? request->body : nullptr;
        if (body == nullptr || body->value == nullptr || body->length == 0) {
          MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] Mandatory Body Parameter Missing\n");
          return MAP_MCE_ERR_INVALID_PARAM;
        }
        if (request->name == nullptr) {
          MAP_TRACE(BT_DEBUG_LEVEL_ERROR,
                    "[MAP-MCE] Mandatory NAME parameter not found. Aborting Operation\n");
          return MAP_MCE_ERR_INVALID_PARAM;
        }
        const MAP_MCE_APPL_PARAMS* params = request->appl_params;
        const uint16_t check = CheckMandatoryParams(params, {MAP_MCE_TAG_CHARSET});
        if (check != 0) return check;
        ApplParamsBlock block;
        if (block.Build(params) != BT_SUCCESS) return BT_FAILURE;
        OBEX_HEADER headers[kMaxRequestHeaders] = {
            map_mce_connection_id_header(entity->connection_id),
            TypeHeader(kTypeMessage, sizeof(kTypeMessage)),
            ValueHeader(OBEX_HI_NAME, request->name), block.header()};
        uint16_t count = 4;
        uint16_t room = 0;
        uint16_t part = 0;
        if (BodyRoom(entity, headers, count, &room)) {
          part = body->length < room ? body->length : room;
          OBEX_HEADER body_header{};
          body_header.value = body->value;
          body_header.length = part;
          body_header.hi = OBEX_HI_BODY;
          headers[count++] = body_header;
        }
        // The final bit only goes with the last part of the message.
        const bool final = more == 0 && part == body->length;
        const uint16_t result = SendRequest(entity, final ? OBEX_OPCODE_PUT_FINAL : OBEX_OPCODE_PUT,
                                            headers, count, MAP_MCE_OP_PUSH_MESSAGE);
        if (result == OBEX_SUCCESS) *sent_out = part;
        return result;
      });
}

uint16_t BT_map_mce_set_ntf_registration(uint8_t* handle, const MAP_MCE_REQUEST* request) {
  return RunMasRequest(
      "BT_map_mce_set_ntf_registration", handle, [&](MAP_MCE_ENTITY* entity) -> uint16_t {
        if (request == nullptr) {
          MAP_TRACE(BT_DEBUG_LEVEL_ERROR,
                    "[MAP-MCE] Mandatory NAME parameter not found. Aborting Operation\n");
          return MAP_MCE_ERR_INVALID_PARAM;
        }
        const MAP_MCE_APPL_PARAMS* params = request->appl_params;
        const uint16_t check = CheckMandatoryParams(params, {MAP_MCE_TAG_NOTIFICATION_STATUS});
        if (check != 0) return check;
        ApplParamsBlock block;
        if (block.Build(params) != BT_SUCCESS) return BT_FAILURE;
        const OBEX_HEADER headers[] = {
            map_mce_connection_id_header(entity->connection_id),
            TypeHeader(kTypeNotificationRegistration, sizeof(kTypeNotificationRegistration)),
            block.header(), EndOfBodyFiller()};
        return SendRequest(entity, OBEX_OPCODE_PUT_FINAL, headers, 4,
                           MAP_MCE_OP_SET_NTF_REGISTRATION);
      });
}

uint16_t BT_map_mce_send_request(uint8_t* handle, uint8_t event, MAP_MCE_REQUEST** request,
                                 uint8_t more, uint16_t* sent_out) {
  BtTraceScope trace(kApiTrace, "BT_map_mce_send_request");
  if (!ValidHandle(handle)) return MAP_MCE_ERR_INVALID_PARAM;
  if (sent_out != nullptr) *sent_out = 0;
  return map_mce_run_locked([&]() -> uint16_t {
    MAP_MCE_ENTITY* entity = &g_map_mce.mas;
    if (entity->state != MAP_MCE_STATE_GET_CONTINUE &&
        entity->state != MAP_MCE_STATE_PUT_CONTINUE) {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] Invalid State 0x%02X for MCE Send Request\n",
                0, entity->state);
      return MAP_MCE_ERR_INVALID_STATE;
    }
    OBEX_HEADER headers[2] = {map_mce_connection_id_header(entity->connection_id), OBEX_HEADER{}};
    uint16_t result = MAP_MCE_SUCCESS;
    switch (event) {
      case MAP_MCE_GET_FOLDER_LISTING_CNF:
      case MAP_MCE_GET_MESSAGES_LISTING_CNF:
      case MAP_MCE_GET_MESSAGE_CNF:
        if (entity->state != MAP_MCE_STATE_GET_CONTINUE) {
          MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] Invalid State %02X to Send request\n", 0,
                    entity->state);
          return MAP_MCE_ERR_INVALID_STATE;
        }
        result = BT_obex_send(&entity->obex_handle, OBEX_OPCODE_GET_FINAL, headers, 1, 0, 0);
        if (result == OBEX_SUCCESS) {
          MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE: %d] OBEX Get Request sent successfully \n", 0);
          map_mce_set_state(entity, MAP_MCE_STATE_REQUEST_PENDING);
        } else {
          MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] Sending Get Request Failed - 0x%04X\n", 0,
                    result);
        }
        break;
      case MAP_MCE_UPDATE_INBOX_CNF:
      case MAP_MCE_SET_MESSAGE_STATUS_CNF:
      case MAP_MCE_PUSH_MESSAGE_CNF: {
        if (entity->state != MAP_MCE_STATE_PUT_CONTINUE) {
          MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] Invalid State %02X to Send request\n", 0,
                    entity->state);
          return MAP_MCE_ERR_INVALID_STATE;
        }
        const MAP_MCE_HEADER* body =
            (request != nullptr && *request != nullptr) ? (*request)->body : nullptr;
        const uint16_t body_length = (body != nullptr && body->value != nullptr) ? body->length : 0;
        uint16_t room = 0;
        uint16_t part = 0;
        uint16_t count = 1;
        const bool fits = BodyRoom(entity, headers, 1, &room);
        if (fits) part = body_length < room ? body_length : room;
        const bool final = more == 0 && part == body_length;
        if (fits || final) {
          OBEX_HEADER body_header{};
          body_header.value = part != 0 ? body->value : nullptr;
          body_header.length = part;
          body_header.hi = final ? OBEX_HI_END_OF_BODY : OBEX_HI_BODY;
          headers[count++] = body_header;
        }
        result = BT_obex_send(&entity->obex_handle, final ? OBEX_OPCODE_PUT_FINAL : OBEX_OPCODE_PUT,
                              headers, count, 0, 0);
        if (result == OBEX_SUCCESS) {
          MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE: %d] OBEX Put Request sent successfully \n", 0);
          map_mce_set_state(entity, MAP_MCE_STATE_REQUEST_PENDING);
          if (sent_out != nullptr) *sent_out = part;
        } else {
          MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] Sending Put Request Failed - 0x%04X\n", 0,
                    result);
        }
        break;
      }
      default: break;
    }
    return result;
  });
}

uint16_t BT_map_mce_abort(uint8_t* handle) {
  BtTraceScope trace(kApiTrace, "BT_map_mce_abort");
  if (!ValidHandle(handle)) return MAP_MCE_ERR_INVALID_PARAM;
  return map_mce_run_locked([&]() -> uint16_t {
    MAP_MCE_ENTITY* entity = &g_map_mce.mas;
    const uint8_t state = entity->state;
    if (state != MAP_MCE_STATE_REQUEST_PENDING && state != MAP_MCE_STATE_GET_CONTINUE &&
        state != MAP_MCE_STATE_PUT_CONTINUE) {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] No Client operation in progress to abort\n");
      return MAP_MCE_ERR_INVALID_STATE;
    }
    if (state == MAP_MCE_STATE_REQUEST_PENDING) {
      // The ABORT goes out when the awaited response has arrived.
      map_mce_set_state(entity, MAP_MCE_STATE_ABORT_PENDING);
      return MAP_MCE_SUCCESS;
    }
    const uint16_t result = SendWithConnectionId(entity, OBEX_OPCODE_ABORT);
    if (result != OBEX_SUCCESS) {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE] Failed to Abort on entity %d\n", 0);
      return result;
    }
    MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE] Aborting the MAP Connection in entity %d\n", 0);
    map_mce_set_state(entity, MAP_MCE_STATE_ABORTING);
    return result;
  });
}

uint16_t BT_map_mce_send_response(uint8_t* handle, uint8_t event, uint8_t response_code) {
  BtTraceScope trace(kApiTrace, "BT_map_mce_send_response");
  if (!ValidHandle(handle)) return MAP_MCE_ERR_INVALID_PARAM;
  return map_mce_run_locked([&]() -> uint16_t {
    MAP_MCE_ENTITY* entity = &g_map_mce.mns;
    uint16_t result = MAP_MCE_SUCCESS;
    if (event == MAP_MCE_NS_CONNECT_IND) {
      if (entity->state != MAP_MCE_STATE_CONNECTING) {
        MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] Invalid State 0x%02X to send response\n", 0,
                  entity->state);
        return MAP_MCE_ERR_INVALID_STATE;
      }
      if (response_code != OBEX_RSP_SUCCESS) {
        result = BT_obex_send(&entity->obex_handle, 0, nullptr, 0, response_code, 0);
        if (result == OBEX_SUCCESS) map_mce_set_state(entity, MAP_MCE_STATE_TRANS_CONNECTED);
      } else {
        OBEX_HEADER headers[2] = {map_mce_connection_id_header(entity->connection_id),
                                  OBEX_HEADER{}};
        MAP_TRACE(BT_DEBUG_LEVEL_VERBOSE,
                  "[MAP-MCE: %d] Added the Connection ID to the Header List\n", 0);
        headers[1].value = entity->target;
        headers[1].length = 16;
        headers[1].hi = OBEX_HI_WHO;
        MAP_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[MAP-MCE: %d] Added the WHO header to the Header List\n",
                  0);
        result = BT_obex_send(&entity->obex_handle, 0, headers, 2, response_code, 0);
        if (result == OBEX_SUCCESS) map_mce_set_state(entity, MAP_MCE_STATE_CONNECTED);
      }
      if (result != OBEX_SUCCESS) {
        MAP_TRACE(BT_DEBUG_LEVEL_ERROR,
                  "[MAP-MCE: %d] Failed to send CONNECT Response Reason : 0x%04X\n", 0, result);
      }
    } else if (event == MAP_MCE_NS_EVENT_REPORT_IND) {
      if (entity->state != MAP_MCE_STATE_PUT_CONTINUE) {
        MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE: %d] Invalid state 0x%02X to send Response\n", 0,
                  entity->state);
        return MAP_MCE_ERR_INVALID_STATE;
      }
      MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE] Sending OBEX Put Response...\n");
      result = BT_obex_send(&entity->obex_handle, 0, nullptr, 0, response_code, 0);
      if (result == OBEX_SUCCESS) {
        if (response_code == OBEX_RSP_CONTINUE) {
          map_mce_set_state(entity, MAP_MCE_STATE_NS_PUT_WAIT);
        } else {
          map_mce_set_state(entity, MAP_MCE_STATE_CONNECTED);
          entity->operation = MAP_MCE_OP_NONE;
        }
        MAP_TRACE(BT_DEBUG_LEVEL_INFO, "[MAP-MCE: %d] Successfully sent Get Response\n", 0);
      } else {
        MAP_TRACE(BT_DEBUG_LEVEL_ERROR,
                  "[MAP-MCE: %d] Failed to send Get Response. Reason 0x%04X \n", 0, result);
      }
    } else {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP-MCE %d] Unrecognized Response. Could not send.\n", 0);
      return MAP_MCE_ERR_INVALID_PARAM;
    }
    return result;
  });
}

// --- Diagnostics ---------------------------------------------------------------------------

namespace {
template <typename T>
T ReadEntity(uint32_t service_type, T MAP_MCE_ENTITY::*field, T fallback) {
  if (g_map_mce.mutex == nullptr) return fallback;
  BT_os_mutex_guard lock = map_mce_guard();
  if (!lock.held()) return fallback;
  const MAP_MCE_ENTITY& entity =
      service_type == MAP_MCE_SERVICE_MNS ? g_map_mce.mns : g_map_mce.mas;
  return entity.*field;
}
}  // namespace

uint8_t BT_map_mce_get_state(uint32_t service_type) {
  return ReadEntity(service_type, &MAP_MCE_ENTITY::state, MAP_MCE_STATE_NOT_INIT);
}
uint8_t BT_map_mce_get_operation(uint32_t service_type) {
  return ReadEntity(service_type, &MAP_MCE_ENTITY::operation, static_cast<uint8_t>(0));
}
uint32_t BT_map_mce_get_connection_id(uint32_t service_type) {
  return ReadEntity(service_type, &MAP_MCE_ENTITY::connection_id, 0xFFFFFFFFu);
}
uint16_t BT_map_mce_get_max_packet_length(uint32_t service_type) {
  return ReadEntity(service_type, &MAP_MCE_ENTITY::max_packet_length, static_cast<uint16_t>(0));
}

void BT_map_mce_testing_reset(void) {
  if (g_map_mce.mutex != nullptr) BT_os_mutex_destroy(&g_map_mce.mutex);
  g_map_mce.initialized = 0;
  ClearEntity(&g_map_mce.mas, 0);
  ClearEntity(&g_map_mce.mns, 0);
  std::memset(g_map_mce.devices, 0, sizeof(g_map_mce.devices));
}
