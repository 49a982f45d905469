#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_pipes_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "common/debug_trace.h"
#include "common/sdk_codec.h"
#include "common/sdk_msg_ids.h"
#include "platform/os/clock.h"
#include "win_audio/bin/qev_audio_srv/host/qev_sdk_seams.h"

namespace {

std::atomic<QevSdkCommandDispatch> g_commandDispatch{nullptr};
std::atomic<QevSdkCommandRefusal> g_commandRefusal{nullptr};
std::atomic<const QevSdkDeferredWork*> g_deferredWork{nullptr};

constexpr char kConnectionThread[] = "QevSdkPipesServer::ConnectionThread";
constexpr char kReadThread[] = "QevSdkPipesServer::ReadThread";
constexpr char kWriteThread[] = "QevSdkPipesServer::WriteThread";
constexpr char kMessageHandler[] = "QevSdkPipesServer::MessageHandlerThread";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Descriptors the process holds now.
size_t OpenDescriptorCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

// The singleton. The life mutex serialises creation and close-down; the
// pointer mutex only guards the pointer, so Acquire never waits for a
// close-down in progress.
std::mutex& LifeMutex() {
  static std::mutex mutex;
  return mutex;
}
std::mutex& PointerMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<QevSdkPipesServer>& Singleton() {
  static std::shared_ptr<QevSdkPipesServer> server;
  return server;
}
QevSdkPipesServerConfig& PendingConfig() {
  static QevSdkPipesServerConfig config;
  return config;
}

}  // namespace

size_t QevSdkRaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    const rlim_t was = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = was;
  }
  // An unlimited process counts as a large one.
  constexpr rlim_t kLarge = rlim_t{1} << 20;
  return static_cast<size_t>(limit.rlim_cur == RLIM_INFINITY ? kLarge
                                                             : std::min(limit.rlim_cur, kLarge));
}

// ---------------------------------------------------------------------------
// Singleton

QevSdkPipesServer* QevSdkPipesServer::GetGlobal() {
  {
    std::lock_guard<std::mutex> lock(PointerMutex());
    if (Singleton()) return Singleton().get();
  }
  std::lock_guard<std::mutex> life(LifeMutex());
  {
    std::lock_guard<std::mutex> lock(PointerMutex());
    if (Singleton()) return Singleton().get();
  }
  std::shared_ptr<QevSdkPipesServer> server;
  try {
    server.reset(new QevSdkPipesServer(PendingConfig()));
  } catch (const std::bad_alloc&) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK, "%s Failed to make QevSdkPipesServer object\n",
               "QevSdkPipesServer::GetGlobal");
    return nullptr;
  }
  {
    // Published before its threads start, so they find it at once.
    std::lock_guard<std::mutex> lock(PointerMutex());
    Singleton() = server;
  }
  if (!server->StartUpServer()) {
    {
      std::lock_guard<std::mutex> lock(PointerMutex());
      Singleton().reset();
    }
    server->CleanUp();
    return nullptr;
  }
  return server.get();
}

std::shared_ptr<QevSdkPipesServer> QevSdkPipesServer::Acquire() {
  std::lock_guard<std::mutex> lock(PointerMutex());
  return Singleton();
}

void QevSdkPipesServer::CloseDownServer() {
  std::lock_guard<std::mutex> life(LifeMutex());
  std::shared_ptr<QevSdkPipesServer> server;
  {
    std::lock_guard<std::mutex> lock(PointerMutex());
    server = std::move(Singleton());
    Singleton().reset();
  }
  if (server && !server->CleanUp()) {
    // Threads left running still use the object: it is kept for them.
    static auto* kept = new std::vector<std::shared_ptr<QevSdkPipesServer>>();
    kept->push_back(std::move(server));
  }
  // Otherwise the object goes with the last reference (normally this one).
}

void QevSdkPipesServer::Configure(const QevSdkPipesServerConfig& config) {
  std::lock_guard<std::mutex> life(LifeMutex());
  PendingConfig() = config;
}

QevSdkPipesServer::QevSdkPipesServer(const QevSdkPipesServerConfig& config) : config_(config) {}

QevSdkPipesServer::~QevSdkPipesServer() { CleanUp(); }

bool QevSdkPipesServer::StartUpServer() {
  static std::once_flag exit_hook;
  std::call_once(exit_hook, [] { std::atexit(&QevSdkPipesServer::CloseDownServer); });

  SetConnectionBounds();
  if (config_.most_clients) max_clients_ = std::min(max_clients_, *config_.most_clients);
  if (config_.most_half_connections) {
    max_half_connections_ = std::clamp(*config_.most_half_connections,
                                       kQevSdkHalfConnectionsPerPeer, max_half_connections_);
  }
  // Pipes held by another live server are retried by the connection thread;
  // any other failure (a refused directory, a link, a path too long for a
  // socket) will not mend itself: the start-up fails.
  const uint32_t pipes = CreateListeners();
  if (pipes != plat::ERROR_SUCCESS && pipes != plat::ERROR_ALREADY_EXISTS) return false;

  try {
    connection_thread_ = std::thread(&QevSdkPipesServer::ConnectionThread, this);
  } catch (const std::system_error& e) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
               "\nQevSdkPipesServer - ConnectionThread CreateThread failed, GLE=%d",
               e.code().value());
    return false;
  }
  try {
    message_handler_thread_ = std::thread(&QevSdkPipesServer::MessageHandlerThread, this);
  } catch (const std::system_error& e) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
               "QevSdkPipesServer - MessageHandlerThread CreateThread failed, GLE=%d \n",
               e.code().value());
    return false;
  }
  return true;
}

size_t QevSdkServiceDescriptors(size_t limit) {
  return std::max(limit / 4, kQevSdkServiceDescriptorsMin);
}

void QevSdkPipesServer::SetConnectionBounds() {
  // What the process may still open beside the service's own share: each
  // client holds two descriptors, a half-connection one. The clients take up
  // to two thirds, the half-connections the rest, so that a burst of
  // applications (each holding one or two for a moment) fits beside
  // processes that hold one each. (Under a limit too low for any of it, one
  // client and a process's half-connections are still taken.)
  const size_t limit = QevSdkRaiseDescriptorLimit();
  const size_t used = OpenDescriptorCount() + 1;  // and the reserve
  const size_t kept = used + QevSdkServiceDescriptors(limit);
  const size_t budget = limit > kept ? limit - kept : 0;
  max_clients_ = std::clamp<size_t>(budget / 3, 1, kQevSdkMaxClients);
  // Besides the clients, the In ends that wait for room.
  const size_t beside = 2 * max_clients_ + kQevSdkWaitingInsMax;
  const size_t for_half = budget > beside ? budget - beside : 0;
  max_half_connections_ =
      std::clamp(for_half, kQevSdkHalfConnectionsPerPeer, kQevSdkMaxHalfConnections);
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK,
             "QevSdkPipesServer: descriptor limit %zu, %zu in use - up to %zu clients and %zu "
             "half-connections\n",
             limit, used, max_clients_, max_half_connections_);
}

plat::pipe::ListenOptions QevSdkPipesServer::ListenOptionsOf(
    const QevSdkPipesServerConfig& config) {
  plat::pipe::ListenOptions options;
  options.allowed_group = config.allowed_group;
  options.backlog = kQevSdkListenBacklog;
  return options;
}

uint32_t QevSdkPipesServer::CheckPipes() {
  plat::pipe::ListenOptions options;
  {
    std::lock_guard<std::mutex> life(LifeMutex());
    options = ListenOptionsOf(PendingConfig());
  }
  uint32_t rc = plat::pipe::PipeListener::CheckCanListen(kQevSdkPipeIn, options);
  if (rc == plat::ERROR_SUCCESS)
    rc = plat::pipe::PipeListener::CheckCanListen(kQevSdkPipeOut, options);
  // A live server on the names is no fault of the paths.
  return rc == plat::ERROR_ALREADY_EXISTS ? plat::ERROR_SUCCESS : rc;
}

