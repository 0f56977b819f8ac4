#include "efuse/efuse_pattern.h"


#include <sys/stat.h>

#include <array>
#include <optional>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "efuse/efuse_wrap.h"
#include "fileio/bytes.h"
#include "fileio/crypto.h"
#include "fileio/derived_name.h"
#include "fileio/file_handle.h"
#include "fileio/file_util.h"
#include "fileio/hex_dump.h"
#include "fileio/input_file.h"
#include "fileio/options.h"
#include "fileio/output_file.h"
#include "fileio/random.h"
#include "fileio/secret.h"
#include "keys/key_matrix.h"
#include "keys/key_package.h"

namespace {

using Pattern = std::array<uint8_t, efuse_pattern::kSize>;

// A pattern that cannot be written fails like one that cannot be created.
int write_pattern(const char* path, const Pattern& p, int open_code) {
  // The commit has to come last: until then the pattern is only staged, and a failed write leaves
  // whatever stands at the path alone.
  krv::OutputFile out;
  if (out.open(path, krv::Secrecy::kPublic) != krv::OutputStatus::kOk || !out.write(p) || !out.commit()) {
    return open_code;
  }
  return 0;
}

}  // namespace

void krv_pwd_digest(std::span<const uint8_t, pwd_digest::kPasswordLen> password, uint32_t salt,
                    std::span<uint8_t, pwd_digest::kSize> out) {
  // Each round hashes the previous digest, the password and the salt; the first round's
  // "previous digest" is zero.
  constexpr size_t kDigest = krv::crypto::kSha224Size;
  uint8_t m[kDigest + pwd_digest::kPasswordLen + 4] = {};
  std::memcpy(m + kDigest, password.data(), password.size());
  krv::store_le32(m, kDigest + pwd_digest::kPasswordLen, salt);
  uint8_t h[pwd_digest::kSize] = {};
  krv::store_le32(h, kDigest, salt);
  for (int round = 0; round < pwd_digest::kRounds; ++round) {
    std::memcpy(m, h, kDigest);
    uint8_t digest[kDigest];
    krv::crypto::sha224(std::span<const uint8_t>(m, sizeof m), digest);
    std::memcpy(h, digest, kDigest);
  }
  std::memcpy(out.data(), h, sizeof h);
  krv::wipe(m, sizeof m);
}

namespace {

namespace pkg = krv::key_package;
constexpr size_t kPackageSize = pkg::kSize;
constexpr size_t kPackageKeyMax = pkg::kKeymaxOffset;
constexpr size_t kPackageAesKey = pkg::kAesKeyOffset;
constexpr size_t kKeyMaxPkgSize = pkg::kKeymaxSize;
constexpr size_t kAesKeySize = krv::crypto::kAesKeySize;

// Reads the keymax package and the AES key out of a key package. False when the file cannot be
// opened or ends before its AES key does: the key-package check reads no further than the keymax
// package, so a cut key would otherwise go into the pattern with zero bytes in it.
bool read_package(const char* path, std::span<uint8_t> keymax, std::span<uint8_t> aes) {
  krv::FilePtr f = krv::open_input(path);
  if (!f) return false;
  return std::fseek(f.get(), kPackageKeyMax, SEEK_SET) == 0 &&
         std::fread(keymax.data(), 1, keymax.size(), f.get()) == keymax.size() &&
         std::fseek(f.get(), kPackageAesKey, SEEK_SET) == 0 &&
         std::fread(aes.data(), 1, aes.size(), f.get()) == aes.size();
}

// A short read is not reported and leaves the rest of the buffer as it was, so callers compare the
// file size with has_size first.
bool read_whole(const char* path, std::span<uint8_t> out) {
  krv::FilePtr f = krv::open_input(path);
  if (!f) return false;
  (void)std::fread(out.data(), 1, out.size(), f.get());
  return true;
}

bool has_size(const char* path, long long size) {
  auto s = krv::file_size(path);
  return s && *s == size;
}

namespace gen_code = efuse_gen_code;

enum GenSlot { kUserKey, kRootKeyMax, kAesKey, kOutput, kDebug, kLevel, kSecondUserKey };
static_assert(kSecondUserKey + 1 == std::size(efuse_gen_args::kOptionNames));

// The key material of "efsgen": the root keymax and the AES key (from one key package, or a
// keymax with or without its AES key beside it), optionally a second package's hash and key.
struct GenKeys {
  std::array<uint8_t, kKeyMaxPkgSize> keymax{};
  std::array<uint8_t, kAesKeySize> aes{};
  bool have_aes = false;
  const char* base = nullptr;  // the file the output name is derived from
  std::array<uint8_t, krv::crypto::kSha256Size> root_hash{};
  bool second = false;
  std::array<uint8_t, krv::crypto::kSha256Size> second_hash{};
  std::array<uint8_t, kAesKeySize> second_aes{};

