#include "common/qev_sdk_q_client.h"

QevSdkQClient::QevSdkQClient() {
  // The library's one tag. Should the allocation fail, its frames are
  // discarded as for a departed client and requests time out.
  (void)OpenOutputQ(kSdkClientQueueTag);
}