uint32_t QevSdkPipesServer::CreateListeners() {
  const plat::pipe::ListenOptions options = ListenOptionsOf(config_);
  std::unique_ptr<plat::pipe::PipeListener> in, out;
  uint32_t rc = plat::pipe::PipeListener::Create(kQevSdkPipeIn, options, &in);
  if (rc == plat::ERROR_SUCCESS)
    rc = plat::pipe::PipeListener::Create(kQevSdkPipeOut, options, &out);
  if (rc != plat::ERROR_SUCCESS) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
               "QevSdkPipesServer: cannot create the SDK pipes, error %u\n", rc);
    return rc;
  }
  std::lock_guard<std::mutex> lock(listener_lock_);
  if (Killed()) return plat::ERROR_OPERATION_ABORTED;
  listener_in_ = std::move(in);
  listener_out_ = std::move(out);
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "QevSdkPipesServer: listening on %s and %s\n",
             kQevSdkPipeIn, kQevSdkPipeOut);
  return plat::ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Frames out

bool QevSdkPipesServer::SendFrame(const uint8_t* frame, uint32_t length, uint32_t client_id) {
  if (frame == nullptr || length == 0) return false;
  std::lock_guard<std::mutex> lock(client_map_lock_);
  std::vector<Client*> targets;
  if (client_id != 0) {
    auto it = clients_.find(client_id);
    if (it != clients_.end()) targets.push_back(it->second.get());
  } else {
    for (const auto& [id, client] : clients_) targets.push_back(client.get());
  }
  // The map is ordered, so the targets are sorted and unique.
  for (Client* client : targets) {
    if (TryDirectWriteLocked(*client, frame, length)) continue;
    if (!QueueForClientLocked(*client, frame, length)) return false;
  }
  return true;
}

bool QevSdkPipesServer::QueueForClientLocked(Client& client, const uint8_t* frame,
                                             uint32_t length) {
  // SendFrame calls are serialised by the client-map lock, and the write
  // thread only takes frames out: the bound holds.
  const uint64_t queued = OutputBytes(client.id);
  if (queued + length <= kQevSdkClientOutputBytes) return AddToOutputQ(frame, length, client.id);
  // It reads nothing: dropped as a whole, as if its pipe had failed; its
  // threads end on the closed ends and remove its record. The frames go now.
  DebugTraceLimited(unread_traces_, TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                    "QevSdkPipesServer::SendFrame: client %u reads none of its answers - %llu "
                    "bytes of them wait, dropping it\n",
                    client.id, static_cast<unsigned long long>(queued));
  client.disconnected = true;
  WakeShareWaiter(client);
  client.in->Shutdown();
  client.out->Shutdown();
  RemoveEntriesCounted(client.id);
  { std::lock_guard<std::mutex> admission(admission_lock_); }
  room_freed_.notify_all();
  return true;
}

void QevSdkPipesServer::RemoveEntriesCounted(uint32_t client_id) {
  freed_bytes_ += OutputBytes(client_id);
  RemoveClientEntries(client_id);
}

uint32_t QevSdkPipesServer::TrimFreedMemory() {
  if (freed_bytes_.load() < kQevSdkTrimBytes) return plat::INFINITE;
  const int64_t now = NowMs();
  const int64_t wait = last_trim_ms_ + kQevSdkTrimIntervalMs - now;
  if (last_trim_ms_ != 0 && wait > 0) return static_cast<uint32_t>(wait);
  // Freed frames stay with the allocator (in the arenas of the threads that
  // queued them) until it is asked to give them back.
  freed_bytes_ = 0;
  last_trim_ms_ = now;
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
  return plat::INFINITE;
}

bool QevSdkPipesServer::TryDirectWriteLocked(Client& client, const uint8_t* frame,
                                             uint32_t length) {
  // SendFrame calls are serialised by the client-map lock, so nothing can be
  // queued for this client between the check and the write.
  std::unique_lock<std::mutex> writing(client.write_lock, std::try_to_lock);
  if (!writing.owns_lock() || client.disconnected || OutputCount(client.id) != 0) return false;
  uint32_t written = 0;
  const uint32_t rc = client.out->WriteNoWait(frame, length, &written);
  if (rc != plat::ERROR_SUCCESS || written != length) return false;  // the write thread takes it
  DebugTrace(TRACE_LEVEL_VERBOSE, TRACE_CAT_SDK, "%s Sent a messsage - (direct) \n",
             "QevSdkPipesServer::SendFrame");
  return true;
}

// ---------------------------------------------------------------------------
// Clients

bool QevSdkPipesServer::ClientExists(uint32_t client_id) const {
  std::lock_guard<std::mutex> lock(client_map_lock_);
  return clients_.count(client_id) != 0;
}

std::vector<uint32_t> QevSdkPipesServer::ClientIds() const {
  std::lock_guard<std::mutex> lock(client_map_lock_);
  std::vector<uint32_t> ids;
  for (const auto& [id, client] : clients_) ids.push_back(id);
  return ids;
}

bool QevSdkPipesServer::WaitNoClients(uint32_t timeout_ms) {
  return no_more_threads_.Wait(timeout_ms) == plat::WAIT_OBJECT_0;
}

bool QevSdkPipesServer::WaitClientGone(uint32_t client_id, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(client_map_lock_);
  return clients_changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [&] { return clients_.count(client_id) == 0; });
}

void QevSdkPipesServer::RemoveClient(uint32_t client_id) {
  std::lock_guard<std::mutex> lock(client_map_lock_);
  RemoveClientLocked(client_id);
}

void QevSdkPipesServer::RemoveClientLocked(uint32_t client_id) {
  auto it = clients_.find(client_id);
  if (it == clients_.end()) return;
  QevSdkGetDeviceDispatcher()->ReleaseClientReservations(client_id);
  std::shared_ptr<Client> client = it->second;
  clients_.erase(it);
  client_count_ = clients_.size();
  // Its threads (if still running) end on the closed ends.
  client->disconnected = true;
  WakeShareWaiter(*client);
  client->in->Shutdown();
  client->out->Shutdown();
  RemoveEntriesCounted(client_id);
  // Its frames left the queue: room for the others.
  { std::lock_guard<std::mutex> admission(admission_lock_); }
  room_freed_.notify_all();
  if (clients_.empty()) no_more_threads_.Set();
  clients_changed_.notify_all();
}

void QevSdkPipesServer::FinishClientThread(const std::shared_ptr<Client>& client, bool read_side) {
  std::lock_guard<std::mutex> lock(client_map_lock_);
  (read_side ? client->read_running : client->write_running) = false;
  --running_client_threads_;
  if (!client->read_running && !client->write_running) {
    auto it = clients_.find(client->id);
    if (it != clients_.end() && it->second == client) RemoveClientLocked(client->id);
    if (client->read_thread.joinable()) finished_threads_.push_back(std::move(client->read_thread));
    if (client->write_thread.joinable()) {
      finished_threads_.push_back(std::move(client->write_thread));
    }
  }
  clients_changed_.notify_all();
}

void QevSdkPipesServer::ReapFinishedThreads() {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(client_map_lock_);
    finished.swap(finished_threads_);
    started_clients_.erase(
        std::remove_if(started_clients_.begin(), started_clients_.end(),
                       [](const std::weak_ptr<Client>& c) { return c.expired(); }),
        started_clients_.end());
  }
  for (std::thread& t : finished) t.join();
}

// ---------------------------------------------------------------------------
// Connection thread

