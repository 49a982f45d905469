#include "win_audio/bin/qevhfp/hfp_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/bt/bt.h"
#include "platform/kernel/kernel_test_support.h"
#include "platform/kernel/ks.h"
#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"
#include "platform/os/devio.h"
#include "platform/sim/bt_lower_device.h"
#include "win_audio/bin/qevhfp/hfp_adapter.h"
#include "win_audio/bin/qevhfp/hfp_device_test_support.h"
#include "win_audio/bin/qevhfp/hfp_driver.h"
#include "win_audio/bin/qevhfp/port/hfp_ag_endpoint_pump.h"
#include "win_audio/bin/qevhfp/port/hfp_miniport.h"
#include "win_audio/bin/qevhfp/voice/hfp_ring_buffer.h"

namespace qev::hfp {
namespace {

using namespace plat;  // NTSTATUS values and Win32 errors
using namespace std::chrono_literals;
namespace devio = plat::devio;
using plat::bt_lower::LowerDevice;

constexpr plat::bt::Address kHeadset = 0x00A1B2C3D4E6;
constexpr const wchar_t* kPath = L"\\\\?\\BTHENUM#{0000111e-0000-1000-8000-00805f9b34fb}_HOSTED#1";

// The hands-free audio driver loaded into devio for a headset's node (role
// 0, the relay's side), opened by its interface path as the service opens it.
class HostedDriverTest : public qev::hfp::testing::HostedNodeTest {
 protected:
  void SetUp() override { Host(kHeadset, kHandsFreeServiceId, kPath, L"Headset Y"); }

  HfpEngineContext* Engine() {
    return ExtensionOf(driver_->Device(kPath))->adapter->GetEngineContext();
  }
  size_t ParkedReads() {
    kern::Irql old = kern::AcquireCancelLock();
    size_t count = 0;
    for (kern::Request* slot : Engine()->parked_reads) count += slot != nullptr ? 1 : 0;
    kern::ReleaseCancelLock(old);
    return count;
  }

