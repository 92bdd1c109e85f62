#include "XPCService/echo_probe.h"

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <poll.h>
#include <sys/capability.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "XPCService/icmp_reply.h"
#include "XPCService/service_exported.h"
#include "base/unique_fd.h"
#include "common/number_text.h"
#include "common/request_string.h"
#include "platform/caller_watch.h"

namespace helper {

namespace {

constexpr size_t kReceiveBufferSize = 2000;

struct IcmpSocket {
  UniqueFd fd;
  IcmpFraming framing = IcmpFraming::kIcmpOnly;
};

struct CapFree {
  void operator()(void* caps) const { ::cap_free(caps); }
};
using CapSets = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

bool HasFlag(const CapSets& caps, cap_value_t cap, cap_flag_t set) {
  cap_flag_value_t value = CAP_CLEAR;
  return caps && ::cap_get_flag(caps.get(), cap, set, &value) == 0 && value == CAP_SET;
}

// CAP_NET_RAW in this thread's effective set for its lifetime, when it is
// permitted but not yet effective; otherwise it changes nothing. Capability
// sets belong to a thread, so other threads never see it raised.
class RaisedNetRaw {
 public:
  RaisedNetRaw() {
    CapSets caps(::cap_get_proc());
    if (!HasFlag(caps, CAP_NET_RAW, CAP_PERMITTED) || HasFlag(caps, CAP_NET_RAW, CAP_EFFECTIVE)) {
      return;
    }
    const cap_value_t raw[] = {CAP_NET_RAW};
    if (::cap_set_flag(caps.get(), CAP_EFFECTIVE, 1, raw, CAP_SET) != 0 ||
        ::cap_set_proc(caps.get()) != 0) {
      return;
    }
    (void)::cap_set_flag(caps.get(), CAP_EFFECTIVE, 1, raw, CAP_CLEAR);
    lowered_ = std::move(caps);
  }
  ~RaisedNetRaw() {
    if (lowered_) (void)::cap_set_proc(lowered_.get());
  }
  RaisedNetRaw(const RaisedNetRaw&) = delete;
  RaisedNetRaw& operator=(const RaisedNetRaw&) = delete;

