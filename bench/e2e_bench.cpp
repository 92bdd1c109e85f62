// SPDX-License-Identifier: MIT
// End-to-end comparisons with the tools a user would reach for instead, all
// in one run: each pair alternates many times and is reported as the ratio
// of the two medians. Runs inside the network lab (tests/lab/run-lab), which
// provides the SNMP agent on 127.0.0.1 and a private XDG_RUNTIME_DIR.
//
//   helper-e2e-bench --bin DIR --empty PROGRAM [--rounds N] [--watchers N]
//                    [--markdown FILE] [--data FILE] [--only KEY]
//
// KEY picks comparisons by their keys (snmp, echo, floor, inproc, library,
// autostart, v3, watchers, pending, held, idle), for profiling one of them.
// DIR holds helper-client and helper-service. Every service this program
// starts is ended before it exits. Exit status 1 when a comparison could not
// be made (a tool missing, a wrong reply), not when a target is missed.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "netsnmp_session.h"
#include "printer_helper.h"
#include "common/protocol.h"
#include "common/request_string.h"
#include "platform/frame.h"
#include "platform/socket_path.h"
#include "platform/transport_client.h"
#include "XPCService/MIB/snmp_message.h"
#include "XPCService/MIB/snmp_security.h"
#include "XPCService/snmp_get.h"
#include "XPCService/snmp_v3_exchange.h"

namespace {

using bench::Clock;
using bench::Median;
using bench::Nanos;
using helper::Method;

constexpr const char kAgent[] = "127.0.0.1";
constexpr const char kIntegerOid[] = "1.3.6.1.4.1.99999.1.1.0";
// The lab's v3 agent and one of its users (tests/lab/snmpd-v3.conf).
constexpr const char kV3Agent[] = "127.0.0.3";
constexpr const char kV3User[] = "v3-sha256-aes";
constexpr const char kV3AuthPassphrase[] = "lab auth passphrase";
constexpr const char kV3PrivPassphrase[] = "lab priv passphrase";

struct Options {
  std::string bin;
  std::string empty;
  std::string empty_static;
  int rounds = 40;
  int watchers = 10000;
  std::string markdown;
  std::string data;
  std::string only;  // run only the comparisons whose key holds this text
};

// One row of the result table. `ratio` is ours / theirs; `limit` the most it
// may be (0: no target, the row only shows where we stand).
struct Row {
  std::string title;
  std::string ours_label, theirs_label;
  std::string ours_text, theirs_text;
  double ratio = 0;
  double limit = 0;
  std::string target_text;
  bool met = true;
  int runs = 0;
};

std::string Micros(double ns) {
  char buf[32];
  if (ns >= 1e6) {
    std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f µs", ns / 1e3);
  }
  return buf;
}

Row RatioRow(std::string title, std::string ours_label, std::string theirs_label,
             const std::vector<double>& ours, const std::vector<double>& theirs, double limit) {
  Row row;
  row.title = std::move(title);
  row.ours_label = std::move(ours_label);
  row.theirs_label = std::move(theirs_label);
  const double a = Median(ours);
  const double b = Median(theirs);
  row.ours_text = Micros(a);
  row.theirs_text = Micros(b);
  row.ratio = b > 0 ? a / b : 0;
  row.limit = limit;
  row.met = limit <= 0 || row.ratio <= limit;
  char buf[32];
  std::snprintf(buf, sizeof buf, "≤ %.2g×", limit);
  row.target_text = limit > 0 ? buf : "—";
  row.runs = static_cast<int>(std::min(ours.size(), theirs.size()));
  return row;
}

// Alternates the two commands `rounds` times (after one unmeasured run of
// each), so that drifting load falls on both alike.
bool Alternate(const bench::Command& ours, const bench::Command& theirs, int rounds,
               std::vector<double>* ours_ns, std::vector<double>* theirs_ns) {
  if (bench::RunTimed(ours) < 0 || bench::RunTimed(theirs) < 0) return false;
  for (int i = 0; i < rounds; ++i) {
    const bool ours_first = i % 2 == 0;
    const double first = bench::RunTimed(ours_first ? ours : theirs);
    const double second = bench::RunTimed(ours_first ? theirs : ours);
    if (first < 0 || second < 0) return false;
    ours_ns->push_back(ours_first ? first : second);
    theirs_ns->push_back(ours_first ? second : first);
  }
  return true;
}

// ---- The in-process call and its floor ----

// A bare round trip over a connected Unix stream socket pair: the thread at
// the far end reads `request` bytes and writes back `reply` bytes.
// One connection kept for many calls, each made with the transport's call
// on an open connection.
class KeptConnection {
 public:
  explicit KeptConnection(helper::ConnectOptions options) : options_(std::move(options)) {}
  bool call(Method method, const helper::RequestString& request, std::string* reply,
            std::string* error) {
    if (!fd_ && !helper::ConnectToService(helper::kServiceName, &fd_, error, options_)) return false;
    if (helper::CallOnConnection(fd_.get(), helper::SelectorOf(method), request, reply, error)) {
      return true;
    }
    fd_.reset();
    return false;
  }

 private:
  helper::ConnectOptions options_;
  helper::UniqueFd fd_;
};

// The bare form of a one-shot call: a process of its own that accepts a
// connection, reads one frame, writes it back and closes; the client
// connects anew each time.
class FrameEchoServer {
 public:
  explicit FrameEchoServer(const std::string& path) : path_(path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 64) != 0) {
      ::close(listener);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      char buffer[4096];
      for (;;) {
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        unsigned char head[4];
        if (bench::ReadFully(c, reinterpret_cast<char*>(head), 4)) {
          const size_t size = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) |
                              (size_t{head[2]} << 8) | head[3];
          if (size <= sizeof buffer && bench::ReadFully(c, buffer, size)) {
            bench::WriteFully(c, reinterpret_cast<char*>(head), 4) &&
                bench::WriteFully(c, buffer, size);
          }
        }
        ::close(c);
      }
    }
    ::close(listener);
  }
  ~FrameEchoServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(path_.c_str());
  }
  bool ok() const { return pid_ > 0; }
  // Connect, send `frame`, read it back, close.
  bool RoundTrip(const std::string& frame) const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    std::string back(frame.size(), '\0');
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    bench::WriteFully(fd, frame.data(), frame.size()) &&
                    bench::ReadFully(fd, back.data(), back.size()) && back == frame;
    ::close(fd);
    return ok;
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

