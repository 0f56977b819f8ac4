// Base64 coder, PEM key file writer and reader, and the key-record import of a signed block.
// Base64 is cross-checked against the cryptographic library's coder, the DER the writer makes
// and the reader takes is built here independently, and fixture PEM files go through openssl.
#include "keys/pem.h"

#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <mbedtls/bignum.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "keys/rsa_key.h"
#include "support/test_support.h"

namespace {

using krv::test::data_path;
using krv::test::pattern_bytes;
using krv::test::read_bytes;
using krv::test::TempDir;
using krv::test::write_bytes;
using krv::test::write_text;
using Bytes = std::vector<uint8_t>;

std::string encode(const Bytes& b) {
  std::vector<char> out(4 * ((b.size() + 2) / 3) + 1, 'x');
  int n = Encrypt(b.data(), static_cast<int>(b.size()), out.data());
  EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
  return std::string(out.data(), static_cast<size_t>(n));
}

Bytes decode(const std::string& s, int* n_out = nullptr) {
  Bytes out(3 * s.size() / 4 + 1, 0xAA);
  int n = Decrypt(s.data(), static_cast<int>(s.size()), out.data());
  EXPECT_EQ(out[static_cast<size_t>(n)], 0) << "zero byte after the output";
  if (n_out) *n_out = n;
  return Bytes(out.begin(), out.begin() + n);
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, KnownVectors) {
  struct Case {
    const char* data;
    const char* text;
  } cases[] = {{"", ""},         {"a", "YQ=="},         {"ab", "YWI="},        {"abc", "YWJj"},
               {"f", "Zg=="},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(encode(bytes_of(c.data)), c.text);
    EXPECT_EQ(decode(c.text), bytes_of(c.data));
  }
}

TEST(Base64, MatchesLibraryCoderForEveryTailLength) {
  for (size_t len = 0; len < 200; ++len) {
    SCOPED_TRACE(len);
    Bytes data = pattern_bytes(len, static_cast<uint32_t>(len) + 7);
    std::vector<unsigned char> ref(4 * (len / 3 + 2));
    size_t olen = 0;
    ASSERT_EQ(mbedtls_base64_encode(ref.data(), ref.size(), &olen, data.data(), len), 0);
    std::string text = encode(data);
    EXPECT_EQ(text, std::string(reinterpret_cast<char*>(ref.data()), olen));
    EXPECT_EQ(decode(text), data);
  }
}

TEST(Base64, InverseTable) {
  EXPECT_EQ(std::strlen(base64_map), 64u);
  int in_alphabet = 0;
  for (int c = 0; c < 256; ++c) {
    const char* p = c ? std::strchr(base64_map, c) : nullptr;
    if (p) {
      ++in_alphabet;
      EXPECT_EQ(B64_offset[static_cast<size_t>(c)], p - base64_map) << c;
    } else {
      EXPECT_EQ(B64_offset[static_cast<size_t>(c)], 64) << c;
    }
  }
  EXPECT_EQ(in_alphabet, 64);
  EXPECT_EQ(B64_offset['='], 64);
}

// ---- PEM key files -------------------------------------------------------------------------

struct Ctx {
  mbedtls_rsa_context rsa;
  Ctx() { rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0); }
  ~Ctx() { mbedtls_rsa_free(&rsa); }
  mbedtls_mpi* part(size_t i) {
    mbedtls_mpi* p[8] = {&rsa.N, &rsa.E, &rsa.D, &rsa.P, &rsa.Q, &rsa.DP, &rsa.DQ, &rsa.QP};
    return p[i];
  }
};

Bytes mpi_bytes(const mbedtls_mpi* x) {
  Bytes b(mbedtls_mpi_size(x));
  EXPECT_EQ(mbedtls_mpi_write_binary(x, b.data(), b.size()), 0);
  return b;
}

std::tm fixed_time() {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  return t;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t p = 0;
  for (size_t nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1)
    lines.push_back(text.substr(p, nl - p));
  if (p < text.size()) lines.push_back(text.substr(p));
  return lines;
}

