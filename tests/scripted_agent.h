// SPDX-License-Identifier: MIT
// A scripted SNMP agent for tests: a thread with a UDP socket on 127.0.0.1
// (ephemeral port) that answers each datagram with whatever its script says,
// including answers no real agent gives: odd types, over-long values, replies
// from another address (127.0.0.2) or another port, or silence. Like a real
// agent it puts the request's id into each answer whose header it can read,
// unless the answer is to keep its own. It counts what arrived.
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
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "snmp_test_bytes.h"

namespace helper::test {

// One record's header where it stands: tag, the length it claims (which a
// damaged message may not deliver) and where its content starts.
struct RecordHeader {
  uint8_t tag = 0;
  size_t length = 0;
  size_t content = 0;
};
inline std::optional<RecordHeader> HeaderAt(const Bytes& m, size_t at) {
  if (at + 2 > m.size()) return std::nullopt;
  RecordHeader h{m[at], m[at + 1], at + 2};
  if (m[at + 1] & 0x80) {
    const size_t count = m[at + 1] & 0x7F;
    if (count == 0 || count > 2 || at + 2 + count > m.size()) return std::nullopt;
    h.length = 0;
    for (size_t i = 0; i < count; ++i) h.length = (h.length << 8) | m[at + 2 + i];
    h.content = at + 2 + count;
  }
  return h;
}

// Where a message's PDU and request id stand; nullopt when its header cannot
// be read that far.
struct IdPlace {
  RecordHeader outer, pdu, id;
  size_t pdu_at = 0;
};
inline std::optional<IdPlace> FindRequestId(const Bytes& m) {
  IdPlace p;
  const auto outer = HeaderAt(m, 0);
  if (!outer || outer->tag != 0x30) return std::nullopt;
  const auto version = HeaderAt(m, outer->content);
  if (!version) return std::nullopt;
  const auto community = HeaderAt(m, version->content + version->length);
  if (!community) return std::nullopt;
  p.pdu_at = community->content + community->length;
  const auto pdu = HeaderAt(m, p.pdu_at);
  if (!pdu) return std::nullopt;
  const auto id = HeaderAt(m, pdu->content);
  if (!id || id->tag != 0x02 || id->content + id->length > m.size()) return std::nullopt;
  p.outer = *outer;
  p.pdu = *pdu;
  p.id = *id;
  return p;
}

// `answer` with the request id of `request` in place of its own; the lengths
// of the message and the PDU grow or shrink with it, so a message that
// claimed more than it held still does. Unchanged when either id cannot be
// found.
inline Bytes WithRequestIdOf(const Bytes& answer, const Bytes& request) {
  const auto a = FindRequestId(answer);
  const auto r = FindRequestId(request);
  if (!a || !r) return answer;
  const Bytes id(request.begin() + static_cast<ptrdiff_t>(r->id.content),
                 request.begin() + static_cast<ptrdiff_t>(r->id.content + r->id.length));
  const auto header = [](uint8_t tag, size_t n) {
    Bytes h = Tlv(tag, Bytes(n));
    h.resize(h.size() - n);
    return h;
  };
  const ptrdiff_t delta = static_cast<ptrdiff_t>(id.size()) - static_cast<ptrdiff_t>(a->id.length);
  const auto at = [&answer](size_t i) { return answer.begin() + static_cast<ptrdiff_t>(i); };
  return Cat({header(0x30, static_cast<size_t>(static_cast<ptrdiff_t>(a->outer.length) + delta)),
              Bytes(at(a->outer.content), at(a->pdu_at)),
              header(a->pdu.tag, static_cast<size_t>(static_cast<ptrdiff_t>(a->pdu.length) + delta)),
              Tlv(0x02, id), Bytes(at(a->id.content + a->id.length), answer.end())});
}

class ScriptedAgent {
 public:
  struct Answer {
    Bytes bytes;
    bool from_other_address = false;  // sent from 127.0.0.2 instead
    bool from_other_port = false;     // sent from another port of 127.0.0.1
    bool own_request_id = false;      // sent with the id it was built with
    std::chrono::milliseconds delay{0};  // waited before it is sent
  };
  // Called on the agent's thread for each datagram; its answers go back to
  // the sender in order. An empty list is silence.
  using Script = std::function<std::vector<Answer>(const Bytes& request)>;

  explicit ScriptedAgent(Script script) : script_(std::move(script)) {
    socket_ = Bind("127.0.0.1");
    other_ = Bind("127.0.0.2");
    other_port_ = Bind("127.0.0.1");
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

  bool ready() const {
    return socket_.valid() && other_.valid() && other_port_.valid() && port_ != 0;
  }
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
        requests_.push_back(request);
      }
      arrived_.notify_all();
      for (const Answer& answer : answers) {
        std::this_thread::sleep_for(answer.delay);
        const int via = answer.from_other_address ? other_.get()
                        : answer.from_other_port  ? other_port_.get()
                                                  : socket_.get();
        const Bytes bytes =
            answer.own_request_id ? answer.bytes : WithRequestIdOf(answer.bytes, request);
        ::sendto(via, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 from_length);
      }
    }
  }

  Script script_;
  UniqueFd socket_;
  UniqueFd other_;
  UniqueFd other_port_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Bytes> requests_;
  std::thread thread_;
};

}  // namespace helper::test
