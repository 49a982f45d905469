// The outside Bluetooth profile driver behind a remote device's profile
// interface, simulated: a devio device object that answers the address, name
// and version queries and carries L2CAP channels, data and audio channels
// to an in-memory peer in the simulated air.
//
// The peer side (ProfilePeer) is driven directly by tests or by the peer
// simulator: it sees channel requests and written data and sends data and
// events back, which complete the profile's pending receive requests in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/os/devio.h"

namespace plat::bt_profile_driver {

// Control codes.
inline constexpr uint32_t QEV_IOCTL_GET_DEVICE_ADDRESS = 0x22341C;
inline constexpr uint32_t QEV_IOCTL_GET_SDP_ATTRIBUTE_VERSION = 0x223424;
inline constexpr uint32_t QEV_IOCTL_GET_LOCALIZED_NAME = 0x223428;
inline constexpr uint32_t QEV_IOCTL_AUDIO_SET_CONFIGURATION = 0x223684;
inline constexpr uint32_t QEV_IOCTL_AUDIO_CREATE_CONTROL_CHANNEL = 0x223690;
inline constexpr uint32_t QEV_IOCTL_AUDIO_CREATE_MEDIA_CHANNEL = 0x223694;
inline constexpr uint32_t QEV_IOCTL_AUDIO_ACCEPT_CONTROL_CHANNEL = 0x223698;
inline constexpr uint32_t QEV_IOCTL_AUDIO_ACCEPT_MEDIA_CHANNEL = 0x22369C;
inline constexpr uint32_t QEV_IOCTL_AUDIO_SAMPLE_RATE_CHANGED = 0x2236A0;
inline constexpr uint32_t QEV_IOCTL_L2CAP_RECEIVE_EVENT = 0x223800;
inline constexpr uint32_t QEV_IOCTL_L2CAP_REGISTER_PSM = 0x223804;
inline constexpr uint32_t QEV_IOCTL_L2CAP_UNREGISTER_PSM = 0x223808;
inline constexpr uint32_t QEV_IOCTL_L2CAP_CREATE_CHANNEL = 0x22380C;
inline constexpr uint32_t QEV_IOCTL_L2CAP_CLOSE_CHANNEL = 0x223810;
inline constexpr uint32_t QEV_IOCTL_L2CAP_CREATE_CHANNEL_RESPONSE = 0x223814;
inline constexpr uint32_t QEV_IOCTL_L2CAP_WRITE = 0x223818;

// Record sizes and offsets.
inline constexpr uint32_t kRecordSize = 1008;
inline constexpr uint32_t kMaxRecordData = 1000;
inline constexpr uint32_t kRecordLengthOffset = 1004;
inline constexpr uint32_t kWriteDataOffset = 2;
inline constexpr uint32_t kEventDataOffset = 4;
inline constexpr uint32_t kNameSize = 496;
inline constexpr uint32_t kAudioConfigurationSize = 88;
inline constexpr uint32_t kSampleRateInputSize = 28;

// Events of the receive record.
inline constexpr uint16_t QEV_L2CAP_EVT_INCOMING_CON_REQ = 1;
inline constexpr uint16_t QEV_L2CAP_EVT_DISCONNECT = 2;
inline constexpr uint16_t QEV_L2CAP_EVT_READ = 3;
inline constexpr uint16_t QEV_AUD_EVT_CONNECT_REQUEST = 4;
inline constexpr uint16_t QEV_AUD_EVT_DISCONNECT_REQUEST = 5;
inline constexpr uint16_t QEV_AUD_EVT_STREAM_STATE_CHANGED = 6;

// Little-endian helpers for the records.
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

enum class ChannelKind { L2cap, AudioControl, AudioMedia };

// A channel the profile asked for, waiting for the peer's answer.
struct ChannelRequest {
  ChannelKind kind = ChannelKind::L2cap;
  uint16_t psm = 0;
};

// Bytes the profile wrote on a channel.
struct ChannelData {
  uint16_t channel = 0;
  std::vector<uint8_t> bytes;
};

class ProfileDriverDevice;

// The remote device in the simulated air, as its driver sees it.
class ProfilePeer {
 public:
  using Millis = std::chrono::milliseconds;