  // An overlapped IOCTL_HFP_READ_MESSAGE with its record.
  struct Read {
    plat::Event event;
    devio::Overlapped overlapped;
    std::array<uint8_t, HFP_RELAY_INDICATION_SIZE> message{};
    Read() { overlapped.event = &event; }
  };
  uint32_t Issue(Read& read) {
    return devio::DeviceIoControl(handle_, IOCTL_HFP_READ_MESSAGE, nullptr, 0, read.message.data(),
                                  HFP_RELAY_INDICATION_SIZE, nullptr, &read.overlapped);
  }
};

TEST_F(HostedDriverTest, PrivateControlsAnswerThroughTheHandle) {
  struct Case {
    const char* name;
    uint32_t code;
    uint32_t input;
    uint32_t output;
    uint32_t error;
    uint32_t bytes;
  };
  const Case cases[] = {
      {"role", IOCTL_HFP_GET_ROLE, 0, 4, ERROR_SUCCESS, 4},
      {"role, size query: the count is cut to the output", IOCTL_HFP_GET_ROLE, 0, 0,
       ERROR_MORE_DATA, 0},
      {"role, short", IOCTL_HFP_GET_ROLE, 0, 2, ERROR_INSUFFICIENT_BUFFER, 0},
      {"address", QEV_IOCTL_HFP_GET_DEVICE_ADDRESS, 0, 8, ERROR_SUCCESS, 8},
      {"read, 100 bytes", IOCTL_HFP_READ_MESSAGE, 0, 100, ERROR_INSUFFICIENT_BUFFER, 0},
      {"write, 159 bytes", IOCTL_HFP_WRITE_MESSAGE, 159, 0, ERROR_INSUFFICIENT_BUFFER, 0},
      {"write, size query with room", IOCTL_HFP_WRITE_MESSAGE, 0, 200, ERROR_MORE_DATA, 160},
      {"not the driver's: the framework refuses it", 0x223FFC, 0, 0, ERROR_INVALID_FUNCTION, 0},
      {"a property request without its identifier", ks::IOCTL_KS_PROPERTY, 0, 4,
       devio::ERROR_INVALID_USER_BUFFER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> input(c.input, 0);
    std::vector<uint8_t> output(c.output + 1, 0xEE);
    uint32_t bytes = 99;
    EXPECT_EQ(devio::DeviceIoControl(handle_, c.code, input.data(), c.input, output.data(),
                                     c.output, &bytes, nullptr),
              c.error);
    EXPECT_EQ(bytes, c.bytes);
    for (size_t i = c.bytes; i < output.size(); ++i) ASSERT_EQ(output[i], 0xEE) << i;
  }
  uint8_t answer[8] = {};
  uint32_t bytes = 0;
  ASSERT_EQ(
      devio::DeviceIoControl(handle_, IOCTL_HFP_GET_ROLE, nullptr, 0, answer, 4, &bytes, nullptr),
      ERROR_SUCCESS);
  EXPECT_EQ(plat::bytes::LoadLe32(answer), HFP_DRIVER_ROLE_AUDIO_GATEWAY);
  ASSERT_EQ(devio::DeviceIoControl(handle_, QEV_IOCTL_HFP_GET_DEVICE_ADDRESS, nullptr, 0, answer, 8,
                                   &bytes, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(plat::bytes::LoadLe64(answer), kHeadset);
}

TEST_F(HostedDriverTest, AParkedReadCarriesTheAnswerToALaterWrite) {
  Read read;
  ASSERT_EQ(Issue(read), ERROR_IO_PENDING);
  ASSERT_EQ(ParkedReads(), 1u);

  // The headset's command goes to the driver; the engine (which runs in
  // every device and takes the command from its relay slot) answers the
  // headset through the parked read. The answer is given here, as the
  // audio-gateway responder that will give it is not built yet.
  auto command = EncodeHfpRelayIndication(HFP_RELAY_AT_FROM_HEADSET,
                                          reinterpret_cast<const uint8_t*>("AT+BRSF=0"), 9);
  uint32_t bytes = 99;
  EXPECT_EQ(devio::DeviceIoControl(handle_, IOCTL_HFP_WRITE_MESSAGE, command->data(),
                                   HFP_RELAY_INDICATION_SIZE, nullptr, 0, &bytes, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(bytes, 0u);
  const char ok[] = "\r\nOK\r\n";
  auto answer =
      EncodeHfpRelayIndication(HFP_RELAY_AT_FOR_HEADSET, reinterpret_cast<const uint8_t*>(ok), 6);
  HfpCompleteParkedRead(HfpTakeParkedRead(Engine()), *answer);
  ASSERT_EQ(read.event.Wait(10000), plat::WAIT_OBJECT_0);

  EXPECT_EQ(devio::GetOverlappedResult(handle_, &read.overlapped, &bytes, false), ERROR_SUCCESS);
  EXPECT_EQ(bytes, HFP_RELAY_INDICATION_SIZE);
  auto message = DecodeHfpRelayIndication(read.message.data(), bytes);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->type, HFP_RELAY_AT_FOR_HEADSET);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(message->data.data()), message->length),
            "\r\nOK\r\n");
  EXPECT_EQ(ParkedReads(), 0u);
}

TEST_F(HostedDriverTest, ParkedReadsEndByCancelByCloseAndByRemoval) {
  Read cancelled, closed;
  ASSERT_EQ(Issue(cancelled), ERROR_IO_PENDING);
  ASSERT_EQ(Issue(closed), ERROR_IO_PENDING);
  ASSERT_EQ(ParkedReads(), 2u);

  uint32_t bytes = 99;
  EXPECT_EQ(devio::CancelIoEx(handle_, &cancelled.overlapped), 0u);
  EXPECT_EQ(devio::GetOverlappedResult(handle_, &cancelled.overlapped, &bytes, true),
            ERROR_OPERATION_ABORTED);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(ParkedReads(), 1u);  // its slot is free again

  EXPECT_EQ(devio::CloseHandle(handle_), 0u);
  handle_ = 0;
  EXPECT_EQ(devio::GetOverlappedResult(0, &closed.overlapped, &bytes, true),
            ERROR_OPERATION_ABORTED);
  EXPECT_EQ(ParkedReads(), 0u);

  // The node leaves with a read parked: the read ends, the handle is dead.
  ASSERT_EQ(devio::CreateFile(kPath, devio::kGenericRead, 0, true, &handle_), 0u);
  Read removed;
  ASSERT_EQ(Issue(removed), ERROR_IO_PENDING);
  driver_->RemoveNode(kPath);
  EXPECT_EQ(devio::GetOverlappedResult(handle_, &removed.overlapped, &bytes, true),
            ERROR_OPERATION_ABORTED);
  EXPECT_EQ(Issue(removed), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(driver_->Device(kPath), nullptr);
}

// Whether `done` comes true while the pump's thread works (10 s at most).
template <typename Done>
bool Eventually(Done done) {
  const auto bound = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The headset's endpoints run the wave streams while its service-level
// connection stands, and nothing is left running when it goes or when the
// endpoints go mid-call. The wide band goes through the port: the render pin
// runs (the engine sees a running stream and opens its link) while the
// capture pin waits paused for the link's audio; the narrow band's streams
// are set running directly, no pin open.
TEST_F(HostedDriverTest, TheHeadsetsEndpointsRunTheStreamsWhileTheConnectionStands) {
  struct Band {
    const char* what;
    uint32_t wide;
    bool pins;
    uint32_t capture_state;  // the engine's, while connected
  };
  for (const Band band : {Band{"wide band", 1, true, 1}, Band{"narrow band", 0, false, 2}}) {
    SCOPED_TRACE(band.what);
    HfpEngineContext* engine = Engine();
    QEVMiniportWaveCyclic* miniport = ExtensionOf(driver_->Device(kPath))->adapter->GetMiniport();
    engine->wide_band_in_use = band.wide;
    auto pump = std::make_unique<HfpAgEndpointPump>(driver_->Device(kPath),
                                                    EndpointStreams(nullptr, nullptr));
    // The pump's thread sets the states one after the other: each check
    // waits for all of them.
    auto running = [&] {
      return engine->render_state.load() == 2 &&
             engine->capture_state.load() == band.capture_state &&
             (miniport->GetRenderStream() != nullptr) == band.pins &&
             (miniport->GetCaptureStream() != nullptr) == band.pins &&
             miniport->AnyStreamRunning() == band.pins;
    };
    auto stopped = [&] {
      return engine->combined_state.load() == 0 && miniport->GetCaptureStream() == nullptr &&
             miniport->GetRenderStream() == nullptr;
    };
    for (const char* end : {"the connection goes", "the endpoints go"}) {
      SCOPED_TRACE(end);
      EXPECT_TRUE(Eventually(stopped));
      engine->slc_state = 1;
      ASSERT_TRUE(Eventually(running));
      EXPECT_EQ(engine->combined_state.load(), 2u);
      if (std::string(end) == "the endpoints go") pump.reset();
      engine->slc_state = 0;
      EXPECT_TRUE(Eventually(stopped));
    }
  }
}

// A stop of the headset's device during a call releases the device's
// adapter, not the one the endpoints hold: they let go of it (its engine's
// streams stopped) once the device has none or another, whether they go
// before the device starts again or run the new adapter's call after it.
// The old adapter's memory goes with the endpoints' reference (the pool
// account at the end).
TEST_F(HostedDriverTest, TheEndpointsHoldTheirAdapterAcrossAStopAndFollowARestart) {
  struct Case {
    const char* what;
    uint32_t wide;
    bool endpoints_go_first;
  };
  const Case cases[] = {
      {"narrow band, the endpoints go before the start", 0, true},
      {"narrow band, a restart during the call", 0, false},
      {"wide band, the endpoints go before the start", 1, true},
      {"wide band, a restart during the call", 1, false},
  };
  kern::DeviceObject* device = driver_->Device(kPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A call: the service-level connection and the voice link on.
    auto call = [&c](HfpEngineContext* engine) {
      engine->wide_band_in_use = c.wide;
      engine->slc_state = 1;
      engine->link_state = 1;
    };
    auto rendering = [](HfpEngineContext* engine) { return engine->render_state.load() == 2; };
    HfpEngineContext* engine = Engine();
    call(engine);
    auto pump = std::make_unique<HfpAgEndpointPump>(device, EndpointStreams(nullptr, nullptr));
    ASSERT_TRUE(Eventually([&] { return rendering(engine); }));
    ASSERT_EQ(kern::SendPnp(device, kern::PnpMinor::StopDevice), STATUS_SUCCESS);
    EXPECT_EQ(ExtensionOf(device)->adapter, nullptr);
    if (c.endpoints_go_first) pump.reset();
    ASSERT_EQ(kern::SendPnp(device, kern::PnpMinor::StartDevice), STATUS_SUCCESS);
    HfpEngineContext* fresh = Engine();
    call(fresh);
    if (pump != nullptr) {
      EXPECT_TRUE(Eventually([&] { return rendering(fresh); }));
      pump.reset();
    }
    EXPECT_EQ(fresh->combined_state.load(), 0u);
    fresh->slc_state = 0;
    fresh->link_state = 0;
  }
}

}  // namespace
}  // namespace qev::hfp

namespace qev::hfp {
namespace {

constexpr plat::bt::Address kPhone = 0x00A1B2C3D4E7;
constexpr const wchar_t* kPhonePath =
    L"\\\\?\\BTHENUM#{0000111f-0000-1000-8000-00805f9b34fb}_HOSTED#2";

// A phone's node (role 1): the service's SCO-manager channel reads and writes
// through the handle, as its reader thread and its requests do.
TEST(HostedHandsFreeTest, TheScoManagerChannelWorksThroughTheHandle) {
  {
    plat::bt::ResetWorld();
    ASSERT_TRUE(plat::bt::AddRadio(qev::hfp::testing::HostedNodeTest::kRadio, L"Desk PC"));
    plat::bt::AddDevice({kPhone, L"Phone Z", true, true, false}, {});
    auto driver = HfpHostedDriver::Load();
    ASSERT_NE(driver, nullptr);
    auto node = LowerDevice::Create(kPhone, {kAudioGatewayServiceId}, u"Bluetooth(R) Hands-free");
    ASSERT_EQ(driver->AddNode(node->device(), qev::hfp::testing::HostedNodeTest::kClass, kPhonePath,
                              L"Phone Z"),
              STATUS_SUCCESS);
    devio::Handle handle = 0;
    ASSERT_EQ(
        devio::CreateFile(kPhonePath, devio::kGenericRead | devio::kGenericWrite, 0, true, &handle),
        0u);

    plat::Event read_done;
    devio::Overlapped read;
    read.event = &read_done;
    std::array<uint8_t, HFP_SCO_READ_BUFFER_SIZE> indication{};
    ASSERT_EQ(devio::ReadFile(handle, indication.data(), HFP_SCO_READ_BUFFER_SIZE, nullptr, &read),
              ERROR_IO_PENDING);

    uint8_t request[HFP_SCO_CODEC_REQUEST_SIZE];
    EncodeHfpScoRequest({HFP_SCO_CODEC_IND, kPhone, 1, HFP_SCO_CODEC_MSBC}, request,
                        sizeof request);
    plat::Event write_done;
    devio::Overlapped write;
    write.event = &write_done;
    uint32_t written = 0;
    const uint32_t sent = devio::WriteFile(handle, request, sizeof request, nullptr, &write);
    ASSERT_TRUE(sent == ERROR_IO_PENDING || sent == ERROR_SUCCESS) << sent;
    EXPECT_EQ(devio::GetOverlappedResult(handle, &write, &written, true), ERROR_SUCCESS);
    EXPECT_EQ(written, sizeof request);  // the driver's count is cut to the buffer

    uint32_t bytes = 0;
    EXPECT_EQ(devio::GetOverlappedResult(handle, &read, &bytes, true), ERROR_SUCCESS);
    ASSERT_EQ(bytes, HFP_SCO_INDICATION_SIZE);
    const HfpScoIndication answer = *DecodeHfpScoIndication(indication.data(), bytes);
    EXPECT_EQ(answer.code, HFP_SCO_CODEC_CNF);
    EXPECT_EQ(answer.address, kPhone);
    EXPECT_EQ(answer.status, 0u);

    // A read left parked ends with the handle.
    ASSERT_EQ(devio::ReadFile(handle, indication.data(), HFP_SCO_READ_BUFFER_SIZE, nullptr, &read),
              ERROR_IO_PENDING);
    EXPECT_EQ(devio::CloseHandle(handle), 0u);
    EXPECT_EQ(devio::GetOverlappedResult(0, &read, &bytes, true), ERROR_OPERATION_ABORTED);
    driver.reset();
    node.reset();
    plat::bt::ResetWorld();
  }
  EXPECT_TRUE(kern::OutstandingPool().empty()) << kern::DescribeOutstandingPool();
}

}  // namespace
}  // namespace qev::hfp

namespace qev::hfp {
namespace {

// A node of each role, as the service loads it.
struct FilterNode {
  const char* what;
  plat::bt::Address address;
  const char16_t* service_id;
  const wchar_t* path;
};

class HostedFilterTest : public qev::hfp::testing::HostedNodeTest,
                         public ::testing::WithParamInterface<FilterNode> {
 protected:
  void SetUp() override {
    Host(GetParam().address, GetParam().service_id, GetParam().path, L"Node");
    // A client of the filter opens it as any program would: by the path,
    // synchronously.
    ASSERT_EQ(devio::CreateFile(GetParam().path, devio::kGenericRead | devio::kGenericWrite, 0,
                                false, &client_),
              0u);
  }
  void TearDown() override {
    if (client_ != 0) devio::CloseHandle(client_);
    HostedNodeTest::TearDown();
  }
  HfpEngineContext* Engine() {
    return ExtensionOf(driver_->Device(GetParam().path))->adapter->GetEngineContext();
  }
  // A mute request for `node` and `channel`; `value` is the value buffer.
  uint32_t Mute(uint32_t verb, uint32_t node, int32_t channel, std::vector<uint8_t>* value,
                uint32_t* bytes) {
    std::vector<uint8_t> instance(8, 0);
    plat::bytes::StoreLe32(instance.data(), static_cast<uint32_t>(channel));
    const std::vector<uint8_t> input =
        ks::PropertyInput(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, verb, node, instance);
    return devio::DeviceIoControl(client_, ks::IOCTL_KS_PROPERTY, input.data(),
                                  static_cast<uint32_t>(input.size()), value->data(),
                                  static_cast<uint32_t>(value->size()), bytes, nullptr);
  }
  uint32_t Get(uint32_t node) {
    std::vector<uint8_t> value(4, 0xEE);
    uint32_t bytes = 0;
    EXPECT_EQ(Mute(ks::KSPROPERTY_TYPE_GET, node, -1, &value, &bytes), 0u);
    EXPECT_EQ(bytes, 4u);
    return plat::bytes::LoadLe32(value.data());
  }
  uint32_t Set(uint32_t node, uint32_t muted) {
    std::vector<uint8_t> value(4);
    plat::bytes::StoreLe32(value.data(), muted);
    uint32_t bytes = 0;
    return Mute(ks::KSPROPERTY_TYPE_SET, node, 0, &value, &bytes);
  }

  devio::Handle client_ = 0;
};

// The mute of each of the filter's two nodes is set and read through the
// node's handle; muting a path empties that path's ring alone, unmuting
// leaves the rings as they are.
TEST_P(HostedFilterTest, TheMuteOfEachPathIsSetAndReadThroughTheHandle) {
  HfpEngineContext* engine = Engine();
  HfpRingBuffer* rings[2] = {&engine->capture_buffer.ring, &engine->render_buffer.ring};
  const std::vector<uint8_t> queued(240, 0x11);
  for (uint32_t node : {0u, 1u}) {
    SCOPED_TRACE(node == 0 ? "capture" : "render");
    for (HfpRingBuffer* ring : rings) {
      RingBufferReset(ring);
      ASSERT_EQ(RingBufferWriteLocked(ring, queued.data(), 240), 240u);
    }
    EXPECT_EQ(Get(node), 0u);
    EXPECT_EQ(Set(node, 1), 0u);
    EXPECT_EQ(Get(node), 1u);
    EXPECT_EQ(Get(1 - node), 0u);
    EXPECT_EQ(RingBufferCount(rings[node]), 0u);
    EXPECT_EQ(RingBufferCount(rings[1 - node]), 240u);
    ASSERT_EQ(RingBufferWriteLocked(rings[node], queued.data(), 240), 240u);
    EXPECT_EQ(Set(node, 0), 0u);
    EXPECT_EQ(Get(node), 0u);
    EXPECT_EQ(RingBufferCount(rings[node]), 240u);
  }
}

TEST_P(HostedFilterTest, WhatTheFilterDoesNotHaveIsRefused) {
  struct Case {
    const char* what;
    uint32_t verb;
    uint32_t node;
    int32_t channel;
    uint32_t value_length;
    uint32_t error;
  };
  const Case cases[] = {
      {"a node the filter does not have", ks::KSPROPERTY_TYPE_SET, 2, 0, 4, ERROR_NOT_FOUND},
      {"the mute asked of the filter itself", ks::KSPROPERTY_TYPE_GET, ks::kNoNode, 0, 4,
       ERROR_NOT_FOUND},
      {"a channel above the second", ks::KSPROPERTY_TYPE_SET, 0, 2, 4, ERROR_INVALID_FUNCTION},
      {"a value shorter than the mute", ks::KSPROPERTY_TYPE_SET, 0, 0, 2,
       ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> value(c.value_length, 1);
    uint32_t bytes = 99;
    EXPECT_EQ(Mute(c.verb, c.node, c.channel, &value, &bytes), c.error);
    EXPECT_EQ(bytes, 0u);
  }
  EXPECT_EQ(Get(0), 0u);
  EXPECT_EQ(Get(1), 0u);
  // What a client asks first: the mute's access.
  std::vector<uint8_t> access(4);
  uint32_t bytes = 0;
  EXPECT_EQ(Mute(ks::KSPROPERTY_TYPE_BASICSUPPORT, 1, 0, &access, &bytes), 0u);
  EXPECT_EQ(plat::bytes::LoadLe32(access.data()),
            ks::KSPROPERTY_TYPE_GET | ks::KSPROPERTY_TYPE_SET | ks::KSPROPERTY_TYPE_BASICSUPPORT);
}

INSTANTIATE_TEST_SUITE_P(
    Roles, HostedFilterTest,
    ::testing::Values(FilterNode{"Headset", 0x00A1B2C3D4E8, kHandsFreeServiceId,
                                 L"\\\\?\\BTHENUM#{0000111e-0000-1000-8000-00805f9b34fb}_HOSTED#3"},
                      FilterNode{
                          "Phone", 0x00A1B2C3D4E9, kAudioGatewayServiceId,
                          L"\\\\?\\BTHENUM#{0000111f-0000-1000-8000-00805f9b34fb}_HOSTED#4"}),
    [](const ::testing::TestParamInfo<FilterNode>& info) { return std::string(info.param.what); });

// An endpoint whose stream does not open (a render file that is not there)
// says which setting it came from, with the error.
TEST(EndpointStreams, AStreamThatDoesNotOpenIsTracedWithItsSetting) {
  plat::debug_output::Capture capture;
  const std::string render = "wav:/nonexistent-qev-folder/say.wav";
  EndpointStreams streams(plat::audio::SourceFromSetting(render), nullptr,
                          "QEV_HFP_RENDER=" + render, "QEV_HFP_CAPTURE=");
  streams.Open(16000);
  EXPECT_FALSE(streams.rendering());
  EXPECT_TRUE(capture.Contains(
      "render endpoint did not open at 16000 Hz (QEV_HFP_RENDER=" + render + ": error "))
      << ::testing::PrintToString(capture.Messages());
  streams.Close();
}

}  // namespace
}  // namespace qev::hfp
