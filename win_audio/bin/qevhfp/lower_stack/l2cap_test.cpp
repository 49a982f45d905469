/*
 * Tests the life of an L2CAP_CONTEXT on a simulated lower device: initialising, sending controls
 * and BRBs, counting operations and closing. The fixture only builds the device stack, and each
 * test initialises the context itself so that it can choose options or script a failure first.
 * Scripts make the node complete a request at once, hold it, or hold it until it is cancelled.
 * Because the calls block, tests of held requests run them on a second thread and first wait until
 * the node holds the request. Every test ends with a close and the pool account's check.
 */
#include "win_audio/bin/qevhfp/lower_stack/l2cap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/bt/bt.h"
#include "platform/kernel/kernel_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/debug_output.h"
#include "platform/sim/bt_lower_device.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"

namespace qev::lower_stack {
namespace {

using namespace plat;  // NTSTATUS values

using namespace std::chrono_literals;
using plat::bt_lower::LowerDevice;
using plat::bt_lower::RequestKind;
using plat::bt_lower::Script;
using plat::bt_lower::ScriptStep;

constexpr plat::bt::Address kRadio = 0x0011223344AA;
constexpr plat::bt::Address kPhone = 0x00A1B2C3D4E5;

// The context is left blank by SetUp. TearDown closes it in every case, so closing must also cope
// with a context that was never initialised or is already closed.
class L2capTest : public plat::kernel::testing::PoolAccountTest {
 protected:
  void SetUp() override {
    plat::bt::ResetWorld();
    ASSERT_TRUE(plat::bt::AddRadio(kRadio, L"Desk PC"));
    // The accented letter is there to test the name's conversion: one UTF-16 unit here becomes the
    // two UTF-8 bytes C3 A9 in the context.
    plat::bt::AddDevice({kPhone, L"Phone \u00e9", true, true, false}, {});
    node_ = LowerDevice::Create(kPhone, {u"BTHENUM\\{0000111f-0000-1000-8000-00805f9b34fb}"},
                                u"Bluetooth(R) Hands-free audio");
    ASSERT_NE(node_, nullptr);
    ASSERT_EQ(kern::CreateDevice(&driver_, 0, &device_), STATUS_SUCCESS);
    kern::AttachDeviceToStack(device_, node_->device());
  }
  void TearDown() override {
    // Closing drops the context's reference to the node's device, so it comes before the detach
    // and before the node is destroyed.
    L2CAPUninitialize(&context_);
    kern::DetachDevice(node_->device());
    kern::DeleteDevice(device_);
    node_.reset();
    plat::bt::ResetWorld();
    PoolAccountTest::TearDown();
  }
  // By default the remote information is read and no SCO manager is asked for.
  kern::Status Init(uint8_t skip = 0, const ScoManagerStart* sco = nullptr) {
    return L2CAPInitialize(&context_, device_, skip, sco);
  }

