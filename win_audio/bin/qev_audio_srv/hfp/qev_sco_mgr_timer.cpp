/*
 * Carries SCO indications from the driver's device to the service's profile event queue, and
 * requests from the service back to the driver. Create opens the device and then starts
 * ReaderLoop, which alternates between IssueRead and Process until the stop event is set. In the
 * other direction the indicator helpers go through HfScoWrite to Write, which hands a pending
 * request to WaitPendingWrite. Both directions share one device handle, but each has its own
 * overlapped record, event and buffer, so a write waiting on the driver does not hold up reading.
 * The destructor relies on the order stop, join, close.
 */
#include "win_audio/bin/qev_audio_srv/hfp/qev_sco_mgr_timer.h"

#include <chrono>
#include <cstring>
#include <system_error>

#include "common/debug_trace.h"
#include "platform/os/clock.h"
#include "win_audio/bin/qev_audio_srv/host/profile_host.h"

// The trace texts below are fixed: tools and tests match them.

namespace {

constexpr uint32_t kCat = TRACE_CAT_SERVICE;
constexpr char kClass[] = "QevScoMgrTimerClass";
constexpr char kThread[] = "Qev_TimerScoMgrObjThreadProc";
// Only a number for the traces: there is a single read slot, so it does not index anything.
constexpr uint32_t kReadSlot = 0;
// How long a cancelled write may take to come back before its slot is
// given up as taken.
constexpr uint32_t kCancelWaitMs = 5000;
// The Win32 error reported for a write the driver took only in part.
constexpr uint32_t kErrorWriteFault = 29;

// Set while the reader may take its completed reads (SetReaderHeld).
plat::Event& ReaderRelease() {
  // One event for the whole process, so the switch acts on every channel's reader. It starts set,
  // which leaves readers running freely, and is manual-reset so that it stays open for each later
  // read until it is reset.
  static plat::Event release{plat::Event::ResetMode::Manual, true};
  return release;
}

}  // namespace

void QevScoMgrTimerClass::SetReaderHeld(bool held) {
  if (held) {
    ReaderRelease().Reset();
  } else {
    ReaderRelease().Set();
  }
}

std::shared_ptr<QevScoMgrTimerClass> QevScoMgrTimerClass::Create(const std::wstring& path,
                                                                 uint32_t timeout_ms,
                                                                 uint64_t owner_address) {
  // The object must be owned by a shared_ptr before the reader starts, because Process calls
  // weak_from_this on it.
  std::shared_ptr<QevScoMgrTimerClass> self(new QevScoMgrTimerClass(timeout_ms, owner_address));
  if (!self->Open(path)) {
    self->status_ = 1;
    return self;
  }
  try {
    // The raw pointer stays valid because the destructor joins this thread before any member goes.
    // A shared_ptr captured here would keep the object alive for as long as the thread ran, so the
    // destructor that stops the thread would not be reached.
    self->reader_ = std::thread([raw = self.get()] { raw->ReaderLoop(); });
  } catch (const std::system_error& e) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "CreateThread failed, Status: 0x%x\n",
               static_cast<uint32_t>(e.code().value()));
    (void)plat::devio::CloseHandle(self->device_);
    // Zeroed so that the destructor does not close the handle a second time.
    self->device_ = 0;
    self->status_ = 1;
    return self;
  }
  DebugTrace(TRACE_LEVEL_INFO, kCat, "%s Thread created successfully!\n", kClass);
  return self;
}

bool QevScoMgrTimerClass::Open(const std::wstring& path) {
  DebugTrace(TRACE_LEVEL_INFO, kCat, "%s Attempting to open device: %ls\n", kClass, path.c_str());
  const uint32_t error = plat::devio::CreateFile(
      path, plat::devio::kGenericRead | plat::devio::kGenericWrite, 0, true, &device_);
  if (error != 0) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s CreateFile failed, Status: 0x%x\n", kClass, error);
    device_ = 0;
    return false;
  }
  DebugTrace(TRACE_LEVEL_INFO, kCat, "%s Device opened successfully!\n", kClass);
  read_overlapped_.event = &read_event_;
  write_overlapped_.event = &write_event_;
  return true;
}

QevScoMgrTimerClass::~QevScoMgrTimerClass() {
  // The stop event has to come before the join, since the reader may be in an unbounded wait. The
  // device is closed only after the join, because the reader still uses the handle to cancel and
  // collect its last read.
  stop_event_.Set();
  if (reader_.joinable()) reader_.join();
  if (device_ != 0) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    // Closing cancels a write the driver still holds; its buffers are
    // members and outlive the completion.
    (void)plat::devio::CloseHandle(device_);
    device_ = 0;
  }
}

