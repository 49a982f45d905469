/*
 * Runs the sink side of an A2DP link as a state machine on top of the AVDTP layer. Driver
 * completions enter through DeviceIoControlHandler, which deals with them or forwards them to that
 * layer. Stream changes arrive at the AvdtpEvent overrides, where FollowStream picks the A2DP
 * moves and A2dpSetState runs the entry handlers that publish events and start or stop the sound
 * forwarder. The remote's play status drives the same forwarder through EventHandler. m_a2dpLock
 * guards the A2DP state and its two flags and is recursive because these calls nest.
 */
#include "win_audio/bin/qev_audio_srv/a2dp/a2dp_sink_profile.h"

#include <memory>
#include <new>

#include "common/debug_trace.h"
#include "common/scoped_trace.h"
#include "platform/interfaces/bt_profile_driver.h"
#include "platform/os/bytes.h"
#include "platform/os/service_classes.h"
#include "platform/os/win_errors.h"
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"

namespace {

constexpr uint32_t kCat = TRACE_CAT_SERVICE;
constexpr uint32_t kError = TRACE_LEVEL_ERROR;
constexpr uint32_t kWarning = TRACE_LEVEL_WARNING;
constexpr uint32_t kInfo = TRACE_LEVEL_INFO;
using Lock = std::lock_guard<std::recursive_mutex>;
using unsigned_ll = unsigned long long;

// The AVRCP play status of the remote's player.
constexpr uint32_t kPlayStatusStopped = 0;
constexpr uint32_t kPlayStatusPlaying = 1;
constexpr uint32_t kPlayStatusPaused = 2;
constexpr uint32_t kPlayStatusForwardSeek = 3;
constexpr uint32_t kPlayStatusReverseSeek = 4;

// Byte 49 of the configuration: the SBC sampling-frequency code of the rate.
constexpr uint8_t kSbcCode44100 = 2;
constexpr uint8_t kSbcCode48000 = 1;

// Device controls that are only traced, with their fixed texts.
struct TracedCode {
  uint32_t code;
  const char* text;
  bool forward;
};
// A row with forward set passes its completion on to the AVDTP layer after the trace; a row
// without it ends the completion here. A code that has no row is forwarded, so removing a row with
// false changes the behaviour and not just the trace. Each text serves as a format string with the
// trace name as its one argument, so it must hold exactly one %s.
constexpr TracedCode kTracedCodes[] = {
    {QEV_IOCTL_AUDIO_GET_CONFIGURATION, "%s Received [QEV_IOCTL_AUDIO_GET_CONFIGURATION]\n", false},
    {QEV_IOCTL_AUDIO_SET_CONFIGURATION, "%s Received [QEV_IOCTL_AUDIO_SET_CONFIGURATION]\n", false},
    {QEV_IOCTL_AUDIO_START_MEDIA_PACKETS, "%s Received [QEV_IOCTL_AUDIO_START_MEDIA_PACKETS]\n",
     false},
    {QEV_IOCTL_AUDIO_STOP_MEDIA_PACKETS, "%s Received [QEV_IOCTL_AUDIO_STOP_MEDIA_PACKETS]\n",
     false},
    {QEV_IOCTL_AUDIO_ACCEPT_CONTROL_CHANNEL,
     "%s Received event [QEV_IOCTL_AUDIO_ACCEPT_CONTROL_CHANNEL]\n", true},
    {QEV_IOCTL_AUDIO_ACCEPT_MEDIA_CHANNEL,
     "%s Received event [QEV_IOCTL_AUDIO_ACCEPT_MEDIA_CHANNEL]\n", true},
    {QEV_IOCTL_L2CAP_REGISTER_PSM, "%s Received [QEV_IOCTL_L2CAP_REGISTER_PSM]\n", false},
    {QEV_IOCTL_L2CAP_UNREGISTER_PSM, "%s Received [QEV_IOCTL_L2CAP_UNREGISTER_PSM]\n", false},
    {QEV_IOCTL_L2CAP_CLOSE_CHANNEL, "%s Received [QEV_IOCTL_L2CAP_CLOSE_CHANNEL]\n", false},
    {QEV_IOCTL_L2CAP_CREATE_CHANNEL_RESPONSE,
     "%s Received event [QEV_IOCTL_L2CAP_CREATE_CHANNEL_RESPONSE]\n", true},
    {QEV_IOCTL_L2CAP_WRITE, "%s Received [QEV_IOCTL_L2CAP_WRITE]\n", false},
};

// The A2DP moves that follow a stream-state change: the new stream state,
// the one left, and the A2DP states to pass, in order (INVALID ends a row).
struct StreamFollow {
  AvdtpState next;
  AvdtpState previous;
  // A row with fewer than three moves leaves the rest zero-initialized, and FollowStream reads
  // that zero as the INVALID that ends the row.
  std::array<A2dpState, 3> moves;
};
// Each chain has to fit A2dpTransitionAllowed, starting from the state the earlier rows leave
// behind. IDLE to CONFIGURED leaves CONNECTING, OPEN then leads to CONNECTED, and STREAMING passes
// STARTING to reach STARTED, since CONNECTED may not go to STARTED directly. A changed row
// therefore has to be checked against that function and against the rows that can come before and
// after it.
constexpr StreamFollow kStreamFollows[] = {
    {AVDTP_STATE_CONFIGURED, AVDTP_STATE_IDLE, {A2DP_STATE_CONNECTING}},
    {AVDTP_STATE_OPEN, AVDTP_STATE_CONFIGURED, {A2DP_STATE_CONNECTED}},
    {AVDTP_STATE_OPEN, AVDTP_STATE_STREAMING, {A2DP_STATE_CONNECTED}},
    {AVDTP_STATE_STREAMING, AVDTP_STATE_OPEN, {A2DP_STATE_STARTING, A2DP_STATE_STARTED}},
    {AVDTP_STATE_CLOSED, AVDTP_STATE_OPEN, {A2DP_STATE_DISCONNECTING, A2DP_STATE_DISCONNECTED}},
    {AVDTP_STATE_CLOSED,
     AVDTP_STATE_STREAMING,
     {A2DP_STATE_DISCONNECTING, A2DP_STATE_DISCONNECTED}},
    {AVDTP_STATE_IDLE, AVDTP_STATE_CLOSED, {A2DP_STATE_STOPPING, A2DP_STATE_STOPPED}},
    {AVDTP_STATE_IDLE, AVDTP_STATE_ABORTING, {A2DP_STATE_STOPPED}},
    {AVDTP_STATE_ABORTING, AVDTP_STATE_IDLE, {A2DP_STATE_STOPPING}},
    {AVDTP_STATE_ABORTING, AVDTP_STATE_CONFIGURED, {A2DP_STATE_STOPPING}},
    {AVDTP_STATE_ABORTING, AVDTP_STATE_OPEN, {A2DP_STATE_STOPPING}},
    {AVDTP_STATE_ABORTING, AVDTP_STATE_CLOSED, {A2DP_STATE_STOPPING}},
    {AVDTP_STATE_ABORTING,
     AVDTP_STATE_STREAMING,
     {A2DP_STATE_DISCONNECTING, A2DP_STATE_DISCONNECTED, A2DP_STATE_STOPPING}},
};

}  // namespace

