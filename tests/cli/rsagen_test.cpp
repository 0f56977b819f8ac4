// "rsagen" through the built binary: names, refusals, the three key-file variants with their
// filler slot and trailers, the text and PEM forms, file modes. Every generated key is checked
// with the cryptographic library's own key check, its PEM with the library's PEM parser and with
// openssl, and every form of it with "rsacheck".
#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using krv::test::le32;
using krv::test::read_bytes;
using krv::test::run_shell;
using krv::test::run_tool;
using krv::test::slice;
using krv::test::TempDir;
using krv::test::to_upper_hex;
using krv::test::write_bytes;
using Bytes = std::vector<uint8_t>;

// A slot holds 544 value bytes, a 4-byte word count at 544 and 4 zero bytes at 548. Eight slots
// take 4416 bytes, and the trailer starts there.
constexpr size_t kSlot = 552;
// Slot order in the key files. Code that loops over the eight components relies on this order.
const char* const kLabels[8] = {"N", "E", "D", "P", "Q", "DP", "DQ", "QP"};

uint32_t words(const Bytes& f, size_t slot) { return le32(f, slot * kSlot + 544); }

// A component of a key file, most significant byte first, over 4 x its word count bytes.
Bytes value_be(const Bytes& f, size_t slot) {
  Bytes v = slice(f, slot * kSlot, 4 * words(f, slot));
  return Bytes(v.rbegin(), v.rend());
}

// Length without leading zero bytes: 00 01 00 01 gives 3. An all-zero value gives 0.
size_t significant(const Bytes& be) {
  size_t z = 0;
  while (z < be.size() && be[z] == 0) ++z;
  return be.size() - z;
}

std::string text_of(const std::string& path) {
  Bytes b = read_bytes(path);
  return std::string(b.begin(), b.end());
}

std::string failure(int code) { return krv::test::tool_path() + " rsagen fail[" + std::to_string(code) + "]!\n"; }

// Frees the number on every way out of a scope, including the early return of a failed ASSERT. A
// copy would share the same storage and free it twice, so objects stay local to one function.
struct Mpi {
  mbedtls_mpi v;
  Mpi() { mbedtls_mpi_init(&v); }
  ~Mpi() { mbedtls_mpi_free(&v); }
};

// The key of an NED file through the library's own consistency check (N = PQ, D, the CRT values).
void library_check(const Bytes& ned) {
  mbedtls_rsa_context rsa;
  mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
  // Same order as the slots, so one index selects both the stored component and the library field
  // it belongs in.
  mbedtls_mpi* parts[8] = {&rsa.N, &rsa.E, &rsa.D, &rsa.P, &rsa.Q, &rsa.DP, &rsa.DQ, &rsa.QP};
  for (size_t i = 0; i < 8; ++i) {
    Bytes v = value_be(ned, i);
    ASSERT_EQ(mbedtls_mpi_read_binary(parts[i], v.data(), v.size()), 0);
  }
  // Reading straight into the fields leaves len unset, while the library expects it to be the
  // modulus size in bytes, for example 128 for 1024 bits.
  rsa.len = mbedtls_mpi_size(&rsa.N);
  EXPECT_EQ(mbedtls_rsa_check_privkey(&rsa), 0);
  mbedtls_rsa_free(&rsa);
}

// Trailer: the name as created, NUL, marker, NUL (filler after it).
void check_trailer(const Bytes& f, const std::string& name, const std::string& marker) {
  // Eight slots of 552 bytes come before the trailer, which is the remaining 264 bytes.
  std::string t(f.begin() + 4416, f.end());
  // Taking one character more than the name includes its NUL, so a longer name with the same
  // beginning does not match.
  EXPECT_EQ(t.substr(0, name.size() + 1), name + std::string(1, '\0'));
  EXPECT_EQ(t.substr(name.size() + 1, marker.size() + 1), marker + std::string(1, '\0'));
}

