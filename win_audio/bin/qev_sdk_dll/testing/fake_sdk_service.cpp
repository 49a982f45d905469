/*
 * Plays the server end of a pair of named pipes for client tests. An accept thread pairs the pipes
 * and starts a reader thread for each client it keeps; the reader decodes and records commands,
 * then lets the responder or AnswerDefault reply through Send and SendRaw. mutex_ guards the
 * connection, the records and the scripted answers, and changed_ wakes the Wait calls. Start comes
 * first, and Stop is final.
 */
#include "win_audio/bin/qev_sdk_dll/testing/fake_sdk_service.h"

#include <chrono>
#include <cstring>

#include "common/sdk_frame.h"
#include "platform/os/bytes.h"

namespace {

constexpr char kPipeIn[] = "\\\\.\\pipe\\QevSdkServerIn";
constexpr char kPipeOut[] = "\\\\.\\pipe\\QevSdkServerOut";

}  // namespace

// The value must fit whole inside the body: with 12 bytes, offset 8 is read but offset 9 gives
// 0xDEADBEEF, so a short command shows up as an odd value.
uint32_t RecordedCommand::U32(uint32_t offset) const {
  return offset + 4 <= body.size() ? plat::bytes::LoadLe32(body.data() + offset) : 0xDEADBEEFu;
}

uint64_t RecordedCommand::U64(uint32_t offset) const {
  return offset + 8 <= body.size() ? plat::bytes::LoadLe64(body.data() + offset) : 0xDEADBEEFull;
}

FakeSdkService::FakeSdkService() = default;

FakeSdkService::~FakeSdkService() { Stop(); }

bool FakeSdkService::Start() {
  if (plat::pipe::PipeListener::Create(kPipeIn, {}, &listener_in_) != plat::ERROR_SUCCESS ||
      plat::pipe::PipeListener::Create(kPipeOut, {}, &listener_out_) != plat::ERROR_SUCCESS) {
    return false;
  }
  accept_thread_ = std::thread(&FakeSdkService::AcceptLoop, this);
  return true;
}

void FakeSdkService::AcceptLoop() {
  while (!stopping_) {
    std::unique_ptr<plat::pipe::PipeEnd> in, out;
    const uint32_t rc = plat::pipe::AcceptPair(*listener_in_, *listener_out_, kBoundMs, &in, &out);
    if (rc == plat::ERROR_OPERATION_ABORTED) return;
    if (rc != plat::ERROR_SUCCESS) continue;
    if (close_after_pairing_) {
      // Counted in ConnectionCount, but connected_ stays false, so WaitConnected does not report
      // such a client.
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
      continue;  // both ends close here
    }
    // Shared with the reader thread, so a later client replacing in_ does not destroy an end that
    // is still being read.
    auto shared_in = std::shared_ptr<plat::pipe::PipeEnd>(std::move(in));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      in_ = shared_in;
      out_ = std::shared_ptr<plat::pipe::PipeEnd>(std::move(out));
      connected_ = true;
      ++connections_;
      readers_.emplace_back(&FakeSdkService::ReadLoop, this, shared_in);
    }
    // Sent after the lock is released, because SendBody reaches SendRaw, which locks mutex_ itself
    // and needs out_ already set.
    if (send_hello_) {
      SdkEvtDebugBody hello;
      hello.EventType = 2;
      SendBody(QEV_SDK_EVT_DEBUG, hello, 0);
    }
    changed_.notify_all();
  }
}

void FakeSdkService::ReadLoop(std::shared_ptr<plat::pipe::PipeEnd> in) {
  for (;;) {
    proxyMessageType frame;
    uint32_t read = 0;
    const uint32_t rc = in->Read(frame.bytes, kSdkFrameSize, &read);
    if (rc != plat::ERROR_SUCCESS || read == 0) break;
    SdkMessage message;
    if (QevSdkProxyDecodeMessage(&frame, &message) != 0) continue;
    RecordedCommand command;
    command.header = message.Header();
    command.body.assign(message.Body(), message.Body() + command.header.BodySize);
    const uint8_t* tail = message.TailData();
    if (tail != nullptr) command.tail.assign(tail, tail + message.TailSize());
    // Recorded before the answer goes out, so a test that has seen the answer also finds the
    // command in Commands().
    Record(command);
    Responder responder;
    {
      // Copied so that it runs without mutex_ held; a responder can then call Send, Commands or
      // SetResponder without deadlocking.
      std::lock_guard<std::mutex> lock(mutex_);
      responder = responder_;
    }
    if (!responder || !responder(command)) AnswerDefault(command);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A newer client may already have replaced in_; its pipes and connected_ must survive the end
    // of this older reader.
    if (in_ == in) {
      if (out_) out_->Shutdown();
      in_.reset();
      out_.reset();
      connected_ = false;
    }
  }
  changed_.notify_all();
}

