/*
 * Plays a Bluetooth profile driver in software: Dispatch answers a profile's control requests,
 * while ProfilePeer acts as the remote end, called directly or by a thread that serves another
 * process over a Unix socket. Requests that need the peer wait in queues until a matching event,
 * channel or sideband packet turns up, and peer input that comes first waits likewise for a
 * request. One mutex guards these queues and the channel state, and methods ending in Locked
 * expect it to be held. They gather finished requests in a list, which the caller completes after
 * releasing the mutex. A condition variable wakes peer calls that wait for the profile to act.
 */
#include "platform/sim/bt_profile_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"
#include "platform/sim/avrcp_filter_path.h"
#include "platform/sim/bt_air.h"

namespace plat::bt_profile_driver {

using devio::Request;

namespace {

// A record has the same full size whatever its payload, with the unused part zero and the real
// length in its own field. Callers must keep length within the data area, because nothing is
// clipped here; data may be null when length is 0.
std::vector<uint8_t> BuildEventRecord(uint16_t event, uint16_t channel, const uint8_t* data,
                                      uint32_t length) {
  std::vector<uint8_t> record(QEV_L2CAP_RECORD_SIZE, 0);
  bytes::StoreLe16(record.data(), event);
  bytes::StoreLe16(record.data() + QEV_L2CAP_EVENT_CHANNEL_OFFSET, channel);
  if (length != 0) std::memcpy(record.data() + QEV_L2CAP_EVENT_DATA_OFFSET, data, length);
  bytes::StoreLe32(record.data() + QEV_L2CAP_RECORD_LENGTH_OFFSET, length);
  return record;
}

// Removes the first match, so where several entries qualify the oldest wins. With no match, the
// queue and *out stay untouched.
template <typename T, typename Pred>
bool TakeIf(std::deque<T>& queue, Pred pred, T* out) {
  auto it = std::find_if(queue.begin(), queue.end(), pred);
  if (it == queue.end()) return false;
  *out = std::move(*it);
  queue.erase(it);
  return true;
}

}  // namespace

ProfileDriverDevice::ProfileDriverDevice(uint64_t address, std::u16string name,
                                         uint16_t avdtp_version)
    : address_(address), name_(std::move(name)), avdtp_version_(avdtp_version) {}

// The server thread is joined first because it works through peer_ and the device's queues. The
// filter path goes next, while the members its callback uses still exist.
ProfileDriverDevice::~ProfileDriverDevice() {
  StopUnixServer();
  filter_path_.reset();  // the filter's last frames may still reach WaitData
}

// Marks a code so that the next control request with it fails with STATUS_UNSUCCESSFUL in
// Dispatch. Marking the same code twice before then still fails just one request, since the erase
// there removes every entry for the code.
void ProfileDriverDevice::FailNextControl(uint32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_next_.insert(code);
}

// Changes just the byte count reported for the address query, not the address bytes written, so a
// caller can be shown a reply of the wrong length.
void ProfileDriverDevice::SetAddressReplyLength(uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  address_reply_length_ = length;
}

// Counts requests held in the four waiting queues, the same four that Cancel searches. A request
// already moved to a completion list is no longer counted.
size_t ProfileDriverDevice::PendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return receives_.size() + channel_requests_.size() + audio_accepts_.size() +
         sideband_reads_.size();
}

// Call this with mutex_ released, so that a completion which leads back into the device does not
// find the lock held by its own thread.
void ProfileDriverDevice::CompleteAll(std::vector<Completion>& completions) {
  for (auto& c : completions) c.request->Complete(c.status, c.information);
  completions.clear();
}

uint16_t ProfileDriverDevice::NewChannelIdLocked() {
  uint16_t id = next_channel_++;
  // The counter wraps to 0x40, not to 0: after 0xFFFF is handed out, the next id is 0x40. This
  // keeps wrapped ids away from 0 and 1, which NewAvdtpChannelIdLocked hands out.
  if (next_channel_ == 0) next_channel_ = 0x40;
  return id;
}

// The newest AudioControl channel becomes the one whose traffic SignallingLocked passes to the
// audio endpoint. Opening other kinds leaves that choice alone.
void ProfileDriverDevice::ChannelOpenedLocked(uint16_t id, ChannelKind kind) {
  open_channels_.insert(id);
  if (kind == ChannelKind::AudioControl) signalling_channel_ = id;
}

void ProfileDriverDevice::SignallingLocked(bt_audio_endpoint::AudioEndpoint::Side from,
                                           uint16_t channel, std::span<const uint8_t> packet) {
  if (endpoint_ && signalling_channel_ == channel) endpoint_->Signalling(from, packet);
}

void ProfileDriverDevice::ServeAudioEndpoint(std::shared_ptr<registry::Store> store,
                                             const std::string& description) {
  // The earlier endpoint is taken down before its successor is built, so the two do not overlap.
  // Both steps run without mutex_, and the lock is held just to swap the pointer.
  WithdrawAudioEndpoint();
  auto endpoint =
      std::make_unique<bt_audio_endpoint::AudioEndpoint>(std::move(store), address_, description);
  std::lock_guard<std::mutex> lock(mutex_);
  endpoint_ = std::move(endpoint);
}

void ProfileDriverDevice::WithdrawAudioEndpoint() {
  std::unique_ptr<bt_audio_endpoint::AudioEndpoint> leaving;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    leaving = std::move(endpoint_);
  }
}  // withdrawn here, without the lock

