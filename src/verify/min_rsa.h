// Compact RSA public-key engine over the Montgomery-form public key that the signed boot-chain
// formats carry. It verifies PKCS#1 v1.5 SHA-256 signatures and applies the raw public-key
// operation, on 32-bit words, without allocating and without the cryptographic library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "keys/key_record.h"

namespace min_rsa {
// Words of work area every call needs at most: three numbers of the largest key.
inline constexpr size_t kWorkWords = 3 * rsa_pub_key::kWords;
}  // namespace min_rsa

// 1 when `signature` (the key's length in bytes, big-endian) is a valid PKCS#1 v1.5 signature
// over the SHA-256 `digest` (32 bytes) for `key` (an RsaPubKey), 0 otherwise: also for
// a key of any length but 1024, 2048 or 4096 bits and for buffers shorter than the key needs.
// `work` holds at least 3 x the key's word count words.
int rsa_verify(std::span<const uint8_t> key, std::span<const uint8_t> signature,
               std::span<const uint8_t> digest, std::span<uint32_t> work);

// Replaces the first key-length bytes of `x` (a big-endian number) by x^e mod n, fully reduced.
// Leaves `x` as it is when the key's word count is not 32, 64 or 128 or a buffer is too short.
void mod_pow_F4(std::span<const uint8_t> key, std::span<uint8_t> x, std::span<uint32_t> work);
