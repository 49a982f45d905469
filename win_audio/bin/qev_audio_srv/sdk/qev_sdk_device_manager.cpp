/*
 * Keeps the table of devices and their profile instances for SDK clients, tracks which client has
 * reserved each instance, and runs that client's commands on the profile object. Device and
 * profile events are encoded and passed to ProxyEncodeAndSend. The table is guarded by m_lock,
 * which is dropped before a mirror call, an event send or a profile operation. Where the event
 * lock and m_lock are both needed, the event lock comes first. A command passes through
 * DeviceProfileInstCmd, which checks the reservation and hands it to one helper per profile type;
 * the helper fills the outcome.
 */
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_device_manager.h"

#include <cctype>
#include <cstdio>
#include <utility>

#include "common/debug_trace.h"
#include "common/scoped_trace.h"
#include "common/sdk_codec.h"
#include "common/sdk_msg_ids.h"
#include "platform/os/bytes.h"
#include "platform/os/win_errors.h"
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_command_handlers.h"

namespace {

constexpr uint32_t kCat = TRACE_CAT_SDK;
constexpr uint32_t L2 = TRACE_LEVEL_ERROR;
constexpr uint32_t L4 = TRACE_LEVEL_INFO;

// The process-wide lock held while an SDK event is built and queued.
std::mutex& EventLock() {
  // A function-local static is constructed on first use, and the language makes that construction
  // thread-safe. The mutex is not recursive, so code that holds it must not call DeviceEvent or
  // DeviceProfileEvent.
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// Reservations are mirrored through RegWriteDeviceRegistration until SetReservationMirror installs
// something else.
QevSdkDeviceManager::QevSdkDeviceManager()
    : m_mirror(&_QevPnPManager::RegWriteDeviceRegistration) {}

// Teardown goes through RemoveAllDevices, so no removed events are sent for devices still in the
// table.
QevSdkDeviceManager::~QevSdkDeviceManager() { RemoveAllDevices(); }

// Passing an empty function restores the default mirror, so m_mirror is never left empty and
// Mirror can call its copy without a check.
void QevSdkDeviceManager::SetReservationMirror(QevSdkReservationMirror mirror) {
  std::lock_guard<std::mutex> lock(m_mirrorLock);
  m_mirror = mirror ? std::move(mirror)
                    : QevSdkReservationMirror(&_QevPnPManager::RegWriteDeviceRegistration);
}

// Copies the function under m_mirrorLock and calls the copy after unlocking. A slow mirror
// therefore does not block SetReservationMirror, and a replacement made meanwhile takes effect
// from the next call.
uint32_t QevSdkDeviceManager::Mirror(uint64_t address, uint32_t type, bool remove) {
  QevSdkReservationMirror mirror;
  {
    std::lock_guard<std::mutex> lock(m_mirrorLock);
    mirror = m_mirror;
  }
  return mirror(address, type, remove);
}

uint32_t QevSdkDeviceManager::DeviceExists(uint64_t address) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_devices.count(address) == 0) {
    DebugTrace(L4, kCat, "%s - Unknown device \n", "QevSdkDeviceManager::DeviceExists");
    return QEV_SDK_ERR_UNKNOWN_DEV;
  }
  return QEV_SDK_ERR_NONE;
}

// The caller must already hold m_lock; taking it here would deadlock, since the mutex is not
// recursive. An unknown device and a known device without this profile type give different
// results. The instance pointer is written only on success and points into the table, so it must
// not be used after the lock is released.
uint32_t QevSdkDeviceManager::ProfileExistsLocked(uint64_t address, uint32_t type,
                                                  ProfileInstance** instance) {
  auto it = m_devices.find(address);
  if (it == m_devices.end()) {
    DebugTrace(L4, kCat, "%s - Unknown device \n", "QevSdkDeviceManager::DeviceExists");
    return QEV_SDK_ERR_UNKNOWN_DEV;
  }
  auto p = it->second.instances.find(type);
  if (p == it->second.instances.end()) return QEV_SDK_ERR_PRF_NA;
  if (instance != nullptr) *instance = &p->second;
  return QEV_SDK_ERR_NONE;
}

// Passes nullptr because only the result code matters here; no pointer into the table leaves the
// lock.
uint32_t QevSdkDeviceManager::DeviceProfileExists(uint64_t address, uint32_t type) {
  std::lock_guard<std::mutex> lock(m_lock);
  return ProfileExistsLocked(address, type, nullptr);
}

// Adds a device that has no profile instances yet; AddDeviceProfileInst supplies them later. A
// DevUid already in the table is refused and its stored record stays as it was.
uint32_t QevSdkDeviceManager::AddDevice(const SdkDeviceRecord& record) {
  static constexpr char kFn[] = "QevSdkDeviceManager::AddDevice";
  ScopedTrace trace(kFn, kCat);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_devices.count(record.DevUid) != 0) {
      DebugTrace(L4, kCat, "%s - Device exists already \n", kFn);
      return trace.Return(QEV_SDK_ERR_DEV_EXITS);
    }
    // The subscript creates the entry, which is why the duplicate check has to come first: on an
    // existing key this line would overwrite the record.
    m_devices[record.DevUid].record = record;
    DebugTrace(L4, kCat, "%s - Device added \n", kFn);
  }
  // Sent after the m_lock scope ends. DeviceProfileEvent takes the event lock and then m_lock, so
  // sending while holding m_lock would reverse that order and could deadlock.
  DeviceEvent(record.DevUid, QEV_SDK_DEV_EVT_ADDED);
  return trace.Return(QEV_SDK_ERR_NONE);
}

