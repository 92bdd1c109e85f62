#include "platform/transport_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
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

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();
// How long the listener rests when accepting ran out of descriptors or
// memory and no connection has ended since to free some.
constexpr std::chrono::milliseconds kAcceptPause{250};
// How soon to try again to start a worker when none could be started and
// none is left to take the calls.
constexpr std::chrono::milliseconds kWorkerRetry{100};
// A connection this fresh from its accept or its last reply is not closed to
// make room for a newcomer: its caller may be sending its call right now.
constexpr std::chrono::milliseconds kEvictAfter{100};
// Once the bytes held fall below kTrimBelow after having passed kTrimAbove,
// the freed room goes back to the system; the allocator would keep it.
constexpr size_t kTrimAbove = 8u << 20;
constexpr size_t kTrimBelow = 1u << 20;

bool PeerIsOurUser(int fd) {
  ucred cred;
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return cred.uid == ::geteuid();
}

// One accepted connection. The poller owns it; while it is in a call, only
// the worker serving that call touches it, and its descriptor stays open
// (the call's waits watch it for the caller's hang-up).
struct Connection {
  enum class Phase {
    kReading,  // between calls or inside a frame: the poller reads
    kInCall,   // a complete call waits for or runs on a worker
    kWriting,  // the rest of a reply waits for the peer to take it
  };

  Connection(UniqueFd connection, TransportServer::CallHandler call_handler)
      : fd(std::move(connection)), handler(std::move(call_handler)), reader(fd.get()) {}

  UniqueFd fd;
  TransportServer::CallHandler handler;
  frame::Reader reader;
  Phase phase = Phase::kReading;
  bool registered = false;  // known to the poller's epoll set
  // The poller's view: handed to the workers and not yet back. `phase` is
  // the worker's to change meanwhile.
  bool in_call = false;
  bool queued = false;  // under the mutex: in `calls`, no worker has taken it
  size_t counted = 0;   // its bytes in the poller's `held`
  Clock::time_point resting_since = kNever;  // its key among the idle ones
  std::string call;         // the payload of the call being served
  std::string out;          // the reply frame, sent up to `sent`
  size_t sent = 0;
  bool close = false;  // set by the worker: the call ended the connection
  Clock::time_point idle_since;
  bool frame_begun = false;  // some bytes of the next frame have come
  Clock::time_point frame_deadline;
  Clock::time_point deadline = kNever;  // the one that applies now
};

enum class Flushed { kDone, kPending, kFailed };

// Sends what the peer takes now, never waiting for it.
Flushed Flush(Connection& c) {
  while (c.sent < c.out.size()) {
    const ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      c.sent += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Flushed::kPending;
    } else if (errno != EINTR) {
      return Flushed::kFailed;
    }
  }
  c.out = std::string();
  c.sent = 0;
  return Flushed::kDone;
}

// Runs one call on a worker thread and sends as much of its reply as the
// peer takes at once; the poller sends the rest.
void ServeCall(Connection& c) {
  c.close = true;
  std::string selector;
  std::optional<std::string> request;
  const bool decoded = frame::DecodeCall(c.call, &selector, &request);
  c.call = std::string();
  if (!decoded || !c.handler) return;
  std::optional<std::string> reply;
  {
    const ScopedCaller caller(c.fd.get());
    reply = c.handler(selector, request);
  }
  if (!reply || reply->size() > frame::kMaxPayload) return;
  c.out = frame::EncodeFrame(*reply);
  c.sent = 0;
  switch (Flush(c)) {
    case Flushed::kDone:
      c.phase = Connection::Phase::kReading;
      c.close = false;
      break;
    case Flushed::kPending:
      c.phase = Connection::Phase::kWriting;
      c.close = false;
      break;
    case Flushed::kFailed:  // the caller has gone: its reply goes with it
      break;
  }
}

}  // namespace

struct TransportServer::State : std::enable_shared_from_this<TransportServer::State> {
  UniqueFd listener;
  std::string service_name;
  std::string socket_path;  // empty when systemd owns the socket
  bool activated = false;
  AcceptConnection accept_connection;
  ServerOptions options;

  // The poller's own, touched by no other thread.
  UniqueFd epoll;
  std::unordered_map<Connection*, std::unique_ptr<Connection>> connections;
  // Closed while events of this wakeup may still name them; freed after.
  std::vector<std::unique_ptr<Connection>> closed;
  // Every connection's pending deadline, soonest first.
  std::set<std::pair<Clock::time_point, Connection*>> deadlines;
  // The connections between calls, longest idle first: the ones to close
  // when a newcomer finds no room.
  std::set<std::pair<Clock::time_point, Connection*>> resting;
  // The bytes that connections hold in buffers, as last counted.
  size_t held = 0;
  size_t held_peak = 0;  // the most since the allocator was last trimmed
  bool listener_armed = false;
  Clock::time_point accept_retry = kNever;
  Clock::time_point worker_retry = kNever;
  Clock::time_point quiet_since = Clock::now();  // when the last connection ended
  bool closing = false;                          // the exit has begun: no more accepting

