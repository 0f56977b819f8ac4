// The v2 image builder and the v2 signing road, in-process: the stored header unwrapped with the
// package's public key, rotated and decrypted independently back to the plain header built here
// from the stage files; the builder's refusals; the road from an unsigned v2 image to a signed one.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/rsa.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "boot/boot_sig.h"
#include "boot/fip_hdr.h"
#include "boot/fip_hdr_v2.h"
#include "boot_sig_fixture.h"
#include "image/bl3_sig.h"
#include "image/ctrl_blk.h"
#include "keys/keymax_pkg.h"
#include "image/stage_key_fixture.h"

namespace {

using namespace boot_sig_test;
using krv::test::TempDir;
using krv::test::data_path;
using krv::test::pattern_bytes;
using krv::test::sha256;
using krv::test::to_hex;

// BL2 fills the first 64 KiB and the header starts right behind it. Stage offsets in the header
// count from here, so an entry that says 0x4000 means file offset 0x14000.
constexpr size_t kFip = 0x10000;

// A v2 key package: rsa1024 listed in a v2 keymax package signed by root1, and an AES key.
struct V2Keys {
  // Stays the first member: the initialisers of the paths below call it, and members are
  // initialised in declaration order. The files also last only as long as this directory object.
  TempDir dir;
  std::string pkg = dir.file("v2.pkg");
  krv::test::TestKey signer = krv::test::load_test_key(data_path("rsa1024.k1a"));
  // Kept apart from the package so that the end-to-end test can look for the same bytes in the
  // signed BL2.
  std::vector<uint8_t> keymax;
};

const V2Keys& v2_keys() {
  static const std::unique_ptr<V2Keys> keys = [] {
    auto k = std::make_unique<V2Keys>();
    std::string kmx = k->dir.file("kmx.bin"), root = data_path("root1.k2a"), user = data_path("rsa1024.k1a");
    std::vector<const char*> a(krv::kKeySigSlots, nullptr);
    for (size_t i = 0; i < 4; ++i) {
      a[krv::kKeySigRkey1 + i] = root.c_str();
      a[krv::kKeySigUkey1 + i] = user.c_str();
    }
    a[krv::kKeySigSkey] = root.c_str();
    a[krv::kKeySigOutput] = kmx.c_str();
    if (krv_key_max_sig(a.data()) != 0) throw std::runtime_error("v2 keymax");
    k->keymax = read_bytes(kmx);
    std::vector<uint8_t> pkg = read_bytes(user);
    pkg.insert(pkg.end(), k->keymax.begin(), k->keymax.end());
    std::vector<uint8_t> aes = pattern_bytes(32, 77);
    pkg.insert(pkg.end(), aes.begin(), aes.end());
    write_bytes(k->pkg, pkg);
    return k;
  }();
  return *keys;
}

// The raw public-key operation on each 128-byte chunk (rsa1024).
std::vector<uint8_t> unwrap(std::vector<uint8_t> block, const krv::test::TestKey& key) {
  mbedtls_rsa_context ctx;
  mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0);
  // The key fixture holds the modulus little-endian while mbedtls imports big-endian numbers, so
  // it is reversed here and the exponent is spelled out from its top byte. An exponent of 65537
  // becomes 00 01 00 01.
  std::vector<uint8_t> n(key.n_le.rbegin(), key.n_le.rend());
  uint8_t e[4] = {static_cast<uint8_t>(key.e >> 24), static_cast<uint8_t>(key.e >> 16),
                  static_cast<uint8_t>(key.e >> 8), static_cast<uint8_t>(key.e)};
  EXPECT_EQ(mbedtls_rsa_import_raw(&ctx, n.data(), n.size(), nullptr, 0, nullptr, 0, nullptr, 0, e, 4), 0);
  EXPECT_EQ(mbedtls_rsa_complete(&ctx), 0);
  // Chunks are handled independently and in place, with no padding check, so all 128 bytes of each
  // come back as data. A 512-byte block takes four rounds. The block size must be a multiple of
  // the modulus size, or the last round would run past the end.
  for (size_t at = 0; at < block.size(); at += n.size())
    EXPECT_EQ(mbedtls_rsa_public(&ctx, block.data() + at, block.data() + at), 0);
  mbedtls_rsa_free(&ctx);
  return block;
}

