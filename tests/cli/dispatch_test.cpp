// Runs of the built binary: first-argument match, help lookup, failure line and exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

using krv::test::run_tool;

namespace {

const std::string kBanner = "\n\tKORVANE-VN3-VS6-SIG-module : Ver-0.13 Built on ";

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// The usage heads of the six help entries, in order.
const std::vector<std::string> kUsages = {"--rsagen --keylen", "--keysig --rkey1", "--keybnd --ukey",
                                          "--bootsig --input", "--imgsig --input", "--binsig --input"};

struct HelpCase {
  const char* name;
  std::vector<std::string> args;
  int only;          // index of the single usage printed, or -1 for all six
  int complaints;    // lines on standard error
};

const std::vector<HelpCase>& help_cases() {
  static const std::vector<HelpCase> cases = {
      {"no argument", {}, -1, 0},
      {"word without dash", {"keysig"}, -1, 0},
      {"lone dash", {"-"}, -1, 0},
      {"empty word", {""}, -1, 0},
      {"two dashes", {"--"}, -1, 0},
      {"help", {"--help"}, -1, 0},
      {"h abbreviates help", {"--h"}, -1, 0},
      {"help keysig", {"--help", "--keysig"}, 1, 0},
      {"help key prefix", {"--help", "--key"}, 1, 0},
      {"help b prefix is bootsig", {"--help", "--b"}, 3, 0},
      {"help with a word", {"--help", "keysig"}, -1, 0},
      {"help unknown option", {"--help", "--foo"}, -1, 1},
      {"help attached value", {"--help", "--keysig=1"}, -1, 1},
      {"unknown command then binsig", {"--foo", "--binsig"}, 5, 1},
      {"two dashes then imgsig", {"--", "--imgsig"}, 4, 0},
      {"attached value on command", {"--keysig=x"}, -1, 1},
      {"empty name with value", {"--=x"}, -1, 1},
      {"single dash letter", {"-k"}, -1, 1},
      {"single dash letters then more", {"-kx", "--more"}, -1, 2},
      {"word then rsagen", {"hello", "--rsagen"}, 0, 0},
      {"word then keysig after help", {"--help", "word", "--keysig"}, 1, 0},
      {"help then a command without help", {"--help", "--sigchk"}, -1, 1},
      {"help then the v3 twin of a help", {"--help", "--bootsig3"}, -1, 1},
  };
  return cases;
}

// The lookup is the same whatever the environment says about option order: a POSIX-ordered
// parser would stop at the first word and miss the option after it.
TEST(Dispatch, HelpLookup) {
  for (const char* posixly_correct : {"", "1"}) {
    for (const auto& c : help_cases()) {
      SCOPED_TRACE(std::string(c.name) + (*posixly_correct ? " (POSIXLY_CORRECT)" : ""));
      auto r = run_tool(c.args, "", {{"POSIXLY_CORRECT", posixly_correct}});
      EXPECT_EQ(r.status, 0);
      ASSERT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;
      EXPECT_EQ(count(r.err, "\n"), c.complaints) << r.err;
      for (int i = 0; i < 6; ++i) {
        bool shown = r.out.find(kUsages[static_cast<size_t>(i)]) != std::string::npos;
        EXPECT_EQ(shown, c.only < 0 || c.only == i) << i;
      }
      EXPECT_EQ(r.out.find("fail["), std::string::npos);
    }
  }
}

TEST(Dispatch, HelpTextExact) {
  auto r = run_tool({"--help", "--keybnd"});
  std::string bin = krv::test::tool_path();
  size_t date_end = r.out.find('\n', kBanner.size());
  ASSERT_NE(date_end, std::string::npos);
  EXPECT_EQ(r.out.substr(date_end),
            "\n\n\t" + bin +
                " --keybnd --ukey file --rootkeymax file [--aeskey file] --output file\n"
                "\t\tukey       : user RSA key to be used for secure boot\n"
                "\t\trootkeymax : signatured keymax for secure boot\n"
                "\t\taeskey     : AES key to be used for secure boot\n"
                "\t\toutput     : keys package for secure boot\n\n");
  // Build date and time as the compiler writes them: "Mmm dd yyyy hh:mm:ss".
  std::string stamp = r.out.substr(kBanner.size(), date_end - kBanner.size());
  EXPECT_EQ(stamp.size(), 20u) << stamp;
  EXPECT_EQ(stamp[11], ' ');
  EXPECT_EQ(stamp[14], ':');

  auto all = run_tool({});
  EXPECT_NE(all.out.find("\n\t" + bin + " --bootsig --input file --krvuserkey file --output file \n"),
            std::string::npos);
  EXPECT_TRUE(all.out.ends_with("\t\toutput\t   : signatured and encrypted binary file\n"));
}

// The full help lists the six in their own order, not in the order of the command names.
TEST(Dispatch, HelpListsTheSixInOrder) {
  auto r = run_tool({"--help"});
  size_t at = 0;
  for (const std::string& usage : kUsages) {
    size_t found = r.out.find(usage, at);
    ASSERT_NE(found, std::string::npos) << usage;
    at = found + usage.size();
  }
}

struct MatchCase {
  const char* arg;
  const char* command;  // full name in the failure line
};

// Each command fails when given no options; its failure line names the command that ran.
TEST(Dispatch, FirstArgumentMatch) {
  const MatchCase cases[] = {
      {"--keysig", "keysig"},   {"--keysig3", "keysig3"}, {"--keysi", "keysig"},
      {"--key", "keysig"},      {"--bootsig3", "bootsig3"}, {"--boot", "bootsig"},
      {"--bootmk", "bootmk"},   {"--b", "binsig"},        {"--bl", "bl2sig"},
      {"--bl3", "bl3enc"},      {"--bl30", "bl30sig"},    {"--m", "mksd"},
      {"--e", "efsgen"},        {"--r", "rsacheck"},      {"--s", "sigchk"},
      {"--sha", "sha"},         {"--keybnd3", "keybnd3"}, {"--bl2enc3", "bl2enc3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto r = run_tool({c.arg});
    std::string line = krv::test::tool_path() + " " + c.command + " fail[";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out.find("Built on"), std::string::npos);
  }
}

TEST(Dispatch, FailureLineAndExitStatus) {
  auto r = run_tool({"--keysi"});
  std::string prefix = krv::test::tool_path() + " keysig fail[";
  size_t at = r.out.find(prefix);
  ASSERT_NE(at, std::string::npos);
  int code = std::stoi(r.out.substr(at + prefix.size()));
  EXPECT_TRUE(r.out.ends_with("]!\n"));
  EXPECT_EQ(r.status, code & 0xff);
}

struct StatusCase {
  const char* arg;
  const char* command;  // full name in the failure line
  int code;
  int status;           // the code's low 8 bits, as the shell sees them
  const char* line = "";  // the command's own line before the failure line
};

// A failing command, abbreviated or not, is named in full with its code as a signed decimal; the
// exit status is the code's low 8 bits, -1 giving 255.
TEST(Dispatch, FailingCommandCodeAndExitStatus) {
  const StatusCase cases[] = {
      {"--keysi", "keysig", 5891, 3},
      {"--sh", "sha", -1, 255, "krv log : error! no boot image given\n"},
      {"--keysig3", "keysig3", 5948, 60},
      {"--pxp", "pxpproc", 16543, 159},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto r = run_tool({c.arg});
    EXPECT_EQ(r.out, c.line + krv::test::tool_path() + " " + c.command + " fail[" +
                         std::to_string(c.code) + "]!\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
