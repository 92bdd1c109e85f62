#include "platform/frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace helper::frame {

namespace {

// Returns the count read: less than `size` only at end of stream or error
// (`*failed` set on error).
size_t ReadFully(int fd, char* data, size_t size, bool* failed) {
  size_t done = 0;
  *failed = false;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      *failed = true;
      break;
    }
  }
  return done;
}

bool WriteFully(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL: a vanished peer must not raise SIGPIPE.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Status Read(int fd, std::string* payload) {
  unsigned char header[4];
  bool failed;
  const size_t got = ReadFully(fd, reinterpret_cast<char*>(header), sizeof header, &failed);
  if (got == 0 && !failed) return Status::kClosed;
  if (got != sizeof header) return Status::kBroken;
  const uint32_t size = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                        (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (size > kMaxPayload) return Status::kTooLarge;
  payload->resize(size);
  if (ReadFully(fd, payload->data(), size, &failed) != size) return Status::kBroken;
  return Status::kOk;
}

bool Write(int fd, std::string_view payload) {
  if (payload.size() > kMaxPayload) return false;
  const auto size = static_cast<uint32_t>(payload.size());
  std::string buffer;
  buffer.reserve(4 + payload.size());
  buffer.push_back(static_cast<char>(size >> 24));
  buffer.push_back(static_cast<char>(size >> 16));
  buffer.push_back(static_cast<char>(size >> 8));
  buffer.push_back(static_cast<char>(size));
  buffer.append(payload);
  return WriteFully(fd, buffer.data(), buffer.size());
}

std::string EncodeCall(std::string_view selector, const std::optional<std::string>& request) {
  std::string out;
  out.reserve(3 + selector.size() + (request ? request->size() : 0));
  out.push_back(static_cast<char>((selector.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(selector.size() & 0xFF));
  out.append(selector);
  out.push_back(request ? 1 : 0);
  if (request) out.append(*request);
  return out;
}

bool DecodeCall(std::string_view payload, std::string* selector,
                std::optional<std::string>* request) {
  if (payload.size() < 3) return false;
  const size_t length = (size_t{static_cast<unsigned char>(payload[0])} << 8) |
                        static_cast<unsigned char>(payload[1]);
  if (payload.size() < 2 + length + 1) return false;
  selector->assign(payload.substr(2, length));
  const char has_request = payload[2 + length];
  const std::string_view rest = payload.substr(3 + length);
  if (has_request == 1) {
    request->emplace(rest);
  } else if (has_request == 0 && rest.empty()) {
    request->reset();
  } else {
    return false;
  }
  return true;
}

}  // namespace helper::frame
