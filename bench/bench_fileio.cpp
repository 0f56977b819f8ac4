// Throughput of the file digest and the in-place file AES over a 64 MiB file, against OpenSSL's
// EVP primitives over the same bytes in memory (the bound for a file service), and the former
// Mbed TLS primitives for comparison. Prints the ratio of each pair.
#include <benchmark/benchmark.h>
#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>
#include <openssl/evp.h>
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

// 64 MiB is 67108864 bytes, which fits the int lengths that the casts below produce. It is also a
// multiple of 16, so CBC runs without padding, and of 2048, so the chunked loop ends exactly at
// the end of the buffer.
constexpr size_t kSize = 64u << 20;

// Filled on the first call and shared read-only from then on. The AES benchmarks encrypt in place,
// so they work on copies of it.
const std::vector<uint8_t>& bytes() {
  static const std::vector<uint8_t> v = krv_bench::noise(kSize, 0x12345678u);
  return v;
}

// The benchmark file lies in TMPDIR (or /tmp); it is written once and then sits in the page
// cache, so the file runs measure the services, not the disk.
struct BenchFile {
  std::string path;
  // The process id in the name keeps two concurrent runs from writing to the same file.
  BenchFile() {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir && *dir ? dir : "/tmp") + "/krv-bench-fileio-" + std::to_string(getpid());
    krv::FilePtr f = krv::open_file(path.c_str(), "wb");
    if (!f || std::fwrite(bytes().data(), 1, kSize, f.get()) != kSize) std::abort();
  }
  // Runs when the static in bench_path() is destroyed at normal exit; std::abort skips it and
  // leaves the file behind.
  ~BenchFile() { std::remove(path.c_str()); }
};

const std::string& bench_path() {
  static BenchFile file;
  return file.path;
}

// The in-memory runs take the first 32 bytes as the AES-256 key and the last 16 as the IV; the
// file services get the whole 48-byte block.
const uint8_t kKeyBlock[48] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0,
                               0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7,
                               0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4, 0x00, 0x01, 0x02, 0x03,
                               0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

