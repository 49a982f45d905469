/*
 * Two fixtures test the filter at different depths. The first calls DriverEntry and the add
 * routine itself over a simulated lower device, submits ACL transfers directly, and collects in
 * one list whatever reaches the air, both forwarded frames and the filter's own. The second drives
 * a simulated profile driver through device controls, with or without the hosted filter, and looks
 * at what the phone and the profile receive. Because the filter sends from a queue, the first
 * fixture's tests flush that queue before judging what was sent or that nothing was.
 */
#include "win_audio/bin/qevavflt/avflt_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bt/bt.h"
#include "platform/interfaces/bt_profile_driver.h"
#include "platform/kernel/bth_driver.h"
#include "platform/kernel/kernel_test_support.h"
#include "platform/os/bytes.h"
#include "platform/os/devio.h"
#include "platform/sim/avrcp_filter_path.h"
#include "platform/sim/bt_lower_device.h"
#include "platform/sim/bt_profile_driver.h"
#include "platform/sim/play_state_notifier.h"
#include "win_audio/bin/qevavflt/avflt_host.h"

namespace qev::avflt {
namespace {

using namespace plat;  // NTSTATUS values
using plat::avrcp_filter_path::SubmitAclTransfer;
using plat::bt_lower::LowerDevice;
using plat::bt_lower::RequestKind;
using Bytes = std::vector<uint8_t>;
namespace notifier = plat::play_state_notifier;

constexpr plat::bt::Address kRadio = 0x0011223344AA;
constexpr plat::bt::Address kPhone = 0x00A1B2C3D4E5;
constexpr uint16_t kChannel = 0x41;

// Builds an 18-byte registration command. The label occupies the high half of the first byte, so
// label 5 gives 0x50, and the low half stays 0, which makes it a command. The event sits at index
// 13; the default 0x01 is the one the filter answers.
Bytes Registration(uint8_t label, uint8_t event = 0x01) {
  Bytes frame = {0x00, 0x11, 0x0E, 0x03, 0x48, 0x00, 0x00, 0x19, 0x58,
                 0x31, 0x00, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00};
  frame[0] = static_cast<uint8_t>(label << 4);
  frame[13] = event;
  return frame;
}
// The filter's INTERIM (0x0F) or CHANGED (0x0D) answer.
Bytes Answer(uint8_t code, uint8_t label, uint8_t status) {
  Bytes frame = {0x02, 0x11, 0x0E, 0x0F, 0x48, 0x00, 0x00, 0x19,
                 0x58, 0x31, 0x00, 0x00, 0x02, 0x01, 0x00};
  // The 0x02 bit marks a response, so the answer to label 5 starts with 0x52. The code goes to
  // index 3 and the play status to the last byte, index 14.
  frame[0] = static_cast<uint8_t>((label << 4) | 0x02);
  frame[3] = code;
  frame[14] = status;
  return frame;
}
Bytes Interim(uint8_t label, uint8_t status) { return Answer(0x0F, label, status); }
Bytes Changed(uint8_t label, uint8_t status) { return Answer(0x0D, label, status); }
// The controller's answer to GetPlayStatus: length and position unknown, paused;
// cut or padded with zeros to `length` (sized first: GCC 12 reports a spurious
// bounds error when a vector of known size grows by resize).
Bytes PlayStatusAnswer(size_t length = 22, uint8_t status = 0x02) {
  const uint8_t answer[] = {0x32, 0x11, 0x0E, 0x0C, 0x48, 0x00, 0x00, 0x19, 0x58, 0x30, 0x00,
                            0x00, 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, status};
  // Length 21 cuts off the status byte and 23 adds one zero after it, giving the two near misses
  // on either side of the 22 bytes that the filter accepts.
  Bytes frame(length, 0x00);
  std::copy_n(answer, std::min(length, sizeof answer), frame.begin());
  return frame;
}

// The defaulted comparison covers both members, so comparing lists checks the channel, the bytes,
// the order and the number of frames at once.
struct Sent {
  uint16_t channel;
  Bytes bytes;
  bool operator==(const Sent&) const = default;
};

// Holds one filter device above one simulated node. Everything leaving the node lands in air_, so
// helpers have to separate forwarded frames from those the filter made.
class AvfltDriverTest : public plat::kernel::testing::PoolAccountTest {
 protected:
  void SetUp() override {
    plat::bt::ResetWorld();
    // The radio must exist before the filter is added, because the library's initialization asks
    // for local information and the add fails without it.
    ASSERT_TRUE(plat::bt::AddRadio(kRadio, L"Desk PC"));
    node_ = LowerDevice::Create(kPhone, {u"BTHENUM\\{0000110c-0000-1000-8000-00805f9b34fb}"}, u"");
    ASSERT_NE(node_, nullptr);
    // The sink can run on the test's thread for forwarded transfers and from the filter's queue
    // for its own, hence the lock.
    node_->SetAclSink([this](void* handle, Bytes bytes) {
      std::lock_guard<std::mutex> held(mutex_);
      air_.push_back({plat::avrcp_filter_path::ChannelOf(handle), std::move(bytes)});
      changed_.notify_all();
    });
    const std::wstring path = L"\\Registry\\Machine\\qevavflt";
    ASSERT_EQ(DriverEntry(&driver_, &path), STATUS_SUCCESS);
    ASSERT_EQ(driver_.add_device(&driver_, node_->device()), STATUS_SUCCESS);
    device_ = kern::AttachedDevice(node_->device());
    // AttachedDevice gives the top of the stack; if it were still the node, the filter would not
    // have attached and the tests would bypass it.
    ASSERT_NE(device_, node_->device());
  }
  void TearDown() override {
    // A test may already have removed the device, in which case device_ is null. Otherwise the
    // filter goes before the node it is attached to.
    if (device_ != nullptr) Remove();
    node_.reset();
    PoolAccountTest::TearDown();
  }
  void Remove() {
    // The pointer is cleared afterwards because the removal deletes the device.
    ASSERT_EQ(kern::SendPnp(device_, kern::PnpMinor::RemoveDevice), STATUS_SUCCESS);
    device_ = nullptr;
  }

