// The device-control requests the audio profiles need of the profile driver:
// L2CAP service registration, channels and data, audio channels, stream
// configuration and sample-rate changes.
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "common/debug_trace.h"
#include "platform/os/bytes.h"
#include "win_audio/bin/qev_audio_srv/device/profile.h"

namespace {
// Failures in the shared request helpers are traced at this information level, while the audio
// channel wrappers below trace theirs at the error level.
constexpr uint32_t kLevel = TRACE_LEVEL_INFO;
constexpr uint32_t kCat = TRACE_CAT_SERVICE;
}  // namespace

// Builds one packet, copies the input into it and hands it to FinishWrapperRequest. Because the
// bytes are copied before sending, callers can pass the address of a local or a parameter even
// when the request is overlapped and outlives the call. For such a request, true means that it was
// submitted, not that the driver has finished it.
bool Profile::SendWrapperRequest(uint32_t ioControlCode, uint32_t inSize, uint32_t outSize,
                                 bool synchronous, const uint8_t* input, uint32_t inputLength,
                                 uint32_t inputOffset) {
  std::unique_ptr<DeviceIoControlPacket> packet(
      new (std::nothrow) DeviceIoControlPacket(ioControlCode, inSize, outSize, false));
  if (packet == nullptr) {
    DebugTrace(kLevel, kCat, "%s std::new failed", __func__);
    return false;
  }
  // The output buffer is checked only when one was asked for, so a request with outSize 0 passes
  // whatever the packet holds there.
  if (!packet->IsValid() || packet->m_inBufferSize != inSize || packet->m_pInBuffer == nullptr ||
      (outSize != 0 && (packet->m_outBufferSize != outSize || packet->m_pOutBuffer == nullptr))) {
    DebugTrace(kLevel, kCat, "%s packet is invalid", __func__);
    return false;
  }
  // The subtraction is unsigned, so inputOffset must not exceed inSize; the callers in this file
  // pass 0, which leaves inSize as the limit.
  if (inputLength > inSize - inputOffset) {
    DebugTrace(kLevel, kCat, "%s memcpy_s failed", __func__);
    return false;
  }
  // Bytes outside the copied range stay as the packet's constructor left them.
  if (inputLength != 0) std::memcpy(packet->m_pInBuffer + inputOffset, input, inputLength);
  return FinishWrapperRequest(std::move(packet), synchronous);
}

// Takes ownership of the packet, so a caller must have finished filling the buffers before it
// moves the packet in here.
bool Profile::FinishWrapperRequest(std::unique_ptr<DeviceIoControlPacket> packet,
                                   bool synchronous) {
  if (!SendDeviceIoControl(packet, synchronous)) {
    DebugTrace(kLevel, kCat, "%s SendDeviceIoControl failed", __func__);
    return false;
  }
  // A synchronous one has completed and goes now; an overlapped one belongs
  // to the completion machinery.
  return true;
}

bool Profile::L2capRegisterPsm(uint16_t psm) {
  uint8_t in[2];
  // The driver record starts with the value in little-endian order: 0x1234 is sent as the bytes 34
  // 12.
  plat::bytes::StoreLe16(in, psm);
  return SendWrapperRequest(QEV_IOCTL_L2CAP_REGISTER_PSM, QEV_L2CAP_RECORD_SIZE, 0, true, in, 2, 0);
}

// The caller chooses whether to wait: with synchronous set, a true result means the request has
// completed, otherwise only that it was submitted.
bool Profile::L2capUnregisterPsm(uint16_t psm, bool synchronous) {
  uint8_t in[2];
  plat::bytes::StoreLe16(in, psm);
  return SendWrapperRequest(QEV_IOCTL_L2CAP_UNREGISTER_PSM, QEV_L2CAP_RECORD_SIZE, 0, synchronous,
                            in, 2, 0);
}

// Asks for a record-sized output buffer as well, because this request returns data; it is
// overlapped, so that data is not available when the method returns.
bool Profile::L2capCreateChannel() {
  uint8_t in[2];
  plat::bytes::StoreLe16(in, QEV_PSM_AVCTP);
  return SendWrapperRequest(QEV_IOCTL_L2CAP_CREATE_CHANNEL, QEV_L2CAP_RECORD_SIZE,
                            QEV_L2CAP_RECORD_SIZE, false, in, 2, 0);
}

bool Profile::L2capCloseChannel(uint16_t channelId) {
  uint8_t in[2];
  plat::bytes::StoreLe16(in, channelId);
  return SendWrapperRequest(QEV_IOCTL_L2CAP_CLOSE_CHANNEL, QEV_L2CAP_RECORD_SIZE, 0, false, in, 2,
                            0);
}

// The answer travels as a single byte at the start of the record, not as a 16-bit value like the
// channel and service numbers.
bool Profile::L2capCreateChannelResponse(uint8_t accept) {
  return SendWrapperRequest(QEV_IOCTL_L2CAP_CREATE_CHANNEL_RESPONSE, QEV_L2CAP_RECORD_SIZE,
                            QEV_L2CAP_RECORD_SIZE, false, &accept, 1, 0);
}

