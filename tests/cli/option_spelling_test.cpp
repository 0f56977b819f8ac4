// Every command whose handler checks its argument count, run once with its options written
// "--name value" and once "--name=value": the same result, the same output lines, the same files.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "boot/boot_sig_fixture.h"
#include "image/signed_blk_file_check.h"
#include "support/test_support.h"

using namespace krv::test;

namespace {

const std::set<std::string> kInputs = {"s", "pkg", "img", "r", "u", "t"};

struct Spelled {
  RunResult run;
  std::map<std::string, std::vector<uint8_t>> files;  // everything in the directory afterwards
};

// Runs the command in a fresh directory holding a stage "s", a key package "pkg", an unsigned
// boot image "img", the root key "r", the user key "u" and the text key "t".
using Options = std::vector<std::pair<std::string, std::string>>;

Spelled run_spelled(const std::string& command, const Options& options, bool attached) {
  TempDir dir;
  write_bytes(dir.file("s"), pattern_bytes(5000, 11));
  write_bytes(dir.file("pkg"), read_bytes(stage_keys().pkg));
  write_bytes(dir.file("img"), read_bytes(boot_sig_test::unsigned_images().no32));
  write_bytes(dir.file("r"), read_bytes(data_path("root1.k2a")));
  write_bytes(dir.file("u"), read_bytes(data_path("rsa1024.k1a")));
  write_bytes(dir.file("t"), read_bytes(data_path("rsa1024.txt")));
  std::vector<std::string> args{"--" + command};
  for (const auto& [name, value] : options) {
    if (attached) {
      args.push_back("--" + name + "=" + value);
    } else {
      args.push_back("--" + name);
      args.push_back(value);
    }
  }
  Spelled s{run_tool(args, dir.path()), {}};
  for (const std::string& f : dir.files()) s.files[f] = read_bytes(dir.file(f));
  return s;
}

// Signed outputs carry a TimeId, random filler or a random IV, so two runs never agree byte for
// byte: for them the runs must agree on the result, the lines, the names and sizes of all files,
// and every input left byte for byte. Outputs made from the input alone are compared whole.
TEST(OptionSpelling, SpacesAndEqualsSignsRunAlike) {
  struct Row {
    const char* command;
    Options options;
    int code;
    bool same_bytes;  // the outputs are deterministic
  };
  const Row rows[] = {
      {"keysig", {{"rkey1", "r"}, {"ukey1", "u"}, {"skey", "r"}, {"output", "km"}}, 0, false},
      {"keysig3", {{"rkey1", "r"}, {"ukey1", "u"}, {"skey", "r"}, {"output", "km"}}, 0, false},
      {"keysig3", {{"rkey1", "r"}, {"rkey2", "t"}, {"ukey1", "u"}, {"skey", "r"}, {"output", "km"}},
       5948, true},
      {"bootsig", {{"input", "img"}, {"krvuserkey", "pkg"}}, 0, false},
      {"bootsig3", {{"input", "img"}, {"krvuserkey", "pkg"}, {"output", "o"}}, 0, false},
      {"bl2sig", {{"input", "s"}, {"krvuserkey", "pkg"}}, 0, false},
      {"bl2sig3", {{"input", "s"}}, 0, false},
      {"bl2sig3", {{"input", "s"}, {"krvuserkey", "pkg"}}, 0, false},
      {"bl30sig", {{"input", "s"}, {"krvuserkey", "pkg"}}, 0, false},
      {"bl40sig", {{"input", "s"}, {"krvuserkey", "pkg"}, {"output", "o"}}, 0, false},
      {"bl3sig", {{"input", "s"}}, 0, true},
      {"bl3sig", {{"in", "s"}, {"krvuserkey", "pkg"}, {"type", "bl31"}}, 0, false},
      {"bl3sig3", {{"input", "s"}}, 0, true},
      {"bl3sig3", {{"input", "s"}, {"userkey", "u"}, {"type", "bl33"}}, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.command) + ", " + std::to_string(row.options.size()) + " options");
    const Spelled spaced = run_spelled(row.command, row.options, false);
    const Spelled attached = run_spelled(row.command, row.options, true);
    EXPECT_EQ(spaced.run.status, row.code & 0xff) << spaced.run.out;
    EXPECT_EQ(attached.run.status, spaced.run.status);
    EXPECT_EQ(attached.run.out, spaced.run.out);
    std::set<std::string> spaced_names, attached_names;
    for (const auto& f : spaced.files) spaced_names.insert(f.first);
    for (const auto& f : attached.files) attached_names.insert(f.first);
    EXPECT_EQ(attached_names, spaced_names);
    for (const auto& [name, bytes] : spaced.files) {
      SCOPED_TRACE(name);
      auto it = attached.files.find(name);
      if (it == attached.files.end()) continue;
      EXPECT_EQ(it->second.size(), bytes.size());
      if (kInputs.count(name) || row.same_bytes) {
        EXPECT_EQ(it->second, bytes);
      }
    }
    if (row.code == 0) {
      EXPECT_GT(spaced.files.size(), kInputs.size()) << "the run wrote its output";
    }
  }
}

}  // namespace
