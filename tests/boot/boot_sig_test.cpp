// "bootsig3" and "bootsig" through the built binary on unsigned images made by "bootmk3": every
// piece of the signed image read back independently (openssl verifies the signatures and
// decrypts the AES), the handler checks, and the files left behind after success and failure.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "boot/boot_fixture.h"
#include "boot/boot_sig.h"
#include "boot_sig_fixture.h"

namespace {

using namespace boot_sig_test;
using krv::test::fail_line;
using krv::test::RunResult;
using krv::test::TempDir;
using krv::test::sha256;
using krv::test::to_hex;

// The image header follows the 0x10000-byte BL2. Offsets in its stage and DDR entries count from
// here, so a piece is found in the file at kHdr plus its offset.
constexpr size_t kHdr = 0x10000;
constexpr size_t kL = 128;  // the package's key is rsa1024

// Offset of stage entry i within the header, in the order BL30 to BL33. An entry has 40 bytes,
// with the piece's offset at +0x10 and its length at +0x18; entry 3 starts at 0x98.
size_t toc(size_t i) { return 0x20 + 40 * i; }
// Offset of the 32 bytes of load values in record j, which start 8 bytes into the record: 0x5F8
// for BL31.
size_t load_rec(size_t j) { return 0x188 + 0x468 * j + 8; }

std::vector<uint8_t> aes_key() {
  std::vector<uint8_t> pkg = read_bytes(krv::test::stage_keys().pkg);
  return slice(pkg, pkg.size() - 32, 32);
}

// The BL30 encryption: independent AES-256-CBC chains of 2 KiB from a zero IV.
std::vector<uint8_t> decrypt_chunks(std::vector<uint8_t> data, const std::vector<uint8_t>& key) {
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  mbedtls_aes_setkey_dec(&ctx, key.data(), 256);
  for (size_t at = 0; at < data.size(); at += 2048) {
    // The IV is set to zero again for each chunk, because mbedTLS updates it in place and would
    // otherwise chain one chunk into the next.
    uint8_t iv[16] = {};
    size_t n = std::min<size_t>(2048, data.size() - at);
    mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_DECRYPT, n, iv, data.data() + at, data.data() + at);
  }
  mbedtls_aes_free(&ctx);
  return data;
}

// Checks a signature over a digest that is already computed, with openssl and the key that matches
// the package.
bool verifies(const std::vector<uint8_t>& digest, const std::vector<uint8_t>& sig) {
  return krv::test::openssl_verifies(krv::test::stage_keys().signer, digest, sig);
}

// A fresh directory holding a copy of the image and of the key package, as "img" and "user.pkg".
struct SignRun {
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order they are declared.
  TempDir dir;
  std::string img = dir.file("img"), pkg = dir.file("user.pkg"), out = dir.file("out");
  explicit SignRun(const std::vector<uint8_t>& image) {
    write_bytes(img, image);
    write_bytes(pkg, read_bytes(krv::test::stage_keys().pkg));
  }
  // Runs the signer with the three usual options, then the extra ones. The output is named
  // explicitly, so tests of the default name call the tool themselves.
  RunResult sign(std::vector<std::string> extra = {}, const char* cmd = "--bootsig3") {
    std::vector<std::string> a{cmd, "--input", img, "--krvuserkey", pkg, "--output", out};
    a.insert(a.end(), extra.begin(), extra.end());
    return run_tool(a);
  }
};