// Trace texts chosen from tables.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

std::array<uint8_t, QEV_AUDIO_CONFIGURATION_SIZE> BuildA2dpAudioConfiguration(uint32_t sampleRate) {
  // Any rate other than 44100 is treated as 48000, including 0 and 32000. The rate fields and byte
  // 49 all derive from this one flag, so they can't disagree.
  const bool is44100 = sampleRate == 44100;
  const uint32_t rate = is44100 ? 44100 : 48000;
  // Zero-filled first, so the bytes that are not written below, such as 28 to 47, go to the driver
  // as 0.
  std::array<uint8_t, QEV_AUDIO_CONFIGURATION_SIZE> c{};
  plat::bytes::StoreLe32(&c[0], 2);
  plat::bytes::StoreLe32(&c[4], 16);
  plat::bytes::StoreLe32(&c[8], 16);
  // Stored with the low byte first: 44100 is 0xAC44, so bytes 12 to 15 become 44 AC 00 00, and 16
  // to 19 repeat them.
  plat::bytes::StoreLe32(&c[12], rate);
  plat::bytes::StoreLe32(&c[16], rate);
  plat::bytes::StoreLe32(&c[20], 0);
  plat::bytes::StoreLe32(&c[24], 2);
  c[48] = 1;
  c[49] = is44100 ? kSbcCode44100 : kSbcCode48000;
  c[50] = 1;
  c[51] = 1;
  c[52] = 2;     // the local SBC capability's minimum bitpool
  c[53] = 0x35;  // and its maximum
  return c;
}

// Switches on the target and lists the states it may be entered from. A full round is STOPPED,
// CONNECTING, CONNECTED, STARTING, STARTED, DISCONNECTING, DISCONNECTED, STOPPING and STOPPED
// again. INVALID is no valid target and falls to the default.
bool A2dpTransitionAllowed(A2dpState s, A2dpState to) {
  // Repeating the current state is refused as well, so A2dpSetState answers E_INVALIDARG to it and
  // not a quiet success.
  if (to == s) return false;
  switch (to) {
    case A2DP_STATE_DISCONNECTED: return s == A2DP_STATE_DISCONNECTING;
    case A2DP_STATE_DISCONNECTING: return s == A2DP_STATE_CONNECTED || s == A2DP_STATE_STARTED;
    case A2DP_STATE_CONNECTING: return s == A2DP_STATE_STOPPED;
    case A2DP_STATE_CONNECTED: return s == A2DP_STATE_CONNECTING || s == A2DP_STATE_STARTED;
    // INVALID is accepted here for the first move after initialization; it leads to no other
    // state.
    case A2DP_STATE_STOPPED: return s == A2DP_STATE_INVALID || s == A2DP_STATE_STOPPING;
    case A2DP_STATE_STOPPING:
      // STOPPING is the short way out of most states. STARTING and DISCONNECTING are missing from
      // the list: the first can only go on to STARTED, the second only to DISCONNECTED.
      return s == A2DP_STATE_DISCONNECTED || s == A2DP_STATE_CONNECTING ||
             s == A2DP_STATE_CONNECTED || s == A2DP_STATE_STOPPED || s == A2DP_STATE_STARTED;
    case A2DP_STATE_STARTING: return s == A2DP_STATE_CONNECTED;
    case A2DP_STATE_STARTED: return s == A2DP_STATE_STARTING;
    default: return false;
  }
}

// ---- Life cycle ------------------------------------------------------------------------

A2dpSinkProfile::A2dpSinkProfile(const std::wstring& devicePath,
                                 plat::devio::NotificationRecipient* notifyRecipient,
                                 SoundForwarder::Output sidebandOutput)
    : AvdtpProtocol(devicePath, notifyRecipient), m_soundForwarder(std::move(sidebandOutput)) {}

// Talking to the driver is Shutdown's, which stops the readers first and
// drains what it sent: a sink destroyed without it sends nothing (its
// readers and pending requests end with the profile).
A2dpSinkProfile::~A2dpSinkProfile() = default;

std::vector<Guid> A2dpSinkProfile::GetProfileUUIDs() {
  return {Guid::FromShort(plat::service_class::kAudioSink)};
}

// Both layers must be up. The qualified call asks the AVDTP layer's own version; an unqualified
// one would call this method again without end.
bool A2dpSinkProfile::Initialized() const {
  Lock lock(m_a2dpLock);
  return m_a2dpInitialized && AvdtpProtocol::Initialized();
}

bool A2dpSinkProfile::StreamStarted() {
  Lock lock(m_a2dpLock);
  return m_streamStarted;
}

// Takes no lock of its own, so the caller must already hold m_a2dpLock for the answer to stay true
// while it acts on it.
bool A2dpSinkProfile::CheckA2dp(const char* name) const {
  if (m_a2dpInitialized) return true;
  DebugTrace(kError, kCat, "%s A2DP layer is uninitialized\n", name);
  return false;
}

