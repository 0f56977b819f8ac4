// The key-package check that efsgen runs (the package's user key against its own keymax, in
// either digest form), on any 6976-byte package.
#include "fuzz_support.h"
#include "keys/key_package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reset();
  if (size < 1) return 0;
  const int want_v3 = data[0] & 1;
  std::string path = fuzz::put("user.pkg", fuzz::sized(data + 1, size - 1, krv::key_package::kSize));
  krv_key_blob_check(path.c_str(), want_v3);
  return 0;
}