std::string expected_text(const Bytes& ned, const std::string& txt_name, int bits, unsigned e,
                          const std::string& date) {
  std::string rule = "\n\n" + std::string(128, '#') +
                     "\n#\n#\tIMPORTANT: Please DO NOT try to modify any bit of key in this file! "
                     "Otherwise some uncorrectable error will come!\n#\n" +
                     std::string(128, '#') + "\n\n";
  std::string s;
  for (size_t i = 0; i < 8; ++i) s += std::string(kLabels[i]) + " = " + to_upper_hex(value_be(ned, i)) + "\n";
  s += rule;
  for (size_t i = 0; i < 8; ++i) {
    Bytes v = value_be(ned, i);
    std::string list = "\n";
    char t[8];
    for (size_t k = 0; k < v.size(); ++k) {
      std::snprintf(t, sizeof t, "0x%02X,", v[k]);
      list += t;
      if ((k + 1) % 16 == 0) list += "\n";
    }
    s += "\nunsigned char key_" + std::string(kLabels[i]) + "[] = {" + list + "};\n";
  }
  s += rule;
  char tail[160];
  std::snprintf(tail, sizeof tail, "FILE : %s\n\nKorvane RSA%04d[E=0x%X] key file\n\ncreated on %s\n",
                txt_name.c_str(), bits, e, date.c_str());
  return s + tail;
}

// The PEM has no field of its own, since its name is the NED name with ".pem" added.
struct Names {
  std::string ned, nex, nxd, txt, aes;
};

