// The stage signers on any input, which may already be a signed or packaged stage (its code is
// then taken from behind the old head): bl2sig3 and bl30sig/bl40sig with the fixture key
// package, bl2sig without a key, bl3sig3 with the package and bl3sig without one.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Scratch& s = fuzz::reset();
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  std::string in = fuzz::put("stage.bin", data + 1, size - 1);
  const std::string out = s.work() + "/stage.out";
  const std::string& pkg = fuzz::key_package();
  switch (pick % 6) {
    case 0: fuzz::run({"--bl2sig3", "--input", in, "--krvuserkey", pkg, "--output", out}); break;
    case 1: fuzz::run({"--bl30sig", "--input", in, "--krvuserkey", pkg, "--output", out}); break;
    case 2: fuzz::run({"--bl40sig", "--input", in, "--output", out}); break;
    case 3: fuzz::run({"--bl2sig", "--input", in, "--output", out}); break;
    case 4: fuzz::run({"--bl3sig3", "--input", in, "--krvuserkey", pkg, "--output", out}); break;
    default: fuzz::run({"--bl3sig", "--input", in, "--output", out}); break;
  }
  return 0;
}
