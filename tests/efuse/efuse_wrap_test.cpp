// eFuse wrapping with the installation's wrapping key, and "efsproc" through the built binary.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "efuse/efuse_wrap.h"
#include "fileio/bytes.h"
#include "image/ctrl_blk_fixture.h"
#include "support/test_support.h"

using namespace krv::test;

namespace {

const std::string kWrapKey = data_path("efuse_wrap_2048.txt");

std::map<std::string, std::string> wrap_env(const std::string& key = kWrapKey) {
  return {{"KRV_EFUSE_KEY", key}};
}


TEST(Efsproc, WrapDebugAndUnwrap) {
  TempDir dir;
  auto pattern = pattern_bytes(512, 7);
  write_bytes(dir.file("p.bin"), pattern);
  auto r = run_tool({"--efsproc", "--input", "p.bin", "--option", "debug"}, dir.path(), wrap_env());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dir.files(), (std::set<std::string>{"p.bin", "p.bin.efuse", "p.bin.efuse.dec"}));
  EXPECT_EQ(read_bytes(dir.file("p.bin.efuse")).size(), 1024u);
  EXPECT_EQ(read_bytes(dir.file("p.bin.efuse.dec")), pattern);
  EXPECT_EQ(file_mode(dir.file("p.bin.efuse.dec")), 0600u);
  EXPECT_EQ(read_bytes(dir.file("p.bin")), pattern);

  // A second wrap differs everywhere that is drawn afresh and unwraps to the same pattern.
  r = run_tool({"--efsproc", "--input", "p.bin", "--output", "second"}, dir.path(), wrap_env());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(read_bytes(dir.file("second")), read_bytes(dir.file("p.bin.efuse")));
  r = run_tool({"--efsproc", "--input", "second", "--option", "decrypt"}, dir.path(), wrap_env());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_bytes(dir.file("second.dec")), pattern);
  r = run_tool({"--efsproc", "--input", "p.bin.efuse", "--option", "decrypt", "--output", "plain"},
               dir.path(), wrap_env());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_bytes(dir.file("plain")), pattern);
  EXPECT_EQ(dir.files(), (std::set<std::string>{"p.bin", "p.bin.efuse", "p.bin.efuse.dec", "second",
                                                "second.dec", "plain"}));
}

