// Output, temporary and input files: what each refuses, what a failure leaves, and modes.
#include "fileio/file_handle.h"
#include "fileio/input_file.h"
#include "fileio/output_file.h"
#include "fileio/secret.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using krv::InputStatus;
using krv::OutputFile;
using krv::OutputStatus;
using krv::Secrecy;
using krv::TempFile;
using krv::test::file_mode;
using krv::test::pattern_bytes;
using krv::test::read_bytes;
using krv::test::TempDir;
using krv::test::write_bytes;
using Bytes = std::vector<uint8_t>;

// Sets the umask for one scope.
class Umask {
 public:
  // umask() returns the mask it replaces, so one call both sets the new mask and yields the old
  // one. The mask belongs to the whole process, so without the destructor every later test would
  // create its files under it.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// A secret output is 0600 under any umask, while a public one gets 0666 with the mask's bits
// cleared: 0666 & ~022 = 0644, and with mask 000 the full 0666.
TEST(OutputFile, ModesWhateverTheUmask) {
  struct Case {
    const char* name;
    mode_t umask;
    Secrecy secrecy;
    unsigned mode;
  };
  const Case cases[] = {
      {"secret, umask 000", 000, Secrecy::kSecret, 0600},
      {"secret, umask 077", 077, Secrecy::kSecret, 0600},
      {"public, umask 022", 022, Secrecy::kPublic, 0644},
      {"public, umask 000", 000, Secrecy::kPublic, 0666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // An earlier file with wider permissions does not keep them.
    write_bytes(dir.file("out"), {1, 2, 3});
    ::chmod(dir.file("out").c_str(), 0666);
    // Set only after the earlier file is in place, so the mask acts on nothing but what OutputFile
    // creates. Being declared after dir, it is also undone before dir is destroyed.
    Umask mask(c.umask);
    OutputFile out;
    ASSERT_EQ(out.open(dir.file("out").c_str(), c.secrecy), OutputStatus::kOk);
    // Checked before the first byte is written: a secret that is narrowed only at commit would be
    // readable by others while it is being filled.
    EXPECT_EQ(file_mode(out.staging_path()), c.mode);
    ASSERT_TRUE(out.write(Bytes{9, 9}));
    ASSERT_TRUE(out.commit());
    EXPECT_EQ(file_mode(dir.file("out")), c.mode);
    EXPECT_EQ(read_bytes(dir.file("out")), (Bytes{9, 9}));
    // The set holds the final name alone, so commit must not leave the staging name behind.
    EXPECT_EQ(dir.files(), (std::set<std::string>{"out"}));
  }
}

// An output that is one of the inputs, by any name, or a file that is not regular, is refused
// before anything is created: the folder is left exactly as it was.
TEST(OutputFile, RefusedOutputsCreateNothing) {
  enum Kind { kRegular, kSymlink, kHardLink, kDotName, kDir, kFifo, kDevNull, kMissingFolder, kLongName };
  struct Case {
    const char* name;
    Kind kind;
    OutputStatus status;
  };
  const Case cases[] = {
      {"input by its own name", kRegular, OutputStatus::kIsInput},
      {"input through a symbolic link", kSymlink, OutputStatus::kIsInput},
      {"input through a hard link", kHardLink, OutputStatus::kIsInput},
      {"input by another spelling", kDotName, OutputStatus::kIsInput},
      {"directory", kDir, OutputStatus::kSpecial},
      {"FIFO", kFifo, OutputStatus::kSpecial},
      {"/dev/null", kDevNull, OutputStatus::kSpecial},
      {"missing folder", kMissingFolder, OutputStatus::kCannotCreate},
      // Its staging file would fit, the rename at commit would not.
      {"name longer than the folder takes", kLongName, OutputStatus::kCannotCreate},
  };
  const Bytes in = pattern_bytes(300, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir.file("in"), in);
    std::string out = dir.file("out");
    switch (c.kind) {
      case kRegular: out = dir.file("in"); break;
      case kSymlink: std::filesystem::create_symlink("in", out); break;
      case kHardLink: std::filesystem::create_hard_link(dir.file("in"), out); break;
      case kDotName: out = dir.path() + "/./in"; break;
      case kDir: std::filesystem::create_directory(out); break;
      case kFifo: ASSERT_TRUE(krv::test::make_special_file(out, false)); break;
      case kDevNull: out = "/dev/null"; break;
      case kMissingFolder: out = dir.file("nodir/out"); break;
      case kLongName: out = dir.file(std::string(256, 'o')); break;
    }
    const auto before = dir.files();
    for (Secrecy s : {Secrecy::kPublic, Secrecy::kSecret}) {
      OutputFile f;
      EXPECT_EQ(f.open(out.c_str(), s, {nullptr, dir.file("in").c_str()}), c.status);
      EXPECT_FALSE(f.is_open());
      EXPECT_FALSE(f.commit());
      EXPECT_EQ(f.open_copy(out.c_str(), s, {dir.file("in").c_str()}), c.status);
    }
    EXPECT_EQ(dir.files(), before);
    EXPECT_EQ(read_bytes(dir.file("in")), in);
  }
  OutputFile none;
  EXPECT_EQ(none.open(nullptr, Secrecy::kPublic), OutputStatus::kNoPath);
  EXPECT_EQ(none.open("", Secrecy::kPublic), OutputStatus::kNoPath);
}

// A failure after part of the output was written, an output dropped without commit, a failed
// commit: each leaves the earlier file byte for byte and no staging file.
TEST(OutputFile, FailureLeavesTheEarlierFile) {
  // kScopeEnd and kCopyThenDrop call nothing after the write and leave the cleaning up to the
  // destructor; kDiscard asks for it, and kSetFailed goes through a commit that must refuse.
  enum How { kDiscard, kScopeEnd, kSetFailed, kCopyThenDrop };
  const How hows[] = {kDiscard, kScopeEnd, kSetFailed, kCopyThenDrop};
  const Bytes earlier = pattern_bytes(4096, 3);
  for (How how : hows) {
    SCOPED_TRACE(static_cast<int>(how));
    TempDir dir;
    write_bytes(dir.file("out"), earlier);
    {
      OutputFile out;
      if (how == kCopyThenDrop) {
        ASSERT_EQ(out.open_copy(dir.file("out").c_str(), Secrecy::kPublic), OutputStatus::kOk);
        // The copy opens at position 0, so without this seek the new bytes would go over the start
        // of the copied 4096 instead of behind them.
        ASSERT_EQ(std::fseek(out.get(), 0, SEEK_END), 0);
      } else {
        ASSERT_EQ(out.open(dir.file("out").c_str(), Secrecy::kPublic), OutputStatus::kOk);
      }
      ASSERT_TRUE(out.write(pattern_bytes(2048, 4)));
      // Two names, the target and the staging file, show that the write really went to a second
      // file in the same folder. Without this check the comparison below could pass with nothing
      // staged at all.
      EXPECT_EQ(dir.files().size(), 2u);
      if (how == kDiscard) out.discard();
      if (how == kSetFailed) {
        out.set_failed();
        // The write itself succeeded, so only the mark left by set_failed can make this commit
        // fail.
        EXPECT_FALSE(out.commit());
      }
    }
    // Read outside the inner block, because in two of the cases the staging file goes away only
    // when the destructor of out runs.
    EXPECT_EQ(read_bytes(dir.file("out")), earlier);
    EXPECT_EQ(dir.files(), (std::set<std::string>{"out"}));
  }
}

// A change in place is made in a copy: the file changes only on commit, and a link to it is kept.
TEST(OutputFile, CopyReplacesOnlyOnCommit) {
  TempDir dir;
  const Bytes earlier = pattern_bytes(100000, 5);
  write_bytes(dir.file("real"), earlier);
  std::filesystem::create_symlink("real", dir.file("link"));
  OutputFile out;
  // Opened through the link, so the file to be replaced is the one the link leads to, "real".
  ASSERT_EQ(out.open_copy(dir.file("link").c_str(), Secrecy::kPublic), OutputStatus::kOk);
  EXPECT_EQ(std::ftell(out.get()), 0);
  ASSERT_EQ(std::fseek(out.get(), 0, SEEK_END), 0);
  ASSERT_TRUE(out.write(Bytes{7}));
  // The added byte is still only in the copy; a reader of the real file sees the old 100000 bytes
  // until commit.
  EXPECT_EQ(read_bytes(dir.file("real")), earlier);
  ASSERT_TRUE(out.commit());
  Bytes want = earlier;
  want.push_back(7);
  EXPECT_EQ(read_bytes(dir.file("real")), want);
  // If commit put the new file in place of the link, "link" would become a regular file and "real"
  // would keep its old contents.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link")));
  EXPECT_EQ(dir.files(), (std::set<std::string>{"real", "link"}));

  // A change in place needs a file to start from, so a missing one is an error and must not be
  // made as an empty file.
  OutputFile missing;
  EXPECT_EQ(missing.open_copy(dir.file("none").c_str(), Secrecy::kPublic), OutputStatus::kCannotCreate);
  EXPECT_EQ(dir.files(), (std::set<std::string>{"real", "link"}));
}

// A write cut by the file-size limit fails like a full disk and is reported by commit, which
// then leaves the earlier file; the same for a temporary's close.
TEST(OutputFile, FileSizeLimitIsReported) {
  TempDir dir;
  const Bytes earlier = pattern_bytes(100, 6);
  write_bytes(dir.file("out"), earlier);
  // By default SIGXFSZ ends the process. Once it is ignored, a write beyond the limit fails with
  // an error instead, which is what the test needs to observe.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  // Only the soft limit is lowered. The hard limit stays as it was, so the old soft limit can be
  // set again without privileges. At 8192 bytes the 20000-byte writes below are cut partway.
  limit.rlim_cur = 8192;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // Kept in variables and checked after the limit is lifted, since the limit holds for every file
  // the process writes, a test report included.
  bool committed, closed;
  {
    OutputFile out;
    ASSERT_EQ(out.open(dir.file("out").c_str(), Secrecy::kPublic), OutputStatus::kOk);
    // The result is not looked at: stdio may hold bytes in its buffer, so an error can come up as
    // late as the flush. The result of commit is the one that has to tell.
    out.write(pattern_bytes(20000, 7));
    committed = out.commit();
    TempFile tmp;
    ASSERT_TRUE(tmp.create(dir.file("tmp"), Secrecy::kPublic));
    tmp.write(pattern_bytes(20000, 7));
    closed = tmp.close();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // Signal handling is process-wide as well, so the earlier handler is put back for the tests that
  // follow.
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(committed);
  EXPECT_FALSE(closed);
  EXPECT_EQ(read_bytes(dir.file("out")), earlier);
  EXPECT_EQ(dir.files(), (std::set<std::string>{"out"}));
}

// A group commits whole or not at all: one member that failed (a write error, one never opened,
// a directory put under the last path meanwhile) leaves every path as it was and no staging
// file; else every member replaces its path, also in two folders.
TEST(OutputGroup, CommitsWholeOrNotAtAll) {
  enum How { kAllGood, kOneFailed, kOneNeverOpened, kDirMeanwhile };
  for (How how : {kAllGood, kOneFailed, kOneNeverOpened, kDirMeanwhile}) {
    SCOPED_TRACE(static_cast<int>(how));
    TempDir dir, other;
    const std::vector<std::string> paths = {dir.file("a"), dir.file("b"), other.file("c")};
    for (const std::string& p : paths) write_bytes(p, Bytes{1});
    OutputFile outs[3];
    for (size_t i = 0; i < 3; ++i) {
      if (how == kOneNeverOpened && i == 1) continue;
      ASSERT_EQ(outs[i].open(paths[i].c_str(), Secrecy::kPublic), OutputStatus::kOk);
      ASSERT_TRUE(outs[i].write(Bytes{2, static_cast<uint8_t>(i)}));
    }
    if (how == kOneFailed) outs[2].set_failed();
    if (how == kDirMeanwhile) {
      std::filesystem::remove(paths[2]);
      std::filesystem::create_directory(paths[2]);
    }
    const bool ok = krv::commit_together({&outs[0], &outs[1], &outs[2]});
    EXPECT_EQ(ok, how == kAllGood);
    for (size_t i = 0; i < (how == kDirMeanwhile ? 2 : 3); ++i) {
      EXPECT_EQ(read_bytes(paths[i]), how == kAllGood ? (Bytes{2, static_cast<uint8_t>(i)}) : Bytes{1}) << i;
    }
    EXPECT_EQ(dir.files(), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(other.files(), (std::set<std::string>{"c"}));
  }
}

// Eight processes commit a group of three files onto the same paths at once, round after round:
// every round ends with the three files of one process, never a mix.
TEST(OutputGroup, ParallelGroupsNeverMix) {
  TempDir dir;
  const std::string names[] = {dir.file("img"), dir.file("img.a"), dir.file("img.b")};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<pid_t> kids;
    for (uint8_t id = 1; id <= 8; ++id) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        OutputFile outs[3];
        bool ok = true;
        for (size_t i = 0; i < 3; ++i) {
          ok = ok && outs[i].open(names[i].c_str(), Secrecy::kPublic) == OutputStatus::kOk &&
               outs[i].write(Bytes(1000 * (i + 1), id));
        }
        ::_exit(ok && krv::commit_together({&outs[0], &outs[1], &outs[2]}) ? 0 : 1);
      }
      kids.push_back(pid);
    }
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const Bytes first = read_bytes(names[0]);
    ASSERT_EQ(first.size(), 1000u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(read_bytes(names[i]), Bytes(1000 * (i + 1), first[0])) << i;
    EXPECT_EQ(dir.files().size(), 3u);
  }
}

// A temporary never goes over or through what stands under its name, and is removed unless
// handed on.
TEST(TempFile, TakenNamesAreLeftAlone) {
  // Each kind is something already standing under the wanted name; create has to refuse all four,
  // even the link that leads nowhere.
  enum Kind { kFile, kSymlink, kDanglingSymlink, kDir };
  const Kind kinds[] = {kFile, kSymlink, kDanglingSymlink, kDir};
  const Bytes target = pattern_bytes(64, 8);
  for (Kind kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    TempDir dir;
    write_bytes(dir.file("target"), target);
    std::string tmp = dir.file("tmp");
    switch (kind) {
      case kFile: write_bytes(tmp, target); break;
      case kSymlink: std::filesystem::create_symlink("target", tmp); break;
      // A plain create follows such a link and makes the file it names, so this case would show up
      // as a new file "nothing" in the folder.
      case kDanglingSymlink: std::filesystem::create_symlink("nothing", tmp); break;
      case kDir: std::filesystem::create_directory(tmp); break;
    }
    const auto before = dir.files();
    // t is destroyed at the end of each round. After a failed create its destructor must not
    // remove the name, which belongs to someone else; the comparison after the loop would show
    // that.
    for (Secrecy s : {Secrecy::kPublic, Secrecy::kSecret}) {
      TempFile t;
      EXPECT_FALSE(t.create(tmp, s));
      EXPECT_FALSE(t.is_open());
    }
    EXPECT_EQ(dir.files(), before);
    EXPECT_EQ(read_bytes(dir.file("target")), target);
    EXPECT_FALSE(std::filesystem::exists(dir.file("nothing")));
  }
}

TEST(TempFile, RemovedUnlessReleased) {
  TempDir dir;
  // With no mask bits set, the 0600 below can come only from the way the file is created.
  Umask mask(000);
  {
    TempFile t;
    ASSERT_TRUE(t.create(dir.file("secret.tmp"), Secrecy::kSecret));
    EXPECT_EQ(file_mode(t.path()), 0600u);
    ASSERT_TRUE(t.write(Bytes{1, 2}));
    ASSERT_TRUE(t.close());
    ASSERT_TRUE(t.reopen());
    // The move happens while the file is open again. Ownership goes to moved and t is left empty,
    // so at the end of the block the name is removed by one owner, and not by t while moved still
    // needs it.
    TempFile moved = std::move(t);
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(dir.files(), (std::set<std::string>{"secret.tmp"}));
  }
  EXPECT_TRUE(dir.files().empty());
  std::string kept;
  {
    TempFile t;
    ASSERT_TRUE(t.create(dir.file("kept"), Secrecy::kPublic));
    // release gives the path to the caller and ends the ownership, so the destructor that runs
    // next leaves the file standing.
    kept = t.release();
  }
  EXPECT_EQ(kept, dir.file("kept"));
  EXPECT_EQ(dir.files(), (std::set<std::string>{"kept"}));
}

// A run's folder is owner-only, drawn afresh for every run beside the same base, and goes with
// whatever is in it, links removed and never followed.
TEST(TempFolder, PrivateToTheRunAndRemovedWithItsContent) {
  TempDir dir;
  write_bytes(dir.file("base"), {1});
  write_bytes(dir.file("outside"), {2});
  krv::TempFolder a, b;
  ASSERT_TRUE(a.create(dir.file("base").c_str()));
  ASSERT_TRUE(b.create(dir.file("base").c_str()));
  EXPECT_NE(a.path(), b.path());
  EXPECT_EQ(a.path().substr(0, dir.file("base.").size()), dir.file("base."));
  EXPECT_EQ(a.path().size(), dir.file("base.XXXXXX").size());
  EXPECT_EQ(file_mode(a.path()), 0700u);
  write_bytes(a.file("work"), {3});
  std::filesystem::create_symlink(dir.file("outside"), a.file("link"));
  std::filesystem::create_directory(a.file("sub"));
  a.remove();
  b.remove();
  EXPECT_EQ(dir.files(), (std::set<std::string>{"base", "outside"}));
  EXPECT_EQ(read_bytes(dir.file("outside")), Bytes{2});

  // The folder's name must leave room in 256 bytes like every derived name.
  krv::TempFolder too_long;
  EXPECT_FALSE(too_long.create(dir.file(std::string(250 - dir.path().size(), 'b')).c_str()));
  EXPECT_TRUE(too_long.path().empty());
}

// A claimed name filled again starts empty; a link or FIFO put under it meanwhile is never
// written through, and a name an earlier step removed is made again, owner-only.
TEST(TempFile, RewriteNeverWritesThroughWhatWasPutUnderItsName) {
  TempDir dir;
  Umask mask(000);
  TempFile t;
  ASSERT_TRUE(t.create(dir.file("w.tmp"), Secrecy::kSecret));
  ASSERT_TRUE(t.write(Bytes{1, 2, 3}));
  ASSERT_TRUE(t.close());
  // Filling the name again must drop the old contents: three bytes were there and one is written,
  // so without truncation the file would read 9, 2, 3.
  ASSERT_TRUE(t.rewrite());
  ASSERT_TRUE(t.write(Bytes{9}));
  ASSERT_TRUE(t.close());
  EXPECT_EQ(read_bytes(t.path()), Bytes{9});

  // Removed behind the back of t, which still holds the name. The file made anew must be 0600 too,
  // and with mask 000 nothing else would narrow it.
  std::remove(t.c_str());
  ASSERT_TRUE(t.rewrite());
  ASSERT_TRUE(t.close());
  EXPECT_EQ(file_mode(t.path()), 0600u);

  write_bytes(dir.file("victim"), Bytes{7, 7});
  std::remove(t.c_str());
  // The link now stands where the temporary was. Opening it for writing in the ordinary way would
  // empty the victim, so both the refusal and the victim's two bytes are checked.
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), t.c_str()), 0);
  EXPECT_FALSE(t.rewrite());
  EXPECT_EQ(read_bytes(dir.file("victim")), (Bytes{7, 7}));

  std::remove(t.c_str());
  // Nobody reads from this FIFO, so an ordinary blocking open for writing would wait for ever;
  // rewrite has to come back with a failure.
  ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0);
  EXPECT_FALSE(t.rewrite());
}

