// Shared helpers for the test suites: running the built binary, temporary directories, files
// (the byte-buffer helpers are in support/bytes.h, included here).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace krv::test {

struct RunResult {
  int status = -1;  // exit status (0..255), or -1 when the process did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the built krv_encrypt_pqt with `args` (argv[1..]) in directory `cwd` (empty: the current
// one), stdin from /dev/null; `env` entries are set (an empty value unsets the variable).
RunResult run_tool(const std::vector<std::string>& args, const std::string& cwd = "",
                   const std::map<std::string, std::string>& env = {});

// run_tool under a time limit: a run that blocks (on a FIFO, say) is ended with status 124.
RunResult run_tool_limited(const std::vector<std::string>& args, const std::string& cwd,
                           int seconds = 20);

// Makes a FIFO at path or, with `device`, a character device node like the null device (needs
// root); false when it cannot be made.
bool make_special_file(const std::string& path, bool device);

// One row of a "non-regular files are refused" table: the command line (run in a fresh
// directory), which of its files is made a directory, FIFO, device or a symbolic link to
// /dev/full instead of a regular file, the code the run must fail with and, when given, a line
// its output must hold.
enum class SpecialKind { kDir, kFifo, kDevice, kLinkToFull };
struct SpecialFileCase {
  const char* name;
  std::vector<std::string> args;
  std::string special;
  SpecialKind kind;
  int code;
  std::string line = {};
};

// Runs every row in a directory that holds `files` (name and content) except the special one:
// each run must end at once with the row's code, leave the set of files as it was, the special
// file not regular and every other file byte for byte. A device node needs root: rows that
// cannot make one are skipped, and the test is reported skipped when any was.
void expect_special_files_refused(const std::vector<SpecialFileCase>& cases,
                                  const std::map<std::string, std::vector<uint8_t>>& files);

// Runs a shell command line (for openssl, sha256sum, mkbootimg...), capturing its output.
RunResult run_shell(const std::string& command, const std::string& cwd = "");

// The path of the binary under test, and of a fixture under tests/data.
std::string tool_path();
std::string data_path(const std::string& name);
// The closing line the binary prints when `command` fails with `code`.
std::string fail_line(const std::string& command, int code);

// A fresh directory under the system temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries (files and directories) directly inside the directory.
  std::set<std::string> files() const;

 private:
  std::string path_;
};

std::vector<uint8_t> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<uint8_t>& data);
void write_text(const std::string& path, const std::string& text);
// The whole file as text.
std::string read_text(const std::string& path);
bool exists(const std::string& path);
// Writes a fresh 2048-bit key with exponent 0x1374B as a text key file: a wrapping key that is
// not the fixture eFuse wrapping key (only the eight "NAME = HEX" lines are ever read back).
void write_other_wrap_key(const std::string& path);
// SHA-256 of a buffer.
std::vector<uint8_t> sha256(const uint8_t* p, size_t n);
inline std::vector<uint8_t> sha256(const std::vector<uint8_t>& v) { return sha256(v.data(), v.size()); }
// Permission bits of a file (st_mode & 0777).
unsigned file_mode(const std::string& path);

}  // namespace krv::test
