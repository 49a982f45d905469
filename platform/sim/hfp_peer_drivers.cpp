#include "platform/sim/hfp_peer_drivers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"
#include "platform/os/thread_priority.h"
#include "platform/os/win_errors.h"
#include "platform/sim/bt_peer_interfaces.h"
#include "platform/sim/latest_record.h"

namespace plat::hfp_peer_sim {

namespace peers = hfp_peers;

namespace {

void* AsArgument(uintptr_t value) { return reinterpret_cast<void*>(value); }

// Drops one reference to the board; the holder that takes it from 1 to 0 frees it.
void DropBoard(peers::SobBoard* board) {
  bool last = false;
  {
    std::lock_guard<std::mutex> held(board->lock);
    last = board->references == 1;
    if (board->references > 0) --board->references;
  }
  if (last) kernel::PoolDelete(board, peers::kSobBoardTag);
}

// Waits (bounded) until `done` holds. `done` runs without `mutex` (it may use
// the peer's own accessors) and again after every change `version` counts.
bool WaitForChange(std::mutex& mutex, std::condition_variable& changed, const uint64_t& version,
                   const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock<std::mutex> held(mutex);
  for (;;) {
    const uint64_t seen = version;
    held.unlock();
    if (done()) return true;
    held.lock();
    if (!changed.wait_until(held, deadline, [&] { return version != seen; })) {
      held.unlock();
      return done();
    }
  }
}

// One line of a carrying peer: `what` with the remote's address, when it has one.
void TraceLink(const char* what, uint64_t remote = 0) {
  char line[96];
  if (remote != 0) {
    std::snprintf(line, sizeof line, "voice link: %s %012llX\n", what,
                  static_cast<unsigned long long>(remote));
  } else {
    std::snprintf(line, sizeof line, "voice link: %s\n", what);
  }
  debug_output::Write(line);
}

}  // namespace

// ---- SOB peer ----------------------------------------------------------------------

SobPeer::SobPeer() {
  kernel::OpenCallbackObject(peers::kSobCallbackName, true, true, &object_);
  board_ = kernel::PoolNew<peers::SobBoard>(kernel::PoolType::NonPaged, peers::kSobBoardTag);
  if (board_ != nullptr) board_->references = 1;
  registration_ = object_->Register(&SobPeer::Callback, this);
  object_->Notify(AsArgument(peers::kSobBoardOffered), board_);
}

SobPeer::~SobPeer() { Stop(false); }

void SobPeer::Stop(bool graceful) {
  std::vector<uint64_t> reported;
  std::thread waker;
  {
    std::lock_guard<std::mutex> held(mutex_);
    if (stopped_) return;
    stopped_ = true;
    waker = std::move(waker_);
    wake_asked_.notify_all();
    for (auto& [remote, open] : links_) {
      if (!graceful || !open) continue;
      const uint8_t off = 0;
      if (PostLocked(remote, peers::kSobMsgLinkOnOff, {&off, 1})) reported.push_back(remote);
      open = false;
    }
    ChangedLocked();
  }
  if (waker.joinable()) waker.join();
  if (!reported.empty()) object_->Notify(AsArgument(peers::kSobWaiting), nullptr);
  object_->Unregister(registration_);
  registration_ = 0;
  if (board_ != nullptr) DropBoard(board_);
  board_ = nullptr;
  object_.reset();
}

void SobPeer::SetOpenAnswer(bool open, uint16_t send_length, uint16_t second_length) {
  std::lock_guard<std::mutex> held(mutex_);
  open_answer_ = open;
  send_length_ = send_length;
  second_length_ = second_length;
}

void SobPeer::SetReturnCredits(bool return_credits) {
  std::lock_guard<std::mutex> held(mutex_);
  return_credits_ = return_credits;
}

bool SobPeer::PostLocked(uint64_t remote, uint32_t type, std::span<const uint8_t> value) {
  if (board_ == nullptr || remote == 0 ||
      value.size() > peers::kSobIncomingBytes - peers::kSobIncomingValueOffset) {
    return false;
  }
  std::array<uint8_t, peers::kSobIncomingBytes> message{};
  bytes::StoreLe32(message.data(), type);
  bytes::StoreLe64(message.data() + peers::kSobIncomingAddressOffset, remote);
  std::copy(value.begin(), value.end(), message.begin() + peers::kSobIncomingValueOffset);
  Waiting& waiting = waiting_messages_[remote];
  waiting.messages.push_back(message);
  return FlushLocked(remote, &waiting);
}

// The driver takes its slots lowest index first, so the oldest message must
// sit lowest: the occupied slots are moved down to the start in the order
// they hold, and the waiting messages follow them in the order they came.
// Those that find no free slot wait for the next post (a busy driver loses
// nothing, and nothing overtakes them).
bool SobPeer::FlushLocked(uint64_t remote, Waiting* waiting) {
  std::lock_guard<std::mutex> held(board_->lock);
  for (uint8_t* block : board_->subscribers) {
    if (block == nullptr || bytes::LoadLe64(block) != remote) continue;
    auto slot = [block](size_t i) { return block + 8 + i * peers::kSobIncomingBytes; };
    size_t used = 0;
    for (size_t i = 0; i < peers::kSobIncomingSlots; ++i) {
      if (bytes::LoadLe64(slot(i) + peers::kSobIncomingAddressOffset) == 0) continue;
      if (i != used) {
        std::memcpy(slot(used), slot(i), peers::kSobIncomingBytes);
        std::memset(slot(i), 0, peers::kSobIncomingBytes);
      }
      ++used;
    }
    for (; used < peers::kSobIncomingSlots && !waiting->messages.empty(); ++used) {
      std::memcpy(slot(used), waiting->messages.front().data(), peers::kSobIncomingBytes);
      waiting->messages.pop_front();
    }
    if (!waiting->messages.empty()) ++waiting->board_full;
    return true;
  }
  waiting->messages.clear();  // no driver listens for this remote
  return false;
}

size_t SobPeer::BoardFull(uint64_t remote) const {
  std::lock_guard<std::mutex> held(mutex_);
  const auto it = waiting_messages_.find(remote);
  return it == waiting_messages_.end() ? 0 : it->second.board_full;
}

void SobPeer::WakeFromOwnThread() {
  std::lock_guard<std::mutex> held(mutex_);
  if (stopped_ || own_waker_) return;
  own_waker_ = true;
  waker_ = std::thread([this] {
    plat::SetCurrentThreadPriority(plat::ThreadPriority::Highest);
    WakeLoop();
  });
}

void SobPeer::WakeLoop() {
  std::unique_lock<std::mutex> held(mutex_);
  for (;;) {
    wake_asked_.wait(held, [this] { return wake_pending_ || stopped_; });
    if (stopped_) return;
    // Cleared before the notification: a message posted from here on asks
    // for the next one.
    wake_pending_ = false;
    held.unlock();
    object_->Notify(AsArgument(peers::kSobWaiting), nullptr);
    held.lock();
  }
}

void SobPeer::Wake() {
  {
    std::lock_guard<std::mutex> held(mutex_);
    if (stopped_) return;
    if (own_waker_) {
      wake_pending_ = true;
      wake_asked_.notify_one();
      return;
    }
  }
  object_->Notify(AsArgument(peers::kSobWaiting), nullptr);
}

bool SobPeer::Post(uint64_t remote, uint32_t type, std::span<const uint8_t> value) {
  bool posted = false;
  {
    std::lock_guard<std::mutex> held(mutex_);
    posted = !stopped_ && PostLocked(remote, type, value);
  }
  if (posted) Wake();
  return posted;
}

bool SobPeer::DeliverAudio(uint64_t remote, std::span<const uint8_t> payload, uint8_t status) {
  if (payload.size() > peers::kSobIncomingBytes - peers::kSobIncomingValueOffset - 2) return false;
  std::vector<uint8_t> value{status, static_cast<uint8_t>(payload.size())};
  value.insert(value.end(), payload.begin(), payload.end());
  return Post(remote, peers::kSobMsgAudioPacket, value);
}

bool SobPeer::GrantCredits(uint64_t remote, uint8_t count) {
  return Post(remote, peers::kSobMsgSendCredits, {&count, 1});
}

bool SobPeer::ReportLink(uint64_t remote, bool on) {
  const uint8_t value = on ? 1 : 0;
  {
    std::lock_guard<std::mutex> held(mutex_);
    links_[remote] = on;
  }
  return Post(remote, peers::kSobMsgLinkOnOff, {&value, 1});
}

bool SobPeer::AnswerOpenLocked(uint64_t remote) {
  if (!open_answer_) {
    const uint8_t off = 0;
    return PostLocked(remote, peers::kSobMsgLinkOnOff, {&off, 1});
  }
  // The link-parameter record from offset 16: status 0, then the lengths at 20 and 22.
  std::array<uint8_t, 8> value{};
  bytes::StoreLe16(value.data() + 4, send_length_);
  bytes::StoreLe16(value.data() + 6, second_length_);
  const bool posted = PostLocked(remote, peers::kSobMsgLinkParameters, value);
  // A second request for a link already open is answered again; the trace
  // names links that open.
  const bool opened = posted && !links_[remote];
  links_[remote] = posted;
  if (opened && to_remote_) TraceLink("open to", remote);
  return posted;
}

void SobPeer::OnOpen(const uint8_t* record) {
  OpenRequest request{bytes::LoadLe64(record + peers::kSobScoAddress), {}};
  std::memcpy(request.record.data(), record, request.record.size());
  bool posted = false;
  {
    std::lock_guard<std::mutex> held(mutex_);
    // A peer on its way out answers nothing: its board is about to go.
    if (stopped_) return;
    sim::PushLatest(&opens_, request, kHistory);
    if (to_remote_) {
      // The air coding asked for: 0x0060 CVSD, 0x0003 transparent (mSBC).
      char what[48];
      std::snprintf(what, sizeof what, "voice setting 0x%04X asked for",
                    static_cast<unsigned>(bytes::LoadLe16(record + peers::kSobScoVoiceSetting)));
      TraceLink(what, request.remote);
    }
    if (to_remote_ && !connected_[request.remote]) {
      waiting_[request.remote] = true;
      TraceLink("open asked for", request.remote);
    } else {
      posted = AnswerOpenLocked(request.remote);
    }
    ChangedLocked();
  }
  if (posted) Wake();
}

void SobPeer::CarryVoice(ToRemote to_remote, std::function<void(uint64_t remote)> close) {
  std::lock_guard<std::mutex> held(mutex_);
  to_remote_ = std::move(to_remote);
  close_ = std::move(close);
}

void SobPeer::SetConnected(uint64_t remote, bool connected) {
  bool posted = false;
  {
    std::lock_guard<std::mutex> held(mutex_);
    if (stopped_) return;
    connected_[remote] = connected;
    const bool waiting = std::exchange(waiting_[remote], false);
    if (connected && waiting) {
      posted = AnswerOpenLocked(remote);
    } else if (!connected && links_[remote]) {
      links_[remote] = false;
      const uint8_t off = 0;
      posted = PostLocked(remote, peers::kSobMsgLinkOnOff, {&off, 1});
      if (to_remote_) TraceLink("lost with", remote);
    }
    ChangedLocked();
  }
  if (posted) Wake();
}

void SobPeer::OnClose(const uint8_t* address) {
  const uint64_t remote = bytes::LoadLe64(address);
  bool posted = false;
  std::function<void(uint64_t)> close;
  {
    std::lock_guard<std::mutex> held(mutex_);
    sim::PushLatest(&closes_, remote, kHistory);
    links_[remote] = false;
    const uint8_t off = 0;
    posted = PostLocked(remote, peers::kSobMsgLinkOnOff, {&off, 1});
    if (to_remote_) {
      // The link's end ends the connection that carried it.
      connected_[remote] = false;
      waiting_[remote] = false;
      close = close_;
      TraceLink("closed to", remote);
    }
    ChangedLocked();
  }
  if (close) close(remote);
  if (posted) Wake();
}

void SobPeer::OnPosted() {
  bool posted = false;
  std::vector<Packet> carried;
  ToRemote to_remote;
  {
    std::lock_guard<std::mutex> held(mutex_);
    if (board_ == nullptr) return;
    std::map<uint64_t, uint8_t> taken;
    {
      std::lock_guard<std::mutex> board_held(board_->lock);
      for (auto& slot : board_->outgoing) {
        const uint64_t remote = bytes::LoadLe64(slot.data());
        if (remote == 0) continue;
        const size_t length = std::min<size_t>(slot[9], peers::kSobOutgoingPayloadMax);
        const uint8_t* payload = slot.data() + peers::kSobOutgoingPayloadOffset;
        (to_remote_ ? carried : packets_).push_back({remote, slot[8], {payload, payload + length}});
        ++taken[remote];
        slot.fill(0);
      }
    }
    to_remote = to_remote_;
    if (return_credits_) {
      for (const auto& [remote, count] : taken) {
        posted = PostLocked(remote, peers::kSobMsgSendCredits, {&count, 1}) || posted;
      }
    }
    ChangedLocked();
  }
  for (Packet& packet : carried) to_remote(packet.remote, std::move(packet.payload));
  if (posted) Wake();
}

void SobPeer::Callback(void* context, void* argument1, void* argument2) {
  auto* self = static_cast<SobPeer*>(context);
  const auto code = reinterpret_cast<uintptr_t>(argument1);
  switch (code) {
    case peers::kSobHello: {
      peers::SobBoard* board = nullptr;
      {
        std::lock_guard<std::mutex> held(self->mutex_);
        ++self->hellos_;
        board = self->stopped_ ? nullptr : self->board_;
        self->ChangedLocked();
      }
      if (board != nullptr) self->object_->Notify(AsArgument(peers::kSobBoardOffered), board);
      break;
    }
    case peers::kSobOpenLink:
      if (argument2 != nullptr) self->OnOpen(static_cast<const uint8_t*>(argument2));
      break;
    case peers::kSobCloseLink:
      if (argument2 != nullptr) self->OnClose(static_cast<const uint8_t*>(argument2));
      break;
    case peers::kSobPosted: self->OnPosted(); break;
    case peers::kSobGoodbye: {
      std::lock_guard<std::mutex> held(self->mutex_);
      ++self->goodbyes_;
      if (self->to_remote_) TraceLink("a driver's channel closed");
      self->ChangedLocked();
      break;
    }
    default: break;  // its own codes
  }
}

std::vector<SobPeer::OpenRequest> SobPeer::Opens() const {
  std::lock_guard<std::mutex> held(mutex_);
  return std::vector<OpenRequest>(opens_.begin(), opens_.end());
}

std::vector<uint64_t> SobPeer::Closes() const {
  std::lock_guard<std::mutex> held(mutex_);
  return std::vector<uint64_t>(closes_.begin(), closes_.end());
}

std::vector<SobPeer::Packet> SobPeer::Packets() const {
  std::lock_guard<std::mutex> held(mutex_);
  return packets_;
}

size_t SobPeer::Hellos() const {
  std::lock_guard<std::mutex> held(mutex_);
  return hellos_;
}

size_t SobPeer::Goodbyes() const {
  std::lock_guard<std::mutex> held(mutex_);
  return goodbyes_;
}

bool SobPeer::LinkOpen(uint64_t remote) const {
  std::lock_guard<std::mutex> held(mutex_);
  auto found = links_.find(remote);
  return found != links_.end() && found->second;
}

uint16_t SobPeer::VoiceSetting(uint64_t remote) const {
  std::lock_guard<std::mutex> held(mutex_);
  for (auto it = opens_.rbegin(); it != opens_.rend(); ++it) {
    if (it->remote == remote)
      return bytes::LoadLe16(it->record.data() + peers::kSobScoVoiceSetting);
  }
  return 0;
}

int32_t SobPeer::BoardReferences() const {
  if (board_ == nullptr) return 0;
  std::lock_guard<std::mutex> held(board_->lock);
  return board_->references;
}

bool SobPeer::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) const {
  return WaitForChange(mutex_, changed_, version_, done, bound);
}

