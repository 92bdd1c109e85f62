#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

namespace helper::test {

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/helper-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env, int timeout_s) {
  RunResult result;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_streams = 2;
  bool killed = false;
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (pollfd& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open_streams;
      } else {
        (p.fd == out_pipe[0] ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (pollfd& p : fds) if (p.fd >= 0) ::close(p.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!killed && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

std::string ServicePath() { return HELPER_SERVICE_PATH; }
std::string ClientPath() { return HELPER_CLIENT_PATH; }

bool InLab() {
  const char* lab = std::getenv("HELPER_LAB");
  return lab && std::string(lab) == "1";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string StatusField(pid_t pid, const std::string& name) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":\t", 0) == 0) return line.substr(name.size() + 2);
  }
  return "";
}

int WaitExit(pid_t pid, std::chrono::milliseconds guard) {
  const auto give_up = std::chrono::steady_clock::now() + guard;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds guard) {
  const auto give_up = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

std::set<pid_t> ServicesOf(const std::string& runtime_dir) {
  std::set<pid_t> pids;
  const std::string needle = "XDG_RUNTIME_DIR=" + runtime_dir + '\0';
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command != "helper-service") continue;
    if (ReadFile(entry.path() / "environ").find(needle) != std::string::npos) {
      pids.insert(std::stoi(name));
    }
  }
  return pids;
}

size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

size_t InotifyWatchesOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  size_t n = 0;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(e.path(), unreadable) != "anon_inode:inotify") continue;
    std::istringstream info(ReadFile(proc + "/fdinfo/" + e.path().filename().string()));
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("inotify wd:")) ++n;
    }
  }
  return n;
}

size_t CountThreadsSettled() {
  std::thread([] {}).join();
  return CountEntries("/proc/self/task");
}

std::vector<std::string> SanitizerEnvironmentFor(const std::string& reports,
                                                 const std::string& scratch) {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* options = std::getenv(name);
    if (options == nullptr) continue;
    std::string value = options;
    if (const size_t at = value.find("log_path="); at != std::string::npos) {
      value.replace(at, value.find(':', at) - at, "log_path=" + reports + "/" + name);
    }
    if (const size_t at = value.find("suppressions="); at != std::string::npos) {
      const size_t from = at + std::string_view("suppressions=").size();
      const std::string copy = scratch + "/" + name + ".supp";
      WriteFile(copy, ReadFile(value.substr(from, value.find(':', from) - from)));
      ::chmod(copy.c_str(), 0644);
      value.replace(from, value.find(':', from) - from, copy);
    }
    env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

std::vector<std::string> SanitizerBindsForSandbox() {
  std::vector<std::string> args;
  const auto value_of = [](const std::string& options, std::string_view key) {
    const size_t at = options.find(key);
    if (at == std::string::npos) return std::string();
    const size_t from = at + key.size();
    return options.substr(from, options.find(':', from) - from);
  };
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* options = std::getenv(name);
    if (options == nullptr) continue;
    const std::string log = value_of(options, "log_path=");
    const std::string reports = log.substr(0, log.rfind('/'));
    if (!reports.empty() && reports != log) {
      args.insert(args.end(), {"--bind", reports, reports});
    }
    const std::string suppressions = value_of(options, "suppressions=");
    if (!suppressions.empty()) args.insert(args.end(), {"--ro-bind", suppressions, suppressions});
  }
  return args;
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string DecodeHexLine(const std::string& out) {
  if (out.empty() || out.back() != '\n' || out.size() % 2 != 1) return "";
  std::string text;
  for (size_t i = 0; i + 1 < out.size(); i += 2) {
    const int high = HexDigit(out[i]);
    const int low = HexDigit(out[i + 1]);
    if (high < 0 || low < 0) return "";
    text.push_back(static_cast<char>(high * 16 + low));
  }
  return text;
}

}  // namespace helper::test