// Hands out 0 or 1, whichever is neither open nor offered and still unanswered. With 0 open and 1
// waiting in incoming_avdtp_, both are taken and the result is 0xFFFF, meaning none is free.
uint16_t ProfileDriverDevice::NewAvdtpChannelIdLocked() const {
  for (uint16_t id = 0; id < 2; ++id) {
    const bool offered =
        std::find(incoming_avdtp_.begin(), incoming_avdtp_.end(), id) != incoming_avdtp_.end();
    if (open_channels_.count(id) == 0 && !offered) return id;
  }
  return 0xFFFF;
}

// AVDTP channels get a low id while one is free and otherwise share the general counter with the
// other PSMs.
uint16_t ProfileDriverDevice::ChannelIdForLocked(uint16_t psm) {
  if (psm == QEV_PSM_AVDTP) {
    const uint16_t id = NewAvdtpChannelIdLocked();
    if (id != 0xFFFF) return id;
  }
  return NewChannelIdLocked();
}

void ProfileDriverDevice::QueueEventLocked(uint16_t event, uint16_t channel, const uint8_t* data,
                                           uint32_t length, std::vector<Completion>* out) {
  // The event goes to the back of the queue before matching, so it cannot overtake older events
  // that no request has collected yet.
  events_.push_back(BuildEventRecord(event, channel, data, length));
  MatchEventsLocked(out);
}

// Pairs the oldest event with the oldest waiting request until one of the queues is empty, so
// events and requests are never both left waiting. The copy needs no size check because
// ReceiveEventLocked turns away smaller buffers before queueing them.
void ProfileDriverDevice::MatchEventsLocked(std::vector<Completion>* out) {
  while (!events_.empty() && !receives_.empty()) {
    std::shared_ptr<Request> r = receives_.front();
    receives_.pop_front();
    std::memcpy(r->output().data(), events_.front().data(), QEV_L2CAP_RECORD_SIZE);
    events_.pop_front();
    out->push_back({r, STATUS_SUCCESS, QEV_L2CAP_RECORD_SIZE});
  }
}

void ProfileDriverDevice::Dispatch(const std::shared_ptr<Request>& request) {
  // These two steps come before the lock because they call into the filter path, whose callback
  // takes mutex_ itself. The filter is attached before the registration is handled, so it is in
  // place when the AVCTP request completes.
  AttachAvrcpFilter(request);
  // A true result means that the request has already been completed with the filter's status, so
  // it must not reach the switch below.
  if (WriteThroughFilter(request)) return;
  std::vector<Completion> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Call call{request, request->input(), request->output(), &done};
    if (request->kind() != devio::RequestKind::DeviceControl) {
      call.Finish(STATUS_INVALID_DEVICE_REQUEST, 0);
    } else if (fail_next_.erase(request->code()) != 0) {
      call.Finish(STATUS_UNSUCCESSFUL, 0);
    } else {
      switch (request->code()) {
        case QEV_IOCTL_GET_DEVICE_ADDRESS: GetDeviceAddressLocked(call); break;
        case QEV_IOCTL_GET_SDP_ATTRIBUTE_VERSION: GetSdpAttributeVersionLocked(call); break;
        case QEV_IOCTL_GET_LOCALIZED_NAME: GetLocalizedNameLocked(call); break;
        case QEV_IOCTL_L2CAP_REGISTER_PSM: RegisterPsmLocked(call); break;
        case QEV_IOCTL_L2CAP_UNREGISTER_PSM: UnregisterPsmLocked(call); break;
        case QEV_IOCTL_L2CAP_CREATE_CHANNEL: CreateChannelLocked(call, ChannelKind::L2cap); break;
        case QEV_IOCTL_AUDIO_CREATE_CONTROL_CHANNEL:
          CreateChannelLocked(call, ChannelKind::AudioControl);
          break;
        case QEV_IOCTL_AUDIO_CREATE_MEDIA_CHANNEL:
          CreateChannelLocked(call, ChannelKind::AudioMedia);
          break;
        case QEV_IOCTL_L2CAP_CREATE_CHANNEL_RESPONSE: CreateChannelResponseLocked(call); break;
        case QEV_IOCTL_L2CAP_CLOSE_CHANNEL: CloseChannelLocked(call); break;
        case QEV_IOCTL_L2CAP_WRITE: WriteLocked(call); break;
        case QEV_IOCTL_L2CAP_RECEIVE_EVENT: ReceiveEventLocked(call); break;
        case QEV_IOCTL_AUDIO_ACCEPT_CONTROL_CHANNEL:
          AcceptAudioChannelLocked(call, ChannelKind::AudioControl);
          break;
        case QEV_IOCTL_AUDIO_ACCEPT_MEDIA_CHANNEL:
          AcceptAudioChannelLocked(call, ChannelKind::AudioMedia);
          break;
        case QEV_IOCTL_AUDIO_SET_CONFIGURATION: SetConfigurationLocked(call); break;
        case QEV_IOCTL_AUDIO_SAMPLE_RATE_CHANGED: SampleRateChangedLocked(call); break;
        case QEV_IOCTL_AUDIO_READ_SIDEBAND: ReadSidebandLocked(call); break;
        default: call.Finish(STATUS_INVALID_DEVICE_REQUEST, 0); break;
      }
    }
  }
  CompleteAll(done);
  bool stop = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // UnregisterPsmLocked can only ask for the stop, as joining the server thread under mutex_
    // would hang when that thread needs the mutex. The flag is cleared as it is read, so one
    // request leads to one stop.
    stop = std::exchange(unix_stop_pending_, false);
  }
  if (stop) StopUnixServer();
}

