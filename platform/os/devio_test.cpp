/*
 * Exercises the device I/O layer through its public calls, against a fake driver whose requests
 * finish at once, fail, or stay held until a test lets them go. A request goes from
 * DeviceIoControl, ReadFile or WriteFile into HoldingDevice::Dispatch; a held one is later
 * finished by Release or Cancel, and the outcome comes back through an event, a callback or
 * GetOverlappedResult. A second helper records notifications under its own mutex. Tests must see
 * ERROR_IO_PENDING before they release or cancel, because that shows the request is already held.
 */
#include "platform/os/devio.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

namespace {

using namespace plat::devio;
using plat::ERROR_DEVICE_NOT_CONNECTED;
using plat::ERROR_FILE_NOT_FOUND;
using plat::ERROR_INSUFFICIENT_BUFFER;
using plat::ERROR_INVALID_HANDLE;
using plat::ERROR_IO_INCOMPLETE;
using plat::ERROR_IO_PENDING;
using plat::ERROR_NOT_FOUND;
using plat::ERROR_OPERATION_ABORTED;

// Echoes control 1 at once; holds control 2 until Release; fails control 3.
class HoldingDevice : public DeviceObject {
 public:
  void Dispatch(const std::shared_ptr<Request>& r) override {
    if (r->code() == 1) {
      // Bytes reported are the input size, not the buffer size: input {1, 2, 3} with an output
      // length of 8 gives 1, 2, 3 and five zeros, completed with 3.
      r->output().assign(r->input().begin(), r->input().end());
      r->output().resize(r->output_length());
      r->Complete(plat::STATUS_SUCCESS, static_cast<uint32_t>(r->input().size()));
    } else if (r->kind() == RequestKind::Write) {
      r->Complete(plat::STATUS_SUCCESS, static_cast<uint32_t>(r->input().size()));
    } else if (r->code() == 2 || r->kind() == RequestKind::Read) {
      std::lock_guard<std::mutex> lock(mutex_);
      // The shared pointer keeps the request alive after Dispatch returns without completing it,
      // which is what the caller sees as pending.
      held_.push_back(r);
    } else {
      r->Complete(plat::STATUS_BUFFER_TOO_SMALL, 0);
    }
  }
  // Whoever takes the request out of held_ completes it. If Release got there first, the search
  // finds nothing and Cancel does nothing, so a request is not completed twice.
  void Cancel(const std::shared_ptr<Request>& r) override {
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (*it == r) {
          held_.erase(it);
          found = true;
          break;
        }
      }
    }
    // Completed after the lock is dropped, since completion can run a caller's callback and mutex_
    // is not recursive.
    if (found) r->Complete(plat::STATUS_CANCELLED, 0);
  }
  // Completes the oldest held request with bytes.
  void Release(const std::vector<uint8_t>& bytes) {
    std::shared_ptr<Request> r;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      r = held_.front();
      held_.pop_front();
    }
    std::copy(bytes.begin(), bytes.end(), r->output().begin());
    r->Complete(plat::STATUS_SUCCESS, static_cast<uint32_t>(bytes.size()));
  }

 private:
  std::mutex mutex_;
  std::deque<std::shared_ptr<Request>> held_;
};

class Recorder : public NotificationRecipient {
 public:
  void OnDeviceNotification(uint32_t type, const DeviceNotification& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    seen.emplace_back(type, data);
  }
  // Public so that a test can hold it while reading seen, which OnDeviceNotification may fill from
  // another thread.
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, DeviceNotification>> seen;
};

const std::wstring kClass = L"{11111111-2222-3333-4444-555555555555}";