// ---- Reader ----------------------------------------------------------------------

void QevScoMgrTimerClass::ReaderLoop() {
  // Kept outside the loop so that a run of empty reads is counted across reads that complete at
  // once and reads that went pending.
  uint32_t zero_run = 0;
  bool pending = false;
  while (stop_event_.Wait(0) != plat::WAIT_OBJECT_0) {
    if (!pending) {
      bool failed = false;
      pending = IssueRead(&zero_run, &failed);
      // Marking the reader as ended lets WaitForReadsQueued return true straight away instead of
      // running to its time-out.
      if (failed) {
        // No read pending: nothing to do until destruction.
        SetParked(false, true);
        (void)stop_event_.Wait();
        break;
      }
      // The read completed at once and has been processed already, so go round again to check for
      // a stop before issuing the next.
      if (!pending) continue;
    }
    DebugTrace(TRACE_LEVEL_VERBOSE, kCat, "%s Waiting for SCO event\n", kThread);
    SetParked(true);
    // The stop event has index 0 and the read event index 1, hence the two comparisons below.
    // Leaving on a stop keeps `pending` true, which is what triggers the cancellation after the
    // loop.
    const uint32_t wait =
        plat::WaitForMultiple({&stop_event_, &read_event_}, false, plat::INFINITE);
    // Cleared before the result is taken, so a caller of WaitForReadsQueued cannot see the reader
    // as idle while an indication is still on its way to the queue.
    SetParked(false);
    if (wait == plat::WAIT_OBJECT_0) break;
    if (wait != plat::WAIT_OBJECT_0 + 1) {
      DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s exited abruptly, with status 0x%x", kThread, wait);
      break;
    }
    WhileReaderHeld();
    uint32_t bytes = 0;
    const uint32_t error =
        plat::devio::GetOverlappedResult(device_, &read_overlapped_, &bytes, true);
    pending = false;
    if (error != 0) {
      // A read cancelled as the device goes is the normal end.
      DebugTrace(error == plat::ERROR_OPERATION_ABORTED ? TRACE_LEVEL_INFO : TRACE_LEVEL_ERROR,
                 kCat, "%s GetOverlappedResult failed with status 0x%x", kThread, error);
      // With `pending` false the next pass issues a fresh read. If the device is gone, that read
      // fails and the loop takes the failed branch above.
      continue;
    }
    DebugTrace(TRACE_LEVEL_VERBOSE, kCat, "%s Read[%u] completed with %u bytes", kThread, kReadSlot,
               bytes);
    Process(bytes, &zero_run);
  }
  SetParked(false, true);
  // The driver may write to the buffer and the overlapped record until the cancelled read has
  // completed. Both are members, so the thread must wait for that completion before it ends and
  // the destructor goes on.
  if (pending) {
    (void)plat::devio::CancelIoEx(device_, &read_overlapped_);
    uint32_t bytes = 0;
    (void)plat::devio::GetOverlappedResult(device_, &read_overlapped_, &bytes, true);
  }
}

void QevScoMgrTimerClass::SetParked(bool parked, bool ended) {
  {
    std::lock_guard<std::mutex> lock(parked_mutex_);
    parked_ = parked;
    // Sticky: once the reader has ended, a later call with the default argument does not undo it.
    reader_ended_ = reader_ended_ || ended;
  }
  parked_changed_.notify_all();
}

void QevScoMgrTimerClass::WhileReaderHeld() {
  // The stop event is part of the wait below so that destruction can still join the reader while
  // the switch is on.
  if (ReaderRelease().IsSet()) return;
  (void)plat::WaitForMultiple({&stop_event_, &ReaderRelease()}, false, plat::INFINITE);
}

bool QevScoMgrTimerClass::WaitForReadsQueued(uint32_t timeout_ms) {
  // Without a reader nothing can be on its way to the queue, so there is nothing to wait for.
  if (!reader_.joinable()) return true;
  std::unique_lock<std::mutex> lock(parked_mutex_);
  // A read still pending has handed over nothing; one completed but not yet
  // taken by the reader holds an indication that is not queued.
  return parked_changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] {
    // Both conditions are needed. If the driver completes the read while parked_ is still true,
    // the record is no longer pending and the wait goes on. The reader then wakes, processes the
    // indication and parks again, and each of those SetParked calls has this condition checked
    // anew.
    return reader_ended_ ||
           (parked_ && read_overlapped_.internal_error.load() == plat::ERROR_IO_PENDING);
  });
}

