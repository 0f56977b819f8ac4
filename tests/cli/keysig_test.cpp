// "keysig" and "keysig3" through the built binary: matrix defaults, the signer's entry index,
// the signed block's layout and signature (checked with openssl), failures and temporaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "keys/test_keys.h"
#include "support/test_support.h"

using namespace krv::test;

namespace {

// Keys "A".."E" (1024 bits) are written into the test directory under their letter.
const TestKey& key_of(char letter) { return test_key(1024, static_cast<uint64_t>(letter)); }

// Each file is named by its letter alone, so a test can pass "A" as an option value when the tool
// runs inside the directory.
void put_keys(const TempDir& dir, const std::string& letters) {
  for (char c : letters) write_bytes(dir.file(std::string(1, c)), key_of(c).file);
}

std::string prog() { return tool_path(); }

// The package's signature checked by openssl over SHA-256 of the header and the second span,
// with a public key built from the signer's N and E.
void expect_openssl_verifies(const TempDir& dir, const std::vector<uint8_t>& pkg,
                             const TestKey& signer) {
  // The first 16 bytes are zero filler before the block. Offsets stored in the header count from
  // the block, so 16 comes off here: file offset 0x2c becomes 0x1c.
  std::vector<uint8_t> blk = slice(pkg, 16, pkg.size() - 16);
  uint32_t start = le32(blk, 0x1c), len = le32(blk, 0x2c);
  // The signed span must run exactly to the end of the block. For a 1024-bit signer that is 192 +
  // 2056 = 2248. A failure returns from this helper before slice could read past the end.
  ASSERT_EQ(start + len, blk.size());
  // The signed message is the 64-byte header joined to the span. The signature lies between them,
  // from 64 up to start, and so is not part of what it signs.
  std::vector<uint8_t> msg = slice(blk, 0, 64);
  std::vector<uint8_t> span = slice(blk, start, len);
  msg.insert(msg.end(), span.begin(), span.end());
  write_bytes(dir.file("digest.bin"), sha256(msg));
  // The signature length follows from the header: start 192 leaves 128 bytes, the modulus size of
  // a 1024-bit key.
  write_bytes(dir.file("sig.bin"), slice(blk, 64, start - 64));
  write_text(dir.file("pub.pem"), public_pem(signer));
  // pkeyutl takes the finished digest and not the message, so the hash is computed here, and
  // digest:sha256 names the algorithm the signature must carry.
  auto r = run_shell(
      "openssl pkeyutl -verify -pubin -inkey pub.pem -pkeyopt digest:sha256 "
      "-in digest.bin -sigfile sig.bin",
      dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Signature Verified Successfully"), std::string::npos) << r.out;
}

TEST(KeySig, PackageLayoutAndSignature) {
  TempDir dir;
  put_keys(dir, "AB");
  auto r = run_tool({"--keysig", "--rkey1", "A", "--ukey1", "B", "--skey", "A", "--output", "P"},
                    dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  // P is the only new name, so the run has also cleared away its temporary.
  EXPECT_EQ(dir.files(), (std::set<std::string>{"A", "B", "P"}));
  auto pkg = read_bytes(dir.file("P"));
  // 16 filler bytes, a 64-byte header, a 512-byte signature area, a 1256-byte key area and two
  // matrices of 208 bytes make 2264. This must hold before the fixed offsets below are read.
  ASSERT_EQ(pkg.size(), 2264u);

  EXPECT_TRUE(all_zero(pkg, 0, 16));
  EXPECT_EQ(std::string(pkg.begin() + 16, pkg.begin() + 20), "@KRV");
  struct Field {
    size_t off;
    uint32_t value;
  };
  // Offsets in the first column are file offsets, while the stored offsets count from the block at
  // 16. The areas follow one another: 64 + 512 = 0x240, 0x240 + 1256 = 0x728, and 0x728 + 416 =
  // 2248, the block size. Byte 0x19, inside the second field, is the signer's index, 0 for A here.
  const Field fields[] = {{0x14, 2248},  {0x18, 64 | (1u << 16) | (1u << 24)},
                          {0x1c, 0},     {0x20, 1},
                          {0x24, 64},    {0x28, 512},
                          {0x2c, 192},   {0x30, 1},
                          {0x34, 0x240}, {0x38, 1256},
                          {0x3c, 2056},  {0x40, 0},
                          {0x44, 0x728}, {0x48, 416},
                          {0x4c, 0}};
  for (const auto& f : fields) EXPECT_EQ(le32(pkg, f.off), f.value) << "file offset " << f.off;
  // A 1024-bit signature fills 128 of the 512 bytes. The rest is zero and already belongs to the
  // signed span, which starts at file offset 0xd0.
  EXPECT_TRUE(all_zero(pkg, 0x50 + 128, 0x250));

  // Signer's key area: key-form record, v3 blob of A, zero padding.
  EXPECT_EQ(std::string(pkg.begin() + 0x250, pkg.begin() + 0x254), "@KEY");
  EXPECT_EQ(pkg[0x250 + 9], 1);
  EXPECT_EQ(std::string(pkg.begin() + 0x25c, pkg.begin() + 0x260), "R1SA");
  // The length covers the record from 0x250 up to 0x6b4, which is where the key blob ends and the
  // padding begins.
  EXPECT_EQ(le32(pkg, 0x254), 1124u);
  EXPECT_EQ(slice(pkg, 0x2a8, 1036), rsa_pub_key(key_of('A')));
  // The last four bytes of the 1036-byte blob hold the modulus length in 32-bit words: 1024 / 32 =
  // 32.
  EXPECT_EQ(le32(pkg, 0x6b0), 32u);
  // 132 zero bytes bring the 1124-byte record up to the area's 1256.
  EXPECT_TRUE(all_zero(pkg, 0x6b4, 0x738));

  // Root matrix: four entries of A; user matrix: four of B.
  for (size_t m = 0; m < 2; ++m) {
    // A matrix is a 16-byte head and four 48-byte entries, 208 bytes in all, so the user matrix
    // starts at 0x808.
    size_t base = 0x738 + 208 * m;
    EXPECT_EQ(std::string(pkg.begin() + base, pkg.begin() + base + 4), "@KMX");
    for (size_t j = 0; j < 4; ++j) {
      SCOPED_TRACE("matrix " + std::to_string(m) + " entry " + std::to_string(j));
      // The hash fills the last 32 bytes of an entry, behind 16 bytes of entry head. The first
      // root hash is therefore at 0x758.
      EXPECT_EQ(slice(pkg, base + 16 + 48 * j + 0x10, 32), key_hash_v3(key_of(m ? 'B' : 'A')));
      EXPECT_EQ(pkg[base + 16 + 48 * j + 9], 5);
    }
  }
  expect_openssl_verifies(dir, pkg, key_of('A'));
}

TEST(KeySig, MatrixDefaultsAndSignerIndex) {
  struct Case {
    const char* name;
    // Passed to the tool unchanged. Options left out here are the ones whose defaults the case
    // tests.
    std::vector<std::string> keys;  // option, letter pairs
    const char* skey;
    // One letter per entry in matrix order. An entry without an option repeats the first key of
    // its own matrix, so rkey1 A with rkey2 C gives "ACAA".
    std::string root, user;  // expected entry letters
    // Position of the signer in the root matrix, counted from 0. Where the signer fills several
    // entries the lowest counts: "EEEC" signed by E gives 0. User entries play no part, as the
    // last case shows, where D is also ukey2.
    int index;
  };
  const Case cases[] = {
      {"rkey2 and ukey3 given",
       {"--rkey1", "A", "--rkey2", "C", "--ukey1", "B", "--ukey3", "D"},
       "C",
       "ACAA",
       "BBDB",
       1},
      {"signer as rkey3",
       {"--rkey1", "A", "--rkey2", "C", "--rkey3", "D", "--ukey1", "B"},
       "D",
       "ACDA",
       "BBBB",
       2},
      {"signer as rkey4 and rkey1",
       {"--rkey1", "E", "--rkey4", "C", "--ukey1", "B", "--ukey4", "A"},
       "E",
       "EEEC",
       "BBBA",
       0},
      {"all eight given",
       {"--rkey1", "A", "--rkey2", "B", "--rkey3", "C", "--rkey4", "D", "--ukey1", "E", "--ukey2",
        "D", "--ukey3", "C", "--ukey4", "B"},
       "D",
       "ABCD",
       "EDCB",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    put_keys(dir, "ABCDE");
    // These cases go through "keysig3", whose package has the same size and matrix offsets as that
    // of "keysig".
    std::vector<std::string> args{"--keysig3"};
    args.insert(args.end(), c.keys.begin(), c.keys.end());
    args.insert(args.end(), {"--skey", c.skey, "--output", "P"});
    auto r = run_tool(args, dir.path());
    // A fatal assertion leaves the whole test, so the cases after a failing one do not run.
    ASSERT_EQ(r.status, 0) << r.out;
    auto pkg = read_bytes(dir.file("P"));
    ASSERT_EQ(pkg.size(), 2264u);
    EXPECT_EQ(pkg[0x19], c.index);
    for (size_t j = 0; j < 4; ++j) {
      // The sum is matrix start, matrix head, entry and hash offset within the entry. For j = 1 it
      // gives 0x788.
      EXPECT_EQ(slice(pkg, 0x738 + 16 + 48 * j + 0x10, 32), key_hash_v3(key_of(c.root[j]))) << j;
      EXPECT_EQ(slice(pkg, 0x808 + 16 + 48 * j + 0x10, 32), key_hash_v3(key_of(c.user[j]))) << j;
    }
    EXPECT_EQ(dir.files(), (std::set<std::string>{"A", "B", "C", "D", "E", "P"}));
  }
}

// Signers of the other sizes, from the rsagen fixtures: the span starts behind the signature.
TEST(KeySig, LargerSigners) {
  struct Case {
    const char* fixture;
    // Signature length in bytes, equal to the signer's modulus length.
    uint32_t s;
    uint8_t key_type;
    const char* tag;
    // Modulus length in 32-bit words, a quarter of s.
    uint32_t words;
  };
  const Case cases[] = {{"root2.k2a", 256, 2, "R2SA", 64}, {"rsa4096.k4a", 512, 3, "R4SA", 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    TempDir dir;
    TestKey signer = load_test_key(data_path(c.fixture));
    write_bytes(dir.file("R"), signer.file);
    // The user key stays at 1024 bits, so root and user keys of different sizes are combined in
    // one package.
    put_keys(dir, "B");
    auto r = run_tool({"--keysig", "--rkey1", "R", "--ukey1", "B", "--skey", "R", "--output", "P"},
                      dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    auto pkg = read_bytes(dir.file("P"));
    // The size does not depend on the signer, because signature and key each have an area large
    // enough for 4096 bits.
    ASSERT_EQ(pkg.size(), 2264u);
    // The span's start moves with the signature and its length shrinks by the same amount: 320 and
    // 1928 for 2048 bits, 576 and 1672 for 4096 bits.
    EXPECT_EQ(le32(pkg, 0x2c), 64 + c.s);
    EXPECT_EQ(le32(pkg, 0x3c), 2248 - 64 - c.s);
    EXPECT_EQ(le32(pkg, 0x30), c.key_type);
    // A signature cut to a shorter length would leave zeros here.
    EXPECT_FALSE(all_zero(pkg, 0x50 + c.s - 16, 0x50 + c.s));  // the signature's last bytes
    // For a 4096-bit signer the signature fills the area, so this range is empty and passes
    // trivially.
    EXPECT_TRUE(all_zero(pkg, 0x50 + c.s, 0x250));
    EXPECT_EQ(std::string(pkg.begin() + 0x25c, pkg.begin() + 0x260), c.tag);
    EXPECT_EQ(le32(pkg, 0x6b0), c.words);
    EXPECT_EQ(slice(pkg, 0x2a8, 1036), rsa_pub_key(signer));
    expect_openssl_verifies(dir, pkg, signer);
  }
}

TEST(KeySig, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;             // lines before the failure line
    std::set<std::string> left;  // earlier files besides the keys, which stay as they were
  };
  const Case cases[] = {
      {"user key as signer",
       {"--keysig", "--rkey1", "A", "--ukey1", "B", "--skey", "B", "--output", "P"},
       3454,
       "",
       {}},
      {"signing key missing",
       {"--keysig", "--rkey1", "A", "--ukey1", "B", "--skey", "X", "--output", "P"},
       3380,
       "",
       {}},
      {"no output",
       {"--keysig", "--rkey1", "A", "--ukey1", "B", "--skey", "A"},
       -1,
       "krv log: error! --output is not given\n",
       {}},
      {"no signing key",
       {"--keysig", "--rkey1", "A", "--ukey1", "B", "--output", "P", "--level", "1"},
       -1,
       "krv log: error! --skey is not given\n",
       {}},
      {"seven arguments", {"--keysig", "--rkey1", "A", "--ukey1", "B", "--skey"}, 5891, "", {}},
      {"seven arguments v3", {"--keysig3", "--rkey1", "A", "--ukey1", "B", "--skey"}, 5948, "", {}},
      {"ukey1 missing, ukey2 given",
       {"--keysig", "--rkey1", "A", "--ukey2", "B", "--skey", "A", "--output", "P"},
       5891,
       "krv log: error! Illegal key file (null)\n",
       {}},
      {"rkey3 not a file",
       {"--keysig3", "--rkey1", "A", "--rkey3", "nokey", "--ukey1", "B", "--skey", "A", "--output",
        "P"},
       5948,
       "krv log: error! Illegal key file nokey\n",
       {}},
      {"output in a missing directory",
       {"--keysig", "--rkey1", "A", "--ukey1", "B", "--skey", "A", "--output", "nodir/P"},
       -1,
       "krv log: error! cannot create the temporary [nodir/P.tmp]\n",
       {}},
      {"output is the signing key",
       {"--keysig", "--rkey1", "A", "--ukey1", "B", "--skey", "A", "--output", "A"},
       -1,
       "krv log: error! output [A] is the key file [A]\n",
       {}},
      {"output is a user key",
       {"--keysig", "--rkey1", "A", "--ukey1", "B", "--skey", "A", "--output", "B"},
       -1,
       "krv log: error! output [B] is the key file [B]\n",
       {}},
      {"temporary is a key file",
       {"--keysig", "--rkey1", "A", "--ukey1", "P.tmp", "--skey", "A", "--output", "P"},
       -1,
       "krv log: error! cannot create the temporary [P.tmp]\n",
       {}},
      {"bl2 rule",
       {"--keysig", "--rkey1", "A", "--ukey1", "B", "--skey", "A", "--output", "bl2.encrypt"},
       -1,
       "krv log : fatal error! block here...\n",
       {"bl2.encrypt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    put_keys(dir, "AB");
    // A key file named like the temporary of the output.
    bool tmp_key = std::find(c.args.begin(), c.args.end(), "P.tmp") != c.args.end();
    if (tmp_key) write_bytes(dir.file("P.tmp"), key_of('C').file);
    // An earlier file at the output path stays byte for byte.
    const std::vector<uint8_t> earlier = {'o', 'l', 'd'};
    for (const auto& f : c.left) write_bytes(dir.file(f), earlier);
    auto r = run_tool(c.args, dir.path());
    EXPECT_EQ(r.status, c.code & 0xff);
    std::string cmd = c.args[0].substr(2);
    EXPECT_EQ(r.out, c.out + prog() + " " + cmd + " fail[" + std::to_string(c.code) + "]!\n");
    std::set<std::string> want{"A", "B"};
    if (tmp_key) want.insert("P.tmp");
    want.insert(c.left.begin(), c.left.end());
    EXPECT_EQ(dir.files(), want);
    for (const auto& f : c.left) EXPECT_EQ(read_bytes(dir.file(f)), earlier) << f;
    EXPECT_EQ(read_bytes(dir.file("A")), key_of('A').file);
    EXPECT_EQ(read_bytes(dir.file("B")), key_of('B').file);
    if (tmp_key) {
      EXPECT_EQ(read_bytes(dir.file("P.tmp")), key_of('C').file);
    }
  }
}

// A key slot whose file gives no usable matrix entry (type 0, no tag, zero digest) is refused at
// once, in a root slot and in a user slot, by both commands: no package, no temporary, and an
// earlier package at the output path stays as it was.
TEST(KeySig, UnusableKeyFilesAreRefused) {
  enum Kind { kCopy, kBytes, kDir, kFifo, kNull };
  struct File {
    const char* name;
    Kind kind;
    std::vector<uint8_t> bytes;
  };
  const File files[] = {
      {"text key", kCopy, read_bytes(data_path("rsa1024.txt"))},
      {"PEM file", kCopy, read_bytes(data_path("rsa1024.k1a.pem"))},
      {"NXD file", kCopy, read_bytes(data_path("rsa1024.k1d"))},
      {"short random file", kBytes, pattern_bytes(100, 3)},
      {"empty file", kBytes, {}},
      {"directory", kDir, {}},
      {"FIFO", kFifo, {}},
      {"null device", kNull, {}},
  };
  struct Slot {
    const char* name;
    std::vector<std::string> keys;  // "K" stands for the unusable file
  };
  const Slot slots[] = {
      {"root slot", {"--rkey1", "A", "--rkey3", "K", "--ukey1", "B"}},
      {"user slot", {"--rkey1", "A", "--ukey1", "K", "--ukey2", "B"}},
  };
  const std::vector<uint8_t> earlier = pattern_bytes(2264, 8);
  for (const File& f : files) {
    for (const Slot& slot : slots) {
      for (const char* command : {"keysig", "keysig3"}) {
        SCOPED_TRACE(std::string(f.name) + ", " + slot.name + ", " + command);
        TempDir dir;
        put_keys(dir, "AB");
        write_bytes(dir.file("P"), earlier);
        std::string path = f.kind == kNull ? "/dev/null" : "K";
        if (f.kind == kCopy || f.kind == kBytes) write_bytes(dir.file("K"), f.bytes);
        if (f.kind == kDir) {
          ASSERT_EQ(run_shell("mkdir K", dir.path()).status, 0);
        }
        if (f.kind == kFifo) {
          ASSERT_TRUE(make_special_file(dir.file("K"), false));
        }
        const std::set<std::string> before = dir.files();

        std::vector<std::string> args{std::string("--") + command};
        for (const std::string& w : slot.keys) args.push_back(w == "K" ? path : w);
        args.insert(args.end(), {"--skey", "A", "--output", "P"});
        auto r = run_tool_limited(args, dir.path());
        const int code = std::string(command) == "keysig" ? 5891 : 5948;
        const bool regular = f.kind == kCopy || f.kind == kBytes;
        std::string why = regular ? std::to_string(f.bytes.size()) + " bytes, not a usable binary"
                                  " key file"
                                  : "not a regular file";
        EXPECT_EQ(r.out, "krv log: error! Illegal key file " + path + ": " + why + "\n" +
                             fail_line(command, code));
        EXPECT_EQ(r.status, code & 0xff);
        EXPECT_EQ(dir.files(), before);
        EXPECT_EQ(read_bytes(dir.file("P")), earlier);
        if (f.kind == kCopy || f.kind == kBytes) {
          EXPECT_EQ(read_bytes(dir.file("K")), f.bytes);
        }
      }
    }
  }
}

// "%s.tmp" of the output taken by something that is not a file of its own: the run refuses it and
// neither empties nor removes it, nor what a link points to.
TEST(KeySig, TemporaryNameTakenIsLeftAlone) {
  const char* setups[] = {"mkdir P.tmp", "ln -s C P.tmp", "ln C P.tmp", "ln -s nothere P.tmp"};
  for (const char* setup : setups) {
    SCOPED_TRACE(setup);
    TempDir dir;
    put_keys(dir, "ABC");
    run_shell(setup, dir.path());
    auto r = run_tool({"--keysig", "--rkey1", "A", "--ukey1", "B", "--skey", "A", "--output", "P"},
                      dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "krv log: error! cannot create the temporary [P.tmp]\n" + prog() +
                         " keysig fail[-1]!\n");
    EXPECT_EQ(dir.files(), (std::set<std::string>{"A", "B", "C", "P.tmp"}));
    EXPECT_EQ(read_bytes(dir.file("C")), key_of('C').file);
  }
}

// Past the file-size limit the writes fail like a full disk: the run reports it and removes its
// temporary instead of being killed.
TEST(KeySig, FileSizeLimitIsAFailure) {
  TempDir dir;
  put_keys(dir, "AB");
  // The keys are written before the limit applies. The package of 2264 bytes exceeds one block
  // whether the shell counts 512 or 1024 bytes. The shell stays alive to print the status, which
  // would show a signal number if the run were killed.
  auto r = run_shell("ulimit -f 1; '" + prog() +
                         "' --keysig --rkey1 A --ukey1 B --skey A --output P; echo rc=$?",
                     dir.path());
  EXPECT_NE(r.out.find("fail[-1]!\nrc=255"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(exists(dir.file("P.tmp")));
}

}  // namespace
