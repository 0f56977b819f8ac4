#include "support/test_support.h"

#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace krv::test {
namespace {

// The child wrote through duplicates of this descriptor, which share one file offset, so the
// offset stands at the end of the output. Without the rewind the first read would return nothing.
std::string slurp_fd(int fd) {
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// mkstemp fills in the X's in place, hence the mutable string. The name is unlinked at once: the
// file lives until its last descriptor closes, so no cleanup is needed even if the test dies. A
// file, unlike a pipe, cannot fill up and block a child whose parent is still waiting for it.
int capture_file() {
  std::string tmpl = (fs::temp_directory_path() / "krv-cap-XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  unlink(tmpl.c_str());
  return fd;
}

// argv must not be empty, and argv[0] must be a path, because execv does not search PATH. A failed
// chdir shows up as status 126 and a failed exec as 127, so the caller sees these as ordinary exit
// statuses.
RunResult run_argv(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::map<std::string, std::string>& env) {
  int out_fd = capture_file();
  int err_fd = capture_file();
  // Empties the stdio buffers before the fork, so that the child starts without a pending copy of
  // the parent's text.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // Comes before execv, so relative paths in the arguments, and a relative argv[0] too, resolve
    // against cwd.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    for (const auto& [k, v] : env) {
      if (v.empty()) unsetenv(k.c_str());
      else setenv(k.c_str(), v.c_str(), 1);
    }
    // The pointers borrow the strings of argv, which stay alive until execv replaces the process.
    // execv finds the end of the list by the null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  // The wait must come before the captures are read, or the output could still be incomplete.
  waitpid(pid, &st, 0);
  RunResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp_fd(out_fd);
  r.err = slurp_fd(err_fd);
  close(out_fd);
  close(err_fd);
  return r;
}

}  // namespace

std::string tool_path() { return KRV_BIN; }
std::string data_path(const std::string& name) { return std::string(KRV_TEST_DATA) + "/" + name; }

// The code appears in full here, while the exit status keeps just its low 8 bits.
std::string fail_line(const std::string& command, int code) {
  return tool_path() + " " + command + " fail[" + std::to_string(code) + "]!\n";
}

RunResult run_tool(const std::vector<std::string>& args, const std::string& cwd,
                   const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{tool_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_argv(argv, cwd, env);
}

RunResult run_tool_limited(const std::vector<std::string>& args, const std::string& cwd,
                           int seconds) {
  std::vector<std::string> argv{"/usr/bin/timeout", std::to_string(seconds), tool_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_argv(argv, cwd, {});
}

// Both calls fail when the path already exists, so the caller must leave the name free.
bool make_special_file(const std::string& path, bool device) {
  if (!device) return mkfifo(path.c_str(), 0644) == 0;
  return mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
}

void expect_special_files_refused(const std::vector<SpecialFileCase>& cases,
                                  const std::map<std::string, std::vector<uint8_t>>& files) {
  int skipped = 0;
  for (const SpecialFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, bytes] : files) {
      if (name != c.special) write_bytes(dir.file(name), bytes);
    }
    bool made = c.kind == SpecialKind::kDir          ? fs::create_directory(dir.file(c.special))
                : c.kind == SpecialKind::kLinkToFull ? symlink("/dev/full", dir.file(c.special).c_str()) == 0
                                                     : make_special_file(dir.file(c.special), c.kind == SpecialKind::kDevice);
    if (!made && c.kind == SpecialKind::kDevice) {
      ++skipped;
      continue;
    }
    ASSERT_TRUE(made);
    const std::set<std::string> before = dir.files();
    RunResult r = run_tool_limited(c.args, dir.path());
    EXPECT_EQ(r.status, c.code & 0xFF) << r.out;
    if (!c.line.empty()) {
      EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    }
    EXPECT_EQ(dir.files(), before);
    EXPECT_FALSE(fs::is_regular_file(dir.file(c.special)));
    for (const auto& [name, bytes] : files) {
      if (name != c.special) {
        EXPECT_EQ(read_bytes(dir.file(name)), bytes) << name;
      }
    }
  }
  if (skipped > 0) GTEST_SKIP() << skipped << " device rows need root";
}

RunResult run_shell(const std::string& command, const std::string& cwd) {
  return run_argv({"/bin/sh", "-c", command}, cwd, {});
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "krv-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::set<std::string> TempDir::files() const {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(path_)) names.insert(e.path().filename().string());
  return names;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces earlier content. The stream is flushed and closed on return, so the path can be read
// right after the call.
void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_text(const std::string& path, const std::string& text) {
  write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::string read_text(const std::string& path) {
  std::vector<uint8_t> b = read_bytes(path);
  return std::string(b.begin(), b.end());
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> sha256(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out(32);
  // The last argument, 0, selects SHA-256 rather than SHA-224.
  mbedtls_sha256_ret(p, n, out.data(), 0);
  return out;
}

// Returns 0 when stat fails, which looks the same as a file without permission bits.
unsigned file_mode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Returns void because the ASSERT macros need it. The file is written after the last number is
// converted, so a failed step leaves no partial key file.
void write_other_wrap_key(const std::string& path) {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  ASSERT_EQ(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0), 0);
  mbedtls_rsa_context rsa;
  mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
  ASSERT_EQ(mbedtls_rsa_gen_key(&rsa, mbedtls_ctr_drbg_random, &drbg, 2048, 0x1374B), 0);
  std::string text;
  const std::pair<const char*, const mbedtls_mpi*> parts[] = {
      {"N", &rsa.N}, {"E", &rsa.E}, {"D", &rsa.D}, {"P", &rsa.P},
      {"Q", &rsa.Q}, {"DP", &rsa.DP}, {"DQ", &rsa.DQ}, {"QP", &rsa.QP}};
  for (auto [name, x] : parts) {
    // The longest number has 2048 bits, which is 512 hex digits plus the terminator, so 1100
    // characters leave room to spare.
    char hex[1100];
    size_t n = 0;
    ASSERT_EQ(mbedtls_mpi_write_string(x, 16, hex, sizeof hex, &n), 0);
    text += std::string(name) + " = " + hex + "\n";
  }
  write_text(path, text);
  mbedtls_rsa_free(&rsa);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
}

}  // namespace krv::test
