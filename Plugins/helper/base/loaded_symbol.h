// SPDX-License-Identifier: MIT
// A function of a shared library that the process opens with dlopen() when it
// first needs it, rather than linking it and paying for its loading at start.
#pragma once

#include <dlfcn.h>

namespace helper {

// Sets `*function` to `name` in `library` (a dlopen() handle, or null when
// the library could not be opened); false when there is no such function.
template <typename F>
bool LoadSymbol(void* library, const char* name, F* function) {
  *function = library != nullptr ? reinterpret_cast<F>(::dlsym(library, name)) : nullptr;
  return *function != nullptr;
}

}  // namespace helper
