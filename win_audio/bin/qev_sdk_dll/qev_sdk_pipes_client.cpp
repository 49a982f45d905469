/*
 * Keeps one connection at a time to the service, made of two pipes and three threads. Connect
 * opens the In pipe, receives a pairing token on it, presents that token on the Out pipe, then
 * releases the threads and waits for the service's hello. Outgoing frames are written to the In
 * pipe by SendFrame itself or pass through the output queue to the write thread. Incoming frames
 * go from the read thread to a waiting caller, or through the input queue to the handler thread,
 * which runs the callback. Threads that outlast a stop are parked with their connection in
 * leftovers_ and joined later.
 */
#include "win_audio/bin/qev_sdk_dll/qev_sdk_pipes_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include "common/debug_trace.h"
#include "common/sdk_codec.h"
#include "platform/os/bytes.h"
#include "platform/os/clock.h"
#include "platform/os/server_trust.h"
#include "win_audio/bin/qev_sdk_dll/qev_sdk.h"

namespace {

// Held by CleanUp through its waits and joins, so no second client can be created while the first
// is being taken down.
std::mutex g_pipes_client_mutex;
std::atomic<QevSdkPipesClient*> g_pipes_client{nullptr};

constexpr char kReadThread[] = "QevSdkPipesClient::ReadThread";

// Reads the length a frame states about itself, four little-endian bytes at offset 8: 40 01 00 00
// gives 320. It is the sender's word, so callers compare it with kSdkFrameSize before using it as
// a size.
uint32_t FrameLengthField(const uint8_t* frame) { return plat::bytes::LoadLe32(frame + 8); }

// The milliseconds left until `deadline`, 0 once it has passed.
uint32_t MsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  // The cap keeps the narrowing to 32 bits from wrapping: 5,000,000,000 ms would otherwise turn
  // into 705,032,704.
  return left > 0 ? static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX - 1)) : 0;
}

}  // namespace

QevSdkPipesClient* QevSdkPipesClient::Instance() {
  QevSdkPipesClient* client = g_pipes_client.load(std::memory_order_acquire);
  if (client != nullptr) return client;
  std::lock_guard<std::mutex> lock(g_pipes_client_mutex);
  client = g_pipes_client.load(std::memory_order_acquire);
  if (client == nullptr) {
    client = new (std::nothrow) QevSdkPipesClient();
    if (client == nullptr) {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK, "QevSdkPipesClient::Instance: no memory\n");
      return nullptr;
    }
    client->StartUpClient();
    // Stored after StartUpClient, so a caller on the path without the lock never gets a client
    // that is not set up.
    g_pipes_client.store(client, std::memory_order_release);
    QevSdkDllRegisterExitCleanUp();
  }
  return client;
}

QevSdkPipesClient* QevSdkPipesClient::Existing() {
  return g_pipes_client.load(std::memory_order_acquire);
}

void QevSdkPipesClient::CleanUp() {
  std::lock_guard<std::mutex> lock(g_pipes_client_mutex);
  QevSdkPipesClient* client = g_pipes_client.load(std::memory_order_acquire);
  if (client == nullptr) return;
  client->StopThreads();
  // Threads that missed their bound in StopThreads were parked in leftovers_; each gets one more
  // wait here before the object is given up as stuck.
  client->JoinLeftovers(plat::ScaledWaitMs(kQevSdkThreadStopWaitMs));
  bool stuck = false;
  {
    std::lock_guard<std::mutex> connection_lock(client->connection_lock_);
    stuck = !client->leftovers_.empty();
  }
  if (stuck) {
    // A thread that never ended (a callback that does not return) still
    // uses the object: leave it to the end of the process.
    DebugTrace(TRACE_LEVEL_WARNING, TRACE_CAT_SDK,
               "QevSdkPipesClient::CleanUp: threads still running, object kept\n");
    return;
  }
  g_pipes_client.store(nullptr, std::memory_order_release);
  delete client;
}

QevSdkPipesClient::QevSdkPipesClient() = default;

QevSdkPipesClient::~QevSdkPipesClient() = default;

