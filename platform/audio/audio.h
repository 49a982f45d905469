// Sound output and input: the looping playback buffer the A2DP sink plays
// its sideband sound from, and the endpoint streams (sinks and sources of
// 16-bit PCM) that audio drivers feed and drain.
//
// Sinks take PCM bytes: Null drops them, Wav writes a RIFF/WAVE file, Memory
// keeps them (tests), Alsa plays them on a sound card through libasound2.
// Sources give PCM bytes: Wav reads a file's data chunk, Memory hands out
// bytes given to it, Alsa captures from a sound card.
//
// LoopingBuffer is a fixed ring of bytes with a play cursor that moves at the
// format's byte rate while it plays, looping at the end, as a sound card's
// secondary buffer does. Whatever the cursor passes is written to the sink.
// A writer that streams into it (rather than filling it once to loop) asks
// the buffer to silence what the cursor has passed, so that a stream that
// runs dry is heard as silence, not as the buffer's last lap again, and
// writes by stream position (WriteAt): the position is counted in bytes the
// cursor has moved since the buffer was made, so a late write and a write
// that would overtake the cursor are told apart from each other.
// Time comes from a plat::Clock: Pump() moves the cursor to the clock's
// present, either from the buffer's own pump thread (StartPumpThread, every
// kPumpPeriodMs) or from a test that advances a ManualClock and calls Pump
// itself, so no test waits for real time.
//
// Which sink plays the buffer is a setting: QEV_AUDIO_OUTPUT, read by
// OpenOutputFromSetting:
//   "" or "null" or "none"  nothing is played
//   "wav:PATH"              written to the WAV file PATH
//   "alsa" or "alsa:NAME"   the ALSA device NAME ("default" when not given)
// A sound card that is missing or busy (and an unknown setting) gives
// kNoDriver: the caller has no sound output and goes on without one.
//
// Errors (uint32_t): 0 success, kNoDriver, kInvalidArgument, kFailure,
// kNotAllocated. Thread safety: a LoopingBuffer may be used from several
// threads (one internal mutex; the sink is written outside it, by one pump at
// a time). Sinks and sources are used by one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/unique_fd.h"

namespace plat::audio {

// No sound driver: no output device, or it is missing or busy.
inline constexpr uint32_t kNoDriver = 0x88780078u;
inline constexpr uint32_t kInvalidArgument = 0x80070057u;
inline constexpr uint32_t kFailure = 0x80004005u;

// 16-bit signed little-endian interleaved PCM.
struct Format {
  uint32_t sample_rate = 48000;
  uint16_t channels = 2;
  uint16_t BlockAlign() const { return static_cast<uint16_t>(channels * 2); }
  uint32_t ByteRate() const { return sample_rate * BlockAlign(); }
};

// ---- Sinks ------------------------------------------------------------------

class Sink {
 public:
  virtual ~Sink() = default;
  // Prepares the sink for the format; kNoDriver when there is no device.
  virtual uint32_t Open(const Format& format) = 0;
  // Why the last Open failed, in words ("" when it did not, or says nothing).
  virtual std::string OpenFailure() const { return {}; }
  // Writes whole frames; a sink that cannot keep up drops what it cannot take.
  virtual uint32_t Write(std::span<const uint8_t> bytes) = 0;
  // Finishes the stream (a WAV file gets its final sizes). Idempotent.
  virtual void Close() = 0;
};

class NullSink : public Sink {
 public:
  uint32_t Open(const Format&) override { return 0; }
  uint32_t Write(std::span<const uint8_t>) override { return 0; }
  void Close() override {}
};

// Keeps every byte written, for tests; safe to read from another thread.
class MemorySink : public Sink {
 public:
  uint32_t Open(const Format& format) override;
  uint32_t Write(std::span<const uint8_t> bytes) override;
  void Close() override {}
  std::vector<uint8_t> Bytes() const;
  size_t Size() const;
  // Waits until at least `size` bytes were written; false when the bound passed.
  bool WaitForSize(size_t size, std::chrono::milliseconds bound) const;
  // The format of the last Open.
  Format OpenedFormat() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable grown_;
  std::vector<uint8_t> bytes_;
  Format format_;
};

// A RIFF/WAVE file of PCM: the header is written at Open and its sizes are
// brought up to date at Close (and by Flush).
class WavFileSink : public Sink {
 public:
  explicit WavFileSink(std::string path);
  ~WavFileSink() override;
  uint32_t Open(const Format& format) override;
  uint32_t Write(std::span<const uint8_t> bytes) override;
  void Close() override;
  std::string OpenFailure() const override { return failure_; }
  // Writes the current sizes into the header, so the file is whole now.
  uint32_t Flush();

 private:
  std::string path_;
  std::string failure_;
  UniqueFd fd_;
  Format format_;
  uint64_t data_bytes_ = 0;
};

// Plays on an ALSA playback device (non-blocking: what the device cannot take
// at once is dropped).
class AlsaSink : public Sink {
 public:
  explicit AlsaSink(std::string device = "default");
  ~AlsaSink() override;
  uint32_t Open(const Format& format) override;
  uint32_t Write(std::span<const uint8_t> bytes) override;
  void Close() override;

 private:
  std::string device_;
  void* pcm_ = nullptr;  // snd_pcm_t
  uint32_t block_align_ = 4;
};

// ---- Sources ----------------------------------------------------------------

class Source {
 public:
  virtual ~Source() = default;
  virtual uint32_t Open(const Format& format) = 0;
  // Why the last Open failed, in words ("" when it did not, or says nothing).
  virtual std::string OpenFailure() const { return {}; }
  // Fills up to bytes.size() bytes (whole frames); the count read, 0 at the end.
  virtual size_t Read(std::span<uint8_t> bytes) = 0;
  virtual void Close() = 0;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint32_t Open(const Format&) override { return 0; }
  size_t Read(std::span<uint8_t> bytes) override;
  void Close() override {}

