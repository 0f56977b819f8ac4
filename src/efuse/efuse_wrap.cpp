#include "efuse/efuse_wrap.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "fileio/crypto.h"
#include "fileio/derived_name.h"
#include "fileio/file_util.h"
#include "fileio/input_file.h"
#include "fileio/options.h"
#include "fileio/output_file.h"
#include "fileio/secret.h"
#include "image/ctrl_blk.h"
#include "keys/rsa_key.h"


#ifndef KRV_EFUSE_KEY_PATH
#define KRV_EFUSE_KEY_PATH "/usr/local/etc/krv_encrypt_pqt/efuse_wrap.key"
#endif

namespace {

constexpr size_t kBlock = 512;
// Wrapped eFuse files are 1024 or 1536 bytes; anything far larger is no such file.
constexpr size_t kMaxWrappedSize = 1 << 20;
// "efsproc": a derived output name does not fit 256 bytes.
constexpr int kNameTooLong = 20357;
// The output of a wrap or unwrap names its input file itself, which the copy would truncate, or
// the wrapping key.
constexpr int kOutputIsInput = kEfuseOutputIsInput;

int output_is_input(const std::string& name) {
  std::printf("krv log : error! [%s] is an input or the eFuse wrapping key and would be "
              "overwritten\n",
              name.c_str());
  return kOutputIsInput;
}
// The file to wrap in place exists but is not a regular file.
constexpr int kNotRegular = 8225;
// The unwrapped block's digest does not match the ciphertext: the file was changed after it was
// wrapped, and decrypting it would give a wrong pattern.
constexpr int kDigestMismatch = 8366;
// The wrap did not give the control-block file of the pattern (one block, then the payload):
// a pattern that already reads as a control block is left as it is by the stage encryption, and
// would pass for a wrapped file of 512 bytes.
constexpr int kNotWrapped = 20361;

// A temporary or output named `name` would be written over (and a temporary then removed): it
// must be neither `input` nor the wrapping-key file.
bool hits_input(const std::string& name, const char* input) {
  return krv::same_file(input, name.c_str()) || krv_efuse_is_wrap_key(name.c_str());
}

// Reads the 512-byte block at the start of an open file (zeros past a short file).
bool read_block(FILE* f, uint8_t* block) {
  if (!f || std::fseek(f, 0, SEEK_SET) != 0) return false;
  std::memset(block, 0, kBlock);
  (void)std::fread(block, 1, kBlock, f);
  return true;
}

bool write_block(krv::OutputFile& out, const uint8_t* block) {
  return out.get() && std::fseek(out.get(), 0, SEEK_SET) == 0 && out.write(block, kBlock) &&
         std::fflush(out.get()) == 0;
}

// Creates the temporary `name` exclusively, owner-only (it holds the pattern or the plain
// payload): a name that is taken is left alone, a file that is not regular there gives
// `special_code`, anything else 7106 like a file the copy cannot open.
int create_temp(krv::TempFile& tmp, const std::string& name, int special_code) {
  if (tmp.create(name, krv::Secrecy::kSecret) && tmp.close()) return 0;
  return krv::special_file(name.c_str()) ? special_code : 7106;
}

// Writes the wrapped form of the file at src into out (opened by the caller, who commits it):
// src is copied to the temporary chk, encrypted from there into out, and out's block wrapped.
// `copied` receives the size of src; nothing is written for an empty src.
int wrap_into(const char* src, const std::string& chk, const char* aes_key_path, krv::OutputFile& out,
              int& copied) {
  krv::TempFile tmp;
  if (int rc = create_temp(tmp, chk, kNotRegular)) return rc;
  copied = 0;
  if (int rc = krv_file_duplicate(src, tmp.c_str(), &copied)) return rc;
  if (copied == 0) return 0;
  if (!out.close_staging()) return krv::file_code::kWriteFailed;

  StageEncArgs args(5, nullptr);
  args[kEncInput] = tmp.c_str();
  args[kEncKey] = aes_key_path;
  args[kEncOutput] = out.staging_path().c_str();
  if (int rc = krv_bl3_enc_file(args)) return rc;
  const long long payload = (static_cast<long long>(copied) + kBlock - 1) / kBlock * kBlock;
  if (krv::file_size(out.staging_path().c_str()) != payload + static_cast<long long>(kBlock)) {
    std::printf("krv log : error! the eFuse pattern of [%s] reads as a control block already and "
                "is not wrapped\n",
                out.path().c_str());
    return kNotWrapped;
  }

  krv::RsaCtx rsa;
  krv::SecretBuffer block(kBlock);
  int rc = krv_pq_load_key_internal(nullptr, &rsa.ctx);
  if (rc == 0 && (!out.reopen() || !read_block(out.get(), block.data()))) rc = 8271;
  if (rc == 0) rc = krv_ctrl_blk_check(block);
  if (rc == 0) rc = krv_ctrl_blk_wrap(block.span(), &rsa.ctx);
  if (rc == krv::kErrBadSignature) krv_print_bad_signing_key(krv_efuse_key_path());
  if (rc == 0 && !write_block(out, block.data())) rc = 8271;
  return rc;
}

int unwrap_to(const char* path, const std::string& out_name) {
  if (hits_input(out_name, path)) return output_is_input(out_name);
  // The output is written and read back: a FIFO would block the run, a directory or device take nothing.
  if (krv::special_file(out_name.c_str())) return 8360;
  // The unwrapped pattern holds the AES key: owner-only.
  krv::OutputFile out;
  switch (out.open(out_name.c_str(), krv::Secrecy::kSecret, {path, krv_efuse_key_path()})) {
    case krv::OutputStatus::kOk: break;
    case krv::OutputStatus::kIsInput: return output_is_input(out_name);
    case krv::OutputStatus::kSpecial: return 8360;
    default: return 7106;
  }
  krv::SecretBuffer pattern;
  if (int rc = krv_efuse_unwrap(path, pattern)) return rc;
  if (pattern.size() != 0 && !out.write(pattern.data(), pattern.size())) return krv::file_code::kWriteFailed;
  return out.commit() ? 0 : krv::file_code::kWriteFailed;
}

}  // namespace

