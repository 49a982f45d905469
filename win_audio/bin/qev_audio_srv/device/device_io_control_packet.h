// One device-control request of a profile to its remote device's driver,
// with its own buffers, byte count, OVERLAPPED record and event, and outcome.
//
// It belongs to its creator until Profile::SendDeviceIoControl accepts it
// for an overlapped send, then to the profile's completion machinery, and
// finally to the profile's DeviceIoControlHandler, which frees it. It must
// not be deleted while its request is pending in the driver.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/os/devio.h"
#include "platform/os/sync.h"

class DeviceIoControlPacket {
 public:
  // Creates the event and zero-filled blocks of the sizes (when not 0).
  // Failures leave an invalid packet that owns nothing; create it with
  // new (std::nothrow) and check IsValid.
  DeviceIoControlPacket(uint32_t ioControlCode, uint32_t inBufferSize, uint32_t outBufferSize,
                        bool continuous);
  ~DeviceIoControlPacket();
  DeviceIoControlPacket(const DeviceIoControlPacket&) = delete;
  DeviceIoControlPacket& operator=(const DeviceIoControlPacket&) = delete;

  bool IsValid() const;

  uint32_t m_ioControlCode;
  // The buffers and the event are views of blocks the packet owns (below).
  uint8_t* m_pInBuffer = nullptr;
  uint32_t m_inBufferSize;
  uint8_t* m_pOutBuffer = nullptr;
  uint32_t m_outBufferSize;
  uint32_t m_bytesReturned = 0;
  plat::devio::Overlapped m_overlapped;  // its event is owned by the packet
  uint32_t m_status = 0;  // 996 sending, 997 pending, 0 done, else the error (995 cancelled)
  bool m_continuous;

 private:
  std::unique_ptr<uint8_t[]> m_inStorage;
  std::unique_ptr<uint8_t[]> m_outStorage;
  std::unique_ptr<plat::Event> m_event;
};

// Traces a completed packet its profile takes no action on: the code and
// buffers under the handler's name, or that the packet is invalid.
void TraceUnhandledDeviceIoControl(const char* handler, const DeviceIoControlPacket* packet);
