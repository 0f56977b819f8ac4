// Runs of the built binary for "sigchk" on the images the tool itself writes: every image of
// "bootsig3" and every signed image of "bootmk3" passes against the eFuse file "efsgen3" makes
// for it, and images or eFuse files that do not belong together fail at the right step.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "support/sig_forgery.h"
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

std::string fail_line(int code) { return krv::test::fail_line("sigchk", code); }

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
// under another root matrix, their eFuse files, and the unsigned images "bootsig3" signs (with
// three DDR firmware files, one of each kind, and a USB BL2). For the forgeries: a fresh outside
// key X in a keymax package of its own, and a second keymax package of a fresh user key under the
// same root keys; both packages carry the genuine packages' AES key.
class SigchkCli : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string d = data_path("");
    run({"--keysig3", "--rkey1", d + "root1.k2a", "--rkey2", d + "root2.k2a", "--rkey3", d + "root3.k2a",
         "--rkey4", d + "root4.k2a", "--ukey1", d + "user1.k2a", "--ukey2", d + "rsa1024.k1a", "--ukey3",
         d + "rsa4096.k4a", "--skey", d + "root2.k2a", "--output", "keymax.bin"});
    for (const auto& [pkg, key] : kPackages)
      run({"--keybnd3", "--ukey", d + key, "--rootkeymax", "keymax.bin", "--aeskey", d + "user1.aes",
           "--output", pkg});
    run({"--keysig3", "--rkey1", d + "root3.k2a", "--ukey1", d + "user2.k2a", "--skey", d + "root3.k2a",
         "--output", "keymax2.bin"});
    run({"--keybnd3", "--ukey", d + "user2.k2a", "--rootkeymax", "keymax2.bin", "--aeskey", d + "user2.aes",
         "--output", "other.pkg"});
    // eFuse files: from each key package (with its AES key), from the keymax package alone.
    for (const auto& [pkg, key] : kPackages) run({"--efsgen3", "--krvuserkey", pkg, "--output", pkg + ".efuse"});
    run({"--efsgen3", "--rootkeymax", "keymax.bin", "--output", "keymax.efuse"});
    run({"--efsgen3", "--krvuserkey", "other.pkg", "--output", "other.efuse"});
    for (const auto& args : krv::test::forger_key_commands(d + "root2.k2a")) run(args);

    // Stages and DDR firmware of the unsigned images.
    write_bytes(file("bl2.bin"), pattern_bytes(40000, 2));
    write_bytes(file("bl30.bin"), pattern_bytes(3000, 30));
    write_bytes(file("usb.bin"), pattern_bytes(20000, 5));
    for (const char* s : {"bl31", "bl32", "bl33"}) write_bytes(file(std::string(s) + ".bin"), pattern_bytes(7000, s[3]));
    write_bytes(file("ddr.bin"), krv::test::ddr_fw_file("KRV0", 0x1234, 9));
    write_bytes(file("ddr_eaea.bin"), krv::test::ddr_fw_file("eaea", 0x800, 10));
    write_bytes(file("ddr_other.bin"), krv::test::ddr_fw_file("ABCD", 0x500, 11));
    run({"--bl2sig3", "--input", "bl2.bin", "--output", "bl2.pkg"});
    run({"--bl30sig", "--input", "bl30.bin", "--output", "bl30.pkg"});
    run({"--bl3sig3", "--input", "bl30.pkg", "--type", "bl30", "--output", "bl30.v3"});
    for (const char* s : {"bl31", "bl32", "bl33"})
      run({"--bl3sig3", "--input", std::string(s) + ".bin", "--type", s, "--output", std::string(s) + ".v3"});
    const std::vector<std::string> ddr = {"--ddrfw0", "ddr.bin", "--ddrfw1", "ddr_eaea.bin", "--ddrfw2",
                                          "ddr_other.bin", "--bl2usb", "usb.bin"};
    std::vector<std::string> full{"--bootmk3", "--bl2", "bl2.pkg", "--bl30", "bl30.v3", "--bl31", "bl31.v3",
                                  "--bl32", "bl32.v3", "--bl33", "bl33.v3", "--output", "full.img"};
    full.insert(full.end(), ddr.begin(), ddr.end());
    run(full);
    std::vector<std::string> no32{"--bootmk3", "--bl2", "bl2.pkg", "--bl30", "bl30.v3", "--bl31", "bl31.v3",
                                  "--bl33", "bl33.v3", "--output", "no32.img"};
    no32.insert(no32.end(), ddr.begin(), ddr.end());
    run(no32);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static void run(const std::vector<std::string>& args) {
    auto r = run_tool(args, dir_->path(), wrap_env());
    ASSERT_EQ(r.status, 0) << args[0] << " " << args[2] << "\n" << r.out << r.err;
  }
  static std::string file(const std::string& name) { return dir_->file(name); }

  // full.img signed by bootsig3 with `pkg`, with "enable" when asked.
  static Bytes bootsig3(const std::string& pkg, bool enable) {
    std::vector<std::string> args{"--bootsig3", "--input", "full.img", "--krvuserkey", pkg, "--output", "s.img"};
    if (enable) args.insert(args.end(), {"--aeskey", "enable"});
    run(args);
    return read_bytes(file("s.img"));
  }
  // The AES key of the genuine packages (their last 32 bytes), which the forger is given.
  static Bytes aes_key() { return read_bytes(data_path("user1.aes")); }
  static std::string efuse_for(bool enable) { return enable ? "k2048.pkg.efuse" : "keymax.efuse"; }

  // The image offset and size of ToC entry i of a v3 image (its header decrypted when `enable`).
  static std::pair<size_t, size_t> toc_entry(const Bytes& image, size_t i, bool enable) {
    const Bytes hdr = krv::test::plain_fip_header_v3(image, enable ? aes_key() : Bytes{});
    return {0x10000 + krv::load_le64(hdr, 0x20 + 40 * i + 0x10), krv::load_le64(hdr, 0x20 + 40 * i + 0x18)};
  }
  // `image` with the bytes of its BL30 replaced by `bl30`, which must be as long.
  static Bytes with_bl30(Bytes image, const Bytes& bl30, bool enable) {
    auto [at, size] = toc_entry(image, 0, enable);
    EXPECT_EQ(bl30.size(), size);
    if (bl30.size() == size) std::copy(bl30.begin(), bl30.end(), image.begin() + static_cast<long>(at));
    return image;
  }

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
  run({"--bl2sig3", "--input", "bl2.bin", "--krvuserkey", "k2048.pkg", "--output", "bl2.sig"});
  run({"--bl2enc", "--input", "bl2.sig", "--aeskey", "k2048.pkg", "--output", "bl2.enc"});
  run({"--bl30sig", "--input", "bl30.bin", "--krvuserkey", "k2048.pkg", "--output", "bl30.sig"});
  run({"--bl30enc", "--input", "bl30.sig", "--aeskey", "k2048.pkg", "--output", "bl30.enc"});
  run({"--bl3sig3", "--input", "bl30.enc", "--type", "bl30", "--krvuserkey", "k2048.pkg", "--output", "bl30.s3"});
  for (const char* s : {"bl31", "bl32", "bl33"})
    run({"--bl3sig3", "--input", std::string(s) + ".bin", "--type", s, "--krvuserkey", "k2048.pkg", "--output",
         std::string(s) + ".s3"});
  run({"--bootmk3", "--bl2", "bl2.enc", "--bl30", "bl30.s3", "--bl31", "bl31.s3", "--bl32", "bl32.s3", "--bl33",
       "bl33.s3", "--ddrfw0", "ddr.bin", "--ddrfw1", "ddr_eaea.bin", "--ddrfw2", "ddr_other.bin", "--userkey",
       "k2048.pkg", "--output", "m.img"});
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

