#include "client/self_check.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "common/operation_words.h"
#include "common/status_request.h"
#include "platform/sandbox.h"
#include "platform/socket_path.h"
#include "platform/transport_client.h"

namespace helper {

namespace {

constexpr char kSystemBus[] = "/run/dbus/system_bus_socket";
constexpr char kAvahiSocket[] = "/run/avahi-daemon/socket";
// The probe's wait for 127.0.0.1, generous for a loaded machine.
constexpr char kProbeWaitMs[] = "2000";

class Report {
 public:
  explicit Report(std::FILE* out) : out_(out) {}
  // Each line is flushed at once: a check may start the service, and a
  // forked child must not carry unwritten lines along.
  void Ok(const std::string& what) {
    std::fprintf(out_, "ok: %s\n", what.c_str());
    std::fflush(out_);
  }
  void Problem(const std::string& what, const std::string& fix) {
    std::fprintf(out_, "PROBLEM: %s; fix: %s\n", what.c_str(), fix.c_str());
    std::fflush(out_);
    all_well_ = false;
  }
  bool all_well() const { return all_well_; }

 private:
  std::FILE* out_;
  bool all_well_ = true;
};

// 0 on success, else the errno of the failed connect.
int ConnectUnix(const std::string& path, UniqueFd* fd) {
  sockaddr_un addr;
  if (!FillSocketAddress(path, &addr)) return ENAMETOOLONG;
  fd->reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!*fd) return errno;
  if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return errno;
  return 0;
}

// True when the file's capability attribute grants CAP_NET_RAW as permitted.
bool HoldsNetRaw(const std::string& program) {
  uint8_t data[sizeof(vfs_ns_cap_data)];
  const ssize_t n = ::getxattr(program.c_str(), "security.capability", data, sizeof data);
  // Little-endian words: magic and revision, then the low permitted word.
  if (n < 8) return false;
  const uint32_t permitted_low = data[4] | data[5] << 8 | data[6] << 16 | uint32_t{data[7]} << 24;
  return (permitted_low >> CAP_NET_RAW) & 1;
}

bool DatagramIcmpAllowed() {
  return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP)).valid();
}

// "LOW HIGH" with the kernel's tab made a space. Read with plain calls: the
// stream library would double the size of the static client.
std::string PingGroupRange() {
  const UniqueFd fd(::open("/proc/sys/net/ipv4/ping_group_range", O_RDONLY | O_CLOEXEC));
  char text[64];
  const ssize_t n = fd ? ::read(fd.get(), text, sizeof text) : -1;
  if (n <= 0) return "unknown";
  std::string range(text, static_cast<size_t>(n));
  while (!range.empty() && range.back() == '\n') range.pop_back();
  for (char& c : range) {
    if (c == '\t') c = ' ';
  }
  return range;
}

// One call through a connection of its own; false with the reason.
bool Call(const SelfCheckPlace& place, Method method, std::string_view address, std::string* reply,
          std::string* error) {
  const std::string_view words[] = {address, kProbeWaitMs};
  return CallService(kServiceName, SelectorOf(method), BuildRequestFromWords(method, words), reply,
                     error, place.connect);
}

// The running service's own status; false with the reason.
bool AskStatus(const SelfCheckPlace& place, ServiceStatus* status, std::string* error) {
  std::string reply;
  if (!CallService(kServiceName, kStatusSelector, std::nullopt, &reply, error, place.connect)) {
    return false;
  }
  std::optional<ServiceStatus> parsed = ParseServiceStatus(reply);
  if (!parsed) {
    *error = "its status reply is not one this helper-client reads";
    return false;
  }
  *status = std::move(*parsed);
  return true;
}

std::string SystemBusPath() {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  constexpr std::string_view kUnixPath = "unix:path=";
  if (address != nullptr && std::string_view(address).starts_with(kUnixPath)) {
    const std::string_view rest = std::string_view(address).substr(kUnixPath.size());
    return std::string(rest.substr(0, rest.find_first_of(",;")));
  }
  return kSystemBus;
}