void SobPeer::ChangedLocked() {
  ++version_;
  changed_.notify_all();
}

// ---- MPC peer ----------------------------------------------------------------------

MpcPeer::MpcPeer() {
  kernel::OpenCallbackObject(peers::kMpcCallbackName, true, true, &object_);
  registration_ = object_->Register(&MpcPeer::Callback, this);
}

MpcPeer::~MpcPeer() { Stop(); }

void MpcPeer::Stop() {
  if (object_ == nullptr) return;
  object_->Unregister(registration_);
  registration_ = 0;
  object_.reset();
}

void MpcPeer::SetYieldOnOverride(bool yield) {
  std::lock_guard<std::mutex> held(mutex_);
  yield_ = yield;
}

void MpcPeer::Send(uint64_t remote, uint32_t code) {
  uintptr_t argument1 = 0, argument2 = 0;
  peers::MpcPack(code, remote, &argument1, &argument2);
  NotifyRaw(argument1, argument2);
}

void MpcPeer::NotifyRaw(uintptr_t argument1, uintptr_t argument2) {
  if (object_ != nullptr) object_->Notify(AsArgument(argument1), AsArgument(argument2));
}

void MpcPeer::ReportOtherProfile(uint64_t remote, bool streaming, bool second_code) {
  {
    std::lock_guard<std::mutex> held(mutex_);
    streaming_[remote] = streaming;
  }
  Send(remote, streaming     ? peers::kMpcOtherStreaming
               : second_code ? peers::kMpcOtherIdle2
                             : peers::kMpcOtherIdle);
}