  // What the profile driver above receives of what the remote sent.
  Bytes Receive(Bytes bytes, uint16_t channel = kChannel) {
    // The vector is passed by address and comes back as the caller of the transfer would see it.
    // An empty result means the filter set the transfer's size to 0.
    EXPECT_EQ(SubmitAclTransfer(device_, kPhone, channel, true, &bytes), STATUS_SUCCESS);
    return bytes;
  }
  // What reaches the air of what the profile driver sends.
  Bytes Send(Bytes bytes) {
    // Exactly one new frame is expected by the time the submission returns. With any other number
    // the empty result fails the caller's comparison.
    const size_t before = AirCount();
    EXPECT_EQ(SubmitAclTransfer(device_, kPhone, kChannel, false, &bytes), STATUS_SUCCESS);
    std::lock_guard<std::mutex> held(mutex_);
    if (air_.size() != before + 1) return {};
    Bytes out = air_.back().bytes;
    // The forwarded frame is taken out again, so that a later FilterSent reports only what the
    // filter added.
    air_.pop_back();
    return out;
  }
  // The frames the filter sent of its own (after its queued work has run).
  std::vector<Sent> FilterSent() {
    // The flush must come before taking mutex_: the queued work ends in the sink, which takes the
    // same mutex, so flushing while holding it would deadlock.
    AvFltGetExtension(device_)->work_items.Flush();
    std::lock_guard<std::mutex> held(mutex_);
    return std::exchange(air_, {});
  }
  size_t AirCount() {
    std::lock_guard<std::mutex> held(mutex_);
    return air_.size();
  }

