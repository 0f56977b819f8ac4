/*
 * Gives the fuzz targets a private scratch folder, a way to run the command line inside the
 * process, and fixture packages built on demand. The folder is created on first use and removed at
 * exit; its work part is emptied by each reset, while its keep part holds the packages for the
 * life of the process. A target calls reset before put, because put writes into the work folder
 * that reset creates. The packages are made by running the program's own commands, each taking the
 * previous one's output.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/cli.h"

namespace fuzz {
namespace fs = std::filesystem;

namespace {

// mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards. Only the
// keep folder is made here; the work folder is left to reset.
Scratch make_scratch() {
  std::string tmpl = (fs::temp_directory_path() / "krv-fuzz-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  Scratch s{tmpl};
  fs::create_directory(s.keep());
  // The commands log to standard output; libFuzzer reports on standard error.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  ::setenv("KRV_EFUSE_KEY", fixture("efuse_wrap_2048.txt").c_str(), 1);
  // An atexit handler cannot capture, so the path is kept in a static. It is constructed before
  // the handler is registered, and is therefore destroyed only after the handler has run.
  static std::string root = s.root;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(root, ec);
  });
  return s;
}

const Scratch& scratch() {
  static const Scratch s = make_scratch();
  return s;
}

}  // namespace

// Deletes what the previous input left, so that one input's files cannot affect the next. Errors
// go to ec instead of being thrown.
const Scratch& reset() {
  const Scratch& s = scratch();
  std::error_code ec;
  fs::remove_all(s.work(), ec);
  fs::create_directory(s.work());
  return s;
}

std::string put(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = scratch().work() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
  return path;
}

std::string put(const std::string& name, const std::vector<uint8_t>& bytes) {
  return put(name, bytes.data(), bytes.size());
}

// The strings are copied because argv needs writable characters. Pointers are taken only once
// store is complete, since growing it could move the strings.
int run(std::initializer_list<std::string> words) {
  std::vector<std::string> store{"krv_encrypt_pqt"};
  store.insert(store.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& w : store) argv.push_back(w.data());
  argv.push_back(nullptr);
  int rc = krv_main(static_cast<int>(store.size()), argv.data());
  std::fflush(stdout);
  return rc;
}

std::string fixture(const char* name) { return std::string(KRV_TEST_DATA) + "/" + name; }

namespace {

struct Packages {
  std::string keymax;
  std::string package;
};

// Built on the first call and then reused. The first command's keymax file is an input of the
// second, so the order is fixed, and a failure aborts because targets could not run without the
// package.
const Packages& packages() {
  static const Packages p = [] {
    const Scratch& s = scratch();
    Packages r{s.keep() + "/keymax.bin", s.keep() + "/user.pkg"};
    if (!fs::exists(r.package)) {
      int rc = run({"--keysig3", "--rkey1", fixture("root1.k2a"), "--rkey2", fixture("root2.k2a"),
                    "--ukey1", fixture("user1.k2a"), "--skey", fixture("root1.k2a"), "--output",
                    r.keymax});
      if (rc == 0) {
        rc = run({"--keybnd3", "--ukey", fixture("user1.k2a"), "--rootkeymax", r.keymax,
                  "--aeskey", fixture("user1.aes"), "--output", r.package});
      }
      if (rc != 0) {
        std::fprintf(stderr, "fuzz: cannot make the fixture key package (%d)\n", rc);
        std::abort();
      }
    }
    return r;
  }();
  return p;
}

}  // namespace

const std::string& key_package() { return packages().package; }
const std::string& keymax_package() { return packages().keymax; }

const std::string& efuse_file() {
  static const std::string path = [] {
    std::string p = scratch().keep() + "/user.efuse";
    // Asking for key_package here builds the packages first if no target has done so yet.
    if (!fs::exists(p) &&
        run({"--efsgen3", "--krvuserkey", key_package(), "--output", p}) != 0) {
      std::fprintf(stderr, "fuzz: cannot make the fixture eFuse file\n");
      std::abort();
    }
    return p;
  }();
  return path;
}

// Cuts or zero-pads the input to exactly `size` bytes: for 512, an input of 600 loses its last 88
// and one of 3 gains 509 zeros.
std::vector<uint8_t> sized(const uint8_t* data, size_t len, size_t size) {
  std::vector<uint8_t> b(data, data + (len < size ? len : size));
  b.resize(size, 0);
  return b;
}

// Aborting is what makes libFuzzer report the current input as a crash and save it.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

}  // namespace fuzz
