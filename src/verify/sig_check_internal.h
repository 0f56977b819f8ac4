// Helpers shared by the parts of the signed-image checker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "keys/key_record.h"

namespace krv::sig_check {


inline constexpr size_t kDigestSize = 32;


// AES-256-CBC decryption of `data` in place, one chain from `iv`; `data` must be a whole number
// of 16-byte blocks, otherwise it is left as it is (the checks that follow then fail).
void aes256_cbc_decrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                        std::span<uint8_t> data);

// The same in independent 2 KiB chunks, each from a zero IV (the BL30 form).
void aes256_cbc_decrypt_chunks(std::span<const uint8_t> key, std::span<uint8_t> data);

// Word count of an RsaPubKey, 0 when the key is not whole.
inline uint32_t key_words(std::span<const uint8_t> key) {
  if (key.size() < rsa_pub_key::kSize) return 0;
  const size_t at = rsa_pub_key::kLen;
  return static_cast<uint32_t>(key[at]) | static_cast<uint32_t>(key[at + 1]) << 8 |
         static_cast<uint32_t>(key[at + 2]) << 16 | static_cast<uint32_t>(key[at + 3]) << 24;
}

// Modulus length in bytes of a key the verifier accepts (1024, 2048 or 4096 bits), else 0.
inline size_t key_bytes(std::span<const uint8_t> key) {
  uint32_t w = key_words(key);
  return w == 32 || w == 64 || w == 128 ? 4 * size_t{w} : 0;
}

// Size in bits as the check lines print it: 32 x the key's word count, whatever it holds.
inline int key_bits(std::span<const uint8_t> key) { return static_cast<int>(32u * key_words(key)); }

}  // namespace krv::sig_check