  // Channel requests of the profile (create channel, audio create), oldest first.
  std::optional<ChannelRequest> WaitChannelRequest(Millis bound = std::chrono::seconds(10));
  // Answers the oldest channel request: accepted with a new channel id (returned)
  // and the MTU, or refused (0 returned).
  uint16_t AcceptChannel(uint16_t mtu = 672);
  void RejectChannel();

  // The peer opens an L2CAP channel towards the profile: an incoming
  // connection event with a new channel id (returned); the channel opens when
  // the profile answers with a create-channel response that accepts it.
  uint16_t ConnectChannel(uint16_t psm);
  // The peer opens an audio channel: an audio connect event; an accept
  // request of that kind completes with the channel id (returned).
  uint16_t ConnectAudioChannel(ChannelKind kind);

  // Data the profile wrote, oldest first.
  std::optional<ChannelData> WaitData(Millis bound = std::chrono::seconds(10));
  // Sends data to the profile on an open channel (a read event); false when
  // the channel is not open or the data are longer than a record holds.
  bool SendData(uint16_t channel, const std::vector<uint8_t>& bytes);
  // Sends a raw event record (disconnects, audio events).
  void SendEvent(uint16_t event, uint16_t channel, const std::vector<uint8_t>& data);
  // Closes a channel from the peer's side (a disconnect event).
  void CloseChannel(uint16_t channel);

  bool IsChannelOpen(uint16_t channel) const;
  std::set<uint16_t> RegisteredPsms() const;
  std::optional<uint32_t> SampleRate() const;
  std::vector<uint8_t> Configuration() const;

 private:
  friend class ProfileDriverDevice;
  explicit ProfilePeer(ProfileDriverDevice* device) : device_(device) {}
  ProfileDriverDevice* device_;
};

class ProfileDriverDevice : public devio::DeviceObject,
                            public std::enable_shared_from_this<ProfileDriverDevice> {
 public:
  ProfileDriverDevice(uint64_t address, std::u16string name, uint16_t avdtp_version = 0x0103);
  ~ProfileDriverDevice() override;

  ProfilePeer& Peer() { return peer_; }
  uint64_t address() const { return address_; }

  // Test knobs: answer the address query with this byte count instead of 8.
  void SetAddressReplyLength(uint32_t length);

  void Dispatch(const std::shared_ptr<devio::Request>& request) override;
  void Cancel(const std::shared_ptr<devio::Request>& request) override;

  // Requests the driver holds (tests).
  size_t PendingCount() const;

 private:
  friend class ProfilePeer;
  struct Completion {
    std::shared_ptr<devio::Request> request;
    int32_t status;
    uint32_t information;
  };
  struct PendingChannel {
    std::shared_ptr<devio::Request> request;
    ChannelRequest what;
  };

  void CompleteAll(std::vector<Completion>& completions);
  // Pairs queued events with pending receive requests; called with mutex_ held.
  void MatchEventsLocked(std::vector<Completion>* out);
  void QueueEventLocked(uint16_t event, uint16_t channel, const uint8_t* data, uint32_t length,
                        std::vector<Completion>* out);
  uint16_t NewChannelIdLocked();

  const uint64_t address_;
  const std::u16string name_;
  const uint16_t avdtp_version_;
  ProfilePeer peer_{this};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint32_t address_reply_length_ = 8;
  std::set<uint16_t> psms_;
  std::set<uint16_t> open_channels_;
  uint16_t next_channel_ = 0x40;
  std::deque<std::shared_ptr<devio::Request>> receives_;
  std::deque<std::vector<uint8_t>> events_;  // records waiting for a receive request
  std::deque<PendingChannel> channel_requests_;
  std::deque<uint16_t> incoming_l2cap_;  // channel ids offered by the peer
  std::deque<std::shared_ptr<devio::Request>> channel_responses_;
  std::deque<std::pair<ChannelKind, uint16_t>> incoming_audio_;
  std::deque<std::pair<ChannelKind, std::shared_ptr<devio::Request>>> audio_accepts_;
  std::deque<ChannelData> written_;
  std::optional<uint32_t> sample_rate_;
  std::vector<uint8_t> configuration_;
};

// Creates a profile driver device for a remote device and registers it as the
// interface path of the class. Returns the device (its Peer() plays the remote).
std::shared_ptr<ProfileDriverDevice> AddProfileInterface(const std::wstring& class_guid,
                                                         const std::wstring& path,
                                                         uint64_t address, std::u16string name,
                                                         const std::wstring& friendly_name = L"");

}  // namespace plat::bt_profile_driver
