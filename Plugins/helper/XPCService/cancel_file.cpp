#include "XPCService/cancel_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

#include "XPCService/caller_paths.h"
#include "XPCService/cancel_watcher.h"
#include "XPCService/service_exported.h"
#include "XPCService/service_state.h"
#include "base/unique_fd.h"
#include "common/request_string.h"

namespace helper {

namespace {

constexpr int kOpenFlags = O_RDWR | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

bool UsablePath(std::string_view path) {
  return !path.empty() && path.find('\0') == std::string_view::npos;
}

}  // namespace

bool HoldsOnlyCancelBytes(int fd) {
  // A cancel file grows by one byte per cancel request; a file larger than
  // this was not made by them.
  constexpr off_t kMaxCancelBytes = 4096;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxCancelBytes) return false;
  std::array<unsigned char, kMaxCancelBytes> bytes;
  const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
  if (n < 0) return false;
  return std::all_of(bytes.begin(), bytes.begin() + n, [](unsigned char b) { return b == 1; });
}

CancelFileState CreateCancelFile(std::string_view path, const CallerView& view) {
  SetCreationMask();
  if (!UsablePath(path)) return CancelFileState::kUnusable;
  const std::string name(path);
  const UniqueFd fd(OpenInView(view, name.c_str(), kOpenFlags | O_CREAT, 0664));
  if (!fd) return CancelFileState::kUnusable;
  return HoldsOnlyCancelBytes(fd.get()) ? CancelFileState::kCancelFile
                                        : CancelFileState::kUserData;
}

std::string LoggedText(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::string_view kept = text.substr(0, kLoggedTextLimit);
  std::string shown;
  shown.reserve(kept.size() + 8);
  for (const char c : kept) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      shown += c;
    } else {
      shown += "\\x";
      shown += kDigits[byte >> 4];
      shown += kDigits[byte & 0xF];
    }
  }
  if (kept.size() < text.size()) shown += "[cut]";
  return shown;
}

bool AppendCancelByte(std::string_view path, const CallerView& view) {
  SetCreationMask();
  if (!UsablePath(path)) return false;
  const std::string name(path);
  // Without O_CREAT: a cancel for a file nobody made must not make one.
  const UniqueFd fd(OpenInView(view, name.c_str(), kOpenFlags, 0664));
  if (!fd) return false;
  const unsigned char byte = 1;
  ssize_t written = ::write(fd.get(), &byte, 1);
  if (written < 0) written = ::write(fd.get(), &byte, 1);
  return written == 1;
}

CancelWatch MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::cancelFileReadThread(
    const std::string& path, CancelFileState state) {
  return SharedCancelWatcher().Watch(path,
                                     state == CancelFileState::kUserData
                                         ? CancelWatcher::Fired::kKeepFile
                                         : CancelWatcher::Fired::kDeleteFile,
                                     caller());
}

void MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::cancelFileWrite_XPC(
    const RequestString& request, const ReplyHandler& reply) {
  // A call without a request string is logged as "(null)", like a request
  // without a path. The caller's text is shown escaped and capped: it may be
  // a megabyte of terminal control sequences.
  const std::string whole = request ? LoggedText(*request) : std::string("(null)");
  ::syslog(LOG_ERR, "helper - cancelFileWrite - argString = %s\n", whole.c_str());
  const request::Field path = request ? request::CutCancelFileName(*request) : std::nullopt;
  const std::string shown = path ? LoggedText(*path) : std::string("(null)");
  ::syslog(LOG_ERR, "helper - cancelFileWrite - argcStr = %s\n", shown.c_str());
  reply(AppendCancelByte(path.value_or(std::string_view{}), caller()) ? "TRUE" : "FALSE");
}

}  // namespace helper
