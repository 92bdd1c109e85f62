// SPDX-License-Identifier: MIT
// DNS-SD names resolved through the lab's own avahi-daemon, which publishes
// _ipp._tcp services on the lab's veth address.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "XPCService/address_lookup.h"
#include "common/protocol.h"
#include "platform/socket_path.h"
#include "platform/transport_server.h"
#include "test_support.h"

namespace helper {
namespace {

std::string LabAddress() {
  const char* value = std::getenv("HELPER_LAB_ADDR");
  return value ? value : "";
}

TEST(AddressLookupLabTest, PublishedNamesResolveToTheLabAddress) {
  HELPER_REQUIRE_LAB();
  const std::string address = LabAddress();
  ASSERT_FALSE(address.empty());
  for (const char* name : {"LabPrinter._ipp._tcp.local", "Lab.Printer._ipp._tcp.local",
                           "My%20Printer._ipp._tcp.local", "My Printer._ipp._tcp.local",
                           "LabPrinter._ipp._tcp.local."}) {
    EXPECT_EQ(pdeGetIpAddress_XPC(name), address) << name;
  }
}

// Names the daemon has no service for, or that could not even be sent to it
// (the bus library aborts the process on a string that is not UTF-8).
TEST(AddressLookupLabTest, UnknownAndUnsendableNamesAreNotFound) {
  HELPER_REQUIRE_LAB();
  for (const char* name : {"NoSuchPrinter._ipp._tcp.local", "\xFF\xFE._ipp._tcp.local",
                           "%FF%FE._ipp._tcp.local", "LabPrinter._ipp._tcp.\xFF"}) {
    EXPECT_EQ(pdeGetIpAddress_XPC(name), std::nullopt) << name;
  }
}

TEST(AddressLookupLabTest, ThroughTheClient) {
  HELPER_REQUIRE_LAB();
  const std::string address = LabAddress();
  ASSERT_FALSE(address.empty());
  const test::RunResult run =
      test::Run(test::ClientPath(), {"PdeGetIpAddress_XPC", "LabPrinter._ipp._tcp.local"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "pdeGetIpAddress_XPC=TRUE:uResult.string=" + address + "\n") << run.err;
}

// The pids of the processes named `command` (the lab has its own pid space).
std::vector<pid_t> Processes(const std::string& command) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == command) pids.push_back(std::stoi(name));
  }
  return pids;
}

size_t Threads(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(tasks, ec),
                                           std::filesystem::directory_iterator()));
}

// Stops a process for its lifetime; it runs on again whatever happens.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Stopped() { Resume(); }
  void Resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

