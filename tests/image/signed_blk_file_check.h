// An independent reader of signed BL2, BL30 and BL40 files for the tests: every header field
// against its expected value, the key area against an RsaPubKey computed from the signer's N and
// E, the signature verified by openssl, the digest of an unsigned file recomputed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "keys/test_keys.h"
#include "support/test_support.h"

namespace krv::test {

struct SignedFileExpect {
  const TestKey* signer = nullptr;  // null: the unsigned (digest-only) form
  std::vector<uint8_t> keymax;      // signed: the 2264-byte keymax package expected at the head
  std::vector<uint8_t> payload;     // the payload as it must stand, zero fill included
  uint32_t span_start = 96;         // unsigned form: start of the second hashed span
};

// openssl checks an RSASSA-PKCS1-v1_5 SHA-256 signature of `digest` with the public key of N, E.
inline bool openssl_verifies(const TestKey& key, const std::vector<uint8_t>& digest,
                             const std::vector<uint8_t>& sig) {
  TempDir d;
  write_text(d.file("pub.pem"), public_pem(key));
  write_bytes(d.file("digest.bin"), digest);
  write_bytes(d.file("sig.bin"), sig);
  RunResult r = run_shell(
      "openssl pkeyutl -verify -pubin -inkey pub.pem -in digest.bin -sigfile sig.bin "
      "-pkeyopt digest:sha256",
      d.path());
  return r.status == 0 && r.out.find("Signature Verified Successfully") != std::string::npos;
}

// SHA-256 over the block's header and its second span [start, end of block).
inline std::vector<uint8_t> block_digest(const std::vector<uint8_t>& block, uint32_t start) {
  std::vector<uint8_t> msg(block.begin(), block.begin() + 64);
  msg.insert(msg.end(), block.begin() + start, block.end());
  return sha256(msg);
}

inline void check_signed_blk_file(const std::vector<uint8_t>& file, const SignedFileExpect& x) {
  const bool sig = x.signer != nullptr;
  const size_t s = sig ? x.signer->n_le.size() : 0;
  const size_t head = sig ? 2264 : 16;
  const uint32_t key_area = sig ? 1256 : 3504;
  const uint32_t payload_off = 0x240 + key_area;
  const uint32_t total = payload_off + static_cast<uint32_t>(x.payload.size());
  const uint32_t start = sig ? static_cast<uint32_t>(64 + s) : x.span_start;
  const uint32_t key_type = s == 128 ? 1 : s == 256 ? 2 : s == 512 ? 3 : 0;

  ASSERT_EQ(file.size(), 4096 + x.payload.size());
  ASSERT_EQ(head + total, file.size());
  std::vector<uint8_t> block(file.begin() + static_cast<std::ptrdiff_t>(head), file.end());

  struct Field {
    const char* name;
    size_t offset;
    int width;
    uint32_t value;
  };
  const Field fields[] = {
      {"magic", 0x00, 4, 0x56524b40},  // "@KRV"
      {"total", 0x04, 4, total},
      {"header size", 0x08, 1, 64},
      {"root-key index", 0x09, 1, 0},
      {"one", 0x0a, 1, 1},
      {"one'", 0x0b, 1, 1},
      {"zero 0x0c", 0x0c, 4, 0},
      {"signature type", 0x10, 4, sig ? 1u : 0u},
      {"signature offset", 0x14, 4, 64},
      {"signature size", 0x18, 4, 512},
      {"span start", 0x1c, 4, start},
      {"key type", 0x20, 4, key_type},
      {"key-area offset", 0x24, 4, 0x240},
      {"key-area size", 0x28, 4, key_area},
      {"span length", 0x2c, 4, total - start},
      {"zero 0x30", 0x30, 4, 0},
      {"payload offset", 0x34, 4, payload_off},
      {"payload size", 0x38, 4, static_cast<uint32_t>(x.payload.size())},
      {"zero 0x3c", 0x3c, 4, 0},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    uint32_t got = f.width == 1 ? block[f.offset] : le32(block, f.offset);
    EXPECT_EQ(got, f.value);
  }

  EXPECT_TRUE(std::equal(x.payload.begin(), x.payload.end(), block.begin() + payload_off))
      << "payload";

  if (!sig) {
    std::vector<uint8_t> digest = block_digest(block, start);
    EXPECT_EQ(to_hex(block.data() + 64, 32), to_hex(digest)) << "digest";
    EXPECT_TRUE(all_zero(block, 96, 0x240)) << "signature area after the digest";
    // The key area is zero except the offsets that a signed file holds at the same places.
    std::vector<uint8_t> area(block.begin() + 0x240, block.begin() + payload_off);
    EXPECT_EQ(le16(area, 0x18), 0x298u);
    EXPECT_EQ(le32(area, 0x8ec - 0x240), 0x240u);
    EXPECT_EQ(le16(area, 0xb20 - 0x240), 0x298u);
    area[0x18] = area[0x19] = 0;
    for (size_t i = 0; i < 4; ++i) area[0x8ec - 0x240 + i] = 0;
    area[0xb20 - 0x240] = area[0xb21 - 0x240] = 0;
    EXPECT_TRUE(all_zero(area, 0, area.size())) << "unsigned key area";
    return;
  }

  ASSERT_EQ(x.keymax.size(), 2264u);
  EXPECT_TRUE(std::equal(x.keymax.begin() + 16, x.keymax.end(), file.begin() + 16))
      << "keymax package at the head";

  // KeyHdr of the signer and its v3 blob.
  const size_t kh = 0x240;
  EXPECT_EQ(std::string(block.begin() + kh, block.begin() + kh + 4), "@KEY");
  EXPECT_EQ(le32(block, kh + 0x04), 48u + 1076u);
  EXPECT_EQ(block[kh + 0x08], 1);
  EXPECT_EQ(block[kh + 0x09], key_type);
  EXPECT_EQ(block[kh + 0x0a], 48);
  char tag[5];
  std::snprintf(tag, sizeof tag, "R%uSA", static_cast<unsigned>(s / 128));  // R1SA, R2SA, R4SA
  EXPECT_EQ(std::string(block.begin() + kh + 0x0c, block.begin() + kh + 0x10), tag);
  EXPECT_EQ(block[kh + 0x10], 5);
  EXPECT_EQ(block[kh + 0x11], 8);
  EXPECT_EQ(le16(block, kh + 0x14), 0x270u);
  EXPECT_EQ(le16(block, kh + 0x16), 1076u);
  EXPECT_EQ(le16(block, kh + 0x18), 0x298u);
  EXPECT_EQ(le16(block, kh + 0x1a), 1036u);
  for (size_t i = 0; i < 16; ++i) EXPECT_TRUE(std::isdigit(block[kh + 0x20 + i])) << "TimeId";
  const uint32_t items[5][3] = {{1, 40, 512}, {2, 552, 4}, {9, 556, 512}, {13, 1068, 4},
                                {2, 1072, 4}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE("item " + std::to_string(i));
    EXPECT_EQ(le16(block, 0x270 + 8 * i), items[i][0]);
    EXPECT_EQ(le16(block, 0x272 + 8 * i), items[i][1]);
    EXPECT_EQ(le16(block, 0x274 + 8 * i), items[i][2]);
    EXPECT_EQ(le16(block, 0x276 + 8 * i), 0u);
  }
  std::vector<uint8_t> pub(block.begin() + 0x298, block.begin() + 0x298 + 1036);
  EXPECT_EQ(to_hex(pub), to_hex(rsa_pub_key(*x.signer))) << "RsaPubKey of the signer";
  EXPECT_TRUE(all_zero(block, 0x6a4, 0x728)) << "blob padding";
  EXPECT_EQ(to_hex(file.data() + 0xb70, 1036), to_hex(pub)) << "RsaPubKey at file offset 0xb70";

  EXPECT_TRUE(all_zero(block, 64 + s, 576)) << "signature area after the signature";
  std::vector<uint8_t> signature(block.begin() + 64, block.begin() + 64 + static_cast<long>(s));
  EXPECT_TRUE(openssl_verifies(*x.signer, block_digest(block, start), signature))
      << "openssl does not verify the signature";
}

// The payload a signer must write: `code` cut or zero-filled to `size` bytes.
inline std::vector<uint8_t> expected_payload(const std::vector<uint8_t>& code, size_t size) {
  std::vector<uint8_t> p(size, 0);
  std::copy_n(code.begin(), std::min(code.size(), size), p.begin());
  return p;
}

// Key material made once per test process with the tool's own key commands: a keymax package
// signed by a 2048-bit root key that lists the 1024-bit user key rsa1024, the key package of that
// user key, a second keymax package of other keys, and copies whose keymax signer word count
// (byte 0x6b0 of the keymax package) is broken.
struct StageKeys {
  TempDir dir;
  std::string kmx, kmx2, pkg, bad_pkg, bad_kmx;
  TestKey signer;  // rsa1024, the key of the package
  std::vector<uint8_t> keymax;
};

inline const StageKeys& stage_keys() {
  static const std::unique_ptr<StageKeys> keys = [] {
    auto k = std::make_unique<StageKeys>();
    k->kmx = k->dir.file("kmx.bin");
    k->kmx2 = k->dir.file("kmx2.bin");
    k->pkg = k->dir.file("user.pkg");
    k->bad_pkg = k->dir.file("bad.pkg");
    k->bad_kmx = k->dir.file("bad.kmx");
    auto run = [](const std::vector<std::string>& args) {
      RunResult r = run_tool(args);
      if (r.status != 0) throw std::runtime_error("key set-up failed: " + r.out + r.err);
    };
    run({"--keysig3", "--rkey1", data_path("root1.k2a"), "--ukey1", data_path("rsa1024.k1a"),
         "--skey", data_path("root1.k2a"), "--output", k->kmx});
    run({"--keysig3", "--rkey1", data_path("root2.k2a"), "--ukey1", data_path("rsa2048.k2a"),
         "--skey", data_path("root2.k2a"), "--output", k->kmx2});
    run({"--keybnd3", "--ukey", data_path("rsa1024.k1a"), "--rootkeymax", k->kmx, "--aeskey",
         data_path("rsa1024.aes"), "--output", k->pkg});
    std::vector<uint8_t> pkg = read_bytes(k->pkg);
    k->keymax = read_bytes(k->kmx);
    if (pkg.size() != 6976 || k->keymax.size() != 2264 || k->keymax[0x6b0] != 0x40)
      throw std::runtime_error("unexpected key set-up");
    pkg[4680 + 0x6b0] = 0x21;
    write_bytes(k->bad_pkg, pkg);
    std::vector<uint8_t> kmx = k->keymax;
    kmx[0x6b0] = 0x00;
    write_bytes(k->bad_kmx, kmx);
    k->signer = load_test_key(data_path("rsa1024.k1a"));
    return k;
  }();
  return *keys;
}

}  // namespace krv::test
