// The owning handle for C streams: whoever opens a FILE* holds it in a FilePtr, which closes it
// on every path. The file services take the plain FILE* and never close it.
#pragma once

#include <cstdio>
#include <memory>

namespace krv {

struct FileCloser {
  void operator()(FILE* f) const noexcept {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// fopen that hands the stream to its owner; null when the file cannot be opened.
FilePtr open_file(const char* path, const char* mode);

// fdopen for a descriptor just opened: the descriptor is closed when no stream can be made of
// it, so it never leaks. The caller owns the stream.
FILE* stream_of(int fd, const char* mode);

}  // namespace krv