// Everything one run must have written, for a key of `bits` and exponent `e`.
void check_run(const TempDir& d, const Names& n, int bits, unsigned e, bool with_aes) {
  const std::string pem = n.ned + ".pem";
  EXPECT_EQ(d.files(), (std::set<std::string>{n.ned, n.nex, n.nxd, n.txt, n.aes, pem}));
  for (const auto* secret : {&n.ned, &n.nxd, &n.txt, &n.aes, &pem})
    EXPECT_EQ(krv::test::file_mode(d.file(*secret)), 0600u) << *secret;

  Bytes ned = read_bytes(d.file(n.ned)), nex = read_bytes(d.file(n.nex)), nxd = read_bytes(d.file(n.nxd));
  ASSERT_EQ(ned.size(), 4680u);
  ASSERT_EQ(nex.size(), 4680u);
  ASSERT_EQ(nxd.size(), 4680u);
  EXPECT_EQ(read_bytes(d.file(n.aes)).size(), 32u);

  // Slots: word counts, values, zeros up to the import length.
  const uint32_t w = words(ned, 0);
  EXPECT_EQ(w, static_cast<uint32_t>(bits / 32));
  EXPECT_EQ(words(ned, 1), 1u);
  EXPECT_EQ(le32(ned, kSlot), e);
  for (size_t i = 0; i < 8; ++i) {
    size_t import = i == 0 || i == 2 ? 4 * w : i == 1 ? 4 : 4 * (w / 2);
    ASSERT_LE(4 * words(ned, i), import) << i;
    EXPECT_EQ((significant(value_be(ned, i)) + 3) / 4, words(ned, i))
        << "word count from the significant length " << i;
    for (size_t k = 4 * words(ned, i); k < import; ++k) EXPECT_EQ(ned[i * kSlot + k], 0) << i << " " << k;
    EXPECT_EQ(le32(ned, i * kSlot + 548), 0u);
  }
  library_check(ned);

  // One filler slot per run: six times in NEX, in place of E in NXD.
  Bytes filler = slice(nex, 2 * kSlot, kSlot);
  for (size_t i = 2; i < 8; ++i) EXPECT_EQ(slice(nex, i * kSlot, kSlot), filler) << i;
  EXPECT_EQ(slice(nxd, kSlot, kSlot), filler);
  EXPECT_NE(slice(ned, kSlot, kSlot), filler);
  EXPECT_EQ(slice(nxd, 2 * kSlot, 6 * kSlot), slice(ned, 2 * kSlot, 6 * kSlot));
  EXPECT_EQ(slice(nex, 0, 2 * kSlot), slice(ned, 0, 2 * kSlot));
  EXPECT_EQ(slice(nxd, 0, kSlot), slice(ned, 0, kSlot));

  char e_hex[16];
  std::snprintf(e_hex, sizeof e_hex, "%04X", e);
  const std::string b = std::to_string(bits);
  check_trailer(ned, n.ned, "@@@@RSA" + b + "#E" + e_hex + "@krv_rsa_key_all_NED@@@@");
  check_trailer(nex, n.nex, "@@@@RSA" + b + "#E" + e_hex + "@krv_rsa_key_pub_NEX@@@@");
  check_trailer(nxd, n.nxd, "@@@@RSA" + b + "@krv_rsa_key_prv_NXD@@@@");

  // PEM: help section, AES section, the RSA section through the library's parser.
  std::string pem_text = text_of(d.file(pem));
  size_t date_at = pem_text.find("Date : ");
  ASSERT_NE(date_at, std::string::npos);
  std::string date = pem_text.substr(date_at + 7, 19);
  char help[256];
  std::snprintf(help, sizeof help,
                "-----BEGIN KORVANE HELP INFO-----\nKorvane RSA%04d[E=0x%X]%skey file\nFile : %s\n"
                "Date : %s\n-----END KORVANE HELP INFO-----\n",
                bits, e, with_aes ? " and AES " : " ", pem.c_str(), date.c_str());
  EXPECT_EQ(pem_text.substr(pem_text.find("-----BEGIN KORVANE")), help);
  size_t aes_at = pem_text.find("-----BEGIN AES KEY-----\n");
  EXPECT_EQ(aes_at != std::string::npos, with_aes);
  if (with_aes) {
    std::string b64 = pem_text.substr(aes_at + 24, 130);
    EXPECT_EQ(b64[64], '\n');
    EXPECT_EQ(b64[129], '\n');
    b64.erase(64, 1);
    b64.erase(128, 1);
    unsigned char raw[96];
    size_t olen = 0;
    ASSERT_EQ(mbedtls_base64_decode(raw, sizeof raw, &olen,
                                    reinterpret_cast<const unsigned char*>(b64.data()), 128), 0);
    Bytes expect = read_bytes(d.file(n.aes));
    expect.resize(96, 0);
    EXPECT_EQ(Bytes(raw, raw + olen), expect);
  }
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  ASSERT_EQ(mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char*>(pem_text.c_str()),
                                 pem_text.size() + 1, nullptr, 0),
            0);
  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(pk);
  Mpi dn;
  Bytes nb = value_be(ned, 0), db = value_be(ned, 2);
  mbedtls_mpi_read_binary(&dn.v, nb.data(), nb.size());
  EXPECT_EQ(mbedtls_mpi_cmp_mpi(&rsa->N, &dn.v), 0);
  mbedtls_mpi_read_binary(&dn.v, db.data(), db.size());
  EXPECT_EQ(mbedtls_mpi_cmp_mpi(&rsa->D, &dn.v), 0);
  mbedtls_pk_free(&pk);

  // openssl reads the fixed-length INTEGERs too, leading zero bytes included (E = 3 is 00 00 03).
  auto ossl = run_shell("openssl rsa -check -noout -in '" + d.file(pem) + "'");
  EXPECT_EQ(ossl.out, "RSA key ok\n") << ossl.err;
  EXPECT_EQ(ossl.status, 0);

  // Text file: the whole file from the NED components, then "rsacheck" on every whole-key form.
  EXPECT_EQ(text_of(d.file(n.txt)), expected_text(ned, n.txt, bits, e, date));
  for (const auto& [opt, file] : std::vector<std::pair<std::string, std::string>>{
           {"--rsakey", n.ned}, {"--rsakey", n.txt}, {"--pemkey", pem}}) {
    auto r = run_tool({"--rsacheck", opt, file}, d.path());
    EXPECT_EQ(r.out, "krv log : verify key [" + file + "] ... pass!\n");
    EXPECT_EQ(r.status, 0);
  }
}

// Local time as 14 digits, the prefix of generated names.
std::string stamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char s[32];
  std::strftime(s, sizeof s, "%Y%m%d%H%M%S", &tm);
  return s;
}

