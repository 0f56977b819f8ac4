#include "fileio/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <semaphore>
#include <span>
#include <system_error>
#include <thread>

#include "fileio/crypto.h"
#include "fileio/file_handle.h"
#include "fileio/input_file.h"
#include "fileio/output_file.h"

namespace {

// Copies move 256 KiB per read and write: a 16 MiB stage then takes 64 system calls a pass
// instead of thousands. Filling (padding) is short and keeps a small stack buffer.
constexpr size_t kCopyChunk = 262144;
// A copy that digests moves 1 MiB pieces, digested on a second thread while the next is read:
// fewer hand-overs between the threads, and two pieces still fit the caches.
constexpr size_t kDigestPiece = 1048576;
constexpr size_t kFillChunk = 1024;
constexpr size_t kDigestChunk = 262144;

using krv::file_code::kSpanPastEnd;
using krv::file_code::kWriteFailed;

// Bytes between the stream's position p and its end; the position is left at p. -1 when the
// stream cannot seek.
off_t rest_of(FILE* f, off_t* p) {
  *p = ftello(f);
  if (*p < 0 || fseeko(f, 0, SEEK_END) != 0) return -1;
  off_t end = ftello(f);
  if (end < 0 || fseeko(f, *p, SEEK_SET) != 0) return -1;
  return end - *p;
}

bool stat_of(const char* path, struct stat* st) { return path && ::stat(path, st) == 0; }

bool same_file(const struct stat& a, const char* path) {
  struct stat b;
  return stat_of(path, &b) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Closes a stream this module opened for writing; a failed flush on close is a lost write.
int close_written(krv::FilePtr f) { return std::fclose(f.release()) == 0 ? 0 : kWriteFailed; }

// Copies src from its position to its end into dst; a read that gives nothing ends the copy,
// and when it ended on a read error (a directory, an I/O error) the copy fails with read_fail
// rather than pass for a whole one.
int copy_to_end(FILE* src, FILE* dst, int read_fail) {
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kCopyChunk]);
  if (!buf) return read_fail;
  size_t n;
  while ((n = std::fread(buf.get(), 1, kCopyChunk, src)) > 0)
    if (std::fwrite(buf.get(), 1, n, dst) != n) return kWriteFailed;
  return std::ferror(src) ? read_fail : 0;
}

int write_fill(FILE* f, long long n, uint8_t fill) {
  uint8_t buf[kFillChunk];
  std::memset(buf, fill, sizeof buf);
  while (n > 0) {
    size_t piece = n < static_cast<long long>(sizeof buf) ? static_cast<size_t>(n) : sizeof buf;
    if (std::fwrite(buf, 1, piece, f) != piece) return kWriteFailed;
    n -= static_cast<long long>(piece);
  }
  return 0;
}

// A copy of a file that nobody else may read is created owner-only too: the services copy key
// packages, key files and eFuse patterns as well as images.
// The owner-only copy is created or truncated 0600 whatever the umask; an existing regular file
// is narrowed to 0600 too, a device named as the copy keeps its own permissions.
krv::FilePtr create_copy(const char* path, const struct stat& src) {
  if ((src.st_mode & 077) != 0) return krv::open_file(path, "wb");
  if (!path) return nullptr;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return nullptr;
  }
  return krv::FilePtr(krv::stream_of(fd, "wb"));
}

}  // namespace

