#include "platform/sim/bt_profile_driver.h"

#include <algorithm>
#include <cstring>

namespace plat::bt_profile_driver {

using devio::Request;

namespace {

std::vector<uint8_t> BuildEventRecord(uint16_t event, uint16_t channel, const uint8_t* data,
                                      uint32_t length) {
  std::vector<uint8_t> record(kRecordSize, 0);
  PutU16(record.data(), event);
  PutU16(record.data() + 2, channel);
  if (length != 0) std::memcpy(record.data() + kEventDataOffset, data, length);
  PutU32(record.data() + kRecordLengthOffset, length);
  return record;
}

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

ProfileDriverDevice::~ProfileDriverDevice() = default;

void ProfileDriverDevice::SetAddressReplyLength(uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  address_reply_length_ = length;
}

size_t ProfileDriverDevice::PendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return receives_.size() + channel_requests_.size() + audio_accepts_.size();
}

void ProfileDriverDevice::CompleteAll(std::vector<Completion>& completions) {
  for (auto& c : completions) c.request->Complete(c.status, c.information);
  completions.clear();
}

uint16_t ProfileDriverDevice::NewChannelIdLocked() {
  uint16_t id = next_channel_++;
  if (next_channel_ == 0) next_channel_ = 0x40;
  return id;
}

void ProfileDriverDevice::QueueEventLocked(uint16_t event, uint16_t channel, const uint8_t* data,
                                           uint32_t length, std::vector<Completion>* out) {
  events_.push_back(BuildEventRecord(event, channel, data, length));
  MatchEventsLocked(out);
}

void ProfileDriverDevice::MatchEventsLocked(std::vector<Completion>* out) {
  while (!events_.empty() && !receives_.empty()) {
    std::shared_ptr<Request> r = receives_.front();
    receives_.pop_front();
    std::memcpy(r->output().data(), events_.front().data(), kRecordSize);
    events_.pop_front();
    out->push_back({r, STATUS_SUCCESS, kRecordSize});
  }
}

void ProfileDriverDevice::Dispatch(const std::shared_ptr<Request>& request) {
  std::vector<Completion> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& in = request->input();
    auto& out = request->output();
    auto finish = [&](int32_t status, uint32_t information) {
      done.push_back({request, status, information});
    };
    if (request->kind() != devio::RequestKind::DeviceControl) {
      finish(STATUS_INVALID_DEVICE_REQUEST, 0);
    } else {
      switch (request->code()) {
        case QEV_IOCTL_GET_DEVICE_ADDRESS:
          if (out.empty()) {
            finish(STATUS_BUFFER_OVERFLOW, 8);
          } else if (out.size() < 8) {
            finish(STATUS_BUFFER_TOO_SMALL, 0);
          } else {
            PutU64(out.data(), address_);
            finish(STATUS_SUCCESS, std::min<uint32_t>(address_reply_length_, request->output_length()));
          }
          break;
        case QEV_IOCTL_GET_SDP_ATTRIBUTE_VERSION:
          if (in.size() != 8 || GetU16(&in[0]) != 0x0004 || GetU16(&in[2]) != 0x0006 ||
              GetU16(&in[4]) != 0x0001 || GetU16(&in[6]) != 0x0019) {
            finish(STATUS_INVALID_PARAMETER, 0);
          } else if (out.size() < 2) {
            finish(STATUS_BUFFER_TOO_SMALL, 0);
          } else {
            PutU16(out.data(), avdtp_version_);
            finish(STATUS_SUCCESS, 2);
          }
          break;
        case QEV_IOCTL_GET_LOCALIZED_NAME: {
          uint32_t count = std::min<uint32_t>(static_cast<uint32_t>(name_.size() * 2),
                                              request->output_length()) & ~1u;
          for (uint32_t i = 0; i < count / 2; ++i) PutU16(out.data() + 2 * i, name_[i]);
          finish(STATUS_SUCCESS, count);
          break;
        }
        case QEV_IOCTL_L2CAP_REGISTER_PSM:
        case QEV_IOCTL_L2CAP_UNREGISTER_PSM:
          if (in.size() < 2) {
            finish(STATUS_BUFFER_TOO_SMALL, 0);
          } else if (request->code() == QEV_IOCTL_L2CAP_REGISTER_PSM) {
            psms_.insert(GetU16(in.data()));
            finish(STATUS_SUCCESS, 0);
          } else {
            finish(psms_.erase(GetU16(in.data())) != 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND, 0);
          }
          changed_.notify_all();
          break;
        case QEV_IOCTL_L2CAP_CREATE_CHANNEL:
        case QEV_IOCTL_AUDIO_CREATE_CONTROL_CHANNEL:
        case QEV_IOCTL_AUDIO_CREATE_MEDIA_CHANNEL: {
          if (in.size() < 2 || out.size() < 4) {
            finish(STATUS_BUFFER_TOO_SMALL, 0);
            break;
          }
          ChannelKind kind = request->code() == QEV_IOCTL_L2CAP_CREATE_CHANNEL ? ChannelKind::L2cap
                             : request->code() == QEV_IOCTL_AUDIO_CREATE_CONTROL_CHANNEL
                                 ? ChannelKind::AudioControl
                                 : ChannelKind::AudioMedia;
          channel_requests_.push_back({request, {kind, GetU16(in.data())}});
          changed_.notify_all();
          break;
        }
        case QEV_IOCTL_L2CAP_CREATE_CHANNEL_RESPONSE: {
          if (in.empty() || out.size() < 4) {
            finish(STATUS_BUFFER_TOO_SMALL, 0);
          } else if (incoming_l2cap_.empty()) {
            finish(STATUS_INVALID_DEVICE_STATE, 0);
          } else {
            uint16_t id = incoming_l2cap_.front();
            incoming_l2cap_.pop_front();
            if (in[0] == 1) {
              open_channels_.insert(id);
              PutU16(out.data(), id);
              PutU16(out.data() + 2, 672);
            }
            finish(STATUS_SUCCESS, request->output_length());
            changed_.notify_all();
          }
          break;
        }
        case QEV_IOCTL_L2CAP_CLOSE_CHANNEL:
          if (in.size() < 2) {
            finish(STATUS_BUFFER_TOO_SMALL, 0);
          } else {
            bool was_open = open_channels_.erase(GetU16(in.data())) != 0;
            finish(was_open ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER, 0);
            changed_.notify_all();
          }
          break;
        case QEV_IOCTL_L2CAP_WRITE: {
          if (in.size() < kRecordSize) {
            finish(STATUS_BUFFER_TOO_SMALL, 0);
            break;
          }
          uint16_t channel = GetU16(in.data());
          uint32_t length = GetU32(in.data() + kRecordLengthOffset);
          if (length > kMaxRecordData) {
            finish(STATUS_INVALID_PARAMETER, 0);
          } else if (open_channels_.count(channel) == 0) {
            finish(STATUS_DEVICE_NOT_CONNECTED, 0);
          } else {
            written_.push_back({channel, std::vector<uint8_t>(in.begin() + kWriteDataOffset,
                                                              in.begin() + kWriteDataOffset + length)});
            changed_.notify_all();
            finish(STATUS_SUCCESS, 0);
          }
          break;
        }
        case QEV_IOCTL_L2CAP_RECEIVE_EVENT:
          if (out.size() < kRecordSize) {
            finish(STATUS_BUFFER_TOO_SMALL, 0);
          } else {
            receives_.push_back(request);
            MatchEventsLocked(&done);
          }
          break;
        case QEV_IOCTL_AUDIO_ACCEPT_CONTROL_CHANNEL:
        case QEV_IOCTL_AUDIO_ACCEPT_MEDIA_CHANNEL: {
          if (in.empty() || out.size() < 2) {
            finish(STATUS_BUFFER_TOO_SMALL, 0);
            break;
          }
          ChannelKind kind = request->code() == QEV_IOCTL_AUDIO_ACCEPT_CONTROL_CHANNEL
                                 ? ChannelKind::AudioControl
                                 : ChannelKind::AudioMedia;
          std::pair<ChannelKind, uint16_t> offered;
          if (TakeIf(incoming_audio_, [&](const auto& p) { return p.first == kind; }, &offered)) {
            open_channels_.insert(offered.second);
            PutU16(out.data(), offered.second);
            finish(STATUS_SUCCESS, request->output_length());
          } else {
            audio_accepts_.emplace_back(kind, request);
          }
          break;
        }
        case QEV_IOCTL_AUDIO_SET_CONFIGURATION:
          if (in.size() < kAudioConfigurationSize) {
            finish(STATUS_BUFFER_TOO_SMALL, 0);
          } else {
            configuration_.assign(in.begin(), in.begin() + kAudioConfigurationSize);
            finish(STATUS_SUCCESS, 0);
          }
          break;
        case QEV_IOCTL_AUDIO_SAMPLE_RATE_CHANGED:
          if (in.size() < 4) {
            finish(STATUS_BUFFER_TOO_SMALL, 0);
          } else {
            sample_rate_ = GetU32(in.data());
            finish(STATUS_SUCCESS, 0);
          }
          break;
        default:
          finish(STATUS_INVALID_DEVICE_REQUEST, 0);
          break;
      }
    }
  }
  CompleteAll(done);
}

