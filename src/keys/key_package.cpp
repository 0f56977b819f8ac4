#include "keys/key_package.h"

#include <fcntl.h>
#include <mbedtls/platform_util.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "fileio/file_handle.h"
#include "fileio/file_util.h"
#include "fileio/options.h"
#include "fileio/random.h"
#include "keys/key_matrix.h"

namespace krv {

namespace {

// Each piece is read from its file's start, at most this many bytes.
constexpr size_t kPieceMax = 8192;

// write_package's result for a write that failed (the command's code is 6546).
constexpr int kPackageWrite = -1;

// Wipes a key buffer when it goes out of scope.
struct AesKey {
  uint8_t bytes[key_package::kAesKeySize] = {};
  AesKey() = default;
  AesKey(const AesKey&) = delete;
  AesKey& operator=(const AesKey&) = delete;
  ~AesKey() { mbedtls_platform_zeroize(bytes, sizeof bytes); }
};

// Reads at most kPieceMax bytes from the start of `path`; nullopt when it cannot be opened.
std::optional<std::vector<uint8_t>> read_piece(const char* path) {
  FilePtr f = open_file(path, "rb");
  if (!f) return std::nullopt;
  std::vector<uint8_t> buf(kPieceMax);
  size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
  buf.resize(n);
  return buf;
}

bool write_all(FILE* f, const uint8_t* p, size_t n) { return std::fwrite(p, 1, n, f) == n; }

// Writes the package into `out`, which the caller created and removes on failure.
int write_package(FILE* out, const OptionVector& v, AesKey& aes) {
  if (const char* path = v[kKeyBndAeskey]) {
    // A key file that cannot be opened leaves the drawn key in place.
    if (read_aes_key_file(path, aes.bytes) == AesKeyRead::kBadSize) {
      std::printf("krv log: error! cannot read the AES key of [%s]\n", path);
      return 6546;
    }
  }

  auto ukey = read_piece(v[kKeyBndUkey]);
  if (!ukey) {
    std::printf("krv log: error! cannot read [%s]\n", v[kKeyBndUkey]);
    return 6546;
  }
  if (ukey->size() < key_package::kRsaKeySize) ukey->resize(key_package::kRsaKeySize, 0);
  bool ok = write_all(out, ukey->data(), ukey->size());
  mbedtls_platform_zeroize(ukey->data(), ukey->size());

  auto keymax = ok ? read_piece(v[kKeyBndRootKeymax]) : std::nullopt;
  if (ok && !keymax) {
    std::printf("krv log: error! cannot read [%s]\n", v[kKeyBndRootKeymax]);
    return 6546;
  }
  ok = ok && write_all(out, keymax->data(), keymax->size()) &&
       write_all(out, aes.bytes, sizeof aes.bytes);
  return ok ? 0 : kPackageWrite;
}

int key_bnd(int argc, char** argv) {
  OptionVector v = parse_options(argc, argv, {"ukey", "rootkeymax", "aeskey", "output", "level"});
  for (auto [slot, name] :
       {std::pair{kKeyBndUkey, "ukey"}, std::pair{kKeyBndRootKeymax, "rootkeymax"}}) {
    if (!file_exists(v[slot])) {
      std::printf("krv log: error! v3 Illegal input %s\n", name);
      return 6518;
    }
  }
  // The package is its three pieces end to end, and its readers find them by fixed offsets: a
  // piece of another size would give a file that every later command refuses.
  struct Piece {
    KeyBndSlot slot;
    const char* name;
    size_t size;
    const char* what;
  };
  for (const Piece& p : {Piece{kKeyBndUkey, "ukey", key_package::kRsaKeySize, "binary key file"},
                         Piece{kKeyBndRootKeymax, "rootkeymax", key_package::kKeymaxSize,
                               "keymax package"}}) {
    std::optional<long long> size = file_size(v[p.slot]);
    if (size != static_cast<long long>(p.size)) {
      std::printf("krv log: error! v3 [%s] %s is %lld bytes, not a %zu-byte %s\n", p.name,
                  v[p.slot], size.value_or(-1), p.size, p.what);
      return 6546;
    }
  }
  if (const char* path = v[kKeyBndAeskey]; path && file_exists(path)) {
    std::optional<long long> size = file_size(path);
    if (size != static_cast<long long>(key_package::kAesKeySize) &&
        size != static_cast<long long>(key_package::kSize)) {
      std::printf("krv log: error! v3 [aeskey] %s is %lld bytes, not a %zu-byte AES key or a "
                  "%zu-byte key package\n",
                  path, size.value_or(-1), key_package::kAesKeySize, key_package::kSize);
      return 6546;
    }
  }
  if (krv_sig_key_check_v3(v[kKeyBndRootKeymax], v[kKeyBndUkey], 0, nullptr) != 0) {
    std::printf("krv log: error! v3 key [%s] is not a user key of keymax [%s]\n", v[kKeyBndUkey],
                v[kKeyBndRootKeymax]);
    return 6546;
  }

  AesKey aes;
  if (!os_random(aes.bytes, sizeof aes.bytes)) {
    std::printf("krv log: error! no random bytes for the AES key\n");
    return 6546;
  }

  std::optional<std::string> out;
  if (v[kKeyBndOutput]) {
    out = derived_name("%s", v[kKeyBndOutput]);
  } else if (v[kKeyBndAeskey]) {
    out = derived_name("%s-%s-%s.key", v[kKeyBndUkey], v[kKeyBndRootKeymax], v[kKeyBndAeskey]);
  } else {
    // The tag comes from the C library generator, never from the key.
    unsigned a = static_cast<unsigned>(std::rand()) & 0xff;
    unsigned b = static_cast<unsigned>(std::rand()) & 0xff;
    out = derived_name("%s-%s-%02X-%02X.key", v[kKeyBndUkey], v[kKeyBndRootKeymax], a, b);
  }
  if (!out) {
    std::printf("krv log: error! output name of [%s] is too long\n", v[kKeyBndUkey]);
    return 6546;
  }

  // Creating the output truncates it before the pieces are read: an output that is one of the
  // inputs would destroy that input.
  for (size_t slot : {kKeyBndUkey, kKeyBndRootKeymax, kKeyBndAeskey}) {
    if (same_file(out->c_str(), v[slot])) {
      std::printf("krv log: error! output [%s] is an input\n", out->c_str());
      return 6546;
    }
  }

  FilePtr f = open_secret_file(out->c_str());
  if (!f) {
    std::printf("krv log: error! cannot create [%s]\n", out->c_str());
    return 6546;
  }
  // A failure removes the output only when it is a regular file: a device or FIFO named as the
  // output is no package of this run.
  struct stat st;
  bool regular = ::fstat(fileno(f.get()), &st) == 0 && S_ISREG(st.st_mode);
  int rc = write_package(f.get(), v, aes);
  if (rc == 0 && (std::fflush(f.get()) != 0 || std::ferror(f.get()))) rc = kPackageWrite;
  if (std::fclose(f.release()) != 0 && rc == 0) rc = kPackageWrite;
  if (rc == kPackageWrite) {
    std::printf("krv log: error! cannot write [%s]\n", out->c_str());
    rc = 6546;
  }
  if (rc != 0 && regular) std::remove(out->c_str());
  return rc;
}

// Creates a temporary file that must not exist yet, owner-only when it holds key material.
FilePtr create_temp(const char* path, bool secret) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, secret ? 0600 : 0644);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    ::unlink(path);
    return nullptr;
  }
  return FilePtr(f);
}