// An attacker's BL2: signed by an outside key X with X's own keymax package, whose payload offset
// names X's matrices while the genuine root matrix lies unused at 0x738; X's key at 0xb70 and
// the header signed again with X (and, with "enable", both encrypted with the package's AES key).
// The root-key hash is taken from the matrices the chain verifies, so it is X's and fails.
TEST_F(SigchkCli, OutsideKeyBl2WithTheGenuineRootMatrixLeftAt0x738Fails) {
  run({"--bl2sig3", "--input", "bl2.bin", "--krvuserkey", "x.pkg", "--output", "xbl2.sig"});
  const Bytes x_bl2 = read_bytes(file("xbl2.sig"));
  for (bool enable : {false, true}) {
    SCOPED_TRACE(enable ? "enable" : "plain");
    Bytes img = bootsig3("k2048.pkg", enable);
    Bytes genuine(img.begin(), img.begin() + 0x10000);
    if (enable) krv::test::aes_zero_iv(aes_key(), genuine, false);
    Bytes forged = krv::test::forge_outside_key_chain(x_bl2, genuine, file("x.k1a"));
    ASSERT_EQ(forged.size(), 0x10000u);
    if (enable) krv::test::aes_zero_iv(aes_key(), forged, true);
    std::copy(forged.begin(), forged.end(), img.begin());
    krv::test::resign_fip_header_v3(img, file("x.k1a"), enable ? aes_key() : Bytes{});
    Check c = sigchk(img, efuse_for(enable));
    EXPECT_EQ(c.r.status, 20836 & 0xff);
    EXPECT_EQ(c.r.out, fail_line(20836));
    EXPECT_EQ(c.left, kLeft);
  }
}

