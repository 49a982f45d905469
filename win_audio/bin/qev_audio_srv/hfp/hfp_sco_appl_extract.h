// The messages of the SCO-manager channel to the hands-free audio driver as
// the service holds them: HfpScoData (a decoded indication, or the source of
// a request) and HfpScoApplExtractContainer, the message object an
// indication becomes on the profile event queue. The wire layouts and codes
// are those of platform/interfaces/qevhfp.h.
//
// The encoder, decoder and factory below answer SDK result codes: 0, 2 (the
// message object could not be made) or 9 (bad argument, short buffer,
// unknown code). Their trace texts are fixed: tools match them.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/interfaces/qevhfp.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_appl_extract.h"
#include "win_audio/bin/qev_audio_srv/host/profile_interfaces.h"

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

// The name of a code of the channel ("HFP_SCO_ACCEPT_CONNECT_REQ"), or null
// for a code the channel does not have.
const char* HfpScoCodeName(uint32_t code);

// Writes the request into `buffer`; *length holds the buffer's size on entry
// and the message's length (16, or 17 for HFP_SCO_CODEC_IND) on success.
// Only the codes the service sends to the driver are accepted.
uint32_t HfpScoApplEncodeData(const HfpScoData* request, uint8_t* buffer, uint32_t* length);

// Reads an indication of at least 14 bytes into *data (zeroed first). Only
// the codes the driver sends are accepted.
uint32_t HfpScoApplDecodeData(const uint8_t* message, uint32_t length, HfpScoData* data);

// Decodes an indication and makes its message object, which refers to
// `manager` (the channel it was read from). On failure *container is empty.
uint32_t HfpScoApplEncodeMessage(const uint8_t* message, uint32_t length,
                                 std::unique_ptr<HfpScoApplExtractContainer>* container,
                                 std::weak_ptr<QevScoManagerChannel> manager = {});
