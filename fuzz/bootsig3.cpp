// "bootsig3" on any file: the unsigned boot-loader image's header, its stage entries and the
// embedded USB BL2 record, signed piece by piece with the fixture key package.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Scratch& s = fuzz::reset();
  std::string in = fuzz::put("u-boot.pkg", data, size);
  fuzz::run({"--bootsig3", "--input", in, "--krvuserkey", fuzz::key_package(), "--output",
             s.work() + "/u-boot.signed"});
  return 0;
}
