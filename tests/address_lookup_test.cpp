#include "XPCService/address_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "XPCService/service_exported.h"
#include "test_support.h"

namespace helper {
namespace {

using Outcome = dnssd::ResolveResult::Outcome;

struct Attempt {
  std::string name, type, domain;
  bool operator==(const Attempt&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Attempt& a) {
  return out << "(" << a.name << " | " << a.type << " | " << a.domain << ")";
}

// Knows a few services by (name, type, domain); refuses to make an object for
// the names in `unmakeable`, as a resolver may for a name it cannot take.
class FakeResolver final : public dnssd::ServiceResolver {
 public:
  std::map<std::tuple<std::string, std::string, std::string>, dnssd::Ipv4Address> services;
  std::set<std::string> unmakeable;
  std::vector<Attempt> attempts;
  std::vector<std::chrono::milliseconds> timeouts;

  dnssd::ResolveResult Resolve(std::string_view name, std::string_view type,
                               std::string_view domain,
                               std::chrono::milliseconds timeout) override {
    attempts.push_back({std::string(name), std::string(type), std::string(domain)});
    timeouts.push_back(timeout);
    if (unmakeable.count(std::string(name))) return {};
    const auto it = services.find({std::string(name), std::string(type), std::string(domain)});
    if (it == services.end()) return {Outcome::kNoAddress, {}};
    return {Outcome::kFound, it->second};
  }
};

TEST(AddressLookupTest, TriesSplitPointsInOrderUntilOneResolves) {
  FakeResolver fake;
  fake.services[{"LabPrinter", "_ipp._tcp", "local"}] = {192, 0, 2, 1};
  fake.services[{"Lab.Printer", "_ipp._tcp", "local"}] = {192, 0, 2, 200};

  EXPECT_EQ(pdeGetIpAddress_XPC("LabPrinter._ipp._tcp.local", fake), "192.0.2.1");
  EXPECT_EQ(fake.attempts, (std::vector<Attempt>{{"LabPrinter", "_ipp._tcp", "local"}}));

  fake.attempts.clear();
  EXPECT_EQ(pdeGetIpAddress_XPC("Lab.Printer._ipp._tcp.local", fake), "192.0.2.200");
  EXPECT_EQ(fake.attempts, (std::vector<Attempt>{{"Lab", "Printer._ipp", "_tcp"},
                                                 {"Lab.Printer", "_ipp._tcp", "local"}}));
  for (const auto timeout : fake.timeouts) EXPECT_EQ(timeout, std::chrono::seconds(1));
}

TEST(AddressLookupTest, DomainIsAlwaysOnePart) {
  FakeResolver fake;
  EXPECT_EQ(pdeGetIpAddress_XPC("P._ipp._tcp.example.com", fake), std::nullopt);
  EXPECT_EQ(fake.attempts, (std::vector<Attempt>{{"P", "_ipp._tcp", "example"},
                                                 {"P._ipp", "_tcp.example", "com"}}));

  fake.attempts.clear();
  EXPECT_EQ(pdeGetIpAddress_XPC("P._ipp._tcp.local.", fake), std::nullopt);
  EXPECT_EQ(fake.attempts, (std::vector<Attempt>{{"P", "_ipp._tcp", "local"},
                                                 {"P._ipp", "_tcp.local", ""}}));
}

TEST(AddressLookupTest, InstanceNameIsPercentDecodedWithTheRawNameAsFallback) {
  FakeResolver fake;
  fake.services[{"My Printer", "_ipp._tcp", "local"}] = {10, 0, 0, 7};
  EXPECT_EQ(pdeGetIpAddress_XPC("My%20Printer._ipp._tcp.local", fake), "10.0.0.7");
  EXPECT_EQ(fake.attempts, (std::vector<Attempt>{{"My Printer", "_ipp._tcp", "local"}}));

  // No object for the decoded name: the undecoded one is tried next.
  fake.attempts.clear();
  fake.unmakeable = {"My Printer"};
  fake.services[{"My%20Printer", "_ipp._tcp", "local"}] = {10, 0, 0, 8};
  EXPECT_EQ(pdeGetIpAddress_XPC("My%20Printer._ipp._tcp.local", fake), "10.0.0.8");
  EXPECT_EQ(fake.attempts, (std::vector<Attempt>{{"My Printer", "_ipp._tcp", "local"},
                                                 {"My%20Printer", "_ipp._tcp", "local"}}));

  // An escape that cannot be decoded goes straight to the undecoded name.
  fake.attempts.clear();
  EXPECT_EQ(pdeGetIpAddress_XPC("100%._ipp._tcp.local", fake), std::nullopt);
  EXPECT_EQ(fake.attempts, (std::vector<Attempt>{{"100%", "_ipp._tcp", "local"}}));
}

TEST(AddressLookupTest, FewerThanFourPartsResolveNothing) {
  FakeResolver fake;
  for (const char* text : {"", "LabPrinter", "LabPrinter._ipp._tcp", "a.b.c"}) {
    EXPECT_EQ(pdeGetIpAddress_XPC(text, fake), std::nullopt) << text;
  }
  EXPECT_TRUE(fake.attempts.empty());
}

// What cannot be a DNS-SD name is answered without asking the resolver, and
// a huge text costs no more than a pass over it.
TEST(AddressLookupTest, NamesBeyondTheDnsLimitsAreNotAskedFor) {
  const std::string label63(63, 'p');
  const std::string tail = "._ipp._tcp.local";
  const std::string long_domain = "P._ipp._tcp." + std::string(64, 'd');
  const std::string longest = label63 + tail + "." + std::string(253 - 63 - tail.size() - 1, 'x');
  const struct {
    const char* title;
    std::string text;
    std::vector<Attempt> asked;
  } cases[] = {
      {"instance of 63 bytes", label63 + tail, {{label63, "_ipp._tcp", "local"}}},
      {"instance of 63 escaped bytes",
       [] {
         std::string s;
         for (int i = 0; i < 63; ++i) s += "%41";
         return s + "._ipp._tcp.local";
       }(),
       {{std::string(63, 'A'), "_ipp._tcp", "local"}}},
      {"instance of 64 bytes", std::string(64, 'p') + tail, {}},
      {"instance of 64 escaped bytes",
       [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "%41";
         return s + "._ipp._tcp.local";
       }(),
       {}},
      {"domain label of 64 bytes", long_domain, {}},
      {"a name of 253 bytes", longest, {{label63, "_ipp._tcp", "local"}}},
      {"a name of 253 bytes and a final dot", longest + ".",
       {{label63, "_ipp._tcp", "local"}}},
      {"a name of 254 bytes", longest + "x", {}},
      {"a and 4,096 dots", "a" + std::string(4096, '.'), {}},
      {"a and 65,536 dots", "a" + std::string(65536, '.'), {}},
      {"64 KiB of labels", [] {
         std::string s = "P._ipp._tcp.local";
         while (s.size() < 65536) s += ".x";
         return s;
       }(),
       {}},
  };
  for (const auto& c : cases) {
    FakeResolver fake;
    EXPECT_EQ(pdeGetIpAddress_XPC(c.text, fake), std::nullopt) << c.title;
    EXPECT_EQ(fake.attempts, c.asked) << c.title;
  }
}

TEST(AddressLookupTest, PercentDecoding) {
  const struct {
    const char* text;
    std::optional<std::string> decoded;
  } cases[] = {
      {"My%20Printer", "My Printer"},
      {"plain", "plain"},
      {"%41%62", "Ab"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"100%", std::nullopt},
      {"%2", std::nullopt},
      {"%zz", std::nullopt},
      {"%%41", std::nullopt},
      {"%00", std::nullopt},
      {"%FF", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodePercentEscapes(c.text), c.decoded) << c.text;
  }
}

// A resolver stuck inside its daemon until the gate opens, as one is behind a
// stopped avahi-daemon; then it finds every name.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  std::atomic<int> made{0};
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    opened = true;
    opened_cv.notify_all();
  }
};

class GatedResolver final : public dnssd::ServiceResolver {
 public:
  explicit GatedResolver(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) { ++gate_->made; }
  dnssd::ResolveResult Resolve(std::string_view, std::string_view, std::string_view,
                               std::chrono::milliseconds) override {
    std::unique_lock<std::mutex> lock(gate_->mutex);
    gate_->opened_cv.wait(lock, [&] { return gate_->opened; });  // ignores the timeout
    return {Outcome::kFound, {10, 0, 0, 1}};
  }

