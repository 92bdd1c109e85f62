#include "XPCService/cancel_file.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "XPCService/cancel_watcher.h"
#include "XPCService/service_exported.h"
#include "XPCService/service_state.h"
#include "base/unique_fd.h"
#include "common/request_string.h"

namespace helper {

namespace {

bool UsablePath(std::string_view path) {
  return !path.empty() && path.find('\0') == std::string_view::npos;
}

}  // namespace

bool CreateCancelFile(std::string_view path) {
  SetCreationMask();
  if (!UsablePath(path)) return false;
  const std::string name(path);
  const UniqueFd fd(::open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0664));
  return fd.valid();
}

bool AppendCancelByte(std::string_view path) {
  SetCreationMask();
  if (!UsablePath(path)) return false;
  const std::string name(path);
  // Without O_CREAT: a cancel for a file nobody made must not make one.
  const UniqueFd fd(::open(name.c_str(), O_RDWR | O_APPEND | O_CLOEXEC, 0664));
  if (!fd) return false;
  const unsigned char byte = 1;
  ssize_t written = ::write(fd.get(), &byte, 1);
  if (written < 0) written = ::write(fd.get(), &byte, 1);
  return written == 1;
}

void MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::cancelFileReadThread(
    const std::string& path) {
  SharedCancelWatcher().Watch(path);
}

void MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::cancelFileWrite_XPC(
    const RequestString& request, const ReplyHandler& reply) {
  // A call without a request string is logged as "(null)", like a request
  // without a path.
  const std::string whole = request.value_or("(null)");
  ::syslog(LOG_ERR, "helper - cancelFileWrite - argString = %s\n", whole.c_str());
  const request::Field path = request ? request::CutCancelFileName(*request) : std::nullopt;
  const std::string shown = path ? std::string(*path) : std::string("(null)");
  ::syslog(LOG_ERR, "helper - cancelFileWrite - argcStr = %s\n", shown.c_str());
  reply(AppendCancelByte(path.value_or(std::string_view{})) ? "TRUE" : "FALSE");
}

}  // namespace helper