  // Shared between the poller and the workers, under `mutex`. A worker
  // wakes the poller through `wake` once for any number of calls done.
  UniqueFd wake;
  std::mutex mutex;
  std::condition_variable work;      // `calls` or `stopping` changed
  std::condition_variable finished;  // `threads` reached 0
  std::deque<Connection*> calls;     // complete calls in the order they came
  std::vector<Connection*> done;     // calls served, for the poller
  bool wake_sent = false;
  size_t threads = 0;  // workers alive
  size_t idle = 0;     // workers waiting for a call
  bool stopping = false;

  void Serve();
  void Wait(Clock::time_point now);
  void Accept(Clock::time_point now);
  void SetListenerArmed(bool armed);
  void Arm(Connection* c, uint32_t events);
  void SetDeadline(Connection* c, Clock::time_point deadline);
  void SetResting(Connection* c, Clock::time_point since);
  bool MakeRoom(Clock::time_point now);
  void Count(Connection* c);
  void Shed(Clock::time_point now);
  void Read(Connection* c, Clock::time_point now);
  void Resume(Connection* c, Clock::time_point now);
  void Close(Connection* c, Clock::time_point now);
  void Dispatch(Connection* c);
  bool StartWorker();
  void Work();
  void TakeDone(Clock::time_point now);
  void BeginExit();
  void StopWorkers();
};

void TransportServer::State::SetListenerArmed(bool armed) {
  if (armed == listener_armed || !listener) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the listener
  if (::epoll_ctl(epoll.get(), armed ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener.get(), &event) == 0) {
    listener_armed = armed;
  }
}

// One event at a time: a connection is disarmed by the event that reports it
// until the poller, or the worker's hand-back, arms it again.
void TransportServer::State::Arm(Connection* c, uint32_t events) {
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.ptr = c;
  const int op = c->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epoll.get(), op, c->fd.get(), &event) == 0) {
    c->registered = true;
  } else {
    Close(c, Clock::now());
  }
}

void TransportServer::State::SetDeadline(Connection* c, Clock::time_point deadline) {
  if (c->deadline == deadline) return;
  if (c->deadline != kNever) deadlines.erase({c->deadline, c});
  c->deadline = deadline;
  if (deadline != kNever) deadlines.emplace(deadline, c);
}

// `since` kNever: the connection is not between calls.
void TransportServer::State::SetResting(Connection* c, Clock::time_point since) {
  if (c->resting_since == since) return;
  if (c->resting_since != kNever) resting.erase({c->resting_since, c});
  c->resting_since = since;
  if (since != kNever) resting.emplace(since, c);
}

// Someone waits to connect and no room is left: the connection longest idle
// between calls gives way, as a web server drops its kept-alive connections.
// False when none has been idle long enough; the listener then rests until
// one has, or until a connection ends.
bool TransportServer::State::MakeRoom(Clock::time_point now) {
  if (!resting.empty() && resting.begin()->first + kEvictAfter <= now) {
    Close(resting.begin()->second, now);
    return true;
  }
  SetListenerArmed(false);
  accept_retry = resting.empty() ? kNever : resting.begin()->first + kEvictAfter;
  return false;
}

// Brings the connection's bytes in `held` up to date; the poller calls it
// whenever a connection's buffers may have changed in its hands.
void TransportServer::State::Count(Connection* c) {
  const size_t bytes = c->reader.capacity() + c->call.capacity() + c->out.capacity();
  held = held - c->counted + bytes;
  c->counted = bytes;
  held_peak = std::max(held_peak, held);
}

// Over the cap on bytes held: the connection holding most is closed, then
// the next, until the rest fit. A call that a worker has taken is not
// dropped; its bytes go when it ends.
void TransportServer::State::Shed(Clock::time_point now) {
  while (held > options.max_buffered) {
    std::unique_lock<std::mutex> lock(mutex);
    Connection* biggest = nullptr;
    for (const auto& [c, owned] : connections) {
      if ((!c->in_call || c->queued) && (!biggest || c->counted > biggest->counted)) biggest = c;
    }
    if (!biggest) return;
    if (biggest->queued) {
      calls.erase(std::find(calls.begin(), calls.end(), biggest));
      biggest->queued = false;
    }
    lock.unlock();
    Close(biggest, now);
  }
}

