// SPDX-License-Identifier: MIT
// Magic packets caught on the wire inside the lab, where even the broadcast
// of an absent address stays in the lab's own network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "XPCService/magic_packet.h"
#include "XPCService/service_exported.h"
#include "base/unique_fd.h"
#include "test_support.h"

namespace helper {
namespace {

struct Datagram {
  std::vector<uint8_t> bytes;
  in_addr_t destination = 0;  // from the IP header, network order
};

UniqueFd ListenOnPort9(in_addr_t address) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(9);
  local.sin_addr.s_addr = address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fd.reset();
  return fd;
}

// The next datagram, or nothing after `wait_ms`.
std::optional<Datagram> ReceiveWithin(int fd, int wait_ms) {
  pollfd watched{fd, POLLIN, 0};
  if (::poll(&watched, 1, wait_ms) != 1) return std::nullopt;
  Datagram datagram;
  datagram.bytes.resize(2048);
  iovec data{datagram.bytes.data(), datagram.bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &message, 0);
  if (n < 0) return std::nullopt;
  datagram.bytes.resize(static_cast<size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      datagram.destination = info.ipi_addr.s_addr;
    }
  }
  return datagram;
}

// The next datagram, or nothing after a generous wait (a hang guard only).
std::optional<Datagram> Receive(int fd) { return ReceiveWithin(fd, 5000); }

// A broadcast may arrive twice (looped back and through the veth peer), and
// a late copy of an earlier case may still be queued: wait for this MAC.
std::optional<Datagram> ReceiveWithMac(int fd, uint8_t first_mac_byte) {
  for (int i = 0; i < 8; ++i) {
    std::optional<Datagram> d = Receive(fd);
    if (!d) return d;
    if (d->bytes.size() > 6 && d->bytes[6] == first_mac_byte) return d;
  }
  return std::nullopt;
}

std::vector<uint8_t> Expected(const std::vector<uint8_t>& mac, const std::string& password) {
  std::vector<uint8_t> bytes(6, 0xFF);
  for (int copy = 0; copy < 16; ++copy) bytes.insert(bytes.end(), mac.begin(), mac.end());
  bytes.insert(bytes.end(), password.begin(), password.end());
  bytes.resize(108, 0);
  return bytes;
}

TEST(MagicPacketLabTest, LoopbackDatagramCarriesTheExactBytes) {
  HELPER_REQUIRE_LAB();
  const UniqueFd listener = ListenOnPort9(htonl(INADDR_LOOPBACK));
  ASSERT_TRUE(listener.valid());

  ASSERT_EQ(SendMagicPacket("127.0.0.1", "00:11:22:aa:BB:cc", "secret"), 0);
  const std::optional<Datagram> got = Receive(listener.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, Expected({0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}, "secret"));

  ASSERT_EQ(SendMagicPacket("127.0.0.1", "0:1:2:3:4:5", std::nullopt), 0);
  const std::optional<Datagram> bare = Receive(listener.get());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->bytes, Expected({0, 1, 2, 3, 4, 5}, ""));
}

