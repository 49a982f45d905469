// Fuzz target of the remote-control controller's frame inspection: a capture
// of AVCTP packets from the phone goes through reassembly and every complete
// message through the AV/C frame checks (AvctpInspectCapture, the entry other
// frame inspectors share). The same bytes are also taken as one AV/C frame,
// and, as one message, split for the MTU and put back together, which must
// give the message back unchanged. The remote-control filter inspects the
// same bytes as one L2CAP payload both ways: as the remote's registration it
// may answer, and as a play-status answer it may mark, which changes nothing
// but the play status of a 22-byte GetPlayStatus answer.
//
// Input: byte 0 picks the MTU (0 to 255, so MTUs that refuse, barely fit and
// fragment a lot all come up); the rest is the capture: records of u16
// little-endian length and packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/debug_trace.h"
#include "fuzz/fuzz_replay.h"
#include "win_audio/bin/qev_audio_srv/avrcp/avctp_packet.h"
#include "win_audio/bin/qev_audio_srv/avrcp/avrcp_frame.h"
#include "win_audio/bin/qevavflt/avflt_frames.h"

namespace {

void CheckFrame(std::span<const uint8_t> bytes) {
  AvrcpFrame frame;
  if (!frame.SetData(bytes.data(), static_cast<uint32_t>(bytes.size()))) return;
  // A frame that passed may have every field read that the controller reads.
  volatile uint32_t sink = frame.Type() + frame.Opcode() + frame.Pdu() + frame.ParameterLength() +
                           frame.EventId() + frame.NotifiedPlayStatus() + frame.PlayStatus();
  (void)sink;
  if (frame.Length() > AvrcpFrame::kMaxLength) std::abort();
}

void CheckRoundTrip(std::span<const uint8_t> message, uint16_t mtu) {
  const auto packets = AvctpBuildPackets(0x5, 1, message, mtu);
  if (packets.empty()) return;
  if (packets.size() != AvctpPacketCount(static_cast<uint32_t>(message.size()), mtu)) std::abort();
  AvctpReassembly reassembly;
  AvctpMessage out;
  AvctpReassembly::Outcome last = AvctpReassembly::Outcome::kDropped;
  for (const auto& p : packets) {
    if (p.size() > mtu || p.size() > kAvctpMaxPacket) std::abort();
    last = reassembly.Accept(p, mtu, &out, "fuzz");
  }
  if (last != AvctpReassembly::Outcome::kComplete || out.label != 0x5 || out.command ||
      out.bytes != std::vector<uint8_t>(message.begin(), message.end())) {
    std::abort();
  }
}

void CheckFilterInspection(std::span<const uint8_t> payload) {
  namespace avflt = qev::avflt;
  if (avflt::IsPlayStatusRegistration(payload)) {
    if (payload.size() != avflt::kRegistrationLength) std::abort();
    const auto interim = avflt::BuildPlayStatusResponse(
        avflt::kResponseInterim, avflt::TransactionLabel(payload), avflt::kStatePlaying);
    if (interim[0] >> 4 != payload[0] >> 4) std::abort();
  }
  for (uint8_t state : {uint8_t{0}, avflt::kStatePlaying}) {
    std::vector<uint8_t> copy(payload.begin(), payload.end());
    const bool marked = avflt::MarkPlayStatusAnswer(copy, state);
    const bool answer = payload.size() == avflt::kPlayStatusAnswerLength &&
                        payload[avflt::kPduOffset] == avflt::kPduGetPlayStatus;
    if (marked != (answer && state == avflt::kStatePlaying)) std::abort();
    for (size_t i = 0; i < copy.size(); ++i) {
      const bool may_change = marked && i == avflt::kPlayStatusAnswerStatusOffset;
      if (copy[i] != payload[i] && !may_change) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  DebugLevel = 0;
  fuzz::PlayNamedInputs(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ForgetCheckedTypes();
  if (size < 1) return 0;
  const uint16_t mtu = data[0];
  const std::span<const uint8_t> rest(data + 1, size - 1);
  (void)AvctpInspectCapture(rest, mtu);
  CheckFrame(rest);
  CheckFilterInspection(rest);
  if (rest.size() <= 4096) CheckRoundTrip(rest, mtu);
  return 0;
}