// The DER of the RSA section, decoded with the library's coder.
Bytes rsa_section_der(const std::string& pem) {
  auto lines = lines_of(pem);
  std::string b64;
  bool in = false;
  for (const auto& l : lines) {
    if (l == "-----BEGIN RSA PRIVATE KEY-----") in = true;
    else if (l == "-----END RSA PRIVATE KEY-----") in = false;
    else if (in) b64 += l;
  }
  Bytes der(b64.size());
  size_t n = 0;
  EXPECT_EQ(mbedtls_base64_decode(der.data(), der.size(), &n,
                                  reinterpret_cast<const unsigned char*>(b64.data()), b64.size()),
            0);
  der.resize(n);
  return der;
}

// Expected INTEGER encoding of a value of L bytes (leading zeros kept).
Bytes integer(const Bytes& value) {
  size_t len = value.size();
  bool high = value[0] >= 0x80 && len != 3;
  Bytes h;
  switch (len) {
    case 3: h = {0x02, 0x03}; break;
    case 64: h = high ? Bytes{0x02, 0x41, 0x00} : Bytes{0x02, 0x40}; break;
    case 128: h = high ? Bytes{0x02, 0x81, 0x81, 0x00} : Bytes{0x02, 0x81, 0x80}; break;
    default:
      h = high ? Bytes{0x02, 0x82, static_cast<uint8_t>(len >> 8), 0x01, 0x00}
               : Bytes{0x02, 0x82, static_cast<uint8_t>(len >> 8), 0x00};
  }
  h.insert(h.end(), value.begin(), value.end());
  return h;
}

Bytes der_of(const std::vector<Bytes>& values) {
  Bytes der = {0x30, 0x82, 0, 0, 0x02, 0x01, 0x00};
  for (const auto& v : values) {
    Bytes i = integer(v);
    der.insert(der.end(), i.begin(), i.end());
  }
  der[2] = static_cast<uint8_t>((der.size() - 4) >> 8);
  der[3] = static_cast<uint8_t>(der.size() - 4);
  return der;
}

std::string pem_of(const Bytes& der, const char* eol = "\n") {
  std::vector<unsigned char> b64(4 * (der.size() / 3 + 2));
  size_t n = 0;
  EXPECT_EQ(mbedtls_base64_encode(b64.data(), b64.size(), &n, der.data(), der.size()), 0);
  std::string s = std::string("-----BEGIN RSA PRIVATE KEY-----") + eol;
  for (size_t i = 0; i < n; i += 64)
    s += std::string(reinterpret_cast<char*>(b64.data()) + i, std::min<size_t>(64, n - i)) + eol;
  return s + "-----END RSA PRIVATE KEY-----" + eol;
}

// Components of L bytes whose first byte is `top` (not a real key: the writer and the reader do
// no arithmetic); E as given.
std::vector<Bytes> synthetic(size_t n_len, uint8_t top, uint32_t e) {
  std::vector<Bytes> v;
  for (size_t i = 0; i < 8; ++i) {
    if (i == 1) {
      v.push_back({static_cast<uint8_t>(e >> 16), static_cast<uint8_t>(e >> 8), static_cast<uint8_t>(e)});
      continue;
    }
    size_t len = (i == 0 || i == 2) ? n_len : n_len / 2;
    Bytes b = pattern_bytes(len, static_cast<uint32_t>(i + 1));
    b[0] = top;
    v.push_back(b);
  }
  return v;
}

void fill(Ctx& c, const std::vector<Bytes>& v) {
  for (size_t i = 0; i < 8; ++i) ASSERT_EQ(mbedtls_mpi_read_binary(c.part(i), v[i].data(), v[i].size()), 0);
}

