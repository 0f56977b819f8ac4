#pragma once

#include <iterator>

// The options of "bin2hex".
namespace bin2hex_args {
inline constexpr const char* kOptionNames[] = {"input", "output", "usize", "bsize"};
}  // namespace bin2hex_args

// The code of "bin2hex"; "sha" fails with -1.
namespace bin2hex_code {
// Any failure: an option missing or not a positive number, the input not readable, the text too
// long, an output name too long, or an output that cannot be created, written or committed.
inline constexpr int kFailed = 4890;
}  // namespace bin2hex_code

// "sha"
int krv_sha(int argc, char** argv);
// "bin2hex"
int krv_bin2hex(int argc, char** argv);
