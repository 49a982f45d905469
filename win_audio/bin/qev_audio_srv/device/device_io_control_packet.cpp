/*
 * Builds, checks and traces the request packet for an overlapped device control. The constructor
 * creates the event and then the buffers, stopping at the first failure, and uses IsValid to
 * decide whether to keep them or release the lot. IsValid works on the public fields, so it also
 * catches a packet made inconsistent after construction. TraceUnhandledDeviceIoControl relies on
 * the same check before it reads a packet.
 */
#include "win_audio/bin/qev_audio_srv/device/device_io_control_packet.h"

#include <new>

#include "common/debug_trace.h"

namespace {
constexpr uint32_t kLevel = TRACE_LEVEL_INFO;
constexpr uint32_t kCat = TRACE_CAT_SERVICE;

// A zero-filled block of size bytes held by storage; nullptr when out of memory.
uint8_t* AllocateZeroed(std::unique_ptr<uint8_t[]>& storage, uint32_t size) {
  // The empty parentheses value-initialise the array to zeros; without them its bytes would be
  // indeterminate.
  storage.reset(new (std::nothrow) uint8_t[size]());
  return storage.get();
}
}  // namespace

DeviceIoControlPacket::DeviceIoControlPacket(uint32_t ioControlCode, uint32_t inBufferSize,
                                             uint32_t outBufferSize, bool continuous)
    : m_ioControlCode(ioControlCode),
      m_inBufferSize(inBufferSize),
      m_outBufferSize(outBufferSize),
      m_continuous(continuous) {
  if (ioControlCode == 0) {
    DebugTrace(kLevel, kCat, "%s m_ioControlCode must not be 0", __func__);
  } else {
    m_event.reset(new (std::nothrow) plat::Event(plat::Event::ResetMode::Manual, false));
    // Set before the null check, so that a failed event shows up as a null pointer, which IsValid
    // rejects.
    m_overlapped.event = m_event.get();
    if (m_event == nullptr) {
      DebugTrace(kLevel, kCat, "%s CreateEvent failed with error: 0x%x", __func__,
                 plat::ERROR_NOT_ENOUGH_MEMORY);
    } else if (inBufferSize != 0 &&
               (m_pInBuffer = AllocateZeroed(m_inStorage, inBufferSize)) == nullptr) {
      DebugTrace(kLevel, kCat, "%s Failed to allocate memory for m_pInBuffer", __func__);
    } else if (outBufferSize != 0 &&
               (m_pOutBuffer = AllocateZeroed(m_outStorage, outBufferSize)) == nullptr) {
      DebugTrace(kLevel, kCat, "%s Failed to allocate memory for m_pOutBuffer", __func__);
    }
  }
  // A missed allocation is seen here as a null buffer with a non-zero size. The views are cleared
  // with the storage so none dangles, and the null event keeps the packet invalid from then on.
  if (!IsValid()) {
    m_pInBuffer = nullptr;
    m_pOutBuffer = nullptr;
    m_overlapped.event = nullptr;
    m_inStorage.reset();
    m_outStorage.reset();
    m_event.reset();
  }
}

DeviceIoControlPacket::~DeviceIoControlPacket() = default;

bool DeviceIoControlPacket::IsValid() const {
  if (m_ioControlCode == 0) {
    DebugTrace(kLevel, kCat, "%s m_ioControlCode must not be 0", __func__);
    return false;
  }
  // Pointer and size must agree both ways; a null buffer with size 0 is a valid packet without
  // that buffer.
  if (m_pInBuffer != nullptr && m_inBufferSize == 0) {
    DebugTrace(kLevel, kCat, "%s m_inBufferSize is required when m_pInBuffer is not NULL",
               __func__);
    return false;
  }
  if (m_pInBuffer == nullptr && m_inBufferSize != 0) {
    DebugTrace(kLevel, kCat, "%s m_pInBuffer is required when m_inBufferSize is not 0", __func__);
    return false;
  }
  if (m_pOutBuffer != nullptr && m_outBufferSize == 0) {
    DebugTrace(kLevel, kCat, "%s m_outBufferSize is required when m_pOutBuffer is not NULL",
               __func__);
    return false;
  }
  if (m_pOutBuffer == nullptr && m_outBufferSize != 0) {
    DebugTrace(kLevel, kCat, "%s m_pOutBuffer is required when m_outBufferSize is not 0", __func__);
    return false;
  }
  if (m_overlapped.event == nullptr) {
    DebugTrace(kLevel, kCat, "%s m_overlapped.hEvent is NULL", __func__);
    return false;
  }
  return true;
}

void TraceUnhandledDeviceIoControl(const char* handler, const DeviceIoControlPacket* packet) {
  // The null test must come first. IsValid traces its own reason before this line adds the
  // handler's name.
  if (packet == nullptr || !packet->IsValid()) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Invalid packet\n", handler);
  } else {
    DebugTrace(TRACE_LEVEL_INFO, kCat, "%s Code: 0x%x, InBuff: 0x%p (%lu), OutBuff: 0x%p (%lu)\n",
               handler, packet->m_ioControlCode, static_cast<const void*>(packet->m_pInBuffer),
               static_cast<unsigned long>(packet->m_inBufferSize),
               static_cast<const void*>(packet->m_pOutBuffer),
               static_cast<unsigned long>(packet->m_outBufferSize));
  }
}
