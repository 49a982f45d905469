// Test fixtures of the SDK server: a raw pipe client (connects the two pipes,
// sends frames, reads frames with a bound) and a test base that runs the
// server in a private runtime directory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/sdk_codec.h"
#include "common/sdk_frame.h"
#include "common/sdk_message.h"
#include "platform/os/debug_output.h"
#include "platform/os/paths.h"
#include "platform/os/pipe.h"
#include "win_audio/bin/qev_audio_srv/host/qev_sdk_seams.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_command_handlers.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_pipes_server.h"

class SdkPipeTestClient {
 public:
  static constexpr uint32_t kBoundMs = 10000;

  // Connects In, then Out.
  uint32_t Connect() {
    uint32_t rc = ConnectIn();
    return rc == plat::ERROR_SUCCESS ? ConnectOut() : rc;
  }
  // Connects In and takes the pairing token the server sends on it.
  uint32_t ConnectIn() {
    uint32_t rc = plat::pipe::Connect(kQevSdkPipeIn, &in_);
    if (rc == plat::ERROR_SUCCESS) rc = plat::pipe::ReceivePairingToken(*in_, kBoundMs, &token_);
    return rc;
  }
  // Connects Out and presents `token` (by default the one In was given).
  uint32_t ConnectOut() { return ConnectOut(token_); }
  uint32_t ConnectOut(const plat::pipe::PairingToken& token) {
    uint32_t rc = plat::pipe::Connect(kQevSdkPipeOut, &out_);
    if (rc == plat::ERROR_SUCCESS) rc = plat::pipe::PresentPairingToken(*out_, token);
    return rc;
  }
  const plat::pipe::PairingToken& token() const { return token_; }
  void Close() {
    in_.reset();
    out_.reset();
  }

  bool SendRaw(const void* bytes, uint32_t length) {
    uint32_t written = 0;
    return in_ && in_->Write(bytes, length, &written) == plat::ERROR_SUCCESS && written == length;
  }

  bool Send(const SdkMessage& message) {
    proxyMessageType frame;
    if (QevSdkProxyEncodeMessage(&message, &frame) != 0) return false;
    return SendRaw(frame.bytes, frame.Length());
  }

  template <typename Body>
  bool SendCommand(uint32_t id, const Body& body, uint64_t context) {
    SdkMessage message;
    if (QevSdkMsgEncodeBody(&message, id, body, context) != 0) return false;
    return Send(message);
  }

  // Reads and decodes one frame within the bound. False on time-out, a
  // broken pipe or an undecodable frame; *rc (when given) gets the read's
  // result (WAIT_TIMEOUT for a time-out).
  bool Receive(SdkMessage* message, uint32_t* rc = nullptr, uint32_t bound_ms = kBoundMs) {
    uint32_t result = out_ ? out_->WaitReadable(bound_ms) : plat::ERROR_INVALID_HANDLE;
    proxyMessageType frame;
    uint32_t read = 0;
    if (result == plat::ERROR_SUCCESS) result = out_->Read(frame.bytes, kSdkFrameSize, &read);
    if (rc != nullptr) *rc = result;
    if (result != plat::ERROR_SUCCESS) return false;
    return QevSdkProxyDecodeMessage(&frame, message) == 0;
  }

  // Reads until the pipe breaks; true when it did within the bound.
  bool WaitBroken(uint32_t bound_ms = kBoundMs) {
    for (;;) {
      SdkMessage message;
      uint32_t rc = 0;
      if (Receive(&message, &rc, bound_ms)) continue;
      if (rc == plat::WAIT_TIMEOUT) return false;
      if (rc == plat::ERROR_BROKEN_PIPE) return true;
    }
  }

  plat::pipe::PipeEnd* in() { return in_.get(); }
  plat::pipe::PipeEnd* out() { return out_.get(); }

 private:
  std::unique_ptr<plat::pipe::PipeEnd> in_;
  std::unique_ptr<plat::pipe::PipeEnd> out_;
  plat::pipe::PairingToken token_{};
};

// A sink-profile switch that counts the switches asked for and carried out; with `stores`
// cleared it fails as a switch the settings store could not keep does.
class FakeControl : public QevSdkControlTarget {
 public:
  bool HasServiceObject() override { return has_service; }
  bool AllowSinkProfile(bool allow) override {
    ++attempts;
    if (!stores) return false;
    allowed = allow;
    ++switches;
    return true;
  }
  bool IsSinkProfileAllowed() override { return allowed; }
  std::atomic<bool> has_service{true};
  std::atomic<bool> stores{true};
  std::atomic<bool> allowed{true};
  std::atomic<int> switches{0};  // made
  std::atomic<int> attempts{0};  // asked for, made or not
};

class SdkServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QevSdkInstallCommandHandlers();
    server_ = QevSdkPipesServer::GetGlobal();
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    QevSdkPipesServer::CloseDownServer();
    QevSdkSetDeviceDispatcher(nullptr);
    QevSdkSetSdpRecordTarget(nullptr);
    QevSdkSetTimeoutTarget(nullptr);
    QevSdkSetControlTarget(nullptr);
  }

  // Connects a client and takes its hello; *id gets its client id.
  void Connect(SdkPipeTestClient* client, uint32_t* id = nullptr) {
    ASSERT_EQ(client->Connect(), plat::ERROR_SUCCESS);
    SdkMessage hello;
    ASSERT_TRUE(client->Receive(&hello));
    ASSERT_EQ(hello.Id(), QEV_SDK_EVT_DEBUG);
    if (id != nullptr) {
      std::vector<uint32_t> ids = server_->ClientIds();
      ASSERT_FALSE(ids.empty());
      *id = *std::max_element(ids.begin(), ids.end());
    }
  }

  // Sends a command and receives the next frame, which must carry the
  // expected response identifier and the command's Context.
  template <typename Cmd>
  void Exchange(SdkPipeTestClient& client, uint32_t command_id, const Cmd& body,
                uint32_t response_id, SdkMessage* response, uint64_t context = 0x5A5A0000C3C3ull) {
    ASSERT_TRUE(client.SendCommand(command_id, body, context));
    ASSERT_TRUE(client.Receive(response));
    ASSERT_EQ(response->Id(), response_id);
    ASSERT_EQ(response->Context(), context);
  }

  plat::paths::ScopedTempRoot temp_;
  plat::debug_output::Capture capture_;
  QevSdkPipesServer* server_ = nullptr;
};
