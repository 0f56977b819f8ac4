// Control block check and stamp, RSA wrapping, the LZ4 container, the control-block decoder and
// the stand-alone compressor, called in-process.
#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "image/ctrl_blk.h"
#include "image/ctrl_blk_fixture.h"
#include "image/lz4_container.h"
#include "support/test_support.h"

using namespace krv;
using namespace krv::test;

namespace {

// True when `text` has the shape of `form`, where '9' stands for any digit.
bool shaped(const std::string& text, const std::string& form) {
  // Equal lengths are settled first, so the loop can index both strings by one counter.
  if (text.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    // With the form "99:9", "07:5" passes and "7:05" fails at its colon. A form cannot ask for a
    // literal nine, since that character means any digit.
    bool ok = form[i] == '9' ? text[i] >= '0' && text[i] <= '9' : text[i] == form[i];
    if (!ok) return false;
  }
  return true;
}

using ctrl_blk_test::good_block;

TEST(CtrlBlkCheck, BrokenFields) {
  using Block = std::vector<uint8_t>;
  struct Case {
    const char* name;
    std::function<void(Block&)> edit;
    int code;
  };
  // Cases with two faults fix the order of the checks: magic and version, then block size, then
  // header size. The header size 0x10200 has the right low half, so it is caught only when all 32
  // bits are compared.
  const Case cases[] = {
      {"good", [](Block&) {}, 0},
      {"version 0", [](Block& b) { store_le16(b, ctrl_blk::kVersion, 0); }, 0},
      {"not encrypted, zero lengths",
       [](Block& b) {
         store_le16(b, ctrl_blk::kEncrypted, 0);
         for (size_t off : {ctrl_blk::kPayloadLen, ctrl_blk::kHashedLen, ctrl_blk::kEncryptedLen}) {
           store_le32(b, off, 0);
         }
       },
       0},
      {"filler and stamps ignored",
       [](Block& b) {
         // None of these bytes takes part in the check: 0x008 is filler that wrapping may change,
         // and 0x088 is where the kind 0 stamp begins.
         b[0x008] = 0x55;
         b[0x1FF] = 0x66;
         b[0x088] = 'X';
       },
       0},
      {"magic", [](Block& b) { b[ctrl_blk::kMagic + 3] = 'X'; }, 2148},
      {"magic copy", [](Block& b) { b[ctrl_blk::kMagicCopy] = 'k'; }, 2148},
      {"version 2", [](Block& b) { store_le16(b, ctrl_blk::kVersion, 2); }, 2148},
      {"magic wins over block size",
       [](Block& b) {
         b[ctrl_blk::kMagic] = 0;
         store_le16(b, ctrl_blk::kBlkSize, 0x100);
       },
       2148},
      {"block size", [](Block& b) { store_le16(b, ctrl_blk::kBlkSize, 0x100); }, 2158},
      {"block size copy", [](Block& b) { store_le16(b, ctrl_blk::kBlkSizeCopy, 0x100); }, 2158},
      {"block size wins over header size",
       [](Block& b) {
         store_le16(b, ctrl_blk::kBlkSizeCopy, 0);
         store_le32(b, ctrl_blk::kHdrSize, 0);
       },
       2158},
      {"header size", [](Block& b) { store_le32(b, ctrl_blk::kHdrSize, 0x100); }, 2169},
      {"header size high bits", [](Block& b) { store_le32(b, ctrl_blk::kHdrSize, 0x10200); }, 2169},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh block per case keeps one case's damage out of the next.
    auto b = good_block();
    c.edit(b);
    EXPECT_EQ(krv_ctrl_blk_check(b), c.code);
  }
  EXPECT_EQ(krv_ctrl_blk_check({}), 2143);
  auto b = good_block();
  // One byte short of a full block gives the same code as an empty one.
  EXPECT_EQ(krv_ctrl_blk_check(std::span<const uint8_t>(b).first(511)), 2143);
}

TEST(CtrlBlkStamp, KindsAndRefusals) {
  for (int kind : {0, 1}) {
    SCOPED_TRACE(kind);
    // A non-zero fill makes both the zeroed tail of the stamp and a stray write visible.
    std::vector<uint8_t> b(512, 0xEE);
    ASSERT_EQ(krv_set_blk_time_stamp(kind, b), 0);
    // The two 40-byte areas touch, as 0x088 + 40 = 0x0B0, so an overrun of the first would land in
    // the second.
    size_t at = kind == 0 ? 0x088 : 0x0B0;
    // Seven characters of label and nineteen of date and time make 26; the other 14 bytes of the
    // area must be zero.
    std::string text(reinterpret_cast<const char*>(&b[at]), 26);
    EXPECT_EQ(text.substr(0, 7), kind == 0 ? "AES-CBC" : "RSA-SIG");
    EXPECT_TRUE(shaped(text.substr(7), "9999/99/99 99:99:99")) << text;
    for (size_t i = at + 26; i < at + 40; ++i) EXPECT_EQ(b[i], 0) << i;
    for (size_t i = 0; i < 512; ++i) {
      if (i < at || i >= at + 40) {
        ASSERT_EQ(b[i], 0xEE) << i;
      }
    }
  }
  std::vector<uint8_t> b(512, 0xEE);
  EXPECT_EQ(krv_set_blk_time_stamp(2, b), 1196);
  EXPECT_EQ(krv_set_blk_time_stamp(-1, b), 1196);
  // An unknown kind must be refused before a single byte is written.
  EXPECT_EQ(b, std::vector<uint8_t>(512, 0xEE));
  EXPECT_EQ(krv_set_blk_time_stamp(0, {}), 1196);
}

std::vector<uint8_t> decode_block(const std::vector<uint8_t>& c) {
  uint32_t raw = load_le32(c, lz4c_hdr::kRawSize);
  uint32_t packed = load_le32(c, lz4c_hdr::kPackedSize);
  // The output is sized from the header's raw length, which also caps the decoder, so a wrong
  // length shows as a failed or short decode.
  std::vector<uint8_t> out(raw);
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(c.data() + 128), reinterpret_cast<char*>(out.data()),
                              static_cast<int>(packed), static_cast<int>(raw));
  EXPECT_EQ(n, static_cast<int>(raw));
  return out;
}

