// Key-file loading over every form, the key-format flag, the private operation and the key checks.
// Fixture files are built here from keys generated with the library and the record layouts, which
// checks the formats independently of the key generator.
#include "keys/rsa_key.h"

#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "support/test_support.h"

namespace {

using krv::test::TempDir;
using Bytes = std::vector<uint8_t>;
namespace kf = krv::rsa_key_file;
namespace ks = krv::key_slot;

// ---- library helpers -------------------------------------------------------------------------

struct Rng {
  // The generator calls back into entropy whenever it reseeds, so the two must live and die
  // together; the destructor frees them in reverse order of use.
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  Rng() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    const char pers[] = "rsa_key_test";
    EXPECT_EQ(0, mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                       reinterpret_cast<const unsigned char*>(pers), sizeof(pers)));
  }
  ~Rng() {
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  // One generator call gives at most MBEDTLS_CTR_DRBG_MAX_REQUEST bytes, so longer requests go out
  // in pieces: with a limit of 1024, 2500 bytes take calls of 1024, 1024 and 452. For n = 0 the
  // loop makes no call and the result is empty.
  Bytes bytes(size_t n) {
    Bytes b(n);
    for (size_t off = 0; off < n; off += MBEDTLS_CTR_DRBG_MAX_REQUEST)
      EXPECT_EQ(0, mbedtls_ctr_drbg_random(&drbg, b.data() + off,
                                           std::min<size_t>(n - off, MBEDTLS_CTR_DRBG_MAX_REQUEST)));
    return b;
  }
};

// Built and seeded on first use, then shared by key generation, slot filler and test inputs for
// the rest of the process.
Rng& rng() {
  static Rng r;
  return r;
}

struct Ctx {
  mbedtls_rsa_context c;
  // rsa_init also puts the process-wide g_nMX_RSA_keyFormat back to 0. Creating a Ctx between a
  // load and a signature therefore changes which path the signature takes, so the tests build
  // their contexts before the load that matters.
  Ctx() { rsa_init(&c, MBEDTLS_RSA_PKCS_V15, 0); }
  ~Ctx() { mbedtls_rsa_free(&c); }
  // The context owns heap limbs through plain pointers; a member-wise copy would have both
  // destructors free the same memory.
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  mbedtls_rsa_context* operator->() { return &c; }
  mbedtls_rsa_context* get() { return &c; }
};

struct Mpi {
  mbedtls_mpi m;
  Mpi() { mbedtls_mpi_init(&m); }
  // Delegating to Mpi() first gives the read an initialised number and means the destructor has
  // something valid to free.
  explicit Mpi(const Bytes& be) : Mpi() { mbedtls_mpi_read_binary(&m, be.data(), be.size()); }
  ~Mpi() { mbedtls_mpi_free(&m); }
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  // With this overload &x is the inner mbedtls_mpi*, so an Mpi goes straight into library calls. A
  // const Mpi has no such overload, and the address of the wrapper itself would need
  // std::addressof.
  mbedtls_mpi* operator&() { return &m; }
};

// A key from the library's generator, with all of N, E, D, P, Q, DP, DQ, QP.
struct Key {
  // Indexed by the kf slot numbers, in the order N, E, D, P, Q, DP, DQ, QP that component() uses.
  Bytes part[kf::kSlotCount];  // big-endian, minimal length
  unsigned bits = 0;
  // E once more as a plain number, for printing into the trailer marker of a key file.
  uint32_t e = 0;
};

// mbedtls_mpi_size counts significant bytes, not limbs, so leading zero bytes disappear and a zero
// value gives an empty vector.
Bytes mpi_be(const mbedtls_mpi* x) {
  Bytes b(mbedtls_mpi_size(x));
  mbedtls_mpi_write_binary(x, b.data(), b.size());
  return b;
}

// The order of this table has to match the kf slot numbers and the text labels: every loop over
// slots pairs part[s], kLabels[s] and component(c, s). The slot is not range-checked and must be
// below kSlotCount.
mbedtls_mpi* component(mbedtls_rsa_context* c, size_t slot) {
  mbedtls_mpi* parts[] = {&c->N, &c->E, &c->D, &c->P, &c->Q, &c->DP, &c->DQ, &c->QP};
  return parts[slot];
}

// The Key holds copies of the bytes, so the caller may free the context straight afterwards.
Key key_from_ctx(mbedtls_rsa_context* c, uint32_t e) {
  Key k;
  for (size_t s = 0; s < kf::kSlotCount; ++s) k.part[s] = mpi_be(component(c, s));
  k.bits = static_cast<unsigned>(mbedtls_mpi_bitlen(&c->N));
  k.e = e;
  return k;
}

// Uses the library's own init rather than rsa_init, so a key that is first generated in the middle
// of a test leaves the key-format flag as it was.
Key generate_key(unsigned bits, uint32_t e) {
  mbedtls_rsa_context c;
  mbedtls_rsa_init(&c, MBEDTLS_RSA_PKCS_V15, 0);
  EXPECT_EQ(0, mbedtls_rsa_gen_key(&c, mbedtls_ctr_drbg_random, &rng().drbg, bits,
                                   static_cast<int>(e)));
  Key k = key_from_ctx(&c, e);
  mbedtls_rsa_free(&c);
  return k;
}

// Generating a key is slow, so one 1024-bit key is made on first use and shared by the tests. It
// is handed out const; a test that needs altered components works on a copy.
const Key& key1024() {
  static Key k = generate_key(1024, 0x10001);
  return k;
}

