// The RSA key loader in every form it picks by file size (text, 4680-byte key file, 1920- and
// 1696-byte three-slot files, 6976-byte key package), then the key checks and the round-trip
// self-test that "rsacheck" and the signers run on what it loaded.
#include <mbedtls/rsa.h>

#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "keys/rsa_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reset();
  // The first byte picks the form, so that mutations keep the size the loader dispatches on.
  static constexpr size_t kSizes[] = {0, krv::rsa_key_file::kSize, krv::rsa_key_file::kThreeSlotSize,
                                      krv::rsa_key_file::kThreeSlotShortSize,
                                      krv::rsa_key_file::kKeyPackageSize};
  if (size < 1) return 0;
  const size_t form = data[0] % std::size(kSizes);
  std::vector<uint8_t> bytes(data + 1, data + size);
  if (kSizes[form] != 0) bytes = fuzz::sized(data + 1, size - 1, kSizes[form]);
  std::string path = fuzz::put("key", bytes);

  krv::RsaCtx key;
  if (krv_pq_load_rsa_key_file(&key.ctx, path.c_str()) != 0) return 0;
  for (int mode : {0, 1, 2}) krv_rsa_key_check(&key.ctx, mode);
  // A private operation on a fuzzed key of the largest size is slow, but bounded.
  if (krv_rsa_key_check(&key.ctx, 0) == 0) krv_rsa_key_verify(&key.ctx);
  return 0;
}
