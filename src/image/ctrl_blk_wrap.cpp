// RSA wrapping of a control block with the key-format-aware private operation, and its
// unwrapping with the public operation.
#include <cstdlib>

#include <cstring>

#include "fileio/secret.h"
#include "image/ctrl_blk.h"
#include "keys/rsa_key.h"

int krv_ctrl_blk_wrap(std::span<uint8_t> block, mbedtls_rsa_context* key) {
  using namespace ctrl_blk;
  int rc = krv_ctrl_blk_check(block);
  if (rc != 0) return rc;
  if (!key) return krv::kErrRsaBadInput;
  size_t k = krv::rsa_len(key);
  if (!(k == 128 || k == 256 || k == 512)) return krv::kErrRsaBadInput;

  for (size_t i = 0; i < kWrapFillSize; ++i) block[kWrapFill + i] = static_cast<uint8_t>(std::rand() & 0xFF);
  std::memset(block.data() + kExtHead, 0, kWrapTail - kExtHead);
  // A zero first byte keeps every chunk below the modulus.
  for (size_t i = kWrapTail; i < kSize; ++i) block[i] = i % k == 0 ? 0 : static_cast<uint8_t>(std::rand() & 0xFF);

  uint8_t out[kSize];
  for (size_t off = 0; off < kSize; off += k) {
    rc = rsa_private(key, block.data() + off, out);
    if (rc == 0 && !rsa_private_result_ok(key, block.data() + off, out))
      rc = krv::kErrBadSignature;
    if (rc != 0) {
      krv::wipe(out, sizeof out);
      return rc;
    }
    std::memcpy(block.data() + off, out, k);
  }
  krv::wipe(out, sizeof out);
  return 0;
}

int krv_ctrl_blk_unwrap(std::span<uint8_t> block, mbedtls_rsa_context* key) {
  if (!key) return krv::kErrRsaBadInput;
  size_t k = krv::rsa_len(key);
  return krv_ctrl_blk_unwrap(block, k, [key, k](std::span<uint8_t> chunk) {
    uint8_t out[ctrl_blk::kSize];
    if (rsa_public(key, chunk.data(), out) == 0) std::memcpy(chunk.data(), out, k);
  });
}
