// Derived file names: the names a command builds from another name (an image's upgrade block,
// a stage's temporaries, rsagen's six files), which the formats keep in 256-byte buffers.
#pragma once

#include <optional>
#include <string>

namespace krv {

// printf-style derived name that must fit a 256-byte buffer with its terminator: a name of 256
// characters or more is refused (nullopt), as is a formatting failure.
std::optional<std::string> derived_name(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace krv