// The wrapped block comes back with the raw public operation of openssl, and its key and IV
// decrypt the stored pattern.
TEST(Efsproc, WrappedFileReadsIndependently) {
  TempDir dir;
  auto pattern = pattern_bytes(512, 9);
  write_bytes(dir.file("p"), pattern);
  ASSERT_EQ(run_tool({"--efsproc", "--input", "p", "--output", "w"}, dir.path(), wrap_env()).status, 0);
  auto wrapped = read_bytes(dir.file("w"));
  ASSERT_EQ(wrapped.size(), 1024u);
  ASSERT_EQ(run_shell("openssl rsa -in " + data_path("efuse_wrap_2048.k2a.pem") +
                          " -pubout -out pub.pem 2>/dev/null", dir.path()).status, 0);
  std::vector<uint8_t> block;
  for (size_t off : {0u, 256u}) {
    write_bytes(dir.file("chunk"), slice(wrapped, off, 256));
    auto r = run_shell("openssl pkeyutl -encrypt -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:none "
                       "-in chunk -out plain", dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    auto part = read_bytes(dir.file("plain"));
    block.insert(block.end(), part.begin(), part.end());
  }
  ASSERT_EQ(block.size(), 512u);
  // Both chunks start with a zero byte, which keeps them below N.
  EXPECT_EQ(block[0x000], 0);
  EXPECT_EQ(block[0x100], 0);
  EXPECT_TRUE(krv::text_at(block, 0x00C, "KRVC"));
  EXPECT_TRUE(krv::text_at(block, 0x0FC, "KRVC"));
  EXPECT_EQ(krv::load_le16(block, 0x002), 0x200);
  EXPECT_EQ(krv::load_le32(block, 0x014), 0x200u);
  EXPECT_EQ(krv::load_le32(block, 0x01C), 512u);
  EXPECT_EQ(std::vector<uint8_t>(block.begin() + 0x100, block.begin() + 0x150),
            std::vector<uint8_t>(0x50, 0));
  auto cipher = slice(wrapped, 512, 512);
  EXPECT_EQ(slice(block, 0x020, 32), sha256(cipher));
  write_bytes(dir.file("cipher"), cipher);
  auto r = run_shell("openssl enc -d -aes-256-cbc -nopad -K " + to_hex(slice(block, 0x040, 32)) +
                     " -iv " + to_hex(slice(block, 0x060, 16)) + " -in cipher -out clear", dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(dir.file("clear")), pattern);
}

TEST(Efsproc, SizesAndWords) {
  TempDir dir;
  write_bytes(dir.file("w1024"), pattern_bytes(1024, 1));
  write_bytes(dir.file("w1536"), pattern_bytes(1536, 1));
  write_bytes(dir.file("odd"), pattern_bytes(700, 1));
  write_bytes(dir.file("empty"), {});
  write_bytes(dir.file("p512"), pattern_bytes(512, 1));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string line = "";  // before the failure line, or alone on success
  } cases[] = {
      {"no input", {"--option", "debug"}, 20345},
      {"missing input", {"--input", "nothing"}, 20345},
      {"700 bytes", {"--input", "odd"}, 20351},
      {"empty file", {"--input", "empty"}, 20351},
      {"1024 bytes, no option", {"--input", "w1024"}, 0,
       "krv log : [w1024] is a wrapped eFuse file: nothing to do without --option decrypt\n"},
      {"1024 bytes, other word", {"--input", "w1024", "--option", "Decrypt"}, 0,
       "krv log : [w1024] is a wrapped eFuse file: nothing to do without --option decrypt\n"},
      {"1024 bytes, debug", {"--input", "w1024", "--option", "debug"}, 0,
       "krv log : [w1024] is a wrapped eFuse file: nothing to do without --option decrypt\n"},
      {"1536 bytes, no option", {"--input", "w1536"}, 0,
       "krv log : [w1536] is a wrapped eFuse file: nothing to do without --option decrypt\n"},
      {"1536 bytes, debug", {"--input", "w1536", "--option", "debug"}, 0,
       "krv log : [w1536] is a wrapped eFuse file: nothing to do without --option decrypt\n"},
      // A cut wrapped file (or a pattern) given to decrypt is not wrapped into the output.
      {"decrypt of 512 bytes", {"--input", "p512", "--option", "decrypt", "--output", "out"}, 20351,
       "krv log : error! [p512] is 512 bytes, not a wrapped eFuse file of 1024 or 1536 bytes\n"},
      {"decrypt of 700 bytes", {"--input", "odd", "--option", "decrypt"}, 20351,
       "krv log : error! [odd] is 700 bytes, not a wrapped eFuse file of 1024 or 1536 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--efsproc"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_tool(args, dir.path(), wrap_env());
    EXPECT_EQ(r.status, c.code & 0xff) << r.out;
    if (c.code == 0) {
      EXPECT_EQ(r.out, c.line);
    } else if (!c.line.empty()) {
      EXPECT_EQ(r.out, c.line + tool_path() + " efsproc fail[" + std::to_string(c.code) + "]!\n");
    }
    EXPECT_EQ(dir.files(), (std::set<std::string>{"w1024", "w1536", "odd", "empty", "p512"}));
  }
}

// A pattern that already reads as a control block is left as it is by the stage encryption:
// the wrap must fail instead of leaving a 512-byte "wrapped" file and reporting success.
TEST(Efsproc, PatternThatReadsAsAControlBlockIsNotWrapped) {
  TempDir dir;
  write_bytes(dir.file("p"), ctrl_blk_test::good_block());
  auto r = run_tool({"--efsproc", "--input", "p", "--output", "w"}, dir.path(), wrap_env());
  EXPECT_EQ(r.status, 20361 & 0xff);
  EXPECT_EQ(r.out, "krv log : error! the eFuse pattern of [w] reads as a control block already and "
                   "is not wrapped\n" + tool_path() + " efsproc fail[20361]!\n");
  EXPECT_EQ(dir.files(), std::set<std::string>{"p"});
}

TEST(Efsproc, NotWrappedWithThisKey) {
  TempDir dir;
  write_bytes(dir.file("p"), pattern_bytes(512, 3));
  write_other_wrap_key(dir.file("other.txt"));
  ASSERT_EQ(run_tool({"--efsproc", "--input", "p", "--output", "w"}, dir.path(),
                     wrap_env(dir.file("other.txt"))).status, 0);
  auto r = run_tool({"--efsproc", "--input", "w", "--option", "decrypt"}, dir.path(), wrap_env());
  EXPECT_EQ(r.status, 2148 & 0xff) << r.out;
  // The failed unwrap leaves neither an output nor a temporary.
  EXPECT_EQ(dir.files(), (std::set<std::string>{"p", "w", "other.txt"}));
}

TEST(Efsproc, WrappingKeyMissingOrWrong) {
  struct Case {
    const char* name;
    std::string key;
  } cases[] = {
      {"missing file", "/nonexistent/efuse.key"},
      {"exponent 0x10001", data_path("rsa2048.txt")},
      {"1024 bits", data_path("rsa1024.txt")},
      {"binary key file", data_path("efuse_wrap_2048.k2a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir.file("p"), pattern_bytes(512, 3));
    auto r = run_tool({"--efsproc", "--input", "p"}, dir.path(), wrap_env(c.key));
    EXPECT_EQ(r.status, 6981 & 0xff);
    EXPECT_EQ(r.out, "krv log : eFuse wrapping key [" + c.key +
                         "] is missing or not a 2048-bit key with exponent 0x1374B\n" + tool_path() +
                         " efsproc fail[6981]!\n");
    // The failing wrap removes the file it was wrapping and its temporary copy.
    EXPECT_EQ(dir.files(), (std::set<std::string>{"p"}));
  }
}

// A wrapping-key setting that names a FIFO or a directory fails at once: reading a FIFO would
// wait for a writer that never comes, with the plain pattern and its temporary on disk.
TEST(Efsproc, WrappingKeyNotARegularFile) {
  TempDir keys;
  ASSERT_EQ(::mkfifo(keys.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(keys.file("dir").c_str(), 0700), 0);
  for (const char* name : {"fifo", "dir"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    write_bytes(dir.file("p"), pattern_bytes(512, 3));
    auto r = run_tool({"--efsproc", "--input", "p"}, dir.path(), wrap_env(keys.file(name)));
    EXPECT_EQ(r.status, 6981 & 0xff) << r.out;
    EXPECT_EQ(dir.files(), (std::set<std::string>{"p"}));
  }
}

// The output and the wrap's temporary are derived from the output name: one that names the input
// or the wrapping-key file is refused before anything is written, since it would be written over
// (and the temporary then removed).
TEST(Efsproc, TemporaryOnAnInputIsRefused) {
  TempDir dir;
  auto pattern = pattern_bytes(512, 4);
  write_bytes(dir.file("wrap.chk"), read_bytes(kWrapKey));
  const auto env = wrap_env(dir.file("wrap.chk"));
  write_bytes(dir.file("p.chk"), pattern);
  write_bytes(dir.file("q.dec"), pattern);
  ASSERT_EQ(run_tool({"--efsproc", "--input", "p.chk", "--output", "w.out"}, dir.path(), env).status, 0);
  auto wrapped = read_bytes(dir.file("w.out"));
  const std::vector<std::vector<std::string>> cases = {
      {"--input", "p.chk", "--output", "p"},
      {"--input", "q.dec", "--output", "q", "--option", "debug"},
      {"--input", "p.chk", "--output", "wrap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[1] + " -> " + c[3]);
    std::vector<std::string> args{"--efsproc"};
    args.insert(args.end(), c.begin(), c.end());
    auto r = run_tool(args, dir.path(), env);
    EXPECT_EQ(r.status, 20359 & 0xff) << r.out;
    EXPECT_NE(r.out.find("is an input or the eFuse wrapping key and would be overwritten\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(dir.files(), (std::set<std::string>{"p.chk", "q.dec", "w.out", "wrap.chk"}));
  }
  EXPECT_EQ(read_bytes(dir.file("p.chk")), pattern);
  EXPECT_EQ(read_bytes(dir.file("q.dec")), pattern);
  EXPECT_EQ(read_bytes(dir.file("w.out")), wrapped);
  EXPECT_EQ(read_bytes(dir.file("wrap.chk")), read_bytes(kWrapKey));
}

// A FIFO where efsproc writes its output or a temporary is refused before anything is opened:
// each of them is read back, so the run would wait for a reader without end.
TEST(Efsproc, FifoOutputOrTemporaryIsRefused) {
  struct Case {
    const char* fifo;
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {"o", {"--input", "p", "--output", "o"}, 8225},
      {"p.efuse.chk", {"--input", "p"}, 8225},
      {"p.efuse.dec", {"--input", "p", "--option", "debug"}, 8225},
      {"o", {"--input", "w", "--option", "decrypt", "--output", "o"}, 8360},
      {"w.dec", {"--input", "w", "--option", "decrypt"}, 8360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fifo) + " " + c.args.back());
    TempDir dir;
    write_bytes(dir.file("p"), pattern_bytes(512, 5));
    ASSERT_EQ(run_tool({"--efsproc", "--input", "p", "--output", "w"}, dir.path(), wrap_env()).status, 0);
    ASSERT_EQ(::mkfifo(dir.file(c.fifo).c_str(), 0600), 0);
    std::vector<std::string> args{"--efsproc"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_tool(args, dir.path(), wrap_env());
    EXPECT_EQ(r.status, c.code & 0xff) << r.out;
    EXPECT_EQ(dir.files(), (std::set<std::string>{"p", "w", c.fifo}));
  }
}

// The block records the digest of the ciphertext: a wrapped file changed past its block fails
// the unwrap instead of giving a wrong pattern, and no output is left.
TEST(Efsproc, CiphertextChangedIsRefused) {
  TempDir dir;
  write_bytes(dir.file("p"), pattern_bytes(512, 8));
  ASSERT_EQ(run_tool({"--efsproc", "--input", "p", "--output", "w"}, dir.path(), wrap_env()).status, 0);
  const auto wrapped = read_bytes(dir.file("w"));
  for (size_t at : {0x200u, 0x2FFu, 0x3FFu}) {
    SCOPED_TRACE(at);
    auto bad = wrapped;
    bad[at] ^= 0x01;
    write_bytes(dir.file("bad"), bad);
    auto r = run_tool({"--efsproc", "--input", "bad", "--option", "decrypt"}, dir.path(), wrap_env());
    EXPECT_EQ(r.status, 8366 & 0xff) << r.out;
    EXPECT_EQ(dir.files(), (std::set<std::string>{"p", "w", "bad"}));
  }
}

TEST(Efsproc, OutputOnItsInputIsRefused) {
  TempDir dir;
  auto pattern = pattern_bytes(512, 4);
  write_bytes(dir.file("p"), pattern);
  auto r = run_tool({"--efsproc", "--input", "p", "--output", "./p"}, dir.path(), wrap_env());
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(read_bytes(dir.file("p")), pattern);
  ASSERT_EQ(run_tool({"--efsproc", "--input", "p", "--output", "w"}, dir.path(), wrap_env()).status, 0);
  auto wrapped = read_bytes(dir.file("w"));
  r = run_tool({"--efsproc", "--input", "w", "--option", "decrypt", "--output", "w"}, dir.path(), wrap_env());
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(read_bytes(dir.file("w")), wrapped);
}

// Neither the wrap nor the unwrap writes over the wrapping-key file.
TEST(Efsproc, OutputOnTheWrappingKeyIsRefused) {
  TempDir dir;
  write_bytes(dir.file("p"), pattern_bytes(512, 4));
  write_bytes(dir.file("wrap.key"), read_bytes(kWrapKey));
  const auto env = wrap_env(dir.file("wrap.key"));
  ASSERT_EQ(run_tool({"--efsproc", "--input", "p", "--output", "w"}, dir.path(), env).status, 0);
  const std::vector<std::vector<std::string>> cases = {
      {"--input", "p", "--output", "./wrap.key"},
      {"--input", "w", "--option", "decrypt", "--output", "wrap.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[1]);
    std::vector<std::string> args{"--efsproc"};
    args.insert(args.end(), c.begin(), c.end());
    auto r = run_tool(args, dir.path(), env);
    EXPECT_EQ(r.status, 20359 & 0xff) << r.out;
    EXPECT_NE(r.out.find("is an input or the eFuse wrapping key and would be overwritten\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_bytes(dir.file("wrap.key")), read_bytes(kWrapKey));
    EXPECT_EQ(dir.files(), (std::set<std::string>{"p", "w", "wrap.key"}));
  }
}

// The pattern is unwrapped in memory and written only to the output, owner-only.
TEST(Efsproc, UnwrapWritesNoTemporary) {
  TempDir dir;
  auto pattern = pattern_bytes(512, 6);
  write_bytes(dir.file("p"), pattern);
  ASSERT_EQ(run_tool({"--efsproc", "--input", "p", "--output", "w"}, dir.path(), wrap_env()).status, 0);
  write_bytes(dir.file("seen"), {});
  ASSERT_EQ(::chmod(dir.file("seen").c_str(), 0644), 0);
  // A link under the name the unwrap's temporary once had is neither needed nor written through.
  ASSERT_EQ(::link(dir.file("seen").c_str(), dir.file("w.dec.out").c_str()), 0);
  auto r = run_tool({"--efsproc", "--input", "w", "--option", "decrypt"}, dir.path(), wrap_env());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_bytes(dir.file("seen")).empty());
  EXPECT_EQ(file_mode(dir.file("seen")), 0644u);
  EXPECT_EQ(read_bytes(dir.file("w.dec")), pattern);
  EXPECT_EQ(file_mode(dir.file("w.dec")), 0600u);
  EXPECT_EQ(dir.files(), (std::set<std::string>{"p", "w", "w.dec", "w.dec.out", "seen"}));
}

// A device named as output is never wrapped in place (it would be read without end) nor removed.
// The node is our own (making it needs root): nothing here may touch a system device.
TEST(Efsproc, DeviceOutputIsLeftAlone) {
  TempDir dir;
  if (::mknod(dir.file("zero").c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) {
    GTEST_SKIP() << "cannot make a device node";
  }
  write_bytes(dir.file("p"), pattern_bytes(512, 4));
  auto r = run_tool({"--efsproc", "--input", "p", "--output", "zero"}, dir.path(), wrap_env());
  EXPECT_EQ(r.status, 8225 & 0xff) << r.out;
  struct stat st;
  ASSERT_EQ(::stat(dir.file("zero").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(dir.files(), (std::set<std::string>{"p", "zero"}));
}

// In-process: a 1024-byte payload wraps to 1536 bytes, and an empty file stays empty.
TEST(EfuseWrap, LongerPayloadAndEmptyFile) {
  TempDir dir;
  setenv("KRV_EFUSE_KEY", kWrapKey.c_str(), 1);
  auto payload = pattern_bytes(1024, 5);
  write_bytes(dir.file("big"), payload);
  ASSERT_EQ(krv_efuse_encrypt(dir.file("big").c_str(), nullptr), 0);
  EXPECT_EQ(read_bytes(dir.file("big")).size(), 1536u);
  auto r = run_tool({"--efsproc", "--input", "big", "--option", "decrypt"}, dir.path(), wrap_env());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_bytes(dir.file("big.dec")), payload);

  write_bytes(dir.file("empty"), {});
  EXPECT_EQ(krv_efuse_encrypt(dir.file("empty").c_str(), nullptr), 0);
  EXPECT_TRUE(read_bytes(dir.file("empty")).empty());
  EXPECT_EQ(dir.files(), (std::set<std::string>{"big", "big.dec", "empty"}));
  EXPECT_EQ(krv_efuse_encrypt(nullptr, nullptr), 8223);
  EXPECT_EQ(krv_efuse_decrypt(nullptr, nullptr), 8320);
  EXPECT_EQ(krv_pq_load_key_internal(nullptr, nullptr), 6877);
  unsetenv("KRV_EFUSE_KEY");
}

}  // namespace