// A numbered name that is taken draws another number; the taken file is left alone. Every
// number of a small range taken ends in a failure after a bounded number of draws.
TEST(TempFile, NumberedNamesDrawAgainWhenTaken) {
  TempDir dir;
  const std::string base = dir.file("stage");
  // The same seed is set again before the second call, which makes std::rand repeat its sequence,
  // so that the number used first comes up again and is found taken.
  std::srand(42);
  int first = -1;
  {
    TempFile t;
    ASSERT_TRUE(t.create_numbered("%s.%d.tmp", base.c_str(), 1000, Secrecy::kPublic, &first));
  }
  // The first temporary removed its file at the end of its block, so the name is occupied here by
  // a plain file that no TempFile owns.
  write_bytes(base + "." + std::to_string(first) + ".tmp", {5});
  std::srand(42);
  int second = -1;
  TempFile t;
  ASSERT_TRUE(t.create_numbered("%s.%d.tmp", base.c_str(), 1000, Secrecy::kPublic, &second));
  EXPECT_NE(second, first);
  EXPECT_EQ(t.path(), base + "." + std::to_string(second) + ".tmp");
  EXPECT_EQ(read_bytes(base + "." + std::to_string(first) + ".tmp"), Bytes{5});

  write_bytes(base + ".0.tmp", {6});
  TempFile full;
  // A range of 1 leaves 0 as the sole number, and that name is taken, so every draw collides.
  // Without a bound on the draws this call would not return.
  EXPECT_FALSE(full.create_numbered("%s.%d.tmp", base.c_str(), 1, Secrecy::kPublic));
  EXPECT_EQ(read_bytes(base + ".0.tmp"), Bytes{6});

  // A name of 256 characters or more does not fit.
  const std::string long_base = dir.file(std::string(250, 'a'));
  // The 250 letters and a suffix such as ".3.tmp", six characters, make 256 even before the folder
  // is counted.
  TempFile too_long;
  EXPECT_FALSE(too_long.create_numbered("%s.%d.tmp", long_base.c_str(), 10, Secrecy::kPublic));
}

