/*
 * Folds the capture and render states into one combined state, signalling the engine's events only
 * when that value changes.
 */
#include "win_audio/bin/qevhfp/hfp_engine_context.h"

#include <algorithm>

namespace qev::hfp {

namespace {

void SetStreamState(HfpEngineContext* engine, std::atomic<uint32_t>& stream, uint32_t state) {
  if (engine == nullptr || stream.exchange(state) == state) return;
  // With render at 2, capture going from 1 to 0 leaves the maximum at 2 and signals nothing.
  const uint32_t combined = std::max(engine->capture_state.load(), engine->render_state.load());
  if (engine->combined_state.exchange(combined) == combined) return;
  if (combined == 0) {
    engine->streams_idle.Set();
  } else {
    engine->streams_idle.Clear();
  }
  // Set last, so a woken waiter finds streams_idle already updated.
  engine->stream_state.Set();
}

}  // namespace

void HfpSetCaptureState(HfpEngineContext* engine, uint32_t state) {
  // Null must stop here, since the argument already names a member of the engine.
  if (engine != nullptr) SetStreamState(engine, engine->capture_state, state);
}

void HfpSetRenderState(HfpEngineContext* engine, uint32_t state) {
  if (engine != nullptr) SetStreamState(engine, engine->render_state, state);
}

uint32_t HfpGetStreamState(HfpEngineContext* engine) {
  return engine != nullptr ? engine->combined_state.load() : 0;
}

}  // namespace qev::hfp