// A genuine key whose D is far shorter than N: P - 1 and Q - 1 share a 100-bit factor r, so the
// private exponent E^-1 mod lcm(P - 1, Q - 1) stays below about N / 2^100.
Key short_d_key() {
  // Both primes have the form 2ar + 1 with the same r, so r divides P - 1 and Q - 1 and drops out
  // of their least common multiple once.
  constexpr uint32_t kE = 0x10001;
  Mpi r, p, q, a, e;
  mbedtls_mpi_lset(&e, kE);
  // 13 random bytes are 104 bits; the shift leaves at most 100, and setting bit 99 makes the
  // length exactly 100.
  mbedtls_mpi_fill_random(&r, 13, mbedtls_ctr_drbg_random, &rng().drbg);
  mbedtls_mpi_shift_r(&r, 4);   // 100 bits
  mbedtls_mpi_set_bit(&r, 99, 1);
  auto prime = [&](mbedtls_mpi* out) {
    // Draws a new a until 2ar + 1 fits; r stays fixed, since the shared factor is the point of the
    // exercise.
    for (;;) {
      mbedtls_mpi_fill_random(&a, 52, mbedtls_ctr_drbg_random, &rng().drbg);
      mbedtls_mpi_shift_r(&a, 4);  // 412 bits, so 2ar + 1 has 512
      mbedtls_mpi_set_bit(&a, 411, 1);
      mbedtls_mpi_mul_mpi(out, &a, &r);
      mbedtls_mpi_shift_l(out, 1);
      mbedtls_mpi_uint rem = 0;
      // Taken before the 1 is added, so rem is (2ar) mod E, which is P - 1 mod E. E = 65537 is
      // prime, so a non-zero rem means it shares no factor with P - 1 and can be inverted there.
      mbedtls_mpi_mod_int(&rem, out, kE);
      mbedtls_mpi_add_int(out, out, 1);
      // The library's primality test misjudges a number held in more limbs than it needs,
      // so it gets a minimal copy.
      Mpi candidate;
      mbedtls_mpi_copy(&candidate, out);
      // A 412-bit a times a 100-bit r has 511 or 512 bits, so the doubled product has 512 or 513.
      // The length test drops the longer ones, which would push N past 1024 bits.
      if (rem != 0 && mbedtls_mpi_bitlen(out) == 512 &&
          mbedtls_mpi_is_prime_ext(&candidate, 40, mbedtls_ctr_drbg_random, &rng().drbg) == 0)
        return;
    }
  };
  prime(&p);
  // Equal primes would make N a square and leave QP, the inverse of Q modulo P, undefined, so Q is
  // drawn again until it differs.
  do prime(&q); while (mbedtls_mpi_cmp_mpi(&p, &q) == 0);
  mbedtls_rsa_context c;
  mbedtls_rsa_init(&c, MBEDTLS_RSA_PKCS_V15, 0);
  // Only P, Q and E go in; mbedtls_rsa_complete derives N, D and the CRT values from them, and the
  // private-key check then confirms that they belong together.
  EXPECT_EQ(0, mbedtls_rsa_import(&c, nullptr, &p, &q, nullptr, &e));
  EXPECT_EQ(0, mbedtls_rsa_complete(&c));
  EXPECT_EQ(0, mbedtls_rsa_check_privkey(&c));
  Key k = key_from_ctx(&c, kE);
  mbedtls_rsa_free(&c);
  return k;
}

const Key& short_d1024() {
  static Key k = short_d_key();
  return k;
}

// ---- fixture files ---------------------------------------------------------------------------

// A slot: the value little-endian, zero bytes up to the import length, filler beyond it, and the
// word count of the value's significant bytes.
Bytes make_slot(const Bytes& be, size_t import_len) {
  // The copy loop below writes exactly import_len bytes, so a longer value would lose its top
  // bytes without notice.
  EXPECT_LE(be.size(), import_len);
  // Random filler past the import length means that a loader reading too far ends up with a
  // different number instead of a harmless zero.
  Bytes s = rng().bytes(ks::kSize);
  // Reverses the bytes and pads at the high end: E = 01 00 01 with an import length of 4 becomes
  // 01 00 01 00.
  for (size_t i = 0; i < import_len; ++i) s[i] = i < be.size() ? be[be.size() - 1 - i] : 0;
  // Rounded up to whole 32-bit words: 3 bytes count as 1 word, 128 bytes as 32. Both fields are
  // stored last because they lie in the area just filled with random bytes.
  krv::store_le32(s, ks::kWordCount, static_cast<uint32_t>((be.size() + 3) / 4));
  krv::store_le32(s, ks::kZero, 0);
  return s;
}

// NED carries every component, NEX has filler from D onwards, NXD has filler for E alone, and
// CrtFiller looks like NED from its marker while P to QP are filler.
enum class Variant { NED, NEX, NXD, CrtFiller };

// A 4680-byte key file. CrtFiller keeps N, E and D and puts the filler slot in place of P to QP.
Bytes make_key_file(const Key& k, Variant v, const std::string& name = "key.bin") {
  // N's word count, 32 for a 1024-bit key, sets the import length of every slot, including those
  // whose own value is shorter.
  const uint32_t w = static_cast<uint32_t>((k.part[kf::kN].size() + 3) / 4);
  // One random slot is repeated for each component left out. Its word-count field is random as
  // well, so these files load only if the count in a filler slot is not relied on.
  const Bytes filler_slot = rng().bytes(ks::kSize);
  Bytes f;
  for (size_t s = 0; s < kf::kSlotCount; ++s) {
    // The comparisons with kD and kP depend on the slot order N, E, D, P to QP.
    bool filler = (v == Variant::NEX && s >= kf::kD) || (v == Variant::NXD && s == kf::kE) ||
                  (v == Variant::CrtFiller && s >= kf::kP);
    Bytes slot = filler ? filler_slot : make_slot(k.part[s], kf::import_len(s, w));
    f.insert(f.end(), slot.begin(), slot.end());
  }
  // The trailer starts as random bytes; the name and the marker are then written over its
  // beginning, each with its terminating zero, and the rest stays random.
  Bytes trailer = rng().bytes(kf::kTrailerSize);
  char marker[64];
  // Without E the marker has one argument fewer, so this form needs its own format string.
  if (v == Variant::NXD)
    std::snprintf(marker, sizeof marker, kf::kMarkerNoE, static_cast<int>(k.bits), kf::kBaseNXD);
  else
    std::snprintf(marker, sizeof marker, kf::kMarkerWithE, static_cast<int>(k.bits), k.e,
                  v == Variant::NEX ? kf::kBaseNEX : kf::kBaseNED);
  // Copying size() + 1 bytes takes the terminating zero along, and the marker starts directly
  // behind it.
  std::memcpy(trailer.data(), name.c_str(), name.size() + 1);
  std::memcpy(trailer.data() + name.size() + 1, marker, std::strlen(marker) + 1);
  f.insert(f.end(), trailer.begin(), trailer.end());
  EXPECT_EQ(f.size(), kf::kSize);
  return f;
}

// Holds N, E and D only, followed by random bytes up to the requested size. The two sizes in use,
// 1920 and 1696, have the same slots and differ in the length of that tail.
Bytes make_three_slot(const Key& k, size_t size) {
  Bytes f;
  for (size_t s = 0; s < 3; ++s) {
    // Here N and D each get a length from their own size, rounded up to four bytes, instead of one
    // derived from N for all slots: a D of 125 bytes is stored in 128.
    size_t n = s == kf::kE ? 4 : (k.part[s].size() + 3) / 4 * 4;
    Bytes slot = make_slot(k.part[s], n);
    f.insert(f.end(), slot.begin(), slot.end());
  }
  // size must be at least the three slots together; below that the unsigned subtraction would wrap
  // to a huge request.
  Bytes rest = rng().bytes(size - f.size());
  f.insert(f.end(), rest.begin(), rest.end());
  return f;
}

