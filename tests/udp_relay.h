// SPDX-License-Identifier: MIT
// A relay for lab tests that stands on the path between a GET and an agent:
// it listens on a front address's SNMP port, forwards each datagram to the
// agent's and each answer back to whoever spoke last, and lets a test change
// the datagrams or send datagrams of its own to the client, as a peer on the
// path could.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "base/unique_fd.h"
#include "snmp_test_bytes.h"

namespace helper::test {

class UdpRelay {
 public:
  // Sends a datagram of the hook's own to the client, ahead of the one being
  // relayed; true when it went.
  using ToClient = std::function<bool(const Bytes&)>;
  // Called on the relay's thread with each datagram on its way, which it may
  // change before it goes on.
  using Hook = std::function<void(Bytes& datagram, const ToClient& to_client)>;

  UdpRelay(const std::string& front, const std::string& agent, Hook to_agent, Hook to_client)
      : to_agent_(std::move(to_agent)), to_client_(std::move(to_client)) {
    front_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    back_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kPort);
    ::inet_pton(AF_INET, front.c_str(), &at.sin_addr);
    sockaddr_in to = at;
    ::inet_pton(AF_INET, agent.c_str(), &to.sin_addr);
    ok_ = ::bind(front_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
          ::connect(back_.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~UdpRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  bool ok() const { return ok_; }

 private:
  static constexpr uint16_t kPort = 161;

  void Serve() {
    sockaddr_in client{};
    const ToClient send_to_client = [this, &client](const Bytes& bytes) {
      return ::sendto(front_.get(), bytes.data(), bytes.size(), 0,
                      reinterpret_cast<const sockaddr*>(&client), sizeof client) > 0;
    };
    Bytes buffer(65536);
    while (!stop_) {
      pollfd fds[2] = {{front_.get(), POLLIN, 0}, {back_.get(), POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        socklen_t length = sizeof client;
        const ssize_t n = ::recvfrom(front_.get(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&client), &length);
        if (n > 0) {
          Bytes request(buffer.begin(), buffer.begin() + n);
          if (to_agent_) to_agent_(request, send_to_client);
          ::send(back_.get(), request.data(), request.size(), 0);
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(back_.get(), buffer.data(), buffer.size(), 0);
        if (n > 0) {
          Bytes answer(buffer.begin(), buffer.begin() + n);
          if (to_client_) to_client_(answer, send_to_client);
          send_to_client(answer);
        }
      }
    }
  }

  Hook to_agent_;
  Hook to_client_;
  UniqueFd front_;
  UniqueFd back_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace helper::test