// The plain payload of a control-block file whose block is `block` (already unwrapped):
// the stored ciphertext rotated back and decrypted with the block's key and IV.
std::vector<uint8_t> open_ctrl_blk_file(const std::vector<uint8_t>& file, const std::vector<uint8_t>& block) {
  uint32_t len = le32(block, 0x10);
  std::vector<uint8_t> e = slice(file, len, 512);
  std::vector<uint8_t> rest = slice(file, 512, len - 512);
  e.insert(e.end(), rest.begin(), rest.end());
  EXPECT_EQ(to_hex(sha256(e)), to_hex(slice(block, 0x20, 32))) << "digest of the stored payload";
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  mbedtls_aes_setkey_dec(&ctx, block.data() + 0x40, 256);
  std::vector<uint8_t> iv = slice(block, 0x60, 16);
  mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_DECRYPT, e.size(), iv.data(), e.data(), e.data());
  mbedtls_aes_free(&ctx);
  return e;
}

// Checks the marker near the start and at the end of the block's first 256 bytes, and the three
// length fields, which must agree. Callers pass the payload length, 512 less than the whole file.
void expect_ctrl_blk(const std::vector<uint8_t>& b, uint32_t len) {
  EXPECT_EQ(std::string(b.begin() + 0x0c, b.begin() + 0x10), "KRVC");
  EXPECT_EQ(std::string(b.begin() + 0xfc, b.begin() + 0x100), "KRVC");
  for (size_t at : {0x10, 0x18, 0x1c}) EXPECT_EQ(le32(b, at), len) << at;
}

// Stage files in a directory: plain control-block files (unsigned images) and their v2 signed
// forms. Payloads of 0x9000 and 0x5000 bytes; BL31 came with an ExtHdr.
struct Stages {
  TempDir dir;
  std::string bl2 = dir.file("bl2.bin"), bl30 = dir.file("bl30.cbf"), bl31 = dir.file("bl31.cbf");
  std::string bl30_sig = dir.file("bl30.sig"), bl31_sig = dir.file("bl31.sig");
  std::vector<uint8_t> bl30_raw = pattern_bytes(0x8E00, 300), bl31_raw;
  Stages() {
    write_bytes(bl2, pattern_bytes(0x10000, 2));
    std::vector<uint8_t> ext(512, 0);
    put_le32(ext, 0, 0x12348765);
    put_le32(ext, 8, 0x10100000);
    bl31_raw = pattern_bytes(0x4E00, 310);
    std::vector<uint8_t> with_ext = ext;
    krv::test::append(with_ext, bl31_raw);
    write_bytes(dir.file("bl30.raw"), bl30_raw);
    write_bytes(dir.file("bl31.raw"), with_ext);
    for (auto [raw, cbf, sig] : {std::tuple{"bl30.raw", &bl30, &bl30_sig}, std::tuple{"bl31.raw", &bl31, &bl31_sig}}) {
      std::string in = dir.file(raw);
      StageEncArgs e{in.c_str(), nullptr, cbf->c_str(), nullptr, nullptr};
      EXPECT_EQ(krv_bl3_enc_file(e), 0);
      Bl3SigArgs s(bl3_sig_args::kSlotCount, nullptr);
      s[bl3_sig_args::kInput] = cbf->c_str();
      s[bl3_sig_args::kKrvUserKey] = v2_keys().pkg.c_str();
      s[bl3_sig_args::kOutput] = sig->c_str();
      EXPECT_EQ(krv_bl3_sig_file(s), 0);
    }
  }
};

