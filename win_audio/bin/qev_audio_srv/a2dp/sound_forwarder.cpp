/*
 * Moves sideband sound from a device handle into a looping playback buffer. Initialize builds the
 * buffer around an opened output, then the shutdown event, and starts the reader thread last
 * because the reader uses both. The reader waits on its pending reads, passes completed packets to
 * HandlePacket in issue order, and from there they reach FillBufferWithSound, Play or Stop. A
 * 64-bit stream position decides where sound is written, and an atomic flag lets Stop ask the
 * reader to choose that position again. Shutdown runs in the opposite direction: signal, join,
 * then release the buffer.
 */
#include "win_audio/bin/qev_audio_srv/a2dp/sound_forwarder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <system_error>
#include <vector>

#include "common/debug_trace.h"
#include "common/scoped_trace.h"
#include "platform/interfaces/bt_profile_driver.h"
#include "platform/os/bytes.h"
#include "platform/os/win_errors.h"

namespace {

constexpr uint32_t kCat = TRACE_CAT_SERVICE;
constexpr uint32_t kError = TRACE_LEVEL_ERROR;
constexpr uint32_t kInfo = TRACE_LEVEL_INFO;
using Lock = std::lock_guard<std::mutex>;

// How long a cancelled read may take to complete before its buffers are
// given up (kept alive) rather than freed under it.
constexpr uint32_t kCancelWaitMs = 5000;

// The longest a packet waits at a time for the sound before it to play (it
// waits again while the buffer plays).
constexpr uint32_t kPlaybackWaitMs = 50;

static_assert(SoundForwarder::kBufferSize == 0x10000, "the offsets wrap with a 16-bit mask");
// Works as a modulo because the size is a power of two: 65,000 + 1,000 = 66,000, and masking with
// 0xffff gives 464.
constexpr uint32_t kOffsetMask = SoundForwarder::kBufferSize - 1;

}  // namespace

SoundForwarder::SoundForwarder() : SoundForwarder(Output{}) {}

SoundForwarder::SoundForwarder(Output output) : m_output(std::move(output)) {}

// A std::thread that is still joinable when destroyed terminates the process, so the join in
// Shutdown has to come before the members go away.
SoundForwarder::~SoundForwarder() { Shutdown(); }

// ---- Start-up -------------------------------------------------------------------

