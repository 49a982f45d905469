/*
 * Runs a hands-free audio driver in process against a simulated Bluetooth node and checks the
 * status, byte counts and output of its answers. A test first has the driver attach its device to
 * a node, then sends that device PnP, power and control requests, while engine work that ends
 * later on another thread is awaited through trace text or events. DriverTest holds what the tests
 * share: the driver object, the node, the attached device and the requests the driver still keeps.
 * MiniportTest starts a headset device on top of that and calls the audio filter's property, event
 * and format code directly. Requests still kept must be cancelled and freed before the device is
 * removed, and the node goes after the device.
 */
#include "win_audio/bin/qevhfp/hfp_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/bt/bt.h"
#include "platform/kernel/kernel_test_support.h"
#include "platform/kernel/portcls.h"
#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"
#include "platform/sim/bt_lower_device.h"
#include "win_audio/bin/qevhfp/hfp_adapter.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"
#include "win_audio/bin/qevhfp/port/hfp_endpoint_pump.h"
#include "win_audio/bin/qevhfp/port/hfp_miniport.h"
#include "win_audio/bin/qevhfp/sco/hfp_sco_join.h"

namespace qev::hfp {
namespace {

using namespace plat;  // NTSTATUS values
using namespace std::chrono_literals;
namespace port = plat::kernel::port;
namespace bth = plat::kernel::bth;
using plat::bt_lower::LowerDevice;

constexpr plat::bt::Address kRadio = 0x0011223344AA;
// Each node in these tests is created with this address, so the address control has to give it
// back.
constexpr plat::bt::Address kPhone = 0x00A1B2C3D4E5;
// The role comes from the service number in the ID: 111e gives role 0 with mask 3, and 111f gives
// role 1 with mask 12. Most tests pick one of these two strings to choose which side of the driver
// they exercise.
const std::u16string kHeadsetId = u"BTHENUM\\{0000111e-0000-1000-8000-00805f9b34fb}";
const std::u16string kPhoneId = u"BTHENUM\\{0000111f-0000-1000-8000-00805f9b34fb}";

// What a control ended with. For a request that is still pending, output is empty, because the
// driver may yet write to the real buffer, which then lives in a Parked entry.
struct Result {
  kern::Status status;
  uintptr_t bytes;
  std::vector<uint8_t> output;
};

// Handles one device at a time: Add overwrites node_ and device_, so a test that adds twice must
// remove the first device itself and set device_ to null in between.
class DriverTest : public kern::testing::PoolAccountTest {
 protected:
  // The simulated Bluetooth world outlives a single test, so it is emptied before the radio and
  // the phone go in. "Phone X" matters beyond setup: the device name test expects it in the names
  // written at start.
  void SetUp() override {
    plat::bt::ResetWorld();
    ASSERT_TRUE(plat::bt::AddRadio(kRadio, L"Desk PC"));
    plat::bt::AddDevice({kPhone, L"Phone X", true, true, false}, {});
    const std::wstring path = L"\\Registry\\Machine\\qevhfp";
    ASSERT_EQ(DriverEntry(&driver_, &path), STATUS_SUCCESS);
  }
  // The order counts. Kept requests go first, while the device that holds them still exists; then
  // the device is removed, then the node under it is released. The base class comes last, so its
  // pool account sees the state after all of that has been given back.
  void TearDown() override {
    for (auto& parked : parked_) {
      // For a request that has completed in the meantime, the cancel finds nothing to do and
      // returns false; it still has to be freed here. Tests that free a request themselves must
      // therefore also erase its entry, or it would be freed twice.
      kern::CancelRequest(parked->request);
      kern::FreeRequest(parked->request);
    }
    parked_.clear();
    // Null when no add succeeded or when the test removed the device itself; sending a second
    // removal would touch a device that is gone.
    if (device_ != nullptr) {
      EXPECT_EQ(kern::SendPnp(device_, kern::PnpMinor::RemoveDevice), STATUS_SUCCESS);
    }
    device_ = nullptr;
    node_.reset();
    plat::bt::ResetWorld();
    PoolAccountTest::TearDown();
  }

  // Adds (and starts) a device for a node with these compatible IDs.
  kern::Status Add(std::vector<std::u16string> ids, bool start = true,
                   std::u16string description = u"Bluetooth(R) Hands-free Audio") {
    node_ = LowerDevice::Create(kPhone, std::move(ids), std::move(description));
    kern::Status status = AddDevice(&driver_, node_->device());
    // A failed add leaves device_ null, so TearDown sends no removal.
    if (!NtSuccess(status)) return status;
    // AddDevice returns a status and no device, so the driver's device is found as the one now
    // attached on top of the node. It is stored before the start, which means a device whose start
    // fails is still removed in TearDown.
    device_ = kern::AttachedDevice(node_->device());
    return start ? kern::SendPnp(device_, kern::PnpMinor::StartDevice) : status;
  }
  // Needs a device from a successful Add.
  HfpDeviceExtension* Extension() { return ExtensionOf(device_); }
  // Needs a started device, since the adapter pointer is null before the start and after a stop. A
  // restart builds a new adapter, so an engine pointer fetched earlier must not be reused after
  // it.
  HfpEngineContext* Engine() { return Extension()->adapter->GetEngineContext(); }

  // A request the driver kept: what its completion writes lives here.
  struct Parked {
    kern::Request* request = nullptr;
    // Signalled on completion; until then status and output have no final content.
    kern::Event done;
    kern::IoStatusBlock status;
    std::vector<uint8_t> output;
  };

  // A buffered control; a request that went pending is kept in parked_.
  Result Control(uint32_t code, std::vector<uint8_t> input, uint32_t output_length) {
    // The request holds plain pointers to done, status and output. With the entry on the heap,
    // moving the unique_ptr into parked_, or growing and erasing in that vector, leaves those
    // addresses unchanged.
    auto call = std::make_unique<Parked>();
    // The 0xEE fill makes writes visible: a byte that still holds it after the call was not
    // touched by the driver.
    call->output.assign(output_length, 0xEE);
    call->request = kern::BuildDeviceControl(
        code, device_, input.empty() ? nullptr : input.data(), static_cast<uint32_t>(input.size()),
        call->output.data(), output_length, false, &call->done, &call->status);
    // The return value alone is not enough. Another thread can complete a request between the
    // pending return and this check; the event is then already signalled, and the request is
    // handled as finished instead of being parked.
    if (kern::CallDriver(device_, call->request) == STATUS_PENDING && !call->done.IsSignalled()) {
      parked_.push_back(std::move(call));
      return Result{STATUS_PENDING, 0, {}};
    }
    // Freeing the request first does no harm to the next line, because the status block and the
    // output belong to the Parked entry and not to the request.
    kern::FreeRequest(call->request);
    return Result{call->status.status, call->status.information, call->output};
  }
  // Builds the four-byte little-endian value that the tuning controls and the mute property take
  // as input.
  static std::vector<uint8_t> U32(uint32_t value) {
    std::vector<uint8_t> bytes(4);
    plat::bytes::StoreLe32(bytes.data(), value);
    return bytes;
  }

