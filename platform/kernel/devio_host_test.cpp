/*
 * Exercises DevioHost from both ends: the tests act as user mode through devio calls on a handle,
 * while a scripted driver under the host records what arrives and answers from its settings. The
 * fixture stacks the two and opens one handle before a test body runs. Ordinary controls, reads
 * and writes finish on the caller's thread, so the driver's record can be read once the call
 * returns. Controls with kPark wait in a queue until CompleteOldest or a cancel takes them. The
 * cancel lock guards that queue; the other driver fields have no lock, so tests set them before
 * the call that uses them.
 */
#include "platform/kernel/devio_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <thread>

#include "platform/kernel/kernel_test_support.h"

namespace plat::kernel {
namespace {

constexpr const wchar_t* kName = L"\\\\.\\HostedTest0";

// Control codes of the test driver (device type 0x22, any access).
constexpr uint32_t Code(uint32_t function, uint32_t method) {
  // The low two bits carry the transfer method that the host switches on, with the function number
  // above them: Code(0x902, 0) is 0x220000 | 0x2408 = 0x222408, and method 3 with function 0x901
  // gives 0x222407.
  return 0x220000u | function << 2 | method;
}
constexpr uint32_t kEchoFunction = 0x901;   // completes at once with the script's result
constexpr uint32_t kPark = Code(0x902, 0);  // parks until the test or a cancel completes it

// The driver under the host: records what reaches it and answers as the
// test's script says. Parked requests change only under the cancel lock.
struct TestDriver {
  Status create_status = STATUS_SUCCESS;
  Status status = STATUS_SUCCESS;
  uintptr_t information = 0;
  std::vector<uint8_t> reply;  // written into the output the method gives

  // The last request seen.
  Major major = Major::Create;
  uint32_t code = 0;
  uint32_t input_length = 0;
  uint32_t output_length = 0;
  uint32_t transfer_length = 0;
  std::vector<uint8_t> input;      // the input bytes where the transfer method put them
  const void* argument = nullptr;  // arguments[0]
  void* user_buffer = nullptr;
  std::vector<Major> opens_and_closes;

