// SPDX-License-Identifier: MIT
#include "XPCService/snmp_v3_exchange.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "XPCService/MIB/snmp_message.h"
#include "XPCService/MIB/snmp_v3_answer.h"
#include "XPCService/MIB/snmp_v3_message.h"
#include "XPCService/MIB/usm_engine_cache.h"
#include "XPCService/printer_socket.h"
#include "XPCService/snmp_failures.h"
#include "platform/caller_watch.h"

namespace helper::detail {

namespace {

using snmp::v3::Answer;
using snmp::v3::AnswerKind;
using snmp::v3::Discard;
using snmp::v3::Report;
using snmp::usm::Clock;
using snmp::usm::EngineCache;
using snmp::usm::EngineState;

// What one GET may send however many forged datagrams reach it: each
// discovery Report that names a new engine costs a request (and keys for
// that engine), each unauthenticated unknownEngineIDs Report a discovery.
constexpr size_t kMaxEngines = 3;
constexpr int kMaxDiscoveries = 3;
constexpr int kMaxSends = 8;

constexpr char kNoAnswerAfterDiscovery[] =
    "no answer after the engine was found: usually a wrong priv passphrase or priv protocol "
    "(AES kind)";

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

bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// What a Report usually means for whoever set up the user.
const char* ReportHint(Report report) {
  switch (report) {
    case Report::kUnsupportedSecLevels: return "the printer's user is not set up for this level";
    case Report::kNotInTimeWindows: return "the printer's boots or time disagree with ours";
    case Report::kUnknownUserNames: return "the printer does not know the user";
    case Report::kUnknownEngineIds: return "the printer did not know the engine id sent";
    case Report::kWrongDigests: return "usually a wrong auth passphrase or auth protocol";
    case Report::kDecryptionErrors:
      return "usually a wrong priv passphrase or priv protocol (AES kind)";
    case Report::kOther: break;
  }
  return "a report the USM does not name";
}

std::string ReportReason(Report report, bool authentic) {
  return std::string(snmp::v3::ReportName(report)) +
         (authentic ? " (an authenticated Report): " : " (the last Report, unauthenticated): ") +
         ReportHint(report);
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
    // Only a confirmed engine is ever stored: one that an authenticated
    // message came from.
    if (std::optional<EngineState> known = EngineCache::Process().Find(printer_)) {
      engine_known_ = true;
      if (!TryEngine(std::move(*known), true)) return Failed();
    } else if (!Discover()) {
      return Failed();
    }
    const Exchanged got = ReceiveAnswer(sock_, deadline_, snmp::v3::kMaxMessageSize,
                                        [this](std::span<const uint8_t> datagram) {
                                          return Judge(datagram);
                                        });
    if (got.result == kSnmpCancelled) return {kSnmpCancelled, {}};
    if (got.result == kSnmpSuccess) return {kSnmpSuccess, std::move(response_)};
    if (failure_.empty()) failure_ = WaitEndedReason();
    return Failed();
  }

 private:
  // An engine a request went to in this GET, with our notion of it and the
  // user's keys for it.
  struct Engine {
    EngineState state;
    snmp::usm::UserKeys keys;
    bool stored = false;  // its id and keys are the cache's already
    bool resynchronised = false;
  };
  // A message of ours that may still be answered.
  struct Sent {
    int64_t msg_id = 0;
    int64_t request_id = 0;
    int engine = -1;  // index into engines_; -1 for a discovery
    // An authentic Report was acted on: a copy of it, which anyone on the
    // path may send, answers nothing: RFC 3412 §7.2 releases the cache
    // entry of a message once its answer is processed.
    bool answered = false;
  };

  Exchanged Failed() const {
    ReportSnmpFailure(printer_, user_.name, failure_);
    return {};
  }

  bool Send(std::span<const uint8_t> message) {
    if (sends_ >= kMaxSends) return true;  // a forger's doing: nothing more goes out
    ++sends_;
    if (::send(sock_, message.data(), message.size(), 0) > 0) return true;
    // What we know of the engine may be what cannot be sent (a message grown
    // too large): the next GET starts over with discovery.
    const int error = errno;
    EngineCache::Process().Forget(printer_);
    failure_ = std::string("the request could not be sent: ") + std::strerror(error);
    return false;
  }