// A NED key file followed by random bytes, so loading it shows that the key is taken from the
// front and the rest does not disturb it.
Bytes make_package(const Key& k) {
  Bytes f = make_key_file(k, Variant::NED);
  Bytes rest = rng().bytes(kf::kKeyPackageSize - kf::kSize);
  f.insert(f.end(), rest.begin(), rest.end());
  return f;
}

// Each component as the first 4 x count bytes of its slot, most significant first.
std::string hex_of(const Bytes& be) {
  // Pads to whole four-byte words, so E = 01 00 01 is printed as the eight digits 00010001, while
  // a 128-byte N needs no padding.
  Bytes padded((be.size() + 3) / 4 * 4 - be.size(), 0);
  padded.insert(padded.end(), be.begin(), be.end());
  return krv::test::to_upper_hex(padded);
}

std::string make_text(const Key& k, const char* eol = "\n") {
  namespace kt = krv::rsa_key_txt;
  // The eight component lines come first and in slot order. The notice and the C array after them
  // are there to be left alone: a reader that went on past the eighth line would run into them.
  std::string t;
  for (size_t s = 0; s < kf::kSlotCount; ++s)
    t += std::string(kt::kLabels[s]) + " = " + hex_of(k.part[s]) + eol;
  const std::string rule(kt::kRuleLen, '#');
  t += "\n\n" + rule + kt::kNotice + rule + "\n\n";
  t += "\nunsigned char key_N[] = {\n0x00,};\n";
  t += "FILE : key.txt\n";
  return t;
}

Bytes bytes_text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Writes the bytes to a fresh file (k0, k1 and so on) and loads it, so no call can pick up an
// earlier fixture. A successful load also sets the key-format flag to suit the file, which later
// signatures depend on.
int load(mbedtls_rsa_context* c, const TempDir& dir, const Bytes& file) {
  static int serial = 0;
  std::string name = "k";
  name += std::to_string(serial++);
  std::string path = dir.file(name);
  krv::test::write_bytes(path, file);
  return krv_pq_load_rsa_key_file(c, path.c_str());
}

// ---- signing helpers -------------------------------------------------------------------------

Bytes digest_of(const std::string& msg) {
  return krv::test::sha256(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
}

// The signature buffer is returned even when signing fails, so a caller that cares has to pass
// ret. The path taken depends on the flag at the moment of the call, not on the file the context
// came from.
Bytes sign(mbedtls_rsa_context* c, const Bytes& hash, int* ret = nullptr) {
  Bytes sig(c->len);
  int r = rsa_pkcs1_sign(c, hash.data(), sig.data());
  if (ret) *ret = r;
  return sig;
}

// The library's own verification with a public context built from N and E alone.
bool library_verifies(const Key& k, const Bytes& hash, const Bytes& sig) {
  // Needs only N and E in the Key. The library's own init is used here too, so verifying between
  // two signatures does not reset the key-format flag.
  mbedtls_rsa_context pub;
  mbedtls_rsa_init(&pub, MBEDTLS_RSA_PKCS_V15, 0);
  // The conditions run in order and stop at the first failure. The length test has to come before
  // the verification, which reads pub.len bytes from sig whatever its size.
  bool ok = mbedtls_rsa_import_raw(&pub, k.part[kf::kN].data(), k.part[kf::kN].size(), nullptr, 0,
                                   nullptr, 0, nullptr, 0, k.part[kf::kE].data(),
                                   k.part[kf::kE].size()) == 0 &&
            mbedtls_rsa_complete(&pub) == 0 && sig.size() == pub.len &&
            mbedtls_rsa_pkcs1_verify(&pub, nullptr, nullptr, MBEDTLS_RSA_PUBLIC,
                                     MBEDTLS_MD_SHA256, 32, hash.data(), sig.data()) == 0;
  mbedtls_rsa_free(&pub);
  return ok;
}

// The library's signature over a whole-key context (CRT with blinding).
Bytes library_sign(const Key& k, const Bytes& hash) {
  // Blinding changes the intermediate numbers but not the result, and PKCS #1 v1.5 signatures
  // contain no random part, so these bytes can be compared directly with those of rsa_pkcs1_sign.
  mbedtls_rsa_context c;
  mbedtls_rsa_init(&c, MBEDTLS_RSA_PKCS_V15, 0);
  Mpi n(k.part[kf::kN]), p(k.part[kf::kP]), q(k.part[kf::kQ]), d(k.part[kf::kD]),
      e(k.part[kf::kE]);
  EXPECT_EQ(0, mbedtls_rsa_import(&c, &n, &p, &q, &d, &e));
  EXPECT_EQ(0, mbedtls_rsa_complete(&c));
  Bytes sig(c.len);
  EXPECT_EQ(0, mbedtls_rsa_pkcs1_sign(&c, mbedtls_ctr_drbg_random, &rng().drbg,
                                      MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_SHA256, 32, hash.data(),
                                      sig.data()));
  mbedtls_rsa_free(&c);
  return sig;
}

// OpenSSL's verification, from a public-key PEM written with the library.
bool openssl_verifies(const Key& k, const Bytes& hash, const Bytes& sig) {
  TempDir dir;
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  unsigned char pem[4096] = {};
  // mbedtls_pk_setup must succeed first, because it allocates the RSA context that mbedtls_pk_rsa
  // returns for the steps after it.
  bool ok = mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) == 0 &&
            mbedtls_rsa_import_raw(mbedtls_pk_rsa(pk), k.part[kf::kN].data(),
                                   k.part[kf::kN].size(), nullptr, 0, nullptr, 0, nullptr, 0,
                                   k.part[kf::kE].data(), k.part[kf::kE].size()) == 0 &&
            mbedtls_rsa_complete(mbedtls_pk_rsa(pk)) == 0 &&
            mbedtls_pk_write_pubkey_pem(&pk, pem, sizeof pem) == 0;
  mbedtls_pk_free(&pk);
  if (!ok) return false;
  krv::test::write_text(dir.file("pub.pem"), reinterpret_cast<const char*>(pem));
  krv::test::write_bytes(dir.file("dgst"), hash);
  krv::test::write_bytes(dir.file("sig"), sig);
  // The command names its files without a path, so it has to run inside the temporary directory
  // that holds them.
  auto r = krv::test::run_shell(
      "openssl pkeyutl -verify -pubin -inkey pub.pem -in dgst -sigfile sig -pkeyopt digest:sha256",
      dir.path());
  // Both the exit status and the message must agree, so a shell error or a missing openssl program
  // counts as not verified.
  return r.status == 0 && r.out.find("Signature Verified Successfully") != std::string::npos;
}

