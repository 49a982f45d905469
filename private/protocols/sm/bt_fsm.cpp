#include "private/protocols/sm/bt_fsm.h"

#include <atomic>

#include "private/protocols/os/bt_os.h"

namespace {

// Slots are filled once, at registration; posts read them from any thread.
std::atomic<const FSM_MODULE_DESCRIPTOR*> g_modules[FSM_MAX_MODULES];

}  // namespace

uint16_t BT_fsm_register_module(const FSM_MODULE_DESCRIPTOR* descriptor, uint8_t* index) {
  BT_debug_print(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_FSM, "[FSM]: FSM Register Module\n");
  if (descriptor == nullptr || index == nullptr) return BT_FAILURE;
  for (uint8_t slot = 0; slot < FSM_MAX_MODULES; ++slot) {
    const FSM_MODULE_DESCRIPTOR* empty = nullptr;
    if (g_modules[slot].compare_exchange_strong(empty, descriptor)) {
      BT_debug_print(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_FSM,
                     "[FSM]: Registering Module at FSM Index %d\n", slot);
      *index = slot;
      return BT_SUCCESS;
    }
  }
  *index = FSM_MAX_MODULES;
  BT_debug_print(BT_DEBUG_LEVEL_ERROR, BT_DEBUG_FLAG_FSM,
                 "[FSM]: FSM Register Failed. No free index available!\n");
  return BT_FAILURE;
}

uint16_t BT_fsm_post_event(uint8_t index, uint8_t event, void* context) {
  BT_debug_print(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_FSM, "[FSM]:[0x%02X]: Received event %02X\n",
                 index, event);

  const FSM_MODULE_DESCRIPTOR* module = index < FSM_MAX_MODULES ? g_modules[index].load() : nullptr;
  if (module == nullptr) {
    BT_debug_print(BT_DEBUG_LEVEL_ERROR, BT_DEBUG_FLAG_FSM,
                   "[FSM]: Invalid Module Index 0x%02X - dropping event 0x%02X\n", index, event);
    return FSM_ERR_UNKNOWN_EVENT;
  }

  const FSM_EVENT_ENTRY* row = nullptr;
  for (uint8_t i = 0; i < module->event_count; ++i) {
    if (module->event_table[i].event == event) {
      row = &module->event_table[i];
      break;
    }
  }
  if (row == nullptr) {
    BT_debug_print(BT_DEBUG_LEVEL_ERROR, BT_DEBUG_FLAG_FSM,
                   "[FSM]: Unknown Event 0x%02X Received - dropping event\n", event);
    return FSM_ERR_UNKNOWN_EVENT;
  }

  const uint16_t first = static_cast<uint16_t>(row->first_row);
  const uint16_t last = static_cast<uint16_t>(row->last_row);
  BT_debug_print(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_FSM,
                 "[FSM]: Event %02X Start %02X End %02X\n", event, first, last);

  uint32_t state = 0;
  const uint16_t getter_result = module->get_state(context, &state);
  if (first > last) return getter_result;

  for (uint32_t r = first; r <= last; ++r) {
    const FSM_STATE_EVENT_ENTRY& entry = module->state_event_table[r];
    if ((entry.state_mask & state) == 0) continue;
    if (entry.handler == nullptr) {
      BT_debug_print(BT_DEBUG_LEVEL_ERROR, BT_DEBUG_FLAG_FSM,
                     "[FSM]:[%02X] Received Unknown Event %02X\n", index, event);
      return getter_result;
    }
    const uint16_t result = entry.handler(context);
    if (module->post_handler != nullptr) module->post_handler(context, result);
    return result;
  }
  return getter_result;
}

void BT_fsm_reset(void) {
  for (auto& slot : g_modules) slot.store(nullptr);
}
