/*
 * Holds the data of one end point behind its own mutex, which each operation takes for itself. A
 * single call is therefore consistent, but a run of several calls is not one atomic step. The
 * codec type and the capability elements are checked before they are stored, and a refusal leaves
 * the record as it was; the other setters take any value. Readers get copies, so nothing they hold
 * points into the record.
 */
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_sep.h"

#include "common/debug_trace.h"
#include "common/scoped_trace.h"
#include "platform/os/win_errors.h"

namespace {
constexpr uint32_t kCat = TRACE_CAT_SERVICE;
using Lock = std::lock_guard<std::recursive_mutex>;
}  // namespace

AvdtpSep::AvdtpSep() { Clear(); }

// Only the source is locked, as no other thread can know the new object yet. The mutex is not
// copied; the new record has its own.
AvdtpSep::AvdtpSep(const AvdtpSep& other) {
  Lock lock(other.mutex_);
  codec_type_ = other.codec_type_;
  discovered_ = other.discovered_;
  seid_ = other.seid_;
  label_ = other.label_;
  elements_ = other.elements_;
}

AvdtpSep::~AvdtpSep() { Clear(); }

void AvdtpSep::Clear() {
  ScopedTrace trace("AvdtpSep::Clear", kCat);
  Lock lock(mutex_);
  codec_type_ = A2DP_CODEC_NONE;
  discovered_ = false;
  seid_ = kNone;
  label_ = kNone;
  for (auto& element : elements_) element.reset();
}

uint32_t AvdtpSep::GetCodecType() const {
  Lock lock(mutex_);
  return codec_type_;
}

uint32_t AvdtpSep::SetCodecType(uint32_t codec_type) {
  ScopedTrace trace("AvdtpSep::SetCodecType", kCat);
  if (codec_type > A2DP_CODEC_NONE) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Invalid codec type\n", trace.name());
    return trace.Return(plat::E_INVALIDARG);
  }
  Lock lock(mutex_);
  codec_type_ = codec_type;
  return trace.Return(plat::S_OK);
}

uint8_t AvdtpSep::GetSessionId() const {
  Lock lock(mutex_);
  return seid_;
}

void AvdtpSep::SetSessionId(uint8_t seid) {
  Lock lock(mutex_);
  seid_ = seid;
}

uint8_t AvdtpSep::GetTransactionId() const {
  Lock lock(mutex_);
  return label_;
}

void AvdtpSep::SetTransactionId(uint8_t label) {
  Lock lock(mutex_);
  label_ = label;
}

bool AvdtpSep::IsDiscovered() const {
  Lock lock(mutex_);
  return discovered_;
}

void AvdtpSep::SetDiscovered(bool discovered) {
  Lock lock(mutex_);
  discovered_ = discovered;
}

uint32_t AvdtpSep::SetServiceCategory(uint8_t category, std::vector<uint8_t>& element) {
  ScopedTrace trace("AvdtpSep::SetServiceCategory", kCat);
  // The size test comes first so that element[1] exists when it is read. An element 07 06 with six
  // more bytes passes, as 6 + 2 = 8.
  if (category < AVDTP_SERVICE_CATEGORY_MEDIA_TRANSPORT || category > kAvdtpLastServiceCategory ||
      element.size() < 2 || element[1] + 2u != element.size()) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Invalid service category\n", trace.name());
    return trace.Return(plat::E_INVALIDARG);
  }
  Lock lock(mutex_);
  elements_[category - 1] = std::move(element);
  // A moved-from vector has unspecified contents; clearing it makes sure the caller is left with
  // an empty one.
  element.clear();
  return trace.Return(plat::S_OK);
}

std::optional<std::vector<uint8_t>> AvdtpSep::GetServiceCategory() const {
  Lock lock(mutex_);
  return elements_[AVDTP_SERVICE_CATEGORY_MEDIA_CODEC - 1];
}

bool AvdtpSep::HasCapabilities() const {
  Lock lock(mutex_);
  for (const auto& element : elements_) {
    if (element) return true;
  }
  return false;
}
