// "sha" on any file: the Android boot-image header and the sections it declares.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reset();
  fuzz::run({"--sha", fuzz::put("boot.img", data, size)});
  return 0;
}
