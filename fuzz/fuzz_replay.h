// What lets a target's inputs replay alike in any order, beside building
// what an input uses afresh for each input (which every target does):
//
//  - What stays for the whole process is reached before the first input
//    counts: LLVMFuzzerInitialize plays every input named on the command
//    line once (PlayNamedInputs). A function's first call binds its library
//    symbol and runs the statics it sets up, a table keeps the room its
//    largest input made; without the start's plays, these paths would count
//    in whichever input came first.
//  - The undefined-behaviour checker's cache of the dynamic types it has
//    checked is emptied as each input starts (ForgetCheckedTypes): whether a
//    check finds its type there depends on the inputs run before.
//  - The target's own containers that outlive an input are made anew for
//    each input (Renew), not just emptied.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

// The undefined-behaviour checker's cache of checked dynamic types (absent
// in a build without that checker); its size is fixed by the compiler's
// checks, which index it by a hash's low seven bits.
extern "C" __attribute__((weak)) uintptr_t __ubsan_vptr_type_cache[];

// The target's entry point, which PlayNamedInputs plays through.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// Entries of __ubsan_vptr_type_cache.
inline constexpr size_t kVptrTypeCacheSize = 128;

inline void ForgetCheckedTypes() {
  if (__ubsan_vptr_type_cache != nullptr) {
    std::fill_n(__ubsan_vptr_type_cache, kVptrTypeCacheSize, uintptr_t{0});
  }
}

// Makes a container of the target's own anew: an emptied one keeps its
// room, so whether it grows (and where in its memory its next element goes)
// would follow the inputs run before.
template <typename Container>
void Renew(Container& container) {
  Container().swap(container);
}

// Plays once every file of the command line's inputs (a folder's files, in
// its subfolders too), without the fuzzer's coverage: LLVMFuzzerInitialize
// calls it. In the order of their bytes: the same inputs leave the same
// state, whatever their names or the order they were named in.
inline void PlayNamedInputs(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (int a = 1; a < argc; ++a) {
    if (argv[a][0] == '-') continue;  // an option
    std::error_code error;
    const fs::path named(argv[a]);
    if (fs::is_regular_file(named, error)) files.push_back(named);
    if (!fs::is_directory(named, error)) continue;
    for (fs::recursive_directory_iterator it(named, error), end; !error && it != end;
         it.increment(error)) {
      if (it->is_regular_file(error)) files.push_back(it->path());
    }
  }
  std::vector<std::vector<uint8_t>> inputs;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::sort(inputs.begin(), inputs.end());
  for (const std::vector<uint8_t>& input : inputs)
    LLVMFuzzerTestOneInput(input.data(), input.size());
}

}  // namespace fuzz