 private:
  CapSets lowered_;  // the sets to return to; null when nothing was raised
};

UniqueFd OpenRawIcmpSocket() {
  const RaisedNetRaw raised;
  return UniqueFd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
}

// The datagram socket needs no privilege where net.ipv4.ping_group_range
// admits our group; elsewhere only a raw socket (CAP_NET_RAW) can ping.
IcmpSocket OpenIcmpSocket() {
  IcmpSocket icmp;
  icmp.fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (icmp.fd) return icmp;
  icmp.fd = OpenRawIcmpSocket();
  icmp.framing = IcmpFraming::kWithIpv4Header;
  if (icmp.fd) {
    // Spares us waking for every other ICMP message of the host; the reply
    // check does not rely on it, so a refusal changes nothing.
    icmp_filter filter{};
    filter.data = ~(1u << ICMP_ECHOREPLY);
    (void)::setsockopt(icmp.fd.get(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  }
  return icmp;
}

// The failure pause counts the wait's number in microseconds, as usleep's
// unsigned 32-bit argument takes it; a larger number pauses the longest such
// count rather than a wrapped one. It ends early when the caller hangs up.
void PauseAfterFailure(int64_t wait_ms) {
  if (wait_ms <= 0) return;
  const uint64_t micros = std::min<uint64_t>(static_cast<uint64_t>(wait_ms),
                                             std::numeric_limits<uint32_t>::max());
  PauseWhileCallerStays(std::chrono::microseconds(micros));
}

timespec MonotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// `wait_ms` >= 0. Whole seconds and the remainder, as the wait is specified;
// even the largest wait keeps the seconds far inside time_t.
timespec DeadlineAfter(int64_t wait_ms) {
  timespec deadline = MonotonicNow();
  deadline.tv_sec += static_cast<time_t>(wait_ms / 1000);
  deadline.tv_nsec += static_cast<long>((wait_ms % 1000) * 1000000);
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  return deadline;
}

// Time left until `deadline`, zero once it has passed.
timespec TimeLeft(const timespec& deadline) {
  const timespec now = MonotonicNow();
  timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
  if (left.tv_nsec < 0) {
    left.tv_sec -= 1;
    left.tv_nsec += 1000000000;
  }
  if (left.tv_sec < 0) return timespec{0, 0};
  return left;
}

bool IsZero(const timespec& t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

// ppoll rather than select: no FD_SETSIZE limit on the descriptor, and the
// kernel saturates a wait too long to represent instead of refusing it. The
// caller's connection is watched beside the socket (events 0: only its
// hang-up shows), since nobody is left to read the answer once it is gone.
enum class Woken { kReadable, kTimedOut, kCallerGone };
Woken WaitReadable(int fd, const timespec& left) {
  for (;;) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {CurrentCallerFd(), 0, 0}};
    const int ready = ::ppoll(watched, 2, &left, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if ((watched[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return Woken::kCallerGone;
    return ready > 0 && watched[0].revents != 0 ? Woken::kReadable : Woken::kTimedOut;
  }
}

// Receives until the reply to `sent` or the deadline, skipping every other
// message: replies to other programs' pings (the raw socket sees all of the
// host's ICMP), forged ones, and those that do not echo our data. Once the
// deadline has passed, at most one more queued message is looked at.
bool AwaitEchoReply(const IcmpSocket& icmp, in_addr_t probed, const EchoRequest& sent,
                    int64_t wait_ms) {
  const timespec deadline = DeadlineAfter(wait_ms);
  uint8_t buffer[kReceiveBufferSize];
  for (;;) {
    const timespec left = TimeLeft(deadline);
    if (WaitReadable(icmp.fd.get(), left) != Woken::kReadable) return false;
    // Readiness was just reported, so this never blocks past the deadline.
    const ssize_t received = ::recv(icmp.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (received > 0) {
      const std::span<const uint8_t> message(buffer, static_cast<size_t>(received));
      if (IsEchoReply(message, icmp.framing, probed, sent)) return true;
    }
    if (IsZero(left)) return false;
  }
}

// Identifier and data for one probe, from the kernel; nullopt when it has
// none to give.
struct EchoIdentity {
  uint16_t identifier = 0;
  EchoPayload payload{};
};
std::optional<EchoIdentity> DrawEchoIdentity() {
  uint8_t bytes[sizeof(uint16_t) + kEchoPayloadSize];
  ssize_t got;
  do {
    got = ::getrandom(bytes, sizeof bytes, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
  EchoIdentity identity;
  std::memcpy(&identity.identifier, bytes, sizeof identity.identifier);
  std::memcpy(identity.payload.data(), bytes + sizeof identity.identifier, kEchoPayloadSize);
  return identity;
}

}  // namespace

void LimitCapabilities() {
  if (::geteuid() == 0) return;
  const CapSets current(::cap_get_proc());
  if (!HasFlag(current, CAP_NET_RAW, CAP_PERMITTED)) return;
  // Permitted: CAP_NET_RAW alone; effective and inheritable: empty.
  const CapSets limited(::cap_init());
  const cap_value_t raw[] = {CAP_NET_RAW};
  if (limited && ::cap_set_flag(limited.get(), CAP_PERMITTED, 1, raw, CAP_SET) == 0) {
    (void)::cap_set_proc(limited.get());
  }
}

uint16_t icmpChecksum(const uint8_t* bytes, int32_t length) {
  uint64_t sum = 0;
  int32_t at = 0;
  for (; length - at >= 2; at += 2) {
    uint16_t word;
    std::memcpy(&word, bytes + at, sizeof word);
    sum += word;
  }
  if (length - at == 1) {
    // The odd byte padded with a zero byte behind it, in memory order.
    const uint8_t padded[2] = {bytes[at], 0};
    uint16_t word;
    std::memcpy(&word, padded, sizeof word);
    sum += word;
  }
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

EchoRequest BuildEchoRequest(uint16_t identifier, const EchoPayload& payload) {
  EchoRequest request{};
  request[0] = kIcmpEchoRequest;
  request[4] = static_cast<uint8_t>(identifier >> 8);
  request[5] = static_cast<uint8_t>(identifier & 0xFF);
  std::copy(payload.begin(), payload.end(), request.begin() + 8);
  const uint16_t checksum = icmpChecksum(request.data(), static_cast<int32_t>(request.size()));
  std::memcpy(request.data() + 2, &checksum, sizeof checksum);
  return request;
}

bool sendEchoAndRecvReply(const char* address, int64_t wait_ms) {
  if (address == nullptr || *address == '\0') return false;
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = ::inet_addr(address);

  const IcmpSocket icmp = OpenIcmpSocket();
  if (!icmp.fd) {
    PauseAfterFailure(wait_ms);
    return false;
  }

  const std::optional<EchoIdentity> identity = DrawEchoIdentity();
  if (!identity) return false;
  const EchoRequest request = BuildEchoRequest(identity->identifier, identity->payload);
  const ssize_t sent = ::sendto(icmp.fd.get(), request.data(), request.size(), 0,
                                reinterpret_cast<const sockaddr*>(&destination),
                                sizeof destination);
  if (sent <= 0) {
    PauseAfterFailure(wait_ms);
    return false;
  }

  // A negative wait is a wait that fails.
  if (wait_ms < 0) return false;
  return AwaitEchoReply(icmp, destination.sin_addr.s_addr, request, wait_ms);
}

void MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::sendEchoAndRecvReply_XPC(
    const RequestString& request, const ReplyHandler& reply) {
  if (!request || RefuseNetworkWork(caller(), "SendEchoAndRecvReply_XPC")) {
    reply("FALSE");
    return;
  }
  const request::EchoFields fields = request::CutEcho(*request);
  if (!fields.address) {
    reply("FALSE");
    return;
  }
  const std::string address(*fields.address);
  reply(sendEchoAndRecvReply(address.c_str(), LongLongValue(fields.wait)) ? "TRUE" : "FALSE");
}

}  // namespace helper
