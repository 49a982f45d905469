/*
 * Moves PCM audio between memory, WAV files and ALSA cards, with the endpoint chosen by a setting
 * string, and plays a ring buffer into a sink by the clock. A producer writes ahead of the
 * LoopingBuffer's play cursor; Pump, run by Stop and by the optional pump thread, copies out the
 * frames that have fallen due and hands them to the sink. One mutex guards the ring and its
 * cursors, a second keeps pumps in order, and a third guards the thread's stop flag. File and card
 * endpoints must be opened before they carry data, and opening one again closes it first.
 */
#include "platform/audio/audio.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/os/bytes.h"

namespace plat::audio {

namespace {

// 12 bytes of RIFF and WAVE, 24 of the "fmt " chunk and 8 of the "data" chunk's head make 44;
// samples start right after them.
constexpr uint32_t kWavHeaderSize = 44;

// ALSA prints its own complaints to stderr unless told otherwise; a missing
// card is an expected answer here, reported through kNoDriver.
void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

// The handler is set for the whole process, so one call before the first PCM is opened is enough,
// whichever thread gets there first.
void SilenceAlsaOnce() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&QuietAlsaErrors); });
}

snd_pcm_t* Pcm(void* p) { return static_cast<snd_pcm_t*>(p); }

// Opens and sets up a PCM of the device; kNoDriver when it is missing or busy.
uint32_t OpenPcm(const std::string& device, snd_pcm_stream_t stream, int mode, const Format& format,
                 void** out) {
  SilenceAlsaOnce();
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, device.c_str(), stream, mode) < 0) return kNoDriver;
  // The 1 lets ALSA resample when the card lacks the rate; 100000 is the wanted latency in
  // microseconds, 100 ms.
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, format.channels,
                         format.sample_rate, 1, 100000) < 0) {
    // The handle is closed here because *out is written only on success, so the caller would have
    // nothing to close.
    snd_pcm_close(pcm);
    return kNoDriver;
  }
  *out = pcm;
  return 0;
}

// Leaves the pointer null, which makes a second Close do nothing and is what Read and Write test
// for an unopened device.
void ClosePcm(void** pcm) {
  if (*pcm != nullptr) snd_pcm_close(Pcm(*pcm));
  *pcm = nullptr;
}

// Loops because pwrite may take only part of the data or be interrupted. It writes at the given
// offset and leaves the file position alone.
bool WriteAll(int fd, const uint8_t* data, size_t length, off_t offset) {
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, data, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// True only when all the bytes arrived; an end of file part-way counts as failure, which is how
// the chunk walk in WavFileSource::Open ends.
bool ReadAll(int fd, uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::read(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void BuildWavHeader(const Format& f, uint64_t data_bytes, uint8_t* h) {
  // The RIFF size field holds 36 + data in 32 bits, so the data length is capped at 0xFFFFFFDB: 36
  // more gives exactly 0xFFFFFFFF instead of wrapping to a small number.
  const uint32_t data = static_cast<uint32_t>(std::min<uint64_t>(data_bytes, 0xFFFFFFFFu - 36));
  std::memcpy(h, "RIFF", 4);
  bytes::StoreLe32(h + 4, 36 + data);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  bytes::StoreLe32(h + 16, 16);
  bytes::StoreLe16(h + 20, 1);  // PCM
  bytes::StoreLe16(h + 22, f.channels);
  bytes::StoreLe32(h + 24, f.sample_rate);
  bytes::StoreLe32(h + 28, f.ByteRate());
  bytes::StoreLe16(h + 32, f.BlockAlign());
  bytes::StoreLe16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  bytes::StoreLe32(h + 40, data);
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// ---- Memory -------------------------------------------------------------------

uint32_t MemorySink::Open(const Format& format) {
  // Only the format is replaced; bytes gathered before a second Open stay.
  std::lock_guard<std::mutex> lock(mutex_);
  format_ = format;
  return 0;
}

uint32_t MemorySink::Write(std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  grown_.notify_all();
  return 0;
}

// Returns false if the bound passes first. The wait tests the size before sleeping, so bytes that
// came before the call count too.
bool MemorySink::WaitForSize(size_t size, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return grown_.wait_for(lock, bound, [&] { return bytes_.size() >= size; });
}

std::vector<uint8_t> MemorySink::Bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

size_t MemorySink::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_.size();
}

Format MemorySink::OpenedFormat() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return format_;
}

size_t MemorySource::Read(std::span<uint8_t> bytes) {
  // offset_ never passes the end, so the subtraction cannot wrap; once everything is read, n is 0.
  const size_t n = std::min(bytes.size(), bytes_.size() - offset_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), n, bytes.begin());
  offset_ += n;
  return n;
}

// ---- WAV files ------------------------------------------------------------------

WavFileSink::WavFileSink(std::string path) : path_(std::move(path)) {}
WavFileSink::~WavFileSink() { Close(); }

uint32_t WavFileSink::Open(const Format& format) {
  Close();
  failure_.clear();
  fd_.Reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd_) {
    failure_ = std::string("the file cannot be created: ") + std::strerror(errno);
    return kNoDriver;
  }
  format_ = format;
  data_bytes_ = 0;
  // A header for zero data bytes goes in at once, so the file is a valid empty WAV until a later
  // Flush records its real length.
  if (Flush() != 0) {
    // The message is built before Close, whose own Flush could change errno.
    failure_ = std::string("the file's header cannot be written: ") + std::strerror(errno);
    Close();
    return kNoDriver;
  }
  return 0;
}

