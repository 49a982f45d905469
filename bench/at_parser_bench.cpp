// Speed of the AT response parser on a service-level connection and a few
// calls, as a gateway answers them: responses handed out per second. The
// parser's trace is off except in the "Traced" case, where every message of
// the parser is formatted and written to a file (/dev/null).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/os/debug_output.h"
#include "private/protocols/at_parser/bt_at_parser.h"
#include "private/protocols/os/bt_debug.h"

namespace {

const char* const kLines[] = {
    "\r\n+BRSF: 871\r\n",
    "\r\nOK\r\n",
    ("\r\n+CIND: (\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0-1)),(\"signal\",(0-5)),"
     "(\"roam\",(0,1)),(\"battchg\",(0-5)),(\"callheld\",(0-2))\r\n"),
    "\r\nOK\r\n",
    "\r\n+CIND: 1,0,0,4,0,3,0\r\n",
    "\r\nOK\r\n",
    "\r\nOK\r\n",
    "\r\n+CHLD: (0,1,1x,2,2x,3,4)\r\n",
    "\r\nOK\r\n",
    "\r\n+BCS: 2\r\n",
    "\r\n+CIEV: 3,1\r\n",
    "\r\nRING\r\n",
    "\r\n+CLIP: \"+4915112345678\",145\r\n",
    "\r\n+CIEV: 2,1\r\n",
    "\r\n+CCWA: \"5551234\",129\r\n",
    "\r\nERROR\r\n",
    "\r\n+CME ERROR: 30\r\n",
    "\r\nNO CARRIER\r\n",
};

// Feeds the blocks by the driver's caller protocol; returns the responses.
int64_t ParseAll(AT_PARSER_CONTEXT* ctx, const std::vector<std::string>& blocks) {
  int64_t responses = 0;
  AT_PARSER_OUTPUT out;
  for (const std::string& b : blocks) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(b.data());
    const uint16_t len = static_cast<uint16_t>(b.size());
    for (;;) {
      const uint16_t code = BT_at_parse_input(ctx, data, len, &out);
      if (code == AT_PARSER_RESULT_SUCCESS || code == AT_PARSER_RESULT_MORE_DATA ||
          code == AT_PARSER_RESULT_BLOCK_DONE) {
        if (out.result.keyword_type != AT_KEYWORD_BLANK) ++responses;
        benchmark::DoNotOptimize(out.result.params[0]);
      }
      if (code != AT_PARSER_RESULT_SUCCESS && code != AT_PARSER_RESULT_MORE_DATA &&
          code != AT_PARSER_RESULT_SKIPPED_MORE_DATA) {
        break;
      }
    }
  }
  return responses;
}

// Parses the blocks once per iteration, with the parser's trace off or on.
void Run(benchmark::State& state, const std::vector<std::string>& blocks, bool traced = false) {
  if (traced) {
    plat::debug_output::Configure("/dev/null");
    BT_debug_register_provider();
    BT_debug_enable(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_AT_PARSER);
  } else {
    BT_debug_disable();
  }
  AT_PARSER_CONTEXT ctx;
  int64_t total = 0;
  for (auto _ : state) {
    BT_at_parser_context_reset(&ctx);
    total += ParseAll(&ctx, blocks);
  }
  BT_debug_disable();
  state.counters["responses_per_second"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["responses_per_transcript"] =
      static_cast<double>(total) / static_cast<double>(state.iterations());
}

// One response per received block, as gateways usually send them.
void BM_AtParserLinePerBlock(benchmark::State& state) {
  std::vector<std::string> blocks(std::begin(kLines), std::end(kLines));
  Run(state, blocks);
}
BENCHMARK(BM_AtParserLinePerBlock);

// The whole transcript in one block.
void BM_AtParserWholeTranscript(benchmark::State& state) {
  std::string all;
  for (const char* l : kLines) all += l;
  Run(state, {all});
}
BENCHMARK(BM_AtParserWholeTranscript);

// Worst case: blocks of 7 bytes, so most responses are completed in the
// local buffer.
void BM_AtParserSmallBlocks(benchmark::State& state) {
  std::string all;
  for (const char* l : kLines) all += l;
  std::vector<std::string> blocks;
  for (size_t at = 0; at < all.size(); at += 7) blocks.push_back(all.substr(at, 7));
  Run(state, blocks);
}
BENCHMARK(BM_AtParserSmallBlocks);

// As LinePerBlock, with every message of the parser formatted and written.
void BM_AtParserLinePerBlockTraced(benchmark::State& state) {
  std::vector<std::string> blocks(std::begin(kLines), std::end(kLines));
  Run(state, blocks, true);
}
BENCHMARK(BM_AtParserLinePerBlockTraced);

}  // namespace