QevSdkRelief QevSdkChooseRelief(const std::vector<QevSdkHalfConnection>& held, int64_t now_ms,
                                int64_t pairing_ms, QevSdkMayClose may) {
  using Kind = QevSdkRelief::Kind;
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  QevSdkRelief relief{held.size(), 0, Kind::kCannotPair};
  // A young one that becomes a candidate once it is past the pairing time.
  auto retry_once_past = [&](const QevSdkHalfConnection& h) {
    const int64_t at = h.since_ms + pairing_ms;
    relief.retry_at_ms = relief.retry_at_ms == 0 ? at : std::min(relief.retry_at_ms, at);
  };
  // An Out end that cannot pair goes first, the oldest of them.
  size_t unpairable = kNone;
  for (size_t i = 0; i < held.size(); ++i) {
    if (!held[i].may_pair &&
        (unpairable == kNone || held[i].since_ms < held[unpairable].since_ms)) {
      unpairable = i;
    }
  }
  if (unpairable != kNone) return {unpairable, 0, Kind::kCannotPair};
  if (may == QevSdkMayClose::kCannotPair) return relief;
  // Then, of the processes holding more than one, the one holding the most
  // (of equals, the one whose candidate is the oldest) gives up its oldest
  // that is past the pairing time. One pass counts, one finds each one's
  // candidate, one chooses: linear however many processes hold how many.
  struct Held {
    size_t count = 0;
    size_t oldest = kNone;  // its oldest past the pairing time
  };
  std::unordered_map<plat::process::Identity, Held, plat::process::IdentityHash> by_process;
  for (const QevSdkHalfConnection& h : held) ++by_process[h.Process()].count;
  for (size_t i = 0; i < held.size(); ++i) {
    Held& h = by_process[held[i].Process()];
    if (h.count < 2) continue;
    if (now_ms - held[i].since_ms >= pairing_ms) {
      if (h.oldest == kNone || held[i].since_ms < held[h.oldest].since_ms) h.oldest = i;
    } else {
      retry_once_past(held[i]);
    }
  }
  size_t chosen = kNone;
  size_t chosen_count = 0;
  for (const auto& [process, h] : by_process) {
    if (h.oldest == kNone) continue;
    if (h.count > chosen_count ||
        (h.count == chosen_count && held[h.oldest].since_ms < held[chosen].since_ms)) {
      chosen = h.oldest;
      chosen_count = h.count;
    }
  }
  if (chosen != kNone) return {chosen, 0, Kind::kBusiest};
  // Then, for a newcomer of a process not remembered as unpaired, the oldest
  // past the pairing time of a process that is.
  if (may != QevSdkMayClose::kAll) return relief;
  for (size_t i = 0; i < held.size(); ++i) {
    if (!held[i].unpaired_before) continue;
    if (now_ms - held[i].since_ms < pairing_ms) {
      retry_once_past(held[i]);
    } else if (chosen == kNone || held[i].since_ms < held[chosen].since_ms) {
      chosen = i;
    }
  }
  if (chosen != kNone) return {chosen, 0, Kind::kUnpairedBefore};
  return relief;
}

size_t QevSdkPipesServer::HalfConnectionsOf(const plat::process::Identity& who,
                                            const HalfConnections& half) {
  size_t held = 0;
  for (const PendingIn& p : half.in) held += p.end->Peer().Process() == who ? 1 : 0;
  for (const PendingOut& p : half.out) held += p.end->Peer().Process() == who ? 1 : 0;
  for (const WaitingIn& w : half.waiting) held += w.end->Peer().Process() == who ? 1 : 0;
  return held;
}

size_t QevSdkPipesServer::ClientsOf(const plat::process::Identity& who) const {
  std::lock_guard<std::mutex> lock(client_map_lock_);
  size_t held = 0;
  for (const auto& [id, client] : clients_) held += client->process == who ? 1 : 0;
  return held;
}

QevSdkRelief QevSdkPipesServer::ReliefFor(const HalfConnections& half, int64_t now_ms,
                                          QevSdkMayClose may) {
  NoRelief& none = no_relief_[static_cast<size_t>(may)];
  if (none.known && (none.retry_at_ms == 0 || now_ms < none.retry_at_ms)) {
    return {half.size(), none.retry_at_ms, QevSdkRelief::Kind::kCannotPair};
  }
  // In ends first, then Out ends; an Out end may pair while its process
  // holds an In end (its token was sent there).
  std::unordered_set<plat::process::Identity, plat::process::IdentityHash> with_in;
  std::vector<QevSdkHalfConnection> held;
  held.reserve(half.size());
  auto add = [&](const plat::pipe::PipeEnd& end, int64_t since_ms, bool may_pair) {
    const plat::pipe::PeerCredentials& peer = end.Peer();
    const bool unpaired = may == QevSdkMayClose::kAll && UnpairedBefore(peer.Process(), now_ms);
    held.push_back({peer.pid, since_ms, may_pair, peer.start, unpaired});
  };
  for (const PendingIn& p : half.in) {
    with_in.insert(p.end->Peer().Process());
    add(*p.end, p.since_ms, true);
  }
  for (const PendingOut& p : half.out) {
    add(*p.end, p.since_ms, with_in.count(p.end->Peer().Process()) != 0);
  }
  const QevSdkRelief relief =
      QevSdkChooseRelief(held, now_ms, plat::ScaledWaitMs(kQevSdkPairingTimeMs), may);
  none = NoRelief{relief.index >= half.size(), relief.retry_at_ms};
  return relief;
}

pid_t QevSdkPipesServer::CloseHalfConnection(HalfConnections* half, size_t index) {
  HalfConnectionsChanged();
  // What the relief closes did not pair in time (or could not): its process
  // is remembered as unpaired.
  if (index < half->in.size()) {
    const plat::pipe::PeerCredentials peer = half->in[index].end->Peer();
    half->in.erase(half->in.begin() + static_cast<std::ptrdiff_t>(index));
    NoteUnpaired(peer.Process());
    return peer.pid;
  }
  index -= half->in.size();
  const plat::pipe::PeerCredentials peer = half->out[index].end->Peer();
  half->out.erase(half->out.begin() + static_cast<std::ptrdiff_t>(index));
  NoteUnpaired(peer.Process());
  return peer.pid;
}

bool QevSdkPipesServer::MakeRoom(HalfConnections* half, QevSdkMayClose may) {
  if (half->size() < max_half_connections_) return true;
  const QevSdkRelief relief = ReliefFor(*half, NowMs(), may);
  if (relief.index >= half->size()) return false;
  const pid_t pid = CloseHalfConnection(half, relief.index);
  static constexpr const char* kWhich[] = {
      "an Out end that cannot pair", "the oldest",
      "one past the pairing time of a process that did not pair before"};
  uint32_t untraced = 0;
  if (DebugTraceAllowed(relief_traces_, TRACE_LEVEL_ERROR, TRACE_CAT_SDK, &untraced)) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
               "%s: %zu half-connections held - closed %s of client pid %d (%u more untraced)\n",
               kConnectionThread, max_half_connections_, kWhich[static_cast<size_t>(relief.kind)],
               static_cast<int>(pid), untraced);
  }
  return true;
}

bool QevSdkPipesServer::RoomForAnIn(const HalfConnections& half, int64_t now_ms) {
  return half.size() < max_half_connections_ || half.waiting.size() < kQevSdkWaitingInsMax ||
         ReliefFor(half, now_ms, QevSdkMayClose::kAll).index < half.size();
}

void QevSdkPipesServer::AdmitWaitingIns(HalfConnections* half) {
  // Only newcomers of processes not remembered as unpaired wait.
  while (!half->waiting.empty()) {
    if (half->waiting.front().end->PeerGone()) {
      half->waiting.pop_front();
      continue;
    }
    if (!MakeRoom(half, QevSdkMayClose::kAll)) return;
    std::unique_ptr<plat::pipe::PipeEnd> end = std::move(half->waiting.front().end);
    half->waiting.pop_front();
    IssueToken(std::move(end), half);
  }
}

