// QevScoMgrTimerClass: the service's end of the SCO manager channel of the
// hands-free audio driver, on the driver's own device of the phone's
// hands-free audio-gateway interface (opened exclusively, for overlapped
// I/O). The service holds one (ProfileHost::ScoManagerInitialize).
//
// Threads: the reader thread (Qev_TimerScoMgrObjThreadProc) keeps exactly
// one 64-byte read pending and is the only user of the read slot. Each
// indication it reads becomes an HfpScoApplExtractContainer queued on the
// profile event queue under the owning profile's address (Unsolicited,
// terminate 1); an indication for another device, one that does not decode
// and one the queue refuses are traced and dropped. Ten zero-length
// completions in a row make it trace and pause 100 ms so that a driver
// answering empty reads does not keep it spinning.
//
// WaitForReadsQueued waits for the reader to be back at its pending read
// with nothing completed: what the driver handed over before is then on the
// queue (a completion the reader has not yet taken counts as unread).
//
// Writes (Write, reached through HfScoWrite) come from any thread, one at a
// time under write_mutex_, through the write slot. A write still pending
// after the time-out is cancelled and awaited; should the driver not let go
// of it even then, the slot stays taken and later writes fail until it does.
//
// Destruction sets the stop event, which ends the reader (cancelling its
// pending read), joins it and closes the device. The reader holds no strong
// reference to the object; the message objects hold weak ones.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/interfaces/qevhfp.h"
#include "platform/os/devio.h"
#include "platform/os/sync.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_sco_appl_extract.h"
#include "win_audio/bin/qev_audio_srv/host/profile_interfaces.h"

class QevScoMgrTimerClass : public QevScoManagerChannel,
                            public std::enable_shared_from_this<QevScoMgrTimerClass> {
 public:
  // Zero-length read completions in a row before the reader pauses, and the pause.
  static constexpr uint32_t kZeroLengthRun = 10;
  static constexpr uint32_t kZeroLengthPauseMs = 100;

  // Opens `path` and starts the reader. The result is never null; its
  // Status is 1 when the device could not be opened or the reader not
  // started (nothing is left open then). Indications are queued under
  // `owner_address`; writes wait at most `timeout_ms`.
  static std::shared_ptr<QevScoMgrTimerClass> Create(const std::wstring& path, uint32_t timeout_ms,
                                                     uint64_t owner_address);
  ~QevScoMgrTimerClass() override;
  QevScoMgrTimerClass(const QevScoMgrTimerClass&) = delete;
  QevScoMgrTimerClass& operator=(const QevScoMgrTimerClass&) = delete;

  uint32_t Status() const override { return status_; }
  bool Write(const HfpScoData& request) override;
  bool WaitForReadsQueued(uint32_t timeout_ms) override;

  // Test switch, off by default: while it is on, the reader takes a read
  // that has completed only once the switch is turned off (a reader
  // scheduled late, with the driver's indication handed over but unread).
  static void SetReaderHeld(bool held);

  uint64_t OwnerAddress() const { return owner_address_; }

 private:
  QevScoMgrTimerClass(uint32_t timeout_ms, uint64_t owner_address)
      : timeout_ms_(timeout_ms), owner_address_(owner_address) {}
  bool Open(const std::wstring& path);
  void ReaderLoop();  // Qev_TimerScoMgrObjThreadProc
  // Issues the next read; true when it went pending, false when it ended
  // at once (processed) or failed (*failed set).
  bool IssueRead(uint32_t* zero_run, bool* failed);
  void Process(uint32_t bytes, uint32_t* zero_run);
  // The reader's read waits in the driver from now on (true), or the reader
  // has been woken; `ended`: the reader reads no more.
  void SetParked(bool parked, bool ended = false);
  // Returns once the switch is off or the channel stops.
  void WhileReaderHeld();
  bool WaitPendingWrite(uint32_t length);

  const uint32_t timeout_ms_;
  const uint64_t owner_address_;
  uint32_t status_ = 0;
  plat::devio::Handle device_ = 0;
  plat::Event stop_event_{plat::Event::ResetMode::Manual, false};
  std::thread reader_;

  // Whether the reader waits on its pending read, under parked_mutex_.
  std::mutex parked_mutex_;
  std::condition_variable parked_changed_;
  bool parked_ = false;
  bool reader_ended_ = false;

  // Read slot: the reader thread only.
  plat::Event read_event_{plat::Event::ResetMode::Auto, false};
  plat::devio::Overlapped read_overlapped_;
  uint8_t read_buffer_[HFP_SCO_READ_BUFFER_SIZE] = {};

  // Write slot: under write_mutex_.
  std::mutex write_mutex_;
  plat::Event write_event_{plat::Event::ResetMode::Auto, false};
  plat::devio::Overlapped write_overlapped_;
  uint8_t write_buffer_[HFP_SCO_READ_BUFFER_SIZE] = {};
  bool write_stuck_ = false;  // a cancelled write the driver still holds
};

// What _HfpHfProfile::HfScoInterface does: checks that the request is for
// the profile's device and that there is a channel, then writes it. True
// when the driver took the whole request within the time-out.
bool HfScoWrite(QevScoManagerChannel* channel, uint64_t profile_address, const HfpScoData& request);
// HFP_SLC_CONNECT_IND / HFP_SLC_DISCONNECT_IND for the profile's device
// (_HfpHfProfile::SendConnectIndicator and SendDisconnectIndicator).
bool HfScoSendConnectIndicator(QevScoManagerChannel* channel, uint64_t profile_address);
bool HfScoSendDisconnectIndicator(QevScoManagerChannel* channel, uint64_t profile_address);
