// The PEM key reader of "rsacheck" on any file.
#include <mbedtls/rsa.h>

#include "fuzz_support.h"
#include "keys/pem.h"
#include "keys/rsa_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reset();
  std::string path = fuzz::put("key.pem", data, size);
  krv::RsaCtx key;
  if (krv_d9_load_pem_key(&key.ctx, path.c_str()) == 0) krv_rsa_key_check(&key.ctx, 0);
  return 0;
}
