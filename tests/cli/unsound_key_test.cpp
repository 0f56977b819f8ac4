// Signing with a key whose parts do not belong together (a changed byte of D, N or E in a key
// package, a public-key-only file as the signing key): every signer checks each signature with
// the public half of the same key and fails with its signing code and one line naming the key,
// instead of reporting success for a signature nothing verifies.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "image/upgrade_sig_fixture.h"
#include "support/test_support.h"

using krv::test::data_path;
using krv::test::pattern_bytes;
using krv::test::read_bytes;
using krv::test::run_tool;
using krv::test::TempDir;
using krv::test::tool_path;
using krv::test::write_bytes;

namespace {

TEST(UnsoundKey, EverySignerRefusesASignatureThatDoesNotVerify) {
  const std::vector<uint8_t> pkg = upg_test::Packages::get().bytes("pkg1024");
  struct Broken {
    const char* name;
    size_t off;  // the byte flipped in the package's key file: slot 0 N, slot 1 E, slot 2 D
  };
  const Broken broken[] = {{"D", 2 * 552 + 10}, {"N", 5}, {"E", 552}};
  struct Command {
    std::vector<std::string> args;  // "KEY" stands for the broken package
    int code;
    const char* output;  // must not exist after the run; nullptr: not checked
  };
  const Command commands[] = {
      {{"--bl2sig3", "--input", "stage", "--krvuserkey", "KEY", "--output", "out"}, 16981, nullptr},
      {{"--bl30sig", "--input", "stage", "--krvuserkey", "KEY", "--output", "out"}, 17929, nullptr},
      {{"--bl3sig3", "--input", "stage", "--krvuserkey", "KEY", "--type", "bl31", "--output", "out"},
       -0x4380, "out"},
      {{"--binsig", "--input", "stage", "--krvuserkey", "KEY", "--output", "out"}, 13425, "out"},
      {{"--upgsig", "--input", "img", "--krvuserkey", "KEY"}, 8083, nullptr},
  };
  for (const Broken& b : broken) {
    for (const Command& c : commands) {
      SCOPED_TRACE(std::string(b.name) + " changed: " + c.args[0]);
      TempDir dir;
      std::vector<uint8_t> bad = pkg;
      bad[b.off] ^= 0x02;
      write_bytes(dir.file("bad.pkg"), bad);
      write_bytes(dir.file("stage"), pattern_bytes(4096, 3));
      write_bytes(dir.file("img"), pattern_bytes(4096, 4));
      std::vector<std::string> args = c.args;
      for (std::string& a : args)
        if (a == "KEY") a = "bad.pkg";
      auto r = run_tool(args, dir.path());
      EXPECT_EQ(r.status, c.code & 0xff) << r.out;
      EXPECT_NE(r.out.find("krv log : key [bad.pkg] does not produce a valid signature\n"),
                std::string::npos)
          << r.out;
      if (c.output) {
        EXPECT_FALSE(krv::test::exists(dir.file(c.output)));
      }
      EXPECT_EQ(read_bytes(dir.file("img")), pattern_bytes(4096, 4));
    }
  }
}

// The image builders sign their headers with the package too: bootmk3 (firmware-image-package
// header) and imgsig (Android header page), each from inputs made with the sound package.
TEST(UnsoundKey, ImageHeadersAreNotSignedWithABrokenKey) {
  TempDir dir;
  const std::vector<uint8_t> pkg = upg_test::Packages::get().bytes("pkg1024");
  std::vector<uint8_t> bad = pkg;
  bad[2 * 552 + 10] ^= 0x02;  // a byte of D
  write_bytes(dir.file("good.pkg"), pkg);
  write_bytes(dir.file("bad.pkg"), bad);
  write_bytes(dir.file("stage"), pattern_bytes(4096, 3));
  write_bytes(dir.file("kernel"), pattern_bytes(3000, 5));
  write_bytes(dir.file("ramdisk"), pattern_bytes(1000, 6));
  ASSERT_EQ(run_tool({"--bl2sig3", "--input", "stage", "--krvuserkey", "good.pkg", "--output", "bl2"},
                     dir.path()).status, 0);
  ASSERT_EQ(run_tool({"--bl3sig3", "--input", "stage", "--krvuserkey", "good.pkg", "--type", "bl31",
                      "--output", "bl31"}, dir.path()).status, 0);
  ASSERT_EQ(krv::test::run_shell("mkbootimg --kernel kernel --ramdisk ramdisk --pagesize 2048 -o boot.img",
                                 dir.path()).status, 0);
  const std::set<std::string> inputs = dir.files();
  const std::string line = "krv log : key [bad.pkg] does not produce a valid signature\n";

  auto r = run_tool({"--bootmk3", "--bl2", "bl2", "--bl31", "bl31", "--userkey", "bad.pkg", "--output",
                     "u-boot"}, dir.path());
  EXPECT_EQ(r.status, -0x4380 & 0xff);
  EXPECT_EQ(r.out, line + tool_path() + " bootmk3 fail[-17280]!\n");
  r = run_tool({"--imgsig", "--input", "boot.img", "--krvuserkey", "bad.pkg", "--output", "boot.sec"},
               dir.path());
  EXPECT_EQ(r.status, 13083 & 0xff);
  EXPECT_TRUE(r.out.ends_with(line + tool_path() + " imgsig fail[13083]!\n")) << r.out;
  EXPECT_EQ(dir.files(), inputs);
}

// A public-key-only file (N and E, filler where D stands) given as the signing key.
TEST(UnsoundKey, PublicKeyFileAsSigningKey) {
  TempDir dir;
  write_bytes(dir.file("stage"), pattern_bytes(4096, 3));
  write_bytes(dir.file("pub.k1e"), read_bytes(data_path("rsa1024.k1e")));
  auto r = run_tool({"--bl3sig3", "--input", "stage", "--userkey", "pub.k1e", "--type", "bl31",
                     "--output", "out"},
                    dir.path());
  EXPECT_EQ(r.status, -0x4380 & 0xff);
  EXPECT_EQ(r.out, "krv log : key [pub.k1e] does not produce a valid signature\n" + tool_path() +
                       " bl3sig3 fail[-17280]!\n");
  EXPECT_EQ(dir.files(), (std::set<std::string>{"stage", "pub.k1e"}));
}

}  // namespace
