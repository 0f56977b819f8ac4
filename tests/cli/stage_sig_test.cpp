// Runs of the built binary for "bl2sig", "bl2sig3", "bl30sig" and "bl40sig": every file written is
// read back by an independent reader (header fields, key area, openssl signature check, digest).
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "image/signed_blk_file_check.h"
#include "keys/test_keys.h"
#include "support/test_support.h"

using krv::test::check_signed_blk_file;
using krv::test::data_path;
using krv::test::exists;
using krv::test::expected_payload;
using krv::test::fail_line;
using krv::test::load_test_key;
using krv::test::pattern_bytes;
using krv::test::read_bytes;
using krv::test::run_tool;
using krv::test::SignedFileExpect;
using krv::test::TempDir;
using krv::test::TestKey;
using krv::test::write_bytes;

namespace {

constexpr size_t kNoFile = SIZE_MAX;

// The tests share one set of key files and refer to them by path. The signer and keymax returned
// here describe user.pkg as well as the pair of rsa1024.k1a and kmx.bin, so one expectation serves
// both ways of passing the keys.
class StageSigCli : public ::testing::Test {
 protected:
  static const krv::test::StageKeys& keys() { return krv::test::stage_keys(); }
  static std::string key(const std::string& name) { return keys().dir.file(name); }
  static std::vector<uint8_t> keymax() { return keys().keymax; }
  static const TestKey* signer() { return &keys().signer; }
};

// Three of these produce a signed file: kPackage, kUserKeyKeymax and kAll. kNone and kUserKeyOnly
// give the unsigned form, and the remaining three make the run fail. A new value needs a place in
// the switch of SignsEveryForm and, if it signs, in the condition that sets the expected signer.
enum class Keys {
  kNone,
  kPackage,          // --krvuserkey
  kUserKeyOnly,      // --userkey alone: no signature
  kUserKeyKeymax,    // --userkey and --keymax
  kAll,              // --krvuserkey with another --userkey and --keymax: the package wins
  kBadPackage,       // key package whose keymax signer has no usable word count
  kBadKeymax,        // the same as a keymax file
  kTextKey,          // --userkey of a text key file: no key blob
};

// One row describes either a success or a failure, and the code decides which fields count. With
// code 0 the written file is checked against payload_size and span_start. With another code,
// written and written_size describe a file put there before the run.
struct SignCase {
  const char* name;
  const char* command;
  size_t input_size;
  Keys keys;
  const char* skipsector;  // nullptr: not given
  const char* output;      // nullptr: default name
  int code;
  const char* written;     // file the run leaves beside the input, nullptr: none
  size_t written_size;     // for a failure: size of an earlier file there, which stays
  size_t payload_size;     // for a success
  uint32_t span_start;     // unsigned form
  const char* message;     // standard output before the failure line
};

TEST_F(StageSigCli, SignsEveryForm) {
  // BL2 has a fixed payload of 61440 bytes, so 100 bytes are filled up and 70000 are cut. BL30 and
  // BL40 round up to 512 bytes: 1 gives 512 and 1000 gives 1024, while 65537 becomes 0x10200 and
  // is over the limit. An unsigned file with skipsector n starts its span at n * 512 - 16, so 2
  // gives 1008, 3 gives 1520 and 4 gives 2032; without the option it starts at 96. The value is
  // read as hexadecimal, so "10" means 16.
  const SignCase cases[] = {
      {"bl2 of 100 bytes", "bl2sig3", 100, Keys::kPackage, nullptr, nullptr, 0, "in.sig", 0,
       61440, 0, ""},
      {"bl2 of 70000 bytes", "bl2sig", 70000, Keys::kPackage, nullptr, nullptr, 0, "in.encrypt",
       0, 61440, 0, ""},
      {"bl2 unsigned", "bl2sig", 5000, Keys::kNone, nullptr, nullptr, 0, "in.pkg", 0, 61440, 96,
       ""},
      {"bl2 skipsector 2", "bl2sig3", 5000, Keys::kNone, "2", nullptr, 0, "in.sig", 0, 61440, 1008,
       ""},
      {"bl2 skipsector 10 is 16, counts as 4", "bl2sig", 5000, Keys::kNone, "10", nullptr, 0,
       "in.pkg", 0, 61440, 2032, ""},
      {"bl2 skipsector -1 counts as 4", "bl2sig", 5000, Keys::kNone, "-1", nullptr, 0, "in.pkg",
       0, 61440, 2032, ""},
      {"bl2 skipsector 0 with a key", "bl2sig", 5000, Keys::kPackage, "0", nullptr, 0,
       "in.encrypt", 0, 61440, 0, ""},
      {"bl2 skipsector 1 with a key", "bl2sig", 5000, Keys::kPackage, "1", nullptr, 16614, nullptr,
       0, 0, 0, ""},
      {"bl30 skipsector 4 with a key", "bl30sig", 5000, Keys::kUserKeyKeymax, "4", nullptr, 17536,
       nullptr, 0, 0, 0, ""},
      {"bl2 userkey without keymax", "bl2sig", 5000, Keys::kUserKeyOnly, nullptr, nullptr, 0,
       "in.pkg", 0, 61440, 96, ""},
      {"bl2 userkey and keymax", "bl2sig3", 5000, Keys::kUserKeyKeymax, nullptr, nullptr, 0,
       "in.sig", 0, 61440, 0, ""},
      {"bl2 package with userkey and keymax", "bl2sig3", 5000, Keys::kAll, nullptr, nullptr, 0,
       "in.sig", 0, 61440, 0, ""},
      {"bl30 of 65536 bytes", "bl30sig", 65536, Keys::kPackage, nullptr, nullptr, 0, "in.encrypt",
       0, 65536, 0, ""},
      {"bl30 of 65537 bytes", "bl30sig", 65537, Keys::kPackage, nullptr, nullptr, 17585, nullptr,
       0, 0, 0, "krv log: error! Illegal BL30 file length [in] len=0x10200, max is 0x10000\n"},
      {"bl30 empty", "bl30sig", 0, Keys::kPackage, nullptr, nullptr, 0, "in.encrypt", 0, 0, 0, ""},
      {"bl30 unsigned of 1 byte", "bl30sig", 1, Keys::kNone, nullptr, nullptr, 0, "in.pkg", 0, 512,
       96, ""},
      {"bl40 unsigned of 1000 bytes", "bl40sig", 1000, Keys::kNone, "3", nullptr, 0, "in.pkg", 0,
       1024, 1520, ""},
      {"bl40 of 65537 bytes", "bl40sig", 65537, Keys::kNone, nullptr, nullptr, 17585, nullptr, 0, 0,
       0, "krv log: error! Illegal BL40 file length [in] len=0x10200, max is 0x10000\n"},
      {"bl40 signed to a given output", "bl40sig", 1536, Keys::kUserKeyKeymax, nullptr, "out.bin",
       0, "out.bin", 0, 1536, 0, ""},
      {"bl2 bad keymax in the package", "bl2sig", 5000, Keys::kBadPackage, nullptr, nullptr, 16756,
       "in.encrypt", 2264, 0, 0, ""},
      {"bl30 bad keymax in the package", "bl30sig", 5000, Keys::kBadPackage, nullptr, nullptr,
       17710, "in.encrypt", 2264, 0, 0, ""},
      {"bl40 bad keymax file", "bl40sig", 5000, Keys::kBadKeymax, nullptr, nullptr, 17710,
       "in.encrypt", 2264, 0, 0, ""},
      {"bl2 text signing key", "bl2sig3", 5000, Keys::kTextKey, nullptr, nullptr, 16731, "in.sig",
       2264, 0, 0, "krv log : sig fail! Ln=16944 chk3=0x0 chk4 = 0x%x\n"},
      {"bl30 text signing key", "bl30sig", 5000, Keys::kTextKey, nullptr, nullptr, 17689,
       "in.encrypt", 2264, 0, 0, "krv log : sig fail! Ln=17893 chk3=0x0 chk4 = 0x%x\n"},
  };
  for (const SignCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<uint8_t> code = pattern_bytes(c.input_size, 7);
    write_bytes(dir.file("in"), code);

    std::vector<std::string> args{std::string("--") + c.command, "--input", "in"};
    // Options are added after the command and input, so the order of a row's key options is the
    // order of the calls in the switch.
    auto add = [&](const char* opt, const std::string& v) {
      args.push_back(opt);
      args.push_back(v);
    };
    const std::string user = data_path("rsa1024.k1a");
    switch (c.keys) {
      case Keys::kNone: break;
      case Keys::kPackage: add("--krvuserkey", key("user.pkg")); break;
      case Keys::kUserKeyOnly: add("--userkey", user); break;
      case Keys::kUserKeyKeymax:
        add("--userkey", user);
        add("--keymax", key("kmx.bin"));
        break;
      case Keys::kAll:
        // The user key and keymax given here belong to another key set, while the expectation
        // below still names the signer and keymax of user.pkg. The case passes just when the
        // package takes precedence.
        add("--userkey", data_path("rsa2048.k2a"));
        add("--keymax", key("kmx2.bin"));
        add("--krvuserkey", key("user.pkg"));
        break;
      case Keys::kBadPackage: add("--krvuserkey", key("bad.pkg")); break;
      case Keys::kBadKeymax:
        add("--userkey", user);
        add("--keymax", key("bad.kmx"));
        break;
      case Keys::kTextKey:
        // The keymax is a good one, so the failure comes from the signing key file alone.
        add("--userkey", data_path("rsa1024.txt"));
        add("--keymax", key("kmx.bin"));
        break;
    }
    if (c.skipsector) add("--skipsector", c.skipsector);
    if (c.output) add("--output", c.output);
    const std::vector<uint8_t> earlier = pattern_bytes(c.written_size, 9);
    // For a failure the earlier file is placed under the name the run would write to. It must
    // survive unchanged, which shows that a failed run does not replace an existing output with a
    // partial one.
    if (c.code != 0 && c.written) write_bytes(dir.file(c.written), earlier);

    auto r = run_tool(args, dir.path());
    std::string out = c.message;
    if (c.keys == Keys::kTextKey) {
      // No key blob: the key record's data offset reads 0 and the second probe falls 1016 bytes
      // into the payload, which starts right after the 1256-byte key area.
      char line[128];
      // The message of these rows is a format with one "%x", filled with two payload bytes, low
      // byte first: bytes 0x34 and 0x12 would print as 0x1234. Other rows' messages are used as
      // plain text and do not go through snprintf.
      std::snprintf(line, sizeof line, c.message, code[1016] | (code[1017] << 8));
      out = line;
    }
    if (c.code != 0) out += fail_line(c.command, c.code);
    EXPECT_EQ(r.out, out);
    // An exit status holds eight bits, so 17585 arrives as 177. The full code is compared through
    // the failure line above.
    EXPECT_EQ(r.status, c.code & 0xff);

    std::set<std::string> want{"in"};
    if (c.written) want.insert(c.written);
    // For success the set holds the input and the output, for failure the input and the earlier
    // file if there was one. A leftover temporary file would fail either comparison.
    EXPECT_EQ(dir.files(), want);
    EXPECT_EQ(read_bytes(dir.file("in")), code) << "input changed";
    // Rows without a written file have nothing further to read; the listing has already shown that
    // no output appeared.
    if (!c.written) continue;
    std::vector<uint8_t> file = read_bytes(dir.file(c.written));
    if (c.code != 0) {
      // A failure after the head was written leaves the earlier file byte for byte.
      EXPECT_EQ(file, earlier);
      continue;
    }
    SignedFileExpect x;
    x.payload = expected_payload(code, c.payload_size);
    x.span_start = c.span_start;
    // kUserKeyOnly is left out on purpose, since a user key without a keymax gives the unsigned
    // form. For the unsigned rows the signer and keymax of the expectation keep their defaults.
    if (c.keys == Keys::kPackage || c.keys == Keys::kUserKeyKeymax || c.keys == Keys::kAll) {
      x.signer = signer();
      x.keymax = keymax();
    }
    check_signed_blk_file(file, x);
  }
}

// Signing a file of this kind again takes its code from offset 4096, whatever its form.
TEST_F(StageSigCli, SignsASignedFileAgain) {
  TempDir dir;
  std::vector<uint8_t> code = pattern_bytes(3000, 9);
  write_bytes(dir.file("bl2"), code);
  const std::string pkg = key("user.pkg");
  const std::string user = data_path("rsa1024.k1a");
  // The steps form a chain in which the input of one is the output of the one before. The third
  // step gives no "--output", so its file gets the default name, "b" plus ".sig", and the fourth
  // step relies on that name.
  struct Step {
    std::vector<std::string> args;
    const char* output;
    bool signed_form;
  };
  // The order covers the changes of form: unsigned to signed, signed to signed with the keys
  // passed the other way, and signed back to unsigned.
  const Step steps[] = {
      {{"--bl2sig", "--input", "bl2", "--output", "a"}, "a", false},
      {{"--bl2sig3", "--input", "a", "--krvuserkey", pkg, "--output", "b"}, "b", true},
      {{"--bl2sig3", "--input", "b", "--userkey", user, "--keymax", key("kmx.bin")}, "b.sig", true},
      {{"--bl2sig", "--input", "b.sig", "--output", "c"}, "c", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.output);
    auto r = run_tool(s.args, dir.path());
    // A failed step must end the test here, because the next step would read a file that was not
    // written.
    ASSERT_EQ(r.status, 0) << r.out;
    SignedFileExpect x;
    // The expected payload is the same after every step: the 3000 bytes of code filled up to
    // 61440. BL2 has a fixed payload size, so taking the code from offset 4096 again neither
    // shifts nor lengthens it.
    x.payload = expected_payload(code, 61440);
    if (s.signed_form) {
      x.signer = signer();
      x.keymax = keymax();
    }
    check_signed_blk_file(read_bytes(dir.file(s.output)), x);
  }
}

// BL30 takes its payload size from the whole file, so each signing adds 4096 zero bytes until the
// file no longer fits.
TEST_F(StageSigCli, SignsABl30FileAgainUntilItIsTooLong) {
  TempDir dir;
  std::vector<uint8_t> code = pattern_bytes(1000, 3);
  write_bytes(dir.file("s0"), code);
  // The 1000 bytes of code become a payload of 1024, so s1 has 4096 + 1024 = 5120 bytes.
  ASSERT_EQ(run_tool({"--bl30sig", "--input", "s0", "--krvuserkey", key("user.pkg"), "--output",
                      "s1"},
                     dir.path())
                .status,
            0);
  auto r = run_tool({"--bl30sig", "--input", "s1", "--krvuserkey", key("user.pkg"), "--output",
                     "s2"},
                    dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  SignedFileExpect x;
  x.signer = signer();
  x.keymax = keymax();
  // The second run sizes the payload by the 5120 bytes of s1 but reads from offset 4096, where
  // just 1024 bytes are left. The other 4096 bytes are the zeros that each round adds.
  x.payload = expected_payload(code, 1024 + 4096);
  check_signed_blk_file(read_bytes(dir.file("s2")), x);

  // 62000 bytes: a file of 4096 + 62464 bytes, which is 66560 bytes of payload the next time.
  write_bytes(dir.file("big"), pattern_bytes(62000, 4));
  // This part signs without keys, so it also shows that the growth and the limit hold for the
  // unsigned form. The first run still fits, because 62464 is below the maximum of 65536.
  ASSERT_EQ(run_tool({"--bl30sig", "--input", "big", "--output", "big1"}, dir.path()).status, 0);
  r = run_tool({"--bl30sig", "--input", "big1", "--output", "big2"}, dir.path());
  EXPECT_EQ(r.out, "krv log: error! Illegal BL30 file length [big1] len=0x10400, max is 0x10000\n" +
                       fail_line("bl30sig", 17585));
  // The length is refused before an output is created, so no empty or partial file may exist.
  EXPECT_FALSE(exists(dir.file("big2")));
}

struct ArgCase {
  const char* name;
  std::vector<std::string> args;  // after the program path; "PKG" names a copy of the package
  int code;
  std::string message;
  std::set<std::string> left;  // beside "in" and "pkg"
};

TEST_F(StageSigCli, HandlerChecks) {
  const ArgCase cases[] = {
      {"bl2sig 3 arguments", {"--bl2sig", "in"}, 18089, "", {}},
      {"bl2sig3 3 arguments", {"--bl2sig3", "--input"}, 17991, "", {}},
      {"bl30sig 3 arguments", {"--bl30sig", "--in"}, 18196, "", {}},
      {"bl40sig 3 arguments", {"--bl40sig", "--level"}, 18241, "", {}},
      {"bl2sig 4 arguments", {"--bl2sig", "--input", "in"}, 0, "", {"in.pkg"}},
      {"bl2sig3 4 arguments", {"--bl2sig3", "--input", "in"}, 0, "", {"in.sig"}},
      {"bl2sig3 --input=in counts as 4", {"--bl2sig3", "--input=in"}, 0, "", {"in.sig"}},
      {"bl2sig package with 5 arguments", {"--bl2sig", "--krvuserkey", "pkg", "in"}, 18109, "", {}},
      {"bl2sig3 package with 5 arguments", {"--bl2sig3", "--krvuserkey", "pkg", "in"}, 18011, "",
       {}},
      {"bl30sig package with 5 arguments", {"--bl30sig", "--krvuserkey", "pkg", "in"}, 18216, "",
       {}},
      {"bl40sig package with 5 arguments", {"--bl40sig", "--krvuserkey=pkg", "in"}, 18261, "",
       {}},
      {"bl40sig --input=in counts as 2", {"--bl40sig", "--input=in", "--krvuserkey", "pkg"}, 0, "",
       {"in.encrypt"}},
      {"bl2sig3 missing input", {"--bl2sig3", "--input", "nope", "--level", "1"}, 18011,
       "krv log: error! Illegal [input] nope\n", {}},
      {"bl2sig3 missing package",
       {"--bl2sig3", "--input", "in", "--krvuserkey", "nope"}, 18011,
       "krv log: error! Illegal [krvuserkey] nope\n", {}},
      {"bl2sig3 missing user key", {"--bl2sig3", "--input", "in", "--userkey", "nope"}, 18011,
       "krv log: error! Illegal [userkey] nope\n", {}},
      {"bl2sig3 missing keymax", {"--bl2sig3", "--input", "in", "--keymax", "nope"}, 18011,
       "krv log: error! Illegal [keymax] nope\n", {}},
      {"bl2sig3 no input", {"--bl2sig3", "--output", "o", "--level", "1"}, 18011,
       "krv log: error! Please set input first!\n", {}},
      {"bl2sig no input", {"--bl2sig", "--output", "o", "--level", "1"}, 16580, "", {}},
      {"bl30sig no input", {"--bl30sig", "--output", "o", "--level", "1"}, 17501, "", {}},
      {"bl2sig missing input", {"--bl2sig", "--input", "nope", "--level", "1"}, 16646, "", {}},
      {"bl30sig missing input", {"--bl30sig", "--input", "nope", "--level", "1"}, 17574,
       "krv log: error! Illegal input [nope]\n", {}},
      {"bl2sig missing keymax while signing",
       {"--bl2sig", "--input", "in", "--userkey", "pkg", "--keymax", "nope"}, 16694, "", {}},
      {"bl2sig missing keymax unused", {"--bl2sig", "--input", "in", "--keymax", "nope"}, 0, "",
       {"in.pkg"}},
      {"bl2sig3 package of the wrong size", {"--bl2sig3", "--input", "in", "--krvuserkey", "in"},
       16676, "", {}},
      {"bl40sig keymax of the wrong size",
       {"--bl40sig", "--input", "in", "--userkey", "pkg", "--keymax", "pkg"}, 17660, "", {}},
      {"bl2sig3 output is the input", {"--bl2sig3", "--input", "in", "--output", "in"}, 16647,
       "krv log: error! output [in] is the input file\n", {}},
      {"bl30sig output is the package",
       {"--bl30sig", "--input", "in", "--krvuserkey", "pkg", "--output", "./pkg"}, 17602,
       "krv log: error! output [./pkg] is the krvuserkey file\n", {}},
      {"bl2sig abbreviated options", {"--bl2s", "--in", "in", "--krv", "pkg", "--out", "o"}, 0, "",
       {"o"}},
  };
  const std::vector<uint8_t> pkg = read_bytes(key("user.pkg"));
  const std::vector<uint8_t> code = pattern_bytes(1000, 5);
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir.file("in"), code);
    write_bytes(dir.file("pkg"), pkg);
    auto r = run_tool(c.args, dir.path());
    std::string out = c.message;
    std::string command = c.args[0].substr(2);
    if (command == "bl2s") command = "bl2sig";
    if (c.code != 0) out += fail_line(command, c.code);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.status, c.code & 0xff);
    std::set<std::string> want{"in", "pkg"};
    want.insert(c.left.begin(), c.left.end());
    EXPECT_EQ(dir.files(), want);
    EXPECT_EQ(read_bytes(dir.file("in")), code);
    EXPECT_EQ(read_bytes(dir.file("pkg")), pkg);
  }
}

