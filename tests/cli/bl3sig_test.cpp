// Runs of the built binary for "bl3sig" and "bl3sig3": v3 signed stage files, their payload
// rounding, key area, image header and signature (checked with OpenSSL), the BL3X header of a
// stage with an extension header, compression, and the files left after failures.
#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "../image/stage_key_fixture.h"
#include "support/test_support.h"

using krv::test::concat;
using krv::test::data_path;
using krv::test::fail_line;
using krv::test::le32;
using krv::test::le64;
using krv::test::pattern_bytes;
using krv::test::put_le64;
using krv::test::read_bytes;
using krv::test::run_tool;
using krv::test::sha256;
using krv::test::slice;
using krv::test::TempDir;
using krv::test::write_bytes;
using krv::test::zeros;

namespace {

// Sizes of the key area and image header, and the payload offset that is their sum: 0x490 + 0x290
// = 0x720. A BL3X header in front shifts all of it by 0x100.
constexpr size_t kArea = 0x490, kHdr = 0x290, kPayload = 0x720;
// Expected in the image header at 0x50 for type bl31, in the byte order that guid_bytes produces.
constexpr const char* kBl31Uuid = "6d08d447-fe4c-4698-9b95-2950cbbd5a00";

// Checks a signed key area against the key file whose public half it must hold.
void expect_signed_area(const std::vector<uint8_t>& area, const std::string& key_file) {
  stage_test::PubKey key = stage_test::read_pub_key(key_file);
  const size_t k = key.k();
  const int code = k == 128 ? 1 : k == 256 ? 2 : 3;
  const char* tag = k == 128 ? "R1SA" : k == 256 ? "R2SA" : "R4SA";
  EXPECT_EQ(std::string(area.begin(), area.begin() + 4), "@KEY");
  EXPECT_EQ(le32(area, 0x04), 0x490u);
  EXPECT_EQ(area[0x08], 1);
  EXPECT_EQ(area[0x09], code);
  EXPECT_EQ(area[0x0a], 48);
  EXPECT_EQ(std::string(area.begin() + 0x0c, area.begin() + 0x10), tag);
  EXPECT_EQ(area[0x10], 5);
  EXPECT_EQ(le32(area, 0x14), 0x30u | (1076u << 16));   // blob offset, blob length
  EXPECT_EQ(le32(area, 0x18), 0x58u | (1036u << 16));   // data offset, data length
  // RsaPubKey at 0x58: n zero-filled to 128 words, e, the word count.
  EXPECT_EQ(slice(area, 0x58, k), key.n_le);
  EXPECT_EQ(slice(area, 0x58 + k, 512 - k), zeros(512 - k));
  EXPECT_EQ(le32(area, 0x58 + 0x200), key.e);
  EXPECT_EQ(le32(area, 0x58 + 0x408), k / 4);
  EXPECT_EQ(slice(area, 0x464, 12), zeros(12));
  EXPECT_EQ(slice(area, 0x470, 32), sha256(slice(area, 0x58, 0x204)));
}

struct SignedFile {
  std::vector<uint8_t> bytes;
  size_t h = 0;  // 0x100 with a BL3X header
  std::vector<uint8_t> area() const { return slice(bytes, h, kArea); }
  std::vector<uint8_t> hdr() const { return slice(bytes, h + kArea, kHdr); }
  std::vector<uint8_t> payload() const {
    return slice(bytes, h + kPayload, bytes.size() - h - kPayload);
  }
};

// googletest builds a new fixture for each test, so no files carry over between tests. The tool
// runs inside the directory, which is why arguments can be bare names and listings can be exact.
class Bl3SigCli : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path(const std::string& name) const { return dir.file(name); }
  krv::test::RunResult run(std::vector<std::string> args) { return run_tool(args, dir.path()); }
};