const char* krv_efuse_key_path() {
  const char* env = std::getenv(efuse_key::kEnvVar);
  return env && *env ? env : KRV_EFUSE_KEY_PATH;
}

bool krv_efuse_is_wrap_key(const char* path) { return krv::same_file(path, krv_efuse_key_path()); }

int krv_pq_load_key_internal(const char* key_path, mbedtls_rsa_context* ctx) {
  if (!ctx) return 6877;
  if (key_path) return krv_pq_load_rsa_key_file(ctx, key_path);

  // The wrapping key is the installation's own: a text key file, so the private operation runs
  // through the CRT parameters. Anything that is not a consistent 2048-bit key with exponent
  // 0x1374B is refused before it can wrap a file nobody could unwrap again.
  const char* path = krv_efuse_key_path();
  // Only a regular file is read: opening a FIFO would wait for a writer without end.
  bool ok = krv_pq_load_rsa_key_file(ctx, path) == 0 &&
            g_nMX_RSA_keyFormat == 0 && krv::rsa_modulus_bits(ctx) == efuse_key::kBits &&
            krv::rsa_exponent_is(ctx, efuse_key::kExponent) && krv::rsa_private_key_holds(ctx);
  if (!ok) {
    std::printf("krv log : eFuse wrapping key [%s] is missing or not a 2048-bit key with exponent 0x1374B\n",
                path);
    return 6981;
  }
  krv::rsa_fit_len_to_modulus(ctx);
  return 0;
}

int krv_efuse_encrypt(const char* path, const char* aes_key_path) {
  if (!path) return 8223;
  // Only a regular file is wrapped: a device would be copied without end.
  if (krv::special_file(path)) return kNotRegular;
  std::optional<std::string> chk = krv::derived_name("%s.chk", path);
  if (!chk) return 8223;
  if (hits_input(*chk, path)) return output_is_input(*chk);
  if (krv::special_file(chk->c_str())) return kNotRegular;
  // The wrap is made in a copy that replaces the file only when it succeeded.
  krv::OutputFile out;
  if (out.open(path, krv::Secrecy::kSecret, {krv_efuse_key_path()}) != krv::OutputStatus::kOk) return 8271;
  int size = 0;
  int rc = wrap_into(path, *chk, aes_key_path, out, size);
  if (rc != 0 || size == 0) return rc;
  return out.commit() ? 0 : 8271;
}

int krv_efuse_wrap_output(krv::OutputFile& out) {
  if (out.staging_path().empty()) return 8223;
  std::optional<std::string> chk = krv::derived_name("%s.chk", out.path().c_str());
  if (!chk) return 8223;
  if (krv_efuse_is_wrap_key(chk->c_str())) return output_is_input(*chk);
  if (!out.close_staging()) return krv::file_code::kWriteFailed;
  const std::string plain = out.staging_path();
  int copied = 0;
  return wrap_into(plain.c_str(), *chk, nullptr, out, copied);
}

