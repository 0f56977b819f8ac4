#include "keys/key_matrix.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "keys/key_record.h"
#include "keys/keyrec_fixture.h"
#include "keys/rsa_key.h"
#include "support/test_support.h"

namespace {

using keyrec_test::key;
using keyrec_test::key_file;
using keyrec_test::prepared_record;
using keyrec_test::put_le32;
using krv::test::sha256;
using krv::test::TempDir;
using krv::test::write_bytes;

using Digest = std::vector<uint8_t>;

// A key matrix as the tool writes it: header, then four hash-form entries; an empty digest
// leaves its entry zero.
std::vector<uint8_t> matrix(const std::vector<Digest>& digests, uint8_t type = 5) {
  std::vector<uint8_t> m(208, 0);
  std::memcpy(m.data(), "@KMX", 4);
  m[4] = 1;
  m[6] = 16;
  put_le32(m, 8, 208);
  m[12] = 4;
  m[13] = 48;
  for (size_t i = 0; i < digests.size() && i < 4; ++i) {
    if (digests[i].empty()) continue;
    std::vector<uint8_t> e = prepared_record();
    e[9] = type;
    std::memcpy(e.data() + 12, type == 5 ? "R1HA" : "R2HA", 4);
    std::memcpy(e.data() + 16, digests[i].data(), 32);
    std::memcpy(m.data() + 16 + 48 * i, e.data(), 48);
  }
  return m;
}

std::vector<uint8_t> pair_of(const std::vector<uint8_t>& root, const std::vector<uint8_t>& user) {
  std::vector<uint8_t> p = root;
  p.insert(p.end(), user.begin(), user.end());
  return p;
}

// A 2264-byte package image around a pair: only its last 416 bytes matter to these readers.
std::vector<uint8_t> package_of(const std::vector<uint8_t>& pair) {
  std::vector<uint8_t> p = krv::test::pattern_bytes(2264 - 416, 3);
  p.insert(p.end(), pair.begin(), pair.end());
  return p;
}

Digest v3_digest(const std::string& path) {
  std::vector<uint8_t> blob(8192, 0), rec = prepared_record();
  krv_create_key_from_file_x(1, path.c_str(), blob, rec, 0);
  EXPECT_GE(rec[9], 5);
  return Digest(rec.begin() + 16, rec.end());
}

Digest v2_digest(const std::string& path) {
  std::vector<uint8_t> blob(8192, 0), rec = prepared_record();
  krv_create_key_from_file(1, path.c_str(), blob, rec, 0);
  EXPECT_GE(rec[9], 5);
  return Digest(rec.begin() + 16, rec.end());
}

class KeyMatrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_a_ = dir_.file("a.bin");
    key_b_ = dir_.file("b.bin");
    key_c_ = dir_.file("c.bin");
    write_bytes(key_a_, key_file(key(1024, 0x10001, 1)));
    write_bytes(key_b_, key_file(key(1024, 0x10001, 2)));
    write_bytes(key_c_, key_file(key(1024, 3, 3)));
  }
  std::string put(const std::string& name, const std::vector<uint8_t>& content) {
    std::string path = dir_.file(name);
    write_bytes(path, content);
    return path;
  }
  TempDir dir_;
  std::string key_a_, key_b_, key_c_;
};