TEST_F(Bl3SigCli, PayloadIsRoundedPerStageType) {
  struct Case {
    const char* type;
    size_t n;
    size_t p;
    bool keyed;
  } cases[] = {
      {"bl30", 1000, 1024, true}, {"bl31", 1000, 1392, true}, {"bl31", 0, 368, true},
      {"bl30", 0, 0, true},       {"bl30", 512, 512, true},   {"bl33", 368, 368, true},
      {"bl301", 369, 880, true},  {"bl32", 4096, 4464, true},
      {"other", 1000, 1392, false},  // unsigned: any type pads as bl301
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.n));
    std::vector<uint8_t> stage = pattern_bytes(c.n, static_cast<uint32_t>(c.n));
    write_bytes(path("stage"), stage);
    std::vector<std::string> args{"--bl3sig3", "--input", "stage", "--type", c.type};
    if (c.keyed) args.insert(args.end(), {"--userkey", data_path("rsa1024.k1a")});
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.out;
    SignedFile f{read_bytes(path("stage.sig"))};
    ASSERT_EQ(f.bytes.size(), kPayload + c.p);
    EXPECT_EQ(le64(f.hdr(), 0x20), c.p);
    EXPECT_EQ(le64(f.hdr(), 0x28), kHdr);
    EXPECT_EQ(f.payload(), concat(stage, zeros(c.p - c.n)));
    EXPECT_EQ(slice(f.hdr(), 0x30, 32), sha256(f.payload()));
    if (std::string(c.type) != "bl30") {
      EXPECT_EQ((kHdr + c.p) % 512, 0u);
    }
    EXPECT_EQ(dir.files(), (std::set<std::string>{"stage", "stage.sig"}));
  }
}

TEST_F(Bl3SigCli, SignatureSpanFollowsKeySizeAndVerifiesWithOpenssl) {
  struct Case {
    const char* key;
    size_t k;
  } cases[] = {{"rsa1024.k1a", 128}, {"rsa2048.k2a", 256}, {"rsa4096.k4a", 512}};
  write_bytes(path("bl31.bin"), pattern_bytes(1000, 7));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = run({"--bl3sig3", "--input", "bl31.bin", "--userkey", data_path(c.key), "--type",
                  "bl31", "--output", "out"});
    ASSERT_EQ(r.status, 0) << r.out;
    SignedFile f{read_bytes(path("out"))};
    expect_signed_area(f.area(), data_path(c.key));
    std::vector<uint8_t> hdr = f.hdr();
    EXPECT_EQ(std::string(hdr.begin() + 0x10, hdr.begin() + 0x14), "@KRV");
    EXPECT_EQ(le32(hdr, 0x14), 1u);
    EXPECT_EQ(slice(hdr, 0, 16), zeros(16));
    EXPECT_EQ(slice(hdr, 0x50, 16), stage_test::guid_bytes(kBl31Uuid));
    std::vector<uint8_t> key_file = read_bytes(data_path(c.key));
    EXPECT_EQ(slice(hdr, 0x60, 32), slice(key_file, key_file.size() - 32, 32));
    EXPECT_EQ(slice(hdr, 0x80, 16), zeros(16));
    const size_t sig_at = kHdr - c.k;
    EXPECT_EQ(slice(hdr, 0x90, sig_at - 0x90), zeros(sig_at - 0x90));
    EXPECT_TRUE(stage_test::openssl_verify(dir.path(), stage_test::read_pub_key(data_path(c.key)),
                                           sha256(slice(hdr, 0x10, sig_at - 0x10)),
                                           slice(hdr, sig_at, c.k)));
    // A header changed inside the signed span no longer verifies.
    std::vector<uint8_t> bad = hdr;
    bad[sig_at - 1] ^= 1;
    EXPECT_FALSE(stage_test::openssl_verify(dir.path(),
                                            stage_test::read_pub_key(data_path(c.key)),
                                            sha256(slice(bad, 0x10, sig_at - 0x10)),
                                            slice(hdr, sig_at, c.k)));
  }
}

