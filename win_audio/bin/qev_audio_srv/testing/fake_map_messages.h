// Message-access message objects for tests of the profile event queue's
// readers: each fills the record of its class from test data it owns, as
// the copying constructors fill it from the stack's records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "win_audio/bin/qev_audio_srv/map/map_appl_extract.h"

// A body header over `body`; an empty body gives a header without a value.
class FakeMapBody {
 public:
  explicit FakeMapBody(std::string body) : body_(std::move(body)) {
    header_.value = body_.empty() ? nullptr : reinterpret_cast<uint8_t*>(body_.data());
    header_.length = static_cast<uint16_t>(body_.size());
  }
  FakeMapBody(const FakeMapBody&) = delete;
  FakeMapBody& operator=(const FakeMapBody&) = delete;
  MAP_MCE_HEADER* Header() { return &header_; }

 private:
  std::string body_;
  MAP_MCE_HEADER header_{};
};

// The answer of a MAS GET with its body.
class FakeMapResponse : public MapApplExtractResponse {
 public:
  FakeMapResponse(uint16_t event, std::string body)
      : MapApplExtractResponse(event), body_(std::move(body)) {
    record_.body = body_.Header();
  }

 private:
  FakeMapBody body_;
};

// A connection event with its result and, when given, the peer's address.
class FakeMapConnect : public MapApplExtractConnect {
 public:
  FakeMapConnect(uint16_t event, uint16_t result, std::optional<uint64_t> address)
      : MapApplExtractConnect(event, result) {
    record_.max_packet_length = MAP_MCE_DEFAULT_MAX_PACKET_LENGTH;
    if (!address) {
      copy_status_ = 9;
      return;
    }
    for (size_t i = 0; i < address_.size(); ++i) {
      address_[i] = static_cast<uint8_t>(*address >> (8 * i));
    }
    record_.device_address = address_.data();
  }

 private:
  std::array<uint8_t, 6> address_{};
};

// A request of the remote to the notification server, with its body.
class FakeMapRequest : public MapApplExtractRequest {
 public:
  FakeMapRequest(uint16_t event, uint16_t result, std::string body)
      : MapApplExtractRequest(event, result), body_(std::move(body)) {
    record_.body = body_.Header();
  }

 private:
  FakeMapBody body_;
};
