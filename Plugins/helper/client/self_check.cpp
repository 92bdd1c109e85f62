#include "client/self_check.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "XPCService/snmp_settings_file.h"
#include "base/unique_fd.h"
#include "common/operation_words.h"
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
bool Call(Method method, std::string_view address, std::string* reply, std::string* error) {
  const std::string_view words[] = {address, kProbeWaitMs};
  return CallService(kServiceName, SelectorOf(method), BuildRequestFromWords(method, words), reply,
                     error);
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

void CheckSocketDirectory(Report* report) {
  SocketPaths paths;
  std::string error;
  if (ResolveSocketPaths(kServiceName, &paths, &error)) {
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

bool CheckServiceAnswers(Report* report) {
  std::string reply, error;
  // An echo probe without an address answers at once and sends nothing.
  if (Call(Method::kSendEchoAndRecvReply, "", &reply, &error)) {
    report->Ok("the service starts and answers");
    return true;
  }
  report->Problem("the service does not answer: " + error,
                  "see the checks above, and helper-service(8)");
  return false;
}

void CheckIcmp(Report* report, const std::string& program, bool service_answers) {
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
  if (!Call(Method::kSendEchoAndRecvReply, "127.0.0.1", &reply, &error)) {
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

// Each settings file the service reads for a GET, in the order it asks
// them. The service runs as this user and was started from this
// environment, so it judges the files as they are judged here.
void CheckSnmpSettings(Report* report, const snmp_settings::SettingsPaths& paths) {
  using snmp_settings::FileRole;
  using snmp_settings::SettingsFile;
  const struct {
    const std::string& path;
    FileRole role;
    uid_t owner;
  } files[] = {{paths.user, FileRole::kUser, paths.user_uid},
               {paths.administrator, FileRole::kAdministrator, paths.administrator_uid}};
  for (const auto& f : files) {
    if (f.path.empty()) continue;
    const SettingsFile file = snmp_settings::ReadSettingsFile(f.path, f.role, f.owner);
    switch (file.state) {
      case SettingsFile::State::kAbsent:
        report->Ok("SNMP settings " + f.path + ": none (" + file.reason + ")");
        break;
      case SettingsFile::State::kUsed:
        report->Ok("SNMP settings " + f.path + ": read, " + std::to_string(file.sections.size()) +
                   (file.sections.size() == 1 ? " section" : " sections"));
        break;
      case SettingsFile::State::kRefused:
        report->Problem("SNMP settings refused, every GET answers -9780: " + file.reason,
                        "mend the file as printer-helper-snmp.conf(5) says, or remove it");
        break;
    }
  }
}

}  // namespace

bool CheckSnmpSettingsFiles(std::FILE* out, const snmp_settings::SettingsPaths& paths) {
  Report report(out);
  CheckSnmpSettings(&report, paths);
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

int RunSelfCheck(std::FILE* out) {
  Report report(out);
  CheckSocketDirectory(&report);
  const std::string program = CheckServiceProgram(&report);
  const bool answers = CheckServiceAnswers(&report);
  CheckIcmp(&report, program, answers);
  CheckBusAndAvahi(&report);
  CheckSnmpSettings(&report, snmp_settings::DefaultSettingsPaths());
  return report.all_well() ? 0 : 1;
}

}  // namespace helper
