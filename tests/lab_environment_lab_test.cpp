// SPDX-License-Identifier: MIT
// What tests/lab/run-lab promises the other lab tests, checked from inside a
// test program: the exported addresses sit where they should, the SNMP agent
// serves its fixed values, a limited broadcast is heard, and the three
// published printers resolve through the same client library the service uses.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/simple-watch.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "snmp_test_bytes.h"
#include "test_support.h"

namespace {

using helper::test::Bytes;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;  // -1 when not open
};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

sockaddr_in Ipv4(const std::string& text, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &sa.sin_addr), 1) << text;
  return sa;
}

// Waits (bounded, generously) for one datagram; empty when none came.
Bytes ReceiveOne(int fd, int timeout_ms = 5000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return {};
  Bytes buf(2048);
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

using helper::test::Binding;
using helper::test::Envelope;
using helper::test::LabOid;
using helper::test::Tlv;

// An SNMPv1 message for community "public" with one binding.
Bytes SnmpMessage(uint8_t pdu_tag, uint8_t error_status, uint8_t error_index,
                  const Bytes& oid, const Bytes& value) {
  return helper::test::Message(Binding(oid, value), Envelope{.pdu = pdu_tag,
                                                                .requestId = {0x4C, 0x61, 0x62, 0x31},
                                                                .errorStatus = error_status,
                                                                .errorIndex = error_index});
}

Bytes SnmpGet(const Bytes& request) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in agent = Ipv4("127.0.0.1", 161);
  if (::sendto(fd.get(), request.data(), request.size(), 0,
               reinterpret_cast<const sockaddr*>(&agent), sizeof agent) < 0) {
    return {};
  }
  return ReceiveOne(fd.get());
}

// Interface name of each local IPv4 address, and the flags of each interface.
struct LocalInterfaces {
  std::map<std::string, std::string> name_of_address;
  std::map<std::string, unsigned> flags_of_name;
};

LocalInterfaces ReadInterfaces() {
  LocalInterfaces out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    out.flags_of_name[i->ifa_name] = i->ifa_flags;
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    out.name_of_address[text] = i->ifa_name;
  }
  ::freeifaddrs(list);
  return out;
}

TEST(LabEnvironment, AddressesSitOnTheVethPair) {
  HELPER_REQUIRE_LAB();
  const std::string addr = Env("HELPER_LAB_ADDR");
  const std::string peer = Env("HELPER_LAB_PEER");
  const std::string silent = Env("HELPER_LAB_SILENT");
  ASSERT_FALSE(addr.empty() || peer.empty() || silent.empty());

  LocalInterfaces local = ReadInterfaces();
  EXPECT_EQ(local.name_of_address[addr], "veth0");
  EXPECT_EQ(local.name_of_address[peer], "veth1");
  EXPECT_EQ(local.name_of_address.count(silent), 0u) << "the silent address must be nobody's";
  const unsigned lo = local.flags_of_name["lo"];
  EXPECT_TRUE((lo & IFF_UP) && (lo & IFF_MULTICAST)) << "lo must be up with multicast";
}

struct SnmpCase {
  const char* title;
  uint8_t object;
  uint8_t error_status;
  Bytes value;  // the binding's value as the agent encodes it
};

