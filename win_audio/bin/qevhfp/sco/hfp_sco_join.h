// The channel half of the SCO manager as the running driver uses it: one
// ScoChannel per manager (one per hands-free device), whose operations answer
// the service through the manager's answer queue.
//
//   operations   each runs the channel operation in the manager's work frame
//                and queues the answer it made; an operation that made none
//                returns its failure so that the frame refuses it (0xEE)
//   accept       the stack's remote connect is queued as an accept work item
//                of the manager (ScoMgrQueueAction)
//   audio        a channel that opened (our open or the phone's, status 0)
//                is followed by HFP_SCO_AUDIO_ESTABLISHED_IND; a channel that
//                closed (our close with status 0, or the phone's disconnect)
//                by HFP_SCO_AUDIO_RELEASED_IND, so that the service follows
//                the audio state as it does with an audio gateway's link;
//                the phone's disconnect comes right behind it, queued in the
//                same step, so nothing the service does on the audio's end
//                is answered between the two
//   order        the stack's indications that arrive while an open or an
//                accept has not yet queued its answer wait for it
//   codec        HFP_SCO_CODEC_IND sets the channel's codec and the engine's
//                wide-band flag (mSBC: the 16 kHz endpoint)
//   transfers    started with the join, stopped when the manager ends (the
//                stack drops the device's server and channel with the device)
//
// Threads: the operations run on the manager's work queue, one at a time;
// the hooks on the stack's indication thread; SetCodec on the dispatcher.
// The channel's own fields are atomics or under its locks.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "win_audio/bin/qevhfp/sco/hfp_sco_channel.h"
#include "win_audio/bin/qevhfp/sco/hfp_sco_manager.h"

namespace qev::hfp {

class ScoChannelJoin final : public ScoChannelOperations {
 public:
  explicit ScoChannelJoin(ScoMgrContext* manager);
  ~ScoChannelJoin() override;
  ScoChannelJoin(const ScoChannelJoin&) = delete;
  ScoChannelJoin& operator=(const ScoChannelJoin&) = delete;

  kern::Status RegisterServer(ScoMgrContext* manager, uint32_t slot_index, ScoMgrWorkItemSlot* item,
                              ScoMgrMessage** answer) override;
  kern::Status UnregisterServer(ScoMgrContext* manager, uint32_t slot_index,
                                ScoMgrMessage** answer) override;
  kern::Status OpenChannel(ScoMgrContext* manager, uint32_t slot_index,
                           ScoMgrMessage** answer) override;
  kern::Status CloseChannel(ScoMgrContext* manager, uint32_t slot_index,
                            ScoMgrMessage** answer) override;
  kern::Status FlushChannel(ScoMgrContext* manager, uint32_t slot_index,
                            ScoMgrMessage** answer) override;
  kern::Status AcceptChannel(ScoMgrContext* manager, uint64_t remote, ScoMgrWorkItemSlot* item,
                             ScoMgrMessage** answer) override;
  void SetCodec(ScoMgrContext* manager, uint16_t codec) override;

  // The channel (its pools carry the endpoint's audio).
  ScoChannel* channel() { return channel_.get(); }

 private:
  // Runs one channel operation on the channel and delivers its answer.
  template <typename Operation>
  kern::Status Run(ScoMgrContext* manager, ScoMgrMessage** answer, Operation operation);
  // Queues what an operation answered; its failure when it answered nothing.
  kern::Status Deliver(ScoMgrContext* manager, kern::Status result, const ScoAnswer& made,
                       bool answered, ScoMgrMessage** answer);
  // Runs an open or an accept: the stack's indications that arrive before
  // its answer is queued (the phone may close the channel at once) are held
  // and queued after it, so the service never sees a channel close before
  // it opened.
  template <typename Operation>
  kern::Status RunOpening(ScoMgrContext* manager, ScoMgrMessage** answer, Operation operation);
  void QueueIndicationLocked(const ScoAnswer& answer);
  static bool QueueAccept(void* owner, uint64_t address);
  static void Indicate(void* owner, const ScoAnswer& answer);

  ScoMgrContext* const manager_;
  std::unique_ptr<ScoChannel> channel_;
  bool transfers_ = false;
  std::mutex order_;
  int opening_ = 0;                          // opens and accepts in flight, under order_
  std::vector<ScoAnswer> held_indications_;  // under order_
};

// The factory the driver installs (ScoMgrSetChannelFactory).
ScoChannelFactory ScoChannelJoinFactory();
// The channel of a device's SCO manager when it runs with the join; nullptr otherwise.
ScoChannel* ScoMgrChannelOf(ScoMgrContext* manager);

}  // namespace qev::hfp