TEST(Devio, OpenByPathIgnoresCaseAndUnknownPathFails) {
  auto device = std::make_shared<HoldingDevice>();
  ASSERT_EQ(RegisterInterface(kClass, L"\\\\?\\test#Dev1#{x}", device, L"Phone"), 0u);
  Handle h = 0;
  // These calls return the error code itself, so 0 means success. The path differs from the
  // registered one only in letter case.
  EXPECT_EQ(CreateFile(L"\\\\?\\TEST#dev1#{X}", kGenericRead, 0, true, &h), 0u);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(CloseHandle(h), 0u);
  EXPECT_EQ(CloseHandle(h), ERROR_INVALID_HANDLE);
  EXPECT_EQ(CreateFile(L"\\\\?\\test#nothing", kGenericRead, 0, true, &h), ERROR_FILE_NOT_FOUND);
  auto list = EnumerateInterfaces(kClass);
  ASSERT_EQ(list.size(), 1u);
  // Enumeration gives back the spelling used at registration, not the one used to open.
  EXPECT_EQ(list[0].path, L"\\\\?\\test#Dev1#{x}");
  EXPECT_EQ(list[0].friendly_name, L"Phone");
  RemoveInterface(L"\\\\?\\test#dev1#{x}");
  EXPECT_TRUE(EnumerateInterfaces(kClass).empty());
}

