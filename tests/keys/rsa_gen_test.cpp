// Text formatting of key components for the text key file.
#include "keys/rsa_gen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// With the last argument true the bytes come out last first, with false in memory order: A0 A1 A2
// gives "A2A1A0" or starts with "0xA0,".
TEST(RsaGenText, ComponentFormats) {
  // Seventeen bytes are one full row of 16 and one more.
  std::vector<uint8_t> b(17);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
  std::string out;
  EXPECT_STREQ(get_char_stream(b.data(), 3, &out, true), "A2A1A0");
  EXPECT_STREQ(get_char_stream(b.data(), 2, &out, false), "0xA0,0xA1,");
  EXPECT_STREQ(get_char(b.data(), 2, &out, true), "\n0xA1,0xA0,");
  std::string sixteen = "\n";
  for (int i = 0; i < 16; ++i) sixteen += "0x" + std::string(1, "0123456789ABCDEF"[(0xA0 + i) >> 4]) +
                                          std::string(1, "0123456789ABCDEF"[(0xA0 + i) & 15]) + ",";
  EXPECT_EQ(std::string(get_char(b.data(), 16, &out, false)), sixteen + "\n");
  // The line break belongs to the end of a full row, so 16 bytes already end with one and the 17th
  // byte opens the next row without adding another.
  EXPECT_EQ(std::string(get_char(b.data(), 17, &out, false)), sixteen + "\n0xB0,");
  for (int len : {0, -1}) {
    EXPECT_EQ(get_char(b.data(), len, &out, true), nullptr);
    EXPECT_EQ(get_char_stream(b.data(), len, &out, true), nullptr);
  }
  EXPECT_EQ(get_char(nullptr, 4, &out, true), nullptr);
  EXPECT_EQ(get_char_stream(b.data(), 4, nullptr, true), nullptr);
}

TEST(RsaGenText, RefusesSlotsItCannotRead) {
  std::vector<uint8_t> slots(8 * 552, 0);
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(krv_rsa_gen_txt(slots, f), -1) << "word count 0";
  // A value of 544 bytes holds 136 words; 137 words would need 548 and run into the count itself.
  for (size_t i = 0; i < 8; ++i) slots[i * 552 + 544] = 137;  // beyond the 544-byte value
  EXPECT_EQ(krv_rsa_gen_txt(slots, f), -1);
  EXPECT_EQ(krv_rsa_gen_txt(std::vector<uint8_t>(100), f), -1);
  EXPECT_EQ(krv_rsa_gen_txt(slots, nullptr), -1);
  std::fclose(f);
}

}  // namespace