// The device must have been added first. The table takes over the passed reference to the profile,
// and the added event goes out only once the instance can be found by other threads.
uint32_t QevSdkDeviceManager::AddDeviceProfileInst(uint64_t address, uint32_t type,
                                                   std::shared_ptr<Profile> profile) {
  static constexpr char kFn[] = "QevSdkDeviceManager::AddDeviceProfileInst";
  ScopedTrace trace(kFn, kCat);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_devices.find(address);
    // An unknown device and a type that is already listed share this one result. Testing the
    // iterator first keeps the second half from dereferencing end().
    if (it == m_devices.end() || it->second.instances.count(type) != 0) {
      DebugTrace(L4, kCat, "%s - Profile instance exists already \n", kFn);
      return trace.Return(QEV_SDK_ERR_PRF_EXITS);
    }
    // A client_id of 0 marks the instance as free, so a new instance can be reserved by the first
    // client that asks.
    it->second.instances[type] = ProfileInstance{0, std::move(profile)};
    DebugTrace(L4, kCat, "%s - Profile instance added \n", kFn);
  }
  DeviceEvent(address, QEV_SDK_DEV_EVT_PROFILE_ADDED);
  return trace.Return(QEV_SDK_ERR_NONE);
}

uint32_t QevSdkDeviceManager::RemoveDevice(uint64_t address) {
  static constexpr char kFn[] = "QevSdkDeviceManager::RemoveDevice";
  ScopedTrace trace(kFn, kCat);
  // Declared outside the locked scope so that the profile references moved into it are dropped
  // after m_lock is released. A profile destructor that runs here then cannot block or re-enter
  // the table under the lock.
  DeviceEntry removed;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_devices.find(address);
    if (it == m_devices.end()) {
      DebugTrace(L4, kCat, "%s - Unknown device \n", kFn);
      return trace.Return(QEV_SDK_ERR_UNKNOWN_DEV);
    }
    // The entry is moved out before the erase, because erasing invalidates the iterator and would
    // otherwise destroy the profile references under the lock.
    removed = std::move(it->second);
    m_devices.erase(it);
    DebugTrace(L4, kCat, "%s - Device Removed \n", kFn);
  }
  removed.instances.clear();  // the profile references go before the event
  DeviceEvent(address, QEV_SDK_DEV_EVT_REMOVED);
  return trace.Return(QEV_SDK_ERR_NONE);
}

// Swaps the whole table into a local map, so the lock is held only briefly and the entries are
// destroyed at the end of the function, after unlocking. Unlike RemoveDevice, it sends no events.
void QevSdkDeviceManager::RemoveAllDevices() {
  std::map<uint64_t, DeviceEntry> removed;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    removed.swap(m_devices);
  }
}

// A nonzero dev_uid asks for that one device and ignores the profile filter. A dev_uid of 0 lists
// the devices, restricted to the given profile types if there are any.
uint32_t QevSdkDeviceManager::GetDeviceList(uint64_t dev_uid,
                                            const std::vector<uint32_t>& profile_types,
                                            std::vector<SdkDeviceRecord>* records) {
  static constexpr char kFn[] = "QevSdkDeviceManager::GetDeviceList";
  ScopedTrace trace(kFn, kCat);
  if (records == nullptr) {
    DebugTrace(L2, kCat, "%s - bad param \n", kFn);
    return trace.Return(QEV_SDK_ERR_BAD_PARM);
  }
  // Cleared before the lookup, so an unknown device leaves the caller with an empty list and not
  // with old records.
  records->clear();
  std::lock_guard<std::mutex> lock(m_lock);
  if (dev_uid != 0) {
    DebugTrace(L4, kCat, "%s - Get single device info \n", kFn);
    auto it = m_devices.find(dev_uid);
    if (it == m_devices.end()) return trace.Return(QEV_SDK_ERR_UNKNOWN_DEV);
    records->push_back(it->second.record);
    DebugTrace(L4, kCat, "%s - Found matching device \n", kFn);
    return trace.Return(QEV_SDK_ERR_NONE);
  }
  if (profile_types.empty()) {
    DebugTrace(L4, kCat, "%s - Get all devices list \n", kFn);
  } else {
    DebugTrace(L4, kCat, "%s - Get profile type filtered devices list \n", kFn);
  }
  for (const auto& [address, entry] : m_devices) {
    // The list is cut at the limit without an error. The map is ordered by address, so the devices
    // with the lowest addresses are the ones kept.
    if (records->size() >= kQevSdkMaxListRecords) break;
    // With no filter each device is taken. With a filter, one matching type is enough: for types
    // {A, B}, a device that has only B is listed, and the break adds it once even if it has both.
    bool take = profile_types.empty();
    for (uint32_t type : profile_types) {
      if (entry.instances.count(type) != 0) {
        DebugTrace(L4, kCat, "%s - Found a matching device profile - add device to list \n", kFn);
        take = true;
        break;
      }
    }
    if (take) records->push_back(entry.record);
  }
  return trace.Return(QEV_SDK_ERR_NONE);
}

// Needs a specific device; unlike in GetDeviceList, 0 has no special meaning here and is looked up
// like any other address. The list is cut at the same record limit, also without an error.
uint32_t QevSdkDeviceManager::GetDeviceProfileInstList(uint64_t dev_uid,
                                                       std::vector<SdkPrfInstRecord>* records) {
  static constexpr char kFn[] = "QevSdkDeviceManager::GetDeviceProfileInstList";
  ScopedTrace trace(kFn, kCat);
  if (records == nullptr) return trace.Return(QEV_SDK_ERR_BAD_PARM);
  records->clear();
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_devices.find(dev_uid);
  if (it == m_devices.end()) {
    DebugTrace(L4, kCat, "%s - Unknown device \n", kFn);
    return trace.Return(QEV_SDK_ERR_UNKNOWN_DEV);
  }
  for (const auto& [type, instance] : it->second.instances) {
    if (records->size() >= kQevSdkMaxListRecords) break;
    SdkPrfInstRecord record;
    record.Device = dev_uid;
    record.Profile = type;
    // Callers learn only whether the instance is reserved, not by which client; ReservingClient
    // gives the id.
    record.Reserved = instance.client_id != 0 ? 1 : 0;
    records->push_back(record);
  }
  DebugTrace(L4, kCat, "profile list size for device = %d \n", static_cast<int>(records->size()));
  return trace.Return(QEV_SDK_ERR_NONE);
}