// Brings the parts up one after another and stops at the first failure. Nothing is rolled back
// here: the steps that succeeded stay in place, and Shutdown takes the layers down.
bool A2dpSinkProfile::Initialize() {
  ScopedTrace trace("A2dpSinkProfile::Initialize", kCat);
  Lock lock(m_a2dpLock);
  if (!Profile::Initialize(L"")) {
    DebugTrace(kError, kCat, "%s Profile failed to initialize\n", trace.name());
    return false;
  }
  // The remote's AVRCP events (its play status) come to EventHandler.
  const ProfileEventRegistration registration(GetRemoteAddress(), EVENT_MAJOR_AVRCPPROFILE,
                                              EVENT_MINOR_ALL);
  // Here 0 means failure, unlike the status codes checked with AvdtpFailed below, where S_OK is
  // the good result.
  if (RegisterForEvents(registration) == 0) {
    DebugTrace(kInfo, kCat, "%s Failed to register for events", trace.name());
    return false;
  }
  if (AvdtpFailed(A2dpInitialize())) return false;
  // m_a2dpLock is still held, so a completion that comes in on another thread waits in
  // DeviceIoControlHandler until the sound forwarder has been set up too.
  if (!L2capStartContinuousReaders()) {
    DebugTrace(kError, kCat, "%s Failed to start continuous readers\n", trace.name());
    return false;
  }
  if (AvdtpFailed(m_soundForwarder.Initialize(GetHandle(), GetRemoteAddress()))) {
    DebugTrace(kError, kCat, "%s Failed to initialize sound forwarder\n", trace.name());
    return false;
  }
  return true;
}

// The receive requests stop first, so no driver event arrives while the
// layers come down; Profile::Shutdown then drains what is still pending.
void A2dpSinkProfile::Shutdown() {
  ScopedTrace trace("A2dpSinkProfile::Shutdown", kCat);
  // Called before the lock is taken. A completion on another thread may be waiting for m_a2dpLock
  // in DeviceIoControlHandler, and if the stop waits for that completion in turn, holding the lock
  // here would deadlock.
  StopContinuousReaders();
  bool initialized = false;
  {
    Lock lock(m_a2dpLock);
    // The flag is copied under the lock, which is then released so that the sound forwarder shuts
    // down without it being held by this method.
    initialized = m_a2dpInitialized;
  }
  if (initialized) {
    m_soundForwarder.Shutdown();
    Lock lock(m_a2dpLock);
    A2dpDestroy();
  }
  // Runs even when the A2DP layer never came up, because Initialize can fail after
  // Profile::Initialize has already succeeded.
  AvdtpProtocol::Shutdown();
}

// Sets the endpoints' audio format, then starts the AVDTP layer, and only then opens the state
// machine at STOPPED. Format and AVDTP failures both come back as E_FAIL, with the finer status
// only in the trace.
uint32_t A2dpSinkProfile::A2dpInitialize() {
  ScopedTrace trace("A2dpSinkProfile::A2dpInitialize", kCat);
  Lock lock(m_a2dpLock);
  // A second call starts over. A2dpDestroy puts the state back to INVALID, the one state besides
  // STOPPING from which the move to STOPPED below is allowed.
  if (m_a2dpInitialized) A2dpDestroy();
  const auto configuration = BuildA2dpAudioConfiguration(SampleRate());
  if (!AudioSetConfiguration(configuration.data())) {
    DebugTrace(kError, kCat, "%s Failed to configure audio endpoints\n", trace.name());
    return trace.Return(plat::E_FAIL);
  }
  uint32_t result = AvdtpInitialize(true);
  if (AvdtpFailed(result)) {
    DebugTrace(kError, kCat, "%s AVDTP protocol failed to initialize with status 0x%x\n",
               trace.name(), result);
    return trace.Return(plat::E_FAIL);
  }
  // Has to be set before A2dpSetState, which refuses every move while the layer counts as
  // uninitialized.
  m_a2dpInitialized = true;
  m_streamStarted = false;
  result = A2dpSetState(A2DP_STATE_STOPPED);
  if (result != plat::S_OK) {
    DebugTrace(kError, kCat, "%s A2DP failed to transition to new state with status 0x%x\n",
               trace.name(), result);
    return trace.Return(result);
  }
  if (!AvdtpIsConnected()) {
    // The channel arrives with the driver's completion; the AVDTP layer
    // then starts the discovery itself.
    result = AvdtpConnect();
    // A failed connect is a warning and the method still returns S_OK. The sink then stays up
    // without a channel, and a later A2dpConnect, for instance on the driver's connect request,
    // can try again.
    if (AvdtpFailed(result)) {
      DebugTrace(kWarning, kCat, "%s AVDTP layer failed to connect with status 0x%x\n",
                 trace.name(), result);
    }
  }
  return trace.Return(plat::S_OK);
}

void A2dpSinkProfile::A2dpDestroy() {
  ScopedTrace trace("A2dpSinkProfile::A2dpDestroy", kCat);
  Lock lock(m_a2dpLock);
  if (!CheckA2dp(trace.name())) return;
  // Comes before the flags are cleared, because A2dpDisconnect refuses to work on an uninitialized
  // layer. Its failure is only traced, so the teardown goes on to the end.
  const uint32_t result = A2dpDisconnect();
  if (AvdtpFailed(result)) {
    DebugTrace(kInfo, kCat, "%s A2DP disconnect failed with status 0x%x\n", trace.name(), result);
  }
  if (AvdtpProtocol::Initialized()) AvdtpDestroy();
  // Written directly, since the transition rules have no way into INVALID. No entry handler runs
  // for this change, and clearing m_streamStarted below publishes nothing either.
  m_a2dpState = A2DP_STATE_INVALID;
  m_a2dpInitialized = false;
  m_streamStarted = false;
}

// ---- SDK operations ------------------------------------------------------------------------

uint32_t A2dpSinkProfile::A2dpGetState() {
  ScopedTrace trace("A2dpSinkProfile::A2dpGetState", kCat);
  Lock lock(m_a2dpLock);
  // The answer is not used: an uninitialized layer is traced, and the stored state is returned all
  // the same. After A2dpDestroy that is INVALID.
  CheckA2dp(trace.name());
  return trace.Return(m_a2dpState);
}

