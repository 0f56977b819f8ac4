// Test helpers for signed stage files: the public half of a binary key file read straight from
// its slots, an OpenSSL check of a PKCS#1 v1.5 signature with that key, hand-made key packages.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace stage_test {

// N and E of a binary key file: slot 0 and slot 1 (552 bytes each), little-endian numbers whose
// word counts stand at 544 within the slot.
struct PubKey {
  std::vector<uint8_t> n_le;  // word count x 4 bytes
  uint32_t e = 0;
  size_t k() const { return n_le.size(); }
};

inline PubKey read_pub_key(const std::string& key_file) {
  std::vector<uint8_t> f = krv::test::read_bytes(key_file);
  PubKey key;
  uint32_t words = krv::test::le32(f, 544);
  key.n_le = krv::test::slice(f, 0, 4 * words);
  key.e = krv::test::le32(f, 552);
  return key;
}

inline std::string hex_be(const std::vector<uint8_t>& le) {
  std::vector<uint8_t> be(le.rbegin(), le.rend());
  return krv::test::to_hex(be);
}

// The "openssl asn1parse -genconf" text of the DER public key of N and E.
inline std::string pub_key_conf(const PubKey& key) {
  char e_hex[16];
  std::snprintf(e_hex, sizeof e_hex, "%X", key.e);
  return "asn1=SEQUENCE:pub\n[pub]\nn=INTEGER:0x" + hex_be(key.n_le) + "\ne=INTEGER:0x" + e_hex + "\n";
}

// Verifies an RSASSA-PKCS1-v1_5 SHA-256 signature of a 32-byte digest with OpenSSL, from a DER
// public key built out of N and E.
inline bool openssl_verify(const std::string& dir, const PubKey& key,
                           const std::vector<uint8_t>& digest, const std::vector<uint8_t>& sig) {
  krv::test::write_text(dir + "/pub.cnf", pub_key_conf(key));
  krv::test::write_bytes(dir + "/digest.bin", digest);
  krv::test::write_bytes(dir + "/sig.bin", sig);
  auto r = krv::test::run_shell(
      "openssl asn1parse -genconf pub.cnf -out pub.der -noout && "
      "openssl pkeyutl -verify -pubin -inkey pub.der -keyform DER -in digest.bin "
      "-sigfile sig.bin -pkeyopt digest:sha256",
      dir);
  std::remove((dir + "/pub.cnf").c_str());
  std::remove((dir + "/pub.der").c_str());
  std::remove((dir + "/digest.bin").c_str());
  std::remove((dir + "/sig.bin").c_str());
  return r.status == 0 && r.out.find("Signature Verified Successfully") != std::string::npos;
}

// A key package as the signers read it: the key file, 2264 bytes where the keymax package
// stands, the 32-byte AES key last.
inline std::vector<uint8_t> make_key_package(const std::string& key_file,
                                             const std::vector<uint8_t>& aes) {
  std::vector<uint8_t> pkg = krv::test::read_bytes(key_file);
  pkg.resize(4680 + 2264, 0);
  pkg.insert(pkg.end(), aes.begin(), aes.end());
  return pkg;
}

// A textual UUID in the GUID layout: three little-endian groups, then eight bytes in order.
inline std::vector<uint8_t> guid_bytes(const char* text) {
  unsigned a, b, c, d[8];
  std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b, &c, &d[0], &d[1], &d[2],
              &d[3], &d[4], &d[5], &d[6], &d[7]);
  std::vector<uint8_t> out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(a >> (8 * i)));
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<uint8_t>(b >> (8 * i)));
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<uint8_t>(c >> (8 * i)));
  for (unsigned x : d) out.push_back(static_cast<uint8_t>(x));
  return out;
}

}  // namespace stage_test
