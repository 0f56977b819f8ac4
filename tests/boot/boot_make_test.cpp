// "bootmk3", "bootmk" and "mksd" through the built binary.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "boot/boot_fixture.h"
#include "image/upgrade_sig_fixture.h"

namespace {

using namespace boot_test;
using krv::test::pattern_bytes;
using krv::test::run_tool;
using krv::test::sha256;
using krv::test::TempDir;

class BootMake : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<uint8_t> bl2 = pattern_bytes(0x10000, 7);
  void SetUp() override { write_bytes(f("bl2"), bl2); }
  std::string f(const std::string& name) const { return dir.file(name); }
  krv::test::RunResult run(std::vector<std::string> args) { return run_tool(args, dir.path()); }
  std::set<std::string> with_derived(std::set<std::string> names, const std::string& image) {
    names.insert({image, image + ".usb.bl2", image + ".usb.tpl", image + ".sd.bin"});
    return names;
  }
  // The derived files of an image as it was before any upgrade signature.
  void expect_derived(const std::string& image, const std::vector<uint8_t>& built) {
    std::vector<uint8_t> first = slice(built, 0, std::min<size_t>(built.size(), 0x10000));
    first.resize(0x10000, 0);
    EXPECT_EQ(read_bytes(f(image + ".usb.bl2")), first);
    EXPECT_EQ(read_bytes(f(image + ".usb.tpl")), slice(built, kFip, built.size() - kFip));
    std::vector<uint8_t> sd = read_bytes(f(image + ".sd.bin"));
    ASSERT_EQ(sd.size(), built.size() + 512);
    EXPECT_EQ(slice(sd, 512, built.size()), built);
  }
};

