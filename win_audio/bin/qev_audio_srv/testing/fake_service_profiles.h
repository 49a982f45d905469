// Hands-free and message-access profile objects for tests of the service's
// profile operations: each records the calls the service makes, in order,
// and fails the operations a test names. Its remote address is given at
// construction (no device is opened).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "win_audio/bin/qev_audio_srv/device/profile.h"
#include "win_audio/bin/qev_audio_srv/host/profile_interfaces.h"
#include "win_audio/bin/qev_audio_srv/host/profile_power.h"

// Call recording shared by the two fakes.
class FakeCallLog {
 public:
  // Fails (returns false from) every later call of the named operation.
  void Fail(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing in this class removes a name again, so the failure lasts for the object's life;
    // naming the same operation twice changes nothing.
    failing_.insert(name);
  }
  // Returns a copy made under the lock, so a test can walk through it while other threads go on
  // recording.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the recorded calls go: failing names and a current hold stay. WaitForCalls counts from
    // zero again after this.
    calls_.clear();
  }
  // Blocks every later call of `name` until Release (or the bound).
  void Hold(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One name is held at a time, so a second Hold replaces the first.
    held_ = name;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty held_ means that nothing is held, which makes the condition in Record true for the
    // waiting call. The notify is needed for that call to look again before its time runs out.
    held_.clear();
    changed_.notify_all();
  }
  // Waits (bounded) until `count` calls have been recorded.
  bool WaitForCalls(size_t count) {
    // Counts the calls since the last ClearCalls and returns at once when enough are there
    // already. More than `count` also satisfies it; false means that ten seconds passed first.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return calls_.size() >= count; });
  }

 protected:
  // Adds an entry such as "HfStop()" or "HfConnect(16,3,0)", then waits if the name is held, then
  // gives the result. The entry is added before the wait, so a test can use WaitForCalls to learn
  // that a held call has been entered, act, and then Release it.
  bool Record(const std::string& name, const std::string& args = "") {
    std::unique_lock<std::mutex> lock(mutex_);
    calls_.push_back(name + "(" + args + ")");
    changed_.notify_all();
    // The wait gives up the mutex, so other calls can be recorded and Release can get in. After
    // ten seconds the call goes on as if released.
    if (!held_.empty() && held_ == name) {
      (void)changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ != name; });
    }
    // Looked up after any hold, so a Fail made while the call was blocked still counts. The bare
    // name is compared, without arguments: Fail("HfConnect") fails it for whichever address.
    return failing_.count(name) == 0;
  }

 private:
  // Mutable because Calls() is const and must still lock it.
  mutable std::mutex mutex_;
  // Shared by WaitForCalls and held calls, which wait for different conditions; hence notify_all,
  // as waking a single waiter could pick the wrong one.
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::set<std::string> failing_;
  std::string held_;
};

// Operations that act on the phone go through Record, while the call indicators and codec are just
// stored for reading back. Tests name an operation to Fail or Hold by the string given to Record.
class FakeHfProfile : public Profile, public HfpHfServiceProfile, public FakeCallLog {
 public:
  explicit FakeHfProfile(uint64_t address, uint8_t channel = 3)
      : Profile(L"", nullptr), channel_(channel) {
    // The base constructor is not given the address, so it is set here; the two power methods read
    // it back through GetRemoteAddress.
    SetRemoteAddress(address);
  }

