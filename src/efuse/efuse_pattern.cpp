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
  krv::OutputFile out;
  if (out.open(path, krv::Secrecy::kPublic) != krv::OutputStatus::kOk || !out.write(p) || !out.commit()) {
    return open_code;
  }
  return 0;
}

}  // namespace

void krv_pwd_digest(std::span<const uint8_t, pwd_digest::kPasswordLen> password, uint32_t salt,
                    std::span<uint8_t, pwd_digest::kSize> out) {
  uint8_t m[48] = {};
  std::memcpy(m + 28, password.data(), password.size());
  krv::store_le32(m, 44, salt);
  uint8_t h[32] = {};
  krv::store_le32(h, 28, salt);
  for (int round = 0; round < pwd_digest::kRounds; ++round) {
    std::memcpy(m, h, 28);
    uint8_t digest[32];
    krv::crypto::sha224(std::span<const uint8_t>(m, sizeof m), digest);
    std::memcpy(h, digest, 28);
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
constexpr size_t kAesKeySize = pkg::kAesKeySize;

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

}  // namespace

int krv_efuse_gen(int argc, char** argv) {
  enum { kUserKey, kRootKeyMax, kAesKey, kOutput, kDebug, kLevel, kSecondUserKey };
  static_assert(kSecondUserKey + 1 == std::size(efuse_gen_args::kOptionNames));
  krv::OptionVector opt = krv::parse_options(argc, argv, efuse_gen_args::kOptionNames);

  std::array<uint8_t, kKeyMaxPkgSize> keymax{};
  std::array<uint8_t, kAesKeySize> aes{};
  bool have_aes = false;
  const char* base = nullptr;

  if (opt[kUserKey] && has_size(opt[kUserKey], kPackageSize)) {
    if (!read_package(opt[kUserKey], keymax, aes)) return 15848;
    if (int rc = krv_key_blob_check(opt[kUserKey], 1)) return rc;
    have_aes = true;
    base = opt[kUserKey];
  } else if (opt[kRootKeyMax] && opt[kAesKey] && krv::file_exists(opt[kRootKeyMax]) &&
             krv::file_exists(opt[kAesKey])) {
    if (!has_size(opt[kRootKeyMax], kKeyMaxPkgSize)) return 15812;
    if (!has_size(opt[kAesKey], kAesKeySize)) return 15816;
    if (!read_whole(opt[kRootKeyMax], keymax)) return 15821;
    if (!read_whole(opt[kAesKey], aes)) return 15831;
    have_aes = true;
    base = opt[kRootKeyMax];
  } else {
    if (!opt[kRootKeyMax] || !krv::file_exists(opt[kRootKeyMax])) return 15803;
    if (!has_size(opt[kRootKeyMax], kKeyMaxPkgSize)) return 15784;
    if (!read_whole(opt[kRootKeyMax], keymax)) return 15788;
    base = opt[kRootKeyMax];
  }

  std::array<uint8_t, 32> root_hash{};
  if (int rc = krv_load_sha2_from_keymax(keymax, root_hash, 1)) {
    krv_print_keymax_hash_failure(base, rc);
    return rc;
  }

  bool second = false;
  std::array<uint8_t, 32> second_hash{};
  std::array<uint8_t, kAesKeySize> second_aes{};
  if (opt[kSecondUserKey] && krv::file_exists(opt[kSecondUserKey])) {
    // A FIFO would block the run, a directory read as an empty package.
    if (krv::special_file(opt[kSecondUserKey])) return 15880;
    std::array<uint8_t, kKeyMaxPkgSize> second_keymax{};
    if (!read_package(opt[kSecondUserKey], second_keymax, second_aes)) return 15880;
    if (int rc = krv_key_blob_check(opt[kSecondUserKey], 1)) return rc;
    if (int rc = krv_load_sha2_from_keymax(second_keymax, second_hash, 1)) {
      krv_print_keymax_hash_failure(opt[kSecondUserKey], rc);
      return rc;
    }
    second = true;
  }

  // Both names are settled before anything is written, so a name that does not fit leaves
  // nothing behind.
  std::optional<std::string> out = opt[kOutput] ? std::optional<std::string>(opt[kOutput])
                                                : krv::derived_name("%s.efuse", base);
  if (!out) return 15917;
  const bool debug = opt[kDebug] && std::strcmp(opt[kDebug], "enable") == 0;
  std::optional<std::string> debug_name = krv::derived_name("%s.debug", out->c_str());
  if (debug && !debug_name) return 15917;
  // The wrap copies the output to this temporary and removes it afterwards.
  std::optional<std::string> chk_name = krv::derived_name("%s.chk", out->c_str());
  if (!chk_name) return 15917;
  // Writing over a file read here (key package, keymax, AES key) or over the wrapping key would
  // destroy it; the key material is already read, so nothing else would stop the run.
  for (const std::string* name : {&*out, debug ? &*debug_name : nullptr, &*chk_name}) {
    if (!name) continue;
    if (krv_efuse_is_wrap_key(name->c_str())) {
      std::printf("krv log : error! [%s] is the eFuse wrapping key and would be overwritten\n",
                  name->c_str());
      return kEfuseOutputIsInput;
    }
    // The pattern is written, wrapped in place and read back: only a regular file can take it.
    if (krv::special_file(name->c_str())) return 15917;
    for (int in : {kUserKey, kRootKeyMax, kAesKey, kSecondUserKey}) {
      if (krv::same_file(opt[in], name->c_str())) {
        std::printf("krv log : error! [%s] is the input [%s] and would be overwritten\n",
                    name->c_str(), opt[in]);
        return kEfuseOutputIsInput;
      }
    }
  }

  Pattern p{};
  uint32_t mask = (1u << 20) | (1u << 21);
  p[efuse_pattern::kEnable] = 0x05;
  p[efuse_pattern::kEnable2] = 0x07;
  std::memcpy(p.data() + efuse_pattern::kRootKeyHash, root_hash.data(), root_hash.size());
  if (have_aes) {
    std::memcpy(p.data() + efuse_pattern::kAesKey, aes.data(), aes.size());
    p[efuse_pattern::kEnable] |= 0x0A;
    mask |= (1u << 2) | (1u << 3);
  }
  if (second) {
    std::memcpy(p.data() + efuse_pattern::kSecondRootKeyHash, second_hash.data(), second_hash.size());
    p[efuse_pattern::kEnable] |= 0x10;
    mask |= (1u << 22) | (1u << 23);
    std::memcpy(p.data() + efuse_pattern::kSecondAesKey, second_aes.data(), 16);
    p[efuse_pattern::kEnable] |= 0x20;
    mask |= 1u << 5;
  }
  krv::store_le32(p, efuse_pattern::kKeyRowMask, mask);

  // The plain pattern holds the AES key: owner-only, like its debug copy. Both replace what
  // stands at their paths only when the wrap succeeded.
  krv::OutputFile f;
  krv::OutputFile debug_copy;
  int rc = 0;
  if (f.open(out->c_str(), krv::Secrecy::kSecret) != krv::OutputStatus::kOk || !f.write(p) ||
      !f.close_staging()) {
    rc = 15917;
  } else if (debug && (debug_copy.open(debug_name->c_str(), krv::Secrecy::kSecret) != krv::OutputStatus::kOk ||
                       !debug_copy.write(p) || !debug_copy.close_staging())) {
    rc = 7106;
  }
  krv::wipe(p.data(), p.size());
  krv::wipe(aes.data(), aes.size());
  krv::wipe(second_aes.data(), second_aes.size());
  if (rc != 0) return rc;
  if (int wrc = krv_efuse_wrap_output(f)) return wrc;
  if (!f.commit()) return 15917;
  if (debug && !debug_copy.commit()) return 7106;
  return 0;
}

int krv_efuse_gen_v3(int argc, char** argv) {
  return krv_efuse_gen(argc, argv);
}

int krv_mk_password(int argc, char** argv) {
  enum { kPassword, kOutput, kOption };
  static_assert(kOption + 1 == std::size(mk_password_args::kOptionNames));
  krv::OptionVector opt = krv::parse_options(argc, argv, mk_password_args::kOptionNames);

  if (!opt[kPassword]) return 8442;
  if (std::strlen(opt[kPassword]) != pwd_digest::kPasswordLen) {
    std::printf("krv log : Invalid password ! [16 chars]\n");
    return 8447;
  }
  if (!opt[kOption]) return 8462;
  static const char* const kModes[] = {"jtag", "usb", "scan", "jtagusb"};
  int mode = -1;
  for (int i = 0; i < static_cast<int>(std::size(kModes)); ++i) {
    if (std::strcmp(opt[kOption], kModes[i]) == 0) {
      mode = i;
      break;
    }
  }
  if (mode < 0) return 8466;
  const bool jtag = mode == 0 || mode == 3, usb = mode == 1 || mode == 3, scan = mode == 2;

  uint8_t salt_bytes[4];
  if (!krv::os_random(salt_bytes, sizeof salt_bytes)) return 8471;  // no random source
  krv_u8_printf(salt_bytes, 4);
  std::array<uint8_t, pwd_digest::kSize> digest{};
  krv_pwd_digest(std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(opt[kPassword]), 16),
                 krv::load_le32(salt_bytes, 0), digest);
  krv_u8_printf(digest.data(), static_cast<int>(digest.size()));

  if (!opt[kOutput]) return 8533;
  Pattern p{};
  if (jtag) p[efuse_pattern::kPwdModeA] = 0x10;
  if (scan) p[efuse_pattern::kPwdModeA] = 0x08;
  if (usb) p[efuse_pattern::kPwdModeB] = 0x02;
  krv::store_le32(p, efuse_pattern::kRowMask, scan ? 0x00000C00u : 0x00000300u);
  std::memcpy(p.data() + (scan ? efuse_pattern::kPwdDigestScan : efuse_pattern::kPwdDigestPort),
              digest.data(), digest.size());
  return write_pattern(opt[kOutput], p, 8539);
}

int krv_mk_customer_id(int argc, char** argv) {
  enum { kCustomerId, kOutput };
  static_assert(kOutput + 1 == std::size(mk_customer_id_args::kOptionNames));
  krv::OptionVector opt = krv::parse_options(argc, argv, mk_customer_id_args::kOptionNames);

  if (!opt[kCustomerId]) return 8630;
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
    return 8635;
  }

  if (!opt[kOutput]) return 8653;
  Pattern p{};
  krv::store_le32(p, efuse_pattern::kRowMask, 0x00010000u);
  if (text) std::memcpy(p.data() + efuse_pattern::kCustomerId, id, len);
  else krv::store_le64(p, efuse_pattern::kCustomerId, value);
  return write_pattern(opt[kOutput], p, 8659);
}