void QevSdkPipesClient::StartUpClient() {
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "+QevSdkPipesClient::StartUpClient: \n");
  connected_.store(false, std::memory_order_release);
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "-QevSdkPipesClient::StartUpClient: \n");
}

// Compares numbers given out by Connect. A read thread of an old connection may end late, and this
// keeps it from clearing the connected flag of a newer one.
bool QevSdkPipesClient::IsCurrent(const Connection* connection) const {
  return connection->generation == current_generation_.load(std::memory_order_acquire);
}

// Opens one pipe and retries only while it is busy; another error ends the attempt at once. *end
// is set on success alone.
uint32_t QevSdkPipesClient::OpenPipe(const char* name, uint32_t busy_pause_ms,
                                     Connection* connection, Deadline answer_by,
                                     std::shared_ptr<plat::pipe::PipeEnd>* end) {
  // The earlier bound wins. For the In pipe answer_by is still the maximum, so the busy limit
  // counts. For the Out pipe the time already used is gone: with unscaled waits, a token that took
  // 4200 of the 5000 ms leaves about 800 ms.
  const Deadline give_up = std::min(
      answer_by, std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(plat::ScaledWaitMs(kQevSdkBusyRetryLimitMs)));
  for (;;) {
    std::unique_ptr<plat::pipe::PipeEnd> opened;
    const uint32_t rc = plat::pipe::Connect(name, &opened);
    if (rc == plat::ERROR_SUCCESS) {
      // Checked before the end is handed out, so no pairing token is received from or presented to
      // a server that was refused.
      if (!plat::server_trust::TrustsServer(opened->Peer(), "pipe")) {
        DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                   "QevSdkPipesClient::Connect: %s is served by uid %u, refused\n", name,
                   static_cast<unsigned>(opened->Peer().uid));
        return plat::ERROR_ACCESS_DENIED;
      }
      *end = std::shared_ptr<plat::pipe::PipeEnd>(std::move(opened));
      return rc;
    }
    if (rc != plat::ERROR_PIPE_BUSY) {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                 "QevSdkPipesClient::Connect: open of %s failed: %u\n", name, rc);
      return rc;
    }
    // The pause is a wait on the kill event, so a stop ends the retries without sitting out the
    // pause. The deadline is tested before pausing, so the last try can start up to one pause
    // after it.
    if (std::chrono::steady_clock::now() >= give_up ||
        connection->kill_event.Wait(plat::ScaledWaitMs(busy_pause_ms)) == plat::WAIT_OBJECT_0) {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK, "%s - pipe open timeout\n",
                 std::strstr(name, "In") != nullptr ? "hPipeIn" : "hPipeOut");
      return plat::WAIT_TIMEOUT;
    }
  }
}

// The thread gets its own copy of the shared pointer, which keeps the Connection alive until the
// routine returns. std::thread throws when no thread can be started; that becomes false here, and
// started stays unset so StopConnection passes the worker over.
bool QevSdkPipesClient::StartWorker(Worker* worker,
                                    void (QevSdkPipesClient::*routine)(std::shared_ptr<Connection>),
                                    const std::shared_ptr<Connection>& connection) {
  try {
    worker->thread = std::thread(routine, this, connection);
    worker->started = true;
    return true;
  } catch (const std::exception&) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK, "QevSdkPipesClient: thread creation failed\n");
    return false;
  }
}

