// QevSdkPipesClient: the library's end of the SDK pipes. It connects
// "\\.\pipe\QevSdkServerIn" (frames to the service) and then
// "\\.\pipe\QevSdkServerOut" (frames from the service) and runs three
// threads per connection:
//   - the write thread sends every frame of the output queue;
//   - the read thread puts every frame the service sends into the input
//     queue and notices the loss of the connection;
//   - the message-handler thread decodes the input frames and hands each
//     message to QevSdk, which runs the application's callback.
// Two hand-overs are spared when nothing is in their way, order kept:
//   - SendFrame writes a frame straight to the pipe (never blocking) when
//     nothing is queued or being written; else the write thread sends it;
//   - a response that a caller waits for (QevSdk::AwaitsResponse) goes from
//     the read thread straight to QevSdk::OfferResponse when the input queue
//     is empty and the message-handler thread is not handling a frame, so
//     every message that came before it has been handled; everything else
//     goes through the input queue and the message-handler thread.
// The client serves only a service it trusts (platform/os/server_trust.h:
// root, this process's user, and for a client that really is root the user
// whose runtime directory it named). A connection stands once the service
// has answered on it: from the moment the In pipe is open, the pairing
// token, the Out pipe and the hello (the first frame of a connection it
// serves) all come within kQevSdkAnswerWaitMs; a service that takes the
// pipes and then refuses them, or never answers, fails the connect.
//
// Each connection has its own kill flag, start event and pipe ends, so a
// thread of an earlier connection never touches a later one. Stopping a
// connection shuts its sockets down (which ends a blocked read or write),
// waits up to 1,000 ms for each thread and joins it; a thread that cannot
// be joined now (the calling thread itself, or one that did not end in
// time) is joined by the next Connect or at clean-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/qev_sdk_q_client.h"
#include "common/sdk_frame.h"
#include "common/sdk_message.h"
#include "platform/os/pipe.h"
#include "platform/os/sync.h"

class QevSdkPipesClient final : public QevSdkQClient {
 public:
  // The singleton, created on first use (null when it cannot be made).
  static QevSdkPipesClient* Instance();
  // The singleton if it exists.
  static QevSdkPipesClient* Existing();
  // Process exit: StopThreads, then delete the singleton.
  static void CleanUp();

  ~QevSdkPipesClient() override;

  // Opens both pipes and starts the threads; *connected tells whether the
  // connection stands. Returns the last platform error of the attempt.
  uint32_t Connect(bool* connected);

  // Sets the current connection's kill flag and wakes every queue waiter.
  void KillThreads();

  // Ends the current connection: kill, clear the connected flag, shut the
  // sockets down, wait for and join the threads. True when this call found
  // the connection standing.
  bool StopThreads();

  bool IsConnected() const { return connected_.load(std::memory_order_acquire); }

  // Sends one frame (tag kSdkClientQueueTag) as described above; false when
  // the output queue refuses it. Calls are serialised by the caller.
  bool SendFrame(const uint8_t* frame, uint32_t length);

  // Tests: called by the message-handler thread each time it has finished a
  // frame (its callback returned, the thread no longer counts as handling),
  // so a test can wait for that instead of for time. Null (the default):
  // nothing is called.
  using HandlerIdleHook = void (*)();
  static void SetHandlerIdleHook(HandlerIdleHook hook) {
    handler_idle_hook_.store(hook, std::memory_order_release);
  }

 private:
  struct Worker {
    std::thread thread;
    plat::Event ended{plat::Event::ResetMode::Manual, false};
    bool started = false;
  };
  struct Connection {
    uint64_t generation = 0;
    std::atomic<bool> killed{false};
    plat::Event kill_event{plat::Event::ResetMode::Manual, false};  // ends pauses
    plat::Event start_event{plat::Event::ResetMode::Manual, false};
    plat::Event answered{plat::Event::ResetMode::Manual, false};  // the hello came
    std::mutex ends_lock;
    std::shared_ptr<plat::pipe::PipeEnd> in;   // the write thread's pipe
    std::shared_ptr<plat::pipe::PipeEnd> out;  // the read thread's pipe
    // Held by whoever writes to `in`: the write thread while it takes a
    // frame from the queue and writes it, SendFrame while it writes one
    // directly.
    std::mutex write_lock;
    // Set by the message-handler thread from before it takes a frame until
    // that frame is handled.
    std::atomic<bool> handling{false};
    Worker read;
    Worker write;
    Worker handler;
  };

  QevSdkPipesClient();
  void StartUpClient();

  using Deadline = std::chrono::steady_clock::time_point;
  // Opens a pipe, retrying while it is busy (bounded, and never past
  // `answer_by`), and checks who serves it.
  uint32_t OpenPipe(const char* name, uint32_t busy_pause_ms, Connection* connection,
                    Deadline answer_by, std::shared_ptr<plat::pipe::PipeEnd>* end);
  bool StartWorker(Worker* worker, void (QevSdkPipesClient::*routine)(std::shared_ptr<Connection>),
                   const std::shared_ptr<Connection>& connection);
  void KillConnection(Connection* connection);
  // Waits for and joins the connection's threads; the ones it cannot join
  // stay with the connection, which is then kept for later.
  void StopConnection(const std::shared_ptr<Connection>& connection);
  void JoinLeftovers(uint32_t wait_ms);
  // Waits until `answer_by` at the latest for the service's hello on a
  // connection whose threads run; false when the connection failed or
  // nothing came in time.
  bool AwaitAnswer(Connection* connection, Deadline answer_by);
  // The read thread: notes the hello among the first frames.
  static void NoteHello(Connection* connection, proxyMessageType* frame, uint32_t length,
                        SdkMessage* message);
  bool IsCurrent(const Connection* connection) const;
  // The read thread: hands a frame straight to a waiting caller when the
  // frame is its response and nothing is ahead of it; true when taken.
  bool OfferToWaitingCaller(Connection* connection, proxyMessageType* frame, uint32_t length,
                            SdkMessage* message);

  void MessageHandlerThread(std::shared_ptr<Connection> connection);
  static inline std::atomic<HandlerIdleHook> handler_idle_hook_{nullptr};
  void ReadThread(std::shared_ptr<Connection> connection);
  void WriteThread(std::shared_ptr<Connection> connection);

  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> current_generation_{0};

  std::mutex connection_lock_;  // guards current_ and leftovers_
  std::shared_ptr<Connection> current_;
  std::vector<std::shared_ptr<Connection>> leftovers_;
  uint64_t next_generation_ = 1;
};
