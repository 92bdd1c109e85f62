// SPDX-License-Identifier: MIT
// What a file carries besides its contents, owner and mode: its extended
// attributes, for a new file that is to take an old one's place.
#pragma once

namespace helper {

// Gives the file open as `to` the extended attributes of the file open as
// `from`, so that the one can stand in for the other: those of the user
// namespace are copied; every other one (a security label, an access list)
// must be there already with the same value, and `to` may carry none that
// `from` lacks. False where that could not be made so (an attribute the user
// may not read, one that does not fit); `to` may then hold some of the copies.
bool CarryAttributes(int from, int to);

}  // namespace helper
