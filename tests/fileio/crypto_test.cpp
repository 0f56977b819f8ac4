// The hash and cipher seam, held against published answers and against Mbed TLS called
// directly: the formats were made with Mbed TLS, so every digest and cipher text must match it.
#include "fileio/crypto.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using krv::crypto::AesCbc;
using krv::crypto::Sha256;
using krv::test::pattern_bytes;
using krv::test::to_hex;
using Bytes = std::vector<uint8_t>;
using Dir = AesCbc::Dir;

// The terminating NUL is left out, so "" becomes an empty vector and not one zero byte.
Bytes text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

// The buffer is 32 bytes for both kinds because the Mbed TLS call is declared with a 32-byte
// output. For SHA-224 the result is then cut to 28.
Bytes mbed_sha(const Bytes& data, bool is224) {
  Bytes out(32);
  EXPECT_EQ(0, mbedtls_sha256_ret(data.data(), data.size(), out.data(), is224 ? 1 : 0));
  out.resize(is224 ? 28 : 32);
  return out;
}

// The IV and the data are taken by value on purpose: Mbed TLS advances the IV as it goes and the
// data is transformed in place, so the caller's copies stay usable for the next comparison.
Bytes mbed_cbc(const Bytes& key, Bytes iv, Dir dir, Bytes data) {
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  const auto bits = static_cast<unsigned>(key.size() * 8);
  // CBC decryption needs the decryption key schedule, so the direction decides both the setkey
  // call here and the mode passed below.
  EXPECT_EQ(0, dir == Dir::kEncrypt ? mbedtls_aes_setkey_enc(&ctx, key.data(), bits)
                                    : mbedtls_aes_setkey_dec(&ctx, key.data(), bits));
  EXPECT_EQ(0, mbedtls_aes_crypt_cbc(&ctx, dir == Dir::kEncrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT,
                                     data.size(), iv.data(), data.data(), data.data()));
  mbedtls_aes_free(&ctx);
  return data;
}

TEST(Crypto, DigestsMatchPublishedAnswers) {
  struct Case {
    const char* input;
    const char* sha256;
    const char* sha224;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Bytes in = text(c.input);
    uint8_t d256[32], d224[28];
    ASSERT_TRUE(krv::crypto::sha256(in, d256));
    ASSERT_TRUE(krv::crypto::sha224(in, d224));
    EXPECT_EQ(to_hex(d256, 32), c.sha256);
    EXPECT_EQ(to_hex(d224, 28), c.sha224);
  }
  // An empty span with no pointer at all is the empty message.
  uint8_t d[32];
  ASSERT_TRUE(krv::crypto::sha256({}, d));
  EXPECT_EQ(to_hex(d, 32), cases[0].sha256);
}

// Sizes around the 64-byte block and the padding boundary at 56, and a large one; the stream is
// cut at odd places and must give the one-shot digest, which must be Mbed TLS's.
TEST(Crypto, StreamingAndOneShotAgreeWithMbedTls) {
  // Padding adds one marker byte and an 8-byte length. 55 bytes still fit one block (55 + 1 + 8 =
  // 64), while 56 spill into a second one.
  const size_t sizes[] = {0, 1, 55, 56, 63, 64, 65, 127, 128, 1000, 65536 + 17, 1 << 20};
  const size_t cuts[] = {1, 7, 64, 4096};
  for (bool is224 : {false, true}) {
    for (size_t n : sizes) {
      SCOPED_TRACE(std::to_string(n) + (is224 ? " sha224" : " sha256"));
      Bytes in = pattern_bytes(n, static_cast<uint32_t>(n) + 3);
      Bytes want = mbed_sha(in, is224);
      Bytes one(want.size());
      ASSERT_TRUE(is224 ? krv::crypto::sha224(in, one.data()) : krv::crypto::sha256(in, one.data()));
      EXPECT_EQ(one, want);
      for (size_t cut : cuts) {
        if (n > 4096 && cut < 64) continue;  // byte-wise feeding of a megabyte proves nothing more
        Sha256 s(is224 ? Sha256::Kind::kSha224 : Sha256::Kind::kSha256);
        // The stream must report its digest size before any data is fed, since callers size their
        // buffers from it: 28 or 32.
        ASSERT_EQ(s.size(), want.size());
        // For n = 0 the loop body never runs, so this also covers finish without a single update.
        for (size_t off = 0; off < n; off += cut)
          ASSERT_TRUE(s.update(std::span<const uint8_t>(in).subspan(off, std::min(cut, n - off))));
        Bytes got(s.size());
        ASSERT_TRUE(s.finish(got.data()));
        EXPECT_EQ(got, want) << "cut " << cut;
      }
    }
  }
}

