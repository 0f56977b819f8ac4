// The BL2 decryption twin and the PXP encryption operation, which no command reaches.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "image/stage_enc.h"
#include "support/openssl.h"
#include "support/test_support.h"

using namespace krv;
using namespace krv::test;

namespace {

// A key printed as eight lines, each little-endian word most significant byte first.
std::string word_lines(const uint8_t* p, size_t words) {
  std::string s;
  // Eight hex digits, the newline and the terminator take 10 of the 16 bytes.
  char line[16];
  for (size_t i = 0; i < words; ++i) {
    // Bytes 01 02 03 04 print as 04030201.
    std::snprintf(line, sizeof line, "%02x%02x%02x%02x\n", p[4 * i + 3], p[4 * i + 2], p[4 * i + 1], p[4 * i]);
    s += line;
  }
  return s;
}

TEST(Bl2Dec, RoundTripAndCodes) {
  TempDir dir;
  // 66000 bytes are exactly 4125 AES blocks, so the round trip can be compared without allowing
  // for fill.
  auto bl2 = pattern_bytes(66000, 80);
  auto key = pattern_bytes(32, 81);
  std::string in = dir.file("bl2"), k = dir.file("key"), enc = dir.file("bl2.enc");
  write_bytes(in, bl2);
  write_bytes(k, key);
  // With no output name given, the results land beside the input as bl2.enc and then bl2.enc.dec.
  ASSERT_EQ(krv_bl2_enc_file({in.c_str(), k.c_str(), nullptr, nullptr, nullptr}), 0);
  ASSERT_EQ(krv_bl2_dec_file({enc.c_str(), k.c_str(), nullptr, nullptr, nullptr}), 0);
  EXPECT_EQ(read_bytes(dir.file("bl2.enc.dec")), bl2);

  std::string bad = dir.file("bad"), missing = dir.file("missing");
  write_bytes(bad, pattern_bytes(31, 1));
  EXPECT_EQ(krv_bl2_dec_file({missing.c_str(), k.c_str()}), 7314);
  EXPECT_EQ(krv_bl2_dec_file({enc.c_str(), missing.c_str()}), 7319);
  // An absent key slot gives the same code as a key file that does not exist.
  EXPECT_EQ(krv_bl2_dec_file({enc.c_str()}), 7319);
  EXPECT_EQ(krv_bl2_dec_file({enc.c_str(), bad.c_str()}), 7338);
  // The third slot repeats the input path, then the key path. Both get 7340, and the key file must
  // come through unchanged.
  EXPECT_EQ(krv_bl2_dec_file({enc.c_str(), k.c_str(), enc.c_str()}), 7340);
  EXPECT_EQ(krv_bl2_dec_file({enc.c_str(), k.c_str(), k.c_str()}), 7340);
  EXPECT_EQ(read_bytes(k), key);
}

TEST(PxpAesEnc, FreshKey) {
  TempDir dir;
  auto input = pattern_bytes(100, 90);
  std::string in = dir.file("img");
  write_bytes(in, input);
  std::vector<std::string> words{"krv", "--pxp", in};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  ASSERT_EQ(krv_do_aes_enc(3, argv.data()), 0);
  EXPECT_EQ(dir.files(), (std::set<std::string>{"img", "img.key", "img.key.pxp", "img.aes"}));
  auto key = read_bytes(dir.file("img.key"));
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(file_mode(dir.file("img.key")), 0600u);
  EXPECT_EQ(file_mode(dir.file("img.key.pxp")), 0600u);
  auto text = read_bytes(dir.file("img.key.pxp"));
  EXPECT_EQ(std::string(text.begin(), text.end()), "AES key for PXP : \n" + word_lines(key.data(), 8) + "\n");
  ASSERT_EQ(read_bytes(dir.file("img.aes")).size(), 112u);
  auto plain = openssl_cbc_decrypt(read_bytes(dir.file("img.aes")), key);
  auto expect = slice(input, 16, 84);
  expect.resize(96, 0);
  EXPECT_EQ(slice(plain, 16, 96), expect);
}

// A 64 KiB signed BL2 whose keymax package block at 0x10 points at a root key matrix with one
// key-form entry and three hash-form entries.
TEST(PxpAesEnc, EfuseTextForSignedBl2) {
  TempDir dir;
  auto bl2 = pattern_bytes(65536, 91);
  const size_t payload = 0x800;
  store_le32(bl2, 0x10 + 0x34, payload);
  const size_t kmx = 0x10 + payload;
  store_text(bl2, kmx, "@KMX");
  bl2[kmx + 4] = 1;
  store_le16(bl2, kmx + 6, 16);
  store_le32(bl2, kmx + 8, 208);
  bl2[kmx + 0x0C] = 4;
  bl2[kmx + 0x0D] = 48;
  std::vector<uint8_t> hashes;
  for (size_t i = 0; i < 4; ++i) {
    size_t e = kmx + 16 + 48 * i;
    if (i == 1) {
      bl2[e + 9] = 2;
      store_le16(bl2, e + 0x18, 0x1000);
      store_le16(bl2, e + 0x1A, 260);
      auto h = sha256(bl2.data() + 0x10 + 0x1000, 260);
      hashes.insert(hashes.end(), h.begin(), h.end());
    } else {
      bl2[e + 9] = static_cast<uint8_t>(5 + i);
      hashes.insert(hashes.end(), bl2.begin() + static_cast<long>(e + 0x10), bl2.begin() + static_cast<long>(e + 0x30));
    }
  }
  auto root = sha256(hashes);
  auto key = pattern_bytes(32, 92);
  std::string in = dir.file("bl2"), k = dir.file("k"), out = dir.file("out");
  write_bytes(in, bl2);
  write_bytes(k, key);
  std::vector<std::string> words{"krv", "--pxp", in, k, out};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  ASSERT_EQ(krv_do_aes_enc(5, argv.data()), 0);
  EXPECT_EQ(dir.files(), (std::set<std::string>{"bl2", "k", "out", "out.pxp.efuse"}));
  EXPECT_EQ(file_mode(dir.file("out.pxp.efuse")), 0600u);
  std::string expect = "00000000\n38070000\n";
  for (int i = 0; i < 10; ++i) expect += "00000000\n";
  expect += word_lines(root.data(), 8) + word_lines(key.data(), 8);
  for (int i = 0; i < 100; ++i) expect += "00000000\n";
  auto text = read_bytes(dir.file("out.pxp.efuse"));
  EXPECT_EQ(std::string(text.begin(), text.end()), expect);
  auto plain = openssl_cbc_decrypt(read_bytes(dir.file("out")), key);
  EXPECT_EQ(slice(plain, 16, 65536 - 16), slice(bl2, 16, 65536 - 16));

  // A broken matrix header: the image is still encrypted, but no eFuse text is written.
  std::remove(dir.file("out.pxp.efuse").c_str());
  bl2[kmx + 0x0D] = 47;
  write_bytes(in, bl2);
  ASSERT_EQ(krv_do_aes_enc(5, argv.data()), 0);
  EXPECT_EQ(dir.files(), (std::set<std::string>{"bl2", "k", "out"}));
}

TEST(PxpAesEnc, Refusals) {
  TempDir dir;
  std::string empty = dir.file("empty"), missing = dir.file("missing");
  write_bytes(empty, {});
  std::vector<std::string> words{"krv", "--pxp", missing};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  // An argument count of 2 leaves the input path uncounted, although argv still holds it.
  EXPECT_EQ(krv_do_aes_enc(2, argv.data()), -1);
  EXPECT_EQ(krv_do_aes_enc(3, argv.data()), -1);
  words[2] = empty;
  // Assigning to the string may move its buffer, so the pointer is taken again.
  argv[2] = words[2].data();
  EXPECT_EQ(krv_do_aes_enc(3, argv.data()), -1);
  // None of the refused calls may leave a key or an output behind.
  EXPECT_EQ(dir.files(), (std::set<std::string>{"empty"}));
}

}  // namespace
