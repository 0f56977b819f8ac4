#include "keys/key_record.h"

#include <gtest/gtest.h>
#include <mbedtls/bignum.h>

#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "keys/rsa_key.h"
#include "keys/keyrec_fixture.h"
#include "support/test_support.h"

namespace {

using krv::test::le16;
using krv::test::le32;
using krv::test::read_bytes;
using krv::test::sha256;
using krv::test::slice;
using krv::test::TempDir;
using krv::test::write_bytes;
using keyrec_test::key;
using keyrec_test::key_file;
using keyrec_test::prepared_record;

struct Built {
  int result;
  std::vector<uint8_t> blob = std::vector<uint8_t>(8192, 0);
  std::vector<uint8_t> record = prepared_record();
};

Built build_v3(int hash_form, const std::string& path, uint32_t base = 0) {
  Built b;
  b.result = krv_create_key_from_file_x(hash_form, path.c_str(), b.blob, b.record, base);
  return b;
}

Built build_v2(int hash_form, const std::string& path, uint32_t base = 0) {
  Built b;
  b.result = krv_create_key_from_file(hash_form, path.c_str(), b.blob, b.record, base);
  return b;
}

// R^2 mod N with R = 2^(32 x words), by modular exponentiation rather than shift and reduce.
std::vector<uint8_t> expected_rr(const mbedtls_mpi& n, size_t words, size_t len) {
  mbedtls_mpi two, e, rr;
  mbedtls_mpi_init(&two);
  mbedtls_mpi_init(&e);
  mbedtls_mpi_init(&rr);
  EXPECT_EQ(mbedtls_mpi_lset(&two, 2), 0);
  EXPECT_EQ(mbedtls_mpi_lset(&e, static_cast<mbedtls_mpi_sint>(64 * words)), 0);
  EXPECT_EQ(mbedtls_mpi_exp_mod(&rr, &two, &e, &n, nullptr), 0);
  std::vector<uint8_t> out = keyrec_test::le_bytes(rr, len);
  mbedtls_mpi_free(&two);
  mbedtls_mpi_free(&e);
  mbedtls_mpi_free(&rr);
  return out;
}

// The RsaPubKey of a key, assembled here from its parts: n, e, rr, n0inv (by Newton's iteration
// for the inverse mod 2^32), len.
std::vector<uint8_t> rsa_pub_key_of(const mbedtls_rsa_context& k) {
  const size_t words = k.len / 4;
  std::vector<uint8_t> pk(1036, 0);
  std::vector<uint8_t> n = keyrec_test::le_bytes(k.N, k.len);
  std::memcpy(pk.data(), n.data(), n.size());
  keyrec_test::put_le32(pk, 0x200, static_cast<uint32_t>(krv::test::le32(keyrec_test::le_bytes(k.E, 4), 0)));
  std::vector<uint8_t> rr = expected_rr(k.N, words, k.len);
  std::memcpy(pk.data() + 0x204, rr.data(), rr.size());
  uint32_t n0 = le32(n, 0), inv = 1;
  for (int i = 0; i < 5; ++i) inv *= 2 - n0 * inv;
  keyrec_test::put_le32(pk, 0x404, 0u - inv);
  keyrec_test::put_le32(pk, 0x408, static_cast<uint32_t>(words));
  return pk;
}

class KeyRecordTest : public ::testing::Test {
 protected:
  std::string write_key(const mbedtls_rsa_context& k, const std::string& name = "key.bin") {
    std::string path = dir_.file(name);
    write_bytes(path, key_file(k));
    return path;
  }
  TempDir dir_;
};

TEST_F(KeyRecordTest, V3KeyFormOf2048BitKeyAtBase0x270) {
  const auto& k = key(2048, 0x10001);
  std::string path = write_key(k);
  std::vector<uint8_t> file = read_bytes(path);
  Built b = build_v3(0, path, 0x270);
  ASSERT_EQ(b.result, 1076);

  struct Item { uint16_t type, offset, length; };
  const Item items[5] = {{1, 40, 512}, {2, 552, 4}, {9, 556, 512}, {13, 1068, 4}, {2, 1072, 4}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(le16(b.blob, 8 * i), items[i].type);
    EXPECT_EQ(le16(b.blob, 8 * i + 2), items[i].offset);
    EXPECT_EQ(le16(b.blob, 8 * i + 4), items[i].length);
    EXPECT_EQ(le16(b.blob, 8 * i + 6), 0);
  }
  EXPECT_EQ(slice(b.blob, 40, 256), slice(file, 0, 256));
  EXPECT_EQ(slice(b.blob, 40 + 256, 256), std::vector<uint8_t>(256, 0));
  EXPECT_EQ(slice(b.blob, 552, 4), (std::vector<uint8_t>{0x01, 0x00, 0x01, 0x00}));
  EXPECT_EQ(slice(b.blob, 556, 256), expected_rr(k.N, 64, 256));
  EXPECT_EQ(slice(b.blob, 556 + 256, 256), std::vector<uint8_t>(256, 0));
  EXPECT_EQ(le32(b.blob, 1072), 64u);
  EXPECT_EQ(slice(b.blob, 40, 1036), rsa_pub_key_of(k));
  EXPECT_EQ(slice(b.blob, 1076, 8192 - 1076), std::vector<uint8_t>(8192 - 1076, 0));

  const std::vector<uint8_t>& r = b.record;
  EXPECT_EQ(slice(r, 0, 4), (std::vector<uint8_t>{'@', 'K', 'E', 'Y'}));
  EXPECT_EQ(le32(r, 0x04), 1124u);
  EXPECT_EQ(r[0x08], 1);
  EXPECT_EQ(r[0x09], 2);
  EXPECT_EQ(r[0x0a], 48);
  EXPECT_EQ(r[0x0b], 0);
  EXPECT_EQ(std::string(r.begin() + 0x0c, r.begin() + 0x10), "R2SA");
  EXPECT_EQ(r[0x10], 5);
  EXPECT_EQ(r[0x11], 8);
  EXPECT_EQ(le16(r, 0x12), 0);
  EXPECT_EQ(le16(r, 0x14), 0x270);
  EXPECT_EQ(le16(r, 0x16), 1076);
  EXPECT_EQ(le16(r, 0x18), 0x298);
  EXPECT_EQ(le16(r, 0x1a), 1036);
  EXPECT_EQ(le32(r, 0x1c), 0u);

  // TimeId: local date and time, then a random number 00..63.
  std::string id(r.begin() + 0x20, r.end());
  ASSERT_EQ(id.size(), 16u);
  for (char c : id) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << id;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char year[16];
  std::snprintf(year, sizeof year, "%04d", tm.tm_year + 1900);
  EXPECT_EQ(id.substr(0, 4), year);
  EXPECT_LT(std::stoi(id.substr(14, 2)), 64);
}

TEST_F(KeyRecordTest, V2HashFormDigestsNAndEAsStored) {
  const auto& k = key(2048, 0x10001);
  std::string path = write_key(k);
  std::vector<uint8_t> file = read_bytes(path);
  Built b = build_v2(1, path, 0x270);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.record[0x09], 6);
  EXPECT_EQ(std::string(b.record.begin() + 0x0c, b.record.begin() + 0x10), "R2HA");
  EXPECT_EQ(le32(b.record, 0x04), 48u);