TEST_F(Bl3SigCli, SigningKeyChoiceAndOutputName) {
  std::vector<uint8_t> aes = pattern_bytes(32, 99);
  write_bytes(path("pkg"), stage_test::make_key_package(data_path("rsa1024.k1a"), aes));
  write_bytes(path("st"), pattern_bytes(600, 3));
  const std::string user = data_path("rsa2048.k2a");
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    const char* output;
    const char* signer;  // nullptr: unsigned
  } cases[] = {
      {"package", {"--krvuserkey", "pkg"}, "st.sig", "pkg"},
      {"userkey wins", {"--krvuserkey", "pkg", "--userkey", user}, "st.sig", "user"},
      {"missing userkey", {"--krvuserkey", "pkg", "--userkey", "nokey"}, "st.sig", nullptr},
      {"no key", {}, "st.pkg", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--bl3sig", "--input", "st", "--type", "bl33"};
    args.insert(args.end(), c.keys.begin(), c.keys.end());
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(dir.files(), (std::set<std::string>{"pkg", "st", c.output}));
    SignedFile f{read_bytes(path(c.output))};
    std::remove(path(c.output).c_str());
    if (!c.signer) {
      EXPECT_EQ(slice(f.hdr(), 0x60, 32), zeros(32));
      EXPECT_EQ(f.area()[0x09], 0);
      continue;
    }
    const bool pkg = std::string(c.signer) == "pkg";
    expect_signed_area(f.area(), pkg ? data_path("rsa1024.k1a") : user);
    std::vector<uint8_t> key_file = read_bytes(pkg ? path("pkg") : user);
    EXPECT_EQ(slice(f.hdr(), 0x60, 32), slice(key_file, key_file.size() - 32, 32));
    if (pkg) {
      EXPECT_EQ(slice(f.hdr(), 0x60, 32), aes);
    }
    // The header carries the key field: the file is owner-only.
    EXPECT_EQ(krv::test::file_mode(path(c.output)) & 077, 0u);
  }
}

TEST_F(Bl3SigCli, ExtensionHeaderBecomesBl3xHeader) {
  std::vector<uint8_t> ext(512, 0);
  const uint64_t first = 0x1122334455667788ull, second = 0x0000000005100000ull,
                 fourth = 0xA5A5A5A5ull, third = 0x99AABBCCDDEEFF00ull, fifth = 0x5A5A5A5Aull;
  put_le64(ext, 0, 0x12348765);
  put_le64(ext, 0x08, first);
  put_le64(ext, 0x10, second);
  put_le64(ext, 0x18, fourth);
  put_le64(ext, 0x20, third);
  put_le64(ext, 0x28, fifth);
  ext[0x4f] = 0xEE;  // still within the 80-byte head
  ext[0x50] = 0xDD;  // beyond it: not kept
  std::vector<uint8_t> code = pattern_bytes(4096, 11);
  write_bytes(path("bl31"), concat(ext, code));
  const std::string key = data_path("rsa2048.k2a");
  auto r = run({"--bl3sig3", "--input", "bl31", "--userkey", key, "--type", "bl31"});
  ASSERT_EQ(r.status, 0) << r.out;
  SignedFile f{read_bytes(path("bl31.sig")), 0x100};
  ASSERT_EQ(f.bytes.size(), 0x820u + 4096 + 368);
  std::vector<uint8_t> bl3x = slice(f.bytes, 0, 0x100);
  EXPECT_EQ(std::string(bl3x.begin(), bl3x.begin() + 8), "BL3X-HDR");
  EXPECT_EQ(le32(bl3x, 0x08), 0u);
  EXPECT_EQ(le32(bl3x, 0x0c), 0x100u);
  EXPECT_EQ(le64(bl3x, 0x10), first);
  EXPECT_EQ(le64(bl3x, 0x18), second);
  EXPECT_EQ(le64(bl3x, 0x20), third);
  EXPECT_EQ(le32(bl3x, 0x28), static_cast<uint32_t>(fourth));
  EXPECT_EQ(le32(bl3x, 0x2c), static_cast<uint32_t>(fifth));
  EXPECT_EQ(slice(bl3x, 0x30, 80), slice(ext, 0, 80));
  EXPECT_EQ(slice(bl3x, 0x80, 128), zeros(128));
  expect_signed_area(slice(f.bytes, 0x100, kArea), key);
  EXPECT_EQ(slice(f.bytes, 0x158, 256), stage_test::read_pub_key(key).n_le);
  EXPECT_EQ(std::string(f.bytes.begin() + 0x5a0, f.bytes.begin() + 0x5a4), "@KRV");
  EXPECT_EQ(slice(f.bytes, 0x820, f.bytes.size() - 0x820), concat(code, zeros(368)));
}

