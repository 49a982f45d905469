// Fuzz target of the SDK pipes server's own reading: how it pairs a
// client's two pipes (the token presented on the Out pipe) and how its read
// thread takes the frames a client writes on the In pipe (their length
// field, a message longer than a frame). The command handlers behind it are
// the sdk_command target's: here every decoded command goes to a stub.
//
// Input: byte 0 picks how the client pairs (low 2 bits): 0 presents the
// token its In pipe was given; 1 presents the first 16 bytes of the rest
// instead; 2 presents a message of the rest's first byte's length (at least
// one), taken from the bytes after it; 3 writes the first eight frames on
// its In pipe before it presents the right token. The rest is frames for the In pipe,
// each a u16 little-endian length and its bytes (0xFFFF: a message one byte
// longer than a frame).
//
// The server runs its own threads; the target waits for each of them to
// have done what a step causes before it takes the next one: for the hello
// once paired (or the Out pipe's close when refused), for a marker frame
// after every frame, which the stub recognises (or for the client's drop),
// and for the client's threads to end once it has left. Each input gets a
// server of its own, so its path does not depend on the inputs run before
// it; a refused client pairs at a second try, so every input ends alike.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/debug_trace.h"
#include "common/sdk_codec.h"
#include "common/sdk_frame.h"
#include "common/sdk_message.h"
#include "fuzz/fuzz_check.h"
#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"
#include "platform/os/pipe.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_pipes_server.h"

namespace {

using fuzz::Check;
namespace pipe = plat::pipe;

// A bound on every wait: only a fault of the server reaches it.
constexpr uint32_t kBoundMs = 10000;
// Frames mode 3 writes before the pairing: fewer than fill the pipe.
constexpr size_t kFramesBeforePairing = 8;
// The marker's context: a value a command of the input does not carry by chance.
constexpr uint64_t kMarker = 0x51E7F0220FF5E7ull;

std::mutex g_mutex;
uint64_t g_markers = 0;  // guarded by g_mutex

uint32_t Stub(const SdkMessage* message, uint32_t, bool* handled) {
  *handled = false;
  if (message->Header().Context == kMarker) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_markers;
  }
  return QEV_SDK_ERR_NONE;
}

void SetUpOnce() {
  DebugLevel = 0;
  plat::debug_output::Configure("none");
  QevSdkPipesServer::SetCommandDispatch(&Stub);
}

bool Write(pipe::PipeEnd& end, const uint8_t* bytes, size_t length) {
  uint32_t written = 0;
  return end.Write(bytes, static_cast<uint32_t>(length), &written) == plat::ERROR_SUCCESS &&
         written == length;
}

// Reads what the server sent on Out until `done` holds or Out breaks: false
// when it broke (the server dropped the client).
template <typename Done>
bool WaitOnOut(pipe::PipeEnd& out, Done done) {
  for (;;) {
    if (done()) return true;
    if (out.WaitReadable(1) != plat::ERROR_SUCCESS) continue;
    proxyMessageType frame;
    uint32_t read = 0;
    // The end of the pipe reads as nothing.
    if (out.Read(frame.bytes, kSdkFrameSize, &read) != plat::ERROR_SUCCESS || read == 0) {
      return false;
    }
  }
}

// The frames of the rest, each followed by the marker, whose handling says
// the frame before it was taken. With `out`, every marker is waited for
// (or the client's drop) before the next frame goes; false once dropped.
// A message longer than a frame has the server drop the client as it reads
// it: nothing follows it (a write after it would fail or not as the server
// has closed the pipe or not yet); with `out` the drop is waited for.
class Frames {
 public:
  Frames() {
    SdkMessage message;
    Check(QevSdkMsgEncodeBody(&message, QEV_SDK_CMD_DEBUG, SdkCmdDebugBody{}, kMarker) == 0,
          "marker encoded");
    Check(QevSdkProxyEncodeMessage(&message, &marker_) == 0, "marker framed");
  }

  // At most `most` frames; *used (when given) gets the bytes of the input
  // they took.
  bool Send(pipe::PipeEnd& in, pipe::PipeEnd* out, const uint8_t* data, size_t size,
            size_t most = SIZE_MAX, size_t* used = nullptr) {
    size_t i = 0;
    std::vector<uint8_t> frame;
    for (size_t k = 0; k < most && size - i >= 2; ++k) {
      size_t n = plat::bytes::LoadLe16(data + i);
      i += 2;
      if (n == 0xFFFF) {
        frame.assign(kSdkFrameSize + 1, 0);
        (void)Write(in, frame.data(), frame.size());
        if (used != nullptr) *used = i;
        if (out != nullptr) (void)WaitOnOut(*out, [] { return false; });
        return false;
      } else {
        if (n > size - i) n = size - i;
        frame.assign(data + i, data + i + n);
        i += n;
      }
      // A write to a server that has dropped the client fails; the drop is
      // seen by the wait either way.
      if (!frame.empty()) (void)Write(in, frame.data(), frame.size());
      if (used != nullptr) *used = i;
      if (!Mark(in, out)) return false;
    }
    return true;
  }

  // Sends the marker alone (and waits for it with `out`); false once dropped.
  bool Mark(pipe::PipeEnd& in, pipe::PipeEnd* out) {
    (void)Write(in, marker_.bytes, marker_.Length());
    ++sent_;
    return out == nullptr || Wait(*out);
  }

