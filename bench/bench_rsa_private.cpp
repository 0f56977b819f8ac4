// The private operation at 2048 and 4096 bits: CRT (flag 0), a whole binary key (flag 1, NED),
// a binary key with filler CRT slots (flag 1, plain exponentiation), against libcrypto's own
// private operation (CRT with blinding and its check) and libcrypto's modular exponentiation
// with D on the same key, and the former library's private operation. Keys are loaded from key
// files written here, so the numbers carry the limb sizes the loader gives them. Prints the
// ratios at the end.
#include <benchmark/benchmark.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "keys/rsa_key.h"

#include "bench_support.h"

namespace {

using krv_bench::MedianReporter;

namespace kf = krv::rsa_key_file;
namespace ks = krv::key_slot;
using Bytes = std::vector<uint8_t>;

mbedtls_entropy_context g_entropy;
// Seeded from g_entropy at the start of main, before anything draws on it: key generation, file
// filler, benchmark inputs and the blinding in mbedtls_rsa_private.
mbedtls_ctr_drbg_context g_drbg;

// The generator refuses a request above its maximum, so the buffer is filled in pieces. With a
// maximum of 1024, 4680 bytes take four full pieces and one of 584.
Bytes random_bytes(size_t n) {
  Bytes b(n);
  for (size_t off = 0; off < n; off += MBEDTLS_CTR_DRBG_MAX_REQUEST)
    mbedtls_ctr_drbg_random(&g_drbg, b.data() + off,
                            std::min<size_t>(n - off, MBEDTLS_CTR_DRBG_MAX_REQUEST));
  return b;
}

// The array order is the slot numbering used by key_file and make_lib_key, so `slot` must be below
// 8 and the order must not change alone.
mbedtls_mpi* component(mbedtls_rsa_context* c, size_t slot) {
  mbedtls_mpi* parts[] = {&c->N, &c->E, &c->D, &c->P, &c->Q, &c->DP, &c->DQ, &c->QP};
  return parts[slot];
}

// A 4680-byte key file of a generated key; with filler_crt the slots of P to QP are filler.
Bytes key_file(mbedtls_rsa_context* key, bool filler_crt) {
  // The modulus length in 32-bit words, rounded up: a 2048-bit N has 256 bytes and gives 64.
  const uint32_t w = static_cast<uint32_t>((mbedtls_mpi_size(&key->N) + 3) / 4);
  // Everything starts as random bytes, so whatever the loop does not overwrite, skipped slots
  // included, stays noise rather than zeros.
  Bytes f = random_bytes(kf::kSize);
  for (size_t s = 0; s < kf::kSlotCount; ++s) {
    if (filler_crt && s >= kf::kP) continue;
    const mbedtls_mpi* x = component(key, s);
    std::span<uint8_t> slot(f.data() + kf::slot_offset(s), ks::kSize);
    // The value is padded with zeros up to the length import_len gives, which replaces the noise
    // there.
    mbedtls_mpi_write_binary_le(x, slot.data(), kf::import_len(s, w));
    // This count describes the value itself, not the padded length: E = 65537 fills three bytes
    // and gives one word.
    krv::store_le32(slot, ks::kWordCount, static_cast<uint32_t>((mbedtls_mpi_size(x) + 3) / 4));
    krv::store_le32(slot, ks::kZero, 0);
  }
  return f;
}

// A loaded key with the value that g_nMX_RSA_keyFormat must have when the key is used. It is
// stored per key because the global holds just one value while several keys are loaded.
struct Loaded {
  mbedtls_rsa_context ctx;
  int flag = 0;
};

// Writes the bytes to a temporary file, since the loader takes a path, and loads them into a fresh
// context. The result lives on the heap, so its address stays fixed for the benchmark registered
// with it.
std::unique_ptr<Loaded> load_file(const Bytes& f, bool as_text_flag) {
  char path[] = "/tmp/bench_rsa_private_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) std::abort();
  close(fd);
  auto l = std::make_unique<Loaded>();
  rsa_init(&l->ctx, MBEDTLS_RSA_PKCS_V15, 0);
  if (krv_pq_load_rsa_key_file(&l->ctx, path) != 0) std::abort();
  // The name is removed once the load is done; later code works from the context alone.
  unlink(path);
  // The flag of a text load is 0; the binary file holds the same numbers, so forcing 0 on it
  // times the CRT path of a text key.
  l->flag = as_text_flag ? 0 : g_nMX_RSA_keyFormat;
  return l;
}

// The same key in libcrypto: a decryption context without padding, and N, D for the plain power.
struct LibKey {
  EVP_PKEY_CTX* dec = nullptr;
  BIGNUM* n = nullptr;
  BIGNUM* d = nullptr;
  BN_MONT_CTX* mont = nullptr;
  BN_CTX* bn = nullptr;
};

// Both libraries use big-endian bytes here, so the value passes through unchanged. The caller owns
// the returned number.
BIGNUM* bn_of(const mbedtls_mpi* x) {
  Bytes b(mbedtls_mpi_size(x));
  mbedtls_mpi_write_binary(x, b.data(), b.size());
  return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
}

// Rebuilds the key in libcrypto from the same eight numbers, then prepares the separate N, D and
// Montgomery context for the plain power. `names` follows the slot order of component, so each
// number goes in under its own parameter name.
void make_lib_key(mbedtls_rsa_context* k, LibKey* out) {
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> bns;
  for (size_t s = 0; s < kf::kSlotCount; ++s) {
    // The builder refers to these numbers until OSSL_PARAM_BLD_to_param has run, so they are
    // collected here and freed only afterwards.
    bns.push_back(bn_of(component(k, s)));
    OSSL_PARAM_BLD_push_BN(bld, names[s], bns.back());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* make = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata_init(make) != 1 || EVP_PKEY_fromdata(make, &pkey, EVP_PKEY_KEYPAIR, params) != 1)
    std::abort();
  out->dec = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  // Without padding, decryption is the bare private operation on one block as long as the modulus,
  // which is what rsa_private is measured against.
  if (EVP_PKEY_decrypt_init(out->dec) != 1 || EVP_PKEY_CTX_set_rsa_padding(out->dec, RSA_NO_PADDING) != 1)
    std::abort();
  // The decryption context holds its own reference to the key, so this one can be dropped.
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(make);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* b : bns) BN_free(b);
  out->bn = BN_CTX_new();
  out->n = bn_of(&k->N);
  out->d = bn_of(&k->D);
  // Marks D as secret, so that libcrypto chooses constant-time code when working with it.
  BN_set_flags(out->d, BN_FLG_CONSTTIME);
  // The Montgomery setup for N is done once here, which keeps its cost out of the timed loop.
  out->mont = BN_MONT_CTX_new();
  if (!BN_MONT_CTX_set(out->mont, out->n, out->bn)) std::abort();
}