void ProfileDriverDevice::GetDeviceAddressLocked(Call& call) {
  // An empty buffer is treated as a question about the size and is told how many bytes are needed.
  // A buffer that is too short but not empty gets a different status and no size.
  if (call.out.empty()) {
    call.Finish(STATUS_BUFFER_OVERFLOW, QEV_DEVICE_ADDRESS_SIZE);
  } else if (call.out.size() < QEV_DEVICE_ADDRESS_SIZE) {
    call.Finish(STATUS_BUFFER_TOO_SMALL, 0);
  } else {
    bytes::StoreLe64(call.out.data(), address_);
    call.Finish(STATUS_SUCCESS,
                std::min<uint32_t>(address_reply_length_, call.request->output_length()));
  }
}

void ProfileDriverDevice::GetSdpAttributeVersionLocked(Call& call) {
  // The input must match the expected query exactly, as four little-endian words. The size is
  // compared first, and the loop ends at the first word that differs.
  bool known_query = call.in.size() == QEV_SDP_ATTRIBUTE_VERSION_QUERY_SIZE;
  for (size_t i = 0; known_query && i < 4; ++i) {
    known_query = bytes::LoadLe16(&call.in[2 * i]) == QEV_SDP_ATTRIBUTE_VERSION_QUERY[i];
  }
  if (!known_query) {
    call.Finish(STATUS_INVALID_PARAMETER, 0);
  } else if (call.out.size() < 2) {
    call.Finish(STATUS_BUFFER_TOO_SMALL, 0);
  } else {
    bytes::StoreLe16(call.out.data(), avdtp_version_);
    call.Finish(STATUS_SUCCESS, 2);
  }
}

void ProfileDriverDevice::GetLocalizedNameLocked(Call& call) {
  // The count is in bytes, two for each UTF-16 unit, and is rounded down to even so that no unit
  // is split. A five-unit name needs 10 bytes; a 7-byte buffer gets 7 & ~1 = 6 bytes, or three
  // units. A shortened name still succeeds, and no terminator is added.
  uint32_t count =
      std::min<uint32_t>(static_cast<uint32_t>(name_.size() * 2), call.request->output_length()) &
      ~1u;
  for (uint32_t i = 0; i < count / 2; ++i) bytes::StoreLe16(call.out.data() + 2 * i, name_[i]);
  call.Finish(STATUS_SUCCESS, count);
}

void ProfileDriverDevice::RegisterPsmLocked(Call& call) {
  if (call.in.size() < 2) {
    call.Finish(STATUS_BUFFER_TOO_SMALL, 0);
  } else {
    const uint16_t psm = bytes::LoadLe16(call.in.data());
    psms_.insert(psm);
    // Either PSM starts the socket server, but a server already running is left as it is, so the
    // first of the two to be registered decides the socket's path.
    if (psm == QEV_PSM_AVDTP || psm == QEV_PSM_AVCTP) StartUnixServerLocked(psm);
    call.Finish(STATUS_SUCCESS, 0);
  }
  changed_.notify_all();
}

void ProfileDriverDevice::UnregisterPsmLocked(Call& call) {
  if (call.in.size() < 2) {
    call.Finish(STATUS_BUFFER_TOO_SMALL, 0);
  } else {
    const uint16_t psm = bytes::LoadLe16(call.in.data());
    bool was_registered = psms_.erase(psm) != 0;
    // The server stops once neither AVDTP nor AVCTP remains. With both registered, removing AVCTP
    // leaves the server up; removing AVDTP afterwards sets the flag that Dispatch acts on.
    if (was_registered && psms_.count(QEV_PSM_AVDTP) == 0 && psms_.count(QEV_PSM_AVCTP) == 0 &&
        (psm == QEV_PSM_AVDTP || psm == QEV_PSM_AVCTP)) {
      unix_stop_pending_ = true;
    }
    call.Finish(was_registered ? STATUS_SUCCESS : STATUS_NOT_FOUND, 0);
  }
  changed_.notify_all();
}

// Waits for the peer's answer (ProfilePeer::AcceptChannel / RejectChannel).
void ProfileDriverDevice::CreateChannelLocked(Call& call, ChannelKind kind) {
  // Four output bytes are demanded up front because AcceptChannel later writes the channel id and,
  // for an L2cap request, the MTU without checking the size again.
  if (call.in.size() < 2 || call.out.size() < 4) {
    call.Finish(STATUS_BUFFER_TOO_SMALL, 0);
    return;
  }
  channel_requests_.push_back({call.request, {kind, bytes::LoadLe16(call.in.data())}});
  OfferChannelRequestLocked(channel_requests_.back().what.psm);
  changed_.notify_all();
}

