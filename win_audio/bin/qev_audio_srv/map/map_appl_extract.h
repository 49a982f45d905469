// The message-access message objects: one heap object per MAP client event
// that has to reach an SDK client.
//
//   MapApplExtract          kind 0: the event alone
//   MapApplExtractResponse  kind 1: the answer of a MAS GET (its body)
//   MapApplExtractConnect   kind 2: a connection event and its result
//   MapApplExtractRequest   kind 3: a request of the remote to the
//                           notification server (an event report)
//
// The stack's records are valid only while its callback runs, so the
// copying constructors take deep copies: every pointer of a copied record is
// null or points into storage the object owns. A copy that fails leaves an
// empty record and a non-zero copy status (2 allocation, 9 missing part);
// the object exists all the same. The queue's readers see the records
// through the accessors below.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/qev_sdk_wire.h"
#include "private/protocols/map_client/bt_map_mce.h"
#include "win_audio/bin/qev_audio_srv/host/profile_event_message.h"

inline constexpr uint32_t kMapExtractBare = 0;
inline constexpr uint32_t kMapExtractResponse = 1;
inline constexpr uint32_t kMapExtractConnect = 2;
inline constexpr uint32_t kMapExtractRequest = 3;

// The event the profile makes when a request failed or timed out.
inline constexpr uint16_t MAP_ZELTA_NO_RESPONSE = QEV_SDK_MAP_EVT_NO_RESPONSE;

// Copy status values.
inline constexpr uint32_t kMapCopyOk = 0;
inline constexpr uint32_t kMapCopyNoMemory = 2;
inline constexpr uint32_t kMapCopyMissing = 9;

// MapApplEncodeMessage results.
inline constexpr uint32_t kMapEncodeOk = 0;
inline constexpr uint32_t kMapEncodeUnsupported = 8;
inline constexpr uint32_t kMapEncodeNoObject = 23;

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

// A header copy the object owns: the descriptor and its value bytes.
struct MapOwnedHeader {
  MAP_MCE_HEADER header{};
  std::unique_ptr<uint8_t[]> value;
};

// Deep-copies `source` into `*copy`: the value's bytes when it has a value
// and a length above 0, otherwise no value and the source's length. 0, 2
// (no memory) or 9 (no source); on failure *copy is empty.
uint32_t MapCopyHeader(const MAP_MCE_HEADER* source, std::unique_ptr<MapOwnedHeader>* copy,
                       const char* function);

// The copied record of a response: name, body and application parameters,
// each null or owned by the object.
struct MapApplExtractResponseRecord {
  MAP_MCE_HEADER* name = nullptr;
  MAP_MCE_HEADER* body = nullptr;
  MAP_MCE_APPL_PARAMS* appl_params = nullptr;
};

class MapApplExtractResponse : public MapApplExtract {
 public:
  // Deep-copies the MAP_MCE_REQUEST that *data points to.
  MapApplExtractResponse(uint16_t indicator, const void* data);
  ~MapApplExtractResponse() override;

  const MapApplExtractResponseRecord* Data() const { return &record_; }
  uint32_t CopyStatus() const { return copy_status_; }

 protected:
  explicit MapApplExtractResponse(uint16_t indicator)
      : MapApplExtract(indicator, kMapExtractResponse, kMapExtractResponse) {}

  MapApplExtractResponseRecord record_;
  uint32_t copy_status_ = 0;

 private:
  uint32_t CopyResponse(const MAP_MCE_REQUEST* source);
  uint32_t CopyResponseApplParams(const MAP_MCE_APPL_PARAMS* source);

  std::unique_ptr<MapOwnedHeader> name_;
  std::unique_ptr<MapOwnedHeader> body_;
  std::unique_ptr<MAP_MCE_APPL_PARAMS> params_;
  // The five text values inside the parameters.
  std::array<std::unique_ptr<uint8_t[]>, 5> param_values_;
};

// A connection event (MAS connected, or the remote connected to the
// notification server): the copied connect record and the event's result.
// The record's address is null or the object's own 6-byte block, least
// significant byte first.
class MapApplExtractConnect : public MapApplExtract {
 public:
  // Copies the MAP_MCE_CONNECT_INFO that *data points to.
  MapApplExtractConnect(uint16_t indicator, uint16_t result, const void* data);
  ~MapApplExtractConnect() override;

  const MAP_MCE_CONNECT_INFO* Data() const { return &record_; }
  uint32_t CopyStatus() const { return copy_status_; }
  uint16_t EventResult() const { return result_; }

 protected:
  MapApplExtractConnect(uint16_t indicator, uint16_t result)
      : MapApplExtract(indicator, kMapExtractConnect, kMapExtractConnect), result_(result) {}

  MAP_MCE_CONNECT_INFO record_{};
  uint32_t copy_status_ = 0;
  uint16_t result_ = 0;

 private:
  std::array<uint8_t, 6> address_{};
};

// A request of the remote to the notification server: the copied request
// record (name, body, application parameters, mode byte), each pointer null
// or owned by the object, and the event's result. The parameters are a flat
// copy: their text values are not kept (no reader uses them).
class MapApplExtractRequest : public MapApplExtract {
 public:
  // Deep-copies the MAP_MCE_REQUEST that *data points to.
  MapApplExtractRequest(uint16_t indicator, uint16_t result, const void* data);
  ~MapApplExtractRequest() override;

  const MAP_MCE_REQUEST* Data() const { return &record_; }
  uint32_t CopyStatus() const { return copy_status_; }
  uint16_t EventResult() const { return result_; }

 protected:
  MapApplExtractRequest(uint16_t indicator, uint16_t result)
      : MapApplExtract(indicator, kMapExtractRequest, kMapExtractRequest), result_(result) {}

  MAP_MCE_REQUEST record_{};
  uint32_t copy_status_ = 0;
  uint16_t result_ = 0;

 private:
  uint32_t CopyRequest(const MAP_MCE_REQUEST* source);

  std::unique_ptr<MapOwnedHeader> name_;
  std::unique_ptr<MapOwnedHeader> body_;
  std::unique_ptr<MAP_MCE_APPL_PARAMS> params_;
};

// Builds the object of a MAP client event: `data` is the callback's data
// (a pointer to the stack's record pointer), `result` the event's result.
// 0 with *object set, 8 for an indicator without an object (0, 13-15, 19,
// 21-63, 65-241, 243 and above), 23 when no object could be made; then
// *object is left as it was.
uint32_t MapApplEncodeMessage(uint16_t indicator, const void* data,
                              std::unique_ptr<MapApplExtract>* object, uint16_t result);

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