  std::vector<uint8_t> hashed = slice(file, 0, 256);
  std::vector<uint8_t> e = slice(file, 552, 4);
  hashed.insert(hashed.end(), e.begin(), e.end());
  ASSERT_EQ(hashed.size(), 260u);
  std::vector<uint8_t> digest = sha256(hashed);
  EXPECT_EQ(slice(b.record, 0x10, 32), digest);
  EXPECT_EQ(slice(b.record, 0x20, 16), slice(digest, 16, 16));
  // The same digest from the key's RsaPubKey: its first 4 x len bytes and e.
  std::vector<uint8_t> pk = rsa_pub_key_of(k);
  std::vector<uint8_t> alt = slice(pk, 0, 256);
  alt.insert(alt.end(), pk.begin() + 0x200, pk.begin() + 0x204);
  EXPECT_EQ(sha256(alt), digest);

  // v3 hash form: the digest of the whole RsaPubKey.
  Built b3 = build_v3(1, path);
  EXPECT_EQ(b3.result, 0);
  EXPECT_EQ(b3.record[0x09], 6);
  EXPECT_EQ(le32(b3.record, 0x04), 48u);
  EXPECT_EQ(slice(b3.record, 0x10, 32), sha256(pk));
}

TEST_F(KeyRecordTest, V2KeyFormAndItemsWithD) {
  const auto& k = key(1024, 0x10001);
  std::string path = write_key(k);
  std::vector<uint8_t> file = read_bytes(path);
  Built b = build_v2(0, path, 0x40);
  ASSERT_EQ(b.result, 148);
  EXPECT_EQ(le16(b.blob, 0), 1);
  EXPECT_EQ(le16(b.blob, 2), 16);
  EXPECT_EQ(le16(b.blob, 4), 128);
  EXPECT_EQ(le16(b.blob, 8), 2);
  EXPECT_EQ(le16(b.blob, 10), 144);
  EXPECT_EQ(le16(b.blob, 12), 4);
  EXPECT_EQ(slice(b.blob, 16, 128), slice(file, 0, 128));
  EXPECT_EQ(slice(b.blob, 144, 4), slice(file, 552, 4));
  EXPECT_EQ(b.record[0x09], 1);
  EXPECT_EQ(std::string(b.record.begin() + 0x0c, b.record.begin() + 0x10), "R1SA");
  EXPECT_EQ(b.record[0x10], 2);
  EXPECT_EQ(le16(b.record, 0x18), 0x50);
  EXPECT_EQ(le16(b.record, 0x1a), 132);
  EXPECT_EQ(le32(b.record, 0x04), 48u + 148u);

  std::array<KeyItemRec, 3> items{};
  int total = -1;
  const uint32_t d_words = le32(file, 1104 + 544);
  EXPECT_EQ(krv_create_key_info_from_file(path.c_str(), items, &total, 1), 1);
  EXPECT_EQ(items[0].offset, 24);
  EXPECT_EQ(items[1].offset, 24 + 128);
  EXPECT_EQ(items[2].type, 3);
  EXPECT_EQ(items[2].offset, 24 + 128 + 4);
  EXPECT_EQ(items[2].length, 4 * d_words);
  EXPECT_EQ(std::vector<uint8_t>(items[2].data, items[2].data + 4 * d_words),
            slice(file, 1104, 4 * d_words));
  EXPECT_EQ(total, static_cast<int>(24 + 128 + 4 + 4 * d_words));
}

