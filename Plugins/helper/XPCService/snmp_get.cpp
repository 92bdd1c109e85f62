#include "XPCService/snmp_get.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "XPCService/MIB/mib_connection.h"
#include "XPCService/MIB/snmp_message.h"
#include "XPCService/cancel_file.h"
#include "XPCService/service_exported.h"
#include "XPCService/service_state.h"
#include "base/text_rules.h"
#include "base/unique_fd.h"
#include "common/number_text.h"

namespace helper {

namespace {

constexpr size_t kReceiveBufferSize = 2000;
constexpr int kReceiveAttempts = 3;

// The value types that the decoder reports.
constexpr uint8_t kTypeInteger = ber::kTagInteger;
constexpr uint8_t kTypeOctetString = ber::kTagOctetString;
constexpr uint8_t kTypeNull = ber::kTagNull;
constexpr uint8_t kTypeObjectIdentifier = ber::kTagOid;

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

bool Cancelled() { return gCancelFlag.load(std::memory_order_relaxed) != 0; }

// Every query reseeds the process-wide generator from the time of day.
uint16_t DrawRequestId() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  ::srandom(static_cast<unsigned>(now.tv_usec) ^ static_cast<uint32_t>(now.tv_sec));
  return static_cast<uint16_t>(::random() & 0xFFFF);
}

// The printer answers from the address and port it was asked at; anything
// else on the socket is not its answer.
bool FromPrinter(const sockaddr_in& from, socklen_t from_length, const sockaddr* to) {
  if (from_length < sizeof(sockaddr_in) || from.sin_family != AF_INET ||
      to->sa_family != AF_INET) {
    return false;
  }
  sockaddr_in target;
  std::memcpy(&target, to, sizeof target);
  return from.sin_addr.s_addr == target.sin_addr.s_addr && from.sin_port == target.sin_port;
}

// Keeps the NUL; a text too long for the buffer is cut where a character
// starts, so the reply stays UTF-8.
void StoreText(ValueBuffer& value, std::string_view text) {
  const std::string_view kept = text::CutAtCharBoundary(text, value.size() - 1);
  std::memcpy(value.data(), kept.data(), kept.size());
  value[kept.size()] = 0;
}

// Twelve hex digits become "00:12:AB:34:CD:56"; fewer store nothing.
void StoreMacForm(ValueBuffer& value, std::string_view text) {
  if (text.size() < 12) return;
  char form[18];
  std::snprintf(form, sizeof form, "%c%c:%c%c:%c%c:%c%c:%c%c:%c%c", text[0], text[1], text[2],
                text[3], text[4], text[5], text[6], text[7], text[8], text[9], text[10],
                text[11]);
  StoreText(value, std::string_view(form, 17));
}

// Unmarked types that still have a text of their own: counters, gauges and
// time ticks as unsigned decimals, an address in dotted form.
bool HasUnmarkedText(uint8_t tag) {
  return tag == ber::kTagIpAddress || tag == ber::kTagCounter || tag == ber::kTagGauge ||
         tag == ber::kTagTimeTicks || tag == ber::kTagUnsigned47;
}

}  // namespace

