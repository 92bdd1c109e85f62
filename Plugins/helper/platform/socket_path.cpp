#include "platform/socket_path.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace helper {

bool FillSocketAddress(std::string_view path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

bool CheckPrivateDirectory(const std::string& dir, unsigned uid, std::string* error) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    *error = dir + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = dir + ": not a directory";
    return false;
  }
  if (st.st_uid != uid) {
    *error = dir + ": owned by another user";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    *error = dir + ": group or other users have access (mode must be 0700)";
    return false;
  }
  return true;
}

bool ResolveSocketPaths(std::string_view service_name, SocketPaths* paths, std::string* error) {
  const unsigned uid = ::geteuid();
  const std::string name(service_name);
  std::string ignored;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && CheckPrivateDirectory(runtime, uid, &ignored)) {
    paths->directory = runtime;
  } else {
    paths->directory = "/tmp/" + name + "-" + std::to_string(uid);
    if (::mkdir(paths->directory.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = paths->directory + ": " + std::strerror(errno);
      return false;
    }
    if (!CheckPrivateDirectory(paths->directory, uid, error)) return false;
  }
  paths->socket = paths->directory + "/" + name + ".sock";
  paths->lock = paths->directory + "/" + name + ".lock";
  if (paths->socket.size() >= sizeof(sockaddr_un::sun_path)) {
    *error = paths->socket + ": socket path too long";
    return false;
  }
  return true;
}

}  // namespace helper
