// In-place AES of spans of an open file: each span is read, transformed and written back over
// itself with no padding, so every span is a multiple of 16 bytes. After success the file is
// flushed and stands where it stood before the call; on a failure the file is unchanged. A write
// that fails gives krv::file_code::kWriteFailed.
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

// The codes of the file AES forms, each named once.
namespace krv::file_aes_code {
// krv_file_aes: f or key absent.
inline constexpr int kNoFile = 1370;
// krv_file_aes: len < 0, past the end or not a multiple of 16, or the span cannot be read back.
inline constexpr int kMisfit = 1390;
// krv_file_aes_u6: f or key absent.
inline constexpr int kU6NoFile = 1474;
// krv_file_aes_u6: the rest of the file is not a multiple of 16 or cannot be read back.
inline constexpr int kU6Misfit = 1494;
// krv_file_aes_u7: f or key absent, or the key digest failed.
inline constexpr int kU7NoFile = 1588;
// krv_file_aes_u7: the rest of the file is not a multiple of 16 or cannot be read back.
inline constexpr int kU7Misfit = 1619;
// krv_file_aes_u7_128: f or key absent.
inline constexpr int kU7Aes128NoFile = 1713;
// krv_file_aes_u7_128: len < 0, past the end or not a multiple of 16, or the span cannot be read
// back.
inline constexpr int kU7Aes128Misfit = 1736;
}  // namespace krv::file_aes_code

// One AES-256-CBC chain over len bytes from the position, from the block's key and IV; enc != 0
// encrypts, 0 decrypts. The caller's block is not changed.
// kNoFile: f or key absent; kMisfit: len < 0, past the end or not a multiple of 16.
int krv_file_aes(FILE* f, int len, const uint8_t* key, uint8_t enc);

// From the position to the end in 2048-byte chunks, each its own AES-256-CBC chain from a zero
// IV. len and step are accepted for the callers' sake and change nothing.
// kU6NoFile: f or key absent; kU6Misfit: the rest of the file is not a multiple of 16.
int krv_file_aes_u6(FILE* f, int len, const uint8_t* key, uint8_t enc, int step);

// krv_file_aes_u6 with the key SHA-256(key[0..15]), which is first written over key[0..31] and
// stays there after the call, whatever the outcome. kU7NoFile: f or key absent, or the key digest
// failed; kU7Misfit: the rest of the file is not a multiple of 16.
int krv_file_aes_u7(FILE* f, int len, uint8_t* key, uint8_t enc, int step);

// len bytes from the position in 2048-byte chunks, each its own AES-128-CBC chain from a zero IV
// with the key key[0..15]; step changes nothing. Logs the position, the rest and len, then the
// size and chunk, never the key.
// kU7Aes128NoFile: f or key absent; kU7Aes128Misfit: len < 0, past the end or not a multiple of 16.
int krv_file_aes_u7_128(FILE* f, int len, const uint8_t* key, uint8_t enc, int step);
