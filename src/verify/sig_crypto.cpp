/*
 * Decrypts AES-256-CBC data in place, as one chain or in separately chained chunks, and returns no
 * status, so a skipped decryption shows only in the caller's later checks.
 */
#include <algorithm>

#include "fileio/crypto.h"
#include "verify/sig_check_internal.h"

namespace krv::sig_check {

namespace {
constexpr size_t kChunk = 2048;
}  // namespace

void aes256_cbc_decrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<uint8_t> data) {
  // Calling `first` on a shorter span is undefined, hence the size tests before it.
  if (data.size() % crypto::kAesBlock != 0 || key.size() < crypto::kAesKeySize || iv.size() < crypto::kAesIvSize)
    return;
  crypto::aes_cbc(key.first(crypto::kAesKeySize), iv.data(), crypto::AesCbc::Dir::kDecrypt, data);
}

void aes256_cbc_decrypt_chunks(std::span<const uint8_t> key, std::span<uint8_t> data) {
  if (data.size() % crypto::kAesBlock != 0 || key.size() < crypto::kAesKeySize) return;
  static constexpr uint8_t kZeroIv[crypto::kAesIvSize] = {};
  crypto::AesCbc aes;
  if (!aes.init(key.first(crypto::kAesKeySize), crypto::AesCbc::Dir::kDecrypt)) return;
  // 5008 bytes run as 2048, 2048 and 912, each a whole number of blocks.
  for (size_t at = 0; at < data.size(); at += kChunk) {
    // A failure here leaves the earlier chunks already decrypted.
    if (!aes.start(kZeroIv) || !aes.update(data.subspan(at, std::min(kChunk, data.size() - at)))) return;
  }
}

}  // namespace krv::sig_check