  // Waits until every marker sent was handled, or the client was dropped.
  bool Wait(pipe::PipeEnd& out) {
    return WaitOnOut(out, [&] {
      std::lock_guard<std::mutex> lock(g_mutex);
      return g_markers == sent_;
    });
  }

 private:
  proxyMessageType marker_;
  uint64_t sent_ = 0;
};

// Waits for the server's answer to the pairing: true with the hello, false
// when it closed Out.
bool Hello(pipe::PipeEnd& out) {
  Check(out.WaitReadable(kBoundMs) == plat::ERROR_SUCCESS, "the server answers the pairing");
  proxyMessageType frame;
  uint32_t read = 0;
  return out.Read(frame.bytes, kSdkFrameSize, &read) == plat::ERROR_SUCCESS && read != 0;
}

// The client's two pipe ends.
struct Ends {
  std::unique_ptr<pipe::PipeEnd> in;
  std::unique_ptr<pipe::PipeEnd> out;
  pipe::PairingToken token{};  // the one In was given
  uint32_t id = 0;             // the client's id once paired (0: none, dropped)
};

// Waits for the server's answer to the pairing: true with the hello (and
// the client's id), false when it closed Out.
bool Paired(Ends* ends) {
  if (!Hello(*ends->out)) return false;
  const std::vector<uint32_t> ids = QevSdkPipesServer::Acquire()->ClientIds();
  Check(ids.size() == 1, "one client");
  ends->id = ids[0];
  return true;
}

// Connects, pairs as the input says and sends its frames: true once paired
// (the hello came).
bool Client(const uint8_t* data, size_t size, Ends* ends) {
  Check(pipe::Connect(kQevSdkPipeIn, &ends->in) == plat::ERROR_SUCCESS, "In connected");
  Check(pipe::ReceivePairingToken(*ends->in, kBoundMs, &ends->token) == plat::ERROR_SUCCESS,
        "a token");
  pipe::PairingToken token = ends->token;
  Check(pipe::Connect(kQevSdkPipeOut, &ends->out) == plat::ERROR_SUCCESS, "Out connected");
  pipe::PipeEnd& in = *ends->in;
  pipe::PipeEnd& out = *ends->out;
  Frames frames;
  size_t i = 1;
  switch (data[0] & 3) {
    case 0:
      Check(pipe::PresentPairingToken(out, token) == plat::ERROR_SUCCESS, "presented");
      if (!Paired(ends)) return false;
      // A round trip first: the client's threads have started and wait.
      if (frames.Mark(in, &out)) frames.Send(in, &out, data + i, size - i);
      return true;
    case 1:
      if (size - i >= token.size()) {
        std::memcpy(token.data(), data + i, token.size());
        i += token.size();
      }
      (void)pipe::PresentPairingToken(out, token);
      break;
    case 2: {
      size_t n = i < size ? data[i++] : 0;
      if (n > size - i) n = size - i;
      // Nothing at all would be refused only at the pairing's time limit.
      const uint8_t none = 0;
      (void)Write(out, n != 0 ? data + i : &none, n != 0 ? n : 1);
      i += n;
      break;
    }
    default: {
      // Frames wait on In before the pairing is done (a few: the server does
      // not read In until then), the rest follow as in mode 0.
      size_t used = 0;
      const bool kept = frames.Send(in, nullptr, data + i, size - i, kFramesBeforePairing, &used);
      i += used;
      Check(pipe::PresentPairingToken(out, token) == plat::ERROR_SUCCESS, "presented");
      if (!kept) {
        // Dropped once paired, when the server reads the long message: the
        // drop is waited for, the client has no id left.
        Check(Hello(out), "the server answers the pairing");
        (void)WaitOnOut(out, [] { return false; });
        Check(QevSdkPipesServer::Acquire()->WaitNoClients(kBoundMs), "the client is dropped");
        return true;
      }
      if (!Paired(ends)) return false;
      if (frames.Wait(out)) frames.Send(in, &out, data + i, size - i);
      return true;
    }
  }
  // A refused pairing: the server closes Out (a made-up token that pairs
  // would bring the hello).
  return Paired(ends);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = (SetUpOnce(), true);
  (void)once;
  if (size < 1) return 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_markers = 0;
  }
  Check(QevSdkPipesServer::GetGlobal() != nullptr, "the server starts");
  Ends ends;
  if (!Client(data, size, &ends)) {
    // Refused: the client pairs its In pipe again with the right token, so
    // that every input ends alike (no half-connection left, the server's
    // threads all past their start).
    ends.out.reset();
    Check(pipe::Connect(kQevSdkPipeOut, &ends.out) == plat::ERROR_SUCCESS, "Out again");
    Check(pipe::PresentPairingToken(*ends.out, ends.token) == plat::ERROR_SUCCESS, "presented");
    Check(Paired(&ends), "paired at the second try");
  }
  // The client leaves, and the server sees it go before it stops.
  const uint32_t id = ends.id;
  ends = Ends();
  Check(QevSdkPipesServer::Acquire()->WaitClientGone(id, kBoundMs), "the client goes");
  QevSdkPipesServer::CloseDownServer();
  return 0;
}