// A directory, FIFO or device named as stage, key package or output is refused before anything
// is written: a device there stays as it was, and a FIFO does not block the run.
TEST_F(StageSigCli, NonRegularFilesAreRefused) {
  using krv::test::SpecialKind;
  // Each row runs the same full command line with a signing key package, and special picks which
  // of in, pkg or out is replaced by the directory, FIFO or device.
  auto row = [](const char* name, const char* command, const char* special, SpecialKind kind, int code) {
    return krv::test::SpecialFileCase{
        name, {command, "--input", "in", "--krvuserkey", "pkg", "--output", "out"}, special, kind, code};
  };
  // For BL2 a refused stage and a refused output share the code 16646, and a refused package gives
  // 16666. BL30 and BL40 use 17601 for stage and output, which differs from the 17574 that a
  // missing BL30 input gives in HandlerChecks. The contents listed last are those of the regular
  // files beside the special one.
  krv::test::expect_special_files_refused(
      {
          row("bl2sig3 device as output", "--bl2sig3", "out", SpecialKind::kDevice, 16646),
          row("bl30sig device as output", "--bl30sig", "out", SpecialKind::kDevice, 17601),
          row("bl2sig FIFO as output", "--bl2sig", "out", SpecialKind::kFifo, 16646),
          row("bl40sig FIFO as stage", "--bl40sig", "in", SpecialKind::kFifo, 17601),
          row("bl2sig3 FIFO as key package", "--bl2sig3", "pkg", SpecialKind::kFifo, 16666),
          row("bl2sig directory as stage", "--bl2sig", "in", SpecialKind::kDir, 16646),
      },
      {{"in", pattern_bytes(1000, 6)}, {"pkg", read_bytes(key("user.pkg"))}});
}

}  // namespace