// Fills the record itself instead of using SendWrapperRequest, because three separate pieces go
// into it: the channel id at the start, the 32-bit length and the data, each at its own offset.
// Accepts 1 to QEV_L2CAP_MAX_DATA bytes.
bool Profile::L2capWrite(uint16_t channelId, const uint8_t* data, uint32_t length) {
  if (data == nullptr || length == 0) {
    DebugTrace(kLevel, kCat, "%s Invalid parameters", __func__);
    return false;
  }
  std::unique_ptr<DeviceIoControlPacket> packet(new (std::nothrow) DeviceIoControlPacket(
      QEV_IOCTL_L2CAP_WRITE, QEV_L2CAP_RECORD_SIZE, 0, false));
  if (packet == nullptr) {
    DebugTrace(kLevel, kCat, "%s std::new failed", __func__);
    return false;
  }
  if (!packet->IsValid() || packet->m_pInBuffer == nullptr ||
      packet->m_inBufferSize != QEV_L2CAP_RECORD_SIZE) {
    DebugTrace(kLevel, kCat, "%s packet is invalid", __func__);
    return false;
  }
  plat::bytes::StoreLe16(packet->m_pInBuffer, channelId);
  plat::bytes::StoreLe32(packet->m_pInBuffer + QEV_L2CAP_RECORD_LENGTH_OFFSET, length);
  // This limit must stay ahead of the copy, which relies on it to remain inside the record. On
  // this return the packet is destroyed unsent, so the header already written has no effect.
  if (length > QEV_L2CAP_MAX_DATA) {
    DebugTrace(kLevel, kCat, "%s memcpy_s failed", __func__);
    return false;
  }
  std::memcpy(packet->m_pInBuffer + QEV_L2CAP_WRITE_DATA_OFFSET, data, length);
  return FinishWrapperRequest(std::move(packet), false);
}

bool Profile::L2capStartContinuousReaders() {
  if (!StartContinuousReaders()) {
    DebugTrace(kLevel, kCat, "%s StartContinuousReaders failed", __func__);
    return false;
  }
  return true;
}

// The caller must supply at least QEV_AUDIO_CONFIGURATION_SIZE readable bytes, since exactly that
// many are copied and no length is passed.
bool Profile::AudioSetConfiguration(const uint8_t* configuration) {
  if (configuration == nullptr) {
    DebugTrace(kLevel, kCat, "%s memcpy_s failed", __func__);
    return false;
  }
  return SendWrapperRequest(QEV_IOCTL_AUDIO_SET_CONFIGURATION, QEV_AUDIO_CONFIGURATION_SIZE, 0,
                            false, configuration, QEV_AUDIO_CONFIGURATION_SIZE, 0);
}

// Control and media channels share the AVDTP service number, so the control code alone tells the
// driver which of them to create.
bool Profile::AudioCreateChannel(uint32_t ioControlCode) {
  uint8_t in[2];
  plat::bytes::StoreLe16(in, QEV_PSM_AVDTP);
  return SendWrapperRequest(ioControlCode, QEV_L2CAP_RECORD_SIZE, QEV_L2CAP_RECORD_SIZE, false, in,
                            2, 0);
}

bool Profile::AudioAcceptChannel(uint32_t ioControlCode, uint8_t value) {
  return SendWrapperRequest(ioControlCode, QEV_L2CAP_RECORD_SIZE, QEV_L2CAP_RECORD_SIZE, false,
                            &value, 1, 0);
}

bool Profile::AudioCreateControlChannel() {
  if (!AudioCreateChannel(QEV_IOCTL_AUDIO_CREATE_CONTROL_CHANNEL)) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Failed to create control channel", __func__);
    return false;
  }
  return true;
}

bool Profile::AudioCreateMediaChannel() {
  if (!AudioCreateChannel(QEV_IOCTL_AUDIO_CREATE_MEDIA_CHANNEL)) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Failed to create media channel", __func__);
    return false;
  }
  return true;
}

bool Profile::AudioAcceptControlChannel(uint8_t value) {
  if (!AudioAcceptChannel(QEV_IOCTL_AUDIO_ACCEPT_CONTROL_CHANNEL, value)) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Failed to accept control channel", __func__);
    return false;
  }
  return true;
}

// Sends a fixed 1, whereas the control channel forwards the value its caller chose.
bool Profile::AudioAcceptMediaChannel() {
  if (!AudioAcceptChannel(QEV_IOCTL_AUDIO_ACCEPT_MEDIA_CHANNEL, 1)) {
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Failed to accept media channel", __func__);
    return false;
  }
  return true;
}

// The rate is sent as four little-endian bytes: 48000 is 0xBB80 and goes out as 80 BB 00 00.
bool Profile::AudioSampleRateChanged(uint32_t sampleRate) {
  uint8_t in[4];
  plat::bytes::StoreLe32(in, sampleRate);
  return SendWrapperRequest(QEV_IOCTL_AUDIO_SAMPLE_RATE_CHANGED, QEV_AUDIO_SAMPLE_RATE_SIZE, 0,
                            false, in, 4, 0);
}