TEST(Lz4Container, Fields) {
  // 10000 and 0 are multiples of 16 and 10001 is not, which decides whether the payload digest is
  // filled in.
  for (size_t n : {size_t{10000}, size_t{10001}, size_t{0}}) {
    SCOPED_TRACE(n);
    auto data = compressible(n);
    std::vector<uint8_t> c;
    ASSERT_EQ(krv_lz4c_pack(data, Lz4cForm::kNormal, c), Lz4cResult::kOk);
    uint32_t packed = load_le32(c, 0x0C);
    EXPECT_EQ(c.size(), 128 + packed);
    EXPECT_TRUE(text_at(c, 0x00, "LZ4C"));
    EXPECT_TRUE(text_at(c, 0x5C, "LZ4C"));
    EXPECT_EQ(load_le16(c, 0x04), 0);
    EXPECT_EQ(load_le16(c, 0x06), 0x80);
    EXPECT_EQ(load_le32(c, 0x08), n);
    std::vector<uint8_t> digest(c.begin() + 0x10, c.begin() + 0x30);
    // For a length that is not a multiple of 16 the digest field stays zero; an empty payload gets
    // the digest of no bytes.
    EXPECT_EQ(digest, n % 16 == 0 ? sha256(data) : std::vector<uint8_t>(32, 0));
    // Reads up to the first zero byte, so the 16-character time must be followed by one at 0x40.
    std::string time(reinterpret_cast<const char*>(&c[0x30]));
    EXPECT_TRUE(shaped(time, "9999999999:99:99")) << time;
    for (size_t i = 0x30 + 16; i < 0x50; ++i) EXPECT_EQ(c[i], 0) << i;
    EXPECT_EQ(c[0x5B], 0);
    // This digest covers all header bytes before it, the payload digest included, so it has to be
    // computed after they are set.
    EXPECT_EQ(std::vector<uint8_t>(c.begin() + 0x60, c.begin() + 0x80), sha256(c.data(), 0x60));
    EXPECT_EQ(decode_block(c), data);
  }
}

TEST(Lz4Container, FixedFormIsRepeatable) {
  auto data = compressible(4096);
  std::vector<uint8_t> a, b;
  ASSERT_EQ(krv_lz4c_pack(data, Lz4cForm::kFixed, a), Lz4cResult::kOk);
  ASSERT_EQ(krv_lz4c_pack(data, Lz4cForm::kFixed, b), Lz4cResult::kOk);
  EXPECT_EQ(a, b);
  // The time field and the bytes up to the second magic stay zero in this form; a clock value
  // there would make two runs differ.
  for (size_t i = 0x30; i < 0x5C; ++i) EXPECT_EQ(a[i], 0) << i;
  EXPECT_EQ(decode_block(a), data);
}

TEST(Lz4Container, IncompressibleLargeBlockDoesNotFit) {
  // Starts non-empty so that the check below proves a failed pack clears the caller's vector.
  std::vector<uint8_t> c{1, 2, 3};
  EXPECT_EQ(krv_lz4c_pack(pattern_bytes(300 * 1024, 3), Lz4cForm::kNormal, c), Lz4cResult::kDidNotFit);
  EXPECT_TRUE(c.empty());
  // Below the limit the same kind of data still fits the area.
  EXPECT_EQ(krv_lz4c_pack(pattern_bytes(200 * 1024, 3), Lz4cForm::kNormal, c), Lz4cResult::kOk);
}

