/*
 * Carries Win32-style device calls to DeviceObjects in this process, or over a remote link, and
 * returns Win32 error codes. CreateFile resolves a path and enters a File in the handle table.
 * Issue turns a read, write or control on a local device into a Request, lists it as pending and
 * dispatches it; Request::Complete copies the results out, unlists it and wakes the caller. One
 * mutex guards the tables of devices, interfaces, files and notifications. Dispatch, Cancel, Open,
 * Close, link calls and recipients all run after it is released, because they may call back into
 * this code.
 */
#include "platform/os/devio.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/os/devio_remote.h"

namespace plat::devio {

// An open handle has either a device or a remote link. Once `gone` is set new requests are
// refused, but the handle stays in the table until CloseHandle.
struct File {
  Handle handle = 0;
  std::shared_ptr<DeviceObject> device;       // none on a remote handle
  std::shared_ptr<remote::Link> remote_link;  // a handle opened in the serving process
  std::wstring path_key;                      // lower-case path or name it was opened by
  bool overlapped = false;
  bool gone = false;  // the interface was removed
  // A request holds its File and the File holds the request; Complete breaks this cycle by taking
  // the request off the list.
  std::vector<std::shared_ptr<Request>> pending;
};

struct RequestAccess {
  // Only the pointers are kept. Complete writes through both, so the caller's buffer and record
  // must stay valid until the request has completed.
  static void Bind(Request& r, void* user_output, Overlapped* overlapped) {
    r.user_output_ = user_output;
    r.overlapped_ = overlapped;
  }
  static std::vector<uint8_t>& Input(Request& r) { return r.input_; }
  static plat::Event& Done(Request& r) { return r.done_; }
  static uint32_t Error(const Request& r) { return r.result_error_.load(); }
  static uint32_t Bytes(const Request& r) { return r.result_bytes_.load(); }
  static Overlapped* OverlappedOf(const Request& r) { return r.overlapped_; }
};

namespace {

// Raised when Issue lists a request and lowered by the one Complete call that takes effect.
std::atomic<size_t> g_pending_requests{0};

// Records whose completion is still under way: the completing thread has
// written the result but may still set the record's event. Kept here, never
// in the record, so nothing of the record is touched once its event is set.
struct Completing {
  std::mutex mutex;
  std::condition_variable changed;
  // A multiset, so that two completions under way for the same address each have an entry of their
  // own.
  std::multiset<const Overlapped*> records;
};

Completing& TheCompleting() {
  static Completing* completing = new Completing();  // drivers may complete late
  return *completing;
}

void BeginCompleting(const Overlapped* record) {
  Completing& c = TheCompleting();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.records.insert(record);
}

void EndCompleting(const Overlapped* record) {
  Completing& c = TheCompleting();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Erases by iterator to remove one entry; erasing by value would drop every entry for this
  // record.
  c.records.erase(c.records.find(record));
  c.changed.notify_all();
}

// Waits until no completion of the record is under way (a few instructions).
void WaitCompleted(const Overlapped* record) {
  Completing& c = TheCompleting();
  std::unique_lock<std::mutex> lock(c.mutex);
  c.changed.wait(lock, [&] { return c.records.count(record) == 0; });
}

// The lower-case keys are for comparison; `path` keeps the registered spelling for notifications
// and enumeration.
struct InterfaceEntry {
  std::wstring class_key;
  std::wstring path;
  std::wstring path_key;
  std::wstring friendly_name;
  std::shared_ptr<DeviceObject> device;
};

// `is_handle` decides which field is matched: `handle` when true, `class_key` when false.
struct NotifyEntry {
  NotificationRecipient* recipient = nullptr;
  bool is_handle = false;
  std::wstring class_key;
  Handle handle = 0;
};

struct State {
  std::mutex mutex;
  std::map<std::wstring, std::shared_ptr<DeviceObject>> devices;
  std::vector<InterfaceEntry> interfaces;
  std::map<Handle, std::shared_ptr<File>> files;
  std::map<NotifyHandle, NotifyEntry> notifications;
  // Handles go up by 4 (0x100, 0x104, 0x108) and are not handed out again after a close. They
  // start above 0, which CreateFile leaves in `*handle` on failure.
  uintptr_t next_handle = 0x100;
  uintptr_t next_notify = 0x10000;
};

State& GetState() {
  static State* state = new State();  // lives for the process: drivers may complete late
  return *state;
}

// Folds only A to Z, whatever the locale; other letters must match exactly.
std::wstring Lower(const std::wstring& text) {
  std::wstring out = text;
  for (auto& c : out) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return out;
}

// One call to make once the state lock is released. The recipient is a plain pointer, so it must
// stay alive until deliveries already collected have been made.
struct Delivery {
  NotificationRecipient* recipient;
  uint32_t event_type;
  DeviceNotification data;
};

void Deliver(const std::vector<Delivery>& deliveries) {
  for (const auto& d : deliveries) d.recipient->OnDeviceNotification(d.event_type, d.data);
}

// Interface notifications of a class, collected under the state lock.
void CollectInterfaceDeliveries(State& s, uint32_t event_type, const InterfaceEntry& entry,
                                std::vector<Delivery>* out) {
  for (const auto& [id, n] : s.notifications) {
    if (n.is_handle || n.class_key != entry.class_key) continue;
    DeviceNotification data;
    data.device_type = DBT_DEVTYP_DEVICEINTERFACE;
    data.class_guid = entry.class_key;
    data.path = entry.path;
    out->push_back({n.recipient, event_type, data});
  }
}

uint32_t Issue(Handle handle, RequestKind kind, uint32_t code, const void* in, uint32_t in_length,
               void* out, uint32_t out_length, uint32_t* bytes, Overlapped* overlapped) {
  if (bytes != nullptr) *bytes = 0;
  // A null buffer is accepted only with length 0.
  if ((in == nullptr && in_length != 0) || (out == nullptr && out_length != 0)) {
    return ERROR_NOACCESS;
  }
  State& s = GetState();
  std::shared_ptr<Request> request;
  std::shared_ptr<DeviceObject> device;
  std::shared_ptr<remote::Link> link;
  Overlapped* used_overlapped = nullptr;
  {
    // This first look only separates remote from local handles, so that the link call below runs
    // without the state lock.
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.files.find(handle);
    if (it == s.files.end()) return ERROR_INVALID_HANDLE;
    const std::shared_ptr<File>& file = it->second;
    link = file->remote_link;
    if (link && kind != RequestKind::DeviceControl) return ERROR_NOT_SUPPORTED;
  }
  if (link) {
    uint32_t count = 0;
    // A remote control finishes within this call. The record is not used, since CreateFile refuses
    // overlapped remote handles.
    const uint32_t error = link->Control(code, in, in_length, out, out_length, &count);
    if (bytes != nullptr) *bytes = count;
    return error;
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Looked up again, because the handle may have been closed while the lock was released.
    auto it = s.files.find(handle);
    if (it == s.files.end()) return ERROR_INVALID_HANDLE;
    const std::shared_ptr<File>& file = it->second;
    if (file->gone) return ERROR_DEVICE_NOT_CONNECTED;
    // On a handle not opened as overlapped the record is ignored, and the call waits for
    // completion as if none had been given.
    used_overlapped = file->overlapped ? overlapped : nullptr;
    request = std::make_shared<Request>(kind, code, handle, file);
    if (in_length != 0) {
      auto& input = RequestAccess::Input(*request);
      // The request owns a copy of the input, so the caller may reuse that buffer once the call
      // returns, even with ERROR_IO_PENDING.
      input.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + in_length);
    }
    if (kind == RequestKind::DeviceControl && TakesOutputBytes(code) && out_length != 0) {
      // The driver reads the caller's buffer as it stands.
      const auto* given = static_cast<const uint8_t*>(out);
      request->output().assign(given, given + out_length);
    } else {
      request->output().assign(out_length, 0);
    }
    RequestAccess::Bind(*request, out, used_overlapped);
    // The record is made pending and its event reset before the dispatch. The device may complete
    // the request inside Dispatch, and a later reset would wipe out that signal.
    if (used_overlapped != nullptr) {
      used_overlapped->internal_bytes.store(0);
      used_overlapped->internal_error.store(ERROR_IO_PENDING);
      if (used_overlapped->event != nullptr) used_overlapped->event->Reset();
    }
    // Listed under the same lock as the `gone` check: either RemoveInterface finds this request
    // and cancels it, or this call has already seen `gone`.
    file->pending.push_back(request);
    g_pending_requests.fetch_add(1);
    device = file->device;
  }