TEST(PemWriter, FixedLengthIntegersAndReadBack) {
  struct Case {
    const char* name;
    size_t n_len;
    uint8_t top;
    uint32_t e;
  } cases[] = {
      {"1024 high", 128, 0xC1, 0x10001}, {"1024 low", 128, 0x41, 3},
      {"2048 high", 256, 0x81, 0x1374B}, {"2048 low", 256, 0x7F, 0x10001},
      {"4096 high", 1024 / 2, 0xFF, 0x10001}, {"4096 low", 512, 0x01, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto values = synthetic(c.n_len, c.top, c.e);
    Ctx key;
    fill(key, values);
    Bytes aes = pattern_bytes(32, 9);
    std::string ned = d.file("k.ned");
    ASSERT_EQ(krv_pem_key_file_write(&key.rsa, static_cast<int>(c.n_len * 8), c.e, ned.c_str(),
                                     aes.data(), false, fixed_time()),
              0);
    Bytes raw = read_bytes(ned + ".pem");
    std::string pem(raw.begin(), raw.end());
    EXPECT_EQ(krv::test::file_mode(ned + ".pem"), 0600u);
    EXPECT_EQ(rsa_section_der(pem), der_of(values));

    auto lines = lines_of(pem);
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0], "-----BEGIN RSA PRIVATE KEY-----");
    size_t end = 1;
    while (end < lines.size() && lines[end] != "-----END RSA PRIVATE KEY-----") ++end;
    for (size_t i = 1; i + 1 < end; ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
    EXPECT_GE(lines[end - 1].size(), 1u);
    EXPECT_LE(lines[end - 1].size(), 64u);
    char title[64];
    std::snprintf(title, sizeof title, "Korvane RSA%04d[E=0x%X] key file",
                  static_cast<int>(c.n_len * 8), c.e);
    std::vector<std::string> tail(lines.begin() + static_cast<long>(end) + 1, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"-----BEGIN KORVANE HELP INFO-----", title,
                                              "File : " + ned + ".pem", "Date : 2024/03/05 07:08:09",
                                              "-----END KORVANE HELP INFO-----"}));

    Ctx back;
    ASSERT_EQ(krv_d9_load_pem_key(&back.rsa, (ned + ".pem").c_str()), 0);
    EXPECT_EQ(back.rsa.len, c.n_len);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(mbedtls_mpi_cmp_mpi(back.part(i), key.part(i)), 0) << i;
    EXPECT_EQ(back.rsa.E.n, 1u) << "leading zero bytes do not add limbs";
  }
}

TEST(PemWriter, AesSection) {
  TempDir d;
  Ctx key;
  fill(key, synthetic(128, 0xC0, 0x10001));
  Bytes aes = pattern_bytes(32, 3);
  std::string ned = d.file("a.ned");
  ASSERT_EQ(krv_pem_key_file_write(&key.rsa, 1024, 0x10001, ned.c_str(), aes.data(), true,
                                   fixed_time()),
            0);
  Bytes raw = read_bytes(ned + ".pem");
  auto lines = lines_of(std::string(raw.begin(), raw.end()));
  size_t b = 0;
  while (b < lines.size() && lines[b] != "-----BEGIN AES KEY-----") ++b;
  ASSERT_LT(b + 3, lines.size());
  EXPECT_EQ(lines[b - 1], "-----END RSA PRIVATE KEY-----");
  EXPECT_EQ(lines[b + 1].size(), 64u);
  EXPECT_EQ(lines[b + 2].size(), 64u);
  EXPECT_EQ(lines[b + 3], "-----END AES KEY-----");
  Bytes expect = aes;
  expect.resize(96, 0);
  EXPECT_EQ(decode(lines[b + 1] + lines[b + 2]), expect);
  EXPECT_EQ(lines[b + 5], "Korvane RSA1024[E=0x10001] and AES key file");
  // The reader skips the AES section.
  Ctx back;
  ASSERT_EQ(krv_d9_load_pem_key(&back.rsa, (ned + ".pem").c_str()), 0);
  EXPECT_EQ(mbedtls_mpi_cmp_mpi(&back.rsa.QP, &key.rsa.QP), 0);
}

TEST(PemWriter, RefusesALengthOutsideTheTable) {
  struct Case {
    const char* name;
    size_t part;
    size_t len;
    int shown;
  } cases[] = {{"N of 100 bytes", 0, 100, 104}, {"DP of 40 bytes", 5, 40, 40}, {"QP of 0 bytes", 7, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    Ctx key;
    fill(key, synthetic(256, 0xC0, 0x10001));
    Bytes v = pattern_bytes(c.len, 5);
    if (c.len) v[0] = 0x90;
    ASSERT_EQ(mbedtls_mpi_read_binary(key.part(c.part), v.data(), v.size()), 0);
    std::string ned = d.file("bad");
    const Bytes earlier = pattern_bytes(77, 6);
    write_bytes(ned + ".pem", earlier);
    testing::internal::CaptureStdout();
    int rc = krv_pem_key_file_write(&key.rsa, 2048, 0x10001, ned.c_str(), nullptr, false, fixed_time());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 14703);
    EXPECT_EQ(out, "krv log : Illegal Korvnae RSA key file! nBlkSize=" + std::to_string(c.shown) + "\n");
    // The earlier file at the path is left as it was.
    EXPECT_EQ(read_bytes(ned + ".pem"), earlier);
    EXPECT_EQ(d.files(), (std::set<std::string>{"bad.pem"}));
  }
}