TEST(DecBl3File, RoundTripAndRefusals) {
  TempDir dir;
  auto stage = pattern_bytes(1500, 11);
  std::string s = dir.file("s");
  write_bytes(s, stage);
  ASSERT_EQ(krv_bl3_enc_file({s.c_str(), nullptr, nullptr, nullptr, nullptr}), 0);
  std::string in = dir.file("s.enc");
  // The 1500 bytes are filled up to 1536, the next multiple of 512, and the control block adds
  // 512.
  ASSERT_EQ(read_bytes(in).size(), 2048u);
  ASSERT_EQ(krv_dec_bl3_file({in.c_str(), nullptr}), 0);
  auto expect = stage;
  expect.resize(1536, 0);
  EXPECT_EQ(read_bytes(dir.file("s.enc.dec")), expect);
  // The payload may be secret (an eFuse pattern holds an AES key).
  EXPECT_EQ(file_mode(dir.file("s.enc.dec")), 0600u);

  std::string odd = dir.file("odd"), small = dir.file("small"), missing = dir.file("missing");
  write_bytes(odd, std::vector<uint8_t>(1023, 0));
  write_bytes(small, std::vector<uint8_t>(512, 0));
  EXPECT_EQ(krv_dec_bl3_file({odd.c_str(), nullptr}), 2071);
  EXPECT_EQ(krv_dec_bl3_file({missing.c_str(), nullptr}), 2065);
  EXPECT_EQ(krv_dec_bl3_file({nullptr, nullptr}), 2065);
  EXPECT_EQ(krv_dec_bl3_file({small.c_str(), nullptr}), 1829);
  auto before = read_bytes(in);
  EXPECT_EQ(krv_dec_bl3_file({in.c_str(), in.c_str()}), 2095);
  // Naming the input as the output must be refused before the file is opened for writing, or the
  // input would be lost.
  EXPECT_EQ(read_bytes(in), before);
}

// The payload's first 512 bytes are the last thing written; a file-size limit that stops them
// must fail the worker, not leave a short control-block file, and leave the earlier output.
TEST(Bl3EncFile, LostLastWriteFails) {
  TempDir dir;
  std::string s = dir.file("s");
  write_bytes(s, pattern_bytes(100, 12));
  const auto earlier = pattern_bytes(10, 13);
  write_bytes(dir.file("s.enc"), earlier);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process; ignored, it lets the write fail with an error that
  // the worker can report.
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  // Just the soft limit is lowered, so the old value can be set again without privileges.
  struct rlimit small = saved;
  small.rlim_cur = 1000;  // the output needs 1024 bytes
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int rc = krv_bl3_enc_file({s.c_str(), nullptr, nullptr, nullptr, nullptr});
  // The limit and the signal handler belong to the whole process, so both are put back before the
  // checks and later tests run.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(rc, 7823);
  EXPECT_EQ(read_bytes(dir.file("s.enc")), earlier);
  // The failed run must also remove its temporary file, if it made one.
  EXPECT_EQ(dir.files(), (std::set<std::string>{"s", "s.enc"}));
}

TEST(FileCompress, ModesAndRefusals) {
  TempDir dir;
  auto data = compressible(5000);
  std::string in = dir.file("img");
  write_bytes(in, data);
  EXPECT_EQ(krv_file_compress(in.c_str(), nullptr, 2), 1250);
  EXPECT_EQ(krv_file_compress(in.c_str(), nullptr, -1), 1250);
  EXPECT_EQ(krv_file_compress(nullptr, nullptr, 0), 1250);
  EXPECT_EQ(krv_file_compress(dir.file("none").c_str(), nullptr, 0), 1250);
  EXPECT_EQ(dir.files(), (std::set<std::string>{"img"}));

  ASSERT_EQ(krv_file_compress(in.c_str(), nullptr, 0), 0);
  // Without an output name the mode picks the suffix: 0 gives .lz4 and 1 gives .ucl. The loop
  // below expects the same container format in both.
  ASSERT_EQ(krv_file_compress(in.c_str(), nullptr, 1), 0);
  std::string named = dir.file("named");
  ASSERT_EQ(krv_file_compress(in.c_str(), named.c_str(), 0), 0);
  EXPECT_EQ(dir.files(), (std::set<std::string>{"img", "img.lz4", "img.ucl", "named"}));
  for (const char* name : {"img.lz4", "img.ucl", "named"}) {
    SCOPED_TRACE(name);
    auto c = read_bytes(dir.file(name));
    // Guards the header reads below against a short file.
    ASSERT_GE(c.size(), 128u);
    EXPECT_TRUE(text_at(c, 0, "LZ4C"));
    EXPECT_EQ(c.size(), 128 + load_le32(c, 0x0C));
    EXPECT_EQ(decode_block(c), data);
  }

  std::string noise = dir.file("noise");
  write_bytes(noise, pattern_bytes(300 * 1024, 5));
  // Data that does not fit has its own code, apart from the 1250 for bad arguments or an absent
  // input, and leaves no output behind.
  EXPECT_EQ(krv_file_compress(noise.c_str(), nullptr, 0), 1268);
  EXPECT_FALSE(exists(dir.file("noise.lz4")));
}

}  // namespace