  // A message that names no engine, answered by a Report that names the
  // printer's (RFC 3414 §4).
  bool Discover() {
    const auto msg_id = DrawId();
    const auto request_id = DrawId();
    if (!msg_id || !request_id) {
      failure_ = "no random message id";
      return false;
    }
    ++discoveries_;
    const std::vector<uint8_t> pdu = snmp::v3::EmptyGetRequestPdu(*request_id);
    snmp::v3::Outgoing m;
    m.msg_id = *msg_id;
    m.flags = snmp::v3::kFlagReportable;
    m.pdu = pdu;
    sent_.push_back({*msg_id, *request_id, -1});
    return Send(snmp::v3::Build(m, snmp::AuthProtocol::kNone, snmp::PrivProtocol::kNone, {}));
  }

  // Sends the request to `state`'s engine, unless a request went to that
  // engine already in this GET.
  bool TryEngine(EngineState state, bool stored) {
    for (const Engine& engine : engines_) {
      if (SameBytes(engine.state.engine_id, state.engine_id)) return true;
    }
    if (engines_.size() >= kMaxEngines) return true;
    Engine engine;
    engine.state = std::move(state);
    engine.stored = stored;
    std::string why;
    // Keys for an engine id nobody has confirmed are not kept: a forged
    // discovery must not push real keys out of the cache.
    if (!EngineCache::Process().Keys(user_, engine.state.engine_id, &engine.keys, &why, stored)) {
      failure_ = why;
      return false;
    }
    engines_.push_back(std::move(engine));
    return Request(static_cast<int>(engines_.size() - 1));
  }

  bool Request(int index) {
    Engine& engine = engines_[static_cast<size_t>(index)];
    const auto msg_id = DrawId();
    if (!msg_id) {
      failure_ = "no random message id";
      return false;
    }
    snmp::v3::Outgoing m;
    m.msg_id = *msg_id;
    m.flags = snmp::v3::FlagsFor(user_.level) | snmp::v3::kFlagReportable;
    m.engine_id = engine.state.engine_id;
    m.boots = engine.state.boots;
    m.time = engine.state.EstimatedTime(Clock::now());
    m.user_name = user_.name;
    m.context_engine_id = engine.state.engine_id;
    m.context_name = user_.context;
    m.pdu = pdu_;
    m.salt = NextSalt();
    const std::vector<uint8_t> message = snmp::v3::Build(m, user_.auth, user_.priv, engine.keys);
    if (message.empty()) {
      failure_ = "the message could not be sealed";
      return false;
    }
    sent_.push_back({*msg_id, request_id_, index});
    return Send(message);
  }

  // An authenticated message came from the engine: what we know of it is
  // kept, for this printer, from now on.
  void Confirm(Engine& engine) {
    EngineCache& cache = EngineCache::Process();
    cache.Store(printer_, engine.state);
    if (!engine.stored) cache.KeepKeys(user_, engine.state.engine_id, engine.keys);
    engine.stored = true;
  }

  Verdict Judge(std::span<const uint8_t> datagram) {
    // RFC 3412 §7.2 and RFC 3414 §3.2 steps 1 and 2: version, header,
    // security model and security parameters.
    const std::optional<snmp::v3::Header> header = snmp::v3::ReadHeader(datagram);
    if (!header) return Discarded(Discard::kUnreadable);
    // RFC 3412 §7.2: a message id of ours, which says what it may answer.
    const Sent* sent = nullptr;
    for (const Sent& s : sent_) {
      if (s.msg_id == header->msg_id && !s.answered) sent = &s;
    }
    if (sent == nullptr) return Discarded(Discard::kOtherMessageId);
    const Sent message = *sent;  // sent_ may grow below
    if (message.engine < 0) return OnDiscoveryAnswer(datagram, *header, message);
    return OnRequestAnswer(datagram, *header, message);
  }

  Verdict Discarded(Discard discard) {
    ++discarded_[static_cast<size_t>(discard)];
    return Verdict::kSkip;
  }

  Verdict OnDiscoveryAnswer(std::span<const uint8_t> datagram, const snmp::v3::Header& header,
                            const Sent& sent) {
    const snmp::v3::Expected expected{sent.msg_id, sent.request_id, nullptr, nullptr};
    EngineState unknown;
    const Answer answer = snmp::v3::OpenAnswer(datagram, header, expected, &unknown, Clock::now());
    if (answer.kind != AnswerKind::kReport) return Discarded(answer.discard);
    engine_known_ = true;
    // Its boots and time serve the request that follows, and nothing else.
    EngineState found;
    found.engine_id.assign(header.engine_id.begin(), header.engine_id.end());
    found.boots = header.boots;
    found.time = header.time;
    found.learnt = Clock::now();
    return TryEngine(std::move(found), false) ? Verdict::kSkip : Verdict::kEnd;
  }