// T^D mod N computed directly, for comparison with the private operation.
Bytes plain_power(const Key& k, const Bytes& t) {
  Mpi x(t), d(k.part[kf::kD]), n(k.part[kf::kN]), y;
  // Passing null for the cached Montgomery value makes the library work it out for this call
  // alone, so nothing carries over between comparisons.
  EXPECT_EQ(0, mbedtls_mpi_exp_mod(&y, &x, &d, &n, nullptr));
  // Sized to N, so a small result keeps its leading zero bytes and lines up with the fixed-length
  // output of rsa_private.
  Bytes out(k.part[kf::kN].size());
  mbedtls_mpi_write_binary(&y, out.data(), out.size());
  return out;
}

Bytes random_below_n(const Key& k) {
  Bytes t = rng().bytes(k.part[kf::kN].size());
  // N is stored without leading zeros, so its first byte is at least 1; a first byte of 0
  // therefore puts t below N.
  t[0] = 0;
  return t;
}

// Compares values only: numbers with different limb counts can still be equal, which is why the
// tests check the limb count separately.
bool equals(const mbedtls_mpi* x, const Bytes& be) {
  Mpi y(be);
  return mbedtls_mpi_cmp_mpi(x, &y) == 0;
}

// ---- loading ---------------------------------------------------------------------------------

constexpr unsigned kAll = 0xFF;
constexpr unsigned kNE = 0x03;
constexpr unsigned kNED3 = 0x07;
// One bit for each slot: 0xFD is 1111 1101, everything except bit 1, which is E.
constexpr unsigned kNXD = 0xFD;

// Each form is built from the same key, loaded, compared component by component, put through both
// check modes and, if it has a genuine D, used to sign.
TEST(RsaKeyLoad, EveryFormLoadsItsComponents) {
  const Key& k = key1024();
  struct Case {
    const char* name;
    std::function<Bytes()> build;
    int flag;
    unsigned loaded;  // bit s: component s equals the key's
    bool crt_empty;   // P to QP not loaded at all
    int mode0, mode1;
    bool signs;
  } cases[] = {
      {"NED", [&] { return make_key_file(k, Variant::NED); }, 1, kAll, false, 0, 0, true},
      {"NEX", [&] { return make_key_file(k, Variant::NEX); }, 1, kNE, false, 1087, 0, false},
      {"NXD", [&] { return make_key_file(k, Variant::NXD); }, 1, kNXD, false, 1087, 0, true},
      {"key package", [&] { return make_package(k); }, 1, kAll, false, 0, 0, true},
      {"three slots 1920", [&] { return make_three_slot(k, kf::kThreeSlotSize); }, 1, kNED3, true,
       0, 0, true},
      {"three slots 1696", [&] { return make_three_slot(k, kf::kThreeSlotShortSize); }, 1, kNED3,
       true, 0, 0, true},
      {"text", [&] { return bytes_text(make_text(k)); }, 0, kAll, false, 0, 0, true},
      {"text CRLF", [&] { return bytes_text(make_text(k, "\r\n")); }, 0, kAll, false, 0, 0, true},
  };
  TempDir dir;
  const Bytes hash = digest_of("every form");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx ctx;
    // Starts from the opposite flag, so the test passes only if the load itself sets the right
    // one. It must come after the Ctx, whose constructor would overwrite it.
    g_nMX_RSA_keyFormat = 1 - c.flag;
    ASSERT_EQ(0, load(ctx.get(), dir, c.build()));
    EXPECT_EQ(c.flag, g_nMX_RSA_keyFormat);
    EXPECT_EQ(128u, ctx->len);
    for (size_t s = 0; s < kf::kSlotCount; ++s) {
      SCOPED_TRACE(krv::rsa_key_txt::kLabels[s]);
      // Slots outside the mask hold filler, so their value is not compared, though their limb
      // count still is.
      if (c.loaded & (1u << s)) {
        EXPECT_TRUE(equals(component(ctx.get(), s), k.part[s]));
      }
      // Limb counts follow the import lengths (binary) or the digit counts (text).
      size_t limbs = s == kf::kE ? 1 : (s == kf::kN || s == kf::kD) ? 16 : 8;
      // With 8-byte limbs a 1024-bit key has 16 for the 128 bytes of N and D, 8 for each 64-byte
      // CRT value and 1 for E. Components that were not loaded have none.
      EXPECT_EQ(c.crt_empty && s >= kf::kP ? 0 : limbs, component(ctx.get(), s)->n);
    }
    // The full check needs both E and D, so NEX and NXD end in 1087 there, while mode 1 accepts
    // every form in the table.
    EXPECT_EQ(c.mode0, krv_rsa_key_check(ctx.get(), 0));
    EXPECT_EQ(c.mode1, krv_rsa_key_check(ctx.get(), 1));
    if (c.signs) {
      int ret = -1;
      Bytes sig = sign(ctx.get(), hash, &ret);
      EXPECT_EQ(0, ret);
      EXPECT_TRUE(library_verifies(k, hash, sig));
    }
  }
}

