#include "keys/key_package.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fileio/derived_name.h"
#include "fileio/file_handle.h"
#include "fileio/file_util.h"
#include "fileio/input_file.h"
#include "fileio/options.h"
#include "fileio/output_file.h"
#include "fileio/random.h"
#include "fileio/secret.h"
#include "keys/key_matrix.h"

namespace krv {

namespace {

// Each piece is read from its file's start, at most this many bytes.
constexpr size_t kPieceMax = 8192;

// write_package's result for a write that failed (the command's code is kErrKeyBnd).
constexpr int kPackageWrite = -1;

// Reads at most kPieceMax bytes from the start of the regular file `path` (a FIFO would block
// the run); nullopt when it cannot be opened.
std::optional<SecretBuffer> read_piece(const char* path) {
  FilePtr f = open_input(path);
  if (!f) return std::nullopt;
  SecretBuffer buf(kPieceMax);
  size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
  buf.resize(n);
  return buf;
}

// Writes the package into `out`, which the caller commits.
int write_package(OutputFile& out, const OptionVector& v, SecretBuffer& aes) {
  if (const char* path = v[kKeyBndAeskey]) {
    // A key file that cannot be opened leaves the drawn key in place.
    if (read_aes_key_file(path, aes.data()) == AesKeyRead::kBadSize) {
      std::printf("krv log: error! cannot read the AES key of [%s]\n", path);
      return kErrKeyBnd;
    }
  }

  auto ukey = read_piece(v[kKeyBndUkey]);
  if (!ukey) {
    std::printf("krv log: error! cannot read [%s]\n", v[kKeyBndUkey]);
    return kErrKeyBnd;
  }
  if (ukey->size() < key_package::kRsaKeySize) ukey->resize(key_package::kRsaKeySize, 0);
  if (!out.write(ukey->span())) return kPackageWrite;

  auto keymax = read_piece(v[kKeyBndRootKeymax]);
  if (!keymax) {
    std::printf("krv log: error! cannot read [%s]\n", v[kKeyBndRootKeymax]);
    return kErrKeyBnd;
  }
  if (!out.write(keymax->span()) || !out.write(aes.span())) return kPackageWrite;
  return 0;
}

int key_bnd(int argc, char** argv) {
  OptionVector v = parse_options(argc, argv, key_bnd_args::kOptionNames);
  for (auto [slot, name] :
       {std::pair{kKeyBndUkey, "ukey"}, std::pair{kKeyBndRootKeymax, "rootkeymax"}}) {
    if (!krv::input_present(v[slot])) {
      std::printf("krv log: error! v3 Illegal input %s\n", name);
      return kErrKeyBndInput;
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
      return kErrKeyBnd;
    }
  }
  if (const char* path = v[kKeyBndAeskey]; krv::input_present(path)) {
    std::optional<long long> size = file_size(path);
    if (size != static_cast<long long>(key_package::kAesKeySize) &&
        size != static_cast<long long>(key_package::kSize)) {
      std::printf("krv log: error! v3 [aeskey] %s is %lld bytes, not a %zu-byte AES key or a "
                  "%zu-byte key package\n",
                  path, size.value_or(-1), key_package::kAesKeySize, key_package::kSize);
      return kErrKeyBnd;
    }
  }
  if (krv_sig_key_check_v3(v[kKeyBndRootKeymax], v[kKeyBndUkey], 0, nullptr) != 0) {
    std::printf("krv log: error! v3 key [%s] is not a user key of keymax [%s]\n", v[kKeyBndUkey],
                v[kKeyBndRootKeymax]);
    return kErrKeyBnd;
  }

  SecretBuffer aes(key_package::kAesKeySize);
  if (!os_random(aes.data(), aes.size())) {
    std::printf("krv log: error! no random bytes for the AES key\n");
    return kErrKeyBnd;
  }

  std::optional<std::string> out;
  if (v[kKeyBndOutput]) {
    out = derived_name("%s", v[kKeyBndOutput]);
  } else if (v[kKeyBndAeskey]) {
    out = derived_name("%s-%s-%s.key", v[kKeyBndUkey], v[kKeyBndRootKeymax], v[kKeyBndAeskey]);
  } else {
    // The tag comes from the C library generator, never from the key.
    unsigned a = filler_byte();
    unsigned b = filler_byte();
    out = derived_name("%s-%s-%02X-%02X.key", v[kKeyBndUkey], v[kKeyBndRootKeymax], a, b);
  }
  if (!out) {
    std::printf("krv log: error! output name of [%s] is too long\n", v[kKeyBndUkey]);
    return kErrKeyBnd;
  }

  // The package holds the private key: owner-only, and neither one of the inputs nor a device
  // or FIFO.
  OutputFile f;
  switch (f.open(out->c_str(), Secrecy::kSecret, {v[kKeyBndUkey], v[kKeyBndRootKeymax], v[kKeyBndAeskey]})) {
    case OutputStatus::kOk: break;
    case OutputStatus::kIsInput:
      std::printf("krv log: error! output [%s] is an input\n", out->c_str());
      return kErrKeyBnd;
    default:
      std::printf("krv log: error! cannot create [%s]\n", out->c_str());
      return kErrKeyBnd;
  }
  int rc = write_package(f, v, aes);
  if (rc == 0 && !f.commit()) rc = kPackageWrite;
  if (rc == kPackageWrite) {
    std::printf("krv log: error! cannot write [%s]\n", out->c_str());
    rc = kErrKeyBnd;
  }
  return rc;
}

// Splits the package into the temporaries "<package>-rsa-<number>" (owner-only: it holds the
// private key) and "<package>-kmx-<number>", each created exclusively; a taken number draws again.
// Every failure names the file and the system's reason.
int blob_check_split(const char* package, TempFile& rsa, TempFile& kmx) {
  InputStatus status = InputStatus::kOk;
  FilePtr in = open_input(package, &status);
  if (!in) {
    std::printf("krv log : error! cannot read key package [%s]: %s\n", package,
                status_reason(status).c_str());
    return kErrBlobSplit;
  }
  for (auto [temp, fmt, secrecy] : {std::tuple{&rsa, "%s-rsa-%d", Secrecy::kSecret},
                                    std::tuple{&kmx, "%s-kmx-%d", Secrecy::kPublic}}) {
    if (!temp->create_numbered(fmt, package, INT_MAX, secrecy)) {
      const int err = errno;
      std::printf("krv log : error! cannot create a temporary beside key package [%s]: %s\n",
                  package, std::strerror(err));
      return kErrBlobSplit;
    }
  }
  // A short package leaves a piece short or empty, which the key checks that follow reject; a
  // piece that cannot be written fails here.
  for (auto [temp, len] : {std::pair{&rsa, key_package::kRsaKeySize},
                           std::pair{&kmx, key_package::kKeymaxSize}}) {
    const int rc = krv_file_copy(in.get(), temp->get(), static_cast<int>(len));
    if (rc == file_code::kWriteFailed || !temp->close()) {
      const int err = errno;
      std::printf("krv log : error! cannot write temporary [%s]: %s\n", temp->c_str(),
                  std::strerror(err));
      return kErrBlobSplit;
    }
  }
  return 0;
}

// Which digest form the package's user key matches in its own user matrix: v2 first. The key is
// loaded and checked once for both forms.
int blob_version(const char* package, int want_v3, const std::string& rsa, const std::string& kmx) {
  const int forms = krv_sig_key_forms(kmx.c_str(), rsa.c_str(), 0);
  if (forms & kKeyFormV2) {
    if (!want_v3) return 0;
    std::printf("krv log : ERROR ! key file [%s] is v2 but used as v3!\n", package);
    return kErrBlobV2AsV3;
  }
  if (forms & kKeyFormV3) {
    if (want_v3) return 0;
    std::printf("krv log : key file [%s] is v3 but used as v2\n", package);
    return kErrBlobV3AsV2;
  }
  return kErrBlobNoForm;
}

int blob_check(const char* package, int want_v3) {
  TempFile rsa, kmx;
  try {
    int rc = blob_check_split(package, rsa, kmx);
    if (rc == 0) rc = blob_version(package, want_v3, rsa.path(), kmx.path());
    return rc;
  } catch (const std::bad_alloc&) {
    return rsa.empty() || kmx.empty() ? kErrBlobSplit : kErrBlobNoForm;
  }
}

}  // namespace

AesKeyRead read_aes_key_file(const char* path, uint8_t key[key_package::kAesKeySize]) {
  FilePtr f = open_input(path);
  if (!f) return AesKeyRead::kCannotOpen;
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return AesKeyRead::kBadSize;
  long size = std::ftell(f.get());
  if (size != static_cast<long>(key_package::kAesKeySize) &&
      size != static_cast<long>(key_package::kSize))
    return AesKeyRead::kBadSize;
  if (std::fseek(f.get(), size - static_cast<long>(key_package::kAesKeySize), SEEK_SET) != 0)
    return AesKeyRead::kBadSize;
  SecretBuffer tmp(key_package::kAesKeySize);
  if (std::fread(tmp.data(), 1, tmp.size(), f.get()) != tmp.size()) return AesKeyRead::kBadSize;
  std::copy(tmp.data(), tmp.data() + tmp.size(), key);
  return AesKeyRead::kOk;
}

}  // namespace krv

int krv_key_bnd_v3(int argc, char** argv) {
  try {
    return krv::key_bnd(argc, argv);
  } catch (const std::bad_alloc&) {
    return krv::kErrKeyBnd;
  }
}

int krv_key_bnd(int argc, char** argv) {
  // The first parse is that of the entry's own option table; the command parses again.
  krv::parse_options(argc, argv, krv::key_bnd_args::kOptionNames);
  return krv_key_bnd_v3(argc, argv);
}

int krv_key_blob_check(const char* package, int want_v3) {
  if (!krv::input_present(package))
    return krv::kErrBlobNoPackage;
  return krv::blob_check(package, want_v3);
}