uint32_t SoundForwarder::Initialize(plat::devio::Handle device, uint64_t remoteAddress) {
  ScopedTrace trace("SoundForwarder::Initialize", kCat);
  // Failure exits go through here so that a half-built object is torn down. Shutdown copes with
  // that because it checks for the event and the thread before using them. It takes m_lock, so
  // this must not be called with the lock held.
  auto fail = [&](uint32_t result) {
    DebugTrace(kError, kCat, "%s failed with status = 0x%08x!!!\n", trace.name(), result);
    Shutdown();
    return trace.Return(result);
  };
  if (device == 0) {
    DebugTrace(kError, kCat, "%s Invalid arguments!!!\n", trace.name());
    return fail(plat::E_INVALIDARG);
  }
  {
    Lock lock(m_lock);
    m_className = std::to_wstring(remoteAddress);
    DebugTrace(kInfo, kCat, "%s Sound Forwarder device class name: '%ls'\n", trace.name(),
               m_className.c_str());
  }
  // Set before the reader thread exists, so the reader can use the handle without a lock.
  m_hDevice = device;

  std::unique_ptr<plat::audio::Sink> sink;
  const uint32_t opened =
      m_output.open ? m_output.open(&sink) : plat::audio::OpenOutputFromSetting(kFormat, &sink);
  // This case returns S_OK, but Shutdown has cleared the class name and no reader was started, so
  // no reads are pending on the device.
  if (opened == plat::audio::kNoDriver) {
    // No sound output: no sideband sound, and the profile goes on without it.
    DebugTrace(kError, kCat,
               "%s No active render endpoints were found. DirectSound requires at least 1 active "
               "render endpoint.\n",
               trace.name());
    // Which output that was, when one was asked for.
    const char* asked = std::getenv("QEV_AUDIO_OUTPUT");
    if (asked != nullptr && *asked != '\0' && std::strcmp(asked, "null") != 0) {
      // For "alsa:hw:97,0" the text after the colon, "hw:97,0", is reported as the device; plain
      // "alsa" is reported as "default".
      const bool alsa = std::strncmp(asked, "alsa", 4) == 0;
      DebugTrace(kError, kCat, "%s %s \"%s\" did not open (QEV_AUDIO_OUTPUT=%s)\n", trace.name(),
                 alsa ? "ALSA device" : "Sound output",
                 alsa ? (asked[4] == ':' ? asked + 5 : "default") : asked, asked);
    }
    Shutdown();
    return trace.Return(plat::S_OK);
  }
  // An opener that reports success but leaves the sink empty is treated as E_FAIL, so the buffer
  // is not built around a null sink.
  if (opened != 0 || !sink) {
    const uint32_t result = opened != 0 ? opened : plat::E_FAIL;
    DebugTrace(kError, kCat, "%s DirectSoundCreate8 failed with status = 0x%08x!!!\n", trace.name(),
               result);
    return fail(result);
  }

  uint32_t result = InitializeSoundBuffer(std::move(sink));
  if (result != plat::S_OK) {
    DebugTrace(kError, kCat, "%s Faled to initialize SoundBuffer, status = 0x%08x!!!\n",
               trace.name(), result);
    return fail(result);
  }
  // Manual reset matters: the wait for room in FillBufferWithSound and the reader's main wait both
  // have to see the same signal. With an auto-reset event the first wait would consume it, the
  // reader would carry on, and the join in Shutdown could hang.
  m_shutdownEvent = std::make_unique<plat::Event>(plat::Event::ResetMode::Manual, false);
  result = InitializeSoundRxFromDevice();
  if (result != plat::S_OK) {
    DebugTrace(kInfo, kCat, "%s Failed to initialize sound reception from device. ErrCode = 0x%x",
               trace.name(), result);
    return fail(result);
  }
  return trace.Return(plat::S_OK);
}

uint32_t SoundForwarder::InitializeSoundBuffer(std::unique_ptr<plat::audio::Sink> sink) {
  ScopedTrace trace("SoundForwarder::InitializeSoundBuffer", kCat);
  const plat::Clock& clock = m_output.clock != nullptr ? *m_output.clock : plat::Clock::System();
  auto buffer =
      std::make_unique<plat::audio::LoopingBuffer>(kBufferSize, kFormat, std::move(sink), clock);
  // The buffer is rewound and silenced while it is still local, so other threads calling Play or
  // Stop can't reach it half prepared. The lock below is needed just for publishing the pointer.
  buffer->SetCurrentPosition(0);
  buffer->Silence();
  buffer->SilenceBehindPlay();
  if (m_output.clock == nullptr) buffer->StartPumpThread();
  Lock lock(m_lock);
  m_buffer = std::move(buffer);
  return trace.Return(plat::S_OK);
}

uint32_t SoundForwarder::InitializeSoundRxFromDevice() {
  ScopedTrace trace("SoundForwarder::InitializeSoundRxFromDevice", kCat);
  DebugTrace(kInfo, kCat, "%s !Attempting to start thread for Receiving sound from device",
             trace.name());
  try {
    // If the thread can't be started the constructor throws and m_readerThread stays non-joinable,
    // so the Shutdown that follows in Initialize skips the join.
    m_readerThread = std::thread(&SoundForwarder::ReceiveSoundFromDevice, this);
  } catch (const std::system_error& e) {
    DebugTrace(kInfo, kCat, "%s !Failed to start thread. ErrCode = 0x%x explanation: %s",
               trace.name(), static_cast<unsigned>(e.code().value()), e.what());
    return trace.Return(plat::E_FAIL);
  }
  DebugTrace(kInfo, kCat, "%s !Started thread for Receiving sound from device", trace.name());
  return trace.Return(plat::S_OK);
}

