// The signed-block readers: the digest over the spans a block header names, and the public key
// taken from a block's key record.
#include <mbedtls/rsa.h>

#include <span>

#include "fuzz_support.h"
#include "keys/pem.h"
#include "keys/rsa_key.h"
#include "keys/signed_blk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);  // an exact-size heap buffer shows overreads
  std::span<const uint8_t> blk(copy.data(), copy.size());
  uint8_t digest[krv::signed_blk::kDigestSize];
  krv::signed_blk_digest(blk, digest);
  krv::RsaCtx key;
  uint8_t key_digest[32];
  krv_load_rsa_puk(&key.ctx, blk, key_digest);
  return 0;
}
