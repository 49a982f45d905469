// What the SDK command handlers and the pipes server reach of the rest of
// the service, as small interfaces that their owners register:
//
//   QevSdkDeviceDispatcher  device list, profile instances, reservations and
//                           profile commands (the SDK device manager). Always
//                           present: until a manager registers, a built-in
//                           one answers as if no device were listed.
//   QevSdkSdpRecordTarget   the SDP record manager; absent: Result 2.
//   QevSdkTimeoutTarget     the service object's request time-out; absent:
//                           Result 2.
//   QevSdkControlTarget     the SDK service manager's way to the Plug and Play
//                           manager's allow-sink switch; absent: Result 2.
//
// Registration is process-wide and thread-safe. A caller takes a shared
// reference for the length of one call, so a target may be replaced at any
// time; a target registered with a non-owning pointer must stay alive until
// it has been unregistered and the pipes server has been closed down (which
// joins every thread that calls it).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/sdk_message.h"

// The outcome of one profile command besides its Result.
struct SdkPrfInstCmdOutcome {
  uint32_t Command = 0;
  uint32_t CallResult = 0;    // 0 done, 1 profile not ready, 2 failed, 6 button failed
  uint32_t DataType = 0;      // 0 none, 1 u32 value, 3 data block
  std::vector<uint8_t> Data;  // becomes the response's tail (DataSize = size)
};

// Results are SDK result codes. Every operation is called on the pipes
// server's threads: the command operations one at a time, in arrival order,
// on the message-handler thread or a client's read thread,
// ReleaseClientReservations on a departing client's pipe thread while the
// server holds its client-map lock (so it must not send frames).
class QevSdkDeviceDispatcher {
 public:
  virtual ~QevSdkDeviceDispatcher() = default;

  // dev_uid 0 lists every device (filtered by profile_types when that is not
  // empty), otherwise the one device; records in ascending address order.
  virtual uint32_t GetDeviceList(uint64_t dev_uid, const std::vector<uint32_t>& profile_types,
                                 std::vector<SdkDeviceRecord>* records);
  virtual uint32_t GetDeviceProfileInstList(uint64_t dev_uid,
                                            std::vector<SdkPrfInstRecord>* records);
  virtual uint32_t ReserveDeviceProfileInst(uint64_t dev_uid, uint32_t prf_type,
                                            uint32_t client_id);
  virtual uint32_t ReleaseDeviceProfileInst(uint64_t dev_uid, uint32_t prf_type,
                                            uint32_t client_id);
  // command.Data points at command.DataSize bytes (or is null).
  virtual uint32_t DeviceProfileInstCmd(const SdkCmdPrfInstCmdBody& command,
                                        SdkPrfInstCmdOutcome* outcome, uint32_t client_id);
  // Clears every reservation the client holds; 0.
  virtual uint32_t ReleaseClientReservations(uint32_t client_id);
};

class QevSdkSdpRecordTarget {
 public:
  virtual ~QevSdkSdpRecordTarget() = default;
  // The 12 body bytes of QEV_SDK_CMD_ADD_SDP_SVC_RECORD, unchanged. 0 on
  // success, else a Win32 or HRESULT status.
  virtual uint32_t RegisterRecord(const uint8_t (&request)[12]) = 0;
  virtual uint32_t UnregisterRecord(uint32_t type) = 0;
};

class QevSdkTimeoutTarget {
 public:
  virtual ~QevSdkTimeoutTarget() = default;
  // 0 when accepted (at least 5 seconds), else 0x80070057 and unchanged.
  virtual uint32_t SetTimeout(uint32_t seconds) = 0;
};

class QevSdkControlTarget {
 public:
  virtual ~QevSdkControlTarget() = default;
  // False while the service manager holds no service object: the switch
  // commands then do nothing and the query answers "allowed".
  virtual bool HasServiceObject() = 0;
  // False when the switch could not be stored: it is then not made.
  virtual bool AllowSinkProfile(bool allow) = 0;
  virtual bool IsSinkProfileAllowed() = 0;
};

// A null pointer restores the built-in "no device" dispatcher.
void QevSdkSetDeviceDispatcher(std::shared_ptr<QevSdkDeviceDispatcher> dispatcher);
std::shared_ptr<QevSdkDeviceDispatcher> QevSdkGetDeviceDispatcher();

// A null pointer marks the target absent.
void QevSdkSetSdpRecordTarget(std::shared_ptr<QevSdkSdpRecordTarget> target);
std::shared_ptr<QevSdkSdpRecordTarget> QevSdkGetSdpRecordTarget();
void QevSdkSetTimeoutTarget(std::shared_ptr<QevSdkTimeoutTarget> target);
std::shared_ptr<QevSdkTimeoutTarget> QevSdkGetTimeoutTarget();
void QevSdkSetControlTarget(std::shared_ptr<QevSdkControlTarget> target);
std::shared_ptr<QevSdkControlTarget> QevSdkGetControlTarget();

// Wraps an object the caller keeps alive itself (see above).
template <typename T>
std::shared_ptr<T> QevSdkNonOwning(T* object) {
  return std::shared_ptr<T>(object, [](T*) {});
}