  ~GenKeys() {
    krv::wipe(aes.data(), aes.size());
    krv::wipe(second_aes.data(), second_aes.size());
  }
};

// Reads the root keymax and the AES key from the first source the options name, and hashes the
// keymax.
int read_root_keys(const krv::OptionVector& opt, GenKeys& k) {
  if (opt[kUserKey] && has_size(opt[kUserKey], kPackageSize)) {
    if (!read_package(opt[kUserKey], k.keymax, k.aes)) return gen_code::kPackageRead;
    if (int rc = krv_key_blob_check(opt[kUserKey], 1)) return rc;
    k.have_aes = true;
    k.base = opt[kUserKey];
  } else if (krv::input_present(opt[kRootKeyMax]) && krv::input_present(opt[kAesKey])) {
    if (!has_size(opt[kRootKeyMax], kKeyMaxPkgSize)) return gen_code::kPairKeyMaxSize;
    if (!has_size(opt[kAesKey], kAesKeySize)) return gen_code::kPairAesKeySize;
    if (!read_whole(opt[kRootKeyMax], k.keymax)) return gen_code::kPairKeyMaxRead;
    if (!read_whole(opt[kAesKey], k.aes)) return gen_code::kPairAesKeyRead;
    k.have_aes = true;
    k.base = opt[kRootKeyMax];
  } else {
    if (!krv::input_present(opt[kRootKeyMax])) return gen_code::kNoRootKeyMax;
    if (!has_size(opt[kRootKeyMax], kKeyMaxPkgSize)) return gen_code::kKeyMaxSize;
    if (!read_whole(opt[kRootKeyMax], k.keymax)) return gen_code::kKeyMaxRead;
    k.base = opt[kRootKeyMax];
  }
  if (int rc = krv_load_sha2_from_keymax(k.keymax, k.root_hash, 1)) {
    krv_print_keymax_hash_failure(k.base, rc);
    return rc;
  }
  return 0;
}

// Reads the second key package when one is named and there.
int read_second_keys(const char* path, GenKeys& k) {
  const krv::InputStatus status = krv::check_input(path);
  if (status == krv::InputStatus::kNoPath || status == krv::InputStatus::kMissing) return 0;
  // A FIFO would block the run, a directory read as an empty package.
  if (status == krv::InputStatus::kSpecial) return gen_code::kSecondPackage;
  std::array<uint8_t, kKeyMaxPkgSize> second_keymax{};
  if (!read_package(path, second_keymax, k.second_aes)) return gen_code::kSecondPackage;
  if (int rc = krv_key_blob_check(path, 1)) return rc;
  if (int rc = krv_load_sha2_from_keymax(second_keymax, k.second_hash, 1)) {
    krv_print_keymax_hash_failure(path, rc);
    return rc;
  }
  k.second = true;
  return 0;
}

// The names "efsgen" writes: the output, its debug copy (with --debug enable) and the wrap's
// temporary.
struct GenNames {
  std::string out;
  bool debug = false;
  std::string debug_name;
  std::string chk_name;
};

// Settles every name before anything is written, so that a name that does not fit leaves nothing
// behind, and refuses a name that would write over an input or the wrapping key.
int settle_names(const krv::OptionVector& opt, const char* base, GenNames& n) {
  std::optional<std::string> out = opt[kOutput] ? std::optional<std::string>(opt[kOutput])
                                                : krv::derived_name("%s.efuse", base);
  if (!out) return gen_code::kOutput;
  n.out = *out;
  n.debug = opt[kDebug] && std::strcmp(opt[kDebug], "enable") == 0;
  std::optional<std::string> debug_name = krv::derived_name("%s.debug", out->c_str());
  if (n.debug && !debug_name) return gen_code::kOutput;
  if (n.debug) n.debug_name = *debug_name;
  // The wrap copies the output to this temporary and removes it afterwards.
  std::optional<std::string> chk_name = krv::derived_name("%s.chk", out->c_str());
  if (!chk_name) return gen_code::kOutput;
  n.chk_name = *chk_name;
  // Writing over a file read here (key package, keymax, AES key) or over the wrapping key would
  // destroy it; the key material is already read, so nothing else would stop the run.
  for (const std::string* name : {&n.out, n.debug ? &n.debug_name : nullptr, &n.chk_name}) {
    if (!name) continue;
    if (krv_efuse_is_wrap_key(name->c_str())) {
      std::printf("krv log : error! [%s] is the eFuse wrapping key and would be overwritten\n",
                  name->c_str());
      return kEfuseOutputIsInput;
    }
    // The pattern is written, wrapped in place and read back: only a regular file can take it.
    if (krv::special_file(name->c_str())) return gen_code::kOutput;
    for (int in : {kUserKey, kRootKeyMax, kAesKey, kSecondUserKey}) {
      if (krv::same_file(opt[in], name->c_str())) {
        std::printf("krv log : error! [%s] is the input [%s] and would be overwritten\n",
                    name->c_str(), opt[in]);
        return kEfuseOutputIsInput;
      }
    }
  }
  return 0;
}

// The key pattern: the root-key hash always, the AES key and the second package when given.
void fill_key_pattern(const GenKeys& k, Pattern& p) {
  uint32_t mask = (1u << 20) | (1u << 21);
  p[efuse_pattern::kEnable] = 0x05;
  p[efuse_pattern::kEnable2] = 0x07;
  std::memcpy(p.data() + efuse_pattern::kRootKeyHash, k.root_hash.data(), k.root_hash.size());
  if (k.have_aes) {
    std::memcpy(p.data() + efuse_pattern::kAesKey, k.aes.data(), k.aes.size());
    p[efuse_pattern::kEnable] |= 0x0A;
    mask |= (1u << 2) | (1u << 3);
  }
  if (k.second) {
    std::memcpy(p.data() + efuse_pattern::kSecondRootKeyHash, k.second_hash.data(), k.second_hash.size());
    p[efuse_pattern::kEnable] |= 0x10;
    mask |= (1u << 22) | (1u << 23);
    std::memcpy(p.data() + efuse_pattern::kSecondAesKey, k.second_aes.data(),
                efuse_pattern::kSecondAesKeySize);
    p[efuse_pattern::kEnable] |= 0x20;
    mask |= 1u << 5;
  }
  krv::store_le32(p, efuse_pattern::kKeyRowMask, mask);
}

// The plain pattern holds the AES key: owner-only, like its debug copy. Both replace what stands
// at their paths only when the wrap succeeded.
int write_key_pattern(const GenNames& n, Pattern& p) {
  krv::OutputFile f;
  krv::OutputFile debug_copy;
  int rc = 0;
  if (f.open(n.out.c_str(), krv::Secrecy::kSecret) != krv::OutputStatus::kOk || !f.write(p) ||
      !f.close_staging()) {
    rc = gen_code::kOutput;
  } else if (n.debug && (debug_copy.open(n.debug_name.c_str(), krv::Secrecy::kSecret) != krv::OutputStatus::kOk ||
                         !debug_copy.write(p) || !debug_copy.close_staging())) {
    rc = gen_code::kDebugCopy;
  }
  krv::wipe(p.data(), p.size());
  if (rc != 0) return rc;
  if (int wrc = krv_efuse_wrap_output(f)) return wrc;
  if (!f.commit()) return gen_code::kOutput;
  if (n.debug && !debug_copy.commit()) return gen_code::kDebugCopy;
  return 0;
}

}  // namespace

