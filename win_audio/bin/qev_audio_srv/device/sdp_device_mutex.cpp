/*
 * Gives the whole process one mutex, built on first use.
 */
#include "win_audio/bin/qev_audio_srv/device/sdp_device_mutex.h"

std::mutex& QevSdpDeviceMutex() {
  static std::mutex mutex;
  return mutex;
}