// BL30s that do not belong to the image: of an outside key X with the genuine matrices left at
// 0x738, of a second keymax package under the same root keys (from its bootsig3 image and as
// bl30sig output), and of another user key of the image's own keymax package.
TEST_F(SigchkCli, Bl30ThatIsNotOfTheBl2sChainFails) {
  const std::string bl30_fail = "BL30 krv log : ";
  for (bool enable : {false, true}) {
    const Bytes img = bootsig3("k2048.pkg", enable);
    auto [at, size] = toc_entry(img, 0, enable);
    // The genuine matrices, as the image's own signed BL30 file carries them at 0x738.
    run({"--bl30sig", "--input", "bl30.bin", "--krvuserkey", "k2048.pkg", "--output", "g.sig"});
    const Bytes genuine = read_bytes(file("g.sig"));

    // bl30sig (and bl30enc with "enable") output of a package.
    auto bl30sig = [&](const std::string& pkg, const Bytes* forge_from) {
      run({"--bl30sig", "--input", "bl30.bin", "--krvuserkey", pkg, "--output", "f.sig"});
      if (forge_from)
        write_bytes(file("f.sig"), krv::test::forge_outside_key_chain(read_bytes(file("f.sig")), *forge_from,
                                                                       file("x.k1a")));
      if (!enable) return read_bytes(file("f.sig"));
      run({"--bl30enc", "--input", "f.sig", "--aeskey", pkg, "--output", "f.enc"});
      return read_bytes(file("f.enc"));
    };
    const Bytes other_image = bootsig3("y.pkg", enable);
    const Bytes k1024_image = bootsig3("k1024.pkg", enable);
    struct Case {
      const char* name;
      Bytes bl30;
      int code;
      const char* line;
    };
    const Case cases[] = {
        {"outside key X", bl30sig("x.pkg", &genuine), 20836, "BL30 keymax root key hash differs from the eFuse's"},
        {"same roots, from its image", Bytes(other_image.begin() + static_cast<long>(at),
                                             other_image.begin() + static_cast<long>(at + size)),
         21021, "BL30 keymax package carries another user key matrix than the BL2's"},
        {"same roots, bl30sig output", bl30sig("y.pkg", nullptr), 21021,
         "BL30 keymax package carries another user key matrix than the BL2's"},
        {"same keymax, another user key", Bytes(k1024_image.begin() + static_cast<long>(at),
                                                k1024_image.begin() + static_cast<long>(at + size)),
         21022, "BL30 is signed by another key than the BL2"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (enable ? " enable" : ""));
      Check r = sigchk(with_bl30(img, c.bl30, enable), efuse_for(enable));
      EXPECT_EQ(r.r.status, c.code & 0xff);
      const std::string ok = "krv log : R-2048 check pass!\n";
      EXPECT_EQ(r.r.out, "krv log : BL2 check=0 entry=0xff0\n\nFIP HDR " + ok + bl30_fail + c.line +
                             "\nkrv log : R-2048 check fail!\nBL31 " + ok + "BL32 " + ok + "BL33 " + ok +
                             fail_line(c.code));
      EXPECT_EQ(r.left, kLeft);
    }
  }
}