TEST(Devio, SynchronousAndOverlappedCompletions) {
  const size_t baseline = PendingRequestCount();  // other tests' requests, if any
  auto device = std::make_shared<HoldingDevice>();
  ASSERT_EQ(RegisterDevice(L"\\\\.\\HOLD0", device), 0u);
  Handle h = 0;
  ASSERT_EQ(CreateFile(L"\\\\.\\HOLD0", kGenericRead | kGenericWrite, 0, true, &h), 0u);

  // At once: result and bytes, and the record's event and callback too.
  uint8_t in[3] = {1, 2, 3};
  uint8_t out[8] = {};
  uint32_t bytes = 0;
  EXPECT_EQ(DeviceIoControl(h, 1, in, 3, out, 8, &bytes, nullptr), 0u);
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(out[2], 3);
  // Control 3 reaches the last branch of Dispatch, and its STATUS_BUFFER_TOO_SMALL arrives here as
  // ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(DeviceIoControl(h, 3, nullptr, 0, out, 8, &bytes, nullptr), ERROR_INSUFFICIENT_BUFFER);
  // A write reports the bytes the driver took and leaves the caller's buffer alone.
  const uint8_t message[5] = {5, 6, 7, 8, 9};
  EXPECT_EQ(WriteFile(h, message, 5, &bytes, nullptr), 0u);
  EXPECT_EQ(bytes, 5u);
  EXPECT_EQ(message[0], 5);

  // Pending: completes later through event and callback with status and bytes.
  plat::Event event;
  Overlapped ov;
  ov.event = &event;
  // Starts at 99 so that the later 0 and 2 can only have come from the callback.
  uint32_t cb_error = 99, cb_bytes = 99;
  ov.callback = [&](uint32_t e, uint32_t b) {
    cb_error = e;
    cb_bytes = b;
  };
  uint8_t held_out[4] = {};
  EXPECT_EQ(DeviceIoControl(h, 2, nullptr, 0, held_out, 4, nullptr, &ov), ERROR_IO_PENDING);
  // The false argument asks without waiting, so a request still held reports incomplete instead of
  // blocking.
  EXPECT_EQ(GetOverlappedResult(h, &ov, &bytes, false), ERROR_IO_INCOMPLETE);
  EXPECT_EQ(PendingRequestCount(), baseline + 1);
  std::thread completer([&] { device->Release({9, 8}); });
  EXPECT_EQ(event.Wait(10000), plat::WAIT_OBJECT_0);
  // The wait proves only that the event was set. Joining makes sure Release has returned, callback
  // included, before cb_error and cb_bytes are read.
  completer.join();
  EXPECT_EQ(GetOverlappedResult(h, &ov, &bytes, false), 0u);
  EXPECT_EQ(bytes, 2u);
  EXPECT_EQ(held_out[0], 9);
  EXPECT_EQ(cb_error, 0u);
  EXPECT_EQ(cb_bytes, 2u);

  // Cancel one, then close with one pending: both complete aborted.
  Overlapped a, b;
  plat::Event ea, eb;
  a.event = &ea;
  b.event = &eb;
  uint8_t buf_a[4], buf_b[4];
  EXPECT_EQ(ReadFile(h, buf_a, 4, nullptr, &a), ERROR_IO_PENDING);
  EXPECT_EQ(DeviceIoControl(h, 2, nullptr, 0, buf_b, 4, nullptr, &b), ERROR_IO_PENDING);
  // Names one record, so the read on a is aborted while the control on b stays held for the close
  // below.
  EXPECT_EQ(CancelIoEx(h, &a), 0u);
  EXPECT_EQ(GetOverlappedResult(h, &a, &bytes, true), ERROR_OPERATION_ABORTED);
  // The request on a has already completed, so there is nothing left to cancel.
  EXPECT_EQ(CancelIoEx(h, &a), ERROR_NOT_FOUND);
  EXPECT_EQ(CloseHandle(h), 0u);
  // The handle is closed by now, yet the record still yields its own outcome rather than an
  // invalid handle error.
  EXPECT_EQ(GetOverlappedResult(h, &b, &bytes, true), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(PendingRequestCount(), baseline);
  UnregisterDevice(L"\\\\.\\HOLD0");
}

TEST(Devio, ArrivalAndRemovalNotifications) {
  Recorder recorder;
  uint32_t error = 1;
  // Registered before the interface exists, so that its arrival is the first notification
  // recorded.
  NotifyHandle cls = RegisterInterfaceNotification(&recorder, kClass, &error);
  ASSERT_NE(cls, 0u);
  EXPECT_EQ(RegisterInterfaceNotification(nullptr, kClass, &error), 0u);
  EXPECT_EQ(error, ERROR_INVALID_HANDLE);

  auto device = std::make_shared<HoldingDevice>();
  ASSERT_EQ(RegisterInterface(kClass, L"\\\\?\\test#dev2", device), 0u);
  Handle h = 0;
  ASSERT_EQ(CreateFile(L"\\\\?\\test#dev2", kGenericRead, 0, true, &h), 0u);
  NotifyHandle on_handle = RegisterHandleNotification(&recorder, h, &error);
  ASSERT_NE(on_handle, 0u);
  plat::Event event;
  Overlapped ov;
  ov.event = &event;
  uint8_t buf[4];
  // Left pending so that the removal has a request to abort.
  ASSERT_EQ(DeviceIoControl(h, 2, nullptr, 0, buf, 4, nullptr, &ov), ERROR_IO_PENDING);

  RemoveInterface(L"\\\\?\\test#dev2");
  uint32_t bytes = 0;
  EXPECT_EQ(GetOverlappedResult(h, &ov, &bytes, true), ERROR_OPERATION_ABORTED);
  // The handle outlives the device: it stays open but refuses new requests, and the close at the
  // end still succeeds.
  EXPECT_EQ(DeviceIoControl(h, 1, nullptr, 0, buf, 4, &bytes, nullptr), ERROR_DEVICE_NOT_CONNECTED);
  {
    std::lock_guard<std::mutex> lock(recorder.mutex_);
    // Expected order is arrival, removal for the open handle, then removal for the interface
    // class. An assert, because the indexing below needs all three.
    ASSERT_EQ(recorder.seen.size(), 3u);
    EXPECT_EQ(recorder.seen[0].first, DBT_DEVICEARRIVAL);
    EXPECT_EQ(recorder.seen[0].second.device_type, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_EQ(recorder.seen[1].first, DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(recorder.seen[1].second.device_type, DBT_DEVTYP_HANDLE);
    EXPECT_EQ(recorder.seen[1].second.handle, h);
    EXPECT_EQ(recorder.seen[2].second.path, L"\\\\?\\test#dev2");
  }
  EXPECT_EQ(UnregisterDeviceNotification(on_handle), 0u);
  EXPECT_EQ(UnregisterDeviceNotification(cls), 0u);
  EXPECT_EQ(UnregisterDeviceNotification(cls), ERROR_INVALID_HANDLE);
  EXPECT_EQ(CloseHandle(h), 0u);
}

// The caller owns its record again the moment its event is set or its
// callback runs: each request's record (and its event) is freed right then,
// while the completing thread is still inside the completion. Many rounds,
// for AddressSanitizer to see a late touch.
TEST(Devio, RecordMayBeFreedTheMomentItsRequestCompletes) {
  // Event and Overlapped share one allocation, so a single delete takes both away from the
  // completing thread.
  struct Record {
    plat::Event event;
    Overlapped ov;
  };
  enum class Way { EventWait, EventLook, Callback, Cancel, CancelCallback };
  auto device = std::make_shared<HoldingDevice>();
  ASSERT_EQ(RegisterDevice(L"\\\\.\\FREE0", device), 0u);
  Handle h = 0;
  ASSERT_EQ(CreateFile(L"\\\\.\\FREE0", kGenericRead | kGenericWrite, 0, true, &h), 0u);
  constexpr int kRounds = 400;
  for (Way way :
       {Way::EventWait, Way::EventLook, Way::Callback, Way::Cancel, Way::CancelCallback}) {
    // Prints the enumerator's number on failure; 3, for example, is Way::Cancel.
    SCOPED_TRACE(static_cast<int>(way));
    const bool by_callback = way == Way::Callback || way == Way::CancelCallback;
    const bool by_cancel = way == Way::Cancel || way == Way::CancelCallback;
    for (int round = 0; round < kRounds; ++round) {
      auto* record = new Record();
      uint8_t out[2] = {};
      // Lives outside the record, so the callback can signal it after the record is gone.
      plat::Event freed;
      if (by_callback) {
        record->ov.event = nullptr;
        // The closure is stored in the record it deletes and uses freed afterwards, so completion
        // has to run it from storage outside the record.
        record->ov.callback = [record, &freed](uint32_t, uint32_t) {
          delete record;
          freed.Set();
        };
      } else {
        record->ov.event = &record->event;
      }
      ASSERT_EQ(DeviceIoControl(h, 2, nullptr, 0, out, 2, nullptr, &record->ov), ERROR_IO_PENDING);
      Overlapped* const issued = &record->ov;  // only compared, never read, by the cancel
      std::thread completer([&] {
        if (by_cancel) {
          (void)CancelIoEx(h, issued);
        } else {
          device->Release({7});
        }
      });
      if (by_callback) {
        ASSERT_EQ(freed.Wait(10000), plat::WAIT_OBJECT_0);
      } else if (way == Way::EventLook) {
        while (!record->event.IsSet()) std::this_thread::yield();
        delete record;
      } else {
        ASSERT_EQ(record->event.Wait(10000), plat::WAIT_OBJECT_0);
        delete record;
      }
      // Joined after the delete on purpose: joining first would let the completion finish and
      // remove the overlap being tested. It also keeps the locals captured by reference alive for
      // the thread.
      completer.join();
    }
  }
  // GetOverlappedResult hands the record back too: freed as it returns.
  for (int round = 0; round < kRounds; ++round) {
    auto* record = new Record();
    record->ov.event = &record->event;
    uint8_t out[2] = {};
    ASSERT_EQ(DeviceIoControl(h, 2, nullptr, 0, out, 2, nullptr, &record->ov), ERROR_IO_PENDING);
    std::thread completer([&] { device->Release({7, 8}); });
    uint32_t bytes = 0;
    EXPECT_EQ(GetOverlappedResult(h, &record->ov, &bytes, true), 0u);
    // Deleted before the join for the same overlap; bytes is a separate local and stays readable.
    delete record;
    EXPECT_EQ(bytes, 2u);
    completer.join();
  }
  EXPECT_EQ(CloseHandle(h), 0u);
  UnregisterDevice(L"\\\\.\\FREE0");
}

}  // namespace
