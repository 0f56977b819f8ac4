// Unsigned boot-loader images made once per test process with the tool's own commands (bl2sig3,
// bl30sig, bl3sig3, bootmk3), the raw stage contents they were made from, and an AES-256-CBC
// decryption helper that runs openssl, for reading what the image signers write.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/signed_blk_file_check.h"
#include "support/openssl.h"
#include "support/test_support.h"

namespace boot_sig_test {

using krv::test::read_bytes;
using krv::test::run_tool;
using krv::test::write_bytes;

using krv::test::le32;
using krv::test::openssl_cbc_decrypt;
using krv::test::le64;
using krv::test::put_le32;
using krv::test::slice;

// A DDR firmware file of kind "KRV0": digest, "@DFM", kind, payload.
inline std::vector<uint8_t> ddr_fw_file(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f(0x60, 0);
  put_le32(f, 0x20, 0x4D464440);
  f[0x34] = 'K', f[0x35] = 'R', f[0x36] = 'V', f[0x37] = '0';
  krv::test::append(f, payload);
  std::vector<uint8_t> rest(f.begin() + 0x20, f.end());
  std::vector<uint8_t> digest = krv::test::sha256(rest);
  std::copy(digest.begin(), digest.end(), f.begin());
  return f;
}

struct UnsignedImages {
  krv::test::TempDir dir;
  std::string full;   // BL2, BL30 to BL33, a DDR blob and an embedded USB BL2
  std::string no32;   // BL2, BL30, BL31, BL33; no DDR firmware, no USB BL2
  std::vector<uint8_t> bl2, bl30, usb;  // raw stage code
};

inline const UnsignedImages& unsigned_images() {
  static const std::unique_ptr<UnsignedImages> images = [] {
    auto u = std::make_unique<UnsignedImages>();
    auto f = [&](const char* n) { return u->dir.file(n); };
    auto run = [](const std::vector<std::string>& args) {
      auto r = run_tool(args);
      if (r.status != 0) throw std::runtime_error("image set-up failed: " + r.out + r.err);
    };
    u->bl2 = krv::test::pattern_bytes(0x10000, 2);
    u->bl30 = krv::test::pattern_bytes(30000, 30);
    u->usb = krv::test::pattern_bytes(40000, 40);
    write_bytes(f("bl2.raw"), u->bl2);
    write_bytes(f("bl30.raw"), u->bl30);
    write_bytes(f("usb.raw"), u->usb);
    write_bytes(f("ddr.bin"), ddr_fw_file(krv::test::pattern_bytes(5000, 5)));
    run({"--bl2sig3", "--input", f("bl2.raw"), "--output", f("bl2.pkg")});
    run({"--bl30sig", "--input", f("bl30.raw"), "--output", f("bl30.blk")});
    run({"--bl3sig3", "--input", f("bl30.blk"), "--type", "bl30", "--output", f("bl30.pkg")});
    for (int s : {31, 32, 33}) {
      std::string n = "bl" + std::to_string(s);
      write_bytes(f((n + ".raw").c_str()), krv::test::pattern_bytes(static_cast<size_t>(700 * s), static_cast<uint32_t>(s)));
      run({"--bl3sig3", "--input", f((n + ".raw").c_str()), "--type", n, "--output", f((n + ".pkg").c_str())});
    }
    u->full = f("full.img");
    u->no32 = f("no32.img");
    run({"--bootmk3", "--bl2", f("bl2.pkg"), "--bl30", f("bl30.pkg"), "--bl31", f("bl31.pkg"), "--bl32",
         f("bl32.pkg"), "--bl33", f("bl33.pkg"), "--bl2usb", f("usb.raw"), "--ddrfw0", f("ddr.bin"), "--output",
         u->full});
    run({"--bootmk3", "--bl2", f("bl2.pkg"), "--bl30", f("bl30.pkg"), "--bl31", f("bl31.pkg"), "--bl33",
         f("bl33.pkg"), "--output", u->no32});
    return u;
  }();
  return *images;
}

}  // namespace boot_sig_test
