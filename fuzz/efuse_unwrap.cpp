// "efsproc --option decrypt" on any wrapped eFuse file (1024 or 1536 bytes as the first byte
// picks, or the input as it is): the unwrap with the public half of the wrapping key.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Scratch& s = fuzz::reset();
  if (size < 1) return 0;
  std::vector<uint8_t> bytes(data + 1, data + size);
  if (data[0] % 3 == 1) bytes = fuzz::sized(data + 1, size - 1, 1024);
  if (data[0] % 3 == 2) bytes = fuzz::sized(data + 1, size - 1, 1536);
  std::string in = fuzz::put("efuse.bin.efuse", bytes);
  fuzz::run({"--efsproc", "--input", in, "--output", s.work() + "/efuse.dec", "--option", "decrypt"});
  return 0;
}
