#include "fileio/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace krv {
namespace {

std::string errno_reason(int err) { return err != 0 ? std::strerror(err) : "Unknown error"; }

}  // namespace

std::string status_reason(InputStatus status) {
  switch (status) {
    case InputStatus::kOk: return "Success";
    case InputStatus::kNoPath: return "No name given";
    case InputStatus::kMissing: return std::strerror(ENOENT);
    case InputStatus::kSpecial: return "Not a regular file";
    case InputStatus::kCannotOpen: break;
  }
  return errno_reason(errno);
}

namespace {

FilePtr open_regular(const char* path, bool update, InputStatus* status) {
  InputStatus dummy;
  InputStatus& st = status ? *status : dummy;
  if (!path) {
    st = InputStatus::kNoPath;
    return nullptr;
  }
  int fd = ::open(path, (update ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    st = errno == ENOENT || errno == ENOTDIR ? InputStatus::kMissing
         : errno == EISDIR                    ? InputStatus::kSpecial
                                              : InputStatus::kCannotOpen;
    return nullptr;
  }
  struct stat sb;
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    st = InputStatus::kSpecial;
    return nullptr;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    st = InputStatus::kCannotOpen;
    return nullptr;
  }
  FILE* f = stream_of(fd, update ? "r+b" : "rb");
  st = f ? InputStatus::kOk : InputStatus::kCannotOpen;
  return FilePtr(f);
}

}  // namespace

FilePtr open_input(const char* path, InputStatus* status) { return open_regular(path, false, status); }

FilePtr open_in_place(const char* path, InputStatus* status) { return open_regular(path, true, status); }

InputStatus check_input(const char* path) {
  InputStatus status;
  FilePtr f = open_input(path, &status);
  if (status != InputStatus::kCannotOpen || f) return status;
  // What open() cannot reach is told apart by stat, as a missing path or a special file: a
  // directory or FIFO without read permission is special, a path that stat cannot follow (a
  // folder on the way that cannot be searched, a loop of links, a name too long) is missing.
  const int err = errno;
  struct stat sb;
  if (::stat(path, &sb) != 0) return InputStatus::kMissing;
  errno = err;
  return S_ISREG(sb.st_mode) ? InputStatus::kCannotOpen : InputStatus::kSpecial;
}

std::optional<std::vector<uint8_t>> read_input(const char* path, size_t max_size, InputStatus* status) {
  FilePtr f = open_input(path, status);
  if (!f) return std::nullopt;
  struct stat sb;
  if (::fstat(::fileno(f.get()), &sb) != 0 || static_cast<unsigned long long>(sb.st_size) > max_size) {
    if (status) *status = InputStatus::kCannotOpen;
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(sb.st_size));
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    if (out.size() + n > max_size) {
      if (status) *status = InputStatus::kCannotOpen;
      return std::nullopt;
    }
    out.insert(out.end(), buf, buf + n);
  }
  if (std::ferror(f.get())) {
    if (status) *status = InputStatus::kCannotOpen;
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> read_file(const char* path) {
  FilePtr f = open_file(path, "rb");
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  if (std::ferror(f.get())) return std::nullopt;
  return out;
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

bool same_path(const char* a, const char* b) {
  if (!a || !b) return false;
  if (same_file(a, b)) return true;
  std::error_code ea, eb;
  std::filesystem::path ca = std::filesystem::weakly_canonical(a, ea);
  std::filesystem::path cb = std::filesystem::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

}  // namespace krv