  // Called without the lock, because a device may complete the request right here and Complete
  // takes the same mutex.
  device->Dispatch(request);

  plat::Event& done = RequestAccess::Done(*request);
  // Still unfinished: with a record the caller gets ERROR_IO_PENDING and a byte count of 0;
  // without one this thread waits.
  if (!done.IsSet()) {
    if (used_overlapped != nullptr) return ERROR_IO_PENDING;
    done.Wait();
  }
  // Completed at once, perhaps by another thread that may still be setting
  // the record's event: wait it out, as GetOverlappedResult does, so the
  // caller owns the record when the call returns.
  if (used_overlapped != nullptr) WaitCompleted(used_overlapped);
  if (bytes != nullptr) *bytes = RequestAccess::Bytes(*request);
  return RequestAccess::Error(*request);
}

}  // namespace

// The low two bits of a control code are its transfer method, and 3 is METHOD_NEITHER. A code
// ending in 0xB gives 3 and true; one ending in 0xA gives 2 and false.
bool TakesOutputBytes(uint32_t code) { return (code & 3) == 3; }

Request::Request(RequestKind kind, uint32_t code, Handle handle, std::shared_ptr<File> file)
    : kind_(kind), code_(code), handle_(handle), file_(std::move(file)) {}

Request::~Request() = default;

