// The outside Bluetooth profile driver behind a remote device's profile
// interface, simulated: a devio device object that answers the address, name
// and version queries and carries L2CAP channels, data and audio channels
// to an in-memory peer in the simulated air.
//
// The peer side (ProfilePeer) is driven directly by tests or by the peer
// simulator: it sees channel requests and written data and sends data and
// events back, which complete the profile's pending receive requests in order.
//
// A peer in another process (tools/peer_sim) reaches the driver over the
// air's Unix sockets: while PSM 0x19 (AVDTP) or 0x17 (AVCTP) is registered
// and the air's directory exists, the driver listens at
// air/l2cap-<12 hex digits of the address> (0x19) or at the same name ending
// in "-avctp" (0x17; see L2capSocketPath), so the audio and remote-control
// interfaces of one phone each serve their own, for one connection at a time,
// of SOCK_SEQPACKET messages:
//   'O' psm(2)           the peer opens a channel -> 'A' channel(2) once the
//                        profile accepted it, 'R' channel(2) when it did not
//   'D' channel(2) bytes the peer sends data on a channel
//   'C' channel(2)       the peer closes a channel
//   'Q' psm(2)           (to the peer) the profile asks for a channel to PSM,
//                        an L2CAP or an audio (AVDTP) one (also sent on
//                        connection for requests made before)
//   'K' psm(2) mtu(2)    the peer accepts the oldest such request ->
//                        'A' channel(2), or 'R' 0 when none is waiting
//   'S' packet           the peer sends a sideband packet (the layout of
//                        QEV_IOCTL_AUDIO_READ_SIDEBAND's output, at most
//                        QEV_SIDEBAND_PACKET_SIZE bytes)
//   'W' channel(2) bytes (to the peer) the profile wrote on a channel
// While such a peer is connected the profile's writes go to it instead of
// WaitData. Numbers are little-endian.
//
// When a filter of remote-control stacks is installed
// (platform/bt/avrcp_stack_filter.h), the first registration of PSM 0x17
// gives the device the stack of its remote-control service with the filter
// above it (platform/sim/avrcp_filter_path.h): from then on the data of its
// L2CAP channels pass through the filter both ways, and frames the filter
// sends of its own reach the peer like the profile's writes. Nothing changes
// while no filter is installed.
//
// The controls and record layouts are those of
// platform/interfaces/bt_profile_driver.h.
//
// Behind a remote audio source's interface the driver is also the audio
// driver that owns the device's audio endpoint (ServeAudioEndpoint,
// platform/sim/bt_audio_endpoint.h): it watches the AVDTP signalling
// channel (the channel last opened as an audio control channel) for an
// accepted aptX configuration.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/interfaces/bt_profile_driver.h"
#include "platform/os/devio.h"
#include "platform/os/registry.h"
#include "platform/os/unique_fd.h"
#include "platform/sim/bt_audio_endpoint.h"

namespace plat::avrcp_filter_path {
class FilterPath;
}

namespace plat::bt_profile_driver {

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
  // the profile answers with a create-channel response that accepts it. On
  // PSM 0x19 (AVDTP) the profile answers with an audio accept of the kind it
  // wants (control or media) instead, which takes the oldest such offer: an
  // accept flag of 0 refuses it.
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

  // Sideband sound: completes the oldest pending sideband read with the
  // packet (queued until a read is there); the driver returns the packet's
  // bytes, at most a whole packet.
  void SendSidebandPacket(const std::vector<uint8_t>& packet);
  // A packet of a command and, for command 0, its sound bytes.
  void SendSideband(uint32_t command, const std::vector<uint8_t>& sound = {});
  // Completes the oldest pending sideband read with a failure; false when none waits.
  bool FailSidebandRead();
  size_t PendingSidebandReads() const;
  // Waits until `count` sideband reads are pending.
  bool WaitPendingSidebandReads(size_t count, Millis bound = std::chrono::seconds(10));

  bool IsChannelOpen(uint16_t channel) const;
  // Waits until the profile has opened (accepted) the channel.
  bool WaitChannelOpen(uint16_t channel, Millis bound = std::chrono::seconds(10));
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
  // Test knob: the next device control with this code fails at once.
  void FailNextControl(uint32_t code);

  // Publishes the remote's audio endpoint in `store` under `description` and
  // raises its aptX-in-use event on each accepted aptX configuration, until
  // WithdrawAudioEndpoint (or the device's end) withdraws it.
  void ServeAudioEndpoint(std::shared_ptr<registry::Store> store, const std::string& description);
  void WithdrawAudioEndpoint();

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
  // One device control being dispatched; its completion is collected in
  // `done` and delivered once the mutex is released.
  struct Call {
    const std::shared_ptr<devio::Request>& request;
    const std::vector<uint8_t>& in;
    std::vector<uint8_t>& out;
    std::vector<Completion>* done;
    void Finish(int32_t status, uint32_t information) {
      done->push_back({request, status, information});
    }
  };

