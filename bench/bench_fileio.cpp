// Throughput of the file digest and the in-place file AES over a 64 MiB file, against the same
// library primitives over the same bytes in memory. Prints the file/memory ratio of each pair.
#include <benchmark/benchmark.h>
#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fileio/file_aes.h"
#include "fileio/file_handle.h"
#include "fileio/file_util.h"

namespace {

constexpr size_t kSize = 64u << 20;

const std::vector<uint8_t>& bytes() {
  static const std::vector<uint8_t> v = krv_bench::noise(kSize, 0x12345678u);
  return v;
}

// The benchmark file lies in TMPDIR (or /tmp); it is written once and then sits in the page
// cache, so the file runs measure the services, not the disk.
struct BenchFile {
  std::string path;
  BenchFile() {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir && *dir ? dir : "/tmp") + "/krv-bench-fileio-" + std::to_string(getpid());
    krv::FilePtr f = krv::open_file(path.c_str(), "wb");
    if (!f || std::fwrite(bytes().data(), 1, kSize, f.get()) != kSize) std::abort();
  }
  ~BenchFile() { std::remove(path.c_str()); }
};

const std::string& bench_path() {
  static BenchFile file;
  return file.path;
}

const uint8_t kKeyBlock[48] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0,
                               0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7,
                               0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4, 0x00, 0x01, 0x02, 0x03,
                               0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

void BM_MemSha256(benchmark::State& state) {
  const auto& v = bytes();
  uint8_t out[32];
  for (auto _ : state) {
    mbedtls_sha256_ret(v.data(), v.size(), out, 0);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_FileSha2(benchmark::State& state) {
  krv::FilePtr f = krv::open_file(bench_path().c_str(), "rb");
  uint8_t out[32];
  for (auto _ : state) {
    if (krv_file_sha2(f.get(), out, 0) != 0) state.SkipWithError("krv_file_sha2 failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_MemAes256Cbc(benchmark::State& state) {
  std::vector<uint8_t> v = bytes();
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  mbedtls_aes_setkey_enc(&ctx, kKeyBlock, 256);
  for (auto _ : state) {
    uint8_t iv[16];
    std::copy(kKeyBlock + 32, kKeyBlock + 48, iv);
    mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_ENCRYPT, v.size(), iv, v.data(), v.data());
    benchmark::ClobberMemory();
  }
  mbedtls_aes_free(&ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_FileAes(benchmark::State& state) {
  krv::FilePtr f = krv::open_file(bench_path().c_str(), "rb+");
  for (auto _ : state) {
    if (krv_file_aes(f.get(), static_cast<int>(kSize), kKeyBlock, 1) != 0)
      state.SkipWithError("krv_file_aes failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_MemSha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileSha2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemAes256Cbc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileAes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the throughput of every plain run so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;

 private:
  std::set<std::string> medians_;

 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the benchmark; a single run stands for itself.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (!median && (r.run_type != Run::RT_Iteration || medians_.count(r.run_name.function_name)))
        continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      rate[r.run_name.function_name] = it->second.value;
      if (median) medians_.insert(r.run_name.function_name);
    }
  }
};

void print_ratio(const RatioReporter& rep, const char* file, const char* mem, const char* what) {
  auto f = rep.rate.find(file), m = rep.rate.find(mem);
  if (f == rep.rate.end() || m == rep.rate.end() || m->second <= 0) return;
  std::printf("ratio %s file/memory = %.3f (%.0f MiB/s vs %.0f MiB/s)%s\n", what,
              f->second / m->second, f->second / 1048576, m->second / 1048576, f->second / m->second >= 0.85 ? "" : "  BELOW 0.85");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_path();
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  print_ratio(rep, "BM_FileSha2", "BM_MemSha256", "SHA-256");
  print_ratio(rep, "BM_FileAes", "BM_MemAes256Cbc", "AES-256-CBC");
  return 0;
}