// The result holds bare pointers into the strings passed in, so these must outlive it; a temporary
// would leave a dangling slot. A null key asks for an unsigned image.
BootMakeArgs make_args(const std::string& bl2, const std::string& bl30, const std::string& bl31,
                       const std::string& out, const char* key) {
  BootMakeArgs a(boot_make_args::kSlotCount, nullptr);
  a[boot_make_args::kBl2] = bl2.c_str();
  a[boot_make_args::kBl30] = bl30.c_str();
  a[boot_make_args::kBl31] = bl31.c_str();
  a[boot_make_args::kOutput] = out.c_str();
  a[boot_make_args::kKeyPkg] = key;
  return a;
}

TEST(BootMakeV2, SignedHeaderUnwrapsAndDecryptsBackToThePlainHeader) {
  Stages st;
  TempDir out_dir;
  const std::string out = out_dir.file("img");
  ASSERT_EQ(krv_boot_make_file(make_args(st.bl2, st.bl30_sig, st.bl31_sig, out, v2_keys().pkg.c_str())), 0);
  std::vector<uint8_t> img = read_bytes(out);
  std::vector<uint8_t> s0 = read_bytes(st.bl30_sig), s1 = read_bytes(st.bl31_sig);
  const size_t k0 = 0x58, k1 = 0xA8;  // BL31's signed file starts with the 80-byte ExtHdr head

  // The plain header as it must be, from the stage files.
  std::vector<uint8_t> plain(0x4000, 0);
  put_le32(plain, 0x00, 0xAA640001);
  put_le32(plain, 0x04, 0x12345678);
  auto entry = [&](size_t i, const char* uuid, uint32_t off, uint32_t len) {
    std::vector<uint8_t> g = stage_test::guid_bytes(uuid);
    std::copy(g.begin(), g.end(), plain.begin() + static_cast<long>(0x10 + 40 * i));
    put_le32(plain, 0x10 + 40 * i + 0x10, off);
    put_le32(plain, 0x10 + 40 * i + 0x18, len);
  };
  entry(0, "3dfd6697-be89-49e8-ae5d-78a140608213", 0x4000, 0x9000);
  entry(1, "6d08d447-fe4c-4698-9b95-2950cbbd5a00", 0x10000, 0x5000);
  put_le32(plain, 0x400, 0x87654321);
  put_le32(plain, 0x404, 1);
  std::copy(s1.begin(), s1.begin() + 80, plain.begin() + 0x430 + 80);
  std::fill(plain.begin() + 0xC00, plain.begin() + 0xC80, 0xFF);
  for (auto [i, s, k] : {std::tuple{size_t{0}, &s0, k0}, std::tuple{size_t{1}, &s1, k1}}) {
    std::copy(s->begin() + static_cast<long>(k), s->begin() + static_cast<long>(k + 0x438),
              plain.begin() + static_cast<long>(0xDC0 + 0x438 * i));
    std::copy(s->begin() + static_cast<long>(k + 0x418), s->begin() + static_cast<long>(k + 0x438),
              plain.begin() + static_cast<long>(0xC80 + 32 * i));
  }

  std::vector<uint8_t> stored = slice(img, kFip, 0x4000);
  std::vector<uint8_t> block = unwrap(slice(stored, 0, 512), v2_keys().signer);
  expect_ctrl_blk(block, 0x3E00);
  EXPECT_EQ(to_hex(open_ctrl_blk_file(stored, block)), to_hex(slice(plain, 0, 0x3E00)));

  EXPECT_EQ(slice(img, 0, 0x10000), read_bytes(st.bl2));
  EXPECT_EQ(to_hex(slice(img, kFip + 0x4000, 0x9000)), to_hex(slice(s0, k0 + 0x438, 0x9000)));
  EXPECT_EQ(to_hex(slice(img, kFip + 0x10000, 0x5000)), to_hex(slice(s1, k1 + 0x438, 0x5000)));
  EXPECT_GE(img.size(), kFip + 0x18000) << "each stage filled up to a 16 KiB boundary";
  EXPECT_EQ(out_dir.files(), (std::set<std::string>{"img", "img.usb.bl2", "img.usb.tpl", "img.sd.bin"}));
}