class EchoPair {
 public:
  EchoPair(size_t request, size_t reply) : request_(request), reply_(reply) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    near_ = fds[0];
    far_ = fds[1];
    thread_ = std::thread([this] {
      std::vector<char> in(request_), out(reply_, 'x');
      while (bench::ReadFully(far_, in.data(), in.size()) &&
             bench::WriteFully(far_, out.data(), out.size())) {
      }
    });
  }
  ~EchoPair() {
    if (near_ >= 0) ::shutdown(near_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (near_ >= 0) ::close(near_);
    if (far_ >= 0) ::close(far_);
  }
  bool RoundTrip() {
    std::vector<char> out(request_, 'r'), in(reply_);
    return bench::WriteFully(near_, out.data(), out.size()) &&
           bench::ReadFully(near_, in.data(), in.size());
  }
  bool ok() const { return near_ >= 0; }
  // Where the far end's thread may run.
  bool PinFarEnd(const cpu_set_t& cpus) {
    return ::pthread_setaffinity_np(thread_.native_handle(), sizeof cpus, &cpus) == 0;
  }

 private:
  size_t request_, reply_;
  int near_ = -1, far_ = -1;
  std::thread thread_;
};

// Per-call nanoseconds of a batch of `count` calls.
template <typename Call>
double TimeBatch(int count, Call call) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!call()) return -1;
  }
  return Nanos(Clock::now() - start) / count;
}

// True when the processor flags show kernel page-table isolation without
// PCID: every switch between two processes then flushes the whole TLB,
// which a switch between two threads of one process never does.
bool IsolationWithoutPcid() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream flags(line.substr(line.find(':') + 1));
    bool pti = false, pcid = false;
    for (std::string flag; flags >> flag;) {
      pti = pti || flag == "pti";
      pcid = pcid || flag == "pcid";
    }
    return pti && !pcid;
  }
  return false;
}

// ---- Where the two ends of a call run ----

cpu_set_t OneCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return set;
}

// The first two processors this program may use, or nothing when it has
// only one.
std::optional<std::pair<int, int>> TwoCpus(const cpu_set_t& allowed) {
  int found[2] = {-1, -1};
  int n = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) found[n++] = cpu;
  }
  if (n < 2) return std::nullopt;
  return std::make_pair(found[0], found[1]);
}

// Every thread of `pid`, and so every thread it starts later (a new thread
// takes its creator's set), may run only on `cpus`.
bool PinProcess(pid_t pid, const cpu_set_t& cpus) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool ok = true;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const pid_t tid = static_cast<pid_t>(std::atol(entry->d_name));
    ok = ::sched_setaffinity(tid, sizeof cpus, &cpus) == 0 && ok;
  }
  ::closedir(dir);
  return ok;
}

// ---- Service control ----

// The pid written in the lock file beside the socket, or -1.
pid_t ServicePid(const std::string& runtime_dir) {
  std::ifstream lock(runtime_dir + "/org.printhelper.HelperService.lock");
  long pid = -1;
  if (!(lock >> pid) || pid <= 1) return -1;
  return static_cast<pid_t>(pid);
}

// Ends a service we started (it was reparented to us: we are the subreaper)
// and reaps it.
void StopService(const std::string& runtime_dir) {
  const pid_t pid = ServicePid(runtime_dir);
  if (pid <= 1) return;
  if (::kill(pid, SIGTERM) != 0) return;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// ---- Watchers ----

struct ProcFigures {
  long threads = -1;
  long long cpu_ticks = -1;  // utime + stime
};

// The inotify watches a process holds, over all its inotify descriptors.
long KernelWatches(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  DIR* fds = ::opendir((proc + "/fd").c_str());
  if (fds == nullptr) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(fds)) {
    char target[64];
    const std::string fd = proc + "/fd/" + e->d_name;
    const ssize_t length = ::readlink(fd.c_str(), target, sizeof target - 1);
    if (length <= 0 || std::string_view(target, static_cast<size_t>(length)) != "anon_inode:inotify") {
      continue;
    }
    std::ifstream info(proc + "/fdinfo/" + e->d_name);
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("inotify wd:", 0) == 0) ++n;
    }
  }
  ::closedir(fds);
  return n;
}

ProcFigures ReadProc(pid_t pid) {
  ProcFigures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atol(line.c_str() + 8);
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may itself hold spaces.
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return f;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) {
      stime = std::atoll(field.c_str());
      f.cpu_ticks = utime + stime;
      break;
    }
  }
  return f;
}

// Context switches of every thread of `pid` so far, voluntary or not; each
// one is a wakeup (or a thread made to give way), and an idle service should
// have none.
long long ContextSwitches(pid_t pid) {
  long long total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream status(tasks + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        total += std::atoll(line.c_str() + line.find(':') + 1);
      }
    }
  }
  ::closedir(dir);
  return total;
}

// Share of one core over `seconds`, from utime + stime.
double CpuShare(pid_t pid, int seconds) {
  const ProcFigures before = ReadProc(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const ProcFigures after = ReadProc(pid);
  const double elapsed = Nanos(Clock::now() - start) / 1e9;
  const double ticks = static_cast<double>(after.cpu_ticks - before.cpu_ticks);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)) / elapsed;
}

// ---- Held connections ----

// `idle` connections to the service that send nothing and `half_sent` that
// stop inside their first frame; fewer when connecting fails.
std::vector<helper::UniqueFd> HoldConnections(int idle, int half_sent) {
  std::vector<helper::UniqueFd> held;
  helper::SocketPaths paths;
  std::string error;
  sockaddr_un addr;
  if (!helper::ResolveSocketPaths(helper::kServiceName, &paths, &error) ||
      !helper::FillSocketAddress(paths.socket, &addr)) {
    return held;
  }
  const std::string call = helper::frame::EncodeCall("isFilePathWritable_XPC:reply:", "/held");
  const char header[4] = {0, 0, 0, static_cast<char>(call.size())};
  for (int i = 0; i < idle + half_sent; ++i) {
    helper::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    if (i >= idle && ::send(fd.get(), header, 1 + i % 4, MSG_NOSIGNAL) < 0) break;
    held.push_back(std::move(fd));
  }
  return held;
}

// A timer that abandons a call still waiting when it runs out.
class CallBound {
 public:
  CallBound() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {}
  int fd() const { return fd_.get(); }
  void Arm(int seconds) {
    itimerspec spec{};
    spec.it_value.tv_sec = seconds;
    ::timerfd_settime(fd_.get(), 0, &spec, nullptr);  // also forgets a past expiry
  }

 private:
  helper::UniqueFd fd_;
};

