// The file rules through the binary: every command that writes a file, made to fail after its
// output was opened, leaves the file that stood at the output path byte for byte; a FIFO,
// directory or device given where a command reads or writes a regular file ends the run at once.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using krv::test::data_path;
using krv::test::pattern_bytes;
using krv::test::read_bytes;
using krv::test::run_shell;
using krv::test::run_tool;
using krv::test::TempDir;
using krv::test::tool_path;
using krv::test::write_bytes;

// A keymax package and a key package made once with the tool itself, and a wrapped eFuse file.
class FileRules : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    const std::string d = data_path("");
    const std::vector<std::vector<std::string>> runs = {
        {"--keysig3", "--rkey1", d + "root1.k2a", "--ukey1", d + "user1.k2a", "--skey", d + "root1.k2a", "--output",
         "keymax.bin"},
        {"--keybnd3", "--ukey", d + "user1.k2a", "--rootkeymax", "keymax.bin", "--aeskey", d + "user1.aes",
         "--output", "user1.pkg"},
    };
    for (const auto& args : runs) {
      auto r = run_tool(args, keys_->path());
      ASSERT_EQ(r.status, 0) << args[0] << "\n" << r.out;
    }
    write_bytes(keys_->file("p512"), pattern_bytes(512, 40));
    auto r = run_tool({"--efsproc", "--input", "p512", "--output", "wrapped"}, keys_->path(),
                      {{"KRV_EFUSE_KEY", data_path("efuse_wrap_2048.txt")}});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static std::string key(const std::string& name) { return keys_->file(name); }
  static TempDir* keys_;
};

TempDir* FileRules::keys_ = nullptr;

TEST_F(FileRules, FailureAfterTheOutputWasOpenedKeepsTheEarlierFile) {
  const std::string pkg = key("user1.pkg"), aes = data_path("user1.aes"), root = data_path("root1.k2a"),
                    user = data_path("user1.k2a");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int limit_blocks;                // 512-byte blocks a file may take
    const char* output = "out";      // the earlier file that must stay
  };
  const Case cases[] = {
      {"rsagen", {"--rsagen", "--keylen", "1024", "--ned", "out", "--nex", "e", "--nxd", "x", "--txt", "t"}, 0},
      // The key matrices fit the temporary; the package does not fit the output.
      {"keysig", {"--keysig", "--rkey1", root, "--ukey1", user, "--skey", root, "--output", "out"}, 1},
      {"keysig3", {"--keysig3", "--rkey1", root, "--ukey1", user, "--skey", root, "--output", "out"}, 1},
      {"keybnd", {"--keybnd", "--ukey", user, "--rootkeymax", key("keymax.bin"), "--output", "out"}, 0},
      {"keybnd3", {"--keybnd3", "--ukey", user, "--rootkeymax", key("keymax.bin"), "--output", "out"}, 0},
      {"binsig", {"--binsig", "--input", "in", "--krvuserkey", pkg, "--output", "out"}, 0},
      // The block appended in place does not fit: the file is cut back to its old size.
      {"upgsig", {"--upgsig", "--input", "out", "--krvuserkey", pkg}, 2},
      {"mkpsd", {"--mkpsd", "--password", "0123456789abcdef", "--option", "jtag", "--output", "out"}, 0},
      {"mkcusid", {"--mkcusid", "--customerid", "0x1234", "--output", "out"}, 0},
      {"bl2sig", {"--bl2sig", "--input", "in", "--krvuserkey", pkg, "--output", "out"}, 0},
      {"bl2sig3", {"--bl2sig3", "--input", "in", "--krvuserkey", pkg, "--output", "out"}, 0},
      {"bl30sig", {"--bl30sig", "--input", "in", "--krvuserkey", pkg, "--output", "out"}, 0},
      {"bl40sig", {"--bl40sig", "--input", "in", "--output", "out"}, 0},
      {"bl2enc", {"--bl2enc", "--input", "in", "--aeskey", aes, "--output", "out"}, 0},
      {"bl2enc3", {"--bl2enc3", "--input", "in", "--aeskey", aes, "--output", "out"}, 0},
      {"bl30enc", {"--bl30enc", "--input", "in", "--aeskey", aes, "--output", "out"}, 0},
      {"bl40enc", {"--bl40enc", "--input", "in", "--aeskey", pkg, "--output", "out"}, 0},
      {"bl3enc", {"--bl3enc", "--input", "in", "--compress", "lz4", "--output", "out"}, 0},
      {"bl3sig", {"--bl3sig", "--input", "in", "--userkey", pkg, "--type", "bl31", "--output", "out"}, 0},
      {"bl3sig3", {"--bl3sig3", "--input", "in", "--output", "out"}, 0},
      {"efsgen", {"--efsgen", "--krvuserkey", pkg, "--output", "out"}, 0},
      {"efsgen3", {"--efsgen3", "--krvuserkey", pkg, "--output", "out", "--debug", "enable"}, 0},
      {"efsproc wrap", {"--efsproc", "--input", key("p512"), "--output", "out"}, 0},
      {"efsproc unwrap", {"--efsproc", "--input", key("wrapped"), "--option", "decrypt", "--output", "out"}, 0},
      {"bin2hex", {"--bin2hex", "--input", "in", "--output", "out", "--bsize", "100000"}, 0, "out.0"},
  };
  const std::vector<uint8_t> stage = pattern_bytes(65536, 41);  // a whole BL2 encryption span
  const std::vector<uint8_t> earlier = pattern_bytes(1024, 42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string command = "KRV_EFUSE_KEY='" + data_path("efuse_wrap_2048.txt") + "'; export KRV_EFUSE_KEY; '" +
                          tool_path() + "'";
    for (const std::string& a : c.args) command += " '" + a + "'";
    command += " >/dev/null; echo rc=$?";
    // Without the limit the same run succeeds: the limited one fails in its writes.
    {
      TempDir dir;
      write_bytes(dir.file("in"), stage);
      write_bytes(dir.file(c.output), earlier);
      EXPECT_EQ(run_shell(command, dir.path()).out, "rc=0\n");
    }
    TempDir dir;
    write_bytes(dir.file("in"), stage);
    write_bytes(dir.file(c.output), earlier);
    const std::set<std::string> before = dir.files();
    auto r = run_shell("ulimit -f " + std::to_string(c.limit_blocks) + "; " + command, dir.path());
    EXPECT_NE(r.out, "rc=0\n");
    EXPECT_EQ(read_bytes(dir.file(c.output)), earlier);
    EXPECT_EQ(dir.files(), before);
    EXPECT_EQ(read_bytes(dir.file("in")), stage);
  }
}