// One changed byte in each DDR blob (KRV0, eaea, other), stored plain or encrypted with
// "enable": after every stage line, one line names the entry, and the check fails.
TEST_F(SigchkCli, ChangedByteInEachDdrBlobFails) {
  for (bool enable : {false, true}) {
    const Bytes img = bootsig3("k2048.pkg", enable);
    const Bytes hdr = krv::test::plain_fip_header_v3(img, enable ? aes_key() : Bytes{});
    ASSERT_EQ(krv::load_le16(hdr, 0x1794), 3);
    for (size_t n = 0; n < 3; ++n) {
      SCOPED_TRACE(std::to_string(n) + (enable ? " enable" : ""));
      const uint32_t offset = krv::load_le32(hdr, 0x17A0 + 64 * n + 0x08);
      const uint32_t length = krv::load_le32(hdr, 0x17A0 + 64 * n + 0x0C);
      for (uint32_t at : {0u, length / 2, length - 1}) {
        Bytes bad = img;
        bad[0x10000 + offset + at] ^= 0x01;
        Check c = sigchk(bad, efuse_for(enable));
        EXPECT_EQ(c.r.status, 21024 & 0xff);
        char line[160];
        std::snprintf(line, sizeof line,
                      "krv log : DDR entry %zu (offset 0x%x, length 0x%x): the SHA-256 of its blob differs from "
                      "the entry's\n",
                      n, offset, length);
        EXPECT_EQ(c.r.out, pass_log(2048, true) + line + fail_line(21024));
        EXPECT_EQ(c.left, kLeft);
      }
    }
  }
}

// The eFuse pattern is unwrapped in memory: eight runs side by side on one eFuse file all pass
// and leave nothing behind.
TEST_F(SigchkCli, ParallelRunsOnOneEfuseFileAllPass) {
  TempDir t, logs;
  write_bytes(t.file("u.img"), bootsig3("k2048.pkg", true));
  write_bytes(t.file("e.efuse"), read_bytes(file("k2048.pkg.efuse")));
  std::string cmd = "export KRV_EFUSE_KEY='" + data_path("efuse_wrap_2048.txt") + "'; for i in 1 2 3 4 5 6 7 8; do (";
  cmd += "'";
  cmd += krv::test::tool_path() + "' --sigchk --efuse e.efuse --uboot u.img --level v3 >'" + logs.path() +
         "'/out$i; echo $? >'" + logs.path() + "'/rc$i) & done; wait";
  ASSERT_EQ(krv::test::run_shell(cmd, t.path()).status, 0);
  for (int i = 1; i <= 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(krv::test::read_text(logs.file("rc" + std::to_string(i))), "0\n");
    EXPECT_EQ(krv::test::read_text(logs.file("out" + std::to_string(i))), pass_log(2048, true));
  }
  EXPECT_EQ(t.files(), kLeft);
}

}  // namespace
