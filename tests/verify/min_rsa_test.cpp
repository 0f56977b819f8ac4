// The compact verifier against the cryptographic library and the openssl command line: the
// keys come from openssl (the 4096-bit one from the fixtures), the signatures from both, the
// reference arithmetic from the library's bignums.
#include "verify/min_rsa.h"

#include <gtest/gtest.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "keys/key_record.h"
#include "keys/rsa_key.h"
#include "support/test_support.h"

namespace {

using krv::test::run_shell;
using krv::test::TempDir;
using Bytes = std::vector<uint8_t>;

// Stands in for an entropy source with a fixed byte sequence (3, 32, 61, ...), so the generator
// gives the same stream on each run. The zero returned means success to the library. The
// signatures do not depend on these bytes, as PKCS#1 v1.5 signing uses random numbers just for
// blinding.
int fixed_entropy(void*, unsigned char* out, size_t len) {
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<unsigned char>(i * 29 + 3);
  return 0;
}

// Frees the number when the scope ends, including when an ASSERT returns early. Copying is deleted
// because a copied mbedtls_mpi would share its limb pointer and free it twice.
struct Mpi {
  mbedtls_mpi v;
  Mpi() { mbedtls_mpi_init(&v); }
  ~Mpi() { mbedtls_mpi_free(&v); }
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
};

// Big-endian with leading zeros up to `bytes`, so results can be compared byte for byte with the
// verifier's buffers. A number too large for the width is recorded as a test failure.
Bytes mpi_be(const mbedtls_mpi& x, size_t bytes) {
  Bytes out(bytes);
  EXPECT_EQ(mbedtls_mpi_write_binary(&x, out.data(), bytes), 0);
  return out;
}

// A key pair made by openssl, loaded into the library, and its public half in Montgomery form
// with rr and n0inv computed here from N.
struct TestKey {
  // Size and exponent together identify a key in MinRsa::key.
  unsigned bits = 0;
  uint32_t e = 0;
  // The path of the PEM file, not its text; it goes into the openssl command lines.
  std::string pem;
  // Holds memory of the library that this struct does not free itself: TearDownTestSuite does so
  // before deleting the key.
  mbedtls_pk_context pk;
  Bytes pub;  // 1036 bytes

