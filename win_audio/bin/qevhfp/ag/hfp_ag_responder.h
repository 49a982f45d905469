// The audio-gateway responder: in the audio-gateway role the headset's AT
// commands reach the driver in relay messages (type 5) and are answered here
// from a fixed table, just enough for a headset to complete its service-level
// connection, negotiate the voice codec and see a call. Each reply leaves as
// one relay message of type 6 through a parked read of the service.
//
// Commands are gathered per device across relay messages: a message's text
// (IndData up to its first zero byte) is cut at each CR, and each complete
// command is answered in order; a tail without CR waits for the rest in the
// next message. A command is recognised by its leading bytes; whatever
// follows them is ignored. A command longer than one relay message's text
// (150 bytes with its CR) is dropped up to its CR and answered "\r\nERROR\r\n".
//
// Threads: HfpAgHandleAtCommand, HfpAgAnswer and HfpAgSendCodecSelection run
// in the engine thread only (they own the engine's command gathering and the
// service-level state). HfpAgSimulateIncomingCall and HfpAgEndCallSetup run
// in the thread of a device-control caller; they share with the engine only
// the parked reads (under the I/O cancel lock) and the call-answered event.
//
// The reply texts are what headsets match: they must stay byte for byte.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/kernel.h"
#include "win_audio/bin/qevhfp/ag/hfp_engine_context.h"

namespace qev::hfp {

// Where replies go; a failure makes the responder send "\r\nERROR\r\n" in
// place of the replies still due (where the table says so).
using HfpAgReplySink = std::function<kern::Status(std::string_view reply)>;

// Feeds the AT text of one relay message (the bytes of IndData) and sends the
// replies of every command it completes to `sink`, in order.
void HfpAgFeed(HfpEngineContext* engine, std::span<const uint8_t> text, const HfpAgReplySink& sink);

// The same for a caller that wants the replies back rather than sent: feeds
// these bytes of a relay message, returns the reply texts in order (each one
// relay message's text).
std::vector<std::string> HfpAgAnswer(HfpEngineContext* engine, std::span<const uint8_t> text);

// A relay slot of type 5 (160 bytes): its commands answered through parked
// reads. Any other type, no engine or no slot: STATUS_INVALID_PARAMETER.
kern::Status HfpAgHandleAtCommand(HfpEngineContext* engine, const uint8_t* slot);

// The codec-selection timer's expiry: "+BCS: 2" when wide band is allowed
// and the headset offered it, else "+BCS: 1". STATUS_UNSUCCESSFUL and nothing
// sent without a relay link or service-level connection, or when the headset
// never negotiated codecs.
kern::Status HfpAgSendCodecSelection(HfpEngineContext* engine);

// The headset's relay link went down: what it said of codecs is forgotten,
// and the voice band goes back to narrow, so its next link negotiates (or
// not) afresh.
void HfpAgLinkDown(HfpEngineContext* engine);

// Puts one reply into a parked read as a type-6 relay message. No parked
// read: STATUS_UNSUCCESSFUL (the reply is lost). A read without buffer or a
// text over 150 bytes: the read completes with STATUS_UNSUCCESSFUL and 0
// bytes, and so does this.
kern::Status HFPSendATResponse(HfpEngineContext* engine, const uint8_t* text, uint32_t length);

// Test controls: a simulated incoming call that rings up to ten times, two
// seconds apart, until the headset answers (ATA); and the end of a call
// set-up.
kern::Status HfpAgSimulateIncomingCall(HfpEngineContext* engine);
kern::Status HfpAgEndCallSetup(HfpEngineContext* engine);

}  // namespace qev::hfp