void MpcPeer::QueryState(uint64_t remote, bool second_code) {
  Send(remote, second_code ? peers::kMpcStateQuery2 : peers::kMpcStateQuery);
}

void MpcPeer::Callback(void* context, void* argument1, void* argument2) {
  auto* self = static_cast<MpcPeer*>(context);
  const auto first = reinterpret_cast<uintptr_t>(argument1);
  const auto second = reinterpret_cast<uintptr_t>(argument2);
  if (first == 0 || second == 0) return;
  const uint32_t code = peers::MpcCodeOf(first);
  const uint64_t remote = peers::MpcAddressOf(first, second);
  switch (code) {
    case peers::kMpcHello:
    case peers::kMpcHandsFreeOff:
    case peers::kMpcHandsFreeOn:
    case peers::kMpcOverride:
    case peers::kMpcRequestState:
    case peers::kMpcGoodbye: break;
    default: return;  // its own codes
  }
  bool report = false, streaming = false;
  {
    std::lock_guard<std::mutex> held(self->mutex_);
    sim::PushLatest(&self->indications_[remote], code, kHistory);
    if (code == peers::kMpcOverride && self->yield_) self->streaming_[remote] = false;
    report = code == peers::kMpcRequestState || (code == peers::kMpcOverride && self->yield_);
    streaming = self->streaming_[remote];
    self->ChangedLocked();
  }
  if (report) self->Send(remote, streaming ? peers::kMpcOtherStreaming : peers::kMpcOtherIdle);
}

