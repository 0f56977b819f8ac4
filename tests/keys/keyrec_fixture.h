// Test keys for the key-record and key-matrix suites: generated with the library's key generator
// from a fixed seed (so every run sees the same keys) and written in the binary key-file layout
// and the text layout that the loader reads.
#pragma once

#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace keyrec_test {

using krv::test::put_le32;

// Deterministic byte stream for the key generator: SHA-256 over (seed, counter).
struct SeedRng {
  uint32_t seed;
  uint64_t counter = 0;
};

inline int seed_rng(void* p, unsigned char* out, size_t len) {
  auto* r = static_cast<SeedRng*>(p);
  while (len) {
    uint8_t in[12];
    std::memcpy(in, &r->seed, 4);
    std::memcpy(in + 4, &r->counter, 8);
    ++r->counter;
    uint8_t h[32];
    mbedtls_sha256_ret(in, sizeof in, h, 0);
    size_t n = len < 32 ? len : 32;
    std::memcpy(out, h, n);
    out += n;
    len -= n;
  }
  return 0;
}

struct Key {
  mbedtls_rsa_context ctx;
  Key() { mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0); }
  ~Key() { mbedtls_rsa_free(&ctx); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

// One key per (bits, exponent, seed), generated on first use.
inline const mbedtls_rsa_context& key(unsigned bits, int exponent, uint32_t seed = 1) {
  static std::map<std::tuple<unsigned, int, uint32_t>, std::unique_ptr<Key>> cache;
  auto& slot = cache[{bits, exponent, seed}];
  if (!slot) {
    slot = std::make_unique<Key>();
    SeedRng rng{seed * 7919u + bits + static_cast<uint32_t>(exponent)};
    if (mbedtls_rsa_gen_key(&slot->ctx, seed_rng, &rng, bits, exponent) != 0) std::abort();
  }
  return slot->ctx;
}

inline std::vector<uint8_t> le_bytes(const mbedtls_mpi& x, size_t len) {
  std::vector<uint8_t> out(len, 0);
  if (mbedtls_mpi_write_binary_le(&x, out.data(), len) != 0) std::abort();
  return out;
}

inline std::vector<uint8_t> be_bytes(const mbedtls_mpi& x, size_t len) {
  std::vector<uint8_t> out(len, 0);
  if (mbedtls_mpi_write_binary(&x, out.data(), len) != 0) std::abort();
  return out;
}

enum class Variant { kNED, kNEX };

// The 4680-byte binary key file: each slot holds its component little-endian up to the loader's
// import length, filler beyond it (so a reader that takes too many bytes sees it), the word count
// and four zero bytes; the NEX variant has filler in place of D and the CRT slots.
inline std::vector<uint8_t> key_file(const mbedtls_rsa_context& k, Variant v = Variant::kNED) {
  std::vector<uint8_t> f = krv::test::pattern_bytes(4680, 0x5eed);
  const mbedtls_mpi* parts[8] = {&k.N, &k.E, &k.D, &k.P, &k.Q, &k.DP, &k.DQ, &k.QP};
  const uint32_t w = static_cast<uint32_t>(k.len / 4);
  for (size_t s = 0; s < 8; ++s) {
    if (v == Variant::kNEX && s >= 2) continue;
    size_t import = (s == 0 || s == 2) ? 4 * w : s == 1 ? 4 : 4 * (w / 2);
    std::vector<uint8_t> val = le_bytes(*parts[s], import);
    std::memcpy(f.data() + 552 * s, val.data(), import);
    put_le32(f, 552 * s + 544, static_cast<uint32_t>((mbedtls_mpi_size(parts[s]) + 3) / 4));
    put_le32(f, 552 * s + 548, 0);
  }
  return f;
}

// The eight "X = HEX" lines of the text key file (all the loader reads).
inline std::string key_text(const mbedtls_rsa_context& k) {
  const char* names[8] = {"N", "E", "D", "P", "Q", "DP", "DQ", "QP"};
  const mbedtls_mpi* parts[8] = {&k.N, &k.E, &k.D, &k.P, &k.Q, &k.DP, &k.DQ, &k.QP};
  std::string out;
  for (size_t s = 0; s < 8; ++s) {
    size_t words = (mbedtls_mpi_size(parts[s]) + 3) / 4;
    out += std::string(names[s]) + " = " + krv::test::to_hex(be_bytes(*parts[s], 4 * words)) + "\n";
  }
  return out;
}

// A prepared key record: "@KEY", length 48, 1 at 0x08, 48 at 0x0a.
inline std::vector<uint8_t> prepared_record() {
  std::vector<uint8_t> r(48, 0);
  std::memcpy(r.data(), "@KEY", 4);
  r[4] = 48;
  r[8] = 1;
  r[10] = 48;
  return r;
}

}  // namespace keyrec_test
