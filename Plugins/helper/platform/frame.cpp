#include "platform/frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace helper::frame {

namespace {

// Waits until `fd` is ready for `events` (true) or `abandon` is readable
// (false); a negative `abandon` is left out by poll().
bool ReadyUnlessAbandoned(int fd, short events, int abandon) {
  pollfd p[2] = {{fd, events, 0}, {abandon, POLLIN, 0}};
  while (::poll(p, 2, -1) < 0) {
    if (errno != EINTR) return true;  // the read or write that follows tells
  }
  return !(p[1].revents & POLLIN);
}

}  // namespace

bool Reader::AwaitData() const {
  return abandon_fd_ < 0 || ReadyUnlessAbandoned(fd_, POLLIN, abandon_fd_);
}

Status Reader::Next(std::string* payload) {
  constexpr size_t kChunk = 4096;
  constexpr size_t kKeptCapacity = 64 * 1024;
  for (;;) {
    const std::string_view have(buffer_.get() + start_, end_ - start_);
    if (have.size() >= 4) {
      const auto byte = [&](size_t i) { return uint32_t{static_cast<unsigned char>(have[i])}; };
      const uint32_t size = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
      if (size > kMaxPayload) return Status::kTooLarge;
      if (have.size() >= 4 + size) {
        payload->assign(have.substr(4, size));
        start_ += 4 + size;
        if (start_ == end_) {
          start_ = end_ = 0;
          // A reader kept for a long connection does not keep holding the
          // room of one big frame.
          if (capacity_ > kKeptCapacity) {
            buffer_.reset();
            capacity_ = 0;
          }
        }
        return Status::kOk;
      }
    }
    // Keep the unread part at the front, then make room for at least a
    // chunk more.
    if (start_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (capacity_ - end_ < kChunk) {
      const size_t capacity = std::max(end_ + kChunk, 2 * capacity_);
      auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
      if (end_ > 0) std::memcpy(bigger.get(), buffer_.get(), end_);
      buffer_ = std::move(bigger);
      capacity_ = capacity;
    }
    if (!AwaitData()) return Status::kAbandoned;
    const ssize_t n = ::read(fd_, buffer_.get() + end_, capacity_ - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
    } else if (n == 0) {
      return end_ == 0 ? Status::kClosed : Status::kBroken;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Status::kPending;
    } else if (errno != EINTR) {
      return Status::kBroken;
    }
  }
}

// The header and the payload go out together from where they lie, without
// first being copied into one buffer.
bool Write(int fd, std::string_view payload, int abandon_fd) {
  if (payload.size() > kMaxPayload) return false;
  const auto size = static_cast<uint32_t>(payload.size());
  char header[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                    static_cast<char>(size >> 8), static_cast<char>(size)};
  iovec parts[2] = {{header, sizeof header},
                    {const_cast<char*>(payload.data()), payload.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  // MSG_NOSIGNAL: a vanished peer must not raise SIGPIPE. An abandonable
  // write never blocks in sendmsg, but in poll beside the abandon descriptor.
  const int flags = MSG_NOSIGNAL | (abandon_fd >= 0 ? MSG_DONTWAIT : 0);
  size_t left = sizeof header + payload.size();
  while (left > 0) {
    const ssize_t n = ::sendmsg(fd, &message, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN || abandon_fd < 0) return false;
      if (!ReadyUnlessAbandoned(fd, POLLOUT, abandon_fd)) {
        errno = ECANCELED;
        return false;
      }
      continue;
    }
    left -= static_cast<size_t>(n);
    // Step past what went out; a part may have gone out in pieces.
    for (size_t sent = static_cast<size_t>(n); sent > 0;) {
      iovec& part = *message.msg_iov;
      const size_t step = std::min(sent, part.iov_len);
      part.iov_base = static_cast<char*>(part.iov_base) + step;
      part.iov_len -= step;
      sent -= step;
      if (part.iov_len == 0) {
        ++message.msg_iov;
        --message.msg_iovlen;
      }
    }
  }
  return true;
}

std::string EncodeFrame(std::string_view payload) {
  const auto size = static_cast<uint32_t>(payload.size());
  std::string out;
  out.reserve(4 + payload.size());
  for (const int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((size >> shift) & 0xFF));
  out.append(payload);
  return out;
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
