// Test helpers for upgrade signature blocks: key packages made by the built binary (keysig3, then
// keybnd3) from the rsagen fixtures, the raw RSA public operation done by OpenSSL, and the fields
// a block must carry, computed here from the package bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "image/stage_key_fixture.h"
#include "keys/test_keys.h"
#include "support/test_support.h"

namespace upg_test {

using krv::test::data_path;
using krv::test::read_bytes;
using krv::test::run_tool;
using krv::test::TempDir;

// Key packages shared by one test program, made once on first use in a directory of their own.
//   pkg1024, pkg2048, pkg4096: user key rsaNNNN, keymax rooted at root1, AES key rsaNNNN.aes
//   other_root: the 1024 user key under a keymax rooted at root2
//   other_aes:  pkg1024 with another AES key
//   other_key:  another 1024-bit user key (made by the tests' own generator)
//   keyfile:    a plain 4680-byte key file, which loads as a key but is no package
class Packages {
 public:
  static const Packages& get() {
    static std::unique_ptr<Packages> p(new Packages);
    return *p;
  }
  std::string path(const std::string& name) const { return dir_.file(name); }
  std::vector<uint8_t> bytes(const std::string& name) const { return read_bytes(path(name)); }

 private:
  Packages() {
    krv::test::write_bytes(path("other.key"), krv::test::test_key(1024, 77).file);
    keymax("kmx1", "rsa1024.k1a", "root1.k2a");
    keymax("kmx2", "rsa1024.k1a", "root2.k2a");
    keymax("kmx2048", "rsa2048.k2a", "root1.k2a");
    keymax("kmx4096", "rsa4096.k4a", "root1.k2a");
    keymax("kmx_other", path("other.key"), "root1.k2a");
    bind("pkg1024", data_path("rsa1024.k1a"), "kmx1", data_path("rsa1024.aes"));
    bind("other_root", data_path("rsa1024.k1a"), "kmx2", data_path("rsa1024.aes"));
    bind("other_aes", data_path("rsa1024.k1a"), "kmx1", data_path("user1.aes"));
    bind("pkg2048", data_path("rsa2048.k2a"), "kmx2048", data_path("rsa2048.aes"));
    bind("pkg4096", data_path("rsa4096.k4a"), "kmx4096", data_path("rsa4096.aes"));
    bind("other_key", path("other.key"), "kmx_other", data_path("rsa1024.aes"));
    krv::test::write_bytes(path("keyfile"), read_bytes(data_path("rsa1024.k1a")));
  }
  static std::string fixture(const std::string& name) {
    return name.find('/') == std::string::npos ? data_path(name) : name;
  }
  void keymax(const std::string& out, const std::string& user, const std::string& root) {
    auto r = run_tool({"--keysig3", "--rkey1", fixture(root), "--ukey1", fixture(user), "--skey",
                       fixture(root), "--output", out},
                      dir_.path());
    if (r.status != 0) ADD_FAILURE() << "keysig3 " << out << ": " << r.out;
  }
  void bind(const std::string& out, const std::string& user, const std::string& kmx,
            const std::string& aes) {
    auto r = run_tool(
        {"--keybnd3", "--ukey", user, "--rootkeymax", kmx, "--aeskey", aes, "--output", out},
        dir_.path());
    if (r.status != 0) ADD_FAILURE() << "keybnd3 " << out << ": " << r.out;
  }
  TempDir dir_;
};

// RootKeyHash of a key package's keymax: SHA-256 over the four entry digests of its root key
// matrix (keymax package at 4680, root matrix at 0x738 in it, entries of 48 bytes from 0x10,
// the digest at 0x10 in each entry).
inline std::vector<uint8_t> root_key_hash(const std::vector<uint8_t>& pkg) {
  std::vector<uint8_t> digests;
  for (size_t i = 0; i < 4; ++i) {
    std::vector<uint8_t> d = krv::test::slice(pkg, 4680 + 0x738 + 0x10 + 48 * i + 0x10, 32);
    digests.insert(digests.end(), d.begin(), d.end());
  }
  return krv::test::sha256(digests);
}

inline std::vector<uint8_t> aes_key(const std::vector<uint8_t>& pkg) {
  return krv::test::slice(pkg, 6944, 32);
}

// The raw public operation (x^E mod N, no padding) of OpenSSL on one key-length chunk, with a
// public key built from the N and E of a binary key file or package.
inline std::vector<uint8_t> openssl_raw_public(const std::string& dir, const std::string& key_file,
                                               const std::vector<uint8_t>& chunk) {
  krv::test::write_text(dir + "/pub.cnf", stage_test::pub_key_conf(stage_test::read_pub_key(key_file)));
  krv::test::write_bytes(dir + "/chunk.bin", chunk);
  auto r = krv::test::run_shell(
      "openssl asn1parse -genconf pub.cnf -out pub.der -noout && "
      "openssl pkeyutl -encrypt -pubin -inkey pub.der -keyform DER "
      "-pkeyopt rsa_padding_mode:none -in chunk.bin -out plain.bin",
      dir);
  std::vector<uint8_t> plain;
  if (r.status == 0) plain = read_bytes(dir + "/plain.bin");
  for (const char* f : {"/pub.cnf", "/pub.der", "/chunk.bin", "/plain.bin"}) {
    std::remove((dir + f).c_str());
  }
  EXPECT_EQ(r.status, 0) << r.err;
  return plain;
}

// Recovers the plain block from the last 512 bytes of a signed file, chunk by chunk.
inline std::vector<uint8_t> recover_block(const std::string& dir, const std::string& key_file,
                                          const std::vector<uint8_t>& signed_file) {
  const size_t k = stage_test::read_pub_key(key_file).k();
  std::vector<uint8_t> block = krv::test::slice(signed_file, signed_file.size() - 512, 512);
  std::vector<uint8_t> plain;
  for (size_t off = 0; off < 512; off += k) {
    std::vector<uint8_t> p = openssl_raw_public(dir, key_file, krv::test::slice(block, off, k));
    plain.insert(plain.end(), p.begin(), p.end());
  }
  return plain;
}

}  // namespace upg_test
