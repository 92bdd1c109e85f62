#include "XPCService/snmp_get.h"

#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "XPCService/MIB/mib_connection.h"
#include "XPCService/MIB/snmp_message.h"
#include "XPCService/cancel_file.h"
#include "XPCService/printer_socket.h"
#include "XPCService/service_exported.h"
#include "XPCService/service_state.h"
#include "XPCService/snmp_settings.h"
#include "XPCService/snmp_v3_exchange.h"
#include "base/byte_cursor.h"
#include "base/text_rules.h"
#include "base/unique_fd.h"
#include "common/number_text.h"
#include "platform/caller_watch.h"

namespace helper {

namespace {

// The value types that the decoder reports.
constexpr uint8_t kTypeInteger = ber::kTagInteger;
constexpr uint8_t kTypeOctetString = ber::kTagOctetString;
constexpr uint8_t kTypeNull = ber::kTagNull;
constexpr uint8_t kTypeObjectIdentifier = ber::kTagOid;
constexpr uint8_t kGetResponsePdu = 0xA2;

bool Cancelled() { return gCancelFlag.load(std::memory_order_relaxed) != 0; }

// Drawn from the kernel: an id that a neighbour could work out (the time of
// day seeding a process-wide generator) would let it forge the answer.
std::optional<uint16_t> DrawRequestId() {
  uint16_t id = 0;
  ssize_t got;
  do {
    got = ::getrandom(&id, sizeof id, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof id)) return std::nullopt;
  return id;
}

// Only the printer's own answer to this request counts: a GetResponse that
// carries the id that was sent. The connected socket has already dropped
// datagrams from any other address or port.
bool AnswersRequest(std::span<const uint8_t> datagram, int64_t request_id) {
  const std::optional<PduHeader> header = SNMPMessage::readPduHeader(datagram);
  return header && header->tag == kGetResponsePdu && header->requestId == request_id;
}

// Keeps the NUL; a text too long for the buffer is cut where a character
// starts, so the reply stays UTF-8.
void StoreText(ValueBuffer& value, std::string_view text) {
  const std::string_view kept = text::CutAtCharBoundary(text, value.size() - 1);
  // An empty text may have no storage at all: copied by element, not memcpy.
  std::copy(kept.begin(), kept.end(), value.begin());
  value[kept.size()] = 0;
}

// Twelve characters become "00:12:AB:34:CD:56"; fewer store nothing.
void StoreMacForm(ValueBuffer& value, std::string_view text) {
  if (text.size() < 12) return;
  char form[18];
  std::snprintf(form, sizeof form, "%c%c:%c%c:%c%c:%c%c:%c%c:%c%c", text[0], text[1], text[2],
                text[3], text[4], text[5], text[6], text[7], text[8], text[9], text[10],
                text[11]);
  StoreText(value, std::string_view(form, 17));
}

// C0 controls other than tab, line feed and carriage return, and DEL.
bool HasControlCharacter(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) return true;
  }
  return false;
}

// Hex digits come in pairs: a value too long for the buffer keeps whole
// bytes only, since half a byte would read back as another value.
void StoreHex(ValueBuffer& value, std::string_view hex) {
  StoreText(value, hex.substr(0, std::min(hex.size(), (value.size() - 1) & ~size_t{1})));
}

// Stores an OCTET STRING's text when no pair form is asked for. A NUL inside
// the content makes it binary, whatever UTF-8 says: as text it would end the
// reply at that byte. Only NULs that close readable text (a C terminator
// sent along) are dropped instead; before NULs, a control character says
// the bytes are a number or a bit mask (01 00 00 00), not a name.
void StoreOctetString(ValueBuffer& value, std::span<const uint8_t> content) {
  const std::string_view bytes = AsText(content);
  const size_t last = bytes.find_last_not_of('\0');
  const std::string_view body =
      last == std::string_view::npos ? std::string_view{} : bytes.substr(0, last + 1);
  const bool terminated = body.size() < bytes.size();
  if (bytes.empty() ||
      (!body.empty() && body.find('\0') == std::string_view::npos && text::IsValidUtf8(body) &&
       !(terminated && HasControlCharacter(body)))) {
    StoreText(value, body);
    return;
  }
  StoreHex(value, text::Hex(content));
}

