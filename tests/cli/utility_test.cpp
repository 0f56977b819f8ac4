// Runs of the built binary for the utility commands: digests of an Android boot image's parts
// ("sha") and binary to hexadecimal text ("bin2hex").
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

using krv::test::exists;
using krv::test::fail_line;
using krv::test::pattern_bytes;
using krv::test::put_le32;
using krv::test::read_bytes;
using krv::test::run_shell;
using krv::test::run_tool;
using krv::test::TempDir;
using krv::test::write_bytes;

namespace {

// The digest as the tool's hex dump prints it, from the lower-case hex text of sha256sum.
std::string dump_of_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < 32; ++i) {
    std::string byte = hex.substr(2 * i, 2);
    // Only the two digits are upper-cased; the 0x prefix is added afterwards and stays lower case.
    // The cast keeps the argument of toupper in the range it accepts.
    for (char& c : byte) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Bytes 15 and 31 end their line and the others are followed by a space, so 32 bytes give two
    // lines of 16, each ending in a comma and a newline.
    out += "0x" + byte + "," + ((i + 1) % 16 == 0 ? "\n" : " ");
  }
  return out;
}

// SHA-256 of a file by the system's sha256sum, as the tool prints it.
std::string sha256sum_dump(const std::string& path) {
  auto r = run_shell("sha256sum '" + path + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  // sha256sum prints 64 hex digits and then the file name, so the cut keeps the digest alone.
  return dump_of_hex(r.out.substr(0, 64));
}

std::string hex_fmt(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The padding line appears only when there is padding to skip: a size of 5000 with padding 0x478
// ends in "dummy read 0x478", while padding 0 leaves the section ending at the dump.
std::string section_out(const std::string& dump, uint64_t size, uint64_t padding) {
  std::string s = "\nkrv log : sha len=" + hex_fmt(size) + " ...\n" + dump;
  if (padding) s += "krv log : dummy read " + hex_fmt(padding) + "\n";
  return s;
}

// The pads are the bytes from the end of a section to the next 2048-byte boundary. For 5000 bytes,
// 5000 mod 2048 is 904 and 2048 - 904 is 1144, or 0x478. The second section has no such field
// because no padding line is expected after it, even when it is 700 bytes long.
struct MkbootimgCase {
  const char* name;
  size_t kernel, ramdisk, second;
  uint64_t kernel_pad, ramdisk_pad;
};

// Images from the system's mkbootimg, checked against sha256sum of the parts it was given.
TEST(Sha, DigestsOfMkbootimgImage) {
  // The sizes sit on and just beside page boundaries. A kernel of 0x1000 bytes needs no padding,
  // so the ramdisk follows the 0x800-byte header at 0x1800; one byte more costs 0x7ff bytes of
  // padding. Empty sections still print a length and the digest of no data.
  const MkbootimgCase cases[] = {
      {"kernel and ramdisk, no second", 5000, 3000, 0, 0x478, 0x448},
      {"kernel a page multiple: ramdisk read from 0x1800", 0x1000, 0x1001, 700, 0, 0x7ff},
      {"kernel 0x1001: dummy read 0x7ff", 0x1001, 0x800, 1, 0x7ff, 0},
      {"empty sections", 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir.file("kernel"), pattern_bytes(c.kernel, 1));
    write_bytes(dir.file("ramdisk"), pattern_bytes(c.ramdisk, 2));
    write_bytes(dir.file("second"), pattern_bytes(c.second, 3));
    auto mk = run_shell("mkbootimg --kernel kernel --ramdisk ramdisk --second second "
                        "--pagesize 2048 -o boot.img",
                        dir.path());
    ASSERT_EQ(mk.status, 0) << mk.err;

    // The two surplus arguments must change nothing, since the output is compared in full below.
    auto r = run_tool({"--sha", "boot.img", "ignored", "--words"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, section_out(sha256sum_dump(dir.file("kernel")), c.kernel, c.kernel_pad) +
                         section_out(sha256sum_dump(dir.file("ramdisk")), c.ramdisk, c.ramdisk_pad) +
                         section_out(sha256sum_dump(dir.file("second")), c.second, 0));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.files(),
              (std::set<std::string>{"kernel", "ramdisk", "second", "boot.img", "boot.img.sha"}));
    // The digests go to standard output; the file beside the image is created but stays empty.
    EXPECT_TRUE(read_bytes(dir.file("boot.img.sha")).empty());
  }
}

// A header page followed by `body` bytes, with the given size fields.
std::vector<uint8_t> boot_image(uint32_t kernel, uint32_t ramdisk, uint32_t second,
                                uint32_t page_size, size_t body) {
  std::vector<uint8_t> img = pattern_bytes(2048 + body, 7);
  std::copy_n("ANDROID!", 8, img.begin());
  put_le32(img, 0x08, kernel);
  put_le32(img, 0x10, ramdisk);
  put_le32(img, 0x18, second);
  put_le32(img, 0x24, page_size);
  return img;
}

// One byte less than a header page, 2047 in all. The size fields are valid, so the length is the
// sole reason to refuse it.
std::vector<uint8_t> short_header() {
  auto img = boot_image(0, 0, 0, 2048, 0);
  img.pop_back();
  return img;
}

struct TrustCase {
  const char* name;
  std::vector<uint8_t> image;
  const char* message;  // the refusal line; nullptr: the image is accepted
};

// The header is not trusted: declared sizes must lie inside the file and the page must be the
// 2048 bytes the layout assumes. A refused image prints no digest and gets no ".sha" file.
TEST(Sha, HeaderIsNotTrusted) {
  // Limits follow from sections starting on page boundaries. A kernel of 0x1001 takes 0x1800 of
  // the body, so a body of 0x2000 leaves 0x800 and a ramdisk of 0x801 is one byte too long. With
  // 0xffffffff, a 32-bit sum with the 0x800 header would wrap to 0x7ff and seem to fit. The
  // accepted cases show that only the data must lie inside the file: padding may be cut off, and
  // an empty section may start past the end.
  const TrustCase cases[] = {
      {"kernel size beyond the file", boot_image(0xffffffff, 0, 0, 2048, 0x1000),
       "kernel size 0xffffffff of [boot.img] reaches beyond the end of the file"},
      {"kernel one byte too long", boot_image(0x1001, 0, 0, 2048, 0x1000),
       "kernel size 0x1001 of [boot.img] reaches beyond the end of the file"},
      {"ramdisk one byte too long", boot_image(0x1001, 0x801, 0, 2048, 0x2000),
       "ramdisk size 0x801 of [boot.img] reaches beyond the end of the file"},
      {"second one byte too long", boot_image(0x800, 0x10, 0x11, 2048, 0x1010),
       "second size 0x11 of [boot.img] reaches beyond the end of the file"},
      {"page_size 0", boot_image(0x10, 0x10, 0, 0, 0x1000),
       "page_size 0 of [boot.img] is not supported, only 2048"},
      {"page_size 4096", boot_image(0x10, 0x10, 0, 4096, 0x2000),
       "page_size 4096 of [boot.img] is not supported, only 2048"},
      {"shorter than the header page", short_header(),
       "[boot.img] is shorter than its 2048-byte header page"},
      {"second ends exactly at the end", boot_image(0x800, 0x10, 0x10, 2048, 0x1010), nullptr},
      {"kernel padding runs past the end", boot_image(0x1001, 0, 0, 2048, 0x1001), nullptr},
      {"header page alone", boot_image(0, 0, 0, 2048, 0), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir.file("boot.img"), c.image);
    auto r = run_tool({"--sha", "boot.img"}, dir.path());
    if (c.message) {
      EXPECT_EQ(r.status, 255);
      // Comparing the whole output also proves that no digest was printed before the refusal.
      EXPECT_EQ(r.out, std::string("krv log : error! ") + c.message + "\n" + fail_line("sha", -1));
      EXPECT_EQ(dir.files(), std::set<std::string>{"boot.img"});
    } else {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(dir.files(), (std::set<std::string>{"boot.img", "boot.img.sha"}));
    }
  }
}

// The refusal comes before "%s.sha" is opened, so an earlier digest file is not truncated.
TEST(Sha, RefusedImageKeepsExistingShaFile) {
  TempDir dir;
  write_bytes(dir.file("boot.img"), boot_image(0x10, 0, 0, 0, 0x10));
  write_bytes(dir.file("boot.img.sha"), {1, 2, 3});
  EXPECT_EQ(run_tool({"--sha", "boot.img"}, dir.path()).status, 255);
  EXPECT_EQ(read_bytes(dir.file("boot.img.sha")), (std::vector<uint8_t>{1, 2, 3}));
}

// Every failure names the file and the reason; a directory is not read as an image of zeros.
TEST(Sha, FailuresSayWhy) {
  TempDir dir;
  write_bytes(dir.file("boot.img"), boot_image(0, 0, 0, 2048, 0));
  run_shell("mkdir boot.img.sha dir.img", dir.path());  // "%s.sha" cannot be created
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--sha"}, "no boot image given"},
      {{"--sha", "missing.img"}, "cannot open [missing.img]"},
      {{"--sha", ""}, "cannot open []"},
      {{"--sha", "dir.img"}, "[dir.img] is not a regular file"},
      {{"--sha", "boot.img"}, "cannot create [boot.img.sha]"},
  };
  for (const auto& [args, line] : cases) {
    SCOPED_TRACE(line);
    auto r = run_tool(args, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, std::string("krv log : error! ") + line + "\n" + fail_line("sha", -1));
  }
  EXPECT_EQ(dir.files(), (std::set<std::string>{"boot.img", "boot.img.sha", "dir.img"}));
}

// "%s.sha" that is a link to the image: creating it would empty the image.
TEST(Sha, ShaFileLinkedToTheImageIsRefused) {
  for (const char* link : {"ln -s boot.img boot.img.sha", "ln boot.img boot.img.sha"}) {
    SCOPED_TRACE(link);
    TempDir dir;
    const auto image = boot_image(0x10, 0, 0, 2048, 0x10);
    write_bytes(dir.file("boot.img"), image);
    run_shell(link, dir.path());
    auto r = run_tool({"--sha", "boot.img"}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "krv log : error! [boot.img.sha] is the image itself\n" + fail_line("sha", -1));
    EXPECT_EQ(read_bytes(dir.file("boot.img")), image);
  }
}

// Each byte shows its own index as a doubled digit, up to 0xff for index 15, so expected text can
// be read directly: 33221100 is bytes 3, 2, 1, 0. The 16 bytes used at most stay below the point
// where values wrap.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 0x11);
  return v;
}