TEST(RsaGen, DefaultsWithGeneratedNamesWhateverTheUmask) {
  TempDir d;
  std::time_t before = std::time(nullptr);
  // With an empty umask nothing is masked off, so the 0600 modes checked later must come from the
  // tool itself.
  auto r = run_shell("umask 000 && exec '" + krv::test::tool_path() + "' --rsagen", d.path());
  std::time_t after = std::time(nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(d.files().size(), 6u);
  std::string prefix = d.files().begin()->substr(0, 14);
  std::set<std::string> window;
  // The run may cross a second, so each second from before to after, both included, is an allowed
  // prefix.
  for (std::time_t t = before; t <= after; ++t) window.insert(stamp(t));
  EXPECT_EQ(window.count(prefix), 1u) << prefix;
  Names n{prefix + ".krv_rsa_key_all_NED.k2a", prefix + ".krv_rsa_key_pub_NEX.k2e",
          prefix + ".krv_rsa_key_prv_NXD.k2d", prefix + ".krv_rsa_key_all_TXT.txt",
          prefix + ".krv_aes_key.aes"};
  // No AES option was given, so the PEM must have no AES section although the AES file exists.
  check_run(d, n, 2048, 0x10001, false);
  EXPECT_EQ(krv::test::file_mode(d.file(n.nex)), 0666u) << "the public half follows the umask";
  std::string date = text_of(d.file(n.ned + ".pem"));
  date = date.substr(date.find("Date : ") + 7, 19);
  // Rebuilds the date from the name prefix, which shows that names and contents use one and the
  // same time.
  EXPECT_EQ(date, prefix.substr(0, 4) + "/" + prefix.substr(4, 2) + "/" + prefix.substr(6, 2) + " " +
                      prefix.substr(8, 2) + ":" + prefix.substr(10, 2) + ":" + prefix.substr(12, 2));
}

TEST(RsaGen, SizesExponentsAndNames) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int bits;
    unsigned e;
    bool given;  // names given as x.*, and --aes with them
  } cases[] = {
      {"1024", {"--keylen", "1024"}, 1024, 0x10001, false},
      {"exponent 3", {"--keylen", "1024", "--exp", "3"}, 1024, 3, false},
      {"10001 is hexadecimal", {"--keylen", "1024", "--exp", "10001"}, 1024, 0x10001, false},
      {"0x1374B", {"--keylen", "1024", "--exp", "0x1374B"}, 1024, 0x1374B, false},
      {"given names, abbreviations take the first option",
       {"--keylen=1024", "--n", "x.ned", "--nex", "x.nex", "--nxd", "x.nxd", "--t", "x.txt", "--a", "x.aes"},
       1024, 0x10001, true},
      {"4096", {"--keylen", "4096"}, 4096, 0x10001, false},
  };
  // Each case gets its own directory, so the set of files belongs to a single run. A fatal failure
  // ends the remaining cases too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::vector<std::string> args{"--rsagen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_tool(args, d.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    Names n{"x.ned", "x.nex", "x.nxd", "x.txt", "x.aes"};
    if (!c.given) {
      std::string p = d.files().begin()->substr(0, 14);
      // The digit in the extension is the key size in units of 1024 bits, so 4096 gives ".k4a".
      std::string k = std::to_string(c.bits / 1024);
      n = {p + ".krv_rsa_key_all_NED.k" + k + "a", p + ".krv_rsa_key_pub_NEX.k" + k + "e",
           p + ".krv_rsa_key_prv_NXD.k" + k + "d", p + ".krv_rsa_key_all_TXT.txt", p + ".krv_aes_key.aes"};
    }
    check_run(d, n, c.bits, c.e, c.given);
  }
}

