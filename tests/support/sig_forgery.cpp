#include "support/sig_forgery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fileio/bytes.h"
#include "fileio/crypto.h"
#include "keys/rsa_key.h"
#include "keys/signed_blk.h"
#include "support/test_support.h"

namespace krv::test {

namespace {

constexpr size_t kFip = 0x10000;
constexpr size_t kFipSize = 0x4000;
constexpr size_t kBlock = 16;          // the first signed block, behind the 16 filler bytes
constexpr size_t kPair = 416;          // root and user key matrix
constexpr size_t kPackagePair = 0x738; // where the writers put the pair in a file
constexpr size_t kXSig = 128;          // a 1024-bit signature

size_t rsa_len(const std::string& key, RsaCtx& rsa) {
  EXPECT_EQ(krv_pq_load_rsa_key_file(&rsa.ctx, key.c_str()), 0) << key;
  return mbedtls_rsa_get_len(&rsa.ctx);
}

}  // namespace

std::vector<std::vector<std::string>> forger_key_commands(const std::string& root_signer) {
  const std::string d = data_path("");
  std::vector<std::vector<std::string>> c;
  for (std::string k : {"x", "y"})
    c.push_back({"--rsagen", "--keylen", "1024", "--exp", "0x10001", "--ned", k + ".k1a", "--nex", k + ".k1e", "--nxd",
                 k + ".k1d", "--txt", k + ".txt", "--aes", k + ".aes"});
  c.push_back({"--keysig3", "--rkey1", "x.k1a", "--ukey1", "x.k1a", "--skey", "x.k1a", "--output", "xkeymax.bin"});
  c.push_back({"--keybnd3", "--ukey", "x.k1a", "--rootkeymax", "xkeymax.bin", "--aeskey", d + "user1.aes",
               "--output", "x.pkg"});
  c.push_back({"--keysig3", "--rkey1", d + "root1.k2a", "--rkey2", d + "root2.k2a", "--rkey3", d + "root3.k2a",
               "--rkey4", d + "root4.k2a", "--ukey1", "y.k1a", "--skey", root_signer, "--output", "ykeymax.bin"});
  c.push_back({"--keybnd3", "--ukey", "y.k1a", "--rootkeymax", "ykeymax.bin", "--aeskey", d + "user1.aes",
               "--output", "y.pkg"});
  return c;
}

void aes_zero_iv(const Bytes& key, std::span<uint8_t> data, bool encrypt) {
  const uint8_t iv[16] = {};
  ASSERT_GE(key.size(), 32u);
  EXPECT_TRUE(crypto::aes_cbc(std::span(key).first(32), iv,
                              encrypt ? crypto::AesCbc::Dir::kEncrypt : crypto::AesCbc::Dir::kDecrypt, data));
}

Bytes forge_outside_key_chain(const Bytes& outside, const Bytes& genuine, const std::string& x_key) {
  Bytes f = outside;
  EXPECT_GE(genuine.size(), kPackagePair + kPair);
  const std::span<uint8_t> b = std::span(f).subspan(kBlock);
  const uint32_t total = load_le32(b, blk_hdr::kTotal);
  const uint32_t payload = load_le32(b, blk_hdr::kPayloadOffset);
  const uint32_t key_area = load_le32(b, blk_hdr::kKeyAreaOffset);
  const uint32_t area_size = load_le32(b, blk_hdr::kKeyAreaSize);
  EXPECT_EQ(kBlock + payload, kPackagePair);
  const Bytes x_pair(b.begin() + payload, b.begin() + payload + kPair);
  const Bytes x_area(b.begin() + key_area, b.begin() + key_area + area_size);

  // New layout: X's signature, X's pair, X's key area, then the genuine pair at 0x738.
  const size_t pair_at = signed_blk::kSigArea + kXSig, area_at = pair_at + kPair;
  const size_t room = payload - area_at;
  EXPECT_TRUE(std::all_of(x_area.begin() + static_cast<long>(room), x_area.end(), [](uint8_t v) { return v == 0; }))
      << "X's key area does not fit the room left";
  std::fill(b.begin() + signed_blk::kSigArea, b.begin() + payload, 0);
  std::copy(x_pair.begin(), x_pair.end(), b.begin() + static_cast<long>(pair_at));
  std::copy_n(x_area.begin(), room, b.begin() + static_cast<long>(area_at));
  const size_t data_offset = area_at + 0x18;  // the KeyHdr's u16 offset of its RsaPubKey
  store_le16(b, data_offset, static_cast<uint16_t>(load_le16(b, data_offset) + (area_at - key_area)));
  std::copy_n(genuine.begin() + kPackagePair, kPair, f.begin() + kPackagePair);
  store_le32(b, blk_hdr::kKeyAreaOffset, static_cast<uint32_t>(area_at));
  store_le32(b, blk_hdr::kKeyAreaSize, static_cast<uint32_t>(room));
  store_le32(b, blk_hdr::kPayloadOffset, static_cast<uint32_t>(pair_at));
  store_le32(b, blk_hdr::kSpanStart, static_cast<uint32_t>(pair_at));
  store_le32(b, blk_hdr::kSpanLength, static_cast<uint32_t>(total - pair_at));

  RsaCtx rsa;
  EXPECT_EQ(rsa_len(x_key, rsa), kXSig);
  EXPECT_EQ(signed_blk_seal(b.first(total), &rsa.ctx), 0);
  return f;
}

Bytes plain_fip_header_v3(const Bytes& image, const Bytes& aes_key) {
  Bytes hdr(image.begin() + kFip, image.begin() + kFip + kFipSize);
  if (!aes_key.empty()) aes_zero_iv(aes_key, hdr, false);
  return hdr;
}

void resign_fip_header_v3(Bytes& image, const std::string& key, const Bytes& aes_key) {
  Bytes hdr = plain_fip_header_v3(image, aes_key);
  RsaCtx rsa;
  const size_t k = rsa_len(key, rsa);
  Bytes digest = sha256(hdr.data() + 0x10, kFipSize - k - 0x10);
  EXPECT_EQ(rsa_pkcs1_sign(&rsa.ctx, digest.data(), hdr.data() + kFipSize - k), 0);
  if (!aes_key.empty()) aes_zero_iv(aes_key, hdr, true);
  std::copy(hdr.begin(), hdr.end(), image.begin() + kFip);
}

Bytes ddr_fw_file(const char* kind, size_t payload_len, uint32_t seed) {
  Bytes f(0x60, 0);
  append(f, pattern_bytes(payload_len, seed));
  std::memcpy(f.data() + 0x20, "@DFM", 4);
  std::memcpy(f.data() + 0x34, kind, 4);
  Bytes digest = sha256(f.data() + 0x20, f.size() - 0x20);
  std::copy(digest.begin(), digest.end(), f.begin());
  return f;
}

}  // namespace krv::test