  std::deque<Request*> parked;  // under the cancel lock
};

// The device extension holds just a pointer to the fixture's TestDriver, so the driver's state
// lives in the test object and stays readable after the device is deleted.
TestDriver* DriverOf(DeviceObject* device) { return *static_cast<TestDriver**>(device->extension); }

// The status block has to be filled before CompleteRequest, since the host's completion routine
// reads it there. The result comes from the parameter, not from the request, which may already be
// freed by then.
Status Finish(Request* request, Status status, uintptr_t information) {
  request->io_status = {status, information};
  CompleteRequest(request);
  return status;
}

// Entered with the cancel lock held, which it must release with the level saved in the request.
// The request leaves the queue before the release, so CompleteOldest can't pick it up as well;
// completion runs after the release because it calls into the host and the caller's callback.
void CancelParked(DeviceObject* device, Request* request) {
  auto& parked = DriverOf(device)->parked;
  std::erase(parked, request);
  ReleaseCancelLock(request->cancel_irql);
  Finish(request, STATUS_CANCELLED, 0);
}

Status Park(TestDriver* driver, Request* request) {
  Irql old = AcquireCancelLock();
  // A cancel that came before the driver had the request leaves only this flag, set by the host
  // before CallDriver. Without the check the request would park with no further cancel to end it.
  if (request->cancel.load()) {
    ReleaseCancelLock(old);
    return Finish(request, STATUS_CANCELLED, 0);
  }
  // Marking, cancel routine and queue entry all happen under one hold of the lock. Once it is
  // released another thread may complete the request, so nothing here touches it afterwards.
  MarkPending(request);
  SetCancelRoutine(request, &CancelParked);
  driver->parked.push_back(request);
  ReleaseCancelLock(old);
  return STATUS_PENDING;
}

// The driver's own side completes its oldest parked request with `bytes`;
// false when none is parked (a cancel took it).
bool CompleteOldest(TestDriver* driver, const std::vector<uint8_t>& bytes) {
  Irql old = AcquireCancelLock();
  if (driver->parked.empty()) {
    ReleaseCancelLock(old);
    return false;
  }
  Request* request = driver->parked.front();
  driver->parked.pop_front();
  // With the routine cleared and the entry gone under the lock, a later cancel can't complete this
  // request too, and the copy and completion can run unlocked. The bytes must fit the system
  // buffer, which is 16 bytes for a request made through Pending.
  SetCancelRoutine(request, nullptr);
  ReleaseCancelLock(old);
  std::memcpy(request->system_buffer, bytes.data(), bytes.size());
  Finish(request, STATUS_SUCCESS, bytes.size());
  return true;
}

// Serves the three requests of a handle's life and notes their order. Only a Create can be
// refused, through create_status; Cleanup and Close succeed whatever the script says.
Status OpenClose(DeviceObject* device, Request* request) {
  TestDriver* driver = DriverOf(device);
  const Major major = CurrentLocation(request)->major;
  driver->opens_and_closes.push_back(major);
  return Finish(request, major == Major::Create ? driver->create_status : STATUS_SUCCESS, 0);
}

Status Answer(DeviceObject* device, Request* request) {
  TestDriver* driver = DriverOf(device);
  StackLocation* location = CurrentLocation(request);
  driver->major = location->major;
  if (location->major == Major::DeviceControl) {
    driver->code = location->device_control.code;
    driver->input_length = location->device_control.input_length;
    driver->output_length = location->device_control.output_length;
    // A parked control returns before its buffers are recorded, so argument, user_buffer and input
    // keep the values of an earlier request.
    if (driver->code == kPark) return Park(driver, request);
  } else {
    driver->transfer_length = location->read_write.length;
  }
  driver->argument = location->arguments[0];
  driver->user_buffer = request->user_buffer;
  const uint32_t in = location->major == Major::Write           ? driver->transfer_length
                      : location->major == Major::DeviceControl ? driver->input_length
                                                                : 0;
  // The input lies in the system buffer, or for METHOD_NEITHER at the argument.
  const auto* input = static_cast<const uint8_t*>(
      request->system_buffer != nullptr ? request->system_buffer : driver->argument);
  // Copied before the reply is written, because both use the same system buffer and the reply
  // would overwrite the input. A null address, as with no buffers at all, gives an empty range.
  driver->input.assign(input, input == nullptr ? input : input + in);
  void* out = request->system_buffer != nullptr ? request->system_buffer : request->user_buffer;
  // The reply is written even when the scripted status is an error, so a test can see that the
  // host holds it back. Writes are left out: their buffer holds the caller's data and may be
  // shorter than the reply.
  if (out != nullptr && location->major != Major::Write) {
    std::memcpy(out, driver->reply.data(), driver->reply.size());
  }
  return Finish(request, driver->status, driver->information);
}

class DevioHostTest : public testing::PoolAccountTest {
 protected:
  void SetUp() override {
    for (Major major : {Major::Create, Major::Cleanup, Major::Close}) {
      driver_object_.Dispatch(major) = &OpenClose;
    }
    for (Major major : {Major::DeviceControl, Major::Read, Major::Write}) {
      driver_object_.Dispatch(major) = &Answer;
    }
    ASSERT_EQ(CreateDevice(&driver_object_, sizeof(TestDriver*), &device_), STATUS_SUCCESS);
    *static_cast<TestDriver**>(device_->extension) = &driver_;
    // The extension must already point at driver_ here, as opening the handle below sends a Create
    // that OpenClose records. Tests therefore start with one Create in opens_and_closes.
    host_ = DevioHost::Create(device_);
    ASSERT_EQ(devio::RegisterDevice(kName, host_), 0u);
    ASSERT_EQ(
        devio::CreateFile(kName, devio::kGenericRead | devio::kGenericWrite, 0, true, &handle_),
        0u);
  }
  void TearDown() override {
    // Closing comes first because it cancels what a test left pending; only then must the host's
    // table be empty. A test that closes the handle itself sets handle_ to 0 to skip this.
    if (handle_ != 0) devio::CloseHandle(handle_);
    EXPECT_EQ(host_->InFlight(), 0u);
    devio::UnregisterDevice(kName);
    DeleteDevice(device_);  // once only: a test may have deleted it
    host_.reset();
    PoolAccountTest::TearDown();
  }

