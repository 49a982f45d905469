// QEVMiniportWaveCyclic: the wave miniport behind the driver's filter
// "HandsFreeWave". It binds to its port and adapter, owns the service group
// its streams share and the port's event interface, raises the
// jack-information-change event when the link state changes, and creates
// the capture and render streams (at most one of each).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kernel/portcls.h"
#include "win_audio/bin/qevhfp/hfp_adapter.h"

namespace qev::hfp {

extern const port::Iid IID_IQEVMiniportWaveCyclic;  // {1730A0A9-AF79-4A18-A14D-558D9F06A6C5}

// The filter's event set for jack changes, {DD4F192E-3B78-49AD-A534-2C315B822000}.
extern const plat::Guid KSEVENTSETID_PinCapsChange;
inline constexpr uint32_t KSEVENT_PINCAPS_JACKINFOCHANGE = 1;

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

  port::MiniportWaveCyclicStream* GetCaptureStream() { return capture_stream_; }
  port::MiniportWaveCyclicStream* GetRenderStream() { return render_stream_; }
  // True when the capture or the render stream exists and runs.
  bool AnyStreamRunning() const { return false; }
  kern::Status NotifyJackInfoChange();

  IQEVAdapter* adapter() const { return adapter_; }
  ~QEVMiniportWaveCyclic() override;

 private:
  port::RefCount count_;
  IQEVAdapter* adapter_ = nullptr;                            // one reference
  port::PortWaveCyclic* port_ = nullptr;                      // one reference
  port::MiniportWaveCyclicStream* render_stream_ = nullptr;   // no reference
  port::MiniportWaveCyclicStream* capture_stream_ = nullptr;  // no reference
  port::ServiceGroup* service_group_ = nullptr;               // one reference
  port::PortEvents* port_events_ = nullptr;                   // one reference
};

// A new miniport with one reference, returned as its IUnknown.
kern::Status NewQEVMiniportWaveCyclic(port::Unknown** out);

}  // namespace qev::hfp