// Tells a connected process that the profile wants a channel: 'Q' and then the PSM in
// little-endian, so PSM 0x19 is sent as 'Q', 0x19, 0x00. The send must not block, because mutex_
// is held, and a peer that has gone must not raise SIGPIPE.
void ProfileDriverDevice::OfferChannelRequestLocked(uint16_t psm) {
  if (unix_client_fd_ < 0) return;
  uint8_t message[3] = {'Q', 0, 0};
  bytes::StoreLe16(message + 1, psm);
  ::send(unix_client_fd_, message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Answers the oldest channel the peer offered; the first input byte 1 accepts it.
void ProfileDriverDevice::CreateChannelResponseLocked(Call& call) {
  if (call.in.empty() || call.out.size() < 4) {
    call.Finish(STATUS_BUFFER_TOO_SMALL, 0);
    return;
  }
  if (incoming_l2cap_.empty()) {
    call.Finish(STATUS_INVALID_DEVICE_STATE, 0);
    return;
  }
  uint16_t id = incoming_l2cap_.front();
  incoming_l2cap_.pop_front();
  // A refusal drops the offer and completes with success too, but it opens no channel and writes
  // no id or MTU to the output.
  if (call.in[0] == 1) {
    open_channels_.insert(id);
    bytes::StoreLe16(call.out.data(), id);
    bytes::StoreLe16(call.out.data() + 2, 672);
  }
  call.Finish(STATUS_SUCCESS, call.request->output_length());
  changed_.notify_all();
}

// Closing from the profile's side queues no event, unlike ProfilePeer::CloseChannel, which reports
// a disconnect. Closing an id that is not open is an invalid parameter.
void ProfileDriverDevice::CloseChannelLocked(Call& call) {
  if (call.in.size() < 2) {
    call.Finish(STATUS_BUFFER_TOO_SMALL, 0);
    return;
  }
  bool was_open = open_channels_.erase(bytes::LoadLe16(call.in.data())) != 0;
  call.Finish(was_open ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER, 0);
  changed_.notify_all();
}

void ProfileDriverDevice::WriteLocked(Call& call) {
  if (call.in.size() < QEV_L2CAP_RECORD_SIZE) {
    call.Finish(STATUS_BUFFER_TOO_SMALL, 0);
    return;
  }
  uint16_t channel = bytes::LoadLe16(call.in.data());
  uint32_t length = bytes::LoadLe32(call.in.data() + QEV_L2CAP_RECORD_LENGTH_OFFSET);
  // The length comes from the caller, so it is held against both the protocol maximum and the
  // bytes really present after the data offset before anything is read.
  if (length > QEV_L2CAP_MAX_DATA || call.in.size() - QEV_L2CAP_WRITE_DATA_OFFSET < length) {
    call.Finish(STATUS_INVALID_PARAMETER, 0);
  } else if (open_channels_.count(channel) == 0) {
    call.Finish(STATUS_DEVICE_NOT_CONNECTED, 0);
  } else {
    const uint8_t* data = call.in.data() + QEV_L2CAP_WRITE_DATA_OFFSET;
    // The endpoint sees the packet before it is delivered, because delivery may at once let the
    // peer answer, and the answer has to come second.
    SignallingLocked(bt_audio_endpoint::AudioEndpoint::Side::Local, channel, {data, length});
    DeliverWrittenLocked(channel, std::vector<uint8_t>(data, data + length));
    call.Finish(STATUS_SUCCESS, 0);
  }
}

// Written data takes one of two ways: to the connected process as 'W', the channel in
// little-endian and the payload, or into written_ for WaitData when no process is connected.
// WaitData therefore does not see what was sent over the socket.
void ProfileDriverDevice::DeliverWrittenLocked(uint16_t channel, std::vector<uint8_t> data) {
  if (unix_client_fd_ >= 0) {
    std::vector<uint8_t> message = {'W', 0, 0};
    bytes::StoreLe16(message.data() + 1, channel);
    message.insert(message.end(), data.begin(), data.end());
    ::send(unix_client_fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } else {
    written_.push_back({channel, std::move(data)});
  }
  changed_.notify_all();
}

// Acts just on a request to register AVCTP, and keeps one filter path for the life of the device.
// Attach runs without the lock, so the pointer is tested again afterwards; if another thread
// stored a path meanwhile, the surplus one is dropped.
void ProfileDriverDevice::AttachAvrcpFilter(const std::shared_ptr<Request>& request) {
  if (request->kind() != devio::RequestKind::DeviceControl ||
      request->code() != QEV_IOCTL_L2CAP_REGISTER_PSM || request->input().size() < 2 ||
      bytes::LoadLe16(request->input().data()) != QEV_PSM_AVCTP) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (filter_path_) return;
  }
  // Declared before the second lock, so a surplus path is destroyed after that lock is released;
  // its callback may then still take mutex_.
  std::shared_ptr<avrcp_filter_path::FilterPath> path = avrcp_filter_path::FilterPath::Attach(
      address_, [this](uint16_t channel, std::vector<uint8_t> data) {
        std::lock_guard<std::mutex> lock(mutex_);
        DeliverWrittenLocked(channel, std::move(data));
      });
  std::lock_guard<std::mutex> lock(mutex_);
  if (!filter_path_) filter_path_ = std::move(path);
}

// A write on an open channel goes down the filtered path; anything else is
// left to WriteLocked (and its refusals).
bool ProfileDriverDevice::WriteThroughFilter(const std::shared_ptr<Request>& request) {
  if (request->kind() != devio::RequestKind::DeviceControl ||
      request->code() != QEV_IOCTL_L2CAP_WRITE) {
    return false;
  }
  std::shared_ptr<avrcp_filter_path::FilterPath> path;
  uint16_t channel = 0;
  std::vector<uint8_t> data;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<uint8_t>& in = request->input();
    if (!filter_path_ || in.size() < QEV_L2CAP_RECORD_SIZE) return false;
    channel = bytes::LoadLe16(in.data());
    const uint32_t length = bytes::LoadLe32(in.data() + QEV_L2CAP_RECORD_LENGTH_OFFSET);
    if (length > QEV_L2CAP_MAX_DATA || open_channels_.count(channel) == 0) return false;
    auto begin = in.begin() + QEV_L2CAP_WRITE_DATA_OFFSET;
    data.assign(begin, begin + length);
    // The shared pointer is copied so that the path stays alive during Send, which runs without
    // mutex_ because the filter may hand data back through the callback that locks it.
    path = filter_path_;
  }
  const int32_t status = path->Send(channel, std::move(data));
  request->Complete(status, 0);
  return true;
}

// Pending until an event record is there for it.
void ProfileDriverDevice::ReceiveEventLocked(Call& call) {
  if (call.out.size() < QEV_L2CAP_RECORD_SIZE) {
    call.Finish(STATUS_BUFFER_TOO_SMALL, 0);
    return;
  }
  // The request joins the queue even if an event is already there, and matching then completes the
  // oldest request first, so requests are answered in the order they came.
  receives_.push_back(call.request);
  MatchEventsLocked(call.done);
}

// Takes a channel of the kind the peer opened already, else waits for one
// (ProfilePeer::ConnectAudioChannel).
void ProfileDriverDevice::AcceptAudioChannelLocked(Call& call, ChannelKind kind) {
  if (call.in.empty() || call.out.size() < 2) {
    call.Finish(STATUS_BUFFER_TOO_SMALL, 0);
    return;
  }
  // An offer made through ConnectChannel is taken first, whichever kind was asked for, as such an
  // offer carries no kind. A first input byte of 0 refuses it: the offer is used up and the
  // request succeeds, but no channel opens.
  if (!incoming_avdtp_.empty()) {  // the peer's oldest offer on PSM 0x19
    const uint16_t id = incoming_avdtp_.front();
    incoming_avdtp_.pop_front();
    if (call.in[0] != 0) {
      ChannelOpenedLocked(id, kind);
      bytes::StoreLe16(call.out.data(), id);
    }
    call.Finish(STATUS_SUCCESS, call.request->output_length());
    changed_.notify_all();
    return;
  }
  std::pair<ChannelKind, uint16_t> offered;
  if (TakeIf(
          incoming_audio_, [&](const auto& p) { return p.first == kind; }, &offered)) {
    ChannelOpenedLocked(offered.second, kind);
    bytes::StoreLe16(call.out.data(), offered.second);
    call.Finish(STATUS_SUCCESS, call.request->output_length());
  } else {
    // ConnectAudioChannel looks here for a request of its kind, writes the id into the output and
    // completes it.
    audio_accepts_.emplace_back(kind, call.request);
  }
}

void ProfileDriverDevice::SetConfigurationLocked(Call& call) {
  if (call.in.size() < QEV_AUDIO_CONFIGURATION_SIZE) {
    call.Finish(STATUS_BUFFER_TOO_SMALL, 0);
    return;
  }
  // Bytes beyond the fixed configuration size are ignored, and each new configuration replaces the
  // last one whole.
  configuration_.assign(call.in.begin(), call.in.begin() + QEV_AUDIO_CONFIGURATION_SIZE);
  call.Finish(STATUS_SUCCESS, 0);
}

void ProfileDriverDevice::SampleRateChangedLocked(Call& call) {
  if (call.in.size() < 4) {
    call.Finish(STATUS_BUFFER_TOO_SMALL, 0);
    return;
  }
  sample_rate_ = bytes::LoadLe32(call.in.data());
  call.Finish(STATUS_SUCCESS, 0);
}

// Pending until the peer sends a sideband packet.
void ProfileDriverDevice::ReadSidebandLocked(Call& call) {
  if (call.out.size() < QEV_SIDEBAND_HEADER_SIZE) {
    call.Finish(STATUS_BUFFER_TOO_SMALL, 0);
    return;
  }
  sideband_reads_.push_back(call.request);
  // Matching comes before the wake-up, so WaitPendingSidebandReads counts just the reads that are
  // still waiting for a packet.
  MatchSidebandLocked(call.done);
  changed_.notify_all();
}

void ProfileDriverDevice::MatchSidebandLocked(std::vector<Completion>* out) {
  while (!sideband_packets_.empty() && !sideband_reads_.empty()) {
    std::shared_ptr<Request> r = sideband_reads_.front();
    sideband_reads_.pop_front();
    const std::vector<uint8_t>& packet = sideband_packets_.front();
    // Each packet serves one read. A 100-byte packet read into a 60-byte buffer gives 60 bytes,
    // and the other 40 are dropped with it, not kept for the next read.
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(packet.size()), r->output_length());
    std::memcpy(r->output().data(), packet.data(), n);
    // The packet reference points into the queue, so the pop has to follow the copy.
    sideband_packets_.pop_front();
    out->push_back({r, STATUS_SUCCESS, n});
  }
}

