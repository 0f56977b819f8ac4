// The one input check: every kind of path is classified as the stat tests of a path classify it
// (missing, special), an unreadable regular file apart, and a FIFO never blocks the check.
#include "fileio/input_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

using krv::InputStatus;
using krv::test::TempDir;
using krv::test::write_bytes;

bool make_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(CheckInput, ClassifiesEveryKindOfPathInOneStep) {
  // Permissions do not stop root: the unreadable rows then read as readable.
  const bool root = ::geteuid() == 0;
  enum Kind {
    kRegular, kEmpty, kLink, kDangling, kLoop, kDir, kLockedDir, kFifo, kLockedFifo, kSocket,
    kDevNull, kMissing, kMissingFolder, kFileAsFolder, kBehindLockedFolder, kUnreadable,
    kEmptyPath, kNull
  };
  struct Case {
    const char* name;
    Kind kind;
    InputStatus status;
    InputStatus as_root;
  };
  const Case cases[] = {
      {"regular file", kRegular, InputStatus::kOk, InputStatus::kOk},
      {"empty file", kEmpty, InputStatus::kOk, InputStatus::kOk},
      {"link to a regular file", kLink, InputStatus::kOk, InputStatus::kOk},
      {"dangling link", kDangling, InputStatus::kMissing, InputStatus::kMissing},
      {"loop of links", kLoop, InputStatus::kMissing, InputStatus::kMissing},
      {"directory", kDir, InputStatus::kSpecial, InputStatus::kSpecial},
      {"directory without permissions", kLockedDir, InputStatus::kSpecial, InputStatus::kSpecial},
      {"FIFO without a writer", kFifo, InputStatus::kSpecial, InputStatus::kSpecial},
      {"FIFO without permissions", kLockedFifo, InputStatus::kSpecial, InputStatus::kSpecial},
      {"socket", kSocket, InputStatus::kSpecial, InputStatus::kSpecial},
      {"/dev/null", kDevNull, InputStatus::kSpecial, InputStatus::kSpecial},
      {"missing", kMissing, InputStatus::kMissing, InputStatus::kMissing},
      {"missing folder on the way", kMissingFolder, InputStatus::kMissing, InputStatus::kMissing},
      {"file as a folder on the way", kFileAsFolder, InputStatus::kMissing, InputStatus::kMissing},
      {"behind a folder that cannot be searched", kBehindLockedFolder, InputStatus::kMissing,
       InputStatus::kOk},
      {"unreadable regular file", kUnreadable, InputStatus::kCannotOpen, InputStatus::kOk},
      {"empty path", kEmptyPath, InputStatus::kMissing, InputStatus::kMissing},
      {"null path", kNull, InputStatus::kNoPath, InputStatus::kNoPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir.file("data"), {1, 2, 3});
    std::string path = dir.file("in");
    std::string locked;  // a folder whose permissions are given back before it is removed
    switch (c.kind) {
      case kRegular: path = dir.file("data"); break;
      case kEmpty: write_bytes(path, {}); break;
      case kLink: std::filesystem::create_symlink("data", path); break;
      case kDangling: std::filesystem::create_symlink("gone", path); break;
      case kLoop: std::filesystem::create_symlink("in", path); break;
      case kDir: std::filesystem::create_directory(path); break;
      case kLockedDir:
        std::filesystem::create_directory(path);
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        locked = path;
        break;
      case kFifo: ASSERT_TRUE(krv::test::make_special_file(path, false)); break;
      case kLockedFifo:
        ASSERT_TRUE(krv::test::make_special_file(path, false));
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        break;
      case kSocket: ASSERT_TRUE(make_socket(path)); break;
      case kDevNull: path = "/dev/null"; break;
      case kMissing: break;
      case kMissingFolder: path = dir.file("none/in"); break;
      case kFileAsFolder: path = dir.file("data/in"); break;
      case kBehindLockedFolder:
        std::filesystem::create_directory(dir.file("sub"));
        write_bytes(dir.file("sub/in"), {4});
        ASSERT_EQ(::chmod(dir.file("sub").c_str(), 0), 0);
        locked = dir.file("sub");
        path = dir.file("sub/in");
        break;
      case kUnreadable:
        write_bytes(path, {5});
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        break;
      case kEmptyPath: path.clear(); break;
      case kNull: break;
    }
    const char* p = c.kind == kNull ? nullptr : path.c_str();
    const InputStatus want = root ? c.as_root : c.status;
    EXPECT_EQ(krv::check_input(p), want);
    // The same classes as the stat tests: missing where stat fails, special where it finds no
    // regular file.
    EXPECT_EQ(want == InputStatus::kMissing || want == InputStatus::kNoPath, !krv::file_exists(p));
    EXPECT_EQ(want == InputStatus::kSpecial, krv::special_file(p));
    if (!locked.empty()) ::chmod(locked.c_str(), 0700);
  }
}

// Outputs are tested against inputs only where both exist; two outputs of one run also where
// neither exists yet.
TEST(CheckInput, SameFileAgainstSamePath) {
  TempDir dir;
  write_bytes(dir.file("a"), {1});
  std::filesystem::create_symlink("a", dir.file("link"));
  const std::string fresh = dir.file("new");
  EXPECT_TRUE(krv::same_file(dir.file("a").c_str(), dir.file("link").c_str()));
  EXPECT_FALSE(krv::same_file(fresh.c_str(), fresh.c_str()));
  EXPECT_TRUE(krv::same_path(fresh.c_str(), fresh.c_str()));
  EXPECT_FALSE(krv::same_file(nullptr, nullptr));
}

}  // namespace