int krv_efuse_gen(int argc, char** argv) {
  krv::OptionVector opt = krv::parse_options(argc, argv, efuse_gen_args::kOptionNames);
  GenKeys keys;
  if (int rc = read_root_keys(opt, keys)) return rc;
  if (int rc = read_second_keys(opt[kSecondUserKey], keys)) return rc;
  GenNames names;
  if (int rc = settle_names(opt, keys.base, names)) return rc;
  Pattern p{};
  fill_key_pattern(keys, p);
  return write_key_pattern(names, p);
}

int krv_efuse_gen_v3(int argc, char** argv) {
  return krv_efuse_gen(argc, argv);
}

int krv_mk_password(int argc, char** argv) {
  namespace pwd_code = mk_password_code;
  enum { kPassword, kOutput, kOption };
  static_assert(kOption + 1 == std::size(mk_password_args::kOptionNames));
  krv::OptionVector opt = krv::parse_options(argc, argv, mk_password_args::kOptionNames);

  if (!opt[kPassword]) return pwd_code::kNoPassword;
  if (std::strlen(opt[kPassword]) != pwd_digest::kPasswordLen) {
    std::printf("krv log : Invalid password ! [16 chars]\n");
    return pwd_code::kPasswordLen;
  }
  if (!opt[kOption]) return pwd_code::kNoOption;
  // What each port option sets in the pattern.
  struct Mode {
    const char* name;
    uint8_t mode_a;  // at kPwdModeA
    uint8_t mode_b;  // at kPwdModeB
    bool scan;       // the scan rows take the digest
  };
  static constexpr Mode kModes[] = {{"jtag", 0x10, 0x00, false},
                                    {"usb", 0x00, 0x02, false},
                                    {"scan", 0x08, 0x00, true},
                                    {"jtagusb", 0x10, 0x02, false}};
  const Mode* mode = nullptr;
  for (const Mode& m : kModes) {
    if (std::strcmp(opt[kOption], m.name) == 0) {
      mode = &m;
      break;
    }
  }
  if (!mode) return pwd_code::kBadOption;

  uint8_t salt_bytes[4];
  if (!krv::os_random(salt_bytes, sizeof salt_bytes)) return pwd_code::kNoRandom;
  krv_u8_printf(salt_bytes, static_cast<int>(sizeof salt_bytes));
  std::array<uint8_t, pwd_digest::kSize> digest{};
  krv_pwd_digest(std::span<const uint8_t, pwd_digest::kPasswordLen>(
                     reinterpret_cast<const uint8_t*>(opt[kPassword]), pwd_digest::kPasswordLen),
                 krv::load_le32(salt_bytes, 0), digest);
  krv_u8_printf(digest.data(), static_cast<int>(digest.size()));

  if (!opt[kOutput]) return pwd_code::kNoOutput;
  Pattern p{};
  p[efuse_pattern::kPwdModeA] = mode->mode_a;
  p[efuse_pattern::kPwdModeB] = mode->mode_b;
  krv::store_le32(p, efuse_pattern::kRowMask, mode->scan ? 0x00000C00u : 0x00000300u);
  std::memcpy(p.data() + (mode->scan ? efuse_pattern::kPwdDigestScan : efuse_pattern::kPwdDigestPort),
              digest.data(), digest.size());
  return write_pattern(opt[kOutput], p, pwd_code::kWrite);
}

