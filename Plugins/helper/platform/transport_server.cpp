#include "platform/transport_server.h"

#include <fcntl.h>
#include <poll.h>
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
#include <vector>

#include "platform/caller_watch.h"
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

  // Connection threads: every idle one waits in accept() on the listener,
  // and the kernel hands each connection to one of them, which serves it
  // and then waits in accept() again. So a call costs the wakeup of the
  // thread that serves it and nothing more. A thread is made only when one
  // accepts while no other waits (never beyond `options.max_connections`,
  // so that bound holds: the rest wait in the backlog); a thread that ends a
  // connection while `options.max_idle_threads` others wait ends too.
  std::mutex mutex;
  std::condition_variable changed;  // `threads` or, when closing, `accepting` went down
  size_t accepting = 0;             // threads waiting in accept()
  size_t starting = 0;              // threads made, not yet accepting
  size_t active = 0;                // connections being served
  size_t threads = 0;               // connection threads alive
  bool closing = false;             // no thread accepts again
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();

  // The listener's own address, to wake the threads waiting in accept() at
  // the exit with connections that end at once.
  sockaddr_un address{};
  socklen_t address_size = 0;

  void WakeAcceptors(size_t count);
  void ServeQueued();
  UniqueFd AcceptOne();
  void Serve(UniqueFd connection);
  void StartThread();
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

// A connection from our own user; invalid only when accepting fails once
// the exit has begun.
UniqueFd TransportServer::State::AcceptOne() {
  for (;;) {
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) {
      if (PeerIsOurUser(connection.get())) return connection;
      continue;  // closed at once
    }
    const int failure = errno;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closing) return {};
    }
    // Out of descriptors or memory: a pause instead of a busy loop.
    if (failure != EINTR && failure != ECONNABORTED) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void TransportServer::State::Serve(UniqueFd connection) {
  const CallHandler handler = accept_connection();
  std::string payload;
  std::string selector;
  std::optional<std::string> request;
  // Calls of one connection are served one at a time, in order.
  frame::Reader reader(connection.get());
  const ScopedCaller caller(connection.get());
  while (reader.Next(&payload) == frame::Status::kOk) {
    if (!frame::DecodeCall(payload, &selector, &request) || !handler) break;
    const std::optional<std::string> reply = handler(selector, request);
    if (!reply || !frame::Write(connection.get(), *reply)) break;
  }
}

// With `mutex` held.
void TransportServer::State::StartThread() {
  ++threads;
  ++starting;
  try {
    std::thread([this] { Work(); }).detach();
  } catch (const std::system_error&) {
    // Out of threads for now: connections wait in the backlog for one that
    // comes free.
    --threads;
    --starting;
  }
}

void TransportServer::State::Work() {
  std::unique_lock<std::mutex> lock(mutex);
  --starting;
  while (!closing) {
    ++accepting;
    lock.unlock();
    UniqueFd connection = AcceptOne();
    lock.lock();
    --accepting;
    if (closing) changed.notify_all();
    if (!connection) break;
    ++active;
    last_activity = std::chrono::steady_clock::now();
    // The next connection needs a thread in accept(): a new one when none
    // waits there or is on its way.
    if (accepting + starting == 0 && active < options.max_connections && !closing) StartThread();
    lock.unlock();
    Serve(std::move(connection));
    lock.lock();
    --active;
    last_activity = std::chrono::steady_clock::now();
    // Enough wait already (one at least, so that connections are taken).
    if (accepting + starting >= std::max<size_t>(options.max_idle_threads, 1)) break;
  }
  --threads;
  changed.notify_all();
}

// `count` connections that close at once: each takes one thread out of
// accept(), which finds it ended and, seeing the exit, accepts no more.
void TransportServer::State::WakeAcceptors(size_t count) {
  for (size_t i = 0; i < count && address_size > 0; ++i) {
    // Non-blocking: with a full backlog there are connections enough to
    // take every thread out of accept().
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), address_size) != 0) {
      break;
    }
  }
}

// Serves what is still queued once no thread accepts any more, each on a
// thread of its own so that none waits for another's calls.
void TransportServer::State::ServeQueued() {
  std::vector<std::thread> last;
  for (;;) {
    // Only what is already queued: poll first, so that accept never blocks.
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) break;
    if (!PeerIsOurUser(connection.get())) continue;
    try {
      last.emplace_back([this, c = std::move(connection)]() mutable { Serve(std::move(c)); });
    } catch (const std::system_error&) {
      // Out of threads: that client sees its connection close.
    }
  }
  for (std::thread& t : last) t.join();
}

void TransportServer::State::StopThreads() {
  std::unique_lock<std::mutex> lock(mutex);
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
  sockaddr_un& address = state_->address;
  socklen_t size = sizeof address;
  if (::getsockname(state_->listener.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
      address.sun_family == AF_UNIX && size > sizeof address.sun_family) {
    state_->address_size = size;
  }
}

TransportServer::~TransportServer() = default;

void TransportServer::Run() {
  State& s = *state_;
  size_t accepting;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.StartThread();
    // Asleep until the idle-exit deadline: calls never wake this thread. A
    // deadline that passes while a connection is served, or that a later
    // connection moved on, only starts the wait again.
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      const auto deadline = s.last_activity + s.options.idle_exit;
      if (s.active == 0 && now >= deadline) break;
      s.changed.wait_until(lock, s.active == 0 ? deadline : now + s.options.idle_exit);
    }
    // No thread accepts again; connections being served go on.
    s.closing = true;
    accepting = s.accepting;
  }
  s.WakeAcceptors(accepting);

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
  }
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait(lock, [&] { return s.accepting == 0; });
  }
  s.ServeQueued();
  s.listener.reset();
  s.StopThreads();
}

}  // namespace helper