// Unmarked types that still have a text of their own: counters, gauges and
// time ticks as unsigned decimals, an address in dotted form.
bool HasUnmarkedText(uint8_t tag) {
  return tag == ber::kTagIpAddress || IsUnsignedTag(tag);
}

}  // namespace

SnmpSettings CurrentSnmpSettings(uint16_t port) {
  // Only positive 32-bit values are ever stored; a negative one would make
  // the wait endless.
  const auto low = static_cast<int32_t>(
      static_cast<uint32_t>(gSnmpTimeout.load(std::memory_order_relaxed)));
  return SnmpSettings{std::max<int32_t>(0, low), port, snmp_settings::DefaultSettingsPaths()};
}

namespace detail {

BuiltRequest BuildGetRequest(const ArgumentList& args, uint16_t request_id) {
  return BuildGetRequest(args[kCommunitySlot], args[kOidSlot], request_id,
                         MIBConnection::kVersion1);
}

BuiltRequest BuildGetRequest(const char* community, const char* oid, uint16_t request_id,
                             uint8_t version) {
  MIBConnection connection;
  if (Cancelled()) return {kSnmpCancelled, {}};
  if (community == nullptr || oid == nullptr ||
      !connection.requestGenericWithSingleResponse(community, nullptr, oid, request_id,
                                                   version)) {
    return {kSnmpNoAnswer, {}};
  }
  return {kSnmpSuccess, connection.msg().data()};
}

Exchanged ExchangeWithPrinter(const char* address, std::span<const uint8_t> request,
                              const SnmpSettings& settings) {
  const std::optional<sockaddr_in> target = ResolvePrinter(address, settings.port);
  if (!target) return {};

  const UniqueFd sock = ConnectToPrinter(*target);
  const std::optional<PduHeader> sent = SNMPMessage::readPduHeader(request);
  // An empty message (the encoder refused the request) is not sent at all.
  if (!sock || !sent || ::send(sock.get(), request.data(), request.size(), 0) <= 0) {
    // Microseconds, not milliseconds; a caller that hangs up ends it.
    PauseWhileCallerStays(std::chrono::microseconds(settings.wait_ms));
    return {};
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.wait_ms);
  return ReceiveAnswer(sock.get(), deadline, kReceiveBufferSize,
                       [&sent](std::span<const uint8_t> datagram) {
                         return AnswersRequest(datagram, sent->requestId) ? Verdict::kTake
                                                                          : Verdict::kSkip;
                       });
}


namespace {

// No binding at all (an empty list, as some agents send with an error, or
// bytes that are no message) is nothing usable.
SnmpAnswer DecodeBinding(const std::optional<FirstBinding>& binding, int32_t expected_type,
                         int32_t rtn_char_flag) {
  SnmpAnswer answer;
  answer.type = kTypeNull;
  if (!binding) return answer;
  const std::optional<std::string> text =
      SNMPMessage::bindingValueString(*binding, &answer.type, rtn_char_flag);
  const auto done = [&answer](int32_t result) {
    answer.result = result;
    return answer;
  };
  // A value that could not be read (an identifier that ends inside an arc;
  // one whose bytes run past the datagram gives no binding at all) is not
  // answered with 0 or an empty text, which would pass a damaged answer off
  // as the printer's value.
  switch (answer.type) {
    case kTypeInteger: {
      if (!text) return done(kSnmpNoAnswer);
      const int32_t number = IntValue(std::string_view(*text));
      std::memcpy(answer.value.data(), &number, sizeof number);
      return done(kSnmpSuccess);
    }
    case kTypeOctetString:
      if (!text) return done(kSnmpNoAnswer);
      if (rtn_char_flag == 0) {
        StoreOctetString(answer.value, binding->value);
      } else {
        StoreMacForm(answer.value, *text);
      }
      return done(kSnmpSuccess);
    case kTypeNull:
      // Every tag the decoder does not mark lands here, the v2 exceptions
      // (noSuchObject, noSuchInstance, endOfMibView) among them.
      if (expected_type != kTypeOctetString) {
        // A counter asked for as a number is one, where it fits.
        if (!IsUnsignedTag(binding->tag) || !text) return done(kSnmpUnexpectedNull);
        uint32_t number = 0;
        std::from_chars(text->data(), text->data() + text->size(), number);
        if (number > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
          return done(kSnmpUnusableType);
        }
        const auto signed_number = static_cast<int32_t>(number);
        std::memcpy(answer.value.data(), &signed_number, sizeof signed_number);
        answer.type = kTypeInteger;
        return done(kSnmpSuccess);
      }
      if (binding->tag == ber::kTagNull) {
        answer.type = kTypeOctetString;  // an empty text
        return done(kSnmpSuccess);
      }
      // A caller that asked for text gets the counter or address as text;
      // an empty text for a value that has none would pass a failure off
      // as an answer.
      if (!HasUnmarkedText(binding->tag) || !text) return done(kSnmpUnusableType);
      StoreText(answer.value, *text);
      answer.type = kTypeOctetString;
      return done(kSnmpSuccess);
    case kTypeObjectIdentifier:
      if (!text) return done(kSnmpNoAnswer);
      StoreText(answer.value, *text);
      return done(kSnmpSuccess);
    default:
      // The decoder marks every tag it does not know as NULL, so this is
      // reached only by a decoder that reports other types.
      return done(kSnmpUnusableType);
  }
}

}  // namespace

SnmpAnswer DecodeAnswer(std::span<const uint8_t> datagram, int32_t expected_type,
                        int32_t rtn_char_flag) {
  // Read by the message's structure, so that lengths in the long form (a
  // binding of 128 bytes or more) are found like short ones.
  return DecodeBinding(SNMPMessage::readFirstBinding(datagram), expected_type, rtn_char_flag);
}

SnmpAnswer DecodePduAnswer(std::span<const uint8_t> pdu, int32_t expected_type,
                           int32_t rtn_char_flag) {
  return DecodeBinding(SNMPMessage::readFirstBindingOfPdu(pdu), expected_type, rtn_char_flag);
}

namespace {

// The v3 GET: the GetRequest PDU is the one the community message carries,
// cut out of it, so that both envelopes hold the same PDU.
SnmpAnswer QueryPrinterV3(const ArgumentList& args, const snmp::UsmUser& user,
                          uint16_t request_id, int32_t expected_type, int32_t rtn_char_flag,
                          const SnmpSettings& settings) {
  SnmpAnswer answer;
  // The community is not sent; the encoder only needs one to write.
  const BuiltRequest request =
      BuildGetRequest("-", args[kOidSlot], request_id, MIBConnection::kVersion1);
  if (request.result != kSnmpSuccess) {
    answer.result = request.result;
    return answer;
  }
  const std::optional<std::span<const uint8_t>> pdu = SNMPMessage::pduOfMessage(request.bytes);
  // An empty message (the encoder refused the identifier) has no PDU.
  if (!pdu) return answer;
  const Exchanged exchanged = ExchangeV3WithPrinter(args[kAddressSlot], user, *pdu, settings);
  if (exchanged.result != kSnmpSuccess) {
    answer.result = exchanged.result;
    return answer;
  }
  answer = DecodePduAnswer(exchanged.datagram, expected_type, rtn_char_flag);
  gtype.store(answer.type, std::memory_order_relaxed);
  return answer;
}

}  // namespace

SnmpAnswer QueryPrinter(const ArgumentList& args, int32_t expected_type, int32_t rtn_char_flag,
                        const SnmpSettings& settings) {
  SnmpAnswer answer;
  if (Cancelled()) {
    answer.result = kSnmpCancelled;
    return answer;
  }
  // Asked once, before anything is built: a file that cannot be used sends
  // nothing at all, least of all a community in clear text.
  const snmp_settings::PrinterEnvelope envelope =
      snmp_settings::EnvelopeForPrinter(settings.files, args[kAddressSlot]);
  if (envelope.refused) return answer;
  const snmp::PrinterSecurity& security = envelope.security;
  const std::optional<uint16_t> request_id = DrawRequestId();
  if (!request_id) return answer;
  if (security.version == snmp::Version::kV3) {
    return QueryPrinterV3(args, security.user, *request_id, expected_type, rtn_char_flag,
                          settings);
  }
  // The settings' community replaces the request's; the text the encoder
  // takes ends at its NUL, added here to a copy that is wiped like it.
  snmp::SecretBytes community;
  if (security.community_set) {
    std::vector<uint8_t> text = security.community.bytes();
    text.push_back(0);
    community = snmp::SecretBytes(std::move(text));
  }
  const BuiltRequest request = BuildGetRequest(
      security.community_set ? reinterpret_cast<const char*>(community.bytes().data())
                             : args[kCommunitySlot],
      args[kOidSlot], *request_id,
      security.version == snmp::Version::kV2c ? MIBConnection::kVersion2c
                                              : MIBConnection::kVersion1);
  if (request.result != kSnmpSuccess) {
    answer.result = request.result;
    return answer;
  }
  const Exchanged exchanged = ExchangeWithPrinter(args[kAddressSlot], request.bytes, settings);
  if (exchanged.result != kSnmpSuccess) {
    answer.result = exchanged.result;
    return answer;
  }
  answer = DecodeAnswer(exchanged.datagram, expected_type, rtn_char_flag);
  gtype.store(answer.type, std::memory_order_relaxed);
  return answer;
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

std::string ReplyFor(const SnmpAnswer& answer) {
  if (answer.result != kSnmpSuccess) return FailureReply(answer.result);
  // This query's own type: gtype may already hold another query's.
  switch (answer.type) {
    case kTypeInteger: {
      int32_t number;
      std::memcpy(&number, answer.value.data(), sizeof number);
      return "TRUE:uResult.integer=" + std::to_string(number);
    }
    case kTypeOctetString:
    case kTypeObjectIdentifier:
      return "TRUE:uResult.string=" + ValueText(answer.value);
    default:
      return "FALSE";
  }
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
  const CancelFileState cancel_file = CreateCancelFile(path, service.caller());
  if (cancel_file == CancelFileState::kUnusable) return "FALSE";

  // Held until the reply is made: a cancel file is watched only while its
  // GET runs, so a later write to that path cancels nothing.
  CancelWatch watch;
  if (const request::Field flag = request::WithoutNullMarker(fields.cancel_flag)) {
    // Set before the watcher starts, so a file that is already non-empty
    // fires after this and is not overwritten by it.
    gCancelFlag.store(IntValue(*flag), std::memory_order_relaxed);
    watch = service.cancelFileReadThread(std::string(path), cancel_file);
  }
  if (const int32_t timeout = IntValue(fields.timeout); timeout > 0) {
    gSnmpTimeout.store(timeout, std::memory_order_relaxed);
  }
  // Kept for whoever reads it; the query itself makes one attempt.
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

  return ReplyFor(QueryPrinter(args, expected_type, rtn_char_flag, CurrentSnmpSettings(port)));
}

}  // namespace detail

int32_t PdeSnmpGet(const ArgumentList& args, ValueBuffer& value, int32_t expectedType,
                   int32_t rtnCharFlag) {
  const SnmpAnswer answer =
      detail::QueryPrinter(args, expectedType, rtnCharFlag, CurrentSnmpSettings());
  if (answer.result == kSnmpSuccess) value = answer.value;
  return answer.result;
}

void MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::pdeSnmpGet_XPC(
    const RequestString& request, const ReplyHandler& reply) {
  // A sandbox without network gets none through us: nothing is created,
  // set or sent.
  if (RefuseNetworkWork(caller(), "PdeSnmpGet_XPC")) {
    reply(FailureReply(kSnmpNoAnswer));
    return;
  }
  reply(detail::PdeSnmpGetReply(*this, request, kSnmpPort));
}

}  // namespace helper
