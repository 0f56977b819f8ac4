// "efsgen" and "efsgen3": the key pattern of a key package or keymax package, wrapped.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "keys/keymax_pkg.h"
#include "support/test_support.h"

using namespace krv::test;

namespace {

// Runs the built tool's efsgen commands and checks the 512-byte eFuse pattern they produce, byte
// by byte. The suite setup builds packages and keymaxes once in a shared directory, which must
// exist before a test asks for a path in it. Successful cases mostly go through one helper that
// runs efsgen, unwraps the result with efsproc under the same wrapping key and hands back the
// plain pattern. Failing cases compare the exit status and the directory contents, since a refused
// run must leave no new file behind.
std::map<std::string, std::string> wrap_env() { return {{"KRV_EFUSE_KEY", data_path("efuse_wrap_2048.txt")}}; }

// Key packages made once with the tool itself: a v3 package (user1 under root1..4), a second
// v3 package under another root matrix (user2 under root2), and a package whose keymax lists
// its user key in the v2 form.
class Efsgen : public testing::Test {
 protected:
  // Runs once before the first test of the suite. The commands depend on their order: keysig3
  // writes a keymax, then keybnd3 binds it to a user key and an AES key.
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    auto run = [](std::vector<std::string> args) {
      // The shared directory is the working directory, so the relative names written by one
      // command are found by the next and later through key().
      auto r = run_tool(args, keys_->path());
      ASSERT_EQ(r.status, 0) << args[0] << "\n" << r.out << r.err;
    };
    const std::string d = data_path("");
    run({"--keysig3", "--rkey1", d + "root1.k2a", "--rkey2", d + "root2.k2a", "--rkey3", d + "root3.k2a",
         "--rkey4", d + "root4.k2a", "--ukey1", d + "user1.k2a", "--skey", d + "root1.k2a", "--output",
         "keymax.bin"});
    run({"--keybnd3", "--ukey", d + "user1.k2a", "--rootkeymax", "keymax.bin", "--aeskey", d + "user1.aes",
         "--output", "user1.pkg"});
    run({"--keysig3", "--rkey1", d + "root2.k2a", "--ukey1", d + "user2.k2a", "--skey", d + "root2.k2a",
         "--output", "keymax2.bin"});
    run({"--keybnd3", "--ukey", d + "user2.k2a", "--rootkeymax", "keymax2.bin", "--aeskey", d + "user2.aes",
         "--output", "user2.pkg"});
    // No command writes v2 matrices: the v2 builder makes that keymax.
    const std::string r1 = d + "root1.k2a", u1 = d + "user1.k2a", out = key("keymax_v2.bin");
    // The same root fills the first four slots and the same user key the next four; root1 again
    // and the output path come last. The array borrows the strings' buffers, so r1, u1 and out
    // must stay alive until the call returns.
    const char* v2[krv::kKeySigSlots] = {r1.c_str(), r1.c_str(), r1.c_str(), r1.c_str(), u1.c_str(),
                                         u1.c_str(), u1.c_str(), u1.c_str(), r1.c_str(), out.c_str()};
    ASSERT_EQ(krv_key_max_sig(v2), 0);
    // keybnd refuses a user key that the keymax does not list in the v3 form: the v2 package is
    // put together from its three pieces.
    std::vector<uint8_t> pkg = read_bytes(u1);
    for (const std::string& piece : {out, d + "user1.aes"}) {
      auto b = read_bytes(piece);
      pkg.insert(pkg.end(), b.begin(), b.end());
    }
    // Guards the hand-made layout of user key, keymax, then AES key: the last 32 bytes are the AES
    // key, so the first two pieces must take 6944.
    ASSERT_EQ(pkg.size(), 6976u);
    write_bytes(key("v2.pkg"), pkg);
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  // Usable only between suite setup and teardown, while keys_ is set. Tests share these files, so
  // one that needs output beside an input copies it to its own directory first.
  static std::string key(const std::string& name) { return keys_->file(name); }

