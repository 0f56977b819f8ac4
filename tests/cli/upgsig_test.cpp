// "upgsig" and "binsig" through the built binary: the closing line in every case, the size
// checks, the layout of a signed binary (key digest, control block unwrapped with OpenSSL's raw
// public operation, payload decrypted with OpenSSL, upgrade block), and the files left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "image/ctrl_blk.h"
#include "image/upgrade_sig_fixture.h"
#include "support/test_support.h"

using krv::test::fail_line;
using krv::test::le32;
using krv::test::pattern_bytes;
using krv::test::read_bytes;
using krv::test::run_tool;
using krv::test::sha256;
using krv::test::slice;
using krv::test::TempDir;
using krv::test::to_hex;
using krv::test::write_bytes;
using upg_test::Packages;

namespace {

class UpgSigCli : public ::testing::Test {
 protected:
  TempDir dir;
  const Packages& pk = Packages::get();
  krv::test::RunResult run(std::vector<std::string> args) { return run_tool(args, dir.path()); }
  void SetUp() override {
    write_bytes(dir.file("pkg"), pk.bytes("pkg1024"));
    write_bytes(dir.file("img"), pattern_bytes(4096, 1));
  }
};

TEST_F(UpgSigCli, SignThenCheckPass) {
  auto r = run({"--upgsig", "--input", "img", "--krvuserkey", "pkg", "--option", "sig"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "krv log: upgrade signature pass!\n");
  EXPECT_EQ(read_bytes(dir.file("img")).size(), 4096u + 512u);

  r = run({"--upgsig", "--input", "img", "--krvuserkey", "pkg", "--option", "chk"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "krv log: upgrade signature verify pass!\n");
  EXPECT_EQ(dir.files(), (std::set<std::string>{"img", "pkg"}));
}

TEST_F(UpgSigCli, ClosingLineOnEveryFailure) {
  ASSERT_EQ(run({"--upgsig", "--input", "img", "--krvuserkey", "pkg"}).status, 0);
  std::vector<uint8_t> tampered = read_bytes(dir.file("img"));
  tampered[7] ^= 0x80;
  write_bytes(dir.file("tampered"), tampered);
  write_bytes(dir.file("in100"), pattern_bytes(100, 2));

  struct Case {
    std::vector<std::string> args;
    std::string lines;
    int code;
  } cases[] = {
      {{"--input", "in100", "--krvuserkey", "pkg"},
       "krv log: error! Illegal file size [in100] \nkrv log: upgrade signature fail!\n", 8178},
      // The check step never ran, so the line does not say "verify".
      {{"--input", "in100", "--krvuserkey", "pkg", "--option", "chk"},
       "krv log: error! Illegal file size [in100] \nkrv log: upgrade signature fail!\n", 8178},
      {{"--input", "img", "--krvuserkey", "in100", "--option", "chk"},
       "krv log: error! Illegal file size [in100] \nkrv log: upgrade signature fail!\n", 8178},
      {{"--input", "nope", "--krvuserkey", "pkg"},
       "krv log: error! Illegal [input] nope\nkrv log: upgrade signature fail!\n", 8178},
      {{"--input", "img", "--krvuserkey", "nope", "--option", "chk"},
       "krv log: error! Illegal [krvuserkey] nope\nkrv log: upgrade signature fail!\n", 8178},
      {{"--input", "img"}, "krv log: upgrade signature fail!\n", 7953},
      {{"--input", "img", "--option", "chk"}, "krv log: upgrade signature verify fail!\n", 7953},
      {{"--krvuserkey", "pkg", "--option", "chk"}, "krv log: upgrade signature verify fail!\n",
       7910},
      {{"--input", "tampered", "--krvuserkey", "pkg", "--option", "chk"},
       "krv log: IMG corrupt!\nkrv log: upgrade signature verify fail!\n", 8119},
      // Only "chk" checks and only "sig" (or nothing) signs: any other word is refused
      // instead of signing a file its user meant to check.
      {{"--input", "img", "--krvuserkey", "pkg", "--option", "CHK"},
       "krv log: error! Illegal [option] CHK, use chk to check or sig to sign\n"
       "krv log: upgrade signature fail!\n",
       8178},
      {{"--input", "img", "--krvuserkey", "pkg", "--option="},
       "krv log: error! Illegal [option] , use chk to check or sig to sign\n"
       "krv log: upgrade signature fail!\n",
       8178},
      // Signing the key package itself would append a block to it and ruin it.
      {{"--input", "pkg", "--krvuserkey", "./pkg"}, "krv log: upgrade signature fail!\n", 7912},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--upgsig"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.lines);
    auto r = run(args);
    EXPECT_EQ(r.status, c.code & 0xFF);
    EXPECT_EQ(r.out, c.lines + fail_line("upgsig", c.code));
  }
  EXPECT_EQ(read_bytes(dir.file("tampered")), tampered);
  EXPECT_EQ(read_bytes(dir.file("img")).size(), 4096u + 512u);
  EXPECT_EQ(read_bytes(dir.file("pkg")), pk.bytes("pkg1024"));
  EXPECT_EQ(dir.files(), (std::set<std::string>{"img", "pkg", "tampered", "in100"}));
}

// A key package whose root key matrix holds an entry that is not a key digest gives no root-key
// hash: upgsig and efsgen3 fail with 1018 and say which file and why.
TEST_F(UpgSigCli, RootMatrixEntryThatIsNoDigest) {
  std::vector<uint8_t> bad = pk.bytes("pkg1024");
  bad[4680 + 1848 + 16 + 9] = 9;  // root matrix, entry 0: its type
  write_bytes(dir.file("bad.pkg"), bad);
  const std::string line =
      "krv log : error! root key matrix of the keymax package in [bad.pkg]: an entry of its "
      "matrix is not a key digest\n";
  auto r = run({"--upgsig", "--input", "img", "--krvuserkey", "bad.pkg"});
  EXPECT_EQ(r.status, 1018 & 0xff);
  EXPECT_EQ(r.out, line + "krv log: upgrade signature fail!\n" + fail_line("upgsig", 1018));
  r = krv::test::run_tool({"--efsgen3", "--krvuserkey", "bad.pkg", "--output", "e.efuse"}, dir.path(),
                          {{"KRV_EFUSE_KEY", krv::test::data_path("efuse_wrap_2048.txt")}});
  EXPECT_EQ(r.status, 1018 & 0xff);
  EXPECT_EQ(r.out, line + fail_line("efsgen3", 1018));
  EXPECT_EQ(dir.files(), (std::set<std::string>{"img", "pkg", "bad.pkg"}));
}

// The check opens the file for update like the signer does: a file that cannot be opened so
// fails with 8063 even when its block is sound. A running program is such a file for every user,
// root included; trailing bytes do not keep a copy of sleep from running.
TEST_F(UpgSigCli, CheckNeedsTheFileOpenForUpdate) {
  std::vector<uint8_t> prog = read_bytes("/bin/sleep");
  ASSERT_FALSE(prog.empty());
  prog.resize((prog.size() + 15) / 16 * 16, 0);
  write_bytes(dir.file("prog"), prog);
  ASSERT_EQ(run({"--upgsig", "--input", "prog", "--krvuserkey", "pkg"}).status, 0);
  ASSERT_EQ(chmod(dir.file("prog").c_str(), 0755), 0);

  const std::string path = dir.file("prog");
  struct stat want;
  ASSERT_EQ(stat(path.c_str(), &want), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(path.c_str(), "prog", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait until the child runs the copy (its executable is then the same file).
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  bool running = false;
  for (int i = 0; i < 200 && !running; ++i) {
    struct stat got;
    running = stat(exe.c_str(), &got) == 0 && got.st_dev == want.st_dev &&
              got.st_ino == want.st_ino;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto busy = run({"--upgsig", "--input", "prog", "--krvuserkey", "pkg", "--option", "chk"});
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(running);
  EXPECT_EQ(busy.status, 8063 & 0xFF);
  EXPECT_EQ(busy.out, "krv log: upgrade signature verify fail!\n" + fail_line("upgsig", 8063));

  auto idle = run({"--upgsig", "--input", "prog", "--krvuserkey", "pkg", "--option", "chk"});
  EXPECT_EQ(idle.status, 0);
  EXPECT_EQ(idle.out, "krv log: upgrade signature verify pass!\n");
}

TEST_F(UpgSigCli, BinSigLayout) {
  write_bytes(dir.file("pkg2048"), pk.bytes("pkg2048"));
  const std::vector<uint8_t> bin = pattern_bytes(1000, 6);
  write_bytes(dir.file("fw.bin"), bin);
  auto r = run({"--binsig", "--input", "fw.bin", "--krvuserkey", "pkg2048", "--type", "any"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dir.files(), (std::set<std::string>{"img", "pkg", "pkg2048", "fw.bin",
                                                "fw.bin.encrypt"}));
  const std::vector<uint8_t> out = read_bytes(dir.file("fw.bin.encrypt"));
  ASSERT_EQ(out.size(), 32u + 1536u + 512u);

  // The key digest: SHA-256 of n as 128 words (zero-filled) and e.
  stage_test::PubKey key = stage_test::read_pub_key(dir.file("pkg2048"));
  std::vector<uint8_t> pub = key.n_le;
  pub.resize(512, 0);
  for (int i = 0; i < 4; ++i) pub.push_back(static_cast<uint8_t>(key.e >> (8 * i)));
  EXPECT_EQ(slice(out, 0, 32), sha256(pub));

  // The wrapped control block unwraps with the package's public key.
  std::vector<uint8_t> block;
  for (size_t off = 32; off < 32 + 512; off += 256) {
    std::vector<uint8_t> p =
        upg_test::openssl_raw_public(dir.path(), dir.file("pkg2048"), slice(out, off, 256));
    block.insert(block.end(), p.begin(), p.end());
  }
  ASSERT_EQ(block.size(), 512u);
  EXPECT_EQ(krv_ctrl_blk_check(block), 0);
  EXPECT_EQ(le32(block, ctrl_blk::kPayloadLen), 1024u);

  // The payload, stored with its first 512 encrypted bytes moved to the end, decrypts to the
  // binary, zero-padded to 1024 bytes.
  std::vector<uint8_t> payload = slice(out, 32 + 512 + 512, 512);
  std::vector<uint8_t> rest = slice(out, 32 + 512, 512);
  payload.insert(payload.end(), rest.begin(), rest.end());
  write_bytes(dir.file("payload"), payload);
  auto d = krv::test::run_shell("openssl enc -d -aes-256-cbc -nopad -K " +
                                    to_hex(slice(block, ctrl_blk::kAesKey, 32)) + " -iv " +
                                    to_hex(slice(block, ctrl_blk::kAesIv, 16)) +
                                    " -in payload -out plain",
                                dir.path());
  ASSERT_EQ(d.status, 0) << d.err;
  std::vector<uint8_t> plain = read_bytes(dir.file("plain"));
  ASSERT_EQ(plain.size(), 1024u);
  EXPECT_EQ(slice(plain, 0, 1000), bin);
  EXPECT_EQ(slice(plain, 1000, 24), std::vector<uint8_t>(24, 0));

  r = run({"--upgsig", "--input", "fw.bin.encrypt", "--krvuserkey", "pkg2048", "--option", "chk"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "krv log: upgrade signature verify pass!\n");
  std::vector<uint8_t> upg = upg_test::recover_block(dir.path(), dir.file("pkg2048"), out);
  EXPECT_EQ(slice(upg, 0x10, 32), sha256(slice(out, 0, 32 + 1536)));
}

// A binary that begins with an ExtHdr signs into a stage file led by the header's 80-byte head;
// the output still begins with the key digest and holds the control-block file after it.
TEST_F(UpgSigCli, BinSigOfABinaryWithExtHdr) {
  write_bytes(dir.file("pkg2048"), pk.bytes("pkg2048"));
  std::vector<uint8_t> bin = pattern_bytes(4608, 9);
  const uint8_t magic[] = {0x65, 0x87, 0x34, 0x12};
  std::copy(std::begin(magic), std::end(magic), bin.begin());
  write_bytes(dir.file("ext.bin"), bin);
  write_bytes(dir.file("plain.bin"), pattern_bytes(1000, 6));
  for (const char* name : {"ext.bin", "plain.bin"}) {
    auto r = run({"--binsig", "--input", name, "--krvuserkey", "pkg2048"});
    ASSERT_EQ(r.status, 0) << name << r.out;
  }
  const std::vector<uint8_t> ext = read_bytes(dir.file("ext.bin.encrypt"));
  const std::vector<uint8_t> plain = read_bytes(dir.file("plain.bin.encrypt"));
  // The ExtHdr goes into the control block; the 4096 bytes after it are the payload.
  ASSERT_EQ(ext.size(), 32u + 512u + 4096u + 512u);
  EXPECT_EQ(slice(ext, 0, 32), slice(plain, 0, 32));
  std::vector<uint8_t> block;
  for (size_t off = 32; off < 32 + 512; off += 256) {
    std::vector<uint8_t> p =
        upg_test::openssl_raw_public(dir.path(), dir.file("pkg2048"), slice(ext, off, 256));
    block.insert(block.end(), p.begin(), p.end());
  }
  ASSERT_EQ(block.size(), 512u);
  EXPECT_EQ(krv_ctrl_blk_check(block), 0);
  EXPECT_EQ(le32(block, ctrl_blk::kPayloadLen), 4096u);
  auto r = run({"--upgsig", "--input", "ext.bin.encrypt", "--krvuserkey", "pkg2048", "--option", "chk"});
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(UpgSigCli, BinSigFailuresLeaveNoTemporaries) {
  write_bytes(dir.file("fw.bin"), pattern_bytes(1000, 6));
  write_bytes(dir.file("keyfile"), pk.bytes("keyfile"));
  write_bytes(dir.file("zero.pkg"), std::vector<uint8_t>(6976, 0));
  ASSERT_EQ(run({"--bl3enc", "--input", "fw.bin", "--output", "cb"}).status, 0);
  const std::set<std::string> inputs{"img", "pkg", "fw.bin", "keyfile", "zero.pkg", "cb"};
  const std::string why = "krv log : why here krv_bin_sig Ln=13505\n";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string lines;
    int code;
    const char* output;  // an earlier file at the output path, which stays byte for byte
    size_t output_size;
  } cases[] = {
      {"no key package", {"--input", "fw.bin"}, "krv log: error! Illegal key [(null)]\n", 13425,
       nullptr, 0},
      {"missing key package", {"--input", "fw.bin", "--krvuserkey", "nope"},
       "krv log: error! Illegal key [nope]\n", 13425, nullptr, 0},
      {"no input", {"--krvuserkey", "pkg"}, "krv log: error! Illegal [input] (null)\n", 13425,
       nullptr, 0},
      {"missing input", {"--input", "nope", "--krvuserkey", "pkg"},
       "krv log: error! Illegal [input] nope\n", 13425, nullptr, 0},
      {"output over the key package",
       {"--input", "fw.bin", "--krvuserkey", "pkg", "--output", "pkg"},
       "krv log: error! Illegal [output] pkg\n", 13425, nullptr, 0},
      {"output over the binary", {"--input", "fw.bin", "--krvuserkey", "pkg", "--output", "fw.bin"},
       "krv log: error! Illegal [output] fw.bin\n", 13425, nullptr, 0},
      {"key that does not load", {"--input", "fw.bin", "--krvuserkey", "zero.pkg"}, why, 13425,
       nullptr, 0},
      // An input that already is a control-block file is not encrypted again: nothing to sign.
      {"control-block file as input", {"--input", "cb", "--krvuserkey", "pkg"}, why, 13425,
       nullptr, 0},
      // A key file signs the stage but is no key package: the upgrade block fails last, and the
      // earlier output stays.
      {"key file, not a package", {"--input", "fw.bin", "--krvuserkey", "keyfile", "--output", "o"},
       "krv log : upg fail with Ln=7964\n", 7964, "o", 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--binsig"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::vector<uint8_t> earlier = pattern_bytes(c.output_size, 8);
    if (c.output) write_bytes(dir.file(c.output), earlier);
    auto r = run(args);
    EXPECT_EQ(r.status, c.code & 0xFF);
    EXPECT_EQ(r.out, c.lines + fail_line("binsig", c.code));
    std::set<std::string> expected = inputs;
    if (c.output) {
      expected.insert(c.output);
      EXPECT_EQ(read_bytes(dir.file(c.output)), earlier);
    }
    EXPECT_EQ(dir.files(), expected);
    if (c.output) std::remove(dir.file(c.output).c_str());
  }
  EXPECT_EQ(read_bytes(dir.file("pkg")), pk.bytes("pkg1024"));
  EXPECT_EQ(read_bytes(dir.file("fw.bin")), pattern_bytes(1000, 6));
}

// A FIFO named as the file to sign, the key package or the binsig output is refused before it is
// opened: the run never blocks and leaves no temporary.
TEST_F(UpgSigCli, FifosAreRefused) {
  ASSERT_TRUE(krv::test::make_special_file(dir.file("fifo"), false));
  const std::set<std::string> before = dir.files();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string lines;
    int code;
  } cases[] = {
      {"upgsig file", {"--upgsig", "--input", "fifo", "--krvuserkey", "pkg"},
       "krv log: upgrade signature fail!\n", 7910},
      {"upgsig key package", {"--upgsig", "--input", "img", "--krvuserkey", "fifo"},
       "krv log: upgrade signature fail!\n", 7953},
      {"binsig output", {"--binsig", "--input", "img", "--krvuserkey", "pkg", "--output", "fifo"},
       "krv log: error! Illegal [output] fifo\n", 13425},
      {"binsig key package", {"--binsig", "--input", "img", "--krvuserkey", "fifo"},
       "krv log: error! Illegal key [fifo]\n", 13425},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = krv::test::run_tool_limited(c.args, dir.path());
    EXPECT_EQ(r.status, c.code & 0xFF);
    EXPECT_EQ(r.out, c.lines + fail_line(c.args[0].substr(2), c.code));
    EXPECT_EQ(dir.files(), before);
  }
}

}  // namespace