struct HexCase {
  const char* name;
  std::vector<uint8_t> input;
  std::vector<std::string> options;  // after --input in --output o
  std::map<std::string, std::string> files;  // text files expected besides "in"
};

TEST(Bin2hex, Conversions) {
  // A unit prints its highest byte first and a short last unit is filled with zeros. Output file k
  // starts at byte k * bsize. With usize 2 and bsize 3, o.0 prints bytes 0 to 3, o.1 starts again
  // at byte 3 and o.2 at byte 6, so bytes 3 and 6 appear twice. When bsize is given and the data
  // ends before filling the last file, that file closes with an empty line, as o.2 does here with
  // 2 of 3 bytes.
  const HexCase cases[] = {
      {"usize 4 rounds 6 bytes to 8", counting(6), {"--usize", "4"},
       {{"o.0", "33221100\n00005544\n"}}},
      {"usize 3 rounds 5 bytes to 6", counting(5), {"--usize", "3"},
       {{"o.0", "221100\n004433\n"}}},
      {"bsize 4 on 8 bytes", counting(8), {"--bsize", "4"},
       {{"o.0", "00\n11\n22\n33\n"}, {"o.1", "44\n55\n66\n77\n"}}},
      {"bsize beyond the data ends with an empty line", counting(16), {"--usize", "4", "--bsize", "100"},
       {{"o.0", "33221100\n77665544\nbbaa9988\nffeeddcc\n\n"}}},
      {"defaults: one byte a line, one file", {0xab, 0x01, 0xff}, {}, {{"o.0", "ab\n01\nff\n"}}},
      {"bsize not a multiple of usize repeats the crossing bytes", counting(8),
       {"--usize", "2", "--bsize", "3"},
       {{"o.0", "1100\n3322\n"}, {"o.1", "4433\n6655\n"}, {"o.2", "7766\n\n"}}},
      {"last file shorter than bsize", counting(5), {"--bsize", "2"},
       {{"o.0", "00\n11\n"}, {"o.1", "22\n33\n"}, {"o.2", "44\n\n"}}},
      {"usize larger than the input", {0x01, 0x02}, {"--usize", "5"}, {{"o.0", "0000000201\n"}}},
      {"abbreviated and attached options", counting(4), {"--u=2", "--b", "2"},
       {{"o.0", "1100\n"}, {"o.1", "3322\n"}}},
      {"empty input writes nothing", {}, {"--usize", "4"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir.file("in"), c.input);
    std::vector<std::string> args = {"--bin2hex", "--input", "in", "--output", "o"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = run_tool(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    std::set<std::string> names = {"in"};
    for (const auto& [name, text] : c.files) {
      names.insert(name);
      // A missing file is read as empty text. No expected text is empty, so the comparison below
      // then fails under that file's name.
      auto bytes = exists(dir.file(name)) ? read_bytes(dir.file(name)) : std::vector<uint8_t>{};
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text) << name;
    }
    EXPECT_EQ(dir.files(), names);
  }
}

TEST(Bin2hex, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after --bin2hex
    std::string line = "";          // the line before the closing one, when the run prints one
  };
  const Case cases[] = {
      {"no input", {"--output", "o"}},
      {"no output", {"--input", "in"}},
      {"input missing", {"--input", "nothere", "--output", "o"}},
      {"usize 0", {"--input", "in", "--output", "o", "--usize", "0"}},
      {"usize negative", {"--input", "in", "--output", "o", "--usize", "-1"}},
      {"usize no number", {"--input", "in", "--output", "o", "--usize", "abc"}},
      {"usize empty", {"--input", "in", "--output", "o", "--usize="}},
      {"usize too large for an int", {"--input", "in", "--output", "o", "--usize", "99999999999"}},
      {"bsize 0", {"--input", "in", "--output", "o", "--bsize", "0"}},
      {"bsize with a suffix", {"--input", "in", "--output", "o", "--bsize", "4k"}},
      {"bad usize on an empty input", {"--input", "empty", "--output", "o", "--usize", "0"}},
      {"output directory missing", {"--input", "in", "--output", "nodir/o"},
       "krv log : error! cannot create [nodir/o.0]: No such file or directory\n"},
      {"output a directory", {"--input", "in", "--output", "in.d"},
       "krv log : error! cannot create [in.d.0]: Not a regular file\n"},
      {"output name too long", {"--input", "in", "--output", std::string(254, 'x')}},
      {"input is a directory", {"--input", ".", "--output", "o"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir.file("in"), counting(8));
    write_bytes(dir.file("empty"), {});
    ASSERT_EQ(mkdir(dir.file("in.d.0").c_str(), 0700), 0);
    std::vector<std::string> args = {"--bin2hex"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_tool(args, dir.path());
    EXPECT_EQ(r.status, 4890 & 0xff);
    if (c.line.empty()) {
      EXPECT_NE(r.out.find(fail_line("bin2hex", 4890)), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, c.line + fail_line("bin2hex", 4890));
    }
    EXPECT_EQ(dir.files(), (std::set<std::string>{"in", "empty", "in.d.0"}));
  }
}

// A unit and block size whose text would exceed 64 times the input plus 1 MiB is refused before
// any file is written; sizes just within the limit still convert.
TEST(Bin2hex, OutputSizeLimit) {
  struct Case {
    const char* name;
    size_t input;
    const char* usize;
    const char* bsize;
    bool refused;
  };
  const Case cases[] = {
      {"huge unit, tiny blocks", 5000, "2147483647", "1", true},
      {"one unit just within the limit", 4, "524415", nullptr, false},
      {"one unit just over the limit", 4, "524416", nullptr, true},
      {"overlapping units repeat the input", 5000, "256", "1", true},
      {"ordinary sizes", 5000, "4", "1024", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir.file("in"), counting(c.input));
    std::vector<std::string> args = {"--bin2hex", "--input", "in", "--output", "o", "--usize", c.usize};
    if (c.bsize) args.insert(args.end(), {"--bsize", c.bsize});
    auto r = krv::test::run_tool_limited(args, dir.path(), 20);
    if (c.refused) {
      EXPECT_EQ(r.status, 4890 & 0xff);
      EXPECT_NE(r.out.find("would write more than"), std::string::npos) << r.out;
      EXPECT_EQ(dir.files(), std::set<std::string>{"in"});
    } else {
      EXPECT_EQ(r.status, 0) << r.out;
    }
  }
}

// A file that cannot be created part-way ends the command; the files written so far stay.
// A failure at a later text file replaces none of them: an earlier file at the first name stays.
TEST(Bin2hex, FailureKeepsEarlierFiles) {
  TempDir dir;
  write_bytes(dir.file("in"), counting(6));
  krv::test::write_text(dir.file("o.0"), "earlier\n");
  run_shell("mkdir o.1", dir.path());
  auto r = run_tool({"--bin2hex", "--input", "in", "--output", "o", "--bsize", "2"}, dir.path());
  EXPECT_EQ(r.status, 4890 & 0xff);
  EXPECT_EQ(r.out, "krv log : error! cannot create [o.1]: Not a regular file\n" + fail_line("bin2hex", 4890));
  EXPECT_EQ(dir.files(), (std::set<std::string>{"in", "o.0", "o.1"}));
  auto text = read_bytes(dir.file("o.0"));
  EXPECT_EQ(std::string(text.begin(), text.end()), "earlier\n");
}

// A text file that would be created over the input (by its name or through a link) ends the
// command before it is opened; the input stays whole.
TEST(Bin2hex, OutputOverTheInputIsRefused) {
  struct Case {
    const char* name;
    const char* input;
    const char* setup;        // shell command run first
    std::set<std::string> left;
    const char* refused;      // the text file refused
  };
  const Case cases[] = {
      {"second file is the input", "o.1", "", {"o.1"}, "o.1"},
      {"first file links to the input", "in", "ln -s in o.0", {"in", "o.0"}, "o.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir.file(c.input), counting(8));
    if (*c.setup) run_shell(c.setup, dir.path());
    auto r = run_tool({"--bin2hex", "--input", c.input, "--output", "o", "--bsize", "4"},
                      dir.path());
    EXPECT_EQ(r.status, 4890 & 0xff);
    EXPECT_EQ(r.out, "krv log : error! cannot create [" + std::string(c.refused) +
                         "]: Is an input of this run\n" + fail_line("bin2hex", 4890));
    EXPECT_EQ(dir.files(), c.left);
    EXPECT_EQ(read_bytes(dir.file(c.input)), counting(8));
  }
}

// od prints little-endian units of 1, 2, 4 and 8 bytes on this host, zero-padding the last one,
// which is what bin2hex writes for those unit sizes.
TEST(Bin2hex, MatchesOd) {
  TempDir dir;
  // 1001 leaves a remainder of 1 for units of 2, 4 and 8 bytes, so each of those sizes has a last
  // unit that needs zeros.
  write_bytes(dir.file("in"), pattern_bytes(1001, 5));
  // The runs share one directory, so each replaces the previous o.0. The texts shrink from 3003 to
  // 2505, 2259 and 2142 bytes, and a tail left from an earlier run would show up as a difference.
  for (int usize : {1, 2, 4, 8}) {
    SCOPED_TRACE(usize);
    auto r = run_tool({"--bin2hex", "--input", "in", "--output", "o", "--usize", std::to_string(usize)},
                      dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    std::string n = std::to_string(usize);
    // The -v option keeps od from folding repeated lines into an asterisk, -An drops the offsets,
    // and a width equal to the unit size puts one unit on a line. tr removes the blanks od prints
    // before each unit.
    auto od = run_shell("od -An -v -tx" + n + " -w" + n + " in | tr -d ' '", dir.path());
    ASSERT_EQ(od.status, 0) << od.err;
    auto text = read_bytes(dir.file("o.0"));
    EXPECT_EQ(std::string(text.begin(), text.end()), od.out);
  }
}

}  // namespace