TEST(PemWriter, UncreatableFileIsSkipped) {
  Ctx key;
  fill(key, synthetic(128, 0xC0, 3));
  EXPECT_EQ(krv_pem_key_file_write(&key.rsa, 1024, 3, "/nonexistent-dir/k", nullptr, false, fixed_time()), 0);
}

TEST(PemReader, Inputs) {
  const Bytes good = der_of(synthetic(128, 0xC5, 0x10001));
  Bytes bad_header = good;
  bad_header[7 + 1] = 0x83;  // N's length byte
  Bytes ninth = good;
  Bytes extra = {0x02, 0x03, 0x00, 0x00, 0x03};
  ninth.insert(ninth.end(), extra.begin(), extra.end());
  ninth[2] = static_cast<uint8_t>((ninth.size() - 4) >> 8);
  ninth[3] = static_cast<uint8_t>(ninth.size() - 4);
  Bytes truncated(good.begin(), good.end() - 10);  // its length field still counts the 10 bytes
  Bytes seven_only(good.begin(), good.begin() + 7);
  seven_only[2] = 0;
  seven_only[3] = 3;

  struct Case {
    const char* name;
    std::string text;
    int rc;
    size_t n_len;  // expected key length after the load
  } cases[] = {
      {"LF lines", pem_of(good), 0, 128},
      {"CRLF lines", pem_of(good, "\r\n"), 0, 128},
      {"text around the section", "junk\n" + pem_of(good) + "-----BEGIN AES KEY-----\nAAAA\n-----END AES KEY-----\n", 0, 128},
      {"no BEGIN line", "hello\nMIIB\n", -1, 0},
      {"empty file", "", -1, 0},
      {"AES section only", "-----BEGIN AES KEY-----\nAAAA\n-----END AES KEY-----\n", 0, 0},
      {"header outside the table", pem_of(bad_header), -1, 0},
      {"ninth INTEGER", pem_of(ninth), -1, 128},
      {"structure longer than the data", pem_of(truncated), -1, 0},
      {"version only", pem_of(seven_only), 0, 0},
      // A longer line is taken in pieces of 4094 characters; here the second piece is the BEGIN line.
      {"BEGIN line after 4094 characters", std::string(4094, 'x') + pem_of(good), 0, 128},
      {"section over 16 KiB", "-----BEGIN RSA PRIVATE KEY-----\n" + std::string(16 * 1024 + 4, 'A') + "\n", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    write_text(d.file("k.pem"), c.text);
    Ctx key;
    EXPECT_EQ(krv_d9_load_pem_key(&key.rsa, d.file("k.pem").c_str()), c.rc);
    EXPECT_EQ(key.rsa.len, c.n_len);
  }
  Ctx key;
  EXPECT_EQ(krv_d9_load_pem_key(&key.rsa, nullptr), -1);
  EXPECT_EQ(krv_d9_load_pem_key(nullptr, data_path("rsa1024.k1a.pem").c_str()), -1);
  EXPECT_EQ(krv_d9_load_pem_key(&key.rsa, "/nonexistent/k.pem"), -1);
}

TEST(PemReader, LoadsTheSameKeyAsTheKeyFile) {
  for (const char* set : {"rsa1024.k1a", "rsa2048.k2a", "rsa4096.k4a", "efuse_wrap_2048.k2a"}) {
    SCOPED_TRACE(set);
    Ctx bin, pem;
    ASSERT_EQ(krv_pq_load_rsa_key_file(&bin.rsa, data_path(set).c_str()), 0);
    ASSERT_EQ(krv_d9_load_pem_key(&pem.rsa, data_path(std::string(set) + ".pem").c_str()), 0);
    EXPECT_EQ(g_nMX_RSA_keyFormat, 0) << "a PEM key is used with its CRT parameters";
    EXPECT_EQ(pem.rsa.len, bin.rsa.len);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(mbedtls_mpi_cmp_mpi(pem.part(i), bin.part(i)), 0) << i;
    EXPECT_EQ(krv_rsa_key_verify(&pem.rsa), 0);
  }
}

TEST(PemReader, FixturesPassOpensslCheck) {
  for (const char* f : {"rsa1024.k1a.pem", "rsa2048.k2a.pem", "rsa4096.k4a.pem", "efuse_wrap_2048.k2a.pem"}) {
    SCOPED_TRACE(f);
    auto r = krv::test::run_shell("openssl rsa -check -noout -in '" + data_path(f) + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "RSA key ok\n");
  }
}

// ---- key record of a signed block ----------------------------------------------------------

struct Item {
  uint16_t type;
  Bytes data;
};

// A block with its key record at 0x240 and the blob at 0x270; items' data back to back.
Bytes puk_block(const std::vector<Item>& items) {
  Bytes blk(0x800, 0);
  std::span<uint8_t> s(blk);
  krv::store_le32(s, 0x24, 0x240);
  size_t data = 0x270 + 8 * items.size(), len = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    krv::store_le16(s, 0x270 + 8 * i, items[i].type);
    krv::store_le16(s, 0x270 + 8 * i + 2, static_cast<uint16_t>(data - 0x270 + len));
    krv::store_le16(s, 0x270 + 8 * i + 4, static_cast<uint16_t>(items[i].data.size()));
    std::copy(items[i].data.begin(), items[i].data.end(), blk.begin() + static_cast<long>(data + len));
    len += items[i].data.size();
  }
  std::memcpy(blk.data() + 0x240, "@KEY", 4);
  blk[0x240 + 0x10] = static_cast<uint8_t>(items.size());
  blk[0x240 + 0x11] = 8;
  krv::store_le16(s, 0x240 + 0x14, 0x270);
  krv::store_le16(s, 0x240 + 0x16, static_cast<uint16_t>(8 * items.size() + len));
  krv::store_le16(s, 0x240 + 0x18, static_cast<uint16_t>(data));
  krv::store_le16(s, 0x240 + 0x1a, static_cast<uint16_t>(len));
  return blk;
}

