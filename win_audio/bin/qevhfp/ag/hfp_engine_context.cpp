#include "win_audio/bin/qevhfp/ag/hfp_engine_context.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qev::hfp {

namespace {

void SetStreamState(HfpEngineContext* engine, std::atomic<uint32_t>& stream, uint32_t state) {
  if (engine == nullptr) return;
  // One change at a time: the combined state is always the larger of the two
  // states it was computed from, even when both streams change at once.
  kern::SpinLockGuard held(engine->stream_state_lock);
  if (stream.exchange(state) == state) return;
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

kern::Request* HfpTakeParkedRead(HfpEngineContext* engine) {
  kern::Irql old = kern::AcquireCancelLock();
  kern::Request* taken = nullptr;
  // The oldest read gets the message: the service sends what it reads in
  // the order its reads were parked, so replies keep their order.
  const size_t none = engine->parked_reads.size();
  size_t oldest = none;
  for (size_t i = 0; i < none; ++i) {
    if (engine->parked_reads[i] == nullptr) continue;
    if (oldest == none || engine->parked_at[i] < engine->parked_at[oldest]) oldest = i;
  }
  if (oldest != none) {
    // Under the cancel lock a parked read still has its cancel routine.
    taken = std::exchange(engine->parked_reads[oldest], nullptr);
    kern::SetCancelRoutine(taken, nullptr);
    taken->driver_context[0] = nullptr;
  }
  kern::ReleaseCancelLock(old);
  return taken;
}

bool HfpCompleteParkedRead(kern::Request* request,
                           const std::array<uint8_t, HFP_RELAY_INDICATION_SIZE>& message) {
  // A cancel that came after the read was taken finds no cancel routine;
  // the read still ends as cancelled, without the message.
  if (request->cancel.load()) {
    request->io_status = {plat::STATUS_CANCELLED, 0};
    kern::CompleteRequest(request);
    return false;
  }
  std::memcpy(request->system_buffer, message.data(), message.size());
  request->io_status = {plat::STATUS_SUCCESS, message.size()};
  kern::CompleteRequest(request);
  return true;
}

}  // namespace qev::hfp