  kern::DriverObject driver_{L"\\Driver\\test"};
  kern::DeviceObject* device_ = nullptr;
  std::unique_ptr<LowerDevice> node_;
  L2CAP_CONTEXT context_;
};

// Checks what a full initialisation leaves in the context and how many requests it took: three
// interface queries and one request each for the local and the remote information.
TEST_F(L2capTest, InitializeReadsTheRadioTheRemoteDeviceAndTheInterfaces) {
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  EXPECT_TRUE(L2CAPValidateContext(&context_));
  EXPECT_EQ(context_.lower_device, node_->device());
  EXPECT_EQ(bth::LoadDeviceAddress(context_.local_radio_info.data()), kRadio);
  EXPECT_EQ(context_.RemoteAddress(), kPhone);
  EXPECT_EQ(context_.RemoteName(), "Phone \xc3\xa9");
  ASSERT_NE(context_.profile_interface, nullptr);
  EXPECT_EQ(context_.profile_interface->header.size, 72);
  EXPECT_EQ(context_.profile_interface->header.version, 0x0200);
  ASSERT_NE(context_.sdp_node_interface, nullptr);
  EXPECT_EQ(context_.sdp_node_interface->header.size, 216);
  ASSERT_NE(context_.sdp_parse_interface, nullptr);
  EXPECT_EQ(context_.sdp_parse_interface->header.size, 160);
  EXPECT_EQ(node_->Received(RequestKind::QueryInterface), 3u);
  EXPECT_EQ(node_->Received(RequestKind::LocalInfo), 1u);
  EXPECT_EQ(node_->Received(RequestKind::DeviceInfo), 1u);
  EXPECT_EQ(node_->device()->references.load(), 2);  // the context's reference

  // After the close the pointers are null and the device is back to 1 reference, which is what
  // makes the second close harmless.
  L2CAPUninitialize(&context_);
  EXPECT_EQ(context_.profile_interface, nullptr);
  EXPECT_EQ(context_.lower_device, nullptr);
  EXPECT_EQ(node_->device()->references.load(), 1);
  L2CAPUninitialize(&context_);  // a second close finds nothing to free
}

// Skipping is allowed, but BRBs then carry address 0. The BRB is still sent, and it is the stack
// that turns it down.
TEST_F(L2capTest, SkippingTheRemoteInformationLeavesAddressZeroForTheActiveModeBrb) {
  ASSERT_EQ(Init(1), STATUS_SUCCESS);
  EXPECT_EQ(node_->Received(RequestKind::DeviceInfo), 0u);
  EXPECT_EQ(context_.RemoteAddress(), 0u);
  // Address 0 is no paired device: the stack fails the BRB.
  EXPECT_EQ(L2CAPEnterActiveMode(&context_), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(node_->Brbs().size(), 1u);
  EXPECT_EQ(node_->Brbs()[0].address, 0u);
  EXPECT_EQ(node_->Brbs()[0].type, bth::kBrbAclEnterActiveMode);
}

// A failing step must end the initialisation with its own status, and a close must then free
// whatever the earlier steps allocated. The query count shows how far it got: the first refusal
// stops at 1, while both information requests come after all 3 queries.
TEST_F(L2capTest, AFailedStepOfInitializeEndsItAndCloseFreesWhatWasAllocated) {
  struct Case {
    const char* name;
    RequestKind kind;
    kern::Status status;
    uint32_t queries;
  };
  for (const Case& c :
       {Case{"interface query refused", RequestKind::QueryInterface, STATUS_NOT_SUPPORTED, 1},
        Case{"local information fails", RequestKind::LocalInfo, kern::STATUS_DEVICE_NOT_READY, 3},
        Case{"device information fails", RequestKind::DeviceInfo, STATUS_INVALID_PARAMETER, 3}}) {
    SCOPED_TRACE(c.name);
    kern::DetachDevice(node_->device());
    node_ = LowerDevice::Create(kPhone, {}, u"");
    kern::AttachDeviceToStack(device_, node_->device());
    node_->SetScript(c.kind, ScriptStep{Script::CompleteNow, c.status});
    // Taken after the new node exists, so the comparison covers only what initialising and closing
    // allocate.
    const size_t before = plat::kernel::OutstandingPool().size();
    EXPECT_EQ(Init(), c.status);
    // The signature matters here because the caller still has to close the context after a
    // failure.
    EXPECT_TRUE(L2CAPValidateContext(&context_));  // the signature is set even so
    EXPECT_EQ(node_->Received(RequestKind::QueryInterface), c.queries);
    L2CAPUninitialize(&context_);
    EXPECT_EQ(plat::kernel::OutstandingPool().size(), before);
  }
}

// The call gives the same success whether the stack completes at once or later, and any failure of
// the stack comes back as STATUS_UNSUCCESSFUL.
TEST_F(L2capTest, ActiveModeFollowsTheLowerDevicesScript) {
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  struct Case {
    const char* name;
    ScriptStep step;
    kern::Status expected;
  };
  for (const Case& c : {Case{"completed now", {Script::CompleteNow, {}}, STATUS_SUCCESS},
                        Case{"failed by the stack",
                             {Script::CompleteNow, STATUS_INVALID_DEVICE_STATE},
                             STATUS_UNSUCCESSFUL},
                        Case{"pended, then completed", {Script::Pend, {}}, STATUS_SUCCESS}}) {
    SCOPED_TRACE(c.name);
    node_->SetScript(RequestKind::SubmitBrb, c.step);
    // Stays empty unless the request is pended. The call blocks this thread, so another one has to
    // complete the request.
    std::thread completer;
    if (c.step.script == Script::Pend) {
      completer = std::thread([&] {
        // Waits until the node really holds the BRB; completing earlier would find nothing to
        // complete.
        ASSERT_TRUE(node_->WaitHeld(1));
        EXPECT_TRUE(node_->CompleteHeld());
      });
    }
    EXPECT_EQ(L2CAPEnterActiveMode(&context_), c.expected);
    if (completer.joinable()) completer.join();
    EXPECT_EQ(node_->Brbs().back().address, kPhone);
  }
}

// A node lives as long as its device, and a call's audio submits hundreds
// of blocks a second: it keeps the latest of them, not all.
TEST_F(L2capTest, TheLowerDeviceKeepsOnlyItsLatestBlocks) {
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  const uint32_t before = node_->Received(RequestKind::SubmitBrb);
  // Ten more than the history holds, so the oldest must be dropped while the Received count still
  // includes them all.
  const size_t sent = LowerDevice::kBrbHistory + 10;
  for (size_t i = 0; i < sent; ++i) ASSERT_EQ(L2CAPEnterActiveMode(&context_), STATUS_SUCCESS);
  EXPECT_EQ(node_->Received(RequestKind::SubmitBrb) - before, sent);
  const auto brbs = node_->Brbs();
  ASSERT_EQ(brbs.size(), LowerDevice::kBrbHistory);
  EXPECT_EQ(brbs.back().type, bth::kBrbAclEnterActiveMode);
  EXPECT_EQ(brbs.back().address, kPhone);
}

// Covers the five-second limit for a BRB and for a control, which differ in the result: a
// cancelled BRB gives STATUS_UNSUCCESSFUL, a cancelled control STATUS_CANCELLED.
TEST_F(L2capTest, ARequestTheStackHoldsIsCancelledAfterFiveSeconds) {
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  // Kernel time moves only when the test advances it, so no real seconds pass and the limit can be
  // approached exactly.
  plat::kernel::ManualKernelClock clock;
  node_->SetScript(RequestKind::SubmitBrb, {Script::CompleteOnCancel, {}});
  std::atomic<bool> returned{false};
  // A plain variable is enough, as it is read only after the sending thread has been joined. The
  // flag is atomic because it is polled while that thread runs.
  kern::Status result = STATUS_SUCCESS;
  std::thread sender([&] {
    result = L2CAPEnterActiveMode(&context_);
    returned = true;
  });
  ASSERT_TRUE(node_->WaitHeld(1));
  // 4.9 seconds, just short of the limit.
  clock.Advance(4900ms);
  EXPECT_EQ(node_->HeldCount(), 1u);  // not cancelled before the limit
  // Time moves on in small steps until the call returns, so the test does not assume that one step
  // past the limit is enough.
  while (!returned.load()) {
    clock.Advance(50ms);
    std::this_thread::yield();
  }
  sender.join();
  EXPECT_EQ(result, STATUS_UNSUCCESSFUL);  // the cancelled BRB's status is not passed on
  EXPECT_EQ(node_->HeldCount(), 0u);

  // A control held the same way passes the stack's status on.
  node_->SetScript(RequestKind::LocalInfo, {Script::CompleteOnCancel, {}});
  // Must be cleared before the second thread starts, or the loop below would end before the clock
  // has moved.
  returned = false;
  uint8_t info[bth::local_info::kSize];
  std::thread control([&] {
    result = L2CAPSendIoctl(&context_, bth::kIoctlGetLocalInfo, nullptr, 0, info, sizeof(info), 0);
    returned = true;
  });
  ASSERT_TRUE(node_->WaitHeld(1));
  while (!returned.load()) {
    clock.Advance(1s);
    std::this_thread::yield();
  }
  control.join();
  EXPECT_EQ(result, STATUS_CANCELLED);
}

// One BRB is held while a second thread closes the context. The close has to turn new requests
// away at once, yet return only when the held one is done, or the context would go away under its
// sender.
TEST_F(L2capTest, CloseRefusesNewRequestsAndWaitsForThoseInFlight) {
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  node_->SetScript(RequestKind::SubmitBrb, {Script::Pend, {}});
  std::thread sender([&] { EXPECT_EQ(L2CAPEnterActiveMode(&context_), STATUS_SUCCESS); });
  ASSERT_TRUE(node_->WaitHeld(1));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    L2CAPUninitialize(&context_);
    closed = true;
  });
  // This event shows that the close has begun. Without the wait, the checks below could run before
  // the closing thread did.
  ASSERT_EQ(kern::WaitForSingleObject(context_.closing, 10s), kern::STATUS_WAIT_0);
  EXPECT_FALSE(context_.drained.IsSignalled());
  EXPECT_FALSE(closed.load());

