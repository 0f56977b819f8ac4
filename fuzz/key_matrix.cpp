// The key-matrix checks: a keymax file of 416 or 2264 bytes matched against a key file in both
// digest forms and either matrix (as keysig and keybnd check their keys), and the in-memory
// readers of a keymax package and of one matrix.
#include <array>
#include <span>

#include "fuzz_support.h"
#include "keys/key_matrix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reset();
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  ++data;
  --size;
  const int selector = flags & 1;
  const size_t file_size = flags & 2 ? keymax_file::kPackageSize : 416;
  std::vector<uint8_t> file = fuzz::sized(data, size, file_size);
  std::string path = fuzz::put("keymax.bin", file);
  const std::string key = fuzz::fixture("user1.k2a");

  int index = -1;
  krv_sig_key_check_v3(path.c_str(), key.c_str(), selector, &index);
  krv_sig_key_check(path.c_str(), key.c_str(), selector);

  std::array<uint8_t, 32> hash{};
  krv_load_sha2_from_keymax(fuzz::sized(data, size, keymax_file::kPackageSize), hash, selector);
  std::span<const uint8_t> raw(data, size);
  krv_key_match_check(raw, hash);
  krv_verify_key_matrix(raw);
  return 0;
}
