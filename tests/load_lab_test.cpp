// SPDX-License-Identifier: MIT
// Concurrency against the lab's real peers: many DNS-SD lookups at once in
// one process, and the load program against a service it starts, with the
// lab's SNMP agent and DNS-SD names in the mix.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "XPCService/address_lookup.h"
#include "common/protocol.h"
#include "test_support.h"

namespace helper {
namespace {

// helper-client lives in <build>/Plugins/helper, the load program in <build>/bench.
std::string LoadProgram() {
  const std::string client = test::ClientPath();
  const std::string build = client.substr(0, client.rfind("/Plugins/helper/"));
  return build + "/bench/helper-load";
}

// First in this program, so that the lookups race on the bus library's very
// first use in the process, as the first lookups of a fresh service do.
TEST(LoadLabTest, LookupsAtOnceInOneProcessAllFindThePrinter) {
  HELPER_REQUIRE_LAB();
  const char* lab_address = std::getenv("HELPER_LAB_ADDR");
  ASSERT_NE(lab_address, nullptr);
  constexpr int kThreads = 16;
  std::barrier start(kThreads);
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int n = 0; n < 3; ++n) found += pdeGetIpAddress_XPC("LabPrinter._ipp._tcp.local") == lab_address;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(found, kThreads * 3);
}

TEST(LoadLabTest, ManyClientsMixingEveryOperationAllGetTheirAnswers) {
  HELPER_REQUIRE_LAB();
  test::ScratchDir runtime;
  // A service of its own, away from the other lab tests'.
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.path()};
  std::vector<std::string> args = {"--clients", "64", "--calls", "300", "--snmp-agent",
                                   "127.0.0.1", "--dnssd", "LabPrinter._ipp._tcp.local"};
#ifdef HELPER_ASAN
  // The load program reads resident growth after warm-up as a leak; freed
  // memory that the sanitizer holds in quarantine or keeps from the system
  // would look like one. Leaks proper are the leak checker's business here.
  const char* inherited = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") +
                ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
                ":allocator_release_to_os_interval_ms=0");
  // Its allocator also keeps per-thread caches that settle 2 to 4.5 MiB
  // higher once workers have come and gone (no growth with the call count:
  // four times the calls settle at much the same figure); a plain build
  // settles within 1 MiB and keeps the tighter bound.
  args.insert(args.end(), {"--rss-slack", "8192"});
#endif
#ifdef HELPER_TSAN
  // Fewer calls for the slower build; every call is still checked.
  args[3] = "100";
#endif
  const test::RunResult r = test::Run(LoadProgram(), args, env, /*timeout_s=*/300);
#ifdef HELPER_TSAN
  // The race detector's shadow memory makes the resident-size figures
  // meaningless; its reports go to the log files the test script checks.
  EXPECT_NE(r.out.find("wrong or unanswered: 0\n"), std::string::npos) << r.out << r.err;
#else
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("load: PASS"), std::string::npos) << r.out << r.err;
#endif

  // The service records its pid in the lock file; it would otherwise linger
  // for its idle period after its directory is gone.
  const std::string pid =
      test::ReadFile(runtime.path() + "/" + std::string(kServiceName) + ".lock");
  if (const int owner = std::atoi(pid.c_str()); owner > 1) ::kill(owner, SIGTERM);
}

}  // namespace
}  // namespace helper