// Gives the instance to client_id if it is free or already belongs to that client, so a repeated
// reserve succeeds and is mirrored again. Another client's reservation is refused and left
// unchanged.
uint32_t QevSdkDeviceManager::ReserveDeviceProfileInst(uint64_t dev_uid, uint32_t prf_type,
                                                       uint32_t client_id) {
  static constexpr char kFn[] = "QevSdkDeviceManager::ReserveDeviceProfileInst";
  ScopedTrace trace(kFn, kCat);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ProfileInstance* instance = nullptr;
    const uint32_t rc = ProfileExistsLocked(dev_uid, prf_type, &instance);
    if (rc != QEV_SDK_ERR_NONE) return trace.Return(rc);
    if (instance->client_id != 0 && instance->client_id != client_id) {
      DebugTrace(L4, kCat, "%s - failed to reserve profile \n", kFn);
      return trace.Return(QEV_SDK_ERR_PRF_RESERVED);
    }
    instance->client_id = client_id;
  }
  // Runs after m_lock is released, so the table stays usable during the write. The table is what
  // decides ownership: a failed mirror write is traced, but the reservation stands and the caller
  // still gets success.
  const uint32_t status = Mirror(dev_uid, prf_type, false);
  if (status != 0) {
    DebugTrace(L2, kCat, "%s RegWriteDeviceRegistration failed with status 0x%x", kFn, status);
  }
  DebugTrace(L4, kCat, "%s - succesfully reserved profile \n", kFn);
  return trace.Return(QEV_SDK_ERR_NONE);
}

uint32_t QevSdkDeviceManager::ReleaseDeviceProfileInst(uint64_t dev_uid, uint32_t prf_type,
                                                       uint32_t client_id) {
  static constexpr char kFn[] = "QevSdkDeviceManager::ReleaseDeviceProfileInst";
  ScopedTrace trace(kFn, kCat);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ProfileInstance* instance = nullptr;
    const uint32_t rc = ProfileExistsLocked(dev_uid, prf_type, &instance);
    if (rc != QEV_SDK_ERR_NONE) return trace.Return(rc);
    // The test for 0 matters because a free instance also stores 0: without it, a caller passing 0
    // would match a free instance and be told that it had released something.
    if (instance->client_id != client_id || client_id == 0) {
      return trace.Return(QEV_SDK_ERR_PRF_NOT_RESERVED);
    }
    instance->client_id = 0;
  }
  // The true argument asks the mirror to remove the entry that a reserve wrote. As with a reserve,
  // a failure is traced and does not undo the release.
  const uint32_t status = Mirror(dev_uid, prf_type, true);
  if (status != 0) {
    DebugTrace(L2, kCat, "%s RegWriteDeviceRegistration failed with status 0x%x", kFn, status);
  }
  return trace.Return(QEV_SDK_ERR_NONE);
}

// Frees all the instances held by one client in a single pass under the lock. It changes only the
// table: no mirror call is made and no event is sent. A client that holds nothing also gets
// success.
uint32_t QevSdkDeviceManager::ReleaseClientReservations(uint32_t client_id) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (client_id == 0) return QEV_SDK_ERR_NONE;
  for (auto& [address, entry] : m_devices) {
    for (auto& [type, instance] : entry.instances) {
      if (instance.client_id == client_id) instance.client_id = 0;
    }
  }
  return QEV_SDK_ERR_NONE;
}

// Returns 0 for a free instance as well as for an unknown device or profile, so 0 means only that
// no client holds it. The answer can be out of date once the lock is released.
uint32_t QevSdkDeviceManager::ReservingClient(uint64_t address, uint32_t type) {
  std::lock_guard<std::mutex> lock(m_lock);
  ProfileInstance* instance = nullptr;
  if (ProfileExistsLocked(address, type, &instance) != QEV_SDK_ERR_NONE) return 0;
  return instance->client_id;
}

// Always reports success: a failed encode or send is traced and dropped, so adding or removing a
// device does not fail because its event could not be delivered. It does not touch m_lock, and its
// callers must not hold it.
uint32_t QevSdkDeviceManager::DeviceEvent(uint64_t address, uint32_t evt_code) {
  std::lock_guard<std::mutex> event_lock(EventLock());
  SdkEvtDevEvtBody body;
  body.EvtCode = evt_code;
  body.DevUid = address;
  SdkMessage message;
  uint32_t rc = QevSdkMsgEncodeBody(&message, QEV_SDK_EVT_DEV_EVT, body, 0);
  if (rc == QEV_SDK_ERR_NONE) rc = ProxyEncodeAndSend(&message, 0);
  if (rc != QEV_SDK_ERR_NONE) {
    DebugTrace(L2, kCat, "%s - failed to send the device event, Status: 0x%x \n",
               "QevSdkDeviceManager::DeviceEvent", rc);
  }
  return QEV_SDK_ERR_NONE;
}