bool QevSdkPipesServer::IssueToken(std::unique_ptr<plat::pipe::PipeEnd> end,
                                   HalfConnections* half) {
  plat::pipe::PairingToken token{};
  const uint32_t rc = plat::pipe::IssuePairingToken(*end, &token);
  if (rc != plat::ERROR_SUCCESS) {
    // A peer that connects and leaves at once, again and again, writes a
    // few lines a second at most.
    DebugTraceLimited(token_traces_, TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                      "%s: client pid %d on %s: no pairing token sent, error %u - closed\n",
                      kConnectionThread, static_cast<int>(end->Peer().pid), kQevSdkPipeIn, rc);
    return false;
  }
  const int64_t now = NowMs();
  half->in.push_back(
      PendingIn{std::move(end), token, now, now + plat::ScaledWaitMs(kQevSdkHalfConnectionWaitMs)});
  HalfConnectionsChanged();
  return true;
}

void QevSdkPipesServer::NoteUnpaired(const plat::process::Identity& who) {
  const int64_t now = NowMs();
  if (unpaired_.size() >= kQevSdkUnpairedRecords && unpaired_.count(who) == 0) {
    // Those forgotten by now go; if none has, the one remembered longest.
    for (auto it = unpaired_.begin(); it != unpaired_.end();) {
      it = now - it->second >= kQevSdkUnpairedMemoryMs ? unpaired_.erase(it) : std::next(it);
    }
    if (unpaired_.size() >= kQevSdkUnpairedRecords) {
      unpaired_.erase(
          std::min_element(unpaired_.begin(), unpaired_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  // Only a process not remembered until now changes whose place a newcomer
  // may take.
  if (!UnpairedBefore(who, now)) HalfConnectionsChanged();
  unpaired_[who] = now;
}

bool QevSdkPipesServer::UnpairedBefore(const plat::process::Identity& who, int64_t now_ms) const {
  const auto it = unpaired_.find(who);
  return it != unpaired_.end() && now_ms - it->second < kQevSdkUnpairedMemoryMs;
}

void QevSdkPipesServer::RelieveDescriptorShortage(HalfConnections* half) {
  const bool had_reserve = reserve_fd_ >= 0;
  if (had_reserve) {
    ::close(reserve_fd_);
    reserve_fd_ = -1;
    reserve_spent_ = true;
  }
  // What a newcomer may take the place of (never one that may still pair).
  const size_t held = half->size();
  const QevSdkRelief relief = ReliefFor(*half, NowMs(), QevSdkMayClose::kCannotPairOrBusiest);
  const pid_t closed = relief.index < held ? CloseHalfConnection(half, relief.index) : 0;
  uint32_t untraced = 0;
  if (DebugTraceAllowed(shortage_traces_, TRACE_LEVEL_ERROR, TRACE_CAT_SDK, &untraced)) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
               "%s: out of file descriptors - %zu half-connections held, %u more shortages "
               "untraced; %s%s\n",
               kConnectionThread, held, untraced,
               closed != 0 ? "closing the oldest half-connection of client pid "
                           : "no half-connection to close",
               closed != 0 ? std::to_string(closed).c_str() : "");
  }
  if (closed == 0 && !had_reserve) {
    // Nothing of ours to free: the descriptors went elsewhere in the process.
    kill_threads_.Wait(plat::ScaledWaitMs(kQevSdkRetryWaitMs));
  }
}

void QevSdkPipesServer::ConnectionThread() {
  HalfConnections half;
  for (;;) {
    // The reserve is taken again once a connection has been accepted since it
    // was spent (else it would take back the descriptor it freed for one).
    if (reserve_fd_ < 0 && !reserve_spent_) {
      reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (Killed()) {
      DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK,
                 "Connection thread - m_hKillThreadsEvent - goto Exit: \n");
      break;
    }
    ReapFinishedThreads();
    const uint32_t trim_wait = TrimFreedMemory();
    DropExpiredHalfConnections(&half);
    AdmitWaitingIns(&half);

    plat::pipe::PipeListener* in = nullptr;
    plat::pipe::PipeListener* out = nullptr;
    {
      std::lock_guard<std::mutex> lock(listener_lock_);
      in = listener_in_.get();
      out = listener_out_.get();
    }
    if (in == nullptr || out == nullptr) {
      if (CreateListeners() != plat::ERROR_SUCCESS) {
        kill_threads_.Wait(plat::ScaledWaitMs(kQevSdkRetryWaitMs));
      }
      continue;
    }

    DebugTrace(TRACE_LEVEL_VERBOSE, TRACE_CAT_SDK,
               "\nQevSdkPipesServer: Main thread awaiting client connection on %s", kQevSdkPipeIn);
    const int64_t now = NowMs();
    uint32_t timeout = trim_wait;
    auto until = [&](int64_t at_ms) {
      const int64_t left = std::clamp<int64_t>(at_ms - now, 0, plat::INFINITE - 1);
      timeout = std::min(timeout, static_cast<uint32_t>(left));
    };
    {
      // Threads of departed clients are joined within a second, new clients
      // or not.
      std::lock_guard<std::mutex> lock(client_map_lock_);
      if (running_client_threads_ > 0 || !finished_threads_.empty()) {
        timeout = std::min(timeout, plat::ScaledWaitMs(kQevSdkReapWaitMs));
      }
    }
    std::vector<plat::pipe::PipeEnd*> waiting_outs;
    for (const PendingIn& p : half.in) until(p.deadline_ms);
    // In ends waiting for room: their wait's end, whether one of those
    // holding the room has left, and when one becomes old enough to close.
    if (!half.waiting.empty()) {
      until(half.waiting.front().deadline_ms);
      until(now + kQevSdkGoneScanMs);
      const QevSdkRelief relief = ReliefFor(half, now, QevSdkMayClose::kAll);
      if (relief.retry_at_ms != 0) until(relief.retry_at_ms);
    }
    for (const PendingOut& p : half.out) {
      until(p.deadline_ms);
      waiting_outs.push_back(p.end.get());
    }
    // An Out end completes a client, an In end only starts one: Out ends
    // are taken whenever they come (unless a refusal paused them), In ends
    // while there is room for one, a place it may take, or room to wait.
    // When there is none, the newcomers wait in the pipe's backlog until a
    // half-connection goes or becomes old enough to be closed.
    const bool take_out = now >= out_paused_until_ms_;
    if (!take_out) until(out_paused_until_ms_);
    bool take_in = now >= in_paused_until_ms_;
    if (!take_in) {
      until(in_paused_until_ms_);
    } else if (!RoomForAnIn(half, now)) {
      take_in = false;
      const QevSdkRelief relief = ReliefFor(half, now, QevSdkMayClose::kAll);
      if (relief.retry_at_ms != 0) until(relief.retry_at_ms);
      until(now + kQevSdkGoneScanMs);  // a holder that leaves makes room
      TraceNewcomersWait(half);
    }
    half_count_ = half.size();
    waiting_count_ = half.waiting.size();
    const uint32_t rc =
        plat::pipe::WaitAnyOf({out, in}, {take_out, take_in}, waiting_outs, timeout);
    if (rc == plat::ERROR_OPERATION_ABORTED || Killed()) continue;  // the loop's top ends it
    if (rc == plat::WAIT_TIMEOUT) continue;
    if (rc == plat::ERROR_SUCCESS) {
      PairPresentedTokens(&half);
      // What waits is taken in one go, an Out end and an In end in turn (a
      // client's Out end follows its In end at once, and completes it).
      for (size_t step = 0; step < kQevSdkAcceptBatch && !Killed(); ++step) {
        const bool took_out = take_out && TakeOne(false, out, &half);
        const bool took_in = take_in && TakeOne(true, in, &half);
        if (!took_out && !took_in) break;
      }
      continue;
    }
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK, "%s: accept failed, error %u\n", kConnectionThread,
               rc);
    kill_threads_.Wait(plat::ScaledWaitMs(kQevSdkRetryWaitMs));
  }
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "Connection Thread - Exit: - doing clean up \n");
  half.in.clear();
  half.out.clear();
  half.waiting.clear();
  if (reserve_fd_ >= 0) {
    ::close(reserve_fd_);
    reserve_fd_ = -1;
  }
}

