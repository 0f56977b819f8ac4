// The base64 decoder on any text, and the coder pair's round trip on any bytes.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "keys/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The cap of 1 MiB keeps the size and the coded length within int.
  if (size > (1u << 20)) return 0;
  const int len = static_cast<int>(size);
  std::vector<char> text(data, data + size);
  // Four characters carry at most three bytes: five characters allow 3 * 5 / 4 = 3, plus one spare
  // byte.
  std::vector<uint8_t> out(3 * size / 4 + 1);
  int n = Decrypt(text.data(), len, out.data());
  fuzz::require(n >= 0 && static_cast<size_t>(n) <= 3 * size / 4, "Decrypt length out of range");

  // Each started group of three bytes becomes four characters, so four bytes need eight, plus one
  // extra that the returned length leaves out.
  std::vector<char> coded(4 * ((size + 2) / 3) + 1);
  int c = Encrypt(data, len, coded.data());
  fuzz::require(static_cast<size_t>(c) == coded.size() - 1, "Encrypt length");
  std::vector<uint8_t> back(3 * coded.size() / 4 + 1);
  int m = Decrypt(coded.data(), c, back.data());
  fuzz::require(m == len && std::memcmp(back.data(), data, size) == 0, "base64 round trip");
  return 0;
}
