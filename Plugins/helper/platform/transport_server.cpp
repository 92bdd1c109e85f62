#include "platform/transport_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/frame.h"
#include "platform/socket_path.h"

namespace helper {

namespace {

constexpr int kListenFdsStart = 3;  // SD_LISTEN_FDS_START

bool SomeoneListens(const std::string& path) {
  sockaddr_un addr;
  if (!FillSocketAddress(path, &addr)) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Holds an exclusive flock on the lock file for its lifetime.
class LockFile {
 public:
  explicit LockFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    while (fd_ && ::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  bool held() const { return fd_.valid(); }
  // Leaves our pid in the lock file, for whoever needs to find the service.
  void RecordOwner() {
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_.get(), 0) == 0) {
      [[maybe_unused]] const ssize_t n = ::pwrite(fd_.get(), pid.data(), pid.size(), 0);
    }
  }

 private:
  UniqueFd fd_;  // closing it drops the lock
};

}  // namespace

ListenResult OpenListener(std::string_view service_name, UniqueFd* listener, std::string* socket_path,
                          std::string* error) {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid && fds && std::strtol(pid, nullptr, 10) == ::getpid() && std::strtol(fds, nullptr, 10) >= 1) {
    // Children must not think the descriptors are theirs.
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    ::fcntl(kListenFdsStart, F_SETFD, FD_CLOEXEC);
    listener->reset(kListenFdsStart);
    socket_path->clear();
    return ListenResult::kActivated;
  }

  SocketPaths paths;
  if (!ResolveSocketPaths(service_name, &paths, error)) return ListenResult::kFailed;
  LockFile lock(paths.lock);
  if (!lock.held()) {
    *error = paths.lock + ": " + std::strerror(errno);
    return ListenResult::kFailed;
  }
  if (SomeoneListens(paths.socket)) return ListenResult::kAlreadyRunning;
  // Nobody answers on it: a socket file left by a service that died.
  ::unlink(paths.socket.c_str());

  sockaddr_un addr;
  FillSocketAddress(paths.socket, &addr);  // ResolveSocketPaths saw that it fits
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // 0600 like the socket unit's SocketMode=, whatever the umask (the file
  // operations set it to 002): set before listen, so nobody connects sooner.
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(paths.socket.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    *error = paths.socket + ": " + std::strerror(errno);
    return ListenResult::kFailed;
  }
  *listener = std::move(fd);
  *socket_path = paths.socket;
  lock.RecordOwner();
  return ListenResult::kBound;
}

struct TransportServer::State {
  UniqueFd listener;
  std::string service_name;
  std::string socket_path;  // empty when systemd owns the socket
  bool activated = false;
  AcceptConnection accept_connection;
  ServerOptions options;

  std::mutex mutex;
  std::condition_variable changed;  // `active` or `threads` went down
  size_t active = 0;                // connections being served
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();

  // Connection threads. One waits ready beside those serving, so that a new
  // connection is served at once instead of after starting a thread; the
  // accept loop starts the next spare while the connection is served. A
  // thread that has finished a connection waits for the next one, up to
  // `options.max_idle_threads` of them, so that calls coming one after
  // another make and end no thread.
  std::condition_variable handed;  // `queued` grew or `closing` was set
  std::deque<UniqueFd> queued;     // accepted, not yet taken by a thread
  size_t waiting = 0;              // threads waiting for a connection
  size_t starting = 0;             // threads started, not yet waiting
  size_t threads = 0;              // connection threads alive
  bool closing = false;

  // Counted up when the last connection ends, so that the accept loop, asleep
  // in poll without a timeout while connections are served, wakes to start
  // the idle-exit clock. Invalid: the loop falls back to waking once a second.
  UniqueFd idle_wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};

  void Serve(UniqueFd connection);
  void StartConnection(UniqueFd connection);
  void KeepASpare();
  void Work();
  void StopThreads();
};

namespace {

bool PeerIsOurUser(int fd) {
  ucred cred;
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return cred.uid == ::geteuid();
}

}  // namespace

void TransportServer::State::Serve(UniqueFd connection) {
  const CallHandler handler = accept_connection();
  std::string payload;
  std::string selector;
  std::optional<std::string> request;
  // Calls of one connection are served one at a time, in order.
  frame::Reader reader(connection.get());
  while (reader.Next(&payload) == frame::Status::kOk) {
    if (!frame::DecodeCall(payload, &selector, &request) || !handler) break;
    const std::optional<std::string> reply = handler(selector, request);
    if (!reply || !frame::Write(connection.get(), *reply)) break;
  }
}

