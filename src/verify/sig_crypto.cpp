#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <cstring>

#include "fileio/file_types.h"
#include "verify/sig_check_internal.h"

namespace krv::sig_check {

namespace {

constexpr size_t kAesBlock = 16;
constexpr size_t kChunk = 2048;

void cbc_decrypt(mbedtls_aes_context& aes, std::span<const uint8_t> iv, std::span<uint8_t> data) {
  uint8_t chain[kAesBlock];
  std::memcpy(chain, iv.data(), kAesBlock);
  // The library decrypts in place when input and output are the same buffer.
  mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, data.size(), chain,
                        data.data(), data.data());
}

bool set_key(mbedtls_aes_context& aes, std::span<const uint8_t> key) {
  return key.size() >= 32 && mbedtls_aes_setkey_dec(&aes, key.data(), 256) == 0;
}

}  // namespace

struct Sha256::State {
  mbedtls_sha256_context ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  mbedtls_sha256_init(&state_->ctx);
  mbedtls_sha256_starts_ret(&state_->ctx, 0);
}

Sha256::~Sha256() { mbedtls_sha256_free(&state_->ctx); }

void Sha256::update(std::span<const uint8_t> data) {
  if (!data.empty()) mbedtls_sha256_update_ret(&state_->ctx, data.data(), data.size());
}

void Sha256::finish(uint8_t out[kDigestSize]) { mbedtls_sha256_finish_ret(&state_->ctx, out); }

void sha256(std::span<const uint8_t> data, uint8_t out[kDigestSize]) {
  Sha256 sha;
  sha.update(data);
  sha.finish(out);
}

void aes256_cbc_decrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<uint8_t> data) {
  if (data.size() % kAesBlock != 0 || iv.size() < kAesBlock) return;
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  if (set_key(aes, key)) cbc_decrypt(aes, iv, data);
  mbedtls_aes_free(&aes);
}

void aes256_cbc_decrypt_chunks(std::span<const uint8_t> key, std::span<uint8_t> data) {
  if (data.size() % kAesBlock != 0) return;
  static constexpr uint8_t kZeroIv[kAesBlock] = {};
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  if (set_key(aes, key)) {
    for (size_t at = 0; at < data.size(); at += kChunk)
      cbc_decrypt(aes, kZeroIv, data.subspan(at, std::min(kChunk, data.size() - at)));
  }
  mbedtls_aes_free(&aes);
}

}  // namespace krv::sig_check
