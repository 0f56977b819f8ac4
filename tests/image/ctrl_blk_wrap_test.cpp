// RSA wrapping and unwrapping of a control block with the fixture keys.
#include <gtest/gtest.h>
#include <mbedtls/rsa.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "image/ctrl_blk.h"
#include "image/ctrl_blk_fixture.h"
#include "keys/rsa_key.h"
#include "support/test_support.h"

using namespace krv;
using namespace krv::test;

namespace {

using ctrl_blk_test::good_block;

// Deterministic generator for a key of a size that the fixtures do not have.
int test_rng(void* state, unsigned char* out, size_t n) {
  auto* gen = static_cast<std::mt19937*>(state);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>((*gen)() & 0xFF);
  return 0;
}

struct TestKey {
  mbedtls_rsa_context ctx;
  // A fixture key file, loaded as the signers load theirs.
  explicit TestKey(const std::string& fixture) {
    rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0);
    if (krv_pq_load_rsa_key_file(&ctx, data_path(fixture).c_str()) != 0) {
      throw std::runtime_error("cannot load " + fixture);
    }
  }
  explicit TestKey(int bits) {
    rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0);
    std::mt19937 gen(static_cast<unsigned>(bits));
    if (mbedtls_rsa_gen_key(&ctx, test_rng, &gen, static_cast<unsigned>(bits), 65537) != 0) {
      throw std::runtime_error("key generation failed");
    }
  }
  ~TestKey() { mbedtls_rsa_free(&ctx); }
};

TEST(CtrlBlkWrap, RoundTripPerKeySize) {
  struct Case {
    const char* fixture;
    size_t k;
  };
  for (const Case& c : {Case{"rsa1024.k1a", 128}, Case{"rsa2048.k2a", 256}, Case{"rsa4096.k4a", 512},
                        Case{"rsa2048.txt", 256}}) {
    SCOPED_TRACE(c.fixture);
    TestKey key(c.fixture);
    const size_t k = c.k;
    ASSERT_EQ(mbedtls_rsa_get_len(&key.ctx), k);
    auto original = good_block();
    for (size_t i = 0; i < ext_hdr::kHeadSize; ++i) original[ctrl_blk::kExtHead + i] = static_cast<uint8_t>(i + 1);
    auto wrapped = original;
    ASSERT_EQ(krv_ctrl_blk_wrap(wrapped, &key.ctx), 0);
    EXPECT_NE(krv_ctrl_blk_check(wrapped), 0);

    // The library's own public operation, chunk by chunk, is the independent unwrap.
    std::vector<uint8_t> opened(512);
    for (size_t off = 0; off < 512; off += k) {
      ASSERT_EQ(mbedtls_rsa_public(&key.ctx, wrapped.data() + off, opened.data() + off), 0);
      EXPECT_EQ(opened[off], 0) << "chunk start " << off;
    }
    for (size_t i = 0; i < 0x100; ++i) {
      if (i < 0x008 || i >= 0x00C) {
        ASSERT_EQ(opened[i], original[i]) << i;
      }
    }
    for (size_t i = 0x100; i < 0x150; ++i) ASSERT_EQ(opened[i], 0) << i;

    auto unwrapped = wrapped;
    EXPECT_EQ(krv_ctrl_blk_unwrap(unwrapped, &key.ctx), 0);
    EXPECT_EQ(unwrapped, opened);
    auto via_op = wrapped;
    EXPECT_EQ(krv_ctrl_blk_unwrap(via_op, k,
                                  [&](std::span<uint8_t> chunk) {
                                    std::vector<uint8_t> out(k);
                                    ASSERT_EQ(mbedtls_rsa_public(&key.ctx, chunk.data(), out.data()), 0);
                                    std::memcpy(chunk.data(), out.data(), k);
                                  }),
              0);
    EXPECT_EQ(via_op, opened);
  }
}

TEST(CtrlBlkWrap, Refusals) {
  TestKey key("rsa1024.k1a");
  auto broken = good_block();
  store_le32(broken, ctrl_blk::kHdrSize, 0x100);
  auto before = broken;
  EXPECT_EQ(krv_ctrl_blk_wrap(broken, &key.ctx), 2169);
  EXPECT_EQ(broken, before);

  // A 1536-bit key does not divide the block into whole chunks.
  TestKey odd(1536);
  auto b = good_block();
  EXPECT_EQ(krv_ctrl_blk_wrap(b, &odd.ctx), MBEDTLS_ERR_RSA_BAD_INPUT_DATA);
  EXPECT_EQ(b, good_block());
  EXPECT_EQ(krv_ctrl_blk_unwrap(b, &odd.ctx), MBEDTLS_ERR_RSA_BAD_INPUT_DATA);
  EXPECT_EQ(b, good_block());

  // Unwrapping a block that was never wrapped fails the check.
  EXPECT_EQ(krv_ctrl_blk_unwrap(b, &key.ctx), 2148);
}

}  // namespace
