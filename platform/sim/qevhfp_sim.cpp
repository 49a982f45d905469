/*
 * Simulates a hands-free audio driver by pairing queued read requests with indications, and parked
 * relay reads with relay messages. Dispatch sorts incoming requests: reads and writes go to the
 * SCO queues, relay controls to RelayControl, and other controls to the profile device. One mutex
 * guards the mutable state, and methods ending in Locked expect the caller to hold it. They gather
 * finished requests in a list that CompleteAll works through after the mutex is released, so a
 * completion that calls back into the device does not meet a lock already held. A timer thread,
 * started on first use, shares the same state and condition variable.
 */
#include "platform/sim/qevhfp_sim.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "platform/os/clock.h"
#include "platform/os/debug_output.h"
#include "platform/os/win_errors.h"

namespace plat::qevhfp_sim {

namespace {

// The answer of each request that has one.
struct Answer {
  uint32_t request;
  uint32_t answer;
};
// Used twice: Accepted takes any request code listed here, and TakeRequestLocked queues the
// matching answer. A new row therefore makes a code both accepted and answered.
constexpr Answer kAnswers[] = {
    {HFP_SCO_ACCEPT_CONNECT_REQ, HFP_SCO_ACCEPT_CONNECT_CNF},
    {HFP_SCO_REFUSE_CONNECT_REQ, HFP_SCO_REFUSE_CONNECT_CNF},
    {HFP_SCO_CONNECT_REQ, HFP_SCO_CONNECT_CNF},
    {HFP_SCO_CLOSE_CHANNEL_REQ, HFP_SCO_CLOSE_CHANNEL_CNF},
    {HFP_SCO_FLUSH_REQ, HFP_SCO_FLUSH_CNF},
    {HFP_SCO_CODEC_IND, HFP_SCO_CODEC_CNF},
};

// The two SLC codes are accepted without a row in kAnswers, so they are recorded but put no answer
// in the indication queue.
bool Accepted(uint32_t code) {
  return code == HFP_SLC_CONNECT_IND || code == HFP_SLC_DISCONNECT_IND ||
         std::any_of(std::begin(kAnswers), std::end(kAnswers),
                     [code](const Answer& a) { return a.request == code; });
}

// Must stay in step with the switch in RelayControl, whose default branch treats whatever else
// passes this test as a relay write.
bool IsRelayControl(uint32_t code) {
  return code == IOCTL_HFP_GET_ROLE || code == IOCTL_HFP_READ_MESSAGE ||
         code == IOCTL_HFP_WRITE_MESSAGE;
}

// Returns whether the request was still queued. Cancel relies on this to tell requests it must
// complete from those already taken out for completion.
bool Remove(std::deque<std::shared_ptr<devio::Request>>& queue,
            const std::shared_ptr<devio::Request>& request) {
  auto it = std::find(queue.begin(), queue.end(), request);
  if (it == queue.end()) return false;
  queue.erase(it);
  return true;
}

}  // namespace

HfpSimDevice::HfpSimDevice(uint64_t address,
                           std::shared_ptr<bt_profile_driver::ProfileDriverDevice> profile)
    : address_(address), profile_(std::move(profile)) {}

HfpSimDevice::~HfpSimDevice() {
  {
    // Setting the flag under the mutex keeps the timer thread from missing the wake-up between its
    // check of stopping_ and its wait.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  // The join comes after the lock scope because the timer thread needs the mutex to leave its
  // wait. The thread exists only if a reconnect was ever armed.
  if (reconnect_thread_.joinable()) reconnect_thread_.join();
}

void HfpSimDevice::Dispatch(const std::shared_ptr<devio::Request>& request) {
  if (request->kind() == devio::RequestKind::DeviceControl) {
    if (IsRelayControl(request->code())) {
      std::vector<Completion> done;
      RelayControl(request, &done);
      CompleteAll(done);
    } else if (profile_) {
      profile_->Dispatch(request);
    } else {
      request->Complete(STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    return;
  }
  std::vector<Completion> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested before size or role, and counted over both queues: with two reads pending, a write
    // fails with STATUS_DATA_OVERRUN even if it could have completed at once.
    if (reads_.size() + writes_.size() >= kRequestSlots) {
      done.push_back({request, STATUS_DATA_OVERRUN, 0});
    } else if (request->kind() == devio::RequestKind::Read) {
      ReadLocked(request, &done);
    } else {
      WriteLocked(request, &done);
    }
    changed_.notify_all();
  }
  CompleteAll(done);
}

void HfpSimDevice::ReadLocked(const std::shared_ptr<devio::Request>& request,
                              std::vector<Completion>* done) {
  if (request->output_length() < HFP_SCO_READ_BUFFER_SIZE) {
    done->push_back({request, STATUS_BUFFER_TOO_SMALL, 0});
    return;
  }
  if (role_ != HFP_DRIVER_ROLE_HANDS_FREE) {
    done->push_back({request, STATUS_SUCCESS, 0});
    return;
  }
  // Queued first and then matched, so an indication raised earlier completes this read within the
  // same Dispatch. The size check above guarantees that MatchLocked can copy a whole indication
  // into the buffer.
  reads_.push_back(request);
  MatchLocked(done);
}

void HfpSimDevice::WriteLocked(const std::shared_ptr<devio::Request>& request,
                               std::vector<Completion>* done) {
  const std::vector<uint8_t>& in = request->input();
  const std::optional<HfpScoRequest> decoded =
      DecodeHfpScoRequest(in.data(), static_cast<uint32_t>(in.size()));
  if (!decoded) {
    done->push_back({request, STATUS_BUFFER_TOO_SMALL, 0});
    return;
  }
  // Outside the hands-free role a well-formed write reports its full byte count, but it is not
  // recorded in requests_ and raises no answer.
  if (role_ != HFP_DRIVER_ROLE_HANDS_FREE) {
    done->push_back({request, STATUS_SUCCESS, static_cast<uint32_t>(in.size())});
    return;
  }
  if (!Accepted(decoded->code)) {
    done->push_back({request, STATUS_INVALID_PARAMETER, 0});
    return;
  }
  // Only requests that decoded and have an accepted code get this far, so HoldWrites can later
  // take each held write without checking it again.
  if (hold_writes_) {
    writes_.push_back(request);
    return;
  }
  TakeRequestLocked(*decoded);
  // The write goes into the list before MatchLocked adds any read, so the writer's request
  // completes before the read that carries its answer.
  done->push_back({request, STATUS_SUCCESS, static_cast<uint32_t>(in.size())});
  MatchLocked(done);
}

// Applies a request's effect on the state, then queues its answer. The caller has to run
// MatchLocked afterwards, or a pending read would not receive that answer.
void HfpSimDevice::TakeRequestLocked(const HfpScoRequest& request) {
  requests_.push_back(request);
  switch (request.code) {
    case HFP_SCO_ACCEPT_CONNECT_REQ: registered_ = true; break;
    case HFP_SCO_REFUSE_CONNECT_REQ: registered_ = false; break;
    case HFP_SCO_CODEC_IND:
      // Another codec value leaves codec_ as it was, yet the request is still recorded and
      // answered with HFP_SCO_CODEC_CNF.
      if (request.codec == HFP_SCO_CODEC_CVSD || request.codec == HFP_SCO_CODEC_MSBC) {
        codec_ = request.codec;
      }
      break;
    default: break;
  }
  for (const Answer& a : kAnswers) {
    if (a.request == request.code) QueueLocked(a.answer, 0);
  }
  changed_.notify_all();
}

void HfpSimDevice::QueueLocked(uint32_t code, uint16_t status) {
  QueueLocked(HfpScoIndication{code, address_, status});
}

void HfpSimDevice::QueueLocked(const HfpScoIndication& indication) {
  indications_.push_back(indication);
}

// Pairs the oldest read with the oldest indication until one queue is empty. With one read and two
// indications, the read gets the first and the second waits for the next read.
void HfpSimDevice::MatchLocked(std::vector<Completion>* done) {
  while (!reads_.empty() && !indications_.empty()) {
    std::shared_ptr<devio::Request> read = std::move(reads_.front());
    reads_.pop_front();
    uint8_t bytes[HFP_SCO_INDICATION_SIZE];
    EncodeHfpScoIndication(indications_.front(), bytes);
    indications_.pop_front();
    std::copy(std::begin(bytes), std::end(bytes), read->output().begin());
    done->push_back({std::move(read), STATUS_SUCCESS, HFP_SCO_INDICATION_SIZE});
  }
}

void HfpSimDevice::CompleteAll(const std::vector<Completion>& done) {
  for (const Completion& c : done) c.request->Complete(c.status, c.information);
}

// Whoever removes a request from its queue completes it. Since the removal happens under the
// mutex, a request cannot be both cancelled here and matched with an indication.
void HfpSimDevice::Cancel(const std::shared_ptr<devio::Request>& request) {
  bool mine = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mine = Remove(reads_, request) || Remove(writes_, request) || Remove(parked_, request);
    changed_.notify_all();
  }
  if (mine) {
    request->Complete(STATUS_CANCELLED, 0);
  } else if (request->kind() == devio::RequestKind::DeviceControl && profile_) {
    profile_->Cancel(request);
  }
}

void HfpSimDevice::Close(devio::Handle handle) {
  if (profile_) profile_->Close(handle);
}

bool HfpSimDevice::OpenSco(uint16_t status) {
  std::vector<Completion> done;
  bool opened = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Opening before the service has registered turns status 0 into kScoSetupFailed: one connect
    // indication with status 1 is queued and the result is false.
    if (status == 0 && !registered_) status = kScoSetupFailed;
    // A connection that is already open returns true and queues no second set of indications.
    if (sco_open_) return true;
    QueueLocked(HFP_SCO_REMOTE_CONNECT_IND, status);
    if (status == 0) {
      QueueLocked(HFP_SCO_AUDIO_ESTABLISHED_IND, 0);
      sco_open_ = opened = true;
    }
    MatchLocked(&done);
    changed_.notify_all();
  }
  CompleteAll(done);
  return opened;
}

bool HfpSimDevice::CloseSco() {
  std::vector<Completion> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sco_open_) return false;
    sco_open_ = false;
    // Release is queued before disconnect, and the queue keeps that order even when the two
    // indications go to reads that arrive at different times.
    QueueLocked(HFP_SCO_AUDIO_RELEASED_IND, 0);
    QueueLocked(HFP_SCO_REMOTE_DISCONNECT_IND, 0);
    MatchLocked(&done);
    changed_.notify_all();
  }
  CompleteAll(done);
  return true;
}