std::string SnmpRequest(const std::string& cancel_flag, const std::string& cancel_file,
                        const std::string& address = kAgent, const std::string& wait_ms = "1000") {
  const std::vector<std::string> words = {"2", cancel_flag, cancel_file, wait_ms, "1", "0",
                                          "a", "b", "c", "public", "e", "f", address, kIntegerOid};
  const std::vector<std::string_view> views(words.begin(), words.end());
  return helper::request::BuildSnmpGet(views);
}

// Waits until the service has spent no CPU for half a second (at most 30 s)
// and gives its utime + stime in ticks from then on.
long long SettledTicks(pid_t pid) {
  long long before = ReadProc(pid).cpu_ticks;
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long long now = ReadProc(pid).cpu_ticks;
    if (now == before) break;
    before = now;
  }
  return before;
}

// True while no reply has come and the service has not closed `fd`.
bool StillPending(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// ---- Output ----

void PrintTable(const std::vector<Row>& rows) {
  std::printf("\n%-40s %12s %12s %8s %8s  %s\n", "comparison (ours vs theirs)", "ours", "theirs",
              "ratio", "target", "runs");
  for (const Row& r : rows) {
    std::printf("%-40s %12s %12s %7.3fx %8s  %d%s\n", r.title.c_str(), r.ours_text.c_str(),
                r.theirs_text.c_str(), r.ratio, r.target_text.c_str(), r.runs,
                r.met ? "" : "  MISSED");
  }
}

bool WriteMarkdown(const std::string& path, const std::vector<Row>& rows,
                   const std::vector<std::string>& notes) {
  std::ofstream md(path);
  md << "| Comparison | Ours | Median | Theirs | Median | Ratio | Target | Met |\n"
     << "|---|---|---|---|---|---|---|---|\n";
  for (const Row& r : rows) {
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.3f×", r.ratio);
    md << "| " << r.title << " | " << r.ours_label << " | " << r.ours_text << " | "
       << r.theirs_label << " | " << r.theirs_text << " | " << ratio << " | " << r.target_text
       << " | " << (r.limit <= 0 ? "—" : r.met ? "yes" : "**no**") << " |\n";
  }
  md << "\n";
  for (const std::string& n : notes) md << "- " << n << "\n";
  return static_cast<bool>(md);
}

// title<TAB>ratio<TAB>limit, for the chart.
bool WriteData(const std::string& path, const std::vector<Row>& rows) {
  std::ofstream data(path);
  for (const Row& r : rows) {
    data << '"' << r.title << "\"\t" << r.ratio << '\t' << r.limit << '\n';
  }
  return static_cast<bool>(data);
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--bin") o->bin = value;
    else if (key == "--empty") o->empty = value;
    else if (key == "--empty-static") o->empty_static = value;
    else if (key == "--rounds") o->rounds = std::max(4, std::atoi(value.c_str()));
    else if (key == "--watchers") o->watchers = std::max(1, std::atoi(value.c_str()));
    else if (key == "--markdown") o->markdown = value;
    else if (key == "--data") o->data = value;
    else if (key == "--only") o->only = value;
    else return false;
  }
  return argc % 2 == 1 && !o->bin.empty() && !o->empty.empty() && !o->empty_static.empty();
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "helper-e2e-bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: helper-e2e-bench --bin DIR --empty PROGRAM --empty-static PROGRAM [--rounds N]"
                 " [--watchers N]"
                 " [--markdown FILE] [--data FILE]\n");
    return 2;
  }
  if (std::getenv("HELPER_LAB") == nullptr) {
    return Fail("run me inside the network lab: tests/lab/run-lab --exec BUILD_DIR ...");
  }
  // Autostarted services detach from their starter; as subreaper we get them
  // back as children, so each one can be ended and reaped.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::signal(SIGPIPE, SIG_IGN);

  const std::string client = o.bin + "/helper-client";
  const std::string service = o.bin + "/helper-service";
  bench::TempDir scratch("helper-bench");
  bench::TempDir warm_dir("helper-bench-warm");
  if (!scratch.ok() || !warm_dir.ok()) return Fail("cannot make private directories");
  ::setenv("XDG_RUNTIME_DIR", warm_dir.path().c_str(), 1);
  const bench::Env warm_env = bench::CurrentEnv();
  const std::string probe = scratch.path() + "/writable";
  { std::ofstream(probe) << ""; }

  std::vector<Row> rows;
  std::vector<std::string> notes;
  auto on_exit = [&] { StopService(warm_dir.path()); };

  // Warm the service and check every reply once before timing anything.
  const bench::Command is_writable{{client, "IsFilePathWritable_XPC", probe}, warm_env};
  if (bench::Output(is_writable) != "IsFilePathWritable_XPC=TRUE\n") {
    on_exit();
    return Fail("helper-client IsFilePathWritable_XPC did not answer TRUE");
  }
  const std::string cancel_file = scratch.path() + "/timing.cancel";
  // "NULL" leaves the cancel flag alone, so the timed calls leave no watcher.
  const bench::Command snmp_ours{{client, "--text", "PdeSnmpGet_XPC", "2", "NULL", cancel_file,
                                  "1000", "1", "0", "a", "b", "c", "public", "e", "f", kAgent,
                                  kIntegerOid},
                                 warm_env};
  // The timed form prints the hex line, as callers read it.
  bench::Command snmp_ours_hex = snmp_ours;
  snmp_ours_hex.argv.erase(snmp_ours_hex.argv.begin() + 1);
  const bench::Command snmp_theirs{{"snmpget", "-v1", "-c", "public", kAgent, kIntegerOid},
                                   warm_env};
  const bench::Command echo_ours{{client, "SendEchoAndRecvReply_XPC", kAgent, "1000"}, warm_env};
  const bench::Command ping{{"ping", "-c1", kAgent}, warm_env};
  const bench::Command empty{{o.empty}, warm_env};

  if (bench::Output(snmp_ours) != "PdeSnmpGet_XPC=TRUE:uResult.integer=-42\n") {
    on_exit();
    return Fail("helper-client PdeSnmpGet_XPC did not read -42 from the lab's agent");
  }
  if (bench::Output(snmp_theirs).find("-42") == std::string::npos) {
    on_exit();
    return Fail("snmpget did not read -42 from the lab's agent (is the snmp package installed?)");
  }
  if (bench::Output(echo_ours) != "SendEchoAndRecvReply_XPC=TRUE\n") {
    on_exit();
    return Fail("helper-client SendEchoAndRecvReply_XPC 127.0.0.1 did not answer TRUE");
  }
  if (bench::RunTimed(ping) < 0) {
    on_exit();
    return Fail("ping -c1 127.0.0.1 failed (is iputils-ping installed?)");
  }

  const auto wanted = [&](const char* key) {
    return o.only.empty() || o.only.find(key) != std::string::npos;
  };
  std::printf("helper-e2e-bench: %d alternating rounds per pair\n", o.rounds);
  std::fflush(stdout);
  if (wanted("snmp")) {
    std::vector<double> a, b;
    if (!Alternate(snmp_ours_hex, snmp_theirs, o.rounds, &a, &b)) return on_exit(), Fail("snmp");
    rows.push_back(RatioRow("SNMP GET, one object", "`helper-client PdeSnmpGet_XPC`",
                            "`snmpget -v1`", a, b, 0.25));
  }
  if (wanted("echo")) {
    std::vector<double> a, b;
    if (!Alternate(echo_ours, ping, o.rounds, &a, &b)) return on_exit(), Fail("echo");
    rows.push_back(RatioRow("ICMP echo probe of 127.0.0.1", "`helper-client SendEchoAndRecvReply_XPC`",
                            "`ping -c1`", a, b, 0.75));
  }
  if (wanted("floor")) {
    std::vector<double> a, b;
    if (!Alternate(is_writable, empty, o.rounds, &a, &b)) return on_exit(), Fail("empty");
    rows.push_back(RatioRow("One-shot call vs. the spawn floor",
                            "`helper-client IsFilePathWritable_XPC`", "empty program", a, b, 0));
  }

  // In-process: the client library's synchronous call on a warm connection,
  // beside a bare echo of the same sizes between two threads.
  if (wanted("inproc")) {
    helper::ConnectOptions connect;
    connect.service_program = service;
    KeptConnection connection(connect);
    std::string reply, error;
    // Two calls: one without a request string, which the service answers at
    // once (the transport and dispatch alone), and one that has the service
    // stat, open and close a file. Each beside a bare echo of the same sizes.
    struct Variant {
      const char* title;
      const char* label;
      helper::RequestString request;
      std::string expected;
      double limit;
    };
    const Variant variants[] = {
        {"In-process call (kept connection)",
         "`CallOnConnection`, warm connection, call without request string", std::nullopt,
         "FALSE", 2.0},
        {"In-process call with file work",
         "`CallOnConnection`, warm connection, `IsFilePathWritable_XPC` of a file", probe,
         "TRUE", 0},
    };
    // Alternating batches of ours and the echo's, as per-call nanoseconds.
    constexpr int kBatch = 200;
    const auto measure = [&](const Variant& v, EchoPair& echo, std::vector<double>* a,
                             std::vector<double>* b) {
      const auto ours = [&] {
        return connection.call(Method::kIsFilePathWritable, v.request, &reply, &error);
      };
      const auto theirs = [&] { return echo.RoundTrip(); };
      TimeBatch(kBatch, ours);
      TimeBatch(kBatch, theirs);
      for (int i = 0; i < o.rounds; ++i) {
        const double x = TimeBatch(kBatch, ours);
        const double y = TimeBatch(kBatch, theirs);
        if (x < 0 || y < 0) return false;
        a->push_back(x);
        b->push_back(y);
      }
      return true;
    };
    for (const Variant& v : variants) {
      if (!connection.call(Method::kIsFilePathWritable, v.request, &reply, &error) ||
          reply != v.expected) {
        return on_exit(), Fail("in-process call answered " + reply + error);
      }
      // Frame header, selector length, selector, flag, request; header, reply.
      const size_t request_bytes = 4 + 2 + std::strlen("isFilePathWritable_XPC:reply:") + 1 +
                                   (v.request ? v.request->size() : 0);
      EchoPair echo(request_bytes, 4 + reply.size());
      if (!echo.ok()) return on_exit(), Fail("socketpair");
      std::vector<double> a, b;
      if (!measure(v, echo, &a, &b)) return on_exit(), Fail("in-process call broke: " + error);
      Row row = RatioRow(v.title, v.label, "bare Unix-socket echo, two threads", a, b, v.limit);
      row.runs *= kBatch;
      rows.push_back(row);
    }

    // Left alone, the scheduler tends to keep the echo's two threads on one
    // processor and to put client and service on two, and each placement
    // has its own cost. The same call again with both sides placed alike:
    // both ends on one processor, then on two. Shown, not judged.
    cpu_set_t allowed;
    const pid_t service_pid = ServicePid(warm_dir.path());
    const auto cpus = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                          ? TwoCpus(allowed)
                          : std::nullopt;
    if (cpus && service_pid > 1) {
      const Variant& v = variants[0];
      const size_t request_bytes = 4 + 2 + std::strlen("isFilePathWritable_XPC:reply:") + 1;
      EchoPair echo(request_bytes, 4 + std::strlen("FALSE"));
      if (!echo.ok()) return on_exit(), Fail("socketpair");
      struct Placement {
        const char* title;
        const char* ours;
        const char* theirs;
        int far;
      };
      const Placement placements[] = {
          {"In-process call, both ends on one CPU", "as above, caller and service on one CPU",
           "bare echo, both threads on that CPU", cpus->first},
          {"In-process call, ends on two CPUs", "as above, caller and service on two CPUs",
           "bare echo, threads on those two CPUs", cpus->second},
      };
      for (const Placement& p : placements) {
        const cpu_set_t near = OneCpu(cpus->first);
        const cpu_set_t far = OneCpu(p.far);
        if (::sched_setaffinity(0, sizeof near, &near) != 0 || !PinProcess(service_pid, far) ||
            !echo.PinFarEnd(far)) {
          return on_exit(), Fail("cannot place the two ends of a call");
        }
        std::vector<double> a, b;
        const bool measured = measure(v, echo, &a, &b);
        ::sched_setaffinity(0, sizeof allowed, &allowed);
        PinProcess(service_pid, allowed);
        echo.PinFarEnd(allowed);
        if (!measured) return on_exit(), Fail("in-process call broke: " + error);
        Row row = RatioRow(p.title, p.ours, p.theirs, a, b, 0);
        row.runs *= kBatch;
        rows.push_back(row);
      }
      notes.push_back("Placed rows: the first in-process row leaves placement to the scheduler, "
                      "which tends to keep the echo's two threads on one CPU and to put caller "
                      "and service on two; these two rows place both sides alike, so that the "
                      "ratio shows the cost of the call itself in each placement.");
    }
  }

  if (wanted("inproc") && IsolationWithoutPcid()) {
    notes.push_back("In-process rows: this processor isolates kernel page tables (PTI) without "
                    "PCID, so each of the two switches between client and service per call "
                    "flushes the TLB; the bare echo switches between two threads of one "
                    "process and pays nothing for it.");
  }

  // The plug-in library's blocking calls, in this process, beside the bare
  // work they stand for. Each pair alternates batches in one run.
  if (wanted("library")) {
    const std::string selector = "isFilePathWritable_XPC:reply:";
    const auto plain_call = [&] {
      char* reply = printer_helper_call(selector.c_str(), nullptr);
      const bool ok = reply != nullptr && std::string_view(reply) == "FALSE";
      printer_helper_free(reply);
      return ok;
    };
    if (!plain_call()) {
      return on_exit(), Fail(std::string("printer_helper_call: ") + printer_helper_last_error());
    }
    // The same bytes as our call's frame.
    const std::string payload = helper::frame::EncodeCall(selector, std::nullopt);
    std::string frame = {static_cast<char>(payload.size() >> 24), static_cast<char>(payload.size() >> 16),
                         static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size())};
    frame += payload;
    const FrameEchoServer echo(scratch.path() + "/echo.sock");
    if (!echo.ok() || !echo.RoundTrip(frame)) return on_exit(), Fail("frame echo server");
    constexpr int kCallBatch = 200;
    std::vector<double> a, b;
    const auto theirs = [&] { return echo.RoundTrip(frame); };
    TimeBatch(kCallBatch, plain_call);
    TimeBatch(kCallBatch, theirs);
    for (int i = 0; i < o.rounds; ++i) {
      const double x = TimeBatch(kCallBatch, plain_call);
      const double y = TimeBatch(kCallBatch, theirs);
      if (x < 0 || y < 0) return on_exit(), Fail("library call or frame echo broke");
      a.push_back(x);
      b.push_back(y);
    }
    Row row = RatioRow("Blocking call, plug-in library", "`printer_helper_call`, no request string",
                       "connect + one-frame echo + close, new Unix connection", a, b, 1.5);
    row.runs *= kCallBatch;
    rows.push_back(row);

    // The GET of an INTEGER, with the words helper-client takes.
    const std::vector<std::string> words = {"2", "NULL", cancel_file, "1000", "1", "0", "a", "b",
                                            "c", "public", "e", "f", kAgent, kIntegerOid};
    std::vector<const char*> word_ptrs;
    for (const std::string& w : words) word_ptrs.push_back(w.c_str());
    const auto our_get = [&] {
      char* reply = printer_helper_pde_snmp_get(static_cast<int>(word_ptrs.size()), word_ptrs.data());
      const bool ok = reply != nullptr && std::string_view(reply) == "TRUE:uResult.integer=-42";
      printer_helper_free(reply);
      return ok;
    };
    // The service's own part of it, called in this process: build, exchange
    // and decode, as the service does them behind the hop.
    helper::ArgumentList args{};
    args[helper::kCommunitySlot] = "public";
    args[helper::kAddressSlot] = kAgent;
    args[helper::kOidSlot] = kIntegerOid;
    helper::SnmpSettings settings;
    settings.wait_ms = 1000;
    const auto service_get = [&] {
      return helper::detail::QueryPrinter(args, 2, 0, settings).result == helper::kSnmpSuccess;
    };
    bench::NetSnmpGet netsnmp(kAgent, "public", kIntegerOid);
    const auto their_get = [&] { return netsnmp.OneSession(-42); };
    const auto their_kept_get = [&] { return netsnmp.KeptSession(-42); };
    if (!our_get()) {
      return on_exit(), Fail(std::string("printer_helper_pde_snmp_get: ") + printer_helper_last_error());
    }
    if (!their_get() || !their_kept_get()) return on_exit(), Fail("net-snmp's library did not read -42");
    constexpr int kGetBatch = 20;
    std::vector<double> ours, session, kept, service_part;
    for (int i = -1; i < o.rounds; ++i) {
      const double x = TimeBatch(kGetBatch, our_get);
      const double y = TimeBatch(kGetBatch, their_get);
      const double z = TimeBatch(kGetBatch, their_kept_get);
      const double w = TimeBatch(kGetBatch, service_get);
      if (x < 0 || y < 0 || z < 0 || w < 0) return on_exit(), Fail("in-process GET broke");
      if (i < 0) continue;  // warm-up
      ours.push_back(x);
      session.push_back(y);
      kept.push_back(z);
      service_part.push_back(w);
    }
    Row get = RatioRow("SNMP GET in process, plug-in library", "`printer_helper_pde_snmp_get`, INTEGER",
                       "net-snmp's library, a session per GET", ours, session, 1.6);
    get.runs *= kGetBatch;
    rows.push_back(get);
    Row get_kept = RatioRow("SNMP GET in process, kept session", "`printer_helper_pde_snmp_get`, INTEGER",
                            "net-snmp's library, one session kept", ours, kept, 0);
    get_kept.runs *= kGetBatch;
    rows.push_back(get_kept);
    Row get_part = RatioRow("SNMP GET in process, the service's part", "the service's GET called in process",
                            "net-snmp's library, a session per GET", service_part, session, 0);
    get_part.runs *= kGetBatch;
    rows.push_back(get_part);
    notes.push_back("In-process GET rows: net-snmp's library sends the GET from the calling "
                    "process; ours goes to the service and back first (the blocking call row's "
                    "cost, one more process on the path each way) and the service creates the "
                    "call's cancel file. The kept-session row shows the agent's own share; the "
                    "service's-part row is the same GET without the hop, which is where the rest "
                    "of the time goes.");
  }
  if (wanted("floor")) {
    const bench::Command empty_static{{o.empty_static}, warm_env};
    std::vector<double> a, b;
    if (!Alternate(is_writable, empty_static, o.rounds, &a, &b)) return on_exit(), Fail("empty static");
    rows.push_back(RatioRow("One-shot call vs. a static empty program",
                            "`helper-client IsFilePathWritable_XPC`", "empty static C program", a, b,
                            1.3));
  }

  // The first call, which starts the service, beside a warm one.
  if (wanted("autostart")) {
    std::vector<double> a, b;
    const int rounds = std::max(4, o.rounds / 2);
    bench::RunTimed(is_writable);
    for (int i = 0; i < rounds; ++i) {
      bench::TempDir fresh("helper-bench-cold");
      if (!fresh.ok()) return on_exit(), Fail("cannot make a fresh runtime directory");
      bench::Env env = warm_env;
      bench::SetEnv(&env, "XDG_RUNTIME_DIR", fresh.path());
      const bench::Command cold{{client, "IsFilePathWritable_XPC", probe}, env};
      const double first = bench::RunTimed(cold);
      const bool started = ServicePid(fresh.path()) > 1;
      StopService(fresh.path());
      if (first < 0 || !started) return on_exit(), Fail("autostart did not start a service");
      const double warm = bench::RunTimed(is_writable);
      if (warm < 0) return on_exit(), Fail("warm call failed");
      a.push_back(first);
      b.push_back(warm);
    }
    rows.push_back(RatioRow("First call, service autostarted", "first `helper-client` call",
                            "warm `helper-client` call", a, b, 3.0));
  }

  // SNMPv3 against the lab's v3 agent (127.0.0.3), one authPriv user, chosen
  // through a settings file of a service of its own.
  if (wanted("v3")) {
    bench::TempDir v3_runtime("helper-bench-v3");
    bench::TempDir v3_config("helper-bench-v3-config");
    if (!v3_runtime.ok() || !v3_config.ok()) return on_exit(), Fail("cannot make v3 directories");
    const std::string settings_dir = v3_config.path() + "/printer-helper";
    ::mkdir(settings_dir.c_str(), 0700);
    const std::string settings_file = settings_dir + "/snmp.conf";
    std::ofstream(settings_file) << "[" << kV3Agent << "]\nversion = 3\nuser = " << kV3User
                                 << "\nlevel = authPriv\nauth = SHA-256\nauth-passphrase = "
                                 << kV3AuthPassphrase << "\npriv = AES\npriv-passphrase = "
                                 << kV3PrivPassphrase << "\n";
    ::chmod(settings_file.c_str(), 0600);
    bench::Env v3_env = warm_env;
    bench::SetEnv(&v3_env, "XDG_RUNTIME_DIR", v3_runtime.path());
    bench::SetEnv(&v3_env, "XDG_CONFIG_HOME", v3_config.path());
    const auto v3_get = [&](const bench::Env& env) {
      return bench::Command{{client, "PdeSnmpGet_XPC", "2", "NULL", cancel_file, "1000", "1", "0",
                             "a", "b", "c", "public", "e", "f", kV3Agent, kIntegerOid},
                            env};
    };
    const bench::Command v3_ours = v3_get(v3_env);
    const bench::Command v3_theirs{{"snmpget", "-v3", "-l", "authPriv", "-u", kV3User, "-a",
                                    "SHA-256", "-A", kV3AuthPassphrase, "-x", "AES", "-X",
                                    kV3PrivPassphrase, kV3Agent, kIntegerOid},
                                   v3_env};
    const auto stop_v3 = [&] { StopService(v3_runtime.path()); };
    // "=TRUE:uResult.integer=-42" in the hex line that callers read.
    if (bench::Output(v3_ours).find("3D545255453A75526573756C742E696E74656765723D2D3432") ==
        std::string::npos) {
      stop_v3();
      return on_exit(), Fail("helper-client did not read -42 from the lab's v3 agent");
    }
    if (bench::Output(v3_theirs).find("-42") == std::string::npos) {
      stop_v3();
      return on_exit(), Fail("snmpget -v3 did not read -42 from the lab's v3 agent");
    }
    std::vector<double> a, b;
    if (!Alternate(v3_ours, v3_theirs, o.rounds, &a, &b)) return stop_v3(), on_exit(), Fail("v3");
    rows.push_back(RatioRow("SNMPv3 GET (authPriv, SHA-256/AES), one object",
                            "`helper-client PdeSnmpGet_XPC`", "`snmpget -v3`", a, b, 0.25));
    stop_v3();

    // A new service's first v3 GET discovers the engine and localises the
    // keys; its second finds both known.
    std::vector<double> first_gets, second_gets;
    for (int i = 0; i < std::max(4, o.rounds / 2); ++i) {
      bench::TempDir fresh("helper-bench-v3-cold");
      if (!fresh.ok()) return on_exit(), Fail("cannot make a fresh runtime directory");
      bench::Env env = v3_env;
      bench::SetEnv(&env, "XDG_RUNTIME_DIR", fresh.path());
      const double first = bench::RunTimed(v3_get(env));
      const double second = bench::RunTimed(v3_get(env));
      StopService(fresh.path());
      if (first < 0 || second < 0) return on_exit(), Fail("first v3 GET failed");
      first_gets.push_back(first);
      second_gets.push_back(second);
    }
    rows.push_back(RatioRow("First SNMPv3 GET of a new service (autostart, discovery, keys)",
                            "first `helper-client` v3 GET", "second, same service", first_gets,
                            second_gets, 0));

    // In process, the engine known: the v3 exchange against the v1 one, each
    // built, exchanged and decoded as the service does it.
    helper::snmp::UsmUser user;
    user.name = kV3User;
    user.level = helper::snmp::SecurityLevel::kAuthPriv;
    user.auth = helper::snmp::AuthProtocol::kSha256;
    user.priv = helper::snmp::PrivProtocol::kAes128;
    const std::string auth_pass = kV3AuthPassphrase;
    const std::string priv_pass = kV3PrivPassphrase;
    user.auth_passphrase = helper::snmp::SecretBytes({auth_pass.begin(), auth_pass.end()});
    user.priv_passphrase = helper::snmp::SecretBytes({priv_pass.begin(), priv_pass.end()});
    helper::SnmpSettings settings;
    settings.wait_ms = 1000;
    helper::ArgumentList v1_args{};
    v1_args[helper::kCommunitySlot] = "public";
    v1_args[helper::kAddressSlot] = kAgent;
    v1_args[helper::kOidSlot] = kIntegerOid;
    uint16_t id = 1;
    const auto v1_get = [&] {
      const auto request = helper::detail::BuildGetRequest(v1_args, ++id);
      const auto got = helper::detail::ExchangeWithPrinter(kAgent, request.bytes, settings);
      return got.result == helper::kSnmpSuccess &&
             helper::detail::DecodeAnswer(got.datagram, 2, 0).result == helper::kSnmpSuccess;
    };
    const auto v3_inproc = [&] {
      const auto request = helper::detail::BuildGetRequest("-", kIntegerOid, ++id, 0);
      const auto pdu = helper::SNMPMessage::pduOfMessage(request.bytes);
      if (!pdu) return false;
      const auto got = helper::detail::ExchangeV3WithPrinter(kV3Agent, user, *pdu, settings);
      return got.result == helper::kSnmpSuccess &&
             helper::detail::DecodePduAnswer(got.datagram, 2, 0).result == helper::kSnmpSuccess;
    };
    constexpr int kV3Batch = 20;
    std::vector<double> v3_times, v1_times;
    for (int i = -1; i < o.rounds; ++i) {
      const double x = TimeBatch(kV3Batch, v3_inproc);
      const double y = TimeBatch(kV3Batch, v1_get);
      if (x < 0 || y < 0) return on_exit(), Fail("in-process v3 or v1 GET broke");
      if (i < 0) continue;  // warm-up, the engine discovered and the keys made
      v3_times.push_back(x);
      v1_times.push_back(y);
    }
    Row row = RatioRow("In-process SNMPv3 GET, engine known (authPriv, SHA-256/AES)",
                       "v3 exchange to the v3 snmpd", "v1 exchange to the v1 snmpd", v3_times,
                       v1_times, 1.2);
    row.runs *= kV3Batch;
    rows.push_back(row);
  }

  // Cancel watchers once their GETs have ended: GETs with cancel flag 0
  // whose files never grow leave nothing behind.
  if (wanted("watchers")) {
    bench::TempDir dir("helper-bench-watch");
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    helper::ConnectOptions connect;
    connect.service_program = service;
    int made = 0;
    pid_t pid = -1;
    double idle_share = 0;
    {
      KeptConnection connection(connect);
      std::string reply, error;
      if (!connection.call(Method::kIsFilePathWritable, probe, &reply, &error)) {
        return on_exit(), Fail("watcher service: " + error);
      }
      pid = ServicePid(dir.path());
    }
    // The service alone, before any watcher, for comparison: its main thread
    // and the connection thread it keeps ready.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long idle_threads = ReadProc(pid).threads;
    idle_share = CpuShare(pid, 3);
    const std::string files = dir.path() + "/cancel";
    ::mkdir(files.c_str(), 0700);
    {
      KeptConnection connection(connect);
      const auto deadline = Clock::now() + std::chrono::seconds(120);
      std::string reply, error;
      for (; made < o.watchers && Clock::now() < deadline; ++made) {
        const std::string request = SnmpRequest("0", files + "/" + std::to_string(made));
        if (!connection.call(Method::kPdeSnmpGet, request, &reply, &error) ||
            reply != "TRUE:uResult.integer=-42") {
          StopService(dir.path());
          return on_exit(), Fail("GET with a watcher failed: " + error + reply);
        }
      }
    }
    // Let the connection thread end before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long threads = ReadProc(pid).threads;
    const long watches = KernelWatches(pid);
    const double share = CpuShare(pid, 5);
    StopService(dir.path());
    ::setenv("XDG_RUNTIME_DIR", warm_dir.path().c_str(), 1);

    Row row;
    row.title = "Cancel watchers after their GETs ended";
    row.ours_label = std::to_string(made) + " GETs ended";
    row.theirs_label = "limits";
    // The threads and kernel watches the ended GETs left the idle service.
    const long added = threads - idle_threads;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%ld kernel watches, %ld thread%s (service %ld), %.2f %% of a core",
                  watches, added, added == 1 ? "" : "s", threads, share * 100);
    row.ours_text = buf;
    row.theirs_text = "0 watches, 2 threads, 1 % of a core";
    row.ratio = share / 0.01;
    row.limit = 1.0;
    row.met = made == o.watchers && watches == 0 && added <= 2 && share < 0.01;
    row.target_text = "≤ 1× (both)";
    row.runs = made;
    rows.push_back(row);
    std::snprintf(buf, sizeof buf, "%.2f %%", idle_share * 100);
    notes.push_back("Watcher row: the ratio is the CPU share over 5 s divided by 1 %; the same "
                    "service with no watcher used " + std::string(buf) + " of a core over 3 s.");
  }

  // The waiting service with 128 GETs running, each watching its cancel
  // file, behind a symbolic link or plain, each kind in a service of its own,
  // after 1,872 more such GETs have ended. Each GET asks an address that never
  // answers. At most 128 calls run at once, so the last 128 GETs wait a
  // minute and stay running on open connections while the CPU is read (a GET
  // whose caller hangs up ends at once); the ones before waited 1 ms and
  // ended, and their watches with them.
  if (wanted("pending")) {
    constexpr int kWatchers = 2000, kRunning = 128, kSeconds = 5;
    const char* silent = std::getenv("HELPER_LAB_SILENT");
    if (silent == nullptr || *silent == '\0') return on_exit(), Fail("HELPER_LAB_SILENT is not set");
    for (const bool linked : {true, false}) {
      bench::TempDir dir("helper-bench-pending");
      if (!dir.ok()) return on_exit(), Fail("cannot make a runtime directory");
      ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
      const std::string targets = dir.path() + "/targets";
      ::mkdir(targets.c_str(), 0700);
      // The cancel file of GET `i`: a link to an empty file, or a plain file
      // the service makes.
      const auto cancel_file = [&](int i) {
        const std::string n = std::to_string(i);
        if (!linked) return dir.path() + "/plain-" + n;
        const std::string target = targets + "/" + n;
        const std::string link = dir.path() + "/link-" + n;
        { std::ofstream(target) << ""; }
        return ::symlink(target.c_str(), link.c_str()) == 0 ? link : std::string();
      };
      const auto stop = [&] {
        StopService(dir.path());
        ::setenv("XDG_RUNTIME_DIR", warm_dir.path().c_str(), 1);
      };
      helper::ConnectOptions connect;
      connect.service_program = service;
      pid_t pid = -1;
      {
        KeptConnection connection(connect);
        std::string reply, error;
        for (int i = 0; i < kWatchers - kRunning; ++i) {
          const std::string file = cancel_file(i);
          if (file.empty() ||
              !connection.call(Method::kPdeSnmpGet, SnmpRequest("0", file, silent, "1"), &reply,
                               &error) ||
              reply != "FALSE:rtn_ExitValue=-9780") {
            stop();
            return on_exit(), Fail("GET to the silent address: " + error + reply);
          }
        }
        pid = ServicePid(dir.path());
      }
      std::vector<helper::UniqueFd> running;
      const std::string selector(helper::SelectorOf(Method::kPdeSnmpGet));
      for (int i = kWatchers - kRunning; i < kWatchers; ++i) {
        helper::UniqueFd fd;
        std::string error;
        const std::string file = cancel_file(i);
        if (file.empty() || !helper::ConnectToService(helper::kServiceName, &fd, &error, connect) ||
            !helper::frame::Write(fd.get(), helper::frame::EncodeCall(
                                                selector, SnmpRequest("0", file, silent, "60000")))) {
          stop();
          return on_exit(), Fail("pending GET: " + error);
        }
        running.push_back(std::move(fd));
      }
      const long long before = SettledTicks(pid);
      const long threads = ReadProc(pid).threads;
      std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
      const long long after = ReadProc(pid).cpu_ticks;
      const bool pending = std::all_of(running.begin(), running.end(),
                                       [](const helper::UniqueFd& fd) { return StillPending(fd.get()); });
      running.clear();
      stop();
      if (pid <= 1 || before < 0 || after < 0) return on_exit(), Fail("pending GETs: no /proc figures");

      const double seconds =
          static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
      Row row;
      row.title = "Idle CPU, " + std::to_string(kRunning) + " running GETs' cancel watchers, " +
                  (linked ? "cancel files behind links" : "plain cancel files");
      row.ours_label = "CPU in 5 s; " + std::to_string(kRunning) + " GETs still running, " +
                       std::to_string(kWatchers - kRunning) + " ended";
      char buf[96];
      std::snprintf(buf, sizeof buf, "%.2f s (service %ld threads)%s", seconds, threads,
                    pending ? "" : ", a GET ended early");
      row.ours_text = buf;
      row.theirs_label = "limit";
      row.theirs_text = "0.1 s";
      row.ratio = seconds / 0.1;
      row.limit = 1.0;
      row.met = pending && seconds < 0.1;
      row.target_text = "< 1×";
      row.runs = 1;
      rows.push_back(row);
    }
    const long tick_ms = 1000 / std::max(1L, ::sysconf(_SC_CLK_TCK));
    notes.push_back("Running-watcher rows: the GETs ask an address in the lab that never answers; "
                    "the CPU is the service's utime + stime over 5 s (in clock ticks of " +
                    std::to_string(tick_ms) + " ms), once it spent none for 0.5 s; the ratio is "
                    "that over 0.1 s.");
  }

  // A call while other connections are held open without calls, beside the
  // same call with none held: held connections cost the waiting threads a little
  // attention, never a caller's wait. The held ones are made anew for each
  // batch, well within the service's limits on them.
  if (wanted("held")) {
    constexpr int kIdle = 300, kHalfSent = 100, kBound = 10, kCallBatch = 100;
    helper::ConnectOptions connect;
    connect.service_program = service;
    CallBound bound;
    connect.abandon_fd = bound.fd();
    const auto one_call = [&] {
      std::string reply, error;
      return helper::CallService(helper::kServiceName, "isFilePathWritable_XPC:reply:", probe,
                                 &reply, &error, connect) &&
             reply == "TRUE";
    };
    const bench::Command client_call{{"timeout", std::to_string(kBound), client,
                                      "IsFilePathWritable_XPC", probe},
                                     warm_env};
    std::vector<double> held_ns, none_ns, client_held_ns, client_none_ns;
    bool answered = true;
    for (int i = -1; i < o.rounds && answered; ++i) {
      for (const bool hold : {i % 2 == 0, i % 2 != 0}) {
        std::vector<helper::UniqueFd> held;
        if (hold) {
          held = HoldConnections(kIdle, kHalfSent);
          if (held.size() != kIdle + kHalfSent) return on_exit(), Fail("could not hold connections");
          std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the service has taken them
        }
        bound.Arm(kBound);
        const double call = TimeBatch(kCallBatch, one_call);
        bound.Arm(0);
        const double by_client = call < 0 ? -1 : bench::RunTimed(client_call);
        if (call < 0 || by_client < 0) {
          answered = false;
          break;
        }
        if (i < 0) continue;  // warm-up
        (hold ? held_ns : none_ns).push_back(call);
        (hold ? client_held_ns : client_none_ns).push_back(by_client);
      }
    }
    const std::string title = "Call with " + std::to_string(kIdle + kHalfSent) + " held connections";
    if (!answered) {
      Row row;
      row.title = title;
      row.ours_label = "one-shot call, 300 idle + 100 half-sent held";
      row.theirs_label = "none held";
      row.ours_text = "no answer within " + std::to_string(kBound) + " s";
      row.limit = 1.2;
      row.met = false;
      row.target_text = "≤ 1.2×";
      rows.push_back(row);
    } else {
      Row row = RatioRow(title, "one-shot `CallService`, 300 idle + 100 half-sent held",
                         "the same, none held", held_ns, none_ns, 1.2);
      row.runs *= kCallBatch;
      rows.push_back(row);
      rows.push_back(RatioRow("helper-client call with " + std::to_string(kIdle + kHalfSent) +
                                  " held connections",
                              "`helper-client IsFilePathWritable_XPC`, 300 idle + 100 half-sent held",
                              "the same, none held", client_held_ns, client_none_ns, 0));
    }
  }

  // The idle service: after a call of each kind that leaves a thread behind
  // (a connection, a cancel watcher that fired, an address lookup), it must
  // sleep until the next connection or its idle-exit deadline.
  if (wanted("idle")) {
    bench::TempDir dir("helper-bench-idle");
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    helper::ConnectOptions connect;
    connect.service_program = service;
    const std::string cancel = dir.path() + "/idle.cancel";
    pid_t pid = -1;
    {
      KeptConnection connection(connect);
      std::string reply, error;
      const bool ok =
          connection.call(Method::kPdeSnmpGet, SnmpRequest("0", cancel), &reply, &error) &&
          connection.call(Method::kCancelFileWrite, cancel, &reply, &error) &&
          connection.call(Method::kPdeGetIpAddress, "LabPrinter._ipp._tcp.local", &reply, &error);
      pid = ServicePid(dir.path());
      if (!ok || pid <= 1) {
        StopService(dir.path());
        return on_exit(), Fail("idle service: " + error + reply);
      }
    }
    // The watcher fires within its poll interval; the connection thread ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    constexpr int kSeconds = 5;
    const long long before = ContextSwitches(pid);
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const long long after = ContextSwitches(pid);
    const long threads = ReadProc(pid).threads;
    StopService(dir.path());
    ::setenv("XDG_RUNTIME_DIR", warm_dir.path().c_str(), 1);
    if (before < 0 || after < 0) return on_exit(), Fail("idle service: no /proc figures");

    Row row;
    row.title = "Idle service wakeups";
    row.ours_label = "context switches in 5 s";
    row.theirs_label = "limit";
    char buf[128];
    std::snprintf(buf, sizeof buf, "%lld (%ld threads)", after - before, threads);
    row.ours_text = buf;
    row.theirs_text = "2";
    row.ratio = static_cast<double>(after - before) / 2.0;
    row.limit = 1.0;
    row.met = after - before <= 2;
    row.target_text = "≤ 1×";
    row.runs = 1;
    rows.push_back(row);
  }

  on_exit();
  PrintTable(rows);
  notes.push_back("Ratio: median of ours / median of theirs over alternating runs; below 1 "
                  "means ours is faster.");
  if (!o.markdown.empty() && !WriteMarkdown(o.markdown, rows, notes)) return Fail(o.markdown);
  if (!o.data.empty() && !WriteData(o.data, rows)) return Fail(o.data);
  return 0;
}