TEST_F(Bl3SigCli, UnsignedForm) {
  write_bytes(path("bl30"), pattern_bytes(700, 5));
  auto r = run({"--bl3sig3", "--input", "bl30", "--type", "bl30", "--krvuserkey", "absent"});
  ASSERT_EQ(r.status, 0) << r.out;
  SignedFile f{read_bytes(path("bl30.sig"))};
  std::vector<uint8_t> area = zeros(kArea);
  area[0] = '@', area[1] = 'K', area[2] = 'E', area[3] = 'Y';
  area[4] = 0x30, area[8] = 1, area[0x0a] = 48;
  EXPECT_EQ(f.area(), area);
  std::vector<uint8_t> hdr = f.hdr();
  EXPECT_EQ(slice(hdr, 0x50, 0x220), zeros(0x220));  // no UUID, no key field, no signature
  EXPECT_EQ(slice(hdr, 0x270, 32), sha256(slice(hdr, 0x10, 0x260)));
  EXPECT_EQ(le64(hdr, 0x20), 1024u);
}

TEST_F(Bl3SigCli, Compression) {
  // Compressible, and a multiple of 16 so that the container records its digest.
  std::vector<uint8_t> stage;
  for (int i = 0; i < 10000; ++i) stage.push_back(static_cast<uint8_t>((i / 40) % 7));
  write_bytes(path("st"), stage);
  struct Case {
    const char* command;
    const char* value;
    bool compressed;
    bool fixed;
  } cases[] = {
      {"--bl3sig", "lz4", true, false},     {"--bl3sig", "lz4hc", true, false},
      {"--bl3sig", "lz4-fix", true, true},  {"--bl3sig", "LZ4", false, false},
      {"--bl3sig3", "lz4", false, false},  // bl3sig3 has no --compress option
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.value);
    auto r = run({c.command, "--input", "st", "--userkey", data_path("rsa1024.k1a"), "--type",
                  "bl32", "--compress", c.value, "--output", "out"});
    ASSERT_EQ(r.status, 0) << r.out;
    SignedFile f{read_bytes(path("out"))};
    std::vector<uint8_t> payload = f.payload();
    EXPECT_EQ(slice(f.hdr(), 0x30, 32), sha256(payload));
    if (!c.compressed) {
      EXPECT_EQ(slice(payload, 0, stage.size()), stage);
      continue;
    }
    ASSERT_GE(payload.size(), 128u);
    std::vector<uint8_t> h = slice(payload, 0, 128);
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "LZ4C");
    EXPECT_EQ(std::string(h.begin() + 0x5c, h.begin() + 0x60), "LZ4C");
    EXPECT_EQ(le32(h, 0x04), 0x800000u);
    EXPECT_EQ(le32(h, 0x08), stage.size());
    const uint32_t packed = le32(h, 0x0c);
    EXPECT_EQ(payload.size(), (128 + packed + 656 + 511) / 512 * 512 - 656);
    EXPECT_EQ(slice(h, 0x10, 32), sha256(stage));
    EXPECT_EQ(slice(h, 0x60, 32), sha256(slice(h, 0, 0x60)));
    EXPECT_EQ(slice(h, 0x30, 32) == zeros(32), c.fixed);
    if (c.fixed) {
      EXPECT_EQ(slice(h, 0x50, 11), zeros(11));
    }
    std::vector<uint8_t> back(stage.size());
    int got = LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data() + 128),
                                  reinterpret_cast<char*>(back.data()), static_cast<int>(packed),
                                  static_cast<int>(back.size()));
    EXPECT_EQ(got, static_cast<int>(stage.size()));
    EXPECT_EQ(back, stage);
    EXPECT_EQ(slice(payload, 128 + packed, payload.size() - 128 - packed),
              zeros(payload.size() - 128 - packed));
    EXPECT_EQ(dir.files(), (std::set<std::string>{"st", "out"}));
  }
  // The fixed form makes equal image headers and payloads on two runs.
  std::vector<uint8_t> runs[2];
  for (auto& bytes : runs) {
    auto r = run({"--bl3sig", "--input", "st", "--userkey", data_path("rsa1024.k1a"), "--type",
                  "bl32", "--compress", "lz4-fix", "--output", "out"});
    ASSERT_EQ(r.status, 0) << r.out;
    bytes = read_bytes(path("out"));
  }
  EXPECT_EQ(slice(runs[0], kArea, runs[0].size() - kArea), slice(runs[1], kArea, runs[1].size() - kArea));
}