void BM_MemSha256Evp(benchmark::State& state) {
  const auto& v = bytes();
  uint8_t out[32];
  for (auto _ : state) {
    if (EVP_Digest(v.data(), v.size(), out, nullptr, EVP_sha256(), nullptr) != 1)
      state.SkipWithError("EVP_Digest failed");
    benchmark::DoNotOptimize(out);
  }
  // Yields the "bytes_per_second" counter that RatioReporter looks up; without it the benchmark
  // would have no ratio.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_MemSha256Mbed(benchmark::State& state) {
  const auto& v = bytes();
  uint8_t out[32];
  for (auto _ : state) {
    // The final 0 selects SHA-256 rather than SHA-224.
    mbedtls_sha256_ret(v.data(), v.size(), out, 0);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_FileSha2(benchmark::State& state) {
  // Opened once outside the loop, so the timing covers the digest calls but not the open.
  krv::FilePtr f = krv::open_file(bench_path().c_str(), "rb");
  uint8_t out[32];
  for (auto _ : state) {
    if (krv_file_sha2(f.get(), out, 0) != 0) state.SkipWithError("krv_file_sha2 failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// AES-256-CBC encryption in memory; chain == 0 is one chain over everything, otherwise every
// `chain` bytes start again from a zero IV under the same key, as the chunked file forms do.
void mem_aes_evp(benchmark::State& state, size_t chain) {
  std::vector<uint8_t> v = bytes();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t zero[16] = {};
  // The key schedule is set up once here; the later init calls pass a null cipher and key, so they
  // replace just the IV. With padding off, output length equals input length, which lets the
  // buffer be encrypted in place with no final block.
  if (EVP_EncryptInit_ex2(ctx, EVP_aes_256_cbc(), kKeyBlock, kKeyBlock + 32, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1)
    state.SkipWithError("EVP_EncryptInit_ex2 failed");
  for (auto _ : state) {
    int n = 0;
    if (chain == 0) {
      EVP_EncryptInit_ex2(ctx, nullptr, nullptr, kKeyBlock + 32, nullptr);
      EVP_EncryptUpdate(ctx, v.data(), &n, v.data(), static_cast<int>(v.size()));
    } else {
      // With chain 2048 this makes 32768 separate chains per pass. The chain must be a multiple of
      // 16 and divide the buffer size, or the last update would run past the end.
      for (size_t off = 0; off < v.size(); off += chain) {
        EVP_EncryptInit_ex2(ctx, nullptr, nullptr, zero, nullptr);
        EVP_EncryptUpdate(ctx, v.data() + off, &n, v.data() + off, static_cast<int>(chain));
      }
    }
    // Makes the compiler treat the ciphertext as observed, so the encryption cannot be dropped as
    // unused work.
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_MemAes256CbcEvp(benchmark::State& state) { mem_aes_evp(state, 0); }
void BM_MemAes256ChunkedEvp(benchmark::State& state) { mem_aes_evp(state, 2048); }

void BM_MemAes256CbcMbed(benchmark::State& state) {
  std::vector<uint8_t> v = bytes();
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  mbedtls_aes_setkey_enc(&ctx, kKeyBlock, 256);
  for (auto _ : state) {
    uint8_t iv[16];
    // Mbed TLS overwrites the IV with the last ciphertext block, so each pass needs a fresh copy
    // to start from the same IV.
    std::copy(kKeyBlock + 32, kKeyBlock + 48, iv);
    mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_ENCRYPT, v.size(), iv, v.data(), v.data());
    benchmark::ClobberMemory();
  }
  mbedtls_aes_free(&ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_FileAes(benchmark::State& state) {
  // "rb+" allows reading and rewriting without truncating the file.
  krv::FilePtr f = krv::open_file(bench_path().c_str(), "rb+");
  for (auto _ : state) {
    if (krv_file_aes(f.get(), static_cast<int>(kSize), kKeyBlock, 1) != 0)
      state.SkipWithError("krv_file_aes failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_FileAesChunked(benchmark::State& state) {
  krv::FilePtr f = krv::open_file(bench_path().c_str(), "rb+");
  for (auto _ : state) {
    if (krv_file_aes_u6(f.get(), static_cast<int>(kSize), kKeyBlock, 1, 0) != 0)
      state.SkipWithError("krv_file_aes_u6 failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// UseRealTime bases the rates on wall-clock time, so time spent waiting in file calls counts as
// well as CPU time.
BENCHMARK(BM_MemSha256Evp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemSha256Mbed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileSha2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemAes256CbcEvp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemAes256CbcMbed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileAes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemAes256ChunkedEvp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileAesChunked)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the throughput of every plain run so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Bytes per second, keyed by the bare function name, which lacks the "/real_time" suffix shown
  // in the console.
  std::map<std::string, double> rate;

 private:
  // Names whose median is already stored; a later plain run must not overwrite it.
  std::set<std::string> medians_;

 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the benchmark; a single run stands for itself.
    for (const auto& r : runs) {
      // A run ended by SkipWithError has no meaningful rate; leaving it out also suppresses its
      // ratio.
      if (r.error_occurred) continue;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      // Lets through medians, and plain iterations while no median is known; mean and deviation
      // aggregates are dropped. For repetitions at 900, 1000 and 1200 MiB/s the stored rate
      // follows each in turn, then the median replaces 1200 with 1000.
      if (!median && (r.run_type != Run::RT_Iteration || medians_.count(r.run_name.function_name)))
        continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      rate[r.run_name.function_name] = it->second.value;
      if (median) medians_.insert(r.run_name.function_name);
    }
  }
};

// a / b of two throughputs, flagged when it falls below `floor` (0: no floor).
void print_ratio(const RatioReporter& rep, const char* a, const char* b, const char* what, double floor) {
  // A benchmark that was filtered out or failed has no entry, so its ratio is silently omitted.
  // The zero check guards the division.
  auto x = rep.rate.find(a), y = rep.rate.find(b);
  if (x == rep.rate.end() || y == rep.rate.end() || y->second <= 0) return;
  double r = x->second / y->second;
  // With a floor of 0.9, 850 against 1000 MiB/s gives 0.850 and is flagged, while 950 gives 0.950
  // and is not. A ratio equal to the floor passes.
  std::printf("ratio %-48s %6.3f (%5.0f MiB/s vs %5.0f MiB/s)%s\n", what, r, x->second / 1048576,
              y->second / 1048576, floor > 0 && r < floor ? "  BELOW TARGET" : "");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Creates the file before the first benchmark, but after the argument check, so a rejected
  // command line writes nothing.
  bench_path();
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  std::printf("\nfile services against OpenSSL EVP in memory (target at least 0.9):\n");
  // The reporter holds its own copies of the rates, so they can still be read after Shutdown.
  print_ratio(rep, "BM_FileSha2", "BM_MemSha256Evp", "krv_file_sha2 / EVP SHA-256", 0.9);
  print_ratio(rep, "BM_FileAes", "BM_MemAes256CbcEvp", "krv_file_aes / EVP AES-256-CBC", 0.9);
  print_ratio(rep, "BM_FileAesChunked", "BM_MemAes256ChunkedEvp",
              "krv_file_aes_u6 / EVP AES-256-CBC, 2 KiB chains", 0.9);
  std::printf("OpenSSL EVP against the former Mbed TLS primitives in memory:\n");
  // A floor of 0 makes these two comparisons informational: they are printed but cannot be
  // flagged.
  print_ratio(rep, "BM_MemSha256Evp", "BM_MemSha256Mbed", "SHA-256 EVP / Mbed TLS", 0);
  print_ratio(rep, "BM_MemAes256CbcEvp", "BM_MemAes256CbcMbed", "AES-256-CBC EVP / Mbed TLS", 0);
  return 0;
}