TEST(BootMakeV2, UnsignedHeaderKeepsItsBlockInTheClear) {
  Stages st;
  TempDir out_dir;
  const std::string out = out_dir.file("img");
  ASSERT_EQ(krv_boot_make_file(make_args(st.bl2, st.bl30, st.bl31, out, nullptr)), 0);
  std::vector<uint8_t> img = read_bytes(out);
  std::vector<uint8_t> stored = slice(img, kFip, 0x4000);
  std::vector<uint8_t> block = slice(stored, 0, 512);
  expect_ctrl_blk(block, 0x3E00);
  std::vector<uint8_t> plain = open_ctrl_blk_file(stored, block);
  EXPECT_EQ(le64(plain, 0x10 + 0x10), 0x4000u);
  EXPECT_EQ(le64(plain, 0x10 + 0x18), 0x9000u);
  EXPECT_EQ(le64(plain, 0x38 + 0x10), 0x10000u);
  EXPECT_EQ(le64(plain, 0x38 + 0x18), 0x5000u);
  EXPECT_EQ(le32(plain, 0x400), 0u) << "a plain control-block file carries its ExtHdr head inside";
  EXPECT_TRUE(krv::test::all_zero(plain, 0xC80, 0x3E00)) << "no key records";
  EXPECT_EQ(to_hex(slice(img, kFip + 0x4000, 0x9000)), to_hex(read_bytes(st.bl30)));
  EXPECT_EQ(img.size(), kFip + 0x18000) << "each stage filled up to a 16 KiB boundary, no upgrade signature";
}