void FakeSdkService::Record(const RecordedCommand& command) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(command);
  }
  changed_.notify_all();
}

// Leaves in_, out_ and connected_ set. ReadLoop clears them once its read ends, so
// WaitDisconnected tells when the drop has taken effect.
void FakeSdkService::DropClient() {
  std::shared_ptr<plat::pipe::PipeEnd> in;
  std::shared_ptr<plat::pipe::PipeEnd> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in = in_;
    out = out_;
  }
  if (in) in->Shutdown();
  if (out) out->Shutdown();
}

// Must not be called from a responder, since it joins the reader thread that runs it. Only the
// first call does the work, and stopping_ stays set, so a later Start would accept nobody.
void FakeSdkService::Stop() {
  if (stopping_.exchange(true)) return;
  if (listener_in_) listener_in_->Cancel();
  if (listener_out_) listener_out_->Cancel();
  DropClient();
  if (accept_thread_.joinable()) accept_thread_.join();
  // Taken only after the accept thread, which adds to readers_, has been joined. The joins run
  // without mutex_ because each reader locks it on its way out.
  std::vector<std::thread> readers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    readers.swap(readers_);
  }
  for (auto& reader : readers) reader.join();
  std::lock_guard<std::mutex> lock(mutex_);
  in_.reset();
  out_.reset();
  listener_in_.reset();
  listener_out_.reset();
}

void FakeSdkService::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

void FakeSdkService::SetDevices(std::vector<SdkDeviceRecord> devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_ = std::move(devices);
}

void FakeSdkService::SetProfileEntries(std::vector<SdkPrfInstRecord> entries) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_ = std::move(entries);
}

bool FakeSdkService::Send(SdkMessage* message) {
  proxyMessageType frame;
  if (QevSdkProxyEncodeMessage(message, &frame) != 0) return false;
  return SendRaw(frame.bytes, frame.Length());
}

bool FakeSdkService::SendRaw(const void* bytes, uint32_t length) {
  std::shared_ptr<plat::pipe::PipeEnd> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out = out_;
  }
  if (!out) return false;
  // Keeps frames whole when the reader thread answers while a test sends. Being separate from
  // mutex_, it lets recording go on during a slow write.
  std::lock_guard<std::mutex> lock(send_lock_);
  uint32_t written = 0;
  return out->Write(bytes, length, &written) == plat::ERROR_SUCCESS && written == length;
}

// Context is 0 because the event answers no command. Five bytes of data give DataType 3 and
// DataSize 5; empty data gives 0, 0 and a null pointer.
bool FakeSdkService::SendProfileEvent(uint64_t device, uint32_t profile_type, uint32_t event,
                                      const std::vector<uint8_t>& data) {
  SdkEvtPrfInstEvtBody body;
  body.DevUid = device;
  body.PrfInstId = profile_type;
  body.PrfEvt = event;
  body.DataType = data.empty() ? 0 : 3;
  body.DataSize = static_cast<uint32_t>(data.size());
  body.Data = data.empty() ? nullptr : data.data();
  return SendBody(QEV_SDK_EVT_PRF_INST_EVT, body, 0);
}

