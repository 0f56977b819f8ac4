// Input files: the files a command reads (or changes in place), opened and classified in one
// step. A format reads its inputs as regular files; a directory, FIFO, device or socket is
// refused at once instead of blocking the run or reading for ever. Beside them: the stat tests
// of a path, and the tests of whether two paths are one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fileio/file_handle.h"

namespace krv {

enum class InputStatus {
  kOk,
  kNoPath,   // null path
  kMissing,  // nothing there, or stat fails
  kSpecial,  // a directory, FIFO, device or socket
  kCannotOpen,
};

// Why an input was refused, for a failure line ("No such file or directory", "Not a regular
// file", or for kCannotOpen the system's reason, read from errno as open_input() left it).
std::string status_reason(InputStatus status);

// Opens a regular file for reading ("rb"): a FIFO is opened without blocking and refused, as is
// any other file that is not regular. `status` receives the reason when given.
FilePtr open_input(const char* path, InputStatus* status = nullptr);

// The one input check: opens the path as open_input does and closes it again, so the path is
// classified in one step (a FIFO does not block). kNoPath for a null path; kMissing when nothing
// can be found at the path (nothing there, a dangling link, a folder on the way that is missing,
// cannot be searched or is no folder); kSpecial for a directory, FIFO, device or socket, also one
// that cannot be opened; kCannotOpen for a regular file that cannot be read (errno tells why);
// kOk for a readable regular file. An empty path is missing.
InputStatus check_input(const char* path);

// The two answers the commands take from check_input. A regular file that cannot be read passes
// both and fails where it is read, with that step's code.
// Something is at the path, a regular file or not (a null or empty path is nothing).
inline bool input_present(const char* path) {
  const InputStatus s = check_input(path);
  return s != InputStatus::kNoPath && s != InputStatus::kMissing;
}
// No path, nothing at the path, or no regular file there (a directory, FIFO or device would block
// the run or be read without end).
inline bool input_refused(const char* path) {
  const InputStatus s = check_input(path);
  return s == InputStatus::kNoPath || s == InputStatus::kMissing || s == InputStatus::kSpecial;
}

// Opens an existing regular file for reading and writing in place ("r+b"), refusing what
// open_input refuses: for a format that appends to its own file and cuts it back to its old size
// when the append fails.
FilePtr open_in_place(const char* path, InputStatus* status = nullptr);

// Reads a whole regular file of at most max_size bytes; nullopt when it is refused as above,
// larger, or cannot be read.
std::optional<std::vector<uint8_t>> read_input(const char* path, size_t max_size = SIZE_MAX,
                                               InputStatus* status = nullptr);

// Reads a whole file, whatever its kind; nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const char* path);

// stat succeeds for the path.
bool file_exists(const char* path);

// True when something exists at path that is not a regular file (a directory, device, FIFO or
// socket, also behind a symbolic link): opening it may block, reading it may never end, and an
// output there must be neither created over, encrypted in place nor removed.
bool special_file(const char* path);

// True when path names a regular file (also behind a symbolic link).
bool regular_file(const char* path);

// The size from stat, or nullopt when stat fails.
std::optional<long long> file_size(const char* path);

// True when both paths exist and name the same file (same device and inode, hard and symbolic
// links included): the test of an output against the command's inputs, which would be truncated
// when the output is created. A path where nothing exists is the same file as no other.
bool same_file(const char* a, const char* b);

// True when two outputs of one run would land on the same file: the same file for paths that
// exist (hard and symbolic links included), else the same path once made absolute with its
// links resolved. Two outputs on one path would leave only the later one.
bool same_path(const char* a, const char* b);

}  // namespace krv
