// Output files and temporaries, each with its rules in one place:
//  - OutputFile: a result. Written under a staging name in the output's own folder and renamed
//    over the output path only by commit(), so a failing run leaves the path exactly as it was
//    (absent, or the earlier file). Refused before anything is created when the path names a
//    directory, FIFO or device, or one of the command's inputs (same device and inode).
//  - commit_together: the outputs of one run replace their paths as one set, only on success.
//  - TempFile: a work file between the steps of one command. Created exclusively (never over or
//    through what stands under its name), removed on every path unless handed on.
//  - TempFolder: an owner-only folder for the work files of one run, removed with its content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>

namespace krv {

// Whether a file holds private or secret key material: secret files are 0600 whatever the
// umask; public ones get the usual 0666 less the umask.
enum class Secrecy { kPublic, kSecret };

enum class OutputStatus {
  kOk,
  kNoPath,        // null or empty path
  kSpecial,       // the path names a directory, FIFO, device or socket
  kIsInput,       // the path names one of the inputs given (also through a link)
  kCannotCreate,  // the staging file cannot be created (missing folder, no permission, a name
                  // longer than the folder takes)
};

// Why an output was refused, for a failure line ("Not a regular file", or for kCannotCreate
// the system's reason, read from errno as open() left it).
std::string status_reason(OutputStatus status);

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Checks the path against the rules above and creates the staging file, open "w+b" (empty,
  // readable, so a format may encrypt it in place before committing). `inputs` may hold nulls.
  OutputStatus open(const char* path, Secrecy secrecy, std::initializer_list<const char*> inputs = {});
  OutputStatus open(const char* path, Secrecy secrecy, std::span<const char* const> inputs);

  // The same checks, then the staging file starts as a byte-exact copy of the existing regular
  // file at path, positioned at its start: a change in place (an appended block, a wrap) is made
  // in the copy and replaces the file only on commit. kCannotCreate when path cannot be read.
  OutputStatus open_copy(const char* path, Secrecy secrecy, std::initializer_list<const char*> inputs = {});

  bool is_open() const { return file_ != nullptr; }
  // The staging stream; the caller never closes it.
  FILE* get() const { return file_; }
  // The staging file's name, for steps that write a path (closed first with close_staging()).
  const std::string& staging_path() const { return staging_; }
  const std::string& path() const { return target_; }

  // Writes all bytes; a short write is remembered and makes commit() fail.
  bool write(std::span<const uint8_t> bytes);
  bool write(const void* data, size_t n);
  // Marks the output as failed (a caller's own write through get() went wrong).
  void set_failed() { failed_ = true; }
  // Narrows the staging file to 0600 when the content turns out to hold key material after
  // the output was opened as public. False when the mode cannot be changed.
  bool make_secret();

  // Flushes and closes the staging stream but keeps the staging file, so that a worker that
  // takes paths can write or change it by its staging name; reopen() opens it again "r+b".
  bool close_staging();
  bool reopen();

  // Flushes, closes and renames the staging file over the output path. False (and the staging
  // file removed, the path untouched) when anything written, flushed or closed failed. The same
  // as commit_together() with this output alone.
  bool commit();
  // Removes the staging file now; the output path is left as it was.
  void discard();

 private:
  friend bool commit_together(std::span<OutputFile* const> outputs);
  OutputStatus prepare(const char* path, Secrecy secrecy, std::span<const char* const> inputs);
  FILE* file_ = nullptr;
  std::string staging_;
  std::string target_;
  Secrecy secrecy_ = Secrecy::kPublic;
  bool failed_ = false;
};

// Commits the outputs of one run as one set: every staging file is flushed and closed first, and
// only when all of them are complete are they renamed over their paths, in the order given.
// False when any of them is incomplete (a write, flush or close failed): then every staging file
// is removed and every path is as it was; so too when a directory was put under a path since
// its output was opened. A rename that fails all the same (a folder made read-only meanwhile)
// leaves the outputs renamed before it committed. The renames run under an exclusive lock on each output folder, so that runs writing the same
// set side by side replace it one whole set after the other, never a mix of two runs' files.
bool commit_together(std::span<OutputFile* const> outputs);
inline bool commit_together(std::initializer_list<OutputFile*> outputs) {
  return commit_together(std::span<OutputFile* const>(outputs.begin(), outputs.size()));
}

class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates the file `name` exclusively (O_EXCL, O_NOFOLLOW): false when anything stands there
  // already (a file, a link, a directory), which is left untouched, or it cannot be created.
  bool create(const std::string& name, Secrecy secrecy);

  // Creates a file whose name is derived_name(fmt, base, number) with number = std::rand() %
  // modulo (fmt holds one %s then one %d); a name that is taken draws another number, up to 64
  // times. A name that does not fit 256 bytes fails at once. number_out, when given, receives
  // the number used.
  bool create_numbered(const char* fmt, const char* base, int modulo, Secrecy secrecy,
                       int* number_out = nullptr);

  bool is_open() const { return file_ != nullptr; }
  FILE* get() const { return file_; }
  const std::string& path() const { return path_; }
  const char* c_str() const { return path_.c_str(); }
  bool empty() const { return path_.empty(); }

  bool write(std::span<const uint8_t> bytes);
  bool write(const void* data, size_t n);
  // Flushes and closes the stream and reports whether every write reached the file; the file
  // stays (and is still removed when the TempFile goes).
  bool close();
  // Opens the file again for reading and writing ("r+b").
  bool reopen();
  // Opens the file again, emptied, for writing ("wb"), for a step that fills a claimed name:
  // never through a link or into anything but a regular file put under the name meanwhile.
  // Recreated (0600) when an earlier step removed it.
  bool rewrite();

  // Hands the file on: it is no longer removed. Returns its name.
  std::string release();
  // Removes the file now.
  void remove();

 private:
  FILE* file_ = nullptr;
  std::string path_;
  bool failed_ = false;
};

// A folder for the work files of one run, made exclusively and owner-only (0700) under a name
// drawn for the run: what lies in it is reachable by this user only, and its names meet no other
// run's, however many run side by side on one input. Removed with its content when it goes.
class TempFolder {
 public:
  TempFolder() = default;
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // Creates the folder "<base>.XXXXXX" (six characters drawn until the name is free). False
  // when the name does not fit 256 bytes or the folder cannot be made; errno tells why.
  bool create(const char* base);
  const std::string& path() const { return path_; }
  // The name of an entry in the folder.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Removes the folder and everything in it now.
  void remove();

 private:
  std::string path_;
};

}  // namespace krv
