// "bl2enc", "bl2enc3", "bl30enc", "bl40enc" and "pxpproc" through the built binary; every
// output is cross-checked against openssl.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/openssl.h"
#include "support/test_support.h"

using namespace krv::test;

namespace {

// BL30/BL40 form: every 2 KiB chunk its own chain from a zero IV.
std::vector<uint8_t> openssl_chunks(const std::vector<uint8_t>& key,
                                    const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  for (size_t off = 0; off < data.size(); off += 2048) {
    auto part = openssl_cbc_encrypt(slice(data, off, std::min<size_t>(2048, data.size() - off)), key);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The forms differ in what is encrypted and with which key. BL2 is one chain over the first 64
// KiB, BL30 is separate chunks under the file's key, and BL40 is the same chunks under a key
// derived from it.
enum class Form { kBl2, kBl30, kBl40 };

TEST(StageEnc, Outputs) {
  auto key32 = pattern_bytes(32, 40);
  auto package = pattern_bytes(6976, 41);
  struct Case {
    const char* name;
    const char* command;
    Form form;
    size_t size;
    std::vector<uint8_t> key_file;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"bl2enc 64 KiB", "--bl2enc", Form::kBl2, 65536, key32, {}},
      {"bl2enc3 64 KiB, level ignored", "--bl2enc3", Form::kBl2, 65536, key32, {"--level", "7"}},
      {"bl2enc 70000 bytes", "--bl2enc", Form::kBl2, 70000, key32, {}},
      {"bl2enc key package", "--bl2enc", Form::kBl2, 65536, package, {}},
      {"bl30enc", "--bl30enc", Form::kBl30, 5008, key32, {}},
      {"bl30enc key package", "--bl30enc", Form::kBl30, 4096, package, {}},
      {"bl40enc", "--bl40enc", Form::kBl40, 5008, key32, {}},
      {"bl40enc key package", "--bl40enc", Form::kBl40, 2048, package, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto stage = pattern_bytes(c.size, 50);
    write_bytes(dir.file("stage"), stage);
    write_bytes(dir.file("key"), c.key_file);
    std::vector<std::string> args{c.command, "--input", "stage", "--aeskey", "key"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run_tool(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.files(), (std::set<std::string>{"stage", "key", "stage.enc"}));
    EXPECT_EQ(read_bytes(dir.file("stage")), stage);
    auto out = read_bytes(dir.file("stage.enc"));
    ASSERT_EQ(out.size(), stage.size());
    auto key = slice(c.key_file, c.key_file.size() - 32, 32);
    std::vector<uint8_t> expect;
    switch (c.form) {
      case Form::kBl2:
        expect = openssl_cbc_encrypt(slice(stage, 0, 65536), key);
        expect.insert(expect.end(), stage.begin() + 65536, stage.end());
        break;
      case Form::kBl30: expect = openssl_chunks(key, stage); break;
      case Form::kBl40: expect = openssl_chunks(slice(sha256(key.data(), 16), 0, 32), stage); break;
    }
    EXPECT_EQ(out, expect);
  }
}

// A stage over 2 GiB (a sparse file here) is refused with a line that says so, not as a
// missing source; nothing is written.
TEST(StageEnc, StageOver2GiB) {
  TempDir dir;
  write_bytes(dir.file("key"), pattern_bytes(32, 61));
  ASSERT_EQ(krv::test::run_shell("truncate -s 2200M stage", dir.path()).status, 0);
  auto r = run_tool({"--bl2enc", "--input", "stage", "--aeskey", "key", "--output", "out"},
                    dir.path());
  EXPECT_EQ(r.status, 7089 & 0xff);
  EXPECT_EQ(r.out, "krv log : error! [stage] is larger than 2 GiB\n" + tool_path() +
                       " bl2enc fail[7089]!\n");
  EXPECT_EQ(dir.files(), (std::set<std::string>{"key", "stage"}));
}

TEST(StageEnc, Failures) {
  struct Case {
    const char* name;
    const char* command;
    size_t size;
    size_t key_size;
    std::vector<std::string> extra;
    int code;  // every failure leaves the input and key as they were and no output
    std::string line = "";  // printed before the failure line
  };
  const Case cases[] = {
      {"bl2enc short BL2", "--bl2enc", 60000, 32, {}, 1390},
      {"bl2enc 64-byte key", "--bl2enc", 65536, 64, {}, 7248},
      {"bl2enc no key", "--bl2enc", 65536, 0, {}, 7228},
      {"bl2enc no input", "--bl2enc", 0, 32, {}, 7223},
      {"bl2enc output is input", "--bl2enc", 65536, 32, {"--output", "stage"}, 7250,
       "krv log : error! output [stage] is the input\n"},
      {"bl30enc 64-byte key", "--bl30enc", 4096, 64, {}, 7416},
      {"bl40enc 64-byte key", "--bl40enc", 4096, 64, {}, 7416},
      {"bl30enc 1000 bytes", "--bl30enc", 1000, 32, {}, 1494},
      {"bl40enc 1000 bytes", "--bl40enc", 1000, 32, {}, 1619},
      {"bl30enc no key", "--bl30enc", 4096, 0, {}, 7396},
      {"bl40enc no input", "--bl40enc", 0, 32, {}, 7391},
      {"bl30enc output is input", "--bl30enc", 4096, 32, {"--output", "stage"}, 7418,
       "krv log : error! output [stage] is the input\n"},
      {"bl2enc output is the key file", "--bl2enc", 65536, 32, {"--output", "key"}, 7250,
       "krv log : error! output [key] is the key file\n"},
      {"bl40enc output is the key file", "--bl40enc", 4096, 6976, {"--output", "key"}, 7418,
       "krv log : error! output [key] is the key file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::set<std::string> files;
    auto stage = pattern_bytes(c.size, 60);
    auto key = pattern_bytes(c.key_size, 61);
    std::vector<std::string> args{c.command};
    if (c.size) {
      write_bytes(dir.file("stage"), stage);
      files.insert("stage");
    }
    args.insert(args.end(), {"--input", "stage"});
    if (c.key_size) {
      write_bytes(dir.file("key"), key);
      files.insert("key");
      args.insert(args.end(), {"--aeskey", "key"});
    }
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run_tool(args, dir.path());
    EXPECT_EQ(r.status, c.code & 0xFF);
    EXPECT_EQ(r.out, c.line + tool_path() + " " + (c.command + 2) + " fail[" +
                         std::to_string(c.code) + "]!\n");
    EXPECT_EQ(dir.files(), files);
    if (c.size) {
      EXPECT_EQ(read_bytes(dir.file("stage")), stage);
    }
    if (c.key_size) {
      EXPECT_EQ(read_bytes(dir.file("key")), key);
    }
  }
}

TEST(StageEnc, ChunksAndKeys) {
  TempDir dir;
  auto half = pattern_bytes(2048, 70);
  auto stage = half;
  // The stage is the same 2 KiB twice. If the chain restarts at each chunk, both halves encrypt to
  // the same bytes; one chain running through the stage would make the second half differ.
  stage.insert(stage.end(), half.begin(), half.end());
  write_bytes(dir.file("stage"), stage);
  auto key_a = pattern_bytes(32, 71);
  auto key_b = key_a;
  // Key b differs from key a in its last 16 bytes alone, the part that the BL40 derivation leaves
  // out.
  for (size_t i = 16; i < 32; ++i) key_b[i] ^= 0xFF;
  write_bytes(dir.file("a"), key_a);
  write_bytes(dir.file("b"), key_b);
  auto run = [&](const char* cmd, const char* key, const char* out) {
    auto r = run_tool({cmd, "--input", "stage", "--aeskey", key, "--output", out}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    return read_bytes(dir.file(out));
  };
  auto bl30 = run("--bl30enc", "a", "bl30");
  EXPECT_EQ(slice(bl30, 0, 2048), slice(bl30, 2048, 2048));
  EXPECT_NE(slice(bl30, 0, 2048), half);
  auto bl40a = run("--bl40enc", "a", "bl40a");
  auto bl40b = run("--bl40enc", "b", "bl40b");
  EXPECT_EQ(bl40a, bl40b);
  // The stage and key file are the same, so the difference from BL30 comes from the derived key.
  // Without this check, equal BL40 outputs for both keys would prove less.
  EXPECT_NE(bl40a, bl30);
  EXPECT_EQ(slice(bl40a, 0, 2048), slice(bl40a, 2048, 2048));
}

TEST(PxpProc, AlwaysFails) {
  for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--input", "x"}}) {
    TempDir dir;
    // The file exists in both rounds, so the round with "--input x" fails although its input is
    // there. The code is the same with and without it.
    write_text(dir.file("x"), "data");
    std::vector<std::string> args{"--pxpproc"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run_tool(args, dir.path());
    EXPECT_EQ(r.status, 16543 & 0xFF);
    EXPECT_EQ(r.out, tool_path() + " pxpproc fail[16543]!\n");
    EXPECT_EQ(dir.files(), (std::set<std::string>{"x"}));
  }
}

}  // namespace

// A directory, FIFO or device named as stage, key or output is refused before anything is
// opened: it would be copied as nothing, block the run, or be taken as the output.
TEST(StageEnc, NonRegularFilesAreRefused) {
  // The command line is the same for all rows but for the command. The special argument picks
  // which of stage, key or out is replaced by the directory, FIFO or device.
  auto row = [](const char* name, const char* command, const char* special, SpecialKind kind, int code) {
    return SpecialFileCase{
        name, {command, "--input", "stage", "--aeskey", "key", "--output", "out"}, special, kind, code};
  };
  // Stage and key refusals give the same codes as a missing file in Failures, such as 7223 for a
  // BL2 stage. The regular stage has 4096 bytes, too few for "bl2enc", so a code of 7228 or 7250
  // also shows that the file kinds are checked before the length error 1390.
  expect_special_files_refused(
      {
          row("bl30enc directory as stage", "--bl30enc", "stage", SpecialKind::kDir, 7391),
          row("bl40enc directory as stage", "--bl40enc", "stage", SpecialKind::kDir, 7391),
          row("bl2enc FIFO as stage", "--bl2enc", "stage", SpecialKind::kFifo, 7223),
          row("bl2enc FIFO as key", "--bl2enc", "key", SpecialKind::kFifo, 7228),
          row("bl40enc FIFO as key", "--bl40enc", "key", SpecialKind::kFifo, 7396),
          row("bl2enc FIFO as output", "--bl2enc", "out", SpecialKind::kFifo, 7250),
          row("bl2enc device as output", "--bl2enc", "out", SpecialKind::kDevice, 7250),
          row("bl30enc device as output", "--bl30enc", "out", SpecialKind::kDevice, 7418),
      },
      {{"stage", pattern_bytes(4096, 62)}, {"key", pattern_bytes(32, 63)}});
}

namespace {

// A copy cut short by a full disk (here the file-size limit) leaves no part of the plain stage
// under the encrypted name.
TEST(StageEnc, ShortCopyLeavesNoOutput) {
  TempDir dir;
  // 64 KiB is enough for "bl2enc" and a whole number of chunks for the other two, so the size
  // limit is what makes the runs fail.
  write_bytes(dir.file("stage"), pattern_bytes(65536, 80));
  write_bytes(dir.file("key"), pattern_bytes(32, 81));
  for (const char* cmd : {"--bl2enc", "--bl30enc", "--bl40enc"}) {
    SCOPED_TRACE(cmd);
    // Shells count the limit in units of 512 or 1024 bytes, which gives 8 or 16 KiB, below the
    // stage size either way. The status is echoed because the shell's own status would be that of
    // echo, and any value but 0 is accepted, since the tool may report the error or be ended by
    // the signal for the limit.
    auto r = run_shell(std::string("ulimit -f 16; '") + tool_path() + "' " + cmd +
                           " --input stage --aeskey key --output out; echo rc=$?",
                       dir.path());
    EXPECT_EQ(r.out.find("rc=0"), std::string::npos) << r.out;
    // The three commands use one directory and one output name, so each must have removed its
    // partial file before the next one runs.
    EXPECT_EQ(dir.files(), (std::set<std::string>{"stage", "key"}));
  }
}

}  // namespace
