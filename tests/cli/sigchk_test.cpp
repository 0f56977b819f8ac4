// Runs of the built binary for "sigchk" on the images the tool itself writes: every image of
// "bootsig3" and every signed image of "bootmk3" passes against the eFuse file "efsgen3" makes
// for it, and images or eFuse files that do not belong together fail at the right step.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

using krv::test::data_path;
using krv::test::pattern_bytes;
using krv::test::read_bytes;
using krv::test::run_tool;
using krv::test::TempDir;
using krv::test::write_bytes;

namespace {

using Bytes = std::vector<uint8_t>;

// The variable carries the path of the wrapping key file, not the key itself. The eFuse file must
// be made and checked under the same path: a file that "efsgen3" wraps under another key fails
// "sigchk" with 2148, which the mismatch test brings about by passing its own path here.
std::map<std::string, std::string> wrap_env(const std::string& key = data_path("efuse_wrap_2048.txt")) {
  return {{"KRV_EFUSE_KEY", key}};
}

// The tool prints its own path in the failure line, so the expected text is built from
// tool_path(). The line carries the full code, while an exit status keeps just the low eight bits.
std::string fail_line(int code) {
  return krv::test::tool_path() + " sigchk fail[" + std::to_string(code) + "]!\n";
}

// The lines of a passing v3 check, `bits` the signing key's size, BL32 when the image has one.
std::string pass_log(int bits, bool bl32) {
  const std::string r = "krv log : R-" + std::to_string(bits) + " check pass!\n";
  // A label has no newline of its own: the result that follows ends the line, so a failing stage
  // shows its label followed by the fail text. For 1024 bits without BL32 the log ends in "BL31
  // krv log : R-1024 check pass!" and "BL33 krv log : R-1024 check pass!", with no BL32 line
  // between them.
  std::string log = "krv log : BL2 check=0 entry=0xff0\n\nFIP HDR " + r + "BL30 " + r + "BL31 " + r;
  if (bl32) log += "BL32 " + r;
  return log + "BL33 " + r;
}

// Key packages of 1024-, 2048- and 4096-bit user keys under one root matrix, another package
// under another root matrix, their eFuse files, and the unsigned images "bootsig3" signs.
class SigchkCli : public testing::Test {
 protected:
  // The commands form a chain in one directory, each group reading what earlier ones wrote:
  // keymax, key packages, eFuse files, stages, then boot images. Their order must stay. The ASSERT
  // inside run() returns from run() alone, so after a failed command the later ones still run and
  // may report follow-on failures.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string d = data_path("");
    // The three user keys named here are the ones kPackages binds below, so a key size added to
    // kPackages has to be entered in this matrix as well. The signing key is one of the four root
    // keys.
    run({"--keysig3", "--rkey1", d + "root1.k2a", "--rkey2", d + "root2.k2a", "--rkey3", d + "root3.k2a",
         "--rkey4", d + "root4.k2a", "--ukey1", d + "user1.k2a", "--ukey2", d + "rsa1024.k1a", "--ukey3",
         d + "rsa4096.k4a", "--skey", d + "root2.k2a", "--output", "keymax.bin"});
    // The packages differ in the user key alone. They share keymax.bin and the AES key file, which
    // is why a single keymax.efuse can later serve plain images of all three key sizes.
    for (const auto& [pkg, key] : kPackages)
      run({"--keybnd3", "--ukey", d + key, "--rootkeymax", "keymax.bin", "--aeskey", d + "user1.aes",
           "--output", pkg});
    run({"--keysig3", "--rkey1", d + "root3.k2a", "--ukey1", d + "user2.k2a", "--skey", d + "root3.k2a",
         "--output", "keymax2.bin"});
    run({"--keybnd3", "--ukey", d + "user2.k2a", "--rootkeymax", "keymax2.bin", "--aeskey", d + "user2.aes",
         "--output", "other.pkg"});
    // eFuse files: from each key package (with its AES key), from the keymax package alone.
    for (const auto& [pkg, key] : kPackages) run({"--efsgen3", "--krvuserkey", pkg, "--output", pkg + ".efuse"});
    // Without a key package there is no AES key to put in, so this file fits images signed without
    // "--aeskey enable". Encrypted images need the eFuse file made from their own package.
    run({"--efsgen3", "--rootkeymax", "keymax.bin", "--output", "keymax.efuse"});
    run({"--efsgen3", "--krvuserkey", "other.pkg", "--output", "other.efuse"});