struct KeySet {
  mbedtls_rsa_context lib;
  LibKey ossl;
  std::unique_ptr<Loaded> crt, ned, filler;
};

// Benchmarks are registered with pointers into these entries. A std::map does not move its
// elements when another is inserted, so the 2048-bit pointers stay valid while the 4096-bit entry
// is added.
std::map<int, KeySet> g_keys;

void run_ours(benchmark::State& state, Loaded* l) {
  Bytes in = random_bytes(l->ctx.len), out(l->ctx.len);
  in[0] = 0;
  for (auto _ : state) {
    // The global is shared by all loaded keys and need not match this one after the loads in main,
    // so the key's own value is put back before the call.
    g_nMX_RSA_keyFormat = l->flag;
    if (rsa_private(&l->ctx, in.data(), out.data()) != 0) state.SkipWithError("rsa_private");
    benchmark::DoNotOptimize(out.data());
  }
}

void run_library(benchmark::State& state, mbedtls_rsa_context* c) {
  Bytes in = random_bytes(c->len), out(c->len);
  // The input is a big-endian number that must be below N. N has its top bit set, so its first
  // byte is at least 0x80 and a zero first byte is enough.
  in[0] = 0;
  for (auto _ : state) {
    // Passing the generator turns on blinding, so its cost is part of this time.
    if (mbedtls_rsa_private(c, mbedtls_ctr_drbg_random, &g_drbg, in.data(), out.data()) != 0)
      state.SkipWithError("mbedtls_rsa_private");
    benchmark::DoNotOptimize(out.data());
  }
}

void run_libcrypto(benchmark::State& state, LibKey* k) {
  const size_t len = static_cast<size_t>(BN_num_bytes(k->n));
  Bytes in = random_bytes(len), out(len);
  in[0] = 0;
  for (auto _ : state) {
    // The call reads the buffer's capacity from out_len and writes the result's length back, so it
    // is set again for each pass.
    size_t out_len = out.size();
    if (EVP_PKEY_decrypt(k->dec, out.data(), &out_len, in.data(), in.size()) != 1)
      state.SkipWithError("EVP_PKEY_decrypt");
    benchmark::DoNotOptimize(out.data());
  }
}

