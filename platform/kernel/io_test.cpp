/*
 * Exercises device stacks, request completion, cancellation, the synchronous time limit and device
 * properties through two scripted drivers. A control sent to the upper device goes through
 * UpperPassDown to BottomDispatch, which completes it at once or parks it as the script in the
 * fixture's Bottom says. A parked request is finished either by CompleteParked or by CancelParked,
 * and completion then climbs back through the recorded completion routines. The drivers share
 * state with the tests through g_bottom and g_completions, so both must be set up before a request
 * is sent.
 */
#include "platform/kernel/io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/kernel/kernel_test_support.h"
#include "platform/os/clock.h"

namespace plat::kernel {
namespace {

using namespace std::chrono_literals;

// What the bottom driver of the test stack does with a request.
enum class Script { CompleteNow, Pend, CompleteOnCancel };

struct Bottom {
  Script script = Script::CompleteNow;
  Status status = STATUS_SUCCESS;
  uint32_t information = 0;
  // Whoever swaps this pointer out for null completes the request; that exchange is what keeps
  // cancel and normal completion from both doing it.
  std::atomic<Request*> parked{nullptr};
  std::atomic<int> cancels{0};
  std::vector<uint8_t> seen_input;
  void* seen_argument = nullptr;
};
// Dispatch and cancel routines are plain functions without a context argument, so they reach the
// fixture's state through this pointer, valid from SetUp to TearDown.
Bottom* g_bottom = nullptr;

void CancelParked(DeviceObject*, Request* request) {
  // The routine is entered with the cancel lock held and must give it back at the level saved in
  // the request, here before completion code runs.
  ReleaseCancelLock(request->cancel_irql);
  Request* expected = request;
  // If CompleteParked took the request first, the exchange fails and this routine leaves the
  // request alone.
  if (g_bottom->parked.compare_exchange_strong(expected, nullptr)) {
    // Counted before completing, so a sender woken by the completion already sees the new count.
    ++g_bottom->cancels;
    request->io_status = {STATUS_CANCELLED, 0};
    CompleteRequest(request);
  }
}

Status BottomDispatch(DeviceObject*, Request* request) {
  StackLocation* location = CurrentLocation(request);
  if (location->major == Major::DeviceControl && request->system_buffer != nullptr) {
    const uint8_t* in = static_cast<const uint8_t*>(request->system_buffer);
    // The system buffer carries input and output in turn, so the input is saved before the fill
    // overwrites it.
    g_bottom->seen_input.assign(in, in + location->device_control.input_length);
    std::memset(request->system_buffer, 0xAB, location->device_control.output_length);
  }
  g_bottom->seen_argument = location->arguments[0];
  if (g_bottom->script == Script::CompleteNow) {
    request->io_status = {g_bottom->status, g_bottom->information};
    Status status = g_bottom->status;
    // The request is not touched after this call; the return value was read beforehand.
    CompleteRequest(request);
    return status;
  }
  // Must come before the pointer is published below: with the Pend script the test thread may
  // complete the request as soon as it sees it parked.
  MarkPending(request);
  g_bottom->parked = request;
  if (g_bottom->script == Script::CompleteOnCancel) SetCancelRoutine(request, &CancelParked);
  return STATUS_PENDING;
}

// Completes the parked request from the test's side.
void CompleteParked(Status status, uint32_t information) {
  // Taking the pointer first makes a later CancelParked find null and do nothing.
  Request* request = g_bottom->parked.exchange(nullptr);
  ASSERT_NE(request, nullptr);
  SetCancelRoutine(request, nullptr);
  request->io_status = {status, information};
  CompleteRequest(request);
}

// Names passed as completion contexts, in the order the routines ran; this shows which driver saw
// the completion first.
std::vector<std::string> g_completions;

Status UpperPassDown(DeviceObject* device, Request* request);
// Returning success lets the completion walk go on to the next routine up.
Status RecordCompletion(DeviceObject* device, Request* request, void* context) {
  g_completions.push_back(static_cast<const char*>(context));
  EXPECT_NE(device, nullptr);
  // Carries the pending mark up one level; without it the sender's routine would not see that a
  // driver below returned pending.
  if (request->pending_returned) MarkPending(request);
  return STATUS_SUCCESS;
}
// Stops the walk, so the request stays with the test, which frees it. The event to signal is taken
// from driver_context[0], which the sender must fill in before the call.
Status KeepRequest(DeviceObject*, Request* request, void* context) {
  g_completions.push_back(static_cast<const char*>(context));
  static_cast<Event*>(request->driver_context[0])->Set();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Builds a two-device stack, upper above bottom, for each test. The upper driver handles only
// DeviceControl, so internal controls are sent to the bottom device directly.
class IoTest : public testing::PoolAccountTest {
 protected:
  // Sends a built control and waits for it; the sender's event is signalled
  // by then whatever the driver did.
  static Status SendControl(DeviceObject* device, uint32_t code, void* input, uint32_t input_length,
                            void* output, uint32_t output_length, bool internal,
                            IoStatusBlock* status) {
    // The request refers to this local event and to the caller's status block, so the wait has to
    // end before this frame does.
    Event done;
    Request* request = BuildDeviceControl(code, device, input, input_length, output, output_length,
                                          internal, &done, status);
    EXPECT_NE(request, nullptr);
    Status result = CallDriverAndWait(device, request, done);
    FreeRequest(request);
    EXPECT_TRUE(done.IsSignalled());
    return result;
  }

  void SetUp() override {
    g_bottom = &bottom_;
    g_completions.clear();
    bottom_driver_.Dispatch(Major::DeviceControl) = &BottomDispatch;
    bottom_driver_.Dispatch(Major::InternalDeviceControl) = &BottomDispatch;
    upper_driver_.Dispatch(Major::DeviceControl) = &UpperPassDown;
    ASSERT_EQ(CreateDevice(&bottom_driver_, 0, &bottom_device_), STATUS_SUCCESS);
    // The 16 is the extension size in bytes; the first test reads the last one, index 15.
    ASSERT_EQ(CreateDevice(&upper_driver_, 16, &upper_device_), STATUS_SUCCESS);
    EXPECT_EQ(AttachDeviceToStack(upper_device_, bottom_device_), bottom_device_);
  }
  void TearDown() override {
    // Takes the lower device and unlinks what is attached above it; this is done before either
    // device is deleted.
    DetachDevice(bottom_device_);
    DeleteDevice(upper_device_);
    DeleteDevice(bottom_device_);
    g_bottom = nullptr;
    PoolAccountTest::TearDown();
  }

  Bottom bottom_;
  DriverObject bottom_driver_{L"bottom"};
  DriverObject upper_driver_{L"upper"};
  DeviceObject* bottom_device_ = nullptr;
  DeviceObject* upper_device_ = nullptr;
};

Status UpperPassDown(DeviceObject* device, Request* request) {
  // The bottom driver reads its parameters from its own stack location, so they are copied down
  // before the call.
  CopyCurrentToNext(request);
  // The routine is expected whatever the outcome: the buffered test finds "upper" recorded for
  // success, warning and error alike.
  SetCompletionRoutine(request, &RecordCompletion, const_cast<char*>("upper"), true, true, true);
  return CallDriver(device->lower_device, request);
}

TEST_F(IoTest, StacksLinkDevicesAndCountReferences) {
  // One stack location for each device: upper and bottom.
  EXPECT_EQ(upper_device_->stack_size, 2);
  EXPECT_EQ(AttachedDevice(bottom_device_), upper_device_);
  EXPECT_EQ(static_cast<uint8_t*>(upper_device_->extension)[15], 0);
  DeviceObject* lower = ReferencedLowerDevice(upper_device_);
  EXPECT_EQ(lower, bottom_device_);
  // The count includes the reference just taken by ReferencedLowerDevice, which the next line
  // gives back.
  EXPECT_EQ(bottom_device_->references.load(), 2);
  DereferenceDevice(lower);
  EXPECT_EQ(ReferencedLowerDevice(bottom_device_), nullptr);
}

TEST_F(IoTest, BufferedControlCopiesInputAndAtMostTheOutputLengthBack) {
  // `copied` is the smaller of `information` and the 8 bytes offered, or 0 for an error status. A
  // claim of 64 therefore gives 8, and a claim of 4 gives 4.
  struct Case {
    const char* name;
    uint32_t information;
    Status status;
    size_t copied;
  };
  for (const Case& c : {Case{"exact", 4, STATUS_SUCCESS, 4},
                        Case{"claims more than the buffer", 64, STATUS_SUCCESS, 8},
                        Case{"warning still copies", 8, STATUS_BUFFER_OVERFLOW, 8},
                        Case{"error copies nothing", 8, STATUS_INVALID_PARAMETER, 0}}) {
    SCOPED_TRACE(c.name);
    g_completions.clear();
    bottom_.script = Script::CompleteNow;
    bottom_.status = c.status;
    bottom_.information = c.information;
    uint8_t input[3] = {1, 2, 3};
    // Only 8 of the 12 bytes are offered to the driver; the last four must stay 0 and reveal a
    // copy that runs too far.
    uint8_t output[12] = {};
    IoStatusBlock status;
    EXPECT_EQ(SendControl(upper_device_, 0x410000, input, 3, output, 8, false, &status), c.status);
    EXPECT_EQ(status.status, c.status);
    // The sender sees the driver's own figure, 64 in the second case, even though only 8 bytes
    // came back.
    EXPECT_EQ(status.information, c.information);
    EXPECT_EQ(bottom_.seen_input, (std::vector<uint8_t>{1, 2, 3}));
    for (size_t i = 0; i < sizeof(output); ++i) {
      EXPECT_EQ(output[i], i < c.copied ? 0xAB : 0) << i;
    }
    EXPECT_EQ(g_completions, std::vector<std::string>{"upper"});
  }
}

TEST_F(IoTest, MethodNeitherPassesTheInputPointerAsTheFirstArgument) {
  uint8_t block[8] = {};
  IoStatusBlock status;
  // The low two bits of a control code choose the transfer method: 3 is "neither", while the 0 in
  // 0x410000 is "buffered". With "neither" the driver must see the caller's pointer itself, not a
  // copy.
  EXPECT_EQ(SendControl(bottom_device_, 0x410003, block, 0, nullptr, 0, true, &status),
            STATUS_SUCCESS);
  EXPECT_EQ(bottom_.seen_argument, block);
}

TEST_F(IoTest, MoreProcessingRequiredStopsTheWalkAndTheSenderKeepsTheRequest) {
  bottom_.script = Script::Pend;
  Event done;
  Request* request = AllocateRequest(upper_device_->stack_size);
  ASSERT_NE(request, nullptr);
  request->driver_context[0] = &done;
  // The sender has no location of its own; the next one is what the upper driver will see as
  // current.
  StackLocation* next = NextLocation(request);
  next->major = Major::DeviceControl;
  SetCompletionRoutine(request, &KeepRequest, const_cast<char*>("sender"), true, true, true);
  EXPECT_EQ(CallDriver(upper_device_, request), STATUS_PENDING);
  EXPECT_TRUE(g_completions.empty());
  CompleteParked(STATUS_UNSUCCESSFUL, 0);
  EXPECT_TRUE(done.IsSignalled());
  // Completion runs from the bottom of the stack upward, so the upper driver's routine comes
  // before the sender's.
  EXPECT_EQ(g_completions, (std::vector<std::string>{"upper", "sender"}));
  EXPECT_TRUE(request->pending_returned);
  // The request can still be read here because KeepRequest stopped the walk.
  EXPECT_EQ(request->io_status.status, STATUS_UNSUCCESSFUL);
  FreeRequest(request);
}

TEST_F(IoTest, CancellingAPendingRequestCompletesItOnce) {
  bottom_.script = Script::CompleteOnCancel;
  Event done;
  IoStatusBlock status;
  Request* request =
      BuildDeviceControl(0x410000, upper_device_, nullptr, 0, nullptr, 0, false, &done, &status);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(CallDriver(upper_device_, request), STATUS_PENDING);
  EXPECT_FALSE(done.IsSignalled());
  EXPECT_TRUE(CancelRequest(request));
  EXPECT_FALSE(CancelRequest(request));  // the routine was used up
  EXPECT_EQ(bottom_.cancels.load(), 1);
  EXPECT_TRUE(done.IsSignalled());
  EXPECT_EQ(status.status, STATUS_CANCELLED);
  EXPECT_TRUE(request->cancel.load());
  FreeRequest(request);
}

TEST_F(IoTest, ASynchronousRequestHeldTooLongIsCancelledAfterTheLimit) {
  {
    // The inner block ends this scale before the timed part below begins.
    ScopedWaitScale production(100);
    EXPECT_EQ(SynchronousRequestLimit(), 5s);
  }
  ManualKernelClock clock;
  for (Script script : {Script::CompleteOnCancel, Script::Pend}) {
    SCOPED_TRACE(script == Script::Pend ? "completed late" : "completed on cancel");
    bottom_.script = script;
    bottom_.cancels = 0;
    Event done;
    IoStatusBlock status;
    Request* request =
        BuildDeviceControl(0x410000, upper_device_, nullptr, 0, nullptr, 0, false, &done, &status);
    ASSERT_NE(request, nullptr);
    std::atomic<bool> returned{false};
    // CallDriverAndWait blocks until completion, so it runs on its own thread while this one moves
    // the clock.
    std::thread sender([&] {
      EXPECT_EQ(CallDriverAndWait(upper_device_, request, done), STATUS_PENDING);
      returned = true;
    });
    // 4.9 s of kernel time: nothing is cancelled yet.
    while (bottom_.parked.load() == nullptr) std::this_thread::yield();
    clock.Advance(4900ms);
    EXPECT_EQ(bottom_.cancels.load(), 0);
    EXPECT_FALSE(returned.load());
    if (script == Script::CompleteOnCancel) {
      // The sender may begin its wait only after the 4.9 s step, which would put its deadline
      // later. Small steps until it returns work in both cases.
      while (!returned.load()) {
        clock.Advance(100ms);
        std::this_thread::yield();
      }
      EXPECT_EQ(bottom_.cancels.load(), 1);
      EXPECT_EQ(status.status, STATUS_CANCELLED);
    } else {
      // The driver sets no cancel routine: after the limit the sender waits
      // on without one until the driver completes.
      clock.Advance(10s);
      EXPECT_FALSE(returned.load());
      CompleteParked(STATUS_SUCCESS, 0);
    }
    // The sender still uses the request and the locals until it ends, so the join comes before the
    // free.
    sender.join();
    FreeRequest(request);
  }
}

TEST(IoDeathTest, CompletingARequestTwiceStopsTheProcess) {
  // The threadsafe style runs the statement in a freshly started process, which suits a program
  // that may already have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Request* request = AllocateRequest(1);
        CompleteRequest(request);
        CompleteRequest(request);
      },
      "completed twice");
}

TEST_F(IoTest, NodePropertiesAnswerSizeQueriesAndTypedPropertiesAreKept) {
  SetNodeProperty(bottom_device_, DeviceProperty::CompatibleIds, {u"AB", u"C"});
  uint32_t size = 0;
  EXPECT_EQ(GetDeviceProperty(bottom_device_, DeviceProperty::CompatibleIds, 0, nullptr, &size),
            STATUS_BUFFER_TOO_SMALL);
  // Six units of two bytes: A, B, 0, C, 0 and the closing 0.
  EXPECT_EQ(size, 12u);  // "AB\0C\0\0" in UTF-16
  char16_t ids[7] = {};
  EXPECT_EQ(
      GetDeviceProperty(bottom_device_, DeviceProperty::CompatibleIds, sizeof(ids), ids, &size),
      STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(ids, 7), std::u16string(u"AB\0C\0\0\0", 7));  // the rest untouched
  // This property was never set on the node, which is reported differently from a buffer that is
  // too small.
  EXPECT_EQ(GetDeviceProperty(bottom_device_, DeviceProperty::DeviceDescription, 0, nullptr, &size),
            STATUS_INVALID_PARAMETER_2);

  DevicePropertyKey key{plat::Guid{1, 2, 3, {}}, 4};
  EXPECT_TRUE(DevicePropertyData(bottom_device_, key).empty());
  const char16_t text[] = u"Hi";
  EXPECT_EQ(SetDevicePropertyData(bottom_device_, key, kPropertyTypeString, text, sizeof(text)),
            STATUS_SUCCESS);
  // Six bytes: two letters and the terminator, since the size passed in counts it.
  EXPECT_EQ(DevicePropertyData(bottom_device_, key).size(), sizeof(text));
}

}  // namespace
}  // namespace plat::kernel
