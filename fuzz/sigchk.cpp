// "sigchk --level v3" on any boot-loader image, checked against the eFuse file of the fixture key
// package: the BL2 and its keymax package, the chain of signed blocks, the FIP header and every
// stage it locates.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reset();
  std::string image = fuzz::put("u-boot.signed", data, size);
  fuzz::run({"--sigchk", "--efuse", fuzz::efuse_file(), "--uboot", image, "--level", "v3"});
  return 0;
}
