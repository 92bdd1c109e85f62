// SPDX-License-Identifier: MIT
// A call of the service that runs without holding its caller: a thread of
// its own makes the transport's one call (connect, starting the service if
// need be; send; wait for the reply), then makes a descriptor readable or
// runs a handler.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "common/protocol.h"
#include "platform/transport_client.h"

namespace helper {

class PendingCall : public std::enable_shared_from_this<PendingCall> {
 public:
  // Runs once on the call's thread: the reply, or nullptr and the reason.
  using Handler = std::function<void(const std::string* reply, const std::string& error)>;

  // Starts the call; nullptr with `error` when no descriptor or thread can be
  // had. `handler` may be empty: the result then waits for Take().
  static std::shared_ptr<PendingCall> Start(Method method, RequestString request,
                                            ConnectOptions options, Handler handler,
                                            std::string* error);
  ~PendingCall();
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // Readable once the call has ended (after the handler has returned, when
  // there is one); it stays readable.
  int fd() const { return ready_.get(); }

  // The result of an ended call without a handler: true with the reply, or
  // false with the reason. False with "still pending" before the end.
  bool Take(std::string* reply, std::string* error);

  // Stops the call: any wait for the service ends, its connection closes,
  // and the handler will not run. Returns once the call's thread has ended,
  // unless called from that thread (from the handler), which then ends on
  // its own when the handler returns.
  void Abandon();

 private:
  PendingCall(Method method, RequestString request, ConnectOptions options, Handler handler);
  void Run();

  const Method method_;
  const RequestString request_;
  ConnectOptions options_;
  const Handler handler_;
  UniqueFd ready_;    // eventfd: the call has ended
  UniqueFd abandon_;  // eventfd: the caller gave up (ends the call's waits)
  std::thread thread_;

  std::mutex mutex_;
  bool abandoned_ = false;  // guarded by mutex_
  bool ended_ = false;      // guarded by mutex_
  bool ok_ = false;         // guarded by mutex_, set with ended_
  std::string reply_;       // guarded by mutex_, set with ended_
  std::string error_;       // guarded by mutex_, set with ended_
};

}  // namespace helper
