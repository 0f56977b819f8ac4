#include "fileio/file_handle.h"

#include <unistd.h>

namespace krv {

FilePtr open_file(const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
  return FilePtr(std::fopen(path, mode));
}

FILE* stream_of(int fd, const char* mode) {
  FILE* f = ::fdopen(fd, mode);
  if (!f) ::close(fd);
  return f;
}

}  // namespace krv
