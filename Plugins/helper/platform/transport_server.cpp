#include "platform/transport_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <syslog.h>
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

// A client holds the start lock only while it starts a service, and a
// service only until it listens: whoever holds it longer is neither, and
// waiting it out would leave this process hanging where nobody sees it.
constexpr std::chrono::seconds kStartLockWait(5);

// Holds an exclusive flock on the lock file, once taken, for its lifetime.
class LockFile {
 public:
  explicit LockFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {}
  bool opened() const { return fd_.valid(); }
  // False while another process holds the lock.
  bool TryLock() {
    return ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR);
  }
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
  if (!lock.opened()) {
    *error = paths.lock + ": " + std::strerror(errno);
    return ListenResult::kFailed;
  }
  const auto lock_deadline = std::chrono::steady_clock::now() + kStartLockWait;
  while (!lock.TryLock()) {
    if (SomeoneListens(paths.socket)) return ListenResult::kAlreadyRunning;
    if (std::chrono::steady_clock::now() >= lock_deadline) {
      *error = paths.lock + " stayed locked by another process for " +
               std::to_string(kStartLockWait.count()) + " s";
      return ListenResult::kFailed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
// A connection this fresh from its accept or its last reply is not closed to
// make room for a newcomer: its caller may be sending its call right now.
constexpr std::chrono::milliseconds kEvictAfter{100};
// Once the bytes held fall below kTrimBelow after having passed kTrimAbove,
// the freed room goes back to the system; the allocator would keep it.
constexpr size_t kTrimAbove = 8u << 20;
constexpr size_t kTrimBelow = 1u << 20;
// What an epoll event names: these three, or a connection by its number.
constexpr uint64_t kListenerId = 0;
constexpr uint64_t kTimerId = 1;
constexpr uint64_t kStopId = 2;
constexpr uint64_t kFirstConnectionId = 3;

// Whether a connection waits in the listener's backlog: an event may be
// stale by the time its thread gets to it.
bool SomeoneWaits(int listener) {
  pollfd p{listener, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

bool PeerIs(int fd, uid_t uid) {
  ucred cred;
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return cred.uid == uid;
}

// One accepted connection, under the server's lock; while it is in a call,
// only the thread serving that call touches its call, its reply and its
// phase, and its descriptor stays open (the call's waits watch it for the
// caller's hang-up).
struct Connection {
  enum class Phase {
    kReading,  // between calls or inside a frame
    kInCall,   // a complete call waits for a thread or is being served
    kWriting,  // the rest of a reply waits for the peer to take it
  };

  Connection(UniqueFd connection, TransportServer::CallHandler call_handler, uint64_t number)
      : fd(std::move(connection)), handler(std::move(call_handler)), reader(fd.get()), id(number) {}

  UniqueFd fd;
  TransportServer::CallHandler handler;
  frame::Reader reader;
  const uint64_t id;  // names it in its events; never used again
  Phase phase = Phase::kReading;
  bool registered = false;  // known to the epoll set
  // Queued or being served, and not yet back; `phase` is the serving
  // thread's to change meanwhile.
  bool in_call = false;
  bool queued = false;  // in `calls`, no thread has taken it
  size_t counted = 0;   // its bytes in the server's `held`
  Clock::time_point resting_since = kNever;  // its key among the idle ones
  std::string call;         // the payload of the call being served
  std::string out;          // the reply frame, sent up to `sent`
  size_t sent = 0;
  bool close = false;  // set by the call: it ended the connection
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

// Runs one call, without the lock, and sends as much of its reply as the
// peer takes at once; the rest goes as the peer takes it.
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
  const uid_t uid = ::geteuid();  // the only user served
  UniqueFd epoll;
  UniqueFd timer;  // fires at the next deadline, or a little before it
  UniqueFd stop;   // readable once the threads are to end

  // Everything below is under `mutex`, which no thread holds while it waits
  // for an event or serves a call.
  std::mutex mutex;
  // By the number that names a connection in its events: an event taken
  // before its connection was closed names none.
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
  uint64_t next_id = kFirstConnectionId;
  // Every connection's pending deadline, soonest first.
  std::set<std::pair<Clock::time_point, Connection*>> deadlines;
  // The connections between calls, longest idle first: the ones to close
  // when a newcomer finds no room.
  std::set<std::pair<Clock::time_point, Connection*>> resting;
  // The bytes that connections hold in buffers, as last counted.
  size_t held = 0;
  size_t held_peak = 0;  // the most since the allocator was last trimmed
  bool listener_registered = false;
  bool listener_armed = false;
  Clock::time_point accept_retry = kNever;
  Clock::time_point timer_at = kNever;
  Clock::time_point quiet_since = Clock::now();  // when the last connection ended
  bool closing = false;                          // the exit has begun: no more accepting

  // The threads take turns at the epoll set, which hands each event to one
  // of those waiting: a call is read and served by the thread that saw it
  // come, so it crosses no thread on its way.
  std::condition_variable finished;  // `threads` reached 0
  std::deque<Connection*> calls;     // complete calls waiting for a thread
  size_t threads = 0;                // the one in Run() included
  size_t polling = 0;                // waiting for an event
  size_t starting = 0;               // started, not yet waiting
  size_t serving = 0;                // serving a call
  bool stopping = false;

  void Work(bool started);
  void Handle(const epoll_event& event, Clock::time_point now);
  void Settle();
  bool StartWorker();
  void ServeNext(std::unique_lock<std::mutex>& lock);
  bool Accept(Clock::time_point now);
  void SetListenerArmed(bool armed);
  void SetTimer();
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
  void BeginExit();
};

// One newcomer per event: the listener, armed again, wakes the next thread
// at once for the next.
void TransportServer::State::SetListenerArmed(bool armed) {
  if (armed == listener_armed || !listener) return;
  epoll_event event{};
  event.events = armed ? EPOLLIN | EPOLLONESHOT : EPOLLONESHOT;
  event.data.u64 = kListenerId;
  const int op = listener_registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epoll.get(), op, listener.get(), &event) == 0) {
    listener_registered = true;
    listener_armed = armed;
  }
}

// The timer is moved only when something falls due before it fires; one
// that fires early finds nothing due and is set for what is.
void TransportServer::State::SetTimer() {
  Clock::time_point next = accept_retry;
  if (!deadlines.empty()) next = std::min(next, deadlines.begin()->first);
  if (connections.empty() && !closing) next = std::min(next, quiet_since + options.idle_exit);
  if (next >= timer_at) return;
  const auto since_boot = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch());
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(since_boot.count() / 1000000000);
  spec.it_value.tv_nsec = std::max<long>(static_cast<long>(since_boot.count() % 1000000000), 1);
  // steady_clock is CLOCK_MONOTONIC.
  if (::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &spec, nullptr) == 0) timer_at = next;
}

