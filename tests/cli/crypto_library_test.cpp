// Runs of the built binary with an OpenSSL configuration that loads no provider with SHA-256 or
// AES: every command is refused before it touches a file, the help still prints.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using krv::test::data_path;
using krv::test::pattern_bytes;
using krv::test::run_tool;
using krv::test::TempDir;

// Both commands and the help run in one directory under the same environment, so a difference in
// outcome comes from the arguments alone.
TEST(CryptoLibrary, CommandsAreRefusedWhenTheLibraryLacksThePrimitives) {
  TempDir dir;
  // OpenSSL loads its default provider by itself only when the configuration activates none;
  // activating just the null provider therefore leaves no digests or ciphers to fetch.
  krv::test::write_text(dir.file("null.cnf"),
                        "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
                        "[provider_sect]\nnull = null_sect\n[null_sect]\nactivate = 1\n");
  // The input really exists, so a missing file cannot be what makes the commands fail.
  krv::test::write_bytes(dir.file("stage"), pattern_bytes(4096));
  const std::map<std::string, std::string> env{{"OPENSSL_CONF", dir.file("null.cnf")}};
  const std::string line =
      "krv log : the OpenSSL library offers no SHA-256, SHA-224 or AES-CBC (see OPENSSL_CONF)\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string fail_line;
  } cases[] = {
      {"sha", {"--sha", "stage"}, "sha fail[7301]!\n"},
      {"bl3sig3", {"--bl3sig3", "--input", "stage", "--userkey", data_path("rsa1024.k1a"), "--type", "bl31",
                   "--output", "out"},
       "bl3sig3 fail[7301]!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_tool(c.args, dir.path(), env);
    // An exit status keeps only the low 8 bits: 7301 is 28 * 256 + 133, so 133 is expected.
    EXPECT_EQ(r.status, 7301 & 0xFF);
    EXPECT_EQ(r.out, line + krv::test::tool_path() + " " + c.fail_line);
    // No "out" may appear, nor any leftover temporary; only names are compared, not contents.
    EXPECT_EQ(dir.files(), (std::set<std::string>{"null.cnf", "stage"}));
  }
  auto help = run_tool({"--help"}, dir.path(), env);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("krv_encrypt_pqt"), std::string::npos);
}

}  // namespace