  // RootKeyHash computed here: SHA-256 over the four 32-byte digests of the root matrix entries,
  // which sit 16 bytes into each 48-byte entry after the 16-byte matrix header.
  static std::vector<uint8_t> root_hash(const std::string& keymax) {
    auto km = read_bytes(keymax);
    // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning void.
    EXPECT_EQ(km.size(), 2264u);
    size_t root = km.size() - 416;
    std::vector<uint8_t> cat;
    for (size_t i = 0; i < 4; ++i) {
      // With 2264 bytes the root matrix starts at 1848, so the digest of entry 0 is at 1880 and
      // that of entry 3 at 2024, ending at 2056.
      size_t at = root + 16 + 48 * i + 16;
      cat.insert(cat.end(), km.begin() + static_cast<long>(at), km.begin() + static_cast<long>(at + 32));
    }
    return sha256(cat);
  }

  // Runs efsgen with the extra arguments in `dir`, then unwraps its output with efsproc.
  static std::vector<uint8_t> generate(const TempDir& dir, const std::string& output,
                                       std::vector<std::string> args, const std::string& command = "--efsgen") {
    // The argument list is taken by value, so the command can be put in front without changing the
    // caller's copy.
    args.insert(args.begin(), command);
    auto r = run_tool(args, dir.path(), wrap_env());
    EXPECT_EQ(r.status, 0) << r.out;
    // The 512-byte pattern grows to 1024 because the wrap puts a 512-byte block in front of it.
    EXPECT_EQ(read_bytes(output).size(), 1024u);
    // Unwrapping needs the same environment as wrapping. Callers pass a full path here even where
    // efsgen got a relative name; both meet in the test directory, which is the working directory.
    auto u = run_tool({"--efsproc", "--input", output, "--option", "decrypt", "--output", output + ".plain"},
                      dir.path(), wrap_env());
    EXPECT_EQ(u.status, 0) << u.out;
    auto p = read_bytes(output + ".plain");
    // Removed so that a caller can compare the directory listing with efsgen's own files alone.
    std::remove((output + ".plain").c_str());
    return p;
  }