TEST_F(KeyMatrixTest, KeyFoundInTheChosenMatrix) {
  const Digest a3 = v3_digest(key_a_), b3 = v3_digest(key_b_), c3 = v3_digest(key_c_);
  const Digest a2 = v2_digest(key_a_), b2 = v2_digest(key_b_), c2 = v2_digest(key_c_);
  const auto pair3 = pair_of(matrix({b3, {}, a3, c3}), matrix({c3, a3, {}, b3}));
  const auto pair2 = pair_of(matrix({b2, {}, a2, c2}), matrix({c2, a2, {}, b2}));
  struct Case {
    const char* name;
    bool package;
    int selector;
    const std::string* key;
    int index;
  };
  const Case cases[] = {
      {"pair, root matrix at 0", false, 1, &key_a_, 2},
      {"pair, user matrix at 208", false, 0, &key_a_, 1},
      {"package, user matrix at 2056", true, 0, &key_b_, 3},
      {"package, root matrix at 1848", true, 1, &key_c_, 3},
      {"only the lowest selector bit counts", true, 2, &key_c_, 0},
      {"selector 3 is the root matrix", false, 3, &key_b_, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string km3 = put("km3.bin", c.package ? package_of(pair3) : pair3);
    std::string km2 = put("km2.bin", c.package ? package_of(pair2) : pair2);
    int index = -1;
    EXPECT_EQ(krv_sig_key_check_v3(km3.c_str(), c.key->c_str(), c.selector, &index), 0);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(krv_sig_key_check_v3(km3.c_str(), c.key->c_str(), c.selector), 0);
    EXPECT_EQ(krv_sig_key_check(km2.c_str(), c.key->c_str(), c.selector), 0);
  }
}

TEST_F(KeyMatrixTest, KeyListedTwiceGivesTheFirstEntry) {
  const Digest a = v3_digest(key_a_), b = v3_digest(key_b_);
  struct Case {
    std::vector<Digest> entries;
    int index;
  };
  const Case cases[] = {{{a, b, a, {}}, 0}, {{b, a, b, a}, 1}, {{{}, b, a, a}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    std::string km = put("km.bin", pair_of(matrix(c.entries), matrix({})));
    int index = -1;
    EXPECT_EQ(krv_sig_key_check_v3(km.c_str(), key_a_.c_str(), 1, &index), 0);
    EXPECT_EQ(index, c.index);
  }
}

TEST_F(KeyMatrixTest, KeyCheckFailures) {
  const Digest a3 = v3_digest(key_a_), a2 = v2_digest(key_a_), b3 = v3_digest(key_b_);
  const auto& ka = key(1024, 0x10001, 1);
  // Root matrices as stored in the files (entries after the listed ones stay zero).
  auto keymax = [&](std::vector<uint8_t> root) { return pair_of(root, matrix({})); };
  auto with = [](std::vector<uint8_t> m, size_t off, uint8_t v) {
    m[off] = v;
    return m;
  };
  auto grown = [](std::vector<uint8_t> m, size_t by = 1) {
    m.resize(m.size() + by, 0);
    return m;
  };
  std::string text = keyrec_test::key_text(ka);
  std::string text_key = put("a.txt", std::vector<uint8_t>(text.begin(), text.end()));
  std::string nex_key = put("a_nex.bin", key_file(ka, keyrec_test::Variant::kNEX));
  std::string bad_text = put("bad.txt", std::vector<uint8_t>{'N', ' ', '=', ' ', 'x', 'y', 'z', '\n'});

  struct Case {
    const char* name;
    bool has_keymax;                 // false: no keymax path at all
    std::vector<uint8_t> keymax_v3;  // empty: path of a file that does not exist
    std::vector<uint8_t> keymax_v2;
    const std::string* key;          // nullptr: no key path at all
    int v3_code;
    int v2_code;
  };
  const std::string missing = dir_.file("missing.bin");
  const Case cases[] = {
      {"no keymax path", false, {}, {}, &key_a_, 3375, 3279},
      {"keymax file missing", true, {}, {}, &key_a_, 3375, 3279},
      {"no key path", true, keymax(matrix({a3})), keymax(matrix({a2})), nullptr, 3380, 3284},
      {"key file missing", true, keymax(matrix({a3})), keymax(matrix({a2})), &missing, 3380, 3284},
      {"keymax of 417 bytes", true, grown(keymax(matrix({a3}))), {}, &key_a_, 3393, 3297},
      {"keymax of 2264 + 208 bytes", true, grown(package_of(keymax(matrix({a3}))), 208), {}, &key_a_,
       3393, 3297},
      {"key does not load", true, keymax(matrix({a3})), keymax(matrix({a2})), &bad_text, 3415, 3319},
      {"public key file fails the key check", true, keymax(matrix({a3})), keymax(matrix({a2})),
       &nex_key, 3421, 3325},
      {"key not listed", true, keymax(matrix({b3, {}, b3})), keymax(matrix({v2_digest(key_b_)})),
       &key_a_, 3454, 3353},
      {"listed only in the other matrix", true, pair_of(matrix({b3}), matrix({a3})),
       pair_of(matrix({}), matrix({a2})), &key_a_, 3454, 3353},
      // A text key loads and passes the check but has no hash-form record, so even the zero
      // entries of a matrix cannot match it.
      {"text key file", true, keymax(matrix({a3})), keymax(matrix({a2})), &text_key, 3454, 3353},
      {"count byte 0", true, with(keymax(matrix({a3})), 12, 0), with(keymax(matrix({a2})), 12, 0),
       &key_a_, 3454, 3353},
      {"count byte 2, key in entry 2", true, with(keymax(matrix({b3, b3, a3})), 12, 2),
       with(keymax(matrix({{}, {}, a2})), 12, 2), &key_a_, 3454, 3353},
      {"count byte above 4 counts as 4", true, with(keymax(matrix({b3, b3, b3, a3})), 12, 200),
       with(keymax(matrix({{}, {}, {}, a2})), 12, 9), &key_a_, 0, 0},
      {"broken header is not examined", true, with(keymax(matrix({a3})), 0, 'X'),
       with(with(keymax(matrix({a2})), 4, 7), 8, 0), &key_a_, 0, 0},
      {"v3 matrix through the v2 check", true, keymax(matrix({a3})), keymax(matrix({a3})),
       &key_a_, 0, 3353},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool v3 : {true, false}) {
      SCOPED_TRACE(v3 ? "v3" : "v2");
      std::string km = dir_.file("km.bin");
      std::remove(km.c_str());
      std::vector<uint8_t> content = v3 || c.keymax_v2.empty() ? c.keymax_v3 : c.keymax_v2;
      if (!content.empty()) write_bytes(km, content);
      const char* km_path = c.has_keymax ? km.c_str() : nullptr;
      const char* key_path = c.key ? c.key->c_str() : nullptr;
      int index = 77;
      if (v3) {
        EXPECT_EQ(krv_sig_key_check_v3(km_path, key_path, 1, &index), c.v3_code);
        if (c.v3_code != 0) {
          EXPECT_EQ(index, 77);
        }
      } else {
        EXPECT_EQ(krv_sig_key_check(km_path, key_path, 1), c.v2_code);
      }
    }
  }
}

// Only a path where nothing is found counts as a missing file; a directory or FIFO at the path is
// found and then fails to open as the keymax file or to load as the key.
TEST_F(KeyMatrixTest, PathsThatAreNoRegularFile) {
  const std::string km = put("km.bin", pair_of(matrix({v3_digest(key_a_)}), matrix({})));
  const std::string folder = dir_.file("folder");
  const std::string fifo = dir_.file("fifo");
  const std::string dangling = dir_.file("dangling");
  std::filesystem::create_directory(folder);
  ASSERT_TRUE(krv::test::make_special_file(fifo, false));
  std::filesystem::create_symlink("gone", dangling);
  struct Case {
    const char* name;
    const std::string* keymax;
    const std::string* key;
    int v3_code;
    int v2_code;
  } cases[] = {
      {"keymax is a directory", &folder, &key_a_, 3384, 3288},
      {"keymax is a FIFO", &fifo, &key_a_, 3384, 3288},
      {"keymax is a dangling link", &dangling, &key_a_, 3375, 3279},
      {"key is a directory", &km, &folder, 3415, 3319},
      {"key is a FIFO", &km, &fifo, 3415, 3319},
      {"key is a dangling link", &km, &dangling, 3380, 3284},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(krv_sig_key_check_v3(c.keymax->c_str(), c.key->c_str(), 1), c.v3_code);
    EXPECT_EQ(krv_sig_key_check(c.keymax->c_str(), c.key->c_str(), 1), c.v2_code);
  }
}

// The package check's lookup of both digest forms at once agrees with the two checks.
TEST_F(KeyMatrixTest, KeyFormsAgreeWithBothChecks) {
  const Digest a3 = v3_digest(key_a_), a2 = v2_digest(key_a_), b3 = v3_digest(key_b_);
  const std::string nex_key = put("a_nex.bin", key_file(key(1024, 0x10001, 1), keyrec_test::Variant::kNEX));
  const std::string missing = dir_.file("missing.bin");
  struct Case {
    const char* name;
    std::vector<uint8_t> keymax;
    const std::string* key;
    int forms;
  } cases[] = {
      {"v3 entry", pair_of(matrix({}), matrix({b3, a3})), &key_a_, kKeyFormV3},
      {"v2 entry", pair_of(matrix({}), matrix({a2})), &key_a_, kKeyFormV2},
      {"both forms", pair_of(matrix({}), matrix({a3, {}, a2})), &key_a_, kKeyFormV2 | kKeyFormV3},
      {"only in the root matrix", pair_of(matrix({a2, a3}), matrix({})), &key_a_, 0},
      {"public key fails the key check", pair_of(matrix({}), matrix({a2, a3})), &nex_key, 0},
      {"key file missing", pair_of(matrix({}), matrix({a2, a3})), &missing, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string km = put("km.bin", c.keymax);
    EXPECT_EQ(krv_sig_key_forms(km.c_str(), c.key->c_str(), 0), c.forms);
    const int checks = (krv_sig_key_check(km.c_str(), c.key->c_str(), 0) == 0 ? kKeyFormV2 : 0) |
                       (krv_sig_key_check_v3(km.c_str(), c.key->c_str(), 0) == 0 ? kKeyFormV3 : 0);
    EXPECT_EQ(checks, c.forms);
  }
  EXPECT_EQ(krv_sig_key_forms(nullptr, key_a_.c_str(), 0), 0);
}

TEST_F(KeyMatrixTest, RootKeyHashOfPackage) {
  const Digest a = v3_digest(key_a_), b = v3_digest(key_b_), c = v3_digest(key_c_);
  const std::vector<uint8_t> root = matrix({a, b, c, a}, 6), user = matrix({c, c, b, b}, 5);
  const std::vector<uint8_t> pkg = package_of(pair_of(root, user));

  auto concat_hash = [](const std::vector<Digest>& ds) {
    std::vector<uint8_t> all;
    for (const Digest& d : ds) all.insert(all.end(), d.begin(), d.end());
    return sha256(all);
  };
  std::vector<uint8_t> out(32, 0xee);
  ASSERT_EQ(krv_load_sha2_from_keymax(pkg, out, 1), 0);
  EXPECT_EQ(out, concat_hash({a, b, c, a}));
  ASSERT_EQ(krv_load_sha2_from_keymax(pkg, out, 0), 0);
  EXPECT_EQ(out, concat_hash({c, c, b, b}));

  struct Case {
    const char* name;
    size_t off;  // within the root matrix
    uint32_t value;
    int width;
    int code;
  };
  const Case cases[] = {
      {"magic", 0, 'X', 1, 988},
      {"version 2", 4, 2, 1, 993},
      {"header size 32", 6, 32, 2, 997},
      {"total size 16", 8, 16, 4, 1001},
      {"total size 16385", 8, 16385, 4, 1006},
      {"count 3", 12, 3, 1, 1010},
      {"entry size 47", 13, 47, 1, 1014},
      {"entry 2 of type 4", 16 + 96 + 9, 4, 1, 1018},
      {"entry 0 of type 9", 16 + 9, 9, 1, 1018},
      {"entry 3 of type 0", 16 + 144 + 9, 0, 1, 1018},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> broken = pkg;
    for (int i = 0; i < k.width; ++i) broken[1848 + k.off + i] = static_cast<uint8_t>(k.value >> (8 * i));
    std::vector<uint8_t> untouched(32, 0xee);
    EXPECT_EQ(krv_load_sha2_from_keymax(broken, untouched, 1), k.code);
    EXPECT_EQ(untouched, std::vector<uint8_t>(32, 0xee));
    // The user matrix is read on its own.
    EXPECT_EQ(krv_load_sha2_from_keymax(broken, untouched, 0), 0);
  }
  std::vector<uint8_t> untouched(32, 0xee);
  EXPECT_EQ(krv_load_sha2_from_keymax({}, untouched, 1), 981);
  EXPECT_EQ(krv_load_sha2_from_keymax(std::span<const uint8_t>(pkg.data(), 2263), untouched, 1), 981);
  EXPECT_EQ(untouched, std::vector<uint8_t>(32, 0xee));
}

TEST_F(KeyMatrixTest, DigestLookup) {
  const Digest a = v3_digest(key_a_), b = v3_digest(key_b_), c = v3_digest(key_c_);
  struct Case {
    const char* name;
    std::vector<uint8_t> m;
    Digest digest;
    int result;
  };
  std::vector<uint8_t> count2 = matrix({a, b, c});
  count2[12] = 2;
  std::vector<uint8_t> count9 = matrix({a, b, b, c});
  count9[12] = 9;
  std::vector<uint8_t> no_header = matrix({a, b, c});
  std::memset(no_header.data(), 0, 12);
  const Case cases[] = {
      {"first entry", matrix({a, b}), a, 0},
      {"last entry", matrix({b, b, b, c}), c, 0},
      {"absent", matrix({b, b, b, b}), a, -1},
      {"beyond the count byte", count2, c, -1},
      {"count above 4 scans four", count9, c, 0},
      {"header not examined", no_header, c, 0},
      {"zero digest matches an empty entry", matrix({a}), Digest(32, 0), 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(krv_key_match_check(k.m, k.digest), k.result);
  }
}

// A key matrix whose entry 3 is a key-form record locating a blob of big-endian items after the
// four entries.
std::vector<uint8_t> matrix_with_key_entry(const mbedtls_rsa_context& k,
                                           std::vector<uint16_t> types = {1, 2, 3}) {
  std::vector<uint8_t> m = matrix({Digest(32, 1), Digest(32, 2), Digest(32, 3)});
  const mbedtls_mpi* parts[] = {&k.N, &k.E, &k.D};
  const size_t lens[] = {k.len, 4, k.len};
  std::vector<uint8_t> blob(8 * types.size(), 0);
  for (size_t i = 0; i < types.size(); ++i) {
    std::vector<uint8_t> v = keyrec_test::be_bytes(*parts[i], lens[i]);
    blob[8 * i] = static_cast<uint8_t>(types[i]);
    blob[8 * i + 2] = static_cast<uint8_t>(blob.size());
    blob[8 * i + 3] = static_cast<uint8_t>(blob.size() >> 8);
    blob[8 * i + 4] = static_cast<uint8_t>(v.size());
    blob[8 * i + 5] = static_cast<uint8_t>(v.size() >> 8);
    blob.insert(blob.end(), v.begin(), v.end());
  }
  blob.resize((blob.size() + 15) / 16 * 16, 0);
  std::vector<uint8_t> e = prepared_record();
  e[9] = 1;
  std::memcpy(e.data() + 12, "R1SA", 4);
  e[0x10] = static_cast<uint8_t>(types.size());
  e[0x11] = 8;
  e[0x14] = 208;
  e[0x16] = static_cast<uint8_t>(blob.size());
  e[0x17] = static_cast<uint8_t>(blob.size() >> 8);
  std::memcpy(m.data() + 16 + 144, e.data(), 48);
  m.insert(m.end(), blob.begin(), blob.end());
  put_le32(m, 8, static_cast<uint32_t>(m.size()));
  return m;
}

TEST_F(KeyMatrixTest, MatrixSelfTestAndFixedOperations) {
  const auto& k = key(1024, 0x10001, 1);
  const std::vector<uint8_t> good = matrix_with_key_entry(k);
  EXPECT_EQ(krv_verify_key_matrix(good), 0);

  std::vector<uint8_t> bad_magic = good;
  bad_magic[1] = 'X';
  std::vector<uint8_t> short_total = good;
  put_le32(short_total, 8, 208);
  struct Case {
    const char* name;
    std::vector<uint8_t> m;
  };
  const Case cases[] = {
      {"broken header", bad_magic},
      {"only hash-form entries", matrix({Digest(32, 1)})},
      {"unknown item type", matrix_with_key_entry(k, {1, 2, 4})},
      {"blob beyond the total size", short_total},
      {"truncated buffer", std::vector<uint8_t>(good.begin(), good.begin() + 300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(krv_verify_key_matrix(c.m), -1);
  }

  EXPECT_EQ(krv_check_root_key_sha2_with_efuse(Digest(32, 0)), 0);
  EXPECT_EQ(krv_check_root_key_sha2_with_efuse(Digest(32, 0x5a)), 0);
  EXPECT_EQ(krv_key_match_check_tpl(), 0);
}

TEST_F(KeyMatrixTest, DigestOfInMemoryKey) {
  const auto& k = key(1024, 0x10001, 1);
  std::vector<uint8_t> out(32, 0);
  testing::internal::CaptureStdout();
  int rc = krv_get_sha_from_ctx(&k, out);
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc, 0);
  const Digest expected = v2_digest(key_a_);
  EXPECT_EQ(out, expected);
  std::string dump;
  for (size_t i = 0; i < 32; ++i) {
    char item[8];
    std::snprintf(item, sizeof item, "0x%02X,", expected[i]);
    dump += item;
    dump += (i % 16 == 15) ? "\n" : " ";
  }
  EXPECT_EQ(printed, dump);

  mbedtls_rsa_context odd;
  mbedtls_rsa_init(&odd, MBEDTLS_RSA_PKCS_V15, 0);
  ASSERT_EQ(mbedtls_rsa_copy(&odd, &k), 0);
  odd.len = 100;
  std::vector<uint8_t> untouched(32, 0xee);
  EXPECT_EQ(krv_get_sha_from_ctx(&odd, untouched), 6843);
  EXPECT_EQ(krv_get_sha_from_ctx(nullptr, untouched), 6843);
  EXPECT_EQ(untouched, std::vector<uint8_t>(32, 0xee));
  mbedtls_rsa_free(&odd);
}

}  // namespace