void TransportServer::State::StartConnection(UniqueFd connection) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++active;
    queued.push_back(std::move(connection));
  }
  handed.notify_one();
  KeepASpare();
}

void TransportServer::State::KeepASpare() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Every queued connection claims one waiting (or starting) thread; one
    // more is the spare.
    if (waiting + starting > queued.size() || closing) return;
    ++threads;
    ++starting;
  }
  try {
    std::thread([this] { Work(); }).detach();
  } catch (const std::system_error&) {
    // Out of threads for now: queued connections wait for one that ends.
    std::lock_guard<std::mutex> lock(mutex);
    --threads;
    --starting;
    changed.notify_all();
  }
}

void TransportServer::State::Work() {
  std::unique_lock<std::mutex> lock(mutex);
  --starting;
  for (;;) {
    ++waiting;
    handed.wait(lock, [&] { return !queued.empty() || closing; });
    --waiting;
    if (queued.empty()) break;
    UniqueFd connection = std::move(queued.front());
    queued.pop_front();
    lock.unlock();
    Serve(std::move(connection));
    lock.lock();
    --active;
    last_activity = std::chrono::steady_clock::now();
    changed.notify_all();
    if (active == 0 && idle_wake) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(idle_wake.get(), &one, sizeof one);
    }
    if (waiting >= options.max_idle_threads) break;  // enough wait already
  }
  --threads;
  changed.notify_all();
}

void TransportServer::State::StopThreads() {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [&] { return active == 0; });
  closing = true;
  handed.notify_all();
  changed.wait(lock, [&] { return threads == 0; });
}

TransportServer::TransportServer(UniqueFd listener, std::string service_name, std::string socket_path,
                                 bool activated, AcceptConnection accept_connection,
                                 ServerOptions options)
    : state_(std::make_unique<State>()) {
  state_->listener = std::move(listener);
  state_->service_name = std::move(service_name);
  state_->socket_path = std::move(socket_path);
  state_->activated = activated;
  state_->accept_connection = std::move(accept_connection);
  state_->options = options;
}

TransportServer::~TransportServer() = default;

void TransportServer::Run() {
  State& s = *state_;
  s.KeepASpare();
  for (;;) {
    // Asleep until a connection comes or the idle-exit deadline passes; while
    // connections are served there is no deadline, and the end of the last
    // one wakes us through `idle_wake`.
    int timeout = -1;
    {
      // Never serve more connections at once than the bound; the rest wait
      // in the listen backlog.
      std::unique_lock<std::mutex> lock(s.mutex);
      s.changed.wait(lock, [&] { return s.active < s.options.max_connections; });
      if (s.active == 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            s.last_activity + s.options.idle_exit - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        timeout = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
      } else if (!s.idle_wake) {
        timeout = 1000;
      }
    }
    pollfd p[2] = {{s.listener.get(), POLLIN, 0}, {s.idle_wake.get(), POLLIN, 0}};
    const int ready = ::poll(p, s.idle_wake ? 2 : 1, timeout);
    if (ready <= 0) continue;
    if (p[1].revents & POLLIN) {
      uint64_t ignored;
      [[maybe_unused]] const ssize_t n = ::read(s.idle_wake.get(), &ignored, sizeof ignored);
    }
    if (!(p[0].revents & POLLIN)) continue;
    UniqueFd connection(::accept4(s.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    if (!PeerIsOurUser(connection.get())) continue;  // closed at once
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.last_activity = std::chrono::steady_clock::now();
    }
    s.StartConnection(std::move(connection));
  }

  if (!s.activated) {
    // Going away: new clients must start a fresh service, so the path goes
    // first (under the lock, so a starting service cannot lose its socket);
    // whoever connected before that is still served.
    SocketPaths paths;
    std::string ignored;
    if (ResolveSocketPaths(s.service_name, &paths, &ignored) && paths.socket == s.socket_path) {
      LockFile lock(paths.lock);
      ::unlink(s.socket_path.c_str());
    }
    // Only what is already queued: the listener must not block now.
    ::fcntl(s.listener.get(), F_SETFL, ::fcntl(s.listener.get(), F_GETFL) | O_NONBLOCK);
    for (;;) {
      UniqueFd connection(::accept4(s.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) break;
      if (!PeerIsOurUser(connection.get())) continue;
      s.StartConnection(std::move(connection));
    }
  }
  s.listener.reset();
  s.StopThreads();
}

}  // namespace helper