// Sends a profile event only to the client that has reserved the instance. Unlike DeviceEvent, it
// hands encode and send errors back to the caller.
uint32_t QevSdkDeviceManager::DeviceProfileEvent(uint64_t address, uint32_t type,
                                                 const QevSdkPrfEvtRecord* event,
                                                 const QevSdkPrfEvtData* data) {
  static constexpr char kFn[] = "QevSdkDeviceManager::DeviceProfileEvent";
  ScopedTrace trace(kFn, kCat);
  if (event == nullptr || data == nullptr) {
    DebugTrace(L2, kCat, "%s - bad params \n", kFn);
    return trace.Return(QEV_SDK_ERR_BAD_PARM);
  }
  // Taken before m_lock and held through the send, so the owner lookup and the queuing of one
  // event are not interleaved with another event. The inner scope releases m_lock before the
  // encoding starts.
  std::lock_guard<std::mutex> event_lock(EventLock());
  uint32_t client_id = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ProfileInstance* instance = nullptr;
    const uint32_t rc = ProfileExistsLocked(address, type, &instance);
    if (rc != QEV_SDK_ERR_NONE) return trace.Return(rc);
    client_id = instance->client_id;
  }
  if (client_id == 0) return trace.Return(QEV_SDK_ERR_PRF_NOT_RESERVED);
  SdkEvtPrfInstEvtBody body;
  body.DevUid = address;
  body.PrfInstId = type;
  body.PrfEvt = event->PrfEvt;
  body.DataType = event->DataType;
  // Keeps size and pointer consistent for the encoder: either both describe data or both are
  // empty. A null Data with DataSize 12 becomes size 0 and null, and a valid pointer with size 0
  // also becomes null.
  body.DataSize = data->Data != nullptr ? data->DataSize : 0;
  body.Data = body.DataSize != 0 ? data->Data : nullptr;
  SdkMessage message;
  uint32_t rc = QevSdkMsgEncodeBody(&message, QEV_SDK_EVT_PRF_INST_EVT, body, 0);
  if (rc == QEV_SDK_ERR_NONE) rc = ProxyEncodeAndSend(&message, client_id);
  return trace.Return(rc);
}

// ---- Profile commands -------------------------------------------------------