// Callers must judge by *connected. The return value is the last pipe error and stays
// ERROR_SUCCESS when a thread could not be started or the hello never came.
uint32_t QevSdkPipesClient::Connect(bool* connected) {
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "+QevSdkPipesClient::Connect: \n");
  // Threads of an earlier connection that ended on their own (the service
  // went away) are joined before a new one starts.
  {
    std::shared_ptr<Connection> previous;
    {
      std::lock_guard<std::mutex> lock(connection_lock_);
      if (current_ && !IsConnected()) previous = std::move(current_);
    }
    // Called with connection_lock_ released, because StopConnection takes that lock itself to park
    // a connection, and a std::mutex cannot be taken twice by one thread.
    if (previous) StopConnection(previous);
  }
  // A wait of 0 joins just the threads that have already ended; the others stay parked.
  JoinLeftovers(0);

  ResetQueueEvents();
  if (IsConnected()) {
    if (connected != nullptr) *connected = true;
    return plat::ERROR_SUCCESS;
  }
  // Frames of an earlier connection are not delivered on this one.
  FlushQueuesAndData();

  auto connection = std::make_shared<Connection>();
  {
    std::lock_guard<std::mutex> lock(connection_lock_);
    connection->generation = next_generation_++;
    current_ = connection;
    current_generation_.store(connection->generation, std::memory_order_release);
  }

  uint32_t last_error = plat::ERROR_SUCCESS;
  // Raised long before the connection stands, because the handler and write loops leave as soon as
  // they find it down. Until the hello arrives, IsConnected is therefore true for an attempt that
  // may still fail.
  connected_.store(true, std::memory_order_release);
  bool ok = StartWorker(&connection->handler, &QevSdkPipesClient::MessageHandlerThread, connection);

  std::shared_ptr<plat::pipe::PipeEnd> in;
  plat::pipe::PairingToken token{};
  // Once the service has taken the In pipe, everything it has to say before
  // the connection stands (the pairing token, then its hello) comes within
  // one bound.
  Deadline answer_by = Deadline::max();
  if (ok) {
    last_error = OpenPipe(kQevSdkPipeIn, kQevSdkBusyPauseInMs, connection.get(), answer_by, &in);
    // The service hands out the token that pairs the Out pipe with this one.
    if (last_error == plat::ERROR_SUCCESS) {
      answer_by = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(plat::ScaledWaitMs(kQevSdkAnswerWaitMs));
      last_error = plat::pipe::ReceivePairingToken(*in, MsLeft(answer_by), &token);
      if (last_error != plat::ERROR_SUCCESS) {
        DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                   "QevSdkPipesClient::Connect: no pairing token on %s: %u\n", kQevSdkPipeIn,
                   last_error);
      }
    }
    ok = last_error == plat::ERROR_SUCCESS;
  }
  if (ok) {
    {
      // Has to be in place before the write thread starts: that thread reads its pipe end once, at
      // its top, and ends if there is none. The same holds for the Out end and the read thread
      // below.
      std::lock_guard<std::mutex> lock(connection->ends_lock);
      connection->in = in;
    }
    connection->kill_event.Wait(plat::ScaledWaitMs(kQevSdkOpenPauseMs));
    ok = StartWorker(&connection->write, &QevSdkPipesClient::WriteThread, connection);
  }

  std::shared_ptr<plat::pipe::PipeEnd> out;
  if (ok) {
    connection->kill_event.Wait(plat::ScaledWaitMs(kQevSdkOpenPauseMs));
    last_error = OpenPipe(kQevSdkPipeOut, kQevSdkBusyPauseOutMs, connection.get(), answer_by, &out);
    if (last_error == plat::ERROR_SUCCESS)
      last_error = plat::pipe::PresentPairingToken(*out, token);
    ok = last_error == plat::ERROR_SUCCESS;
  }
  if (ok) {
    {
      std::lock_guard<std::mutex> lock(connection->ends_lock);
      connection->out = out;
    }
    connection->kill_event.Wait(plat::ScaledWaitMs(kQevSdkOpenPauseMs));
    ok = StartWorker(&connection->read, &QevSdkPipesClient::ReadThread, connection);
  }
  // With these local shares gone, the pipe ends are held by the connection and its threads, so a
  // thread that gives up its shares on leaving can really release the pipe.
  in.reset();
  out.reset();

  if (ok) {
    // The threads run from here. The service may have taken both pipes and
    // still refuse them: the connection stands once it has answered.
    connection->start_event.Set();
    ok = AwaitAnswer(connection.get(), answer_by);
  }
  if (!ok) {
    // Lowered before the stop, so loops that wake find it down.
    connected_.store(false, std::memory_order_release);
    {
      std::lock_guard<std::mutex> lock(connection_lock_);
      // Compared first, since StopThreads may have moved the connection out in the meantime.
      if (current_ == connection) current_.reset();
    }
    StopConnection(connection);
  }
  if (connected != nullptr) *connected = IsConnected();
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "-QevSdkPipesClient::Connect: connected %d\n",
             IsConnected() ? 1 : 0);
  return last_error;
}

