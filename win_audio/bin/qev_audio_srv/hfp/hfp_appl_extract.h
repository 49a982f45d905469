// The hands-free message objects: one heap object per event that the
// hands-free side reports upwards (an HFP unit event, a request's time-out, a
// message of the hands-free audio driver). Each copies what it needs out of
// the event's data, as the stack's data lives only for its callback.
//
//   HfpApplExtract                kind 0: the indicator alone
//   HfpApplExtractString          kind 1: an owned byte string
//   HfpApplExtractData            kind 2: one fixed-size block (13 classes,
//                                 sub-kinds 1..13)
//   HfpApplExtractCindReadResult  kind 3: the 8 indicator values read
//
// Blocks reach SDK client applications unchanged: their sizes are an
// external format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/qev_sdk_wire.h"
#include "win_audio/bin/qev_audio_srv/host/profile_event_message.h"

// Kinds of HfpApplExtract.
inline constexpr uint32_t kHfpExtractBare = 0;
inline constexpr uint32_t kHfpExtractString = 1;
inline constexpr uint32_t kHfpExtractData = 2;
inline constexpr uint32_t kHfpExtractCindReadResult = 3;
inline constexpr uint32_t kHfpExtractDriverMessage = 6;

// HFP event indicators the service itself gives meaning to.
inline constexpr uint8_t HFP_ZELTA_NO_RESPONSE = QEV_SDK_HFP_EVT_NO_RESPONSE;
inline constexpr uint8_t HFP_ZELTA_COMPLETED = QEV_SDK_HFP_EVT_COMPLETED;

class HfpApplExtract : public ProfileEventMessage {
 public:
  HfpApplExtract(uint8_t indicator, uint32_t kind, uint32_t sub_kind)
      : indicator_(indicator), kind_(kind), sub_kind_(sub_kind) {}
  explicit HfpApplExtract(uint8_t indicator) : HfpApplExtract(indicator, kHfpExtractBare, 0) {}
  ~HfpApplExtract() override = default;

  // Copies the indicator, kind and sub-kind.
  HfpApplExtract& operator=(const HfpApplExtract& other) = default;

  uint8_t Indicator() const { return indicator_; }
  uint32_t Kind() const { return kind_; }
  uint32_t SubKind() const { return sub_kind_; }

 protected:
  HfpApplExtract(const HfpApplExtract&) = default;

 private:
  uint8_t indicator_;
  uint32_t kind_;
  uint32_t sub_kind_;
};

class HfpApplExtractString : public HfpApplExtract {
 public:
  HfpApplExtractString(uint8_t indicator, const uint8_t* bytes, size_t count)
      : HfpApplExtract(indicator, kHfpExtractString, 0),
        data_(bytes != nullptr ? std::string(reinterpret_cast<const char*>(bytes), count)
                               : std::string()) {}
  // The bytes (zero bytes included) and their count.
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
};

// Base of the block classes. The block lives in the derived object; this
// base gives the readers its bytes and size whatever the class.
class HfpApplExtractData : public HfpApplExtract {
 public:
  HfpApplExtractData(const HfpApplExtractData&) = delete;
  HfpApplExtractData& operator=(const HfpApplExtractData&) = delete;

  const uint8_t* BlockData() const { return block_; }
  size_t BlockSize() const { return block_size_; }

  // Bounded copy: false (and nothing copied) when a pointer is null or the
  // count exceeds the destination's size.
  static bool SetData(uint8_t* destination, size_t destination_size, const uint8_t* source,
                      size_t count);

 protected:
  HfpApplExtractData(uint8_t indicator, uint32_t sub_kind, uint8_t* block, size_t block_size)
      : HfpApplExtract(indicator, kHfpExtractData, sub_kind),
        block_(block),
        block_size_(block_size) {}

 private:
  const uint8_t* block_;
  size_t block_size_;
};

// One block class: its sub-kind and size. Built from the block area of the
// extraction record (its first kSize bytes), or zero-filled from null.
// The block's bytes live in a base built before HfpApplExtractData, which
// keeps a pointer to them.
template <size_t Size>
struct HfpApplExtractBlockStorage {
  std::array<uint8_t, Size> block_{};
};

template <uint32_t SubKindValue, size_t Size>
class HfpApplExtractDataBlock : private HfpApplExtractBlockStorage<Size>,
                                public HfpApplExtractData {
  using Storage = HfpApplExtractBlockStorage<Size>;

 public:
  static constexpr uint32_t kSubKind = SubKindValue;
  static constexpr size_t kSize = Size;

  HfpApplExtractDataBlock(uint8_t indicator, const uint8_t* block_area)
      : Storage(), HfpApplExtractData(indicator, SubKindValue, Storage::block_.data(), Size) {
    if (block_area != nullptr) (void)SetData(Storage::block_.data(), Size, block_area, Size);
  }
  const uint8_t* Data() const { return Storage::block_.data(); }
};

#define QEV_HFP_EXTRACT_BLOCK_CLASS(Name, SubKind, Size)       \
  class Name : public HfpApplExtractDataBlock<SubKind, Size> { \
   public:                                                     \
    using HfpApplExtractDataBlock::HfpApplExtractDataBlock;    \
  }

QEV_HFP_EXTRACT_BLOCK_CLASS(HfpApplExtractDataCliDigits, 1, 64);
QEV_HFP_EXTRACT_BLOCK_CLASS(HfpApplExtractDataCallWaiting, 2, 50);
QEV_HFP_EXTRACT_BLOCK_CLASS(HfpApplExtractDataVoiceRecog, 3, 1);
QEV_HFP_EXTRACT_BLOCK_CLASS(HfpApplExtractDataBsir, 4, 1);
QEV_HFP_EXTRACT_BLOCK_CLASS(HfpApplExtractDataVgm, 5, 1);
QEV_HFP_EXTRACT_BLOCK_CLASS(HfpApplExtractDataVgs, 6, 1);
QEV_HFP_EXTRACT_BLOCK_CLASS(HfpApplExtractDataVoiceTagPhnum, 7, 32);
QEV_HFP_EXTRACT_BLOCK_CLASS(HfpApplExtractDataRecvdBtrh, 8, 1);
QEV_HFP_EXTRACT_BLOCK_CLASS(HfpApplExtractDataSubNum, 9, 34);
QEV_HFP_EXTRACT_BLOCK_CLASS(HfpApplExtractDataCopsQuery, 10, 18);
QEV_HFP_EXTRACT_BLOCK_CLASS(HfpApplExtractDataCurrentCallList, 11, 55);
QEV_HFP_EXTRACT_BLOCK_CLASS(HfpApplExtractDataCmee, 12, 1);
QEV_HFP_EXTRACT_BLOCK_CLASS(HfpApplExtractDataBcs, 13, 1);

#undef QEV_HFP_EXTRACT_BLOCK_CLASS

// The gateway's indicator values as the AT parser stores them, one byte
// each: service, call, callsetup, callsetup, signal, roam, battchg, callheld.
class HfpApplExtractCindReadResult : public HfpApplExtract {
 public:
  static constexpr size_t kSize = 8;
  // From 8 bytes; null leaves the values zero (and is traced).
  HfpApplExtractCindReadResult(uint8_t indicator, const uint8_t* values);
  // Exactly 8 bytes; false for a null source.
  bool SetData(const uint8_t* values);
  const uint8_t* Data() const { return values_.data(); }

 private:
  std::array<uint8_t, kSize> values_{};
};
