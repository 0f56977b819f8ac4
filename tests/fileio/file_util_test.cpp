// Span copies, appends, padding, growing, duplicates and digests of files.
#include "fileio/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fileio/file_handle.h"
#include "support/test_support.h"

namespace {

using krv::test::concat;
using krv::test::pattern_bytes;
using krv::test::read_bytes;
using krv::test::sha256;
using krv::test::slice;
using krv::test::TempDir;
using krv::test::write_bytes;
using Bytes = std::vector<uint8_t>;

// These two codes are compared by name. The other results below are literal numbers, so a code
// that changes value in the functions under test fails here.
constexpr int kSpanPastEnd = krv::file_code::kSpanPastEnd;
constexpr int kWriteFailed = krv::file_code::kWriteFailed;

// SHA-256 of a file by the openssl command line, as hex.
std::string openssl_sha256(const std::string& path) {
  // With -r the digest comes first on the line and the file name after it, so the first 64
  // characters are the 32 bytes in hex. The path sits in single quotes and so must not contain
  // one.
  auto r = krv::test::run_shell("openssl dgst -sha256 -r '" + path + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

// Both streams keep their own position between calls, so a package can be split by copying span
// after span. Here 4680 + 2264 = 6944 of the 6976 bytes are taken.
TEST(FileCopy, ConsecutiveCopiesTakeConsecutiveSpans) {
  TempDir d;
  Bytes pkg = pattern_bytes(6976);
  write_bytes(d.file("pkg"), pkg);
  auto src = krv::open_file(d.file("pkg").c_str(), "rb");
  auto key = krv::open_file(d.file("key").c_str(), "wb");
  auto kmx = krv::open_file(d.file("kmx").c_str(), "wb");
  ASSERT_EQ(krv_file_copy(src.get(), key.get(), 4680), 0);
  EXPECT_EQ(ftell(key.get()), 4680);
  ASSERT_EQ(krv_file_copy(src.get(), kmx.get(), 2264), 0);
  EXPECT_EQ(ftell(src.get()), 6944);  // 32 bytes left unread
  EXPECT_EQ(ftell(kmx.get()), 2264);
  // Closing flushes what stdio still buffers; the files are read back by path, so this has to come
  // first.
  key.reset();
  kmx.reset();
  EXPECT_EQ(read_bytes(d.file("key")), slice(pkg, 0, 4680));
  EXPECT_EQ(read_bytes(d.file("kmx")), slice(pkg, 4680, 2264));

  // A span longer than one read buffer, from an odd offset.
  Bytes big = pattern_bytes(3 * 262144 + 100, 2);
  write_bytes(d.file("big"), big);
  auto in = krv::open_file(d.file("big").c_str(), "rb");
  auto out = krv::open_file(d.file("out").c_str(), "wb");
  // The span runs from 7 to 7 + 786522 = 786529, three bytes before the end of the 786532-byte
  // file, so copying to the end of the file would show up as a wrong position and a longer output.
  fseek(in.get(), 7, SEEK_SET);
  ASSERT_EQ(krv_file_copy(in.get(), out.get(), 3 * 262144 + 90), 0);
  EXPECT_EQ(ftell(in.get()), 3 * 262144 + 97);
  out.reset();
  EXPECT_EQ(read_bytes(d.file("out")), slice(big, 7, 3 * 262144 + 90));
}

// The source has 199 bytes and most cases start at 100, which leaves 99: a length of 99 succeeds
// and 100 is refused. Bad arguments and a short source have different codes, 1829 and 1837.
TEST(FileCopy, Refusals) {
  TempDir d;
  write_bytes(d.file("src"), pattern_bytes(199));
  struct Case {
    const char* name;
    bool src, dst;
    long start;
    int len, code;
    // A refused argument leaves the source where it stood. A source that runs short has been read
    // to its end, 199, by the time the call fails, so a caller that wants to retry must seek back.
    long src_after;
  } cases[] = {
      {"len 0", true, true, 100, 0, 1829, 100},
      {"len below 0", true, true, 100, -5, 1829, 100},
      {"no source", false, true, 0, 10, 1829, 0},
      {"no destination", true, false, 100, 10, 1829, 100},
      {"one byte short", true, true, 100, 100, 1837, 199},
      {"exactly the rest", true, true, 100, 99, 0, 199},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = krv::open_file(d.file("src").c_str(), "rb");
    auto dst = krv::open_file(d.file("dst").c_str(), "wb");
    fseek(src.get(), c.start, SEEK_SET);
    EXPECT_EQ(krv_file_copy(c.src ? src.get() : nullptr, c.dst ? dst.get() : nullptr, c.len), c.code);
    if (c.src) {
      EXPECT_EQ(ftell(src.get()), c.src_after);
    }
    dst.reset();
    // Opening with "wb" has already created the destination, so a refusal shows as an empty file.
    // In the case one byte short, the 99 bytes that could be read must not reach it either.
    EXPECT_EQ(read_bytes(d.file("dst")).size(), c.code == 0 ? size_t(c.len) : 0u);
  }
}

TEST(FileAppend, KeepsOldBytesInFront) {
  TempDir d;
  Bytes a = pattern_bytes(3000, 1), b = pattern_bytes(2500, 2);
  write_bytes(d.file("a"), a);
  write_bytes(d.file("b"), b);
  // The source is the first argument and the destination, which grows, the second.
  ASSERT_EQ(krv_file_append(d.file("b").c_str(), d.file("a").c_str()), 0);
  EXPECT_EQ(read_bytes(d.file("a")), concat(a, b));
  // A file appended to itself doubles.
  ASSERT_EQ(krv_file_append(d.file("b").c_str(), d.file("b").c_str()), 0);
  EXPECT_EQ(read_bytes(d.file("b")), concat(b, b));
}

// An empty source has its own code, 1829, while a null path, a missing file on either side and a
// directory as destination share 1883.
TEST(FileAppend, Refusals) {
  TempDir d;
  Bytes a = pattern_bytes(100);
  write_bytes(d.file("a"), a);
  write_bytes(d.file("empty"), {});
  struct Case {
    const char* name;
    std::string src, dst;
    int code;
  } cases[] = {
      {"empty source", d.file("empty"), d.file("a"), 1829},
      {"missing source", d.file("none"), d.file("a"), 1883},
      {"missing destination", d.file("a"), d.file("none"), 1883},
      {"destination is a directory", d.file("a"), d.path(), 1883},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(krv_file_append(c.src.c_str(), c.dst.c_str()), c.code);
    EXPECT_EQ(read_bytes(d.file("a")), a);
  }
  EXPECT_EQ(krv_file_append(nullptr, d.file("a").c_str()), 1883);
  EXPECT_EQ(krv_file_append(d.file("a").c_str(), nullptr), 1883);
  // The missing destination was not created by the attempt to append to it.
  EXPECT_EQ(d.files(), (std::set<std::string>{"a", "empty"}));
}

// Padding goes behind the last byte even though the stream stands at 13, and success leaves the
// stream at the new end: 700 + 2049 = 2749. A count of 0 succeeds and still moves the position to
// 700. The 2049 bytes are two pieces of 1024 and one byte more.
TEST(FilePad, WritesAtTheEndWhateverThePosition) {
  TempDir d;
  Bytes base = pattern_bytes(700);
  struct Case {
    const char* name;
    int n;
    uint8_t fill;
    int code;
  } cases[] = {
      {"2049 bytes", 2049, 0xA5, 0},
      {"exactly one piece", 1024, 0x00, 0},
      {"nothing", 0, 0xFF, 0},
      {"below 0", -1, 0xFF, 1920},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(d.file("f"), base);
    auto f = krv::open_file(d.file("f").c_str(), "rb+");
    fseek(f.get(), 13, SEEK_SET);
    EXPECT_EQ(krv_file_pad(f.get(), c.n, c.fill), c.code);
    if (c.code == 0) {
      EXPECT_EQ(ftell(f.get()), 700 + c.n);
    }
    f.reset();
    Bytes want = base;
    // After a refusal the expected content stays the 700 original bytes, so a partial pad would be
    // noticed.
    if (c.code == 0) want.resize(700 + c.n, c.fill);
    EXPECT_EQ(read_bytes(d.file("f")), want);
  }
  EXPECT_EQ(krv_file_pad(nullptr, 1, 0), 1920);
}

// The size argument is the total wanted, not the amount to add: 0x4000 is 16384, so 15384 fill
// bytes follow the first 1000. A file is not shrunk; 999 is refused and the content stays, while
// 1000 succeeds with nothing to add.
TEST(FileBoom, GrowsToExactlyTheSize) {
  TempDir d;
  Bytes base = pattern_bytes(1000);
  struct Case {
    const char* name;
    int size, code;
  } cases[] = {
      {"grow past several pieces", 0x4000, 0},
      {"current size", 1000, 0},
      {"one byte less", 999, 2001},
      {"below 0", -1, 2001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(d.file("f"), base);
    EXPECT_EQ(krv_file_boom(d.file("f").c_str(), c.size, 0x5A), c.code);
    Bytes want = base;
    if (c.code == 0) want.resize(c.size, 0x5A);
    EXPECT_EQ(read_bytes(d.file("f")), want);
  }
  // A null path, a missing file and a directory each have a code of their own, and the missing
  // file is not created.
  EXPECT_EQ(krv_file_boom(nullptr, 10, 0), 1975);
  EXPECT_EQ(krv_file_boom(d.file("none").c_str(), 10, 0), 1984);
  EXPECT_EQ(krv_file_boom(d.path().c_str(), 10, 0), 1989);
  EXPECT_FALSE(krv::test::exists(d.file("none")));
}

TEST(FileDuplicate, ByteExactCopyAndSize) {
  TempDir d;
  struct Case {
    const char* name;
    size_t n;
  } cases[] = {{"empty", 0},
               {"one piece", 1024},
               {"several pieces and a tail", 5000},
               {"several 256 KiB reads and a tail", 3 * 262144 + 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = pattern_bytes(c.n);
    write_bytes(d.file("src"), data);
    write_bytes(d.file("dst"), pattern_bytes(9000));  // an older, longer destination is replaced
    // Starting at -1 makes sure the 0 expected for the empty file was really stored by the call.
    int size = -1;
    ASSERT_EQ(krv_file_duplicate(d.file("src").c_str(), d.file("dst").c_str(), &size), 0);
    EXPECT_EQ(size, static_cast<int>(c.n));
    EXPECT_EQ(read_bytes(d.file("dst")), data);
  }
  // The size argument can be left out. The source is still the 786437 bytes of the last case.
  EXPECT_EQ(krv_file_duplicate(d.file("src").c_str(), d.file("dst2").c_str()), 0);
  EXPECT_EQ(read_bytes(d.file("dst2")), read_bytes(d.file("src")));
}

TEST(FileDuplicate, NothingLostOrExposed) {
  TempDir d;
  Bytes data = pattern_bytes(3000);
  write_bytes(d.file("src"), data);
  int size = -1;
  // Onto itself: the source must survive (opening it "wb" would empty it).
  EXPECT_EQ(krv_file_duplicate(d.file("src").c_str(), d.file("src").c_str(), &size), 0);
  EXPECT_EQ(size, 3000);
  EXPECT_EQ(read_bytes(d.file("src")), data);
  // A copy of an owner-only file is owner-only.
  chmod(d.file("src").c_str(), 0600);
  ASSERT_EQ(krv_file_duplicate(d.file("src").c_str(), d.file("copy").c_str()), 0);
  EXPECT_EQ(krv::test::file_mode(d.file("copy")), 0600u);

  // A source that is null or missing gives 7089, a destination that is null or cannot be created
  // 7106. The listing at the end shows that "x" was not created for a source that could not be
  // opened.
  EXPECT_EQ(krv_file_duplicate(nullptr, d.file("x").c_str()), 7089);
  EXPECT_EQ(krv_file_duplicate(d.file("none").c_str(), d.file("x").c_str()), 7089);
  EXPECT_EQ(krv_file_duplicate(d.file("src").c_str(), nullptr), 7106);
  EXPECT_EQ(krv_file_duplicate(d.file("src").c_str(), d.file("no/dir").c_str()), 7106);
  EXPECT_EQ(d.files(), (std::set<std::string>{"src", "copy"}));
}

// The digesting copy writes what krv_file_copy writes and digests exactly those bytes, whether the
// span fills one 1 MiB piece, ends inside a second or runs over several (digested on a second
// thread while the next piece is read).
TEST(FileCopySha2, DigestsWhatItCopies) {
  TempDir d;
  constexpr int kPiece = 1 << 20;
  const Bytes big = pattern_bytes(3 * kPiece + 300, 5);
  write_bytes(d.file("big"), big);
  // The lengths sit on both sides of the piece boundaries. With the start at 10, the longest one
  // ends at 10 + 3145728 + 290 = 3146028, exactly the size of the file.
  for (int len : {1, kPiece - 1, kPiece, kPiece + 1, 2 * kPiece - 1, 3 * kPiece + 290}) {
    SCOPED_TRACE(len);
    auto in = krv::open_file(d.file("big").c_str(), "rb");
    auto out = krv::open_file(d.file("out").c_str(), "wb");
    fseek(in.get(), 10, SEEK_SET);
    krv::crypto::Sha256 sha;
    ASSERT_EQ(krv_file_copy_sha2(in.get(), out.get(), len, sha), 0);
    EXPECT_EQ(ftell(in.get()), 10 + len);
    Bytes digest(32);
    // The copy feeds the caller's hash object but does not finish it; the digest exists only after
    // this call. The output is closed next so that its buffered bytes can be read back.
    ASSERT_TRUE(sha.finish(digest.data()));
    out.reset();
    EXPECT_EQ(read_bytes(d.file("out")), slice(big, 10, len));
    EXPECT_EQ(digest, sha256(slice(big, 10, len)));
  }
  // The refusals of krv_file_copy, and a failing write, with the same codes.
  auto in = krv::open_file(d.file("big").c_str(), "rb");
  auto out = krv::open_file(d.file("out").c_str(), "wb");
  krv::crypto::Sha256 sha;
  EXPECT_EQ(krv_file_copy_sha2(in.get(), out.get(), 0, sha), 1829);
  EXPECT_EQ(krv_file_copy_sha2(in.get(), out.get(), static_cast<int>(big.size()) + 1, sha), 1837);
  if (krv::test::exists("/dev/full")) {
    auto full = krv::open_file("/dev/full", "wb");
    // The refused copy before this may have moved the source. Rewinding puts the whole span ahead
    // again, so the failure can come only from the write and not from a short source.
    fseek(in.get(), 0, SEEK_SET);
    EXPECT_EQ(krv_file_copy_sha2(in.get(), full.get(), static_cast<int>(big.size()), sha), kWriteFailed);
  }
}

// A failed write (here: a full device) is a failure, not a short copy reported as success.
TEST(FileServices, WriteFailuresAreReported) {
  // The device /dev/full can be opened, but writing to it fails with "no space left". As stdio may
  // hold bytes back until a flush or close, a function that ignored the result of those could
  // still report success.
  if (!krv::test::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir d;
  write_bytes(d.file("src"), pattern_bytes(5000));
  chmod(d.file("src").c_str(), 0644);
  EXPECT_EQ(krv_file_duplicate(d.file("src").c_str(), "/dev/full"), kWriteFailed);
  EXPECT_EQ(krv_file_fetch(d.file("src").c_str(), "/dev/full", 100), kWriteFailed);
  EXPECT_EQ(krv_file_append(d.file("src").c_str(), "/dev/full"), kWriteFailed);
}

// A read that fails (a directory, a stream that cannot be read) is a failure, not a short copy
// reported as success.
TEST(FileServices, ReadFailuresAreReported) {
  TempDir d;
  ASSERT_EQ(mkdir(d.file("dir").c_str(), 0700), 0);
  // A directory as source gets the same codes as a destination that cannot be created, 7106 here
  // and 7168 for the fetch, so the code alone does not tell a caller which side failed.
  EXPECT_EQ(krv_file_duplicate(d.file("dir").c_str(), d.file("dup").c_str()), 7106);
  EXPECT_EQ(krv_file_fetch(d.file("dir").c_str(), d.file("fetched").c_str(), 0), 7168);

  write_bytes(d.file("src"), pattern_bytes(3000));
  FILE* src = std::fopen(d.file("src").c_str(), "a");  // write-only: every read fails
  FILE* dst = std::fopen(d.file("dst").c_str(), "wb");
  ASSERT_TRUE(src && dst);
  // The seek puts all 3000 bytes ahead of the position, so the refusal comes from the failing
  // read. It shares code 1837 with a source that is too short.
  ASSERT_EQ(fseeko(src, 0, SEEK_SET), 0);
  EXPECT_EQ(krv_file_copy(src, dst, 3000), 1837);
  std::fclose(src);
  std::fclose(dst);
}

// A length of 0 means everything from the position to the end, so from 1024 it covers 4096 - 1024
// = 3072 bytes. The span hashed must be a multiple of 16, whether the caller gave the length or it
// follows from the file: 4095 leaves a remainder of 15 and is refused.
TEST(FileSha2, SpansAndPositions) {
  TempDir d;
  Bytes data = pattern_bytes(4096);
  write_bytes(d.file("f4096"), data);
  write_bytes(d.file("f4095"), slice(data, 0, 4095));
  // The lengths past the end, 112 and 16, are multiples of 16 on purpose: 4000 + 112 = 4112 passes
  // the end by 16, and the code is then that of the span and not 7046.
  struct Case {
    const char* name;
    const char* file;
    long start;
    int len, code;
    size_t off, n;  // hashed span on success
  } cases[] = {
      {"len 0 from the start", "f4096", 0, 0, 0, 0, 4096},
      {"len 0 from the middle", "f4096", 1024, 0, 0, 1024, 3072},
      {"span inside", "f4096", 16, 32, 0, 16, 32},
      {"exactly the rest", "f4096", 4000, 96, 0, 4000, 96},
      {"at the end: no bytes", "f4096", 4096, 0, 0, 4096, 0},
      {"rest not a multiple of 16", "f4095", 0, 0, 7046, 0, 0},
      {"len not a multiple of 16", "f4096", 0, 40, 7046, 0, 0},
      {"len below 0", "f4096", 0, -16, 7046, 0, 0},
      {"len past the end", "f4096", 4000, 112, kSpanPastEnd, 0, 0},
      {"len past the end at the end", "f4096", 4096, 16, kSpanPastEnd, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = krv::open_file(d.file(c.file).c_str(), "rb");
    fseek(f.get(), c.start, SEEK_SET);
    Bytes out(32, 0xEE);
    EXPECT_EQ(krv_file_sha2(f.get(), out.data(), c.len), c.code);
    // The stream is put back where it stood, after a success as well as after a refusal, so a
    // caller can hash a span and then read it.
    EXPECT_EQ(ftell(f.get()), c.start);
    // The buffer is filled with 0xEE beforehand to show that a refusal writes no part of a digest.
    // At the end of the file the result is the digest of zero bytes, which counts as success.
    EXPECT_EQ(out, c.code == 0 ? sha256(slice(data, c.off, c.n)) : Bytes(32, 0xEE));
  }
  Bytes out(32);
  EXPECT_EQ(krv_file_sha2(nullptr, out.data(), 0), 7026);
  auto f = krv::open_file(d.file("f4096").c_str(), "rb");
  EXPECT_EQ(krv_file_sha2(f.get(), nullptr, 0), 7026);
}

// The sizes are all multiples of 16, as the function requires; the empty file counts as one.
// Comparing with the command line checks the digest against a program separate from the test
// helpers.
TEST(FileSha2, WholeFilesByPathAgreeWithOpenssl) {
  TempDir d;
  struct Case {
    const char* name;
    size_t n;
  } cases[] = {{"empty", 0},
               {"one read and a tail", 65536 + 4080},
               {"several 256 KiB reads and a tail", 3 * 262144 + 4080},
               {"4096", 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(d.file("f"), pattern_bytes(c.n, 7));
    Bytes out(32);
    ASSERT_EQ(krv_file_sha2_pqt(d.file("f").c_str(), out.data()), 0);
    EXPECT_EQ(krv::test::to_hex(out), openssl_sha256(d.file("f")));
  }
  write_bytes(d.file("odd"), pattern_bytes(4095));
  Bytes out(32, 0xEE);
  EXPECT_EQ(krv_file_sha2_pqt(d.file("odd").c_str(), out.data()), 7046);
  EXPECT_EQ(out, Bytes(32, 0xEE));
  EXPECT_EQ(krv_file_sha2_pqt(nullptr, out.data()), 1229);
  // The file has a length that would give 7046, yet the null buffer gives 1229: the arguments are
  // checked before the length.
  EXPECT_EQ(krv_file_sha2_pqt(d.file("odd").c_str(), nullptr), 1229);
  EXPECT_EQ(krv_file_sha2_pqt(d.file("none").c_str(), out.data()), 1229);
}

// The destination has one byte more than the longest copy, so a write past the length would
// overwrite its last 0xEE. The return value is the number of bytes copied, 0 for a length of 0 or
// below.
TEST(RevertCopy, ReversesAndCounts) {
  Bytes src = {1, 2, 3, 4, 5};
  struct Case {
    int len;
    Bytes want;
  } cases[] = {{5, {5, 4, 3, 2, 1, 0xEE}}, {1, {1, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
               {0, Bytes(6, 0xEE)}, {-3, Bytes(6, 0xEE)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    Bytes dst(6, 0xEE);
    EXPECT_EQ(krv_revert_copy(dst.data(), src.data(), c.len), c.len > 0 ? c.len : 0);
    EXPECT_EQ(dst, c.want);
  }
}

TEST(CombineTwoFiles, ConcatenatesAndSkipsMissingInputs) {
  TempDir d;
  Bytes a = pattern_bytes(1500, 1), b = pattern_bytes(900, 2);
  write_bytes(d.file("a"), a);
  write_bytes(d.file("b"), b);
  // The arguments are taken by value because argv points into these strings, which must live and
  // be writable until the call returns. Slots 0 and 1 are fillers here; slot 2 is the output, 3
  // and 4 the inputs.
  auto run = [&](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    return krv_combine_two_files(static_cast<int>(argv.size()), argv.data());
  };
  ASSERT_EQ(run({"p", "c", d.file("out"), d.file("a"), d.file("b")}), 0);
  EXPECT_EQ(read_bytes(d.file("out")), concat(a, b));
  // The output still holds the 2400 bytes of the first run. It is replaced, not extended, so only
  // the 900 bytes of the input that exists remain.
  ASSERT_EQ(run({"p", "c", d.file("out"), d.file("none"), d.file("b")}), 0);
  EXPECT_EQ(read_bytes(d.file("out")), b);

  EXPECT_EQ(run({"p", "c", d.file("x"), d.file("a")}), -1);
  EXPECT_EQ(run({"p", "c", d.file("no/dir"), d.file("a"), d.file("b")}), -1);
  // An output that is one of the inputs would empty it first.
  EXPECT_EQ(run({"p", "c", d.file("a"), d.file("b"), d.file("a")}), -1);
  EXPECT_EQ(read_bytes(d.file("a")), a);
  EXPECT_EQ(d.files(), (std::set<std::string>{"a", "b", "out"}));
}

// The offset must lie inside the file: 2999 copies one byte, while 3000, with nothing left to
// copy, is refused.
TEST(FileFetch, CopiesFromTheOffset) {
  TempDir d;
  Bytes data = pattern_bytes(3000);
  write_bytes(d.file("src"), data);
  struct Case {
    const char* name;
    int offset, code;
  } cases[] = {
      {"whole file", 0, 0},     {"from the middle", 1100, 0}, {"last byte", 2999, 0},
      {"at the size", 3000, 7163}, {"below 0", -1, 7163},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the result of the previous case makes the check for a missing destination tell
    // about this call alone.
    std::remove(d.file("dst").c_str());
    EXPECT_EQ(krv_file_fetch(d.file("src").c_str(), d.file("dst").c_str(), c.offset), c.code);
    if (c.code == 0) {
      EXPECT_EQ(read_bytes(d.file("dst")), slice(data, c.offset, 3000 - c.offset));
    } else {
      EXPECT_FALSE(krv::test::exists(d.file("dst")));
    }
  }
  EXPECT_EQ(krv_file_fetch(nullptr, d.file("dst").c_str(), 0), 7149);
  EXPECT_EQ(krv_file_fetch(d.file("none").c_str(), d.file("dst").c_str(), 0), 7149);
  EXPECT_EQ(krv_file_fetch(d.file("src").c_str(), d.file("no/dir").c_str(), 0), 7168);
  // Fetching a file onto itself is refused with the code of an unusable destination, and the
  // source keeps all its bytes.
  EXPECT_EQ(krv_file_fetch(d.file("src").c_str(), d.file("src").c_str(), 10), 7168);
  EXPECT_EQ(read_bytes(d.file("src")), data);
}

}  // namespace
