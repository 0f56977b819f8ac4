// "bl3enc" through the built binary; every stored payload is decrypted with openssl.
#include <gtest/gtest.h>
#include <lz4.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "support/openssl.h"
#include "support/test_support.h"

using namespace krv;
using namespace krv::test;

namespace {

// Stores the payload of a control-block file in payload order and decrypts it with openssl under
// the block's key and IV.
struct Opened {
  // All three stay empty when the file is under 1024 bytes; a wrong total size fills block alone.
  // A caller can therefore spot a failed open by the size of the member it needs.
  std::vector<uint8_t> block, stored, plain;
};

Opened open_ctrl_file(const std::string& path) {
  Opened o;
  auto file = read_bytes(path);
  EXPECT_GE(file.size(), 1024u);
  if (file.size() < 1024) return o;
  o.block = slice(file, 0, 512);
  size_t len = load_le32(o.block, 0x010);
  EXPECT_EQ(file.size(), len + 512);
  if (file.size() != len + 512) return o;
  o.stored = slice(file, len, 512);
  o.stored.insert(o.stored.end(), file.begin() + 512, file.begin() + static_cast<long>(len));
  o.plain = openssl_cbc_decrypt(o.stored, slice(o.block, 0x40, 32), slice(o.block, 0x60, 16));
  return o;
}

// The fixed fields of a block that bl3enc writes for a payload of `len` bytes.
void expect_block(const std::vector<uint8_t>& b, uint32_t len) {
  EXPECT_EQ(load_le16(b, 0x000), 0);
  EXPECT_EQ(load_le16(b, 0x002), 0x200);
  EXPECT_EQ(load_le16(b, 0x004), 1);
  EXPECT_EQ(load_le16(b, 0x006), 1);
  EXPECT_EQ(load_le32(b, 0x008), 0u);
  EXPECT_TRUE(text_at(b, 0x00C, "KRVC"));
  // The same rounded payload length is stored three times, at 0x010, 0x018 and 0x01C; it excludes
  // the 512 bytes of the block itself.
  EXPECT_EQ(load_le32(b, 0x010), len);
  EXPECT_EQ(load_le32(b, 0x014), 0x200u);
  EXPECT_EQ(load_le32(b, 0x018), len);
  EXPECT_EQ(load_le32(b, 0x01C), len);
  EXPECT_TRUE(text_at(b, 0x088, "AES-CBC"));
  EXPECT_EQ(b[0x088 + 26], 0);
  EXPECT_EQ(slice(b, 0x0B0, 40), std::vector<uint8_t>(40, 0));
  EXPECT_EQ(load_le16(b, 0x0FA), 0x200);
  EXPECT_TRUE(text_at(b, 0x0FC, "KRVC"));
  EXPECT_EQ(slice(b, 0x150, 176), std::vector<uint8_t>(176, 0));
}

// A stage counts as having an extension header when its first little-endian word is this value.
// The header takes the first 512 bytes, so n = 1512 leaves 1000 bytes of payload; n must be at
// least 4 for the store.
std::vector<uint8_t> with_ext_hdr(size_t n) {
  auto v = pattern_bytes(n, 21);
  store_le32(v, 0, 0x12348765);
  return v;
}

// A key file longer than 32 bytes. The key is expected to be its last 32 bytes, here from offset
// 6944.
std::vector<uint8_t> key_package() {
  auto v = pattern_bytes(6976, 33);
  return v;
}

TEST(Bl3Enc, Payloads) {
  struct Case {
    const char* name;
    std::vector<uint8_t> stage;
    std::vector<uint8_t> key;  // empty: no --aeskey
    bool key_missing;          // --aeskey names no file
    uint32_t len;
    size_t skip;
  };
  const Case cases[] = {
      {"100-byte stage", pattern_bytes(100, 1), {}, false, 512, 0},
      {"exactly 4096 bytes", pattern_bytes(4096, 2), {}, false, 4096, 0},
      {"ExtHdr stage", with_ext_hdr(1512), {}, false, 1024, 512},
      {"32-byte key file", pattern_bytes(700, 3), pattern_bytes(32, 4), false, 1024, 0},
      {"key package", pattern_bytes(513, 5), key_package(), false, 1024, 0},
      {"missing key file", pattern_bytes(512, 6), {}, true, 512, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir.file("stage"), c.stage);
    std::vector<std::string> args{"--bl3enc", "--input", "stage"};
    std::set<std::string> files{"stage", "stage.enc"};
    if (!c.key.empty()) {
      write_bytes(dir.file("key"), c.key);
      files.insert("key");
    }
    if (!c.key.empty() || c.key_missing) args.insert(args.end(), {"--aeskey", "key"});
    auto r = run_tool(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.files(), files);
    EXPECT_EQ(file_mode(dir.file("stage.enc")), 0600u);  // the block holds the key in the clear
    auto o = open_ctrl_file(dir.file("stage.enc"));
    ASSERT_EQ(o.block.size(), 512u);
    expect_block(o.block, c.len);
    auto expect = slice(c.stage, c.skip, c.stage.size() - c.skip);
    expect.resize(c.len, 0);
    EXPECT_EQ(o.plain, expect);
    EXPECT_EQ(slice(o.block, 0x020, 32), sha256(o.stored));
    EXPECT_EQ(slice(o.block, 0x100, 80), c.skip ? slice(c.stage, 0, 80) : std::vector<uint8_t>(80, 0));
    if (!c.key.empty()) {
      EXPECT_EQ(slice(o.block, 0x040, 32), slice(c.key, c.key.size() - 32, 32));
    }
  }
}

TEST(Bl3Enc, Failures) {
  struct Case {
    const char* name;
    std::vector<uint8_t> stage;
    std::vector<uint8_t> key;
    std::vector<std::string> extra;
    int code;
    std::set<std::string> files;  // besides the input and the key
    std::string line = "";        // printed before the failure line
  };
  const Case cases[] = {
      {"33-byte key", pattern_bytes(100, 1), pattern_bytes(33, 2), {"--aeskey", "key"}, 7564, {}},
      {"missing input", {}, {}, {"--input", "none"}, 7499, {}},
      {"ExtHdr alone: nothing to copy", with_ext_hdr(512), {}, {}, 1829, {}},
      {"output is the input", pattern_bytes(100, 1), {}, {"--output", "stage"}, 7835, {},
       "krv log : error! output [stage] is the input\n"},
      {"output is the key file", pattern_bytes(100, 1), pattern_bytes(6976, 2), {"--aeskey", "key", "--output", "key"},
       7835, {}, "krv log : error! output [key] is the key file\n"},
      {"incompressible 300 KiB", pattern_bytes(300 * 1024, 3), {}, {"--compress", "lz4"}, 7834, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::set<std::string> files = c.files;
    std::vector<std::string> args{"--bl3enc", "--input", "stage"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    if (!c.stage.empty()) {
      write_bytes(dir.file("stage"), c.stage);
      files.insert("stage");
    }
    if (!c.key.empty()) {
      write_bytes(dir.file("key"), c.key);
      files.insert("key");
    }
    auto r = run_tool(args, dir.path());
    EXPECT_EQ(r.status, c.code & 0xFF);
    EXPECT_EQ(r.out, c.line + tool_path() + " bl3enc fail[" + std::to_string(c.code) + "]!\n");
    EXPECT_EQ(dir.files(), files);
    if (!c.stage.empty()) {
      EXPECT_EQ(read_bytes(dir.file("stage")), c.stage);
    }
    if (!c.key.empty()) {
      EXPECT_EQ(read_bytes(dir.file("key")), c.key);
    }
  }
}

// The compressed temporary (output + ".lz4") is written over and removed: naming the input or the
// key file that way, or a name that does not fit, is refused before anything is written.
TEST(Bl3Enc, CompressionTemporaryNeverNamesAnInput) {
  struct Case {
    const char* name;
    const char* input;
    const char* key;  // nullptr: no --aeskey
    const char* output;
    bool earlier_output = false;  // a file from an earlier run at the output path stays
  } cases[] = {
      {"input", "stage.lz4", nullptr, "stage"},
      {"key file", "stage", "out.lz4", "out"},
      {"name too long", "stage", nullptr, nullptr, true},
  };
  // 252 characters fit the usual limit of 255 for a file name, but ".lz4" makes 256. The output
  // name is thus valid by itself, which lets the earlier output exist, and just the temporary's
  // name is too long.
  const std::string long_name(252, 'o');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto stage = pattern_bytes(3000, 4);
    auto key = pattern_bytes(32, 5);
    write_bytes(dir.file(c.input), stage);
    std::set<std::string> files{c.input};
    const std::string output = c.output ? c.output : long_name;
    if (c.earlier_output) {
      // Any recognisable content will do for the earlier output; the key bytes are reused so that
      // the check at the end has something to compare with.
      write_bytes(dir.file(output), key);
      files.insert(output);
    }
    std::vector<std::string> args{"--bl3enc", "--input", c.input, "--output", output, "--compress", "lz4"};
    if (c.key) {
      write_bytes(dir.file(c.key), key);
      files.insert(c.key);
      args.insert(args.end(), {"--aeskey", c.key});
    }
    auto r = run_tool(args, dir.path());
    EXPECT_EQ(r.out, tool_path() + " bl3enc fail[7833]!\n");
    EXPECT_EQ(dir.files(), files);
    EXPECT_EQ(read_bytes(dir.file(c.input)), stage);
    if (c.key) {
      EXPECT_EQ(read_bytes(dir.file(c.key)), key);
    }
    if (c.earlier_output) {
      EXPECT_EQ(read_bytes(dir.file(output)), key);
    }
  }
}

// A file that already starts with a control block is not encrypted twice: the run reports success
// and writes nothing, with or without --output.
TEST(Bl3Enc, ControlBlockInputIsLeftAlone) {
  TempDir dir;
  write_bytes(dir.file("stage"), pattern_bytes(3000, 9));
  ASSERT_EQ(run_tool({"--bl3enc", "--input", "stage", "--output", "once"}, dir.path()).status, 0);
  auto once = read_bytes(dir.file("once"));
  // Known content at the output path tells an untouched file from one that was rewritten or
  // emptied.
  write_text(dir.file("keep"), "old content");
  auto r = run_tool({"--bl3enc", "--input", "once", "--output", "keep"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_bytes(dir.file("keep")), std::vector<uint8_t>({'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'}));
  // With the default name a result would appear as "once.enc", which the listing below rules out.
  r = run_tool({"--bl3enc", "--input", "once"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.files(), (std::set<std::string>{"stage", "once", "keep"}));
  EXPECT_EQ(read_bytes(dir.file("once")), once);
}

TEST(Bl3Enc, Lz4Payload) {
  for (size_t n : {size_t{10000}, size_t{10001}}) {
    SCOPED_TRACE(n);
    TempDir dir;
    auto stage = compressible(n);
    write_bytes(dir.file("stage"), stage);
    auto r = run_tool({"--bl3enc", "--input", "stage", "--compress", "lz4", "--uclcompact", "9"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(dir.files(), (std::set<std::string>{"stage", "stage.enc"}));
    EXPECT_EQ(file_mode(dir.file("stage.enc")), 0600u);
    auto o = open_ctrl_file(dir.file("stage.enc"));
    ASSERT_GE(o.plain.size(), 128u);
    const auto& p = o.plain;
    EXPECT_TRUE(text_at(p, 0x00, "LZ4C"));
    EXPECT_EQ(load_le16(p, 0x04), 0);
    EXPECT_EQ(load_le16(p, 0x06), 0x80);
    EXPECT_EQ(load_le32(p, 0x08), n);
    uint32_t packed = load_le32(p, 0x0C);
    EXPECT_LT(packed, n);
    uint32_t len = (128 + packed + 511) / 512 * 512;
    expect_block(o.block, len);
    EXPECT_EQ(slice(p, 0x10, 32), n % 16 == 0 ? sha256(stage) : std::vector<uint8_t>(32, 0));
    EXPECT_EQ(p[0x30 + 16], 0);
    EXPECT_EQ(p[0x5B], 0);
    EXPECT_TRUE(text_at(p, 0x5C, "LZ4C"));
    EXPECT_EQ(slice(p, 0x60, 32), sha256(p.data(), 0x60));
    EXPECT_EQ(slice(p, 128 + packed, len - 128 - packed), std::vector<uint8_t>(len - 128 - packed, 0));
    EXPECT_EQ(slice(o.block, 0x020, 32), sha256(o.stored));
    std::vector<uint8_t> back(n);
    ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(p.data() + 128), reinterpret_cast<char*>(back.data()),
                                  static_cast<int>(packed), static_cast<int>(n)),
              static_cast<int>(n));
    EXPECT_EQ(back, stage);
  }
}

TEST(Bl3Enc, OtherCompressWordsDoNotCompress) {
  for (const char* word : {"LZ4", "lz4-fix", "lz", ""}) {
    SCOPED_TRACE(word);
    TempDir dir;
    auto stage = compressible(10000);
    write_bytes(dir.file("stage"), stage);
    auto r = run_tool({"--bl3enc", "--input", "stage", "--compress", word, "--output", "out"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    auto o = open_ctrl_file(dir.file("out"));
    expect_block(o.block, 10240);
    stage.resize(10240, 0);
    EXPECT_EQ(o.plain, stage);
  }
}

}  // namespace

// A directory, FIFO or device named as stage, key or output is refused before anything is
// opened: a FIFO would block the run.
TEST(Bl3Enc, NonRegularFilesAreRefused) {
  // Each row runs the same full command, with stage, key, output and compression, and differs in
  // which of the names is the special file. A stage that is not a regular file gets the code of a
  // missing input, 7499.
  auto row = [](const char* name, const char* special, SpecialKind kind, int code) {
    return SpecialFileCase{name,
                           {"--bl3enc", "--input", "stage", "--aeskey", "key", "--output", "out", "--compress", "lz4"},
                           special, kind, code};
  };
  expect_special_files_refused(
      {
          row("FIFO as stage", "stage", SpecialKind::kFifo, 7499),
          row("directory as stage", "stage", SpecialKind::kDir, 7499),
          row("FIFO as key", "key", SpecialKind::kFifo, 7547),
          row("FIFO as output", "out", SpecialKind::kFifo, 7589),
          row("device as output, compression fails", "out", SpecialKind::kDevice, 7589),
      },
      {{"stage", pattern_bytes(1000, 4)}, {"key", pattern_bytes(32, 5)}});
}

namespace {

// Eight runs started at once on the same stage with different outputs all succeed with whole
// outputs. On one output they share the compression temporary "<output>.lz4", which each creates
// exclusively: a run that finds it taken fails, and the output is still one whole run's.
TEST(Bl3Enc, ParallelCompressedRunsKeepApart) {
  TempDir dir;
  auto stage = compressible(100000);
  write_bytes(dir.file("stage"), stage);
  for (const std::string output : {"out$i", "same"}) {
    SCOPED_TRACE(output);
    auto r = run_shell("fails=0; pids=; for i in 0 1 2 3 4 5 6 7; do '" + tool_path() +
                           "' --bl3enc --input stage --compress lz4 --output " + output +
                           " >/dev/null & pids=\"$pids $!\"; done; "
                           "for p in $pids; do wait $p || fails=$((fails+1)); done; echo fails=$fails",
                       dir.path());
    if (output != "same") {
      EXPECT_EQ(r.out, "fails=0\n");
    } else {
      EXPECT_NE(r.out, "fails=8\n");
    }
    std::set<std::string> want{"stage"};
    for (int i = 0; i < 8; ++i) want.insert(output == "same" ? output : "out" + std::to_string(i));
    EXPECT_EQ(dir.files(), want);
    for (const std::string& out : want) {
      if (out == "stage") continue;
      SCOPED_TRACE(out);
      auto o = open_ctrl_file(dir.file(out));
      ASSERT_GE(o.plain.size(), 128u);
      EXPECT_EQ(slice(o.block, 0x020, 32), sha256(o.stored));
      uint32_t packed = load_le32(o.plain, 0x0C);
      ASSERT_LE(128 + packed, o.plain.size());
      std::vector<uint8_t> back(stage.size());
      ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(o.plain.data() + 128),
                                    reinterpret_cast<char*>(back.data()), static_cast<int>(packed),
                                    static_cast<int>(back.size())),
                static_cast<int>(stage.size()));
      EXPECT_EQ(back, stage);
      std::remove(dir.file(out).c_str());
    }
  }
}

// A write cut by a file-size limit (8 KiB) fails the run and leaves the earlier output byte for
// byte: no part of the plain stage appears under the encrypted name.
TEST(Bl3Enc, FileSizeLimitLeavesTheEarlierOutput) {
  TempDir dir;
  write_bytes(dir.file("stage"), pattern_bytes(65536, 20));
  const auto earlier = pattern_bytes(100, 21);
  write_bytes(dir.file("stage.enc"), earlier);
  // POSIX counts this limit in 512-byte units, so 16 means 8192 bytes, far below the 65536-byte
  // stage. The limit is set in the shell after the test wrote its files, so it binds the tool
  // alone.
  auto r = run_shell("ulimit -f 16; '" + tool_path() + "' --bl3enc --input stage; echo rc=$?", dir.path());
  // rc is 25 here. A process killed by a signal would show 128 plus the signal number, so this
  // value proves that the tool noticed the failed write and exited by itself.
  EXPECT_EQ(r.out, tool_path() + " bl3enc fail[7193]!\nrc=" + std::to_string(7193 & 0xFF) + "\n");
  EXPECT_EQ(read_bytes(dir.file("stage.enc")), earlier);
  EXPECT_EQ(dir.files(), (std::set<std::string>{"stage", "stage.enc"}));
}

}  // namespace