TEST_F(Bl3SigCli, FailuresLeaveOnlyTheInputs) {
  write_bytes(path("st"), pattern_bytes(1000, 2));
  write_bytes(path("zero.key"), zeros(4680));
  write_bytes(path("own.key"), read_bytes(data_path("rsa1024.k1a")));
  const std::string key = "own.key";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string line = "";  // the line before the failure line
  } cases[] = {
      {"bl3sig argument count", {"--bl3sig", "st"}, 18484},
      {"bl3sig3 argument count", {"--bl3sig3", "--input"}, 18981},
      {"bl3sig no input", {"--bl3sig", "--type", "bl31"}, 18512},
      {"bl3sig missing input", {"--bl3sig", "--input", "nofile"}, 18512},
      {"bl3sig3 missing input", {"--bl3sig3", "--input", "nofile"}, 19008},
      {"no type", {"--bl3sig3", "--input", "st", "--userkey", key}, 18817},
      {"unknown type", {"--bl3sig", "--input", "st", "--userkey", key, "--type", "BL31"}, 18843},
      {"unknown type, compressed",
       {"--bl3sig", "--input", "st", "--userkey", key, "--type", "bl3", "--compress", "lz4"},
       18843},
      {"text key", {"--bl3sig3", "--input", "st", "--userkey", data_path("rsa1024.txt"), "--type",
                    "bl31"}, 18608},
      {"key does not load", {"--bl3sig3", "--input", "st", "--userkey", "zero.key", "--type",
                             "bl31"}, 1031},
      {"output directory missing",
       {"--bl3sig3", "--input", "st", "--userkey", key, "--type", "bl31", "--output", "no/out"},
       18604},
      {"output is the input",
       {"--bl3sig3", "--input", "st", "--userkey", key, "--type", "bl31", "--output", "st"},
       18602, "krv log: error! output [st] is the [input] file\n"},
      {"output is the key",
       {"--bl3sig", "--input", "st", "--krvuserkey", key, "--type", "bl31", "--output", key},
       18602, "krv log: error! output [own.key] is the [krvuserkey] file\n"},
      {"output is the package that --userkey overrides",
       {"--bl3sig", "--input", "st", "--krvuserkey", key, "--userkey", data_path("rsa2048.k2a"),
        "--type", "bl31", "--output", key},
       18602, "krv log: error! output [own.key] is the [krvuserkey] file\n"},
      {"output is the package, --userkey missing",
       {"--bl3sig", "--input", "st", "--krvuserkey", key, "--userkey", "nokey", "--output", key},
       18602, "krv log: error! output [own.key] is the [krvuserkey] file\n"},
  };
  const std::vector<uint8_t> before = read_bytes(path("st"));
  const std::vector<uint8_t> key_before = read_bytes(path(key));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.code & 0xFF);
    EXPECT_EQ(r.out, c.line + fail_line(c.args[0].substr(2), c.code));
    EXPECT_EQ(dir.files(), (std::set<std::string>{"st", "zero.key", "own.key"}));
    EXPECT_EQ(read_bytes(path("st")), before);
  }
  EXPECT_EQ(read_bytes(path(key)), key_before);
}

// A failure removes only an output the run created: a signed file from an earlier run that a
// refused run never reached, a directory or a device named as output stay.
TEST_F(Bl3SigCli, FailureKeepsWhatItDidNotCreate) {
  write_bytes(path("st"), pattern_bytes(1000, 2));
  write_bytes(path("old.sig"), pattern_bytes(50, 1));
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  // A full device of our own (needs root); writes to it fail when the stream is closed.
  const bool device = ::mknod(path("full").c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0;
  const std::string key = data_path("rsa1024.k1a");
  struct Case {
    const char* output;
    const char* type;
    int code;
  } cases[] = {
      {"old.sig", nullptr, 18817},
      {"old.sig", "bl3", 18843},
      {"dir", "bl31", 18606},
      {"full", "bl31", 18606},
  };
  // Taken after the directory and the device were set up, so a leftover temporary or a removed
  // entry shows as a difference.
  const std::set<std::string> before = dir.files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    if (std::string(c.output) == "full" && !device) continue;
    std::vector<std::string> args{"--bl3sig3", "--input", "st", "--userkey", key, "--output", c.output};
    if (c.type) args.insert(args.end(), {"--type", c.type});
    auto r = run(args);
    EXPECT_EQ(r.status, c.code & 0xFF);
    EXPECT_EQ(dir.files(), before);
  }
  // The listing compares names, so the earlier file's bytes need their own check.
  EXPECT_EQ(read_bytes(path("old.sig")), pattern_bytes(50, 1));
  struct stat st;
  // Checks directly that a failed run did not remove the directory named as its output.
  EXPECT_EQ(::stat(path("dir").c_str(), &st), 0);
  if (device) {
    std::remove(path("full").c_str());
  }
}

