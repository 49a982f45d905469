#include "win_audio/bin/qevhfp/hfp_engine_context.h"

namespace qev::hfp {

kern::Status HfpEngineInitialize(HfpEngineContext* engine, kern::DeviceObject* device,
                                 uint32_t role, const lower_stack::ScoManagerStart* sco) {
  if (engine == nullptr || device == nullptr) return plat::STATUS_INVALID_PARAMETER;
  engine->role = role;
  engine->initialized = true;
  return lower_stack::L2CAPInitialize(&engine->l2cap, device, 0, sco);
}

void HfpEngineUninitialize(HfpEngineContext* engine) {
  if (engine == nullptr || !engine->initialized) return;
  engine->initialized = false;
  engine->reconnect_timer.Cancel();
  // Parked reads stay with the service until it cancels them; they no longer
  // name this engine, so their cancel touches no slot of it.
  kern::Irql old = kern::AcquireCancelLock();
  for (kern::Request*& slot : engine->parked_reads) {
    if (slot != nullptr) slot->driver_context[0] = nullptr;
    slot = nullptr;
  }
  kern::ReleaseCancelLock(old);
  lower_stack::L2CAPUninitialize(&engine->l2cap);
}

}  // namespace qev::hfp