namespace {

// Digests the pieces of a copy on a thread of its own, one piece at a time, so that the copy
// writes a piece and reads the next while that piece is digested: on a machine with a core to
// spare the digest then hides the reads and writes. A copy of one piece (`threaded` false), or
// one for which no thread can be started, digests its pieces in turn on the caller's thread. A
// submitted piece stays unchanged until wait() returns.
class PieceDigester {
 public:
  PieceDigester(krv::crypto::Sha256& sha, bool threaded) : sha_(sha) {
    if (!threaded) return;
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~PieceDigester() {
    if (!worker_.joinable()) return;
    stop_ = true;
    go_.release();
    worker_.join();
  }
  PieceDigester(const PieceDigester&) = delete;
  PieceDigester& operator=(const PieceDigester&) = delete;

  void submit(std::span<const uint8_t> piece) {
    if (!worker_.joinable()) {
      ok_ = ok_ && sha_.update(piece);
      return;
    }
    piece_ = piece;
    busy_ = true;
    go_.release();
  }
  // Waits for the piece submitted last; false once a digest step failed.
  bool wait() {
    if (busy_) done_.acquire();
    busy_ = false;
    return ok_;
  }

 private:
  void run() {
    for (;;) {
      go_.acquire();
      if (stop_) return;
      ok_ = ok_ && sha_.update(piece_);
      done_.release();
    }
  }

  krv::crypto::Sha256& sha_;
  std::thread worker_;
  std::binary_semaphore go_{0}, done_{0};
  std::span<const uint8_t> piece_;
  bool busy_ = false, stop_ = false, ok_ = true;
};

// The copy of krv_file_copy; every piece also goes to sha when it is given.
int copy_span(FILE* src, FILE* dst, int len, krv::crypto::Sha256* sha) {
  if (!src || !dst || len <= 0) return 1829;
  off_t p;
  off_t rest = rest_of(src, &p);
  if (rest < len) {
    fseeko(src, 0, SEEK_END);
    return 1837;
  }
  // Two buffers when digesting: one is read into while the other is digested and written.
  const size_t chunk = sha ? kDigestPiece : kCopyChunk;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[sha ? 2 * chunk : chunk]);
  if (!buf) return 1829;
  std::optional<PieceDigester> digest;
  if (sha) digest.emplace(*sha, static_cast<size_t>(len) > chunk);
  size_t left = static_cast<size_t>(len);
  for (size_t at = 0; left != 0; at = sha ? chunk - at : 0) {
    uint8_t* piece = buf.get() + at;
    size_t n = std::fread(piece, 1, left < chunk ? left : chunk, src);
    if (n == 0) break;
    if (digest) {
      if (!digest->wait()) return 7026;
      digest->submit(std::span<const uint8_t>(piece, n));
    }
    if (std::fwrite(piece, 1, n, dst) != n) return kWriteFailed;
    left -= n;
  }
  if (digest && !digest->wait()) return 7026;
  // The length was checked against the end: bytes missing now could not be read.
  return left == 0 ? 0 : 1837;
}

}  // namespace

int krv_file_copy(FILE* src, FILE* dst, int len) { return copy_span(src, dst, len, nullptr); }

int krv_file_copy_sha2(FILE* src, FILE* dst, int len, krv::crypto::Sha256& sha) {
  return copy_span(src, dst, len, &sha);
}

int krv_file_append(const char* src_path, const char* dst_path) {
  struct stat src_st, dst_st;
  if (!stat_of(dst_path, &dst_st) || !stat_of(src_path, &src_st)) return 1883;
  if (src_st.st_size > INT_MAX) return 1883;
  krv::FilePtr src = krv::open_input(src_path);
  if (!src) return 1883;
  krv::FilePtr dst = krv::open_file(dst_path, "rb+");
  if (!dst || fseeko(dst.get(), 0, SEEK_END) != 0) return 1883;
  int rc = krv_file_copy(src.get(), dst.get(), static_cast<int>(src_st.st_size));
  int closed = close_written(std::move(dst));
  return rc != 0 ? rc : closed;
}

int krv_file_pad(FILE* f, int n, uint8_t fill) {
  if (!f || n < 0) return 1920;
  if (fseeko(f, 0, SEEK_END) != 0) return 1920;
  return write_fill(f, n, fill);
}

int krv_file_boom(const char* path, int size, uint8_t fill) {
  if (!path) return 1975;
  struct stat st;
  if (!stat_of(path, &st)) return 1984;
  krv::FilePtr f = krv::open_file(path, "rb+");
  if (!f) return 1989;
  if (fseeko(f.get(), 0, SEEK_END) != 0) return 1989;
  off_t cur = ftello(f.get());
  if (cur < 0) return 1989;
  if (size < cur) return 2001;
  int rc = write_fill(f.get(), size - cur, fill);
  int closed = close_written(std::move(f));
  return rc != 0 ? rc : closed;
}

