// "imgsig" through the built binary on boot images made by mkbootimg (header versions 0, 1 and
// 2): the Android and the secure header, the page signature checked by OpenSSL, each processed
// segment unwrapped and decrypted by Python's cryptography package back to the input's bytes,
// the upgrade block checked by "upgsig", the refusals (parts the secure layout cannot carry
// among them), runs side by side on one image, and the files left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "android/img_sig.h"
#include "image/upgrade_sig_fixture.h"
#include "support/test_support.h"

using krv::test::fail_line;
using krv::test::le32;
using krv::test::pattern_bytes;
using krv::test::put_le32;
using krv::test::read_bytes;
using krv::test::read_text;
using krv::test::run_shell;
using krv::test::run_tool;
using krv::test::sha256;
using krv::test::slice;
using krv::test::TempDir;
using krv::test::to_hex;
using krv::test::write_bytes;
using krv::test::write_text;
using upg_test::Packages;

namespace {

uint32_t round_up(uint32_t x, uint32_t to) { return (x + to - 1) / to * to; }

// What a segment of n input bytes becomes: zero-filled to whole sectors, a 512-byte control
// block in front, grown to whole 2048-byte pages.
uint32_t processed_size(uint32_t n) { return n == 0 ? 0 : round_up(round_up(n, 512) + 512, 2048); }

// Rebuilds the segments as the descriptors place them (in the second-page form the first 2048
// bytes of the segments come from just before the upgrade block), unwraps each control block
// with the raw public operation of the package's key, decrypts the payload with AES-256-CBC
// under the key and IV found there and compares it with the segment file, followed by zeros.
constexpr const char* kSegmentCheck = R"PY(
import hashlib, struct, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

out_path, pkg_path, form = sys.argv[1], sys.argv[2], sys.argv[3]
inputs = sys.argv[4:7]
out = open(out_path, 'rb').read()
pkg = open(pkg_path, 'rb').read()
words = struct.unpack_from('<I', pkg, 544)[0]
n = int.from_bytes(pkg[0:4 * words], 'little')
e = struct.unpack_from('<I', pkg, 552)[0]
k = 4 * words
body = out[:-512]
if form == '2':
    logical = body[:0x800] + body[-0x800:] + body[0x1000:-0x800]
    hdr_at = 0x800
else:
    logical = body
    hdr_at = 0x400
assert body[hdr_at:hdr_at + 8] == b'KRVSECU!'
for i in range(3):
    d = hdr_at + 0x20 + 96 * i
    off, in_size, processed = struct.unpack_from('<III', body, d)
    if inputs[i] == '-':
        continue
    plain_in = open(inputs[i], 'rb').read()
    assert in_size == len(plain_in), (i, in_size)
    seg = logical[off:off + processed]
    assert len(seg) == processed and processed > 0, (i, off, processed)
    block = b''.join(pow(int.from_bytes(seg[j:j + k], 'big'), e, n).to_bytes(k, 'big')
                     for j in range(0, 512, k))
    assert block[0x0c:0x10] == b'KRVC', i
    # The first-page form encrypts with the package's AES key, the second-page form with a fresh one.
    assert (block[0x40:0x60] == pkg[-32:]) == (form == '1'), i
    length = struct.unpack_from('<I', block, 0x10)[0]
    ct = seg[length:length + 512] + seg[512:length]
    assert hashlib.sha256(ct).digest() == block[0x20:0x40], i
    dec = Cipher(algorithms.AES(block[0x40:0x60]), modes.CBC(block[0x60:0x70])).decryptor()
    plain = dec.update(ct) + dec.finalize()
    assert plain[:len(plain_in)] == plain_in, i
    assert plain[len(plain_in):] == bytes(len(plain) - len(plain_in)), i
    assert seg[length + 512:] == bytes(processed - length - 512), i
    print('segment %d ok' % i)
)PY";

// The key digest every descriptor carries: SHA-256 of the key's n as 128 little-endian words
// followed by its e.
std::vector<uint8_t> key_digest(const stage_test::PubKey& key) {
  std::vector<uint8_t> data = key.n_le;
  data.resize(512, 0);
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(key.e >> (8 * i)));
  return sha256(data);
}

struct Image {
  int version;
  uint32_t kernel, ramdisk, second;
  size_t cmdline = 13;    // characters of the kernel command line
  bool keep_dtb = false;  // header version 2: keep the DTB that mkbootimg must be given
};