// The header of an image built from the BL2 alone.
TEST_F(BootMake, Bl2AloneGivesTheBareUnsignedImage) {
  auto r = run({"--bootmk3", "--bl2", "bl2"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dir.files(), with_derived({"bl2"}, "bl2.pkg"));
  std::vector<uint8_t> img = read_bytes(f("bl2.pkg"));
  ASSERT_EQ(img.size(), 0x14000u);
  EXPECT_EQ(slice(img, 0, 0x10000), bl2);
  EXPECT_EQ(le32(img, kFip + 0x10), 0xAA640001u);
  EXPECT_EQ(le32(img, kFip + 0x14), 0x12345678u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(le32(img, toc(i)), kStageUuid[i]);
    EXPECT_EQ(le64(img, toc(i) + 0x10), 0u);  // an absent stage locates nothing
    EXPECT_EQ(le64(img, toc(i) + 0x18), 0u);
    EXPECT_EQ(slice(img, info(i), 40), zeros(40));
  }
  EXPECT_EQ(le32(img, info(4)), kInfoUuid[4]);
  EXPECT_EQ(le64(img, info(4) + 0x10), 0x1328u);
  EXPECT_EQ(le64(img, info(4) + 0x18), 0x468u);
  EXPECT_EQ(slice(img, kFip + 0x1790, 6), (std::vector<uint8_t>{'@', 'D', 'F', 'M', 0, 0}));
  EXPECT_EQ(slice(img, kFip + 0x3FE0, 32), sha256(img.data() + kFip + 0x10, 0x3FD0));
  // bootmk3's own load defaults.
  EXPECT_EQ(slice(img, rec(1) + 8, 32), load_rec(0x10100000, 0x5000000, 0x5100000, 0x300000, 0x200000));
  EXPECT_EQ(slice(img, rec(2) + 8, 32), load_rec(0x5300000, 0x5300000, 0x5300000, 0x2000000, 0x1400000));
  EXPECT_EQ(slice(img, rec(4), 0x468), zeros(0x468));
  expect_derived("bl2.pkg", img);
}

// The option name doubles as the name of the file written for it. The payload size leaves out the
// 0x60-byte head in front of it.
struct DdrFile {
  const char* option;
  const char* kind;
  size_t payload;
};
// One build: the DDR files in option order, the entry expected for each, and the place where the
// first stage must start.
struct DdrCase {
  const char* name;
  std::vector<DdrFile> files;
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // offset, length
  // Counted from the start of the header, like the offsets in the entries, and equal to the end of
  // the last blob.
  uint64_t stage_at;
};

// Blob lengths by kind, 4 KiB placement with filler gaps, entries in option order without gaps,
// and the first stage right at the end of the last blob.
TEST_F(BootMake, DdrFirmwarePlacement) {
  const DdrCase cases[] = {
      {"krv0 rounded up", {{"ddrfw0", "KRV0", 0x1234}}, {{0x4000, 0x2000}}, 0x6000},
      {"ddrfw1 alone is entry 0", {{"ddrfw1", "eaea", 0x10}}, {{0x4000, 0x2800}}, 0x6800},
      {"eaea then other, short payload",
       {{"ddrfw0", "eaea", 0x3000}, {"ddrfw1", "ABCD", 0x100}},
       {{0x4000, 0x2800}, {0x7000, 0x9000}},
       0x10000},
      {"other cut from a longer payload", {{"ddrfw0", "KRV1", 0xA000}}, {{0x4000, 0x9000}}, 0xD000},
      {"krv0 exact page", {{"ddrfw2", "KRV0", 0x1000}, {"ddrfw9", "KRV0", 0x10}}, {{0x4000, 0x1000}, {0x5000, 0x1000}},
       0x6000},
  };
  uint32_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--bootmk3", "--bl2", "bl2", "--bl33", "bl33", "--output", "img"};
    std::vector<std::vector<uint8_t>> files;
    for (const auto& d : c.files) {
      files.push_back(make_ddr(d.kind, d.payload, ++seed));
      write_bytes(f(d.option), files.back());
      args.insert(args.end(), {std::string("--") + d.option, d.option});
    }
    Stage bl33 = make_stage(0x490 + 0x40, false, 9);
    write_bytes(f("bl33"), bl33.bytes);
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> img = read_bytes(f("img"));
    EXPECT_EQ(le32(img, kFip + 0x1794) & 0xFFFF, c.entries.size());
    for (size_t n = 0; n < c.entries.size(); ++n) {
      SCOPED_TRACE(n);
      const std::vector<uint8_t>& file = files[n];
      auto [off, len] = c.entries[n];
      EXPECT_EQ(le32(img, ddr(n) + 8), off);
      EXPECT_EQ(le32(img, ddr(n) + 12), len);
      // Carried from the file: 0x20..0x27 and 0x30..0x3F.
      EXPECT_EQ(slice(img, ddr(n), 8), slice(file, 0x20, 8));
      EXPECT_EQ(slice(img, ddr(n) + 0x10, 16), slice(file, 0x30, 16));
      std::vector<uint8_t> blob = slice(file, 0x60, std::min<size_t>(len, file.size() - 0x60));
      blob.resize(len, 0);
      EXPECT_EQ(slice(img, kFip + off, len), blob);
      EXPECT_EQ(slice(img, ddr(n) + 0x20, 32), sha256(blob));
    }
    EXPECT_EQ(le64(img, toc(3) + 0x10), c.stage_at);
    EXPECT_EQ(slice(img, kFip + c.stage_at, 0x40), slice(bl33.bytes, 0x490, 0x40));
    EXPECT_EQ(img.size(), kFip + c.stage_at + 0x40);
  }
}

// A command that must fail. The code is the full number the tool prints; the exit status can carry
// just its low byte, so 19648 arrives as 192.
struct FailCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  std::string line;  // printed line, or empty for none
};