bool HfpSimDevice::ScoOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sco_open_;
}

void HfpSimDevice::Indicate(uint32_t code, uint64_t address, uint16_t status) {
  std::vector<Completion> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    QueueLocked(HfpScoIndication{code, address, status});
    MatchLocked(&done);
  }
  CompleteAll(done);
}

// Affects only requests dispatched from now on. Reads already pending stay queued and still
// receive indications after the role changes.
void HfpSimDevice::SetRole(uint32_t role) {
  std::lock_guard<std::mutex> lock(mutex_);
  role_ = role;
}

void HfpSimDevice::HoldWrites(bool hold) {
  std::vector<Completion> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_writes_ = hold;
    // Holding only sets the flag; the loop below runs on release and takes the writes in the order
    // they arrived.
    if (hold) return;
    while (!writes_.empty()) {
      std::shared_ptr<devio::Request> write = std::move(writes_.front());
      writes_.pop_front();
      const std::vector<uint8_t>& in = write->input();
      // Dereferencing the result without a test relies on WriteLocked having decoded the same
      // bytes before it queued the write.
      TakeRequestLocked(*DecodeHfpScoRequest(in.data(), static_cast<uint32_t>(in.size())));
      done.push_back({write, STATUS_SUCCESS, static_cast<uint32_t>(in.size())});
    }
    // Matching after the loop places the released writes ahead of the reads that carry their
    // answers in the completion order.
    MatchLocked(&done);
  }
  CompleteAll(done);
}