void TransportServer::State::Close(Connection* c, Clock::time_point now) {
  SetDeadline(c, kNever);
  SetResting(c, kNever);
  held -= c->counted;
  // Closing the descriptor takes it out of the epoll set; the buffers go
  // now, the rest once no event of this wakeup can name it.
  c->fd.reset();
  c->reader = frame::Reader(-1);
  c->call = std::string();
  c->out = std::string();
  const auto it = connections.find(c);
  closed.push_back(std::move(it->second));
  connections.erase(it);
  if (connections.empty()) quiet_since = now;
  // A descriptor came free: whatever rested the listener may be over.
  if (!closing) {
    accept_retry = kNever;
    SetListenerArmed(true);
  }
}

// Reads what has come of the next frame; a complete call goes to a worker,
// anything the peer does wrong closes the connection.
void TransportServer::State::Read(Connection* c, Clock::time_point now) {
  const frame::Status status = c->reader.Next(&c->call);
  Count(c);
  switch (status) {
    case frame::Status::kOk:
      SetDeadline(c, kNever);
      SetResting(c, kNever);
      c->frame_begun = false;
      c->phase = Connection::Phase::kInCall;
      c->in_call = true;
      Dispatch(c);
      break;
    case frame::Status::kPending:
      SetResting(c, c->idle_since);
      if (c->reader.buffered() == 0) {
        SetDeadline(c, c->idle_since + options.connection_idle);
      } else {
        // Counted from the frame's first byte: a peer that trickles bytes
        // does not earn more time.
        if (!c->frame_begun) {
          c->frame_begun = true;
          c->frame_deadline = now + options.frame_timeout;
        }
        SetDeadline(c, c->frame_deadline);
      }
      Arm(c, EPOLLIN);
      break;
    default:  // closed, broken or oversized
      Close(c, now);
      return;
  }
  if (held > options.max_buffered) Shed(now);
}

// A connection back from its call.
void TransportServer::State::Resume(Connection* c, Clock::time_point now) {
  c->in_call = false;
  Count(c);
  if (c->close) {
    Close(c, now);
  } else if (c->phase == Connection::Phase::kWriting) {
    SetDeadline(c, now + options.reply_timeout);
    Arm(c, EPOLLOUT);
  } else {
    c->idle_since = now;
    Read(c, now);  // the next call may have come already
  }
}

// The listener is readable, so someone waits. Each wakeup makes room for
// one newcomer at most: whether more wait, the listener, left armed at the
// bound, tells at once.
void TransportServer::State::Accept(Clock::time_point now) {
  bool accepted = false, made_room = false;
  for (;;) {
    if (connections.size() >= options.max_connections) {
      if (accepted || made_room || !MakeRoom(now)) return;
      made_room = true;
    }
    UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors or memory: an idle connection gives way, or the
      // listener rests until a connection ends or a pause has passed,
      // instead of spinning.
      if (accepted) return;
      if (!made_room && MakeRoom(now)) {
        made_room = true;
        continue;
      }
      SetListenerArmed(false);
      accept_retry = std::min(accept_retry, now + kAcceptPause);
      return;
    }
    accepted = true;  // from here on, nobody is known to wait
    if (!PeerIsOurUser(fd.get())) continue;  // closed at once
    auto owned = std::make_unique<Connection>(std::move(fd), accept_connection());
    Connection* c = owned.get();
    connections.emplace(c, std::move(owned));
    c->idle_since = now;
    Read(c, now);  // a caller has often sent its call before we accept
  }
}

// With `mutex` not held.
void TransportServer::State::Dispatch(Connection* c) {
  std::lock_guard<std::mutex> lock(mutex);
  calls.push_back(c);
  c->queued = true;
  // Every waiting worker may already have a call to take.
  if (calls.size() > idle && threads < options.max_workers && !StartWorker() && threads == 0) {
    worker_retry = Clock::now() + kWorkerRetry;
  }
  work.notify_one();
}

// With `mutex` held.
bool TransportServer::State::StartWorker() {
  try {
    std::thread([self = shared_from_this()] { self->Work(); }).detach();
  } catch (const std::system_error&) {
    return false;  // out of threads for now: the calls wait for a worker
  }
  ++threads;
  return true;
}

void TransportServer::State::Work() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (!calls.empty()) {
      Connection* c = calls.front();
      calls.pop_front();
      c->queued = false;
      lock.unlock();
      ServeCall(*c);
      lock.lock();
      done.push_back(c);
      if (!wake_sent) {
        wake_sent = true;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
      }
      continue;
    }
    if (stopping) break;
    // Workers beyond those kept end after a while without calls; a burst
    // of calls does not leave its threads behind.
    ++idle;
    bool surplus = false;
    if (idle > options.max_idle_threads) {
      surplus = work.wait_for(lock, options.worker_linger) == std::cv_status::timeout &&
                calls.empty() && !stopping && idle > options.max_idle_threads;
    } else {
      work.wait(lock);
    }
    --idle;
    if (surplus) break;
  }
  if (--threads == 0) finished.notify_all();
}