// Whoever removes a request from its queue under mutex_ is the one to complete it. A request not
// found here is therefore already being completed elsewhere or was never pending, and it is left
// alone so that it is not completed twice.
void ProfileDriverDevice::Cancel(const std::shared_ptr<Request>& request) {
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto same = [&](const std::shared_ptr<Request>& r) { return r == request; };
    std::shared_ptr<Request> r;
    PendingChannel pc;
    std::pair<ChannelKind, std::shared_ptr<Request>> acc;
    found = TakeIf(receives_, same, &r) ||
            TakeIf(
                channel_requests_, [&](const PendingChannel& p) { return p.request == request; },
                &pc) ||
            TakeIf(
                audio_accepts_, [&](const auto& p) { return p.second == request; }, &acc) ||
            TakeIf(sideband_reads_, same, &r);
  }
  if (found) request->Complete(STATUS_CANCELLED, 0);
}

// --- a peer in another process ---

std::string L2capSocketPath(uint64_t address, uint16_t psm) {
  // The longest result fits: 7 characters of prefix, up to 16 hex digits for a full 64-bit value,
  // 6 for the suffix and the terminator make 30. Address 0x1A2B gives "/l2cap-000000001a2b".
  char name[40];
  std::snprintf(name, sizeof name, psm == QEV_PSM_AVCTP ? "/l2cap-%012llx-avctp" : "/l2cap-%012llx",
                static_cast<unsigned long long>(address));
  return bt_air::AirDirectory() + name;
}