std::vector<uint32_t> MpcPeer::Indications(uint64_t remote) const {
  std::lock_guard<std::mutex> held(mutex_);
  auto found = indications_.find(remote);
  return found != indications_.end() ? found->second : std::vector<uint32_t>{};
}

bool MpcPeer::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) const {
  return WaitForChange(mutex_, changed_, version_, done, bound);
}

void MpcPeer::ChangedLocked() {
  ++version_;
  changed_.notify_all();
}

// ---- The service program's outside drivers ----------------------------------------

namespace {

// What the air's audio connections carry: mSBC as one 60-byte H2 frame per
// packet every 7.5 ms, CVSD as 60 bytes of PCM every 3.75 ms.
constexpr uint16_t kAirPacketBytes = 60;
constexpr uint16_t kMsbcVoiceSetting = 0x0003;
constexpr std::chrono::microseconds kMsbcPacketTime{7500};
constexpr std::chrono::microseconds kCvsdPacketTime{3750};

// The SOB peer carrying the hands-free driver's voice over the audio
// connections of headsets on the air, and the MPC peer beside it. A link
// carries packets both ways at the air's pace, whatever the pace they come
// at: each waits in its direction's queue for its slot, and a driver's
// packet gives its send credit back once it is sent.
//
// Threads: the pacing thread sends the queued packets; the air's threads
// open, close and deliver; the driver's threads post. Each headset's
// connection (where its packets go, how the local side ends it, its queue)
// is under mutex_, never held while calling out.
class HeadsetVoiceLinks {
 public:
  HeadsetVoiceLinks() {
    sob_.SetOpenAnswer(true, kAirPacketBytes, kAirPacketBytes);
    sob_.SetReturnCredits(false);
    // The pacer posts on the air's slots: the driver's threads, which hold
    // the callback object while they notify, must not hold it back.
    sob_.WakeFromOwnThread();
    sob_.CarryVoice([this](uint64_t remote,
                           std::vector<uint8_t> payload) { Queue(remote, std::move(payload)); },
                    [this](uint64_t remote) { End(remote); });
    pacer_ = std::thread([this] {
      plat::SetCurrentThreadPriority(plat::ThreadPriority::Highest);  // the radio's clock
      Pace();
    });
  }
  ~HeadsetVoiceLinks() {
    {
      std::lock_guard<std::mutex> held(mutex_);
      stop_ = true;
      queued_.notify_all();
      delivered_.notify_all();
    }
    pacer_.join();
  }
  HeadsetVoiceLinks(const HeadsetVoiceLinks&) = delete;
  HeadsetVoiceLinks& operator=(const HeadsetVoiceLinks&) = delete;