void TransportServer::State::TakeDone(Clock::time_point now) {
  uint64_t count;
  [[maybe_unused]] const ssize_t n = ::read(wake.get(), &count, sizeof count);
  std::vector<Connection*> back;
  {
    std::lock_guard<std::mutex> lock(mutex);
    back.swap(done);
    wake_sent = false;
  }
  for (Connection* c : back) Resume(c, now);
}

// Sleeps until an event or the next deadline: with nothing pending, only a
// connection or the idle exit wakes the poller.
void TransportServer::State::Wait(Clock::time_point now) {
  Clock::time_point next = std::min(accept_retry, worker_retry);
  if (!deadlines.empty()) next = std::min(next, deadlines.begin()->first);
  if (connections.empty() && !closing) next = std::min(next, quiet_since + options.idle_exit);
  int timeout = -1;
  if (next != kNever) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    timeout = static_cast<int>(std::clamp<decltype(wait)>(wait, 0, INT32_MAX));
  }
  epoll_event events[64];
  const int n = ::epoll_wait(epoll.get(), events, 64, timeout);
  now = Clock::now();
  bool woken = false;
  for (int i = 0; i < n; ++i) {
    void* const source = events[i].data.ptr;
    if (source == nullptr) {
      Accept(now);
    } else if (source == &wake) {
      woken = true;
    } else {
      Connection* c = static_cast<Connection*>(source);
      if (!c->fd) {
        continue;  // closed by an earlier event of this wakeup
      } else if (c->phase == Connection::Phase::kWriting) {
        switch (Flush(*c)) {
          case Flushed::kDone:
            c->phase = Connection::Phase::kReading;
            c->idle_since = now;
            Read(c, now);
            break;
          case Flushed::kPending:
            Arm(c, EPOLLOUT);
            break;
          case Flushed::kFailed:
            Close(c, now);
            break;
        }
      } else {
        Read(c, now);
      }
    }
  }
  // Connections back from their calls were in no event above.
  if (woken) TakeDone(now);
  while (!deadlines.empty() && deadlines.begin()->first <= now) Close(deadlines.begin()->second, now);
  if (accept_retry <= now) {
    accept_retry = kNever;
    SetListenerArmed(!closing);
  }
  if (worker_retry <= now) {
    std::lock_guard<std::mutex> lock(mutex);
    worker_retry = kNever;
    if (!calls.empty() && threads == 0 && !StartWorker()) worker_retry = now + kWorkerRetry;
  }
  closed.clear();
  if (held_peak > kTrimAbove && held < kTrimBelow) {
    ::malloc_trim(0);
    held_peak = held;
  }
}

// Going away: new clients must start a fresh service, so the path goes first
// (under the lock, so a starting service cannot lose its socket); whoever
// connected before that is still served.
void TransportServer::State::BeginExit() {
  closing = true;
  if (!activated) {
    SocketPaths paths;
    std::string ignored;
    if (ResolveSocketPaths(service_name, &paths, &ignored) && paths.socket == socket_path) {
      LockFile lock(paths.lock);
      ::unlink(socket_path.c_str());
    }
  }
  Accept(Clock::now());
  SetListenerArmed(false);
  listener.reset();
}

void TransportServer::State::StopWorkers() {
  std::unique_lock<std::mutex> lock(mutex);
  stopping = true;
  work.notify_all();
  finished.wait(lock, [&] { return threads == 0; });
}

void TransportServer::State::Serve() {
  epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &wake;
  if (!epoll || !wake || ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) return;
  // Accepting stops when the backlog is empty, never blocks.
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return;
  SetListenerArmed(true);
  {
    // One worker ready, so that the first call does not wait for a thread.
    std::lock_guard<std::mutex> lock(mutex);
    StartWorker();
  }
  for (;;) {
    Wait(Clock::now());
    if (!connections.empty()) continue;
    if (closing) break;
    if (Clock::now() >= quiet_since + options.idle_exit) {
      BeginExit();
      if (connections.empty()) break;
    }
  }
}

TransportServer::TransportServer(UniqueFd listener, std::string service_name, std::string socket_path,
                                 bool activated, AcceptConnection accept_connection,
                                 ServerOptions options)
    : state_(std::make_shared<State>()) {
  state_->listener = std::move(listener);
  state_->service_name = std::move(service_name);
  state_->socket_path = std::move(socket_path);
  state_->activated = activated;
  state_->accept_connection = std::move(accept_connection);
  state_->options = options;
  state_->options.max_workers = std::max<size_t>(state_->options.max_workers, 1);
  state_->options.max_connections = std::max<size_t>(state_->options.max_connections, 1);
}

TransportServer::~TransportServer() = default;

void TransportServer::Run() {
  state_->Serve();
  state_->StopWorkers();
  state_->listener.reset();
}

}  // namespace helper
