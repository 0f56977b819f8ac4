#include "fileio/output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <vector>

#include "fileio/derived_name.h"
#include "fileio/file_handle.h"
#include "fileio/input_file.h"

namespace krv {
namespace {

mode_t public_mode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

bool flush_ok(FILE* f) { return std::fflush(f) == 0 && !std::ferror(f); }

// Closes a stream and reports whether everything written reached the file.
bool close_ok(FILE*& f) {
  if (!f) return true;
  bool ok = flush_ok(f);
  ok = std::fclose(f) == 0 && ok;
  f = nullptr;
  return ok;
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Exclusive flock() locks on the folders of a group of outputs, held while the group's renames
// run. A rename is atomic on its own, but a set of them is not: two runs committing onto the same
// paths at once could interleave and leave an image of one run beside derived files of the
// other. Every commit takes the locks of its folders, so the renames of two groups never
// interleave and the last group to commit owns every path. The lock is on the folder itself (no
// lock file is left behind) and goes with the descriptor, also when the process dies. The folders
// are locked in (device, inode) order, so that two groups sharing several folders cannot wait on
// each other. A folder that cannot be opened for reading (mode -wx) or locked (a file system
// without flock) is renamed into unlocked: the set is still complete before the first rename,
// only the ordering against a parallel run is lost there.
class FolderLocks {
 public:
  explicit FolderLocks(std::span<const std::string> folders) {
    for (const std::string& folder : folders) {
      int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat sb;
      if (fd < 0) continue;
      if (::fstat(fd, &sb) != 0) {
        ::close(fd);
        continue;
      }
      bool known = false;
      for (const Held& h : held_) known = known || (h.dev == sb.st_dev && h.ino == sb.st_ino);
      if (known) {
        ::close(fd);
        continue;
      }
      held_.push_back({sb.st_dev, sb.st_ino, fd});
    }
    std::sort(held_.begin(), held_.end(),
              [](const Held& a, const Held& b) { return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino); });
    for (const Held& h : held_) {
      while (::flock(h.fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLocks() {
    for (const Held& h : held_) ::close(h.fd);
  }
  FolderLocks(const FolderLocks&) = delete;
  FolderLocks& operator=(const FolderLocks&) = delete;

 private:
  struct Held {
    dev_t dev;
    ino_t ino;
    int fd;
  };
  std::vector<Held> held_;
};

// Whether a file can be made under this name: the whole path and its last part within the
// system's limits (the folder's own limit for the last part).
bool name_fits(const std::string& path) {
  if (path.size() >= PATH_MAX) return false;
  const size_t slash = path.rfind('/');
  const size_t last = slash == std::string::npos ? path.size() : path.size() - slash - 1;
  long name_max = ::pathconf(folder_of(path).c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  return last <= static_cast<size_t>(name_max);
}

}  // namespace

std::string status_reason(OutputStatus status) {
  switch (status) {
    case OutputStatus::kOk: return "Success";
    case OutputStatus::kNoPath: return "No name given";
    case OutputStatus::kSpecial: return "Not a regular file";
    case OutputStatus::kIsInput: return "Is an input of this run";
    case OutputStatus::kCannotCreate: break;
  }
  return status_reason(InputStatus::kCannotOpen);
}

// ---- OutputFile

OutputFile::~OutputFile() { discard(); }

OutputFile::OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    file_ = other.file_;
    staging_ = std::move(other.staging_);
    target_ = std::move(other.target_);
    secrecy_ = other.secrecy_;
    failed_ = other.failed_;
    other.file_ = nullptr;
    other.staging_.clear();
    other.target_.clear();
  }
  return *this;
}

OutputStatus OutputFile::prepare(const char* path, Secrecy secrecy,
                                 std::span<const char* const> inputs) {
  discard();
  failed_ = false;
  secrecy_ = secrecy;
  if (!path || !*path) return OutputStatus::kNoPath;
  target_ = path;
  struct stat lst;
  if (::lstat(path, &lst) == 0) {
    struct stat st;
    if (::stat(path, &st) == 0) {
      if (!S_ISREG(st.st_mode)) return OutputStatus::kSpecial;
      // A link to a regular file: the file it names is replaced and the link kept.
      if (S_ISLNK(lst.st_mode)) {
        char real[PATH_MAX];
        if (!::realpath(path, real)) return OutputStatus::kCannotCreate;
        target_ = real;
      }
    }
  }
  for (const char* in : inputs) {
    if (in && same_file(path, in)) return OutputStatus::kIsInput;
  }
  // The staging file's short name fits where the output's own may not: refused here, the rename
  // would fail only after every other output of the run had replaced its file.
  if (!name_fits(target_)) {
    errno = ENAMETOOLONG;
    return OutputStatus::kCannotCreate;
  }
  std::string tmpl = folder_of(target_) + "/.krv_out.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return OutputStatus::kCannotCreate;
  staging_ = name.data();
  if ((secrecy == Secrecy::kPublic && ::fchmod(fd, public_mode()) != 0) ||
      (secrecy == Secrecy::kSecret && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    discard();
    return OutputStatus::kCannotCreate;
  }
  file_ = stream_of(fd, "w+b");
  if (!file_) {
    discard();
    return OutputStatus::kCannotCreate;
  }
  return OutputStatus::kOk;
}

OutputStatus OutputFile::open(const char* path, Secrecy secrecy,
                              std::initializer_list<const char*> inputs) {
  return prepare(path, secrecy, std::span<const char* const>(inputs.begin(), inputs.size()));
}

OutputStatus OutputFile::open(const char* path, Secrecy secrecy, std::span<const char* const> inputs) {
  return prepare(path, secrecy, inputs);
}

OutputStatus OutputFile::open_copy(const char* path, Secrecy secrecy,
                                   std::initializer_list<const char*> inputs) {
  OutputStatus st = prepare(path, secrecy, std::span<const char* const>(inputs.begin(), inputs.size()));
  if (st != OutputStatus::kOk) return st;
  FilePtr src = open_input(path);
  if (!src) {
    discard();
    return OutputStatus::kCannotCreate;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, src.get())) > 0) {
    if (std::fwrite(buf, 1, n, file_) != n) {
      discard();
      return OutputStatus::kCannotCreate;
    }
  }
  if (std::ferror(src.get()) || !flush_ok(file_) || std::fseek(file_, 0, SEEK_SET) != 0) {
    discard();
    return OutputStatus::kCannotCreate;
  }
  return OutputStatus::kOk;
}

bool OutputFile::write(std::span<const uint8_t> bytes) { return write(bytes.data(), bytes.size()); }

bool OutputFile::write(const void* data, size_t n) {
  if (!file_) {
    failed_ = true;
    return false;
  }
  if (n != 0 && std::fwrite(data, 1, n, file_) != n) failed_ = true;
  return !failed_;
}

bool OutputFile::make_secret() {
  if (staging_.empty()) return false;
  secrecy_ = Secrecy::kSecret;
  return file_ ? ::fchmod(::fileno(file_), 0600) == 0 : ::chmod(staging_.c_str(), 0600) == 0;
}

bool OutputFile::close_staging() {
  if (!close_ok(file_)) failed_ = true;
  return !failed_ && !staging_.empty();
}

bool OutputFile::reopen() {
  if (staging_.empty()) return false;
  if (file_ && !close_staging()) return false;
  file_ = std::fopen(staging_.c_str(), "r+b");
  return file_ != nullptr;
}

bool OutputFile::commit() { return commit_together({this}); }

bool commit_together(std::span<OutputFile* const> outputs) {
  bool complete = !outputs.empty();
  for (OutputFile* o : outputs) {
    if (!o || o->staging_.empty()) {
      complete = false;
      continue;
    }
    if (!close_ok(o->file_)) o->failed_ = true;
    if (o->failed_) complete = false;
  }
  if (complete) {
    std::vector<std::string> folders;
    for (OutputFile* o : outputs) folders.push_back(folder_of(o->target_));
    FolderLocks locks(folders);
    // A directory put under a path since its output was opened would make that rename fail
    // after earlier ones succeeded: the group fails before anything is replaced instead.
    for (OutputFile* o : outputs) {
      struct stat sb;
      if (::lstat(o->target_.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) complete = false;
    }
    for (OutputFile* o : outputs) {
      if (!complete) break;
      // Only what the check above cannot foresee (a folder made read-only meanwhile, say) makes
      // a rename fail; the outputs renamed before it stay committed and the rest are removed.
      if (std::rename(o->staging_.c_str(), o->target_.c_str()) != 0) {
        complete = false;
        break;
      }
      o->staging_.clear();
    }
  }
  for (OutputFile* o : outputs) {
    if (o) o->discard();
  }
  return complete;
}

void OutputFile::discard() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!staging_.empty()) {
    ::unlink(staging_.c_str());
    staging_.clear();
  }
}

// ---- TempFile

TempFile::~TempFile() { remove(); }

TempFile::TempFile(TempFile&& other) noexcept { *this = std::move(other); }

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    remove();
    file_ = other.file_;
    path_ = std::move(other.path_);
    failed_ = other.failed_;
    other.file_ = nullptr;
    other.path_.clear();
  }
  return *this;
}