// Samples go after the header and what is already counted. data_bytes_ grows only when the whole
// span was written, so after a failure the next Write starts at the same place.
uint32_t WavFileSink::Write(std::span<const uint8_t> bytes) {
  if (!fd_) return kFailure;
  if (!WriteAll(fd_.get(), bytes.data(), bytes.size(),
                static_cast<off_t>(kWavHeaderSize + data_bytes_))) {
    return kFailure;
  }
  data_bytes_ += bytes.size();
  return 0;
}

// Rewrites the header at offset 0 with the length so far. Write works with explicit offsets, so
// this can be called between writes.
uint32_t WavFileSink::Flush() {
  if (!fd_) return kFailure;
  uint8_t header[kWavHeaderSize];
  BuildWavHeader(format_, data_bytes_, header);
  return WriteAll(fd_.get(), header, sizeof header, 0) ? 0 : kFailure;
}

// The last Flush puts the final length in the header, so it must come before the descriptor is
// released.
void WavFileSink::Close() {
  if (!fd_) return;
  (void)Flush();
  fd_.Reset();
}

WavFileSource::WavFileSource(std::string path) : path_(std::move(path)) {}
WavFileSource::~WavFileSource() { Close(); }

// Walks the chunks: "fmt " must describe 16-bit PCM of the format, "data" is read.
namespace {

// Says how a WAV file's "fmt " chunk differs from the format Open asked for;
// "" when it matches.
std::string FormatMismatch(const uint8_t* fmt, const Format& format) {
  // Offsets in the "fmt " chunk: tag at 0, channels at 2, rate at 4, bits per sample at 14. The
  // caller has made sure of at least 16 bytes.
  const uint16_t tag = bytes::LoadLe16(fmt);
  const uint16_t channels = bytes::LoadLe16(fmt + 2);
  const uint32_t rate = bytes::LoadLe32(fmt + 4);
  const uint16_t bits = bytes::LoadLe16(fmt + 14);
  if (tag != 1) return "the file is not PCM (format tag " + std::to_string(tag) + ")";
  if (rate != format.sample_rate) {
    return "the file's rate is " + std::to_string(rate) + " Hz, not " +
           std::to_string(format.sample_rate) + " Hz";
  }
  if (channels != format.channels || bits != 16) {
    return "the file holds " + std::to_string(channels) + " channel(s) of " + std::to_string(bits) +
           "-bit samples, not " + std::to_string(format.channels) + " of 16-bit";
  }
  return {};
}

}  // namespace

uint32_t WavFileSource::Open(const Format& format) {
  Close();
  fd_.Reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd_) {
    failure_ = std::string("the file cannot be opened: ") + std::strerror(errno);
    return kNoDriver;
  }
  // failure_ is set to the reason that would hold if the walk stopped now, and is cleared only
  // when the data chunk is reached with a matching format.
  failure_ = "not a WAV file";
  uint8_t riff[12];
  bool format_ok = false;
  if (ReadAll(fd_.get(), riff, sizeof riff) && std::memcmp(riff, "RIFF", 4) == 0 &&
      std::memcmp(riff + 8, "WAVE", 4) == 0) {
    failure_ = "the file has no format or no data";
    uint8_t chunk[8];
    while (ReadAll(fd_.get(), chunk, sizeof chunk)) {
      const uint32_t length = bytes::LoadLe32(chunk + 4);
      // The upper limit keeps the read inside fmt[64]: chunks are padded to an even length, so 63
      // reads 64 bytes and 64 reads 64.
      if (std::memcmp(chunk, "fmt ", 4) == 0 && length >= 16 && length <= 64) {
        uint8_t fmt[64];
        if (!ReadAll(fd_.get(), fmt, length + (length & 1))) break;
        const std::string mismatch = FormatMismatch(fmt, format);
        format_ok = mismatch.empty();
        if (!format_ok) failure_ = mismatch;
      } else if (std::memcmp(chunk, "data", 4) == 0) {
        // The format must come before the data. After a mismatch the walk goes on to this point,
        // then stops with the mismatch still in failure_.
        if (!format_ok) break;
        // The file position is now at the first sample; Read counts remaining_ down, so chunks
        // after the data are not taken for sound.
        remaining_ = length;
        failure_.clear();
        return 0;
      } else if (::lseek(fd_.get(), length + (length & 1), SEEK_CUR) < 0) {
        break;
      }
    }
  }
  // Close leaves failure_ as it is, so the reason outlives the failed Open.
  Close();
  return kInvalidArgument;
}