std::string command_line(size_t n) {
  std::string c = "console=ttyS0";
  while (c.size() < n) c += " loglevel=7";
  c.resize(n);
  return c;
}

// Makes "boot.img" in dir from pattern segments of the given sizes (0: left out). mkbootimg needs
// a DTB for header version 2: unless it is kept, the header's dtb_size is cleared and the DTB cut
// off behind the last segment's page.
void make_image(const TempDir& parts, const TempDir& dir, const Image& img, int pagesize = 2048) {
  std::string cmd = "mkbootimg --header_version " + std::to_string(img.version) +
                    " --pagesize " + std::to_string(pagesize) + " --cmdline '" +
                    command_line(img.cmdline) + "'";
  const uint32_t sizes[] = {img.kernel, img.ramdisk, img.second};
  const char* names[] = {"kernel", "ramdisk", "second"};
  for (int i = 0; i < 3; ++i) {
    // Versions 3 and up have no second stage.
    if (sizes[i] == 0 || (i == 2 && img.version > 2)) continue;
    write_bytes(parts.file(names[i]), pattern_bytes(sizes[i], 10 + i));
    cmd += std::string(" --") + names[i] + " " + parts.file(names[i]);
  }
  if (img.version == 2) {
    write_bytes(parts.file("dtb"), pattern_bytes(700, 9));
    cmd += " --dtb " + parts.file("dtb");
  }
  auto r = run_shell(cmd + " -o " + dir.file("boot.img"));
  ASSERT_EQ(r.status, 0) << r.err;
  if (img.version == 2 && !img.keep_dtb) {
    std::vector<uint8_t> b = read_bytes(dir.file("boot.img"));
    ASSERT_EQ(le32(b, 0x670), 700u);
    put_le32(b, 0x670, 0);
    uint32_t end = pagesize;
    for (uint32_t size : sizes) end += round_up(size, pagesize);
    ASSERT_GT(b.size(), end);
    b.resize(end);
    write_bytes(dir.file("boot.img"), b);
  }
}