  std::vector<Guid> GetProfileUUIDs() override { return {Guid::FromShort(0x111E)}; }
  void EventHandler(const Event*) override {}
  bool SuspendForPower(PowerStates& states) override {
    // Passes the fake itself, so whatever operations the shared function calls on it land in this
    // log.
    return SuspendHandsFree(*this, GetRemoteAddress(), states);
  }
  bool ResumeAfterPower(PowerStates& states, const SavedPowerStates& saved) override {
    return ResumeHandsFree(*this, GetRemoteAddress(), states, saved);
  }
  void DeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket>) override {}

  bool HfInit() override { return Record("HfInit"); }
  bool HfStart(const std::string& features, const std::string& codecs, uint8_t channel) override {
    // std::to_string turns the uint8_t channel into decimal digits, not a character: features "a",
    // codecs "b" and channel 3 give "HfStart(a,b,3)".
    return Record("HfStart", features + "," + codecs + "," + std::to_string(channel));
  }
  bool HfStop() override { return Record("HfStop"); }
  uint32_t HfUnitHandle() override { return 0; }
  void SetScoManager(std::weak_ptr<QevScoManagerChannel> manager) override {
    // The result is dropped because the method returns nothing, so Fail has no effect here; Hold
    // still delays the assignment below.
    Record("SetScoManager");
    sco_manager = manager;
  }
  uint8_t HfAgChannel() override { return channel_; }
  bool HfConnect(uint64_t address, uint8_t channel, uint32_t handle) override {
    // The address is written in decimal: 0x10 with channel 3 and handle 0 gives
    // "HfConnect(16,3,0)".
    return Record("HfConnect", std::to_string(address) + "," + std::to_string(channel) + "," +
                                   std::to_string(handle));
  }
  bool HfDisconnect(uint32_t handle, uint32_t sleeping) override {
    return Record("HfDisconnect", std::to_string(handle) + "," + std::to_string(sleeping));
  }
  // The arguments are left out, so the entry is plain "HfDial()": a test can check that and when
  // it was called, not the number.
  bool HfDial(uint32_t, const char*, uint8_t) override { return Record("HfDial"); }
  bool HfRedial(uint32_t) override { return Record("HfRedial"); }
  bool HfMemoryDial(uint32_t, const char*, uint8_t) override { return Record("HfMemoryDial"); }
  bool HfCallAccept(uint32_t) override { return Record("HfCallAccept"); }
  bool HfCallHangUp(uint32_t) override { return Record("HfCallHangUp"); }
  bool HfCallMerge(uint32_t, uint32_t) override { return Record("HfCallMerge"); }
  bool HfCallHold(uint32_t, uint32_t) override { return Record("HfCallHold"); }
  bool HfSendDtmf(uint32_t, const char*, uint8_t) override { return Record("HfSendDtmf"); }
  bool HfCreateAudioChannel(uint32_t) override { return Record("HfCreateAudioChannel"); }
  bool HfRemoveAudioChannel(uint32_t) override { return Record("HfRemoveAudioChannel"); }
  // The recorded name is shorter than the method's: Fail and Hold must be given "HfRemoveSelf" to
  // match.
  bool HfRemoveSelfFromConference(uint32_t) override { return Record("HfRemoveSelf"); }

  bool SignalConnectEvent() override { return Record("SignalConnectEvent"); }
  bool HfScoInterface(const HfpScoData& request) override {
    return Record("HfScoInterface", std::to_string(request.code) + "," +
                                        std::to_string(request.address) + "," +
                                        std::to_string(request.codec));
  }
  bool SendConnectIndicator() override { return Record("SendConnectIndicator"); }
  bool SendDisconnectIndicator() override { return Record("SendDisconnectIndicator"); }
  bool HfCodecNegotiation(uint32_t handle) override {
    return Record("HfCodecNegotiation", std::to_string(handle));
  }
  // These getters and setters are not recorded, so they neither appear in the order of calls nor
  // count for WaitForCalls.
  uint32_t Call() override { return call_; }
  uint32_t CallHeld() override { return call_held_; }
  uint32_t CallSetup() override { return call_setup_; }
  void SetCall(uint32_t value) override { call_ = value; }
  void SetCallHeld(uint32_t value) override { call_held_ = value; }
  void SetCallSetup(uint32_t value) override { call_setup_ = value; }
  void SetCallWaiting(bool waiting) override { call_waiting = waiting; }
  void SetCodec(uint8_t value) override { codec = value; }

  // Does not keep the manager alive: lock it and check the result before use.
  std::weak_ptr<QevScoManagerChannel> sco_manager;
  std::atomic<bool> call_waiting{false};
  std::atomic<uint8_t> codec{0};

 private:
  const uint8_t channel_;
  std::atomic<uint32_t> call_{0};
  std::atomic<uint32_t> call_held_{0};
  std::atomic<uint32_t> call_setup_{0};
};

// Its stack instances: MAS 5 and MNS 6.
class FakeMapProfile : public Profile, public MapMceServiceProfile, public FakeCallLog {
 public:
  // Differ from each other and from the initial 0 of mas_ and mns_, so a handle that was never
  // stored can be told from a started one.
  static constexpr uint8_t kMas = 5;
  static constexpr uint8_t kMns = 6;

