// SPDX-License-Identifier: MIT
#include "platform/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

namespace helper {

namespace {

std::string Below(const std::string& root, const std::string& path) {
  if (root.empty() || root == "/") return path;
  return (root.back() == '/' ? root.substr(0, root.size() - 1) : root) + path;
}

}  // namespace

bool InsideSandbox(const std::string& root) {
  struct stat st;
  return ::lstat(Below(root, "/.flatpak-info").c_str(), &st) == 0;
}

bool ResolveSandboxSocket(std::string_view service_name, const std::string& root,
                          SocketPaths* paths, std::string* error) {
  const std::string dir = Below(root, "/run/user/" + std::to_string(::geteuid()));
  std::string reason;
  if (!CheckPrivateDirectory(dir, ::geteuid(), &reason)) {
    *error = "inside a sandbox, the service's socket is looked for in " + reason;
    return false;
  }
  const std::string name(service_name);
  paths->directory = dir;
  paths->socket = dir + "/" + SocketFileName(name);
  paths->lock = dir + "/" + name + ".lock";
  return true;
}

std::string SandboxAdvice(std::string_view service_name) {
  return "a sandboxed application calls the host's helper-service and never starts one: "
         "on the host, run 'systemctl --user enable --now printer-helper.socket', and give "
         "the application --filesystem=xdg-run/" +
         SocketFileName(service_name);
}

}  // namespace helper
