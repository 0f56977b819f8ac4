// Key material for the key-matrix and package tests, made independently of the tool: RSA keys
// from the library's generator written as binary key files, the Montgomery public key and its
// digest computed from N and E, and a PEM public key for openssl.
#pragma once

#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace krv::test {

struct TestKey {
  std::vector<uint8_t> file;  // 4680-byte binary key file
  std::vector<uint8_t> n_le;  // N, little-endian, significant words only
  uint32_t e = 0;
};

namespace detail {

inline int counter_rng(void* state, unsigned char* out, size_t len) {
  auto* s = static_cast<uint64_t*>(state);
  for (size_t i = 0; i < len; ++i) {
    *s ^= *s << 13;
    *s ^= *s >> 7;
    *s ^= *s << 17;
    out[i] = static_cast<unsigned char>(*s >> 24);
  }
  return 0;
}

inline void put_slot(std::vector<uint8_t>& file, size_t slot, const mbedtls_mpi& x) {
  size_t bytes = mbedtls_mpi_size(&x);
  uint32_t words = static_cast<uint32_t>((bytes + 3) / 4);
  uint8_t* p = file.data() + slot * 552;
  if (mbedtls_mpi_write_binary_le(&x, p, 544) != 0) throw std::runtime_error("slot write");
  put_le32(file, slot * 552 + 544, words);
}

inline TestKey generate(int bits, uint64_t seed) {
  mbedtls_rsa_context rsa;
  mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  if (mbedtls_rsa_gen_key(&rsa, counter_rng, &state, static_cast<unsigned>(bits), 0x10001) != 0)
    throw std::runtime_error("gen_key");
  mbedtls_mpi n, e, d, p, q, dp, dq, qp;
  for (auto* m : {&n, &e, &d, &p, &q, &dp, &dq, &qp}) mbedtls_mpi_init(m);
  mbedtls_rsa_export(&rsa, &n, &p, &q, &d, &e);
  mbedtls_rsa_export_crt(&rsa, &dp, &dq, &qp);
  TestKey k;
  k.file.assign(4680, 0);
  size_t slot = 0;
  for (auto* m : {&n, &e, &d, &p, &q, &dp, &dq, &qp}) put_slot(k.file, slot++, *m);
  const char marker[] = "key file for tests";
  std::memcpy(k.file.data() + 4416, marker, sizeof marker);
  k.n_le.assign(mbedtls_mpi_size(&n), 0);
  mbedtls_mpi_write_binary_le(&n, k.n_le.data(), k.n_le.size());
  k.e = 0x10001;
  for (auto* m : {&n, &e, &d, &p, &q, &dp, &dq, &qp}) mbedtls_mpi_free(m);
  mbedtls_rsa_free(&rsa);
  return k;
}

}  // namespace detail

// A key per (bits, seed), generated once per test process.
inline const TestKey& test_key(int bits, uint64_t seed) {
  static std::map<std::pair<int, uint64_t>, TestKey> cache;
  auto it = cache.find({bits, seed});
  if (it == cache.end())
    it = cache.emplace(std::pair{bits, seed}, detail::generate(bits, seed)).first;
  return it->second;
}

// A binary key file from disk (such as the rsagen fixtures): N and E read from slots 0 and 1.
inline TestKey load_test_key(const std::string& path) {
  TestKey k;
  k.file = read_bytes(path);
  if (k.file.size() < 4680) throw std::runtime_error("short key file " + path);
  uint32_t words = le32(k.file, 544);
  if (words == 0 || words > 136) throw std::runtime_error("bad key file " + path);
  k.n_le.assign(k.file.begin(), k.file.begin() + 4 * words);
  k.e = le32(k.file, 552);
  return k;
}

// The 1036-byte Montgomery public key of N and E: n, e, R^2 mod n, -1/n mod 2^32, word count.
inline std::vector<uint8_t> rsa_pub_key(const TestKey& k) {
  std::vector<uint8_t> out(1036, 0);
  size_t words = k.n_le.size() / 4;
  std::memcpy(out.data(), k.n_le.data(), k.n_le.size());
  put_le32(out, 0x200, k.e);
  mbedtls_mpi n, rr;
  mbedtls_mpi_init(&n);
  mbedtls_mpi_init(&rr);
  mbedtls_mpi_read_binary_le(&n, k.n_le.data(), k.n_le.size());
  mbedtls_mpi_lset(&rr, 1);
  mbedtls_mpi_shift_l(&rr, 64 * words);
  mbedtls_mpi_mod_mpi(&rr, &rr, &n);
  mbedtls_mpi_write_binary_le(&rr, out.data() + 0x204, 512);
  mbedtls_mpi_free(&n);
  mbedtls_mpi_free(&rr);
  uint32_t n0 = le32(k.n_le, 0);
  uint32_t inv = 1;  // Newton iteration for n0^-1 mod 2^32
  for (int i = 0; i < 5; ++i) inv *= 2 - n0 * inv;
  uint32_t n0inv = 0u - inv;
  put_le32(out, 0x404, n0inv);
  put_le32(out, 0x408, static_cast<uint32_t>(words));
  return out;
}

// The digest a v3 key-matrix entry holds for the key, and the v2 one (N then E as in the file).
inline std::vector<uint8_t> key_hash_v3(const TestKey& k) { return sha256(rsa_pub_key(k)); }
inline std::vector<uint8_t> key_hash_v2(const TestKey& k) {
  std::vector<uint8_t> data(k.n_le);
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(k.e >> (8 * i)));
  return sha256(data);
}

// PEM public key of N and E, for openssl.
inline std::string public_pem(const TestKey& k) {
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(pk);
  mbedtls_mpi n, e;
  mbedtls_mpi_init(&n);
  mbedtls_mpi_init(&e);
  mbedtls_mpi_read_binary_le(&n, k.n_le.data(), k.n_le.size());
  mbedtls_mpi_lset(&e, k.e);
  mbedtls_rsa_import(rsa, &n, nullptr, nullptr, nullptr, &e);
  mbedtls_rsa_complete(rsa);
  unsigned char buf[4096] = {};
  int rc = mbedtls_pk_write_pubkey_pem(&pk, buf, sizeof buf);
  mbedtls_mpi_free(&n);
  mbedtls_mpi_free(&e);
  mbedtls_pk_free(&pk);
  if (rc != 0) throw std::runtime_error("pem");
  return reinterpret_cast<const char*>(buf);
}

}  // namespace krv::test
