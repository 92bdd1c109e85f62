#include "platform/transport_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "platform/frame.h"
#include "platform/sandbox.h"
#include "platform/socket_path.h"

#ifndef HELPER_INSTALLED_SERVICE
#define HELPER_INSTALLED_SERVICE ""
#endif

namespace helper {

namespace {

// A caller may run with standard streams closed (a daemon, a print filter, a
// cron job); a descriptor of ours in their place would be taken for one of
// them: by the child's /dev/null redirection, by a dup2() onto itself that
// keeps close-on-exec, or by a host program's thread writing to stderr. So
// every descriptor made here lives at 3 or above; -1 stays -1.
UniqueFd AboveStandardStreams(int fd) {
  UniqueFd owned(fd);
  if (fd < 0 || fd > 2) return owned;
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

// 0 on success, else the errno of the failed connect.
int TryConnect(const std::string& path, UniqueFd* connection) {
  sockaddr_un addr;
  if (!FillSocketAddress(path, &addr)) return ENAMETOOLONG;
  UniqueFd fd = AboveStandardStreams(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errno;
  *connection = std::move(fd);
  return 0;
}

constexpr int kReadyFd = 3;
constexpr const char* kAbandoned = "call of helper-service abandoned";

// Waits `wait`, or less when the caller abandons the connect (true then);
// without an abandon descriptor it simply sleeps.
bool AbandonedWithin(int abandon, std::chrono::microseconds wait) {
  if (abandon < 0) {
    std::this_thread::sleep_for(wait);
    return false;
  }
  pollfd p{abandon, POLLIN, 0};
  const timespec limit{static_cast<time_t>(wait.count() / 1000000),
                       static_cast<long>(wait.count() % 1000000 * 1000)};
  int n;
  while ((n = ::ppoll(&p, 1, &limit, nullptr)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

enum class LockOutcome { kLocked, kConnected, kAbandoned, kTimedOut };

// Takes the start lock, which another client holds only while it starts a
// service. Meanwhile the service that client started may begin to listen, and
// then the lock is not needed. The wait is as long as a start's: whoever holds
// the lock for longer is no client starting a service, and waiting it out
// would hang our caller. Tries and pauses rather than sit in flock(), so that
// neither a connect nor an abandon is missed.
LockOutcome LockOrConnect(int lock, const std::string& socket, UniqueFd* connection, int abandon,
                          std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) return LockOutcome::kLocked;
    if (errno != EWOULDBLOCK && errno != EINTR) return LockOutcome::kLocked;  // no locks here
    if (TryConnect(socket, connection) == 0) return LockOutcome::kConnected;
    if (std::chrono::steady_clock::now() >= deadline) return LockOutcome::kTimedOut;
    if (AbandonedWithin(abandon, pause)) return LockOutcome::kAbandoned;
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

// Waits until the started service listens or the wait is over (true), or
// until it has ended without listening (false: it lost a start race to
// another service, or failed). An abandoned connect ends the wait early.
bool AwaitReady(int ready, int abandon, std::chrono::milliseconds wait) {
  pollfd p[2] = {{ready, POLLIN, 0}, {abandon, POLLIN, 0}};
  int n;
  while ((n = ::poll(p, abandon < 0 ? 1 : 2, static_cast<int>(wait.count()))) < 0 &&
         errno == EINTR) {
  }
  if (n == 0 || (p[0].revents == 0)) return true;
  char byte;
  return ::read(ready, &byte, 1) == 1;
}

std::string OwnDirectory() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// Starts the service as a detached daemon: a new session, standard streams on
// /dev/null so it never holds the caller's pipes, and reparented at once.
// `*ready` receives the read end of a pipe on which the service says when it
// listens (one byte) or that it will not (the pipe closes without one).
bool StartDetached(const std::string& program, UniqueFd* ready, std::string* error) {
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
    *error = "cannot find helper-service to start" + (program.empty() ? "" : " (" + program + ")");
    return false;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = std::string("cannot start helper-service: ") + std::strerror(errno);
    return false;
  }
  UniqueFd read_end = AboveStandardStreams(pipe_fds[0]);
  UniqueFd write_end = AboveStandardStreams(pipe_fds[1]);
  if (!read_end || !write_end) {
    *error = std::string("cannot start helper-service: ") + std::strerror(errno);
    return false;
  }
  // Made before the fork: the child may not allocate.
  char ready_arg[] = "--ready-fd", ready_number[] = "3";
  char* const argv[] = {const_cast<char*>(program.c_str()), ready_arg, ready_number, nullptr};
  // Every signal stays blocked from the fork to the exec, so that no handler
  // of the caller's runs in the child; the exec drops the caller's handlers,
  // and the service itself empties its mask and restores the default action
  // of signals left ignored (a starter under nohup), wherever it came from.
  sigset_t all, caller_mask;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &caller_mask);
  const pid_t child = ::fork();
  if (child != 0) ::pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
  if (child < 0) {
    *error = std::string("cannot start helper-service: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on, as the caller may have
    // other threads.
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    // The pipe's write end becomes descriptor 3 without close-on-exec (dup2
    // clears it, but does nothing when the end is 3 already); nothing else of
    // ours goes along.
    if (write_end.get() == kReadyFd ? ::fcntl(kReadyFd, F_SETFD, 0) != 0
                                    : ::dup2(write_end.get(), kReadyFd) != kReadyFd) {
      ::_exit(127);
    }
    ::close_range(kReadyFd + 1, ~0U, 0);
    ::execve(program.c_str(), argv, environ);
    ::_exit(127);
  }
  write_end.reset();
  int status;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  *ready = std::move(read_end);
  return true;
}

}  // namespace

std::string FirstServiceProgram(std::initializer_list<std::string> candidates) {
  for (const std::string& candidate : candidates) {
    if (candidate.empty() || candidate.front() != '/' || ::access(candidate.c_str(), X_OK) != 0) {
      continue;
    }
    // Without "..", links or doubled slashes: the started service shows its
    // plain path in ps, which is what pgrep -f and kill scripts look for.
    char resolved[PATH_MAX];
    return ::realpath(candidate.c_str(), resolved) ? std::string(resolved) : candidate;
  }
  return {};
}

std::string FindServiceProgram() {
  const std::string own = OwnDirectory();
  return FirstServiceProgram({own + "/helper-service", own + "/../libexec/helper-service",
                              std::string(HELPER_INSTALLED_SERVICE)});
}

bool ConnectToService(std::string_view service_name, UniqueFd* connection, std::string* error,
                      const ConnectOptions& options) {
  SocketPaths paths;
  if (InsideSandbox(options.root)) {
    // Only the host's service, never one of our own: see sandbox.h.
    if (!ResolveSandboxSocket(service_name, options.root, &paths, error)) {
      *error += "; " + SandboxAdvice(service_name);
      return false;
    }
    const int failure = TryConnect(paths.socket, connection);
    if (failure == 0) return true;
    *error = paths.socket + ": " + std::strerror(failure) + "; " + SandboxAdvice(service_name);
    return false;
  }
  if (!ResolveSocketPaths(service_name, &paths, error)) return false;
  int failure = TryConnect(paths.socket, connection);
  if (failure == 0) return true;
  if (!options.autostart || (failure != ENOENT && failure != ECONNREFUSED)) {
    *error = paths.socket + ": " + std::strerror(failure);
    return false;
  }
  UniqueFd ready;
  {
    // Under the lock, so that racing clients start one service between them.
    UniqueFd lock = AboveStandardStreams(
        ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
      *error = paths.lock + ": " + std::strerror(errno);
      return false;
    }
    switch (LockOrConnect(lock.get(), paths.socket, connection, options.abandon_fd,
                          options.start_wait)) {
      case LockOutcome::kLocked:
        break;
      case LockOutcome::kConnected:
        return true;
      case LockOutcome::kAbandoned:
        *error = kAbandoned;
        return false;
      case LockOutcome::kTimedOut:
        *error = "cannot start helper-service: " + paths.lock +
                 " stayed locked by another process for " +
                 std::to_string(options.start_wait.count()) + " ms";
        return false;
    }
    if (TryConnect(paths.socket, connection) == 0) return true;
    const std::string program =
        options.service_program.empty() ? FindServiceProgram() : options.service_program;
    if (!StartDetached(program, &ready, error)) return false;
  }
  const bool listening = AwaitReady(ready.get(), options.abandon_fd, options.start_wait);
  if (AbandonedWithin(options.abandon_fd, {})) {
    *error = kAbandoned;
    return false;
  }
  if (!listening) {
    failure = TryConnect(paths.socket, connection);
    if (failure == 0) return true;  // the other service of a start race
    *error = "helper-service ended without serving: " + paths.socket + ": " + std::strerror(failure);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + options.start_wait;
  // A try costs a few system calls, a late one a whole pause: the service is
  // usually listening within tens of milliseconds, so the pauses stay short
  // for that long and grow only slowly after it.
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    failure = TryConnect(paths.socket, connection);
    if (failure == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (AbandonedWithin(options.abandon_fd, pause)) {
      *error = kAbandoned;
      return false;
    }
    pause = std::min(pause * 9 / 8, std::chrono::microseconds(50000));
  }
  *error = "helper-service did not start: " + paths.socket + ": " + std::strerror(failure);
  return false;
}

namespace {

bool SendCallFrame(int connection, std::string_view selector,
                   const std::optional<std::string>& request, std::string* error, int abandon_fd) {
  const std::string payload = frame::EncodeCall(selector, request);
  if (payload.size() > frame::kMaxPayload) {
    *error = "request too large (the limit is 1 MiB)";
    return false;
  }
  if (!frame::Write(connection, payload, abandon_fd)) {
    *error = errno == ECANCELED ? std::string(kAbandoned)
                                : std::string("connection to helper-service lost: ") +
                                      std::strerror(errno);
    return false;
  }
  return true;
}

bool ReadReply(int connection, std::string* reply, std::string* error, int abandon_fd) {
  // The service answers a call with exactly one frame and sends nothing
  // else: anything past it is not a reply.
  frame::Reader reader(connection, abandon_fd);
  switch (reader.Next(reply)) {
    case frame::Status::kOk:
      if (reader.buffered() == 0) return true;
      *error = "unexpected data from helper-service";
      return false;
    case frame::Status::kTooLarge:
      *error = "reply from helper-service too large";
      return false;
    case frame::Status::kAbandoned:
      *error = kAbandoned;
      return false;
    default:
      *error = "connection to helper-service lost before its reply";
      return false;
  }
}

}  // namespace

bool CallOnConnection(int connection, std::string_view selector,
                      const std::optional<std::string>& request, std::string* reply,
                      std::string* error, int abandon_fd) {
  return SendCallFrame(connection, selector, request, error, abandon_fd) &&
         ReadReply(connection, reply, error, abandon_fd);
}

bool CallService(std::string_view service_name, std::string_view selector,
                 const std::optional<std::string>& request, std::string* reply, std::string* error,
                 const ConnectOptions& options) {
  UniqueFd connection;
  if (!ConnectToService(service_name, &connection, error, options) ||
      !SendCallFrame(connection.get(), selector, request, error, options.abandon_fd)) {
    return false;
  }
  // No more calls on this connection: the service, having replied, finds
  // the end at once and goes back to accepting instead of waiting for our
  // close.
  ::shutdown(connection.get(), SHUT_WR);
  return ReadReply(connection.get(), reply, error, options.abandon_fd);
}

}  // namespace helper