bool QevSdkPipesServer::TakeOne(bool in_side, plat::pipe::PipeListener* listener,
                                HalfConnections* half) {
  // An In end is taken only when there is room for it, or for it to wait
  // (the others wait in the backlog); those already waiting come first.
  if (in_side) {
    AdmitWaitingIns(half);
    if (!RoomForAnIn(*half, NowMs())) return false;
  }
  std::unique_ptr<plat::pipe::PipeEnd> end;
  const uint32_t rc = listener->AcceptNow(&end);
  if (rc == plat::WAIT_TIMEOUT || rc == plat::ERROR_OPERATION_ABORTED) return false;
  if (rc == plat::ERROR_NOT_ENOUGH_MEMORY) {
    RelieveDescriptorShortage(half);
    return false;
  }
  if (rc != plat::ERROR_SUCCESS) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK, "%s: accept failed, error %u\n", kConnectionThread,
               rc);
    return false;
  }
  reserve_spent_ = false;
  const bool admitted = in_side ? AcceptIn(std::move(end), half) : AcceptOut(std::move(end), half);
  // A process refused by a bound that comes again at once finds the
  // listener left alone for a moment; what waits then is taken in one go.
  if (!admitted) {
    (in_side ? in_paused_until_ms_ : out_paused_until_ms_) = NowMs() + kQevSdkRefusalPauseMs;
  }
  return true;
}

void QevSdkPipesServer::DropExpiredHalfConnections(HalfConnections* half) {
  const int64_t now = NowMs();
  // What follows may close any of them; the relief is worked out afresh at
  // each turn of the connection thread.
  HalfConnectionsChanged();
  // Whether each In end's client is still there is looked at now and then
  // (a poll each), and whenever room is short.
  const bool scan_gone =
      now - last_gone_scan_ms_ >= kQevSdkGoneScanMs || half->size() >= max_half_connections_;
  if (scan_gone) last_gone_scan_ms_ = now;
  // In ends whose Out did not follow in time, or whose client left: their
  // processes are remembered as unpaired.
  for (auto it = half->in.begin(); it != half->in.end();) {
    if (it->deadline_ms <= now) {
      DebugTraceLimited(expiry_traces_, TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                        "%s: client pid %d connected %s only - closed\n", kConnectionThread,
                        static_cast<int>(it->end->Peer().pid), kQevSdkPipeIn);
      NoteUnpaired(it->end->Peer().Process());
      it = half->in.erase(it);
    } else if (scan_gone && it->end->PeerGone()) {
      NoteUnpaired(it->end->Peer().Process());
      it = half->in.erase(it);
    } else {
      ++it;
    }
  }
  // Out ends that presented no pairing token in time.
  for (auto it = half->out.begin(); it != half->out.end();) {
    if (it->deadline_ms <= now) {
      RefuseOut(*it->end, OutRefusal::kNoToken);
      it = half->out.erase(it);
    } else {
      ++it;
    }
  }
  // In ends that waited for room as long as their client waits for its
  // token (not a fault of theirs), or whose client left.
  for (auto it = half->waiting.begin(); it != half->waiting.end();) {
    if (it->deadline_ms <= now) {
      DebugTraceLimited(waiting_traces_, TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                        "%s: client pid %d on %s waited for room in vain - closed\n",
                        kConnectionThread, static_cast<int>(it->end->Peer().pid), kQevSdkPipeIn);
      it = half->waiting.erase(it);
    } else if (scan_gone && it->end->PeerGone()) {
      it = half->waiting.erase(it);
    } else {
      ++it;
    }
  }
}

void QevSdkPipesServer::RefuseOut(const plat::pipe::PipeEnd& end, OutRefusal why) {
  static constexpr const char* kWhy[] = {
      "without a pairing token", "without \\\\.\\pipe\\QevSdkServerIn",
      "beyond the clients allowed", "while the half-connections allowed are held"};
  static_assert(std::size(kWhy) == static_cast<size_t>(OutRefusal::kCount));
  DebugTraceLimited(out_refusal_traces_[static_cast<size_t>(why)], TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                    "%s: client pid %d connected %s %s - refused\n", kConnectionThread,
                    static_cast<int>(end.Peer().pid), kQevSdkPipeOut,
                    kWhy[static_cast<size_t>(why)]);
  // Refused for what it did (no valid token, no In end): remembered.
  if (why != OutRefusal::kNoRoom) NoteUnpaired(end.Peer().Process());
}

QevSdkPipesServer::Settled QevSdkPipesServer::SettleOut(PendingOut* out, HalfConnections* half) {
  plat::pipe::PairingToken presented{};
  const uint32_t rc = plat::pipe::TakePresentedToken(*out->end, &presented);
  if (rc == plat::WAIT_TIMEOUT) return Settled::kWaiting;
  if (rc != plat::ERROR_SUCCESS) {
    RefuseOut(*out->end, OutRefusal::kNoToken);
    return Settled::kRefused;
  }
  // A token pairs once: the In end it was issued on leaves the list here,
  // so a token presented again (or made up) finds nothing.
  auto in = std::find_if(half->in.begin(), half->in.end(), [&](const PendingIn& p) {
    return plat::pipe::SamePairingToken(p.token, presented);
  });
  if (in == half->in.end()) {
    // Wrong or reused token: as an Out end without its In end.
    RefuseOut(*out->end, OutRefusal::kNoIn);
    return Settled::kRefused;
  }
  std::unique_ptr<plat::pipe::PipeEnd> in_end = std::move(in->end);
  std::unique_ptr<plat::pipe::PipeEnd> out_end = std::move(out->end);
  half->in.erase(in);
  HalfConnectionsChanged();
  ForgetUnpaired(in_end->Peer().Process());
  // Clients that came since its In end was taken may have used the room.
  if (client_count_.load() >= max_clients_ ||
      ClientsOf(in_end->Peer().Process()) >= kQevSdkClientsPerPeer) {
    RefuseOut(*out_end, OutRefusal::kNoRoom);
    return Settled::kRefused;
  }
  StartClient(std::move(in_end), std::move(out_end));
  return Settled::kPaired;
}

void QevSdkPipesServer::PairPresentedTokens(HalfConnections* half) {
  for (size_t i = 0; i < half->out.size();) {
    if (SettleOut(&half->out[i], half) == Settled::kWaiting) {
      ++i;
    } else {
      half->out.erase(half->out.begin() + static_cast<std::ptrdiff_t>(i));
      HalfConnectionsChanged();
    }
  }
}

bool QevSdkPipesServer::PermittedPeer(const plat::pipe::PipeEnd& end, const char* pipe_name) {
  const plat::pipe::PeerCredentials& peer = end.Peer();
  if (plat::pipe::IsPermittedPeer(peer, config_.allowed_group)) return true;
  DebugTraceLimited(peer_refusal_traces_, TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                    "%s: refused a client on %s: pid %d, uid %u, gid %u\n", kConnectionThread,
                    pipe_name, static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid),
                    static_cast<unsigned>(peer.gid));
  return false;
}

bool QevSdkPipesServer::PeerHasRoom(const plat::pipe::PipeEnd& end, const char* pipe_name,
                                    const HalfConnections& half) {
  const pid_t pid = end.Peer().pid;
  if (HalfConnectionsOf(end.Peer().Process(), half) < kQevSdkHalfConnectionsPerPeer) return true;
  NoteUnpaired(end.Peer().Process());
  uint32_t untraced = 0;
  if (DebugTraceAllowed(half_refusals_, TRACE_LEVEL_ERROR, TRACE_CAT_SDK, &untraced)) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
               "%s: client pid %d on %s holds %zu half-connections already - closed (%u more "
               "untraced)\n",
               kConnectionThread, static_cast<int>(pid), pipe_name, kQevSdkHalfConnectionsPerPeer,
               untraced);
  }
  return false;
}