TEST(RsaKeyLoad, RefusedFiles) {
  const Key& k = key1024();
  // Takes the file by value, so each case changes one count in its own copy. The counts 0 and 137
  // are refused at the two ends of the range.
  auto with_count = [](Bytes f, size_t slot, uint32_t count) {
    krv::store_le32(f, kf::slot_offset(slot) + ks::kWordCount, count);
    return f;
  };
  auto text_with_first_line = [&](size_t digits) {
    // "N = " and the line feed add 5 characters, so 1243 digits make a line of 1248. The inserted
    // line is read as N, and the genuine lines after it each move down by one component.
    std::string t = "N = " + std::string(digits, 'F') + "\n" + make_text(k);
    return bytes_text(t);
  };
  std::string short_text = make_text(k);
  // The first match is the P line, since DP comes later and the hexadecimal digits contain no P;
  // what stays is N, E and D.
  short_text.resize(short_text.find("P = "));
  struct Case {
    const char* name;
    Bytes file;
    int ret;
  } cases[] = {
      {"key file, N count 0", with_count(make_key_file(k, Variant::NED), kf::kN, 0),
       krv::kErrKeyFileWords},
      {"key file, N count 137", with_count(make_key_file(k, Variant::NED), kf::kN, 137),
       krv::kErrKeyFileWords},
      {"key package, N count 137", with_count(make_package(k), kf::kN, 137),
       krv::kErrKeyFileWords},
      {"three slots, N count 0", with_count(make_three_slot(k, 1920), kf::kN, 0),
       krv::kErrKeyFileWords},
      {"three slots, D count 137", with_count(make_three_slot(k, 1696), kf::kD, 137),
       krv::kErrKeyFileWords},
      {"text, line of 1248 with its end", text_with_first_line(1248 - 5),
       MBEDTLS_ERR_MPI_BUFFER_TOO_SMALL},
      {"text, line of 1300", text_with_first_line(1300), MBEDTLS_ERR_MPI_BUFFER_TOO_SMALL},
      {"text, three lines only", bytes_text(short_text), MBEDTLS_ERR_MPI_FILE_IO_ERROR},
      {"empty file", {}, MBEDTLS_ERR_MPI_FILE_IO_ERROR},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx ctx;
    EXPECT_EQ(c.ret, load(ctx.get(), dir, c.file));
  }

  // The largest line that fits: 1247 characters with its line end.
  Ctx fits;
  EXPECT_EQ(0, load(fits.get(), dir, text_with_first_line(1247 - 5)));
  // Two digits make one byte, so 1242 digits give 621 bytes, and since all of them are F no
  // leading byte is zero.
  EXPECT_EQ(1242u / 2, fits->len);

  // The reader stops at the first failing line; what was read stays, the rest is empty.
  Ctx partial;
  load(partial.get(), dir, bytes_text(short_text));
  EXPECT_TRUE(equals(&partial->D, k.part[kf::kD]));
  EXPECT_EQ(0u, partial->P.n);
  EXPECT_EQ(128u, partial->len);

  Ctx missing;
  EXPECT_EQ(-1, krv_pq_load_rsa_key_file(missing.get(), dir.file("absent").c_str()));
  // The constructors above left the flag at 0, so setting it to 1 makes an unwanted reset visible.
  g_nMX_RSA_keyFormat = 1;
  EXPECT_EQ(-1, krv_pq_load_rsa_key_file(missing.get(), nullptr));
  EXPECT_EQ(1, g_nMX_RSA_keyFormat);  // an absent path leaves the flag alone
}

// Key sets written by the tool's own generator read back as the formats say.
TEST(RsaKeyLoad, GeneratorFixturesReadBack) {
  const char* sets[] = {"rsa1024.k1", "rsa2048.k2", "rsa4096.k4", "efuse_wrap_2048.k2"};
  const Bytes hash = digest_of("fixtures");
  for (const char* set : sets) {
    SCOPED_TRACE(set);
    const std::string base = krv::test::data_path(set);
    // Drops the three characters of ".k1" and the like: rsa1024.k1 becomes rsa1024.txt. The binary
    // forms instead add a letter to the set name.
    const std::string txt = base.substr(0, base.size() - 3) + ".txt";
    // All four contexts exist before the first load, because each constructor resets the flag.
    Ctx ned, nex, nxd, text;
    ASSERT_EQ(0, krv_pq_load_rsa_key_file(nex.get(), (base + "e").c_str()));
    EXPECT_EQ(0, krv_rsa_key_check(nex.get(), 1));
    EXPECT_EQ(1087, krv_rsa_key_check(nex.get(), 0));
    ASSERT_EQ(0, krv_pq_load_rsa_key_file(nxd.get(), (base + "d").c_str()));
    EXPECT_EQ(1087, krv_rsa_key_check(nxd.get(), 0));
    ASSERT_EQ(0, krv_pq_load_rsa_key_file(text.get(), txt.c_str()));
    EXPECT_EQ(0, g_nMX_RSA_keyFormat);
    EXPECT_EQ(0, krv_rsa_key_check(text.get(), 0));
    // Has to run before the NED load below, which sets the flag to 1 and would send this signature
    // down the other path.
    Bytes by_crt = sign(text.get(), hash);
    ASSERT_EQ(0, krv_pq_load_rsa_key_file(ned.get(), (base + "a").c_str()));
    EXPECT_EQ(1, g_nMX_RSA_keyFormat);
    EXPECT_EQ(0, krv_rsa_key_check(ned.get(), 0));
    EXPECT_EQ(by_crt, sign(ned.get(), hash));
    for (mbedtls_rsa_context* c : {nex.get(), nxd.get(), text.get()}) {
      EXPECT_EQ(0, mbedtls_mpi_cmp_mpi(&c->N, &ned->N));
      EXPECT_EQ(ned->len, c->len);
    }
    EXPECT_EQ(0, mbedtls_mpi_cmp_mpi(&nxd->D, &ned->D));
    // Public half taken from the NEX file, so a successful verification also ties that file to the
    // private key in the text form.
    Key pub;
    pub.part[kf::kN] = mpi_be(&nex->N);
    pub.part[kf::kE] = mpi_be(&nex->E);
    EXPECT_TRUE(library_verifies(pub, hash, by_crt));
  }
}

// The line reader takes the run of hexadecimal digits at the end of each line and nothing else.
TEST(RsaKeyLoad, TextLineValues) {
  struct Case {
    const char* line;
    const char* hex;  // expected value, big-endian hex ("" for zero)
    size_t limbs;
  } cases[] = {
      {"N = 00FF\n", "FF", 1},
      {"whatever=abc\r\n", "0ABC", 1},
      {"0123456789ABCDEF0\n", "0123456789ABCDEF0", 2},  // 17 digits: two limbs
      {"N = \n", "", 1},
      {"\n", "", 1},
      {"N = 12 34\n", "34", 1},
      {"N = 12G\n", "", 1},
      {"N = 1\r\r\n", "", 1},  // only one CR is dropped
      {"N = 1234", "1234", 1},  // last line without its end
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string t = c.line;
    // A load needs eight lines, so a complete line gets seven more. The case without a line end
    // stays alone: its value is still stored in N, but the load then fails at the missing second
    // line.
    if (t.back() == '\n') {
      for (int i = 0; i < 7; ++i) t += "1\n";
    }
    Ctx ctx;
    int ret = load(ctx.get(), dir, bytes_text(t));
    EXPECT_EQ(t.back() == '\n' ? 0 : MBEDTLS_ERR_MPI_FILE_IO_ERROR, ret);
    Mpi want;
    if (*c.hex) mbedtls_mpi_read_string(&want, 16, c.hex);
    EXPECT_EQ(0, mbedtls_mpi_cmp_mpi(&ctx->N, &want));
    // An empty run of digits still gives one limb. 17 digits need 9 bytes and so a second 8-byte
    // limb.
    EXPECT_EQ(c.limbs, ctx->N.n);
  }
}

TEST(RsaKeyLoad, BlankFirstLineGivesZeroModulus) {
  TempDir dir;
  Ctx ctx;
  // The blank line is not skipped but read as N with the value zero, so the genuine N line becomes
  // E and so on down the list.
  std::string text = "\n";
  text += make_text(key1024());
  ASSERT_EQ(0, load(ctx.get(), dir, bytes_text(text)));
  EXPECT_EQ(0, mbedtls_mpi_cmp_int(&ctx->N, 0));
  EXPECT_EQ(0u, ctx->len);
  EXPECT_EQ(1118, krv_rsa_key_check(ctx.get(), 0));
}