size_t WavFileSource::Read(std::span<uint8_t> bytes) {
  if (!fd_) return 0;
  size_t want = static_cast<size_t>(std::min<uint64_t>(bytes.size(), remaining_));
  size_t got = 0;
  // Fills the span as far as it can; a file shorter than its data chunk claims gives a short
  // count, then 0.
  while (got < want) {
    const ssize_t n = ::read(fd_.get(), bytes.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  remaining_ -= got;
  return got;
}

void WavFileSource::Close() {
  fd_.Reset();
  remaining_ = 0;
}

// ---- ALSA -----------------------------------------------------------------------

AlsaSink::AlsaSink(std::string device) : device_(std::move(device)) {}
AlsaSink::~AlsaSink() { Close(); }

uint32_t AlsaSink::Open(const Format& format) {
  Close();
  block_align_ = format.BlockAlign();
  // Opened non-blocking, so that Write gets -EAGAIN from a full card instead of waiting for it.
  return OpenPcm(device_, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK, format, &pcm_);
}

uint32_t AlsaSink::Write(std::span<const uint8_t> bytes) {
  if (pcm_ == nullptr) return kFailure;
  // Only whole frames are sent: with 4-byte frames, 10 bytes give 2 frames and the last 2 bytes
  // are left out.
  snd_pcm_uframes_t frames = bytes.size() / block_align_;
  const uint8_t* data = bytes.data();
  while (frames > 0) {
    const snd_pcm_sframes_t n = snd_pcm_writei(Pcm(pcm_), data, frames);
    if (n == -EAGAIN) return 0;  // the card is full: the rest is dropped
    if (n < 0) {
      // Recovers from an underrun or a suspend and tries the same frames again; an error that ALSA
      // cannot recover from ends the write.
      if (snd_pcm_recover(Pcm(pcm_), static_cast<int>(n), 1) < 0) return kFailure;
      continue;
    }
    frames -= static_cast<snd_pcm_uframes_t>(n);
    data += static_cast<size_t>(n) * block_align_;
  }
  return 0;
}

void AlsaSink::Close() { ClosePcm(&pcm_); }

AlsaSource::AlsaSource(std::string device) : device_(std::move(device)) {}
AlsaSource::~AlsaSource() { Close(); }

uint32_t AlsaSource::Open(const Format& format) {
  Close();
  block_align_ = format.BlockAlign();
  // Mode 0 is blocking: Read waits for the card to capture the frames asked for.
  return OpenPcm(device_, SND_PCM_STREAM_CAPTURE, 0, format, &pcm_);
}

size_t AlsaSource::Read(std::span<uint8_t> bytes) {
  if (pcm_ == nullptr) return 0;
  for (;;) {
    const snd_pcm_sframes_t n = snd_pcm_readi(Pcm(pcm_), bytes.data(), bytes.size() / block_align_);
    if (n >= 0) return static_cast<size_t>(n) * block_align_;
    // After an overrun the stream is recovered and the read tried again; 0 comes back if recovery
    // fails, the same answer as for a closed device.
    if (snd_pcm_recover(Pcm(pcm_), static_cast<int>(n), 1) < 0) return 0;
  }
}

void AlsaSource::Close() { ClosePcm(&pcm_); }

// ---- Settings -------------------------------------------------------------------

std::unique_ptr<Sink> SinkFromSetting(const std::string& setting) {
  // An empty setting means no sound, which is a working sink; an unknown one, or "wav:" with no
  // path, gives nullptr instead.
  if (setting.empty() || setting == "null" || setting == "none") {
    return std::make_unique<NullSink>();
  }
  if (StartsWith(setting, "wav:") && setting.size() > 4) {
    return std::make_unique<WavFileSink>(setting.substr(4));
  }
  if (setting == "alsa") return std::make_unique<AlsaSink>();
  // Only the first prefix is cut off, so "alsa:hw:0" opens the device "hw:0".
  if (StartsWith(setting, "alsa:") && setting.size() > 5) {
    return std::make_unique<AlsaSink>(setting.substr(5));
  }
  return nullptr;
}

// Unlike for a sink, an empty setting or "null" gives nullptr here.
std::unique_ptr<Source> SourceFromSetting(const std::string& setting) {
  if (StartsWith(setting, "wav:") && setting.size() > 4) {
    return std::make_unique<WavFileSource>(setting.substr(4));
  }
  if (setting == "alsa") return std::make_unique<AlsaSource>();
  if (StartsWith(setting, "alsa:") && setting.size() > 5) {
    return std::make_unique<AlsaSource>(setting.substr(5));
  }
  return nullptr;
}

uint32_t OpenOutputFromSetting(const Format& format, std::unique_ptr<Sink>* out) {
  const char* value = std::getenv("QEV_AUDIO_OUTPUT");
  std::unique_ptr<Sink> sink = SinkFromSetting(value != nullptr ? value : "");
  // The old sink is destroyed before the new one opens, so both may use the same file or card; on
  // failure *out stays null.
  out->reset();
  if (!sink || sink->Open(format) != 0) return kNoDriver;
  *out = std::move(sink);
  return 0;
}

// ---- LoopingBuffer ----------------------------------------------------------------

LoopingBuffer::LoopingBuffer(uint32_t size, const Format& format, std::unique_ptr<Sink> sink,
                             const Clock& clock)
    : size_(size - size % format.BlockAlign()),
      format_(format),
      clock_(clock),
      sink_(std::move(sink)),
      ring_(size_, 0) {
  // Pump takes out at most one ring's length at a time, so a scratch buffer of that size always
  // fits. size_ is rounded down to whole frames: 1003 bytes of 4-byte frames become 1000.
  scratch_.resize(size_);
}

LoopingBuffer::~LoopingBuffer() {
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    // Set under the mutex so that the pump thread cannot miss it between testing stop_ and going
    // to sleep. The join comes before the sink is closed, so the thread never writes to a closed
    // sink.
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (pump_thread_.joinable()) pump_thread_.join();
  if (sink_) sink_->Close();
}

// Writes at a ring offset, without regard to the play cursor, and wraps: in a ring of 1000, 300
// bytes at 900 put 100 at the end and 200 at the start.
uint32_t LoopingBuffer::Write(uint32_t offset, std::span<const uint8_t> bytes) {
  if (offset >= size_ || bytes.size() > size_) return kInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t first = std::min<size_t>(bytes.size(), size_ - offset);
  std::memcpy(ring_.data() + offset, bytes.data(), first);
  std::memcpy(ring_.data(), bytes.data() + first, bytes.size() - first);
  return 0;
}

void LoopingBuffer::Silence() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fill(ring_.begin(), ring_.end(), 0);
}

void LoopingBuffer::SilenceBehindPlay() {
  std::lock_guard<std::mutex> lock(mutex_);
  // From now on Pump zeroes what it takes out, so a stretch nobody refills plays as silence and
  // not as the last lap's sound.
  silence_behind_ = true;
}

// The "Locked" methods expect mutex_ to be held. A stopped buffer needs no lead, so it can be
// filled right from the play cursor.
uint32_t LoopingBuffer::LeadBytesLocked() const {
  return playing_ ? format_.ByteRate() / 1000 * kWriteLeadMs : 0;
}

uint64_t LoopingBuffer::PlayedBytesLocked() const {
  if (!playing_) return bytes_pumped_;
  // Counts frames that are due but not yet pumped, so the position follows the clock and not the
  // pump's period.
  const uint64_t due = FramesDueLocked(clock_.Now()) - frames_played_;
  return bytes_pumped_ + due * format_.BlockAlign();
}

uint64_t LoopingBuffer::PlayedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return PlayedBytesLocked();
}

