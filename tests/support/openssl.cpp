#include "support/openssl.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace krv::test {
namespace {

std::vector<uint8_t> openssl_cbc(const std::vector<uint8_t>& data, const std::vector<uint8_t>& key,
                                 const std::vector<uint8_t>& iv, bool encrypt) {
  TempDir d;
  write_bytes(d.file("in.bin"), data);
  const std::string iv_hex = iv.empty() ? std::string(32, '0') : to_hex(iv);
  RunResult r = run_shell("openssl enc -aes-" + std::to_string(8 * key.size()) + "-cbc -nopad" +
                              (encrypt ? "" : " -d") + " -K " + to_hex(key) + " -iv " + iv_hex +
                              " -in in.bin -out out.bin",
                          d.path());
  EXPECT_EQ(r.status, 0) << r.err;
  return read_bytes(d.file("out.bin"));
}

}  // namespace

std::vector<uint8_t> openssl_cbc_encrypt(const std::vector<uint8_t>& data, const std::vector<uint8_t>& key,
                                         const std::vector<uint8_t>& iv) {
  return openssl_cbc(data, key, iv, true);
}

std::vector<uint8_t> openssl_cbc_decrypt(const std::vector<uint8_t>& data, const std::vector<uint8_t>& key,
                                         const std::vector<uint8_t>& iv) {
  return openssl_cbc(data, key, iv, false);
}

}  // namespace krv::test