// Computes T^D mod N with the full-length exponent and no CRT, the counterpart of the key whose
// CRT slots are filler.
void run_libcrypto_exp(benchmark::State& state, LibKey* k) {
  const size_t len = static_cast<size_t>(BN_num_bytes(k->n));
  Bytes in = random_bytes(len);
  in[0] = 0;
  BIGNUM* t = BN_bin2bn(in.data(), static_cast<int>(len), nullptr);
  BIGNUM* r = BN_new();
  for (auto _ : state) {
    if (BN_mod_exp_mont_consttime(r, t, k->d, k->n, k->bn, k->mont) != 1)
      state.SkipWithError("BN_mod_exp_mont_consttime");
    benchmark::DoNotOptimize(r);
  }
  BN_free(t);
  BN_free(r);
}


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
    // The same file bytes are loaded twice below, so the flag0 and flag1_NED runs differ in the
    // flag and not in the key.
    Bytes ned = key_file(&k.lib, false);
    k.crt = load_file(ned, true);
    k.ned = load_file(ned, false);
    k.filler = load_file(key_file(&k.lib, true), false);
    const std::string b = std::to_string(bits);
    // The names built here are looked up again when the ratios are printed, so the two places must
    // agree. Registration has to come before RunSpecifiedBenchmarks.
    benchmark::RegisterBenchmark(("rsa_private/" + b + "/flag0").c_str(), run_ours, k.crt.get());
    benchmark::RegisterBenchmark(("rsa_private/" + b + "/flag1_NED").c_str(), run_ours,
                                 k.ned.get());
    benchmark::RegisterBenchmark(("rsa_private/" + b + "/flag1_filler").c_str(), run_ours,
                                 k.filler.get());
    make_lib_key(&k.lib, &k.ossl);
    benchmark::RegisterBenchmark(("libcrypto_rsa_private/" + b).c_str(), run_libcrypto, &k.ossl);
    benchmark::RegisterBenchmark(("libcrypto_exp_d/" + b).c_str(), run_libcrypto_exp, &k.ossl);
    benchmark::RegisterBenchmark(("mbedtls_rsa_private/" + b).c_str(), run_library, &k.lib);
  }

  benchmark::Initialize(&argc, argv);
  MedianReporter reporter(MedianReporter::Clock::kCpu);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Gives 0 for a benchmark that did not run, which makes ratio skip its line.
  auto ns = [&](const std::string& name) {
    auto it = reporter.ns.find(name);
    return it == reporter.ns.end() ? 0.0 : it->second;
  };
  // Prints ours / ref and marks it above a positive limit; a limit of 0 turns the mark off. With
  // limit 1.1, 1.2 ms against 1.0 ms prints 1.20x and the mark.
  auto ratio = [&](const std::string& ours, const std::string& ref, const char* what, double limit) {
    double a = ns(ours), b = ns(ref);
    if (a <= 0 || b <= 0) return;
    std::printf("  %-58s %5.2fx%s\n", what, a / b, limit > 0 && a / b > limit ? "  ABOVE TARGET" : "");
  };
  std::printf("\nrsa_private against libcrypto on the same key (target at most 1.1x):\n");
  for (int bits : sizes) {
    const std::string b = std::to_string(bits);
    const std::string lib = "libcrypto_rsa_private/" + b, exp = "libcrypto_exp_d/" + b;
    ratio("rsa_private/" + b + "/flag0", lib, (b + " flag 0 / libcrypto RSA private operation").c_str(), 1.1);
    ratio("rsa_private/" + b + "/flag1_NED", lib, (b + " flag 1 NED / libcrypto RSA private operation").c_str(), 1.1);
    // The filler key is held against the plain power instead of the CRT operation, since neither
    // side can use the primes.
    ratio("rsa_private/" + b + "/flag1_filler", exp, (b + " flag 1 filler CRT / libcrypto T^D mod N").c_str(), 1.1);
  }
  std::printf("rsa_private against the former library's private operation:\n");
  for (int bits : sizes) {
    const std::string b = std::to_string(bits), old = "mbedtls_rsa_private/" + b;
    for (const char* v : {"flag0", "flag1_NED", "flag1_filler"})
      ratio("rsa_private/" + b + "/" + v, old, (b + " " + v + " / mbedtls_rsa_private").c_str(), 0);
  }

  // The benchmarks use these objects through raw pointers, so they are released only after the
  // run. Neither LibKey nor the mbedtls contexts free themselves.
  for (auto& [bits, k] : g_keys) {
    EVP_PKEY_CTX_free(k.ossl.dec);
    BN_MONT_CTX_free(k.ossl.mont);
    BN_free(k.ossl.n);
    BN_free(k.ossl.d);
    BN_CTX_free(k.ossl.bn);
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