namespace {

// Bundles what the command helpers share. It holds references and plain pointers to the caller's
// objects, so it must not outlive the DeviceProfileInstCmd call that builds it.
struct CommandContext {
  const char* fn;
  const SdkCmdPrfInstCmdBody& cmd;
  SdkPrfInstCmdOutcome* out;
  QevSdkCommandTraceLimits& traces;
};

// Stores the value as four little-endian bytes whatever the host order; 0x0102 becomes 02 01 00
// 00.
void SetU32Answer(SdkPrfInstCmdOutcome* out, uint32_t value) {
  out->DataType = QEV_SDK_DATA_U32;
  out->Data.assign(4, 0);
  plat::bytes::StoreLe32(out->Data.data(), value);
}

// All three tests are needed before LoadLe32 may read four bytes from Data.
bool HasU32(const SdkCmdPrfInstCmdBody& cmd) {
  return cmd.DataType == QEV_SDK_DATA_U32 && cmd.Data != nullptr && cmd.DataSize == 4;
}

// Two levels of result are in play here and in the other helpers. The return value says whether
// the request was accepted, while CallResult says how the profile operation went. A failed connect
// therefore returns QEV_SDK_ERR_NONE with QEV_SDK_CALL_FAILED.
uint32_t A2dpCommand(const CommandContext& c, Profile* profile, QevSdkA2dpSinkCommands* a2dp) {
  SdkPrfInstCmdOutcome* out = c.out;
  switch (c.cmd.Command) {
    case QEV_SDK_A2DP_CMD_GET_STATE: {
      // States 4 and 8 both count as connected; any other state is reported as disconnected.
      const uint32_t state = a2dp->A2dpGetState();
      SetU32Answer(out,
                   (state == 4 || state == 8) ? QEV_SDK_LINK_CONNECTED : QEV_SDK_LINK_DISCONNECTED);
      return QEV_SDK_ERR_NONE;
    }
    case QEV_SDK_A2DP_CMD_CONNECT:
      // The A2DP calls return 0 for success, unlike the AVRCP, HF and MAP calls, which return a
      // bool.
      out->CallResult = a2dp->A2dpConnect() == 0 ? QEV_SDK_CALL_OK : QEV_SDK_CALL_FAILED;
      return QEV_SDK_ERR_NONE;
    case QEV_SDK_A2DP_CMD_DISCONNECT:
      out->CallResult = a2dp->A2dpDisconnect() == 0 ? QEV_SDK_CALL_OK : QEV_SDK_CALL_FAILED;
      return QEV_SDK_ERR_NONE;
    case QEV_SDK_A2DP_CMD_GET_REMOTE_NAME: {
      const std::u16string name = profile->GetRemoteName();
      out->DataType = QEV_SDK_DATA_BLOCK;
      out->Data.assign(kQevSdkRemoteNameBytes, 0);
      // Writes UTF-16 code units low byte first into a fixed-size block that was zeroed above, so
      // a short name is padded with zeros: "Hi" gives 48 00 69 00 and then zeros. The bound on 2 *
      // i + 1 stops a long name before a unit that would not fit whole.
      for (size_t i = 0; i < name.size() && 2 * i + 1 < kQevSdkRemoteNameBytes; ++i) {
        out->Data[2 * i] = static_cast<uint8_t>(name[i]);
        out->Data[2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
      }
      return QEV_SDK_ERR_NONE;
    }
    default: out->Command = 0; return QEV_SDK_ERR_INVALID_PRF_COMMAND;
  }
}

uint32_t AvrcpCommand(const CommandContext& c, QevSdkAvrcpControllerCommands* avrcp) {
  SdkPrfInstCmdOutcome* out = c.out;
  // Link commands and button commands report failure with different codes, so a caller can tell a
  // refused connection from a refused key. Choose the matching lambda when adding a command.
  auto link = [&](bool ok) { out->CallResult = ok ? QEV_SDK_CALL_OK : QEV_SDK_CALL_FAILED; };
  auto button = [&](bool ok) {
    out->CallResult = ok ? QEV_SDK_CALL_OK : QEV_SDK_CALL_BUTTON_FAILED;
  };
  switch (c.cmd.Command) {
    case QEV_SDK_AVRCP_CMD_GET_STATE:
      SetU32Answer(out, avrcp->AvrcpGetConnState() == 3 ? QEV_SDK_LINK_CONNECTED
                                                        : QEV_SDK_LINK_DISCONNECTED);
      break;
    case QEV_SDK_AVRCP_CMD_CONNECT: link(avrcp->AvrcpConnect()); break;
    case QEV_SDK_AVRCP_CMD_DISCONNECT: link(avrcp->AvrcpDisconnect()); break;
    case QEV_SDK_AVRCP_CMD_PLAY: button(avrcp->Play()); break;
    case QEV_SDK_AVRCP_CMD_PAUSE: button(avrcp->Pause()); break;
    case QEV_SDK_AVRCP_CMD_STOP: button(avrcp->Stop()); break;
    case QEV_SDK_AVRCP_CMD_FORWARD: button(avrcp->Forward()); break;
    case QEV_SDK_AVRCP_CMD_BACKWARD: button(avrcp->Backward()); break;
    // Fast forward and rewind are held keys: press and release are separate commands that reach
    // the same method with true or false.
    case QEV_SDK_AVRCP_CMD_FAST_FORWARD_PRESS: button(avrcp->FastForward(true)); break;
    case QEV_SDK_AVRCP_CMD_REWIND_PRESS: button(avrcp->Rewind(true)); break;
    case QEV_SDK_AVRCP_CMD_FAST_FORWARD_RELEASE: button(avrcp->FastForward(false)); break;
    case QEV_SDK_AVRCP_CMD_REWIND_RELEASE: button(avrcp->Rewind(false)); break;
    case QEV_SDK_AVRCP_CMD_VOLUME_UP: button(avrcp->VolumeUp()); break;
    case QEV_SDK_AVRCP_CMD_VOLUME_DOWN: button(avrcp->VolumeDown()); break;
    default: out->Command = 0; return QEV_SDK_ERR_INVALID_PRF_COMMAND;
  }
  return QEV_SDK_ERR_NONE;
}

// Checks and traces the text of a dial or DTMF command. Result 9 for a text
// the phone must not get (too long or with characters outside the set);
// *call_failed for a wrong data type or an empty text.
uint32_t CheckPhoneText(const CommandContext& c, bool dtmf, bool* call_failed) {
  const SdkCmdPrfInstCmdBody& cmd = c.cmd;
  *call_failed = false;
  // Wrong type and empty text are reported through *call_failed with an accepted request, while a
  // bad length or character below returns an error. HfCommand turns the first into a failed
  // CallResult and the second into a refusal.
  if (cmd.DataType != QEV_SDK_DATA_STRING || cmd.Data == nullptr) {
    DebugTraceLimited(c.traces.invalid_parameters, L2, kCat, "%s: Invalid parameters!\n", c.fn);
    *call_failed = true;
    return QEV_SDK_ERR_NONE;
  }
  if (cmd.DataSize == 0) {
    DebugTraceLimited(c.traces.invalid_number, L2, kCat, "%s: Invalid number: 0x%p, length: %lu!\n",
                      c.fn, static_cast<const void*>(cmd.Data),
                      static_cast<unsigned long>(cmd.DataSize));
    *call_failed = true;
    return QEV_SDK_ERR_NONE;
  }
  const char* text = reinterpret_cast<const char*>(cmd.Data);
  // The limit of 255 protects the cast to uint8_t in HfCommand: a length of 256 would become 0
  // there. It is tested first, so an overlong text is not scanned.
  if (cmd.DataSize > 255 || !(dtmf ? QevSdkIsValidDtmfDigits(text, cmd.DataSize)
                                   : QevSdkIsValidDialNumber(text, cmd.DataSize))) {
    DebugTraceLimited(c.traces.invalid_number, L2, kCat, "%s: Invalid number: 0x%p, length: %lu!\n",
                      c.fn, static_cast<const void*>(cmd.Data),
                      static_cast<unsigned long>(cmd.DataSize));
    return QEV_SDK_ERR_BAD_PARM;
  }
  for (uint32_t i = 0; i < cmd.DataSize; ++i) {
    // The conversion to unsigned char is required because std::isprint is undefined for negative
    // values, which a plain char can hold.
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    // DTMF digits are masked in both the character and the hex column, so the trace shows only how
    // many there were. Dial numbers are traced as they are, with '?' for an unprintable character.
    const unsigned char shown = dtmf ? '*' : (std::isprint(ch) ? ch : '?');
    DebugTrace(L4, kCat, "%s: --- [%lu]: '%c' (0x%02x)\n", c.fn, static_cast<unsigned long>(i),
               shown, static_cast<unsigned>(dtmf ? '*' : ch));
  }
  return QEV_SDK_ERR_NONE;
}

uint32_t HfCommand(const CommandContext& c, uint64_t address, QevSdkHfCommands* hf) {
  const SdkCmdPrfInstCmdBody& cmd = c.cmd;
  SdkPrfInstCmdOutcome* out = c.out;
  DebugTrace(L4, kCat, "%s: [HFP_HANDS_FREE_PRFTYPE]\n", c.fn);
  // Indexed by the command value, so the order must follow the command constants. The assertion
  // below checks only the count against the last command, not the order.
  static const char* const kNames[] = {"HFP_HF_CONNECT",
                                       "HFP_HF_DISCONNECT",
                                       "HFP_HF_DIAL",
                                       "HFP_HF_REDIAL",
                                       "HFP_HF_MEMORY_DIAL",
                                       "HFP_HF_ACCEPT_CALL",
                                       "HFP_HF_HANGUP",
                                       "HFP_HF_MERGE",
                                       "HFP_HF_HOLD_CALL",
                                       "HFP_HF_SEND_DTMF",
                                       "HFP_HF_CREATE_AUDIO_CHANNEL",
                                       "HFP_HF_REMOVE_AUDIO_CHANNEL",
                                       "HFP_HF_REMOVE_SELF_FROM_CONFERENCE"};
  static_assert(
      sizeof(kNames) / sizeof(kNames[0]) == QEV_SDK_HFP_CMD_REMOVE_SELF_FROM_CONFERENCE + 1,
      "one trace name per hands-free command");
  // Must come before the table lookup, since the command value arrives from the client and would
  // otherwise index past the end of kNames.
  if (cmd.Command >= sizeof(kNames) / sizeof(kNames[0])) {
    DebugTraceLimited(c.traces.unsupported, L2, kCat, "%s: Unsupported HFP HF Command: 0x%x\n",
                      c.fn, cmd.Command);
    out->Command = 0;
    return QEV_SDK_ERR_INVALID_PRF_COMMAND;
  }
  const char* name = kNames[cmd.Command];
  DebugTrace(L4, kCat, "%s: [%s]\n", c.fn, name);
  bool ok = false;
  switch (cmd.Command) {
    // A connect refused because the link is up already fails as every other
    // connect does: callers test for 2.
    case QEV_SDK_HFP_CMD_CONNECT: ok = hf->HfConnect(address, hf->HfAgChannel(), 0); break;
    case QEV_SDK_HFP_CMD_DISCONNECT: ok = hf->HfDisconnect(0, 0); break;
    case QEV_SDK_HFP_CMD_DIAL:
    case QEV_SDK_HFP_CMD_SEND_DTMF: {
      bool call_failed = false;
      // The second argument selects the character set: DTMF digits for SEND_DTMF and dial
      // characters for DIAL. Both commands then share the same length and error handling.
      const uint32_t rc = CheckPhoneText(c, cmd.Command == QEV_SDK_HFP_CMD_SEND_DTMF, &call_failed);
      if (rc != QEV_SDK_ERR_NONE) {
        out->Command = 0;
        return rc;
      }
      if (call_failed) {
        out->CallResult = QEV_SDK_CALL_FAILED;
        return QEV_SDK_ERR_NONE;
      }
      const char* text = reinterpret_cast<const char*>(cmd.Data);
      // Lossless, because CheckPhoneText has already refused anything longer than 255. The text is
      // passed with its length and is not necessarily zero-terminated.
      const uint8_t length = static_cast<uint8_t>(cmd.DataSize);
      ok = cmd.Command == QEV_SDK_HFP_CMD_DIAL ? hf->HfDial(0, text, length)
                                               : hf->HfSendDtmf(0, text, length);
      break;
    }
    case QEV_SDK_HFP_CMD_REDIAL: ok = hf->HfRedial(0); break;
    case QEV_SDK_HFP_CMD_MEMORY_DIAL: {
      if (!HasU32(cmd)) {
        DebugTraceLimited(
            c.traces.invalid_index, L2, kCat, "%s: Invalid index: 0x%p, length: %lu!\n", c.fn,
            static_cast<const void*>(cmd.Data), static_cast<unsigned long>(cmd.DataSize));
        out->CallResult = QEV_SDK_CALL_FAILED;
        return QEV_SDK_ERR_NONE;
      }
      const uint32_t index = plat::bytes::LoadLe32(cmd.Data);
      DebugTrace(L4, kCat, "%s: Index: %lu\n", c.fn, static_cast<unsigned long>(index));
      char text[16];
      // The index travels as a number, but HfMemoryDial takes text. Bytes 05 01 00 00 load as 261
      // and become "261" with length 3. The largest 32-bit value has ten digits, so 16 bytes
      // always suffice.
      const int n = std::snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(index));
      ok = hf->HfMemoryDial(0, text, static_cast<uint8_t>(n));
      break;
    }
    case QEV_SDK_HFP_CMD_ACCEPT_CALL: ok = hf->HfCallAccept(0); break;
    case QEV_SDK_HFP_CMD_HANGUP: ok = hf->HfCallHangUp(0); break;
    case QEV_SDK_HFP_CMD_MERGE:
    case QEV_SDK_HFP_CMD_HOLD_CALL: {
      // Merge and hold both need a 32-bit value. Without one the request still counts as accepted,
      // the call is reported as failed, and the profile is not called.
      if (!HasU32(cmd)) {
        DebugTraceLimited(
            c.traces.invalid_value, L2, kCat, "%s: Invalid value: 0x%p, length: %lu!\n", c.fn,
            static_cast<const void*>(cmd.Data), static_cast<unsigned long>(cmd.DataSize));
        out->CallResult = QEV_SDK_CALL_FAILED;
        return QEV_SDK_ERR_NONE;
      }
      const uint32_t value = plat::bytes::LoadLe32(cmd.Data);
      DebugTrace(L4, kCat, "%s: Value: 0x%x\n", c.fn, value);
      ok = cmd.Command == QEV_SDK_HFP_CMD_MERGE ? hf->HfCallMerge(0, value)
                                                : hf->HfCallHold(0, value);
      break;
    }
    case QEV_SDK_HFP_CMD_CREATE_AUDIO_CHANNEL: ok = hf->HfCreateAudioChannel(0); break;
    case QEV_SDK_HFP_CMD_REMOVE_AUDIO_CHANNEL: ok = hf->HfRemoveAudioChannel(0); break;
    case QEV_SDK_HFP_CMD_REMOVE_SELF_FROM_CONFERENCE: ok = hf->HfRemoveSelfFromConference(0); break;
    default: break;
  }
  DebugTrace(L4, kCat, "%s: %s Response Status: 0x%x\n", c.fn, name, ok ? 1u : 0u);
  out->CallResult = ok ? QEV_SDK_CALL_OK : QEV_SDK_CALL_FAILED;
  return QEV_SDK_ERR_NONE;
}

uint32_t MapCommand(const CommandContext& c, uint64_t address, QevSdkMapCommands* map) {
  const SdkCmdPrfInstCmdBody& cmd = c.cmd;
  SdkPrfInstCmdOutcome* out = c.out;
  DebugTrace(L4, kCat, "%s: [MAP_MESSAGE_ACCESS_PRFTYPE]\n", c.fn);
  // Indexed by the command value like the hands-free table: a new command needs its name at the
  // matching position, and the assertion catches only a wrong count.
  static const char* const kNames[] = {"MAP_MCE_CONNECT",
                                       "MAP_MCE_DISCONNECT",
                                       "MAP_MCE_UPDATE_INBOX",
                                       "MAP_MCE_GET_MESSAGE_LIST",
                                       "MAP_MCE_GET_FOLDER_LISTING",
                                       "MAP_MCE_SET_FOLDER",
                                       "MAP_MCE_SET_NTF_REGISTRATION",
                                       "MAP_MCE_SET_MESSAGE_STATUS",
                                       "MAP_MCE_GET_MESSAGE",
                                       "MAP_MCE_ABORT",
                                       "MAP_MCE_PUSH_MESSAGE"};
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == QEV_SDK_MAP_CMD_PUSH_MESSAGE + 1,
                "one trace name per message-access command");
  if (cmd.Command >= sizeof(kNames) / sizeof(kNames[0])) {
    DebugTraceLimited(c.traces.unsupported, L2, kCat, "%s: Unsupported MAP MCE Command: 0x%x\n",
                      c.fn, cmd.Command);
    out->Command = 0;
    return QEV_SDK_ERR_INVALID_PRF_COMMAND;
  }
  const char* name = kNames[cmd.Command];
  DebugTrace(L4, kCat, "%s: [%s]\n", c.fn, name);
  // A local copy whose address goes to the profile calls; whatever they write to it is lost when
  // this function returns.
  uint8_t handle = map->GetMasHandle();
  const bool has_block = cmd.Data != nullptr && cmd.DataSize != 0;
  // A wrong data type, or a missing or empty data block.
  auto refuse = [&]() {
    // The caller reaches this lambda for either reason, so the trace is chosen by the data: if a
    // block is present, the data type must have been wrong; otherwise the block was missing or
    // empty.
    if (has_block) {
      DebugTraceLimited(c.traces.invalid_parameters, L2, kCat, "%s: Invalid parameters!\n", c.fn);
    } else {
      DebugTraceLimited(c.traces.invalid_data, L2, kCat, "%s: Invalid data passed!\n", c.fn);
    }
    out->CallResult = QEV_SDK_CALL_FAILED;
    return QEV_SDK_ERR_NONE;
  };
  bool ok = false;
  switch (cmd.Command) {
    case QEV_SDK_MAP_CMD_CONNECT: {
      // params carries a pointer to the address, so this copy has to stay alive until MceConnect
      // returns.
      const uint64_t remote = address;
      QevSdkMapConnectParams params;
      params.address = &remote;
      params.maxPacketLength = 1024;
      params.channel = map->MasRfcommChannel();
      ok = map->MceConnect(&handle, params);
      break;
    }
    case QEV_SDK_MAP_CMD_DISCONNECT: ok = map->MceDisconnect(&handle, 0); break;
    case QEV_SDK_MAP_CMD_UPDATE_INBOX: ok = map->MceUpdateInbox(&handle); break;
    case QEV_SDK_MAP_CMD_GET_MESSAGE_LIST: ok = map->MceGetMessageList(&handle); break;
    case QEV_SDK_MAP_CMD_GET_FOLDER_LISTING: ok = map->MceGetFolderListing(&handle); break;
    case QEV_SDK_MAP_CMD_SET_FOLDER:
      // Setting a folder and pushing a message insist on the block data type. Setting a message
      // status and getting a message accept any type as long as there is data.
      if (cmd.DataType != QEV_SDK_DATA_BLOCK || !has_block) return refuse();
      ok = map->MceSetFolder(&handle, cmd.Data, cmd.DataSize);
      break;
    case QEV_SDK_MAP_CMD_SET_NTF_REGISTRATION: {
      if (!has_block) {
        DebugTraceLimited(c.traces.invalid_parameters, L2, kCat, "%s: Invalid parameters!\n", c.fn);
        out->CallResult = QEV_SDK_CALL_FAILED;
        return QEV_SDK_ERR_NONE;
      }
      uint32_t value = 0;
      // Builds the value from up to four little-endian bytes, so shorter data is allowed: 01 02
      // gives 0x0201, which is 513. Bytes after the fourth are ignored, which also keeps the shift
      // below 32.
      for (uint32_t i = 0; i < cmd.DataSize && i < 4; ++i) {
        value |= static_cast<uint32_t>(cmd.Data[i]) << (8 * i);
      }
      ok = map->MceMnsServerRegistration(&handle, value);
      break;
    }
    case QEV_SDK_MAP_CMD_SET_MESSAGE_STATUS:
      if (!has_block) return refuse();
      ok = map->MceSetMessageStatus(&handle, cmd.Data, cmd.DataSize);
      break;
    case QEV_SDK_MAP_CMD_GET_MESSAGE:
      if (!has_block) return refuse();
      ok = map->MceGetMessage(&handle, cmd.Data, cmd.DataSize);
      break;
    case QEV_SDK_MAP_CMD_ABORT: ok = map->MceAbort(&handle); break;
    case QEV_SDK_MAP_CMD_PUSH_MESSAGE:
      if (cmd.DataType != QEV_SDK_DATA_BLOCK || !has_block) return refuse();
      ok = map->McePushMessage(&handle, cmd.Data, cmd.DataSize);
      break;
    default: break;
  }
  DebugTrace(L4, kCat, "%s: %s Response Status: 0x%x\n", c.fn, name, ok ? 1u : 0u);
  out->CallResult = ok ? QEV_SDK_CALL_OK : QEV_SDK_CALL_FAILED;
  return QEV_SDK_ERR_NONE;
}

}  // namespace

