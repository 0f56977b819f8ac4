#include "image/upgrade_sig.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "fileio/crypto.h"
#include "fileio/derived_name.h"
#include "fileio/file_handle.h"
#include "fileio/file_util.h"
#include "fileio/input_file.h"
#include "fileio/output_file.h"
#include "fileio/random.h"
#include "fileio/secret.h"
#include "image/bl3_sig.h"
#include "image/ctrl_blk.h"
#include "keys/key_matrix.h"
#include "keys/key_package.h"
#include "keys/rsa_key.h"

using namespace krv;
namespace blk = upg_sig_blk;
namespace code = upg_sig_code;

namespace {


// The plain and the work block hold the package's AES key: wiped when they go out of scope.
struct Block {
  SecretBuffer b{blk::kSize};
  uint8_t* at(size_t off) { return b.data() + off; }
};

// Only key lengths whose chunks tile the block are used; the first chunk of the shortest must
// also hold every compared field.
static_assert(blk::kSize == ctrl_blk::kSize && blk::kCompared <= 128);

// Fills the key fields of the plain block from the key package: the root-key hash of its keymax
// package and its AES key.
int read_package_fields(const char* pkg_path, Block& plain) {
  std::vector<uint8_t> keymax;
  try {
    keymax.resize(key_package::kKeymaxSize);
  } catch (const std::bad_alloc&) {
    return code::kKeyPackageRead;
  }
  FilePtr pkg = open_input(pkg_path);
  if (!pkg) return code::kKeyPackageRead;
  if (std::fseek(pkg.get(), static_cast<long>(key_package::kKeymaxOffset), SEEK_SET) != 0 ||
      std::fread(keymax.data(), 1, keymax.size(), pkg.get()) != keymax.size() ||
      std::fread(plain.at(blk::kAesKey), 1, key_package::kAesKeySize, pkg.get()) !=
          key_package::kAesKeySize) {
    return code::kKeyPackageRead;
  }
  int rc = krv_load_sha2_from_keymax(
      keymax, std::span<uint8_t>(plain.at(blk::kRootKeyHash), blk::kFieldSize), keymax_file::kRoot);
  if (rc != 0) krv_print_keymax_hash_failure(pkg_path, rc);
  return rc;
}

// SHA-256 of the first `count` bytes of f. The file service reads a length of 0 as "to the end",
// so no bytes at all is digested here.
int digest_head(FILE* f, long long count, uint8_t* digest) {
  if (count == 0) {
    return krv::crypto::sha256({}, digest) ? 0 : code::kFileAccess;
  }
  if (count > INT_MAX || std::fseek(f, 0, SEEK_SET) != 0) return code::kFileAccess;
  return krv_file_sha2(f, digest, static_cast<int>(count)) == 0 ? 0 : code::kFileAccess;
}

struct Mismatch {
  size_t off;
  size_t len;
  const char* message;
  int code;
};

constexpr Mismatch kChecks[] = {
    {blk::kZero, blk::kZeroSize, "krv log: control block corrupt!", code::kBadBlock},
    {blk::kDigest, blk::kFieldSize, "krv log: IMG corrupt!", code::kBadDigest},
    {blk::kRootKeyHash, blk::kFieldSize, "krv log: RSA root key corrupt!", code::kBadRootKey},
    {blk::kAesKey, blk::kFieldSize, "krv log: AES key corrupt!", code::kBadAesKey},
};

int sign_block(FILE* f, long long size, mbedtls_rsa_context* key, const char* key_path,
               Block& plain) {
  Block work;
  std::memcpy(work.b.data(), plain.b.data(), blk::kSize);
  const size_t k = krv::rsa_len(key);
  for (size_t off = 0; off < blk::kSize; off += k) {
    if (rsa_private(key, work.at(off), work.at(off)) != 0) return code::kRsa;
    if (!rsa_private_result_ok(key, plain.at(off), work.at(off))) {
      krv_print_bad_signing_key(key_path);
      return code::kRsa;
    }
  }
  // One write at the old end, past the stream (which has only been read); a short or failed
  // write is cut back so that the file is left as it was.
  const int fd = ::fileno(f);
  const off_t end = static_cast<off_t>(size);
  ssize_t n = ::pwrite(fd, work.b.data(), blk::kSize, end);
  if (n != static_cast<ssize_t>(blk::kSize)) {
    if (n > 0) {
      int cut = ::ftruncate(fd, end);
      (void)cut;
    }
    return code::kFileAccess;
  }
  return 0;
}

int check_block(mbedtls_rsa_context* key, Block& plain, Block& work) {
  if (rsa_public(key, work.at(0), work.at(0)) != 0) {
    std::printf("krv log: RSA key corrupt!\n");
    return code::kRsa;
  }
  for (const Mismatch& m : kChecks) {
    if (std::memcmp(work.at(m.off), plain.at(m.off), m.len) != 0) {
      std::printf("%s\n", m.message);
      return m.code;
    }
  }
  return 0;
}

}  // namespace

