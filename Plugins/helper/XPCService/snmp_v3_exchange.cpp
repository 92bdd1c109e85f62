// SPDX-License-Identifier: MIT
#include "XPCService/snmp_v3_exchange.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "XPCService/MIB/snmp_message.h"
#include "XPCService/MIB/snmp_v3_answer.h"
#include "XPCService/MIB/snmp_v3_message.h"
#include "XPCService/MIB/usm_engine_cache.h"
#include "XPCService/printer_socket.h"
#include "platform/caller_watch.h"

namespace helper::detail {

namespace {

using snmp::v3::Answer;
using snmp::v3::AnswerKind;
using snmp::v3::Report;
using snmp::usm::Clock;
using snmp::usm::EngineCache;
using snmp::usm::EngineState;

template <typename T>
std::optional<T> DrawRandom() {
  T value{};
  ssize_t got;
  do {
    got = ::getrandom(&value, sizeof value, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof value)) return std::nullopt;
  return value;
}

// Message ids and request ids of our own messages: positive 31-bit numbers
// that a neighbour cannot guess.
std::optional<int32_t> DrawId() {
  const auto value = DrawRandom<uint32_t>();
  if (!value) return std::nullopt;
  return static_cast<int32_t>(*value & 0x7FFFFFFF);
}

// The privacy salt: never the same twice under one key, so a counter for the
// process, started at a random place.
uint64_t NextSalt() {
  static std::atomic<uint64_t> counter{DrawRandom<uint64_t>().value_or(0)};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

std::string PrinterKey(const sockaddr_in& printer) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &printer.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(printer.sin_port));
}

class Exchange {
 public:
  Exchange(const sockaddr_in& printer, int sock, const snmp::UsmUser& user,
           std::span<const uint8_t> pdu, int64_t request_id, Clock::time_point deadline)
      : printer_(PrinterKey(printer)),
        sock_(sock),
        user_(user),
        pdu_(pdu),
        request_id_(request_id),
        deadline_(deadline) {}

  Exchanged Run() {
    EngineCache& cache = EngineCache::Process();
    std::optional<EngineState> engine = cache.Find(printer_);
    bool rediscovered = false;
    bool resynchronised = false;
    if (!engine) {
      const int32_t result = Discover(&engine);
      if (result != kSnmpSuccess) return {result, {}};
    }
    for (;;) {
      snmp::usm::UserKeys keys;
      std::string why;
      if (!cache.Keys(user_, engine->engine_id, &keys, &why)) return Fail(why.c_str());
      Answer answer;
      const int32_t result = Request(&*engine, keys, &answer);
      if (answer.authentic) cache.Store(printer_, *engine);
      if (result != kSnmpSuccess) return {result, {}};
      switch (answer.kind) {
        case AnswerKind::kResponse:
          return {kSnmpSuccess, std::move(answer.pdu)};
        case AnswerKind::kRefused:
          return Forget(Fail(answer.why));
        case AnswerKind::kNotOurs:
          return {};
        case AnswerKind::kReport:
          break;
      }
      // The engine we knew is gone (a new id after a reset): found again
      // once.
      if (answer.report == Report::kUnknownEngineIds && !rediscovered) {
        rediscovered = true;
        cache.Forget(printer_);
        const int32_t found = Discover(&engine);
        if (found != kSnmpSuccess) return {found, {}};
        continue;
      }
      // The agent has restarted or its clock has moved: its authentic report
      // has already set our notion of its boots and time. Once.
      if (answer.report == Report::kNotInTimeWindows && answer.authentic && !resynchronised) {
        resynchronised = true;
        continue;
      }
      return Forget(Fail(snmp::v3::ReportName(answer.report)));
    }
  }

 private:
  // What we know of the engine may be what made the printer refuse (a reset
  // printer whose boots went back, a forged discovery): the next GET starts
  // over with discovery.
  Exchanged Forget(Exchanged failed) const {
    EngineCache::Process().Forget(printer_);
    return failed;
  }

  Exchanged Fail(const char* why) const {
    // The printer, the user and what went wrong; never a key or passphrase.
    ::syslog(LOG_ERR, "helper - SNMPv3 GET from %s as user \"%s\" refused: %s",
             printer_.c_str(), user_.name.c_str(), why);
    return {};
  }

  bool Send(std::span<const uint8_t> message) const {
    return !message.empty() && ::send(sock_, message.data(), message.size(), 0) > 0;
  }