// Runs with mutex_ held and takes unix_mutex_ inside it. If a server thread exists or the air
// directory is missing, it returns without a word; later failures are written to the debug output,
// and registering the PSM succeeds all the same.
void ProfileDriverDevice::StartUnixServerLocked(uint16_t psm) {
  std::lock_guard<std::mutex> lock(unix_mutex_);
  struct stat st;
  const std::string directory = bt_air::AirDirectory();
  if (unix_thread_.joinable() || ::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = L2capSocketPath(address_, psm);
  // Peers in other processes cannot reach this channel: said where a person
  // looks, as their links would otherwise just go unanswered.
  const auto cannot = [&](const char* why) {
    debug_output::Write("air: the L2CAP channels at " + path + " cannot be served (" + why + ")\n");
  };
  // The path needs room for its terminator, which the copy below includes. On Linux sun_path has
  // 108 bytes, so 107 characters fit.
  if (path.size() >= sizeof addr.sun_path) return cannot("the path is too long for a socket");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A sequenced-packet socket keeps message boundaries, so ServeUnixClient can treat each recv as
  // one whole message.
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return cannot(std::strerror(errno));
  ::unlink(path.c_str());
  int wake[2];
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
    return cannot(std::strerror(errno));
  }
  unix_wake_read_.Reset(wake[0]);
  unix_wake_write_.Reset(wake[1]);
  unix_listen_fd_ = std::move(fd);
  unix_path_ = path;
  // The thread gets plain descriptor numbers while the members keep ownership. This holds because
  // StopUnixServer joins the thread before it closes them.
  unix_thread_ = std::thread(&ProfileDriverDevice::ServeUnix, this, unix_listen_fd_.get(),
                             unix_wake_read_.get());
}

// Must be called without mutex_, since the join waits for a thread that takes it. A second call
// finds nothing to join and returns.
void ProfileDriverDevice::StopUnixServer() {
  std::lock_guard<std::mutex> lock(unix_mutex_);
  if (!unix_thread_.joinable()) return;
  // The byte is never read back, so the pipe stays readable and ends both loops: ServeUnixClient
  // sees it first, then ServeUnix.
  const char wake = 1;
  (void)!::write(unix_wake_write_.get(), &wake, 1);
  unix_thread_.join();
  unix_listen_fd_.Reset();
  unix_wake_read_.Reset();
  unix_wake_write_.Reset();
  ::unlink(unix_path_.c_str());
}

// Serves one client at a time; a second one waits in the listen queue until the first has gone.
void ProfileDriverDevice::ServeUnix(int listen_fd, int wake_fd) {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
    {
      const UniqueFd client(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      {
        // Storing the descriptor and offering the waiting requests happen under one lock, so each
        // request is offered once to this client: here if it was already queued, or by
        // CreateChannelLocked if it comes later.
        std::lock_guard<std::mutex> lock(mutex_);
        unix_client_fd_ = client.get();  // borrowed: closed at the end of this scope
        // Requests the profile made before the peer came are offered now.
        for (const PendingChannel& p : channel_requests_) OfferChannelRequestLocked(p.what.psm);
      }
      ServeUnixClient(client.get(), wake_fd);
      // The number is withdrawn under the lock before client closes it at the end of the scope.
      // Senders read it under the same lock, so none can write to a closed or reused descriptor.
      std::lock_guard<std::mutex> lock(mutex_);
      unix_client_fd_ = -1;
    }
    pollfd wake = {wake_fd, POLLIN, 0};
    if (::poll(&wake, 1, 0) > 0) return;
  }
}

// One message at a time until the peer goes or the server stops.
void ProfileDriverDevice::ServeUnixClient(int fd, int wake_fd) {
  // Sized for the larger of the two long messages: 'D' with three bytes before its data, or 'S'
  // with one.
  std::vector<uint8_t> message(std::max(QEV_L2CAP_MAX_DATA + 3, QEV_SIDEBAND_PACKET_SIZE + 1));
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
    const ssize_t n = ::recv(fd, message.data(), message.size(), 0);
    if (n < 3) return;  // the end of the connection, or nothing a message can be
    if (message[0] == 'S') {
      peer_.SendSidebandPacket(std::vector<uint8_t>(message.begin() + 1, message.begin() + n));
      continue;
    }
    const uint16_t value = bytes::LoadLe16(message.data() + 1);
    if (message[0] == 'O') {
      const uint16_t channel = peer_.ConnectChannel(value);
      // This blocks until the profile accepts the channel or the default bound runs out. A refusal
      // does not end the wait early, and meanwhile no other message, nor a stop, is acted on.
      uint8_t answer[3] = {static_cast<uint8_t>(peer_.WaitChannelOpen(channel) ? 'A' : 'R'), 0, 0};
      bytes::StoreLe16(answer + 1, channel);
      ::send(fd, answer, sizeof answer, MSG_NOSIGNAL);
    } else if (message[0] == 'K') {
      // The MTU is optional: a message of 5 bytes or more carries it in bytes 3 and 4, and a
      // shorter one gets 672.
      const uint16_t mtu = n >= 5 ? bytes::LoadLe16(message.data() + 3) : 672;
      // A zero wait just tests whether the profile has asked for a channel. If not, the answer is
      // 'R' with channel 0.
      const bool waiting = peer_.WaitChannelRequest(std::chrono::milliseconds(0)).has_value();
      const uint16_t channel = waiting ? peer_.AcceptChannel(mtu) : 0;
      uint8_t answer[3] = {static_cast<uint8_t>(waiting ? 'A' : 'R'), 0, 0};
      bytes::StoreLe16(answer + 1, channel);
      ::send(fd, answer, sizeof answer, MSG_NOSIGNAL);
    } else if (message[0] == 'D') {
      peer_.SendData(value, std::vector<uint8_t>(message.begin() + 3, message.begin() + n));
    } else if (message[0] == 'C') {
      peer_.CloseChannel(value);
    }
  }
}

