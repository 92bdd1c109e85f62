// SPDX-License-Identifier: MIT
// The operations as a caller names them ("IsFilePathWritable_XPC"), the words
// each one reads, and how those words become its request string. The
// plug-in library uses this so that a plug-in and helper-client send the same
// request for the same words.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/protocol.h"

namespace helper {

struct OperationWords {
  std::string_view name;  // command word, matched exactly
  Method method;
  size_t words;  // words the operation reads (the magic packet's print switch aside)
};

// The seven operations in their command-line order.
std::span<const OperationWords> AllOperationWords();

// nullptr when `name` is not an operation (the match is case-sensitive).
const OperationWords* FindOperationWords(std::string_view name);

// The request for `method` from its words; `words` holds at least the words
// the operation reads. A word that is not valid UTF-8 leaves a text operation
// without a request string, as the tool does.
RequestString BuildRequestFromWords(Method method, std::span<const std::string_view> words);

}  // namespace helper
