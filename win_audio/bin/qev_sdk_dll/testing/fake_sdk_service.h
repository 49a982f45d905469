// FakeSdkService: the service's end of the SDK pipes, scripted for tests of
// the client library. It listens on "\\.\pipe\QevSdkServerIn" and
// "\\.\pipe\QevSdkServerOut" of the current runtime directory, serves one
// client at a time, records every command it receives and answers each with
// its response (Context echoed) unless a test installs its own responder.
// Hands-free and message commands are answered with CallResult 0 and
// followed by the completion event `completion_indicator` (243 by default,
// 0 for none).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/sdk_codec.h"
#include "common/sdk_message.h"
#include "platform/os/pipe.h"

struct RecordedCommand {
  SdkMessageHeader header;
  std::vector<uint8_t> body;
  std::vector<uint8_t> tail;

  uint32_t U32(uint32_t offset) const;
  uint64_t U64(uint32_t offset) const;
};

class FakeSdkService {
 public:
  // Called on the service's reader thread for every command. Returns true
  // when it answered (or chose not to); false hands it to the default.
  using Responder = std::function<bool(const RecordedCommand& command)>;

  static constexpr uint32_t kBoundMs = 10000;

  FakeSdkService();
  ~FakeSdkService();
  FakeSdkService(const FakeSdkService&) = delete;
  FakeSdkService& operator=(const FakeSdkService&) = delete;

  // Creates the listeners and starts accepting.
  bool Start();
  // Closes the client's pipe ends (the service "goes away" for it) but
  // keeps listening.
  void DropClient();
  // Stops listening and closes everything.
  void Stop();

  void SetResponder(Responder responder);
  void set_completion_indicator(uint32_t indicator) { completion_indicator_ = indicator; }
  void set_send_hello(bool send) { send_hello_ = send; }
  // Closes both pipes of each client as soon as they are paired, as a
  // service that takes them and then refuses them.
  void set_close_after_pairing(bool close) { close_after_pairing_ = close; }

  // Device list and profile entries the default answers carry.
  void SetDevices(std::vector<SdkDeviceRecord> devices);
  void SetProfileEntries(std::vector<SdkPrfInstRecord> entries);

  // The default answer to a command (what the responder falls back to).
  void AnswerDefault(const RecordedCommand& command);

  // Sends a message or raw bytes to the connected client.
  bool Send(SdkMessage* message);
  bool SendRaw(const void* bytes, uint32_t length);
  template <typename Body>
  bool SendBody(uint32_t id, const Body& body, uint64_t context) {
    SdkMessage message;
    if (QevSdkMsgEncodeBody(&message, id, body, context) != 0) return false;
    return Send(&message);
  }
  // A profile-instance event for a device and profile.
  bool SendProfileEvent(uint64_t device, uint32_t profile_type, uint32_t event,
                        const std::vector<uint8_t>& data = {});

  // Waits until at least n commands were received.
  bool WaitForCommands(size_t n, uint32_t bound_ms = kBoundMs);
  // Waits until a client is connected (both pipes) / has gone.
  bool WaitConnected(uint32_t bound_ms = kBoundMs);
  bool WaitDisconnected(uint32_t bound_ms = kBoundMs);
  std::vector<RecordedCommand> Commands() const;
  size_t CommandCount() const;
  // Commands of one identifier.
  std::vector<RecordedCommand> CommandsOf(uint32_t id) const;
  size_t ConnectionCount() const;

 private:
  void AcceptLoop();
  void ReadLoop(std::shared_ptr<plat::pipe::PipeEnd> in);
  void Record(const RecordedCommand& command);

  std::unique_ptr<plat::pipe::PipeListener> listener_in_;
  std::unique_ptr<plat::pipe::PipeListener> listener_out_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::vector<std::thread> readers_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<plat::pipe::PipeEnd> in_;
  std::shared_ptr<plat::pipe::PipeEnd> out_;
  bool connected_ = false;
  size_t connections_ = 0;
  std::vector<RecordedCommand> commands_;
  Responder responder_;
  std::vector<SdkDeviceRecord> devices_;
  std::vector<SdkPrfInstRecord> entries_;
  std::mutex send_lock_;
  std::atomic<uint32_t> completion_indicator_{243};
  std::atomic<bool> send_hello_{true};
  std::atomic<bool> close_after_pairing_{false};
};