void FakeSdkService::AnswerDefault(const RecordedCommand& command) {
  const uint64_t context = command.header.Context;
  switch (command.header.Id) {
    case QEV_SDK_CMD_GET_VERSION_MSGVER: {
      SdkRspGetVersionBody body;
      body.ClientVer = command.U32(0);
      body.ServerVer = 1;
      // Version 1 gets Result 0; version 2, or the 0xDEADBEEF read from a short body, gets the
      // mismatch code.
      body.Result = body.ClientVer == 1 ? 0 : QEV_SDK_VER_MISMATCH;
      SendBody(QEV_SDK_RSP_GET_VERSION, body, context);
      break;
    }
    case QEV_SDK_CMD_GET_DEVICE: {
      // Records are stored back to back: with two devices the second starts at kSize and Total is
      // 2. The lock ends before SendBody, which takes mutex_ again, and tail must outlive that
      // call because body.Dev points into it.
      std::vector<uint8_t> tail;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        tail.resize(devices_.size() * SdkDeviceRecord::kSize);
        for (size_t i = 0; i < devices_.size(); ++i) {
          devices_[i].Store(tail.data() + i * SdkDeviceRecord::kSize);
        }
      }
      SdkRspGetDeviceBody body;
      body.Total = static_cast<uint32_t>(tail.size() / SdkDeviceRecord::kSize);
      body.Dev = tail.empty() ? nullptr : tail.data();
      SendBody(QEV_SDK_RSP_GET_DEVICE, body, context);
      break;
    }
    case QEV_SDK_CMD_PRF_INST_LST: {
      std::vector<uint8_t> tail;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        tail.resize(entries_.size() * SdkPrfInstRecord::kSize);
        for (size_t i = 0; i < entries_.size(); ++i) {
          entries_[i].Store(tail.data() + i * SdkPrfInstRecord::kSize);
        }
      }
      SdkRspPrfInstLstBody body;
      body.Total = static_cast<uint32_t>(tail.size() / SdkPrfInstRecord::kSize);
      body.PrfList = tail.empty() ? nullptr : tail.data();
      SendBody(QEV_SDK_RSP_PRF_INST_LST, body, context);
      break;
    }
    case QEV_SDK_CMD_PRF_INST_GET:
    case QEV_SDK_CMD_PRF_INST_REL: {
      SdkRspPrfInstBody body;
      body.PrfType = command.U32(8);
      SendBody(command.header.Id == QEV_SDK_CMD_PRF_INST_GET ? QEV_SDK_RSP_PRF_INST_GET
                                                             : QEV_SDK_RSP_PRF_INST_REL,
               body, context);
      break;
    }
    case QEV_SDK_CMD_PRF_INST_CMD: {
      SdkRspPrfInstCmdBody body;
      body.PrfId = command.U32(8);
      body.Command = command.U32(12);
      SendBody(QEV_SDK_RSP_PRF_INST_CMD, body, context);
      // The response goes out before the event. An indicator of 0 turns the event off, and
      // profiles other than 0x111E and 0x1134 get the response alone.
      const uint32_t indicator = completion_indicator_;
      if (indicator != 0 && (body.PrfId == 0x111E || body.PrfId == 0x1134)) {
        SendProfileEvent(command.U64(0), body.PrfId, indicator);
      }
      break;
    }
    case QEV_SDK_CMD_ADD_SDP_SVC_RECORD:
    case QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD:
    case QEV_SDK_CMD_PRF_INST_SET_TIMEOUT: {
      SdkRspResultBody body;
      // These three share one body type, and the response identifier is the command's plus
      // 0x10000000.
      SendBody(command.header.Id + 0x10000000u, body, context);
      break;
    }
    default: break;
  }
}

// The count runs over the object's whole life, as commands_ is not cleared between clients: after
// 3 earlier commands, waiting for one more means passing 4.
bool FakeSdkService::WaitForCommands(size_t n, uint32_t bound_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(bound_ms),
                           [&] { return commands_.size() >= n; });
}

bool FakeSdkService::WaitConnected(uint32_t bound_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(bound_ms), [&] { return connected_; });
}

// Returns true at once if no client has connected yet, so wait for the connection first.
bool FakeSdkService::WaitDisconnected(uint32_t bound_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(bound_ms), [&] { return !connected_; });
}

std::vector<RecordedCommand> FakeSdkService::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

size_t FakeSdkService::CommandCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_.size();
}

std::vector<RecordedCommand> FakeSdkService::CommandsOf(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RecordedCommand> found;
  for (const auto& command : commands_) {
    if (command.header.Id == id) found.push_back(command);
  }
  return found;
}

size_t FakeSdkService::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}
