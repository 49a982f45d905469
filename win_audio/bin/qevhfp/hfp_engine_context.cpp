#include "win_audio/bin/qevhfp/hfp_engine_context.h"

#include <algorithm>

namespace qev::hfp {

kern::Status HfpEngineInitialize(HfpEngineContext* engine, kern::DeviceObject* device,
                                 uint32_t role, const lower_stack::ScoManagerStart* sco) {
  if (engine == nullptr || device == nullptr) return plat::STATUS_INVALID_PARAMETER;
  engine->role = role;
  engine->initialized = true;
  if (StreamBufferAllocate(&engine->capture_buffer) == nullptr ||
      StreamBufferAllocate(&engine->render_buffer) == nullptr) {
    return plat::STATUS_INSUFFICIENT_RESOURCES;
  }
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
  RingBufferFree(&engine->capture_buffer.ring);
  RingBufferFree(&engine->render_buffer.ring);
}

namespace {

void SetStreamState(HfpEngineContext* engine, std::atomic<uint32_t>& stream, uint32_t state) {
  if (engine == nullptr || stream.exchange(state) == state) return;
  const uint32_t combined = std::max(engine->capture_state.load(), engine->render_state.load());
  if (engine->combined_state.exchange(combined) == combined) return;
  if (combined == 0) {
    engine->streams_idle.Set();
  } else {
    engine->streams_idle.Clear();
  }
  engine->stream_state.Set();
}

}  // namespace

void HfpSetCaptureState(HfpEngineContext* engine, uint32_t state) {
  if (engine != nullptr) SetStreamState(engine, engine->capture_state, state);
}

void HfpSetRenderState(HfpEngineContext* engine, uint32_t state) {
  if (engine != nullptr) SetStreamState(engine, engine->render_state, state);
}

uint32_t HfpGetStreamState(HfpEngineContext* engine) {
  return engine != nullptr ? engine->combined_state.load() : 0;
}

}  // namespace qev::hfp
