// "mkpsd" and "mkcusid" through the built binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "support/test_support.h"

using namespace krv::test;

namespace {

// Independent SHA-224 of the digest rounds, in python.
std::string python_pwd_digest(const std::string& password, const std::vector<uint8_t>& salt) {
  // The state is 32 bytes, 28 zero bytes followed by the 4-byte salt. Each of the 32 rounds hashes
  // 28 + 16 + 4 = 48 bytes for a 16-character password and puts the salt back behind the new
  // digest. The password is pasted unescaped into a Python literal inside a shell string, so test
  // passwords must stay free of quotes, backslashes and dollar signs.
  std::string cmd =
      "python3 -c \"import hashlib,sys\n"
      "pw=b'" + password + "'; salt=bytes.fromhex('" + to_hex(salt) + "')\n"
      "h=bytes(28)+salt\n"
      "for _ in range(32):\n"
      "    m=h[:28]+pw+salt; h=hashlib.sha224(m).digest()+salt\n"
      "print(h.hex())\"";
  auto r = run_shell(cmd);
  EXPECT_EQ(r.status, 0) << r.err;
  // 64 hex digits are the 32 state bytes, and the cut drops the newline that print adds. If python
  // failed, the output may be shorter and the caller's comparison then fails too.
  return r.out.substr(0, 64);
}

// The mask is the little-endian word expected at 0x00C, and digest_at is where the 32 digest bytes
// start. The scan mode differs from the others in both.
struct PwdCase {
  const char* mode;
  uint8_t byte6, byte8;
  uint32_t mask;
  size_t digest_at;
};

TEST(MkPassword, ModesAndDigest) {
  const PwdCase cases[] = {
      {"jtag", 0x10, 0x00, 0x300, 0x080},
      {"usb", 0x00, 0x02, 0x300, 0x080},
      {"scan", 0x08, 0x00, 0xC00, 0x0A0},
      {"jtagusb", 0x10, 0x02, 0x300, 0x080},
  };
  const std::string password = "0123456789abcdef";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    auto r = run_tool({"--mkpsd", "--password", password, "--option", c.mode, "--output", "p.bin"},
                      dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    // The password must not be echoed to the output.
    EXPECT_EQ(r.out.find(password), std::string::npos);
    auto p = read_bytes(dir.file("p.bin"));
    ASSERT_EQ(p.size(), 512u);
    EXPECT_EQ(p[6], c.byte6);
    EXPECT_EQ(p[8], c.byte8);
    EXPECT_EQ(krv::load_le32(p, 0x00C), c.mask);
    EXPECT_TRUE(zero_except(p, {{6, 1}, {8, 1}, {0x00C, 4}, {c.digest_at, 32}}));
    std::vector<uint8_t> digest(p.begin() + static_cast<long>(c.digest_at),
                                p.begin() + static_cast<long>(c.digest_at) + 32);
    // The last 4 of the 32 stored bytes are the salt in clear. Reading it back from the pattern is
    // what lets the test recompute a digest that changes from run to run.
    std::vector<uint8_t> salt(digest.begin() + 28, digest.end());
    EXPECT_EQ(to_hex(digest), python_pwd_digest(password, salt));
    // The salt is dumped first, then the whole digest.
    std::string dump;
    for (uint8_t b : salt) {
      char item[8];
      snprintf(item, sizeof item, "0x%02X, ", b);
      dump += item;
    }
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(r.out.rfind(dump, 0), 0u) << r.out;
    EXPECT_EQ(dir.files(), (std::set<std::string>{"p.bin"}));
  }
}

// Password and mode are the same in both runs, so the patterns can only differ if each run takes a
// new salt.
TEST(MkPassword, TwoRunsDiffer) {
  TempDir dir;
  for (const char* out : {"a", "b"})
    ASSERT_EQ(run_tool({"--mkpsd", "--password", "AAAAAAAAAAAAAAAA", "--option", "usb", "--output", out},
                       dir.path()).status, 0);
  EXPECT_NE(read_bytes(dir.file("a")), read_bytes(dir.file("b")));
}

// The code is the full number printed in the fail line. An empty message means that only the end
// of the output is checked.
struct FailCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  const char* message;
};

