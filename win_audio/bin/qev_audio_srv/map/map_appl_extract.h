// The message-access message objects: one heap object per MAP client event
// that has to reach an SDK client.
//
//   MapApplExtract          kind 0: the event alone
//   MapApplExtractResponse  kind 1: the answer of a MAS GET (its body)
//   MapApplExtractConnect   kind 2: a connection event and its result
//   MapApplExtractRequest   kind 3: a request of the remote to the
//                           notification server (an event report)
//
// The derived objects own the records they carry; the queue's readers see
// them through the accessors below.
#pragma once

#include <cstdint>
#include <optional>

#include "private/protocols/map_client/bt_map_mce.h"
#include "win_audio/bin/qev_audio_srv/service/profile_event_message.h"

inline constexpr uint32_t kMapExtractBare = 0;
inline constexpr uint32_t kMapExtractResponse = 1;
inline constexpr uint32_t kMapExtractConnect = 2;
inline constexpr uint32_t kMapExtractRequest = 3;

// The event the profile makes when a request failed or timed out.
inline constexpr uint16_t MAP_ZELTA_NO_RESPONSE = 242;

class MapApplExtract : public ProfileEventMessage {
 public:
  MapApplExtract(uint16_t indicator, uint32_t kind, uint32_t sub_kind)
      : indicator_(indicator), kind_(kind), sub_kind_(sub_kind) {}
  explicit MapApplExtract(uint16_t indicator) : MapApplExtract(indicator, kMapExtractBare, 0) {}
  ~MapApplExtract() override = default;
  MapApplExtract(const MapApplExtract&) = delete;
  MapApplExtract& operator=(const MapApplExtract&) = delete;

  uint16_t Event() const { return indicator_; }
  uint32_t Kind() const { return kind_; }
  uint32_t SubKind() const { return sub_kind_; }

 private:
  uint16_t indicator_;
  uint32_t kind_;
  uint32_t sub_kind_;
};

// The copied record of a response: name, body and application parameters,
// each null or owned by the object.
struct MapApplExtractResponseRecord {
  MAP_MCE_HEADER* name = nullptr;
  MAP_MCE_HEADER* body = nullptr;
  MAP_MCE_APPL_PARAMS* appl_params = nullptr;
};

class MapApplExtractResponse : public MapApplExtract {
 public:
  const MapApplExtractResponseRecord* Data() const { return &record_; }
  uint32_t CopyStatus() const { return copy_status_; }

 protected:
  explicit MapApplExtractResponse(uint16_t indicator)
      : MapApplExtract(indicator, kMapExtractResponse, kMapExtractResponse) {}

  MapApplExtractResponseRecord record_;
  uint32_t copy_status_ = 0;
};

// A connection event (MAS connected, or the remote connected to the
// notification server): the copied connect record and the event's result.
// The record's address is null or the object's own 6-byte block, least
// significant byte first.
class MapApplExtractConnect : public MapApplExtract {
 public:
  const MAP_MCE_CONNECT_INFO* Data() const { return &record_; }
  uint32_t CopyStatus() const { return copy_status_; }
  uint16_t EventResult() const { return result_; }

 protected:
  MapApplExtractConnect(uint16_t indicator, uint16_t result)
      : MapApplExtract(indicator, kMapExtractConnect, kMapExtractConnect), result_(result) {}

  MAP_MCE_CONNECT_INFO record_{};
  uint32_t copy_status_ = 0;
  uint16_t result_ = 0;
};

// A request of the remote to the notification server: the copied request
// record (name, body, application parameters, mode byte), each pointer null
// or owned by the object, and the event's result.
class MapApplExtractRequest : public MapApplExtract {
 public:
  const MAP_MCE_REQUEST* Data() const { return &record_; }
  uint32_t CopyStatus() const { return copy_status_; }
  uint16_t EventResult() const { return result_; }

 protected:
  MapApplExtractRequest(uint16_t indicator, uint16_t result)
      : MapApplExtract(indicator, kMapExtractRequest, kMapExtractRequest), result_(result) {}

  MAP_MCE_REQUEST record_{};
  uint32_t copy_status_ = 0;
  uint16_t result_ = 0;
};

// The body of a response or request as the readers send it: its bytes and
// length, or null and 0 when there is none (or it has no value).
struct MapBody {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};
MapBody MapResponseBody(const MapApplExtractResponse& response);
MapBody MapRequestBody(const MapApplExtractRequest& request);

// The peer's address of a connect object, when one was copied.
std::optional<uint64_t> MapConnectAddress(const MapApplExtractConnect& connect);