TEST(MagicPacketLabTest, AbsentAddressBroadcasts) {
  HELPER_REQUIRE_LAB();
  const struct {
    const char* title;
    std::string request;
    std::vector<uint8_t> mac;
  } cases[] = {
      {"no tags at all", "", {0, 0, 0, 0, 0, 0}},
      {"NULL address", "NULL:ARGipAddressStr:a1:2:3:4:5:6:ARGmacAddressStr:NULL:ARGpasswordStr:",
       {0xA1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    const UniqueFd listener = ListenOnPort9(htonl(INADDR_ANY));
    ASSERT_TRUE(listener.valid());
    std::vector<std::string> replies;
    MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 service;
    service.sendMagicPacket_XPC(c.request, [&](const std::string& r) { replies.push_back(r); });
    EXPECT_EQ(replies, std::vector<std::string>{"0"}) << c.title;
    const std::optional<Datagram> got = ReceiveWithMac(listener.get(), c.mac[0]);
    ASSERT_TRUE(got) << c.title;
    EXPECT_EQ(got->destination, INADDR_BROADCAST) << c.title;
    EXPECT_EQ(got->bytes, Expected(c.mac, "")) << c.title;
  }
}

TEST(MagicPacketLabTest, ThroughTheClient) {
  HELPER_REQUIRE_LAB();
  const UniqueFd listener = ListenOnPort9(htonl(INADDR_LOOPBACK));
  ASSERT_TRUE(listener.valid());
  const test::RunResult run =
      test::Run(test::ClientPath(),
                   {"SendMagicPacket_XPC", "127.0.0.1", "00:11:22:aa:BB:cc", "NULL"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "SendMagicPacket_XPC=0\n") << run.err;
  const std::optional<Datagram> got = Receive(listener.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, Expected({0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}, ""));
}

// inet_addr reads text that names no address as the broadcast address: such
// text must send nothing and say so, while a broadcast address written out
// still broadcasts. Each case has a MAC of its own, so that a late copy of
// another case's broadcast is not taken for this one's.
TEST(MagicPacketLabTest, OnlyAWholeAddressIsSentTo) {
  HELPER_REQUIRE_LAB();
  const UniqueFd listener = ListenOnPort9(htonl(INADDR_ANY));
  ASSERT_TRUE(listener.valid());
  const struct {
    const char* address;
    const char* mac;
    std::string reply;
    in_addr_t heard_at;  // 0: nothing may arrive
  } cases[] = {
      // Those that send nothing come first: no broadcast of a case before
      // them can still be on its way.
      {"not-an-ip", "c1:0:0:0:0:1", "-1", 0},
      {"10.77.0.2x", "c2:0:0:0:0:2", "-1", 0},
      {"", "c3:0:0:0:0:3", "-1", 0},
      {"null", "c4:0:0:0:0:4", "-1", 0},
      {"192.0.2.2 x", "c5:0:0:0:0:5", "-1", 0},
      {"255.255.255.255", "d1:0:0:0:0:1", "0", INADDR_BROADCAST},
      {"192.0.2.255", "d2:0:0:0:0:2", "0", htonl(0xC00002FF)},
  };
  for (const auto& c : cases) {
    const std::string title = std::string("'") + c.address + "'";
    const test::RunResult run =
        test::Run(test::ClientPath(), {"SendMagicPacket_XPC", c.address, c.mac, "NULL"});
    EXPECT_EQ(run.out, "SendMagicPacket_XPC=" + c.reply + "\n") << title << ": " << run.err;
    const uint8_t first = static_cast<uint8_t>(std::stoul(c.mac, nullptr, 16));
    if (c.heard_at == 0) {
      // Drains whatever comes within a while; none of it may be this case's.
      while (const std::optional<Datagram> d = ReceiveWithin(listener.get(), 300)) {
        EXPECT_FALSE(d->bytes.size() > 6 && d->bytes[6] == first) << title << ": a packet was sent";
      }
      continue;
    }
    const std::optional<Datagram> got = ReceiveWithMac(listener.get(), first);
    ASSERT_TRUE(got) << title;
    EXPECT_EQ(got->destination, c.heard_at) << title;
  }
}

// Hyphens separate the parts as colons do; a MAC text that gives no MAC
// sends nothing and says so.
TEST(MagicPacketLabTest, MacFormsThroughTheClient) {
  HELPER_REQUIRE_LAB();
  const UniqueFd listener = ListenOnPort9(htonl(INADDR_LOOPBACK));
  ASSERT_TRUE(listener.valid());
  const struct {
    const char* mac;
    std::string reply;
    std::vector<uint8_t> sent;  // empty: nothing may arrive
  } cases[] = {
      {"00-11-22-aa-BB-cc", "0", {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
      {"NULL", "0", {0, 0, 0, 0, 0, 0}},
      {"0011.22aa.bbcc", "-1", {}},
      {"00-11-22-aa-bb", "-1", {}},
      {"00:11:22:aa:bb:cc:dd", "-1", {}},
      {"00:11:22:aa:bb:xx", "-1", {}},
  };
  for (const auto& c : cases) {
    const test::RunResult run =
        test::Run(test::ClientPath(), {"SendMagicPacket_XPC", "127.0.0.1", c.mac, "NULL"});
    EXPECT_EQ(run.out, "SendMagicPacket_XPC=" + c.reply + "\n") << c.mac << ": " << run.err;
    if (c.sent.empty()) {
      pollfd watched{listener.get(), POLLIN, 0};
      EXPECT_EQ(::poll(&watched, 1, 300), 0) << c.mac << ": a packet was sent";
      continue;
    }
    const std::optional<Datagram> got = Receive(listener.get());
    ASSERT_TRUE(got) << c.mac;
    EXPECT_EQ(got->bytes, Expected(c.sent, "")) << c.mac;
  }
}

// A packet the network refuses is no success. An unreachable route of the
// lab's own (TEST-NET-3) makes the send fail at once.
TEST(MagicPacketLabTest, FailedSendAnswersMinusOne) {
  HELPER_REQUIRE_LAB();
  const char* ip = "/usr/sbin/ip";
  const test::RunResult added = test::Run(ip, {"route", "add", "unreachable", "203.0.113.0/24"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(SendMagicPacket("203.0.113.9", "00:11:22:33:44:55", std::nullopt), -1);
  const test::RunResult run = test::Run(
      test::ClientPath(), {"SendMagicPacket_XPC", "203.0.113.9", "00:11:22:33:44:55", "NULL"});
  EXPECT_EQ(run.out, "SendMagicPacket_XPC=-1\n") << run.err;
  EXPECT_EQ(test::Run(ip, {"route", "del", "unreachable", "203.0.113.0/24"}).status, 0);
}

}  // namespace
}  // namespace helper