  kern::DriverObject driver_{L"\\Driver\\qevhfp"};
  std::unique_ptr<LowerDevice> node_;
  kern::DeviceObject* device_ = nullptr;
  // Kept in the order of parking, which tests rely on when they index it. This is not the driver's
  // slot order: a read that refills slot 1 goes to the back here.
  std::vector<std::unique_ptr<Parked>> parked_;
};

// Just the first ID counts and letter case does not. In the "another service first" case the phone
// ID stands second, so the answer is the default role 0 with mask 3, not role 1. An empty list and
// a missing list fail with different statuses.
TEST_F(DriverTest, TheFirstCompatibleIdDecidesTheRole) {
  struct Case {
    const char* name;
    std::vector<std::u16string> ids;
    bool present;
    kern::Status status;
    uint32_t role;
    uint16_t mask;
  };
  const Case cases[] = {
      {"headset service", {kHeadsetId}, true, STATUS_SUCCESS, 0, 3},
      {"phone service, other letter case",
       {u"bthenum\\{0000111F-0000-1000-8000-00805F9B34FB}"},
       true,
       STATUS_SUCCESS,
       1,
       12},
      {"another service first",
       {u"BTHENUM\\{00001108-0000-1000-8000-00805f9b34fb}", kPhoneId},
       true,
       STATUS_SUCCESS,
       0,
       3},
      {"an empty list", {}, true, STATUS_BUFFER_TOO_SMALL, 99, 99},
      {"no list", {}, false, kern::STATUS_INVALID_PARAMETER_2, 99, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = LowerDevice::Create(kPhone, {}, u"");
    if (c.present) {
      kern::SetNodeProperty(node->device(), kern::DeviceProperty::CompatibleIds, c.ids);
    } else {
      // Removing a property means erasing it from the node's map by hand, so the node's property
      // lock has to be held around it.
      std::lock_guard<std::mutex> held(node->device()->property_mutex);
      node->device()->node_properties.erase(kern::DeviceProperty::CompatibleIds);
    }
    // 99 is no valid answer, so finding it again after a failed call shows that neither output was
    // written.
    uint32_t role = 99;
    uint16_t mask = 99;
    EXPECT_EQ(HfpGetRoleFromCompatibleIds(node->device(), &role, &mask), c.status);
    EXPECT_EQ(role, c.role);
    EXPECT_EQ(mask, c.mask);
  }
}

// The driver has to undo its work when no role can be found: nothing may stay attached to the node
// after the failed add.
TEST_F(DriverTest, AnAddWithoutARoleFailsAndLeavesNoDevice) {
  EXPECT_EQ(Add({}), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(node_->device()->attached_device, nullptr);
}

// Follows a headset device through add and start. The extension's pointers, the registered wave
// filter and the names written to the node must all agree with each other.
TEST_F(DriverTest, AStartedDeviceHasItsAdapterWaveFilterAndNames) {
  ASSERT_EQ(Add({kHeadsetId}), STATUS_SUCCESS);
  HfpDeviceExtension* extension = Extension();
  EXPECT_EQ(extension->physical_device, node_->device());
  EXPECT_EQ(extension->functional_device, device_);
  // The driver's device sits directly on the node, so the device below it and the physical device
  // are the same object.
  EXPECT_EQ(extension->lower_device, node_->device());
  ASSERT_NE(extension->adapter, nullptr);
  EXPECT_EQ(extension->role, 0u);
  // The ID lookup answers mask 3 for a headset, but the extension's own field is expected to be 0
  // after the start.
  EXPECT_EQ(extension->role_mask, 0);
  EXPECT_NE(extension->adapter->GetMiniport(), nullptr);
  port::Unknown* wave = port::FindSubdevice(device_, L"HandsFreeWave");
  ASSERT_NE(wave, nullptr);
  EXPECT_EQ(wave, extension->adapter->GetPort());
  // FindSubdevice hands out a reference, which has to be given back or the port would outlive the
  // device's removal.
  wave->Release();
  const std::vector<uint8_t> friendly =
      kern::DevicePropertyData(node_->device(), DEVPKEY_Device_FriendlyName);
  std::u16string text(reinterpret_cast<const char16_t*>(friendly.data()), friendly.size() / 2);
  // "Phone X" takes the place of "Bluetooth(R)" in the node's description. The text has 24 units
  // and the stored value includes its NUL, so the length 25 is passed explicitly; without it the
  // constructor would stop at the NUL.
  EXPECT_EQ(text, std::u16string(u"Phone X Hands-free Audio\0", 25));
  EXPECT_EQ(kern::DevicePropertyData(node_->device(), DEVPKEY_Device_DeviceDesc), friendly);
}

// Calls the naming step directly with a remote name placed in a fresh context. The name is cleaned
// and decoded from UTF-8, then put where "Bluetooth(R)" stands in the description; a description
// without that text is written as it is.
TEST_F(DriverTest, NamesReplaceThePatternWithTheCleanedRemoteName) {
  struct Case {
    const char* name;
    std::string remote;
    std::u16string description;
    std::optional<std::u16string> expected;  // nullopt: the start fails to name
  };
  const std::string long_name(248, 'n');
  // 242 units with its NUL; the name would make it 250.
  const std::u16string long_description = u"Bluetooth(R)" + std::u16string(230, u'd');
  // In the first case the literal is split after \x7F because B is a hex digit and would be read
  // as part of the escape. In the too-long case the 12-unit pattern gives way to 20 units, so 20 +
  // 230 = 250 exceeds 248 and the description stays unchanged. The cut sequence E2 82 lacks its
  // third byte, and each of its two bytes becomes U+FFFD.
  const Case cases[] = {
      {"control bytes and 0x7F removed, UTF-8 kept",
       std::string("A\x01\x02\x7F"
                   "B\xC2\xAE"),
       u"Bluetooth(R) Headset", u"AB\u00AE Headset"},
      {"a name of 248 bytes without NUL keeps 247", long_name, u"Bluetooth(R)",
       std::u16string(247, u'n')},
      {"no pattern", "Phone", u"Hands-free", u"Hands-free"},
      {"the pattern, a space and words", "Phone", u"Bluetooth(R) Hands-free Audio",
       u"Phone Hands-free Audio"},
      {"a result beyond 248 units", std::string(20, 'x'), long_description, long_description},
      {"invalid UTF-8 is replaced", std::string("P\xFFQ"), u"Bluetooth(R)", u"P\uFFFDQ"},
      {"a cut sequence is replaced byte by byte", std::string("P\xE2\x82"), u"Bluetooth(R)",
       u"P\uFFFD\uFFFD"},
      {"a four-byte character becomes a pair", std::string("\xF0\x9F\x8E\xA7"), u"Bluetooth(R)",
       u"\U0001F3A7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = LowerDevice::Create(kPhone, {kHeadsetId}, c.description);
    lower_stack::L2CAP_CONTEXT context;
    // Copies the bytes without a terminator, and the min keeps them inside the name field. The
    // 248-byte case relies on this: no NUL follows its text there, and the driver must still stop,
    // after 247 bytes.
    std::memcpy(context.remote_device_info.data() + bth::device_info::kName, c.remote.data(),
                std::min<size_t>(c.remote.size(), bth::device_info::kNameSize));
    ASSERT_EQ(HfpSetDeviceNames(node->device(), &context), STATUS_SUCCESS);
    const std::vector<uint8_t> written =
        kern::DevicePropertyData(node->device(), DEVPKEY_Device_FriendlyName);
    std::u16string text(reinterpret_cast<const char16_t*>(written.data()), written.size() / 2);
    // The property value carries its terminating NUL, which the table's strings leave out.
    EXPECT_EQ(text, *c.expected + u'\0');
  }
  // A description of 300 units is refused with an error. That differs from the 242-unit one above,
  // which is readable and is written back when the replaced text would not fit.
  auto too_long = LowerDevice::Create(kPhone, {kHeadsetId}, std::u16string(300, u'd'));
  lower_stack::L2CAP_CONTEXT context;
  EXPECT_EQ(HfpSetDeviceNames(too_long->device(), &context), STATUS_BUFFER_TOO_SMALL);
}

// Sizes are judged before anything else is done. With no buffer at all the answer is
// STATUS_BUFFER_OVERFLOW, with a short one STATUS_BUFFER_TOO_SMALL, and an accepted call reports
// the bytes it returned.
TEST_F(DriverTest, ControlsCheckTheirBufferSizesFirst) {
  ASSERT_EQ(Add({kPhoneId}), STATUS_SUCCESS);
  struct Case {
    const char* name;
    uint32_t code;
    uint32_t input;
    uint32_t output;
    kern::Status status;
    uintptr_t bytes;
  };
  // For controls that take input, an empty input is the size query, and the needed size comes back
  // when the output has room: 160 for a write given 200 bytes, 4 for a setting given 8. With no
  // output room the count is 0. A read with a full 160-byte buffer is left out on purpose, because
  // it would stay pending instead of ending with a status.
  const Case cases[] = {
      {"address, size query", QEV_IOCTL_HFP_GET_DEVICE_ADDRESS, 0, 0, STATUS_BUFFER_OVERFLOW, 0},
      {"address, short", QEV_IOCTL_HFP_GET_DEVICE_ADDRESS, 0, 7, STATUS_BUFFER_TOO_SMALL, 0},
      {"address", QEV_IOCTL_HFP_GET_DEVICE_ADDRESS, 0, 8, STATUS_SUCCESS, 8},
      {"power interrupted, short", QEV_IOCTL_HFP_GET_POWER_INTERRUPTED, 0, 3,
       STATUS_BUFFER_TOO_SMALL, 0},
      {"power interrupted", QEV_IOCTL_HFP_GET_POWER_INTERRUPTED, 0, 4, STATUS_SUCCESS, 4},
      {"read, size query", IOCTL_HFP_READ_MESSAGE, 0, 0, STATUS_BUFFER_OVERFLOW, 0},
      {"read, 100 bytes", IOCTL_HFP_READ_MESSAGE, 0, 100, STATUS_BUFFER_TOO_SMALL, 0},
      {"write, size query", IOCTL_HFP_WRITE_MESSAGE, 0, 0, STATUS_BUFFER_OVERFLOW, 0},
      {"write, size query with room", IOCTL_HFP_WRITE_MESSAGE, 0, 200, STATUS_BUFFER_OVERFLOW, 160},
      {"write, 159 bytes", IOCTL_HFP_WRITE_MESSAGE, 159, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {"set, size query", IOCTL_HFP_SET_LOSS_INTERVAL, 0, 8, STATUS_BUFFER_OVERFLOW, 4},
      {"set, 3 bytes", IOCTL_HFP_SET_LOSS_INTERVAL, 3, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {"set, 4 bytes", IOCTL_HFP_SET_FLOW_CONTROL, 4, 0, STATUS_SUCCESS, 0},
      {"role, short", IOCTL_HFP_GET_ROLE, 0, 2, STATUS_BUFFER_TOO_SMALL, 0},
      {"role", IOCTL_HFP_GET_ROLE, 0, 4, STATUS_SUCCESS, 4},
      {"no lengths checked", IOCTL_HFP_TOGGLE_DEBUG_FLAG, 7, 9, STATUS_SUCCESS, 0},
      {"no lengths checked, one input byte", IOCTL_HFP_CYCLE_DEBUG_MODE, 1, 0, STATUS_SUCCESS, 0},
      {"not ours: the framework's", 0x2F0003, 0, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Control(c.code, std::vector<uint8_t>(c.input, 0), c.output);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bytes, c.bytes);
    // Everything past the reported count must still hold the fill. For a refused call that reports
    // 0 bytes this covers the whole buffer.
    for (size_t i = c.bytes; i < r.output.size(); ++i) ASSERT_EQ(r.output[i], 0xEE) << i;
  }
  // The table compares sizes and statuses, so the contents are checked here: the address is the
  // node's, and the phone ID gives role 1.
  Result address = Control(QEV_IOCTL_HFP_GET_DEVICE_ADDRESS, {}, 8);
  EXPECT_EQ(plat::bytes::LoadLe64(address.output.data()), kPhone);
  Result role = Control(IOCTL_HFP_GET_ROLE, {}, 4);
  EXPECT_EQ(plat::bytes::LoadLe32(role.output.data()), 1u);
}

// The device is added but not started, so it has no adapter. The buffers are 160 bytes, enough for
// each of these controls, which means the refusal comes from the missing adapter and not from a
// size check. The debug flag control uses no engine and still succeeds.
TEST_F(DriverTest, ControlsThatNeedTheEngineRefuseADeviceWithoutAdapter) {
  ASSERT_EQ(Add({kHeadsetId}, false), STATUS_SUCCESS);
  for (uint32_t code :
       {IOCTL_HFP_GET_ROLE, QEV_IOCTL_HFP_GET_DEVICE_ADDRESS, IOCTL_HFP_READ_MESSAGE}) {
    EXPECT_EQ(Control(code, {}, 160).status, STATUS_INVALID_PARAMETER);
  }
  EXPECT_EQ(Control(IOCTL_HFP_WRITE_MESSAGE, std::vector<uint8_t>(160), 0).status,
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Control(IOCTL_HFP_TOGGLE_DEBUG_FLAG, {}, 0).status, STATUS_SUCCESS);
}

// Tuning values take two routes. Those for the decoding path are stored with a pending mark and
// applied later by whoever owns the path, while those for the stream buffers change the buffers
// during the call.
TEST_F(DriverTest, TuningControlsReachTheDecodingPathAndTheStreamBuffers) {
  ASSERT_EQ(Add({kHeadsetId}), STATUS_SUCCESS);
  HfpPathTuning& tuning = Engine()->tuning;
  EXPECT_EQ(Control(IOCTL_HFP_ENABLE_WBS_PLC, U32(0), 0).status, STATUS_SUCCESS);
  // This enable control accepts 0 or 1 and refuses 2. The refusal must leave no trace: further
  // down the path still ends up in the wide band that the preceding control asked for.
  EXPECT_EQ(Control(IOCTL_HFP_ENABLE_NBS_PLC, U32(2), 0).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Control(IOCTL_HFP_SET_LOSS_INTERVAL, U32(7), 0).status, STATUS_SUCCESS);
  // Stored as a yes or no, so the 5 sent here is read back as 1 in firstFrameRule.
  EXPECT_EQ(Control(IOCTL_HFP_SET_PLC_FIRST_FRAME, U32(5), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(Control(IOCTL_HFP_SET_PLC_DUMP_COUNT, U32(3), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(Control(IOCTL_HFP_ENABLE_FRAME_REPEAT, U32(1), 0).status, STATUS_SUCCESS);
  // What the engine thread takes before its next packet, on a path of ours.
  auto path = std::make_unique<HfpScoPacketPath>();
  HfpSetBand(path.get(), false, 1, true);
  // Takes over the marked values and clears the marks. The wide-band control with 0 does two
  // things at once: the codec switches to the wide band, and concealment is turned off.
  HfpApplyTuning(&tuning, path.get());
  EXPECT_TRUE(path->codec->WideBand());
  EXPECT_EQ(path->plc.enabled, 0u);
  EXPECT_EQ(path->plc.testLossInterval, 7u);
  EXPECT_EQ(path->plc.firstFrameRule, 1u);
  EXPECT_EQ(path->plc.dumpCount, 3u);
  EXPECT_EQ(path->plc.frameRepeat, 1u);
  EXPECT_EQ(tuning.pending.load(), 0u);

  // The stream buffers' concealment is changed at once, under their locks.
  HfpStreamBuffer& capture = Engine()->capture_buffer;
  HfpStreamBuffer& render = Engine()->render_buffer;
  // A non-zero count is planted first, so the next control can be seen to reset the running state
  // as well as the enable flag.
  capture.plc.goodFrames = 5;
  EXPECT_EQ(Control(IOCTL_HFP_ENABLE_PLC_RXCDC, U32(0), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(capture.plc.enabled, 0u);
  EXPECT_EQ(capture.plc.goodFrames, 0u);
  // Unlike the narrow-band enable above, this one takes any non-zero value: 9 is accepted and
  // stored as 1.
  EXPECT_EQ(Control(IOCTL_HFP_ENABLE_PLC_TXCDC, U32(9), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(render.plc.enabled, 1u);
  // One control sets both directions, capture and render.
  EXPECT_EQ(Control(IOCTL_HFP_SET_FLOW_CONTROL, U32(1), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(capture.plc.flowControl, 1u);
  EXPECT_EQ(render.plc.flowControl, 1u);
}

TEST_F(DriverTest, APhonesTuningGoesToTheChannelsDecoderAndDumpsReachTheTrace) {
  // The factory is global and is used while the device starts, so it is set before Add. It is
  // cleared again before the assertion, so that a failed add cannot leave it behind for later
  // tests.
  ScoMgrSetChannelFactory(ScoChannelJoinFactory());  // as the driver's host does
  const kern::Status added = Add({kPhoneId});
  ScoMgrSetChannelFactory({});
  ASSERT_EQ(added, STATUS_SUCCESS);
  ScoChannel* channel = ScoMgrChannelOf(Extension()->sco_manager.load());
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(Control(IOCTL_HFP_SET_LOSS_INTERVAL, U32(5), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(Control(IOCTL_HFP_RESET_PLC, U32(1), 0).status, STATUS_SUCCESS);
  // Marks add up until the decoder's owner takes them, so after two controls both bits are set. On
  // a phone's device the values go to the SCO channel's capture side, and the engine's own tuning
  // stays empty.
  EXPECT_EQ(channel->capture.tuning.pending.load(), uint32_t{kTuneLossInterval | kTuneReset});
  EXPECT_EQ(Engine()->tuning.pending.load(), 0u);

  // The concealment's dumps go into the driver's trace.
  plat::debug_output::Capture capture;
  // The trace level is shared by the whole process. The old value is kept and put back so that
  // later tests are not affected, and it is raised here because the dump is written at the verbose
  // level.
  const uint32_t level = driver_trace::Level();
  driver_trace::SetLevel(driver_trace::kVerbose);
  auto state = std::make_unique<qevhfp::PlcState>();
  qevhfp::PlcReset(state.get(), 1, true, 0);
  // Grants one frame to be dumped.
  state->dumpCount = 1;
  // Just the first sample is set and the rest are zero, which gives the "1234 0000" at the start
  // of the dumped line: samples are printed as four hex digits.
  int16_t frame[120] = {0x1234};
  qevhfp::PlcDumpFrame(state.get(), frame, "PLC test", qevhfp::kPlcWideBand);
  driver_trace::SetLevel(level);
  EXPECT_TRUE(capture.Contains("PLC test[  0]: 1234 0000"));
}

TEST_F(DriverTest, TheCallSetupAndCopyPolicyControls) {
  ASSERT_EQ(Add({kPhoneId}), STATUS_SUCCESS);
  // No read of the service waits for the call's first text.
  EXPECT_EQ(Control(IOCTL_HFP_SIMULATE_INCOMING_CALL, {}, 0).status, STATUS_UNSUCCESSFUL);

  // The policy is a global that survives the test, so it starts from a known 0 and is set back to
  // 0 at the end. Five steps are enough to see it wrap: 1, 2, 3, 0, 1.
  g_copy_policy = 0;
  std::vector<uint32_t> seen;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Control(IOCTL_HFP_CYCLE_DEBUG_MODE, {}, 0).status, STATUS_SUCCESS);
    seen.push_back(g_copy_policy.load());
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 0, 1}));
  g_copy_policy = 0;
}

// Follows reads through the four slots: filling them, cancelling one, refilling the gap, and
// letting the engine side take them by age. A test that completes a read itself also frees it and
// erases its entry, so that TearDown does not do so again.
TEST_F(DriverTest, ReadsParkInFourSlotsAndEndByTheEngineOrByCancel) {
  ASSERT_EQ(Add({kHeadsetId}), STATUS_SUCCESS);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Control(IOCTL_HFP_READ_MESSAGE, {}, 160).status, STATUS_PENDING);
  ASSERT_EQ(parked_.size(), 4u);
  // The buffer is large enough, so STATUS_BUFFER_OVERFLOW means here that no slot is free. The
  // read is completed at once and not kept.
  Result fifth = Control(IOCTL_HFP_READ_MESSAGE, {}, 160);
  EXPECT_EQ(fifth.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(fifth.bytes, 0u);

  // A cancelled read completes once, with nothing, and frees its slot.
  Parked& cancelled = *parked_[1];
  EXPECT_TRUE(kern::CancelRequest(cancelled.request));
  EXPECT_TRUE(cancelled.done.IsSignalled());
  EXPECT_EQ(cancelled.status.status, STATUS_CANCELLED);
  EXPECT_EQ(cancelled.status.information, 0u);
  // A second cancel finds no cancel routine any more and returns false, which is what keeps a
  // request from being completed twice.
  EXPECT_FALSE(kern::CancelRequest(cancelled.request));
  // The first four reads fill the slots in order, so entry 1 of parked_ was in slot 1.
  EXPECT_EQ(Engine()->parked_reads[1], nullptr);
  kern::FreeRequest(cancelled.request);
  parked_.erase(parked_.begin() + 1);
  // The new read lands in the gap at slot 1 but at the end of parked_. From here on the slot
  // number says nothing about age.
  EXPECT_EQ(Control(IOCTL_HFP_READ_MESSAGE, {}, 160).status, STATUS_PENDING);
  EXPECT_EQ(Engine()->parked_reads[1], parked_.back()->request);

  // The engine takes the oldest slot's read and completes it with a message.
  Parked& read = *parked_[0];
  // Taking a read empties its slot and removes its cancel routine, so the caller becomes the one
  // that must complete it.
  kern::Request* taken = HfpTakeParkedRead(Engine());
  ASSERT_EQ(taken, read.request);
  auto message = EncodeHfpRelayIndication(HFP_RELAY_AT_FOR_HEADSET,
                                          reinterpret_cast<const uint8_t*>("\r\nOK\r\n"), 6);
  HfpCompleteParkedRead(taken, *message);
  EXPECT_TRUE(read.done.IsSignalled());
  EXPECT_EQ(read.status.status, STATUS_SUCCESS);
  // A message has a fixed size of 160 bytes, even though this one carries six characters of text.
  EXPECT_EQ(read.status.information, 160u);
  EXPECT_EQ(read.output, std::vector<uint8_t>(message->begin(), message->end()));
  EXPECT_FALSE(kern::CancelRequest(taken));  // taken: its cancel routine is gone
  kern::FreeRequest(taken);
  parked_.erase(parked_.begin());

  // The rest go in the order they were parked: slots 2 and 3, then slot 1,
  // refilled last although it comes first.
  ASSERT_EQ(parked_.size(), 3u);
  EXPECT_EQ(Engine()->parked_reads[1], parked_.back()->request);
  // With the first two entries gone, parked_ holds the reads of slots 2, 3 and 1, in that order.
  // Each take must match the front entry; a search by slot number would return slot 1 first and
  // fail here.
  while (!parked_.empty()) {
    taken = HfpTakeParkedRead(Engine());
    ASSERT_EQ(taken, parked_.front()->request) << parked_.size() << " left";
    HfpCompleteParkedRead(taken, *message);
    kern::FreeRequest(taken);
    parked_.erase(parked_.begin());
  }
  EXPECT_EQ(HfpTakeParkedRead(Engine()), nullptr);
}

// Covers the gap between taking a read and completing it. In that window a cancel cannot end the
// request itself, so the completion has to look at the cancel flag and must neither copy the
// message nor report success.
TEST_F(DriverTest, AReadCancelledWhileTheEngineCompletesItEndsCancelledAndEmpty) {
  ASSERT_EQ(Add({kHeadsetId}), STATUS_SUCCESS);
  ASSERT_EQ(Control(IOCTL_HFP_READ_MESSAGE, {}, 160).status, STATUS_PENDING);
  Parked& read = *parked_[0];
  kern::Request* taken = HfpTakeParkedRead(Engine());
  ASSERT_EQ(taken, read.request);
  // The cancel comes after the engine took the read: no routine runs, only
  // the request's cancel flag is left.
  EXPECT_FALSE(kern::CancelRequest(taken));
  auto message = EncodeHfpRelayIndication(HFP_RELAY_AT_FOR_HEADSET,
                                          reinterpret_cast<const uint8_t*>("\r\nOK\r\n"), 6);
  EXPECT_FALSE(HfpCompleteParkedRead(taken, *message));
  EXPECT_TRUE(read.done.IsSignalled());
  EXPECT_EQ(read.status.status, STATUS_CANCELLED);
  EXPECT_EQ(read.status.information, 0u);
  // The untouched fill shows that no part of the message reached the caller's buffer.
  EXPECT_EQ(read.output, std::vector<uint8_t>(160, 0xEE));
  // The request is finished, so it is freed and dropped here and TearDown finds nothing left to
  // cancel.
  kern::FreeRequest(taken);
  parked_.clear();
}

TEST_F(DriverTest, WritesFillFourRelaySlotsAndSignalTheEngine) {
  // A phone's engine leaves relay messages where they are, so the slots fill.
  plat::debug_output::Capture capture;
  const uint32_t level = driver_trace::Level();
  driver_trace::SetLevel(driver_trace::kInfo);
  ASSERT_EQ(Add({kPhoneId}), STATUS_SUCCESS);
  HfpEngineContext* engine = Engine();
  std::vector<uint8_t> nothing(160, 0);
  // An all-zero message is accepted but neither wakes the engine nor uses up a slot: the first
  // real message below still lands in slot 0.
  EXPECT_EQ(Control(IOCTL_HFP_WRITE_MESSAGE, nothing, 0).status, STATUS_SUCCESS);
  EXPECT_FALSE(engine->relay_message.IsSignalled());
  for (uint32_t i = 0; i < 4; ++i) {
    auto message = EncodeHfpRelayIndication(HFP_RELAY_AT_FROM_HEADSET,
                                            reinterpret_cast<const uint8_t*>("AT+BRSF=0"), 9);
    std::vector<uint8_t> bytes(message->begin(), message->end());
    // A different digit in each message lets the slot check tell them apart, so slot i must hold
    // message i.
    bytes[8] = static_cast<uint8_t>('0' + i);
    Result r = Control(IOCTL_HFP_WRITE_MESSAGE, bytes, 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(engine->relay_slots[i][8], '0' + i);
  }
  // Written by the engine's thread, so it has to be awaited, and the level may be lowered again no
  // sooner than this. Its arrival also shows that the writes woke the engine.
  EXPECT_TRUE(capture.WaitFor("relay messages in the hands-free role left as they are"));
  driver_trace::SetLevel(level);
  std::vector<uint8_t> one_more(160, 0);
  // The message needs a non-zero type; a zero one would be accepted without a slot, as at the
  // start of this test, and would not show that the slots are full.
  one_more[0] = HFP_RELAY_LINK_UP;
  Result fifth = Control(IOCTL_HFP_WRITE_MESSAGE, one_more, 0);
  EXPECT_EQ(fifth.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(fifth.bytes, 0u);
}

TEST_F(DriverTest, ReadsAndWritesAreRoutedByTheDevicesRole) {
  // A phone's device hands them to its SCO manager, which refuses a request
  // without a buffer.
  for (const auto& [id, expected] : {std::pair{kHeadsetId, STATUS_INVALID_DEVICE_REQUEST},
                                     std::pair{kPhoneId, STATUS_BUFFER_TOO_SMALL}}) {
    ASSERT_EQ(Add({id}), STATUS_SUCCESS);
    for (kern::Major major : {kern::Major::Read, kern::Major::Write}) {
      // Control builds device controls, so a read or write request is made by hand. The next stack
      // location is the one the called driver sees as its own, which is why the major code is set
      // there before the call.
      kern::Request* request = kern::AllocateRequest(device_->stack_size);
      kern::NextLocation(request)->major = major;
      EXPECT_EQ(kern::CallDriver(device_, request), expected);
      kern::FreeRequest(request);
    }
    // The next round's Add replaces node_, so this round's device has to be removed while its node
    // still exists. Setting device_ to null keeps TearDown from removing it again.
    EXPECT_EQ(kern::SendPnp(device_, kern::PnpMinor::RemoveDevice), STATUS_SUCCESS);
    device_ = nullptr;
  }
}

TEST_F(DriverTest, PowerTransitionsWindTheLinksDownAndAnnounceTheReturn) {
  ASSERT_EQ(Add({kHeadsetId}), STATUS_SUCCESS);
  plat::debug_output::Capture capture;
  const uint32_t level = driver_trace::Level();
  driver_trace::SetLevel(driver_trace::kInfo);
  // One waiting read for each message expected below: the first takes the disconnect on the way
  // down, the second the connect after the return.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Control(IOCTL_HFP_READ_MESSAGE, {}, 160).status, STATUS_PENDING);
  }
  // Stands in before the first power change, so the six-second delay runs on manual time and the
  // test does not have to wait for it.
  kern::ManualKernelClock clock;
  HfpEngineContext* engine = Engine();
  port::Unknown* wave = port::FindSubdevice(device_, L"HandsFreeWave");
  void* found = nullptr;
  ASSERT_EQ(wave->QueryInterface(port::kIidPortEvents, &found), STATUS_SUCCESS);
  auto* events = static_cast<port::PortEvents*>(found);
  // The entry is a local variable that the port's list will point to, so it has to be taken off
  // the list before the test returns.
  port::EventEntry jack;
  jack.set = KSEVENTSETID_PinCapsChange;
  jack.id = KSEVENT_PINCAPS_JACKINFOCHANGE;
  jack.pin_id = 3;
  events->AddEventToEventList(&jack);

  // No link and no service-level connection: leaving full power does not wait.
  EXPECT_EQ(port::ChangeDevicePower(device_, port::DevicePowerState::D3), STATUS_SUCCESS);
  EXPECT_EQ(engine->low_power.load(), 1u);
  // The engine tells the service the headset is to be disconnected.
  EXPECT_TRUE(capture.WaitFor("relay message 3 to the service"));
  EXPECT_TRUE(parked_[0]->done.IsSignalled());
  EXPECT_EQ(plat::bytes::LoadLe32(parked_[0]->output.data()), HFP_RELAY_DISCONNECT_HEADSET);
  // In low power the call reports success and still raises nothing. The return to D0 then raises
  // the event, and the count goes from 0 to 1.
  EXPECT_EQ(Extension()->adapter->GetMiniport()->NotifyJackInfoChange(), STATUS_SUCCESS);
  EXPECT_EQ(jack.signalled.load(), 0u);  // nothing raised in low power
  Result interrupted = Control(QEV_IOCTL_HFP_GET_POWER_INTERRUPTED, {}, 4);
  EXPECT_EQ(plat::bytes::LoadLe32(interrupted.output.data()), 0u);  // no stream ran

  EXPECT_EQ(port::ChangeDevicePower(device_, port::DevicePowerState::D0), STATUS_SUCCESS);
  EXPECT_EQ(engine->low_power.load(), 0u);
  EXPECT_EQ(jack.signalled.load(), 1u);
  // The delay is tested from both sides: after 5999 ms the second read is still waiting, and one
  // more millisecond releases it.
  clock.Advance(5999ms);
  EXPECT_FALSE(parked_[1]->done.IsSignalled());
  clock.Advance(1ms);
  // 6 s after the return the engine asks the service to connect again.
  EXPECT_TRUE(capture.WaitFor("relay message 1 to the service"));
  EXPECT_TRUE(parked_[1]->done.IsSignalled());
  EXPECT_EQ(plat::bytes::LoadLe32(parked_[1]->output.data()), HFP_RELAY_CONNECT_HEADSET);
  driver_trace::SetLevel(level);

  // The entry leaves the list before the references to the event interface and the port are given
  // back.
  events->RemoveEventFromEventList(&jack);
  events->Release();
  wave->Release();
}

// Nodes 0 and 1 have separate values that start at 0, so muting node 1 leaves node 0 alone. Any
// other node, tested with 2, is refused, and a refused query leaves the caller's variable at 77.
TEST_F(DriverTest, AdapterMuteValuesAreKeptForNodesZeroAndOne) {
  ASSERT_EQ(Add({kHeadsetId}), STATUS_SUCCESS);
  IQEVAdapter* adapter = Extension()->adapter;
  uint32_t value = 77;
  EXPECT_TRUE(adapter->SetNodeMute(1, 1));
  EXPECT_TRUE(adapter->GetNodeMute(1, &value));
  EXPECT_EQ(value, 1u);
  EXPECT_TRUE(adapter->GetNodeMute(0, &value));
  EXPECT_EQ(value, 0u);
  value = 77;
  EXPECT_FALSE(adapter->GetNodeMute(2, &value));
  EXPECT_EQ(value, 77u);
  EXPECT_FALSE(adapter->SetNodeMute(2, 1));
}

// A stop drops the adapter but keeps the device, so controls are answered with an error until the
// next start. The role is still 1 after the restart.
TEST_F(DriverTest, AStopReleasesTheAdapterAndASecondStartBuildsANewOne) {
  ASSERT_EQ(Add({kPhoneId}), STATUS_SUCCESS);
  EXPECT_EQ(kern::SendPnp(device_, kern::PnpMinor::StopDevice), STATUS_SUCCESS);
  EXPECT_EQ(Extension()->adapter, nullptr);
  EXPECT_EQ(Control(IOCTL_HFP_GET_ROLE, {}, 4).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(kern::SendPnp(device_, kern::PnpMinor::StartDevice), STATUS_SUCCESS);
  ASSERT_NE(Extension()->adapter, nullptr);
  Result role = Control(IOCTL_HFP_GET_ROLE, {}, 4);
  EXPECT_EQ(role.status, STATUS_SUCCESS);
  EXPECT_EQ(plat::bytes::LoadLe32(role.output.data()), 1u);
}

TEST_F(DriverTest, AStaleAdapterEndingAfterARestartLeavesTheNewStartsState) {
  ASSERT_EQ(Add({kPhoneId}), STATUS_SUCCESS);
  kern::DeviceObject* lower = Extension()->lower_device;
  ASSERT_NE(lower, nullptr);
  // Noted before the stop, so that a reference dropped too often, or kept too long, by either
  // start would show up as a different count at the end.
  const int32_t lower_references = lower->references.load();
  // A stream of the first start still holds its adapter across a stop and a
  // new start.
  IQEVAdapter* stale = Extension()->adapter;
  // Stands for a stream that is still open: the stop gives up the device's reference, and this one
  // keeps the first adapter alive.
  stale->AddRef();
  EXPECT_EQ(kern::SendPnp(device_, kern::PnpMinor::StopDevice), STATUS_SUCCESS);
  EXPECT_EQ(kern::SendPnp(device_, kern::PnpMinor::StartDevice), STATUS_SUCCESS);
  ScoMgrContext* manager = Extension()->sco_manager.load();
  ASSERT_NE(manager, nullptr);
  // The first adapter's reference is given up now that the second start has filled the extension.
  // Its clean-up must recognise that the manager and the lower device stored there are not its own
  // to clear.
  stale->Release();
  EXPECT_EQ(Extension()->sco_manager.load(), manager);
  EXPECT_EQ(Extension()->lower_device, lower);
  EXPECT_EQ(lower->references.load(), lower_references);
  Result role = Control(IOCTL_HFP_GET_ROLE, {}, 4);
  EXPECT_EQ(role.status, STATUS_SUCCESS);
}

// One thread sends controls without a break while this one stops and starts the device. Each
// control must find either a usable adapter or none at all, hence the two accepted statuses.
TEST_F(DriverTest, ControlsRacingStopsAndStartsKeepTheAdapterTheyUse) {
  ASSERT_EQ(Add({kPhoneId}), STATUS_SUCCESS);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::thread controls([&] {
    while (!done.load()) {
      // This control is answered at once and never parked. That matters because parked_ has no
      // lock, and a pending request would change it from this second thread.
      const kern::Status status = Control(QEV_IOCTL_HFP_GET_POWER_INTERRUPTED, {}, 4).status;
      EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INVALID_PARAMETER) << status;
      answered.fetch_add(1);
    }
  });
  for (int round = 0; round < 5; ++round) {
    // Taken before the stop. The wait for two more answers at the end of the round makes sure that
    // controls really ran during each of the five rounds.
    const int before = answered.load();
    EXPECT_EQ(kern::SendPnp(device_, kern::PnpMinor::StopDevice), STATUS_SUCCESS);
    EXPECT_EQ(kern::SendPnp(device_, kern::PnpMinor::StartDevice), STATUS_SUCCESS);
    while (answered.load() < before + 2) std::this_thread::yield();
  }
  done.store(true);
  controls.join();
}

// The endpoints open and close the filter's pins on their own thread and the
// power path looks at whether a stream runs, while the device stops and
// starts: each takes the port, the miniport or a stream that the stop
// clears, and a pin open across a stop keeps what it uses until it closes
// (the pool account at the end).
TEST_F(DriverTest, PinsOpenedBesideStopsAndStartsLeaveNothingDangling) {
  ASSERT_EQ(Add({kHeadsetId}), STATUS_SUCCESS);
  std::atomic<bool> done{false};
  std::atomic<int> opened{0};  // pins that opened and ran
  std::thread endpoints([&] {
    while (!done.load()) {
      // The pins live for one turn of the loop, so they are opened and closed again and again,
      // with stops falling at any point between the two.
      EndpointPins pins;
      pins.Open(device_, 8000, false);
      // Opening fails while the device is stopped, so just the turns that got a running capture
      // stream are counted.
      if (pins.capture_running()) opened.fetch_add(1);
    }
  });
  std::thread power([&] {
    while (!done.load()) {
      // Null while the device is stopped. Otherwise the reference keeps the adapter alive through
      // a stop that happens during the lines below, and the miniport gets its own reference for
      // the same reason.
      IQEVAdapter* adapter = HfpReferenceAdapter(device_);
      if (adapter == nullptr) continue;
      if (QEVMiniportWaveCyclic* miniport = adapter->ReferenceMiniport()) {
        miniport->AnyStreamRunning();
        miniport->Release();
      }
      adapter->Release();
    }
  });
  for (int round = 0; round < 60; ++round) {
    const int before = opened.load();
    EXPECT_EQ(kern::SendPnp(device_, kern::PnpMinor::StopDevice), STATUS_SUCCESS);
    EXPECT_EQ(kern::SendPnp(device_, kern::PnpMinor::StartDevice), STATUS_SUCCESS);
    // Pins open on each new start before the next stop.
    const auto bound = std::chrono::steady_clock::now() + 10s;
    // Waits for a pin to open on the new start, for at most ten seconds, so a driver that no
    // longer opens pins makes the test fail and not hang.
    while (opened.load() == before && std::chrono::steady_clock::now() < bound) {
      std::this_thread::yield();
    }
    if (opened.load() == before) {
      ADD_FAILURE() << "no pin opened after start " << round;
      // Leaves the loop and does not return: both threads still have to be told to end and be
      // joined, since destroying a running std::thread terminates the process.
      break;
    }
  }
  done.store(true);
  endpoints.join();
  power.join();
}

// ---- The miniport ----------------------------------------------------------------------

namespace df = plat::kernel::ks::data_format;
namespace wf = plat::kernel::ks::wave_format;
namespace ar = plat::kernel::ks::audio_range;

// Starts from a running headset device, so each test can call the miniport without setup of its
// own.
class MiniportTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(Add({kHeadsetId}), STATUS_SUCCESS);
    miniport_ = Extension()->adapter->GetMiniport();
    ASSERT_NE(miniport_, nullptr);
  }
  // Builds the request the port would pass on and calls the handler directly. An empty value
  // becomes a null pointer with length 0, which is the size query. The instance is a pin number
  // for pin properties and a channel for mute.
  kern::Status Property(const plat::Guid& set, uint32_t id, uint32_t verb,
                        std::vector<uint8_t>* value, std::optional<uint32_t> instance = {},
                        uint32_t node = ks::kNoNode, uint32_t* value_length = nullptr) {
    std::vector<uint8_t> instance_bytes;
    if (instance) instance_bytes = U32(*instance);
    ks::PropertyRequest request;
    request.miniport = static_cast<port::MiniportWaveCyclic*>(miniport_);
    request.set = set;
    request.id = id;
    request.verb = verb;
    request.node = node;
    request.instance = instance_bytes.empty() ? nullptr : instance_bytes.data();
    request.instance_length = static_cast<uint32_t>(instance_bytes.size());
    request.value = value->empty() ? nullptr : value->data();
    request.value_length = static_cast<uint32_t>(value->size());
    kern::Status status = HfpMiniportPropertyHandler(&request);
    // The handler rewrites the length to the bytes it wrote or needs, so it is read after the
    // call.
    if (value_length != nullptr) *value_length = request.value_length;
    return status;
  }
  // A client's audio range over [minimum, maximum] Hz.
  static std::vector<uint8_t> ClientRange(
      uint32_t minimum, uint32_t maximum,
      const plat::Guid& specifier = ks::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
    // An audio range is 84 bytes: the 64-byte general header and five 32-bit fields for channels,
    // bits and frequencies. It describes mono audio with 16 bits, so tests vary the frequencies
    // and the specifier.
    std::vector<uint8_t> r(ar::kSize, 0);
    plat::bytes::StoreLe32(&r[df::kFormatSize], ar::kSize);
    ks::StoreGuid(&r[df::kMajorFormat], ks::KSDATAFORMAT_TYPE_AUDIO);
    ks::StoreGuid(&r[df::kSubFormat], ks::KSDATAFORMAT_SUBTYPE_PCM);
    ks::StoreGuid(&r[df::kSpecifier], specifier);
    plat::bytes::StoreLe32(&r[ar::kMaximumChannels], 1);
    plat::bytes::StoreLe32(&r[ar::kMinimumBits], 16);
    plat::bytes::StoreLe32(&r[ar::kMaximumBits], 16);
    plat::bytes::StoreLe32(&r[ar::kMinimumFrequency], minimum);
    plat::bytes::StoreLe32(&r[ar::kMaximumFrequency], maximum);
    return r;
  }
  // A proposed format: KSDATAFORMAT and a wave format of `rate`.
  static std::vector<uint8_t> Proposal(uint32_t rate, bool extensible, uint32_t mask = 4,
                                       size_t size = ks::kDataFormatExtensibleSize) {
    // Two sizes are in use: 82 bytes is the 64-byte header with the plain 18-byte wave format, and
    // 104 is the header with the 40-byte extensible one.
    std::vector<uint8_t> v(size, 0);
    plat::bytes::StoreLe32(&v[df::kFormatSize], static_cast<uint32_t>(size));
    ks::StoreGuid(&v[df::kMajorFormat], ks::KSDATAFORMAT_TYPE_AUDIO);
    ks::StoreGuid(&v[df::kSubFormat], ks::KSDATAFORMAT_SUBTYPE_PCM);
    ks::StoreGuid(&v[df::kSpecifier], ks::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    uint8_t* w = &v[df::kSize];
    plat::bytes::StoreLe16(w + wf::kFormatTag,
                           extensible ? wf::WAVE_FORMAT_EXTENSIBLE : wf::WAVE_FORMAT_PCM);
    plat::bytes::StoreLe16(w + wf::kChannels, 1);
    plat::bytes::StoreLe32(w + wf::kSamplesPerSec, rate);
    // One channel of 16 bits makes 2 bytes a sample, so a rate of 8000 gives 16000 bytes a second.
    plat::bytes::StoreLe32(w + wf::kAvgBytesPerSec, rate * 2);
    plat::bytes::StoreLe16(w + wf::kBlockAlign, 2);
    plat::bytes::StoreLe16(w + wf::kBitsPerSample, 16);
    // 22 is the number of bytes the extensible form adds to the plain 18. It is claimed even when
    // size is 82, which is how a test builds a format that promises more than its buffer holds.
    plat::bytes::StoreLe16(w + wf::kCbSize, extensible ? 22 : 0);
    // The mask lies beyond the plain wave format, so writing it into an 82-byte buffer would run
    // past the end.
    if (size >= ks::kDataFormatExtensibleSize) plat::bytes::StoreLe32(w + wf::kChannelMask, mask);
    return v;
  }

  // Borrowed from the adapter without a reference of its own, so it holds as long as the device is
  // not stopped.
  QEVMiniportWaveCyclic* miniport_ = nullptr;
};

TEST_F(MiniportTest, TheFilterDescriptionHasItsPinsNodesAndRanges) {
  const ks::FilterDescriptor* filter = nullptr;
  ASSERT_EQ(miniport_->GetDescription(&filter), STATUS_SUCCESS);
  EXPECT_EQ(miniport_->GetDescription(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(filter->pins.size(), 4u);
  EXPECT_EQ(filter->nodes.size(), 2u);
  EXPECT_EQ(filter->connections.size(), 4u);
  EXPECT_EQ(filter->categories.size(), 3u);
  EXPECT_EQ(filter->automation->properties.size(), 7u);
  EXPECT_EQ(filter->automation->events.size(), 1u);
  const auto& capture = filter->pins[0];
  EXPECT_EQ(capture.flow, ks::DataFlow::Out);
  EXPECT_EQ(capture.communication, ks::Communication::Sink);
  ASSERT_EQ(capture.data_ranges.size(), 2u);
  const std::vector<uint8_t>& voice = capture.data_ranges[0];
  ASSERT_EQ(voice.size(), ar::kSize);
  EXPECT_EQ(plat::bytes::LoadLe32(&voice[df::kFormatSize]), 84u);
  EXPECT_EQ(plat::bytes::LoadLe32(&voice[df::kFlags]), 2u);
  // The published range names 8000 Hz alone, although the intersection below answers 16000 Hz when
  // the wide band is in use. The band is decided at the time of the call and not by this table.
  EXPECT_EQ(plat::bytes::LoadLe32(&voice[ar::kMinimumFrequency]), 8000u);
  EXPECT_EQ(plat::bytes::LoadLe32(&voice[ar::kMaximumFrequency]), 8000u);
  EXPECT_EQ(capture.data_ranges[1].size(), 32u);  // the attribute list
  EXPECT_EQ(filter->pins[3].communication, ks::Communication::Bridge);
  // A bridge pin carries no audio format, so its range is the bare 64-byte header without the
  // audio fields.
  EXPECT_EQ(plat::bytes::LoadLe32(filter->pins[3].data_ranges[0].data()), 64u);
  EXPECT_FALSE(filter->pins[1].name.has_value());
}

// The answer is a single rate, that of the band in use, and it must lie within the client's range.
// A request for 16000 Hz alone therefore fails in the narrow band. A range up to 48000 Hz is
// refused even though it contains 8000.
TEST_F(MiniportTest, DataRangeIntersectionAnswersTheBandInUseWithinTheClientsRange) {
  struct Case {
    const char* name;
    std::vector<uint8_t> client;
    uint32_t output;
    bool wide;
    kern::Status status;
    uint32_t rate;
  };
  std::vector<uint8_t> short_range = ClientRange(8000, 16000);
  // Cut back to the 64-byte header, so the frequency fields are missing and the range cannot be
  // treated as audio.
  short_range.resize(64);
  const Case cases[] = {
      {"size query", ClientRange(8000, 16000), 0, false, STATUS_BUFFER_OVERFLOW, 0},
      {"short output", ClientRange(8000, 16000), 100, false, STATUS_BUFFER_TOO_SMALL, 0},
      {"a DirectSound range", ClientRange(8000, 16000, ks::KSDATAFORMAT_SPECIFIER_DSOUND), 104,
       false, STATUS_NOT_SUPPORTED, 0},
      {"up to 48000 Hz", ClientRange(8000, 48000), 104, false, kern::STATUS_NO_MATCH, 0},
      {"16000 only in narrow band", ClientRange(16000, 16000), 104, false, kern::STATUS_NO_MATCH,
       0},
      {"not an audio range", short_range, 104, false, kern::STATUS_NO_MATCH, 0},
      {"narrow band", ClientRange(8000, 16000), 104, false, STATUS_SUCCESS, 8000},
      {"wide band", ClientRange(8000, 16000), 200, true, STATUS_SUCCESS, 16000},
  };
  const ks::FilterDescriptor* filter = nullptr;
  ASSERT_EQ(miniport_->GetDescription(&filter), STATUS_SUCCESS);
  const std::vector<uint8_t>& own = filter->pins[0].data_ranges[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set directly on the engine, so no link is needed to test both bands.
    Engine()->wide_band_in_use = c.wide ? 1 : 0;
    std::vector<uint8_t> result(c.output, 0xEE);
    uint32_t length = 0;
    EXPECT_EQ(miniport_->DataRangeIntersection(
                  0, c.client.data(), static_cast<uint32_t>(c.client.size()), own.data(), c.output,
                  result.empty() ? nullptr : result.data(), &length),
              c.status);
    if (c.status == STATUS_BUFFER_OVERFLOW) {
      // The size query names the full extensible format: 64 bytes of header and 40 of wave format.
      EXPECT_EQ(length, 104u);
    }
    if (c.status != STATUS_SUCCESS) continue;
    EXPECT_EQ(length, 104u);
    EXPECT_EQ(plat::bytes::LoadLe32(&result[df::kFormatSize]), 104u);
    EXPECT_EQ(plat::bytes::LoadLe32(&result[df::kSampleSize]), 2u);
    EXPECT_EQ(plat::bytes::LoadLe32(&result[df::kFlags]), 2u);  // copied from the own range
    const uint8_t* w = &result[df::kSize];
    EXPECT_EQ(plat::bytes::LoadLe16(w + wf::kFormatTag), wf::WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(plat::bytes::LoadLe32(w + wf::kSamplesPerSec), c.rate);
    EXPECT_EQ(plat::bytes::LoadLe32(w + wf::kAvgBytesPerSec), c.rate * 2);
    EXPECT_EQ(plat::bytes::LoadLe16(w + wf::kCbSize), 22);
    EXPECT_EQ(plat::bytes::LoadLe32(w + wf::kChannelMask), 4u);
    EXPECT_EQ(ks::LoadGuid(w + wf::kSubFormat), ks::KSDATAFORMAT_SUBTYPE_PCM);
    // In the wide-band case the buffer has 200 bytes, and the 96 behind the format must stay
    // untouched.
    for (size_t i = 104; i < result.size(); ++i) ASSERT_EQ(result[i], 0xEE);
  }
}

// A proposal is accepted when its rate is that of the band in use. The extensible form must also
// fit its buffer and name the centre channel: mask 4 passes and mask 3 does not.
TEST_F(MiniportTest, AProposedFormatIsCheckedAgainstTheBandInUse) {
  struct Case {
    const char* name;
    std::vector<uint8_t> value;
    bool wide;
    kern::Status status;
  };
  const Case cases[] = {
      {"size query", {}, false, STATUS_BUFFER_OVERFLOW},
      {"81 bytes", std::vector<uint8_t>(81, 0), false, STATUS_BUFFER_TOO_SMALL},
      {"8000 Hz PCM", Proposal(8000, false, 0, 82), false, STATUS_SUCCESS},
      {"16000 Hz in narrow band", Proposal(16000, false, 0, 82), false, kern::STATUS_NO_MATCH},
      {"16000 Hz in wide band", Proposal(16000, false, 0, 82), true, STATUS_SUCCESS},
      {"extensible, centre", Proposal(8000, true, 4), false, STATUS_SUCCESS},
      {"extensible, mask 3", Proposal(8000, true, 3), false, kern::STATUS_NO_MATCH},
      {"extensible in 82 bytes", Proposal(8000, true, 4, 82), false, kern::STATUS_NO_MATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The band as the band-switch control sets it on a headset's device.
    ASSERT_EQ(
        Control(c.wide ? IOCTL_HFP_ENABLE_WBS_PLC : IOCTL_HFP_ENABLE_NBS_PLC, U32(1), 0).status,
        STATUS_SUCCESS);
    // The handler takes a writable buffer, so each case works on a copy of its table entry.
    std::vector<uint8_t> value = c.value;
    uint32_t length = 0;
    EXPECT_EQ(Property(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, ks::KSPROPERTY_TYPE_SET,
                       &value, {}, ks::kNoNode, &length),
              c.status);
    if (c.status == STATUS_BUFFER_OVERFLOW) {
      // The smallest accepted proposal is the plain wave format, so the size query answers 82 and
      // the 81-byte case just misses it.
      EXPECT_EQ(length, 82u);
    }
  }
  std::vector<uint8_t> value = Proposal(8000, false);
  // Proposing is an action of the set verb; the same valid format sent with the get verb is
  // refused.
  EXPECT_EQ(
      Property(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, ks::KSPROPERTY_TYPE_GET, &value),
      STATUS_INVALID_PARAMETER);
}

// Pins 1 and 3, the bridge pins, have jacks. Streaming pin 0 is refused, and so is a request that
// names no pin.
TEST_F(MiniportTest, JackDescriptionsReportTheLinkOnTheBridgePins) {
  std::vector<uint8_t> value(36, 0);
  EXPECT_EQ(
      Property(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, ks::KSPROPERTY_TYPE_GET, &value, 0),
      STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(
      Property(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, ks::KSPROPERTY_TYPE_GET, &value),
      STATUS_INVALID_DEVICE_REQUEST);  // no instance
  // Both states are tried with the same buffer, so the connected field has to be written each
  // time, including the change from 1 back to 0.
  for (uint32_t slc : {1u, 0u}) {
    Engine()->slc_state = slc;
    ASSERT_EQ(
        Property(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, ks::KSPROPERTY_TYPE_GET, &value, 3),
        STATUS_SUCCESS);
    // An 8-byte list header holding size and count comes first, then one 28-byte description,
    // which makes 36. The second form below has an 8-byte description and so 16 bytes in all.
    EXPECT_EQ(plat::bytes::LoadLe32(&value[0]), 36u);
    EXPECT_EQ(plat::bytes::LoadLe32(&value[4]), 1u);
    EXPECT_EQ(plat::bytes::LoadLe32(&value[8]), 4u);    // channel mapping
    EXPECT_EQ(plat::bytes::LoadLe32(&value[20]), 14u);  // geometric location
    EXPECT_EQ(plat::bytes::LoadLe32(&value[32]), slc);  // connected
  }
  std::vector<uint8_t> second(16, 0);
  ASSERT_EQ(
      Property(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, ks::KSPROPERTY_TYPE_GET, &second, 1),
      STATUS_SUCCESS);
  EXPECT_EQ(plat::bytes::LoadLe32(&second[0]), 16u);
  EXPECT_EQ(plat::bytes::LoadLe32(&second[12]), 1u);
  std::vector<uint8_t> none;
  uint32_t length = 0;
  EXPECT_EQ(Property(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, ks::KSPROPERTY_TYPE_GET, &none,
                     1, ks::kNoNode, &length),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(length, 16u);
}

TEST_F(MiniportTest, SignalProcessingModesAreRawOnTheStreamingPinsOnly) {
  std::vector<uint8_t> value(24, 0);
  ASSERT_EQ(Property(KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES,
                     ks::KSPROPERTY_TYPE_GET, &value, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(plat::bytes::LoadLe32(&value[4]), 1u);
  EXPECT_EQ(ks::LoadGuid(&value[8]), AUDIO_SIGNALPROCESSINGMODE_RAW);
  uint32_t length = 0;
  ASSERT_EQ(Property(KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES,
                     ks::KSPROPERTY_TYPE_GET, &value, 1, ks::kNoNode, &length),
            STATUS_SUCCESS);
  // A bridge pin is answered with success and an empty list: just the 8-byte header with a count
  // of 0. A streaming pin returns 24 bytes, the header and one GUID. Pin 4 does not exist and is
  // an error.
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(plat::bytes::LoadLe32(&value[4]), 0u);
  EXPECT_EQ(Property(KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES,
                     ks::KSPROPERTY_TYPE_GET, &value, 4),
            STATUS_INVALID_PARAMETER);

  struct Case {
    uint32_t pin;
    bool array;
    uint32_t count_in;
    kern::Status status;
    uint32_t count_out;
  };
  // Without an array the call gives the count, whatever was passed in. An array with room for 0 is
  // too small. Bridge pin 1 is unsupported here, unlike in the property above, and leaves the
  // count at 3, while the invalid pin 4 sets it to 0.
  for (const Case& c :
       {Case{0, false, 7, STATUS_SUCCESS, 1}, Case{2, true, 0, STATUS_BUFFER_TOO_SMALL, 0},
        Case{2, true, 3, STATUS_SUCCESS, 1}, Case{1, true, 3, STATUS_NOT_SUPPORTED, 3},
        Case{4, true, 3, STATUS_INVALID_PARAMETER, 0}}) {
    SCOPED_TRACE(c.pin);
    plat::Guid modes[3];
    uint32_t count = c.count_in;
    EXPECT_EQ(miniport_->GetModes(c.pin, c.array ? modes : nullptr, &count), c.status);
    EXPECT_EQ(count, c.count_out);
  }
  EXPECT_EQ(miniport_->GetModes(0, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(MiniportTest, MuteIsKeptPerNodeForChannelsUpToOne) {
  // Passes the channel as the request's instance, which is unsigned there, so -1 travels as its
  // 32-bit pattern.
  auto mute = [&](uint32_t verb, uint32_t node, int32_t channel, std::vector<uint8_t>* v) {
    return Property(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, verb, v,
                    static_cast<uint32_t>(channel), node);
  };
  // Audio queued on both paths; muting a path empties its ring alone.
  HfpEngineContext* engine = Engine();
  std::vector<uint8_t> queued(240, 0x11);
  for (HfpStreamBuffer* buffer : {&engine->capture_buffer, &engine->render_buffer}) {
    ASSERT_EQ(RingBufferWriteLocked(&buffer->ring, queued.data(), 240), 240u);
  }
  // Any non-zero value means muted: 5 goes in, and the query below reads back 1.
  std::vector<uint8_t> value = U32(5);
  EXPECT_EQ(mute(ks::KSPROPERTY_TYPE_SET, 0, 0, &value), STATUS_SUCCESS);
  EXPECT_EQ(RingBufferCount(&engine->capture_buffer.ring), 0u);
  EXPECT_EQ(RingBufferCount(&engine->render_buffer.ring), 240u);
  value = U32(1);
  EXPECT_EQ(mute(ks::KSPROPERTY_TYPE_SET, 1, 0, &value), STATUS_SUCCESS);
  EXPECT_EQ(RingBufferCount(&engine->render_buffer.ring), 0u);
  value = U32(0);
  EXPECT_EQ(mute(ks::KSPROPERTY_TYPE_SET, 1, 0, &value), STATUS_SUCCESS);
  // Cleared before the query, so the 1 found afterwards must come from the handler.
  value = U32(0);
  EXPECT_EQ(mute(ks::KSPROPERTY_TYPE_GET, 0, -1, &value), STATUS_SUCCESS);
  EXPECT_EQ(plat::bytes::LoadLe32(value.data()), 1u);
  EXPECT_EQ(mute(ks::KSPROPERTY_TYPE_GET, 1, 1, &value), STATUS_SUCCESS);
  EXPECT_EQ(plat::bytes::LoadLe32(value.data()), 0u);
  // Channels -1, 0 and 1 are accepted and 2 is not. The line after it shows the same limit for
  // nodes, where 2 is the first invalid one.
  EXPECT_EQ(mute(ks::KSPROPERTY_TYPE_SET, 0, 2, &value), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(mute(ks::KSPROPERTY_TYPE_SET, 2, 0, &value), STATUS_INVALID_DEVICE_REQUEST);

  struct Case {
    size_t length;
    kern::Status status;
    uint32_t written;
  };
  // The answer grows in steps with the buffer: 4 bytes of access flags, a 40-byte description, or
  // 88 bytes that add a 16-byte members header and two 16-byte ranges, one for each channel. A
  // larger buffer still gets 88. Ten bytes match no step and are refused with the length
  // unchanged.
  for (const Case& c :
       {Case{4, STATUS_SUCCESS, 4}, Case{40, STATUS_SUCCESS, 40}, Case{88, STATUS_SUCCESS, 88},
        Case{100, STATUS_SUCCESS, 88}, Case{10, STATUS_BUFFER_TOO_SMALL, 10}}) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> support(c.length, 0);
    uint32_t length = 0;
    EXPECT_EQ(Property(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, ks::KSPROPERTY_TYPE_BASICSUPPORT,
                       &support, {}, 0, &length),
              c.status);
    EXPECT_EQ(length, c.written);
    if (c.status != STATUS_SUCCESS) continue;
    // The basic support flag 0x200 together with get (1) and set (2). The test after this one
    // passes the get flag alone and so expects 0x201.
    EXPECT_EQ(plat::bytes::LoadLe32(support.data()), 0x203u);
    if (c.length < 40) continue;
    EXPECT_EQ(plat::bytes::LoadLe32(&support[4]), 88u);
    EXPECT_EQ(plat::bytes::LoadLe32(&support[24]), 11u);  // VT_BOOL
    if (c.length < 88) continue;
    EXPECT_EQ(plat::bytes::LoadLe32(&support[40]), 2u);  // stepped ranges
    EXPECT_EQ(plat::bytes::LoadLe32(&support[48]), 2u);  // two members
    EXPECT_EQ(plat::bytes::LoadLe32(&support[84]), 1u);  // the second's maximum
  }
}

TEST_F(MiniportTest, BasicSupportAndSizeChecksFollowTheValueLength) {
  struct Case {
    size_t length;
    bool buffer;
    kern::Status status;
    uint32_t written;
  };
  // Here any length from 4 to 39 gets the 4 bytes of flags, and 40 gets the description. Below 4
  // the length is set to 0. A null buffer with enough length is an invalid parameter, and its
  // length is left as it was.
  for (const Case& c :
       {Case{0, false, STATUS_BUFFER_TOO_SMALL, 0}, Case{3, true, STATUS_BUFFER_TOO_SMALL, 0},
        Case{4, true, STATUS_SUCCESS, 4}, Case{39, true, STATUS_SUCCESS, 4},
        Case{40, true, STATUS_SUCCESS, 40}, Case{40, false, STATUS_INVALID_PARAMETER, 40},
        Case{8, false, STATUS_INVALID_PARAMETER, 8}}) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> value(c.length, 0);
    ks::PropertyRequest request;
    request.value = c.buffer ? value.data() : nullptr;
    request.value_length = static_cast<uint32_t>(c.length);
    EXPECT_EQ(HfpPropertyBasicSupport(&request, ks::KSPROPERTY_TYPE_GET, nullptr), c.status);
    EXPECT_EQ(request.value_length, c.written);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(plat::bytes::LoadLe32(value.data()), 0x201u);
    }
  }
  // A component ID is 72 bytes: four GUIDs fill the first 64, then come version and revision. At
  // 71 bytes nothing is returned and the length is set to 0.
  std::vector<uint8_t> id(72, 0);
  uint32_t length = 0;
  ASSERT_EQ(Property(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, ks::KSPROPERTY_TYPE_GET,
                     &id, {}, ks::kNoNode, &length),
            STATUS_SUCCESS);
  EXPECT_EQ(length, 72u);
  EXPECT_EQ(plat::bytes::LoadLe32(&id[64]), 1u);  // version
  std::vector<uint8_t> short_id(71, 0);
  EXPECT_EQ(Property(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, ks::KSPROPERTY_TYPE_GET,
                     &short_id, {}, ks::kNoNode, &length),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(Property(plat::Guid{1, 1, 1, {}}, 0, ks::KSPROPERTY_TYPE_GET, &id),
            STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(MiniportTest, OneShotsSignalTheEngineAndJackEventsAreRaisedOnChange) {
  plat::debug_output::Capture capture;
  const uint32_t level = driver_trace::Level();
  driver_trace::SetLevel(driver_trace::kInfo);
  // One read for each of the two messages. The engine serves the older one first, so entry 0 gets
  // the disconnect and entry 1 the connect.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Control(IOCTL_HFP_READ_MESSAGE, {}, 160).status, STATUS_PENDING);
  }
  std::vector<uint8_t> none;
  // Each one-shot makes the engine hand its message to a waiting read.
  EXPECT_EQ(
      Property(KSPROPSETID_BtAudio, KSPROPERTY_ONESHOT_DISCONNECT, ks::KSPROPERTY_TYPE_GET, &none),
      STATUS_SUCCESS);
  // Awaited before the second request is sent, so the two messages cannot change places and the
  // check that no connect went out yet has a meaning.
  EXPECT_TRUE(capture.WaitFor("relay message 3 to the service"));
  EXPECT_FALSE(capture.Contains("relay message 1 to the service"));
  EXPECT_EQ(
      Property(KSPROPSETID_BtAudio, KSPROPERTY_ONESHOT_RECONNECT, ks::KSPROPERTY_TYPE_GET, &none),
      STATUS_SUCCESS);
  EXPECT_TRUE(capture.WaitFor("relay message 1 to the service"));
  driver_trace::SetLevel(level);
  EXPECT_EQ(plat::bytes::LoadLe32(parked_[0]->output.data()), HFP_RELAY_DISCONNECT_HEADSET);
  EXPECT_EQ(plat::bytes::LoadLe32(parked_[1]->output.data()), HFP_RELAY_CONNECT_HEADSET);

  port::EventEntry jack;
  jack.set = KSEVENTSETID_PinCapsChange;
  jack.id = KSEVENT_PINCAPS_JACKINFOCHANGE;
  jack.pin_id = 3;
  ks::EventRequest add;
  add.miniport = static_cast<port::MiniportWaveCyclic*>(miniport_);
  add.set = KSEVENTSETID_PinCapsChange;
  add.id = KSEVENT_PINCAPS_JACKINFOCHANGE;
  add.verb = ks::EventVerb::Add;
  // The port's list keeps pointing at this local entry, which is why it is removed again at the
  // end of the test.
  add.entry = &jack;
  ASSERT_EQ(HfpMiniportEventHandler(&add), STATUS_SUCCESS);
  EXPECT_EQ(miniport_->NotifyJackInfoChange(), STATUS_SUCCESS);
  EXPECT_EQ(jack.signalled.load(), 1u);
  // Each wrong request starts as a copy of the accepted one and differs in one field. An unknown
  // ID within the right set gives a different status from a foreign set, which is treated like a
  // missing request.
  ks::EventRequest wrong = add;
  wrong.id = 2;
  EXPECT_EQ(HfpMiniportEventHandler(&wrong), STATUS_INVALID_DEVICE_REQUEST);
  wrong = add;
  wrong.set = KSPROPSETID_Jack;
  EXPECT_EQ(HfpMiniportEventHandler(&wrong), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(HfpMiniportEventHandler(nullptr), STATUS_INVALID_PARAMETER);
  // The entry leaves the port's list before it goes.
  port::Unknown* wave = port::FindSubdevice(device_, L"HandsFreeWave");
  void* found = nullptr;
  ASSERT_EQ(wave->QueryInterface(port::kIidPortEvents, &found), STATUS_SUCCESS);
  static_cast<port::PortEvents*>(found)->RemoveEventFromEventList(&jack);
  static_cast<port::PortEvents*>(found)->Release();
  wave->Release();
}

}  // namespace
}  // namespace qev::hfp