// N, RR and n0inv against independent computations, for every size the key files hold.
TEST_F(KeyRecordTest, MontgomeryConstantsAndZeroFill) {
  struct Case {
    const char* name;
    unsigned bits;
    int exponent;
    int size_code;
    const char* tag;
  };
  const Case cases[] = {
      {"1024-bit, e=0x10001", 1024, 0x10001, 1, "R1SA"},
      {"1024-bit, e=3", 1024, 3, 1, "R1SA"},
      {"1024-bit, e=0x1374B", 1024, 0x1374B, 1, "R1SA"},
      {"2048-bit, e=0x10001", 2048, 0x10001, 2, "R2SA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& k = key(c.bits, c.exponent);
    std::string path = write_key(k);
    const size_t n_len = c.bits / 8, words = n_len / 4;
    Built b = build_v3(0, path, 0);
    ASSERT_EQ(b.result, 1076);
    EXPECT_EQ(b.record[0x09], c.size_code);
    EXPECT_EQ(std::string(b.record.begin() + 0x0c, b.record.begin() + 0x10), c.tag);
    EXPECT_EQ(slice(b.blob, 40, n_len), keyrec_test::le_bytes(k.N, n_len));
    EXPECT_EQ(slice(b.blob, 40 + n_len, 512 - n_len), std::vector<uint8_t>(512 - n_len, 0));
    EXPECT_EQ(slice(b.blob, 552, 4), keyrec_test::le_bytes(k.E, 4));
    EXPECT_EQ(slice(b.blob, 556, n_len), expected_rr(k.N, words, n_len));
    EXPECT_EQ(slice(b.blob, 556 + n_len, 512 - n_len), std::vector<uint8_t>(512 - n_len, 0));
    EXPECT_EQ(le32(b.blob, 1068) * le32(b.blob, 40), 0xFFFFFFFFu);
    EXPECT_EQ(le32(b.blob, 1072), words);
  }
  EXPECT_EQ(slice(build_v3(0, write_key(key(1024, 3))).blob, 552, 4),
            (std::vector<uint8_t>{3, 0, 0, 0}));
}

// A 512-byte modulus (4096 bits; the numbers need not form a key pair for the blob): size code 3.
TEST_F(KeyRecordTest, FourKilobitModulus) {
  std::vector<uint8_t> f = krv::test::pattern_bytes(4680, 77);
  f[0] |= 1;
  f[511] |= 0x80;
  keyrec_test::put_le32(f, 544, 128);
  keyrec_test::put_le32(f, 552 + 544, 1);
  keyrec_test::put_le32(f, 1104 + 544, 128);
  std::string path = dir_.file("k4096.bin");
  write_bytes(path, f);
  Built b = build_v3(0, path, 0x100);
  ASSERT_EQ(b.result, 1076);
  EXPECT_EQ(b.record[0x09], 3);
  EXPECT_EQ(std::string(b.record.begin() + 0x0c, b.record.begin() + 0x10), "R4SA");
  mbedtls_mpi n;
  mbedtls_mpi_init(&n);
  ASSERT_EQ(mbedtls_mpi_read_binary_le(&n, f.data(), 512), 0);
  EXPECT_EQ(slice(b.blob, 556, 512), expected_rr(n, 128, 512));
  mbedtls_mpi_free(&n);
  EXPECT_EQ(le32(b.blob, 1068) * le32(b.blob, 40), 0xFFFFFFFFu);
  EXPECT_EQ(le32(b.blob, 1072), 128u);
  Built h = build_v2(1, path);
  EXPECT_EQ(h.record[0x09], 7);
  EXPECT_EQ(std::string(h.record.begin() + 0x0c, h.record.begin() + 0x10), "R4HA");
}

// The key package and the short three-slot form hold the same key as the file they begin with.
TEST_F(KeyRecordTest, KeyPackageAndThreeSlotFormGiveTheSameBlob) {
  std::vector<uint8_t> file = key_file(key(1024, 0x10001));
  std::string base = dir_.file("key.bin");
  write_bytes(base, file);
  std::vector<uint8_t> package = file;
  std::vector<uint8_t> tail = krv::test::pattern_bytes(6976 - 4680, 9);
  package.insert(package.end(), tail.begin(), tail.end());
  std::vector<uint8_t> short_form = slice(file, 0, 1656);
  short_form.resize(1696, 0x5a);
  write_bytes(dir_.file("pkg.bin"), package);
  write_bytes(dir_.file("three.bin"), short_form);

  for (int hash_form : {0, 1}) {
    Built v3 = build_v3(hash_form, base, 0x270), v2 = build_v2(hash_form, base, 0x270);
    for (const char* name : {"pkg.bin", "three.bin"}) {
      SCOPED_TRACE(std::string(name) + (hash_form ? " hash form" : " key form"));
      Built o3 = build_v3(hash_form, dir_.file(name), 0x270);
      Built o2 = build_v2(hash_form, dir_.file(name), 0x270);
      EXPECT_EQ(o3.result, v3.result);
      EXPECT_EQ(o3.blob, v3.blob);
      EXPECT_EQ(slice(o3.record, 0, 0x20), slice(v3.record, 0, 0x20));
      EXPECT_EQ(o2.result, v2.result);
      EXPECT_EQ(o2.blob, v2.blob);
      EXPECT_EQ(slice(o2.record, 0, 0x20), slice(v2.record, 0, 0x20));
      if (hash_form) {
        EXPECT_EQ(o3.record, v3.record);
      }
    }
  }
}

// Files that hold no usable key: size code 0, result 0, no type, no tag, nothing in total; the
// hash form carries no digest that a key-matrix entry could be taken for.
TEST_F(KeyRecordTest, UnusableKeyFiles) {
  const auto& k = key(1024, 0x10001);
  std::vector<uint8_t> good = key_file(k);
  auto with_words = [&](size_t slot, uint32_t w) {
    std::vector<uint8_t> f = good;
    keyrec_test::put_le32(f, 552 * slot + 544, w);
    return f;
  };
  std::vector<uint8_t> even_n = good;
  even_n[0] &= 0xfe;
  std::vector<uint8_t> three_slot = slice(good, 0, 1656);
  three_slot.resize(1920, 0);
  std::string text = keyrec_test::key_text(k);
  std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIC\n-----END RSA PRIVATE KEY-----\n";

  struct Case {
    const char* name;
    std::vector<uint8_t> content;  // empty: no file at all
    bool v2_usable;
    bool v3_total_stored = false;  // a modulus of no listed size is read all the same
  };
  const Case cases[] = {
      {"missing file", {}, false},
      {"1920-byte three-slot file", three_slot, false},
      {"text key file", std::vector<uint8_t>(text.begin(), text.end()), false},
      {"PEM file", std::vector<uint8_t>(pem.begin(), pem.end()), false},
      {"4679 bytes", slice(good, 0, 4679), false},
      {"6977 bytes", [&] { auto f = good; f.resize(6977, 1); return f; }(), false},
      {"modulus word count 137", with_words(0, 137), false},
      {"modulus word count 0", with_words(0, 0), false},
      {"modulus word count 33", with_words(0, 33), false, true},
      {"exponent word count 137", with_words(1, 137), false},
      {"even modulus (no n0inv)", even_n, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.file("unusable.bin");
    std::remove(path.c_str());
    if (!c.content.empty()) write_bytes(path, c.content);

    std::array<KeyItemRec, 5> items{};
    uint32_t total = 0xdeadbeef;
    EXPECT_EQ(krv_create_key_info_from_file_x(path.c_str(), items, &total), 0);
    EXPECT_EQ(total, c.v3_total_stored ? 48u + 2 * 512 + 4 : 0xdeadbeefu);
    for (int hash_form : {0, 1}) {
      Built b = build_v3(hash_form, path, 0x270);
      EXPECT_EQ(b.result, 0);
      EXPECT_EQ(b.record, prepared_record());
      EXPECT_EQ(b.blob, std::vector<uint8_t>(8192, 0));
      Built b2 = build_v2(hash_form, path, 0x270);
      if (c.v2_usable) {
        EXPECT_EQ(b2.record[0x09], hash_form ? 5 : 1);
      } else {
        EXPECT_EQ(b2.result, 0);
        EXPECT_EQ(b2.record, prepared_record());
      }
    }
  }
}

// A key-form blob must end within the first 64 KiB of its container (the record's offsets are
// 16 bits wide).
TEST_F(KeyRecordTest, BlobMustEndWithinFirst64KiB) {
  std::string path = write_key(key(1024, 0x10001));
  Built fits = build_v3(0, path, 0x10000 - 1076);
  EXPECT_EQ(fits.result, 1076);
  EXPECT_EQ(le16(fits.record, 0x14), 0x10000 - 1076);
  Built beyond = build_v3(0, path, 0x10000 - 1075);
  EXPECT_EQ(beyond.result, 0);
  EXPECT_EQ(beyond.record, prepared_record());
  // The hash form does not place the blob anywhere.
  EXPECT_EQ(build_v3(1, path, 0x20000).record[0x09], 5);
}

TEST_F(KeyRecordTest, InMemoryKeyGivesTheFileDigest) {
  const auto& k = key(1024, 0x10001);
  std::string path = write_key(k);
  for (int hash_form : {0, 1}) {
    SCOPED_TRACE(hash_form);
    Built file = build_v2(hash_form, path, 0x80);
    Built mem;
    mem.result = krv_create_key_from_ctx(hash_form, &k, mem.blob, mem.record, 0x80);
    EXPECT_EQ(mem.result, file.result);
    EXPECT_EQ(mem.blob, file.blob);
    EXPECT_EQ(slice(mem.record, 0, 0x20), slice(file.record, 0, 0x20));
    if (hash_form) {
      EXPECT_EQ(mem.record, file.record);
    }
  }
  std::array<KeyItemRec, 3> items{};
  int total = 0;
  EXPECT_EQ(krv_create_key_info_from_ctx(&k, items, &total, 1), 1);
  EXPECT_EQ(items[2].offset, 24 + 128 + 4);
  EXPECT_EQ(std::vector<uint8_t>(items[2].data, items[2].data + 128), keyrec_test::le_bytes(k.D, 128));
  EXPECT_EQ(total, 24 + 128 + 4 + 128);

  Built none;
  EXPECT_EQ(krv_create_key_from_ctx(1, nullptr, none.blob, none.record, 0), 0);
  EXPECT_EQ(none.record, prepared_record());
}

// Key files as "rsagen" writes them (filler after each component, word counts of the generator).
TEST_F(KeyRecordTest, RsagenKeyFiles) {
  using krv::test::data_path;
  struct Case {
    const char* file;
    int type;  // key-form type, 0: not usable
    const char* same_blob_as;
  };
  const Case cases[] = {
      {"rsa1024.k1a", 1, nullptr},
      {"rsa2048.k2a", 2, nullptr},
      {"rsa4096.k4a", 3, nullptr},
      {"rsa2048.k2e", 2, "rsa2048.k2a"},  // the public half gives the same public key
      {"rsa2048.txt", 0, nullptr},
      {"rsa2048.k2a.pem", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = data_path(c.file);
    std::vector<uint8_t> file = read_bytes(path);
    Built b = build_v3(0, path, 0x270);
    EXPECT_EQ(b.record[0x09], c.type);
    if (c.type == 0) {
      EXPECT_EQ(b.result, 0);
      EXPECT_EQ(b.record, prepared_record());
      EXPECT_EQ(build_v2(1, path).record, prepared_record());
      continue;
    }
    ASSERT_EQ(b.result, 1076);
    const size_t words = le32(file, 544), n_len = 4 * words;
    EXPECT_EQ(n_len, 64u << c.type);
    mbedtls_mpi n;
    mbedtls_mpi_init(&n);
    ASSERT_EQ(mbedtls_mpi_read_binary_le(&n, file.data(), n_len), 0);
    EXPECT_EQ(slice(b.blob, 40, n_len), slice(file, 0, n_len));
    EXPECT_EQ(slice(b.blob, 556, n_len), expected_rr(n, words, n_len));
    mbedtls_mpi_free(&n);
    EXPECT_EQ(le32(b.blob, 1068) * le32(b.blob, 40), 0xFFFFFFFFu);
    EXPECT_EQ(le32(b.blob, 1072), words);
    if (c.same_blob_as) {
      EXPECT_EQ(b.blob, build_v3(0, data_path(c.same_blob_as), 0x270).blob);
    }
  }
}

}  // namespace
