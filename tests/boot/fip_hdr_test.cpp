// The v3 image builder of the boot-loader signing commands, run in-process with its path vector.
#include "boot/fip_hdr.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "boot/boot_fixture.h"
#include "image/upgrade_sig_fixture.h"

namespace {

using namespace boot_test;
using krv::test::pattern_bytes;
using krv::test::sha256;
using krv::test::TempDir;

// A template image: BL2, a header whose DDR table lists `entries`, and `body` bytes behind it.
std::vector<uint8_t> make_template(const std::vector<std::pair<uint32_t, uint32_t>>& entries, size_t body,
                                   size_t count = SIZE_MAX) {
  std::vector<uint8_t> t = concat(pattern_bytes(0x10000, 41), zeros(kHdr));
  for (size_t i = 0; i < 16; ++i) t[kFip + i] = static_cast<uint8_t>(0xA0 + i);  // kept as it is
  std::copy_n("@DFM", 4, t.begin() + kFip + 0x1790);
  put_le32(t, kFip + 0x1794, static_cast<uint32_t>(count == SIZE_MAX ? entries.size() : count));
  for (size_t n = 0; n < entries.size(); ++n) {
    std::copy_n("@DFM", 4, t.begin() + ddr(n));
    put_le32(t, ddr(n) + 8, entries[n].first);
    put_le32(t, ddr(n) + 12, entries[n].second);
  }
  return concat(t, pattern_bytes(body, 42));
}

class FipBuilder : public ::testing::Test {
 protected:
  TempDir dir;
  std::string f(const std::string& name) const { return dir.file(name); }
  BootMakeArgsV3 args() {
    BootMakeArgsV3 a(boot_make_args_v3::kSlotCount, nullptr);
    paths.clear();
    return a;
  }
  const char* p(const std::string& name) {
    paths.push_back(f(name));
    return paths.back().c_str();
  }
  void SetUp() override { write_bytes(f("bl2"), pattern_bytes(0x10000, 40)); }
  std::deque<std::string> paths;  // the vector points into these
};

struct SpanCase {
  const char* name;
  std::vector<std::pair<uint32_t, uint32_t>> entries;
  uint64_t span;   // the end of the last entry, or 0x4000
  uint64_t first;  // where the stages start
};

// The DDR span is copied from the template up to the end of its last entry, padded with zeros
// to 16 KiB; with every stage slot empty the four entries locate nothing (offset 0, size 0),
// whatever the template listed.
TEST_F(FipBuilder, TemplateSpanAndEmptyStages) {
  const SpanCase cases[] = {
      {"count 0", {}, 0x4000, 0x4000},
      {"span ending at 0x9A00", {{0x4000, 0x5A00}}, 0x9A00, 0xC000},
      {"two blobs with a gap", {{0x4000, 0x2800}, {0x7000, 0x9000}}, 0x10000, 0x10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> tpl = make_template(c.entries, 0xC000);
    for (size_t i = 0; i < 4; ++i) put_le64(tpl, toc(i) + 0x18, 0x1000);  // stale lengths
    write_bytes(f("tpl"), tpl);
    BootMakeArgsV3 a = args();
    a[boot_make_args_v3::kBl2] = p("bl2");
    a[boot_make_args_v3::kInput] = p("tpl");
    a[boot_make_args_v3::kOutput] = p("img");
    a[boot_make_args_v3::kBl30] = p("absent");
    ASSERT_EQ(krv_boot_make_file_v3(a), 0);
    std::vector<uint8_t> img = read_bytes(f("img"));
    ASSERT_EQ(img.size(), kFip + c.first);
    EXPECT_EQ(slice(img, 0, 0x10000), read_bytes(f("bl2")));
    EXPECT_EQ(slice(img, kFip, 16), slice(tpl, kFip, 16));
    EXPECT_EQ(slice(img, kFip + kHdr, c.span - kHdr), slice(tpl, kFip + kHdr, c.span - kHdr));
    EXPECT_EQ(slice(img, kFip + c.span, c.first - c.span), zeros(c.first - c.span));
    EXPECT_EQ(slice(img, kFip + 0x1790, 0x290), slice(tpl, kFip + 0x1790, 0x290));
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(le32(img, toc(i)), kStageUuid[i]);
      EXPECT_EQ(le64(img, toc(i) + 0x10), 0u);
      EXPECT_EQ(le64(img, toc(i) + 0x18), 0u);
      EXPECT_EQ(slice(img, info(i), 40), zeros(40));
    }
    EXPECT_EQ(le32(img, info(4)), kInfoUuid[4]);
    EXPECT_EQ(le64(img, info(4) + 0x10), 0x1328u);
    EXPECT_EQ(slice(img, rec(0) + 8, 32), load_rec(0x1100000, 0, 0, 0, 0));
    EXPECT_EQ(slice(img, rec(1) + 8, 32), load_rec(0x10100000, 0x10000000, 0x10100000, 0x200000, 0x100000));
    EXPECT_EQ(slice(img, rec(2) + 8, 32), load_rec(0x5300000, 0x32000000, 0x32320000, 0x3200, 0x100));
    EXPECT_EQ(slice(img, rec(3) + 8, 32), load_rec(0x1000000, 0, 0, 0, 0));
    EXPECT_EQ(slice(img, rec(0) + 0x28, 0x468 - 0x28), zeros(0x468 - 0x28));
    EXPECT_EQ(slice(img, kFip + 0x3FE0, 32), sha256(img.data() + kFip + 0x10, 0x3FD0));
  }
}

// Signed with "enable": header and every DDR blob are ciphertext under the package's AES key
// (zero IV, one chain each); any other word, even "Enable", leaves both in the clear. A header
// left in the clear holds the AES key, so the image and its derived files are then 0600. The
// prepared USB BL2 of slot 10 becomes "%s.usb.bl2" whatever its length; nothing is embedded.
TEST_F(FipBuilder, SignedWithAndWithoutEncryption) {
  const auto& pk = upg_test::Packages::get();
  const std::string pkg_path = pk.path("pkg2048");
  std::vector<uint8_t> pkg = read_bytes(pkg_path);
  std::vector<uint8_t> aes = slice(pkg, pkg.size() - 32, 32);
  std::vector<uint8_t> tpl = make_template({{0x4000, 0x2800}, {0x7000, 0x1000}}, 0x4000);
  write_bytes(f("tpl"), tpl);
  Stage bl33 = make_stage(0x490 + 0x200, false, 44);
  write_bytes(f("bl33"), bl33.bytes);
  std::vector<uint8_t> usb = pattern_bytes(0x10210, 45);
  write_bytes(f("usb"), usb);
  struct Case {
    const char* aes_switch;
    bool encrypted;
  } cases[] = {{"enable", true}, {"Enable", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aes_switch ? c.aes_switch : "none");
    BootMakeArgsV3 a = args();
    a[boot_make_args_v3::kBl2] = p("bl2");
    a[boot_make_args_v3::kInput] = p("tpl");
    a[boot_make_args_v3::kBl33] = p("bl33");
    a[boot_make_args_v3::kKeyPkg] = pkg_path.c_str();
    a[boot_make_args_v3::kUsbBl2] = p("usb");
    a[boot_make_args_v3::kAes] = c.aes_switch;
    ASSERT_EQ(krv_boot_make_file_v3(a), 0);
    std::vector<uint8_t> img = read_bytes(f("bl2.encrypt"));
    ASSERT_EQ(img.size(), kFip + 0x8000 + 0x200 + 512);
    EXPECT_EQ(slice(img, 0, 0x10000), read_bytes(f("bl2")));
    std::vector<uint8_t> hdr = slice(img, kFip, kHdr);
    std::vector<uint8_t> blob0 = slice(img, kFip + 0x4000, 0x2800), blob1 = slice(img, kFip + 0x7000, 0x1000);
    if (c.encrypted) {
      hdr = openssl_cbc_decrypt(hdr, aes);
      blob0 = openssl_cbc_decrypt(blob0, aes);
      blob1 = openssl_cbc_decrypt(blob1, aes);
    }
    EXPECT_EQ(blob0, slice(tpl, kFip + 0x4000, 0x2800));
    EXPECT_EQ(blob1, slice(tpl, kFip + 0x7000, 0x1000));
    EXPECT_EQ(slice(img, kFip + 0x6800, 0x800), slice(tpl, kFip + 0x6800, 0x800));  // the gap is never encrypted
    EXPECT_EQ(le32(hdr, 0x10), 0xAA640001u);
    EXPECT_EQ(slice(hdr, 0, 16), slice(tpl, kFip, 16));
    EXPECT_TRUE(header_signature_ok(dir.path(), hdr, upg_test::data_path("rsa2048.k2a")));
    EXPECT_EQ(le64(hdr, 0x20 + 3 * 40 + 0x10), 0x8000u);
    EXPECT_EQ(le32(hdr, 0x188 + 3 * 0x468 + 0x28), 0x100u);
    EXPECT_EQ(slice(hdr, 0x188 + 3 * 0x468 + 0x2C, 32), aes);
    EXPECT_EQ(read_bytes(f("bl2.encrypt.usb.bl2")), usb);
    EXPECT_EQ(read_bytes(f("bl2.encrypt.sd.bin")).size(), img.size());
    if (!c.encrypted) {
      for (const char* s : {"", ".usb.tpl", ".sd.bin"}) {
        EXPECT_EQ(krv::test::file_mode(f(std::string("bl2.encrypt") + s)), 0600u) << s;
      }
    }
  }
}

// An unsigned image embeds the USB BL2 and hands it on to "%s.usb.bl2".
TEST_F(FipBuilder, UnsignedEmbedsTheUsbBl2) {
  std::vector<uint8_t> usb = pattern_bytes(0x800, 46);
  write_bytes(f("usb"), usb);
  BootMakeArgsV3 a = args();
  a[boot_make_args_v3::kBl2] = p("bl2");
  a[boot_make_args_v3::kUsbBl2] = p("usb");
  ASSERT_EQ(krv_boot_make_file_v3(a), 0);
  std::vector<uint8_t> img = read_bytes(f("bl2.pkg"));
  EXPECT_EQ(slice(img, 0, 4), (std::vector<uint8_t>{'B', 'L', '2', 'U'}));
  EXPECT_EQ(le32(img, 4), 0x14000u);
  EXPECT_EQ(read_bytes(f("bl2.pkg.usb.bl2")), usb);
  EXPECT_EQ(dir.files(), (std::set<std::string>{"bl2", "usb", "bl2.pkg", "bl2.pkg.usb.bl2", "bl2.pkg.usb.tpl",
                                                "bl2.pkg.sd.bin"}));
}

struct RefusalCase {
  const char* name;
  std::vector<uint8_t> tpl;
  const char* output;  // null: default name
  int code;
};

// Bad templates and clashing outputs are refused before anything is created.
TEST_F(FipBuilder, Refusals) {
  const RefusalCase cases[] = {
      {"template shorter than its header", concat(pattern_bytes(0x10000, 1), zeros(kHdr - 1)), nullptr,
       boot_code::kTemplateRead},
      {"DDR count above 10", make_template({}, 0, 11), nullptr, boot_code::kTemplateDdr},
      {"entry past the end", make_template({{0x4000, 0x1001}}, 0x1000), nullptr, boot_code::kTemplateDdr},
      {"entry whose end overflows", make_template({{0xFFFFF000, 0x2000}}, 0x1000), nullptr, boot_code::kTemplateDdr},
      {"earlier entry beyond the last one's end", make_template({{0x4000, 0x8000}, {0x5000, 0x1000}}, 0x8000), nullptr,
       boot_code::kTemplateDdr},
      {"span ending inside the header", make_template({{0x100, 0x100}}, 0), nullptr, boot_code::kTemplateDdr},
      {"blob starting in the header's last byte", make_template({{0x3FFF, 0x1001}}, 0x1000), nullptr,
       boot_code::kTemplateDdr},
      {"blobs overlapping", make_template({{0x4000, 0x2000}, {0x5000, 0x2000}}, 0x3000), nullptr,
       boot_code::kTemplateDdr},
      {"output is the template", make_template({}, 0), "tpl", boot_code::kSameFile},
      {"derived file is the template", make_template({}, 0), "tpl_base", boot_code::kSameFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tpl_name = std::string(c.name).starts_with("derived") ? "tpl_base.usb.tpl" : "tpl";
    write_bytes(f(tpl_name), c.tpl);
    std::set<std::string> before = dir.files();
    BootMakeArgsV3 a = args();
    a[boot_make_args_v3::kBl2] = p("bl2");
    a[boot_make_args_v3::kInput] = p(tpl_name);
    if (c.output) a[boot_make_args_v3::kOutput] = p(c.output);
    EXPECT_EQ(krv_boot_make_file_v3(a), c.code);
    EXPECT_EQ(dir.files(), before);
    EXPECT_EQ(read_bytes(f(tpl_name)), c.tpl);
  }
  BootMakeArgsV3 a = args();
  EXPECT_EQ(krv_boot_make_file_v3(a), 9951);
  a[boot_make_args_v3::kBl2] = p("nothere");
  EXPECT_EQ(krv_boot_make_file_v3(a), 9951);
  EXPECT_EQ(krv_uboot_process({}), 9427);
  EXPECT_EQ(krv_uboot_process({p("nothere"), nullptr, nullptr}), 9427);
  EXPECT_FALSE(krv::test::exists(f("nothere.usb.bl2")));
}

}  // namespace