int blob_check_split(const char* package, const std::string& rsa, const std::string& kmx,
                     bool& rsa_made, bool& kmx_made) {
  FilePtr in = open_file(package, "rb");
  if (!in) return 10526;
  // The copies are not checked: a short package leaves a piece empty, and the key checks that
  // follow reject it.
  {
    FilePtr t = create_temp(rsa.c_str(), true);
    if (!t) return 10526;
    rsa_made = true;
    krv_file_copy(in.get(), t.get(), static_cast<int>(key_package::kRsaKeySize));
  }
  {
    FilePtr t = create_temp(kmx.c_str(), false);
    if (!t) return 10526;
    kmx_made = true;
    krv_file_copy(in.get(), t.get(), static_cast<int>(key_package::kKeymaxSize));
  }
  return 0;
}

// Which digest form the package's user key matches in its own user matrix: v2 first.
int blob_version(const char* package, int want_v3, const std::string& rsa, const std::string& kmx) {
  if (krv_sig_key_check(kmx.c_str(), rsa.c_str(), 0) == 0) {
    if (!want_v3) return 0;
    std::printf("krv log : ERROR ! key file [%s] is v2 but used as v3!\n", package);
    return 10566;
  }
  if (krv_sig_key_check_v3(kmx.c_str(), rsa.c_str(), 0, nullptr) == 0) {
    if (want_v3) return 0;
    std::printf("krv log : key file [%s] is v3 but used as v2\n", package);
    return 10575;
  }
  return 10580;
}

