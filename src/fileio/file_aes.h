// In-place AES of spans of an open file: each span is read, transformed and written back over
// itself with no padding, so every span is a multiple of 16 bytes. After success the file is
// flushed and stands where it stood before the call; on a failure the file is unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The 48-byte key block the callers hand in: AES-256 key, then the IV that only krv_file_aes
// uses (the chunked forms start every chunk from a zero IV).
namespace krv::key_block {
inline constexpr size_t kSize = 48;
inline constexpr size_t kKey = 0;   // 32 bytes (the AES-128 form uses the first 16)
inline constexpr size_t kIv = 32;   // 16 bytes
}  // namespace krv::key_block

// One AES-256-CBC chain over len bytes from the position, from the block's key and IV; enc != 0
// encrypts, 0 decrypts. The caller's block is not changed.
// 1370: f or key absent; 1390: len < 0, past the end or not a multiple of 16.
int krv_file_aes(FILE* f, int len, const uint8_t* key, uint8_t enc);

// From the position to the end in 2048-byte chunks, each its own AES-256-CBC chain from a zero
// IV. len and step are accepted for the callers' sake and change nothing.
// 1474: f or key absent; 1494: the rest of the file is not a multiple of 16.
int krv_file_aes_u6(FILE* f, int len, const uint8_t* key, uint8_t enc, int step);

// krv_file_aes_u6 with the key SHA-256(key[0..15]), which is first written over key[0..31] and
// stays there after the call, whatever the outcome.
// 1588: f or key absent, or the key digest failed; 1619: the rest of the file is not a multiple of 16.
int krv_file_aes_u7(FILE* f, int len, uint8_t* key, uint8_t enc, int step);

// len bytes from the position in 2048-byte chunks, each its own AES-128-CBC chain from a zero IV
// with the key key[0..15]; step changes nothing. Logs the position, the rest and len, then the
// size and chunk, never the key.
// 1713: f or key absent; 1736: len < 0, past the end or not a multiple of 16.
int krv_file_aes_u7_128(FILE* f, int len, const uint8_t* key, uint8_t enc, int step);