// ---- The reader thread --------------------------------------------------------------

bool SoundForwarder::IssueRead(Reads& reads, int i, bool again, const char* name) {
  // The driver writes to this record, its event and its packet buffer after the call returns, so
  // all three must stay at the same address until the read completes. That is why they live in one
  // heap-allocated Reads.
  plat::devio::Overlapped& record = reads.records[i];
  record.event = &reads.events[i];
  // HandlePacket loads the command and length whatever the byte count. Clearing the header keeps a
  // very short completion from being taken for the packet that used this buffer before.
  std::memset(reads.packets[i].data(), 0, QEV_SIDEBAND_HEADER_SIZE);
  const uint32_t error = plat::devio::DeviceIoControl(m_hDevice, QEV_IOCTL_AUDIO_READ_SIDEBAND,
                                                      nullptr, 0, reads.packets[i].data(),
                                                      QEV_SIDEBAND_PACKET_SIZE, nullptr, &record);
  if (again && error != 0) {
    DebugTrace(kInfo, kCat, "%s Replenishing device read for idx: 0x%x", name,
               static_cast<unsigned>(i));
  }
  // Pending is the normal answer. A read that finished at once is also marked pending, and its
  // result is collected through the event like the others.
  if (error != 0 && error != plat::ERROR_IO_PENDING) {
    DebugTrace(kInfo, kCat, "%s !DeviceIoControl failed. ErrCode = 0x%x", name, error);
    return false;
  }
  reads.pending[i] = true;
  // Numbers grow across all slots, so comparing two of them tells which read is older even after
  // slots have been reused in a different order.
  reads.issued[i] = ++reads.issues;
  return true;
}

void SoundForwarder::ReceiveSoundFromDevice() {
  ScopedTrace trace("SoundForwarder::ReceiveSoundFromDevice", kCat);
  if (m_hDevice == 0) {
    DebugTrace(kInfo, kCat, "%s Device handle invalid, exiting!!!", trace.name());
    return;
  }
  if (!m_shutdownEvent) {
    DebugTrace(kInfo, kCat, "%s !Shutdown event null, exiting!!!", trace.name());
    return;
  }
  // Everything the reads use is made once, here, not per packet.
  auto reads = std::make_unique<Reads>();
  std::vector<plat::WaitableObject*> objects;
  for (int i = 0; i < kPendingReads; ++i) objects.push_back(&reads->events[i]);
  // The shutdown event goes last, so wait results 0 to 7 are read indexes and 8, kPendingReads,
  // means shutdown.
  objects.push_back(m_shutdownEvent.get());

  bool running = true;
  // If one of the first reads can't be issued the main loop is skipped, and CancelReads below
  // still collects those already with the driver.
  for (int i = 0; running && i < kPendingReads; ++i)
    running = IssueRead(*reads, i, false, trace.name());
  while (running) {
    const uint32_t wait = plat::WaitForMultiple(objects, false, plat::INFINITE);
    if (wait == plat::WAIT_OBJECT_0 + kPendingReads) {
      DebugTrace(kInfo, kCat, "%s Shutdown event received, exiting", trace.name());
      break;
    }
    if (wait >= plat::WAIT_OBJECT_0 + kPendingReads) {
      DebugTrace(kInfo, kCat, "%s !WaitForMultipleObjects failed. ErrCode = 0x%x", trace.name(),
                 wait);
      break;
    }
    // The driver completes the reads in the order they were issued; a burst
    // of packets completes several at once, and they are handled in that
    // order (not by the lowest index), so the sound plays in the order it came.
    int i = static_cast<int>(wait - plat::WAIT_OBJECT_0);
    // With issue numbers 9 in slot 0 and 3 in slot 2, both completed, the wait may report slot 0;
    // the scan moves i to slot 2, whose packet is older. Slot 0's event stays set and is picked up
    // on a later pass.
    for (int j = 0; j < kPendingReads; ++j) {
      if (reads->pending[j] && reads->issued[j] < reads->issued[i] && reads->events[j].IsSet()) {
        i = j;
      }
    }
    // The event is cleared before the read is issued again; clearing it afterwards could erase the
    // new completion. It also keeps a failed read, which is not reissued, from waking the wait
    // over and over.
    reads->events[i].Reset();
    reads->pending[i] = false;
    uint32_t bytes = 0;
    const uint32_t error =
        plat::devio::GetOverlappedResult(m_hDevice, &reads->records[i], &bytes, false);
    if (error != 0) {
      // This read stays off for the life of the thread; the others go on.
      DebugTrace(kInfo, kCat, "%s GetOverlappedResult failed. ErrCode = 0x%x", trace.name(), error);
      continue;
    }
    // The packet is fully handled before its buffer goes back to the driver, which could otherwise
    // overwrite sound still being copied. While this call waits for room no read is reissued, so a
    // fast sender is held back.
    HandlePacket(reads->packets[i].data(), bytes, trace.name());
    running = IssueRead(*reads, i, true, trace.name());
  }
  CancelReads(std::move(reads), trace.name());
}

