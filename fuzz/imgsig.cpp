// "imgsig" on any file: the Android boot-image header (both forms, by its header version) and
// the segments it declares, secured with the fixture key package.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Scratch& s = fuzz::reset();
  std::string in = fuzz::put("boot.img", data, size);
  fuzz::run({"--imgsig", "--input", in, "--krvuserkey", fuzz::key_package(), "--output",
             s.work() + "/boot.secure"});
  return 0;
}