  void SetHeadset(uint64_t remote, std::function<void(std::vector<uint8_t>)> to_headset,
                  std::function<void()> ended) {
    std::lock_guard<std::mutex> held(mutex_);
    Headset& headset = headsets_[remote];
    headset.to_headset = std::move(to_headset);
    headset.ended = std::move(ended);
  }
  void Open(uint64_t remote) {
    {
      std::lock_guard<std::mutex> held(mutex_);
      Headset& headset = headsets_[remote];
      headset.open = true;
      headset.out.Restart();
      headset.in.Restart();
      headset.board_full_before = sob_.BoardFull(remote);
    }
    sob_.SetConnected(remote, true);
  }
  // What the headset sent before its close is on the air ahead of the
  // close: it reaches the driver, each packet in its slot, before the link
  // ends.
  bool Close(uint64_t remote) {
    bool was_open = false;
    std::string carried;
    {
      std::unique_lock<std::mutex> held(mutex_);
      Headset& headset = headsets_[remote];
      delivered_.wait(held, [&] {
        return stop_ || !headset.open || (headset.in.packets.empty() && headset.delivering == 0);
      });
      was_open = std::exchange(headset.open, false);
      headset.out.Clear();
      headset.in.Clear();
      if (was_open) carried = Carried(remote, headset);
    }
    if (!carried.empty()) debug_output::Write(carried.c_str());
    sob_.SetConnected(remote, false);
    return was_open;
  }
  // The headset's packets reach the driver while its link is open, each in
  // its slot.
  void FromHeadset(uint64_t remote, std::vector<uint8_t> packet) {
    if (!sob_.LinkOpen(remote)) return;
    const Clock::duration packet_time = PacketTime(remote);
    std::lock_guard<std::mutex> held(mutex_);
    Headset& headset = headsets_[remote];
    headset.packet_time = packet_time;
    headset.in.Push(std::move(packet), Clock::now());
    queued_.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;
  // Packets of one direction waiting for their slots.
  struct Slots {
    std::deque<std::vector<uint8_t>> packets;
    Clock::time_point due;  // the next packet's slot
    // Since the link opened: packets carried, and those carried more than a
    // slot after theirs (the pacer caught up after a stall: they went back to
    // back), with the most any was late.
    size_t carried = 0;
    size_t late = 0;
    Clock::duration most_late{};

    void Push(std::vector<uint8_t> packet, Clock::time_point now) {
      if (packets.empty()) due = std::max(due, now);
      packets.push_back(std::move(packet));
    }
    // The next packet when its slot has come.
    bool Take(Clock::time_point now, Clock::duration packet_time, std::vector<uint8_t>* packet) {
      if (packets.empty() || due > now) return false;
      *packet = std::move(packets.front());
      packets.pop_front();
      ++carried;
      if (now - due > packet_time) ++late;
      most_late = std::max(most_late, now - due);
      due += packet_time;
      return true;
    }
    void Clear() { packets.clear(); }
    void Restart() {
      Clear();
      carried = late = 0;
      most_late = {};
    }
  };
  struct Headset {
    bool open = false;
    std::function<void(std::vector<uint8_t>)> to_headset;
    std::function<void()> ended;
    Slots out;  // the driver's packets to the headset
    Slots in;   // the headset's packets to the driver
    Clock::duration packet_time = kCvsdPacketTime;
    size_t delivering = 0;         // taken from `in`, not yet handed to the driver
    size_t board_full_before = 0;  // the SOB peer's count when the link opened
  };

  Clock::duration PacketTime(uint64_t remote) const {
    return sob_.VoiceSetting(remote) == kMsbcVoiceSetting ? kMsbcPacketTime : kCvsdPacketTime;
  }

  void Queue(uint64_t remote, std::vector<uint8_t> payload) {
    const Clock::duration packet_time = PacketTime(remote);
    std::lock_guard<std::mutex> held(mutex_);
    Headset& headset = headsets_[remote];
    if (!headset.open) return;
    headset.packet_time = packet_time;
    headset.out.Push(std::move(payload), Clock::now());
    queued_.notify_all();
  }

  // Moves each headset's packets both ways in their slots, as a link
  // carries them whatever the pace they came at; each packet sent gives its
  // send credit back.
  void Pace() {
    struct Move {
      uint64_t remote;
      bool to_driver;
      std::function<void(std::vector<uint8_t>)> to_headset;
      std::vector<uint8_t> packet;
    };
    std::unique_lock<std::mutex> held(mutex_);
    while (!stop_) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next = Clock::time_point::max();
      std::vector<Move> moves;
      for (auto& [remote, headset] : headsets_) {
        std::vector<uint8_t> packet;
        if (headset.out.Take(now, headset.packet_time, &packet)) {
          moves.push_back({remote, false, headset.to_headset, std::move(packet)});
        }
        if (headset.in.Take(now, headset.packet_time, &packet)) {
          ++headset.delivering;
          moves.push_back({remote, true, nullptr, std::move(packet)});
        }
        for (const Slots* slots : {&headset.out, &headset.in}) {
          if (!slots->packets.empty()) next = std::min(next, slots->due);
        }
      }
      if (moves.empty()) {
        queued_.wait_until(held, next);
        continue;
      }
      held.unlock();
      for (Move& move : moves) {
        if (move.to_driver) {
          sob_.DeliverAudio(move.remote, move.packet);
          continue;
        }
        if (move.to_headset) move.to_headset(std::move(move.packet));
        sob_.GrantCredits(move.remote, 1);
      }
      held.lock();
      bool delivered = false;
      for (const Move& move : moves) {
        if (!move.to_driver) continue;
        --headsets_[move.remote].delivering;
        delivered = true;
      }
      if (delivered) delivered_.notify_all();
    }
  }
  // One line on what a link carried each way, and how late.
  std::string Carried(uint64_t remote, const Headset& headset) const {
    auto late_us = [](const Slots& slots) {
      return static_cast<long long>(
          std::chrono::duration_cast<std::chrono::microseconds>(slots.most_late).count());
    };
    char line[224];
    std::snprintf(line, sizeof line,
                  "voice link: %012llX carried %zu packets up (%zu late, at most %lld us), "
                  "%zu down (%zu late, at most %lld us), %zu waited for the driver\n",
                  static_cast<unsigned long long>(remote), headset.in.carried, headset.in.late,
                  late_us(headset.in), headset.out.carried, headset.out.late, late_us(headset.out),
                  sob_.BoardFull(remote) - headset.board_full_before);
    return line;
  }