// Succeeds at once when the control channel is already there. Otherwise success means that the
// connect was issued, as the channel itself comes with a later completion. The A2DP state is not
// touched here; it moves when the stream does, through FollowStream.
uint32_t A2dpSinkProfile::A2dpConnect() {
  ScopedTrace trace("A2dpSinkProfile::A2dpConnect", kCat);
  Lock lock(m_a2dpLock);
  if (!CheckA2dp(trace.name())) return trace.Return(plat::E_FAIL);
  if (!AvdtpIsConnected()) {
    const uint32_t result = AvdtpConnect();
    if (AvdtpFailed(result)) {
      DebugTrace(kError, kCat, "%s AVDTP layer failed to connect with status 0x%x\n", trace.name(),
                 result);
      return trace.Return(result);
    }
  }
  DebugTrace(kInfo, kCat, "%s AVDTP layer control channel connected\n", trace.name());
  return trace.Return(plat::S_OK);
}

// Does nothing and succeeds when there is no connection, so it can be called repeatedly. Like
// A2dpConnect it leaves the A2DP state to the stream callbacks.
uint32_t A2dpSinkProfile::A2dpDisconnect() {
  ScopedTrace trace("A2dpSinkProfile::A2dpDisconnect", kCat);
  Lock lock(m_a2dpLock);
  if (!CheckA2dp(trace.name())) return trace.Return(plat::E_FAIL);
  if (AvdtpIsConnected()) {
    const AvdtpState stream = AvdtpGetState();
    // Only a stream that is open or streaming is aborted first. One that is merely configured goes
    // straight to the disconnect below.
    if (stream == AVDTP_STATE_OPEN || stream == AVDTP_STATE_STREAMING) {
      const uint32_t result = AvdtpAbortRequest();
      if (AvdtpFailed(result)) {
        DebugTrace(kError, kCat, "%s AVDTP abort request failed with status 0x%x\n", trace.name(),
                   result);
        // Returning here skips AvdtpDisconnect, so after a failed abort the channels have not been
        // asked to close and the caller has to act on the status.
        return trace.Return(result);
      }
    }
    // The channels close without waiting for the answer to the ABORT; the
    // states follow when the driver reports them closed.
    const uint32_t result = AvdtpDisconnect();
    if (AvdtpFailed(result)) {
      DebugTrace(kError, kCat, "%s AVDTP layer failed to disconnect with status 0x%x\n",
                 trace.name(), result);
      return trace.Return(result);
    }
  }
  DebugTrace(kInfo, kCat, "%s AVDTP layer control channel disconnected\n", trace.name());
  return trace.Return(plat::S_OK);
}

// ---- The A2DP state machine ---------------------------------------------------------------

bool A2dpSinkProfile::A2dpValidStateTransition(A2dpState newState) {
  ScopedTrace trace("A2dpSinkProfile::A2dpValidStateTransition", kCat);
  Lock lock(m_a2dpLock);
  if (!CheckA2dp(trace.name())) return false;
  // The transition rules would refuse INVALID anyway; the separate test gives it a trace text of
  // its own.
  if (newState == A2DP_STATE_INVALID) {
    DebugTrace(kError, kCat, "%s Unknown state type %lu\n", trace.name(),
               static_cast<unsigned long>(newState));
    return false;
  }
  return A2dpTransitionAllowed(m_a2dpState, newState);
}

// Called by A2dpSetState when m_a2dpState already holds next, which is why the handlers get the
// old state as an argument. A failed status from here makes A2dpSetState take the change back.
uint32_t A2dpSinkProfile::RunEntryHandler(A2dpState previous, A2dpState next) {
  switch (next) {
    case A2DP_STATE_DISCONNECTED: return A2dpEventDisconnected(previous);
    case A2DP_STATE_DISCONNECTING: return A2dpEventDisconnecting(previous);
    case A2DP_STATE_CONNECTING: return A2dpEventConnecting(previous);
    case A2DP_STATE_CONNECTED: return A2dpEventConnected(previous);
    case A2DP_STATE_STOPPED:
      // Coming from INVALID there is no stream or player to end yet, so the handler is left out
      // for that first move.
      return previous == A2DP_STATE_INVALID ? plat::S_OK : A2dpEventStopped(previous);
    case A2DP_STATE_STOPPING: return A2dpEventStopping(previous);
    case A2DP_STATE_STARTING: return A2dpEventStarting(previous);
    case A2DP_STATE_STARTED: return A2dpEventStarted(previous);
    default: return plat::E_FAIL;
  }
}

// Checks the move, stores the new state, runs its entry handler and restores the old state if the
// handler fails. Asking for STARTED while in CONNECTED gives E_INVALIDARG and changes nothing,
// while STARTING followed by STARTED passes.
uint32_t A2dpSinkProfile::A2dpSetState(A2dpState newState) {
  ScopedTrace trace("A2dpSinkProfile::A2dpSetState", kCat);
  Lock lock(m_a2dpLock);
  if (!CheckA2dp(trace.name())) return trace.Return(plat::E_FAIL);
  const A2dpState previous = m_a2dpState;
  if (!A2dpValidStateTransition(newState)) {
    DebugTrace(kError, kCat, "%s Invalid state transition (%s --> %s)", trace.name(),
               NameOf(A2dpStateNames, previous), NameOf(A2dpStateNames, newState));
    return trace.Return(plat::E_INVALIDARG);
  }
  DebugTrace(kInfo, kCat, "%s Attempting to transition states (%s --> %s)", trace.name(),
             NameOf(A2dpStateNames, previous), NameOf(A2dpStateNames, newState));
  // Stored before the handler runs, because EnterState reads m_a2dpState as the target of the move
  // it traces. Anything a handler calls in turn also sees the new state.
  m_a2dpState = newState;
  const uint32_t result = RunEntryHandler(previous, newState);
  if (AvdtpFailed(result)) {
    DebugTrace(kError, kCat, "%s Reverting to old state %s", trace.name(),
               NameOf(A2dpStateNames, previous));
    // Only the state is put back. Whatever the handler did before it failed, such as sending an
    // event, stands.
    m_a2dpState = previous;
    return trace.Return(result);
  }
  DebugTrace(kInfo, kCat, "%s State transition succeeded (%s --> %s)", trace.name(),
             NameOf(A2dpStateNames, previous), NameOf(A2dpStateNames, newState));
  return trace.Return(plat::S_OK);
}

