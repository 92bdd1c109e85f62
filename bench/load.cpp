// SPDX-License-Identifier: MIT
// Load test: many concurrent clients, each with its own connection, making a
// bounded number of calls that mix every operation (every eighth on a new
// connection of its own, as the plug-in library calls); every reply is checked.
// Prints the service's threads, descriptors and resident memory after warm-up
// and at the end, and fails if any call went unanswered or wrong, or if the
// service grew.
//
//   helper-load [--clients N] [--calls N] [--snmp-agent ADDR] [--dnssd NAME]
//               [--rss-slack KIB]
//
// SNMP calls go to ADDR (a lab agent serving 1.3.6.1.4.1.99999.1.1.0 = -42);
// without it they are left out, as are DNS-SD lookups without --dnssd.
// Everything else stays on 127.0.0.1 and the local file system.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "common/request_string.h"
#include "platform/socket_path.h"
#include "platform/transport_client.h"

namespace {

using helper::Method;
namespace rq = helper::request;

struct Figures {
  long threads = 0, descriptors = 0, rss_kib = 0;
};

Figures Measure(pid_t pid) {
  Figures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::atol(line.c_str() + 6);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++f.descriptors;
  }
  return f;
}

pid_t ServicePid() {
  helper::SocketPaths paths;
  std::string error;
  if (!helper::ResolveSocketPaths(helper::kServiceName, &paths, &error)) return -1;
  std::ifstream lock(paths.lock);
  pid_t pid = -1;
  lock >> pid;
  return pid;
}

struct Options {
  int clients = 64;
  int calls = 2000;
  std::string snmp_agent;
  std::string dnssd;
  // Resident growth allowed for allocator caches that settle higher.
  long rss_slack_kib = 4096;
};

struct Call {
  Method method;
  std::string request;
  std::string expect;  // exact reply, or a prefix when it ends with '*'
};

bool Matches(const std::string& reply, const std::string& expect) {
  if (!expect.empty() && expect.back() == '*') {
    return reply.compare(0, expect.size() - 1, expect, 0, expect.size() - 1) == 0;
  }
  return reply == expect;
}

std::vector<Call> Mix(const Options& o, const std::string& dir, int client) {
  const std::string me = dir + "/c" + std::to_string(client);
  std::vector<Call> mix = {
      {Method::kIsFilePathWritable, me + ".probe", "TRUE"},
      {Method::kWriteDictionaryToPlistFile, rq::BuildPlist("file://" + me + ".plist", "<dict/>"), "TRUE"},
      {Method::kSendEchoAndRecvReply, rq::BuildEcho("127.0.0.1", "1000"), "TRUE"},
      {Method::kSendMagicPacket, rq::BuildMagicPacket("127.0.0.1", "00:11:22:33:44:55", "NULL"), "0"},
      {Method::kCancelFileWrite, rq::BuildCancelFileWrite(me + ".none"), "FALSE"},
      {Method::kIsFilePathWritable, dir + "/no/such/dir/x", "FALSE"},
  };
  if (!o.snmp_agent.empty()) {
    const std::vector<std::string> words = {"2", "NULL", me + ".cancel", "1000", "3", "0",
                                            "a", "b", "c", "public", "e", "f", o.snmp_agent,
                                            "1.3.6.1.4.1.99999.1.1.0"};
    const std::vector<std::string_view> views(words.begin(), words.end());
    mix.push_back({Method::kPdeSnmpGet, rq::BuildSnmpGet(views), "TRUE:uResult.integer=-42"});
    mix.push_back({Method::kPdeSnmpGet, rq::BuildSnmpGet(views), "TRUE:uResult.integer=-42"});
  }
  if (!o.dnssd.empty()) {
    mix.push_back({Method::kPdeGetIpAddress, o.dnssd, "TRUE:uResult.string=*"});
  }
  return mix;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--clients") o.clients = std::atoi(argv[i + 1]);
    else if (flag == "--calls") o.calls = std::atoi(argv[i + 1]);
    else if (flag == "--snmp-agent") o.snmp_agent = argv[i + 1];
    else if (flag == "--dnssd") o.dnssd = argv[i + 1];
    else if (flag == "--rss-slack") o.rss_slack_kib = std::atol(argv[i + 1]);
    else {
      std::fprintf(stderr, "helper-load: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  char dir_template[] = "/tmp/helper-load-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);

  auto run_round = [&](int calls_each, std::atomic<long>* wrong) {
    std::vector<std::thread> threads;
    for (int c = 0; c < o.clients; ++c) {
      threads.emplace_back([&, c] {
        helper::ConnectOptions connect;
        connect.service_program = HELPER_SERVICE_PATH;
        helper::UniqueFd connection;
        const std::vector<Call> mix = Mix(o, dir, c);
        for (int i = 0; i < calls_each; ++i) {
          const Call& call = mix[static_cast<size_t>(i + c) % mix.size()];
          const std::string_view selector = helper::SelectorOf(call.method);
          std::string reply, error;
          bool ok;
          if (i % 8 == 7) {
            ok = helper::CallService(helper::kServiceName, selector, call.request, &reply, &error, connect);
          } else {
            ok = (connection || helper::ConnectToService(helper::kServiceName, &connection, &error, connect)) &&
                 helper::CallOnConnection(connection.get(), selector, call.request, &reply, &error);
            if (!ok) connection.reset();
          }
          if (!ok || !Matches(reply, call.expect)) {
            if (wrong->fetch_add(1) < 5) {
              std::fprintf(stderr, "call %s: got '%s' (%s), want '%s'\n",
                           std::string(helper::SelectorOf(call.method)).c_str(), reply.c_str(),
                           error.c_str(), call.expect.c_str());
            }
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
  };

  std::atomic<long> wrong{0};
  run_round(20, &wrong);  // warm-up: the service starts, every path is taken
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const pid_t pid = ServicePid();
  const Figures warm = Measure(pid);
  const auto start = std::chrono::steady_clock::now();
  run_round(o.calls, &wrong);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Workers beyond those kept end a moment after the last call; under a
  // sanitizer a thread's exit may take much longer. Wait for them (with a
  // bound, so that threads that stay are seen), then measure.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Figures end = Measure(pid);
  for (int i = 0; i < 100 && (end.threads > warm.threads || end.descriptors > warm.descriptors);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    end = Measure(pid);
  }
  std::filesystem::remove_all(dir);

  const long total = static_cast<long>(o.clients) * o.calls;
  std::printf("calls: %ld in %.1f s (%.0f/s), wrong or unanswered: %ld\n", total, seconds,
              static_cast<double>(total) / seconds, wrong.load());
  std::printf("service pid %d   threads %ld -> %ld   descriptors %ld -> %ld   rss %ld KiB -> %ld KiB\n",
              pid, warm.threads, end.threads, warm.descriptors, end.descriptors, warm.rss_kib,
              end.rss_kib);
  bool ok = wrong == 0 && end.threads <= warm.threads && end.descriptors <= warm.descriptors;
  // Allocator caches may settle a little higher; growth with the call count
  // would be far larger than this.
  if (end.rss_kib > warm.rss_kib + o.rss_slack_kib) ok = false;
  std::puts(ok ? "load: PASS" : "load: FAIL");
  return ok ? 0 : 1;
}
