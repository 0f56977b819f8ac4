// Signed boot-loader images for the checker's tests, made from the tool's own stage signers and
// key commands: key packages of 1024-, 2048- and 4096-bit user keys under one root matrix, their
// eFuse files, a signed (and optionally encrypted) BL2, signed BL31-BL33 stages and the
// chunk-encrypted signed BL30, put together here behind a FIP header written and signed by
// this file (an assembler independent of the tool's image builders).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "boot/fip_hdr_v2.h"
#include "fileio/bytes.h"
#include "fileio/crypto.h"
#include "image/bl3_sig.h"
#include "image/stage_enc.h"
#include "image/stage_sig.h"
#include "keys/rsa_key.h"
#include "support/sig_forgery.h"
#include "support/test_support.h"

namespace sig_test {

using Bytes = std::vector<uint8_t>;
using krv::test::data_path;
using krv::test::put_le32;
using krv::test::put_le64;
using krv::test::read_bytes;
using krv::test::run_tool;
using krv::test::write_bytes;

inline std::map<std::string, std::string> wrap_env() {
  return {{"KRV_EFUSE_KEY", data_path("efuse_wrap_2048.txt")}};
}


inline void aes_encrypt(const Bytes& key, std::span<uint8_t> data) {
  const uint8_t iv[16] = {};
  EXPECT_TRUE(krv::crypto::aes_cbc(key, iv, krv::crypto::AesCbc::Dir::kEncrypt, data));
}


// Stage UUID first words, by ToC entry.
constexpr uint32_t kUuidWord[4] = {0x3dfd6697, 0x6d08d447, 0x89e1d005, 0xa7eed0d6};
constexpr size_t kFip = 0x10000;

// The pieces of one image, and how to put them together.
struct ImageSpec {
  Bytes bl2;                  // 64 KiB signed (and maybe encrypted) BL2
  Bytes stage[4];             // what each ToC entry locates; empty = absent
  Bytes stage_key[4];         // the RsaPubKey its FipImageRec carries
  Bytes aes_key;              // the package's AES key: FipImageRec keys and header encryption
  std::string signer;         // key file that signs the header
  bool encrypt_header = false;
  // DDR firmware blobs (lengths multiples of 16), each with its 4-byte kind; they lie behind the
  // header on 4 KiB boundaries, before the stages, and are encrypted with the header.
  std::vector<std::pair<std::string, Bytes>> ddr;
};

// Writes the FIP header as the v3 builders lay it out, signs it and places the stages.
inline Bytes assemble(const ImageSpec& s) {
  Bytes img = s.bl2;
  img.resize(kFip + 0x4000, 0);
  Bytes hdr(0x4000, 0);
  put_le32(hdr, 0x10, 0xAA640001);
  put_le32(hdr, 0x14, 0x12345678);
  uint64_t r = 0x4000;
  Bytes body;
  put_le32(hdr, 0x1790, 0x4D464440);  // "@DFM"
  krv::store_le16(hdr, 0x1794, static_cast<uint16_t>(s.ddr.size()));
  for (size_t n = 0; n < s.ddr.size(); ++n) {
    const auto& [kind, blob] = s.ddr[n];
    r = (r + 0xFFF) / 0x1000 * 0x1000;
    body.resize(r - 0x4000, 0);
    const size_t e = 0x17A0 + 64 * n;
    put_le32(hdr, e, 0x4D464440);
    put_le32(hdr, e + 0x08, static_cast<uint32_t>(r));
    put_le32(hdr, e + 0x0C, static_cast<uint32_t>(blob.size()));
    std::memcpy(hdr.data() + e + 0x14, kind.data(), 4);
    Bytes digest = krv::test::sha256(blob);
    std::memcpy(hdr.data() + e + 0x20, digest.data(), 32);
    Bytes stored = blob;
    if (s.encrypt_header) aes_encrypt(s.aes_key, stored);
    krv::test::append(body, stored);
    r += blob.size();
  }
  for (size_t i = 0; i < 4; ++i) {
    const size_t e = 0x20 + 40 * i, rec = 0x188 + 0x468 * i;
    put_le32(hdr, e, kUuidWord[i]);
    put_le64(hdr, e + 0x10, r);
    put_le64(hdr, e + 0x18, s.stage[i].size());
    put_le32(hdr, rec + 0x28, 0x100);
    std::memcpy(hdr.data() + rec + 0x2C, s.aes_key.data(), 32);
    if (!s.stage_key[i].empty()) std::memcpy(hdr.data() + rec + 0x5C, s.stage_key[i].data(), 1036);
    body.insert(body.end(), s.stage[i].begin(), s.stage[i].end());
    r += s.stage[i].size();
  }
  krv::RsaCtx rsa;
  EXPECT_EQ(krv_pq_load_rsa_key_file(&rsa.ctx, s.signer.c_str()), 0);
  const size_t k = rsa.ctx.len;
  Bytes digest = krv::test::sha256(hdr.data() + 0x10, 0x4000 - k - 0x10);
  EXPECT_EQ(rsa_pkcs1_sign(&rsa.ctx, digest.data(), hdr.data() + 0x4000 - k), 0);
  if (s.encrypt_header) aes_encrypt(s.aes_key, hdr);
  std::memcpy(img.data() + kFip, hdr.data(), hdr.size());
  img.insert(img.end(), body.begin(), body.end());
  return img;
}

// Key packages, eFuse files and signed stages, made once per test program.
class Material {
 public:
  Material() {
    const std::string d = data_path("");
    run({"--keysig3", "--rkey1", d + "root1.k2a", "--rkey2", d + "root2.k2a", "--rkey3", d + "root3.k2a",
         "--rkey4", d + "root4.k2a", "--ukey1", d + "user1.k2a", "--ukey2", d + "rsa1024.k1a", "--ukey3",
         d + "rsa4096.k4a", "--skey", d + "root1.k2a", "--output", "keymax.bin"});
    for (auto [name, key] : {std::pair{"user1", "user1.k2a"}, {"k1024", "rsa1024.k1a"}, {"k4096", "rsa4096.k4a"}})
      run({"--keybnd3", "--ukey", d + key, "--rootkeymax", "keymax.bin", "--aeskey", d + "user1.aes",
           "--output", std::string(name) + ".pkg"});
    run({"--keysig3", "--rkey1", d + "root2.k2a", "--ukey1", d + "user2.k2a", "--skey", d + "root2.k2a",
         "--output", "keymax2.bin"});
    run({"--keybnd3", "--ukey", d + "user2.k2a", "--rootkeymax", "keymax2.bin", "--aeskey", d + "user2.aes",
         "--output", "user2.pkg"});
    run({"--efsgen3", "--krvuserkey", "user1.pkg", "--output", "aes.efuse"});
    run({"--efsgen3", "--rootkeymax", "keymax.bin", "--output", "plain.efuse"});
    run({"--efsgen3", "--krvuserkey", "user2.pkg", "--output", "other.efuse"});
    krv::test::write_other_wrap_key(path("other_wrap.txt"));
    auto r = run_tool({"--efsgen3", "--krvuserkey", "user1.pkg", "--output", "otherwrap.efuse"}, dir.path(),
                      {{"KRV_EFUSE_KEY", path("other_wrap.txt")}});
    EXPECT_EQ(r.status, 0) << r.out;
    aes_key = read_bytes(d + "user1.aes");
    // The forgers' fresh keys X (outside) and Y (same roots) and their packages.
    for (const auto& args : krv::test::forger_key_commands(d + "root1.k2a")) run(args);
  }

