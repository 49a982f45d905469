#include "win_audio/bin/qev_audio_srv/device/device_io_control_packet.h"

#include <new>

#include "common/debug_trace.h"

namespace {
constexpr uint32_t kLevel = TRACE_LEVEL_INFO;
constexpr uint32_t kCat = TRACE_CAT_SERVICE;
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
    m_overlapped.event = new (std::nothrow) plat::Event(plat::Event::ResetMode::Manual, false);
    if (m_overlapped.event == nullptr) {
      DebugTrace(kLevel, kCat, "%s CreateEvent failed with error: 0x%x", __func__,
                 plat::ERROR_NOT_ENOUGH_MEMORY);
    } else if (inBufferSize != 0 &&
               (m_pInBuffer = new (std::nothrow) uint8_t[inBufferSize]()) == nullptr) {
      DebugTrace(kLevel, kCat, "%s Failed to allocate memory for m_pInBuffer", __func__);
    } else if (outBufferSize != 0 &&
               (m_pOutBuffer = new (std::nothrow) uint8_t[outBufferSize]()) == nullptr) {
      DebugTrace(kLevel, kCat, "%s Failed to allocate memory for m_pOutBuffer", __func__);
    }
  }
  if (!IsValid()) {
    delete[] m_pInBuffer;
    delete[] m_pOutBuffer;
    delete m_overlapped.event;
    m_pInBuffer = nullptr;
    m_pOutBuffer = nullptr;
    m_overlapped.event = nullptr;
  }
}

DeviceIoControlPacket::~DeviceIoControlPacket() {
  delete[] m_pInBuffer;
  delete[] m_pOutBuffer;
  delete m_overlapped.event;
}

bool DeviceIoControlPacket::IsValid() const {
  if (m_ioControlCode == 0) {
    DebugTrace(kLevel, kCat, "%s m_ioControlCode must not be 0", __func__);
    return false;
  }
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