std::vector<HfpScoRequest> HfpSimDevice::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool HfpSimDevice::WaitForRequests(size_t count, uint32_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return requests_.size() >= count; });
}

bool HfpSimDevice::Registered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registered_;
}

uint8_t HfpSimDevice::Codec() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return codec_;
}

size_t HfpSimDevice::PendingReads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_.size();
}

size_t HfpSimDevice::PendingWrites() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_.size();
}

// Dispatch matches before it notifies, so a read answered at once by a waiting indication does not
// satisfy this wait.
bool HfpSimDevice::WaitForPendingRead(uint32_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return !reads_.empty(); });
}

// ---- The audio-gateway relay ----------------------------------------------------

void HfpSimDevice::RelayControl(const std::shared_ptr<devio::Request>& request,
                                std::vector<Completion>* done) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Notifying before the change is enough: a woken waiter cannot test its condition until this
  // method releases the mutex.
  changed_.notify_all();
  switch (request->code()) {
    case IOCTL_HFP_GET_ROLE:
      if (request->output_length() == 0) {
        done->push_back({request, STATUS_BUFFER_OVERFLOW, 0});
      } else if (request->output_length() < sizeof(uint32_t)) {
        done->push_back({request, STATUS_BUFFER_TOO_SMALL, 0});
      } else {
        bytes::StoreLe32(request->output().data(), role_);
        done->push_back({request, STATUS_SUCCESS, sizeof(uint32_t)});
      }
      return;
    case IOCTL_HFP_READ_MESSAGE:
      if (request->output_length() < HFP_RELAY_INDICATION_SIZE) {
        done->push_back({request, STATUS_BUFFER_TOO_SMALL, 0});
      } else if (parked_.size() >= kParkedRelayReads) {
        done->push_back({request, STATUS_BUFFER_OVERFLOW, 0});
      } else {
        // The size check above lets CompleteParkedReadLocked copy a full message into this request
        // later without testing its length.
        parked_.push_back(request);
      }
      return;
    default: {
      const std::vector<uint8_t>& in = request->input();
      if (in.size() < HFP_RELAY_INDICATION_SIZE) {
        done->push_back({request, STATUS_BUFFER_TOO_SMALL, 0});
        return;
      }
      // Slots fill only while they are held, so this limit is met when a fifth message is written
      // before HoldRelaySlots(false).
      if (slots_.size() >= kRelaySlots) {
        done->push_back({request, STATUS_BUFFER_OVERFLOW, 0});
        return;
      }
      // Read as the engine reads a slot: an IndLen above 150 carries no text.
      HfpRelayIndication message;
      message.type = bytes::LoadLe32(in.data());
      message.length = bytes::LoadLe32(in.data() + 4);
      std::copy(in.begin() + 8, in.begin() + 8 + HFP_RELAY_MAX_DATA, message.data.begin());
      // The write completes at once even if the message stays in a slot, and ahead of any relay
      // read that the message completes. It reports 0 bytes.
      done->push_back({request, STATUS_SUCCESS, 0});
      if (hold_slots_) {
        slots_.push_back(message);
      } else {
        TakeRelayMessageLocked(message, done);
      }
      return;
    }
  }
}