// Waits for whichever comes first: the hello, the end of the read thread, or a kill. Watching the
// read thread makes a pipe the service has dropped fail at once instead of after the whole bound.
bool QevSdkPipesClient::AwaitAnswer(Connection* connection, Deadline answer_by) {
  const uint32_t wait = plat::WaitForMultiple(
      {&connection->answered, &connection->read.ended, &connection->kill_event}, false,
      MsLeft(answer_by));
  // A connection that ended right after its hello did not stand either.
  if (wait == plat::WAIT_OBJECT_0 && IsConnected()) return true;
  DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
             "QevSdkPipesClient::Connect: the service did not answer on its pipes\n");
  return false;
}

// Runs on the read thread for each frame that passed the length checks, so length is at most
// kSdkFrameSize and the size of the cleared tail cannot wrap. It only looks: the hello still
// travels on to the callback like other frames. After the first hello it returns without decoding.
void QevSdkPipesClient::NoteHello(Connection* connection, proxyMessageType* frame, uint32_t length,
                                  SdkMessage* message) {
  if (connection->answered.IsSet()) return;
  // Decoded as the message-handler thread would: nothing past the length.
  std::memset(frame->bytes + length, 0, kSdkFrameSize - length);
  if (QevSdkProxyDecodeMessage(frame, message) == QEV_SDK_ERR_NONE &&
      message->Id() == QEV_SDK_EVT_DEBUG &&
      SdkEvtDebugBody::Load(message->Body()).EventType == QEV_SDK_DEBUG_EVT_HELLO) {
    connection->answered.Set();
  }
}

void QevSdkPipesClient::KillConnection(Connection* connection) {
  // The flag goes up before the wake-ups, so a woken thread finds it set. Each kind of wait has
  // its own wake-up: the event for pauses, the dispatch waiters, and the two queues. A blocked
  // pipe read is ended by the shutdown in StopConnection.
  connection->killed.store(true, std::memory_order_release);
  connection->kill_event.Set();
  if (QevSdk* sdk = QevSdk::Existing()) sdk->WakeDispatchWaiters();
  SignalInputQ();
  SignalOutputQ();
}

// Signals and returns without joining. The connection stays in current_, so a later StopThreads or
// Connect can still join its threads.
void QevSdkPipesClient::KillThreads() {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> lock(connection_lock_);
    connection = current_;
  }
  if (connection) KillConnection(connection.get());
}

// Tries the pipe directly on the caller's thread and falls back to the output queue. False means
// that the frame was neither written nor queued.
bool QevSdkPipesClient::SendFrame(const uint8_t* frame, uint32_t length) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> lock(connection_lock_);
    connection = current_;
  }
  if (connection && !connection->killed.load(std::memory_order_acquire)) {
    // Calls are serialised, so nothing can be queued between the check and
    // the write; a frame the write thread is writing holds the lock.
    std::unique_lock<std::mutex> writing(connection->write_lock, std::try_to_lock);
    // A free write lock together with an empty queue shows that no earlier frame is still on its
    // way, so writing here cannot overtake one. The lock is only tried, so the caller never waits
    // for a slow write.
    if (writing.owns_lock() && OutputCount(kSdkClientQueueTag) == 0) {
      std::shared_ptr<plat::pipe::PipeEnd> pipe;
      {
        std::lock_guard<std::mutex> lock(connection->ends_lock);
        pipe = connection->in;
      }
      uint32_t written = 0;
      if (pipe && pipe->WriteNoWait(frame, length, &written) == plat::ERROR_SUCCESS &&
          written == length) {
        return true;
      }
    }
  }
  // The write thread takes it (and traces a failed write).
  if (!AddToOutputQ(frame, length, kSdkClientQueueTag)) return false;
  SignalOutputQ();
  return true;
}

