// SPDX-License-Identifier: MIT
// The tag-length-value records an SNMPMessage is built from, and the storage
// behind them. A request is built once per query, so its records keep their
// content in place: making, filling and dropping one costs a few stores.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace helper {

// memcpy for the few bytes of a field: moves of fixed size that stay inline,
// where a library call would cost more than the copy.
inline void CopyBytes(uint8_t* to, const uint8_t* from, size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Tags whose records are written as a header alone, whatever their length:
// the sequences, NULL, and the two request PDUs.
constexpr bool IsHeaderOnlyTag(uint8_t tag) {
  return tag == 0x30 || tag == 0x05 || tag == 0xA0 || tag == 0xA1;
}

// The content bytes of one record, kept in place: any content the 8-bit
// setters can give fits, so filling a record never allocates and a record
// needs nothing done when it goes. Longer content (only a community can be)
// is kept by the owner of the record, which the record then refers to.
class RecordBytes {
 public:
  static constexpr size_t kInline = 255;

  // The in-place bytes are left unset: only the first size() are ever read.
  RecordBytes() noexcept {}
  // Moved, not copied: a copy of a record that refers to its owner's bytes
  // could outlive them.
  RecordBytes(RecordBytes&& other) noexcept { takeFrom(other); }
  RecordBytes& operator=(RecordBytes&& other) noexcept {
    if (this != &other) takeFrom(other);
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* data() const { return external_ != nullptr ? external_ : inline_.data(); }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }
  std::span<const uint8_t> bytes() const { return {data(), size_}; }

  void clear() {
    external_ = nullptr;
    size_ = 0;
  }

  // A copy of `bytes`, of which at most kInline are kept.
  void assign(std::span<const uint8_t> bytes) {
    external_ = nullptr;
    size_ = std::min(bytes.size(), kInline);
    CopyBytes(inline_.data(), bytes.data(), size_);
  }

  // Refers to `bytes` without a copy; their owner keeps them alive and
  // unchanged for as long as the record refers to them.
  void refer(std::span<const uint8_t> bytes) {
    external_ = bytes.data();
    size_ = bytes.size();
  }

  // For content produced in place (an encoded identifier): write into
  // inlineSpace(), then keep the first `size` bytes.
  std::span<uint8_t, kInline> inlineSpace() {
    clear();
    return std::span<uint8_t, kInline>(inline_);
  }
  void keepInline(size_t size) { size_ = std::min(size, kInline); }

 private:
  void takeFrom(RecordBytes& other) {
    external_ = other.external_;
    size_ = other.size_;
    if (external_ == nullptr) CopyBytes(inline_.data(), other.inline_.data(), size_);
    other.clear();
  }

  const uint8_t* external_ = nullptr;  // the content when it is not in place
  size_t size_ = 0;
  std::array<uint8_t, kInline> inline_;
};

// One tag-length-value record. `length` is wider than a byte because the
// length pass stores sums; `value` holds the content when `hasValue`, which
// may be fewer bytes than `length` once the two-argument setter raised it.
struct SnmpVar {
  uint8_t type = 0;
  bool hasValue = false;  // beside `type`: the header fields fill one word
  uint32_t length = 0;
  RecordBytes value;

  // Back to type 0, length 0, no value.
  void clear() {
    type = 0;
    length = 0;
    value.clear();
    hasValue = false;
  }
};

// The records of the bindings, one per binding. A GET carries one binding,
// which sits in place; a longer list takes one heap array.
class RecordList {
 public:
  size_t size() const { return size_; }
  SnmpVar& operator[](size_t i) { return data()[i]; }
  const SnmpVar& operator[](size_t i) const { return data()[i]; }
  std::span<const SnmpVar> records() const { return {data(), size_}; }

  void clear() { reset(0); }

  // `count` empty records (type 0, length 0, no value).
  void reset(size_t count) {
    if (!heap_.empty() || count > inline_.size()) {
      resetOnHeap(count);
      return;
    }
    for (size_t i = 0; i < size_; ++i) inline_[i].clear();
    size_ = count;
  }

 private:
  void resetOnHeap(size_t count) {
    for (size_t i = 0; i < std::min(size_, inline_.size()); ++i) inline_[i].clear();
    heap_ = std::vector<SnmpVar>();
    if (count > inline_.size()) heap_.resize(count);
    size_ = count;
  }

  SnmpVar* data() { return heap_.empty() ? inline_.data() : heap_.data(); }
  const SnmpVar* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }

  std::array<SnmpVar, 1> inline_;
  std::vector<SnmpVar> heap_;  // in use exactly when it is not empty
  size_t size_ = 0;
};

// The bytes of a serialised message. A request, with the usual community
// and identifier, fits in place, so serialising one takes no allocation; a
// longer message moves to the heap. Reads like a const byte container.
class MessageBytes {
 public:
  static constexpr size_t kInline = 128;
  using value_type = uint8_t;
  using size_type = size_t;
  using const_iterator = const uint8_t*;
  using iterator = const_iterator;

  MessageBytes() noexcept {}
  MessageBytes(std::span<const uint8_t> bytes) { assign(bytes); }  // NOLINT: a copy of the bytes
  MessageBytes(const MessageBytes& other) { assign(other.bytes()); }
  MessageBytes& operator=(const MessageBytes& other) {
    if (this != &other) assign(other.bytes());
    return *this;
  }

  const uint8_t* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }
  uint8_t* data() { return heap_.empty() ? inline_.data() : heap_.data(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }
  uint8_t operator[](size_t i) const { return data()[i]; }
  uint8_t back() const { return data()[size_ - 1]; }
  std::span<const uint8_t> bytes() const { return {data(), size_}; }
  operator std::span<const uint8_t>() const { return bytes(); }  // NOLINT: a view, as a vector gives

  void clear() { size_ = 0; }
  // `n` bytes, of which those past the old size are unset until the caller
  // writes them.
  uint8_t* resizeForOverwrite(size_t n) {
    if (n > capacity()) grow(n);
    size_ = n;
    return data();
  }
  void assign(std::span<const uint8_t> bytes) {
    size_ = 0;
    CopyBytes(resizeForOverwrite(bytes.size()), bytes.data(), bytes.size());
  }

  friend bool operator==(const MessageBytes& a, const MessageBytes& b) {
    return std::ranges::equal(a.bytes(), b.bytes());
  }
  friend bool operator==(const MessageBytes& a, std::span<const uint8_t> b) {
    return std::ranges::equal(a.bytes(), b);
  }

 private:
  size_t capacity() const { return heap_.empty() ? inline_.size() : heap_.size(); }
  void grow(size_t n) {
    std::vector<uint8_t> bigger(std::max(n, 2 * capacity()));
    std::copy_n(data(), size_, bigger.begin());
    heap_ = std::move(bigger);
  }

  std::array<uint8_t, kInline> inline_;
  std::vector<uint8_t> heap_;  // in use exactly when it is not empty
  size_t size_ = 0;
};

}  // namespace helper
