// The one factory of the hands-free message objects, and the extractor that
// turns a parsed gateway response into the fixed-size block an object
// carries.
//
// HfpApplEncodeMessage takes an HFP event indicator with the event's data
// (pointer and length, valid only for the call), checks that the data has the
// shape the indicator calls for and builds the object of the indicator's
// class:
//   address      exactly 6 bytes                      -> HfpApplExtractString
//   value        exactly 1 byte                       -> HfpApplExtractString
//   keyword data exactly 24 bytes (HFP_UNIT_KEYWORD_DATA: parse record,
//                response text, text length)          -> one block class
//   indicator read result, exactly 8 bytes           -> HfpApplExtractCindReadResult
//   raw text     0..512 bytes (pointer and length both given or both
//                absent); longer text gives an empty string object
//                                                     -> HfpApplExtractString
//   none         data ignored                         -> bare HfpApplExtract
//
// Every text copied out of a response is bounded twice: by its field and by
// the response text. A token longer than its field is cut to the field; a
// text field is zero-terminated only when the token is shorter than it.
//
// Results and the trace texts (fixed texts that log filters match) live in
// hfp_appl_encode.cpp; any thread may build an object.
#pragma once

#include <cstdint>
#include <memory>

#include "private/protocols/at_parser/bt_at_parser.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_appl_extract.h"

// Results of HfpApplEncodeMessage.
inline constexpr uint32_t kHfpEncodeSuccess = 0;
inline constexpr uint32_t kHfpEncodeUnsupported = 8;  // indicator not in the table
inline constexpr uint32_t kHfpEncodeBadParameters =
    9;  // no out pointer, or data of the wrong shape

// The most raw text an object keeps.
inline constexpr uint16_t kHfpRawTextMax = 512;

// The extraction record: byte 0 the keyword type, bytes 1..64 the block area
// the block classes copy from.
inline constexpr size_t kHfpExtractRecordSize = 65;
inline constexpr size_t kHfpExtractBlockArea = 1;

// Builds the object for one HFP event. 0 with *object holding the new object;
// 8 or 9 with *object untouched.
uint32_t HfpApplEncodeMessage(uint8_t indicator, const void* data, uint16_t length,
                              std::unique_ptr<HfpApplExtract>* object);

// Fills a zeroed extraction record (kHfpExtractRecordSize bytes) from a
// parse record whose token offsets refer to `text`; the text's length is the
// one the parser recorded. Returns 0 for every keyword type; types outside
// 137..155 set only byte 0.
uint32_t appl_extract_result(const AT_PARSER_RESULT* result, const char* text, uint8_t* record);

// Signed decimal value of a token: a leading minus sign negates, other
// characters that are not digits are skipped, 32-bit wrapping arithmetic.
// An empty token, a lone minus sign or a null token give 0.
int32_t appl_extract_number(const char* token, uint16_t length);