// Returns whether the connected flag was still up. The connection is moved out under the lock, so
// of two calls at once just one stops it, and the other finds nothing.
bool QevSdkPipesClient::StopThreads() {
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "+QevSdkPipesClient::StopThreads: \n");
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> lock(connection_lock_);
    connection = std::move(current_);
  }
  bool was_connected = false;
  if (connection) {
    KillConnection(connection.get());
    // Taken down before the joins, so the read thread's own exchange fails and it does not report
    // the close as a loss.
    was_connected = connected_.exchange(false, std::memory_order_acq_rel);
    StopConnection(connection);
  }
  JoinLeftovers(0);
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "-QevSdkPipesClient::StopThreads: \n");
  return was_connected;
}

// Ends one connection: kill flag, pipe shutdown, start event, then a bounded wait for each thread
// in turn. With unscaled waits of 1000 ms, three stuck threads hold the caller for about 3000 ms.
void QevSdkPipesClient::StopConnection(const std::shared_ptr<Connection>& connection) {
  KillConnection(connection.get());
  {
    std::lock_guard<std::mutex> lock(connection->ends_lock);
    if (connection->in) connection->in->Shutdown();
    if (connection->out) connection->out->Shutdown();
  }
  // Threads still waiting for the start see the kill flag and end.
  connection->start_event.Set();

  const uint32_t wait_ms = plat::ScaledWaitMs(kQevSdkThreadStopWaitMs);
  const std::thread::id me = std::this_thread::get_id();
  bool all_joined = true;
  struct Step {
    Worker* worker;
    const char* name;
  };
  const Step steps[] = {{&connection->write, "write"},
                        {&connection->read, "read"},
                        {&connection->handler, "message handler"}};
  for (const Step& step : steps) {
    SignalInputQ();
    Worker& worker = *step.worker;
    if (!worker.started || !worker.thread.joinable()) continue;
    // Happens when the application closes from inside its callback, which runs on the handler
    // thread. A thread cannot join itself.
    if (worker.thread.get_id() == me) {
      all_joined = false;  // joined later, by another thread
      continue;
    }
    // std::thread::join has no time limit, so the bound is put on the ended event. A routine sets
    // it as its last step, which leaves the join next to nothing to wait for.
    if (worker.ended.Wait(wait_ms) != plat::WAIT_OBJECT_0) {
      DebugTrace(TRACE_LEVEL_WARNING, TRACE_CAT_SDK,
                 "QevSdkPipesClient::StopThreads: %s thread did not end in time\n", step.name);
      all_joined = false;
      continue;
    }
    worker.thread.join();
  }
  // The connection must be kept while a thread is unjoined, since destroying a joinable
  // std::thread terminates the process. The search keeps it from being listed twice.
  if (!all_joined) {
    std::lock_guard<std::mutex> lock(connection_lock_);
    for (const auto& kept : leftovers_) {
      if (kept == connection) return;
    }
    leftovers_.push_back(connection);
  }
}

// Takes the whole list out under the lock and waits without it, so connection_lock_ stays free for
// SendFrame and others. wait_ms applies to each thread, not to the call as a whole.
void QevSdkPipesClient::JoinLeftovers(uint32_t wait_ms) {
  std::vector<std::shared_ptr<Connection>> kept;
  {
    std::lock_guard<std::mutex> lock(connection_lock_);
    kept.swap(leftovers_);
  }
  const std::thread::id me = std::this_thread::get_id();
  std::vector<std::shared_ptr<Connection>> still;
  for (const auto& connection : kept) {
    bool done = true;
    for (Worker* worker : {&connection->write, &connection->read, &connection->handler}) {
      if (!worker->thread.joinable()) continue;
      if (worker->thread.get_id() != me && worker->ended.Wait(wait_ms) == plat::WAIT_OBJECT_0) {
        worker->thread.join();
      } else {
        done = false;
      }
    }
    if (!done) still.push_back(connection);
  }
  std::lock_guard<std::mutex> lock(connection_lock_);
  // Appended, not assigned, because another thread may have parked a connection while the lock was
  // free.
  for (auto& connection : still) leftovers_.push_back(std::move(connection));
}

