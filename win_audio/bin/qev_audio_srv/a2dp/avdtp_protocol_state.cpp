// The stream state machine of the AVDTP layer: the transition table, the one
// operation that changes the state, and the base state callbacks.
#include "common/debug_trace.h"
#include "common/scoped_trace.h"
#include "platform/os/win_errors.h"
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_protocol.h"

namespace {

constexpr uint32_t kCat = TRACE_CAT_SERVICE;
using Lock = std::lock_guard<std::recursive_mutex>;

// Which current states allow a move to `next`.
bool Allowed(AvdtpState current, AvdtpState next) {
  // The table is keyed by the target, so the exits of a state are found by reading across the
  // cases. A CONFIGURED stream can go only to OPEN or ABORTING: it takes two moves, through
  // ABORTING, to be IDLE again.
  switch (next) {
    case AVDTP_STATE_IDLE:
      return current == AVDTP_STATE_INVALID || current == AVDTP_STATE_CLOSED ||
             current == AVDTP_STATE_ABORTING;
    case AVDTP_STATE_CONFIGURED: return current == AVDTP_STATE_IDLE;
    case AVDTP_STATE_OPEN:
      return current == AVDTP_STATE_CONFIGURED || current == AVDTP_STATE_STREAMING;
    case AVDTP_STATE_STREAMING: return current == AVDTP_STATE_OPEN;
    case AVDTP_STATE_CLOSED: return current == AVDTP_STATE_OPEN || current == AVDTP_STATE_STREAMING;
    // This covers INVALID too, so that move passes the table and is turned down later, in
    // RunStateCallback.
    case AVDTP_STATE_ABORTING: return true;
    default: return false;
  }
}

}  // namespace

// Answers only and changes nothing. The answer holds just as long as the lock is held, which is
// why AvdtpSetState takes the lock before it asks and keeps it until the move is done.
bool AvdtpProtocol::AvdtpValidStateTransition(AvdtpState newState) {
  ScopedTrace trace("AvdtpProtocol::AvdtpValidStateTransition", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return false;
  if (newState == AVDTP_STATE_INVALID) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Unknown state type %lu\n", trace.name(),
               static_cast<unsigned long>(newState));
    return false;
  }
  // A move to the current state is refused here, so a second ABORTING fails although the table
  // allows ABORTING from everywhere.
  if (newState == m_streamState || newState > AVDTP_STATE_ABORTING) return false;
  return Allowed(m_streamState, newState);
}

// The callback of a move; ABORTING from INVALID has none and fails.
uint32_t AvdtpProtocol::RunStateCallback(AvdtpState previous, AvdtpState next) {
  switch (next) {
    case AVDTP_STATE_IDLE:
      // The first entry into IDLE skips AvdtpEventIdle, so it does not reset the SEIDs.
      return previous == AVDTP_STATE_INVALID ? plat::S_OK : AvdtpEventIdle(previous);
    case AVDTP_STATE_CONFIGURED: return AvdtpEventConfigured(previous);
    case AVDTP_STATE_OPEN: return AvdtpEventOpen(previous);
    case AVDTP_STATE_STREAMING: return AvdtpEventStreaming(previous);
    case AVDTP_STATE_CLOSED: return AvdtpEventClosing(previous);
    case AVDTP_STATE_ABORTING:
      return previous == AVDTP_STATE_INVALID ? plat::E_FAIL : AvdtpEventAborting(previous);
    default: return plat::E_FAIL;
  }
}