int blob_check(const char* package, int want_v3, const std::string& rsa, const std::string& kmx) {
  bool rsa_made = false, kmx_made = false;
  int rc;
  try {
    rc = blob_check_split(package, rsa, kmx, rsa_made, kmx_made);
    if (rc == 0) rc = blob_version(package, want_v3, rsa, kmx);
  } catch (const std::bad_alloc&) {
    rc = rsa_made && kmx_made ? 10580 : 10526;
  }
  if (rsa_made) std::remove(rsa.c_str());
  if (kmx_made) std::remove(kmx.c_str());
  return rc;
}

}  // namespace

AesKeyRead read_aes_key_file(const char* path, uint8_t key[key_package::kAesKeySize]) {
  FilePtr f = open_file(path, "rb");
  if (!f) return AesKeyRead::kCannotOpen;
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return AesKeyRead::kBadSize;
  long size = std::ftell(f.get());
  if (size != static_cast<long>(key_package::kAesKeySize) &&
      size != static_cast<long>(key_package::kSize))
    return AesKeyRead::kBadSize;
  if (std::fseek(f.get(), size - static_cast<long>(key_package::kAesKeySize), SEEK_SET) != 0)
    return AesKeyRead::kBadSize;
  AesKey tmp;
  if (std::fread(tmp.bytes, 1, sizeof tmp.bytes, f.get()) != sizeof tmp.bytes)
    return AesKeyRead::kBadSize;
  std::copy(std::begin(tmp.bytes), std::end(tmp.bytes), key);
  return AesKeyRead::kOk;
}

}  // namespace krv

int krv_key_bnd_v3(int argc, char** argv) {
  try {
    return krv::key_bnd(argc, argv);
  } catch (const std::bad_alloc&) {
    return 6546;
  }
}

int krv_key_bnd(int argc, char** argv) {
  // The first parse is that of the entry's own option table; the command parses again.
  krv::parse_options(argc, argv, {"ukey", "rootkeymax", "aeskey", "output", "level"});
  return krv_key_bnd_v3(argc, argv);
}

int krv_key_blob_check(const char* package, int want_v3) {
  if (!krv::file_exists(package)) return 10514;
  // Two separate draws, the key piece's first.
  int r1 = std::rand();
  int r2 = std::rand();
  auto rsa = krv::derived_name("%s-rsa-%d", package, r1);
  auto kmx = krv::derived_name("%s-kmx-%d", package, r2);
  if (!rsa || !kmx) return 10526;
  return krv::blob_check(package, want_v3, *rsa, *kmx);
}