// Each path goes through both open_input and read_input, which must agree on the status. A link is
// judged by what it leads to, so a link to a regular file is read.
TEST(Input, OnlyRegularFilesAreRead) {
  enum Kind { kRegular, kEmpty, kSymlink, kDir, kFifo, kDevNull, kDevZero, kMissing, kNull };
  struct Case {
    const char* name;
    Kind kind;
    InputStatus status;
  };
  const Case cases[] = {
      {"regular file", kRegular, InputStatus::kOk},
      {"empty file", kEmpty, InputStatus::kOk},
      {"symbolic link to a regular file", kSymlink, InputStatus::kOk},
      {"directory", kDir, InputStatus::kSpecial},
      {"FIFO without a writer", kFifo, InputStatus::kSpecial},
      {"/dev/null", kDevNull, InputStatus::kSpecial},
      {"/dev/zero", kDevZero, InputStatus::kSpecial},
      {"missing", kMissing, InputStatus::kMissing},
      {"null path", kNull, InputStatus::kNoPath},
  };
  const Bytes data = pattern_bytes(70000, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir.file("data"), data);
    // For kMissing this name is simply never created.
    std::string path = dir.file("in");
    switch (c.kind) {
      case kRegular: path = dir.file("data"); break;
      case kEmpty: write_bytes(path, {}); break;
      case kSymlink: std::filesystem::create_symlink("data", path); break;
      case kDir: std::filesystem::create_directory(path); break;
      // With no writer at the other end, an ordinary blocking open for reading would hang here, so
      // the kind of file has to be settled without waiting.
      case kFifo: ASSERT_TRUE(krv::test::make_special_file(path, false)); break;
      case kDevNull: path = "/dev/null"; break;
      // This device never reaches an end, so with the SIZE_MAX limit used below a read that was
      // not refused would go on until memory ran out.
      case kDevZero: path = "/dev/zero"; break;
      case kMissing: break;
      case kNull: path.clear(); break;
    }
    const char* p = c.kind == kNull ? nullptr : path.c_str();
    InputStatus st = InputStatus::kOk;
    krv::FilePtr f = krv::open_input(p, &st);
    EXPECT_EQ(st, c.status);
    EXPECT_EQ(f != nullptr, c.status == InputStatus::kOk);
    // Set back so that the status left by open_input cannot stand in for one that read_input
    // failed to report.
    st = InputStatus::kOk;
    auto bytes = krv::read_input(p, SIZE_MAX, &st);
    EXPECT_EQ(st, c.status);
    // An empty file gives a value that holds no bytes, which callers can tell from the missing
    // value of a failure.
    ASSERT_EQ(bytes.has_value(), c.status == InputStatus::kOk);
    if (bytes) {
      EXPECT_EQ(*bytes, c.kind == kEmpty ? Bytes{} : data);
    }
  }
  TempDir dir;
  write_bytes(dir.file("data"), data);
  // The limit is inclusive: a file of 70000 bytes passes with a limit of 70000. With 69999 the
  // whole read is refused; the contents are not cut to fit.
  EXPECT_TRUE(krv::read_input(dir.file("data").c_str(), data.size()).has_value());
  EXPECT_FALSE(krv::read_input(dir.file("data").c_str(), data.size() - 1).has_value());
}

