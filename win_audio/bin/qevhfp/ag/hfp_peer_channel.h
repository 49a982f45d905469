// The driver's channels to the two outside peer drivers of a remote device
// (platform/interfaces/hfp_peers.h): the SOB channel, through which the
// audio-gateway role's voice packets, send credits and link events pass on a
// message board the SOB peer shares, and the MPC channel, through which the
// driver and the other audio profile's driver tell each other whether they
// use the radio for audio.
//
// Both callback objects are opened with creation allowed, so either side may
// start first; a notification reaches every registered function, the
// sender's own included, and each side acts only on the codes it handles.
//
// Threads. SobCallback and MpcCallback run in the notifier's thread (up to
// dispatch level): they only store, subscribe or call the wake routine and
// the indication handler. The board pointer is set there and read by the
// engine thread, hence atomic. Initialize and Destroy run at passive level;
// Destroy unregisters first, so no callback runs once it goes on.
// Locks: the board's lock guards its slots, its subscriber table and blocks
// and its reference count, held only for one copy.
//
// Results are NTSTATUS values; a null channel, board, message or destination
// gives STATUS_INVALID_PARAMETER.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/interfaces/hfp_peers.h"
#include "platform/kernel/io.h"
#include "platform/kernel/kernel.h"

namespace qev::hfp {

namespace kern = plat::kernel;

using SobBoard = hfp_peers::SobBoard;
using SobIncoming = std::array<uint8_t, hfp_peers::kSobIncomingBytes>;
using SobOutgoing = std::array<uint8_t, hfp_peers::kSobOutgoingBytes>;
// Tells the channel's owner that messages may wait on the board.
using SobWakeRoutine = void (*)(void* context);
// Handles an MPC code the peer sent (2, 5, 6, 9, 11).
using MpcHandler = void (*)(void* context, uint32_t code);

inline constexpr uint32_t kMpcRegistered = 0x8080;

struct SobChannel {
  kern::DeviceObject* device = nullptr;
  std::shared_ptr<kern::CallbackObject> callback;
  kern::CallbackObject::Registration registration = 0;
  std::atomic<SobBoard*> board{nullptr};  // none until the peer offers it
  uint64_t remote = 0;                    // also the key of this device's subscriber block
  SobWakeRoutine wake = nullptr;
  void* wake_context = nullptr;
};

struct MpcChannel {
  std::atomic<uint32_t> state{0};  // kMpcRegistered while registered
  std::shared_ptr<kern::CallbackObject> callback;
  kern::CallbackObject::Registration registration = 0;
  uint64_t remote = 0;
  MpcHandler handler = nullptr;  // codes 2, 5, 6, 9 and 11
  void* handler_context = nullptr;
  MpcHandler second_handler = nullptr;  // every other code
  void* second_context = nullptr;
};

// ---- SOB channel ----------------------------------------------------------------

// Opens the channel for `remote` and says hello; the peer answers with its
// board (at once when it runs, else when it starts).
kern::Status SobInitialize(SobChannel* channel, kern::DeviceObject* device, uint64_t remote,
                           SobWakeRoutine wake, void* wake_context);
// Says goodbye, unregisters and gives up the board (freed when this was its
// last holder). Safe on a channel that never opened.
kern::Status SobDestroy(SobChannel* channel);
// Asks the peer to open the voice link: codec 0 CVSD, 1 mSBC. Needs the
// callback object and the address.
kern::Status SobOpenAudioLink(SobChannel* channel, uint32_t codec);
kern::Status SobCloseAudioLink(SobChannel* channel);
// The next message for `remote` (lowest slot first). STATUS_INVALID_PARAMETER
// without board, STATUS_NO_SUCH_DEVICE without subscription,
// STATUS_UNSUCCESSFUL when none waits.
kern::Status SobReceiveMessage(SobChannel* channel, uint64_t remote, SobIncoming* destination);
// Posts one packet and tells the peer; STATUS_UNSUCCESSFUL without board or
// with every outgoing slot taken (nothing is told then).
kern::Status SobSendMessage(SobChannel* channel, const SobOutgoing* message);
// The function registered on the SOB object (`context` is the channel).
void SobCallback(void* context, void* argument1, void* argument2);

kern::Status SobSubscribe(SobBoard* board, uint64_t remote);
kern::Status SobUnsubscribe(SobBoard* board, uint64_t remote);
kern::Status SobBoardPost(SobBoard* board, const SobOutgoing* message);
kern::Status SobBoardTake(SobBoard* board, uint64_t remote, SobIncoming* destination);
// The open request's record for a codec (bytes 16-21 zero for an unknown codec).
std::array<uint8_t, hfp_peers::kSobScoParametersBytes> SobScoParameters(uint64_t remote,
                                                                        uint32_t codec);

// ---- MPC channel ----------------------------------------------------------------

kern::Status MpcInitialize(MpcChannel* channel, uint64_t remote, MpcHandler handler,
                           void* handler_context);
// Sends `code` (unless 0) while registered, then unregisters.
kern::Status MpcDestroy(MpcChannel* channel, uint32_t code);
// 0 and nothing sent before the channel opened.
kern::Status MpcSendIndication(MpcChannel* channel, uint32_t code);
kern::Status MpcPackBthAddr(MpcChannel* channel, uint32_t code, uintptr_t* argument1,
                            uintptr_t* argument2);
void MpcCallback(void* context, void* argument1, void* argument2);

}  // namespace qev::hfp