// A stopped daemon still has its bus name, so every call to it waits; left
// to the bus library that is 25 s per call.
TEST(AddressLookupLabTest, AStoppedDaemonCostsALookupItsBoundAndNoMore) {
  HELPER_REQUIRE_LAB();
  using Clock = std::chrono::steady_clock;
  const std::string address = LabAddress();
  const std::vector<pid_t> daemons = Processes("avahi-daemon");
  ASSERT_EQ(daemons.size(), 1u);
  // In the service too, so that its threads can be counted.
  const auto through_client = [](const std::string& name) {
    return test::Run(test::ClientPath(), {"PdeGetIpAddress_XPC", name}).out;
  };
  const std::string found = "pdeGetIpAddress_XPC=TRUE:uResult.string=" + address + "\n";
  ASSERT_EQ(pdeGetIpAddress_XPC("LabPrinter._ipp._tcp.local"), address);
  ASSERT_EQ(through_client("LabPrinter._ipp._tcp.local"), found);
  // The service that answered: its lock file names it.
  SocketPaths paths;
  std::string error;
  ASSERT_TRUE(ResolveSocketPaths(kServiceName, &paths, &error)) << error;
  const pid_t service = std::atoi(test::ReadFile(paths.lock).c_str());
  ASSERT_GT(service, 0);
  const size_t own_threads = Threads(::getpid());
  const size_t service_threads = Threads(service);

  Stopped stopped(daemons[0]);
  // One split point, then two: a second each.
  const struct {
    const char* name;
    std::chrono::seconds bound;
  } names[] = {{"LabPrinter._ipp._tcp.local", std::chrono::seconds(1)},
               {"Lab.Printer._ipp._tcp.local", std::chrono::seconds(2)}};
  const auto slack = std::chrono::milliseconds(700);
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    auto start = Clock::now();
    EXPECT_EQ(pdeGetIpAddress_XPC(n.name), std::nullopt);
    EXPECT_LT(Clock::now() - start, n.bound + slack);
    start = Clock::now();
    EXPECT_EQ(through_client(n.name), "pdeGetIpAddress_XPC=FALSE\n");
    EXPECT_LT(Clock::now() - start, n.bound + slack);
  }

  // Many at once: each still within its bound, and the threads left behind
  // in the bus calls stay few, here and in the service.
  std::vector<std::thread> callers;
  std::atomic<int> late{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      const auto start = Clock::now();
      const bool in_service = i % 2 == 1;
      const bool nothing = in_service
                               ? through_client("LabPrinter._ipp._tcp.local") ==
                                     "pdeGetIpAddress_XPC=FALSE\n"
                               : !pdeGetIpAddress_XPC("LabPrinter._ipp._tcp.local");
      if (!nothing || Clock::now() - start >= std::chrono::seconds(1) + slack) ++late;
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(late, 0);
  EXPECT_LE(Threads(::getpid()), own_threads + dnssd::kMaxResolveWorkers);
  // The service also keeps the connection threads of the burst, up to its
  // bound on idle ones, for the next connections.
  EXPECT_LE(Threads(service),
            service_threads + dnssd::kMaxResolveWorkers + ServerOptions{}.max_idle_threads);

  // Running again, the daemon answers the very next lookups, which neither
  // the calls it held nor the threads that made them stand in the way of.
  stopped.Resume();
  EXPECT_EQ(pdeGetIpAddress_XPC("LabPrinter._ipp._tcp.local"), address);
  EXPECT_EQ(pdeGetIpAddress_XPC("Lab.Printer._ipp._tcp.local"), address);
  EXPECT_EQ(through_client("LabPrinter._ipp._tcp.local"), found);
  EXPECT_EQ(std::atoi(test::ReadFile(paths.lock).c_str()), service) << "the same service";
}

// User and system CPU time of a process so far, in seconds.
double CpuSeconds(pid_t pid) {
  const std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 13; ++i) fields >> field;  // up to utime (14) and stime (15)
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A name of 64 KiB is no DNS-SD name whatever its split: the answer is
// FALSE, and costs the service no more than one look at the text.
TEST(AddressLookupLabTest, AHugeNameIsAnsweredFalseForLittleCpu) {
  HELPER_REQUIRE_LAB();
  test::ScratchDir runtime;
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.path()};
  // Started by a first call, so that only the huge names are measured.
  ASSERT_EQ(test::Run(test::ClientPath(), {"PdeGetIpAddress_XPC", "a.b.c"}, env).out,
            "pdeGetIpAddress_XPC=FALSE\n");
  const std::set<pid_t> services = test::ServicesOf(runtime.path());
  ASSERT_EQ(services.size(), 1u);
  const pid_t service = *services.begin();

  std::string labels = "LabPrinter._ipp._tcp.local";
  while (labels.size() < 65536) labels += ".x";
  for (const std::string& name : {"a" + std::string(65535, '.'), labels}) {
    const double before = CpuSeconds(service);
    const test::RunResult run = test::Run(test::ClientPath(), {"PdeGetIpAddress_XPC", name}, env);
    const double cost = CpuSeconds(service) - before;
    EXPECT_EQ(run.out, "pdeGetIpAddress_XPC=FALSE\n") << run.err;
    // Quadratic work took half a minute here; linear work is far below this.
    EXPECT_LT(cost, 2.0);
    std::cout << "service CPU for a name of " << name.size() << " bytes: " << cost << " s\n";
  }
  for (pid_t pid : test::ServicesOf(runtime.path())) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace helper