// Every piece of the signed image `out` against the unsigned input `in`.
void check_signed_image(const std::vector<uint8_t>& in, const std::vector<uint8_t>& out,
                        const std::vector<uint8_t>& usb_bl2, bool enable, bool has_usb) {
  const auto& keys = krv::test::stage_keys();
  const auto& u = unsigned_images();
  const std::vector<uint8_t> key = aes_key();

  SCOPED_TRACE("BL2");
  std::vector<uint8_t> bl2 = slice(out, 0, 0x10000);
  if (enable) bl2 = openssl_cbc_decrypt(bl2, key);
  krv::test::check_signed_blk_file(bl2, {&keys.signer, keys.keymax, krv::test::expected_payload(u.bl2, 0xf000)});

  std::vector<uint8_t> hdr = slice(out, kHdr, 0x4000);
  EXPECT_EQ(le32(hdr, 0x10) == 0xAA640001u, !enable) << "header in the clear only without enable";
  if (enable) hdr = openssl_cbc_decrypt(hdr, key);
  std::vector<uint8_t> in_hdr = slice(in, kHdr, 0x4000);
  {
    SCOPED_TRACE("header signature");
    EXPECT_EQ(le32(hdr, 0x10), 0xAA640001u);
    EXPECT_TRUE(verifies(sha256(slice(hdr, 0x10, 0x4000 - kL - 0x10)), slice(hdr, 0x4000 - kL, kL)));
  }

  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE("stage entry " + std::to_string(i));
    EXPECT_EQ(le32(hdr, toc(i)), le32(in_hdr, toc(i)));
    uint64_t len = le64(hdr, toc(i) + 0x18);
    uint64_t in_len = le64(in_hdr, toc(i) + 0x18);
    if (in_len == 0) continue;
    EXPECT_EQ(to_hex(slice(hdr, load_rec(i), 32)), to_hex(slice(in_hdr, load_rec(i), 32))) << "load values";
    std::vector<uint8_t> piece = slice(out, kHdr + le64(hdr, toc(i) + 0x10), len);
    if (enable) piece = openssl_cbc_decrypt(piece, key);
    std::vector<uint8_t> img_hdr = slice(piece, 0, 0x290);
    std::vector<uint8_t> payload = slice(piece, 0x290, piece.size() - 0x290);
    EXPECT_EQ(to_hex(payload), to_hex(slice(in, kHdr + le64(in_hdr, toc(i) + 0x10) + 0x290, in_len - 0x290)));
    EXPECT_EQ(to_hex(slice(img_hdr, 0x30, 32)), to_hex(sha256(payload))) << "payload digest";
    EXPECT_TRUE(verifies(sha256(slice(img_hdr, 0x10, 0x290 - kL - 0x10)), slice(img_hdr, 0x290 - kL, kL)));
  }

  {
    SCOPED_TRACE("BL30, encrypted in every mode");
    std::vector<uint8_t> bl30 = decrypt_chunks(slice(out, kHdr + le64(hdr, toc(0) + 0x10), le64(hdr, toc(0) + 0x18)), key);
    krv::test::check_signed_blk_file(bl30, {&keys.signer, keys.keymax, krv::test::expected_payload(u.bl30, 30208)});
  }

  if (has_usb) {
    SCOPED_TRACE("USB BL2, encrypted in every mode");
    krv::test::check_signed_blk_file(openssl_cbc_decrypt(usb_bl2, key),
                                     {&keys.signer, keys.keymax, krv::test::expected_payload(u.usb, 0xf000)});
  } else {
    EXPECT_EQ(to_hex(usb_bl2), to_hex(slice(out, 0, 0x10000))) << "the image's own BL2";
  }

  size_t ddr = le32(in_hdr, 0x1794) & 0xffff;
  for (size_t n = 0; n < ddr; ++n) {
    SCOPED_TRACE("DDR blob");
    size_t off = kHdr + le32(in_hdr, 0x17A0 + 64 * n + 8), len = le32(in_hdr, 0x17A0 + 64 * n + 12);
    std::vector<uint8_t> blob = slice(out, off, len);
    EXPECT_EQ(blob != slice(in, off, len), enable);
    if (enable) blob = openssl_cbc_decrypt(blob, key);
    EXPECT_EQ(to_hex(blob), to_hex(slice(in, off, len)));
  }
}

