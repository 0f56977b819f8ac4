// Signature verification speed of min_rsa against the cryptographic library's PKCS#1 v1.5
// verifier on the same key and signature; prints min_rsa's time over the library's.
#include <benchmark/benchmark.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "verify/min_rsa.h"

namespace {

// Fixed "entropy" so that every run measures the same keys.
int fixed_entropy(void*, unsigned char* out, size_t len) {
  // Byte i is i * 131 + 7 modulo 256, so the stream opens 7, 138, 13 and restarts from there on
  // each call. Returning 0 reports success to the generator.
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<unsigned char>(i * 131 + 7);
  return 0;
}

// One key in two forms, the library's context and the byte layout that rsa_verify takes, with one
// signature and hash for both. The layout starts as zeros, so whatever make_key leaves unwritten
// reads as zero.
struct SignedKey {
  mbedtls_rsa_context rsa;
  std::vector<uint8_t> pub = std::vector<uint8_t>(rsa_pub_key::kSize, 0);
  std::vector<uint8_t> sig;
  uint8_t hash[32];
};

// Writes x little-endian and pads it with zeros to exactly `bytes` bytes. The library returns an
// error when x needs more room, and that ends the program.
void store_mpi_le(std::vector<uint8_t>& pub, size_t off, const mbedtls_mpi& x, size_t bytes) {
  if (mbedtls_mpi_write_binary_le(&x, pub.data() + off, bytes) != 0) std::abort();
}

// Generates a key, derives the Montgomery constants for its byte layout and signs one fixed
// message. Any failure aborts, so a returned key is complete.
SignedKey* make_key(unsigned bits) {
  auto* k = new SignedKey;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ctr_drbg_init(&drbg);
  if (mbedtls_ctr_drbg_seed(&drbg, fixed_entropy, nullptr, nullptr, 0) != 0) std::abort();
  mbedtls_rsa_init(&k->rsa, MBEDTLS_RSA_PKCS_V15, 0);
  if (mbedtls_rsa_gen_key(&k->rsa, mbedtls_ctr_drbg_random, &drbg, bits, 0x10001) != 0)
    std::abort();

  const size_t bytes = bits / 8;
  mbedtls_mpi rr, r32, inv;
  mbedtls_mpi_init(&rr);
  mbedtls_mpi_init(&r32);
  mbedtls_mpi_init(&inv);
  // The chain runs left to right and stops at the first nonzero code. It leaves rr = 2^(2 * bits)
  // mod N, which is R squared for R = 2^bits, and inv = N^-1 mod 2^32. The inverse exists because
  // N, a product of two odd primes, is odd.
  if (mbedtls_mpi_lset(&rr, 1) || mbedtls_mpi_shift_l(&rr, 2 * bits) ||
      mbedtls_mpi_mod_mpi(&rr, &rr, &k->rsa.N) || mbedtls_mpi_lset(&r32, 1) ||
      mbedtls_mpi_shift_l(&r32, 32) || mbedtls_mpi_inv_mod(&inv, &k->rsa.N, &r32))
    std::abort();
  store_mpi_le(k->pub, rsa_pub_key::kN, k->rsa.N, bytes);
  store_mpi_le(k->pub, rsa_pub_key::kRR, rr, bytes);
  uint8_t inv_le[4];
  if (mbedtls_mpi_write_binary_le(&inv, inv_le, 4)) std::abort();
  uint32_t inv32 = krv::load_le32(inv_le, 0);
  krv::store_le32(k->pub, rsa_pub_key::kE, 0x10001);
  // Negating modulo 2^32 gives -N^-1, the factor that clears the low word in a Montgomery step. If
  // the low word of N were 3, inv32 would be 0xAAAAAAAB and the stored value 0x55555555; 3 *
  // 0x55555555 is 0xFFFFFFFF, that is -1.
  krv::store_le32(k->pub, rsa_pub_key::kN0inv, 0u - inv32);
  // The length is in 32-bit words, not bytes: 2048 bits are 256 bytes and give 64.
  krv::store_le32(k->pub, rsa_pub_key::kLen, static_cast<uint32_t>(bytes / 4));
  mbedtls_mpi_free(&rr);
  mbedtls_mpi_free(&r32);
  mbedtls_mpi_free(&inv);

  const char msg[] = "boot stage payload";
  // sizeof counts the terminating zero, so it is hashed too. The final 0 selects SHA-256 rather
  // than SHA-224.
  if (mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(msg), sizeof msg, k->hash, 0))
    std::abort();
  // The signature is as long as the modulus, and the signing call writes it through a bare
  // pointer, so the room must exist first.
  k->sig.resize(bytes);
  if (mbedtls_rsa_pkcs1_sign(&k->rsa, mbedtls_ctr_drbg_random, &drbg, MBEDTLS_RSA_PRIVATE,
                             MBEDTLS_MD_SHA256, 32, k->hash, k->sig.data()) != 0)
    std::abort();
  mbedtls_ctr_drbg_free(&drbg);
  return k;
}

// A new size gets a null pointer from operator[], which triggers generation; later calls return
// the same object. Both benchmarks call this before their loops, so key generation is not timed.
SignedKey& key(unsigned bits) {
  static std::map<unsigned, SignedKey*> keys;
  auto& k = keys[bits];
  if (!k) k = make_key(bits);
  return *k;
}

void BM_min_rsa(benchmark::State& state) {
  SignedKey& k = key(static_cast<unsigned>(state.range(0)));
  uint32_t work[min_rsa::kWorkWords];
  for (auto _ : state) {
    int ok = rsa_verify(k.pub, k.sig, std::span<const uint8_t>(k.hash, 32), work);
    if (ok != 1) state.SkipWithError("min_rsa rejected the signature");
    benchmark::DoNotOptimize(ok);
  }
}

void BM_mbedtls(benchmark::State& state) {
  SignedKey& k = key(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    int rc = mbedtls_rsa_pkcs1_verify(&k.rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC,
                                      MBEDTLS_MD_SHA256, 32, k.hash, k.sig.data());
    if (rc != 0) state.SkipWithError("the library rejected the signature");
    benchmark::DoNotOptimize(rc);
  }
}

// The argument becomes part of the benchmark's name, as in "BM_min_rsa/2048", and PrintRatios
// looks times up by that text. Both benchmarks use the same unit, so it cancels out in the ratio.
BENCHMARK(BM_min_rsa)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_mbedtls)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.iterations > 0) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* bits : {"2048", "4096"}) {
      auto ours = times_.find(std::string("BM_min_rsa/") + bits);
      auto lib = times_.find(std::string("BM_mbedtls/") + bits);
      // A size is skipped when either time is absent, for instance after a command-line filter, or
      // when the divisor would be zero.
      if (ours == times_.end() || lib == times_.end() || lib->second <= 0) continue;
      std::printf("RSA-%s verify: min_rsa / library = %.2f\n", bits, ours->second / lib->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