void QevSdkPipesClient::MessageHandlerThread(std::shared_ptr<Connection> connection) {
  // After a failed Connect the event is set by StopConnection, and the first test in the loop then
  // ends the thread.
  connection->start_event.Wait();
  proxyMessageType frame;
  SdkMessage message;
  for (;;) {
    if (connection->killed.load(std::memory_order_acquire) || !IsConnected()) break;
    WaitForInputQ();
    // Tested again after the wait, as the wake-up may have come from a stop and not from a frame.
    if (connection->killed.load(std::memory_order_acquire) || !IsConnected()) break;
    std::memset(frame.bytes, 0, sizeof(frame.bytes));
    uint32_t tag = 0;
    // Marked before the take, so the read thread sees either the frame in
    // the queue or this thread handling it.
    connection->handling.store(true, std::memory_order_release);
    if (GetFromInputQ(frame.bytes, kSdkFrameSize, &tag)) {
      const uint32_t rc = QevSdkProxyDecodeMessage(&frame, &message);
      if (rc != QEV_SDK_ERR_NONE) {
        DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK, "Proxy message decode error - %d \n",
                   static_cast<int>(rc));
      } else if (QevSdk* sdk = QevSdk::Existing()) {
        // The kill flag goes along, so a frame already taken from the queue is dropped if the
        // connection is stopped while this thread waits for the dispatch lock.
        sdk->DispatchToClient(&message, &connection->killed);
      }
    }
    // Cleared once the callback has returned. Until then OfferToWaitingCaller declines, so a
    // response cannot pass a message that is still being handled.
    connection->handling.store(false, std::memory_order_release);
    if (HandlerIdleHook hook = handler_idle_hook_.load(std::memory_order_acquire)) hook();
  }
  SignalInputQ();
  SignalOutputQ();
  connection->handler.ended.Set();
}

void QevSdkPipesClient::ReadThread(std::shared_ptr<Connection> connection) {
  std::shared_ptr<plat::pipe::PipeEnd> pipe;
  {
    std::lock_guard<std::mutex> lock(connection->ends_lock);
    pipe = connection->out;
  }
  std::unique_ptr<proxyMessageType> frame(new (std::nothrow) proxyMessageType);
  std::unique_ptr<SdkMessage> message(new (std::nothrow) SdkMessage);
  // Setting ended here lets AwaitAnswer fail without waiting out its bound.
  if (!frame || !message || !pipe) {
    connection->read.ended.Set();
    return;
  }
  uint8_t* const buffer = frame->bytes;
  connection->start_event.Wait();
  bool lost = false;  // else the loop ends on the connection's close
  while (!connection->killed.load(std::memory_order_acquire)) {
    std::memset(buffer, 0, kSdkFrameSize);
    uint32_t read = 0;
    const uint32_t rc = pipe->Read(buffer, kSdkFrameSize, &read);
    if (rc == plat::ERROR_MORE_DATA) {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                 "SDK dll ReadThread - read is bigger than sizeof(proxyMessageType) - error \n");
      continue;
    }
    if (rc == plat::ERROR_SUCCESS && read > 0) {
      const uint32_t length = FrameLengthField(buffer);
      if (length > kSdkFrameSize) {
        DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                   "SDK dll ReadThread - read is bigger than sizeof(proxyMessageType) - error \n");
        continue;
      }
      // The stated length must fit in what was read. With 64 bytes read, a length of 80 is
      // dropped; a length of 48, if it reaches the minimum, passes and the 16 bytes behind it are
      // ignored.
      if (length < kSdkMinFrameLength || length > read) {
        DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                   "SDK dll ReadThread - frame length %u does not match the %u bytes read\n",
                   length, read);
        continue;
      }
      if (connection->killed.load(std::memory_order_acquire)) continue;
      NoteHello(connection.get(), frame.get(), length, message.get());
      // A frame taken by the waiting caller never enters the queue, so the callback does not see
      // it.
      if (OfferToWaitingCaller(connection.get(), frame.get(), length, message.get())) continue;
      if (!AddToInputQ(buffer, length, kSdkClientQueueTag)) {
        DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK, "SDK dll ReadThread - AddToInputQ failed\n");
      }
      continue;
    }
    // A read ended by the close of the connection (its sockets shut down) is
    // no loss.
    if (connection->killed.load(std::memory_order_acquire)) continue;
    if (rc == plat::ERROR_BROKEN_PIPE) {
      DebugTrace(TRACE_LEVEL_WARNING, TRACE_CAT_SDK, "SDK dll ReadThread - pipe broken\n");
    } else {
      DebugTrace(TRACE_LEVEL_WARNING, TRACE_CAT_SDK, "SDK dll ReadThread - read failed: %u\n", rc);
    }
    // The tests run left to right and the exchange comes last, so a thread of a killed or older
    // connection leaves the flag alone. Whoever clears the flag first owns the report of the loss.
    if (!connection->killed.load(std::memory_order_acquire) && IsCurrent(connection.get()) &&
        connected_.exchange(false, std::memory_order_acq_rel)) {
      SignalInputQ();
      SignalOutputQ();
      if (QevSdk* sdk = QevSdk::Existing()) sdk->ConnectionLost(&connection->killed);
    }
    lost = true;
    break;
  }
  if (!lost) {
    DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "%s Kill Threads Event Detected \n", kReadThread);
  }
  SignalInputQ();
  SignalOutputQ();
  // The thread's share and the connection's share both go now, so the pipe end need not wait for
  // the Connection to be freed.
  pipe.reset();
  {
    std::lock_guard<std::mutex> lock(connection->ends_lock);
    connection->out.reset();
  }
  connection->read.ended.Set();
}