TEST(MkPassword, Refusals) {
  const FailCase cases[] = {
      {"no password", {"--option", "jtag", "--output", "o"}, 8442, ""},
      {"15 characters", {"--password", "0123456789abcde", "--option", "jtag", "--output", "o"}, 8447,
       "krv log : Invalid password ! [16 chars]\n"},
      {"17 characters", {"--password", "0123456789abcdefg", "--option", "jtag", "--output", "o"}, 8447,
       "krv log : Invalid password ! [16 chars]\n"},
      {"no mode", {"--password", "0123456789abcdef", "--output", "o"}, 8462, ""},
      {"capital mode", {"--password", "0123456789abcdef", "--option", "JTAG", "--output", "o"}, 8466, ""},
      {"no output", {"--password", "0123456789abcdef", "--option", "scan"}, 8533, ""},
      {"output in missing dir", {"--password", "0123456789abcdef", "--option", "scan", "--output", "no/o"},
       8539, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args{"--mkpsd"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_tool(args, dir.path());
    // A process exit status keeps only the low 8 bits, so 8442 arrives as 250 and 8447 as 255. The
    // printed fail line is what pins down the full code.
    EXPECT_EQ(r.status, c.code & 0xff);
    std::string fail = tool_path() + " mkpsd fail[" + std::to_string(c.code) + "]!\n";
    EXPECT_TRUE(r.out.ends_with(fail)) << r.out;
    // With a message given, the whole output is compared, so an extra line would fail the case.
    if (*c.message) {
      EXPECT_EQ(r.out, c.message + fail);
    }
    EXPECT_TRUE(dir.files().empty());
  }
}

struct IdCase {
  const char* id;
  int code;
  std::vector<uint8_t> stored;  // 8 bytes at 0x108
};

TEST(MkCustomerId, Forms) {
  // An ID with a hex prefix is stored as a little-endian number, and parsing stops at the first
  // non-hex character, so "0x1g" gives 1. A hex value of zero falls back to the text rule of 5 to
  // 8 characters: "0x0000" is stored as its six characters, while "0x0" is too short. The long run
  // of zeros is refused although its value is 1.
  const IdCase cases[] = {
      {"0x12345678", 0, {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}},
      {"0X0123456789abcdef", 0, {0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01}},
      {"0x1g", 0x0, {0x01, 0, 0, 0, 0, 0, 0, 0}},
      {"ABCDE", 0, {'A', 'B', 'C', 'D', 'E', 0, 0, 0}},
      {"ABCDEFGH", 0, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}},
      {"0x0000", 0, {'0', 'x', '0', '0', '0', '0', 0, 0}},
      {"ABCD", 8635, {}},
      {"ABCDEFGHI", 8635, {}},
      {"0x0", 8635, {}},
      {"0x00000000000000001", 8635, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir dir;
    auto r = run_tool({"--mkcusid", "--customerid", c.id, "--output", "id.bin"}, dir.path());
    EXPECT_EQ(r.status, c.code & 0xff) << r.out;
    if (c.code) {
      EXPECT_EQ(r.out, "krv log : Invalid customer ID  ! [5-8 chars]\n" + tool_path() +
                           " mkcusid fail[8635]!\n");
      EXPECT_TRUE(dir.files().empty());
      continue;
    }
    auto p = read_bytes(dir.file("id.bin"));
    ASSERT_EQ(p.size(), 512u);
    EXPECT_EQ(krv::load_le32(p, 0x00C), 0x00010000u);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 0x108, p.begin() + 0x110), c.stored);
    EXPECT_TRUE(zero_except(p, {{0x00C, 4}, {0x108, 8}}));
    EXPECT_EQ(dir.files(), (std::set<std::string>{"id.bin"}));
  }
}

TEST(MkCustomerId, MissingOptions) {
  TempDir dir;
  // The three codes reduce to 182, 205 and 211, so the exit status alone tells these failures
  // apart.
  EXPECT_EQ(run_tool({"--mkcusid", "--output", "o"}, dir.path()).status, 8630 & 0xff);
  EXPECT_EQ(run_tool({"--mkcusid", "--customerid", "ABCDE"}, dir.path()).status, 8653 & 0xff);
  EXPECT_EQ(run_tool({"--mkcusid", "--customerid", "ABCDE", "--output", "x/y"}, dir.path()).status,
            8659 & 0xff);
  EXPECT_TRUE(dir.files().empty());
}

// A pattern that does not reach its file fails like one that cannot be created. The full device
// is a node of our own (making it needs root): nothing here may ever touch a system device.
TEST(PatternFiles, WriteFailureIsReported) {
  TempDir dir;
  // Character device 1:7 is the Linux full device: it opens normally but every write fails for
  // lack of space. That reaches the write error path, which a missing directory cannot do because
  // the open already fails there.
  if (::mknod(dir.file("full").c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "cannot make a device node";
  }
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"--mkpsd", "--password", "0123456789abcdef", "--option", "jtag", "--output", "full"}, 8539},
      {{"--mkcusid", "--customerid", "ABCDE", "--output", "full"}, 8659},
      {{"--efsgen", "--rootkeymax", "km", "--output", "full"}, 15917},
  };
  // The efsgen case reads "km", so this file has to exist before the loop starts.
  ASSERT_EQ(run_tool({"--keysig3", "--rkey1", data_path("root1.k2a"), "--ukey1", data_path("user1.k2a"),
                      "--skey", data_path("root1.k2a"), "--output", "km"},
                     dir.path()).status,
            0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = run_tool(c.args, dir.path(), {{"KRV_EFUSE_KEY", data_path("efuse_wrap_2048.txt")}});
    EXPECT_EQ(r.status, c.code & 0xff) << r.out;
    struct stat st;
    ASSERT_EQ(::stat(dir.file("full").c_str(), &st), 0);
    // The node must still be a character device, which shows that the tool neither deleted its
    // output after the failure nor replaced it with a regular file.
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(dir.files(), (std::set<std::string>{"km", "full"}));
  }
}

}  // namespace