void SoundForwarder::HandlePacket(const uint8_t* packet, uint32_t bytes, const char* name) {
  const uint32_t command = plat::bytes::LoadLe32(packet);
  uint32_t result = plat::S_OK;
  switch (command) {
    case QEV_SIDEBAND_CMD_SOUND: {
      const uint32_t length = plat::bytes::LoadLe32(packet + QEV_SIDEBAND_LENGTH_OFFSET);
      // Only sound the driver returned counts.
      const uint32_t returned =
          bytes > QEV_SIDEBAND_HEADER_SIZE ? bytes - QEV_SIDEBAND_HEADER_SIZE : 0;
      // A header claiming 4,096 bytes on a completion of 108 leaves 100 after the 8-byte header,
      // so 0 is passed and FillBufferWithSound rejects the packet as an invalid argument. The
      // error is traced and the reader goes on.
      result =
          FillBufferWithSound(packet + QEV_SIDEBAND_HEADER_SIZE, length <= returned ? length : 0);
      if (result != plat::S_OK) {
        DebugTrace(kError, kCat, "%s FillBufferWithSound failed with status = 0x%08x!!!\n", name,
                   result);
      }
      break;
    }
    case QEV_SIDEBAND_CMD_PLAY:
      result = Play();
      if (result != plat::S_OK) {
        DebugTrace(kError, kCat, "%s SoundForwarder Play failed with status = 0x%08x!!!\n", name,
                   result);
      }
      break;
    case QEV_SIDEBAND_CMD_STOP:
      result = Stop();
      if (result != plat::S_OK) {
        DebugTrace(kError, kCat, "%s SoundForwarder Stop failed with status = 0x%08x!!!\n", name,
                   result);
      }
      break;
    default:
      DebugTrace(kError, kCat, "%s Encountered invalid sideband command = 0x%08x!!!\n", name,
                 command);
      break;
  }
}

void SoundForwarder::CancelReads(std::unique_ptr<Reads> reads, const char* name) {
  // Cancels are requested for all pending reads before the first wait, so they can finish side by
  // side. The result is ignored because a read may have completed in the meantime; the wait below
  // covers both outcomes.
  for (int i = 0; i < kPendingReads; ++i) {
    if (reads->pending[i]) (void)plat::devio::CancelIoEx(m_hDevice, &reads->records[i]);
  }
  for (int i = 0; i < kPendingReads; ++i) {
    if (!reads->pending[i]) continue;
    if (reads->events[i].Wait(plat::ScaledWaitMs(kCancelWaitMs)) != plat::WAIT_OBJECT_0) {
      // The driver still holds a read: its buffers must outlive it.
      DebugTrace(kError, kCat, "%s Sideband read 0x%x did not complete after its cancel\n", name,
                 static_cast<unsigned>(i));
      (void)reads.release();
      return;
    }
    // The completing thread still touches the record just after setting
    // its event: the result is taken, which waits that out, before the
    // record is freed.
    uint32_t bytes = 0;
    (void)plat::devio::GetOverlappedResult(m_hDevice, &reads->records[i], &bytes, false);
  }
}