 private:
  std::vector<uint8_t> bytes_;
  size_t offset_ = 0;
};

// Reads the data chunk of a PCM WAV file whose format matches Open's
// (kInvalidArgument otherwise; kNoDriver for a file that cannot be opened).
class WavFileSource : public Source {
 public:
  explicit WavFileSource(std::string path);
  ~WavFileSource() override;
  uint32_t Open(const Format& format) override;
  std::string OpenFailure() const override { return failure_; }
  size_t Read(std::span<uint8_t> bytes) override;
  void Close() override;

 private:
  std::string path_;
  std::string failure_;
  UniqueFd fd_;
  uint64_t remaining_ = 0;
};

// Captures from an ALSA capture device (blocking reads).
class AlsaSource : public Source {
 public:
  explicit AlsaSource(std::string device = "default");
  ~AlsaSource() override;
  uint32_t Open(const Format& format) override;
  size_t Read(std::span<uint8_t> bytes) override;
  void Close() override;

 private:
  std::string device_;
  void* pcm_ = nullptr;  // snd_pcm_t
  uint32_t block_align_ = 4;
};

// Endpoint streams by the setting's words ("null", "wav:PATH", "alsa[:NAME]");
// null for an unknown word. Not yet opened.
std::unique_ptr<Sink> SinkFromSetting(const std::string& setting);
std::unique_ptr<Source> SourceFromSetting(const std::string& setting);

// The output QEV_AUDIO_OUTPUT names, opened for the format; kNoDriver (and
// null) when it cannot be opened.
uint32_t OpenOutputFromSetting(const Format& format, std::unique_ptr<Sink>* out);

// ---- The looping playback buffer -------------------------------------------

class LoopingBuffer {
 public:
  // How often the pump thread moves the cursor, and how far ahead of the
  // play cursor the write cursor runs while playing (bytes that are as good
  // as played).
  static constexpr uint32_t kPumpPeriodMs = 10;
  static constexpr uint32_t kWriteLeadMs = 10;

  // The sink must be open; the buffer takes it and closes it when it goes.
  LoopingBuffer(uint32_t size, const Format& format, std::unique_ptr<Sink> sink,
                const Clock& clock = Clock::System());
  ~LoopingBuffer();
  LoopingBuffer(const LoopingBuffer&) = delete;
  LoopingBuffer& operator=(const LoopingBuffer&) = delete;

  uint32_t Size() const { return size_; }
  const Format& format() const { return format_; }

  // Copies bytes into the ring from offset, wrapping at the end; bytes must
  // not be longer than the ring.
  uint32_t Write(uint32_t offset, std::span<const uint8_t> bytes);
  // Zeroes the whole ring.
  void Silence();
  // From now on every stretch the cursor passes is zeroed once played.
  void SilenceBehindPlay();

  // Stream positions: bytes the play cursor has moved while playing since
  // the buffer was made. Played: where the cursor is by the clock (what is
  // due counts as played even before a pump wrote it out). Write position:
  // the first position a write may still take (the lead ahead of Played
  // while playing).
  uint64_t PlayedBytes() const;
  uint64_t WritePosition() const;
  enum class WriteResult { kWritten, kLate, kNoRoom };
  // Copies bytes so that they play when the cursor reaches stream position
  // `at`; *offset (optional) is the ring offset they went to. kLate: `at` is
  // before the write position; kNoRoom: the bytes would reach past what the
  // cursor has not yet played. Nothing is written unless kWritten.
  WriteResult WriteAt(uint64_t at, std::span<const uint8_t> bytes, uint32_t* offset = nullptr);
  // Starts looping playback from the play cursor.
  void Play();
  // Stops playback; the cursor stays where it is.
  void Stop();
  bool IsPlaying() const;
  // Moves the play cursor (stopped or playing), rounded down to a frame.
  void SetCurrentPosition(uint32_t offset);
  // The play cursor and the write cursor (the lead ahead of it while
  // playing, the play cursor itself while stopped).
  void GetCurrentPosition(uint32_t* play, uint32_t* write) const;
  // Moves the play cursor to the clock's present and writes what it passed
  // to the sink.
  void Pump();

  // Runs Pump every kPumpPeriodMs on a thread of its own until the buffer goes.
  void StartPumpThread();

 private:
  // Frames due since playback started, by the clock.
  uint64_t FramesDueLocked(TimePoint now) const;
  uint64_t PlayedBytesLocked() const;
  uint32_t LeadBytesLocked() const;
  void PumpThreadMain();

  const uint32_t size_;
  const Format format_;
  const Clock& clock_;
  std::unique_ptr<Sink> sink_;

  mutable std::mutex mutex_;
  std::vector<uint8_t> ring_;     // guarded by mutex_
  uint32_t play_ = 0;             // guarded by mutex_
  bool playing_ = false;          // guarded by mutex_
  TimePoint started_;             // guarded by mutex_: when playback (re)started
  uint64_t frames_played_ = 0;    // guarded by mutex_: frames passed since started_
  uint64_t bytes_pumped_ = 0;     // guarded by mutex_: stream position of play_
  bool silence_behind_ = false;   // guarded by mutex_
  std::vector<uint8_t> scratch_;  // used by the pump only, under pump_mutex_

  std::mutex pump_mutex_;  // one pump at a time; taken before mutex_
  std::mutex thread_mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;  // guarded by thread_mutex_
  std::thread pump_thread_;
};

}  // namespace plat::audio
