// "bootmk3" building a signed image (64 KiB BL2, four 1 MiB stages, two DDR firmware files, a
// 4096-bit key package) against the sum of its primitive operations over the same byte counts in
// the same run: the two RSA signatures (header and upgrade block), SHA-256 of the DDR files, the
// header and the image, AES of the header, and the file copies (stages into the image, the
// derived files). Then the peak resident size of one build with 1 MiB and with 16 MiB stages,
// each in a child process of its own, beside that of a child that builds nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "boot/boot_make.h"
#include "fileio/crypto.h"
#include "fileio/file_handle.h"
#include "fileio/file_util.h"
#include "fileio/input_file.h"
#include "keys/rsa_key.h"

namespace {

using krv_bench::copy_file;

constexpr size_t kBl2 = 0x10000;
constexpr size_t kDdrPayload = 0xC000;

std::string wf(const std::string& name) {
  static const std::string dir = krv_bench::make_scratch_dir("boot");
  return dir + "/" + name;
}

// Writes `size` bytes in 1 MiB pieces, so that making a large file does not grow this process.
void write_file(const std::string& path, size_t size, uint32_t seed) {
  krv::FilePtr f = krv::open_file(path.c_str(), "wb");
  std::vector<uint8_t> piece = krv_bench::noise(std::min<size_t>(size, 1u << 20), seed);
  for (size_t left = size; left != 0;) {
    size_t n = std::min(left, piece.size());
    if (!f || std::fwrite(piece.data(), 1, n, f.get()) != n) std::abort();
    left -= n;
  }
}

int call(std::vector<std::string> words) { return krv_bench::call(krv_boot_make_v3, std::move(words)); }

void make_inputs(size_t stage_payload, const std::string& tag) {
  write_file(wf("bl2"), kBl2, 1);
  // A v3 stage file: key area, image header, payload (BL30 drops its image header).
  write_file(wf("bl30" + tag), 0x720 + stage_payload, 2);
  for (int k = 1; k <= 3; ++k) write_file(wf("bl3" + std::to_string(k) + tag), 0x490 + stage_payload, 2 + k);
  if (!krv_bench::write_ddr_fw(wf("ddr0"), "KRV0", kDdrPayload, 7) ||
      !krv_bench::write_ddr_fw(wf("ddr1"), "eaea", kDdrPayload, 8))
    std::abort();
}

void make_key_package() {
  static bool done = false;
  if (done) return;
  done = true;
  if (!krv_bench::make_key_package_4096(wf("keymax"), wf("pkg"))) {
    std::fprintf(stderr, "key package cannot be made\n");
    std::abort();
  }
}

std::vector<std::string> bootmk3_args(const std::string& tag, const std::string& out) {
  return {"bench", "--bootmk3", "--bl2", wf("bl2"), "--bl30", wf("bl30" + tag), "--bl31", wf("bl31" + tag),
          "--bl32", wf("bl32" + tag), "--bl33", wf("bl33" + tag), "--ddrfw0", wf("ddr0"), "--ddrfw1",
          wf("ddr1"), "--userkey", wf("pkg"), "--output", out};
}

void BM_BootMake3Signed(benchmark::State& state) {
  make_key_package();
  make_inputs(1u << 20, "");
  for (auto _ : state) {
    if (call(bootmk3_args("", wf("img"))) != 0) state.SkipWithError("bootmk3 failed");
  }
}

void BM_Primitives(benchmark::State& state) {
  make_key_package();
  make_inputs(1u << 20, "");
  krv::RsaCtx key;
  if (krv_pq_load_rsa_key_file(&key.ctx, wf("pkg").c_str()) != 0) std::abort();
  std::vector<uint8_t> header = krv_bench::noise(0x4000, 9), aes_key(32);
  std::vector<uint8_t> sig(krv::rsa_len(&key.ctx));
  const long long image = *krv::file_size(wf("img").c_str());  // made by the run above
  const std::string ddr_text = *krv::read_file(wf("ddr0").c_str());
  const std::vector<uint8_t> ddr0(ddr_text.begin(), ddr_text.end());
  for (auto _ : state) {
    uint8_t d[32];
    // SHA-256 of each DDR file and of its blob, of the header, of the image for the upgrade block.
    for (int i = 0; i < 4; ++i) krv::crypto::sha256(ddr0, d);
    krv::crypto::sha256(header, d);
    if (rsa_pkcs1_sign(&key.ctx, d, sig.data()) != 0) state.SkipWithError("sign failed");
    const uint8_t iv[16] = {};
    krv::crypto::aes_cbc(aes_key, iv, krv::crypto::AesCbc::Dir::kEncrypt, header);
    // The stages go into the image in 1 KiB pieces; the derived files are copied in 64 KiB.
    for (const char* s : {"bl30", "bl31", "bl32", "bl33"}) copy_file(wf(s), wf("copy"), 0, 1024);
    copy_file(wf("img"), wf("copy.tpl"), 0x10000, 0x10000);
    copy_file(wf("img"), wf("copy.sd"), 0, 0x10000);
    krv_file_sha2_pqt(wf("img").c_str(), d);
    if (rsa_pkcs1_sign(&key.ctx, d, sig.data()) != 0) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(d);
  }
  state.counters["image_bytes"] = static_cast<double>(image);
}

BENCHMARK(BM_BootMake3Signed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Primitives)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Peak resident size (KiB) of a child that builds one image with stages of `payload` bytes, or
// does nothing when payload is 0.
long peak_kib(size_t payload) {
  std::string tag = payload ? "_" + std::to_string(payload >> 20) : "";
  if (payload) make_inputs(payload, tag);
  return krv_bench::child_peak_kib([&] { return payload ? call(bootmk3_args(tag, wf("img" + tag))) : 0; });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  krv_bench::run_against_primitives("BM_BootMake3Signed", "BM_Primitives", "bootmk3 signed", 1.15);
  long base = peak_kib(0), one = peak_kib(1u << 20), sixteen = peak_kib(16u << 20);
  std::printf("peak resident size: %ld KiB with 1 MiB stages, %ld KiB with 16 MiB stages (%ld KiB for a child "
              "that builds nothing)\n",
              one, sixteen, base);
  std::string rm = "rm -rf '" + wf("") + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