// ---- Following the stream ---------------------------------------------------------------------

// Each callback runs the AVDTP layer's own first, then the A2DP moves of its
// row; a left state without a row leaves the A2DP state alone and lets the
// stream change stand.
uint32_t A2dpSinkProfile::FollowStream(const char* name, AvdtpState next, AvdtpState previous,
                                       const std::function<uint32_t()>& base) {
  ScopedTrace trace(name, kCat);
  Lock lock(m_a2dpLock);
  if (!CheckA2dp(trace.name())) return trace.Return(plat::E_FAIL);
  // When the AVDTP layer's own handling fails, no A2DP move is made, and the caller gets E_FAIL
  // whatever the original status was.
  const uint32_t result = base();
  if (AvdtpFailed(result)) {
    DebugTrace(kError, kCat, "%s AVDTP event failed with status 0x%x\n", trace.name(), result);
    return trace.Return(plat::E_FAIL);
  }
  const StreamFollow* row = nullptr;
  for (const StreamFollow& f : kStreamFollows) {
    // Both ends of the change must match: CLOSED coming from STREAMING finds DISCONNECTING and
    // DISCONNECTED. The search doesn't stop at a hit, so the last of two equal rows would win.
    if (f.next == next && f.previous == previous) row = &f;
  }
  if (row == nullptr) {
    DebugTrace(kError, kCat, "%s Invalid AVDTP state transition from %i\n", trace.name(),
               static_cast<int>(previous));
    return trace.Return(result);
  }
  for (A2dpState move : row->moves) {
    if (move == A2DP_STATE_INVALID) break;
    const uint32_t moved = A2dpSetState(move);
    if (AvdtpFailed(moved)) {
      DebugTrace(kError, kCat, "%s Failed to set A2DP state with status 0x%x\n", trace.name(),
                 moved);
      // Earlier moves of the row are kept. If STARTING succeeds and STARTED then fails, the A2DP
      // state remains STARTING.
      return trace.Return(moved);
    }
  }
  return trace.Return(plat::S_OK);
}

// This override and the five after it differ only in the stream state they stand for and the base
// method they wrap. The base call has to stay qualified: an unqualified one would land in the
// override again and recurse.
uint32_t A2dpSinkProfile::AvdtpEventConfigured(AvdtpState previous) {
  // Capturing by reference is enough because FollowStream calls the lambda before it returns. Kept
  // for later, it would refer to a parameter that is gone.
  return FollowStream("A2dpSinkProfile::AvdtpEventConfigured", AVDTP_STATE_CONFIGURED, previous,
                      [&] { return AvdtpProtocol::AvdtpEventConfigured(previous); });
}

uint32_t A2dpSinkProfile::AvdtpEventOpen(AvdtpState previous) {
  return FollowStream("A2dpSinkProfile::AvdtpEventOpen", AVDTP_STATE_OPEN, previous,
                      [&] { return AvdtpProtocol::AvdtpEventOpen(previous); });
}

uint32_t A2dpSinkProfile::AvdtpEventStreaming(AvdtpState previous) {
  return FollowStream("A2dpSinkProfile::AvdtpEventStreaming", AVDTP_STATE_STREAMING, previous,
                      [&] { return AvdtpProtocol::AvdtpEventStreaming(previous); });
}

// The callback says closing, but the stream state it stands for is AVDTP_STATE_CLOSED, and that is
// the value the rows are matched on.
uint32_t A2dpSinkProfile::AvdtpEventClosing(AvdtpState previous) {
  return FollowStream("A2dpSinkProfile::AvdtpEventClosing", AVDTP_STATE_CLOSED, previous,
                      [&] { return AvdtpProtocol::AvdtpEventClosing(previous); });
}

// From CLOSED the A2DP state passes STOPPING to reach STOPPED. From ABORTING the single move to
// STOPPED is enough, because the abort has already brought it to STOPPING.
uint32_t A2dpSinkProfile::AvdtpEventIdle(AvdtpState previous) {
  return FollowStream("A2dpSinkProfile::AvdtpEventIdle", AVDTP_STATE_IDLE, previous,
                      [&] { return AvdtpProtocol::AvdtpEventIdle(previous); });
}

// An abort out of STREAMING uses all three move slots and walks through DISCONNECTING and
// DISCONNECTED to STOPPING. From the other listed states one move to STOPPING does it.
uint32_t A2dpSinkProfile::AvdtpEventAborting(AvdtpState previous) {
  return FollowStream("A2dpSinkProfile::AvdtpEventAborting", AVDTP_STATE_ABORTING, previous,
                      [&] { return AvdtpProtocol::AvdtpEventAborting(previous); });
}

// ---- State-entry handlers
// ------------------------------------------------------------------------

bool A2dpSinkProfile::EnterState(const char* name, A2dpState previous) {
  if (!CheckA2dp(name)) return false;
  DebugTrace(kInfo, kCat, "%s A2DP state transition event (%s --> %s)\n", name,
             NameOf(A2dpStateNames, previous), NameOf(A2dpStateNames, m_a2dpState));
  return true;
}

// A play status of 0 means that the player is not running, and then there is nothing to stop. No
// status is returned, so the callers can't fail a state change over the player.
void A2dpSinkProfile::StopSideband(const char* name) {
  if (m_soundForwarder.PlayStatus() == 0) return;
  const uint32_t result = m_soundForwarder.Stop();
  if (AvdtpFailed(result)) {
    DebugTrace(kError, kCat, "%s Failed to stop sound forwarder with status 0x%x\n", name, result);
  }
}