// Records the message and then applies its effect. It can complete a parked read through `done`,
// so the caller has to run CompleteAll once the mutex is free.
void HfpSimDevice::TakeRelayMessageLocked(const HfpRelayIndication& message,
                                          std::vector<Completion>* done) {
  if (message.type == 0) return;  // a free slot's marker: ignored
  relay_messages_.push_back(message);
  changed_.notify_all();
  switch (message.type) {
    case HFP_RELAY_LINK_UP: relay_link_up_ = true; break;
    case HFP_RELAY_LINK_DOWN:
    case HFP_RELAY_DEVICE_GOING: relay_link_up_ = false; break;
    case HFP_RELAY_READER_STARTED: ArmReconnectLocked(); break;
    case HFP_RELAY_AT_FROM_HEADSET: {
      const size_t length = std::min<size_t>(message.length, HFP_RELAY_MAX_DATA);
      std::string text(message.data.begin(), message.data.begin() + length);
      std::string line = "qevhfp sim: AT from headset: ";
      for (unsigned char c : text) {
        // Bytes outside 0x20 to 0x7E are written as hex, so a trailing CR LF appears as \x0D\x0A
        // and the log entry stays on one line.
        if (c >= 0x20 && c < 0x7F) {
          line += static_cast<char>(c);
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          line += hex;
        }
      }
      debug_output::Write(line + "\n");
      if (!relay_answer_.empty() &&
          !CompleteParkedReadLocked(HFP_RELAY_AT_FOR_HEADSET, relay_answer_, done)) {
        debug_output::Write("qevhfp sim: no relay read parked, answer dropped\n");
      }
      break;
    }
    default: break;
  }
}

// Encodes the text and passes it to the overload below. False covers both text that cannot be
// encoded and no read being parked; either way no parked read is used up.
bool HfpSimDevice::CompleteParkedReadLocked(uint32_t type, const std::string& text,
                                            std::vector<Completion>* done) {
  const auto message = EncodeHfpRelayIndication(type, reinterpret_cast<const uint8_t*>(text.data()),
                                                static_cast<uint32_t>(text.size()));
  return message && CompleteParkedReadLocked(*message, done);
}