TEST(BootSig3, SignsEachPieceOfTheImageAndLeavesNoTemporary) {
  const auto& u = unsigned_images();
  struct Case {
    const char* name;
    std::string image;
    const char* aes;  // --aeskey value, null: none
    bool enable;
    bool usb;
  };
  const Case cases[] = {
      {"all stages, DDR, USB BL2, enable", u.full, "enable", true, true},
      {"all stages, DDR, USB BL2, Enable is no switch", u.full, "Enable", false, true},
      {"no BL32, no USB BL2, no DDR", u.no32, nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> in = read_bytes(c.image);
    SignRun run(in);
    RunResult r = c.aes ? run.sign({"--aeskey", c.aes}) : run.sign();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(run.dir.files(), (std::set<std::string>{"img", "user.pkg", "out", "out.usb.bl2", "out.usb.tpl",
                                                     "out.sd.bin"}));
    std::vector<uint8_t> out = read_bytes(run.out);
    check_signed_image(in, out, read_bytes(run.out + ".usb.bl2"), c.enable, c.usb);
    std::vector<uint8_t> hdr = slice(out, kHdr, 0x4000);
    if (c.enable) hdr = openssl_cbc_decrypt(hdr, aes_key());
    EXPECT_EQ(boot_test::fiptool_unsound_entries(run.dir.path(), out, hdr), "");
  }
}

TEST(BootSig3, DefaultOutputAndTheBootsigForward) {
  // An empty --output counts as none, so both runs end up with the input's name plus ".encrypt".
  for (const char* extra : {"--level=1", "--output="}) {
    SCOPED_TRACE(extra);
    SignRun run(read_bytes(unsigned_images().no32));
    RunResult r = run_tool({"--bootsig", "--input", run.img, "--krvuserkey", run.pkg, extra});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(run.dir.files(), (std::set<std::string>{"img", "user.pkg", "img.encrypt", "img.encrypt.usb.bl2",
                                                     "img.encrypt.usb.tpl", "img.encrypt.sd.bin"}));
  }
}

// eFuse files for the images signed with the stage keys' package: made from the package (its AES
// key decrypts what "enable" encrypted) and from its keymax package alone.
struct Efuses {
  TempDir dir;
  std::string with_aes = dir.file("pkg.efuse"), without_aes = dir.file("kmx.efuse");
  std::map<std::string, std::string> env = {{"KRV_EFUSE_KEY", krv::test::data_path("efuse_wrap_2048.txt")}};
};
const Efuses& efuses() {
  static const std::unique_ptr<Efuses> e = [] {
    auto f = std::make_unique<Efuses>();
    const auto& keys = krv::test::stage_keys();
    for (const auto& args : {std::vector<std::string>{"--efsgen3", "--krvuserkey", keys.pkg, "--output", f->with_aes},
                             std::vector<std::string>{"--efsgen3", "--rootkeymax", keys.kmx, "--output", f->without_aes}}) {
      RunResult r = run_tool(args, "", f->env);
      if (r.status != 0) throw std::runtime_error("eFuse set-up failed: " + r.out);
    }
    return f;
  }();
  return *e;
}

// The tool's own image check with the eFuse file that fits the image.
RunResult sigchk(const std::string& image, bool enable) {
  const Efuses& e = efuses();
  return run_tool({"--sigchk", "--efuse", enable ? e.with_aes : e.without_aes, "--uboot", image, "--level", "v3"}, "",
                  e.env);
}

std::vector<uint8_t> with_uuid(std::vector<uint8_t> img, size_t i, uint32_t word) {
  put_le32(img, kHdr + toc(i), word);
  return img;
}

// A stage the image does not place is listed with offset 0 and size 0, whatever the input's
// entry said: an absent stage, a BL301 (signed, then left out), an unknown UUID, an entry of size
// 0. The signed image passes the tool's own check and fiptool lists only sound entries.
TEST(BootSig3, TheTableListsOnlyWhatTheImageHolds) {
  const auto& u = unsigned_images();
  const std::vector<uint8_t> full = read_bytes(u.full), no32 = read_bytes(u.no32);
  std::vector<uint8_t> bl33_empty = full;
  put_le32(bl33_empty, kHdr + toc(3) + 0x18, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    bool enable;
    std::set<size_t> unplaced;
  };
  const Case cases[] = {
      {"no BL32", no32, false, {2}},
      {"BL301 in place of BL32", with_uuid(full, 2, 0xAABBCCDD), true, {2}},
      {"BL301 in place of BL33", with_uuid(no32, 3, 0xAABBCCDD), false, {2, 3}},
      {"unknown UUID in place of BL31", with_uuid(full, 1, 0x01234567), false, {1}},
      {"entry of size 0", bl33_empty, true, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignRun run(c.image);
    RunResult r = c.enable ? run.sign({"--aeskey", "enable"}) : run.sign();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(run.dir.files().size(), 6u);
    std::vector<uint8_t> out = read_bytes(run.out);
    std::vector<uint8_t> hdr = slice(out, kHdr, 0x4000);
    if (c.enable) hdr = openssl_cbc_decrypt(hdr, aes_key());
    uint64_t end = 0x4000;
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const uint64_t off = le64(hdr, toc(i) + 0x10), len = le64(hdr, toc(i) + 0x18);
      if (c.unplaced.count(i)) {
        EXPECT_EQ(off, 0u);
        EXPECT_EQ(len, 0u);
      } else {
        EXPECT_GT(len, 0u);
        end = std::max(end, off + len);
      }
    }
    EXPECT_EQ(out.size(), kHdr + end + 512) << "the stages, then the upgrade signature";
    EXPECT_EQ(boot_test::fiptool_unsound_entries(run.dir.path(), out, hdr), "");
    RunResult chk = sigchk(run.out, c.enable);
    EXPECT_EQ(chk.status, 0) << chk.out;
  }
}

TEST(BootSig3, ATakenTemporaryNameDrawsAnotherNumber) {
  SignRun run(read_bytes(unsigned_images().no32));
  // Whichever draw of the generator gives the run's number, its BL2 temporary is taken.
  std::srand(4242);
  std::set<std::string> taken;
  // Occupies the names for the first six draws, so the signer has to go on drawing past them. The
  // loop covers several draws because the run's number need not come from the first.
  for (int i = 0; i < 6; ++i) {
    std::string name = "img.bl2." + std::to_string(std::rand() & 0xFFFF) + ".bin";
    krv::test::write_text(run.dir.file(name), "keep");
    taken.insert(name);
  }
  // Seeding again makes the signer repeat the draws made above. This works because the function is
  // called in this process; a separate tool process would have its own generator.
  std::srand(4242);
  // A null slot stands for an option that was not given.
  BootSigArgs items(boot_sig_args::kSlotCount, nullptr);
  items[boot_sig_args::kInput] = run.img.c_str();
  items[boot_sig_args::kKrvUserKey] = run.pkg.c_str();
  items[boot_sig_args::kOutput] = run.out.c_str();
  ASSERT_EQ(krv_boot_sig_file_v3(items), 0);
  std::set<std::string> expect{"img", "user.pkg", "out", "out.usb.bl2", "out.usb.tpl", "out.sd.bin"};
  expect.insert(taken.begin(), taken.end());
  EXPECT_EQ(run.dir.files(), expect);
  // The files that were in the way must still hold their own text, neither overwritten nor
  // removed.
  for (const std::string& n : taken) EXPECT_EQ(read_bytes(run.dir.file(n)), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST(BootSig3, HandlerChecks) {
  TempDir d;
  const std::string pkg = krv::test::stage_keys().pkg, img = unsigned_images().no32;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* line;  // the handler's message, or null for none
  };
  // The two commands report the same mistakes under their own codes, and without an input bootsig
  // answers 12084 where bootsig3 answers 12006. The last case passes these checks and fails later,
  // in the signing itself.
  const Case cases[] = {
      {"three arguments", {"--bootsig3", "--input"}, 11958, nullptr},
      {"package alone", {"--bootsig3", "--krvuserkey", pkg}, 11978, nullptr},
      {"missing input", {"--bootsig3", "--input", "nofile", "--krvuserkey", pkg, "--output", "o"}, 11978,
       "krv log: error! Illegal [input] nofile\n"},
      {"missing rootkeymax", {"--bootsig3", "--input", img, "--rootkeymax", "nokmx"}, 11978,
       "krv log: error! Illegal [rootkeymax] nokmx\n"},
      {"no input", {"--bootsig3", "--output", "o", "--level", "1"}, 12006, "krv log: error! Please set input first!\n"},
      {"bootsig: three arguments", {"--bootsig", "--input"}, 12064, nullptr},
      {"bootsig: package alone", {"--bootsig", "--krvuserkey", pkg}, 12084, nullptr},
      {"bootsig: missing userkey", {"--bootsig", "--input", img, "--userkey", "nokey"}, 12084,
       "krv log: error! Illegal [userkey] nokey\n"},
      {"bootsig: no input", {"--bootsig", "--output", "o", "--level", "1"}, 12084,
       "krv log: error! Please set input first!\n"},
      {"only the input: no key package", {"--bootsig3", "--input", img}, 10514, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_tool(c.args, d.path());
    EXPECT_EQ(r.status, c.code & 0xff);
    // The + 2 skips the dashes: "--bootsig3" appears in the fail line as "bootsig3".
    std::string expect = (c.line ? c.line : "") + fail_line(c.args[0].c_str() + 2, c.code);
    // The run that gets as far as signing may print more before it fails, so for that case just
    // the fail line is required.
    if (c.code != 10514) {
      EXPECT_EQ(r.out, expect);
    }
    EXPECT_NE(r.out.find(fail_line(c.args[0].c_str() + 2, c.code)), std::string::npos) << r.out;
  }
  // A refused command must not create files in its working directory.
  EXPECT_TRUE(d.files().empty());
}

// Image offsets of the unsigned full image: the Bl2uRec, the header's ToC entries.
std::vector<uint8_t> with_toc(std::vector<uint8_t> img, size_t i, uint32_t offset, uint32_t size) {
  put_le32(img, kHdr + toc(i) + 0x10, offset);
  put_le32(img, kHdr + toc(i) + 0x14, 0);
  put_le32(img, kHdr + toc(i) + 0x18, size);
  put_le32(img, kHdr + toc(i) + 0x1c, 0);
  return img;
}

TEST(BootSig3, AFailingStepLeavesNoTemporaryAndTheEarlierOutput) {
  const auto& u = unsigned_images();
  const std::vector<uint8_t> full = read_bytes(u.full);
  const size_t usb_at = le32(full, 4);
  const size_t bl31_off = le32(full, kHdr + toc(1) + 0x10);
  std::vector<uint8_t> bl2u_late = full;
  put_le32(bl2u_late, 4, static_cast<uint32_t>(full.size() - 100));
  std::vector<uint8_t> bad_len = full;
  put_le32(bad_len, usb_at + 8, le32(full, usb_at + 8) + 1);
  std::vector<uint8_t> cut_block(full.begin(), full.begin() + static_cast<long>(usb_at + 128 + 16));
  std::vector<uint8_t> cut_stage(full.begin(), full.begin() + static_cast<long>(kHdr + bl31_off + 0x300));

  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    std::vector<std::string> extra;
    int code;
    bool bad_pkg = false;
    std::string shell_prefix = "";  // run through the shell with this in front (a file-size limit)
    std::string line = "";          // a line the output must hold
  };
  // DDR tables of two entries in the room of the one blob of the image.
  auto with_ddr = [&](std::vector<std::pair<uint32_t, uint32_t>> entries) {
    std::vector<uint8_t> img = full;
    put_le32(img, kHdr + 0x1794, static_cast<uint32_t>(entries.size()));
    for (size_t n = 0; n < entries.size(); ++n) {
      std::copy_n(full.begin() + kHdr + 0x17A0, 64, img.begin() + static_cast<long>(kHdr + 0x17A0 + 64 * n));
      put_le32(img, kHdr + 0x17A0 + 64 * n + 8, entries[n].first);
      put_le32(img, kHdr + 0x17A0 + 64 * n + 12, entries[n].second);
    }
    return img;
  };
  std::vector<uint8_t> bl30_twice = read_bytes(u.no32);
  std::copy_n(bl30_twice.begin() + kHdr + toc(0), 40, bl30_twice.begin() + kHdr + toc(2));
  const Case cases[] = {
      {"a stage listed twice", bl30_twice, {}, 11132, false, "", "krv log : ToC entry 2 lists bl30 a second time!\n"},
      {"DDR entry at offset 0", with_ddr({{0, 0x1000}}), {}, 10167, false, "",
       "DDR firmware entry 0 (offset 0x0) lies inside the header!\n"},
      {"DDR entry at 0x3fff", with_ddr({{0x3FFF, 0x1000}}), {}, 10167, false, "",
       "DDR firmware entry 0 (offset 0x3FFF) lies inside the header!\n"},
      {"DDR entries overlapping", with_ddr({{0x4000, 0x1000}, {0x4800, 0x800}}), {}, 10167, false, "",
       "DDR firmware entry 1 (offset 0x4800) starts before the end of entry 0!\n"},
      {"DDR entries out of order", with_ddr({{0x5000, 0x1000}, {0x4000, 0x1000}}), {}, 10167, false, "",
       "DDR firmware entry 1 (offset 0x4000) starts before the end of entry 0!\n"},
      {"stage entry shorter than its head", with_toc(full, 1, static_cast<uint32_t>(bl31_off), 0x100), {}, 11128},
      {"stage entry no longer than its head", with_toc(full, 1, static_cast<uint32_t>(bl31_off), 0x290), {}, 1829},
      {"stage entry past the end of the input", cut_stage, {}, 1837},
      {"stage entry whose end overflows 32 bits", with_toc(full, 2, 0xFFFFF000u, 0x2000), {}, 11129},
      {"BL2U record 100 bytes before the end", bl2u_late, {}, 11378},
      {"LZ4 block cut short", cut_block, {}, 11399},
      {"LZ4 block that decodes to another length", bad_len, {}, 11399},
      {"a signer that fails (broken keymax package)", full, {}, 16756, true},
      {"full disk", full, {}, 0, false, "ulimit -f 150; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignRun run(c.image);
    if (c.bad_pkg) write_bytes(run.pkg, read_bytes(krv::test::stage_keys().bad_pkg));
    krv::test::write_text(run.out, "earlier");
    RunResult r;
    if (c.shell_prefix.empty()) {
      r = run.sign(c.extra);
      EXPECT_EQ(r.status, c.code & 0xff) << r.out;
      EXPECT_NE(r.out.find(fail_line("bootsig3", c.code)), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    } else {
      r = krv::test::run_shell(c.shell_prefix + "'" + krv::test::tool_path() + "' --bootsig3 --input img "
                               "--krvuserkey user.pkg --output out", run.dir.path());
      EXPECT_NE(r.status, 0) << r.out;
    }
    EXPECT_EQ(run.dir.files(), (std::set<std::string>{"img", "user.pkg", "out"}));
    EXPECT_EQ(read_bytes(run.out), (std::vector<uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
  }
  {
    SCOPED_TRACE("no key package");
    SignRun run(full);
    RunResult r = run_tool({"--bootsig3", "--input", run.img, "--output", run.out, "--aeskey", "enable"});
    EXPECT_EQ(r.status, 10514 & 0xff);
    EXPECT_EQ(run.dir.files(), (std::set<std::string>{"img", "user.pkg"}));
  }
}

TEST(BootSig3, AMalformedUsbBl2HeaderBuildsWithoutIt) {
  std::vector<uint8_t> img = read_bytes(unsigned_images().full);
  img[le32(img, 4) + 0x5c] ^= 1;  // the copy of the "LZ4C" magic
  SignRun run(img);
  RunResult r = run.sign();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_bytes(run.out + ".usb.bl2"), slice(read_bytes(run.out), 0, 0x10000));
}

TEST(BootSig3, OutputThatIsAnInputOrAPathTooLongIsRefusedBeforeAnythingIsCreated) {
  SignRun run(read_bytes(unsigned_images().no32));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
  };
  // The 232-character name is itself valid, as the file written under it shows, and the output
  // name is short. What does not fit are the longer temporary names formed from the input's name.
  const std::string long_name(232, 'i');
  krv::test::write_bytes(run.dir.file(long_name), read_bytes(run.img));
  const Case cases[] = {
      {"output is the input", {"--input", "img", "--krvuserkey", "user.pkg", "--output", "img"}, 11127},
      {"output is the key package", {"--input", "img", "--krvuserkey", "user.pkg", "--output", "user.pkg"}, 11127},
      {"temporary names do not fit", {"--input", long_name, "--krvuserkey", "user.pkg", "--output", "o"}, 11126},
  };
  const std::set<std::string> before = run.dir.files();
  // The listing would not reveal a package that was overwritten, so its bytes are compared after
  // each run too.
  const std::vector<uint8_t> pkg = read_bytes(run.pkg);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> a{"--bootsig3"};
    a.insert(a.end(), c.args.begin(), c.args.end());
    RunResult r = run_tool(a, run.dir.path());
    EXPECT_EQ(r.status, c.code & 0xff) << r.out;
    EXPECT_EQ(run.dir.files(), before);
    EXPECT_EQ(read_bytes(run.pkg), pkg);
  }
}

}  // namespace
