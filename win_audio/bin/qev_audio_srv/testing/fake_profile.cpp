/*
 * Turns profile commands into text log entries and answers them from values the test has set. The
 * commands defined here append to calls_, mostly through the Record helpers, and the boolean ones
 * return ok_ as it stands at that moment. One mutex guards the log and the settable answers, so a
 * test thread can change results or read the log while another thread issues commands. That mutex
 * is not recursive, so no method may call a Record helper while holding it.
 */
#include "win_audio/bin/qev_audio_srv/testing/fake_profile.h"

FakeProfile::FakeProfile(uint16_t uuid16, const std::wstring& path,
                         plat::devio::NotificationRecipient* recipient)
    : Profile(path, recipient), uuid16_(uuid16) {}

FakeProfile::~FakeProfile() = default;

void FakeProfile::SetReady(bool ready) {
  std::lock_guard<std::mutex> lock(mutex_);
  ready_ = ready;
}

void FakeProfile::SetOk(bool ok) {
  std::lock_guard<std::mutex> lock(mutex_);
  ok_ = ok;
}

void FakeProfile::SetState(uint32_t state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
}

// Returns a copy made under the lock, so the caller can inspect it while further calls are
// recorded.
std::vector<std::string> FakeProfile::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<Guid> FakeProfile::GetProfileUUIDs() { return {Guid::FromShort(uuid16_)}; }

bool FakeProfile::Initialized() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready_) return true;
  }
  // Reached only when ready_ is false, so SetReady(false) does not hide a real initialisation. The
  // lock is already released here, which keeps the base class call outside it.
  return Profile::Initialized();
}

bool FakeProfile::Record(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(name + "()");
  return ok_;
}

// Flags arrive here as numbers: FastForward(true) is logged as "FastForward(1)".
bool FakeProfile::Record(const std::string& name, uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(name + "(" + std::to_string(value) + ")");
  return ok_;
}

// The length bounds the copy, so the text needs no terminator. Dialling "123" with length 3 logs
// "HfDial(123,3)".
bool FakeProfile::RecordText(const std::string& name, const char* text, uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(name + "(" + std::string(text, length) + "," + std::to_string(length) + ")");
  return ok_;
}

// A null handle is logged as 0, the same as a handle whose value is 0. Null data leaves out the
// second argument, while non-null data of length 0 still adds the comma: handle 5 gives "(5)" and
// "(5,)" respectively.
bool FakeProfile::RecordMap(const std::string& name, const uint8_t* handle, const uint8_t* data,
                            uint32_t length) {
  std::string call = name + "(" + std::to_string(handle != nullptr ? *handle : 0u);
  if (data != nullptr) call.append(",").append(reinterpret_cast<const char*>(data), length);
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call + ")");
  return ok_;
}

uint32_t FakeProfile::A2dpGetState() {
  // Record takes and releases the mutex itself, so it must finish before the lock below. Its
  // result is ignored: SetOk(false) does not affect the state returned.
  Record("A2dpGetState");
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

uint32_t FakeProfile::A2dpConnect() { return Record("A2dpConnect") ? 0u : 0x80004005u; }
uint32_t FakeProfile::A2dpDisconnect() { return Record("A2dpDisconnect") ? 0u : 0x80004005u; }

uint32_t FakeProfile::AvrcpGetConnState() {
  Record("AvrcpGetConnState");
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

bool FakeProfile::HfConnect(uint64_t address, uint8_t channel, uint32_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("HfConnect(" + std::to_string(address) + "," + std::to_string(channel) + "," +
                   std::to_string(handle) + ")");
  return ok_;
}

bool FakeProfile::HfDisconnect(uint32_t, uint32_t sleeping) {
  // Only the second argument is logged; the connection handle is dropped.
  return Record("HfDisconnect", sleeping);
}
bool FakeProfile::HfDial(uint32_t, const char* number, uint8_t length) {
  return RecordText("HfDial", number, length);
}
bool FakeProfile::HfMemoryDial(uint32_t, const char* index, uint8_t length) {
  return RecordText("HfMemoryDial", index, length);
}
bool FakeProfile::HfSendDtmf(uint32_t, const char* digits, uint8_t length) {
  return RecordText("HfSendDtmf", digits, length);
}

// Unlike RecordMap, this reads the handle unconditionally, so it must not be null; a null address
// is logged as 0. The handle is only read, never assigned.
bool FakeProfile::MceConnect(uint8_t* handle, const QevSdkMapConnectParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("MceConnect(" + std::to_string(*handle) + "," +
                   std::to_string(params.address != nullptr ? *params.address : 0) + "," +
                   std::to_string(params.maxPacketLength) + "," + std::to_string(params.channel) +
                   ")");
  return ok_;
}
bool FakeProfile::MceDisconnect(uint8_t* handle, uint32_t sx) {
  // The number joins the name, not the argument list: handle 5 with value 1 logs
  // "MceDisconnect1(5)".
  return RecordMap("MceDisconnect" + std::to_string(sx), handle);
}
bool FakeProfile::MceUpdateInbox(uint8_t* handle) { return RecordMap("MceUpdateInbox", handle); }
bool FakeProfile::MceGetMessageList(uint8_t* handle) {
  return RecordMap("MceGetMessageList", handle);
}
bool FakeProfile::MceGetFolderListing(uint8_t* handle) {
  return RecordMap("MceGetFolderListing", handle);
}
bool FakeProfile::MceSetFolder(uint8_t* handle, const uint8_t* data, uint32_t length) {
  return RecordMap("MceSetFolder", handle, data, length);
}
bool FakeProfile::MceMnsServerRegistration(uint8_t* handle, uint32_t on) {
  return RecordMap("MceMnsServerRegistration" + std::to_string(on), handle);
}
bool FakeProfile::MceSetMessageStatus(uint8_t* handle, const uint8_t* data, uint32_t length) {
  return RecordMap("MceSetMessageStatus", handle, data, length);
}
bool FakeProfile::MceGetMessage(uint8_t* handle, const uint8_t* data, uint32_t length) {
  return RecordMap("MceGetMessage", handle, data, length);
}
bool FakeProfile::MceAbort(uint8_t* handle) { return RecordMap("MceAbort", handle); }
bool FakeProfile::McePushMessage(uint8_t* handle, const uint8_t* data, uint32_t length) {
  return RecordMap("McePushMessage", handle, data, length);
}