  // One handler per control; called with mutex_ held.
  void GetDeviceAddressLocked(Call& call);
  void GetSdpAttributeVersionLocked(Call& call);
  void GetLocalizedNameLocked(Call& call);
  void RegisterPsmLocked(Call& call);
  void UnregisterPsmLocked(Call& call);
  void CreateChannelLocked(Call& call, ChannelKind kind);
  void CreateChannelResponseLocked(Call& call);
  void CloseChannelLocked(Call& call);
  void WriteLocked(Call& call);
  void ReceiveEventLocked(Call& call);
  void AcceptAudioChannelLocked(Call& call, ChannelKind kind);
  void SetConfigurationLocked(Call& call);
  void SampleRateChangedLocked(Call& call);
  void ReadSidebandLocked(Call& call);
  // Pairs queued sideband packets with pending reads; called with mutex_ held.
  void MatchSidebandLocked(std::vector<Completion>* out);

  void CompleteAll(std::vector<Completion>& completions);
  // Pairs queued events with pending receive requests; called with mutex_ held.
  void MatchEventsLocked(std::vector<Completion>* out);
  void QueueEventLocked(uint16_t event, uint16_t channel, const uint8_t* data, uint32_t length,
                        std::vector<Completion>* out);
  // The filtered AVRCP path (see the top of this file); each called without mutex_.
  void AttachAvrcpFilter(const std::shared_ptr<devio::Request>& request);
  bool WriteThroughFilter(const std::shared_ptr<devio::Request>& request);
  // Bytes for the peer on a channel: to a peer in another process, else to WaitData.
  void DeliverWrittenLocked(uint16_t channel, std::vector<uint8_t> bytes);
  // Serving a peer in another process (see the top of this file).
  void StartUnixServerLocked(uint16_t psm);
  // Tells a connected peer in another process of a channel request ('Q').
  void OfferChannelRequestLocked(uint16_t psm);
  void StopUnixServer();
  void ServeUnix(int listen_fd, int wake_fd);
  void ServeUnixClient(int fd, int wake_fd);

  uint16_t NewChannelIdLocked();
  // A channel of `kind` is open; an audio control channel carries AVDTP
  // signalling.
  void ChannelOpenedLocked(uint16_t id, ChannelKind kind);
  // Signalling that `from` sent on `channel`, shown to the audio endpoint.
  void SignallingLocked(bt_audio_endpoint::AudioEndpoint::Side from, uint16_t channel,
                        std::span<const uint8_t> packet);
  // AVDTP channels are numbered 0 and 1, the lowest one neither open nor
  // offered; a third gets an ordinary id.
  uint16_t NewAvdtpChannelIdLocked() const;
  uint16_t ChannelIdForLocked(uint16_t psm);

  const uint64_t address_;
  const std::u16string name_;
  const uint16_t avdtp_version_;
  ProfilePeer peer_{this};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint32_t address_reply_length_ = 8;
  std::set<uint32_t> fail_next_;  // codes of controls that fail once
  std::set<uint16_t> psms_;
  std::set<uint16_t> open_channels_;
  uint16_t next_channel_ = 0x40;
  std::deque<std::shared_ptr<devio::Request>> receives_;
  std::deque<std::vector<uint8_t>> events_;  // records waiting for a receive request
  std::deque<PendingChannel> channel_requests_;
  std::deque<uint16_t> incoming_l2cap_;  // channel ids offered by the peer
  std::deque<uint16_t> incoming_avdtp_;  // the same on PSM 0x19
  std::deque<std::shared_ptr<devio::Request>> channel_responses_;
  std::deque<std::pair<ChannelKind, uint16_t>> incoming_audio_;
  std::deque<std::pair<ChannelKind, std::shared_ptr<devio::Request>>> audio_accepts_;
  std::deque<ChannelData> written_;
  std::deque<std::shared_ptr<devio::Request>> sideband_reads_;
  std::deque<std::vector<uint8_t>> sideband_packets_;  // waiting for a read
  std::optional<uint32_t> sample_rate_;
  std::vector<uint8_t> configuration_;
  std::shared_ptr<avrcp_filter_path::FilterPath> filter_path_;  // set once, never cleared
  std::unique_ptr<bt_audio_endpoint::AudioEndpoint> endpoint_;  // behind an audio source only
  std::optional<uint16_t> signalling_channel_;
  int unix_client_fd_ = -1;         // the connected peer, -1 for none
  bool unix_stop_pending_ = false;  // PSM 0x19 went: stop once mutex_ is released

  std::mutex unix_mutex_;  // guards the server's start and stop, and the fields below
  std::thread unix_thread_;
  UniqueFd unix_listen_fd_;
  UniqueFd unix_wake_read_;  // the server thread's stop signal
  UniqueFd unix_wake_write_;
  std::string unix_path_;
};

// Where a peer in another process reaches the driver of `address` that
// serves `psm` (see the top of this file).
std::string L2capSocketPath(uint64_t address, uint16_t psm);

// Creates a profile driver device for a remote device and registers it as the
// interface path of the class. Returns the device (its Peer() plays the remote).
std::shared_ptr<ProfileDriverDevice> AddProfileInterface(const std::wstring& class_guid,
                                                         const std::wstring& path, uint64_t address,
                                                         std::u16string name,
                                                         const std::wstring& friendly_name = L"");

}  // namespace plat::bt_profile_driver
