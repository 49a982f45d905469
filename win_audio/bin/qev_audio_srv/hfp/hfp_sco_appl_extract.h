// The messages of the SCO-manager channel to the hands-free audio driver as
// the service holds them: HfpScoData (a decoded indication, or the source of
// a request) and HfpScoApplExtractContainer, the message object an
// indication becomes on the profile event queue. The wire layouts and codes
// are those of platform/interfaces/qevhfp.h.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/interfaces/qevhfp.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_appl_extract.h"

struct HfpScoData {
  uint32_t code = 0;
  uint64_t address = 0;
  uint32_t codec = 0;   // requests: the low byte is sent (1 CVSD, 2 mSBC)
  uint16_t status = 0;  // indications: 0 success, else the driver's error status
};

class QevScoManagerChannel;

// Kind 6, sub-kind 14; the indicator is the message code (low 8 bits).
class HfpScoApplExtractContainer : public HfpApplExtract {
 public:
  static constexpr uint32_t kSubKind = 14;

  HfpScoApplExtractContainer() : HfpApplExtract(0, kHfpExtractDriverMessage, kSubKind) {}
  HfpScoApplExtractContainer(const HfpScoData& data,
                             std::weak_ptr<QevScoManagerChannel> manager = {})
      : HfpApplExtract(static_cast<uint8_t>(data.code), kHfpExtractDriverMessage, kSubKind),
        data_(data),
        manager_(std::move(manager)) {}

  const HfpScoData& Data() const { return data_; }
  // 0, or 2 when copying the data failed.
  uint32_t DataStatus() const { return data_status_; }
  // The channel the message came from (or is to be written to).
  std::shared_ptr<QevScoManagerChannel> Manager() const { return manager_.lock(); }

 private:
  HfpScoData data_;
  uint32_t data_status_ = 0;
  std::weak_ptr<QevScoManagerChannel> manager_;
};
