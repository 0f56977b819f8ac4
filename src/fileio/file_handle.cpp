/*
 * Opens files as streams that close themselves and answers questions about paths. The checks go
 * through stat, which follows symbolic links, so a link is judged by the file it leads to and a
 * dangling one counts as absent. A null path gives the same negative answer as a failed lookup.
 */
#include "fileio/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>

namespace krv {

FilePtr open_file(const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
  return FilePtr(std::fopen(path, mode));
}

FilePtr open_secret_file(const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
  int flags = O_CREAT | O_CLOEXEC;
  bool plus = std::string(mode).find('+') != std::string::npos;
  switch (mode[0]) {
    case 'w': flags |= (plus ? O_RDWR : O_WRONLY) | O_TRUNC; break;
    case 'a': flags |= (plus ? O_RDWR : O_WRONLY) | O_APPEND; break;
    // Replaces the flags instead of adding to them: without O_CREAT, a missing file is an error in
    // this mode.
    case 'r': flags = O_RDWR | O_CLOEXEC; break;
    default: return nullptr;
  }
  int fd = ::open(path, flags, 0600);
  if (fd < 0) return nullptr;
  // Only a regular file is narrowed: a device named as output keeps its own permissions.
  struct stat st;
  if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, mode);
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  return FilePtr(f);
}

bool file_exists(const char* path) {
  struct stat st;
  return path && ::stat(path, &st) == 0;
}

bool same_file(const char* a, const char* b) {
  struct stat sa, sb;
  return a && b && ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool special_file(const char* path) {
  struct stat st;
  return path && ::stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

bool regular_file(const char* path) {
  struct stat st;
  return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<long long> file_size(const char* path) {
  struct stat st;
  if (!path || ::stat(path, &st) != 0) return std::nullopt;
  return static_cast<long long>(st.st_size);
}

std::optional<std::string> derived_name(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the full length without the terminator, so 255 characters still fit, while
  // 256 means the text in buf was cut short.
  if (n < 0 || n >= static_cast<int>(sizeof buf)) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> read_file(const char* path) {
  FilePtr f = open_file(path, "rb");
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  // fread returns 0 both at the end and on an error; only this check keeps a partial read from
  // passing as the whole file.
  if (std::ferror(f.get())) return std::nullopt;
  return out;
}

}  // namespace krv
