#pragma once

#include <iterator>

// The options of "bin2hex".
namespace bin2hex_args {
inline constexpr const char* kOptionNames[] = {"input", "output", "usize", "bsize"};
}  // namespace bin2hex_args

// "sha"
int krv_sha(int argc, char** argv);
// "bin2hex"
int krv_bin2hex(int argc, char** argv);