// ---- The buffer -----------------------------------------------------------------------

uint32_t SoundForwarder::FillBufferWithSilence() {
  ScopedTrace trace("SoundForwarder::FillBufferWithSilence", kCat);
  // Takes no lock, because Stop calls this while holding m_lock and locking a std::mutex twice on
  // one thread is undefined.
  if (!m_buffer) {
    DebugTrace(kError, kCat, "%s SoundBuffer is not allocated\n", trace.name());
    return trace.Return(plat::E_FAIL);
  }
  m_buffer->Silence();
  return trace.Return(plat::S_OK);
}

uint32_t SoundForwarder::FillBufferWithSound(const uint8_t* data, uint32_t length) {
  ScopedTrace trace("SoundForwarder::FillBufferWithSound", kCat);
  // Zero length is also how HandlePacket passes on a packet whose stated length exceeds what was
  // returned.
  if (data == nullptr || length == 0 || length > QEV_SIDEBAND_MAX_SOUND) {
    DebugTrace(kError, kCat, "%s Invalid parameters\n", trace.name());
    return trace.Return(plat::E_INVALIDARG);
  }
  if (!m_buffer) {
    DebugTrace(kError, kCat, "%s SoundBuffer is not allocated\n", trace.name());
    return trace.Return(plat::E_FAIL);
  }
  using Result = plat::audio::LoopingBuffer::WriteResult;
  const std::span<const uint8_t> sound(data, length);
  for (;;) {
    // Testing and clearing in one atomic step means a Stop on another thread that raises the flag
    // just afterwards is not lost: the next pass or packet sees it.
    if (m_replace.exchange(false)) {
      // Nothing queued: the packet starts ahead of the write cursor by a
      // packet's length while playing, at the write cursor while stopped.
      m_writeAt = m_buffer->WritePosition() + (m_buffer->IsPlaying() ? kSkipWindow : 0);
    }
    uint32_t offset = 0;
    const Result result = m_buffer->WriteAt(m_writeAt, sound, &offset);
    if (result == Result::kWritten) {
      // The stream position keeps growing while the offset wraps. A 1,000-byte packet at position
      // 65,000 moves the position to 66,000 and the offset to 464.
      m_writeAt += length;
      m_writeOffset = (offset + length) & kOffsetMask;
      return trace.Return(plat::S_OK);
    }
    if (result == Result::kLate) {
      DebugTrace(kInfo, kCat, "%s Sound underrun: write position placed anew\n", trace.name());
      // The packet is not lost: the loop tries the same bytes again at the newly chosen position.
      m_replace = true;
      continue;
    }
    // No room: the sound before this packet has not yet played.
    if (!m_buffer->IsPlaying()) {
      DebugTrace(kInfo, kCat, "%s Sound buffer full while stopped: packet dropped\n", trace.name());
      return trace.Return(plat::S_OK);
    }
    // Sound may reach at most one buffer length past what has played. With 10,000 bytes played the
    // limit is 75,536; a 4,096-byte packet at 73,000 ends at 77,096, so it is 1,560 bytes short
    // and waits 8 ms at 192,000 bytes a second. The comparison guards the unsigned subtraction, as
    // playback may have moved on since WriteAt.
    const uint64_t room = m_buffer->PlayedBytes() + kBufferSize;
    const uint64_t short_by = m_writeAt + length > room ? m_writeAt + length - room : 0;
    const uint32_t waitMs = static_cast<uint32_t>(
        std::clamp<uint64_t>(short_by * 1000 / kFormat.ByteRate(), 1, kPlaybackWaitMs));
    // Waiting on the shutdown event instead of sleeping lets Shutdown interrupt a full buffer at
    // once; the packet is then abandoned without an error.
    if (m_shutdownEvent && m_shutdownEvent->Wait(waitMs) == plat::WAIT_OBJECT_0) {
      return trace.Return(plat::S_OK);
    }
  }
}

