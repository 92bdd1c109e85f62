// SPDX-License-Identifier: MIT
// The one way the SNMP code reads bytes it did not make itself: a position
// over a span whose every read is checked against the span's end. A read
// that does not fit answers nullopt and leaves the position where it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace helper {

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  explicit ByteCursor(std::string_view text)
      : bytes_(reinterpret_cast<const uint8_t*>(text.data()), text.size()) {}

  size_t size() const { return bytes_.size(); }
  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  bool atEnd() const { return pos_ == bytes_.size(); }

  // Offsets come from the data itself, so they are taken at full width and
  // compared without arithmetic that could wrap.
  bool seek(uint64_t offset) {
    if (offset > bytes_.size()) return false;
    pos_ = static_cast<size_t>(offset);
    return true;
  }

  std::optional<uint8_t> peek() const {
    if (pos_ >= bytes_.size()) return std::nullopt;
    return bytes_[pos_];
  }

  std::optional<uint8_t> readByte() {
    if (pos_ >= bytes_.size()) return std::nullopt;
    return bytes_[pos_++];
  }

  std::optional<std::span<const uint8_t>> readBytes(uint64_t count) {
    if (count > remaining()) return std::nullopt;
    const auto out = bytes_.subspan(pos_, static_cast<size_t>(count));
    pos_ += static_cast<size_t>(count);
    return out;
  }

  // The bytes up to the next `delimiter` or the end; a found delimiter is
  // consumed too. `*found` tells which of the two ended the run.
  std::span<const uint8_t> readUntil(uint8_t delimiter, bool* found) {
    size_t end = pos_;
    while (end < bytes_.size() && bytes_[end] != delimiter) ++end;
    const auto out = bytes_.subspan(pos_, end - pos_);
    *found = end < bytes_.size();
    pos_ = *found ? end + 1 : end;
    return out;
  }

  // Absolute reads that do not move the position.
  std::optional<uint8_t> byteAt(uint64_t offset) const {
    if (offset >= bytes_.size()) return std::nullopt;
    return bytes_[static_cast<size_t>(offset)];
  }

  std::optional<std::span<const uint8_t>> bytesAt(uint64_t offset, uint64_t count) const {
    if (offset > bytes_.size() || count > bytes_.size() - offset) return std::nullopt;
    return bytes_.subspan(static_cast<size_t>(offset), static_cast<size_t>(count));
  }


 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;  // always <= bytes_.size()
};

inline std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace helper