TEST(LoadRsaPuk, KeyRecordOfASignedBlock) {
  Bytes n = pattern_bytes(128, 11);
  n[0] |= 0x80;
  Bytes n_short(n.begin(), n.begin() + 100);
  Bytes e = {0x01, 0x00, 0x01};
  Bytes dd = pattern_bytes(128, 12);
  auto moved = [](Bytes b, size_t off, uint32_t v, int width) {
    if (width == 4) krv::store_le32(std::span<uint8_t>(b), off, v);
    else krv::store_le16(std::span<uint8_t>(b), off, static_cast<uint16_t>(v));
    return b;
  };
  Bytes good = puk_block({{1, n}, {2, e}});
  struct Case {
    const char* name;
    Bytes blk;
    int rc;
  } cases[] = {
      {"N and E", good, 0},
      {"N, E and D", puk_block({{1, n}, {2, e}, {3, dd}}), 0},
      {"v3 item types", puk_block({{1, n}, {2, e}, {9, n}}), -1},
      {"100-byte N", puk_block({{1, n_short}, {2, e}}), -1},
      {"record past the block", moved(good, 0x24, 0x800 - 20, 4), -1},
      {"data past the block", moved(good, 0x240 + 0x1a, 0xffff, 2), -1},
      {"item longer than the data", moved(good, 0x270 + 8 + 4, 200, 2), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx key;
    uint8_t digest[32] = {};
    EXPECT_EQ(krv_load_rsa_puk(&key.rsa, c.blk, digest), c.rc);
    if (c.rc != 0) continue;
    size_t data = krv::load_le16(std::span<const uint8_t>(c.blk), 0x240 + 0x18);
    size_t len = krv::load_le16(std::span<const uint8_t>(c.blk), 0x240 + 0x1a);
    EXPECT_EQ(Bytes(digest, digest + 32),
              krv::test::sha256(c.blk.data() + data, len));
    EXPECT_EQ(mpi_bytes(&key.rsa.N), n);
    EXPECT_EQ(mbedtls_mpi_cmp_int(&key.rsa.E, 0x10001), 0);
    EXPECT_EQ(key.rsa.len, 128u);
  }
  Ctx key;
  uint8_t digest[32];
  EXPECT_EQ(krv_load_rsa_puk(&key.rsa, Bytes(63, 0), digest), -1);
}

}  // namespace