// A run's lines with its work folder "boot.img.XXXXXX/" shown as "WORK/".
std::string masked(std::string out) {
  const std::string base = "boot.img.";
  for (size_t at = out.find(base); at != std::string::npos; at = out.find(base, at + 1)) {
    const size_t tail = at + base.size();
    if (tail + 7 <= out.size() && out[tail + 6] == '/' &&
        std::all_of(out.begin() + tail, out.begin() + tail + 6,
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
      out.replace(at, base.size() + 6, "WORK");
    }
  }
  return out;
}

// Everything a secured image made from img must hold: the Android header with the processed
// sizes, the secure header and its descriptors, the page signature (checked by OpenSSL), each
// processed segment decrypted back to its bytes, and the upgrade block.
void check_secured(const TempDir& p, const TempDir& d, const Image& img, const std::string& out_name) {
  const bool second_page = img.version != 0;
  const std::vector<uint8_t> in = read_bytes(d.file("boot.img"));
  const std::vector<uint8_t> out = read_bytes(d.file(out_name));
  const uint32_t sizes[] = {img.kernel, img.ramdisk, img.second};
  uint32_t processed[3];
  uint32_t total = 0;
  for (int i = 0; i < 3; ++i) total += processed[i] = processed_size(sizes[i]);
  const size_t head = second_page ? 0x1000 : 0x800;
  // The second-page form moves the segments' first page to the end: the length is the same.
  ASSERT_EQ(out.size(), head + total + 512);

  // The Android header with the processed sizes, every other byte as it was.
  std::vector<uint8_t> want_page = slice(in, 0, second_page ? 0x800 : 0x400);
  put_le32(want_page, 0x08, processed[0]);
  put_le32(want_page, 0x10, processed[1]);
  put_le32(want_page, 0x18, processed[2]);
  EXPECT_EQ(slice(out, 0, want_page.size()), want_page);
  if (second_page) {
    EXPECT_EQ(slice(out, 0x940, 0xe00 - 0x940), std::vector<uint8_t>(0xe00 - 0x940, 0));
  } else {
    EXPECT_EQ(slice(out, 0x540, 0xc0), slice(in, 0x540, 0xc0));
  }

  // The secure header and its descriptors.
  const size_t at = second_page ? 0x800 : 0x400;
  EXPECT_EQ(std::string(out.begin() + at, out.begin() + at + 8), "KRVSECU!");
  EXPECT_EQ(le32(out, at + 0x08), 0x905u);
  const uint32_t count = second_page ? 3 : 1 + (img.ramdisk != 0) + (img.second != 0);
  EXPECT_EQ(le32(out, at + 0x0c), count);
  for (size_t i = 0; i < 16; ++i) EXPECT_TRUE(std::isdigit(out[at + 0x10 + i])) << i;
  const stage_test::PubKey key = stage_test::read_pub_key(d.file("pkg"));
  uint32_t off = 0x800;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const size_t dsc = at + 0x20 + 96 * i;
    if (sizes[i] == 0) {
      // An absent segment's slot keeps the input's bytes (zero in the second page).
      EXPECT_EQ(slice(out, dsc, 96), second_page ? std::vector<uint8_t>(96, 0) : slice(in, dsc, 96));
      continue;
    }
    EXPECT_EQ(le32(out, dsc + 0x00), off);
    EXPECT_EQ(le32(out, dsc + 0x04), sizes[i]);
    EXPECT_EQ(le32(out, dsc + 0x08), processed[i]);
    EXPECT_EQ(le32(out, dsc + 0x0c), 2048u);
    EXPECT_EQ(le32(out, dsc + 0x10), processed[i]);
    EXPECT_EQ(slice(out, dsc + 0x14, 44), std::vector<uint8_t>(44, 0));
    EXPECT_EQ(slice(out, dsc + 0x40, 32), key_digest(key));
    off += processed[i];
  }

  // The page signature, checked by OpenSSL.
  const size_t signed_len = second_page ? 0xe00 : 0x600;
  EXPECT_TRUE(stage_test::openssl_verify(p.path(), key, sha256(slice(out, 0, signed_len)),
                                         slice(out, signed_len, key.k())));

  // In the second-page form the segments' first page waits just before the upgrade block,
  // and it starts with the kernel's wrapped control block (nonzero).
  if (second_page) {
    std::vector<uint8_t> displaced = slice(out, out.size() - 512 - 0x800, 0x800);
    EXPECT_NE(displaced, std::vector<uint8_t>(0x800, 0));
  }

  // Every processed segment unwrapped and decrypted back to the segment's bytes.
  write_text(p.file("check.py"), kSegmentCheck);
  std::string cmd = "/usr/bin/python3 " + p.file("check.py") + " " + d.file(out_name) + " " +
                    d.file("pkg") + " " + (second_page ? "2" : "1");
  std::string want_lines;
  const char* names[] = {"kernel", "ramdisk", "second"};
  for (int i = 0; i < 3; ++i) {
    cmd += ' ';
    cmd += sizes[i] ? p.file(names[i]) : std::string("-");
    if (sizes[i]) want_lines += "segment " + std::to_string(i) + " ok\n";
  }
  auto py = run_shell(cmd);
  EXPECT_EQ(py.status, 0) << py.out << py.err;
  EXPECT_EQ(py.out, want_lines);

  auto r = run_tool({"--upgsig", "--input", out_name, "--krvuserkey", "pkg", "--option", "chk"},
                    d.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "krv log: upgrade signature verify pass!\n");
}

// Every case makes its image in a folder of its own; the key packages are shared.
class ImgSigCli : public ::testing::Test {
 protected:
  const Packages& pk = Packages::get();
};

struct GoodCase {
  const char* name;
  Image img;
  const char* pkg;
};

