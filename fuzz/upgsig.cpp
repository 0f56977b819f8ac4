// "upgsig --option chk" on any file: the upgrade block at its end checked against the fixture
// key package and the bytes before it.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reset();
  std::string in = fuzz::put("image.bin", data, size);
  fuzz::run({"--upgsig", "--input", in, "--krvuserkey", fuzz::key_package(), "--option", "chk"});
  return 0;
}