uint64_t LoopingBuffer::WritePosition() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return PlayedBytesLocked() + LeadBytesLocked();
}

LoopingBuffer::WriteResult LoopingBuffer::WriteAt(uint64_t at, std::span<const uint8_t> bytes,
                                                  uint32_t* offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  // This test also ensures that at is not below bytes_pumped_, which the subtraction further down
  // relies on.
  if (at < PlayedBytesLocked() + LeadBytesLocked()) return WriteResult::kLate;
  // Room reaches up to what the pump has not yet taken out, due or not.
  if (at + bytes.size() > bytes_pumped_ + size_) return WriteResult::kNoRoom;
  // Turns a stream position into a ring offset: with a ring of 1000, 2000 bytes pumped and play_
  // at 600, position 2500 lands at (600 + 500) % 1000 = 100.
  const uint32_t start = static_cast<uint32_t>((play_ + (at - bytes_pumped_)) % size_);
  const size_t first = std::min<size_t>(bytes.size(), size_ - start);
  std::memcpy(ring_.data() + start, bytes.data(), first);
  std::memcpy(ring_.data(), bytes.data() + first, bytes.size() - first);
  if (offset != nullptr) *offset = start;
  return WriteResult::kWritten;
}

void LoopingBuffer::Play() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second Play must not restart the clock. frames_played_ counts from started_, while
  // bytes_pumped_ runs on across stops.
  if (playing_) return;
  playing_ = true;
  started_ = clock_.Now();
  frames_played_ = 0;
}