int krv_upgrade_sig_file(const UpgSigArgs& args) {
  Block plain;
  // Each random byte heads its own 128-byte quarter; none may be zero.
  do {
    plain.b[blk::kRandomA] = filler_byte();
    plain.b[blk::kRandomB] = filler_byte();
    plain.b[blk::kRandomC] = filler_byte();
  } while ((plain.b[blk::kRandomA] & plain.b[blk::kRandomB] & plain.b[blk::kRandomC]) == 0);

  const char* path = slot(args, kUpgFile);
  // The block is appended in place: a FIFO would block the run, a device take it without a trace.
  if (krv::input_refused(path)) return code::kNoFile;
  std::optional<long long> size = file_size(path);
  if (!size) return code::kNoFile;

  const char* pkg_path = slot(args, kUpgKeyPkg);
  // Signing appends to the file: a key package given as its own input would be ruined.
  if (krv::same_file(path, pkg_path)) return code::kFileIsKeyPackage;
  RsaCtx key;
  if (krv_pq_load_rsa_key_file(&key.ctx, pkg_path) != 0) return code::kKeyLoad;
  if (!krv::input_present(pkg_path)) return code::kNoKeyPackage;
  if (file_size(pkg_path) != static_cast<long long>(key_package::kSize)) return code::kKeyPackageSize;
  if (int rc = read_package_fields(pkg_path, plain); rc != 0) return rc;

  const char* mode = slot(args, kUpgMode);
  const bool check = mode && std::strcmp(mode, "chk") == 0;
  // Both modes open the file for update: a file that cannot take a block is not checked either.
  FilePtr f = open_in_place(path);
  if (!f) return code::kFileAccess;

  const size_t k = krv::rsa_len(&key.ctx);
  Block work;
  long long digested = *size;
  if (check) {
    // A file shorter than a block holds none: reported as a bad block.
    if (*size < static_cast<long long>(blk::kSize)) {
      std::printf("%s\n", kChecks[0].message);
      return kChecks[0].code;
    }
    digested = *size - static_cast<long long>(blk::kSize);
    if (ctrl_blk::tiling_key_len(k)) {
      if (digested > LONG_MAX || std::fseek(f.get(), static_cast<long>(digested), SEEK_SET) != 0 ||
          std::fread(work.b.data(), 1, k, f.get()) != k) {
        return code::kFileAccess;
      }
    }
  }

  if (int rc = digest_head(f.get(), digested, plain.at(blk::kDigest)); rc != 0) return rc;

  if (!ctrl_blk::tiling_key_len(k)) {
    if (check) std::printf("krv log: RSA key corrupt!\n");
    return code::kRsa;
  }
  return check ? check_block(&key.ctx, plain, work) : sign_block(f.get(), *size, &key.ctx, pkg_path, plain);
}

int krv_upgrade_sig(int argc, char** argv) {
  constexpr auto& kNames = upg_sig_args::kOptionNames;
  UpgSigArgs args = parse_options(argc, argv, kNames);
  args.resize(kUpgSlotCount, nullptr);

  bool given_ok = true;
  for (size_t i : {size_t{kUpgFile}, size_t{kUpgKeyPkg}}) {
    const char* p = args[i];
    if (!p) continue;
    if (!krv::input_present(p)) {
      std::printf("krv log: error! Illegal [%s] %s\n", kNames[i], p);
      given_ok = false;
      break;
    }
    std::optional<long long> n = file_size(p);
    if (!n || *n % 16 != 0) {
      std::printf("krv log: error! Illegal file size [%s] \n", p);
      given_ok = false;
      break;
    }
  }

  // Only "chk" checks: any other word would sign a file its user meant to check.
  const char* mode = args[kUpgMode];
  if (given_ok && mode && std::strcmp(mode, "chk") != 0 && std::strcmp(mode, "sig") != 0) {
    std::printf("krv log: error! Illegal [%s] %s, use chk to check or sig to sign\n", kNames[2],
                mode);
    given_ok = false;
  }

  int rc = code::kBadArgs;
  bool checked = false;
  if (given_ok) {
    rc = krv_upgrade_sig_file(args);
    checked = args[kUpgMode] && std::strcmp(args[kUpgMode], "chk") == 0;
  }
  std::printf("krv log: upgrade %s %s!\n", checked ? "signature verify" : "signature",
              rc == 0 ? "pass" : "fail");
  return rc;
}

