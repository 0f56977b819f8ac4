// "rsacheck" through the built binary over the committed key fixtures: output lines and results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using krv::test::data_path;
using krv::test::run_tool;
using krv::test::TempDir;
using krv::test::write_text;

// Only the start of the line. What follows differs by case: " pass!", " fail!" or a load message,
// which is joined on without a space.
std::string verify(const std::string& path) { return "krv log : verify key [" + path + "] ..."; }
// Printed after the verify lines, and only when the final result is not 0.
std::string failure(int code) {
  return krv::test::tool_path() + " rsacheck fail[" + std::to_string(code) + "]!\n";
}

TEST(RsaCheck, OutputAndResult) {
  TempDir d;
  const std::string no_begin = d.file("plain.pem");
  write_text(no_begin, "MIIBOgIBAAJBAK\n");
  const std::string aes_only = d.file("aes.pem");
  write_text(aes_only, "-----BEGIN AES KEY-----\nAAAA\n-----END AES KEY-----\n");
  const std::string missing = d.file("missing.k2a");

  const std::string ned1 = data_path("rsa1024.k1a"), ned4 = data_path("rsa4096.k4a");
  const std::string txt2 = data_path("rsa2048.txt"), nex2 = data_path("rsa2048.k2e");
  const std::string nxd2 = data_path("rsa2048.k2d");
  const std::string pem2 = data_path("rsa2048.k2a.pem"), pem_wrap = data_path("efuse_wrap_2048.k2a.pem");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int code;
  } cases[] = {
      {"no option", {}, "", 13538},
      {"NED 1024", {"--rsakey", ned1}, verify(ned1) + " pass!\n", 0},
      {"NED 4096", {"--rsakey", ned4}, verify(ned4) + " pass!\n", 0},
      {"text key", {"--rsakey", txt2}, verify(txt2) + " pass!\n", 0},
      {"NEX: D is filler", {"--rsakey", nex2}, verify(nex2) + " fail!\n", 1087},
      {"NXD: E is filler", {"--rsakey", nxd2}, verify(nxd2) + " fail!\n", 1087},
      {"PEM", {"--pemkey", pem2}, verify(pem2) + " pass!\n", 0},
      {"PEM exponent 0x1374B", {"--pemkey", pem_wrap}, verify(pem_wrap) + " pass!\n", 0},
      {"PEM without BEGIN line", {"--pemkey", no_begin}, verify(no_begin) + "load file fail!\n", -1},
      {"PEM with an AES section only", {"--pemkey", aes_only}, verify(aes_only) + " fail!\n", 1061},
      {"a PEM file is no key file", {"--rsakey", pem2}, verify(pem2) + " fail!\n", 1054},
      // Both options: 0 only when both keys pass, else the first failing check's code.
      {"both pass", {"--rsakey", ned1, "--pemkey", pem2},
       verify(ned1) + " pass!\n" + verify(pem2) + " pass!\n", 0},
      {"key file passes, PEM fails its test", {"--rsakey", ned1, "--pemkey", aes_only},
       verify(ned1) + " pass!\n" + verify(aes_only) + " fail!\n", 1061},
      {"key file passes, PEM does not load", {"--rsakey", ned1, "--pemkey", no_begin},
       verify(ned1) + " pass!\n" + verify(no_begin) + "load file fail!\n", -1},
      {"key file fails its test, PEM passes", {"--rsakey", nex2, "--pemkey", pem2},
       verify(nex2) + " fail!\n" + verify(pem2) + " pass!\n", 1087},
      {"both fail their tests", {"--rsakey", nex2, "--pemkey", aes_only},
       verify(nex2) + " fail!\n" + verify(aes_only) + " fail!\n", 1087},
      {"key file fails its test, PEM does not load", {"--rsakey", pem2, "--pemkey", no_begin},
       verify(pem2) + " fail!\n" + verify(no_begin) + "load file fail!\n", 1054},
      {"key file does not load: the PEM is not examined", {"--rsakey", missing, "--pemkey", pem2},
       verify(missing) + "krv log : load file fail!\n", -1},
      {"key file does not load, PEM would fail", {"--rsakey", missing, "--pemkey", aes_only},
       verify(missing) + "krv log : load file fail!\n", -1},
      {"neither loads", {"--rsakey", missing, "--pemkey", no_begin},
       verify(missing) + "krv log : load file fail!\n", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--rsacheck"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_tool(args, d.path());
    EXPECT_EQ(r.out, c.out + (c.code ? failure(c.code) : ""));
    EXPECT_EQ(r.status, c.code & 0xff);
  }
}

}  // namespace