bool QevScoMgrTimerClass::IssueRead(uint32_t* zero_run, bool* failed) {
  read_event_.Reset();
  uint32_t bytes = 0;
  const uint32_t error =
      plat::devio::ReadFile(device_, read_buffer_, sizeof(read_buffer_), &bytes, &read_overlapped_);
  if (error == plat::ERROR_IO_PENDING) return true;
  if (error != 0) {
    // The device gone (the phone left, the service stops) is the normal end.
    DebugTrace(error == plat::ERROR_DEVICE_NOT_CONNECTED ? TRACE_LEVEL_INFO : TRACE_LEVEL_ERROR,
               kCat, "%s ReadFile[%u] failed, Status: 0x%x\n", kThread, kReadSlot, error);
    *failed = true;
    return false;
  }
  read_event_.Reset();  // completed at once: its completion set the event
  Process(bytes, zero_run);
  return false;
}

void QevScoMgrTimerClass::Process(uint32_t bytes, uint32_t* zero_run) {
  DebugTrace(TRACE_LEVEL_VERBOSE, kCat, "%s Processing a SCO event\n", kThread);
  if (bytes == 0) {
    DebugTrace(TRACE_LEVEL_WARNING, kCat, "%s Zero length buffer found", kThread);
    // The tenth empty read in a row brings the count to 10, pauses and starts again from 0. Nine
    // empty reads followed by one with data do not pause, because data resets the count. The pause
    // waits on the stop event, so destruction cuts it short.
    if (++*zero_run >= kZeroLengthRun) {
      DebugTrace(TRACE_LEVEL_WARNING, kCat, "%s %u zero length buffers in a row, pausing %u ms",
                 kThread, *zero_run, kZeroLengthPauseMs);
      *zero_run = 0;
      (void)stop_event_.Wait(kZeroLengthPauseMs);
    }
    return;
  }
  *zero_run = 0;
  // Owned locally, so whatever is still held here on any of the early returns, or after a refused
  // event, is deleted on return.
  std::unique_ptr<HfpScoApplExtractContainer> container;
  if (HfpScoApplEncodeMessage(read_buffer_, bytes, &container, weak_from_this()) != 0) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s HfpScoApplEncodeMessage  --->  failed", kThread);
    return;
  }
  const uint64_t address = container->Data().address;
  if (address != owner_address_) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat,
               "%s Indication for 0x%llx dropped, the channel's device is 0x%llx", kThread,
               static_cast<unsigned long long>(address),
               static_cast<unsigned long long>(owner_address_));
    return;
  }
  ProfileHost* service = ProfileHost::AcquireInstance();
  if (service == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Invalid service object!\n", kThread);
    return;
  }
  if (service->SendProfileEvent(owner_address_, kProfileTypeHandsFree, container,
                                kProfileEventUnsolicited, 1) != 0) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s SendProfileEvent   --->  failed", kThread);
  }
}

// ---- Writes ----------------------------------------------------------------------

bool QevScoMgrTimerClass::Write(const HfpScoData& request) {
  static constexpr char kFn[] = "_HfpHfProfile::HfScoInterface";
  std::lock_guard<std::mutex> lock(write_mutex_);
  // The destructor zeroes the handle under the same mutex, so the value cannot change during a
  // write.
  if (device_ == 0) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Invalid timer context object!\n", kFn);
    return false;
  }
  // A write that outlived its cancellation still uses the shared buffer and record, so neither may
  // be touched while it is pending. This only looks at the state without waiting; once the driver
  // has let go, the slot is usable again.
  if (write_stuck_) {
    if (write_overlapped_.internal_error.load() == plat::ERROR_IO_PENDING) {
      DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s The previous write is still pending\n", kFn);
      return false;
    }
    write_stuck_ = false;
  }
  // Passed in as the buffer's capacity; afterwards it is the length handed to the driver and
  // compared with the bytes it took.
  uint32_t length = sizeof(write_buffer_);
  const uint32_t encoded = HfpScoApplEncodeData(&request, write_buffer_, &length);
  if (encoded != 0) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s HfpScoApplEncodeData failed, Status: 0x%x\n", kFn,
               encoded);
    return false;
  }
  DebugTrace(TRACE_LEVEL_INFO, kCat, "%s [HF --> OUT --> DRV] Writing [%s]\n", kFn,
             HfpScoCodeName(request.code));
  // Clears a signal left by a cancelled write that completed late, which WaitPendingWrite would
  // otherwise take for the completion of the new one.
  write_event_.Reset();
  uint32_t bytes = 0;
  const uint32_t error =
      plat::devio::WriteFile(device_, write_buffer_, length, &bytes, &write_overlapped_);
  if (error == plat::ERROR_IO_PENDING) return WaitPendingWrite(length);
  if (error != 0) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s WriteFile failed with status 0x%x", kFn, error);
    return false;
  }
  write_event_.Reset();
  // A partial write counts as a failure: with 16 bytes encoded and 8 taken, the trace shows 29 and
  // the result is false.
  if (bytes != length) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Pending irp failed with status 0x%x\n", kFn,
               kErrorWriteFault);
    return false;
  }
  return true;
}