  Verdict OnRequestAnswer(std::span<const uint8_t> datagram, const snmp::v3::Header& header,
                          const Sent& sent) {
    Engine& engine = engines_[static_cast<size_t>(sent.engine)];
    const snmp::v3::Expected expected{sent.msg_id, sent.request_id, &user_, &engine.keys};
    // Opened against a copy: a message that fails a later check must not
    // move our notion of the engine's time.
    EngineState state = engine.state;
    Answer answer = snmp::v3::OpenAnswer(datagram, header, expected, &state, Clock::now());
    if (answer.kind == AnswerKind::kDiscarded) return Discarded(answer.discard);
    if (answer.authentic) {
      engine.state = state;
      Confirm(engine);
    }
    if (answer.kind == AnswerKind::kResponse) {
      response_ = std::move(answer.pdu);
      return Verdict::kTake;
    }
    if (!answer.authentic) {
      // Anyone on the path can send this: a reason to give at the end of
      // the wait, never a reason to stop. A printer reset with a new engine
      // id says unknownEngineIDs: its engine is looked for again, and kept
      // only once it answers authentically.
      last_report_ = answer.report;
      if (answer.report == Report::kUnknownEngineIds && discoveries_ < kMaxDiscoveries) {
        return Discover() ? Verdict::kSkip : Verdict::kEnd;
      }
      return Verdict::kSkip;
    }
    // The engine that holds our keys tells us its boots and time (a restart,
    // a clock that moved): they are ours now, and the request goes again,
    // once.
    if (answer.report == Report::kNotInTimeWindows && !engine.resynchronised) {
      engine.resynchronised = true;
      for (Sent& s : sent_) s.answered = s.answered || s.msg_id == sent.msg_id;
      return Request(sent.engine) ? Verdict::kSkip : Verdict::kEnd;
    }
    // Any other authentic Report comes from the engine that holds our keys:
    // a refusal to believe, so the GET ends with it.
    failure_ = ReportReason(answer.report, true);
    return Verdict::kEnd;
  }

  std::string DiscardedText() const {
    int total = 0;
    int kinds = 0;
    for (const int n : discarded_) {
      total += n;
      kinds += n > 0 ? 1 : 0;
    }
    if (total == 0) return {};
    std::string text = std::to_string(total) + (total == 1 ? " datagram" : " datagrams") +
                       " discarded (";
    bool first = true;
    for (size_t i = 0; i < discarded_.size(); ++i) {
      if (discarded_[i] == 0) continue;
      if (!first) text += ", ";
      first = false;
      if (kinds > 1) text += std::to_string(discarded_[i]) + " ";
      text += snmp::v3::DiscardName(static_cast<Discard>(i));
    }
    return text + ")";
  }

  // Why a GET that heard nothing authentic ended without a value.
  std::string WaitEndedReason() const {
    std::string reason;
    if (last_report_) {
      reason = ReportReason(*last_report_, false);
    } else if (!engine_known_) {
      reason = "no answer to engine discovery";
    } else if (discoveries_ == 0) {
      // The engine was known from an earlier GET.
      reason = user_.level == snmp::SecurityLevel::kAuthPriv
                   ? "no answer from the known engine: the printer is off or unreachable, or "
                     "the priv passphrase or priv protocol (AES kind) is wrong"
                   : "no answer from the known engine: the printer is off or unreachable";
    } else {
      reason = user_.level == snmp::SecurityLevel::kAuthPriv
                   ? kNoAnswerAfterDiscovery
                   : "no answer after the engine was found";
    }
    const std::string discarded = DiscardedText();
    if (!discarded.empty()) reason += "; " + discarded;
    return reason;
  }

  const std::string printer_;
  const int sock_;
  const snmp::UsmUser& user_;
  const std::span<const uint8_t> pdu_;
  const int64_t request_id_;
  const Clock::time_point deadline_;

  std::vector<Engine> engines_;
  std::vector<Sent> sent_;
  int sends_ = 0;
  int discoveries_ = 0;
  bool engine_known_ = false;  // cached, or named by a discovery Report
  std::optional<Report> last_report_;
  std::array<int, snmp::v3::kDiscardKinds> discarded_{};
  std::vector<uint8_t> response_;
  std::string failure_;  // set where the GET ends before its wait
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