bool HfpSimDevice::CompleteParkedReadLocked(
    const std::array<uint8_t, HFP_RELAY_INDICATION_SIZE>& bytes, std::vector<Completion>* done) {
  if (parked_.empty()) return false;
  std::shared_ptr<devio::Request> read = std::move(parked_.front());
  parked_.pop_front();
  std::copy(bytes.begin(), bytes.end(), read->output().begin());
  done->push_back({std::move(read), STATUS_SUCCESS, HFP_RELAY_INDICATION_SIZE});
  changed_.notify_all();
  return true;
}

// Arming again moves the deadline and does not add a second timer. With an unscaled wait of 1000
// ms, arming at 0 and again at 600 gives one expiry at 1600.
void HfpSimDevice::ArmReconnectLocked() {
  reconnect_armed_ = true;
  reconnect_at_ =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledWaitMs(kRelayReconnectMs));
  if (!reconnect_thread_.joinable()) reconnect_thread_ = std::thread([this] { ReconnectTimer(); });
  // Wakes the timer thread so that it leaves its wait and picks up the new deadline.
  changed_.notify_all();
}

void HfpSimDevice::ReconnectTimer() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (!reconnect_armed_) {
      changed_.wait(lock);
      continue;
    }
    // A wake-up before the deadline may mean a new deadline, a stop or nothing at all, so the loop
    // starts over and reads the state afresh.
    if (changed_.wait_until(lock, reconnect_at_) != std::cv_status::timeout) continue;
    // The timer may have been armed again while the thread was getting the mutex back after its
    // timeout, so the deadline is compared with the clock once more.
    if (!reconnect_armed_ || std::chrono::steady_clock::now() < reconnect_at_) continue;
    reconnect_armed_ = false;
    std::vector<Completion> done;
    if (!CompleteParkedReadLocked(HFP_RELAY_CONNECT_HEADSET, {}, &done)) {
      debug_output::Write("qevhfp sim: reconnect timer expired without a parked read\n");
    }
    // The mutex is given up only for the completions; the loop then tests stopping_ again, since
    // the state may have changed meanwhile.
    lock.unlock();
    CompleteAll(done);
    lock.lock();
  }
}

bool HfpSimDevice::SendRelayMessage(uint32_t type, const std::string& text) {
  std::vector<Completion> done;
  bool sent = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sent = CompleteParkedReadLocked(type, text, &done);
  }
  CompleteAll(done);
  return sent;
}

bool HfpSimDevice::SendRelayBytes(const std::array<uint8_t, HFP_RELAY_INDICATION_SIZE>& bytes) {
  std::vector<Completion> done;
  bool sent = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sent = CompleteParkedReadLocked(bytes, &done);
  }
  CompleteAll(done);
  return sent;
}

std::vector<HfpRelayIndication> HfpSimDevice::RelayMessages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return relay_messages_;
}

// relay_messages_ only grows, so a count once reached stays reached and cannot be missed.
bool HfpSimDevice::WaitForRelayMessages(size_t count, uint32_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return relay_messages_.size() >= count; });
}

bool HfpSimDevice::WaitForParkedReads(size_t count, uint32_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Needs exact equality because parked_ both grows and shrinks. Waiting for 0 therefore works
  // too, and waits until the parked reads are used up or cancelled.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return parked_.size() == count; });
}

size_t HfpSimDevice::ParkedReads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parked_.size();
}

void HfpSimDevice::HoldRelaySlots(bool hold) {
  std::vector<Completion> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_slots_ = hold;
    if (!hold) {
      std::deque<HfpRelayIndication> held;
      // Empties the slots in one step, then takes the messages in the order they were written.
      // Their write requests were completed earlier, so `done` receives only relay reads that the
      // messages complete.
      held.swap(slots_);
      for (const HfpRelayIndication& m : held) TakeRelayMessageLocked(m, &done);
    }
  }
  CompleteAll(done);
}

void HfpSimDevice::SetRelayAnswer(std::string answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  relay_answer_ = std::move(answer);
}

bool HfpSimDevice::RelayLinkUp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return relay_link_up_;
}

}  // namespace plat::qevhfp_sim
