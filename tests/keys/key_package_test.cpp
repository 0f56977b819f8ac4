// The key-package version check and the AES key file rule.
#include "keys/key_package.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "keys/keymax_pkg.h"
#include "keys/test_keys.h"
#include "support/test_support.h"

using namespace krv::test;

namespace {

// A keymax package of root key A and user key B, with v3 or v2 digests.
std::vector<uint8_t> keymax(const TempDir& dir, bool v3) {
  std::string a = dir.file("A"), b = dir.file("B"), out = dir.file("kmx");
  write_bytes(a, test_key(1024, 'A').file);
  write_bytes(b, test_key(1024, 'B').file);
  std::vector<const char*> v(krv::kKeySigSlots, nullptr);
  for (size_t i = 0; i < 4; ++i) {
    v[krv::kKeySigRkey1 + i] = a.c_str();
    v[krv::kKeySigUkey1 + i] = b.c_str();
  }
  v[krv::kKeySigSkey] = a.c_str();
  v[krv::kKeySigOutput] = out.c_str();
  EXPECT_EQ(v3 ? krv_key_max_sig_v3(v.data()) : krv_key_max_sig(v.data()), 0);
  auto bytes = read_bytes(out);
  for (const char* f : {"A", "B", "kmx"}) std::remove(dir.file(f).c_str());
  return bytes;
}

TEST(KeyBlobCheck, VersionAnswersAndNoTemporaries) {
  TempDir dir;
  auto v3 = keymax(dir, true);
  auto v2 = keymax(dir, false);
  auto aes = pattern_bytes(32, 2);
  const auto& user = test_key(1024, 'B').file;
  const auto& other = test_key(1024, 'C').file;
  auto v3pkg = concat({user, v3, aes});
  struct Case {
    const char* name;
    std::vector<uint8_t> package;
    int want_v3;
    int code;
    const char* line;  // printed with the package path, or nullptr
  };
  const Case cases[] = {
      {"v3 wanted v3", v3pkg, 1, 0, nullptr},
      {"v3 wanted v2", v3pkg, 0, 10575, "krv log : key file [%s] is v3 but used as v2\n"},
      {"v2 wanted v3", concat({user, v2, aes}), 1, 10566,
       "krv log : ERROR ! key file [%s] is v2 but used as v3!\n"},
      {"v2 wanted v2", concat({user, v2, aes}), 0, 0, nullptr},
      {"user key not listed", concat({other, v3, aes}), 1, 10580, nullptr},
      {"shorter than 6944 bytes", std::vector<uint8_t>(v3pkg.begin(), v3pkg.begin() + 6943), 1,
       10580, nullptr},
      {"only a key file", user, 1, 10580, nullptr},
      {"empty", {}, 1, 10580, nullptr},
  };
  std::string path = dir.file("pkg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path, c.package);
    testing::internal::CaptureStdout();
    int rc = krv_key_blob_check(path.c_str(), c.want_v3);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.code);
    std::string want;
    if (c.line) {
      char buf[512];
      std::snprintf(buf, sizeof buf, c.line, path.c_str());
      want = buf;
    }
    EXPECT_EQ(out, want);
    EXPECT_EQ(dir.files(), std::set<std::string>{"pkg"});
  }
  EXPECT_EQ(krv_key_blob_check(dir.file("missing").c_str(), 1), 10514);
  EXPECT_EQ(krv_key_blob_check(nullptr, 1), 10514);
  EXPECT_EQ(dir.files(), std::set<std::string>{"pkg"});
}

TEST(KeyBlobCheck, ExistingFileWithTheTemporaryNameIsKept) {
  // The split files are created exclusively: a file that happens to carry the name is never
  // truncated or removed, and the check draws another number. Two equal seeds give the same
  // draws as the check will make.
  TempDir dir;
  std::string path = dir.file("pkg");
  write_bytes(path, concat({test_key(1024, 'B').file, keymax(dir, true), pattern_bytes(32)}));
  std::srand(77);
  std::string taken = path + "-rsa-" + std::to_string(std::rand());
  write_text(taken, "keep me");
  std::srand(77);
  EXPECT_EQ(krv_key_blob_check(path.c_str(), 1), 0);
  EXPECT_EQ(read_bytes(taken), std::vector<uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  EXPECT_EQ(dir.files().size(), 2u);
}

// The second entry parses once more and then runs the command itself.
TEST(KeyBnd, SecondEntryRunsTheCommand) {
  TempDir dir;
  auto kmx = keymax(dir, true);
  write_bytes(dir.file("kmx"), kmx);
  write_bytes(dir.file("B"), test_key(1024, 'B').file);
  write_bytes(dir.file("aes"), pattern_bytes(32, 6));
  std::vector<std::string> words{"prog",         "--keybnd",      "--ukey",   dir.file("B"),
                                 "--rootkeymax", dir.file("kmx"), "--aeskey", dir.file("aes"),
                                 "--output",     dir.file("pkg")};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  EXPECT_EQ(krv_key_bnd(static_cast<int>(words.size()), argv.data()), 0);
  auto pkg = read_bytes(dir.file("pkg"));
  ASSERT_EQ(pkg.size(), 6976u);
  EXPECT_EQ(std::vector<uint8_t>(pkg.begin() + 4680, pkg.begin() + 6944), kmx);
  EXPECT_EQ(std::vector<uint8_t>(pkg.begin() + 6944, pkg.end()), pattern_bytes(32, 6));
}

TEST(AesKeyFile, SizesAccepted) {
  TempDir dir;
  auto pkg = pattern_bytes(6976, 8);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    krv::AesKeyRead result;
  };
  const Case cases[] = {
      {"raw key", pattern_bytes(32, 1), krv::AesKeyRead::kOk},
      {"key package", pkg, krv::AesKeyRead::kOk},
      {"31 bytes", pattern_bytes(31), krv::AesKeyRead::kBadSize},
      {"33 bytes", pattern_bytes(33), krv::AesKeyRead::kBadSize},
      {"key file", pattern_bytes(4680), krv::AesKeyRead::kBadSize},
      {"empty", {}, krv::AesKeyRead::kBadSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir.file("k"), c.file);
    uint8_t key[32];
    std::fill(std::begin(key), std::end(key), 0xEE);
    EXPECT_EQ(krv::read_aes_key_file(dir.file("k").c_str(), key), c.result);
    std::vector<uint8_t> got(key, key + 32);
    if (c.result == krv::AesKeyRead::kOk)
      EXPECT_EQ(got, std::vector<uint8_t>(c.file.end() - 32, c.file.end()));
    else
      EXPECT_EQ(got, std::vector<uint8_t>(32, 0xEE));
  }
  uint8_t key[32];
  EXPECT_EQ(krv::read_aes_key_file(dir.file("none").c_str(), key), krv::AesKeyRead::kCannotOpen);
}

}  // namespace