  explicit FakeMapProfile(uint64_t address) : Profile(L"", nullptr) { SetRemoteAddress(address); }
  bool SuspendForPower(PowerStates& states) override {
    return SuspendMessageAccess(*this, GetRemoteAddress(), states);
  }
  bool ResumeAfterPower(PowerStates& states, const SavedPowerStates& saved) override {
    return ResumeMessageAccess(*this, GetRemoteAddress(), states, saved);
  }

  std::vector<Guid> GetProfileUUIDs() override { return {Guid::FromShort(0x1133)}; }
  void EventHandler(const Event*) override {}
  void DeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket>) override {}

  bool MceInit() override { return Record("MceInit"); }
  bool MceShutdown() override { return Record("MceShutdown"); }
  bool MceStart(uint32_t type, MAP_MCE_EVENT_NOTIFY_CB callback, uint8_t* handle) override {
    // Shows whether a callback was given: type 1 is recorded as "MceStart(1,cb)" with one and
    // "MceStart(1)" without.
    const bool ok = Record("MceStart", std::to_string(type) + (callback != nullptr ? ",cb" : ""));
    // A failed start leaves *handle untouched. Any type other than kMapAccessService gets kMns.
    // The fake's own mas_ and mns_ are not changed here; they change only through their setters.
    if (ok && handle != nullptr) *handle = type == kMapAccessService ? kMas : kMns;
    return ok;
  }
  bool MceStop(uint32_t type, uint8_t* handle) override {
    // A null handle is recorded as 0, the same as a handle whose value is 0.
    return Record("MceStop",
                  std::to_string(type) + "," + std::to_string(handle != nullptr ? *handle : 0));
  }
  bool MceTransportClose(uint8_t* handle) override {
    // The handle is read without a null check, unlike in MceStop, so it must point to a value.
    return Record("MceTransportClose", std::to_string(*handle));
  }
  // The same function for whichever type is asked; it is not null, so passing it to MceStart adds
  // ",cb" to the entry.
  MAP_MCE_EVENT_NOTIFY_CB MceEventCallback(uint32_t) override { return &Callback; }
  uint8_t GetMnsHandle() override { return mns_; }
  uint8_t GetMasHandle() override { return mas_; }
  void SetMasHandle(uint8_t handle) override { mas_ = handle; }
  void SetMnsHandle(uint8_t handle) override { mns_ = handle; }
  uint8_t MasRfcommChannel() override { return 9; }
  bool MceConnect(uint8_t*, const QevSdkMapConnectParams&) override { return Record("MceConnect"); }
  bool MceDisconnect(uint8_t* handle, uint32_t sx) override {
    return Record("MceDisconnect", std::to_string(*handle) + "," + std::to_string(sx));
  }
  bool MceUpdateInbox(uint8_t*) override { return Record("MceUpdateInbox"); }
  bool MceGetMessageList(uint8_t*) override { return Record("MceGetMessageList"); }
  bool MceGetFolderListing(uint8_t*) override { return Record("MceGetFolderListing"); }
  bool MceSetFolder(uint8_t*, const uint8_t*, uint32_t) override { return Record("MceSetFolder"); }
  bool MceMnsServerRegistration(uint8_t* handle, uint32_t enable) override {
    return Record("MceMnsServerRegistration",
                  std::to_string(*handle) + "," + std::to_string(enable));
  }
  bool MceSetMessageStatus(uint8_t*, const uint8_t*, uint32_t) override {
    return Record("MceSetMessageStatus");
  }
  bool MceGetMessage(uint8_t*, const uint8_t*, uint32_t) override {
    return Record("MceGetMessage");
  }
  bool MceAbort(uint8_t*) override { return Record("MceAbort"); }
  bool McePushMessage(uint8_t*, const uint8_t*, uint32_t) override {
    return Record("McePushMessage");
  }
  bool MceNsSendResponse(uint8_t* handle, uint8_t event, uint8_t response_code, void*) override {
    // The last argument is not recorded; handle 6, event 1 and response 2 give
    // "MceNsSendResponse(6,1,2)".
    return Record("MceNsSendResponse", std::to_string(*handle) + "," + std::to_string(event) + "," +
                                           std::to_string(response_code));
  }
  bool SignalDisconnectEvent() override { return Record("SignalDisconnectEvent"); }

 private:
  static uint16_t Callback(MAP_MCE_HANDLE_INFO*, uint8_t, uint16_t, void*, uint16_t) { return 0; }
  uint8_t mas_ = 0;
  uint8_t mns_ = 0;
};
