// The control-block reader: the block check, the RSA unwrap with a public key, the decryption of
// a control-block file, and "bl3enc" on an input that may already be a control-block file.
#include <mbedtls/rsa.h>

#include <span>

#include "fuzz_support.h"
#include "image/ctrl_blk.h"
#include "keys/rsa_key.h"

namespace {
mbedtls_rsa_context* public_key() {
  static krv::RsaCtx key;
  static const bool loaded =
      krv_pq_load_rsa_key_file(&key.ctx, fuzz::fixture("efuse_wrap_2048.k2e").c_str()) == 0;
  fuzz::require(loaded, "fixture public key");
  return &key.ctx;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Scratch& s = fuzz::reset();
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  ++data;
  --size;

  std::vector<uint8_t> block = fuzz::sized(data, size, ctrl_blk::kSize);
  krv_ctrl_blk_check(std::span<const uint8_t>(data, size));
  krv_ctrl_blk_check(block);
  krv_ctrl_blk_unwrap(block, public_key());

  std::string in = fuzz::put("stage.bin", data, size);
  std::string dec = s.work() + "/stage.dec";
  krv_dec_bl3_file(StageEncArgs{in.c_str(), dec.c_str(), nullptr, nullptr, nullptr});

  if (flags & 1) {
    fuzz::run({"--bl3enc", "--input", in, "--aeskey", fuzz::fixture("user1.aes"), "--output",
               s.work() + "/stage.enc", "--compress", "lz4"});
  } else {
    fuzz::run({"--bl3enc", "--input", in, "--aeskey", fuzz::fixture("user1.aes"), "--output",
               s.work() + "/stage.enc"});
  }
  return 0;
}