  static TempDir* keys_;
};
TempDir* Efsgen::keys_ = nullptr;

TEST_F(Efsgen, KeyPackage) {
  TempDir dir;
  for (const char* command : {"--efsgen", "--efsgen3"}) {
    SCOPED_TRACE(command);
    std::string pkg = dir.file("user1.pkg");
    // The package is copied because, without --output, the result is named after it and lands
    // beside it.
    write_bytes(pkg, read_bytes(key("user1.pkg")));
    auto p = generate(dir, pkg + ".efuse", {"--krvuserkey", pkg}, command);
    // Fatal, since the fixed offsets below would read past the end of a shorter pattern.
    ASSERT_EQ(p.size(), 512u);
    EXPECT_EQ(slice(p, 0x020, 32), read_bytes(data_path("user1.aes")));
    EXPECT_EQ(p[0x0A0], 0x0F);
    EXPECT_EQ(p[0x0A5], 0x07);
    EXPECT_EQ(krv::load_le32(p, 0x0B0), 0x0030000Cu);
    EXPECT_EQ(slice(p, 0x140, 32), root_hash(key("keymax.bin")));
    EXPECT_TRUE(zero_except(p, {{0x020, 32}, {0x0A0, 1}, {0x0A5, 1}, {0x0B0, 4}, {0x140, 32}}));
    EXPECT_EQ(dir.files(), (std::set<std::string>{"user1.pkg", "user1.pkg.efuse"}));
    // Without this the second command could pass on the file left by the first.
    std::remove((pkg + ".efuse").c_str());
  }
}

// Under a file-size limit the key package's pieces cannot be written: the run names the piece
// and the reason and fails with 10526, leaving no piece and no output behind.
TEST_F(Efsgen, PieceThatCannotBeWrittenIsNamed) {
  TempDir dir;
  write_bytes(dir.file("user1.pkg"), read_bytes(key("user1.pkg")));
  auto r = run_shell("ulimit -f 1 && KRV_EFUSE_KEY='" + data_path("efuse_wrap_2048.txt") + "' exec '" +
                         tool_path() + "' --efsgen3 --krvuserkey user1.pkg --output e.efuse",
                     dir.path());
  EXPECT_EQ(r.status, 10526 & 0xff);
  // The piece's name carries the number drawn for it.
  const std::string head = "krv log : error! cannot write temporary [user1.pkg-rsa-";
  const std::string tail = "]: File too large\n" + fail_line("efsgen3", 10526);
  ASSERT_GT(r.out.size(), head.size() + tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_TRUE(r.out.ends_with(tail)) << r.out;
  const std::string number = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
  EXPECT_TRUE(std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
      << r.out;
  EXPECT_EQ(dir.files(), (std::set<std::string>{"user1.pkg"}));
}

TEST_F(Efsgen, KeymaxAloneAndWithAesKey) {
  TempDir dir;
  auto p = generate(dir, dir.file("out1"), {"--rootkeymax", key("keymax.bin"), "--output", "out1"});
  // With no AES key the byte is 0x05 and the word at 0x0B0 has no low bits. Adding the key below
  // sets 0x0A more, giving 0x0F, and adds 0x0C to the word.
  EXPECT_EQ(p[0x0A0], 0x05);
  EXPECT_EQ(krv::load_le32(p, 0x0B0), 0x00300000u);
  EXPECT_EQ(slice(p, 0x140, 32), root_hash(key("keymax.bin")));
  EXPECT_TRUE(zero_except(p, {{0x0A0, 1}, {0x0A5, 1}, {0x0B0, 4}, {0x140, 32}}));

  p = generate(dir, dir.file("out2"),
               {"--rootkeymax", key("keymax.bin"), "--aeskey", data_path("rsa2048.aes"), "--output", "out2"});
  EXPECT_EQ(p[0x0A0], 0x0F);
  EXPECT_EQ(krv::load_le32(p, 0x0B0), 0x0030000Cu);
  EXPECT_EQ(slice(p, 0x020, 32), read_bytes(data_path("rsa2048.aes")));
  EXPECT_EQ(dir.files(), (std::set<std::string>{"out1", "out2"}));

  // The default name follows the keymax path.
  std::string km = dir.file("km.bin");
  write_bytes(km, read_bytes(key("keymax.bin")));
  // The returned pattern is ignored: the helper itself fails if the file with the default name is
  // absent or has the wrong size.
  generate(dir, km + ".efuse", {"--rootkeymax", km});
}

TEST_F(Efsgen, SecondKeyPackage) {
  TempDir dir;
  auto p = generate(dir, dir.file("two"),
                    {"--krvuserkey", key("user1.pkg"), "--u7krvuserkey", key("user2.pkg"), "--output", "two"});
  // The second package adds 0x30 to the single-package 0x0F. In the word below it adds 0x00C00000
  // and 0x20 to 0x0030000C, giving 0x00F0002C.
  EXPECT_EQ(p[0x0A0], 0x3F);
  EXPECT_EQ(krv::load_le32(p, 0x0B0), 0x00F0002Cu);
  EXPECT_EQ(slice(p, 0x160, 32), root_hash(key("keymax2.bin")));
  // Only the first 16 of the second AES key's 32 bytes are stored; the next line shows that the
  // other half is not placed after them.
  EXPECT_EQ(slice(p, 0x050, 16), slice(read_bytes(data_path("user2.aes")), 0, 16));
  EXPECT_EQ(slice(p, 0x060, 16), std::vector<uint8_t>(16, 0));
  // The 64-byte span at 0x140 covers both root hashes, the first at 0x140 and the second at 0x160.
  EXPECT_TRUE(zero_except(p, {{0x020, 32}, {0x050, 16}, {0x0A0, 1}, {0x0A5, 1}, {0x0B0, 4}, {0x140, 64}}));
}

TEST_F(Efsgen, DebugCopy) {
  TempDir dir;
  auto r = run_tool({"--efsgen", "--rootkeymax", key("keymax.bin"), "--aeskey", data_path("rsa2048.aes"),
                     "--output", "e", "--debug", "enable"},
                    dir.path(), wrap_env());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(dir.files(), (std::set<std::string>{"e", "e.debug"}));
  auto plain = read_bytes(dir.file("e.debug"));
  ASSERT_EQ(plain.size(), 512u);
  EXPECT_EQ(slice(plain, 0x020, 32), read_bytes(data_path("rsa2048.aes")));
  // The debug copy holds the AES key in the clear, so it must be readable by its owner only.
  EXPECT_EQ(file_mode(dir.file("e.debug")), 0600u);
  EXPECT_EQ(read_bytes(dir.file("e")).size(), 1024u);

  // A word other than "enable" is not an error here: the run succeeds and simply writes no debug
  // copy.
  r = run_tool({"--efsgen", "--rootkeymax", key("keymax.bin"), "--output", "f", "--debug", "yes"}, dir.path(),
               wrap_env());
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(dir.files(), (std::set<std::string>{"e", "e.debug", "f"}));
}

TEST_F(Efsgen, KeySourcesAndCodes) {
  TempDir dir;
  // A package without its 2264-byte keymax and 32-byte AES key is 6976 - 2264 - 32 = 4680 bytes,
  // so this size offers no keymax to hash.
  write_bytes(dir.file("k4680"), std::vector<uint8_t>(4680, 1));
  write_bytes(dir.file("k31"), std::vector<uint8_t>(31, 1));
  write_bytes(dir.file("km100"), std::vector<uint8_t>(100, 1));
  // A second package cut inside its AES key: its key check reads only the first 6944 bytes.
  auto cut = read_bytes(key("user2.pkg"));
  // Keeps 6 of the 32 AES key bytes, so the key check passes and the failure comes from reading
  // the AES key.
  cut.resize(6950);
  write_bytes(dir.file("cut.pkg"), cut);
  const std::set<std::string> before = dir.files();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    // Text expected before the failure line; empty when that line is the whole output.
    std::string message;
  } cases[] = {
      {"nothing", {}, 15803, ""},
      {"4680-byte key file, no keymax", {"--krvuserkey", dir.file("k4680")}, 15803, ""},
      {"missing keymax", {"--rootkeymax", dir.file("none")}, 15803, ""},
      {"keymax alone of 100 bytes", {"--rootkeymax", dir.file("km100")}, 15784, ""},
      {"keymax of 100 bytes with key", {"--rootkeymax", dir.file("km100"), "--aeskey", data_path("rsa2048.aes")},
       15812, ""},
      {"6976-byte AES key file", {"--rootkeymax", key("keymax.bin"), "--aeskey", key("user1.pkg")}, 15816, ""},
      {"31-byte AES key file", {"--rootkeymax", key("keymax.bin"), "--aeskey", dir.file("k31")}, 15816, ""},
      {"v2 key package", {"--krvuserkey", key("v2.pkg")}, 10566,
       "krv log : ERROR ! key file [" + key("v2.pkg") + "] is v2 but used as v3!\n"},
      {"v2 second package", {"--krvuserkey", key("user1.pkg"), "--u7krvuserkey", key("v2.pkg")}, 10566,
       "krv log : ERROR ! key file [" + key("v2.pkg") + "] is v2 but used as v3!\n"},
      {"second package cut in its AES key", {"--krvuserkey", key("user1.pkg"), "--u7krvuserkey", dir.file("cut.pkg")},
       15880, ""},
      {"output in missing dir", {"--rootkeymax", key("keymax.bin"), "--output", dir.file("no/out")}, 15917, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--efsgen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_tool(args, dir.path(), wrap_env());
    // A process exit status keeps only the low 8 bits: 15803 becomes 187. Different codes can
    // share a status, so the full number is checked in the printed line below.
    EXPECT_EQ(r.status, c.code & 0xff) << r.out;
    EXPECT_EQ(r.out, c.message + tool_path() + " efsgen fail[" + std::to_string(c.code) + "]!\n");
    EXPECT_EQ(dir.files(), before);
  }
}

TEST_F(Efsgen, FailingWrapLeavesNoPlainPattern) {
  TempDir dir;
  auto r = run_tool({"--efsgen", "--krvuserkey", key("user1.pkg"), "--output", "e", "--debug", "enable"},
                    dir.path(), {{"KRV_EFUSE_KEY", "/nonexistent"}});
  // The package is valid, so the code is the one for an unusable wrapping key: 6981 & 0xff is 69.
  EXPECT_EQ(r.status, 6981 & 0xff);
  // A failing run leaves neither the output nor its debug copy.
  EXPECT_TRUE(dir.files().empty());
}

// A FIFO as output, as the wrap's temporary or as the second key package is refused before
// anything is written: opening it would wait without end, with the plain pattern on disk.
TEST_F(Efsgen, FifoIsRefused) {
  struct Case {
    const char* fifo;
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {"out", {"--output", "out"}, 15917},
      {"out.chk", {"--output", "out"}, 15917},
      {"out.debug", {"--output", "out", "--debug", "enable"}, 15917},
      {"second", {"--output", "out", "--u7krvuserkey", "second"}, 15880},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fifo);
    // A fresh directory for each case, so the FIFO is the only entry before the run and must be
    // the only one after it.
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file(c.fifo).c_str(), 0600), 0);
    // The first package is valid in each case, which leaves the FIFO as the reason for the
    // failure.
    std::vector<std::string> args{"--efsgen", "--krvuserkey", key("user1.pkg")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_tool(args, dir.path(), wrap_env());
    EXPECT_EQ(r.status, c.code & 0xff) << r.out;
    EXPECT_EQ(dir.files(), (std::set<std::string>{c.fifo}));
  }
}

// An output (or its debug copy) over one of the files read, or over the wrapping key, is
// refused before anything is written: the key material is read by then and would be lost.
TEST_F(Efsgen, OutputOverAnInputIsRefused) {
  TempDir dir;
  write_bytes(dir.file("km"), read_bytes(key("keymax.bin")));
  write_bytes(dir.file("km.debug"), read_bytes(key("keymax.bin")));
  write_bytes(dir.file("pkg"), read_bytes(key("user1.pkg")));
  write_bytes(dir.file("pkg2"), read_bytes(key("user2.pkg")));
  write_bytes(dir.file("aes"), read_bytes(data_path("rsa2048.aes")));
  write_bytes(dir.file("pkg.chk"), read_bytes(key("user1.pkg")));
  write_bytes(dir.file("wrap.key"), read_bytes(data_path("efuse_wrap_2048.txt")));
  ASSERT_EQ(::symlink("wrap.key", dir.file("wrap.chk").c_str()), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"keymax", {"--rootkeymax", "km", "--output", "./km"}},
      {"keymax with AES key", {"--rootkeymax", "km", "--aeskey", "aes", "--output", "km"}},
      {"AES key", {"--rootkeymax", "km", "--aeskey", "aes", "--output", "aes"}},
      {"key package", {"--krvuserkey", "pkg", "--output", "pkg"}},
      {"second key package", {"--krvuserkey", "pkg", "--u7krvuserkey", "pkg2", "--output", "pkg2"}},
      {"debug copy over the keymax", {"--rootkeymax", "km.debug", "--output", "km", "--debug", "enable"}},
      {"wrapping key", {"--rootkeymax", "km", "--output", "wrap.key"}},
      {"wrap temporary over the key package", {"--krvuserkey", "pkg.chk", "--output", "pkg"}},
      {"wrap temporary over the wrapping key", {"--rootkeymax", "km", "--output", "wrap"}},
  };
  std::map<std::string, std::vector<uint8_t>> before;
  for (const std::string& f : dir.files()) before[f] = read_bytes(dir.file(f));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--efsgen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_tool(args, dir.path(), {{"KRV_EFUSE_KEY", dir.file("wrap.key")}});
    EXPECT_EQ(r.status, 20359 & 0xff) << r.out;
    EXPECT_NE(r.out.find("and would be overwritten\n"), std::string::npos) << r.out;
    std::map<std::string, std::vector<uint8_t>> after;
    for (const std::string& f : dir.files()) after[f] = read_bytes(dir.file(f));
    EXPECT_TRUE(after == before);
  }
}

}  // namespace
