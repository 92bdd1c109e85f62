// Length-prefixed frames on a stream socket.
//
// Every frame is a 4-byte big-endian payload length, then the payload.
// A call's payload: 2-byte big-endian selector length, the selector text, one
// byte 1 or 0 (a request string follows, or the call carries none), then the
// request string's bytes. A reply's payload is the reply string itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace helper::frame {

// Larger frames are refused by both sides.
inline constexpr size_t kMaxPayload = 1u << 20;  // 1 MiB

enum class Status { kOk, kClosed, kTooLarge, kBroken };

// Reads one whole frame; kClosed only on a clean end before its first byte.
Status Read(int fd, std::string* payload);
// Writes one whole frame; false when the peer is gone or it is too large.
bool Write(int fd, std::string_view payload);

std::string EncodeCall(std::string_view selector, const std::optional<std::string>& request);
// False when the payload is not a well-formed call.
bool DecodeCall(std::string_view payload, std::string* selector,
                std::optional<std::string>* request);

}  // namespace helper::frame
