// The rand() filler: seeded alike, it repeats the bytes of the hand-written fills it replaces,
// one draw per byte, so that seeded runs keep their outputs.
#include "fileio/random.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

TEST(Filler, OneRandDrawPerByteInOrder) {
  std::vector<uint8_t> want(1000);
  std::srand(12345);
  for (uint8_t& b : want) b = static_cast<uint8_t>(std::rand() & 0xFF);
  const int next = std::rand();

  std::vector<uint8_t> got(1000);
  std::srand(12345);
  krv::fill_filler(std::span<uint8_t>(got).first(600));
  for (size_t i = 600; i < got.size(); ++i) got[i] = krv::filler_byte();
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::rand(), next);
  krv::fill_filler({});
}

}  // namespace