namespace detail {

int32_t DecodeAnswer(std::span<const uint8_t> datagram, ValueBuffer& value, int32_t expected_type,
                     int32_t rtn_char_flag, uint8_t* type) {
  *type = kTypeNull;
  // Read by the message's structure, so that lengths in the long form (a
  // binding of 128 bytes or more) are found like short ones. No binding at
  // all (an empty list, as some agents send with an error, or bytes that are
  // no message) is nothing usable.
  const std::optional<FirstBinding> binding = SNMPMessage::readFirstBinding(datagram);
  if (!binding) return kSnmpNoAnswer;
  const std::optional<std::string> text =
      SNMPMessage::bindingValueString(*binding, type, rtn_char_flag);
  // A value that could not be read (an identifier that ends inside an arc;
  // one whose bytes run past the datagram gives no binding at all) is not
  // answered with 0 or an empty text, which would pass a damaged answer off
  // as the printer's value.
  switch (*type) {
    case kTypeInteger: {
      if (!text) return kSnmpNoAnswer;
      const int32_t number = IntValue(std::string_view(*text));
      std::memcpy(value.data(), &number, sizeof number);
      return kSnmpSuccess;
    }
    case kTypeOctetString:
      if (!text) return kSnmpNoAnswer;
      if (rtn_char_flag == 0) {
        StoreText(value, *text);
      } else {
        StoreMacForm(value, *text);
      }
      return kSnmpSuccess;
    case kTypeNull:
      // Every tag the decoder does not mark lands here. A caller that asked
      // for a number keeps the NULL answer for all of them.
      if (expected_type != kTypeOctetString) return kSnmpUnexpectedNull;
      if (binding->tag == ber::kTagNull) {
        *type = kTypeOctetString;  // an empty text
        return kSnmpSuccess;
      }
      // A caller that asked for text gets the counter or address as text;
      // an empty text for a value that has none would pass a failure off
      // as an answer.
      if (!HasUnmarkedText(binding->tag) || !text) return kSnmpUnusableType;
      StoreText(value, *text);
      *type = kTypeOctetString;
      return kSnmpSuccess;
    case kTypeObjectIdentifier:
      if (!text) return kSnmpNoAnswer;
      StoreText(value, *text);
      return kSnmpSuccess;
    default:
      // The decoder marks every tag it does not know as NULL, so this is
      // reached only by a decoder that reports other types.
      return kSnmpUnusableType;
  }
}

}  // namespace detail