// --- the peer ---

std::optional<ChannelRequest> ProfilePeer::WaitChannelRequest(Millis bound) {
  std::unique_lock<std::mutex> lock(device_->mutex_);
  if (!device_->changed_.wait_for(lock, bound,
                                  [&] { return !device_->channel_requests_.empty(); })) {
    return std::nullopt;
  }
  return device_->channel_requests_.front().what;
}

uint16_t ProfilePeer::AcceptChannel(uint16_t mtu) {
  std::shared_ptr<Request> r;
  uint16_t id = 0;
  {
    std::lock_guard<std::mutex> lock(device_->mutex_);
    if (device_->channel_requests_.empty()) return 0;
    ProfileDriverDevice::PendingChannel pc = device_->channel_requests_.front();
    device_->channel_requests_.pop_front();
    r = pc.request;
    // The id follows from the PSM: on a device with no AVDTP channels the first AVDTP request gets
    // 0 and the next 1, while other PSMs draw from the counter.
    id = device_->ChannelIdForLocked(pc.what.psm);
    device_->ChannelOpenedLocked(id, pc.what.kind);
    bytes::StoreLe16(r->output().data(), id);
    // The MTU field belongs to plain L2CAP channels; for audio kinds those two output bytes are
    // left as they were.
    if (pc.what.kind == ChannelKind::L2cap) bytes::StoreLe16(r->output().data() + 2, mtu);
  }
  r->Complete(STATUS_SUCCESS, r->output_length());
  return id;
}

void ProfilePeer::RejectChannel() {
  std::shared_ptr<Request> r;
  {
    std::lock_guard<std::mutex> lock(device_->mutex_);
    if (device_->channel_requests_.empty()) return;
    r = device_->channel_requests_.front().request;
    device_->channel_requests_.pop_front();
  }
  r->Complete(STATUS_UNSUCCESSFUL, 0);
}

// Offers a channel that stays closed until the profile answers. AVDTP offers wait for
// AcceptAudioChannelLocked and the rest for CreateChannelResponseLocked. Two AVDTP offers on a
// fresh device get ids 0 and 1, as the first still counts as taken while unanswered.
uint16_t ProfilePeer::ConnectChannel(uint16_t psm) {
  std::vector<ProfileDriverDevice::Completion> done;
  uint16_t id = 0;
  {
    std::lock_guard<std::mutex> lock(device_->mutex_);
    id = device_->ChannelIdForLocked(psm);
    (psm == QEV_PSM_AVDTP ? device_->incoming_avdtp_ : device_->incoming_l2cap_).push_back(id);
    uint8_t data[2];
    bytes::StoreLe16(data, psm);
    device_->QueueEventLocked(QEV_L2CAP_EVT_INCOMING_CON_REQ, id, data, 2, &done);
  }
  device_->CompleteAll(done);
  return id;
}

uint16_t ProfilePeer::ConnectAudioChannel(ChannelKind kind) {
  std::vector<ProfileDriverDevice::Completion> done;
  uint16_t id = 0;
  {
    std::lock_guard<std::mutex> lock(device_->mutex_);
    id = device_->NewChannelIdLocked();
    uint8_t data[1] = {static_cast<uint8_t>(kind == ChannelKind::AudioMedia ? 1 : 0)};
    // The connect event is queued before the accept is looked for, so when both can complete now
    // the event comes first in the list.
    device_->QueueEventLocked(QEV_AUD_EVT_CONNECT_REQUEST, id, data, 1, &done);
    std::pair<ChannelKind, std::shared_ptr<Request>> accept;
    if (TakeIf(
            device_->audio_accepts_, [&](const auto& p) { return p.first == kind; }, &accept)) {
      // A profile already waiting for this kind gets the channel open at once; otherwise the offer
      // is kept, unopened, until a matching accept arrives.
      device_->ChannelOpenedLocked(id, kind);
      bytes::StoreLe16(accept.second->output().data(), id);
      done.push_back({accept.second, STATUS_SUCCESS, accept.second->output_length()});
    } else {
      device_->incoming_audio_.emplace_back(kind, id);
    }
  }
  device_->CompleteAll(done);
  return id;
}

std::optional<ChannelData> ProfilePeer::WaitData(Millis bound) {
  std::unique_lock<std::mutex> lock(device_->mutex_);
  if (!device_->changed_.wait_for(lock, bound, [&] { return !device_->written_.empty(); })) {
    return std::nullopt;
  }
  ChannelData data = std::move(device_->written_.front());
  device_->written_.pop_front();
  return data;
}

// False means the data is too long or the channel is not open. True means it was taken, even if
// the filter swallowed it or no request has read it yet.
bool ProfilePeer::SendData(uint16_t channel, const std::vector<uint8_t>& bytes) {
  std::vector<ProfileDriverDevice::Completion> done;
  std::shared_ptr<avrcp_filter_path::FilterPath> path;
  {
    std::lock_guard<std::mutex> lock(device_->mutex_);
    if (bytes.size() > QEV_L2CAP_MAX_DATA || device_->open_channels_.count(channel) == 0)
      return false;
    // The endpoint is shown the packet as the peer sent it, before the filter can change or drop
    // it.
    device_->SignallingLocked(bt_audio_endpoint::AudioEndpoint::Side::Peer, channel, bytes);
    path = device_->filter_path_;
    if (!path) {
      device_->QueueEventLocked(QEV_L2CAP_EVT_READ, channel, bytes.data(),
                                static_cast<uint32_t>(bytes.size()), &done);
    }
  }
  // Receive runs without the lock, on a copied pointer that keeps the path alive, and the lock is
  // taken again to queue the outcome.
  if (path) {
    // Through the filter, what reaches the profile may be nothing.
    const std::vector<uint8_t> received = path->Receive(channel, bytes);
    // Just a packet that the filter emptied is dropped here; one that was empty from the start
    // still produces a read event.
    if (received.empty() && !bytes.empty()) return true;
    std::lock_guard<std::mutex> lock(device_->mutex_);
    device_->QueueEventLocked(QEV_L2CAP_EVT_READ, channel, received.data(),
                              static_cast<uint32_t>(received.size()), &done);
  }
  device_->CompleteAll(done);
  return true;
}