// The bus answers when it accepts our credentials: its "OK" line, not just
// a socket file that something once left behind.
bool BusAnswers(const std::string& path, std::string* why) {
  UniqueFd bus;
  if (const int failure = ConnectUnix(path, &bus); failure != 0) {
    *why = path + ": " + std::strerror(failure);
    return false;
  }
  char uid_hex[32] = "";
  const std::string uid = std::to_string(::getuid());
  for (size_t i = 0; i < uid.size() && 2 * i + 2 < sizeof uid_hex; ++i) {
    std::snprintf(uid_hex + 2 * i, 3, "%02x", static_cast<unsigned char>(uid[i]));
  }
  const std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " + uid_hex + "\r\n";
  timeval limit{2, 0};
  ::setsockopt(bus.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char answer[128];
  ssize_t n = -1;
  if (::send(bus.get(), hello.data(), hello.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(hello.size())) {
    n = ::recv(bus.get(), answer, sizeof answer - 1, 0);
  }
  if (n >= 3 && std::string_view(answer, 3) == "OK ") return true;
  *why = path + ": no answer to the bus handshake";
  return false;
}

// The place the client connects to: inside a sandbox only the runtime
// directory that the sandbox shows the host's socket in.
bool ResolvePlace(const SelfCheckPlace& place, SocketPaths* paths, std::string* error) {
  if (place.sandboxed) return ResolveSandboxSocket(kServiceName, place.connect.root, paths, error);
  return ResolveSocketPaths(kServiceName, paths, error);
}

void CheckSocketDirectory(Report* report, const SelfCheckPlace& place) {
  SocketPaths paths;
  std::string error;
  if (ResolvePlace(place, &paths, &error)) {
    report->Ok("socket directory " + paths.directory);
  } else {
    report->Problem("socket directory: " + error,
                    "make one of the places named a directory of yours that only you can "
                    "use (mode 0700), or remove what is in the way; helper-service(8) gives "
                    "the order");
  }
}

std::string CheckServiceProgram(Report* report) {
  const std::string program = FindServiceProgram();
  if (program.empty()) {
    report->Problem("helper-service not found beside helper-client or in ../libexec/",
                    "install helper-service into the libexec directory of helper-client's prefix");
  } else {
    report->Ok("service program " + program);
  }
  return program;
}

bool CheckServiceAnswers(Report* report, const SelfCheckPlace& place) {
  std::string reply, error;
  // An echo probe without an address answers at once and sends nothing.
  if (Call(place, Method::kSendEchoAndRecvReply, "", &reply, &error)) {
    report->Ok("the service starts and answers");
    return true;
  }
  report->Problem("the service does not answer: " + error,
                  "see the checks above, and helper-service(8)");
  return false;
}

void CheckIcmp(Report* report, const SelfCheckPlace& place, const std::string& program,
               bool service_answers) {
  const bool datagram = DatagramIcmpAllowed();
  const bool capability = !program.empty() && HoldsNetRaw(program);
  const std::string means =
      datagram     ? "the datagram socket (net.ipv4.ping_group_range " + PingGroupRange() + ")"
      : capability ? "cap_net_raw on " + program
      : ::geteuid() == 0 ? std::string("root's raw socket")
                         : std::string();
  // The whole way, as root (sudo may not be installed): setcap comes with
  // libcap2-bin, and the package sets the capability when reconfigured.
  const std::string fix = "as root: apt install libcap2-bin, then dpkg-reconfigure printer-helper "
                          "(the Debian package) or setcap cap_net_raw+p " +
                          (program.empty() ? std::string("helper-service") : program) +
                          "; or widen net.ipv4.ping_group_range (now " + PingGroupRange() +
                          ") to include your group";
  if (!service_answers) {
    if (means.empty()) {
      report->Problem("ICMP probes cannot work: no datagram socket and no cap_net_raw", fix);
    } else {
      report->Ok("ICMP probes can work, through " + means + " (not tried: no service)");
    }
    return;
  }
  std::string reply, error;
  if (!Call(place, Method::kSendEchoAndRecvReply, "127.0.0.1", &reply, &error)) {
    report->Problem("ICMP probe of 127.0.0.1: " + error, "see helper-service(8)");
  } else if (reply == "TRUE") {
    report->Ok("ICMP probe of 127.0.0.1 answered" + (means.empty() ? "" : ", through " + means));
  } else if (means.empty()) {
    report->Problem("ICMP probes answer FALSE: no datagram socket and no cap_net_raw", fix);
  } else {
    report->Problem("ICMP probe of 127.0.0.1 got no reply, although " + means + " is there",
                    "check that the firewall and net.ipv4.icmp_echo_ignore_all let "
                    "loopback pings through");
  }
}

constexpr Daemon kDbus = {"dbus", "/usr/bin/dbus-daemon", "dbus-daemon --system"};
constexpr Daemon kAvahi = {"avahi-daemon", "/usr/sbin/avahi-daemon", "avahi-daemon --daemonize"};

std::string FixFor(const Daemon& daemon) {
  DaemonFacts facts;
  facts.installed = ::access(daemon.program, X_OK) == 0;
  // How sd_booted() tells.
  facts.systemd = ::access("/run/systemd/system", F_OK) == 0;
  facts.init_script = ::access(("/etc/init.d/" + std::string(daemon.name)).c_str(), X_OK) == 0;
  return DaemonFix(daemon, facts);
}

void CheckBusAndAvahi(Report* report) {
  std::string why;
  const std::string bus = SystemBusPath();
  if (BusAnswers(bus, &why)) {
    report->Ok("system bus " + bus);
  } else {
    report->Problem("system bus does not answer (" + why + "): printer names cannot be resolved",
                    FixFor(kDbus));
  }
  UniqueFd avahi;
  if (const int failure = ConnectUnix(kAvahiSocket, &avahi); failure == 0) {
    report->Ok("avahi-daemon runs");
  } else {
    report->Problem(std::string("avahi-daemon does not answer (") + kAvahiSocket + ": " +
                        std::strerror(failure) + "): printer names cannot be resolved",
                    FixFor(kAvahi));
  }
}

constexpr char kNetworkOperations[] =
    "the SNMP GET, the ICMP probe, Wake-on-LAN and the DNS-SD lookup";

// What the service may do for a caller it does not serve as its own.
void CheckCallerView(Report* report, const ServiceStatus& status) {
  if (status.sees_host_files) {
    report->Ok("this caller sees the service's own files: paths are opened as there");
  } else {
    report->Ok("paths are opened in this sandbox's own view: what it does not show does not "
               "exist for a call, and what it shows read-only stays read-only");
  }
  if (status.shares_network) {
    report->Ok(std::string("this caller shares the service's network: ") + kNetworkOperations +
               " work for it");
  } else {
    report->Problem(std::string("this sandbox does not share the service's network, so ") +
                        kNetworkOperations +
                        " are turned off for it (they answer -9780, FALSE, -1 and FALSE, and "
                        "send nothing)",
                    "give the application the network (Flatpak: --share=network, e.g. flatpak "
                    "override --user --share=network APP-ID)");
  }
}

// Each settings file the service reads for a GET, in the order it asks
// them, as that service judged it just now: the service's own environment
// names the user's file, not this shell's.
void CheckSnmpSettings(Report* report, const ServiceStatus& status) {
  for (const StatusFile& file : status.files) {
    switch (file.state) {
      case StatusFile::State::kAbsent:
        report->Ok("SNMP settings " + file.path + ": none (" + file.detail + ")");
        break;
      case StatusFile::State::kUsed:
        report->Ok("SNMP settings " + file.path + ": read, " + file.detail +
                   (file.detail == "1" ? " section" : " sections"));
        break;
      case StatusFile::State::kRefused:
        report->Problem("SNMP settings refused, every GET answers -9780: " + file.detail,
                        "mend the file as printer-helper-snmp.conf(5) says, or remove it");
        break;
    }
  }
}

void ShowFailures(std::FILE* out, const ServiceStatus& status) {
  for (const StatusFailure& failure : status.failures) {
    const std::string as =
        failure.user.empty() ? std::string() : " as user \"" + failure.user + "\"";
    std::fprintf(out, "failed: %s, SNMP GET from %s%s: %s\n", failure.time.c_str(),
                 failure.printer.c_str(), as.c_str(), failure.reason.c_str());
  }
  std::fflush(out);
}

void CheckStatus(Report* report, std::FILE* out, const ServiceStatus& status, bool sandboxed) {
  const bool own = status.sees_host_files && status.shares_network;
  if (sandboxed || !own) CheckCallerView(report, status);
  if (!own) return;
  CheckSnmpSettings(report, status);
  ShowFailures(out, status);
}

// Inside a sandbox the service is the host's: the app reaches it through
// the socket it was given, which the host's systemd socket unit serves.
void CheckSandbox(Report* report, std::FILE* out, const SelfCheckPlace& place) {
  ServiceStatus status;
  std::string error;
  if (!AskStatus(place, &status, &error)) {
    SocketPaths paths;
    std::string where;
    struct stat st;
    const std::string name = SocketFileName(kServiceName);
    const std::string both =
        "on the host: systemctl --user enable --now printer-helper.socket; and give the "
        "application the socket: --filesystem=xdg-run/" + name +
        " (e.g. flatpak override --user --filesystem=xdg-run/" + name + " APP-ID)";
    if (!ResolvePlace(place, &paths, &where)) {
      report->Problem("the host's service cannot be reached: " + where, both);
    } else if (::lstat(paths.socket.c_str(), &st) != 0) {
      report->Problem("the host's service cannot be reached: no socket " + paths.socket +
                          " in this sandbox",
                      both);
    } else {
      report->Problem("the host's service does not answer at " + paths.socket,
                      "on the host: systemctl --user enable --now printer-helper.socket");
    }
    return;
  }
  report->Ok("the host's service answers");
  CheckStatus(report, out, status, true);
  if (!status.shares_network) return;
  std::string reply;
  if (!Call(place, Method::kSendEchoAndRecvReply, "127.0.0.1", &reply, &error)) {
    report->Problem("ICMP probe of 127.0.0.1: " + error, "see helper-service(8)");
  } else if (reply == "TRUE") {
    report->Ok("ICMP probe of 127.0.0.1 answered");
  } else {
    report->Problem("ICMP probe of 127.0.0.1 got no reply",
                    "run helper-client --self-check on the host, where the service runs");
  }
}

}  // namespace

bool ReportServiceStatus(std::FILE* out, const ServiceStatus& status, bool sandboxed) {
  Report report(out);
  CheckStatus(&report, out, status, sandboxed);
  return report.all_well();
}

std::string DaemonFix(const Daemon& daemon, const DaemonFacts& facts) {
  const std::string name = daemon.name;
  // A package brings its init script along.
  const std::string start = facts.systemd ? "systemctl start " + name
                            : facts.init_script || !facts.installed
                                ? "/etc/init.d/" + name + " start"
                                : std::string(daemon.run) + " (systemd does not run here)";
  if (facts.installed) return "as root: " + start;
  return "as root: apt install " + name + ", then " + start;
}

SelfCheckPlace ThisPlace() {
  SelfCheckPlace place;
  place.sandboxed = InsideSandbox(place.connect.root);
  place.connect.autostart = !place.sandboxed;
  return place;
}

int RunSelfCheck(std::FILE* out, const SelfCheckPlace& place) {
  Report report(out);
  CheckSocketDirectory(&report, place);
  if (place.sandboxed) {
    CheckSandbox(&report, out, place);
    return report.all_well() ? 0 : 1;
  }
  const std::string program = CheckServiceProgram(&report);
  const bool answers = CheckServiceAnswers(&report, place);
  CheckIcmp(&report, place, program, answers);
  CheckBusAndAvahi(&report);
  if (answers) {
    ServiceStatus status;
    std::string error;
    if (AskStatus(place, &status, &error)) {
      CheckStatus(&report, out, status, false);
    } else {
      report.Problem("the service gives no status: " + error,
                     "a helper-service of an older version may still run: it ends after a "
                     "minute without calls; try again then");
    }
  }
  return report.all_well() ? 0 : 1;
}

}  // namespace helper
