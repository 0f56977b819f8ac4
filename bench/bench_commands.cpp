// Whole signing commands timed as processes, against the shortest pipeline that does the same
// work with the openssl command line: `openssl dgst -sha256 -sign` of the same bytes, then `cat`
// of the signature and the stage into one file. The key is a 4096-bit user key in a key package
// (the committed test keys); the stage of "bl3sig3" is 16 MiB, the BL2 of "bl2sig3" its 60 KiB
// of code. Prints each command's time over the pipeline's (target at most 1.0).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace {

using krv_bench::MedianReporter;

std::string g_dir;

std::string path(const std::string& name) { return g_dir + "/" + name; }
std::string data(const std::string& name) { return std::string(KRV_TEST_DATA) + "/" + name; }

// Runs argv with its standard output going to out_path (empty: /dev/null); true on exit 0.
bool run(const std::vector<std::string>& args, const std::string& out_path = "") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.empty() ? "/dev/null" : out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void write_pattern(const std::string& p, size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 0x2468ACE1u;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f || std::fwrite(v.data(), 1, n, f) != n || std::fclose(f) != 0) std::abort();
}

void setup() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/krv-bench-commands-XXXXXX";
  if (!mkdtemp(templ.data())) std::abort();
  g_dir = templ;
  const std::string bin = KRV_BIN;
  if (!run({bin, "--keysig3", "--rkey1", data("root1.k2a"), "--ukey1", data("rsa4096.k4a"), "--skey",
            data("root1.k2a"), "--output", path("keymax.bin")}) ||
      !run({bin, "--keybnd3", "--ukey", data("rsa4096.k4a"), "--rootkeymax", path("keymax.bin"),
            "--aeskey", data("rsa4096.aes"), "--output", path("user.pkg")}))
    std::abort();
  write_pattern(path("stage"), 16u << 20);
  write_pattern(path("bl2"), 60u << 10);
}

void teardown() {
  for (const char* f : {"keymax.bin", "user.pkg", "stage", "bl2", "stage.sig", "bl2.sig", "sig",
                        "stage.ref", "bl2.ref"})
    std::remove(path(f).c_str());
  rmdir(g_dir.c_str());
}

// Every run writes fresh files: the outputs of the run before are removed untimed, so that
// neither side pays for freeing an older 16 MiB file (which replacing it would cost both).
void remove_untimed(benchmark::State& state, std::initializer_list<const char*> names) {
  state.PauseTiming();
  for (const char* n : names) std::remove(path(n).c_str());
  state.ResumeTiming();
}

void BM_Bl3sig3(benchmark::State& state) {
  for (auto _ : state) {
    remove_untimed(state, {"stage.sig"});
    if (!run({KRV_BIN, "--bl3sig3", "--input", path("stage"), "--krvuserkey", path("user.pkg"),
              "--type", "bl31", "--output", path("stage.sig")}))
      state.SkipWithError("bl3sig3 failed");
  }
}

void BM_Bl2sig3(benchmark::State& state) {
  for (auto _ : state) {
    remove_untimed(state, {"bl2.sig"});
    if (!run({KRV_BIN, "--bl2sig3", "--input", path("bl2"), "--krvuserkey", path("user.pkg"),
              "--output", path("bl2.sig")}))
      state.SkipWithError("bl2sig3 failed");
  }
}

void openssl_pipeline(benchmark::State& state, const char* input, const char* out) {
  for (auto _ : state) {
    remove_untimed(state, {"sig", out});
    if (!run({"openssl", "dgst", "-sha256", "-sign", data("rsa4096.k4a.pem"), "-out", path("sig"),
              path(input)}) ||
        !run({"cat", path("sig"), path(input)}, path(out)))
      state.SkipWithError("openssl pipeline failed");
  }
}

void BM_OpensslBl3(benchmark::State& state) { openssl_pipeline(state, "stage", "stage.ref"); }
void BM_OpensslBl2(benchmark::State& state) { openssl_pipeline(state, "bl2", "bl2.ref"); }

BENCHMARK(BM_Bl3sig3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslBl3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bl2sig3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslBl2)->Unit(benchmark::kMillisecond)->UseRealTime();


void print_ratio(const MedianReporter& rep, const char* ours, const char* ref, const char* what) {
  auto a = rep.ns.find(ours), b = rep.ns.find(ref);
  if (a == rep.ns.end() || b == rep.ns.end() || b->second <= 0) return;
  double r = a->second / b->second;
  std::printf("  %-52s %5.2f%s\n", what, r, r > 1.0 ? "  ABOVE TARGET" : "");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  setup();
  MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  teardown();
  std::printf("\ncommand / (openssl dgst -sha256 -sign + cat), 4096-bit key (target at most 1.0):\n");
  print_ratio(rep, "BM_Bl3sig3", "BM_OpensslBl3", "bl3sig3, 16 MiB stage");
  print_ratio(rep, "BM_Bl2sig3", "BM_OpensslBl2", "bl2sig3, 60 KiB BL2");
  return 0;
}
