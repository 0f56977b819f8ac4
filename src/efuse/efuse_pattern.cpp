#include "efuse/efuse_pattern.h"

#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fileio/bytes.h"
#include "fileio/file_handle.h"
#include "fileio/options.h"
#include "fileio/random.h"

namespace {

using Pattern = std::array<uint8_t, efuse_pattern::kSize>;

int write_pattern(const char* path, const Pattern& p, int open_code) {
  krv::FilePtr f = krv::open_file(path, "wb");
  if (!f) return open_code;
  std::fwrite(p.data(), 1, p.size(), f.get());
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
    mbedtls_sha256_ret(m, sizeof m, digest, 1);
    std::memcpy(h, digest, 28);
  }
  std::memcpy(out.data(), h, sizeof h);
  mbedtls_platform_zeroize(m, sizeof m);
}

int krv_efuse_gen(int, char**) { return krv::not_built("efsgen"); }
int krv_efuse_gen_v3(int, char**) { return krv::not_built("efsgen3"); }

int krv_mk_password(int argc, char** argv) {
  enum { kPassword, kOutput, kOption };
  krv::OptionVector opt = krv::parse_options(argc, argv, {"password", "output", "option"});

  if (!opt[kPassword]) return 8442;
  if (std::strlen(opt[kPassword]) != pwd_digest::kPasswordLen) {
    std::printf("krv log : Invalid password ! [16 chars]\n");
    return 8447;
  }
  if (!opt[kOption]) return 8462;
  static const char* const kModes[] = {"jtag", "usb", "scan", "jtagusb"};
  int mode = -1;
  for (int i = 0; i < 4; ++i) {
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
  krv::OptionVector opt = krv::parse_options(argc, argv, {"customerid", "output"});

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