  // An overlapped request with its record, event and completion count.
  struct Pending {
    plat::Event event;
    devio::Overlapped overlapped;
    std::atomic<int> completions{0};
    std::atomic<uint32_t> error{0};
    std::vector<uint8_t> output = std::vector<uint8_t>(16, 0);
    Pending() {
      overlapped.event = &event;
      // The callback captures this object, so a Pending must outlive its request. It may run on
      // the thread that completes the request, hence the atomics.
      overlapped.callback = [this](uint32_t e, uint32_t) {
        error = e;
        ++completions;
      };
    }
  };
  // Sends a kPark control with 16 bytes of output room. ERROR_IO_PENDING means that the driver has
  // queued it; a request cancelled beforehand ends within the call instead.
  uint32_t Park(Pending& p) {
    return devio::DeviceIoControl(handle_, kPark, nullptr, 0, p.output.data(),
                                  static_cast<uint32_t>(p.output.size()), nullptr, &p.overlapped);
  }
  // Counts what the driver still holds, whereas InFlight counts what the host has not yet seen
  // completed.
  size_t ParkedCount() {
    Irql old = AcquireCancelLock();
    size_t count = driver_.parked.size();
    ReleaseCancelLock(old);
    return count;
  }

  TestDriver driver_;
  DriverObject driver_object_{L"\\Driver\\HostedTest"};
  DeviceObject* device_ = nullptr;
  std::shared_ptr<DevioHost> host_;
  devio::Handle handle_ = 0;
};

TEST_F(DevioHostTest, ControlsCarryTheirBuffersByTransferMethod) {
  struct Case {
    const char* name;
    uint32_t method;
    uint32_t input;
    uint32_t output;
    Status status;
    uintptr_t information;
    uint32_t error;
    uint32_t bytes;  // what the caller is told and finds in its buffer
  };
  const Case cases[] = {
      {"buffered, output", 0, 0, 8, STATUS_SUCCESS, 8, ERROR_SUCCESS, 8},
      {"buffered, input larger than output", 0, 12, 4, STATUS_SUCCESS, 4, ERROR_SUCCESS, 4},
      {"buffered, a count beyond the output is cut", 0, 2, 6, STATUS_SUCCESS, 9, ERROR_SUCCESS, 6},
      {"buffered, no buffers", 0, 0, 0, STATUS_SUCCESS, 0, ERROR_SUCCESS, 0},
      {"buffered, a warning keeps its data", 0, 0, 8, STATUS_BUFFER_OVERFLOW, 3, ERROR_MORE_DATA,
       3},
      {"buffered, an error returns nothing", 0, 4, 8, STATUS_BUFFER_TOO_SMALL, 8,
       ERROR_INSUFFICIENT_BUFFER, 0},
      {"in-direct", 1, 5, 8, STATUS_SUCCESS, 8, ERROR_SUCCESS, 8},
      {"out-direct", 2, 5, 8, STATUS_SUCCESS, 7, ERROR_SUCCESS, 7},
      {"neither", 3, 5, 8, STATUS_SUCCESS, 8, ERROR_SUCCESS, 8},
      {"neither, an error returns nothing", 3, 5, 8, STATUS_INVALID_PARAMETER, 8,
       ERROR_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.status = c.status;
    driver_.information = c.information;
    driver_.reply = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    // Only ever shortens the eight bytes, as no case asks for more output. The driver copies the
    // whole reply, so it must fit the room the host provides.
    driver_.reply.resize(c.output);
    std::vector<uint8_t> input(c.input);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(0x10 + i);
    std::vector<uint8_t> output(c.output + 1, 0xEE);  // one byte beyond the given length
    const uint32_t code = Code(kEchoFunction, c.method);
    // Starts at a value that no case expects, so a count that is never written shows up.
    uint32_t bytes = 99;
    EXPECT_EQ(devio::DeviceIoControl(handle_, code, input.data(), c.input, output.data(), c.output,
                                     &bytes, nullptr),
              c.error);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(driver_.major, Major::DeviceControl);
    EXPECT_EQ(driver_.code, code);
    EXPECT_EQ(driver_.input_length, c.input);
    EXPECT_EQ(driver_.output_length, c.output);
    EXPECT_EQ(driver_.input, input);
    // Only METHOD_NEITHER hands the driver the buffers' addresses.
    EXPECT_EQ(driver_.argument != nullptr, c.method == 3);
    // Holds because both cases with method 3 have input and output; for a zero length the host
    // passes a null address.
    EXPECT_EQ(driver_.user_buffer != nullptr, c.method == 3);
    for (uint32_t i = 0; i < c.bytes; ++i) EXPECT_EQ(output[i], 0xA1 + i) << i;
    // Covers the tail past the reported count as well as the guard byte. In the out-direct case
    // the driver writes 8 bytes but reports 7, so output[7] must still be 0xEE.
    for (size_t i = c.bytes; i < output.size(); ++i) EXPECT_EQ(output[i], 0xEE) << i;
  }
}

TEST_F(DevioHostTest, ReadsAndWritesCarryTheirLengthAndData) {
  driver_.reply = {1, 2, 3, 4, 5};
  driver_.information = 5;
  std::vector<uint8_t> buffer(8, 0);
  uint32_t bytes = 0;
  EXPECT_EQ(devio::ReadFile(handle_, buffer.data(), 8, &bytes, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(driver_.major, Major::Read);
  EXPECT_EQ(driver_.transfer_length, 8u);
  EXPECT_EQ(bytes, 5u);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));

  const std::vector<uint8_t> message = {9, 8, 7};
  // The script still holds a five-byte reply, but Answer ignores it for writes; the reported 10 is
  // cut to the 3 bytes sent.
  driver_.information = 10;  // a write reports at most what it was given
  EXPECT_EQ(devio::WriteFile(handle_, message.data(), 3, &bytes, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(driver_.major, Major::Write);
  EXPECT_EQ(driver_.transfer_length, 3u);
  EXPECT_EQ(driver_.input, message);
  EXPECT_EQ(bytes, 3u);
}

TEST_F(DevioHostTest, DriverStatusesReachTheCallerAsWin32Errors) {
  const std::pair<Status, uint32_t> cases[] = {
      {STATUS_SUCCESS, ERROR_SUCCESS},
      {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
      {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
      {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
      {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
      {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
      {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
      {STATUS_INSUFFICIENT_RESOURCES, devio::ERROR_NO_SYSTEM_RESOURCES},
      {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
      {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
      {0x40000000, ERROR_SUCCESS},  // an informational value
  };
  for (const auto& [status, error] : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << status);
    driver_.status = status;
    uint32_t bytes = 0;
    EXPECT_EQ(devio::DeviceIoControl(handle_, Code(kEchoFunction, 0), nullptr, 0, nullptr, 0,
                                     &bytes, nullptr),
              error);
  }
}

TEST_F(DevioHostTest, OpenAndCloseReachTheDriver) {
  EXPECT_EQ(driver_.opens_and_closes, std::vector<Major>{Major::Create});
  EXPECT_EQ(devio::CloseHandle(handle_), 0u);
  handle_ = 0;
  EXPECT_EQ(driver_.opens_and_closes,
            (std::vector<Major>{Major::Create, Major::Cleanup, Major::Close}));

  driver_.create_status = STATUS_ACCESS_DENIED;
  devio::Handle refused = 0;
  EXPECT_EQ(devio::CreateFile(kName, devio::kGenericRead, 0, true, &refused), ERROR_ACCESS_DENIED);
  EXPECT_EQ(refused, 0u);
}

TEST_F(DevioHostTest, ADeletedDeviceHearsNothingMore) {
  DeleteDevice(device_);  // the host's reference keeps the object
  // Drops the Create from the fixture's own open, so that anything recorded later would come from
  // the calls below.
  driver_.opens_and_closes.clear();
  uint32_t bytes = 99;
  EXPECT_EQ(devio::DeviceIoControl(handle_, Code(kEchoFunction, 0), nullptr, 0, nullptr, 0, &bytes,
                                   nullptr),
            ERROR_FILE_NOT_FOUND);
  devio::Handle another = 0;
  EXPECT_EQ(devio::CreateFile(kName, devio::kGenericRead, 0, true, &another), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(devio::CloseHandle(handle_), 0u);
  handle_ = 0;
  EXPECT_TRUE(driver_.opens_and_closes.empty());
  EXPECT_EQ(driver_.code, 0u);
}

TEST_F(DevioHostTest, APendedRequestCompletesLaterOnce) {
  Pending p;
  ASSERT_EQ(Park(p), ERROR_IO_PENDING);
  ASSERT_EQ(ParkedCount(), 1u);
  uint32_t bytes = 0;
  EXPECT_EQ(devio::GetOverlappedResult(handle_, &p.overlapped, &bytes, false), ERROR_IO_INCOMPLETE);

  std::thread engine([this] { CompleteOldest(&driver_, {7, 6, 5}); });
  ASSERT_EQ(p.event.Wait(10000), plat::WAIT_OBJECT_0);
  // The callback runs on the engine thread, so joining it makes the completion count final before
  // it is checked.
  engine.join();
  EXPECT_EQ(devio::GetOverlappedResult(handle_, &p.overlapped, &bytes, false), ERROR_SUCCESS);
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(p.output[0], 7);
  EXPECT_EQ(p.output[2], 5);
  EXPECT_EQ(p.completions.load(), 1);
  // Completed: a cancel finds nothing.
  EXPECT_EQ(devio::CancelIoEx(handle_, &p.overlapped), ERROR_NOT_FOUND);
  EXPECT_EQ(p.completions.load(), 1);
}

TEST_F(DevioHostTest, ACancelEndsAParkedRequestAndMissesACompletedOne) {
  Pending first, second;
  ASSERT_EQ(Park(first), ERROR_IO_PENDING);
  ASSERT_EQ(Park(second), ERROR_IO_PENDING);
  // The cancel names the second request by its overlapped record, so the older one must stay
  // queued and still complete normally.
  EXPECT_EQ(devio::CancelIoEx(handle_, &second.overlapped), 0u);
  uint32_t bytes = 99;
  EXPECT_EQ(devio::GetOverlappedResult(handle_, &second.overlapped, &bytes, true),
            ERROR_OPERATION_ABORTED);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(ParkedCount(), 1u);  // the first is still parked

  ASSERT_TRUE(CompleteOldest(&driver_, {1}));
  EXPECT_EQ(devio::GetOverlappedResult(handle_, &first.overlapped, &bytes, true), ERROR_SUCCESS);
  EXPECT_EQ(devio::CancelIoEx(handle_, &first.overlapped), ERROR_NOT_FOUND);
  EXPECT_EQ(first.completions.load(), 1);
  EXPECT_EQ(second.completions.load(), 1);
}

// Passes requests on to the host, with a cancel arriving before the host
// sees a request, as when a caller cancels while its request is on the way.
class CancelFirst : public devio::DeviceObject {
 public:
  explicit CancelFirst(std::shared_ptr<DevioHost> host) : host_(std::move(host)) {}
  uint32_t Open(devio::Handle handle) override { return host_->Open(handle); }
  void Dispatch(const std::shared_ptr<devio::Request>& request) override {
    // The host has no entry for the request yet, so it remembers the cancel. Its Dispatch then
    // sets the kernel request's cancel flag before calling the driver, and Park finds it there.
    host_->Cancel(request);
    host_->Dispatch(request);
  }
  void Cancel(const std::shared_ptr<devio::Request>& request) override { host_->Cancel(request); }
  void Close(devio::Handle handle) override { host_->Close(handle); }

 private:
  std::shared_ptr<DevioHost> host_;
};

TEST_F(DevioHostTest, ACancelBeforeTheDriverSeesTheRequestIsNotLost) {
  constexpr const wchar_t* kEarly = L"\\\\.\\HostedTestEarly";
  ASSERT_EQ(devio::RegisterDevice(kEarly, std::make_shared<CancelFirst>(host_)), 0u);
  devio::Handle early = 0;
  ASSERT_EQ(devio::CreateFile(kEarly, devio::kGenericRead, 0, true, &early), 0u);
  Pending p;
  // The request ends inside the call, so the error comes back directly and not as
  // ERROR_IO_PENDING, yet the callback still counts one completion.
  EXPECT_EQ(
      devio::DeviceIoControl(early, kPark, nullptr, 0, p.output.data(), 16, nullptr, &p.overlapped),
      ERROR_OPERATION_ABORTED);
  EXPECT_EQ(ParkedCount(), 0u);
  EXPECT_EQ(p.completions.load(), 1);
  EXPECT_EQ(devio::CloseHandle(early), 0u);
  devio::UnregisterDevice(kEarly);
}

TEST_F(DevioHostTest, ClosingAHandleCancelsWhatItLeftPending) {
  Pending reads[3];
  for (Pending& p : reads) ASSERT_EQ(Park(p), ERROR_IO_PENDING);
  ASSERT_EQ(host_->InFlight(), 3u);
  EXPECT_EQ(devio::CloseHandle(handle_), 0u);
  handle_ = 0;
  for (Pending& p : reads) {
    EXPECT_EQ(p.event.Wait(10000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(p.error.load(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(p.completions.load(), 1);
  }
  EXPECT_EQ(ParkedCount(), 0u);
  EXPECT_EQ(host_->InFlight(), 0u);
  // The cancels came before the driver heard of the close.
  EXPECT_EQ(driver_.opens_and_closes,
            (std::vector<Major>{Major::Create, Major::Cleanup, Major::Close}));
}

// Either side may win a round: the driver delivers one byte with success, or the cancel ends the
// request with none. The loser must find nothing to do, so one completion is counted either way.
TEST_F(DevioHostTest, ACancelRacingTheCompletionEndsTheRequestOnce) {
  for (int round = 0; round < 200; ++round) {
    Pending p;
    ASSERT_EQ(Park(p), ERROR_IO_PENDING);
    std::atomic<bool> go{false};
    std::thread engine([&] {
      while (!go.load()) std::this_thread::yield();
      CompleteOldest(&driver_, {0x5A});
    });
    std::thread canceller([&] {
      while (!go.load()) std::this_thread::yield();
      devio::CancelIoEx(handle_, &p.overlapped);
    });
    // Both threads spin until this point, which brings their calls close together. They are joined
    // before the round ends because they use its local Pending.
    go = true;
    engine.join();
    canceller.join();
    ASSERT_EQ(p.event.Wait(10000), plat::WAIT_OBJECT_0);
    uint32_t bytes = 0;
    const uint32_t error = devio::GetOverlappedResult(handle_, &p.overlapped, &bytes, false);
    ASSERT_TRUE(error == ERROR_SUCCESS || error == ERROR_OPERATION_ABORTED) << error;
    EXPECT_EQ(bytes, error == ERROR_SUCCESS ? 1u : 0u);
    ASSERT_EQ(p.completions.load(), 1);
    ASSERT_EQ(ParkedCount(), 0u);
  }
  EXPECT_EQ(host_->InFlight(), 0u);
}

}  // namespace
}  // namespace plat::kernel
