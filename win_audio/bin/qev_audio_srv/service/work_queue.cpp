/*
 * Hands work to the pool; Drain repeats a bounded idle wait until one succeeds, however long.
 */
#include "win_audio/bin/qev_audio_srv/service/work_queue.h"

bool PoolWorkQueue::QueueLongRunning(std::function<void()> work) {
  return pool_.Submit(std::move(work));
}

void PoolWorkQueue::Drain() {
  while (!pool_.WaitIdle(1000)) {
  }
}

std::unique_ptr<WorkQueue> MakeDefaultWorkQueue() { return std::make_unique<PoolWorkQueue>(); }