  // Waits for the answer of `expected` and opens it; the exchange ends at
  // the first datagram that answers the message id (or at the deadline).
  // `*datagram` keeps the bytes that the answer's header points into: the
  // buffer the judge saw, handed over whole.
  int32_t Await(const snmp::v3::Expected& expected, EngineState* engine, Answer* answer,
                std::vector<uint8_t>* datagram) const {
    Exchanged got = ReceiveAnswer(
        sock_, deadline_, snmp::v3::kMaxMessageSize,
        [&](std::span<const uint8_t> datagram) {
          Answer opened = snmp::v3::OpenAnswer(datagram, expected, engine, Clock::now());
          if (opened.kind == AnswerKind::kNotOurs) return Verdict::kSkip;
          *answer = std::move(opened);
          return Verdict::kTake;
        });
    *datagram = std::move(got.datagram);
    if (got.result == kSnmpCancelled) return kSnmpCancelled;
    return kSnmpSuccess;
  }

  // Learns the printer's engine id, boots and time from the report to a
  // message that names no engine.
  int32_t Discover(std::optional<EngineState>* engine) {
    const auto msg_id = DrawId();
    const auto request_id = DrawId();
    if (!msg_id || !request_id) return kSnmpNoAnswer;
    const std::vector<uint8_t> pdu = snmp::v3::EmptyGetRequestPdu(*request_id);
    snmp::v3::Outgoing m;
    m.msg_id = *msg_id;
    m.flags = snmp::v3::kFlagReportable;
    m.pdu = pdu;
    if (!Send(snmp::v3::Build(m, snmp::AuthProtocol::kNone, snmp::PrivProtocol::kNone, {}))) {
      return kSnmpNoAnswer;
    }
    const snmp::UsmUser nobody;
    const snmp::v3::Expected expected{*msg_id, *request_id, &nobody, nullptr};
    EngineState unknown;
    Answer answer;
    std::vector<uint8_t> datagram;
    const int32_t result = Await(expected, &unknown, &answer, &datagram);
    if (result != kSnmpSuccess) return result;
    if (answer.kind == AnswerKind::kRefused) {
      Fail(answer.why);
      return kSnmpNoAnswer;
    }
    if (answer.kind != AnswerKind::kReport || answer.header.engine_id.empty()) {
      if (answer.kind != AnswerKind::kNotOurs) Fail("engine discovery gave no engine id");
      return kSnmpNoAnswer;
    }
    EngineState found;
    found.engine_id.assign(answer.header.engine_id.begin(), answer.header.engine_id.end());
    found.boots = answer.header.boots;
    found.time = answer.header.time;
    // Taken from a report nobody signed: it sets the time we send, not the
    // floor that authentic answers are held to.
    found.latest_received = 0;
    found.learnt = Clock::now();
    *engine = found;
    EngineCache::Process().Store(printer_, found);
    return kSnmpSuccess;
  }

  int32_t Request(EngineState* engine, const snmp::usm::UserKeys& keys, Answer* answer) {
    const auto msg_id = DrawId();
    if (!msg_id) return kSnmpNoAnswer;
    snmp::v3::Outgoing m;
    m.msg_id = *msg_id;
    m.flags = snmp::v3::FlagsFor(user_.level) | snmp::v3::kFlagReportable;
    m.engine_id = engine->engine_id;
    m.boots = engine->boots;
    m.time = engine->EstimatedTime(Clock::now());
    m.user_name = user_.name;
    m.context_engine_id = engine->engine_id;
    m.context_name = user_.context;
    m.pdu = pdu_;
    m.salt = NextSalt();
    const std::vector<uint8_t> message = snmp::v3::Build(m, user_.auth, user_.priv, keys);
    if (message.empty()) {
      Fail("the message could not be sealed");
      return kSnmpNoAnswer;
    }
    if (!Send(message)) return kSnmpNoAnswer;
    const snmp::v3::Expected expected{*msg_id, request_id_, &user_, &keys};
    // Only the answer's own copies (its PDU) are read after this.
    std::vector<uint8_t> datagram;
    return Await(expected, engine, answer, &datagram);
  }

  const std::string printer_;
  const int sock_;
  const snmp::UsmUser& user_;
  const std::span<const uint8_t> pdu_;
  const int64_t request_id_;
  const Clock::time_point deadline_;
};

}  // namespace

Exchanged ExchangeV3WithPrinter(const char* address, const snmp::UsmUser& user,
                                std::span<const uint8_t> pdu, const SnmpSettings& settings) {
  // Discovery included: the wait bounds the whole GET.
  const auto deadline = Clock::now() + std::chrono::milliseconds(settings.wait_ms);
  const std::optional<sockaddr_in> target = ResolvePrinter(address, settings.port);
  if (!target) return {};
  const UniqueFd sock = ConnectToPrinter(*target);
  const std::optional<PduHeader> sent = SNMPMessage::readPduHeaderOfPdu(pdu);
  if (!sock || !sent) {
    // The pause of a community GET that cannot send: microseconds, ended
    // by a caller that hangs up.
    PauseWhileCallerStays(std::chrono::microseconds(settings.wait_ms));
    return {};
  }
  return Exchange(*target, sock.get(), user, pdu, sent->requestId, deadline).Run();
}

}  // namespace helper::detail
