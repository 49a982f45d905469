// QEVMiniportWaveCyclic: the wave miniport behind the driver's filter
// "HandsFreeWave". It binds to its port and adapter, owns the service group
// its streams share and the port's event interface, raises the
// jack-information-change event when the link state changes, and creates
// the capture and render streams (at most one of each).
//
// Threads: a client opens and closes pins (so streams come and go) on its
// own thread while the power path asks whether one runs; the streams' places
// are set, read and cleared under the miniport's streams lock.
#pragma once

#include <cstdint>

#include "platform/kernel/ks.h"
#include "platform/kernel/portcls.h"
#include "win_audio/bin/qevhfp/codec/voice_codec.h"
#include "win_audio/bin/qevhfp/port/hfp_adapter_interface.h"

namespace qev::hfp {

namespace ks = plat::kernel::ks;

extern const port::Iid IID_IQEVMiniportWaveCyclic;  // {1730A0A9-AF79-4A18-A14D-558D9F06A6C5}

// The filter's event set for jack changes, {DD4F192E-3B78-49AD-A534-2C315B822000}.
extern const plat::Guid KSEVENTSETID_PinCapsChange;
inline constexpr uint32_t KSEVENT_PINCAPS_JACKINFOCHANGE = 1;

class QEVMiniportWaveCyclicStream;

class QEVMiniportWaveCyclic final : public port::MiniportWaveCyclic, public port::PowerNotify {
 public:
  kern::Status QueryInterface(const port::Iid& iid, void** out) override;
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override;

  kern::Status Init(port::Unknown* adapter, port::ResourceList* resources,
                    port::PortWaveCyclic* port) override;
  kern::Status NewStream(port::MiniportWaveCyclicStream** stream, port::Unknown* outer,
                         kern::PoolType pool, uint32_t pin, bool capture, const uint8_t* format,
                         uint32_t format_size, port::DmaChannel** dma,
                         port::ServiceGroup** group) override;
  void PowerChangeNotify(port::DevicePowerState state) override;

  // The filter "HandsFreeWave": 4 pins, 2 mute nodes, 4 connections, 3 categories.
  kern::Status GetDescription(const ks::FilterDescriptor** out) override;
  // The result (KSDATAFORMAT followed by WAVEFORMATEXTENSIBLE, 104 bytes) of
  // a client's range and a pin's own range.
  kern::Status DataRangeIntersection(uint32_t pin, const uint8_t* client_range,
                                     uint32_t client_size, const uint8_t* own_range,
                                     uint32_t output_length, uint8_t* result,
                                     uint32_t* result_length);
  // Signal-processing modes of a pin (only RAW, on the streaming pins).
  kern::Status GetModes(uint32_t pin, plat::Guid* modes, uint32_t* count);

  // The stream of a direction, no reference (it may go at any time after).
  port::MiniportWaveCyclicStream* GetCaptureStream();
  port::MiniportWaveCyclicStream* GetRenderStream();
  // True when the capture or the render stream exists and runs.
  bool AnyStreamRunning();
  // A new stream takes its direction's place: false when another holds it.
  bool EnterStream(bool capture, QEVMiniportWaveCyclicStream* stream);
  // A stream at its end leaves its place (only its own).
  void LeaveStream(bool capture, QEVMiniportWaveCyclicStream* stream);
  // A stream's timer asks the port to service the streams' group.
  void NotifyPort();
  kern::Status NotifyJackInfoChange();
  // A client's jack-change event goes onto the port's event list.
  kern::Status AddJackEvent(port::EventEntry* entry);

  IQEVAdapter* adapter() const { return adapter_; }
  ~QEVMiniportWaveCyclic() override;

 private:
  port::RefCount count_;
  IQEVAdapter* adapter_ = nullptr;        // one reference
  port::PortWaveCyclic* port_ = nullptr;  // one reference
  QEVMiniportWaveCyclicStream*& StreamLocked(bool capture) {
    return capture ? capture_stream_ : render_stream_;
  }

  // Guards the streams' places: a client opens and closes pins while the
  // power path reads their states.
  kern::SpinLock streams_lock_;
  // No reference: each stream keeps the miniport and leaves at its end,
  // before its memory goes. Under streams_lock_.
  QEVMiniportWaveCyclicStream* render_stream_ = nullptr;
  QEVMiniportWaveCyclicStream* capture_stream_ = nullptr;
  port::ServiceGroup* service_group_ = nullptr;  // one reference
  port::PortEvents* port_events_ = nullptr;      // one reference
};

// A new miniport with one reference, returned as its IUnknown.
kern::Status NewQEVMiniportWaveCyclic(port::Unknown** out);

extern const plat::Guid KSPROPSETID_General, KSPROPSETID_Jack, KSPROPSETID_BtAudio, KSPROPSETID_Pin,
    KSPROPSETID_AudioSignalProcessing, KSPROPSETID_Audio;
extern const plat::Guid AUDIO_SIGNALPROCESSINGMODE_RAW;
inline constexpr uint32_t KSPROPERTY_GENERAL_COMPONENTID = 0;
inline constexpr uint32_t KSPROPERTY_JACK_DESCRIPTION = 1;
inline constexpr uint32_t KSPROPERTY_JACK_DESCRIPTION2 = 2;
inline constexpr uint32_t KSPROPERTY_ONESHOT_RECONNECT = 0;
inline constexpr uint32_t KSPROPERTY_ONESHOT_DISCONNECT = 1;
inline constexpr uint32_t KSPROPERTY_PIN_PROPOSEDATAFORMAT = 14;
inline constexpr uint32_t KSPROPERTY_AUDIOSIGNALPROCESSING_MODES = 0;
inline constexpr uint32_t KSPROPERTY_AUDIO_MUTE = 3;

// The handlers of the filter's and nodes' automation tables.
kern::Status HfpMiniportPropertyHandler(ks::PropertyRequest* request);
kern::Status HfpMiniportEventHandler(ks::EventRequest* request);
// Checks shared with the stream.
kern::Status HfpPropertyBasicSupport(ks::PropertyRequest* request, uint32_t access_flags,
                                     const plat::Guid* value_type);
kern::Status HfpPropertyCheckSizes(ks::PropertyRequest* request, uint32_t value_length,
                                   uint32_t instance_length);
// A WAVEFORMATEX of at least 18 bytes: 16-bit mono PCM at the codec's rate
// (the band form: at the band's codec's rate).
kern::Status HfpCheckWaveFormat(const uint8_t* wave_format, const qevhfp::VoiceCodec& codec);
kern::Status HfpCheckWaveFormat(const uint8_t* wave_format, bool wide_band);

}  // namespace qev::hfp