 private:
  std::shared_ptr<Gate> gate_;
};

TEST(BoundedResolverTest, AStuckResolverCostsEachCallerItsBoundAndNoMoreThreads) {
  using Clock = std::chrono::steady_clock;
  const auto gate = std::make_shared<Gate>();
  const std::unique_ptr<dnssd::ServiceResolver> bounded = dnssd::MakeBoundedResolver(
      [gate] { return std::make_unique<GatedResolver>(gate); }, /*max_workers=*/2);

  // More callers at once than workers, each looking up a name with two split
  // points: every one answers nothing within its two bounds, not when the
  // resolver lets go.
  std::vector<std::thread> callers;
  std::atomic<int> answered_nothing{0};
  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) {
    callers.emplace_back([&] {
      if (!pdeGetIpAddress_XPC("Lab.Printer._ipp._tcp.local", *bounded)) ++answered_nothing;
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(answered_nothing, 5);
  // Each split point waits 1 s; a hang would be far longer.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(gate->made, 2) << "one resolver per worker, no more workers than the cap";

  // Once the resolver moves again, the workers come back and answers are right.
  gate->Open();
  const auto found = bounded->Resolve("P", "_ipp._tcp", "local", std::chrono::seconds(30));
  EXPECT_EQ(found.outcome, Outcome::kFound);
  EXPECT_EQ(found.address, (dnssd::Ipv4Address{10, 0, 0, 1}));
  EXPECT_EQ(gate->made, 2);
}

// Answers after a pause that keeps every worker busy for a while, as a
// daemon under load does; counts its resolves.
class SlowResolver final : public dnssd::ServiceResolver {
 public:
  explicit SlowResolver(std::atomic<int>* resolves) : resolves_(resolves) {}
  dnssd::ResolveResult Resolve(std::string_view name, std::string_view, std::string_view,
                               std::chrono::milliseconds) override {
    ++*resolves_;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return {Outcome::kFound, {10, 0, 0, static_cast<uint8_t>(name == "A" ? 1 : 2)}};
  }

 private:
  std::atomic<int>* resolves_;
};

// 64 callers at once, two names: resolved one by one, four at a time, the
// later callers would pass their 1 s bound in the queue (16 rounds of 150 ms).
TEST(BoundedResolverTest, CallersOfTheSameNameAtOnceShareOneResolve) {
  std::atomic<int> resolves{0};
  const std::unique_ptr<dnssd::ServiceResolver> bounded = dnssd::MakeBoundedResolver(
      [&] { return std::make_unique<SlowResolver>(&resolves); }, dnssd::kMaxResolveWorkers);
  constexpr int kCallers = 64;
  std::barrier start(kCallers);
  std::atomic<int> right{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      const std::string name = i % 2 ? "A" : "B";
      start.arrive_and_wait();
      const auto r = bounded->Resolve(name, "_ipp._tcp", "local", std::chrono::seconds(1));
      right += r.outcome == Outcome::kFound &&
               r.address == dnssd::Ipv4Address{10, 0, 0, static_cast<uint8_t>(i % 2 ? 1 : 2)};
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(right, kCallers);
  EXPECT_LT(resolves, kCallers / 4);
}

// Pointing the system bus at nothing makes "no daemon" certain here and keeps
// the lookup from reaching a real daemon, which would query the network.
TEST(AddressLookupTest, WithoutADaemonTheAnswerIsFalse) {
  test::ScratchDir dir;
  ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.File("none")).c_str(), 1), 0);

  EXPECT_EQ(pdeGetIpAddress_XPC("LabPrinter._ipp._tcp.local"), std::nullopt);

  std::vector<std::string> replies;
  MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 service;
  const auto record = [&](const std::string& r) { replies.push_back(r); };
  service.pdeGetIpAddress_XPC(std::string("Lab.Printer._ipp._tcp.local"), record);
  service.pdeGetIpAddress_XPC(std::string("a.b.c"), record);
  service.pdeGetIpAddress_XPC(std::nullopt, record);
  EXPECT_EQ(replies, (std::vector<std::string>{"FALSE", "FALSE", "FALSE"}));
}

}  // namespace
}  // namespace helper
