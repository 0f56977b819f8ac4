// "keybnd" and "keybnd3" through the built binary: the package layout, where its AES key comes
// from, the default output name, and failures that leave no output behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "keys/test_keys.h"
#include "support/test_support.h"

using namespace krv::test;

namespace {

// Root key A, user key B, unlisted key C, the keymax package "kmx" of A and B, a 32-byte AES key.
void setup(const TempDir& dir) {
  write_bytes(dir.file("A"), test_key(1024, 'A').file);
  write_bytes(dir.file("B"), test_key(1024, 'B').file);
  write_bytes(dir.file("C"), test_key(1024, 'C').file);
  auto r = run_tool({"--keysig3", "--rkey1", "A", "--ukey1", "B", "--skey", "A", "--output", "kmx"},
                    dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  write_bytes(dir.file("aes"), pattern_bytes(32, 3));
}

// "B-kmx-XX-YY.key" with two upper-case hexadecimal bytes.
bool is_tagged_name(const std::string& name) {
  const std::string pattern = "B-kmx-HH-HH.key";
  if (name.size() != pattern.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    bool hex = (name[i] >= '0' && name[i] <= '9') || (name[i] >= 'A' && name[i] <= 'F');
    if (pattern[i] == 'H' ? !hex : name[i] != pattern[i]) return false;
  }
  return true;
}

const std::set<std::string> kInputs = {"A", "B", "C", "kmx", "aes"};

std::set<std::string> plus(std::set<std::string> s, const std::string& name) {
  s.insert(name);
  return s;
}

TEST(KeyBnd, PackageLayout) {
  for (const char* cmd : {"--keybnd", "--keybnd3"}) {
    SCOPED_TRACE(cmd);
    TempDir dir;
    setup(dir);
    auto r =
        run_tool({cmd, "--ukey", "B", "--rootkeymax", "kmx", "--aeskey", "aes", "--output", "pkg"},
                 dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.files(), plus(kInputs, "pkg"));
    auto pkg = read_bytes(dir.file("pkg"));
    ASSERT_EQ(pkg.size(), 6976u);
    EXPECT_EQ(slice(pkg, 0, 4680), read_bytes(dir.file("B")));
    EXPECT_EQ(slice(pkg, 4680, 2264), read_bytes(dir.file("kmx")));
    EXPECT_EQ(slice(pkg, 6944, 32), read_bytes(dir.file("aes")));
    EXPECT_EQ(file_mode(dir.file("pkg")), 0600u);
  }
}

TEST(KeyBnd, AesKeyFromPackageOrDrawn) {
  TempDir dir;
  setup(dir);
  ASSERT_EQ(run_tool({"--keybnd", "--ukey", "B", "--rootkeymax", "kmx", "--aeskey", "aes",
                      "--output", "first"},
                     dir.path())
                .status,
            0);

  // A key package as --aeskey: its own AES key goes into the new package.
  auto r = run_tool(
      {"--keybnd", "--ukey", "B", "--rootkeymax", "kmx", "--aeskey", "first", "--output", "second"},
      dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(slice(read_bytes(dir.file("second")), 6944, 32), read_bytes(dir.file("aes")));

  // A missing --aeskey file: a drawn key, and the default name still ends with the path as typed.
  r = run_tool({"--keybnd", "--ukey", "B", "--rootkeymax", "kmx", "--aeskey", "nofile"},
               dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  auto drawn = read_bytes(dir.file("B-kmx-nofile.key"));
  ASSERT_EQ(drawn.size(), 6976u);
  EXPECT_NE(slice(drawn, 6944, 32), read_bytes(dir.file("aes")));
  EXPECT_NE(slice(drawn, 6944, 32), std::vector<uint8_t>(32, 0));

  // Neither --output nor --aeskey: a tag of two upper-case hex bytes in the name.
  TempDir dir2;
  setup(dir2);
  r = run_tool({"--keybnd3", "--ukey", "B", "--rootkeymax", "kmx"}, dir2.path());
  ASSERT_EQ(r.status, 0) << r.out;
  auto files = dir2.files();
  for (const auto& f : kInputs) files.erase(f);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(is_tagged_name(*files.begin())) << *files.begin();
  EXPECT_EQ(read_bytes(dir2.file(*files.begin())).size(), 6976u);
}

TEST(KeyBnd, FailuresLeaveNoOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the command word
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"aes key of 31 bytes",
       {"--ukey", "B", "--rootkeymax", "kmx", "--aeskey", "aes31", "--output", "out"},
       6546,
       "krv log: error! v3 [aeskey] aes31 is 31 bytes, not a 32-byte AES key or a 6976-byte key "
       "package\n"},
      {"aes key of 33 bytes",
       {"--ukey", "B", "--rootkeymax", "kmx", "--aeskey", "aes33", "--output", "out"},
       6546,
       "krv log: error! v3 [aeskey] aes33 is 33 bytes, not a 32-byte AES key or a 6976-byte key "
       "package\n"},
      {"user key not listed",
       {"--ukey", "C", "--rootkeymax", "kmx", "--output", "out"},
       6546,
       "krv log: error! v3 key [C] is not a user key of keymax [kmx]\n"},
      {"root key as user key",
       {"--ukey", "A", "--rootkeymax", "kmx", "--output", "out"},
       6546,
       "krv log: error! v3 key [A] is not a user key of keymax [kmx]\n"},
      {"keymax is no keymax",
       {"--ukey", "B", "--rootkeymax", "aes", "--output", "out"},
       6546,
       "krv log: error! v3 [rootkeymax] aes is 32 bytes, not a 2264-byte keymax package\n"},
      // A key package holds the listed user key, but a package made of it would be 9272 bytes.
      {"key package as user key",
       {"--ukey", "pkg", "--rootkeymax", "kmx", "--output", "out"},
       6546,
       "krv log: error! v3 [ukey] pkg is 6976 bytes, not a 4680-byte binary key file\n"},
      // The key matrices alone pass the key check but leave no keymax package to bind.
      {"matrix pair as keymax",
       {"--ukey", "B", "--rootkeymax", "pair", "--output", "out"},
       6546,
       "krv log: error! v3 [rootkeymax] pair is 416 bytes, not a 2264-byte keymax package\n"},
      {"rootkeymax missing",
       {"--ukey", "B", "--rootkeymax", "nokmx", "--output", "out"},
       6518,
       "krv log: error! v3 Illegal input rootkeymax\n"},
      {"rootkeymax absent",
       {"--ukey", "B", "--output", "out"},
       6518,
       "krv log: error! v3 Illegal input rootkeymax\n"},
      {"both missing", {"--output", "out"}, 6518, "krv log: error! v3 Illegal input ukey\n"},
      {"output in a missing directory",
       {"--ukey", "B", "--rootkeymax", "kmx", "--output", "nodir/out"},
       6546,
       "krv log: error! cannot create [nodir/out]\n"},
  };
  for (const char* cmd : {"keybnd", "keybnd3"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(cmd) + ": " + c.name);
      TempDir dir;
      setup(dir);
      write_bytes(dir.file("aes31"), pattern_bytes(31));
      write_bytes(dir.file("aes33"), pattern_bytes(33));
      auto kmx = read_bytes(dir.file("kmx"));
      write_bytes(dir.file("pair"), slice(kmx, kmx.size() - 416, 416));
      auto pkg = read_bytes(dir.file("B"));
      pkg.insert(pkg.end(), kmx.begin(), kmx.end());
      pkg.resize(6976, 7);
      write_bytes(dir.file("pkg"), pkg);
      std::vector<std::string> args{std::string("--") + cmd};
      args.insert(args.end(), c.args.begin(), c.args.end());
      auto r = run_tool(args, dir.path());
      EXPECT_EQ(r.status, c.code & 0xff);
      EXPECT_EQ(r.out,
                c.message + tool_path() + " " + cmd + " fail[" + std::to_string(c.code) + "]!\n");
      auto want = kInputs;
      want.insert({"aes31", "aes33", "pair", "pkg"});
      EXPECT_EQ(dir.files(), want);
    }
  }
}

TEST(KeyBnd, OutputNamingAnInputIsRefused) {
  TempDir dir;
  setup(dir);
  auto before = read_bytes(dir.file("B"));
  for (const char* input : {"B", "kmx", "aes"}) {
    SCOPED_TRACE(input);
    auto r = run_tool(
        {"--keybnd", "--ukey", "B", "--rootkeymax", "kmx", "--aeskey", "aes", "--output", input},
        dir.path());
    EXPECT_EQ(r.status, 6546 & 0xff);
    EXPECT_EQ(dir.files(), kInputs);
  }
  EXPECT_EQ(read_bytes(dir.file("B")), before);
}

// A FIFO named as the output is refused before anything is read or written (no reader is
// waited for), and stays as it was.
TEST(KeyBnd, FifoOutputIsRefusedAndStays) {
  TempDir dir;
  setup(dir);
  ASSERT_TRUE(make_special_file(dir.file("out"), false));
  auto r = run_tool_limited({"--keybnd", "--ukey", "B", "--rootkeymax", "kmx", "--output", "out"}, dir.path(), 10);
  EXPECT_EQ(r.status, 6546 & 0xff) << r.out;
  auto want = kInputs;
  want.insert("out");
  EXPECT_EQ(dir.files(), want);
  EXPECT_TRUE(std::filesystem::is_fifo(dir.file("out")));
}

// The chain from rsagen key files to a key package: four root keys, a user key, a keymax signed
// by the third root key, and the package; a key that is not a user key of the keymax is refused.
TEST(KeyBnd, ChainFromRsagenKeys) {
  TempDir dir;
  std::vector<std::string> args{"--keysig3"};
  for (int i = 1; i <= 4; ++i) {
    std::string name = "root" + std::to_string(i) + ".k2a";
    write_bytes(dir.file(name), read_bytes(data_path(name)));
    args.insert(args.end(), {"--rkey" + std::to_string(i), name});
  }
  for (const char* name : {"user1.k2a", "user2.k2a"})
    write_bytes(dir.file(name), read_bytes(data_path(name)));
  args.insert(args.end(),
              {"--ukey1", "user1.k2a", "--skey", "root3.k2a", "--output", "keymax.bin"});
  auto r = run_tool(args, dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_bytes(dir.file("keymax.bin"))[0x19], 2);

  r = run_tool(
      {"--keybnd3", "--ukey", "user1.k2a", "--rootkeymax", "keymax.bin", "--output", "user1.key"},
      dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  auto pkg = read_bytes(dir.file("user1.key"));
  ASSERT_EQ(pkg.size(), 6976u);
  EXPECT_EQ(slice(pkg, 4680, 2264), read_bytes(dir.file("keymax.bin")));

  r = run_tool(
      {"--keybnd3", "--ukey", "user2.k2a", "--rootkeymax", "keymax.bin", "--output", "user2.key"},
      dir.path());
  EXPECT_EQ(r.status, 6546 & 0xff);
  EXPECT_FALSE(exists(dir.file("user2.key")));
}

}  // namespace
