// The two outside peer drivers beside our hands-free audio driver, reached
// through named kernel callback objects:
//
//   "\Callback\SOBCallback"  the SOB peer, owner of the audio-gateway role's
//                            voice (SCO) link. It shares a message board with
//                            the drivers that talk to it: they post voice
//                            packets on the board's outgoing slots, it puts
//                            received packets, send credits and link events
//                            into per-device subscriber blocks.
//   "\Callback\MPCCallback"  the MPC peer, the driver of the other audio
//                            profile of the same device; the two tell each
//                            other whether they use the radio for audio.
//
// Both our driver and the simulated peers (platform/sim) build and read these
// codes and layouts from here; they are the peers' own and must not change.
// Byte layouts are written and read field by field (platform/os/bytes.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace hfp_peers {

inline constexpr wchar_t kSobCallbackName[] = L"\\Callback\\SOBCallback";
inline constexpr wchar_t kMpcCallbackName[] = L"\\Callback\\MPCCallback";

// ---- SOB peer -----------------------------------------------------------------

// Argument1 of a notification on the SOB object.
enum SobNotificationCode : uintptr_t {
  kSobHello = 1,         // a driver opened a channel (no Argument2); the peer offers its board
  kSobBoardOffered = 2,  // peer: Argument2 is the SobBoard
  kSobOpenLink = 3,      // Argument2 points to a SobScoParameters record (24 bytes)
  kSobCloseLink = 5,     // Argument2 points to the 8-byte remote address
  kSobPosted = 6,        // a message was posted on the board
  kSobWaiting = 7,       // peer: messages wait in subscriber blocks
  kSobGoodbye = 8,       // a channel closes
};

// Types of the messages the peer puts into subscriber blocks.
enum SobMessageType : uint32_t {
  kSobMsgAudioPacket = 1,     // 16: status (0 good), 17: payload length, 18: payload
  kSobMsgSendCredits = 2,     // 16: packets the peer accepts in addition
  kSobMsgLinkOnOff = 3,       // 16: non-zero on, 0 off
  kSobMsgLinkParameters = 4,  // bytes 8-31: the link-parameter record (16: status, 0 open;
                              // 20: u16 packet length for sending; 22: u16 second length)
  kSobMsgNoAction = 5,
};

inline constexpr size_t kSobOutgoingSlots = 10;
inline constexpr size_t kSobOutgoingBytes = 80;  // 0: u64 remote, 8: status, 9: length,
                                                 // 10: 64 bytes payload, 74: 6 zero bytes
inline constexpr size_t kSobOutgoingPayloadOffset = 10;
inline constexpr size_t kSobOutgoingPayloadMax = 64;
inline constexpr size_t kSobSubscribers = 16;
inline constexpr size_t kSobIncomingSlots = 10;
inline constexpr size_t kSobIncomingBytes = 88;  // 0: u32 type, 8: u64 remote (never 0),
                                                 // 16: 72 bytes by type
inline constexpr size_t kSobIncomingAddressOffset = 8;
inline constexpr size_t kSobIncomingValueOffset = 16;
inline constexpr size_t kSobLinkParametersOffset = 8;  // the 24-byte record inside a type 4
// A subscriber block: 8 bytes key (the remote address), then the incoming slots.
inline constexpr size_t kSobSubscriberBytes = 8 + kSobIncomingSlots * kSobIncomingBytes;  // 888

// The shared board: one pool block made by the SOB peer (tag kSobBoardTag),
// kept by every holder of a reference; the holder that takes the count from 1
// to 0 frees it. The lock, a spin lock of the peers (taken at dispatch level,
// held only for a copy), guards every other field and the subscriber blocks'
// contents.
struct SobBoard {
  std::mutex lock;
  int32_t references = 0;
  // Outgoing slots (a driver to the peer): free while the first 8 bytes are 0.
  std::array<std::array<uint8_t, kSobOutgoingBytes>, kSobOutgoingSlots> outgoing{};
  // Subscriber blocks of kSobSubscriberBytes, made by the subscribing driver;
  // an incoming slot is occupied while its bytes 8-15 are not 0.
  std::array<uint8_t*, kSobSubscribers> subscribers{};
};
inline constexpr uint32_t kSobBoardTag = 0x42626F53;  // "SobB" as stored in memory

// SobScoParameters, the record of an open request (24 bytes).
inline constexpr size_t kSobScoParametersBytes = 24;
inline constexpr size_t kSobScoAddress = 0;            // u64
inline constexpr size_t kSobScoTransmitBandwidth = 8;  // u32
inline constexpr size_t kSobScoReceiveBandwidth = 12;  // u32
inline constexpr size_t kSobScoMaxLatency = 16;        // u16
inline constexpr size_t kSobScoVoiceSetting = 18;      // u16
inline constexpr size_t kSobScoRetransmission = 20;    // u8
inline constexpr size_t kSobScoPacketTypes = 22;       // u16
// Codec values of an open request.
inline constexpr uint32_t kSobCodecCvsd = 0;
inline constexpr uint32_t kSobCodecMsbc = 1;

// ---- MPC peer -----------------------------------------------------------------

enum MpcIndicationCode : uint32_t {
  kMpcHello = 1,
  kMpcStateQuery = 2,
  kMpcHandsFreeOff = 3,
  kMpcHandsFreeOn = 4,
  kMpcOtherIdle = 5,
  kMpcOtherStreaming = 6,
  kMpcOverride = 7,
  kMpcRequestState = 8,
  kMpcStateQuery2 = 9,
  kMpcGoodbye = 10,
  kMpcOtherIdle2 = 11,
};
inline constexpr uint32_t kMpcHighestCode = 11;

// A notification's two values: Argument1 holds the code in bits 0-15 and
// bits 32-47 of the remote address in bits 16-31; Argument2 bits 0-31 of the
// address. Passed as values, not as pointers.
inline void MpcPack(uint32_t code, uint64_t remote, uintptr_t* argument1, uintptr_t* argument2) {
  *argument1 = (code & 0xFFFFu) | static_cast<uintptr_t>((remote >> 32) & 0xFFFFu) << 16;
  *argument2 = static_cast<uintptr_t>(remote & 0xFFFFFFFFu);
}
inline uint32_t MpcCodeOf(uintptr_t argument1) { return argument1 & 0xFFFFu; }
inline uint64_t MpcAddressOf(uintptr_t argument1, uintptr_t argument2) {
  return static_cast<uint64_t>((argument1 >> 16) & 0xFFFFu) << 32 | (argument2 & 0xFFFFFFFFu);
}

}  // namespace hfp_peers