TEST(RsaGen, RefusedSizesAndExponentsCreateNothing) {
  const std::string size_msg = "!\n\tRecommend key length :  1024, 2048 or 4096!\n";
  const std::string exp_msg = "]!\n\t\t  Recommend RSA Exponet : [3] [0x10001]  [0x1374B]\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--keylen", "3072"}, "krv log : Illegal RSA key size [3072]" + size_msg},
      {{"--keylen", "512", "--exp", "4"}, "krv log : Illegal RSA key size [512]" + size_msg},
      {{"--keylen", "abc"}, "krv log : Illegal RSA key size [0]" + size_msg},
      {{"--keylen="}, "krv log : Illegal RSA key size [0]" + size_msg},
      // Too large to convert: shown as given, not as the converter's saturated -1.
      {{"--keylen", "99999999999999999999999"},
       "krv log : Illegal RSA key size [99999999999999999999999]" + size_msg},
      {{"--exp", "65537"}, "krv log : Illegal exponent for RSA key [0x65537" + exp_msg},
      {{"--exp", "0x10000"}, "krv log : Illegal exponent for RSA key [0x10000" + exp_msg},
      {{"--keylen", "1024", "--exp", "2"}, "krv log : Illegal exponent for RSA key [0x2" + exp_msg},
      {{"--exp", "1"}, "krv log : Illegal exponent for RSA key [0x1" + exp_msg},
      {{"--exp", "0x100000003"}, "krv log : Illegal exponent for RSA key [0x100000003" + exp_msg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    TempDir d;
    std::vector<std::string> args{"--rsagen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_tool(args, d.path());
    EXPECT_EQ(r.out, c.out + failure(14383));
    EXPECT_EQ(r.status, 14383 & 0xff);
    EXPECT_TRUE(d.files().empty());
  }
}