// Pairs each started stream with at most one stopped event. The flag is cleared before the event
// is sent, so a stream that ended on the way back to CONNECTED is not reported again at STOPPED,
// and a failed send is not tried a second time.
void A2dpSinkProfile::EndStartedStream(const char* name) {
  if (!m_streamStarted) return;
  m_streamStarted = false;
  const uint32_t result = A2dpSendEvent(EVENT_MINOR_A2DP_STREAM_STOPPED);
  if (AvdtpFailed(result)) {
    DebugTrace(kError, kCat, "%s Failed to send stream stopped event with status 0x%x\n", name,
               result);
  } else {
    DebugTrace(kInfo, kCat, "%s Sent a stream stopped event\n", name);
  }
}

// A failure to stop the player or to publish is traced and the state change
// goes on: neither may hold the stream back.
uint32_t A2dpSinkProfile::A2dpEventConnected(A2dpState previous) {
  ScopedTrace trace("A2dpSinkProfile::A2dpEventConnected", kCat);
  Lock lock(m_a2dpLock);
  if (!EnterState(trace.name(), previous)) return trace.Return(plat::E_FAIL);
  // STARTED back to CONNECTED is the stream going from STREAMING to OPEN. The player stops but the
  // link stays up, so the connected event below is kept for arrivals from CONNECTING.
  if (previous == A2DP_STATE_STARTED) StopSideband(trace.name());
  if (previous == A2DP_STATE_CONNECTING) {
    const uint32_t result = A2dpSendEvent(EVENT_MINOR_A2DP_CONNECTED);
    if (AvdtpFailed(result)) {
      DebugTrace(kError, kCat, "%s Failed to send connected event with status 0x%x\n", trace.name(),
                 result);
    } else {
      DebugTrace(kInfo, kCat, "%s Sent a connected event\n", trace.name());
    }
  }
  EndStartedStream(trace.name());
  return trace.Return(plat::S_OK);
}

uint32_t A2dpSinkProfile::A2dpEventStarted(A2dpState previous) {
  ScopedTrace trace("A2dpSinkProfile::A2dpEventStarted", kCat);
  Lock lock(m_a2dpLock);
  if (!EnterState(trace.name(), previous)) return trace.Return(plat::E_FAIL);
  if (!m_streamStarted) {
    // Set before the send and kept if the send fails, so StreamStarted reports the stream itself
    // and not whether the event was delivered.
    m_streamStarted = true;
    const uint32_t result = A2dpSendEvent(EVENT_MINOR_A2DP_STREAM_STARTED);
    if (AvdtpFailed(result)) {
      DebugTrace(kError, kCat, "%s Failed to send stream started event with status 0x%x\n",
                 trace.name(), result);
    } else {
      DebugTrace(kInfo, kCat, "%s Sent a stream started event\n", trace.name());
    }
  }
  // The sideband player plays 48,000 Hz only.
  if (previous == A2DP_STATE_STARTING && m_soundForwarder.PlayStatus() == 0 &&
      StreamSampleRate() == kSidebandRate) {
    // With a 44,100 Hz stream this call is skipped, yet the stream still counts as started and its
    // event has gone out. The player may also be running already, and then it is left alone.
    const uint32_t result = m_soundForwarder.Play();
    if (AvdtpFailed(result)) {
      DebugTrace(kError, kCat, "%s Failed to start sound forwarder with status 0x%x\n",
                 trace.name(), result);
    }
  }
  return trace.Return(plat::S_OK);
}

uint32_t A2dpSinkProfile::A2dpEventStopped(A2dpState previous) {
  ScopedTrace trace("A2dpSinkProfile::A2dpEventStopped", kCat);
  Lock lock(m_a2dpLock);
  if (!EnterState(trace.name(), previous)) return trace.Return(plat::E_FAIL);
  // When a streaming connection closes, DISCONNECTING, DISCONNECTED and STOPPING only trace, so
  // this is where the player and the started stream are ended.
  StopSideband(trace.name());
  EndStartedStream(trace.name());
  return trace.Return(plat::S_OK);
}

// The handlers of states that are passed through: the entry trace only.
uint32_t A2dpSinkProfile::TraceOnlyEntry(const char* name, A2dpState previous) {
  ScopedTrace trace(name, kCat);
  Lock lock(m_a2dpLock);
  // The failure status matters even here, since it makes A2dpSetState go back to the previous
  // state.
  return trace.Return(EnterState(trace.name(), previous) ? plat::S_OK : plat::E_FAIL);
}
uint32_t A2dpSinkProfile::A2dpEventConnecting(A2dpState previous) {
  return TraceOnlyEntry("A2dpSinkProfile::A2dpEventConnecting", previous);
}
uint32_t A2dpSinkProfile::A2dpEventDisconnected(A2dpState previous) {
  return TraceOnlyEntry("A2dpSinkProfile::A2dpEventDisconnected", previous);
}
uint32_t A2dpSinkProfile::A2dpEventDisconnecting(A2dpState previous) {
  return TraceOnlyEntry("A2dpSinkProfile::A2dpEventDisconnecting", previous);
}
uint32_t A2dpSinkProfile::A2dpEventStarting(A2dpState previous) {
  return TraceOnlyEntry("A2dpSinkProfile::A2dpEventStarting", previous);
}
uint32_t A2dpSinkProfile::A2dpEventStopping(A2dpState previous) {
  return TraceOnlyEntry("A2dpSinkProfile::A2dpEventStopping", previous);
}

// ---- Publishing
// -----------------------------------------------------------------------------------

