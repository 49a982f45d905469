// QevSdkQService: the frame queues as the service's pipe server uses them.
// Gets copy into one whole frame buffer (2060 bytes) and refuse, leaving it
// queued, an entry longer than that; the rest of the frame buffer is
// zero-filled. The event operations stay with the derived pipe server.
#pragma once

#include <cstdint>

#include "common/qev_sdk_q.h"
#include "common/sdk_frame.h"

class QevSdkQService : public QevSdkQ {
 public:
  // Takes the front input entry of any tag, reporting its tag.
  bool GetFromInputQ(proxyMessageType* frame, uint32_t* tag);
  // Takes the next input entry only when `wanted` says yes to it (see
  // TakeFromInputQIf).
  bool GetFromInputQIf(proxyMessageType* frame, uint32_t* tag, InputEntryFilter wanted);
  // Takes the front entry of `tag`'s output queue.
  bool GetFromOutputQ(proxyMessageType* frame, uint32_t tag);
};