bool QevSdkPipesServer::AcceptIn(std::unique_ptr<plat::pipe::PipeEnd> end, HalfConnections* half) {
  const pid_t pid = end->Peer().pid;
  if (!PermittedPeer(*end, kQevSdkPipeIn) || !PeerHasRoom(*end, kQevSdkPipeIn, *half)) {
    return false;
  }
  // A client that cannot be served is told at once, not after its wait.
  const size_t of_peer = ClientsOf(end->Peer().Process());
  const size_t all = client_count_.load();
  if (of_peer >= kQevSdkClientsPerPeer || all >= max_clients_) {
    uint32_t untraced = 0;
    if (DebugTraceAllowed(client_refusals_, TRACE_LEVEL_ERROR, TRACE_CAT_SDK, &untraced)) {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                 "%s: client pid %d on %s refused - %zu of its clients and %zu in all "
                 "connected (at most %zu and %zu; %u more untraced)\n",
                 kConnectionThread, static_cast<int>(pid), kQevSdkPipeIn, of_peer, all,
                 kQevSdkClientsPerPeer, max_clients_, untraced);
    }
    return false;
  }
  // Taken when there is room, or a half-connection that will not pair (or
  // is old enough) to close for it, and none waits ahead of it. A process
  // remembered as unpaired takes the place of nothing that may pair, one
  // that holds a half-connection already (no client connecting does) only
  // of the busiest's oldest; neither waits for room.
  const plat::process::Identity who = end->Peer().Process();
  const bool unpaired = UnpairedBefore(who, NowMs());
  const bool holds_one = HalfConnectionsOf(who, *half) != 0;
  const QevSdkMayClose may = unpaired    ? QevSdkMayClose::kCannotPair
                             : holds_one ? QevSdkMayClose::kCannotPairOrBusiest
                                         : QevSdkMayClose::kAll;
  if (half->waiting.empty() && MakeRoom(half, may)) {
    IssueToken(std::move(end), half);
    return true;
  }
  if (may != QevSdkMayClose::kAll || half->waiting.size() >= kQevSdkWaitingInsMax) {
    // One more than the first ends unpaired, for what the process did.
    if (holds_one) NoteUnpaired(who);
    DebugTraceLimited(newcomer_refusals_, TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                      "%s: client pid %d on %s refused while the half-connections are held (%s)\n",
                      kConnectionThread, static_cast<int>(pid), kQevSdkPipeIn,
                      unpaired    ? "one of its half-connections ended unpaired"
                      : holds_one ? "it holds one already"
                                  : "others wait for room");
    return false;
  }
  // Else it waits for room, sent no token yet.
  TraceNewcomersWait(*half);
  half->waiting.push_back(
      WaitingIn{std::move(end), NowMs() + plat::ScaledWaitMs(kQevSdkHalfConnectionWaitMs)});
  return true;
}

void QevSdkPipesServer::TraceNewcomersWait(const HalfConnections& half) {
  DebugTraceLimited(full_traces_, TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                    "%s: %zu half-connections held, each of which may still pair - new clients "
                    "wait\n",
                    kConnectionThread, half.size());
}

bool QevSdkPipesServer::AcceptOut(std::unique_ptr<plat::pipe::PipeEnd> end, HalfConnections* half) {
  const int64_t now = NowMs();
  PendingOut out{std::move(end), now, now + plat::ScaledWaitMs(kQevSdkHalfConnectionWaitMs)};
  const plat::process::Identity process = out.end->Peer().Process();
  if (!PermittedPeer(*out.end, kQevSdkPipeOut)) return false;
  // A client presents its token as it connects: paired at once, it holds no
  // place.
  const Settled settled = SettleOut(&out, half);
  if (settled != Settled::kWaiting) return settled == Settled::kPaired;
  // Waiting for its token. Once the bound is reached, an Out end whose
  // process holds an In end (which it may pair with) still comes in; one
  // that cannot pair is refused.
  if (!PeerHasRoom(*out.end, kQevSdkPipeOut, *half)) return false;
  if (half->size() >= max_half_connections_ &&
      std::none_of(half->in.begin(), half->in.end(),
                   [&process](const PendingIn& p) { return p.end->Peer().Process() == process; })) {
    RefuseOut(*out.end, OutRefusal::kFull);
    return false;
  }
  half->out.push_back(std::move(out));
  HalfConnectionsChanged();
  return true;
}

void QevSdkPipesServer::StartClient(std::unique_ptr<plat::pipe::PipeEnd> in,
                                    std::unique_ptr<plat::pipe::PipeEnd> out) {
  auto client = std::make_shared<Client>();
  client->id = next_client_id_++;
  client->process = in->Peer().Process();
  if (next_client_id_ == 0) next_client_id_ = 1;  // 0 addresses every client
  client->in = std::move(in);
  client->out = std::move(out);
  const uint32_t id = client->id;
  // The client's output queue lives from here until the client is removed;
  // a frame sent for it after that is discarded.
  if (!OpenOutputQ(id)) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
               "%s: no memory for the queue of client %u - refused\n", kConnectionThread, id);
    client->in->Shutdown();
    client->out->Shutdown();
    kill_threads_.Wait(plat::ScaledWaitMs(kQevSdkRetryWaitMs));
    return;
  }
  // The client joins the map together with its hello, under the lock that
  // serialises every send, and before any of its threads runs: no broadcast
  // can reach it first.
  ConnectionEvent(client);

  bool started = false;
  {
    std::lock_guard<std::mutex> lock(client_map_lock_);
    try {
      DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK,
                 "%s Client connected, creating a ReadThread processing thread. \n",
                 kConnectionThread);
      client->read_thread = std::thread(&QevSdkPipesServer::ReadThread, this, client);
      client->read_running = true;
      started_clients_.push_back(client);
      ++running_client_threads_;
      started = true;
    } catch (const std::system_error& e) {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK, "hReadThread - CreateThread failed, %s. \n",
                 e.what());
      RemoveClientLocked(id);
    }
    if (started) {
      try {
        DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK,
                   "%s Client connected, creating a WriteThread processing thread. \n",
                   kConnectionThread);
        client->write_thread = std::thread(&QevSdkPipesServer::WriteThread, this, client);
        client->write_running = true;
        ++running_client_threads_;
      } catch (const std::system_error& e) {
        DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK, "hWriteThread - CreateThread failed, %s. \n",
                   e.what());
        // The read thread ends on the closed ends and removes the record.
        client->disconnected = true;
        client->in->Shutdown();
        client->out->Shutdown();
        started = false;
      }
    }
  }
  DebugTrace(TRACE_LEVEL_VERBOSE, TRACE_CAT_SDK, "%s Connect loop restart", kConnectionThread);
  if (!started) kill_threads_.Wait(plat::ScaledWaitMs(kQevSdkRetryWaitMs));
}

void QevSdkPipesServer::ConnectionEvent(const std::shared_ptr<Client>& client) {
  const uint32_t client_id = client->id;
  proxyMessageType frame;
  uint32_t rc = QEV_SDK_ERR_NONE;
  bool have_hello = false;
  {
    std::lock_guard<std::mutex> lock(connection_lock_);
    conn_create_.Set();
    if (handler_ready_.Wait(plat::ScaledWaitMs(kQevSdkHandlerStartWaitMs)) != plat::WAIT_OBJECT_0) {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                 "QevSdkPipesServer::ConnectionEvent: the message handler thread did not start\n");
    } else {
      SdkEvtDebugBody hello;
      hello.EventType = kQevSdkHelloEventType;
      SdkMessage message;
      rc = QevSdkMsgEncodeBody(&message, QEV_SDK_EVT_DEBUG, hello, 0);
      if (rc == QEV_SDK_ERR_NONE) rc = QevSdkProxyEncodeMessage(&message, &frame);
      have_hello = rc == QEV_SDK_ERR_NONE;
    }
  }

  std::lock_guard<std::mutex> lock(client_map_lock_);
  if (clients_.empty()) no_more_threads_.Reset();
  clients_[client_id] = client;
  client_count_ = clients_.size();
  if (!have_hello) {
    if (rc != QEV_SDK_ERR_NONE) {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                 "QevSdkPipesServer::ConnectionEvent: hello to client %u not queued (%u)\n",
                 client_id, rc);
    }
    return;
  }
  if (!TryDirectWriteLocked(*client, frame.bytes, frame.Length()) &&
      !QueueForClientLocked(*client, frame.bytes, frame.Length())) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
               "QevSdkPipesServer::ConnectionEvent: hello to client %u not queued (%u)\n",
               client_id, rc);
  }
}

