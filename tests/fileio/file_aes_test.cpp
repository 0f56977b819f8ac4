// In-place AES of file spans, cross-checked against the openssl command line.
#include "fileio/file_aes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fileio/file_handle.h"
#include "fileio/file_util.h"
#include "support/openssl.h"
#include "support/test_support.h"

namespace {

using krv::test::pattern_bytes;
using krv::test::read_bytes;
using krv::test::slice;
using krv::test::TempDir;
using krv::test::to_hex;
using krv::test::write_bytes;
using Bytes = std::vector<uint8_t>;

// The block holds the key from byte 0 and the IV at kIv. The AES-256 forms use the first 32 bytes,
// the AES-128 form the first 16.
Bytes key_block(uint32_t seed) { return pattern_bytes(krv::key_block::kSize, seed); }

// AES-CBC without padding by the openssl command line.
Bytes openssl_cbc(int bits, const Bytes& key, const Bytes& iv, const Bytes& data, bool enc) {
  Bytes k = slice(key, 0, static_cast<size_t>(bits / 8));
  return enc ? krv::test::openssl_cbc_encrypt(data, k, iv) : krv::test::openssl_cbc_decrypt(data, k, iv);
}

// What the chunked forms must produce: every 2048 bytes from the start of the span are their own
// CBC chain from a zero IV. Checking each chunk costs an openssl run, so `check` picks them.
Bytes chunked_by_openssl(int bits, const Bytes& key, const Bytes& span, bool enc) {
  Bytes out;
  for (size_t off = 0; off < span.size(); off += 2048) {
    size_t n = std::min<size_t>(2048, span.size() - off);
    Bytes c = openssl_cbc(bits, key, Bytes(16, 0), slice(span, off, n), enc);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

Bytes iv_of(const Bytes& block) { return slice(block, krv::key_block::kIv, 16); }

TEST(FileAes, OneChainOverTheSpanAgreesWithOpenssl) {
  TempDir d;
  struct Case {
    const char* name;
    size_t size;
    long start;
    int len;
  } cases[] = {
      {"first 64 KiB of a longer file", 0x10000 + 1000, 0, 0x10000},
      {"span across buffer ends from an odd offset", 3 * 0x10000 + 77, 13, 2 * 0x10000 + 4080},
      {"span across a 256 KiB buffer end", 0x60000 + 77, 13, 0x40000 + 0x10000 + 4080},
      {"one block at the end", 512, 496, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes plain = pattern_bytes(c.size, 3), block = key_block(4), block_copy = block;
    write_bytes(d.file("f"), plain);
    auto f = krv::open_file(d.file("f").c_str(), "rb+");
    fseek(f.get(), c.start, SEEK_SET);
    ASSERT_EQ(krv_file_aes(f.get(), c.len, block.data(), 1), 0);
    EXPECT_EQ(ftell(f.get()), c.start);
    EXPECT_EQ(block, block_copy);
    Bytes got = read_bytes(d.file("f"));  // flushed by the service
    Bytes want = plain;
    Bytes enc = openssl_cbc(256, block, iv_of(block), slice(plain, c.start, c.len), true);
    std::copy(enc.begin(), enc.end(), want.begin() + c.start);
    EXPECT_EQ(got, want);
    ASSERT_EQ(krv_file_aes(f.get(), c.len, block.data(), 0), 0);
    EXPECT_EQ(ftell(f.get()), c.start);
    f.reset();
    EXPECT_EQ(read_bytes(d.file("f")), plain);
  }
}

// Callers write a file and then encrypt or hash it through the same stream without flushing.
TEST(FileAes, SeesBytesTheCallerHasNotFlushed) {
  TempDir d;
  Bytes plain = pattern_bytes(3000, 8), block = key_block(9);
  auto f = krv::open_file(d.file("f").c_str(), "wb+");
  ASSERT_EQ(fwrite(plain.data(), 1, plain.size(), f.get()), plain.size());
  fseek(f.get(), 8, SEEK_SET);
  Bytes digest(32);
  ASSERT_EQ(krv_file_sha2(f.get(), digest.data(), 2992), 0);
  EXPECT_EQ(digest, krv::test::sha256(plain.data() + 8, 2992));
  ASSERT_EQ(krv_file_aes(f.get(), 2992, block.data(), 1), 0);
  EXPECT_EQ(ftell(f.get()), 8);
  f.reset();
  Bytes got = read_bytes(d.file("f"));
  EXPECT_EQ(slice(got, 0, 8), slice(plain, 0, 8));
  EXPECT_EQ(slice(got, 8, 2992), openssl_cbc(256, block, iv_of(block), slice(plain, 8, 2992), true));
}

TEST(FileAes, DecryptsWhatOpensslEncrypted) {
  TempDir d;
  Bytes plain = pattern_bytes(5008, 5), block = key_block(6);
  write_bytes(d.file("f"), openssl_cbc(256, block, iv_of(block), plain, true));
  auto f = krv::open_file(d.file("f").c_str(), "rb+");
  ASSERT_EQ(krv_file_aes(f.get(), 5008, block.data(), 0), 0);
  f.reset();
  EXPECT_EQ(read_bytes(d.file("f")), plain);
}

// Every refusal leaves the file and its position as they were.
TEST(FileAes, RefusalsChangeNothing) {
  TempDir d;
  // With the position at 32, exactly 4096 bytes remain, so a length of 4096 + 16 runs one block
  // past the end.
  Bytes plain = pattern_bytes(4096 + 32), block = key_block(1);
  write_bytes(d.file("f"), plain);
  auto f = krv::open_file(d.file("f").c_str(), "rb+");
  // From position 32 this file has 5000 bytes left, which is 2048 + 2048 + 904, and 904 is not a
  // multiple of 16. The u6 and u7 forms work on the rest of the file, so it is the rest that gets
  // them refused, not the length argument.
  write_bytes(d.file("odd"), pattern_bytes(32 + 5000));
  auto odd = krv::open_file(d.file("odd").c_str(), "rb+");
  auto run = [&](const char* form, FILE* file, int len, uint8_t* key) {
    std::string s = form;
    if (s == "aes") return krv_file_aes(file, len, key, 1);
    if (s == "u6") return krv_file_aes_u6(file, len, key, 1, 0x800);
    if (s == "u7") return krv_file_aes_u7(file, len, key, 1, 0x800);
    // This form prints log lines, which are captured to keep them out of the test output. The
    // flush has to come before the capture ends, or buffered text would escape it.
    testing::internal::CaptureStdout();
    int rc = krv_file_aes_u7_128(file, len, key, 1, 0x800);
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    return rc;
  };
  // A false file or key passes a null pointer instead. Each form has its own pair of codes, one
  // for a missing argument and one for a bad length.
  struct Case {
    const char* name;
    const char* form;
    bool use_odd, file, key;
    int len, code;
  } cases[] = {
      {"len 16 past the end", "aes", false, true, true, 4096 + 16, 1390},
      {"len not a multiple of 16", "aes", false, true, true, 40, 1390},
      {"len below 0", "aes", false, true, true, -16, 1390},
      {"no file", "aes", false, false, true, 16, 1370},
      {"no key", "aes", false, true, false, 16, 1370},
      {"rest of 5000 bytes", "u6", true, true, true, 0x10000, 1494},
      {"no file", "u6", false, false, true, 0x10000, 1474},
      {"no key", "u6", false, true, false, 0x10000, 1474},
      {"rest of 5000 bytes", "u7", true, true, true, 0x10000, 1619},
      {"no file", "u7", false, false, true, 0x10000, 1588},
      {"no key", "u7", false, true, false, 0x10000, 1588},
      {"len past the end", "u7_128", false, true, true, 4096 + 16, 1736},
      {"len not a multiple of 16", "u7_128", false, true, true, 24, 1736},
      {"len below 0", "u7_128", false, true, true, -32, 1736},
      {"no file", "u7_128", false, false, true, 16, 1713},
      {"no key", "u7_128", false, true, false, 16, 1713},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.form) + ": " + c.name);
    FILE* file = c.use_odd ? odd.get() : f.get();
    fseek(file, 32, SEEK_SET);
    // Every call gets a new copy, because the u7 form overwrites the key it is given, even when it
    // fails.
    Bytes key = block;
    EXPECT_EQ(run(c.form, c.file ? file : nullptr, c.len, c.key ? key.data() : nullptr), c.code);
    EXPECT_EQ(ftell(file), 32);
  }
  f.reset();
  odd.reset();
  EXPECT_EQ(read_bytes(d.file("f")), plain);
  EXPECT_EQ(read_bytes(d.file("odd")).size(), 5032u);
}

// Neither the position 7 nor the file size of 100 is a multiple of 16, yet a length of zero
// succeeds: there are no blocks to process.
TEST(FileAes, LenZeroChangesNothing) {
  TempDir d;
  Bytes plain = pattern_bytes(100), block = key_block(1);
  write_bytes(d.file("f"), plain);
  auto f = krv::open_file(d.file("f").c_str(), "rb+");
  fseek(f.get(), 7, SEEK_SET);
  EXPECT_EQ(krv_file_aes(f.get(), 0, block.data(), 1), 0);
  EXPECT_EQ(ftell(f.get()), 7);
  f.reset();
  EXPECT_EQ(read_bytes(d.file("f")), plain);
}

TEST(FileAesChunked, EveryChunkIsItsOwnChainFromAZeroIv) {
  TempDir d;
  struct Case {
    const char* name;
    long start;
    size_t rest;
  } cases[] = {
      {"2048 + 2048 + 912 from the start", 0, 5008},
      {"chunks counted from the position, across a buffer end", 48, 0x10000 + 2048 + 912},
      {"nothing to do at the end", 64, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes plain = pattern_bytes(c.start + c.rest, 9), block = key_block(10);
    write_bytes(d.file("f"), plain);
    auto f = krv::open_file(d.file("f").c_str(), "rb+");
    fseek(f.get(), c.start, SEEK_SET);
    Bytes caller = block;
    ASSERT_EQ(krv_file_aes_u6(f.get(), 0x10000, caller.data(), 1, 0x800), 0);
    EXPECT_EQ(ftell(f.get()), c.start);
    EXPECT_EQ(caller, block);
    Bytes got = read_bytes(d.file("f"));
    EXPECT_EQ(slice(got, 0, c.start), slice(plain, 0, c.start));
    EXPECT_EQ(slice(got, c.start, c.rest),
              chunked_by_openssl(256, block, slice(plain, c.start, c.rest), true));
    ASSERT_EQ(krv_file_aes_u6(f.get(), 0, block.data(), 0, 0), 0);
    f.reset();
    EXPECT_EQ(read_bytes(d.file("f")), plain);
  }
}

TEST(FileAesChunked, IvOfTheBlockIsIgnored) {
  TempDir d;
  Bytes plain = pattern_bytes(4096), a = key_block(2), b = a;
  // Every byte from the IV to the end of the block is inverted, so the two blocks share nothing
  // but the key part.
  for (size_t i = krv::key_block::kIv; i < krv::key_block::kSize; ++i) b[i] ^= 0xFF;
  Bytes out[2];
  for (int i = 0; i < 2; ++i) {
    write_bytes(d.file("f"), plain);
    auto f = krv::open_file(d.file("f").c_str(), "rb+");
    ASSERT_EQ(krv_file_aes_u6(f.get(), 0x10000, (i ? b : a).data(), 1, 0x800), 0);
    f.reset();
    out[i] = read_bytes(d.file("f"));
  }
  EXPECT_EQ(out[0], out[1]);
  // Equal outputs would also come from a call that did nothing, so the file must differ from the
  // plain text as well.
  EXPECT_NE(out[0], plain);
}

TEST(FileAesChunked, DerivedKeyFormUsesAndLeavesShaOfTheFirst16Bytes) {
  TempDir d;
  Bytes plain = pattern_bytes(16 + 4096 + 160, 11), block = key_block(12);
  write_bytes(d.file("f"), plain);
  auto f = krv::open_file(d.file("f").c_str(), "rb+");
  fseek(f.get(), 16, SEEK_SET);
  Bytes caller = block;
  ASSERT_EQ(krv_file_aes_u7(f.get(), 0x10000, caller.data(), 1, 0x800), 0);
  EXPECT_EQ(ftell(f.get()), 16);
  Bytes derived = krv::test::sha256(block.data(), 16);
  EXPECT_EQ(slice(caller, 0, 32), derived);
  EXPECT_EQ(slice(caller, 32, 16), iv_of(block));
  Bytes got = read_bytes(d.file("f"));
  EXPECT_EQ(slice(got, 16, got.size() - 16),
            chunked_by_openssl(256, derived, slice(plain, 16, plain.size() - 16), true));

  // A second call with the same block derives again, so it uses another key.
  Bytes again = caller;
  ASSERT_EQ(krv_file_aes_u7(f.get(), 0x10000, caller.data(), 0, 0x800), 0);
  EXPECT_EQ(slice(caller, 0, 32), krv::test::sha256(again.data(), 16));
  f.reset();
  EXPECT_NE(read_bytes(d.file("f")), plain);

  // The key is derived even when there is no file.
  Bytes lone = block;
  EXPECT_EQ(krv_file_aes_u7(nullptr, 0, lone.data(), 1, 0), 1588);
  EXPECT_EQ(slice(lone, 0, 32), derived);
}

TEST(FileAesChunked, Aes128FormOverLenBytesWithItsLogLines) {
  TempDir d;
  Bytes plain = pattern_bytes(0x20 + 0x10000 + 0x900, 13), block = key_block(14);
  write_bytes(d.file("f"), plain);
  auto f = krv::open_file(d.file("f").c_str(), "rb+");
  fseek(f.get(), 0x20, SEEK_SET);
  const int len = 0x10000 + 0x800 + 0x30;
  testing::internal::CaptureStdout();
  int rc = krv_file_aes_u7_128(f.get(), len, block.data(), 1, 0x800);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(out,
            "krv log : file pos = 0x20 fileLen = 0x10900 aes len = 0x10830\n"
            "krv log : r40 bl2 enc size=0x10830 step=0x800\n");
  EXPECT_EQ(ftell(f.get()), 0x20);
  Bytes got = read_bytes(d.file("f"));
  EXPECT_EQ(slice(got, 0, 0x20), slice(plain, 0, 0x20));
  EXPECT_EQ(slice(got, 0x20 + len, got.size() - 0x20 - len), slice(plain, 0x20 + len, got.size() - 0x20 - len));
  // The chunks on both sides of the buffer end and the short last one.
  for (size_t chunk : {size_t(0), size_t(31), size_t(32), size_t(33)}) {
    SCOPED_TRACE(chunk);
    size_t off = 0x20 + chunk * 2048, n = std::min<size_t>(2048, 0x20 + len - off);
    EXPECT_EQ(slice(got, off, n), openssl_cbc(128, block, Bytes(16, 0), slice(plain, off, n), true));
  }
  testing::internal::CaptureStdout();
  rc = krv_file_aes_u7_128(f.get(), len, block.data(), 0, 0x800);
  fflush(stdout);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc, 0);
  f.reset();
  EXPECT_EQ(read_bytes(d.file("f")), plain);

  // A refused length logs only the first line.
  f = krv::open_file(d.file("f").c_str(), "rb+");
  testing::internal::CaptureStdout();
  EXPECT_EQ(krv_file_aes_u7_128(f.get(), 0x10930, block.data(), 1, 0x800), 1736);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "krv log : file pos = 0x0 fileLen = 0x10920 aes len = 0x10930\n");
}

}  // namespace