TEST(BootMakeV2, RefusalsLeaveTheOutputAsItWas) {
  Stages st;
  TempDir d;
  const std::string out = d.file("img"), junk = d.file("junk"), tpl = d.file("tpl"), stub = d.file("stub");
  write_bytes(junk, pattern_bytes(4096, 9));
  write_bytes(tpl, std::vector<uint8_t>(0x3FFF, 0));
  write_bytes(stub, slice(read_bytes(st.bl30_sig), 0, 0x490));
  struct Case {
    const char* name;
    BootMakeArgs args;
    int code;
  };
  BootMakeArgs with_tpl = make_args(st.bl2, st.bl30, st.bl31, out, nullptr);
  with_tpl[boot_make_args::kTemplate] = tpl.c_str();
  BootMakeArgs no_bl2 = make_args(st.bl2, st.bl30, st.bl31, out, nullptr);
  no_bl2[boot_make_args::kBl2] = nullptr;
  const Case cases[] = {
      {"unsigned stage that is no control-block file", make_args(st.bl2, junk, st.bl31, out, nullptr), 9741},
      {"template of 0x3FFF bytes", with_tpl, 9610},
      {"no BL2", no_bl2, boot_make_v2_code::kNoBl2},
      {"signed stage with nothing behind its key area", make_args(st.bl2, stub, st.bl31_sig, out, v2_keys().pkg.c_str()),
       boot_make_v2_code::kStageShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    krv::test::write_text(out, "earlier");
    std::vector<uint8_t> bl30 = read_bytes(st.bl30);
    EXPECT_EQ(krv_boot_make_file(c.args), c.code);
    EXPECT_EQ(read_bytes(out), (std::vector<uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    EXPECT_EQ(read_bytes(st.bl30), bl30);
    EXPECT_EQ(d.files(), (std::set<std::string>{"img", "junk", "tpl", "stub"}));
  }
  // A derived file that cannot be made fails the build as well.
  ASSERT_TRUE(std::filesystem::create_directory(d.file("img.usb.tpl")));
  EXPECT_EQ(krv_boot_make_file(make_args(st.bl2, st.bl30, st.bl31, out, nullptr)), boot_code::kDerivedFile);
  EXPECT_EQ(read_bytes(out), (std::vector<uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
  EXPECT_EQ(d.files(), (std::set<std::string>{"img", "junk", "tpl", "stub", "img.usb.tpl"}));
}

// The table ends with the stages placed: entries a template listed behind them are cleared.
TEST(BootMakeV2, TemplateEntriesBehindThePlacedStagesAreCleared) {
  Stages st;
  TempDir d;
  const std::string out = d.file("img"), tpl = d.file("tpl");
  std::vector<uint8_t> t = pattern_bytes(0x4000, 12);
  write_bytes(tpl, t);
  BootMakeArgs a = make_args(st.bl2, st.bl30, st.bl31, out, nullptr);
  a[boot_make_args::kTemplate] = tpl.c_str();
  ASSERT_EQ(krv_boot_make_file(a), 0);
  std::vector<uint8_t> stored = slice(read_bytes(out), kFip, 0x4000);
  std::vector<uint8_t> plain = open_ctrl_blk_file(stored, slice(stored, 0, 512));
  EXPECT_EQ(le64(plain, 0x10 + 0x18), 0x9000u);
  EXPECT_EQ(le64(plain, 0x38 + 0x18), 0x5000u);
  EXPECT_TRUE(krv::test::all_zero(plain, 0x10 + 2 * 40, 0x10 + 10 * 40));
}

TEST(BootSigV2, SignsAnUnsignedV2ImageEndToEnd) {
  Stages st;
  TempDir d;
  const std::string img = d.file("img"), pkg = d.file("v2.pkg"), out = d.file("out");
  write_bytes(pkg, read_bytes(v2_keys().pkg));
  ASSERT_EQ(krv_boot_make_file(make_args(st.bl2, st.bl30, st.bl31, img, nullptr)), 0);
  for (const char* n : {"img.usb.bl2", "img.usb.tpl", "img.sd.bin"}) std::remove(d.file(n).c_str());

  BootSigArgs items(boot_sig_args::kSlotCount, nullptr);
  items[boot_sig_args::kInput] = img.c_str();
  items[boot_sig_args::kKrvUserKey] = pkg.c_str();
  items[boot_sig_args::kOutput] = out.c_str();
  ASSERT_EQ(krv_boot_sig_file(items), 0);
  EXPECT_EQ(d.files(), (std::set<std::string>{"img", "v2.pkg", "out", "out.usb.bl2", "out.usb.tpl", "out.sd.bin"}));

  std::vector<uint8_t> signed_img = read_bytes(out);
  krv::test::check_signed_blk_file(slice(signed_img, 0, 0x10000),
                                   {&v2_keys().signer, v2_keys().keymax,
                                    krv::test::expected_payload(read_bytes(st.bl2), 0xf000)});
  std::vector<uint8_t> stored = slice(signed_img, kFip, 0x4000);
  std::vector<uint8_t> plain = open_ctrl_blk_file(stored, unwrap(slice(stored, 0, 512), v2_keys().signer));
  std::vector<uint8_t> pub = krv::test::rsa_pub_key(v2_keys().signer);
  const std::vector<uint8_t>* raws[] = {&st.bl30_raw, &st.bl31_raw};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("stage " + std::to_string(i));
    EXPECT_EQ(to_hex(slice(plain, 0xDC0 + 0x438 * i, 1036)), to_hex(pub)) << "key record of the signer";
    std::vector<uint8_t> cbf = slice(signed_img, kFip + le64(plain, 0x10 + 40 * i + 0x10), le64(plain, 0x10 + 40 * i + 0x18));
    std::vector<uint8_t> block = unwrap(slice(cbf, 0, 512), v2_keys().signer);
    expect_ctrl_blk(block, static_cast<uint32_t>(cbf.size() - 512));
    std::vector<uint8_t> payload = open_ctrl_blk_file(cbf, block);
    EXPECT_EQ(to_hex(slice(payload, 0, raws[i]->size())), to_hex(*raws[i]));
  }
}

}  // namespace