// ---------------------------------------------------------------------------
// Per-client threads

void QevSdkPipesServer::ReadThread(std::shared_ptr<Client> client) {
  proxyMessageType frame;
  for (;;) {
    if (Killed()) {
      DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "%s Kill Threads Event Detected \n", kReadThread);
      break;
    }
    if (!AwaitAnswersWritten(*client)) break;
    std::memset(frame.bytes, 0, sizeof(frame.bytes));
    uint32_t read = 0;
    const uint32_t rc = client->in->Read(frame.bytes, kSdkFrameSize, &read);
    if (rc != plat::ERROR_SUCCESS || read == 0) {
      if (rc == plat::ERROR_MORE_DATA) {
        DebugTraceLimited(oversized_traces_, TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                          "%s: client %u sent a message longer than %u bytes - disconnecting\n",
                          kReadThread, client->id, kSdkFrameSize);
      }
      break;
    }
    const uint32_t length = frame.Length();
    if (length < kSdkMinFrameLength || length > read) {
      DebugTraceLimited(malformed_traces_, TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                        "%s: client %u frame dropped: length field %u, %u bytes read\n",
                        kReadThread, client->id, length, read);
      continue;
    }
    // Nothing queued and nothing being handled: this thread handles the
    // frame itself, sparing the hand-over to the message handler; the order
    // of frames is kept either way (whoever handles holds dispatch_lock_).
    std::unique_lock<std::mutex> dispatching(dispatch_lock_, std::try_to_lock);
    if (dispatching.owns_lock() && InputCount() == 0 && !Killed()) {
      HandleFrame(&frame, client->id);
      FinishDeferredWork();
      continue;
    }
    if (dispatching.owns_lock()) dispatching.unlock();
    if (!AdmitFrame(*client, frame, length)) break;
  }
  // The client is dropped as a whole: its write thread ends too.
  client->disconnected = true;
  client->in->Shutdown();
  client->out->Shutdown();
  RemoveEntriesCounted(client->id);
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "%s Pipe Handle Closed \n", kReadThread);
  FinishClientThread(client, true);
}

void QevSdkPipesServer::WriteThread(std::shared_ptr<Client> client) {
  proxyMessageType frame;
  for (;;) {
    if (Killed()) {
      DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "%s: Kill Threads Event Detected \n",
                 kWriteThread);
      break;
    }
    if (client->disconnected) {
      DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "%s - client disconnect seen - goto exit \n",
                 kWriteThread);
      break;
    }
    WaitForOutputQ(client->id);
    if (Killed() || client->disconnected) continue;
    DebugTrace(TRACE_LEVEL_VERBOSE, TRACE_CAT_SDK, "%s Check the output queue \n", kWriteThread);
    // The client's reading waits while a frame for it is queued or in this
    // thread's hand (AwaitAnswersWritten): the hand is marked before the
    // take, so that the frame is always in one of the two.
    std::unique_lock<std::mutex> writing(client->write_lock);
    client->answer_in_hand = true;
    const bool taken = GetFromOutputQ(&frame, client->id);
    const uint32_t length = frame.Length();
    const bool to_send = taken && length != 0 && length <= kSdkFrameSize;
    uint32_t written = 0;
    const uint32_t rc =
        to_send ? client->out->Write(frame.bytes, length, &written) : plat::ERROR_SUCCESS;
    client->answer_in_hand = false;
    writing.unlock();
    if (OutputCount(client->id) == 0) WakeShareWaiter(*client);
    if (!to_send) continue;
    if (rc != plat::ERROR_SUCCESS || written != length) {
      DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "%s: write to client %u failed, error %u\n",
                 kWriteThread, client->id, rc);
      break;
    }
    DebugTrace(TRACE_LEVEL_VERBOSE, TRACE_CAT_SDK,
               "%s Sent a messsage - (popped the output queue) \n", kWriteThread);
  }
  client->disconnected = true;
  WakeShareWaiter(*client);
  client->in->Shutdown();
  client->out->Shutdown();
  FinishClientThread(client, false);
}

// ---------------------------------------------------------------------------
// Message handler

void QevSdkPipesServer::MessageHandlerThread() {
  struct EndSignal {
    plat::Event& ended;
    ~EndSignal() { ended.Set(); }
  } end_signal{handler_ended_};
  const uint32_t wait =
      plat::WaitForMultiple({&kill_threads_, &conn_create_}, false, plat::INFINITE);
  if (wait == plat::WAIT_OBJECT_0) {
    DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "%s Killing message handler thread\n",
               kMessageHandler);
    return;
  }
  if (wait != plat::WAIT_OBJECT_0 + 1) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK, "%s Failed to wait for initial client creation\n",
               kMessageHandler);
    return;
  }
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "%s Starting message handler thread\n",
             kMessageHandler);
  handler_ready_.Set();

  proxyMessageType frame;
  for (;;) {
    if (Killed()) break;
    WaitForInputQ();
    if (Killed()) break;
    DebugTrace(TRACE_LEVEL_VERBOSE, TRACE_CAT_SDK, "%s Check the input queue \n", kMessageHandler);
    std::memset(frame.bytes, 0, sizeof(frame.bytes));
    uint32_t client_id = 0;
    std::lock_guard<std::mutex> dispatching(dispatch_lock_);
    if (!GetFromInputQ(&frame, &client_id)) continue;
    InputFrameTaken(client_id);
    HandleFrame(&frame, client_id);
    FinishDeferredWork();
  }
}

size_t QevSdkPipesServer::InputShare() const {
  // All shares together fit the queue.
  const size_t clients = std::max<size_t>(1, client_count_.load());
  return std::clamp<size_t>(kSdkQueueMaxEntries / clients, 1, kQevSdkClientInputShare);
}

bool QevSdkPipesServer::AdmitFrame(Client& client, const proxyMessageType& frame, uint32_t length) {
  std::unique_lock<std::mutex> lock(admission_lock_);
  for (;;) {
    if (client.disconnected || Killed()) return false;
    // Only read threads add, and each under this lock: the queue's bound
    // holds, so it never drops a frame.
    const bool share_used = InputCountOf(client.id) >= InputShare();
    if (!share_used && InputCount() < kSdkQueueMaxEntries) break;
    // Traced once a second at most (for every client), with the pauses in
    // between counted.
    uint32_t untraced = 0;
    if (DebugTraceAllowed(pause_traces_, TRACE_LEVEL_WARNING, TRACE_CAT_SDK, &untraced)) {
      DebugTrace(TRACE_LEVEL_WARNING, TRACE_CAT_SDK,
                 "%s: client %u sends faster than its commands are handled - %zu frames queued, "
                 "reading paused (%u earlier pauses untraced)\n",
                 kReadThread, client.id, InputCountOf(client.id), untraced);
    }
    if (!PausedReadingGoesOn(client, lock, share_used ? client.share_freed : room_freed_)) {
      return false;
    }
  }
  if (AddToInputQ(frame.bytes, length, client.id)) {
    DebugTrace(TRACE_LEVEL_VERBOSE, TRACE_CAT_SDK,
               "%s Received a messsage - added to input queue \n", kReadThread);
  } else {
    DebugTraceLimited(malformed_traces_, TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                      "%s: client %u frame dropped: no memory to queue it\n", kReadThread,
                      client.id);
  }
  return true;
}