TEST(RsaGen, KeyFilesThatCannotBeCreated) {
  const std::string long_name(221, 'n');  // one more than a trailer leaves room for
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string shown;
    std::set<std::string> left;  // files of the run that stood there before it, left whole
    bool twice = false;          // the name is a file of the run already
  } cases[] = {
      {"NED in a missing directory", {"--ned", "missing/k.ned"}, "missing/k.ned", {}},
      {"NXD in a missing directory", {"--ned", "k.ned", "--nex", "k.nex", "--nxd", "missing/k.nxd"},
       "missing/k.nxd", {"k.ned", "k.nex"}},
      {"text in a missing directory", {"--ned", "k.ned", "--nex", "k.nex", "--nxd", "k.nxd", "--txt", "no/t"},
       "no/t", {"k.ned", "k.nex", "k.nxd"}},
      {"NED name longer than its trailer allows", {"--ned", long_name}, long_name, {}},
      {"NEX name longer than its trailer allows", {"--ned", "k.ned", "--nex", long_name}, long_name, {}},
      {"NEX is the NED", {"--ned", "k", "--nex", "k"}, "k", {"k"}, true},
      {"NXD is the NED by another path", {"--ned", "k", "--nex", "e", "--nxd", "./k"}, "./k", {"k", "e"},
       true},
      {"text is the NEX", {"--ned", "k", "--nex", "e", "--nxd", "x", "--txt", "e"}, "e", {"k", "e", "x"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::vector<std::string> args{"--rsagen", "--keylen", "1024"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::vector<uint8_t> earlier = {'k', 'e', 'y'};
    for (const auto& f : c.left) write_bytes(d.file(f), earlier);
    auto r = run_tool(args, d.path());
    EXPECT_EQ(r.out, (c.twice ? "krv log : error! [" + c.shown +
                                    "] is named twice: it is a file of this run already\n"
                              : "File open error: " + c.shown + "\n") +
                         failure(14383));
    EXPECT_EQ(r.status, 14383 & 0xff);
    EXPECT_EQ(d.files(), c.left);
    for (const auto& f : c.left) EXPECT_EQ(read_bytes(d.file(f)), earlier) << f;
  }
}

// Generated names change once a second: a run whose generated name is taken already (by a run
// in the same second) refuses before it creates anything, and the earlier file stays.
TEST(RsaGen, TakenGeneratedNameIsRefused) {
  TempDir d;
  const std::vector<uint8_t> earlier = {1, 2, 3};
  std::time_t now = std::time(nullptr);
  // The run's second is not known in advance, so the names for now and the next five seconds are
  // all taken. The other four names are given as options, which leaves the AES name as the only
  // generated one.
  for (std::time_t t = now; t <= now + 5; ++t) write_bytes(d.file(stamp(t) + ".krv_aes_key.aes"), earlier);
  const std::set<std::string> before = d.files();
  auto r = run_tool({"--rsagen", "--keylen", "1024", "--ned", "k", "--nex", "e", "--nxd", "x", "--txt", "t"},
                    d.path());
  EXPECT_EQ(r.status, 14383 & 0xff);
  // The exact name depends on the second, so the fixed beginning and the fixed end of the message
  // are checked separately.
  EXPECT_EQ(r.out.rfind("File open error: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(".krv_aes_key.aes\n" + failure(14383)), std::string::npos) << r.out;
  EXPECT_EQ(d.files(), before);
  for (const auto& f : before) EXPECT_EQ(read_bytes(d.file(f)), earlier) << f;
}

// The AES and PEM files are outputs like the other four: one whose name is another file of the
// run fails the run before anything is written, and every earlier file stays.
TEST(RsaGen, OutputNamedTwiceIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {"AES file is the NED", {"--txt", "t", "--aes", "k"}, "k"},
      {"AES file is the text file by another path", {"--txt", "t", "--aes", "./t"}, "./t"},
      {"PEM file is the text file", {"--txt", "k.pem", "--aes", "a"}, "k.pem"},
      {"PEM file is the AES file", {"--txt", "t", "--aes", "k.pem"}, "k.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::vector<std::string> args{"--rsagen", "--keylen", "1024", "--ned", "k", "--nex", "e", "--nxd", "x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (const char* f : {"k", "e", "x", "t", "a", "k.pem"}) {
      write_bytes(d.file(f), {'o', 'l', 'd', static_cast<uint8_t>(f[0])});
    }
    const std::set<std::string> before = d.files();
    auto r = run_tool(args, d.path());
    EXPECT_EQ(r.out, "krv log : error! [" + c.shown + "] is named twice: it is a file of this run already\n" +
                         failure(14383));
    EXPECT_EQ(r.status, 14383 & 0xff);
    EXPECT_EQ(d.files(), before);
    for (const char* f : {"k", "e", "x", "t", "a", "k.pem"}) {
      EXPECT_EQ(read_bytes(d.file(f)), (Bytes{'o', 'l', 'd', static_cast<uint8_t>(f[0])})) << f;
    }
  }
}

// Every named output in turn under a name that cannot be made (too long, in a missing folder, a
// FIFO), and a directory where the AES or the PEM file goes, with earlier files at every name of
// the run: the run names the file and fails before any of them is replaced.
TEST(RsaGen, OutputThatCannotBeMadeLeavesEveryEarlierFile) {
  const char* const kOptions[] = {"--ned", "--nex", "--nxd", "--txt", "--aes"};
  const std::string kNames[] = {"o.k1a", "o.k1e", "o.k1d", "o.txt", "o.aes", "o.k1a.pem"};
  enum Kind { kTooLong, kMissingFolder, kFifo, kDirectory };
  struct Case {
    std::string name;
    size_t output;  // index into kNames
    Kind kind;
  };
  std::vector<Case> cases;
  for (size_t i = 0; i < std::size(kOptions); ++i) {
    cases.push_back({std::string(kOptions[i]) + " too long", i, kTooLong});
    cases.push_back({std::string(kOptions[i]) + " in a missing folder", i, kMissingFolder});
    cases.push_back({std::string(kOptions[i]) + " a FIFO", i, kFifo});
  }
  cases.push_back({"a directory at the AES name", 4, kDirectory});
  cases.push_back({"a directory at the PEM name", 5, kDirectory});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::string names[std::size(kNames)];
    std::copy(std::begin(kNames), std::end(kNames), names);
    switch (c.kind) {
      case kTooLong: names[c.output] = std::string(300, 'n'); break;
      case kMissingFolder: names[c.output] = "missing/" + names[c.output]; break;
      case kFifo:
        names[c.output] = "sink";
        ASSERT_TRUE(krv::test::make_special_file(d.file("sink"), false));
        break;
      case kDirectory: ASSERT_EQ(mkdir(d.file(names[c.output]).c_str(), 0700), 0); break;
    }
    std::vector<std::string> args{"--rsagen", "--keylen", "1024"};
    for (size_t i = 0; i < std::size(kOptions); ++i) {
      args.push_back(kOptions[i]);
      args.push_back(names[i]);
    }
    std::map<std::string, Bytes> earlier;
    for (const std::string& n : kNames) {
      if (c.kind == kDirectory && n == names[c.output]) continue;
      earlier[n] = krv::test::pattern_bytes(64 + n.size(), static_cast<uint32_t>(n.size()));
      write_bytes(d.file(n), earlier[n]);
    }
    const std::set<std::string> before = d.files();
    auto r = krv::test::run_tool_limited(args, d.path());
    EXPECT_EQ(r.out, "File open error: " + names[c.output] + "\n" + failure(14383));
    EXPECT_EQ(r.status, 14383 & 0xff);
    EXPECT_EQ(d.files(), before);
    for (const auto& [n, bytes] : earlier) EXPECT_EQ(read_bytes(d.file(n)), bytes) << n;
  }
}

// A FIFO or device named as an output is refused before anything is written, instead of
// blocking the run until a reader comes.
TEST(RsaGen, FifoOrDeviceAsOutputIsRefused) {
  for (const char* opt : {"--ned", "--nex", "--txt"}) {
    SCOPED_TRACE(opt);
    TempDir d;
    ASSERT_TRUE(krv::test::make_special_file(d.file("sink"), false));
    // The tested option comes last, after a first value for the same option. The expected message
    // names "sink", so the later value is the one in force.
    auto r = krv::test::run_tool_limited({"--rsagen", "--keylen", "1024", "--ned", "k", "--nex", "e",
                                          "--nxd", "x", "--txt", "t", opt, "sink"},
                                         d.path());
    EXPECT_EQ(r.out, "File open error: sink\n" + failure(14383));
    EXPECT_EQ(r.status, 14383 & 0xff);
    // Also holds when the FIFO is the text file, which comes after the three key files: none of
    // those was created first.
    EXPECT_EQ(d.files(), (std::set<std::string>{"sink"}));
  }
  TempDir d;
  auto r = krv::test::run_tool_limited({"--rsagen", "--keylen", "1024", "--nxd", "/dev/null"}, d.path());
  EXPECT_EQ(r.status, 14383 & 0xff) << r.out;
  EXPECT_TRUE(d.files().empty());
}

TEST(RsaGen, LongestNameThatFitsTheTrailer) {
  TempDir d;
  const std::string name(220, 'k');  // with NUL, a 42-character marker and NUL: 264 bytes
  auto r = run_tool({"--rsagen", "--keylen", "1024", "--ned", name, "--nex", "e", "--nxd", "x", "--txt", "t",
                     "--aes", "a"},
                    d.path());
  ASSERT_EQ(r.status, 0) << r.out;
  // The closing NUL of this marker is the last byte of the file.
  check_trailer(read_bytes(d.file(name)), name, "@@@@RSA1024#E10001@krv_rsa_key_all_NED@@@@");
  EXPECT_TRUE(krv::test::exists(d.file(name + ".pem")));
}

// A file-size limit that one output does not fit: writes fail instead of the process being
// signalled. The text key file of a 2048-bit key is the only file over 5 KiB: the three key files
// before it are written in full, and still every earlier file stays.
TEST(RsaGen, WriteFailureIsReported) {
  struct Case {
    const char* name;
    const char* bits;
    int blocks;  // ulimit -f, 512-byte blocks
    const char* shown;
  } cases[] = {
      {"the NED file does not fit", "1024", 4, "k.ned"},
      {"only the text file does not fit", "2048", 10, "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const char* f : {"k.ned", "e", "x", "t", "a", "k.ned.pem"}) write_bytes(d.file(f), {'o', 'l', 'd'});
    const std::set<std::string> before = d.files();
    auto r = run_shell("ulimit -f " + std::to_string(c.blocks) + " && exec '" + krv::test::tool_path() +
                           "' --rsagen --keylen " + c.bits + " --ned k.ned --nex e --nxd x --txt t --aes a",
                       d.path());
    EXPECT_EQ(r.out, "File write error: " + std::string(c.shown) + "\n" + failure(14390));
    EXPECT_EQ(r.status, 14390 & 0xff);
    EXPECT_EQ(d.files(), before);
    for (const auto& f : before) EXPECT_EQ(read_bytes(d.file(f)), (Bytes{'o', 'l', 'd'})) << f;
  }
}

}  // namespace
