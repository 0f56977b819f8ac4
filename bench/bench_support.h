// What the benchmark programs share: the fixture keys of the source tree, a scratch folder of
// their own, reproducible noise, whole-file writes and copies, handlers run with an argument
// vector, the 4096-bit key package, a reporter that keeps each benchmark's time per iteration
// (the median of repetitions), and the peak resident size of a child process.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fileio/crypto.h"
#include "fileio/file_handle.h"
#include "fileio/file_util.h"
#include "fileio/input_file.h"
#include "keys/key_package.h"
#include "keys/keymax_pkg.h"

namespace krv_bench {

// Fixture keys live in the source tree beside the benchmarks.
inline std::string data_path(const std::string& name) {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../tests/data/" + name;
}

// A folder of this process's own under TMPDIR (or /tmp), named after `tag` and the process id.
inline std::string make_scratch_dir(const std::string& tag) {
  const char* t = std::getenv("TMPDIR");
  std::string d = std::string(t && *t ? t : "/tmp") + "/krv-bench-" + tag + "-" + std::to_string(getpid());
  if (::mkdir(d.c_str(), 0700) != 0) std::abort();
  return d;
}

// Reproducible bytes (xorshift32 from `seed`).
inline std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    b = static_cast<uint8_t>(seed);
  }
  return v;
}

inline bool write_file(const std::string& path, std::span<const uint8_t> bytes) {
  krv::FilePtr f = krv::open_file(path.c_str(), "wb");
  return f && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
}

// Copies src from offset `skip` to its end into a new file dst, in pieces of `piece` bytes
// (1 KiB pieces through krv_file_copy, as the image builders copy stages).
inline void copy_file(const std::string& src, const std::string& dst, long long skip, size_t piece) {
  krv::FilePtr in = krv::open_file(src.c_str(), "rb");
  krv::FilePtr out = krv::open_file(dst.c_str(), "wb");
  long long size = *krv::file_size(src.c_str()) - skip;
  fseeko(in.get(), skip, SEEK_SET);
  if (piece == 1024) {
    if (krv_file_copy(in.get(), out.get(), static_cast<int>(size)) != 0) std::abort();
    return;
  }
  std::vector<uint8_t> buf(piece);
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), in.get())) != 0;) std::fwrite(buf.data(), 1, n, out.get());
}

// A DDR firmware file: the digest of its bytes from 0x20 on, "@DFM", the kind at 0x34, and
// `payload` bytes of noise from 0x60.
inline bool write_ddr_fw(const std::string& path, const char* kind, size_t payload, uint32_t seed) {
  std::vector<uint8_t> f = noise(0x60 + payload, seed);
  std::copy_n("@DFM", 4, f.begin() + 0x20);
  std::copy_n(kind, 4, f.begin() + 0x34);
  krv::crypto::sha256(std::span<const uint8_t>(f.data() + 0x20, f.size() - 0x20), f.data());
  return write_file(path, f);
}

// Runs a command handler with `words` as its argument vector (words[0] the program name).
inline int call(int (*handler)(int, char**), std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return handler(static_cast<int>(words.size()), argv.data());
}

// The 4096-bit fixture key as the user key of a keymax package signed by root1, bound with its
// AES key into the key package `pkg`.
inline bool make_key_package_4096(const std::string& keymax, const std::string& pkg) {
  return call(krv_key_sig_v3, {"bench", "--keysig3", "--rkey1", data_path("root1.k2a"), "--ukey1",
                               data_path("rsa4096.k4a"), "--skey", data_path("root1.k2a"), "--output", keymax}) == 0 &&
         call(krv_key_bnd_v3, {"bench", "--keybnd3", "--ukey", data_path("rsa4096.k4a"), "--rootkeymax", keymax,
                               "--aeskey", data_path("rsa4096.aes"), "--output", pkg}) == 0;
}

// Keeps each benchmark's time per iteration for the ratios printed after the table: with
// repetitions the median stands for the benchmark, a single run for itself. The CPU clock is
// steadier than wall time on a shared machine.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  enum class Clock { kReal, kCpu };
  explicit MedianReporter(Clock clock = Clock::kReal) : clock_(clock) {}
  std::map<std::string, double> ns;
  // The ratio of benchmark a to benchmark b, or a negative value when either is missing.
  double ratio(const std::string& a, const std::string& b, double* ta = nullptr, double* tb = nullptr) const {
    auto x = ns.find(a), y = ns.find(b);
    if (x == ns.end() || y == ns.end() || y->second <= 0) return -1;
    if (ta) *ta = x->second;
    if (tb) *tb = y->second;
    return x->second / y->second;
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const std::string& name = r.run_name.function_name;
      const double t = clock_ == Clock::kCpu ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        ns[name] = t;
        medians_.insert(name);
      } else if (r.run_type == Run::RT_Iteration && !medians_.count(name)) {
        ns[name] = t;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  Clock clock_;
  std::set<std::string> medians_;
};

// Runs the registered benchmarks, then prints "<label>: T ms, its primitives: P ms, ratio R" of
// benchmark `ours` against `primitives` (medians with --benchmark_repetitions), marked when R is
// above `limit`.
inline void run_against_primitives(const char* ours, const char* primitives, const char* label, double limit) {
  MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  double t = 0, p = 0;
  if (double ratio = rep.ratio(ours, primitives, &t, &p); ratio >= 0) {
    std::printf("%s: %.2f ms, its primitives: %.2f ms, ratio %.3f", label, t, p, ratio);
    if (ratio > limit) std::printf("  ABOVE %g", limit);
    std::printf("\n");
  }
}

// Peak resident size (KiB) of a forked child that runs `body` and exits with its result; -1 when
// the child fails.
template <typename Body>
long child_peak_kib(Body body) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = body();
    std::fflush(stdout);
    _exit(rc == 0 ? 0 : 1);
  }
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ru.ru_maxrss;
}

}  // namespace krv_bench