  kern::DriverObject driver_{L"\\Driver\\qevavflt"};
  std::unique_ptr<LowerDevice> node_;
  kern::DeviceObject* device_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sent> air_;  // guarded by mutex_
};

// One row of the table test: a frame, the state it meets, and the two separate outcomes, what
// passes on and what the filter sends itself.
struct FrameCase {
  const char* what;
  bool incoming;
  uint8_t state;  // notified before the frame (0: none)
  Bytes in;
  Bytes out;                      // what passes on (up to the profile, or to the air)
  std::optional<Bytes> answered;  // what the filter sent of its own
};

// Runs frames that differ from the recognised ones by a single property, such as direction,
// length, event or the response bit, to show that only exact matches are touched.
TEST_F(AvfltDriverTest, FramesInAndOut) {
  Bytes other_event = Registration(5, 0x02);
  Bytes as_response = Registration(5);
  // Turns the first byte from 0x50 into 0x52, so the frame is a response in everything but its
  // code.
  as_response[0] |= 0x02;
  Bytes short_registration = Registration(5);
  // Leaves 17 bytes, one fewer than a full registration.
  short_registration.pop_back();
  const Bytes controller_registration = Registration(0);
  const Bytes phone_interim = {0x02, 0x11, 0x0E, 0x0F, 0x48, 0x00, 0x00, 0x19,
                               0x58, 0x31, 0x00, 0x00, 0x02, 0x01, 0x01};
  const Bytes pass_through = {0x10, 0x11, 0x0E, 0x00, 0x48, 0x7C, 0x44, 0x00};
  Bytes marked = PlayStatusAnswer();
  // Index 21 is the status byte of the 22-byte answer and the only byte the filter is expected to
  // alter.
  marked[21] = 0x01;
  // States 0 and 1 are both answered with status 0x00, and state 2 with 0x01. An empty out on a
  // registration row means the profile gets nothing, while the same frame going out must pass
  // whole.
  const FrameCase kCases[] = {
      {"registration, playing", true, 2, Registration(5), {}, Interim(5, 0x01)},
      {"registration, stopped", true, 0, Registration(5), {}, Interim(5, 0x00)},
      {"registration, paused", true, 1, Registration(0xA), {}, Interim(0xA, 0x00)},
      {"other event", true, 2, other_event, other_event, std::nullopt},
      {"registration sent as a response", true, 2, as_response, as_response, std::nullopt},
      {"registration of 17 bytes", true, 2, short_registration, short_registration, std::nullopt},
      {"the phone's INTERIM", true, 2, phone_interim, phone_interim, std::nullopt},
      {"pass-through command", true, 2, pass_through, pass_through, std::nullopt},
      {"play-status answer, playing", false, 2, PlayStatusAnswer(), marked, std::nullopt},
      {"play-status answer, paused", false, 1, PlayStatusAnswer(), PlayStatusAnswer(),
       std::nullopt},
      {"play-status answer of 21 bytes", false, 2, PlayStatusAnswer(21), PlayStatusAnswer(21),
       std::nullopt},
      {"play-status answer of 23 bytes", false, 2, PlayStatusAnswer(23), PlayStatusAnswer(23),
       std::nullopt},
      {"the controller's own registration", false, 2, controller_registration,
       controller_registration, std::nullopt},
      {"pass-through going out", false, 2, pass_through, pass_through, std::nullopt},
  };
  for (const FrameCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // The rows share one device, so each sets its own state first instead of inheriting that of
    // the row before.
    ASSERT_EQ(notifier::Notify(c.state), STATUS_SUCCESS);
    FilterSent();  // a CHANGED for the row before, when it registered
    EXPECT_EQ(c.incoming ? Receive(c.in) : Send(c.in), c.out);
    const std::vector<Sent> sent = FilterSent();
    // A registration must produce exactly one frame on its channel; for the other rows, silence is
    // part of the expected result.
    if (c.answered) {
      EXPECT_EQ(sent, (std::vector<Sent>{{kChannel, *c.answered}}));
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

// Follows the pending flag through its life: set by a registration, taken over by a newer one, and
// cleared by the first notification.
TEST_F(AvfltDriverTest, NotificationAnswersThePendingRegistrationOnce) {
  ASSERT_EQ(notifier::Notify(notifier::kPlaying), STATUS_SUCCESS);  // nothing pending: state only
  EXPECT_TRUE(FilterSent().empty());
  EXPECT_EQ(Receive(Registration(5)), Bytes{});
  EXPECT_EQ(FilterSent(), (std::vector<Sent>{{kChannel, Interim(5, 0x01)}}));

  // A second registration replaces the channel and the label.
  EXPECT_EQ(Receive(Registration(7), 0x44), Bytes{});
  // The state stayed at playing, so the new INTERIM carries 0x01, but now with label 7 on channel
  // 0x44. The later CHANGED must use these values too, not label 5.
  EXPECT_EQ(FilterSent(), (std::vector<Sent>{{0x44, Interim(7, 0x01)}}));

  // CHANGED also when the value did not change; then nothing is pending.
  ASSERT_EQ(notifier::Notify(notifier::kPlaying), STATUS_SUCCESS);
  EXPECT_EQ(FilterSent(), (std::vector<Sent>{{0x44, Changed(7, 0x01)}}));
  ASSERT_EQ(notifier::Notify(notifier::kStopped), STATUS_SUCCESS);
  // The previous notification used up the registration, so this one changes only the stored state.
  EXPECT_TRUE(FilterSent().empty());
  EXPECT_EQ(Send(PlayStatusAnswer()), PlayStatusAnswer()) << "stopped now";

  EXPECT_EQ(Receive(Registration(2)), Bytes{});
  // Nothing is collected between the registration and the notification, so both frames are fetched
  // together and their order is checked as well.
  ASSERT_EQ(notifier::Notify(notifier::kPaused), STATUS_SUCCESS);
  EXPECT_EQ(FilterSent(),
            (std::vector<Sent>{{kChannel, Interim(2, 0x00)}, {kChannel, Changed(2, 0x00)}}));
}

TEST_F(AvfltDriverTest, AFailedTransferIsNeitherReadNorAnswered) {
  // The node completes the transfer at once with an error although the buffer holds a valid
  // registration, so only the status check can keep the filter from reading it.
  node_->SetScript(RequestKind::SubmitBrb,
                   {plat::bt_lower::Script::CompleteNow, STATUS_DEVICE_NOT_CONNECTED});
  Bytes bytes = Registration(5);
  EXPECT_EQ(SubmitAclTransfer(device_, kPhone, kChannel, true, &bytes),
            STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(bytes, Registration(5));
  EXPECT_TRUE(FilterSent().empty());
  // The normal behaviour is restored before notifying. Otherwise a wrongly queued CHANGED would
  // fail in the node as well and the last check would prove nothing.
  node_->SetScript(RequestKind::SubmitBrb, {});
  ASSERT_EQ(notifier::Notify(notifier::kPlaying), STATUS_SUCCESS);
  EXPECT_TRUE(FilterSent().empty()) << "no registration was taken";
}

TEST_F(AvfltDriverTest, WithoutAWorkItemTheFrameIsDroppedAndTheRegistrationStaysPending) {
  {
    // Only allocations with the work-item tag fail, and only in this scope. The registration is
    // still withheld from the profile, although the INTERIM cannot be queued.
    kern::ScopedPoolFailure no_items(kWorkItemTag);
    EXPECT_EQ(Receive(Registration(5)), Bytes{});
    EXPECT_TRUE(FilterSent().empty());
  }
  // Allocation works again here, and the registration recorded earlier is answered with its
  // CHANGED, without an INTERIM before it.
  ASSERT_EQ(notifier::Notify(notifier::kPlaying), STATUS_SUCCESS);
  EXPECT_EQ(FilterSent(), (std::vector<Sent>{{kChannel, Changed(5, 0x01)}}));
}

// The phone is not paired here, so its sniffing link cannot be made active.
TEST_F(AvfltDriverTest, AFrameWhoseLinkCannotBeMadeActiveIsNotSentNorRetried) {
  node_->SetAclMode(kern::bth::kAclModeSniff);
  EXPECT_EQ(Receive(Registration(5)), Bytes{});
  EXPECT_TRUE(FilterSent().empty());
  // Counting the requests to leave sniff mode tells the two halves of the claim apart: one shows
  // that a send was attempted, and no more than one that it was not repeated.
  size_t tries = 0;
  for (const auto& brb : node_->Brbs()) {
    if (brb.type == kern::bth::kBrbAclEnterActiveMode) ++tries;
  }
  EXPECT_EQ(tries, 1u);
}

TEST_F(AvfltDriverTest, OtherRequestsPassToTheStackBelow) {
  // The count is taken first because setting up the filter may already have asked the node for
  // this information.
  const uint32_t before = node_->Received(RequestKind::DeviceInfo);
  std::array<uint8_t, kern::bth::device_info::kSize> info{};
  kern::Event done;
  kern::IoStatusBlock status;
  // This is an internal control with a code other than the BRB submission, so it takes the early
  // pass-down branch of the internal dispatch routine.
  kern::Request* request = kern::BuildDeviceControl(
      kern::bth::kIoctlInternalGetDeviceInfo, device_, nullptr, 0, info.data(),
      static_cast<uint32_t>(info.size()), true, &done, &status);
  ASSERT_NE(request, nullptr);
  kern::CallDriver(device_, request);
  // The output, the event and the status block are local variables, so the test waits for
  // completion before reading them or freeing the request.
  kern::WaitForSingleObject(done);
  kern::FreeRequest(request);
  EXPECT_EQ(status.status, STATUS_SUCCESS);
  EXPECT_EQ(kern::bth::LoadDeviceAddress(info.data()), kPhone);
  EXPECT_EQ(node_->Received(RequestKind::DeviceInfo), before + 1);
}

TEST_F(AvfltDriverTest, RemovalUnregistersFromTheNotifier) {
  std::shared_ptr<kern::CallbackObject> object;
  // The test holds its own reference, so the callback object outlives the filter's and its count
  // can still be read after the removal.
  ASSERT_EQ(kern::OpenCallbackObject(kCallbackName, false, true, &object), STATUS_SUCCESS);
  EXPECT_EQ(object->RegistrationCount(), 1u);
  // Leaves a registration pending, so a callback that was still registered would have a CHANGED to
  // send when the last line notifies.
  EXPECT_EQ(Receive(Registration(5)), Bytes{});
  Remove();
  EXPECT_EQ(object->RegistrationCount(), 0u);
  EXPECT_EQ(notifier::Notify(notifier::kPlaying), STATUS_SUCCESS);
}

TEST_F(AvfltDriverTest, AnAddThatCannotReachTheRadioFailsAndLeavesNothing) {
  // The fixture's own device was added while the radio existed and stays in place, so only the
  // second add meets the failure.
  plat::bt::ResetWorld();  // no radio: the library's local-information query fails
  auto other = LowerDevice::Create(kPhone, {u"BTHENUM\\{0000110c}"}, u"");
  // The library's error must come back unchanged through the filter's undo path, not as a general
  // failure.
  EXPECT_EQ(driver_.add_device(&driver_, other->device()), kern::STATUS_DEVICE_NOT_READY);
  // With nothing attached above it, the node is the top of its own stack again.
  EXPECT_EQ(kern::AttachedDevice(other->device()), other->device());
  std::shared_ptr<kern::CallbackObject> object;
  ASSERT_EQ(kern::OpenCallbackObject(kCallbackName, false, true, &object), STATUS_SUCCESS);
  EXPECT_EQ(object->RegistrationCount(), 1u) << "only the fixture's device";
}

// Registrations and notifications at once: every frame the filter sends is
// an INTERIM or CHANGED of the label it was built for.
TEST_F(AvfltDriverTest, RegistrationsAndNotificationsMayRace) {
  // The notifier cycles through the states 0, 1 and 2 while this thread registers the labels 0 to
  // 15 over and over, so both sides contend for the play-status fields.
  std::thread notifier_thread([] {
    for (int i = 0; i < 200; ++i) notifier::Notify(static_cast<uint8_t>(i % 3));
  });
  for (uint8_t i = 0; i < 200; ++i) EXPECT_EQ(Receive(Registration(i & 0x0F)), Bytes{});
  // The join comes first, so no further CHANGED can be queued after FilterSent has flushed.
  notifier_thread.join();
  for (const Sent& s : FilterSent()) {
    ASSERT_EQ(s.bytes.size(), 15u);
    EXPECT_TRUE(s.bytes[3] == 0x0F || s.bytes[3] == 0x0D);
    // Rebuilds the frame from its own code, label and status and compares all 15 bytes. A first
    // byte of 0x72, for example, gives label 7 and must come back as 0x72.
    EXPECT_EQ(Answer(s.bytes[3], s.bytes[0] >> 4, s.bytes[14]), s.bytes);
  }
}

// The simulated profile driver of a phone's remote-control interface, with
// the filter installed as the service program installs it (or not): the
// AVRCP channel's data pass through the filter's stack both ways.
class FilteredProfileDriverTest : public plat::kernel::testing::PoolAccountTest {
 protected:
  void SetUp() override {
    plat::bt::ResetWorld();
    ASSERT_TRUE(plat::bt::AddRadio(kRadio, L"Desk PC"));
  }
  void TearDown() override {
    // The handle and the interface go first, then the profile driver with the filter's device, and
    // last the host that supplied the filter.
    plat::devio::CloseHandle(handle_);
    plat::devio::RemoveInterface(kPath);
    driver_.reset();  // the filter's device goes with the profile driver
    hosted_.reset();
    PoolAccountTest::TearDown();
  }
  // Brings the channel up as a client would: register the PSM, let the phone connect, read the
  // connection request and accept it. The tests can exchange data only after this.
  void Start(bool with_filter) {
    if (with_filter) {
      // The filter's host is loaded before the interface is added, so it is already present when
      // the profile driver's device appears.
      hosted_ = AvfltHostedDriver::Load();
      ASSERT_NE(hosted_, nullptr);
    }
    driver_ = plat::bt_profile_driver::AddProfileInterface(kClass, kPath, kPhone, u"Phone");
    ASSERT_NE(driver_, nullptr);
    ASSERT_EQ(plat::devio::CreateFile(kPath, plat::devio::kGenericRead | plat::devio::kGenericWrite,
                                      3, true, &handle_),
              0u);
    // The PSM is sent low byte first, so the bytes 0x17, 0x00 are the 0x17 on which the phone then
    // connects.
    Control(QEV_IOCTL_L2CAP_REGISTER_PSM, {0x17, 0x00}, 0);
    channel_ = driver_->Peer().ConnectChannel(0x17);
    Bytes event = Control(QEV_IOCTL_L2CAP_RECEIVE_EVENT, {}, QEV_L2CAP_RECORD_SIZE);
    ASSERT_EQ(plat::bytes::LoadLe16(event.data()), QEV_L2CAP_EVT_INCOMING_CON_REQ);
    Bytes accepted = Control(QEV_IOCTL_L2CAP_CREATE_CHANNEL_RESPONSE, {1}, QEV_L2CAP_RECORD_SIZE);
    // The accepted channel must be the one the phone opened, since Write and PhoneGot use this
    // number from here on.
    ASSERT_EQ(plat::bytes::LoadLe16(accepted.data()), channel_);
  }
  // A device control on the handle that succeeds: its output.
  Bytes Control(uint32_t code, Bytes in, size_t out_size) {
    // The output buffer has the full requested size whatever the driver reports back. Empty
    // buffers are passed as null.
    Bytes out(out_size);
    uint32_t bytes = 0;
    EXPECT_EQ(plat::devio::DeviceIoControl(handle_, code, in.empty() ? nullptr : in.data(),
                                           static_cast<uint32_t>(in.size()),
                                           out.empty() ? nullptr : out.data(),
                                           static_cast<uint32_t>(out.size()), &bytes, nullptr),
              0u)
        << "control 0x" << std::hex << code;
    return out;
  }
  void Write(const Bytes& bytes) {
    // The record always has its full fixed size; the length field says how many of the zero-padded
    // data bytes count.
    Bytes record(QEV_L2CAP_RECORD_SIZE, 0);
    plat::bytes::StoreLe16(record.data(), channel_);
    std::copy(bytes.begin(), bytes.end(), record.begin() + QEV_L2CAP_WRITE_DATA_OFFSET);
    plat::bytes::StoreLe32(record.data() + QEV_L2CAP_RECORD_LENGTH_OFFSET,
                           static_cast<uint32_t>(bytes.size()));
    Control(QEV_IOCTL_L2CAP_WRITE, record, 0);
  }
  // The next data the profile receives.
  Bytes Received() {
    Bytes event = Control(QEV_IOCTL_L2CAP_RECEIVE_EVENT, {}, QEV_L2CAP_RECORD_SIZE);
    EXPECT_EQ(plat::bytes::LoadLe16(event.data()), QEV_L2CAP_EVT_READ);
    const uint32_t length = plat::bytes::LoadLe32(event.data() + QEV_L2CAP_RECORD_LENGTH_OFFSET);
    auto data = event.begin() + QEV_L2CAP_EVENT_DATA_OFFSET;
    // The length comes from the record, so it is capped at the data area's maximum before it is
    // used to find the end.
    return Bytes(data, data + std::min<uint32_t>(length, QEV_L2CAP_MAX_DATA));
  }
  // The next data the phone receives.
  Bytes PhoneGot() {
    auto data = driver_->Peer().WaitData();
    EXPECT_TRUE(data.has_value());
    // EXPECT_TRUE does not stop the function, so the missing value is handled before it is
    // dereferenced.
    if (!data) return {};
    EXPECT_EQ(data->channel, channel_);
    return data->bytes;
  }

  static constexpr const wchar_t* kClass = L"{6994ad04-93ef-11d0-a3cc-00a0c9223196}";
  static constexpr const wchar_t* kPath = L"\\\\?\\bthenum#sim#avflt-profile-driver-test";
  std::unique_ptr<AvfltHostedDriver> hosted_;
  std::shared_ptr<plat::bt_profile_driver::ProfileDriverDevice> driver_;
  plat::devio::Handle handle_ = 0;
  uint16_t channel_ = 0;
};

TEST_F(FilteredProfileDriverTest, TheFilterAnswersThePhoneAndMarksTheProfilesAnswers) {
  Start(true);
  const Bytes phone_interim = {0x02, 0x11, 0x0E, 0x0F, 0x48, 0x00, 0x00, 0x19,
                               0x58, 0x31, 0x00, 0x00, 0x02, 0x01, 0x01};
  ASSERT_TRUE(driver_->Peer().SendData(channel_, Registration(5)));
  // No state has been notified to this new filter yet, so the INTERIM carries the initial 0.
  EXPECT_EQ(PhoneGot(), Interim(5, 0x00));
  ASSERT_EQ(notifier::Notify(notifier::kPlaying), STATUS_SUCCESS);
  EXPECT_EQ(PhoneGot(), Changed(5, 0x01));

  // The registration never reached the profile: its first data is what came next.
  ASSERT_TRUE(driver_->Peer().SendData(channel_, phone_interim));
  EXPECT_EQ(Received(), phone_interim);
  // The controller's own registration travels outwards and so must reach the phone untouched,
  // although the same frame coming in would be withheld.
  Write(Registration(0));
  EXPECT_EQ(PhoneGot(), Registration(0));
  Bytes marked = PlayStatusAnswer();
  marked[21] = 0x01;
  // The state is still playing from the earlier notification, so the paused answer arrives with
  // 0x01 in its last byte.
  Write(PlayStatusAnswer());
  EXPECT_EQ(PhoneGot(), marked);
}

// The control run for the test above: with the same stack minus the filter, the registration
// reaches the profile and the answer stays paused, so the differences seen there come from the
// filter.
TEST_F(FilteredProfileDriverTest, WithoutTheFilterEverythingPassesUnchanged) {
  Start(false);
  ASSERT_TRUE(driver_->Peer().SendData(channel_, Registration(5)));
  EXPECT_EQ(Received(), Registration(5));
  (void)notifier::Notify(notifier::kPlaying);  // nobody listens
  Write(PlayStatusAnswer());
  EXPECT_EQ(PhoneGot(), PlayStatusAnswer());
}

}  // namespace
}  // namespace qev::avflt