// Runs with write_mutex_ held by Write, so other writers queue behind it. With a time-out of 2000
// ms it can block for those 2 seconds and then for the scaled cancel wait as well.
bool QevScoMgrTimerClass::WaitPendingWrite(uint32_t length) {
  static constexpr char kFn[] = "_HfpHfProfile::HfScoInterface";
  const uint32_t wait = write_event_.Wait(timeout_ms_);
  if (wait != plat::WAIT_OBJECT_0) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Pending irp failed with status 0x%x\n", kFn, wait);
    (void)plat::devio::CancelIoEx(device_, &write_overlapped_);
    // The result is false from here on, even if the write completed just before the cancellation
    // reached it. A false return therefore does not prove that the driver did not get the request.
    if (write_event_.Wait(plat::ScaledWaitMs(kCancelWaitMs)) != plat::WAIT_OBJECT_0) {
      write_stuck_ = true;
    } else {
      // Taken, so the record is free for the next write.
      uint32_t bytes = 0;
      (void)plat::devio::GetOverlappedResult(device_, &write_overlapped_, &bytes, false);
    }
    return false;
  }
  uint32_t bytes = 0;
  const uint32_t error =
      plat::devio::GetOverlappedResult(device_, &write_overlapped_, &bytes, false);
  // A driver error takes precedence in the trace; the write-fault code appears only when the
  // driver reported success with a different byte count.
  if (error != 0 || bytes != length) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Pending irp failed with status 0x%x\n", kFn,
               error != 0 ? error : kErrorWriteFault);
    return false;
  }
  return true;
}

// ---- The profile's side ----------------------------------------------------------

bool HfScoWrite(QevScoManagerChannel* channel, uint64_t profile_address,
                const HfpScoData& request) {
  static constexpr char kFn[] = "_HfpHfProfile::HfScoInterface";
  // Checked before the channel, so a wrong address is traced as such even when there is no
  // channel.
  if (request.address != profile_address) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Address is wrong: 0x%llx (should be 0x%llx)!\n", kFn,
               static_cast<unsigned long long>(request.address),
               static_cast<unsigned long long>(profile_address));
    return false;
  }
  if (channel == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Invalid timer object!\n", kFn);
    return false;
  }
  return channel->Write(request);
}

namespace {

// Fills the request with the profile's own address, so the address check in HfScoWrite passes and
// a failure means a null channel or a failed write. `function` only labels the trace, which
// follows the one from the step that failed.
bool SendIndicator(const char* function, QevScoManagerChannel* channel, uint64_t profile_address,
                   uint32_t code) {
  HfpScoData request;
  request.code = code;
  request.address = profile_address;
  if (!HfScoWrite(channel, profile_address, request)) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s HfScoInterface failed!\n", function);
    return false;
  }
  return true;
}

}  // namespace

// Blocks the caller until the driver has taken the request or the write has failed; true says
// nothing about what the driver does with it afterwards.
bool HfScoSendConnectIndicator(QevScoManagerChannel* channel, uint64_t profile_address) {
  return SendIndicator("_HfpHfProfile::SendConnectIndicator", channel, profile_address,
                       HFP_SLC_CONNECT_IND);
}

bool HfScoSendDisconnectIndicator(QevScoManagerChannel* channel, uint64_t profile_address) {
  return SendIndicator("_HfpHfProfile::SendDisconnectIndicator", channel, profile_address,
                       HFP_SLC_DISCONNECT_IND);
}