  std::string path(const std::string& name) const { return dir.file(name); }

  // Signed BL2 of `code` with the key package, encrypted with its AES key when asked.
  Bytes bl2(const std::string& pkg, bool encrypt, uint32_t seed = 7) const {
    const std::string in = path("bl2.in"), sig = path("bl2.sig"), enc = path("bl2.enc");
    write_bytes(in, krv::test::pattern_bytes(0xf000, seed));
    StageSigArgs a(kSigSlots, nullptr);
    const std::string p = path(pkg);
    a[kSigInput] = in.c_str();
    a[kSigKrvUserKey] = p.c_str();
    a[kSigOutput] = sig.c_str();
    EXPECT_EQ(krv_bl2_sig_file_v3(a), 0);
    if (!encrypt) return read_bytes(sig);
    StageEncArgs e{sig.c_str(), p.c_str(), enc.c_str(), nullptr, nullptr};
    EXPECT_EQ(krv_bl2_enc_file(e), 0);
    return read_bytes(enc);
  }

  // v3 stage file of `type` signed with the package (and encrypted with "enable").
  Bytes stage_file(const std::string& type, const std::string& pkg, bool enable, size_t n) const {
    const std::string in = path(type + ".in"), out = path(type + ".sig"), p = path(pkg);
    write_bytes(in, krv::test::pattern_bytes(n, static_cast<uint32_t>(n)));
    Bl3SigArgs a(bl3_sig_args::kSlotCount, nullptr);
    a[bl3_sig_args::kInput] = in.c_str();
    a[bl3_sig_args::kKrvUserKey] = p.c_str();
    a[bl3_sig_args::kOutput] = out.c_str();
    a[bl3_sig_args::kType] = type.c_str();
    if (enable) a[bl3_sig_args::kAes] = "enable";
    EXPECT_EQ(krv_bl3_sig_file_v3(a), 0);
    return read_bytes(out);
  }