bool TempFile::create(const std::string& name, Secrecy secrecy) {
  remove();
  failed_ = false;
  if (name.empty()) return false;
  mode_t mode = secrecy == Secrecy::kSecret ? 0600 : 0666;
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  path_ = name;
  file_ = stream_of(fd, "w+b");
  if (!file_) {
    remove();
    return false;
  }
  return true;
}

bool TempFile::create_numbered(const char* fmt, const char* base, int modulo, Secrecy secrecy,
                               int* number_out) {
  if (!fmt || !base || modulo <= 0) return false;
  for (int attempt = 0; attempt < 64; ++attempt) {
    int number = std::rand() % modulo;
    std::optional<std::string> name = derived_name(fmt, base, number);
    if (!name) return false;
    if (create(*name, secrecy)) {
      if (number_out) *number_out = number;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool TempFile::write(std::span<const uint8_t> bytes) { return write(bytes.data(), bytes.size()); }

bool TempFile::write(const void* data, size_t n) {
  if (!file_) {
    failed_ = true;
    return false;
  }
  if (n != 0 && std::fwrite(data, 1, n, file_) != n) failed_ = true;
  return !failed_;
}

bool TempFile::close() {
  if (!close_ok(file_)) failed_ = true;
  return !failed_;
}

bool TempFile::reopen() {
  if (path_.empty()) return false;
  if (file_ && !close()) return false;
  file_ = std::fopen(path_.c_str(), "r+b");
  return file_ != nullptr;
}

bool TempFile::rewrite() {
  if (path_.empty()) return false;
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  failed_ = false;
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat sb;
  int flags = -1;
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || (flags = ::fcntl(fd, F_GETFL)) < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return false;
  }
  file_ = stream_of(fd, "wb");
  return file_ != nullptr;
}

std::string TempFile::release() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  std::string name = std::move(path_);
  path_.clear();
  return name;
}

void TempFile::remove() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

// ---- TempFolder

TempFolder::~TempFolder() { remove(); }

bool TempFolder::create(const char* base) {
  remove();
  std::optional<std::string> tmpl = base ? derived_name("%s.XXXXXX", base) : std::nullopt;
  if (!tmpl) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::vector<char> name(tmpl->begin(), tmpl->end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) return false;
  path_ = name.data();
  return true;
}

void TempFolder::remove() {
  if (path_.empty()) return;
  // An emptied folder goes without a descriptor (a run may fail for want of one); what is left in
  // it is removed, links as links, never followed.
  if (::rmdir(path_.c_str()) != 0) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  path_.clear();
}

}  // namespace krv
