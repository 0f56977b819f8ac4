// Cross-checks by the openssl command line, run in a temporary directory of their own.
#pragma once

#include <cstdint>
#include <vector>

namespace krv::test {

// AES-CBC without padding: the key's length (16, 24 or 32 bytes) picks AES-128, -192 or -256, an
// empty IV is the zero IV. A failing openssl run is a test failure.
std::vector<uint8_t> openssl_cbc_encrypt(const std::vector<uint8_t>& data, const std::vector<uint8_t>& key,
                                         const std::vector<uint8_t>& iv = {});
std::vector<uint8_t> openssl_cbc_decrypt(const std::vector<uint8_t>& data, const std::vector<uint8_t>& key,
                                         const std::vector<uint8_t>& iv = {});

}  // namespace krv::test
