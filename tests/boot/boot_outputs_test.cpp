// The outputs of "bootmk3", "bootmk" and "bootsig3" as one set: the image, its upgrade signature
// and its derived files are all replaced by one run or none is. A derived file that cannot be
// made fails the run and leaves an earlier build whole; runs side by side onto one output each
// leave a whole, consistent set.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "boot/boot_fixture.h"
#include "boot_sig_fixture.h"
#include "support/test_support.h"

namespace {

using krv::test::read_bytes;
using krv::test::RunResult;
using krv::test::run_tool;
using krv::test::SpecialFileCase;
using krv::test::SpecialKind;
using krv::test::TempDir;
using krv::test::write_bytes;
using Files = std::map<std::string, std::vector<uint8_t>>;

const char* const kDerived[] = {".usb.bl2", ".usb.tpl", ".sd.bin"};

// One command's runs: the files of a folder after an earlier successful build of `out`, and the
// command line of a rebuild (which makes a different image from the same folder).
struct Rebuild {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  Files files;
};

// Reads every file of the folder.
Files files_of(const TempDir& d) {
  Files f;
  for (const std::string& n : d.files()) f[n] = read_bytes(d.file(n));
  return f;
}

std::vector<Rebuild> rebuilds() {
  std::vector<Rebuild> all;
  for (const char* cmd : {"--bootmk3", "--bootmk"}) {
    TempDir d;
    write_bytes(d.file("bl2"), krv::test::pattern_bytes(0x10000, 61));
    write_bytes(d.file("bl31"), boot_test::make_stage(0x490 + 0x2000, false, 62).bytes);
    RunResult r = run_tool({cmd, "--bl2", "bl2", "--bl31", "bl31", "--output", "img"}, d.path());
    EXPECT_EQ(r.status, 0) << r.out;
    all.push_back({cmd + 2, {cmd, "--bl2", "bl2", "--output", "img"}, "img", files_of(d)});
  }
  TempDir d;
  write_bytes(d.file("img"), read_bytes(boot_sig_test::unsigned_images().no32));
  write_bytes(d.file("user.pkg"), read_bytes(krv::test::stage_keys().pkg));
  const std::vector<std::string> args = {"--bootsig3", "--input", "img", "--krvuserkey", "user.pkg", "--output", "out"};
  RunResult r = run_tool(args, d.path());
  EXPECT_EQ(r.status, 0) << r.out;
  all.push_back({"bootsig3", args, "out", files_of(d)});
  return all;
}

// A FIFO, a directory or a link to /dev/full at any derived name: the run fails at once with
// 10172 and a line naming that file; the image and the other derived files stay the earlier
// build's, and nothing else is left behind.
TEST(BootOutputs, ADerivedFileThatCannotBeMadeFailsTheRun) {
  std::vector<SpecialFileCase> cases;
  Files files;
  for (const Rebuild& b : rebuilds()) {
    for (const char* suffix : kDerived) {
      const std::string name = b.out + suffix;
      const std::string line = "krv log : derived file " + name + " cannot be made!\n";
      for (SpecialKind kind : {SpecialKind::kFifo, SpecialKind::kDir, SpecialKind::kLinkToFull})
        cases.push_back({b.name, b.args, name, kind, 10172, line});
    }
    files.insert(b.files.begin(), b.files.end());
  }
  krv::test::expect_special_files_refused(cases, files);
}

// A file-size limit between the image's length and that of its SD-card image: the run fails,
// naming the SD-card image, and the earlier build is left whole. (The shell counts the limit in
// 512-byte blocks.)
TEST(BootOutputs, ASizeLimitLeavesTheEarlierBuildWhole) {
  for (const Rebuild& b : rebuilds()) {
    SCOPED_TRACE(b.name);
    TempDir d;
    for (const auto& [name, bytes] : b.files) write_bytes(d.file(name), bytes);
    // bootmk3 and bootmk rebuild an image of 0x14000 bytes; bootsig3's is as long as before.
    const size_t image = b.out == "img" ? 0x14000 : b.files.at(b.out).size() - 512;
    const size_t blocks = (image + 511) / 512;
    ASSERT_LT(blocks * 512, image + 512);
    std::string line = "ulimit -f " + std::to_string(blocks) + "; '" + krv::test::tool_path() + "'";
    for (const std::string& a : b.args) line += " " + a;
    RunResult r = krv::test::run_shell(line, d.path());
    EXPECT_EQ(r.status, 10172 & 0xFF) << r.out;
    EXPECT_NE(r.out.find("krv log : derived file " + b.out + ".sd.bin cannot be made!\n"), std::string::npos) << r.out;
    EXPECT_EQ(files_of(d), b.files);
  }
}

// What a finished set must hold: one upgrade signature (checked by the tool), and derived files
// that match the image without it.
void expect_whole_set(const TempDir& d, const std::string& out, const std::string& pkg, size_t built) {
  const std::vector<uint8_t> img = read_bytes(d.file(out));
  ASSERT_EQ(img.size(), built + 512);
  const std::vector<uint8_t> head(img.begin(), img.begin() + static_cast<long>(built));
  EXPECT_EQ(read_bytes(d.file(out + ".usb.bl2")), krv::test::slice(head, 0, 0x10000));
  EXPECT_EQ(read_bytes(d.file(out + ".usb.tpl")), krv::test::slice(head, 0x10000, built - 0x10000));
  const std::vector<uint8_t> sd = read_bytes(d.file(out + ".sd.bin"));
  ASSERT_EQ(sd.size(), built + 512);
  EXPECT_EQ(krv::test::slice(sd, 512, built), head);
  RunResult chk = run_tool({"--upgsig", "--input", out, "--krvuserkey", pkg, "--option", "chk"}, d.path());
  EXPECT_EQ(chk.status, 0) << chk.out;
}

// "o<i>.img", built by appending: g++ 12 at -O3 warns (-Wrestrict) about a literal put in front
// of a temporary string.
std::string numbered_output(int i) {
  std::string out = "o";
  out += std::to_string(i);
  out += ".img";
  return out;
}

// Eight runs at once onto one output, round after round: each run succeeds and the set left is
// that of one run, with one upgrade signature. Runs onto outputs of their own all succeed too.
TEST(BootOutputs, ParallelRunsOntoOneOutput) {
  TempDir d;
  const std::string pkg = "user.pkg";
  write_bytes(d.file(pkg), read_bytes(krv::test::stage_keys().pkg));
  write_bytes(d.file("img"), read_bytes(boot_sig_test::unsigned_images().no32));
  write_bytes(d.file("bl2"), krv::test::pattern_bytes(0x10000, 63));
  write_bytes(d.file("bl31"), boot_test::make_stage(0x490 + 0x3000, false, 64).bytes);
  struct Command {
    const char* name;
    std::string args;
  };
  const Command commands[] = {
      {"bootsig3", "--bootsig3 --input img --krvuserkey user.pkg --output"},
      {"signed bootmk3", "--bootmk3 --bl2 bl2 --bl31 bl31 --userkey user.pkg --output"},
  };
  const std::string tool = "'" + krv::test::tool_path() + "' ";
  for (const Command& c : commands) {
    SCOPED_TRACE(c.name);
    // The image's length before its upgrade signature, from a run of its own.
    ASSERT_EQ(krv::test::run_shell(tool + c.args + " o.img", d.path()).status, 0);
    const size_t built = read_bytes(d.file("o.img")).size() - 512;
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      TempDir logs;
      // Round 3: each run onto its own output.
      const bool own = round == 3;
      std::string line;
      for (int i = 0; i < 8; ++i) {
        const std::string out = own ? numbered_output(i) : "o.img";
        line += "(" + tool + c.args + " " + out + " > '" + logs.file(std::to_string(i)) + "'; echo $? >> '" +
                logs.file("rc") + "') & ";
      }
      RunResult r = krv::test::run_shell(line + "wait", d.path());
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(krv::test::read_text(logs.file("rc")), "0\n0\n0\n0\n0\n0\n0\n0\n");
      for (int i = 0; i < (own ? 8 : 1); ++i) {
        SCOPED_TRACE(i);
        expect_whole_set(d, own ? numbered_output(i) : "o.img", pkg, built);
      }
    }
    std::set<std::string> want = {"img", "user.pkg", "bl2", "bl31"};
    for (const std::string out : {"o.img", "o0.img", "o1.img", "o2.img", "o3.img", "o4.img", "o5.img", "o6.img",
                                  "o7.img"}) {
      want.insert(out);
      for (const char* s : kDerived) want.insert(out + s);
    }
    EXPECT_EQ(d.files(), want);
  }
}

}  // namespace