    // Stages and DDR firmware of the unsigned images.
    write_bytes(file("bl2.bin"), pattern_bytes(40000, 2));
    write_bytes(file("bl30.bin"), pattern_bytes(3000, 30));
    write_bytes(file("usb.bin"), pattern_bytes(20000, 5));
    // s[3] is the last digit of the name, so the pattern argument is 49, 50 or 51 and the three
    // stages get different arguments although their lengths are equal.
    for (const char* s : {"bl31", "bl32", "bl33"}) write_bytes(file(std::string(s) + ".bin"), pattern_bytes(7000, s[3]));
    // The firmware is a 0x60-byte head followed by 0x1234 bytes of payload, 0x1294 bytes together.
    Bytes ddr(0x60, 0);
    Bytes payload = pattern_bytes(0x1234, 9);
    ddr.insert(ddr.end(), payload.begin(), payload.end());
    std::memcpy(ddr.data() + 0x20, "@DFM", 4);
    std::memcpy(ddr.data() + 0x34, "KRV0", 4);
    // The digest covers everything from 0x20 to the end, 0x1274 bytes here, and is stored in the
    // 32 bytes before that range. Both markers lie inside the range, so they have to be written
    // before the digest is taken.
    Bytes digest = krv::test::sha256(ddr.data() + 0x20, ddr.size() - 0x20);
    std::memcpy(ddr.data(), digest.data(), 32);
    write_bytes(file("ddr.bin"), ddr);
    run({"--bl2sig3", "--input", "bl2.bin", "--output", "bl2.pkg"});
    run({"--bl30sig", "--input", "bl30.bin", "--output", "bl30.pkg"});
    // BL30 passes through two commands: "bl30sig" first gives it its own form, and "bl3sig3" then
    // wraps that result. BL31 to BL33 go straight into "bl3sig3". No key is given in any of these
    // runs, so the stages stay unsigned until "bootsig3" signs the whole image.
    run({"--bl3sig3", "--input", "bl30.pkg", "--type", "bl30", "--output", "bl30.v3"});
    for (const char* s : {"bl31", "bl32", "bl33"})
      run({"--bl3sig3", "--input", std::string(s) + ".bin", "--type", s, "--output", std::string(s) + ".v3"});
    run({"--bootmk3", "--bl2", "bl2.pkg", "--bl30", "bl30.v3", "--bl31", "bl31.v3", "--bl32", "bl32.v3", "--bl33",
         "bl33.v3", "--ddrfw0", "ddr.bin", "--bl2usb", "usb.bin", "--output", "full.img"});
    // This image leaves out the DDR firmware and the USB stage along with BL32, so it also covers
    // an image without those optional parts. Its expected log is pass_log with bl32 false.
    run({"--bootmk3", "--bl2", "bl2.pkg", "--bl30", "bl30.v3", "--bl31", "bl31.v3", "--bl33", "bl33.v3",
         "--output", "no32.img"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static void run(const std::vector<std::string>& args) {
    auto r = run_tool(args, dir_->path(), wrap_env());
    // A failing run prints args[2] to tell similar commands apart, so callers must pass at least
    // three arguments.
    ASSERT_EQ(r.status, 0) << args[0] << " " << args[2] << "\n" << r.out << r.err;
  }
  static std::string file(const std::string& name) { return dir_->file(name); }

  // sigchk in a fresh directory holding only copies of the image and the eFuse file.
  struct Check {
    krv::test::RunResult r;
    std::set<std::string> left;
  };
  static Check sigchk(const Bytes& image, const std::string& efuse, const std::string& level = "v3") {
    TempDir t;
    write_bytes(t.file("u.img"), image);
    write_bytes(t.file("e.efuse"), read_bytes(file(efuse)));
    std::vector<std::string> args{"--sigchk", "--efuse", "e.efuse", "--uboot", "u.img"};
    // An empty level leaves the option out altogether instead of passing an empty value.
    if (!level.empty()) args.insert(args.end(), {"--level", level});
    // The elements of a braced list are evaluated from left to right, so the tool has finished
    // before the directory is listed. The listing therefore shows what the run left behind; with
    // the two swapped it would show just the inputs.
    Check c{run_tool(args, t.path(), wrap_env()), t.files()};
    // The check must not change its inputs, so both files are compared byte for byte after the
    // run, whether it passed or failed.
    EXPECT_EQ(read_bytes(t.file("u.img")), image);
    EXPECT_EQ(read_bytes(t.file("e.efuse")), read_bytes(file(efuse)));
    return c;
  }

  static inline const std::vector<std::pair<std::string, std::string>> kPackages = {
      {"k1024.pkg", "rsa1024.k1a"}, {"k2048.pkg", "user1.k2a"}, {"k4096.pkg", "rsa4096.k4a"}};
  static inline TempDir* dir_ = nullptr;
  // The listing is compared for equality, so a temporary file left by the tool fails the test just
  // as a missing input would.
  const std::set<std::string> kLeft{"u.img", "e.efuse"};
};

TEST_F(SigchkCli, EveryBootsig3ImagePassesAgainstItsEfuseFile) {
  for (const auto& [pkg, key] : kPackages) {
    // The size is derived from the package name, and any unknown name counts as 4096. A package
    // added to kPackages needs its own branch here, or the expected log names the wrong size.
    const int bits = pkg == "k1024.pkg" ? 1024 : pkg == "k2048.pkg" ? 2048 : 4096;
    for (bool enable : {true, false}) {
      for (const char* input : {"full.img", "no32.img"}) {
        SCOPED_TRACE(pkg + (enable ? " enable " : " ") + input);
        std::vector<std::string> args{"--bootsig3", "--input", input, "--krvuserkey", pkg, "--output", "s.img"};
        if (enable) args.insert(args.end(), {"--aeskey", "enable"});
        run(args);
        // s.img has the same name in all twelve rounds, so it is read right after the run that
        // wrote it.
        const Bytes signed_image = read_bytes(file("s.img"));
        // The eFuse file must match the way the image was signed: an encrypted image needs the one
        // with the AES key, a plain image the one made from keymax alone. The next test but one
        // shows that a plain image fails against the file with the AES key.
        Check c = sigchk(signed_image, enable ? pkg + ".efuse" : "keymax.efuse");
        EXPECT_EQ(c.r.status, 0) << c.r.out;
        EXPECT_EQ(c.r.out, pass_log(bits, std::string(input) == "full.img"));
        EXPECT_EQ(c.left, kLeft);
      }
    }
  }
}

TEST_F(SigchkCli, SignedBootmk3ImagePassesAgainstItsEfuseFile) {
  // BL2 and BL30 are signed first and encrypted afterwards, and BL30 is then wrapped by "bl3sig3".
  // The outputs use the suffixes sig, enc and s3, so the unsigned stages from the set-up keep
  // their contents for other tests.
  run({"--bl2sig3", "--input", "bl2.bin", "--krvuserkey", "k2048.pkg", "--output", "bl2.sig"});
  run({"--bl2enc", "--input", "bl2.sig", "--aeskey", "k2048.pkg", "--output", "bl2.enc"});
  run({"--bl30sig", "--input", "bl30.bin", "--krvuserkey", "k2048.pkg", "--output", "bl30.sig"});
  run({"--bl30enc", "--input", "bl30.sig", "--aeskey", "k2048.pkg", "--output", "bl30.enc"});
  run({"--bl3sig3", "--input", "bl30.enc", "--type", "bl30", "--krvuserkey", "k2048.pkg", "--output", "bl30.s3"});
  for (const char* s : {"bl31", "bl32", "bl33"})
    run({"--bl3sig3", "--input", std::string(s) + ".bin", "--type", s, "--krvuserkey", "k2048.pkg", "--output",
         std::string(s) + ".s3"});
  run({"--bootmk3", "--bl2", "bl2.enc", "--bl30", "bl30.s3", "--bl31", "bl31.s3", "--bl32", "bl32.s3", "--bl33",
       "bl33.s3", "--ddrfw0", "ddr.bin", "--userkey", "k2048.pkg", "--output", "m.img"});
  // BL2 and BL30 were encrypted with the package's AES key, so the eFuse file made from that
  // package is the one that fits.
  Check c = sigchk(read_bytes(file("m.img")), "k2048.pkg.efuse");
  EXPECT_EQ(c.r.status, 0) << c.r.out;
  EXPECT_EQ(c.r.out, pass_log(2048, true));
  EXPECT_EQ(c.left, kLeft);
}

TEST_F(SigchkCli, ImageAndEfuseFileThatDoNotBelongTogetherFail) {
  run({"--bootsig3", "--input", "full.img", "--krvuserkey", "k2048.pkg", "--aeskey", "enable", "--output", "e.img"});
  run({"--bootsig3", "--input", "full.img", "--krvuserkey", "k2048.pkg", "--output", "p.img"});
  const Bytes enc = read_bytes(file("e.img")), plain = read_bytes(file("p.img"));
  // The first two pairs differ in the root matrix. The third has the right keys, but its eFuse
  // file also holds an AES key while the image is plain. All three must stop with the same code
  // before any log line is printed.
  for (auto [image, efuse] : {std::pair{&enc, "other.efuse"}, {&plain, "other.efuse"}, {&plain, "k2048.pkg.efuse"}}) {
    SCOPED_TRACE(efuse);
    Check c = sigchk(*image, efuse);
    // 20836 and the unwrap failure 2148 below both leave 100 in the low eight bits, so the exit
    // status cannot tell them apart. The printed failure line does.
    EXPECT_EQ(c.r.status, 20836 & 0xff);
    EXPECT_EQ(c.r.out, fail_line(20836));
    EXPECT_EQ(c.left, kLeft);
  }

  // An eFuse file wrapped with another wrapping key fails in the unwrap and leaves no ".raw".
  TempDir t;
  auto g = run_tool({"--rsagen", "--keylen", "2048", "--exp", "0x1374B", "--ned", "w.ned", "--nex", "w.nex", "--nxd",
                     "w.nxd", "--txt", "w.txt", "--aes", "w.aes"},
                    t.path());
  ASSERT_EQ(g.status, 0) << g.out;
  // The package is the same as for the encrypted image; just the wrapping key differs. The failure
  // below is thus due to the wrapping and not to keys that do not match the image.
  g = run_tool({"--efsgen3", "--krvuserkey", file("k2048.pkg"), "--output", "bad.efuse"}, t.path(),
               wrap_env(t.file("w.txt")));
  ASSERT_EQ(g.status, 0) << g.out;
  // The generated key files are removed so that the last listing can be compared with exactly the
  // two inputs of "sigchk".
  for (const char* f : {"w.ned", "w.ned.pem", "w.nex", "w.nxd", "w.txt", "w.aes"}) std::remove(t.file(f).c_str());
  write_bytes(t.file("u.img"), enc);
  auto r = run_tool({"--sigchk", "--efuse", "bad.efuse", "--uboot", "u.img", "--level", "v3"}, t.path(), wrap_env());
  EXPECT_EQ(r.status, 2148 & 0xff) << r.out;
  EXPECT_EQ(r.out, fail_line(2148));
  EXPECT_EQ(t.files(), (std::set<std::string>{"bad.efuse", "u.img"}));
}

TEST_F(SigchkCli, TamperedStageFailsTheCommandAfterEveryStageLine) {
  run({"--bootsig3", "--input", "full.img", "--krvuserkey", "k2048.pkg", "--aeskey", "enable", "--output", "t.img"});
  Bytes img = read_bytes(file("t.img"));
  // The last stage, BL33, ends where the 512-byte upgrade signature begins.
  img[img.size() - 512 - 100] ^= 0x01;
  Check c = sigchk(img, "k2048.pkg.efuse");
  EXPECT_EQ(c.r.status, 14333 & 0xff);
  const std::string r = "krv log : R-2048 check pass!\n";
  // The stages before BL33 keep their pass lines, and the code follows after the BL33 line has
  // been completed with the fail text. 14333 leaves 253 as exit status.
  EXPECT_EQ(c.r.out, "krv log : BL2 check=0 entry=0xff0\n\nFIP HDR " + r + "BL30 " + r + "BL31 " + r + "BL32 " + r +
                         "BL33 krv log : R-2048 check fail!\n" + fail_line(14333));
}

TEST_F(SigchkCli, OptionEdgeCases) {
  run({"--bootsig3", "--input", "full.img", "--krvuserkey", "k2048.pkg", "--output", "o.img"});
  const Bytes img = read_bytes(file("o.img"));
  TempDir t;
  write_bytes(t.file("u.img"), img);
  write_bytes(t.file("e.efuse"), read_bytes(file("keymax.efuse")));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {"no efuse", {"--uboot", "u.img", "--level", "v3"}, 21001, "krv log : illegal file (null)\n"},
      {"no uboot", {"--efuse", "e.efuse"}, 21001, "krv log : illegal file (null)\n"},
      {"missing efuse", {"--efuse", "nothere", "--uboot", "u.img"}, 21001, "krv log : illegal file nothere\n"},
      // Only "v3" selects the v3 check: the v2 header check cannot unwrap a v3 header.
      {"V3", {"--efuse", "e.efuse", "--uboot", "u.img", "--level", "V3"}, 2148,
       "krv log : BL2 check=0 entry=0xff0\n\nFIP HDR krv log : R2048 check fail with ERR = 2148\n"},
  };
  // The cases share one directory, so the listing after each run also shows that the earlier cases
  // left nothing there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--sigchk"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_tool(args, t.path(), wrap_env());
    EXPECT_EQ(r.status, c.code & 0xff);
    EXPECT_EQ(r.out, c.out + fail_line(c.code));
    EXPECT_EQ(t.files(), kLeft);
  }
}

}  // namespace