// Lets a response skip the input queue, but only when nothing received earlier is still queued or
// being handled. On false the frame can still be queued as it was, since only bytes past its
// length are cleared.
bool QevSdkPipesClient::OfferToWaitingCaller(Connection* connection, proxyMessageType* frame,
                                             uint32_t length, SdkMessage* message) {
  QevSdk* sdk = QevSdk::Existing();
  if (sdk == nullptr || !sdk->AwaitsResponse()) return false;
  // The queue is looked at first: once it is empty, a frame taken from it
  // is seen as being handled until its callback has returned.
  if (InputCount() != 0 || connection->handling.load(std::memory_order_acquire)) return false;
  // Decoded as the message-handler thread would: nothing past the length.
  std::memset(frame->bytes + length, 0, kSdkFrameSize - length);
  if (QevSdkProxyDecodeMessage(frame, message) != QEV_SDK_ERR_NONE) return false;
  return sdk->OfferResponse(message, &connection->killed);
}

void QevSdkPipesClient::WriteThread(std::shared_ptr<Connection> connection) {
  std::shared_ptr<plat::pipe::PipeEnd> pipe;
  {
    std::lock_guard<std::mutex> lock(connection->ends_lock);
    pipe = connection->in;
  }
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kSdkFrameSize]);
  if (!buffer || !pipe) {
    connection->write.ended.Set();
    return;
  }
  connection->start_event.Wait();
  for (;;) {
    if (connection->killed.load(std::memory_order_acquire) || !IsConnected()) break;
    WaitForOutputQ(kSdkClientQueueTag);
    if (connection->killed.load(std::memory_order_acquire) || !IsConnected()) break;
    std::memset(buffer.get(), 0, kSdkFrameSize);
    // Locked before the frame leaves the queue. Otherwise SendFrame could find the queue empty and
    // the lock free while this frame is still unwritten, and send a later one ahead of it.
    std::unique_lock<std::mutex> writing(connection->write_lock);
    if (!GetFromOutputQ(buffer.get(), kSdkFrameSize, kSdkClientQueueTag)) continue;
    const uint32_t length = FrameLengthField(buffer.get());
    uint32_t written = 0;
    // A length of 0 or one beyond the buffer is never written. A frame that fails here is already
    // out of the queue, so it is traced and not tried again, and the loop goes on.
    const bool sent = length != 0 && length <= kSdkFrameSize &&
                      pipe->Write(buffer.get(), length, &written) == plat::ERROR_SUCCESS &&
                      written == length;
    writing.unlock();
    if (!sent) DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK, "SDK dll/Server pipe write failed \n");
  }
  SignalInputQ();
  SignalOutputQ();
  pipe.reset();
  {
    std::lock_guard<std::mutex> lock(connection->ends_lock);
    connection->in.reset();
  }
  connection->write.ended.Set();
}