// After finish, both update and finish are refused until restart. The last digest is that of one
// "abc", so neither the first message nor the refused update leaves anything behind.
TEST(Crypto, StreamEndsAtFinishUntilRestarted) {
  Sha256 s;
  Bytes abc = text("abc");
  uint8_t d[32];
  ASSERT_TRUE(s.update(abc));
  ASSERT_TRUE(s.finish(d));
  EXPECT_FALSE(s.update(abc));
  EXPECT_FALSE(s.finish(d));
  ASSERT_TRUE(s.restart());
  ASSERT_TRUE(s.update(abc));
  ASSERT_TRUE(s.finish(d));
  EXPECT_EQ(to_hex(d, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, AesCbcAgreesWithMbedTls) {
  // Only 16- and 32-byte keys appear, and the lengths are whole 16-byte blocks, including none at
  // all.
  struct Case {
    size_t key_size;
    size_t len;
  } cases[] = {{16, 0}, {16, 16}, {16, 2048}, {32, 16}, {32, 48}, {32, 2048}, {32, 65536 + 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.key_size) + " / " + std::to_string(c.len));
    Bytes key = pattern_bytes(c.key_size, 11);
    Bytes iv = pattern_bytes(16, 12);
    Bytes plain = pattern_bytes(c.len, 13);
    for (Dir dir : {Dir::kEncrypt, Dir::kDecrypt}) {
      Bytes buf = plain;
      // The call works in place, so each direction starts from a new copy. Decrypting bytes that
      // were never encrypted is fine here, as CBC without padding accepts any whole blocks.
      ASSERT_TRUE(krv::crypto::aes_cbc(key, iv.data(), dir, buf));
      EXPECT_EQ(buf, mbed_cbc(key, iv, dir, plain));
    }
    // The chain carries across updates exactly as over one buffer.
    AesCbc enc;
    // The order is init for key and direction, then start for the IV, then any number of updates.
    ASSERT_TRUE(enc.init(key, Dir::kEncrypt));
    ASSERT_TRUE(enc.start(iv.data()));
    Bytes pieces = plain;
    // Pieces are 32 bytes with a shorter last one: 48 bytes go in as 32 + 16, so each piece is
    // still whole blocks.
    for (size_t off = 0; off < c.len; off += 32)
      ASSERT_TRUE(enc.update(std::span<uint8_t>(pieces).subspan(off, std::min<size_t>(32, c.len - off))));
    EXPECT_EQ(pieces, mbed_cbc(key, iv, Dir::kEncrypt, plain));
  }
}

// The chunked file forms: one key, a fresh chain from a zero IV for every chunk.
TEST(Crypto, RestartedChainsReuseTheKey) {
  Bytes key = pattern_bytes(32, 21);
  Bytes data = pattern_bytes(3 * 2048, 22);
  for (Dir dir : {Dir::kEncrypt, Dir::kDecrypt}) {
    AesCbc c;
    ASSERT_TRUE(c.init(key, dir));
    Bytes buf = data;
    const uint8_t zero[16] = {};
    for (size_t off = 0; off < buf.size(); off += 2048) {
      // Without this start, the second chunk would be chained to the last cipher block of the
      // first. The key set by init stays in force.
      ASSERT_TRUE(c.start(zero));
      ASSERT_TRUE(c.update(std::span<uint8_t>(buf).subspan(off, 2048)));
    }
    for (size_t off = 0; off < buf.size(); off += 2048) {
      Bytes chunk(data.begin() + off, data.begin() + off + 2048);
      EXPECT_EQ(Bytes(buf.begin() + off, buf.begin() + off + 2048), mbed_cbc(key, Bytes(16, 0), dir, chunk))
          << "chunk at " << off;
    }
  }
}

TEST(Crypto, AesRefusesBadKeysAndPartialBlocks) {
  Bytes iv(16, 0);
  const Bytes plain = pattern_bytes(32, 5);
  // 24 bytes is a valid AES key size in general, but this interface takes only 16 and 32.
  for (size_t key_size : {0, 15, 17, 24, 31, 33}) {
    SCOPED_TRACE(key_size);
    Bytes key = pattern_bytes(key_size, 6);
    Bytes buf = plain;
    EXPECT_FALSE(krv::crypto::aes_cbc(key, iv.data(), Dir::kEncrypt, buf));
    // A refusal must come before anything is written, so the buffer is unchanged.
    EXPECT_EQ(buf, plain);
    AesCbc c;
    EXPECT_FALSE(c.init(key, Dir::kEncrypt));
    // A failed init leaves the object without a key, and update must refuse as well.
    EXPECT_FALSE(c.update(buf));
  }
  Bytes key = pattern_bytes(32, 6);
  for (size_t len : {1, 15, 17, 31}) {
    SCOPED_TRACE(len);
    Bytes buf(plain.begin(), plain.begin() + len);
    EXPECT_FALSE(krv::crypto::aes_cbc(key, iv.data(), Dir::kEncrypt, buf));
    EXPECT_EQ(buf, Bytes(plain.begin(), plain.begin() + len));
  }
  // A refused piece does not break the chain: the next whole blocks continue it.
  AesCbc c;
  // There is no start call here. The final comparison uses an all-zero IV, so it also holds init
  // to beginning the chain at zero.
  ASSERT_TRUE(c.init(key, Dir::kEncrypt));
  Bytes buf = plain;
  // If these 15 bytes had changed the buffer or moved the chain, the full 32-byte update that
  // follows would no longer match the reference.
  EXPECT_FALSE(c.update(std::span<uint8_t>(buf).first(15)));
  ASSERT_TRUE(c.update(buf));
  EXPECT_EQ(buf, mbed_cbc(key, iv, Dir::kEncrypt, plain));
}

}  // namespace
