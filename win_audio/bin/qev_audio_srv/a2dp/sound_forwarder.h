// SoundForwarder: plays the sideband sound of one remote audio device. The
// outside profile driver hands the sound out in packets of at most 4,096
// bytes (16-bit stereo PCM at 48,000 Hz) through sideband reads on the
// remote device's profile interface; the same packets carry its play and
// stop commands. Each packet is copied into a looping 65,536-byte playback
// buffer (plat::audio::LoopingBuffer, about 341 ms) at a running write
// offset; the buffer plays into the output the QEV_AUDIO_OUTPUT setting
// names. With no output (no sound card, or a busy one) Initialize still
// succeeds and the device has no sideband sound: Play and Stop then fail.
//
// Threads: the owner's threads call Initialize, Play, Stop, PlayStatus and
// Shutdown; one reader thread, started by Initialize and joined by Shutdown,
// keeps eight sideband reads pending on the device handle and handles each
// completed packet (FillBufferWithSound, and Play or Stop for the driver's
// commands) before issuing its read again. The playback buffer's pump runs
// on a thread of the buffer's own (not with an injected clock).
//
// Locks: m_lock (not recursive) serialises Play, Stop, PlayStatus and the
// release of the buffer in Shutdown; it is the last lock taken on any path.
// The write offset belongs to the reader thread (FillBufferWithSound takes no
// lock); the buffer pointer changes only in Initialize before the reader
// starts and in Shutdown after it was joined.
//
// Results are HRESULT-style: 0, 0x80004005, 0x80070057. The trace texts are
// fixed texts that log filters and tools match, typos included.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/audio/audio.h"
#include "platform/os/clock.h"
#include "platform/os/devio.h"
#include "platform/os/sync.h"

class SoundForwarder {
 public:
  static constexpr uint32_t kBufferSize = 65536;
  static constexpr uint32_t kSkipWindow = 4096;
  static constexpr int kPendingReads = 8;
  static constexpr plat::audio::Format kFormat{48000, 2};

  // Where the sound goes. Default: the output of the setting, pumped on the
  // system clock. Tests give their own sink and a clock they advance, and
  // pump the buffer themselves.
  struct Output {
    std::function<uint32_t(std::unique_ptr<plat::audio::Sink>* sink)> open;
    const plat::Clock* clock = nullptr;
  };

  SoundForwarder();
  explicit SoundForwarder(Output output);
  ~SoundForwarder();
  SoundForwarder(const SoundForwarder&) = delete;
  SoundForwarder& operator=(const SoundForwarder&) = delete;

  // Opens the output, makes the buffer silent at position 0 and starts the
  // reader on the device handle (not owned: it stays the caller's).
  uint32_t Initialize(plat::devio::Handle device, uint64_t remoteAddress);
  // Starts looping playback from the current position.
  uint32_t Play();
  // Stops playback, silences the buffer and returns it to position 0.
  uint32_t Stop();
  // 1 while playing, else 0.
  uint32_t PlayStatus();
  // Ends the reader and releases what Initialize made; safe to repeat.
  uint32_t Shutdown();

  // Copies one packet's sound to the write offset: re-placed ahead of the
  // write cursor after an underrun; waiting for room while playing when the
  // sound before it has not yet played; dropped when the buffer is full and
  // stopped.
  uint32_t FillBufferWithSound(const uint8_t* data, uint32_t length);
  uint32_t FillBufferWithSilence();

  // Read-outs (tests).
  uint32_t WriteOffset() const { return m_writeOffset; }
  std::wstring ClassName();
  // The playback buffer, null when none exists; valid until Shutdown.
  plat::audio::LoopingBuffer* Buffer();

 private:
  // The reader thread's reads: one packet buffer, event and record each.
  struct Reads {
    std::array<std::array<uint8_t, 4104>, kPendingReads> packets{};
    std::array<plat::Event, kPendingReads> events;
    std::array<plat::devio::Overlapped, kPendingReads> records;
    std::array<bool, kPendingReads> pending{};
    std::array<uint64_t, kPendingReads> issued{};  // when each read was issued
    uint64_t issues = 0;
  };

  uint32_t InitializeSoundBuffer(std::unique_ptr<plat::audio::Sink> sink);
  uint32_t InitializeSoundRxFromDevice();
  void ReceiveSoundFromDevice();
  // Issues read i (again: after its packet was handled); false when it
  // could not be issued.
  bool IssueRead(Reads& reads, int i, bool again, const char* name);
  void HandlePacket(const uint8_t* packet, uint32_t bytes, const char* name);
  // Cancels the reads still pending and waits for them to complete.
  void CancelReads(std::unique_ptr<Reads> reads, const char* name);

  const Output m_output;
  plat::devio::Handle m_hDevice = 0;
  std::unique_ptr<plat::audio::LoopingBuffer> m_buffer;  // see the top of the file
  std::atomic<uint32_t> m_writeOffset{0};                // written by the reader thread
  // The stream position at which the write offset plays (reader thread), and
  // whether it must be placed anew (first packet, after Stop).
  uint64_t m_writeAt = 0;
  std::atomic<bool> m_replace{true};
  std::unique_ptr<plat::Event> m_shutdownEvent;
  std::thread m_readerThread;
  std::mutex m_lock;
  uint32_t m_playing = 0;    // guarded by m_lock
  std::wstring m_className;  // guarded by m_lock
};