TEST(SecretBuffer, ResizeKeepsContents) {
  krv::SecretBuffer b(4, 0xAA);
  b[0] = 1;
  // The fill value is for the added bytes alone: indexes 0 to 3 keep what they held, and 4 to 999
  // become 0x55.
  b.resize(1000, 0x55);
  ASSERT_EQ(b.size(), 1000u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[3], 0xAA);
  EXPECT_EQ(b[999], 0x55);
  b.resize(2);
  EXPECT_EQ(b.size(), 2u);
  krv::SecretBuffer moved = std::move(b);
  // The first byte has come through growing, shrinking to two bytes and the move.
  EXPECT_EQ(moved[0], 1);
  moved.clear();
  EXPECT_EQ(moved.size(), 0u);
}

}  // namespace

namespace {

// Two outputs of one run on the same file, whether it exists yet or not.
TEST(SamePath, ExistingAndNotYetCreated) {
  TempDir dir;
  write_bytes(dir.file("a"), {1});
  std::filesystem::create_symlink("a", dir.file("link"));
  std::filesystem::create_hard_link(dir.file("a"), dir.file("hard"));
  // The folder has to exist, because one of the spellings below passes through "sub/..".
  std::filesystem::create_directory(dir.file("sub"));
  struct Case {
    std::string x, y;
    bool same;
  };
  // The hard link shares no path with "a", even after links are resolved, so only the identity of
  // the file shows they are the same. The "new" names have no file yet and must be matched by
  // folder and last name.
  const Case cases[] = {
      {dir.file("a"), dir.file("link"), true},
      {dir.file("a"), dir.file("hard"), true},
      {dir.file("new"), dir.path() + "/./new", true},
      {dir.file("new"), dir.path() + "/sub/../new", true},
      {dir.file("new"), dir.file("other"), false},
      {dir.file("a"), dir.file("new"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x + " / " + c.y);
    EXPECT_EQ(krv::same_path(c.x.c_str(), c.y.c_str()), c.same);
  }
  // A null path is the same as nothing, and is answered with false.
  EXPECT_FALSE(krv::same_path(nullptr, dir.file("a").c_str()));
}

// A file changed in place is opened for update only when it is a regular file.
TEST(Input, InPlaceOnlyForRegularFiles) {
  TempDir dir;
  write_bytes(dir.file("f"), {1, 2, 3});
  ASSERT_TRUE(krv::test::make_special_file(dir.file("fifo"), false));
  {
    krv::FilePtr f = krv::open_in_place(dir.file("f").c_str());
    ASSERT_TRUE(f);
    // Opening for update keeps the contents and does not append by itself; without the seek the
    // byte 4 could go over the 1.
    ASSERT_EQ(std::fseek(f.get(), 0, SEEK_END), 0);
    ASSERT_EQ(std::fputc(4, f.get()), 4);
  }
  // Read after the block has closed the stream, since until then the new byte may sit in the stdio
  // buffer.
  EXPECT_EQ(read_bytes(dir.file("f")), (Bytes{1, 2, 3, 4}));
  InputStatus st = InputStatus::kOk;
  EXPECT_FALSE(krv::open_in_place(dir.file("fifo").c_str(), &st));
  EXPECT_EQ(st, InputStatus::kSpecial);
  EXPECT_FALSE(krv::open_in_place(dir.path().c_str(), &st));
  EXPECT_EQ(st, InputStatus::kSpecial);
}

}  // namespace