bool Request::Complete(int32_t status, uint32_t information) {
  // The first call wins. When a cancel races with a normal completion, the loser gets false and
  // changes nothing.
  if (completed_.exchange(true)) return false;
  g_pending_requests.fetch_sub(1);

  const uint32_t error = Win32FromNtStatus(status);
  // Success, information and warning statuses carry data; errors do not. 0x80000005 has the top
  // bits 10 and keeps its byte count, while 0xC0000001 has 11 and reports 0 bytes.
  const bool has_data = status >= 0 || (static_cast<uint32_t>(status) & 0xC0000000u) == 0x80000000u;
  // A write reports the bytes it took of its input; the others what they return.
  const uint32_t limit =
      kind_ == RequestKind::Write ? static_cast<uint32_t>(input_.size()) : output_length();
  // The device's figure is capped by the buffer: 100 reported for a 64-byte read becomes 64, which
  // also bounds the copy below.
  uint32_t count = has_data ? std::min<uint32_t>(information, limit) : 0;
  // Copied before any result or event is published, so a woken caller finds its data in place.
  if (kind_ != RequestKind::Write && count != 0 && user_output_ != nullptr) {
    std::memcpy(user_output_, output_.data(), count);
  }

  {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Unlisting drops the list's reference, so whoever calls Complete must hold one of its own. It
    // also comes before `overlapped_` is cleared, so CancelIoEx sees the record of every request
    // it finds listed.
    auto& pending = file_->pending;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->get() == this) {
        pending.erase(it);
        break;
      }
    }
  }

  result_bytes_.store(count);
  result_error_.store(error);
  Overlapped* ov = overlapped_;
  overlapped_ = nullptr;
  if (ov == nullptr) {
    done_.Set();
    return true;
  }
  // The record is the caller's again once its result is there (for
  // GetOverlappedResult, after EndCompleting) or its event is set: what the
  // rest needs of it is taken first, and setting the event is the last touch.
  std::function<void(uint32_t, uint32_t)> callback = ov->callback;
  plat::Event* event = ov->event;
  // Entered before the error leaves ERROR_IO_PENDING, so a thread that sees the result also finds
  // this entry and waits for it to go.
  BeginCompleting(ov);
  // Bytes go before the error: GetOverlappedResult takes any error other than ERROR_IO_PENDING as
  // the sign that the count is ready.
  ov->internal_bytes.store(count);
  ov->internal_error.store(error);
  if (event != nullptr) event->Set();
  EndCompleting(ov);  // devio's own table: the record is not touched
  done_.Set();
  // Runs on the completing thread with no lock held. By now the issuing call may have returned and
  // the record may be gone, which is why a copy is called.
  if (callback) callback(error, count);
  return true;
}

