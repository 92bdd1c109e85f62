#include "plugin/pending_call.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace helper {
namespace {

void Signal(int eventfd) {
  const uint64_t one = 1;
  // Only fails when the counter would overflow, which one write cannot do.
  [[maybe_unused]] const ssize_t n = ::write(eventfd, &one, sizeof one);
}

}  // namespace

PendingCall::PendingCall(Method method, RequestString request, ConnectOptions options,
                         Handler handler)
    : method_(method),
      request_(std::move(request)),
      options_(std::move(options)),
      handler_(std::move(handler)) {}

PendingCall::~PendingCall() {
  // Only reached without Abandon() once the thread has let go of the call,
  // that is at its very end.
  if (thread_.joinable()) thread_.detach();
}

std::shared_ptr<PendingCall> PendingCall::Start(Method method, RequestString request,
                                                ConnectOptions options, Handler handler,
                                                std::string* error) {
  std::shared_ptr<PendingCall> call(
      new PendingCall(method, std::move(request), std::move(options), std::move(handler)));
  call->ready_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  call->abandon_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!call->ready_ || !call->abandon_) {
    *error = std::string("cannot start the call: ") + std::strerror(errno);
    return nullptr;
  }
  call->options_.abandon_fd = call->abandon_.get();
  // The host program's signals are for its own threads: ours are started
  // with every signal blocked and keep that mask.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    call->thread_ = std::thread([self = call] { self->Run(); });
  } catch (const std::system_error& e) {
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    *error = std::string("cannot start the call: ") + e.what();
    return nullptr;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return call;
}

void PendingCall::Run() {
  std::string reply;
  std::string error;
  bool ok = false;
  // An exception would end the host program from this thread; only an
  // allocation can throw here.
  try {
    ok = CallService(kServiceName, SelectorOf(method_), request_, &reply, &error, options_);
  } catch (...) {
    ok = false;
    error = "out of memory";
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (abandoned_) return;
    if (!handler_) {
      ok_ = ok;
      reply_ = std::move(reply);
      error_ = std::move(error);
    }
    ended_ = true;
  }
  // Outside the lock: the handler may abandon its own call.
  if (handler_) handler_(ok ? &reply : nullptr, error);
  Signal(ready_.get());
}

bool PendingCall::Take(std::string* reply, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ended_) {
    *error = "the call is still pending";
    return false;
  }
  if (!ok_) {
    *error = error_;
    return false;
  }
  *reply = reply_;
  return true;
}

void PendingCall::Abandon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
  }
  // Ends every wait of the call, the wait for its reply included; the
  // service sees the connection close.
  Signal(abandon_.get());
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the thread holds the call until it has ended
  } else {
    thread_.join();
  }
}

}  // namespace helper