uint32_t A2dpSinkProfile::A2dpSendEvent(uint64_t minor) {
  ScopedTrace trace("A2dpSinkProfile::A2dpSendEvent", kCat);
  const uint64_t address = GetRemoteAddress();
  // The nothrow form turns a failed allocation of the object into a null pointer, which is
  // reported as E_OUTOFMEMORY instead of an exception.
  std::unique_ptr<Event> event(new (std::nothrow)
                                   Event(address, EVENT_MAJOR_A2DPPROFILE, minor, kEventDataSize));
  if (event == nullptr) {
    DebugTrace(kError, kCat, "%s Failed to allocate event\n", trace.name());
    return trace.Return(plat::E_OUTOFMEMORY);
  }
  // Checked before anything is written, because the two stores below fill bytes 0 to 11 of the
  // data: eight for the address and four for the class.
  if (!event->IsValid() || event->m_pData == nullptr || event->m_length != kEventDataSize) {
    DebugTrace(kError, kCat, "%s Event is invalid\n", trace.name());
    return trace.Return(plat::E_UNEXPECTED);
  }
  plat::bytes::StoreLe64(event->m_pData, address);
  plat::bytes::StoreLe32(event->m_pData + 8, kAudioSourceClass);
  DebugTrace(kInfo, kCat, "%s Send event 0x%llx (Addr: 0x%06llx, Type: 0x%04x)\n", trace.name(),
             static_cast<unsigned_ll>(minor), static_cast<unsigned_ll>(address), kAudioSourceClass);
  // Ownership passes to SendEvent, so the event must not be touched afterwards, not even when the
  // send fails.
  if (!SendEvent(std::move(event))) {
    DebugTrace(kError, kCat, "%s SendEvent routine failed\n", trace.name());
    return trace.Return(plat::E_FAIL);
  }
  return trace.Return(plat::S_OK);
}

// ---- Completions and driver events ------------------------------------------------------------

void A2dpSinkProfile::DeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket> packet) {
  ScopedTrace trace("A2dpSinkProfile::DeviceIoControlHandler", kCat);
  // Held until the forwarding below is done, so the state moves that one completion sets off are
  // finished before another thread's completion is looked at.
  Lock lock(m_a2dpLock);
  if (packet == nullptr || !packet->IsValid()) {
    DebugTrace(kError, kCat, "%s Received invalid packet\n", trace.name());
    trace.Return(plat::E_FAIL);
    return;
  }
  uint32_t result = plat::S_OK;
  // Forwarding is the default. Only a row of the table or HandleReceiveEvent can turn it off.
  bool forward = true;
  const uint32_t code = packet->m_ioControlCode;
  if (code == QEV_IOCTL_L2CAP_RECEIVE_EVENT) {
    DebugTrace(kInfo, kCat, "%s Received [QEV_IOCTL_L2CAP_RECEIVE_EVENT]\n", trace.name());
    result = HandleReceiveEvent(trace.name(), *packet, &forward);
  } else {
    const TracedCode* traced = nullptr;
    for (const TracedCode& t : kTracedCodes) {
      if (t.code == code) traced = &t;
    }
    if (traced != nullptr) {
      DebugTrace(kInfo, kCat, traced->text, trace.name());
      forward = traced->forward;
    } else {
      DebugTrace(kError, kCat, "%s Unhandled device control code 0x%x. Forwarding to AVDTP layer\n",
                 trace.name(), code);
    }
  }
  // The packet is only lent: the unique_ptr here still owns it and frees it on return. The AVDTP
  // layer's result is dropped, and the trace below reports what this method found.
  if (forward) (void)HandleDeviceIoControl(packet.get());
  trace.Return(result);
}

uint32_t A2dpSinkProfile::HandleReceiveEvent(const char* name, const DeviceIoControlPacket& packet,
                                             bool* forward) {
  *forward = false;
  // A failed or unusable receive ends here. The forward flag is already false, so the AVDTP layer
  // doesn't get to see the record either. The record is judged by m_bytesReturned, the part the
  // driver filled, and not just by the buffer size.
  if (packet.m_pOutBuffer == nullptr || packet.m_outBufferSize < QEV_L2CAP_RECORD_SIZE ||
      packet.m_status != 0 ||
      !IsUsableL2capEventRecord(packet.m_pOutBuffer, packet.m_bytesReturned)) {
    DebugTrace(kError, kCat, "%s Received invalid packet\n", name);
    return plat::E_FAIL;
  }
  const uint8_t* record = packet.m_pOutBuffer;
  const uint16_t event = plat::bytes::LoadLe16(record);
  switch (event) {
    case QEV_L2CAP_EVT_DISCONNECT: {
      DebugTrace(kInfo, kCat, "%s Received event [QEV_L2CAP_EVT_DISCONNECT]\n", name);
      // Two channels can be reported as lost, but only the control channel's loss is published.
      // The event is forwarded in either case, so the AVDTP layer learns of both.
      const uint16_t channel = plat::bytes::LoadLe16(record + QEV_L2CAP_EVENT_CHANNEL_OFFSET);
      // Channel 2 is "no channel": without a control channel there is no
      // link whose loss could be published.
      if (channel < kNoChannel && channel == ControlChannelId()) {
        // Published before the AVDTP layer clears its channels; the layer
        // sees the loss whether or not the bus took the event.
        const uint32_t result = A2dpSendEvent(EVENT_MINOR_A2DP_DISCONNECTED);
        if (AvdtpFailed(result)) {
          DebugTrace(kError, kCat, "%s Failed to send disconnected event with status 0x%x\n", name,
                     result);
        } else {
          DebugTrace(kInfo, kCat, "%s Sent a disconnected event\n", name);
        }
      }
      *forward = true;
      return plat::S_OK;
    }
    case QEV_AUD_EVT_CONNECT_REQUEST: {
      DebugTrace(kInfo, kCat, "%s Received event [QEV_AUD_EVT_CONNECT_REQUEST]\n", name);
      // The request is used up here and not forwarded. A failed connect is traced, and the result
      // is still S_OK, because the record itself was valid and has been handled.
      const uint32_t result = A2dpConnect();
      if (AvdtpFailed(result)) {
        DebugTrace(kError, kCat, "%s A2DP profile failed to connect with status 0x%x\n", name,
                   result);
      }
      return plat::S_OK;
    }
    case QEV_AUD_EVT_DISCONNECT_REQUEST: {
      DebugTrace(kInfo, kCat, "%s Received event [QEV_AUD_EVT_DISCONNECT_REQUEST]\n", name);
      // Treated like the connect request: a failure stays in the trace, and the AVDTP layer is
      // reached through A2dpDisconnect and not by forwarding the record.
      const uint32_t result = A2dpDisconnect();
      if (AvdtpFailed(result)) {
        DebugTrace(kError, kCat, "%s A2DP profile failed to disconnect with status 0x%x\n", name,
                   result);
      }
      return plat::S_OK;
    }
    case QEV_AUD_EVT_STREAM_STATE_CHANGED: {
      DebugTrace(kInfo, kCat, "%s Received event [QEV_AUD_EVT_STREAM_STATE_CHANGED]\n", name);
      // The state is read from bytes 12 to 15, so the record needs a length of at least 16; with
      // 15 the last byte of the state would lie outside it.
      if (plat::bytes::LoadLe32(record + QEV_L2CAP_RECORD_LENGTH_OFFSET) < 16) {
        DebugTrace(kError, kCat, "%s Event packet is malformed\n", name);
        return plat::E_FAIL;
      }
      const uint32_t state = plat::bytes::LoadLe32(record + 12);
      // Both values are only traced, and others pass without a text. The A2DP state follows the
      // AVDTP callbacks and not this event.
      if (state == AUD_STREAM_STATE_STOPPED) {
        DebugTrace(kInfo, kCat, "%s Received stream change event [AUD_STREAM_STATE_STOPPED]\n",
                   name);
      } else if (state == AUD_STREAM_STATE_STARTED) {
        DebugTrace(kInfo, kCat, "%s Received stream change event [AUD_STREAM_STATE_STARTED]\n",
                   name);
      }
      return plat::S_OK;
    }
    default:
      DebugTrace(kInfo, kCat, "%s Unhandled L2CAP event 0x%x. Forwarding to AVDTP layer\n", name,
                 static_cast<unsigned>(event));
      *forward = true;
      return plat::S_OK;
  }
}

