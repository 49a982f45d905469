// Feeds a headset's AT text to the audio-gateway responder in relay messages
// of any cut: each input is a series of (length byte, text) pieces, one relay
// message each. Every reply must be one of the responder's fixed texts, a
// gathered command never outgrows its buffer, and a reply refused by the
// service side (one in three here) must not upset what follows.
//
// Kernel time stands still for the whole run: the responder's timers (codec
// selection, ring) are armed but never fall due, so no clock thread runs
// beside the target and a replay takes the same paths. Each input gets an
// engine record of its own (a headset's link from its start), so a command
// gathered or a codec chosen by one input does not steer the next.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include "fuzz/fuzz_replay.h"
#include "platform/interfaces/qevhfp.h"
#include "platform/kernel/kernel.h"
#include "platform/os/bytes.h"
#include "win_audio/bin/qevhfp/ag/hfp_ag_responder.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "ag_responder_fuzz: %s\n", what);
    std::abort();
  }
}

bool FixedReply(std::string_view reply) {
  return reply.size() >= 6 && reply.size() <= HFP_RELAY_MAX_DATA && reply.starts_with("\r\n") &&
         reply.ends_with("\r\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ForgetCheckedTypes();
  // The clock outlives the engine record, whose timers it holds.
  static plat::kernel::ManualKernelClock clock;
  const auto record = std::make_unique<qev::hfp::HfpEngineContext>();
  qev::hfp::HfpEngineContext& engine = *record;
  // Lost replies are the normal case here; their traces would only slow the run.
  qev::driver_trace::SetLevel(qev::driver_trace::kError);
  engine.slc_state = data != nullptr && size > 0 && (data[0] & 1) ? 3 : 1;
  engine.wide_band_allowed = size > 1 && (data[1] & 1);
  size_t replies = 0;
  auto sink = [&replies](std::string_view reply) {
    Check(FixedReply(reply), "a reply outside the fixed texts");
    return ++replies % 3 == 0 ? plat::STATUS_UNSUCCESSFUL : plat::STATUS_SUCCESS;
  };
  size_t at = 0;
  while (at < size) {
    const size_t length = std::min<size_t>(data[at] % (HFP_RELAY_MAX_DATA + 1), size - at - 1);
    std::span<const uint8_t> text(data + at + 1, length);
    at += 1 + length;
    if (length % 2 == 0) {
      qev::hfp::HfpAgFeed(&engine, text, sink);
    } else {
      // As a relay slot: no read of the service waits, so every reply is lost.
      std::array<uint8_t, HFP_RELAY_INDICATION_SIZE> slot{};
      plat::bytes::StoreLe32(slot.data(), HFP_RELAY_AT_FROM_HEADSET);
      plat::bytes::StoreLe32(slot.data() + 4, static_cast<uint32_t>(length));
      std::copy(text.begin(), text.end(), slot.begin() + 8);
      Check(qev::hfp::HfpAgHandleAtCommand(&engine, slot.data()) == plat::STATUS_SUCCESS,
            "a type-5 slot is taken");
    }
    Check(engine.at_line_fill < engine.at_line.size(), "gathered command within its buffer");
    Check(qev::hfp::HfpAgSendCodecSelection(&engine) != plat::STATUS_SUCCESS,
          "no read waits, so no selection is delivered");
  }
  engine.codec_selection_timer.Cancel();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::PlayNamedInputs(*argc, *argv);
  return 0;
}