// One event at a time: a connection is disarmed by the event that reports it
// until the thread that handled it arms it again.
void TransportServer::State::Arm(Connection* c, uint32_t events) {
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.u64 = c->id;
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

// Brings the connection's bytes in `held` up to date, whenever its buffers
// may have changed and no call has it.
void TransportServer::State::Count(Connection* c) {
  const size_t bytes = c->reader.capacity() + c->call.capacity() + c->out.capacity();
  held = held - c->counted + bytes;
  c->counted = bytes;
  held_peak = std::max(held_peak, held);
}

// Over the cap on bytes held: the connection holding most is closed, then
// the next, until the rest fit. A call that a thread has taken is not
// dropped; its bytes go when it ends.
void TransportServer::State::Shed(Clock::time_point now) {
  while (held > options.max_buffered) {
    Connection* biggest = nullptr;
    for (const auto& [id, c] : connections) {
      if ((!c->in_call || c->queued) && (!biggest || c->counted > biggest->counted)) biggest = c.get();
    }
    if (!biggest) return;
    if (biggest->queued) calls.erase(std::find(calls.begin(), calls.end(), biggest));
    Close(biggest, now);
  }
}

// Closing the descriptor takes it out of the epoll set.
void TransportServer::State::Close(Connection* c, Clock::time_point now) {
  SetDeadline(c, kNever);
  SetResting(c, kNever);
  held -= c->counted;
  connections.erase(c->id);
  if (connections.empty()) quiet_since = now;
  // A descriptor came free: whatever rested the listener may be over.
  if (!closing) {
    accept_retry = kNever;
    SetListenerArmed(true);
  }
}

// Reads what has come of the next frame; a complete call is queued for a
// thread, anything the peer does wrong closes the connection.
void TransportServer::State::Read(Connection* c, Clock::time_point now) {
  const frame::Status status = c->reader.Next(&c->call);
  Count(c);
  switch (status) {
    case frame::Status::kOk:
      SetDeadline(c, kNever);
      SetResting(c, kNever);
      c->frame_begun = false;
      c->phase = Connection::Phase::kInCall;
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

// The listener said that someone waits: takes them, at the bound in the
// place of the connection longest idle. True when one was taken, so that
// more may wait.
bool TransportServer::State::Accept(Clock::time_point now) {
  bool made_room = false;
  for (;;) {
    if (connections.size() >= options.max_connections) {
      if (!SomeoneWaits(listener.get())) break;
      if (made_room || !MakeRoom(now)) return false;
      made_room = true;
    }
    UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Out of descriptors or memory: an idle connection gives way, or the
      // listener rests until a connection ends or a pause has passed,
      // instead of spinning.
      if (!made_room && SomeoneWaits(listener.get()) && MakeRoom(now)) {
        made_room = true;
        continue;
      }
      SetListenerArmed(false);
      accept_retry = std::min(accept_retry, now + kAcceptPause);
      return false;
    }
    SetListenerArmed(!closing);
    if (!PeerIs(fd.get(), uid)) return true;  // closed at once
    // A caller whose reach cannot be told is refused, never taken for the
    // host's: it may be a sandbox.
    std::string error;
    std::shared_ptr<const CallerView> caller = IdentifyCaller(fd.get(), &error);
    if (!caller) {
      ::syslog(LOG_ERR, "helper - connection refused: cannot tell whose reach the caller has: %s",
               error.c_str());
      return true;  // closed at once
    }
    auto owned = std::make_unique<Connection>(std::move(fd), accept_connection(std::move(caller)),
                                              next_id++);
    Connection* c = owned.get();
    connections.emplace(c->id, std::move(owned));
    c->idle_since = now;
    Read(c, now);  // a caller has often sent its call before we accept
    return true;
  }
  SetListenerArmed(!closing);
  return false;
}

void TransportServer::State::Dispatch(Connection* c) {
  calls.push_back(c);
  c->queued = true;
  c->in_call = true;
}

// A thread more at the epoll set, while the calls served are under their
// bound; it does not linger beyond those kept.
bool TransportServer::State::StartWorker() {
  if (threads > options.max_workers) return false;
  try {
    std::thread([self = shared_from_this()] { self->Work(true); }).detach();
  } catch (const std::system_error&) {
    return false;  // out of threads for now
  }
  ++threads;
  ++starting;
  return true;
}

// Takes the first waiting call, serves it, and takes its connection back.
void TransportServer::State::ServeNext(std::unique_lock<std::mutex>& lock) {
  Connection* c = calls.front();
  calls.pop_front();
  c->queued = false;
  ++serving;
  lock.unlock();
  ServeCall(*c);
  const Clock::time_point now = Clock::now();
  lock.lock();
  --serving;
  Resume(c, now);
  Settle();
}

// Handles one event, with the lock held.
void TransportServer::State::Handle(const epoll_event& event, Clock::time_point now) {
  if (event.data.u64 == kListenerId) {
    listener_armed = false;  // one-shot
    if (!closing) Accept(now);
  } else if (event.data.u64 == kTimerId) {
    uint64_t expirations;
    [[maybe_unused]] const ssize_t n = ::read(timer.get(), &expirations, sizeof expirations);
    timer_at = kNever;
    while (!deadlines.empty() && deadlines.begin()->first <= now) Close(deadlines.begin()->second, now);
    if (accept_retry <= now) {
      accept_retry = kNever;
      SetListenerArmed(!closing);
    }
    if (connections.empty() && !closing && now >= quiet_since + options.idle_exit) BeginExit();
  } else if (const auto it = connections.find(event.data.u64); it != connections.end()) {
    Connection* const c = it->second.get();
    if (c->phase == Connection::Phase::kWriting) {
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
  Settle();
}

// After any change: the timer set for what falls due next, the room of big
// buffers given back, and the end once the exit has begun and the last
// connection has gone.
void TransportServer::State::Settle() {
  if (held_peak > kTrimAbove && held < kTrimBelow) {
    ::malloc_trim(0);
    held_peak = held;
  }
  if (closing && connections.empty() && !stopping) {
    stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop.get(), &one, sizeof one);
  }
  SetTimer();
}

// Every thread, the one in Run() included: serves a waiting call while
// another thread is left at the epoll set (or starts one), and otherwise
// waits there for the next event. Threads beyond those kept end after a
// while without events, so a burst of calls does not leave them behind.
void TransportServer::State::Work(bool started) {
  std::unique_lock<std::mutex> lock(mutex);
  if (started) --starting;
  for (;;) {
    if (!calls.empty() && serving < options.max_workers &&
        (polling + starting > 0 || StartWorker() || serving == 0)) {
      ServeNext(lock);
      continue;
    }
    if (stopping) break;
    // Counted over all threads, not over those waiting now: a thread that
    // waits without a limit never looks again, so a count of waiters would
    // keep four or five threads depending on who came back first. The
    // thread in Run() always stays.
    const bool spare = started && threads > options.max_idle_threads + 1;
    ++polling;
    lock.unlock();
    epoll_event event;
    const int n = ::epoll_wait(epoll.get(), &event, 1,
                               spare ? static_cast<int>(options.worker_linger.count()) : -1);
    lock.lock();
    --polling;
    if (n == 1) {
      Handle(event, Clock::now());
    } else if (n == 0 && spare && threads > options.max_idle_threads + 1 && polling > 0) {
      break;  // another thread is still at the epoll set
    }
  }
  if (--threads == 0) finished.notify_all();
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
  while (Accept(Clock::now())) {
  }
  SetListenerArmed(false);
  listener.reset();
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
  State& s = *state_;
  s.epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  s.timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  s.stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The timer wakes one thread; the stop, left readable, every one.
  epoll_event timer_event{}, stop_event{};
  timer_event.events = EPOLLIN | EPOLLET;
  timer_event.data.u64 = kTimerId;
  stop_event.events = EPOLLIN;
  stop_event.data.u64 = kStopId;
  if (!s.epoll || !s.timer || !s.stop ||
      ::epoll_ctl(s.epoll.get(), EPOLL_CTL_ADD, s.timer.get(), &timer_event) != 0 ||
      ::epoll_ctl(s.epoll.get(), EPOLL_CTL_ADD, s.stop.get(), &stop_event) != 0) {
    return;
  }
  // Accepting stops when the backlog is empty, never blocks.
  const int flags = s.listener ? ::fcntl(s.listener.get(), F_GETFL) : -1;
  if (flags < 0 || ::fcntl(s.listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.SetListenerArmed(true);
    s.SetTimer();
    ++s.threads;
    // A second thread ready, so that the first call does not wait for one.
    s.StartWorker();
  }
  s.Work(false);
  std::unique_lock<std::mutex> lock(s.mutex);
  s.finished.wait(lock, [&] { return s.threads == 0; });
  s.listener.reset();
}

}  // namespace helper
