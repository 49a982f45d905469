// AvdtpProtocol: the AVDTP signalling layer of one remote device, on L2CAP
// PSM 0x19, in the sink role. It derives from Profile, whose device controls
// reach the outside profile driver that owns the channels; this layer sees
// them only as channel numbers (0 or 1; 2 is none) handed back in
// completions and events.
//
// What it holds: the control (signalling) and media channel numbers, the
// stream state and its machine, the remote stream end points, the local codec
// elements and the configuration chosen from them, and the transaction
// labels. What it does: brings itself up and down (PSM registration, SEID
// range), connects and disconnects, builds, sends and rejects signalling
// packets, checks every received packet (packet type, length per signal and
// message type, signal) before a handler sees it, and follows the driver's
// channel completions and events.
//
// The per-signal procedures plug in through the protected hooks
// AvdtpReceivedCommand/Response/Reject, AvdtpDiscoverRequest and
// AvdtpAbortRequest: the device as acceptor of the phone's commands
// (avdtp_acceptor.cpp) and as initiator with the phone's answers
// (avdtp_initiator.cpp), both altered by the qualification switch of
// a2dp_test_case.h. The stream-state callbacks AvdtpEvent* are for the A2DP
// sink to follow the stream.
//
// Threads and locks: one recursive mutex (m_lock) guards every field below
// it; each operation holds it from entry to exit, device controls included,
// and operations call each other freely on one thread. Entries come from the
// owner's commands and from the profile's completion handler
// (DeviceIoControlHandler, one completion at a time), which takes no lock of
// its own: the operations it calls take m_lock. The stream-state callbacks
// run under m_lock. A derived profile takes its own lock before m_lock.
//
// Results are HRESULT-style: 0, 0x80004005 (failure, also when the layer is
// not initialised), 0x80070057 (invalid argument or refused), 0x8007000E.
// The trace texts are fixed texts that log filters and tools match.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "win_audio/bin/qev_audio_srv/a2dp/a2dp_names.h"
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_codec.h"
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_packet.h"
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_sep.h"
#include "win_audio/bin/qev_audio_srv/a2dp/seid_generator.h"
#include "win_audio/bin/qev_audio_srv/device/profile.h"

// True for an HRESULT-style failure (the top bit set).
inline bool AvdtpFailed(uint32_t result) { return (result & 0x80000000u) != 0; }

class AvdtpProtocol : public Profile {
 public:
  static constexpr uint16_t kNoChannel = 2;
  static constexpr uint8_t kNoSeid = 0xFF;
  static constexpr uint16_t kMinVersion = 0x0100;
  static constexpr uint16_t kMaxVersion = 0x0103;

  AvdtpProtocol(const std::wstring& devicePath,
                plat::devio::NotificationRecipient* notifyRecipient);
  ~AvdtpProtocol() override;

