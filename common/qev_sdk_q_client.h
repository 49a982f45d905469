// QevSdkQClient: the frame queues as the client library's pipe client uses
// them. Every frame carries kSdkClientQueueTag, whose output queue is open
// from construction. Gets copy into a buffer of the caller's capacity, and
// the event operations are public: the library's message code signals the
// pipe threads directly.
#pragma once

#include <cstdint>

#include "common/qev_sdk_q.h"

class QevSdkQClient : public QevSdkQ {
 public:
  QevSdkQClient();

  // Takes the front input entry of any tag, reporting its tag. Refused when
  // the entry is longer than capacity (it stays at the front).
  bool GetFromInputQ(void* destination, uint32_t capacity, uint32_t* tag) {
    return TakeFromInputQ(destination, capacity, tag);
  }
  // Takes the front entry of `tag`'s output queue if it fits capacity.
  bool GetFromOutputQ(void* destination, uint32_t capacity, uint32_t tag) {
    return TakeFromOutputQ(destination, capacity, tag);
  }

  using QevSdkQ::CloseQueues;
  using QevSdkQ::IsClosed;
  using QevSdkQ::ResetQueueEvents;
  using QevSdkQ::SignalInputQ;
  using QevSdkQ::SignalOutputQ;
  using QevSdkQ::WaitForInputQ;
  using QevSdkQ::WaitForOutputQ;
};