// Zero bytes at either end of a component are part of its value: nothing is shifted or cut.
TEST(RsaKeyLoad, ZeroBytesStayInPlace) {
  Key k = key1024();
  // Clears the last two big-endian bytes, which are the first two in the slot. The key is no
  // longer genuine, so only the loading is tested with it.
  for (size_t s : {kf::kD, kf::kDP, kf::kDQ, kf::kQP}) {
    k.part[s].back() = 0;
    k.part[s][k.part[s].size() - 2] = 0;
  }
  TempDir dir;
  Ctx ctx;
  ASSERT_EQ(0, load(ctx.get(), dir, make_key_file(k, Variant::NED)));
  for (size_t s : {kf::kD, kf::kDP, kf::kDQ, kf::kQP}) {
    SCOPED_TRACE(krv::rsa_key_txt::kLabels[s]);
    EXPECT_TRUE(equals(component(ctx.get(), s), k.part[s]));
    // mbedtls_mpi_lsb gives the index of the lowest set bit; 16 or more means that both zero bytes
    // are still at the low end.
    EXPECT_GE(mbedtls_mpi_lsb(component(ctx.get(), s)), 16u);
  }

  // A genuine key whose D is much shorter than N keeps the full limb count and passes.
  const Key& sk = short_d1024();
  // A D more than 8 bytes shorter than N would fit in fewer than 16 limbs, so the case really
  // exercises the padding to N's length.
  ASSERT_LT(sk.part[kf::kD].size(), sk.part[kf::kN].size() - 8);
  Ctx short_d;
  ASSERT_EQ(0, load(short_d.get(), dir, make_key_file(sk, Variant::NED)));
  EXPECT_TRUE(equals(&short_d->D, sk.part[kf::kD]));
  EXPECT_EQ(0, krv_rsa_key_check(short_d.get(), 0));
  const Bytes hash = digest_of("short D");
  EXPECT_TRUE(library_verifies(sk, hash, sign(short_d.get(), hash)));
}

TEST(RsaKeyLoad, ReadBinaryLittleEndian) {
  // The limb count follows the number of bytes and not the value: 9 zero bytes give 2 limbs, 544
  // bytes give 68, and an empty input still gives 1.
  struct Case {
    Bytes le;
    size_t limbs;
  } cases[] = {
      {{}, 1},
      {{0x03, 0x00, 0x00}, 1},
      {{0x01, 0x00, 0x01, 0x00}, 1},
      {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 2},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0}, 2},
      {Bytes(128, 0xA5), 16},
      {Bytes(544, 0x5A), 68},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.le.size());
    Mpi x;
    ASSERT_EQ(0, mpi_read_binary_x(&x, c.le.data(), c.le.size()));
    EXPECT_EQ(c.limbs, x.m.n);
    Mpi want;
    ASSERT_EQ(0, mbedtls_mpi_read_binary_le(&want, c.le.data(), c.le.size()));
    EXPECT_EQ(0, mbedtls_mpi_cmp_mpi(&x, &want));
  }
}

// ---- the key-format flag and the private operation -------------------------------------------

TEST(RsaPrivate, TextAndBinaryFormsSignAlikeAndVerifyElsewhere) {
  const Key& k = key1024();
  const Bytes hash = digest_of("same signature");
  TempDir dir;
  Ctx text;
  ASSERT_EQ(0, load(text.get(), dir, bytes_text(make_text(k))));
  ASSERT_EQ(0, g_nMX_RSA_keyFormat);
  // Signed while the flag is 0, through P and Q; the NED load that follows switches to 1 and the
  // same digest is signed again by the other path.
  Bytes by_crt = sign(text.get(), hash);
  Ctx ned;
  ASSERT_EQ(0, load(ned.get(), dir, make_key_file(k, Variant::NED)));
  ASSERT_EQ(1, g_nMX_RSA_keyFormat);
  Bytes by_d = sign(ned.get(), hash);
  EXPECT_EQ(by_crt, by_d);
  EXPECT_EQ(library_sign(k, hash), by_d);
  EXPECT_TRUE(library_verifies(k, hash, by_d));
  EXPECT_TRUE(openssl_verifies(k, hash, by_d));
  Bytes other = by_d;
  // One flipped bit must be rejected, which shows that openssl_verifies can also say no.
  other[64] ^= 1;
  EXPECT_FALSE(openssl_verifies(k, hash, other));
}