int krv_file_duplicate(const char* src_path, const char* dst_path, int* size) {
  struct stat st;
  if (!stat_of(src_path, &st) || st.st_size > INT_MAX) return 7089;
  if (size) *size = static_cast<int>(st.st_size);
  // Opening the destination "wb" would empty the source itself; a file is already its own copy.
  if (same_file(st, dst_path)) return 0;
  krv::FilePtr src = krv::open_input(src_path);
  if (!src || !dst_path) return 7106;
  krv::FilePtr dst = create_copy(dst_path, st);
  if (!dst) return 7106;
  int rc = copy_to_end(src.get(), dst.get(), 7106);
  int closed = close_written(std::move(dst));
  return rc != 0 ? rc : closed;
}

int krv_file_sha2(FILE* f, uint8_t* digest, int len) {
  if (!f || !digest) return 7026;
  off_t p;
  off_t rest = rest_of(f, &p);
  if (rest < 0) return 7026;
  off_t span = len != 0 ? len : rest;
  if (len < 0 || span % 16 != 0) return 7046;
  if (span > rest) return kSpanPastEnd;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kDigestChunk]);
  if (!buf) return 7046;

  krv::crypto::Sha256 sha;
  int rc = 0;
  while (rc == 0 && span > 0) {
    size_t want = span < static_cast<off_t>(kDigestChunk) ? static_cast<size_t>(span) : kDigestChunk;
    size_t n = std::fread(buf.get(), 1, want, f);
    // The length was checked against the end, so a short read means the file changed under us
    // or could not be read: no digest of the wrong bytes.
    if (n != want) {
      rc = kSpanPastEnd;
      break;
    }
    if (!sha.update(std::span<const uint8_t>(buf.get(), n))) rc = 7026;
    span -= static_cast<off_t>(n);
  }
  uint8_t out[krv::crypto::kSha256Size];
  if (rc == 0 && !sha.finish(out)) rc = 7026;
  std::clearerr(f);
  fseeko(f, p, SEEK_SET);
  if (rc == 0) std::memcpy(digest, out, sizeof out);
  return rc;
}

int krv_file_sha2_pqt(const char* path, uint8_t* digest) {
  struct stat st;
  if (!path || !digest || !stat_of(path, &st) || st.st_size > INT_MAX) return 1229;
  krv::FilePtr f = krv::open_input(path);
  if (!f) return 1229;
  return krv_file_sha2(f.get(), digest, static_cast<int>(st.st_size));
}

int krv_revert_copy(uint8_t* dst, const uint8_t* src, int len) {
  if (len <= 0 || !dst || !src) return 0;
  for (int i = 0; i < len; ++i) dst[len - 1 - i] = src[i];
  return len;
}

int krv_combine_two_files(int argc, char** argv) {
  if (argc != 5 || !argv || !argv[2]) return -1;
  // The output may not be an input by any name; it replaces its path only when complete.
  krv::OutputFile out;
  if (out.open(argv[2], krv::Secrecy::kPublic, {argv[3], argv[4]}) != krv::OutputStatus::kOk) return -1;
  for (int i = 3; i <= 4; ++i) {
    krv::FilePtr in = krv::open_input(argv[i]);
    if (!in) continue;
    if (copy_to_end(in.get(), out.get(), -1) != 0) return -1;
  }
  return out.commit() ? 0 : -1;
}

int krv_file_fetch(const char* src_path, const char* dst_path, int offset) {
  struct stat st;
  if (!stat_of(src_path, &st)) return 7149;
  if (offset < 0 || offset >= st.st_size) return 7163;
  // Creating the destination would empty the source before it is read.
  if (same_file(st, dst_path)) return 7168;
  krv::FilePtr src = krv::open_input(src_path);
  if (!src || !dst_path) return 7168;
  krv::FilePtr dst = create_copy(dst_path, st);
  if (!dst) return 7168;
  if (fseeko(src.get(), offset, SEEK_SET) != 0) return 7168;
  int rc = copy_to_end(src.get(), dst.get(), 7168);
  int closed = close_written(std::move(dst));
  return rc != 0 ? rc : closed;
}