// Inputs and outputs that used to block the run until a writer or reader came.
TEST_F(FileRules, SpecialFilesReturnAtOnce) {
  using krv::test::SpecialKind;
  const std::string root = data_path("root1.k2a"), user = data_path("user1.k2a"), kmx = key("keymax.bin");
  krv::test::expect_special_files_refused(
      {
          {"rsacheck PEM key", {"--rsacheck", "--pemkey", "sp"}, "sp", SpecialKind::kFifo, -1},
          {"keysig3 root key", {"--keysig3", "--rkey1", "sp", "--ukey1", user, "--skey", root, "--output", "o"},
           "sp", SpecialKind::kFifo, 5948},
          {"keysig3 output", {"--keysig3", "--rkey1", root, "--ukey1", user, "--skey", root, "--output", "sp"},
           "sp", SpecialKind::kFifo, -1},
          {"keybnd3 root keymax", {"--keybnd3", "--ukey", user, "--rootkeymax", "sp", "--output", "o"}, "sp",
           SpecialKind::kFifo, 6546},
          {"keybnd3 output", {"--keybnd3", "--ukey", user, "--rootkeymax", kmx, "--output", "sp"}, "sp",
           SpecialKind::kFifo, 6546},
          {"sha image", {"--sha", "sp"}, "sp", SpecialKind::kFifo, -1},
          {"sha directory", {"--sha", "sp"}, "sp", SpecialKind::kDir, -1},
          {"bin2hex input", {"--bin2hex", "--input", "sp", "--output", "o"}, "sp", SpecialKind::kFifo, 4890},
          {"rsagen output", {"--rsagen", "--keylen", "1024", "--ned", "sp", "--nex", "e", "--nxd", "x", "--txt", "t"},
           "sp", SpecialKind::kFifo, 14383},
          {"rsagen device as output",
           {"--rsagen", "--keylen", "1024", "--ned", "k", "--nex", "sp", "--nxd", "x", "--txt", "t"}, "sp",
           SpecialKind::kDevice, 14383},
          {"mkpsd output", {"--mkpsd", "--password", "0123456789abcdef", "--option", "jtag", "--output", "sp"}, "sp",
           SpecialKind::kFifo, 8539},
          {"mkcusid output", {"--mkcusid", "--customerid", "0x1234", "--output", "sp"}, "sp", SpecialKind::kFifo,
           8659},
      },
      {{"in", pattern_bytes(100, 43)}});
}

}  // namespace