// ---- The remote's play status
// ----------------------------------------------------------------------

void A2dpSinkProfile::EventHandler(const Event* event) {
  ScopedTrace trace("A2dpSinkProfile::EventHandler", kCat);
  // What follows acts on the player alone. The A2DP state and m_streamStarted stay as they are, so
  // a pause at the remote stops the player without a stream-stopped event being published.
  if (event == nullptr || !event->IsValid()) {
    DebugTrace(kError, kCat, "%s Received invalid event\n", trace.name());
    trace.Return(plat::E_FAIL);
    return;
  }
  if (event->m_major != EVENT_MAJOR_AVRCPPROFILE) {
    DebugTrace(kInfo, kCat, "%s Unhandled event: (0x%llx:0x%llx)\n", trace.name(),
               static_cast<unsigned_ll>(event->m_major), static_cast<unsigned_ll>(event->m_minor));
    return;
  }
  DebugTrace(kInfo, kCat, "%s Receieved [EVENT_MAJOR_AVRCPPROFILE]\n", trace.name());
  // The registration covers every minor event of the AVRCP profile, so others are expected here
  // and end quietly.
  if (event->m_minor != EVENT_MINOR_AVRCP_PLAY_STATUS_CHANGED) return;
  DebugTrace(kInfo, kCat, "%s Receieved [EVENT_MINOR_AVRCP_PLAY_STATUS_CHANGED]\n", trace.name());
  if (event->m_pData == nullptr || event->m_length != 4) {
    DebugTrace(kError, kCat, "%s Invalid event data length: %lu (should be %lu)\n", trace.name(),
               static_cast<unsigned long>(event->m_pData == nullptr ? 0 : event->m_length), 4ul);
    trace.Return(plat::E_FAIL);
    return;
  }
  const uint32_t status = plat::bytes::LoadLe32(event->m_pData);
  // A player that is not running can only be started, and one that is running can only be stopped,
  // so the same status means different things in the two branches.
  if (m_soundForwarder.PlayStatus() == 0) {
    DebugTrace(kInfo, kCat, "%s Audio stream is not running\n", trace.name());
    // The rate rule is the one in A2dpEventStarted: at any rate other than kSidebandRate the
    // player stays off, even when the remote reports that it is playing.
    if (status == kPlayStatusPlaying && StreamSampleRate() == kSidebandRate) {
      DebugTrace(kInfo, kCat, "%s Audio stream state started\n", trace.name());
      (void)m_soundForwarder.Play();
    }
    return;
  }
  switch (status) {
    // A pause is handled as a stop. Status 2 stops the player, and when status 1 follows,
    // PlayStatus is 0 again and the branch above starts it anew.
    case kPlayStatusStopped:
    case kPlayStatusPaused:
      DebugTrace(kInfo, kCat, "%s Audio stream state stopped\n", trace.name());
      (void)m_soundForwarder.Stop();
      break;
    // The player keeps running during a seek, so a return from seeking to playing needs no
    // restart.
    case kPlayStatusPlaying:
    case kPlayStatusForwardSeek:
    case kPlayStatusReverseSeek:
      DebugTrace(kInfo, kCat, "%s No change in audio stream state\n", trace.name());
      break;
    // A value outside the five known ones leaves the running player alone.
    default:
      DebugTrace(kError, kCat, "%s Unknown AVRCP play status 0x%x\n", trace.name(), status);
      break;
  }
}

// ---- Registration
// ----------------------------------------------------------------------------------

void RegisterA2dpSinkProfileClass() {
  // Creating and initializing are separate steps, so a shared_ptr already owns the sink by the
  // time Initialize runs.
  _QevPnPManager::ProfileClass cls;
  cls.create = [](const std::wstring& path, plat::devio::NotificationRecipient* recipient) {
    // The object is built as an A2dpSinkProfile and handed out as a Profile. The sideband output
    // is not passed, so the sink takes the constructor's default for it.
    return std::static_pointer_cast<Profile>(std::make_shared<A2dpSinkProfile>(path, recipient));
  };
  cls.initialize = [](Profile& profile) {
    // The sink's Initialize without arguments is reached through the derived type, hence the cast.
    // A profile of another class gives null, which is reported as a failed initialization.
    auto* sink = dynamic_cast<A2dpSinkProfile*>(&profile);
    return sink != nullptr && sink->Initialize();
  };
  _QevPnPManager::RegisterProfileClass(kPnPKindA2dpSink, std::move(cls));
}