  // The driver closed the link: the local side ends the connection.
  void End(uint64_t remote) {
    std::function<void()> ended;
    std::string carried;
    {
      std::lock_guard<std::mutex> held(mutex_);
      Headset& headset = headsets_[remote];
      headset.out.Clear();
      headset.in.Clear();
      delivered_.notify_all();
      if (!std::exchange(headset.open, false)) return;
      ended = headset.ended;
      carried = Carried(remote, headset);
    }
    debug_output::Write(carried.c_str());
    if (ended) ended();
  }

  SobPeer sob_;
  MpcPeer mpc_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable delivered_;  // a headset's packet reached the driver
  std::map<uint64_t, Headset> headsets_;
  bool stop_ = false;
  std::thread pacer_;
};

// A headset's end of its audio connection.
class HeadsetAudio final : public bt_peer_interfaces::PhoneAudio {
 public:
  HeadsetAudio(HeadsetVoiceLinks* links, uint64_t remote) : links_(links), remote_(remote) {}
  // A set-up that fails on the headset's side never reaches the driver.
  int Open(bool set_up_fails) override {
    if (set_up_fails) return WSAECONNREFUSED;
    links_->Open(remote_);
    return 0;
  }
  int Close() override { return links_->Close(remote_) ? 0 : WSAENOTCONN; }
  void FromPhone(std::vector<uint8_t> packet) override {
    links_->FromHeadset(remote_, std::move(packet));
  }
  void SetPhone(std::function<void(std::vector<uint8_t>)> to_phone,
                std::function<void()> ended) override {
    links_->SetHeadset(remote_, std::move(to_phone), std::move(ended));
  }

 private:
  HeadsetVoiceLinks* const links_;
  const uint64_t remote_;
};

}  // namespace

}  // namespace plat::hfp_peer_sim

namespace plat::bt {

void LoadHfpPeerDrivers() {
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    // Lives until the process ends, as the drivers of the system do.
    auto* links = new hfp_peer_sim::HeadsetVoiceLinks;
    bt_peer_interfaces::SetHeadsetAudio([links](uint64_t address) {
      return std::make_shared<hfp_peer_sim::HeadsetAudio>(links, address);
    });
  });
}

}  // namespace plat::bt
