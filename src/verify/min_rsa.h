// Compact RSA public-key engine over the Montgomery-form public key that the signed boot-chain
// formats carry. It verifies PKCS#1 v1.5 SHA-256 signatures and applies the raw public-key
// operation, on 32-bit words, without allocating and without the cryptographic library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace min_rsa {

// The public key in Montgomery form, 1036 bytes, little-endian fields:
// n as 128 words (least significant first, zero above the key's length), e, rr = R^2 mod n as
// 128 words, n0inv = -1/n[0] mod 2^32, and the number of significant words of n.
inline constexpr size_t kKeySize = 1036;
inline constexpr size_t kN = 0x000;
inline constexpr size_t kE = 0x200;
inline constexpr size_t kRR = 0x204;
inline constexpr size_t kN0Inv = 0x404;
inline constexpr size_t kLen = 0x408;

inline constexpr size_t kMaxWords = 128;
// Words of work area every call needs at most: three numbers of the largest key.
inline constexpr size_t kWorkWords = 3 * kMaxWords;

}  // namespace min_rsa

// 1 when `signature` (the key's length in bytes, big-endian) is a valid PKCS#1 v1.5 signature
// over the SHA-256 `digest` (32 bytes) for `key` (a 1036-byte public key), 0 otherwise: also for
// a key of any length but 1024, 2048 or 4096 bits and for buffers shorter than the key needs.
// `work` holds at least 3 x the key's word count words.
int rsa_verify(std::span<const uint8_t> key, std::span<const uint8_t> signature,
               std::span<const uint8_t> digest, std::span<uint32_t> work);

// Replaces the first key-length bytes of `x` (a big-endian number) by x^e mod n, fully reduced.
// Leaves `x` as it is when the key's word count is not 32, 64 or 128 or a buffer is too short.
void mod_pow_F4(std::span<const uint8_t> key, std::span<uint8_t> x, std::span<uint32_t> work);