// Runs one command for the client that holds the reservation. Table errors and refused commands
// come back as the return value with an empty outcome; an accepted command returns
// QEV_SDK_ERR_NONE, and its success or failure is in outcome->CallResult.
uint32_t QevSdkDeviceManager::DeviceProfileInstCmd(const SdkCmdPrfInstCmdBody& command,
                                                   SdkPrfInstCmdOutcome* outcome,
                                                   uint32_t client_id) {
  static constexpr char kFn[] = "QevSdkDeviceManager::DeviceProfileInstCmd";
  ScopedTrace trace(kFn, kCat);
  if (outcome == nullptr) {
    DebugTrace(L2, kCat, "%s - bad params \n", kFn);
    return trace.Return(QEV_SDK_ERR_BAD_PARM);
  }
  *outcome = SdkPrfInstCmdOutcome{};
  std::shared_ptr<Profile> profile;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ProfileInstance* instance = nullptr;
    const uint32_t rc = ProfileExistsLocked(command.DevUid, command.PrfId, &instance);
    if (rc != QEV_SDK_ERR_NONE) return trace.Return(rc);
    // A free instance and one held by another client give different results, so a client knows
    // whether reserving first would help.
    if (instance->client_id == 0) return trace.Return(QEV_SDK_ERR_PRF_NOT_RESERVED);
    if (instance->client_id != client_id) return trace.Return(QEV_SDK_ERR_PRF_RESERVED);
    // Copying the shared_ptr keeps the profile object alive through the command, even if
    // RemoveDevice drops the table's reference once the lock is released.
    profile = instance->profile;
  }
  // The profile operation runs without the device-manager lock; it may block.
  outcome->Command = command.Command;
  // A missing or uninitialized profile is not a refusal: the request returns QEV_SDK_ERR_NONE,
  // with the command echoed and CallResult saying not ready.
  if (!profile || !profile->Initialized()) {
    if (command.PrfId == QEV_SDK_PROFILE_HFP_HANDS_FREE) {
      DebugTraceLimited(m_commandTraces.not_ready, L2, kCat, "%s: HPF HF profile is not ready!\n",
                        kFn);
    } else if (command.PrfId == QEV_SDK_PROFILE_MAP_CLIENT) {
      DebugTraceLimited(m_commandTraces.not_ready, L2, kCat, "%s: MAP MCE profile is not ready!\n",
                        kFn);
    } else {
      DebugTraceLimited(m_commandTraces.not_ready, L2, kCat, "%s: profile is not ready!\n", kFn);
    }
    outcome->CallResult = QEV_SDK_CALL_NOT_READY;
    return trace.Return(QEV_SDK_ERR_NONE);
  }
  const CommandContext c{kFn, command, outcome, m_commandTraces};
  uint32_t rc = QEV_SDK_ERR_NONE;
  // Stays false both for a profile type with no case below and for an object that does not
  // implement the interface expected for its type.
  bool dispatched = false;
  switch (command.PrfId) {
    case QEV_SDK_PROFILE_A2DP_SINK:
      // The table stores any Profile under any type number, so the cast checks that the object
      // really offers these commands. On a mismatch it yields null and the helper is skipped.
      if (auto* a2dp = dynamic_cast<QevSdkA2dpSinkCommands*>(profile.get())) {
        rc = A2dpCommand(c, profile.get(), a2dp);
        dispatched = true;
      }
      break;
    case QEV_SDK_PROFILE_AVRCP_CONTROLLER:
      if (auto* avrcp = dynamic_cast<QevSdkAvrcpControllerCommands*>(profile.get())) {
        rc = AvrcpCommand(c, avrcp);
        dispatched = true;
      }
      break;
    case QEV_SDK_PROFILE_HFP_HANDS_FREE:
      if (auto* hf = dynamic_cast<QevSdkHfCommands*>(profile.get())) {
        rc = HfCommand(c, command.DevUid, hf);
        dispatched = true;
      }
      break;
    case QEV_SDK_PROFILE_MAP_CLIENT:
      if (auto* map = dynamic_cast<QevSdkMapCommands*>(profile.get())) {
        rc = MapCommand(c, command.DevUid, map);
        dispatched = true;
      }
      break;
    default: break;
  }
  // The return value stays QEV_SDK_ERR_NONE here, so the caller sees an accepted command that
  // failed, with Command still echoed in the outcome.
  if (!dispatched) {
    // A listed profile object that does not take this type's commands.
    DebugTraceLimited(m_commandTraces.unsupported, L2, kCat, "%s: profile 0x%x takes no commands\n",
                      kFn, command.PrfId);
    outcome->CallResult = QEV_SDK_CALL_FAILED;
  }
  // Resetting the whole outcome also removes the command number echoed earlier and anything a
  // helper stored before it refused.
  if (rc != QEV_SDK_ERR_NONE) {
    // A refused command answers nothing but its Result.
    *outcome = SdkPrfInstCmdOutcome{};
  }
  return trace.Return(rc);
}