bool QevSdkPipesServer::AwaitAnswersWritten(Client& client) {
  std::unique_lock<std::mutex> lock(admission_lock_);
  for (bool paused = false;; paused = true) {
    if (client.disconnected || Killed()) return false;
    // The write thread wakes it once it has written the last of them.
    const size_t waiting = OutputCount(client.id) + (client.answer_in_hand ? 1 : 0);
    if (waiting == 0) return true;
    if (!paused) {
      DebugTraceLimited(answers_wait_traces_, TRACE_LEVEL_WARNING, TRACE_CAT_SDK,
                        "%s: client %u reads its answers slower than it sends commands - %zu "
                        "frames wait for it, reading paused\n",
                        kReadThread, client.id, waiting);
    }
    if (!PausedReadingGoesOn(client, lock, client.share_freed)) return false;
  }
}

bool QevSdkPipesServer::PausedReadingGoesOn(Client& client, std::unique_lock<std::mutex>& lock,
                                            std::condition_variable& signal) {
  // Its socket is not read meanwhile: whether the client left is looked at
  // every kQevSdkPeerCheckMs.
  signal.wait_for(lock, std::chrono::milliseconds(kQevSdkPeerCheckMs));
  if (!client.in->PeerGone()) return true;
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "%s: client %u left while its reading was paused\n",
             kReadThread, client.id);
  return false;
}

void QevSdkPipesServer::InputFrameTaken(uint32_t client_id) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard<std::mutex> lock(client_map_lock_);
    auto it = clients_.find(client_id);
    if (it != clients_.end()) client = it->second;
  }
  // Taken under the lock, so that a read thread between its check and its
  // wait does not miss the signal.
  { std::lock_guard<std::mutex> lock(admission_lock_); }
  if (client) client->share_freed.notify_all();
  room_freed_.notify_all();
}

void QevSdkPipesServer::WakeShareWaiter(Client& client) {
  { std::lock_guard<std::mutex> lock(admission_lock_); }
  client.share_freed.notify_all();
}

void QevSdkPipesServer::FinishDeferredWork() {
  const QevSdkDeferredWork* work = g_deferredWork.load();
  if (work == nullptr) return;
  proxyMessageType frame;
  while (work->waiting()) {
    // The look at the next frame and its take are one step: a frame that
    // comes meanwhile cannot slip in between.
    std::memset(frame.bytes, 0, sizeof(frame.bytes));
    uint32_t client_id = 0;
    if (Killed() || !GetFromInputQIf(&frame, &client_id, work->joins)) {
      work->run();
      return;
    }
    InputFrameTaken(client_id);
    HandleFrame(&frame, client_id);
  }
}

void QevSdkPipesServer::HandleFrame(proxyMessageType* frame, uint32_t client_id) {
  SdkMessage message;
  uint32_t rc = QevSdkProxyDecodeMessage(frame, &message);
  if (rc != QEV_SDK_ERR_NONE) {
    DebugTraceLimited(handler_error_traces_, TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                      "Message Handler - SDK error %d\n", static_cast<int>(rc));
    // Its sender waits for an answer all the same: one that says why.
    const QevSdkCommandRefusal refuse = g_commandRefusal.load();
    if (rc == QEV_SDK_INVALID_MSG && refuse != nullptr &&
        QevSdkProxyDecodeWithoutTail(frame, &message)) {
      rc = refuse(&message, client_id, QEV_SDK_INVALID_MSG);
      if (rc != QEV_SDK_ERR_NONE) {
        DebugTraceLimited(handler_error_traces_, TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                          "Message Handler - SDK error %d\n", static_cast<int>(rc));
      }
    }
    return;
  }
  bool handled = false;
  const QevSdkCommandDispatch dispatch = g_commandDispatch.load();
  if (dispatch != nullptr) rc = dispatch(&message, client_id, &handled);
  if (handled && rc != QEV_SDK_ERR_NONE) {
    DebugTraceLimited(handler_error_traces_, TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                      "Message Handler - SDK error %d\n", static_cast<int>(rc));
  }
}

// ---------------------------------------------------------------------------
// Stop

void QevSdkPipesServer::KillThreads() {
  kill_threads_.Set();
  SignalInputQ();
  SignalOutputQ();
}

bool QevSdkPipesServer::CleanUp() {
  std::lock_guard<std::mutex> cleanup(cleanup_lock_);
  if (cleaned_up_) return all_threads_ended_;
  cleaned_up_ = true;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(plat::ScaledWaitMs(kQevSdkStopWaitMs));
  auto left_ms = [&deadline] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<uint32_t>(std::max<int64_t>(0, left.count()));
  };

  KillThreads();
  {
    std::lock_guard<std::mutex> lock(listener_lock_);
    if (listener_in_) listener_in_->Cancel();
    if (listener_out_) listener_out_->Cancel();
  }
  // The connection thread waits on nothing a client controls.
  if (connection_thread_.joinable()) connection_thread_.join();
  if (message_handler_thread_.joinable()) {
    if (handler_ended_.Wait(left_ms()) == plat::WAIT_OBJECT_0) {
      message_handler_thread_.join();
    } else {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                 "QevSdkPipesServer::CleanUp: the message handler did not end within %u ms - "
                 "left to end by itself\n",
                 kQevSdkStopWaitMs);
      message_handler_thread_.detach();
      all_threads_ended_ = false;
    }
  }

  // No client is added from here on; close every client's ends and wait for
  // their threads.
  std::vector<std::thread> finished;
  {
    std::unique_lock<std::mutex> lock(client_map_lock_);
    for (auto& [id, client] : clients_) {
      client->disconnected = true;
      WakeShareWaiter(*client);
      client->in->Shutdown();
      client->out->Shutdown();
    }
    SignalOutputQ();
    if (!clients_changed_.wait_until(lock, deadline,
                                     [this] { return running_client_threads_ == 0; })) {
      // Threads still running are left to end by themselves; each removes
      // its client as it ends (the stop does not wait on the device
      // dispatcher that a stuck handler may be holding).
      all_threads_ended_ = false;
      for (const std::weak_ptr<Client>& weak : started_clients_) {
        const std::shared_ptr<Client> client = weak.lock();
        if (!client) continue;
        // A thread that has ended is joined (it is past its last use of the
        // lock); one still running is left.
        auto leave = [&](bool running, std::thread& thread, const char* which) {
          if (!thread.joinable()) return;
          if (!running) {
            thread.join();
            return;
          }
          DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SDK,
                     "QevSdkPipesServer::CleanUp: client %u's %s thread did not end within %u "
                     "ms - left to end by itself\n",
                     client->id, which, kQevSdkStopWaitMs);
          thread.detach();
        };
        leave(client->read_running, client->read_thread, "read");
        leave(client->write_running, client->write_thread, "write");
      }
    }
    finished.swap(finished_threads_);
  }
  for (std::thread& t : finished) t.join();
  {
    std::lock_guard<std::mutex> lock(listener_lock_);
    listener_in_.reset();
    listener_out_.reset();
  }
  FlushQueuesAndData();
  // Work a handler left waiting is finished after every frame; should a
  // handler have been interrupted before that, it is done now (the queues
  // are empty), unless a handler is still running.
  if (all_threads_ended_) {
    std::lock_guard<std::mutex> dispatching(dispatch_lock_);
    FinishDeferredWork();
  }
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "QevSdkPipesServer::CleanUp: all threads ended\n");
  return all_threads_ended_;
}

void QevSdkPipesServer::SetCommandDispatch(QevSdkCommandDispatch dispatch) {
  g_commandDispatch = dispatch;
}

void QevSdkPipesServer::SetCommandRefusal(QevSdkCommandRefusal refusal) {
  g_commandRefusal = refusal;
}

void QevSdkPipesServer::SetDeferredWork(const QevSdkDeferredWork* work) { g_deferredWork = work; }