void LoopingBuffer::Stop() {
  // What was due up to now is played first, so the sink hears every frame
  // the cursor passed.
  Pump();
  // Taken only after Pump, which locks mutex_ itself and would deadlock if it were already held.
  std::lock_guard<std::mutex> lock(mutex_);
  playing_ = false;
}

bool LoopingBuffer::IsPlaying() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return playing_;
}

void LoopingBuffer::SetCurrentPosition(uint32_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Rounds down to a whole frame: in a ring of 1000 with 4-byte frames, offset 1006 becomes 6,
  // then 4. The stream position does not change.
  play_ = (offset % size_) / format_.BlockAlign() * format_.BlockAlign();
}

void LoopingBuffer::GetCurrentPosition(uint32_t* play, uint32_t* write) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t lead = LeadBytesLocked();
  if (play != nullptr) *play = play_;
  if (write != nullptr) *write = static_cast<uint32_t>((play_ + lead) % size_);
}

uint64_t LoopingBuffer::FramesDueLocked(TimePoint now) const {
  if (now <= started_) return 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_);
  // Worked out from the start each time, so rounding does not add up: 10 ms at 44100 Hz is 10000
  // µs * 44100 / 1000000 = 441 frames.
  return static_cast<uint64_t>(elapsed.count()) / 1000 * format_.sample_rate / 1000000;
}

void LoopingBuffer::Pump() {
  // Held through the sink's Write too, so that two pumps cannot share scratch_ or deliver out of
  // order. It is taken before mutex_, so callers must not hold mutex_.
  std::lock_guard<std::mutex> pump(pump_mutex_);
  const uint32_t block = format_.BlockAlign();
  for (;;) {
    size_t length = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!playing_) return;
      const uint64_t due = FramesDueLocked(clock_.Now()) - frames_played_;
      if (due == 0) return;
      // A backlog longer than the ring goes out in laps: 2400 bytes due from a ring of 1000 take
      // passes of 1000, 1000 and 400. The loop also picks up frames that fell due during the
      // sink's Write.
      length = static_cast<size_t>(std::min<uint64_t>(due * block, size_));
      const size_t first = std::min<size_t>(length, size_ - play_);
      std::memcpy(scratch_.data(), ring_.data() + play_, first);
      std::memcpy(scratch_.data() + first, ring_.data(), length - first);
      if (silence_behind_) {
        std::fill_n(ring_.data() + play_, first, 0);
        std::fill_n(ring_.data(), length - first, 0);
      }
      play_ = static_cast<uint32_t>((play_ + length) % size_);
      frames_played_ += length / block;
      bytes_pumped_ += length;
    }
    // mutex_ is released by now, so a slow sink does not hold up writers. The result is ignored:
    // the cursor follows the clock even if the sink fails.
    if (sink_) (void)sink_->Write(std::span<const uint8_t>(scratch_.data(), length));
  }
}

void LoopingBuffer::StartPumpThread() {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  // Calling again while the thread exists does nothing.
  if (pump_thread_.joinable()) return;
  pump_thread_ = std::thread(&LoopingBuffer::PumpThreadMain, this);
}

void LoopingBuffer::PumpThreadMain() {
  std::unique_lock<std::mutex> lock(thread_mutex_);
  while (!stop_) {
    // Unlocked while pumping, so the destructor can set stop_ without waiting for the sink; the
    // wait below then ends at once instead of after a full period.
    lock.unlock();
    Pump();
    lock.lock();
    stop_cv_.wait_for(lock, std::chrono::milliseconds(kPumpPeriodMs), [&] { return stop_; });
  }
}

}  // namespace plat::audio