int krv_mk_customer_id(int argc, char** argv) {
  namespace cid_code = mk_customer_id_code;
  enum { kCustomerId, kOutput };
  static_assert(kOutput + 1 == std::size(mk_customer_id_args::kOptionNames));
  krv::OptionVector opt = krv::parse_options(argc, argv, mk_customer_id_args::kOptionNames);

  if (!opt[kCustomerId]) return cid_code::kNoCustomerId;
  const char* id = opt[kCustomerId];
  const size_t len = std::strlen(id);
  uint64_t value = 0;
  if (len >= 3 && len <= 18 && id[0] == '0' && (id[1] == 'x' || id[1] == 'X')) {
    for (const char* c = id + 2; *c; ++c) {
      int d;
      if (*c >= '0' && *c <= '9') d = *c - '0';
      else if (*c >= 'a' && *c <= 'f') d = *c - 'a' + 10;
      else if (*c >= 'A' && *c <= 'F') d = *c - 'A' + 10;
      else break;
      value = (value << 4) | static_cast<uint64_t>(d);
    }
  }
  const bool text = value == 0;
  if (text && (len < 5 || len > 8)) {
    std::printf("krv log : Invalid customer ID  ! [5-8 chars]\n");
    return cid_code::kBadCustomerId;
  }

  if (!opt[kOutput]) return cid_code::kNoOutput;
  Pattern p{};
  krv::store_le32(p, efuse_pattern::kRowMask, 0x00010000u);
  if (text) std::memcpy(p.data() + efuse_pattern::kCustomerId, id, len);
  else krv::store_le64(p, efuse_pattern::kCustomerId, value);
  return write_pattern(opt[kOutput], p, cid_code::kWrite);
}