namespace {

// Copies the signed stage file from the key digest of its key area on (the digest, then the
// control-block file) into the output. A binary that began with an ExtHdr gives a signed file
// led by the header's 80-byte head, so the key digest then stands 80 bytes further on.
int copy_signed_tail(const char* sig_path, OutputFile& out) {
  FilePtr sig = open_input(sig_path);
  if (!sig) return bin_sig_code::kFailed;
  std::optional<long long> n = file_size(sig_path);
  std::array<uint8_t, 4> magic{};
  if (std::fread(magic.data(), 1, magic.size(), sig.get()) != magic.size()) return bin_sig_code::kFailed;
  const long head = load_le32(magic, ext_hdr::kMagic) == ext_hdr::kMagicValue
                        ? static_cast<long>(ext_hdr::kHeadSize)
                        : 0;
  const long from = head + static_cast<long>(stage_key_area::kKeyDigest);
  if (!n || *n <= from || *n > INT_MAX || std::fseek(sig.get(), from, SEEK_SET) != 0) {
    return bin_sig_code::kFailed;
  }
  if (krv_file_copy(sig.get(), out.get(), static_cast<int>(*n - from)) != 0) return bin_sig_code::kFailed;
  return out.close_staging() ? 0 : bin_sig_code::kFailed;
}

// Encrypts the binary to the temporary "<input>.<number>.enc", signs that to "<...>.enc.sig"
// (both created exclusively, a taken number drawing again, and removed on every path) and
// copies the signed tail into out.
int bin_sig(const char* input, const char* pkg, OutputFile& out) {
  TempFile enc, sig;
  std::optional<std::string> sig_name;
  if (enc.create_numbered("%s.%d.enc", input, 65536, Secrecy::kSecret)) {
    sig_name = derived_name("%s.sig", enc.c_str());
  }
  if (!sig_name || !sig.create(*sig_name, Secrecy::kPublic) || !enc.close() || !sig.close()) {
    std::printf("krv log: error! Illegal [%s] %s\n", "input", input);
    return bin_sig_code::kFailed;
  }

  StageEncArgs enc_args = {input, nullptr, enc.c_str(), nullptr, nullptr};
  int rc = krv_bl3_enc_file(enc_args);
  if (rc == 0) {
    Bl3SigArgs sig_args(bl3_sig_args::kSlotCount, nullptr);
    sig_args[bl3_sig_args::kInput] = enc.c_str();
    sig_args[bl3_sig_args::kUserKey] = pkg;
    sig_args[bl3_sig_args::kOutput] = sig.c_str();
    rc = krv_bl3_sig_file(sig_args);
  }
  if (rc != 0) {
    std::printf("krv log : why here %s Ln=%d\n", "krv_bin_sig", 13505);
    return bin_sig_code::kFailed;
  }
  return copy_signed_tail(sig.c_str(), out);
}

}  // namespace

int krv_bin_sig(int argc, char** argv) {
  OptionVector opts = parse_options(argc, argv, bin_sig_args::kOptionNames);
  const char* input = opts[bin_sig_args::kInput];
  const char* pkg = opts[bin_sig_args::kKrvUserKey];

  if (krv::input_refused(pkg)) {
    std::printf("krv log: error! Illegal key [%s]\n", shown(pkg));
    return bin_sig_code::kFailed;
  }
  if (krv::input_refused(input)) {
    std::printf("krv log: error! Illegal [%s] %s\n", "input", shown(input));
    return bin_sig_code::kFailed;
  }
  std::string output;
  if (opts[bin_sig_args::kOutput]) {
    output = opts[bin_sig_args::kOutput];
  } else {
    std::optional<std::string> name = derived_name("%s%s", input, ".encrypt");
    if (!name) {
      std::printf("krv log: error! Illegal [%s] %s\n", "input", input);
      return bin_sig_code::kFailed;
    }
    output = *name;
  }
  // The output may be neither the key package nor the binary, nor a device or FIFO: the upgrade
  // block is appended to it in place before it replaces the path.
  OutputFile out;
  if (out.open(output.c_str(), Secrecy::kPublic, {pkg, input}) != OutputStatus::kOk) {
    std::printf("krv log: error! Illegal [%s] %s\n", "output", output.c_str());
    return bin_sig_code::kFailed;
  }

  if (int rc = bin_sig(input, pkg, out); rc != 0) return rc;

  int rc = krv_upgrade_sig_file({out.staging_path().c_str(), pkg, "sig"});
  if (rc != 0) {
    std::printf("krv log : upg fail with Ln=%d\n", rc);
    return rc;
  }
  return out.commit() ? 0 : bin_sig_code::kFailed;
}