int krv_efuse_unwrap(const char* path, krv::SecretBuffer& pattern) {
  pattern.clear();
  if (!path) return 8320;
  // The wrapped file is ciphertext; only the payload decrypted from it is secret.
  std::optional<std::vector<uint8_t>> file = krv::read_input(path, kMaxWrappedSize);
  if (!file) return 8360;
  const size_t size = file->size();
  if (size == 0) return 0;

  krv::RsaCtx rsa;
  krv::SecretBuffer block(kBlock);
  std::copy_n(file->data(), std::min(size, kBlock), block.data());
  if (int rc = krv_pq_load_key_internal(nullptr, &rsa.ctx)) return rc;
  if (int rc = krv_ctrl_blk_unwrap(block.span(), &rsa.ctx)) return rc;

  // The block records the SHA-256 of the ciphertext in payload order: the file's last 512 bytes,
  // then those between the block and them.
  const std::span<const uint8_t> f(*file);
  if (size < 2 * kBlock || krv::load_le32(block.span(), ctrl_blk::kHashedLen) != size - kBlock)
    return kDigestMismatch;
  uint8_t digest[32];
  krv::crypto::Sha256 sha;
  if (!sha.update(f.subspan(size - kBlock)) || !sha.update(f.subspan(kBlock, size - 2 * kBlock)) ||
      !sha.finish(digest) || std::memcmp(digest, block.data() + ctrl_blk::kDigest, sizeof digest) != 0)
    return kDigestMismatch;
  if (size % kBlock != 0) return 2071;

  // The payload in its order, decrypted over the block's encrypted length in one chain.
  pattern.resize(size - kBlock);
  std::copy_n(f.data() + size - kBlock, kBlock, pattern.data());
  std::copy_n(f.data() + kBlock, size - 2 * kBlock, pattern.data() + kBlock);
  const uint32_t enc_len = krv::load_le32(block.span(), ctrl_blk::kEncryptedLen);
  if (enc_len > pattern.size() || enc_len % krv::crypto::kAesBlock != 0 ||
      !krv::crypto::aes_cbc(block.span().subspan(ctrl_blk::kAesKey, 32), block.data() + ctrl_blk::kAesIv,
                            krv::crypto::AesCbc::Dir::kDecrypt, pattern.span().first(enc_len))) {
    pattern.clear();
    return 1390;
  }
  return 0;
}

int krv_efuse_decrypt(const char* path, const char* out) {
  if (!path) return 8320;
  std::optional<std::string> out_name =
      out ? std::optional<std::string>(out) : krv::derived_name("%s.dec", path);
  if (!out_name) return 8320;
  return unwrap_to(path, *out_name);
}

int krv_efuse_process(int argc, char** argv) {
  enum { kInput, kOutput, kOption };
  static_assert(kOption + 1 == std::size(efuse_process_args::kOptionNames));
  krv::OptionVector opt =
      krv::parse_options(argc, argv, efuse_process_args::kOptionNames, krv::Ambiguous::kFirst);
  if (!opt[kInput] || !krv::file_exists(opt[kInput])) return 20345;
  const long long size = krv::file_size(opt[kInput]).value_or(-1);
  const char* option = opt[kOption] ? opt[kOption] : "";
  // Only a wrapped file is unwrapped: a cut one must not be wrapped again in its place.
  if (std::strcmp(option, "decrypt") == 0 && size != 1024 && size != 1536) {
    std::printf("krv log : error! [%s] is %lld bytes, not a wrapped eFuse file of 1024 or 1536 "
                "bytes\n",
                opt[kInput], size);
    return 20351;
  }

  if (size == 512) {
    std::optional<std::string> out = opt[kOutput] ? std::optional<std::string>(opt[kOutput])
                                                  : krv::derived_name("%s.efuse", opt[kInput]);
    if (!out) return kNameTooLong;
    // The output, the wrap's copy and, with "debug", the unwrapped copy and its temporary are all
    // written; none may be the input or the wrapping key.
    const bool debug = std::strcmp(option, "debug") == 0;
    std::vector<const char*> written{"%s", "%s.chk"};
    if (debug) written.push_back("%s.dec");
    for (const char* fmt : written) {
      std::optional<std::string> name = krv::derived_name(fmt, out->c_str());
      if (!name) return kNameTooLong;
      if (hits_input(*name, opt[kInput])) return output_is_input(*name);
      // Each is a regular file the run writes and reads back (a FIFO there would block it).
      if (krv::special_file(name->c_str())) return kNotRegular;
    }
    krv::OutputFile wrapped;
    if (wrapped.open(out->c_str(), krv::Secrecy::kSecret, {opt[kInput], krv_efuse_key_path()}) !=
        krv::OutputStatus::kOk) {
      return 7106;
    }
    std::optional<std::string> chk = krv::derived_name("%s.chk", out->c_str());
    int copied = 0;
    if (int rc = wrap_into(opt[kInput], *chk, nullptr, wrapped, copied)) return rc;
    if (!wrapped.commit()) return 8271;
    if (debug) return krv_efuse_decrypt(out->c_str(), nullptr);
    return 0;
  }
  if (size == 1024 || size == 1536) {
    if (std::strcmp(option, "decrypt") != 0) {
      std::printf("krv log : [%s] is a wrapped eFuse file: nothing to do without --option decrypt\n",
                  opt[kInput]);
      return 0;
    }
    return krv_efuse_decrypt(opt[kInput], opt[kOutput]);
  }
  return 20351;
}
