// "efsproc" on any 512-byte eFuse pattern: the wrap, and with "debug" the unwrap of what was
// just wrapped. A pattern that already reads as a control block must not pass as wrapped.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Scratch& s = fuzz::reset();
  if (size < 1) return 0;
  std::string in = fuzz::put("efuse.bin", fuzz::sized(data + 1, size - 1, 512));
  const std::string out = s.work() + "/efuse.bin.efuse";
  if (data[0] & 1)
    fuzz::run({"--efsproc", "--input", in, "--output", out, "--option", "debug"});
  else
    fuzz::run({"--efsproc", "--input", in, "--output", out});
  return 0;
}
