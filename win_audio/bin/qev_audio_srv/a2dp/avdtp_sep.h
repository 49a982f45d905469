// AvdtpSep: the record of one remote stream end point, as the AVDTP layer
// learns it from DISCOVER and capability answers.
//
// Each capability element is kept as received: category byte, length byte
// and that many bytes; a record only takes an element whose length byte
// matches its size, so readers may index it up to that length.
//
// Lock: one recursive mutex per record guards every field; the layer calls
// these operations while holding its own lock, never the other way round.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "win_audio/bin/qev_audio_srv/a2dp/a2dp_names.h"

class AvdtpSep {
 public:
  static constexpr uint8_t kNone = 0xFF;

  AvdtpSep();
  AvdtpSep(const AvdtpSep& other);
  AvdtpSep& operator=(const AvdtpSep&) = delete;
  virtual ~AvdtpSep();

  // Frees every element and sets the cleared values.
  void Clear();

  uint32_t GetCodecType() const;
  // 0..4 (A2dpCodecSelection up to NONE); anything else is refused.
  uint32_t SetCodecType(uint32_t codec_type);
  uint8_t GetSessionId() const;
  void SetSessionId(uint8_t seid);
  uint8_t GetTransactionId() const;
  void SetTransactionId(uint8_t label);
  bool IsDiscovered() const;
  void SetDiscovered(bool discovered);

  // Stores the element of category 1..8, replacing an earlier one. Refused
  // (and `element` left to the caller) for another category or an element
  // whose length byte does not match its size.
  uint32_t SetServiceCategory(uint8_t category, std::vector<uint8_t>& element);
  // The MEDIA_CODEC element, or nothing; the record keeps it.
  std::optional<std::vector<uint8_t>> GetServiceCategory() const;
  bool HasCapabilities() const;

 private:
  mutable std::recursive_mutex mutex_;
  uint32_t codec_type_ = A2DP_CODEC_NONE;  // guarded by mutex_, as every field below
  bool discovered_ = false;
  uint8_t seid_ = kNone;
  uint8_t label_ = kNone;
  // Slot c - 1 holds category c; the ninth is never filled.
  std::array<std::optional<std::vector<uint8_t>>, 9> elements_;
};