// ---- Playback control -------------------------------------------------------------------

uint32_t SoundForwarder::Play() {
  ScopedTrace trace("SoundForwarder::Play", kCat);
  Lock lock(m_lock);
  if (!m_buffer) {
    DebugTrace(kError, kCat, "%s SoundBuffer is not allocated\n", trace.name());
    return trace.Return(plat::E_FAIL);
  }
  m_buffer->Play();
  m_playing = 1;
  return trace.Return(plat::S_OK);
}

uint32_t SoundForwarder::Stop() {
  ScopedTrace trace("SoundForwarder::Stop", kCat);
  Lock lock(m_lock);
  if (!m_buffer) {
    DebugTrace(kError, kCat, "%s SoundBuffer is not allocated\n", trace.name());
    return trace.Return(plat::E_FAIL);
  }
  // Playback halts before the silence and the rewind, so the output doesn't run on through a
  // buffer that is being reset.
  m_buffer->Stop();
  const uint32_t result = FillBufferWithSilence();
  if (result != plat::S_OK) {
    DebugTrace(kError, kCat, "%s FillBufferWithSilence failed with status = 0x%08x!!!\n",
               trace.name(), result);
    return trace.Return(result);
  }
  m_buffer->SetCurrentPosition(0);
  // Stop may run on an owner's thread while m_writeAt belongs to the reader, so it raises the flag
  // and leaves the position alone. m_writeOffset keeps its old value until the next packet is
  // written.
  m_replace = true;  // what was queued is gone
  m_playing = 0;
  return trace.Return(plat::S_OK);
}

uint32_t SoundForwarder::PlayStatus() {
  ScopedTrace trace("SoundForwarder::PlayStatus", kCat);
  Lock lock(m_lock);
  return trace.Return(m_playing);
}

std::wstring SoundForwarder::ClassName() {
  Lock lock(m_lock);
  return m_className;
}

// The lock covers reading the pointer, not its later use; ownership stays here.
plat::audio::LoopingBuffer* SoundForwarder::Buffer() {
  Lock lock(m_lock);
  return m_buffer.get();
}

// ---- Shutting down -------------------------------------------------------------------------

uint32_t SoundForwarder::Shutdown() {
  ScopedTrace trace("SoundForwarder::Shutdown", kCat);
  // Wakes the reader from either of its waits. The join below must happen without m_lock, since
  // the reader may be inside Play or Stop and need that lock to finish.
  if (m_shutdownEvent) m_shutdownEvent->Set();
  if (m_readerThread.joinable()) {
    DebugTrace(kInfo, kCat, "%s Waiting for SoundRxFromDevice child thread to end.", trace.name());
    if (m_readerThread.get_id() == std::this_thread::get_id()) {
      m_readerThread.detach();  // never reached: the reader does not shut down its owner
    } else {
      m_readerThread.join();
    }
  }
  // Freed after the join because the reader's wait list holds a raw pointer to this event.
  m_shutdownEvent.reset();
  std::unique_ptr<plat::audio::LoopingBuffer> buffer;
  {
    Lock lock(m_lock);
    m_className.clear();
    // Once the pointer has been moved out under the lock, a concurrent Play or Stop finds null and
    // returns E_FAIL and can't touch a buffer being destroyed.
    buffer = std::move(m_buffer);
  }
  // The buffer's pump thread ends here, outside the lock.
  buffer.reset();
  return trace.Return(plat::S_OK);
}