// A FIFO named as stage, key or output is refused before it is opened: the run never blocks and
// leaves no temporary.
TEST_F(Bl3SigCli, FifosAreRefused) {
  write_bytes(path("st"), pattern_bytes(1000, 3));
  ASSERT_TRUE(krv::test::make_special_file(path("fifo"), false));
  const std::string key = data_path("rsa1024.k1a");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {"stage", {"--bl3sig3", "--input", "fifo", "--userkey", key, "--type", "bl31"}, 18570},
      {"output", {"--bl3sig", "--input", "st", "--userkey", key, "--type", "bl31", "--output",
                  "fifo"}, 18606},
      {"unsigned output", {"--bl3sig3", "--input", "st", "--output", "fifo"}, 18606},
      {"key", {"--bl3sig3", "--input", "st", "--userkey", "fifo", "--type", "bl31", "--output",
               "o"}, -1},
  };
  const std::set<std::string> before = dir.files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = krv::test::run_tool_limited(c.args, dir.path());
    // The key case has code -1, which masks to an exit status of 255.
    EXPECT_EQ(r.status, c.code & 0xFF);
    EXPECT_EQ(dir.files(), before);
  }
}

}  // namespace

namespace {

// Eight runs started at once on the same stage draw the same numbers from the time-seeded
// generator: a temporary name taken by another run draws again, so every run succeeds with a
// whole output, whether the outputs differ or are all the same file.
TEST_F(Bl3SigCli, ParallelCompressedRunsKeepApart) {
  std::vector<uint8_t> stage;
  for (int i = 0; i < 200000; ++i) stage.push_back(static_cast<uint8_t>((i / 40) % 7));
  write_bytes(path("st"), stage);
  for (const std::string output : {"out$i", "same"}) {
    SCOPED_TRACE(output);
    auto r = krv::test::run_shell(
        "fails=0; pids=; for i in 0 1 2 3 4 5 6 7; do '" + krv::test::tool_path() +
            "' --bl3sig --input st --userkey '" + data_path("rsa1024.k1a") +
            "' --type bl32 --compress lz4 --output " + output +
            " >/dev/null & pids=\"$pids $!\"; done; "
            "for p in $pids; do wait $p || fails=$((fails+1)); done; echo fails=$fails",
        dir.path());
    EXPECT_EQ(r.out, "fails=0\n");
    std::set<std::string> want{"st"};
    for (int i = 0; i < 8; ++i) want.insert(output == "same" ? output : "out" + std::to_string(i));
    EXPECT_EQ(dir.files(), want);
    for (const std::string& out : want) {
      if (out == "st") continue;
      SCOPED_TRACE(out);
      SignedFile f{read_bytes(path(out))};
      ASSERT_GT(f.bytes.size(), kPayload + 128);
      std::vector<uint8_t> payload = f.payload();
      EXPECT_EQ(slice(f.hdr(), 0x30, 32), sha256(payload));
      const uint32_t packed = le32(payload, 0x0c);
      ASSERT_LE(128 + packed, payload.size());
      std::vector<uint8_t> back(stage.size());
      EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data() + 128),
                                    reinterpret_cast<char*>(back.data()), static_cast<int>(packed),
                                    static_cast<int>(back.size())),
                static_cast<int>(stage.size()));
      EXPECT_EQ(back, stage);
      std::remove(path(out).c_str());
    }
  }
}

}  // namespace
