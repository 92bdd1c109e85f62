#include "platform/socket_path.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace helper {

bool FillSocketAddress(std::string_view path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

std::string SocketFileName(std::string_view service_name) {
  return std::string(service_name) + ".sock";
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

namespace {

// A directory of ours that nobody else may change: owned by `uid`, no write
// access for group or others. Links are followed (a home directory may be
// reached through one), since only its owner could have put them there.
bool OwnedAndUnshared(const std::string& dir, unsigned uid, std::string* error) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    *error = dir + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 022) != 0) {
    *error = dir + ": not a directory of this user's that only it may change";
    return false;
  }
  return true;
}

// The private directory `dir`, made 0700 first when `create` and it is not
// there, as the place of the socket; false, with the reason added to
// `passed`, when it is not private to `uid` or its socket path would not fit.
bool TakePlace(const std::string& dir, bool create, unsigned uid, const std::string& name,
               SocketPaths* paths, std::vector<std::string>* passed) {
  std::string reason;
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    passed->push_back(dir + ": " + std::strerror(errno));
    return false;
  }
  if (!CheckPrivateDirectory(dir, uid, &reason)) {
    passed->push_back(reason);
    return false;
  }
  const std::string socket = dir + "/" + SocketFileName(name);
  if (socket.size() >= sizeof(sockaddr_un::sun_path)) {
    passed->push_back(socket + ": socket path too long");
    return false;
  }
  paths->directory = dir;
  paths->socket = socket;
  paths->lock = dir + "/" + name + ".lock";
  return true;
}

// $HOME/.cache, made 0700 when it is not there, when both are the user's
// alone to change; false, with the reason added to `passed`, otherwise.
bool HomeCache(unsigned uid, std::string* cache, std::vector<std::string>* passed) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return false;
  *cache = std::string(home) + "/.cache";
  std::string reason;
  if (!OwnedAndUnshared(home, uid, &reason)) {
    passed->push_back(reason);
    return false;
  }
  if (::mkdir(cache->c_str(), 0700) != 0 && errno != EEXIST) {
    passed->push_back(*cache + ": " + std::strerror(errno));
    return false;
  }
  if (!OwnedAndUnshared(*cache, uid, &reason)) {
    passed->push_back(reason);
    return false;
  }
  return true;
}

}  // namespace

bool ResolveSocketPaths(std::string_view service_name, SocketPaths* paths, std::string* error) {
  return detail::ResolveSocketPathsUnder(service_name, "/run/user", "/tmp", paths, error);
}

bool detail::ResolveSocketPathsUnder(std::string_view service_name,
                                     const std::string& run_user_root,
                                     const std::string& tmp_root, SocketPaths* paths,
                                     std::string* error) {
  const unsigned uid = ::geteuid();
  const std::string name(service_name);
  // Client and service walk the same places in the same order and take the
  // first that is private to the user. One that someone else took (another
  // owner, a link, not a directory, access for others), or where the socket
  // path would not fit a socket address, is passed over: nobody can silence
  // the user's calls, nor be talked to in the service's place.
  std::vector<std::string> passed;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' &&
      TakePlace(runtime, false, uid, name, paths, &passed)) {
    return true;
  }
  // The login manager's directory of the user, also when this session (su,
  // a spooler's filter) did not inherit the variable.
  const std::string run_user = run_user_root + "/" + std::to_string(uid);
  struct stat st;
  if (::lstat(run_user.c_str(), &st) == 0 && TakePlace(run_user, false, uid, name, paths, &passed)) {
    return true;
  }
  if (TakePlace(tmp_root + "/" + name + "-" + std::to_string(uid), true, uid, name, paths, &passed)) {
    return true;
  }
  std::string cache;
  if (HomeCache(uid, &cache, &passed) && TakePlace(cache + "/" + name, true, uid, name, paths, &passed)) {
    return true;
  }
  *error = "no private directory for the socket";
  for (const std::string& reason : passed) *error += "; " + reason;
  return false;
}

}  // namespace helper