void ProfilePeer::SendEvent(uint16_t event, uint16_t channel, const std::vector<uint8_t>& data) {
  std::vector<ProfileDriverDevice::Completion> done;
  {
    std::lock_guard<std::mutex> lock(device_->mutex_);
    // Longer data is cut to the maximum without notice, which keeps the record within bounds. The
    // channel is not checked, so events can be sent for ids that are not open, unlike SendData.
    uint32_t length = static_cast<uint32_t>(std::min<size_t>(data.size(), QEV_L2CAP_MAX_DATA));
    device_->QueueEventLocked(event, channel, data.data(), length, &done);
  }
  device_->CompleteAll(done);
}

void ProfilePeer::CloseChannel(uint16_t channel) {
  std::vector<ProfileDriverDevice::Completion> done;
  {
    std::lock_guard<std::mutex> lock(device_->mutex_);
    // An id that is not open queues nothing, so closing twice gives the profile one disconnect
    // event.
    if (device_->open_channels_.erase(channel) == 0) return;
    device_->QueueEventLocked(QEV_L2CAP_EVT_DISCONNECT, channel, nullptr, 0, &done);
  }
  device_->CompleteAll(done);
}

// The packet is passed on exactly as given, with no check of its header, and is kept until a read
// takes it. SendSideband builds a well-formed one.
void ProfilePeer::SendSidebandPacket(const std::vector<uint8_t>& packet) {
  std::vector<ProfileDriverDevice::Completion> done;
  {
    std::lock_guard<std::mutex> lock(device_->mutex_);
    device_->sideband_packets_.push_back(packet);
    device_->MatchSidebandLocked(&done);
  }
  device_->CompleteAll(done);
}

void ProfilePeer::SendSideband(uint32_t command, const std::vector<uint8_t>& sound) {
  // The vector starts zeroed, so header bytes outside the two fields stay 0. The length field
  // counts the sound alone: 480 bytes of sound give 480 there, in a packet of header size plus
  // 480.
  std::vector<uint8_t> packet(QEV_SIDEBAND_HEADER_SIZE + sound.size());
  bytes::StoreLe32(packet.data(), command);
  bytes::StoreLe32(packet.data() + QEV_SIDEBAND_LENGTH_OFFSET, static_cast<uint32_t>(sound.size()));
  std::copy(sound.begin(), sound.end(), packet.begin() + QEV_SIDEBAND_HEADER_SIZE);
  SendSidebandPacket(packet);
}

// Fails the oldest waiting read and leaves the others pending. Returns false when no read is
// waiting, in which case nothing is remembered for a later one.
bool ProfilePeer::FailSidebandRead() {
  std::shared_ptr<Request> r;
  {
    std::lock_guard<std::mutex> lock(device_->mutex_);
    if (device_->sideband_reads_.empty()) return false;
    r = device_->sideband_reads_.front();
    device_->sideband_reads_.pop_front();
  }
  r->Complete(STATUS_UNSUCCESSFUL, 0);
  return true;
}

size_t ProfilePeer::PendingSidebandReads() const {
  std::lock_guard<std::mutex> lock(device_->mutex_);
  return device_->sideband_reads_.size();
}

// Waits for exactly count reads, not for at least that many; false means the bound passed first.
bool ProfilePeer::WaitPendingSidebandReads(size_t count, Millis bound) {
  std::unique_lock<std::mutex> lock(device_->mutex_);
  return device_->changed_.wait_for(lock, bound,
                                    [&] { return device_->sideband_reads_.size() == count; });
}

bool ProfilePeer::IsChannelOpen(uint16_t channel) const {
  std::lock_guard<std::mutex> lock(device_->mutex_);
  return device_->open_channels_.count(channel) != 0;
}

bool ProfilePeer::WaitChannelOpen(uint16_t channel, Millis bound) {
  std::unique_lock<std::mutex> lock(device_->mutex_);
  return device_->changed_.wait_for(lock, bound,
                                    [&] { return device_->open_channels_.count(channel) != 0; });
}

std::set<uint16_t> ProfilePeer::RegisteredPsms() const {
  std::lock_guard<std::mutex> lock(device_->mutex_);
  return device_->psms_;
}

std::optional<uint32_t> ProfilePeer::SampleRate() const {
  std::lock_guard<std::mutex> lock(device_->mutex_);
  return device_->sample_rate_;
}

std::vector<uint8_t> ProfilePeer::Configuration() const {
  std::lock_guard<std::mutex> lock(device_->mutex_);
  return device_->configuration_;
}

std::shared_ptr<ProfileDriverDevice> AddProfileInterface(const std::wstring& class_guid,
                                                         const std::wstring& path, uint64_t address,
                                                         std::u16string name,
                                                         const std::wstring& friendly_name) {
  auto device = std::make_shared<ProfileDriverDevice>(address, std::move(name));
  // The device is handed to the registry as well as to the caller, who uses it to reach the peer
  // side. If registration fails, the caller gets null.
  if (devio::RegisterInterface(class_guid, path, device, friendly_name) != 0) return nullptr;
  return device;
}

}  // namespace plat::bt_profile_driver