void ProfileDriverDevice::Cancel(const std::shared_ptr<Request>& request) {
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto same = [&](const std::shared_ptr<Request>& r) { return r == request; };
    std::shared_ptr<Request> r;
    PendingChannel pc;
    std::pair<ChannelKind, std::shared_ptr<Request>> acc;
    found = TakeIf(receives_, same, &r) ||
            TakeIf(channel_requests_, [&](const PendingChannel& p) { return p.request == request; },
                   &pc) ||
            TakeIf(audio_accepts_, [&](const auto& p) { return p.second == request; }, &acc);
  }
  if (found) request->Complete(STATUS_CANCELLED, 0);
}

// --- the peer ---

std::optional<ChannelRequest> ProfilePeer::WaitChannelRequest(Millis bound) {
  std::unique_lock<std::mutex> lock(device_->mutex_);
  if (!device_->changed_.wait_for(lock, bound, [&] { return !device_->channel_requests_.empty(); })) {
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
    id = device_->NewChannelIdLocked();
    device_->open_channels_.insert(id);
    PutU16(r->output().data(), id);
    if (pc.what.kind == ChannelKind::L2cap) PutU16(r->output().data() + 2, mtu);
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

uint16_t ProfilePeer::ConnectChannel(uint16_t psm) {
  std::vector<ProfileDriverDevice::Completion> done;
  uint16_t id = 0;
  {
    std::lock_guard<std::mutex> lock(device_->mutex_);
    id = device_->NewChannelIdLocked();
    device_->incoming_l2cap_.push_back(id);
    uint8_t data[2];
    PutU16(data, psm);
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
    device_->QueueEventLocked(QEV_AUD_EVT_CONNECT_REQUEST, id, data, 1, &done);
    std::pair<ChannelKind, std::shared_ptr<Request>> accept;
    if (TakeIf(device_->audio_accepts_, [&](const auto& p) { return p.first == kind; }, &accept)) {
      device_->open_channels_.insert(id);
      PutU16(accept.second->output().data(), id);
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

bool ProfilePeer::SendData(uint16_t channel, const std::vector<uint8_t>& bytes) {
  std::vector<ProfileDriverDevice::Completion> done;
  {
    std::lock_guard<std::mutex> lock(device_->mutex_);
    if (bytes.size() > kMaxRecordData || device_->open_channels_.count(channel) == 0) return false;
    device_->QueueEventLocked(QEV_L2CAP_EVT_READ, channel, bytes.data(),
                              static_cast<uint32_t>(bytes.size()), &done);
  }
  device_->CompleteAll(done);
  return true;
}

void ProfilePeer::SendEvent(uint16_t event, uint16_t channel, const std::vector<uint8_t>& data) {
  std::vector<ProfileDriverDevice::Completion> done;
  {
    std::lock_guard<std::mutex> lock(device_->mutex_);
    uint32_t length = static_cast<uint32_t>(std::min<size_t>(data.size(), kMaxRecordData));
    device_->QueueEventLocked(event, channel, data.data(), length, &done);
  }
  device_->CompleteAll(done);
}

void ProfilePeer::CloseChannel(uint16_t channel) {
  std::vector<ProfileDriverDevice::Completion> done;
  {
    std::lock_guard<std::mutex> lock(device_->mutex_);
    if (device_->open_channels_.erase(channel) == 0) return;
    device_->QueueEventLocked(QEV_L2CAP_EVT_DISCONNECT, channel, nullptr, 0, &done);
  }
  device_->CompleteAll(done);
}

bool ProfilePeer::IsChannelOpen(uint16_t channel) const {
  std::lock_guard<std::mutex> lock(device_->mutex_);
  return device_->open_channels_.count(channel) != 0;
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
                                                         const std::wstring& path,
                                                         uint64_t address, std::u16string name,
                                                         const std::wstring& friendly_name) {
  auto device = std::make_shared<ProfileDriverDevice>(address, std::move(name));
  if (devio::RegisterInterface(class_guid, path, device, friendly_name) != 0) return nullptr;
  return device;
}

}  // namespace plat::bt_profile_driver