  mbedtls_rsa_context* rsa() { return mbedtls_pk_rsa(pk); }
  size_t bytes() const { return bits / 8; }
};

// Works from the library's key alone, so its result can serve as the reference for the key record
// that the key-blob builder makes. `bits` must be the true modulus size, since it sets both R and
// the stored length.
Bytes make_pub_key(mbedtls_rsa_context* rsa, unsigned bits) {
  Mpi n, e, rr, r32, inv;
  EXPECT_EQ(mbedtls_rsa_export(rsa, &n.v, nullptr, nullptr, nullptr, &e.v), 0);
  // rr is R squared mod N with R = 2^bits: 1 is shifted left by 2 * bits, by 2048 for a 1024-bit
  // key, and then reduced.
  EXPECT_EQ(mbedtls_mpi_lset(&rr.v, 1), 0);
  EXPECT_EQ(mbedtls_mpi_shift_l(&rr.v, 2 * bits), 0);
  EXPECT_EQ(mbedtls_mpi_mod_mpi(&rr.v, &rr.v, &n.v), 0);
  // The inverse of N modulo 2^32. It exists because an RSA modulus is odd.
  EXPECT_EQ(mbedtls_mpi_lset(&r32.v, 1), 0);
  EXPECT_EQ(mbedtls_mpi_shift_l(&r32.v, 32), 0);
  EXPECT_EQ(mbedtls_mpi_inv_mod(&inv.v, &n.v, &r32.v), 0);

  // Zero-filled, so for keys under 4096 bits the unused upper parts of the N and rr areas are
  // zero. The comparison of whole records with the key blob relies on that.
  Bytes pub(rsa_pub_key::kSize, 0);
  const size_t bytes = bits / 8;
  EXPECT_EQ(mbedtls_mpi_write_binary_le(&n.v, pub.data() + rsa_pub_key::kN, bytes), 0);
  EXPECT_EQ(mbedtls_mpi_write_binary_le(&rr.v, pub.data() + rsa_pub_key::kRR, bytes), 0);
  uint8_t word[4];
  EXPECT_EQ(mbedtls_mpi_write_binary_le(&e.v, word, 4), 0);
  krv::store_le32(pub, rsa_pub_key::kE, krv::load_le32(word, 0));
  EXPECT_EQ(mbedtls_mpi_write_binary_le(&inv.v, word, 4), 0);
  // Stores the negated inverse, so that N * n0inv is -1 modulo 2^32, which lets a Montgomery step
  // cancel the lowest word. If N ended in the word 5, the inverse would be 0xCCCCCCCD and the
  // stored value 0x33333333, and 5 * 0x33333333 = 0xFFFFFFFF.
  krv::store_le32(pub, rsa_pub_key::kN0inv, 0u - krv::load_le32(word, 0));
  // The length counts 32-bit words: 2048 bits are 256 bytes, so 64.
  krv::store_le32(pub, rsa_pub_key::kLen, static_cast<uint32_t>(bytes / 4));
  return pub;
}

// Holds the directory, random generator and keys as statics, so the tests of the suite share them.
// Tests reach a key through key(), sign with lib_sign or raw_sign, and hand its public record to
// verify.
class MinRsa : public ::testing::Test {
 protected:
  // The directory must exist before key() has openssl write a PEM file into it, and the generator
  // must be seeded before the first signature.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    mbedtls_ctr_drbg_init(&drbg_);
    ASSERT_EQ(mbedtls_ctr_drbg_seed(&drbg_, fixed_entropy, nullptr, nullptr, 0), 0);
  }

  static void TearDownTestSuite() {
    for (TestKey* k : keys_) {
      mbedtls_pk_free(&k->pk);
      delete k;
    }
    // Leaves no dangling pointers behind in case the suite is set up again in the same process.
    keys_.clear();
    mbedtls_ctr_drbg_free(&drbg_);
    delete dir_;
    dir_ = nullptr;
  }