TEST(LabEnvironment, SnmpAgentServesTheFixedValues) {
  HELPER_REQUIRE_LAB();
  const Bytes kNull = {0x05, 0x00};
  const SnmpCase cases[] = {
      {"INTEGER -42", 1, 0, {0x02, 0x01, 0xD6}},
      {"text", 2, 0, Tlv(0x04, {'L', 'a', 'b', ' ', 'p', 'r', 'i', 'n', 't', 'e', 'r'})},
      {"binary octets", 3, 0, {0x04, 0x06, 0x00, 0x12, 0xAB, 0x34, 0xCD, 0x56}},
      {"object identifier", 4, 0, Tlv(0x06, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x86, 0x8D, 0x1F, 0x07})},
      {"absent: noSuchName, request's NULL echoed", 5, 2, kNull},
      {"Gauge32 above INT32_MAX", 6, 0, {0x42, 0x05, 0x00, 0xEE, 0x6B, 0x28, 0x00}},
      {"Counter32", 7, 0, {0x41, 0x03, 0x01, 0xE2, 0x40}},
  };
  for (const SnmpCase& c : cases) {
    SCOPED_TRACE(c.title);
    const Bytes oid = LabOid(c.object);
    const Bytes answer = SnmpGet(SnmpMessage(0xA0, 0, 0, oid, kNull));
    EXPECT_EQ(answer, SnmpMessage(0xA2, c.error_status, c.error_status ? 1 : 0, oid, c.value));
  }

  // sysDescr is the agent's own text: only its presence and type are fixed.
  const Bytes sys_descr = {0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00};
  const Bytes answer = SnmpGet(SnmpMessage(0xA0, 0, 0, sys_descr, kNull));
  Bytes binding = Tlv(0x06, sys_descr);
  binding.push_back(0x04);
  EXPECT_NE(std::search(answer.begin(), answer.end(), binding.begin(), binding.end()), answer.end());
}

TEST(LabEnvironment, LimitedBroadcastIsHeard) {
  HELPER_REQUIRE_LAB();
  // Only where the lab's veth pair is present: never broadcast from a host.
  ASSERT_EQ(ReadInterfaces().name_of_address[Env("HELPER_LAB_ADDR")], "veth0");

  Fd listener(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in any = Ipv4("0.0.0.0", 0);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t len = sizeof any;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&any), &len), 0);

  Fd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ASSERT_EQ(::setsockopt(sender.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  const sockaddr_in all = Ipv4("255.255.255.255", ntohs(any.sin_port));
  const Bytes payload = {'l', 'a', 'b'};
  ASSERT_EQ(::sendto(sender.get(), payload.data(), payload.size(), 0,
                     reinterpret_cast<const sockaddr*>(&all), sizeof all),
            static_cast<ssize_t>(payload.size()));
  EXPECT_EQ(ReceiveOne(listener.get()), payload);
}

struct Resolved {
  bool done = false;
  bool found = false;
  std::string address;
  uint16_t port = 0;
};

void OnResolved(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                const char*, const char*, const char*, const char*, const AvahiAddress* address,
                uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
  auto* result = static_cast<Resolved*>(userdata);
  result->done = true;
  if (event != AVAHI_RESOLVER_FOUND || address == nullptr) return;
  char text[AVAHI_ADDRESS_STR_MAX] = {};
  avahi_address_snprint(text, sizeof text, address);
  result->found = true;
  result->address = text;
  result->port = port;
}

TEST(LabEnvironment, PublishedPrintersResolveToTheLabAddress) {
  HELPER_REQUIRE_LAB();
  std::unique_ptr<AvahiSimplePoll, decltype(&avahi_simple_poll_free)> poll(avahi_simple_poll_new(),
                                                                            avahi_simple_poll_free);
  ASSERT_NE(poll, nullptr);
  int error = 0;
  std::unique_ptr<AvahiClient, decltype(&avahi_client_free)> client(
      avahi_client_new(avahi_simple_poll_get(poll.get()), AvahiClientFlags(0), nullptr, nullptr,
                       &error),
      avahi_client_free);
  ASSERT_NE(client, nullptr) << "avahi-daemon not reachable on the lab's system bus: " << error;

  for (const char* name : {"LabPrinter", "Lab.Printer", "My Printer"}) {
    SCOPED_TRACE(name);
    Resolved result;
    AvahiServiceResolver* resolver = avahi_service_resolver_new(
        client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, name, "_ipp._tcp", "local",
        AVAHI_PROTO_INET, AvahiLookupFlags(0), OnResolved, &result);
    ASSERT_NE(resolver, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!result.done && std::chrono::steady_clock::now() < deadline) {
      if (avahi_simple_poll_iterate(poll.get(), 100) != 0) break;
    }
    avahi_service_resolver_free(resolver);
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.address, Env("HELPER_LAB_ADDR"));
    EXPECT_EQ(result.port, 631);
  }
}

}  // namespace