namespace {

// What user mode sees of a driver's NTSTATUS: the one table of the mapping.
struct StatusMapping {
  int32_t status;
  uint32_t error;
};
// Several statuses share one error, so the mapping cannot be reversed. STATUS_BUFFER_OVERFLOW is a
// warning, so the caller gets ERROR_MORE_DATA together with a byte count.
constexpr StatusMapping kStatusMappings[] = {
    {STATUS_SUCCESS, ERROR_SUCCESS},
    {STATUS_PENDING, ERROR_IO_PENDING},
    {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
    {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
    {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
    {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
    {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
    {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
    {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
    {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
    {static_cast<int32_t>(0xC00000A3u), ERROR_NOT_READY},  // STATUS_DEVICE_NOT_READY
    {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
    {static_cast<int32_t>(0xC0000034u), ERROR_FILE_NOT_FOUND},       // STATUS_OBJECT_NAME_NOT_FOUND
    {static_cast<int32_t>(0xC0000206u), ERROR_INVALID_USER_BUFFER},  // STATUS_INVALID_BUFFER_SIZE
    {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
    {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
    {STATUS_TIMEOUT, ERROR_TIMEOUT},
};

}  // namespace

uint32_t Win32FromNtStatus(int32_t status) {
  // The table is searched before the sign is tested, because STATUS_PENDING and STATUS_TIMEOUT are
  // not negative and would otherwise pass as success.
  for (const StatusMapping& m : kStatusMappings) {
    if (m.status == status) return m.error;
  }
  // Any other success or information value is success; any other warning or
  // error a general failure.
  return status >= 0 ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

uint32_t RegisterDevice(const std::wstring& name, std::shared_ptr<DeviceObject> device) {
  if (name.empty() || !device) return ERROR_INVALID_PARAMETER;
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // emplace leaves an existing entry alone, so a second device under the same name, in whatever
  // case, is refused and the first stays.
  auto [it, inserted] = s.devices.emplace(Lower(name), std::move(device));
  (void)it;
  return inserted ? 0 : ERROR_ALREADY_EXISTS;
}

void UnregisterDevice(const std::wstring& name) {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Ends only the lookup by this name. Open files hold their own reference to the device and go on
  // working; an unknown name is ignored.
  s.devices.erase(Lower(name));
}

uint32_t RegisterInterface(const std::wstring& class_guid, const std::wstring& path,
                           std::shared_ptr<DeviceObject> device,
                           const std::wstring& friendly_name) {
  if (class_guid.empty() || path.empty() || !device) return ERROR_INVALID_PARAMETER;
  State& s = GetState();
  std::vector<Delivery> deliveries;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::wstring key = Lower(path);
    // A path must be unique across all classes, since CreateFile looks it up without a class.
    for (const auto& e : s.interfaces) {
      if (e.path_key == key) return ERROR_ALREADY_EXISTS;
    }
    InterfaceEntry entry{Lower(class_guid), path, key, friendly_name, std::move(device)};
    // Collected before the entry is moved into the table on the next line.
    CollectInterfaceDeliveries(s, DBT_DEVICEARRIVAL, entry, &deliveries);
    s.interfaces.push_back(std::move(entry));
  }
  // The interface is already listed by now, so a recipient may open the path from within its
  // notification.
  Deliver(deliveries);
  return 0;
}

void RemoveInterface(const std::wstring& path) {
  State& s = GetState();
  std::vector<Delivery> deliveries;
  std::vector<std::pair<std::shared_ptr<DeviceObject>, std::shared_ptr<Request>>> to_cancel;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::wstring key = Lower(path);
    auto it = std::find_if(s.interfaces.begin(), s.interfaces.end(),
                           [&](const InterfaceEntry& e) { return e.path_key == key; });
    if (it == s.interfaces.end()) return;
    InterfaceEntry entry = std::move(*it);
    s.interfaces.erase(it);
    // Only handles opened by this path are affected; a handle to the same device opened under
    // another name keeps working.
    for (auto& [h, file] : s.files) {
      if (file->path_key != key) continue;
      file->gone = true;
      // Only gathered here: Cancel may complete a request at once, and Complete would then lock
      // the same mutex and change the list being walked.
      for (auto& r : file->pending) to_cancel.emplace_back(file->device, r);
      for (const auto& [id, n] : s.notifications) {
        if (!n.is_handle || n.handle != h) continue;
        DeviceNotification data;
        data.device_type = DBT_DEVTYP_HANDLE;
        data.path = entry.path;
        data.handle = h;
        data.notify = id;
        deliveries.push_back({n.recipient, DBT_DEVICEREMOVECOMPLETE, data});
      }
    }
    CollectInterfaceDeliveries(s, DBT_DEVICEREMOVECOMPLETE, entry, &deliveries);
  }
  // Cancels go out before the notifications, and a handle's own notifications come before those
  // for the class.
  for (auto& [device, request] : to_cancel) device->Cancel(request);
  Deliver(deliveries);
}

std::vector<InterfaceInfo> EnumerateInterfaces(const std::wstring& class_guid) {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::wstring key = Lower(class_guid);
  std::vector<InterfaceInfo> out;
  for (const auto& e : s.interfaces) {
    // The class is returned in lower case, the path as it was registered.
    if (e.class_key == key) out.push_back({e.class_key, e.path, e.friendly_name});
  }
  return out;
}

uint32_t CreateFile(const std::wstring& path, uint32_t access, uint32_t share, bool overlapped,
                    Handle* handle) {
  if (handle == nullptr) return ERROR_INVALID_PARAMETER;
  *handle = 0;
  State& s = GetState();
  std::shared_ptr<File> file = std::make_shared<File>();
  const std::wstring key = Lower(path);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Device names are tried first, then interface paths, both without regard to case.
    auto dev = s.devices.find(key);
    if (dev != s.devices.end()) {
      file->device = dev->second;
    } else {
      for (const auto& e : s.interfaces) {
        if (e.path_key == key) {
          file->device = e.device;
          break;
        }
      }
    }
  }
  if (!file->device) {
    // Not a device of this process: the serving process's, if it has it.
    if (remote::Serving()) return ERROR_FILE_NOT_FOUND;
    uint32_t error = remote::Link::Open(path, access, share, &file->remote_link);
    // Tested after the open, so a path that cannot be opened reports the link's own error and not
    // ERROR_NOT_SUPPORTED.
    if (error == 0 && overlapped) {
      file->remote_link->Close();
      error = ERROR_NOT_SUPPORTED;
    }
    if (error != 0) return error;
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Left empty for a remote handle, so that RemoveInterface in this process cannot match it.
    if (file->device) file->path_key = key;
    file->overlapped = overlapped;
    file->handle = s.next_handle;
    s.next_handle += 4;
    s.files.emplace(file->handle, file);
  }
  // The handle is in the table before the device hears of it, so the device may already use it
  // inside Open. If Open fails the entry is taken out again, and its number is not reused.
  uint32_t error = file->device ? file->device->Open(file->handle) : 0;
  if (error != 0) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.files.erase(file->handle);
    return error;
  }
  *handle = file->handle;
  return 0;
}

uint32_t CloseHandle(Handle handle) {
  State& s = GetState();
  std::shared_ptr<File> file;
  std::vector<std::shared_ptr<Request>> pending;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.files.find(handle);
    if (it == s.files.end()) return ERROR_INVALID_HANDLE;
    file = it->second;
    // Taken out first: from here on other calls with this handle get ERROR_INVALID_HANDLE, and no
    // new request can join the copied list.
    s.files.erase(it);
    pending = file->pending;
    // A handle's notifications end with it, so none is left pointing at a closed handle.
    for (auto n = s.notifications.begin(); n != s.notifications.end();) {
      if (n->second.is_handle && n->second.handle == handle) {
        n = s.notifications.erase(n);
      } else {
        ++n;
      }
    }
  }
  if (file->remote_link) {
    file->remote_link->Close();
    return 0;
  }
  // Requests are cancelled before the device's Close. One that completes later still has its File,
  // which the request itself keeps alive.
  for (auto& r : pending) file->device->Cancel(r);
  file->device->Close(handle);
  return 0;
}

uint32_t DeviceIoControl(Handle handle, uint32_t code, const void* in, uint32_t in_length,
                         void* out, uint32_t out_length, uint32_t* bytes, Overlapped* overlapped) {
  return Issue(handle, RequestKind::DeviceControl, code, in, in_length, out, out_length, bytes,
               overlapped);
}

uint32_t ReadFile(Handle handle, void* buffer, uint32_t length, uint32_t* bytes,
                  Overlapped* overlapped) {
  return Issue(handle, RequestKind::Read, 0, nullptr, 0, buffer, length, bytes, overlapped);
}

uint32_t WriteFile(Handle handle, const void* buffer, uint32_t length, uint32_t* bytes,
                   Overlapped* overlapped) {
  // A write has no output buffer; Complete limits its byte count by the size of the copied input.
  return Issue(handle, RequestKind::Write, 0, buffer, length, nullptr, 0, bytes, overlapped);
}

uint32_t CancelIoEx(Handle handle, Overlapped* overlapped) {
  State& s = GetState();
  std::shared_ptr<DeviceObject> device;
  std::vector<std::shared_ptr<Request>> matches;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.files.find(handle);
    if (it == s.files.end()) return ERROR_INVALID_HANDLE;
    if (it->second->remote_link) return ERROR_NOT_SUPPORTED;
    device = it->second->device;
    for (auto& r : it->second->pending) {
      // A null record selects every pending request of the handle, including those issued without
      // a record.
      if (overlapped == nullptr || RequestAccess::OverlappedOf(*r) == overlapped) {
        matches.push_back(r);
      }
    }
  }
  if (matches.empty()) return ERROR_NOT_FOUND;
  // Returning 0 means that the cancels were passed on. How each request ended is reported through
  // its own completion.
  for (auto& r : matches) device->Cancel(r);
  return 0;
}

uint32_t GetOverlappedResult(Handle handle, Overlapped* overlapped, uint32_t* bytes, bool wait) {
  (void)handle;
  // Everything is read from the record, so the handle is not checked and may already be closed.
  if (overlapped == nullptr) return ERROR_INVALID_PARAMETER;
  if (overlapped->internal_error.load() == ERROR_IO_PENDING) {
    if (!wait) return ERROR_IO_INCOMPLETE;
    // Without an event there is nothing to wait on. The loop reads the error again after each
    // wake, since a set event alone does not prove that the result is there.
    if (overlapped->event == nullptr) return ERROR_INVALID_PARAMETER;
    while (overlapped->internal_error.load() == ERROR_IO_PENDING) overlapped->event->Wait();
  }
  // The result is read before the wait: once no completion of the record is
  // under way, the caller may free it and its event.
  const uint32_t count = overlapped->internal_bytes.load();
  const uint32_t error = overlapped->internal_error.load();
  WaitCompleted(overlapped);
  if (bytes != nullptr) *bytes = count;
  return error;
}

namespace {

// Adds `entry` to the notifications: 0 and ERROR_INVALID_HANDLE in `*error`
// without a recipient or, for a handle's notification, an open handle.
NotifyHandle AddNotification(NotifyEntry entry, uint32_t* error) {
  uint32_t dummy = 0;
  uint32_t& err = error != nullptr ? *error : dummy;
  if (entry.recipient == nullptr) {
    err = ERROR_INVALID_HANDLE;
    return 0;
  }
  State& s = GetState();
  // The handle check and the insertion share one lock, so CloseHandle cannot slip in between and
  // leave an entry for a closed handle.
  std::lock_guard<std::mutex> lock(s.mutex);
  if (entry.is_handle) {
    auto file = s.files.find(entry.handle);
    if (file == s.files.end()) {
      err = ERROR_INVALID_HANDLE;
      return 0;
    }
    if (file->second->remote_link) {
      err = ERROR_NOT_SUPPORTED;
      return 0;
    }
  }
  // Ids count up from 0x10000, which keeps 0 free to mean failure.
  NotifyHandle id = s.next_notify++;
  s.notifications[id] = std::move(entry);
  err = 0;
  return id;
}

}  // namespace

NotifyHandle RegisterInterfaceNotification(NotificationRecipient* recipient,
                                           const std::wstring& class_guid, uint32_t* error) {
  // An empty class is accepted but matches nothing, because RegisterInterface refuses interfaces
  // without a class.
  return AddNotification(NotifyEntry{recipient, false, Lower(class_guid), 0}, error);
}

NotifyHandle RegisterHandleNotification(NotificationRecipient* recipient, Handle handle,
                                        uint32_t* error) {
  // Such an entry fires when the interface path by which the handle was opened is removed.
  return AddNotification(NotifyEntry{recipient, true, L"", handle}, error);
}

uint32_t UnregisterDeviceNotification(NotifyHandle notify) {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Does not wait for deliveries already collected, so one may still reach the recipient after
  // this returns.
  return s.notifications.erase(notify) != 0 ? 0 : ERROR_INVALID_HANDLE;
}

// Covers local requests on all handles. The count drops at the start of Complete, so 0 does not
// mean that every event is set or every callback has returned.
size_t PendingRequestCount() { return g_pending_requests.load(); }

}  // namespace plat::devio