// Failures that leave nothing behind: no output, no derived files, no staging files.
TEST_F(BootMake, FailuresLeaveOnlyTheInputs) {
  // This file has neither a valid magic nor a valid digest, so the message it draws shows which
  // check comes first.
  write_bytes(f("bad_magic"), make_ddr("KRV0", 0x100, 1, false, false));
  write_bytes(f("bad_sum"), make_ddr("KRV0", 0x100, 1, true, false));
  write_bytes(f("good"), make_ddr("eaea", 0x100, 2));
  // One byte below the limit, like the two stage files after it: 0x71F against the BL30 payload
  // offset 0x720, and 0x58F against 0x590 for a BL31 with its header.
  write_bytes(f("short_bl2"), pattern_bytes(0xFFFF, 3));
  write_bytes(f("short30"), make_stage(0x71F, false, 4).bytes);
  write_bytes(f("short31"), make_stage(0x58F, true, 4).bytes);
  ASSERT_EQ(mkdir(f("adir").c_str(), 0755), 0);
  // Sparse: refused by its size before anything is read.
  write_bytes(f("huge"), make_ddr("KRV0", 0x100, 1));
  ASSERT_EQ(truncate(f("huge").c_str(), 0x80000000LL), 0);
  // 250 characters still fit the usual 255-byte limit for a file name, but with ".usb.bl2" added
  // the name has 258.
  const std::string long_name(250, 'n');
  // The first case also passes a stage file that is too short, yet expects the code for a missing
  // BL2, so the BL2 is checked before the stages. In the case of the derived file, "good" is a
  // harmless output name by itself; the clash comes from its ".sd.bin" file, which is also the DDR
  // input.
  const FailCase cases[] = {
      {"no bl2", {"--bootmk3", "--bl30", "short30"}, 19648, ""},
      {"missing bl2", {"--bootmk3", "--bl2", "nothere"}, 19648, ""},
      {"magic before digest", {"--bootmk3", "--bl2", "bl2", "--ddrfw0", "good", "--ddrfw3", "bad_magic"}, 19832,
       "krv log : FW file bad_magic magic error!\n"},
      {"checksum", {"--bootmk3", "--bl2", "bl2", "--ddrfw5", "bad_sum"}, 19825,
       "krv log : FW file bad_sum checksum error!\n"},
      {"ddr larger than the image can place", {"--bootmk3", "--bl2", "bl2", "--ddrfw0", "huge"}, 10168,
       "krv log : FW file huge is too large for the image!\n"},
      {"ddr not a file", {"--bootmk3", "--bl2", "bl2", "--ddrfw0", "adir"}, 19744, ""},
      {"short bl2", {"--bootmk3", "--bl2", "short_bl2"}, 10163,
       "krv log : BL2 file short_bl2 is shorter than 0x10000 bytes or cannot be read!\n"},
      {"short bl30", {"--bootmk3", "--bl2", "bl2", "--bl30", "short30"}, 10165,
       "krv log : stage file short30 is shorter than its payload offset 0x720!\n"},
      {"short bl31 with its header", {"--bootmk3", "--bl2", "bl2", "--bl31", "short31"}, 10165,
       "krv log : stage file short31 is shorter than its payload offset 0x590!\n"},
      {"stage not a file", {"--bootmk3", "--bl2", "bl2", "--bl32", "adir"}, 10164,
       "krv log : stage file adir cannot be read!\n"},
      {"output is the bl2", {"--bootmk3", "--bl2", "bl2", "--output", "bl2"}, 10162,
       "krv log : output bl2 is the input bl2!\n"},
      {"derived file over a ddr input", {"--bootmk3", "--bl2", "bl2", "--ddrfw0", "good.sd.bin", "--output", "good"},
       10162, ""},
      {"derived name too long", {"--bootmk3", "--bl2", "bl2", "--output", long_name}, 10161,
       "krv log : output name " + long_name + " is too long for its derived files!\n"},
      {"output folder missing", {"--bootmk3", "--bl2", "bl2", "--output", "nodir/img"}, 19687, ""},
  };
  // A valid DDR file, so its case can fail through the name clash alone. It has to exist before
  // the listing below is taken.
  write_bytes(f("good.sd.bin"), make_ddr("eaea", 0x100, 2));
  const std::set<std::string> before = dir.files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    // Exit statuses are eight bits wide, so the full code is looked for in the printed text
    // instead.
    EXPECT_EQ(r.status, c.code & 0xFF);
    EXPECT_NE(r.out.find("bootmk3 fail[" + std::to_string(c.code) + "]!"), std::string::npos) << r.out;
    if (!c.line.empty()) {
      // Compared as a prefix: the specific message must come before the general fail line.
      EXPECT_EQ(r.out.substr(0, c.line.size()), c.line);
    }
    EXPECT_EQ(dir.files(), before);
  }
  // The listing compares names and not contents. This catches a run that wrote over the BL2, above
  // all the case that names it as the output.
  EXPECT_EQ(read_bytes(f("bl2")), bl2);
}