// A key file whose CRT slots are filler signs correctly only while the flag is 1; whatever
// resets the flag (rsa_init or a text load, on any context) sends the next signature through
// the CRT slots.
TEST(RsaPrivate, FlagFollowsTheLastLoadAnywhere) {
  const Key& k = key1024();
  const Bytes hash = digest_of("filler CRT");
  TempDir dir;
  const Bytes filler_file = make_key_file(k, Variant::CrtFiller);
  const Bytes ned_file = make_key_file(k, Variant::NED);
  const Bytes text_file = bytes_text(make_text(k));
  struct Case {
    const char* name;
    std::function<void()> between;
    int flag;
  } cases[] = {
      {"nothing", [] {}, 1},
      {"rsa_init of another context", [] { Ctx other; }, 0},
      {"text load elsewhere", [&] { Ctx other; load(other.get(), dir, text_file); }, 0},
      {"binary load elsewhere", [&] { Ctx other; load(other.get(), dir, ned_file); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx ctx;
    ASSERT_EQ(0, load(ctx.get(), dir, filler_file));
    // Runs between load and signature without touching ctx, so any change in the outcome comes
    // through the process-wide flag.
    c.between();
    ASSERT_EQ(c.flag, g_nMX_RSA_keyFormat);
    int ret = 0;
    Bytes sig = sign(ctx.get(), hash, &ret);
    // Demands success with the flag at 1 and failure at 0. Random filler may give an error code or
    // merely a wrong signature, and either counts as failure.
    EXPECT_EQ(c.flag == 1, ret == 0 && library_verifies(k, hash, sig));
  }
}

// With the flag at 1 the result is T^D mod N whatever the CRT slots hold: genuine slots may be
// used for speed, anything inconsistent must not change the number.
TEST(RsaPrivate, BinaryKeysGiveThePlainPower) {
  const Key& k = key1024();
  // Changes one component in a copy of the key and leaves the others, so the file contradicts
  // itself in exactly one place.
  auto tweak = [&](size_t slot, std::function<void(Bytes&)> f) {
    Key t = k;
    f(t.part[slot]);
    return make_key_file(t, Variant::NED);
  };
  // Adding 2 keeps an odd number odd, so a test of parity alone would not notice the change.
  auto plus2 = [](Bytes& b) {
    Mpi x(b);
    mbedtls_mpi_add_int(&x, &x, 2);
    b = mpi_be(&x.m);
  };
  auto flip_low = [](Bytes& b) { b.back() ^= 0x10; };

  // P composite, with N, D, DP, DQ and QP built consistently around it: every cheap check holds,
  // but the CRT result is not T^D mod N, which the check with E must catch.
  Key composite = k;
  {
    // For a composite P, reducing D modulo P - 1 no longer preserves the power modulo P, because
    // that step rests on P being prime. Each value still satisfies the equations that link it to
    // the others.
    Mpi p, q, e, n, l, g, p1, q1, d, dp, dq, qp, one;
    mbedtls_mpi_lset(&one, 1);
    mbedtls_mpi_lset(&e, 0x10001);
    Mpi qk(k.part[kf::kQ]);
    mbedtls_mpi_copy(&q, &qk.m);
    for (;;) {
      mbedtls_mpi_fill_random(&p, 64, mbedtls_ctr_drbg_random, &rng().drbg);
      // Bit 511 fixes the length at 512 bits and bit 0 makes P odd.
      mbedtls_mpi_set_bit(&p, 511, 1);
      mbedtls_mpi_set_bit(&p, 0, 1);
      mbedtls_mpi_sub_int(&p1, &p, 1);
      mbedtls_mpi_sub_int(&q1, &q, 1);
      mbedtls_mpi_mul_mpi(&l, &p1, &q1);
      mbedtls_mpi_gcd(&g, &p1, &q1);
      // (P - 1)(Q - 1) divided by the greatest common divisor of the two is their least common
      // multiple, the modulus for D.
      mbedtls_mpi_div_mpi(&l, nullptr, &l, &g);
      // A non-zero result from the primality test means not prime, which is what is wanted here.
      // The draw is repeated as well if either inverse does not exist.
      if (mbedtls_mpi_is_prime_ext(&p, 10, mbedtls_ctr_drbg_random, &rng().drbg) != 0 &&
          mbedtls_mpi_inv_mod(&d, &e, &l) == 0 && mbedtls_mpi_inv_mod(&qp, &q, &p) == 0)
        break;
    }
    mbedtls_mpi_mul_mpi(&n, &p, &q);
    mbedtls_mpi_mod_mpi(&dp, &d, &p1);
    mbedtls_mpi_mod_mpi(&dq, &d, &q1);
    // Q and E stay as copied from k: the loop used k's own Q, and 0x10001 is the exponent k was
    // generated with.
    composite.part[kf::kN] = mpi_be(&n.m);
    composite.part[kf::kD] = mpi_be(&d.m);
    composite.part[kf::kP] = mpi_be(&p.m);
    composite.part[kf::kDP] = mpi_be(&dp.m);
    composite.part[kf::kDQ] = mpi_be(&dq.m);
    composite.part[kf::kQP] = mpi_be(&qp.m);
  }

  struct Case {
    const char* name;
    // The key whose N and D define the expected power. Tweaked files point to the untouched k,
    // since none of the changes affects N or D.
    const Key* key;
    Bytes file;
  } cases[] = {
      {"NED", &k, make_key_file(k, Variant::NED)},
      {"filler CRT slots", &k, make_key_file(k, Variant::CrtFiller)},
      {"NXD (filler E)", &k, make_key_file(k, Variant::NXD)},
      {"three slots", &k, make_three_slot(k, kf::kThreeSlotSize)},
      {"key package", &k, make_package(k)},
      {"short D", &short_d1024(), make_key_file(short_d1024(), Variant::NED)},
      {"P + 2", &k, tweak(kf::kP, plus2)},
      {"Q + 2", &k, tweak(kf::kQ, plus2)},
      {"DP + 2", &k, tweak(kf::kDP, plus2)},
      {"DQ changed", &k, tweak(kf::kDQ, flip_low)},
      {"QP changed", &k, tweak(kf::kQP, flip_low)},
      {"E + 2", &k, tweak(kf::kE, plus2)},
      {"composite P", &composite, make_key_file(composite, Variant::NED)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx ctx;
    ASSERT_EQ(0, load(ctx.get(), dir, c.file));
    ASSERT_EQ(1, g_nMX_RSA_keyFormat);
    // Several numbers go through one context, so repeated use of the same loaded key is covered
    // too.
    for (int i = 0; i < 3; ++i) {
      Bytes t = random_below_n(*c.key);
      Bytes out(ctx->len);
      ASSERT_EQ(0, rsa_private(ctx.get(), t.data(), out.data()));
      EXPECT_EQ(plain_power(*c.key, t), out);
    }
  }
}

// A context re-initialised and loaded with another key signs with the new key.
TEST(RsaPrivate, ReusedContextFollowsItsNewKey) {
  const Key& a = key1024();
  const Key& b = short_d1024();
  const Bytes hash = digest_of("reuse");
  TempDir dir;
  // A bare context instead of Ctx, because it has to be freed and initialised again at the same
  // address.
  mbedtls_rsa_context c;
  rsa_init(&c, MBEDTLS_RSA_PKCS_V15, 0);
  ASSERT_EQ(0, load(&c, dir, make_key_file(a, Variant::NED)));
  EXPECT_TRUE(library_verifies(a, hash, sign(&c, hash)));
  mbedtls_rsa_free(&c);
  // Same address, other numbers: anything remembered about the first key by the context's address
  // alone would show up in the second signature.
  rsa_init(&c, MBEDTLS_RSA_PKCS_V15, 0);
  ASSERT_EQ(0, load(&c, dir, make_key_file(b, Variant::NED)));
  EXPECT_TRUE(library_verifies(b, hash, sign(&c, hash)));
  mbedtls_rsa_free(&c);
}

TEST(RsaPrivate, Failures) {
  const Key& k = key1024();
  TempDir dir;
  const Bytes n = k.part[kf::kN];
  Bytes n_minus_1 = n;
  // N is odd, so its last byte is at least 1 and the subtraction needs no borrow.
  n_minus_1.back() -= 1;  // N is odd
  Key even = k;
  // Clearing the lowest bit makes N even, which the library's modular exponentiation refuses.
  even.part[kf::kN].back() &= 0xFE;
  struct Case {
    const char* name;
    Bytes file;
    int flag;  // forced after the load
    Bytes input;
    // A library failure is added to a base code: MBEDTLS_ERR_MPI_BAD_INPUT_DATA is -0x0004, so the
    // private operation gives -0x4304 and the public one -0x4284. An input that is not below N
    // gets -0x4080 from both.
    int priv, pub;
  } cases[] = {
      {"T = N, flag 1", make_key_file(k, Variant::NED), 1, n, -0x4080, -0x4080},
      {"T = N, flag 0", make_key_file(k, Variant::NED), 0, n, -0x4080, -0x4080},
      {"T = N - 1", make_key_file(k, Variant::NED), 1, n_minus_1, 0, 0},
      {"flag 0 without P and Q", make_three_slot(k, kf::kThreeSlotSize), 0, random_below_n(k),
       -0x4300 + MBEDTLS_ERR_MPI_BAD_INPUT_DATA, 0},
      {"even N", make_key_file(even, Variant::NED), 1, random_below_n(k),
       -0x4300 + MBEDTLS_ERR_MPI_BAD_INPUT_DATA, -0x4280 + MBEDTLS_ERR_MPI_BAD_INPUT_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx ctx;
    ASSERT_EQ(0, load(ctx.get(), dir, c.file));
    // Must follow the load, which sets the flag itself. This is how a binary key without P and Q
    // is forced onto the CRT path.
    g_nMX_RSA_keyFormat = c.flag;
    Bytes out(ctx->len);
    EXPECT_EQ(c.priv, rsa_private(ctx.get(), c.input.data(), out.data()));
    EXPECT_EQ(c.pub, rsa_public(ctx.get(), c.input.data(), out.data()));
  }
  Ctx ctx;
  ASSERT_EQ(0, load(ctx.get(), dir, make_key_file(k, Variant::NED)));
  Bytes sig(ctx->len);
  EXPECT_EQ(-0x4080, rsa_private(nullptr, sig.data(), sig.data()));
  // The encoding takes 3 fixed bytes, at least 8 of padding, 19 of DigestInfo prefix and 32 of
  // digest, 62 in all, so 61 is the longest length that is too short.
  ctx->len = 61;  // too short for the DigestInfo encoding
  EXPECT_EQ(-0x4080, rsa_pkcs1_sign(ctx.get(), digest_of("x").data(), sig.data()));
}

// ---- key checks ------------------------------------------------------------------------------

TEST(RsaKeyCheck, ModesAndCodes) {
  const Key& k = key1024();
  TempDir dir;
  const Bytes ned = make_key_file(k, Variant::NED);
  const Bytes text = bytes_text(make_text(k));
  using Mutate = std::function<void(mbedtls_rsa_context*)>;
  // Changes only the number of limbs, so a failing code here comes from a length check and not
  // from the arithmetic.
  auto grown = [](size_t slot) -> Mutate {
    return [slot](mbedtls_rsa_context* c) {
      mbedtls_mpi* x = component(c, slot);
      mbedtls_mpi_grow(x, x->n + 1);  // same value, one limb more
    };
  };
  struct Case {
    const char* name;
    const Bytes* file;
    Mutate mutate;
    // Expected codes for modes 0, 1, 2 and 5. Lengthened CRT values are reported in mode 0 for the
    // text form but not for the binary form, and mode 5 accepts every case in the table.
    int m0, m1, m2, m5;
  } cases[] = {
      {"NED", &ned, nullptr, 0, 0, 0, 0},
      {"text", &text, nullptr, 0, 0, 0, 0},
      {"N one limb longer", &ned, grown(kf::kN), 1118, 1101, 1101, 0},
      {"E two limbs", &ned, grown(kf::kE), 1122, 1165, 0, 0},
      {"D one limb longer", &ned, grown(kf::kD), 1126, 0, 1177, 0},
      {"D wrong", &ned, [](mbedtls_rsa_context* c) { mbedtls_mpi_add_int(&c->D, &c->D, 2); },
       1087, 0, 0, 0},
      {"text, P longer", &text, grown(kf::kP), 1138, 0, 0, 0},
      {"text, Q longer", &text, grown(kf::kQ), 1142, 0, 0, 0},
      {"text, DP longer", &text, grown(kf::kDP), 1146, 0, 0, 0},
      {"text, DQ longer", &text, grown(kf::kDQ), 1150, 0, 0, 0},
      {"text, QP longer", &text, grown(kf::kQP), 1154, 0, 0, 0},
      {"binary, QP longer", &ned, grown(kf::kQP), 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx ctx;
    ASSERT_EQ(0, load(ctx.get(), dir, *c.file));
    // Applied after the load and directly to the numbers, so the flag still matches the form of
    // the file.
    if (c.mutate) c.mutate(ctx.get());
    // The flag is process-wide: every check runs right after its own load.
    EXPECT_EQ(c.m0, krv_rsa_key_check(ctx.get(), 0));
    EXPECT_EQ(c.m1, krv_rsa_key_check(ctx.get(), 1));
    EXPECT_EQ(c.m2, krv_rsa_key_check(ctx.get(), 2));
    EXPECT_EQ(c.m5, krv_rsa_key_check(ctx.get(), 5));
  }
  // Without a context the answer is 1101 for every mode tried, including 5, which reports nothing
  // in the table above.
  for (int mode : {0, 1, 2, 5, -1}) EXPECT_EQ(1101, krv_rsa_key_check(nullptr, mode));
}

TEST(RsaKeyCheck, SelfTest) {
  const Key& k = key1024();
  TempDir dir;
  EXPECT_EQ(1054, krv_rsa_key_verify(nullptr));
  Ctx empty;
  EXPECT_EQ(1061, krv_rsa_key_verify(empty.get()));  // no N and length 0 agree; E is missing
  struct Case {
    const char* name;
    size_t slot;
    int code;
  } cases[] = {{"N", kf::kN, 1054}, {"E", kf::kE, 1061}, {"D", kf::kD, 1065}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx ctx;
    ASSERT_EQ(0, load(ctx.get(), dir, make_key_file(k, Variant::NED)));
    // One extra limb leaves the value alone but breaks the agreement between the limb count and
    // the key length, and the code names the component at fault.
    mbedtls_mpi_grow(component(ctx.get(), c.slot), component(ctx.get(), c.slot)->n + 1);
    EXPECT_EQ(c.code, krv_rsa_key_verify(ctx.get()));
  }

  // A key length whose blocks do not tile the 512-byte test buffer fails without reaching past
  // it: a genuine 1088-bit key (136 bytes) from a text file.
  const Key odd = generate_key(1088, 3);
  Ctx ctx;
  ASSERT_EQ(0, load(ctx.get(), dir, bytes_text(make_text(odd))));
  // 128-byte blocks fill 512 bytes exactly four times. With 136, three blocks end at 408 and a
  // fourth would reach 544, past the end of the buffer.
  ASSERT_EQ(136u, ctx->len);
  EXPECT_EQ(1087, krv_rsa_key_verify(ctx.get()));
}

}  // namespace
