// Fuzz target of the AT response parser: arbitrary gateway bytes, cut into
// blocks at arbitrary points, fed to the buffered driver by its caller's
// protocol. Every block lives in a buffer of exactly its size, so a read
// past it is caught; every hand-out is checked to stay inside its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_replay.h"
#include "private/protocols/at_parser/bt_at_parser.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Inside(const uint8_t* p, size_t n, const uint8_t* base, size_t size) {
  if (n == 0) return true;  // an empty text may point anywhere
  return base != nullptr && p >= base && p + n <= base + size;
}

void CheckOutput(const AT_PARSER_CONTEXT& ctx, const uint8_t* block, size_t len,
                 const AT_PARSER_OUTPUT& out, uint16_t code) {
  const uint8_t* local = ctx.local_buf;
  if (out.invalid_kw_buf != nullptr) {
    Check(Inside(out.invalid_kw_buf, out.invalid_kw_len, block, len) ||
          Inside(out.invalid_kw_buf, out.invalid_kw_len, local, AT_PARSER_LOCAL_BUFFER_SIZE));
  }
  if (code == AT_PARSER_RESULT_SUCCESS || code == AT_PARSER_RESULT_MORE_DATA ||
      code == AT_PARSER_RESULT_BLOCK_DONE) {
    const AT_PARSER_RESULT& r = out.result;
    Check(r.text == out.input_buf);
    Check(Inside(out.input_buf, out.input_len, block, len) ||
          Inside(out.input_buf, out.input_len, local, AT_PARSER_LOCAL_BUFFER_SIZE));
    Check(r.param_count <= AT_PARSER_MAX_PARAMS);
    for (uint8_t i = 0; i < r.param_count; ++i) {
      Check(uint32_t{r.params[i].offset} + r.params[i].length <= out.input_len);
    }
    uint32_t value = 0;
    for (uint8_t i = 0; i < r.param_count; ++i) (void)BT_at_param_decimal(&r, i, &value);
  }
}

void FeedBlock(AT_PARSER_CONTEXT* ctx, const uint8_t* data, size_t len) {
  // The block in a buffer of its own exact size.
  std::vector<uint8_t> block(data, data + len);
  const uint8_t* p = block.empty() ? nullptr : block.data();
  uint32_t last_resume = 0;
  for (size_t calls = 0;; ++calls) {
    Check(calls <= len + 4);  // every "call again" moves on in the block
    AT_PARSER_OUTPUT out;
    std::memset(&out, 0xA5, sizeof(out));
    const uint16_t code = BT_at_parse_input(ctx, p, static_cast<uint16_t>(len), &out);
    Check(code != AT_PARSER_RESULT_INVALID_STATE && code != 0xFFFF);
    Check(ctx->state <= AT_PARSER_STATE_EXPECT_LF);
    Check(ctx->local_len <= AT_PARSER_LOCAL_BUFFER_SIZE);
    Check(ctx->indicator_count <= AT_PARSER_MAX_INDICATORS);
    CheckOutput(*ctx, p, len, out, code);
    for (uint32_t pos = 0; pos <= 25; ++pos) {
      const AT_KEYWORD_TYPE t = BT_at_indicator_type(ctx, pos);
      Check(pos != 0 && pos <= ctx->indicator_count ? t != AT_KEYWORD_NONE : t == AT_KEYWORD_NONE);
    }
    if (code == AT_PARSER_RESULT_MORE_DATA || code == AT_PARSER_RESULT_SKIPPED_MORE_DATA) {
      Check(ctx->resume_index <= len);
      Check(ctx->resume_index >= last_resume);  // never back in the block
      last_resume = ctx->resume_index;
      continue;
    }
    if (code == AT_PARSER_RESULT_SUCCESS) {
      Check(ctx->resume_index == len);
      last_resume = ctx->resume_index;
      continue;
    }
    Check(code == AT_PARSER_RESULT_BLOCK_DONE || code == AT_PARSER_RESULT_PARTIAL ||
          code == AT_PARSER_RESULT_REJECTED);
    Check(ctx->resume_index == 0);
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ForgetCheckedTypes();
  if (size < 1 || size > 4096) return 0;
  // The first byte picks the largest block; a small generator seeded from it
  // and the length picks every cut.
  const size_t max_block = 1 + data[0] % 80;
  uint32_t rng = 0x9E3779B9u ^ (uint32_t{data[0]} << 8) ^ static_cast<uint32_t>(size);
  ++data;
  --size;

  AT_PARSER_CONTEXT ctx;
  BT_at_parser_context_reset(&ctx);
  size_t at = 0;
  while (at < size) {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    size_t n = 1 + rng % max_block;
    if (n > size - at) n = size - at;
    FeedBlock(&ctx, data + at, n);
    at += n;
  }
  FeedBlock(&ctx, nullptr, 0);

  // The whole input as one text, parsed from every start.
  std::vector<uint8_t> text(data, data + size);
  for (size_t start = 0; start <= size && start < 64; ++start) {
    AT_PARSER_RESULT r;
    uint16_t end = 0;
    const uint16_t ret =
        BT_at_parser(text.empty() ? nullptr : text.data(), static_cast<uint16_t>(start),
                     static_cast<uint16_t>(size), &end, &r);
    Check(end == size);
    Check(r.param_count <= AT_PARSER_MAX_PARAMS);
    Check(uint32_t{r.parsed_length} + start <= size);
    if (ret == AT_PARSER_RESULT_SUCCESS) {
      for (uint8_t i = 0; i < r.param_count; ++i) {
        Check(uint32_t{r.params[i].offset} + r.params[i].length <= size);
      }
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::PlayNamedInputs(*argc, *argv);
  return 0;
}
