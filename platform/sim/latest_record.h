// The simulation's records of what it saw, which tests read back: they live
// as long as their device or the process, so each keeps only its latest
// entries.
#pragma once

#include <cstddef>
#include <utility>

namespace plat::sim {

// Appends `value` to `record` (a deque or vector), dropping the oldest entry
// when it already holds `limit`.
template <typename Record, typename T>
void PushLatest(Record* record, T value, size_t limit) {
  if (record->size() >= limit) record->erase(record->begin());
  record->push_back(std::move(value));
}

}  // namespace plat::sim
