// The private operation at 2048 and 4096 bits: CRT (flag 0), a whole binary key (flag 1, NED),
// a binary key with filler CRT slots (flag 1, plain exponentiation), against the library's own
// private operation (CRT with blinding) on the same key. Keys are loaded from key files written
// here, so the numbers carry the limb sizes the loader gives them. Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "keys/rsa_key.h"

namespace {

namespace kf = krv::rsa_key_file;
namespace ks = krv::key_slot;
using Bytes = std::vector<uint8_t>;

mbedtls_entropy_context g_entropy;
mbedtls_ctr_drbg_context g_drbg;

Bytes random_bytes(size_t n) {
  Bytes b(n);
  for (size_t off = 0; off < n; off += MBEDTLS_CTR_DRBG_MAX_REQUEST)
    mbedtls_ctr_drbg_random(&g_drbg, b.data() + off,
                            std::min<size_t>(n - off, MBEDTLS_CTR_DRBG_MAX_REQUEST));
  return b;
}

mbedtls_mpi* component(mbedtls_rsa_context* c, size_t slot) {
  mbedtls_mpi* parts[] = {&c->N, &c->E, &c->D, &c->P, &c->Q, &c->DP, &c->DQ, &c->QP};
  return parts[slot];
}

// A 4680-byte key file of a generated key; with filler_crt the slots of P to QP are filler.
Bytes key_file(mbedtls_rsa_context* key, bool filler_crt) {
  const uint32_t w = static_cast<uint32_t>((mbedtls_mpi_size(&key->N) + 3) / 4);
  Bytes f = random_bytes(kf::kSize);
  for (size_t s = 0; s < kf::kSlotCount; ++s) {
    if (filler_crt && s >= kf::kP) continue;
    const mbedtls_mpi* x = component(key, s);
    std::span<uint8_t> slot(f.data() + kf::slot_offset(s), ks::kSize);
    mbedtls_mpi_write_binary_le(x, slot.data(), kf::import_len(s, w));
    krv::store_le32(slot, ks::kWordCount, static_cast<uint32_t>((mbedtls_mpi_size(x) + 3) / 4));
    krv::store_le32(slot, ks::kZero, 0);
  }
  return f;
}

struct Loaded {
  mbedtls_rsa_context ctx;
  int flag = 0;
};

std::unique_ptr<Loaded> load_file(const Bytes& f, bool as_text_flag) {
  char path[] = "/tmp/bench_rsa_private_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) std::abort();
  close(fd);
  auto l = std::make_unique<Loaded>();
  rsa_init(&l->ctx, MBEDTLS_RSA_PKCS_V15, 0);
  if (krv_pq_load_rsa_key_file(&l->ctx, path) != 0) std::abort();
  unlink(path);
  // The flag of a text load is 0; the binary file holds the same numbers, so forcing 0 on it
  // times the CRT path of a text key.
  l->flag = as_text_flag ? 0 : g_nMX_RSA_keyFormat;
  return l;
}

struct KeySet {
  mbedtls_rsa_context lib;
  std::unique_ptr<Loaded> crt, ned, filler;
};

std::map<int, KeySet> g_keys;

void run_ours(benchmark::State& state, Loaded* l) {
  Bytes in = random_bytes(l->ctx.len), out(l->ctx.len);
  in[0] = 0;
  for (auto _ : state) {
    g_nMX_RSA_keyFormat = l->flag;
    if (rsa_private(&l->ctx, in.data(), out.data()) != 0) state.SkipWithError("rsa_private");
    benchmark::DoNotOptimize(out.data());
  }
}

void run_library(benchmark::State& state, mbedtls_rsa_context* c) {
  Bytes in = random_bytes(c->len), out(c->len);
  in[0] = 0;
  for (auto _ : state) {
    if (mbedtls_rsa_private(c, mbedtls_ctr_drbg_random, &g_drbg, in.data(), out.data()) != 0)
      state.SkipWithError("mbedtls_rsa_private");
    benchmark::DoNotOptimize(out.data());
  }
}

// Keeps each run's time per iteration so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.iterations > 0) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  mbedtls_entropy_init(&g_entropy);
  mbedtls_ctr_drbg_init(&g_drbg);
  const char pers[] = "bench_rsa_private";
  if (mbedtls_ctr_drbg_seed(&g_drbg, mbedtls_entropy_func, &g_entropy,
                            reinterpret_cast<const unsigned char*>(pers), sizeof(pers)) != 0)
    return 1;

  const int sizes[] = {2048, 4096};
  for (int bits : sizes) {
    KeySet& k = g_keys[bits];
    mbedtls_rsa_init(&k.lib, MBEDTLS_RSA_PKCS_V15, 0);
    if (mbedtls_rsa_gen_key(&k.lib, mbedtls_ctr_drbg_random, &g_drbg, bits, 0x10001) != 0) return 1;
    Bytes ned = key_file(&k.lib, false);
    k.crt = load_file(ned, true);
    k.ned = load_file(ned, false);
    k.filler = load_file(key_file(&k.lib, true), false);
    const std::string b = std::to_string(bits);
    benchmark::RegisterBenchmark(("rsa_private/" + b + "/flag0").c_str(), run_ours, k.crt.get());
    benchmark::RegisterBenchmark(("rsa_private/" + b + "/flag1_NED").c_str(), run_ours,
                                 k.ned.get());
    benchmark::RegisterBenchmark(("rsa_private/" + b + "/flag1_filler").c_str(), run_ours,
                                 k.filler.get());
    benchmark::RegisterBenchmark(("mbedtls_rsa_private/" + b).c_str(), run_library, &k.lib);
  }

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nratio to mbedtls_rsa_private on the same key:\n");
  for (int bits : sizes) {
    const std::string b = std::to_string(bits);
    auto lib = reporter.ns.find("mbedtls_rsa_private/" + b);
    if (lib == reporter.ns.end() || lib->second <= 0) continue;
    for (const char* v : {"flag0", "flag1_NED", "flag1_filler"}) {
      auto it = reporter.ns.find("rsa_private/" + b + "/" + v);
      if (it != reporter.ns.end())
        std::printf("  %4d bits %-13s %.2fx\n", bits, v, it->second / lib->second);
    }
  }

  for (auto& [bits, k] : g_keys) {
    mbedtls_rsa_free(&k.lib);
    mbedtls_rsa_free(&k.crt->ctx);
    mbedtls_rsa_free(&k.ned->ctx);
    mbedtls_rsa_free(&k.filler->ctx);
  }
  mbedtls_ctr_drbg_free(&g_drbg);
  mbedtls_entropy_free(&g_entropy);
  benchmark::Shutdown();
  return 0;
}
