// Owning handles for C streams, existence and size checks, and derived file names.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace krv {

struct FileCloser {
  void operator()(FILE* f) const noexcept {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// fopen that hands the stream to its owner; null when the file cannot be opened.
FilePtr open_file(const char* path, const char* mode);

// Creates or truncates a file for writing ("wb") with owner-only permissions whatever the umask,
// for files that hold private or secret key material. An existing file is set to 0600 too.
FilePtr open_secret_file(const char* path, const char* mode = "wb");

// stat succeeds for the path.
bool file_exists(const char* path);

// True when both paths exist and name the same file (hard and symbolic links included). An
// output that is one of a command's own inputs would be truncated when it is created.
bool same_file(const char* a, const char* b);

// True when something exists at path that is not a regular file (a directory, device, FIFO or
// socket, also behind a symbolic link): opening it may block, reading it may never end, and an
// output there must be neither created over, encrypted in place nor removed.
bool special_file(const char* path);

// True when path names a regular file (also behind a symbolic link).
bool regular_file(const char* path);

// The size from stat, or nullopt when stat fails.
std::optional<long long> file_size(const char* path);

// printf-style derived name that must fit a 256-byte buffer with its terminator: a name of 256
// characters or more is refused (nullopt), as is a formatting failure.
std::optional<std::string> derived_name(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Reads a whole file; nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const char* path);

}  // namespace krv
