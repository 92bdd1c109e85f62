#include "platform/frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace helper::frame {

namespace {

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

Status Reader::Next(std::string* payload) {
  constexpr size_t kChunk = 4096;
  for (;;) {
    const std::string_view have = std::string_view(buffer_).substr(start_);
    if (have.size() >= 4) {
      const auto byte = [&](size_t i) { return uint32_t{static_cast<unsigned char>(have[i])}; };
      const uint32_t size = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
      if (size > kMaxPayload) return Status::kTooLarge;
      if (have.size() >= 4 + size) {
        payload->assign(have.substr(4, size));
        start_ += 4 + size;
        return Status::kOk;
      }
    }
    // Keep the unread part at the front, then make room for at least the
    // rest of this frame.
    buffer_.erase(0, start_);
    start_ = 0;
    const size_t used = buffer_.size();
    buffer_.resize(used + kChunk);
    const ssize_t n = ::read(fd_, buffer_.data() + used, kChunk);
    buffer_.resize(used + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) return used == 0 ? Status::kClosed : Status::kBroken;
    if (n < 0 && errno != EINTR) return Status::kBroken;
  }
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