TEST_F(ImgSigCli, SecuresMkbootimgImages) {
  const GoodCase cases[] = {
      {"v0 all three, 1000-byte kernel", {0, 1000, 5000, 3000}, "pkg2048"},
      {"v0 kernel only", {0, 7000, 0, 0}, "pkg4096"},
      {"v0 ramdisk absent, second present", {0, 2049, 0, 4096}, "pkg2048"},
      {"v0 kernel of exactly 1 MiB", {0, 0x100000, 600, 0}, "pkg2048"},
      // The command line's second part starts at 0x260: 900 characters end below 0x400.
      {"v0 500-character command line", {0, 1000, 5000, 3000, 500}, "pkg2048"},
      {"v0 900-character command line", {0, 2000, 3000, 0, 900}, "pkg4096"},
      {"v1 all three", {1, 1000, 5000, 3000}, "pkg2048"},
      {"v1 kernel only", {1, 3000, 0, 0}, "pkg4096"},
      {"v1 1000-character command line", {1, 1000, 5000, 0, 1000}, "pkg2048"},
      {"v2 without DTB, ramdisk absent, second present", {2, 5000, 0, 512}, "pkg2048"},
      {"v2 without DTB, kernel and ramdisk", {2, 0x100000, 2048, 0}, "pkg4096"},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir p, d;
    make_image(p, d, c.img);
    write_bytes(d.file("pkg"), pk.bytes(c.pkg));
    auto r = run_tool({"--imgsig", "--input", "boot.img", "--krvuserkey", "pkg"}, d.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(d.files(), (std::set<std::string>{"boot.img", "boot.img.encrypt", "pkg"}));
    check_secured(p, d, c.img, "boot.img.encrypt");

    // The secured image is refused as input.
    const int again = c.img.version != 0 ? 12363 : 12880;
    r = run_tool({"--imgsig", "--input", "boot.img.encrypt", "--krvuserkey", "pkg"}, d.path());
    EXPECT_EQ(r.status, again & 0xff);
    EXPECT_EQ(r.out, fail_line("imgsig", again));
    EXPECT_EQ(d.files(), (std::set<std::string>{"boot.img", "boot.img.encrypt", "pkg"}));
  }
}

// Eight runs side by side on one image, each to an output of its own: each run's work files lie
// in a folder of its own, so every run succeeds, every output secures the image and no work file
// is left. Files at the names of fixed work files (as once used) are left alone.
TEST_F(ImgSigCli, RunsSideBySideOnOneImage) {
  for (int version : {0, 2}) {
    SCOPED_TRACE(version);
    TempDir p, d;
    const Image img = {version, 0x200000, 0x40000, 3000};
    make_image(p, d, img);
    write_bytes(d.file("pkg"), pk.bytes("pkg2048"));
    write_text(d.file("boot.img.0"), "mine");
    write_text(d.file("boot.img.1.enc"), "mine");
    std::set<std::string> files = d.files();
    std::string script, want;
    for (int i = 0; i < 8; ++i) {
      const std::string out = "out" + std::to_string(i);
      script += "(o=$('" + krv::test::tool_path() +
                "' --imgsig --input boot.img --krvuserkey pkg --output " + out + "); echo \"" + out +
                " $? [$o]\") & ";
      want += out + " 0 []\n";
      files.insert(out);
    }
    auto r = run_shell("{ " + script + "wait; } | sort", d.path());
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(d.files(), files);
    EXPECT_EQ(read_text(d.file("boot.img.0")), "mine");
    EXPECT_EQ(read_text(d.file("boot.img.1.enc")), "mine");
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      check_secured(p, d, img, "out" + std::to_string(i));
    }
  }
}