namespace {

// The stored text up to its NUL, with any byte that is not part of a UTF-8
// character (the pair form can split one) shown as U+FFFD.
std::string ValueText(const ValueBuffer& value) {
  const auto* begin = reinterpret_cast<const char*>(value.data());
  const std::string_view stored(begin, ::strnlen(begin, value.size()));
  std::string out;
  out.reserve(stored.size());
  for (size_t i = 0; i < stored.size();) {
    size_t length = 1;
    const char32_t c = text::DecodeAt(stored, i, &length);
    if (c == 0xFFFD && length == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(stored.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string FailureReply(int32_t code) { return "FALSE:rtn_ExitValue=" + std::to_string(code); }

}  // namespace

namespace detail {

int32_t PdeSnmpGetToPort(const ArgumentList& args, ValueBuffer& value, int32_t expectedType,
                         int32_t rtnCharFlag, uint16_t port, uint8_t* decodedType) {
  const char* address = args[kAddressSlot];
  const char* community = args[kCommunitySlot];
  const char* oid = args[kOidSlot];
  const uint16_t request_id = DrawRequestId();

  std::vector<uint8_t> request_bytes;
  {
    MIBConnection connection;
    if (Cancelled()) return kSnmpCancelled;
    if (community == nullptr || oid == nullptr ||
        !connection.requestGenericWithSingleResponse(community, nullptr, oid, request_id)) {
      return kSnmpNoAnswer;
    }
    request_bytes = connection.msg().data();
  }

  // Only positive 32-bit values are ever stored; a negative one would make
  // the wait below endless.
  const int32_t wait_ms = std::max<int32_t>(
      0, static_cast<int32_t>(static_cast<uint32_t>(gSnmpTimeout.load(std::memory_order_relaxed))));

  if (address == nullptr) return kSnmpNoAnswer;
  const std::string host(text::TrimNewlines(text::TrimWhitespace(address)));
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return kSnmpNoAnswer;
  }
  const AddrInfoList target(found);

  const UniqueFd sock(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0));
  // An empty message (the encoder refused the request) is not sent at all.
  if (!sock || request_bytes.empty() ||
      ::sendto(sock.get(), request_bytes.data(), request_bytes.size(), 0, found->ai_addr,
               found->ai_addrlen) <= 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(wait_ms));
    return kSnmpNoAnswer;
  }

  // One wait; what it reports does not matter, the reads below decide.
  pollfd readable{sock.get(), POLLIN, 0};
  ::poll(&readable, 1, wait_ms);

  std::array<uint8_t, kReceiveBufferSize> buffer{};
  for (int attempt = 0; attempt < kReceiveAttempts; ++attempt) {
    if (Cancelled()) return kSnmpCancelled;
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t received =
        ::recvfrom(sock.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&from), &from_length);
    if (received <= 0 || !FromPrinter(from, from_length, found->ai_addr)) continue;
    uint8_t type = 0;
    const int32_t result = detail::DecodeAnswer(
        std::span<const uint8_t>(buffer.data(), static_cast<size_t>(received)), value,
        expectedType, rtnCharFlag, &type);
    gtype.store(type, std::memory_order_relaxed);
    if (decodedType != nullptr) *decodedType = type;
    return result;
  }
  return kSnmpNoAnswer;
}

std::string PdeSnmpGetReply(MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61& service,
                            const RequestString& request, uint16_t port) {
  const std::string_view text = request ? std::string_view(*request) : std::string_view{};
  const request::SnmpGetFields fields = request::CutSnmpGet(text);
  // Without a path there is no cancel file and the answer is "FALSE". Any
  // other broken layout is refused before anything is created or changed.
  if (fields.malformed && text.find(request::kCancelFileNameTag) != std::string_view::npos) {
    return FailureReply(kSnmpNoAnswer);
  }
  const std::string_view path = fields.cancel_file_name.value_or(std::string_view{});
  if (!CreateCancelFile(path)) return "FALSE";

  if (const request::Field flag = request::WithoutNullMarker(fields.cancel_flag)) {
    // Set before the watcher starts, so a file that is already non-empty
    // fires after this and is not overwritten by it.
    gCancelFlag.store(IntValue(*flag), std::memory_order_relaxed);
    service.cancelFileReadThread(std::string(path));
  }
  if (const int32_t timeout = IntValue(fields.timeout); timeout > 0) {
    gSnmpTimeout.store(timeout, std::memory_order_relaxed);
  }
  if (const int32_t retries = IntValue(fields.retries); retries > 0) {
    gSnmpRetries.store(retries, std::memory_order_relaxed);
  }
  const int32_t rtn_char_flag = IntValue(fields.rtn_char_flag);
  const int32_t expected_type = IntValue(fields.i_type);

  // The pieces are views into the request; the slots need NUL-terminated
  // copies that live until the reply is made.
  const std::vector<std::string> pieces(fields.pieces.begin(), fields.pieces.end());
  ArgumentList args{};
  for (size_t i = 0; i < pieces.size() && i < args.size(); ++i) args[i] = pieces[i].c_str();

  ValueBuffer value{};
  uint8_t type = 0;
  const int32_t result =
      PdeSnmpGetToPort(args, value, expected_type, rtn_char_flag, port, &type);
  if (result != kSnmpSuccess) return FailureReply(result);
  // This query's own type: gtype may already hold another query's.
  switch (type) {
    case kTypeInteger: {
      int32_t number;
      std::memcpy(&number, value.data(), sizeof number);
      return "TRUE:uResult.integer=" + std::to_string(number);
    }
    case kTypeOctetString:
    case kTypeObjectIdentifier:
      return "TRUE:uResult.string=" + ValueText(value);
    default:
      return "FALSE";
  }
}

}  // namespace detail

int32_t PdeSnmpGet(const ArgumentList& args, ValueBuffer& value, int32_t expectedType,
                   int32_t rtnCharFlag) {
  return detail::PdeSnmpGetToPort(args, value, expectedType, rtnCharFlag, kSnmpPort, nullptr);
}

void MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::pdeSnmpGet_XPC(
    const RequestString& request, const ReplyHandler& reply) {
  reply(detail::PdeSnmpGetReply(*this, request, kSnmpPort));
}

}  // namespace helper