  // Started after close began: refused without reaching the stack.
  uint32_t before = node_->Received(RequestKind::SubmitBrb);
  // Filled in by hand, so that the refusal can come only from the submit itself and not from an
  // earlier step.
  bth::Brb brb{};
  brb.header.type = bth::kBrbAclEnterActiveMode;
  EXPECT_EQ(L2CAPSubmitBrb(&context_, &brb), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(node_->Received(RequestKind::SubmitBrb), before);

  // Completing the BRB lets the sender finish, with success although the close had begun, and that
  // in turn lets the close return.
  EXPECT_TRUE(node_->CompleteHeld());
  sender.join();
  closer.join();
  EXPECT_TRUE(closed.load());
}

// A context without its signature gives STATUS_INVALID_PARAMETER in every call. Once the context
// is valid, the bad arguments follow one at a time.
TEST_F(L2capTest, ArgumentsAndContextsAreChecked) {
  L2CAP_CONTEXT blank;
  EXPECT_FALSE(L2CAPValidateContext(nullptr));
  EXPECT_FALSE(L2CAPValidateContext(&blank));
  EXPECT_EQ(L2CAPInitialize(nullptr, device_, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(L2CAPInitialize(&blank, nullptr, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(L2CAPSendIoctl(&blank, 1, nullptr, 0, nullptr, 0, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(L2CAPAcquireRequest(&blank), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(L2CAPEnterActiveMode(&blank), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  uint8_t byte = 0;
  // A pointer with length 0 is refused for the input and for the output, with a different status
  // from that for control code 0.
  EXPECT_EQ(L2CAPSendIoctl(&context_, 1, &byte, 0, nullptr, 0, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(L2CAPSendIoctl(&context_, 1, nullptr, 0, &byte, 0, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(L2CAPSendIoctl(&context_, 0, nullptr, 0, nullptr, 0, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(node_->Received(plat::bt_lower::RequestKind::Other), 0u) << "nothing refused was sent";
  EXPECT_EQ(L2CAPSubmitBrb(&context_, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(L2CAPQueryInterface(&context_, bth::kSdpNodeInterface, nullptr, 216, 0x100, nullptr),
            STATUS_INVALID_PARAMETER);
  // The size given, 100, is below the 216 bytes of this interface, so the query is refused as a
  // bad argument. With the right size but an unknown GUID it is STATUS_NOT_SUPPORTED.
  bth::SdpNodeInterface small{};
  EXPECT_EQ(L2CAPQueryInterface(&context_, bth::kSdpNodeInterface, &small, 100, 0x100, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(L2CAPQueryInterface(&context_, plat::Guid{1, 2, 3, {}}, &small, 216, 1, nullptr),
            STATUS_NOT_SUPPORTED);
}

// Removes the middle one of three registrations, which exercises the relinking as well as the
// events, and leaves two for the close.
TEST_F(L2capTest, RemovingARegistrationSignalsItsEventsAndCloseDrainsTheRest) {
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  // The first event starts out signalled, so that the removal's clearing of it can be seen.
  kern::Event cleared(kern::EventType::Notification, true), signalled;
  int key_a = 0, key_b = 0, key_c = 0;
  // Each entry is pushed to the front, so adding c, b, a gives the list a, b, c, with index 0 for
  // a.
  for (int* key : {&key_c, &key_b, &key_a}) {
    // Entries come from the pool with the registration tag because removal and close free them;
    // one on the stack would not do.
    auto* entry = kern::PoolNew<L2capRegistration>(kern::PoolType::NonPaged, kRegistrationTag);
    ASSERT_NE(entry, nullptr);
    entry->key = key;
    entry->next = context_.registrations;
    context_.registrations = entry;
  }
  context_.registrations->next->clear_event = &cleared;
  context_.registrations->next->signal_event = &signalled;
  EXPECT_EQ(L2CAPGetRegistrationCount(context_.registrations), 3u);
  EXPECT_EQ(L2CAPGetRegistrationCount(nullptr), 0u);
  EXPECT_EQ(L2CAPGetRegistrationByIndex(context_.registrations, 2)->key, &key_c);
  EXPECT_EQ(L2CAPGetRegistrationByIndex(context_.registrations, 3), nullptr);

  EXPECT_EQ(L2CAPRemoveRegistration(&context_, &context_.registrations, &key_b), STATUS_SUCCESS);
  EXPECT_FALSE(cleared.IsSignalled());
  EXPECT_TRUE(signalled.IsSignalled());
  EXPECT_EQ(L2CAPGetRegistrationCount(context_.registrations), 2u);
  // With b gone, c moves from index 2 to index 1.
  EXPECT_EQ(L2CAPGetRegistrationByIndex(context_.registrations, 1)->key, &key_c);
  EXPECT_EQ(L2CAPRemoveRegistration(&context_, nullptr, &key_a), STATUS_INVALID_PARAMETER);
  // The other two go with close (the pool account checks it).
}

// Stands in for the SCO manager's start. The owner points to the status to return, so a case
// chooses success or failure without globals. On success the same pointer serves as the manager's
// context; it only has to be not null, as the fake stop never looks into it.
kern::Status FakeScoInit(void* owner, kern::DeviceObject*, L2CAP_CONTEXT*, ScoMgrContext** out) {
  auto* result = static_cast<kern::Status*>(owner);
  if (NtSuccess(*result)) *out = reinterpret_cast<ScoMgrContext*>(owner);
  return *result;
}
// Global because the stop function gets no owner pointer through which to count.
std::atomic<int> g_sco_uninits{0};
kern::Status FakeScoUninit(ScoMgrContext*) {
  ++g_sco_uninits;
  return STATUS_SUCCESS;
}

// Mask 3 has only the two low bits and starts nothing, although the fake would succeed; mask 12
// has only the two above them and starts the manager. A failed start becomes the result of
// initialising and is not matched by a stop.
TEST_F(L2capTest, TheScoManagerStartsOnlyForAMaskWithoutTheLowBits) {
  struct Case {
    const char* name;
    uint16_t mask;
    kern::Status start_result;
    kern::Status expected;
    uint8_t started;
    int uninits;
  };
  for (const Case& c : {Case{"audio gateway", 3, STATUS_SUCCESS, STATUS_SUCCESS, 0, 0},
                        Case{"hands-free", 12, STATUS_SUCCESS, STATUS_SUCCESS, 1, 1},
                        Case{"hands-free, start fails", 12, STATUS_INSUFFICIENT_RESOURCES,
                             STATUS_INSUFFICIENT_RESOURCES, 0, 0}}) {
    SCOPED_TRACE(c.name);
    g_sco_uninits = 0;
    kern::Status start_result = c.start_result;
    ScoManagerStart sco{c.mask, &start_result, &FakeScoInit, &FakeScoUninit};
    EXPECT_EQ(Init(0, &sco), c.expected);
    EXPECT_EQ(context_.sco_manager_started, c.started);
    L2CAPUninitialize(&context_);
    EXPECT_EQ(g_sco_uninits.load(), c.uninits);
    // The close sets the stopping flag only where a manager had been started. The last case
    // follows one that left it at 1 and expects 0, so the flag must not carry over into the next
    // initialisation.
    EXPECT_EQ(context_.stopping, c.started);
  }
}

// First stops with nothing in progress, then with two operations counted, where the stop must wait
// for both.
TEST_F(L2capTest, StoppingWaitsForCountedOperationsAndCountsNoNewOnes) {
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  L2CAPStopOperations(&context_);  // none in progress: returns at once
  EXPECT_FALSE(L2CAPEnterOperation(&context_));
  // The first stop left the flag set, which refuses new operations; it is cleared by hand so that
  // the next two can enter.
  context_.stopping = 0;

  ASSERT_TRUE(L2CAPEnterOperation(&context_));
  ASSERT_TRUE(L2CAPEnterOperation(&context_));
  EXPECT_EQ(context_.sco_operations, 2);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    L2CAPStopOperations(&context_);
    stopped = true;
  });
  // Each operation leaving while stopping signals the event, as the SCO manager does.
  for (int i = 0; i < 2; ++i) {
    // Waits until the stopping thread has set its flag. It is read under the operations lock, as
    // the other thread writes it.
    while (true) {
      kern::Irql previous, for_release;
      ASSERT_EQ(L2CAPAcquireLock(&context_, &previous, &for_release), STATUS_SUCCESS);
      bool is_stopping = context_.stopping != 0;
      context_.operations_lock.Release(for_release);
      if (is_stopping) break;
      std::this_thread::yield();
    }
    // At least one operation is still counted on both rounds: two on the first, one on the second.
    EXPECT_FALSE(stopped.load());
    L2CAPLeaveOperation(&context_);
    // Leaving lowers the count; setting the event is what wakes the stopping thread to look at the
    // count again.
    context_.operations_event.Set();
  }
  stopper.join();
  EXPECT_EQ(context_.sco_operations, 0);
  L2CAPLeaveOperation(&context_);  // an uncounted leave never goes below 0
  EXPECT_EQ(context_.sco_operations, 0);
}

// Two of these calls return nothing, so the trace is the only sign that they noticed the null
// context. Four calls must give four lines.
TEST_F(L2capTest, AMissingContextIsRefusedWithATrace) {
  plat::debug_output::Capture capture;
  driver_trace::SetLevel(driver_trace::kError);
  EXPECT_FALSE(L2CAPEnterOperation(nullptr));
  L2CAPLeaveOperation(nullptr);
  L2CAPStopOperations(nullptr);
  kern::Irql a, b;
  EXPECT_EQ(L2CAPAcquireLock(nullptr, &a, &b), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(capture.Count("without a context"), 4u);
  // The trace level is shared by the whole program, so it is set again for the tests that follow.
  driver_trace::SetLevel(driver_trace::kWarning);
}

}  // namespace
}  // namespace qev::lower_stack
