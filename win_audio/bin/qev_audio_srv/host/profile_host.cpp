/*
 * Keeps the process-wide pointer to the current host behind one mutex, without owning the host.
 */
#include "win_audio/bin/qev_audio_srv/host/profile_host.h"

#include <mutex>

namespace {

std::mutex& HostMutex() {
  static std::mutex m;
  return m;
}
ProfileHost* g_host = nullptr;

}  // namespace

ProfileHost* ProfileHost::AcquireInstance() {
  // The lock covers only the read of the pointer; it does not keep the host alive for the caller.
  std::lock_guard<std::mutex> lock(HostMutex());
  return g_host;
}

void ProfileHost::SetInstance(ProfileHost* host) {
  std::lock_guard<std::mutex> lock(HostMutex());
  g_host = host;
}

void ProfileHost::ClearInstance(ProfileHost* host) {
  std::lock_guard<std::mutex> lock(HostMutex());
  if (g_host == host) g_host = nullptr;
}
