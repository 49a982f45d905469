// Fuzz target of the SDP data-element reader and of the search-answer
// handling: arbitrary remote bytes, each in a buffer of exactly its size so
// that a read past it is caught. The first byte picks the path: even, the
// bytes are one data-element stream (read, its attribute lists checked, and
// what was read written back and read again to the same elements); odd,
// they are the response PDUs of a search answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/fuzz_replay.h"
#include "win_audio/bin/qevsdp/sdp_element.h"
#include "win_audio/bin/qevsdp/sdp_search_answer.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Stream(const uint8_t* data, size_t size) {
  qev::sdp::Element element;
  if (!qev::sdp::DecodeStream({data, size}, &element)) return;
  qev::sdp::AttributeList list;
  if (qev::sdp::ReadAttributeList(element, &list)) {
    for (size_t i = 1; i < list.attributes.size(); ++i) {
      Check(list.attributes[i - 1].first < list.attributes[i].first);
    }
  }
  const std::vector<uint8_t> again = qev::sdp::Encode(element);
  qev::sdp::Element back;
  Check(qev::sdp::DecodeStream(again, &back));
  Check(back == element);
}

void Answer(const uint8_t* data, size_t size) {
  std::vector<uint8_t> joined;
  const bool accepted = qev::sdp::JoinSearchResponses({data, size}, &joined);
  Check(!accepted || joined.size() <= size);
  std::vector<qev::sdp::AttributeList> records;
  if (qev::sdp::ReadSearchAnswer({data, size}, &records)) Check(accepted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ForgetCheckedTypes();
  if (size == 0) return 0;
  const size_t n = size - 1;
  std::unique_ptr<uint8_t[]> exact(new uint8_t[n > 0 ? n : 1]);
  for (size_t i = 0; i < n; ++i) exact[i] = data[i + 1];
  if ((data[0] & 1) == 0) {
    Stream(exact.get(), n);
  } else {
    Answer(exact.get(), n);
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::PlayNamedInputs(*argc, *argv);
  return 0;
}
