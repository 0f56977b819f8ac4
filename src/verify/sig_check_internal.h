// Helpers shared by the parts of the signed-image checker.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fileio/bytes.h"
#include "keys/key_record.h"

namespace krv::sig_check {

// What a passing chain check verified, each a view into the region it checked: the first
// block's root and user key matrices and the RsaPubKey that signed the last block. A chain whose
// first block carries only a digest leaves them empty.
struct ChainKeys {
  std::span<const uint8_t> root;
  std::span<const uint8_t> user;
  std::span<const uint8_t> signer;
};

// The root and user key matrix pair (416 bytes) at the payload offset of the signed block that
// starts `region`, empty when the block's total or that offset leaves no room for it. The image
// check hashes the root matrix of this pair and the chain check verifies the signer against it.
std::span<const uint8_t> first_block_matrices(std::span<const uint8_t> region);

// krv_sig_check_buffer_fix_x, which also hands back what it verified when `keys` is given.
int check_chain(std::span<const uint8_t> region, std::span<const uint8_t> key_max, uint32_t* entry,
                ChainKeys* keys);


// The BL2 chain that the running image check verified, empty outside one: the header checks take
// its signer as the BL2's key, the BL30 check compares its own chain with it.
extern ChainKeys g_bl2_chain;

inline bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// A v3 FIP header is stored plain when its FipTocHdr reads as such, else it is AES-encrypted.
bool fip_v3_header_plain(std::span<const uint8_t> hdr);

// AES-256-CBC decryption of `data` in place, one chain from `iv`; `data` must be a whole number
// of 16-byte blocks, otherwise it is left as it is (the checks that follow then fail).
void aes256_cbc_decrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                        std::span<uint8_t> data);

// The same in independent 2 KiB chunks, each from a zero IV (the BL30 form).
void aes256_cbc_decrypt_chunks(std::span<const uint8_t> key, std::span<uint8_t> data);

// Word count of an RsaPubKey, 0 when the key is not whole.
inline uint32_t key_words(std::span<const uint8_t> key) {
  if (key.size() < rsa_pub_key::kSize) return 0;
  return load_le32(key, rsa_pub_key::kLen);
}

// Modulus length in bytes of a key the verifier accepts (1024, 2048 or 4096 bits), else 0.
inline size_t key_bytes(std::span<const uint8_t> key) {
  uint32_t w = key_words(key);
  return w == 32 || w == 64 || w == 128 ? 4 * size_t{w} : 0;
}

// Size in bits as the check lines print it: 32 x the key's word count, whatever it holds.
inline int key_bits(std::span<const uint8_t> key) { return static_cast<int>(32u * key_words(key)); }

}  // namespace krv::sig_check