// A segment that starts with a stage load header cannot be a segment: the encryption keeps that
// header and the signed file grows by it. An image without that segment would pass for secured:
// the run names its encrypted file and fails, in both forms, and writes nothing.
TEST_F(ImgSigCli, SegmentThatCannotBeProcessedFailsTheRun) {
  struct Case {
    const char* name;
    int version;
    int segment;
  };
  const Case cases[] = {
      {"v0 kernel", 0, 0}, {"v0 ramdisk", 0, 1}, {"v1 kernel", 1, 0},
      {"v1 ramdisk", 1, 1}, {"v2 kernel", 2, 0}, {"v2 ramdisk", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir p, d;
    make_image(p, d, {c.version, 3000, 4000, 1000});
    std::vector<uint8_t> in = read_bytes(d.file("boot.img"));
    // The kernel starts at 0x800, the ramdisk at 0x800 + 4096.
    put_le32(in, c.segment == 0 ? 0x800 : 0x1800, 0x12348765);
    write_bytes(d.file("boot.img"), in);
    write_bytes(d.file("pkg"), pk.bytes("pkg2048"));
    write_text(d.file("out"), "earlier");
    const std::set<std::string> before = d.files();
    auto r = run_tool({"--imgsig", "--input", "boot.img", "--krvuserkey", "pkg", "--output", "out"},
                      d.path());
    EXPECT_EQ(r.status, 12899 & 0xff);
    EXPECT_EQ(masked(r.out), "krv log : why not process file WORK/" + std::to_string(c.segment) +
                                 ".enc\n" + fail_line("imgsig", 12899));
    EXPECT_EQ(d.files(), before);
    EXPECT_EQ(read_text(d.file("out")), "earlier");
  }
}

struct Refusal {
  const char* name;
  int version;
  std::vector<std::string> args;  // after "--imgsig"
  int code;
  std::string message;  // the lines before the closing line
  int pagesize = 2048;
  // Changes the image after mkbootimg made it (header page bytes, say).
  void (*patch)(std::vector<uint8_t>&) = nullptr;
  size_t cmdline = 13;    // characters of the kernel command line
  bool keep_dtb = false;  // header version 2: the DTB stays
};

// A recovery DTBO of 1000 bytes behind the segments, declared in a header of version 1 or 2 (the
// packaged mkbootimg cannot add one).
void add_recovery_dtbo(std::vector<uint8_t>& b) {
  put_le32(b, 0x660, 1000);
  put_le32(b, 0x664, static_cast<uint32_t>(b.size()));
  put_le32(b, 0x668, 0);
  krv::test::append(b, pattern_bytes(1000, 7));
  b.resize(round_up(static_cast<uint32_t>(b.size()), 2048), 0);
}

TEST_F(ImgSigCli, RefusalsLeaveEverythingAsItWas) {
  const std::string in = "--input", key = "--krvuserkey";
  const std::string long_name(236, 'b');
  const Refusal cases[] = {
      {"no key package", 0, {in, "boot.img"}, 12810, ""},
      {"key package missing", 0, {in, "boot.img", key, "nokey"}, 12810,
       "krv log: error! Illegal key [nokey]\n"},
      {"key package is a folder", 0, {in, "boot.img", key, "."}, 12810,
       "krv log: error! Illegal key [.]\n"},
      {"no input", 0, {key, "pkg"}, 12810, "krv log: error! Please set input first!\n"},
      {"input missing", 0, {in, "noimg", key, "pkg"}, 12810, "krv log: error! Illegal [input] noimg\n"},
      {"no ANDROID! magic", 0, {in, "boot.img", key, "pkg"}, 12876, "", 2048,
       [](std::vector<uint8_t>& b) { b[0] = 'a'; }},
      {"signature area not free", 0, {in, "boot.img", key, "pkg"}, 13072, "", 2048,
       [](std::vector<uint8_t>& b) { b[0x7ff] = 1; }},
      {"page size 4096", 0, {in, "boot.img", key, "pkg"}, 12892,
       "krv log: error! page size 4096 is not supported, only 2048\n", 4096},
      {"header version 3", 3, {in, "boot.img", key, "pkg"}, 12893,
       "krv log: error! boot image header version 3 is not supported, only 0, 1 and 2\n", 4096},
      {"kernel longer than the file", 0, {in, "boot.img", key, "pkg"}, 12894,
       "krv log: error! kernel size 0x100000 at 0x800 reaches beyond the end of [boot.img]\n",
       2048, [](std::vector<uint8_t>& b) { put_le32(b, 0x08, 0x100000); }},
      {"second stage past the end", 0, {in, "boot.img", key, "pkg"}, 12894,
       "krv log: error! second size 0x1001 at 0x2000 reaches beyond the end of [boot.img]\n",
       2048, [](std::vector<uint8_t>& b) { put_le32(b, 0x18, 0x1001); }},
      {"output is the input", 0, {in, "boot.img", key, "pkg", "--output", "boot.img"}, 12891,
       "krv log: error! Illegal [output] boot.img\n"},
      {"output is the key package", 0, {in, "boot.img", key, "pkg", "--output", "pkg"}, 12891,
       "krv log: error! Illegal [output] pkg\n"},
      {"output is a folder", 0, {in, "boot.img", key, "pkg", "--output", "."}, 12862, ""},
      {"1000-character command line", 0, {in, "boot.img", key, "pkg"}, 12900,
       "krv log: error! the kernel command line of [boot.img] reaches into bytes 0x400..0x53f of "
       "its header page, where the secure header goes\n",
       2048, nullptr, 1000},
      {"second page: recovery DTBO", 1, {in, "boot.img", key, "pkg"}, 12898,
       "krv log: error! [boot.img] holds a recovery DTBO of 1000 bytes: the secure image carries "
       "the kernel, ramdisk and second stage only\n",
       2048, add_recovery_dtbo},
      {"second page: recovery DTBO in a v2 image", 2, {in, "boot.img", key, "pkg"}, 12898,
       "krv log: error! [boot.img] holds a recovery DTBO of 1000 bytes: the secure image carries "
       "the kernel, ramdisk and second stage only\n",
       2048, add_recovery_dtbo},
      {"second page: DTB", 2, {in, "boot.img", key, "pkg"}, 12898,
       "krv log: error! [boot.img] holds a DTB of 700 bytes: the secure image carries the kernel, "
       "ramdisk and second stage only\n",
       2048, nullptr, 13, true},
      {"derived names too long", 0, {in, long_name, key, "pkg"}, 12890,
       "krv log: error! names derived from [" + long_name + "] do not fit 256 bytes\n"},
      {"second page: no key package", 1, {in, "boot.img"}, 12281, ""},
      {"second page: key package missing", 2, {in, "boot.img", key, "nokey"}, 12286,
       "krv log: error! Illegal key [nokey]\n"},
      {"second page: no ANDROID! magic", 1, {in, "boot.img", key, "pkg"}, 12359, "", 2048,
       [](std::vector<uint8_t>& b) { b[7] = '?'; }},
      {"second page: already secured", 2, {in, "boot.img", key, "pkg"}, 12363, "", 2048,
       [](std::vector<uint8_t>& b) { std::memcpy(b.data() + 0x800, "KRVSECU!", 8); }},
      {"second page: page size 4096", 1, {in, "boot.img", key, "pkg"}, 12892,
       "krv log: error! page size 4096 is not supported, only 2048\n", 4096},
      {"second page: ramdisk past the end", 1, {in, "boot.img", key, "pkg"}, 12894,
       "krv log: error! ramdisk size 0x7fffffff at 0x1000 reaches beyond the end of [boot.img]\n",
       2048, [](std::vector<uint8_t>& b) { put_le32(b, 0x10, 0x7fffffff); }},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir p, d;
    make_image(p, d, {c.version, 2000, 3000, 100, c.cmdline, c.keep_dtb}, c.pagesize);
    std::vector<uint8_t> img = read_bytes(d.file("boot.img"));
    if (c.patch) {
      c.patch(img);
      write_bytes(d.file("boot.img"), img);
    }
    if (c.args[1] == long_name) write_bytes(d.file(long_name), img);
    write_bytes(d.file("pkg"), pk.bytes("pkg2048"));
    // An earlier output under the default name, which a failing run must leave as it was.
    write_text(d.file("boot.img.encrypt"), "earlier");
    std::set<std::string> before = d.files();

    std::vector<std::string> args = {"--imgsig"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_tool(args, d.path());
    EXPECT_EQ(r.status, c.code & 0xff);
    EXPECT_EQ(r.out, c.message + fail_line("imgsig", c.code));
    EXPECT_EQ(d.files(), before);
    EXPECT_EQ(read_bytes(d.file("boot.img")), img);
    EXPECT_EQ(read_text(d.file("boot.img.encrypt")), "earlier");
  }
}

// Failures late in the run, or of a key that would fail it late: the output path keeps the
// earlier file and no temporary is left.
TEST_F(ImgSigCli, LateFailuresLeaveNoTrace) {
  struct Case {
    const char* name;
    Image img;
    bool zero_package;  // a package whose key does not load
    int size_limit;     // ulimit -f for the run (512-byte blocks in sh), 0 for none
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"key does not load", {0, 2000, 3000, 100}, true, 0, 13083, ""},
      {"second page: key does not load", {1, 2000, 3000, 100}, true, 0, 12581, ""},
      // 8 KiB hold every temporary but not the second segment's append to the output.
      {"disk full while appending a segment", {0, 2000, 3000, 100}, false, 16, 12895, ""},
      {"second page: disk full while appending a segment", {2, 2000, 3000, 100}, false, 16, 12895,
       ""},
      // 12 KiB hold the segments but not the upgrade block after them.
      {"disk full for the upgrade block", {0, 2000, 3000, 100}, false, 24, 8063, ""},
      // The kernel's signed file is the largest file of the run: only it does not fit, and the
      // image without its kernel would fit.
      {"disk full for a segment's signed file", {0, 2000, 100, 0}, false, 10, 7193,
       "krv log: error! cannot write the temporary files of [WORK/0]\n"},
      {"second page: disk full for a segment's signed file", {1, 8000, 100, 0}, false, 20, 7193,
       "krv log: error! cannot write the temporary files of [WORK/0]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir p, d;
    make_image(p, d, c.img);
    write_bytes(d.file("pkg"), c.zero_package ? std::vector<uint8_t>(6976, 0) : pk.bytes("pkg2048"));
    write_text(d.file("boot.img.encrypt"), "earlier");
    const std::set<std::string> before = d.files();
    std::string cmd = "exec '" + krv::test::tool_path() + "' --imgsig --input boot.img --krvuserkey pkg";
    if (c.size_limit) cmd = "ulimit -f " + std::to_string(c.size_limit) + "; " + cmd;
    auto r = run_shell(cmd, d.path());
    EXPECT_EQ(r.status, c.code & 0xff);
    EXPECT_EQ(masked(r.out), c.message + fail_line("imgsig", c.code));
    EXPECT_EQ(d.files(), before);
    EXPECT_EQ(read_text(d.file("boot.img.encrypt")), "earlier");
  }
}

// A temporary that cannot be created (here: no file descriptor left for it) fails the run instead
// of leaving every segment out of an image reported as secured.
TEST_F(ImgSigCli, TemporaryThatCannotBeCreatedFailsTheRun) {
  TempDir p, d;
  make_image(p, d, {0, 2000, 3000, 100});
  write_bytes(d.file("pkg"), pk.bytes("pkg2048"));
  const std::set<std::string> before = d.files();
  // The lowest limit that lets the run open its input and output leaves no descriptor for the
  // first temporary; how many descriptors the test process hands down does not matter.
  krv::test::RunResult r;
  for (int limit = 4; limit < 32; ++limit) {
    r = run_shell("ulimit -n " + std::to_string(limit) + "; exec '" + krv::test::tool_path() +
                      "' --imgsig --input boot.img --krvuserkey pkg",
                  d.path());
    if (r.out.find("temporary") != std::string::npos) break;
  }
  EXPECT_EQ(r.status, 12897 & 0xff);
  EXPECT_EQ(masked(r.out),
            "krv log: error! cannot create temporary [WORK/0]\n" + fail_line("imgsig", 12897));
  EXPECT_EQ(d.files(), before);
}

// A FIFO named as the image is refused at once, neither waited on nor read.
TEST_F(ImgSigCli, FifoAsImageIsRefusedAtOnce) {
  TempDir d;
  ASSERT_TRUE(krv::test::make_special_file(d.file("fifo"), false));
  write_bytes(d.file("pkg"), pk.bytes("pkg2048"));
  auto r = krv::test::run_tool_limited({"--imgsig", "--input", "fifo", "--krvuserkey", "pkg"},
                                       d.path());
  EXPECT_EQ(r.status, 12810 & 0xff);
  EXPECT_EQ(r.out, "krv log: error! Illegal [input] fifo\n" + fail_line("imgsig", 12810));
  EXPECT_EQ(d.files(), (std::set<std::string>{"fifo", "pkg"}));
}

TEST(IsAndroid9Img, ReadsTheVersionWordOnly) {
  struct Case {
    const char* name;
    size_t size;
    uint32_t version;
    int want;
  };
  const Case cases[] = {
      {"version 0", 2048, 0, 0},  {"version 1", 2048, 1, 1},   {"version 2", 608, 2, 1},
      {"version 3", 2048, 3, 0},  {"word cut short", 0x2a, 2, 1}, {"word missing", 0x28, 2, 0},
      {"empty file", 0, 1, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b(std::max<size_t>(c.size, 0x30), 0);
    put_le32(b, 0x28, c.version);
    b.resize(c.size);
    write_bytes(dir.file("img"), b);
    EXPECT_EQ(is_android_9_img(dir.file("img").c_str()), c.want);
  }
  EXPECT_EQ(is_android_9_img(""), 0);
  EXPECT_EQ(is_android_9_img(nullptr), 0);
  EXPECT_EQ(is_android_9_img(dir.file("none").c_str()), 0);
  EXPECT_EQ(is_android_9_img(dir.path().c_str()), 0);
}

}  // namespace