  // The chunk-encrypted signed BL30 file, as the image carries it.
  Bytes bl30(const std::string& pkg, size_t n, bool encrypt = true) const {
    const std::string in = path("bl30.in"), sig = path("bl30.sig"), enc = path("bl30.enc"), p = path(pkg);
    write_bytes(in, krv::test::pattern_bytes(n, 30));
    StageSigArgs a(kSigSlots, nullptr);
    a[kSigInput] = in.c_str();
    a[kSigKrvUserKey] = p.c_str();
    a[kSigOutput] = sig.c_str();
    EXPECT_EQ(krv_bl30_bl40_sig_file(a, 0x30), 0);
    if (!encrypt) return read_bytes(sig);
    StageEncArgs e{sig.c_str(), p.c_str(), enc.c_str(), nullptr, nullptr};
    EXPECT_EQ(krv_bl30_bl40_enc_file(e, 0x30), 0);
    return read_bytes(enc);
  }

  // A whole image signed with `pkg`: BL30, BL31, BL32 (unless left out) and BL33.
  ImageSpec spec(const std::string& pkg, bool enable, bool with_bl32 = true) const {
    ImageSpec s;
    s.bl2 = bl2(pkg, enable);
    s.aes_key = aes_key;
    s.signer = path(pkg);
    s.encrypt_header = enable;
    s.stage[0] = bl30(pkg, 3000);
    const char* types[4] = {nullptr, "bl31", "bl32", "bl33"};
    const size_t sizes[4] = {0, 5000, 2000, 9000};
    for (size_t i = 1; i < 4; ++i) {
      if (i == 2 && !with_bl32) continue;
      Bytes f = stage_file(types[i], pkg, enable, sizes[i]);
      s.stage_key[i].assign(f.begin() + 0x58, f.begin() + 0x58 + 1036);
      s.stage[i].assign(f.begin() + 0x490, f.end());
    }
    return s;
  }

  // A v2 image from the v2 builder: BL2 (encrypted when asked), BL30, BL31 and BL33 as v2
  // signed stages (control-block files whose block is wrapped with the package's key).
  Bytes v2_image(const std::string& pkg, bool encrypt_bl2) const {
    const std::string p = path(pkg), bl2_file = path("v2.bl2"), out = path("v2.img");
    write_bytes(bl2_file, bl2(pkg, encrypt_bl2));
    std::string stages[3];
    const size_t sizes[3] = {3000, 5000, 9000};
    for (size_t i = 0; i < 3; ++i) {
      const std::string in = path("v2stage" + std::to_string(i)), enc = in + ".enc";
      stages[i] = in + ".sig";
      write_bytes(in, krv::test::pattern_bytes(sizes[i], static_cast<uint32_t>(i + 40)));
      StageEncArgs e{in.c_str(), nullptr, enc.c_str(), nullptr, nullptr};
      EXPECT_EQ(krv_bl3_enc_file(e), 0);
      Bl3SigArgs a(bl3_sig_args::kSlotCount, nullptr);
      a[bl3_sig_args::kInput] = enc.c_str();
      a[bl3_sig_args::kUserKey] = p.c_str();
      a[bl3_sig_args::kOutput] = stages[i].c_str();
      EXPECT_EQ(krv_bl3_sig_file(a), 0);
    }
    BootMakeArgs b(boot_make_args::kSlotCount, nullptr);
    b[boot_make_args::kBl2] = bl2_file.c_str();
    b[boot_make_args::kBl30] = stages[0].c_str();
    b[boot_make_args::kBl31] = stages[1].c_str();
    b[boot_make_args::kBl33] = stages[2].c_str();
    b[boot_make_args::kOutput] = out.c_str();
    b[boot_make_args::kKeyPkg] = p.c_str();
    EXPECT_EQ(krv_boot_make_file(b), 0);
    Bytes img = read_bytes(out);
    // The builder appends the upgrade signature; the checker does not read it.
    return img;
  }

  Bytes aes_key;

 private:
  void run(std::vector<std::string> args) {
    auto r = run_tool(args, dir.path(), wrap_env());
    ASSERT_EQ(r.status, 0) << args[0] << "\n" << r.out << r.err;
  }
  krv::test::TempDir dir;
};

}  // namespace sig_test