// The check, the store, the callback and a possible revert run under one hold of the lock, so
// other threads that take it never see a half-made move. An uninitialised layer gives E_FAIL, a
// refused move E_INVALIDARG, and a failing callback its own code.
uint32_t AvdtpProtocol::AvdtpSetState(AvdtpState newState) {
  ScopedTrace trace("AvdtpProtocol::AvdtpSetState", kCat);
  Lock lock(m_lock);
  if (!CheckInitialized(trace.name())) return trace.Return(plat::E_FAIL);
  const AvdtpState previous = m_streamState;
  if (!AvdtpValidStateTransition(newState)) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Invalid state transition (%s --> %s)", trace.name(),
               NameOf(AvdtpStateNames, previous), NameOf(AvdtpStateNames, newState));
    return trace.Return(plat::E_INVALIDARG);
  }
  DebugTrace(TRACE_LEVEL_INFO, kCat, "%s Attempting to transition states (%s --> %s)", trace.name(),
             NameOf(AvdtpStateNames, previous), NameOf(AvdtpStateNames, newState));
  // The state is stored before the callback runs because the base callbacks read m_streamState as
  // the target. For OPEN to STREAMING they trace OPEN --> STREAMING; with a later store it would
  // read OPEN --> OPEN.
  m_streamState = newState;
  const uint32_t result = RunStateCallback(previous, newState);
  if (AvdtpFailed(result)) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Reverting to old state %s", trace.name(),
               NameOf(AvdtpStateNames, previous));
    // Only the state is put back; anything the callback changed before it failed stays. On an
    // initialised layer in INVALID, a move to ABORTING is stored, gets E_FAIL and ends in INVALID
    // again.
    m_streamState = previous;
    return trace.Return(result);
  }
  DebugTrace(TRACE_LEVEL_INFO, kCat, "%s State transition succeeded (%s --> %s)", trace.name(),
             NameOf(AvdtpStateNames, previous), NameOf(AvdtpStateNames, newState));
  return trace.Return(plat::S_OK);
}

namespace {

// The base callbacks trace the move and succeed on an initialised layer.
uint32_t TraceStateEvent(const char* name, bool initialized, AvdtpState previous,
                         AvdtpState current) {
  if (!initialized) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s AVDTP layer is uninitialized\n", name);
    return plat::E_FAIL;
  }
  DebugTrace(TRACE_LEVEL_INFO, kCat, "%s AVDTP state transition event (%s --> %s)\n", name,
             NameOf(AvdtpStateNames, previous), NameOf(AvdtpStateNames, current));
  return plat::S_OK;
}

}  // namespace

uint32_t AvdtpProtocol::AvdtpEventAborting(AvdtpState previous) {
  // AvdtpSetState already holds this lock when it runs the callback, so the mutex has to be
  // recursive; a plain one would deadlock.
  Lock lock(m_lock);
  return TraceStateEvent("AvdtpProtocol::AvdtpEventAborting", m_initialized, previous,
                         m_streamState);
}

uint32_t AvdtpProtocol::AvdtpEventClosing(AvdtpState previous) {
  Lock lock(m_lock);
  return TraceStateEvent("AvdtpProtocol::AvdtpEventClosing", m_initialized, previous,
                         m_streamState);
}

uint32_t AvdtpProtocol::AvdtpEventConfigured(AvdtpState previous) {
  Lock lock(m_lock);
  return TraceStateEvent("AvdtpProtocol::AvdtpEventConfigured", m_initialized, previous,
                         m_streamState);
}

uint32_t AvdtpProtocol::AvdtpEventIdle(AvdtpState previous) {
  Lock lock(m_lock);
  const uint32_t result =
      TraceStateEvent("AvdtpProtocol::AvdtpEventIdle", m_initialized, previous, m_streamState);
  // Both SEIDs are dropped only if the base event succeeded. After CLOSED or ABORTING the layer is
  // thus back in IDLE with no end point chosen.
  if (result == plat::S_OK) m_localSeid = m_remoteSeid = kNoSeid;
  return result;
}

uint32_t AvdtpProtocol::AvdtpEventOpen(AvdtpState previous) {
  Lock lock(m_lock);
  return TraceStateEvent("AvdtpProtocol::AvdtpEventOpen", m_initialized, previous, m_streamState);
}

uint32_t AvdtpProtocol::AvdtpEventStreaming(AvdtpState previous) {
  Lock lock(m_lock);
  return TraceStateEvent("AvdtpProtocol::AvdtpEventStreaming", m_initialized, previous,
                         m_streamState);
}
