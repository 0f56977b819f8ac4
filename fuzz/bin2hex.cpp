// "bin2hex" on any file with any unit and block size: the first eight bytes give --usize and
// --bsize (decimal text of two u32), the rest is the input.
#include <cstdio>
#include <string>

#include "fuzz_support.h"

namespace {
std::string number(const uint8_t* p) {
  unsigned v = p[0] | p[1] << 8 | p[2] << 16 | static_cast<unsigned>(p[3]) << 24;
  return std::to_string(v);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Scratch& s = fuzz::reset();
  if (size < 8) return 0;
  std::string in = fuzz::put("data.bin", data + 8, size - 8);
  std::string out = s.work() + "/hex";
  fuzz::run({"--bin2hex", "--input", in, "--output", out, "--usize", number(data), "--bsize",
             number(data + 4)});
  return 0;
}