// A failing build leaves an earlier image and its derived files exactly as they were.
TEST_F(BootMake, FailureKeepsAnEarlierImage) {
  // This build must succeed, or there would be no earlier image to protect.
  ASSERT_EQ(run({"--bootmk3", "--bl2", "bl2", "--output", "img"}).status, 0);
  std::vector<std::string> names = {"img", "img.usb.bl2", "img.usb.tpl", "img.sd.bin"};
  std::vector<std::vector<uint8_t>> before;
  for (auto& n : names) before.push_back(read_bytes(f(n)));
  // The magic is valid and the digest is not, so the second build is refused at the checksum, code
  // 19825.
  write_bytes(f("bad"), make_ddr("KRV0", 0x100, 1, true, false));
  EXPECT_EQ(run({"--bootmk3", "--bl2", "bl2", "--ddrfw0", "bad", "--output", "img"}).status, 19825 & 0xFF);
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(read_bytes(f(names[i])), before[i]) << names[i];
}

// Placement, lengths and load records of stages with and without a Bl3xHdr.
TEST_F(BootMake, StageLengthsAndLoadRecords) {
  Stage bl30 = make_stage(0x9720, false, 11);
  Stage bl31 = make_stage(0x20590, true, 12);
  Stage bl32 = make_stage(0x820 - 0x290 + 0x30, true, 13);  // 0x5C0: BL32 keeps its image header
  Stage bl33 = make_stage(0x490, false, 14);                // an empty payload
  write_bytes(f("bl30"), bl30.bytes);
  write_bytes(f("bl31"), bl31.bytes);
  write_bytes(f("bl32"), bl32.bytes);
  write_bytes(f("bl33"), bl33.bytes);
  auto r = run({"--bootmk3", "--bl2", "bl2", "--bl30", "bl30", "--bl31", "bl31", "--bl32", "bl32", "--bl33", "bl33",
                "--output", "img"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<uint8_t> img = read_bytes(f("img"));
  struct Want {
    const Stage* s;
    uint64_t offset, length;
    size_t payload_at;
  } want[] = {{&bl30, 0x4000, 0x9000, 0x720},
              {&bl31, 0xD000, 0x20000, 0x590},
              {&bl32, 0x2D000, 0x30, 0x590},
              {&bl33, 0x2D030, 0, 0x490}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Want& w = want[i];
    EXPECT_EQ(le64(img, toc(i) + 0x10), w.offset);
    EXPECT_EQ(le64(img, toc(i) + 0x18), w.length);
    EXPECT_EQ(slice(img, kFip + w.offset, w.length), slice(w.s->bytes, w.payload_at, w.length));
    EXPECT_EQ(le32(img, info(i)), kInfoUuid[i]);
    EXPECT_EQ(le64(img, info(i) + 0x10), 0x188 + 0x468 * i);
    EXPECT_EQ(slice(img, rec(i) + 0x5C, 1036), slice(w.s->bytes, w.s->head + 0x58, 1036));
    EXPECT_EQ(le32(img, rec(i) + 0x28), 0u);
    if (w.s->head) {
      EXPECT_EQ(slice(img, rec(i) + 8, 32), slice(w.s->bytes, 0x10, 32));
    }
  }
  EXPECT_EQ(slice(img, rec(0) + 8, 32), load_rec(0x1100000, 0, 0, 0, 0));
  EXPECT_EQ(slice(img, rec(3) + 8, 32), load_rec(0x1000000, 0, 0, 0, 0));
  EXPECT_EQ(img.size(), kFip + 0x2D030);
  EXPECT_EQ(slice(img, kFip + 0x3FE0, 32), sha256(img.data() + kFip + 0x10, 0x3FD0));
}

// A key package and the length in bytes of the signatures its RSA key makes: 256 for 2048 bits,
// 512 for 4096.
struct SignCase {
  const char* pkg;
  size_t l;
};

// Signed: the header is ciphertext under the package's AES key and decrypts to a header signed
// over 0x10 .. 0x4000 - L - 1; DDR blobs stay plain; "bl2usb" is ignored; the upgrade signature
// comes after the derived files.
TEST_F(BootMake, SignedImage) {
  const auto& pk = upg_test::Packages::get();
  const SignCase cases[] = {{"pkg2048", 256}, {"pkg4096", 512}};
  std::vector<uint8_t> ddr0 = make_ddr("eaea", 0x2800, 5);
  write_bytes(f("ddr0"), ddr0);
  Stage bl31 = make_stage(0x490 + 0x100, false, 15);
  write_bytes(f("bl31"), bl31.bytes);
  write_bytes(f("usb"), pattern_bytes(0x1000, 16));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pkg);
    std::vector<uint8_t> pkg = read_bytes(pk.path(c.pkg));
    std::vector<uint8_t> aes = slice(pkg, pkg.size() - 32, 32);
    auto r = run({"--bootmk3", "--bl2", "bl2", "--ddrfw0", "ddr0", "--bl31", "bl31", "--userkey", pk.path(c.pkg),
                  "--bl2usb", "usb"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> img = read_bytes(f("bl2.encrypt"));
    ASSERT_EQ(img.size(), 0x14000u + 0x2800 + 0x100 + 512);
    EXPECT_EQ(slice(img, 0, 0x10000), bl2);
    EXPECT_EQ(slice(img, 0x14000, 0x2800), slice(ddr0, 0x60, 0x2800));
    std::vector<uint8_t> hdr = openssl_cbc_decrypt(slice(img, kFip, kHdr), aes);
    ASSERT_EQ(hdr.size(), kHdr);
    EXPECT_EQ(le32(hdr, 0x10), 0xAA640001u);
    EXPECT_TRUE(header_signature_ok(dir.path(), hdr, upg_test::data_path(c.l == 256 ? "rsa2048.k2a" : "rsa4096.k4a")));
    EXPECT_EQ(le32(hdr, 0x188 + 0x468 + 0x28), 0x100u);
    EXPECT_EQ(slice(hdr, 0x188 + 0x468 + 0x2C, 32), aes);
    // The derived files hold the image as built; the output gained the upgrade signature.
    std::vector<uint8_t> built = slice(img, 0, img.size() - 512);
    expect_derived("bl2.encrypt", built);
    std::vector<uint8_t> sd = read_bytes(f("bl2.encrypt.sd.bin"));
    EXPECT_EQ(sd.size(), img.size());
    EXPECT_NE(sd, img);
    EXPECT_EQ(run({"--upgsig", "--input", "bl2.encrypt", "--krvuserkey", pk.path(c.pkg), "--option", "chk"}).status, 0);
    EXPECT_EQ(dir.files(), with_derived({"bl2", "ddr0", "bl31", "usb"}, "bl2.encrypt"));
  }
  // A plain key file signs too, without an upgrade signature.
  auto r = run({"--bootmk3", "--bl2", "bl2", "--userkey", pk.path("keyfile"), "--output", "k"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_bytes(f("k")).size(), 0x14000u);
}

// A stage whose payload length is not a multiple of 16 leaves an image whose upgrade signature
// cannot be made: with a key package the run fails and an earlier image stays whole; with a
// plain key file the image is signed and carries no upgrade signature.
TEST_F(BootMake, OddLengthStage) {
  const auto& pk = upg_test::Packages::get();
  write_bytes(f("bl33"), make_stage(0x490 + 0x101, false, 17).bytes);
  ASSERT_EQ(run({"--bootmk3", "--bl2", "bl2", "--output", "img"}).status, 0);
  std::map<std::string, std::vector<uint8_t>> earlier;
  for (const std::string& n : dir.files()) earlier[n] = read_bytes(f(n));

  auto r = run({"--bootmk3", "--bl2", "bl2", "--bl33", "bl33", "--userkey", pk.path("pkg1024"), "--output", "img"});
  EXPECT_EQ(r.status, 8063 & 0xFF);
  EXPECT_EQ(r.out, "krv log : image img is 0x14101 bytes long, not a multiple of 16: no upgrade signature can be "
                   "made!\n" + krv::test::tool_path() + " bootmk3 fail[8063]!\n");
  for (const auto& [name, bytes] : earlier) EXPECT_EQ(read_bytes(f(name)), bytes) << name;
  EXPECT_EQ(dir.files().size(), earlier.size());

  r = run({"--bootmk3", "--bl2", "bl2", "--bl33", "bl33", "--userkey", pk.path("keyfile"), "--output", "img"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<uint8_t> img = read_bytes(f("img"));
  EXPECT_EQ(img.size(), 0x14101u);
  expect_derived("img", img);
}

// A USB BL2 of at most 64 KiB is compressed behind an unsigned image; the record at the image's
// head locates it, and "%s.usb.bl2" is the USB BL2 itself. One byte more and nothing is embedded.
TEST_F(BootMake, UsbBl2Embedding) {
  for (size_t size : {size_t{0x10000}, size_t{0x10001}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> usb = pattern_bytes(size, 21);
    for (size_t i = 0; i < size; i += 64) usb[i] = 0;  // something to compress
    write_bytes(f("usb"), usb);
    auto r = run({"--bootmk3", "--bl2", "bl2", "--bl2u", "usb", "--output", "img"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> img = read_bytes(f("img"));
    if (size > 0x10000) {
      EXPECT_EQ(img.size(), 0x14000u);
      EXPECT_EQ(slice(img, 0, 0x10000), bl2);
      EXPECT_EQ(read_bytes(f("img.usb.bl2")), bl2);
      continue;
    }
    ASSERT_GT(img.size(), 0x14000u + 128);
    EXPECT_EQ(slice(img, 0, 4), (std::vector<uint8_t>{'B', 'L', '2', 'U'}));
    EXPECT_EQ(slice(img, 12, 4), (std::vector<uint8_t>{'B', 'L', '2', 'U'}));
    EXPECT_EQ(le32(img, 4), 0x14000u);
    EXPECT_EQ(le32(img, 8), img.size() - 0x14000);
    EXPECT_EQ(le32(img, 8) % 16, 0u);
    EXPECT_EQ(slice(img, 16, 0x10000 - 16), slice(bl2, 16, 0x10000 - 16));
    std::vector<uint8_t> c = slice(img, 0x14000, img.size() - 0x14000);
    EXPECT_EQ(slice(c, 0, 4), (std::vector<uint8_t>{'L', 'Z', '4', 'C'}));
    EXPECT_EQ(le32(c, 8), size);
    EXPECT_EQ(slice(c, 0x10, 32), sha256(usb));
    EXPECT_EQ(slice(c, 0x60, 32), sha256(c.data(), 0x60));
    uint32_t packed = le32(c, 0x0C);
    write_bytes(f("block"), slice(c, 128, packed));
    auto py = krv::test::run_shell(
        "/usr/bin/python3 -c \"import lz4.block,sys; d=open('block','rb').read(); "
        "sys.stdout.buffer.write(lz4.block.decompress(d, uncompressed_size=" + std::to_string(size) +
            "))\" > unpacked && rm block",
        dir.path());
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(read_bytes(f("unpacked")), usb);
    EXPECT_EQ(read_bytes(f("img.usb.bl2")), usb);
    std::remove(f("unpacked").c_str());
    // The derived template and SD image hold the appended block too.
    EXPECT_EQ(read_bytes(f("img.usb.tpl")).size(), img.size() - kFip);
  }
}

// Abbreviations: --bl2 is exact, --bl2u is "bl2usb", --bl3 and --ddrfw fit several options and
// are refused by the parser; "bootmk" parses twice and so complains twice.
TEST_F(BootMake, OptionNamesAndBootmk) {
  write_bytes(f("usb"), pattern_bytes(0x100, 3));
  auto r = run({"--bootmk3", "--bl2", "bl2", "--bl3", "x", "--ddrfw", "y", "--bl2u", "usb", "--outp", "img"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.err.find("--bl3"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--ddrfw"), std::string::npos) << r.err;
  EXPECT_EQ(slice(read_bytes(f("img")), 0, 4), (std::vector<uint8_t>{'B', 'L', '2', 'U'}));

  auto twice = run({"--bootmk", "--bl2", "bl2", "--bogus", "1", "--output", "img2"});
  ASSERT_EQ(twice.status, 0) << twice.out;
  size_t first = twice.err.find("bogus");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(twice.err.find("bogus", first + 1), std::string::npos) << twice.err;
  EXPECT_EQ(read_bytes(f("img2")).size(), 0x14000u);
  EXPECT_NE(run({"--bootmk", "--bl2", "nothere"}).out.find("bootmk fail[19648]!"), std::string::npos);
}

// An independent reader: fiptool sees the four stages once the 16 lead bytes are dropped and a
// terminator entry follows them.
TEST_F(BootMake, FiptoolReadsTheTableOfContents) {
  Stage s[4] = {make_stage(0x720 + 0x1230, false, 31), make_stage(0x590 + 0x2000, true, 32),
                make_stage(0x490 + 0x10, false, 33), make_stage(0x490 + 0x3003, false, 34)};
  const char* names[] = {"bl30", "bl31", "bl32", "bl33"};
  for (int i = 0; i < 4; ++i) write_bytes(f(names[i]), s[i].bytes);
  write_bytes(f("ddr"), make_ddr("KRV0", 0x1800, 35));
  auto r = run({"--bootmk3", "--bl2", "bl2", "--bl30", "bl30", "--bl31", "bl31", "--bl32", "bl32", "--bl33", "bl33",
                "--ddrfw0", "ddr", "--output", "img"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<uint8_t> img = read_bytes(f("img"));
  EXPECT_EQ(fiptool_unsound_entries(dir.path(), img, slice(img, kFip, kHdr)), "");
  write_bytes(f("fip.bin"), fiptool_copy(img, slice(img, kFip, kHdr)));
  auto info_run = krv::test::run_shell("fiptool info fip.bin", dir.path());
  ASSERT_EQ(info_run.status, 0) << info_run.err;
  const char* flags[] = {"--scp-fw", "--soc-fw", "--tos-fw", "--nt-fw"};
  const char* files[] = {"scp-fw.bin", "soc-fw.bin", "tos-fw.bin", "nt-fw.bin"};
  size_t payload_at[] = {0x720, 0x590, 0x490, 0x490};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(flags[i]);
    char want[96];
    std::snprintf(want, sizeof want, "offset=0x%llX, size=0x%llX, cmdline=\"%s\"",
                  static_cast<unsigned long long>(le64(img, toc(i) + 0x10)),
                  static_cast<unsigned long long>(le64(img, toc(i) + 0x18)), flags[i]);
    EXPECT_NE(info_run.out.find(want), std::string::npos) << info_run.out;
  }
  auto unpack = krv::test::run_shell("fiptool unpack --out unpacked fip.bin", dir.path() );
  if (unpack.status != 0) {
    ASSERT_EQ(mkdir(f("unpacked").c_str(), 0755), 0);
    unpack = krv::test::run_shell("fiptool unpack --out unpacked fip.bin", dir.path());
  }
  ASSERT_EQ(unpack.status, 0) << unpack.err;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(read_bytes(f(std::string("unpacked/") + files[i])),
              slice(s[i].bytes, payload_at[i], s[i].bytes.size() - payload_at[i]));
  }
}

// "mksd": 512 filler bytes, then the input; without --output it fails with -1.
TEST_F(BootMake, MkSd) {
  write_bytes(f("empty"), {});
  struct Case {
    const char* input;
    size_t size;
  } cases[] = {{"empty", 0}, {"bl2", 0x10000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ASSERT_EQ(run({"--mksd", "--input", c.input, "--output", "sd"}).status, 0);
    std::vector<uint8_t> sd = read_bytes(f("sd"));
    ASSERT_EQ(sd.size(), 512 + c.size);
    EXPECT_EQ(slice(sd, 512, c.size), read_bytes(f(c.input)));
  }
  auto r = run({"--mksd", "--input", "bl2"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("mksd fail[-1]!"), std::string::npos);
  EXPECT_EQ(run({"--mksd", "--input", "bl2", "--output", "bl2"}).status, 255);
  EXPECT_EQ(run({"--mksd", "--input", "nothere", "--output", "sd2"}).status, 255);
  EXPECT_EQ(read_bytes(f("bl2")), bl2);
  EXPECT_EQ(dir.files(), (std::set<std::string>{"bl2", "empty", "sd"}));
}

// An input that cannot be read fails with one line naming it and the reason; nothing is written.
TEST_F(BootMake, MkSdNamesTheInputItCannotRead) {
  struct Case {
    const char* name;
    const char* input;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"missing", "nothere", "No such file or directory"},
      {"a directory", ".", "Not a regular file"},
      {"a FIFO", "fifo", "Not a regular file"},
  };
  ASSERT_TRUE(krv::test::make_special_file(f("fifo"), false));
  // The owner's missing read permission stops everyone but root.
  write_bytes(f("locked"), {1, 2, 3});
  ASSERT_EQ(chmod(f("locked").c_str(), 0), 0);
  if (geteuid() != 0) cases.push_back({"not readable", "locked", "Permission denied"});
  const std::set<std::string> before = dir.files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = krv::test::run_tool_limited({"--mksd", "--input", c.input, "--output", "sd"}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "krv log : error! cannot read input [" + std::string(c.input) + "]: " + c.reason +
                         "\n" + krv::test::fail_line("mksd", -1));
    EXPECT_EQ(dir.files(), before);
  }
}

}  // namespace

namespace {

// A full disk (here a file-size limit) fails the build and leaves no partial image behind.
TEST_F(BootMake, WriteFailureLeavesNothing) {
  // The image would need 0x10000 + 0x4000 + 0x40000 bytes, or 336 KiB. Shells count ulimit -f in
  // units of 512 or 1024 bytes, so the limit is 100 or 200 KiB. BL2 and header (80 KiB) fit under
  // both, and the write fails inside BL33 either way.
  write_bytes(f("bl33"), make_stage(0x490 + 0x40000, false, 51).bytes);
  const std::set<std::string> before = dir.files();
  auto r = krv::test::run_shell("ulimit -f 200 && '" + krv::test::tool_path() +
                                    "' --bootmk3 --bl2 bl2 --bl33 bl33 --output img",
                                dir.path());
  EXPECT_NE(r.status, 0);
  // Passing the limit raises a signal that ends a process by default, so this message also shows
  // that the tool gets the failed write back as an error.
  EXPECT_NE(r.out.find("krv log : stage file bl33: writing the image failed!\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bootmk3 fail[7193]!"), std::string::npos) << r.out;
  EXPECT_EQ(dir.files(), before);
}

}  // namespace

// A v3 stage signed by bl3sig3 carries the package's AES key in the clear in its image header,
// which the image keeps in front of the payload: such an image and its derived files are
// owner-only, signed or not. The unsigned form of the stage holds no key and leaves it public.
TEST_F(BootMake, StageWithAClearAesKeyMakesTheImageSecret) {
  const auto& pk = upg_test::Packages::get();
  write_bytes(f("bl31.bin"), pattern_bytes(0x3000, 21));
  // The two stages are made from the same input and differ in the key: the first is signed with
  // the package, the second is made without one.
  ASSERT_EQ(run({"--bl3sig3", "--input", "bl31.bin", "--krvuserkey", pk.path("pkg2048"), "--type", "bl31",
                 "--output", "clear.sig"}).status, 0);
  ASSERT_EQ(run({"--bl3sig3", "--input", "bl31.bin", "--type", "bl31", "--output", "nokey.sig"}).status, 0);
  struct Case {
    const char* stage;
    bool with_key;
    unsigned mode;
  };
  // The expected mode follows the stage and not with_key. All cases write the same "img", so the
  // third one must also bring files left at 0600 back to 0644.
  const Case cases[] = {{"clear.sig", false, 0600}, {"clear.sig", true, 0600},
                        {"nokey.sig", false, 0644}, {"nokey.sig", true, 0644}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + (c.with_key ? " signed" : " unsigned"));
    std::vector<std::string> args = {"--bootmk3", "--bl2", "bl2", "--bl31", c.stage, "--output", "img"};
    if (c.with_key) args.insert(args.end(), {"--userkey", pk.path("pkg2048")});
    // The umask is set here so that the public mode comes out as 0644 whatever the caller's umask
    // is. The arguments are joined with spaces and not quoted, so their paths must not contain
    // spaces.
    auto r = krv::test::run_shell("umask 022; " + krv::test::tool_path() + " " + [&] {
      std::string line;
      for (const auto& a : args) line += a + " ";
      return line;
    }(), dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* s : {"", ".usb.bl2", ".usb.tpl", ".sd.bin"})
      EXPECT_EQ(krv::test::file_mode(f(std::string("img") + s)), c.mode) << s;
  }
}