  // ---- Profile ----
  using Profile::Initialize;
  // Profile::Initialize with an empty UUID, then AvdtpInitialize (single rate).
  virtual bool Initialize();
  bool Initialized() const override;
  // AvdtpDestroy when initialised, then Profile::Shutdown.
  void Shutdown() override;
  // Refuses an invalid bus event; ignores a valid one.
  void EventHandler(const Event* event) override;
  // HandleDeviceIoControl; the packet is freed on return.
  void DeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket> packet) override;

  // ---- Life cycle and connection ----
  uint32_t AvdtpInitialize(bool dualRate);
  void AvdtpDestroy();
  uint32_t AvdtpConnect();
  uint32_t AvdtpDisconnect();
  bool AvdtpIsConnected();
  AvdtpState AvdtpGetState();

  // ---- Packets ----
  // The next transaction label: 0..14, then 0 again.
  uint8_t AvdtpGetTransactionId();
  // A zero-filled packet of `length` bytes headed with the signal, the
  // message type and the next label; the caller fills bytes 2 onwards.
  uint32_t AvdtpCreateCommand(uint8_t signal, uint8_t messageType, std::vector<uint8_t>* packet,
                              uint64_t length);
  uint32_t AvdtpSendCommand(uint16_t channelId, std::span<const uint8_t> packet);
  uint32_t AvdtpDestroyCommand(std::vector<uint8_t>* packet);
  // Answers a received command with the reject form of its signal.
  uint32_t AvdtpReject(std::span<const uint8_t> command, uint8_t acpSeid, uint8_t error);
  // Checks and dispatches one received message.
  uint32_t AvdtpMessageHandler(const uint8_t* packet, uint64_t length);
  // The shared checks of the command handlers: they send the reject and fail.
  uint32_t AvdtpIsValidState(std::span<const uint8_t> command);
  uint32_t AvdtpIsValidAcpSessionId(std::span<const uint8_t> command, uint8_t acpSeid);

  // ---- Stream state ----
  uint32_t AvdtpSetState(AvdtpState newState);
  bool AvdtpValidStateTransition(AvdtpState newState);

  // ---- Codecs and configuration ----
  bool AvdtpIsSepCompatible(AvdtpSep& sep);
  uint32_t AvdtpInitializeConfiguration();

  // ---- Channels ----
  // The completions of channel requests and the driver's L2CAP events; never
  // frees the packet.
  uint32_t HandleDeviceIoControl(const DeviceIoControlPacket* packet);

  // ---- Acceptor: the phone's commands and this side's answers ----
  // Each handler takes the whole received command (header included), checks
  // the stream state and the ACP SEID (the check sends its own reject) and
  // answers with an accept or one reject. The builders send the accept of
  // the command with `label`; `codecType` is the local SEID (1 SBC, 2 aptX,
  // 3 aptX Low Latency).
  uint32_t AvdtpReceivedDiscoverCommand(std::span<const uint8_t> command);
  uint32_t AvdtpReceivedGetCapabilitiesCommand(std::span<const uint8_t> command);
  uint32_t AvdtpReceivedSetConfigurationCommand(std::span<const uint8_t> command);
  uint32_t AvdtpReceivedGetConfigurationCommand(std::span<const uint8_t> command);
  uint32_t AvdtpReceivedReconfigureCommand(std::span<const uint8_t> command);
  uint32_t AvdtpReceivedOpenCommand(std::span<const uint8_t> command);
  uint32_t AvdtpReceivedStartCommand(std::span<const uint8_t> command);
  uint32_t AvdtpReceivedCloseCommand(std::span<const uint8_t> command);
  uint32_t AvdtpReceivedSuspendCommand(std::span<const uint8_t> command);
  uint32_t AvdtpReceivedAbortCommand(std::span<const uint8_t> command);
  uint32_t AvdtpReceivedSecurityControlCommand(std::span<const uint8_t> command);
  uint32_t AvdtpReceivedGetAllCapabilitiesCommand(std::span<const uint8_t> command);
  uint32_t AvdtpReceivedDelayReportCommand(std::span<const uint8_t> command);
  uint32_t AvdtpDiscoverResponse(uint8_t label);
  uint32_t AvdtpGetCapabilitiesResponse(uint8_t label, uint8_t codecType);
  uint32_t AvdtpGetAllCapabilitiesResponse(uint8_t label, uint8_t codecType);
  uint32_t AvdtpSetConfigurationResponse(uint8_t label);
  uint32_t AvdtpGetConfigurationResponse(uint8_t label, uint8_t codecType);
  uint32_t AvdtpOpenResponse(uint8_t label);
  uint32_t AvdtpStartResponse(uint8_t label);
  uint32_t AvdtpCloseResponse(uint8_t label);
  uint32_t AvdtpSuspendResponse(uint8_t label);
  uint32_t AvdtpAbortResponse(uint8_t label);

  // ---- Initiator: this side's requests and the phone's answers ----
  // A request builds a command with the next label and sends it whatever the
  // stream state; nothing waits for the answer, which the dispatcher hands to
  // the handlers below. The set-up runs as a chain: DISCOVER, one capability
  // request per kept remote end point, SET_CONFIGURATION, OPEN, the media
  // channel. AvdtpDiscoverRequest and AvdtpAbortRequest are the hooks below.
  uint32_t AvdtpGetCapabilitiesRequest(uint8_t seid);
  uint32_t AvdtpGetAllCapabilitiesRequest(uint8_t seid);
  uint32_t AvdtpSetConfigurationRequest();
  uint32_t AvdtpOpenRequest();
  uint32_t AvdtpStartRequest();
  uint32_t AvdtpSuspendRequest();
  uint32_t AvdtpCloseRequest();
  uint32_t AvdtpReceivedDiscoverResponse(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedGetCapabilitiesResponse(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedGetAllCapabilitiesResponse(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedSetConfigurationResponse(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedGetConfigurationResponse(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedReconfigureResponse(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedOpenResponse(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedStartResponse(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedCloseResponse(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedSuspendResponse(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedAbortResponse(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedSecurityControlResponse(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedDelayReportResponse(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedDiscoverReject(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedGetCapabilitiesReject(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedSetConfigurationReject(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedGetConfigurationReject(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedReconfigureReject(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedOpenReject(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedStartReject(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedCloseReject(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedSuspendReject(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedAbortReject(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedSecurityControlReject(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedGetAllCapabilitiesReject(std::span<const uint8_t> message);
  uint32_t AvdtpReceivedDelayReportReject(std::span<const uint8_t> message);

  // ---- Read-outs (traces, the A2DP sink, tests) ----
  uint16_t ControlChannelId();
  uint16_t MediaChannelId();
  uint8_t LocalSeid();
  uint8_t RemoteSeid();
  uint16_t AvdtpVersion();
  uint32_t SampleRate();
  A2dpCodecSelection ConfiguredCodec();
  // The layer's copy of a codec's element (SBC, APTX or APTXLL).
  std::vector<uint8_t> CodecElement(A2dpCodecSelection codec);
  // The remote end points, ordered by SEID.
  std::map<uint8_t, AvdtpSep>& RemoteSeps() { return m_remoteSeps; }

 protected:
  // Stream-state callbacks, with the previous state; a failure makes the
  // change revert. The base ones trace (and IDLE clears the SEIDs).
  virtual uint32_t AvdtpEventAborting(AvdtpState previous);
  virtual uint32_t AvdtpEventClosing(AvdtpState previous);
  virtual uint32_t AvdtpEventConfigured(AvdtpState previous);
  virtual uint32_t AvdtpEventIdle(AvdtpState previous);
  virtual uint32_t AvdtpEventOpen(AvdtpState previous);
  virtual uint32_t AvdtpEventStreaming(AvdtpState previous);
  // Every received message, before it is checked.
  virtual uint32_t AvdtpEventReceivedMessage(const uint8_t* packet, uint64_t length);

  // Procedure hooks, called with m_lock held once the packet passed the
  // header and length rules of its signal and message type. The base ones
  // hand the packet to the signal's handler above.
  virtual uint32_t AvdtpReceivedCommand(AvdtpSignal signal, std::span<const uint8_t> packet);
  virtual uint32_t AvdtpReceivedResponse(AvdtpSignal signal, std::span<const uint8_t> packet);
  virtual uint32_t AvdtpReceivedReject(AvdtpSignal signal, std::span<const uint8_t> packet);
  // The initiator's DISCOVER (after this side's control channel came up in
  // IDLE) and ABORT (after a reject in the set-up chain, a failed
  // configuration, or a general reject with a remote SEID in use). ABORT
  // names the remote SEID (0xFC when there is none); the phone's accept
  // moves the stream.
  virtual uint32_t AvdtpDiscoverRequest();
  virtual uint32_t AvdtpAbortRequest();

  // "%s AVDTP layer is uninitialized\n" and false when not initialised.
  bool CheckInitialized(const char* name);
  void TraceStateLine(const char* name);

  mutable std::recursive_mutex m_lock;

 private:
  uint32_t SendGeneralReject(std::span<const uint8_t> command);
  uint32_t HandleGeneralReject(const char* name);
  uint32_t RouteMessage(const char* name, std::span<const uint8_t> packet);
  uint32_t HandleChannelCompletion(const char* name, const DeviceIoControlPacket& packet);
  uint32_t HandleL2capEvent(const char* name, const DeviceIoControlPacket& packet);
  bool HoldEarlyPacket(const char* name, uint16_t channel, const uint8_t* data, uint32_t length);
  void HandleEarlyPackets(const char* name, uint16_t channel);
  uint32_t HandleIncomingConnection();
  uint32_t HandleDisconnect(const char* name, uint16_t channel);
  uint32_t RunStateCallback(AvdtpState previous, AvdtpState next);
  uint32_t ChooseRemoteSep(A2dpCodecSelection* codec, uint8_t* remote_seid);
  uint32_t NarrowConfiguration(A2dpCodecSelection codec, const std::vector<uint8_t>& remote);
  uint32_t FillLocalElements(bool traceFailures);
  void ResetFields();

  // ---- Shared by the procedures ----
  enum class SeidCheck { kNone, kAcp, kList };
  // Runs with the packet's label once the packet exists; a failure stops
  // the send.
  using BeforeSend = std::function<uint32_t(uint8_t label)>;
  // An initialised layer and a message of at least `minimum` bytes.
  uint32_t CheckMessage(const char* name, std::span<const uint8_t> message, size_t minimum);
  // The state check, then the ACP SEID check(s); each sends its own reject.
  uint32_t CheckCommand(const char* name, std::span<const uint8_t> command, SeidCheck seids);
  // Both checks, then `answer`, whose failure is traced with `failure`.
  uint32_t RunCommand(const char* name, std::span<const uint8_t> command, size_t minimum,
                      SeidCheck seids, const char* failure,
                      const std::function<uint32_t()>& answer);
  // Creates a packet of `signal` and `messageType` with `params` after the
  // header, relabels it with `label` (when 0..15), sends it `sends` times on
  // the control channel and frees it.
  uint32_t SendPacket(const char* name, uint8_t signal, uint8_t messageType, int label,
                      std::span<const uint8_t> params, const BeforeSend& beforeSend = {},
                      int sends = 1);
  uint32_t SendCapabilitiesAnswer(const char* name, uint8_t signal, uint8_t label,
                                  uint8_t codecType, std::span<const uint8_t> extra);
  // AvdtpSetState, its failure traced.
  uint32_t EnterState(const char* name, AvdtpState state);
  // START and SUSPEND: the checks, `state`, then the accept; when `state`
  // cannot be entered, BAD_STATE.
  uint32_t RunStreamCommand(const char* name, std::span<const uint8_t> command, AvdtpState state);
  // A change of state, then the 2-byte accept only when it succeeded.
  uint32_t ChangeStateThenAccept(const char* name, AvdtpState state, uint8_t signal, uint8_t label,
                                 bool* changed);
  // CLOSE and ABORT: `via`, the accept when `via` was entered, then IDLE.
  uint32_t PassToIdleAndAccept(const char* name, AvdtpState via, uint8_t signal, uint8_t label,
                               bool* entered);
  uint32_t SetConfigurationAccept(const char* name, uint8_t label, bool* changed);
  // Checks a received MEDIA_CODEC element for local SEID `acpSeid`; 0 or the
  // error code to reject with.
  uint8_t CheckConfiguration(const char* name, uint8_t acpSeid, std::span<const uint8_t> codec);
  // Stores an accepted element, its codec and rate; false when the rate
  // report could not be sent (nothing stored then).
  bool StoreConfiguration(const char* name, uint8_t acpSeid, std::span<const uint8_t> codec);
  // The rate of the configured codec's element, stored and reported.
  uint32_t ReportConfiguredSampleRate(const char* name);
  bool ReportSampleRate(const char* name, uint32_t rate);
  uint32_t SendRequest(const char* name, uint8_t signal, uint8_t seid);
  uint32_t SendCapabilityRequest(const char* name, uint8_t signal, uint8_t seid, bool withSeid);
  // Probes the first remote end point still without capabilities, or when
  // none is left, sends SET_CONFIGURATION.
  uint32_t ProbeOrConfigure(const char* name, bool forceGetCapabilities);
  uint32_t StoreCapabilities(const char* name, AvdtpSep& sep, std::span<const uint8_t> elements);
  uint32_t AbortAfterReject(const char* name);
  uint32_t CloseMediaAndEnterIdle(const char* name, AvdtpState via);
  AvdtpSep* SepOfLabel(uint8_t label);

  // How the probing of one remote end point went (kept beside m_remoteSeps).
  struct ProbeState {
    bool allCapabilitiesRejected = false;  // ask with GET_CAPABILITIES from now on
    uint8_t emptyAnswers = 0;              // answers that held no element
  };
  static constexpr uint8_t kEmptyAnswersToGiveUp = 2;

  // Guarded by m_lock.
  bool m_initialized = false;
  bool m_dualRate = false;
  bool m_sinkRole = false;
  std::array<uint8_t, avdtp::kAptXElementSize> m_aptXElement{};
  bool m_aptXFound = false;
  std::array<uint8_t, avdtp::kAptXLLElementSize> m_aptXLLElement{};
  bool m_aptXLLFound = false;
  A2dpCodecSelection m_configuredCodec = A2DP_CODEC_NONE;
  A2dpCodecSelection m_preferredCodec = A2DP_CODEC_NONE;
  std::array<uint8_t, avdtp::kSbcElementSize> m_sbcElement{};
  bool m_sbcFound = false;
  uint32_t m_samplingFrequencyBits = 0;
  uint32_t m_sampleRate = 44100;
  uint16_t m_controlChannelId = kNoChannel;
  uint16_t m_mediaChannelId = kNoChannel;
  // Signalling that arrived before its channel's accept completed (the
  // receive was asked for first, so its completion can come first); handled
  // once that channel becomes the control channel. At most kEarlyPackets.
  static constexpr size_t kEarlyPackets = 4;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> m_earlyPackets;
  uint64_t m_deviceId = 0;
  AvdtpState m_streamState = AVDTP_STATE_INVALID;
  uint8_t m_localSeid = kNoSeid;
  uint8_t m_remoteSeid = kNoSeid;
  std::map<uint8_t, AvdtpSep> m_remoteSeps;
  std::map<uint8_t, ProbeState> m_probes;
  uint16_t m_avdtpVersion = kMinVersion;
  SeidRange m_seidRange{0, SeidRange::kMaxSeid};
  uint8_t m_transactionLabel = 0xFF;
};
