// SPDX-License-Identifier: MIT
// A scripted SNMP agent for tests: a thread with a UDP socket on 127.0.0.1
// (ephemeral port) that answers each datagram with whatever its script says,
// including answers no real agent gives: odd types, over-long values, replies
// from another address (127.0.0.2), or silence. It counts what arrived.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "snmp_test_bytes.h"

namespace helper::test {

class ScriptedAgent {
 public:
  struct Answer {
    Bytes bytes;
    bool from_other_address = false;  // sent from 127.0.0.2 instead
  };
  // Called on the agent's thread for each datagram; its answers go back to
  // the sender in order. An empty list is silence.
  using Script = std::function<std::vector<Answer>(const Bytes& request)>;

  explicit ScriptedAgent(Script script) : script_(std::move(script)) {
    socket_ = Bind("127.0.0.1");
    other_ = Bind("127.0.0.2");
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedAgent() {
    stop_ = true;
    thread_.join();
  }
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;

  static Script Always(Bytes answer, bool from_other_address = false) {
    return [answer, from_other_address](const Bytes&) {
      return std::vector<Answer>{{answer, from_other_address}};
    };
  }
  static Script Silent() {
    return [](const Bytes&) { return std::vector<Answer>{}; };
  }

  bool ready() const { return socket_.valid() && other_.valid() && port_ != 0; }
  uint16_t port() const { return port_; }

  size_t received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }
  Bytes last_request() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.empty() ? Bytes{} : requests_.back();
  }
  // True once a datagram has arrived; false when `limit` passed first.
  bool WaitForRequest(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, limit, [this] { return !requests_.empty(); });
  }

 private:
  static UniqueFd Bind(const char* address) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &at.sin_addr);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return {};
    return fd;
  }

  void Serve() {
    while (!stop_) {
      pollfd readable{socket_.get(), POLLIN, 0};
      if (::poll(&readable, 1, 10) <= 0) continue;
      Bytes request(65536);
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(socket_.get(), request.data(), request.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 0) continue;
      request.resize(static_cast<size_t>(n));
      const std::vector<Answer> answers = script_(request);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(request));
      }
      arrived_.notify_all();
      for (const Answer& answer : answers) {
        const int via = answer.from_other_address ? other_.get() : socket_.get();
        ::sendto(via, answer.bytes.data(), answer.bytes.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), from_length);
      }
    }
  }

  Script script_;
  UniqueFd socket_;
  UniqueFd other_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Bytes> requests_;
  std::thread thread_;
};

}  // namespace helper::test
