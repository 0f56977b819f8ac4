// The upgrade signature writer and checker in-process: the plain block recovered with OpenSSL's
// raw public operation, the check codes in their order, stacked blocks, the block over an empty
// file, files too short to hold a block, and failures that leave the file as it was.
#include "image/upgrade_sig.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image/upgrade_sig_fixture.h"
#include "keys/key_matrix.h"
#include "support/test_support.h"

using krv::test::pattern_bytes;
using krv::test::read_bytes;
using krv::test::sha256;
using krv::test::slice;
using krv::test::TempDir;
using krv::test::write_bytes;
using krv::test::zeros;
using upg_test::Packages;

namespace {

struct Outcome {
  int code;
  std::string out;
};

Outcome run(const std::string& file, const std::string& pkg, const char* mode) {
  testing::internal::CaptureStdout();
  int code = krv_upgrade_sig_file({file.c_str(), pkg.c_str(), mode});
  return {code, testing::internal::GetCapturedStdout()};
}

int sign(const std::string& file, const std::string& pkg) { return run(file, pkg, "sig").code; }

TEST(UpgradeSig, PlainBlockRecoveredWithOpensslHoldsTheFields) {
  const Packages& pk = Packages::get();
  for (const char* name : {"pkg1024", "pkg2048", "pkg4096"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::vector<uint8_t> image = pattern_bytes(4096, 5);
    write_bytes(dir.file("img"), image);
    ASSERT_EQ(sign(dir.file("img"), pk.path(name)), 0);
    const std::vector<uint8_t> signed_file = read_bytes(dir.file("img"));
    ASSERT_EQ(signed_file.size(), image.size() + 512);
    EXPECT_EQ(slice(signed_file, 0, image.size()), image);

    const std::vector<uint8_t> pkg = pk.bytes(name);
    std::vector<uint8_t> plain = upg_test::recover_block(dir.path(), pk.path(name), signed_file);
    ASSERT_EQ(plain.size(), 512u);
    EXPECT_EQ(slice(plain, 0x000, 16), zeros(16));
    EXPECT_EQ(slice(plain, 0x010, 32), sha256(image));
    EXPECT_EQ(slice(plain, 0x030, 32), upg_test::root_key_hash(pkg));
    EXPECT_EQ(slice(plain, 0x050, 32), upg_test::aes_key(pkg));
    EXPECT_EQ(slice(plain, 0x070, 20), zeros(20));
    for (size_t at : {0x084u, 0x104u, 0x184u}) {
      SCOPED_TRACE(at);
      EXPECT_NE(plain[at], 0);
      size_t gap = at == 0x184 ? 123 : 127;
      EXPECT_EQ(slice(plain, at + 1, gap), zeros(gap));
    }
    // The library's own checker agrees, and checking changes nothing.
    Outcome c = run(dir.file("img"), pk.path(name), "chk");
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(read_bytes(dir.file("img")), signed_file);
  }
}

TEST(UpgradeSig, CheckStopsAtTheFirstFieldThatDiffers) {
  const Packages& pk = Packages::get();
  TempDir dir;
  write_bytes(dir.file("good"), pattern_bytes(2048, 9));
  ASSERT_EQ(sign(dir.file("good"), pk.path("pkg1024")), 0);
  const std::vector<uint8_t> good = read_bytes(dir.file("good"));

  struct Case {
    const char* name;
    const char* pkg;
    long flip;  // byte changed in the signed file, -1 for none
    int code;
    int alt;    // a second acceptable code (the chunk is not below the other key's modulus)
    const char* line;
    const char* alt_line;
  } cases[] = {
      {"byte before the block", "pkg1024", 100, 8119, 8119, "krv log: IMG corrupt!\n", ""},
      {"last byte before the block", "pkg1024", 2047, 8119, 8119, "krv log: IMG corrupt!\n", ""},
      {"keymax with other root keys", "other_root", -1, 8126, 8126,
       "krv log: RSA root key corrupt!\n", ""},
      {"other AES key", "other_aes", -1, 8133, 8133, "krv log: AES key corrupt!\n", ""},
      {"other 1024-bit RSA key", "other_key", -1, 8107, 8083, "krv log: control block corrupt!\n",
       "krv log: RSA key corrupt!\n"},
      {"other key size", "pkg2048", -1, 8107, 8083, "krv log: control block corrupt!\n",
       "krv log: RSA key corrupt!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    if (c.flip >= 0) bytes[static_cast<size_t>(c.flip)] ^= 0x01;
    write_bytes(dir.file("img"), bytes);
    Outcome o = run(dir.file("img"), pk.path(c.pkg), "chk");
    if (o.code == c.alt && c.alt != c.code) {
      EXPECT_EQ(o.out, c.alt_line);
    } else {
      EXPECT_EQ(o.code, c.code);
      EXPECT_EQ(o.out, c.line);
    }
    EXPECT_EQ(read_bytes(dir.file("img")), bytes);
  }
}

TEST(UpgradeSig, SecondBlockCoversTheFirst) {
  const Packages& pk = Packages::get();
  TempDir dir;
  const std::vector<uint8_t> image = pattern_bytes(1024, 3);
  write_bytes(dir.file("img"), image);
  ASSERT_EQ(sign(dir.file("img"), pk.path("pkg1024")), 0);
  const std::vector<uint8_t> once = read_bytes(dir.file("img"));
  ASSERT_EQ(sign(dir.file("img"), pk.path("pkg1024")), 0);
  const std::vector<uint8_t> twice = read_bytes(dir.file("img"));
  ASSERT_EQ(twice.size(), image.size() + 1024);
  EXPECT_EQ(slice(twice, 0, once.size()), once);
  EXPECT_EQ(run(dir.file("img"), pk.path("pkg1024"), "chk").code, 0);
  std::vector<uint8_t> plain = upg_test::recover_block(dir.path(), pk.path("pkg1024"), twice);
  EXPECT_EQ(slice(plain, 0x10, 32), sha256(once));
  // Without the second block the first one still checks against the image alone.
  write_bytes(dir.file("img"), once);
  EXPECT_EQ(run(dir.file("img"), pk.path("pkg1024"), "chk").code, 0);
}

TEST(UpgradeSig, BlockOverAnEmptyFileChecksAgainstNoBytes) {
  const Packages& pk = Packages::get();
  TempDir dir;
  write_bytes(dir.file("empty"), {});
  ASSERT_EQ(sign(dir.file("empty"), pk.path("pkg1024")), 0);
  const std::vector<uint8_t> block = read_bytes(dir.file("empty"));
  ASSERT_EQ(block.size(), 512u);
  std::vector<uint8_t> plain = upg_test::recover_block(dir.path(), pk.path("pkg1024"), block);
  EXPECT_EQ(slice(plain, 0x10, 32), sha256(std::vector<uint8_t>{}));
  EXPECT_EQ(run(dir.file("empty"), pk.path("pkg1024"), "chk").code, 0);
}

TEST(UpgradeSig, FileShorterThanABlockFailsTheCheck) {
  const Packages& pk = Packages::get();
  TempDir dir;
  for (size_t n : {0u, 16u, 496u, 511u}) {
    SCOPED_TRACE(n);
    write_bytes(dir.file("short"), pattern_bytes(n, 2));
    Outcome o = run(dir.file("short"), pk.path("pkg1024"), "chk");
    EXPECT_EQ(o.code, 8107);
    EXPECT_EQ(o.out, "krv log: control block corrupt!\n");
    EXPECT_EQ(read_bytes(dir.file("short")), pattern_bytes(n, 2));
  }
}

TEST(UpgradeSig, FailuresLeaveTheFileAsItWas) {
  const Packages& pk = Packages::get();
  TempDir dir;
  std::vector<uint8_t> broken = pk.bytes("pkg1024");
  broken[4680 + 0x738] ^= 0xFF;  // root matrix magic
  write_bytes(dir.file("broken"), broken);
  std::vector<uint8_t> hash(32);
  const int keymax_code =
      krv_load_sha2_from_keymax(std::span<const uint8_t>(broken.data() + 4680, 2264), hash, 1);
  ASSERT_NE(keymax_code, 0);

  const std::string img = dir.file("img");
  const std::string odd = dir.file("odd");
  const std::string pkg = pk.path("pkg1024");
  const std::string missing = dir.file("missing");
  const std::string keyfile = pk.path("keyfile");
  const std::string broken_pkg = dir.file("broken");
  struct Case {
    const char* name;
    const char* file;
    const char* pkg;
    const char* mode;
    int code;
  } cases[] = {
      {"no file", nullptr, pkg.c_str(), nullptr, 7910},
      {"missing file", missing.c_str(), pkg.c_str(), "chk", 7910},
      {"no key package", img.c_str(), nullptr, nullptr, 7953},
      {"missing key package", img.c_str(), missing.c_str(), "chk", 7953},
      {"key file, not a package", img.c_str(), keyfile.c_str(), "sig", 7964},
      {"broken keymax", img.c_str(), broken_pkg.c_str(), "sig", keymax_code},
      {"size not a multiple of 16", odd.c_str(), pkg.c_str(), "", 8063},
      {"check: size not a multiple of 16", odd.c_str(), pkg.c_str(), "chk", 8063},
  };
  write_bytes(img, pattern_bytes(1024, 4));
  write_bytes(odd, pattern_bytes(1000, 4));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(krv_upgrade_sig_file({c.file, c.pkg, c.mode}), c.code);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              c.pkg == broken_pkg.c_str() ? "krv log : error! root key matrix of the keymax package in [" +
                                                broken_pkg + "]: its matrix has no keymax magic\n"
                                          : "");
    EXPECT_EQ(read_bytes(img), pattern_bytes(1024, 4));
    EXPECT_EQ(read_bytes(odd), pattern_bytes(1000, 4));
  }
}

}  // namespace
