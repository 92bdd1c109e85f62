// SPDX-License-Identifier: MIT
// Length-prefixed frames on a stream socket.
//
// Every frame is a 4-byte big-endian payload length, then the payload.
// A call's payload: 2-byte big-endian selector length, the selector text, one
// byte 1 or 0 (a request string follows, or the call carries none), then the
// request string's bytes. A reply's payload is the reply string itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace helper::frame {

// Larger frames are refused by both sides.
inline constexpr size_t kMaxPayload = 1u << 20;  // 1 MiB

// kPending: the stream is non-blocking and the frame has not all come yet;
// the bytes so far stay in the reader, so call again once it is readable.
enum class Status { kOk, kClosed, kTooLarge, kBroken, kAbandoned, kPending };

// Reads the frames of one stream. It takes whatever the peer has sent in as
// few reads as it can, so a small frame costs one read, and keeps what goes
// past the current frame for the next. Its buffer grows only while a frame
// is incomplete, so it stays within about twice the frame cap.
class Reader {
 public:
  // `abandon_fd`, when not -1: a wait for the peer ends with kAbandoned as
  // soon as that descriptor is readable.
  explicit Reader(int fd, int abandon_fd = -1) : fd_(fd), abandon_fd_(abandon_fd) {}
  // One whole frame; kClosed only on a clean end before a frame's first byte.
  Status Next(std::string* payload);
  // Bytes received beyond the frames handed out so far.
  size_t buffered() const { return end_ - start_; }
  // The room the reader holds, filled or not.
  size_t capacity() const { return capacity_; }

 private:
  // False when the caller abandoned the wait before `fd_` became readable.
  bool AwaitData() const;

  int fd_;
  int abandon_fd_;
  // Bytes [start_, end_) of the buffer are received and not yet handed out.
  // The room behind them is left unset until a read fills it: setting 4 KiB
  // before every read would cost more than the read.
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
};
// The one frame still to come on a stream (a reply): anything the peer sent
// after it is dropped with the reader.
inline Status Read(int fd, std::string* payload) { return Reader(fd).Next(payload); }

// Writes one whole frame; false when the peer is gone or it is too large,
// or (errno ECANCELED) when `abandon_fd` became readable while the peer did
// not take the rest.
bool Write(int fd, std::string_view payload, int abandon_fd = -1);
// The bytes Write sends for `payload` (at most kMaxPayload), for a writer
// that must be able to stop part way and go on later.
std::string EncodeFrame(std::string_view payload);

std::string EncodeCall(std::string_view selector, const std::optional<std::string>& request);
// False when the payload is not a well-formed call.
bool DecodeCall(std::string_view payload, std::string* selector,
                std::optional<std::string>* request);

}  // namespace helper::frame