  // Keys are made on first use and kept for the suite: a 4096-bit one takes a while.
  static TestKey& key(unsigned bits, uint32_t e = 0x10001) {
    for (TestKey* k : keys_)
      if (k->bits == bits && k->e == e) return *k;
    auto* k = new TestKey;
    // Registered before it is loaded, so that TearDownTestSuite frees it even when the type check
    // below throws.
    keys_.push_back(k);
    k->bits = bits;
    k->e = e;
    mbedtls_pk_init(&k->pk);
    if (bits == 4096 && e == 0x10001) {
      // Making a 4096-bit key takes seconds; the committed fixture is one.
      k->pem = krv::test::data_path("rsa4096.k4a.pem");
    } else {
      k->pem = dir_->file("key" + std::to_string(bits) + "_" + std::to_string(e) + ".pem");
      // The redirection puts openssl's error text into r.out, which the expectation below prints.
      auto r = run_shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" +
                         std::to_string(bits) + " -pkeyopt rsa_keygen_pubexp:" +
                         std::to_string(e) + " -out " + k->pem + " 2>&1");
      EXPECT_EQ(r.status, 0) << r.out;
    }
    EXPECT_EQ(mbedtls_pk_parse_keyfile(&k->pk, k->pem.c_str(), nullptr), 0);
    // Throws instead of recording a failure, because mbedtls_pk_rsa on another key type would hand
    // out a context of the wrong kind.
    if (mbedtls_pk_get_type(&k->pk) != MBEDTLS_PK_RSA) throw std::runtime_error("no RSA key");
    EXPECT_EQ(mbedtls_rsa_get_len(k->rsa()), bits / 8);
    k->pub = make_pub_key(k->rsa(), bits);
    return *k;
  }

  static Bytes digest_of(const std::string& text) {
    return krv::test::sha256(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

  // Pads and signs in one call. The digest must have 32 bytes, the length passed to the library.
  static Bytes lib_sign(TestKey& k, const Bytes& digest) {
    Bytes sig(k.bytes());
    EXPECT_EQ(mbedtls_rsa_pkcs1_sign(k.rsa(), mbedtls_ctr_drbg_random, &drbg_, MBEDTLS_RSA_PRIVATE,
                                     MBEDTLS_MD_SHA256, 32, digest.data(), sig.data()),
              0);
    return sig;
  }

  // The private-key operation on a block of our own making.
  static Bytes raw_sign(TestKey& k, const Bytes& block) {
    // The block must be as long as the modulus and, read as a big-endian number, smaller than it;
    // otherwise the library refuses the operation.
    Bytes sig(k.bytes());
    EXPECT_EQ(mbedtls_rsa_private(k.rsa(), mbedtls_ctr_drbg_random, &drbg_, block.data(),
                                  sig.data()),
              0);
    return sig;
  }

  // Supplies a work area of the full kWorkWords, left uninitialised. The result is 1 for an
  // accepted signature and 0 for a refused one.
  static int verify(const Bytes& pub, const Bytes& sig, const Bytes& digest) {
    uint32_t work[min_rsa::kWorkWords];
    return rsa_verify(pub, sig, digest, work);
  }

  static TempDir* dir_;
  static mbedtls_ctr_drbg_context drbg_;
  static std::vector<TestKey*> keys_;
};

TempDir* MinRsa::dir_ = nullptr;
mbedtls_ctr_drbg_context MinRsa::drbg_;
std::vector<TestKey*> MinRsa::keys_;

// The PKCS#1 v1.5 block of a SHA-256 digest for a modulus of `bytes` bytes.
Bytes pkcs1_block(size_t bytes, const Bytes& digest) {
  static const uint8_t tail[] = {0x00, 0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48,
                                 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // Starts as all 0xFF, so the parts written afterwards leave the padding run between them. For
  // 128 bytes: 2 lead bytes, 0xFF at 2 to 75, the 20-byte tail at 76 to 95 and the digest at 96 to
  // 127.
  Bytes block(bytes, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  std::memcpy(block.data() + bytes - 52, tail, sizeof tail);
  std::memcpy(block.data() + bytes - 32, digest.data(), 32);
  return block;
}

TEST_F(MinRsa, VerifiesSignaturesOfTheLibraryAndOfOpenssl) {
  const std::string message = "second stage boot loader";
  const std::string msg_path = dir_->file("message.bin");
  krv::test::write_text(msg_path, message);
  const Bytes digest = digest_of(message);
  const struct {
    unsigned bits;
    uint32_t e;
  } sizes[] = {{1024, 0x10001}, {2048, 0x10001}, {4096, 0x10001}, {1024, 3}, {1024, 0x1374B}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.bits) + " bits, e = " + std::to_string(size.e));
    TestKey* k = &key(size.bits, size.e);
    const Bytes lib_sig = lib_sign(*k, digest);
    const std::string sig_path = dir_->file("message.sig");
    auto r = run_shell("openssl dgst -sha256 -sign " + k->pem + " -out " + sig_path + " " +
                       msg_path + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    const Bytes ossl_sig = krv::test::read_bytes(sig_path);
    // PKCS#1 v1.5 signatures are deterministic: two signers, one signature.
    EXPECT_EQ(ossl_sig, lib_sig);
    // The library confirms openssl's signature first, so a failure of the next two checks points
    // to the compact verifier.
    EXPECT_EQ(mbedtls_rsa_pkcs1_verify(k->rsa(), nullptr, nullptr, MBEDTLS_RSA_PUBLIC,
                                       MBEDTLS_MD_SHA256, 32, digest.data(), ossl_sig.data()),
              0);
    EXPECT_EQ(verify(k->pub, lib_sig, digest), 1);
    EXPECT_EQ(verify(k->pub, ossl_sig, digest), 1);
    // The same signature with another message's digest must be refused, so a verifier that always
    // accepts cannot pass.
    EXPECT_EQ(verify(k->pub, lib_sig, digest_of(message + ".")), 0);
  }
}

// The tool's own signer with a binary key file, checked against the Montgomery-form key that
// the v3 key-blob builder makes from the same file.
TEST_F(MinRsa, VerifiesOurSignerWithTheKeyBlobOfItsKeyFile) {
  const Bytes digest = digest_of("key file");
  for (const char* name : {"rsa1024.k1a", "rsa2048.k2a", "rsa4096.k4a"}) {
    SCOPED_TRACE(name);
    const std::string path = krv::test::data_path(name);
    mbedtls_rsa_context ctx;
    rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0);
    ASSERT_EQ(krv_pq_load_rsa_key_file(&ctx, path.c_str()), 0);
    const unsigned bits = static_cast<unsigned>(ctx.len * 8);
    Bytes sig(ctx.len);
    ASSERT_EQ(rsa_pkcs1_sign(&ctx, digest.data(), sig.data()), 0);

    Bytes blob(key_blob::kBufferSize, 0);
    Bytes record(key_hdr::kSize, 0);
    krv::key_hdr_prepare(record);
    // On success the builder returns the size of the blob it wrote.
    ASSERT_EQ(krv_create_key_from_file_x(0, path.c_str(), blob, record, 0),
              static_cast<int>(key_blob::kV3Size));
    const Bytes pub(blob.begin() + key_blob::kV3DataN,
                    blob.begin() + key_blob::kV3DataN + rsa_pub_key::kSize);
    // Compares the whole record: N, rr, e, n0inv, the length and the unused bytes.
    EXPECT_EQ(pub, make_pub_key(&ctx, bits));
    EXPECT_EQ(verify(pub, sig, digest), 1);
    Bytes bad = sig;
    bad[ctx.len / 2] ^= 0x10;
    EXPECT_EQ(verify(pub, bad, digest), 0);
    mbedtls_rsa_free(&ctx);
  }
}

TEST_F(MinRsa, AnyChangedByteOfSignatureOrDigestFails) {
  for (unsigned bits : {1024u, 2048u, 4096u}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    TestKey& k = key(bits);
    const Bytes digest = digest_of("payload " + std::to_string(bits));
    const Bytes sig = lib_sign(k, digest);
    // The unchanged pair must pass first, or the refusals below would prove nothing.
    ASSERT_EQ(verify(k.pub, sig, digest), 1);
    for (size_t i = 0; i < sig.size(); ++i) {
      Bytes bad = sig;
      // One bit is flipped per byte and its position moves along: bit 0 in byte 0, bit 1 in byte
      // 9, bit 7 in byte 15.
      bad[i] ^= static_cast<uint8_t>(1u << (i % 8));
      ASSERT_EQ(verify(k.pub, bad, digest), 0) << "signature byte " << i;
    }
    for (size_t i = 0; i < digest.size(); ++i) {
      Bytes bad = digest;
      bad[i] ^= 0x80;
      ASSERT_EQ(verify(k.pub, sig, bad), 0) << "digest byte " << i;
    }
  }
}

TEST_F(MinRsa, PaddingMustBeExact) {
  TestKey& k = key(1024);
  const size_t bytes = k.bytes();
  const size_t ff_end = bytes - 52;  // first byte after the 0xFF run
  const Bytes digest = digest_of("padding");
  const Bytes good = pkcs1_block(bytes, digest);
  ASSERT_EQ(verify(k.pub, raw_sign(k, good), digest), 1);
  // Equal signatures show that pkcs1_block builds the very block the library signs, so each case
  // below differs from a valid block just by its own change.
  ASSERT_EQ(raw_sign(k, good), lib_sign(k, digest));

  struct Case {
    const char* name;
    size_t index;
    uint8_t value;
  };
  // Each row replaces one byte. With 128 bytes ff_end is 76, so the middle row changes index 44,
  // well inside the run. A lead byte of 1 still leaves the block below a 1024-bit modulus, whose
  // top byte is at least 0x80, so raw_sign accepts it.
  const Case cases[] = {
      {"block type 2", 1, 0x02},
      {"block type 0", 1, 0x00},
      {"nonzero lead byte", 0, 0x01},
      {"first 0xFF replaced by 0", 2, 0x00},
      {"middle 0xFF replaced", bytes / 2 - 20, 0xFE},
      {"last 0xFF replaced by 0, a shorter run", ff_end - 1, 0x00},
      {"separator set", ff_end, 0xFF},
      {"DigestInfo length", ff_end + 2, 0x21},
      {"hash algorithm identifier", ff_end + 17, 0x02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes block = good;
    // Makes sure that the row really changes the block.
    ASSERT_NE(block[c.index], c.value);
    block[c.index] = c.value;
    EXPECT_EQ(verify(k.pub, raw_sign(k, block), digest), 0);
  }
  // Covers the 96 bytes in front of the digest, so a check that looks at just part of the padding
  // would be caught.
  for (size_t i = 0; i < bytes - 32; ++i) {
    Bytes block = good;
    block[i] ^= 0x01;
    ASSERT_EQ(verify(k.pub, raw_sign(k, block), digest), 0) << "block byte " << i;
  }
}

TEST_F(MinRsa, ModPowMatchesPlainExponentiationAndIsBelowN) {
  // Besides usual public exponents the list has the edges of the bit loop: 0, 1, 2 and a value
  // with each of its 32 bits set.
  const uint32_t exponents[] = {3, 0x10001, 0x1374B, 0, 1, 2, 0xFFFFFFFF};
  for (unsigned bits : {1024u, 2048u, 4096u}) {
    TestKey& k = key(bits);
    const size_t bytes = k.bytes();
    Mpi n;
    ASSERT_EQ(mbedtls_rsa_export(k.rsa(), &n.v, nullptr, nullptr, nullptr, nullptr), 0);
    const Bytes n_be = mpi_be(n.v, bytes);

    std::vector<std::pair<std::string, Bytes>> inputs;
    auto offset_from_n = [&](int delta) {
      Mpi x;
      EXPECT_EQ(mbedtls_mpi_add_int(&x.v, &n.v, delta), 0);
      return mpi_be(x.v, bytes);
    };
    inputs.push_back({"0", Bytes(bytes, 0)});
    Bytes one(bytes, 0);
    one[bytes - 1] = 1;
    inputs.push_back({"1", one});
    inputs.push_back({"n - 1", offset_from_n(-1)});
    Bytes random = krv::test::pattern_bytes(bytes, bits);
    // A top byte one less than that of N puts the number below N whatever the other bytes are: if
    // N starts with C5, the input starts with C4.
    random[0] = static_cast<uint8_t>(n_be[0] - 1);
    inputs.push_back({"below n", random});
    inputs.push_back({"n", n_be});
    inputs.push_back({"n + 1", offset_from_n(1)});
    inputs.push_back({"all ones", Bytes(bytes, 0xFF)});

    for (uint32_t e : exponents) {
      // Changes the exponent in a copy. N, rr and n0inv do not depend on e, so the record stays
      // consistent.
      Bytes pub = k.pub;
      krv::store_le32(pub, rsa_pub_key::kE, e);
      Mpi big_e;
      ASSERT_EQ(mbedtls_mpi_lset(&big_e.v, 0), 0);
      // Sets the exponent bit by bit because mbedtls_mpi_lset takes a signed number, whose width
      // depends on the platform; 0xFFFFFFFF could turn into -1.
      for (int bit = 0; bit < 32; ++bit)
        ASSERT_EQ(mbedtls_mpi_set_bit(&big_e.v, bit, (e >> bit) & 1), 0);
      for (const auto& [name, x] : inputs) {
        SCOPED_TRACE(std::to_string(bits) + " bits, e = " + std::to_string(e) + ", x = " + name);
        Mpi mx, expected;
        ASSERT_EQ(mbedtls_mpi_read_binary(&mx.v, x.data(), x.size()), 0);
        ASSERT_EQ(mbedtls_mpi_exp_mod(&expected.v, &mx.v, &big_e.v, &n.v, nullptr), 0);
        // mod_pow_F4 works in place, so it gets a copy and the input stays intact for the next
        // exponent.
        Bytes got = x;
        uint32_t work[min_rsa::kWorkWords];
        mod_pow_F4(pub, got, work);
        EXPECT_EQ(got, mpi_be(expected.v, bytes));
        // For big-endian numbers of equal length memcmp orders by value. The result must be fully
        // reduced: input n with exponent 1 has to give 0, not n.
        EXPECT_LT(std::memcmp(got.data(), n_be.data(), bytes), 0);
      }
    }
  }
}

TEST_F(MinRsa, UnsupportedWordCountFailsAndLeavesTheNumberAlone) {
  TestKey& k = key(2048);
  const Bytes digest = digest_of("word count");
  const Bytes sig = lib_sign(k, digest);
  // Values next to the supported 32, 64 and 128 words, some further off, and one whose byte count
  // does not fit in 32 bits.
  for (uint32_t len : {0u, 1u, 16u, 31u, 33u, 63u, 65u, 96u, 127u, 129u, 256u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(len);
    Bytes pub = k.pub;
    krv::store_le32(pub, rsa_pub_key::kLen, len);
    EXPECT_EQ(verify(pub, sig, digest), 0);
    // An unchanged buffer is how the test sees that the exponentiation was refused.
    Bytes x = sig;
    uint32_t work[min_rsa::kWorkWords];
    mod_pow_F4(pub, x, work);
    EXPECT_EQ(x, sig);
  }
}

TEST_F(MinRsa, ShortBuffersAndMalformedKeysAreRejected) {
  TestKey& k = key(2048);
  const Bytes digest = digest_of("buffers");
  const Bytes sig = lib_sign(k, digest);
  uint32_t work[min_rsa::kWorkWords];
  const std::span<const uint8_t> pub(k.pub);
  ASSERT_EQ(rsa_verify(pub, sig, digest, work), 1);
  // Only what the key's length asks for is read: a longer signature buffer is fine.
  Bytes longer = sig;
  longer.push_back(0xAA);
  EXPECT_EQ(rsa_verify(pub, longer, digest, work), 1);

  // From here each buffer in turn is one element too short. The work area needs three numbers of
  // the modulus size: 3 * 64 = 192 words for 2048 bits, so 191 fail and 192 pass.
  EXPECT_EQ(rsa_verify(pub.first(rsa_pub_key::kSize - 1), sig, digest, work), 0);
  EXPECT_EQ(rsa_verify(pub, std::span(sig).first(sig.size() - 1), digest, work), 0);
  EXPECT_EQ(rsa_verify(pub, sig, std::span(digest).first(31), work), 0);
  EXPECT_EQ(rsa_verify(pub, sig, digest, std::span(work).first(3 * 64 - 1)), 0);
  EXPECT_EQ(rsa_verify(pub, sig, digest, std::span(work).first(3 * 64)), 1);

  Bytes x = sig;
  mod_pow_F4(pub, std::span(x).first(x.size() - 1), work);
  EXPECT_EQ(x, sig);
  mod_pow_F4(pub, x, std::span(work).first(3 * 64 - 1));
  EXPECT_EQ(x, sig);

  // Keys whose fields do not belong together must end in a rejection, never in a loop.
  struct Case {
    const char* name;
    size_t offset;
    size_t length;
  };
  const Case cases[] = {
      {"zero modulus", rsa_pub_key::kN, 256},
      {"zero n0inv", rsa_pub_key::kN0inv, 4},
      {"zero rr", rsa_pub_key::kRR, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = k.pub;
    // The lengths cover the whole field as a 2048-bit key uses it: 256 bytes for N or rr, 4 for
    // n0inv.
    std::memset(bad.data() + c.offset, 0, c.length);
    EXPECT_EQ(verify(bad, sig, digest), 0);
  }
}

}  // namespace
